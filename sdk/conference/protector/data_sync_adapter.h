// Data-sync adapters: the engine-facing data-sync interfaces (DsClient,
// DsSession, DsMsgGroup and their listeners) over the link client's
// data-sync surface. The adapters convert records and kinds at the
// boundary, keep the wrapped link-side object alive while the engine holds
// them, and let the engine replace or withdraw its listener while events
// arrive on the link client's threads: once SetListener has returned on a
// thread other than the delivering one, the old listener gets no further
// event and may be destroyed.
//
// The link side is reached through DsLinkTarget, DsChannelTarget and
// DsMsgGroupTarget: the link client implements them (or a thin layer over it
// does). A target calls its listener only with its own lock taken, and its
// SetListener takes that same lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::conference {

// ---- Engine-facing side ----------------------------------------------------

struct DsSessionKey {
  int32_t type = 0;  // 101 messaging sessions, 2 subtitle sessions
  std::string id;
};

struct DsUserInfo {
  bool joined = false;
  std::string pid;
};

// Command-data kind: 0, 1 or 2; anything else crosses the boundary as 0.
enum class DsCmdDataType : int32_t { kType0 = 0, kType1 = 1, kType2 = 2 };

class DsMsgGroupListener {
 public:
  virtual ~DsMsgGroupListener() = default;
  virtual void OnGroupJoinConfirm(int32_t result, const std::string& group_id) {}
  virtual void OnGroupLeaveConfirm(int32_t result, const std::string& group_id) {}
  virtual void OnMessage(const std::string& data, const std::string& from_pid,
                         const std::string& group_id) {}
};

class DsMsgGroup {
 public:
  virtual ~DsMsgGroup() = default;
  virtual void SetListener(DsMsgGroupListener* listener) = 0;
  virtual int32_t Join() = 0;
  virtual int32_t Leave() = 0;
};

class DsSessionListener {
 public:
  virtual ~DsSessionListener() = default;
  virtual void OnJoinConfirm(int32_t result, const std::string& user_data) {}
  virtual void OnStatusSync() {}
  virtual void OnServiceStatusChanged(int32_t status, const std::string& extra_info) {}
  virtual void OnLeave(int32_t reason) {}
  virtual void OnCloseConfirm(int32_t result) {}
  virtual void OnUserInfoUpdate(const std::vector<DsUserInfo>& users) {}
  virtual void OnReceive(const std::string& sender_id, bool broadcast, const std::string& data) {}
  // A command from `from_pid`: its kind, command text and data.
  virtual void OnCmdDataNotify(const std::string& from_pid, DsCmdDataType type, const std::string& cmd,
                               const std::string& data) {}
  virtual void OnCmdDataConfirm(DsCmdDataType type, const std::string& data, uint32_t value1,
                                uint32_t value2) {}
  virtual void OnMessageGroupCreate(const std::string& group_id) {}
  virtual void OnMessageGroupClose(const std::string& group_id) {}
  virtual void OnResourceUpdateNotify(const std::string& resource_id, int32_t action,
                                      const std::string& data) {}
  virtual void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id,
                                       int32_t result) {}
};

class DsSession {
 public:
  virtual ~DsSession() = default;
  virtual void SetListener(DsSessionListener* listener) = 0;
  virtual int32_t Join() = 0;
  virtual int32_t Leave() = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Send(const std::string& receiver, std::string data) = 0;
  virtual int32_t Broadcast(std::string data, bool echo, bool uniform) = 0;
  virtual int32_t SendCmdData(DsCmdDataType type, std::string text1, const std::string& text2,
                              std::string text3, uint32_t value) = 0;
  virtual int32_t BroadcastCmdData(DsCmdDataType type, std::string text1, std::string text2,
                                   uint32_t value, bool echo) = 0;
  virtual int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                              uint32_t request_id) = 0;
  // Empty when the channel has no such group.
  virtual std::shared_ptr<DsMsgGroup> GetMsgGroup(const std::string& group_id, bool create) = 0;
  virtual DsSessionKey GetKey() const = 0;
};

class DsClientListener {
 public:
  virtual ~DsClientListener() = default;
  virtual void OnReady() {}
  virtual void OnError(int32_t code) {}
  virtual void OnSessionCreate(const DsSessionKey& key, const std::string& user_data) {}
  virtual void OnSessionClose(const DsSessionKey& key, int32_t reason) {}
};

class DsClient {
 public:
  virtual ~DsClient() = default;
  // A listener attached while the client is ready hears OnReady once, at
  // once, on the attaching thread: a readiness that came before it is not
  // lost (later ones reach it as they come). One attached from inside one of
  // the client's own events hears from the next event on.
  virtual void SetListener(DsClientListener* listener) = 0;
  // The binding of the client's sessions. It changes when the link client
  // binds data sync to a new participant (a rejoin with a new identity)
  // within the same handle: every session made before is over and hears
  // nothing more, so its users drop it as at a handle change; the new
  // binding says OnReady once the service attached it. Any thread.
  virtual uint64_t binding() const { return 0; }
  // Empty when the link client yields no channel.
  virtual std::shared_ptr<DsSession> CreateSession(int32_t type, const std::string& id,
                                                   const std::string& user_data) = 0;
  virtual int32_t DestroySession(int32_t type, const std::string& id) = 0;
};

