/*
 * Exercises the client, session and message-group adapters between fake link-side targets and
 * recording engine-side listeners. An event starts with Raise on a fake, passes through the
 * registered proxy, which converts it, and ends as a text entry in an EventLog that the test
 * compares. Operations run the other way: a call on a proxy reaches the fake, which logs the
 * arguments and returns a fixed number. The later tests cover changes made during a delivery:
 * replacing a listener or dropping the proxy inside its own event, attaching while readiness is
 * raised, and withdrawing a listener while another thread keeps delivering.
 */
#include "sdk/conference/protector/data_sync_adapter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/protector/observer_proxy_test_util.h"

namespace zuv::conference {
namespace {

using test::EventLog;
using test::WaitUntil;

// Link-side fakes keeping the lock contract: listeners are called and
// replaced only under the target's own (non-recursive) lock.
class FakeGroup : public DsMsgGroupTarget {
 public:
  // Blocks while Raise is delivering on another thread. A proxy that unregisters itself here is
  // therefore out of the fake's calls by the time this returns.
  void SetListener(Listener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
  }
  // 31 and 32 differ from each other and from the channel's results 1 to 8, so a matching value
  // shows that the proxy passed on this group's own answer.
  int32_t Join() override { return 31; }
  int32_t Leave() override { return 32; }
  template <class F>
  void Raise(F f) {
    // The lock is held for the whole of f. Calling SetListener, listener() or Raise on the same
    // fake from inside f would lock a non-recursive mutex twice on one thread. An event raised
    // with no listener is lost, not queued.
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) f(*listener_);
  }
  Listener* listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_;
  }

 private:
  std::mutex mutex_;
  Listener* listener_ = nullptr;
};

// Stands in for a link-side channel. Each operation is written down as one line of text and
// answered with its own number, so a call forwarded to the wrong operation, or with swapped
// arguments, shows in the log, the result or both.
class FakeChannel : public DsChannelTarget {
 public:
  void SetListener(Listener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
  }
  int32_t Join() override { return Call("join", 1); }
  int32_t Leave() override { return Call("leave", 2); }
  int32_t Close() override { return Call("close", 3); }
  int32_t Send(const std::string& receiver, std::string data) override {
    return Call("send " + receiver + " " + data, 4);
  }
  int32_t Broadcast(std::string data, bool echo, bool uniform) override {
    // The two flags are printed as adjacent digits, echo first: data "all" with echo true and
    // uniform false gives "broadcast all 10".
    return Call("broadcast " + data + " " + std::to_string(echo) + std::to_string(uniform), 5);
  }
  int32_t SendCmdData(LinkCmdDataType type, std::string text1, const std::string& text2,
                      std::string text3, uint32_t value) override {
    // The kind is logged as its number after the proxy's conversion, so a test can pass an
    // out-of-range engine kind and see which link kind arrived.
    return Call("sendCmdData " + std::to_string(static_cast<int>(type)) + " " + text1 + " " + text2 +
                    " " + text3 + " " + std::to_string(value),
                6);
  }
  int32_t BroadcastCmdData(LinkCmdDataType type, std::string text1, std::string text2,
                           uint32_t value, bool echo) override {
    return Call("broadcastCmdData " + std::to_string(static_cast<int>(type)) + " " + text1 + " " +
                    text2 + " " + std::to_string(value) + " " + std::to_string(echo),
                7);
  }
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                      uint32_t request_id) override {
    return Call("setResource " + resource_id + " " + std::to_string(action) + " " + data + " " +
                    std::to_string(request_id),
                8);
  }
  std::shared_ptr<DsMsgGroupTarget> GetMsgGroup(const std::string& group_id, bool create) override {
    // The request is logged before the answer is chosen, without the create flag. The id "none"
    // plays a group the channel does not have; every other id yields the same shared group object.
    calls.Add("getMsgGroup " + group_id);
    return group_id == "none" ? nullptr : group;
  }
  template <class F>
  void Raise(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) f(*listener_);
  }
  Listener* listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_;
  }

  EventLog calls;
  std::shared_ptr<FakeGroup> group = std::make_shared<FakeGroup>();

 private:
  // Logs first and returns the given number. It does not take mutex_, which guards only the
  // listener.
  int32_t Call(std::string call, int32_t result) {
    calls.Add(std::move(call));
    return result;
  }
  std::mutex mutex_;
  Listener* listener_ = nullptr;
};

