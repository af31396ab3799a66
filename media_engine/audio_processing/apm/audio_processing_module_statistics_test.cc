// The processing module's statistics record and source, its timing
// watchdog and its audio-information observer.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/apm_statistics.h"
#include "media_engine/audio_processing/apm/apm_test_support.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/stats/apm_stats_source.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

std::shared_ptr<MvxConfig> Config(const std::string& text, bool audio_info = false) {
  return testing::TestConfig(text, audio_info ? std::vector<const char*>{"enable_audio_info"} : std::vector<const char*>{});
}

// One 10 ms mono frame at 48 kHz: a 1 kHz tone of `amplitude`.
void Tone(webrtc::AudioFrame* frame, double amplitude) {
  frame->UpdateFrame(0, nullptr, 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
  int16_t* d = frame->mutable_data();
  for (size_t i = 0; i < 480; ++i) d[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * i / 48.0)));
}

int Capture(AudioProcessingModule* apm, double amplitude = 1000.0, int16_t* first = nullptr) {
  webrtc::AudioFrame frame;
  Tone(&frame, amplitude);
  const int r = apm->ProcessStream(&frame);
  if (first) *first = frame.data()[12];  // the tone's peak
  return r;
}

int Render(AudioProcessingModule* apm, double amplitude) {
  webrtc::AudioFrame frame;
  Tone(&frame, amplitude);
  return apm->ProcessReverseStream(&frame);
}

void EnableStatistics(AudioProcessingModule* apm, int32_t scenario, bool pre_amplifier = false, float gain = 1.0f) {
  ApmConfig record = apm->GetApmConfig();
  record.apm_statistic_get.enabled = true;
  record.statistics.enabled = true;
  record.apm_property.scenario = scenario;
  record.pre_amplifier.enabled = pre_amplifier;
  record.pre_amplifier.fixed_gain_factor = gain;
  apm->ApplyApmConfig(record);
}

