// The engine's messaging and subtitle host: the real messaging client and
// subtitle manager made for an engine over recording fakes of its other
// neighbours and a fake data-sync client. The engine's hooks reach the
// messaging client (readiness, sessions, rejoin, leave), the agent client is
// wired in, and a session member whose participant the conference never
// reports becomes the "user_not_found" statistics event with the local
// participant id.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/engine/engine_impl_test_fakes.h"
#include "src/rtm/rtm_test_fakes.h"

namespace vela::rtc {
namespace {

class RtmLines : public RtmEventListener {
 public:
  explicit RtmLines(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void OnRtmServerStateChanged(RtmServerState state, int reason) override {
    r_->Add(Line("rtm:state", static_cast<int>(state), reason));
  }
  void OnJoinSessionResult(const String& s, int result) override { r_->Add(Line("rtm:join", s.c_str(), result)); }
  void OnRemovedFromSession(const String& s, int reason) override { r_->Add(Line("rtm:removed", s.c_str(), reason)); }
  void OnSessionCreate(const String& s) override { r_->Add(Line("rtm:create", s.c_str())); }
  void OnSessionClose(const String& s) override { r_->Add(Line("rtm:close", s.c_str())); }

 private:
  std::shared_ptr<Recorder> r_;
};

class MessagingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineCollaborators c = fakes_.Collaborators();
    c.messaging = [this](RtcEngineImpl& engine) {
      messaging_ = MakeEngineMessaging(engine);
      return messaging_;
    };
    c.subtitles = [](RtcEngineImpl& engine) { return MakeEngineSubtitles(engine); };
    engine_ = RtcEngineImpl::Create(R"({"arcrtcConfig":{"netDetEnable":false}})", c, fakes_.options);
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(messaging_);
    engine_->SetEngineEventListener(&fakes_.listener);
    rtm_ = messaging_->GetRtmClient();
    ASSERT_NE(rtm_, nullptr);
    rtm_->SetListener(&rtm_lines_);
  }
  void TearDown() override {
    if (rtm_) rtm_->SetListener(nullptr);
    if (engine_) fakes_.Destroy(engine_);
  }
  // The client ready over `ds_` with `session` joined.
  void ReadyAndJoined(const std::string& session) {
    messaging_->SetDsClient(ds_);
    messaging_->OnReady();
    ASSERT_TRUE(Recorder().WaitFor("rtm:state 1 0"));
    ASSERT_EQ(rtm_->JoinSession(String(session.c_str())), 0);
    auto s = ds_->session(session);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Emit([](zuv::conference::DsSessionListener& l) { l.OnJoinConfirm(0, ""); }));
    ASSERT_TRUE(Recorder().WaitFor("rtm:join " + session + " 0"));
  }
  vela::testing::CallRecorder& Recorder() { return *fakes_.recorder; }

  EngineFakes fakes_;
  std::shared_ptr<RtcEngineImpl> engine_;
  std::shared_ptr<EngineMessaging> messaging_;
  RtmClient* rtm_ = nullptr;
  RtmLines rtm_lines_{fakes_.recorder};
  std::shared_ptr<test::FakeDsClient> ds_ = std::make_shared<test::FakeDsClient>();
};

