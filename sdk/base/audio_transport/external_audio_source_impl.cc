#include "sdk/base/audio_transport/external_audio_source_impl.h"

#include <utility>

#include "audio/utility/audio_frame_operations.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace zuv::base {
namespace {

constexpr size_t kResampleBufferSamples = 15360;
constexpr int64_t kReportEveryRequests = 1000;
// Frames kept for reuse; more (after an overflow) are freed.
constexpr size_t kPoolFrames = 16;

}  // namespace

ExternalAudioSourceImpl::ExternalAudioSourceImpl(int sample_rate,
                                                 std::shared_ptr<vela::media::MvxConfig> config)
    : sample_rate_(sample_rate == 44100 ? 48000 : sample_rate),
      source_id_(rtc::CreateRandomId()),
      config_(std::move(config)) {
  const auto preload = vela::media::GetMvxConfig(config_)->GetAudioPreloadConfig();
  head_room_ = preload.speak_share_headroom;
  low_level_ = preload.speak_share_low_level;
  target_level_ = low_level_ + head_room_;
  max_level_ = preload.speak_share_max_level;
  VELA_LOG_T(INFO) << "sample rate:" << sample_rate_;
}

ExternalAudioSourceImpl::~ExternalAudioSourceImpl() = default;

int ExternalAudioSourceImpl::PushAudio(const int16_t* samples,
                                       unsigned int samples_per_channel,
                                       unsigned int /*bytes_per_sample*/,
                                       unsigned int channels,
                                       int sample_rate,
                                       uint16_t timestamp) {
  if (!IsValidAudioBlock(samples, samples_per_channel, channels, sample_rate)) {
    VELA_LOG_T(ERROR) << "PushAudio: refused block, samples " << samples_per_channel
                      << ", channels " << channels << ", rate " << sample_rate
                      << (samples ? "" : ", no data");
    return kError;
  }
  const int16_t* data = samples;
  size_t spc = samples_per_channel;
  int rate = sample_rate;
  if (sample_rate == 44100) {
    if (resample_buffer_.empty()) resample_buffer_.resize(kResampleBufferSamples);
    push_resampler_.InitializeIfNeeded(44100, 48000, channels);
    const int out = push_resampler_.Resample(samples, samples_per_channel * channels,
                                             resample_buffer_.data(), resample_buffer_.size());
    if (out != static_cast<int>(480 * channels)) {
      VELA_LOG_T(ERROR) << "PushAudio: resampling failed";
      return kError;
    }
    data = resample_buffer_.data();
    spc = 480;
    rate = 48000;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (pool_.empty()) {
    write_list_.push_back(std::make_shared<webrtc::AudioFrame>());
  } else {
    write_list_.splice(write_list_.end(), pool_, pool_.begin());
  }
  write_list_.back()->UpdateFrame(timestamp, data, spc, rate, webrtc::AudioFrame::kNormalSpeech,
                                  webrtc::AudioFrame::kVadUnknown, channels);
  if (static_cast<int64_t>(write_list_.size()) > max_level_) {
    VELA_LOG_T(INFO) << "scale write";
    while (static_cast<int64_t>(write_list_.size()) > target_level_ && !write_list_.empty())
      pool_.splice(pool_.end(), write_list_, write_list_.begin());
    while (pool_.size() > kPoolFrames) pool_.pop_back();
  }
  return kOk;
}

bool ExternalAudioSourceImpl::IsBufferFull(int frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(read_count_.load() + write_list_.size()) + frames >= max_level_;
}

int ExternalAudioSourceImpl::SetParams(int low_level, int head_room, int max_level) {
  VELA_LOG_T(INFO) << "set params, low_level: " << low_level << ", head_room_size: " << head_room
                   << ", max_level: " << max_level;
  std::lock_guard<std::mutex> lock(mutex_);
  low_level_ = low_level;
  head_room_ = head_room;
  max_level_ = max_level;
  target_level_ = low_level_ + head_room_;
  return kOk;
}

int ExternalAudioSourceImpl::SetVolume(unsigned int volume) {
  VELA_LOG_T(INFO) << "set volume, volume: " << volume;
  if (volume > 100) {
    VELA_LOG_T(ERROR) << "set volume out of range, volume: " << volume;
    return kError;
  }
  volume_.store(static_cast<int>(volume));
  return kOk;
}

int ExternalAudioSourceImpl::SetScale(unsigned int) {
  return kError;
}

size_t ExternalAudioSourceImpl::queued_frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_count_.load() + write_list_.size();
}

webrtc::AudioMixer::Source::AudioFrameInfo ExternalAudioSourceImpl::GetAudioFrameWithInfo(
    int sample_rate,
    webrtc::AudioFrame* frame) {
  ++request_count_;
  int64_t low, target, max;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    low = low_level_;
    target = target_level_;
    max = max_level_;
    pool_.splice(pool_.end(), spent_);
    while (pool_.size() > kPoolFrames) pool_.pop_back();
    if (static_cast<int64_t>(read_list_.size()) < target) {
      read_list_.splice(read_list_.end(), write_list_);
      read_count_.store(read_list_.size());
    }
  }
  if (static_cast<int64_t>(read_list_.size()) > max) {
    VELA_LOG_T(INFO) << "scale read";
    while (static_cast<int64_t>(read_list_.size()) > target && !read_list_.empty())
      spent_.splice(spent_.end(), read_list_, read_list_.begin());
    read_count_.store(read_list_.size());
  }
  if (static_cast<int64_t>(read_list_.size()) < low) {
    ++miss_count_;
    buffering_ = true;
    return AudioFrameInfo::kError;
  }
  if (buffering_) {
    if (static_cast<int64_t>(read_list_.size()) < target) {
      ++miss_count_;
      return AudioFrameInfo::kError;
    }
    buffering_ = false;
  }
  if (request_count_ > kReportEveryRequests) {
    if (miss_count_ != 0)
      VELA_LOG_T(INFO) << "miss " << miss_count_ << "in frames " << request_count_;
    miss_count_ = 0;
    request_count_ = 0;
  }
  if (read_list_.empty()) return AudioFrameInfo::kError;  // a low level of 0
  spent_.splice(spent_.end(), read_list_, read_list_.begin());
  read_count_.store(read_list_.size());
  webrtc::AudioFrame* next = spent_.back().get();
  const int volume = volume_.load();
  if (volume != 100)
    webrtc::AudioFrameOperations::ScaleWithSat(static_cast<float>(volume) / 100.0f, next);
  if (next->sample_rate_hz_ == sample_rate) {
    frame->CopyFrom(*next);
  } else {
    frame->CopyFrom(*next);
    if (pull_resampler_.InitializeIfNeeded(next->sample_rate_hz_, sample_rate,
                                           next->num_channels_) != 0 ||
        static_cast<size_t>(sample_rate / 100) * next->num_channels_ >
            webrtc::AudioFrame::kMaxDataSizeSamples)
      return AudioFrameInfo::kError;
    const int out = pull_resampler_.Resample(
        next->data(), next->samples_per_channel_ * next->num_channels_, frame->mutable_data(),
        webrtc::AudioFrame::kMaxDataSizeSamples);
    if (out < 0) return AudioFrameInfo::kError;
    frame->sample_rate_hz_ = sample_rate;
    frame->samples_per_channel_ = sample_rate / 100;
  }
  return AudioFrameInfo::kNormal;
}

}  // namespace zuv::base
