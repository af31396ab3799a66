#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using testing::CapturePath;
using testing::CaptureSignal;
using testing::Energy;
using vela::testing::LineRecorder;
using testing::ReleaseSuppressor;
using testing::RunFrame;
using Target = webrtc::NsConfig::SuppressionLevel;
using Level = webrtc::NoiseSuppression::Level;

enum class Kind { kDsp, kDsp2, kImpl };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kDsp:
      return "NoiseSuppressionDspImpl";
    case Kind::kDsp2:
      return "NoiseSuppressionDspImpl2";
    case Kind::kImpl:
      return "NoiseSuppressionImpl";
  }
  return "";
}

std::unique_ptr<webrtc::NoiseSuppression> Make(Kind kind, std::recursive_mutex* lock,
                                               std::shared_ptr<MvxConfig> config = std::make_shared<MvxConfig>()) {
  switch (kind) {
    case Kind::kDsp:
      return std::make_unique<NoiseSuppressionDspImpl>(lock);
    case Kind::kDsp2:
      return std::make_unique<NoiseSuppressionDspImpl2>(lock);
    case Kind::kImpl:
      return std::make_unique<NoiseSuppressionImpl>(lock, std::move(config));
  }
  return nullptr;
}

// Frames [first, last) of `signal` through `ns` and through `reference`:
// the number whose outputs differ.
int DifferingFrames(webrtc::NoiseSuppression& ns, CapturePath& path, ReleaseSuppressor& reference,
                    const CaptureSignal& signal, int first, int last) {
  int differing = 0;
  for (int f = first; f < last; ++f) differing += RunFrame(ns, path, signal, f) != reference.RunFrame(signal, f);
  return differing;
}

// Attenuation of the noise-only first second, after a quarter second to
// settle, of `output` (full-band frames) against `signal`.
double NoiseAttenuationDb(const CaptureSignal& signal, const std::vector<std::vector<float>>& output) {
  double in = 0, out = 0;
  for (int f = 25; f < CaptureSignal::kNoiseOnlyFrames; ++f) {
    for (size_t ch = 0; ch < signal.channels(); ++ch) {
      const float* x = signal.Frame(ch, f);
      in += Energy(std::vector<float>(x, x + signal.frame_length()));
    }
    out += Energy(output[static_cast<size_t>(f)]);
  }
  return 10 * std::log10(in / out);
}

// Same settings, same signal: each class's output is the release
// suppressor's, sample for sample, at every rate it runs at, with one and
// two channels, at each level (the early full-band analysis of the second
// class included, whose private split must equal the module's).
TEST(SignalProcessingNoiseSuppressors, AgreeWithTheReleaseSuppressorSampleForSample) {
  struct Case {
    Kind kind;
    int rate;
    size_t channels;
    int level;
    Target target;
  };
  const Case cases[] = {
      {Kind::kDsp, 16000, 1, 0, Target::k6dB},     {Kind::kDsp, 32000, 2, 1, Target::k12dB},
      {Kind::kDsp, 48000, 1, 2, Target::k18dB},    {Kind::kDsp, 48000, 2, 3, Target::k21dB},
      {Kind::kDsp2, 16000, 1, 1, Target::k12dB},   {Kind::kDsp2, 32000, 1, 3, Target::k21dB},
      {Kind::kDsp2, 48000, 2, 2, Target::k18dB},   {Kind::kImpl, 16000, 2, 3, Target::k21dB},
      {Kind::kImpl, 32000, 1, 9, Target::k12dB},   {Kind::kImpl, 48000, 1, -1, Target::k12dB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + " " + std::to_string(c.rate) + " Hz x" +
                 std::to_string(c.channels) + " level " + std::to_string(c.level));
    const CaptureSignal signal(c.rate, c.channels, 200);
    std::recursive_mutex lock;
    auto ns = Make(c.kind, &lock);
    ns->Initialize(c.channels, c.rate);
    ns->set_level(static_cast<Level>(c.level));
    ns->Enable(true);
    EXPECT_EQ(ns->level(), c.level);
    CapturePath path(c.rate, c.channels);
    ReleaseSuppressor reference(c.rate, c.channels, c.target);
    std::vector<std::vector<float>> output;
    int differing = 0;
    for (int f = 0; f < signal.frames(); ++f) {
      output.push_back(RunFrame(*ns, path, signal, f));
      differing += output.back() != reference.RunFrame(signal, f);
    }
    EXPECT_EQ(differing, 0);
    // Not two pass-throughs: the noise is lowered.
    EXPECT_GT(NoiseAttenuationDb(signal, output), 3.0);
  }
}

