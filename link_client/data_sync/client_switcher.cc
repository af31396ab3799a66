/*
 * Keeps one client's link to a data-sync service: it owns a worker thread with an event loop, a
 * registry of sessions, and the identity the service assigns on attach. Incoming bytes are parsed
 * on the transport's calling thread, posted to the worker, told apart by destination kind and
 * message type, and handed to the switcher itself or to the session their endpoint or key names.
 * Outgoing data takes the reverse path, wrapped in an envelope on the worker. stateLock_ guards
 * the state, registryLock_ the session maps, and refsMutex_ the transport and owner callback.
 * Sessions are handed out only while the state is kReady, and cleanup must run to release
 * everything in order.
 */
#include "link_client/data_sync/client_switcher.h"

#include <pthread.h>

#include <future>
#include <utility>
#include <vector>

#include "event_loop/event_loop.h"
#include "link_client/data_sync/ds_logger.h"
#include "link_client/data_sync/node_id.h"
#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"

namespace velaRtc_ds {

// Needs a this pointer, so it works only inside member functions. Tasks posted to the loop and the
// thread body call DS_LOG_OBJ with an explicit object instead. The expression is a stream fragment
// without a leading operator, as in "text" << value.
#define SW_LOG(level, expr) DS_LOG_OBJ(kTagSwitcher, level, this, expr)

namespace {

// The channel map of a list of channels (first entry of an id kept) and the
// id of the last channel of type 1 (0 when none).
template <typename List>
ChannelMap channelMapOf(const List& list, uint64_t* lastBroadcast) {
  ChannelMap map;
  uint64_t last = 0;
  for (const auto& c : list) {
    // The inner cast sign-extends a signed id before it is made unsigned: -2 becomes
    // 0xFFFFFFFFFFFFFFFE. handleSwitcherUpdate converts in the same way, and the two must agree or
    // one channel would get two different ids.
    const uint64_t id = static_cast<uint64_t>(static_cast<int64_t>(c.channel_id()));
    map.emplace(id, c.channel_type());
    // Follows the list, not the map: for the entries (5, type 1), (9, type 2), (8, type 1) the
    // result is 8. A repeated id counts here even though emplace ignored its second entry.
    if (c.channel_type() == 1) last = id;
  }
  if (lastBroadcast) *lastBroadcast = last;
  return map;
}

}  // namespace

// Public factory: callers get the interface only, and the implementation's create is used with its
// default tuning.
std::shared_ptr<ClientSwitcher> ClientSwitcher::create(uint64_t switcherId, const std::string& pid,
                                                       std::shared_ptr<velaRtc_link::DataTransport> transport,
                                                       std::shared_ptr<Callback> callback,
                                                       const SwitcherOptions& options) {
  return ClientSwitcherImpl::create(switcherId, pid, std::move(transport), std::move(callback), options);
}

// The data handler is registered only after the object is owned by a shared pointer, because the
// transport is given shared ownership of it. That is why the constructor does not register itself.
// The transport may be null; updateTransport can supply one later.
std::shared_ptr<ClientSwitcherImpl> ClientSwitcherImpl::create(uint64_t switcherId, const std::string& pid,
                                                               std::shared_ptr<velaRtc_link::DataTransport> transport,
                                                               std::shared_ptr<ClientSwitcher::Callback> callback,
                                                               const SwitcherOptions& options,
                                                               const SwitcherTuning& tuning) {
  std::shared_ptr<ClientSwitcherImpl> made(
      new ClientSwitcherImpl(switcherId, pid, transport, std::move(callback), options, tuning));
  // From here the transport refers to the switcher and the switcher to the transport. Letting go
  // of the last outside pointer does not end that cycle; cleanup does, by calling
  // resetDataHandler.
  if (transport) transport->setDataHandler(std::shared_ptr<velaRtc_link::DataTransport::DataHandler>(made));
  return made;
}

// Starts the worker and returns only once its loop has either initialised or failed to. A tick of
// zero or less falls back to 1000 ms. No shared pointer to the object exists yet, so nothing in
// here may call post, which relies on shared_from_this.
ClientSwitcherImpl::ClientSwitcherImpl(uint64_t switcherId, const std::string& pid,
                                       std::shared_ptr<velaRtc_link::DataTransport> transport,
                                       std::shared_ptr<ClientSwitcher::Callback> callback,
                                       const SwitcherOptions& options, const SwitcherTuning& tuning)
    : switcherId_(switcherId),
      pid_(pid),
      tickMs_(tuning.tickMs > 0 ? tuning.tickMs : 1000),
      transport_(std::move(transport)),
      callback_(std::move(callback)) {
  SW_LOG(kDsLogInfo, "::ClientSwitcherImpl, my pid:" << pid_);
  loop_ = std::make_shared<kev::EventLoop>(0);
  auto loop = loop_;
  // The raw pointer serves only to label log lines from the thread; it is not dereferenced there.
  const void* self = this;
  const std::string pidCopy = pid_;
  // A pointer into this object, used by the thread without holding a reference to it. That works
  // because the id is stored before the promise is set, and the constructor waits for the promise,
  // so the object is still there at the time of the store.
  std::atomic<std::thread::id>* workerId = &workerId_;
  // Shared between the constructor and the thread, so the promise still exists while set_value
  // finishes, even if the constructor has already woken up and returned.
  auto started = std::make_shared<std::promise<bool>>();
  // Only waited on; its value is not read. A failed init therefore still yields an object, one
  // whose loop runs no tasks, and cleanup allows for that case.
  std::future<bool> initialised = started->get_future();
  // The thread keeps its own reference to the loop, so a detached worker
  // outlives the switcher safely; it touches the switcher only through
  // tasks that hold weak references.
  thread_ = std::thread([loop, self, pidCopy, workerId, started] {
    pthread_setname_np(pthread_self(), "ds-switcher");
    // Stored before init, so isWorkerThread already gives the right answer for the first task the
    // loop runs.
    workerId->store(std::this_thread::get_id());
    if (!loop->init()) {
      DS_LOG_OBJ(kTagSwitcher, kDsLogError, self,
                 "ClientSwitcherImpl, init lunch loop failed, exit loop, my pid:" << pidCopy);
      started->set_value(false);
      return;
    }
    started->set_value(true);
    // The cast turns -1 into 4294967295, the largest uint32_t. The call returns once the loop is
    // stopped, and the thread then ends.
    loop->loop(static_cast<uint32_t>(-1));
  });
  // The loop's thread is known before anyone can post or wait on it.
  initialised.wait();
  const int32_t floor = tuning.msgTimeoutFloorMs;
  // The configured timeout can raise the floor but not go below it: with a floor of 5000, an
  // option of 3000 gives 5000 and an option of 8000 gives 8000. Sessions receive this value when
  // they are constructed.
  msgTimeoutInMs_ = options.msgTimeoutInMs >= floor ? options.msgTimeoutInMs : floor;
  nodeMap_.setPid(pid_);
}

// Can run on the worker itself: a posted task holds a strong reference while it runs, and if that
// turns out to be the last one, the object is destroyed at the end of the task.
ClientSwitcherImpl::~ClientSwitcherImpl() {
  SW_LOG(kDsLogInfo, "~ClientSwitcherImpl, my pid:" << pid_);
  // An owner that never called cleanup: stop the loop and let the thread go
  // (joined when possible, detached on the worker itself).
  if (thread_.joinable()) {
    if (loop_ && !loop_->isStopped()) loop_->stop();
    // A thread that joins itself fails with a deadlock error, and destroying a std::thread that is
    // still joinable terminates the process. On the worker the only way out is therefore to
    // detach.
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      try {
        thread_.join();
      } catch (...) {
        thread_.detach();
      }
    }
  }
}

// Decides between running in place and queueing in sendOnWorker, and between detaching and joining
// in cleanup. The id is atomic because the worker writes it and other threads read it.
bool ClientSwitcherImpl::isWorkerThread() const { return std::this_thread::get_id() == workerId_.load(); }

SwitcherState ClientSwitcherImpl::state() const {
  std::shared_lock<std::shared_mutex> lock(stateLock_);
  return state_;
}

// Returns a copy taken under the lock, so the caller's transport stays alive through its call even
// if cleanup or updateTransport drops the member meanwhile, and no lock is held while the
// transport runs.
std::shared_ptr<velaRtc_link::DataTransport> ClientSwitcherImpl::transport() const {
  std::lock_guard<std::mutex> lock(refsMutex_);
  return transport_;
}

// Null once cleanup has taken the callback, so each use tests it first. The copy lets the owner be
// called with refsMutex_ released, which leaves the owner free to call back into the switcher.
std::shared_ptr<ClientSwitcher::Callback> ClientSwitcherImpl::ownerCallback() const {
  std::lock_guard<std::mutex> lock(refsMutex_);
  return callback_;
}

// Queues fn for the worker; true means the loop accepted it, not that it ran. The task holds only
// a weak reference, so a queued task does not prolong the switcher's life, and it is skipped
// silently if the switcher has gone. Must be called while a shared pointer owns the object.
bool ClientSwitcherImpl::post(std::function<void(ClientSwitcherImpl&)> fn) {
  std::weak_ptr<ClientSwitcherImpl> weak = shared_from_this();
  return loop_->post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  }) == 0;
}

// Unlike post, this hands fn to the loop with no reference to the switcher around it, so whatever
// fn captures must stay valid until it has run.
bool ClientSwitcherImpl::runOnWorker(std::function<void()> fn) { return loop_->sync(std::move(fn)) == 0; }