// Hands out one channel object for all sessions, so tests can reach the channel behind a session
// through the link's public member.
class FakeLink : public DsLinkTarget {
 public:
  void SetListener(Listener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
  }
  std::shared_ptr<DsChannelTarget> CreateDsChannel(int32_t type, const std::string& id,
                                                   const std::string& user_data) override {
    // A request that is refused because ready is false still leaves its entry in calls.
    calls.Add("create " + std::to_string(type) + " " + id + " " + user_data);
    return ready ? channel : nullptr;
  }
  int32_t DestroyDsChannel(int32_t type, const std::string& id) override {
    calls.Add("destroy " + std::to_string(type) + " " + id);
    // A fixed failure result, used to check that the proxy returns the link's answer instead of
    // one of its own.
    return -1;
  }
  template <class F>
  void Raise(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) f(*listener_);
  }
  Listener* listener() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_;
  }

  // Controls only whether CreateDsChannel yields a channel. It has no connection to the OnReady
  // event, which a test raises itself.
  bool ready = true;
  EventLog calls;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();

 private:
  std::mutex mutex_;
  Listener* listener_ = nullptr;
};

// Records its events; may run an action inside one.
class ClientListener : public DsClientListener {
 public:
  // The log is borrowed and must outlive the listener. The name prefixes each entry, so that two
  // listeners can share one log and their relative order stays visible.
  ClientListener(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnReady() override { Note("ready"); }
  void OnError(int32_t code) override { Note("error " + std::to_string(code)); }
  void OnSessionCreate(const DsSessionKey& key, const std::string& user_data) override {
    Note("create " + std::to_string(key.type) + "/" + key.id + " " + user_data);
  }
  void OnSessionClose(const DsSessionKey& key, int32_t reason) override {
    Note("close " + std::to_string(key.type) + "/" + key.id + " " + std::to_string(reason));
  }
  // Runs once, inside the next event after it is set; a test that wants another run has to set it
  // again.
  std::function<void()> on_event;

 private:
  void Note(const std::string& event) {
    log_->Add(name_ + ":" + event);
    if (on_event) {
      // The action is moved to a local and the member cleared before it runs. The action may cause
      // a nested event on this listener, which would otherwise run it again, and the local keeps
      // the callable alive while it executes. The explicit nullptr matters because a moved-from
      // std::function has an unspecified state.
      auto action = std::move(on_event);
      on_event = nullptr;
      action();
    }
  }
  EventLog* log_;
  std::string name_;
};

// googletest builds a new fixture for each test, so link and log start out fresh; table tests that
// loop over cases clear the log themselves.
class DataSyncAdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  EventLog log_;
};

TEST_F(DataSyncAdapterTest, ClientProxyRegistersForItsWholeLife) {
  auto proxy = DsClientProxy::Create(link_);
  EXPECT_EQ(link_->listener(), proxy.get());
  std::weak_ptr<FakeLink> weak_link = link_;
  link_.reset();
  EXPECT_FALSE(weak_link.expired());  // kept alive by the adapter
  // A second owner is needed before the proxy goes: otherwise the proxy's reset would destroy the
  // link too, and there would be nothing left to ask whether the listener was withdrawn.
  std::shared_ptr<FakeLink> link = weak_link.lock();
  proxy.reset();
  EXPECT_EQ(link->listener(), nullptr);
}

TEST_F(DataSyncAdapterTest, ClientEventsAreConverted) {
  auto proxy = DsClientProxy::Create(link_);
  ClientListener a(&log_, "a");
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(5); });  // no listener: dropped
  proxy->SetListener(&a);
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnReady(); });
  // The broken-link code changes the proxy's readiness and is also passed on as an ordinary error,
  // unlike the rebind code.
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(-1001); });
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnSessionCreated({101, "room"}, "hello"); });
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnSessionClosed({2, "RTCSubtitle"}, 7); });
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"a:ready", "a:error -1001", "a:create 101/room hello",
                                                      "a:close 2/RTCSubtitle 7"}));
}

