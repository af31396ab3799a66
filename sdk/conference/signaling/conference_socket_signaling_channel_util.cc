/*
 * Logs when a scoped trace opens and closes, using a per-thread counter for the nesting depth.
 */
#include "sdk/conference/signaling/conference_socket_signaling_channel_util.h"

#include "media_engine/rtc_base/log.h"

namespace zuv::conference {
namespace {
thread_local int g_trace_depth = 0;
}  // namespace

// The old counter value is kept, so an outermost trace logs 0 and one nested in it logs 1.
SignalingTrace::SignalingTrace(std::string name)
    : name_(std::move(name)), depth_(g_trace_depth++), start_(std::chrono::steady_clock::now()) {
  RTC_LOG(LS_INFO) << "[trace enter][" << depth_ << "] " << name_;
}

SignalingTrace::~SignalingTrace() {
  --g_trace_depth;
  const auto elapse =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  RTC_LOG(LS_INFO) << "[trace leave][" << depth_ << "] " << name_ << ", elapse:" << elapse;
}

}  // namespace zuv::conference