size_t ClientSwitcherImpl::sessionCount() const {
  std::shared_lock<std::shared_mutex> lock(registryLock_);
  return sessions_.size();
}

// Counts index entries, including those whose session has already been destroyed, because the
// index holds weak references. The number can therefore differ from sessionCount.
size_t ClientSwitcherImpl::endpointCount() const {
  std::shared_lock<std::shared_mutex> lock(registryLock_);
  return sessionEndpoints_.size();
}

// Tells whether an entry exists, not whether its session is still alive;
// fetchSessionWithEndpointId answers the latter.
bool ClientSwitcherImpl::endpointIndexed(uint32_t endpoint) const {
  std::shared_lock<std::shared_mutex> lock(registryLock_);
  return sessionEndpoints_.count(endpoint) > 0;
}

// ---------------------------------------------------------------- registry

std::shared_ptr<Session> ClientSwitcherImpl::getSession(int sessionType, const std::string& uniqueId) {
  // The length is in bytes, not characters. With the limit of 128 named in the log text, 43
  // characters of three bytes each make 129 bytes and are refused, while exactly 128 bytes pass.
  if (uniqueId.size() > kMaxUniqueIdLength) {
    SW_LOG(kDsLogError, "getSession, uniqueId too long(max=128),sessionType:" << sessionType << ",current size:"
                                                                               << uniqueId.size() << ",uniqueId:"
                                                                               << uniqueId << ",my pid:" << pid_);
    return nullptr;
  }
  if (!isValidUtf8(uniqueId)) {
    SW_LOG(kDsLogError, "getSession, uniqueId is not UTF-8,sessionType:" << sessionType << ",size:"
                                                                          << uniqueId.size() << ",my pid:" << pid_);
    return nullptr;
  }
  {
    // This block ends before registryLock_ is taken, so the two locks are not nested here. The gap
    // this leaves is covered by the closed_ test under the registry lock.
    std::shared_lock<std::shared_mutex> lock(stateLock_);
    if (state_ != kReady) {
      SW_LOG(kDsLogError, "getSession, switcher not ready,sessionType:" << sessionType << ",uniqueId:" << uniqueId
                                                                         << ",my pid:" << pid_);
      return nullptr;
    }
  }
  // Exclusive from lookup to insertion: two threads asking for the same new key would otherwise
  // both miss it, and each would create a session.
  std::unique_lock<std::shared_mutex> lock(registryLock_);
  // A cleanup that ran since the check above has emptied the registry for
  // good; nothing may be added behind it.
  if (closed_.load()) return nullptr;
  const SessionKey key{sessionType, uniqueId};
  auto it = sessions_.find(key);
  // A session the service closed only waits for its removal; whoever asks
  // for the key now gets a new one, which that removal leaves alone.
  if (it != sessions_.end() && !it->second->closedByService()) return it->second;
  SW_LOG(kDsLogInfo, "getSession,new, sessionType: " << sessionType << ", uniqueId: " << uniqueId
                                                     << (it != sessions_.end() ? ", replacing a closed one" : "")
                                                     << ",my pid:" << pid_);
  // The session copies the node ids as they are now; a later attach confirm passes it the new ones
  // through recover. It also gets the switcher's loop, so both work on one thread.
  auto session = std::make_shared<SessionImpl>(sessionType, uniqueId, pid_, nodeId_.load(), switcherNodeId_.load(),
                                               loop_, shared_from_this(), msgTimeoutInMs_, tickMs_);
  session->start();
  // Assignment by index overwrites a closed session under the same key. An emplace would leave the
  // old object in place and the caller would hold a session the registry doesn't know.
  sessions_[key] = session;
  return session;
}

// Removes the session from the registry at once, on the calling thread. A key that is not there
// counts as success, so destroying twice returns 0 both times. The whole change happens under one
// exclusive lock, so no lookup sees the session in one map and not in another.
int ClientSwitcherImpl::destroySession(int sessionType, const std::string& uniqueId) {
  std::unique_lock<std::shared_mutex> lock(registryLock_);
  const SessionKey key{sessionType, uniqueId};
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    SW_LOG(kDsLogInfo, "destroySession, not existed, sessionType: " << sessionType << ", uniqueId: " << uniqueId
                                                                     << ",my pid:" << pid_);
    return 0;
  }
  auto session = it->second;
  // By the object, not by its endpoint: the worker indexes an announced
  // session under this lock before it gives the session its endpoint, so
  // the endpoint read here may not be the one indexed yet.
  for (auto ep = sessionEndpoints_.begin(); ep != sessionEndpoints_.end();) {
    if (ep->second.lock() == session) {
      ep = sessionEndpoints_.erase(ep);
    } else {
      ++ep;
    }
  }
  // Cut off before the registry lets go: a message handler on the worker may still hold its own
  // reference to the session and go on using it after this returns.
  session->setCallback(nullptr);
  sessions_.erase(it);
  serverCreated_.erase(key);
  SW_LOG(kDsLogInfo, "destroySession, sessionType: " << sessionType << ", uniqueId: " << uniqueId
                                                     << ", sessions size: " << sessions_.size()
                                                     << ", session_endpoints size: " << sessionEndpoints_.size()
                                                     << ",my pid:" << pid_);
  return 0;
}

// Main route from a wire message to its session. The result is null in two cases: no entry for the
// endpoint, or an entry whose session has been destroyed. Only the first is logged here, so
// callers test for null and log for themselves.
std::shared_ptr<SessionImpl> ClientSwitcherImpl::fetchSessionWithEndpointId(uint32_t endpointId) {
  std::shared_lock<std::shared_mutex> lock(registryLock_);
  auto it = sessionEndpoints_.find(endpointId);
  if (it == sessionEndpoints_.end()) {
    SW_LOG(kDsLogWarn, "fetchSessionWithEndpointId, not existed, endpoint: " << endpointId << ",my pid:" << pid_);
    return nullptr;
  }
  return it->second.lock();
}

// Finds by key and, unlike getSession, also returns a session the service has closed.
// handleSessionClosed depends on that to recognise a repeated close.
std::shared_ptr<SessionImpl> ClientSwitcherImpl::fetchSession(int sessionType, const std::string& uniqueId) {
  std::shared_lock<std::shared_mutex> lock(registryLock_);
  auto it = sessions_.find(SessionKey{sessionType, uniqueId});
  if (it == sessions_.end()) {
    SW_LOG(kDsLogWarn, "fetchSession, not existed, sessionType: " << sessionType << ", uniqueId: " << uniqueId
                                                                  << ",my pid:" << pid_);
    return nullptr;
  }
  return it->second;
}

// Swaps the transport on the worker, so the change keeps its place among the queued messages and
// sends. A return of 0 means the swap is queued, not done. A null transport is accepted: the old
// one is unbound, and sends are then logged and dropped until another arrives.
int ClientSwitcherImpl::updateTransport(std::shared_ptr<velaRtc_link::DataTransport> transport) {
  if (!post([transport](ClientSwitcherImpl& self) {
        auto old = self.transport();
        DS_LOG_OBJ(kTagSwitcher, kDsLogInfo, &self,
                   "updateTransport, transport:" << static_cast<const void*>(transport.get()) << ",transport_:"
                                                 << static_cast<const void*>(old.get()) << ",my pid:" << self.pid_);
        // An update queued before a cleanup runs after it: binding the fresh
        // transport then would make it and the switcher hold each other
        // for good. The cleanup marks the switcher closed before it takes
        // the transport, so a close seen after the binding is undone here.
        if (transport != old && !self.closed_.load()) {
          // The old transport is unhooked first, so it no longer feeds messages to the switcher
          // once the new one is in place.
          if (old) old->resetDataHandler();
          {
            std::lock_guard<std::mutex> lock(self.refsMutex_);
            self.transport_ = transport;
          }
          if (transport)
            transport->setDataHandler(
                std::shared_ptr<velaRtc_link::DataTransport::DataHandler>(self.shared_from_this()));
          // Second look at the flag, after the binding. If cleanup set it between the first test
          // and here, it may have taken the old transport and missed this one, so the new binding
          // is removed again. With only the first test, the pair would stay bound.
          if (self.closed_.load()) {
            if (transport) transport->resetDataHandler();
            std::lock_guard<std::mutex> lock(self.refsMutex_);
            self.transport_.reset();
          }
        }
        // Reached even if the transport is the same object as before: the call itself says the
        // link has changed, so each session is told that its endpoint is unavailable. The sessions
        // that the next attach confirm lists are brought back through recover.
        std::shared_lock<std::shared_mutex> lock(self.registryLock_);
        for (auto& [key, session] : self.sessions_) {
          DS_LOG_OBJ(kTagSwitcher, kDsLogInfo, &self,
                     "updateTransport, set ep unavailable, type:" << key.type << ",id:" << key.uniqueId
                                                                  << ",my pid:" << self.pid_);
          session->setEndpointUnavailable();
        }
      })) {
    SW_LOG(kDsLogError, "updateTransport, loop stopped,my pid:" << pid_);
    return kDsInvalidState;
  }
  return 0;
}

