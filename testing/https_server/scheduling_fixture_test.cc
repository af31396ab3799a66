// The loopback scheduling service seen through the real scheduling client:
// its join answer carries a conference token that names the conference
// server, its refusals arrive with the service's codes, and a rejoin with the
// join's security token gets a fresh conference token.
#include "testing/https_server/scheduling_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include <json/json.h>

#include "log_producer/tinyhttp/http_request.h"
#include "rtc_base/third_party/base64/base64.h"
#include "src/scheduling/gslb_client.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/gslb_client_test_util.h"

namespace vela::testing {
namespace {

using rtc::GslbClient;
using rtc::GslbResult;

struct JoinResult {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  GslbResult result;
  bool Wait(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; });
  }
};

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  Json::parseFromStream(b, in, &root, &errors);
  return root;
}

Json::Value DecodeToken(const std::string& token) {
  std::string text;
  if (!::rtc::Base64::DecodeFromArray(token.data(), token.size(), ::rtc::Base64::DO_STRICT, &text, nullptr))
    return Json::Value();
  return ParseJson(text);
}

// One POST with the given Authorization: (status or error code, body).
std::pair<int, std::string> Post(const std::string& url, const std::string& authorization) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::pair<int, std::string> result{-1, ""};
  {
    tinyhttp::HttpRequest request;
    request.setRequestHeader("Content-Type", "application/json");
    request.setRequestHeader("Authorization", authorization);
    request.setOnResponse([&](int status, const tinyhttp::Headers&, const std::string& body) {
      std::lock_guard<std::mutex> lock(mutex);
      result = {status, body};
      done = true;
      cv.notify_all();
    });
    request.setOnError([&](int code, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      result = {code, message};
      done = true;
      cv.notify_all();
    });
    request.open("POST", url, R"({"requestId":"r","channelId":"room-7"})");
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  }
  return result;
}

class SchedulingFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("scheduling", {"localhost"}, {"127.0.0.1"}));
    tinyhttp::TransportSettings transport;
    transport.ca_file = pki_.ca_file();
    transport.direct = true;
    tinyhttp::SetTransportSettings(transport);
  }
  void TearDown() override {
    client_.reset();
    fixture_.reset();
    EXPECT_TRUE(rtc::testing_util::WaitForIdle());
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
  }
  void Start(SchedulingFixture::Options options = {}) {
    options.cert_file = pki_.dir() + "/scheduling.pem";
    options.key_file = pki_.dir() + "/scheduling.key";
    if (options.conference_host.empty()) options.conference_host = "127.0.0.1:4433";
    fixture_ = SchedulingFixture::Start(options);
    ASSERT_TRUE(fixture_);
    rtc::GslbClientOptions client_options;
    client_options.resolve = [](const std::string&) { return std::set<std::string>(); };
    client_ = std::make_unique<GslbClient>(false, client_options);
  }
  GslbResult Join(const std::string& url, const std::string& app_token, const std::string& user = "alice") {
    // Shared with the callback: one after a timed-out wait writes nowhere
    // the test still uses.
    auto out = std::make_shared<JoinResult>();
    client_->RequestJoin(engine_, app_token, {url, user, "Alice", "app-test", "room-7"},
                         {"Linux", "6.1", "linux", "unknown", "dev-1", "", ""}, 1700000000000, "J-" + user, "", 1,
                         [out](const GslbResult& r) {
                           std::lock_guard<std::mutex> lock(out->mutex);
                           out->result = r;
                           out->done = true;
                           out->cv.notify_all();
                         },
                         {false, 0}, {false, 0});
    EXPECT_TRUE(out->Wait());
    std::lock_guard<std::mutex> lock(out->mutex);
    return out->result;
  }

  TestPki pki_;
  std::unique_ptr<SchedulingFixture> fixture_;
  std::unique_ptr<GslbClient> client_;
  std::shared_ptr<rtc::testing_util::RecordingEngine> engine_ = std::make_shared<rtc::testing_util::RecordingEngine>();
};

