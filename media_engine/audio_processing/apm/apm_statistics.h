// The module's capture timer and its statistics source.
//
// CaptureTimer: the timed capture path's durations (Start to Stop) on a
// monotonic clock in ns, injectable so tests run a slow path without
// waiting (the default is rtc::TimeNanos).
//
// AudioProcessingStatsSource: the statistics source of one processing
// module ("audio_processing", "audio_processing_shared" or the module's
// name), a StatsSource of the registry it was made for. It counts the
// stream starts and, per capture record, sums the input, output and render
// levels (each capped at 90), 10 log10 of the SNR, the echo flags and
// values, and keeps running minima; what is reported from these sums is
// the send statistics' matter. Its destructor deregisters it.
//
// Threads: the timer on the capture thread under the capture lock; the
// source's calls from any thread, under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media_engine/audio_processing/apm/submodule_contracts.h"
#include "media_engine/stats/stats_source.h"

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

class AudioProcessingStatsSource : public StatsSource, public ApmStatisticsSource {
 public:
  struct Sums {
    int64_t stream_starts = 0;
    int64_t records = 0;
    double input_level = 0, output_level = 0, render_level = 0;  // each capped at 90
    double snr_db = 0;  // 10 log10 of the positive SNR values
    int64_t snr_records = 0;
    int64_t echo_flag_1 = 0, echo_flag_2 = 0;
    double echo_value = 0;
    float min_input_level = 90.0f, min_output_level = 90.0f, min_render_level = 90.0f;
  };

  AudioProcessingStatsSource(std::string module, WebrtcStatistics* registry);
  ~AudioProcessingStatsSource() override;

  void OnStreamStart() override;
  void OnCaptureStats(const ApmStatistics& record) override;
  // Registers under "shared" or deregisters; a second equal call does nothing.
  void SetRegistered(bool registered) override;
  Sums sums() const;

 private:
  bool registered_ = false;  // under lock_
  Sums sums_;                // under lock_
};

}  // namespace vela::media::apm
