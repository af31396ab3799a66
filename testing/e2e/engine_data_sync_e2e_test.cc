// The engine's data-sync wiring end to end: an engine joined over the
// conference-over-link stage (the scheduling fixture's token names a link
// server whose signal channel is bridged to the conference fixture and whose
// data sync is the data-sync service; "linkClientConfig" at the built-in
// settings) hands its messaging client and subtitles the session's DsClient
// and the messaging client one readiness after the attach; a session on that
// DsClient exchanges data with a bare link client attached to the same
// service; a rejoin binds the new participant id; after leave or Destroy
// nothing reaches them.
//
// The engine's own messaging client and subtitles stay in place: the
// process's collaborator factories (the engine's seam for its neighbours)
// wrap each in a recorder that forwards every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "link_client/data_sync/client_switcher.h"
#include "link_client/link_client_impl.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "sdk/conference/protector/data_sync_adapter.h"
#include "src/engine/engine_collaborators.h"
#include "src/scheduling/gslb_client.h"
#include "src/scheduling/http_dns_client.h"
#include "testing/e2e/e2e_program.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "testing/e2e/engine_link_stage.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_rows.h"

// A namespace of its own: the program's other files, in one unity batch with
// this one, have file-local names of their own.
namespace vela::e2e::data_sync {
namespace {

using vela::rtc::RtcEngine;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 15000;
constexpr int kSessionType = 101;  // messaging sessions

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What the engine tells its messaging client and subtitles about data sync.
class DsCalls {
 public:
  void Add(const std::string& call, std::shared_ptr<zuv::conference::DsClient> client = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (client)
      client_ = client;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  int Count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::string All() const {
    std::string out;
    for (const auto& c : calls())
      out += c + " | ";
    return out;
  }
  // The client last handed over.
  std::shared_ptr<zuv::conference::DsClient> client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_.lock();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::weak_ptr<zuv::conference::DsClient> client_;
};

DsCalls& Calls() {
  static DsCalls* calls = new DsCalls();
  return *calls;
}

class RecordingMessaging final : public vela::rtc::EngineMessaging {
 public:
  explicit RecordingMessaging(std::shared_ptr<vela::rtc::EngineMessaging> inner) : inner_(std::move(inner)) {}
  vela::rtc::RtmClient* GetRtmClient() override { return inner_ ? inner_->GetRtmClient() : nullptr; }
  void SetAgentUserId(const std::string& id) override {
    if (inner_)
      inner_->SetAgentUserId(id);
  }
  void HandleWhenRejoinSuccess() override {
    if (inner_)
      inner_->HandleWhenRejoinSuccess();
  }
  void HandleWhenRejoin() override {
    if (inner_)
      inner_->HandleWhenRejoin();
  }
  void OnParticipantJoined(const std::string& user, const std::string& pid) override {
    if (inner_)
      inner_->OnParticipantJoined(user, pid);
  }
  void OnParticipantLeft(const std::string& user, const std::string& pid) override {
    if (inner_)
      inner_->OnParticipantLeft(user, pid);
  }
  void SetLimits(int len, int qps, int timeout_ms) override {
    if (inner_)
      inner_->SetLimits(len, qps, timeout_ms);
  }
  void OnSessionCreate(int type, const std::string& session, const std::string& extra) override {
    Calls().Add("messaging.OnSessionCreate:" + session);
    if (inner_)
      inner_->OnSessionCreate(type, session, extra);
  }
  void OnSessionClose(int type, const std::string& session, const std::string& reason) override {
    Calls().Add("messaging.OnSessionClose:" + session);
    if (inner_)
      inner_->OnSessionClose(type, session, reason);
  }
  void OnLeave() override {
    Calls().Add("messaging.OnLeave");
    if (inner_)
      inner_->OnLeave();
  }
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) override {
    Calls().Add(client ? "messaging.SetDsClient" : "messaging.SetDsClient:null", client);
    if (inner_)
      inner_->SetDsClient(std::move(client));
  }
  void OnReady() override {
    Calls().Add("messaging.OnReady");
    if (inner_)
      inner_->OnReady();
  }
  void OnError(int code) override {
    Calls().Add("messaging.OnError:" + std::to_string(code));
    if (inner_)
      inner_->OnError(code);
  }

