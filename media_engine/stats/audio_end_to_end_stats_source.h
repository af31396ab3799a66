// AudioEndToEndStatsSource: the round trip of one sending audio channel's
// uplink, as module "audio_end_to_end" under the channel's local SSRC in
// decimal. Fed with every RTCP report block about the channel's SSRC (the
// round trip computed from it, none without a last-sender-report time, and
// the block's interarrival-jitter field); a block arriving more than 5 s
// after the period's start queues one "stats" event with the mean round trip
// of the blocks that carried one (0 when none did: a round trip of 0 from a
// block without a sender report would pull the mean down) and the mean
// jitter field of all blocks, and starts the next period. No blocks, no
// event.
//
// Threads: OnReportBlock on the thread that processes incoming RTCP,
// CollectStats on the registry's statistics thread; the base's lock guards
// the samples and the period start.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

class AudioEndToEndStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_end_to_end";
  // A period closes only after more than this.
  static constexpr int64_t kPeriodMs = 5000;
  using Clock = std::function<int64_t()>;

  // `config` supplies "roundRTTEnable" ("audioTransportConfig") at every
  // block; an empty one reads the process instance. `clock` (ms) defaults to
  // the statistics clock. The first period starts here.
  AudioEndToEndStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});
  ~AudioEndToEndStatsSource() override;

  // One received report block about the channel's SSRC.
  void OnReportBlock(std::optional<uint64_t> rtt_ms, int32_t jitter);

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;
  int64_t period_start_ms_;
  std::vector<uint64_t> rtt_samples_;
  std::vector<int32_t> jitter_samples_;
};

}  // namespace vela::media
