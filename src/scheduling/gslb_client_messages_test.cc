#include "src/scheduling/gslb_client_messages.h"

#include <gtest/gtest.h>

#include <regex>

#include "media_engine/rtc_base/log.h"
#include "include/vela/rtc_engine.h"
#include "rtc_base/third_party/base64/base64.h"
#include "src/scheduling/gslb_client_events.h"
#include "src/scheduling/gslb_client_support.h"

namespace vela::rtc {
namespace {

GslbHardwareDescription TestHardware() {
  GslbHardwareDescription hw;
  hw.sdkVersion = "3.9.0";
  hw.cpuVendor = "Intel";
  hw.cpuUarch = "Raptor Lake";
  hw.cpuBrandSeries = "Core i7";
  hw.cpuBrandGen = 13;
  hw.cpuCores = 16;
  hw.modelNum = 0;
  hw.modelSeries = "";
  return hw;
}

std::string Specs(const std::string& platform, const std::string& osv, const std::string& manu,
                  const std::string& model) {
  return "{\"platform\":\"" + platform + "\",\"osv\":\"" + osv + "\",\"sdkv\":\"3.9.0\",\"manu\":\"" + manu +
         "\",\"model\":\"" + model +
         "\",\"arch\":\"x86_64\",\"cpuVendor\":\"Intel\",\"cpuUarch\":\"Raptor Lake\",\"cpuBrandSeries\":"
         "\"Core i7\",\"cpuBrandGen\":13,\"cpuCores\":16,\"modelNum\":0,\"modelSeries\":\"\"}";
}

TEST(GslbMessagesTest, JoinBodyIsByteExactForEachDevice) {
  struct Case {
    const char* name;
    GslbDeviceInfo device;
    std::string channel;
    std::string role;
    std::string expected;
  } cases[] = {
      {"linux",
       {"Linux", "6.1.0-18-amd64", "linux", "unknown", "dev-1", "", ""},
       "room-1",
       "",
       "{\"requestId\":\"J1\",\"deviceId\":\"dev-1\",\"deviceSpecs\":" +
           Specs("Linux", "6.1.0-18-amd64", "unknown", "linux") +
           ",\"channelId\":\"room-1\",\"timestamp\":\"1700000000123\"}"},
      {"windows prefix, no device id, role",
       {"windows", "Windows 10 Pro", "Surface", "Microsoft", "", "", ""},
       "r",
       "{\"role\":\"host\"}",
       "{\"requestId\":\"J1\",\"deviceId\":\"0\",\"deviceSpecs\":" + Specs("Win", "10 Pro", "Microsoft", "Surface") +
           ",\"channelId\":\"r\",\"timestamp\":\"1700000000123\",\"roleInfo\":\"{\\\"role\\\":\\\"host\\\"}\"}"},
      {"windows without prefix",
       {"windows", "10.0.19045", "m", "x", "d", "", ""},
       "r",
       "",
       "{\"requestId\":\"J1\",\"deviceId\":\"d\",\"deviceSpecs\":" + Specs("Win", "10.0.19045", "x", "m") +
           ",\"channelId\":\"r\",\"timestamp\":\"1700000000123\"}"},
      {"windows prefix without the space",
       {"windows", "Windows", "m", "x", "d", "", ""},
       "r",
       "",
       "{\"requestId\":\"J1\",\"deviceId\":\"d\",\"deviceSpecs\":" + Specs("Win", "Windows", "x", "m") +
           ",\"channelId\":\"r\",\"timestamp\":\"1700000000123\"}"},
      {"mac",
       {"macOS", "14.2", "MacBookPro18,1", "Apple", "d", "", ""},
       "r",
       "",
       "{\"requestId\":\"J1\",\"deviceId\":\"d\",\"deviceSpecs\":" + Specs("Mac", "14.2", "Apple", "MacBookPro18,1") +
           ",\"channelId\":\"r\",\"timestamp\":\"1700000000123\"}"},
      {"other spelling is sent as given",
       {"Windows", "Windows 11", "m", "x", "d", "", ""},
       "r",
       "",
       "{\"requestId\":\"J1\",\"deviceId\":\"d\",\"deviceSpecs\":" + Specs("Windows", "Windows 11", "x", "m") +
           ",\"channelId\":\"r\",\"timestamp\":\"1700000000123\"}"},
      {"escaping",
       {"Linux", "6", "linux", "unknown", "d", "", ""},
       std::string("a\"b\\c\n\x01\xc3\xa9/"),
       "",
       "{\"requestId\":\"J1\",\"deviceId\":\"d\",\"deviceSpecs\":" + Specs("Linux", "6", "unknown", "linux") +
           ",\"channelId\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9/\",\"timestamp\":\"1700000000123\"}"},
  };
  for (const Case& c : cases) {
    GslbJoinInfo join{"https://gslb.vela.test", "u1", "Alice", "app", c.channel};
    std::string body = BuildJoinBody(join, c.device, 1700000000123, "J1", c.role, TestHardware());
    EXPECT_EQ(body, c.expected) << c.name;
    Json::Value parsed;
    ASSERT_TRUE(ParseJsonText(body, &parsed)) << c.name;
    EXPECT_EQ(parsed["channelId"].asString(), c.channel) << c.name;
  }
}

TEST(GslbMessagesTest, JoinBodyTakesThisProcessHardware) {
  GslbJoinInfo join{"https://g", "u", "n", "a", "c"};
  GslbDeviceInfo device{"Linux", "6", "linux", "unknown", "d", "", ""};
  GslbHardwareDescription hw = CurrentHardwareDescription();
  EXPECT_EQ(hw.sdkVersion, RtcEngine::GetSDKVersion());
  EXPECT_EQ(BuildJoinBody(join, device, 5, "J", ""), BuildJoinBody(join, device, 5, "J", "", hw));
}

TEST(GslbMessagesTest, RejoinBodyIsByteExact) {
  EXPECT_EQ(BuildRejoinBody("app", "ch", "st\"x", "pid-7"),
            "{\"appId\":\"app\",\"channelId\":\"ch\",\"securityToken\":\"st\\\"x\",\"participantId\":\"pid-7\"}");
}

std::string Token(const std::string& json) {
  return ::rtc::Base64::Encode(json);
}

std::string Decoded(const String& token) {
  std::string out;
  EXPECT_TRUE(::rtc::Base64::Decode(token.c_str(), ::rtc::Base64::DO_STRICT, &out, nullptr));
  return out;
}

TEST(GslbMessagesTest, JoinAnswerFillsTheResult) {
  std::string token = Token(
      "{\"tokenId\":\"T1\",\"alternateHosts\":[\"[2001:db8::1]:443\",\"10.0.0.1:443\"],"
      "\"relayServerHosts\":[\"[2001:db8::2]:3478\"],\"properties\":{\"role\":\"x\"}}");
  std::string answer =
      "{\"code\":\"0\",\"cause\":\"ok\",\"channelId\":\"ch-9\","
      "\"securityToken\":{\"securityToken\":\"ST-SECRET\",\"updateTime\":1700000000},"
      "\"access\":{\"rtcToken\":\"" +
      token +
      "\",\"staticConfig\":{\"b\":1,\"a\":{\"x\":true}},\"iceConfig\":{\"servers\":[\"turn:x\"]}},"
      "\"logService\":{\"endpoint\":\"ep\",\"project\":\"pj\",\"logstore\":\"ls\",\"storeBucket\":\"bk\","
      "\"storeEndpoint\":\"se\",\"credentials\":{\"securityToken\":\"CST\",\"durationSeconds\":3600,"
      "\"accessKeySecret\":\"AKS\",\"accessKeyId\":\"AKI\"}},\"extra\":1}";
  GslbJoinInfo join{"https://g", "u1", "Alice", "app-1", "room-1"};
  GslbResult result;
  std::string before = FormatUtcAfterSeconds(3600);
  ASSERT_TRUE(ParseJoinResponse("J1", answer, join, &result, true));
  std::string after = FormatUtcAfterSeconds(3600);

  EXPECT_EQ(result.code, "0");
  EXPECT_EQ(result.cause, "ok");
  EXPECT_EQ(result.channelId, "ch-9");
  EXPECT_EQ(result.securityToken, "ST-SECRET");
  EXPECT_EQ(result.serverTimeMs, 1700000000000);
  EXPECT_EQ(result.staticConfig, "{\"a\":{\"x\":true},\"b\":1,\"userIceConfig\":{\"servers\":[\"turn:x\"]}}");
  EXPECT_STREQ(result.channel.c_str(), "room-1");
  EXPECT_STREQ(result.user.c_str(), "u1");
  EXPECT_STREQ(result.app.c_str(), "app-1");
  EXPECT_EQ(Decoded(result.token),
            "{\"alternateHosts\":[\"10.0.0.1:443\"],\"properties\":{\"SdkType\":1,\"TerminalType\":5,"
            "\"__nick\":\"Alice\",\"role\":\"x\"},\"relayServerHosts\":[\"[2001:db8::2]:3478\"],\"tokenId\":\"T1\"}");
  const GslbLogServiceInfo& log = result.logService;
  EXPECT_EQ(log.endpoint, "ep");
  EXPECT_EQ(log.project, "pj");
  EXPECT_EQ(log.logstore, "ls");
  EXPECT_EQ(log.storeBucket, "bk");
  EXPECT_EQ(log.storeEndpoint, "se");
  EXPECT_EQ(log.credentialSecurityToken, "CST");
  EXPECT_EQ(log.durationSeconds, 3600);
  EXPECT_TRUE(log.credentialExpiration == before || log.credentialExpiration == after) << log.credentialExpiration;
  EXPECT_EQ(log.accessKeySecret, "AKS");
  EXPECT_EQ(log.accessKeyId, "AKI");
}

TEST(GslbMessagesTest, TokenRewriteAndHostFiltering) {
  struct Case {
    const char* name;
    std::string token_json;
    bool filter;
    std::string expected;
  } cases[] = {
      {"no properties", "{\"t\":1}", false,
       "{\"properties\":{\"SdkType\":1,\"TerminalType\":5,\"__nick\":\"Bob\"},\"t\":1}"},
      {"properties not an object", "{\"properties\":7}", false,
       "{\"properties\":{\"SdkType\":1,\"TerminalType\":5,\"__nick\":\"Bob\"}}"},
      {"given values are replaced", "{\"properties\":{\"__nick\":\"old\",\"SdkType\":9}}", false,
       "{\"properties\":{\"SdkType\":1,\"TerminalType\":5,\"__nick\":\"Bob\"}}"},
      {"mixed hosts filtered", "{\"alternateHosts\":[\"[::1]:1\",\"1.2.3.4:1\",5],\"properties\":{}}", true,
       "{\"alternateHosts\":[\"1.2.3.4:1\"],\"properties\":{\"SdkType\":1,\"TerminalType\":5,\"__nick\":\"Bob\"}}"},
      {"only IPv6 kept whole", "{\"relayServerHosts\":[\"[::1]:1\",\"[::2]:2\"],\"properties\":{}}", true,
       "{\"properties\":{\"SdkType\":1,\"TerminalType\":5,\"__nick\":\"Bob\"},\"relayServerHosts\":"
       "[\"[::1]:1\",\"[::2]:2\"]}"},
      {"not filtered when off, members in key order",
       "{\"z\":0,\"alternateHosts\":[\"[::1]:1\",\"1.2.3.4:1\"],\"properties\":{}}", false,
       "{\"alternateHosts\":[\"[::1]:1\",\"1.2.3.4:1\"],\"properties\":{\"SdkType\":1,\"TerminalType\":5,"
       "\"__nick\":\"Bob\"},\"z\":0}"},
      {"hosts not an array", "{\"alternateHosts\":\"[::1]:1\",\"properties\":{}}", true,
       "{\"alternateHosts\":\"[::1]:1\",\"properties\":{\"SdkType\":1,\"TerminalType\":5,\"__nick\":\"Bob\"}}"},
  };
  GslbJoinInfo join{"https://g", "u", "Bob", "a", "c"};
  for (const Case& c : cases) {
    GslbResult result;
    std::string answer = "{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"" + Token(c.token_json) + "\"}}";
    ASSERT_TRUE(ParseJoinResponse("J", answer, join, &result, c.filter)) << c.name;
    EXPECT_EQ(Decoded(result.token), c.expected) << c.name;
  }
}

TEST(GslbMessagesTest, TokensThatAreNotBase64JsonObjectsPassUnchanged) {
  std::string padded = Token("{\"a\":1}");
  std::string unpadded = Token("{\"a\":12}");
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=')
    unpadded.pop_back();
  const std::string tokens[] = {"plain-token", unpadded, Token("[1,2]"), Token("not json"),
                                padded.substr(0, 4) + " " + padded.substr(4), Token("\"text\"")};
  GslbJoinInfo join{"https://g", "u", "Bob", "a", "c"};
  for (const std::string& token : tokens) {
    GslbResult result;
    ASSERT_TRUE(ParseJoinResponse("J", "{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"" + token + "\"}}", join,
                                  &result, true))
        << token;
    EXPECT_STREQ(result.token.c_str(), token.c_str());
  }
}

TEST(GslbMessagesTest, BadJoinAnswersGiveTheInvalidBodyResultAndNeverThrow) {
  struct Case {
    std::string text;
    bool ok;
    std::string channelId;  // when ok
  } cases[] = {
      {"", false, ""},
      {"not json", false, ""},
      {"null", false, ""},
      {"[1]", false, ""},
      {"\"text\"", false, ""},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"t\"}} trailing", false, ""},
      {"{\"channelId\":\"c\"}", false, ""},
      {"{\"access\":{\"rtcToken\":\"t\"}}", false, ""},
      {"{\"channelId\":\"\",\"access\":{\"rtcToken\":\"t\"}}", false, ""},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"\"}}", false, ""},
      {"{\"channelId\":{\"x\":1},\"access\":{\"rtcToken\":\"t\"}}", false, ""},
      {"{\"channelId\":[1],\"access\":{\"rtcToken\":\"t\"}}", false, ""},
      {"{\"channelId\":\"c\",\"access\":\"t\"}", false, ""},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":{}}}", false, ""},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":null}}", false, ""},
      {"{\"channelId\":42,\"access\":{\"rtcToken\":\"t\"}}", true, "42"},
      {"{\"channelId\":true,\"access\":{\"rtcToken\":\"t\"}}", true, "true"},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"t\",\"staticConfig\":5,\"iceConfig\":1}}", true, "c"},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"t\"},\"logService\":[1],\"securityToken\":\"s\"}", true,
       "c"},
      {"{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"t\"},\"logService\":{\"credentials\":5,\"endpoint\":{}}}",
       true, "c"},
  };
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  GslbJoinInfo join{"https://g", "u", "n", "a", "c"};
  for (const Case& c : cases) {
    GslbResult result;
    EXPECT_EQ(ParseJoinResponse("J9", c.text, join, &result, true), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(result.channelId, c.channelId) << c.text;
    } else {
      EXPECT_EQ(result.code, "-1") << c.text;
      EXPECT_EQ(result.cause, "invalid json body") << c.text;
    }
  }
  EXPECT_TRUE(sink.Contains("invalid json body, joinId:J9"));
}

