// The engine's channel session over fakes: a scripted scheduling service and
// a recording conference client. Every answer is delivered by the test, so
// each case decides the order of results, leaves and rejoins.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/conference/client/conference_room_info.h"
#include "sdk/conference/protector/data_sync_adapter.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_test_fakes.h"
#include "src/session/session_test_util.h"

namespace vela::rtc {
namespace {

// Each value is a distinct text, so when a search of the captured log finds one, the failing check
// names exactly which value got there.
constexpr char kAppToken[] = "APP-TOKEN-4711";
constexpr char kMediaToken[] = "MEDIA-SERVER-TOKEN-0815";
constexpr char kSessionToken[] = "SCHEDULING-SESSION-TOKEN";
constexpr char kSecurityToken[] = "LOG-SECURITY-TOKEN";
constexpr char kAccessKeyId[] = "LOG-ACCESS-KEY-ID";
constexpr char kAccessKeySecret[] = "LOG-ACCESS-KEY-SECRET";
constexpr char kTurnUser[] = "TURN-USER-NAME-77";
constexpr char kTurnCredential[] = "TURN-CREDENTIAL-99";
constexpr char kNewMediaToken[] = "REJOIN-MEDIA-TOKEN-31";

// Scheduling requests wait for the test to answer them.
class ScriptedScheduling : public SessionScheduling {
 public:
  // Keeps the arguments that the tests inspect together with the callback; the request stays open
  // until a test calls it.
  struct Join {
    std::string token;
    GslbJoinInfo info;
    std::string join_id;
    GslbClient::JoinCallback callback;
    GslbProbeConfig trace, ping;
  };
  struct Rejoin {
    std::string join_id, token, participant_id;
    GslbClient::RejoinCallback callback;
  };
  // Only records. The unnamed parameters are discarded, and the callback is not run here, so
  // JoinChannel() returns with the engine still in the joining state.
  void RequestJoin(std::weak_ptr<GslbEngineContext>, const std::string& token, const GslbJoinInfo& info,
                   const GslbDeviceInfo&, int64_t, const std::string& join_id, const std::string&, int,
                   GslbClient::JoinCallback callback, GslbProbeConfig trace, GslbProbeConfig ping) override {
    std::lock_guard<std::mutex> lock(mutex);
    joins.push_back({token, info, join_id, std::move(callback), trace, ping});
  }
  void RequestRejoin(std::weak_ptr<GslbEngineContext>, const std::string& join_id, const std::string&,
                     const std::string&, const std::string&, const std::string&, const std::string& token,
                     const std::string& participant_id, int, GslbClient::RejoinCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex);
    rejoins.push_back({join_id, token, participant_id, std::move(callback)});
  }
  // Public because the tests read joins and rejoins directly; they take this mutex themselves when
  // they do.
  std::mutex mutex;
  std::vector<Join> joins;
  std::vector<Rejoin> rejoins;
};

// A refused answer differs from an accepted one only in success and errorMsg. The remaining fields
// are filled in both cases, so the engine has to go by the flag and not by what is present.
GslbResult Answer(const std::string& join_id, bool success) {
  GslbResult a;
  a.success = success;
  a.errorMsg = success ? "" : "gslb refused the join";
  a.joinId = join_id;
  a.channelId = "room-from-answer";
  a.securityToken = kSessionToken;
  // TURN credentials and a private key sit inside JSON text here, so the log check also covers
  // values nested in a string. Level 3 turns up again in the settings passed to the client's
  // Join().
  a.staticConfig = std::string(R"({"statsConfig":{"level":3},"iceServers":[{"urls":["turn:127.0.0.1:3478"],"username":")") +
                   kTurnUser + R"(","credential":")" + kTurnCredential +
                   R"("}],"linkConfig":{"privateKey":"PRIVATE-KEY-PEM"},"arcrtcLog":{"pauseAfterLeave":true}})";
  a.logService.endpoint = "127.0.0.1:1";
  a.logService.project = "p";
  a.logService.logstore = "s";
  a.logService.credentialSecurityToken = kSecurityToken;
  a.logService.credentialExpiration = "2099";
  a.logService.accessKeyId = kAccessKeyId;
  a.logService.accessKeySecret = kAccessKeySecret;
  a.logService.storeBucket = "bucket";
  a.logService.storeEndpoint = "127.0.0.1:2";
  // These three repeat what Auth() sends, while channelId above deliberately differs from them.
  // The log session is expected to end under "chan app alice".
  a.channel = "chan";
  a.user = "alice";
  a.app = "app";
  a.token = kMediaToken;
  return a;
}

// A conference client whose session operations wait for the test.
class SessionClient : public FakeConferenceClient {
 public:
  // The base class is initialised first and receives a copy of r; only then is r moved into rec_,
  // so both hold the same recorder.
  explicit SessionClient(std::shared_ptr<Recorder> r) : FakeConferenceClient(r), rec_(std::move(r)) {}
  // Records the token, then stores both callbacks without running either. A second Join() on the
  // same client would replace callbacks that were not yet used.
  void Join(const std::string& token, const std::string& settings, JoinSuccess ok, ExceptionFailure fail) override {
    rec_->Add(Line("client:join", token));
    std::lock_guard<std::mutex> lock(mutex_);
    join_settings = settings;
    join_ok = std::move(ok);
    join_fail = std::move(fail);
  }
  void Leave(Success ok, ExceptionFailure fail) override {
    rec_->Add("client:leave");
    std::lock_guard<std::mutex> lock(mutex_);
    leave_ok = std::move(ok);
    leave_fail = std::move(fail);
  }
  // Recorded under a name of its own, which lets a test tell a silent leave from one that waits
  // for a result.
  void LeaveWithoutCallbacks() override { rec_->Add("client:leave_silent"); }
  void Migrate(const std::string& token, Success ok, ExceptionFailure fail) override {
    rec_->Add(Line("client:migrate", token));
    std::lock_guard<std::mutex> lock(mutex_);
    migrate_ok = std::move(ok);
    migrate_fail = std::move(fail);
  }
  void AddObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver>) override { rec_->Add("client:observe"); }
  // Locked because a test may set ds_client after the engine already holds this client.
  std::shared_ptr<zuv::conference::DsClient> GetDsClient() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ds_client;
  }
  void RemoveObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver>) override {
    rec_->Add("client:unobserve");
    std::function<void()> hook;
    {
      // The hook is moved out under the lock and run after it is released. A hook that blocks, as
      // in the release test, would otherwise hold up the other client calls that need mutex_. The
      // exchange also makes it run once.
      std::lock_guard<std::mutex> lock(mutex_);
      hook = std::exchange(on_unobserve, nullptr);
    }
    if (hook)
      hook();
  }
  std::mutex mutex_;
  // Runs once, inside the next RemoveObserver (the leave's first step on
  // the client).
  std::function<void()> on_unobserve;
  std::string join_settings;
  std::shared_ptr<zuv::conference::DsClient> ds_client;
  JoinSuccess join_ok;
  ExceptionFailure join_fail;
  Success leave_ok;
  ExceptionFailure leave_fail;
  Success migrate_ok;
  ExceptionFailure migrate_fail;

 private:
  std::shared_ptr<Recorder> rec_;
};

