// Helpers shared by the SDK threading tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "api/units/time_delta.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base::test {

// How long a threading test waits for something that should happen at once.
inline constexpr auto kLongWait = webrtc::TimeDelta::Seconds(5);

// Returns once everything queued on the application-observer queue so far
// has run.
inline void FlushAppQueue() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  SdkThread::Post2App("flush", [done]() { done->set_value(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Returns once everything posted to the SDK thread so far has run (a
// synchronous call would overtake posted tasks).
inline void FlushSdkThread() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  SdkThread::Post(RTC_FROM_HERE, [done]() { done->set_value(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Sets the proxy switches of the process-wide configuration's SDK section
// for the lifetime of the object, then restores them.
class ScopedProxySwitches {
 public:
  explicit ScopedProxySwitches(const ThreadProxySwitches& switches) : saved_(Apply(switches)) {}
  ~ScopedProxySwitches() { Apply(saved_); }
  ScopedProxySwitches(const ScopedProxySwitches&) = delete;
  ScopedProxySwitches& operator=(const ScopedProxySwitches&) = delete;

 private:
  static ThreadProxySwitches Apply(const ThreadProxySwitches& s) {
    return vela::media::GetMvxConfig()->WithLock([&](vela::media::MvxConfig& c) {
      vela::media::SdkConfig& sdk = c.kSdkConfig;
      ThreadProxySwitches old{sdk.thread_proxy_clear_message_in_dtor, sdk.use_thread_delegate,
                              sdk.use_thread_proxy_clear2};
      sdk.thread_proxy_clear_message_in_dtor = s.clear_message_in_dtor;
      sdk.use_thread_delegate = s.use_thread_delegate;
      sdk.use_thread_proxy_clear2 = s.use_clear2;
      return old;
    });
  }

  const ThreadProxySwitches saved_;
};

// Payload that counts its runs and its deletions.
class CountedRunnable : public ThreadProxy::Runnable {
 public:
  CountedRunnable(std::atomic<int>* ran, std::atomic<int>* deleted)
      : ran_(ran), deleted_(deleted) {}
  ~CountedRunnable() override { ++*deleted_; }
  void Run() override { ++*ran_; }

 private:
  std::atomic<int>* ran_;
  std::atomic<int>* deleted_;
};

}  // namespace zuv::base::test
