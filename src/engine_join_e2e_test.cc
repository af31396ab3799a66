// A channel join end to end on loopback, through the public API only: the
// engine, its scheduling client against the HTTPS scheduling fixture, the
// multi-connection conference client, the second signalling channel over the
// signalling client and its socket.io transport against the conference
// signalling fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "include/vela/rtc_engine.h"
#include "src/engine_join_e2e_support.h"

namespace vela::e2e {
namespace {

using vela::rtc::RtcEngine;

constexpr int kWaitMs = 15000;

// One temporary directory for the logs and caches of the whole binary.
const std::string& WorkDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vela-e2e-XXXXXX";
    const char* made = mkdtemp(tmpl);
    std::string d = made ? made : "/tmp";
    std::filesystem::create_directories(d + "/logs");
    std::filesystem::create_directories(d + "/state");
    RtcEngine::SetLogDirPath((d + "/logs").c_str());
    JoinStage::KeepHttpDnsOnLoopback(d + "/state");
    return d;
  }();
  return dir;
}

class EngineJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!JoinStage::Available(&why))
      GTEST_SKIP() << why;
    WorkDir();
    stage_ = std::make_unique<JoinStage>();
    ASSERT_TRUE(stage_->ok());
  }
  void TearDown() override {
    for (RtcEngine* engine : engines_)
      RtcEngine::Destroy(engine);
    engines_.clear();
    stage_.reset();
  }

  // A listener that outlives every engine of the test.
  RecordingListener& NewListener() { return listeners_.emplace_back(); }
  RtcEngine* NewEngine(RecordingListener* listener) {
    RtcEngine* engine = RtcEngine::Create(StageExtras());
    if (engine) {
      engine->SetEngineEventListener(listener);
      engines_.push_back(engine);
    }
    return engine;
  }
  void Destroy(RtcEngine* engine) {
    std::erase(engines_, engine);
    RtcEngine::Destroy(engine);
  }
  int Join(RtcEngine* engine, const std::string& channel, const std::string& user) {
    return engine->JoinChannel(AuthInfo(stage_->scheduling_url(), channel, user, stage_->secrets().app_token),
                               user.c_str());
  }

  std::deque<RecordingListener> listeners_;
  std::unique_ptr<JoinStage> stage_;
  std::vector<RtcEngine*> engines_;
};

TEST_F(EngineJoinTest, OneEngineJoinsAndLeaves) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("e2e", "alice");
  stage_->AnswerLogin("e2e", "alice", "pid-alice");
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
  ASSERT_TRUE(stage_->conference().WaitRequest("login", 1000));
  const auto requests = stage_->scheduling().Requests("/v1/users/");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/v1/users/alice/access/");
  EXPECT_EQ(requests[0].Header("Authorization"), stage_->secrets().app_token);

  ASSERT_EQ(engine->LeaveChannel(), 0);
  EXPECT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
  EXPECT_TRUE(stage_->conference().WaitRequest("logout", kWaitMs));
  Destroy(engine);
}

// The scheduling service's verdicts reach the application's join result
// with their own codes; nothing reaches the conference server.
TEST_F(EngineJoinTest, SchedulingRefusalsReachTheJoinResult) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  const struct {
    int status;
    const char* body;
    int code;
  } cases[] = {
      {200, R"({"code":"CLIENT_ERROR_APP_NOT_EXIST","cause":"no such application"})", 0x2010201},
      {200, R"({"code":"CLIENT_ERROR_APP_INVALID","cause":"application disabled"})", 0x2010202},
      {200, R"({"code":"CLIENT_ERROR_CHANNEL_INVALID","cause":"bad channel"})", 0x2010203},
      {200, R"({"code":"CLIENT_ERROR_CHANNEL_NOT_EXIST","cause":"no such channel"})", 0x2010204},
      {200, R"({"code":"CLIENT_ERROR_TOKEN_INVALID","cause":"token expired"})", 0x2010205},
      {200, "not json", 0x2010110},
      {200, R"({"channelId":"room-e2e"})", 0x2010110},
      {503, R"({"code":"SERVER_BUSY"})", 0x1030202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    a.Clear();
    stage_->AnswerJoinsWith("alice", c.status, c.body);
    ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
    EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:" + std::to_string(c.code) + "::") << a.All();
    EXPECT_EQ(a.WaitFor("error:", kWaitMs).rfind("error:16974338:", 0), 0u) << a.All();
  }
  EXPECT_EQ(stage_->conference().CountRequests("login"), 0);
  // The engine is idle again: a good answer joins.
  a.Clear();
  stage_->AnswerJoins("e2e", "alice");
  stage_->AnswerLogin("e2e", "alice", "pid-alice");
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
}

TEST_F(EngineJoinTest, UnreachableSchedulingFailsTheJoin) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  ASSERT_EQ(engine->JoinChannel(AuthInfo(closed, "e2e", "alice", stage_->secrets().app_token), "alice"), 0);
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:16974338::") << a.All();
  const std::string error = a.WaitFor("error:", kWaitMs);
  EXPECT_NE(error.find("connect gslb failed"), std::string::npos) << a.All();
}

TEST_F(EngineJoinTest, RefusedLoginFailsTheJoin) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("e2e", "alice");
  stage_->conference().Rule("login", "refuse", R"("detail":"forbidden")", 1);
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  // The refusal is an invalid-argument answer of the signalling client.
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:16974083::") << a.All();
  EXPECT_EQ(a.WaitFor("error:", kWaitMs), "error:16974338:forbidden") << a.All();
  EXPECT_EQ(a.Count("leave:"), 0) << a.All();
  // No participant stays behind: the next join goes through.
  a.Clear();
  stage_->AnswerLogin("e2e", "alice", "pid-alice");
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
}

// The server deletes the channel: the application is told goodbye (2) and
// the engine is idle again.
TEST_F(EngineJoinTest, DeletedChannelSaysBye) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("e2e", "alice");
  stage_->AnswerLogin("e2e", "alice", "pid-alice");
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
  // Another room's deletion is not ours.
  stage_->conference().Push("conference", R"({"action":"destroy","id":"room-other"})");
  stage_->conference().Push("conference", R"({"action":"destroy","id":")" + JoinStage::RoomOf("e2e") + "\"}");
  EXPECT_EQ(a.WaitFor("bye:", kWaitMs), "bye:2") << a.All();
  EXPECT_EQ(a.Count("bye:"), 1) << a.All();
  a.Clear();
  stage_->AnswerLogin("e2e", "alice", "pid-alice-2");
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
}

}  // namespace
}  // namespace vela::e2e
