/*
 * Carries data sync over a link connection that may be lost and rebuilt, and passes session events
 * to listeners. A LinkTransport queues each accepted envelope in kept_, writes it when a
 * connection is there and drops it once Read reports it; Detach holds what may be sent again, and
 * Attach writes it on the next connection. When another transport replaces this one, TakeOver
 * moves the queue there and later sends follow successor_. mutex_ guards this state, and the
 * handler and the hook are called with it released. The channel and group wrappers register as
 * callbacks of what they wrap and forward in both directions.
 */
#include "link_client/ds_channel_impl.h"

#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace mvx {

// 0 means the envelope was queued, whether or not it could be written yet; -1 means it was
// refused. A full queue refuses even on a live connection.
int LinkTransport::sendData(uint32_t priority, std::string&& bytes) {
  std::shared_ptr<LinkTransport> successor;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    successor = successor_;
    if (!successor) {
      const bool dropped = kept_.size() >= kMaxKept || (connection_.expired() && !hold_);
      if (!dropped) {
        // Written under the lock, so concurrent senders and a resend keep
        // the order of the pings.
        kept_.push_back(Kept{priority, std::move(bytes), ++last_number_, numbering_, 0, 0});
        WriteLocked(kept_.back());
        return 0;
      }
      const size_t kept = kept_.size();
      // Released before the report because ReportUndelivered takes the same mutex, which is not
      // recursive.
      lock.unlock();
      VELA_LOG(WARNING) << "link transport: "
                        << (kept >= kMaxKept ? std::to_string(kept) + " envelopes not read by the server yet"
                                             : std::string("no bound data-sync channel"))
                        << ", envelope dropped";
      ReportUndelivered(1);
      return -1;
    }
  }
  // Called without this transport's lock. A successor that has been replaced in turn passes the
  // call on again.
  return successor->sendData(priority, std::move(bytes));
}

// The caller holds mutex_. An envelope's number stays the same on every write, while its seq
// belongs to one connection: number 5 may go out as seq 40 and, after a rebuild, as seq 3. A seq
// of 0 means not written, and such an attempt does not count in writes.
void LinkTransport::WriteLocked(Kept& k) {
  auto connection = connection_.lock();
  // A connection that ended without being detached yet writes nothing: the
  // envelope waits for the Detach, which hands it to a rebuild or gives it up.
  k.seq = connection ? connection->SendData(k.priority, k.bytes, k.number) : 0;
  if (k.seq != 0) ++k.writes;
}

// Confirms everything up to seq in one go: with seqs 4, 6 and 9 kept, a Read of 6 leaves 9. The
// loop stops at an unwritten envelope, whose seq of 0 would otherwise pass as already read.
void LinkTransport::Read(uint64_t serial, uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Seqs of an earlier connection mean nothing on this one; a late report could otherwise remove
  // envelopes that were written again and not read yet.
  if (serial != serial_ || connection_.expired()) return;
  while (!kept_.empty() && kept_.front().seq != 0 && kept_.front().seq <= seq) kept_.pop_front();
}

// Starts a new numbering, so the next envelope gets number 1. Envelopes already written stay
// queued under the old numbering, where Read can still confirm them; Detach removes those left
// over. The count of unwritten ones goes to the caller, and the undelivered hook is not called.
size_t LinkTransport::Renumber() {
  std::shared_ptr<LinkTransport> successor;
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    successor = successor_;
    if (!successor) {
      ++numbering_;
      last_number_ = 0;
      lost = std::erase_if(kept_, [](const Kept& k) { return k.seq == 0; });
    }
  }
  if (successor) return successor->Renumber();
  if (lost > 0) VELA_LOG(WARNING) << "link transport: " << lost << " envelopes of the replaced participant given up";
  return lost;
}

// self must own this object, since the old transport keeps it as its successor. The takeover has
// to come before this transport's first send, because the counters copied here overwrite its own.
void LinkTransport::TakeOver(LinkTransport& old, const std::shared_ptr<LinkTransport>& self) {
  size_t taken = 0;
  {
    // Both locks are taken together without a deadlock risk from their order. Holding both means
    // no send can fall between moving the queue and setting successor_.
    std::scoped_lock lock(old.mutex_, mutex_);
    for (auto& k : old.kept_) {
      // The seq belonged to the old connection. writes is left alone, so one write there and one
      // here reach the limit of two that Detach checks.
      k.seq = 0;
      kept_.push_back(std::move(k));
    }
    // Moving the elements out does not change the container's length, so this is still the number
    // taken.
    taken = old.kept_.size();
    old.kept_.clear();
    // The rebuilt binding goes on with the lost one's numbering.
    numbering_ = old.numbering_;
    // If the old transport last used 4, the next send here gets 5.
    last_number_ = old.last_number_;
    old.successor_ = self;
    old.hold_ = false;
    // Lets sends queue up before Attach brings a connection.
    hold_ = true;
  }
  if (taken > 0)
    VELA_LOG(INFO) << "link transport: " << taken << " envelopes not read by the server wait for the rebuilt binding";
}

