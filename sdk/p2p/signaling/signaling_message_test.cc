/*
 * Checks the signalling message helpers: text forms, route parsing, byte count, timer record and
 * logging callbacks. Small builders produce messages with fixed identities, and one large table
 * compares the text results row by row. The remaining tests cover what a table of strings cannot
 * show, such as parsing the party members as JSON, or callbacks that outlive their label and run
 * on another thread. They capture log output through a scoped sink.
 */
#include "sdk/p2p/signaling/signaling_message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"

namespace zuv::p2p {
namespace {

// The arguments follow the field order of the record, because the braces below fill it by
// position. Empty defaults let a row name only the leading fields it needs.
SignalingUser User(std::string uid, std::string domain = "", std::string nick = "",
                   std::string did = "", std::string ua = "") {
  return SignalingUser{std::move(uid), std::move(domain), std::move(nick), std::move(did),
                       std::move(ua)};
}

// The sender has the did "a1" and the receiver none, so the log rows show both forms and the
// transaction key becomes "call-1@a1#1".
SignalingMessage Request(std::string method) {
  SignalingMessage m;
  m.type = SIGNALING_TYPE_REQUEST;
  m.method = std::move(method);
  m.call_id = "call-1";
  m.cseq = 1;
  m.from = User("alice", "example.org", "", "a1");
  m.to = User("bob", "example.org");
  // Written out by hand, so the message rows do not depend on SignalingRouteToJson.
  m.route = R"({"ttl":8000})";
  return m;
}

// Starts from the matching request and keeps its call_id, sender and cseq, which is what lets the
// table expect one key for both.
SignalingMessage Response(std::string method, int32_t status, std::string text) {
  SignalingMessage m = Request(std::move(method));
  m.type = SIGNALING_TYPE_RESPONSE;
  m.status_code = status;
  m.status_msg = std::move(text);
  return m;
}

// The parsed route as "[id,id] ttl".
std::string RouteText(const SignalingRoute& route) {
  std::string ids;
  // The comma goes in front of an id only when there is text already: the ids a and 1 with ttl 5
  // read "[a,1] 5".
  for (const std::string& id : route.exclude_device_ids) ids += (ids.empty() ? "" : ",") + id;
  return "[" + ids + "] " + std::to_string(route.ttl);
}

// Exactly at the 50-byte limit of the log forms, while k51 is one byte over. k51 is built from
// this string and has to stay below it, since globals in one file are initialised in order.
const std::string k50(50, 'x');
// The extra byte is a different letter, so a cut in the wrong place would show in the output.
const std::string k51 = k50 + "y";

TEST(SignalingTextFormsTest, Table) {
  SignalingMessage invite = Request("invite");
  // The sdp is longer than 50 bytes and holds line feeds, so one row shows both the cut and the
  // "^". It is listed first here but printed after the attachment, because the map sorts its keys.
  invite.headers = {{"sdp", "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\nm=audio 9 UDP/TLS/RTP"},
                    {"attachment", "hello"}};

  SignalingMessage ringing = Response("invite", 180, "Ringing");
  // Negative, to show that the number is printed with its sign.
  ringing.cseq = -7;
  ringing.call_type = "video";
  ringing.biz_type = "biz";
  ringing.reason_code = 6520000;
  // The line feed in the ua checks that a party nested in a message line cannot break that line in
  // two.
  ringing.to = User("bob", "example.org", "Bob", "b2", "ua\nline");
  // One value just over the limit and one exactly at it: only the first may end in dots.
  ringing.headers = {{"attachment", k51}, {"extra", k50}};

  SignalingMessage negative_reason = Request("bye");
  // Shows that the reason is left out for 0 only, not for everything below 1.
  negative_reason.reason_code = -1;

  SignalingMessage no_did = Request("update");
  // The key must still be formed, with nothing between "@" and "#".
  no_did.from.did.clear();
  no_did.cseq = 5;

  // The empty value tells a header that is present but empty from one that is absent, which alone
  // gets the default.
  const std::map<std::string, std::string> headers = {{"content", "body"}, {"empty", ""}};

  // Each `got` is computed while the table is built, so the functions have all run before the
  // first comparison. In the row with the long ua, a line feed and 50 letters make 51 bytes; the
  // cut leaves "^" and 49 letters before the dots. For ttl, 4294967295 still fits 32 unsigned bits
  // and is held at 2147483647, while 4294967296 does not fit and gives the default 8000.
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      // Message names.
      {"request name", SignalingMessageName(Request("keepalive")), "keepalive_req"},
      {"ack name", SignalingMessageName(Request("ack")), "ack_req"},
      {"provisional name", SignalingMessageName(Response("invite", 180, "Ringing")),
       "invite_rsp_180"},
      {"final name", SignalingMessageName(Response("message", 200, "OK")), "message_rsp_200"},
      {"status 0 still named", SignalingMessageName(Response("message", 0, "")), "message_rsp_0"},

      // Transaction keys.
      {"key", MakeTransactionKey(invite), "call-1@a1#1"},
      {"key with empty did", MakeTransactionKey(no_did), "call-1@#5"},
      {"response key of its request", MakeTransactionKey(Response("invite", 200, "OK")),
       MakeTransactionKey(invite)},

      // Cut for the log.
      {"50 bytes whole", TruncateForLog(k50, 50), k50},
      {"51 bytes cut", TruncateForLog(k51, 50), k50 + "..."},
      {"line feeds, carriage returns stay", TruncateForLog("a\nb\r\n", 50), "a^b\r^"},
      {"line feed counted after replacing", TruncateForLog("\n\n\n", 2), "^^..."},
      {"empty", TruncateForLog("", 50), ""},
      {"cut inside a character", TruncateForLog("\xC3\xA9", 1), "\xC3..."},
      {"maximum 0", TruncateForLog("x", 0), "..."},

      // Party log forms.
      {"uid only", SignalingUserToString(User("u1")), "{uid:u1}"},
      {"all fields", SignalingUserToString(User("u1", "dom", "Nick", "d1", "Agent/1.0")),
       R"({uid:u1, domain:"dom", nick:"Nick", did:"d1", ua:"Agent/1.0"})"},
      {"empty nick and did left out", SignalingUserToString(User("u1", "dom", "", "", "ua")),
       R"({uid:u1, domain:"dom", ua:"ua"})"},
      {"long ua with line feed", SignalingUserToString(User("u1", "", "", "", "\n" + k50)),
       "{uid:u1, ua:\"^" + std::string(49, 'x') + "...\"}"},
      {"empty uid", SignalingUserToString(User("")), "{uid:}"},

      // Message log forms.
      {"request",
       SignalingMessageToString(invite),
       R"({type:req, call_id:"call-1", method:invite, cseq:1, from:{uid:alice, domain:"example.org", did:"a1"}, to:{uid:bob, domain:"example.org"}, route:{"ttl":8000}, attachment:"hello", sdp:"v=0^o=- 1 1 IN IP4 127.0.0.1^s=-^t=0 0^m=audio 9 U..."})"},
      {"response with every optional part",
       SignalingMessageToString(ringing),
       "{type:rsp, call_id:\"call-1\", method:invite, cseq:-7, from:{uid:alice, "
       "domain:\"example.org\", did:\"a1\"}, to:{uid:bob, domain:\"example.org\", nick:\"Bob\", "
       "did:\"b2\", ua:\"ua^line\"}, route:{\"ttl\":8000}, status_code:180, "
       "status_msg:\"Ringing\", call_type:video, biz_type:biz, reason_code:6520000, attachment:\"" +
           k50 + "...\", extra:\"" + k50 + "\"}"},
      {"response of status 0 with empty text",
       SignalingMessageToString(Response("message", 0, "")),
       R"({type:rsp, call_id:"call-1", method:message, cseq:1, from:{uid:alice, domain:"example.org", did:"a1"}, to:{uid:bob, domain:"example.org"}, route:{"ttl":8000}, status_code:0, status_msg:""})"},
      {"negative reason printed",
       SignalingMessageToString(negative_reason),
       R"({type:req, call_id:"call-1", method:bye, cseq:1, from:{uid:alice, domain:"example.org", did:"a1"}, to:{uid:bob, domain:"example.org"}, route:{"ttl":8000}, reason_code:-1})"},

      // Route to JSON.
      {"plain route", SignalingRouteToJson(SignalingRoute{{}, 20000}), R"({"ttl":20000})"},
      {"route with exclusions", SignalingRouteToJson(SignalingRoute{{"b-a", "b-c"}, 8000}),
       R"({"exclude_device_ids":["b-a","b-c"],"ttl":8000})"},
      {"negative ttl", SignalingRouteToJson(SignalingRoute{{}, -1}), R"({"ttl":-1})"},
      {"quote in a device id", SignalingRouteToJson(SignalingRoute{{"a\"b"}, 1}),
       R"({"exclude_device_ids":["a\"b"],"ttl":1})"},
      {"device ids byte for byte", SignalingRouteToJson(SignalingRoute{{"\xE8\xAE\xBE", "\xFF"}, 1}),
       "{\"exclude_device_ids\":[\"\xE8\xAE\xBE\",\"\xFF\"],\"ttl\":1}"},

