// SessionImpl: this client's side of one data-sync session (a type and a
// unique id): its membership (join, leave, close, recovery after a
// re-attach), its member map, its data, commands, resources and message
// queues, with the one-second check of outstanding steps.
//
// Public operations may be called from any thread: they check under
// statusLock and post the work to the switcher's loop; everything else, and
// every callback to the owner, runs on the switcher's worker thread. Lock
// order: statusLock before groupsLock; nodeMapLock is never held while the
// owner is called. Always owned by a std::shared_ptr.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "link_client/data_sync/message_group.h"
#include "link_client/data_sync/node_map.h"
#include "link_client/ds_interfaces.h"
#include "proto/utf8_text.h"

namespace kev {
class EventLoop;
class Timer;
}  // namespace kev

namespace dsmsg {
class Message;
class MQMessageGroup;
class GroupCreated;
}  // namespace dsmsg

namespace velaRtc_ds {

class ClientSwitcherImpl;

enum SessionStatus : int32_t {
  Idle = 0,
  Joining = 1,
  Joined = 2,
  RecoverJoining = 3,
  RecoverJoined = 4,
  Leaving = 5,
  Closing = 6,
};

// Channel id (a 32-bit wire id sign-extended, ordered unsigned) to type.
using ChannelMap = std::map<uint64_t, uint32_t>;

// One request held back while the session could not send.
struct PendingData {
  enum Kind : int32_t {
    kBroadcast = 1,
    kBroadcastCmd = 2,
    kCmd = 3,
    kData = 4,
    kResource = 5,
    kPublish = 6,
    kSubscribe = 7,
    kUnsubscribe = 8,
    kMaxQueueSize = 9,
  };
  int32_t kind = 0;
  std::string toPid;
  bool broadcast = false;
  bool echo = false;
  bool uniform = false;
  std::string data;
  int32_t cmdType = 0;
  std::string cmd;
  std::string rscId;
  int32_t action = 0;
  uint32_t reqId = 0;
  int64_t timestamp = 0;
  std::string subject;
  uint32_t fromSeq = 0;
  int32_t maxQueueSize = 0;
};

// One command sent and not yet confirmed.
struct SentData {
  int32_t type = 0;  // PendingData::kBroadcastCmd or kCmd
  uint32_t seqId = 0;
  uint64_t toNodeId = 0;
  int64_t timestamp = 0;
  int32_t cmdType = 0;
  std::string cmd;
};

// A channel the service assigns to a session or to one of its groups.
struct ChannelAssignment {
  uint32_t channelType = 0;
  uint64_t channelId = 0;
  std::string groupId;  // empty for the session's own channel
};

struct ResourceUpdateInfo {
  int32_t action = 0;
  uint32_t requestId = 0;
  std::string resourceId;
  std::string data;
};

// Steady-clock milliseconds (0 means "none outstanding" in the time stamps).
int64_t steadyNowMs();
// The key of a command in the outstanding table: "cmd_" and the unsigned id.
std::string commandKey(uint32_t reqId);
// Text arguments travel in protobuf string fields, which must be UTF-8.
inline bool isValidUtf8(const std::string& text) { return vela::proto::IsValidUtf8(text); }

class SessionImpl : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  static constexpr size_t kMaxPendingDatas = 1000;
  // Groups a session keeps; more are refused with an error line.
  static constexpr size_t kMaxGroups = 1024;

  SessionImpl(int sessionType, const std::string& uniqueId, const std::string& pid, uint64_t localNodeId,
              uint64_t switcherNodeId, std::shared_ptr<kev::EventLoop> loop,
              std::shared_ptr<ClientSwitcherImpl> switcher, int msgTimeoutInMs, int tickMs = 1000);
  ~SessionImpl() override;

  // Session
  void initUserData(const std::string& userData) override;
  void setCallback(std::shared_ptr<Session::Callback> callback) override;
  int join() override;
  int leave() override;
  int close() override;
  int send(const std::string& toPid, std::string data, bool uniform) override;
  int broadcast(std::string data, bool echo, bool uniform) override;
  int sendCmdData(CmdDataType type, std::string cmd, const std::string& toPid, std::string data,
                  unsigned reqId) override;
  int broadcastCmdData(CmdDataType type, std::string cmd, std::string data, unsigned reqId, bool echo) override;
  int setResource(const std::string& rscId, ResourceAction action, std::string data, unsigned reqId) override;
  int subscribeSubject(const std::string& subject, unsigned fromSeq, unsigned reqId) override;
  int unsubscribeSubject(const std::string& subject, unsigned reqId) override;
  int publishMessage(const std::string& subject, std::string message, unsigned reqId) override;
  int setMaxQueueSize(const std::string& subject, int maxQueueSize, unsigned reqId) override;
  std::shared_ptr<MessageGroup> getMessageGroup(const std::string& groupId) override;
  SessionKey getSessionKey() override;

