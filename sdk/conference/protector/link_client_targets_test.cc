// The data-sync adapters over a real link client whose data-sync switcher is
// a fake: records cross both ways, listeners are replaced and withdrawn while
// events arrive, and the link objects live while the adapters are held.
#include "sdk/conference/protector/link_client_targets.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_client/ds_interfaces.h"
#include "link_client/link_client_impl.h"
#include "sdk/conference/protector/observer_proxy_test_util.h"

namespace zuv::conference {
namespace {

using test::EventLog;

// Holds its callback weakly, so callback() shows whether the link client's wrapper of the group is
// still alive. The codes 21 and 22 differ, so a caller can tell which of join and leave was
// reached.
class FakeGroup : public velaRtc_ds::Session::MessageGroup {
 public:
  int setCallback(std::shared_ptr<Callback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    // Counts registrations, a null one included; the group test reads it to prove that several
    // lookups share one wrapper.
    ++callbacks_set;
    return 0;
  }
  int join() override { return 21; }
  int leave() override { return 22; }
  int broadcast(std::string, bool, bool) override { return 0; }
  std::string getGroupId() override { return "g1"; }
  // Hands out a strong reference, which keeps the wrapper alive while a test raises events on it;
  // null when none was set or the wrapper is gone.
  std::shared_ptr<Callback> callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_.lock();
  }
  std::atomic<int> callbacks_set{0};

 private:
  std::mutex mutex_;
  std::weak_ptr<Callback> callback_;
};

// One data-sync session: records the calls that reach it and answers each
// kind with its own code.
class FakeSession : public velaRtc_ds::Session {
 public:
  void initUserData(const std::string& user_data) override { log.Add("init " + user_data); }
  // The weak reference matters to the lifetime tests: the fake must not keep the link client's
  // channel alive, or they could not see the channel expire.
  void setCallback(std::shared_ptr<Callback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  int join() override { return Note("join", 1); }
  int leave() override { return Note("leave", 2); }
  int close() override { return Note("close", 3); }
  int send(const std::string& to, std::string data, bool) override { return Note("send " + to + " " + data, 4); }
  // The two flags are written as adjacent digits: echo true with uniform false ends the entry in
  // "10".
  int broadcast(std::string data, bool echo, bool uniform) override {
    return Note("broadcast " + data + " " + std::to_string(echo) + std::to_string(uniform), 5);
  }
  int sendCmdData(velaRtc_ds::CmdDataType type, std::string cmd, const std::string& to, std::string data,
                  unsigned request) override {
    return Note("cmd " + std::to_string(type) + " " + cmd + " " + to + " " + data + " " + std::to_string(request), 6);
  }
  int broadcastCmdData(velaRtc_ds::CmdDataType type, std::string cmd, std::string data, unsigned request,
                       bool echo) override {
    return Note("bcmd " + std::to_string(type) + " " + cmd + " " + data + " " + std::to_string(request) + " " +
                    std::to_string(echo),
                7);
  }
  int setResource(const std::string& id, velaRtc_ds::ResourceAction action, std::string data,
                  unsigned request) override {
    return Note("rsc " + id + " " + std::to_string(action) + " " + data + " " + std::to_string(request), 8);
  }
  int subscribeSubject(const std::string&, unsigned, unsigned) override { return 0; }
  int unsubscribeSubject(const std::string&, unsigned) override { return 0; }
  int publishMessage(const std::string&, std::string, unsigned) override { return 0; }
  int setMaxQueueSize(const std::string&, int, unsigned) override { return 0; }
  // The lookup is logged before the id is judged, so failed lookups leave an entry too. The same
  // group object comes back each time, which lets callbacks_set add up over lookups.
  std::shared_ptr<MessageGroup> getMessageGroup(const std::string& id) override {
    Note("group " + id, 0);
    return id == "g1" ? group : nullptr;
  }
  velaRtc_ds::SessionKey getSessionKey() override { return {101, "room"}; }

  std::shared_ptr<Callback> callback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_.lock();
  }

  EventLog log;
  std::shared_ptr<FakeGroup> group = std::make_shared<FakeGroup>();