// A level that changes the suppression builds a new release suppressor at
// that frame; one that keeps it (the same level, or any value outside
// kLow..kVeryHigh for kModerate) keeps the noise estimate it has learnt.
TEST(SignalProcessingNoiseSuppressors, ALevelChangeRebuildsOnlyWhenTheSuppressionChanges) {
  struct Case {
    int from, to;
    bool rebuilt;
    Level stored;
  };
  const Case cases[] = {
      {1, 2, true, webrtc::NoiseSuppression::kHigh},
      {0, 3, true, webrtc::NoiseSuppression::kVeryHigh},
      {3, 9, true, static_cast<Level>(9)},  // 9 suppresses as kModerate
      {1, 9, false, static_cast<Level>(9)},
      {9, -3, false, static_cast<Level>(-3)},
      {2, 2, false, webrtc::NoiseSuppression::kHigh},
  };
  const CaptureSignal signal(32000, 2, 150);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    std::recursive_mutex lock;
    NoiseSuppressionDspImpl ns(&lock);
    ns.Enable(true);
    ns.set_level(static_cast<Level>(c.from));
    ns.Initialize(2, 32000);
    CapturePath path(32000, 2);
    ReleaseSuppressor reference(32000, 2, SuppressionTargetForLevel(c.from));
    int differing = 0;
    for (int f = 0; f < signal.frames(); ++f) {
      if (f == 100) {
        ns.set_level(static_cast<Level>(c.to));
        if (c.rebuilt) reference.Restart(SuppressionTargetForLevel(c.to));
      }
      differing += RunFrame(ns, path, signal, f) != reference.RunFrame(signal, f);
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(ns.level(), c.stored);
  }
}

// set_level_clamped clamps to kLow..kVeryHigh and sets only a level that
// differs: each set logs the level line once per channel.
TEST(SignalProcessingNoiseSuppressors, ClampedLevelsSetOnlyWhatChanges) {
  struct Case {
    int start, value;
    Level stored;
    const char* line;  // the level line logged, or none
  };
  const Case cases[] = {
      {1, 7, webrtc::NoiseSuppression::kVeryHigh, "dsp noise suppression level: 3"},
      {1, -2, webrtc::NoiseSuppression::kLow, "dsp noise suppression level: 0"},
      {2, 2, webrtc::NoiseSuppression::kHigh, nullptr},
      {3, 12, webrtc::NoiseSuppression::kVeryHigh, nullptr},
      {9, 1, webrtc::NoiseSuppression::kModerate, "dsp noise suppression level: 1"},
  };
  for (Kind kind : {Kind::kDsp, Kind::kDsp2, Kind::kImpl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + " " + std::to_string(c.start) + " clamped " + std::to_string(c.value));
      std::recursive_mutex lock;
      auto ns = Make(kind, &lock);
      ns->Initialize(2, 16000);
      ns->Enable(true);
      ns->set_level(static_cast<Level>(c.start));
      LineRecorder log;
      EXPECT_EQ(ns->set_level_clamped(c.value), 0);
      EXPECT_EQ(ns->level(), c.stored);
      EXPECT_EQ(log.Count("dsp noise suppression level: "), c.line ? 2u : 0u);
      if (c.line) {
        EXPECT_EQ(log.Count(c.line), 2u);
      }
    }
  }
}