TEST_F(SchedulingFixtureTest, JoinAnswerNamesTheConferenceServer) {
  SchedulingFixture::Options options;
  options.conference_host = "127.0.0.1:5555";
  options.alternate_hosts = {"127.0.0.1:5556"};
  options.static_config = R"({"sdkTrialConfig":{"k":1}})";
  options.with_log_service = true;
  Start(options);
  const GslbResult r = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice"));
  ASSERT_TRUE(r.success) << r.errorMsg;
  EXPECT_EQ(r.channelId, "room-7");
  EXPECT_EQ(r.staticConfig, R"({"sdkTrialConfig":{"k":1}})");
  EXPECT_FALSE(r.securityToken.empty());
  EXPECT_EQ(r.logService.endpoint, "127.0.0.1:" + std::to_string(fixture_->port()));
  EXPECT_FALSE(r.logService.accessKeySecret.empty());

  const Json::Value token = DecodeToken(r.token.c_str());
  ASSERT_TRUE(token.isObject()) << r.token.c_str();
  EXPECT_EQ(token["host"].asString(), "127.0.0.1:5555");
  EXPECT_EQ(token["room"].asString(), "room-7");
  EXPECT_EQ(token["user"].asString(), "alice");
  EXPECT_EQ(token["alternateHosts"][0].asString(), "127.0.0.1:5556");
  EXPECT_EQ(token["properties"]["__nick"].asString(), "Alice");  // the client's rewrite
  const std::string turn_password = token["turnAuth"]["password"].asString();
  EXPECT_FALSE(turn_password.empty());

  // Every secret of the answer is listed for the tests that grep logs.
  const std::vector<std::string> secrets = fixture_->IssuedSecrets();
  for (const std::string& s : {turn_password, r.securityToken, r.logService.accessKeySecret,
                               r.logService.credentialSecurityToken})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;

  const auto requests = fixture_->Requests("/v1/users/alice/access/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), SchedulingFixture::AppToken("app-test", "alice"));

  // A later join may be sent elsewhere.
  ASSERT_TRUE(fixture_->SetConferenceHost("127.0.0.1:6000"));
  const GslbResult moved = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "bob"), "bob");
  ASSERT_TRUE(moved.success) << moved.errorMsg;
  EXPECT_EQ(DecodeToken(moved.token.c_str())["host"].asString(), "127.0.0.1:6000");
}

// The join answer's server time is the local clock plus the skew, to the
// second (the engine takes its clock offset from it).
TEST_F(SchedulingFixtureTest, ServerTimeIsTheLocalClockPlusTheSkew) {
  for (const long long skew_ms : {0LL, -90000LL, 3600000LL}) {
    SCOPED_TRACE(skew_ms);
    SchedulingFixture::Options options;
    options.clock_skew_ms = skew_ms;
    Start(options);
    const int64_t before = rtc::NowUtcMs();
    const GslbResult r = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice"));
    const int64_t after = rtc::NowUtcMs();
    ASSERT_TRUE(r.success) << r.errorMsg;
    EXPECT_GE(r.serverTimeMs, before + skew_ms - 500);
    EXPECT_LE(r.serverTimeMs, after + skew_ms + 500);
  }
}