// Ends the wait for a rebuild: with neither hold_ nor a connection, sendData refuses from here on.
// If a connection is already there, the queue is in use and stays.
void LinkTransport::GiveUp() {
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    if (!connection_.expired()) return;
    lost = kept_.size();
    kept_.clear();
  }
  if (lost == 0) return;
  VELA_LOG(WARNING) << "link transport: " << lost << " envelopes given up";
  ReportUndelivered(lost);
}

void LinkTransport::SetUndeliveredHook(std::function<void(size_t count)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  undelivered_ = std::move(hook);
}

void LinkTransport::ReportUndelivered(size_t count) {
  if (count == 0) return;
  std::function<void(size_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the hook runs unlocked and may call back into the transport. A report already
    // past this point still uses the old hook after a replacement.
    hook = undelivered_;
  }
  if (hook) hook(count);
}

size_t LinkTransport::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

int LinkTransport::setDataHandler(std::shared_ptr<DataHandler> handler) {
  // Declared outside the locked block: if this was the last reference, the handler is destroyed
  // after the unlock, and its destructor may use the transport.
  std::shared_ptr<DataHandler> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(handler_);
    handler_ = std::move(handler);
  }
  return 0;
}

void LinkTransport::resetDataHandler() {
  // Has to stand before the lock. Locals are destroyed in reverse order, so the old handler goes
  // after the unlock, as in setDataHandler.
  std::shared_ptr<DataHandler> old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(handler_);
  handler_.reset();
}

// A null connection is accepted: sends are then refused, since hold_ is off too, and the kept
// envelopes stay queued.
void LinkTransport::Attach(const std::shared_ptr<link::LinkConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = connection;
  serial_ = connection ? connection->serial() : 0;
  hold_ = false;
  if (!connection || kept_.empty()) return;
  VELA_LOG(INFO) << "link transport: sending " << kept_.size() << " envelopes again";
  // Oldest first and still under the lock, so a new send cannot get in front of the repeated ones.
  for (auto& k : kept_) WriteLocked(k);
}

// Returns how many envelopes were given up, leaving out those removed for closed_here. With writes
// of 0, 1 and 2, one numbering and no close here, the third is erased and 1 is returned; the other
// two wait for the next Attach.
size_t LinkTransport::Detach(const std::shared_ptr<link::LinkConnection>& connection, bool closed_here) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A late call for a connection that has since been replaced must not disturb the current one.
  if (connection_.lock() != connection) return 0;
  connection_.reset();
  serial_ = 0;
  hold_ = true;
  // After this side's close the server has read what was written before it.
  if (closed_here) std::erase_if(kept_, [](const Kept& k) { return k.seq != 0; });
  // Sent again once already: a next binding does not get it (a server that
  // drops every connection at some frame would otherwise get it forever).
  const size_t twice = std::erase_if(kept_, [](const Kept& k) { return k.writes >= 2; });
  // Of a participant replaced since: the next binding is not its.
  const size_t replaced = std::erase_if(kept_, [this](const Kept& k) { return k.numbering != numbering_; });
  // Comes after the closed_here check, which needs the old seqs to tell written from unwritten.
  for (auto& k : kept_) k.seq = 0;
  if (twice > 0) VELA_LOG(WARNING) << "link transport: " << twice << " envelopes sent twice without an answer given up";
  if (replaced > 0)
    VELA_LOG(WARNING) << "link transport: " << replaced << " envelopes of the replaced participant given up";
  return twice + replaced;
}

std::shared_ptr<velaRtc_link::DataTransport::DataHandler> LinkTransport::handler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

bool LinkTransport::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !connection_.expired();
}

void LinkTransport::Deliver(const std::string& bytes) {
  std::shared_ptr<DataHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy keeps the handler alive during the call, and with the lock released it can send or
    // reset the handler from inside onRecvData.
    handler = handler_;
  }
  if (handler) handler->onRecvData(0, bytes);
}

