/*
 * Pins down the exact outgoing texts and the results and error lines of reading. Most read tests
 * feed a literal JSON text to ReadAgentMessage and compare the reading; the transcription test
 * instead builds its texts from a table with one row per member. That table and the reader have to
 * agree on the order of members, because the first bad member decides the error. The remaining
 * tests cover value conversion, the limits of the 64-bit time and byte-exact text.
 */
#include "src/rtm_agent/agent_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vela::rtc {
namespace {

TEST(AgentMessageTextTest, OutgoingTextsAreCompactSortedAndUnterminated) {
  // The comparisons are on whole strings, so a change in key order, spacing or line ending fails
  // here even if the JSON means the same.
  EXPECT_EQ(GreetingReadyMessageText(), R"({"type":2})");
  EXPECT_EQ(InterruptMessageText("agent-1", "me"), R"({"data":{"agentId":"agent-1","sendUserId":"me"},"type":1})");
  // An empty sender id is still written as a member with empty text, not left out.
  EXPECT_EQ(InterruptMessageText("agent-1", ""), R"({"data":{"agentId":"agent-1","sendUserId":""},"type":1})");
  EXPECT_EQ(PushToTalkMessageText("a", 1), R"({"data":{"action":"start","agentId":"a"},"type":4})");
  EXPECT_EQ(PushToTalkMessageText("a", 2), R"({"data":{"action":"send","agentId":"a"},"type":4})");
  EXPECT_EQ(PushToTalkMessageText("a", 3), R"({"data":{"action":"cancel","agentId":"a"},"type":4})");
  // 0 and 4 lie just outside the valid actions 1 to 3. They still give a well-formed message, only
  // with an empty action.
  for (int action : {0, 4, 7, -1}) EXPECT_EQ(PushToTalkMessageText("a", action), R"({"data":{"action":"","agentId":"a"},"type":4})");
  // Ids are escaped as JSON strings, never spliced in raw.
  EXPECT_EQ(InterruptMessageText("a\"}", "\\"), R"({"data":{"agentId":"a\"}","sendUserId":"\\"},"type":1})");
}

// The members of a transcription in the order they are read, each with the
// line its absence gives, a valid value and a value that does not convert.
struct TranscriptionMember {
  const char* key;
  const char* valid;
  const char* unconvertible;
  const char* error;
};
// The rows must stay in the order in which ReadAgentMessage reads the members, since the test uses
// a row's index as the position of the first failure. A new member needs its row at the matching
// place.
const TranscriptionMember kMembers[] = {
    {"text", R"("hi")", R"({})", "Cannot get transcription data text"},
    {"reasoningText", R"("why")", R"([])", "Cannot get transcription data reasoning text"},
    {"end", "true", R"("true")", "Cannot get transcription data end"},
    {"speakerType", "2", R"("2")", "Cannot get transcription data speaker type"},
    {"speakerId", R"("spk")", R"({"a":1})", "Cannot get transcription data speaker id"},
    {"roundId", "5", "4294967296", "Cannot get transcription data round id"},
    {"beginTime", "18446744073709551615", "-1", "Cannot get transcription data beginTime"},
    {"isDelta", "false", R"("no")", "Cannot get transcription data isDelta"},
    {"customAttribute", R"("attr")", "[1]", "Cannot get transcription data custom attribute"},
};

// Builds a type 0 message from the first `present` rows. With present = 3 it holds text,
// reasoningText and end, so reading stops at speakerType. `replaced` picks the row written with
// its unconvertible value; the default -1 equals no index, so the values used are then the valid
// ones.
std::string TranscriptionText(size_t present, int replaced = -1) {
  std::string data;
  for (size_t i = 0; i < present; ++i) {
    if (!data.empty()) data += ",";
    data += std::string("\"") + kMembers[i].key + "\":" +
            (static_cast<int>(i) == replaced ? kMembers[i].unconvertible : kMembers[i].valid);
  }
  return R"({"type":0,"data":{)" + data + "}}";
}

