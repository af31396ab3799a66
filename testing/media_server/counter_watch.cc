/*
 * Turns decoded media into figures a test can poll. Video frames pass from OnFrame to Record,
 * which compares the frame's counter with the previous readable one and updates the figures; audio
 * blocks go through OnData into a ring of samples and a ring of burst starts. The getters copy
 * state out under the mutex the sinks write under, so a caller gets a consistent snapshot. The gap
 * figures start with the first readable frame.
 */
#include "testing/media_server/counter_watch.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "media_engine/pc/video_pattern.h"
#include "rtc_base/time_utils.h"

namespace vela::media_server {

CounterWatch::CounterWatch(std::function<int64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>([] { return rtc::TimeMillis(); })) {}

void CounterWatch::OnFrame(const webrtc::VideoFrame& frame) {
  Record(vela::media::SyntheticVideoSource::DecodeCounter(frame), frame.width(), frame.height());
}

void CounterWatch::Record(std::optional<int> counter, int width, int height) {
  const int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.frames;
  figures_.width = width;
  figures_.height = height;
  // An unreadable frame leaves the gap clock alone, so a run of them counts as a stall even though
  // frames arrive.
  if (!counter) {
    ++figures_.unreadable;
    return;
  }
  constexpr int kModulo = vela::media::SyntheticVideoSource::kCounterModulo;
  if (figures_.readable == 0) {
    figures_.first = *counter;
  } else {
    // The distance is taken forwards around the modulo, and up to half of it counts as rising.
    // With 65536 values, 65535 to 0 is a step of 1, while 7 to 5 gives 65534 and is counted. A
    // jump over lost frames is not counted.
    const int step = (*counter - figures_.last + kModulo) % kModulo;
    if (step == 0 || step > kModulo / 2) ++figures_.out_of_order;
  }
  if (last_readable_ms_ >= 0) figures_.max_gap_ms = std::max(figures_.max_gap_ms, now - last_readable_ms_);
  last_readable_ms_ = now;
  figures_.last = *counter;
  ++figures_.readable;
}

CounterWatch::Figures CounterWatch::figures() const {
  const int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mutex_);
  Figures copy = figures_;
  copy.since_last_ms = last_readable_ms_ < 0 ? -1 : now - last_readable_ms_;
  return copy;
}

void CounterWatch::RestartGapMeasurement() {
  const int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.max_gap_ms = 0;
  // Moving the mark to now also makes since_last_ms count from here; before the first readable
  // frame the mark stays at -1.
  if (last_readable_ms_ >= 0) last_readable_ms_ = now;
}

void AudioTail::OnData(const void* audio_data,
                       int bits_per_sample,
                       int sample_rate,
                       size_t number_of_channels,
                       size_t number_of_frames) {
  if (bits_per_sample != 16 || number_of_channels == 0 || !audio_data) return;
  const int64_t steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  const double system_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto* pcm = static_cast<const int16_t*>(audio_data);
  std::lock_guard<std::mutex> lock(mutex_);
  if (sample_rate != sample_rate_) {
    samples_.clear();
    head_ = 0;
    sample_rate_ = sample_rate;
  }
  if (sample_rate > 0) {
    const std::span<const int16_t> block(pcm, number_of_frames * number_of_channels);
    for (size_t i : onset_finder_.Take(block, number_of_channels, sample_rate)) {
      // Sample i is placed i periods after the block's arrival: index 480 at 48000 Hz adds 10 ms,
      // 10000000 ns on the steady clock.
      const Onset onset{steady_ns + static_cast<int64_t>(i) * 1000000000 / sample_rate,
                        system_ms + static_cast<double>(i) * 1000.0 / sample_rate};
      if (onsets_.size() < kKeptOnsets) {
        onsets_.push_back(onset);
      } else {
        onsets_[onsets_head_] = onset;
        onsets_head_ = (onsets_head_ + 1) % onsets_.size();
      }
    }
  }
  for (size_t i = 0; i < number_of_frames; ++i) {
    const int16_t s = pcm[i * number_of_channels];
    // head_ stays 0 while the ring fills; once it is full, head_ is both the oldest sample and the
    // next to overwrite.
    if (samples_.size() < vela::testing::kMaxAnalysedSamples) {
      samples_.push_back(s);
    } else {
      samples_[head_] = s;
      head_ = (head_ + 1) % samples_.size();
    }
  }
  ++blocks_;
}

vela::testing::ToneReading AudioTail::Tone() const {
  std::vector<int16_t> ordered;
  int rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ordered.reserve(samples_.size());
    // Unrolls the ring: 5, 6, 3, 4 with head_ at 2 becomes 3, 4, 5, 6.
    ordered.insert(ordered.end(), samples_.begin() + static_cast<std::ptrdiff_t>(head_), samples_.end());
    ordered.insert(ordered.end(), samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
    rate = sample_rate_;
  }
  if (rate <= 0 || ordered.empty()) return {};
  return vela::testing::FindDominantTone(ordered, rate);
}

int AudioTail::sample_rate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sample_rate_;
}

int64_t AudioTail::blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

std::vector<AudioTail::Onset> AudioTail::Onsets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Onset> out(onsets_.begin() + static_cast<std::ptrdiff_t>(onsets_head_), onsets_.end());
  out.insert(out.end(), onsets_.begin(), onsets_.begin() + static_cast<std::ptrdiff_t>(onsets_head_));
  return out;
}

// sample_rate_ is kept; Tone still gives an empty reading because no samples are left.
void AudioTail::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.clear();
  head_ = 0;
  blocks_ = 0;
  onset_finder_ = vela::testing::OnsetFinder();
  onsets_.clear();
  onsets_head_ = 0;
}

}  // namespace vela::media_server
