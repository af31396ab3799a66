// The remote channels' data-sync service over a data-sync client: the
// mapping of each send and event, and two sides' remote channels exchanging
// a position and a status over an in-process pair of data-sync clients.
#include "sdk/conference/client/data_sync_service_adapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/base/rmcc/dual_remote_channel.h"
#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/protector/observer_proxy_test_util.h"
#include "testing/common/serial_task_thread.h"

namespace zuv::conference {
namespace {

using test::EventLog;
using zuv::base::SdkThread;

// An in-process data-sync service: sessions by (type, id) with their
// members; every event is delivered in order on the hub's own thread, as a
// data-sync client's thread would.
class FakeDsHub {
 public:
  class Session;

  void Post(std::function<void()> task) { tasks_.Post(std::move(task)); }
  // Waits until every posted event has been delivered.
  bool WaitIdle() { return tasks_.WaitIdle(); }
  std::shared_ptr<Session> MakeSession(const std::string& pid, int32_t type, const std::string& id);
  std::vector<std::shared_ptr<Session>> Members(int32_t type, const std::string& id);
  EventLog log;

 private:
  std::mutex members_mutex_;
  std::map<std::pair<int32_t, std::string>, std::vector<std::weak_ptr<Session>>> members_;
  vela::testing::SerialTaskThread tasks_;  // declared last: its thread ends first
};

class FakeDsHub::Session : public DsSession, public std::enable_shared_from_this<FakeDsHub::Session> {
 public:
  Session(FakeDsHub* hub, std::string pid, DsSessionKey key) : hub_(hub), pid_(std::move(pid)), key_(std::move(key)) {}
  void SetListener(DsSessionListener* listener) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = listener;
  }
  int32_t Join() override {
    joined_ = true;
    Note("join");
    To(this, [](DsSessionListener& l) { l.OnJoinConfirm(0, "answer"); });
    return 0;
  }
  int32_t Leave() override {
    joined_ = false;
    Note("leave");
    To(this, [](DsSessionListener& l) { l.OnLeave(30); });
    return 0;
  }
  int32_t Close() override {
    Note("close");
    To(this, [](DsSessionListener& l) { l.OnCloseConfirm(0); });
    return 0;
  }
  int32_t Send(const std::string& receiver, std::string data) override {
    Note("send " + receiver + " " + std::to_string(data.size()));
    for (const auto& member : hub_->Members(key_.type, key_.id))
      if (member->pid_ == receiver)
        To(member.get(), [from = pid_, data](DsSessionListener& l) { l.OnReceive(from, false, data); });
    return 0;
  }
  int32_t Broadcast(std::string data, bool echo, bool uniform) override {
    Note("broadcast " + std::to_string(data.size()) + " " + std::to_string(echo) + std::to_string(uniform));
    for (const auto& member : hub_->Members(key_.type, key_.id))
      if (echo || member.get() != this)
        To(member.get(), [from = pid_, data](DsSessionListener& l) { l.OnReceive(from, true, data); });
    return 0;
  }
  int32_t SendCmdData(DsCmdDataType, std::string, const std::string&, std::string, uint32_t) override { return -1; }
  int32_t BroadcastCmdData(DsCmdDataType, std::string, std::string, uint32_t, bool) override { return -1; }
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data, uint32_t request_id) override {
    Note("resource " + resource_id + " " + std::to_string(action) + " " + std::to_string(data.size()) + " #" +
         std::to_string(request_id));
    for (const auto& member : hub_->Members(key_.type, key_.id))
      if (member.get() != this)
        To(member.get(), [resource_id, action, data](DsSessionListener& l) {
          l.OnResourceUpdateNotify(resource_id, action, data);
        });
    return 0;
  }
  std::shared_ptr<DsMsgGroup> GetMsgGroup(const std::string&, bool) override { return nullptr; }
  DsSessionKey GetKey() const override { return key_; }

  // Raises an event on the hub's thread.
  void Raise(std::function<void(DsSessionListener&)> event) { To(this, std::move(event)); }
  bool joined() const { return joined_; }
  const std::string& pid() const { return pid_; }

 private:
  void Note(const std::string& call) { hub_->log.Add(pid_ + " " + call); }
  void To(Session* target, std::function<void(DsSessionListener&)> event) {
    std::weak_ptr<Session> weak = target->weak_from_this();
    hub_->Post([weak, event = std::move(event)] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::recursive_mutex> lock(s->mutex_);
        if (s->listener_) event(*s->listener_);
      }
    });
  }
  FakeDsHub* const hub_;
  const std::string pid_;
  const DsSessionKey key_;
  std::atomic<bool> joined_{false};
  std::recursive_mutex mutex_;
  DsSessionListener* listener_ = nullptr;
};

std::shared_ptr<FakeDsHub::Session> FakeDsHub::MakeSession(const std::string& pid, int32_t type, const std::string& id) {
  auto session = std::make_shared<Session>(this, pid, DsSessionKey{type, id});
  std::lock_guard<std::mutex> lock(members_mutex_);
  members_[{type, id}].push_back(session);
  return session;
}

