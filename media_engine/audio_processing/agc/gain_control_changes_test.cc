// The members our patches add to the release's gain control and gain
// manager, on the release's classes as derived: the digital stage's
// multiplier from an outside voice probability, the combined setter, the
// capture-output gate, and the manager's compression range and hold.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/audio_processing/agc/agc_test_support.h"
#include "modules/audio_processing/agc/agc.h"
#include "modules/audio_processing/agc/agc_manager_direct.h"
#include "modules/audio_processing/agc/legacy/analog_agc.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/gain_control_impl.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 16000;
constexpr size_t kFrame = kRate / 100;
constexpr int kNoError = webrtc::AudioProcessing::kNoError;
constexpr int kBadParameter = webrtc::AudioProcessing::kBadParameterError;

// A quiet 440 Hz tone, so that no gain reaches the limiter.
std::vector<float> ToneFrame(int frame) {
  std::vector<float> samples(kFrame);
  for (size_t i = 0; i < kFrame; ++i) {
    samples[i] = 300.0f * std::sin(2 * M_PI * 440.0 * (frame * kFrame + i) / kRate);
  }
  return samples;
}

// One 16 kHz mono capture stream through a fixed-digital gain control.
class DigitalStage {
 public:
  explicit DigitalStage(int compression_gain_db = 12) {
    gc_.Initialize(1, kRate);
    EXPECT_EQ(gc_.set_mode(webrtc::GainControl::kFixedDigital), kNoError);
    EXPECT_EQ(gc_.set_target_level_dbfs(3), kNoError);
    EXPECT_EQ(gc_.set_compression_gain_db(compression_gain_db), kNoError);
    EXPECT_EQ(gc_.enable_limiter(true), kNoError);
  }

  std::vector<float> Process(const std::vector<float>& in) {
    std::copy(in.begin(), in.end(), buffer_.channels()[0]);
    EXPECT_EQ(gc_.AnalyzeCaptureAudio(buffer_), kNoError);
    EXPECT_EQ(gc_.ProcessCaptureAudio(&buffer_, false), kNoError);
    return std::vector<float>(buffer_.channels()[0], buffer_.channels()[0] + kFrame);
  }

  webrtc::GainControlImpl& gc() { return gc_; }

 private:
  webrtc::GainControlImpl gc_;
  webrtc::AudioBuffer buffer_{kRate, 1, kRate, 1, kRate, 1};
};

// The gain of `scaled` against `reference` over sub-frames 1..9 of a frame:
// there both ends of every sub-frame's gain ramp carry the frame's
// multiplier (sub-frame 0 starts from the last frame's gain).
double GainRatio(const std::vector<float>& scaled, const std::vector<float>& reference) {
  double cross = 0, energy = 0;
  for (size_t i = kFrame / 10; i < kFrame; ++i) {
    cross += static_cast<double>(scaled[i]) * reference[i];
    energy += static_cast<double>(reference[i]) * reference[i];
  }
  return cross / energy;
}

// The quietest input's table gain of a stage configured like DigitalStage.
double TopTableGain(int compression_gain_db) {
  void* agc = webrtc::WebRtcAgc_Create();
  webrtc::WebRtcAgc_Init(agc, 0, 255, webrtc::kAgcModeFixedDigital, kRate);
  webrtc::WebRtcAgcConfig config{3, static_cast<int16_t>(compression_gain_db), 1};
  webrtc::WebRtcAgc_set_config(agc, config);
  const double gain = reinterpret_cast<webrtc::LegacyAgc*>(agc)->digitalAgc.gainTable[31] / 65536.0;
  webrtc::WebRtcAgc_Free(agc);
  return gain;
}