std::unique_ptr<zuv::base::Exception> Error(int type, const std::string& message) {
  return std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(type), message);
}

// The participant id "pid-self" given here is what a later rejoin request is expected to carry.
std::shared_ptr<zuv::conference::ConferenceRoomInfo> RoomInfo() {
  auto info = std::make_shared<zuv::conference::ConferenceRoomInfo>("conf-1");
  info->id = "conf-1";
  info->self_participant = zuv::conference::ParticipantImpl::Create("pid-self", "presenter", "alice", "Alice", 1);
  return info;
}

// Builds a real engine over fakes. A test drives it by calling the callbacks that scheduling_ and
// clients_ have stored, then checks the engine's state, the recorder's lines and the captured log.
class EngineSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.options.scheduling = scheduling_;
    // With this option set the leave calls it in place of the process-wide HttpDnsClient, and the
    // call becomes a line the tests can look for.
    fakes_.options.stop_http_dns_refresh = [r = fakes_.recorder] { r->Add("dns:stop"); };
    fakes_.options.create_conference_client = [this](const zuv::conference::ConferenceClientConfiguration&,
                                                     zuv::conference::LogItemSink sink) {
      // Client creation can run on the engine's task thread while the test thread reads the same
      // vectors.
      std::lock_guard<std::mutex> lock(clients_mutex_);
      // Stored before the refusal check, so a refused client still adds a sink and the indices of
      // sinks_ and clients_ can then differ.
      sinks_.push_back(std::move(sink));
      if (refuse_clients_)
        return std::shared_ptr<EngineConferenceClient>();
      auto client = std::make_shared<SessionClient>(fakes_.recorder);
      // Null unless the test set offered_ds_ earlier; a later change to offered_ds_ does not reach
      // clients that already exist.
      client->ds_client = offered_ds_;
      clients_.push_back(client);
      return std::shared_ptr<EngineConferenceClient>(client);
    };
    // The session's own settings manager, storing in a private directory.
    char pattern[] = "/tmp/vela-session-XXXXXX";
    // mkdtemp() writes the generated name over the X characters, which is why pattern is a
    // writable array. The finished name is then copied into state_dir_.
    ASSERT_TRUE(mkdtemp(pattern));
    state_dir_ = pattern;
    // Set before the default collaborators are built, so that the settings manager taken from them
    // finds the private directory and not the user's own.
    setenv("XDG_STATE_HOME", state_dir_.c_str(), 1);
    EngineCollaborators collaborators = fakes_.Collaborators();
    collaborators.settings = DefaultEngineCollaborators().settings;
    engine_ = RtcEngineImpl::Create(nullptr, collaborators, fakes_.options);
    engine_->SetEngineEventListener(&fakes_.listener);
    engine_->SetEngineEventListenerExt(&fakes_.listener);
  }
  void TearDown() override {
    // A test may already have given the engine up. When there is one it goes first, and only then
    // is the directory it stores into removed.
    if (engine_)
      fakes_.Destroy(engine_);
    std::filesystem::remove_all(state_dir_);
    unsetenv("XDG_STATE_HOME");
  }

  // The default address takes the scheduling path. Passing kDirectMediaServerAddress makes the
  // join skip scheduling altogether.
  RtcEngineAuthInfo Auth(const char* server = "https://127.0.0.1:1") {
    RtcEngineAuthInfo auth;
    auth.appId = "app";
    auth.channelId = "chan";
    auth.userId = "alice";
    auth.token = kAppToken;
    auth.gslbServer = server;
    return auth;
  }
  // Returns a copy, so a test can run the callback without the lock and even replay it after a
  // later join. At least one scheduled join must have been made, since back() needs a non-empty
  // vector.
  ScriptedScheduling::Join LastJoin() {
    std::lock_guard<std::mutex> lock(scheduling_->mutex);
    return scheduling_->joins.back();
  }
  // An index past the end gives null, so a test can assert on the pointer before using it.
  std::shared_ptr<SessionClient> Client(size_t i = 0) {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    return i < clients_.size() ? clients_[i] : nullptr;
  }
  size_t ClientCount() {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    return clients_.size();
  }
  // Answers a scheduling request; returns once the engine has handled it.
  void Deliver(const ScriptedScheduling::Join& join, bool success) {
    // The callback runs on the test's thread and passes the answer to the engine's task thread.
    // Draining that thread is what makes the checks that follow deterministic.
    join.callback(Answer(join.join_id, success));
    test::DrainThread(*engine_->task_thread());
  }
  void DeliverRejoin(const ScriptedScheduling::Rejoin& rejoin, bool success, const std::string& result) {
    rejoin.callback(rejoin.join_id, success, result);
    test::DrainThread(*engine_->task_thread());
  }
  // Joins through the scheduling path up to the joined state.
  void JoinFully() {
    // A fatal assertion leaves only this helper, not the test that called it, so the caller runs
    // on after a failed join.
    ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
    auto join = LastJoin();
    Deliver(join, true);
    ASSERT_NE(Client(), nullptr);
    // Client() is index 0, so this helper suits the first join of a test; later sessions need the
    // client at a higher index.
    Client()->join_ok(RoomInfo());
    ASSERT_EQ(engine_->GetRoomState(), kRoomJoined);
    // The callback to the application is waited for, as it can arrive after the state has changed.
    // Waiting here also keeps it from slipping in behind a later rec().Clear().
    ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult 0"));
  }
  Recorder& rec() { return *fakes_.recorder; }

  vela::base::CapturingLogSink log_;
  // Holds a pointer to log_ and so must be declared after it: members are destroyed in reverse
  // order, which removes the sink before the log it writes to.
  vela::base::ScopedLogSink scoped_log_{&log_, vela::base::LogSeverity::kVerbose};
  std::shared_ptr<ScriptedScheduling> scheduling_ = std::make_shared<ScriptedScheduling>();
  EngineFakes fakes_;
  std::shared_ptr<RtcEngineImpl> engine_;
  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<SessionClient>> clients_;
  std::vector<zuv::conference::LogItemSink> sinks_;
  bool refuse_clients_ = false;
  // The data-sync client each new conference client offers from the start.
  std::shared_ptr<zuv::conference::DsClient> offered_ds_;
  std::string state_dir_;
};

