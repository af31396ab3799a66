#include "src/rtm/rtm_client_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"
#include "src/publish/engine_remote_manager.h"
#include "src/rtm/rtm_test_fakes.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using test::FakeDsClient;
using test::FakeDsSession;
using zuv::conference::DsSessionKey;
using zuv::conference::DsSessionListener;
using zuv::conference::DsUserInfo;

String S(const std::string& text) { return String(text.c_str()); }

RtmData D(const std::string& bytes) {
  RtmData data;
  data.data = reinterpret_cast<const uint8_t*>(bytes.data());
  data.size = bytes.size();
  return data;
}

SessionPropertyData Property(int32_t action, const std::string& key, const std::string& value) {
  SessionPropertyData property;
  property.action = action;
  property.key = S(key);
  property.value = S(value);
  return property;
}

class FakeAgentClient : public RtmAgentClient {
 public:
  void SetListener(RtmAgentEventListener*) override {}
  int SendGreetingReady(const String&, const String&) override { return 0; }
  int SendInterrupt(const String&, const String&) override { return 0; }
  int SendPushToTalk(const String&, const String&, RtmAgentPushToTalkAction) override { return 0; }
};

// Records what the messaging client routes to the agent client.
class FakeAgentRouter : public RtmAgentRouter {
 public:
  explicit FakeAgentRouter(std::weak_ptr<RtmAgentSender> sender) : sender(std::move(sender)) {}

  RtmAgentClient* client() override { return &client_; }
  void SetUserId(const std::string& uid) override { Add("user " + uid); }
  bool IsAgentUser(const std::string& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return agents_.count(uid) != 0;
  }
  void OnReceive(const std::string& sessionId, const std::string& uid, bool broadcast,
                 const std::string& data) override {
    Add("recv " + sessionId + " " + uid + " " + (broadcast ? "1" : "0") + " " + data);
  }
  void OnAgentResourceUpdate(const std::string& sessionId, const std::string& rscId, int32_t action,
                             const std::string& data) override {
    Add("rsc " + sessionId + " " + rscId + " " + std::to_string(action) + " " + data);
  }

  void AddAgent(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    agents_.insert(uid);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

  const std::weak_ptr<RtmAgentSender> sender;

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  FakeAgentClient client_;
  std::mutex mutex_;
  std::set<std::string> agents_;
  std::vector<std::string> lines_;
};

class RtmClientTest : public ::testing::Test {
 protected:
  using Entries = std::vector<std::string>;

  RtmClientTest() {
    dispatcher_->SetEventListener(&engine_);
    client_ = Make(/*with_agent=*/true);
    client_->SetDsClient(ds_);
    client_->SetListener(&rtm_);
  }

  ~RtmClientTest() override {
    client_.reset();
    remote_->Stop();
    dispatcher_->Stop();
  }

  std::shared_ptr<RtmClientImpl> Make(bool with_agent) {
    RtmClientImpl::Options options;
    options.steady_now_ms = [this] { return now_.load(); };
    options.report_user_not_found = [this](const std::string& action, const std::string& pid) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(action + " " + pid);
    };
    if (with_agent) {
      options.make_agent = [this](std::weak_ptr<RtmAgentSender> sender) {
        auto router = std::make_shared<FakeAgentRouter>(std::move(sender));
        router_ = router;
        return router;
      };
    }
    auto client = std::make_shared<RtmClientImpl>(dispatcher_, remote_, std::move(options));
    client->CreateAgentClient();
    return client;
  }

  // Everything posted so far, in order; the journal starts empty again.
  Entries Take() {
    std::promise<void> done;
    EXPECT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [&] { done.set_value(); }));
    done.get_future().wait();
    Entries entries = journal_.entries();
    journal_.Clear();
    return entries;
  }

  void Ready() {
    client_->OnReady();
    Take();
  }

  // A session the client joined (answer 0 delivered); nothing left posted.
  std::shared_ptr<FakeDsSession> Joined(const std::string& id, FakeDsClient* ds = nullptr) {
    EXPECT_EQ(client_->JoinSession(S(id)), RtmResultOk) << id;
    std::shared_ptr<FakeDsSession> session = (ds ? ds : ds_.get())->session(id);
    EXPECT_NE(session, nullptr) << id;
    if (session == nullptr) return nullptr;
    session->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); });
    EXPECT_EQ(Take(), Entries{"OnJoinSessionResult(" + id + ",0)"});
    return session;
  }

  void AddUser(const std::string& uid, const std::string& pid) {
    EngineRemoteUser user = remote_->GetOrAddRemoteUser(uid);
    user.uid = uid;
    user.participant_id = pid;
    remote_->UpdateRemoteUser(uid, user);
  }

  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  const std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  const std::shared_ptr<EngineRemoteManager> remote_ = std::make_shared<EngineRemoteManager>();
  test::Journal journal_;
  test::RecordingRtmListener rtm_{&journal_, ""};
  test::RecordingEventListener engine_{&journal_, "Engine."};
  std::atomic<int64_t> now_{7'000'000};
  const std::shared_ptr<FakeDsClient> ds_ = std::make_shared<FakeDsClient>();
  std::shared_ptr<FakeAgentRouter> router_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::shared_ptr<RtmClientImpl> client_;
};

// ---- Request checks ---------------------------------------------------------------

TEST_F(RtmClientTest, SessionIdsAreCheckedBeforeReadiness) {
  struct Case {
    std::string id;
    int ready_result;
  };
  const Case cases[] = {
      {std::string(64, 'a'), RtmResultOk},
      {std::string(65, 'a'), RtmResultInvalidSessionId},
      {"", RtmResultInvalidSessionId},
      {"ab\x80", RtmResultInvalidSessionId},
      {"\xC3\xA9", RtmResultInvalidSessionId},
      {"room-1", RtmResultOk},
  };
  for (const Case& c : cases) {
    // Before the service is up a good id meets the readiness test, a bad
    // one is refused first.
    const int before_ready = c.ready_result == RtmResultOk ? RtmResultNotReady : RtmResultInvalidSessionId;
    EXPECT_EQ(client_->JoinSession(S(c.id)), before_ready) << c.id.size();
  }
  EXPECT_TRUE(ds_->created().empty());
  Ready();
  for (const Case& c : cases) EXPECT_EQ(client_->JoinSession(S(c.id)), c.ready_result) << c.id.size();
  auto created = ds_->created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].type, 101);
  EXPECT_EQ(created[0].id, std::string(64, 'a'));
  EXPECT_EQ(created[0].user_data, "");
  EXPECT_EQ(created[1].id, "room-1");
}