TEST(GslbMessagesTest, OddlyTypedNumbersAreIgnored) {
  struct Case {
    std::string security;
    std::string credentials;
    int64_t server_time_ms;
    int64_t duration;
  } cases[] = {
      {"{\"updateTime\":\"123\"}", "{\"durationSeconds\":\"12\"}", 0, 0},
      {"{\"updateTime\":1.5}", "{\"durationSeconds\":1.5}", 0, 0},
      {"{\"updateTime\":1e30}", "{\"durationSeconds\":1e30}", 0, 0},
      {"{\"updateTime\":9.3e18}", "{\"durationSeconds\":[]}", 0, 0},
      {"{\"updateTime\":9300000000000000000}", "{\"durationSeconds\":-5}", 0, -5},
      {"{\"updateTime\":12.0}", "{\"durationSeconds\":60.0}", 12000, 60},
      {"{\"updateTime\":-3}", "{\"durationSeconds\":0}", -3000, 0},
  };
  GslbJoinInfo join{"https://g", "u", "n", "a", "c"};
  for (const Case& c : cases) {
    GslbResult result;
    std::string answer = "{\"channelId\":\"c\",\"access\":{\"rtcToken\":\"t\"},\"securityToken\":" + c.security +
                         ",\"logService\":{\"credentials\":" + c.credentials + "}}";
    ASSERT_TRUE(ParseJoinResponse("J", answer, join, &result, false)) << answer;
    EXPECT_EQ(result.serverTimeMs, c.server_time_ms) << answer;
    EXPECT_EQ(result.logService.durationSeconds, c.duration) << answer;
  }
}

