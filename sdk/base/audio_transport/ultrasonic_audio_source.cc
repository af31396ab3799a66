#include "sdk/base/audio_transport/ultrasonic_audio_source.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"

namespace zuv::base {

UltrasonicAudioSource::UltrasonicAudioSource(std::shared_ptr<vela::media::MvxConfig> config)
    : source_id_(rtc::CreateRandomId()), config_(std::move(config)) {
  const auto section = vela::media::GetMvxConfig(config_)->GetUltrasonicConfig();
  wait_blocks_ = section.delay / 10;
  enabled_ = section.enable;
}

UltrasonicAudioSource::~UltrasonicAudioSource() = default;

void UltrasonicAudioSource::ChangeDetected() {
  start_remix_ultrasonic_.store(true);
  waited_ = 0;
  VELA_LOG_T(INFO) << "ChangeDetected" << ", start_remix_ultrasonic_: " << start_remix_ultrasonic_.load();
}

webrtc::AudioMixer::Source::AudioFrameInfo UltrasonicAudioSource::GetAudioFrameWithInfo(
    int sample_rate_hz, webrtc::AudioFrame* frame) {
  if (sample_rate_hz != kRate || !frame) return AudioFrameInfo::kError;
  bool restart = false;
  if (start_remix_ultrasonic_.load()) {
    if (++waited_ >= wait_blocks_) {
      start_remix_ultrasonic_.store(false);
      waited_ = 0;
      restart = true;
    }
  }
  int16_t slice[kSliceSamples];
  if (Generate(slice, restart) != 0) return AudioFrameInfo::kError;
  frame->UpdateFrame(frame->timestamp_, slice, kSliceSamples, kRate, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, 1);
  return AudioFrameInfo::kNormal;
}

int UltrasonicAudioSource::Generate(int16_t* out, bool restart) {
  if (!enabled_ || !out) return -1;
  if (restart) {
    finished_.store(false);
  } else if (finished_.load()) {
    return -1;
  }
  const int16_t* sweep = vela::media::UltrasonicSweep().data() + kSliceSamples * static_cast<size_t>(slice_);
  for (size_t i = 0; i < kSliceSamples; ++i)
    out[i] = static_cast<int16_t>(static_cast<float>(sweep[i]) * kLevel);
  if (++slice_ > kSlices - 1) {
    finished_.store(true);
    slice_ = 0;
  }
  return 0;
}

}  // namespace zuv::base