TEST_F(RtmClientTest, EveryOperationBeforeReadinessIsRefusedAndPostsNothing) {
  client_->OnSessionCreate({101, "s"}, "");
  EXPECT_EQ(Take(), Entries{"OnSessionCreate(s)"});
  const std::string payload = "x";
  EXPECT_EQ(client_->JoinSession(S("s")), RtmResultNotReady);
  EXPECT_EQ(client_->LeaveSession(S("s")), RtmResultNotReady);
  EXPECT_EQ(client_->CloseSession(S("s")), RtmResultNotReady);
  EXPECT_EQ(client_->SetSessionProperty(S("s"), Property(1, "k", "v")), RtmResultNotReady);
  EXPECT_EQ(client_->SendData(S("s"), S("u"), D(payload)), RtmResultNotReady);
  EXPECT_EQ(client_->BroadcastData(S("s"), D(payload)), RtmResultNotReady);
  EXPECT_EQ(static_cast<RtmAgentSender&>(*client_).SendData("s", "u", payload), RtmResultNotReady);
  auto session = ds_->session("s");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->joins + session->leaves + session->closes, 0);
  EXPECT_TRUE(session->sent().empty());
  EXPECT_TRUE(session->resources().empty());
  EXPECT_EQ(Take(), Entries{});
}

TEST_F(RtmClientTest, RequestResults) {
  Ready();
  AddUser("u1", "p1");
  auto joined = Joined("joined");
  client_->OnSessionCreate({101, "announced"}, "");  // recorded, never joined
  Take();
  const std::string one = "1";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<int()> call;
    int expected;
  };
  const Case cases[] = {
      {"leave unknown", nullptr, [&] { return client_->LeaveSession(S("nope")); }, RtmResultNoSession},
      {"close unknown", nullptr, [&] { return client_->CloseSession(S("nope")); }, RtmResultNoSession},
      {"property unknown", nullptr, [&] { return client_->SetSessionProperty(S("nope"), Property(0, "k", "v")); },
       RtmResultNoSession},
      {"send unknown", nullptr, [&] { return client_->SendData(S("nope"), S("u1"), D(one)); }, RtmResultNoSession},
      {"broadcast unknown", nullptr, [&] { return client_->BroadcastData(S("nope"), D(one)); }, RtmResultNoSession},
      {"send not joined", nullptr, [&] { return client_->SendData(S("announced"), S("u1"), D(one)); },
       RtmResultNoSession},
      {"broadcast not joined", nullptr, [&] { return client_->BroadcastData(S("announced"), D(one)); },
       RtmResultNoSession},
      {"leave not joined", nullptr, [&] { return client_->LeaveSession(S("announced")); }, RtmResultOk},
      {"property not joined", nullptr,
       [&] { return client_->SetSessionProperty(S("announced"), Property(0, "k", "v")); }, RtmResultOk},
      {"send unregistered uid", nullptr, [&] { return client_->SendData(S("joined"), S("u2"), D(one)); },
       RtmResultUserNotFound},
      {"send", nullptr, [&] { return client_->SendData(S("joined"), S("u1"), D(one)); }, RtmResultOk},
      {"send refused", [&] { joined->send_result = 11; },
       [&] { return client_->SendData(S("joined"), S("u1"), D(one)); }, RtmResultFailed},
      {"broadcast refused", nullptr, [&] { return client_->BroadcastData(S("joined"), D(one)); }, RtmResultFailed},
      {"join refused", [&] { joined->join_result = 12; }, [&] { return client_->JoinSession(S("joined")); },
       RtmResultFailed},
      {"leave refused", [&] { joined->leave_result = 1; }, [&] { return client_->LeaveSession(S("joined")); },
       RtmResultFailed},
      {"close refused", [&] { joined->close_result = 1; }, [&] { return client_->CloseSession(S("joined")); },
       RtmResultFailed},
      {"property refused", [&] { joined->resource_result = 13; },
       [&] { return client_->SetSessionProperty(S("joined"), Property(0, "k", "v")); }, RtmResultFailed},
  };
  for (const Case& c : cases) {
    if (c.arrange) c.arrange();
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  // Only the accepted send reached the channel; the refused one was tried.
  auto sent = joined->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].to, "p1");
  EXPECT_FALSE(sent[2].echo || sent[2].uniform);
  EXPECT_TRUE(sent[2].broadcast);
  // A refused property request still took its id: the next one is 3.
  joined->resource_result = 0;
  EXPECT_EQ(client_->SetSessionProperty(S("joined"), Property(0, "k", "v")), RtmResultOk);
  ASSERT_EQ(joined->resources().size(), 2u);
  EXPECT_EQ(joined->resources()[1].request_id, 3u);
  EXPECT_EQ(client_->SessionCount(), 2u);
  EXPECT_EQ(Take(), Entries{});
}

TEST_F(RtmClientTest, JoinRefusalsOfANewSession) {
  Ready();
  auto refusing = std::make_shared<FakeDsClient>();
  // No data-sync client at all.
  client_->SetDsClient(nullptr);
  EXPECT_EQ(client_->JoinSession(S("a")), RtmResultFailed);
  // No session made.
  refusing->create_sessions = false;
  client_->SetDsClient(refusing);
  EXPECT_EQ(client_->JoinSession(S("a")), RtmResultFailed);
  EXPECT_EQ(client_->SessionCount(), 0u);
  // The session's Join refuses: the record stays.
  refusing->create_sessions = true;
  EXPECT_EQ(client_->JoinSession(S("b")), RtmResultOk);
  auto b = refusing->session("b");
  b->join_result = 11;
  EXPECT_EQ(client_->JoinSession(S("b")), RtmResultFailed);
  EXPECT_EQ(b->joins, 2);
  EXPECT_EQ(refusing->created().size(), 2u);  // one per id, the second join reused it
  EXPECT_EQ(client_->SessionCount(), 1u);
  EXPECT_EQ(Take(), Entries{});
}

TEST_F(RtmClientTest, PayloadSizeLimitAndBytes) {
  Ready();
  AddUser("u1", "p1");
  client_->SetConfig(16, 60, 15000);
  auto s = Joined("s");
  const std::string exact("ab\0cdefghijklmn\0", 16);
  const std::string over(17, 'x');
  EXPECT_EQ(client_->SendData(S("s"), S("u1"), D(exact)), RtmResultOk);
  EXPECT_EQ(client_->SendData(S("s"), S("u1"), D(over)), RtmResultMessageTooLarge);
  EXPECT_EQ(client_->BroadcastData(S("s"), D(exact)), RtmResultOk);
  EXPECT_EQ(client_->BroadcastData(S("s"), D(over)), RtmResultMessageTooLarge);
  EXPECT_EQ(static_cast<RtmAgentSender&>(*client_).SendData("s", "u1", over), RtmResultMessageTooLarge);
  auto sent = s->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, exact);  // zero bytes included
  EXPECT_EQ(sent[1].data, exact);
}

