// SDK time that moves only when the SDK's work is done, for signalling tests
// that must hold on a loaded machine. A clock that runs `factor` times faster
// than real time (FastClock) turns every real stall of a thread into `factor`
// times as much SDK time: a keepalive's answer that waits a second for the
// CPU arrives 20 s late and the call expires. This one does not run by
// itself. Once started it is rtc's clock (so the delayed posts of
// "zuv-sdk-main" wait on it) and, through NowMs(), the SDK clock; a driver
// thread waits until "zuv-sdk-main" has no message ready, the app-observer
// queue has run what it was given and every source (a router, say) has no
// work due, then moves the time to the earliest later due time among them,
// at most `max_step_ms` ahead, and wakes "zuv-sdk-main". A starved process
// runs slower in real time; what happens, in which order and at which SDK
// times, stays as on an idle machine.
//
// Use: install with SdkThread::SetClockForTesting before SdkThread::Init()
// (until Start() it reads the real clock), Start() once the SDK thread runs
// and the sources exist, Stop() before SdkThread::Uninit() and before a
// source goes; Stop() leaves the time where it is until Uninstall(), which
// hands rtc back its real clock once nothing runs that reads it (after
// Uninit()).
//
// Threads: NowMs, ThreadDelayMs and TimeNanos on any thread; the rest on the
// test's thread, never on the SDK's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p::testing {

class SimulatedClock : public zuv::base::SdkThread::Clock, public rtc::ClockInterface {
 public:
  // Work beside the SDK's threads that SDK time waits for. `idle_at` gives
  // true when nothing is due by `now_ms` and nothing runs; then
  // `next_due_ms` is its earliest later work (unset when none). `activity`
  // changes whenever work comes or goes.
  struct Source {
    std::function<bool(int64_t now_ms, std::optional<int64_t>* next_due_ms)> idle_at;
    std::function<uint64_t()> activity;
  };

  explicit SimulatedClock(int64_t max_step_ms = 100);
  ~SimulatedClock() override;

  // SdkThread::Clock: rtc's clock, which is this one once started.
  int64_t NowMs() const override;
  // The SDK thread waits on this clock: a delay is the delay.
  int ThreadDelayMs(int delay_ms) const override;
  // rtc::ClockInterface.
  int64_t TimeNanos() const override;

  void Start(std::vector<Source> sources);
  void Stop();
  void Uninstall();

  // Times the driver moved the clock.
  uint64_t steps() const { return steps_.load(); }

 private:
  void Drive();
  // Two passes in a row in which every thread ran what it had and nothing
  // came or went: then true, with the earliest later due time.
  bool Quiet(std::optional<int64_t>* next_due_ms);
  bool CleanPass(std::optional<int64_t>* next_due_ms);

  const int64_t max_step_ms_;
  std::atomic<int64_t> now_ns_{0};
  std::atomic<uint64_t> steps_{0};
  std::vector<Source> sources_;
  bool installed_ = false;
  std::atomic<bool> stop_{false};
  std::thread driver_;
};

}  // namespace zuv::p2p::testing
