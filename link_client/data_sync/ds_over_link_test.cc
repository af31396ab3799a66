// The data-sync client end to end: two and three real link clients, each
// with the data-sync client's own switcher (time-outs lowered through the
// factory's test knobs), against the link server's data-sync service on
// every transport and address family. Sessions, data, commands, resources,
// groups, queues and service status between the members; and recovery of a
// connection lost in reliable mode, an amnesia re-attach, and re-binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/client_switcher.h"
#include "link_client/data_sync/ds_switcher_fixture.h"
#include "link_client/data_sync/message_group.h"
#include "link_client/data_sync/node_id.h"
#include "link_client/data_sync/session_impl.h"
#include "link_client/link_client_impl.h"
#include "media_engine/rtc_base/log.h"
#include "mvx_common/test_util.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"
#include "testing/common/hex_text.h"
#include "testing/https_server/test_server.h"
#include "testing/link_server/ds_service.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_rows.h"
#include "testing/link_server/link_test_server.h"

namespace velaRtc_ds {
namespace {

using mvx_common::test::waitUntil;
using testing::EventLog;
using testing::SessionRecorder;
using vela::testing::LinkTestServer;

using Row = vela::testing::LinkRow;
using vela::testing::kLinkRows;

constexpr int kType = 101;
// The message time-out of every switcher here (commands, joins, leaves).
constexpr int32_t kMsgTimeoutMs = 1500;
constexpr int kWaitMs = 8000;

size_t CountPrefix(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}
bool WaitPrefix(const EventLog& log, const std::string& prefix, size_t n = 1, int ms = kWaitMs) {
  return waitUntil([&] { return CountPrefix(log.events(), prefix) >= n; }, ms);
}
// Position of the first event equal to `e`, or -1.
int IndexOf(const std::vector<std::string>& events, const std::string& e) {
  auto it = std::find(events.begin(), events.end(), e);
  return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}
std::string Dump(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + " | ";
  return out;
}

// Sits between the switcher and the link client's own callback: records
// what the switcher tells its owner, then hands it on.
class OwnerTap : public ClientSwitcher::Callback {
 public:
  OwnerTap(std::shared_ptr<ClientSwitcher::Callback> inner, EventLog& log, std::string pid)
      : inner_(std::move(inner)), log_(log), pid_(std::move(pid)) {}
  void onReady() override {
    log_.add("ready:" + pid_);
    inner_->onReady();
  }
  void onError(int code) override {
    log_.add("error:" + pid_ + ":" + std::to_string(code));
    inner_->onError(code);
  }
  void onSessionCreate(const SessionKey& key, const std::string& userData) override {
    log_.add("create:" + key.uniqueId);
    inner_->onSessionCreate(key, userData);
  }
  void onSessionClose(const SessionKey& key, int reason) override {
    log_.add("sessionclose:" + key.uniqueId + ":" + std::to_string(reason));
    inner_->onSessionClose(key, reason);
  }

 private:
  const std::shared_ptr<ClientSwitcher::Callback> inner_;
  EventLog& log_;
  const std::string pid_;
};

class GroupRecorder : public Session::MessageGroup::Callback {
 public:
  explicit GroupRecorder(EventLog& log) : log_(log) {}
  void OnGroupJoinConfirm(int result, const std::string& groupId) override {
    log_.add("gjoin:" + std::to_string(result) + ":" + groupId);
  }
  void OnGroupLeaveConfirm(int result, const std::string& groupId) override {
    log_.add("gleave:" + std::to_string(result) + ":" + groupId);
  }
  void OnGroupData(const std::string& data, const std::string& fromPid, const std::string& groupId) override {
    log_.add("gdata:" + fromPid + ":" + groupId + ":" + data);
  }

 private:
  EventLog& log_;
};

// A session recorder that also runs a hook inside onStatusSync, on the
// switcher's thread.
class SyncHookRecorder : public SessionRecorder {
 public:
  explicit SyncHookRecorder(EventLog& log) : SessionRecorder(log) {}
  void onStatusSync() override {
    SessionRecorder::onStatusSync();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }
  void setHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::function<void()> hook_;
};

class LinkListener : public mvx::LinkClientListener {
 public:
  void OnReady() override { ++ready; }
  void OnError(int32_t code) override {
    std::function<void(int32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(code);
      hook = on_error_;
    }
    if (hook) hook(code);
  }
  // Runs inside OnError, on the link client's thread.
  void setErrorHook(std::function<void(int32_t)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_error_ = std::move(hook);
  }
  void OnSessionCreate(const mvx::DsSessionKey&, const std::string&) override {}
  void OnSessionClose(const mvx::DsSessionKey&, int32_t) override {}
  std::vector<int32_t> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::atomic<int> ready{0};

 private:
  std::mutex mutex_;
  std::vector<int32_t> errors_;
  std::function<void(int32_t)> on_error_;
};

class QuietChannelListener : public mvx::SignalChannelListener {
 public:
  void OnConnected() override { ++connected; }
  void OnDisConnect(int32_t) override { ++down; }
  std::atomic<int> connected{0};
  std::atomic<int> down{0};
};

// One participant: a link client whose switchers are the data-sync
// client's, bound for data sync over one signal channel.
struct Peer {
  std::string pid;
  EventLog owner;  // every switcher this client made, tagged with its pid
  LinkListener link;
  QuietChannelListener channel_listener;
  std::shared_ptr<mvx::LinkClientImpl> client;
  std::shared_ptr<mvx::SignalChannel> channel;

  std::shared_ptr<ClientSwitcherImpl> switcher() {
    std::lock_guard<std::mutex> lock(mutex);
    return switchers.empty() ? nullptr : switchers.back();
  }
  size_t made() {
    std::lock_guard<std::mutex> lock(mutex);
    return switchers.size();
  }
  // The session events of one key.
  EventLog& log(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = logs[key];
    if (!slot) slot = std::make_unique<EventLog>();
    return *slot;
  }
  EventLog& group_log(const std::string& group) { return log("group " + group); }
  // The session of `key` on the current switcher with a recorder.
  std::shared_ptr<SessionImpl> session(const std::string& key) {
    auto sw = switcher();
    if (!sw) return nullptr;
    auto s = std::dynamic_pointer_cast<SessionImpl>(sw->getSession(kType, key));
    if (!s) return nullptr;
    auto recorder = std::make_shared<SyncHookRecorder>(log(key));
    s->setCallback(recorder);
    std::lock_guard<std::mutex> lock(mutex);
    recorders[key] = recorder;
    return s;
  }
  std::shared_ptr<SyncHookRecorder> recorder(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    return recorders[key];
  }
  std::shared_ptr<Session::MessageGroup> group(const std::shared_ptr<SessionImpl>& s, const std::string& id) {
    auto g = s->getMessageGroup(id);
    if (!g) return nullptr;
    auto recorder = std::make_shared<GroupRecorder>(group_log(id));
    g->setCallback(recorder);
    std::lock_guard<std::mutex> lock(mutex);
    group_recorders.push_back(recorder);
    return g;
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<ClientSwitcherImpl>> switchers;
  std::map<std::string, std::unique_ptr<EventLog>> logs;
  std::map<std::string, std::shared_ptr<SyncHookRecorder>> recorders;
  std::vector<std::shared_ptr<GroupRecorder>> group_recorders;
};

class DsOverLinkTest : public ::testing::TestWithParam<Row> {
 protected:
  static vela::testing::TestPki& Pki() { return vela::testing::SharedServerPki(); }

  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    server_ = LinkTestServer::Start(GetParam().server_options(Pki().dir() + "/server.pem", Pki().dir() + "/server.key"));
    ASSERT_TRUE(server_);
    LinkTestServer::Script script;
    script.ds_service = true;
    server_->SetScript(script);
  }

  void TearDown() override {
    for (auto& p : peers_) {
      if (!p->client) continue;
      // The link thread reports a signal channel's closing after Destroy
      // returns: its listener goes with the peer.
      if (p->channel) p->channel->SetListener(nullptr);
      p->client->SetListener(nullptr);
      p->client->Destroy();
    }
    peers_.clear();
    server_.reset();
  }