// The multiplier, read from the applied gains of a stage with outside
// probabilities against one without: 0.992 a frame in pauses down to half
// the knee (65536 / the quietest input's table gain), 1.15 a frame in
// speech up to the knee, then 1.1 up to 1.
TEST(DigitalStageMultiplierTest, FallsInPausesToHalfTheKneeAndRisesInSpeechToOne) {
  // The compression gain whose table gives the quietest input about 4x.
  int compression = 0;
  for (int gain = 1; gain <= 30; ++gain) {
    if (std::fabs(TopTableGain(gain) - 4.0) < std::fabs(TopTableGain(compression) - 4.0)) compression = gain;
  }
  const double top = TopTableGain(compression);
  const double knee = 1.0 / top;
  ASSERT_NEAR(top, 4.0, 0.25) << "compression " << compression;
  DigitalStage reference(compression), scaled(compression);
  std::vector<double> m;
  auto run = [&](int frames, float probability) {
    for (int f = 0; f < frames; ++f) {
      scaled.gc().set_voice_probability(probability);
      const std::vector<float> in = ToneFrame(static_cast<int>(m.size()));
      const std::vector<float> ref = reference.Process(in);
      m.push_back(GainRatio(scaled.Process(in), ref));
    }
  };
  run(400, 0.0f);
  // Falling by 0.992 a frame from 1 until the floor, then flat at it.
  EXPECT_NEAR(m[0], 0.992, 1e-4);
  int f = 1;
  for (; m[f] > 0.5 * knee + 1e-4; ++f) {
    ASSERT_NEAR(m[f] / m[f - 1], 0.992, 1e-4) << "frame " << f;
  }
  EXPECT_NEAR(f, std::log(0.5 * knee) / std::log(0.992) - 1, 1.0);
  for (; f < 400; ++f) {
    ASSERT_NEAR(m[f], 0.5 * knee, 1e-4) << "frame " << f;
  }
  EXPECT_NEAR(m.back() * top, 0.5, 1e-3);  // the largest table gain scaled to half of unity

  run(40, 1.0f);
  f = 400;
  for (; m[f - 1] < knee - 1e-6; ++f) ASSERT_NEAR(m[f] / m[f - 1], 1.15, 1e-4) << "frame " << f;
  EXPECT_EQ(f, 405);  // 0.5 x 1.15^5 > 1
  for (; m[f - 1] * 1.1 < 1.0; ++f) ASSERT_NEAR(m[f] / m[f - 1], 1.1, 1e-4) << "frame " << f;
  for (; f < 440; ++f) ASSERT_NEAR(m[f], 1.0, 1e-5) << "frame " << f;
}

// A probability outside 0..1 is refused: the stage goes on with the one it
// has (or none), 0.5 counts as a pause.
TEST(DigitalStageMultiplierTest, ProbabilityOutsideZeroToOneKeepsTheStoredOne) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::optional<float> first;  // for 100 frames
    float then;                  // for 50 frames
    double rate;                 // the multiplier's ratio a frame after the switch
  };
  const Case cases[] = {
      {std::nullopt, 1.5f, 1.0},  // nothing stored: the release's stage
      {std::nullopt, kNan, 1.0},
      {0.0f, 1.5f, 0.992},
      {0.0f, -0.1f, 0.992},
      {0.0f, kNan, 0.992},
      {0.0f, 0.5f, 0.992},
      {0.0f, 0.51f, 1.1},  // 0.448 after the pause: above the knee
      {1.0f, -0.1f, 1.0},  // at 1 already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.first ? *c.first : -2.0f) << " then " << c.then);
    DigitalStage reference, scaled;
    double last = 1.0;
    for (int f = 0; f < 150; ++f) {
      if (f < 100 && c.first) scaled.gc().set_voice_probability(*c.first);
      if (f >= 100) {
        EXPECT_EQ(scaled.gc().set_voice_probability(c.then), kNoError);
      }
      const std::vector<float> in = ToneFrame(f);
      const std::vector<float> ref = reference.Process(in);
      const std::vector<float> out = scaled.Process(in);
      const double m = GainRatio(out, ref);
      if (f >= 101 && f < 104) {
        EXPECT_NEAR(m / last, c.rate, 1e-4) << "frame " << f;
      }
      if (!c.first && f >= 100) {
        ASSERT_EQ(out, ref) << "frame " << f;
      }
      last = m;
    }
  }
}