// The source is made from the registry the factory's sources hold, named
// by the scenario and registered under "shared"; the statistics switch
// deregisters and registers it again; every processed capture frame hands
// it its record and each first frame after an initialisation a start.
// Without a registry none is made (logged once).
TEST(ModuleStatisticsTest, SourceNamedByScenarioUnderShared) {
  struct Case {
    int32_t scenario;
    bool registry;
    const char* module;  // registered, or null
  };
  const Case cases[] = {{0, true, "audio_processing"}, {2, true, "audio_processing_shared"}, {2, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scenario " << c.scenario << (c.registry ? "" : ", no registry"));
    auto registry = std::make_shared<WebrtcStatistics>();
    auto sources = std::make_shared<FactoryStatsSources>();
    if (c.registry) sources->SetRegistry(registry);
    vela::testing::LineRecorder lines;
    auto apm = AudioProcessingModuleBuilder().SetMvxConfig(Config("")).SetStatisticsSources(sources).Create();
    EnableStatistics(apm.get(), c.scenario);
    EnableStatistics(apm.get(), c.scenario);
    const auto count = [&](const char* module) { return registry->SourceCount(module); };
    if (!c.module) {
      EXPECT_EQ(apm->statistics_source(), nullptr);
      EXPECT_EQ(lines.Count("audio processing statistic: no statistics registry"), 1u);
      EXPECT_EQ(count("audio_processing") + count("audio_processing_shared"), 0u);
      for (int i = 0; i < 5; ++i) ASSERT_EQ(Capture(apm.get()), 0);
      continue;
    }
    EXPECT_EQ(count(c.module), 1u);
    EXPECT_EQ(count("audio_processing") + count("audio_processing_shared"), 1u);
    // Made once: the second apply finds it.
    EXPECT_EQ(lines.Count("audio processing statistic, apm_property.scenario: " + std::to_string(c.scenario)), 1u);
    auto* source = dynamic_cast<ApmStatsSource*>(apm->statistics_source());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->module(), c.module);
    EXPECT_EQ(source->id(), "shared");
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    ApmConfig record = apm->GetApmConfig();
    record.statistics.enabled = false;
    apm->ApplyApmConfig(record);
    EXPECT_FALSE(apm->GetApmConfig().apm_statistic_get.enabled);
    EXPECT_EQ(count(c.module), 0u);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    record.statistics.enabled = true;
    apm->ApplyApmConfig(record);
    EXPECT_EQ(count(c.module), 1u);
    ASSERT_EQ(apm->Initialize(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    // The first frames after the format's initialisation and after the
    // explicit one, each starting a period: the report holds the 5 frames
    // since (a 1000 peak is 33 dB below full scale; the 10 frames while
    // statistics were off were never handed over).
    EXPECT_EQ(source->stream_starts(), 2);
    const std::vector<StatsEvent> events = CollectEvents(*registry, c.module, WebrtcStatistics::kSharedId);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "stats");
    EXPECT_EQ(events[0].attributes["attr_rmsi"].asInt(), 33);
    apm = nullptr;
    EXPECT_EQ(count(c.module), 0u);
  }
}

// A source made for a registry that is gone since (the client left while
// statistics were off) is made anew for the registry set now when
// statistics come back on: the old one would register with a destroyed
// registry.
TEST(ModuleStatisticsTest, ANewRegistryGetsANewSource) {
  auto first = std::make_shared<WebrtcStatistics>();
  auto sources = std::make_shared<FactoryStatsSources>();
  sources->SetRegistry(first);
  auto apm = AudioProcessingModuleBuilder().SetMvxConfig(Config("")).SetStatisticsSources(sources).Create();
  EnableStatistics(apm.get(), 0);
  EXPECT_EQ(first->SourceCount("audio_processing"), 1u);
  ApmConfig record = apm->GetApmConfig();
  record.statistics.enabled = false;
  apm->ApplyApmConfig(record);
  EXPECT_EQ(first->SourceCount("audio_processing"), 0u);
  sources->ClearRegistry(first);
  first.reset();
  auto second = std::make_shared<WebrtcStatistics>();
  sources->SetRegistry(second);
  vela::testing::LineRecorder lines;
  record.statistics.enabled = true;
  apm->ApplyApmConfig(record);
  EXPECT_EQ(second->SourceCount("audio_processing"), 1u);
  EXPECT_EQ(lines.Count("audio processing statistic, apm_property.scenario: 0"), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Capture(apm.get()), 0);
  const std::vector<StatsEvent> events = CollectEvents(*second, "audio_processing", WebrtcStatistics::kSharedId);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes["attr_rmsi"].asInt(), 33);
  apm = nullptr;
  EXPECT_EQ(second->SourceCount("audio_processing"), 0u);
}

// With a refine switch the module makes its source at construction, named
// after itself and not registered; switching statistics on later uses it
// (no second source) and hands it the frames. Without the switch, or
// without a registry, none is made then.
TEST(ModuleStatisticsTest, RefineSwitchMakesTheSourceAtConstruction) {
  struct Case {
    const char* name;
    std::vector<const char*> switches;
    bool registry;
    bool made;
  };
  const Case cases[] = {{"refine", {"enable_audio_config_refine"}, true, true},
                        {"refine sync", {"enable_audio_config_refine_sync"}, true, true},
                        {"no refine switch", {}, true, false},
                        {"refine without a registry", {"enable_audio_config_refine"}, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<WebrtcStatistics>();
    auto sources = std::make_shared<FactoryStatsSources>();
    if (c.registry) sources->SetRegistry(registry);
    vela::testing::LineRecorder lines;
    auto apm = AudioProcessingModuleBuilder()
                   .SetMvxConfig(testing::TestConfig("", c.switches))
                   .SetStatisticsSources(sources)
                   .Create();
    auto* source = dynamic_cast<ApmStatsSource*>(apm->statistics_source());
    EXPECT_EQ(lines.Count("audio processing (" + apm->name() + ") statistics"), c.made ? 1u : 0u);
    EXPECT_EQ(lines.Count("audio processing statistic: no statistics registry"), c.registry ? 0u : 1u);
    if (!c.made) {
      EXPECT_EQ(source, nullptr);
      continue;
    }
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->module(), apm->name());
    EXPECT_EQ(source->registrations(), 0);
    EnableStatistics(apm.get(), 2);
    EXPECT_EQ(dynamic_cast<ApmStatsSource*>(apm->statistics_source()), source);
    EXPECT_EQ(lines.Count("audio processing statistic, apm_property.scenario"), 0u);
    EXPECT_EQ(registry->SourceCount("audio_processing_shared"), 0u);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    EXPECT_EQ(source->stream_starts(), 1);
  }
}