// Enabling after Initialize builds the states at the stored level, one
// level line per channel; disabling frees them and the capture passes
// unchanged; enabling again starts afresh (the full-band class with a
// splitting filter of its own, whose history differs from the module's).
TEST(SignalProcessingNoiseSuppressors, EnableBuildsOneStatePerChannelAndDisableFreesThem) {
  for (Kind kind : {Kind::kDsp, Kind::kDsp2, Kind::kImpl}) {
    SCOPED_TRACE(Name(kind));
    const CaptureSignal signal(48000, 2, 140);
    std::recursive_mutex lock;
    auto ns = Make(kind, &lock);
    CapturePath path(48000, 2);
    ReleaseSuppressor reference(48000, 2, std::nullopt, kind == Kind::kDsp2);
    LineRecorder log;
    ns->Initialize(2, 48000);
    EXPECT_EQ(log.Count("dsp noise suppression level: "), 0u);
    int differing = DifferingFrames(*ns, path, reference, signal, 0, 20);
    EXPECT_FALSE(ns->is_enabled());

    ns->Enable(true);
    EXPECT_TRUE(ns->is_enabled());
    EXPECT_EQ(log.Messages({"dsp noise suppression level: "}),
              std::vector<std::string>(2, "dsp noise suppression level: 1"));
    reference.Restart(Target::k12dB);
    differing += DifferingFrames(*ns, path, reference, signal, 20, 80);

    ns->Enable(false);
    reference.Stop();
    differing += DifferingFrames(*ns, path, reference, signal, 80, 100);

    ns->Enable(true);
    reference.Restart(Target::k12dB);
    differing += DifferingFrames(*ns, path, reference, signal, 100, 140);
    EXPECT_EQ(differing, 0);
  }
}

// The release suppressor keeps neither value to itself: -1 and an empty
// spectrum whatever the channels, each said once.
TEST(SignalProcessingNoiseSuppressors, SpeechProbabilityAndNoiseEstimateAreUnavailableAndSaidOnce) {
  for (Kind kind : {Kind::kDsp, Kind::kDsp2, Kind::kImpl}) {
    SCOPED_TRACE(Name(kind));
    std::recursive_mutex lock;
    auto ns = Make(kind, &lock);
    LineRecorder log;
    for (bool enabled : {false, true}) {
      ns->Enable(enabled);
      ns->Initialize(2, 16000);
      EXPECT_EQ(ns->speech_probability(), -1.0f);
      EXPECT_TRUE(ns->NoiseEstimate().empty());
    }
    EXPECT_EQ(log.Count("speech probability is not available"), 1u);
    EXPECT_EQ(log.Count("noise estimate is not available"), 1u);
  }
}

// The two proxy choices say once per Initialize that they processed a
// frame; the module's own class says nothing. Construction and destruction
// of the proxy's choices are logged with the object's address.
TEST(SignalProcessingNoiseSuppressors, LifecycleAndProcessedLines) {
  struct Case {
    Kind kind;
    const char* processed;  // or none
    bool lifecycle;
  };
  const Case cases[] = {{Kind::kDsp, "dsp ns is processed.", true},
                        {Kind::kDsp2, "dsp ns v2 is processed.", true},
                        {Kind::kImpl, nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.kind));
    const CaptureSignal signal(16000, 1, 6);
    std::recursive_mutex lock;
    LineRecorder log;
    auto ns = Make(c.kind, &lock);
    ns->Enable(true);
    ns->Initialize(1, 16000);
    CapturePath path(16000, 1);
    for (int f = 0; f < 3; ++f) RunFrame(*ns, path, signal, f);
    ns->Initialize(1, 16000);
    for (int f = 3; f < 6; ++f) RunFrame(*ns, path, signal, f);
    const auto processed = log.Messages({"is processed."});
    EXPECT_EQ(processed, c.processed ? std::vector<std::string>(2, c.processed) : std::vector<std::string>());
    ns.reset();
    const auto ctor = log.Messages({"ctor: "}), dtor = log.Messages({"dtor: "});
    ASSERT_EQ(ctor.size(), c.lifecycle ? 1u : 0u);
    ASSERT_EQ(dtor.size(), ctor.size());
    if (c.lifecycle) {
      EXPECT_EQ(ctor[0].substr(6), dtor[0].substr(6));  // the same address
    }
  }
}

