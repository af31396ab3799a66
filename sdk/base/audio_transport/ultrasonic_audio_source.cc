#include "sdk/base/audio_transport/ultrasonic_audio_source.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/helpers.h"

namespace zuv::base {

void GenerateLinearSweep(int rate, double start_hz, double end_hz, double peak, size_t fade_in,
                         size_t fade_out, std::span<int16_t> out) {
  const size_t n = out.size();
  if (n == 0 || rate <= 0) return;
  // Instantaneous frequency start + (end - start) * i / (n - 1).
  const double slope = (end_hz - start_hz) / static_cast<double>(n > 1 ? n - 1 : 1);
  std::vector<double> wave(n);
  double largest = 0;
  for (size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    double gain = 1.0;
    if (i < fade_in) gain = 0.5 - 0.5 * std::cos(M_PI * k / static_cast<double>(fade_in));
    const size_t from_end = n - 1 - i;
    if (from_end < fade_out)
      gain = std::min(gain, 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(from_end) /
                                                 static_cast<double>(fade_out)));
    wave[i] = gain * std::sin(2 * M_PI * (start_hz * k + slope * k * k / 2) / rate);
    largest = std::max(largest, std::fabs(wave[i]));
  }
  // The largest sample is the peak.
  const double scale = largest > 0 ? peak / largest : 0;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(wave[i] * scale));
}

std::span<const int16_t> UltrasonicSweep() {
  static const std::array<int16_t, UltrasonicAudioSource::kSweepSamples> sweep = [] {
    std::array<int16_t, UltrasonicAudioSource::kSweepSamples> s{};
    GenerateLinearSweep(UltrasonicAudioSource::kRate, 18000, 22000, 8231, 48, 48, s);
    return s;
  }();
  return sweep;
}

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
  const int16_t* sweep = UltrasonicSweep().data() + kSliceSamples * static_cast<size_t>(slice_);
  for (size_t i = 0; i < kSliceSamples; ++i)
    out[i] = static_cast<int16_t>(static_cast<float>(sweep[i]) * kLevel);
  if (++slice_ > kSlices - 1) {
    finished_.store(true);
    slice_ = 0;
  }
  return 0;
}

}  // namespace zuv::base
