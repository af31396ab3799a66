#include "media_engine/rtc_base/log.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "media_engine/rtc_base/protobuf_log.h"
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

// A secret's marker and the characters that end its value. A fingerprint
// value holds a blank ("sha-256 AB:CD:..."), the others end at one.
struct SecretMarker {
  absl::string_view marker;
  absl::string_view value_ends;
};
constexpr absl::string_view kWordEnds("\r\n \t\\\"'", 7);
constexpr SecretMarker kSecretMarkers[] = {
    {"a=ice-pwd:", kWordEnds},
    {"a=fingerprint:", absl::string_view("\r\n\\\"'", 5)},
    {"pwd: ", kWordEnds},
};
constexpr absl::string_view kMaskedValue = "******";

// Start of the ":<digits>" field that ends at `end`, or npos.
size_t DigitFieldStart(const std::string& text, size_t end) {
  size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == end || start == 0 || text[start - 1] != ':') return std::string::npos;
  return start - 1;
}

// The engine prints candidates as "Cand[...:<ufrag>:<password>:<network id>:
// <network cost>:<generation>]" (addresses may hold ':' and ']'): the field
// before the three numbers at the end is the ICE password.
bool MaskCandidatePasswords(std::string* text) {
  bool changed = false;
  size_t pos = 0;
  while ((pos = text->find("Cand[", pos)) != std::string::npos) {
    pos += 5;
    for (size_t close = text->find(']', pos); close != std::string::npos; close = text->find(']', close + 1)) {
      size_t field = close;
      for (int i = 0; i < 3 && field != std::string::npos; ++i) field = DigitFieldStart(*text, field);
      if (field == std::string::npos || field <= pos) continue;
      const size_t colon = text->rfind(':', field - 1);
      if (colon == std::string::npos || colon < pos) break;
      const size_t begin = colon + 1;
      if (field > begin && absl::string_view(*text).substr(begin, field - begin) != kMaskedValue) {
        text->replace(begin, field - begin, kMaskedValue.data(), kMaskedValue.size());
        changed = true;
      }
      pos = begin;
      break;
    }
  }
  return changed;
}

// The engine's DTLS line on a certificate that does not match the offer,
// "Rejected peer certificate due to mismatched digest using sha-256. Expected
// <fingerprint> got <fingerprint>": both digests are fingerprint values.
bool MaskMismatchedDigests(std::string* text, size_t from) {
  bool changed = false;
  for (absl::string_view marker : {absl::string_view("Expected "), absl::string_view(" got ")}) {
    const size_t at = text->find(marker.data(), from, marker.size());
    if (at == std::string::npos) break;
    const size_t begin = at + marker.size();
    size_t end = text->find_first_of(kWordEnds.data(), begin, kWordEnds.size());
    if (end == std::string::npos) end = text->size();
    if (end > begin && absl::string_view(*text).substr(begin, end - begin) != kMaskedValue) {
      text->replace(begin, end - begin, kMaskedValue.data(), kMaskedValue.size());
      changed = true;
      end = begin + kMaskedValue.size();
    }
    from = end;
  }
  return changed;
}

}  // namespace

bool MaskSdpSecretsInPlace(std::string* text) {
  bool changed = text->find("Cand[") != std::string::npos && MaskCandidatePasswords(text);
  if (const size_t digest = text->find("mismatched digest"); digest != std::string::npos) {
    changed = MaskMismatchedDigests(text, digest) || changed;
  }
  if (text->find("pwd") == std::string::npos && text->find("a=fingerprint:") == std::string::npos) return changed;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t found = std::string::npos;
    const SecretMarker* which = nullptr;
    for (const SecretMarker& m : kSecretMarkers) {
      size_t at = text->find(m.marker.data(), pos, m.marker.size());
      if (at < found) {
        found = at;
        which = &m;
      }
    }
    if (!which) break;
    const size_t begin = found + which->marker.size();
    size_t end = text->find_first_of(which->value_ends.data(), begin, which->value_ends.size());
    if (end == std::string::npos) end = text->size();
    if (end > begin && absl::string_view(*text).substr(begin, end - begin) != kMaskedValue) {
      text->replace(begin, end - begin, kMaskedValue.data(), kMaskedValue.size());
      changed = true;
      end = begin + kMaskedValue.size();
    }
    pos = end;
  }
  return changed;
}

std::string MaskSdpSecrets(absl::string_view text) {
  std::string masked(text);
  MaskSdpSecretsInPlace(&masked);
  return masked;
}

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
  MaskSdpSecretsInPlace(&record.message);
  record.text = FormatText(record, line.thread_id().value_or(rtc::CurrentThreadId()));
  Write(record);
}

void LineSink::OnLogMessage(const std::string& message) {
  LogRecord record;
  record.message = TrimLineEnd(message);
  MaskSdpSecretsInPlace(&record.message);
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

namespace {

// The masking console sink and its threshold. Never destroyed: lines may be
// logged while other static objects go away.
struct MaskingConsole {
  std::mutex mutex;  // serialises threshold changes
  FileLogSink sink;  // stderr
  bool registered = false;
  std::atomic<LogSeverity> severity{LogSeverity::kNone};
};

MaskingConsole& GetMaskingConsole() {
  static MaskingConsole* console = new MaskingConsole();
  return *console;
}

LogSeverity FromRtcSeverity(rtc::LoggingSeverity severity) {
  switch (severity) {
    case rtc::LS_VERBOSE:
      return LogSeverity::kVerbose;
    case rtc::LS_INFO:
      return LogSeverity::kInfo;
    case rtc::LS_WARNING:
      return LogSeverity::kWarning;
    case rtc::LS_ERROR:
      return LogSeverity::kError;
    default:
      return LogSeverity::kNone;
  }
}

// At load, before the initialisers of default priority (which may log): the
// console takes over the archive's debug threshold and the archive stops
// printing. The archive's threshold and sink list are constant-initialised
// and its lock is a function-local static, so they are ready here.
// Protobuf's own stderr output goes to the engine's log from here on too.
__attribute__((constructor(101))) void TakeOverTheConsole() {
  SetConsoleSeverity(FromRtcSeverity(rtc::LogMessage::GetLogToDebug()));
  RouteProtobufLog();
}

}  // namespace

void SetConsoleSeverity(LogSeverity severity) {
  MaskingConsole& console = GetMaskingConsole();
  std::lock_guard<std::mutex> lock(console.mutex);
  // Also undoes anyone who switched the unmasked output back on.
  if (rtc::LogMessage::GetLogToDebug() != rtc::LS_NONE) rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const rtc::LoggingSeverity wanted = ToRtcSeverity(severity);
  const bool registered = wanted != rtc::LS_NONE;
  // The archive has no way to change a registered sink's threshold; a line
  // logged on another thread while the sink is re-added may miss the console.
  if (console.registered &&
      (!registered || rtc::LogMessage::GetLogToStream(&console.sink) != wanted)) {
    rtc::LogMessage::RemoveLogToStream(&console.sink);
    console.registered = false;
  }
  if (registered && !console.registered) {
    rtc::LogMessage::AddLogToStream(&console.sink, wanted);
    console.registered = true;
  }
  console.severity.store(severity, std::memory_order_relaxed);
}

LogSeverity GetConsoleSeverity() {
  return GetMaskingConsole().severity.load(std::memory_order_relaxed);
}

}  // namespace vela::base
