// The SDK's control over the engine's logging: rotating log files for
// ordinary lines ("webrtc*") and for event-tracking records
// ("event_tracking*"), a callback that sees every line of the log file, the
// console level and the asynchronous writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtc_base/file_rotating_stream.h"
#include "rtc_base/logging.h"

namespace zuv::base {

// Called with one whole log line (ending in "\n"), on the logging thread or
// the asynchronous writer. It must not log through the engine itself.
using LogCallback = void (*)(const char* line);

// A rotating file stream over a size budget: the first file grows to half of
// the budget, then the stream rotates over budget / 2 MiB further files (at
// least 2, at most 25) of 1 MiB each (of a quarter of the budget when there
// are only 2). Files are "<dir>/<prefix>_<n>"; opening deletes the old ones.
// (The archive's stream of the same shape has a fixed prefix.)
class CallSessionFileRotatingStream : public rtc::FileRotatingStream {
 public:
  static constexpr size_t kMinBudget = 4;
  static constexpr size_t kMaxRotatingFiles = 25;

  // |dir| must be an existing directory. A budget below kMinBudget is raised to it.
  CallSessionFileRotatingStream(const std::string& dir, const std::string& prefix, size_t budget);

  static size_t RotatingFileCount(size_t budget);
  static size_t FirstFileSize(size_t budget);
  static size_t RotatingFileSize(size_t budget);

 protected:
  void OnRotation() override;

 private:
  const size_t budget_;
  size_t rotations_ = 0;
};

// Engine log sink writing each line to a CallSessionFileRotatingStream and
// handing it to the callback, if any.
//
// Lines are appended in order to a buffer that reaches the file in one write:
// at once for a line of warning or error severity, as the engine's routing
// hands it with the line (and everything before it), when it
// holds kFlushBytes, kFlushInterval after the first line it took (a writer
// thread of the sink's own, "vela-log-flush", started by Init), on Flush()
// and when the sink is deleted. A clean stop loses nothing; a crash loses at
// most the last interval's info lines. The bytes written, and so where the
// files rotate, are the same as with a write per line.
//
// Any thread may call OnLogMessage, Flush and SetCallback.
class CallSessionFileRotatingLogSink : public rtc::LogSink {
 public:
  static constexpr size_t kFlushBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kFlushInterval{500};

  CallSessionFileRotatingLogSink(const std::string& dir, const std::string& prefix, size_t budget,
                                 std::chrono::milliseconds flush_interval = kFlushInterval);
  ~CallSessionFileRotatingLogSink() override;
  CallSessionFileRotatingLogSink(const CallSessionFileRotatingLogSink&) = delete;
  CallSessionFileRotatingLogSink& operator=(const CallSessionFileRotatingLogSink&) = delete;

  // Opens the files; false when the directory cannot be written.
  virtual bool Init();
  // A line without its severity waits like an info line.
  void OnLogMessage(const std::string& line) override;
  void OnLogMessage(const std::string& line, rtc::LoggingSeverity severity) override;
  using rtc::LogSink::OnLogMessage;

  // Writes the buffered lines to the file now.
  void Flush();

  // After this returns the old callback is not running and is not called again.
  void SetCallback(LogCallback callback);

  // Number of files the stream uses (0 without a stream).
  size_t file_count() const;

 private:
  void Append(const std::string& line, bool urgent);
  void WritePendingLocked();
  void RunFlusher();

  const std::chrono::milliseconds flush_interval_;
  std::recursive_mutex mutex_;  // stream, buffer, callback, stopping_
  std::condition_variable_any wake_;
  std::unique_ptr<CallSessionFileRotatingStream> stream_;
  std::string pending_;
  bool stopping_ = false;
  std::thread flusher_;
  LogCallback callback_ = nullptr;
};

class Logging {
 public:
  static constexpr int32_t kMinLevel = 1;  // "debug sensitive"
  static constexpr int32_t kMaxLevel = 6;  // "debug none"

  // Installs both file sinks in |dir| (replacing earlier ones) for lines of
  // |level| and above (1 sensitive .. 6 none; other levels are clamped to
  // that range). When either cannot be opened a warning names the directory
  // and file logging stays off.
  static void LogToFileRotate(int32_t level, const std::string& dir, size_t budget);
  static void RemoveFileSinks();
  // Writes what the installed sinks hold to their files now.
  static void FlushFileSinks();
  // Kept for every later file sink; null stops the calls at once.
  static void SetLogCallback(LogCallback callback);
  // Console threshold from the level's text ("debug sensitive" .. "debug none").
  static void LogToConsole(int32_t level);
  static void StartAsyncLogger(bool enable);
  // Also writes the file sinks' buffers out.
  static void StopAsyncLogger();

  static int32_t ClampLevel(int32_t level);
  // Installed sinks (null when file logging is off).
  static CallSessionFileRotatingLogSink* log_sink();
  static CallSessionFileRotatingLogSink* event_tracking_sink();
};

}  // namespace zuv::base
