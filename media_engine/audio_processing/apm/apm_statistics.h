// The module's capture timer and its statistics source.
//
// CaptureTimer: the timed capture path's durations (Start to Stop) on a
// monotonic clock in ns, injectable so tests run a slow path without
// waiting (the default is rtc::TimeNanos).
//
// ModuleStatsSource: the module's statistics source contract over
// ApmStatsSource, which each capture record reaches as the per-frame
// figures it reports (StatsRecordOf).
//
// Threads: the timer on the capture thread under the capture lock; the
// source's calls from any thread, under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/stats/apm_stats_source.h"

namespace vela::media::apm {

class CaptureTimer : public TimingWatchdog {
 public:
  using Clock = std::function<int64_t()>;  // ns
  explicit CaptureTimer(Clock clock = {});
  void Start() override;
  void Stop() override;
  float TakeAverageMs() override;
  float last_ms() const override { return last_ms_; }
  float max_ms() const { return max_ms_; }

 private:
  const Clock clock_;
  int64_t start_ns_ = 0;
  float sum_ms_ = 0.0f;
  float max_ms_ = 0.0f;
  float last_ms_ = 0.0f;
  int64_t count_ = 0;
};

// The figures of a capture record the source reports: levels, noise and
// SNR, the processing time, the echo controller's loss, enhancement,
// flags, value and answer ("lecr"), the residual echo likelihoods, the
// delay, the SNR estimator's voice ("vad") and the render level
// ("pl_rmso"). The record has no call counts, gain-control figures or
// ultrasonic delay: those stay 0 (the delay -2, none) and the AEC and NS
// output levels -90 (none, reported 90).
ApmStatsRecord StatsRecordOf(const ApmStatistics& record);

class ModuleStatsSource final : public ApmStatsSource, public ApmStatisticsSource {
 public:
  using ApmStatsSource::ApmStatsSource;
  void OnStreamStart() override { ApmStatsSource::OnStreamStart(); }
  void OnCaptureStats(const ApmStatistics& record) override { OnApmStats(StatsRecordOf(record)); }
  void SetRegistered(bool registered) override { ApmStatsSource::SetRegistered(registered); }
};

}  // namespace vela::media::apm
