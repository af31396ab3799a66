// The events an end-to-end test hears from an engine (its listener's
// callbacks, or a peer process's "ev" lines) as text in arrival order, with
// bounded waits for the ones a test expects.
//
// Threads: any; Add is usually called on the engine's callback thread or a
// peer process's reader while the test's thread waits.
#pragma once

#include <stddef.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vela::testing {

class PeerEventLog {
 public:
  void Add(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(text);
    }
    changed_.notify_all();
  }

  // Index of the `n`th event (1-based) starting with `prefix`; -1 on time-out.
  int WaitFor(const std::string& prefix, int timeout_ms = 15000, int n = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int seen = 0;
      for (size_t i = 0; i < events_.size(); ++i) {
        if (Starts(events_[i], prefix) && ++seen == n) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(), [&](const std::string& e) { return Starts(e, prefix); }));
  }
  // The events starting with `prefix`, in order.
  std::vector<std::string> Texts(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (Starts(e, prefix)) out.push_back(e);
    }
    return out;
  }
  // The event at `index`; "" outside the log.
  std::string At(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && static_cast<size_t>(index) < events_.size() ? events_[index] : std::string();
  }
  // Every event, " | " after each: for failure messages.
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& e : events_) all += e + " | ";
    return all;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  static bool Starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace vela::testing
