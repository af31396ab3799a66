/*
 * Keeps the life cycle that the transports share: a connection moves from kIdle through
 * kConnecting and kConnected to kEnded, or ends early from any phase before. connect(), send() and
 * close() act on atomics in the caller's thread, while transport events are posted to the worker,
 * where the handler is called. Each posted task checks the phase again, because a time-out, a
 * close or a failure may have come first. Tasks and timers hold the connection weakly and do
 * nothing once released_ is set.
 */
#include "mvx_common/connection_core.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace mvx_common {

const char* toString(CloseReason reason) {
  switch (reason) {
    case CloseReason::kLocal: return "local";
    case CloseReason::kPeer: return "peer";
    case CloseReason::kKeepaliveLost: return "keepalive lost";
    case CloseReason::kError: return "error";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "?";
}

const char* toString(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::kTimeout: return "timeout";
    case ConnectFailure::kRefused: return "refused";
    case ConnectFailure::kTls: return "tls";
    case ConnectFailure::kProtocol: return "protocol";
    case ConnectFailure::kOther: return "other";
  }
  return "?";
}

// The token and both timers are built from *worker_, so the worker must not be null and worker_
// has to be declared before them in the class.
ConnectionCore::ConnectionCore(std::shared_ptr<WorkerThread> worker, ConnectOptions options,
                               std::weak_ptr<IConnectionHandler> handler)
    : worker_(std::move(worker)),
      options_(std::move(options)),
      handler_(std::move(handler)),
      token_(*worker_),
      connectTimer_(*worker_),
      keepaliveTimer_(*worker_) {}

ConnectionCore::~ConnectionCore() { shutdownCore(); }

// Ends callbacks while other references may still keep the object alive; locking a weak pointer
// would still succeed then, so tasks test released_ as well.
void ConnectionCore::release() {
  // Set before the token waits: a task that starts afterwards sees it.
  released_ = true;
  shutdownCore();
}

// Runs twice when release() came before the destructor, so each step has to bear repetition.
void ConnectionCore::shutdownCore() {
  token_.reset();
  connectTimer_.stop();
  keepaliveTimer_.stop();
}

int ConnectionCore::connect() {
  if (closeRequested_.load()) return kConnErrState;
  int expected = kIdle;
  // Of several threads calling connect() only one wins the step out of kIdle; the others, and
  // calls after the end, get kConnErrState.
  if (!phase_.compare_exchange_strong(expected, kConnecting)) return kConnErrState;
  VELA_LOG(INFO) << "connection " << vela::base::AddressText(this) << " connecting to " << options_.host << ":"
                 << options_.port << (options_.secure ? " secure" : "") << ", time-out "
                 << options_.connect_timeout_ms << " ms";
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  // The timer starts before the transport, so the limit covers the whole attempt. If it cannot
  // start, nothing was opened and the return value is the only report; the handler hears nothing.
  if (!connectTimer_.start(options_.connect_timeout_ms, false, [weak] {
        if (auto self = weak.lock(); self && !self->released_.load()) self->onConnectTimeout();
      })) {
    phase_ = kEnded;
    return kConnErrClientGone;
  }
  startTransport();
  return kConnOk;
}

int ConnectionCore::send(const void* data, size_t size) {
  if (data == nullptr && size != 0) return kConnErrInvalid;
  if (phase_.load() != kConnected || closeRequested_.load()) return kConnErrState;
  // An empty send succeeds without reaching the transport, but only while connected, as the phase
  // is tested first.
  if (size == 0) return kConnOk;
  return sendTransport(data, size);
}

void ConnectionCore::close() {
  if (closeRequested_.exchange(true)) return;
  const int phase = phase_.load();
  // Nothing is running in these phases, so the handler gets no onClosed. An idle connection
  // becomes kEnded, and a later connect() is refused.
  if (phase == kIdle || phase == kEnded) {
    int idle = kIdle;
    phase_.compare_exchange_strong(idle, kEnded);
    return;
  }
  closeTransport(false);
  // Posted because close() may run on any thread, while the handler is called on the worker.
  postEvent(&ConnectionCore::onLocalClose);
}

template <typename F>
void ConnectionCore::postTask(F&& fn) {
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  worker_->post([weak, fn = std::forward<F>(fn)]() mutable {
    auto self = weak.lock();
    if (self && !self->released_.load()) fn(*self);
  }, &token_);
}

void ConnectionCore::postEvent(void (ConnectionCore::*fn)()) {
  postTask([fn](ConnectionCore& self) { (self.*fn)(); });
}

void ConnectionCore::transportOpened() { postEvent(&ConnectionCore::onOpened); }

void ConnectionCore::transportPong() {
  postTask([](ConnectionCore& self) { self.unansweredPings_ = 0; });
}

