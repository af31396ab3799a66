// Test fixture of the data-sync client: a data transport that captures the
// envelopes the switcher sends and injects the service's answers (built
// with the generated classes), and recorders for the owner callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/client_switcher.h"
#include "link_client/data_sync/ds_test_util.h"
#include "link_client/data_sync/node_id.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"

namespace velaRtc_ds::testing {

// Addresses of the fixture's service: this client is terminal 9 under the
// second-level server 7 of first-level server 5.
inline constexpr uint64_t kNodeId = 0x0000010140700900ULL;
// The low byte of all four node ids here is zero. The deliver helpers pass such an id through
// withEndpoint, together with an endpoint number, to form the full from and to addresses of an
// envelope.
inline constexpr uint64_t kServerNode = 0x0000030140700000ULL;
inline constexpr uint32_t kSwitcherEp = 1;
inline constexpr uint32_t kSessionEp = 5;
inline constexpr uint64_t kBroadcastChannel = 9;
inline constexpr uint64_t kBobNode = 0x0000010140700a00ULL;
inline constexpr uint64_t kEveNode = 0x0000010140700b00ULL;

// One call of sendData, kept both raw and decoded. When parsed is false the payload was not a
// dsmsg message, so msg must not be relied on; envelope and bytes still can be read.
struct Sent {
  uint32_t priority = 0;
  hxmsg::Message envelope;
  dsmsg::Message msg;  // the parsed payload
  bool parsed = false;
  std::string bytes;  // as handed to the transport
  uint64_t from() const { return envelope.data().from(); }
  uint64_t to() const { return envelope.data().to(); }
};

// Stands between the switcher and the test. Sends may come from the worker while the test thread
// reads, so every member is accessed under mutex_.
class FakeTransport : public velaRtc_link::DataTransport {
 public:
  int sendData(uint32_t priority, std::string&& bytes) override {
    Sent s;
    s.priority = priority;
    // A copy, because bytes is still parsed on the next line. Parsing happens before the lock is
    // taken, so the lock covers only the append and the result.
    s.bytes = bytes;
    EXPECT_TRUE(s.envelope.ParseFromString(bytes));
    // Raw test payloads are not messages; the session's always are.
    s.parsed = s.msg.ParseFromString(s.envelope.data().payload());
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(std::move(s));
    cv_.notify_all();
    // The envelope is recorded whatever the result is, so a test that sets a failing result can
    // still see what the switcher tried to send.
    return sendResult_;
  }
  // Replaces any earlier handler. setCount_ counts calls, not distinct handlers, which lets a test
  // notice a repeated registration.
  int setDataHandler(std::shared_ptr<DataHandler> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
    ++setCount_;
    return 0;
  }
  // Drops only this object's reference. An inject already under way holds its own copy of the
  // pointer, so the handler outlives that call.
  void resetDataHandler() override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_.reset();
    ++resetCount_;
  }

  // Delivers bytes as the link transport does, on the calling thread.
  bool inject(const std::string& bytes) {
    // The handler is copied under the lock but called outside it. A handler that answers by
    // calling sendData or resetDataHandler on the same thread would otherwise lock the
    // non-recursive mutex_ twice.
    std::shared_ptr<DataHandler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = handler_;
    }
    // False means nothing was delivered: no handler was set yet, or it has been reset. deliver
    // turns this into a test failure.
    if (!handler) return false;
    handler->onRecvData(0, bytes);
    return true;
  }
  // Copies the list and leaves it in place, unlike take, so later waitSent calls still count these
  // envelopes.
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Empties the list by the swap, so waitSent counts from zero afterwards.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  // The types of the dsmsg messages sent so far, taken out.
  std::vector<int> takeTypes() {
    std::vector<int> types;
    // Yields one entry per envelope in sending order, including those whose payload did not parse.
    for (const auto& s : take()) types.push_back(s.msg.type());
    return types;
  }
  // Waits for the total since the last take, not for n further envelopes. With two already
  // recorded, waitSent(2) returns at once and waitSent(3) waits for one more. False means the time
  // ran out.
  bool waitSent(size_t n, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_.size() >= n; });
  }
  bool hasHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_ != nullptr;
  }
  int setCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setCount_;
  }
  int resetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resetCount_;
  }
  // Holds for every later send until it is changed again.
  void setSendResult(int r) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendResult_ = r;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<DataHandler> handler_;
  std::vector<Sent> sent_;
  int setCount_ = 0;
  int resetCount_ = 0;
  int sendResult_ = 0;
};