// The link client's rebind notice is a new binding of the same handle, not
// an error its listener hears; each one counts.
TEST_F(DataSyncAdapterTest, RebindNoticeStartsANewBinding) {
  auto proxy = DsClientProxy::Create(link_);
  ClientListener a(&log_, "a");
  proxy->SetListener(&a);
  const uint64_t first = proxy->binding();
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(kDsLinkRebound); });
  const uint64_t second = proxy->binding();
  EXPECT_NE(second, first);
  // Neither an ordinary error nor the OnReady that follows may move the binding, so the value read
  // after the rebind must still hold.
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(403); });
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnReady(); });
  EXPECT_EQ(proxy->binding(), second);
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(kDsLinkRebound); });
  EXPECT_NE(proxy->binding(), second);
  // Comparing with the first value as well rules out a binding that merely flips between two
  // values; a session from the first binding must not look current again.
  EXPECT_NE(proxy->binding(), first);
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"a:error 403", "a:ready"}));
}

TEST_F(DataSyncAdapterTest, SetListenerRules) {
  auto proxy = DsClientProxy::Create(link_);
  ClientListener a(&log_, "a");
  ClientListener b(&log_, "b");
  // Every raise is the same OnReady, so the log shows purely who was attached. The first goes to
  // a, attaching b adds a telling of its own, the second raise goes to b, and the third finds no
  // listener.
  auto raise = [&] { link_->Raise([](DsLinkTarget::Listener& l) { l.OnReady(); }); };
  proxy->SetListener(nullptr);  // none set: nothing
  proxy->SetListener(&a);
  proxy->SetListener(&a);  // already current: nothing
  raise();
  proxy->SetListener(&b);  // attached while ready: told so at once
  raise();
  proxy->SetListener(nullptr);
  raise();
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"a:ready", "b:ready", "b:ready"}));
}

// A listener attached late (the engine takes the client after its join was
// answered) hears a readiness that came before it, once; what came after it
// reaches it as it comes.
TEST_F(DataSyncAdapterTest, ReadinessBeforeTheListenerIsToldOnAttach) {
  using Event = std::function<void(DsLinkTarget::Listener&)>;
  const Event ready = [](DsLinkTarget::Listener& l) { l.OnReady(); };
  const Event broken = [](DsLinkTarget::Listener& l) { l.OnError(kDsLinkBroken); };
  const Event rebound = [](DsLinkTarget::Listener& l) { l.OnError(kDsLinkRebound); };
  const Event refused = [](DsLinkTarget::Listener& l) { l.OnError(403); };
  // before is raised with no listener attached, after once one is attached. An entry that has no
  // counterpart in after must come from the telling on attach.
  struct Case {
    const char* name;
    std::vector<Event> before;
    std::vector<Event> after;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing before: nothing on attach", {}, {ready}, {"a:ready"}},
      {"ready before: told on attach, a later one once", {ready}, {ready}, {"a:ready", "a:ready"}},
      {"ready twice before: told once", {ready, ready}, {}, {"a:ready"}},
      {"ready, then a broken link: not ready", {ready, broken}, {}, {}},
      {"a broken link, then ready again", {ready, broken, ready}, {broken}, {"a:ready", "a:error -1001"}},
      {"ready, then a new binding: not ready until it says so", {ready, rebound}, {ready}, {"a:ready"}},
      {"another error keeps the readiness", {ready, refused}, {}, {"a:ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // A new proxy per case starts as not ready, so no readiness is carried over from the case
    // before it, although the link is shared.
    auto proxy = DsClientProxy::Create(link_);
    for (const Event& e : c.before) link_->Raise(e);
    ClientListener a(&log_, "a");
    proxy->SetListener(&a);
    for (const Event& e : c.after) link_->Raise(e);
    EXPECT_EQ(log_.entries(), c.expected);
    // The listener is declared after the proxy and so is destroyed first; withdrawing it here
    // keeps the proxy from holding a pointer to a dead object.
    proxy->SetListener(nullptr);
  }
}

// The engine withdraws its listener at a leave and attaches it again at the
// next join of the same client: the readiness is told again, to it alone.
TEST_F(DataSyncAdapterTest, ReattachedListenerIsToldTheReadinessAgain) {
  auto proxy = DsClientProxy::Create(link_);
  ClientListener a(&log_, "a");
  ClientListener b(&log_, "b");
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnReady(); });
  proxy->SetListener(&a);
  proxy->SetListener(&a);  // already current: not told twice
  proxy->SetListener(nullptr);
  // Withdrawing does not use up the readiness: the link is still ready, so the same listener
  // attached again gets a second "a:ready".
  proxy->SetListener(&a);
  b.on_event = [&] { proxy->SetListener(&a); };  // inside its own telling
  // b is told the readiness during this call, and its action puts a back. That attach happens
  // inside an event, so a gets no telling of its own and hears only the error raised next; b hears
  // nothing more.
  proxy->SetListener(&b);
  link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(1); });
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"a:ready", "a:ready", "b:ready", "a:error 1"}));
}