TEST(GslbMessagesTest, MembersReadBeforeAFailureStayInTheResult) {
  GslbResult result;
  GslbJoinInfo join{"https://g", "u", "n", "a", "c"};
  EXPECT_FALSE(ParseJoinResponse(
      "J", "{\"channelId\":\"c\",\"code\":\"E1\",\"logService\":{\"endpoint\":\"e\"}}", join, &result, false));
  EXPECT_EQ(result.channelId, "c");
  EXPECT_EQ(result.logService.endpoint, "e");
  // The service's own verdict is kept.
  EXPECT_EQ(result.code, "E1");
  GslbResult no_code;
  EXPECT_FALSE(ParseJoinResponse("J", "{\"channelId\":\"c\"}", join, &no_code, false));
  EXPECT_EQ(no_code.code, "-1");
  EXPECT_EQ(no_code.cause, "invalid json body");
}

TEST(GslbMessagesTest, RejoinAnswerGivesTheTokenAsItIs) {
  std::string b64 = Token("{\"a\":1}");
  struct Case {
    std::string text;
    std::string token;
  } cases[] = {
      {"{\"access\":{\"rtcToken\":\"R1\"}}", "R1"},
      {"{\"access\":{\"rtcToken\":\"" + b64 + "\"},\"x\":1}", b64},
      {"", ""},
      {"x", ""},
      {"[]", ""},
      {"{\"access\":\"R\"}", ""},
      {"{\"access\":{}}", ""},
      {"{\"rtcToken\":\"R\"}", ""},
      {"{\"access\":{\"rtcToken\":{}}}", ""},
  };
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  for (const Case& c : cases)
    EXPECT_EQ(ParseRejoinResponse("re_J", c.text), c.token) << c.text;
  EXPECT_TRUE(sink.Contains("invalid json body, rejoinId:re_J"));
}

