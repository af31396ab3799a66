#include "media_engine/audio_processing/apm/audio_processing_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/apm_test_support.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"
#include "system_wrappers/include/field_trial.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using testing::CallLog;
using ::testing::ElementsAreArray;

// A module over recording fakes; each fake's calls go to `log`, the
// module's own steps too.
struct Rig {
  struct Options {
    std::string mvx;   // server configuration text
    bool echo = true;  // an echo-control maker
    bool all = true;   // every optional submodule
    std::vector<const char*> switches = {"audio_vad_report"};
  };

  explicit Rig(const Options& o) {
    mvx = testing::TestConfig(o.mvx, o.switches);
    SubmoduleMakers m;
    m.step_trace = [this](const char* step) { log.calls.push_back(step); };
    m.gain_control = [this] {
      auto g = std::make_unique<testing::FakeGainControl>(&log, gains.empty() ? "gain" : "render_gain");
      gains.push_back(g.get());
      return g;
    };
    if (o.echo) {
      m.echo_control = [this](int rate, int render, int capture) {
        auto e = std::make_unique<testing::FakeEchoControl>(&log, "echo");
        e->rate_ = rate;
        e->render_ = render;
        e->capture_ = capture;
        echo = e.get();
        ++echo_made;
        return e;
      };
    }
    if (o.all) {
      m.noise_suppression = [this] { return Keep(ns, std::make_unique<testing::FakeNoiseSuppression>(&log, "ns")); };
      m.voice_detection = [this] { return Keep(vad, std::make_unique<testing::FakeVoiceDetection>(&log, "vad")); };
      m.neural_vad = [this] { return Keep(nnvad, std::make_unique<testing::FakeVoiceDetection>(&log, "nnvad")); };
      m.music_detector = [this] { return Keep(music, std::make_unique<testing::FakeMusicDetector>(&log, "music")); };
      m.agc_manager = [this](GainControl*) {
        return Keep(agc, std::make_unique<testing::FakeAgcManager>(&log, "agc"));
      };
      m.snr_level = [this] { return Keep(snr, std::make_unique<testing::FakeSnrEstimator>(&log, "snr")); };
      m.voice_report = [this] { return Keep(report, std::make_unique<testing::FakeVoiceReport>(&log, "report")); };
      m.pre_amplifier = [this](float) { return Keep(pre, std::make_unique<testing::FakePreAmplifier>(&log, "pre")); };
      m.dumps = [this] { return Keep(dumps, std::make_unique<testing::FakeDumps>(&log, "dumps")); };
      m.watchdog = [this] { return Keep(watchdog, std::make_unique<testing::FakeWatchdog>(&log, "watchdog")); };
      m.statistics = [this] { return Keep(stats, std::make_unique<testing::FakeStatisticsSource>(&log, "stats")); };
    }
    apm = AudioProcessingModuleBuilder().SetMvxConfig(mvx).SetSubmoduleMakers(std::move(m)).Create();
  }

  template <typename T>
  static std::unique_ptr<T> Keep(T*& slot, std::unique_ptr<T> made) {
    slot = made.get();
    return made;
  }

  // Every switch of the record on that has a fake behind it.
  void EnableAll(bool echo_active) {
    ApmConfig c = apm->GetApmConfig();
    c.noise_suppression.enabled = true;
    c.gain_control.enabled = true;
    c.voice_detection.enabled = true;
    c.snr_level.enabled = true;
    c.pre_amplifier.enabled = true;
    c.high_pass_filter.enabled = true;
    c.timing_check.enabled = true;
    c.apm_statistic_get.enabled = true;
    c.echo_control.enabled = echo_active;
    apm->ApplyApmConfig(c);
    apm->SetAudioDump(true, "/nonexistent");
  }

  static void Fill(webrtc::AudioFrame* f, int rate, size_t channels, int16_t value = 1000) {
    f->UpdateFrame(0, nullptr, rate / 100, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                   channels);
    int16_t* d = f->mutable_data();
    for (size_t i = 0; i < f->samples_per_channel_ * channels; ++i) d[i] = value;
  }

  CallLog log;
  std::shared_ptr<MvxConfig> mvx;
  rtc::scoped_refptr<AudioProcessingModule> apm;
  std::vector<testing::FakeGainControl*> gains;
  testing::FakeEchoControl* echo = nullptr;
  int echo_made = 0;
  testing::FakeNoiseSuppression* ns = nullptr;
  testing::FakeVoiceDetection* vad = nullptr;
  testing::FakeVoiceDetection* nnvad = nullptr;
  testing::FakeMusicDetector* music = nullptr;
  testing::FakeAgcManager* agc = nullptr;
  testing::FakeSnrEstimator* snr = nullptr;
  testing::FakeVoiceReport* report = nullptr;
  testing::FakePreAmplifier* pre = nullptr;
  testing::FakeDumps* dumps = nullptr;
  testing::FakeWatchdog* watchdog = nullptr;
  testing::FakeStatisticsSource* stats = nullptr;
};

// The neural gain flag makes the AGC manager, "vp" moves it before the
// noise suppressor, "nnVad" adds the neural detector.
const char kLateAgc[] = R"({"qrvGConfigV2":{"nm":true},"AudioPreGainConfig":{"nnVad":true},
    "audioDumpConfig":{"pgdump":true,"vaddump":true}})";
const char kEarlyAgc[] = R"({"qrvGConfigV2":{"nm":true,"vp":true},"AudioPreGainConfig":{"nnVad":true},
    "audioDumpConfig":{"pgdump":true,"vaddump":true}})";