// Final shutdown, callable from any thread including the worker. The order matters: refuse new
// work, cut the transport and owner loose, empty the registry, stop the sessions, report what is
// outstanding, then end the loop. A second call returns 0 at once, possibly while the first is
// still at work.
int ClientSwitcherImpl::cleanup() {
  SW_LOG(kDsLogInfo, "cleanup, my pid:" << pid_);
  // Once only: two owners' threads racing here would both join the worker.
  if (cleanedUp_.exchange(true)) return 0;
  {
    std::unique_lock<std::shared_mutex> lock(stateLock_);
    // From here getSession and the send paths refuse. No method here leads out of kClosed again:
    // an attach confirm moves only kNotReady to kReady.
    state_ = kClosed;
  }
  // Must come before the registry is emptied. getSession and handleSessionCreated test this flag
  // while holding registryLock_, so a session they add is either in the map in time to be swept up
  // below, or not added at all.
  closed_.store(true);
  std::shared_ptr<velaRtc_link::DataTransport> transport;
  std::shared_ptr<ClientSwitcher::Callback> callback;
  {
    std::lock_guard<std::mutex> lock(refsMutex_);
    // Moved out under the lock and released outside it, since dropping the last reference runs a
    // destructor that should not meet a held refsMutex_. After this, ownerCallback returns null
    // and later events no longer reach the owner.
    transport = std::move(transport_);
    callback = std::move(callback_);
  }
  // Breaks the cycle in which the transport holds the switcher as its handler while the switcher
  // holds the transport.
  if (transport) transport->resetDataHandler();
  transport.reset();
  callback.reset();

  // Out of the registry under its lock, stopped after it is released: a
  // session's timer may be running a callback whose owner calls back into
  // the registry, and cancelling waits for it.
  std::vector<std::shared_ptr<SessionImpl>> sessions;
  {
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    for (auto& [key, session] : sessions_) sessions.push_back(session);
    sessions_.clear();
    sessionEndpoints_.clear();
    serverCreated_.clear();
  }
  for (auto& s : sessions) s->stop();

  // Every outstanding request gets its one outcome on the worker thread,
  // before the loop ends; afterwards the sessions report nothing.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto abandonAll = [sessions, reported] {
    // The closure may run twice, once as a posted task and once directly after the join. The flag
    // is shared by its copies, so the second run does nothing and no request gets two outcomes.
    if (reported->exchange(true)) return;
    for (auto& s : sessions) s->abandon();
  };
  if (loop_ && !loop_->isStopped()) {
    if (isWorkerThread()) {
      // Already on the worker: a posted task might not run before the loop stops, and waiting for
      // it here would block the thread that has to run it. So the outcomes are given in place, and
      // the thread is detached because it cannot join itself.
      abandonAll();
      loop_->stop();
      if (thread_.joinable()) thread_.detach();
    } else {
      // Posted before the stop, so that the outcomes are given on the worker, where the sessions'
      // other events are handled. The join then waits for the thread to finish before the caller
      // gets control back.
      loop_->post(abandonAll);
      loop_->stop();
      if (thread_.joinable()) {
        try {
          thread_.join();
        } catch (...) {
          SW_LOG(kDsLogWarn, "cleanup, stop loop exception,my pid:" << pid_);
        }
      }
      // A loop that never ran (its start failed) ran no task: the worker is
      // gone, so the outcomes are given here.
      abandonAll();
    }
  } else {
    // The loop has already stopped, so the outcomes are given on the calling thread. The thread
    // object is not joined in this branch; the destructor sees to that.
    abandonAll();
  }
  return 0;
}

// ---------------------------------------------------------------- wire out

void ClientSwitcherImpl::sendEnvelope(const char* what, uint64_t from, uint64_t to, int priority, bool echo,
                                      bool uniform, std::string&& payload, const SendWhere& where) {
  // One copy serves the whole call, so the null test and the send concern the same transport even
  // if it is swapped meanwhile. The method returns nothing: a missing transport, a failed
  // serialisation and a refused send show up only in the log, tagged with the two labelled numbers
  // in where.
  auto transport = this->transport();
  if (!transport) {
    SW_LOG(kDsLogError, what << ", transport is null," << where.first << ":" << where.a << "," << where.second
                             << ":" << where.b << ",my pid:" << pid_);
    return;
  }
  hxmsg::Message envelope;
  envelope.set_type(hxmsg::kData);
  auto* data = envelope.mutable_data();
  // The priority travels twice: inside the envelope, and as an argument to sendData for the local
  // transport.
  data->set_priority(static_cast<uint32_t>(priority));
  data->set_uniform(uniform);
  data->set_echo(echo);
  data->set_extra_flag(false);
  data->set_from(from);
  data->set_to(to);
  data->set_payload(std::move(payload));
  std::string bytes;
  if (!envelope.SerializeToString(&bytes)) {
    SW_LOG(kDsLogError, what << ", hxmsg serialize failed," << where.first << ":" << where.a << ","
                             << where.second << ":" << where.b << ",my pid:" << pid_);
    return;
  }
  const int res = transport->sendData(static_cast<uint32_t>(priority), std::move(bytes));
  if (res != 0)
    SW_LOG(kDsLogError, what << ", sendData failed, res: " << res << "," << where.first << ":" << where.a << ","
                             << where.second << ":" << where.b << ",my pid:" << pid_);
}

// Runs on the worker, either in place or as a queued task. It therefore checks the state itself:
// the switcher may have been closed between the caller's request and this moment, and the data is
// then dropped with a log line.
void ClientSwitcherImpl::sendSessionDataNow(uint64_t to, uint32_t endpoint, int priority, bool echo, bool uniform,
                                            std::string&& data) {
  const SendWhere where{"to", to, "endPointId", endpoint};
  {
    std::shared_lock<std::shared_mutex> lock(stateLock_);
    if (state_ != kReady) {
      SW_LOG(kDsLogError, "sendSessionData, switcher not ready: " << state_ << ",to:" << to << ",endPointId:"
                                                                   << endpoint << ",my pid:" << pid_);
      return;
    }
  }
  // The sender address is put together at send time rather than when the caller asked, so data
  // queued across a new attach carries the node id valid now. The destination is used just as the
  // caller gave it.
  const uint64_t from = withEndpoint(nodeId_.load(), endpoint);
  sendEnvelope("sendSessionData", from, to, priority, echo, uniform, std::move(data), where);
}

// Counterpart of sendSessionDataNow for traffic that belongs to the switcher rather than to a
// session. Both addresses use the switcher's own endpoint, and there is a broadcast form.
void ClientSwitcherImpl::sendSwitcherDataNow(uint64_t toNodeId, bool broadcast, int priority, bool echo,
                                             bool uniform, std::string&& data) {
  const SendWhere where{"toNodeId", toNodeId, "broadcast", broadcast ? 1u : 0u};
  {
    std::shared_lock<std::shared_mutex> lock(stateLock_);
    if (state_ != kReady) {
      SW_LOG(kDsLogError, "sendSwitcherData, switcher not ready,toNodeId:" << toNodeId << ",broadcast:" << broadcast
                                                                           << ",my pid:" << pid_);
      return;
    }
  }
  const uint32_t ep = switcherEndpointId_.load();
  const uint64_t from = withEndpoint(nodeId_.load(), ep);
  // For a broadcast toNodeId is ignored except in the log, and the channel id is used whole,
  // without an endpoint. Otherwise the receiver is addressed at the same endpoint number as the
  // sender. The channel field is neither atomic nor locked; it relies on being read and written on
  // the worker.
  const uint64_t to = broadcast ? defaultBroadcastChannelId_ : withEndpoint(toNodeId, ep);
  sendEnvelope("sendSwitcherData", from, to, priority, echo, uniform, std::move(data), where);
}

// The sessions send from their tasks on the worker: those go out in place,
// in the order they are made, instead of as one more queued task (and one
// more turn of the loop) each.
template <typename Send>
int ClientSwitcherImpl::sendOnWorker(Send&& send) {
  if (isWorkerThread()) {
    // Keeps the result in line with the queued path, where a loop that takes no more tasks also
    // gives kDsInvalidState.
    if (loop_->isStopped()) return kDsInvalidState;
    send(*this);
    return 0;
  }
  // A 0 from here means queued, and a 0 from the branch above means attempted; neither confirms
  // delivery. A send made on the worker goes out during the current task, so it can overtake sends
  // that other threads queued earlier.
  return post(std::forward<Send>(send)) ? 0 : kDsInvalidState;
}

int ClientSwitcherImpl::sendSessionData(uint64_t to, uint32_t endpoint, int priority, bool echo, bool uniform,
                                        std::string&& data) {
  // The bytes are moved into the closure, since a reference to the caller's string would dangle
  // once this returns and the task is still queued. The lambda is mutable so that it can move them
  // on again, which is why it may run only once.
  return sendOnWorker([to, endpoint, priority, echo, uniform, data = std::move(data)](
                          ClientSwitcherImpl& self) mutable {
    self.sendSessionDataNow(to, endpoint, priority, echo, uniform, std::move(data));
  });
}

int ClientSwitcherImpl::sendSwitcherData(uint64_t toNodeId, bool broadcast, int priority, bool echo, bool uniform,
                                         std::string&& data) {
  return sendOnWorker([toNodeId, broadcast, priority, echo, uniform, data = std::move(data)](
                          ClientSwitcherImpl& self) mutable {
    self.sendSwitcherDataNow(toNodeId, broadcast, priority, echo, uniform, std::move(data));
  });
}

