/*
 * Checks the request and answer functions mostly with tables: each row gives an input with the
 * exact text, number or log line it must produce. Signatures are compared with a second
 * computation made directly on OpenSSL, so the engine's digest and Base64 helpers are not checked
 * against themselves. The parsing tests build their MvxConfig with TurnConfig, whose default
 * server and credentials differ from those in the answers, so an expected relay shows which source
 * it came from. LogCapture reads the log where the outcome is a message.
 */
#include "media_engine/turn/turn_request.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace vela::media {
namespace {

using testing::LogCapture;

// The signature computed independently of the engine's digest code.
std::string ReferenceSignature(const std::string& key, int64_t ts) {
  const std::string message = std::to_string(ts);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < mac_len; ++i) {
    // High four bits first: a byte 0xa5 becomes "a5", so SHA-256's 32 bytes give 64 characters.
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  // 64 characters need 4 * ((64 + 2) / 3) = 88 bytes; the one added is for the zero byte
  // EVP_EncodeBlock writes after its text.
  std::string b64(4 * ((hex.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(hex.data()), static_cast<int>(hex.size()));
  b64.resize(n);
  return b64;
}

TEST(TurnRequest, Base64MatchesTheStandardVectors) {
  // One to six letters of "foobar" cover both padding lengths and none. The last input contains a
  // zero byte, so its length is given; built from the literal alone it would stop after two bytes.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(TurnBase64(in), out) << in;
}

TEST(TurnRequest, BodyIsCompactJsonInKeyOrder) {
  struct Row {
    int64_t ts;
    std::map<std::string, std::string> fields;
    std::string body;
  };
  // Members come out sorted by name, so timestamp follows clusterName and mode although it is set
  // first. The -1 row checks that quotes, backslashes and line feeds in a value are escaped.
  const Row rows[] = {
      {1735689600123, {}, R"({"timestamp":1735689600123})"},
      {1735689600123,
       {{"mode", "conference"}, {"clusterName", "c-1"}},
       R"({"clusterName":"c-1","mode":"conference","timestamp":1735689600123})"},
      // Byte order: upper case before lower case.
      {7, {{"a", "1"}, {"B", "2"}}, R"({"B":"2","a":"1","timestamp":7})"},
      // A field "timestamp" replaces the number.
      {7, {{"timestamp", "override"}}, R"({"timestamp":"override"})"},
      {-1, {{"q", "a\"b\\c\n"}}, R"({"q":"a\"b\\c\n","timestamp":-1})"},
      // Beyond 2^53: written exactly.
      {9007199254740993, {}, R"({"timestamp":9007199254740993})"},
  };
  for (const auto& row : rows) EXPECT_EQ(BuildTurnRequestBody(row.ts, row.fields), row.body);
}

TEST(TurnRequest, SignatureIsBase64OfHexHmac) {
  // The keys include an empty one, one with bytes outside printable text and one of 200 bytes,
  // longer than the 64-byte block of SHA-256, which HMAC hashes before use.
  const std::pair<std::string, int64_t> rows[] = {
      {"private-key", 1735689600123}, {"", 0}, {"k\x01\xff", -42}, {std::string(200, 'x'), 1}};
  for (const auto& [key, ts] : rows) {
    const std::string sig = SignTurnTimestamp(key, ts);
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_EQ(sig, ReferenceSignature(key, ts)) << ts;
  }
  // Each pair changes one input only, so both the timestamp and the key are shown to enter the
  // signature.
  EXPECT_NE(SignTurnTimestamp("k", 1), SignTurnTimestamp("k", 2));
  EXPECT_NE(SignTurnTimestamp("k", 1), SignTurnTimestamp("j", 1));
}

TEST(TurnRequest, TimeOffsetTakesHalfTheWaitingTime) {
  // 0.1 s from first byte to end, plus half of the 0.2 s between sending and first byte.
  EXPECT_DOUBLE_EQ(TurnAnswerTimeOffset(0.1, 0.3, 0.4), 0.1 + 0.1);
  EXPECT_DOUBLE_EQ(TurnAnswerTimeOffset(0.0, 0.0, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(TurnAnswerTimeOffset(0.2, 0.7, 0.7), 0.25);
}

TEST(TurnRequest, AnswersAreClassified) {
  using K = TurnAnswerAction;
  struct Row {
    int64_t code;
    std::string data;
    double time_offset;
    TurnAnswerAction::Kind kind;
    int64_t server_ms;
    std::string reason;
  };
  // Codes other than 200, in the transfer or in statusCode, drop without a reason, save a
  // statusCode of 403, which goes on to the code and timestamp checks. In the timestamp rows,
  // text, an object and numbers beyond the signed 64-bit range are refused, while null counts as 0
  // and true as 1.
  const Row rows[] = {
      {200, R"({"statusCode":200})", 0, K::kUse, 0, ""},
      {200, R"({"statusCode":"200"})", 0, K::kUse, 0, ""},
      {500, R"({"statusCode":200})", 0, K::kDrop, 0, ""},
      {0, "", 0, K::kDrop, 0, ""},
      {200, "not json", 0, K::kDrop, 0, "Cannot parse response data"},
      {200, R"({"statusCode":"2x0"})", 0, K::kDrop, 0, "Cannot get status code"},
      {200, R"({"other":1})", 0, K::kDrop, 0, "Cannot get status code"},
      {200, R"({"statusCode":[200]})", 0, K::kDrop, 0, "Cannot get status code"},
      {200, R"({"statusCode":404})", 0, K::kDrop, 0, ""},
      {200, R"({"statusCode":403})", 0, K::kDrop, 0, "Cannot get error code"},
      {200, R"({"statusCode":403,"code":"DENIED"})", 0, K::kDrop, 0, "The error code is not timeout"},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT"})", 0, K::kDrop, 0,
       "Cannot get server timestamp"},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":"5"})", 0, K::kDrop, 0,
       "Cannot get server timestamp"},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":{}})", 0, K::kDrop, 0,
       "Cannot get server timestamp"},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":1e300})", 0, K::kDrop, 0,
       "Cannot get server timestamp"},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":18446744073709551615})", 0,
       K::kDrop, 0, "Cannot get server timestamp"},
      // The service's clock plus the estimated time since it stamped the answer.
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":1000000})", 0.25, K::kResync,
       1000250, ""},
      {200, R"({"statusCode":"403","code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":1000.9})", 0.0004, K::kResync,
       1000, ""},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":null})", 0, K::kResync, 0, ""},
      {200, R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT","timestamp":true})", 0, K::kResync, 1, ""},
  };
  for (const auto& row : rows) {
    TurnResponse response;
    response.code = row.code;
    response.data = row.data;
    // Set directly, so the clock sum is tested apart from TurnAnswerTimeOffset: 1000000 + 250
    // gives 1000250.
    response.time_offset = row.time_offset;
    const auto action = ClassifyTurnAnswer(response);
    EXPECT_EQ(action.kind, row.kind) << row.data;
    EXPECT_EQ(action.server_time_ms, row.server_ms) << row.data;
    EXPECT_EQ(action.reason, row.reason) << row.data;
  }
}

