// The default writer of kev's lines: the engine's log. This is the only file
// of kev that sees the media engine.
#include "event_loop/kev_log.h"
#include "media_engine/rtc_base/log.h"

namespace kev::detail {

namespace {

rtc::LoggingSeverity severityOf(int level) {
  if (level <= kLogError) return rtc::LS_ERROR;
  if (level == kLogWarn) return rtc::LS_WARNING;
  if (level == kLogInfo) return rtc::LS_INFO;
  return rtc::LS_VERBOSE;
}

}  // namespace

void engineLogWrite(int level, const char* file, int line, const std::string& text) {
  const rtc::LoggingSeverity severity = severityOf(level);
  if (rtc::LogMessage::IsNoop(severity)) return;
  if (file == nullptr) {
    file = __FILE__;
    line = __LINE__;
  }
  RTC_LOG_FILE_LINE(severity, file, line) << text;
}

}  // namespace kev::detail