velaRtc_ds::CmdDataType ToDsCmdDataType(DsCmdDataType type) {
  switch (type) {
    case DsCmdDataType::kType1: return velaRtc_ds::kCmdData1;
    case DsCmdDataType::kType2: return velaRtc_ds::kCmdData2;
    // Other values become type 0, which maps back to kNone, so an unknown type is not an error.
    default: return velaRtc_ds::kCmdData0;
  }
}

DsCmdDataType FromDsCmdDataType(velaRtc_ds::CmdDataType type) {
  switch (type) {
    case velaRtc_ds::kCmdData1: return DsCmdDataType::kType1;
    case velaRtc_ds::kCmdData2: return DsCmdDataType::kType2;
    default: return DsCmdDataType::kNone;
  }
}

std::shared_ptr<DsMsgGroupImpl> DsMsgGroupImpl::Create(std::shared_ptr<velaRtc_ds::Session::MessageGroup> group) {
  if (!group) return nullptr;
  std::shared_ptr<DsMsgGroupImpl> made(new DsMsgGroupImpl(std::move(group)));
  // Registered after construction because the callback is a shared_ptr to the wrapper, which does
  // not exist inside the constructor. It goes through group_, as the parameter has been moved
  // from.
  made->group_->setCallback(made);
  return made;
}

void DsMsgGroupImpl::SetListener(DsMsgGroupListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listener_ = listener;
}

void DsMsgGroupImpl::OnGroupJoinConfirm(int result, const std::string& groupId) {
  VELA_LOG(INFO) << "OnGroupJoinConfirm, result: " << result << ", id " << groupId;
  Deliver([&](DsMsgGroupListener& l) { l.OnGroupJoinConfirm(result, groupId); });
}

void DsMsgGroupImpl::OnGroupLeaveConfirm(int result, const std::string& groupId) {
  VELA_LOG(INFO) << "OnGroupLeaveConfirm, result: " << result << ", id " << groupId;
  Deliver([&](DsMsgGroupListener& l) { l.OnGroupLeaveConfirm(result, groupId); });
}

void DsMsgGroupImpl::OnGroupData(const std::string& data, const std::string& fromPid, const std::string& groupId) {
  Deliver([&](DsMsgGroupListener& l) { l.OnMessage(data, fromPid, groupId); });
}

std::shared_ptr<DsChannelImpl> DsChannelImpl::Create(std::shared_ptr<velaRtc_ds::Session> session) {
  if (!session) return nullptr;
  std::shared_ptr<DsChannelImpl> made(new DsChannelImpl(std::move(session)));
  made->session_->setCallback(made);
  return made;
}

int32_t DsChannelImpl::SetListener(DsChannelListener* listener) {
  // The listener is kept as a plain pointer, so the caller must keep it alive while it is set. The
  // recursive mutex lets a thread that already holds it come in here.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  listener_ = listener;
  return 0;
}

int32_t DsChannelImpl::Send(const std::string& to_pid, std::string data) {
  return session_->send(to_pid, std::move(data), false);
}

int32_t DsChannelImpl::Broadcast(std::string data, bool echo, bool uniform) {
  return session_->broadcast(std::move(data), echo, uniform);
}

int32_t DsChannelImpl::SendCmdData(DsCmdDataType type, std::string cmd, const std::string& to_pid, std::string data,
                                   uint32_t request_id) {
  return session_->sendCmdData(ToDsCmdDataType(type), std::move(cmd), to_pid, std::move(data), request_id);
}

int32_t DsChannelImpl::BroadcastCmdData(DsCmdDataType type, std::string cmd, std::string data, uint32_t request_id,
                                        bool echo) {
  return session_->broadcastCmdData(ToDsCmdDataType(type), std::move(cmd), std::move(data), request_id, echo);
}

int32_t DsChannelImpl::SetResource(const std::string& resource_id, int32_t action, std::string data,
                                   uint32_t request_id) {
  return session_->setResource(resource_id, action, std::move(data), request_id);
}

// Repeated calls for a live group return the same wrapper, so a listener set on it stays in place.
// The table does not keep wrappers alive; the caller has to.
std::shared_ptr<DsChannel::MsgGroup> DsChannelImpl::CreateMsgGroup(const std::string& group_id) {
  auto group = session_->getMessageGroup(group_id);
  if (!group) return nullptr;
  // Held from the pruning to the insert, so two threads asking for one id cannot each make a
  // wrapper.
  std::lock_guard<std::mutex> lock(groups_mutex_);
  // Gone wrappers are pruned on every call: the table holds live ones only,
  // one per group of the session at most.
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (it->second.expired())
      it = groups_.erase(it);
    else
      ++it;
  }
  auto live = groups_.find(group_id);
  if (live != groups_.end()) {
    auto wrapper = live->second.lock();
    // A session that dropped its groups hands out a new one under the id.
    if (wrapper && wrapper->group_ == group) return wrapper;
  }
  auto wrapper = DsMsgGroupImpl::Create(std::move(group));
  // Also overwrites the entry of an older group under this id, whose wrapper someone may still
  // hold.
  if (wrapper) groups_[group_id] = wrapper;
  return wrapper;
}

