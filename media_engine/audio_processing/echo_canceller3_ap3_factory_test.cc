#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/audio/echo_canceller3_factory.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/aec4/echo_canceller4.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace {

std::shared_ptr<MvxConfig> ServerConfig(const std::string& text) {
  auto config = std::make_shared<MvxConfig>();
  if (!text.empty()) config->UpdateConfig(text);
  return config;
}

std::string VerConfig(int ver) { return R"({"qrvAecConfigV2":{"ver":)" + std::to_string(ver) + "}}"; }

enum class Kind { kAec4, kAec3 };

Kind KindOf(const webrtc::EchoControl& control) {
  const ExtendedEchoControl* extended = static_cast<const EchoControlAdapter&>(control).extended();
  if (dynamic_cast<const EchoCanceller4*>(extended)) return Kind::kAec4;
  EXPECT_NE(dynamic_cast<const EchoCanceller3Adapter*>(extended), nullptr);
  return Kind::kAec3;
}

TEST(EchoCanceller3Ap3Factory, VersionChoosesTheCanceller) {
  struct Case {
    const char* config;  // server text; empty: the section's defaults
    int render, capture;
    Kind kind;
    const char* log;
    size_t render_lines, capture_lines;
  };
  const std::string v4 = VerConfig(4), v5 = VerConfig(5), v7 = VerConfig(7), v0 = VerConfig(0);
  const Case cases[] = {
      {"", 1, 1, Kind::kAec3, "Create AEC3", 0, 0},  // "ver" 3
      {v4.c_str(), 1, 1, Kind::kAec4, "Create AEC4", 0, 0},
      {v4.c_str(), 2, 2, Kind::kAec4, "Create AEC4", 0, 0},  // no channel lines for AEC4
      {v5.c_str(), 1, 1, Kind::kAec3, "Create AEC3", 0, 0},  // the built-in settings' value
      {v7.c_str(), 2, 1, Kind::kAec3, "Create AEC3", 1, 0},
      {v0.c_str(), 1, 2, Kind::kAec3, "Create AEC3", 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.config) + " " + std::to_string(k.render) + "x" + std::to_string(k.capture));
    EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), ServerConfig(k.config));
    vela::testing::LineRecorder lines;
    std::unique_ptr<webrtc::EchoControl> control = factory.Create(16000, k.render, k.capture);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(KindOf(*control), k.kind);
    EXPECT_TRUE(control->ActiveProcessing());
    EXPECT_EQ(lines.Count(k.log), 1u);
    EXPECT_EQ(lines.Count(k.kind == Kind::kAec4 ? "Create AEC3" : "Create AEC4"), 0u);
    EXPECT_EQ(lines.Count("Unexpected number of render channels: " + std::to_string(k.render)), k.render_lines);
    EXPECT_EQ(lines.Count("Unexpected number of capture channels" + std::to_string(k.capture)), k.capture_lines);
    EXPECT_EQ(lines.Count("get mvx_config with null_shared_ptr"), 0u);

    // The fixed slots: 8 is -1 (it leaves its outputs alone), 10 is -1 for
    // AEC4 and the ultrasonic coarse delay for AEC3 (-3: none), 12 and 13
    // are false for both; the added metrics are false, false and 0.
    ExtendedEchoControl* extended = static_cast<EchoControlAdapter*>(control.get())->extended();
    int rate = 7, render = 7, capture = 7;
    EXPECT_EQ(extended->GetSettings(&rate, &render, &capture), -1);
    EXPECT_EQ(rate + render + capture, 21);
    EXPECT_EQ(extended->GetControllerValue(), k.kind == Kind::kAec4 ? -1 : -3);
    EXPECT_FALSE(extended->EchoFlag());
    EXPECT_FALSE(extended->ExtendedMode());
    const ExtendedEchoControl::Metrics m = extended->GetMetrics();
    EXPECT_FALSE(m.extension_flag_a);
    EXPECT_FALSE(m.extension_flag_b);
    EXPECT_EQ(m.extension_value, 0);
  }

  // A stereo render stream still makes a working AEC3: it removes the echo
  // of the two channels' mix.
  EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), ServerConfig(""));
  std::unique_ptr<webrtc::EchoControl> stereo = factory.Create(48000, 2, 1);
  webrtc::AudioBuffer render(48000, 2, 48000, 2, 48000, 2), capture(48000, 1, 48000, 1, 48000, 1);
  std::mt19937 rng(4);
  std::normal_distribution<float> g(0.0f, 2000.0f);
  double in = 0.0, out = 0.0;
  for (int f = 0; f < 300; ++f) {
    for (size_t i = 0; i < 480; ++i) {
      render.channels()[0][i] = g(rng);
      render.channels()[1][i] = 0.5f * render.channels()[0][i] + g(rng) * 0.5f;
      capture.channels()[0][i] = 0.3f * (render.channels()[0][i] + render.channels()[1][i]);
    }
    for (size_t i = 0; i < 480 && f >= 200; ++i) in += capture.channels()[0][i] * capture.channels()[0][i];
    render.SplitIntoFrequencyBands();
    capture.SplitIntoFrequencyBands();
    stereo->AnalyzeRender(&render);
    stereo->AnalyzeCapture(&capture);
    stereo->ProcessCapture(&capture, false);
    capture.MergeFrequencyBands();
    for (size_t i = 0; i < 480 && f >= 200; ++i) out += capture.channels()[0][i] * capture.channels()[0][i];
  }
  std::printf("stereo render, AEC3: %.1f dB removed in the last second\n", 10.0 * std::log10(in / out));
  EXPECT_GT(10.0 * std::log10(in / out), 10.0);
}

