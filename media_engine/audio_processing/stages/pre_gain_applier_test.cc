#include "media_engine/audio_processing/stages/pre_gain_applier.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/stages/stage_test_signals.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

// A frame of `channels` x `n` floats the applier works on in place.
struct Frame {
  Frame(size_t channels, size_t n, float value = 0.0f) : data(channels, std::vector<float>(n, value)) {
    for (auto& c : data) ptrs.push_back(c.data());
  }
  explicit Frame(std::vector<std::vector<float>> channels) : data(std::move(channels)) {
    for (auto& c : data) ptrs.push_back(c.data());
  }
  webrtc::AudioFrameView<float> view() {
    return webrtc::AudioFrameView<float>(ptrs.data(), static_cast<int>(data.size()), static_cast<int>(data[0].size()));
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> ptrs;
};

// A frame of RMS exactly `rms` that crosses zero at every sample (noise-like
// to the peak guard).
Frame Alternating(float rms, size_t n = 160) {
  Frame f(1, n);
  for (size_t i = 0; i < n; ++i) f.data[0][i] = (i % 2 ? -rms : rms);
  return f;
}

// One capture frame: ApplyGain, then the learning step.
void Step(PreGainApplier& g, Frame f, float probability) {
  g.ApplyGain(f.view());
  g.UpdatAdaptivePreGain(nullptr, static_cast<int>(f.data[0].size()), probability);
}

// Frame RMS that the learning's average (weight 0.02 from 0, 101 frames)
// turns into `level`.
float LearnedAs(float level) { return level / (1.0f - std::pow(0.98f, 101.0f)); }

// 101 speech and 101 non-speech frames, interleaved, then one more frame
// of each (which the full counts ignore).
void Learn(PreGainApplier& g, float voice_rms, float noise_rms) {
  for (int i = 0; i < 102; ++i) {
    Step(g, Alternating(LearnedAs(voice_rms)), 0.9f);
    Step(g, Alternating(LearnedAs(noise_rms)), 0.1f);
  }
}

std::shared_ptr<MvxConfig> Config(const std::string& members) {
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig("{\"AudioPreGainConfig\":{" + members + "}}");
  return config;
}

// The one decision after learning: the tracking gain, whether the current
// gain takes it, and that learning stops there.
TEST(PreGainApplierTest, DecisionAfterLearning) {
  struct Case {
    const char* name;
    std::string config;
    float initial_gain;
    float voice_rms, noise_rms;
    float tracking;  // -1: none chosen
    float current;
  };
  const std::vector<Case> cases = {
      // 10 log10(1600 / 4.01) = 26.0 dB > 15, 40 <= 200: 800 / 40.1.
      {"quiet, clean talker", "", 1.0f, 40, 2, 19.95f, 19.95f},
      {"loud talker", "", 1.0f, 300, 2, -1, 1.0f},
      {"just under the level threshold", "", 1.0f, 199.5f, 2, 4.008f, 4.008f},
      {"just over the level threshold", "", 1.0f, 200.5f, 2, -1, 1.0f},
      {"noisy: 12 dB", "", 1.0f, 40, 10, -1, 1.0f},
      {"stricter SNR threshold", "\"snrDb\":30", 1.0f, 40, 2, -1, 1.0f},
      {"lower level threshold", "\"vlt\":30", 1.0f, 40, 2, -1, 1.0f},
      {"talker at 900: gain 1 at least", "\"vlt\":1000", 1.0f, 900, 2, 1.0f, 1.0f},
      // A gain above 1 already stays; the chosen one is still reported.
      {"configured gain 2", "", 2.0f, 40, 2, 19.95f, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LineRecorder lines;
    PreGainApplier g(Config(c.config), true, c.initial_gain);
    Learn(g, c.voice_rms, c.noise_rms);
    EXPECT_TRUE(g.decision_made());
    EXPECT_EQ(g.voice_frames(), 101);
    EXPECT_EQ(g.noise_frames(), 101);
    EXPECT_NEAR(g.voice_rms(), c.voice_rms, 1e-3 * c.voice_rms);
    EXPECT_NEAR(g.noise_rms(), c.noise_rms, 1e-3 * c.noise_rms);
    EXPECT_NEAR(g.tracking_gain(), c.tracking, 0.01);
    EXPECT_NEAR(g.current_gain_factor(), c.current, 0.01);
    EXPECT_NEAR(g.GetGainFactor(), c.tracking > 0 ? c.tracking : c.current, 0.01);
    EXPECT_EQ(lines.Count("GainApplier::UpdatAdaptivePreGain, voice_rms_lt_: "), c.tracking > 0 ? 1u : 0u);
    // Learning has ended: more frames change neither level nor gain.
    Learn(g, 5, 1);
    EXPECT_NEAR(g.voice_rms(), c.voice_rms, 1e-3 * c.voice_rms);
    EXPECT_NEAR(g.tracking_gain(), c.tracking, 0.01);
  }
  // The thresholds come from "AudioPreGainConfig" and are logged; the
  // constructor without a configuration takes 15 and 200.
  testing::LineRecorder lines;
  PreGainApplier configured(Config("\"snrDb\":22,\"vlt\":350"), false, 1.0f);
  EXPECT_EQ(configured.snr_db_threshold(), 22);
  EXPECT_EQ(configured.voice_level_threshold(), 350);
  EXPECT_EQ(lines.Count("GainApplier ctor. pre gain snr_db_thres_: 22, voice_lt_thres_: 350"), 1u);
  PreGainApplier plain(false, 1.0f);
  EXPECT_EQ(plain.snr_db_threshold(), 15);
  EXPECT_EQ(plain.voice_level_threshold(), 200);
}

// A quiet talker (a vowel at RMS 40 between pauses of noise at RMS 2,
// labelled by their probabilities) comes out near RMS 800 once the applier
// has decided, and the pauses come up with it. The learned level is an
// average started from 0 over 101 frames, 0.87 of the talker's: the gain
// is 800 over that, and the talker ends about 1.2 dB above 800.
TEST(PreGainApplierTest, RaisesAQuietTalker) {
  PreGainApplier g(nullptr, true, 1.0f);
  const std::vector<float> vowel = test::Vowel(16000, 1.0, 16000 * 4);
  double vowel_ms = 0;
  for (float v : vowel) vowel_ms += v * v;
  const float vowel_scale = 40.0f / static_cast<float>(std::sqrt(vowel_ms / vowel.size()));
  const std::vector<float> noise = test::Noise(2.0, 16000 * 4);
  double out_ms = 0, pause_ms = 0;
  size_t out_n = 0, pause_n = 0;
  for (size_t f = 0; f < 400; ++f) {
    const bool speech = (f / 20) % 2 == 0;  // 200 ms of each in turn
    Frame frame(1, 160);
    for (size_t i = 0; i < 160; ++i) frame.data[0][i] = speech ? vowel[160 * f + i] * vowel_scale : noise[160 * f + i];
    Step(g, frame, speech ? 0.95f : 0.05f);
    if (f < 300) continue;  // learning and the first ramps
    for (float v : frame.data[0]) (speech ? out_ms : pause_ms) += v * v;
    (speech ? out_n : pause_n) += 160;
  }
  ASSERT_TRUE(g.decision_made());
  const float learned = 40.0f * (1.0f - std::pow(0.98f, 101.0f));
  EXPECT_NEAR(g.current_gain_factor(), 800.0f / (learned + 0.1f), 0.03f * 800.0f / learned);
  EXPECT_NEAR(std::sqrt(out_ms / out_n), 40.0 * g.current_gain_factor(), 0.02 * 800.0);
  EXPECT_NEAR(std::sqrt(out_ms / out_n), 800.0, 0.2 * 800.0);
  EXPECT_NEAR(std::sqrt(pause_ms / pause_n), 2.0 * g.current_gain_factor(), 4.0);
  // The guard watched the vowel's peaks, which stay under the limit.
  EXPECT_GT(g.speech_peak(), 80.0f);
  EXPECT_LT(g.speech_peak() * g.current_gain_factor(), 20000.0f);
}

// What does not count towards learning: probabilities below 0, frames
// shorter than 160, the speech threshold 0.75 itself (non-speech).
TEST(PreGainApplierTest, LearningIgnoresUnknownProbabilityAndShortFrames) {
  PreGainApplier g(false, 1.0f);
  for (int i = 0; i < 300; ++i) Step(g, Alternating(50), -1.0f);
  for (int i = 0; i < 300; ++i) Step(g, Alternating(50, 80), 0.9f);
  EXPECT_EQ(g.voice_frames(), 0);
  EXPECT_EQ(g.noise_frames(), 0);
  Step(g, Alternating(50), 0.75f);
  EXPECT_EQ(g.voice_frames(), 0);
  EXPECT_EQ(g.noise_frames(), 1);
  // The noise level rises with weight 0.02 and falls with 0.005.
  EXPECT_NEAR(g.noise_rms(), 1.0f, 1e-5);
  Step(g, Alternating(0), 0.2f);
  EXPECT_NEAR(g.noise_rms(), 0.995f, 1e-5);
}

// Once a gain above 1 applies, speech-like frames (zero-crossing rate 0.01
// to 0.15) feed the speech peak, and a peak times the gain above 20000
// lowers the gain; below 1 it becomes 1 and learning restarts. Noise-like
// frames never move the peak.
TEST(PreGainApplierTest, PeakGuard) {
  testing::LineRecorder lines;
  PreGainApplier g(true, 1.0f);
  Learn(g, 40, 2);
  ASSERT_NEAR(g.current_gain_factor(), 19.95f, 0.01);

  // 1600 Hz at 16 kHz crosses zero at 0.2 of the samples: ignored.
  Frame noisy({test::Tone(16000, 1600, 30000, 160)});
  g.ApplyGain(noisy.view());
  EXPECT_EQ(g.speech_peak(), 0.0f);
  EXPECT_NEAR(g.current_gain_factor(), 19.95f, 0.01);

  // 400 Hz peaks at exactly 2000 (rate 0.05): 2000 x 19.95 > 20000 makes
  // the gain 10, which the next frames keep.
  Frame voiced({test::Tone(16000, 400, 2000, 160)});
  g.ApplyGain(voiced.view());
  EXPECT_EQ(g.speech_peak(), 2000.0f);
  EXPECT_FLOAT_EQ(g.current_gain_factor(), 10.0f);
  EXPECT_EQ(lines.Count("pregain limited: cg: 10, peak: 2000, zero_across: 0.0"), 1u);
  // The frame ramps from the old gain to the new one.
  const float x2 = 2000.0f * std::sin(2 * M_PI * 400 * 2 / 16000);
  EXPECT_NEAR(voiced.data[0][2], x2 * (19.95f + (10.0f - 19.95f) * 2 / 160), 0.5f);
  for (int i = 0; i < 5; ++i) {
    Frame again({test::Tone(16000, 400, 1500, 160)});
    g.ApplyGain(again.view());
    EXPECT_FLOAT_EQ(g.current_gain_factor(), 10.0f);
    EXPECT_FLOAT_EQ(again.data[0][10], 15000.0f);
  }

  // A peak of 25000: 0.8, raised to 1, and learning starts again.
  Frame loud({test::Tone(16000, 400, 25000, 160)});
  g.ApplyGain(loud.view());
  EXPECT_EQ(g.current_gain_factor(), 1.0f);
  EXPECT_EQ(g.tracking_gain(), -1.0f);
  EXPECT_FALSE(g.decision_made());
  EXPECT_EQ(g.voice_frames(), 0);
  EXPECT_EQ(lines.Count("GainApplier::ResetTracking."), 1u);
  EXPECT_EQ(g.GetGainFactor(), 1.0f);
  // The learned levels stay until learning overwrites them.
  EXPECT_NEAR(g.voice_rms(), 40.0f, 0.05f);
  // At gain 1 the guard watches nothing: the peak stays.
  Frame louder({test::Tone(16000, 400, 30000, 160)});
  g.ApplyGain(louder.view());
  EXPECT_EQ(g.speech_peak(), 25000.0f);
  // Frames shorter than 160 samples are not guarded.
  PreGainApplier short_frames(false, 5.0f);
  Frame eight_khz({test::Tone(8000, 400, 25000, 80)});
  short_frames.ApplyGain(eight_khz.view());
  EXPECT_EQ(short_frames.current_gain_factor(), 5.0f);
  EXPECT_EQ(short_frames.speech_peak(), 0.0f);
}

// A frame of NaNs or infinities is not learned from: the decision after
// it is the one the clean frames make.
TEST(PreGainApplierTest, NonFiniteFramesAreNotLearned) {
  for (float bad : {NAN, INFINITY}) {
    SCOPED_TRACE(bad);
    PreGainApplier g(false, 1.0f);
    Step(g, Alternating(bad), 0.9f);
    Step(g, Alternating(bad), 0.1f);
    EXPECT_EQ(g.voice_frames(), 0);
    EXPECT_EQ(g.noise_frames(), 0);
    Learn(g, 40, 2);
    EXPECT_NEAR(g.tracking_gain(), 19.95f, 0.01);
  }
}

// A new frame size clears the learning state, not the speech peak.
TEST(PreGainApplierTest, FrameSizeChangeRestartsLearning) {
  PreGainApplier g(false, 2.0f);
  Frame voiced({test::Tone(16000, 400, 2000, 160)});
  g.ApplyGain(voiced.view());
  ASSERT_EQ(g.speech_peak(), 2000.0f);
  Learn(g, 40, 2);
  ASSERT_TRUE(g.decision_made());
  Step(g, Alternating(100, 480), 0.9f);
  EXPECT_FALSE(g.decision_made());
  EXPECT_EQ(g.tracking_gain(), -1.0f);
  EXPECT_EQ(g.voice_frames(), 1);
  EXPECT_EQ(g.noise_frames(), 0);
  EXPECT_NEAR(g.voice_rms(), 2.0f, 1e-4);  // 0.02 of this frame's 100 alone
  EXPECT_EQ(g.speech_peak(), 2000.0f);
}

// The gain applied: unity within 1/32768 leaves samples untouched, a
// steady gain multiplies, a change ramps sample by sample the same in every
// channel, hard clipping clamps to int16.
TEST(PreGainApplierTest, GainApplication) {
  struct Case {
    const char* name;
    bool hard_clip;
    float initial, next;  // gain of the first frame, set before the second
    float sample;
    std::vector<float> want;  // second frame's samples 0, 79 and 159
  };
  const float ramp = (2.0f - 1.0f) / 160;
  const std::vector<Case> cases = {
      {"unity", false, 1.00002f, 1.00002f, 12345.678f, {12345.678f, 12345.678f, 12345.678f}},
      {"just past unity", false, 1.0001f, 1.0001f, 10000.0f, {10001.0f, 10001.0f, 10001.0f}},
      {"steady 3", false, 3.0f, 3.0f, 1000.0f, {3000.0f, 3000.0f, 3000.0f}},
      {"ramp 1 to 2", false, 1.0f, 2.0f, 1000.0f, {1000.0f, 1000.0f * (1 + 79 * ramp), 1000.0f * (1 + 159 * ramp)}},
      {"hard clip", true, 4.0f, 4.0f, 10000.0f, {32767.0f, 32767.0f, 32767.0f}},
      {"hard clip, negative", true, 4.0f, 4.0f, -10000.0f, {-32768.0f, -32768.0f, -32768.0f}},
      {"no clip", false, 4.0f, 4.0f, 10000.0f, {40000.0f, 40000.0f, 40000.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreGainApplier g(c.hard_clip, c.initial);
    Frame first(2, 160, c.sample);
    g.ApplyGain(first.view());
    g.SetGainFactor(c.next);
    Frame second(2, 160, c.sample);
    g.ApplyGain(second.view());
    // The ramp's gain is a float sum over the samples: a few ulps.
    for (size_t ch = 0; ch < 2; ++ch) {
      EXPECT_NEAR(second.data[ch][0], c.want[0], 1e-5 * std::fabs(c.want[0])) << ch;
      EXPECT_NEAR(second.data[ch][79], c.want[1], 1e-5 * std::fabs(c.want[1])) << ch;
      EXPECT_NEAR(second.data[ch][159], c.want[2], 1e-5 * std::fabs(c.want[2])) << ch;
      EXPECT_EQ(second.data[ch], second.data[0]);
    }
    if (c.initial == c.next && !c.hard_clip) {
      EXPECT_EQ(second.data, first.data);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
