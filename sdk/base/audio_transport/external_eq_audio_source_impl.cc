#include "sdk/base/audio_transport/external_eq_audio_source_impl.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/utility/audio_frame_operations.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace zuv::base {
namespace {

constexpr size_t kConversionSamples = 15360;
constexpr int64_t kReportEvery = 1000;

// The scale table: -24 dB at index 1 to +10 dB at 100, rounded to six places
// as the table is written.
struct ScaleTable {
  float gain[ExternalEqAudioSourceImpl::kMaxScaleIndex];
  ScaleTable() {
    for (unsigned i = 1; i <= ExternalEqAudioSourceImpl::kMaxScaleIndex; ++i) {
      const double db = -24.0 + (i - 1) * 34.0 / 99.0;
      gain[i - 1] = static_cast<float>(std::round(std::pow(10.0, db / 20.0) * 1e6) / 1e6);
    }
  }
};

}  // namespace

int ExternalEqAudioSourceImpl::InternalRate(int sample_rate) {
  for (int rate : {8000, 16000, 32000, 48000})
    if (rate >= sample_rate) return rate;
  return 48000;
}

float ExternalEqAudioSourceImpl::ScaleGain(unsigned int index) {
  static const ScaleTable table;
  if (index == 0) return 0.0f;
  if (index > kMaxScaleIndex) return 1.0f;
  return table.gain[index - 1];
}

ExternalEqAudioSourceImpl::ExternalEqAudioSourceImpl(
    int sample_rate,
    int channels,
    std::shared_ptr<vela::media::MvxConfig> config)
    : sample_rate_(sample_rate),
      internal_rate_(InternalRate(sample_rate)),
      channels_(channels < 1 ? 1 : (channels > 2 ? 2 : channels)),
      source_id_(rtc::CreateRandomId()),
      sync_buffer_(static_cast<size_t>(channels_), kSyncBufferLength),
      algorithm_buffer_(static_cast<size_t>(channels_)),
      conversion_(kConversionSamples),
      background_noise_(static_cast<size_t>(channels_)),
      fs_mult_(internal_rate_ / 8000),
      block_length_(static_cast<size_t>(internal_rate_ / 100)),
      config_(std::move(config)) {
  if (channels != channels_)
    VELA_LOG_T(ERROR) << "ExternalEqAudioSourceImpl: channels " << channels << " taken as "
                      << channels_;
  webrtc::AccelerateFactory accelerate_factory;
  webrtc::PreemptiveExpandFactory expand_factory;
  accelerate_.reset(accelerate_factory.Create(internal_rate_, channels_, background_noise_));
  expand_.reset(expand_factory.Create(internal_rate_, channels_, background_noise_,
                                      static_cast<size_t>(internal_rate_ / 1600)));
  output_frame_.UpdateFrame(0, nullptr, block_length_, internal_rate_,
                            webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                            channels_);
  const auto preload = vela::media::GetMvxConfig(config_)->GetAudioPreloadConfig();
  size_t acc = 30, exp = 10, low = 3;
  if (preload.speak_share_eq_parameters_set) {
    acc = static_cast<size_t>(std::max(0, preload.speak_share_eq_accelerate_level));
    exp = static_cast<size_t>(std::max(0, preload.speak_share_eq_preemptive_expand_level));
    low = static_cast<size_t>(std::max(0, preload.speak_share_eq_read_low_level));
  }
  accelerate_level_ = block_length_ * acc;
  expand_level_ = block_length_ * exp;
  read_low_level_ = block_length_ * low;
}

ExternalEqAudioSourceImpl::~ExternalEqAudioSourceImpl() = default;