TEST(GainControlChangesTest, TargetCompressionLimiterAtOnceOrNothing) {
  struct Case {
    int target, gain;
    bool limiter;
    int result;
  };
  const Case cases[] = {
      {0, 0, false, kNoError}, {31, 90, true, kNoError}, {6, 18, false, kNoError},
      {-1, 9, true, kBadParameter}, {32, 9, true, kBadParameter},
      {3, -1, true, kBadParameter}, {3, 91, true, kBadParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << "/" << c.gain << "/" << c.limiter);
    DigitalStage combined, separate;
    for (int f = 0; f < 20; ++f) {
      const std::vector<float> in = ToneFrame(f);
      EXPECT_EQ(combined.Process(in), separate.Process(in));
    }
    EXPECT_EQ(combined.gc().set_target_compression_limiter(c.target, c.gain, c.limiter), c.result);
    if (c.result == kNoError) {
      separate.gc().set_target_level_dbfs(c.target);
      separate.gc().set_compression_gain_db(c.gain);
      separate.gc().enable_limiter(c.limiter);
    }
    const webrtc::GainControl& combined_view = combined.gc();
    const webrtc::GainControl& separate_view = separate.gc();
    EXPECT_EQ(combined_view.target_level_dbfs(), separate_view.target_level_dbfs());
    EXPECT_EQ(combined.gc().compression_gain_db(), separate.gc().compression_gain_db());
    EXPECT_EQ(combined.gc().is_limiter_enabled(), separate.gc().is_limiter_enabled());
    if (c.result == kNoError) {
      EXPECT_EQ(combined.gc().compression_gain_db(), c.gain);
    }
    // The same gains from then on.
    for (int f = 20; f < 120; ++f) {
      const std::vector<float> in = ToneFrame(f);
      ASSERT_EQ(combined.Process(in), separate.Process(in)) << "frame " << f;
    }
  }
}

// Unused output: the frames pass untouched and the channels start again,
// so that afterwards the stage gives what a new one gives.
TEST(GainControlChangesTest, UnusedCaptureOutputPassesFramesAndRestartsTheChannels) {
  testing::LogCapture log;
  DigitalStage stage;
  for (int f = 0; f < 100; ++f) stage.Process(ToneFrame(f));
  stage.gc().set_voice_probability(0.0f);
  EXPECT_EQ(log.Count("Capture Output Is Unused."), 0u);
  stage.gc().set_capture_output_used(false);
  EXPECT_EQ(log.Count("Capture Output Is Unused."), 1u);
  EXPECT_FALSE(stage.gc().capture_output_used());
  for (int f = 100; f < 110; ++f) {
    const std::vector<float> in = ToneFrame(f);
    EXPECT_EQ(stage.Process(in), in) << "frame " << f;
  }
  stage.gc().set_capture_output_used(true);
  EXPECT_EQ(log.Count("Capture Output Is Unused."), 1u);
  DigitalStage fresh;
  for (int f = 110; f < 200; ++f) {
    const std::vector<float> in = ToneFrame(f);
    ASSERT_EQ(stage.Process(in), fresh.Process(in)) << "frame " << f;
  }
}

using SteadyErrorAgc = SteadyErrorAnalyser<webrtc::Agc>;

