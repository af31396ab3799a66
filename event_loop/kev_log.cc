/*
 * Sends each log line either to one process-wide sink or, when none is set, to
 * detail::engineLogWrite. The level and the sink live in two atomics, so they can be read and
 * changed from different threads without a lock. The writers here do not look at the level: it
 * takes effect where a caller compares it first, as KEV_LOG does. formatLogLine stands apart from
 * the writers, so a sink receives the bare text without stamp or thread id.
 */
#include "event_loop/kev_log.h"

#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kev {

namespace {

std::atomic<int> g_level{kLogInfo};
std::atomic<LogSink> g_sink{nullptr};

// Keeps the kNames lookup in bounds: 9 becomes 5 and -3 becomes 1. Level 0 also becomes 1, so the
// "NONE" entry is never returned.
int clampLevel(int level) { return level < 1 ? 1 : (level > 5 ? 5 : level); }

std::string localStamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  char date[40];
  strftime(date, sizeof(date), "%FT%T.", &local);
  char zone[16];
  strftime(zone, sizeof(zone), "%z", &local);
  char buf[64];
  // strftime has no fraction field, so milliseconds are added here, truncated: 7999 microseconds
  // print as 007.
  snprintf(buf, sizeof(buf), "%s%03d%s", date, static_cast<int>(tv.tv_usec / 1000), zone);
  return buf;
}

}  // namespace

void setLogLevel(int level) { g_level.store(level, std::memory_order_relaxed); }
int logLevel() { return g_level.load(std::memory_order_relaxed); }

void setLogSink(LogSink sink) {
  if (g_sink.load() != sink) g_sink.store(sink);
}
LogSink logSink() { return g_sink.load(); }

void writeLog(int level, const std::string& text) {
  // The pointer is loaded once and called through the local, so a concurrent setLogSink(nullptr)
  // cannot turn the call into a null one.
  if (LogSink sink = g_sink.load()) {
    sink(level, text);
  } else {
    printLogLine(level, text);
  }
}

void writeLogCopy(int level, std::string text) {
  if (LogSink sink = g_sink.load()) {
    std::string copy(text);
    sink(level, copy);
  } else {
    printLogLine(level, text);
  }
}

void writeLogAt(int level, const char* file, int line, const std::string& text) {
  if (LogSink sink = g_sink.load()) {
    // A sink has no parameters for the source position, so file and line are dropped here.
    sink(level, text);
  } else {
    detail::engineLogWrite(level, file, line, text);
  }
}

const char* logLevelName(int level) {
  static const char* const kNames[] = {"NONE", "ERROR", "WARN", "INFO", "DEBUG", "VERBOS"};
  return kNames[clampLevel(level)];
}

std::string formatLogLine(int level, const std::string& text, const char* separator) {
  std::string line = localStamp();
  line += separator;
  line += logLevelName(level);
  line += " [";
  line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

void printLogLine(int level, const std::string& text) {
  detail::engineLogWrite(level, nullptr, 0, text);
}

void logf(int level, const char* format, ...) {
  char buf[2048];
  memset(buf, 0, sizeof(buf));
  va_list args;
  va_start(args, format);
  // The size 2047 includes the terminator, hence at most 2046 characters of text.
  vsnprintf(buf, 2047, format, args);
  va_end(args);
  detail::engineLogWrite(level, nullptr, 0, buf);
}

}  // namespace kev