  // For the switcher. start/stop on any thread, the rest on the loop thread.
  void start();
  void stop();
  // The switcher is closing for good: every outstanding step and command
  // gets its time-out outcome (resources and queues 11) now, and nothing is
  // reported afterwards. Loop thread (or after the loop thread ended).
  void abandon();
  void recover(uint64_t localNodeId, uint64_t switcherNodeId, uint32_t endpoint, uint64_t defaultBroadcastChannelId,
               const ChannelMap& channels);
  void handleSessionCreated(uint32_t endpoint, uint64_t defaultBroadcastChannelId, const ChannelMap& channels,
                            const std::string& userData);
  void handleJoinSessionConfirm(int result, uint32_t endpoint, uint64_t defaultBroadcastChannelId,
                                const ChannelMap& channels, const std::string& userData);
  void handleLeaveSessionConfirm(int result);
  void handleCloseSessionConfirm(int result);
  void handleSessionClosed();
  void handleNodeMapUpdate(const dsmsg::Message& msg);
  void handleNodeMapSnapshot(const dsmsg::Message& msg);
  void handleSessionData(uint64_t fromNodeId, uint64_t toNodeId, bool broadcast, std::string& data);
  void handleSessionCmdData(const std::string& fromPid, CmdDataType type, std::string& cmd, unsigned reqId,
                            bool broadcast, std::string& data);
  void handleSessionCmdDataConfirm(CmdDataType type, std::string& cmd, unsigned reqId, int result);
  void handleSessionServiceStatusChanged(uint64_t fromNodeId, uint64_t toNodeId, int status, std::string& info);
  void handleResourceUpdateNotify(const ResourceUpdateInfo& update);
  void handleResourceUpdateConfirm(int result, unsigned reqId, const std::string& rscId);
  void handleMQSubscribeConfirm(int result, unsigned reqId, const std::string& subject, bool subscribe);
  void handleMQMessagesNotify(dsmsg::MQMessageGroup& group);
  void handleMQPublishFailed(int result, unsigned reqId, const std::string& subject);
  void handleMQUpdateMaxQueueSizeConfirm(int result, unsigned reqId, const std::string& subject, int maxQueueSize);
  void handleMessageGroupMessage(uint64_t from, const dsmsg::Message& msg);
  void handleMessageGroupCreated(const dsmsg::GroupCreated& created);
  void applyChannelAssignments(const std::vector<ChannelAssignment>& assignments);
  // Hands an encoded group frame to the switcher (any thread).
  void forwardToSwitcher(int priority, const std::string& bytes);
  // The group of that id, made on first use when `create` (null beyond the bound).
  std::shared_ptr<MessageGroupImpl> getMessageGroupImpl(const std::string& groupId, bool create = true);
  size_t groupCount() const;
  // True the first time the service's SessionClosed reaches this session.
  bool markClosedByService();
  bool closedByService() const { return closedByService_.load(); }
  // Endpoint availability, cleared by the switcher when its transport changes.
  void setEndpointUnavailable();

  // Read-only views (any thread; loop-thread members are read through the
  // switcher's loop by tests).
  SessionStatus status() const;
  bool endpointAvailable() const;
  uint32_t endpoint() const { return endpoint_.load(std::memory_order_relaxed); }
  uint64_t defaultBroadcastChannelId() const { return defaultBroadcastChannelId_; }
  const ChannelMap& channels() const { return channels_; }
  const std::string& userData() const { return userData_; }
  int64_t joinTimestamp() const { return joinTimestamp_; }
  int64_t leaveTimestamp() const { return leaveTimestamp_; }
  int64_t closeTimestamp() const { return closeTimestamp_; }
  size_t pendingCount() const { return pendingDatas_.size(); }
  const std::deque<PendingData>& pendingDatas() const { return pendingDatas_; }
  const std::unordered_map<std::string, std::shared_ptr<SentData>>& sentDatas() const { return sentDatas_; }
  size_t memberCount() const;
  uint64_t memberNodeId(const std::string& pid) const;

