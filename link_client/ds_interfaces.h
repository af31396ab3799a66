// The interfaces between the link client and the data-sync client: the data
// transport that the link client offers, and the switcher, session and
// message-group interfaces through which it drives the data-sync client
// (declared in their slot order).
//
// Threads: the operations of ClientSwitcher, Session and MessageGroup may be
// called from any thread; every callback runs on the switcher's worker thread
// ("ds-switcher"), one at a time, and must not call ClientSwitcher::cleanup.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace velaRtc_link {

class DataTransport {
 public:
  class DataHandler {
   public:
    virtual ~DataHandler() = default;
    // One received data-sync envelope, on the transport's thread.
    virtual void onRecvData(int, const std::string& bytes) = 0;
  };

  virtual ~DataTransport() = default;
  // Not used by the data-sync client.
  virtual int transportKind() const { return 0; }
  // One serialized data-sync envelope with its priority.
  virtual int sendData(uint32_t priority, std::string&& bytes) { return -1; }
  // Keeps a strong reference, replacing any previous handler.
  virtual int setDataHandler(std::shared_ptr<DataHandler> handler) = 0;
  virtual void resetDataHandler() = 0;
};

}  // namespace velaRtc_link

namespace velaRtc_ds {

struct SessionKey {
  int32_t type = 0;
  std::string uniqueId;
  bool operator<(const SessionKey& o) const { return type != o.type ? type < o.type : uniqueId < o.uniqueId; }
  bool operator==(const SessionKey& o) const { return type == o.type && uniqueId == o.uniqueId; }
};

struct SwitcherOptions {
  int32_t msgTimeoutInMs = 15000;
};

struct NodeInfo {
  int32_t action = 0;  // 0 joined, 1 left
  std::string pid;
  std::string uid;
  std::string name;
};

// Carried unchanged from the caller into the command messages and back.
enum CmdDataType : int32_t { kCmdData0 = 0, kCmdData1 = 1, kCmdData2 = 2 };
// Passed through unchanged; kResourceRemove is the action whose update
// carries no data.
using ResourceAction = int32_t;
inline constexpr ResourceAction kResourceRemove = 2;

// Results of the operations and reasons of the outcomes. Any other value in
// a confirmation or onError is the data-sync service's own result.
enum DsResult : int {
  kDsOk = 0,
  kDsGroupSessionGone = 5,       // the group's session no longer exists
  kDsGroupSerializeFailed = 6,   // a group request could not be serialized
  kDsNotMember = 8,              // command to a non-member; group not joined
  kDsInvalidState = 11,          // the session's status refuses the step (or its loop stopped)
  kDsPidNotMember = 12,          // data to a pid that is not a member
  kDsInvalidArgument = 13,       // a text argument is not valid UTF-8
  kDsJoinTimeout = 20,
  kDsLeftByRequest = 30,
  kDsClosedByService = 31,
  kDsLeaveRefused = 32,
  kDsLeaveTimeout = 33,
  kDsCloseTimeout = 40,
  kCmdResultTimeout = 50,
  kCmdResultRemoteNotJoined = 51,
  kCmdResultNotReady = 52,
};

class Session {
 public:
  class Callback {
   public:
    virtual void onJoinConfirm(int result, const std::string& userData) {}
    virtual void onStatusSync() {}
    virtual void onServiceStatusChanged(int status, const std::string& info) {}
    virtual void onLeave(int reason) {}
    virtual void onCloseConfirm(int result) {}
    virtual void onNodeInfoUpdate(int64_t count, const NodeInfo* infos) {}
    virtual void onSessionData(const std::string& fromPid, bool broadcast, const std::string& data) {}
    virtual void onSessionCmdData(const std::string& fromPid, CmdDataType type, const std::string& cmd,
                                  const std::string& data, bool broadcast) {}
    virtual void onSessionCmdDataConfirm(CmdDataType type, const std::string& cmd, unsigned reqId, int result) {}
    virtual void onMessageGroupCreate(const std::string& groupId) {}
    virtual void onMessageGroupClose(const std::string& groupId) {}
    virtual void onResourceUpdateNotify(const std::string& rscId, ResourceAction action, const std::string& data) {}
    virtual void onResourceUpdateConfirm(const std::string& rscId, unsigned reqId, int result) {}
    virtual void onMQSubscribeConfirm(const std::string& subject, unsigned reqId, int result) {}
    virtual void onMQUnsubscribeConfirm(const std::string& subject, unsigned reqId, int result) {}
    virtual void onMQMessagesNotify(const std::string& subject, uint32_t, int64_t, const std::string& pid,
                                    std::string& data) {}
    virtual void onMQPublishFailed(const std::string& subject, unsigned reqId, int result) {}
    virtual void onMQUpdateMaxQueueSizeConfirm(const std::string& subject, unsigned reqId, int result) {}
    virtual ~Callback() = default;
  };