// Sends bytes that are already complete, without building an envelope, and on the calling thread
// rather than the worker. The result tells only whether the switcher was ready: -1 if not, 0 in
// the other cases, with transport trouble left to the log.
int ClientSwitcherImpl::sendData_w(uint32_t priority, std::string&& bytes) {
  {
    std::shared_lock<std::shared_mutex> lock(stateLock_);
    if (state_ != kReady) {
      SW_LOG(kDsLogError, "sendData_w, switcher not ready: " << state_ << ",my pid:" << pid_);
      return -1;
    }
  }
  auto transport = this->transport();
  if (!transport) {
    SW_LOG(kDsLogError, "sendData_w, transport is null,my pid:" << pid_);
    return 0;
  }
  const int res = transport->sendData(priority, std::move(bytes));
  if (res != 0) SW_LOG(kDsLogError, "sendData_w, failed, res: " << res << ",my pid:" << pid_);
  return 0;
}

// ---------------------------------------------------------------- wire in

void ClientSwitcherImpl::onRecvData(int, const std::string& bytes) {
  auto envelope = std::make_shared<hxmsg::Message>();
  if (!envelope->ParseFromString(bytes)) {
    SW_LOG(kDsLogError, "OnRecvData, hxmsg parse failed,my pid:" << pid_);
    return;
  }
  // Held by shared pointer, so storing the task does not copy the message. The result of post is
  // ignored: once the loop takes no more tasks, incoming messages are dropped.
  post([envelope](ClientSwitcherImpl& self) { self.handleEnvelope(*envelope); });
}

void ClientSwitcherImpl::handleEnvelope(hxmsg::Message& envelope) {
  const hxmsg::Data& data = envelope.data();
  SW_LOG(kDsLogDebug, "OnRecvData, msg type: " << envelope.type() << ", from: " << data.from() << ", to: "
                                               << data.to() << ",my pid:" << pid_);
  // Envelopes of other types end here with no more than the debug line above.
  if (envelope.type() != hxmsg::kData) return;
  // The destination alone selects the route: a terminal node id means the message is for one
  // client, a channel id means it went to a group of receivers.
  const NodeIdType kind = getIdType(data.to());
  if (kind == kTerminalNodeId) {
    handleMessage(data.from(), data.to(), data.extra_flag(), data.payload());
  } else if (kind == kChannelId) {
    handleChannelMessage(data.from(), data.to(), data.extra_flag(), data.payload());
  } else {
    SW_LOG(kDsLogError, "OnRecvData, unexpected id type: " << kind << ",my pid:" << pid_);
  }
}

// Handles messages addressed to this one client. The endpoint is taken from the destination, since
// that is where the sender named the session it wants to reach.
void ClientSwitcherImpl::handleMessage(uint64_t from, uint64_t to, bool, const std::string& payload) {
  dsmsg::Message msg;
  if (!msg.ParseFromString(payload)) {
    SW_LOG(kDsLogError, "handleMessage, dsmsg parse failed,from:" << from << ",to:" << to << ",my pid:" << pid_);
    return;
  }
  // The attach confirm is exempt because it is the message that brings the node id. Before the
  // first one, nodeId_ holds nothing to compare with, and after a new attach the id may differ
  // from the stored one. handleAttachUserConfirm compares the pid instead.
  if (msg.type() != dsmsg::TYPE_ATTACH_USER_CONFIRM && !isSameNode(to, nodeId_.load())) {
    SW_LOG(kDsLogError, "handleMessage, msg not for me, to: " << to << ",from:" << from << ", node_id: "
                                                              << nodeId_.load() << ",my pid:" << pid_);
    return;
  }
  const uint32_t endpoint = getEndpoint(to);
  SW_LOG(kDsLogDebug, "handleMessage, msg type: " << msg.type() << ",from:" << from << ",to:" << to
                                                  << ",my pid:" << pid_);
  dispatch(false, from, to, endpoint, msg);
}

// Handles messages sent to a channel. There is no test for "is this mine", since the destination
// is the channel and not a node.
void ClientSwitcherImpl::handleChannelMessage(uint64_t from, uint64_t to, bool, const std::string& payload) {
  dsmsg::Message msg;
  if (!msg.ParseFromString(payload)) {
    SW_LOG(kDsLogError, "handleChannelMessage, dsmsg parse failed,from:" << from << ",to:" << to
                                                                         << ",my pid:" << pid_);
    return;
  }
  // Taken from the sender, unlike in handleMessage: the destination is a channel here, so the
  // sender's endpoint number is what selects the local session.
  const uint32_t endpoint = getEndpoint(from);
  SW_LOG(kDsLogDebug, "handleChannelMessage, msg type: " << msg.type() << ", from: " << from << ", to: " << to
                                                         << ",my pid:" << pid_);
  dispatch(true, from, to, endpoint, msg);
}

