// A channel join end to end on loopback, through the public API only: the
// engine, its scheduling client against the HTTPS scheduling fixture, the
// multi-connection conference client, the second signalling channel over the
// signalling client and its socket.io transport against the conference
// signalling fixture.
//
// This is the multi-connection path's own end-to-end suite: every engine
// here runs with "enable_one_pc_v1" off (kMultiConnectionExtras), while the
// other end-to-end tests run on the built-in settings (the one-connection
// client, testing/e2e/engine_onepc_e2e_test.cc and the stages).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "include/vela/rtc_engine.h"
#include "include/vela/vela_rtc_c.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "testing/e2e/e2e_program.h"
#include "testing/e2e/engine_join_e2e_support.h"
#include "src/scheduling/gslb_client.h"
#include "src/scheduling/http_dns_client.h"

namespace vela::e2e {
namespace {

using vela::rtc::RtcEngine;

constexpr int kWaitMs = 15000;

// The environments below act when this file's cases run (the program has
// other files' cases too).
bool OwnCasesRun() { return vela::e2e::SuiteRuns("EngineJoinTest"); }

// One temporary directory for the logs and caches of the whole binary.
const std::string& WorkDir() {
  static const std::string dir = JoinStage::MakeWorkDir("vela-e2e");
  return dir;
}

// Removes the directory after the run, unless a test failed (its logs then
// stay for a look).
class WorkDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!OwnCasesRun()) return;
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (unit->failed_test_count() > 0) {
      std::printf("engine logs kept in %s\n", WorkDir().c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(WorkDir(), ec);
  }
};

// The scheduling and HTTP-DNS clients' detached threads end before the
// process does.
class DetachedThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!OwnCasesRun()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((vela::rtc::GslbClient::LiveThreads() > 0 || vela::rtc::HttpDnsClient::LiveThreads() > 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};
const auto* const kDetachedThreadsEnd = ::testing::AddGlobalTestEnvironment(new DetachedThreadsEnd);

// Every engine's object factory gets the hardware-free audio device.
class TestAudioDevice : public ::testing::Environment {
 public:
  void SetUp() override {
    if (OwnCasesRun()) vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  }
};
const auto* const kTestAudioDevice = ::testing::AddGlobalTestEnvironment(new TestAudioDevice);
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new WorkDirCleanup);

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
    RtcEngine* engine = RtcEngine::Create(kMultiConnectionExtras);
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
  // alice joins channel "e2e" as `participant_id`, both fixtures answering.
  void JoinAlice(RtcEngine* engine, RecordingListener& listener, const std::string& participant_id) {
    stage_->AnswerJoins("e2e", "alice");
    stage_->AnswerLogin("e2e", "alice", participant_id);
    ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
    ASSERT_EQ(listener.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << listener.All();
  }

  std::deque<RecordingListener> listeners_;
  std::unique_ptr<JoinStage> stage_;
  std::vector<RtcEngine*> engines_;
};

TEST_F(EngineJoinTest, OneEngineJoinsAndLeaves) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice"));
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
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice"));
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
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice"));
}

// With the link client on, a conference token that names no relay or
// alternate host leaves the signalling client no server to connect to: the
// join fails at once as a connection that could not be made, and the
// engine can join again.
TEST_F(EngineJoinTest, LinkClientWithoutLinkHostsFailsTheJoinPromptly) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoinsOverLinkClient("e2e", "alice");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  // 0x1050201: "failed to create connection".
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:17105409::") << a.All();
  // Well before the signalling connect time-out (32 s) would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(stage_->conference().CountRequests("login"), 0);
  EXPECT_EQ(a.Count("leave:"), 0) << a.All();
  a.Clear();
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice"));
}

// Waits for the engine to be in its channel again (a rejoin in flight
// keeps it out), or with `in_call` false, to be out of it.
bool WaitInCall(RtcEngine* engine, int timeout_ms, bool in_call = true) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (engine->IsInCall() != in_call) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The server deletes the channel: the application is told goodbye (2) and
// the engine is idle again.
TEST_F(EngineJoinTest, DeletedChannelSaysBye) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice"));
  // Another room's deletion is not ours.
  stage_->conference().Push("conference", R"({"action":"destroy","id":"room-other"})");
  stage_->conference().Push("conference", R"({"action":"destroy","id":")" + JoinStage::RoomOf("e2e") + "\"}");
  EXPECT_EQ(a.WaitFor("bye:", kWaitMs), "bye:2") << a.All();
  EXPECT_EQ(a.Count("bye:"), 1) << a.All();
  // The goodbye is posted before the engine leaves the room, so the
  // application may hear it while a join is still refused.
  ASSERT_TRUE(WaitInCall(engine, kWaitMs, false));
  a.Clear();
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice-2"));
}