  // A connected participant whose switcher is attached as `pid` (the
  // token's identity), ready once.
  Peer& Connect(const std::string& pid, bool reliable = false) {
    peers_.push_back(std::make_unique<Peer>());
    Peer& p = *peers_.back();
    p.pid = pid;
    mvx::LinkClientEnvironment env;
    env.ca_file = Pki().ca_file();
    env.timing.connect_timeout_ms = 3000;
    env.timing.hello_timeout_ms = 2000;
    env.timing.keepalive_interval_ms = 200;
    env.timing.keepalive_misses = 5;
    Peer* peer = &p;
    env.make_switcher = [peer](uint64_t id, const std::string& switcherPid,
                               std::shared_ptr<velaRtc_link::DataTransport> transport,
                               std::shared_ptr<ClientSwitcher::Callback> callback,
                               const SwitcherOptions& options) -> std::shared_ptr<ClientSwitcher> {
      auto tap = std::make_shared<OwnerTap>(std::move(callback), peer->owner, switcherPid);
      auto made = ClientSwitcherImpl::create(id, switcherPid, std::move(transport), tap, options,
                                             SwitcherTuning{100, 20});
      std::lock_guard<std::mutex> lock(peer->mutex);
      peer->switchers.push_back(made);
      return made;
    };
    mvx::LinkClientOptions options;
    options.enable_ds = true;
    options.enable_reliable = reliable;
    options.ds_msg_timeout_in_ms = kMsgTimeoutMs;
    p.client = mvx::LinkClientImpl::Create(options, env);
    EXPECT_TRUE(p.client);
    if (!p.client) return p;
    p.client->SetListener(&p.link);
    p.client->InitDS(pid);
    p.channel = p.client->CreateSignalChannel(GetParam().channel_options(server_->port(), vela::testing::TokenOf(pid)));
    EXPECT_TRUE(p.channel);
    if (!p.channel) return p;
    p.channel->SetListener(&p.channel_listener);
    EXPECT_EQ(p.channel->Init(), 0);
    EXPECT_TRUE(WaitPrefix(p.owner, "ready:" + pid)) << pid;
    EXPECT_TRUE(waitUntil([&] { return p.link.ready == 1; }, kWaitMs)) << pid;
    return p;
  }

  // Joins `key` and waits for the confirmation and the end of the snapshot.
  std::shared_ptr<SessionImpl> Join(Peer& p, const std::string& key) {
    auto s = p.session(key);
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    EventLog& log = p.log(key);
    const size_t joins = CountPrefix(log.events(), "join:0:"), syncs = CountPrefix(log.events(), "sync");
    EXPECT_EQ(s->join(), 0);
    EXPECT_TRUE(WaitPrefix(log, "join:0:", joins + 1)) << p.pid << " " << Dump(log.events());
    EXPECT_TRUE(WaitPrefix(log, "sync", syncs + 1)) << p.pid << " " << Dump(log.events());
    return s;
  }

  static std::string Node(const std::string& pid, bool joined = true) {
    return std::string(joined ? "+" : "-") + pid + "(u-" + pid + ",Nick " + pid + ")";
  }
  // Whether some node-info update of the log holds `item`.
  static bool HasNode(const EventLog& log, const std::string& item) {
    for (const auto& e : log.events())
      if (e.rfind("nodes:", 0) == 0 && e.find(item) != std::string::npos) return true;
    return false;
  }
  static size_t CountNode(const EventLog& log, const std::string& item) {
    size_t n = 0;
    for (const auto& e : log.events())
      if (e.rfind("nodes:", 0) == 0 && e.find(item) != std::string::npos) ++n;
    return n;
  }
  static bool WaitNode(const EventLog& log, const std::string& item) {
    return waitUntil([&] { return HasNode(log, item); }, kWaitMs);
  }

  std::vector<LinkTestServer::DsRecord> RecordsFrom(const std::string& pid, int type) {
    std::vector<LinkTestServer::DsRecord> out;
    for (const auto& r : server_->ds_records())
      if (r.from_client && r.pid == pid && r.type == type) out.push_back(r);
    return out;
  }

  // Waits until the service has had everything the peer's switcher sent
  // so far: the worker's queue is run through, then a raw envelope the
  // service cannot read goes out behind it and is waited for.
  bool Fence(Peer& p) {
    auto sw = p.switcher();
    if (!sw) return false;
    for (int i = 0; i < 3; ++i)
      if (!sw->runOnWorker([] {})) return false;
    const size_t before = RecordsFrom(p.pid, LinkTestServer::DsRecord::kNoPayload).size();
    hxmsg::Message env;
    env.set_type(hxmsg::kData);
    env.mutable_data()->set_from(withEndpoint(sw->nodeId(), sw->switcherEndpointId()));
    env.mutable_data()->set_to(withEndpoint(sw->switcherNodeId(), sw->switcherEndpointId()));
    env.mutable_data()->set_payload(std::string("\xff\xff\xff\xff", 4));
    if (sw->sendData_w(1, env.SerializeAsString()) != 0) return false;
    return waitUntil([&] { return RecordsFrom(p.pid, LinkTestServer::DsRecord::kNoPayload).size() > before; },
                     kWaitMs);
  }

