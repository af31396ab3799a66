/*
 * Scales capture audio in place by a gain that ramps between frames, and picks that gain once from
 * learned speech and noise levels. For each frame ApplyGain must run first: it measures the RMS of
 * the input before gain, lets the peak guard lower the gain, then scales and optionally clamps.
 * UpdatAdaptivePreGain then feeds that stored RMS to the learning, so the levels describe
 * unamplified input. A gain set there or by SetGainFactor is heard from the next ApplyGain on, as
 * a ramp.
 */
#include "media_engine/audio_processing/stages/pre_gain_applier.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

// The analysis needs 10 ms at 16 kHz or more.
constexpr int kMinSamples = 160;
// Frames learned per kind: the counts run to 101.
constexpr int kLearnFrames = 100;
constexpr float kSpeechProbability = 0.75f;
constexpr float kTargetRms = 800.0f;
// Zero-crossing rates of speech; noise crosses more often.
constexpr float kMinSpeechCrossings = 0.01f;
// Crossings per sample, so the pitch it stands for follows the sample rate: a 1 kHz tone at 16 kHz
// crosses 2000 times in 16000 samples, 0.125, and still counts as speech.
constexpr float kMaxSpeechCrossings = 0.15f;


}  // namespace

PreGainApplier::Thresholds PreGainApplier::ReadThresholds(const std::shared_ptr<MvxConfig>& config) {
  const AudioPreGainConfig c = GetMvxConfig(config)->GetAudioPreGainConfig();
  return {c.snr_db, c.vlt};
}

PreGainApplier::PreGainApplier(std::shared_ptr<MvxConfig> config, bool hard_clip_samples, float initial_gain_factor)
    : PreGainApplier(hard_clip_samples, initial_gain_factor, ReadThresholds(config)) {
  RTC_LOG(LS_INFO) << "GainApplier ctor. pre gain snr_db_thres_: " << snr_db_thres_
                   << ", voice_lt_thres_: " << voice_lt_thres_;
}

PreGainApplier::PreGainApplier(bool hard_clip_samples, float initial_gain_factor)
    : PreGainApplier(hard_clip_samples, initial_gain_factor, Thresholds{15, 200}) {}

// Last and current gain start equal, so the first frame gets the initial gain without a ramp.
PreGainApplier::PreGainApplier(bool hard_clip_samples, float initial_gain_factor, Thresholds thresholds)
    : hard_clip_samples_(hard_clip_samples),
      last_gain_factor_(initial_gain_factor),
      snr_db_thres_(thresholds.snr_db),
      voice_lt_thres_(thresholds.voice_level),
      current_gain_factor_(initial_gain_factor) {}

// Unlike ResetTracking this also zeroes the long-term levels; the gain in force and the speech
// peak survive both.
void PreGainApplier::ClearLearning() {
  voice_rms_lt_ = 0.0f;
  noise_rms_lt_ = 0.0f;
  voice_count_ = 0;
  noise_count_ = 0;
  snr_db_lt_ = 0.0f;
  tracking_gain_ = -1.0f;
  decision_made_ = false;
  frame_rms_ = 0.0f;
}

void PreGainApplier::GuardPeaks(webrtc::AudioFrameView<const float> signal) {
  const int channels = signal.num_channels();
  const int n = signal.samples_per_channel();
  if (n < kMinSamples || channels <= 0) return;
  double sum = 0.0;
  for (int ch = 0; ch < channels; ++ch) {
    for (float v : signal.channel(ch)) sum += static_cast<double>(v) * v;
  }
  const float count = static_cast<float>(channels) * static_cast<float>(n);
  // Stored before the unity-gain return below, because the learning needs the RMS while the gain
  // is still 1.
  frame_rms_ = std::sqrt(static_cast<float>(sum) / count);
  if (current_gain_factor_ <= 1.0f) return;

  float peak = 0.0f;
  int crossings = 0;
  for (int ch = 0; ch < channels; ++ch) {
    const auto x = signal.channel(ch);
    for (int i = 0; i < n; ++i) {
      peak = std::max(peak, x[i]);
      if (i > 0 && x[i - 1] * x[i] < 0.0f) ++crossings;
    }
  }
  zero_cross_rate_ = static_cast<float>(crossings) / count;
  if (zero_cross_rate_ < kMinSpeechCrossings || zero_cross_rate_ > kMaxSpeechCrossings) return;
  speech_peak_ = std::max(speech_peak_, peak);
  // With a peak of 4000 and a gain of 8 the product is 32000, so the gain drops to 20000 / 4000 =
  // 5. A peak of 25000 would give 0.8, which becomes 1 and restarts the learning.
  if (speech_peak_ * current_gain_factor_ > peak_limit_) {
    current_gain_factor_ = peak_limit_ / speech_peak_;
    RTC_LOG(LS_INFO) << "pregain limited: cg: " << current_gain_factor_ << ", peak: " << speech_peak_
                     << ", zero_across: " << zero_cross_rate_;
    if (current_gain_factor_ < 1.0f) {
      current_gain_factor_ = 1.0f;
      ResetTracking();
    }
  }
}

