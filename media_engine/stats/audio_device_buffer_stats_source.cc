#include "media_engine/stats/audio_device_buffer_stats_source.h"

#include <mutex>

namespace vela::media {

AudioDeviceBufferStatsSource::AudioDeviceBufferStatsSource(WebrtcStatistics* statistics,
                                                           bool report_optimisation)
    : StatsSource(kModule, statistics), report_optimisation_(report_optimisation) {}

AudioDeviceBufferStatsSource::~AudioDeviceBufferStatsSource() = default;

void AudioDeviceBufferStatsSource::OnRecordedData(int16_t level, uint32_t samples) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++rec_.callbacks;
  rec_.samples += samples;  // wraps, as the report's differences do
  if (level > rec_level_) rec_level_ = level;
}

void AudioDeviceBufferStatsSource::OnPlayoutData(int16_t level, uint32_t samples) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++play_.callbacks;
  play_.samples += samples;
  if (level > play_level_) play_level_ = level;
}

void AudioDeviceBufferStatsSource::CollectStats(StatsEventList* out) {
  const int64_t now = NowMs();
  Counts rec, play;
  int16_t rec_level, play_level;
  int32_t duration;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    rec = rec_;
    play = play_;
    if (!first_report_) {
      rec = Counts{rec_.callbacks - last_rec_.callbacks, rec_.samples - last_rec_.samples};
      play = Counts{play_.callbacks - last_play_.callbacks, play_.samples - last_play_.samples};
    }
    first_report_ = false;
    last_rec_ = rec_;
    last_play_ = play_;
    rec_level = rec_level_;
    play_level = play_level_;
    rec_level_ = play_level_ = 0;
    duration = static_cast<int32_t>(now - report_time_ms_);
    report_time_ms_ = now;
  }
  bool with_recording = true, with_playout = true;
  if (report_optimisation_) {
    with_recording = !recording_changed_.exchange(false, std::memory_order_seq_cst);
    with_playout = !playout_changed_.exchange(false, std::memory_order_seq_cst);
  }
  StatsEvent event(now, kModule, "stats", 2);
  if (with_recording) {
    event.SetAttribute("rec_callbacks", rec.callbacks);
    event.SetAttribute("rec_samples", rec.samples);
    event.SetAttribute("rec_level", int32_t{rec_level});
  }
  if (with_playout) {
    event.SetAttribute("play_callbacks", play.callbacks);
    event.SetAttribute("play_samples", play.samples);
    event.SetAttribute("play_level", int32_t{play_level});
  }
  event.SetAttribute("duration_ms", duration);
  if (out) out->Push(std::move(event));
  DrainEvents(out);
}

}  // namespace vela::media
