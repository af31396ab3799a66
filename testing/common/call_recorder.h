// CallRecorder: the calls a test double saw, as text lines in call order.
// Any thread may add lines and wait for them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vela::testing {

class CallRecorder {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that start with `prefix`.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : Lines())
      if (line.compare(0, prefix.size(), prefix) == 0)
        out.push_back(line);
    return out;
  }
  int Count(const std::string& prefix) const { return static_cast<int>(With(prefix).size()); }
  bool Has(const std::string& line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Waits until `count` lines start with `prefix`.
  bool WaitFor(const std::string& prefix, int count = 1, int timeout_ms = 3000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] {
      int n = 0;
      for (const auto& line : lines_)
        if (line.compare(0, prefix.size(), prefix) == 0)
          ++n;
      return n >= count;
    });
  }
  // Index of the first line equal to `line`; -1 when absent.
  int IndexOf(const std::string& line) const {
    auto lines = Lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vela::testing
