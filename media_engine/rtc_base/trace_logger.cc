/*
 * Writes a pair of log lines around a scope, with nesting depth and elapsed time. The constructor
 * takes an id from the process-wide counter and raises the thread's depth; the destructor lowers
 * it and logs the same id and depth. Both test the info level for themselves at the time they run.
 */
#include "media_engine/rtc_base/trace_logger.h"

#include <atomic>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"

namespace rtc {

namespace {

std::atomic<uint32_t> g_trace_sequence{0};

bool InfoLogging() {
  return LogMessage::GetMinLogSeverity() <= LS_INFO;
}

std::string ContextPrefix(const void* context) {
  return context ? ::vela::base::AddressText(context) + ": " : std::string();
}

}  // namespace

thread_local int TraceLogger::trace_hierarchy_top_ = 0;

TraceLogger::TraceLogger(const std::string& file, int line, const std::string& text,
                         const void* context)
    : file_(file),
      line_(line),
      threshold_(0),
      text_(text),
      context_(context),
      start_(std::chrono::steady_clock::now()),
      id_(g_trace_sequence.load(std::memory_order_relaxed)),
      depth_(static_cast<uint32_t>(trace_hierarchy_top_)) {
  if (!InfoLogging()) return;
  // One atomic step, so a concurrent tracer seldom repeats this id.
  id_ = g_trace_sequence.fetch_add(1, std::memory_order_relaxed);
  // Raised after depth_ was captured, so an outermost scope prints 0 and one nested in it prints
  // 1.
  ++trace_hierarchy_top_;
  RTC_LOG_FILE_LINE(LS_INFO, file_.c_str(), line_)
      << ContextPrefix(context_) << "[trace enter][" << depth_ << "](" << id_ << ") " << text_;
}

TraceLogger::~TraceLogger() {
  if (!InfoLogging()) return;
  // Lowered ahead of the threshold test, so a scope too short to be logged still restores the
  // depth.
  --trace_hierarchy_top_;
  // Division drops the fraction: 1,999,999 ns counts as 1 ms.
  const int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
          .count() /
      1000000;
  if (elapsed_ms < threshold_) return;
  RTC_LOG_FILE_LINE(LS_INFO, file_.c_str(), line_)
      << ContextPrefix(context_) << "[trace leave][" << depth_ << "](" << id_ << ") " << text_
      << ", elapse:" << elapsed_ms;
}

}  // namespace rtc
