/*
 * Drives one client's membership in a session: joining, leaving, closing, messages, commands,
 * resources, queues and message groups. Public calls check arguments and state on the caller's
 * thread, then post a task to the event loop, where the state is checked again before anything is
 * sent, parked or refused. The handle methods take in the replies, move the state on and report
 * through a weakly held callback. A repeating timer ends requests that got no answer in time.
 * After a reconnect, recover() joins again, and requests made meanwhile wait in a pending list
 * until the member snapshot ends. State, members and groups have separate locks.
 */
#include "link_client/data_sync/session_impl.h"

#include <chrono>
#include <utility>
#include <vector>

#include "event_loop/event_loop.h"
#include "event_loop/timer.h"
#include "link_client/data_sync/client_switcher.h"
#include "link_client/data_sync/ds_logger.h"
#include "link_client/data_sync/node_id.h"
#include "proto/dsmsg.pb.h"

namespace velaRtc_ds {

// Expands to a use of `this`, so it works inside member functions only. Tasks posted as lambdas
// log through DS_LOG_OBJ with &self instead.
#define SS_LOG(level, expr) DS_LOG_OBJ(kTagSession, level, this, expr)

// Milliseconds on the steady clock, which wall-clock changes do not move, so differences between
// two stamps are real elapsed time. The division drops the remainder: 1,999,999 ns gives 1 ms. The
// stamp fields of the session use 0 to mean that nothing is outstanding.
int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

// Builds the key of sentDatas_: request 7 becomes "cmd_7". Commands to one member and broadcast
// commands share this key space, so a reqId must be unique among all commands still waiting for a
// confirmation.
std::string commandKey(uint32_t reqId) { return "cmd_" + std::to_string(reqId); }

// Builds the session without starting it: the timer is created here but scheduled in start(),
// because a task that refers back weakly needs shared_from_this(), which is not usable before a
// shared_ptr owns the object. A tickMs of 0 or less is replaced by 1000, so the timer gets a
// positive period. The switcher is held weakly, and each use has to lock it first.
SessionImpl::SessionImpl(int sessionType, const std::string& uniqueId, const std::string& pid, uint64_t localNodeId,
                         uint64_t switcherNodeId, std::shared_ptr<kev::EventLoop> loop,
                         std::shared_ptr<ClientSwitcherImpl> switcher, int msgTimeoutInMs, int tickMs)
    : sessionType_(sessionType),
      uniqueId_(uniqueId),
      pid_(pid),
      localNodeId_(localNodeId),
      switcherNodeId_(switcherNodeId),
      loop_(std::move(loop)),
      switcher_(switcher),
      msgTimeoutInMs_(msgTimeoutInMs),
      tickMs_(tickMs > 0 ? tickMs : 1000) {
  SS_LOG(kDsLogInfo, "::SessionImpl" << who());
  // Dereferences loop_, so the caller has to pass a loop that is not null.
  timer_ = std::make_shared<kev::Timer>(*loop_);
  nodeMap_.setOwner(sessionType_, uniqueId_, pid_);
}

// Cancels the timer if stop() has not done so already. The pointer is moved out under timerMutex_
// and cancelled after the lock is released, so cancel() never runs with the mutex held.
SessionImpl::~SessionImpl() {
  SS_LOG(kDsLogInfo, "~SessionImpl" << who());
  std::shared_ptr<kev::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

// Common tail of the log lines, naming the session by type, id and own pid. It reads fields that
// are set at construction, so it needs no lock.
std::string SessionImpl::who() const {
  std::ostringstream os;
  os << ",type:" << sessionType_ << ",id:" << uniqueId_ << ",my pid:" << pid_;
  return os.str();
}

// Gate for callbacks to the application. It yields null once abandon() has run or once the
// application has released its callback object, so callers must test the result. The returned
// shared_ptr keeps the object alive during the call, and callbackMutex_ is free again by then, so
// a callback may itself call setCallback().
std::shared_ptr<Session::Callback> SessionImpl::lockCallback() const {
  if (abandoned_.load()) return nullptr;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  return callback_.lock();
}

// Queues work for the loop thread and returns true if the loop took it. The task holds the session
// weakly: queued work does not prolong the session's life, and a task that runs after the session
// is gone does nothing. The session must be owned by a shared_ptr, otherwise shared_from_this()
// throws.
bool SessionImpl::post(std::function<void(SessionImpl&)> fn) {
  std::weak_ptr<SessionImpl> weak = shared_from_this();
  return loop_->post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  }) == 0;
}

SessionStatus SessionImpl::status() const {
  std::shared_lock<std::shared_mutex> lock(statusLock_);
  return status_;
}

bool SessionImpl::endpointAvailable() const {
  std::shared_lock<std::shared_mutex> lock(statusLock_);
  return endpointAvailable_;
}

// Returns true for the first caller and false for later ones. The atomic exchange lets exactly one
// of several competing threads win.
bool SessionImpl::markClosedByService() { return !closedByService_.exchange(true); }

// From here on requestTask() parks requests instead of sending them. The flag comes back with
// handleSessionCreated(), a successful join confirmation or recover().
void SessionImpl::setEndpointUnavailable() {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  endpointAvailable_ = false;
}

size_t SessionImpl::memberCount() const {
  std::shared_lock<std::shared_mutex> lock(nodeMapLock_);
  return nodeMap_.size();
}

// Looks in this session's own members and not in the switcher's wider map. The callers here take 0
// as "not a member".
uint64_t SessionImpl::memberNodeId(const std::string& pid) const {
  std::shared_lock<std::shared_mutex> lock(nodeMapLock_);
  return nodeMap_.getNodeIdByPid(pid);
}

SessionKey SessionImpl::getSessionKey() { return SessionKey{sessionType_, uniqueId_}; }

// The session does not keep the callback alive: the caller has to hold its own reference for as
// long as it wants to be called.
void SessionImpl::setCallback(std::shared_ptr<Session::Callback> callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = callback;
}

// ---------------------------------------------------------------- lifecycle

void SessionImpl::start() {
  SS_LOG(kDsLogInfo, "start" << who());
  // The timer task refers to the session weakly, otherwise the session would own a timer whose
  // task owns the session and neither would ever be released.
  std::weak_ptr<SessionImpl> weak = shared_from_this();
  std::lock_guard<std::mutex> lock(timerMutex_);
  // After stop() the pointer is null and start() does nothing, so a stopped session cannot get its
  // tick back.
  if (timer_)
    timer_->schedule(static_cast<uint32_t>(tickMs_), kev::Timer::kRepeat, [weak] {
      if (auto self = weak.lock()) self->checkTimeout();
    });
}

