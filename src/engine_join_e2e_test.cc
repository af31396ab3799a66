// A channel join end to end on loopback, through the public API only: the
// engine, its scheduling client against the HTTPS scheduling fixture, the
// multi-connection conference client, the second signalling channel over the
// signalling client and its socket.io transport against the conference
// signalling fixture.
#include <gtest/gtest.h>

#include <cstdlib>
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

  std::unique_ptr<JoinStage> stage_;
  std::vector<RtcEngine*> engines_;
};

TEST_F(EngineJoinTest, OneEngineJoinsAndLeaves) {
  RecordingListener a;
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

}  // namespace
}  // namespace vela::e2e