// Walks one session from join to leave result and then searches everything that was logged and
// reported for the values planted in Auth() and Answer().
TEST_F(EngineSessionTest, FullJoinAndLeaveKeepSecretsOutOfTheLog) {
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoining);
  auto join = LastJoin();
  ASSERT_EQ(join.join_id.size(), 16u);
  EXPECT_EQ(join.join_id, engine_->current_join_id());
  EXPECT_EQ(join.token, kAppToken);
  EXPECT_EQ(join.info.userName, "Alice");
  EXPECT_TRUE(join.trace.enabled && join.ping.enabled);
  EXPECT_EQ(join.ping.delayMs, 2000);
  // Only the join has been recorded so far, and its room state is "0", the state the attempt
  // started from and not the joining state it led to.
  auto records = rec().With("stats:session");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"event\":\"join\""), std::string::npos);
  EXPECT_NE(records[0].find("\"attr_roomState\":\"0\""), std::string::npos);

  Deliver(join, true);
  ASSERT_EQ(ClientCount(), 1u);
  // The conference is joined with the media token from the answer, not with the application's
  // token.
  EXPECT_TRUE(rec().Has(Line("client:join", kMediaToken)));
  EXPECT_EQ(rec().Count("stats:event {\"logCatgory\":\"room_stats\",\"module\":\"conference\",\"event\":\"join_mvx\""),
            1);
  // The merged settings carry the server's configuration.
  EXPECT_NE(Client()->join_settings.find("\"level\" : 3"), std::string::npos) << Client()->join_settings;

  Client()->join_ok(RoomInfo());
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoined);
  EXPECT_TRUE(engine_->IsInCall());
  EXPECT_TRUE(rec().Has("client:observe"));
  ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult 0"));

  EXPECT_EQ(engine_->LeaveChannel(), 0);
  EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
  EXPECT_TRUE(rec().Has("client:unobserve"));
  EXPECT_TRUE(rec().Has("client:leave"));
  EXPECT_TRUE(rec().Has("dns:stop"));
  // With a client in use the leave does not end the log session itself; OnLeaveMvxResult() does
  // that once the client has answered.
  EXPECT_EQ(rec().Count("log:end"), 0);  // waits for the leave result
  Client()->leave_ok();
  ASSERT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult 0"));
  EXPECT_TRUE(rec().Has("log:end chan app alice"));

  // The captured log of the whole session holds no secret.
  ASSERT_TRUE(log_.Contains("securityToken:*****"));
  // The masked field asserted above shows that the answer really was logged. Without it, finding
  // none of these values would prove nothing.
  for (const char* secret : {kAppToken, kMediaToken, kSessionToken, kSecurityToken, kAccessKeyId, kAccessKeySecret,
                             kTurnUser, kTurnCredential, "PRIVATE-KEY-PEM"}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
  // Nor do the records handed to the statistics reporter.
  for (const std::string& line : rec().Lines()) {
    // rfind() with position 0 is a prefix test. Only reporter lines are searched, because the fake
    // client writes its tokens into the recorder's "client:" lines on purpose.
    if (line.rfind("stats:", 0) == 0) {
      EXPECT_EQ(line.find(kAppToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kMediaToken), std::string::npos) << line;
    }
  }
}

// A second join must leave the first one alone: same join id, same state and no second scheduling
// request.
TEST_F(EngineSessionTest, JoinRefusedWhileJoiningChangesNothing) {
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  const std::string first = engine_->current_join_id();
  EXPECT_EQ(engine_->JoinChannel(Auth(), "Alice"), -1);
  EXPECT_EQ(engine_->current_join_id(), first);
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoining);
  auto records = rec().With("stats:session");
  // The refused attempt is recorded as well, with state "1" because the first join is under way.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find("\"attr_roomState\":\"1\""), std::string::npos);
  EXPECT_TRUE(log_.Contains("joining or joined, state:1, joinId:" + first));
  std::lock_guard<std::mutex> lock(scheduling_->mutex);
  EXPECT_EQ(scheduling_->joins.size(), 1u);
}

TEST_F(EngineSessionTest, InvalidIdentifiersFailTheJoin) {
  // The last row breaks all three identifiers and expects the appId message, which fixes that the
  // application id is reported ahead of the others.
  struct Case {
    const char* app;
    const char* channel;
    const char* user;
    const char* message;
  } cases[] = {
      {"app", "chan", "bad#user", "Join with invalid userId"},
      {"app", "chan", "", "Join with invalid userId"},
      {"app", "bad channel", "alice", "Join with invalid channelId"},
      {"", "bad channel", "bad#user", "Join with invalid appId"},
  };
  for (const Case& c : cases) {
    // Starts each row from an empty recorder, since the row counts its own session records.
    rec().Clear();
    RtcEngineAuthInfo auth = Auth();
    auth.appId = c.app;
    auth.channelId = c.channel;
    auth.userId = c.user;
    EXPECT_EQ(engine_->JoinChannel(auth, nullptr), -1);
    EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
    ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult " + std::to_string(kErrorJoinInvalidParameter)));
    auto bad = rec().With("stats:session");
    // Two records per refused join; the one carrying the failure text is the second.
    ASSERT_EQ(bad.size(), 2u) << c.message;
    EXPECT_NE(bad[1].find(std::string("\"attr_msg\":\"") + c.message + "\""), std::string::npos) << bad[1];
  }
  std::lock_guard<std::mutex> lock(scheduling_->mutex);
  EXPECT_TRUE(scheduling_->joins.empty());
}