// Frames that the release suppressor cannot take (a rate it does not run
// at, a frame of other channels or bands than it was built for, no frame)
// pass unchanged, with one line until the next Initialize.
TEST(SignalProcessingNoiseSuppressors, FramesThatDoNotFitPassUnchanged) {
  struct Case {
    size_t channels;
    int rate;
    int buffer_rate;
    size_t buffer_channels;
    const char* line;  // the one warning, or none
  };
  const Case cases[] = {
      {1, 8000, 8000, 1, "does not run at 8000 Hz"},
      {2, 44100, 44100, 2, "does not run at 44100 Hz"},
      {2, 48000, 48000, 1, "skips"},
      {1, 48000, 16000, 1, "skips"},
      {1, 16000, 32000, 1, "skips"},
      {0, 16000, 16000, 1, nullptr},
  };
  for (Kind kind : {Kind::kDsp, Kind::kDsp2, Kind::kImpl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + " built " + std::to_string(c.channels) + "x" + std::to_string(c.rate) +
                   ", frames " + std::to_string(c.buffer_channels) + "x" + std::to_string(c.buffer_rate));
      const CaptureSignal signal(c.buffer_rate, c.buffer_channels, 10);
      std::recursive_mutex lock;
      auto ns = Make(kind, &lock);
      ns->Enable(true);
      LineRecorder log;
      ns->Initialize(c.channels, c.rate);
      CapturePath path(c.buffer_rate, c.buffer_channels);
      ReleaseSuppressor passing(c.buffer_rate, c.buffer_channels, std::nullopt);
      int changed = 0;
      for (int f = 0; f < signal.frames(); ++f) {
        changed += RunFrame(*ns, path, signal, f) != passing.RunFrame(signal, f);
      }
      EXPECT_EQ(changed, 0);
      const auto warnings = log.Messages({"does not run at", "skips"});
      ASSERT_EQ(warnings.size(), c.line ? 1u : 0u);
      if (c.line) {
        EXPECT_NE(warnings[0].find(c.line), std::string::npos) << warnings[0];
      }
      ns->AnalyzeCaptureAudio(nullptr);
      ns->AnalyzeFullBand(nullptr);
      ns->ProcessCaptureAudio(nullptr);
    }
  }
}

// The second class answers for the full band and analyses a private copy
// split by its own filter: the module's buffer, full band and bands, is
// as it was.
TEST(NoiseSuppressionDspImpl2, FullBandAnalysisLeavesTheModulesBufferAlone) {
  for (int rate : {16000, 32000, 48000}) {
    SCOPED_TRACE(rate);
    const CaptureSignal signal(rate, 2, 30);
    std::recursive_mutex lock;
    NoiseSuppressionDspImpl2 ns(&lock);
    EXPECT_TRUE(ns.WantsFullBandAnalysis());
    ns.Initialize(2, rate);
    ns.Enable(true);
    CapturePath path(rate, 2);
    int changed = 0;
    for (int f = 0; f < signal.frames(); ++f) {
      path.Load(signal, f);
      const auto full = path.FullBand();
      const auto bands = path.Bands();
      ns.AnalyzeFullBand(path.buffer());
      changed += path.FullBand() != full || path.Bands() != bands;
    }
    EXPECT_EQ(changed, 0);
  }
  std::recursive_mutex lock;
  for (Kind kind : {Kind::kDsp, Kind::kImpl}) EXPECT_FALSE(Make(kind, &lock)->WantsFullBandAnalysis());
}

std::shared_ptr<MvxConfig> NsConfig(const std::string& enhanced_type) {
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"nsConfigV3":{"enhancedType":")" + enhanced_type + R"("}})");
  config->UpdateClientAudioConfig(R"({"modelPath":"/models"})");
  return config;
}

