/*
 * Checks the JSON form of a signalling message from three sides: the exact text written, the way
 * there and back, and what the decoder accepts or refuses. The tables compare whole messages, so a
 * field that is lost, swapped or altered fails its row. Refused input has to come back as nullopt
 * and never as a partly filled message.
 */
#include "testing/p2p_signaling/message_json.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "json/json.h"

namespace zuv::p2p::testing {
namespace {

// An empty indentation gives text without line breaks or spaces between members. Object members
// come out sorted by key, which is why the expected text below is alphabetical and not in field
// order.
std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Sets every field to something other than its default, so a member that is dropped or mixed up on
// the way cannot go unnoticed. The party values are in the order uid, domain, nick, did, ua.
SignalingMessage FullResponse() {
  SignalingMessage m;
  m.type = "rsp";
  m.method = "invite";
  m.status_code = 180;
  m.status_msg = "Ringing";
  m.call_id = "call-1";
  m.cseq = 1;
  m.from = {"alice", "example.org", "Alice", "a1", "ua/1"};
  m.to = {"bob", "example.org", "Bob", "bob-a", "ua/2"};
  m.route = R"({"exclude_device_ids":["bob-b"],"ttl":8000})";
  m.call_type = "video";
  m.biz_type = "biz";
  m.reason_code = 6520000;
  m.headers = {{"attachment", "ring"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"}};
  return m;
}

TEST(MessageJsonTest, ObjectFormUsesTheRecordsNames) {
  EXPECT_EQ(CompactText(SignalingMessageToJson(FullResponse())),
            R"({"biz_type":"biz","call_id":"call-1","call_type":"video","cseq":1,)"
            R"("from":{"did":"a1","domain":"example.org","nick":"Alice","ua":"ua/1","uid":"alice"},)"
            R"("headers":{"attachment":"ring","sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"},)"
            R"("method":"invite","reason_code":6520000,)"
            R"("route":"{\"exclude_device_ids\":[\"bob-b\"],\"ttl\":8000}",)"
            R"("status_code":180,"status_msg":"Ringing",)"
            R"("to":{"did":"bob-a","domain":"example.org","nick":"Bob","ua":"ua/2","uid":"bob"},)"
            R"("type":"rsp"})");
  // An empty record still carries every member, headers as an object.
  const Json::Value empty = SignalingMessageToJson(SignalingMessage{});
  // Twelve plain fields and parties plus headers. The count changes when a field is added to the
  // JSON form.
  EXPECT_EQ(empty.getMemberNames().size(), 13u);
  EXPECT_TRUE(empty["headers"].isObject());
  EXPECT_TRUE(empty["from"].isObject());
}

TEST(MessageJsonTest, RoundTripTable) {
  SignalingMessage extremes = FullResponse();
  // The two ends of the 32-bit range, both of which must survive; the decoder table tests the
  // first values beyond them.
  extremes.status_code = INT32_MIN;
  extremes.cseq = INT32_MAX;
  extremes.reason_code = -1;
  SignalingMessage texts = FullResponse();
  // The explicit length of 10 (3 + 1 + 6) keeps the part after the NUL; built from the literal
  // alone, the string would end after three characters.
  texts.headers = {{"content", std::string("nul\0inside", 10)},
                   {"content_type", "\xE6\x96\x87\xE5\xAD\x97 \"quoted\" \\ \t\x01"},
                   {"", "empty key"},
                   {"empty value", ""}};
  // A four-byte UTF-8 sequence, which a JSON writer may escape as two surrogate halves that the
  // reader must join again.
  texts.from.nick = "\xF0\x9F\x98\x80";
  SignalingMessage request;
  request.type = "req";
  request.method = "keepalive";
  request.call_id = "c";
  request.cseq = 1000;
  request.from = {"u", "d", "", "", ""};
  request.to = {"v", "d", "", "", ""};
  request.route = R"({"ttl":8000})";

  const struct {
    const char* what;
    SignalingMessage message;
  } cases[] = {
      {"full response", FullResponse()},
      {"number extremes", extremes},
      {"texts with NUL, UTF-8, quotes and controls", texts},
      {"request without optional fields", request},
      {"empty record", SignalingMessage{}},
  };
  for (const auto& c : cases) {
    const std::string text = CompactText(SignalingMessageToJson(c.message));
    const std::optional<SignalingMessage> back = SignalingMessageFromJsonText(text);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << text;
    // Compares the optional's content. The assertion before it stops the test when nothing was
    // read, so this never dereferences an empty one.
    EXPECT_EQ(*back, c.message) << c.what << ": " << text;
    // The value form reads back without a text in between.
    EXPECT_EQ(SignalingMessageFromJson(SignalingMessageToJson(c.message)), c.message) << c.what;
  }
}

TEST(MessageJsonTest, DecoderTable) {
  SignalingMessage defaults;
  // Expected from a text that names only method, cseq and from.uid: the other fields keep their
  // defaults, the member extra is ignored, and 180.0 counts as the integer 180.
  SignalingMessage partial;
  partial.method = "bye";
  partial.cseq = 180;
  partial.from.uid = "alice";
  SignalingMessage cseq_min;
  cseq_min.cseq = INT32_MIN;
  SignalingMessage with_headers;
  with_headers.headers = {{"a", "1"}, {"b", ""}};

  // A want of nullopt means the text must be refused. 2147483648 is one above the 32-bit maximum
  // and -2147483649 one below the minimum; 1e10 is a whole number but still too large.
  const struct {
    const char* text;
    std::optional<SignalingMessage> want;
  } cases[] = {
      // Absent members keep their defaults; unknown ones are ignored.
      {"{}", defaults},
      {R"({"method":"bye","cseq":180.0,"from":{"uid":"alice"},"extra":[1,{}]})", partial},
      {R"({"cseq":-2147483648})", cseq_min},
      {R"({"headers":{"a":"1","b":""}})", with_headers},
      {R"(  {"headers":{}}  )", defaults},
      // Not one object.
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {R"({"type":"req"})" "{}", std::nullopt},
      {R"({"type":"req"} trailing)", std::nullopt},
      {R"({"type":"req")", std::nullopt},
      // Wrong member types.
      {R"({"type":1})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"method":["invite"]})", std::nullopt},
      {R"({"route":{"ttl":8000}})", std::nullopt},
      {R"({"status_msg":true})", std::nullopt},
      {R"({"cseq":"1"})", std::nullopt},
      {R"({"cseq":true})", std::nullopt},
      {R"({"cseq":null})", std::nullopt},
      {R"({"reason_code":1.5})", std::nullopt},
      // Numbers beyond 32 bits.
      {R"({"cseq":2147483648})", std::nullopt},
      {R"({"status_code":-2147483649})", std::nullopt},
      {R"({"reason_code":1e10})", std::nullopt},
      {R"({"status_code":18446744073709551615})", std::nullopt},
      // Parties and headers.
      {R"({"from":"alice"})", std::nullopt},
      {R"({"to":[]})", std::nullopt},
      {R"({"to":null})", std::nullopt},
      {R"({"from":{"uid":1}})", std::nullopt},
      {R"({"to":{"did":{"x":"y"}}})", std::nullopt},
      {R"({"headers":[]})", std::nullopt},
      {R"({"headers":"sdp"})", std::nullopt},
      {R"({"headers":{"a":"1","b":2}})", std::nullopt},
      {R"({"headers":{"a":null}})", std::nullopt},
      {R"({"headers":{"a":{"b":"c"}}})", std::nullopt},
  };
  // Compares optionals, so a refusal matches only nullopt, and a message of defaults is not
  // mistaken for one.
  for (const auto& c : cases) EXPECT_EQ(SignalingMessageFromJsonText(c.text), c.want) << c.text;
}

// The 5000 arrays are never closed, so the text is invalid at whatever depth the reader stops.
// What counts is that the refusal arrives as nullopt: an exception that escaped would fail the
// test.
TEST(MessageJsonTest, DeepNestingIsRefusedWithoutThrowing) {
  std::string deep = R"({"headers":)";
  for (int i = 0; i < 5000; ++i) deep += "[";
  EXPECT_EQ(SignalingMessageFromJsonText(deep), std::nullopt);
  // Enters below the parser, where the value form itself has to refuse a root that is not an
  // object.
  EXPECT_EQ(SignalingMessageFromJson(Json::Value(Json::arrayValue)), std::nullopt);
}

}  // namespace
}  // namespace zuv::p2p::testing
