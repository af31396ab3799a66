/*
 * Turns each unmuted capture frame into at most one small step of the compression gain. Process
 * picks a voice probability, lets the analyser measure the frame and passes on the voice decision;
 * UpdateGain then moves a whole-dB target, and UpdateCompressor slews the applied gain after it.
 * The target changes only when the analyser reports an error, but the slew runs on every frame
 * that gets past the mute check. Initialize comes first, as it settles the minimum gain and the
 * gain control's starting point.
 */
#include "media_engine/audio_processing/agc/agc_manager_direct2.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/array_view.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/agc/curve_agc.h"
#include "media_engine/audio_processing/agc/gain_steps.h"
#include "media_engine/audio_processing/neural/neural_detectors.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/metrics.h"

namespace vela::media::apm {
namespace {

constexpr int kStartCompressionGain = 7;
constexpr int kFramesPerGainLog = 100;

// A percentage as a fraction: 20 gives 0.2, and 150 gives 1, which a probability must then reach
// to be voice. At 0 or less no probability lies below the threshold, so every frame counts as
// voice.
float VoiceThreshold(const MvxConfig& config) {
  return std::clamp(config.GetQrvGConfigV2().mw / 100.0f, 0.0f, 1.0f);
}

}  // namespace

AgcManagerDirect2::AgcManagerDirect2(GainControl* gain_control, std::shared_ptr<MvxConfig> config,
                                     std::unique_ptr<CurveAgc> analyser)
    : gain_control_(gain_control),
      config_(GetMvxConfig(config)),
      analyser_(analyser ? std::move(analyser) : std::make_unique<CurveAgc>()),
      detector_(std::make_unique<VoiceDetectionImpl3>(config_)),
      max_compression_gain_(config_->GetAgcConfig().manager_max_gain),
      voice_threshold_(VoiceThreshold(*config_)) {
  RTC_LOG(LS_INFO) << "ctor";
}

AgcManagerDirect2::~AgcManagerDirect2() = default;

int AgcManagerDirect2::Initialize() {
  target_compression_ = kStartCompressionGain;
  compression_ = kStartCompressionGain;
  compression_accumulator_ = kStartCompressionGain;
  muted_ = false;
  check_on_next_process_ = true;
  hold_ = false;
  // A detector that does not start is no failure of Initialize: the result comes from the gain
  // control's set-up alone.
  if (detector_->Initialize(detector_rate_) == 0) {
    analyser_probability_ = config_->GetQrvGConfigV2().rsv;
    detector_->Enable(true);
  }
  ApplyAnalyserSetup(config_->GetAgcConfig2(), *analyser_, min_compression_gain_);
  const AgcConfig agc = config_->GetAgcConfig();
  return SetUpFixedDigital(gain_control_, agc.enable ? agc.target : 2, kStartCompressionGain, true);
}

void AgcManagerDirect2::AnalyzePreProcess(const int16_t*, int, size_t) {}

void AgcManagerDirect2::Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) {
  hold_ = hold;
  if (muted_ || audio == nullptr || length == 0) return;
  if (sample_rate_hz != detector_rate_) {
    detector_rate_ = sample_rate_hz;
    detector_->Initialize(sample_rate_hz);
  }
  if (check_on_next_process_) {
    check_on_next_process_ = false;
    // Happens once in the object's life: first_frame_reset_ is never set again, so an un-mute or
    // another Initialize brings no second Reset here.
    if (first_frame_reset_) {
      analyser_->Reset();
      first_frame_reset_ = false;
    }
  }
  float p = pending_probability_;
  // Written as a negation so that NaN, like 1.5 or the idle -1, falls through to the detector.
  if (!(p >= 0.0f && p <= 1.0f)) p = detector_->ProcessFrame(audio, length);
  if (analyser_probability_) analyser_->set_voice_probability(p);
  analyser_->Process(rtc::ArrayView<const int16_t>(audio, length));
  // No probability (the detector gave none) counts as voice.
  if (gain_control_ != nullptr) {
    gain_control_->set_voice_probability(p >= 0.0f && p < voice_threshold_ ? 0.0f : 1.0f);
  }
  UpdateGain();
  UpdateCompressor();
  pending_probability_ = -1.0f;
}

void AgcManagerDirect2::SetCaptureMuted(bool muted) {
  if (muted_ && !muted) check_on_next_process_ = true;
  muted_ = muted;
}

float AgcManagerDirect2::voice_probability() const { return analyser_->voice_probability(); }

void AgcManagerDirect2::UpdateGain() {
  int error = 0;
  if (!analyser_->GetRmsErrorDb(&error)) return;
  // The compressor always adds at least the minimum: the error is measured
  // over it. A minimum above the maximum takes the maximum's place.
  const int min_gain = min_compression_gain_;
  // Also keeps the bounds in order for std::clamp, which is undefined when the low one exceeds the
  // high one.
  const int max_gain = std::max(max_compression_gain_, min_gain);
  error += min_gain;
  const int raw = hold_ ? min_gain : std::clamp(error, min_gain, max_gain);
  // Halfway, but onto an endpoint of the range from one step short of it.
  if ((raw == max_gain && target_compression_ == max_gain - 1) ||
      (raw == min_gain && target_compression_ == min_gain + 1)) {
    target_compression_ = raw;
  } else {
    // Integer division drops the half, so a difference of 1 inside the range gives no step. With a
    // minimum of 2, an error of 3 makes raw 5: the target goes from 7 to 6 and stays there.
    target_compression_ += (raw - target_compression_) / 2;
  }
}

void AgcManagerDirect2::UpdateCompressor() {
  if (++calls_since_last_gain_log_ == kFramesPerGainLog) {
    calls_since_last_gain_log_ = 0;
    RTC_HISTOGRAM_COUNTS_LINEAR("WebRTC.Audio.Agc.DigitalGainApplied", compression_, 0, max_compression_gain_,
                                max_compression_gain_ + 1);
  }
  // Empty while there is no new whole-dB gain to pass on. At 0.05 dB a frame, a target 5 dB away
  // takes 100 frames to reach.
  const absl::optional<int> gain = SlewCompression(target_compression_, compression_, compression_accumulator_);
  if (!gain) return;
  RTC_HISTOGRAM_COUNTS_LINEAR("WebRTC.Audio.Agc.DigitalGainUpdated", *gain, 0, max_compression_gain_,
                              max_compression_gain_ + 1);
  if (gain_control_ != nullptr && gain_control_->set_compression_gain_db(*gain) != 0) {
    RTC_LOG(LS_ERROR) << "set_compression_gain_db(" << *gain << ") failed.";
  }
}

}  // namespace vela::media::apm