// Ends the time-out checks for good, because the timer is given away and not created again. A
// second call finds null and does nothing. It sends no message and leaves status_ alone; leaving
// the session is the job of leave().
void SessionImpl::stop() {
  SS_LOG(kDsLogInfo, "stop" << who());
  std::shared_ptr<kev::Timer> timer;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

// Sets the data that the join request will carry. Empty input is ignored, and text that is not
// UTF-8 is refused before anything is queued. It has to be called ahead of join() to be part of
// that request.
void SessionImpl::initUserData(const std::string& userData) {
  if (userData.empty()) return;
  if (!isValidUtf8(userData)) {
    SS_LOG(kDsLogError, "initUserData, user data is not UTF-8, refused, size: " << userData.size() << who());
    return;
  }
  if (!post([userData](SessionImpl& self) {
        // The first value wins. Data that is already present, from an earlier call or from the
        // service, is kept and the new value is only logged by size. The test runs on the loop,
        // where joinTask() reads the same field.
        if (self.userData_.empty()) {
          DS_LOG_OBJ(kTagSession, kDsLogInfo, &self, "initUserData" << self.who() << ", data size: " << userData.size());
          self.userData_ = userData;
        } else {
          DS_LOG_OBJ(kTagSession, kDsLogWarn, &self,
                     "initUserData, user_data is already set" << self.who() << ", data size1: "
                                                              << self.userData_.size() << ",size2:" << userData.size());
        }
      }))
    SS_LOG(kDsLogError, "initUserData, loop stopped" << who());
}

// A return of 0 means that the join was queued, not that it succeeded. The outcome comes later
// through onJoinConfirm.
int SessionImpl::join() {
  if (!post([](SessionImpl& self) { self.joinTask(); })) {
    SS_LOG(kDsLogError, "join, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Builds and sends a join, leave or close request to the switcher node. Any type other than join
// and leave gets the close body, so a new type needs its own branch. A serialization failure is
// logged and not returned; the callers set their time stamp anyway, so such a request ends as a
// time-out.
void SessionImpl::sendSessionMessage(int type) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(static_cast<dsmsg::MessageType>(type));
  if (type == dsmsg::TYPE_JOIN_SESSION) {
    auto* body = msg.mutable_join_session();
    body->set_session_type(sessionType_);
    body->set_session_key(uniqueId_);
    body->set_pid(pid_);
    body->set_node_id(localNodeId_);
    body->set_custom_session_data(userData_);
  } else if (type == dsmsg::TYPE_LEAVE_SESSION) {
    auto* body = msg.mutable_leave_session();
    body->set_session_type(sessionType_);
    body->set_session_key(uniqueId_);
    body->set_node_id(localNodeId_);
  } else {
    auto* body = msg.mutable_close_session();
    body->set_session_type(sessionType_);
    body->set_session_key(uniqueId_);
    body->set_node_id(localNodeId_);
  }
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "sendSessionMessage, dsmsg serialize failed, msg type: " << type << who());
    return;
  }
  sendSwitcherData(switcherNodeId_, false, 0, false, true, bytes);
}

// Loop half of join(). With a join already running it sends nothing, since the confirmation under
// way will answer. In Joined it answers at once with result 0 and the stored user data. In the
// remaining states it sends the request.
void SessionImpl::joinTask() {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  if (status_ == Joining || status_ == Joined) {
    const SessionStatus was = status_;
    // The lock is released before the application is called, because a callback that asks for
    // status() would otherwise lock a shared_mutex its own thread already holds.
    lock.unlock();
    SS_LOG(kDsLogWarn, "join, already ready" << who() << ", state: " << was);
    auto cb = lockCallback();
    if (!cb) {
      SS_LOG(kDsLogError, "join, callback expired" << who());
    } else if (was == Joined) {
      cb->onJoinConfirm(0, userData_);
    }
    return;
  }
  // The two recovering states are kept, since handleJoinSessionConfirm() needs them to tell a
  // rejoin from a first join. Any other state becomes Joining.
  if (status_ != RecoverJoining && status_ != RecoverJoined) status_ = Joining;
  lock.unlock();
  sendSessionMessage(dsmsg::TYPE_JOIN_SESSION);
  // A stamp other than 0 marks a join as outstanding. It makes the confirmation acceptable and
  // lets checkTimeout() end the attempt.
  joinTimestamp_ = steadyNowMs();
  SS_LOG(kDsLogInfo, "join" << who() << ", user_data size: " << userData_.size() << ", timestamp:" << joinTimestamp_);
}

// Checks the state here to give the caller an immediate answer; leaveTask() checks again because
// the state may change while the task is queued. The result of an accepted leave arrives through
// onLeave.
int SessionImpl::leave() {
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    // Relies on the order of the SessionStatus values: the states between Joining and
    // RecoverJoined, both included, are those that can be left. Inserting or moving a value
    // changes this test and the same ones in leaveTask() and recover().
    if (status_ < Joining || status_ > RecoverJoined) {
      SS_LOG(kDsLogWarn, "leave, already left or leaving" << who() << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  if (!post([](SessionImpl& self) { self.leaveTask(); })) {
    SS_LOG(kDsLogError, "leave, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Moves to Leaving before the request goes out, so a second leave is refused and
// handleLeaveSessionConfirm() finds the state it expects.
void SessionImpl::leaveTask() {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  if (status_ >= Joining && status_ <= RecoverJoined) {
    status_ = Leaving;
    lock.unlock();
    // Leaving ends the join: a late join confirmation or time-out no longer applies.
    joinTimestamp_ = 0;
    sendSessionMessage(dsmsg::TYPE_LEAVE_SESSION);
    leaveTimestamp_ = steadyNowMs();
    SS_LOG(kDsLogInfo, "leave" << who() << ", timestamp: " << leaveTimestamp_);
    return;
  }
  const SessionStatus was = status_;
  lock.unlock();
  SS_LOG(kDsLogWarn, "leave, already left or leaving" << who() << ", state: " << was);
  // leave() has already returned 0 for this request, so the refusal can reach the application only
  // through the callback.
  if (auto cb = lockCallback()) {
    cb->onLeave(kDsInvalidState);
  } else {
    SS_LOG(kDsLogError, "leave, callback expired" << who());
  }
}

// Asks for the whole session to be closed. It needs a state that accepting() approves, a different
// test from the range that leave() uses. The outcome of an accepted close comes through
// onCloseConfirm.
int SessionImpl::close() {
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "close, not joined" << who() << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  if (!post([](SessionImpl& self) { self.closeTask(); })) {
    SS_LOG(kDsLogError, "close, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Loop half of close(). If the state has changed since close() looked, nothing is sent and the
// request ends with a log line, whereas leaveTask() reports that case through onLeave.
void SessionImpl::closeTask() {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  if (accepting(status_)) {
    status_ = Closing;
    lock.unlock();
    sendSessionMessage(dsmsg::TYPE_CLOSE_SESSION);
    closeTimestamp_ = steadyNowMs();
    SS_LOG(kDsLogInfo, "close" << who() << ", timestamp: " << closeTimestamp_);
    return;
  }
  const SessionStatus was = status_;
  lock.unlock();
  SS_LOG(kDsLogWarn, "close, not joined" << who() << ", state: " << was);
}

// Stores the endpoint, channels and user data the service assigned, without changing status_. A
// join confirmation that arrives with endpoint 0 later relies on the values kept here.
void SessionImpl::handleSessionCreated(uint32_t endpoint, uint64_t defaultBroadcastChannelId,
                                       const ChannelMap& channels, const std::string& userData) {
  endpoint_ = endpoint;
  defaultBroadcastChannelId_ = defaultBroadcastChannelId;
  channels_ = channels;
  userData_ = userData;
  {
    std::unique_lock<std::shared_mutex> lock(statusLock_);
    endpointAvailable_ = true;
  }
  SS_LOG(kDsLogInfo, "handleSessionCreated,endpoint:" << endpoint << ",defaultBroadcastChannelId:"
                                                      << defaultBroadcastChannelId << who());
}

// Completes or fails the outstanding join. A stored stamp is required; then come the result, the
// assignment and the state, and the application is told last, with no lock held.
void SessionImpl::handleJoinSessionConfirm(int result, uint32_t endpoint, uint64_t defaultBroadcastChannelId,
                                           const ChannelMap& channels, const std::string& userData) {
  // A stamp of 0 means that the join was already answered, timed out or was overtaken by a leave.
  // Dropping the message keeps the application from hearing two outcomes for one attempt.
  if (joinTimestamp_ == 0) {
    SS_LOG(kDsLogError, "handleJoinSessionConfirm, last join has been confirmed or timeout" << who());
    return;
  }
  joinTimestamp_ = 0;
  if (result != 0) {
    // A refused join ends the attempt: a first join goes back to Idle, a
    // recovering one stays recovering, so join() sends again either way.
    {
      std::unique_lock<std::shared_mutex> lock(statusLock_);
      if (status_ == Joining) status_ = Idle;
    }
    auto cb = lockCallback();
    SS_LOG(kDsLogError, "handleJoinSessionConfirm, failed, result: " << result << who()
                                                                     << ",callback:" << (cb ? "not null" : "null"));
    // The user data is passed as an empty string, since a refused join brings none.
    if (cb) cb->onJoinConfirm(result, std::string());
    return;
  }
  // An endpoint other than 0 brings a complete new assignment. With 0 the values from
  // handleSessionCreated() or recover() stay in force, and an error is logged when no endpoint is
  // known from there either.
  if (endpoint != 0) {
    endpoint_ = endpoint;
    defaultBroadcastChannelId_ = defaultBroadcastChannelId;
    channels_ = channels;
    userData_ = userData;
  } else if (endpoint_ == 0) {
    SS_LOG(kDsLogError, "handleJoinSessionConfirm, endpoint is null" << who() << ", endpoint: " << 0
                                                                     << ", defaultBroadcastChannelId: "
                                                                     << defaultBroadcastChannelId);
  }
  // The state is tested and changed under one exclusive lock, so no other thread can slip a change
  // in between.
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  const SessionStatus was = status_;
  if (was != Joining && was != RecoverJoining && was != RecoverJoined) {
    lock.unlock();
    SS_LOG(kDsLogError, "handleJoinSessionConfirm, not in joining/recovering status" << who() << ", state: " << was);
    return;
  }
  if (was == RecoverJoining || was == RecoverJoined) {
    // Taken while statusLock_ is held. Code that needs both locks has to keep this order, status
    // before groups, or two threads could block each other.
    std::unique_lock<std::shared_mutex> groupsLock(groupsLock_);
    // The groups get the new address, local node combined with endpoint, before status_ becomes
    // Joined. Readers of the state are still locked out, so none of them sees Joined with groups
    // on the old address.
    for (auto& [id, group] : groups_) group->recover(withEndpoint(localNodeId_, endpoint_));
  }
  status_ = Joined;
  endpointAvailable_ = true;
  lock.unlock();
  // The application was told of this join before the connection was lost, so a silent rejoin ends
  // here. After RecoverJoining the first join was never confirmed, and the callback below still
  // has to run.
  if (was == RecoverJoined) {
    SS_LOG(kDsLogInfo, "handleJoinSessionConfirm, success" << who() << ", state: " << Joined
                                                           << ", defaultBroadcastChannelId: "
                                                           << defaultBroadcastChannelId);
    return;
  }
  auto cb = lockCallback();
  SS_LOG(kDsLogInfo, "handleJoinSessionConfirm, success" << who() << ", state: " << Joined
                                                         << ", defaultBroadcastChannelId: "
                                                         << defaultBroadcastChannelId
                                                         << ",callback:" << (cb ? "not null" : "null"));
  if (cb) cb->onJoinConfirm(0, userData_);
}

// Finishes a leave. With result 0 the session returns to Idle and drops members, waiting requests
// and groups. With any other result those are kept as they are and the application gets
// kDsLeaveRefused.
void SessionImpl::handleLeaveSessionConfirm(int result) {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  if (status_ != Leaving) {
    const SessionStatus was = status_;
    lock.unlock();
    // A confirmation outside Leaving still cancels the leave time-out, so checkTimeout() reports
    // nothing for it later.
    leaveTimestamp_ = 0;
    SS_LOG(kDsLogError, "handleLeaveSessionConfirm, not in leaving status" << who() << ", state: " << was);
    return;
  }
  if (result == 0) {
    status_ = Idle;
    // The state lock is released before the node map and group locks are taken, so the clean-up
    // does not nest them.
    lock.unlock();
    {
      std::unique_lock<std::shared_mutex> mapLock(nodeMapLock_);
      nodeMap_.clear();
    }
    sentDatas_.clear();
    pendingDatas_.clear();
    clearMessageGroups();
  } else {
    lock.unlock();
  }
  // All three stamps are cleared, so no time-out from before this point is reported afterwards.
  joinTimestamp_ = leaveTimestamp_ = closeTimestamp_ = 0;
  auto cb = lockCallback();
  SS_LOG(kDsLogInfo, "handleLeaveSessionConfirm,result:" << result << who()
                                                         << ",callback:" << (cb ? "not null" : "null"));
  if (cb) cb->onLeave(result == 0 ? kDsLeftByRequest : kDsLeaveRefused);
}

// Finishes a close. Whatever the result says, the session goes to Idle and its groups are cleared;
// the application receives the result unchanged and has to judge it.
void SessionImpl::handleCloseSessionConfirm(int result) {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  if (status_ != Closing) {
    const SessionStatus was = status_;
    lock.unlock();
    SS_LOG(kDsLogError, "handleCloseSessionConfirm, not in closing status" << who() << ", state: " << was);
    return;
  }
  status_ = Idle;
  lock.unlock();
  joinTimestamp_ = leaveTimestamp_ = closeTimestamp_ = 0;
  clearMessageGroups();
  auto cb = lockCallback();
  SS_LOG(kDsLogInfo, "handleCloseSessionConfirm,result:" << result << who()
                                                         << ",callback:" << (cb ? "not null" : "null"));
  if (cb) cb->onCloseConfirm(result);
}

// Handles a close that the service decided on. It is reported through onLeave with its own reason
// code, which lets the application tell it from a leave it asked for.
void SessionImpl::handleSessionClosed() {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  // In Idle there is no membership to end. This also stops a repeated notice from calling onLeave
  // twice.
  if (status_ == Idle) {
    lock.unlock();
    SS_LOG(kDsLogError, "handleSessionClosed, status is idle" << who());
    return;
  }
  status_ = Idle;
  lock.unlock();
  joinTimestamp_ = leaveTimestamp_ = closeTimestamp_ = 0;
  clearMessageGroups();
  auto cb = lockCallback();
  SS_LOG(kDsLogInfo, "handleSessionClosed" << who() << ",callback:" << (cb ? "not null" : "null"));
  if (cb) cb->onLeave(kDsClosedByService);
}

// Switches the session to the addresses of a new connection. A session that was joining or joined
// joins again, a leave or close under way is sent again, and any other state has its stamps
// cleared. Example: Joined becomes RecoverJoined, the confirmation turns that into Joined without
// a callback, and the end of the snapshot sends what was parked.
void SessionImpl::recover(uint64_t localNodeId, uint64_t switcherNodeId, uint32_t endpoint,
                          uint64_t defaultBroadcastChannelId, const ChannelMap& channels) {
  std::unique_lock<std::shared_mutex> lock(statusLock_);
  localNodeId_ = localNodeId;
  switcherNodeId_ = switcherNodeId;
  endpoint_ = endpoint;
  defaultBroadcastChannelId_ = defaultBroadcastChannelId;
  channels_ = channels;
  // This alone does not open the way for requests: requestTask() also wants Joined, so they stay
  // parked until the rejoin is confirmed.
  endpointAvailable_ = true;
  const SessionStatus was = status_;
  if (was >= Joining && was <= RecoverJoined) {
    SS_LOG(kDsLogInfo, "recover" << who() << ", defaultBroadcastChannelId: " << defaultBroadcastChannelId
                                 << ", state: " << was);
    // Without this change joinTask() would see Joining or Joined, take the join as done and send
    // nothing on the new connection. A session already in a recovering state keeps it if the
    // connection drops again.
    if (was == Joining) status_ = RecoverJoining;
    if (was == Joined) status_ = RecoverJoined;
    lock.unlock();
    join();
    return;
  }
  lock.unlock();
  if (was == Leaving || was == Closing) {
    // The request may have been lost with the old connection: it goes out
    // again with a fresh stamp, so its confirmation or time-out still comes.
    SS_LOG(kDsLogInfo, "recover, resend" << who() << ", state: " << was);
    joinTimestamp_ = 0;
    if (was == Leaving) {
      // Clears the stamp of the other request, so the one sent again is the only one that can time
      // out.
      closeTimestamp_ = 0;
      sendSessionMessage(dsmsg::TYPE_LEAVE_SESSION);
      leaveTimestamp_ = steadyNowMs();
    } else {
      leaveTimestamp_ = 0;
      sendSessionMessage(dsmsg::TYPE_CLOSE_SESSION);
      closeTimestamp_ = steadyNowMs();
    }
    return;
  }
  SS_LOG(kDsLogInfo, "recover, ignore" << who() << ", state: " << was);
  joinTimestamp_ = leaveTimestamp_ = closeTimestamp_ = 0;
}

// Runs on each timer tick. It looks at the join, leave and close stamps, then at the groups, then
// at the commands in sentDatas_. A time-out is noticed at the first tick after it is due, so it
// can be reported up to about one tick late.
void SessionImpl::checkTimeout() {
  const int64_t now = steadyNowMs();
  // A stamp of 0 is never due, and the limit itself still counts as in time. With a limit of 5000
  // and a stamp of 10000, 15000 is not due and 15001 is.
  auto due = [&](int64_t stamp) { return stamp > 0 && now - stamp > msgTimeoutInMs_; };
  if (due(joinTimestamp_)) {
    SS_LOG(kDsLogInfo, "checkTimeout, join timeout, timestamp: " << joinTimestamp_ << ", now: " << now);
    // Cleared before the callback: the next tick does not report the join again, and a late
    // confirmation is dropped by handleJoinSessionConfirm().
    joinTimestamp_ = 0;
    {
      // As a refused join: a first join goes back to Idle.
      std::unique_lock<std::shared_mutex> lock(statusLock_);
      // A recovering session keeps its state, so its requests go on being judged and parked as
      // during a recovery, and another join() sends again.
      if (status_ == Joining) status_ = Idle;
    }
    if (auto cb = lockCallback()) {
      cb->onJoinConfirm(kDsJoinTimeout, std::string());
    } else {
      SS_LOG(kDsLogError, "checkTimeout, callback expired" << who());
    }
  }
  if (due(leaveTimestamp_)) {
    SS_LOG(kDsLogInfo, "checkTimeout, leave timeout, timestamp: " << leaveTimestamp_ << ", now: " << now);
    // status_ stays Leaving here, so a confirmation that arrives after the time-out is still
    // accepted and completes the leave.
    leaveTimestamp_ = 0;
    if (auto cb = lockCallback()) {
      cb->onLeave(kDsLeaveTimeout);
    } else {
      SS_LOG(kDsLogError, "checkTimeout, callback expired" << who());
    }
  }
  if (due(closeTimestamp_)) {
    SS_LOG(kDsLogInfo, "checkTimeout, close timeout, timestamp: " << closeTimestamp_ << ", now: " << now);
    closeTimestamp_ = 0;
    if (auto cb = lockCallback()) {
      cb->onCloseConfirm(kDsCloseTimeout);
    } else {
      SS_LOG(kDsLogError, "checkTimeout, callback expired" << who());
    }
  }
  {
    // The groups are copied out under the lock and called without it. Their time-out handling may
    // then use the group table again, and the copied pointers keep them alive even if the table is
    // cleared meanwhile.
    std::vector<std::shared_ptr<MessageGroupImpl>> groups;
    {
      std::shared_lock<std::shared_mutex> lock(groupsLock_);
      for (auto& [id, g] : groups_) groups.push_back(g);
    }
    for (auto& g : groups) g->checkTimeout(now, msgTimeoutInMs_);
  }
  // Expired commands are taken out of the map first and reported afterwards, so no iterator into
  // sentDatas_ is in use while application code runs.
  std::vector<std::shared_ptr<SentData>> expired;
  for (auto it = sentDatas_.begin(); it != sentDatas_.end();) {
    if (due(it->second->timestamp)) {
      SS_LOG(kDsLogError, "checkTimeout, cmd timeout, key: " << it->first << ", type: " << it->second->type
                                                             << ", seqId: " << it->second->seqId << ", timestamp: "
                                                             << it->second->timestamp << ", now: " << now);
      expired.push_back(it->second);
      // erase() returns the next element, which is why the loop header does not advance the
      // iterator.
      it = sentDatas_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& sent : expired) {
    // A broadcast command that expires is removed without a callback; its record holds no command
    // text to report.
    if (sent->type != PendingData::kCmd) continue;
    if (auto cb = lockCallback()) {
      cb->onSessionCmdDataConfirm(static_cast<CmdDataType>(sent->cmdType), sent->cmd, sent->seqId,
                                  kCmdResultTimeout);
    } else {
      SS_LOG(kDsLogError, "checkTimeout, callback expired" << who());
    }
  }
}

// Gives the session up: collects what is still open, clears it, and then answers the requests that
// have a callback of their own. After this lockCallback() returns null, so replies that arrive
// later no longer reach the application. A second call returns at once.
void SessionImpl::abandon() {
  if (abandoned_.load()) return;
  // Must come before the flag is set, because lockCallback() returns null from then on. The local
  // copy is what delivers the final answers below.
  auto cb = lockCallback();
  abandoned_.store(true);
  // Parked and sent requests are copied and the lists emptied before any callback runs, so calls
  // back into the session meet an empty state.
  std::vector<PendingData> parked(pendingDatas_.begin(), pendingDatas_.end());
  pendingDatas_.clear();
  std::vector<std::shared_ptr<SentData>> sent;
  for (auto& [key, s] : sentDatas_) sent.push_back(s);
  sentDatas_.clear();
  // Remembers which requests were open before the next line wipes the stamps.
  const bool join = joinTimestamp_ != 0, leave = leaveTimestamp_ != 0, close = closeTimestamp_ != 0;
  joinTimestamp_ = leaveTimestamp_ = closeTimestamp_ = 0;
  SS_LOG(kDsLogInfo, "abandon" << who() << ", join:" << join << ", leave:" << leave << ", close:" << close
                               << ", commands:" << sent.size() << ", pending:" << parked.size());
  {
    std::vector<std::shared_ptr<MessageGroupImpl>> groups;
    {
      std::shared_lock<std::shared_mutex> lock(groupsLock_);
      for (auto& [id, g] : groups_) groups.push_back(g);
    }
    for (auto& g : groups) g->abandon();
  }
  // With no callback left the clean-up above has still been done; only the reports are skipped.
  if (!cb) return;
  if (join) cb->onJoinConfirm(kDsJoinTimeout, std::string());
  if (leave) cb->onLeave(kDsLeaveTimeout);
  if (close) cb->onCloseConfirm(kDsCloseTimeout);
  for (const auto& s : sent)
    if (s->type == PendingData::kCmd)
      cb->onSessionCmdDataConfirm(static_cast<CmdDataType>(s->cmdType), s->cmd, s->seqId, kCmdResultTimeout);
  // Parked requests were never sent. Commands end as timed out, resource and queue requests with
  // kDsInvalidState, and a parked publish counts as failed. Plain data and broadcasts, commands
  // included, have no confirmation here and fall to the default.
  for (const auto& p : parked) {
    switch (p.kind) {
      case PendingData::kCmd:
        cb->onSessionCmdDataConfirm(static_cast<CmdDataType>(p.cmdType), p.cmd, p.reqId, kCmdResultTimeout);
        break;
      case PendingData::kResource:
        cb->onResourceUpdateConfirm(p.rscId, p.reqId, kDsInvalidState);
        break;
      case PendingData::kPublish:
        cb->onMQPublishFailed(p.subject, p.reqId, kDsInvalidState);
        break;
      case PendingData::kSubscribe:
        cb->onMQSubscribeConfirm(p.subject, p.reqId, kDsInvalidState);
        break;
      case PendingData::kUnsubscribe:
        cb->onMQUnsubscribeConfirm(p.subject, p.reqId, kDsInvalidState);
        break;
      case PendingData::kMaxQueueSize:
        cb->onMQUpdateMaxQueueSizeConfirm(p.subject, p.reqId, kDsInvalidState);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- node map

void SessionImpl::handleNodeMapUpdate(const dsmsg::Message& msg) {
  // The map is updated under its lock, and the returned changes are a local copy. The name lookup
  // and the callback therefore run without blocking readers of the member map.
  NodeInfoMap changes;
  {
    std::unique_lock<std::shared_mutex> lock(nodeMapLock_);
    changes = nodeMap_.handleNodeMapUpdate(msg);
  }
  SS_LOG(kDsLogInfo, "handleNodeMapUpdate, updated: " << changes.size() << who());
  if (changes.empty()) return;
  auto switcher = switcher_.lock();
  std::vector<NodeInfo> infos;
  infos.reserve(changes.size());
  for (auto& [nodeId, info] : changes) {
    std::optional<NodeRecord> record;
    // User id and name come from the switcher's map, which covers more than this session. The
    // lookup finds nothing if the switcher is gone or does not know the node.
    if (switcher) record = switcher->switcherNodeMap().findNode(nodeId);
    const char* action = info.action == 0 ? "join" : "leave";
    if (record) {
      info.uid = record->uid;
      info.name = record->uname;
      SS_LOG(kDsLogInfo, "handleNodeMapUpdate, action: " << action << ", node_id: " << nodeId << ",pid:" << info.pid
                                                         << ", uid:" << info.uid << ",name:" << info.name << who());
    } else {
      // For an unknown node both fields are emptied, so the application gets the change with its
      // pid but without user details.
      info.uid.clear();
      info.name.clear();
      SS_LOG(kDsLogInfo, "handleNodeMapUpdate, node not find, action: " << action << ", node_id: " << nodeId
                                                                        << ",pid:" << info.pid << who());
    }
    infos.push_back(std::move(info));
  }
  if (auto cb = lockCallback()) {
    // The array belongs to this function and lives until it returns. A callback that needs the
    // entries later has to copy them.
    cb->onNodeInfoUpdate(static_cast<int64_t>(infos.size()), infos.data());
  } else {
    SS_LOG(kDsLogError, "handleNodeMapUpdate, callback expired" << who());
  }
}

// Takes one part of a full member list. Changes are reported in the same way as in
// handleNodeMapUpdate(). A part that changes nothing skips the report but can still be the one
// that ends the snapshot.
void SessionImpl::handleNodeMapSnapshot(const dsmsg::Message& msg) {
  NodeInfoMap changes;
  {
    std::unique_lock<std::shared_mutex> lock(nodeMapLock_);
    changes = nodeMap_.handleNodeMapSnapshot(msg);
  }
  if (!changes.empty()) {
    auto switcher = switcher_.lock();
    std::vector<NodeInfo> infos;
    infos.reserve(changes.size());
    for (auto& [nodeId, info] : changes) {
      std::optional<NodeRecord> record;
      if (switcher) record = switcher->switcherNodeMap().findNode(nodeId);
      const char* action = info.action == 0 ? "join" : "leave";
      if (record) {
        info.uid = record->uid;
        info.name = record->uname;
        SS_LOG(kDsLogInfo, "handleNodeMapSnapshot, action: " << action << ", node_id: " << nodeId << ",pid:"
                                                             << info.pid << ", uid:" << info.uid << ",name:"
                                                             << info.name << who());
      } else {
        info.uid.clear();
        info.name.clear();
        SS_LOG(kDsLogInfo, "handleNodeMapSnapshot, node not find, action: " << action << ", node_id: " << nodeId
                                                                            << ",pid:" << info.pid << who());
      }
      infos.push_back(std::move(info));
    }
    auto cb = lockCallback();
    SS_LOG(kDsLogInfo, "handleNodeMapSnapshot" << who() << ",callback:" << (cb ? "not null" : "null"));
    if (cb) cb->onNodeInfoUpdate(static_cast<int64_t>(infos.size()), infos.data());
  }
  // The end of the snapshot is the point where parked requests may go out. The members have been
  // merged by now, so resolveNode() can find the receivers. onStatusSync comes last, after the
  // parked requests were handed on.
  if (msg.node_map_snapshot().snapshot_end()) {
    retransmit();
    auto cb = lockCallback();
    SS_LOG(kDsLogError, "handleNodeMapSnapshot, status synced" << who() << ",callback:" << (cb ? "not null" : "null"));
    if (cb) cb->onStatusSync();
  }
}

// Sends the parked requests in the order they were made. Each is removed before it is sent, and
// sendNow() does not park again, so the loop ends once the list is empty.
void SessionImpl::retransmit() {
  SS_LOG(kDsLogWarn, "retransmit, timestamp: " << steadyNowMs() << ", pending_datas: " << pendingDatas_.size()
                                               << who());
  while (!pendingDatas_.empty()) {
    PendingData p = std::move(pendingDatas_.front());
    pendingDatas_.pop_front();
    // The switch does nothing but log the fields that matter for the kind; the sending for all
    // kinds is the call after it.
    switch (p.kind) {
      case PendingData::kBroadcast:
        SS_LOG(kDsLogDebug, "retransmit, broadcast, timestamp: " << p.timestamp << ", data size: " << p.data.size()
                                                                 << who());
        break;
      case PendingData::kBroadcastCmd:
        SS_LOG(kDsLogDebug, "retransmit, broadcastCMD, timestamp: " << p.timestamp << ", reqId: " << p.reqId
                                                                    << ", data size: " << p.data.size() << who());
        break;
      case PendingData::kCmd:
        SS_LOG(kDsLogDebug, "retransmit, cmd, timestamp: " << p.timestamp << ", reqId: " << p.reqId
                                                           << ", data size: " << p.data.size() << who());
        break;
      case PendingData::kData:
        SS_LOG(kDsLogDebug, "retransmit, data, timestamp: " << p.timestamp << ", data size: " << p.data.size()
                                                            << who());
        break;
      case PendingData::kResource:
        SS_LOG(kDsLogDebug, "retransmit, rsc, timestamp: " << p.timestamp << ", reqId: " << p.reqId
                                                           << ", rscId: " << p.rscId << ", action: " << p.action
                                                           << who());
        break;
      case PendingData::kPublish:
        SS_LOG(kDsLogDebug, "retransmit, pub, timestamp: " << p.timestamp << ", reqId: " << p.reqId
                                                           << ", subject: " << p.subject << who());
        break;
      case PendingData::kSubscribe:
        SS_LOG(kDsLogDebug, "retransmit, sub, timestamp: " << p.timestamp << ", reqId: " << p.reqId
                                                           << ", subject: " << p.subject << ", fromSeq: "
                                                           << p.fromSeq << who());
        break;
      case PendingData::kUnsubscribe:
        SS_LOG(kDsLogDebug, "retransmit, unsub, timestamp: " << p.timestamp << ", reqId: " << p.reqId
                                                             << ", subject: " << p.subject << who());
        break;
      case PendingData::kMaxQueueSize:
        SS_LOG(kDsLogDebug, "retransmit, update max queue size, timestamp: " << p.timestamp << ", reqId: "
                                                                             << p.reqId << ", subject: "
                                                                             << p.subject << ", size: "
                                                                             << p.maxQueueSize << who());
        break;
      default:
        break;
    }
    sendNow(PendingData(p));
  }
}

size_t SessionImpl::groupCount() const {
  std::shared_lock<std::shared_mutex> lock(groupsLock_);
  return groups_.size();
}

// Finds a group, and creates it if `create` is set. The lookup first takes the shared lock, as
// known groups are the common case. The result is null for an unknown group without `create`, or
// when the table is full.
std::shared_ptr<MessageGroupImpl> SessionImpl::getMessageGroupImpl(const std::string& groupId, bool create) {
  {
    std::shared_lock<std::shared_mutex> lock(groupsLock_);
    auto it = groups_.find(groupId);
    if (it != groups_.end()) return it->second;
  }
  if (!create) return nullptr;
  std::unique_lock<std::shared_mutex> lock(groupsLock_);
  // Looks again under the exclusive lock: another thread may have added the group after the shared
  // lock was released, and a second object for one id must not come into being.
  auto it = groups_.find(groupId);
  if (it != groups_.end()) return it->second;
  // The limit applies to new ids only, since existing groups were returned above.
  if (groups_.size() >= kMaxGroups) {
    SS_LOG(kDsLogError, "getMessageGroupImpl, too many groups, max: " << kMaxGroups << ", id:" << groupId << who());
    return nullptr;
  }
  // The group gets a weak reference to the session. A strong one would close a cycle, because the
  // session already owns its groups.
  auto group = std::make_shared<MessageGroupImpl>(loop_, withEndpoint(localNodeId_, endpoint_), pid_, groupId,
                                                  weak_from_this());
  group->setSelf(group);
  groups_.emplace(groupId, group);
  SS_LOG(kDsLogInfo, "getMessageGroupImpl, id:" << groupId << ", group:" << static_cast<const void*>(group.get())
                                                << ",my pid:" << pid_);
  return group;
}

// Entry point for the application. The id travels in a protobuf message, so it has to be valid
// UTF-8. Null means a bad id or a full group table.
std::shared_ptr<Session::MessageGroup> SessionImpl::getMessageGroup(const std::string& groupId) {
  if (!isValidUtf8(groupId)) {
    SS_LOG(kDsLogError, "getMessageGroup, group id is not UTF-8, size: " << groupId.size() << who());
    return nullptr;
  }
  return getMessageGroupImpl(groupId);
}

// Resets the groups and empties the table. A group object that the application still holds
// survives but is no longer known here: asking for the same id later creates a new one.
void SessionImpl::clearMessageGroups() {
  std::unique_lock<std::shared_mutex> lock(groupsLock_);
  for (auto& [id, group] : groups_) {
    // The channel id is read before resetStatus() runs, so the route that is removed is the one
    // the group was reached by.
    groupChannels_.erase(static_cast<uint32_t>(group->channelId()));
    SS_LOG(kDsLogInfo, "clearMessageGroups,closed, group:" << id << ",channel_id:" << group->channelId());
    group->resetStatus();
  }
  groups_.clear();
}

// Announces a group that the service created, adding it locally if it is new. If the table is
// full, nothing is recorded and the application is not told.
void SessionImpl::handleMessageGroupCreated(const dsmsg::GroupCreated& created) {
  auto group = getMessageGroupImpl(created.group_id());
  if (!group) return;
  const int32_t id = created.has_channel() ? created.channel().channel_id() : 0;
  const uint32_t type = created.has_channel() ? created.channel().channel_type() : 0;
  // Routes are keyed by the id as an unsigned 32-bit number, matching the lookup in
  // handleSessionData(). A channel id of -2147483643 becomes 2147483653, the value the low 32 bits
  // of such a receiver id give. emplace() keeps an existing route for the same channel.
  groupChannels_.emplace(static_cast<uint32_t>(id), created.group_id());
  SS_LOG(kDsLogInfo, "handleMessageGroupCreated,created, group:" << created.group_id() << ",channel_id:" << id
                                                                << ",channel_type:" << type << who());
  group->setChannel(id, type);
  if (auto cb = lockCallback()) cb->onMessageGroupCreate(created.group_id());
}

// Dispatches the group messages by type. The type field and the body are set independently in the
// message, so each case checks that the expected body is present; protobuf would otherwise hand
// out an empty default body.
void SessionImpl::handleMessageGroupMessage(uint64_t, const dsmsg::Message& msg) {
  const int type = msg.type();
  switch (type) {
    case dsmsg::TYPE_JOIN_GROUP_CONFIRM: {
      const bool has = msg.body_case() == dsmsg::Message::kJoinGroupConfirm;
      if (!has || !msg.join_group_confirm().has_channel()) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,no jgc or no channel, type:" << type << ",has jgc:" << has
                                                                                   << who());
        return;
      }
      const auto& c = msg.join_group_confirm();
      // Confirmations are compared by nodePart(), so one meant for another node is ignored.
      if (nodePart(c.node_id()) != nodePart(localNodeId_)) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,type:" << type << ",nid:" << c.node_id()
                                                             << ",local nid:" << localNodeId_ << who());
        return;
      }
      // Passes false so that a confirmation for an unknown group does not create one.
      auto group = getMessageGroupImpl(c.group_id(), false);
      if (!group) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,join confirm for an unknown group:" << c.group_id() << who());
        return;
      }
      // The route is added before the group hears of the join, and only for a successful one, so
      // group data on that channel can be delivered from then on.
      if (c.result() == 0) groupChannels_.emplace(static_cast<uint32_t>(c.channel().channel_id()), c.group_id());
      SS_LOG(kDsLogInfo, "handleMessageGroupMessage,join confirm, group:" << c.group_id() << ",channel_id:"
                                                                         << c.channel().channel_id()
                                                                         << ",channel_type:"
                                                                         << c.channel().channel_type() << who());
      group->onJoinConfirm(static_cast<int>(c.result()), c.channel().channel_id(), c.channel().channel_type());
      return;
    }
    case dsmsg::TYPE_LEAVE_GROUP_CONFIRM: {
      if (msg.body_case() != dsmsg::Message::kLeaveGroupConfirm) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,no lgc, type:" << type << ",has lgc:" << 0 << who());
        return;
      }
      const auto& c = msg.leave_group_confirm();
      if (nodePart(c.node_id()) != nodePart(localNodeId_)) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,type:" << type << ",nid:" << c.node_id()
                                                             << ",local nid:" << localNodeId_ << who());
        return;
      }
      // The route in groupChannels_ is left alone here; the result goes to the group, which acts
      // on it.
      auto group = getMessageGroupImpl(c.group_id(), false);
      if (!group) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,leave confirm for an unknown group:" << c.group_id() << who());
        return;
      }
      SS_LOG(kDsLogInfo, "handleMessageGroupMessage,leave confirm, group:" << c.group_id() << ",result:"
                                                                          << c.result() << ",channel_id:"
                                                                          << group->channelId() << who());
      group->onLeaveConfirm(static_cast<int>(c.result()));
      return;
    }
    case dsmsg::TYPE_GROUP_CREATED: {
      const bool has = msg.body_case() == dsmsg::Message::kGroupCreated;
      if (!has || !msg.group_created().has_channel()) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,no gc or no channel, type:" << type << ",has gc:" << has
                                                                                  << who());
        return;
      }
      handleMessageGroupCreated(msg.group_created());
      return;
    }
    case dsmsg::TYPE_GROUP_DESTROYED: {
      if (msg.body_case() != dsmsg::Message::kGroupDestroyed) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,no gd, type:" << type << ",has gd:" << 0 << who());
        return;
      }
      const std::string& id = msg.group_destroyed().group_id();
      auto group = getMessageGroupImpl(id, false);
      if (!group) {
        SS_LOG(kDsLogWarn, "handleMessageGroupMessage,destroyed an unknown group:" << id << who());
        return;
      }
      // The route goes first, then the group is reset and the application told. The object stays
      // in groups_, so a later creation with the same id uses it again.
      groupChannels_.erase(static_cast<uint32_t>(group->channelId()));
      SS_LOG(kDsLogInfo, "handleMessageGroupMessage,closed, group:" << id << ",channel_id:" << group->channelId()
                                                                   << who());
      group->resetStatus();
      if (auto cb = lockCallback()) cb->onMessageGroupClose(id);
      return;
    }
    default:
      SS_LOG(kDsLogWarn, "handleMessageGroupMessage,unknow type:" << type << who());
  }
}

// Applies a new list of channels. An entry with a group id sets that group's channel, creating the
// group if needed; one without belongs to the session. Example: an entry without group, id 9, type
// 1, and an entry for "g", id 12, type 2, give a session table with 9 alone, default broadcast
// channel 9, and channel 12 for "g".
void SessionImpl::applyChannelAssignments(const std::vector<ChannelAssignment>& assignments) {
  ChannelMap table;
  for (const auto& a : assignments) {
    if (!a.groupId.empty()) {
      if (auto group = getMessageGroupImpl(a.groupId))
        group->setChannel(static_cast<int32_t>(static_cast<uint32_t>(a.channelId)), a.channelType);
      continue;
    }
    // Type 1 marks the default broadcast channel. If several entries have it the last one counts;
    // if none has it the earlier id stays.
    if (a.channelType == 1) defaultBroadcastChannelId_ = a.channelId;
    table.emplace(a.channelId, a.channelType);
  }
  // The table is replaced as a whole, so session channels that are not in the new list disappear.
  channels_ = std::move(table);
}

// Passes ready-made bytes on. sendData_w() takes its argument by move while the input is const, so
// a copy is made. If the switcher is gone, the bytes are dropped.
void SessionImpl::forwardToSwitcher(int priority, const std::string& bytes) {
  auto switcher = switcher_.lock();
  if (!switcher) return;
  std::string copy = bytes;
  switcher->sendData_w(static_cast<uint32_t>(priority), std::move(copy));
}

// ---------------------------------------------------------------- sending

void SessionImpl::sendSwitcherData(uint64_t toNodeId, bool broadcast, int priority, bool echo, bool uniform,
                                   std::string& bytes) {
  auto switcher = switcher_.lock();
  if (!switcher) return;
  // Logged before the call below, as the size can no longer be read once the bytes have been
  // moved.
  SS_LOG(kDsLogDebug, "sendSwitcherData, toNodeId: " << toNodeId << ", broadcast: " << broadcast << ", priority: "
                                                     << priority << ", echo: " << echo << ", uniform: " << uniform
                                                     << ", data size: " << bytes.size() << who());
  switcher->sendSwitcherData(toNodeId, broadcast, priority, echo, uniform, std::move(bytes));
}

// Sends to a node or channel id on behalf of this session's endpoint. The buffer is moved from, so
// the caller must not use its content afterwards.
void SessionImpl::sendSessionData(uint64_t to, int priority, bool echo, bool uniform, std::string& bytes) {
  auto switcher = switcher_.lock();
  if (!switcher) return;
  SS_LOG(kDsLogDebug, "sendSessionData, to: " << to << ", endpoint: " << endpoint_ << ", priority: " << priority
                                              << ", echo: " << echo << ", uniform: " << uniform
                                              << ", data size: " << bytes.size() << who());
  switcher->sendSessionData(to, endpoint_, priority, echo, uniform, std::move(bytes));
}

// Parks a request until retransmit(). When the list exceeds kMaxPendingDatas the oldest entry is
// dropped in favour of the new one, so its size never stays above the limit. pendingDatas_ has no
// lock of its own; requestTask() comes here on the loop.
void SessionImpl::pushPending(PendingData&& pending, const char* what) {
  pending.timestamp = steadyNowMs();
  pendingDatas_.push_back(std::move(pending));
  if (pendingDatas_.size() > kMaxPendingDatas) {
    pendingDatas_.pop_front();
    SS_LOG(kDsLogError, what << ", pending data full, size: " << pendingDatas_.size() << who());
  }
}

// Does not lock: the caller must hold nodeMapLock_, as resolveNode() does. With onlyOwn false the
// switcher's map is asked as well. A result of 0 means not found in either.
uint64_t SessionImpl::getNodeIdByPid(const std::string& pid, bool onlyOwn) const {
  uint64_t id = nodeMap_.getNodeIdByPid(pid);
  if (id == 0 && !onlyOwn)
    if (auto switcher = switcher_.lock()) id = switcher->switcherNodeMap().getNodeIdByPid(pid);
  return id;
}

// Counterpart of getNodeIdByPid() under the same lock rule. An empty string means that the node is
// unknown.
std::string SessionImpl::getPidByNodeId(uint64_t nodeId, bool onlyOwn) const {
  std::string pid = nodeMap_.getPidByNodeId(nodeId);
  if (pid.empty() && !onlyOwn)
    if (auto switcher = switcher_.lock()) pid = switcher->switcherNodeMap().getPidByNodeId(nodeId);
  return pid;
}

// Turns a receiver name into a node id. Two reserved names stand for servers: one gives the root
// node, the other the parent of the local node. Other names must be members of this session; a pid
// known to the switcher alone gives 0.
uint64_t SessionImpl::resolveNode(const std::string& toPid) {
  if (toPid == kTopServerName) {
    SS_LOG(kDsLogDebug, "resolveNode, pid: " << toPid << who());
    return makeRootNodeId(0);
  }
  if (toPid == kServerName) {
    SS_LOG(kDsLogDebug, "resolveNode, pid: " << toPid << who());
    return extractParentNodeId(localNodeId_, 0);
  }
  std::shared_lock<std::shared_mutex> lock(nodeMapLock_);
  return getNodeIdByPid(toPid, true);
}

// Checks name, state and membership in that order and then queues the message. A return of 0 means
// queued; there is no later confirmation for plain data, and problems found on the loop are
// logged.
int SessionImpl::send(const std::string& toPid, std::string data, bool uniform) {
  if (!isValidUtf8(toPid)) {
    SS_LOG(kDsLogError, "send, to_pid is not UTF-8" << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "send, not ready, type: " << sessionType_ << ", id: " << uniqueId_ << " to_pid:" << toPid
                                                   << ",my pid:" << pid_ << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  // The reserved server names are not in the member map, so they must be let past this test.
  if (toPid != kTopServerName && toPid != kServerName && memberNodeId(toPid) == 0) {
    SS_LOG(kDsLogWarn, "send, user not joined, type: " << sessionType_ << ", id: " << uniqueId_ << " to_pid:" << toPid
                                                       << ",my pid:" << pid_);
    return kDsPidNotMember;
  }
  PendingData request;
  request.kind = PendingData::kData;
  request.toPid = toPid;
  request.uniform = uniform;
  request.data = std::move(data);
  // The lambda is mutable so that the task can move the payload on instead of copying it. The
  // request is empty afterwards, so the task is good for one run.
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "send, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Queues a message for all members. There is no receiver to check, so the state is the one
// condition. `echo` travels with the request down to the switcher.
int SessionImpl::broadcast(std::string data, bool echo, bool uniform) {
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "broadcast, not ready, type: " << sessionType_ << ", id: " << uniqueId_ << ",my pid:" << pid_
                                                        << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  PendingData request;
  request.kind = PendingData::kBroadcast;
  request.broadcast = true;
  request.echo = echo;
  request.uniform = uniform;
  request.data = std::move(data);
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "broadcast, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// As send(), but the outcome comes back through onSessionCmdDataConfirm with the given reqId. A
// receiver outside the session is reported with kDsNotMember, a different code from the one send()
// uses.
int SessionImpl::sendCmdData(CmdDataType type, std::string cmd, const std::string& toPid, std::string data,
                             unsigned reqId) {
  if (!isValidUtf8(toPid) || !isValidUtf8(cmd)) {
    SS_LOG(kDsLogError, "sendCmdData, to_pid or cmd is not UTF-8, reqId: " << reqId << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "sendCmdData, not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                          << ",my pid:" << pid_ << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  if (toPid != kTopServerName && toPid != kServerName && memberNodeId(toPid) == 0) {
    SS_LOG(kDsLogWarn, "sendCmdData, remote not joined, type: " << sessionType_ << ", id: " << uniqueId_
                                                                << " to_pid:" << toPid << ",my pid:" << pid_);
    return kDsNotMember;
  }
  PendingData request;
  request.kind = PendingData::kCmd;
  request.toPid = toPid;
  request.data = std::move(data);
  request.cmdType = type;
  request.cmd = std::move(cmd);
  request.reqId = reqId;
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "sendCmdData, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Queues a command for all members. Confirmations are matched by reqId in the same table as those
// of sendCmdData(), so the two must not use one number at the same time.
int SessionImpl::broadcastCmdData(CmdDataType type, std::string cmd, std::string data, unsigned reqId, bool echo) {
  if (!isValidUtf8(cmd)) {
    SS_LOG(kDsLogError, "broadcastCmdData, cmd is not UTF-8, reqId: " << reqId << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "broadcastCmdData, not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                               << ",my pid:" << pid_ << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  PendingData request;
  request.kind = PendingData::kBroadcastCmd;
  request.broadcast = true;
  request.echo = echo;
  request.data = std::move(data);
  request.cmdType = type;
  request.cmd = std::move(cmd);
  request.reqId = reqId;
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "broadcastCmdData, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Runs on the loop and resolves the receiver anew, since it may have left, or changed its node,
// after send() looked it up or while the request was parked.
void SessionImpl::innerSend(const std::string& toPid, std::string data, bool uniform) {
  const uint64_t node = resolveNode(toPid);
  if (node == 0) {
    SS_LOG(kDsLogError, "innerSend, remote not joined, to_pid: " << toPid << who());
    return;
  }
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_DATA);
  msg.mutable_session_common_data()->set_data(std::move(data));
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerSend, dsmsg serialize failed" << who());
    return;
  }
  // Plain data goes out with priority 2, while commands, resources and queue requests use 1. The
  // endpoint is combined with the node here, so a parked message uses the endpoint that is valid
  // now.
  sendSessionData(withEndpoint(node, endpoint_), 2, false, uniform, bytes);
}

void SessionImpl::innerBroadcast(std::string data, bool echo, bool uniform) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_DATA);
  msg.mutable_session_common_data()->set_data(std::move(data));
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerBroadcast, dsmsg serialize failed" << who());
    return;
  }
  // The receiver is the default broadcast channel and not a node, so no endpoint is merged into
  // the address.
  sendSessionData(defaultBroadcastChannelId_, 2, echo, uniform, bytes);
}

// Sends a command to one member by way of the switcher: the envelope is addressed to the switcher
// node, and the final receiver is named in the body. The command is recorded so that its
// confirmation can be matched or its time-out noticed.
void SessionImpl::innerSendCmdData(CmdDataType type, const std::string& cmd, const std::string& toPid,
                                   const std::string& data, unsigned reqId) {
  const uint64_t node = resolveNode(toPid);
  if (node == 0) {
    SS_LOG(kDsLogError, "innerSendCmdData, remote not joined, to_pid: " << toPid << who());
    if (auto cb = lockCallback()) {
      // sendCmdData() has already returned 0, so a receiver that has left since then is reported
      // as the result of the command.
      cb->onSessionCmdDataConfirm(type, cmd, reqId, kCmdResultRemoteNotJoined);
    } else {
      SS_LOG(kDsLogError, "innerSendCmdData, callback expired" << who());
    }
    return;
  }
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_CMD_DATA);
  auto* body = msg.mutable_session_cmd_data();
  body->set_cmd_type(static_cast<uint32_t>(type));
  body->set_cmd(cmd);
  body->set_req_id(reqId);
  body->set_data(data);
  body->set_broadcast(false);
  body->set_broadcast_option(false);
  body->set_node_id(node);
  body->set_from_pid(pid_);
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerSendCmdData, dsmsg serialize failed" << who());
    return;
  }
  const uint64_t to = withEndpoint(switcherNodeId_, endpoint_);
  auto sent = std::make_shared<SentData>(SentData{PendingData::kCmd, reqId, to, steadyNowMs(), type, cmd});
  sendSessionData(to, 1, false, false, bytes);
  const std::string key = commandKey(reqId);
  SS_LOG(kDsLogDebug, "innerSendCmdData, key: " << key << who());
  // emplace() does not replace an entry. If "cmd_7" is still waiting, a second request 7 keeps the
  // first record and its stamp.
  sentDatas_.emplace(key, std::move(sent));
}

// The broadcast form: the body names no receiver node and carries the broadcast flag and the echo
// option.
void SessionImpl::innerBroadcastCmdData(CmdDataType type, const std::string& cmd, const std::string& data,
                                        unsigned reqId, bool echo) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_CMD_DATA);
  auto* body = msg.mutable_session_cmd_data();
  body->set_cmd_type(static_cast<uint32_t>(type));
  body->set_cmd(cmd);
  body->set_req_id(reqId);
  body->set_data(data);
  body->set_broadcast(true);
  body->set_broadcast_option(echo);
  body->set_from_pid(pid_);
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerBroadcastCmdData, dsmsg serialize failed" << who());
    return;
  }
  const uint64_t to = withEndpoint(switcherNodeId_, endpoint_);
  // Type and text stay blank in the record, because time-outs of broadcast commands are not
  // reported. The entry serves to match a confirmation and to expire.
  auto sent = std::make_shared<SentData>(SentData{PendingData::kBroadcastCmd, reqId, to, steadyNowMs(), 0, {}});
  sendSessionData(to, 1, echo, false, bytes);
  const std::string key = commandKey(reqId);
  SS_LOG(kDsLogDebug, "innerBroadcastCmdData, key: " << key << who());
  sentDatas_.emplace(key, std::move(sent));
}