 private:
  // Gives each forwarded operation its own result, so a call routed to the wrong operation shows
  // in the returned code as well as in the log.
  int Note(const std::string& call, int result) {
    log.Add(call);
    return result;
  }
  std::mutex mutex_;
  std::weak_ptr<Callback> callback_;
};

// Gives one and the same session for every id except "missing", which drives the failed creation.
// The 9 of destroySession is distinct from the -1 that the proxy returns once the link client has
// been destroyed.
class FakeSwitcher : public velaRtc_ds::ClientSwitcher {
 public:
  std::shared_ptr<velaRtc_ds::Session> getSession(int, const std::string& id) override {
    return id == "missing" ? nullptr : session;
  }
  int destroySession(int, const std::string&) override { return 9; }
  int updateTransport(std::shared_ptr<velaRtc_link::DataTransport>) override { return 0; }
  int cleanup() override { return 0; }
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

// Borrows the log, which must outlive this listener. The test sets `withdrawn` after taking the
// listener off, and events that still arrive are counted in `late`.
class ClientEvents : public DsClientListener {
 public:
  explicit ClientEvents(EventLog* log) : log_(log) {}
  void OnReady() override { Note("ready"); }
  void OnError(int32_t code) override { Note("error " + std::to_string(code)); }
  void OnSessionCreate(const DsSessionKey& key, const std::string& user_data) override {
    Note("create " + std::to_string(key.type) + " " + key.id + " " + user_data);
  }
  void OnSessionClose(const DsSessionKey& key, int32_t reason) override {
    Note("close " + std::to_string(key.type) + " " + key.id + " " + std::to_string(reason));
  }
  std::atomic<bool> withdrawn{false};
  // Atomic because the delivering thread increments it while the test thread reads it.
  std::atomic<int> late{0};

 private:
  void Note(const std::string& event) {
    // A late event is counted and still logged; the flag is read first, so an event that began
    // before the withdrawal is not held against it.
    if (withdrawn.load()) ++late;
    log_->Add(event);
  }
  EventLog* log_;
};

// Implements both listener interfaces, so the same recorder serves as a session's listener in some
// tests and as a group's in another.
class SessionEvents : public DsSessionListener, public DsMsgGroupListener {
 public:
  explicit SessionEvents(EventLog* log) : log_(log) {}
  void OnJoinConfirm(int32_t result, const std::string& user_data) override {
    Note("joined " + std::to_string(result) + " " + user_data);
  }
  void OnLeave(int32_t reason) override {
    Note("left " + std::to_string(reason));
    // The hook runs after the entry is logged, so "left" is on record even when the hook releases
    // the session that is delivering the event.
    if (on_leave) on_leave();
  }
  void OnUserInfoUpdate(const std::vector<DsUserInfo>& users) override {
    std::string text = "users";
    // A joined user gets "+", one who left "-": p2 joined and p3 not gives "users p2+ p3-".
    for (const auto& u : users) text += " " + u.pid + (u.joined ? "+" : "-");
    Note(text);
  }
  void OnReceive(const std::string& sender, bool broadcast, const std::string& data) override {
    Note("receive " + sender + " " + std::to_string(broadcast) + " " + data);
  }
  void OnCmdDataNotify(const std::string& from, DsCmdDataType type, const std::string& cmd,
                       const std::string& data) override {
    Note("notify " + from + " " + std::to_string(static_cast<int>(type)) + " " + cmd + " " + data);
  }
  void OnCmdDataConfirm(DsCmdDataType type, const std::string& cmd, uint32_t request, uint32_t result) override {
    Note("confirm " + std::to_string(static_cast<int>(type)) + " " + cmd + " " + std::to_string(request) + " " +
         std::to_string(result));
  }
  void OnResourceUpdateNotify(const std::string& id, int32_t action, const std::string& data) override {
    Note("resource " + id + " " + std::to_string(action) + " " + data);
  }
  void OnGroupJoinConfirm(int32_t result, const std::string& id) override {
    Note("group-joined " + std::to_string(result) + " " + id);
  }
  void OnMessage(const std::string& data, const std::string& from, const std::string& id) override {
    Note("group-message " + data + " " + from + " " + id);
  }
  // Left empty except in the test that releases a session inside its own event, hence the check
  // before the call.
  std::function<void()> on_leave;
  std::atomic<bool> withdrawn{false};
  std::atomic<int> late{0};

 private:
  void Note(const std::string& event) {
    if (withdrawn.load()) ++late;
    log_->Add(event);
  }
  EventLog* log_;
};

// A real link client with data sync on, whose switcher is `switcher_`.
class LinkClientTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mvx::LinkClientEnvironment env;
    env.make_switcher = [this](uint64_t, const std::string&, std::shared_ptr<velaRtc_link::DataTransport>,
                               std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback,
                               const velaRtc_ds::SwitcherOptions&) {
      // The tests raise client events through this strong reference. One of them expects the link
      // client to expire while the fixture still has it, so the callback must not own the client.
      callback_ = std::move(callback);
      return switcher_;
    };
    mvx::LinkClientOptions options;
    options.enable_ds = true;
    link_ = mvx::LinkClientImpl::Create(options, env);
    ASSERT_TRUE(link_);
    // The switcher factory has to have run by the time this returns; the assertion after it
    // depends on that, as do all tests that raise client events.
    link_->InitDS("p1");
    ASSERT_TRUE(callback_);
  }
  void TearDown() override {
    // A test may have destroyed the client and dropped the reference itself, hence the null check.
    if (link_) link_->Destroy();
  }
  // The strong reference ends with this expression, so the result is valid only while something
  // else, usually the session adapter, keeps the channel alive. With no live callback there is
  // nothing to dereference.
  velaRtc_ds::Session::Callback& session_events() { return *switcher_->session->callback(); }

