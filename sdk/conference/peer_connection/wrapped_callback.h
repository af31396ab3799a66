// WrapCallback: the client's callbacks as the conference channels call them.
// The wrapper may be called on any thread and any number of times; the first
// call moves the client's callback, with its arguments, into a task of its
// own on the SDK thread (logged with the wrapper's name), every later call
// does nothing. While the SDK thread does not run, the task is dropped
// unrun. An empty callback gives an empty wrapper, so that "was a callback
// given" stays testable.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {

// `name` lives for the process (a literal), e.g.
// "ConfPeerConnectionChannel::Publish->OnSuccess".
template <class... Args>
std::function<void(Args...)> WrapCallback(std::function<void(Args...)> callback, const char* name) {
  if (!callback) return {};
  struct Holder {
    std::mutex mutex;
    std::function<void(Args...)> callback;
  };
  auto holder = std::make_shared<Holder>();
  holder->callback = std::move(callback);
  return [holder, name](Args... args) {
    std::function<void(Args...)> taken;
    {
      std::lock_guard<std::mutex> lock(holder->mutex);
      taken = std::move(holder->callback);
      holder->callback = nullptr;
    }
    if (!taken) return;
    zuv::base::SdkThread::Post(
        rtc::Location(name, "Wrapped"),
        [taken = std::move(taken), values = std::make_tuple(std::move(args)...)]() mutable {
          std::apply(taken, std::move(values));
        },
        /*log=*/true);
  };
}

}  // namespace zuv::conference
