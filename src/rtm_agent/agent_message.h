// The agent protocol's messages: JSON objects with an integer "type" and,
// except for the greeting, an object "data". Agents send transcriptions
// (type 0), interrupts (1, not read) and state changes (3); the client sends
// interrupts (1), greeting ready (2) and push-to-talk (4). Reading a received
// text and writing the outgoing ones are pure functions, so the client, its
// tests and the fuzz target share them. Any thread.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace vela::rtc {

enum AgentMessageType : int {
  kAgentTranscriptionMessage = 0,
  kAgentInterruptMessage = 1,
  kAgentGreetingReadyMessage = 2,
  kAgentStateMessage = 3,
  kAgentPushToTalkMessage = 4,
};

// A transcription as the agent sent it (type 0).
struct AgentTranscription {
  std::string text;
  std::string reasoningText;
  bool end = false;
  int32_t speakerType = 0;
  std::string speakerId;
  int32_t roundId = 0;
  uint64_t beginTime = 0;
  bool isDelta = false;
  std::string customAttribute;
};

// A state change (type 3); `state` is the text as sent.
struct AgentStateChange {
  std::string agentUserId;
  std::string state;
};

// The speaker kind whose delta transcriptions are accumulated per round.
constexpr int32_t kAccumulatedSpeakerType = 2;

struct AgentMessageReading {
  // False: not an agent message; `error` is the failure's log line.
  bool ok = false;
  std::string error;
  // Valid when ok: kAgentTranscriptionMessage, kAgentInterruptMessage or
  // kAgentStateMessage (the only types read).
  AgentMessageType type = kAgentTranscriptionMessage;
  AgentTranscription transcription;  // type 0
  AgentStateChange state;            // type 3
};

// Reads one received text. Values convert as jsoncpp converts them: a
// number or bool read as text gives its text form, null gives empty text, 0
// or false; a member that does not convert (an object or array read as text,
// text read as a number or bool, a negative or fractional-overflowing
// "beginTime") counts as missing, as does every member of a "data" that is
// not an object. Never throws.
AgentMessageReading ReadAgentMessage(std::string_view text);

// The outgoing texts: compact, members in ascending key order, no trailing
// line feed.
std::string GreetingReadyMessageText();
std::string InterruptMessageText(const std::string& agentId, const std::string& sendUserId);
// Actions 1 "start", 2 "send", 3 "cancel"; any other value writes "".
std::string PushToTalkMessageText(const std::string& agentId, int32_t action);

}  // namespace vela::rtc
