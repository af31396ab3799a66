// Helpers shared by the source files of ConferenceClientImpl.
#pragma once

#include <stdint.h>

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

}  // namespace zuv::conference