// The log-service answer names the object store and, when fixed, the
// credentials an object store of the test accepts; by default the store is
// the log service's address and every answer has new credentials.
TEST_F(SchedulingFixtureTest, LogServiceAnswersNameTheStoreAndItsCredentials) {
  struct Case {
    const char* name;
    std::string store_endpoint;
    bool fixed;
  };
  const Case cases[] = {{"defaults", "", false}, {"store and fixed credentials", "127.0.0.1:7001", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingFixture::Options options;
    options.with_log_service = true;
    options.store_endpoint = c.store_endpoint;
    if (c.fixed)
      options.fixed_log_credentials = {"store-key", "store-secret-0123", "store-token-0123"};
    Start(options);
    const GslbResult a = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice"));
    const GslbResult b = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "bob"), "bob");
    ASSERT_TRUE(a.success && b.success) << a.errorMsg << b.errorMsg;
    const std::string own = "127.0.0.1:" + std::to_string(fixture_->port());
    EXPECT_EQ(a.logService.endpoint, own);
    EXPECT_EQ(a.logService.storeEndpoint, c.store_endpoint.empty() ? own : c.store_endpoint);
    EXPECT_EQ(a.logService.storeBucket, "vela-logs");
    if (c.fixed) {
      for (const GslbResult* r : {&a, &b}) {
        EXPECT_EQ(r->logService.accessKeyId, "store-key");
        EXPECT_EQ(r->logService.accessKeySecret, "store-secret-0123");
        EXPECT_EQ(r->logService.credentialSecurityToken, "store-token-0123");
      }
    } else {
      EXPECT_NE(a.logService.accessKeySecret, b.logService.accessKeySecret);
    }
    const std::vector<std::string> secrets = fixture_->IssuedSecrets();
    for (const std::string& s : {a.logService.accessKeySecret, a.logService.credentialSecurityToken})
      EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
  }
}

// Tokens naming link servers: each join's token id is new, and the
// conference fixture is asked to take it for the participant id.
TEST_F(SchedulingFixtureTest, LinkServerTokensCarryAFreshTokenIdPerJoin) {
  SchedulingFixture::Options options;
  options.relay_server_hosts = {"127.0.0.1:7000"};
  Start(options);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const GslbResult r = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice"));
    ASSERT_TRUE(r.success) << r.errorMsg;
    const Json::Value token = DecodeToken(r.token.c_str());
    ASSERT_TRUE(token["relayServerHosts"].isArray()) << r.token.c_str();
    ASSERT_EQ(token["relayServerHosts"].size(), 1u);
    EXPECT_EQ(token["relayServerHosts"][0].asString(), "127.0.0.1:7000");
    EXPECT_TRUE(token["tokenIdIsParticipantId"].asBool());
    ids.push_back(token["tokenId"].asString());
  }
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_TRUE(fixture_->SetRelayServerHosts({}));
  const Json::Value plain =
      DecodeToken(Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "bob"), "bob").token.c_str());
  EXPECT_FALSE(plain.isMember("relayServerHosts"));
  EXPECT_FALSE(plain.isMember("tokenIdIsParticipantId"));
}

TEST_F(SchedulingFixtureTest, RefusalsCarryTheServiceCodes) {
  Start();
  struct Case {
    const char* name;
    std::string app_token;
    SchedulingFixture::Failure failure;
    int status;
    std::string code;    // the answer's "code", when a JSON answer
    std::string error;   // beginning of the scheduling client's failure text
  } cases[] = {
      {"unknown application", SchedulingFixture::AppToken("app-other", "alice"), SchedulingFixture::Failure::kNone,
       200, SchedulingFixture::kAppIdErrorCode, "gslb returned error: "},
      {"unreadable token", "not-an-app-token", SchedulingFixture::Failure::kNone, 200,
       SchedulingFixture::kTokenErrorCode, "gslb returned error: "},
      {"scripted token refusal", SchedulingFixture::AppToken("app-test", "alice"), SchedulingFixture::Failure::kToken,
       200, SchedulingFixture::kTokenErrorCode, "gslb returned error: "},
      {"server error", SchedulingFixture::AppToken("app-test", "alice"), SchedulingFixture::Failure::kServer, 500, "",
       "connect gslb failed: "},
      {"invalid body", SchedulingFixture::AppToken("app-test", "alice"), SchedulingFixture::Failure::kInvalid, 200, "",
       "gslb returned error: -1(invalid json body)"},
  };
  for (const Case& c : cases) {
    // The answer as it goes out, and as the scheduling client takes it.
    if (c.failure != SchedulingFixture::Failure::kNone) {
      ASSERT_TRUE(fixture_->FailJoins(c.failure, 1));
    }
    const auto [status, body] = Post(fixture_->url() + "/v1/users/alice/access/", c.app_token);
    EXPECT_EQ(status, c.status) << c.name;
    if (!c.code.empty()) {
      const Json::Value answer = ParseJson(body);
      EXPECT_EQ(answer["code"].asString(), c.code) << c.name << ": " << body;
      EXPECT_FALSE(answer.isMember("access")) << c.name;
    }
    if (c.failure != SchedulingFixture::Failure::kNone) {
      ASSERT_TRUE(fixture_->FailJoins(c.failure, 1));
    }
    const GslbResult r = Join(fixture_->url(), c.app_token);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.errorMsg.rfind(c.error, 0), 0u) << c.name << ": " << r.errorMsg;
  }
  // A one-time failure is used up: the next join succeeds.
  EXPECT_TRUE(Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice")).success);

  const GslbResult unreachable = Join(SchedulingFixture::UnreachableUrl(), SchedulingFixture::AppToken("app-test", "a"));
  EXPECT_FALSE(unreachable.success);
  EXPECT_EQ(unreachable.errorMsg.rfind("connect gslb failed: ", 0), 0u) << unreachable.errorMsg;
}