// The capture path's order over every fake, per rate, echo control and AGC
// position, on the second frame after the first initialisation (the first
// frame re-initialises for its format), then the first-frame-only
// statistics start.
TEST(AudioProcessingModuleTest, CaptureStepsRunInOrder) {
  enum Echo { kAbsent, kInactive, kActive };
  struct Case {
    int rate;
    Echo echo;
    bool early;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> head = {"watchdog.Start", "dumps.CaptureInput", "dumps.PreGainInput",
                                         "input_level",    "pre.ApplyGain",      "dumps.PreGainOutput"};
  const std::vector<std::string> tail = {"output_level", "report.Update", "watchdog.Stop", "dumps.CaptureOutput"};
  auto join = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Case cases[] = {
      {16000, kActive, false,
       join({"echo.AnalyzeCapture",
             "agc.AnalyzePreProcess",
             "echo.SetAudioBufferDelay",
             "echo.PreSplitCapture",
             "mono",
             "high_pass",
             "gain.AnalyzeCaptureAudio",
             "ns.AnalyzeCaptureAudio",
             "echo.ProcessCapture",
             "nnvad.ProcessCaptureAudio",
             "dumps.NnVad",
             "pre.UpdatAdaptivePreGain",
             "music.SetBandConversion(00)",
             "music.ProcessCaptureAudio",
             "ns.SetBandFlags(00)",
             "ns.ProcessCaptureAudio",
             "vad.ProcessCaptureAudio",
             "agc.Process",
             "gain.ProcessCaptureAudio",
             "snr.ProcessCaptureAudio"})},
      {48000, kActive, true,
       join({"echo.AnalyzeCapture",
             "agc.AnalyzePreProcess",
             "echo.SetAudioBufferDelay",
             "echo.PreSplitCapture",
             "split",
             "mono",
             "high_pass",
             "gain.AnalyzeCaptureAudio",
             "ns.AnalyzeCaptureAudio",
             "echo.ProcessCapture",
             "nnvad.ProcessCaptureAudio",
             "dumps.NnVad",
             "pre.UpdatAdaptivePreGain",
             "agc.SetVoiceProbability",
             "agc.Process",
             "music.SetBandConversion(11)",
             "music.ProcessCaptureAudio",
             "ns.SetBandFlags(11)",
             "ns.ProcessCaptureAudio",
             "vad.ProcessCaptureAudio",
             "gain.ProcessCaptureAudio",
             "snr.ProcessCaptureAudio",
             "merge"})},
      {32000, kInactive, false,
       join({"agc.AnalyzePreProcess", "split", "high_pass", "gain.AnalyzeCaptureAudio", "ns.AnalyzeCaptureAudio",
             "nnvad.ProcessCaptureAudio", "dumps.NnVad", "pre.UpdatAdaptivePreGain", "music.SetBandConversion(11)",
             "music.ProcessCaptureAudio", "ns.SetBandFlags(11)", "ns.ProcessCaptureAudio", "vad.ProcessCaptureAudio",
             "agc.Process", "gain.ProcessCaptureAudio", "snr.ProcessCaptureAudio", "merge"})},
      {48000, kAbsent, true,
       join({"agc.AnalyzePreProcess", "split", "high_pass", "gain.AnalyzeCaptureAudio", "ns.AnalyzeCaptureAudio",
             "nnvad.ProcessCaptureAudio", "dumps.NnVad", "pre.UpdatAdaptivePreGain", "agc.SetVoiceProbability",
             "agc.Process", "music.SetBandConversion(11)", "music.ProcessCaptureAudio", "ns.SetBandFlags(11)",
             "ns.ProcessCaptureAudio", "vad.ProcessCaptureAudio", "gain.ProcessCaptureAudio", "snr.ProcessCaptureAudio",
             "merge"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " echo " << c.echo << (c.early ? " early" : " late"));
    Rig rig({c.early ? kEarlyAgc : kLateAgc, c.echo != kAbsent});
    ASSERT_TRUE(rig.apm);
    rig.EnableAll(c.echo == kActive);
    webrtc::AudioFrame frame;
    rig.Fill(&frame, c.rate, 2);
    rig.apm->set_stream_delay_ms(40);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    ASSERT_NE(rig.stats, nullptr);
    EXPECT_EQ(rig.log.With("stats.").size(), 1u);
    rig.log.Clear();
    rig.Fill(&frame, c.rate, 2);
    rig.apm->set_stream_delay_ms(40);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    EXPECT_THAT(rig.log.calls, ElementsAreArray(c.steps));
    // Echo control on and no multi-channel fix: the controller sees one
    // channel; off, nothing of it runs.
    if (c.echo == kActive) {
      EXPECT_EQ(rig.echo->capture_channels_seen, 1u);
    }
  }
}

// The voice flag the report gets each frame: the voice detector's under
// "audio_oryx_vad", whatever "nnVad" says; else the SNR estimator's.
TEST(AudioProcessingModuleTest, TheReportTakesTheVoiceDetectorsFlagUnderTheOryxSwitch) {
  struct Case {
    bool oryx;
    bool nn_vad;
    bool detector_voice;
    int snr_voice;
    int expected;
  };
  const Case cases[] = {
      {true, false, true, 0, 1},  {true, false, false, 1, 0}, {true, true, true, 0, 1},
      {false, true, true, 0, 0},  {false, false, false, 1, 1}, {false, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "oryx " << c.oryx << " nnVad " << c.nn_vad << " detector "
                                      << c.detector_voice << " snr " << c.snr_voice);
    Rig::Options options;
    options.mvx = c.nn_vad ? R"({"AudioPreGainConfig":{"nnVad":true}})" : "";
    if (c.oryx) options.switches = {"audio_oryx_vad"};
    Rig rig(options);
    ASSERT_TRUE(rig.apm);
    rig.EnableAll(false);
    ASSERT_TRUE(rig.vad && rig.snr && rig.report);
    rig.vad->has_voice = c.detector_voice;
    rig.snr->voice = c.snr_voice;
    webrtc::AudioFrame frame;
    rig.Fill(&frame, 16000, 1);
    rig.apm->set_stream_delay_ms(40);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    EXPECT_EQ(rig.report->last_voice, c.expected);
  }
}

// Whether the capture output is used, set directly or as the release's
// runtime setting (the transport's way): the suppressor's gate and the gain
// control follow a change only under "captureOutputUsageConfigv2"
// "enable"; the music detector hears every call.
TEST(AudioProcessingModuleTest, CaptureOutputUsedReachesTheMusicDetectorWhateverTheFlag) {
  struct Case {
    bool flag;
    bool runtime_setting;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> followed = {
      "ns.SetProcessGate(0)",      "gain.set_capture_output_used(0)", "music.SetCaptureUsed(0)",
      "music.SetCaptureUsed(0)",   "ns.SetProcessGate(1)",            "gain.set_capture_output_used(1)",
      "music.SetCaptureUsed(1)"};
  const std::vector<std::string> music_only = {"music.SetCaptureUsed(0)", "music.SetCaptureUsed(0)",
                                               "music.SetCaptureUsed(1)"};
  const Case cases[] = {
      {true, false, followed}, {true, true, followed}, {false, false, music_only}, {false, true, music_only}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flag " << c.flag << (c.runtime_setting ? ", runtime setting" : ", direct"));
    Rig::Options options;
    if (c.flag) options.mvx = R"({"captureOutputUsageConfigv2":{"enable":true}})";
    Rig rig(options);
    ASSERT_TRUE(rig.apm);
    webrtc::AudioFrame frame;
    rig.Fill(&frame, 16000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    rig.log.Clear();
    for (bool used : {false, false, true}) {
      if (c.runtime_setting) {
        rig.apm->SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting::CreateCaptureOutputUsedSetting(used));
        rig.Fill(&frame, 16000, 1);
        ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
      } else {
        rig.apm->SetCaptureOutputUsed(used);
      }
    }
    std::vector<std::string> calls;
    for (const std::string& call : rig.log.calls)
      if (call.find("SetProcessGate") != std::string::npos || call.find("capture_output_used") != std::string::npos ||
          call.find("SetCaptureUsed") != std::string::npos)
        calls.push_back(call);
    EXPECT_EQ(calls, c.calls);
  }
}

// A gain-control error ends the frame where it happens: nothing after
// that step runs, the release's entry still answers 0, the counter rises
// and the result is logged at most once a second.
TEST(AudioProcessingModuleTest, AGainControlErrorEndsTheFrame) {
  struct Case {
    bool in_analysis;
    const char* last_step;
  };
  for (const Case& c : {Case{true, "gain.AnalyzeCaptureAudio"}, Case{false, "gain.ProcessCaptureAudio"}}) {
    SCOPED_TRACE(c.last_step);
    Rig rig({kLateAgc});
    rig.EnableAll(true);
    vela::testing::LineRecorder lines;
    (c.in_analysis ? rig.gains[0]->analyze_result : rig.gains[0]->process_result) = -1;
    webrtc::AudioFrame frame;
    rig.Fill(&frame, 48000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), -1);
    EXPECT_EQ(rig.log.calls.back(), c.last_step);
    EXPECT_TRUE(rig.log.With("dumps.CaptureOutput").empty());
    EXPECT_TRUE(rig.log.With("stats.").empty());
    // Through the release's entry: 0 every time, each one counted.
    std::vector<int16_t> samples(480, 100);
    const webrtc::StreamConfig config(48000, 1);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.apm->ProcessStream(samples.data(), config, config, samples.data()), 0);
    EXPECT_EQ(rig.apm->error_count(), 31);
    EXPECT_EQ(rig.apm->last_error(), -1);
    EXPECT_EQ(lines.Count("capture processing result -1"), 1u);
    // The unprocessed input goes out.
    EXPECT_EQ(samples[100], 100);
  }
}

// Formats: processing, split and render rates.
TEST(AudioProcessingModuleTest, ProcessingRatesFollowTheStreams) {
  struct Case {
    int in, out, reverse;
    bool echo;
    int capture, split, render;
  };
  const Case cases[] = {
      {8000, 8000, 8000, false, 16000, 16000, 16000},   {44100, 44100, 16000, false, 48000, 16000, 16000},
      {48000, 48000, 16000, true, 48000, 16000, 48000}, {32000, 48000, 48000, false, 32000, 16000, 48000},
      {48000, 16000, 32000, true, 16000, 16000, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << "/" << c.out << "/" << c.reverse << " echo " << c.echo);
    Rig rig({"", c.echo, false});
    webrtc::ProcessingConfig config;
    config.input_stream() = webrtc::StreamConfig(c.in, 1);
    config.output_stream() = webrtc::StreamConfig(c.out, 1);
    config.reverse_input_stream() = webrtc::StreamConfig(c.reverse, 1);
    config.reverse_output_stream() = webrtc::StreamConfig(c.reverse, 1);
    ASSERT_EQ(rig.apm->Initialize(config), 0);
    EXPECT_EQ(rig.apm->proc_sample_rate_hz(), c.capture);
    EXPECT_EQ(rig.apm->proc_split_sample_rate_hz(), c.split);
    if (c.echo) {
      ASSERT_NE(rig.echo, nullptr);
      EXPECT_EQ(rig.echo->rate_, c.render);
    }
  }
}

// Bad calls: the Part's results from our frame entries and Initialize;
// nothing is changed by a refused format.
TEST(AudioProcessingModuleTest, BadFramesAndFormatsAreRefused) {
  Rig rig({"", true, false});
  EXPECT_EQ(rig.apm->ProcessStream(static_cast<webrtc::AudioFrame*>(nullptr)), -5);
  EXPECT_EQ(rig.apm->ProcessReverseStream(static_cast<webrtc::AudioFrame*>(nullptr)), -5);
  struct Case {
    int rate;
    size_t channels;
    size_t samples;
    int result;
  };
  const Case cases[] = {{44100, 1, 441, -7}, {22050, 2, 220, -7}, {16000, 1, 320, -8},
                        {48000, 2, 160, -8}, {16000, 0, 160, -9}, {8000, 1, 80, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " " << c.channels << " " << c.samples);
    webrtc::AudioFrame frame;
    frame.sample_rate_hz_ = c.rate;
    frame.num_channels_ = c.channels;
    frame.samples_per_channel_ = c.samples;
    frame.mutable_data();
    EXPECT_EQ(rig.apm->ProcessStream(&frame), c.result);
    EXPECT_EQ(rig.apm->ProcessReverseStream(&frame), c.result);
  }
  const int rate_before = rig.apm->proc_sample_rate_hz();
  webrtc::ProcessingConfig config;
  config.input_stream() = webrtc::StreamConfig(48000, 2);
  config.output_stream() = webrtc::StreamConfig(48000, 3);
  EXPECT_EQ(rig.apm->Initialize(config), -9);
  config.input_stream() = webrtc::StreamConfig(48000, 0);
  config.output_stream() = webrtc::StreamConfig(48000, 1);
  EXPECT_EQ(rig.apm->Initialize(config), -9);
  config.input_stream() = webrtc::StreamConfig(0, 1);
  EXPECT_EQ(rig.apm->Initialize(config), -7);
  EXPECT_EQ(rig.apm->proc_sample_rate_hz(), rate_before);
}

// The stream delay's bound is 500 ms, the configuration's "mdd" when the
// controller runs in its extended mode; below 0 is 0.
TEST(AudioProcessingModuleTest, StreamDelayIsBounded) {
  struct Case {
    bool extended;
    int delay;
    int stored;
    int result;
  };
  const Case cases[] = {{false, 700, 500, -13},  {true, 700, 700, 0},  {false, -5, 0, -13}, {true, -5, 0, -13},
                        {true, 2500, 2000, -13}, {false, 500, 500, 0}, {false, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.delay << (c.extended ? " extended" : ""));
    Rig rig({"", true, false});
    ASSERT_NE(rig.echo, nullptr);
    rig.echo->extended = c.extended;
    EXPECT_EQ(rig.apm->set_stream_delay_ms(c.delay), c.result);
    EXPECT_EQ(rig.apm->stream_delay_ms(), c.stored);
  }
}

// Echo controller absent, inactive, active: value query and reset pass
// through only while it runs; a stereo capture keeps both channels
// unless it runs; a re-initialisation with the same settings keeps it.
TEST(AudioProcessingModuleTest, EchoControllerRunsOnlyWhileActive) {
  {
    Rig rig({"", false, false});
    rig.apm->SetEchoControlEnabled(true);
    EXPECT_TRUE(rig.apm->IsEchoControlEnabled());
    EXPECT_EQ(rig.apm->GetEchoControllerValue(), -1);
    webrtc::AudioFrame frame;
    rig.Fill(&frame, 48000, 2);
    EXPECT_EQ(rig.apm->ProcessStream(&frame), 0);
  }
  Rig rig({"", true, false});
  // Both formats first: a format change makes the controller anew.
  webrtc::AudioFrame frame, render;
  rig.Fill(&render, 48000, 2);
  ASSERT_EQ(rig.apm->ProcessReverseStream(&render), 0);
  rig.Fill(&frame, 48000, 2);
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  ASSERT_NE(rig.echo, nullptr);
  EXPECT_EQ(rig.apm->GetEchoControllerValue(), -1);
  rig.apm->ResetEchoController();
  EXPECT_TRUE(rig.log.With("echo.").empty());

  rig.apm->SetEchoControlEnabled(true);
  EXPECT_EQ(rig.apm->GetEchoControllerValue(), 17);
  rig.apm->ResetEchoController();
  rig.Fill(&frame, 48000, 2);
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  rig.Fill(&render, 48000, 2);
  ASSERT_EQ(rig.apm->ProcessReverseStream(&render), 0);
  EXPECT_EQ(rig.echo->capture_channels_seen, 1u);
  for (const char* call : {"echo.ResetController", "echo.AnalyzeCapture", "echo.PreSplitCapture", "echo.ProcessCapture",
                           "echo.AnalyzeRender", "echo.RenderFullBand"})
    EXPECT_EQ(rig.log.With(call).size(), 1u) << call;

  // "init" on: the same settings keep the controller.
  const int made = rig.echo_made;
  rig.echo->answers_settings = true;
  vela::testing::LineRecorder lines;
  ASSERT_EQ(rig.apm->Initialize(), 0);
  EXPECT_EQ(rig.echo_made, made);
  EXPECT_EQ(lines.Count("do nothing."), 1u);
  rig.echo->rate_ = 16000;
  ASSERT_EQ(rig.apm->Initialize(), 0);
  EXPECT_EQ(rig.echo_made, made + 1);
}

// Every entry processes with subnormal results flushed to zero, as the
// release's does (AEC3's filters decaying in render silence otherwise cost
// several times as much), and gives the caller its own mode back; the
// release's kill switch turns it off.
TEST(AudioProcessingModuleTest, EntriesFlushSubnormalsUnlessKilled) {
  using Apm = AudioProcessingModule;
  struct Entry {
    const char* name;
    bool render;
    void (*call)(Apm*);
  };
  static int16_t pcm[480];
  static float samples[480];
  static float* channels[] = {samples};
  static const webrtc::StreamConfig config(48000, 1);
  const Entry entries[] = {
      {"ProcessStream int16", false, [](Apm* a) { ASSERT_EQ(a->ProcessStream(pcm, config, config, pcm), 0); }},
      {"ProcessStream float", false, [](Apm* a) { ASSERT_EQ(a->ProcessStream(channels, config, config, channels), 0); }},
      {"ProcessStream frame", false,
       [](Apm* a) {
         webrtc::AudioFrame f;
         Rig::Fill(&f, 48000, 1);
         ASSERT_EQ(a->ProcessStream(&f), 0);
       }},
      {"ProcessReverseStream int16", true,
       [](Apm* a) { ASSERT_EQ(a->ProcessReverseStream(pcm, config, config, pcm), 0); }},
      {"ProcessReverseStream float", true,
       [](Apm* a) { ASSERT_EQ(a->ProcessReverseStream(channels, config, config, channels), 0); }},
      {"ProcessReverseStream frame", true,
       [](Apm* a) {
         webrtc::AudioFrame f;
         Rig::Fill(&f, 48000, 1);
         ASSERT_EQ(a->ProcessReverseStream(&f), 0);
       }},
      {"AnalyzeReverseStream", true, [](Apm* a) { ASSERT_EQ(a->AnalyzeReverseStream(channels, config), 0); }},
  };
  ASSERT_FALSE(testing::SubnormalsFlushed()) << "the test thread must keep subnormals";
  const char* const trials = webrtc::field_trial::GetFieldTrialString();
  for (bool killed : {false, true}) {
    for (const Entry& e : entries) {
      SCOPED_TRACE(::testing::Message() << e.name << (killed ? ", kill switch" : ""));
      if (killed) webrtc::field_trial::InitFieldTrialsFromString("WebRTC-ApmDenormalDisablerKillSwitch/Enabled/");
      Rig rig({"", true, false});
      webrtc::field_trial::InitFieldTrialsFromString(trials);
      rig.apm->SetEchoControlEnabled(true);
      // Both formats first, so the entry under test makes nothing anew.
      ASSERT_EQ(rig.apm->ProcessReverseStream(pcm, config, config, pcm), 0);
      ASSERT_EQ(rig.apm->ProcessStream(pcm, config, config, pcm), 0);
      ASSERT_NE(rig.echo, nullptr);
      rig.echo->render_flushed = rig.echo->capture_flushed = killed;
      rig.log.Clear();
      e.call(rig.apm.get());
      ASSERT_EQ(rig.log.With(e.render ? "echo.AnalyzeRender" : "echo.ProcessCapture").size(), 1u);
      EXPECT_EQ(e.render ? rig.echo->render_flushed : rig.echo->capture_flushed, !killed);
      EXPECT_FALSE(testing::SubnormalsFlushed()) << "the caller's mode is not restored";
    }
  }
}

// The capture delay line alone delays the output by the configured time,
// zeros first, each channel alike; without "winlpb" it is not made.
TEST(AudioProcessingModuleTest, CaptureDelayLineDelaysTheOutputAlone) {
  struct Case {
    bool winlpb;
    int delay_ms;
    int rate;
    size_t channels;
    size_t delay_samples;
  };
  const Case cases[] = {
      {true, 100, 48000, 2, 4800}, {true, 30, 16000, 1, 480}, {true, 0, 48000, 1, 0}, {false, 100, 48000, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.delay_ms << " ms at " << c.rate << (c.winlpb ? "" : " no winlpb"));
    Rig rig({c.winlpb ? R"({"audioLoopbackConfig":{"winlpb":true}})" : "", false, false});
    rig.apm->SetCaptureDelayMs(c.delay_ms);
    ASSERT_EQ(rig.apm->Initialize(), 0);
    const size_t n = c.rate / 100;
    std::vector<int16_t> in, out;
    for (int f = 0; f < 20; ++f) {
      webrtc::AudioFrame frame;
      rig.Fill(&frame, c.rate, c.channels);
      int16_t* d = frame.mutable_data();
      for (size_t i = 0; i < n; ++i) {
        const int16_t v = static_cast<int16_t>(((f * n + i) % 20000) + 1);
        for (size_t ch = 0; ch < c.channels; ++ch) d[i * c.channels + ch] = static_cast<int16_t>(v + ch);
        in.push_back(v);
      }
      ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
      for (size_t i = 0; i < n; ++i) {
        out.push_back(frame.data()[i * c.channels]);
        if (c.channels > 1) {
          const int16_t second = frame.data()[i * c.channels + 1];
          ASSERT_EQ(second, out.back() == 0 ? 0 : out.back() + 1) << "sample " << out.size();
        }
      }
    }
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], i < c.delay_samples ? 0 : in[i - c.delay_samples]) << "sample " << i;
  }
}