TEST(GslbMessagesTest, ClockOffsetKeepsTheShortestRoundTripUnderEightSeconds) {
  ResetClockOffsetForTesting();
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  auto adjust = [](int64_t start, int64_t end, int64_t server) {
    GslbResult r;
    r.startTimeMs = start;
    r.endTimeMs = end;
    r.serverTimeMs = server;
    AdjustTimeOffset(r);
  };
  adjust(0, 8000, 123456);  // half 4000: not used
  EXPECT_EQ(GetClockOffsetRoundTrip(), -1);
  EXPECT_TRUE(sink.Contains("gslb duration is too long 8000 ms, do not use it to adjust local time"));

  adjust(1000, 8999, 1000000000);  // half 3999: offered and kept (first)
  EXPECT_EQ(GetClockOffset(), 1000000000 - 4999);
  EXPECT_EQ(GetClockOffsetRoundTrip(), 7999);
  EXPECT_TRUE(sink.Contains("time offset (ms) 999995001, max err (ms) 3999"));

  adjust(0, 9000, 5);  // too long again: nothing changes
  adjust(0, 7999, 5000);  // same round trip: not strictly shorter
  EXPECT_EQ(GetClockOffset(), 999995001);

  adjust(100, 300, 0);  // shorter; no server time: offset 0
  EXPECT_EQ(GetClockOffset(), 0);
  EXPECT_EQ(GetClockOffsetRoundTrip(), 200);

  adjust(100, 201, 10151);  // midpoint 150 (rounded towards zero)
  EXPECT_EQ(GetClockOffset(), 10001);
  ResetClockOffsetForTesting();
}

