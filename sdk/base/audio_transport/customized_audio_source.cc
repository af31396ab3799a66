#include "sdk/base/audio_transport/customized_audio_source.h"

#include <cmath>
#include <utility>

#include "audio/remix_resample.h"
#include "audio/utility/audio_frame_operations.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace zuv::base {
namespace {

int InternalRateFor(int rate) {
  for (int internal : {8000, 16000, 32000, 48000})
    if (internal >= rate) return internal;
  return 48000;
}

}  // namespace

CustomizedAudioSource::CustomizedAudioSource(std::shared_ptr<vela::media::MvxConfig> config)
    : source_id_(rtc::CreateRandomId()),
      config_(std::move(config)),
      scaling_on_(vela::media::GetMvxConfig(config_)->GetSwitchValue("enable_notify_loopback_vol",
                                                                     false)) {}

CustomizedAudioSource::~CustomizedAudioSource() = default;

void CustomizedAudioSource::Init(int rate, size_t channels) {
  pushed_rate_ = rate;
  channels_ = channels;
  internal_rate_ = InternalRateFor(rate);
  int acc = kAccelerateBlocks, exp = kExpandBlocks, resume = kResumeBlocks, low = kReadLowBlocks;
  const auto preload = vela::media::GetMvxConfig(config_)->GetAudioPreloadConfig();
  if (preload.speak_share_eq_parameters_set) {
    acc = preload.speak_share_eq_accelerate_level;
    exp = resume = preload.speak_share_eq_preemptive_expand_level;
    low = preload.speak_share_eq_read_low_level;
  }
  buffer_ = std::make_unique<TimeStretchBuffer>(
      internal_rate_, channels_,
      TimeStretchBuffer::LevelsInBlocks(internal_rate_, acc, exp, resume, low));
  output_frame_.UpdateFrame(0, nullptr, buffer_->block_length(), internal_rate_,
                            webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                            channels_);
  pushes_ = pulls_ = owed_frames_ = 0;
  level_sum_ = 0;
  initialised_ = true;
  VELA_LOG_T(INFO) << "Init" << ": deliver fs:" << pushed_rate_ << ", fs:" << internal_rate_
                   << ", channels:" << channels_;
}

int CustomizedAudioSource::DeliverFrame(const int16_t* data,
                                        size_t samples_per_channel,
                                        size_t /*bytes_per_sample*/,
                                        size_t channels,
                                        int sample_rate,
                                        int64_t /*extra*/) {
  if (!IsValidAudioBlock(data, samples_per_channel, channels, sample_rate)) {
    VELA_LOG_T(ERROR) << "DeliverFrame" << ": refused block, samples " << samples_per_channel
                      << ", channels " << channels << ", rate " << sample_rate
                      << (data ? "" : ", no data");
    return kError;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_ || sample_rate != pushed_rate_ || channels != channels_)
    Init(sample_rate, channels);
  if (input_resampler_.InitializeIfNeeded(sample_rate, internal_rate_, channels_) != 0 ||
      input_resampler_.Resample(data, samples_per_channel * channels, buffer_->work(),
                                TimeStretchBuffer::kWorkSamples) !=
          static_cast<int>(buffer_->block_length() * channels_)) {
    VELA_LOG_T(ERROR) << "DeliverFrame" << ": no resampling from " << sample_rate << " to "
                      << internal_rate_;
    return kError;
  }
  buffer_->Push(buffer_->work());
  if (++pushes_ > kLogEvery) {
    const double block = static_cast<double>(buffer_->block_length());
    if (buffer_->samples_removed() != 0 || buffer_->samples_added() != 0)
      VELA_LOG_T(INFO) << "LogDeliverFrame" << ": rm "
                       << static_cast<double>(buffer_->samples_removed()) * 10 / block << " ms, add "
                       << static_cast<double>(buffer_->samples_added()) * 10 / block << "ms";
    pushes_ = 0;
    buffer_->ClearCounts();
  }
  return kOk;
}

void CustomizedAudioSource::CountPull() {
  if (++pulls_ < kLogEvery) return;
  const double block = buffer_ ? static_cast<double>(buffer_->block_length()) : internal_rate_ / 100.0;
  const float average = static_cast<float>(10 * level_sum_ / (kLogEvery * block));
  if (std::fabs(average - last_average_) >= 1.0f || owed_frames_ != 0)
    VELA_LOG_T(INFO) << "LogGetFrame" << ": avg " << average << " ms, owe " << owed_frames_ * 10
                     << " ms.";
  last_average_ = average;
  pulls_ = owed_frames_ = 0;
  level_sum_ = 0;
}

webrtc::AudioMixer::Source::AudioFrameInfo CustomizedAudioSource::GetAudioFrameWithInfo(
    int sample_rate,
    webrtc::AudioFrame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  CountPull();
  if (!initialised_ || !frame) return AudioFrameInfo::kError;
  size_t fill = 0;
  const bool read = buffer_->Pull(&output_frame_, &fill);
  level_sum_ += static_cast<double>(fill);
  if (!read) {
    ++owed_frames_;
    return AudioFrameInfo::kError;
  }
  if (scaling_on_) webrtc::AudioFrameOperations::ScaleWithSat(gain_, &output_frame_);
  frame->CopyFrom(output_frame_);
  if (sample_rate != internal_rate_) {
    if (!IsSupportedBlockRate(sample_rate)) return AudioFrameInfo::kError;
    frame->sample_rate_hz_ = sample_rate;
    frame->samples_per_channel_ = static_cast<size_t>(sample_rate / 100);
    webrtc::voe::RemixAndResample(output_frame_.data(), output_frame_.samples_per_channel_,
                                  channels_, internal_rate_, &output_resampler_, frame);
  }
  return AudioFrameInfo::kNormal;
}

int CustomizedAudioSource::PreferredSampleRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return internal_rate_;
}

int CustomizedAudioSource::SetScale(unsigned int scale) {
  if (scale > kMaxScale) {
    VELA_LOG_T(ERROR) << "Scale" << ": " << "out of range.";
    return kError;
  }
  const float gain = PushedAudioScaleGain(scale);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gain_ = gain;
  }
  VELA_LOG_T(INFO) << "set scale : " << scale << ",output gain: " << gain;
  return kOk;
}

void CustomizedAudioSource::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_ = 1;
  initialised_ = false;
  pushed_rate_ = -1;
  internal_rate_ = 48000;
}

void CustomizedAudioSource::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialised_ && buffer_) buffer_->Flush();
}

bool CustomizedAudioSource::initialised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialised_;
}

size_t CustomizedAudioSource::buffered_samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_ && initialised_ ? buffer_->future_length() : 0;
}

float CustomizedAudioSource::output_gain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gain_;
}

TimeStretchBuffer::Levels CustomizedAudioSource::levels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_ ? buffer_->levels() : TimeStretchBuffer::Levels{};
}

}  // namespace zuv::base