// The record holds the levels (dB below full scale), the pre-amplifier's
// gain above 1, the SNR estimator's values and, while the echo controller
// is active, its metrics and value; GetStatistics is its release view.
TEST(ModuleStatisticsTest, RecordAndTheReleasesView) {
  struct Case {
    const char* name;
    float pre_gain;
    bool echo_active;
    float want_pre_gain;
    float want_output_level;
  };
  const Case cases[] = {{"pre-gain 2, echo active", 2.0f, true, 2.0f, 27.0f},
                        {"pre-gain 1, echo inactive", 1.0f, false, -1.0f, 33.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CallLog log;
    testing::FakeEchoControl* echo = nullptr;
    SubmoduleMakers makers;
    makers.echo_control = [&](int, int, int) {
      auto e = std::make_unique<testing::FakeEchoControl>(&log, "echo");
      e->metrics.echo_return_loss = 12.5;
      e->metrics.echo_return_loss_enhancement = 7.25;
      e->metrics.delay_ms = 84;
      e->metrics.extension_flag_a = true;
      e->metrics.extension_value = 3;
      e->value = 42;
      echo = e.get();
      return e;
    };
    auto apm = AudioProcessingModuleBuilder().SetMvxConfig(Config("")).SetSubmoduleMakers(std::move(makers)).Create();
    EnableStatistics(apm.get(), 0, true, c.pre_gain);
    ApmConfig record = apm->GetApmConfig();
    record.snr_level.enabled = true;
    record.echo_control.enabled = c.echo_active;
    apm->ApplyApmConfig(record);
    // A 1000 peak is 33 dB below full scale, the render's 100 peak 53 dB.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(Render(apm.get(), 100.0), 0);
      ASSERT_EQ(Capture(apm.get(), 1000.0), 0);
    }
    ASSERT_NE(echo, nullptr);
    const ApmStatistics r = apm->GetApmStatistics();
    EXPECT_EQ(r.input_level, 33.0f);
    EXPECT_EQ(r.output_level, c.want_output_level);
    EXPECT_EQ(r.render_level, 53.0f);
    EXPECT_EQ(r.pre_gain, c.want_pre_gain);
    EXPECT_EQ(r.snr, 1.0f);  // the estimator's warm-up
    EXPECT_GT(r.noise_level, 1.0f);
    const webrtc::AudioProcessingStats stats = apm->GetStatistics();
    if (c.echo_active) {
      EXPECT_EQ(r.echo_return_loss.instant, 12.5f);
      EXPECT_EQ(r.echo_return_loss.minimum, 12.5f);
      EXPECT_EQ(r.echo_return_loss_enhancement.average, 7.25f);
      EXPECT_EQ(r.delay_median, 84);
      EXPECT_TRUE(r.echo_flag_1);
      EXPECT_FALSE(r.echo_flag_2);
      EXPECT_EQ(r.echo_value, 3.0f);
      EXPECT_EQ(r.echo_controller_value, 42);
      EXPECT_EQ(stats.echo_return_loss, absl::optional<double>(12.5));
      EXPECT_EQ(stats.echo_return_loss_enhancement, absl::optional<double>(7.25));
      EXPECT_EQ(stats.delay_ms, absl::optional<int32_t>(84));
      // The per-frame copies for the getters.
      EXPECT_TRUE(apm->GetEchoStateFlag1());
      EXPECT_EQ(apm->GetEchoStateValue(), 3.0f);
    } else {
      EXPECT_EQ(r.echo_return_loss.instant, 0.0f);
      EXPECT_EQ(r.delay_median, -1);
      EXPECT_EQ(r.echo_controller_value, -1);
      EXPECT_FALSE(stats.echo_return_loss.has_value());
      EXPECT_FALSE(stats.delay_ms.has_value());
      EXPECT_FALSE(apm->GetEchoStateFlag1());
    }
  }
}