// A handler's return leaves the method, while a break falls through to the "unexpected msg type"
// line at the end. Confirms of attach, detach, join, leave, close and command data answer one
// client, so on a channel they take the break: a join confirm arriving there is logged and changes
// nothing.
void ClientSwitcherImpl::dispatch(bool onChannel, uint64_t from, uint64_t to, uint32_t endpoint,
                                  dsmsg::Message& msg) {
  const char* who = onChannel ? "handleChannelMessage" : "handleMessage";
  switch (msg.type()) {
    case dsmsg::TYPE_ATTACH_USER_CONFIRM:
      if (onChannel) break;
      return handleAttachUserConfirm(endpoint, msg);
    case dsmsg::TYPE_DETACH_USER_CONFIRM:
      if (onChannel) break;
      return handleDetachUserConfirm(endpoint, msg);
    case dsmsg::TYPE_NODE_MAP_UPDATE:
      return handleNodeMapUpdate(endpoint, msg);
    case dsmsg::TYPE_SESSION_CREATED:
      // The body is tested here rather than in the handler because handleSessionCreated takes the
      // inner message: handleAttachUserConfirm calls it too, with entries from its session list.
      // The same holds for SESSION_CLOSED below.
      if (msg.body_case() != dsmsg::Message::kSessionCreated) {
        SW_LOG(kDsLogError, (onChannel ? "handleSessionCreated, msg has no session_created,from:"
                                       : "handleSessionCreated, no session_created,from:")
                                << from << ",to:" << to << ",my pid:" << pid_);
        return;
      }
      return handleSessionCreated(msg.session_created());
    case dsmsg::TYPE_JOIN_SESSION_CONFIRM:
      if (onChannel) break;
      return handleJoinSessionConfirm(endpoint, msg);
    case dsmsg::TYPE_LEAVE_SESSION_CONFIRM:
      if (onChannel) break;
      return handleLeaveSessionConfirm(endpoint, msg);
    case dsmsg::TYPE_CLOSE_SESSION_CONFIRM:
      if (onChannel) break;
      return handleCloseSessionConfirm(endpoint, msg);
    case dsmsg::TYPE_SESSION_CLOSED:
      if (msg.body_case() != dsmsg::Message::kSessionClosed) {
        SW_LOG(kDsLogError, (onChannel ? "handleSessionClosed, msg has no session_closed,from:"
                                       : "handleSessionClosed, no session_closed,from:")
                                << from << ",to:" << to << ",my pid:" << pid_);
        return;
      }
      return handleSessionClosed(msg.session_closed());
    case dsmsg::TYPE_SESSION_CMD_DATA_CONFIRM:
      if (onChannel) break;
      return handleSessionCmdDataConfirm(endpoint, msg);
    case dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION:
      return handleSessionCmdDataNotification(endpoint, onChannel, msg);
    case dsmsg::TYPE_SESSION_DATA:
      return handleSessionData(from, to, endpoint, onChannel, msg);
    case dsmsg::TYPE_NODE_MAP_SNAPSHOT:
      return handleNodeMapSnapshot(endpoint, msg);
    case dsmsg::TYPE_JOIN_GROUP_CONFIRM:
    case dsmsg::TYPE_LEAVE_GROUP_CONFIRM:
    case dsmsg::TYPE_GROUP_CREATED:
    case dsmsg::TYPE_GROUP_DESTROYED:
      // Four group types share one handler. The session gets the whole message, so telling them
      // apart is left to it.
      return handleSessionMessageGroupMessage(from, endpoint, msg);
    case dsmsg::TYPE_SWITCHER_UPDATE:
      return handleSwitcherUpdate(from, to, msg);
    case dsmsg::TYPE_SERVICE_STATUS:
      return handleSessionServiceStatusChanged(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_RSC_UPDATE_NOTIFY:
      return handleResourceUpdateNotify(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_RSC_UPDATE_CONFIRM:
      return handleResourceUpdateConfirm(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY:
      return handleResourceUpdateGroupNotify(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_MQ_SUBSCRIBE_CONFIRM:
      return handleMQSubscribeConfirm(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY:
      return handleMQMessagesNotify(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_MQ_PUBLISH_FAILED:
      return handleMQPublishFailed(from, to, endpoint, msg);
    case dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE_CONFIRM:
      return handleMQUpdateMaxQueueSizeConfirm(from, to, endpoint, msg);
    default:
      break;
  }
  SW_LOG(kDsLogError, who << ", unexpected msg type: " << msg.type() << ",from:" << from << ",to:" << to
                          << ",my pid:" << pid_);
}

// ---------------------------------------------------------------- attach

void ClientSwitcherImpl::handleAttachUserConfirm(uint32_t endpoint, const dsmsg::Message& msg) {
  // The type field and the filled body are separate on the wire, so a message can claim one type
  // and carry another body. Reading the absent body would give default values, with an empty pid
  // and a result of 0, hence the test comes first.
  if (msg.body_case() != dsmsg::Message::kAttachUserConfirm) {
    SW_LOG(kDsLogError, "handleAttachUserConfirm, no attach_user_confirm,endpoint:" << endpoint << ",my pid:"
                                                                                    << pid_);
    return;
  }
  const auto& confirm = msg.attach_user_confirm();
  uint64_t broadcastChannel = 0;
  ChannelMap channels = channelMapOf(confirm.channels(), &broadcastChannel);
  // Stands in for the node id check that handleMessage skips for this type: a confirm meant for
  // another pid must not replace this client's identity.
  if (confirm.pid() != pid_) {
    SW_LOG(kDsLogError, "handleAttachUserConfirm, pid not match,endpoint:" << endpoint << ", reason:"
                                                                           << confirm.reason() << ", pid:"
                                                                           << confirm.pid() << ",my pid:" << pid_);
    return;
  }
  if (confirm.result() != 0) {
    SW_LOG(kDsLogError, "handleAttachUserConfirm, failed, result: " << confirm.result() << ", pid: " << confirm.pid()
                                                                    << ",endpoint:" << endpoint << ", reason:"
                                                                    << confirm.reason() << ",my pid:" << pid_);
    // The state is left as it was, so a later successful confirm can still make the switcher
    // ready.
    if (auto cb = ownerCallback()) cb->onError(static_cast<int>(confirm.result()));
    return;
  }
  // Stored before any session is recovered or created below, since both steps pass these ids on.
  // Atomics are used because getSession reads them from the owner's threads.
  nodeId_.store(confirm.node_id());
  switcherEndpointId_.store(static_cast<uint32_t>(confirm.endpoint_id()));
  switcherNodeId_.store(confirm.switcher_node_id());
  attachExtra_ = confirm.extra_id();
  channels_ = std::move(channels);
  // A confirm without a type 1 channel leaves the earlier default broadcast channel in use instead
  // of setting it to 0.
  if (broadcastChannel != 0) defaultBroadcastChannelId_ = broadcastChannel;

  std::map<SessionKey, dsmsg::SessionCreated> listed;
  // The service's list is compared with the registry. If sessions 1 and 2 are held here and the
  // service lists 2 and 3, then 2 is recovered, 1 is closed and 3 is created. A key listed twice
  // keeps its first entry.
  for (const auto& s : confirm.sessions()) listed.emplace(SessionKey{s.session_type(), s.session_key()}, s);
  std::map<SessionKey, dsmsg::SessionClosed> toClose;
  {
    std::shared_lock<std::shared_mutex> lock(registryLock_);
    for (auto& [key, session] : sessions_) {
      // Closed by the service and awaiting its removal: a listed one of
      // that key is announced as new below, an unlisted one is done.
      if (session->closedByService()) continue;
      auto it = listed.find(key);
      if (it != listed.end()) {
        uint64_t sessionBroadcast = 0;
        ChannelMap sessionChannels = channelMapOf(it->second.channels(), &sessionBroadcast);
        session->recover(nodeId_.load(), switcherNodeId_.load(), static_cast<uint32_t>(it->second.endpoint_id()),
                         sessionBroadcast, sessionChannels);
        // What is recovered leaves the list, so the entries remaining after the loop are the ones
        // to announce as new.
        listed.erase(it);
      } else {
        // A close message is built for a session the service no longer lists, so that its end
        // takes the same path as one the service reports itself. It is only collected here:
        // handleSessionClosed locks the registry again, which must not happen while this thread
        // already holds that lock.
        dsmsg::SessionClosed closed;
        closed.set_session_type(key.type);
        closed.set_session_key(key.uniqueId);
        toClose.emplace(key, std::move(closed));
      }
    }
  }
  bool becameReady = false;
  {
    std::unique_lock<std::shared_mutex> lock(stateLock_);
    // The switcher may have been cleaned up, or detached, while this ran; the owner is then told
    // nothing, and the collected creations and closures are dropped.
    if (state_ == kClosed) {
      SW_LOG(kDsLogWarn, "handleAttachUserConfirm, already closed, state: " << state_ << ",endpoint:" << endpoint
                                                                            << ", reason:" << confirm.reason()
                                                                            << ",my pid:" << pid_);
      return;
    }
    // Only the first successful attach passes here. A confirm after a reconnect finds kReady, so
    // onReady is not repeated.
    if (state_ == kNotReady) {
      state_ = kReady;
      becameReady = true;
    }
  }
  // Called with stateLock_ released and the state already kReady, so the owner can call getSession
  // from inside onReady. It also comes before the sessions below are announced, so the owner
  // learns it is ready before it hears of them.
  if (becameReady)
    if (auto cb = ownerCallback()) cb->onReady();
  for (auto& [key, created] : listed) {
    SW_LOG(kDsLogInfo, "handleAttachUserConfirm, add session: " << key.type << ", uniqueId: " << key.uniqueId
                                                                << ",endpoint:" << endpoint << ",my pid:" << pid_);
    // If the owner asked for the same key during onReady, this finds that session and gives it the
    // announced endpoint instead of making a second one.
    handleSessionCreated(created);
  }
  for (auto& [key, closed] : toClose) {
    SW_LOG(kDsLogInfo, "handleAttachUserConfirm, del session: " << key.type << ", uniqueId: " << key.uniqueId
                                                                << ",endpoint:" << endpoint << ",my pid:" << pid_);
    handleSessionClosed(closed);
  }
  SW_LOG(kDsLogInfo, "handleAttachUserConfirm, pid: " << pid_ << ", result: " << 0 << ",endpoint:" << endpoint
                                                      << ", reason:" << confirm.reason() << ",my pid:" << pid_);
}

// Closes the switcher for new sessions and for sends, but only by its state. The sessions, the
// transport and the worker stay until cleanup is called, which still does its full work
// afterwards. A mismatched pid or a nonzero result changes nothing.
void ClientSwitcherImpl::handleDetachUserConfirm(uint32_t, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kDetachUserConfirm) {
    SW_LOG(kDsLogError, "handleDetachUserConfirm, no detach_user_confirm,my pid:" << pid_);
    return;
  }
  const auto& confirm = msg.detach_user_confirm();
  if (confirm.pid() != pid_) {
    SW_LOG(kDsLogError, "handleDetachUserConfirm, pid not match, pid: " << confirm.pid() << ",my pid:" << pid_);
    return;
  }
  if (confirm.result() != 0) {
    SW_LOG(kDsLogError, "handleDetachUserConfirm, failed, result: " << confirm.result() << ", pid: "
                                                                    << confirm.pid() << ",my pid:" << pid_);
    return;
  }
  std::unique_lock<std::shared_mutex> lock(stateLock_);
  if (state_ == kClosed) {
    SW_LOG(kDsLogWarn, "handleDetachUserConfirm, already closed, state: " << state_ << ",my pid:" << pid_);
    return;
  }
  state_ = kClosed;
}

// ---------------------------------------------------------------- routing

void ClientSwitcherImpl::handleNodeMapUpdate(uint32_t endpoint, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kNodeMapUpdate) {
    SW_LOG(kDsLogError, "handleNodeMapUpdate, node_map_update,endpointId:" << endpoint << ",my pid:" << pid_);
    return;
  }
  // The switcher has an endpoint of its own beside those of its sessions. Updates for that one
  // change its own node map; others go to the session indexed under the endpoint.
  if (endpoint == switcherEndpointId_.load()) {
    nodeMap_.handleNodeMapUpdate(msg);
    return;
  }
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogWarn, "handleNodeMapUpdate, session not existed, endpointId: " << endpoint << ",my pid:" << pid_);
    return;
  }
  session->handleNodeMapUpdate(msg);
}

void ClientSwitcherImpl::handleNodeMapSnapshot(uint32_t endpoint, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kNodeMapSnapshot) {
    SW_LOG(kDsLogError, "handleNodeMapSnapshot, no node_map_snapshot,endpointId: " << endpoint << ",my pid:"
                                                                                   << pid_);
    return;
  }
  // Split in the same way as handleNodeMapUpdate, so that a snapshot and the updates around it
  // reach the same map.
  if (endpoint == switcherEndpointId_.load()) {
    SW_LOG(kDsLogInfo, "handleNodeMapSnapshot, node_map_snapshot: " << msg.node_map_snapshot().items_size()
                                                                    << ",endpointId:" << endpoint << ",my pid:"
                                                                    << pid_);
    nodeMap_.handleNodeMapSnapshot(msg);
    return;
  }
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogWarn, "handleNodeMapSnapshot, session not existed, endpointId: " << endpoint << ",my pid:"
                                                                                  << pid_);
    return;
  }
  session->handleNodeMapSnapshot(msg);
}