  std::unique_ptr<LinkTestServer> server_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Three members: ready once each, a join with its snapshot and the members'
// uid and name, data to one member and to all with echo off and on, and
// commands with each outcome the service or the client gives.
TEST_P(DsOverLinkTest, ThreeMembersExchangeDataAndCommands) {
  Peer& a = Connect("alice");
  Peer& b = Connect("bob");
  Peer& c = Connect("carol");
  auto sa = Join(a, "room");
  ASSERT_TRUE(sa);
  auto sb = Join(b, "room");
  ASSERT_TRUE(sb);
  auto sc = Join(c, "room");
  ASSERT_TRUE(sc);
  EventLog& la = a.log("room");
  EventLog& lb = b.log("room");
  EventLog& lc = c.log("room");
  // The later members' snapshots name the earlier ones; the earlier ones
  // hear of the later through updates; uid and name from the tokens.
  EXPECT_TRUE(HasNode(lc, Node("alice"))) << Dump(lc.events());
  EXPECT_TRUE(HasNode(lc, Node("bob"))) << Dump(lc.events());
  EXPECT_TRUE(HasNode(lb, Node("alice"))) << Dump(lb.events());
  EXPECT_TRUE(WaitNode(la, Node("bob"))) << Dump(la.events());
  EXPECT_TRUE(WaitNode(la, Node("carol"))) << Dump(la.events());
  EXPECT_TRUE(WaitNode(lb, Node("carol"))) << Dump(lb.events());
  EXPECT_EQ(CountPrefix(la.events(), "join:"), 1u);
  EXPECT_EQ(CountPrefix(la.events(), "sync"), 1u);

  // Unicast reaches bob only; a broadcast without echo the two others, one
  // with echo all three. Each member's traffic arrives in order, so what
  // came before a later message and is absent never came.
  ASSERT_EQ(sa->send("bob", "u1", false), 0);
  ASSERT_EQ(sa->broadcast("b1", false, false), 0);
  ASSERT_EQ(sa->broadcast("b2", true, false), 0);
  for (Peer* p : {&a, &b, &c})
    EXPECT_TRUE(WaitPrefix(p->log("room"), "data:alice:1:b2")) << p->pid << " " << Dump(p->log("room").events());
  EXPECT_EQ(CountPrefix(lb.events(), "data:alice:0:u1"), 1u);
  EXPECT_EQ(CountPrefix(lc.events(), "data:alice:0:u1"), 0u);
  EXPECT_EQ(CountPrefix(la.events(), "data:alice:0:u1"), 0u);
  EXPECT_EQ(CountPrefix(lb.events(), "data:alice:1:b1"), 1u);
  EXPECT_EQ(CountPrefix(lc.events(), "data:alice:1:b1"), 1u);
  EXPECT_EQ(CountPrefix(la.events(), "data:alice:1:b1"), 0u);
  EXPECT_LT(IndexOf(lb.events(), "data:alice:0:u1"), IndexOf(lb.events(), "data:alice:1:b1"));

  // A command to one member and one to all: delivered and confirmed (0).
  ASSERT_EQ(sa->sendCmdData(kCmdData1, "c1", "bob", "p1", 7), 0);
  ASSERT_EQ(sa->broadcastCmdData(kCmdData2, "c2", "p2", 8, false), 0);
  EXPECT_TRUE(WaitPrefix(lb, "cmd:alice:1:c1:p1:0")) << Dump(lb.events());
  EXPECT_TRUE(WaitPrefix(la, "cmdconfirm:1:c1:7:0")) << Dump(la.events());
  EXPECT_TRUE(WaitPrefix(la, "cmdconfirm:2:c2:8:0")) << Dump(la.events());
  EXPECT_TRUE(WaitPrefix(lb, "cmd:alice:2:c2:p2:1")) << Dump(lb.events());
  EXPECT_TRUE(WaitPrefix(lc, "cmd:alice:2:c2:p2:1")) << Dump(lc.events());
  EXPECT_EQ(CountPrefix(lc.events(), "cmd:alice:1:c1"), 0u);
  EXPECT_EQ(CountPrefix(la.events(), "cmd:alice:2:c2"), 0u);

  // Unanswered (the service drops commands): 50 after the time-out, once.
  LinkTestServer::DsScript drop;
  drop.drop_types = {dsmsg::TYPE_SESSION_CMD_DATA};
  server_->SetDsScript(drop);
  ASSERT_EQ(sa->sendCmdData(kCmdData1, "c3", "bob", "p3", 9), 0);
  EXPECT_TRUE(WaitPrefix(la, "cmdconfirm:1:c3:9:50", 1, kMsgTimeoutMs + kWaitMs)) << Dump(la.events());
  server_->SetDsScript(LinkTestServer::DsScript());
  ASSERT_EQ(sa->send("bob", "u2", false), 0);
  EXPECT_TRUE(WaitPrefix(lb, "data:alice:0:u2"));
  EXPECT_EQ(CountPrefix(lb.events(), "cmd:alice:1:c3"), 0u);
  EXPECT_EQ(CountPrefix(la.events(), "cmdconfirm:1:c3:9:"), 1u);

  // A command made after a leave was asked for, and run after it: 52. Bob's
  // worker is held meanwhile, so both calls find the session joined and
  // their tasks run in call order.
  {
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
      b.switcher()->runOnWorker([&] {
        holding = true;
        while (!release) std::this_thread::yield();
      });
    });
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }, kWaitMs));
    EXPECT_EQ(sb->leave(), 0);
    EXPECT_EQ(sb->sendCmdData(kCmdData1, "c4", "alice", "p4", 10), 0);
    release = true;
    holder.join();
  }
  EXPECT_TRUE(WaitPrefix(lb, "cmdconfirm:1:c4:10:52")) << Dump(lb.events());
  EXPECT_TRUE(WaitPrefix(lb, "leave:30")) << Dump(lb.events());
  EXPECT_TRUE(WaitNode(la, Node("bob", false))) << Dump(la.events());
  EXPECT_EQ(CountPrefix(la.events(), "cmd:bob:1:c4"), 0u);
  // Bob is gone from alice's map: a command to him is refused at the call.
  EXPECT_EQ(sa->sendCmdData(kCmdData1, "c5", "bob", "p5", 11), kDsNotMember);

  // Closing the session: confirmed to alice, carol is told it ended (31).
  ASSERT_EQ(sa->close(), 0);
  EXPECT_TRUE(WaitPrefix(la, "close:0")) << Dump(la.events());
  EXPECT_TRUE(WaitPrefix(lc, "leave:31")) << Dump(lc.events());
  EXPECT_EQ(server_->ds_endpoint(kType, "room"), 0u);

  // Ready once for each switcher: the joins gave no second one.
  for (Peer* p : {&a, &b, &c}) {
    EXPECT_EQ(CountPrefix(p->owner.events(), "ready:"), 1u) << p->pid;
    EXPECT_EQ(p->link.ready, 1) << p->pid;
    EXPECT_TRUE(p->link.errors().empty()) << p->pid;
  }
}

// Resources reach a member that joins later; a group carries data to its
// members only, on its own channel, until a member leaves it; queues keep a
// backlog a subscriber reads from a sequence number, obey their limit and
// refuse a publish when closed; the service's status reaches every member.
TEST_P(DsOverLinkTest, ResourcesGroupsQueuesAndServiceStatus) {
  Peer& a = Connect("alice");
  Peer& b = Connect("bob");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  ASSERT_TRUE(sa && sb);
  EventLog& la = a.log("room");
  EventLog& lb = b.log("room");

  ASSERT_EQ(sa->setResource("r1", 1, "v1", 21), 0);
  ASSERT_EQ(sa->setResource("r2", 1, "v2", 22), 0);
  ASSERT_EQ(sa->setResource("r2", kResourceRemove, "", 23), 0);
  EXPECT_TRUE(WaitPrefix(la, "rscconfirm:r2:23:0")) << Dump(la.events());
  EXPECT_EQ(CountPrefix(la.events(), "rscconfirm:r1:21:0"), 1u);
  EXPECT_TRUE(WaitPrefix(lb, "rsc:r2:2:")) << Dump(lb.events());
  EXPECT_EQ(CountPrefix(lb.events(), "rsc:r1:1:v1"), 1u);

  Peer& c = Connect("carol");
  auto sc = Join(c, "room");
  ASSERT_TRUE(sc);
  EventLog& lc = c.log("room");
  // The late member holds the session's resources once it is in sync.
  EXPECT_EQ(CountPrefix(lc.events(), "rsc:r1:1:v1"), 1u) << Dump(lc.events());
  EXPECT_EQ(CountPrefix(lc.events(), "rsc:r2:"), 0u) << Dump(lc.events());
  EXPECT_LT(IndexOf(lc.events(), "rsc:r1:1:v1"), IndexOf(lc.events(), "sync"));

  // A group of alice and bob.
  auto ga = a.group(sa, "g");
  auto gb = b.group(sb, "g");
  ASSERT_TRUE(ga && gb);
  ASSERT_EQ(ga->join(), 0);
  EXPECT_TRUE(WaitPrefix(a.group_log("g"), "gjoin:0:g"));
  ASSERT_EQ(gb->join(), 0);
  EXPECT_TRUE(WaitPrefix(b.group_log("g"), "gjoin:0:g"));
  // The confirmation gave each member the group's channel (a group channel,
  // not the session's broadcast channel).
  int32_t channel_a = -1, channel_b = -1;
  uint32_t type_a = 0;
  ASSERT_TRUE(a.switcher()->runOnWorker([&] {
    auto g = std::dynamic_pointer_cast<MessageGroupImpl>(ga);
    channel_a = g->channelId();
    type_a = g->channelType();
  }));
  ASSERT_TRUE(b.switcher()->runOnWorker(
      [&] { channel_b = std::dynamic_pointer_cast<MessageGroupImpl>(gb)->channelId(); }));
  EXPECT_GE(channel_a, 2);
  EXPECT_EQ(type_a, 2u);
  EXPECT_EQ(channel_a, channel_b);

  ASSERT_EQ(ga->broadcast("gd1", false, false), 0);
  ASSERT_EQ(sa->broadcast("after1", false, false), 0);
  EXPECT_TRUE(WaitPrefix(b.group_log("g"), "gdata:alice:g:gd1"));
  EXPECT_TRUE(WaitPrefix(lc, "data:alice:1:after1"));
  EXPECT_TRUE(WaitPrefix(lb, "data:alice:1:after1"));
  EXPECT_EQ(CountPrefix(c.group_log("g").events(), "gdata:"), 0u);
  EXPECT_EQ(CountPrefix(lc.events(), "data:alice:1:gd1"), 0u);
  EXPECT_EQ(CountPrefix(a.group_log("g").events(), "gdata:"), 0u);

  ASSERT_EQ(gb->leave(), 0);
  EXPECT_TRUE(WaitPrefix(b.group_log("g"), "gleave:0:g"));
  ASSERT_EQ(ga->broadcast("gd2", false, false), 0);
  ASSERT_EQ(sa->broadcast("after2", false, false), 0);
  EXPECT_TRUE(WaitPrefix(lb, "data:alice:1:after2"));
  EXPECT_EQ(CountPrefix(b.group_log("g").events(), "gdata:alice:g:gd2"), 0u);

  // Queues. Three messages before anyone subscribes.
  for (unsigned i = 1; i <= 3; ++i) ASSERT_EQ(sa->publishMessage("q", "m" + std::to_string(i), 30 + i), 0);
  ASSERT_EQ(sa->setMaxQueueSize("q", 10, 34), 0);
  EXPECT_TRUE(WaitPrefix(la, "maxq:q:34:0")) << Dump(la.events());
  // Bob's backlog from sequence number 2.
  ASSERT_EQ(sb->subscribeSubject("q", 2, 35), 0);
  EXPECT_TRUE(WaitPrefix(lb, "sub:q:35:0")) << Dump(lb.events());
  EXPECT_TRUE(WaitPrefix(lb, "mq:q:3:")) << Dump(lb.events());
  EXPECT_EQ(CountPrefix(lb.events(), "mq:q:1:"), 0u);
  EXPECT_EQ(CountPrefix(lb.events(), "mq:q:2:"), 1u);
  for (const auto& e : lb.events()) {
    if (e.rfind("mq:q:2:", 0) == 0) {
      EXPECT_NE(e.find(":alice:m2"), std::string::npos) << e;
    }
  }
  // A new message reaches the subscriber.
  ASSERT_EQ(sa->publishMessage("q", "m4", 36), 0);
  EXPECT_TRUE(WaitPrefix(lb, "mq:q:4:")) << Dump(lb.events());
  // A limit of 2 keeps the newest two: carol's backlog from 1 is 3 and 4.
  ASSERT_EQ(sa->setMaxQueueSize("q", 2, 37), 0);
  EXPECT_TRUE(WaitPrefix(la, "maxq:q:37:0")) << Dump(la.events());
  ASSERT_EQ(sc->subscribeSubject("q", 1, 38), 0);
  EXPECT_TRUE(WaitPrefix(lc, "mq:q:4:")) << Dump(lc.events());
  EXPECT_EQ(CountPrefix(lc.events(), "mq:q:3:"), 1u) << Dump(lc.events());
  EXPECT_EQ(CountPrefix(lc.events(), "mq:q:2:"), 0u) << Dump(lc.events());
  // A closed queue (limit 0) refuses a publish with the service's result.
  ASSERT_EQ(sa->setMaxQueueSize("q", 0, 39), 0);
  EXPECT_TRUE(WaitPrefix(la, "maxq:q:39:0")) << Dump(la.events());
  ASSERT_EQ(sa->publishMessage("q", "m5", 40), 0);
  EXPECT_TRUE(WaitPrefix(la, "pubfailed:q:40:" + std::to_string(vela::testing::kDsQueueClosed)))
      << Dump(la.events());
  ASSERT_EQ(sb->unsubscribeSubject("q", 41), 0);
  EXPECT_TRUE(WaitPrefix(lb, "unsub:q:41:0")) << Dump(lb.events());

  // The service's status to every joined member.
  ASSERT_TRUE(server_->DsServiceStatus(kType, "room", 3, "busy"));
  for (Peer* p : {&a, &b, &c}) EXPECT_TRUE(WaitPrefix(p->log("room"), "status:3:busy")) << p->pid;
}

