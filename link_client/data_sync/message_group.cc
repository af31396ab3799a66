/*
 * Runs one group's membership as a state machine driven by the caller's join, leave and broadcast,
 * by the service's confirmations, and by recover, checkTimeout and abandon. The caller's methods
 * post tasks to the loop; the tasks build protobuf frames and hand them to the session through
 * forwardToSwitcher. Confirmations settle status_, the channel and the timestamps, then report to
 * the callback. At most one of the two timestamps is nonzero, since joinTask clears the leave's
 * and leaveTask clears the join's. Frames broadcast during a recovery wait in queuedFrames_ until
 * the re-join is confirmed.
 */
#include "link_client/data_sync/message_group.h"

#include <utility>

#include "event_loop/event_loop.h"
#include "link_client/data_sync/ds_logger.h"
#include "link_client/data_sync/node_id.h"
#include "link_client/data_sync/session_impl.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"

namespace velaRtc_ds {

#define MG_LOG(level, expr) DS_LOG_OBJ(kTagGroup, level, this, expr)

MessageGroupImpl::MessageGroupImpl(std::shared_ptr<kev::EventLoop> loop, uint64_t nid, std::string pid,
                                   std::string groupId, std::weak_ptr<SessionImpl> session)
    : loop_(std::move(loop)), nid_(nid), pid_(std::move(pid)), groupId_(std::move(groupId)),
      session_(std::move(session)) {}

MessageGroupImpl::~MessageGroupImpl() { resetStatus(); }

// Only a weak reference is kept, so the caller must hold the callback for as long as it wants
// reports; once it is released, reports are dropped without an error.
int MessageGroupImpl::setCallback(std::shared_ptr<Callback> callback) {
  std::unique_lock<std::shared_mutex> lock(callbackLock_);
  callback_ = callback;
  return 0;
}

// The strong reference keeps the callback object alive through the call made on it. callbackLock_
// is released before that call, so a callback may itself call setCallback without deadlock. Null
// means abandoned, not set or already released, and the report is then skipped.
std::shared_ptr<Session::MessageGroup::Callback> MessageGroupImpl::lockCallback() const {
  if (abandoned_.load()) return nullptr;
  std::shared_lock<std::shared_mutex> lock(callbackLock_);
  return callback_.lock();
}

void MessageGroupImpl::notifyJoinConfirm(int result) {
  if (auto cb = lockCallback()) cb->OnGroupJoinConfirm(result, groupId_);
}

void MessageGroupImpl::notifyLeaveConfirm(int result) {
  if (auto cb = lockCallback()) cb->OnGroupLeaveConfirm(result, groupId_);
}

// The task holds a weak reference, so a task waiting in the loop does not keep the group alive and
// does nothing once the group is gone. setSelf must have run first: with an empty self_ the task
// is accepted but fn is not run.
bool MessageGroupImpl::post(std::function<void(MessageGroupImpl&)> fn) {
  std::weak_ptr<MessageGroupImpl> weak = self_;
  return loop_->post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  }) == 0;
}

// A return of 0 says only that the task was posted; the outcome comes later through
// OnGroupJoinConfirm. status_ keeps its old value until joinTask runs on the loop.
int MessageGroupImpl::join() {
  if (!post([](MessageGroupImpl& g) { g.joinTask(); })) {
    MG_LOG(kDsLogError, "join, loop stopped,nid:" << nid_ << ",groupId:" << groupId_ << ",pid:" << pid_);
    return kDsNotMember;
  }
  return 0;
}

