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
  const float ms = static_cast<float>(clock_() - start_ns_) / 1e6f;
  sum_ms_ += ms;
  max_ms_ = std::max(max_ms_, ms);
  last_ms_ = ms;
  ++count_;
}

float CaptureTimer::TakeAverageMs() {
  const float average = count_ > 0 ? sum_ms_ / static_cast<float>(count_) : 0.0f;
  sum_ms_ = 0.0f;
  max_ms_ = 0.0f;
  count_ = 0;
  return average;
}

AudioProcessingStatsSource::AudioProcessingStatsSource(std::string module, WebrtcStatistics* registry)
    : StatsSource(std::move(module), registry) {}

AudioProcessingStatsSource::~AudioProcessingStatsSource() { SetRegistered(false); }

void AudioProcessingStatsSource::SetRegistered(bool registered) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (registered == registered_) return;
  registered_ = registered;
  if (registered) {
    RegisterStatsSource(WebrtcStatistics::kSharedId);
  } else {
    DeregisterStatsSource();
  }
}

void AudioProcessingStatsSource::OnStreamStart() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++sums_.stream_starts;
}

void AudioProcessingStatsSource::OnCaptureStats(const ApmStatistics& r) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Sums& s = sums_;
  ++s.records;
  const float input = std::min(r.input_level, 90.0f);
  const float output = std::min(r.output_level, 90.0f);
  const float render = std::min(r.render_level, 90.0f);
  s.input_level += input;
  s.output_level += output;
  s.render_level += render;
  s.min_input_level = std::min(s.min_input_level, input);
  s.min_output_level = std::min(s.min_output_level, output);
  s.min_render_level = std::min(s.min_render_level, render);
  if (r.snr > 0.0f) {
    s.snr_db += 10.0 * std::log10(static_cast<double>(r.snr));
    ++s.snr_records;
  }
  s.echo_flag_1 += r.echo_flag_1 ? 1 : 0;
  s.echo_flag_2 += r.echo_flag_2 ? 1 : 0;
  s.echo_value += r.echo_value;
}

AudioProcessingStatsSource::Sums AudioProcessingStatsSource::sums() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return sums_;
}

}  // namespace vela::media::apm