TEST_F(EngineSessionTest, DirectPathJoinsTheConferenceWithTheAppToken) {
  // On the direct path the client exists as soon as JoinChannel() returns: no answer is delivered
  // and no request was made.
  ASSERT_EQ(engine_->JoinChannel(Auth(kDirectMediaServerAddress), "Alice"), 0);
  {
    std::lock_guard<std::mutex> lock(scheduling_->mutex);
    EXPECT_TRUE(scheduling_->joins.empty());
  }
  ASSERT_EQ(ClientCount(), 1u);
  // No media token is issued here, so the application's own token goes to the conference client,
  // and it still has to stay out of the log.
  EXPECT_TRUE(rec().Has(Line("client:join", kAppToken)));
  EXPECT_EQ(engine_->room_id(), "chan");
  Client()->join_ok(RoomInfo());
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoined);
  EXPECT_FALSE(log_.Contains(kAppToken));
}

TEST_F(EngineSessionTest, StaleSchedulingAnswersAreIgnored) {
  // Leave during the scheduling request: told at once; the answer finds the
  // room idle.
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  // The same answer is delivered twice below: once while the room is idle, once while a newer join
  // is waiting. The two log texts show that a different check catches each.
  auto first = LastJoin();
  // No conference client exists yet, so the leave has nothing to wait for and reports success by
  // itself.
  EXPECT_EQ(engine_->LeaveChannel(), 0);
  ASSERT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult 0"));
  Deliver(first, true);
  EXPECT_TRUE(log_.Contains("has already call leave channel, gslb joinId:" + first.join_id));
  EXPECT_EQ(ClientCount(), 0u);

  // A new join: the first answer no longer matches the join id.
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  auto second = LastJoin();
  EXPECT_NE(second.join_id, first.join_id);
  Deliver(first, true);
  EXPECT_TRUE(log_.Contains("has already call leave and join, gslb joinId:" + first.join_id));
  EXPECT_EQ(ClientCount(), 0u);
  // The stale answer must not use up the second join, which goes on waiting for its own.
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoining);

  // A failed answer ends the join and its log session.
  Deliver(second, false);
  EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
  ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult " + std::to_string(kErrorJoinChannelFailed)));
  EXPECT_TRUE(rec().Has("log:end chan app alice"));
}

TEST_F(EngineSessionTest, LeaveDuringConferenceJoinSendsTheLateClientAway) {
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  auto join = LastJoin();
  Deliver(join, true);
  ASSERT_EQ(ClientCount(), 1u);
  EXPECT_EQ(engine_->LeaveChannel(), 0);  // the client is pending, not current
  EXPECT_FALSE(rec().Has("client:leave"));
  ASSERT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult 0"));
  // The join succeeds after the leave. The application already has its leave result, so the client
  // is sent away silently and the room stays idle.
  Client()->join_ok(RoomInfo());
  EXPECT_TRUE(rec().Has("client:leave_silent"));
  EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
  EXPECT_FALSE(engine_->IsInCall());
  EXPECT_TRUE(log_.Contains("join mvx success, but wrong room state:0"));
}

TEST_F(EngineSessionTest, ConferenceJoinFailures) {
  // A code of -1 marks a row where just a non-zero result is expected; the other row compares the
  // whole line.
  struct Case {
    const char* message;
    int code;
  } cases[] = {{"task exceed limit", kErrorJoinTaskExceedLimit}, {"something else", -1}};
  for (size_t i = 0; i < 2; ++i) {
    rec().Clear();
    ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
    auto join = LastJoin();
    Deliver(join, true);
    // Clients pile up in the fixture over the rows, so row i works with the client at index i.
    ASSERT_EQ(ClientCount(), i + 1);
    // Both rows raise the same exception type, so it is the message that selects
    // kErrorJoinTaskExceedLimit.
    Client(i)->join_fail(Error(1102, cases[i].message));
    EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
    ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult"));
    auto results = rec().With("cb:OnJoinChannelResult");
    if (cases[i].code != -1)
      EXPECT_EQ(results[0], Line("cb:OnJoinChannelResult", cases[i].code, "", ""));
    else
      EXPECT_NE(results[0], "cb:OnJoinChannelResult 0  ");
    EXPECT_TRUE(rec().Has("log:end chan app alice"));
    EXPECT_EQ(rec().Count("stats:event {\"logCatgory\":\"room_stats\",\"module\":\"conference\",\"event\":\"join_failure\""),
              1);
  }
}

TEST_F(EngineSessionTest, NoConferenceClientFailsTheJoin) {
  // The factory now returns null, which the join meets only after scheduling has accepted it. That
  // is why JoinChannel() still returns 0 below.
  refuse_clients_ = true;
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  auto join = LastJoin();
  Deliver(join, true);
  EXPECT_TRUE(log_.Contains("zuv factory had been uninit, joinId:" + join.join_id));
  EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
  ASSERT_TRUE(rec().WaitFor("cb:OnJoinChannelResult " + std::to_string(kErrorJoinChannelFailed)));
  EXPECT_TRUE(rec().Has("log:end chan app alice"));
  // A new join is accepted.
  refuse_clients_ = false;
  // Shows that the failed attempt put the room back to idle; a state left at joining would refuse
  // this call with -1.
  EXPECT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
}

TEST_F(EngineSessionTest, LeaveTwiceAndFailedConferenceLeave) {
  JoinFully();
  rec().Clear();
  // The first leave makes the room idle at once, before the conference answers. The second
  // therefore takes the early return for an idle room and also gives 0.
  EXPECT_EQ(engine_->LeaveChannel(), 0);
  EXPECT_EQ(engine_->LeaveChannel(), 0);
  EXPECT_TRUE(log_.Contains("originally no in channel"));
  auto leaves = rec().With("stats:session");
  // The leave record is built before the idle check, so both calls leave one: the first with state
  // "2", the second with "0".
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_NE(leaves[0].find("\"attr_roomState\":\"2\""), std::string::npos);
  EXPECT_NE(leaves[1].find("\"attr_roomState\":\"0\""), std::string::npos);
  // The second call stops before it reaches the client, which is asked to leave once.
  EXPECT_EQ(rec().Count("client:leave"), 1);
  // The conference refuses the leave: reported as a failure.
  Client()->leave_fail(Error(1, "leave refused"));
  // The room is already idle, but the application still learns that the conference refused,
  // through result -1.
  ASSERT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult -1"));
  EXPECT_FALSE(rec().Has("cb:OnLeaveChannelResult 0"));
}