// The same with the first signalling channel, which talks socket.io to the
// conference server itself (not the default).
TEST_F(EngineJoinTest, DeletedChannelSaysByeOverTheDirectSocketChannel) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = RtcEngine::Create(
      R"({"switches":{"enable_one_pc_v1":false,"signal_support_transaction":false},)"
      R"("arcrtcConfig":{"netDetEnable":false}})");
  ASSERT_NE(engine, nullptr);
  engine->SetEngineEventListener(&a);
  engines_.push_back(engine);
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice"));
  stage_->conference().Push("conference", R"({"action":"destroy","id":"room-other"})");
  stage_->conference().Push("conference", R"({"action":"destroy","id":")" + JoinStage::RoomOf("e2e") + "\"}");
  EXPECT_EQ(a.WaitFor("bye:", kWaitMs), "bye:2") << a.All();
  EXPECT_EQ(a.Count("bye:"), 1) << a.All();
  // The goodbye is posted before the engine leaves the room, so the
  // application may hear it while a join is still refused.
  ASSERT_TRUE(WaitInCall(engine, kWaitMs, false));
  a.Clear();
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice-2"));
}

// Two applications in one channel see each other come and go: the
// conference server's room answers each login and tells the others.
TEST_F(EngineJoinTest, TwoEnginesSeeEachOtherOnlineAndOffline) {
  RecordingListener& a = NewListener();
  RecordingListener& b = NewListener();
  RtcEngine* engine_a = NewEngine(&a);
  RtcEngine* engine_b = NewEngine(&b);
  ASSERT_NE(engine_a, nullptr);
  ASSERT_NE(engine_b, nullptr);
  stage_->AnswerJoins("e2e", "alice");
  stage_->AnswerJoins("e2e", "bob");

  ASSERT_EQ(Join(engine_a, "e2e", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
  ASSERT_EQ(Join(engine_b, "e2e", "bob"), 0);
  ASSERT_EQ(b.WaitFor("join:", kWaitMs), "join:0:e2e:bob") << b.All();
  // B finds A in the room record of its login; A hears of B by a broadcast.
  EXPECT_EQ(b.WaitFor("online:", kWaitMs), "online:alice") << b.All();
  EXPECT_EQ(a.WaitFor("online:", kWaitMs), "online:bob") << a.All();

  ASSERT_EQ(engine_b->LeaveChannel(), 0);
  EXPECT_EQ(b.WaitFor("leave:", kWaitMs), "leave:0") << b.All();
  EXPECT_EQ(a.WaitFor("offline:", kWaitMs), "offline:bob:0") << a.All();
  Destroy(engine_b);

  ASSERT_EQ(engine_a->LeaveChannel(), 0);
  EXPECT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
  Destroy(engine_a);
  // Nobody saw itself, nobody saw a user twice.
  EXPECT_EQ(a.Count("online:"), 1) << a.All();
  EXPECT_EQ(b.Count("online:"), 1) << b.All();
  EXPECT_EQ(a.Count("join:"), 1) << a.All();
  EXPECT_EQ(b.Count("offline:"), 0) << b.All();
}

// The same through the flat C API.
struct CRecorder {
  VelaRtcEventHandler table{};
  RecordingListener* listener = nullptr;
};

CRecorder MakeCRecorder(RecordingListener* listener) {
  CRecorder r;
  r.listener = listener;
  r.table.OnJoinChannelResult = [](VelaRtcEventHandler* self, int result, const char* channel, const char* user,
                                   int elapsed) {
    reinterpret_cast<CRecorder*>(self)->listener->OnJoinChannelResult(result, channel, user, elapsed);
  };
  r.table.OnLeaveChannelResult = [](VelaRtcEventHandler* self, int result, const VelaRtcEngineStats*) {
    reinterpret_cast<CRecorder*>(self)->listener->OnLeaveChannelResult(result, vela::rtc::RtcEngineStats());
  };
  r.table.OnRemoteUserOnLineNotify = [](VelaRtcEventHandler* self, const char* uid, int elapsed) {
    reinterpret_cast<CRecorder*>(self)->listener->OnRemoteUserOnLineNotify(uid, elapsed);
  };
  r.table.OnRemoteUserOffLineNotify = [](VelaRtcEventHandler* self, const char* uid, int reason) {
    reinterpret_cast<CRecorder*>(self)->listener->OnRemoteUserOffLineNotify(
        uid, static_cast<vela::rtc::RtcEngineUserOfflineReason>(reason));
  };
  return r;
}

TEST_F(EngineJoinTest, TwoEnginesThroughTheCApi) {
  RecordingListener& a = NewListener();
  RecordingListener& b = NewListener();
  CRecorder ca = MakeCRecorder(&a), cb = MakeCRecorder(&b);
  // The handles go before the handler tables, also when a check fails.
  struct Handle {
    VelaRtcHandle* h;
    ~Handle() {
      if (h)
        VelaRtc_Destroy(h);
    }
  } handle_a{VelaRtc_Create(kMultiConnectionExtras)}, handle_b{VelaRtc_Create(kMultiConnectionExtras)};
  VelaRtcHandle* engine_a = handle_a.h;
  VelaRtcHandle* engine_b = handle_b.h;
  ASSERT_NE(engine_a, nullptr);
  ASSERT_NE(engine_b, nullptr);
  VelaRtc_SetEventHandler(engine_a, &ca.table);
  VelaRtc_SetEventHandler(engine_b, &cb.table);
  stage_->AnswerJoins("e2e-c", "carol");
  stage_->AnswerJoins("e2e-c", "dave");
  const std::string url = stage_->scheduling_url();
  const std::string token = stage_->secrets().app_token;
  VelaRtcAuthInfo carol{"e2e-c", "carol", "app-e2e", token.c_str(), url.c_str()};
  VelaRtcAuthInfo dave{"e2e-c", "dave", "app-e2e", token.c_str(), url.c_str()};

  ASSERT_EQ(VelaRtc_JoinChannel(engine_a, carol, "carol"), 0);
  EXPECT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e-c:carol") << a.All();
  ASSERT_EQ(VelaRtc_JoinChannel(engine_b, dave, "dave"), 0);
  EXPECT_EQ(b.WaitFor("join:", kWaitMs), "join:0:e2e-c:dave") << b.All();
  EXPECT_EQ(a.WaitFor("online:", kWaitMs), "online:dave") << a.All();
  EXPECT_EQ(b.WaitFor("online:", kWaitMs), "online:carol") << b.All();
  ASSERT_EQ(VelaRtc_LeaveChannel(engine_b), 0);
  EXPECT_EQ(b.WaitFor("leave:", kWaitMs), "leave:0") << b.All();
  EXPECT_EQ(a.WaitFor("offline:", kWaitMs), "offline:dave:0") << a.All();
  ASSERT_EQ(VelaRtc_LeaveChannel(engine_a), 0);
  EXPECT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
  VelaRtc_Destroy(engine_b);
  handle_b.h = nullptr;
  VelaRtc_Destroy(engine_a);
  handle_a.h = nullptr;
}

// The conference server dies during the call and comes back on its port:
// the application is told the connection is being restored, the signalling
// client reconnects and logs in again with its reconnection ticket, and the
// channel is not left.
TEST_F(EngineJoinTest, RestartedConferenceServerIsReconnected) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("e2e", "alice", R"("signalConfig":{"detectHeartbeatTimeoutInterval":250,)"
                                      R"("maxHeartbeatTimeoutTimeMs":1500})");
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
  a.Clear();
  ASSERT_TRUE(stage_->RestartConference());
  EXPECT_EQ(a.WaitFor("status:4:", kWaitMs), "status:4:1") << a.All();
  EXPECT_TRUE(stage_->conference().WaitRequest("relogin", 20000));
  EXPECT_EQ(a.Count("bye:"), 0) << a.All();
  EXPECT_EQ(a.Count("leave:"), 0) << a.All();
}

// Server settings of the reconnection tests: the heartbeat counts as lost
// after 2 s of silence; after 3 s (longer than a transport takes to
// reconnect) the signalling client stops waiting for its transports and
// hands over to a migration, whose connection time-out is 2.5 s.
constexpr int kMigrateConnectTimeoutMs = 2500;
const std::string kQuickReconnect =
    R"("signalConfig":{"detectHeartbeatTimeoutInterval":250,"maxHeartbeatTimeoutTimeMs":2000,)"
    R"("clientTransactionOptions":{"intervals":[500,500,500,500,500],"lifeTime":)" +
    std::to_string(kMigrateConnectTimeoutMs) + R"(,"waitFinishTime":500}},)" +
    R"("signalTrialConfig":{"maxReconnectTimeoutMs":3000})";

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The conference server dies for good: the transports retry in vain, the
// engine asks the scheduling service for a new server (here the same dead
// one), the migration cannot connect, and the application is told goodbye
// (4) with the rejoin's error. The engine is idle again.
TEST_F(EngineJoinTest, KilledConferenceServerEndsInByeAfterAFailedRejoin) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("e2e", "alice", kQuickReconnect);
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
  ASSERT_EQ(a.WaitFor("status:3:", kWaitMs), "status:3:4") << a.All();
  a.Clear();
  const auto killed = std::chrono::steady_clock::now();
  stage_->conference().Kill();
  EXPECT_EQ(a.WaitFor("status:4:", kWaitMs), "status:4:1") << a.All();
  ASSERT_EQ(a.WaitFor("bye:", 3 * kWaitMs), "bye:4") << a.All();
  const double bye_ms = MsSince(killed);
  std::printf("conference server killed: OnBye(4) after %.0f ms\n", bye_ms);
  // The migration waited out its connection time-out.
  EXPECT_GE(bye_ms, kMigrateConnectTimeoutMs);
  EXPECT_EQ(a.WaitFor("error:", kWaitMs), "error:16974338:signal transport connect timeout.") << a.All();
  // The rejoin asked the scheduling service for a new server.
  EXPECT_FALSE(stage_->scheduling().Requests("/v1/users/alice/link-server/").empty());
  EXPECT_EQ(a.Count("bye:"), 1) << a.All();
  EXPECT_EQ(a.Count("leave:"), 0) << a.All();

  ASSERT_TRUE(stage_->RestartConference());
  a.Clear();
  ASSERT_NO_FATAL_FAILURE(JoinAlice(engine, a, "pid-alice-2"));
}

