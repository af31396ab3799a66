#include "media_engine/rtc_base/log.h"

#include <sys/time.h>
#include <time.h>

#include <chrono>

#include "rtc_base/platform_thread_types.h"

namespace vela::base {

namespace {

std::string TrimLineEnd(absl::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string Timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char buf[48];
  size_t n = strftime(buf, sizeof(buf), "%F %T", &local);
  snprintf(buf + n, sizeof(buf) - n, ".%06ld", static_cast<long>(tv.tv_usec));
  return buf;
}

std::string FormatText(const LogRecord& record, rtc::PlatformThreadId tid) {
  std::string text = Timestamp();
  text += " [" + std::to_string(tid) + "] [";
  text += SeverityLetter(record.severity);
  text += "] ";
  if (!record.file.empty()) text += "(" + record.file + ":" + std::to_string(record.line) + "): ";
  text += record.message;
  return text;
}

}  // namespace

rtc::LoggingSeverity ToRtcSeverity(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kSensitive:
    case LogSeverity::kVerbose:
      return rtc::LS_VERBOSE;
    case LogSeverity::kInfo:
      return rtc::LS_INFO;
    case LogSeverity::kWarning:
      return rtc::LS_WARNING;
    case LogSeverity::kError:
      return rtc::LS_ERROR;
    case LogSeverity::kNone:
      break;
  }
  return rtc::LS_NONE;
}

char SeverityLetter(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE:
      return 'V';
    case rtc::LS_INFO:
      return 'I';
    case rtc::LS_WARNING:
      return 'W';
    case rtc::LS_ERROR:
      return 'E';
    default:
      return 'N';
  }
}

void LineSink::OnLogMessage(const rtc::LogLineRef& line) {
  LogRecord record;
  record.severity = line.severity();
  record.file = std::string(line.filename());
  record.line = line.line();
  record.message = TrimLineEnd(line.message());
  record.text = FormatText(record, line.thread_id().value_or(rtc::CurrentThreadId()));
  Write(record);
}

void LineSink::OnLogMessage(const std::string& message) {
  LogRecord record;
  record.message = TrimLineEnd(message);
  record.text = record.message;
  Write(record);
}

FileLogSink::FileLogSink(const std::string& path)
    : file_(fopen(path.c_str(), "ae")), owned_(true) {}

FileLogSink::FileLogSink() : file_(stderr), owned_(false) {}

FileLogSink::~FileLogSink() {
  if (owned_ && file_) fclose(file_);
}

void FileLogSink::Write(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  fwrite(record.text.data(), 1, record.text.size(), file_);
  fputc('\n', file_);
  fflush(file_);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> CapturingLogSink::LinesContaining(absl::string_view needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const LogRecord& record : records_) {
    if (absl::string_view(record.text).find(needle) != absl::string_view::npos)
      lines.push_back(record.text);
  }
  return lines;
}

bool CapturingLogSink::WaitFor(absl::string_view needle, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const LogRecord& record : records_) {
      if (absl::string_view(record.text).find(needle) != absl::string_view::npos) return true;
    }
    return false;
  });
}

void CapturingLogSink::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void CapturingLogSink::Write(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
  cv_.notify_all();
}

void AddLogSink(rtc::LogSink* sink, LogSeverity min_severity) {
  rtc::LogMessage::AddLogToStream(sink, ToRtcSeverity(min_severity));
}

void RemoveLogSink(rtc::LogSink* sink) {
  rtc::LogMessage::RemoveLogToStream(sink);
}

std::string AddressText(const void* p) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

void SetConsoleSeverity(LogSeverity severity) {
  rtc::LogMessage::LogToDebug(ToRtcSeverity(severity));
}

}  // namespace vela::base