// A join the service refuses (21) or never answers (20 after the time-out)
// can be made again; a session the service makes is announced to its
// attached members, who join it; a SessionClosed that comes twice ends the
// session once.
TEST_P(DsOverLinkTest, JoinOutcomesServiceSessionsAndADuplicateClose) {
  Peer& a = Connect("alice");
  Peer& b = Connect("bob");
  auto sa = a.session("room");
  ASSERT_TRUE(sa);
  EventLog& la = a.log("room");

  LinkTestServer::DsScript script;
  script.results = {{dsmsg::TYPE_JOIN_SESSION, 21}};
  server_->SetDsScript(script);
  ASSERT_EQ(sa->join(), 0);
  EXPECT_TRUE(WaitPrefix(la, "join:21:")) << Dump(la.events());
  script.results.clear();
  script.drop_types = {dsmsg::TYPE_JOIN_SESSION};
  server_->SetDsScript(script);
  ASSERT_EQ(sa->join(), 0);
  EXPECT_TRUE(WaitPrefix(la, "join:20:", 1, kMsgTimeoutMs + kWaitMs)) << Dump(la.events());
  server_->SetDsScript(LinkTestServer::DsScript());
  ASSERT_EQ(sa->join(), 0);
  EXPECT_TRUE(WaitPrefix(la, "join:0:")) << Dump(la.events());
  EXPECT_TRUE(WaitPrefix(la, "sync")) << Dump(la.events());
  EXPECT_EQ(CountPrefix(la.events(), "join:"), 3u) << Dump(la.events());
  EXPECT_EQ(server_->ds_members(kType, "room").size(), 1u);

  // A session the service makes for both.
  ASSERT_NE(server_->DsCreateSession(kType, "made", "custom", {"alice", "bob"}), 0u);
  EXPECT_TRUE(WaitPrefix(a.owner, "create:made")) << Dump(a.owner.events());
  EXPECT_TRUE(WaitPrefix(b.owner, "create:made")) << Dump(b.owner.events());
  auto ma = Join(a, "made");
  auto mb = Join(b, "made");
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(CountPrefix(a.log("made").events(), "join:0:custom"), 1u) << Dump(a.log("made").events());
  ASSERT_TRUE(WaitNode(a.log("made"), Node("bob"))) << Dump(a.log("made").events());
  ASSERT_EQ(ma->send("bob", "hi", false), 0);
  EXPECT_TRUE(WaitPrefix(b.log("made"), "data:alice:0:hi")) << Dump(b.log("made").events());

  // Bob in room too, then the service closes "made" twice over.
  auto rb = Join(b, "room");
  ASSERT_TRUE(rb);
  ASSERT_TRUE(WaitNode(la, Node("bob"))) << Dump(la.events());
  LinkTestServer::DsScript twice;
  twice.duplicate_session_closed = true;
  server_->SetDsScript(twice);
  ASSERT_TRUE(server_->DsCloseSession(kType, "made"));
  EXPECT_TRUE(WaitPrefix(b.log("made"), "leave:31")) << Dump(b.log("made").events());
  // Later traffic on the same connection comes after both closes: to bob
  // on his, and to alice on hers (whose closes her own thread takes in
  // apart from bob's).
  ASSERT_EQ(sa->send("bob", "after-close", false), 0);
  EXPECT_TRUE(WaitPrefix(b.log("room"), "data:alice:0:after-close")) << Dump(b.log("room").events());
  ASSERT_EQ(rb->send("alice", "after-close", false), 0);
  EXPECT_TRUE(WaitPrefix(la, "data:bob:0:after-close")) << Dump(la.events());
  EXPECT_EQ(CountPrefix(b.log("made").events(), "leave:"), 1u) << Dump(b.log("made").events());
  EXPECT_EQ(CountPrefix(a.log("made").events(), "leave:"), 1u) << Dump(a.log("made").events());
  EXPECT_EQ(b.owner.events().back(), "sessionclose:made:0") << Dump(b.owner.events());
  EXPECT_EQ(CountPrefix(b.owner.events(), "sessionclose:"), 1u) << Dump(b.owner.events());
  EXPECT_EQ(CountPrefix(a.owner.events(), "sessionclose:"), 1u) << Dump(a.owner.events());
}