  std::shared_ptr<FakeSwitcher> switcher_ = std::make_shared<FakeSwitcher>();
  std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback_;
  std::shared_ptr<mvx::LinkClientImpl> link_;
  EventLog log_;
};

TEST_F(LinkClientTargetsTest, NullLinkClientGivesNoProxy) {
  EXPECT_FALSE(MakeLinkClientProxy(nullptr));
  EXPECT_FALSE(MakeLinkClientTarget(nullptr));
}

TEST_F(LinkClientTargetsTest, ClientEventsAndSessionsCrossTheLinkClient) {
  auto proxy = MakeLinkClientProxy(link_);
  ASSERT_TRUE(proxy);
  ClientEvents events(&log_);
  proxy->SetListener(&events);
  // Not ready: the link client yields no channel, so no session.
  EXPECT_FALSE(proxy->CreateSession(101, "room", "ud"));
  // Besides reaching the listener, this event makes the link client yield channels: the same key
  // that gave no session above gives one below.
  callback_->onReady();
  callback_->onError(7);
  callback_->onSessionCreate({2, "sub"}, "extra");
  callback_->onSessionClose({101, "room"}, 31);
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"ready", "error 7", "create 2 sub extra", "close 101 room 31"}));
  // The switcher returns null for this id, and that must surface as a null session rather than as
  // an adapter around nothing.
  EXPECT_FALSE(proxy->CreateSession(101, "missing", ""));
  auto session = proxy->CreateSession(101, "room", "ud");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetKey().type, 101);
  EXPECT_EQ(session->GetKey().id, "room");
  // The key was never created, yet the switcher's 9 comes back: the result is passed through
  // unchanged.
  EXPECT_EQ(proxy->DestroySession(101, "other"), 9);
}

TEST_F(LinkClientTargetsTest, SessionOperationsAndEventsCrossBothWays) {
  auto proxy = MakeLinkClientProxy(link_);
  callback_->onReady();
  auto session = proxy->CreateSession(101, "room", "ud");
  ASSERT_TRUE(session);
  SessionEvents events(&log_);
  session->SetListener(&events);

  // Operations reach the session with their arguments; results come back.
  EXPECT_EQ(session->Join(), 1);
  // Leaving and closing only forward to the fake, which goes on accepting calls, so the one
  // session can serve for the operations that follow.
  EXPECT_EQ(session->Leave(), 2);
  EXPECT_EQ(session->Close(), 3);
  EXPECT_EQ(session->Send("p2", "hi"), 4);
  EXPECT_EQ(session->Broadcast("all", true, false), 5);
  EXPECT_EQ(session->SendCmdData(DsCmdDataType::kType2, "c", "p2", "d", 40), 6);
  // Kind 7 is converted, not passed on as a number: the session sees 0, as the "bcmd 0" entry
  // below shows, while the kType2 above arrives as 2.
  EXPECT_EQ(session->BroadcastCmdData(static_cast<DsCmdDataType>(7), "c", "d", 41, true), 7);
  EXPECT_EQ(session->SetResource("pos", 1, "v", 42), 8);
  EXPECT_EQ(switcher_->session->log.entries(),
            (std::vector<std::string>{"init ud", "join", "leave", "close", "send p2 hi", "broadcast all 10",
                                      "cmd 2 c p2 d 40", "bcmd 0 c d 41 1", "rsc pos 1 v 42"}));

  // Events of the session reach the engine's listener converted.
  auto& cb = session_events();
  // `cb` is a plain reference; `session`, held to the end of the test, keeps its target alive.
  cb.onJoinConfirm(0, "answer");
  // The first field decides the joined flag: 0 for p2 turns into "+", 1 for p3 into "-". The
  // listener's text shows only the pid and that flag.
  const velaRtc_ds::NodeInfo nodes[] = {{0, "p2", "u2", "n2"}, {1, "p3", "", ""}};
  cb.onNodeInfoUpdate(2, nodes);
  cb.onSessionData("p2", true, "payload");
  // The trailing flag has no counterpart in OnCmdDataNotify, so it leaves no trace in the expected
  // entry.
  cb.onSessionCmdData("p2", velaRtc_ds::kCmdData1, "c", "d", false);
  // 40 is the request and 51 the result, kept in that order in "confirm 2 c 40 51".
  cb.onSessionCmdDataConfirm(velaRtc_ds::kCmdData2, "c", 40, 51);
  cb.onResourceUpdateNotify("pos", 1, "v");
  cb.onLeave(30);
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"joined 0 answer", "users p2+ p3-", "receive p2 1 payload",
                                                      "notify p2 1 c d", "confirm 2 c 40 51", "resource pos 1 v",
                                                      "left 30"}));
}

