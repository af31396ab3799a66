// The two estimators' window tables: which windows count, their MOS, the
// shares and when the call flags start; the second one's classes over
// scripted voice scores of the fake library.
#include "media_engine/audio_processing/mos/vela_mos_impl.h"

#include <sstream>

#include "gtest/gtest.h"
#include "media_engine/audio_processing/mos/mos_test_support.h"
#include "media_engine/audio_processing/mos/vela_mos_impl2.h"

namespace vela::media::test {
namespace {

constexpr size_t kWindow = VelaMos::kWindowFrame + 1;

// A loud harmonic vowel the oryx detector calls voice.
std::vector<int16_t> Speech(double dbfs) {
  auto vowel = apm::testing::Vowel(1.0, 140, 48000, 1.0);
  const float level = VelaMos::LevelDbfs(vowel.data(), vowel.size());
  const double gain = pow(10.0, (dbfs - level) / 20.0);
  for (int16_t& s : vowel)
    s = int16_t(lround(std::clamp(s * gain, -32768.0, 32767.0)));
  return vowel;
}

// Quiet speech: 0.4 s of the vowel, then 0.1 s of silence, repeated.
std::vector<int16_t> Syllables(double dbfs) {
  auto vowel = Speech(dbfs);
  vowel.resize(40 * 480);
  vowel.resize(50 * 480, 0);
  return vowel;
}

class VelaMosImplTest : public MosFakeTest {
 protected:
  void SetUp() override {
    MosFakeTest::SetUp();
    WriteModel("velamos.mnn", "mos 3.25");
  }
  std::unique_ptr<VelaMos> First(const std::string& extra = "") { return VelaMos::Create(Config(extra), &log_); }
  const VelaMosResult& Last() const { return log_.results.back(); }
  ResultLog log_;
};

TEST_F(VelaMosImplTest, WindowTable) {
  const std::vector<int16_t> silence(480, 0);
  const struct {
    const char* name;
    std::vector<int16_t> signal;
    float mos;
    int bad_windows;
  } rows[] = {
      {"silence", silence, 5.0f, 0},
      {"noise at -20 dB", NoiseAt(-20, kWindow), 2.0f, 0},
      {"noise at -5 dB", NoiseAt(-5, kWindow), 1.0f, 1},
      {"speech at -20 dB", Speech(-20), 3.25f, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.results.clear();
    auto mos = First();
    ASSERT_TRUE(mos->model().ready());
    FeedWindow(*mos, row.signal);
    ASSERT_EQ(log_.results.size(), 1u);
    EXPECT_NEAR(Last().mos, row.mos, 0.02f);
    EXPECT_EQ(Last().bad_windows, row.bad_windows);
    EXPECT_EQ(Last().bad_ratio, float(row.bad_windows));
    EXPECT_EQ(Last().int_windows, 0);
    EXPECT_EQ(Last().seg_type, -1);
    // Each was judged: a bad window after it makes half the windows bad.
    FeedWindow(*mos, NoiseAt(-5, kWindow));
    EXPECT_FLOAT_EQ(Last().bad_ratio, (row.bad_windows + 1) / 2.0f);
  }
}

TEST_F(VelaMosImplTest, SpeechWithoutAReadyModelHasNoMosAndIsNotCounted) {
  const struct {
    const char* name;
    std::shared_ptr<MvxConfig> config;
  } rows[] = {{"no library", apm::test::FakeLibraryConfig(dir_ + "/none", dir_)},
              {"no model", apm::test::FakeLibraryConfig(apm::test::kFakeFolder, dir_ + "/none")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.results.clear();
    auto mos = VelaMos::Create(row.config, &log_);
    ASSERT_FALSE(mos->model().ready());
    FeedWindow(*mos, Speech(-20));
    EXPECT_EQ(Last().mos, kUnknownMos);
    EXPECT_EQ(Last().bad_windows, 0);
    // Only the bad window after it counts.
    FeedWindow(*mos, NoiseAt(-5, kWindow));
    EXPECT_EQ(Last().bad_ratio, 1.0f);
  }
}

TEST_F(VelaMosImplTest, InterferenceRaisesOnlyItsFigures) {
  auto mos = First();
  FeedWindow(*mos, NoiseAt(-5, kWindow));
  // Voice below the level threshold (-45 dB at the start).
  FeedWindow(*mos, Speech(-55));
  ASSERT_EQ(log_.results.size(), 2u);
  EXPECT_EQ(Last().mos, 5.0f);
  EXPECT_EQ(Last().int_windows, 1);
  EXPECT_FLOAT_EQ(Last().int_ratio, 0.5f);
  EXPECT_EQ(Last().bad_windows, 1);
  EXPECT_EQ(Last().bad_ratio, 1.0f);
  EXPECT_EQ(static_cast<VelaMosImpl&>(*mos).level_threshold(), -45.0f);
}

TEST_F(VelaMosImplTest, CallFlagsStartWithTheTwelfthWindow) {
  // All windows bad: the bad flag. Quiet syllables make the first windows
  // interference (the detector then learns them), with the interference
  // threshold at 10 % their share stays above it: the interference flag.
  // Both shares pass their thresholds from the first window on.
  const struct {
    const char* name;
    std::vector<int16_t> signal;
    std::string config;
    int32_t VelaMosResult::*flag;
  } rows[] = {{"bad", NoiseAt(-5, kWindow), "", &VelaMosResult::bad_call},
              {"interference", Syllables(-55), R"({"audioVelaMosConfig":{"inRaTh":10}})", &VelaMosResult::int_call}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.results.clear();
    auto mos = First(row.config);
    for (int w = 1; w <= 13; ++w) {
      FeedWindow(*mos, row.signal);
      EXPECT_EQ(Last().*row.flag, w >= 12 ? 1 : 0) << w;
      EXPECT_EQ(Last().bad_call + Last().int_call, w >= 12 ? 1 : 0) << w;
    }
    EXPECT_GE(row.flag == &VelaMosResult::bad_call ? Last().bad_ratio : Last().int_ratio, 0.1f);
  }
}

// Second estimator: the render voice detector's scores scripted per frame
// (501 per window), the level set by a tone of the same layout.
class VelaMosImpl2Test : public VelaMosImplTest {
 protected:
  struct Span {
    size_t frames;
    float score;
    double dbfs;  // below -100: silence
  };
  // Writes the scores and returns the window's signal.
  std::vector<int16_t> Script(const std::vector<Span>& spans) {
    std::ostringstream scores;
    scores << "script 481";
    std::vector<int16_t> signal;
    size_t frames = 0;
    for (const Span& span : spans) {
      for (size_t i = 0; i < span.frames; ++i)
        scores << " " << span.score;
      const auto part = span.dbfs < -100 ? std::vector<int16_t>(span.frames * 480, 0) : Tone(1000, span.dbfs, span.frames * 480);
      signal.insert(signal.end(), part.begin(), part.end());
      frames += span.frames;
    }
    EXPECT_EQ(frames, kWindow);
    WriteModel("qorv_voice_field_render.nn", scores.str());
    return signal;
  }
  std::unique_ptr<VelaMos> Second(const std::shared_ptr<MvxConfig>& config = nullptr) {
    auto made = VelaMos::Create(config ? config : Config(R"({"audioVelaMosConfigV2":{"velaMos":true}})"), &log_);
    EXPECT_NE(dynamic_cast<VelaMosImpl2*>(made.get()), nullptr);
    return made;
  }
};

TEST_F(VelaMosImpl2Test, ClassTable) {
  constexpr double kSilent = -200;
  const struct {
    const char* name;
    std::vector<Span> spans;
    int32_t seg_type;
    float mos;
  } rows[] = {
      {"200 speech frames, 40 noise", {{200, 0.95f, -30}, {40, 0.1f, -40}, {261, 0.1f, kSilent}}, 2, 3.25f},
      {"200 noise frames, 40 speech", {{200, 0.1f, -40}, {40, 0.95f, -30}, {261, 0.1f, kSilent}}, 1, 5.0f},
      {"150 frames above -45 dB, no voice", {{150, 0.1f, -40}, {351, 0.1f, kSilent}}, 1, 5.0f},
      {"149 frames above -45 dB, no voice", {{149, 0.1f, -40}, {352, 0.1f, kSilent}}, -1, 5.0f},
      {"loud, speech and noise even", {{250, 1.0f, -30}, {251, 1.5f, -30}}, 0, 3.25f},
      {"noise scores at -24 dB", {{501, 1.5f, -24}}, 1, 1.9992f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_.results.clear();
    const auto signal = Script(row.spans);
    auto mos = Second();
    FeedWindow(*mos, signal);
    ASSERT_EQ(log_.results.size(), 1u);
    EXPECT_EQ(Last().seg_type, row.seg_type);
    EXPECT_NEAR(Last().mos, row.mos, 1e-3f);
    EXPECT_EQ(Last().int_windows, row.seg_type == 1 ? 1 : 0);
    EXPECT_EQ(Last().bad_windows, row.mos < 2.0f ? 1 : 0);
  }
}

TEST_F(VelaMosImpl2Test, FlagsFromTheFourthWindowWithOneFactorPairPast120Seconds) {
  // Bad noise windows alternate with silent ones: both shares 0.5, so the
  // interference flag is 1 under (0.5, 1.0) and would be 0 under (1.0, 2.0).
  WriteModel("qorv_voice_field_render.nn", "script 481 1.5");
  auto mos = Second();
  const auto noise = Tone(1000, -24, 480);
  const std::vector<int16_t> silence(480, 0);
  for (int w = 1; w <= 28; ++w) {
    FeedWindow(*mos, w % 2 ? noise : silence);
    ASSERT_EQ(log_.results.size(), size_t(w));
    EXPECT_EQ(Last().int_call, w >= 4 ? 1 : 0) << w;
    EXPECT_EQ(Last().bad_call, 0) << w;
  }
  EXPECT_FLOAT_EQ(Last().bad_ratio, 0.5f);
  EXPECT_FLOAT_EQ(Last().int_ratio, 0.5f);

  // Speech windows the model scores bad, no interference: the bad flag
  // from the fourth window.
  log_.results.clear();
  WriteModel("velamos.mnn", "mos 1.5");
  const auto speech = Script({{501, 0.95f, -30}});
  auto bad = Second();
  for (int w = 1; w <= 5; ++w) {
    FeedWindow(*bad, speech);
    EXPECT_EQ(Last().seg_type, 2);
    EXPECT_EQ(Last().bad_call, w >= 4 ? 1 : 0) << w;
    EXPECT_EQ(Last().int_call, 0) << w;
  }
}

TEST_F(VelaMosImpl2Test, WithoutTheLibraryEveryFrameScoresZeroAndSpeechHasNoMos) {
  // No library: the speech-like loud window counts as noise frames.
  auto no_library = Second(apm::test::FakeLibraryConfig(dir_ + "/none", dir_, R"({"audioVelaMosConfigV2":{"velaMos":true}})"));
  EXPECT_FALSE(static_cast<VelaMosImpl2&>(*no_library).has_detector());
  FeedWindow(*no_library, Speech(-30));
  EXPECT_EQ(Last().seg_type, 1);

  // A speech window without the MOS model: unknown, out of the shares.
  log_.results.clear();
  Script({{501, 0.95f, -30}});
  std::filesystem::remove(dir_ + "/qorv/velamos.mnn");
  auto unready = Second();
  EXPECT_FALSE(unready->model().ready());
  FeedWindow(*unready, Tone(1000, -30, 480));
  EXPECT_EQ(Last().seg_type, 2);
  EXPECT_EQ(Last().mos, kUnknownMos);
  EXPECT_EQ(Last().bad_windows, 0);
  EXPECT_EQ(Last().bad_ratio, 0.0f);
}

}  // namespace
}  // namespace vela::media::test