// SetCaptureDelayMs clamps to 0..200 and logs when the value before
// clamping differs from the stored one.
TEST(AudioProcessingModuleTest, CaptureDelayIsClampedAndComparedBeforeClamping) {
  Rig rig({"", false, false});
  vela::testing::LineRecorder lines;
  struct Step {
    int set;
    int stored;
    size_t lines;
  };
  const Step steps[] = {{-5, 0, 1}, {120, 120, 2}, {120, 120, 2}, {500, 200, 3}, {500, 200, 4}, {0, 0, 5}};
  for (const Step& s : steps) {
    EXPECT_EQ(rig.apm->SetCaptureDelayMs(s.set), 0);
    EXPECT_EQ(rig.apm->capture_delay_ms(), s.stored) << s.set;
    EXPECT_EQ(lines.Count("delay ms: "), s.lines) << s.set;
  }
}

// Render mute ramps: fade out over the first muted frame, zeros while
// muted, fade in over the first unmuted one; through our frame entry and
// the release's 16-bit entry, which the engine's transport plays out
// through.
TEST(AudioProcessingModuleTest, RenderMuteFadesOutAndIn) {
  for (bool release_entry : {false, true}) {
    SCOPED_TRACE(release_entry ? "16-bit entry" : "frame entry");
    Rig rig({"", false, false});
    struct Step {
      bool mute;
      int16_t first, last;  // of a frame of 4800s, 480 samples
    };
    const Step steps[] = {{false, 4800, 4800}, {true, 4790, 0}, {true, 0, 0}, {false, 10, 4800}, {false, 4800, 4800}};
    for (const Step& s : steps) {
      rig.apm->SetRenderMute(s.mute);
      webrtc::AudioFrame frame;
      rig.Fill(&frame, 48000, 2, 4800);
      if (release_entry) {
        const webrtc::StreamConfig stream(48000, 2);
        ASSERT_EQ(rig.apm->ProcessReverseStream(frame.data(), stream, stream, frame.mutable_data()), 0);
      } else {
        ASSERT_EQ(rig.apm->ProcessReverseStream(&frame), 0);
      }
      EXPECT_EQ(frame.data()[0], s.first);
      EXPECT_EQ(frame.data()[1], s.first);
      EXPECT_EQ(frame.data()[2 * 479], s.last);
    }
  }
}