 private:
  std::shared_ptr<Session::Callback> lockCallback() const;
  // Posts fn with a weak reference to this session; false when the loop
  // refused it (stopped).
  bool post(std::function<void(SessionImpl&)> fn);
  std::string who() const;  // ",type:<t>,id:<id>,my pid:<pid>"

  void sendSwitcherData(uint64_t toNodeId, bool broadcast, int priority, bool echo, bool uniform, std::string& bytes);
  void sendSessionData(uint64_t to, int priority, bool echo, bool uniform, std::string& bytes);
  void sendSessionMessage(int type);  // JoinSession, LeaveSession, CloseSession
  void joinTask();
  void leaveTask();
  void closeTask();
  void checkTimeout();
  void retransmit();
  void clearMessageGroups();
  // Appends under statusLock held by the caller; drops the oldest beyond the bound.
  void pushPending(PendingData&& pending, const char* what);

  uint64_t resolveNode(const std::string& toPid);
  uint64_t getNodeIdByPid(const std::string& pid, bool onlyOwn) const;
  std::string getPidByNodeId(uint64_t nodeId, bool onlyOwn) const;
  void innerSend(const std::string& toPid, std::string data, bool uniform);
  void innerBroadcast(std::string data, bool echo, bool uniform);
  void innerSendCmdData(CmdDataType type, const std::string& cmd, const std::string& toPid, const std::string& data,
                        unsigned reqId);
  void innerBroadcastCmdData(CmdDataType type, const std::string& cmd, const std::string& data, unsigned reqId,
                             bool echo);
  void innerSendUpdateResource(int action, const std::string& rscId, const std::string& data, unsigned reqId);
  void innerSubscribeSubject(const std::string& subject, unsigned fromSeq, unsigned reqId, bool subscribe);
  void innerPublishMessage(const std::string& subject, const std::string& data, unsigned reqId);
  void innerSetMaxQueueSize(const std::string& subject, int maxQueueSize, unsigned reqId);
  int subscribeSubject_i(const std::string& subject, unsigned fromSeq, unsigned reqId, bool subscribe);
  // The loop-thread skeleton of the resource and queue requests.
  // A request on the worker: refused with its outcome once the session takes
  // none, sent at once while joined with an endpoint, else parked until the
  // next snapshot ends.
  void requestTask(PendingData&& request);
  void refuseRequest(const PendingData& request);
  void sendNow(PendingData&& request);
  void reportQueueOutcome(const PendingData& request, int result);
  // Status 2..4 accepts requests.
  static bool accepting(SessionStatus s) { return s == Joined || s == RecoverJoining || s == RecoverJoined; }

  const int32_t sessionType_;
  const std::string uniqueId_;
  const std::string pid_;
  std::string userData_;
  uint64_t localNodeId_;
  uint64_t switcherNodeId_;
  // Written on the loop, read by the any-thread view above.
  std::atomic<uint32_t> endpoint_{0};
  ChannelMap channels_;
  uint64_t defaultBroadcastChannelId_ = 0;
  SessionStatus status_ = Idle;
  bool endpointAvailable_ = false;
  mutable std::shared_mutex statusLock_;
  std::shared_ptr<kev::EventLoop> loop_;
  const std::weak_ptr<ClientSwitcherImpl> switcher_;
  mutable std::mutex callbackMutex_;
  std::weak_ptr<Session::Callback> callback_;
  const int32_t msgTimeoutInMs_;
  const int tickMs_;
  mutable std::shared_mutex nodeMapLock_;
  NodeMap nodeMap_;
  int64_t joinTimestamp_ = 0;
  int64_t leaveTimestamp_ = 0;
  int64_t closeTimestamp_ = 0;
  std::unordered_map<std::string, std::shared_ptr<SentData>> sentDatas_;
  std::shared_ptr<kev::Timer> timer_;
  std::mutex timerMutex_;
  std::deque<PendingData> pendingDatas_;
  mutable std::shared_mutex groupsLock_;
  std::unordered_map<std::string, std::shared_ptr<MessageGroupImpl>> groups_;
  std::unordered_map<uint32_t, std::string> groupChannels_;
  // Set by abandon(): nothing more reaches the owner.
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> closedByService_{false};
};

}  // namespace velaRtc_ds