// Reliable mode: a killed connection is reported (-1001), the binding is
// rebuilt and handed to the switcher, and the re-attach lists the session,
// which recovers without a second join confirmation and re-joins its group.
// What alice asks for meanwhile is held and sent in call order, before her
// session reports it is in sync; a command to a member who left meanwhile
// ends with 51.
TEST_P(DsOverLinkTest, AKilledConnectionRecoversItsSessions) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kInfo);
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  Peer& c = Connect("carol");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  auto sc = Join(c, "room");
  ASSERT_TRUE(sa && sb && sc);
  EventLog& la = a.log("room");
  EventLog& lb = b.log("room");
  ASSERT_TRUE(WaitNode(la, Node("carol")));
  auto ga = a.group(sa, "g");
  auto gb = b.group(sb, "g");
  ASSERT_EQ(ga->join(), 0);
  ASSERT_EQ(gb->join(), 0);
  ASSERT_TRUE(WaitPrefix(a.group_log("g"), "gjoin:0:g"));
  ASSERT_TRUE(WaitPrefix(b.group_log("g"), "gjoin:0:g"));
  auto first = a.switcher();
  const size_t hellos = server_->hellos().size();

  // The recovery's join waits at the service, so alice's session stays
  // recovering while she makes her requests.
  LinkTestServer::DsScript script;
  script.delay_ms = {{dsmsg::TYPE_JOIN_SESSION, 800}};
  script.record_bytes = true;
  server_->SetDsScript(script);
  server_->ClearDsRecords();
  // Inside alice's sync notification: what is still parked, and a
  // broadcast through the public operation, which goes behind whatever the
  // session handed on before.
  std::atomic<int> parked_at_sync{-1};
  a.recorder("room")->setHook([weak = std::weak_ptr<SessionImpl>(sa), &parked_at_sync] {
    auto s = weak.lock();
    if (!s || parked_at_sync >= 0) return;
    parked_at_sync = static_cast<int>(s->pendingCount());
    s->broadcast("in-sync", false, false);
  });

  ASSERT_TRUE(server_->DsKill("alice"));
  ASSERT_TRUE(waitUntil([&] { return a.link.errors() == std::vector<int32_t>{mvx::kLinkErrorReliableBroken}; },
                        kWaitMs))
      << a.link.errors().size();
  ASSERT_TRUE(waitUntil([&] { return sa->status() == RecoverJoined; }, kWaitMs)) << sa->status();
  EXPECT_TRUE(engine.Contains("updateTransport, transport:"));
  EXPECT_EQ(server_->hellos().size(), hellos + 1);
  EXPECT_EQ(a.made(), 1u);
  EXPECT_EQ(a.switcher(), first);

  ASSERT_EQ(sa->send("bob", "m1", false), 0);
  ASSERT_EQ(sa->sendCmdData(kCmdData1, "m2", "bob", "x", 51), 0);
  ASSERT_EQ(sa->broadcast("m3", false, false), 0);
  ASSERT_EQ(sa->sendCmdData(kCmdData1, "gone", "carol", "y", 52), 0);
  ASSERT_EQ(sc->leave(), 0);
  ASSERT_TRUE(WaitPrefix(c.log("room"), "leave:30"));
  // Held while the session recovers.
  size_t parked = 0;
  ASSERT_TRUE(first->runOnWorker([&] { parked = sa->pendingCount(); }));
  EXPECT_EQ(parked, 4u);

  ASSERT_TRUE(WaitPrefix(la, "sync", 2)) << Dump(la.events());
  EXPECT_EQ(CountPrefix(la.events(), "join:"), 1u) << Dump(la.events());
  EXPECT_EQ(sa->status(), Joined);
  EXPECT_TRUE(WaitPrefix(la, "cmdconfirm:1:gone:52:51")) << Dump(la.events());
  EXPECT_TRUE(WaitPrefix(la, "cmdconfirm:1:m2:51:0")) << Dump(la.events());
  // All were handed on before the sync notification; bob got them in call
  // order, and then what alice sent from that notification.
  EXPECT_EQ(parked_at_sync, 0);
  ASSERT_TRUE(WaitPrefix(lb, "data:alice:1:in-sync")) << Dump(lb.events());
  const auto eb = lb.events();
  const int i1 = IndexOf(eb, "data:alice:0:m1"), i2 = IndexOf(eb, "cmd:alice:1:m2:x:0"),
            i3 = IndexOf(eb, "data:alice:1:m3"), i4 = IndexOf(eb, "data:alice:1:in-sync");
  EXPECT_GE(i1, 0) << Dump(eb);
  EXPECT_LT(i1, i2) << Dump(eb);
  EXPECT_LT(i2, i3) << Dump(eb);
  EXPECT_LT(i3, i4) << Dump(eb);
  // The re-attach listed the session.
  bool listed = false;
  for (const auto& r : server_->ds_records()) {
    if (r.from_client || r.pid != "alice" || r.type != dsmsg::TYPE_ATTACH_USER_CONFIRM) continue;
    hxmsg::Message env;
    dsmsg::Message m;
    ASSERT_TRUE(env.ParseFromString(r.envelope));
    ASSERT_TRUE(m.ParseFromString(env.data().payload()));
    for (const auto& s : m.attach_user_confirm().sessions())
      if (s.session_type() == kType && s.session_key() == "room") listed = true;
  }
  EXPECT_TRUE(listed);
  // Carol's leave reached alice through the recovery's snapshot.
  EXPECT_TRUE(HasNode(la, Node("carol", false))) << Dump(la.events());

  // The group was joined again and carries bob's data to alice.
  EXPECT_TRUE(waitUntil([&] { return RecordsFrom("alice", dsmsg::TYPE_JOIN_GROUP).size() == 1; }, kWaitMs));
  ASSERT_EQ(gb->broadcast("g-after", false, false), 0);
  EXPECT_TRUE(WaitPrefix(a.group_log("g"), "gdata:bob:g:g-after")) << Dump(a.group_log("g").events());
  EXPECT_EQ(CountPrefix(a.group_log("g").events(), "gjoin:"), 1u);

  // Ready once from the switcher; the link client's listener hears the
  // rebuilt binding once more.
  EXPECT_EQ(CountPrefix(a.owner.events(), "ready:"), 1u);
  EXPECT_TRUE(waitUntil([&] { return a.link.ready == 2; }, kWaitMs));
  EXPECT_EQ(a.link.errors(), std::vector<int32_t>{mvx::kLinkErrorReliableBroken});
  a.recorder("room")->setHook(nullptr);
}