// Identity: numbers from one counter, the default name from it.
TEST(AudioProcessingModuleTest, InstancesAreNumberedAndNamed) {
  auto a = AudioProcessingModuleBuilder().SetMvxConfig(std::make_shared<MvxConfig>()).Create();
  auto b = AudioProcessingModuleBuilder().SetMvxConfig(std::make_shared<MvxConfig>()).SetName("capture").Create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->instance_number(), a->instance_number() + 1);
  EXPECT_EQ(a->name(), "audio_processing_i" + std::to_string(a->instance_number()));
  EXPECT_EQ(b->name(), "capture");
}

// The release's entries take any stream format the release's module does:
// every rate and channel count goes through capture and render with every
// stage on (the release's filters check their formats: a mismatch ends
// the process), equal formats come out as they went in while nothing
// processes, and the refused ones give the release's results.
TEST(AudioProcessingModuleTest, ReleaseEntriesTakeAnyStreamFormat) {
  struct Case {
    int in_rate;
    size_t in_channels;
    int out_rate;
    size_t out_channels;
    int result;          // capture
    int reverse_result;  // render: any output channel count
  };
  const Case cases[] = {
      {8000, 1, 8000, 1, 0, 0},    {16000, 2, 16000, 2, 0, 0}, {22050, 1, 22050, 1, 0, 0}, {44100, 2, 44100, 2, 0, 0},
      {96000, 1, 96000, 1, 0, 0},  {48000, 8, 48000, 1, 0, 0}, {48000, 2, 16000, 1, 0, 0}, {16000, 1, 48000, 1, 0, 0},
      {32000, 2, 32000, 3, -9, 0}, {0, 1, 16000, 1, -7, -7},
  };
  for (bool stages : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.in_rate << "x" << c.in_channels << " -> " << c.out_rate << "x"
                                        << c.out_channels << (stages ? " stages" : ""));
      auto mvx = std::make_shared<MvxConfig>();
      AudioProcessingModuleBuilder builder;
      builder.SetMvxConfig(mvx);
      if (stages)
        builder.SetEchoControlFactory(std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), mvx));
      auto apm = builder.Create();
      if (stages) {
        webrtc::AudioProcessing::Config config;
        config.echo_canceller.enabled = true;
        config.noise_suppression.enabled = true;
        config.high_pass_filter.enabled = true;
        config.gain_controller1.enabled = true;
        config.gain_controller2.enabled = true;
        config.transient_suppression.enabled = true;
        config.capture_level_adjustment.enabled = true;
        apm->ApplyConfig(config);
        ApmConfig record = apm->GetApmConfig();
        record.residual_echo_detector.enabled = true;
        record.render_gain.enabled = true;
        apm->ApplyApmConfig(record);
      }
      const webrtc::StreamConfig in(c.in_rate, c.in_channels), out(c.out_rate, c.out_channels);
      std::vector<int16_t> src(std::max<size_t>(in.num_samples(), 1)), dst(std::max<size_t>(out.num_samples(), 1));
      for (int frame = 0; frame < 5; ++frame) {
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(((i * 37 + frame) % 2000) - 1000);
        ASSERT_EQ(apm->ProcessReverseStream(src.data(), in, out, dst.data()), c.reverse_result);
        ASSERT_EQ(apm->ProcessStream(src.data(), in, out, dst.data()), c.result);
        if (c.result == 0 && !stages && c.in_rate == c.out_rate && c.in_channels == c.out_channels) {
          ASSERT_EQ(dst, src);
        }
        // The float entries, deinterleaved, with the same results.
        std::vector<std::vector<float>> fin(c.in_channels, std::vector<float>(in.num_frames(), 100.0f));
        std::vector<std::vector<float>> fout(std::max<size_t>(c.out_channels, 1),
                                             std::vector<float>(std::max<size_t>(out.num_frames(), 1)));
        std::vector<const float*> fin_p;
        std::vector<float*> fout_p;
        for (auto& ch : fin) fin_p.push_back(ch.data());
        for (auto& ch : fout) fout_p.push_back(ch.data());
        ASSERT_EQ(apm->ProcessReverseStream(fin_p.data(), in, out, fout_p.data()), c.reverse_result);
        ASSERT_EQ(apm->ProcessStream(fin_p.data(), in, out, fout_p.data()), c.result);
      }
    }
  }
}

