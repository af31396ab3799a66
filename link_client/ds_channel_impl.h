// The link client's data-sync surface: the data transport over a link
// connection, and the adaptors that present a data-sync session and its
// message groups as mvx::DsChannel and DsChannel::MsgGroup.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "link_client/ds_interfaces.h"
#include "link_client/link_client.h"
#include "link_client/link_connection.h"

namespace mvx {

// Data transport over whichever link connection carries the data-sync
// channel. Every envelope is kept until the server has read it: each goes
// out with a ping of its own, and the ping's pong releases it and those
// before it. What is kept when the connection ends is taken over by the
// transport of the rebuilt binding (Detach, then TakeOver), which sends it
// first, in order, once its connection is bound. An envelope is sent again
// once: one written to two connections, neither of which answered for it,
// is given up when the second ends.
// Each envelope is numbered in the binding's numbering (Data.seq, from 1)
// and keeps its number when it is sent again, so that the server drops a
// copy of one it read but whose pong was lost with the connection. The
// numbering goes on across TakeOver; Renumber starts a new one for a new
// participant, whose binding does not carry the envelopes of the earlier.
//
// sendData answers 0 once the envelope is kept (written, or held for a
// binding to come) and -1 when it is dropped: no connection carries it and
// none is coming, or kMaxKept envelopes are kept. Every dropped envelope,
// and every kept one that is given up (its connection ended and no binding
// replaces it, or it was sent again once already), is reported to the
// undelivered hook with the count. Any thread; the hook runs on the thread
// of the call that dropped or gave up, without the lock.
class LinkTransport : public velaRtc_link::DataTransport {
 public:
  static constexpr size_t kMaxKept = 8192;

  int sendData(uint32_t priority, std::string&& bytes) override;
  int setDataHandler(std::shared_ptr<DataHandler> handler) override;
  void resetDataHandler() override;

  // Sends what is kept first, in order.
  void Attach(const std::shared_ptr<link::LinkConnection>& connection);
  // Holds what is kept, and what is sent from now on, for the binding that
  // replaces the connection (TakeOver, or a later Attach), or for GiveUp. An
  // envelope written before this side's own close is not kept: the server
  // read it before the close. Answers how many envelopes were given up
  // (already sent again once); the caller reports them with
  // ReportUndelivered once it holds no lock.
  size_t Detach(const std::shared_ptr<link::LinkConnection>& connection, bool closed_here);
  // Takes what `old` keeps; from now on `old` passes what it is given to
  // `self` (this transport), so a sender that has not switched yet still
  // reaches the new binding behind what came before.
  void TakeOver(LinkTransport& old, const std::shared_ptr<LinkTransport>& self);
  // The pong of ping `seq` on connection `serial` came back.
  void Read(uint64_t serial, uint64_t seq);
  // A new numbering, from 1, for the binding of a new participant (the
  // caller names it with a new Bind.epoch). Envelopes of the earlier one
  // that are not on the bound connection now are given up, and so are
  // those on it once it ends unanswered: the next binding is another
  // participant's. Answers how many were given up now (to report, as
  // Detach's).
  size_t Renumber();
  // Gives up what is kept and held (a rebuild that will not come).
  void GiveUp();
  void SetUndeliveredHook(std::function<void(size_t count)> hook);
  void ReportUndelivered(size_t count);
  bool attached() const;
  size_t kept() const;
  std::shared_ptr<DataHandler> handler() const;
  // A received envelope (link thread).
  void Deliver(const std::string& bytes);

 private:
  struct Kept {
    uint32_t priority;
    std::string bytes;
    uint64_t number;     // Data.seq
    uint64_t numbering;  // the numbering `number` is of
    uint64_t seq;        // of the ping written with it; 0 not written yet
    int writes;          // connections it was written to
  };
  // Under mutex_: writes `k` to the attached connection, if any.
  void WriteLocked(Kept& k);

