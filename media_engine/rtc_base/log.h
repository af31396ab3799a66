// vela::base logging: severities of our own code mapped onto the media
// engine's log channel, and sinks that receive every line the engine logs
// (ours and the archive's) with its source file and line.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "rtc_base/logging.h"

// The public API's namespace vela::rtc hides the media engine's ::rtc from
// code inside namespace vela (the archive's RTC_LOG names it unqualified):
// qualified lookups through vela::rtc also reach ::rtc.
namespace vela::rtc {
using namespace ::rtc;
}  // namespace vela::rtc

namespace vela::base {

enum class LogSeverity { kSensitive, kVerbose, kInfo, kWarning, kError, kNone };

// Sensitive has no level of its own in the engine: it is logged as verbose.
rtc::LoggingSeverity ToRtcSeverity(LogSeverity severity);
// 'V', 'I', 'W', 'E' ('N' for none).
char SeverityLetter(rtc::LoggingSeverity severity);

// One logged statement as our sinks see it.
struct LogRecord {
  rtc::LoggingSeverity severity = rtc::LS_INFO;
  std::string file;  // file name without directories, empty if unknown
  int line = 0;
  std::string message;  // the streamed values only
  // "YYYY-MM-DD HH:MM:SS.uuuuuu [tid] [I] (file.cc:NN): message"
  std::string text;
};

// Base of our sinks: turns each engine log statement into a LogRecord.
class LineSink : public rtc::LogSink {
 public:
  void OnLogMessage(const rtc::LogLineRef& line) override;
  void OnLogMessage(const std::string& message) override;

 protected:
  virtual void Write(const LogRecord& record) = 0;
};

// Appends lines to a file (flushed per line), or to stderr.
class FileLogSink : public LineSink {
 public:
  // Opens `path` for appending; ok() tells whether that worked.
  explicit FileLogSink(const std::string& path);
  // Writes to stderr.
  FileLogSink();
  ~FileLogSink() override;
  FileLogSink(const FileLogSink&) = delete;
  FileLogSink& operator=(const FileLogSink&) = delete;

  bool ok() const { return file_ != nullptr; }

 protected:
  void Write(const LogRecord& record) override;

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  bool owned_ = false;
};

// Hands every record to a callback (called on the logging thread).
class CallbackLogSink : public LineSink {
 public:
  explicit CallbackLogSink(std::function<void(const LogRecord&)> callback)
      : callback_(std::move(callback)) {}

 protected:
  void Write(const LogRecord& record) override { callback_(record); }

 private:
  std::function<void(const LogRecord&)> callback_;
};

// Keeps every record in memory; tests use it to assert on log lines.
class CapturingLogSink : public LineSink {
 public:
  std::vector<LogRecord> records() const;
  // Lines (LogRecord::text) containing `needle`.
  std::vector<std::string> LinesContaining(absl::string_view needle) const;
  bool Contains(absl::string_view needle) const { return !LinesContaining(needle).empty(); }
  // Waits until a line containing `needle` arrives; false on time-out.
  bool WaitFor(absl::string_view needle, int timeout_ms) const;
  void Reset();

 protected:
  void Write(const LogRecord& record) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

// Installs/removes a sink on the engine's log channel for `min_severity` and
// above. The sink must stay alive until removed.
void AddLogSink(rtc::LogSink* sink, LogSeverity min_severity);
void RemoveLogSink(rtc::LogSink* sink);

// Installs a sink for the lifetime of this object.
class ScopedLogSink {
 public:
  ScopedLogSink(rtc::LogSink* sink, LogSeverity min_severity) : sink_(sink) {
    AddLogSink(sink_, min_severity);
  }
  ~ScopedLogSink() { RemoveLogSink(sink_); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  rtc::LogSink* const sink_;
};

// The one mask of secrets in logged text: the values of "a=ice-pwd:" and
// "a=fingerprint:" (SDP, also inside JSON-escaped SDP), the word after "pwd: ",
// the password field of "Cand[...]" (the engine's own ICE lines) and the two
// digests of its "mismatched digest" DTLS line become
// "******". Every line reaching our sinks passes through it; SDP written to a
// log passes through it first.
std::string MaskSdpSecrets(absl::string_view text);
// In place; returns whether anything changed. Cheap for lines without a match.
bool MaskSdpSecretsInPlace(std::string* text);

// "0x..." text of an address. (The archive's own streaming of a pointer keeps
// only its low 32 bits, so object lines use this.)
std::string AddressText(const void* p);

// The console: every engine line (ours and the archive's RTC_LOG) of the
// console threshold and above goes to stderr through a FileLogSink, masked
// like any other sink's. The archive's own debug output prints lines
// unmasked, so it is switched off when this library loads and kept off here;
// the console starts at the archive's default threshold (info in this
// release). kNone silences the console. Any thread may call these.
void SetConsoleSeverity(LogSeverity severity);
LogSeverity GetConsoleSeverity();

}  // namespace vela::base

// VELA_LOG(INFO) << ...; severities SENSITIVE, VERBOSE, INFO, WARNING, ERROR.
// The line carries "(file:line): " of the statement.
#define VELA_LOG(sev) VELA_LOG_##sev
// Verbose lines are built only when a sink takes them: the archive's own
// check lets every severity through once any sink is attached, and the
// arguments would be formatted for nothing.
#define VELA_LOG_SENSITIVE RTC_LOG_IF(LS_VERBOSE, ::rtc::LogCheckLevel(::rtc::LS_VERBOSE))
#define VELA_LOG_VERBOSE RTC_LOG_IF(LS_VERBOSE, ::rtc::LogCheckLevel(::rtc::LS_VERBOSE))
#define VELA_LOG_INFO RTC_LOG(LS_INFO)
#define VELA_LOG_WARNING RTC_LOG(LS_WARNING)
#define VELA_LOG_ERROR RTC_LOG(LS_ERROR)
// Lines of an object begin with its address and ": ".
#define VELA_LOG_T(sev) VELA_LOG(sev) << ::vela::base::AddressText(this) << ": "