// Our record: an identical one calls nothing, each changed field runs its
// own step and no other.
TEST(AudioProcessingModuleTest, ApplyApmConfigRunsTheStepOfEachChangedField) {
  struct Case {
    const char* field;
    std::function<void(ApmConfig&)> change;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> ns = {"ns.Enable", "ns.SetEnhanced", "ns.set_level"};
  const Case cases[] = {
      {"nothing", [](ApmConfig&) {}, {}},
      {"high_pass_filter", [](ApmConfig& c) { c.high_pass_filter.enabled = true; }, {"apply.high_pass_filter"}},
      {"noise_suppression.enabled", [](ApmConfig& c) { c.noise_suppression.enabled = true; }, ns},
      {"noise_suppression.type", [](ApmConfig& c) { c.noise_suppression.type = 1; }, ns},
      {"noise_suppression.level", [](ApmConfig& c) { c.noise_suppression.level = 3; }, ns},
      {"gain_control", [](ApmConfig& c) { c.gain_control.enabled = true; }, {"gain.Enable"}},
      {"voice_detection", [](ApmConfig& c) { c.voice_detection.enabled = true; }, {"vad.Enable", "vad.set_likelihood"}},
      {"render_gain", [](ApmConfig& c) { c.render_gain.enabled = true; }, {"apply.render_gain"}},
      {"gain_controller2", [](ApmConfig& c) { c.gain_controller2.enabled = true; }, {"apply.gain_controller2"}},
      {"pre_amplifier.fixed_gain_factor",
       [](ApmConfig& c) { c.pre_amplifier.fixed_gain_factor = 2.0f; },
       {"apply.pre_amplifier"}},
      {"snr_level", [](ApmConfig& c) { c.snr_level.enabled = true; }, {"snr.Initialize"}},
      {"voice_report", [](ApmConfig& c) { c.voice_report.enabled = true; }, {"report.SetEnabled(1)"}},
      {"music_detection", [](ApmConfig& c) { c.music_detection.enabled = true; }, {"music.Enable"}},
      // Stored, read where they act.
      {"echo_control", [](ApmConfig& c) { c.echo_control.enabled = true; }, {}},
      {"timing_check", [](ApmConfig& c) { c.timing_check.enabled = true; }, {}},
      {"residual_echo_detector", [](ApmConfig& c) { c.residual_echo_detector.enabled = true; }, {}},
      {"apm_property.scenario", [](ApmConfig& c) { c.apm_property.scenario = 2; }, {}},
      {"capture_levels", [](ApmConfig& c) { c.capture_levels.enabled = true; }, {}},
      {"render_multi_channel", [](ApmConfig& c) { c.render_multi_channel.enabled = false; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Rig rig({kLateAgc});
    webrtc::AudioFrame frame;
    rig.Fill(&frame, 48000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    rig.log.Clear();
    ApmConfig config = rig.apm->GetApmConfig();
    c.change(config);
    rig.apm->ApplyApmConfig(config);
    EXPECT_THAT(rig.log.calls, ElementsAreArray(c.calls));
    EXPECT_EQ(rig.apm->GetApmConfig(), config);
    EXPECT_EQ(rig.apm->IsEchoControlEnabled(), config.echo_control.enabled);
  }
  // statistics.enabled: the per-frame statistics follow it, the source is
  // made once.
  Rig rig({kLateAgc});
  ApmConfig config = rig.apm->GetApmConfig();
  config.statistics.enabled = true;
  rig.apm->ApplyApmConfig(config);
  EXPECT_TRUE(rig.apm->GetApmConfig().apm_statistic_get.enabled);
  ASSERT_NE(rig.stats, nullptr);
  testing::FakeStatisticsSource* const first = rig.stats;
  config = rig.apm->GetApmConfig();
  config.statistics.enabled = false;
  rig.apm->ApplyApmConfig(config);
  config.statistics.enabled = true;
  rig.apm->ApplyApmConfig(config);
  EXPECT_EQ(rig.stats, first);
}

// The release's record: what it maps is applied, what we cannot run is
// logged once and reported as set, and writing back what GetConfig
// reports changes nothing: no submodule call with the refine switch, only
// the switches re-applied without it, no re-initialisation either way.
TEST(AudioProcessingModuleTest, ReleaseConfigRoundTripChangesNothing) {
  for (bool refine : {true, false}) {
    SCOPED_TRACE(refine ? "refine" : "no refine");
    Rig rig({kLateAgc});
    if (refine) rig.mvx->UpdateGrayConfig("enable_audio_config_refine", true);
    vela::testing::LineRecorder lines;
    webrtc::AudioProcessing::Config config = rig.apm->GetConfig();
    config.noise_suppression.enabled = true;
    config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kVeryHigh;
    config.high_pass_filter.enabled = true;
    config.gain_controller1.enabled = true;
    config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kFixedDigital;
    config.gain_controller1.target_level_dbfs = 7;
    config.gain_controller1.compression_gain_db = 12;
    config.gain_controller1.enable_limiter = false;
    config.gain_controller2.enabled = true;
    config.pre_amplifier.enabled = true;
    config.pre_amplifier.fixed_gain_factor = 1.5f;
    config.transient_suppression.enabled = true;
    config.capture_level_adjustment.enabled = true;
    config.pipeline.multi_channel_capture = true;
    config.echo_canceller.export_linear_aec_output = true;
    rig.apm->ApplyConfig(config);
    const ApmConfig record = rig.apm->GetApmConfig();
    EXPECT_TRUE(record.noise_suppression.enabled);
    EXPECT_EQ(record.noise_suppression.level, 3);
    EXPECT_TRUE(record.high_pass_filter.enabled && record.gain_control.enabled && record.gain_controller2.enabled);
    EXPECT_EQ(record.pre_amplifier.fixed_gain_factor, 1.5f);
    EXPECT_EQ(rig.gains[0]->mode_, GainControl::kFixedDigital);
    EXPECT_EQ(rig.gains[0]->target, 7);
    EXPECT_EQ(rig.gains[0]->compression, 12);
    EXPECT_FALSE(rig.gains[0]->limiter);
    EXPECT_EQ(lines.Count("pipeline.multi_channel_capture: not supported by this audio processing"), 1u);
    EXPECT_EQ(lines.Count("echo_canceller.export_linear_aec_output: not supported by this audio processing"), 1u);
    const std::string reported = rig.apm->GetConfig().ToString();
    EXPECT_EQ(reported, config.ToString());

    webrtc::AudioFrame frame;
    rig.Fill(&frame, 48000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    rig.log.Clear();
    rig.apm->ApplyConfig(rig.apm->GetConfig());
    const std::vector<std::string> expected =
        refine ? std::vector<std::string>{}
               : std::vector<std::string>{"ns.Enable",   "ns.SetEnhanced", "ns.set_level",
                                          "gain.Enable", "vad.Enable",     "vad.set_likelihood"};
    EXPECT_THAT(rig.log.calls, ElementsAreArray(expected));
    EXPECT_EQ(rig.apm->GetApmConfig(), record);
    EXPECT_EQ(rig.apm->GetConfig().ToString(), reported);
    EXPECT_EQ(lines.Count("not supported by this audio processing"), 2u);
    rig.log.Clear();
    rig.Fill(&frame, 48000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    EXPECT_TRUE(rig.log.With("ns.Initialize").empty());
  }
}

// A model-path update re-initialises the module at the next frame, and a
// frame while the configuration is locked (an update running) goes on
// without waiting, picking the update up at a later frame.
TEST(AudioProcessingModuleTest, ConfigurationUpdatesReachTheNextFrameWithoutWaiting) {
  Rig rig({kLateAgc});
  webrtc::AudioFrame frame;
  rig.Fill(&frame, 48000, 1);
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  rig.Fill(&frame, 48000, 1);
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  rig.log.Clear();
  {
    vela::testing::LineRecorder lines;
    rig.mvx->UpdateClientAudioConfig(R"({"modelPath":"/models/a"})");
    rig.Fill(&frame, 48000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    EXPECT_EQ(rig.log.With("ns.Initialize4").size(), 1u);
    EXPECT_EQ(lines.Count("model_path: /models/a"), 1u);
    rig.log.Clear();
    rig.Fill(&frame, 48000, 1);
    ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
    EXPECT_TRUE(rig.log.With("ns.Initialize4").empty());
  }

  // An update, then the configuration held by another thread.
  rig.mvx->UpdateClientAudioConfig(R"({"modelPath":"/models/b"})");
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    rig.mvx->WithLock([&](MvxConfig&) {
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  rig.log.Clear();
  auto done = std::async(std::launch::async, [&] {
    webrtc::AudioFrame f;
    rig.Fill(&f, 48000, 1);
    return rig.apm->ProcessStream(&f);
  });
  const bool in_time = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_TRUE(in_time) << "the frame waited on the configuration's lock";
  EXPECT_EQ(done.get(), 0);
  EXPECT_TRUE(rig.log.With("ns.Initialize4").empty());
  rig.Fill(&frame, 48000, 1);
  ASSERT_EQ(rig.apm->ProcessStream(&frame), 0);
  EXPECT_EQ(rig.log.With("ns.Initialize4").size(), 1u);
}

// Real components from here on: the module as the engine builds it.

// Echo of white noise, 10 ms late at half the level: the capture's level
// in the last second against the echo's, echo control on (through the
// release's configuration) and off.
double EchoReductionDb(AudioProcessingModule* apm, bool echo_on) {
  webrtc::AudioProcessing::Config config = apm->GetConfig();
  config.echo_canceller.enabled = echo_on;
  apm->ApplyConfig(config);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<int16_t> far(480 * 501, 0);
  for (size_t i = 480; i < far.size(); ++i) far[i] = static_cast<int16_t>(std::clamp(noise(random), -32000.f, 32000.f));
  double in = 0, out = 0;
  const webrtc::StreamConfig stream(48000, 1);
  for (int f = 1; f <= 500; ++f) {
    std::vector<int16_t> render(far.begin() + 480 * f, far.begin() + 480 * (f + 1));
    EXPECT_EQ(apm->ProcessReverseStream(render.data(), stream, stream, render.data()), 0);
    std::vector<int16_t> capture(480);
    for (size_t i = 0; i < 480; ++i) capture[i] = static_cast<int16_t>(far[480 * (f - 1) + i] / 2);
    const std::vector<int16_t> input = capture;
    apm->set_stream_delay_ms(10);
    EXPECT_EQ(apm->ProcessStream(capture.data(), stream, stream, capture.data()), 0);
    if (f > 400) {
      for (size_t i = 0; i < 480; ++i) {
        in += static_cast<double>(input[i]) * input[i];
        out += static_cast<double>(capture[i]) * capture[i];
      }
    }
  }
  return 10.0 * std::log10(in / std::max(out, 1.0));
}

// "ver" 4 gives AEC4, "ver" 3 the release's AEC3 through our factory;
// without a factory the release's configuration still turns echo control
// on with the release's AEC3. Each removes the echo while on and leaves
// the capture alone while off.
TEST(AudioProcessingModuleRealTest, EchoControlFromTheFactoryOrTheReleasesAec3) {
  struct Case {
    const char* name;
    const char* mvx;
    bool factory;
    const char* created;  // logged by the factory, or nothing
    // The value query while on: AEC4 answers -1, the AEC3 wrapper (the
    // factory's or the module's own) its ultrasonic coarse delay (-3: none,
    // as "ultrasonicConfig" is off).
    int value;
  };
  const Case cases[] = {{"aec4", R"({"qrvAecConfigV2":{"ver":4}})", true, "Create AEC4", -1},
                        {"aec3", R"({"qrvAecConfigV2":{"ver":3}})", true, "Create AEC3", -3},
                        {"release aec3", "", false, nullptr, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool on : {false, true}) {
      auto mvx = std::make_shared<MvxConfig>();
      if (*c.mvx) mvx->UpdatePreloadConfig(c.mvx);
      AudioProcessingModuleBuilder builder;
      builder.SetMvxConfig(mvx);
      if (c.factory)
        builder.SetEchoControlFactory(std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), mvx));
      vela::testing::LineRecorder lines;
      auto apm = builder.Create();
      ASSERT_TRUE(apm);
      const double reduction = EchoReductionDb(apm.get(), on);
      RecordProperty(std::string(c.name) + (on ? "_on" : "_off"), std::to_string(reduction));
      if (on) {
        EXPECT_GT(reduction, 15.0);
        EXPECT_TRUE(apm->IsEchoControlEnabled());
        EXPECT_EQ(apm->GetEchoControllerValue(), c.value);
        if (c.created) {
          EXPECT_GE(lines.Count(c.created), 1u);
        }
        EXPECT_EQ(lines.Count("echo_canceller.enabled: echo control on"), 1u);
      } else {
        EXPECT_NEAR(reduction, 0.0, 0.01);
      }
    }
  }
}

// "ultrasonicConfig" on, through the module and the factory's AEC3 at
// 48 kHz: a far talker below 8 kHz carries the probe at 1.7 s (inside the
// estimator's window after its 1.5 s warm-up), the echo comes 700 ms late.
// The module's value query gives the coarse delay in full-band samples
// (-3 before); its reset forgets it at once, and the next probe, a full
// warm-up and window later, gives it again.
TEST(AudioProcessingModuleRealTest, UltrasonicCoarseDelayThroughTheModule) {
  constexpr int kEcho = 33600;  // 700 ms
  auto mvx = std::make_shared<MvxConfig>();
  mvx->WithLock([](MvxConfig& c) { c.ultrasonic_config_.enable = true; });
  AudioProcessingModuleBuilder builder;
  builder.SetMvxConfig(mvx);
  builder.SetEchoControlFactory(std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), mvx));
  auto apm = builder.Create();
  ASSERT_TRUE(apm);
  webrtc::AudioProcessing::Config config = apm->GetConfig();
  config.echo_canceller.enabled = true;
  apm->ApplyConfig(config);

  constexpr size_t kFrame = 480;
  constexpr int kFrames = 700;
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> far(kFrame * kFrames + kEcho, 0.0f);
  float low = 0.0f;
  for (size_t i = kEcho; i < far.size(); ++i) {
    low += 0.3f * (noise(random) - low);  // about 4 kHz
    far[i] = 3000.0f * low;
  }
  const auto sweep = UltrasonicSweep();
  // The probe at 1.7 s, and again at 4.7 s, after the reset at 3.2 s (the
  // window then closes at 6.2 s).
  for (size_t at : {size_t{170}, size_t{470}}) {
    for (size_t i = 0; i < sweep.size(); ++i)
      far[kEcho + kFrame * at + i] += static_cast<float>(static_cast<int16_t>(static_cast<float>(sweep[i]) * 0.3f));
  }
  const webrtc::StreamConfig stream(48000, 1);
  std::vector<int> value;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<int16_t> render(kFrame), capture(kFrame);
    for (size_t i = 0; i < kFrame; ++i) {
      const size_t n = kEcho + kFrame * static_cast<size_t>(f) + i;
      render[i] = static_cast<int16_t>(std::clamp(far[n], -32000.0f, 32000.0f));
      capture[i] = static_cast<int16_t>(std::clamp(0.5f * far[n - kEcho] + 3.0f * noise(random), -32000.0f, 32000.0f));
    }
    ASSERT_EQ(apm->ProcessReverseStream(render.data(), stream, stream, render.data()), 0);
    ASSERT_EQ(apm->ProcessStream(capture.data(), stream, stream, capture.data()), 0);
    if (f == 320) apm->ResetEchoController();
    value.push_back(apm->GetEchoControllerValue());
  }
  printf("value at 3.1 s %d, after the reset %d, at 6.4 s %d (echo %d)\n", value[310], value[320], value[640], kEcho);
  EXPECT_EQ(value[290], -3) << "before the window closes";
  EXPECT_NEAR(value[310], kEcho, 3 * 64 * 4);
  EXPECT_EQ(value[320], -3) << "the reset forgets it";
  EXPECT_EQ(value[610], -3) << "a full warm-up and window after the reset";
  EXPECT_NEAR(value[640], kEcho, 3 * 64 * 4);
}

// The noise suppressor of the engine's module, the proxy's choice or the
// single class: white noise loses at least 6 dB once it is on, and goes
// through unchanged while it is off.
TEST(AudioProcessingModuleRealTest, NoiseSuppressionReducesNoiseWhenOn) {
  struct Case {
    const char* name;
    const char* mvx;
  };
  for (const Case& c : {Case{"proxy", ""}, Case{"single class", R"({"nsProxyConfig":{"proxy":false}})"}}) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (on ? " on" : " off"));
      auto mvx = std::make_shared<MvxConfig>();
      if (*c.mvx) mvx->UpdateConfig(c.mvx);
      auto apm = AudioProcessingModuleBuilder().SetMvxConfig(mvx).Create();
      ASSERT_NE(apm->noise_suppression(), nullptr);
      webrtc::AudioProcessing::Config config = apm->GetConfig();
      config.noise_suppression.enabled = on;
      config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
      apm->ApplyConfig(config);
      std::mt19937 random(3);
      std::normal_distribution<float> noise(0.0f, 2000.0f);
      double in = 0, out = 0;
      for (int f = 0; f < 300; ++f) {
        webrtc::AudioFrame frame;
        Rig::Fill(&frame, 48000, 1);
        int16_t* d = frame.mutable_data();
        std::vector<int16_t> input(480);
        for (size_t i = 0; i < 480; ++i) d[i] = input[i] = static_cast<int16_t>(noise(random));
        ASSERT_EQ(apm->ProcessStream(&frame), 0);
        if (f >= 200) {
          for (size_t i = 0; i < 480; ++i) {
            in += static_cast<double>(input[i]) * input[i];
            out += static_cast<double>(frame.data()[i]) * frame.data()[i];
          }
        }
      }
      const double reduction = 10.0 * std::log10(in / std::max(out, 1.0));
      RecordProperty(std::string(c.name) + (on ? "_on" : "_off"), std::to_string(reduction));
      if (on) {
        EXPECT_GT(reduction, 6.0);
      } else {
        EXPECT_EQ(reduction, 0.0);
      }
    }
  }
}

// The experimental AGC (on from the start, as in the release's record)
// sets the digital stage up its own way (fixed digital, "agcConfig"'s
// target when it is enabled, else the release's 2 dB; 7 dB) while
// GetConfig reports the record's gain settings as set; switched off, the
// record's settings run again, and on again the manager's.
TEST(AudioProcessingModuleRealTest, TheGainSettingsAreTheRecordsWithoutTheManager) {
  using Gc1 = webrtc::AudioProcessing::Config::GainController1;
  struct Setting {
    const char* mvx;
    int manager_target;
  };
  for (const Setting& setting : {Setting{"", 6}, Setting{R"({"agcConfig":{"enable":false}})", 2}}) {
    SCOPED_TRACE(*setting.mvx ? setting.mvx : "defaults");
    auto apm = AudioProcessingModuleBuilder().SetMvxConfig(testing::TestConfig(setting.mvx)).Create();
    ASSERT_TRUE(apm);
    webrtc::AudioProcessing::Config config = apm->GetConfig();
    EXPECT_TRUE(config.gain_controller1.analog_gain_controller.enabled);
    config.gain_controller1.enabled = true;
    config.gain_controller1.mode = Gc1::kAdaptiveAnalog;
    config.gain_controller1.target_level_dbfs = 4;
    config.gain_controller1.compression_gain_db = 10;
    struct Step {
      bool manager;
      int mode, target, compression;  // of the gain control that runs
    };
    const Step steps[] = {{true, GainControl::kFixedDigital, setting.manager_target, 7},
                          {false, GainControl::kAdaptiveAnalog, 4, 10},
                          {true, GainControl::kFixedDigital, setting.manager_target, 7}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.manager ? "manager" : "no manager");
      config.gain_controller1.analog_gain_controller.enabled = s.manager;
      apm->ApplyConfig(config);
      webrtc::AudioFrame frame;
      Rig::Fill(&frame, 48000, 1);
      apm->set_stream_analog_level(128);  // the analog modes need it
      ASSERT_EQ(apm->ProcessStream(&frame), 0);
      EXPECT_EQ(apm->gain_control()->mode(), s.mode);
      EXPECT_EQ(apm->gain_control()->target_level_dbfs(), s.target);
      EXPECT_EQ(apm->gain_control()->compression_gain_db(), s.compression);
      EXPECT_EQ(apm->GetConfig().ToString(), config.ToString()) << "what GetConfig reports";
    }
  }
}

