#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using vela::testing::LineRecorder;
using Choice = NoiseSuppressionProxy::Choice;
using Level = webrtc::NoiseSuppression::Level;

// What the fakes a maker made saw, in order, shared by all of them and
// outliving each.
struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  int made = 0;
  int destroyed = 0;
  // Set by the lock-order case: an entry waits inside, until a suppressor
  // is destroyed or the wait ends, and counts the entries that saw their
  // own suppressor destroyed meanwhile.
  bool wait_inside = false;
  int entries = 0;
  std::condition_variable changed;
  int destroyed_while_inside = 0;

  void Add(std::string call) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
};

// A neural suppressor stand-in: records its calls; its four-argument
// Initialize returns `result`.
class FakeSuppressor : public webrtc::NoiseSuppression {
 public:
  FakeSuppressor(std::string name, int result, bool full_band, std::shared_ptr<Record> record)
      : name_(std::move(name)), result_(result), full_band_(full_band), record_(std::move(record)) {
    std::lock_guard<std::mutex> guard(record_->mutex);
    ++record_->made;
  }
  ~FakeSuppressor() override {
    {
      std::lock_guard<std::mutex> guard(record_->mutex);
      ++record_->destroyed;
    }
    record_->changed.notify_all();
  }
  int Initialize(size_t channels, int rate) override {
    record_->Add(name_ + ".Initialize(" + std::to_string(channels) + "," + std::to_string(rate) + ")");
    return 0;
  }
  int Initialize(size_t channels, int rate, bool dump, const char* folder) override {
    record_->Add(name_ + ".Initialize(" + std::to_string(channels) + "," + std::to_string(rate) + "," +
                 (dump ? "dump," : "no dump,") + folder + ")");
    return result_;
  }
  void AnalyzeCaptureAudio(webrtc::AudioBuffer*) override { record_->Add(name_ + ".AnalyzeCaptureAudio"); }
  void AnalyzeFullBand(webrtc::AudioBuffer*) override { record_->Add(name_ + ".AnalyzeFullBand"); }
  void ProcessCaptureAudio(webrtc::AudioBuffer*) override { record_->Add(name_ + ".ProcessCaptureAudio"); }
  bool WantsFullBandAnalysis() const override {
    WaitInside();
    return full_band_;
  }
  int Enable(bool on) override {
    record_->Add(name_ + ".Enable(" + std::to_string(on) + ")");
    return 0;
  }
  bool is_enabled() const override { return false; }
  int SetEnhanced(bool) override { return 0; }
  bool is_enhanced() const override { return false; }
  void ForceDsp(bool) override {}
  int SetBandFlags(bool split_after, bool merge_before) override {
    WaitInside();
    if (!record_->wait_inside) {
      record_->Add(name_ + ".SetBandFlags(" + std::to_string(split_after) + "," + std::to_string(merge_before) + ")");
    }
    return 0;
  }
  int set_level(Level level) override {
    record_->Add(name_ + ".set_level(" + std::to_string(level) + ")");
    return 0;
  }
  int set_level_clamped(int level) override {
    record_->Add(name_ + ".set_level_clamped(" + std::to_string(level) + ")");
    return 0;
  }
  Level level() const override { return kVeryHigh; }
  float speech_probability() const override { return 0.25f; }
  std::vector<float> NoiseEstimate() const override { return {1.f, 2.f}; }
  void SetProcessGate(bool) override {}

 private:
  // With the record's wait set: tells the case it is inside, then waits up
  // to 50 ms for a suppressor to be destroyed, as a suppressor using its
  // state for a while would; then reads its own members again. A
  // replacement that did not wait for this call has freed them by then.
  void WaitInside() const {
    Record& record = *record_;
    if (!record.wait_inside) return;
    std::unique_lock<std::mutex> guard(record.mutex);
    const int destroyed = record.destroyed;
    ++record.entries;
    record.changed.notify_all();
    record.changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return record.destroyed != destroyed; });
    if (record.destroyed != destroyed) ++record.destroyed_while_inside;
    guard.unlock();
    // Its own state, after the wait: freed memory when it was destroyed.
    volatile bool full_band = full_band_;
    (void)full_band;
  }

  const std::string name_;
  const int result_;
  const bool full_band_;
  const std::shared_ptr<Record> record_;
};

// A maker of fakes named `name` whose Initialize returns `result`; none
// makes no maker. The maker checks it gets the proxy's lock and config.
struct FakeMaker {
  std::optional<int> result;
  bool full_band = false;
};