  mutable std::mutex mutex_;
  std::weak_ptr<link::LinkConnection> connection_;
  uint64_t serial_ = 0;  // of connection_
  std::shared_ptr<DataHandler> handler_;
  bool hold_ = false;
  std::deque<Kept> kept_;
  uint64_t numbering_ = 1;    // counts the numberings
  uint64_t last_number_ = 0;  // the latest envelope's, in numbering_
  std::shared_ptr<LinkTransport> successor_;
  std::function<void(size_t)> undelivered_;
};

velaRtc_ds::CmdDataType ToDsCmdDataType(DsCmdDataType type);
DsCmdDataType FromDsCmdDataType(velaRtc_ds::CmdDataType type);

class DsMsgGroupImpl : public DsChannel::MsgGroup,
                       public velaRtc_ds::Session::MessageGroup::Callback,
                       public std::enable_shared_from_this<DsMsgGroupImpl> {
 public:
  static std::shared_ptr<DsMsgGroupImpl> Create(std::shared_ptr<velaRtc_ds::Session::MessageGroup> group);

  // May be called from inside one of the group's notifications.
  void SetListener(DsMsgGroupListener* listener) override;
  int32_t Join() override { return group_->join(); }
  int32_t Leave() override { return group_->leave(); }

  void OnGroupJoinConfirm(int result, const std::string& groupId) override;
  void OnGroupLeaveConfirm(int result, const std::string& groupId) override;
  void OnGroupData(const std::string& data, const std::string& fromPid, const std::string& groupId) override;

 private:
  friend class DsChannelImpl;
  explicit DsMsgGroupImpl(std::shared_ptr<velaRtc_ds::Session::MessageGroup> group) : group_(std::move(group)) {}
  template <typename F>
  void Deliver(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_) f(*listener_);
  }

  const std::shared_ptr<velaRtc_ds::Session::MessageGroup> group_;
  // Recursive: a listener may replace itself from inside a notification,
  // which runs with the lock taken (so that a listener detached from
  // another thread gets nothing once SetListener returns).
  std::recursive_mutex mutex_;
  DsMsgGroupListener* listener_ = nullptr;
};

class DsChannelImpl : public DsChannel,
                      public velaRtc_ds::Session::Callback,
                      public std::enable_shared_from_this<DsChannelImpl> {
 public:
  // Registers the adaptor as the session's callback.
  static std::shared_ptr<DsChannelImpl> Create(std::shared_ptr<velaRtc_ds::Session> session);

  int32_t SetListener(DsChannelListener* listener) override;
  int32_t Join() override { return session_->join(); }
  int32_t Leave() override { return session_->leave(); }
  int32_t Close() override { return session_->close(); }
  int32_t Send(const std::string& to_pid, std::string data) override;
  int32_t Broadcast(std::string data, bool echo, bool uniform) override;
  int32_t SendCmdData(DsCmdDataType type, std::string cmd, const std::string& to_pid, std::string data,
                      uint32_t request_id) override;
  int32_t BroadcastCmdData(DsCmdDataType type, std::string cmd, std::string data, uint32_t request_id,
                           bool echo) override;
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data,
                      uint32_t request_id) override;
  // One live wrapper per group: while one is held, asking again returns it
  // (the group has a single callback, the wrapper that registered last).
  std::shared_ptr<MsgGroup> CreateMsgGroup(const std::string& group_id) override;

  // velaRtc_ds::Session::Callback
  void onJoinConfirm(int result, const std::string& userData) override;
  void onStatusSync() override;
  void onServiceStatusChanged(int status, const std::string& info) override;
  void onLeave(int reason) override;
  void onCloseConfirm(int result) override;
  void onNodeInfoUpdate(int64_t count, const velaRtc_ds::NodeInfo* infos) override;
  void onSessionData(const std::string& fromPid, bool broadcast, const std::string& data) override;
  void onSessionCmdData(const std::string& fromPid, velaRtc_ds::CmdDataType type, const std::string& cmd,
                        const std::string& data, bool broadcast) override;
  void onSessionCmdDataConfirm(velaRtc_ds::CmdDataType type, const std::string& cmd, unsigned reqId,
                               int result) override;
  void onMessageGroupCreate(const std::string& groupId) override;
  void onMessageGroupClose(const std::string& groupId) override;
  void onResourceUpdateNotify(const std::string& rscId, velaRtc_ds::ResourceAction action,
                              const std::string& data) override;
  void onResourceUpdateConfirm(const std::string& rscId, unsigned reqId, int result) override;

 private:
  explicit DsChannelImpl(std::shared_ptr<velaRtc_ds::Session> session) : session_(std::move(session)) {}
  template <typename F>
  void Deliver(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_) f(*listener_);
  }

  const std::shared_ptr<velaRtc_ds::Session> session_;
  std::recursive_mutex mutex_;
  DsChannelListener* listener_ = nullptr;
  std::mutex groups_mutex_;
  std::map<std::string, std::weak_ptr<DsMsgGroupImpl>> groups_;
};

}  // namespace mvx