TEST_F(MessagingHostTest, AMemberTheConferenceNeverReportsIsTheUserNotFoundEvent) {
  engine_->set_session_ids("app", "channel", "alice", "pid-alice");
  messaging_->SetLimits(32768, 60, 1000);  // the shortest event time-out
  ASSERT_NO_FATAL_FAILURE(ReadyAndJoined("s1"));
  const auto before = std::chrono::system_clock::now();
  auto s = ds_->session("s1");
  ASSERT_TRUE(s->Emit([](zuv::conference::DsSessionListener& l) {
    zuv::conference::DsUserInfo ghost;
    ghost.joined = true;
    ghost.pid = "pid-ghost";
    l.OnUserInfoUpdate({ghost});
  }));
  ASSERT_TRUE(Recorder().WaitFor("stats:event {\"action\":\"user_update\"", 1, 5000)) << ::testing::PrintToString(
      Recorder().Lines());
  const std::string line = Recorder().With("stats:event {\"action\":\"user_update\"")[0];
  Json::Value event;
  ASSERT_TRUE(Json::Reader().parse(line.substr(std::string("stats:event ").size()), event)) << line;
  EXPECT_EQ(event["logCatgory"].asString(), "rtm");
  EXPECT_EQ(event["module"].asString(), "rtm");
  EXPECT_EQ(event["event"].asString(), "user_not_found");
  EXPECT_EQ(event["participantId"].asString(), "pid-alice");
  EXPECT_EQ(event["remoteParticipantId"].asString(), "pid-ghost");
  const int64_t sent_ms = event["date"].asInt64();
  const int64_t before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(sent_ms, before_ms + 900);  // after the event time-out
  EXPECT_LT(sent_ms, before_ms + 5000);
  // Compact, members by name.
  EXPECT_EQ(line.find(' ', std::string("stats:event ").size()), std::string::npos) << line;
  EXPECT_LT(line.find("\"date\""), line.find("\"event\""));
  EXPECT_TRUE(Recorder().WaitFor("cb:OnOccurError 17367297 Remote user not found")) << ::testing::PrintToString(
      Recorder().Lines());
  EXPECT_EQ(Recorder().Count("stats:event {\"action\":\"user_update\""), 1);
}

TEST_F(MessagingHostTest, EngineHooksReachTheMessagingClient) {
  ASSERT_NO_FATAL_FAILURE(ReadyAndJoined("s1"));
  EXPECT_NE(rtm_->GetAgentClient(), nullptr);
  // A second readiness posts nothing; a server's session is announced.
  messaging_->OnReady();
  messaging_->OnSessionCreate(101, "s9", "");
  ASSERT_TRUE(Recorder().WaitFor("rtm:create s9"));
  messaging_->OnSessionClose(101, "s9", "0");
  ASSERT_TRUE(Recorder().WaitFor("rtm:close s9"));
  // Rejoin: readiness lost and back.
  messaging_->HandleWhenRejoin();
  ASSERT_TRUE(Recorder().WaitFor("rtm:state 0 -4"));
  messaging_->HandleWhenRejoinSuccess();
  ASSERT_TRUE(Recorder().WaitFor("rtm:state 1 0", 2));
  EXPECT_EQ(Recorder().Count("rtm:state"), 3);
  // The limits apply: one byte over the largest payload is refused.
  messaging_->SetLimits(16, 60, 15000);
  const std::string payload(17, 'x');
  RtmData data;
  data.data = reinterpret_cast<const uint8_t*>(payload.data());
  data.size = payload.size();
  EXPECT_EQ(rtm_->BroadcastData(String("s1"), data), -5);
  data.size = 16;
  EXPECT_EQ(rtm_->BroadcastData(String("s1"), data), 0);
  // The channel's leave: the joined session is removed, nothing is ready.
  messaging_->OnLeave();
  ASSERT_TRUE(Recorder().WaitFor("rtm:removed s1 -4"));
  EXPECT_EQ(rtm_->JoinSession(String("s1")), -3);
  EXPECT_EQ(Recorder().Count("rtm:state"), 3);
}

TEST_F(MessagingHostTest, TheSubtitleManagerIsTheApplications) {
  RtcEngineSubtitleManager* manager = engine_->GetSubtitleManager();
  ASSERT_NE(manager, nullptr);
  std::vector<std::string> languages;
  manager->EnumerateTranslateLanguages(
      [](void* out, const char* language) {
        static_cast<std::vector<std::string>*>(out)->push_back(language);
        return true;
      },
      &languages);
  ASSERT_FALSE(languages.empty());
  EXPECT_EQ(languages[0], "source");
  EXPECT_EQ(manager->SetCurrentSpeakLanguage("en"), 0);
  EXPECT_EQ(manager->SetCurrentSpeakLanguage("klingon"), -1);
}

}  // namespace
}  // namespace vela::rtc