void PreGainApplier::ApplyGain(webrtc::AudioFrameView<float> signal) {
  const int n = signal.samples_per_channel();
  // The length starts at -1, so the first frame always enters here and sets the inverse that the
  // ramp needs.
  if (n != samples_per_channel_) {
    samples_per_channel_ = n;
    inverse_samples_per_channel_ = n > 0 ? 1.0f / static_cast<float>(n) : -1.0f;
    ClearLearning();
  }
  GuardPeaks(signal);

  const int channels = signal.num_channels();
  if (last_gain_factor_ == current_gain_factor_) {
    // A gain this close to 1 moves a full-scale sample by at most one int16 step, so the
    // multiplication is skipped.
    if (std::fabs(current_gain_factor_ - 1.0f) > 1.0f / 32768.0f) {
      for (int ch = 0; ch < channels; ++ch) {
        for (float& v : signal.channel(ch)) v *= current_gain_factor_;
      }
    }
  } else {
    // From gain 1 to 2 over 160 samples the step is 0.00625: the last sample gets 1.99375 and the
    // next frame starts at 2. All channels share the gain at each index.
    const float increment = (current_gain_factor_ - last_gain_factor_) * inverse_samples_per_channel_;
    float gain = last_gain_factor_;
    for (int i = 0; i < n; ++i) {
      for (int ch = 0; ch < channels; ++ch) signal.channel(ch)[i] *= gain;
      gain += increment;
    }
  }
  last_gain_factor_ = current_gain_factor_;

  if (hard_clip_samples_) {
    for (int ch = 0; ch < channels; ++ch) {
      for (float& v : signal.channel(ch)) v = std::clamp(v, -32768.0f, 32767.0f);
    }
  }
}

int PreGainApplier::UpdatAdaptivePreGain(const int16_t* /*samples*/, int num_samples, float voice_probability) {
  // A frame of NaNs or infinities would spoil the long-term levels for good.
  if (decision_made_ || voice_probability < 0.0f || num_samples < kMinSamples || !std::isfinite(frame_rms_)) return 0;
  if (voice_probability > kSpeechProbability) {
    if (voice_count_ <= kLearnFrames) {
      // The average climbs from 0, so 101 frames at a steady level bring it to about 87% of that
      // level.
      voice_rms_lt_ = 0.98f * voice_rms_lt_ + 0.02f * frame_rms_;
      ++voice_count_;
    }
  } else if (noise_count_ <= kLearnFrames) {
    // The noise level rises quickly and falls slowly: pauses between words
    // must not pull it under the background.
    noise_rms_lt_ = frame_rms_ > noise_rms_lt_ ? 0.98f * noise_rms_lt_ + 0.02f * frame_rms_
                                               : 0.995f * noise_rms_lt_ + 0.005f * frame_rms_;
    ++noise_count_;
  }
  // The 0.01 keeps the divisor above zero when the noise level is 0.
  snr_db_lt_ = 10.0f * std::log10(voice_rms_lt_ * voice_rms_lt_ / (noise_rms_lt_ * noise_rms_lt_ + 0.01f));
  if (voice_count_ > kLearnFrames && noise_count_ > kLearnFrames) {
    if (snr_db_lt_ > static_cast<float>(snr_db_thres_) && voice_rms_lt_ <= static_cast<float>(voice_lt_thres_)) {
      // Speech at 100 over noise at 10 gives about 20 dB; with thresholds 15 and 200 the gain
      // becomes 800 / 100.1, about 8. It never goes below 1.
      tracking_gain_ = std::max(1.0f, kTargetRms / (voice_rms_lt_ + 0.1f));
      // A gain already above 1 is kept; GetGainFactor still reports the tracked one.
      if (current_gain_factor_ <= 1.0f) current_gain_factor_ = tracking_gain_;
      RTC_LOG(LS_INFO) << "GainApplier::UpdatAdaptivePreGain, voice_rms_lt_: " << voice_rms_lt_
                       << ", vc: " << voice_count_ << ", nc: " << noise_count_ << ", tracking_g: " << tracking_gain_
                       << ", current_g: " << current_gain_factor_ << ", snr_db: " << snr_db_lt_;
      SetGainFactor(current_gain_factor_);
    }
    // Set even when the thresholds reject a boost, so learning stops until a reset or a new frame
    // length.
    decision_made_ = true;
  }
  return 0;
}

void PreGainApplier::SetGainFactor(float gain_factor) {
  RTC_LOG(LS_INFO) << "GainApplier::SetGainFactor, gain: " << gain_factor;
  current_gain_factor_ = gain_factor;
}

int PreGainApplier::ResetTracking() {
  RTC_LOG(LS_INFO) << "GainApplier::ResetTracking.";
  voice_count_ = 0;
  noise_count_ = 0;
  decision_made_ = false;
  tracking_gain_ = -1.0f;
  return 0;
}

}  // namespace vela::media::apm
