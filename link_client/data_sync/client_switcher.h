// ClientSwitcherImpl: the data-sync client of one link connection. It owns
// the worker thread "ds-switcher" with the event loop that every session
// shares, the identity the service assigns at the attach, the session
// registry with its endpoint index and the switcher-level node map, and the
// wire path: hxmsg envelopes out through the data transport and in through
// onRecvData, parsed and dispatched on the worker thread.
//
// Public operations may be called from any thread. cleanup called on the
// worker thread (from a callback) detaches the worker instead of joining it.
// Every owner callback runs on the worker thread with no switcher lock held. The state lock and the registry lock are
// never held together; the registry lock is taken before any session lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "link_client/data_sync/node_map.h"
#include "link_client/data_sync/session_impl.h"
#include "link_client/ds_interfaces.h"

namespace kev {
class EventLoop;
}

namespace dsmsg {
class Message;
class SessionCreated;
class SessionClosed;
}  // namespace dsmsg

namespace hxmsg {
class Message;
}

namespace velaRtc_ds {

enum SwitcherState : int32_t { kNotReady = 0, kReady = 1, kClosed = 2 };

// Test-only knobs of the factory; production uses the defaults.
struct SwitcherTuning {
  // Message time-outs below this are raised to it.
  int32_t msgTimeoutFloorMs = 11000;
  // Period of each session's time-out check.
  int tickMs = 1000;
};

class ClientSwitcherImpl : public ClientSwitcher,
                           public velaRtc_link::DataTransport::DataHandler,
                           public std::enable_shared_from_this<ClientSwitcherImpl> {
 public:
  // Sessions created by the service beyond this are refused (error line).
  static constexpr size_t kMaxServerSessions = 1024;
  static constexpr size_t kMaxUniqueIdLength = 128;

  static std::shared_ptr<ClientSwitcherImpl> create(uint64_t switcherId, const std::string& pid,
                                                    std::shared_ptr<velaRtc_link::DataTransport> transport,
                                                    std::shared_ptr<ClientSwitcher::Callback> callback,
                                                    const SwitcherOptions& options, const SwitcherTuning& tuning = {});
  ~ClientSwitcherImpl() override;

  // ClientSwitcher
  std::shared_ptr<Session> getSession(int sessionType, const std::string& uniqueId) override;
  int destroySession(int sessionType, const std::string& uniqueId) override;
  int updateTransport(std::shared_ptr<velaRtc_link::DataTransport> transport) override;
  int cleanup() override;

  // DataHandler: one envelope, on the transport's thread.
  void onRecvData(int, const std::string& bytes) override;

  // Wire path, any thread: posted to the worker, or sent in place on it; 0
  // when posted or sent (11 when the loop no longer takes tasks).
  int sendSessionData(uint64_t to, uint32_t endpoint, int priority, bool echo, bool uniform, std::string&& data);
  int sendSwitcherData(uint64_t toNodeId, bool broadcast, int priority, bool echo, bool uniform,
                       std::string&& data);
  // An envelope the caller serialized, sent on the caller's thread; -1 when
  // not ready.
  int sendData_w(uint32_t priority, std::string&& bytes);

  std::shared_ptr<SessionImpl> fetchSessionWithEndpointId(uint32_t endpointId);
  std::shared_ptr<SessionImpl> fetchSession(int sessionType, const std::string& uniqueId);

  // The switcher-level node map; worker thread only.
  const NodeMap& switcherNodeMap() const { return nodeMap_; }

  // Runs fn on the worker thread and waits for it (tests and diagnostics);
  // false when the loop does not run.
  bool runOnWorker(std::function<void()> fn);
  bool isWorkerThread() const;
  SwitcherState state() const;
  uint64_t nodeId() const { return nodeId_.load(); }
  uint32_t switcherEndpointId() const { return switcherEndpointId_.load(); }
  uint64_t switcherNodeId() const { return switcherNodeId_.load(); }
  int32_t msgTimeoutInMs() const { return msgTimeoutInMs_; }
  // Worker-thread state (read through runOnWorker).
  uint64_t defaultBroadcastChannelId() const { return defaultBroadcastChannelId_; }
  const ChannelMap& channels() const { return channels_; }
  size_t sessionCount() const;
  size_t endpointCount() const;
  bool endpointIndexed(uint32_t endpoint) const;

 private:
  ClientSwitcherImpl(uint64_t switcherId, const std::string& pid,
                     std::shared_ptr<velaRtc_link::DataTransport> transport,
                     std::shared_ptr<ClientSwitcher::Callback> callback, const SwitcherOptions& options,
                     const SwitcherTuning& tuning);

  std::shared_ptr<velaRtc_link::DataTransport> transport() const;
  std::shared_ptr<ClientSwitcher::Callback> ownerCallback() const;
  bool post(std::function<void(ClientSwitcherImpl&)> fn);
  // The destination as error lines name it ("<first>:<a>,<second>:<b>"),
  // written only when a line is: a send formats nothing on its way out.
  struct SendWhere {
    const char* first;
    uint64_t a;
    const char* second;
    uint64_t b;
  };
  // Runs `send` in place on the worker, else posts it: 0, or 11 when the
  // loop no longer takes tasks.
  template <typename Send>
  int sendOnWorker(Send&& send);
  // The sends themselves, worker thread only.
  void sendSessionDataNow(uint64_t to, uint32_t endpoint, int priority, bool echo, bool uniform, std::string&& data);
  void sendSwitcherDataNow(uint64_t toNodeId, bool broadcast, int priority, bool echo, bool uniform,
                           std::string&& data);
  void sendEnvelope(const char* what, uint64_t from, uint64_t to, int priority, bool echo, bool uniform,
                    std::string&& payload, const SendWhere& where);

  void handleEnvelope(hxmsg::Message& envelope);
  void handleMessage(uint64_t from, uint64_t to, bool flag, const std::string& payload);
  void handleChannelMessage(uint64_t from, uint64_t to, bool flag, const std::string& payload);
  void dispatch(bool onChannel, uint64_t from, uint64_t to, uint32_t endpoint, dsmsg::Message& msg);

  void handleAttachUserConfirm(uint32_t endpoint, const dsmsg::Message& msg);
  void handleDetachUserConfirm(uint32_t endpoint, const dsmsg::Message& msg);
  void handleNodeMapUpdate(uint32_t endpoint, const dsmsg::Message& msg);
  void handleNodeMapSnapshot(uint32_t endpoint, const dsmsg::Message& msg);
  void handleSessionCreated(const dsmsg::SessionCreated& created);
  void handleSessionClosed(const dsmsg::SessionClosed& closed);
  void handleJoinSessionConfirm(uint32_t endpoint, const dsmsg::Message& msg);
  void handleLeaveSessionConfirm(uint32_t endpoint, const dsmsg::Message& msg);
  void handleCloseSessionConfirm(uint32_t endpoint, const dsmsg::Message& msg);
  void handleSessionCmdDataConfirm(uint32_t endpoint, dsmsg::Message& msg);
  void handleSessionCmdDataNotification(uint32_t endpoint, bool broadcast, dsmsg::Message& msg);
  void handleSessionData(uint64_t from, uint64_t to, uint32_t endpoint, bool broadcast, dsmsg::Message& msg);
  void handleSessionMessageGroupMessage(uint64_t from, uint32_t endpoint, const dsmsg::Message& msg);
  void handleSwitcherUpdate(uint64_t from, uint64_t to, const dsmsg::Message& msg);
  void handleSessionServiceStatusChanged(uint64_t from, uint64_t to, uint32_t endpoint, dsmsg::Message& msg);
  void handleResourceUpdateNotify(uint64_t from, uint64_t to, uint32_t endpoint, const dsmsg::Message& msg);
  void handleResourceUpdateConfirm(uint64_t from, uint64_t to, uint32_t endpoint, const dsmsg::Message& msg);
  void handleResourceUpdateGroupNotify(uint64_t from, uint64_t to, uint32_t endpoint, const dsmsg::Message& msg);
  void handleMQSubscribeConfirm(uint64_t from, uint64_t to, uint32_t endpoint, const dsmsg::Message& msg);
  void handleMQMessagesNotify(uint64_t from, uint64_t to, uint32_t endpoint, dsmsg::Message& msg);
  void handleMQPublishFailed(uint64_t from, uint64_t to, uint32_t endpoint, const dsmsg::Message& msg);
  void handleMQUpdateMaxQueueSizeConfirm(uint64_t from, uint64_t to, uint32_t endpoint, const dsmsg::Message& msg);
  // After a SessionClosed: on a later turn, takes that session object (not
  // whatever then has its key) out of the registry and the endpoint index.
  void postRemoval(const std::shared_ptr<SessionImpl>& closed);

  const uint64_t switcherId_;
  const std::string pid_;
  std::shared_ptr<kev::EventLoop> loop_;
  std::thread thread_;
  std::atomic<std::thread::id> workerId_{};
  SwitcherState state_ = kNotReady;
  mutable std::shared_mutex stateLock_;
  // Mirrors state_ == kClosed for checks made under the registry lock.
  std::atomic<bool> closed_{false};
  std::atomic<bool> cleanedUp_{false};
  std::atomic<uint64_t> nodeId_{0};
  std::atomic<uint32_t> switcherEndpointId_{0};
  std::atomic<uint64_t> switcherNodeId_{0};
  uint64_t attachExtra_ = 0;
  int32_t msgTimeoutInMs_ = 15000;
  const int tickMs_;
  uint64_t defaultBroadcastChannelId_ = 0;
  ChannelMap channels_;
  mutable std::mutex refsMutex_;  // transport_ and callback_
  std::shared_ptr<velaRtc_link::DataTransport> transport_;
  std::shared_ptr<ClientSwitcher::Callback> callback_;
  NodeMap nodeMap_;
  std::map<SessionKey, std::shared_ptr<SessionImpl>> sessions_;
  std::map<uint32_t, std::weak_ptr<SessionImpl>> sessionEndpoints_;
  std::set<SessionKey> serverCreated_;
  mutable std::shared_mutex registryLock_;
};

}  // namespace velaRtc_ds