// Records notifications as short texts, with the thread each ran on.
class EventLog {
 public:
  // Text and thread id are appended under one lock, so both lists keep the same length and order.
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Clears the thread ids with the texts, so a later allOn judges only the events recorded after
  // this call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(events_);
    threads_.clear();
    return out;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Also true for an empty log, so a test should check that events were recorded as well.
  bool allOn(std::thread::id id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto t : threads_)
      if (t != id) return false;
    return true;
  }
  // Counts events since the last take; events already present satisfy the wait immediately.
  bool waitCount(size_t n, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// Turns each switcher callback into one line of the log, with fields joined by colons. For
// example, type 101, id "room" and user data "x" give "create:101:room:x".
class SwitcherRecorder : public ClientSwitcher::Callback {
 public:
  // What an owner does on the worker after a session event is recorded
  // (set before the events it acts on).
  using Reaction = std::function<void(const SessionKey& key)>;

  // Holds a reference, so the log must outlive the recorder.
  explicit SwitcherRecorder(EventLog& log) : log_(log) {}
  void onReady() override { log_.add("ready"); }
  void onError(int code) override { log_.add("error:" + std::to_string(code)); }
  void onSessionCreate(const SessionKey& key, const std::string& userData) override {
    log_.add("create:" + std::to_string(key.type) + ":" + key.uniqueId + ":" + userData);
    // Runs after the event is logged and after the log's lock is released, so anything the
    // reaction causes appears later in the log, and the reaction may itself add to it.
    if (onCreate) onCreate(key);
  }
  void onSessionClose(const SessionKey& key, int reason) override {
    log_.add("sessionclose:" + std::to_string(key.type) + ":" + key.uniqueId + ":" + std::to_string(reason));
    if (onClose) onClose(key);
  }

  Reaction onCreate;
  Reaction onClose;

 private:
  EventLog& log_;
};

// Writes session callbacks in the same colon-joined form. Booleans and enums appear as numbers: a
// broadcast "hi" from bob is "data:bob:1:hi", and a direct one is "data:bob:0:hi".
class SessionRecorder : public Session::Callback {
 public:
  explicit SessionRecorder(EventLog& log) : log_(log) {}
  void onJoinConfirm(int result, const std::string& userData) override {
    log_.add("join:" + std::to_string(result) + ":" + userData);
  }
  void onStatusSync() override { log_.add("sync"); }
  void onServiceStatusChanged(int status, const std::string& info) override {
    log_.add("status:" + std::to_string(status) + ":" + info);
  }
  void onLeave(int reason) override { log_.add("leave:" + std::to_string(reason)); }
  void onCloseConfirm(int result) override { log_.add("close:" + std::to_string(result)); }
  void onNodeInfoUpdate(int64_t count, const NodeInfo* infos) override {
    std::string e = "nodes:";
    // Entries follow each other without a separator. Bob with action 0, uid "u1" and name "Bob",
    // then eve with another action and no uid or name, give "nodes:+bob(u1,Bob)-eve(,)". A count
    // of zero gives just "nodes:".
    for (int64_t i = 0; i < count; ++i)
      e += (infos[i].action == 0 ? "+" : "-") + infos[i].pid + "(" + infos[i].uid + "," + infos[i].name + ")";
    log_.add(e);
  }
  void onSessionData(const std::string& fromPid, bool broadcast, const std::string& data) override {
    log_.add("data:" + fromPid + ":" + std::to_string(broadcast) + ":" + data);
  }
  void onSessionCmdData(const std::string& fromPid, CmdDataType type, const std::string& cmd,
                        const std::string& data, bool broadcast) override {
    log_.add("cmd:" + fromPid + ":" + std::to_string(type) + ":" + cmd + ":" + data + ":" + std::to_string(broadcast));
  }
  void onSessionCmdDataConfirm(CmdDataType type, const std::string& cmd, unsigned reqId, int result) override {
    log_.add("cmdconfirm:" + std::to_string(type) + ":" + cmd + ":" + std::to_string(reqId) + ":" +
             std::to_string(result));
  }
  void onResourceUpdateNotify(const std::string& rscId, ResourceAction action, const std::string& data) override {
    log_.add("rsc:" + rscId + ":" + std::to_string(action) + ":" + data);
  }
  void onResourceUpdateConfirm(const std::string& rscId, unsigned reqId, int result) override {
    log_.add("rscconfirm:" + rscId + ":" + std::to_string(reqId) + ":" + std::to_string(result));
  }
  void onMQSubscribeConfirm(const std::string& subject, unsigned reqId, int result) override {
    log_.add("sub:" + subject + ":" + std::to_string(reqId) + ":" + std::to_string(result));
  }
  void onMQUnsubscribeConfirm(const std::string& subject, unsigned reqId, int result) override {
    log_.add("unsub:" + subject + ":" + std::to_string(reqId) + ":" + std::to_string(result));
  }
  void onMQMessagesNotify(const std::string& subject, uint32_t seq, int64_t n64, const std::string& pid,
                          std::string& data) override {
    log_.add("mq:" + subject + ":" + std::to_string(seq) + ":" + std::to_string(n64) + ":" + pid + ":" + data);
  }
  void onMQPublishFailed(const std::string& subject, unsigned reqId, int result) override {
    log_.add("pubfailed:" + subject + ":" + std::to_string(reqId) + ":" + std::to_string(result));
  }
  void onMQUpdateMaxQueueSizeConfirm(const std::string& subject, unsigned reqId, int result) override {
    log_.add("maxq:" + subject + ":" + std::to_string(reqId) + ":" + std::to_string(result));
  }

 private:
  EventLog& log_;
};

// ---------------------------------------------------------------- the service's messages

inline std::string Envelope(uint64_t from, uint64_t to, const dsmsg::Message& msg, int type = hxmsg::kData) {
  // The reverse of what sendData unpacks. The data part is filled in for any type, and type is a
  // plain int so that a test can pass a value other than kData.
  hxmsg::Message env;
  env.set_type(static_cast<hxmsg::MessageType>(type));
  auto* d = env.mutable_data();
  d->set_from(from);
  d->set_to(to);
  d->set_payload(msg.SerializeAsString());
  return env.SerializeAsString();
}

// Common start of the builders below. The caller still has to fill the body that belongs to the
// type, since nothing here ties the two together.
inline dsmsg::Message Msg(dsmsg::MessageType type) {
  dsmsg::Message m;
  m.set_version(1);
  m.set_type(type);
  return m;
}

struct ChannelSpec {
  int32_t id;
  uint32_t type;
};

// The defaults let a test write {101, "room", kSessionEp} for a session without channels or user
// data.
struct SessionSpec {
  int32_t type;
  std::string key;
  int32_t endpoint;
  std::vector<ChannelSpec> channels = {};
  std::string userData = "";
};

// Shared by AttachConfirm and SessionCreatedMsg, so a session listed at attach carries the same
// fields as one announced later. Channels are appended, so c should be a fresh message.
inline void FillSessionCreated(dsmsg::SessionCreated* c, const SessionSpec& s) {
  c->set_session_type(s.type);
  c->set_session_key(s.key);
  c->set_endpoint_id(s.endpoint);
  c->set_custom_session_data(s.userData);
  for (const auto& ch : s.channels) {
    auto* x = c->add_channels();
    x->set_channel_id(ch.id);
    x->set_channel_type(ch.type);
  }
}

// All fields are filled whatever the result is, so a refusal still carries ids and channels. The
// node ids here belong to the body only; the envelope's addresses are chosen separately in
// deliver, so a test can make the two differ.
inline dsmsg::Message AttachConfirm(const std::string& pid, uint32_t result = 0,
                                    std::vector<ChannelSpec> channels = {{static_cast<int32_t>(kBroadcastChannel), 1}},
                                    std::vector<SessionSpec> sessions = {}, uint64_t nodeId = kNodeId,
                                    uint64_t serverNode = kServerNode, uint32_t endpoint = kSwitcherEp) {
  auto m = Msg(dsmsg::TYPE_ATTACH_USER_CONFIRM);
  auto* a = m.mutable_attach_user_confirm();
  a->set_pid(pid);
  a->set_node_id(nodeId);
  a->set_switcher_node_id(serverNode);
  a->set_endpoint_id(static_cast<int32_t>(endpoint));
  a->set_result(result);
  for (const auto& c : channels) {
    auto* x = a->add_channels();
    x->set_channel_id(c.id);
    x->set_channel_type(c.type);
  }
  for (const auto& s : sessions) FillSessionCreated(a->add_sessions(), s);
  return m;
}

// As with AttachConfirm, a non-zero result still carries the endpoint and channels. The default
// endpoint matches the address that deliver uses for session messages.
inline dsmsg::Message JoinConfirm(int32_t type, const std::string& key, uint32_t result, int32_t endpoint = kSessionEp,
                                  std::vector<ChannelSpec> channels = {{static_cast<int32_t>(kBroadcastChannel), 1}},
                                  const std::string& userData = "") {
  auto m = Msg(dsmsg::TYPE_JOIN_SESSION_CONFIRM);
  auto* c = m.mutable_join_session_confirm();
  c->set_session_type(type);
  c->set_session_key(key);
  c->set_endpoint_id(endpoint);
  c->set_result(result);
  c->set_custom_session_data(userData);
  for (const auto& ch : channels) {
    auto* x = c->add_channels();
    x->set_channel_id(ch.id);
    x->set_channel_type(ch.type);
  }
  return m;
}

inline dsmsg::Message LeaveConfirm(int32_t type, const std::string& key, uint32_t result) {
  auto m = Msg(dsmsg::TYPE_LEAVE_SESSION_CONFIRM);
  auto* c = m.mutable_leave_session_confirm();
  c->set_session_type(type);
  c->set_session_key(key);
  c->set_result(result);
  return m;
}

inline dsmsg::Message CloseConfirm(int32_t type, const std::string& key, uint32_t result) {
  auto m = Msg(dsmsg::TYPE_CLOSE_SESSION_CONFIRM);
  auto* c = m.mutable_close_session_confirm();
  c->set_session_type(type);
  c->set_session_key(key);
  c->set_result(result);
  return m;
}

// Carries no result, unlike CloseConfirm, which answers a close request.
inline dsmsg::Message SessionClosedMsg(int32_t type, const std::string& key) {
  auto m = Msg(dsmsg::TYPE_SESSION_CLOSED);
  auto* c = m.mutable_session_closed();
  c->set_session_type(type);
  c->set_session_key(key);
  return m;
}

inline dsmsg::Message SessionCreatedMsg(const SessionSpec& s) {
  auto m = Msg(dsmsg::TYPE_SESSION_CREATED);
  FillSessionCreated(m.mutable_session_created(), s);
  return m;
}

struct Member {
  std::string pid;
  uint64_t node;
  // Read by NodeUpdate only; Snapshot ignores it.
  uint32_t action = 0;
  std::string uid = "";
  std::string name = "";
};

// The body is created inside the loop, so an empty list gives a message with the type set and no
// node_map_update at all. Snapshot creates its body even when it has no members.
inline dsmsg::Message NodeUpdate(const std::vector<Member>& members) {
  auto m = Msg(dsmsg::TYPE_NODE_MAP_UPDATE);
  for (const auto& x : members) {
    auto* i = m.mutable_node_map_update()->add_items();
    i->set_pid(x.pid);
    i->set_node_id(x.node);
    i->set_action(x.action);
    i->set_uid(x.uid);
    i->set_user_name(x.name);
  }
  return m;
}

// A snapshot may be split over messages: (true, false, a) followed by (false, true, b) spreads it
// over two, while (true, true, all) sends it whole, as joinedSession does.
inline dsmsg::Message Snapshot(bool first, bool last, const std::vector<Member>& members) {
  auto m = Msg(dsmsg::TYPE_NODE_MAP_SNAPSHOT);
  auto* s = m.mutable_node_map_snapshot();
  s->set_snapshot_start(first);
  s->set_snapshot_end(last);
  for (const auto& x : members) {
    auto* i = s->add_items();
    i->set_pid(x.pid);
    i->set_node_id(x.node);
    i->set_uid(x.uid);
    i->set_user_name(x.name);
  }
  return m;
}

inline dsmsg::Message Data(const std::string& payload) {
  auto m = Msg(dsmsg::TYPE_SESSION_DATA);
  m.mutable_session_common_data()->set_data(payload);
  return m;
}

inline dsmsg::Message CmdConfirm(uint32_t cmdType, const std::string& cmd, uint32_t reqId, uint32_t result) {
  auto m = Msg(dsmsg::TYPE_SESSION_CMD_DATA_CONFIRM);
  auto* c = m.mutable_session_cmd_data_confirm();
  c->set_cmd_type(cmdType);
  c->set_cmd(cmd);
  c->set_req_id(reqId);
  c->set_result(result);
  return m;
}

// A switcher over a FakeTransport with lowered time-outs (msg time-out
// 200 ms, tick 20 ms), attached as "me" unless told otherwise.
class SwitcherTest : public ::testing::Test {
 protected:
  static constexpr int kTimeoutMs = 200;

  void SetUp() override { make(); }
  void TearDown() override {
    // Shuts the switcher down while the transport, owner and logs still exist. The check allows
    // for a test that has released the switcher itself.
    if (switcher) switcher->cleanup();
  }

  // A test may call this again for other time-outs. That replaces transport, owner and switcher,
  // but switcherEvents keeps its contents, and TearDown cleans up only the switcher that is
  // current then.
  void make(int32_t msgTimeout = kTimeoutMs, SwitcherTuning tuning = {100, 20}) {
    transport = std::make_shared<FakeTransport>();
    owner = std::make_shared<SwitcherRecorder>(switcherEvents);
    SwitcherOptions options;
    options.msgTimeoutInMs = msgTimeout;
    switcher = ClientSwitcherImpl::create(2, "me", transport, owner, options, tuning);
  }

  // Waits until the worker has handled everything injected or posted so far.
  // A session's task posts the switcher's send behind it, hence the rounds.
  void settle() {
    // If task A posts B, B may land behind the first round's empty task; the second round then
    // queues behind B, and the third covers one more such hop. This relies on the worker running
    // tasks in posting order. A failed assertion leaves only settle, not the calling test.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(switcher->runOnWorker([] {}));
  }
  // Reads worker-thread state on the worker.
  template <typename F>
  auto worker(F f) {
    // The result type must be default-constructible and assignable, so f cannot return void. If
    // the worker does not run f, the test is marked failed and the default value is returned.
    decltype(f()) out{};
    EXPECT_TRUE(switcher->runOnWorker([&] { out = f(); }));
    return out;
  }
  // Injects on the test thread, then waits for the worker, so a test can check the effects right
  // after the call. The defaults address the session at kSessionEp; a session at another endpoint
  // needs both addresses given.
  void deliver(const dsmsg::Message& m, uint64_t to = withEndpoint(kNodeId, kSessionEp),
               uint64_t from = withEndpoint(kServerNode, kSessionEp)) {
    ASSERT_TRUE(transport->inject(Envelope(from, to, m)));
    settle();
  }
  void deliverToSwitcher(const dsmsg::Message& m) {
    deliver(m, withEndpoint(kNodeId, kSwitcherEp), withEndpoint(kServerNode, kSwitcherEp));
  }
  // SetUp does not do this, nor does joinedSession, so a test that needs the ready state calls it.
  // The pid "me" is the one make gives to the switcher.
  void attach(std::vector<SessionSpec> sessions = {}) {
    deliverToSwitcher(AttachConfirm("me", 0, {{static_cast<int32_t>(kBroadcastChannel), 1}}, sessions));
    ASSERT_EQ(switcher->state(), kReady);
  }

  // A session of type 101 with the recorder as owner.
  std::shared_ptr<SessionImpl> session(const std::string& key = "room") {
    auto s = std::dynamic_pointer_cast<SessionImpl>(switcher->getSession(101, key));
    if (s) {
      // The list keeps each recorder alive until the fixture is destroyed. All of them write to
      // the one sessionEvents, so the texts do not show which session an event came from.
      recorders.push_back(std::make_shared<SessionRecorder>(sessionEvents));
      s->setCallback(recorders.back());
    }
    return s;
  }
  // Joined at kSessionEp with bob and eve as members and the snapshot done.
  std::shared_ptr<SessionImpl> joinedSession(const std::string& key = "room") {
    auto s = session(key);
    EXPECT_EQ(s->join(), 0);
    // Lets the worker finish the join request before its confirmation is injected.
    settle();
    deliver(JoinConfirm(101, key, 0));
    deliver(Snapshot(true, true, {{"me", kNodeId}, {"bob", kBobNode}, {"eve", kEveNode}}));
    // Discards the traffic and events of the set-up, so the test sees only what it causes itself.
    // switcherEvents is left as it is.
    transport->take();
    sessionEvents.take();
    return s;
  }

  LogCapture capture{4};
  // The logs are declared before the recorders that refer to them. Members are destroyed in
  // reverse order, so the logs go last; keep this order.
  EventLog switcherEvents;
  EventLog sessionEvents;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<SwitcherRecorder> owner;
  std::vector<std::shared_ptr<SessionRecorder>> recorders;
  std::shared_ptr<ClientSwitcherImpl> switcher;
};

}  // namespace velaRtc_ds::testing