// A stream of numbered messages with alice's connection killed at the
// 150th: every message whose send answered 0 reaches bob exactly once and
// in order (those written to the dead connection before its end was seen,
// those handed on before the switch to the rebuilt transport, those the
// recovering session parked and those after), and none is reported
// undelivered. A send that answers otherwise is not counted.
TEST_P(DsOverLinkTest, AStreamCutByAKilledConnectionArrivesWholeAndInOrder) {
  vela::base::CapturingLogSink engine;
  vela::base::ScopedLogSink scoped(&engine, vela::base::LogSeverity::kWarning);
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(WaitNode(a.log("room"), Node("bob")));
  constexpr int kCount = 400, kKillAt = 150;
  std::vector<int> accepted;
  std::atomic<int> sent{0}, heard_at{-1};
  a.link.setErrorHook([&](int32_t) { heard_at = sent.load(); });
  for (int i = 0; i < kCount; ++i, ++sent) {
    if (i == kKillAt) {
      ASSERT_TRUE(server_->DsKill("alice"));
    }
    if (sa->send("bob", "n" + std::to_string(i), false) == 0) accepted.push_back(i);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  a.link.setErrorHook(nullptr);
  ASSERT_FALSE(accepted.empty());
  const std::string last = "data:alice:0:n" + std::to_string(accepted.back());
  EXPECT_TRUE(WaitPrefix(b.log("room"), last)) << a.link.errors().size();
  std::vector<int> got;
  for (const auto& e : b.log("room").events())
    if (e.rfind("data:alice:0:n", 0) == 0) got.push_back(std::stoi(e.substr(14)));
  const std::set<int> seen(got.begin(), got.end());
  std::vector<int> missing;
  for (int i : accepted)
    if (!seen.count(i)) missing.push_back(i);
  size_t differ = 0;
  while (differ < got.size() && differ < accepted.size() && got[differ] == accepted[differ]) ++differ;
  std::string around;
  for (size_t i = differ >= 3 ? differ - 3 : 0; i < got.size() && i < differ + 6; ++i)
    around += std::to_string(got[i]) + " ";
  EXPECT_EQ(got, accepted) << "received from position " << differ << ": " << around << "; accepted "
                           << accepted.size() << ", received " << got.size() << ", first missing "
                           << (missing.empty() ? -1 : missing.front()) << ", missing " << missing.size()
                           << ", loss heard after send " << heard_at << ", dropped while detached "
                           << engine.LinesContaining("envelope dropped").size();
  EXPECT_EQ(a.link.errors(), std::vector<int32_t>{mvx::kLinkErrorReliableBroken});
}

// The server handles alice's fifth data frame and drops her connection
// before it reads the ping written behind it: the frame was read, but no
// pong says so, and the rebuilt binding sends it again with those behind
// it. The server drops the copy by its number, so bob gets every message
// once, in order, and nothing is reported undelivered.
TEST_P(DsOverLinkTest, AFrameReadButNotAnsweredWhenTheConnectionDiesArrivesOnce) {
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(WaitNode(a.log("room"), Node("bob")));
  LinkTestServer::DsScript script;
  script.kill_pid = "alice";
  script.kill_after = 5;
  script.kill_after_handling = true;
  script.kill_times = 1;
  server_->SetDsScript(script);
  const uint64_t repeats = server_->data_repeats();
  constexpr int kCount = 12;
  std::vector<int> sent;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(sa->send("bob", "n" + std::to_string(i), false), 0);
    sent.push_back(i);
  }
  ASSERT_TRUE(WaitPrefix(b.log("room"), "data:alice:0:n" + std::to_string(kCount - 1)))
      << Dump(b.log("room").events());
  // The last message went out behind every copy on alice's stream, and the
  // service forwards in the order it reads: a copy it took came before.
  std::vector<int> got;
  for (const auto& e : b.log("room").events())
    if (e.rfind("data:alice:0:n", 0) == 0) got.push_back(std::stoi(e.substr(14)));
  EXPECT_EQ(got, sent);
  EXPECT_GE(server_->data_repeats() - repeats, 1u);
  EXPECT_EQ(a.link.errors(), std::vector<int32_t>{mvx::kLinkErrorReliableBroken});
}

// Requests made after the loss was reported, while the link is being
// rebuilt (its hello is answered late), are held by the session and reach
// the peer after the recovery, in call order.
TEST_P(DsOverLinkTest, RequestsMadeWhileTheLinkIsRebuiltAreHeld) {
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(WaitNode(a.log("room"), Node("bob")));
  LinkTestServer::Script slow;
  slow.ds_service = true;
  slow.hello_delay_ms = 500;
  server_->SetScript(slow);

  // The first request is made inside the loss report itself.
  std::atomic<int> in_error{-1};
  // The listener records the error before it calls the hook: the send's
  // result is read only once the hook has returned.
  std::atomic<bool> hook_returned{false};
  a.link.setErrorHook([&](int32_t) {
    in_error = sa->send("bob", "down-0", false);
    hook_returned = true;
  });
  ASSERT_TRUE(server_->DsKill("alice"));
  ASSERT_TRUE(waitUntil([&] { return hook_returned.load(); }, kWaitMs));
  a.link.setErrorHook(nullptr);
  EXPECT_EQ(a.link.errors(), std::vector<int32_t>{mvx::kLinkErrorReliableBroken});
  EXPECT_EQ(in_error, 0);
  ASSERT_EQ(sa->send("bob", "down-1", false), 0);
  ASSERT_EQ(sa->sendCmdData(kCmdData1, "down-2", "bob", "z", 61), 0);
  ASSERT_EQ(sa->broadcast("down-3", false, false), 0);
  auto ga = a.group(sa, "g");
  ASSERT_TRUE(ga);
  ASSERT_EQ(ga->join(), 0);
  ASSERT_EQ(sa->setResource("r-down", 1, "v", 62), 0);
  ASSERT_TRUE(WaitPrefix(a.log("room"), "sync", 2)) << Dump(a.log("room").events());
  EXPECT_TRUE(WaitPrefix(a.group_log("g"), "gjoin:0:g")) << Dump(a.group_log("g").events());
  EXPECT_TRUE(WaitPrefix(a.log("room"), "rscconfirm:r-down:62:0")) << Dump(a.log("room").events());
  EXPECT_TRUE(WaitPrefix(b.log("room"), "rsc:r-down:1:v")) << Dump(b.log("room").events());
  EXPECT_TRUE(WaitPrefix(a.log("room"), "cmdconfirm:1:down-2:61:0")) << Dump(a.log("room").events());
  ASSERT_TRUE(WaitPrefix(b.log("room"), "data:alice:1:down-3")) << Dump(b.log("room").events());
  const auto eb = b.log("room").events();
  const int i0 = IndexOf(eb, "data:alice:0:down-0"), i1 = IndexOf(eb, "data:alice:0:down-1"),
            i2 = IndexOf(eb, "cmd:alice:1:down-2:z:0"), i3 = IndexOf(eb, "data:alice:1:down-3");
  EXPECT_GE(i0, 0) << Dump(eb);
  EXPECT_LT(i0, i1) << Dump(eb);
  EXPECT_LT(i1, i2) << Dump(eb);
  EXPECT_LT(i2, i3) << Dump(eb);
}

// Destroying the link client while its data-sync binding is being rebuilt:
// the rebuild's connection goes, the switcher is cleaned up and reports
// nothing more, and what alice had parked is never sent.
TEST_P(DsOverLinkTest, DestroyDuringARebuildEndsEverything) {
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  ASSERT_TRUE(sa && sb);
  // Bob's join reaches alice before her connection is killed: the kill
  // would lose it on the way, and a send to bob is then refused (12).
  ASSERT_TRUE(WaitNode(a.log("room"), Node("bob")));
  LinkTestServer::Script slow;
  slow.ds_service = true;
  slow.hello_delay_ms = 300;
  server_->SetScript(slow);
  const int accepted = server_->accepted();
  ASSERT_TRUE(server_->DsKill("alice"));
  ASSERT_TRUE(waitUntil([&] { return !a.link.errors().empty(); }, kWaitMs));
  ASSERT_TRUE(waitUntil([&] { return server_->accepted() == accepted + 1; }, kWaitMs));
  ASSERT_EQ(sa->send("bob", "never", false), 0);
  a.client->SetListener(nullptr);
  a.client->Destroy();
  EXPECT_EQ(a.switcher()->state(), kClosed);
  const auto owner = a.owner.events();
  const auto events = a.log("room").events();
  // The rebuild's connection is closed; only bob's stays.
  EXPECT_TRUE(waitUntil([&] { return server_->open() == 1; }, kWaitMs)) << server_->open();
  // Bob's traffic still flows, and nothing of alice's reaches him.
  ASSERT_EQ(sb->broadcast("still", true, false), 0);
  EXPECT_TRUE(WaitPrefix(b.log("room"), "data:bob:1:still"));
  EXPECT_EQ(CountPrefix(b.log("room").events(), "data:alice:"), 0u);
  EXPECT_EQ(a.owner.events(), owner);
  EXPECT_EQ(a.log("room").events(), events);
  EXPECT_EQ(sa->send("bob", "after-destroy", false), kDsInvalidState);
}

