/*
 * Takes pushed PCM on one thread and hands it to a mixer on another, with a TimeStretchBuffer
 * between them absorbing the difference in pace. A push is resampled to the internal rate straight
 * into the buffer's work area, then stretched if needed and queued; a pull takes one 10 ms block
 * out, applies the output gain and resamples it if the mixer asks for another rate. The mutex
 * covers the buffer and the gain, while each resampler and each set of statistics stays with the
 * one thread that uses it.
 */
#include "sdk/base/audio_transport/external_eq_audio_source_impl.h"

#include <cmath>
#include <utility>

#include "audio/utility/audio_frame_operations.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace zuv::base {
namespace {

constexpr int64_t kReportEvery = 1000;

int ClampChannels(int channels) { return channels < 1 ? 1 : (channels > 2 ? 2 : channels); }

// Accelerate 30, expand and resume 10, read low 3 blocks, unless the preload
// section sets its own.
TimeStretchBuffer::Levels EqLevels(int rate, const std::shared_ptr<vela::media::MvxConfig>& config) {
  const auto preload = vela::media::GetMvxConfig(config)->GetAudioPreloadConfig();
  int acc = 30, exp = 10, low = 3;
  if (preload.speak_share_eq_parameters_set) {
    acc = preload.speak_share_eq_accelerate_level;
    exp = preload.speak_share_eq_preemptive_expand_level;
    low = preload.speak_share_eq_read_low_level;
  }
  // The expand setting also serves as the resume level, so an override moves both together. At 16
  // kHz a block is 160 samples, which makes the defaults 4800, 1600, 1600 and 480 samples.
  return TimeStretchBuffer::LevelsInBlocks(rate, acc, exp, exp, low);
}

}  // namespace

int ExternalEqAudioSourceImpl::InternalRate(int sample_rate) {
  // The first match wins, so the list must stay ascending: 11025 becomes 16000 and 44100 becomes
  // 48000. Higher rates are capped at 48000.
  for (int rate : {8000, 16000, 32000, 48000})
    if (rate >= sample_rate) return rate;
  return 48000;
}

float ExternalEqAudioSourceImpl::ScaleGain(unsigned int index) { return PushedAudioScaleGain(index); }

// Members initialize in declaration order, and this relies on it: the rate and channel count must
// come before buffer_, and config_ after it, because EqLevels reads config before it is moved
// from.
ExternalEqAudioSourceImpl::ExternalEqAudioSourceImpl(
    int sample_rate,
    int channels,
    std::shared_ptr<vela::media::MvxConfig> config)
    : sample_rate_(sample_rate),
      internal_rate_(InternalRate(sample_rate)),
      channels_(ClampChannels(channels)),
      source_id_(rtc::CreateRandomId()),
      buffer_(internal_rate_, static_cast<size_t>(channels_), EqLevels(internal_rate_, config)),
      block_length_(static_cast<size_t>(internal_rate_ / 100)),
      config_(std::move(config)) {
  if (channels != channels_)
    VELA_LOG_T(ERROR) << "ExternalEqAudioSourceImpl: channels " << channels << " taken as "
                      << channels_;
  output_frame_.UpdateFrame(0, nullptr, block_length_, internal_rate_,
                            webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                            channels_);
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
  // Only pushes use this resampler, so it is set up outside the lock. The input rate may differ
  // from one push to the next.
  if (input_resampler_.InitializeIfNeeded(sample_rate, internal_rate_, channels_) != 0) {
    VELA_LOG_T(ERROR) << "PushAudio: no resampler for " << sample_rate;
    return kError;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int out = input_resampler_.Resample(samples, samples_per_channel * channels,
                                              buffer_.work(), TimeStretchBuffer::kWorkSamples);
    // The count covers all channels, so a full block is 960 for 48 kHz stereo. Push takes exactly
    // that many samples from the work area, so any other count is refused before it can queue
    // stale data.
    if (out != static_cast<int>(block_length_ * channels_)) return kError;
    buffer_.Push(buffer_.work());
  }
  if (++push_count_ > kReportEvery) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Samples times 10 over the block length gives milliseconds: 960 samples at 48 kHz are 20 ms.
    if (buffer_.samples_removed() != 0 || buffer_.samples_added() != 0)
      VELA_LOG_T(INFO) << "rm " << static_cast<double>(buffer_.samples_removed()) * 10 / block_length_
                       << " ms, add "
                       << static_cast<double>(buffer_.samples_added()) * 10 / block_length_ << "ms";
    push_count_ = 0;
    buffer_.ClearCounts();
  }
  return kOk;
}

webrtc::AudioMixer::Source::AudioFrameInfo ExternalEqAudioSourceImpl::GetAudioFrameWithInfo(
    int sample_rate,
    webrtc::AudioFrame* frame) {
  // The report runs before this pull is measured, so its own fill and any failure go into the next
  // window. A steady fill of 4800 samples at 48 kHz averages to 100 ms.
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
    size_t fill = 0;
    // The fill is set even when the pull fails, so the average includes failed pulls. The caller's
    // frame is left untouched in that case.
    const bool read = buffer_.Pull(&output_frame_, &fill);
    summed_fill_ += static_cast<float>(fill);
    if (!read) {
      ++owed_count_;
      return AudioFrameInfo::kError;
    }
    if (output_gain_ != 1.0f)
      webrtc::AudioFrameOperations::ScaleWithSat(output_gain_, &output_frame_);
    // Copied even when resampling follows, because the copy also gives the frame its channel count
    // and other metadata; the branch below then replaces the samples, rate and length.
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
  // Index 0 mutes, 1 is -24 dB and 100 is +10 dB, in equal decibel steps between 1 and 100. The
  // check is needed because the table answers 1.0 for anything higher. No index gives exactly 1.0,
  // so pulls skip the scaling only until the first successful call.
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
  return buffer_.future_length();
}

int64_t ExternalEqAudioSourceImpl::samples_removed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.samples_removed();
}

int64_t ExternalEqAudioSourceImpl::samples_added() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.samples_added();
}

float ExternalEqAudioSourceImpl::output_gain() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_gain_;
}

}  // namespace zuv::base