 private:
  const std::shared_ptr<vela::rtc::EngineMessaging> inner_;
};

class RecordingSubtitles final : public vela::rtc::EngineSubtitles {
 public:
  explicit RecordingSubtitles(std::unique_ptr<vela::rtc::EngineSubtitles> inner) : inner_(std::move(inner)) {}
  vela::rtc::RtcEngineSubtitleManager* GetSubtitleManager() override {
    return inner_ ? inner_->GetSubtitleManager() : nullptr;
  }
  void SetIds(const std::string& room, const std::string& user, const std::string& pid) override {
    if (inner_)
      inner_->SetIds(room, user, pid);
  }
  void SetOsName(const std::string& os) override {
    if (inner_)
      inner_->SetOsName(os);
  }
  void SetDsClient(std::shared_ptr<zuv::conference::DsClient> client) override {
    Calls().Add(client ? "subtitles.SetDsClient" : "subtitles.SetDsClient:null");
    if (inner_)
      inner_->SetDsClient(std::move(client));
  }
  void DropDsClient() override {
    Calls().Add("subtitles.DropDsClient");
    if (inner_)
      inner_->DropDsClient();
  }
  void UpdateLanguages(const std::vector<std::string>& speak, const std::vector<std::string>& translate) override {
    if (inner_)
      inner_->UpdateLanguages(speak, translate);
  }
  void OnSessionCreate(const std::string& session, const std::string& extra) override {
    Calls().Add("subtitles.OnSessionCreate:" + session);
    if (inner_)
      inner_->OnSessionCreate(session, extra);
  }
  void OnSessionClose(const std::string& session, const std::string& reason) override {
    Calls().Add("subtitles.OnSessionClose:" + session);
    if (inner_)
      inner_->OnSessionClose(session, reason);
  }
  void ResetSession() override {
    if (inner_)
      inner_->ResetSession();
  }
  void SubscribeSubtitle(bool sub) override {
    if (inner_)
      inner_->SubscribeSubtitle(sub);
  }

 private:
  const std::unique_ptr<vela::rtc::EngineSubtitles> inner_;
};

// One directory for the logs and caches of the whole binary; the recorders
// wrap the process's messaging and subtitles factories before any engine.
const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string d = JoinStage::MakeWorkDir("vela-ds-e2e");
    vela::rtc::EngineCollaborators c = vela::rtc::ProcessEngineCollaborators();
    auto messaging = c.messaging;
    c.messaging = [messaging](vela::rtc::RtcEngineImpl& engine) -> std::shared_ptr<vela::rtc::EngineMessaging> {
      return std::make_shared<RecordingMessaging>(messaging ? messaging(engine) : nullptr);
    };
    auto subtitles = c.subtitles;
    c.subtitles = [subtitles](vela::rtc::RtcEngineImpl& engine) -> std::unique_ptr<vela::rtc::EngineSubtitles> {
      return std::make_unique<RecordingSubtitles>(subtitles ? subtitles(engine) : nullptr);
    };
    vela::rtc::SetProcessEngineCollaborators(std::move(c));
    return d;
  }();
  return dir;
}

bool OwnCasesRun() { return vela::e2e::SuiteRuns("EngineDataSyncTest"); }