void DsChannelImpl::onJoinConfirm(int result, const std::string& userData) {
  VELA_LOG(INFO) << "onJoinConfirm, result " << result << ", userData " << userData.size() << " bytes";
  Deliver([&](DsChannelListener& l) { l.OnJoinConfirm(result, userData); });
}

void DsChannelImpl::onStatusSync() {
  Deliver([&](DsChannelListener& l) { l.OnStatusSync(); });
}

void DsChannelImpl::onServiceStatusChanged(int status, const std::string& info) {
  VELA_LOG(INFO) << "onServiceStatusChanged, status: " << status << ", extInfo: " << info;
  Deliver([&](DsChannelListener& l) { l.OnServiceStatusChanged(status, info); });
}

void DsChannelImpl::onLeave(int reason) {
  VELA_LOG(INFO) << "onLeave, reason: " << reason;
  Deliver([&](DsChannelListener& l) { l.OnLeave(reason); });
}

void DsChannelImpl::onCloseConfirm(int result) {
  VELA_LOG(INFO) << "onCloseConfirm, result: " << result;
  Deliver([&](DsChannelListener& l) { l.OnCloseConfirm(result); });
}

void DsChannelImpl::onNodeInfoUpdate(int64_t count, const velaRtc_ds::NodeInfo* infos) {
  std::vector<DsNodeInfo> nodes;
  // A null infos or a count of zero or less gives an empty list, and the event is still delivered.
  for (int64_t i = 0; infos && i < count; ++i) nodes.push_back(DsNodeInfo{infos[i].action, infos[i].pid});
  Deliver([&](DsChannelListener& l) { l.OnNodeInfoUpdate(nodes); });
}

void DsChannelImpl::onSessionData(const std::string& fromPid, bool broadcast, const std::string& data) {
  Deliver([&](DsChannelListener& l) { l.OnDataReceived(fromPid, broadcast, data); });
}

void DsChannelImpl::onSessionCmdData(const std::string& fromPid, velaRtc_ds::CmdDataType type, const std::string& cmd,
                                     const std::string& data, bool) {
  Deliver([&](DsChannelListener& l) { l.OnCmdDataNotify(fromPid, FromDsCmdDataType(type), cmd, data); });
}

void DsChannelImpl::onSessionCmdDataConfirm(velaRtc_ds::CmdDataType type, const std::string& cmd, unsigned reqId,
                                            int result) {
  Deliver([&](DsChannelListener& l) {
    // The result becomes unsigned: -1 arrives as 4294967295.
    l.OnCmdDataConfirm(FromDsCmdDataType(type), cmd, reqId, static_cast<uint32_t>(result));
  });
}

void DsChannelImpl::onMessageGroupCreate(const std::string& groupId) {
  VELA_LOG(INFO) << "onMessageGroupCreate, id: " << groupId;
  Deliver([&](DsChannelListener& l) { l.OnMessageGroupCreate(groupId); });
}

void DsChannelImpl::onMessageGroupClose(const std::string& groupId) {
  VELA_LOG(INFO) << "onMessageGroupClose, id: " << groupId;
  Deliver([&](DsChannelListener& l) { l.OnMessageGroupClose(groupId); });
}

void DsChannelImpl::onResourceUpdateNotify(const std::string& rscId, velaRtc_ds::ResourceAction action,
                                           const std::string& data) {
  VELA_LOG(INFO) << "onResourceUpdateNotify, rscId: " << rscId << ", action: " << action << ", data: " << data.size()
                 << " bytes";
  Deliver([&](DsChannelListener& l) { l.OnResourceUpdateNotify(rscId, action, data); });
}

void DsChannelImpl::onResourceUpdateConfirm(const std::string& rscId, unsigned reqId, int result) {
  VELA_LOG(INFO) << "onResourceUpdateConfirm, rscId: " << rscId << ", reqId: " << reqId << ", result: " << result;
  // Here the request id goes from unsigned to signed: ids up to 2147483647 are unchanged, and
  // 4294967295 arrives as -1.
  Deliver([&](DsChannelListener& l) { l.OnResourceUpdateConfirm(rscId, static_cast<int32_t>(reqId), result); });
}

}  // namespace mvx