TEST_F(RtmClientTest, SendRateIsOneBudgetPerSecond) {
  Ready();
  AddUser("u1", "p1");
  auto a = Joined("a");
  auto b = Joined("b");
  const std::string x = "x";
  const int64_t start = now_;
  // 60 sends in the same second, across both sessions and both operations.
  for (int i = 0; i < 60; ++i) {
    now_ = start + i * 10;
    int r = (i % 3 == 0) ? client_->BroadcastData(S(i % 2 ? "a" : "b"), D(x))
                         : client_->SendData(S(i % 2 ? "a" : "b"), S("u1"), D(x));
    ASSERT_EQ(r, 0) << i;
  }
  now_ = start + 999;
  EXPECT_EQ(client_->SendData(S("a"), S("u1"), D(x)), RtmResultRateLimited);
  EXPECT_EQ(client_->BroadcastData(S("b"), D(x)), RtmResultRateLimited);
  EXPECT_EQ(static_cast<RtmAgentSender&>(*client_).SendData("a", "u1", x), RtmResultRateLimited);
  // A second after the first send its slot is free again, one at a time.
  now_ = start + 1001;
  EXPECT_EQ(client_->SendData(S("a"), S("u1"), D(x)), RtmResultOk);
  EXPECT_EQ(client_->SendData(S("a"), S("u1"), D(x)), RtmResultRateLimited);
  now_ = start + 1011;
  EXPECT_EQ(client_->BroadcastData(S("a"), D(x)), RtmResultOk);
  EXPECT_EQ(a->sent().size() + b->sent().size(), 62u);
  // A lower limit applies at once.
  now_ = start + 5000;
  client_->SetConfig(32768, 2, 15000);
  EXPECT_EQ(client_->SendData(S("a"), S("u1"), D(x)), RtmResultOk);
  EXPECT_EQ(client_->SendData(S("a"), S("u1"), D(x)), RtmResultOk);
  EXPECT_EQ(client_->SendData(S("a"), S("u1"), D(x)), RtmResultRateLimited);
}

TEST_F(RtmClientTest, SetConfigEdgeCases) {
  struct Case {
    int maxMsgLen, qps, eventTimeout;
    int wantMaxMsgLen, wantQps, wantTimeout;
  };
  const Case cases[] = {
      {0, 10, 500, 32768, 60, 15000},     // neither limit, timeout kept
      {1024, 0, 999, 32768, 60, 15000},   // qps 0 blocks both
      {-5, -5, -1, 32768, 60, 15000},
      {1024, 10, 1000, 1024, 10, 1000},   // all three
      {1, 1, 1000000, 1, 1, 1000000},
  };
  for (const Case& c : cases) {
    auto client = Make(false);
    client->SetConfig(c.maxMsgLen, c.qps, c.eventTimeout);
    EXPECT_EQ(client->max_msg_len(), c.wantMaxMsgLen) << c.maxMsgLen << "," << c.qps << "," << c.eventTimeout;
    EXPECT_EQ(client->qps(), c.wantQps) << c.maxMsgLen << "," << c.qps;
    EXPECT_EQ(client->event_timeout_ms(), c.wantTimeout) << c.eventTimeout;
  }
}

// ---- Answers --------------------------------------------------------------------

TEST_F(RtmClientTest, JoinAnswers) {
  Ready();
  AddUser("u1", "p1");
  struct Case {
    int result;
    int reported;
    bool joined;
  };
  const Case cases[] = {{0, RtmResultOk, true},
                        {21, RtmResultNoSession, true},
                        {5, RtmResultServiceFailed, false},
                        {-1, RtmResultServiceFailed, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    ASSERT_EQ(client_->JoinSession(S(id)), RtmResultOk);
    ds_->session(id)->Emit([&](DsSessionListener& l) { l.OnJoinConfirm(c.result, "user data"); });
    EXPECT_EQ(Take(), Entries{"OnJoinSessionResult(" + id + "," + std::to_string(c.reported) + ")"}) << c.result;
    EXPECT_EQ(client_->IsSessionJoined(id), c.joined) << c.result;
    // Joined after 21 too: sends go through.
    EXPECT_EQ(client_->SendData(S(id), S("u1"), D("x")), c.joined ? RtmResultOk : RtmResultNoSession) << c.result;
  }
  EXPECT_EQ(client_->SessionCount(), 4u);
}

TEST_F(RtmClientTest, LeaveReasons) {
  Ready();
  struct Case {
    int reason;
    std::string callback;
  };
  const Case cases[] = {
      {30, "OnLeaveSessionResult(s,0)"},  {32, "OnLeaveSessionResult(s,-4)"}, {33, "OnLeaveSessionResult(s,-4)"},
      {34, "OnLeaveSessionResult(s,-4)"}, {31, "OnRemovedFromSession(s,-7)"}, {11, "OnRemovedFromSession(s,-3)"},
      {99, "OnRemovedFromSession(s,-4)"}, {0, "OnRemovedFromSession(s,-4)"},
  };
  auto s = Joined("s");
  for (const Case& c : cases) {
    s->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); });
    ASSERT_TRUE(client_->IsSessionJoined("s"));
    s->Emit([&](DsSessionListener& l) { l.OnLeave(c.reason); });
    EXPECT_EQ(Take(), (Entries{"OnJoinSessionResult(s,0)", c.callback})) << c.reason;
    EXPECT_FALSE(client_->IsSessionJoined("s")) << c.reason;
    EXPECT_EQ(client_->SessionCount(), 1u) << c.reason;
  }
}

TEST_F(RtmClientTest, CloseAnswerErasesTheSession) {
  Ready();
  for (int result : {0, 7}) {
    auto s = Joined("s");
    ASSERT_EQ(client_->CloseSession(S("s")), RtmResultOk);
    EXPECT_EQ(s->closes, 1);
    s->Emit([&](DsSessionListener& l) { l.OnCloseConfirm(result); });
    const int reported = result == 0 ? RtmResultOk : RtmResultServiceFailed;
    EXPECT_EQ(Take(), Entries{"OnCloseSessionResult(s," + std::to_string(reported) + ")"});
    EXPECT_EQ(client_->SessionCount(), 0u);
    // The record's channel let the session go.
    EXPECT_FALSE(s->has_listener());
    EXPECT_EQ(client_->LeaveSession(S("s")), RtmResultNoSession);
  }
}

TEST_F(RtmClientTest, AnswersForUnknownSessionsPostNothing) {
  Ready();
  client_->OnJoinConfirm("x", 0, "");
  client_->OnLeave("x", 30);
  client_->OnCloseConfirm("x", 0);
  client_->OnResourceUpdateConfirm("x", "k", 1, 0);
  client_->OnResourceUpdateNotify("x", "k", 1, "v");
  client_->OnUserInfoUpdate("x", {{0, "p1"}});
  client_->OnReceive("x", "p1", false, "data");
  EXPECT_EQ(Take(), Entries{});
  EXPECT_EQ(client_->PendingEventCount(), 0u);
}