TEST(AgentMessageReadTest, TranscriptionMembersAreReadInOrder) {
  const size_t count = std::size(kMembers);
  // Stops before count, because a text with every row is the success case checked after the loop.
  for (size_t present = 0; present < count; ++present) {
    SCOPED_TRACE(present);
    // Every member from `present` on is missing: the first of them is named.
    EXPECT_EQ(ReadAgentMessage(TranscriptionText(present)).error, kMembers[present].error);
    // The same member present but not convertible counts as missing.
    const AgentMessageReading bad = ReadAgentMessage(TranscriptionText(count, static_cast<int>(present)));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, kMembers[present].error);
  }
  const AgentMessageReading full = ReadAgentMessage(TranscriptionText(count));
  // An assertion, not an expectation: after a failed read the field checks below would only report
  // default values.
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_TRUE(full.error.empty());
  EXPECT_EQ(full.type, kAgentTranscriptionMessage);
  const AgentTranscription& t = full.transcription;
  EXPECT_EQ(t.text, "hi");
  EXPECT_EQ(t.reasoningText, "why");
  EXPECT_TRUE(t.end);
  EXPECT_EQ(t.speakerType, 2);
  EXPECT_EQ(t.speakerId, "spk");
  EXPECT_EQ(t.roundId, 5);
  // 2^64 - 1 has no exact double and would round up to 2^64, so this value also shows that
  // integers are read without passing through a double.
  EXPECT_EQ(t.beginTime, 18446744073709551615ull);
  EXPECT_FALSE(t.isDelta);
  EXPECT_EQ(t.customAttribute, "attr");
}

// The cases also fix the order of the checks: {"type":2} alone reports the missing data, while
// {"type":2,"data":{}} gets as far as the type and is refused there.
TEST(AgentMessageReadTest, FailureLines) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "Invalid agent message"},
      {"{", "Invalid agent message"},
      {"not json", "Invalid agent message"},
      {"[1,2]", "Invalid agent message"},
      {"\"text\"", "Invalid agent message"},
      {"12", "Invalid agent message"},
      {R"({"data":{}})", "Cannot get message type"},
      {R"({"type":"1","data":{}})", "Cannot get message type"},
      {R"({"type":{},"data":{}})", "Cannot get message type"},
      {R"({"type":4294967296,"data":{}})", "Cannot get message type"},
      {R"({"type":1})", "Cannot get message data"},
      {R"({"type":2})", "Cannot get message data"},
      {R"({"type":3,"data":{"state":"thinking"}})", "Cannot get agent state data agent user id"},
      {R"({"type":3,"data":{"agentUserId":{},"state":"thinking"}})", "Cannot get agent state data agent user id"},
      {R"({"type":3,"data":{"agentUserId":"a"}})", "Cannot get agent state data state"},
      {R"({"type":3,"data":[1]})", "Cannot get agent state data agent user id"},
      {R"({"type":0,"data":"text"})", "Cannot get transcription data text"},
      {R"({"type":2,"data":{}})", "Cannot get valid message data"},
      {R"({"type":4,"data":{"action":"start","agentId":"a"}})", "Cannot get valid message data"},
      {R"({"type":5,"data":{}})", "Cannot get valid message data"},
      {R"({"type":-1,"data":{}})", "Cannot get valid message data"},
  };
  for (const Case& c : cases) {
    // Names the input in the output when a case fails, as the loop would otherwise hide which one
    // it was.
    SCOPED_TRACE(c.text);
    const AgentMessageReading reading = ReadAgentMessage(c.text);
    EXPECT_FALSE(reading.ok);
    EXPECT_EQ(reading.error, c.error);
  }
  // Deeper than the reader allows: refused, not thrown.
  EXPECT_EQ(ReadAgentMessage(std::string(2000, '[')).error, "Invalid agent message");
}

