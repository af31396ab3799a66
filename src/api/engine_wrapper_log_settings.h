// The process-wide log directory and level behind RtcEngine::SetLogDirPath,
// RtcEngine::GetLogDirPath and RtcEngine::SetLogLevel. The log manager takes
// them over by installing itself as the backend; until it does, the built-in
// backend keeps the two settings and creates the directory.
#pragma once

#include <string>

namespace vela::rtc {

// Result of SetLogDirPath for a null path or one that cannot be created.
inline constexpr int kLogRootPathError = 16974086;
// The level that switches logging off.
inline constexpr int kLogLevelNone = 6;

class LogSettingsBackend {
 public:
  virtual ~LogSettingsBackend() = default;
  // 0 when the directory (with missing parents) exists now and is the log
  // directory; kLogRootPathError for null or an uncreatable path; -1 while
  // the level is 6.
  virtual int SetLogDirPath(const char* path) = 0;
  // The current log directory; empty when none.
  virtual std::string GetLogDirPath() = 0;
  // Level 1 to 6 (3 before any call); 6 also forgets the directory.
  virtual void SetLogLevel(int level) = 0;
};

// Installs `backend` (null: the built-in one) and returns the previous one.
// The backend must outlive its installation.
LogSettingsBackend* SetLogSettingsBackend(LogSettingsBackend* backend);

}  // namespace vela::rtc