// A readiness raised while the listener is being attached on another thread
// reaches it exactly once, whichever comes first: the rounds hold back one
// side or the other by a varying spin, so that both orders and the overlap
// between them occur.
TEST_F(DataSyncAdapterTest, ReadinessRacingTheAttachIsToldOnce) {
  // Performs n + 1 atomic increments as a short delay. A sleep would be far too coarse to shift
  // two threads by the small steps needed here.
  auto spin = [](int n) {
    std::atomic<int> count{0};
    while (count.fetch_add(1, std::memory_order_relaxed) < n) {
    }
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    auto link = std::make_shared<FakeLink>();
    auto proxy = DsClientProxy::Create(link);
    EventLog log;
    ClientListener a(&log, "a");
    // Rounds come in pairs with the same delay, from 0 to 1960 in steps of 40. Rounds 6 and 7 both
    // get 3 * 40 = 120: the even one delays the raiser, the odd one the attaching thread. Over 400
    // rounds each delay is tried four times on each side.
    const int hold = (round / 2 % 50) * 40;
    // A start gate for two: each thread counts itself in and spins until the other has done so, so
    // that thread start-up time does not decide the order.
    std::atomic<int> waiting{2};
    std::thread raiser([&] {
      waiting.fetch_sub(1);
      while (waiting.load() != 0) {
      }
      if (round % 2 == 0) spin(hold);
      link->Raise([](DsLinkTarget::Listener& l) { l.OnReady(); });
    });
    waiting.fetch_sub(1);
    while (waiting.load() != 0) {
    }
    if (round % 2 == 1) spin(hold);
    proxy->SetListener(&a);
    // The join comes before the log is read, because the raiser may still be inside its delivery.
    // It also precedes the ASSERT, which returns from the test on failure; leaving with a joinable
    // std::thread would end the process.
    raiser.join();
    ASSERT_EQ(log.entries(), std::vector<std::string>{"a:ready"});
    proxy->SetListener(nullptr);
  }
}

TEST_F(DataSyncAdapterTest, ReplacingTheListenerInsideItsOwnEvent) {
  struct Case {
    const char* name;
    // Runs inside a's first event, the OnReady. The two errors raised afterwards show who is
    // attached once that delivery is over.
    std::function<void(DsClientProxy&, ClientListener&, ClientListener&)> inside_a;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"A replaced by B: B hears from the next event on",
       [](DsClientProxy& p, ClientListener& a, ClientListener& b) { p.SetListener(&b); },
       {"a:ready", "b:error 1", "b:error 2"}},
      {"A by B and back to A: A alone afterwards",
       [](DsClientProxy& p, ClientListener& a, ClientListener& b) {
         // Two changes within one event: the last one wins. b must leave no trace, and a must be
         // present once, since a double entry would log each error twice.
         p.SetListener(&b);
         p.SetListener(&a);
       },
       {"a:ready", "a:error 1", "a:error 2"}},
      {"A withdraws itself",
       [](DsClientProxy& p, ClientListener& a, ClientListener& b) { p.SetListener(nullptr); },
       {"a:ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    auto proxy = DsClientProxy::Create(link_);
    ClientListener a(&log_, "a");
    ClientListener b(&log_, "b");
    proxy->SetListener(&a);
    // The action is spent in the first event, so it does not repeat when a hears the errors in the
    // second case.
    a.on_event = [&] { c.inside_a(*proxy, a, b); };
    link_->Raise([](DsLinkTarget::Listener& l) { l.OnReady(); });
    link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(1); });
    link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(2); });
    EXPECT_EQ(log_.entries(), c.expected);
  }
}

