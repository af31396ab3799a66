/*
 * Collects frame levels, weighted by voice probability, in a loudness histogram and turns them
 * into a gain error once enough voiced audio has gathered. Process fills the histogram;
 * GetRmsErrorDb reads it, compares it with the fixed or curve target and empties it, so a caller
 * polls it after Process. The setters affect later calls and leave the histogram as it is.
 * ApplyAnalyserSetup hands a configuration's values to them.
 */
#include "media_engine/audio_processing/agc/curve_agc.h"

#include <cmath>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"
#include "modules/audio_processing/agc/loudness_histogram.h"
#include "modules/audio_processing/agc/utility.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

constexpr int kDefaultLevelDbfs = -18;
constexpr int kNumAnalysisFrames = 100;
constexpr int kFramesPerSecond = 100;
constexpr int kMaxSampleRateHz = 384000;

bool ValidLevel(int dbfs) { return dbfs <= -1 && dbfs >= -99; }

}  // namespace

CurveAgc::CurveAgc()
    : target_level_loudness_(webrtc::Dbfs2Loudness(kDefaultLevelDbfs)),
      target_level_dbfs_(kDefaultLevelDbfs),
      histogram_(webrtc::LoudnessHistogram::Create(kNumAnalysisFrames)) {}

// Defined here because the header only forward-declares LoudnessHistogram, and unique_ptr needs
// the complete type to delete it.
CurveAgc::~CurveAgc() = default;

void CurveAgc::Process(rtc::ArrayView<const int16_t> audio) {
  if (audio.empty()) return;
  if (voice_probability_ > 0.0f) {
    double energy = 0.0;
    // Summed as double: the squares of a loud frame would overflow an int.
    for (int16_t sample : audio) energy += static_cast<double>(sample) * sample;
    histogram_->Update(std::sqrt(energy / audio.size()), voice_probability_);
    return;
  }
  const size_t rate = audio.size() * kFramesPerSecond;
  // The release's detector checks the rate it is given; a frame that long
  // is no 10 ms frame of any rate the module runs.
  if (rate > static_cast<size_t>(kMaxSampleRateHz)) return;
  vad_.ProcessChunk(audio.data(), audio.size(), static_cast<int>(rate));
  const std::vector<double>& rms = vad_.chunkwise_rms();
  const std::vector<double>& probabilities = vad_.chunkwise_voice_probabilities();
  // One call may yield no chunk or several, so the histogram's update count need not match the
  // frame count.
  for (size_t i = 0; i < rms.size() && i < probabilities.size(); ++i) {
    histogram_->Update(rms[i], probabilities[i]);
  }
}

bool CurveAgc::GetRmsErrorDb(int* error) {
  if (error == nullptr) return false;
  if (histogram_->num_updates() < kNumAnalysisFrames) return false;
  // Too little voice returns before the reset, so the gathered updates stay for the next call. At
  // the default 0.3 the content must reach 30.
  if (histogram_->AudioContent() < kNumAnalysisFrames * activity_threshold_) return false;
  const double loudness = webrtc::Linear2Loudness(histogram_->CurrentRms());
  // The difference is rounded to the nearest dB, halves upwards: 2.5 gives 3, -2.5 gives -2.
  const double target = curve_ ? CurveLoudness(loudness) : target_level_loudness_;
  *error = static_cast<int>(std::floor(webrtc::Loudness2Db(target - loudness) + 0.5));
  histogram_->Reset();
  return true;
}

void CurveAgc::Reset() { histogram_->Reset(); }

int CurveAgc::set_target_level_dbfs(int level) {
  if (!ValidLevel(level)) return -1;
  target_level_dbfs_ = level;
  target_level_loudness_ = webrtc::Dbfs2Loudness(level);
  return 0;
}

int CurveAgc::target_level_dbfs() const { return target_level_dbfs_; }

float CurveAgc::voice_probability() const {
  return voice_probability_ > 0.0f ? voice_probability_ : vad_.last_voice_probability();
}

int CurveAgc::set_curve(int t1, int t2, int r1, int r2) {
  // All checks come before the first write, so a refused curve leaves the previous target and
  // curve intact.
  if (!ValidLevel(t1) || !ValidLevel(t2)) return -1;
  if (t1 <= t2) return -2;
  if (r1 <= 0 || r2 <= 0) return -3;
  set_target_level_dbfs(t1);
  upper_knee_loudness_ = webrtc::Dbfs2Loudness(t1);
  lower_knee_loudness_ = webrtc::Dbfs2Loudness(t2);
  inverse_upper_ratio_ = 1.0 / r1;
  inverse_lower_ratio_ = 1.0 / r2;
  knee_output_loudness_ =
      upper_knee_loudness_ - (upper_knee_loudness_ - lower_knee_loudness_) * inverse_upper_ratio_;
  curve_ = true;
  return 0;
}

int CurveAgc::set_voice_probability(float probability) {
  if (probability >= 0.75f && probability <= 1.0f) {
    voice_probability_ = 0.99f;
  } else if (probability >= 0.0f && probability < 0.75f) {
    voice_probability_ = 0.01f;
  } else {
    // NaN fails both range tests and ends here too, which hands rating back to the detector.
    voice_probability_ = -1.0f;
    return -1;
  }
  return 0;
}

int CurveAgc::set_activity_threshold(double threshold) {
  // Negating the range test also refuses NaN, which "below 0 or above 1" would let through.
  if (!(threshold >= 0.0 && threshold <= 1.0)) return -1;
  activity_threshold_ = threshold;
  return 0;
}

// The segments meet at the knees, so the target never jumps. With knees -16 and -28 and ratios 3
// and 5, input -22 gives -18, -28 gives -20 and -38 gives -22.
double CurveAgc::CurveLoudness(double loudness) const {
  if (loudness >= upper_knee_loudness_) return upper_knee_loudness_;
  if (loudness > lower_knee_loudness_) {
    return upper_knee_loudness_ - (upper_knee_loudness_ - loudness) * inverse_upper_ratio_;
  }
  return knee_output_loudness_ - (lower_knee_loudness_ - loudness) * inverse_lower_ratio_;
}

void ApplyAnalyserSetup(const AgcConfig2& config, CurveAgc& agc, int& min_compression_gain) {
  const double threshold = config.thr / 100.0;
  if (config.cuv) {
    agc.set_curve(config.t1, config.t2, config.r1, config.r2);
    agc.set_activity_threshold(threshold);
    min_compression_gain = config.min;
    RTC_LOG(LS_INFO) << "T1: " << config.t1 << ", T2:" << config.t2 << ", R1:" << config.r1
                     << ", R2:" << config.r2 << ", thre: " << threshold << ", min gain: " << config.min;
  } else if (config.fix) {
    agc.set_target_level_dbfs(config.t1);
    agc.set_activity_threshold(threshold);
    min_compression_gain = config.min;
    RTC_LOG(LS_INFO) << "T: " << config.t1 << ", thre: " << threshold << ", min gain: " << config.min;
  }
}

}  // namespace vela::media::apm