// ---- events ----

const GslbEventNames kNames{"app", "room", "u1", "J1", "Al\"ice"};
const std::string kHead = "{\"logCatgory\":\"room_stats\",\"module\":\"conference\",\"event\":";
const std::string kNamesText =
    "\"apid\":\"app\",\"roomName\":\"room\",\"usrid\":\"u1\",\"joinid\":\"J1\",\"usrn\":\"Al\\\"ice\"";

TEST(GslbEventsTest, SevenRecordsWithTheirMembersInOrder) {
  GslbResponseEventValues v;
  v.httpStatus = 200;
  v.errCode = "-1";
  v.errCause = "invalid json body";
  v.timeCostMs = 80;
  v.roomId = "";
  v.dateOffsetMs = -12;
  v.timedOut = true;
  v.reqUrl = "https://g.test/v1/users/u1/access/";
  v.reqBody = "{\"requestId\":\"J1\"}";
  v.response = "{\"securityToken\":\"S3CRET\",\"note\":\"it's\"}";
  v.timing = {1, 2, -1};
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {BuildGslbClientStartEvent(kNames, 1, 2, 1000),
       kHead + "\"gslbclientstart\"," + kNamesText + ",\"attr_roomState\":\"1\",\"attr_tasks\":\"2\",\"date\":\"1000\"}"},
      {BuildGslbClient5sTimeoutEvent(kNames, 5001, 6001),
       kHead + "\"gslbclient5sTimeout\"," + kNamesText + ",\"attr_timeCost\":\"5001\",\"date\":\"6001\"}"},
      {BuildGslbClientFinishEvent(kNames, true, false, 120, "https://g.test", 1120),
       kHead + "\"gslbclientfinish\"," + kNamesText +
           ",\"attr_success\":\"true\",\"attr_timeout\":\"false\",\"attr_timeCost\":\"120\",\"gslb\":"
           "\"https://g.test\",\"date\":\"1120\"}"},
      {BuildGslbTaskEvent("https://10.0.0.1", 1, kNames, 1, false, 1000),
       kHead + "\"gslb\",\"gslb\":\"https://10.0.0.1\",\"attr_reqidx\":\"1\"," + kNamesText +
           ",\"attr_roomState\":\"1\",\"attr_timeout\":\"false\",\"date\":\"1000\"}"},
      {BuildGslbResponseEvent("https://g.test", 0, kNames, 1, v, 1080),
       kHead + "\"gslb_response\",\"gslb\":\"https://g.test\",\"attr_reqidx\":\"0\"," + kNamesText +
           ",\"attr_roomState\":\"1\",\"attr_httpStatus\":\"200\",\"attr_errCode\":\"-1\",\"attr_errCause\":"
           "\"invalid json body\",\"attr_timeCost\":\"80\",\"roomId\":\"\",\"attr_date_offset\":\"-12\","
           "\"attr_timeout\":\"true\",\"attr_reqUrl\":\"https://g.test/v1/users/u1/access/\",\"attr_reqBody\":"
           "\"{%22requestId%22:%22J1%22}\",\"attr_response\":\"{%22securityToken%22:%22******%22,%22note%22:"
           "%22it%27s%22}\",\"attr_dnsDelay\":\"1\",\"attr_connDelay\":\"2\",\"attr_secureDelay\":\"-1\","
           "\"date\":\"1080\"}"},
      {BuildGslbFailureEvent("https://g.test", 0, kNames, 500, "{\"code\":\"X\"}", 30, false, GslbTiming(), 1030),
       kHead + "\"gslb_failure\",\"gslb\":\"https://g.test\",\"attr_reqidx\":\"0\"," + kNamesText +
           ",\"attr_errCode\":\"500\",\"attr_errMsg\":\"{%22code%22:%22X%22}\",\"attr_timeCost\":\"30\","
           "\"attr_timeout\":\"false\",\"attr_dnsDelay\":\"-1\",\"attr_connDelay\":\"-1\",\"attr_secureDelay\":"
           "\"-1\",\"date\":\"1030\"}"},
      {BuildGslbCancelEvent("https://10.0.0.1", 1, kNames, 300, 1300),
       kHead + "\"gslb_cancel\",\"gslb\":\"https://10.0.0.1\",\"attr_reqidx\":\"1\"," + kNamesText +
           ",\"attr_timeCost\":\"300\",\"date\":\"1300\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected);
    Json::Value parsed;
    EXPECT_TRUE(ParseJsonText(c.built, &parsed) && parsed.isObject()) << c.built;
  }
}