int ExternalEqAudioSourceImpl::PushAudio(const int16_t* samples,
                                         unsigned int samples_per_channel,
                                         unsigned int /*bytes_per_sample*/,
                                         unsigned int channels,
                                         int sample_rate,
                                         uint16_t /*timestamp*/) {
  if (!IsValidAudioBlock(samples, samples_per_channel, channels, sample_rate) ||
      static_cast<int>(channels) != channels_) {
    VELA_LOG_T(ERROR) << "PushAudio: refused block, samples " << samples_per_channel
                      << ", channels " << channels << " (source " << channels_ << "), rate "
                      << sample_rate << (samples ? "" : ", no data");
    return kError;
  }
  if (input_resampler_.InitializeIfNeeded(sample_rate, internal_rate_, channels_) != 0) {
    VELA_LOG_T(ERROR) << "PushAudio: no resampler for " << sample_rate;
    return kError;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int out = input_resampler_.Resample(samples, samples_per_channel * channels,
                                              conversion_.data(), conversion_.size());
    if (out != static_cast<int>(block_length_ * channels_)) return kError;
    algorithm_buffer_.Clear();
    const size_t n = sync_buffer_.FutureLength();
    if (n > expand_level_) has_been_above_ = true;
    if (n > accelerate_level_) {
      AccelerateStep();
    } else if (n < expand_level_ && has_been_above_) {
      ExpandStep();
    } else {
      algorithm_buffer_.PushBackInterleaved(
          rtc::ArrayView<const int16_t>(conversion_.data(), block_length_ * channels_));
    }
    sync_buffer_.PushBack(algorithm_buffer_);
  }
  if (++push_count_ > kReportEvery) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_removed_ != 0 || samples_added_ != 0)
      VELA_LOG_T(INFO) << "rm " << static_cast<double>(samples_removed_) * 10 / block_length_
                       << " ms, add " << static_cast<double>(samples_added_) * 10 / block_length_
                       << "ms";
    push_count_ = 0;
    samples_removed_ = 0;
    samples_added_ = 0;
  }
  return kOk;
}

// The jitter buffer's accelerate-and-borrow rule: the stretcher needs 30 ms,
// so what the block lacks is borrowed from the end of the buffer and written
// back shortened.
void ExternalEqAudioSourceImpl::AccelerateStep() {
  const size_t required = 240 * static_cast<size_t>(fs_mult_);
  const size_t channels = static_cast<size_t>(channels_);
  size_t length = block_length_ * channels;
  size_t borrowed = 0;
  int16_t* decoded = conversion_.data();
  if (length < required * channels) {
    borrowed = required - length / channels;
    memmove(decoded + borrowed * channels, decoded, length * sizeof(int16_t));
    sync_buffer_.ReadInterleavedFromEnd(borrowed, decoded);
    length = required * channels;
  }
  size_t removed = 0;
  const auto rc = accelerate_->Process(decoded, length, false, &algorithm_buffer_, &removed);
  // On an error the stretcher hands its input back unchanged; the borrowed
  // samples are written back all the same, else they would be appended a
  // second time.
  if (rc != webrtc::TimeStretch::kError) samples_removed_ += static_cast<int64_t>(removed);
  if (borrowed > 0) {
    const size_t out = algorithm_buffer_.Size();
    if (out < borrowed) {
      sync_buffer_.ReplaceAtIndex(algorithm_buffer_, sync_buffer_.Size() - borrowed);
      sync_buffer_.PushFrontZeros(borrowed - out);
      algorithm_buffer_.PopFront(out);
    } else {
      sync_buffer_.ReplaceAtIndex(algorithm_buffer_, borrowed, sync_buffer_.Size() - borrowed);
      algorithm_buffer_.PopFront(borrowed);
    }
  }
}

