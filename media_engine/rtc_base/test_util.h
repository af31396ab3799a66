// Helpers shared by the media base tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"

namespace vela::test {

// Payload that counts its deletions and remembers the thread it died on.
class CountedData : public rtc::MessageData {
 public:
  explicit CountedData(std::atomic<int>* deleted, rtc::MessageThread** deleted_on = nullptr)
      : deleted_(deleted), deleted_on_(deleted_on) {}
  ~CountedData() override {
    if (deleted_on_) *deleted_on_ = rtc::MessageThread::Current();
    ++*deleted_;
  }

 private:
  std::atomic<int>* deleted_;
  rtc::MessageThread** deleted_on_;
};

// Records the ids it receives (and the thread they ran on); deletes payloads.
class RecordingHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override {
    delete msg->pdata;
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(msg->message_id);
    threads_.push_back(rtc::MessageThread::Current());
    cv_.notify_all();
  }

  std::vector<uint32_t> ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::vector<rtc::MessageThread*> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  bool WaitForCount(size_t n, int timeout_ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return ids_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<uint32_t> ids_;
  std::vector<rtc::MessageThread*> threads_;
};

// Polls `pred` every millisecond for up to `timeout_ms`.
template <class Pred>
bool WaitUntil(Pred pred, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vela::test