// ---------------------------------------------------------------- receiving

void SessionImpl::handleSessionData(uint64_t fromNodeId, uint64_t toNodeId, bool broadcast, std::string& data) {
  // The sender's name is settled first: the root server, then the parent server, then this
  // session's members, and last the switcher's map. Servers come first because they are recognised
  // by node id, without a map.
  std::string fromPid;
  if (isRootNodeId(fromNodeId)) {
    fromPid = kTopServerName;
  } else if (extractParentNodeId(localNodeId_, 0) == nodePart(fromNodeId)) {
    fromPid = kServerName;
  } else {
    std::shared_lock<std::shared_mutex> lock(nodeMapLock_);
    fromPid = getPidByNodeId(fromNodeId, false);
  }
  if (fromPid.empty()) {
    SS_LOG(kDsLogDebug, "handleSessionData, from_pid not found and callback with unknown pid, fromNodeId: "
                            << fromNodeId << who());
    // The message is still delivered when the sender cannot be named, for example if it arrives
    // before the member update.
    fromPid = kUnknownName;
  }
  // Data sent to a group's channel goes to that group and not to the session callback. A channel
  // without a route, such as the default broadcast channel, falls through and is delivered as
  // session data.
  if (getIdType(toNodeId) == kChannelId) {
    auto it = groupChannels_.find(static_cast<uint32_t>(toNodeId));
    if (it != groupChannels_.end()) {
      if (auto group = getMessageGroupImpl(it->second)) group->onData(data, fromPid, static_cast<uint32_t>(toNodeId));
      return;
    }
  }
  if (auto cb = lockCallback()) {
    cb->onSessionData(fromPid, broadcast, data);
  } else {
    SS_LOG(kDsLogError, "handleSessionData, callback expired" << who());
  }
}