      // Route from JSON.
      {"ttl as digits", RouteText(SignalingRouteFromJson(R"({"ttl":"9000"})")), "[] 9000"},
      {"empty text", RouteText(SignalingRouteFromJson("")), "[] 8000"},
      {"not JSON", RouteText(SignalingRouteFromJson("ttl=5")), "[] 8000"},
      {"cut JSON", RouteText(SignalingRouteFromJson(R"({"ttl":5)")), "[] 8000"},
      {"array root", RouteText(SignalingRouteFromJson(R"(["a"])")), "[] 8000"},
      {"number root", RouteText(SignalingRouteFromJson("5")), "[] 8000"},
      {"elements until an object",
       RouteText(SignalingRouteFromJson(R"({"exclude_device_ids":["a",1,{},"b"],"ttl":5})")),
       "[a,1] 5"},
      {"booleans and negatives as text, until null",
       RouteText(SignalingRouteFromJson(R"({"exclude_device_ids":[true,-2,null,"x"]})")),
       "[true,-2] 8000"},
      {"until a nested array",
       RouteText(SignalingRouteFromJson(R"({"exclude_device_ids":["a",["b"],"c"]})")), "[a] 8000"},
      {"exclusions not an array", RouteText(SignalingRouteFromJson(R"({"exclude_device_ids":"a"})")),
       "[] 8000"},
      {"negative ttl", RouteText(SignalingRouteFromJson(R"({"ttl":-1})")), "[] 8000"},
      {"fractional ttl", RouteText(SignalingRouteFromJson(R"({"ttl":1.5})")), "[] 8000"},
      {"integral real ttl", RouteText(SignalingRouteFromJson(R"({"ttl":2.0})")), "[] 2"},
      {"ttl beyond 32 bits", RouteText(SignalingRouteFromJson(R"({"ttl":4294967296})")), "[] 8000"},
      {"ttl digits beyond 32 bits", RouteText(SignalingRouteFromJson(R"({"ttl":"4294967296"})")),
       "[] 8000"},
      {"unsigned ttl beyond the signed range is held at the longest",
       RouteText(SignalingRouteFromJson(R"({"ttl":4294967295})")), "[] 2147483647"},
      {"ttl text not only digits", RouteText(SignalingRouteFromJson(R"({"ttl":"12a"})")), "[] 8000"},
      {"ttl text signed", RouteText(SignalingRouteFromJson(R"({"ttl":"-5"})")), "[] 8000"},
      {"ttl text empty", RouteText(SignalingRouteFromJson(R"({"ttl":""})")), "[] 8000"},
      {"ttl boolean", RouteText(SignalingRouteFromJson(R"({"ttl":true})")), "[] 8000"},
      {"ttl null", RouteText(SignalingRouteFromJson(R"({"ttl":null})")), "[] 8000"},
      {"route written and read back",
       RouteText(SignalingRouteFromJson(SignalingRouteToJson(SignalingRoute{{"d\"1", "d2", "\xFF"}, 300}))),
       "[d\"1,d2,\xFF] 300"},

