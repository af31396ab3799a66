/*
 * Builds report texts and either hands them to one process-wide sink or throws them. A
 * ToolkitLogger gathers text while it lives and its destructor picks the outcome by severity,
 * while RaiseToolkitError and ToolkitAssert throw directly. The sink is shared state, and one
 * mutex guards both replacing and copying it.
 */
#include "speech/toolkit_log.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vela::speech {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

ToolkitLogSink& Sink() {
  static ToolkitLogSink sink;
  return sink;
}

void Emit(const std::string& line) {
  ToolkitLogSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink may itself report
    // or install another without deadlock. A report already under way can still reach a sink that
    // was just replaced.
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string Prefix(const char* function, const char* file, int line) {
  std::ostringstream os;
  os << function << ' ' << file << ' ' << line << ' ';
  return os.str();
}

}  // namespace

ToolkitLogSink SetToolkitLogSink(ToolkitLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return std::exchange(Sink(), std::move(sink));
}

ToolkitLogger::ToolkitLogger(const char* severity, const char* function, const char* file, int line)
    : severity_(severity) {
  // Other severities get no prefix: an Information line is the bare message.
  if (severity_ == "Error" || severity_ == "Warning") text_ << Prefix(function, file, line);
}

ToolkitLogger::~ToolkitLogger() noexcept(false) {
  if (severity_ == "Error") {
    // While another exception unwinds (a report from a destructor), raising
    // would end the process: that exception goes on instead.
    if (std::uncaught_exceptions() > 0) return;
    throw std::runtime_error(text_.str());
  }
  if (severity_ == "Verbose") return;
  if (severity_ == "Warning") {
    Emit("Warning: " + text_.str());
    return;
  }
  Emit(text_.str());
}

void RaiseToolkitError(const char* function, const char* file, int line, const std::string& message) {
  throw std::runtime_error(Prefix(function, file, line) + message);
}

void ToolkitAssert(bool condition) {
  if (!condition) throw std::runtime_error("error: speech/toolkit_log.h");
}

namespace internal {
const char* SourcePath(const char* file) {
  const char* best = nullptr;
  for (const char* p = std::strstr(file, "speech/"); p; p = std::strstr(p + 1, "speech/")) {
    // A match counts only where a path component starts, and the last one wins:
    // /a/speech/b/speech/x.cc gives speech/x.cc, while myspeech/x.cc comes back whole. The result
    // points into `file`.
    if (p == file || p[-1] == '/') best = p;
  }
  return best ? best : file;
}
}  // namespace internal

}  // namespace vela::speech