void SessionImpl::handleSessionCmdData(const std::string& fromPid, CmdDataType type, std::string& cmd, unsigned,
                                       bool broadcast, std::string& data) {
  if (auto cb = lockCallback()) {
    cb->onSessionCmdData(fromPid, type, cmd, data, broadcast);
  } else {
    SS_LOG(kDsLogError, "handleSessionCmdData, callback expired" << who());
  }
}

// Passes on the outcome of a command. The record has to exist: checkTimeout() removes it on
// expiry, so a confirmation that comes later is logged and the application does not get a second
// result.
void SessionImpl::handleSessionCmdDataConfirm(CmdDataType type, std::string& cmd, unsigned reqId, int result) {
  const std::string key = commandKey(reqId);
  auto it = sentDatas_.find(key);
  if (it == sentDatas_.end()) {
    SS_LOG(kDsLogError, "handleSessionCmdDataConfirm, cmd not found or timeout, key: " << key << who());
    return;
  }
  // Removed before the callback, so a repeated confirmation finds nothing.
  sentDatas_.erase(it);
  if (auto cb = lockCallback()) {
    cb->onSessionCmdDataConfirm(type, cmd, reqId, result);
  } else {
    SS_LOG(kDsLogError, "handleSessionCmdDataConfirm, callback expired" << who());
  }
}