std::vector<std::shared_ptr<FakeDsHub::Session>> FakeDsHub::Members(int32_t type, const std::string& id) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> lock(members_mutex_);
  for (const auto& weak : members_[{type, id}])
    if (auto s = weak.lock(); s && s->joined()) out.push_back(std::move(s));
  return out;
}

// One participant's data-sync client on the hub.
class FakeDsClient : public DsClient {
 public:
  FakeDsClient(FakeDsHub* hub, std::string pid) : hub_(hub), pid_(std::move(pid)) {}
  void SetListener(DsClientListener*) override {}
  std::shared_ptr<DsSession> CreateSession(int32_t type, const std::string& id, const std::string& text) override {
    hub_->log.Add(pid_ + " create " + std::to_string(type) + " " + id + " [" + text + "]");
    if (refuse) return nullptr;
    last = hub_->MakeSession(pid_, type, id);
    return last;
  }
  int32_t DestroySession(int32_t, const std::string&) override { return 0; }
  bool refuse = false;
  std::shared_ptr<FakeDsHub::Session> last;

 private:
  FakeDsHub* const hub_;
  const std::string pid_;
};

class SessionEvents : public zuv::base::DataSyncSessionListener {
 public:
  explicit SessionEvents(EventLog* log) : log_(log) {}
  void OnJoinConfirm(int32_t result) override { Note("joined " + std::to_string(result)); }
  void OnLeave(int32_t reason) override { Note("left " + std::to_string(reason)); }
  void OnCloseConfirm(int32_t result) override { Note("closed " + std::to_string(result)); }
  void OnReceive(const std::string& sender, bool to_all, const std::string& data) override {
    Note("receive " + sender + " " + std::to_string(to_all) + " " + data);
  }
  void OnResourceUpdateNotify(const std::string& id, int32_t action, const std::string& data) override {
    Note("resource " + id + " " + std::to_string(action) + " " + data);
  }
  std::function<void()> on_event;

 private:
  void Note(const std::string& e) {
    log_->Add(e);
    if (on_event) std::exchange(on_event, nullptr)();
  }
  EventLog* log_;
};

class DataSyncServiceAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
  FakeDsHub hub_;
  std::shared_ptr<FakeDsClient> alice_ = std::make_shared<FakeDsClient>(&hub_, "alice");
  std::shared_ptr<FakeDsClient> bob_ = std::make_shared<FakeDsClient>(&hub_, "bob");
  EventLog log_;
};

TEST_F(DataSyncServiceAdapterTest, SendsAndEventsFollowTheMapping) {
  DsClientDataSyncService alice(alice_), bob(bob_);
  auto a = alice.CreateSession(zuv::base::kDsRemoteControlSessionKind, "alice", "");
  auto b = bob.CreateSession(zuv::base::kDsRemoteControlSessionKind, "alice", "");
  ASSERT_TRUE(a && b);
  EventLog alice_log;
  SessionEvents alice_events(&alice_log), bob_events(&log_);
  a->SetListener(&alice_events);
  b->SetListener(&bob_events);
  EXPECT_EQ(a->Join(), 0);
  EXPECT_EQ(b->Join(), 0);
  ASSERT_TRUE(hub_.WaitIdle());
  EXPECT_EQ(a->Send("bob", "one"), 0);
  EXPECT_EQ(a->Broadcast("all"), 0);
  EXPECT_EQ(a->SetResource("CursorStatus", zuv::base::kDsResourceUpdate, "st"), 0);
  EXPECT_EQ(a->SetResource("CursorStatus", zuv::base::kDsResourceAdd, "st2"), 0);
  ASSERT_TRUE(hub_.WaitIdle());
  EXPECT_EQ(hub_.log.entries(),
            (std::vector<std::string>{"alice create 1 alice []", "bob create 1 alice []", "alice join", "bob join",
                                      "alice send bob 3", "alice broadcast 3 00", "alice resource CursorStatus 1 2 #1",
                                      "alice resource CursorStatus 0 3 #2"}));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"joined 0", "receive alice 0 one", "receive alice 1 all",
                                                      "resource CursorStatus 1 st", "resource CursorStatus 0 st2"}));
  // No echo of its own broadcast or resource.
  EXPECT_EQ(alice_log.entries(), (std::vector<std::string>{"joined 0"}));

  EXPECT_EQ(b->Leave(), 0);
  EXPECT_EQ(b->Close(), 0);
  ASSERT_TRUE(hub_.WaitIdle());
  b->SetListener(nullptr);
  bob_->last->Raise([](DsSessionListener& l) { l.OnLeave(31); });
  ASSERT_TRUE(hub_.WaitIdle());
  EXPECT_EQ(log_.entries().back(), "closed 0");
}

TEST_F(DataSyncServiceAdapterTest, NoSessionWithoutOne) {
  alice_->refuse = true;
  DsClientDataSyncService alice(alice_);
  EXPECT_FALSE(alice.CreateSession(1, "alice", ""));
  DsClientDataSyncService none(nullptr);
  EXPECT_FALSE(none.CreateSession(1, "alice", ""));
}