TEST_F(RtmClientTest, ServerAnnouncedSessions) {
  Ready();
  AddUser("u1", "p1");
  client_->OnSessionCreate({2, "sub"}, "");  // another session type: not this client's
  client_->OnSessionCreate({101, "s"}, "");
  client_->OnSessionCreate({101, "s"}, "");  // already recorded: posted again, no second session
  EXPECT_EQ(Take(), (Entries{"OnSessionCreate(s)", "OnSessionCreate(s)"}));
  ASSERT_EQ(ds_->created().size(), 1u);
  EXPECT_EQ(client_->SessionCount(), 1u);
  // No events before the application joins.
  auto s = ds_->session("s");
  s->Emit([](DsSessionListener& l) { l.OnReceive("p1", false, "early"); });
  s->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); });
  EXPECT_EQ(Take(), Entries{});
  EXPECT_FALSE(client_->IsSessionJoined("s"));
  // Joining the recorded session uses its channel.
  ASSERT_EQ(client_->JoinSession(S("s")), RtmResultOk);
  EXPECT_EQ(s->joins, 1);
  s->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p1", true, "late"); });
  EXPECT_EQ(Take(), (Entries{"OnJoinSessionResult(s,0)", "OnMessage(s,u1,true,late,4)"}));
  // Closed by the server: erased, posted; an unknown id is posted too.
  client_->OnSessionClose({2, "sub"}, "");
  client_->OnSessionClose({101, "s"}, "closed");
  client_->OnSessionClose({101, "other"}, "closed");
  EXPECT_EQ(Take(), (Entries{"OnSessionClose(s)", "OnSessionClose(other)"}));
  EXPECT_EQ(client_->SessionCount(), 0u);
  EXPECT_FALSE(s->has_listener());
  // Without a data-sync client nothing is recorded, the event still posted.
  client_->SetDsClient(nullptr);
  client_->OnSessionCreate({101, "t"}, "");
  EXPECT_EQ(Take(), Entries{"OnSessionCreate(t)"});
  EXPECT_EQ(client_->SessionCount(), 0u);
}

TEST_F(RtmClientTest, ServiceStateTransitionsPostOnce) {
  client_->OnError(3);  // not ready: nothing
  client_->HandleWhenRejoin();
  client_->OnReady();
  client_->OnReady();
  client_->HandleWhenRejoinSuccess();
  client_->OnError(5);
  client_->OnError(5);
  client_->HandleWhenRejoinSuccess();
  client_->HandleWhenRejoin();
  client_->HandleWhenRejoin();
  client_->OnReady();
  EXPECT_EQ(Take(), (Entries{"OnRtmServerStateChanged(1,0)", "OnRtmServerStateChanged(0,-4)",
                             "OnRtmServerStateChanged(1,0)", "OnRtmServerStateChanged(0,-4)",
                             "OnRtmServerStateChanged(1,0)"}));
  // A listener set while ready learns the state at once.
  test::RecordingRtmListener second(&journal_, "Second.");
  client_->SetListener(&second);
  EXPECT_EQ(Take(), Entries{"Second.OnRtmServerStateChanged(1,0)"});
  client_->SetListener(&rtm_);
  Take();
  // Reset clears readiness silently.
  client_->Reset();
  EXPECT_FALSE(client_->ready());
  client_->SetListener(&rtm_);
  EXPECT_EQ(Take(), Entries{});
  client_->OnReady();
  EXPECT_EQ(Take(), Entries{"OnRtmServerStateChanged(1,0)"});
}

// ---- Properties -------------------------------------------------------------------

TEST_F(RtmClientTest, PropertyRequestsAndAnswers) {
  Ready();
  auto s = Joined("s");
  ASSERT_EQ(client_->SetSessionProperty(S("s"), Property(2, "color", "blue")), RtmResultOk);
  ASSERT_EQ(client_->SetSessionProperty(S("s"), Property(3, "size", "")), RtmResultOk);
  auto resources = s->resources();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].id, "color");
  EXPECT_EQ(resources[0].action, 2);
  EXPECT_EQ(resources[0].data, "blue");
  EXPECT_EQ(resources[0].request_id, 1u);
  EXPECT_EQ(resources[1].request_id, 2u);
  s->Emit([](DsSessionListener& l) { l.OnResourceUpdateConfirm("color", 1, 0); });
  s->Emit([](DsSessionListener& l) { l.OnResourceUpdateConfirm("size", 2, 13); });
  EXPECT_EQ(Take(), (Entries{"OnSessionPropertySettingResult(s,color,0)", "OnSessionPropertySettingResult(s,size,-7)"}));

  // A key that is not UTF-8 is refused here, with no request left open and
  // no id taken.
  EXPECT_EQ(client_->SetSessionProperty(S("s"), Property(1, "bad\xC3(", "v")), RtmResultFailed);
  EXPECT_EQ(client_->SetSessionProperty(S("s"), Property(1, "\xED\xA0\x80", "v")), RtmResultFailed);  // a surrogate
  EXPECT_EQ(client_->SetSessionProperty(S("s"), Property(1, "\xC0\xAF", "v")), RtmResultFailed);      // overlong
  EXPECT_EQ(s->resources().size(), 2u);
  ASSERT_EQ(client_->SetSessionProperty(S("s"), Property(1, "caf\xC3\xA9", "v")), RtmResultOk);
  EXPECT_EQ(s->resources().back().request_id, 3u);

  // After a reset the counter starts again at 1; the open request 3 gets -4.
  client_->Reset();
  EXPECT_EQ(Take(), (Entries{"OnSessionPropertySettingResult(s,caf\xC3\xA9,-4)", "OnRemovedFromSession(s,-4)"}));
  client_->SetDsClient(ds_);
  Ready();
  auto again = Joined("t");
  ASSERT_EQ(client_->SetSessionProperty(S("t"), Property(0, "k", "v")), RtmResultOk);
  EXPECT_EQ(again->resources().back().request_id, 1u);
}

TEST_F(RtmClientTest, PropertyNoticesAndAgentResources) {
  Ready();
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnResourceUpdateNotify("color", 4, "green"); });
  s->Emit([](DsSessionListener& l) { l.OnResourceUpdateNotify("com.velatalk.rtm.agent", 1, "{}"); });
  s->Emit([](DsSessionListener& l) { l.OnResourceUpdateNotify("com.velatalk.rtm.agent.agent_id.bot", 2, "bot"); });
  s->Emit([](DsSessionListener& l) { l.OnResourceUpdateNotify("com.velatalk.rtm.agen", 3, "not agent"); });
  EXPECT_EQ(Take(), (Entries{"OnSessionPropertyUpdate(s,4,color,green)",
                             "OnSessionPropertyUpdate(s,3,com.velatalk.rtm.agen,not agent)"}));
  EXPECT_EQ(router_->Take(),
            (std::vector<std::string>{"rsc s com.velatalk.rtm.agent 1 {}", "rsc s com.velatalk.rtm.agent.agent_id.bot 2 bot"}));
}