// The server ends the session (a goodbye on the observer queue starts the
// internal leave) while the application destroys the engine. The release
// waits for that leave: the client the leave sets aside goes with the
// release, before the SDK's threads do, rather than staying in the engine
// past them (its signalling client then reached a deleted thread).
TEST_F(EngineSessionTest, ReleaseWaitsForALeaveTheServerStarted) {
  JoinFully();
  // Weak, so the test can see when the last owner lets the client go without being an owner
  // itself.
  std::weak_ptr<SessionClient> client = Client();
  std::promise<void> in_leave;
  std::promise<void> open;
  // The hook is stored in a std::function, which needs a copyable callable. A shared_future can be
  // captured by copy where a plain future could not.
  std::shared_future<void> opened = open.get_future().share();
  // Parks the leave inside RemoveObserver(), at which point leaveChannelInternal() holds
  // leave_mutex_ and has not yet put the client aside.
  Client()->on_unobserve = [&in_leave, opened] {
    in_leave.set_value();
    opened.wait();
  };
  {
    // Gives up the fixture's own reference; with it the weak pointer could not expire.
    std::lock_guard<std::mutex> lock(clients_mutex_);
    clients_.clear();
  }
  // Needs its own thread because the call blocks in the hook until the test opens it.
  std::thread server_event([this] { engine_->OnServerDisconnected(3); });
  // Shutdown starts only once the leave is known to be inside the client, so the two overlap in
  // every run.
  in_leave.get_future().wait();
  auto released = std::async(std::launch::async, [this] { engine_->Shutdown(); });
  // A release that does not wait is over long before this.
  const bool released_first = released.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  // Opened after the timed check and before the joins below; the server thread cannot finish while
  // the hook is closed.
  open.set_value();
  server_event.join();
  released.get();
  EXPECT_FALSE(released_first) << "the release did not wait for the leave in progress";
  EXPECT_TRUE(client.expired()) << "the conference client outlived the engine's release";
  EXPECT_EQ(rec().Count("client:leave"), 1);
  // Shutdown() has already run, so the handle the engine keeps to itself is dropped by hand.
  // Emptying engine_ then makes TearDown() skip its own destruction.
  engine_->ResetSelfHandle();
  engine_.reset();
}

TEST_F(EngineSessionTest, LateLeaveResultKeepsTheNextSessionsLog) {
  JoinFully();
  EXPECT_EQ(engine_->LeaveChannel(), 0);
  // This join gives the engine a new join id while the first session's leave is still unanswered.
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);  // the next session
  rec().Clear();
  Client()->leave_ok();
  ASSERT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult 0"));
  // The late result still reaches the application, but its join id is no longer current, so
  // OnLeaveMvxResult() leaves the new session's log open.
  EXPECT_EQ(rec().Count("log:end"), 0);
}

TEST_F(EngineSessionTest, RejoinSuccessAndFailure) {
  // Rejoin while joining changes nothing.
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  // Rejoin needs the joined state. The failed compare-exchange reports the state it found, 1, and
  // sends no request.
  engine_->StartRejoin();
  EXPECT_TRUE(log_.Contains("start rejoin, but room state is wrong:1"));
  auto join = LastJoin();
  Deliver(join, true);
  Client()->join_ok(RoomInfo());
  ASSERT_EQ(engine_->GetRoomState(), kRoomJoined);

  engine_->StartRejoin();
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoining);
  EXPECT_FALSE(engine_->IsInCall());
  // A rejoin uses the same joining state as a join, so a join in the middle of it is refused in
  // the same way.
  EXPECT_EQ(engine_->JoinChannel(Auth(), "Alice"), -1);
  ScriptedScheduling::Rejoin rejoin;
  {
    std::lock_guard<std::mutex> lock(scheduling_->mutex);
    ASSERT_EQ(scheduling_->rejoins.size(), 1u);
    rejoin = scheduling_->rejoins[0];
  }
  // The rejoin belongs to the same session: it repeats the join id and sends the scheduling
  // session token, not the media token, with the participant id from RoomInfo().
  EXPECT_EQ(rejoin.join_id, join.join_id);
  EXPECT_EQ(rejoin.token, kSessionToken);
  EXPECT_EQ(rejoin.participant_id, "pid-self");
  DeliverRejoin(rejoin, true, kNewMediaToken);
  // The text of a successful scheduling answer is passed on unchanged as the token for Migrate().
  EXPECT_TRUE(rec().Has(Line("client:migrate", kNewMediaToken)));
  Client()->migrate_ok();
  EXPECT_EQ(engine_->GetRoomState(), kRoomJoined);
  EXPECT_FALSE(log_.Contains(kNewMediaToken));

  // A rejoin the scheduling service refuses: an engine-internal leave,
  // OnBye(4) and the error, but no leave result.
  rec().Clear();
  engine_->StartRejoin();
  {
    std::lock_guard<std::mutex> lock(scheduling_->mutex);
    // The first rejoin is still in the vector, so the new request is the last one.
    rejoin = scheduling_->rejoins.back();
  }
  DeliverRejoin(rejoin, false, "rejoin refused");
  EXPECT_EQ(engine_->GetRoomState(), kRoomIdle);
  ASSERT_TRUE(rec().WaitFor("cb:OnBye 4"));
  ASSERT_TRUE(rec().WaitFor(Line("cb:OnOccurError", kErrorJoinChannelFailed, "rejoin refused")));
  EXPECT_TRUE(rec().Has("client:leave"));
  Client()->leave_ok();
  // Checked after the client's leave has been answered: OnLeaveMvxResult() tells the application
  // only when call_from is 0.
  EXPECT_FALSE(rec().Has("cb:OnLeaveChannelResult 0"));
}

