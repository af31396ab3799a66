/*
 * Keeps message loops alive through failed socket waits and reports how many failed. Servers on
 * any number of threads add to one process-wide counter, and a Monitor polls it, passing on the
 * difference from the last value it saw. The two sides meet only in that counter, so a waiting
 * thread does not run a callback. Init must come before Start, since it sets the baseline and the
 * thread on which checks run.
 */
#include "sdk/base/audio_device_ctl/socket_wait_monitor.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/routine_thread.h"

namespace zuv::base {
namespace {

std::atomic<int64_t> g_socket_wait_failures{0};

}  // namespace

int64_t SocketWaitFailureCount() { return g_socket_wait_failures.load(); }

// The delay is held within 0 to 200 ms: -5 becomes 0 and 500 becomes 200.
SocketWaitCountingServer::SocketWaitCountingServer(std::chrono::milliseconds retry_delay)
    : retry_delay_(std::clamp(retry_delay, std::chrono::milliseconds(0),
                              kMaxSocketWaitRetryDelay)) {}

bool SocketWaitCountingServer::Wait(webrtc::TimeDelta max_wait_duration, bool process_io) {
  bool waited = false;
  int injected = injected_failures_.load();
  // Takes one injected failure, if there is any. A failed exchange reloads |injected|, so a
  // concurrent FailNextWaits is not lost and the count does not go below zero here.
  while (injected > 0 && !injected_failures_.compare_exchange_weak(injected, injected - 1)) {
  }
  if (injected <= 0) waited = rtc::PhysicalSocketServer::Wait(max_wait_duration, process_io);
  if (waited) return true;
  // fetch_add gives the value before the addition, hence the + 1 for the logged total.
  const int64_t total = g_socket_wait_failures.fetch_add(1) + 1;
  RTC_LOG(LS_WARNING) << "socket server wait failed (" << total << " so far); retrying in "
                      << retry_delay_.count() << " ms";
  // The release would end the thread's loop here; a short pause keeps a
  // persistent failure from spinning.
  std::this_thread::sleep_for(retry_delay_);
  return true;
}

std::unique_ptr<rtc::MessageThread> CreateSocketWaitCountingThread(
    std::chrono::milliseconds retry_delay, SocketWaitCountingServer** server) {
  auto counting = std::make_unique<SocketWaitCountingServer>(retry_delay);
  // The pointer is taken before the move below hands the server to the thread; it is valid only as
  // long as that thread keeps the server.
  if (server) *server = counting.get();
  return std::make_unique<rtc::MessageThread>(std::move(counting));
}

Monitor::Monitor(std::chrono::milliseconds check_interval) : check_interval_(check_interval) {}

Monitor::~Monitor() {
  running_ = false;
  routine_thread_.reset();  // pending checks are destroyed unrun
}

void Monitor::Init() {
  // Failures from before this point are not reported: with 5 earlier and 3 later, the first report
  // says 3.
  last_failure_count_ = SocketWaitFailureCount();
  rtc::MessageThread* current = rtc::MessageThread::Current();
  routine_thread_.reset();
  if (!current) {
    VELA_LOG_T(WARNING) << "Init: not on a message-loop thread; socket wait failures are "
                           "not reported";
    return;
  }
  routine_thread_ = std::make_unique<RoutineThread>(RTC_FROM_HERE_WITH_FUNCTION("Init"), current);
}

void Monitor::Start() {
  // The exchange lets a second Start return without posting a second chain of checks. The flag is
  // set even when Init found no message loop, so running() is then true with no checks posted.
  if (running_.exchange(true)) return;
  if (!routine_thread_) return;
  routine_thread_->PostDelayedTask(RTC_FROM_HERE_WITH_FUNCTION("Start"),
                                   [this] { return Check(); },
                                   static_cast<int>(check_interval_.count()));
}

void Monitor::Stop() {
  if (!running_.load()) return;
  // Drops the waiting check. The baseline stays, so failures that happen while stopped are
  // reported after the next Start.
  if (routine_thread_) routine_thread_->Clear();
  running_ = false;
}

void Monitor::ClearCallbacks() {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.clear();
}

void Monitor::RegisterCallback(const std::string& name, Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_[name] = std::move(callback);
}

bool Monitor::Check() {
  const int64_t count = SocketWaitFailureCount();
  const int64_t increase = count - last_failure_count_;
  if (increase > 0) {
    // The callback is copied under the lock and called after its release; std::mutex is not
    // recursive, so a callback that registers or clears callbacks would otherwise lock it twice.
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = callbacks_.find(kSocketWaitFailureCallback);
      if (it != callbacks_.end()) callback = it->second;
    }
    if (callback) callback("{\"fails\":" + std::to_string(increase) + "}");
    // Moves on even when no callback was found, so those failures are not reported later. Uses the
    // value read at the top, which leaves failures during the callback for the next check.
    last_failure_count_ = count;
  }
  return !running_.load();
}

}  // namespace zuv::base