// AECM (mobile mode): a frame without a stream delay ends with -11, the
// release's entry answering 0 and counting it; with one it runs.
TEST(AudioProcessingModuleRealTest, MobileModeNeedsTheStreamDelay) {
  std::vector<std::string> steps;
  SubmoduleMakers makers;
  makers.step_trace = [&steps](const char* step) { steps.push_back(step); };
  auto apm = AudioProcessingModuleBuilder()
                 .SetMvxConfig(std::make_shared<MvxConfig>())
                 .SetSubmoduleMakers(std::move(makers))
                 .Create();
  webrtc::AudioProcessing::Config config = apm->GetConfig();
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = true;
  apm->ApplyConfig(config);
  EXPECT_FALSE(apm->IsEchoControlEnabled());
  webrtc::AudioFrame frame;
  Rig::Fill(&frame, 16000, 1);
  EXPECT_EQ(apm->ProcessStream(&frame), -11);
  std::vector<int16_t> samples(160, 500);
  const webrtc::StreamConfig stream(16000, 1);
  EXPECT_EQ(apm->ProcessStream(samples.data(), stream, stream, samples.data()), 0);
  EXPECT_EQ(apm->error_count(), 2);
  EXPECT_EQ(apm->last_error(), -11);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("aecm")), 0);
  for (int i = 0; i < 3; ++i) {
    Rig::Fill(&frame, 16000, 1);
    ASSERT_EQ(apm->ProcessReverseStream(&frame), 0);
    apm->set_stream_delay_ms(20);
    Rig::Fill(&frame, 16000, 1);
    EXPECT_EQ(apm->ProcessStream(&frame), 0);
  }
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("aecm")), 3);
  EXPECT_EQ(apm->error_count(), 2);
}

