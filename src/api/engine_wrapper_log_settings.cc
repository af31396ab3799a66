#include "src/api/engine_wrapper_log_settings.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/logging/log_file_utils.h"

namespace vela::rtc {

namespace {

class BuiltInLogSettings : public LogSettingsBackend {
 public:
  int SetLogDirPath(const char* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (level_ == kLogLevelNone) return -1;
    if (path == nullptr || CreateDirectoryRecursively(path) != 0) return kLogRootPathError;
    directory_ = path;
    return 0;
  }

  std::string GetLogDirPath() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return directory_;
  }

  void SetLogLevel(int level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    level_ = level;
    if (level == kLogLevelNone) directory_.clear();
  }

 private:
  std::mutex mutex_;
  int level_ = 3;
  std::string directory_;
};

BuiltInLogSettings& BuiltIn() {
  static BuiltInLogSettings* settings = new BuiltInLogSettings();
  return *settings;
}

std::atomic<LogSettingsBackend*> g_backend{nullptr};

LogSettingsBackend& Backend() {
  LogSettingsBackend* backend = g_backend.load(std::memory_order_acquire);
  return backend != nullptr ? *backend : BuiltIn();
}

}  // namespace

LogSettingsBackend* SetLogSettingsBackend(LogSettingsBackend* backend) {
  LogSettingsBackend* previous = g_backend.exchange(backend, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &BuiltIn();
}

int RtcEngine::SetLogDirPath(const char* logDirPath) { return Backend().SetLogDirPath(logDirPath); }

int RtcEngine::GetLogDirPath(char* buffer, int length) {
  if (buffer == nullptr || length < 1) return 0;
  std::string directory = Backend().GetLogDirPath();
  if (directory.empty() || directory.size() >= static_cast<size_t>(length)) {
    buffer[0] = '\0';
    return 0;
  }
  memset(buffer, 0, static_cast<size_t>(length));
  memcpy(buffer, directory.data(), directory.size());
  return 1;
}

void RtcEngine::SetLogLevel(RtcEngineLogLevel level) { Backend().SetLogLevel(static_cast<int>(level)); }

}  // namespace vela::rtc
