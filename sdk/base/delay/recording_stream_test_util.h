// A local stream for tests that records its first-packet events and whether
// each came on the SDK thread. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/streams/stream.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

// Each trigger turns its call into one text line through Add, so a test can compare plain strings
// such as "received 1" or "video frame". The list, the thread flag and the condition variable
// share one mutex, which lets a test read while the SDK thread still records.
class RecordingStream : public LocalStream {
 public:
  explicit RecordingStream(std::string id = "s1") : id_(std::move(id)) {}

  std::string Id() const override { return id_; }
  std::pair<int32_t, int32_t> Source() const override { return {1, 1}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  int32_t DegradationPreference() const override { return 0; }
  void SetDegradationPreference(int32_t) override {}

  void TriggerOnStreamFirstPacketReceived(int32_t kind) override { Add("received " + std::to_string(kind)); }
  void TriggerOnStreamFirstPacketSent(int32_t kind) override { Add("sent " + std::to_string(kind)); }
  void TriggerOnStreamFirstVideoFrameReceived() override { Add("video frame"); }

  // In arrival order.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Regardless of order.
  std::multiset<std::string> event_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {events_.begin(), events_.end()};
  }
  bool all_on_sdk_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_on_sdk_thread_;
  }
  // Returns true once at least n events are in and false after five seconds. More than n also
  // passes, so callers compare the whole list afterwards.
  bool WaitFor(size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
  }

 private:
  void Add(std::string event) {
    // Asks about the calling thread, which is the one that delivers the event.
    const bool on_sdk_thread = SdkThread::IsCurrent();
    std::lock_guard<std::mutex> lock(mutex_);
    // Latches: one event from another thread keeps it false for good. With no events it stays
    // true, so it proves nothing without a check of the list.
    all_on_sdk_thread_ = all_on_sdk_thread_ && on_sdk_thread;
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  const std::string id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  bool all_on_sdk_thread_ = true;
};

}  // namespace zuv::base
