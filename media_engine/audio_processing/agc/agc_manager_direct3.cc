/*
 * Measures the loudness of voiced audio over about a second, looks up a gain for it and moves the
 * compression gain there slowly. AnalyzeFrame feeds the histogram on each unmuted 16 kHz frame;
 * once that is full and holds enough voice, ComputeTableGain turns its level into a gain through
 * the table and the noise floor, then empties it. UpdateGain moves the target only at those
 * moments, while UpdateCompressor slews towards it on every unmuted frame. Initialize has to run
 * before Process, since it builds the table.
 */
#include "media_engine/audio_processing/agc/agc_manager_direct3.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/agc/gain_steps.h"
#include "media_engine/audio_processing/neural/neural_detectors.h"
#include "modules/audio_processing/agc/loudness_histogram.h"
#include "modules/audio_processing/agc/utility.h"
#include "modules/audio_processing/vad/common.h"
#include "modules/audio_processing/vad/pitch_based_vad.h"
#include "modules/audio_processing/vad/vad_audio_proc.h"
#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 16000;
// Both the histogram's window and the number of updates a table gain waits for. At three updates
// every third frame that takes 102 frames, at one update a frame 100.
constexpr int kHistogramUpdates = 100;
constexpr double kMinAudioContent = 30;
constexpr int kStartGain = 5;
constexpr int kFlatGain = 9;
constexpr int kFloorGain = 3;
constexpr int kLimiterReleaseGain = 6;
constexpr double kSilenceProbability = 0.01;
constexpr double kNeutralProbability = 0.5;

int Round(float value) { return static_cast<int>(std::floor(value + 0.5f)); }

}  // namespace

bool BuildGainTable(const GainCurve& c, GainTable& table) {
  table.fill(kFlatGain);
  // The strict order of the levels also keeps the three divisors below at 1 or more. The table is
  // filled beforehand, so a refused curve leaves it flat, not half built.
  const bool valid = c.ps <= 0 && c.ps > c.put && c.put > c.pm && c.pm > c.pdt && c.pdt > c.pe && c.pe >= -90 &&
                     c.gut > 0 && c.gut < c.gm;
  if (!valid) return false;
  // The casts keep the slopes fractional. The default curve has 24 / 10 = 2.4, -17 / 25 = -0.68
  // and 7 / 20 = 0.35 dB per dB, so -79 dBFS gives 2.4, rounded to 2, and -55 gives 24 - 3.4 =
  // 20.6, rounded to 21.
  const float rise = static_cast<float>(c.gm) / (c.pdt - c.pe);
  const float fall = static_cast<float>(c.gut - c.gm) / (c.put - c.pm);
  const float tail = static_cast<float>(c.gut) / (c.ps - c.put);
  for (int level = -90; level <= 0; ++level) {
    int gain = 0;
    if (level >= c.pe && level < c.pdt) {
      gain = Round((level - c.pe) * rise);
    } else if (level >= c.pdt && level < c.pm) {
      gain = c.gm;
    } else if (level >= c.pm && level < c.put) {
      gain = Round(c.gm + (level - c.pm) * fall);
    } else if (level >= c.put && level < c.ps) {
      gain = Round(c.gut - (level - c.put) * tail);
    }
    table[level + 90] = gain;
  }
  return true;
}

// Called once per table gain, not per frame, so the smoothing factors below count in steps of
// about a second. The gain is worked out against the old floor before the floor moves.
int NoiseFloor::Gain(const GainTable& table, int level_dbfs) {
  if (static_cast<float>(level_dbfs) <= level) return kFloorGain;
  int gain = level_dbfs + 90 >= 0 && level_dbfs + 90 <= 90 ? table[level_dbfs + 90] : 0;
  float weight = (level_dbfs - level) * scale;
  float alpha;
  if (weight > 1.0f) {
    weight = 1.0f;
    alpha = 0.99f;
  } else {
    alpha = 0.999f - 0.009f * weight;
  }
  // A high floor: speech barely above it gets less.
  if (level > -50.0f) gain = static_cast<int>(gain * weight);
  // Up fast, down slowly (the slower the nearer the floor).
  const float t = level_dbfs - offset;
  // The floor rises only for a level more than offset above it. With floor -60, offset 18 and
  // level -34, t is -52 and the floor goes to -7.8 - 51 = -58.8. At level -50, t is -68 and it
  // sinks by at most 1% of the gap.
  level = t > level ? 0.15f * t + 0.85f * level : (1.0f - alpha) * t + alpha * level;
  level = std::clamp(level, -70.0f, -25.0f);
  return gain;
}