TEST(EchoCanceller3Ap3Factory, ReadsTheExtensionFieldsAtEveryCreate) {
  // "qrvAecConfigV2" comes with the server's configuration, the other four
  // with the preload text.
  const auto config = ServerConfig(
      R"({"qrvAecConfigV2":{"cn":true,"sat":false,"eDib":-7,"mAeb":9,"dGv":3,"rGv":4,"vEr":0.75}})");
  config->UpdatePreloadConfig(
      R"({"qrvAuxConfig":{"mPh":false,"sMd":false,"dk2":false,"uspt":false},"qrvAux2Config":{"bf":123,"ob":5},)"
      R"("qrvAux3Config":{"vad":true,"ex":false,"mopt":6},"qrvAux4ConfigV2":{"bl":true}})");
  EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), config);
  EXPECT_EQ(factory.extension_fields(), Aec3ExtensionFields{});
  vela::testing::LineRecorder lines;
  factory.Create(16000);
  const Aec3ExtensionFields expected{true, false, -7, 9, 3, 4, 0.75f, false, false, false, false,
                                     123, 5, true, false, 6, true};
  EXPECT_EQ(factory.extension_fields(), expected);
  // Another update is read by the next creation; the fields are logged once.
  config->UpdatePreloadConfig(R"({"qrvAux2Config":{"bf":77}})");
  factory.Create(16000);
  EXPECT_EQ(factory.extension_fields().bf, 77);
  EXPECT_EQ(lines.Count("AEC3 extension settings kept"), 1u);
}

TEST(EchoCanceller3Ap3Factory, AnEmptyConfigurationUsesTheProcessWideOne) {
  const std::shared_ptr<MvxConfig> before = GetMvxConfig();
  SetStaticMvxConfig(ServerConfig(VerConfig(4)));
  {
    EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), nullptr);
    vela::testing::LineRecorder lines;
    std::unique_ptr<webrtc::EchoControl> first = factory.Create(16000);
    EXPECT_EQ(KindOf(*first), Kind::kAec4);
    EXPECT_EQ(lines.Count("get mvx_config with null_shared_ptr"), 1u);
    // The process-wide object's changes reach the next creation.
    GetMvxConfig()->UpdateConfig(VerConfig(5));
    std::unique_ptr<webrtc::EchoControl> second = factory.Create(16000);
    EXPECT_EQ(KindOf(*second), Kind::kAec3);
    EXPECT_EQ(lines.Count("get mvx_config with null_shared_ptr"), 2u);
  }
  SetStaticMvxConfig(before);
}

// 16-bit far and near ends of `seconds` at `rate`: noise bursts far, the
// near end their echo 40 ms later at -6 dB plus quiet noise.
struct EchoSignal {
  std::vector<int16_t> far, near;
};

EchoSignal MakeEcho(int rate, int seconds, uint32_t seed) {
  const size_t n = static_cast<size_t>(rate * seconds), delay = static_cast<size_t>(rate / 25);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  EchoSignal s{std::vector<int16_t>(n), std::vector<int16_t>(n)};
  std::vector<float> far(n), path(n);
  for (size_t i = 0; i < n; ++i)
    far[i] = std::clamp(3000.0f * g(rng), -32767.0f, 32767.0f) * (((i * 4) / static_cast<size_t>(rate)) % 3 != 2);
  // A gentle low-pass on the echo path, as a loudspeaker and a room make.
  for (size_t i = 0; i < n; ++i) path[i] = 0.4f * far[i] + (i > 0 ? 0.6f * path[i - 1] : 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float echo = i >= delay ? 0.5f * path[i - delay] : 0.0f;
    s.far[i] = static_cast<int16_t>(far[i]);
    s.near[i] = static_cast<int16_t>(std::lround(echo + 3.0f * g(rng)));
  }
  return s;
}

