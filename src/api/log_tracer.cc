/*
 * Gathers a call's arguments in one string buffer and writes it as an information-level line on
 * WriteEnter, then refills it with prefix and elapsed time for a second line on destruction. Begin
 * takes a sequence number and raises the thread's depth before it puts the prefix in the buffer,
 * so later appends follow that prefix. The << operators, WriteEnter and the destructor all go
 * through Writing, so the level is tested afresh at each step. The counter is shared by all
 * threads, the depth by the tracers of one thread.
 */
#include "src/api/log_tracer.h"

#include <stdio.h>

#include <charconv>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace vela::rtc {

namespace {

std::atomic<uint32_t> g_call_counter{0};

constexpr int64_t kRateLimitMs = 5000;

template <typename T>
void AppendNumber(std::string& out, T value) {
  // The longest 64-bit value takes 20 characters, such as 18446744073709551615, so 24 are enough.
  // to_chars writes no terminator, hence the append by end pointer.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

void AppendPointer(std::string& out, const void* pointer) {
  if (!pointer) {
    out.push_back('0');
    return;
  }
  char text[24];
  int n = snprintf(text, sizeof(text), "0x%llx",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  out.append(text, static_cast<size_t>(n));
}

}  // namespace

// The lowest severity any output (console or sink) accepts: exact, where
// IsNoop only says "maybe" once any sink is installed.
bool LogTracer::InfoEnabled() { return ::rtc::LogMessage::GetMinLogSeverity() <= ::rtc::LS_INFO; }

// The sequence loaded here stays only if Begin does not run. depth_ is read before Begin raises
// the depth, so an outermost call prints 0.
LogTracer::LogTracer(const char* file, int line, std::string_view name, const void* object)
    : file_(file),
      line_(line),
      name_(name),
      object_(object),
      start_(std::chrono::steady_clock::now()),
      sequence_(g_call_counter.load(std::memory_order_relaxed)),
      depth_(static_cast<uint32_t>(trace_hierarchy_top_)),
      active_(true) {
  if (InfoEnabled()) Begin();
}

LogTracer::LogTracer(const char* file, int line, std::string_view name, const void* object,
                     std::atomic<int64_t>& last_traced_ms)
    : file_(file),
      line_(line),
      name_(name),
      object_(object),
      start_(std::chrono::steady_clock::now()),
      sequence_(g_call_counter.load(std::memory_order_relaxed)),
      depth_(static_cast<uint32_t>(trace_hierarchy_top_)),
      active_(false) {
  // The rate test runs whether or not logging is on; of racing callers in
  // one window only the one that stores its time traces.
  int64_t now = ::rtc::TimeMillis();
  int64_t last = last_traced_ms.load();
  // A failed exchange reloads last, so a thread that lost the race retests against the winner's
  // time. With last at 2000000, a call at 2004999 is skipped and one at 2005000 traces.
  while (last == -1 || now - last >= kRateLimitMs) {
    if (last_traced_ms.compare_exchange_weak(last, now)) {
      active_ = true;
      break;
    }
  }
  if (active_ && InfoEnabled()) Begin();
}

LogTracer::~LogTracer() {
  if (!Writing()) return;
  // An exception leaving a destructor would end the process, so a failed allocation must stop
  // here.
  try {
    if (trace_hierarchy_top_ != 0) --trace_hierarchy_top_;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    // Drops arguments that were appended after the enter line, so that the prefix comes first
    // again.
    buffer_.clear();
    AppendPrefix("[trace leave][");
    buffer_ += ", elapse:";
    AppendNumber(buffer_, static_cast<long long>(elapsed.count()));
    WriteLine();
  } catch (...) {
    // Tracing never changes the outcome of the traced call.
  }
}

void LogTracer::Begin() {
  sequence_ = g_call_counter.fetch_add(1, std::memory_order_relaxed);
  ++trace_hierarchy_top_;
  // Begin runs inside a constructor: an escaping exception would reach the traced call and skip
  // the destructor that lowers the depth.
  try {
    AppendPrefix("[trace enter][");
  } catch (...) {
    buffer_.clear();
  }
}

void LogTracer::AppendPrefix(const char* kind) {
  if (object_) {
    buffer_.push_back('[');
    AppendPointer(buffer_, object_);
    buffer_.push_back(']');
  }
  buffer_ += kind;
  AppendNumber(buffer_, depth_);
  buffer_ += "](";
  AppendNumber(buffer_, sequence_);
  buffer_ += ") ";
  buffer_ += name_;
}

bool LogTracer::Writing() const { return active_ && InfoEnabled(); }

void LogTracer::WriteLine() {
  // Passing the stored place makes the record name the call site instead of this function.
  RTC_LOG_FILE_LINE(::rtc::LS_INFO, file_, line_) << buffer_;
}

void LogTracer::WriteEnter() {
  if (!Writing()) return;
  WriteLine();
  buffer_.clear();
}

LogTracer& LogTracer::operator<<(const char* text) {
  if (text && Writing()) buffer_ += text;
  return *this;
}

LogTracer& LogTracer::operator<<(const std::string& text) {
  if (Writing()) buffer_ += text;
  return *this;
}

LogTracer& LogTracer::operator<<(bool value) {
  if (Writing()) buffer_.push_back(value ? '1' : '0');
  return *this;
}

LogTracer& LogTracer::operator<<(int value) {
  if (Writing()) AppendNumber(buffer_, value);
  return *this;
}

LogTracer& LogTracer::operator<<(unsigned int value) {
  if (Writing()) AppendNumber(buffer_, value);
  return *this;
}

LogTracer& LogTracer::operator<<(long value) {
  if (Writing()) AppendNumber(buffer_, value);
  return *this;
}

LogTracer& LogTracer::operator<<(unsigned long value) {
  if (Writing()) AppendNumber(buffer_, value);
  return *this;
}

LogTracer& LogTracer::operator<<(long long value) {
  if (Writing()) AppendNumber(buffer_, value);
  return *this;
}

LogTracer& LogTracer::operator<<(unsigned long long value) {
  if (Writing()) AppendNumber(buffer_, value);
  return *this;
}

LogTracer& LogTracer::operator<<(const void* pointer) {
  if (Writing()) AppendPointer(buffer_, pointer);
  return *this;
}

}  // namespace vela::rtc
