/*
 * Replaces WebRTC's clock with one that moves only when there is nothing left to do. A driver
 * thread waits until the SDK's main thread, the application's queue and every Source are idle,
 * then jumps to the next due time, by at most max_step_ms_. Start installs the clock and the
 * driver; Stop ends only the driver, so time then stands still until Uninstall brings back the
 * real clock.
 */
#include "testing/p2p_signaling/simulated_clock.h"

#include <algorithm>
#include <chrono>

#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/event.h"
#include "media_engine/rtc_base/location.h"
#include "rtc_base/socket_server.h"

namespace zuv::p2p::testing {

using zuv::base::SdkThread;

// At least 1 ms, as Drive's clamp needs an upper bound no lower than now + 1.
SimulatedClock::SimulatedClock(int64_t max_step_ms) : max_step_ms_(std::max<int64_t>(max_step_ms, 1)) {}

SimulatedClock::~SimulatedClock() {
  Stop();
  Uninstall();
}

int64_t SimulatedClock::NowMs() const {
  return rtc::TimeMillis();
}

int SimulatedClock::ThreadDelayMs(int delay_ms) const {
  return std::max(delay_ms, 0);
}

int64_t SimulatedClock::TimeNanos() const {
  return now_ns_.load(std::memory_order_acquire);
}

void SimulatedClock::Start(std::vector<Source> sources) {
  // A second Start while the driver runs changes nothing, its sources included.
  if (driver_.joinable()) return;
  sources_ = std::move(sources);
  if (!installed_) {
    // Whole milliseconds, from the real clock's now: the delays queued so far
    // keep their places.
    now_ns_.store(rtc::TimeMillis() * rtc::kNumNanosecsPerMillisec, std::memory_order_release);
    rtc::SetClockForTesting(this);
    installed_ = true;
  }
  stop_ = false;
  driver_ = std::thread([this] { Drive(); });
}

void SimulatedClock::Stop() {
  if (!driver_.joinable()) return;
  stop_ = true;
  driver_.join();
}

void SimulatedClock::Uninstall() {
  if (!installed_) return;
  rtc::SetClockForTesting(nullptr);
  installed_ = false;
}

bool SimulatedClock::CleanPass(std::optional<int64_t>* next_due_ms) {
  rtc::MessageThread* thread = SdkThread::thread();
  rtc::NamedTaskQueue* app = SdkThread::app_queue();
  if (thread == nullptr || app == nullptr) return false;
  auto activity = [&] {
    uint64_t sum = 0;
    for (const Source& s : sources_) sum += s.activity();
    return sum;
  };
  const uint64_t before = activity();
  // What "zuv-sdk-main" was given runs before this, then what it gave the
  // application's queue.
  SdkThread::Invoke(RTC_FROM_HERE, [] {});
  rtc::Event app_ran;
  app->PostTask([&app_ran] { app_ran.Set(); });
  app_ran.Wait(rtc::Event::kForever);
  const int delay = thread->GetDelay();
  // 0 means a message is due now; a negative delay means none is queued, which leaves no due time.
  if (delay == 0) return false;
  const int64_t now = NowMs();
  next_due_ms->reset();
  if (delay > 0) *next_due_ms = now + delay;
  for (const Source& s : sources_) {
    std::optional<int64_t> due;
    if (!s.idle_at(now, &due)) return false;
    if (due && (!*next_due_ms || *due < **next_due_ms)) *next_due_ms = due;
  }
  // Work that came and went during the pass shows as a changed sum.
  return activity() == before;
}

bool SimulatedClock::Quiet(std::optional<int64_t>* next_due_ms) {
  int clean = 0;
  // Two clean passes in a row are needed; any unclean one starts the count again.
  while (clean < 2) {
    if (stop_) return false;
    if (CleanPass(next_due_ms)) {
      ++clean;
    } else {
      clean = 0;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}

void SimulatedClock::Drive() {
  for (;;) {
    std::optional<int64_t> next_due_ms;
    if (!Quiet(&next_due_ms)) return;
    const int64_t now = NowMs();
    int64_t target = now + max_step_ms_;
    // With now 1000 and a step of 50, due 1020 gives 1020, due 1200 gives 1050 and an overdue 990
    // gives 1001, so time always advances.
    if (next_due_ms) target = std::clamp(*next_due_ms, now + 1, target);
    now_ns_.store(target * rtc::kNumNanosecsPerMillisec, std::memory_order_release);
    steps_.fetch_add(1);
    // The thread sleeps on a delay worked out before the jump; waking it makes it look at the new
    // time.
    if (rtc::MessageThread* thread = SdkThread::thread()) thread->socketserver()->WakeUp();
  }
}

}  // namespace zuv::p2p::testing