// ---- Members and data --------------------------------------------------------------------

TEST_F(RtmClientTest, MembersAndDataOfKnownUsers) {
  Ready();
  AddUser("u1", "p1");
  AddUser("u2", "p2");
  client_->SetConfig(8, 60, 15000);
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) {
    l.OnUserInfoUpdate({DsUserInfo{true, "p1"}, DsUserInfo{false, "p2"}, DsUserInfo{false, "gone"}});
  });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p1", false, std::string("a\0b", 3)); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p2", true, "12345678"); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p2", true, "123456789"); });  // over maxMsgLen: dropped
  EXPECT_EQ(Take(), (Entries{"OnSessionRemoteUserJoin(s,u1)", "OnSessionRemoteUserLeave(s,u2)",
                             std::string("OnMessage(s,u1,false,a\0b,3)", 27), "OnMessage(s,u2,true,12345678,8)"}));
  // A member that left before the conference knew it is only logged; an
  // oversized message from an unknown participant is not queued either.
  s->Emit([](DsSessionListener& l) { l.OnReceive("p9", true, "123456789"); });
  EXPECT_EQ(client_->PendingEventCount(), 0u);
}

// ---- Pending events -------------------------------------------------------------------

TEST_F(RtmClientTest, PendingEventsResolvedWhenTheParticipantJoinsLater) {
  Ready();
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnUserInfoUpdate({DsUserInfo{true, "p7"}}); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p7", true, "hello"); });
  EXPECT_EQ(client_->PendingEventCount(), 2u);
  now_ += 2000;
  EXPECT_EQ(Take(), Entries{});
  AddUser("u7", "p7");
  client_->HandleWhenParticipantJoined("u7", "p7");
  EXPECT_EQ(Take(), (Entries{"OnSessionRemoteUserJoin(s,u7)", "OnMessage(s,u7,true,hello,5)"}));
  EXPECT_EQ(client_->PendingEventCount(), 0u);
  // Delivered once: a second notice finds nothing.
  client_->HandleWhenParticipantJoined("u7", "p7");
  EXPECT_EQ(Take(), Entries{});
}

// The engine reports a participant before its own record of the user is
// written (that write is posted to its remote-user thread): a member notice
// or message that misses the record then is delivered at once, not queued
// for a report that already came and then dropped as "user not found".
TEST_F(RtmClientTest, EventsOfAParticipantReportedBeforeItsRecordAreDeliveredAtOnce) {
  Ready();
  auto s = Joined("s");
  client_->HandleWhenParticipantJoined("u8", "p8");
  s->Emit([](DsSessionListener& l) { l.OnUserInfoUpdate({DsUserInfo{true, "p8"}}); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p8", false, "hi"); });
  EXPECT_EQ(Take(), (Entries{"OnSessionRemoteUserJoin(s,u8)", "OnMessage(s,u8,false,hi,2)"}));
  EXPECT_EQ(client_->PendingEventCount(), 0u);
  // Once it left, its events wait again for a report.
  client_->HandleWhenParticipantLeft("u8", "p8");
  s->Emit([](DsSessionListener& l) { l.OnReceive("p8", false, "late"); });
  EXPECT_EQ(Take(), Entries{});
  EXPECT_EQ(client_->PendingEventCount(), 1u);
}

TEST_F(RtmClientTest, PendingEventsExpireAfterTheEventTimeout) {
  client_->SetConfig(32768, 60, 1000);
  Ready();
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnReceive("pm", false, "lost"); });
  s->Emit([](DsSessionListener& l) { l.OnUserInfoUpdate({DsUserInfo{true, "pj"}}); });
  s->Emit([](DsSessionListener& l) { l.OnUserInfoUpdate({DsUserInfo{true, "pk"}}); });
  ASSERT_EQ(client_->PendingEventCount(), 3u);
  now_ += 1000;
  // The checker runs on the remote manager's thread one timeout later.
  ASSERT_TRUE(testing::WaitUntil([&] { return client_->PendingEventCount() == 0; }, 5000));
  // Member joins report the engine error and the statistics event; the
  // message goes silently.
  EXPECT_EQ(Take(), (Entries{"Engine.OnOccurError(17367297,Remote user not found)",
                             "Engine.OnOccurError(17367297,Remote user not found)"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"user_update pj", "user_update pk"}));
  // Nothing left for a late participant notice.
  client_->HandleWhenParticipantJoined("um", "pm");
  EXPECT_EQ(Take(), Entries{});
}

TEST_F(RtmClientTest, AnUnresolvedHeadHoldsLaterEvents) {
  client_->SetConfig(32768, 60, 1000);
  Ready();
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnReceive("pa", false, "first"); });
  now_ += 500;
  s->Emit([](DsSessionListener& l) { l.OnReceive("pb", false, "second"); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("pc", false, "third"); });
  client_->HandleWhenParticipantJoined("ub", "pb");
  EXPECT_EQ(Take(), Entries{});
  EXPECT_EQ(client_->PendingEventCount(), 3u);
  // The head resolved: it and the resolved one behind it go, in order; the
  // third waits.
  client_->HandleWhenParticipantJoined("ua", "pa");
  EXPECT_EQ(Take(), (Entries{"OnMessage(s,ua,false,first,5)", "OnMessage(s,ub,false,second,6)"}));
  EXPECT_EQ(client_->PendingEventCount(), 1u);
  // A head that expires lets the resolved event behind it through.
  s->Emit([](DsSessionListener& l) { l.OnReceive("pd", false, "fourth"); });
  client_->HandleWhenParticipantJoined("ud", "pd");
  EXPECT_EQ(Take(), Entries{});
  now_ += 1000;
  ASSERT_TRUE(testing::WaitUntil([&] { return client_->PendingEventCount() == 0; }, 5000));
  EXPECT_EQ(Take(), Entries{"OnMessage(s,ud,false,fourth,6)"});
}

// The checker runs by the soonest time a queued event needs, even when one
// is already due later: here the time-out shrank after the first event
// armed it 15 s ahead, and both events expire one new time-out after they
// came, not when the first arming comes due.
TEST_F(RtmClientTest, AnEarlierExpiryIsCheckedThoughALaterCheckIsArmed) {
  client_->SetConfig(32768, 60, 15000);
  Ready();
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnReceive("pa", false, "one"); });
  client_->SetConfig(32768, 60, 1000);
  s->Emit([](DsSessionListener& l) { l.OnReceive("pb", false, "two"); });
  ASSERT_EQ(client_->PendingEventCount(), 2u);
  now_ += 1000;
  EXPECT_TRUE(testing::WaitUntil([&] { return client_->PendingEventCount() == 0; }, 5000))
      << client_->PendingEventCount() << " still queued";
  client_->HandleWhenParticipantJoined("ua", "pa");
  client_->HandleWhenParticipantJoined("ub", "pb");
  EXPECT_EQ(Take(), Entries{});
}