      // Header lookup.
      {"header present", GetSignalingHeader(headers, "content", "none"), "body"},
      {"empty header present", GetSignalingHeader(headers, "empty", "none"), ""},
      {"header absent", GetSignalingHeader(headers, "sdp", "none"), "none"},
      {"header absent, no default", GetSignalingHeader(headers, "sdp"), ""},

      // Party as JSON members, unescaped.
      {"party members", PartyJsonMembers(User("u", "d", "", "x", "a\"b")),
       R"("uid":"u","domain":"d","nick":"","did":"x","ua":"a"b",)"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and `what` names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The values contain no quotes or backslashes, so the unescaped members still parse as JSON.
TEST(SignalingTextFormsTest, PartyMembersInBracesAreAnObject) {
  std::string members = PartyJsonMembers(User("u1", "dom", "N", "d1", "ua"));
  // Fatal, since the next step removes the last character and must take nothing but the comma.
  ASSERT_EQ(members.back(), ',');
  // JSON does not allow a comma before the closing brace.
  members.pop_back();
  Json::Value root;
  ASSERT_TRUE(vela::base::ReadJsonText("{" + members + "}", &root));
  // getMemberNames returns the names sorted, hence not in the order they were written.
  EXPECT_EQ(root.getMemberNames(), (std::vector<std::string>{"did", "domain", "nick", "ua", "uid"}));
  EXPECT_EQ(root["uid"].asString(), "u1");
  EXPECT_EQ(root["ua"].asString(), "ua");
}

TEST(SignalingMessageTest, TextBytesCountEveryStringAndHeader) {
  // Every string gets some text, so leaving one out of the sum would lower the total.
  SignalingMessage m;
  m.type = "req";                                   // 3
  m.method = "message";                             // 7
  m.status_msg = "OK";                              // 2
  m.call_id = "c";                                  // 1
  m.from = User("12", "345", "6", "78", "9");       // 9
  m.to = User("a", "bb", "ccc", "dddd", "eeeee");   // 15
  m.route = "{}";                                   // 2
  m.call_type = "ty";                               // 2
  m.biz_type = "biz";                               // 3
  // The second header has an empty value and still counts for the three bytes of its key.
  m.headers = {{"k", "vv"}, {"key", ""}};           // 3 + 3
  m.status_code = 999999;                           // numbers do not count
  // The sum is 50. The unsigned first term makes the whole expression unsigned, to match the
  // size_t it is compared with.
  EXPECT_EQ(SignalingMessageTextBytes(m), 3u + 7 + 2 + 1 + 9 + 15 + 2 + 2 + 3 + 6);
  // A message built by default holds numbers but no text, so the count is 0.
  EXPECT_EQ(SignalingMessageTextBytes(SignalingMessage{}), 0u);
}

TEST(SignalingMessageTest, ConfigurationSectionBecomesTheTimerRecord) {
  vela::media::P2pSignalingConfig section;
  // Each number from here on has a different magnitude, so two fields swapped in the copy would
  // change the text expected below.
  section.timer_1_ms = 1;
  section.timer_2_ms = 2;
  section.timer_a_initial_ms = 3;
  section.timer_b_ms = 4;
  section.timer_d_ms = 5;
  section.timer_e_initial_ms = 6;
  section.timer_f_ms = 7;
  section.timer_g_initial_ms = 8;
  section.timer_h_ms = 9;
  section.timer_i_ms = 10;
  section.timer_j_ms = 11;
  section.timer_k_ms = 12;
  section.timer_m_ms = 13;
  // A negative value must pass through as it is: this step does not apply the 100 ms minimum that
  // SignalingTimerMs sets.
  section.timer_n_ms = -14;
  section.hangup_msg_ttl = 15;
  section.disabled_retransmit_methods = {"bye", "update"};
  const base::P2pSignalingConfig record = P2pSignalingConfigFromSection(section);
  // Compares the whole record as one text. The list is not part of that text and is checked by
  // itself afterwards.
  EXPECT_EQ(record.ToString(),
            "{timer_1:1, timer_2:2, timer_a:3, timer_b:4, timer_d:5, timer_e:6, timer_f:7, "
            "timer_g:8, timer_h:9, timer_i:10, timer_j:11, timer_k:12, timer_m:13, "
            "timer_n:-14, hangup_msg_ttl:15}");
  EXPECT_EQ(record.disabled_retransmit_methods, section.disabled_retransmit_methods);

  // The section's defaults give the record of 96 s for timer B.
  const base::P2pSignalingConfig defaults =
      P2pSignalingConfigFromSection(vela::media::P2pSignalingConfig{});
  // The record was filled from an untouched section, so this fails if the section's default for
  // timer B changes.
  EXPECT_EQ(defaults.timer_b, 96000);
  EXPECT_TRUE(defaults.disabled_retransmit_methods.empty());
}

TEST(SignalingLogCallbackTest, LinesOfEachCallAtTheirLevels) {
  // Declared before the scoped registration, so it is destroyed after it and stays alive for as
  // long as it is registered.
  vela::base::CapturingLogSink sink;
  // The lowest threshold used here, so that the info line of the success callback is captured
  // along with the warning.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);

  std::function<void()> success;
  std::function<void(int32_t, const std::string&)> failure;
  {
    // Lives only in this block, so the callbacks run below after the string has gone.
    std::string label = "Send bye_req";
    success = MakeSuccessLogCallback(label);
    failure = MakeFailureLogCallback(label);
    label.assign("overwritten");  // each callable owns its copy
  }
  success();
  failure(486, "Busy Here");
  // Copies, called again and on another thread.
  auto success_copy = success;
  auto failure_copy = failure;
  // Joining at once keeps the order of the four lines fixed, and keeps the copies captured by
  // reference alive while the thread uses them.
  std::thread([&] {
    success_copy();
    failure_copy(-1, "");
  }).join();

  std::vector<std::pair<rtc::LoggingSeverity, std::string>> got;
  for (const auto& record : sink.records()) {
    // The sink may also receive lines from elsewhere, so only those with the label are kept. The
    // changed label is matched too, so that a callable reading it would show up as a wrong line.
    if (record.message.find("Send bye_req") != std::string::npos ||
        record.message.find("overwritten") != std::string::npos) {
      got.emplace_back(record.severity, record.message);
    }
  }
  const std::vector<std::pair<rtc::LoggingSeverity, std::string>> want = {
      {rtc::LS_INFO, "Send bye_req success"},
      {rtc::LS_WARNING, "Send bye_req failure, error_code:486, error_msg:Busy Here"},
      {rtc::LS_INFO, "Send bye_req success"},
      {rtc::LS_WARNING, "Send bye_req failure, error_code:-1, error_msg:"},
  };
  // Fatal, because the loop below indexes `got` up to the size of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    // The record's message may carry the statement's "(file:line): ".
    const std::string& message = got[i].second;
    // Must hold before the subtraction below: the sizes are unsigned, so a shorter message would
    // wrap round to a huge offset and make substr throw.
    ASSERT_GE(message.size(), want[i].second.size()) << message;
    // Only the tail is compared, which makes the check independent of any prefix the logger puts
    // in front.
    EXPECT_EQ(message.substr(message.size() - want[i].second.size()), want[i].second) << message;
  }
}

}  // namespace
}  // namespace zuv::p2p