// The release's capture level adjustment: its pre-gain before everything
// (the recording volume's runtime setting), its post-gain at the end; it
// makes the module write its output even with nothing else on.
TEST(AudioProcessingModuleRealTest, CaptureLevelAdjustmentScalesTheOutput) {
  auto apm = AudioProcessingModuleBuilder().SetMvxConfig(std::make_shared<MvxConfig>()).Create();
  webrtc::AudioProcessing::Config config = apm->GetConfig();
  config.capture_level_adjustment.enabled = true;
  config.capture_level_adjustment.pre_gain_factor = 2.0f;
  config.capture_level_adjustment.post_gain_factor = 1.5f;
  apm->ApplyConfig(config);
  // A gain change ramps over one frame; the frame's last sample has it.
  struct Step {
    float runtime_pre_gain;  // 0: none
    int16_t last;
    int16_t first;  // -1: within the ramp
  };
  for (const Step& s : {Step{0.0f, 3000, -1}, Step{0.0f, 3000, 3000}, Step{0.5f, 750, -1}, Step{0.0f, 750, 750}}) {
    if (s.runtime_pre_gain > 0)
      apm->SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting::CreateCapturePreGain(s.runtime_pre_gain));
    webrtc::AudioFrame frame;
    Rig::Fill(&frame, 48000, 2, 1000);
    ASSERT_EQ(apm->ProcessStream(&frame), 0);
    EXPECT_EQ(frame.data()[2 * 479 + 1], s.last);
    // The handled gain is the configuration's.
    EXPECT_FLOAT_EQ(apm->GetConfig().capture_level_adjustment.pre_gain_factor, s.last / 1500.0f);
    if (s.first >= 0) {
      EXPECT_EQ(frame.data()[0], s.first);
    }
  }
}

// Capture and render on their threads while a third applies records, the
// release's configuration and the setters for `run`: every frame is
// processed (no lock waits for ever, no release check fires) and each thread
// moves on.
void CaptureRenderAndSettersBeside(std::chrono::milliseconds run) {
  auto mvx = std::make_shared<MvxConfig>();
  mvx->UpdatePreloadConfig(R"({"qrvAecConfigV2":{"ver":4},"audioLoopbackConfig":{"winlpb":true}})");
  auto apm = AudioProcessingModuleBuilder()
                 .SetMvxConfig(mvx)
                 .SetEchoControlFactory(std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), mvx))
                 .Create();
  testing::ThreeThreadCounts counts;
  ASSERT_NO_FATAL_FAILURE(testing::RunBesideCaptureAndRender(
      apm.get(), [](webrtc::AudioFrame* frame, int n) { Rig::Fill(frame, n % 50 < 25 ? 48000 : 16000, 2, 1000); },
      [](webrtc::AudioFrame* frame, int n) { Rig::Fill(frame, 48000, n % 40 < 20 ? 1 : 2, 500); },
      [&](int i) {
        ApmConfig record = apm->GetApmConfig();
        record.noise_suppression.level = i % 4;
        record.high_pass_filter.enabled = i % 3 == 0;
        record.render_gain.enabled = i % 5 == 0;
        record.gain_control.enabled = i % 2 == 0;
        apm->ApplyApmConfig(record);
        webrtc::AudioProcessing::Config config = apm->GetConfig();
        config.echo_canceller.enabled = i % 7 != 0;
        config.gain_controller2.enabled = i % 2 == 1;
        config.capture_level_adjustment.enabled = i % 3 == 1;
        config.transient_suppression.enabled = i % 4 == 1;
        apm->ApplyConfig(config);
        apm->SetEchoControlEnabled(i % 6 != 0);
        apm->SetCaptureDelayMs(i % 4 * 20);
        apm->SetRenderMute(i % 9 == 0);
        apm->SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting::CreateCapturePreGain(1.0f + i % 3));
        apm->GetStatistics();
        apm->GetEchoControllerValue();
        if (i % 10 == 0) apm->Initialize();
      },
      &counts, [&](int result) { return result == 0 || apm->last_error() == -11; }, run));
  EXPECT_EQ(counts.failures, 0);
  EXPECT_GT(counts.captured, 50);
  EXPECT_GT(counts.rendered, 50);
  EXPECT_GT(counts.applied, 20);
}