// The conference server dies for good and the scheduling service names
// another one: the engine rejoins there ("rejoin-login") and stays in the
// channel; the heartbeat comes back, and the leave goes to the new server.
TEST_F(EngineJoinTest, KilledConferenceServerIsReplacedThroughARejoin) {
  zuv::signal::test::ConferenceFixture spare;
  ASSERT_GT(spare.port(), 0);
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("e2e", "alice", kQuickReconnect);
  stage_->AnswerRejoins("e2e", "alice", spare.host(), kQuickReconnect);
  ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
  ASSERT_EQ(a.WaitFor("status:3:", kWaitMs), "status:3:4") << a.All();
  a.Clear();
  const auto killed = std::chrono::steady_clock::now();
  stage_->conference().Kill();
  EXPECT_EQ(a.WaitFor("status:4:", kWaitMs), "status:4:1") << a.All();
  ASSERT_TRUE(spare.WaitRequest("rejoin-login", 3 * kWaitMs)) << a.All();
  EXPECT_FALSE(spare.WaitJoined("alice").empty());
  EXPECT_TRUE(WaitInCall(engine, kWaitMs));
  EXPECT_EQ(a.WaitFor("status:3:", kWaitMs), "status:3:2") << a.All();
  std::printf("conference server killed: rejoined on another server after %.0f ms\n", MsSince(killed));
  EXPECT_NE(spare.Room(JoinStage::RoomOf("e2e")).find(R"("user":"alice")"), std::string::npos);
  EXPECT_EQ(a.Count("bye:"), 0) << a.All();
  EXPECT_EQ(a.Count("error:"), 0) << a.All();

  ASSERT_EQ(engine->LeaveChannel(), 0);
  EXPECT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
  EXPECT_TRUE(spare.WaitRequest("logout", kWaitMs));
}