// Acts when this file's cases run (the program has other files' cases too).
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (OwnCasesRun()) vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  }
  void TearDown() override {
    if (!OwnCasesRun()) return;
    // The scheduling and HTTP-DNS clients' detached threads end first.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((vela::rtc::GslbClient::LiveThreads() > 0 || vela::rtc::HttpDnsClient::LiveThreads() > 0) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::printf("engine logs kept in %s\n", WorkDir().c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(WorkDir(), ec);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A data-sync session listener that records what arrives.
class SessionEvents : public zuv::conference::DsSessionListener, public mvx::DsChannelListener {
 public:
  void OnJoinConfirm(int32_t result, const std::string&) override { Add("join:" + std::to_string(result)); }
  void OnReceive(const std::string& sender, bool, const std::string& data) override {
    Add("data:" + sender + ":" + data);
  }
  void OnDataReceived(const std::string& from, bool, const std::string& data) override {
    Add("data:" + from + ":" + data);
  }
  bool WaitFor(const std::string& event, int timeout_ms = kWaitMs) {
    return WaitUntil([&] { return Has(event); }, timeout_ms);
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& e : events_)
      out += e + " | ";
    return out;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class QuietLink : public mvx::LinkClientListener, public mvx::SignalChannelListener {
 public:
  void OnReady() override { ++ready; }
  void OnError(int32_t) override {}
  void OnSessionCreate(const mvx::DsSessionKey&, const std::string&) override {}
  void OnSessionClose(const mvx::DsSessionKey&, int32_t) override {}
  void OnConnected() override {}
  void OnDisConnect(int32_t) override {}
  std::atomic<int> ready{0};
};

// A link client of its own (the shipped switcher) attached to the stage's
// data-sync service as `pid`.
struct BareClient {
  QuietLink listener;
  std::shared_ptr<mvx::LinkClientImpl> client;
  std::shared_ptr<mvx::SignalChannel> channel;

  bool Start(const std::string& pid, uint16_t port, const vela::testing::LinkRow& row) {
    mvx::LinkClientEnvironment env;
    env.ca_file = zuv::signal::test::ConferenceFixture::ca_file();
    env.make_switcher = velaRtc_ds::ClientSwitcher::create;  // the shipped one
    mvx::LinkClientOptions options;
    options.enable_ds = true;
    client = mvx::LinkClientImpl::Create(options, env);
    if (!client)
      return false;
    client->SetListener(&listener);
    client->InitDS(pid);
    channel = client->CreateSignalChannel(row.channel_options(port, vela::testing::TokenOf(pid)));
    if (!channel)
      return false;
    channel->SetListener(&listener);
    return channel->Init() == 0 && WaitUntil([&] { return listener.ready >= 1; }, kWaitMs);
  }
  ~BareClient() {
    if (!client)
      return;
    // The link thread reports the signal channel's closing after Destroy
    // returns: its listener goes with this client.
    if (channel)
      channel->SetListener(nullptr);
    client->SetListener(nullptr);
    client->Destroy();
  }
};

using Row = vela::testing::LinkRow;

class EngineDataSyncTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string why;
    if (!JoinStage::Available(&why))
      GTEST_SKIP() << why;
    WorkDir();
    Calls().Clear();
    stage_ = std::make_unique<JoinStage>();
    ASSERT_TRUE(stage_->ok());
    link_ = std::make_unique<ConferenceLinkServer>(*stage_, ConferenceLinkServer::Options{GetParam().quic, GetParam().ipv6});
    ASSERT_TRUE(link_->ok());
  }
  void TearDown() override {
    if (engine_)
      RtcEngine::Destroy(engine_);
    engine_ = nullptr;
    link_.reset();
    stage_.reset();
  }

  int Join() {
    return engine_->JoinChannel(AuthInfo(stage_->scheduling_url(), "e2e", "alice", stage_->secrets().app_token),
                                "alice");
  }
  // Waits for the hand-over of a join as `pid` (the calls from `from` on):
  // the DsClient to both users, then one readiness, the pid attached at the
  // stage's service by then.
  void ExpectHandOver(const std::string& pid, size_t from) {
    auto since = [&] {
      const auto calls = Calls().calls();
      return std::vector<std::string>(calls.begin() + static_cast<long>(std::min(from, calls.size())), calls.end());
    };
    auto has = [&](const std::string& call) {
      const auto s = since();
      return std::find(s.begin(), s.end(), call) != s.end();
    };
    ASSERT_TRUE(WaitUntil([&] { return has("messaging.OnReady"); }, kWaitMs)) << Calls().All();
    const auto attached = link_->server().ds_attached();
    EXPECT_NE(std::find(attached.begin(), attached.end(), pid), attached.end()) << pid;
    // A second readiness would come at once after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto s = since();
    const auto at = [&](const std::string& call) { return std::find(s.begin(), s.end(), call) - s.begin(); };
    EXPECT_LT(at("messaging.SetDsClient"), at("messaging.OnReady")) << Calls().All();
    EXPECT_LT(at("subtitles.SetDsClient"), static_cast<long>(s.size())) << Calls().All();
    EXPECT_EQ(std::count(s.begin(), s.end(), "messaging.OnReady"), 1) << Calls().All();
    EXPECT_EQ(std::count(s.begin(), s.end(), "messaging.SetDsClient"), 1) << Calls().All();
  }

  // Provokes data-sync traffic toward `pid` (a session the service makes
  // with it as a member, data from `bare`) and checks that the engine's
  // users hear of none of it.
  void ExpectSilenceFor(const std::string& pid, mvx::DsChannel* bare) {
    const size_t before = Calls().size();
    link_->server().DsCreateSession(kSessionType, "after-" + pid, "", {pid, "bare"});
    if (bare)
      bare->Send(pid, "anyone there");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Calls().size(), before) << Calls().All();
  }

  RecordingListener listener_;
  std::unique_ptr<JoinStage> stage_;
  std::unique_ptr<ConferenceLinkServer> link_;
  RtcEngine* engine_ = nullptr;
};

