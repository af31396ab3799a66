#include "object_storage/log_utils.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
// Set before clients run; atomics only so that a late change is not a race.
std::atomic<int32_t> g_level{LogOff};
std::atomic<LogCallback> g_callback{nullptr};
const char* const kLevelTags[] = {"[OFF]", "[FATAL]", "[ERROR]", "[WARN]", "[INFO]", "[DEBUG]", "[TRACE]", "[ALL]"};
const char* const kLevelWords[] = {"off", "fatal", "error", "warn", "info", "debug", "trace", "all"};
}  // namespace

LogLevel LogUtils::GetLogLevel() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }
LogCallback LogUtils::GetLogCallback() { return g_callback.load(std::memory_order_relaxed); }
void LogUtils::SetLogLevel(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }
void LogUtils::SetLogCallback(LogCallback callback) { g_callback.store(callback, std::memory_order_relaxed); }

void LogUtils::Reset() {
  SetLogLevel(LogOff);
  SetLogCallback(nullptr);
}

void LogUtils::InitFromEnvironment() {
  Reset();
  const char* value = std::getenv("YORB_SDK_LOG_LEVEL");
  if (!value) return;
  const std::string word = ToLower(Trim(value).c_str());
  for (int i = 0; i < 8; ++i) {
    if (word == kLevelWords[i]) {
      SetLogLevel(static_cast<LogLevel>(i));
      SetLogCallback(&LogUtils::StandardErrorCallback);
      return;
    }
  }
}

bool LogUtils::Enabled(LogLevel level) { return GetLogCallback() != nullptr && GetLogLevel() >= level; }

void LogUtils::WriteLog(LogLevel level, const char* tag, const char* format, ...) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const int64_t ms = ns / 1000000;
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S.", &local);
  char prefix[256];
  const int level_index = level >= 0 && level <= 7 ? level : 0;
  std::snprintf(prefix, sizeof(prefix), "[%s%03d]%s[%s][%lu]", stamp, static_cast<int>(ms % 1000),
                kLevelTags[level_index], tag ? tag : "", static_cast<unsigned long>(pthread_self()));
  char message[2049];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (n < 0) n = 0;
  size_t len = static_cast<size_t>(n) < sizeof(message) - 1 ? static_cast<size_t>(n) : sizeof(message) - 1;
  while (len > 0 && message[len - 1] == '\n') --len;
  std::string line = prefix;
  line.append(message, len);
  line += '\n';
  if (LogCallback callback = GetLogCallback()) callback(level, line);
}

void LogUtils::StandardErrorCallback(LogLevel, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace NimbusCloud::YORB
