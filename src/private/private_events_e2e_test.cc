// Engine events of a real join reaching the private listener: the
// conference client's "network_status" items arrive as media-service events
// named by the item's module.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "src/private/private_e2e_environment.h"
#include "src/private/recording_private_listener.h"
#include "testing/e2e/engine_join_e2e_support.h"

namespace vela::e2e {
namespace {

using vela::rtc::RtcEngine;
using vela::rtc::priv::RtcPrivateInterface;
using vela::rtc::priv::testing::RecordingPrivateListener;

constexpr int kWaitMs = 15000;

const std::string& WorkDir() {
  static const std::string dir = JoinStage::MakeWorkDir("vela-priv-events-e2e");
  return dir;
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateJoinEnvironment(&WorkDir));

TEST(PrivateEventsJoinTest, NetworkStatusItemsOfTheConferenceClientReachTheListenerByModule) {
  std::string why;
  if (!JoinStage::Available(&why)) GTEST_SKIP() << why;
  WorkDir();
  JoinStage stage;
  ASSERT_TRUE(stage.ok());
  RtcEngine* engine = RtcEngine::Create(kDefaultPathExtras);
  ASSERT_NE(engine, nullptr);
  RecordingListener listener;
  engine->SetEngineEventListener(&listener);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  ASSERT_NE(priv, nullptr);
  RecordingPrivateListener events;
  priv->SetPrivateEventListener(&events);

  stage.AnswerJoins("events", "alice");
  stage.AnswerLogin("events", "alice", "pid-alice");
  const auto info = AuthInfo(stage.scheduling_url(), "events", "alice", stage.secrets().app_token);
  ASSERT_EQ(engine->JoinChannel(info, "alice"), 0);
  ASSERT_EQ(listener.WaitFor("join:", kWaitMs), "join:0:events:alice") << listener.All();

  std::vector<std::string> network;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (network.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& text : events.texts())
      if (text.rfind("OnMvxEvent(network_status,", 0) == 0) network.push_back(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The measurement's first verdict on a join without media: the module as
  // the name, the item's type, code and name as level, code and message,
  // its empty extra as "".
  ASSERT_FALSE(network.empty());
  EXPECT_EQ(network[0], "OnMvxEvent(network_status,2,22026,callme_good_network,)");
  for (const RecordingPrivateListener::Call& call : events.calls()) EXPECT_EQ(call.thread, "kiso-rtc-messag");

  priv->SetPrivateEventListener(nullptr);
  engine->LeaveChannel();
  RtcEngine::Destroy(engine);
}

}  // namespace
}  // namespace vela::e2e