AgcManagerDirect3::AgcManagerDirect3(GainControl* gain_control, std::shared_ptr<MvxConfig> config)
    : gain_control_(gain_control),
      config_(GetMvxConfig(config)),
      histogram_(webrtc::LoudnessHistogram::Create(kHistogramUpdates)),
      audio_proc_(std::make_unique<webrtc::VadAudioProc>()),
      pitch_vad_(std::make_unique<webrtc::PitchBasedVad>()) {
  RTC_LOG(LS_INFO) << "ctor";
}

AgcManagerDirect3::~AgcManagerDirect3() { RTC_LOG(LS_INFO) << "dtor"; }

int AgcManagerDirect3::Initialize() {
  target_compression_ = kStartGain;
  compression_ = kStartGain;
  compression_accumulator_ = kStartGain;
  last_probability_ = 1.0;
  check_on_next_process_ = true;
  hold_ = false;
  // Without "en" these default points build the table, and the detector, limiter and floor
  // settings keep the values they have.
  GainCurve curve;
  const QrvG2Config section = config_->GetQrvG2Config();
  if (section.en) {
    curve = {section.ps, section.put, section.gut, section.pm, section.gm, section.pdt, section.pe};
    use_field_detector_ = section.nn;
    limiter_release_ = section.dl;
    gain_control_probability_ = section.sa;
    // Keeps the divisor at 2 or more, and so the scale within 0..1. An offset of 36 gives 2 / 36,
    // which reaches full weight 18 dB above the floor.
    if (section.fo < 2) {
      floor_.offset = 2.0f;
      floor_.scale = 1.0f;
    } else {
      floor_.offset = static_cast<float>(section.fo);
      floor_.scale = 2.0f / section.fo;
    }
    decision_threshold_enabled_ = section.vt > 0;
    decision_threshold_ = decision_threshold_enabled_ ? section.vt / 100.0 : 0.5;
  }
  RTC_LOG(LS_INFO) << "Curve: (" << curve.ps << "," << curve.put << "," << curve.gut << "," << curve.pm << ","
                   << curve.gm << "," << curve.pdt << "," << curve.pe << ")"
                   << ", floor offset: " << floor_.offset << ", vad threshold(" << decision_threshold_ << ", "
                   << decision_threshold_enabled_ << ")";
  if (use_field_detector_) EnableFieldVad();
  // The maximum follows the curve only when the curve is valid; otherwise the old maximum stays,
  // 12 at first, which leaves room for the flat 9 dB.
  if (BuildGainTable(curve, table_)) max_compression_gain_ = curve.gm;
  RTC_LOG(LS_INFO) << "gain tab";
  ConfigureGainControl();
  return 0;
}

// The flag is cleared first and set last, so a detector that fails to start leaves AnalyzeFrame on
// the pitch-based path. The detector object is kept and started again by a later Initialize.
int AgcManagerDirect3::EnableFieldVad() {
  use_field_detector_ = false;
  if (!field_detector_) {
    field_detector_ = std::make_unique<VoiceFieldDetectionImpl>(config_, VoiceFieldDetectionImpl::kCapture);
  }
  if (int r = field_detector_->Initialize(kRate)) return r;
  field_detector_->Enable(true);
  use_field_detector_ = true;
  return 0;
}

int AgcManagerDirect3::ConfigureGainControl() {
  const AgcConfig agc = config_->GetAgcConfig();
  // Remembered because UpdateCompressor sends the target again with each new gain.
  if (agc.enable) gain_control_target_ = agc.target;
  return SetUpFixedDigital(gain_control_, gain_control_target_, kStartGain, true);
}

void AgcManagerDirect3::Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) {
  if (sample_rate_hz != kRate) return;
  hold_ = hold;
  if (muted_ || audio == nullptr || length == 0) return;
  if (check_on_next_process_) {
    check_on_next_process_ = false;
    // Loudness from before a mute must not mix with what follows, so the target waits for a full
    // window again. The slew towards the old target goes on meanwhile.
    histogram_->Reset();
  }
  AnalyzeFrame(audio, length);
  if (gain_control_probability_ && gain_control_ != nullptr) {
    gain_control_->set_voice_probability(static_cast<float>(last_probability_));
  }
  UpdateGain();
  UpdateCompressor();
}

