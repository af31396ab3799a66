/*
 * Turns 10 ms capture frames into a voice flag, a noise power and a signal-to-noise ratio.
 * ProcessCaptureAudio converts channel 0 to int16 and hands it to Process, which resamples, asks
 * the detector and updates the powers. Both return early until Initialize has run, and an ignored
 * frame leaves the previous results in place.
 */
#include "media_engine/audio_processing/stages/snr_level.h"

#include <algorithm>

#include "media_engine/audio_processing/stages/s16.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/vad/standalone_vad.h"
#include "rtc_base/checks.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

constexpr int kSupportSampleRate = 16000;
// Frames of warm-up after Initialize: frame counts 0 to 200.
constexpr int kWarmUpFrames = 200;
constexpr float kNoiseWeight = 0.15f;

// The rates whose 10 ms frame the resampler takes to 16 kHz exactly; its
// reset for another would fail the check below.
bool Supported(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

}  // namespace

SnrLevel::SnrLevel() : standalone_vad_(webrtc::StandaloneVad::Create()) { standalone_vad_->set_mode(3); }

SnrLevel::~SnrLevel() = default;

void SnrLevel::Initialize(int num_channels, int sample_rate_hz) {
  num_channels_ = num_channels;
  sample_rate_hz_ = sample_rate_hz;
  enabled_ = true;
  frame_count_ = 0;
  noise_power_ = 1.0f;
  // A second Initialize starts the warm-up's mean afresh too.
  energy_total_ = 0.0f;
}

void SnrLevel::ProcessCaptureAudio(const webrtc::AudioBuffer* audio) {
  if (!enabled_ || !audio || audio->num_channels() == 0) return;
  if (audio->num_bands() == 1 && audio->num_frames() == 80) {
    RoundedS16(audio->channels_const()[0], 80, scratch_);
    Process(scratch_, 80, 8000);
  } else if (audio->num_frames_per_band() == kFrame) {
    // A 16 kHz buffer has one band, so this reads its full band; 32 and 48 kHz buffers must
    // already be split.
    RoundedS16(audio->split_bands_const(0)[webrtc::kBand0To8kHz], kFrame, scratch_);
    Process(scratch_, kFrame, kSupportSampleRate);
  }
}

void SnrLevel::Process(const int16_t* samples, size_t length, int sample_rate) {
  // The length test alone would admit 441 samples at 44100 Hz; Supported stops them before the
  // resampler's check can abort.
  if (!enabled_ || !samples || sample_rate <= 0 || length != static_cast<size_t>(sample_rate / 100) ||
      !Supported(sample_rate)) {
    return;
  }
  if (frame_count_ == 0) RTC_LOG(LS_INFO) << "sample rate: " << sample_rate << ", len: " << length;
  const int16_t* resampled_ptr = samples;
  size_t len = length;
  if (sample_rate != kSupportSampleRate) {
    RTC_CHECK(resampler_.ResetIfNeeded(sample_rate, kSupportSampleRate, 1) == 0);
    size_t out = 0;
    resampler_.Push(samples, length, resampled_, kFrame, out);
    resampled_ptr = resampled_;
    len = out;
  }
  RTC_CHECK(standalone_vad_->AddAudio(resampled_ptr, len) == 0);

  float e = 1.0f;
  if (len > 0) {
    int64_t sum = 0;
    // One square is at most 2^30 and fits 32 bits, but 160 of them reach about 1.7e11, hence the
    // 64-bit sum.
    for (size_t i = 0; i < len; ++i) sum += static_cast<int32_t>(resampled_ptr[i]) * resampled_ptr[i];
    // The floor of 1 keeps noise_power_ from reaching zero, so the division at the end is always
    // defined.
    e = std::max(1.0f, static_cast<float>(sum) / kFrame);
  }
  double p = 0.0;
  // StandaloneVad answers 1 for an active block, 0 for a passive one.
  has_voice_ = standalone_vad_->GetActivity(&p, 1) != 0;

  if (frame_count_ <= kWarmUpFrames) {
    energy_total_ += e;
    ++frame_count_;
    noise_power_ = energy_total_ / frame_count_;
    snr_ = 1.0f;
    return;
  }
  // An unvoiced frame enters the noise power before the ratio is taken: with noise 100 and energy
  // 200 the noise becomes 115 and the SNR 1.74, while a voiced frame would give 2.
  if (!has_voice_) noise_power_ = (1.0f - kNoiseWeight) * noise_power_ + kNoiseWeight * e;
  snr_ = e / noise_power_;
}

}  // namespace vela::media::apm