TEST_F(DataSyncAdapterTest, CreateAndDestroySessions) {
  auto proxy = DsClientProxy::Create(link_);
  auto session = proxy->CreateSession(2, "RTCSubtitle", "init");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetKey().type, 2);
  EXPECT_EQ(session->GetKey().id, "RTCSubtitle");
  // The session is held as a DsSession, which is unrelated to the channel's listener interface.
  // Both are bases of the proxy, so dynamic_cast has to cross from one to the other before the
  // pointers can be compared.
  EXPECT_EQ(link_->channel->listener(), dynamic_cast<DsChannelTarget::Listener*>(session.get()));
  link_->ready = false;
  // Without a channel there is no session object at all: the caller gets an empty pointer and has
  // to check for it.
  EXPECT_EQ(proxy->CreateSession(101, "room", ""), nullptr);
  EXPECT_EQ(proxy->DestroySession(2, "RTCSubtitle"), -1);
  EXPECT_EQ(link_->calls.entries(),
            (std::vector<std::string>{"create 2 RTCSubtitle init", "create 101 room ", "destroy 2 RTCSubtitle"}));
  // Releasing the session, not DestroySession, is what takes its proxy off the channel. The
  // channel is still owned by the fake link, so it can be asked afterwards.
  session.reset();
  EXPECT_EQ(link_->channel->listener(), nullptr);
}