int MessageGroupImpl::leave() {
  const int32_t s = status_.load();
  // Statuses 1 to 4 pass, which takes in a join in progress and both recovery states. GroupIdle
  // (0) and GroupLeaving (5) are refused, so a second leave returns kDsNotMember once the first
  // one's task has run.
  if (s < GroupJoining || s > GroupRecoverJoined) {
    MG_LOG(kDsLogWarn, "leave, not joined, status:" << s << ",nid:" << nid_ << ",groupId:" << groupId_
                                                    << ",pid:" << pid_);
    return kDsNotMember;
  }
  if (!post([](MessageGroupImpl& g) { g.leaveTask(); })) {
    MG_LOG(kDsLogError, "leave, loop stopped,nid:" << nid_ << ",groupId:" << groupId_ << ",pid:" << pid_);
    return kDsNotMember;
  }
  return 0;
}

// Wraps an already serialized dsmsg in the hxmsg envelope. The one 64-bit destination field takes
// a node id for requests and a channel id for broadcasts.
int MessageGroupImpl::encodeData(uint64_t to, bool echo, bool uniform, const std::string& payload,
                                 std::string& out) const {
  hxmsg::Message env;
  env.set_type(hxmsg::kData);
  auto* d = env.mutable_data();
  d->set_priority(2);
  d->set_uniform(uniform);
  d->set_echo(echo);
  d->set_extra_flag(false);
  d->set_from(nid_);
  d->set_to(to);
  d->set_payload(payload);
  return env.SerializeToString(&out) ? 0 : kDsGroupSerializeFailed;
}

// The body names the node without its endpoint, while the envelope's sender keeps it. Both the
// sender and the destination come from nid_, so recover has to set nid_ before a re-join is built.
int MessageGroupImpl::buildRequest(bool join, std::string& frame) const {
  dsmsg::Message msg;
  msg.set_version(1);
  if (join) {
    msg.set_type(dsmsg::TYPE_JOIN_GROUP);
    msg.mutable_join_group()->set_node_id(clearEndpoint(nid_));
    msg.mutable_join_group()->set_group_id(groupId_);
  } else {
    msg.set_type(dsmsg::TYPE_LEAVE_GROUP);
    msg.mutable_leave_group()->set_node_id(clearEndpoint(nid_));
    msg.mutable_leave_group()->set_group_id(groupId_);
  }
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) return kDsGroupSerializeFailed;
  return encodeData(extractParentNodeId(nid_, 0), false, false, bytes, frame);
}

void MessageGroupImpl::joinTask() {
  const int32_t s = status_.load();
  // The recovery statuses pass this check, which is how recover gets a new request out for a group
  // that was joining or joined. A join on a joined group is answered at once with 0; on a joining
  // group the pending confirmation serves both calls.
  if (s == GroupJoining || s == GroupJoined) {
    MG_LOG(kDsLogWarn, "join, in joining/joined, status:" << s << ",nid:" << nid_ << ",channel_id:" << channelId_
                                                          << ",groupId:" << groupId_ << ",pid:" << pid_);
    if (s == GroupJoined) notifyJoinConfirm(0);
    return;
  }
  auto session = session_.lock();
  if (!session) {
    MG_LOG(kDsLogWarn, "join, session is null, status:" << s << ",nid:" << nid_ << ",channel_id:" << channelId_
                                                        << ",groupId:" << groupId_ << ",pid:" << pid_);
    // Nothing was sent, so the failure is reported here and neither status_ nor the timestamps
    // change.
    notifyJoinConfirm(kDsGroupSessionGone);
    return;
  }
  std::string frame;
  const int r = buildRequest(true, frame);
  if (r != 0) {
    MG_LOG(kDsLogError, "join, serialize failed,ret:" << r << ",nid:" << nid_ << ",my pid:" << pid_
                                                      << ",groupId:" << groupId_);
    notifyJoinConfirm(r);
    return;
  }
  MG_LOG(kDsLogInfo, "join, send out request,my pid:" << pid_ << ",nid:" << nid_ << ",groupId:" << groupId_);
  session->forwardToSwitcher(2, frame);
  joinTimestamp_ = steadyNowMs();
  // A join replaces a leave still waiting for its confirmation, so checkTimeout will not report
  // that leave.
  leaveTimestamp_ = 0;
  // A recovering group keeps its status because onJoinConfirm reads it to decide whether to send
  // the queued frames and whether to report. With GroupJoining in its place, the queue would be
  // cleared unsent.
  if (s != GroupRecoverJoining && s != GroupRecoverJoined) status_.store(GroupJoining);
}

