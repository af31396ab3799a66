// Fuzz target: the agent message reader over any text. A reading either
// fails with one of its known lines or yields a message of a type it reads;
// a transcription written back out reads back to the same fields; the
// outgoing texts built from the input read back as what they are.
#include <json/json.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "src/rtm_agent/agent_message.h"

namespace {

using vela::rtc::AgentMessageReading;
using vela::rtc::ReadAgentMessage;

const std::set<std::string>& KnownErrors() {
  static const std::set<std::string> errors = {
      "Invalid agent message",
      "Cannot get message type",
      "Cannot get message data",
      "Cannot get agent state data agent user id",
      "Cannot get agent state data state",
      "Cannot get transcription data text",
      "Cannot get transcription data reasoning text",
      "Cannot get transcription data end",
      "Cannot get transcription data speaker type",
      "Cannot get transcription data speaker id",
      "Cannot get transcription data round id",
      "Cannot get transcription data beginTime",
      "Cannot get transcription data isDelta",
      "Cannot get transcription data custom attribute",
      "Cannot get valid message data",
  };
  return errors;
}

// Bytes pass through unchanged (no \u escapes of non-ASCII, no replacement
// of invalid sequences), so every text field must read back byte for byte.
std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

void CheckTranscriptionRoundTrip(const vela::rtc::AgentTranscription& t) {
  Json::Value root;
  root["type"] = 0;
  Json::Value& data = root["data"];
  data["text"] = t.text;
  data["reasoningText"] = t.reasoningText;
  data["end"] = t.end;
  data["speakerType"] = t.speakerType;
  data["speakerId"] = t.speakerId;
  data["roundId"] = t.roundId;
  data["beginTime"] = Json::UInt64(t.beginTime);
  data["isDelta"] = t.isDelta;
  data["customAttribute"] = t.customAttribute;
  const AgentMessageReading back = ReadAgentMessage(Write(root));
  if (!back.ok || back.type != vela::rtc::kAgentTranscriptionMessage) abort();
  const vela::rtc::AgentTranscription& b = back.transcription;
  if (b.text != t.text || b.reasoningText != t.reasoningText || b.end != t.end || b.speakerType != t.speakerType ||
      b.speakerId != t.speakerId || b.roundId != t.roundId || b.beginTime != t.beginTime ||
      b.isDelta != t.isDelta || b.customAttribute != t.customAttribute)
    abort();
}

bool Ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The outgoing texts for an id made of the input (a public String cannot
// hold a NUL, so neither can an id).
void CheckOutgoing(std::string_view input) {
  const std::string id(input.substr(0, std::min<size_t>(input.find('\0'), 64)));
  const std::string interrupt = vela::rtc::InterruptMessageText(id, id);
  const std::string ptt = vela::rtc::PushToTalkMessageText(id, static_cast<int32_t>(id.size()) - 2);
  for (const std::string* text : {&interrupt, &ptt})
    if (text->empty() || text->back() == '\n') abort();
  const AgentMessageReading read_interrupt = ReadAgentMessage(interrupt);
  if (!read_interrupt.ok || read_interrupt.type != vela::rtc::kAgentInterruptMessage) abort();
  if (ReadAgentMessage(ptt).error != "Cannot get valid message data") abort();
  if (Ascii(id)) {
    // jsoncpp replaces invalid UTF-8 by U+FFFD; ASCII ids must come back whole.
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(interrupt.data(), interrupt.data() + interrupt.size(), &root, nullptr)) abort();
    if (root["data"]["agentId"].asString() != id || root["data"]["sendUserId"].asString() != id) abort();
  }
}

// The members of a full transcription and of a state change, one of which
// the input replaces as raw JSON text, so that every conversion is reached
// without the fuzzer first having to build a whole message.
constexpr const char* kTranscriptionMembers[][2] = {
    {"text", "\"a\""},     {"reasoningText", "\"b\""}, {"end", "false"},
    {"speakerType", "2"},  {"speakerId", "\"s\""},     {"roundId", "5"},
    {"beginTime", "100"},  {"isDelta", "true"},        {"customAttribute", "\"c\""},
};

std::string WithMember(std::string_view input, size_t replaced) {
  std::string text = "{\"type\":0,\"data\":{";
  for (size_t i = 0; i < std::size(kTranscriptionMembers); ++i) {
    if (i) text += ",";
    text += std::string("\"") + kTranscriptionMembers[i][0] + "\":";
    text += i == replaced ? std::string(input) : kTranscriptionMembers[i][1];
  }
  return text + "}}";
}

void Check(const AgentMessageReading& reading) {
  if (reading.ok) {
    if (!reading.error.empty()) abort();
    switch (reading.type) {
      case vela::rtc::kAgentTranscriptionMessage:
        CheckTranscriptionRoundTrip(reading.transcription);
        break;
      case vela::rtc::kAgentInterruptMessage:
      case vela::rtc::kAgentStateMessage:
        break;
      default:
        abort();
    }
  } else if (KnownErrors().count(reading.error) == 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(ReadAgentMessage(input));
  if (size > 0) {
    const std::string_view value = input.substr(1);
    const size_t member = data[0] % (std::size(kTranscriptionMembers) + 2);
    if (member < std::size(kTranscriptionMembers))
      Check(ReadAgentMessage(WithMember(value, member)));
    else if (member == std::size(kTranscriptionMembers))
      Check(ReadAgentMessage("{\"type\":" + std::string(value) + ",\"data\":{}}"));
    else
      Check(ReadAgentMessage("{\"type\":3,\"data\":{\"agentUserId\":\"a\",\"state\":" + std::string(value) + "}}"));
  }
  CheckOutgoing(input);
  return 0;
}