TEST(GslbEventsTest, BodiesAndAnswersNeverCarrySecrets) {
  GslbResponseEventValues v;
  v.reqBody = BuildRejoinBody("a", "c", "REJOIN-SECRET", "p");
  v.response =
      "{\"access\":{\"rtcToken\":\"TOKEN-SECRET\"},\"securityToken\":{\"securityToken\":\"ST-SECRET\"},"
      "\"logService\":{\"credentials\":{\"accessKeySecret\":\"AK-SECRET\",\"securityToken\":\"CRED-SECRET\"}}}";
  std::string event = BuildGslbResponseEvent("https://g", 0, kNames, 1, v, 1);
  for (const char* secret : {"REJOIN-SECRET", "TOKEN-SECRET", "ST-SECRET", "AK-SECRET", "CRED-SECRET"})
    EXPECT_EQ(event.find(secret), std::string::npos) << secret;
  std::string failure = BuildGslbFailureEvent("https://g", 0, kNames, 401, v.response, 1, false, {}, 1);
  EXPECT_EQ(failure.find("SECRET"), std::string::npos);
}

// ---- helpers ----

TEST(GslbSupportTest, MaskSecrets) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"{\"securityToken\":\"abc\",\"x\":\"y\"}", "{\"securityToken\":\"******\",\"x\":\"y\"}"},
      {"{\"securityToken\":{\"securityToken\":\"abc\",\"updateTime\":1}}",
       "{\"securityToken\":{\"securityToken\":\"******\",\"updateTime\":1}}"},
      {"{\"rtcToken\" : \"a\\\"b\" }", "{\"rtcToken\" : \"******\" }"},
      {"{\"accessKeySecret\":12345,\"n\":1}", "{\"accessKeySecret\":\"******\",\"n\":1}"},
      {"{\"rtcToken\":\"abc", "{\"rtcToken\":\"******\""},
      {"{\"a\":\"securityToken\",\"b\":\"c\"}", "{\"a\":\"securityToken\",\"b\":\"c\"}"},
      {"plain text, \"securityToken\" mentioned", "plain text, \"securityToken\" mentioned"},
      {"{\"accessKeyId\":\"id\",\"x\":\"\\\\\"}", "{\"accessKeyId\":\"id\",\"x\":\"\\\\\"}"},
      {"{\"iceConfig\":{\"uis\":{\"username\":\"u\",\"password\":\"p\"}}}",
       "{\"iceConfig\":{\"uis\":{\"username\":\"u\",\"password\":\"******\"}}}"},
      {"{\"iceServers\":[{\"credential\":\"c\"}]}", "{\"iceServers\":[{\"credential\":\"******\"}]}"},
      {"", ""},
      {"\"", "\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

TEST(GslbSupportTest, CodesQuotesAndTimes) {
  EXPECT_EQ(ReplaceQuotes("a\"b'c\"\""), "a%22b%27c%22%22");
  struct Case {
    std::string text;
    std::string code;
  } cases[] = {{"{\"code\":\"X\"}", "X"}, {"{\"code\":1}", ""},  {"[]", ""},
               {"", ""},                   {"{\"c\":\"X\"}", ""}, {"{\"code\":\"CLIENT_ERROR_BLOCK_BY_SERVICE\"}",
                                                                   "CLIENT_ERROR_BLOCK_BY_SERVICE"}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetJsonCode(c.text), c.code) << c.text;
    EXPECT_EQ(IsBlockedByService(c.text), c.code == "CLIENT_ERROR_BLOCK_BY_SERVICE") << c.text;
  }
  std::regex iso("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$");
  EXPECT_TRUE(std::regex_match(FormatUtcAfterSeconds(0), iso));
  EXPECT_TRUE(std::regex_match(FormatUtcAfterSeconds(86400 * 400), iso));
  EXPECT_LT(FormatUtcAfterSeconds(0), FormatUtcAfterSeconds(86400));
  EXPECT_EQ(GetTerminalType(), 5);
}

}  // namespace
}  // namespace vela::rtc