TEST_F(EngineSessionTest, QueriesAnswerNothingWithoutAClient) {
  StringArray users;
  Dictionary info;
  EXPECT_EQ(engine_->GetUserInfo("bob", info), -1);
  EXPECT_FALSE(engine_->IsUserOnline("bob"));
  engine_->GetOnlineRemoteUsers(users);
  EXPECT_EQ(users.size(), 0);
  EXPECT_FALSE(engine_->IsInCall());

  JoinFully();
  auto remote = engine_->remote_manager();
  ASSERT_NE(remote, nullptr);
  // A copy of the manager's record. The changes below have no effect until UpdateRemoteUser()
  // stores them.
  EngineRemoteUser bob = remote->GetOrAddRemoteUser("bob");
  bob.uid = "bob";
  bob.display_name = "Bob";
  bob.online = true;
  bob.camera.prefer_type = 2;
  // Preferred and subscribed levels are separate: with prefer_type 2 and levels 3 and 4
  // subscribed, "HD" is expected as the preference and "SD" as the subscription.
  bob.camera.subscribed_levels[3] = true;
  bob.camera.subscribed_levels[4] = true;
  // Each view gets mirror mode 1. The "false" expected for isCameraMirror can therefore come only
  // from both camera views being passed over. The display pointer just has to be non-null.
  const auto view = [](void* display, bool remove) {
    EngineRemoteView canvas;
    canvas.displayView = display;
    canvas.toBeRemoved = remove;
    canvas.mirrorMode = RtcEngineVideoMirrorMode(1);
    return canvas;
  };
  bob.camera_views.push_back(view(nullptr, false));  // no display view
  bob.camera_views.push_back(view(&bob, true));      // to be removed
  bob.screen_views.push_back(view(&bob, false));
  remote->UpdateRemoteUser("bob", bob);
  // Present beforehand to show that the query appends: "kept" stays at index 0 and "bob" follows.
  users.addString("kept");
  engine_->GetOnlineRemoteUsers(users);
  ASSERT_EQ(users.size(), 2);
  EXPECT_STREQ(users.at(0).c_str(), "kept");
  EXPECT_STREQ(users.at(1).c_str(), "bob");
  EXPECT_TRUE(engine_->IsUserOnline("bob"));
  EXPECT_FALSE(engine_->IsUserOnline("nobody"));
  EXPECT_FALSE(engine_->IsUserOnline(nullptr));
  EXPECT_EQ(engine_->GetUserInfo(nullptr, info), -1);
  EXPECT_EQ(engine_->GetUserInfo("nobody", info), -1);
  ASSERT_EQ(engine_->GetUserInfo("bob", info), 0);
  const std::pair<const char*, const char*> want[] = {
      {"userID", "bob"},           {"isOnline", "true"},         {"displayName", "Bob"},
      {"hasAudio", "false"},       {"requestAudio", "false"},    {"subScribedAudio", "false"},
      {"preferCameraType", "HD"},  {"subScribedCameraType", "SD"}, {"hasCameraView", "false"},
      {"isCameraMirror", "false"}, {"hasScreenView", "true"},    {"isScreenMirror", "true"},
  };
  for (const auto& [key, value] : want)
    EXPECT_STREQ(info.getStringValue(key).c_str(), value) << key;
  // With an audio stream the audio keys come from the channel audio's record.
  EngineRemoteStreamInfo audio;
  audio.stream_id = "bob-audio";
  audio.video_type = 5;
  // This stream entry is what turns hasAudio to "true"; the record had no audio in the checks
  // above.
  bob.streams[audio.stream_id] = audio;
  remote->UpdateRemoteUser("bob", bob);
  EngineRemoteUser channel = remote->GetChannelAudioUser();
  // Set on the channel audio's record and not on bob's, yet it is expected in bob's information.
  channel.audio.subscribed = true;
  remote->UpdateChannelAudioUser(channel);
  struct AudioCase {
    bool want;
    const char* request;
  };
  // Only the wish changes between the rows. requestAudio follows it, while subScribedAudio stays
  // "true" in both.
  for (const AudioCase& c : {AudioCase{true, "true"}, AudioCase{false, "false"}}) {
    remote->SetChannelAudioRequest(c.want, kChannelAudioUser);
    ASSERT_EQ(engine_->GetUserInfo("bob", info), 0);
    EXPECT_STREQ(info.getStringValue("hasAudio").c_str(), "true");
    EXPECT_STREQ(info.getStringValue("requestAudio").c_str(), c.request);
    EXPECT_STREQ(info.getStringValue("subScribedAudio").c_str(), "true");
  }

  EXPECT_EQ(engine_->LeaveChannel(), 0);
  EXPECT_EQ(engine_->GetUserInfo("bob", info), -1);
  // Leaving drops the records and the channel audio's subscription, not the
  // application's wish.
  EXPECT_EQ(remote->size(), 0u);
  EXPECT_FALSE(remote->GetChannelAudioUser().audio.subscribed);
  // The loop's last row set the wish to false, so false is also the value expected here when the
  // wish is kept.
  EXPECT_FALSE(remote->GetChannelAudioUser().audio.want_sub);
}

TEST_F(EngineSessionTest, StatisticsRelayAndClientConfiguration) {
  JoinFully();
  ASSERT_FALSE(sinks_.empty());
  std::vector<std::unique_ptr<zuv::conference::LogItem>> items;
  auto item = std::make_unique<zuv::conference::LogItem>();
  item->text = "{\"a\":1}";
  item->entries.emplace_back(2, "{\"e\":1}");
  items.push_back(std::move(item));
  // The sink was handed over when the client was created; calling it stands for the conference
  // client delivering a batch.
  sinks_[0](std::move(items));
  std::vector<std::unique_ptr<zuv::conference::LogItem>> many;
  // 2001 empty items: the size alone is what the log message checked below refers to.
  for (int i = 0; i < 2001; ++i)
    many.push_back(std::make_unique<zuv::conference::LogItem>());
  sinks_[0](std::move(many));
  EXPECT_TRUE(log_.Contains("statistics batch of 2001 items"));

  const char* urls[] = {"turn:127.0.0.1:3478"};
  // The input refers to entry, and entry to urls, by pointer, so these locals have to live through
  // both calls below.
  ConferenceClientConfigInput::IceServerEntry entry{urls, 1, "u", "c"};
  ConferenceClientConfigInput input;
  input.ice_servers = &entry;
  input.ice_server_count = 1;
  input.proxy_host = "127.0.0.1";
  input.proxy_scheme = "socks5";
  input.proxy_password = "PROXY-PASSWORD";
  engine_->SetConferenceClientConfiguration(input);
  // The same input again: one ICE server afterwards means the list is replaced and not extended.
  engine_->SetConferenceClientConfiguration(input);
  auto config = engine_->conference_client_configuration();
  EXPECT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.proxy_host, "127.0.0.1");
  EXPECT_FALSE(log_.Contains("PROXY-PASSWORD"));
}