  class MessageGroup {
   public:
    class Callback {
     public:
      virtual ~Callback() = default;
      virtual void OnGroupJoinConfirm(int result, const std::string& groupId) {}
      virtual void OnGroupLeaveConfirm(int result, const std::string& groupId) {}
      virtual void OnGroupData(const std::string& data, const std::string& fromPid, const std::string& groupId) {}
    };
    virtual ~MessageGroup() = default;
    virtual int setCallback(std::shared_ptr<Callback> callback) = 0;
    virtual int join() = 0;
    virtual int leave() = 0;
    virtual int broadcast(std::string data, bool echo, bool uniform) = 0;
    virtual std::string getGroupId() = 0;
  };

  virtual void initUserData(const std::string& userData) = 0;
  virtual void setCallback(std::shared_ptr<Callback> callback) = 0;
  virtual int join() = 0;
  virtual int leave() = 0;
  virtual int close() = 0;
  virtual int send(const std::string& toPid, std::string data, bool uniform) = 0;
  virtual int broadcast(std::string data, bool echo, bool uniform) = 0;
  virtual int sendCmdData(CmdDataType type, std::string cmd, const std::string& toPid, std::string data,
                          unsigned reqId) = 0;
  virtual int broadcastCmdData(CmdDataType type, std::string cmd, std::string data, unsigned reqId, bool echo) = 0;
  virtual int setResource(const std::string& rscId, ResourceAction action, std::string data, unsigned reqId) = 0;
  virtual int subscribeSubject(const std::string& subject, unsigned fromSeq, unsigned reqId) = 0;
  virtual int unsubscribeSubject(const std::string& subject, unsigned reqId) = 0;
  virtual int publishMessage(const std::string& subject, std::string message, unsigned reqId) = 0;
  virtual int setMaxQueueSize(const std::string& subject, int maxQueueSize, unsigned reqId) = 0;
  virtual std::shared_ptr<MessageGroup> getMessageGroup(const std::string& groupId) = 0;
  virtual SessionKey getSessionKey() = 0;
  virtual ~Session() = default;
};

class ClientSwitcher {
 public:
  class Callback {
   public:
    virtual void onReady() {}
    virtual void onError(int code) {}
    virtual void onSessionCreate(const SessionKey& key, const std::string& userData) {}
    virtual void onSessionClose(const SessionKey& key, int reason) {}
    virtual ~Callback() = default;
  };

  virtual std::shared_ptr<Session> getSession(int sessionType, const std::string& uniqueId) = 0;
  virtual int destroySession(int sessionType, const std::string& uniqueId) = 0;
  virtual int updateTransport(std::shared_ptr<velaRtc_link::DataTransport> transport) = 0;
  virtual int cleanup() = 0;
  virtual ~ClientSwitcher() = default;

  // Makes the switcher of one link connection and registers it as the
  // transport's data handler (the transport must not be null). Provided by
  // the data-sync client library (link_client/data_sync).
  static std::shared_ptr<ClientSwitcher> create(uint64_t switcherId, const std::string& pid,
                                                std::shared_ptr<velaRtc_link::DataTransport> transport,
                                                std::shared_ptr<Callback> callback,
                                                const SwitcherOptions& options);
};

// How the link client makes its switcher: (switcher id, pid, transport,
// callback, options). The data-sync client provides it; without one the link
// client has no data sync.
using ClientSwitcherFactory = std::function<std::shared_ptr<ClientSwitcher>(
    uint64_t switcherId, const std::string& pid, std::shared_ptr<velaRtc_link::DataTransport> transport,
    std::shared_ptr<ClientSwitcher::Callback> callback, const SwitcherOptions& options)>;

}  // namespace velaRtc_ds