void MessageGroupImpl::leaveTask() {
  const int32_t s = status_.load();
  // The check in leave ran on the caller's thread and the status may have moved since, for example
  // through a time-out, so it is made again here.
  if (s < GroupJoining || s > GroupRecoverJoined) {
    MG_LOG(kDsLogWarn, "leave, not joined, status:" << s << ",nid:" << nid_ << ",channel_id:" << channelId_
                                                    << ",groupId:" << groupId_ << ",pid:" << pid_);
    return;
  }
  auto session = session_.lock();
  if (!session) {
    MG_LOG(kDsLogWarn, "leave, session is null, status:" << s << ",nid:" << nid_ << ",channel_id:" << channelId_
                                                         << ",groupId:" << groupId_ << ",pid:" << pid_);
    return;
  }
  std::string frame;
  const int r = buildRequest(false, frame);
  if (r != 0) {
    MG_LOG(kDsLogError, "leave, serialize failed,ret:" << r << ",nid:" << nid_ << ",my pid:" << pid_
                                                       << ",groupId:" << groupId_);
    return;
  }
  MG_LOG(kDsLogInfo, "leave, send out request,my pid:" << pid_ << ",nid:" << nid_ << ",groupId:" << groupId_);
  session->forwardToSwitcher(2, frame);
  // The leave ends a join still outstanding.
  joinTimestamp_ = 0;
  leaveTimestamp_ = steadyNowMs();
  status_.store(GroupLeaving);
}

void MessageGroupImpl::onJoinConfirm(int result, int channelId, uint32_t channelType) {
  if (result != 0) {
    MG_LOG(kDsLogWarn, "onJoinConfirm, failed, result:" << result << ",nid:" << nid_ << ",groupId:" << groupId_
                                                        << ",pid:" << pid_);
    // Read before the timestamp is cleared. A refusal that arrives after checkTimeout or leaveTask
    // has zeroed the timestamp is not reported, so a timed-out join does not get a second outcome.
    const bool outstanding = joinTimestamp_ != 0;
    joinTimestamp_ = 0;
    status_.store(GroupIdle);
    // The service's refusal is the join's outcome.
    if (outstanding) notifyJoinConfirm(result);
    return;
  }
  const int32_t s = status_.load();
  // Other statuses fall through to the warning: a confirmation that comes after a time-out or a
  // later leave must not make the group joined again.
  if (s == GroupJoining || s == GroupRecoverJoining || s == GroupRecoverJoined) {
    joinTimestamp_ = 0;
    channelType_ = channelType;
    channelId_ = channelId;
    status_.store(GroupJoined);
    auto session = session_.lock();
    // The frames were encoded when they were queued and go out in that order, ahead of any later
    // broadcast, whose task runs on this same thread after this call.
    if (session && (s == GroupRecoverJoining || s == GroupRecoverJoined))
      for (const auto& frame : queuedFrames_) session->forwardToSwitcher(2, frame);
    queuedFrames_.clear();
    MG_LOG(kDsLogInfo, "onJoinConfirm,channel_id:" << channelId_ << ",type:" << channelType_ << ",nid:" << nid_
                                                  << ",groupId:" << groupId_ << ",pid:" << pid_);
    // GroupRecoverJoined is left out because the caller learned of that join before the recovery.
    // In GroupRecoverJoining the first outcome is still owed.
    if (s == GroupJoining || s == GroupRecoverJoining) notifyJoinConfirm(0);
    return;
  }
  MG_LOG(kDsLogWarn, "onJoinConfirm, wrong status:" << s << ", result:" << result << ",nid:" << nid_
                                                    << ",groupId:" << groupId_ << ",pid:" << pid_);
}

