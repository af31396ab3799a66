// AudioDeviceBufferStatsSource ("audio_device_buffer", id "shared"): how often
// the audio device delivered recorded audio and asked for playout audio, how
// many samples per channel each moved, and the loudest sample of each period.
// The audio transport feeds it per 10 ms block and (de)registers it as the
// device directions start and stop; each collection reports one "stats"
// event with the period's figures (the first one: since creation).
//
// Threads: OnRecordedData on the capture thread, OnPlayoutData on the playout
// thread, CollectStats on the collector's thread, all under the queue lock;
// the Mark*Changed flags from the device's control thread without it.
#pragma once

#include <stdint.h>

#include <atomic>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class AudioDeviceBufferStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_device_buffer";

  // `report_optimisation`: the switch "enable_audio_device_callback_report_opt"
  // of the configuration, read once here.
  AudioDeviceBufferStatsSource(WebrtcStatistics* statistics, bool report_optimisation);
  ~AudioDeviceBufferStatsSource() override;

  // `level`: the block's largest absolute sample; `samples`: per channel.
  void OnRecordedData(int16_t level, uint32_t samples);
  void OnPlayoutData(int16_t level, uint32_t samples);
  // With the optimisation on, a direction whose statistics started or stopped
  // since the last report is left out of the next one.
  void MarkRecordingChanged() { recording_changed_.store(true, std::memory_order_seq_cst); }
  void MarkPlayoutChanged() { playout_changed_.store(true, std::memory_order_seq_cst); }

  void CollectStats(StatsEventList* out) override;

 private:
  struct Counts {
    uint32_t callbacks = 0;
    uint32_t samples = 0;
  };
  const bool report_optimisation_;
  Counts rec_, play_;
  Counts last_rec_, last_play_;
  int16_t rec_level_ = 0;
  int16_t play_level_ = 0;
  std::atomic<bool> recording_changed_{false};
  std::atomic<bool> playout_changed_{false};
};

}  // namespace vela::media