// Used for a live announcement and for each unknown session in an attach confirm. It finds or
// creates the session, indexes its endpoint under the registry lock, then passes on the details
// with the lock released. onSessionCreate is called even if the owner had already made the session
// through getSession.
void ClientSwitcherImpl::handleSessionCreated(const dsmsg::SessionCreated& created) {
  const SessionKey key{created.session_type(), created.session_key()};
  const uint32_t endpoint = static_cast<uint32_t>(created.endpoint_id());
  std::shared_ptr<SessionImpl> session;
  uint64_t broadcastChannel = 0;
  ChannelMap channels;
  {
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    // Tested under the lock for the same reason as in getSession: after cleanup has emptied the
    // registry nothing may be added to it.
    if (closed_.load()) return;
    auto it = sessions_.find(key);
    // The service makes a session again after closing it: the closed object
    // is not reused (its removal is queued and takes only that object).
    const bool replacing = it != sessions_.end() && it->second->closedByService();
    if (it == sessions_.end() || replacing) {
      // Limits how many sessions the service can make this client hold. Sessions the owner creates
      // through getSession are not counted. A replacement is let through, since it takes over a
      // key that sessions_ already holds. At the limit the announcement is logged and dropped, and
      // the owner is not told.
      if (!replacing && serverCreated_.size() >= kMaxServerSessions) {
        SW_LOG(kDsLogError, "handleSessionCreated, too many sessions created by the service, max: "
                                << kMaxServerSessions << ", sessionType: " << key.type << ", uniqueId: "
                                << key.uniqueId << ",my pid:" << pid_);
        return;
      }
      if (key.uniqueId.size() > kMaxUniqueIdLength) {
        SW_LOG(kDsLogError, "handleSessionCreated, uniqueId too long(max=128),sessionType:"
                                << key.type << ",current size:" << key.uniqueId.size() << ",my pid:" << pid_);
        return;
      }
      SW_LOG(kDsLogInfo, "handleSessionCreated, new session, sessionType: "
                             << key.type << ", uniqueId: " << key.uniqueId << ",endpointId:" << endpoint
                             << (replacing ? ", replacing a closed one" : "") << ",my pid:" << pid_);
      session = std::make_shared<SessionImpl>(key.type, key.uniqueId, pid_, nodeId_.load(), switcherNodeId_.load(),
                                              loop_, shared_from_this(), msgTimeoutInMs_, tickMs_);
      session->start();
      sessions_[key] = session;
      // Remembers the key for the limit above; destroySession, postRemoval and cleanup take it out
      // again.
      serverCreated_.insert(key);
    } else {
      session = it->second;
      SW_LOG(kDsLogInfo, "handleSessionCreated, session existed, sessionType: " << key.type << ", uniqueId: "
                                                                                << key.uniqueId << ",endpointId:"
                                                                                << endpoint << ",my pid:" << pid_);
    }
    // The service's announcement names the session's endpoint now.
    if (session) sessionEndpoints_[endpoint] = session;
    channels = channelMapOf(created.channels(), &broadcastChannel);
  }
  if (!session) {
    SW_LOG(kDsLogError, "handleSessionCreated, fails to create session,sessionType: "
                            << key.type << ", uniqueId: " << key.uniqueId << ",endpointId:" << endpoint
                            << ",my pid:" << pid_);
    return;
  }
  // Runs without registryLock_, because the session and the owner may call back into the registry.
  // An announcement for a known session comes through here as well and refreshes its endpoint and
  // channels.
  session->handleSessionCreated(endpoint, broadcastChannel, channels, created.custom_session_data());
  // The groups come after the session's own announcement, and the owner is told last, so by the
  // time onSessionCreate runs the session has been handed its endpoint, channels and groups.
  for (const auto& group : created.groups()) session->handleMessageGroupCreated(group);
  if (auto cb = ownerCallback()) {
    cb->onSessionCreate(key, created.custom_session_data());
  } else {
    SW_LOG(kDsLogError, "handleSessionCreated, callback is null,sessionType: " << key.type << ", uniqueId: "
                                                                               << key.uniqueId << ",endpointId:"
                                                                               << endpoint << ",my pid:" << pid_);
  }
}

// Ends a session in two steps: it is marked and reported now, and taken out of the registry by a
// later task. In between, getSession for the same key returns a new session because the old one is
// marked.
void ClientSwitcherImpl::handleSessionClosed(const dsmsg::SessionClosed& closed) {
  const SessionKey key{closed.session_type(), closed.session_key()};
  SW_LOG(kDsLogInfo, "handleSessionClosed,type:" << key.type << ",uniqueId:" << key.uniqueId << ",my pid:" << pid_);
  auto session = fetchSession(key.type, key.uniqueId);
  if (session) {
    // A second SessionClosed queued before the removal finds the session
    // idle: it is reported once.
    if (session->markClosedByService()) {
      // The session learns of the close before the owner does, so an owner that looks at it from
      // onSessionClose sees one that has already handled it.
      session->handleSessionClosed();
      if (auto cb = ownerCallback()) {
        cb->onSessionClose(session->getSessionKey(), 0);
      } else {
        SW_LOG(kDsLogError, "handleSessionClosed, callback is null,type:" << key.type << ",uniqueId:"
                                                                          << key.uniqueId << ",my pid:" << pid_);
      }
    } else {
      SW_LOG(kDsLogError, "handleSessionClosed, duplicate, already reported,type:" << key.type << ",uniqueId:"
                                                                              << key.uniqueId << ",my pid:"
                                                                              << pid_);
    }
    // Queued for a duplicate close too. The later of the two removals finds the registry entry
    // gone or held by another object and leaves it alone.
    postRemoval(session);
  } else {
    SW_LOG(kDsLogError, "handleSessionClosed, session not existed,type:" << key.type << ",uniqueId:" << key.uniqueId
                                                                         << ",my pid:" << pid_);
  }
}

void ClientSwitcherImpl::postRemoval(const std::shared_ptr<SessionImpl>& closed) {
  // By the object, not the key: the owner may destroy the closed session
  // and the service (or the owner) make the key anew before this runs.
  std::weak_ptr<SessionImpl> weak = closed;
  post([weak](ClientSwitcherImpl& self) {
    auto session = weak.lock();
    // A session that has been destroyed is no longer in sessions_, which holds strong references,
    // so there is no registry entry left to remove.
    if (!session) return;
    std::unique_lock<std::shared_mutex> lock(self.registryLock_);
    // The endpoint may have been given to another session since the close. The entry is erased
    // only if it is stale or points to this very session, so the newer one stays reachable.
    auto ep = self.sessionEndpoints_.find(session->endpoint());
    if (ep != self.sessionEndpoints_.end()) {
      auto indexed = ep->second.lock();
      if (!indexed || indexed == session) self.sessionEndpoints_.erase(ep);
    }
    session->setCallback(nullptr);
    const SessionKey key = session->getSessionKey();
    auto it = self.sessions_.find(key);
    // Suppose the owner called getSession from onSessionClose: the key now leads to the new
    // session, the comparison fails, and both that session and its place in serverCreated_ remain.
    if (it == self.sessions_.end() || it->second != session) return;
    self.sessions_.erase(it);
    self.serverCreated_.erase(key);
  });
}

// Completes a join the client asked for. On success the endpoint is indexed first and the session
// told second, so that messages for the endpoint can already be routed when the session hears the
// result.
void ClientSwitcherImpl::handleJoinSessionConfirm(uint32_t endpoint, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kJoinSessionConfirm) {
    SW_LOG(kDsLogError, "handleJoinSessionConfirm, msg has no join_session_confirm,endpoint:" << endpoint
                                                                                              << ",my pid:" << pid_);
    return;
  }
  const auto& confirm = msg.join_session_confirm();
  const uint32_t sessionEndpoint = static_cast<uint32_t>(confirm.endpoint_id());
  // Looked up by key, not endpoint: this confirm may be what first gives the session its endpoint,
  // so the index may have no entry for it yet.
  auto session = fetchSession(confirm.session_type(), confirm.session_key());
  if (!session) {
    SW_LOG(kDsLogError, "handleJoinSessionConfirm, session not existed,type:" << confirm.session_type()
                                                                              << ",uniqueId:" << confirm.session_key()
                                                                              << ",endpointId:" << sessionEndpoint
                                                                              << ",my pid:" << pid_);
    return;
  }
  ChannelMap channels;
  uint64_t broadcastChannel = 0;
  if (confirm.result() == 0) {
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    // The lookup above released its lock, and destroySession may have run on another thread since.
    // Indexing without this second check would bring back an endpoint for a session the registry
    // no longer holds. Comparing the object also catches a new session made under the same key.
    auto it = sessions_.find(SessionKey{confirm.session_type(), confirm.session_key()});
    if (it == sessions_.end() || it->second != session) {
      SW_LOG(kDsLogError, "handleJoinSessionConfirm, session has been destroyed, sessionType:"
                              << confirm.session_type() << ", uniqueId: " << confirm.session_key()
                              << ",endpointId:" << sessionEndpoint << ",my pid:" << pid_);
      return;
    }
    // A confirmed join names the session's endpoint now; an older entry for
    // that endpoint (a session that has gone) gives way.
    if (sessionEndpoint != 0) sessionEndpoints_[sessionEndpoint] = session;
    channels = channelMapOf(confirm.channels(), &broadcastChannel);
  }
  SW_LOG(kDsLogInfo, "handleJoinSessionConfirm, switcher_id: " << switcherId_ << ", sessionType: "
                                                               << confirm.session_type() << ", uniqueId: "
                                                               << confirm.session_key() << ",endpointId:"
                                                               << sessionEndpoint << ", userData size: "
                                                               << confirm.custom_session_data().size()
                                                               << ", result: " << confirm.result() << ",my pid:"
                                                               << pid_);
  // Called for a failed join too, so that the session can settle the request. The channel map is
  // then empty, the broadcast channel is 0, and the index has not been touched.
  session->handleJoinSessionConfirm(static_cast<int>(confirm.result()), sessionEndpoint, broadcastChannel, channels,
                                    confirm.custom_session_data());
}