TEST_F(RtmClientTest, AParticipantLeavingTakesItsPendingEvents) {
  client_->SetConfig(32768, 60, 1000);
  Ready();
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnReceive("pa", false, "one"); });
  s->Emit([](DsSessionListener& l) { l.OnUserInfoUpdate({DsUserInfo{true, "pa"}}); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("pb", false, "two"); });
  client_->HandleWhenParticipantLeft("ua", "pa");
  EXPECT_EQ(client_->PendingEventCount(), 1u);
  client_->HandleWhenParticipantJoined("ua", "pa");
  client_->HandleWhenParticipantJoined("ub", "pb");
  // No error for the member join that left with its participant.
  EXPECT_EQ(Take(), Entries{"OnMessage(s,ub,false,two,3)"});
  now_ += 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the armed checker finds nothing
  EXPECT_EQ(Take(), Entries{});
  EXPECT_TRUE(Reports().empty());
}

TEST_F(RtmClientTest, PendingQueueBounds) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  Ready();
  auto s = Joined("s");
  // Count bound: the 1001st event drops the oldest.
  for (int i = 0; i <= 1000; ++i)
    s->Emit([&](DsSessionListener& l) { l.OnReceive("p" + std::to_string(i), false, "m" + std::to_string(i)); });
  EXPECT_EQ(client_->PendingEventCount(), 1000u);
  EXPECT_EQ(sink.LinesContaining("oldest dropped").size(), 1u);
  client_->HandleWhenParticipantJoined("u0", "p0");  // gone: it would be the head
  EXPECT_EQ(Take(), Entries{});
  client_->HandleWhenParticipantJoined("u1", "p1");
  EXPECT_EQ(Take(), Entries{"OnMessage(s,u1,false,m1,2)"});
  client_->Reset();
  EXPECT_EQ(client_->PendingEventCount(), 0u);

  // Byte bound: four messages of nearly 1 MiB fit, a fifth drops the oldest.
  client_->SetDsClient(ds_);
  client_->SetConfig(1 << 20, 60, 15000);
  Ready();
  auto t = Joined("t");
  const std::string big((1 << 20) - 64, 'b');
  for (int i = 0; i < 5; ++i) t->Emit([&](DsSessionListener& l) { l.OnReceive("q" + std::to_string(i), false, big); });
  EXPECT_EQ(client_->PendingEventCount(), 4u);
  EXPECT_EQ(sink.LinesContaining("oldest dropped").size(), 2u);
  client_->HandleWhenParticipantJoined("v0", "q0");
  EXPECT_EQ(Take(), Entries{});
  client_->HandleWhenParticipantJoined("v1", "q1");
  auto entries = Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("OnMessage(t,v1,false,bbb", 0), 0u);
}

// ---- Handle change and reset --------------------------------------------------------------

struct DropVariant {
  const char* name;
  bool reset;  // else a new data-sync client
};
void PrintTo(const DropVariant& variant, std::ostream* os) { *os << variant.name; }

class RtmClientDropTest : public RtmClientTest, public ::testing::WithParamInterface<DropVariant> {};

TEST_P(RtmClientDropTest, OutstandingRequestsGetMinusFourOnceAndNothingAfter) {
  Ready();
  AddUser("u1", "p1");
  auto s1 = Joined("s1");
  ASSERT_EQ(client_->LeaveSession(S("s1")), RtmResultOk);
  ASSERT_EQ(client_->SetSessionProperty(S("s1"), Property(1, "k1", "v")), RtmResultOk);
  ASSERT_EQ(client_->JoinSession(S("s2")), RtmResultOk);  // no answer yet
  auto s2 = ds_->session("s2");
  auto s3 = Joined("s3");
  ASSERT_EQ(client_->SetSessionProperty(S("s3"), Property(1, "k3", "v")), RtmResultOk);
  s3->Emit([](DsSessionListener& l) { l.OnResourceUpdateConfirm("k3", 2, 0); });  // answered
  EXPECT_EQ(Take(), Entries{"OnSessionPropertySettingResult(s3,k3,0)"});
  auto s4 = Joined("s4");
  ASSERT_EQ(client_->CloseSession(S("s4")), RtmResultOk);
  client_->OnSessionCreate({101, "s5"}, "");  // recorded only
  s1->Emit([](DsSessionListener& l) { l.OnReceive("px", false, "pending"); });
  EXPECT_EQ(Take(), Entries{"OnSessionCreate(s5)"});
  ASSERT_EQ(client_->PendingEventCount(), 1u);
  const int calls = ds_->calls;

  auto next = std::make_shared<FakeDsClient>();
  if (GetParam().reset)
    client_->Reset();
  else
    client_->SetDsClient(next);
  EXPECT_EQ(Take(), (Entries{"OnLeaveSessionResult(s1,-4)", "OnSessionPropertySettingResult(s1,k1,-4)",
                             "OnRemovedFromSession(s1,-4)", "OnJoinSessionResult(s2,-4)",
                             "OnRemovedFromSession(s3,-4)", "OnCloseSessionResult(s4,-4)",
                             "OnRemovedFromSession(s4,-4)"}));
  EXPECT_EQ(client_->SessionCount(), 0u);
  EXPECT_EQ(client_->PendingEventCount(), 0u);
  // The old client was not called, its sessions not driven, and none of
  // them reaches the messaging client any more.
  EXPECT_EQ(ds_->calls, calls);
  for (const auto& s : {s1, s2, s3, s4}) {
    EXPECT_FALSE(s->has_listener());
    EXPECT_EQ(s->closes, s == s4 ? 1 : 0);
  }
  // Late answers for the dropped sessions post nothing.
  client_->OnJoinConfirm("s2", 0, "");
  client_->OnLeave("s1", 30);
  client_->OnCloseConfirm("s4", 0);
  client_->OnResourceUpdateConfirm("s1", "k1", 1, 0);
  client_->OnReceive("s3", "p1", false, "late");
  client_->HandleWhenParticipantJoined("ux", "px");
  EXPECT_EQ(Take(), Entries{});

  if (GetParam().reset) {
    EXPECT_FALSE(client_->ready());
    EXPECT_EQ(client_->GetDsClient(), nullptr);
    EXPECT_EQ(client_->JoinSession(S("s1")), RtmResultNotReady);
  } else {
    EXPECT_TRUE(client_->ready());
    EXPECT_EQ(client_->GetDsClient(), next);
    EXPECT_EQ(client_->JoinSession(S("s1")), RtmResultOk);
    EXPECT_NE(next->session("s1"), nullptr);
    EXPECT_EQ(ds_->calls, calls);
  }
  // A second drop has nothing left to report but the new join.
  client_->Reset();
  EXPECT_EQ(Take(), GetParam().reset ? Entries{} : Entries{"OnJoinSessionResult(s1,-4)"});
}

