// Test helpers of the session code: a listener that records the callbacks
// it receives as short texts, and a way to wait for a worker thread's queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine_listeners.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc::test {

class RecordingListener : public RtcEngineEventListener {
 public:
  void OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) override {
    (void)channel, (void)userId, (void)elapsed;
    Add("Join(" + std::to_string(result) + ")");
  }
  void OnLeaveChannelResult(int result, RtcEngineStats stats) override {
    (void)stats;
    Add("Leave(" + std::to_string(result) + ")");
  }
  void OnBye(RtcEngineOnByeType code) override { Add("Bye(" + std::to_string(static_cast<int>(code)) + ")"); }
  void OnConnectionStatusChanged(RtcEngineConnectionStatus status, RtcEngineConnectionStatusChangeReason reason) override {
    Add("Status(" + std::to_string(static_cast<int>(status)) + "," + std::to_string(static_cast<int>(reason)) + ")");
  }
  void OnNetworkQualityChanged(const char* uid, RtcEngineNetworkQuality up, RtcEngineNetworkQuality down) override {
    Add(std::string("Quality(") + (uid ? uid : "null") + "," + std::to_string(static_cast<int>(up)) + "," +
        std::to_string(static_cast<int>(down)) + ")");
  }
  void OnStatisticsLog(const String& log) override { Add(std::string("StatsLog(") + log.c_str() + ")"); }
  void OnStatisticsLevelLog(int level, const String& log) override {
    Add("LevelLog(" + std::to_string(level) + "," + log.c_str() + ")");
  }
  void OnOccurWarning(int warn, const char* msg) override {
    Add("Warning(" + std::to_string(warn) + "," + (msg ? msg : "") + ")");
  }
  void OnOccurError(int error, const char* msg) override {
    Add("Error(" + std::to_string(error) + "," + (msg ? msg : "") + ")");
  }

  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // Waits until `count` entries were recorded.
  bool WaitForCount(size_t count, int timeout_ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return entries_.size() >= count; });
  }
  // Waits until an entry equal to `entry` was recorded.
  bool WaitFor(const std::string& entry, int timeout_ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const std::string& e : entries_)
        if (e == entry)
          return true;
      return false;
    });
  }

 private:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Returns once every task posted to `thread` before the call has run.
inline void DrainThread(ThreadWrapper& thread) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  thread.PostClosure(RTC_FROM_HERE, [done] { done->set_value(); });
  future.wait_for(std::chrono::seconds(5));
}

// Returns once the dispatcher has delivered what was queued before the call.
inline void DrainDispatcher(EventDispatcher& dispatcher) {
  for (int i = 0; i < 500 && dispatcher.PendingCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A callback taken off the queue may still be running.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace vela::rtc::test