NoiseSuppressorMaker Maker(const std::string& name, FakeMaker fake, std::shared_ptr<Record> record,
                           std::recursive_mutex* lock, std::shared_ptr<MvxConfig> config) {
  if (!fake.result) return nullptr;
  return [=](std::recursive_mutex* given_lock, const std::shared_ptr<MvxConfig>& given_config) {
    EXPECT_EQ(given_lock, lock);
    EXPECT_EQ(given_config, config);
    return std::make_unique<FakeSuppressor>(name, *fake.result, fake.full_band, record);
  };
}

std::shared_ptr<MvxConfig> Config(bool tcnn, bool library_switch, bool dspv2) {
  auto config = std::make_shared<MvxConfig>();
  const std::string text = std::string(R"({"nsProxyConfig":{"proxy":true,"tcnn":)") + (tcnn ? "true" : "false") +
                           R"(},"nsDspConfig":{"dspv2":)" + (dspv2 ? "true" : "false") + "}}";
  config->UpdatePreloadConfig(text.c_str());
  if (library_switch) config->UpdateGrayConfig("enable_qrv_noise_suppression", true);
  return config;
}

// The proxy with fakes behind both makers, its lock and configuration.
struct Rig {
  Rig(std::shared_ptr<MvxConfig> config_in, FakeMaker library, FakeMaker nn_mask)
      : config(std::move(config_in)),
        proxy(&lock, config,
              {Maker("library", library, record, &lock, config), Maker("nn", nn_mask, record, &lock, config)}) {}
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::recursive_mutex lock;
  std::shared_ptr<MvxConfig> config;
  NoiseSuppressionProxy proxy;
};

constexpr FakeMaker kNone{};
constexpr FakeMaker kFails{-1};
constexpr FakeMaker kLoads{0};

// Which suppressor Initialize keeps, what it logs, and what it tried:
// the neural ones only with enhanced on and DSP not forced, the library
// first when "tcnn" or the switch asks, a missing or failing maker passed
// over, signal processing at the end (its second class under "dspv2").
TEST(NoiseSuppressionProxy, InitializeChoosesTheFirstSuppressorThatInitialises) {
  struct Case {
    const char* name;
    bool enhanced, force_dsp, tcnn, library_switch, dspv2;
    FakeMaker library, nn_mask;
    Choice choice;
    const char* line;
    int made;  // fakes Initialize made
  };
  const Case cases[] = {
      {"defaults", false, false, false, false, false, kLoads, kLoads, Choice::kDsp, "dsp", 0},
      {"dspv2", false, false, false, false, true, kLoads, kLoads, Choice::kDsp2, "dsp", 0},
      {"switch, enhanced off", false, false, false, true, false, kLoads, kLoads, Choice::kDsp, "dsp", 0},
      {"enhanced: nn-mask loads", true, false, false, false, false, kLoads, kLoads, Choice::kNnMask, "oryx", 1},
      {"enhanced: nn-mask fails", true, false, false, false, false, kLoads, kFails, Choice::kDsp, "dsp", 1},
      {"enhanced: no nn-mask maker", true, false, false, false, false, kLoads, kNone, Choice::kDsp, "dsp", 0},
      {"tcnn: library loads", true, false, true, false, false, kLoads, kLoads, Choice::kLibrary, "qrv:tcnn", 1},
      {"switch: library loads", true, false, false, true, false, kLoads, kLoads, Choice::kLibrary, "qrv:tcnn", 1},
      {"tcnn: library fails", true, false, true, false, false, kFails, kLoads, Choice::kNnMask, "oryx", 2},
      {"tcnn: no library maker", true, false, true, false, false, kNone, kLoads, Choice::kNnMask, "oryx", 1},
      {"tcnn: both fail", true, false, true, false, true, kFails, kFails, Choice::kDsp2, "dsp", 2},
      {"forced DSP", true, true, true, true, false, kLoads, kLoads, Choice::kDsp, "dsp", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Config(c.tcnn, c.library_switch, c.dspv2), c.library, c.nn_mask);
    // A change of either chooses with the format known so far (none).
    rig.proxy.ForceDsp(c.force_dsp);
    rig.proxy.SetEnhanced(c.enhanced);
    const int made_before = rig.record->made;
    LineRecorder log;
    EXPECT_EQ(rig.proxy.Initialize(1, 16000), 0);
    EXPECT_EQ(rig.proxy.choice(), c.choice);
    std::vector<std::string> names = log.Messages({"qrv:tcnn", "oryx", "dsp"});
    std::erase_if(names, [](const std::string& m) { return m != "qrv:tcnn" && m != "oryx" && m != "dsp"; });
    EXPECT_EQ(names, std::vector<std::string>{c.line});
    EXPECT_EQ(rig.record->made - made_before, c.made);
    // Every fake but the one kept is gone, a failed one included.
    const bool kept_fake = c.choice == Choice::kLibrary || c.choice == Choice::kNnMask;
    EXPECT_EQ(rig.record->destroyed, rig.record->made - (kept_fake ? 1 : 0));
    EXPECT_EQ(rig.proxy.WantsFullBandAnalysis(), c.choice == Choice::kDsp2);
  }
}