// ---- Link-client side --------------------------------------------------------

// DsLinkTarget::Listener::OnError code of a rebind: the link client replaced
// its data-sync client for a new participant. DsClientProxy counts it as a
// new binding instead of passing it on as an error.
constexpr int32_t kDsLinkRebound = -1002;
// DsLinkTarget::Listener::OnError code of a broken link: not ready until the
// link says OnReady again.
constexpr int32_t kDsLinkBroken = -1001;

// The link client's command-data kind (velaRtc_ds::CmdDataType).
enum class LinkCmdDataType : int32_t { kType0 = 0, kType1 = 1, kType2 = 2 };

struct LinkNodeInfo {
  int32_t state = 0;  // 0 joined, 1 left
  std::string pid;
};

struct LinkSessionKey {
  int32_t type = 0;
  std::string id;
};

class DsMsgGroupTarget {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnGroupJoinConfirm(int32_t result, const std::string& group_id) = 0;
    virtual void OnGroupLeaveConfirm(int32_t result, const std::string& group_id) = 0;
    virtual void OnMessage(const std::string& data, const std::string& from_pid,
                           const std::string& group_id) = 0;
  };
  virtual ~DsMsgGroupTarget() = default;
  virtual void SetListener(Listener* listener) = 0;
  virtual int32_t Join() = 0;
  virtual int32_t Leave() = 0;
};

class DsChannelTarget {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnJoinConfirm(int32_t result, const std::string& user_data) = 0;
    virtual void OnStatusSync() = 0;
    virtual void OnServiceStatusChanged(int32_t status, const std::string& extra_info) = 0;
    virtual void OnLeave(int32_t reason) = 0;
    virtual void OnCloseConfirm(int32_t result) = 0;
    virtual void OnNodeInfoUpdate(const std::vector<LinkNodeInfo>& nodes) = 0;
    virtual void OnDataReceived(const std::string& sender_id, bool broadcast,
                                const std::string& data) = 0;
    virtual void OnCmdDataNotify(const std::string& from_pid, LinkCmdDataType type, const std::string& cmd,
                                 const std::string& data) = 0;
    virtual void OnCmdDataConfirm(LinkCmdDataType type, const std::string& data, uint32_t value1,
                                  uint32_t value2) = 0;
    virtual void OnMessageGroupCreate(const std::string& group_id) = 0;
    virtual void OnMessageGroupClose(const std::string& group_id) = 0;
    virtual void OnResourceUpdateNotify(const std::string& resource_id, int32_t action,
                                        const std::string& data) = 0;
    virtual void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id,
                                         int32_t result) = 0;
  };
  virtual ~DsChannelTarget() = default;
  virtual void SetListener(Listener* listener) = 0;
  virtual int32_t Join() = 0;
  virtual int32_t Leave() = 0;
  virtual int32_t Close() = 0;
  virtual int32_t Send(const std::string& receiver, std::string data) = 0;
  virtual int32_t Broadcast(std::string data, bool echo, bool uniform) = 0;
  virtual int32_t SendCmdData(LinkCmdDataType type, std::string text1, const std::string& text2,
                              std::string text3, uint32_t value) = 0;
  virtual int32_t BroadcastCmdData(LinkCmdDataType type, std::string text1, std::string text2,
                                   uint32_t value, bool echo) = 0;
  virtual int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                              uint32_t request_id) = 0;
  virtual std::shared_ptr<DsMsgGroupTarget> GetMsgGroup(const std::string& group_id,
                                                        bool create) = 0;
};

class DsLinkTarget {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnReady() = 0;
    virtual void OnError(int32_t code) = 0;
    virtual void OnSessionCreated(const LinkSessionKey& key, const std::string& user_data) = 0;
    virtual void OnSessionClosed(const LinkSessionKey& key, int32_t reason) = 0;
  };
  virtual ~DsLinkTarget() = default;
  virtual void SetListener(Listener* listener) = 0;
  // Empty when the data-sync client is absent or not ready.
  virtual std::shared_ptr<DsChannelTarget> CreateDsChannel(int32_t type, const std::string& id,
                                                           const std::string& user_data) = 0;
  // -1 without a data-sync client.
  virtual int32_t DestroyDsChannel(int32_t type, const std::string& id) = 0;
};

// ---- Conversions -------------------------------------------------------------

LinkCmdDataType ToLinkCmdDataType(DsCmdDataType type);
DsCmdDataType ToDsCmdDataType(LinkCmdDataType type);
// joined is (state == 0), the data-sync client's encoding; order kept.
std::vector<DsUserInfo> ToDsUserInfos(const std::vector<LinkNodeInfo>& nodes);

// ---- Adapters ----------------------------------------------------------------

class DsClientProxy final : public DsClient, public DsLinkTarget::Listener {
 public:
  // Owned by the returned pointer; registers itself as the link client's
  // listener. Releasing the last reference from inside one of its own
  // deliveries defers the destruction until that delivery has returned.
  static std::shared_ptr<DsClientProxy> Create(std::shared_ptr<DsLinkTarget> target);
  ~DsClientProxy() override;