TEST_F(DataSyncAdapterTest, SessionOperationsForwardUnchanged) {
  // Each row names a call, the number the fake answers and the text it logs. Engine kinds 5, -1
  // and 3 lie outside 0 to 2 and must arrive as 0, while other numbers, such as the resource
  // action -4, pass untouched.
  auto session = DsSessionProxy::Create(link_->channel, {101, "s"});
  const struct {
    std::function<int32_t()> call;
    int32_t result;
    const char* reached;
  } cases[] = {
      {[&] { return session->Join(); }, 1, "join"},
      {[&] { return session->Leave(); }, 2, "leave"},
      {[&] { return session->Close(); }, 3, "close"},
      {[&] { return session->Send("p2", "hi"); }, 4, "send p2 hi"},
      {[&] { return session->Broadcast("all", true, false); }, 5, "broadcast all 10"},
      {[&] { return session->SendCmdData(DsCmdDataType::kType1, "a", "b", "c", 9); }, 6, "sendCmdData 1 a b c 9"},
      {[&] { return session->SendCmdData(DsCmdDataType::kType2, "a", "b", "c", 9); }, 6, "sendCmdData 2 a b c 9"},
      {[&] { return session->SendCmdData(static_cast<DsCmdDataType>(5), "a", "b", "c", 9); }, 6,
       "sendCmdData 0 a b c 9"},
      {[&] { return session->SendCmdData(static_cast<DsCmdDataType>(-1), "a", "b", "c", 9); }, 6,
       "sendCmdData 0 a b c 9"},
      {[&] { return session->BroadcastCmdData(DsCmdDataType::kType2, "x", "y", 3, true); }, 7,
       "broadcastCmdData 2 x y 3 1"},
      {[&] { return session->BroadcastCmdData(static_cast<DsCmdDataType>(3), "x", "y", 3, true); }, 7,
       "broadcastCmdData 0 x y 3 1"},
      {[&] { return session->SetResource("r1", -4, "v", 12); }, 8, "setResource r1 -4 v 12"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the comparison below also fails if the proxy forwards one operation
    // twice.
    link_->channel->calls.Clear();
    EXPECT_EQ(c.call(), c.result) << c.reached;
    EXPECT_EQ(link_->channel->calls.entries(), std::vector<std::string>{c.reached});
  }
}

class SessionListener : public DsSessionListener {
 public:
  explicit SessionListener(EventLog* log) : log_(log) {}
  void OnJoinConfirm(int32_t result, const std::string& user_data) override {
    Note("join " + std::to_string(result) + " " + user_data);
  }
  void OnStatusSync() override { Note("sync"); }
  void OnServiceStatusChanged(int32_t status, const std::string& extra) override {
    Note("status " + std::to_string(status) + " " + extra);
  }
  void OnLeave(int32_t reason) override { Note("leave " + std::to_string(reason)); }
  void OnCloseConfirm(int32_t result) override { Note("closed " + std::to_string(result)); }
  void OnUserInfoUpdate(const std::vector<DsUserInfo>& users) override {
    std::string text = "users";
    // "+" marks a joined user and "-" one that is not, in the order received, so the entry checks
    // both the conversion and the order.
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
  void OnCmdDataConfirm(DsCmdDataType type, const std::string& data, uint32_t v1, uint32_t v2) override {
    Note("confirm " + std::to_string(static_cast<int>(type)) + " " + data + " " + std::to_string(v1) + " " +
         std::to_string(v2));
  }
  void OnMessageGroupCreate(const std::string& id) override { Note("group+ " + id); }
  void OnMessageGroupClose(const std::string& id) override { Note("group- " + id); }
  void OnResourceUpdateNotify(const std::string& id, int32_t action, const std::string& data) override {
    Note("resource " + id + " " + std::to_string(action) + " " + data);
  }
  void OnResourceUpdateConfirm(const std::string& id, int32_t request, int32_t result) override {
    Note("resource-ok " + id + " " + std::to_string(request) + " " + std::to_string(result));
  }
  std::function<void()> on_event;

 private:
  // Same one-shot scheme as in ClientListener: record the event, then detach the action from the
  // member before running it, so that the action may replace this listener or release the session.
  void Note(const std::string& event) {
    log_->Add(event);
    if (on_event) {
      auto action = std::move(on_event);
      on_event = nullptr;
      action();
    }
  }
  EventLog* log_;
};

TEST_F(DataSyncAdapterTest, SessionEventsAreConverted) {
  auto session = DsSessionProxy::Create(link_->channel, {101, "s"});
  SessionListener listener(&log_);
  using L = DsChannelTarget::Listener;
  auto& ch = *link_->channel;
  ch.Raise([](L& l) { l.OnStatusSync(); });  // no listener yet: dropped
  session->SetListener(&listener);
  ch.Raise([](L& l) { l.OnJoinConfirm(0, "ud"); });
  ch.Raise([](L& l) { l.OnStatusSync(); });
  ch.Raise([](L& l) { l.OnServiceStatusChanged(3, "busy"); });
  ch.Raise([](L& l) { l.OnLeave(4); });
  ch.Raise([](L& l) { l.OnCloseConfirm(5); });
  // Only state 0 means joined. States 1 and 2 both become "-", so the three nodes give "users p1-
  // p2+ p3-".
  ch.Raise([](L& l) { l.OnNodeInfoUpdate({{1, "p1"}, {0, "p2"}, {2, "p3"}}); });
  ch.Raise([](L& l) { l.OnDataReceived("p1", true, "payload"); });
  ch.Raise([](L& l) { l.OnCmdDataNotify("p2", LinkCmdDataType::kType2, "c", "d"); });
  // Kinds are limited in this direction too: 9 here and -3 in the confirmation below reach the
  // listener as 0.
  ch.Raise([](L& l) { l.OnCmdDataNotify("p2", static_cast<LinkCmdDataType>(9), "c", "d"); });
  ch.Raise([](L& l) { l.OnCmdDataConfirm(LinkCmdDataType::kType1, "d", 3, 4); });
  ch.Raise([](L& l) { l.OnCmdDataConfirm(static_cast<LinkCmdDataType>(-3), "d", 3, 4); });
  ch.Raise([](L& l) { l.OnMessageGroupCreate("g"); });
  ch.Raise([](L& l) { l.OnMessageGroupClose("g"); });
  ch.Raise([](L& l) { l.OnResourceUpdateNotify("r", 2, "v"); });
  ch.Raise([](L& l) { l.OnResourceUpdateConfirm("r", 11, 0); });
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{
                                "join 0 ud", "sync", "status 3 busy", "leave 4", "closed 5", "users p1- p2+ p3-",
                                "receive p1 1 payload", "notify p2 2 c d", "notify p2 0 c d", "confirm 1 d 3 4",
                                "confirm 0 d 3 4", "group+ g", "group- g", "resource r 2 v", "resource-ok r 11 0"}));
}

