/*
 * Each frame's level feeds two running averages, and the gap between them tells rising speech from
 * steady sound. Past the warm-up, Update turns level, averages and voice flag into 0/1 marks kept
 * in two sliding windows, each with a running sum that must change together with its deque. Reset
 * has to run before the configured thresholds apply, since nothing else reads them.
 */
#include "media_engine/audio_processing/detectors/voice_detection_report.h"

#include <utility>

#include "media_engine/audio_processing/detectors/detector_events.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

constexpr char kOryxVadSwitch[] = "audio_oryx_vad";
constexpr int kWarmUpFrames = 255;
// Share of quiet voiced frames that makes the microphone low, whatever
// "rat" says.
constexpr float kMicLowShare = 0.3f;

}  // namespace

VoiceDetectionReport::VoiceDetectionReport(std::shared_ptr<MvxConfig> config,
                                           DetectorEventSink statistics)
    : config_(std::move(config)), statistics_(std::move(statistics)) {}

VoiceDetectionReport::~VoiceDetectionReport() = default;

void VoiceDetectionReport::Reset() {
  ClearPresence();
  mic_level_.clear();
  mic_level_sum_ = 0;
  fast_ = slow_ = 0.0f;
  warm_up_ = 0;
  const VpConfig vp = GetMvxConfig(config_)->GetVpConfig();
  settings_.window = vp.win_thre < 10 ? 100 : vp.win_thre;
  settings_.reserve = vp.reserve_thre < 10 ? 500 : vp.reserve_thre;
  // Zero is accepted here, so a single presence mark is then enough; -1 gives 0.5.
  settings_.ratio = vp.ratio_thre < 0 ? 0.5f : static_cast<float>(vp.ratio_thre) / 100.0f;
  settings_.energy = vp.energy_thre < -100 ? -40 : vp.energy_thre;
  settings_.short_mean = vp.short_mean_thre < -100 ? -50 : vp.short_mean_thre;
  settings_.rise = vp.short_long_ratio_thre < -100 ? 5 : vp.short_long_ratio_thre;
}

void VoiceDetectionReport::ClearPresence() {
  presence_.clear();
  presence_sum_ = 0;
  hold_ = 0;
  reported_ = false;
}

void VoiceDetectionReport::SetEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "old: " << enabled_ << ", new: " << enabled;
  // Presence state is cleared by the next Update past warm-up, so switching off and on between two
  // frames keeps it.
  enabled_ = enabled;
}

void VoiceDetectionReport::Update(int level_dbfs, int voice) {
  const float level = -static_cast<float>(level_dbfs);
  if (warm_up_ == 0) {
    RTC_LOG(LS_INFO) << "audio report work.";
    fast_ = slow_ = level;
  } else {
    // After a step from -70 to -20, fast_ gains 3.1 dB and slow_ 0.2 on the first frame; the lead
    // passes 5 dB on the second.
    fast_ = (15.0f * fast_ + level) / 16.0f;
    slow_ = (255.0f * slow_ + level) / 256.0f;
  }
  if (warm_up_ < kWarmUpFrames) {
    ++warm_up_;
    return;
  }
  // Placed before the enabled_ test so that the microphone check also runs while presence
  // reporting is off.
  if (GetMvxConfig(config_)->GetSwitchValue(kOryxVadSwitch, false)) CheckMicLevel(voice, level);
  if (!enabled_) {
    ClearPresence();
    return;
  }
  const uint8_t present = voice && level > settings_.energy && fast_ > settings_.short_mean &&
                          fast_ - slow_ > settings_.rise;
  presence_.push_back(present);
  presence_sum_ += present;
  if (presence_.size() > static_cast<size_t>(settings_.window)) {
    presence_sum_ -= presence_.front();
    presence_.pop_front();
  }
  // Marks are already collected during the hold, so the first decision sees a filled window unless
  // window exceeds reserve.
  if (hold_ < settings_.reserve) {
    ++hold_;
    return;
  }
  if (presence_sum_ > static_cast<float>(presence_.size()) * settings_.ratio && !reported_) {
    reported_ = true;
    ReportDetectorEvent(statistics_, kEventVoicePresence, "detected voice presence");
    RTC_LOG(LS_INFO) << "mvx voice presence detected";
  }
}

void VoiceDetectionReport::CheckMicLevel(int voice, float level) {
  const uint8_t low = voice && (level < settings_.energy || fast_ < settings_.short_mean ||
                                fast_ - slow_ < settings_.rise);
  mic_level_.push_back(low);
  mic_level_sum_ += low;
  const size_t length = 2 * static_cast<size_t>(settings_.window);
  if (mic_level_.size() > length) {
    mic_level_sum_ -= mic_level_.front();
    mic_level_.pop_front();
  }
  if (mic_level_.size() == length && mic_level_sum_ > kMicLowShare * static_cast<float>(length)) {
    ReportDetectorEvent(statistics_, kEventMicLevelLow, "mic level low");
    // Emptying the window spaces the reports: with window 100, another needs 200 new frames, over
    // 60 of them low.
    mic_level_.clear();
    mic_level_sum_ = 0;
  }
}

}  // namespace vela::media::apm
