// Remote control's data-sync path through the whole client stack: the
// default remote-channel factory over the data-sync service adapter, over
// the link client proxy, over two real link clients whose data-sync
// switchers are fakes relaying between their sessions in process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/ds_interfaces.h"
#include "link_client/link_client_impl.h"
#include "sdk/base/rmcc/dual_remote_channel.h"
#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/data_sync_service_adapter.h"
#include "sdk/conference/protector/link_client_targets.h"
#include "sdk/conference/protector/observer_proxy_test_util.h"
#include "testing/common/serial_task_thread.h"

namespace zuv::conference {
namespace {

using zuv::base::SdkThread;

// Sessions of every switcher by key; callbacks run in order on one thread,
// as on a switcher's worker.
class Relay {
 public:
  class Session;

  void Post(std::function<void()> task) { tasks_.Post(std::move(task)); }
  // Waits until every posted event has been delivered.
  bool WaitIdle() { return tasks_.WaitIdle(); }
  std::shared_ptr<Session> SessionOf(const std::string& pid, int type, const std::string& id);
  std::vector<std::shared_ptr<Session>> Others(const Session* self, int type, const std::string& id);
  test::EventLog log;

 private:
  std::mutex sessions_mutex_;
  std::map<std::tuple<std::string, int, std::string>, std::shared_ptr<Session>> sessions_;
  vela::testing::SerialTaskThread tasks_;  // declared last: its thread ends first
};

class Relay::Session : public velaRtc_ds::Session {
 public:
  Session(Relay* relay, std::string pid, velaRtc_ds::SessionKey key)
      : relay_(relay), pid_(std::move(pid)), key_(std::move(key)) {}
  void initUserData(const std::string&) override {}
  void setCallback(std::shared_ptr<Callback> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  int join() override {
    joined_ = true;
    To(this, [](Callback& c) { c.onJoinConfirm(0, ""); });
    return 0;
  }
  int leave() override {
    joined_ = false;
    return 0;
  }
  int close() override { return 0; }
  int send(const std::string& to, std::string data, bool) override {
    relay_->log.Add(pid_ + " send");
    for (const auto& other : relay_->Others(this, key_.type, key_.uniqueId))
      if (other->pid_ == to) To(other.get(), [from = pid_, data](Callback& c) { c.onSessionData(from, false, data); });
    return 0;
  }
  int broadcast(std::string data, bool echo, bool) override {
    relay_->log.Add(pid_ + " broadcast echo=" + std::to_string(echo));
    for (const auto& other : relay_->Others(this, key_.type, key_.uniqueId))
      To(other.get(), [from = pid_, data](Callback& c) { c.onSessionData(from, true, data); });
    return 0;
  }
  int sendCmdData(velaRtc_ds::CmdDataType, std::string, const std::string&, std::string, unsigned) override {
    return 0;
  }
  int broadcastCmdData(velaRtc_ds::CmdDataType, std::string, std::string, unsigned, bool) override { return 0; }
  int setResource(const std::string& id, velaRtc_ds::ResourceAction action, std::string data, unsigned) override {
    relay_->log.Add(pid_ + " resource " + id);
    for (const auto& other : relay_->Others(this, key_.type, key_.uniqueId))
      To(other.get(), [id, action, data](Callback& c) { c.onResourceUpdateNotify(id, action, data); });
    return 0;
  }
  int subscribeSubject(const std::string&, unsigned, unsigned) override { return 0; }
  int unsubscribeSubject(const std::string&, unsigned) override { return 0; }
  int publishMessage(const std::string&, std::string, unsigned) override { return 0; }
  int setMaxQueueSize(const std::string&, int, unsigned) override { return 0; }
  std::shared_ptr<MessageGroup> getMessageGroup(const std::string&) override { return nullptr; }
  velaRtc_ds::SessionKey getSessionKey() override { return key_; }
  bool joined() const { return joined_; }

 private:
  void To(Session* target, std::function<void(Callback&)> event) {
    relay_->Post([target, event = std::move(event)] {
      std::shared_ptr<Callback> callback;
      {
        std::lock_guard<std::mutex> lock(target->mutex_);
        callback = target->callback_.lock();
      }
      if (callback) event(*callback);
    });
  }
  Relay* const relay_;
  const std::string pid_;
  const velaRtc_ds::SessionKey key_;
  std::atomic<bool> joined_{false};
  std::mutex mutex_;
  std::weak_ptr<Callback> callback_;
};

std::shared_ptr<Relay::Session> Relay::SessionOf(const std::string& pid, int type, const std::string& id) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  auto& session = sessions_[{pid, type, id}];
  if (!session) session = std::make_shared<Session>(this, pid, velaRtc_ds::SessionKey{type, id});
  return session;
}

std::vector<std::shared_ptr<Relay::Session>> Relay::Others(const Session* self, int type, const std::string& id) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  for (const auto& [key, session] : sessions_)
    if (session.get() != self && std::get<1>(key) == type && std::get<2>(key) == id && session->joined())
      out.push_back(session);
  return out;
}

class RelaySwitcher : public velaRtc_ds::ClientSwitcher {
 public:
  RelaySwitcher(Relay* relay, std::string pid) : relay_(relay), pid_(std::move(pid)) {}
  std::shared_ptr<velaRtc_ds::Session> getSession(int type, const std::string& id) override {
    return relay_->SessionOf(pid_, type, id);
  }
  int destroySession(int, const std::string&) override { return 0; }
  int updateTransport(std::shared_ptr<velaRtc_link::DataTransport>) override { return 0; }
  int cleanup() override { return 0; }