// The task owns the bytes, since the transport's buffer may be gone when it runs. The pointer
// given to onData is valid only during that call.
void ConnectionCore::transportData(std::string bytes) {
  postTask([bytes = std::move(bytes)](ConnectionCore& self) {
    if (self.phase_.load() != kConnected || self.closeRequested_.load()) return;
    // Data proves the peer alive as well as a pong does, so a busy connection is not reported lost
    // over late pongs.
    self.unansweredPings_ = 0;
    if (auto handler = self.handler_.lock()) {
      handler->onData(self, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  });
}

// The reason reaches the handler only from kConnected; an end during the handshake becomes
// onConnectFailed with kProtocol.
void ConnectionCore::transportClosed(CloseReason reason) {
  postTask([reason](ConnectionCore& self) {
    // After close() its own onClosed (local) is on its way, even when the
    // transport's end overtook it.
    if (self.phase_.load() == kConnected && !self.closeRequested_.load()) {
      self.endConnected(reason);
    } else if (self.phase_.load() == kConnecting && !self.closeRequested_.load()) {
      self.endConnecting(ConnectFailure::kProtocol);
    }
  });
}

void ConnectionCore::transportFailed(ConnectFailure failure) {
  postTask([failure](ConnectionCore& self) {
    if (self.phase_.load() == kConnecting && !self.closeRequested_.load()) {
      self.endConnecting(failure);
    } else if (self.phase_.load() == kConnected) {
      self.endConnected(CloseReason::kError);
    }
  });
}

void ConnectionCore::onOpened() {
  // An open that arrives after the time-out or after close() is ignored.
  if (phase_.load() != kConnecting || closeRequested_.load()) return;
  connectTimer_.stop();
  phase_ = kConnected;
  unansweredPings_ = 0;
  VELA_LOG(INFO) << "connection " << vela::base::AddressText(this) << " connected";
  if (options_.keepalive_interval_ms > 0) {
    std::weak_ptr<ConnectionCore> weak = weak_from_this();
    keepaliveTimer_.start(options_.keepalive_interval_ms, true, [weak] {
      if (auto self = weak.lock(); self && !self->released_.load()) self->onKeepaliveTick();
    });
  }
  // Called last, with the phase already kConnected, so the handler can call send() from inside
  // onConnected.
  if (auto handler = handler_.lock()) handler->onConnected(*this);
}

void ConnectionCore::onLocalClose() {
  const int phase = phase_.load();
  // If the connection ended before this task ran, the handler already had its final callback and
  // must not get a second.
  if (phase != kConnecting && phase != kConnected) return;
  stopTimers();
  phase_ = kEnded;
  VELA_LOG(INFO) << "connection " << vela::base::AddressText(this) << " closed: " << toString(CloseReason::kLocal);
  if (auto handler = handler_.lock()) handler->onClosed(*this, CloseReason::kLocal);
}

void ConnectionCore::onConnectTimeout() {
  if (phase_.load() != kConnecting || closeRequested_.load()) return;
  // Whatever end the transport reports because of this arrives as a later task, finds kEnded and
  // is dropped.
  closeTransport(true);
  endConnecting(ConnectFailure::kTimeout);
}

void ConnectionCore::onKeepaliveTick() {
  if (phase_.load() != kConnected || closeRequested_.load()) return;
  // The test comes before the next ping, so the last one also gets a full interval to be answered.
  // With 3 misses and a 1000 ms interval, pings leave at 1, 2 and 3 s, and a silent peer is
  // reported lost at 4 s.
  if (unansweredPings_ >= options_.keepalive_misses) {
    closeTransport(true);
    endConnected(CloseReason::kKeepaliveLost);
    return;
  }
  ++unansweredPings_;
  sendPing();
}

void ConnectionCore::endConnected(CloseReason reason) {
  stopTimers();
  // Set before the callback, so that inside onClosed send() returns kConnErrState and close()
  // posts nothing.
  phase_ = kEnded;
  VELA_LOG(INFO) << "connection " << vela::base::AddressText(this) << " closed: " << toString(reason);
  if (auto handler = handler_.lock()) handler->onClosed(*this, reason);
}

void ConnectionCore::endConnecting(ConnectFailure failure) {
  stopTimers();
  phase_ = kEnded;
  VELA_LOG(WARNING) << "connection " << vela::base::AddressText(this) << " to " << options_.host << ":"
                    << options_.port << " failed: " << toString(failure);
  if (auto handler = handler_.lock()) handler->onConnectFailed(*this, failure);
}

// Can run inside a callback of the very timer it stops, as after a connect time-out. It leaves
// token_ alone, so queued tasks still run and find kEnded.
void ConnectionCore::stopTimers() {
  connectTimer_.stop();
  keepaliveTimer_.stop();
}

}  // namespace mvx_common