INSTANTIATE_TEST_SUITE_P(Drops, RtmClientDropTest,
                         ::testing::Values(DropVariant{"Reset", true}, DropVariant{"HandleChange", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The handle stays, its binding moves to a new participant (a rejoin with
// a new identity): the old binding's sessions end as at a handle change,
// and the rejoin's success does not make the service usable before the new
// binding says it is ready.
TEST_F(RtmClientTest, ARebindEndsTheSessionsAndReadinessWaitsForTheNewBinding) {
  Ready();
  AddUser("u1", "p1");
  auto s1 = Joined("s1");
  ASSERT_EQ(client_->JoinSession(S("s2")), RtmResultOk);  // no answer yet
  client_->HandleWhenRejoin();
  EXPECT_EQ(Take(), Entries{"OnRtmServerStateChanged(0,-4)"});
  const int calls = ds_->calls;
  ds_->Rebind();
  // The new binding refused: seen at that error.
  client_->OnError(403);
  EXPECT_EQ(Take(), (Entries{"OnRemovedFromSession(s1,-4)", "OnJoinSessionResult(s2,-4)"}));
  EXPECT_EQ(client_->SessionCount(), 0u);
  EXPECT_FALSE(s1->has_listener());
  EXPECT_EQ(ds_->calls, calls);
  s1->Emit([](DsSessionListener& l) { l.OnReceive("p1", false, "late"); });
  client_->HandleWhenRejoinSuccess();
  EXPECT_EQ(Take(), Entries{});
  EXPECT_FALSE(client_->ready());
  EXPECT_EQ(client_->JoinSession(S("s1")), RtmResultNotReady);
  // Attached: ready once, and a join makes a session of the new binding.
  client_->OnReady();
  client_->HandleWhenRejoinSuccess();
  EXPECT_EQ(Take(), Entries{"OnRtmServerStateChanged(1,0)"});
  ASSERT_EQ(client_->JoinSession(S("s1")), RtmResultOk);
  EXPECT_NE(ds_->session("s1"), s1);
  EXPECT_EQ(Take(), Entries{});

  // A rebind while ready, first seen at a join: the service is lost until
  // the new binding's readiness.
  ds_->Rebind();
  EXPECT_EQ(client_->JoinSession(S("s3")), RtmResultNotReady);
  EXPECT_EQ(Take(), (Entries{"OnJoinSessionResult(s1,-4)", "OnRtmServerStateChanged(0,-4)"}));
  client_->OnReady();
  EXPECT_EQ(Take(), Entries{"OnRtmServerStateChanged(1,0)"});
  // Without a rebind, a rejoin's success restores readiness by itself.
  client_->HandleWhenRejoin();
  client_->HandleWhenRejoinSuccess();
  EXPECT_EQ(Take(), (Entries{"OnRtmServerStateChanged(0,-4)", "OnRtmServerStateChanged(1,0)"}));
}

TEST_F(RtmClientTest, SameHandleAgainKeepsEverything) {
  Ready();
  auto s = Joined("s");
  client_->SetDsClient(ds_);
  EXPECT_EQ(Take(), Entries{});
  EXPECT_TRUE(client_->IsSessionJoined("s"));
  EXPECT_TRUE(s->has_listener());
}

// ---- Agent routing ------------------------------------------------------------------------

TEST_F(RtmClientTest, AgentDataGoesToTheAgentRouterOnly) {
  ASSERT_NE(router_, nullptr);
  EXPECT_NE(client_->GetAgentClient(), nullptr);
  EXPECT_EQ(client_->GetAgentClient(), router_->client());
  Ready();
  AddUser("bot", "pbot");
  AddUser("u1", "p1");
  router_->AddAgent("bot");
  auto s = Joined("s");
  s->Emit([](DsSessionListener& l) { l.OnReceive("pbot", true, "{\"agent\":1}"); });
  s->Emit([](DsSessionListener& l) { l.OnReceive("p1", false, "human"); });
  // An agent's data that comes before its participant is known waits and
  // still goes to the router; so does one whose participant is resolved
  // after the agent resource named it.
  s->Emit([](DsSessionListener& l) { l.OnReceive("pbot2", false, "early"); });
  router_->AddAgent("bot2");
  AddUser("bot2", "pbot2");
  client_->HandleWhenParticipantJoined("bot2", "pbot2");
  EXPECT_EQ(Take(), Entries{"OnMessage(s,u1,false,human,5)"});
  EXPECT_EQ(router_->Take(), (std::vector<std::string>{"recv s bot 1 {\"agent\":1}", "recv s bot2 0 early"}));

  // The agent client sends through the messaging client.
  std::shared_ptr<RtmAgentSender> sender = router_->sender.lock();
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->SendData("s", "bot", "to agent"), RtmResultOk);
  EXPECT_EQ(sender->SendData("s", "nobody", "x"), RtmResultUserNotFound);
  EXPECT_EQ(sender->SendData("nope", "bot", "x"), RtmResultNoSession);
  ASSERT_EQ(s->sent().size(), 1u);
  EXPECT_EQ(s->sent()[0].to, "pbot");
  EXPECT_EQ(s->sent()[0].data, "to agent");
  client_->SetAgentUserId("me");
  EXPECT_EQ(router_->Take(), std::vector<std::string>{"user me"});
}

TEST_F(RtmClientTest, WithoutAnAgentFactoryThereIsNoAgentClient) {
  auto client = Make(false);
  EXPECT_EQ(client->GetAgentClient(), nullptr);
  client->SetAgentUserId("me");  // nothing to forward to
  auto ds = std::make_shared<FakeDsClient>();
  client->SetDsClient(ds);
  client->OnReady();
  ASSERT_EQ(client->JoinSession(S("s")), RtmResultOk);
  ds->session("s")->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); });
  ds->session("s")->Emit([](DsSessionListener& l) { l.OnResourceUpdateNotify("com.velatalk.rtm.agent", 1, "{}"); });
  // Agent resources stay away from the listener even without an agent client.
  EXPECT_EQ(Take(), (Entries{"OnRtmServerStateChanged(1,0)", "OnJoinSessionResult(s,0)"}));
}

// ---- Logs ------------------------------------------------------------------------------