void ExternalEqAudioSourceImpl::ExpandStep() {
  const size_t required = 240 * static_cast<size_t>(fs_mult_);
  const size_t channels = static_cast<size_t>(channels_);
  size_t length = block_length_ * channels;
  size_t borrowed = 0;
  size_t old_borrowed = 0;
  int16_t* decoded = conversion_.data();
  if (length < required * channels) {
    borrowed = required - length / channels;
    const size_t future = sync_buffer_.FutureLength();
    // What was borrowed beyond the unread audio has been played already.
    old_borrowed = borrowed > future ? borrowed - future : 0;
    memmove(decoded + borrowed * channels, decoded, length * sizeof(int16_t));
    sync_buffer_.ReadInterleavedFromEnd(borrowed, decoded);
    length = required * channels;
  }
  size_t added = 0;
  const auto rc = expand_->Process(decoded, length, old_borrowed, &algorithm_buffer_, &added);
  // As in AccelerateStep: the borrowed samples always go back.
  if (rc != webrtc::TimeStretch::kError) samples_added_ += static_cast<int64_t>(added);
  if (borrowed > 0) {
    sync_buffer_.ReplaceAtIndex(algorithm_buffer_, borrowed, sync_buffer_.Size() - borrowed);
    algorithm_buffer_.PopFront(borrowed);
  }
}

webrtc::AudioMixer::Source::AudioFrameInfo ExternalEqAudioSourceImpl::GetAudioFrameWithInfo(
    int sample_rate,
    webrtc::AudioFrame* frame) {
  if (++pull_count_ >= kReportEvery) {
    const float average = summed_fill_ * 10 / (kReportEvery * static_cast<float>(block_length_));
    if (std::fabs(average - last_average_) >= 1.0f || owed_count_ != 0)
      VELA_LOG_T(INFO) << "avg " << average << " ms, owe " << owed_count_ * 10 << " ms.";
    last_average_ = average;
    pull_count_ = 0;
    owed_count_ = 0;
    summed_fill_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = sync_buffer_.FutureLength();
    summed_fill_ += static_cast<float>(n);
    if (n <= read_low_level_ || (waiting_ && n <= expand_level_) || n == 0) {
      ++owed_count_;
      waiting_ = true;
      return AudioFrameInfo::kError;
    }
    waiting_ = false;
    sync_buffer_.GetNextAudioInterleaved(block_length_, &output_frame_);
    if (output_frame_.samples_per_channel_ < block_length_) {
      // Less than a block left (a read low level under one block): pad.
      int16_t* data = output_frame_.mutable_data();
      memset(data + output_frame_.samples_per_channel_ * channels_, 0,
             (block_length_ - output_frame_.samples_per_channel_) * channels_ * sizeof(int16_t));
      output_frame_.samples_per_channel_ = block_length_;
    }
    output_frame_.sample_rate_hz_ = internal_rate_;
    if (output_gain_ != 1.0f)
      webrtc::AudioFrameOperations::ScaleWithSat(output_gain_, &output_frame_);
    frame->CopyFrom(output_frame_);
  }
  if (internal_rate_ != sample_rate) {
    if (output_resampler_.InitializeIfNeeded(internal_rate_, sample_rate, channels_) != 0)
      return AudioFrameInfo::kError;
    const int out = output_resampler_.Resample(
        output_frame_.data(), block_length_ * channels_, frame->mutable_data(),
        webrtc::AudioFrame::kMaxDataSizeSamples);
    if (out < 0) return AudioFrameInfo::kError;
    frame->sample_rate_hz_ = sample_rate;
    frame->samples_per_channel_ = static_cast<size_t>(sample_rate / 100);
  }
  return AudioFrameInfo::kNormal;
}

int ExternalEqAudioSourceImpl::SetScale(unsigned int index) {
  if (index > kMaxScaleIndex) {
    VELA_LOG_T(ERROR) << "Scale" << ": " << "out of range.";
    return kError;
  }
  const float gain = ScaleGain(index);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_gain_ = gain;
  }
  VELA_LOG_T(INFO) << "Scale" << ": " << "set scale : " << index << ", output gain: " << gain;
  return kOk;
}

size_t ExternalEqAudioSourceImpl::buffered_samples() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sync_buffer_.FutureLength();
}

float ExternalEqAudioSourceImpl::output_gain() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_gain_;
}

}  // namespace zuv::base
