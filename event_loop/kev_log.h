// kev's logging: a process-wide level and an optional sink. Without a sink,
// lines go to the engine's log (engine_log.cc) at the matching severity;
// kev never writes to standard output.
#pragma once

#include <sstream>
#include <string>

namespace kev {

// Log levels: 0 NONE, 1 ERROR, 2 WARN, 3 INFO (default), 4 DEBUG, 5 VERBOS.
enum : int { kLogNone = 0, kLogError = 1, kLogWarn = 2, kLogInfo = 3, kLogDebug = 4, kLogVerbose = 5 };

// Receives every line written through writeLog (level unclamped).
using LogSink = void (*)(int level, const std::string& text);

void setLogLevel(int level);
int logLevel();
// Stores the sink; null restores the default writer (the engine's log).
void setLogSink(LogSink sink);
LogSink logSink();

// Hands the line to the sink, or to the default writer. Callers test the
// level first (see KEV_LOG).
void writeLog(int level, const std::string& text);
// Same, but the sink receives a fresh copy of the text.
void writeLogCopy(int level, std::string text);
// writeLog with the source position of the statement, which the default
// writer passes on to the engine's log.
void writeLogAt(int level, const char* file, int line, const std::string& text);

// The level's name ("NONE" ... "VERBOS"); levels are clamped to 1..5 first.
const char* logLevelName(int level);
// One line of kev's own text form: local time stamp ("%FT%T.mmm%z"), the
// separator, the level name (clamped to 1..5), " [", the kernel thread id,
// "] ", the text and a line feed.
std::string formatLogLine(int level, const std::string& text, const char* separator = " ");
// The default writer: the text goes to the engine's log at the severity of
// the level (1 error, 2 warning, 3 info, 4 and 5 verbose).
void printLogLine(int level, const std::string& text);
// printf-style line of at most 2046 characters straight to the default
// writer; ignores the level and the sink.
void logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace detail {

// Implemented by the engine log adapter.
void engineLogWrite(int level, const char* file, int line, const std::string& text);

class LogLine {
 public:
  LogLine(int level, const char* file, int line) : level_(level), file_(file), line_(line) {}
  ~LogLine() { writeLogAt(level_, file_, line_, stream_.str()); }
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  std::ostringstream& stream() { return stream_; }

 private:
  int level_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

// Gives the streaming expression of KEV_LOG the type void.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace detail
}  // namespace kev

// KEV_LOG(kev::kLogInfo) << "EPoll::registerFd, fd=" << fd; the line is built
// only when kev::logLevel() is at least the given level.
#define KEV_LOG(level)                                   \
  !(::kev::logLevel() >= (level))                        \
      ? (void)0                                          \
      : ::kev::detail::LogVoidify() &                    \
            ::kev::detail::LogLine((level), __FILE__, __LINE__).stream()
