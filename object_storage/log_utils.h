// The client's own log: a process-wide level and a callback that receives
// finished lines. Nothing is written without a callback.
#pragma once

#include <cstdint>
#include <string>

namespace NimbusCloud::YORB {

enum LogLevel : int32_t {
  LogOff = 0,
  LogFatal,
  LogError,
  LogWarn,
  LogInfo,
  LogDebug,
  LogTrace,
  LogAll,
};

using LogCallback = void (*)(LogLevel level, const std::string& line);

class LogUtils {
 public:
  static LogLevel GetLogLevel();
  static LogCallback GetLogCallback();
  static void SetLogLevel(LogLevel level);
  static void SetLogCallback(LogCallback callback);
  static void InitFromEnvironment();
  static void Reset();
  // True when a line of `level` would be delivered.
  static bool Enabled(LogLevel level);
  static void WriteLog(LogLevel level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void StandardErrorCallback(LogLevel level, const std::string& line);
};

}  // namespace NimbusCloud::YORB

#define YORB_LOG(level, tag, ...)                                                      \
  do {                                                                                 \
    if (::NimbusCloud::YORB::LogUtils::Enabled(level))                                 \
      ::NimbusCloud::YORB::LogUtils::WriteLog(level, tag, __VA_ARGS__);                \
  } while (0)
