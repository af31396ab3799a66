// Helpers shared by the two signalling channels: the scoped trace of their
// operations, the wrappers that bring callbacks back to the SDK thread, and
// the exception maker.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/signal/conference_signaling_channel_interface.h"

namespace zuv::conference {

inline ExceptionPtr MakeChannelException(int32_t type, const std::string& message) {
  return std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{type}, message);
}

// Scoped trace of one channel operation: "[trace enter][depth] name" when
// constructed, "[trace leave][depth] name, elapse:N" when destroyed. The
// depth counts the open traces of the calling thread.
class SignalingTrace {
 public:
  explicit SignalingTrace(std::string name);
  ~SignalingTrace();
  SignalingTrace(const SignalingTrace&) = delete;
  SignalingTrace& operator=(const SignalingTrace&) = delete;

 private:
  std::string name_;
  int depth_;
  std::chrono::steady_clock::time_point start_;
};

// Posting wrapper: each call posts one SDK-thread task under `location` that
// runs the callback with the argument. The callback is moved out at the first
// call, so a wrapper delivers at most once (copies of it independently).
// Empty callbacks and calls while the SDK thread takes no work do nothing.
template <class... Args>
std::function<void(Args...)> WrapPostOnce(const rtc::Location& location, std::function<void(Args...)> callback) {
  return [location, callback = std::move(callback)](Args... args) mutable {
    if (!callback) return;
    zuv::base::SdkThread::Post(location, [cb = std::move(callback), ... a = std::move(args)]() mutable {
      cb(std::move(a)...);
    });
    callback = nullptr;
  };
}

// Like WrapPostOnce, but posts a copy of the callback at every call.
template <class... Args>
std::function<void(Args...)> WrapPostEach(const rtc::Location& location, std::function<void(Args...)> callback) {
  if (!callback) return [](Args...) {};
  return [location, callback = std::move(callback)](Args... args) {
    zuv::base::SdkThread::Post(location, [cb = callback, ... a = std::move(args)]() mutable { cb(std::move(a)...); });
  };
}

// Run-or-post wrapper: on the SDK thread it calls the callback at once, from
// any other thread it posts the call. At most once per wrapper.
template <class... Args>
std::function<void(Args...)> WrapRunOrPost(const rtc::Location& location, std::function<void(Args...)> callback) {
  return [location, callback = std::move(callback)](Args... args) mutable {
    if (!callback) return;
    std::function<void(Args...)> cb = std::move(callback);
    callback = nullptr;
    if (zuv::base::SdkThread::IsCurrent()) {
      cb(std::move(args)...);
      return;
    }
    zuv::base::SdkThread::Post(location, [cb = std::move(cb), ... a = std::move(args)]() mutable {
      cb(std::move(a)...);
    });
  };
}

}  // namespace zuv::conference

// Location names of the wrapped callbacks of an operation traced as `trace`.
#define VELA_WRAPPED_SUCCESS(trace) ::rtc::Location(trace "->OnSuccess", "Wrapped")
#define VELA_WRAPPED_FAILURE(trace) ::rtc::Location(trace "->OnFailure", "Wrapped")
