// Our two gain managers over the release's gain control as patched:
// AgcManagerDirect2's set-up, gain steps (hold, range) and voice decision
// (the 16 kHz detector on the fake neural library), AgcManagerDirect3's
// gain table, noise floor, configuration, per-update step and frame rate,
// and the voice-field detector's frames (rated or not, with or without the
// decision threshold).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/audio_processing/agc/agc_manager_direct2.h"
#include "media_engine/audio_processing/agc/agc_manager_direct3.h"
#include "media_engine/audio_processing/agc/agc_test_support.h"
#include "media_engine/audio_processing/agc/curve_agc.h"
#include "media_engine/audio_processing/apm/release_gain_control.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"

namespace vela::media::apm {
namespace {

constexpr size_t kBandFrame = 160;  // 10 ms at 16 kHz

// The release's gain control as the module holds it, one channel at 16 kHz.
std::unique_ptr<ReleaseGainControl> GainControlAt16k() {
  auto gc = std::make_unique<ReleaseGainControl>();
  gc->Initialize(1, 16000);
  gc->Enable(true);
  return gc;
}

// The echo fixture's far talker (TTS speech) at 16 kHz, scaled by `gain`.
std::vector<int16_t> Speech(double gain) {
  webrtc::WavReader reader(std::string(VELA_AEC4_SIGNALS_DIR) + "/far_16000.wav");
  std::vector<int16_t> samples(reader.num_samples());
  samples.resize(reader.ReadSamples(samples.size(), samples.data()));
  for (int16_t& s : samples) s = static_cast<int16_t>(std::clamp(std::lround(s * gain), -32768L, 32767L));
  return samples;
}

// ---- AgcManagerDirect2 --------------------------------------------------------

TEST(AgcManagerDirect2Test, InitializeSetsTheGainControlUpInFixedDigitalMode) {
  struct Case {
    const char* name;
    std::string sections;
    int result, target;
  };
  const Case cases[] = {
      {"defaults", "", 0, 6},
      {"agcConfig target", R"("agcConfig":{"target":9})", 0, 9},
      {"agcConfig off", R"("agcConfig":{"enable":false,"target":9})", 0, 2},
      // The release's setter takes 0..31: the set-up ends there.
      {"target refused", R"("agcConfig":{"target":40})", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect2 manager(gc.get(), ConfigWith(c.sections));
    EXPECT_EQ(manager.Initialize(), c.result);
    EXPECT_EQ(gc->mode(), GainControl::kFixedDigital);
    if (c.result != 0) continue;
    EXPECT_EQ(gc->target_level_dbfs(), c.target);
    EXPECT_EQ(gc->compression_gain_db(), 7);
    EXPECT_TRUE(gc->is_limiter_enabled());
  }
  AgcManagerDirect2 without(nullptr, ConfigWith(""));
  EXPECT_EQ(without.Initialize(), -1);
}

// With an analyser whose error is steady the target moves halfway to the
// clamped error at each of its updates (every 100th frame) and the gain
// follows at 0.05 dB a frame: the gain control's compression after each
// update's 100 frames is that update's target.
TEST(AgcManagerDirect2Test, CompressionFollowsTheErrorWithinItsRangeAndHoldDrivesItToTheMinimum) {
  struct Case {
    const char* name;
    std::string sections;
    int error;
    int hold_from;  // the first update with hold set (0: none)
    std::vector<int> targets;
  };
  const Case cases[] = {
      {"up to mgG 12, then held down to the minimum 2", R"("agcConfig":{"mgG":12})", 30, 5,
       {9, 10, 11, 12, 7, 5, 4, 3, 2}},
      {"mgG 18", "", 30, 0, {12, 15, 16, 17, 18}},
      {"minimum 4 (agcConfig2 fix)", R"("agcConfig2":{"fix":true,"min":4})", -10, 0, {6, 5, 4, 4}},
      // The error counts over the minimum: 3 asks for 5 (halfway from 7: 6,
      // then no step), -2 for 0, clamped to 2.
      {"error over the minimum", "", 3, 0, {6, 6, 6}},
      {"error below the minimum", "", -2, 0, {5, 4, 3, 2}},
      {"a minimum above mgG takes mgG's place", R"("agcConfig":{"mgG":5},"agcConfig2":{"fix":true,"min":8})", 30,
       0, {8, 8}},
      {"hold from the start", "", 30, 1, {5, 4, 3, 2, 2}},
  };
  const std::vector<int16_t> silence(kBandFrame, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect2 manager(gc.get(), ConfigWith(c.sections),
                              std::make_unique<SteadyErrorAnalyser<CurveAgc>>(c.error));
    ASSERT_EQ(manager.Initialize(), 0);
    std::vector<int> got;
    for (size_t update = 1; update <= c.targets.size(); ++update) {
      const bool hold = c.hold_from > 0 && static_cast<int>(update) >= c.hold_from;
      for (int frame = 0; frame < 100; ++frame) manager.Process(silence.data(), kBandFrame, 16000, hold);
      got.push_back(gc->compression_gain_db());
    }
    EXPECT_EQ(got, c.targets);
  }
}

TEST(AgcManagerDirect2Test, MutedFramesMoveNothingUntilUnmuted) {
  auto gc = GainControlAt16k();
  AgcManagerDirect2 manager(gc.get(), ConfigWith(""), std::make_unique<SteadyErrorAnalyser<CurveAgc>>(30));
  ASSERT_EQ(manager.Initialize(), 0);
  const std::vector<int16_t> silence(kBandFrame, 0);
  manager.SetCaptureMuted(true);
  EXPECT_TRUE(manager.capture_muted());
  for (int frame = 0; frame < 300; ++frame) manager.Process(silence.data(), kBandFrame, 16000, false);
  EXPECT_EQ(gc->compression_gain_db(), 7);
  EXPECT_EQ(manager.compression_gain(), 7);
  manager.SetCaptureMuted(false);
  for (int frame = 0; frame < 100; ++frame) manager.Process(silence.data(), kBandFrame, 16000, false);
  EXPECT_EQ(gc->compression_gain_db(), 12);
}

// The voice decision the gain control gets: the detector's probability (the
// fake library's scripted model) or the one given for the frame, against
// "mw"; and what "rsv" hands the analyser.
class AgcManagerDirect2VoiceTest : public test::FakeLibraryTest {
 protected:
  // The 16 kHz detector's model answers `probability` on every frame.
  void ScriptDetector(float probability) {
    std::ofstream(dir_ + "/qorv/qorv_det_voice.nn") << "script 161 " << probability << "\n";
  }
};

TEST_F(AgcManagerDirect2VoiceTest, TheGainControlIsToldVoiceAgainstTheThreshold) {
  struct Case {
    const char* name;
    bool library;
    float detector;
    float pending;  // given for the first frame (-1: none)
    std::string sections;
    float told_first, told_second;
    float analyser_first;  // what the analyser stores (-1: none)
  };
  const Case cases[] = {
      {"detector 0.1 under mw 20", true, 0.1f, -1, "", 0.0f, 0.0f, -1},
      {"detector 0.2 at mw 20", true, 0.2f, -1, "", 1.0f, 1.0f, -1},
      {"a given 0.9 over the detector's 0.1, once", true, 0.1f, 0.9f, "", 1.0f, 0.0f, -1},
      {"a given 0.1 over the detector's 0.9, once", true, 0.9f, 0.1f, "", 0.0f, 1.0f, -1},
      {"a given 1.5 is none", true, 0.1f, 1.5f, "", 0.0f, 0.0f, -1},
      {"mw 5", true, 0.1f, -1, R"("qrvGConfigV2":{"mw":5})", 1.0f, 1.0f, -1},
      {"mw 150 counts as 1", true, 0.9f, -1, R"("qrvGConfigV2":{"mw":150})", 0.0f, 0.0f, -1},
      {"no library: no probability, voice", false, 0.1f, -1, "", 1.0f, 1.0f, -1},
      {"rsv: the analyser weighs with 0.9", true, 0.9f, -1, R"("qrvGConfigV2":{"rsv":true})", 1.0f, 1.0f, 0.99f},
      {"rsv: the analyser weighs with 0.1", true, 0.1f, -1, R"("qrvGConfigV2":{"rsv":true})", 0.0f, 0.0f, 0.01f},
      {"rsv without library: nothing to weigh", false, 0.9f, -1, R"("qrvGConfigV2":{"rsv":true})", 1.0f, 1.0f, -1},
  };
  const std::vector<int16_t> speech = Speech(1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptDetector(c.detector);
    auto config = test::FakeLibraryConfig(c.library ? test::kFakeFolder : dir_ + "/none", dir_,
                                          c.sections.empty() ? "" : "{" + c.sections + "}");
    auto gc = GainControlAt16k();
    auto analyser = std::make_unique<CurveAgc>();
    CurveAgc* analyser_view = analyser.get();
    AgcManagerDirect2 manager(gc.get(), config, std::move(analyser));
    ASSERT_EQ(manager.Initialize(), 0);
    if (c.pending >= 0) manager.SetVoiceProbability(c.pending);
    manager.Process(&speech[16000], kBandFrame, 16000, false);
    EXPECT_EQ(gc->voice_probability(), c.told_first);
    EXPECT_EQ(analyser_view->stored_voice_probability(), c.analyser_first);
    manager.Process(&speech[16000 + kBandFrame], kBandFrame, 16000, false);
    EXPECT_EQ(gc->voice_probability(), c.told_second);
  }
}

// ---- AgcManagerDirect3 --------------------------------------------------------

TEST(AgcManagerDirect3Test, DefaultCurveGivesTheTable) {
  GainTable table;
  ASSERT_TRUE(BuildGainTable(GainCurve{}, table));
  struct Point {
    int dbfs, gain;
  };
  const Point points[] = {{-90, 0}, {-81, 0}, {-80, 0}, {-79, 2}, {-75, 12}, {-71, 22}, {-70, 24},
                          {-65, 24}, {-60, 24}, {-55, 21}, {-50, 17}, {-45, 14}, {-36, 8}, {-35, 7},
                          {-30, 5},  {-20, 2},  {-17, 1},  {-16, 0},  {-15, 0},  {0, 0}};
  for (const Point& p : points) EXPECT_EQ(table[p.dbfs + 90], p.gain) << p.dbfs << " dBFS";
}

// The manager's curve is its section's only with "en"; an invalid one
// leaves 9 dB everywhere and the maximum gain at 12.
TEST(AgcManagerDirect3Test, ConfigurationSetsTheCurveAndTheFloorOffset) {
  struct Case {
    const char* name;
    std::string section;  // "qrvG2Config"'s keys
    bool flat;
    int max_gain, gain_at_minus_65;
    float offset, scale;
  };
  const Case cases[] = {
      {"defaults without en", R"("gm":30,"fo":1)", false, 24, 24, 18, 1.0f / 9},
      {"en, default curve", R"("en":true)", false, 24, 24, 18, 1.0f / 9},
      {"en, gm 30", R"("en":true,"gm":30)", false, 30, 30, 18, 1.0f / 9},
      {"fo 1 gives offset 2, scale 1", R"("en":true,"fo":1)", false, 24, 24, 2, 1.0f},
      {"fo 2", R"("en":true,"fo":2)", false, 24, 24, 2, 1.0f},
      {"fo 36", R"("en":true,"fo":36)", false, 24, 24, 36, 2.0f / 36},
      {"ps above 0", R"("en":true,"ps":1)", true, 12, 9, 18, 1.0f / 9},
      {"gm equal to gut", R"("en":true,"gm":7)", true, 12, 9, 18, 1.0f / 9},
      {"gm below gut", R"("en":true,"gm":5)", true, 12, 9, 18, 1.0f / 9},
      {"gut 0", R"("en":true,"gut":0)", true, 12, 9, 18, 1.0f / 9},
      {"put not above pm", R"("en":true,"put":-60)", true, 12, 9, 18, 1.0f / 9},
      {"pdt not above pe", R"("en":true,"pdt":-80)", true, 12, 9, 18, 1.0f / 9},
      {"pe below -90", R"("en":true,"pdt":-85,"pe":-91)", true, 12, 9, 18, 1.0f / 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect3 manager(gc.get(), ConfigWith(R"("qrvG2Config":{)" + c.section + "}"));
    EXPECT_EQ(manager.Initialize(), 0);
    EXPECT_EQ(manager.max_compression_gain(), c.max_gain);
    EXPECT_EQ(manager.gain_table()[-65 + 90], c.gain_at_minus_65);
    if (c.flat) {
      EXPECT_TRUE(std::all_of(manager.gain_table().begin(), manager.gain_table().end(), [](int g) { return g == 9; }));
    }
    EXPECT_EQ(manager.noise_floor().offset, c.offset);
    EXPECT_FLOAT_EQ(manager.noise_floor().scale, c.scale);
    // The gain control: fixed digital, "agcConfig" "target", 5 dB, limiter on.
    EXPECT_EQ(gc->mode(), GainControl::kFixedDigital);
    EXPECT_EQ(gc->target_level_dbfs(), 6);
    EXPECT_EQ(gc->compression_gain_db(), 5);
    EXPECT_TRUE(gc->is_limiter_enabled());
  }
}

// The table's gain near the noise floor, and where the floor goes.
TEST(AgcManagerDirect3Test, NoiseFloorScalesTheGainAndFollowsTheLevel) {
  GainTable table;
  ASSERT_TRUE(BuildGainTable(GainCurve{}, table));
  struct Case {
    const char* name;
    float floor, offset, scale;
    int level, gain;
    float next_floor;
  };
  const Case cases[] = {
      // w = 6 x 2/18 = 0.667: 7 becomes 4; t = -52 lies below, the floor
      // sinks slowly (alpha 0.993).
      {"floor -40, level -34, offset 18", -40, 18, 2.0f / 18, -34, 4, 0.007f * -52 + 0.993f * -40},
      // A floor at or below -50 leaves the table's gain; far above it the
      // floor rises fast towards level - offset.
      {"floor -60, level -34", -60, 18, 2.0f / 18, -34, 7, 0.15f * -52 + 0.85f * -60},
      {"near a floor at -60: no scaling", -60, 18, 2.0f / 18, -58, 23, 0.003f * -76 + 0.997f * -60},
      {"at the floor: 3 dB, the floor stays", -40, 18, 2.0f / 18, -40, 3, -40},
      {"below the floor", -40, 18, 2.0f / 18, -55, 3, -40},
      {"above 0 dBFS: no table entry", -60, 18, 2.0f / 18, 3, 0, 0.15f * -15 + 0.85f * -60},
      {"the floor stays at -25 or below", -25.5f, 18, 2.0f / 18, 0, 0, -25},
      {"the floor stays at -70 or above", -70, 18, 2.0f / 18, -60, 24, -70},
      {"offset 2, scale 1: w = 1 a dB over", -45, 2, 1.0f, -44, 13, 0.99f * -45 + 0.01f * -46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseFloor floor{c.floor, c.offset, c.scale};
    EXPECT_EQ(floor.Gain(table, c.level), c.gain);
    EXPECT_NEAR(floor.level, c.next_floor, 1e-4);
  }
}

// One second of the fixture's speech (102 frames from 13.26 s, the
// manager's update period), looped: each update reads that second alone,
// scaled to the level (RMS over the second, dBFS) given for it; its
// histogram reads within 0.9 dB of that, and the noise floor stays below
// -65 dBFS (no scaling). The curve falls 1 dB per 5 dB between -70 and -20
// dBFS, so -65, -60, -55, -50 and -45 dBFS ask for 23, 22, 21, 20 and 19 dB
// whatever 2 dB the reading differs by. The target after each update:
// halfway to the table's gain, but a 1 dB difference taken at once, in both
// directions (no hysteresis).
TEST(AgcManagerDirect3Test, EachUpdateStepsTheTargetFromTheSecondBeforeIt) {
  struct Case {
    const char* name;
    std::vector<int> levels;  // one a second
    int hold_from;            // the first second held (0: none)
    std::vector<int> targets;
  };
  const std::vector<int> settle(7, -60);
  auto then = [&settle](std::vector<int> more) {
    std::vector<int> levels = settle;
    levels.insert(levels.end(), more.begin(), more.end());
    return levels;
  };
  const std::vector<int> settled = {13, 17, 19, 20, 21, 22, 22};
  auto after = [&settled](std::vector<int> more) {
    std::vector<int> targets = settled;
    targets.insert(targets.end(), more.begin(), more.end());
    return targets;
  };
  const Case cases[] = {
      {"halfway from 5 dB, the last dB at once", settle, 0, settled},
      {"a second 5 dB louder or softer moves it 1 dB, the next one back", then({-55, -60, -65, -60, -55, -55}), 0,
       after({21, 22, 23, 22, 21, 21})},
      {"2 and 3 dB away: halfway", then({-50, -50, -60, -60, -45, -45}), 0, after({21, 20, 21, 22, 21, 20})},
      {"hold: halfway to 0, the last dB at once", then({-60, -60, -60, -60, -60, -60}), 8,
       after({11, 6, 3, 2, 1, 0})},
  };
  const std::vector<int16_t> speech = Speech(1.0);
  const int16_t* second = &speech[1326 * kBandFrame];
  constexpr size_t kSecond = 102 * kBandFrame;
  double energy = 0;
  for (size_t i = 0; i < kSecond; ++i) energy += static_cast<double>(second[i]) * second[i];
  const double second_dbfs = 10 * std::log10(energy / kSecond) - 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect3 manager(
        gc.get(),
        ConfigWith(R"("qrvG2Config":{"en":true,"ps":-10,"put":-20,"gut":14,"pm":-70,"gm":24,"pdt":-75,"pe":-80})"));
    ASSERT_EQ(manager.Initialize(), 0);
    std::vector<int> got;
    std::vector<int16_t> scaled(kSecond);
    for (size_t s = 0; s < c.levels.size(); ++s) {
      const double gain = std::pow(10.0, (c.levels[s] - second_dbfs) / 20);
      for (size_t i = 0; i < kSecond; ++i) scaled[i] = static_cast<int16_t>(std::lround(second[i] * gain));
      const bool hold = c.hold_from > 0 && static_cast<int>(s) + 1 >= c.hold_from;
      for (size_t at = 0; at < kSecond; at += kBandFrame) manager.Process(&scaled[at], kBandFrame, 16000, hold);
      got.push_back(manager.target_compression_gain());
    }
    EXPECT_EQ(got, c.targets);
  }
}

// The compression gains the gain control gets over `frames`, one a frame.
std::vector<int> RunSpeech(AgcManagerDirect3& manager, ReleaseGainControl& gc, const std::vector<int16_t>& speech,
                           bool hold, bool interleave_48k) {
  std::vector<int> gains;
  const std::vector<int16_t> loud(480, 20000);
  for (size_t at = 0; at + kBandFrame <= speech.size(); at += kBandFrame) {
    // A 48 kHz frame, held, loud: nothing of it may stay.
    if (interleave_48k) manager.Process(loud.data(), loud.size(), 48000, true);
    manager.Process(&speech[at], kBandFrame, 16000, hold);
    gains.push_back(gc.compression_gain_db());
  }
  return gains;
}

TEST(AgcManagerDirect3Test, FramesAt48kHzChangeNothing) {
  const std::vector<int16_t> speech = Speech(std::pow(10.0, -20 / 20.0));
  auto gc16 = GainControlAt16k();
  auto gc_mixed = GainControlAt16k();
  AgcManagerDirect3 only16(gc16.get(), ConfigWith(""));
  AgcManagerDirect3 mixed(gc_mixed.get(), ConfigWith(""));
  ASSERT_EQ(only16.Initialize(), 0);
  ASSERT_EQ(mixed.Initialize(), 0);
  const std::vector<int> reference = RunSpeech(only16, *gc16, speech, false, false);
  // The speech moves the gain, or the comparison shows nothing.
  ASSERT_GT(*std::max_element(reference.begin(), reference.end()), 10);
  EXPECT_EQ(RunSpeech(mixed, *gc_mixed, speech, false, true), reference);
}

// Speech at -23 dBFS peaks wants the table's gain; the hold drives it to 0,
// and at 6 dB and below the limiter goes off unless "dl" is off.
TEST(AgcManagerDirect3Test, HoldDrivesTheGainToZeroAndReleasesTheLimiter) {
  struct Case {
    const char* name;
    std::string sections;
    bool hold;
    int final_gain;
    bool limiter;
  };
  const Case cases[] = {
      {"no hold", "", false, -1, true},
      {"hold", "", true, 0, false},
      {"hold, dl off", R"("qrvG2Config":{"en":true,"dl":false})", true, 0, true},
  };
  const std::vector<int16_t> speech = Speech(std::pow(10.0, -20 / 20.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect3 manager(gc.get(), ConfigWith(c.sections));
    ASSERT_EQ(manager.Initialize(), 0);
    const std::vector<int> gains = RunSpeech(manager, *gc, speech, c.hold, false);
    if (c.final_gain >= 0) {
      EXPECT_EQ(gains.back(), c.final_gain);
    } else {
      EXPECT_GT(gains.back(), 6);
    }
    EXPECT_EQ(gc->is_limiter_enabled(), c.limiter);
  }
}

// With "nn" the voice-field detector rates each 16 kHz frame (the fake
// library's scripted capture model, one value a rated frame). A frame it
// cannot rate (80 or 441 samples) or a model result outside 0..1: with the
// decision threshold ("vt" > 0) it is one update at 0.01 like any frame
// under the threshold; without, it is left out (no update, the last
// probability kept).
class AgcManagerDirect3FieldTest : public test::FakeLibraryTest {
 protected:
  void ScriptField(const std::string& values) {
    std::ofstream(dir_ + "/qorv/qorv_voice_field_rawinput_v1.0.nn") << "script 481 " << values << "\n";
  }
  std::shared_ptr<MvxConfig> Config(const std::string& keys) {
    return test::FakeLibraryConfig(test::kFakeFolder, dir_, R"({"qrvG2Config":{"en":true,"nn":true)" + keys + "}}");
  }
  // A 1 kHz tone of RMS 100 (-50 dBFS on the histogram's scale), whole periods.
  static std::vector<int16_t> Tone(size_t count) {
    std::vector<int16_t> out(count);
    const std::vector<float> sine = test::Sine(1000, 16000, 100 * std::sqrt(2.0), 0, count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(std::lround(sine[i]));
    return out;
  }
};

TEST_F(AgcManagerDirect3FieldTest, UnratedFramesCountAtTheLowProbabilityOnlyWithTheThreshold) {
  ScriptField("0.8 0.3 1.5 -0.25 0.5");
  struct Step {
    const char* frame;
    size_t length;
    float off_probability;  // without the threshold
    int off_updates;
    float on_probability;  // "vt" 50
    int on_updates;
  };
  const Step steps[] = {
      {"unrated first: 80 samples", 80, 1.0f, 0, 0.01f, 1},
      {"rated 0.8", 160, 0.8f, 1, 0.99f, 2},
      {"unrated: 441 samples", 441, 0.8f, 1, 0.01f, 3},
      {"rated 0.3", 160, 0.3f, 2, 0.01f, 4},
      {"model result 1.5", 160, 0.3f, 2, 0.99f, 5},
      {"model result -0.25", 160, 0.3f, 2, 0.01f, 6},
      {"rated 0.5, at the threshold", 160, 0.5f, 3, 0.99f, 7},
      {"unrated: 80 samples", 80, 0.5f, 3, 0.01f, 8},
  };
  struct Setting {
    const char* name;
    std::string keys;
    bool threshold;
  };
  const Setting settings[] = {
      {"vt absent", "", false}, {"vt 0", R"(,"vt":0)", false}, {"vt 50", R"(,"vt":50)", true}};
  const std::vector<int16_t> tone = Tone(441);
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect3 manager(gc.get(), Config(s.keys));
    ASSERT_EQ(manager.Initialize(), 0);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.frame);
      manager.Process(tone.data(), step.length, 16000, false);
      EXPECT_EQ(manager.voice_probability(), s.threshold ? step.on_probability : step.off_probability);
      EXPECT_EQ(manager.histogram_updates(), s.threshold ? step.on_updates : step.off_updates);
    }
  }
}

// The detector starts at the manager's 16 kHz and gives one update a frame;
// one that cannot start leaves the pitch-based analysis, three updates
// every third frame (with "vt" 50, a detector left in use unstarted would
// give one at 0.01 a frame).
TEST_F(AgcManagerDirect3FieldTest, ADetectorThatCannotStartLeavesThePitchBasedAnalysis) {
  ScriptField("0.8");
  struct Case {
    const char* name;
    bool library;
    int fail_model_load;
    std::vector<int> updates;  // after each of three frames
  };
  const Case cases[] = {
      {"detector", true, 0, {1, 2, 3}},
      {"no library", false, 0, {0, 0, 3}},
      {"model not loaded", true, 5, {0, 0, 3}},
  };
  const std::vector<int16_t> tone = Tone(kBandFrame);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().fail_model_load = c.fail_model_load;
    auto gc = GainControlAt16k();
    AgcManagerDirect3 manager(
        gc.get(), test::FakeLibraryConfig(c.library ? test::kFakeFolder : dir_ + "/none", dir_,
                                          R"({"qrvG2Config":{"en":true,"nn":true,"vt":50}})"));
    ASSERT_EQ(manager.Initialize(), 0);
    std::vector<int> updates;
    for (int frame = 0; frame < 3; ++frame) {
      manager.Process(tone.data(), kBandFrame, 16000, false);
      updates.push_back(manager.histogram_updates());
    }
    EXPECT_EQ(updates, c.updates);
    if (c.updates.front() == 1) {
      EXPECT_EQ(manager.voice_probability(), 0.99f);
    }
  }
}

// The table gain needs 100 updates with an audio content of 30 (frames at
// 0.99 weigh 1013/1024, at 0.9 921/1024, at 0.01 nothing). Rated frames at
// 0.9 among unrated ones: with the threshold the unrated ones fill the
// 100-update window, without it only rated frames do.
TEST_F(AgcManagerDirect3FieldTest, UnratedFramesFillTheWindowOfTheTableGainWithTheThreshold) {
  ScriptField("0.9");
  struct Case {
    const char* name;
    std::string keys;
    int unrated_first, rated;  // then unrated frames up to 200
    int gain_at;               // the frame (from 1) the target first moves, 0: none
  };
  const Case cases[] = {
      {"vt 50: 40 rated, 60 unrated", R"(,"vt":50)", 0, 40, 100},
      {"no vt: 40 rated, 160 unrated", "", 0, 40, 0},
      {"vt 50: 60 unrated, 40 rated", R"(,"vt":50)", 60, 40, 100},
      {"no vt: 60 unrated, 140 rated", "", 60, 140, 160},
      // 25 rated in the first 100: content 24.7; each next rated frame
      // replaces an unrated one, the 31st brings 30.7.
      {"vt 50: 75 unrated, 125 rated", R"(,"vt":50)", 75, 125, 106},
  };
  const std::vector<int16_t> tone = Tone(kBandFrame);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gc = GainControlAt16k();
    AgcManagerDirect3 manager(gc.get(), Config(c.keys));
    ASSERT_EQ(manager.Initialize(), 0);
    int gain_at = 0;
    for (int frame = 1; frame <= 200 && gain_at == 0; ++frame) {
      const bool rated = frame > c.unrated_first && frame <= c.unrated_first + c.rated;
      manager.Process(tone.data(), rated ? kBandFrame : kBandFrame / 2, 16000, false);
      if (manager.target_compression_gain() != 5) gain_at = frame;
    }
    EXPECT_EQ(gain_at, c.gain_at);
  }
}

}  // namespace
}  // namespace vela::media::apm
