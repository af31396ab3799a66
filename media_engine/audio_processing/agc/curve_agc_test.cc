// CurveAgc against the figures of its curve, its setters' ranges, the
// release's analyser where no outside probability is given, and its set-up
// from the configuration.
#include "media_engine/audio_processing/agc/curve_agc.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "modules/audio_processing/agc/utility.h"

namespace vela::media::apm {
namespace {

constexpr size_t kAnalyserFrame = 160;  // 10 ms at 16 kHz

// A frame of a tone whose RMS is `dbfs` (0 dBFS: RMS 10^4.5, the analyser's
// full scale).
std::vector<int16_t> LevelFrame(double dbfs, int frame) {
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, (90.0 + dbfs) / 20.0);
  std::vector<int16_t> samples(kAnalyserFrame);
  for (size_t i = 0; i < kAnalyserFrame; ++i) {
    samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 500.0 * (frame * kAnalyserFrame + i) / 16000)));
  }
  return samples;
}

double DbOf(double loudness) { return webrtc::Loudness2Db(loudness) - 90.0; }

TEST(CurveAgcTest, CurveLoudnessFollowsTheKneesAndRatios) {
  CurveAgc agc;
  ASSERT_EQ(agc.set_curve(-18, -24, 2, 4), 0);
  EXPECT_TRUE(agc.curve());
  EXPECT_EQ(agc.target_level_dbfs(), -18);
  struct Case {
    double in_dbfs, out_dbfs;
  };
  // Above the upper knee: the knee; between: half the distance to it; below
  // the lower knee (whose output is -21): a quarter of the distance to it.
  const Case cases[] = {{0, -18}, {-10, -18}, {-18, -18}, {-20, -19}, {-22, -20},
                        {-24, -21}, {-32, -23}, {-60, -30}};
  for (const Case& c : cases) {
    EXPECT_NEAR(DbOf(agc.CurveLoudness(webrtc::Dbfs2Loudness(c.in_dbfs))), c.out_dbfs, 1e-9) << c.in_dbfs;
  }
}

TEST(CurveAgcTest, SettersRefuseValuesOutOfRange) {
  struct CurveCase {
    int t1, t2, r1, r2, result;
  };
  const CurveCase curves[] = {
      {-18, -24, 2, 4, 0}, {-1, -99, 1, 1, 0}, {0, -24, 2, 4, -1}, {-18, -100, 2, 4, -1},
      {-100, -24, 2, 4, -1}, {-24, -18, 2, 4, -2}, {-18, -18, 2, 4, -2}, {-18, -24, 0, 4, -3},
      {-18, -24, 2, -1, -3},
  };
  for (const CurveCase& c : curves) {
    SCOPED_TRACE(::testing::Message() << c.t1 << " " << c.t2 << " " << c.r1 << " " << c.r2);
    CurveAgc agc;
    ASSERT_EQ(agc.set_target_level_dbfs(-30), 0);
    EXPECT_EQ(agc.set_curve(c.t1, c.t2, c.r1, c.r2), c.result);
    EXPECT_EQ(agc.curve(), c.result == 0);
    EXPECT_EQ(agc.target_level_dbfs(), c.result == 0 ? c.t1 : -30);
  }

  const float kNan = std::numeric_limits<float>::quiet_NaN();
  struct ProbabilityCase {
    float in, stored;
    int result;
  };
  const ProbabilityCase probabilities[] = {
      {0.75f, 0.99f, 0}, {1.0f, 0.99f, 0}, {0.7f, 0.01f, 0}, {0.0f, 0.01f, 0},
      {0.7499f, 0.01f, 0}, {1.5f, -1.0f, -1}, {-0.1f, -1.0f, -1}, {kNan, -1.0f, -1},
  };
  for (const ProbabilityCase& c : probabilities) {
    CurveAgc agc;
    agc.set_voice_probability(0.9f);
    EXPECT_EQ(agc.set_voice_probability(c.in), c.result) << c.in;
    EXPECT_EQ(agc.stored_voice_probability(), c.stored) << c.in;
  }

  const double threshold_cases[][2] = {{0.0, 0}, {1.0, 0}, {0.45, 0}, {-0.01, -1}, {1.01, -1},
                                       {std::nan(""), -1}};
  for (const auto& c : threshold_cases) {
    CurveAgc agc;
    EXPECT_EQ(agc.set_activity_threshold(c[0]), c[1]) << c[0];
    EXPECT_EQ(agc.activity_threshold(), c[1] == 0 ? c[0] : 0.3) << c[0];
  }

  const int level_cases[][2] = {{-1, 0}, {-99, 0}, {0, -1}, {-100, -1}, {5, -1}};
  for (const auto& c : level_cases) {
    CurveAgc agc;
    EXPECT_EQ(agc.set_target_level_dbfs(c[0]), c[1]) << c[0];
    EXPECT_EQ(agc.target_level_dbfs(), c[1] == 0 ? c[0] : -18) << c[0];
  }
}