TEST(AgentMessageReadTest, InterruptAndStateAreRead) {
  // An interrupt's data is not read: anything there will do.
  for (const char* text : {R"({"type":1,"data":{}})", R"({"type":1,"data":null})", R"({"type":1,"data":7})"}) {
    const AgentMessageReading reading = ReadAgentMessage(text);
    EXPECT_TRUE(reading.ok) << text;
    EXPECT_EQ(reading.type, kAgentInterruptMessage) << text;
  }
  const AgentMessageReading state = ReadAgentMessage(R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.type, kAgentStateMessage);
  EXPECT_EQ(state.state.agentUserId, "ag");
  EXPECT_EQ(state.state.state, "thinking");
}

TEST(AgentMessageReadTest, ValuesConvertAsJsoncppConvertsThem) {
  // Numbers and bools read as text give their text form; null gives empty
  // text, 0 and false; numbers read as bools and bools read as numbers
  // convert; reals truncate.
  const AgentMessageReading r = ReadAgentMessage(
      R"({"type":1.9,"data":null})");
  // 1.9 is cut to 1, which makes this an interrupt, and for an interrupt a data member that is
  // present but null is enough.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, kAgentInterruptMessage);

  const AgentMessageReading t = ReadAgentMessage(
      R"({"type":0,"data":{"text":12,"reasoningText":true,"end":1,"speakerType":true,"speakerId":null,)"
      R"("roundId":7.8,"beginTime":100.5,"isDelta":null,"customAttribute":-3}})");
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.transcription.text, "12");
  EXPECT_EQ(t.transcription.reasoningText, "true");
  EXPECT_TRUE(t.transcription.end);
  EXPECT_EQ(t.transcription.speakerType, 1);
  EXPECT_EQ(t.transcription.speakerId, "");
  EXPECT_EQ(t.transcription.roundId, 7);
  EXPECT_EQ(t.transcription.beginTime, 100u);
  EXPECT_FALSE(t.transcription.isDelta);
  EXPECT_EQ(t.transcription.customAttribute, "-3");

  const AgentMessageReading nulls = ReadAgentMessage(
      R"({"type":null,"data":{"text":null,"reasoningText":null,"end":null,"speakerType":null,"speakerId":null,)"
      R"("roundId":null,"beginTime":null,"isDelta":null,"customAttribute":null}})");
  ASSERT_TRUE(nulls.ok) << nulls.error;
  // A null type converts to 0, and 0 is the transcription type, so it is not reported as a missing
  // type.
  EXPECT_EQ(nulls.type, kAgentTranscriptionMessage);
  EXPECT_EQ(nulls.transcription.beginTime, 0u);
  EXPECT_FALSE(nulls.transcription.end);

  // beginTime: reals at or above 2^64, negative reals and negative integers
  // count as missing.
  for (const char* begin : {"1.8446744073709552e19", "1e300", "-0.5", "-1"}) {
    // The members read before beginTime are all valid so that reading gets that far. isDelta and
    // customAttribute can be left out because the failure comes before them.
    const std::string text = R"({"type":0,"data":{"text":"","reasoningText":"","end":false,"speakerType":0,)"
                             R"("speakerId":"","roundId":0,"beginTime":)" +
                             std::string(begin) + "}}";
    EXPECT_EQ(ReadAgentMessage(text).error, "Cannot get transcription data beginTime") << begin;
  }
}

TEST(AgentMessageReadTest, TextKeepsItsBytes) {
  const std::string text = std::string(R"({"type":0,"data":{"text":"a\u0000b\u00e9)") +
                           "\xff" + R"(","reasoningText":"","end":false,"speakerType":0,"speakerId":"",)"
                           R"("roundId":0,"beginTime":0,"isDelta":false,"customAttribute":""}})";
  const AgentMessageReading reading = ReadAgentMessage(text);
  ASSERT_TRUE(reading.ok) << reading.error;
  // The length is given because construction from a char pointer alone would stop at the NUL. The
  // six bytes are a, NUL, b, the two UTF-8 bytes of U+00E9, and 0xff.
  EXPECT_EQ(reading.transcription.text, std::string("a\0b\xc3\xa9\xff", 6));
}

}  // namespace
}  // namespace vela::rtc
