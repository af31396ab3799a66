/*
 * Counts frames as speech, noise or loud from a voice score and the level, then classes the window
 * by the shares and takes its MOS from the level or the model. Classify fills the three counters;
 * Evaluate empties them, updates the running ratios and derives the call flags before Deliver.
 */
#include "media_engine/audio_processing/mos/vela_mos_impl2.h"

#include "rtc_base/logging.h"

namespace vela::media {
namespace {

constexpr float kVoiceScore = 0.9f;
constexpr float kVoiceScoreBound = 1.0f;
constexpr float kLoudDb = -35.0f;
constexpr float kActiveDb = -45.0f;
constexpr float kSpeechShare = 0.3f;
constexpr float kNoiseShare = 0.3f;
constexpr float kShareMargin = 0.15f;
constexpr float kActivityShare = 0.6f;
constexpr float kFlagStartSeconds = 15.0f;

}  // namespace

VelaMosImpl2::VelaMosImpl2(std::shared_ptr<MvxConfig> config, VelaMosObserver* observer)
    : VelaMos(std::move(config), observer),
      thresholds_(this->config().GetVelaMosConfigV2()) {
  detector_ = std::make_unique<apm::VoiceFieldDetectionImpl>(shared_config(),
                                                             apm::VoiceFieldDetectionImpl::kRender);
  if (detector_->Initialize(kRate) == 0)
    detector_->Enable(true);
  else
    detector_.reset();
  RTC_LOG(LS_INFO) << "VelaMOS Config: badMosTh:" << thresholds_.bad_mos << ", badRaTh:" << thresholds_.bad_ratio
                   << ", inRaTh:" << thresholds_.int_ratio << ", inRaThR:" << thresholds_.int_ratio_limit;
  BindModel(apm::QorvPathRule::kCommon);
}

VelaMosImpl2::~VelaMosImpl2() = default;

void VelaMosImpl2::Classify(const int16_t* frame, size_t f) {
  // A score of 0 sends the frame to the last branch, where a loud frame is noise too. Without a
  // detector speech_ therefore stays 0, the window is class 1 or -1, and the model is not asked.
  const float p = detector_ ? detector_->ProcessFrame(frame, kFrame) : 0.0f;
  const float level = this->level(f);
  if (p >= kVoiceScore && level > kLoudDb) {
    ++loud_;
    if (p > kVoiceScoreBound)
      ++noise_;
    else
      ++speech_;
  } else if (p >= kVoiceScore) {
    // Softer frames scored 0.9 to 1.0 enter no count.
    if (p > kVoiceScoreBound && level > kActiveDb)
      ++noise_;
  } else {
    if (level > kLoudDb)
      ++loud_;
    if (level > kActiveDb)
      ++noise_;
  }
}

void VelaMosImpl2::Evaluate(size_t f) {
  const float frames = float(kWindowFrame);
  const float r_speech = float(speech_) / frames;
  const float r_noise = float(noise_) / frames;
  const float r_loud = float(loud_) / frames;
  speech_ = noise_ = loud_ = 0;
  int32_t seg_type;
  bool from_level;
  // The margin keeps mixed windows out of the first two classes: 200 noise and 150 speech frames
  // give 0.4 and 0.3, too close, so the loud share decides.
  if (r_noise >= kNoiseShare && r_noise - r_speech >= kShareMargin) {
    seg_type = 1;
    ++interference_windows_;
    from_level = true;
  } else if (r_speech >= kSpeechShare && r_speech - r_noise >= kShareMargin) {
    seg_type = 2;
    from_level = false;
  } else if (r_loud >= kActivityShare) {
    seg_type = 0;
    from_level = false;
  } else {
    seg_type = -1;
    from_level = true;
  }
  if (from_level) {
    const float mean = MeanLevel(f);
    window_mos_ = mean < -60.0f ? 5.0f : mean < -12.0f ? -0.0833f * mean : 1.0f;
  } else {
    // Speech without the model has no MOS and stays out of the shares.
    window_mos_ = ModelMos(f);
  }
  if (window_mos_ != kUnknownMos) {
    ++judged_;
    if (window_mos_ < thresholds_.bad_mos)
      ++bad_;
  }
  if (judged_ > 0) {
    bad_ratio_ = bad_ / judged_;
    // Interference windows get a level MOS and so are in judged_ already: 3 of 10 give 0.3.
    int_ratio_ = float(interference_windows_) / judged_;
  }
  // From 15 s of analysed playout on, also past 120 s: no rule selects
  // another pair of factors.
  if (windows_ * 5.0f >= kFlagStartSeconds)
    UpdateCallFlags(0.5f, 1.0f);
  Deliver(seg_type);
  ResetWindow();
  // Counted after the flag test, which therefore first passes in the fourth window, at 3 * 5 s.
  windows_ = windows_ > kYearOfWindows ? 1.0f : windows_ + 1.0f;
}

void VelaMosImpl2::UpdateCallFlags(float a, float b) {
  if (int_ratio_ >= b * thresholds_.int_ratio) {
    // With a bad-ratio threshold of 0.2, a = 0.5 puts both limits at 0.1, so the flag becomes 1 or
    // 2; a = 1 would leave 0.05 to 0.2 as 0.
    if (bad_ratio_ >= a * thresholds_.bad_ratio)
      int_call_ = 1;
    else if (bad_ratio_ < 0.25f * thresholds_.bad_ratio / a)
      int_call_ = 2;
    else
      int_call_ = 0;
  } else {
    int_call_ = 0;
  }
  bad_call_ = bad_ratio_ >= 2.0f * thresholds_.bad_ratio * a && int_ratio_ < 0.5f * thresholds_.int_ratio_limit ? 1 : 0;
}

void VelaMosImpl2::DropWindow() {
  ResetWindow();
  if (windows_ > kYearOfWindows)
    windows_ = 0;
}

}  // namespace vela::media
