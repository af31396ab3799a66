// Binders that run a caller's callback later, as a task of its own on a
// runner's thread, at most once: a bound callback moves the caller's callable
// out on its first call (all copies share it), and does nothing when the
// runner is gone or the callable was already used.
#pragma once

#include <memory>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"

namespace zuv::signal {

using WeakRunner = std::weak_ptr<SignalTaskRunner>;

inline FailureCallback BindFailure(WeakRunner runner, const rtc::Location& from, FailureCallback cb) {
  auto holder = std::make_shared<FailureCallback>(std::move(cb));
  return [runner, from, holder](ExceptionPtr e) {
    auto r = runner.lock();
    if (!r || !*holder) return;
    FailureCallback f = std::move(*holder);
    *holder = nullptr;
    auto ex = std::make_shared<ExceptionPtr>(std::move(e));
    r->Post(from, [f = std::move(f), ex]() { f(std::move(*ex)); });
  };
}

inline SuccessCallback BindSuccess(WeakRunner runner, const rtc::Location& from, SuccessCallback cb) {
  auto holder = std::make_shared<SuccessCallback>(std::move(cb));
  return [runner, from, holder]() {
    auto r = runner.lock();
    if (!r || !*holder) return;
    SuccessCallback f = std::move(*holder);
    *holder = nullptr;
    r->Post(from, [f = std::move(f)]() { f(); });
  };
}

inline MessageCallback BindMessage(WeakRunner runner, const rtc::Location& from, MessageCallback cb) {
  auto holder = std::make_shared<MessageCallback>(std::move(cb));
  return [runner, from, holder](sio::message::ptr m) {
    auto r = runner.lock();
    if (!r || !*holder) return;
    MessageCallback f = std::move(*holder);
    *holder = nullptr;
    r->Post(from, [f = std::move(f), m]() { f(m); });
  };
}

// Posts the acknowledgement handler with a copy of the acknowledgement to the
// runner's thread; delivers at most once.
inline SignalAckCallback BindAckPosted(WeakRunner runner, const rtc::Location& from, SignalAckCallback cb) {
  auto holder = std::make_shared<SignalAckCallback>(std::move(cb));
  return [runner, from, holder](const SignalMessage& ack) {
    auto r = runner.lock();
    if (!r || !*holder) return;
    SignalAckCallback f = std::move(*holder);
    *holder = nullptr;
    r->Post(from, [f = std::move(f), ack]() { f(ack); });
  };
}

// Runs the handler at once on the runner's thread (keeping it), else posts it.
inline SignalAckCallback BindAckInline(WeakRunner runner, const rtc::Location& from, SignalAckCallback cb) {
  auto holder = std::make_shared<SignalAckCallback>(std::move(cb));
  return [runner, from, holder](const SignalMessage& ack) {
    auto r = runner.lock();
    if (!r || !*holder) return;
    if (r->IsCurrent()) {
      (*holder)(ack);
      return;
    }
    SignalAckCallback f = std::move(*holder);
    *holder = nullptr;
    r->Post(from, [f = std::move(f), ack]() { f(ack); });
  };
}

}  // namespace zuv::signal