// The remote channel letting its session go inside the session's own event.
TEST_F(DataSyncServiceAdapterTest, ASessionReleasedInsideItsOwnEvent) {
  DsClientDataSyncService alice(alice_);
  auto a = alice.CreateSession(1, "alice", "");
  ASSERT_TRUE(a);
  SessionEvents events(&log_);
  a->SetListener(&events);
  events.on_event = [&] { a.reset(); };
  std::weak_ptr<FakeDsHub::Session> fake = alice_->last;
  alice_->last.reset();
  std::shared_ptr<FakeDsHub::Session>(fake)->Raise([](DsSessionListener& l) { l.OnLeave(31); });
  ASSERT_TRUE(hub_.WaitIdle());
  ASSERT_TRUE(test::WaitUntil([&] { return fake.expired(); }));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"left 31"}));
}

// Five-byte payloads: a kind letter and a number.
zuv::base::test::Bytes Numbered(char kind, int32_t n) {
  zuv::base::test::Bytes out(5);
  out[0] = static_cast<uint8_t>(kind);
  memcpy(out.data() + 1, &n, 4);
  return out;
}

// The sharer's and the viewer's remote channels, each made by the default
// factory over its own data-sync client; the signalling path carries
// nothing, so what arrives came over data sync.
TEST_F(DataSyncServiceAdapterTest, TwoSidesExchangeAPositionAndAStatusOverDataSync) {
  zuv::base::test::RecordingSender dropped_a, dropped_b;
  auto sharer_factory = MakeDefaultRemoteChannelFactory(true, &dropped_a, alice_);
  auto viewer_factory = MakeDefaultRemoteChannelFactory(true, &dropped_b, bob_);
  auto sharer = sharer_factory->MakeChannel("alice", true);
  auto viewer = viewer_factory->MakeChannel("alice", false);
  ASSERT_EQ(sharer->GetType(), zuv::base::kRemoteChannelDual);
  ASSERT_EQ(viewer->GetType(), zuv::base::kRemoteChannelDual);
  zuv::base::test::RecordingObserver sharer_observer, viewer_observer;
  sharer->SetObserver(&sharer_observer);
  viewer->SetObserver(&viewer_observer);
  sharer->SetMaxCursorPosFps(0);
  ASSERT_EQ(sharer->Join("alice"), 0);
  ASSERT_EQ(viewer->Join("alice"), 0);
  auto* sharer_dual = static_cast<zuv::base::DualRemoteChannel*>(sharer.get());
  auto* viewer_dual = static_cast<zuv::base::DualRemoteChannel*>(viewer.get());
  ASSERT_TRUE(test::WaitUntil([&] { return sharer_dual->ds()->joined() && viewer_dual->ds()->joined(); }));

  const auto position = Numbered('p', 7);
  const auto status = Numbered('s', 3);
  EXPECT_EQ(sharer->BroadcastMessage(zuv::base::kCursorPositionKey, position.data(), position.size()), 0);
  EXPECT_EQ(sharer->BroadcastMessage(zuv::base::kCursorStatusKey, status.data(), status.size()), 0);
  // The resting cursor's last position goes once more, keyed, after a
  // second; the viewer merges it away.
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& call : hub_.log.entries()) n += call.rfind(prefix, 0) == 0;
    return n;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return count("alice resource CursorPosition") == 1; }, 5000));
  ASSERT_TRUE(hub_.WaitIdle());

  std::vector<zuv::base::test::Bytes> received;
  for (const auto& e : viewer_observer.Events())
    if (e.what == "message") {
      EXPECT_EQ(e.from, "alice");
      received.push_back(e.bytes);
    }
  EXPECT_EQ(received, (std::vector<zuv::base::test::Bytes>{position, status}));
  // The position went unkeyed to all, the status keyed.
  EXPECT_EQ(count("alice broadcast"), 1);
  EXPECT_EQ(count("alice resource CursorStatus"), 1);
  const auto calls = hub_.log.entries();
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "bob create 1 alice []") != calls.end());
  sharer->Release();
  viewer->Release();
}

TEST_F(DataSyncServiceAdapterTest, TheDefaultFactoryTakesTheSignallingPathWithoutADataSyncClient) {
  zuv::base::test::RecordingSender sender;
  EXPECT_EQ(MakeDefaultRemoteChannelFactory(false, &sender, alice_)->MakeChannel("alice", false)->GetType(),
            zuv::base::kRemoteChannelSignalling);
  EXPECT_EQ(MakeDefaultRemoteChannelFactory(true, &sender, nullptr)->MakeChannel("alice", false)->GetType(),
            zuv::base::kRemoteChannelSignalling);
  // Installed in the services every new client is made with.
  ConferenceClientServices services = GetConferenceClientServices();
  ASSERT_TRUE(services.make_remote_channel_factory);
  auto factory = services.make_remote_channel_factory(true, &sender, nullptr);
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->MakeChannel("alice", false)->GetType(), zuv::base::kRemoteChannelSignalling);
}

}  // namespace
}  // namespace zuv::conference
