// Internal engine types shared by the engine and its components.
//
// ThreadWrapper: a named message-loop worker thread with the SDK's task proxy
// bound to it. Work for the thread is posted through the proxy, so it can be
// cleared per proxy; queued work never runs once the wrapper is destroyed.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace vela::rtc {

// Queue-statistics interval of every engine worker thread.
inline constexpr int kEngineThreadQueueStatsIntervalMs = 10000;

// Creates a socket-less message thread named `name`, with the engine's queue
// statistics interval, and starts it.
std::shared_ptr<::rtc::MessageThread> StartNamedThread(const std::string& name);

// Stops `thread` and releases the pair: quit and join (queued work does not
// run), clear every pending message of `proxy`, release the proxy, then the
// thread. Either pointer may be null. On `thread` itself, where a join would
// wait for the caller, it quits and clears at once and leaves the join and the
// releases to a helper thread, which then calls `after_join`; otherwise
// `after_join` runs on the caller's thread before returning.
void ReleaseThreadPair(std::shared_ptr<::rtc::MessageThread> thread,
                       std::shared_ptr<zuv::base::ThreadProxy> proxy,
                       std::function<void()> after_join = nullptr);

class ThreadWrapper {
 public:
  // Proxy switches from the process configuration.
  explicit ThreadWrapper(const std::string& name);
  // Explicit proxy switches.
  ThreadWrapper(const std::string& name, const zuv::base::ThreadProxySwitches& switches);
  // Stops the thread (queued tasks never run), clears and releases the proxy,
  // releases the thread. Also safe on the wrapped thread itself (see
  // ReleaseThreadPair).
  ~ThreadWrapper();

  ThreadWrapper(const ThreadWrapper&) = delete;
  ThreadWrapper& operator=(const ThreadWrapper&) = delete;

  // Posts `task` (handed over; deleted without running when the thread is
  // stopping or gone), after `delay_ms` when positive.
  void PostTask(const ::rtc::Location& posted_from, zuv::base::ThreadProxy::Runnable* task,
                int delay_ms = 0);
  template <class Closure>
  void PostClosure(const ::rtc::Location& posted_from, Closure&& closure, int delay_ms = 0) {
    PostTask(posted_from, zuv::base::ThreadProxy::MakeRunnable(std::forward<Closure>(closure)),
             delay_ms);
  }
  // Drops every task still queued through the proxy; the thread keeps running.
  void Clear();
  bool IsCurrent() const;

  const std::string& name() const { return name_; }
  const std::shared_ptr<::rtc::MessageThread>& thread() const { return thread_; }
  const std::shared_ptr<zuv::base::ThreadProxy>& proxy() const { return proxy_; }

 private:
  const std::string name_;
  std::shared_ptr<::rtc::MessageThread> thread_;
  std::shared_ptr<zuv::base::ThreadProxy> proxy_;
};

}  // namespace vela::rtc