// A leave or a close outstanding when a reliable link is lost goes out
// again after the re-attach and ends as asked, once.
TEST_P(DsOverLinkTest, AnOutstandingLeaveOrCloseIsSentAgainAfterTheLoss) {
  struct Case {
    const char* name;
    int request;
    std::function<int(Session&)> call;
    const char* outcome;      // at alice
    const char* bob_outcome;  // at bob: a node leaving, or the session's end
  };
  const Case cases[] = {
      {"leave", dsmsg::TYPE_LEAVE_SESSION, [](Session& s) { return s.leave(); }, "leave:30", "nodes:-alice"},
      {"close", dsmsg::TYPE_CLOSE_SESSION, [](Session& s) { return s.close(); }, "close:0", "leave:31"},
  };
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  int losses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("room-") + c.name;
    auto sb = Join(b, key);
    auto sa = Join(a, key);
    ASSERT_TRUE(sa && sb);
    LinkTestServer::DsScript script;
    script.drop_types = {c.request};
    server_->SetDsScript(script);
    server_->ClearDsRecords();
    ASSERT_EQ(c.call(*sa), 0);
    ASSERT_TRUE(waitUntil([&] { return sa->status() == (c.request == dsmsg::TYPE_LEAVE_SESSION ? Leaving : Closing); },
                          kWaitMs));
    // The request reached the service (and was dropped) before the loss.
    ASSERT_TRUE(Fence(a));
    EXPECT_EQ(RecordsFrom("alice", c.request).size(), 1u);
    server_->SetDsScript(LinkTestServer::DsScript());
    ASSERT_TRUE(server_->DsKill("alice"));
    ++losses;
    EXPECT_TRUE(WaitPrefix(a.log(key), c.outcome)) << Dump(a.log(key).events());
    EXPECT_TRUE(WaitPrefix(b.log(key), c.bob_outcome)) << Dump(b.log(key).events());
    EXPECT_EQ(CountPrefix(a.log(key).events(), "leave:"), c.request == dsmsg::TYPE_LEAVE_SESSION ? 1u : 0u);
    EXPECT_EQ(CountPrefix(a.log(key).events(), "close:"), c.request == dsmsg::TYPE_CLOSE_SESSION ? 1u : 0u);
    EXPECT_EQ(RecordsFrom("alice", c.request).size(), 2u);
    EXPECT_EQ(sa->status(), Idle);
    EXPECT_TRUE(waitUntil([&] { return static_cast<int>(a.link.errors().size()) == losses; }, kWaitMs));
  }
}

// Group traffic while the session recovers: a broadcast on a joined group
// is held until the group is joined again, a group joined meanwhile is
// confirmed once the session is back; a second loss recovers as the first.
TEST_P(DsOverLinkTest, GroupTrafficWaitsForTheRecoveryAndASecondLossRecoversToo) {
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  auto sa = Join(a, "room");
  auto sb = Join(b, "room");
  ASSERT_TRUE(sa && sb);
  auto ga = a.group(sa, "g");
  auto gb = b.group(sb, "g");
  auto hb = b.group(sb, "h");
  ASSERT_EQ(ga->join(), 0);
  ASSERT_EQ(gb->join(), 0);
  ASSERT_EQ(hb->join(), 0);
  ASSERT_TRUE(WaitPrefix(a.group_log("g"), "gjoin:0:g"));
  ASSERT_TRUE(WaitPrefix(b.group_log("g"), "gjoin:0:g"));
  ASSERT_TRUE(WaitPrefix(b.group_log("h"), "gjoin:0:h"));
  auto first = a.switcher();

  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    LinkTestServer::DsScript script;
    script.delay_ms = {{dsmsg::TYPE_JOIN_SESSION, 600}};
    server_->SetDsScript(script);
    ASSERT_TRUE(server_->DsKill("alice"));
    ASSERT_TRUE(waitUntil([&] { return sa->status() == RecoverJoined; }, kWaitMs)) << sa->status();
    const std::string held = "held-" + std::to_string(loss);
    ASSERT_EQ(ga->broadcast(held, false, false), 0);
    std::shared_ptr<Session::MessageGroup> ha;
    if (loss == 1) {
      ha = a.group(sa, "h");
      ASSERT_TRUE(ha);
      ASSERT_EQ(ha->join(), 0);
    }
    ASSERT_TRUE(WaitPrefix(a.log("room"), "sync", static_cast<size_t>(loss) + 1)) << Dump(a.log("room").events());
    EXPECT_TRUE(WaitPrefix(b.group_log("g"), "gdata:alice:g:" + held)) << Dump(b.group_log("g").events());
    if (loss == 1) {
      EXPECT_TRUE(WaitPrefix(a.group_log("h"), "gjoin:0:h")) << Dump(a.group_log("h").events());
      ASSERT_EQ(ha->broadcast("on-h", false, false), 0);
      EXPECT_TRUE(WaitPrefix(b.group_log("h"), "gdata:alice:h:on-h")) << Dump(b.group_log("h").events());
    }
    const std::string back = "back-" + std::to_string(loss);
    ASSERT_EQ(gb->broadcast(back, false, false), 0);
    EXPECT_TRUE(WaitPrefix(a.group_log("g"), "gdata:bob:g:" + back)) << Dump(a.group_log("g").events());
    EXPECT_EQ(CountPrefix(b.group_log("g").events(), "gdata:alice:g:" + held), 1u);
  }
  EXPECT_EQ(CountPrefix(a.log("room").events(), "join:"), 1u);
  EXPECT_EQ(CountPrefix(a.group_log("g").events(), "gjoin:"), 1u);
  EXPECT_EQ(CountPrefix(a.group_log("h").events(), "gjoin:"), 1u);
  EXPECT_EQ(CountPrefix(a.owner.events(), "ready:"), 1u);
  EXPECT_EQ(a.switcher(), first);
  EXPECT_EQ(a.link.errors(), (std::vector<int32_t>{mvx::kLinkErrorReliableBroken, mvx::kLinkErrorReliableBroken}));
}

// An amnesia re-attach (the service lists none of the sessions) closes
// every session of the switcher.
TEST_P(DsOverLinkTest, AnAmnesiaReattachClosesEverySession) {
  Peer& a = Connect("alice", true);
  Peer& b = Connect("bob");
  auto room = Join(a, "room");
  auto hall = Join(a, "hall");
  auto sb = Join(b, "room");
  ASSERT_TRUE(room && hall && sb);
  LinkTestServer::DsScript script;
  script.reattach = LinkTestServer::DsScript::Reattach::kNone;
  server_->SetDsScript(script);
  ASSERT_TRUE(server_->DsKill("alice"));
  EXPECT_TRUE(WaitPrefix(a.log("room"), "leave:31")) << Dump(a.log("room").events());
  EXPECT_TRUE(WaitPrefix(a.log("hall"), "leave:31")) << Dump(a.log("hall").events());
  EXPECT_TRUE(waitUntil([&] { return a.switcher()->sessionCount() == 0; }, kWaitMs));
  EXPECT_EQ(CountPrefix(a.owner.events(), "ready:"), 1u);
  // Alice is no member any more: bob hears she left, and she can join anew.
  EXPECT_TRUE(WaitNode(b.log("room"), Node("alice", false))) << Dump(b.log("room").events());
  auto again = a.session("room");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->join(), 0);
  EXPECT_TRUE(WaitPrefix(a.log("room"), "join:0:", 2)) << Dump(a.log("room").events());
  EXPECT_TRUE(waitUntil([&] { return CountNode(b.log("room"), Node("alice")) == 2; }, kWaitMs))
      << Dump(b.log("room").events());
}