// Every Initialize makes a new suppressor, also of the same kind; the
// four-argument form hands the dump settings to each; enabled and level
// stored before any suppressor are applied to each, level first.
TEST(NoiseSuppressionProxy, EachInitializeMakesANewSuppressorWithTheStoredSettings) {
  Rig rig(Config(false, false, false), kNone, kLoads);
  rig.proxy.Enable(true);
  rig.proxy.set_level(webrtc::NoiseSuppression::kHigh);
  EXPECT_EQ(rig.record->made, 0);  // stored only
  // A change of enhanced chooses at once, with the format known so far.
  rig.proxy.SetEnhanced(true);
  EXPECT_EQ(rig.record->Calls(),
            std::vector<std::string>({"nn.Initialize(0,0,no dump,)", "nn.set_level(2)", "nn.Enable(1)"}));
  rig.record->calls.clear();
  EXPECT_EQ(rig.proxy.Initialize(2, 48000, true, "/dumps"), 0);
  EXPECT_EQ(rig.proxy.Initialize(1, 32000), 0);
  EXPECT_EQ(rig.record->Calls(),
            std::vector<std::string>({"nn.Initialize(2,48000,dump,/dumps)", "nn.set_level(2)", "nn.Enable(1)",
                                      "nn.Initialize(1,32000,dump,/dumps)", "nn.set_level(2)", "nn.Enable(1)"}));
  EXPECT_EQ(rig.record->made, 3);
  EXPECT_EQ(rig.record->destroyed, 2);
  EXPECT_TRUE(rig.proxy.is_enabled());
  EXPECT_TRUE(rig.proxy.is_enhanced());
}

