// Test support: captures the media engine's log lines; scoped changes of the
// process configuration.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "rtc_base/logging.h"

namespace vela::media::testing {

class LogCapture : public rtc::LogSink {
 public:
  explicit LogCapture(rtc::LoggingSeverity severity = rtc::LS_INFO) {
    rtc::LogMessage::AddLogToStream(this, severity);
  }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(*mutex_);
    lines_.push_back(message);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return lines_;
  }
  // Number of lines that contain |text|.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(*mutex_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> lock(*mutex_);
    lines_.clear();
  }

 private:
  // On the heap: a freed heap block also retires the lock for ThreadSanitizer,
  // while a stack slot reused by a later test's lock would look like one lock.
  const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::vector<std::string> lines_;
};

// Sets "optsiolog" and "sioarraysize" of the process configuration while it
// lives: they shorten arrays in log lines and must not touch wire text.
class ScopedSioLogLimit {
 public:
  ScopedSioLogLimit(bool on, int size) {
    vela::media::GetMvxConfig()->WithLock([&](vela::media::MvxConfig& c) {
      saved_on_ = c.kSdkTrialConfig.optimize_siomessage_log;
      saved_size_ = c.kSdkTrialConfig.max_siomessage_array_size;
      c.kSdkTrialConfig.optimize_siomessage_log = on;
      c.kSdkTrialConfig.max_siomessage_array_size = size;
    });
  }
  ~ScopedSioLogLimit() {
    vela::media::GetMvxConfig()->WithLock([&](vela::media::MvxConfig& c) {
      c.kSdkTrialConfig.optimize_siomessage_log = saved_on_;
      c.kSdkTrialConfig.max_siomessage_array_size = saved_size_;
    });
  }
  ScopedSioLogLimit(const ScopedSioLogLimit&) = delete;
  ScopedSioLogLimit& operator=(const ScopedSioLogLimit&) = delete;

 private:
  bool saved_on_ = false;
  int saved_size_ = 0;
};

}  // namespace vela::media::testing