// The module's capture output for `signal`, 10 ms at a time, the echo
// controller made by `factory` (the module's own without one);
// echo_canceller.enabled turns on before frame `echo_from` (a render and a
// capture make a frame); `echo_switch`, when set, follows it.
std::vector<int16_t> RunModule(std::unique_ptr<webrtc::EchoControlFactory> factory, int rate,
                               const EchoSignal& signal, const EchoSwitch& echo_switch = nullptr,
                               size_t echo_from = 0) {
  webrtc::AudioProcessingBuilder builder;
  builder.SetEchoControlFactory(std::move(factory));
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = builder.Create();
  const webrtc::StreamConfig stream(rate, 1);
  const size_t n = static_cast<size_t>(rate / 100);
  std::vector<int16_t> out = signal.near;  // processed in place, as the engine does
  std::vector<int16_t> scratch(n);
  for (size_t at = 0; at + n <= signal.near.size(); at += n) {
    if (at == echo_from * n) {
      webrtc::AudioProcessing::Config config;
      config.echo_canceller.enabled = true;
      if (echo_switch) echo_switch->store(config.echo_canceller.enabled);
      apm->ApplyConfig(config);
    }
    apm->ProcessReverseStream(signal.far.data() + at, stream, stream, scratch.data());
    apm->set_stream_delay_ms(40);
    apm->ProcessStream(out.data() + at, stream, stream, out.data() + at);
  }
  return out;
}

double EnergyDb(const std::vector<int16_t>& v, size_t from) {
  double e = 1e-3;
  for (size_t i = from; i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
  return 10.0 * std::log10(e);
}

TEST(EchoCanceller3Ap3Factory, TheModuleRunsEitherCancellerThroughTheFactory) {
  // Through the release's module: with "ver" 5 the capture equals that of
  // the release's own AEC3 factory sample for sample, and with the echo
  // switch fed from echo_canceller.enabled that of the AEC3 the module makes
  // itself without a factory (at 16 kHz it re-initialises at the first
  // capture and its AEC3 misses the first render frame; at 48 kHz the first
  // render frame's new format does it before); with "ver" 4 it is AEC4's.
  // Both remove the echo over the last second; Create(rate) is
  // Create(rate, 1, 1).
  const auto first_difference = [](const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    return std::distance(a.begin(), std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first);
  };
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    const EchoSignal signal = MakeEcho(rate, 4, 11);
    const std::vector<int16_t> release = RunModule(std::make_unique<webrtc::EchoCanceller3Factory>(), rate, signal);
    const std::vector<int16_t> built_in = RunModule(nullptr, rate, signal);
    const std::vector<int16_t> aec3 = RunModule(
        std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), ServerConfig(VerConfig(5))), rate,
        signal);
    const EchoSwitch echo_switch = std::make_shared<std::atomic<bool>>(false);
    const std::vector<int16_t> switched = RunModule(
        std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), ServerConfig(VerConfig(5)),
                                                   echo_switch),
        rate, signal, echo_switch);
    const std::vector<int16_t> aec4 = RunModule(
        std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), ServerConfig(VerConfig(4))), rate,
        signal);
    EXPECT_EQ(aec3, release) << "first difference at sample " << first_difference(aec3, release);
    EXPECT_EQ(switched, built_in) << "first difference at sample " << first_difference(switched, built_in);
    EXPECT_NE(aec4, release);
    const size_t last_second = signal.near.size() - static_cast<size_t>(rate);
    const double in = EnergyDb(signal.near, last_second);
    const double removed3 = in - EnergyDb(aec3, last_second), removed4 = in - EnergyDb(aec4, last_second);
    std::printf("module at %d Hz: AEC3 removes %.1f dB, AEC4 %.1f dB\n", rate, removed3, removed4);
    EXPECT_GT(removed3, 20.0);
    EXPECT_GT(removed4, 20.0);
  }
  {
    // The engine turns echo control on once the streams run: at 16 kHz the
    // module without a factory re-initialises at the next capture there too
    // (at 48 kHz, with echo control off, it skips the band split that any
    // factory's module makes: no equality to hold before the switch).
    const EchoSignal signal = MakeEcho(16000, 3, 14);
    const std::vector<int16_t> built_in = RunModule(nullptr, 16000, signal, nullptr, 50);
    const EchoSwitch echo_switch = std::make_shared<std::atomic<bool>>(false);
    const std::vector<int16_t> switched = RunModule(
        std::make_unique<EchoCanceller3Ap3Factory>(webrtc::EchoCanceller3Config(), ServerConfig(VerConfig(5)),
                                                   echo_switch),
        16000, signal, echo_switch, 50);
    EXPECT_EQ(switched, built_in) << "first difference at sample " << first_difference(switched, built_in);
    const size_t last_second = signal.near.size() - 16000;
    EXPECT_GT(EnergyDb(signal.near, last_second) - EnergyDb(switched, last_second), 20.0)
        << "echo control is on from 0.5 s";
  }

  for (int ver : {4, 5}) {
    SCOPED_TRACE(ver);
    EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), ServerConfig(VerConfig(ver)));
    std::unique_ptr<webrtc::EchoControl> one = factory.Create(16000);
    std::unique_ptr<webrtc::EchoControl> three = factory.Create(16000, 1, 1);
    EXPECT_EQ(KindOf(*one), KindOf(*three));
    const EchoSignal signal = MakeEcho(16000, 2, 12);
    std::vector<float> out_one, out_three;
    for (auto* pair : {&one, &three}) {
      std::vector<float>& out = pair == &one ? out_one : out_three;
      webrtc::AudioBuffer render(16000, 1, 16000, 1, 16000, 1), capture(16000, 1, 16000, 1, 16000, 1);
      for (size_t at = 0; at + 160 <= signal.near.size(); at += 160) {
        for (size_t i = 0; i < 160; ++i) {
          render.channels()[0][i] = signal.far[at + i];
          capture.channels()[0][i] = signal.near[at + i];
        }
        (*pair)->AnalyzeRender(&render);
        (*pair)->AnalyzeCapture(&capture);
        (*pair)->SetAudioBufferDelay(40);
        (*pair)->ProcessCapture(&capture, false);
        out.insert(out.end(), capture.channels()[0], capture.channels()[0] + 160);
      }
    }
    EXPECT_EQ(out_one, out_three);
    const webrtc::EchoControl::Metrics a = one->GetMetrics(), b = three->GetMetrics();
    EXPECT_EQ(a.echo_return_loss, b.echo_return_loss);
    EXPECT_EQ(a.echo_return_loss_enhancement, b.echo_return_loss_enhancement);
    EXPECT_EQ(a.delay_ms, b.delay_ms);
  }
}

