// The private configuration, the role information and the conference
// client parameters end to end: an engine made through the public API joins
// through the HTTPS scheduling fixture and the conference signalling
// fixture, leaves and joins again.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "src/engine/engine_impl.h"
#include "src/private/private_e2e_environment.h"
#include "src/private/rtc_private_interface_impl.h"
#include "testing/common/log_lines.h"
#include "testing/e2e/engine_join_e2e_support.h"

namespace vela::e2e {
namespace {

using vela::rtc::RtcEngine;
using vela::rtc::priv::RtcPrivateInterface;

constexpr int kWaitMs = 15000;

const std::string& WorkDir() {
  static const std::string dir = JoinStage::MakeWorkDir("vela-priv-e2e");
  return dir;
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateJoinEnvironment(&WorkDir));

// A private listener that records nothing: registering it enables the
// private interface.
class QuietPrivateListener : public vela::rtc::priv::RtcPrivateEventListener {};

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// The "roleInfo" member of a join request body when it is the body's last
// member (its value decoded); "<absent>" when the body has none, "<not last>"
// when another member follows it.
std::string LastRoleInfo(const std::string& body) {
  const std::string key = "\"roleInfo\":";
  const size_t at = body.rfind(key);
  if (at == std::string::npos) return "<absent>";
  std::string rest = body.substr(at + key.size());
  while (!rest.empty() && (rest.back() == '}' || isspace(static_cast<unsigned char>(rest.back())))) {
    const bool brace = rest.back() == '}';
    rest.pop_back();
    if (brace) break;
  }
  Json::Value wrapped;
  if (!Json::Reader().parse("[" + rest + "]", wrapped) || wrapped.size() != 1 || !wrapped[0].isString())
    return "<not last>";
  return wrapped[0].asString();
}

class PrivateJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!JoinStage::Available(&why)) GTEST_SKIP() << why;
    WorkDir();
    stage_ = std::make_unique<JoinStage>();
    ASSERT_TRUE(stage_->ok());
    engine_ = RtcEngine::Create(kDefaultPathExtras);
    ASSERT_NE(engine_, nullptr);
    engine_->SetEngineEventListener(&listener_);
    priv_ = VRTC_GetRtcPrivateInterface(engine_);
    ASSERT_NE(priv_, nullptr);
    object_ = static_cast<vela::rtc::priv::RtcPrivateInterfaceImpl*>(priv_);
    impl_ = object_->engine();
    ASSERT_NE(impl_, nullptr);
  }
  void TearDown() override {
    if (engine_) {
      if (priv_) priv_->SetPrivateEventListener(nullptr);
      RtcEngine::Destroy(engine_);
    }
    stage_.reset();
  }

  // alice joins "priv" and the join succeeds; the scheduling request body.
  std::string JoinAlice() {
    listener_.Clear();
    stage_->AnswerJoins("priv", "alice");
    stage_->AnswerLogin("priv", "alice", "pid-alice");
    const size_t before = stage_->scheduling().Requests("/v1/users/alice/").size();
    const auto info = AuthInfo(stage_->scheduling_url(), "priv", "alice", stage_->secrets().app_token);
    EXPECT_EQ(engine_->JoinChannel(info, "alice"), 0);
    EXPECT_EQ(listener_.WaitFor("join:", kWaitMs), "join:0:priv:alice") << listener_.All();
    const auto requests = stage_->scheduling().Requests("/v1/users/alice/");
    EXPECT_GT(requests.size(), before);
    return requests.size() > before ? requests[before].body : std::string();
  }
  void Leave() {
    listener_.Clear();
    ASSERT_EQ(engine_->LeaveChannel(), 0);
    ASSERT_EQ(listener_.WaitFor("leave:", kWaitMs), "leave:0") << listener_.All();
  }

  std::unique_ptr<JoinStage> stage_;
  RecordingListener listener_;
  RtcEngine* engine_ = nullptr;
  RtcPrivateInterface* priv_ = nullptr;
  vela::rtc::priv::RtcPrivateInterfaceImpl* object_ = nullptr;
  vela::rtc::RtcEngineImpl* impl_ = nullptr;
};