// Every Initialize reads the noise configuration; the neural type always
// falls back to signal processing, said once a read unless forced; an
// empty configuration reads the process's.
TEST(NoiseSuppressionImpl, ConfigurationReadFallsBackFromTheNeuralType) {
  const std::vector<std::string> needles = {"oryx noise and vad", "noise config: ", "model path: ",
                                            "get mvx_config with null_shared_ptr"};
  const std::vector<std::string> read = {"noise config: enhanced level,3 type, 0", "model path: /models"};
  std::recursive_mutex lock;
  {
    NoiseSuppressionImpl ns(&lock, NsConfig("oryx"));
    LineRecorder log;
    ns.Initialize(1, 16000);
    EXPECT_EQ(log.Messages(needles), std::vector<std::string>({"oryx noise and vad is force down because cpu feature",
                                                               read[0], read[1]}));
    log.Clear();
    ns.ForceDsp(true);
    EXPECT_EQ(log.Messages(needles), read);
    log.Clear();
    ns.Enable(true);  // initialises again
    EXPECT_EQ(log.Messages(needles), read);
    log.Clear();
    ns.ForceDsp(false);
    EXPECT_TRUE(log.Messages(needles).empty());
    ns.Initialize(1, 16000);
    EXPECT_EQ(log.Count("oryx noise and vad is force down"), 1u);
  }
  {
    NoiseSuppressionImpl ns(&lock, NsConfig("webrtcNs"));
    LineRecorder log;
    ns.Initialize(1, 16000);
    EXPECT_EQ(log.Messages(needles), read);
  }
  {
    NoiseSuppressionImpl ns(&lock, nullptr);
    LineRecorder log;
    ns.Initialize(1, 16000);
    EXPECT_EQ(log.Count("get mvx_config with null_shared_ptr"), 1u);
    EXPECT_EQ(log.Count("noise config: enhanced level,3 type, 0"), 1u);
  }
}

// An enabled NoiseSuppressionImpl on one channel beside the release
// suppressor at kModerate's 12 dB.
struct ImplRig {
  ImplRig(int rate, int frames)
      : signal(rate, 1, frames), ns(&lock, std::make_shared<MvxConfig>()), path(rate, 1),
        reference(rate, 1, Target::k12dB) {
    ns.Initialize(1, rate);
    ns.Enable(true);
  }
  const CaptureSignal signal;
  std::recursive_mutex lock;
  NoiseSuppressionImpl ns;
  CapturePath path;
  ReleaseSuppressor reference;
};

// Enhanced mode processes at kVeryHigh from its first processed frame (a
// new suppressor at 21 dB); leaving it sets kHigh. The proxy's choices have
// no enhanced mode.
TEST(NoiseSuppressionImpl, EnhancedProcessesAtVeryHighAndLeavesHigh) {
  ImplRig rig(16000, 120);
  auto& [signal, lock, ns, path, reference] = rig;
  int differing = DifferingFrames(ns, path, reference, signal, 0, 40);
  EXPECT_EQ(ns.SetEnhanced(true), 0);
  EXPECT_TRUE(ns.is_enhanced());
  EXPECT_EQ(ns.level(), webrtc::NoiseSuppression::kModerate);
  // The level is forced at the first processed frame, after its analysis.
  differing += RunFrame(ns, path, signal, 40) != reference.RunFrame(signal, 40, true, Target::k21dB);
  differing += DifferingFrames(ns, path, reference, signal, 41, 80);
  EXPECT_EQ(ns.level(), webrtc::NoiseSuppression::kVeryHigh);
  ns.SetEnhanced(false);
  EXPECT_FALSE(ns.is_enhanced());
  EXPECT_EQ(ns.level(), webrtc::NoiseSuppression::kHigh);
  reference.Restart(Target::k18dB);
  differing += DifferingFrames(ns, path, reference, signal, 80, 120);
  EXPECT_EQ(differing, 0);

  for (Kind kind : {Kind::kDsp, Kind::kDsp2}) {
    auto dsp = Make(kind, &lock);
    EXPECT_EQ(dsp->SetEnhanced(true), 0);
    EXPECT_FALSE(dsp->is_enhanced());
  }
}

// A closed gate skips processing, not analysis: the capture is only split
// and merged, and once the gate opens the output is that of a suppressor
// that analysed every frame.
TEST(NoiseSuppressionImpl, ProcessGateSkipsProcessingButNotAnalysis) {
  ImplRig rig(32000, 150);
  auto& [signal, lock, ns, path, reference] = rig;
  int differing = 0;
  for (int f = 0; f < 150; ++f) {
    const bool open = f < 30 || f >= 100;
    if (f == 30 || f == 100) ns.SetProcessGate(open);
    differing += RunFrame(ns, path, signal, f) != reference.RunFrame(signal, f, open);
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace vela::media::apm
