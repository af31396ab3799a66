// Scoped tracer of API calls and listener callbacks: an information-level
// enter line with the call's arguments and a leave line with the time it
// took, numbered process-wide and indented by the nesting depth on the
// calling thread. With information-level logging off it writes nothing and
// moves neither the counter nor the depth.
//
//   LogTracer trace(__FILE__, __LINE__, "RtcEngine[API] MuteLocalAudio", this);
//   trace << ", mute:" << mute;
//   trace.WriteEnter();
//   ... the call ...                  // the destructor writes the leave line
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace vela::rtc {

class LogTracer {
 public:
  // Traces every call. `file` and `name` are kept, not copied: they must outlive
  // the tracer (the call site's literals do).
  LogTracer(const char* file, int line, std::string_view name, const void* object);
  // Traces at most once in any 5000 ms per call site: `last_traced_ms` is the
  // site's own variable (initially -1), shared by every thread that calls it.
  LogTracer(const char* file, int line, std::string_view name, const void* object,
            std::atomic<int64_t>& last_traced_ms);
  ~LogTracer();

  LogTracer(const LogTracer&) = delete;
  LogTracer& operator=(const LogTracer&) = delete;

  // Appends do nothing unless information-level logging is on and the tracer
  // is active. A null text appends nothing.
  LogTracer& operator<<(const char* text);
  LogTracer& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  LogTracer& operator<<(const std::string& text);
  LogTracer& operator<<(bool value);  // 1 or 0
  LogTracer& operator<<(int value);
  LogTracer& operator<<(unsigned int value);
  LogTracer& operator<<(long value);
  LogTracer& operator<<(unsigned long value);
  LogTracer& operator<<(long long value);
  LogTracer& operator<<(unsigned long long value);
  LogTracer& operator<<(const void* pointer);  // "0x..." lower case, null as 0
  template <typename T>
  LogTracer& operator<<(T* pointer) {
    return *this << static_cast<const void*>(pointer);
  }

  // Writes the enter line (the prefix and what was appended) and empties the
  // buffer.
  void WriteEnter();

  // Whether information-level lines reach any output right now.
  static bool InfoEnabled();

  // Traced calls open on the calling thread.
  static inline thread_local int trace_hierarchy_top_ = 0;

 private:
  void Begin();
  void AppendPrefix(const char* kind);
  bool Writing() const;
  void WriteLine();

  const char* file_;
  int line_;
  std::string_view name_;
  const void* object_;
  std::chrono::steady_clock::time_point start_;
  uint32_t sequence_;
  uint32_t depth_;
  std::string buffer_;
  bool active_;
};

}  // namespace vela::rtc
