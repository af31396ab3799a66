// Test helpers of the data-sync client: a log capture that installs itself
// as the data-sync sink for the life of a test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/data_sync/ds_logger.h"

namespace velaRtc_ds::testing {

struct LogLine {
  std::string tag;
  int level = 0;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(int level = 4) : savedLevel_(dsLogLevel()) {
    dsSetLogLevel(level);
    dsSetLogCallback([this](const char* tag, int lvl, const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({tag, lvl, text});
    });
  }
  ~LogCapture() {
    dsSetLogCallback({});
    dsSetLogLevel(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines whose text contains `part` (at `level` when it is not 0).
  int count(const std::string& part, int level = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) {
      return l.text.find(part) != std::string::npos && (level == 0 || l.level == level);
    }));
  }
  bool has(const std::string& part, int level = 0) const { return count(part, level) > 0; }
  // The text of the first line containing `part`, or empty.
  std::string find(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.text.find(part) != std::string::npos) return l.text;
    return {};
  }

 private:
  const int savedLevel_;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace velaRtc_ds::testing