// A re-attach listing another session than the client holds: the held one
// is closed (31, reported to the owner), the listed one is created and
// announced, and can be joined.
TEST_P(DsOverLinkTest, AReattachListingAnotherSessionSwapsThem) {
  Peer& a = Connect("alice", true);
  auto room = Join(a, "room");
  ASSERT_TRUE(room);
  LinkTestServer::DsScript script;
  script.reattach = LinkTestServer::DsScript::Reattach::kListed;
  script.reattach_sessions = {{kType, "other"}};
  server_->SetDsScript(script);
  ASSERT_TRUE(server_->DsKill("alice"));
  EXPECT_TRUE(WaitPrefix(a.log("room"), "leave:31")) << Dump(a.log("room").events());
  EXPECT_TRUE(WaitPrefix(a.owner, "create:other")) << Dump(a.owner.events());
  EXPECT_TRUE(WaitPrefix(a.owner, "sessionclose:room:0")) << Dump(a.owner.events());
  auto other = Join(a, "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(waitUntil([&] { return a.switcher()->sessionCount() == 1; }, kWaitMs));
  EXPECT_EQ(CountPrefix(a.owner.events(), "ready:"), 1u);
}

// InitDS with another pid that the connection may bind: a new switcher,
// bound on the same connection and attached as that pid, which then works.
// A pid that is not the connection's identity is refused with 403 and its
// switcher is never attached.
TEST_P(DsOverLinkTest, ANewPidIsReboundAndAForeignOneRefused) {
  LinkTestServer::DsScript script;
  script.extra_pids = {"alice-2"};
  server_->SetDsScript(script);
  Peer& a = Connect("alice");
  Peer& b = Connect("bob");
  auto sb = Join(b, "room");
  auto s1 = Join(a, "room");
  ASSERT_TRUE(sb && s1);
  ASSERT_TRUE(WaitNode(b.log("room"), Node("alice")));
  auto old = a.switcher();
  const size_t hellos = server_->hellos().size();

  a.client->InitDS("alice-2");
  ASSERT_TRUE(WaitPrefix(a.owner, "ready:alice-2")) << Dump(a.owner.events());
  EXPECT_EQ(a.made(), 2u);
  auto attached = server_->ds_attached();
  std::sort(attached.begin(), attached.end());
  EXPECT_EQ(attached, (std::vector<std::string>{"alice-2", "bob"}));
  EXPECT_EQ(server_->hellos().size(), hellos);
  // The old pid is detached: it leaves the session, its switcher is closed.
  EXPECT_TRUE(WaitNode(b.log("room"), Node("alice", false))) << Dump(b.log("room").events());
  EXPECT_EQ(old->state(), kClosed);
  auto s2 = Join(a, "room");
  ASSERT_TRUE(s2);
  ASSERT_EQ(s2->send("bob", "from-2", false), 0);
  EXPECT_TRUE(WaitPrefix(b.log("room"), "data:alice-2:0:from-2")) << Dump(b.log("room").events());

  a.client->InitDS("mallory");
  // Each replaced switcher is announced, then the service's refusal.
  const std::vector<int32_t> errors = {mvx::kLinkErrorDataSyncRebound, mvx::kLinkErrorDataSyncRebound, 403};
  ASSERT_TRUE(waitUntil([&] { return a.link.errors() == errors; }, kWaitMs));
  EXPECT_EQ(a.made(), 3u);
  attached = server_->ds_attached();
  std::sort(attached.begin(), attached.end());
  EXPECT_EQ(attached, (std::vector<std::string>{"alice-2", "bob"}));
  EXPECT_EQ(CountPrefix(a.owner.events(), "ready:mallory"), 0u);
  EXPECT_EQ(a.switcher()->state(), kNotReady);
  EXPECT_EQ(a.switcher()->getSession(kType, "room"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, DsOverLinkTest, ::testing::ValuesIn(kLinkRows), vela::testing::LinkRowName());

// The golden envelopes of docs/link-protocol.md ("Data-sync over the link")
// are what the service records for the same steps: alice and bob attach in
// that order to a fresh service, both join session (101, "room") (alice with
// user data "ud"), alice sends "Ok" to bob, broadcasts "OkAll" with echo and
// uniform, and joins group "g". Each envelope's hex in the document must be
// the recorded bytes, and its field list protoc's raw decoding of them with
// the annotations after "#" taken off. On a mismatch the failure shows the
// captured hex and decoding to put in the document. One row: the bytes do
// not depend on the transport, but the attach confirmation names the
// connection, numbered from 1 by the WebSocket server.
class DsWireDocTest : public DsOverLinkTest {
 protected:
  struct Entry {
    std::string hex;     // the first fenced block under the heading
    std::string fields;  // the second, annotations removed
  };

  // The "#### <name>" entries of the document's data-sync section.
  static std::map<std::string, Entry> DocEntries() {
    std::ifstream in(std::string(VELA_DOCS_DIR) + "/link-protocol.md");
    std::map<std::string, Entry> out;
    bool inSection = false, inBlock = false;
    std::string heading, block;
    int blocks = 0;
    for (std::string line; std::getline(in, line);) {
      if (!inBlock && line.rfind("## ", 0) == 0) inSection = line == "## Data-sync over the link";
      if (!inSection) continue;
      if (!inBlock && line.rfind("#### ", 0) == 0) {
        heading = line.substr(5);
        blocks = 0;
        continue;
      }
      if (line.rfind("```", 0) == 0) {
        if (inBlock && !heading.empty()) {
          if (blocks == 0) out[heading].hex = block;
          if (blocks == 1) out[heading].fields = block;
          ++blocks;
        }
        inBlock = !inBlock;
        block.clear();
        continue;
      }
      if (!inBlock) continue;
      const size_t note = line.find(" #");
      if (note != std::string::npos) line.erase(note);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      block += line + "\n";
    }
    return out;
  }

  // 16 hex pairs a line.
  static std::string HexLines(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 16) out += vela::testing::ToHex(bytes.substr(i, 16)) + "\n";
    return out;
  }
};

TEST_P(DsWireDocTest, TheDocumentsGoldenEnvelopesAreWhatTheServiceRecords) {
  LinkTestServer::DsScript keep;
  keep.record_bytes = true;
  server_->SetDsScript(keep);
  Peer& a = Connect("alice");
  Connect("bob");
  auto s = a.session("room");
  ASSERT_TRUE(s);
  s->initUserData("ud");
  ASSERT_TRUE(Join(a, "room"));
  Peer& b = *peers_[1];
  ASSERT_TRUE(Join(b, "room"));
  ASSERT_TRUE(WaitNode(a.log("room"), Node("bob")));
  ASSERT_EQ(s->send("bob", "Ok", false), 0);
  ASSERT_EQ(s->broadcast("OkAll", true, true), 0);
  auto g = a.group(s, "g");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->join(), 0);
  ASSERT_TRUE(WaitPrefix(a.group_log("g"), "gjoin:0:g"));
  ASSERT_TRUE(Fence(a));

  const uint64_t bobNode = withEndpoint(server_->ds_node_id("bob"), server_->ds_endpoint(kType, "room"));
  std::map<std::string, std::string> captured;
  for (const auto& r : server_->ds_records()) {
    if (r.pid != "alice") continue;
    std::string name;
    if (!r.from_client && r.type == dsmsg::TYPE_ATTACH_USER_CONFIRM) name = "Attach confirmation";
    if (r.from_client && r.type == dsmsg::TYPE_JOIN_SESSION) name = "JoinSession";
    if (r.from_client && r.type == dsmsg::TYPE_SESSION_DATA && r.to == bobNode) name = "Unicast SessionData";
    if (r.from_client && r.type == dsmsg::TYPE_SESSION_DATA && r.to == vela::testing::kDsBroadcastChannel)
      name = "Broadcast SessionData";
    if (r.from_client && r.type == dsmsg::TYPE_JOIN_GROUP) name = "JoinGroup";
    if (!name.empty()) captured.emplace(name, r.envelope);  // the first of each
  }
  const auto doc = DocEntries();
  const bool decode = testing::HaveProtoc();
  for (const char* name :
       {"Attach confirmation", "JoinSession", "Unicast SessionData", "Broadcast SessionData", "JoinGroup"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(captured.count(name)) << "not recorded";
    const std::string& bytes = captured[name];
    ASSERT_FALSE(bytes.empty());
    const std::string raw = decode ? testing::DecodeRaw(bytes) : std::string();
    auto it = doc.find(name);
    if (it == doc.end()) {
      ADD_FAILURE() << "no \"#### " << name << "\" entry; captured:\n" << HexLines(bytes) << raw;
      continue;
    }
    EXPECT_EQ(vela::testing::ToHex(vela::testing::Hex(it->second.hex)), vela::testing::ToHex(bytes))
        << "captured:\n" << HexLines(bytes) << raw;
    if (decode) {
      EXPECT_EQ(it->second.fields, raw);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wss4, DsWireDocTest, ::testing::Values(kLinkRows[0]), vela::testing::LinkRowName());

}  // namespace
}  // namespace velaRtc_ds