// ---------------------------------------------------------------- resources and queues

int SessionImpl::setResource(const std::string& rscId, ResourceAction action, std::string data, unsigned reqId) {
  // The resource id goes into a protobuf message and must be UTF-8; the data itself is not tested.
  // After these checks the request is queued, and its outcome comes through
  // onResourceUpdateConfirm with this reqId.
  if (!isValidUtf8(rscId)) {
    SS_LOG(kDsLogError, "setResource, rscId is not UTF-8, reqId: " << reqId << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "setResource, not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                          << ", rscId:" << rscId << ",my pid:" << pid_
                                                          << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  PendingData request;
  request.kind = PendingData::kResource;
  request.rscId = rscId;
  request.action = action;
  request.data = std::move(data);
  request.reqId = reqId;
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "setResource, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

int SessionImpl::subscribeSubject(const std::string& subject, unsigned fromSeq, unsigned reqId) {
  return subscribeSubject_i(subject, fromSeq, reqId, true);
}

int SessionImpl::unsubscribeSubject(const std::string& subject, unsigned reqId) {
  return subscribeSubject_i(subject, 0, reqId, false);
}

// Shared body of subscribe and unsubscribe. The flag decides the request kind, and through it
// which confirmation callback answers later. fromSeq has a meaning for a subscription alone and is
// forced to 0 otherwise.
int SessionImpl::subscribeSubject_i(const std::string& subject, unsigned fromSeq, unsigned reqId, bool subscribe) {
  if (!isValidUtf8(subject)) {
    SS_LOG(kDsLogError, "subscribeSubject_i, subject is not UTF-8, reqId: " << reqId << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "subscribeSubject_i, not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                                 << ", subject:" << subject << ", fromSeq:" << fromSeq
                                                                 << ",reqId:" << reqId << ",subscribe:" << subscribe
                                                                 << ",my pid:" << pid_ << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  PendingData request;
  request.kind = subscribe ? PendingData::kSubscribe : PendingData::kUnsubscribe;
  request.subject = subject;
  request.fromSeq = subscribe ? fromSeq : 0;
  request.reqId = reqId;
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "subscribeSubject_i, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Queues a message for a subject. The callback used for publishing reports failures, so an
// application should not wait for a success report.
int SessionImpl::publishMessage(const std::string& subject, std::string message, unsigned reqId) {
  if (!isValidUtf8(subject)) {
    SS_LOG(kDsLogError, "publishMessage, subject is not UTF-8, reqId: " << reqId << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "publishMessage, not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                             << ", subject:" << subject << ",reqId:" << reqId
                                                             << ",my pid:" << pid_ << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  PendingData request;
  request.kind = PendingData::kPublish;
  request.subject = subject;
  request.data = std::move(message);
  request.reqId = reqId;
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "publishMessage, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Queues a change of a subject's queue limit. The answer comes through
// onMQUpdateMaxQueueSizeConfirm, which carries the subject, reqId and result but not the size.
int SessionImpl::setMaxQueueSize(const std::string& subject, int maxQueueSize, unsigned reqId) {
  if (!isValidUtf8(subject)) {
    SS_LOG(kDsLogError, "setMaxQueueSize, subject is not UTF-8, reqId: " << reqId << who());
    return kDsInvalidArgument;
  }
  {
    std::shared_lock<std::shared_mutex> lock(statusLock_);
    if (!accepting(status_)) {
      SS_LOG(kDsLogWarn, "setMaxQueueSize, not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                              << ", subject:" << subject
                                                              << ", maxQueueSize:" << maxQueueSize
                                                              << ",reqId:" << reqId << ",my pid:" << pid_
                                                              << ", state: " << status_);
      return kDsInvalidState;
    }
  }
  PendingData request;
  request.kind = PendingData::kMaxQueueSize;
  request.subject = subject;
  request.maxQueueSize = maxQueueSize;
  request.reqId = reqId;
  if (!post([request = std::move(request)](SessionImpl& self) mutable { self.requestTask(std::move(request)); })) {
    SS_LOG(kDsLogError, "setMaxQueueSize, loop stopped" << who());
    return kDsInvalidState;
  }
  return 0;
}

// Picks the callback that belongs to the request kind, for resource and queue requests that end
// without being sent. Other kinds have their own handling in refuseRequest() and are ignored here.
void SessionImpl::reportQueueOutcome(const PendingData& r, int result) {
  auto cb = lockCallback();
  if (!cb) {
    SS_LOG(kDsLogError, "queue request, callback expired, kind: " << r.kind << ", reqId: " << r.reqId << who());
    return;
  }
  switch (r.kind) {
    case PendingData::kResource: cb->onResourceUpdateConfirm(r.rscId, r.reqId, result); break;
    case PendingData::kSubscribe: cb->onMQSubscribeConfirm(r.subject, r.reqId, result); break;
    case PendingData::kUnsubscribe: cb->onMQUnsubscribeConfirm(r.subject, r.reqId, result); break;
    case PendingData::kPublish: cb->onMQPublishFailed(r.subject, r.reqId, result); break;
    case PendingData::kMaxQueueSize: cb->onMQUpdateMaxQueueSizeConfirm(r.subject, r.reqId, result); break;
    default: break;
  }
}

// Ends a request whose public call returned 0 but whose session no longer accepts requests when
// the task runs. The caller must hold statusLock_, as status_ is read directly. Data and
// broadcasts have no confirmation and are only logged; commands get kCmdResultNotReady, the rest
// kDsInvalidState.
void SessionImpl::refuseRequest(const PendingData& r) {
  switch (r.kind) {
    case PendingData::kData:
      SS_LOG(kDsLogWarn, "send, session not ready, type: " << sessionType_ << ", id: " << uniqueId_
                                                          << ",my pid:" << pid_ << ", state: " << status_);
      return;
    case PendingData::kBroadcast:
      SS_LOG(kDsLogWarn, "broadcast, not ready, type: " << sessionType_ << ", id: " << uniqueId_ << ",my pid:" << pid_
                                                        << ", state: " << status_);
      return;
    case PendingData::kCmd:
    case PendingData::kBroadcastCmd: {
      const char* what = r.kind == PendingData::kCmd ? "sendCmdData" : "broadcastCmdData";
      SS_LOG(kDsLogWarn, what << ", not ready, type: " << sessionType_ << ", id: " << uniqueId_ << ",my pid:" << pid_
                              << ", state: " << status_
                              << (r.kind == PendingData::kBroadcastCmd ? ", reqId: " + std::to_string(r.reqId) : ""));
      if (auto cb = lockCallback()) {
        cb->onSessionCmdDataConfirm(static_cast<CmdDataType>(r.cmdType), r.cmd, r.reqId, kCmdResultNotReady);
      } else {
        SS_LOG(kDsLogError, what << ", callback expired" << who());
      }
      return;
    }
    default:
      SS_LOG(kDsLogWarn, "queue request, not ready, kind: " << r.kind << ", reqId: " << r.reqId << who()
                                                            << ", state: " << status_);
      reportQueueOutcome(r, kDsInvalidState);
      return;
  }
}

// A message's bytes move into its envelope: a kept request is sent as a copy.
void SessionImpl::sendNow(PendingData&& r) {
  // No state is checked here; requestTask() and retransmit() decide when sending is allowed. The
  // request must not be used again, as the payload of data and broadcasts has been moved out.
  switch (r.kind) {
    case PendingData::kData: innerSend(r.toPid, std::move(r.data), r.uniform); break;
    case PendingData::kBroadcast: innerBroadcast(std::move(r.data), r.echo, r.uniform); break;
    case PendingData::kCmd:
      innerSendCmdData(static_cast<CmdDataType>(r.cmdType), r.cmd, r.toPid, r.data, r.reqId);
      break;
    case PendingData::kBroadcastCmd:
      innerBroadcastCmdData(static_cast<CmdDataType>(r.cmdType), r.cmd, r.data, r.reqId, r.echo);
      break;
    case PendingData::kResource: innerSendUpdateResource(r.action, r.rscId, r.data, r.reqId); break;
    case PendingData::kSubscribe: innerSubscribeSubject(r.subject, r.fromSeq, r.reqId, true); break;
    case PendingData::kUnsubscribe: innerSubscribeSubject(r.subject, r.fromSeq, r.reqId, false); break;
    case PendingData::kPublish: innerPublishMessage(r.subject, r.data, r.reqId); break;
    case PendingData::kMaxQueueSize: innerSetMaxQueueSize(r.subject, r.maxQueueSize, r.reqId); break;
    default: break;
  }
}

// Decides on the loop what happens to a request: refused if the session no longer accepts any,
// sent if it is joined with an endpoint and nothing is waiting, parked otherwise. Example: with
// two requests parked, a third one is parked behind them even in Joined, so the order is kept.
void SessionImpl::requestTask(PendingData&& r) {
  std::shared_lock<std::shared_mutex> lock(statusLock_);
  if (!accepting(status_)) {
    refuseRequest(r);
    return;
  }
  // Not ahead of what a recovery parked: that goes out at the end of the
  // snapshot, after the join was confirmed.
  if (status_ == Joined && endpointAvailable_ && pendingDatas_.empty()) {
    // Released before sending, since sendNow() can end in an application callback, for instance
    // when a command's receiver has left.
    lock.unlock();
    sendNow(std::move(r));
    return;
  }
  // Indexed by the request kind, so the entries must follow the order of the kinds: index 3, for
  // example, gives "sendCmdData". A new kind needs an entry here, or the lookup reads past the
  // end.
  static const char* const kWhat[] = {"",         "broadcast",      "broadcastCmdData",   "sendCmdData",
                                      "send",     "setResource",    "publishMessage",     "subscribeSubject_i",
                                      "subscribeSubject_i", "setMaxQueueSize"};
  const char* what = kWhat[r.kind];
  // Selects the queue kinds, which come after kResource in the numbering and have a subject to
  // log.
  if (r.kind > PendingData::kResource)
    SS_LOG(kDsLogWarn, what << ", not available and put data into pending list" << who() << ", state: " << status_
                            << ", reqId: " << r.reqId << ", subject:" << r.subject);
  // The shared lock is still held, so the state cannot change between the decision to park and the
  // parking itself.
  pushPending(std::move(r), what);
}

// Sends a resource change to the root node. Neither this nor the queue requests below are recorded
// in sentDatas_, so checkTimeout() does not watch them; the reqId in the reply is what links it to
// the request.
void SessionImpl::innerSendUpdateResource(int action, const std::string& rscId, const std::string& data,
                                          unsigned reqId) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_RSC_UPDATE);
  auto* body = msg.mutable_resource_update();
  body->set_action(action);
  body->set_request_id(reqId);
  body->set_resource_id(rscId);
  // Removing a resource needs its id alone, so data passed along with a removal is not sent.
  if (action != kResourceRemove) body->set_data(data);
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerSendUpdateResource, dsmsg serialize failed,rscId:" << rscId << ",reqId:" << reqId
                                                                                << ",action:" << action
                                                                                << ",my pid:" << pid_);
    return;
  }
  sendSessionData(withEndpoint(makeRootNodeId(0), endpoint_), 1, false, false, bytes);
}

// Subscriptions are addressed to the switcher node, whereas publishing and the queue limit go to
// the root node. One message type serves both directions, told apart by the subscribe flag.
void SessionImpl::innerSubscribeSubject(const std::string& subject, unsigned fromSeq, unsigned reqId,
                                        bool subscribe) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE);
  auto* body = msg.mutable_mq_subscribe();
  body->set_request_id(reqId);
  body->set_pid(pid_);
  body->set_from_seq(fromSeq);
  body->set_subject(subject);
  body->set_subscribe(subscribe);
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerSubscribeSubject, dsmsg serialize failed,subject:" << subject << ",reqId:" << reqId
                                                                                << ",subscribe:" << subscribe
                                                                                << ",fromSeq:" << fromSeq
                                                                                << ",my pid:" << pid_);
    return;
  }
  sendSessionData(withEndpoint(switcherNodeId_, endpoint_), 1, false, false, bytes);
}

// Sends the message with the sender's pid. The data is copied into the body and not moved as in
// innerSend(), so the request keeps its payload.
void SessionImpl::innerPublishMessage(const std::string& subject, const std::string& data, unsigned reqId) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_MQ_PUBLISH_MESSAGE);
  auto* body = msg.mutable_mq_publish_message();
  body->set_request_id(reqId);
  body->set_pid(pid_);
  body->set_subject(subject);
  body->set_data(data);
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerPublishMessage, dsmsg serialize failed,subject:" << subject << ",reqId:" << reqId
                                                                              << ",my pid:" << pid_);
    return;
  }
  sendSessionData(withEndpoint(makeRootNodeId(0), endpoint_), 1, false, false, bytes);
}

