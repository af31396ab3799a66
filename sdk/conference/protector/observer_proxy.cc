#include "sdk/conference/protector/observer_proxy.h"

#include <atomic>
#include <chrono>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"

namespace zuv::conference {

namespace {

std::atomic<uint32_t> g_trace_sequence{0};
thread_local int32_t t_trace_depth = 0;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool InfoLogging() {
  return rtc::LogMessage::GetMinLogSeverity() <= rtc::LS_INFO;
}

}  // namespace

std::unique_ptr<Exception> MakeException(int32_t type, const std::string& message) {
  return std::make_unique<Exception>(ExceptionType{type}, message);
}

SuccessCallback WrapLoggedCallback(std::string name, SuccessCallback callback) {
  return [name = std::move(name), callback = std::move(callback)]() mutable {
    if (!callback) return;
    SuccessCallback call = std::move(callback);
    callback = nullptr;
    zuv::base::SdkThread::Post2App(name, [call = std::move(call)]() { call(); });
  };
}

FailureCallback WrapLoggedCallback(std::string name, FailureCallback callback) {
  return [name = std::move(name),
          callback = std::move(callback)](std::unique_ptr<Exception> exception) mutable {
    if (!callback) return;
    FailureCallback call = std::move(callback);
    callback = nullptr;
    zuv::base::SdkThread::Post2App(
        name, [call = std::move(call), exception = std::move(exception)]() mutable {
          call(std::move(exception));
        });
  };
}

TraceScope::TraceScope(const char* file, int line, std::string name, const void* context)
    : file_(file), line_(line), name_(std::move(name)), context_(context), start_ms_(SteadyMs()) {
  if (!InfoLogging()) return;
  active_ = true;
  sequence_ = g_trace_sequence.fetch_add(1, std::memory_order_relaxed);
  depth_ = t_trace_depth++;
  RTC_LOG_FILE_LINE(rtc::LS_INFO, file_, line_)
      << (context_ ? vela::base::AddressText(context_) + ": " : std::string()) << "[trace enter]["
      << depth_ << "](" << sequence_ << ") " << name_;
}

TraceScope::~TraceScope() {
  if (!active_) return;
  if (t_trace_depth > 0) --t_trace_depth;
  if (!InfoLogging()) return;
  RTC_LOG_FILE_LINE(rtc::LS_INFO, file_, line_)
      << (context_ ? vela::base::AddressText(context_) + ": " : std::string()) << "[trace leave]["
      << depth_ << "](" << sequence_ << ") " << name_ << ", elapse:" << (SteadyMs() - start_ms_);
}

}  // namespace zuv::conference
