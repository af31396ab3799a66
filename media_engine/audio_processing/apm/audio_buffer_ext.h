// AudioBufferExt: the release's webrtc::AudioBuffer with the values our
// processing adds to each frame: a second activity decision, a voice
// probability, a second band splitter whose state is its own, a copy into
// another buffer and 16-bit views of the low band. The module makes every
// buffer it hands its stages, so a stage that needs these takes this type.
//
// Threads: one at a time, as the release's buffer (the module's capture or
// render thread under that path's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/channel_buffer.h"
#include "modules/audio_processing/audio_buffer.h"

namespace webrtc {
class SplittingFilter;
}

namespace vela::media::apm {

// Activity values of the frame (the release's VAD activity).
enum Activity : int32_t { kActivityActive = 0, kActivityPassive = 1, kActivityUnknown = 2 };

class AudioBufferExt : public webrtc::AudioBuffer {
 public:
  // As the release's buffer; the second splitter exists when the
  // processing rate has 2 or 3 bands (320 or 480 frames).
  AudioBufferExt(size_t input_rate, size_t input_num_channels, size_t buffer_rate, size_t buffer_num_channels,
                 size_t output_rate, size_t output_num_channels);
  ~AudioBufferExt() override;

  int32_t activity() const { return activity_; }
  void set_activity(int32_t activity) { activity_ = activity; }
  int32_t second_activity() const { return second_activity_; }
  void set_second_activity(int32_t activity) { second_activity_ = activity; }
  float voice_probability() const { return voice_probability_; }
  void set_voice_probability(float probability) { voice_probability_ = probability; }

  bool has_second_splitter() const { return second_splitter_ != nullptr; }
  // The full band into the bands and back with the second splitter; no-ops
  // for a one-band buffer.
  void SplitIntoFrequencyBands2();
  void MergeFrequencyBands2();

  // Copies the smaller channel count, frame count and band count of the
  // two buffers into `destination`; the rest of it stays as it was.
  void CopyToBuffer(webrtc::AudioBuffer* destination) const;

  // Band 0 of `channel` (the full band of a one-band buffer) as 16-bit
  // samples, saturated, in scratch made at construction; valid until the
  // next call for the same channel. num_frames_per_band() samples.
  const int16_t* band0_int16(size_t channel);
  // The full band of `channel` likewise, num_frames() samples.
  const int16_t* full_band_int16(size_t channel);

 private:
  int32_t activity_ = kActivityUnknown;
  int32_t second_activity_ = kActivityUnknown;
  float voice_probability_ = -1.0f;
  std::unique_ptr<webrtc::SplittingFilter> second_splitter_;
  // The second splitter works on channel buffers of its own: the release's
  // buffer keeps its channel buffers private.
  std::unique_ptr<webrtc::ChannelBuffer<float>> full_;
  std::unique_ptr<webrtc::ChannelBuffer<float>> bands_;
  std::vector<std::vector<int16_t>> int16_scratch_;
  std::vector<std::vector<int16_t>> full_int16_scratch_;
};

}  // namespace vela::media::apm
