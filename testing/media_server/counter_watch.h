// What a receiver of the test media makes of it: CounterWatch reads the frame
// counter of the synthetic camera (media_engine/pc/video_pattern.h) from
// decoded frames, checks that it rises and measures the longest stall between
// readable frames; AudioTail keeps the latest decoded audio for tone analysis
// and when its tone bursts started (OnsetFinder's rule).
//
// Threads: the sinks are called on media threads, the getters from any
// thread; both are internally locked.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/rtc_base/log.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::media_server {

class CounterWatch : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  struct Figures {
    int frames = 0;       // frames received
    int readable = 0;     // frames whose counter could be read
    int unreadable = 0;
    int first = -1;       // first and latest readable counter
    int last = -1;
    // Readable counters that did not rise over the one before (16-bit
    // wrap-around allowed).
    int out_of_order = 0;
    // Longest time between two readable frames, and since the latest one
    // (-1 before the first).
    int64_t max_gap_ms = 0;
    int64_t since_last_ms = -1;
    int width = 0;
    int height = 0;
  };

  // `now_ms`: the clock of the gap figures (default rtc::TimeMillis).
  explicit CounterWatch(std::function<int64_t()> now_ms = nullptr);

  void OnFrame(const webrtc::VideoFrame& frame) override;
  // What OnFrame records for one frame: its counter if readable.
  void Record(std::optional<int> counter, int width, int height);
  Figures figures() const;
  // Forgets the longest gap so far (the next one is measured from now).
  void RestartGapMeasurement();

 private:
  const std::function<int64_t()> now_ms_;
  mutable std::mutex mutex_;
  Figures figures_;
  int64_t last_readable_ms_ = -1;
};

class AudioTail : public webrtc::AudioTrackSinkInterface {
 public:
  // 16-bit PCM, any rate and channel count; channel 0 is kept.
  void OnData(const void* audio_data,
              int bits_per_sample,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames) override;

  // The dominant tone of the latest samples (at most
  // vela::testing::kMaxAnalysedSamples of them).
  vela::testing::ToneReading Tone() const;
  int sample_rate() const;
  int64_t blocks() const;
  // The latest kKeptOnsets onsets of bursts after silence, oldest first:
  // each block's samples taken to come one sample period apart from its
  // arrival, on the machine's steady clock (ns) and its system clock (ms
  // since the epoch, the clock a browser page's stamps follow).
  struct Onset {
    int64_t steady_ns = 0;
    double system_ms = 0;
  };
  static constexpr size_t kKeptOnsets = 256;
  std::vector<Onset> Onsets() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;  // ring of the latest samples, oldest at `head_`
  size_t head_ = 0;
  int sample_rate_ = 0;
  int64_t blocks_ = 0;
  vela::testing::OnsetFinder onset_finder_;
  std::vector<Onset> onsets_;  // ring, oldest at `onsets_head_`
  size_t onsets_head_ = 0;
};

}  // namespace vela::media_server