 private:
  Relay* const relay_;
  const std::string pid_;
};

// One side: a link client with data sync whose switcher is on the relay.
struct Side {
  Side(Relay* relay, const std::string& pid) {
    mvx::LinkClientEnvironment env;
    env.make_switcher = [this, relay](uint64_t, const std::string& p, std::shared_ptr<velaRtc_link::DataTransport>,
                                      std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> cb,
                                      const velaRtc_ds::SwitcherOptions&) {
      callback = std::move(cb);
      return std::make_shared<RelaySwitcher>(relay, p);
    };
    mvx::LinkClientOptions options;
    options.enable_ds = true;
    link = mvx::LinkClientImpl::Create(options, env);
    link->InitDS(pid);
    proxy = MakeLinkClientProxy(link);
  }
  ~Side() { link->Destroy(); }
  std::shared_ptr<velaRtc_ds::ClientSwitcher::Callback> callback;
  std::shared_ptr<mvx::LinkClientImpl> link;
  std::shared_ptr<DsClientProxy> proxy;
};

zuv::base::test::Bytes Numbered(char kind, int32_t n) {
  zuv::base::test::Bytes out(5);
  out[0] = static_cast<uint8_t>(kind);
  memcpy(out.data() + 1, &n, 4);
  return out;
}

class RemoteControlOverLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
};

TEST_F(RemoteControlOverLinkTest, PositionsAndStatusesCrossTwoLinkClientsOnceAndInOrder) {
  Relay relay;
  Side sharer_side(&relay, "alice"), viewer_side(&relay, "bob");
  ASSERT_TRUE(sharer_side.callback && viewer_side.callback && sharer_side.proxy && viewer_side.proxy);
  zuv::base::test::RecordingSender dropped_a, dropped_b;
  // Before the data-sync client is ready the link client yields no channel.
  DsClientDataSyncService early(viewer_side.proxy);
  EXPECT_FALSE(early.CreateSession(zuv::base::kDsRemoteControlSessionKind, "alice", ""));
  sharer_side.callback->onReady();
  viewer_side.callback->onReady();

  // Each factory lives as the manager's would: its channels reach the
  // data-sync client through it.
  auto sharer_factory = MakeDefaultRemoteChannelFactory(true, &dropped_a, sharer_side.proxy);
  auto viewer_factory = MakeDefaultRemoteChannelFactory(true, &dropped_b, viewer_side.proxy);
  auto sharer = sharer_factory->MakeChannel("alice", true);
  auto viewer = viewer_factory->MakeChannel("alice", false);
  zuv::base::test::RecordingObserver sharer_observer, viewer_observer;
  sharer->SetObserver(&sharer_observer);
  viewer->SetObserver(&viewer_observer);
  sharer->SetMaxCursorPosFps(0);
  ASSERT_EQ(sharer->Join("alice"), 0);
  ASSERT_EQ(viewer->Join("alice"), 0);
  auto* sharer_dual = static_cast<zuv::base::DualRemoteChannel*>(sharer.get());
  auto* viewer_dual = static_cast<zuv::base::DualRemoteChannel*>(viewer.get());
  ASSERT_TRUE(test::WaitUntil([&] { return sharer_dual->ds()->joined() && viewer_dual->ds()->joined(); }));

  std::vector<zuv::base::test::Bytes> sent;
  for (int32_t n = 1; n <= 20; ++n) {
    sent.push_back(Numbered('p', n));
    sharer->BroadcastMessage(zuv::base::kCursorPositionKey, sent.back().data(), sent.back().size());
    if (n % 5 == 0) {
      sent.push_back(Numbered('s', n / 5));
      sharer->BroadcastMessage(zuv::base::kCursorStatusKey, sent.back().data(), sent.back().size());
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    relay.WaitIdle();
    int messages = 0;
    for (const auto& e : viewer_observer.Events()) messages += e.what == "message";
    return messages >= static_cast<int>(sent.size());
  }));
  ASSERT_TRUE(relay.WaitIdle());
  std::vector<zuv::base::test::Bytes> received;
  for (const auto& e : viewer_observer.Events())
    if (e.what == "message") received.push_back(e.bytes);
  EXPECT_EQ(received, sent);
  // The signalling path carried them too, but went nowhere: these came over
  // the link clients' data sync, positions unkeyed and statuses keyed.
  int broadcasts = 0, statuses = 0;
  for (const auto& call : relay.log.entries()) {
    broadcasts += call == "alice broadcast echo=0";
    statuses += call == "alice resource CursorStatus";
  }
  EXPECT_EQ(broadcasts, 20);
  EXPECT_EQ(statuses, 4);
  sharer->Release();
  viewer->Release();
}

}  // namespace
}  // namespace zuv::conference
