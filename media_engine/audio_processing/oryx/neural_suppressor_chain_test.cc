// The noise-suppression proxy with both neural makers installed, over the
// fake outside library and the speech toolkit's models: the library's
// denoiser, then the NN-mask suppressor, then signal processing, from the
// application's folders only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "gtest/gtest.h"
#include "media_engine/audio_processing/apm/apm_test_support.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_test_support.h"
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"
#include "media_engine/audio_processing/oryx/oryx_test_support.h"
#include "testing/common/log_lines.h"
#include "testing/qorv_se_fake/qorv_se_fake_handle.h"

namespace vela::media::apm {
namespace {

using Choice = NoiseSuppressionProxy::Choice;
using testing::ModelHome;
using vela::testing::LineRecorder;

constexpr int kChainRate = 48000;
constexpr size_t kChainBlock = kChainRate / 100;

// Both makers installed for one case, the previous ones back after it.
class ChainInstalled {
 public:
  ChainInstalled() : saved_(InstalledNeuralSuppressorMakers()) { InstallNeuralSuppressors(); }
  ~ChainInstalled() { InstallNeuralSuppressorMakers(saved_); }

 private:
  const NeuralSuppressorMakers saved_;
};

// An application whose "modelPath" holds `model` as its NN-mask folder
// (none for an empty name) and whose "qorvSoPath" is `library`; `server`
// is laid over as a server and a preload text.
struct ChainHome {
  ChainHome(const std::string& model, const std::string& library, const std::string& server = "",
            bool library_switch = false)
      : models(model) {
    if (!server.empty()) {
      models.config()->UpdateConfig(server);
      models.config()->UpdatePreloadConfig(server.c_str());
    }
    if (library_switch) models.config()->UpdateGrayConfig("enable_qrv_noise_suppression", true);
    models.config()->UpdateClientAudioConfig(R"({"qorvSoPath":")" + library + R"("})");
  }
  const std::shared_ptr<MvxConfig>& config() const { return models.config(); }
  ModelHome models;
};

// The messages that are exactly `text`.
size_t Exactly(const LineRecorder& log, const std::string& text) {
  const std::vector<std::string> lines = log.Messages({text});
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// A 1 kHz tone of 8000 through `blocks` 10 ms blocks of `ns`; the output.
std::vector<float> RunTone(webrtc::NoiseSuppression& ns, int blocks) {
  std::vector<float> out;
  for (int b = 0; b < blocks; ++b) {
    auto audio = test::Buffer(kChainRate, {test::Sine(1000, kChainRate, 8000, b * kChainBlock, kChainBlock)});
    ns.ProcessCaptureAudio(audio.get());
    out.insert(out.end(), audio->channels()[0], audio->channels()[0] + kChainBlock);
  }
  return out;
}

// RMS of the tone's last 20 ms: what the kept suppressor made of it.
double LastRms(const std::vector<float>& v) {
  double power = 0;
  for (size_t i = v.size() - 2 * kChainBlock; i < v.size(); ++i) power += double{v[i]} * v[i];
  return std::sqrt(power / (2 * kChainBlock));
}

// 45.212's choices through the real makers: each row's kept suppressor, the
// one line naming a failed neural choice, and never no suppressor; no
// root-folder or bare-name open is ever tried, and every library object
// made is released.
TEST(NeuralSuppressorChain, EachBadPathFallsBackOneStep) {
  const ChainInstalled installed;
  const std::string fake = test::kFakeFolder;
  constexpr char kTcnn[] = R"({"nsProxyConfig":{"proxy":true,"tcnn":true}})";
  // The platform folders chosen, but empty: the client keys again.
  constexpr char kTcnnPlatform[] = R"({"nsProxyConfig":{"proxy":true,"tcnn":true},"arcRTCAlgoConfig":{"aRtcPath":true}})";
  constexpr char kTcnnDsp2[] = R"({"nsProxyConfig":{"proxy":true,"tcnn":true},"nsDspConfig":{"dspv2":true}})";
  struct Row {
    const char* name;
    std::string server;
    bool library_switch;
    std::string library;
    int QorvFakeState::*knob;
    const char* model;
    bool enhanced;
    Choice kept;
    const char* failure;  // the one line of the failed neural choice
  } rows[] = {
      {"defaults, enhanced off", "", false, fake, nullptr, "ones_48k", false, Choice::kDsp, nullptr},
      {"switch on, enhanced off", "", true, fake, nullptr, "ones_48k", false, Choice::kDsp, nullptr},
      {"library not wanted, model loads", "", false, fake, nullptr, "ones_48k", true, Choice::kNnMask, nullptr},
      {"library not wanted, no model", "", false, fake, nullptr, "", true, Choice::kDsp, "initialize result: 0"},
      {"tcnn from the application folder", kTcnn, false, fake, nullptr, "ones_48k", true, Choice::kLibrary, nullptr},
      {"switch asks for the library", "", true, fake, nullptr, "ones_48k", true, Choice::kLibrary, nullptr},
      {"empty library folder", kTcnn, false, "", nullptr, "ones_48k", true, Choice::kNnMask,
       "qorv ns dll load error,lib path: (library folder not set"},
      {"aRtcPath on, no platform folders", kTcnnPlatform, false, fake, nullptr, "ones_48k", true, Choice::kLibrary,
       nullptr},
      {"empty folders, aRtcPath on", kTcnnPlatform, false, "", nullptr, "ones_48k", true, Choice::kNnMask,
       "qorv ns dll load error,lib path: (library folder not set"},
      {"missing library", kTcnn, false, "/nonexistent", nullptr, "ones_48k", true, Choice::kNnMask,
       "qorv ns dll load error,lib path:/nonexistent/libqorv_se.so"},
      {"missing entry", kTcnn, false, test::kFakeWithoutDestroyFolder, nullptr, "ones_48k", true, Choice::kNnMask,
       "tcnn ns func load error"},
      {"create fails", kTcnn, false, fake, &QorvFakeState::fail_create, "ones_48k", true, Choice::kNnMask,
       "qorv ns create error"},
      {"library model fails", kTcnn, false, fake, &QorvFakeState::fail_denoiser_init, "ones_48k", true,
       Choice::kNnMask, "qorv ns initialize error"},
      {"library and model missing", kTcnn, false, "/nonexistent", nullptr, "", true, Choice::kDsp,
       "initialize result: 0"},
      {"both fail, dspv2", kTcnnDsp2, false, fake, &QorvFakeState::fail_create, "", true, Choice::kDsp2,
       "qorv ns create error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vela::test::QorvFakeHandle held(fake);
    ASSERT_NE(held.state(), nullptr);
    if (row.knob) held.state()->*row.knob = 1;
    ChainHome home(row.model, row.library, row.server, row.library_switch);
    LineRecorder all;
    {
      std::recursive_mutex lock;
      NoiseSuppressionProxy proxy(&lock, home.config());
      proxy.SetEnhanced(row.enhanced);
      proxy.Enable(true);
      // SetEnhanced already selected once, for no format yet: the lines of
      // the selection for the capture format.
      LineRecorder log;
      EXPECT_EQ(proxy.Initialize(1, kChainRate, false, ""), 0);
      EXPECT_EQ(proxy.choice(), row.kept);
      EXPECT_EQ(Exactly(log, NoiseSuppressionProxy::NameOf(row.kept)), 1u);
      if (row.failure) {
        EXPECT_EQ(log.Count(row.failure), 1u);
      }
      // The library is opened only when it is wanted, and from a folder:
      // otherwise the attempt list stays empty.
      const bool library_wanted = row.enhanced && (!row.server.empty() || row.library_switch);
      if (!library_wanted || row.library.empty()) {
        EXPECT_EQ(all.Count("Load module:"), 0u);
      }
      // What the kept suppressor does with a tone: the fake library halves
      // it, the all-ones mask passes it (late), signal processing keeps a
      // steady tone.
      const double rms = LastRms(RunTone(proxy, 20));
      EXPECT_NEAR(20 * std::log10(rms / (8000 / std::sqrt(2.0))), row.kept == Choice::kLibrary ? -6.02 : 0.0, 1.0);
      EXPECT_EQ(held.state()->runs, row.kept == Choice::kLibrary ? 20 : 0);
    }
    EXPECT_EQ(all.Count("Load module: /libqorv_se.so"), 0u);
    EXPECT_EQ(all.Count("Load module: libqorv_se.so"), 0u);
    EXPECT_EQ(held.state()->destroys, held.state()->creates);
  }
}

// The watchdog's ForceDsp replaces a neural suppressor within the call: the
// next block is signal processing's and the neural one is gone; a second
// ForceDsp changes nothing, and clearing it selects the neural one again.
TEST(NeuralSuppressorChain, ForceDspReplacesTheNeuralSuppressorAtOnce) {
  const ChainInstalled installed;
  struct Row {
    const char* name;
    std::string server;
    Choice neural;
  } rows[] = {
      {"library", R"({"nsProxyConfig":{"proxy":true,"tcnn":true}})", Choice::kLibrary},
      {"nn-mask", "", Choice::kNnMask},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vela::test::QorvFakeHandle held(test::kFakeFolder);
    ASSERT_NE(held.state(), nullptr);
    ChainHome home("half_48k", test::kFakeFolder, row.server);
    std::recursive_mutex lock;
    NoiseSuppressionProxy proxy(&lock, home.config());
    proxy.SetEnhanced(true);
    proxy.Enable(true);
    proxy.Initialize(1, kChainRate);
    ASSERT_EQ(proxy.choice(), row.neural);
    // Both neural suppressors halve the tone (the fake library, the 0.5 mask).
    EXPECT_NEAR(20 * std::log10(LastRms(RunTone(proxy, 10)) / (8000 / std::sqrt(2.0))), -6.02, 0.5);
    LineRecorder log;
    proxy.ForceDsp(true);
    EXPECT_EQ(proxy.choice(), Choice::kDsp);
    EXPECT_EQ(log.Count("dtor: "), 1u);
    EXPECT_EQ(held.state()->destroys, held.state()->creates);
    const int runs = held.state()->runs;
    EXPECT_NEAR(20 * std::log10(LastRms(RunTone(proxy, 10)) / (8000 / std::sqrt(2.0))), 0.0, 0.5);
    EXPECT_EQ(held.state()->runs, runs);
    proxy.ForceDsp(true);
    EXPECT_EQ(Exactly(log, "dsp"), 1u);
    EXPECT_EQ(log.Count("dtor: "), 1u);
    proxy.ForceDsp(false);
    EXPECT_EQ(proxy.choice(), row.neural);
  }
}

// Capture on this thread in the module's order (band flags set each frame)
// while another thread turns enhanced suppression and forced DSP on and off,
// so the library's denoiser, the NN-mask suppressor and signal processing
// replace one another under the running capture. For the sanitizer trees:
// a suppressor replaced outside the module's lock is a race ThreadSanitizer
// reports and a use after free AddressSanitizer does.
TEST(NeuralSuppressorChain, SettersOnAnotherThreadDuringCapture) {
  const ChainInstalled installed;
  vela::test::QorvFakeHandle held(test::kFakeFolder);
  ASSERT_NE(held.state(), nullptr);
  ChainHome home("gate_48k", test::kFakeFolder);
  std::recursive_mutex lock;
  NoiseSuppressionProxy proxy(&lock, home.config());
  proxy.Enable(true);
  proxy.Initialize(2, kChainRate);
  const testing::CaptureSignal signal(kChainRate, 2, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> choices_seen{0};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) {
      // Enhanced on with the library wanted or not, forced DSP on and off:
      // each change re-selects.
      if (i % 4 == 0) home.config()->UpdateGrayConfig("enable_qrv_noise_suppression", i % 8 == 0);
      if (i % 2 == 0) {
        proxy.SetEnhanced(i % 4 != 2);
      } else {
        proxy.ForceDsp(i % 3 == 0);
      }
      choices_seen |= 1 << static_cast<int>(proxy.choice());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  testing::CapturePath path(kChainRate, 2);
  int bad = 0;
  // The signal once, then again until the setter has had each family in
  // place under the capture: a loaded machine may run the setter only a few
  // times in one pass (bounded, so that a family never chosen still fails).
  const int every_family = (1 << static_cast<int>(Choice::kLibrary)) | (1 << static_cast<int>(Choice::kNnMask)) |
                           (1 << static_cast<int>(Choice::kDsp));
  for (int f = 0; f < signal.frames() || ((choices_seen & every_family) != every_family && f < 50 * signal.frames());
       ++f) {
    proxy.SetBandFlags(true, true);
    for (float x : testing::RunFrame(proxy, path, signal, f % signal.frames()))
      bad += !std::isfinite(x) || std::fabs(x) > 40000.f;
  }
  stop = true;
  setter.join();
  EXPECT_EQ(bad, 0);
  // Every family ran at some point.
  EXPECT_EQ(choices_seen & (1 << static_cast<int>(Choice::kLibrary)), 1 << static_cast<int>(Choice::kLibrary));
  EXPECT_EQ(choices_seen & (1 << static_cast<int>(Choice::kNnMask)), 1 << static_cast<int>(Choice::kNnMask));
  EXPECT_EQ(choices_seen & (1 << static_cast<int>(Choice::kDsp)), 1 << static_cast<int>(Choice::kDsp));
  proxy.ForceDsp(false);
  proxy.SetEnhanced(true);
  home.config()->UpdateGrayConfig("enable_qrv_noise_suppression", false);
  proxy.Initialize(2, kChainRate);
  EXPECT_EQ(proxy.choice(), Choice::kNnMask);
  EXPECT_TRUE(proxy.is_enabled());
}

// The same switches through our processing module, with capture and render
// on their threads and the release's configuration applied beside them: the
// module's capture path calls the proxy in its order while the setters
// replace the library's denoiser, the NN-mask suppressor and signal
// processing, and turn music detection on and off. Every frame is
// processed, every family ran, the last settings hold. For the sanitizer
// trees.
TEST(NeuralSuppressorChain, ModuleSettersBesideCaptureAndRender) {
  const ChainInstalled installed;
  vela::test::QorvFakeHandle held(test::kFakeFolder);
  ASSERT_NE(held.state(), nullptr);
  ChainHome home("gate_48k", test::kFakeFolder, R"({"nsProxyConfig":{"proxy":true}})");
  auto apm = AudioProcessingModuleBuilder().SetMvxConfig(home.config()).Create();
  auto* proxy = dynamic_cast<NoiseSuppressionProxy*>(apm->noise_suppression());
  ASSERT_NE(proxy, nullptr);
  webrtc::AudioProcessing::Config base = apm->GetConfig();
  base.noise_suppression.enabled = true;
  base.echo_canceller.enabled = true;
  apm->ApplyConfig(base);
  const auto fill = [](webrtc::AudioFrame* frame, int index, double amplitude) {
    frame->UpdateFrame(0, nullptr, kChainBlock, kChainRate, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadUnknown, 2);
    int16_t* d = frame->mutable_data();
    for (size_t n = 0; n < kChainBlock; ++n) {
      const double t = static_cast<double>(index * kChainBlock + n) / kChainRate;
      d[2 * n] = d[2 * n + 1] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * t));
    }
  };
  std::atomic<int> choices_seen{0};
  vela::media::apm::testing::ThreeThreadCounts counts;
  ASSERT_NO_FATAL_FAILURE(vela::media::apm::testing::RunBesideCaptureAndRender(
      apm.get(), [&](webrtc::AudioFrame* frame, int n) { fill(frame, n, 6000.0); },
      [&](webrtc::AudioFrame* frame, int n) { fill(frame, n, 3000.0); },
      [&](int i) {
        switch (i % 5) {
          case 0:
            home.config()->UpdateGrayConfig("enable_qrv_noise_suppression", i % 10 == 0);
            apm->noise_suppression()->SetEnhanced(i % 15 != 5);
            break;
          case 1: apm->noise_suppression()->ForceDsp(i % 3 == 0); break;
          case 2: apm->SetMusicDetectionEnabled(i % 4 == 2); break;
          case 3: {
            webrtc::AudioProcessing::Config config = base;
            config.noise_suppression.level =
                static_cast<webrtc::AudioProcessing::Config::NoiseSuppression::Level>(i % 4);
            config.echo_canceller.enabled = i % 7 != 3;
            apm->ApplyConfig(config);
            break;
          }
          case 4: apm->GetStatistics(); break;
        }
        choices_seen.fetch_or(1 << static_cast<int>(proxy->choice()));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      },
      &counts));
  EXPECT_EQ(counts.failures, 0);
  EXPECT_GT(counts.captured, 50);
  EXPECT_GT(counts.rendered, 50);
  for (Choice c : {Choice::kLibrary, Choice::kNnMask, Choice::kDsp})
    EXPECT_NE(choices_seen.load() & (1 << static_cast<int>(c)), 0) << NoiseSuppressionProxy::NameOf(c);

  // The switch is read when the suppressor is chosen: at the module's next
  // initialisation.
  home.config()->UpdateGrayConfig("enable_qrv_noise_suppression", false);
  apm->noise_suppression()->ForceDsp(false);
  apm->noise_suppression()->SetEnhanced(true);
  apm->SetMusicDetectionEnabled(true);
  apm->Initialize();
  webrtc::AudioFrame frame;
  fill(&frame, 0, 6000.0);
  apm->set_stream_delay_ms(40);
  ASSERT_EQ(apm->ProcessStream(&frame), 0);
  EXPECT_EQ(proxy->choice(), Choice::kNnMask);
  EXPECT_TRUE(apm->GetApmConfig().music_detection.enabled);
}


// The library's denoiser in our module, with the bands merged before it and
// split after it: with echo control on (the module goes mono after the band
// split) and two capture channels, at the rates that have bands. Each frame
// is processed and the output is the fake library's half of the input (the
// same module without the suppressor as the reference).
TEST(NeuralSuppressorChain, LibraryDenoiserInTheModuleAfterItsMonoStep) {
  const ChainInstalled installed;
  vela::test::QorvFakeHandle held(test::kFakeFolder);
  ASSERT_NE(held.state(), nullptr);
  // The output's level over the input's, in dB, from frame 50 of 100 of a
  // 440 Hz tone in both channels, with or without the suppressor.
  const auto level = [](int rate, bool echo, bool suppressor) {
    ChainHome home("", test::kFakeFolder, R"({"nsProxyConfig":{"proxy":true}})", true);
    auto apm = AudioProcessingModuleBuilder().SetMvxConfig(home.config()).Create();
    auto* proxy = dynamic_cast<NoiseSuppressionProxy*>(apm->noise_suppression());
    EXPECT_NE(proxy, nullptr);
    webrtc::AudioProcessing::Config config = apm->GetConfig();
    config.noise_suppression.enabled = suppressor;
    config.echo_canceller.enabled = echo;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    config.high_pass_filter.enabled = false;
    apm->ApplyConfig(config);
    apm->noise_suppression()->SetEnhanced(true);
    const size_t block = static_cast<size_t>(rate / 100);
    double in_power = 0, out_power = 0;
    for (int f = 0; f < 100; ++f) {
      webrtc::AudioFrame frame;
      frame.UpdateFrame(0, nullptr, block, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                        2);
      int16_t* d = frame.mutable_data();
      for (size_t n = 0; n < block; ++n)
        d[2 * n] = d[2 * n + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * (f * block + n) / rate));
      const std::vector<int16_t> in(d, d + 2 * block);
      apm->set_stream_delay_ms(0);
      EXPECT_EQ(apm->ProcessStream(&frame), 0);
      if (f < 50) continue;
      for (size_t n = 0; n < 2 * block; ++n) {
        in_power += static_cast<double>(in[n]) * in[n];
        out_power += static_cast<double>(frame.data()[n]) * frame.data()[n];
      }
    }
    EXPECT_EQ(proxy != nullptr && proxy->choice() == Choice::kLibrary, true);
    return 10 * std::log10(out_power / in_power);
  };
  for (int rate : {32000, 48000}) {
    for (bool echo : {true, false}) {
      SCOPED_TRACE(std::to_string(rate) + (echo ? " with echo control" : " without"));
      // The suppressor's merge and split add a pass through the band
      // filters, whose three-band bank moves the tone by up to 0.7 dB.
      EXPECT_NEAR(level(rate, echo, true) - level(rate, echo, false), -6.02, 1.0);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