// The release's manager with our range and hold: the compression gain it
// asks for just before each of four analyser updates, and where it leaves
// the microphone level (128 at the start).
TEST(AgcManagerChangesTest, HoldRangeAndMinimumSteerTheCompressionTarget) {
  struct Case {
    const char* name;
    int error;
    bool hold;
    std::optional<int> base, minimum;
    std::vector<int> targets;
    int level;  // -1 lower, 0 same, 1 higher
  };
  const Case cases[] = {
      {"hold, +10 dB", 10, true, {}, {}, {5, 4, 3, 2}, 0},
      {"hold, +20 dB", 20, true, {}, {}, {5, 4, 3, 2}, 0},
      {"no hold, +20 dB", 20, false, {}, {}, {9, 10, 11, 12}, 1},
      {"hold, -5 dB", -5, true, {}, {}, {5, 4, 3, 2}, -1},
      {"no hold, base 18", 20, false, 18, {}, {12, 15, 16, 17}, 1},
      {"hold, minimum 4", 10, true, {}, 4, {6, 5, 4, 4}, 0},
      {"no hold, minimum above base", 10, false, 3, 5, {6, 5, 5, 5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::AudioProcessing::Config::GainController1::AnalogGainController analog;
    webrtc::AgcManagerDirect manager(1, analog);
    manager.SetChannelAgc(0, std::make_unique<SteadyErrorAgc>(c.error));
    if (c.base) manager.SetMaxCompressionGainBase(*c.base);
    manager.Initialize();
    if (c.minimum) manager.SetMinCompressionGain(*c.minimum);
    manager.SetHold(c.hold);
    webrtc::AudioBuffer buffer(kRate, 1, kRate, 1, kRate, 1);
    int level = 128, compression = 7;
    std::vector<int> plateaus;
    for (int f = 0; f < 400; ++f) {
      const std::vector<float> in = ToneFrame(f);
      std::copy(in.begin(), in.end(), buffer.channels()[0]);
      manager.set_stream_analog_level(level);
      manager.AnalyzePreProcess(buffer);
      manager.Process(buffer);
      level = manager.recommended_analog_level();
      if (auto gain = manager.GetDigitalComressionGain()) compression = *gain;
      if (f % 100 == 99) plateaus.push_back(compression);
    }
    EXPECT_EQ(plateaus, c.targets);
    EXPECT_EQ((level > 128) - (level < 128), c.level) << "level " << level;
  }
}

// Clipping lowers the maximum input level (by 15 an event; events closer
// than 300 frames count once) and adds a surplus to the base: up to 6 dB over the range down to
// the clipped level minimum (70), rounded. With a large error the target
// climbs to that maximum.
TEST(AgcManagerChangesTest, ClippingAddsItsSurplusToTheBase) {
  struct Case {
    int base;
    int clip_events;
    int compression;  // where the target ends
  };
  const Case cases[] = {
      {12, 0, 12},  // the release's
      {12, 1, 12},  // 255 - 240 over 185 x 6 rounds to 0
      {12, 2, 13},  // 30 over 185 x 6 rounds to 1
      {18, 2, 19},
      {18, 4, 20},  // 60 over 185 x 6 rounds to 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "base " << c.base << ", " << c.clip_events << " clip events");
    webrtc::AudioProcessing::Config::GainController1::AnalogGainController analog;
    webrtc::AgcManagerDirect manager(1, analog);
    manager.SetChannelAgc(0, std::make_unique<SteadyErrorAgc>(30));
    manager.SetMaxCompressionGainBase(c.base);
    manager.Initialize();
    webrtc::AudioBuffer buffer(kRate, 1, kRate, 1, kRate, 1);
    int level = 200, compression = 7;
    for (int f = 0; f < 2000; ++f) {
      std::vector<float> in = ToneFrame(f);
      if (f % 400 == 0 && f / 400 < c.clip_events) {
        std::fill(in.begin(), in.begin() + kFrame / 4, 32767.0f);
      }
      std::copy(in.begin(), in.end(), buffer.channels()[0]);
      manager.set_stream_analog_level(level);
      manager.AnalyzePreProcess(buffer);
      manager.Process(buffer);
      level = manager.recommended_analog_level();
      if (auto gain = manager.GetDigitalComressionGain()) {
        compression = *gain;
      }
    }
    EXPECT_EQ(compression, c.compression);
  }
}

// Initialize() clears the hold: the release's steps follow.
TEST(AgcManagerChangesTest, InitializeClearsTheHold) {
  webrtc::AudioProcessing::Config::GainController1::AnalogGainController analog;
  webrtc::AgcManagerDirect manager(1, analog);
  manager.SetChannelAgc(0, std::make_unique<SteadyErrorAgc>(10));
  manager.Initialize();
  manager.SetHold(true);
  manager.Initialize();
  webrtc::AudioBuffer buffer(kRate, 1, kRate, 1, kRate, 1);
  int compression = 7;
  for (int f = 0; f < 100; ++f) {
    const std::vector<float> in = ToneFrame(f);
    std::copy(in.begin(), in.end(), buffer.channels()[0]);
    manager.set_stream_analog_level(128);
    manager.Process(buffer);
    if (auto gain = manager.GetDigitalComressionGain()) compression = *gain;
  }
  EXPECT_EQ(compression, 9);
}

}  // namespace
}  // namespace vela::media::apm
