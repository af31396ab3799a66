/*
 * Turns pairs of clock readings into sum, peak and latest durations in milliseconds, and flattens
 * a capture's nested statistics into the plain record the statistics source reports from.
 */
#include "media_engine/audio_processing/apm/apm_statistics.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/time_utils.h"

namespace vela::media::apm {

CaptureTimer::CaptureTimer(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return rtc::TimeNanos(); })) {}

void CaptureTimer::Start() { start_ns_ = clock_(); }

void CaptureTimer::Stop() {
  // The subtraction runs on 64-bit integers and only the difference becomes a float, which could
  // not hold a large ns reading exactly; 2500000 ns gives 2.5.
  const float ms = static_cast<float>(clock_() - start_ns_) / 1e6f;
  sum_ms_ += ms;
  max_ms_ = std::max(max_ms_, ms);
  last_ms_ = ms;
  ++count_;
}

// Closes the averaging window: the peak restarts with the sum, so max_ms() has to be read before
// this call, while last_ms_ survives. Durations of 2 and 4 ms give 3.
float CaptureTimer::TakeAverageMs() {
  const float average = count_ > 0 ? sum_ms_ / static_cast<float>(count_) : 0.0f;
  sum_ms_ = 0.0f;
  max_ms_ = 0.0f;
  count_ = 0;
  return average;
}

ApmStatsRecord StatsRecordOf(const ApmStatistics& r) {
  ApmStatsRecord out;
  out.input_level = r.input_level;
  out.output_level = r.output_level;
  out.noise_power = r.noise_level;
  out.snr_power = r.snr;
  out.time = r.processing_time_ms;
  out.erl = r.echo_return_loss.instant;
  out.erle = r.echo_return_loss_enhancement.instant;
  out.lh = r.residual_echo_likelihood;
  out.lhm = r.residual_echo_likelihood_recent_max;
  out.sca = r.echo_flag_1 ? 1 : 0;
  out.sec = r.echo_flag_2 ? 1 : 0;
  out.eam = r.echo_value;
  out.delay = r.delay_median;
  out.vad = r.snr_voice;
  out.playout_level = r.render_level;
  out.lecr = static_cast<float>(r.echo_controller_value);
  out.aec_output_level = -90.0f;
  out.ns_output_level = -90.0f;
  out.us_delay = -2;
  return out;
}

}  // namespace vela::media::apm