// With an outside probability each frame enters the histogram once: the
// 100th frame gives the error (the target's loudness against the measured
// one, the histogram's bins leave about 1 dB), then 100 more are needed;
// the activity threshold decides whether rated frames count.
TEST(CurveAgcTest, ErrorFromOutsideProbabilityFramesAfterOneHundredUpdates) {
  struct Case {
    const char* name;
    bool curve;
    double in_dbfs;
    float probability;
    double threshold;  // < 0: the default 0.3
    bool available;
    int error;
  };
  const Case cases[] = {
      {"fixed target -18, input -30", false, -30, 1.0f, -1, true, 12},
      {"fixed target -18, input -10", false, -10, 1.0f, -1, true, -8},
      {"curve, input above the knee", true, -10, 1.0f, -1, true, -8},
      {"curve, input between the knees", true, -22, 1.0f, -1, true, 2},
      {"curve, input below the lower knee", true, -40, 1.0f, -1, true, 15},
      // 0.99 a frame: an audio content of 98.9 in 100 frames.
      {"speech-rated frames, threshold 0.98", false, -30, 0.8f, 0.98, true, 12},
      {"speech-rated frames, threshold 1", false, -30, 0.8f, 1.0, false, 0},
      // 0.01 a frame: the release's histogram counts none of them.
      {"pause-rated frames", false, -30, 0.5f, -1, false, 0},
      {"pause-rated frames, threshold 0.005", false, -30, 0.5f, 0.005, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveAgc agc;
    if (c.curve) {
      ASSERT_EQ(agc.set_curve(-18, -24, 2, 4), 0);
    }
    if (c.threshold >= 0) {
      ASSERT_EQ(agc.set_activity_threshold(c.threshold), 0);
    }
    agc.set_voice_probability(c.probability);
    int error = 1000;
    for (int f = 0; f < 99; ++f) {
      agc.Process(LevelFrame(c.in_dbfs, f));
      ASSERT_FALSE(agc.GetRmsErrorDb(&error)) << "frame " << f;
    }
    agc.Process(LevelFrame(c.in_dbfs, 99));
    ASSERT_EQ(agc.GetRmsErrorDb(&error), c.available);
    if (!c.available) continue;
    EXPECT_NEAR(error, c.error, 1);
    agc.Process(LevelFrame(c.in_dbfs, 100));
    EXPECT_FALSE(agc.GetRmsErrorDb(&error));
  }
}

// Without an outside probability CurveAgc is the release's analyser: the
// same updates and errors, frame by frame, on speech at three levels.
TEST(CurveAgcTest, WithoutOutsideProbabilityGivesTheReleaseAnalysersErrors) {
  webrtc::WavReader reader(std::string(VELA_AEC4_SIGNALS_DIR) + "/near_16000.wav");
  std::vector<int16_t> speech(reader.num_samples());
  speech.resize(reader.ReadSamples(speech.size(), speech.data()));
  ASSERT_GT(speech.size(), 16000u * 4);
  for (double scale : {0.05, 0.3, 1.0}) {
    SCOPED_TRACE(scale);
    CurveAgc ours;
    webrtc::Agc release;
    int updates = 0;
    for (size_t start = 0; start + kAnalyserFrame <= speech.size(); start += kAnalyserFrame) {
      std::vector<int16_t> frame(speech.begin() + start, speech.begin() + start + kAnalyserFrame);
      for (int16_t& s : frame) s = static_cast<int16_t>(s * scale);
      ours.Process(frame);
      release.Process(frame);
      int our_error = 1000, release_error = -1000;
      const bool our_update = ours.GetRmsErrorDb(&our_error);
      ASSERT_EQ(our_update, release.GetRmsErrorDb(&release_error)) << "sample " << start;
      if (our_update) {
        ASSERT_EQ(our_error, release_error) << "sample " << start;
        ++updates;
      }
      ASSERT_EQ(ours.voice_probability(), release.voice_probability());
    }
    EXPECT_GT(updates, 0);
  }
}

TEST(CurveAgcTest, AnalyserSetupFromConfiguration) {
  struct Case {
    const char* name;
    AgcConfig2 config;
    bool curve;
    int target;
    double threshold;
    int minimum;
    const char* line;
  };
  AgcConfig2 none;
  AgcConfig2 curve = none;
  curve.cuv = true, curve.t1 = -16, curve.t2 = -30, curve.r1 = 3, curve.r2 = 5, curve.min = 4, curve.thr = 45;
  AgcConfig2 both = curve;
  both.fix = true;
  AgcConfig2 fixed = none;
  fixed.fix = true, fixed.t1 = -22, fixed.min = 3, fixed.thr = 20;
  AgcConfig2 bad_curve = curve;
  bad_curve.t2 = -10;  // above t1
  const Case cases[] = {
      {"nothing set", none, false, -18, 0.3, 7, nullptr},
      {"curve", curve, true, -16, 0.45, 4, "T1: -16, T2:-30, R1:3, R2:5, thre: 0.45, min gain: 4"},
      {"curve wins over fix", both, true, -16, 0.45, 4, "T1: -16"},
      {"fixed target", fixed, false, -22, 0.2, 3, "T: -22, thre: 0.2, min gain: 3"},
      {"refused curve", bad_curve, false, -18, 0.45, 4, "T1: -16, T2:-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    CurveAgc agc;
    int minimum = 7;
    ApplyAnalyserSetup(c.config, agc, minimum);
    EXPECT_EQ(agc.curve(), c.curve);
    EXPECT_EQ(agc.target_level_dbfs(), c.target);
    EXPECT_DOUBLE_EQ(agc.activity_threshold(), c.threshold);
    EXPECT_EQ(minimum, c.minimum);
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line));
    } else {
      EXPECT_FALSE(log.Contains("min gain"));
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