// SetEnhanced and ForceDsp choose again only when their value changes;
// ForceDsp(true) replaces a neural suppressor at once and its release
// brings it back.
TEST(NoiseSuppressionProxy, EnhancedAndForcedDspChooseAgainOnlyOnAChange) {
  Rig rig(Config(false, false, false), kNone, kLoads);
  rig.proxy.Initialize(1, 16000);
  EXPECT_EQ(rig.proxy.choice(), Choice::kDsp);
  struct Step {
    const char* name;
    std::function<void(NoiseSuppressionProxy&)> call;
    Choice choice;
    int made;
  };
  const Step steps[] = {
      {"SetEnhanced(false) again", [](auto& p) { p.SetEnhanced(false); }, Choice::kDsp, 0},
      {"SetEnhanced(true)", [](auto& p) { p.SetEnhanced(true); }, Choice::kNnMask, 1},
      {"SetEnhanced(true) again", [](auto& p) { p.SetEnhanced(true); }, Choice::kNnMask, 1},
      {"ForceDsp(true)", [](auto& p) { p.ForceDsp(true); }, Choice::kDsp, 1},
      {"ForceDsp(true) again", [](auto& p) { p.ForceDsp(true); }, Choice::kDsp, 1},
      {"ForceDsp(false)", [](auto& p) { p.ForceDsp(false); }, Choice::kNnMask, 2},
      {"SetEnhanced(false)", [](auto& p) { p.SetEnhanced(false); }, Choice::kDsp, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    LineRecorder log;
    step.call(rig.proxy);
    EXPECT_EQ(rig.proxy.choice(), step.choice);
    EXPECT_EQ(rig.record->made, step.made);
    EXPECT_EQ(rig.record->destroyed, step.made - (step.choice == Choice::kNnMask ? 1 : 0));
  }
}

// Forwarding: the gate stops processing but not analysis; levels are
// stored and forwarded (clamped first); the answers are the suppressor's,
// or the defaults before the first Initialize.
TEST(NoiseSuppressionProxy, ForwardsToTheSuppressorInside) {
  Rig rig(Config(false, false, false), kNone, FakeMaker{0, true});
  webrtc::AudioBuffer buffer(16000, 1, 16000, 1, 16000, 1);
  // No suppressor yet.
  EXPECT_EQ(rig.proxy.level(), webrtc::NoiseSuppression::kModerate);
  EXPECT_EQ(rig.proxy.speech_probability(), 1.0f);
  EXPECT_TRUE(rig.proxy.NoiseEstimate().empty());
  EXPECT_FALSE(rig.proxy.WantsFullBandAnalysis());
  EXPECT_EQ(rig.proxy.SetBandFlags(true, true), 0);
  EXPECT_EQ(rig.proxy.Enable(true), 0);
  rig.proxy.AnalyzeCaptureAudio(&buffer);
  rig.proxy.ProcessCaptureAudio(&buffer);

  rig.proxy.SetEnhanced(true);
  rig.proxy.Initialize(1, 16000);
  rig.record->calls.clear();
  rig.proxy.AnalyzeFullBand(&buffer);
  rig.proxy.AnalyzeCaptureAudio(&buffer);
  rig.proxy.ProcessCaptureAudio(&buffer);
  rig.proxy.SetProcessGate(false);
  rig.proxy.AnalyzeCaptureAudio(&buffer);
  rig.proxy.ProcessCaptureAudio(&buffer);
  rig.proxy.SetProcessGate(true);
  rig.proxy.ProcessCaptureAudio(&buffer);
  rig.proxy.SetBandFlags(true, false);
  rig.proxy.set_level_clamped(7);
  rig.proxy.set_level_clamped(-2);
  rig.proxy.set_level(webrtc::NoiseSuppression::kHigh);
  rig.proxy.Enable(true);  // unchanged: not forwarded
  rig.proxy.Enable(false);
  EXPECT_EQ(rig.record->Calls(),
            std::vector<std::string>({"nn.AnalyzeFullBand", "nn.AnalyzeCaptureAudio", "nn.ProcessCaptureAudio",
                                      "nn.AnalyzeCaptureAudio", "nn.ProcessCaptureAudio", "nn.SetBandFlags(1,0)",
                                      "nn.set_level_clamped(3)", "nn.set_level_clamped(0)", "nn.set_level(2)",
                                      "nn.Enable(0)"}));
  EXPECT_EQ(rig.proxy.level(), webrtc::NoiseSuppression::kVeryHigh);
  EXPECT_EQ(rig.proxy.speech_probability(), 0.25f);
  EXPECT_EQ(rig.proxy.NoiseEstimate(), std::vector<float>({1.f, 2.f}));
  EXPECT_TRUE(rig.proxy.WantsFullBandAnalysis());

  // The stored level (0, then kHigh) and enabled reach the next suppressor.
  rig.record->calls.clear();
  rig.proxy.Initialize(1, 16000);
  EXPECT_EQ(rig.record->Calls(),
            std::vector<std::string>({"nn.Initialize(1,16000,no dump,)", "nn.set_level(2)", "nn.Enable(0)"}));
  rig.record->calls.clear();
  rig.proxy.set_level_clamped(9);
  rig.proxy.Initialize(1, 16000);
  EXPECT_EQ(rig.record->Calls(), std::vector<std::string>({"nn.set_level_clamped(3)", "nn.Initialize(1,16000,no dump,)",
                                                           "nn.set_level(3)", "nn.Enable(0)"}));
}

// The signal-processing suppressor behind the proxy gets the stored level
// before it is enabled, so its states are built at that level.
TEST(NoiseSuppressionProxy, SignalProcessingSuppressorGetsTheLevelBeforeItIsEnabled) {
  Rig rig(Config(false, false, false), kNone, kNone);
  rig.proxy.set_level(webrtc::NoiseSuppression::kVeryHigh);
  rig.proxy.Enable(true);
  LineRecorder log;
  rig.proxy.Initialize(2, 16000);
  EXPECT_EQ(log.Messages({"dsp noise suppression level: "}),
            std::vector<std::string>(2, "dsp noise suppression level: 3"));
  EXPECT_EQ(rig.proxy.level(), webrtc::NoiseSuppression::kVeryHigh);
  EXPECT_TRUE(rig.proxy.is_enabled());
}

// The module makes the proxy when "proxy" is on or the library switch is;
// else its own single-class suppressor.
TEST(NoiseSuppressionProxy, TheModulesChoiceOfSuppressor) {
  struct Case {
    const char* config;
    bool library_switch;
    bool proxy;
  };
  const Case cases[] = {{"", false, true},
                        {R"({"nsProxyConfig":{"proxy":false}})", false, false},
                        {R"({"nsProxyConfig":{"proxy":false}})", true, true},
                        {R"({"nsProxyConfig":{"proxy":true}})", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.library_switch ? " + switch" : ""));
    auto config = std::make_shared<MvxConfig>();
    config->UpdatePreloadConfig(c.config);
    if (c.library_switch) config->UpdateGrayConfig("enable_qrv_noise_suppression", true);
    std::recursive_mutex lock;
    auto ns = CreateNoiseSuppression(&lock, config, {});
    EXPECT_EQ(dynamic_cast<NoiseSuppressionProxy*>(ns.get()) != nullptr, c.proxy);
    EXPECT_EQ(dynamic_cast<NoiseSuppressionImpl*>(ns.get()) != nullptr, !c.proxy);
  }
}