// Passes the result of a leave to the session, then drops its endpoint from the index. The session
// itself stays in the registry under its key, so a later getSession returns the same object.
void ClientSwitcherImpl::handleLeaveSessionConfirm(uint32_t endpoint, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kLeaveSessionConfirm) {
    SW_LOG(kDsLogError, "handleLeaveSessionConfirm, msg has no leave_session_confirm,endpointId:" << endpoint
                                                                                                  << ",my pid:"
                                                                                                  << pid_);
    return;
  }
  const auto& confirm = msg.leave_session_confirm();
  auto session = fetchSession(confirm.session_type(), confirm.session_key());
  if (!session) {
    SW_LOG(kDsLogError, "handleLeaveSessionConfirm, session not existed, endpointId: " << endpoint << ",my pid:"
                                                                                       << pid_);
    return;
  }
  SW_LOG(kDsLogInfo, "handleLeaveSessionConfirm, switcher_id: " << switcherId_ << ", endpointId: " << endpoint
                                                                << ", result: " << confirm.result() << ",my pid:"
                                                                << pid_);
  // Read before the session handles the confirm, since handling it may change the endpoint the
  // session reports, and the index entry to erase is the one in use until now.
  const uint32_t sessionEndpoint = session->endpoint();
  session->handleLeaveSessionConfirm(static_cast<int>(confirm.result()));
  // Success alone is not enough: the session must also have ended up Idle. If it is in another
  // state after the confirm, its endpoint may still be needed and stays indexed.
  if (confirm.result() == 0 && session->status() == Idle) {
    // A confirmed leave ends the session's use of its endpoint.
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    auto ep = sessionEndpoints_.find(sessionEndpoint);
    // The comparison protects a different session that has been indexed under this endpoint number
    // in the meantime. handleCloseSessionConfirm checks the same way.
    if (ep != sessionEndpoints_.end() && ep->second.lock() == session) sessionEndpoints_.erase(ep);
  }
}

void ClientSwitcherImpl::handleCloseSessionConfirm(uint32_t endpoint, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kCloseSessionConfirm) {
    SW_LOG(kDsLogError, "handleCloseSessionConfirm, msg has no close_session_confirm,endpointId:" << endpoint
                                                                                                  << ",my pid:"
                                                                                                  << pid_);
    return;
  }
  const auto& confirm = msg.close_session_confirm();
  auto session = fetchSession(confirm.session_type(), confirm.session_key());
  if (!session) {
    SW_LOG(kDsLogError, "handleCloseSessionConfirm, session not existed, type:"
                            << confirm.session_type() << ",uniqueId:" << confirm.session_key()
                            << ",endpointId:" << endpoint << ",my pid:" << pid_);
    return;
  }
  SW_LOG(kDsLogInfo, "handleCloseSessionConfirm, switcher_id: " << switcherId_ << ",type:" << confirm.session_type()
                                                                << ",uniqueId:" << confirm.session_key()
                                                                << ", endpointId: " << endpoint << ", result: "
                                                                << confirm.result() << ",my pid:" << pid_);
  const uint32_t sessionEndpoint = session->endpoint();
  // The status before the confirm decides, not the one after: only a session that was really
  // waiting for its close gives up the endpoint. A stray or late confirm reaches the session but
  // leaves the index alone.
  const SessionStatus before = session->status();
  session->handleCloseSessionConfirm(static_cast<int>(confirm.result()));
  if (before == Closing) {
    std::unique_lock<std::shared_mutex> lock(registryLock_);
    auto ep = sessionEndpoints_.find(sessionEndpoint);
    if (ep != sessionEndpoints_.end() && ep->second.lock() == session) sessionEndpoints_.erase(ep);
  }
}

void ClientSwitcherImpl::handleSessionCmdDataConfirm(uint32_t endpoint, dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kSessionCmdDataConfirm) {
    SW_LOG(kDsLogError, "handleSessionCmdDataConfirm, msg has no session_cmd_data_confirm,endpointId: "
                            << endpoint << ",my pid:" << pid_);
    return;
  }
  // Found by endpoint, since this handler has no session key to go by. After the endpoint has been
  // dropped by a leave, close or removal, late replies end here with a log line.
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogError, "handleSessionCmdDataConfirm, session not existed, endpointId: " << endpoint << ",my pid:"
                                                                                         << pid_);
    return;
  }
  // The mutable accessors hand over the message's own strings, so the session can take them
  // without a copy; msg is not read again afterwards. The body test above has to come first,
  // because in protobuf a mutable accessor for a different oneof member clears the one that is
  // set.
  auto* c = msg.mutable_session_cmd_data_confirm();
  session->handleSessionCmdDataConfirm(static_cast<CmdDataType>(c->cmd_type()), *c->mutable_cmd(), c->req_id(),
                                       static_cast<int>(c->result()));
}

// The broadcast flag comes from the route, not from the message: true if it came in on a channel,
// false if it was addressed to this client. The session is passed the flag along with the command.
void ClientSwitcherImpl::handleSessionCmdDataNotification(uint32_t endpoint, bool broadcast, dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kSessionCmdDataNoti) {
    SW_LOG(kDsLogError, "handleSessionCmdDataNotification, msg has no session_cmd_data_noti,endpointId: "
                            << endpoint << ",my pid:" << pid_);
    return;
  }
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogError, "handleSessionCmdDataNotification, session not existed, endpointId: " << endpoint
                                                                                              << ",my pid:" << pid_);
    return;
  }
  auto* n = msg.mutable_session_cmd_data_noti();
  SW_LOG(kDsLogDebug, "handleSessionCmdDataNotification, msg reqId: " << n->req_id() << ", cmdType: "
                                                                      << n->cmd_type() << ", cmd size: "
                                                                      << n->cmd().size() << ", data size: "
                                                                      << n->data().size() << ", fromPid: "
                                                                      << n->from_pid() << ",endpointId:" << endpoint
                                                                      << ",my pid:" << pid_);
  session->handleSessionCmdData(n->from_pid(), static_cast<CmdDataType>(n->cmd_type()), *n->mutable_cmd(),
                                n->req_id(), broadcast, *n->mutable_data());
}

// Carries plain session data, sent to this client or on a channel. The payload is passed as the
// message's own string to spare a copy, so nothing here may read it after the call.
void ClientSwitcherImpl::handleSessionData(uint64_t from, uint64_t to, uint32_t endpoint, bool broadcast,
                                           dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kSessionCommonData) {
    SW_LOG(kDsLogError, "handleSessionData, msg has no session_common_data,from:" << from << ",endpointId:"
                                                                                  << endpoint << ",my pid:" << pid_);
    return;
  }
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogError, "handleSessionData, session not existed,from:" << from << ",endpointId:" << endpoint
                                                                       << ",my pid:" << pid_);
    return;
  }
  SW_LOG(kDsLogDebug, "handleSessionData, msg from: " << from << ", fromNodeId: " << clearEndpoint(from)
                                                      << ", broadcast: " << broadcast << ",endpointId:" << endpoint
                                                      << ",my pid:" << pid_);
  // The endpoint has done its work in finding the session, so the sender is passed on as a bare
  // node id. The destination stays whole.
  session->handleSessionData(clearEndpoint(from), to, broadcast, *msg.mutable_session_common_data()->mutable_data());
}

// Does not test the body, unlike its neighbours, since it serves several message types. The sender
// is also passed on with its endpoint still in it.
void ClientSwitcherImpl::handleSessionMessageGroupMessage(uint64_t from, uint32_t endpoint,
                                                          const dsmsg::Message& msg) {
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogError, "handleSessionMessageGroupMessage, session not existed,from:" << from << ",endpointId:"
                                                                                      << endpoint << ",my pid:"
                                                                                      << pid_);
    return;
  }
  SW_LOG(kDsLogDebug, "handleSessionMessageGroupMessage, from: " << from << ", endpointId: " << endpoint
                                                                 << ",my pid:" << pid_);
  session->handleMessageGroupMessage(from, msg);
}