TEST_F(LinkClientTargetsTest, MessageGroupsAreLookedUpOrMadeOnceAndFanOut) {
  auto proxy = MakeLinkClientProxy(link_);
  callback_->onReady();
  auto session = proxy->CreateSession(101, "room", "");
  ASSERT_TRUE(session);
  // Without `create` only a group already made is found.
  EXPECT_FALSE(session->GetMsgGroup("g1", false));
  // Asking to create does not help when the session itself knows no such group: its null comes
  // through as null.
  EXPECT_FALSE(session->GetMsgGroup("none", true));
  auto first = session->GetMsgGroup("g1", true);
  ASSERT_TRUE(first);
  auto second = session->GetMsgGroup("g1", false);
  ASSERT_TRUE(second);
  // One wrapper of the group: the session's group got one callback.
  EXPECT_EQ(switcher_->session->group->callbacks_set.load(), 1);
  // The fake's own codes show that both handles, the made one and the looked-up one, reach the
  // same group.
  EXPECT_EQ(first->Join(), 21);
  EXPECT_EQ(second->Leave(), 22);

  EventLog other_log;
  // Separate logs make it visible which of the two handles an event came through.
  SessionEvents a(&log_), b(&other_log);
  first->SetListener(&a);
  second->SetListener(&b);
  // Held to the end of the test, so releasing `second` can end only that handle's events, not the
  // shared wrapper.
  auto group = switcher_->session->group->callback();
  ASSERT_TRUE(group);
  group->OnGroupJoinConfirm(0, "g1");
  group->OnGroupData("text", "p2", "g1");
  second.reset();  // the first keeps its events
  group->OnGroupData("more", "p2", "g1");
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{"group-joined 0 g1", "group-message text p2 g1", "group-message more p2 g1"}));
  // "more" is absent because releasing the second handle withdrew its listener, although
  // SetListener(nullptr) was never called on it.
  EXPECT_EQ(other_log.entries(), (std::vector<std::string>{"group-joined 0 g1", "group-message text p2 g1"}));
}

// Two sessions of one key wrap the link client's one channel: each keeps its
// own listener, and releasing one does not silence the other.
TEST_F(LinkClientTargetsTest, TwoSessionsOfOneKeyKeepTheirOwnListeners) {
  auto proxy = MakeLinkClientProxy(link_);
  callback_->onReady();
  auto first = proxy->CreateSession(101, "room", "");
  auto second = proxy->CreateSession(101, "room", "");
  ASSERT_TRUE(first && second);
  EventLog other_log;
  SessionEvents a(&log_), b(&other_log);
  first->SetListener(&a);
  second->SetListener(&b);
  // The fake session has a single callback, so reaching both listeners takes a fan-out behind it:
  // one raise must yield one entry in each log.
  session_events().onSessionData("p2", false, "one");
  // Released without clearing its listener first: the release alone has to withdraw `a`, and must
  // leave the shared registration in place for `second`.
  first.reset();
  session_events().onSessionData("p2", false, "two");
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"receive p2 0 one"}));
  EXPECT_EQ(other_log.entries(), (std::vector<std::string>{"receive p2 0 one", "receive p2 0 two"}));
}