void AgcManagerDirect3::SetCaptureMuted(bool muted) {
  if (muted_ && !muted) check_on_next_process_ = true;
  muted_ = muted;
}

void AgcManagerDirect3::AnalyzeFrame(const int16_t* audio, size_t length) {
  if (use_field_detector_) {
    double p = field_detector_->ProcessFrame(audio, length);
    if (decision_threshold_enabled_) {
      // A frame the detector did not rate (kNoResult) falls under the
      // threshold like any other: one update at 0.01.
      p = p >= decision_threshold_ ? 0.99 : 0.01;
    } else if (!(p >= 0.0 && p <= 1.0)) {
      // Left out: the histogram takes any value unchecked (floor(p x 1024)
      // as a 16-bit weight, above 1 more than a full frame, beyond 32 out of
      // range), and kNoResult would become the voice probability.
      return;
    }
    double energy = 0.0;
    for (size_t i = 0; i < length; ++i) energy += static_cast<double>(audio[i]) * audio[i];
    // Process has turned away empty frames, so the division by length is sound.
    histogram_->Update(std::sqrt(energy / length), p);
    last_probability_ = p;
    return;
  }
  // Three 10 ms sub-frames every third frame, nothing from the others.
  AudioFeatures features;
  audio_proc_->ExtractFeatures(audio, length, &features);
  if (features.num_frames == 0) return;
  probabilities_.resize(features.num_frames);
  if (features.silence) {
    std::fill(probabilities_.begin(), probabilities_.end(), kSilenceProbability);
  } else {
    // VoicingProbability combines its result with the values already in the array, so they must
    // start neutral. After a failure they are set again, as some may have been changed.
    std::fill(probabilities_.begin(), probabilities_.end(), kNeutralProbability);
    if (pitch_vad_->VoicingProbability(features, probabilities_.data()) < 0) {
      std::fill(probabilities_.begin(), probabilities_.end(), kNeutralProbability);
    }
  }
  // Starts from 0 so that the loudest vote among these sub-frames wins, not the previous frames'
  // value.
  last_probability_ = 0.0;
  for (size_t i = 0; i < probabilities_.size(); ++i) {
    histogram_->Update(features.rms[i], probabilities_[i]);
    last_probability_ = std::max(last_probability_, probabilities_[i]);
  }
}

int AgcManagerDirect3::histogram_updates() const { return histogram_->num_updates(); }

// A full window with too little voice is not reset: newer updates push out the oldest until the
// content suffices. An RMS of 100 is 40 dB, hence -50 dBFS.
bool AgcManagerDirect3::ComputeTableGain(int* gain) {
  if (histogram_->num_updates() < kHistogramUpdates || histogram_->AudioContent() < kMinAudioContent) return false;
  const double dbfs = webrtc::Loudness2Db(webrtc::Linear2Loudness(histogram_->CurrentRms())) - 90;
  *gain = floor_.Gain(table_, static_cast<int>(std::floor(dbfs + 0.5)));
  histogram_->Reset();
  return true;
}

void AgcManagerDirect3::UpdateGain() {
  int desired = 0;
  if (!ComputeTableGain(&desired)) return;
  // A hold also waits for the next table gain, because the return above comes first.
  const int raw = !hold_ && desired > 0 ? std::min(desired, max_compression_gain_) : 0;
  // Halving would give 0 for a difference of 1 and stall there. From 5 towards 22 the target runs
  // 13, 17, 19, 20, 21, 22.
  if (std::abs(raw - target_compression_) == 1) {
    target_compression_ = raw;
  } else {
    target_compression_ += (raw - target_compression_) / 2;
  }
}

void AgcManagerDirect3::UpdateCompressor() {
  const absl::optional<int> gain = SlewCompression(target_compression_, compression_, compression_accumulator_);
  if (!gain || gain_control_ == nullptr) return;
  const bool limiter = !(limiter_release_ && *gain <= kLimiterReleaseGain);
  gain_control_->set_target_compression_limiter(gain_control_target_, *gain, limiter);
}

}  // namespace vela::media::apm