// One message can assign channels to the switcher and to several sessions. With own endpoint 3,
// the updates (3, channel 10), (5, channel 11) and (5, channel 12) give the switcher channel 10,
// and session 5 gets one call with 11 and 12 in that order.
void ClientSwitcherImpl::handleSwitcherUpdate(uint64_t from, uint64_t to, const dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kSwitcherUpdate) {
    SW_LOG(kDsLogWarn, "handleSwitcherUpdate, !has_switcher_update,from:" << from << ",to:" << to << ",my pid:"
                                                                          << pid_);
    return;
  }
  const uint32_t ownEndpoint = switcherEndpointId_.load();
  ChannelMap mine;
  std::map<uint32_t, std::vector<ChannelAssignment>> perEndpoint;
  for (const auto& update : msg.switcher_update().updates()) {
    if (!update.has_channel()) {
      SW_LOG(kDsLogWarn, "handleSwitcherUpdate, !has_channel,from:" << from << ",to:" << to << ",endpointId:"
                                                                    << update.endpoint_id() << ",group_id:"
                                                                    << update.group_id() << ",my pid:" << pid_);
      // An entry without a channel is passed over, and the rest of the message still counts.
      continue;
    }
    const uint32_t ep = static_cast<uint32_t>(update.endpoint_id());
    if (ep == ownEndpoint) {
      mine.emplace(static_cast<uint64_t>(static_cast<int64_t>(update.channel().channel_id())),
                   update.channel().channel_type());
    } else {
      // Grouped first and applied later, so each session sees its assignments together. The group
      // id is kept for sessions, while the switcher's own entries have no use for it.
      perEndpoint[ep].push_back(ChannelAssignment{update.channel().channel_type(),
                                                  static_cast<uint64_t>(static_cast<int64_t>(update.channel().channel_id())),
                                                  update.group_id()});
    }
  }
  // Takes the first type 1 channel in the map's own order, then stops. If there is none, the
  // previous default broadcast channel remains in use.
  for (const auto& [id, type] : mine) {
    if (type == 1) {
      defaultBroadcastChannelId_ = id;
      break;
    }
  }
  // Replaces the earlier set rather than adding to it: a channel that is not in this update is no
  // longer in channels_.
  channels_ = std::move(mine);
  for (const auto& [ep, updates] : perEndpoint) {
    auto session = fetchSessionWithEndpointId(ep);
    if (!session) {
      SW_LOG(kDsLogWarn, "handleSwitcherUpdate, session not found,from:" << from << ",to:" << to << ",endpointId:"
                                                                         << ep << ",my pid:" << pid_);
      continue;
    }
    session->applyChannelAssignments(updates);
  }
}

// Shared opening of the handlers below: it checks the body, finds the session, and returns from
// the calling method if either fails. It reads msg, from and endpoint from the caller and declares
// session in the caller's scope, so it cannot be wrapped in a block of its own and can be used
// once per function. The missing argument must be a string literal, because it is joined to the
// text around it.
#define ROUTE_TO_SESSION(name, bodyCase, missing)                                                             \
  if (msg.body_case() != dsmsg::Message::bodyCase) {                                                          \
    SW_LOG(kDsLogError, #name ", " missing ",from:" << from << ",endpoint:" << endpoint << ",my pid:" << pid_); \
    return;                                                                                                   \
  }                                                                                                           \
  auto session = fetchSessionWithEndpointId(endpoint);                                                        \
  if (!session) {                                                                                             \
    SW_LOG(kDsLogError, #name ", session not found,from:" << from << ",endpoint:" << endpoint << ",my pid:"    \
                                                            << pid_);                                         \
    return;                                                                                                   \
  }

// Reports a change in the state of the service behind a session. The checks match those of
// ROUTE_TO_SESSION, with log texts of their own. As with session data, the sender is reduced to
// its node id.
void ClientSwitcherImpl::handleSessionServiceStatusChanged(uint64_t from, uint64_t to, uint32_t endpoint,
                                                           dsmsg::Message& msg) {
  if (msg.body_case() != dsmsg::Message::kServiceStatus) {
    SW_LOG(kDsLogError, "handleSessionServiceStatusChanged, msg has no service_status,from:"
                            << from << ",endpointId:" << endpoint << ",my pid:" << pid_);
    return;
  }
  auto session = fetchSessionWithEndpointId(endpoint);
  if (!session) {
    SW_LOG(kDsLogError, "handleSessionServiceStatusChanged, session not existed,from:" << from << ",endpointId:"
                                                                                       << endpoint << ",my pid:"
                                                                                       << pid_);
    return;
  }
  auto* s = msg.mutable_service_status();
  session->handleSessionServiceStatusChanged(clearEndpoint(from), to, s->status(), *s->mutable_data());
}

// Hands a single resource change to the session. The group form below uses the same session
// method, so a change to how one update is treated applies to both.
void ClientSwitcherImpl::handleResourceUpdateNotify(uint64_t from, uint64_t, uint32_t endpoint,
                                                    const dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleResourceUpdateNotify, kResourceUpdate, "not resource update")
  const auto& u = msg.resource_update();
  SW_LOG(kDsLogInfo, "handleResourceUpdateNotify, from: " << from << ", endpoint: " << endpoint << ",my pid:" << pid_
                                                          << ", action: " << u.action() << ", request_id: "
                                                          << u.request_id() << ", resource_id: " << u.resource_id());
  session->handleResourceUpdateNotify(ResourceUpdateInfo{u.action(), u.request_id(), u.resource_id(), u.data()});
}

// Answers a resource update; the request id is passed along with the result so that the session
// can match it to its request.
void ClientSwitcherImpl::handleResourceUpdateConfirm(uint64_t from, uint64_t, uint32_t endpoint,
                                                     const dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleResourceUpdateConfirm, kResourceUpdateConfirm, "not resource update confirm")
  const auto& c = msg.resource_update_confirm();
  SW_LOG(kDsLogInfo, "handleResourceUpdateConfirm, from: " << from << ", endpoint: " << endpoint << ",my pid:"
                                                           << pid_ << ", request_id: " << c.request_id()
                                                           << ", resource_id: " << c.resource_id()
                                                           << ", result: " << c.result());
  session->handleResourceUpdateConfirm(c.result(), c.request_id(), c.resource_id());
}

// Unpacks a batch: each update goes to the session as if it had arrived alone, in the order of the
// message. An empty batch does nothing.
void ClientSwitcherImpl::handleResourceUpdateGroupNotify(uint64_t from, uint64_t, uint32_t endpoint,
                                                         const dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleResourceUpdateGroupNotify, kResourceUpdateGroup, "not resource update group")
  for (const auto& u : msg.resource_update_group().updates()) {
    session->handleResourceUpdateNotify(ResourceUpdateInfo{u.action(), u.request_id(), u.resource_id(), u.data()});
    SW_LOG(kDsLogInfo, "handleResourceUpdateGroupNotify, from: " << from << ", endpoint: " << endpoint
                                                                 << ",my pid:" << pid_ << ", action: " << u.action()
                                                                 << ", request_id: " << u.request_id()
                                                                 << ", resource_id: " << u.resource_id());
  }
}

// Serves both directions: the subscribe flag in the confirm tells whether it answers a subscribe
// or an unsubscribe, so the session needs it together with the subject.
void ClientSwitcherImpl::handleMQSubscribeConfirm(uint64_t from, uint64_t, uint32_t endpoint,
                                                  const dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleMQSubscribeConfirm, kMqSubscribeConfirm, "not mq_subscribe_confirm")
  const auto& c = msg.mq_subscribe_confirm();
  SW_LOG(kDsLogInfo, "handleMQSubscribeConfirm, from: " << from << ", endpoint: " << endpoint << ",my pid:" << pid_
                                                        << ", request_id: " << c.request_id() << ", subject: "
                                                        << c.subject() << ", subscribe: " << c.subscribe()
                                                        << ", result: " << c.result());
  session->handleMQSubscribeConfirm(c.result(), c.request_id(), c.subject(), c.subscribe());
}

void ClientSwitcherImpl::handleMQMessagesNotify(uint64_t from, uint64_t, uint32_t endpoint, dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleMQMessagesNotify, kMqMessagesNotify, "not mq_messages_notify")
  auto* g = msg.mutable_mq_messages_notify();
  // Logged before the hand-over, since the session receives the body by mutable reference and may
  // empty it while taking the messages.
  SW_LOG(kDsLogInfo, "handleMQMessagesNotify, from: " << from << ", endpoint: " << endpoint << ",my pid:" << pid_
                                                      << ", subject: " << g->subject() << ", max_queue_size: "
                                                      << g->max_queue_size() << ", message count: "
                                                      << g->messages_size());
  session->handleMQMessagesNotify(*g);
}

// Reports a publish that did not work. dispatch has no case for a publish that succeeded, so
// hearing nothing here is not a confirmation of its own.
void ClientSwitcherImpl::handleMQPublishFailed(uint64_t from, uint64_t, uint32_t endpoint,
                                               const dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleMQPublishFailed, kMqPublishFailed, "not mq_publish_failed")
  const auto& f = msg.mq_publish_failed();
  SW_LOG(kDsLogInfo, "handleMQPublishFailed, from: " << from << ", endpoint: " << endpoint << ",my pid:" << pid_
                                                     << ", request_id: " << f.request_id() << ", subject: "
                                                     << f.subject() << ", result: " << f.result());
  session->handleMQPublishFailed(f.result(), f.request_id(), f.subject());
}

void ClientSwitcherImpl::handleMQUpdateMaxQueueSizeConfirm(uint64_t from, uint64_t, uint32_t endpoint,
                                                           const dsmsg::Message& msg) {
  ROUTE_TO_SESSION(handleMQUpdateMaxQueueSizeConfirm, kMqUpdateMaxQueueSizeConfirm,
                   "not mq_update_max_queue_size_confirm")
  const auto& c = msg.mq_update_max_queue_size_confirm();
  SW_LOG(kDsLogInfo, "handleMQUpdateMaxQueueSizeConfirm, from: " << from << ", endpoint: " << endpoint
                                                                 << ",my pid:" << pid_ << ", request_id: "
                                                                 << c.request_id() << ", subject: " << c.subject()
                                                                 << ", max_queue_size: " << c.max_queue_size()
                                                                 << ", result: " << c.result());
  // The queue size in the confirm goes along with the result, so the session can work from the
  // value the service names rather than from the one it asked for.
  session->handleMQUpdateMaxQueueSizeConfirm(c.result(), c.request_id(), c.subject(), c.max_queue_size());
}

}  // namespace velaRtc_ds