// ---- The session's data-sync client --------------------------------------------

// A data-sync client keeping the listener contract: events are delivered
// under the lock that SetListener takes, so SetListener on another thread
// waits for a delivery in progress.
class FakeDsClient : public zuv::conference::DsClient {
 public:
  explicit FakeDsClient(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void SetListener(zuv::conference::DsClientListener* listener) override {
    // Recursive, so a listener may withdraw itself from inside an event on the same thread, while
    // other threads wait for the delivery to end.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    r_->Add(listener ? "ds:listener set" : "ds:listener null");
    listener_ = listener;
  }
  std::shared_ptr<zuv::conference::DsSession> CreateSession(int32_t, const std::string&, const std::string&) override {
    return nullptr;
  }
  int32_t DestroySession(int32_t, const std::string&) override { return -1; }
  template <class F>
  void Raise(F f) {
    // Held for the whole delivery, which is what lets SetListener() promise that nothing is still
    // running when it returns on another thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_)
      f(*listener_);
  }

 private:
  std::shared_ptr<Recorder> r_;
  std::recursive_mutex mutex_;
  zuv::conference::DsClientListener* listener_ = nullptr;
};

class EngineDataSyncTest : public EngineSessionTest {
 protected:
  // Joins with `ds_` offered by the conference client.
  void JoinWithDataSync() {
    ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
    Deliver(LastJoin(), true);
    ASSERT_GT(ClientCount(), 0u);
    // The newest client, because a test may use this helper for a second session.
    std::shared_ptr<SessionClient> client = Client(ClientCount() - 1);
    {
      // Offered after the client was created but before its join is answered, so the engine can
      // pick it up only with that answer.
      std::lock_guard<std::mutex> lock(client->mutex_);
      client->ds_client = ds_;
    }
    EXPECT_EQ(rec().Count("ds:listener set"), 0);  // not before the join
    client->join_ok(RoomInfo());
    ASSERT_EQ(engine_->GetRoomState(), kRoomJoined);
  }
  // What reached the users of the data-sync client's events, in order
  // (other components report asynchronously into the same recorder).
  std::vector<std::string> DataSyncEvents() {
    // Leaves out the hand-over and drop lines such as "rtm:set_ds 1" and "subtitle:drop_ds"; only
    // delivered events are compared.
    std::vector<std::string> out;
    for (const std::string& line : rec().Lines())
      if (line.rfind("rtm:ready", 0) == 0 || line.rfind("rtm:error", 0) == 0 ||
          line.rfind("rtm:session_", 0) == 0 || line.rfind("subtitle:create", 0) == 0 ||
          line.rfind("subtitle:close", 0) == 0)
        out.push_back(line);
    return out;
  }
  size_t DataSyncLines() { return DataSyncEvents().size(); }
  std::shared_ptr<FakeDsClient> ds_ = std::make_shared<FakeDsClient>(fakes_.recorder);
};

TEST_F(EngineDataSyncTest, TheJoinedSessionsClientReachesItsUsersAndItsEventsAreRouted) {
  JoinWithDataSync();
  // Not offered when the join started: taken with the answer.
  ASSERT_TRUE(rec().Has("rtm:set_ds 1"));
  ASSERT_TRUE(rec().Has("subtitle:set_ds 1"));
  ASSERT_TRUE(rec().Has("ds:listener set"));

  using L = zuv::conference::DsClientListener;
  rec().Clear();
  ds_->Raise([](L& l) { l.OnReady(); });
  ds_->Raise([](L& l) { l.OnError(-1001); });
  ds_->Raise([](L& l) { l.OnSessionCreate({101, "chat"}, "u"); });
  ds_->Raise([](L& l) { l.OnSessionCreate({2, "subs"}, "x"); });
  ds_->Raise([](L& l) { l.OnSessionCreate({7, "other"}, ""); });
  ds_->Raise([](L& l) { l.OnSessionClose({101, "chat"}, 31); });
  ds_->Raise([](L& l) { l.OnSessionClose({2, "subs"}, 30); });
  ds_->Raise([](L& l) { l.OnSessionClose({3, "other"}, 30); });
  // Eight events give six lines. Sessions "chat" and "subs" go to different users, and the two
  // named "other" reach nobody.
  EXPECT_EQ(DataSyncEvents(), (std::vector<std::string>{"rtm:ready", "rtm:error -1001", "rtm:session_create 101 chat",
                                                     "subtitle:create subs", "rtm:session_close 101 chat",
                                                     "subtitle:close subs"}));
}

TEST_F(EngineDataSyncTest, WithoutADataSyncClientNothingIsHandedOver) {
  JoinFully();
  EXPECT_FALSE(rec().Has("rtm:set_ds 1"));
  EXPECT_FALSE(rec().Has("subtitle:set_ds 1"));
  EXPECT_EQ(engine_->LeaveChannel(), 0);
  // The leave tells the subtitle manager to drop its client whether or not one was handed over.
  EXPECT_TRUE(rec().Has("subtitle:drop_ds"));
}

// The leave withdraws the listener before the users get their drop, and no
// event reaches them afterwards, though another thread keeps raising.
TEST_F(EngineDataSyncTest, LeaveWithdrawsTheListenerFirstAndNothingFollows) {
  JoinWithDataSync();
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    while (!stop.load()) {
      ds_->Raise([](zuv::conference::DsClientListener& l) { l.OnSessionCreate({101, "chat"}, ""); });
      std::this_thread::yield();
    }
  });
  // Makes sure events are really flowing before the leave starts; otherwise the silence afterwards
  // would prove nothing.
  ASSERT_TRUE(rec().WaitFor("rtm:session_create 101 chat"));
  EXPECT_EQ(engine_->LeaveChannel(), 0);
  // Counted as soon as the leave returns, while the other thread goes on raising for another 20
  // ms. One late delivery would change the number.
  const size_t after_leave = DataSyncLines();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  raiser.join();
  EXPECT_EQ(DataSyncLines(), after_leave);
  const int withdrawn = rec().IndexOf("ds:listener null");
  ASSERT_GE(withdrawn, 0);
  // Follows the order in leaveChannelInternal(): the listener is released, then the messaging
  // client is told, then the subtitles drop theirs.
  EXPECT_LT(withdrawn, rec().IndexOf("rtm:leave"));
  EXPECT_LT(withdrawn, rec().IndexOf("subtitle:drop_ds"));
  Client()->leave_ok();
  ASSERT_TRUE(rec().WaitFor("cb:OnLeaveChannelResult 0"));

  // The next session takes its client afresh: one ready reaches the users.
  rec().Clear();
  JoinWithDataSync();
  ds_->Raise([](zuv::conference::DsClientListener& l) { l.OnReady(); });
  // Exactly one line: a listener left over from the first session would show up as a second.
  EXPECT_EQ(rec().Count("rtm:ready"), 1);
}