// Sends the new limit for one subject to the root node, using the endpoint that is current at this
// moment.
void SessionImpl::innerSetMaxQueueSize(const std::string& subject, int maxQueueSize, unsigned reqId) {
  dsmsg::Message msg;
  msg.set_version(1);
  msg.set_type(dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE);
  auto* body = msg.mutable_mq_update_max_queue_size();
  body->set_request_id(reqId);
  body->set_subject(subject);
  body->set_pid(pid_);
  body->set_max_queue_size(maxQueueSize);
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    SS_LOG(kDsLogError, "innerSetMaxQueueSize, dsmsg serialize failed,subject:" << subject << ", maxQueueSize:"
                                                                               << maxQueueSize << ",reqId:" << reqId
                                                                               << ",my pid:" << pid_);
    return;
  }
  sendSessionData(withEndpoint(makeRootNodeId(0), endpoint_), 1, false, false, bytes);
}

// Passes a service status on unchanged; session state is not touched. The node ids serve the log
// line alone.
void SessionImpl::handleSessionServiceStatusChanged(uint64_t fromNodeId, uint64_t toNodeId, int status,
                                                    std::string& info) {
  if (auto cb = lockCallback()) {
    cb->onServiceStatusChanged(status, info);
  } else {
    SS_LOG(kDsLogError, "handleSessionServiceStatusChanged, callback expired,type:"
                            << sessionType_ << ",fromNodeId:" << fromNodeId << ",to:" << toNodeId
                            << ",status:" << status << ",info size:" << info.size() << ",id:" << uniqueId_
                            << ",my pid:" << pid_);
  }
}