// Each capture record's figures reach the source's period report: the
// levels, the echo controller's loss, enhancement, delay, flags, value and
// answer, and what the record lacks as "none".
TEST(ModuleStatisticsTest, ReportsCarryTheRecordsFigures) {
  auto registry = std::make_shared<WebrtcStatistics>();
  auto sources = std::make_shared<FactoryStatsSources>();
  sources->SetRegistry(registry);
  testing::CallLog log;
  SubmoduleMakers makers;
  makers.echo_control = [&](int, int, int) {
    auto e = std::make_unique<testing::FakeEchoControl>(&log, "echo");
    e->metrics.echo_return_loss = 12.5;
    e->metrics.echo_return_loss_enhancement = 7.25;
    e->metrics.delay_ms = 84;
    e->metrics.extension_flag_b = true;
    e->metrics.extension_value = 3;
    e->value = 42;
    return e;
  };
  auto apm = AudioProcessingModuleBuilder()
                 .SetMvxConfig(Config(""))
                 .SetStatisticsSources(sources)
                 .SetSubmoduleMakers(std::move(makers))
                 .Create();
  EnableStatistics(apm.get(), 0, true, 2.0f);
  ApmConfig record = apm->GetApmConfig();
  record.echo_control.enabled = true;
  apm->ApplyApmConfig(record);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Render(apm.get(), 100.0), 0);
    ASSERT_EQ(Capture(apm.get(), 1000.0), 0);
  }
  const std::vector<StatsEvent> events = CollectEvents(*registry, "audio_processing", WebrtcStatistics::kSharedId);
  ASSERT_EQ(events.size(), 1u);
  const Json::Value& a = events[0].attributes;
  const std::pair<const char*, int> want[] = {
      {"rmsi", 33},   {"rmso", 27},    {"rmso_max", 27}, {"pl_rmso_max", 53}, {"erl", 1250},    {"erle", 725},
      {"dl", 84},     {"sca", 0},      {"sec", 100},     {"eam", 3},      {"lecr", 4200},   {"aecrmso", 90},
      {"ansrmso", 90}, {"us_delay", -2}, {"rcalls", 0},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(a[std::string("attr_") + key].asInt(), value) << key;
}

// Records what the module hands it; optionally calls the module back.
class RecordingObserver : public ApmInfoObserver {
 public:
  void OnApmInfo(ApmInfo info) override {
    infos.push_back(info);
    if (call_back) call_back();
  }
  void LoadApmInfo(ApmInfo* info) override {
    ++loads;
    *info = saved;
    if (call_back_in_load) call_back_in_load();
  }
  std::vector<ApmInfo> infos;
  int loads = 0;
  ApmInfo saved;
  std::function<void()> call_back;
  std::function<void()> call_back_in_load;
};

// The pre-gain remembered across calls follows the applier's gain above 1:
// 1.5 from none, then 0.6 x 1.5 + 0.4 x 2.0 = 1.7 for 2.0; a gain of 1 or
// less changes nothing. Each frame with statistics tells the observer.
TEST(ModuleStatisticsTest, PreGainIsTrackedForTheObserver) {
  vela::testing::LineRecorder lines;
  auto apm = AudioProcessingModuleBuilder().SetMvxConfig(Config("", /*audio_info=*/true)).Create();
  auto observer = std::make_shared<RecordingObserver>();
  apm->SetApmInfoObserver(observer);
  EnableStatistics(apm.get(), 0, true, 1.5f);
  struct Step {
    float runtime_gain;  // 0: none
    float stored;
  };
  const Step steps[] = {{0.0f, 1.5f}, {2.0f, 1.7f}, {0.0f, 1.7f}, {0.8f, 1.7f}};
  size_t frames = 0;
  for (const Step& s : steps) {
    if (s.runtime_gain > 0)
      apm->SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting::CreateCapturePreGain(s.runtime_gain));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    frames += 3;
    ASSERT_EQ(observer->infos.size(), frames);
    EXPECT_FLOAT_EQ(observer->infos.back().pre_gain, s.stored) << s.runtime_gain;
    EXPECT_FLOAT_EQ(apm->apm_info().pre_gain, s.stored);
  }
  EXPECT_EQ(lines.Count("pre gain update, saved_gain: "), 2u);
  // An expired observer is not told.
  observer.reset();
  ASSERT_EQ(Capture(apm.get()), 0);
}