void MessageGroupImpl::onLeaveConfirm(int result) {
  const int32_t s = status_.load();
  // In these statuses a newer join has overtaken the leave, so the confirmation is ignored. A
  // nonzero result is treated like 0 as far as the status goes: the group ends idle and the result
  // is passed on.
  if (s == GroupJoining || s == GroupJoined) {
    MG_LOG(kDsLogWarn, "onLeaveConfirm, wrong status:" << s << ", result:" << result << ",nid:" << nid_
                                                       << ",groupId:" << groupId_ << ",pid:" << pid_);
    return;
  }
  status_.store(GroupIdle);
  leaveTimestamp_ = 0;
  MG_LOG(kDsLogInfo, "onLeaveConfirm,result:" << result << ",groupId:" << groupId_ << ",nid:" << nid_
                                              << ",pid:" << pid_);
  notifyLeaveConfirm(result);
}

void MessageGroupImpl::recover(uint64_t newNid) {
  const int32_t s = status_.load();
  MG_LOG(kDsLogInfo, "recover, group status:" << s << " before recover,my pid:" << pid_ << ",nid:" << nid_
                                              << " changed to node_id:" << newNid << ",groupId:" << groupId_);
  // Set for every status, so that an idle group uses the new id when it joins later.
  nid_ = newNid;
  if (s >= GroupJoining && s <= GroupRecoverJoined) {
    // The status has to change before join, since joinTask returns early on GroupJoining and
    // GroupJoined and no request would go out. A group already in a recovery status keeps it and
    // asks again; idle and leaving groups are not re-joined.
    if (s == GroupJoining) status_.store(GroupRecoverJoining);
    if (s == GroupJoined) status_.store(GroupRecoverJoined);
    join();
  }
}

// Forgets the membership without telling the service or the callback. A channel of -1 also fails
// the channelId_ test in broadcast's task.
void MessageGroupImpl::resetStatus() {
  status_.store(GroupIdle);
  channelId_ = -1;
  channelType_ = 0;
}

// Pass a time from the same clock as steadyNowMs. The limit is exclusive: with joinTimestamp_ at
// 1000 and timeoutMs at 100, a now of 1100 is not late and 1101 is. A zero timestamp means nothing
// is outstanding.
void MessageGroupImpl::checkTimeout(int64_t now, int timeoutMs) {
  if (joinTimestamp_ > 0 && now - joinTimestamp_ > timeoutMs) {
    MG_LOG(kDsLogInfo, "checkTimeout, join timeout,nid:" << nid_ << ",groupId:" << groupId_ << ",pid:" << pid_);
    // Cleared before the report, so neither the next check nor a late refusal ends the same join
    // again.
    joinTimestamp_ = 0;
    const int32_t s = status_.load();
    if (s == GroupJoining || s == GroupRecoverJoining || s == GroupRecoverJoined) status_.store(GroupIdle);
    notifyJoinConfirm(kDsJoinTimeout);
  }
  if (leaveTimestamp_ > 0 && now - leaveTimestamp_ > timeoutMs) {
    MG_LOG(kDsLogInfo, "checkTimeout, leave timeout,nid:" << nid_ << ",groupId:" << groupId_ << ",pid:" << pid_);
    leaveTimestamp_ = 0;
    if (status_.load() == GroupLeaving) status_.store(GroupIdle);
    notifyLeaveConfirm(kDsLeaveTimeout);
  }
}

void MessageGroupImpl::abandon() {
  if (abandoned_.load()) return;
  // Fetched before abandoned_ is set, because lockCallback returns null from then on and the last
  // outcomes could not be delivered.
  auto cb = lockCallback();
  abandoned_.store(true);
  const bool join = joinTimestamp_ != 0, leave = leaveTimestamp_ != 0;
  joinTimestamp_ = leaveTimestamp_ = 0;
  queuedFrames_.clear();
  if (!cb) return;
  if (join) cb->OnGroupJoinConfirm(kDsJoinTimeout, groupId_);
  if (leave) cb->OnGroupLeaveConfirm(kDsLeaveTimeout, groupId_);
}