void SessionImpl::handleResourceUpdateNotify(const ResourceUpdateInfo& update) {
  if (auto cb = lockCallback()) {
    cb->onResourceUpdateNotify(update.resourceId, update.action, update.data);
  } else {
    SS_LOG(kDsLogError, "handleResourceUpdateNotify, callback expired" << who());
  }
}

// The result is passed on without looking for a matching request, so the application has to
// recognise its reqId.
void SessionImpl::handleResourceUpdateConfirm(int result, unsigned reqId, const std::string& rscId) {
  if (auto cb = lockCallback()) {
    cb->onResourceUpdateConfirm(rscId, reqId, result);
  } else {
    SS_LOG(kDsLogError, "handleResourceUpdateConfirm, callback expired" << who());
  }
}

// One confirmation message covers both directions; the flag picks the callback that matches the
// original call.
void SessionImpl::handleMQSubscribeConfirm(int result, unsigned reqId, const std::string& subject, bool subscribe) {
  auto cb = lockCallback();
  if (!cb) {
    SS_LOG(kDsLogError, "handleMQSubscribeConfirm, callback expired" << who());
    return;
  }
  if (subscribe) {
    cb->onMQSubscribeConfirm(subject, reqId, result);
  } else {
    cb->onMQUnsubscribeConfirm(subject, reqId, result);
  }
}