// What the observer saved comes back at each initialisation: a stored gain
// above 1 seeds the pre-amplifier with "AudioPreGainConfig" "readIf" (the
// configured gain without it), a stored delay is logged for the echo
// controller and becomes the record's delay; a delay of -1 is not logged.
TEST(ModuleStatisticsTest, SavedInformationAtInitialisation) {
  struct Case {
    bool read_if;
    int32_t delay_ms;
    int16_t peak;  // of a 1000 tone through the pre-amplifier (configured 1.2)
  };
  const Case cases[] = {{true, 120, 1700}, {false, 120, 1200}, {true, -1, 1700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.read_if ? "readIf" : "no readIf") << ", delay " << c.delay_ms);
    vela::testing::LineRecorder lines;
    const std::string text = c.read_if ? R"({"AudioPreGainConfig":{"readIf":true}})" : "{}";
    testing::CallLog log;
    SubmoduleMakers makers;
    makers.echo_control = [&](int, int, int) { return std::make_unique<testing::FakeEchoControl>(&log, "echo"); };
    auto apm = AudioProcessingModuleBuilder()
                   .SetMvxConfig(Config(text, /*audio_info=*/true))
                   .SetSubmoduleMakers(std::move(makers))
                   .Create();
    ASSERT_EQ(Capture(apm.get()), 0);  // the stream's format, before the observer
    auto observer = std::make_shared<RecordingObserver>();
    observer->saved = {c.delay_ms, 1.7f};
    apm->SetApmInfoObserver(observer);
    EnableStatistics(apm.get(), 0, true, 1.2f);
    ASSERT_EQ(apm->Initialize(), 0);
    EXPECT_EQ(observer->loads, 1);
    EXPECT_EQ(lines.Count(",apm info delay : " + std::to_string(c.delay_ms) + ", pre gain: 1.7"),
              static_cast<size_t>(observer->loads));
    EXPECT_EQ(lines.Count("pre gain set gain:1.7"), c.read_if ? 1u : 0u);
    EXPECT_EQ(lines.Count("SetAecDelayMs: audio info delay : "), c.delay_ms >= 0 ? 1u : 0u);
    int16_t peak = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Capture(apm.get(), 1000.0, &peak), 0);
    EXPECT_NEAR(peak, c.peak, 1);
    ASSERT_FALSE(observer->infos.empty());
    EXPECT_EQ(observer->infos.back().delay_ms, c.delay_ms);
  }
}

// Runs `body` on a thread of its own; a call that never returns (a
// deadlock) ends the program, as nothing else can free the thread.
void WithinSeconds(int seconds, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body = std::move(body)] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    fprintf(stderr, "a call into the module did not return in %d s (deadlock)\n", seconds);
    _exit(1);
  }
}

