// rtc::TraceLogger: the scoped tracer of the conference SDK. Declared at the
// top of an operation (or around a call into an application observer), it
// logs "[trace enter][depth](id) text" when made and "[trace leave][depth](id)
// text, elapse:ms" when its scope ends, at info level, with the caller's file
// and line as the origin of both lines. A non-null context prints as
// "0x...: " before the brackets.
//
// depth counts the live tracers of the calling thread (thread-local, no
// lock); id comes from one process-wide counter that only serves to pair the
// two lines by eye. While info logging is off a tracer writes nothing and
// counts nothing; a switch between construction and destruction writes only
// one of the lines and leaves the thread's depth one off, which nothing
// corrects later.
//
// Threads: any; each object lives on the stack of the thread that made it.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

namespace rtc {

class TraceLogger {
 public:
  TraceLogger(const std::string& file, int line, const std::string& text,
              const void* context = nullptr);
  ~TraceLogger();

  TraceLogger(const TraceLogger&) = delete;
  TraceLogger& operator=(const TraceLogger&) = delete;
  TraceLogger(TraceLogger&&) = delete;
  TraceLogger& operator=(TraceLogger&&) = delete;

 private:
  static thread_local int trace_hierarchy_top_;

  const std::string file_;
  const int line_;
  const int threshold_;  // ms; the leave line is written from this duration on
  const std::string text_;
  const void* const context_;
  const std::chrono::steady_clock::time_point start_;
  uint32_t id_;
  uint32_t depth_;
};

}  // namespace rtc

// Traces the enclosing scope: VELA_TRACE_LOGGER("Call Observer::OnX", this);
#define VELA_TRACE_LOGGER_CAT2(a, b) a##b
#define VELA_TRACE_LOGGER_CAT(a, b) VELA_TRACE_LOGGER_CAT2(a, b)
#define VELA_TRACE_LOGGER(text, context)                                          \
  ::rtc::TraceLogger VELA_TRACE_LOGGER_CAT(vela_trace_logger_, __LINE__)(__FILE__, \
                                                                         __LINE__, (text), (context))