// The conference server comes back empty and refuses the relogin of the
// reconnected transport. The refusal is no sign of life: the application
// keeps seeing the connection lost until the engine is in the conference
// again. What follows depends on the refusal's code: none (the restarted
// server's own answer) lets the reconnection time out into a rejoin, 30112
// asks for the rejoin at once, 30113 ends the session (goodbye 4).
TEST_F(EngineJoinTest, RefusedReloginEndsInRejoinOrBye) {
  const struct {
    const char* detail;  // empty: the restarted server's own refusal
    bool rejoins;
  } cases[] = {
      {"", true},
      {"participant unknown:30112", true},
      {"participant unknown:30113", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    RecordingListener& a = NewListener();
    RtcEngine* engine = NewEngine(&a);
    ASSERT_NE(engine, nullptr);
    stage_->AnswerJoins("e2e", "alice", kQuickReconnect);
    ASSERT_EQ(Join(engine, "e2e", "alice"), 0);
    ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:e2e:alice") << a.All();
    ASSERT_EQ(a.WaitFor("status:3:", kWaitMs), "status:3:4") << a.All();
    a.Clear();
    ASSERT_TRUE(stage_->RestartConference());
    // The rejoin is answered a second later (within its 2.5 s time-out):
    // what the answer brings is not among the events counted at the request.
    stage_->conference().Rule("rejoin-login", "delay", R"("ms":1000)");
    if (*c.detail)
      stage_->conference().Rule("relogin", "refuse", std::string(R"("detail":")") + c.detail + "\"", 1);
    ASSERT_TRUE(stage_->conference().WaitRequest("relogin", kWaitMs)) << a.All();
    if (c.rejoins) {
      ASSERT_TRUE(stage_->conference().WaitRequest("rejoin-login", 3 * kWaitMs)) << a.All();
      // Nothing before the rejoin told the application the connection was
      // back.
      EXPECT_EQ(a.Count("status:3:"), 0) << a.All();
      EXPECT_FALSE(stage_->conference().WaitJoined("alice").empty());
      EXPECT_TRUE(WaitInCall(engine, kWaitMs));
      if (!*c.detail) {
        // The reconnection outlived the heartbeat: lost, then back with the
        // rejoin.
        EXPECT_EQ(a.WaitFor("status:4:", kWaitMs), "status:4:1") << a.All();
        EXPECT_EQ(a.WaitFor("status:3:", kWaitMs), "status:3:2") << a.All();
      }
      EXPECT_EQ(a.Count("bye:"), 0) << a.All();
      ASSERT_EQ(engine->LeaveChannel(), 0);
      EXPECT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
      EXPECT_TRUE(stage_->conference().WaitRequest("logout", kWaitMs));
    } else {
      EXPECT_EQ(a.WaitFor("bye:", 3 * kWaitMs), "bye:4") << a.All();
      EXPECT_EQ(stage_->conference().CountRequests("rejoin-login"), 0);
      EXPECT_EQ(a.Count("status:3:"), 0) << a.All();
      EXPECT_EQ(a.Count("leave:"), 0) << a.All();
    }
    Destroy(engine);
  }
}

// Every line the engines wrote during the run, from the log files of this
// process.
std::string LogFilesText() {
  std::string all;
  const std::string dir = WorkDir() + "/logs";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A join, a leave and a refused join hand out every secret of the stage;
// none of them reaches a log file, while the log files do hold the run.
TEST_F(EngineJoinTest, NoSecretReachesTheLogFiles) {
  RecordingListener& a = NewListener();
  RtcEngine* engine = NewEngine(&a);
  ASSERT_NE(engine, nullptr);
  stage_->AnswerJoins("secret", "alice");
  stage_->AnswerLogin("secret", "alice", "pid-alice");
  ASSERT_EQ(Join(engine, "secret", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:secret:alice") << a.All();
  ASSERT_EQ(engine->LeaveChannel(), 0);
  ASSERT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
  stage_->AnswerJoinsWith("alice", 200, R"({"code":"CLIENT_ERROR_TOKEN_INVALID","cause":"token is invalid"})");
  a.Clear();
  ASSERT_EQ(Join(engine, "secret", "alice"), 0);
  ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:33620485::") << a.All();
  Destroy(engine);

  const std::string text = LogFilesText();
  ASSERT_NE(text.find("joining channel, uid:alice"), std::string::npos) << "no log files in " << WorkDir();
  for (const std::string& secret : stage_->secrets().All()) {
    const size_t at = text.find(secret);
    EXPECT_EQ(at, std::string::npos) << secret << " logged: "
                                     << text.substr(text.rfind('\n', at) + 1, 300);
  }
  // The conference token as a whole (it names the server and the user).
  EXPECT_EQ(text.find(stage_->ConferenceToken("secret", "alice")), std::string::npos);
}

int CountEntries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
    ++n;
  return n;
}

// Server settings of the cycles: what the signalling code lets go later
// (socket.io clients, network monitors, the SDK thread) goes at once.
constexpr char kQuickRelease[] =
    R"("signalConfig":{"releaseSioClientDelayMsV2":50,"releaseNetworkMonitorDelayMs":50,)"
    R"("freeNetworkMonitorDelayMs":50},"sdkConfig":{"releaseSdkThreadDelayMs":50})";

// Twenty join/leave cycles of two engines leave no thread and no file
// descriptor behind once the engines are destroyed.
TEST_F(EngineJoinTest, JoinLeaveCyclesLeakNoThreadOrDescriptor) {
  constexpr int kCycles = 20;
  std::vector<double> join_ms;  // JoinChannel to OnJoinChannelResult of the first engine
  auto cycle = [&](int i) {
    RecordingListener& a = NewListener();
    RecordingListener& b = NewListener();
    RtcEngine* engine_a = NewEngine(&a);
    RtcEngine* engine_b = NewEngine(&b);
    ASSERT_NE(engine_a, nullptr);
    ASSERT_NE(engine_b, nullptr);
    const std::string channel = "cycle" + std::to_string(i);
    stage_->AnswerJoins(channel, "alice", kQuickRelease);
    stage_->AnswerJoins(channel, "bob", kQuickRelease);
    stage_->AnswerLogin(channel, "alice", "pid-a" + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Join(engine_a, channel, "alice"), 0);
    ASSERT_EQ(a.WaitFor("join:", kWaitMs), "join:0:" + channel + ":alice") << a.All();
    join_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    stage_->AnswerLogin(channel, "bob", "pid-b" + std::to_string(i));
    ASSERT_EQ(Join(engine_b, channel, "bob"), 0);
    ASSERT_EQ(b.WaitFor("join:", kWaitMs), "join:0:" + channel + ":bob") << b.All();
    ASSERT_EQ(engine_b->LeaveChannel(), 0);
    ASSERT_EQ(engine_a->LeaveChannel(), 0);
    EXPECT_EQ(b.WaitFor("leave:", kWaitMs), "leave:0") << b.All();
    EXPECT_EQ(a.WaitFor("leave:", kWaitMs), "leave:0") << a.All();
    Destroy(engine_b);
    Destroy(engine_a);
  };
  // The first cycle makes what lives as long as the process.
  cycle(0);
  if (HasFatalFailure())
    return;
  auto settled = [](int threads, int fds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int t = 0, f = 0;
    do {
      t = CountEntries("/proc/self/task");
      f = CountEntries("/proc/self/fd");
      if (t <= threads && f <= fds)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::make_pair(t, f);
  };
  // Baseline after the first cycle's delayed releases have run.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int threads = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");
  const auto cycles_start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kCycles; ++i) {
    cycle(i);
    if (HasFatalFailure())
      return;
  }
  const double cycle_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cycles_start).count() / kCycles;
  std::vector<double> measured(join_ms.begin() + 1, join_ms.end());
  std::sort(measured.begin(), measured.end());
  std::printf("join time over %zu joins: median %.1f ms, min %.1f ms, max %.1f ms\n", measured.size(),
              measured[measured.size() / 2], measured.front(), measured.back());
  RecordProperty("join_median_ms", static_cast<int>(measured[measured.size() / 2]));
  const auto [threads_after, fds_after] = settled(threads, fds);
  std::printf("%d cycles: %.1f ms per cycle; threads %d before, %d after; descriptors %d before, %d after\n", kCycles,
              cycle_ms, threads, threads_after, fds, fds_after);
  EXPECT_LE(threads_after, threads);
  EXPECT_LE(fds_after, fds);
}

}  // namespace
}  // namespace vela::e2e