TEST(AudioProcessingModuleRealTest, CaptureRenderAndSettersOnThreeThreads) {
  CaptureRenderAndSettersBeside(std::chrono::milliseconds(1500));
}

// The same for a minute: what a sanitizer run's soak gives the interleavings.
TEST(AudioProcessingModuleSoakTest, CaptureRenderAndSettersOnThreeThreadsForAMinute) {
  CaptureRenderAndSettersBeside(std::chrono::seconds(60));
}

// A neural suppressor as the contract has it: each operation under the
// module's lock and its state in plain fields, so a call the module or the
// proxy makes outside the lock beside the capture is a race the sanitizer
// reports. It counts the frames it processed.
class LockedNeuralSuppressor : public webrtc::NoiseSuppression {
 public:
  LockedNeuralSuppressor(std::recursive_mutex* lock, std::atomic<int>* frames) : lock_(lock), frames_(frames) {}
  int Initialize(size_t channels, int rate) override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    channels_ = channels;
    rate_ = rate;
    return 0;
  }
  int Initialize(size_t channels, int rate, bool, const char*) override { return Initialize(channels, rate); }
  void AnalyzeCaptureAudio(webrtc::AudioBuffer*) override { Touch(); }
  void AnalyzeFullBand(webrtc::AudioBuffer*) override { Touch(); }
  void ProcessCaptureAudio(webrtc::AudioBuffer* audio) override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    if (enabled_ && gate_ && audio->num_channels() == channels_) frames_->fetch_add(1);
  }
  bool WantsFullBandAnalysis() const override { return false; }
  int Enable(bool enable) override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    enabled_ = enable;
    return 0;
  }
  bool is_enabled() const override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return enabled_;
  }
  int SetEnhanced(bool) override { return 0; }
  bool is_enhanced() const override { return true; }
  void ForceDsp(bool) override {}
  int SetBandFlags(bool split_after, bool merge_before) override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    flags_ = split_after + 2 * merge_before;
    return 0;
  }
  int set_level(Level level) override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    level_ = level;
    return 0;
  }
  int set_level_clamped(int level) override { return set_level(static_cast<Level>(std::clamp(level, 0, 3))); }
  Level level() const override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return level_;
  }
  float speech_probability() const override { return -1.0f; }
  std::vector<float> NoiseEstimate() const override { return {}; }
  void SetProcessGate(bool open) override {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    gate_ = open;
  }

 private:
  void Touch() {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    ++analysed_;
  }
  std::recursive_mutex* const lock_;
  std::atomic<int>* const frames_;
  size_t channels_ = 0;
  int rate_ = 0;
  int analysed_ = 0;
  int flags_ = 0;
  bool enabled_ = false;
  bool gate_ = true;
  Level level_ = kModerate;
};

// A music detector with no lock of its own: the module calls it only under
// its capture lock, the setters' Enable included.
class UnlockedMusicDetector : public MusicDetector {
 public:
  int Initialize(size_t channels, int rate) override {
    channels_ = channels;
    rate_ = rate;
    return 0;
  }
  int ProcessCaptureAudio(AudioBufferExt*) override {
    if (enabled_) ++frames_;
    return 0;
  }
  float ProcessFrame(const int16_t*, size_t) override { return 0.0f; }
  int Enable(bool enable) override {
    enabled_ = enable;
    return 0;
  }
  bool is_enabled() const override { return enabled_; }
  int SetBandConversion(bool split_after, bool merge_before) override {
    flags_ = split_after + 2 * merge_before;
    return 0;
  }
  void SetCaptureUsed(bool used) override { used_ = used; }
  int frames() const { return frames_; }

 private:
  size_t channels_ = 0;
  int rate_ = 0;
  int flags_ = 0;
  int frames_ = 0;
  bool enabled_ = false;
  bool used_ = true;
};

// Capture and render run on their threads while a third switches enhanced
// suppression and forced signal processing through the module's suppressor
// (the proxy, replacing the neural suppressor and signal processing under
// the running capture), music detection, and the release's configuration.
// Every frame is processed, both suppressor families ran, the detector saw
// frames, and the last settings hold. The sanitizer trees run it for races.
TEST(AudioProcessingModuleRealTest, SuppressorMusicAndConfigurationSettersBesideCaptureAndRender) {
  std::atomic<int> neural_frames{0};
  const NeuralSuppressorMakers installed = InstalledNeuralSuppressorMakers();
  InstallNeuralSuppressorMakers(
      {nullptr, [&](std::recursive_mutex* lock, const std::shared_ptr<MvxConfig>&) -> std::unique_ptr<webrtc::NoiseSuppression> {
         return std::make_unique<LockedNeuralSuppressor>(lock, &neural_frames);
       }});
  auto mvx = std::make_shared<MvxConfig>();
  mvx->UpdatePreloadConfig(R"({"nsProxyConfig":{"proxy":true},"qrvAecConfigV2":{"ver":4}})");
  UnlockedMusicDetector* music = nullptr;
  SubmoduleMakers makers;
  makers.music_detector = [&] {
    auto made = std::make_unique<UnlockedMusicDetector>();
    music = made.get();
    return made;
  };
  auto apm = AudioProcessingModuleBuilder()
                 .SetMvxConfig(mvx)
                 .SetSubmoduleMakers(std::move(makers))
                 .SetEchoControlFactory(std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), mvx))
                 .Create();
  auto* proxy = dynamic_cast<NoiseSuppressionProxy*>(apm->noise_suppression());
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(music, nullptr);
  webrtc::AudioProcessing::Config base = apm->GetConfig();
  base.noise_suppression.enabled = true;
  base.echo_canceller.enabled = true;
  apm->ApplyConfig(base);

  std::atomic<int> choices_seen{0};
  testing::ThreeThreadCounts counts;
  ASSERT_NO_FATAL_FAILURE(testing::RunBesideCaptureAndRender(
      apm.get(),
      [](webrtc::AudioFrame* frame, int n) { Rig::Fill(frame, 48000, 2, static_cast<int16_t>(1000 + n % 200)); },
      [](webrtc::AudioFrame* frame, int) { Rig::Fill(frame, 48000, 2, 500); },
      [&](int i) {
        switch (i % 4) {
          case 0: apm->noise_suppression()->SetEnhanced(i % 8 == 0); break;
          case 1: apm->noise_suppression()->ForceDsp(i % 3 == 0); break;
          case 2: apm->SetMusicDetectionEnabled(i % 6 != 2); break;
          case 3: {
            webrtc::AudioProcessing::Config config = base;
            config.noise_suppression.level =
                static_cast<webrtc::AudioProcessing::Config::NoiseSuppression::Level>(i % 4);
            config.echo_canceller.enabled = i % 7 != 3;
            config.high_pass_filter.enabled = i % 5 == 3;
            apm->ApplyConfig(config);
            break;
          }
        }
        choices_seen.fetch_or(1 << static_cast<int>(proxy->choice()));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      },
      &counts));
  InstallNeuralSuppressorMakers(installed);
  EXPECT_EQ(counts.failures, 0);
  EXPECT_GT(counts.captured, 50);
  EXPECT_GT(counts.rendered, 50);
  EXPECT_GT(counts.applied, 20);
  using Choice = NoiseSuppressionProxy::Choice;
  EXPECT_NE(choices_seen.load() & (1 << static_cast<int>(Choice::kNnMask)), 0);
  EXPECT_NE(choices_seen.load() & (1 << static_cast<int>(Choice::kDsp)), 0);
  EXPECT_GT(neural_frames.load(), 0);
  EXPECT_GT(music->frames(), 0);

  // The last settings win, on this thread now; the release's configuration
  // too (the loop's last one may have left echo control or the suppressor's
  // level elsewhere).
  apm->ApplyConfig(base);
  apm->noise_suppression()->ForceDsp(false);
  apm->noise_suppression()->SetEnhanced(true);
  apm->SetMusicDetectionEnabled(false);
  webrtc::AudioFrame frame;
  Rig::Fill(&frame, 48000, 2);
  apm->set_stream_delay_ms(40);
  ASSERT_EQ(apm->ProcessStream(&frame), 0);
  EXPECT_EQ(proxy->choice(), Choice::kNnMask);
  EXPECT_TRUE(proxy->is_enhanced());
  EXPECT_FALSE(apm->GetApmConfig().music_detection.enabled);
  EXPECT_FALSE(music->is_enabled());
  const int neural = neural_frames.load();
  ASSERT_EQ(apm->ProcessStream(&frame), 0);
  EXPECT_EQ(neural_frames.load(), neural + 1);
}

}  // namespace
}  // namespace vela::media::apm