std::unique_ptr<MvxConfig> TurnConfig(bool combine_default) {
  auto config = std::make_unique<MvxConfig>();
  config->UpdateConfig(std::string(R"({"turnRequestConfig":{"combineDefault":)") +
                       (combine_default ? "true" : "false") +
                       R"(},"userIceConfig":{"uis":{"filter":3,"iceServerList":["127.0.0.9"],
                           "username":"du","password":"dp"}}})");
  return config;
}

TEST(TurnRequest, GoodAnswerGivesRelaysInListOrderAndUdpPingAddresses) {
  const std::string answer = R"({"statusCode":200,"iceConfig":{"uisList":[
      {"iceServerList":["127.0.0.1","127.0.0.3"],"username":"ua","password":"pa"},
      {"iceServerList":["127.0.0.4"],"username":"ub","password":"pb"}]}})";
  for (bool combine : {false, true}) {
    auto config = TurnConfig(combine);
    TurnInfo info;
    ASSERT_TRUE(ParseTurnResponse(answer, &info, config.get(), "m: "));
    std::vector<std::string> relays;
    for (const auto& c : info.turn_servers) {
      relays.push_back(c.ports[0].address.ToString() + (c.ports[0].proto == cricket::PROTO_UDP ? "/udp" : "/tcp") +
                       "/" + c.credentials.username);
    }
    // Each IP gives a UDP relay and then a TCP one on 3478, with its group's user: three IPs make
    // six entries, and the defaults follow as two more.
    std::vector<std::string> expected = {"127.0.0.1:3478/udp/ua", "127.0.0.1:3478/tcp/ua", "127.0.0.3:3478/udp/ua",
                                         "127.0.0.3:3478/tcp/ua", "127.0.0.4:3478/udp/ub", "127.0.0.4:3478/tcp/ub"};
    std::set<std::string> pings = {"127.0.0.1:3478", "127.0.0.3:3478", "127.0.0.4:3478"};
    if (combine) {
      expected.push_back("127.0.0.9:3478/udp/du");
      expected.push_back("127.0.0.9:3478/tcp/du");
      pings.insert("127.0.0.9:3478");
    }
    EXPECT_EQ(relays, expected) << combine;
    std::set<std::string> got;
    for (const auto& a : info.stun_servers) got.insert(a.ToString());
    EXPECT_EQ(got, pings) << combine;
  }
}