// The observer may call the module from OnApmInfo (the capture lock is
// released by then); from LoadApmInfo, which runs under the module's
// locks, each call is refused and logged, and the initialisation goes on.
TEST(ModuleStatisticsTest, ObserverCallsBackFromOnApmInfoNotFromLoadApmInfo) {
  vela::testing::LineRecorder lines;
  auto apm = AudioProcessingModuleBuilder().SetMvxConfig(Config("", /*audio_info=*/true)).Create();
  AudioProcessingModule* module = apm.get();
  auto observer = std::make_shared<RecordingObserver>();
  std::atomic<int> answered{0};
  observer->call_back = [module, &answered] {
    module->GetStatistics();
    module->SetRenderMute(false);
    module->GetApmStatistics();
    answered.fetch_add(1);
  };
  apm->SetApmInfoObserver(observer);
  EnableStatistics(module, 0);
  WithinSeconds(10, [module] {
    for (int i = 0; i < 20; ++i) Capture(module);
  });
  EXPECT_EQ(answered.load(), 20);

  std::vector<int> results;
  observer->call_back_in_load = [module, &results] {
    module->GetStatistics();
    module->SetAudioDump(true, "/nonexistent");
    results.push_back(module->Initialize());
    webrtc::AudioFrame frame;
    Tone(&frame, 100.0);
    results.push_back(module->ProcessStream(&frame));
    module->SetApmInfoObserver(nullptr);
  };
  WithinSeconds(10, [module] { module->Initialize(); });
  EXPECT_EQ(results, (std::vector<int>{-1, -1}));
  EXPECT_EQ(lines.Count("GetStatistics called from LoadApmInfo, refused"), 1u);
  EXPECT_EQ(lines.Count("SetAudioDump called from LoadApmInfo, refused"), 1u);
  EXPECT_EQ(lines.Count("Initialize called from LoadApmInfo, refused"), 1u);
  EXPECT_EQ(lines.Count("ProcessStream called from LoadApmInfo, refused"), 1u);
  EXPECT_EQ(lines.Count("SetApmInfoObserver called from LoadApmInfo, refused"), 1u);
  EXPECT_FALSE(apm->IsAudioDumpEnabled());
  // Outside LoadApmInfo the calls work again.
  EXPECT_EQ(Capture(module), 0);
}

// The watchdog (an injected clock: each capture path takes `path_ms`)
// averages every 500th frame; above 9 ms, the threshold after each
// initialisation, it switches the noise suppressor to signal processing
// once and logs it, until the next initialisation.
TEST(ModuleWatchdogTest, ASlowCapturePathSwitchesTheSuppressorOnce) {
  struct Case {
    bool enabled;
    int64_t path_ms;
    size_t detections;  // after 1000 frames, an initialisation and 500 more
  };
  const Case cases[] = {{true, 10, 2}, {true, 9, 0}, {false, 10, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path_ms << " ms" << (c.enabled ? "" : ", off"));
    testing::CallLog log;
    int64_t now_ns = 0;
    SubmoduleMakers makers;
    makers.noise_suppression = [&] { return std::make_unique<testing::FakeNoiseSuppression>(&log, "ns"); };
    const int64_t step = c.path_ms * 1000000;
    makers.watchdog = [&now_ns, step] {
      return std::make_unique<CaptureTimer>([&now_ns, step] { return now_ns += step; });
    };
    vela::testing::LineRecorder lines;
    auto apm = AudioProcessingModuleBuilder().SetMvxConfig(Config("")).SetSubmoduleMakers(std::move(makers)).Create();
    apm->SetTimingCheckEnabled(c.enabled);
    ASSERT_EQ(Capture(apm.get()), 0);  // the stream's format: an initialisation
    const auto forced = [&] { return log.With("ns.ForceDsp").size(); };
    for (int i = 0; i < 498; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    EXPECT_EQ(forced(), 0u);  // 499 frames
    ASSERT_EQ(Capture(apm.get()), 0);
    const size_t first = c.detections > 0 ? 1 : 0;
    EXPECT_EQ(forced(), first);
    EXPECT_EQ(apm->high_time_detected(), first == 1);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    EXPECT_EQ(forced(), first);
    EXPECT_EQ(apm->GetApmStatistics().processing_time_ms, c.enabled ? static_cast<float>(c.path_ms) : 0.0f);
    ASSERT_EQ(apm->Initialize(), 0);
    EXPECT_FALSE(apm->high_time_detected());
    for (int i = 0; i < 500; ++i) ASSERT_EQ(Capture(apm.get()), 0);
    EXPECT_EQ(forced(), c.detections);
    EXPECT_EQ(lines.Count("high time spent is detected."), c.detections);
  }
}

}  // namespace
}  // namespace vela::media::apm