TEST_F(DataSyncAdapterTest, SessionListenerReplacedInsideItsEventTakesEffectAtOnce) {
  auto session = DsSessionProxy::Create(link_->channel, {101, "s"});
  // Separate logs tie each event to one listener, as SessionListener puts no name in its entries.
  EventLog other_log;
  SessionListener first(&log_);
  SessionListener second(&other_log);
  session->SetListener(&first);
  // Runs while "leave 1" is being delivered. That event must not be repeated to the second
  // listener, and "leave 2" must not reach the first.
  first.on_event = [&] { session->SetListener(&second); };
  link_->channel->Raise([](DsChannelTarget::Listener& l) { l.OnLeave(1); });
  link_->channel->Raise([](DsChannelTarget::Listener& l) { l.OnLeave(2); });
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"leave 1"});
  EXPECT_EQ(other_log.entries(), std::vector<std::string>{"leave 2"});
}

class GroupListener : public DsMsgGroupListener {
 public:
  explicit GroupListener(EventLog* log) : log_(log) {}
  void OnGroupJoinConfirm(int32_t result, const std::string& id) override {
    log_->Add("joined " + id + " " + std::to_string(result));
  }
  void OnGroupLeaveConfirm(int32_t result, const std::string& id) override {
    log_->Add("left " + id + " " + std::to_string(result));
  }
  void OnMessage(const std::string& data, const std::string& from, const std::string& id) override {
    log_->Add("message " + id + " " + from + " " + data);
  }

 private:
  EventLog* log_;
};

TEST_F(DataSyncAdapterTest, MessageGroups) {
  auto session = DsSessionProxy::Create(link_->channel, {2, "RTCSubtitle"});
  // Even with create set, a group the channel does not yield comes back as an empty pointer, not
  // as a proxy around nothing.
  EXPECT_EQ(session->GetMsgGroup("none", true), nullptr);
  auto group = session->GetMsgGroup("en", true);
  ASSERT_TRUE(group);
  EXPECT_EQ(link_->channel->group->listener(), dynamic_cast<DsMsgGroupTarget::Listener*>(group.get()));
  EXPECT_EQ(group->Join(), 31);
  EXPECT_EQ(group->Leave(), 32);
  GroupListener listener(&log_);
  // The reference stays valid after group.reset() below, because the fake channel owns the target
  // as well.
  auto& target = *link_->channel->group;
  target.Raise([](DsMsgGroupTarget::Listener& l) { l.OnGroupJoinConfirm(0, "en"); });  // dropped
  group->SetListener(&listener);
  target.Raise([](DsMsgGroupTarget::Listener& l) { l.OnGroupJoinConfirm(0, "en"); });
  target.Raise([](DsMsgGroupTarget::Listener& l) { l.OnMessage("hello", "p1", "en"); });
  target.Raise([](DsMsgGroupTarget::Listener& l) { l.OnGroupLeaveConfirm(1, "en"); });
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"joined en 0", "message en p1 hello", "left en 1"}));
  group.reset();
  EXPECT_EQ(target.listener(), nullptr);
}