// Delivers a batch one message at a time, in the order of the group. The callback is locked once
// for the whole batch, so it stays alive until the last message even if the application lets go of
// it in between.
void SessionImpl::handleMQMessagesNotify(dsmsg::MQMessageGroup& group) {
  auto cb = lockCallback();
  if (!cb) {
    SS_LOG(kDsLogError, "handleMQMessagesNotify, callback expired" << who());
    return;
  }
  for (auto& m : *group.mutable_messages())
    cb->onMQMessagesNotify(m.subject(), m.seq(), static_cast<int64_t>(m.node_id()), m.pid(), *m.mutable_data());
}

// Reports a publish that the service rejected. Failures found before sending use the same callback
// through reportQueueOutcome(), so the application has one place to handle both.
void SessionImpl::handleMQPublishFailed(int result, unsigned reqId, const std::string& subject) {
  if (auto cb = lockCallback()) {
    cb->onMQPublishFailed(subject, reqId, result);
  } else {
    SS_LOG(kDsLogError, "handleMQPublishFailed, callback expired" << who());
  }
}

// The last argument is unnamed and unused; the application is told the subject, its reqId and the
// result.
void SessionImpl::handleMQUpdateMaxQueueSizeConfirm(int result, unsigned reqId, const std::string& subject, int) {
  if (auto cb = lockCallback()) {
    cb->onMQUpdateMaxQueueSizeConfirm(subject, reqId, result);
  } else {
    SS_LOG(kDsLogError, "handleMQUpdateMaxQueueSizeConfirm, callback expired" << who());
  }
}

}  // namespace velaRtc_ds