// The capture thread asks WantsFullBandAnalysis and SetBandFlags while a
// setter on another thread makes the proxy choose again: the suppressor
// must not be deleted under a call. In each round a capture call waits
// inside until a suppressor is destroyed or 50 ms pass, the replacement
// starts as soon as the call is inside, and the next call waits for it.
TEST(NoiseSuppressionProxy, BandQueriesDoNotRaceAReplacement) {
  Rig rig(Config(false, false, false), kNone, kLoads);
  rig.proxy.SetEnhanced(true);
  rig.proxy.Initialize(1, 16000);
  Record& record = *rig.record;
  const int destroyed_before = record.destroyed;
  record.wait_inside = true;
  constexpr int kRounds = 6;
  // Bounded waits: a proxy that calls no suppressor (one found missing
  // mid-replacement) ends the rounds instead of hanging the case.
  constexpr auto kRoundLimit = std::chrono::seconds(2);
  std::thread setter([&] {
    for (int round = 0; round < kRounds; ++round) {
      {
        std::unique_lock<std::mutex> guard(record.mutex);
        if (!record.changed.wait_for(guard, kRoundLimit, [&] { return record.entries > round; })) return;
      }
      rig.proxy.Initialize(1, 16000);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      rig.proxy.WantsFullBandAnalysis();
    } else {
      rig.proxy.SetBandFlags(false, false);
    }
    std::unique_lock<std::mutex> guard(record.mutex);
    if (!record.changed.wait_for(guard, kRoundLimit,
                                 [&] { return record.destroyed - destroyed_before > round; })) {
      break;
    }
  }
  setter.join();
  record.wait_inside = false;
  EXPECT_EQ(record.entries, kRounds);
  EXPECT_EQ(record.destroyed - destroyed_before, kRounds);
  EXPECT_EQ(record.destroyed_while_inside, 0);
}

// Capture on one thread, every setter on another, the suppressor inside
// replaced all along (signal processing of both classes, and a neural
// fake): each frame comes out finite and bounded, and the proxy ends with
// the settings set last. The sanitizer trees run it for races.
TEST(NoiseSuppressionProxy, CaptureBesideSettersOnAnotherThread) {
  Rig rig(Config(false, false, true), kNone, FakeMaker{0, false});
  rig.proxy.Initialize(2, 48000);
  rig.proxy.Enable(true);
  const testing::CaptureSignal signal(48000, 2, 300);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      switch (i % 7) {
        case 0: rig.proxy.SetEnhanced(i % 2 == 0); break;
        case 1: rig.proxy.ForceDsp(i % 3 == 0); break;
        case 2: rig.proxy.set_level(static_cast<Level>(i % 5)); break;
        case 3: rig.proxy.set_level_clamped(i % 9 - 2); break;
        case 4: rig.proxy.Enable(i % 4 != 0); break;
        case 5: rig.proxy.SetProcessGate(i % 6 != 0); break;
        case 6: rig.proxy.Initialize(2, 48000); break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  testing::CapturePath path(48000, 2);
  int bad = 0;
  for (int f = 0; f < signal.frames(); ++f) {
    for (float x : testing::RunFrame(rig.proxy, path, signal, f)) bad += !std::isfinite(x) || std::fabs(x) > 40000.f;
  }
  stop = true;
  setter.join();
  EXPECT_EQ(bad, 0);
  rig.proxy.SetEnhanced(false);
  rig.proxy.ForceDsp(false);
  rig.proxy.set_level(webrtc::NoiseSuppression::kLow);
  rig.proxy.Enable(true);
  EXPECT_FALSE(rig.proxy.is_enhanced());
  EXPECT_EQ(rig.proxy.choice(), Choice::kDsp2);
  EXPECT_EQ(rig.proxy.level(), webrtc::NoiseSuppression::kLow);
  EXPECT_TRUE(rig.proxy.is_enabled());
}

}  // namespace
}  // namespace vela::media::apm