TEST_P(EngineDataSyncTest, JoinHandsOverTheDsClientThatReachesABareClient) {
  // The engine asks the scheduling service more than once per join
  // (concurrent requests) and takes one answer: the participant id of each
  // join is the one the fixture reports, among the answers' token ids.
  const std::vector<std::string> ids = stage_->AnswerJoinsOverLink("e2e", "alice", {link_->host()}, 8);
  auto joined = [&] {
    const std::string pid = stage_->conference().WaitJoined("alice");
    EXPECT_NE(std::find(ids.begin(), ids.end(), pid), ids.end()) << pid;
    return pid;
  };
  std::vector<std::string> pids;
  engine_ = RtcEngine::Create(kDefaultPathExtras);
  ASSERT_NE(engine_, nullptr);
  engine_->SetEngineEventListener(&listener_);
  ASSERT_EQ(Join(), 0);
  ASSERT_EQ(listener_.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << listener_.All();
  // The signalling went over the link: the fixture's participant is the
  // token's identity, and so is the data-sync pid.
  pids.push_back(joined());
  ASSERT_NO_FATAL_FAILURE(ExpectHandOver(pids[0], 0));
  const std::shared_ptr<zuv::conference::DsClient> ds = Calls().client();
  ASSERT_TRUE(ds);  // the conference client's link-client proxy

  BareClient bare;
  ASSERT_TRUE(bare.Start("bare", link_->server().port(), GetParam()));
  SessionEvents bare_events, engine_events;
  auto bare_channel = bare.client->CreateDsChannel(kSessionType, "chat", "");
  ASSERT_TRUE(bare_channel);
  bare_channel->SetListener(&bare_events);
  ASSERT_EQ(bare_channel->Join(), 0);
  ASSERT_TRUE(bare_events.WaitFor("join:0")) << bare_events.All();
  auto session = ds->CreateSession(kSessionType, "chat", "");
  ASSERT_TRUE(session);
  session->SetListener(&engine_events);
  ASSERT_EQ(session->Join(), 0);
  ASSERT_TRUE(engine_events.WaitFor("join:0")) << engine_events.All();

  EXPECT_EQ(session->Send("bare", "hello bare"), 0);
  EXPECT_TRUE(bare_events.WaitFor("data:" + pids[0] + ":hello bare")) << bare_events.All();
  EXPECT_EQ(bare_channel->Send(pids[0], "hello engine"), 0);
  EXPECT_TRUE(engine_events.WaitFor("data:bare:hello engine")) << engine_events.All();
  session->SetListener(nullptr);
  session.reset();

  // Leave: the users let the client go and hear nothing more.
  ASSERT_EQ(engine_->LeaveChannel(), 0);
  ASSERT_EQ(listener_.WaitFor("leave:", kWaitMs), "leave:0") << listener_.All();
  EXPECT_EQ(Calls().Count("messaging.OnLeave"), 1) << Calls().All();
  EXPECT_GE(Calls().Count("subtitles.DropDsClient"), 1) << Calls().All();
  ExpectSilenceFor(pids[0], bare_channel.get());

  // A rejoin binds the new participant id: a fresh hand-over.
  const size_t from = Calls().size();
  listener_.Clear();
  ASSERT_EQ(Join(), 0);
  ASSERT_EQ(listener_.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << listener_.All();
  pids.push_back(joined());
  EXPECT_NE(pids[1], pids[0]);
  ASSERT_NO_FATAL_FAILURE(ExpectHandOver(pids[1], from));
  EXPECT_NE(Calls().client(), nullptr);

  // Destroy without a leave: nothing reaches the users afterwards.
  RtcEngine::Destroy(engine_);
  engine_ = nullptr;
  ExpectSilenceFor(pids[1], bare_channel.get());
  bare_channel->SetListener(nullptr);
}

// The conference's notifications reach the engine over the link: a remote
// participant's arrival and departure, and the channel's deletion.
TEST_P(EngineDataSyncTest, ConferenceNotificationsArriveOverTheLink) {
  stage_->AnswerJoinsOverLink("e2e", "alice", {link_->host()}, 4);
  engine_ = RtcEngine::Create(kDefaultPathExtras);
  ASSERT_NE(engine_, nullptr);
  engine_->SetEngineEventListener(&listener_);
  ASSERT_EQ(Join(), 0);
  ASSERT_EQ(listener_.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << listener_.All();
  const std::string bob = stage_->conference().AddParticipant(JoinStage::RoomOf("e2e"), "bob");
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(listener_.WaitFor("online:", kWaitMs), "online:bob") << listener_.All();
  ASSERT_TRUE(stage_->conference().RemoveParticipant(JoinStage::RoomOf("e2e"), bob));
  EXPECT_NE(listener_.WaitFor("offline:bob", kWaitMs), "") << listener_.All();
  ASSERT_TRUE(stage_->conference().DeleteChannel(JoinStage::RoomOf("e2e")));
  EXPECT_EQ(listener_.WaitFor("bye:", kWaitMs), "bye:2") << listener_.All();
  // Everything the join and these events needed crossed the bridge.
  EXPECT_EQ(link_->bridge().unexpressed(), std::vector<std::string>{});
}

// Server settings of the rejoin: the heartbeat counts as lost after 2 s of
// silence, the transports are given up after 3 s and the migration's
// connection time-out is 2.5 s.
const std::string kQuickReconnect =
    R"("signalConfig":{"detectHeartbeatTimeoutInterval":250,"maxHeartbeatTimeoutTimeMs":2000,)"
    R"("clientTransactionOptions":{"intervals":[500,500,500,500,500],"lifeTime":2500,"waitFinishTime":500}},)"
    R"("signalTrialConfig":{"maxReconnectTimeoutMs":3000})";

// The link server goes for good and the scheduling service names another
// one: the engine rejoins there with the new token's identity and binds it
// for data sync; its messaging client hears of the loss (-1001) and of one
// readiness more, and the client it holds reaches the new server's members.
TEST_P(EngineDataSyncTest, RejoinOnAnotherLinkServerBindsTheNewIdentity) {
  ConferenceLinkServer spare(*stage_, {GetParam().quic, GetParam().ipv6});
  ASSERT_TRUE(spare.ok());
  const std::vector<std::string> ids = stage_->AnswerJoinsOverLink("e2e", "alice", {link_->host()}, 4, kQuickReconnect);
  const std::vector<std::string> rejoin_ids =
      stage_->AnswerRejoinsOverLink("e2e", "alice", {spare.host()}, 4, kQuickReconnect);
  engine_ = RtcEngine::Create(kDefaultPathExtras);
  ASSERT_NE(engine_, nullptr);
  engine_->SetEngineEventListener(&listener_);
  ASSERT_EQ(Join(), 0);
  ASSERT_EQ(listener_.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << listener_.All();
  const std::string pid = stage_->conference().WaitJoined("alice");
  ASSERT_NE(std::find(ids.begin(), ids.end(), pid), ids.end()) << pid;
  ASSERT_NO_FATAL_FAILURE(ExpectHandOver(pid, 0));

  const size_t from = Calls().size();
  link_.reset();
  std::string rebound;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& p : spare.server().ds_attached())
          if (std::find(rejoin_ids.begin(), rejoin_ids.end(), p) != rejoin_ids.end())
            rebound = p;
        return !rebound.empty();
      },
      4 * kWaitMs))
      << Calls().All() << listener_.All();
  // The users keep the client: one readiness for the new binding, after
  // the loss when the link client saw it before the rejoin replaced the
  // binding (over WSS the closed connection shows at once; a QUIC server
  // that vanished is only silent).
  ASSERT_TRUE(WaitUntil([&] { return Calls().Count("messaging.OnReady") == 2; }, kWaitMs)) << Calls().All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto calls = Calls().calls();
  std::vector<std::string> since(calls.begin() + static_cast<long>(from), calls.end());
  if (!GetParam().quic || (!since.empty() && since[0] == "messaging.OnError:-1001")) {
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(since[0], "messaging.OnError:-1001") << Calls().All();
    since.erase(since.begin());
  }
  EXPECT_EQ(since, std::vector<std::string>{"messaging.OnReady"}) << Calls().All();
  EXPECT_EQ(listener_.Count("bye:"), 0) << listener_.All();
  // The session's DsClient reaches the new server's members.
  BareClient bare;
  ASSERT_TRUE(bare.Start("bare", spare.server().port(), GetParam()));
  SessionEvents bare_events, engine_events;
  auto bare_channel = bare.client->CreateDsChannel(kSessionType, "chat", "");
  ASSERT_TRUE(bare_channel);
  bare_channel->SetListener(&bare_events);
  ASSERT_EQ(bare_channel->Join(), 0);
  ASSERT_TRUE(bare_events.WaitFor("join:0")) << bare_events.All();
  auto ds = Calls().client();
  ASSERT_TRUE(ds);
  auto session = ds->CreateSession(kSessionType, "chat", "");
  ASSERT_TRUE(session);
  session->SetListener(&engine_events);
  ASSERT_EQ(session->Join(), 0);
  ASSERT_TRUE(engine_events.WaitFor("join:0")) << engine_events.All();
  EXPECT_EQ(session->Send("bare", "after the rejoin"), 0);
  EXPECT_TRUE(bare_events.WaitFor("data:" + rebound + ":after the rejoin")) << bare_events.All();
  session->SetListener(nullptr);
  bare_channel->SetListener(nullptr);
}

// The engine tries QUIC and WebSocket on each link host; the server
// answers on the row's.

INSTANTIATE_TEST_SUITE_P(Rows, EngineDataSyncTest, ::testing::ValuesIn(vela::testing::kLinkRows),
                         vela::testing::LinkRowName());

}  // namespace
}  // namespace vela::e2e::data_sync