// With a listener: the private text is merged last over the fixed beauty
// text, the log line masks every credential the applied settings keep, the
// role information ends the join request and the parameters reach the
// conference client's configuration. After the leave all three are reset,
// and the next join carries none of them.
TEST_F(PrivateJoinTest, PrivateSettingsShapeOneJoinAndTheLeaveResetsThem) {
  QuietPrivateListener quiet;
  priv_->SetPrivateEventListener(&quiet);
  priv_->SetPrivateConfig(R"({"lumibeautybaseConfig":{"enable":true},"privTag":{"v":7}})");
  const std::string role = R"({"role":"host","note":"quote \" and slash \\"})";
  priv_->SetRoleInfo(role.c_str());
  const char* urls[] = {"turn:127.0.0.1:3478?transport=udp"};
  const vela::rtc::priv::IceServerEntry server{urls, 1, "params-user", "params-pass"};
  const vela::rtc::priv::ConferenceClientParams params{&server, 1, 3, 4, true, "", "", 0, nullptr, nullptr};
  priv_->SetConferenceClientParams(&params);
  auto config = impl_->conference_client_configuration();
  EXPECT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.candidate_network_policy, 3);
  EXPECT_EQ(config.ice_transport_type, 4);
  EXPECT_TRUE(config.downgrade_ssl);

  {
    vela::testing::LineRecorder lines;
    const std::string body = JoinAlice();
    EXPECT_EQ(LastRoleInfo(body), role) << body;
    const std::vector<std::string> merged_lines = lines.Matching("after merge priv cfg: ");
    ASSERT_EQ(merged_lines.size(), 1u);
    const std::string applied = object_->private_config().last_merged();
    const Json::Value settings = Parse(applied);
    EXPECT_TRUE(settings["lumibeautybaseConfig"]["enable"].asBool());
    EXPECT_EQ(settings["privTag"]["v"].asInt(), 7);
    int kept = 0;
    for (const std::string& secret : stage_->secrets().All()) {
      EXPECT_EQ(merged_lines[0].find(secret), std::string::npos) << secret << " in " << merged_lines[0];
      kept += applied.find(secret) != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(kept, 0) << "the applied settings carry no credential of the answer: " << applied;
    EXPECT_NE(merged_lines[0].find("******"), std::string::npos);
  }
  Leave();
  config = impl_->conference_client_configuration();
  EXPECT_TRUE(config.ice_servers.empty());
  EXPECT_EQ(config.candidate_network_policy, 1);
  EXPECT_EQ(config.ice_transport_type, 1);
  EXPECT_FALSE(config.downgrade_ssl);
  EXPECT_EQ(impl_->role_info(), "");

  {
    vela::testing::LineRecorder lines;
    const std::string body = JoinAlice();
    EXPECT_EQ(LastRoleInfo(body), "<absent>") << body;
    ASSERT_EQ(lines.Count("after merge priv cfg: "), 1u);
    const Json::Value settings = Parse(object_->private_config().last_merged());
    EXPECT_FALSE(settings.isMember("privTag"));
    ASSERT_TRUE(settings["lumibeautybaseConfig"]["enable"].isBool());
    EXPECT_FALSE(settings["lumibeautybaseConfig"]["enable"].asBool());
  }
  Leave();
}

// Without a listener neither the fixed text nor the private text applies.
TEST_F(PrivateJoinTest, WithoutAListenerNothingIsMerged) {
  priv_->SetPrivateConfig(R"({"privTag":{"v":7}})");
  vela::testing::LineRecorder lines;
  JoinAlice();
  EXPECT_EQ(lines.Count("after merge priv cfg: "), 0u);
  EXPECT_EQ(object_->private_config().last_merged(), "");
  Leave();
}

}  // namespace
}  // namespace vela::e2e
