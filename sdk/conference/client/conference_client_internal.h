// Helpers shared by the source files of ConferenceClientImpl.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "sdk/base/sdk_thread.h"

namespace zuv::conference {

// Type codes of the client's failures.
inline constexpr int32_t kErrorRemoteControl = 1000;
inline constexpr int32_t kErrorRequest = 3001;
inline constexpr int32_t kErrorUnsupported = 3004;
inline constexpr int32_t kErrorTimeout = 4001;

// A callback that queues `callback` with its argument on
// "zuv-sdk-app-observer-queue" (logged "SdkThread::Post2App from:" `name`).
// Each copy delivers at most once; an empty callback is never called.
template <class Arg>
std::function<void(Arg)> WrapLoggedResultCallback(std::string name, std::function<void(Arg)> callback) {
  return [name = std::move(name), callback = std::move(callback)](Arg value) mutable {
    if (!callback) return;
    std::function<void(Arg)> call = std::move(callback);
    callback = nullptr;
    zuv::base::SdkThread::Post2App(
        name, [call = std::move(call), value = std::move(value)]() mutable { call(std::move(value)); });
  };
}

// Lets one call in `reload` through, starting with the first: each call
// counts down, and a count that reaches 0 or less is reloaded and allowed.
class EveryNthLimiter {
 public:
  explicit EveryNthLimiter(int32_t reload) : reload_(reload) {}
  bool Allow() {
    if (counter_.fetch_sub(1) - 1 <= 0) {
      counter_.store(reload_);
      return true;
    }
    return false;
  }

 private:
  const int32_t reload_;
  std::atomic<int32_t> counter_{0};
};

}  // namespace zuv::conference
