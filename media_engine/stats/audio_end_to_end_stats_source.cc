#include "media_engine/stats/audio_end_to_end_stats_source.h"

#include "media_engine/api/mvx_config.h"

namespace vela::media {

namespace {

// The mean as the period reports it: the low 32 bits of each sample summed
// in 32 bits, divided by the count and truncated.
template <typename T>
int32_t TruncatedMean(const std::vector<T>& samples) {
  if (samples.empty()) return 0;
  uint32_t sum = 0;
  for (const T& v : samples) sum += static_cast<uint32_t>(v);
  return static_cast<int32_t>(sum) / static_cast<int32_t>(samples.size());
}

}  // namespace

AudioEndToEndStatsSource::AudioEndToEndStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config,
                                                   Clock clock)
    : StatsSource(kModule, statistics),
      config_(GetMvxConfig(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)),
      period_start_ms_(clock_()) {}

AudioEndToEndStatsSource::~AudioEndToEndStatsSource() = default;

void AudioEndToEndStatsSource::OnReportBlock(std::optional<uint64_t> rtt_ms, int32_t jitter) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!config_->GetAudioTransportConfig().round_trip_rtt_enable) return;
  const int64_t now = clock_();
  if (rtt_ms) rtt_samples_.push_back(*rtt_ms);
  jitter_samples_.push_back(jitter);
  if (now - period_start_ms_ <= kPeriodMs) return;
  StatsEvent event(now, module(), "stats", 2);
  event.SetAttribute("audio_uplink_rtt", TruncatedMean(rtt_samples_));
  event.SetAttribute("sever_average_waiting_time", TruncatedMean(jitter_samples_));
  rtt_samples_.clear();
  jitter_samples_.clear();
  PushEvent(event);
  period_start_ms_ = now;
}

}  // namespace vela::media