TEST_F(EngineDataSyncTest, ReleaseWithdrawsTheListenerBeforeTheDrops) {
  JoinWithDataSync();
  std::shared_ptr<FakeDsClient> ds = ds_;
  // The engine is destroyed without a leave first, so the release itself has to withdraw the
  // listener.
  fakes_.Destroy(engine_);
  const int withdrawn = rec().IndexOf("ds:listener null");
  ASSERT_GE(withdrawn, 0);
  EXPECT_LT(withdrawn, rec().IndexOf("subtitle:drop_ds"));
  const size_t before = DataSyncLines();
  // With the listener withdrawn this raise delivers nothing, and so does not call into the
  // destroyed engine.
  ds->Raise([](zuv::conference::DsClientListener& l) { l.OnReady(); });
  EXPECT_EQ(DataSyncLines(), before);
}

// A leave started from inside one of the client's events (on its thread):
// the rest of that delivery reaches nobody, and nothing deadlocks.
TEST_F(EngineDataSyncTest, ALeaveInsideAnEventStopsTheRestOfIt) {
  JoinWithDataSync();
  rec().Clear();
  ds_->Raise([this](zuv::conference::DsClientListener& l) {
    EXPECT_EQ(engine_->LeaveChannel(), 0);
    // Called through the reference the delivery already holds, which bypasses the fake's null
    // check. The engine's own listener has to discard the event.
    l.OnReady();  // the engine's listener, still on the stack
  });
  EXPECT_TRUE(rec().Has("ds:listener null"));
  EXPECT_EQ(rec().Count("rtm:ready"), 0);
}

// A client offering its data-sync client from the start of the join: the
// engine listens at once, and what arrives before the join's answer reaches
// the users right after the hand-over, in order, once.
TEST_F(EngineDataSyncTest, EventsBeforeTheJoinAnswerReachTheUsersAfterTheHandOver) {
  // Set before the join, since the factory gives each client this value when it creates it.
  offered_ds_ = ds_;
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  Deliver(LastJoin(), true);
  ASSERT_TRUE(rec().Has("ds:listener set"));
  using L = zuv::conference::DsClientListener;
  // Raised as "subs", ready, "chat", all before the answer. Nothing may reach the users yet, as
  // they have not been given the client.
  ds_->Raise([](L& l) { l.OnSessionCreate({2, "subs"}, "x"); });
  ds_->Raise([](L& l) { l.OnReady(); });
  ds_->Raise([](L& l) { l.OnSessionCreate({101, "chat"}, ""); });
  EXPECT_TRUE(DataSyncEvents().empty());
  EXPECT_FALSE(rec().Has("rtm:set_ds 1"));
  Client()->join_ok(RoomInfo());
  ASSERT_EQ(engine_->GetRoomState(), kRoomJoined);
  ds_->Raise([](L& l) { l.OnSessionClose({2, "subs"}, 31); });
  // The held-back ready comes out ahead of the session events, which keep their own order: "subs"
  // before "chat". The close raised after the hand-over follows directly.
  EXPECT_EQ(DataSyncEvents(), (std::vector<std::string>{"rtm:ready", "subtitle:create subs",
                                                        "rtm:session_create 101 chat", "subtitle:close subs"}));
  EXPECT_LT(rec().IndexOf("rtm:set_ds 1"), rec().IndexOf("rtm:ready"));
  EXPECT_LT(rec().IndexOf("subtitle:set_ds 1"), rec().IndexOf("subtitle:create subs"));
  // The engine listens from the creation of the client and does not register again when the join
  // is answered.
  EXPECT_EQ(rec().Count("ds:listener set"), 1);
}

TEST_F(EngineDataSyncTest, ABrokenLinkBeforeTheJoinAnswerIsNotReady) {
  offered_ds_ = ds_;
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  Deliver(LastJoin(), true);
  using L = zuv::conference::DsClientListener;
  ds_->Raise([](L& l) { l.OnReady(); });
  // The error cancels the ready held back before it, and neither is replayed when the join is
  // answered.
  ds_->Raise([](L& l) { l.OnError(-1001); });
  Client()->join_ok(RoomInfo());
  ASSERT_EQ(engine_->GetRoomState(), kRoomJoined);
  EXPECT_TRUE(DataSyncEvents().empty());
  ds_->Raise([](L& l) { l.OnReady(); });  // the rebuilt binding
  // Only the ready raised after the hand-over is delivered, so the users do not start on a link
  // that had already failed.
  EXPECT_EQ(DataSyncEvents(), std::vector<std::string>{"rtm:ready"});
}

TEST_F(EngineDataSyncTest, AFailedJoinReleasesTheClientUnused) {
  offered_ds_ = ds_;
  ASSERT_EQ(engine_->JoinChannel(Auth(), "Alice"), 0);
  Deliver(LastJoin(), true);
  ASSERT_TRUE(rec().Has("ds:listener set"));
  ds_->Raise([](zuv::conference::DsClientListener& l) { l.OnReady(); });
  Client()->join_fail(Error(1, "refused"));
  // The failed join must withdraw the listener itself, because no leave follows it.
  EXPECT_TRUE(rec().Has("ds:listener null"));
  ds_->Raise([](zuv::conference::DsClientListener& l) { l.OnReady(); });
  // Neither the ready held back before the failure nor the one raised after it may reach the
  // users.
  EXPECT_TRUE(DataSyncEvents().empty());
  EXPECT_FALSE(rec().Has("rtm:set_ds 1"));
}

}  // namespace
}  // namespace vela::rtc