TEST(TurnRequest, BadAnswersFailWithTheirLogLine) {
  struct Row {
    std::string data;
    bool ok;
    std::string line;
    size_t relays;  // relays kept in the entry afterwards
  };
  const Row rows[] = {
      {"not json", false, "Cannot parse turn response data", 0},
      {R"({"statusCode":200})", false, "Cannot get json ice config", 0},
      {R"({"iceConfig":{}})", false, "Cannot get json uis list", 0},
      {R"({"iceConfig":{"uisList":{"a":1}}})", false, "The uis list is not array", 0},
      {R"({"iceConfig":{"uisList":[{"username":"u"}]}})", false, "Cannot get json ips", 0},
      {R"({"iceConfig":{"uisList":[{"iceServerList":"127.0.0.1"}]}})", false, "Covert turn ips failed", 0},
      {R"({"iceConfig":{"uisList":[{"iceServerList":[{"ip":"127.0.0.1"}]}]}})", false, "Covert turn ips failed", 0},
      {R"({"iceConfig":{"uisList":[{"iceServerList":[null]}]}})", false, "Covert turn ips failed", 0},
      // Groups before the failing one keep their results.
      {R"({"iceConfig":{"uisList":[{"iceServerList":["127.0.0.1"],"username":"u","password":"p"},
          {"iceServerList":[["x"]]}]}})",
       false, "Covert turn ips failed", 2},
      // Without a user name the builder refuses the TURN URLs.
      {R"({"iceConfig":{"uisList":[{"iceServerList":["127.0.0.1"],"password":"p"}]}})", false,
       "Parse turn servers failed, err: ", 0},
      {R"({"iceConfig":{"uisList":[]}})", true, "", 0},
      // An empty server list adds nothing.
      {R"({"iceConfig":{"uisList":[{"iceServerList":[],"username":"u","password":"p"}]}})", true, "", 0},
  };
  auto config = TurnConfig(false);
  for (const auto& row : rows) {
    // New for each row, so a line logged by an earlier row cannot satisfy this one.
    LogCapture log;
    TurnInfo info;
    EXPECT_EQ(ParseTurnResponse(row.data, &info, config.get(), "m: "), row.ok) << row.data;
    if (!row.line.empty()) {
      EXPECT_TRUE(log.Contains("m: " + row.line)) << row.data;
    }
    // Checked after failures too: the row with a good first group expects 2, its UDP and TCP
    // relays, though the call returns false.
    EXPECT_EQ(info.turn_servers.size(), row.relays) << row.data;
  }
}

TEST(TurnRequest, MissingUserNameWarnsAndGoesOn) {
  auto config = TurnConfig(false);
  LogCapture log;
  TurnInfo info;
  // The group has a password but no user name: the parser only warns, and the failure comes from
  // the builder.
  EXPECT_FALSE(ParseTurnResponse(R"({"iceConfig":{"uisList":[{"iceServerList":["127.0.0.1"],"password":"p"}]}})",
                                 &info, config.get(), "m: "));
  EXPECT_TRUE(log.Contains("m: Cannot get turn username"));
  // The builder was reached: its refusal is the final line.
  EXPECT_TRUE(log.Contains("m: Parse turn servers failed, err: "));
  log.Clear();
  // The credentials are read before the empty list is skipped, so the password warning appears
  // although the builder is not reached and the result is true.
  EXPECT_TRUE(ParseTurnResponse(R"({"iceConfig":{"uisList":[{"iceServerList":[],"username":"u"}]}})", &info,
                                config.get(), "m: "));
  EXPECT_TRUE(log.Contains("m: Cannot get turn password"));
  // With combined defaults, empty "uisList" gives the defaults only.
  auto combined = TurnConfig(true);
  TurnInfo defaults;
  ASSERT_TRUE(ParseTurnResponse(R"({"iceConfig":{"uisList":[]}})", &defaults, combined.get(), "m: "));
  // Must stop the test on a mismatch, as the next line indexes the first entry.
  ASSERT_EQ(defaults.turn_servers.size(), 2u);
  EXPECT_EQ(defaults.turn_servers[0].ports[0].address.ToString(), "127.0.0.9:3478");
}

TEST(TurnRequest, SecretsAreMasked) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Parsed JSON comes back with sorted members, which is why password precedes username in the
  // first result; there even the number 7 is replaced by text. In the cut-short row the escaped
  // quote inside the first secret must not end the match early, and the last value has no closing
  // quote.
  const Row rows[] = {
      {R"({"iceConfig":{"uisList":[{"iceServerList":["1.2.3.4"],"username":"u","password":"s3cret"}]},"password":7})",
       R"({"iceConfig":{"uisList":[{"iceServerList":["1.2.3.4"],"password":"******","username":"u"}]},)"
       R"("password":"******"})"},
      {R"({"a":"password"})", R"({"a":"password"})"},
      // Cut short: masked in the text.
      {R"({"x":[{"password" : "s3c\"ret", "y":1}, {"password":"tail)", R"({"x":[{"password" : "******", "y":1}, {"password":"******")"},
      {R"(<html>"password":12345</html>)", R"(<html>"password":"******"</html>)"},
      {"", ""},
  };
  for (const auto& row : rows) {
    const std::string masked = MaskTurnSecrets(row.in);
    EXPECT_EQ(masked, row.out);
    // Independent of the expected text: no piece of the sample secret may remain in the output.
    EXPECT_EQ(masked.find("s3c"), std::string::npos);
  }
}

}  // namespace
}  // namespace vela::media
