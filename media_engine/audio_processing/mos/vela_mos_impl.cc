/*
 * Sorts frames into voiced and quiet counts in Classify, and in Evaluate turns those counts into
 * one of three window kinds with its MOS and the running ratios. The adaptive threshold and the
 * ratios carry over between windows, while DropWindow clears the two counters after each result.
 */
#include "media_engine/audio_processing/mos/vela_mos_impl.h"

#include <algorithm>

namespace vela::media {
namespace {

constexpr uint64_t kQuietRunLimit = 50;
constexpr uint64_t kLittleSpeechLimit = 60;
constexpr uint64_t kInterferenceVoicedLimit = 250;

}  // namespace

VelaMosImpl::VelaMosImpl(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer)
    : VelaMos(std::move(config), observer),
      thresholds_(this->config().GetVelaMosConfig()), voiced_(kFrameSlots, 0), quiet_(kFrameSlots, 0) {
  detector_ = std::make_unique<apm::VoiceDetectionImpl2>(&lock_);
  detector_->Initialize(kRate);
  detector_->Enable(true);
  BindModel(apm::QorvPathRule::kClientOnly);
}

VelaMosImpl::~VelaMosImpl() = default;

void VelaMosImpl::Classify(const int16_t* frame, size_t f) {
  detector_->ProcessRawFrame(frame, kFrame);
  const bool voice = detector_->voice_flags()[2];
  const float level = this->level(f);
  if (voice && level > threshold_) {
    voiced_[f] = 1;
    if (f > 1 && voiced_[f - 1] == 1) {
      ++voiced_frames_;
      // Moves by a thousandth per counted frame, so the threshold follows 15 dB below the speech
      // level over many seconds: smoothed -30 gives -45, while smoothed -10 is held at -30.
      smoothed_ = (1.0f - 0.999f) * level + 0.999f * smoothed_;
      threshold_ = std::clamp(smoothed_ - 15.0f, -50.0f, -30.0f);
    }
  } else if (voice) {
    quiet_[f] = 1;
    // Overlapping runs each count: past frame 10, 12 flagged frames after an unflagged one add 3.
    if (f > 10 && std::all_of(quiet_.begin() + (f - 9), quiet_.begin() + (f + 1), [](int q) { return q == 1; }))
      ++quiet_runs_;
  } else {
    voiced_[f] = 0;
    quiet_[f] = 0;
  }
}

void VelaMosImpl::Evaluate(size_t f) {
  bool judged = false;
  if (quiet_runs_ > kQuietRunLimit && voiced_frames_ < kInterferenceVoicedLimit) {
    window_mos_ = 5.0f;
    ++interference_windows_;
  } else if (voiced_frames_ < kLittleSpeechLimit) {
    const float mean = MeanLevel(f);
    // With little speech in the window, a louder mean gives a lower MOS: -30 dBFS gives 3.0.
    window_mos_ = mean < -50.0f ? 5.0f : mean < -10.0f ? -0.1f * mean : 1.0f;
    judged = true;
  } else {
    // A window of speech without the model has no MOS: it stays out of the
    // counts rather than reading as perfect.
    window_mos_ = ModelMos(f);
    judged = window_mos_ != kUnknownMos;
  }
  if (judged) {
    ++evaluated_;
    if (window_mos_ < thresholds_.bad_mos)
      ++bad_;
    bad_ratio_ = bad_ / evaluated_;
  }
  // Interference windows are not in evaluated_, so they are added to the divisor: 3 beside 9
  // judged ones give 0.25.
  if (interference_windows_ > 0)
    int_ratio_ = float(interference_windows_) / (evaluated_ + float(interference_windows_));
  ++windows_;
  if (windows_ * 5.0f >= 60.0f) {
    int_call_ = int_ratio_ >= thresholds_.int_ratio ? 1 : 0;
    bad_call_ = bad_ratio_ >= thresholds_.bad_ratio && int_ratio_ < thresholds_.int_ratio_limit ? 1 : 0;
  }
  Deliver(-1);
  DropWindow();
}

void VelaMosImpl::DropWindow() {
  ResetWindow();
  voiced_frames_ = 0;
  quiet_runs_ = 0;
  if (windows_ > kYearOfWindows)
    windows_ = 0;
}

}  // namespace vela::media