// Once SetListener has returned on this thread, the withdrawn listener sees
// nothing more, while another thread keeps raising events.
TEST_F(LinkClientTargetsTest, ListenersReplacedAndWithdrawnWhileEventsArrive) {
  auto proxy = MakeLinkClientProxy(link_);
  callback_->onReady();
  auto session = proxy->CreateSession(101, "room", "");
  ASSERT_TRUE(session);
  std::atomic<bool> stop{false};
  // Taken once, before the thread starts; it stays valid because `session` is held until after the
  // join.
  auto& cb = session_events();
  // Raises both client and session events without pause, so that replacing and withdrawing a
  // listener keeps colliding with deliveries.
  std::thread raiser([&] {
    while (!stop.load()) {
      callback_->onError(1);
      cb.onSessionData("p2", true, "x");
    }
  });
  for (int round = 0; round < 50; ++round) {
    // Logs and listeners are made anew each round and die at its end, so a delivery after
    // withdrawal could touch a destroyed object. The logs are declared first because the listeners
    // point to them and must go before them.
    EventLog client_log, session_log, next_log;
    ClientEvents client_events(&client_log);
    SessionEvents session_events(&session_log), next(&next_log);
    proxy->SetListener(&client_events);
    session->SetListener(&session_events);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Replaces the listener directly, with no null in between: the old one must be silent as soon
    // as this returns.
    session->SetListener(&next);
    // Set only after SetListener has returned. Set any earlier, a delivery that was still allowed
    // would be counted as late.
    session_events.withdrawn = true;
    proxy->SetListener(nullptr);
    client_events.withdrawn = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    session->SetListener(nullptr);
    next.withdrawn = true;
    // Leaves time for a stray event to arrive and be counted before the checks.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    // EXPECT, not ASSERT: an ASSERT would return from the test with the raiser still joinable, and
    // destroying a joinable std::thread terminates the process.
    EXPECT_EQ(client_events.late.load(), 0) << round;
    EXPECT_EQ(session_events.late.load(), 0) << round;
    EXPECT_EQ(next.late.load(), 0) << round;
  }
  stop = true;
  // The raiser uses `stop` and `cb` by reference, so it has to end before they go out of scope.
  raiser.join();
}

TEST_F(LinkClientTargetsTest, TheLinkObjectsLiveWhileTheAdaptersAreHeld) {
  std::weak_ptr<mvx::LinkClient> weak_link = link_;
  auto proxy = MakeLinkClientProxy(link_);
  callback_->onReady();
  auto session = proxy->CreateSession(101, "room", "");
  ASSERT_TRUE(session);
  // Watches the channel without owning it; the strong reference from callback() ends with this
  // statement.
  std::weak_ptr<velaRtc_ds::Session::Callback> weak_channel = switcher_->session->callback();
  link_->Destroy();
  // Drops the fixture's reference, leaving the proxy as the owner under test; TearDown then finds
  // null and does nothing.
  link_.reset();
  EXPECT_FALSE(weak_link.expired());  // the client proxy holds it
  // The link client forgets the channel once destroyed; the session holds it.
  EXPECT_EQ(proxy->DestroySession(101, "room"), -1);
  EXPECT_FALSE(weak_channel.expired());
  SessionEvents events(&log_);
  // The listener is set only after the client was destroyed, and both directions must still work:
  // the event reaches it, and Send returns the session's 4.
  session->SetListener(&events);
  session_events().onSessionData("p2", false, "still");
  EXPECT_EQ(session->Send("p2", "back"), 4);
  // The last owner of the link client goes here, so it must expire at once while the session still
  // keeps its channel.
  proxy.reset();
  EXPECT_TRUE(weak_link.expired());
  EXPECT_FALSE(weak_channel.expired());
  session_events().onSessionData("p2", false, "after the client");
  // Now nothing owns the channel, since the fake session refers to it only weakly.
  session.reset();
  EXPECT_TRUE(weak_channel.expired());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"receive p2 0 still", "receive p2 0 after the client"}));
}

// An adapter released inside its own event goes once that event has
// returned (the wrapped channel with it): no deadlock, nothing after.
TEST_F(LinkClientTargetsTest, ASessionReleasedInsideItsOwnEvent) {
  auto proxy = MakeLinkClientProxy(link_);
  callback_->onReady();
  auto session = proxy->CreateSession(101, "room", "");
  ASSERT_TRUE(session);
  SessionEvents events(&log_);
  session->SetListener(&events);
  // Drops the only handle while the adapter is still delivering, so the adapter must not destroy
  // itself under its own running call.
  events.on_leave = [&] { session.reset(); };
  // The raising side owns the callback during the call, as session_events() would not; without
  // this the object being called could vanish halfway through.
  auto cb = switcher_->session->callback();
  std::weak_ptr<velaRtc_ds::Session::Callback> weak_channel = cb;
  cb->onLeave(31);
  // Has to come before the wait, since this reference alone would keep the channel from expiring.
  cb.reset();
  // The release may finish some time after onLeave returns, so the test polls instead of checking
  // once.
  ASSERT_TRUE(test::WaitUntil([&] { return weak_channel.expired(); }));
  EXPECT_FALSE(switcher_->session->callback());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"left 31"}));
}

}  // namespace
}  // namespace zuv::conference