  void SetListener(DsClientListener* listener) override;
  std::shared_ptr<DsSession> CreateSession(int32_t type, const std::string& id,
                                           const std::string& user_data) override;
  int32_t DestroySession(int32_t type, const std::string& id) override;
  uint64_t binding() const override { return binding_.load(); }

  void OnReady() override;
  void OnError(int32_t code) override;
  void OnSessionCreated(const LinkSessionKey& key, const std::string& user_data) override;
  void OnSessionClosed(const LinkSessionKey& key, int32_t reason) override;

 private:
  explicit DsClientProxy(std::shared_ptr<DsLinkTarget> target);
  enum class Readiness { kKept, kReady, kNotReady };
  // The readiness changes under the same lock as the delivery, so that a
  // listener attached meanwhile hears it once, by either.
  template <class Call>
  void Deliver(Call call, Readiness readiness = Readiness::kKept);

  std::recursive_mutex mutex_;
  // Said OnReady, and no broken link or new binding since.
  bool ready_ = false;
  std::vector<DsClientListener*> listeners_;
  bool notifying_ = false;
  std::vector<DsClientListener*> deferred_;
  DsClientListener* current_listener_ = nullptr;
  std::shared_ptr<DsLinkTarget> target_;
  std::atomic<uint64_t> binding_{0};
};

class DsSessionProxy final : public DsSession, public DsChannelTarget::Listener {
 public:
  // Registers itself as the channel's listener; deferred destruction as for
  // DsClientProxy.
  static std::shared_ptr<DsSessionProxy> Create(std::shared_ptr<DsChannelTarget> target,
                                                DsSessionKey key);
  ~DsSessionProxy() override;

  void SetListener(DsSessionListener* listener) override;
  int32_t Join() override;
  int32_t Leave() override;
  int32_t Close() override;
  int32_t Send(const std::string& receiver, std::string data) override;
  int32_t Broadcast(std::string data, bool echo, bool uniform) override;
  int32_t SendCmdData(DsCmdDataType type, std::string text1, const std::string& text2,
                      std::string text3, uint32_t value) override;
  int32_t BroadcastCmdData(DsCmdDataType type, std::string text1, std::string text2,
                           uint32_t value, bool echo) override;
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                      uint32_t request_id) override;
  std::shared_ptr<DsMsgGroup> GetMsgGroup(const std::string& group_id, bool create) override;
  DsSessionKey GetKey() const override { return key_; }

  void OnJoinConfirm(int32_t result, const std::string& user_data) override;
  void OnStatusSync() override;
  void OnServiceStatusChanged(int32_t status, const std::string& extra_info) override;
  void OnLeave(int32_t reason) override;
  void OnCloseConfirm(int32_t result) override;
  void OnNodeInfoUpdate(const std::vector<LinkNodeInfo>& nodes) override;
  void OnDataReceived(const std::string& sender_id, bool broadcast, const std::string& data) override;
  void OnCmdDataNotify(const std::string& from_pid, LinkCmdDataType type, const std::string& cmd,
                       const std::string& data) override;
  void OnCmdDataConfirm(LinkCmdDataType type, const std::string& data, uint32_t value1,
                        uint32_t value2) override;
  void OnMessageGroupCreate(const std::string& group_id) override;
  void OnMessageGroupClose(const std::string& group_id) override;
  void OnResourceUpdateNotify(const std::string& resource_id, int32_t action,
                              const std::string& data) override;
  void OnResourceUpdateConfirm(const std::string& resource_id, int32_t request_id,
                               int32_t result) override;

 private:
  DsSessionProxy(std::shared_ptr<DsChannelTarget> target, DsSessionKey key);
  template <class Call>
  void Deliver(Call call);

  std::recursive_mutex mutex_;
  DsSessionListener* listener_ = nullptr;
  const DsSessionKey key_;
  std::shared_ptr<DsChannelTarget> target_;
};

class DsMsgGroupProxy final : public DsMsgGroup, public DsMsgGroupTarget::Listener {
 public:
  static std::shared_ptr<DsMsgGroupProxy> Create(std::shared_ptr<DsMsgGroupTarget> target);
  ~DsMsgGroupProxy() override;

  void SetListener(DsMsgGroupListener* listener) override;
  int32_t Join() override;
  int32_t Leave() override;

  void OnGroupJoinConfirm(int32_t result, const std::string& group_id) override;
  void OnGroupLeaveConfirm(int32_t result, const std::string& group_id) override;
  void OnMessage(const std::string& data, const std::string& from_pid,
                 const std::string& group_id) override;

 private:
  explicit DsMsgGroupProxy(std::shared_ptr<DsMsgGroupTarget> target);
  template <class Call>
  void Deliver(Call call);

  std::recursive_mutex mutex_;
  DsMsgGroupListener* listener_ = nullptr;
  std::shared_ptr<DsMsgGroupTarget> target_;
};

}  // namespace zuv::conference
