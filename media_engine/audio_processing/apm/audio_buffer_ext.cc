/*
 * Runs a frame through a second band splitter and gives 16-bit copies of its samples. Splitting
 * copies the full band into full_, analyses it into bands_ and writes the result over the buffer's
 * split bands; merging goes the other way, so changes made to the bands in between reach the full
 * band. The splitter keeps filter state from frame to frame, so frames have to pass in stream
 * order.
 */
#include "media_engine/audio_processing/apm/audio_buffer_ext.h"

#include <algorithm>
#include <cstring>

#include "media_engine/audio_processing/stages/s16.h"
#include "modules/audio_processing/splitting_filter.h"

namespace vela::media::apm {

AudioBufferExt::AudioBufferExt(size_t input_rate, size_t input_num_channels, size_t buffer_rate,
                               size_t buffer_num_channels, size_t output_rate, size_t output_num_channels)
    : webrtc::AudioBuffer(input_rate, input_num_channels, buffer_rate, buffer_num_channels, output_rate,
                          output_num_channels),
      int16_scratch_(buffer_num_channels, std::vector<int16_t>(num_frames_per_band())),
      full_int16_scratch_(buffer_num_channels, std::vector<int16_t>(num_frames())) {
  // With one band nothing is allocated, and the null splitter is what both band functions test to
  // return early.
  if (num_bands() > 1) {
    second_splitter_ = std::make_unique<webrtc::SplittingFilter>(buffer_num_channels, num_bands(), num_frames());
    full_ = std::make_unique<webrtc::ChannelBuffer<float>>(num_frames(), buffer_num_channels);
    bands_ = std::make_unique<webrtc::ChannelBuffer<float>>(num_frames(), buffer_num_channels, num_bands());
  }
}

AudioBufferExt::~AudioBufferExt() = default;

void AudioBufferExt::SplitIntoFrequencyBands2() {
  if (!second_splitter_) return;
  const size_t count = num_channels();
  // The work buffers are allocated for the construction channel count, but the frame may now use
  // fewer; both must match the active count before the filter runs.
  full_->set_num_channels(count);
  bands_->set_num_channels(count);
  for (size_t ch = 0; ch < count; ++ch) {
    std::memcpy(full_->channels()[ch], channels_const()[ch], num_frames() * sizeof(float));
  }
  second_splitter_->Analysis(full_.get(), bands_.get());
  for (size_t ch = 0; ch < count; ++ch) {
    for (size_t band = 0; band < num_bands(); ++band) {
      std::memcpy(split_bands(ch)[band], bands_->bands(ch)[band], num_frames_per_band() * sizeof(float));
    }
  }
}

void AudioBufferExt::MergeFrequencyBands2() {
  if (!second_splitter_) return;
  const size_t count = num_channels();
  full_->set_num_channels(count);
  bands_->set_num_channels(count);
  for (size_t ch = 0; ch < count; ++ch) {
    for (size_t band = 0; band < num_bands(); ++band) {
      std::memcpy(bands_->bands(ch)[band], split_bands_const(ch)[band], num_frames_per_band() * sizeof(float));
    }
  }
  // Synthesis reads only the copied bands, and the copy after it replaces the full band, so
  // earlier edits to the full band are lost.
  second_splitter_->Synthesis(bands_.get(), full_.get());
  for (size_t ch = 0; ch < count; ++ch) {
    std::memcpy(channels()[ch], full_->channels()[ch], num_frames() * sizeof(float));
  }
}

void AudioBufferExt::CopyToBuffer(webrtc::AudioBuffer* destination) const {
  const size_t channels = std::min(num_channels(), destination->num_channels());
  const size_t bands = std::min(num_bands(), destination->num_bands());
  const size_t frames = std::min(num_frames(), destination->num_frames());
  // Sizes are cut, not resampled: from 480 frames in 3 bands to 320 in 2, the first 320 samples
  // and the lower 2 bands of 160 are copied.
  const size_t band_frames = std::min(num_frames_per_band(), destination->num_frames_per_band());
  for (size_t ch = 0; ch < channels; ++ch) {
    std::memcpy(destination->channels()[ch], channels_const()[ch], frames * sizeof(float));
  }
  // A one-band buffer's band 0 is its full band, copied above.
  if (bands < 2) return;
  for (size_t ch = 0; ch < channels; ++ch) {
    for (size_t band = 0; band < bands; ++band) {
      std::memcpy(destination->split_bands(ch)[band], split_bands_const(ch)[band], band_frames * sizeof(float));
    }
  }
}

const int16_t* AudioBufferExt::band0_int16(size_t channel) {
  std::vector<int16_t>& out = int16_scratch_[channel];
  RoundedS16(split_bands_const(channel)[0], num_frames_per_band(), out.data());
  return out.data();
}

// Uses scratch separate from band0_int16, so both views of one channel can be held at once.
// `channel` is not checked and must be below the construction channel count.
const int16_t* AudioBufferExt::full_band_int16(size_t channel) {
  std::vector<int16_t>& out = full_int16_scratch_[channel];
  RoundedS16(channels_const()[channel], num_frames(), out.data());
  return out.data();
}

}  // namespace vela::media::apm