// A return of 0 means accepted, not sent: the posted task checks again on the worker and can still
// drop the data with only a log line.
int MessageGroupImpl::broadcast(std::string data, bool echo, bool uniform) {
  const int32_t s = status_.load();
  if (s < GroupJoined || s > GroupRecoverJoined) {
    MG_LOG(kDsLogWarn, "broadcast, not joined, status:" << s << ",nid:" << nid_ << ",groupId:" << groupId_
                                                        << ",pid:" << pid_);
    return kDsNotMember;
  }
  if (!post([data = std::move(data), echo, uniform](MessageGroupImpl& g) {
        const int32_t st = g.status_.load();
        // The caller's check does not look at the channel. A group whose first join was
        // unconfirmed when the recovery began can be GroupRecoverJoining with channelId_ still -1;
        // it passes the first check and stops here.
        if (st < GroupJoined || st > GroupRecoverJoined || g.channelId_ <= 0) {
          DS_LOG_OBJ(kTagGroup, kDsLogWarn, &g,
                     "broadcast, not joined, status:" << st << ",nid:" << g.nid_ << ",channel_id:" << g.channelId_
                                                      << ",groupId:" << g.groupId_ << ",pid:" << g.pid_);
          return;
        }
        auto session = g.session_.lock();
        if (!session) {
          DS_LOG_OBJ(kTagGroup, kDsLogWarn, &g,
                     "broadcast, session is null, status:" << st << ",nid:" << g.nid_ << ",channel_id:"
                                                           << g.channelId_ << ",groupId:" << g.groupId_
                                                           << ",pid:" << g.pid_);
          return;
        }
        dsmsg::Message msg;
        msg.set_version(1);
        msg.set_type(dsmsg::TYPE_SESSION_DATA);
        msg.mutable_session_common_data()->set_data(data);
        std::string bytes, frame;
        if (!msg.SerializeToString(&bytes) ||
            g.encodeData(static_cast<uint64_t>(static_cast<int64_t>(g.channelId_)), echo, uniform, bytes, frame) != 0) {
          DS_LOG_OBJ(kTagGroup, kDsLogError, &g,
                     "broadcast, serialize failed,to:" << g.channelId_ << ",nid:" << g.nid_ << ",pid:" << g.pid_
                                                       << ",groupId:" << g.groupId_);
          return;
        }
        // Only a confirmed group sends at once; in the recovery statuses the finished frame is
        // left for onJoinConfirm to send.
        if (st == GroupJoined) {
          session->forwardToSwitcher(2, frame);
          return;
        }
        g.queuedFrames_.push_back(std::move(frame));
        // Tested after the push, so the 1001st frame pushes out the first and 1000 remain.
        if (g.queuedFrames_.size() > kMaxQueuedFrames) {
          g.queuedFrames_.pop_front();
          DS_LOG_OBJ(kTagGroup, kDsLogError, &g,
                     "broadcast, queued frames full, oldest dropped, size: " << g.queuedFrames_.size()
                                                                             << ",groupId:" << g.groupId_
                                                                             << ",pid:" << g.pid_);
        }
      })) {
    MG_LOG(kDsLogError, "broadcast, loop stopped,nid:" << nid_ << ",groupId:" << groupId_ << ",pid:" << pid_);
    return kDsNotMember;
  }
  return 0;
}

// The status is not consulted: what the session hands over is passed on, or dropped when there is
// no live callback.
void MessageGroupImpl::onData(const std::string& data, const std::string& fromPid, uint32_t) {
  if (auto cb = lockCallback()) cb->OnGroupData(data, fromPid, groupId_);
}

}  // namespace velaRtc_ds
