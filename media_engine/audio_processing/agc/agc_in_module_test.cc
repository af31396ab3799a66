// The gain managers in the processing module: which one the flags make,
// and the compression gain each settles on for TTS speech at three active
// levels, against the release's module where the release's manager runs.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/agc/agc_manager_direct2.h"
#include "media_engine/audio_processing/agc/agc_manager_direct3.h"
#include "media_engine/audio_processing/agc/agc_test_support.h"
#include "media_engine/audio_processing/agc/release_agc_manager.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace vela::media::apm {
namespace {

constexpr int kModuleRate = 48000;
constexpr size_t kModuleFrame = kModuleRate / 100;
constexpr int kSettleFrames = 800;  // 8 s

using ReleaseConfig = webrtc::AudioProcessing::Config;

// The release's record with its gain control on; `analog` adds the
// release's gain manager (the experimental AGC).
ReleaseConfig GainConfig(bool analog) {
  ReleaseConfig config;
  config.gain_controller1.enabled = true;
  config.gain_controller1.mode =
      analog ? ReleaseConfig::GainController1::kAdaptiveAnalog : ReleaseConfig::GainController1::kFixedDigital;
  config.gain_controller1.analog_gain_controller.enabled = analog;
  return config;
}

rtc::scoped_refptr<AudioProcessingModule> Module(const std::string& sections, bool analog) {
  rtc::scoped_refptr<AudioProcessingModule> apm =
      AudioProcessingModuleBuilder().SetMvxConfig(ConfigWith(sections)).SetConfig(GainConfig(analog)).Create();
  if (apm) {
    const webrtc::StreamConfig stream(kModuleRate, 1);
    apm->Initialize(webrtc::ProcessingConfig{{stream, stream, stream, stream}});
  }
  return apm;
}

TEST(AgcInModuleTest, TheFlagsChooseTheManager) {
  enum Kind { kNone, kRelease, kDirect2, kDirect3 };
  struct Case {
    const char* name;
    std::string sections;
    bool analog;
    Kind kind;
    bool made_anew;  // by a re-initialisation
  };
  const Case cases[] = {
      {"no flag", "", false, kNone, false},
      {"experimental AGC: the release's", "", true, kRelease, false},
      {"nm: AgcManagerDirect2", R"("qrvGConfigV2":{"nm":true})", false, kDirect2, false},
      {"nm wins over the experimental AGC", R"("qrvGConfigV2":{"nm":true})", true, kDirect2, false},
      {"en: AgcManagerDirect3, made at each initialisation", R"("qrvG2Config":{"en":true})", false, kDirect3, true},
      {"en wins over nm", R"("qrvGConfigV2":{"nm":true},"qrvG2Config":{"en":true})", true, kDirect3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::scoped_refptr<AudioProcessingModule> apm = Module(c.sections, c.analog);
    ASSERT_TRUE(apm);
    AgcManager* manager = apm->agc_manager();
    switch (c.kind) {
      case kNone:
        EXPECT_EQ(manager, nullptr);
        continue;
      case kRelease:
        EXPECT_NE(dynamic_cast<ReleaseAgcManager*>(manager), nullptr);
        break;
      case kDirect2:
        EXPECT_NE(dynamic_cast<AgcManagerDirect2*>(manager), nullptr);
        break;
      case kDirect3:
        EXPECT_NE(dynamic_cast<AgcManagerDirect3*>(manager), nullptr);
        break;
    }
    // Each sets the gain control up in fixed-digital mode over the release
    // record's adaptive-analog one.
    EXPECT_EQ(apm->gain_control()->mode(), GainControl::kFixedDigital);
    ASSERT_EQ(apm->Initialize(), 0);
    if (c.made_anew) {
      // The new one is made while the old one still lives.
      EXPECT_NE(apm->agc_manager(), manager);
      EXPECT_NE(dynamic_cast<AgcManagerDirect3*>(apm->agc_manager()), nullptr);
    } else {
      EXPECT_EQ(apm->agc_manager(), manager);
    }
  }
}

// The echo fixture's far talker (TTS speech, 23.8 s) at 48 kHz, scaled to
// an active level of `dbfs` (0 dBFS: RMS 10^4.5, the analysers' full
// scale; active: the 10 ms frames within 40 dB of the loudest).
class Speech {
 public:
  explicit Speech(double dbfs) {
    webrtc::WavReader reader(std::string(VELA_AEC4_SIGNALS_DIR) + "/far_48000.wav");
    std::vector<int16_t> raw(reader.num_samples());
    raw.resize(reader.ReadSamples(raw.size(), raw.data()) / kModuleFrame * kModuleFrame);
    std::vector<double> energy(raw.size() / kModuleFrame);
    for (size_t f = 0; f < energy.size(); ++f) {
      for (size_t i = 0; i < kModuleFrame; ++i) energy[f] += double(raw[f * kModuleFrame + i]) * raw[f * kModuleFrame + i];
    }
    const double loudest = *std::max_element(energy.begin(), energy.end());
    double active = 0;
    for (size_t f = 0; f < energy.size(); ++f) {
      active_.push_back(energy[f] > loudest * 1e-4);
      if (active_.back()) active += energy[f];
    }
    const double count = double(std::count(active_.begin(), active_.end(), true)) * kModuleFrame;
    const double gain = std::pow(10.0, (90.0 + dbfs) / 20.0) / std::sqrt(active / count);
    for (int16_t s : raw) samples_.push_back(static_cast<int16_t>(std::clamp(std::lround(s * gain), -32768L, 32767L)));
  }
  size_t frames() const { return active_.size(); }
  const int16_t* frame(size_t f) const { return &samples_[f * kModuleFrame]; }

  // The active level of `out` (frames as these) from frame `from` on, dBFS.
  double ActiveLevel(const std::vector<int16_t>& out, size_t from) const {
    double energy = 0;
    size_t count = 0;
    for (size_t f = from; f < frames(); ++f) {
      if (!active_[f]) continue;
      for (size_t i = 0; i < kModuleFrame; ++i) energy += double(out[f * kModuleFrame + i]) * out[f * kModuleFrame + i];
      count += kModuleFrame;
    }
    return 10 * std::log10(energy / count) - 90.0;
  }

 private:
  std::vector<int16_t> samples_;
  std::vector<bool> active_;
};

// Each frame through `apm` (the input volume held at 128): the output, and
// the gain control's compression gain after each frame.
struct ModuleRun {
  std::vector<int16_t> out;
  std::vector<int> compression;
};
ModuleRun Process(webrtc::AudioProcessing& apm, const Speech& speech, const CaptureGainControl* gain_control) {
  const webrtc::StreamConfig stream(kModuleRate, 1);
  ModuleRun run;
  std::vector<int16_t> frame(kModuleFrame);
  for (size_t f = 0; f < speech.frames(); ++f) {
    apm.set_stream_analog_level(128);
    EXPECT_EQ(apm.ProcessStream(speech.frame(f), stream, stream, frame.data()), 0);
    run.out.insert(run.out.end(), frame.begin(), frame.end());
    if (gain_control) run.compression.push_back(gain_control->compression_gain_db());
  }
  return run;
}

// The compression gain settles within 8 s on the table's value
// (AgcManagerDirect3) or on the curve's error plus the minimum, clamped to
// the minimum .. "mgG" (AgcManagerDirect2 with "cuv"): the gain at 8 s and
// the median from 8 s on lie within 1 dB of it, and so does every later
// frame, except where a second of this speech reads louder than the rest.
// Each update reads the second before it (102 frames) and AgcManagerDirect3
// takes a 1 dB difference at once (AgcManagerDirect3Test.EachUpdate...): at
// -55 dBFS the seconds ending at 8.16 and 9.18 s read 1.6 and 2.0 dB above
// the later ones' mean of -55.4 dBFS (1.9 and 2.2 dB at -45), the table
// (0.68 dB a dB there) asks 1 dB less each time, and the gain lies 2 dB low
// for 1.02 s. AgcManagerDirect2 halves every difference (1 dB: no step).
TEST(AgcInModuleTest, CompressionSettlesOnTheManagersValueForSpeech) {
  const std::string d3 = R"("qrvG2Config":{"en":true})";
  const std::string d2 = R"("qrvGConfigV2":{"nm":true},"agcConfig2":{"cuv":true})";
  const std::string d2_30 = R"("qrvGConfigV2":{"nm":true},"agcConfig":{"mgG":30},"agcConfig2":{"cuv":true})";
  const std::string d2_30_min6 =
      R"("qrvGConfigV2":{"nm":true},"agcConfig":{"mgG":30},"agcConfig2":{"cuv":true,"min":6})";
  struct Case {
    const char* name;
    const std::string& sections;
    int level;  // active, dBFS
    int expected;
    int stray;  // from 8 s on, dB
  };
  // The default curve's error below its lower knee (-24 dBFS) is
  // -15 - 0.75 x level: 26, 19 and 11 dB at -55, -45 and -35 dBFS.
  const Case cases[] = {
      {"AgcManagerDirect3", d3, -55, 21, 2},
      {"AgcManagerDirect3", d3, -45, 14, 2},
      {"AgcManagerDirect3", d3, -35, 7, 1},
      {"AgcManagerDirect2, mgG 18", d2, -55, 18, 1},
      {"AgcManagerDirect2, mgG 18", d2, -45, 18, 1},
      {"AgcManagerDirect2, mgG 18", d2, -35, 13, 1},
      {"AgcManagerDirect2, mgG 30", d2_30, -45, 21, 1},
      {"AgcManagerDirect2, mgG 30", d2_30, -35, 13, 1},
      {"AgcManagerDirect2, mgG 30, min 6", d2_30_min6, -45, 25, 1},
      {"AgcManagerDirect2, mgG 30, min 6", d2_30_min6, -35, 17, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.level) + " dBFS");
    rtc::scoped_refptr<AudioProcessingModule> apm = Module(c.sections, false);
    ASSERT_TRUE(apm);
    const Speech speech(c.level);
    const ModuleRun run = Process(*apm, speech, apm->gain_control());
    std::vector<int> settled(run.compression.begin() + kSettleFrames, run.compression.end());
    ASSERT_FALSE(settled.empty());
    EXPECT_NEAR(settled.front(), c.expected, 1);
    const auto [low, high] = std::minmax_element(settled.begin(), settled.end());
    EXPECT_GE(*low, c.expected - c.stray);
    EXPECT_LE(*high, c.expected + c.stray);
    std::nth_element(settled.begin(), settled.begin() + settled.size() / 2, settled.end());
    EXPECT_NEAR(settled[settled.size() / 2], c.expected, 1);
  }
}

// The release's manager in our module ("agcConfig" "target" 2, as the
// release's module sets its gain control) against the release's module
// over the same speech at -40 dBFS: with "mgG" 12 (the release's maximum)
// the output's active level from 8 s on is the release's within 0.5 dB;
// with 18 the gain may rise 6 dB more.
TEST(AgcInModuleTest, ReleaseManagerMatchesTheReleasesModule) {
  const Speech speech(-40);
  rtc::scoped_refptr<webrtc::AudioProcessing> release =
      webrtc::AudioProcessingBuilder().SetConfig(GainConfig(true)).Create();
  const webrtc::StreamConfig stream(kModuleRate, 1);
  ASSERT_EQ(release->Initialize(webrtc::ProcessingConfig{{stream, stream, stream, stream}}), 0);
  const double reference = speech.ActiveLevel(Process(*release, speech, nullptr).out, kSettleFrames);
  struct Case {
    int max_gain;
    double louder;
    double tolerance;
  };
  for (const Case& c : {Case{12, 0.0, 0.5}, Case{18, 6.0, 1.0}}) {
    SCOPED_TRACE("mgG " + std::to_string(c.max_gain));
    rtc::scoped_refptr<AudioProcessingModule> apm =
        Module(R"("agcConfig":{"target":2,"mgG":)" + std::to_string(c.max_gain) + "}", true);
    ASSERT_TRUE(apm);
    ASSERT_NE(dynamic_cast<ReleaseAgcManager*>(apm->agc_manager()), nullptr);
    const double level = speech.ActiveLevel(Process(*apm, speech, nullptr).out, kSettleFrames);
    EXPECT_NEAR(level - reference, c.louder, c.tolerance) << "ours " << level << ", the release's " << reference;
  }
}

}  // namespace
}  // namespace vela::media::apm