TEST_F(DataSyncAdapterTest, AdapterReleasedInsideItsOwnDeliveryDoesNotDeadlock) {
  // Session released by its listener while the channel delivers to it.
  {
    auto session = DsSessionProxy::Create(link_->channel, {101, "s"});
    SessionListener listener(&log_);
    session->SetListener(&listener);
    // Drops the last outside reference to the proxy while the fake channel holds its non-recursive
    // lock. Destroying the proxy on the spot would call the channel's SetListener, which takes
    // that same lock on the same thread, and the test would hang.
    listener.on_event = [&] { session.reset(); };
    link_->channel->Raise([](DsChannelTarget::Listener& l) { l.OnLeave(9); });
    // The caller's pointer is empty at once, even though the proxy itself may live on for a while;
    // hence the wait below instead of a direct check.
    EXPECT_EQ(session, nullptr);
    // The release completes once the delivery has returned.
    EXPECT_TRUE(WaitUntil([&] { return link_->channel->listener() == nullptr; }));
  }
  // The client adapter the same way.
  {
    auto proxy = DsClientProxy::Create(link_);
    ClientListener listener(&log_, "a");
    proxy->SetListener(&listener);
    listener.on_event = [&] { proxy.reset(); };
    link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(-1001); });
    // The wait ends before the listener leaves its scope, so the proxy has unregistered from the
    // link while the listener still exists.
    EXPECT_TRUE(WaitUntil([&] { return link_->listener() == nullptr; }));
  }
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"leave 9", "a:error -1001"}));
}

// A listener that must never be called once withdrawn.
class GuardedListener : public DsSessionListener, public DsClientListener {
 public:
  // Flag and counter belong to the test, not to the listener, so they can still be read after the
  // listener has been deleted.
  explicit GuardedListener(std::atomic<bool>* withdrawn, std::atomic<int>* violations)
      : withdrawn_(withdrawn), violations_(violations) {}
  void OnReceive(const std::string& sender, bool broadcast, const std::string& data) override { Touch(); }
  void OnError(int32_t code) override { Touch(); }

 private:
  void Touch() {
    // Needs no atomic, since both kinds of event come from the one link thread.
    ++calls_;  // a plain member: a call after deletion is a use after free
    // A call still running when SetListener(nullptr) returned would see the
    // flag set after this pause.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (withdrawn_->load()) ++*violations_;
  }
  std::atomic<bool>* withdrawn_;
  std::atomic<int>* violations_;
  int calls_ = 0;
};

TEST_F(DataSyncAdapterTest, WithdrawnListenerIsNeverTouchedAgain) {
  // The outcome depends on where the link thread is when the listener is withdrawn, so the race is
  // repeated with new proxies.
  for (int round = 0; round < 20; ++round) {
    auto proxy = DsClientProxy::Create(link_);
    auto session = proxy->CreateSession(101, "s", "");
    std::atomic<bool> withdrawn{false};
    std::atomic<int> violations{0};
    auto* listener = new GuardedListener(&withdrawn, &violations);
    proxy->SetListener(listener);
    session->SetListener(listener);
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread link_thread([&] {
      while (!stop) {
        // One pass raises a session event and a client event, so both proxies are under load when
        // their listener goes away.
        link_->channel->Raise([](DsChannelTarget::Listener& l) { l.OnDataReceived("p", false, "x"); });
        link_->Raise([](DsLinkTarget::Listener& l) { l.OnError(1); });
        // Counts passes, not calls received, and so keeps growing after the withdrawal.
        ++delivered;
      }
    });
    // Makes sure that the link thread is already delivering, so that the withdrawal happens in the
    // middle of traffic and not before it starts.
    ASSERT_TRUE(WaitUntil([&] { return delivered > 10; }));
    // The listener is attached in two places and has to be withdrawn from both before it is
    // deleted. The flag is set only after both calls have returned, so a call that is properly
    // waited for never sees it.
    proxy->SetListener(nullptr);
    session->SetListener(nullptr);
    withdrawn = true;
    delete listener;
    const int after = delivered.load();
    // More than ten further passes run after the deletion, giving a proxy that kept the old
    // pointer the chance to use it.
    ASSERT_TRUE(WaitUntil([&] { return delivered > after + 10; }));
    stop = true;
    // The thread uses the link and the channel through the fixture and writes to this round's
    // locals, so it must have ended before the round does and before the counter is judged.
    link_thread.join();
    EXPECT_EQ(violations.load(), 0);
  }
}

}  // namespace
}  // namespace zuv::conference