TEST(EchoCanceller3Ap3Factory, TheModulesEchoSwitchPassesTheCaptureThrough) {
  // The release's module runs an injected controller even with echo
  // cancellation off: while the switch is off either canceller leaves the
  // capture as it is; on, it removes the echo.
  const EchoSignal signal = MakeEcho(16000, 2, 13);
  for (int ver : {4, 5}) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(std::to_string(ver) + (on ? " on" : " off"));
      auto echo_switch = std::make_shared<std::atomic<bool>>(on);
      EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), ServerConfig(VerConfig(ver)), echo_switch);
      std::unique_ptr<webrtc::EchoControl> control = factory.Create(16000);
      webrtc::AudioBuffer render(16000, 1, 16000, 1, 16000, 1), capture(16000, 1, 16000, 1, 16000, 1);
      double in = 0.0, out = 0.0;
      bool untouched = true;
      for (size_t at = 0; at + 160 <= signal.near.size(); at += 160) {
        for (size_t i = 0; i < 160; ++i) {
          render.channels()[0][i] = signal.far[at + i];
          capture.channels()[0][i] = signal.near[at + i];
        }
        control->AnalyzeRender(&render);
        control->AnalyzeCapture(&capture);
        control->SetAudioBufferDelay(40);
        control->ProcessCapture(&capture, nullptr, false);
        for (size_t i = 0; i < 160; ++i) {
          untouched = untouched && capture.channels()[0][i] == signal.near[at + i];
          if (at < signal.near.size() / 2) continue;
          in += static_cast<double>(signal.near[at + i]) * signal.near[at + i];
          out += static_cast<double>(capture.channels()[0][i]) * capture.channels()[0][i];
        }
      }
      EXPECT_EQ(untouched, !on);
      if (on) {
        EXPECT_GT(10.0 * std::log10(in / out), 20.0);
      }
    }
  }
}

TEST(EchoCanceller3Ap3Factory, WithoutACancellerTheAdapterIsInert) {
  EchoCanceller3Adapter adapter(nullptr, nullptr);
  webrtc::AudioBuffer buffer(16000, 1, 16000, 1, 16000, 1);
  adapter.AnalyzeRender(&buffer);
  adapter.ProcessCapture(&buffer, true);
  adapter.SetAudioBufferDelay(50);
  const ExtendedEchoControl::Metrics m = adapter.GetMetrics();
  EXPECT_EQ(m.echo_return_loss, 0.0);
  EXPECT_EQ(m.echo_return_loss_enhancement, 0.0);
  EXPECT_EQ(m.delay_ms, 0);
  EXPECT_EQ(adapter.GetControllerValue(), -1);
}

}  // namespace
}  // namespace vela::media