TEST_F(SchedulingFixtureTest, DelaysAndDropsAreScripted) {
  Start();
  ASSERT_TRUE(fixture_->SetDelay(300));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice")).success);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  ASSERT_TRUE(fixture_->SetDelay(0));
  ASSERT_TRUE(fixture_->FailJoins(SchedulingFixture::Failure::kDrop));
  for (int i = 0; i < 2; ++i) {  // every join, until told otherwise
    const GslbResult dropped = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice"));
    EXPECT_FALSE(dropped.success);
    EXPECT_EQ(dropped.errorMsg.rfind("connect gslb failed: ", 0), 0u) << dropped.errorMsg;
  }
  ASSERT_TRUE(fixture_->FailJoins(SchedulingFixture::Failure::kNone));
  EXPECT_TRUE(Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice")).success);
}

TEST_F(SchedulingFixtureTest, RejoinWithTheSecurityTokenGetsAFreshToken) {
  Start();
  const GslbResult joined = Join(fixture_->url(), SchedulingFixture::AppToken("app-test", "alice"));
  ASSERT_TRUE(joined.success) << joined.errorMsg;
  struct Rejoin {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, success = false;
    std::string text;
  };
  auto rejoin = [&](const std::string& security_token) {
    auto out = std::make_shared<Rejoin>();
    client_->RequestRejoin(engine_, "J-alice", fixture_->url(), "app-test", "alice", "room-7", security_token,
                           "participant-1", 1, [out](const std::string&, bool ok, const std::string& text) {
                             std::lock_guard<std::mutex> lock(out->mutex);
                             out->done = true;
                             out->success = ok;
                             out->text = text;
                             out->cv.notify_all();
                           });
    std::unique_lock<std::mutex> lock(out->mutex);
    EXPECT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(20), [&] { return out->done; }));
    return std::make_pair(out->success, out->text);
  };
  const auto [ok, token] = rejoin(joined.securityToken);
  ASSERT_TRUE(ok) << token;
  const Json::Value fresh = DecodeToken(token);
  EXPECT_EQ(fresh["room"].asString(), "room-7");
  EXPECT_EQ(fresh["user"].asString(), "alice");
  EXPECT_NE(fresh["tokenId"].asString(), DecodeToken(joined.token.c_str())["tokenId"].asString());

  const auto [refused, text] = rejoin("st-unknown");
  EXPECT_FALSE(refused);
  EXPECT_EQ(text, "rejoin, gslb returned wrong response without token");
}

}  // namespace
}  // namespace vela::testing
