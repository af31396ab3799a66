// CurveAgc: the loudness analyser of the gain managers, the release's
// webrtc::Agc with a loudness-dependent target curve, a voice probability
// given from outside and a configurable activity threshold. A manager
// installs it in place of the release's analyser
// (webrtc::AgcManagerDirect::SetChannelAgc); the base class's histogram and
// detector are private, so this one keeps its own and the base's stay unused.
//
// Threads: one at a time; the managers call it on the capture thread under
// the module's capture lock.
//
// Results: 0 on success; set_curve -1 (a knee outside -99..-1 dBFS), -2 (the
// upper knee not above the lower), -3 (a ratio not positive);
// set_voice_probability, set_activity_threshold and set_target_level_dbfs -1
// for a value out of range.
#ifndef MEDIA_ENGINE_AUDIO_PROCESSING_AGC_CURVE_AGC_H_
#define MEDIA_ENGINE_AUDIO_PROCESSING_AGC_CURVE_AGC_H_

#include <cstdint>
#include <memory>

#include "api/array_view.h"
#include "modules/audio_processing/agc/agc.h"
#include "modules/audio_processing/vad/voice_activity_detector.h"

namespace webrtc {
class LoudnessHistogram;
}

namespace vela::media {
struct AgcConfig2;
}

namespace vela::media::apm {

class CurveAgc : public webrtc::Agc {
 public:
  CurveAgc();
  ~CurveAgc() override;
  CurveAgc(const CurveAgc&) = delete;
  CurveAgc& operator=(const CurveAgc&) = delete;

  // One 10 ms frame of mono audio (its rate is 100 x its length). With an
  // outside probability above 0 the frame's RMS enters the histogram once
  // with it; otherwise the release's detector rates each of its chunks.
  void Process(rtc::ArrayView<const int16_t> audio) override;
  // The gap in dB between the target loudness (the curve's for the measured
  // loudness, or the fixed target's) and the measured one, once the
  // histogram has 100 updates and an audio content of at least 100 x the
  // activity threshold; the histogram then starts again.
  bool GetRmsErrorDb(int* error) override;
  void Reset() override;
  // -99..-1 dBFS.
  int set_target_level_dbfs(int level) override;
  int target_level_dbfs() const override;
  // The outside probability while one is stored, else the detector's last.
  float voice_probability() const override;

  // Knees t1 > t2 (dBFS), ratios r1 between them and r2 below t2; the
  // target level becomes t1.
  int set_curve(int t1, int t2, int r1, int r2);
  // 0.75..1 stores 0.99, 0 up to 0.75 stores 0.01; anything else stores -1
  // (none) and returns -1.
  int set_voice_probability(float probability);
  int set_activity_threshold(double threshold);
  // The curve's target loudness for an input loudness.
  double CurveLoudness(double loudness) const;

  bool curve() const { return curve_; }
  double activity_threshold() const { return activity_threshold_; }
  float stored_voice_probability() const { return voice_probability_; }

 private:
  double target_level_loudness_;
  int target_level_dbfs_;
  bool curve_ = false;
  double upper_knee_loudness_ = 1.0;
  double lower_knee_loudness_ = 1.0;
  double knee_output_loudness_ = 1.0;
  double inverse_upper_ratio_ = 1.0;
  double inverse_lower_ratio_ = 1.0;
  double activity_threshold_ = 0.3;
  float voice_probability_ = -1.0f;
  std::unique_ptr<webrtc::LoudnessHistogram> histogram_;
  webrtc::VoiceActivityDetector vad_;
};

// The analyser set-up a manager applies at its initialisation from
// "agcConfig2": with "cuv" the curve (t1, t2, r1, r2), the activity
// threshold thr / 100 and the minimum compression gain "min"; else with
// "fix" the target t1, the threshold and the minimum; else nothing (the
// analyser keeps -18 dBFS and 0.3, `min_compression_gain` stays). A curve
// the analyser refuses is not reported: it keeps its previous target.
void ApplyAnalyserSetup(const AgcConfig2& config, CurveAgc& agc, int& min_compression_gain);

}  // namespace vela::media::apm

#endif  // MEDIA_ENGINE_AUDIO_PROCESSING_AGC_CURVE_AGC_H_