TEST_F(RtmClientTest, LogsCarryLengthsNotPayloadsOrValues) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kVerbose);
  const std::string payload = "PAYLOAD-SECRET-0123";
  const std::string value = "VALUE-SECRET-4567";
  Ready();
  AddUser("u1", "p1");
  auto s = Joined("s");
  ASSERT_EQ(client_->SendData(S("s"), S("u1"), D(payload)), RtmResultOk);
  ASSERT_EQ(client_->BroadcastData(S("s"), D(payload)), RtmResultOk);
  ASSERT_EQ(client_->SetSessionProperty(S("s"), Property(1, "key1", value)), RtmResultOk);
  s->Emit([&](DsSessionListener& l) { l.OnReceive("p1", false, payload); });
  s->Emit([&](DsSessionListener& l) { l.OnReceive("p2", true, payload); });
  s->Emit([&](DsSessionListener& l) { l.OnResourceUpdateNotify("com.velatalk.rtm.agent", 1, value); });
  s->Emit([&](DsSessionListener& l) { l.OnResourceUpdateNotify("key2", 1, value); });
  client_->SetConfig(8, 60, 15000);
  s->Emit([&](DsSessionListener& l) { l.OnReceive("p1", false, payload); });  // over the limit
  client_->HandleWhenParticipantJoined("u2", "p2");
  Take();
  EXPECT_TRUE(sink.Contains("OnReceive error, msg: 19 bytes, cannot find pid: p2"));
  EXPECT_TRUE(sink.Contains("DeliverPendingEvent, eventType: 1, pid: p2, msg: 19 bytes"));
  EXPECT_TRUE(sink.Contains("SetSessionProperty, key: key1, value: 17 bytes, action: 1, reqId : 1"));
  EXPECT_TRUE(sink.Contains("OnResourceUpdateNotify rscId: key2, action: 1, data: 17 bytes"));
  size_t ours = 0;
  for (const base::LogRecord& record : sink.records()) {
    if (record.file.rfind("event_dispatcher", 0) == 0) continue;  // the dispatcher's callback trace
    ++ours;
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.text;
  }
  EXPECT_GT(ours, 10u);
}

// ---- Threads ---------------------------------------------------------------------------

// Deliveries on several data-sync threads while the channel is left: after
// Reset returns nothing more reaches the listener for the dropped sessions.
TEST_F(RtmClientTest, ResetRacingDeliveries) {
  AddUser("u1", "p1");
  for (int round = 0; round < 12; ++round) {
    auto ds = std::make_shared<FakeDsClient>();
    client_->SetDsClient(ds);
    client_->OnReady();
    std::vector<std::shared_ptr<FakeDsSession>> sessions;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "r" + std::to_string(i);
      ASSERT_EQ(client_->JoinSession(S(id)), RtmResultOk);
      sessions.push_back(ds->session(id));
      sessions.back()->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); });
      ASSERT_EQ(client_->SetSessionProperty(S(id), Property(0, "k", "v")), RtmResultOk);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; !stop.load(); ++n) {
          auto& s = sessions[(n + t) % sessions.size()];
          switch (n % 6) {
            case 0: s->Emit([](DsSessionListener& l) { l.OnReceive("p1", false, "known"); }); break;
            case 1: s->Emit([](DsSessionListener& l) { l.OnReceive("pz", true, "unknown"); }); break;
            case 2: s->Emit([](DsSessionListener& l) { l.OnUserInfoUpdate({DsUserInfo{true, "p1"}}); }); break;
            case 3: s->Emit([](DsSessionListener& l) { l.OnResourceUpdateNotify("k", 1, "v"); }); break;
            case 4: {
              const int reqId = static_cast<int>((n + t) % sessions.size()) + 1;
              s->Emit([&](DsSessionListener& l) { l.OnResourceUpdateConfirm("k", reqId, 0); });
              break;
            }
            case 5: s->Emit([](DsSessionListener& l) { l.OnJoinConfirm(0, ""); }); break;
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop.load()) client_->HandleWhenParticipantJoined("uz", "pz");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client_->Reset();
    ASSERT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [&] { journal_.Add("MARK"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (auto& thread : threads) thread.join();
    Entries entries = Take();
    auto mark = std::find(entries.begin(), entries.end(), "MARK");
    ASSERT_NE(mark, entries.end());
    EXPECT_EQ(std::distance(mark, entries.end()), 1) << "posted after Reset: " << *(mark + 1);
    // Each session was joined when dropped (the threads only confirm joins):
    // one removal each; its property request got -4 exactly when no answer
    // had come before the drop.
    for (int i = 0; i < 4; ++i) {
      const std::string id = "r" + std::to_string(i);
      EXPECT_EQ(std::count(entries.begin(), mark, "OnRemovedFromSession(" + id + ",-4)"), 1) << id;
      // Nothing for the session once it was removed, not even from a
      // delivery that was under way.
      auto removed = std::find(entries.begin(), mark, "OnRemovedFromSession(" + id + ",-4)");
      for (auto it = removed; it != mark; ++it)
        EXPECT_TRUE(it == removed || it->find("(" + id + ",") == std::string::npos) << "after the removal: " << *it;
      const auto answered = std::count(entries.begin(), mark, "OnSessionPropertySettingResult(" + id + ",k,0)");
      const auto dropped = std::count(entries.begin(), mark, "OnSessionPropertySettingResult(" + id + ",k,-4)");
      EXPECT_EQ(dropped + (answered > 0 ? 1 : 0), 1) << id << ": " << answered << " answers, " << dropped << " drops";
    }
    for (auto& s : sessions) EXPECT_FALSE(s->has_listener());
  }
}

// The data-sync client handed over while the application joins sessions on
// another thread: every accepted join gets its one answer (-4 here, as no
// session answers), no deadlock.
TEST_F(RtmClientTest, SetDsClientRacingJoinSession) {
  client_->OnReady();
  Take();
  auto a = std::make_shared<FakeDsClient>();
  auto b = std::make_shared<FakeDsClient>();
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> handovers{0};
  // The joiners go on past their 1000 joins until the setter has handed the
  // client over a few times: on a loaded machine it may not run at all while
  // they make their first thousand, and then no join meets a client.
  constexpr int kHandovers = 30;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> joiners;
  for (int t = 0; t < 2; ++t) {
    joiners.emplace_back([&, t] {
      for (int n = 0; n < 1000 || (handovers.load() < kHandovers && std::chrono::steady_clock::now() < deadline); ++n)
        if (client_->JoinSession(S("j" + std::to_string((n + t) % 8))) == 0) ++accepted;
    });
  }
  std::thread setter([&] {
    for (int n = 0; !stop.load(); ++n) {
      client_->SetDsClient(n % 3 == 0 ? nullptr : (n % 3 == 1 ? a : b));
      ++handovers;
      std::this_thread::yield();
    }
  });
  for (auto& joiner : joiners) joiner.join();
  stop = true;
  setter.join();
  client_->Reset();
  Entries entries = Take();
  int minusFour = 0;
  for (const std::string& entry : entries) {
    if (entry.rfind("OnJoinSessionResult(", 0) == 0 && entry.size() > 4 &&
        entry.compare(entry.size() - 4, 4, ",-4)") == 0)
      ++minusFour;
    else if (entry.rfind("OnRemovedFromSession(", 0) != 0)
      ADD_FAILURE() << entry;
  }
  EXPECT_GE(handovers.load(), kHandovers);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(minusFour, accepted.load());
}

}  // namespace
}  // namespace vela::rtc
