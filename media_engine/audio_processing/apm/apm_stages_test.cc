// The real stages inside the module, at their steps: the pre-amplifier,
// the SNR estimator's activity, the render gain control and the render
// equaliser.
#include "media_engine/audio_processing/apm/apm_stages.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/stages/eq_processor.h"
#include "media_engine/audio_processing/stages/stage_test_signals.h"
#include "modules/audio_processing/audio_buffer.h"

namespace vela::media::apm {
namespace {

rtc::scoped_refptr<AudioProcessingModule> MakeModule(const std::string& mvx_text = "") {
  auto mvx = std::make_shared<MvxConfig>();
  if (!mvx_text.empty()) {
    mvx->UpdateConfig(mvx_text);
    mvx->UpdatePreloadConfig(mvx_text.c_str());
  }
  return AudioProcessingModuleBuilder().SetMvxConfig(mvx).Create();
}

// One 10 ms frame of `samples` (mono) from `offset`.
void FrameOf(webrtc::AudioFrame* frame, int rate, const std::vector<int16_t>& samples, size_t offset) {
  const size_t n = static_cast<size_t>(rate / 100);
  frame->UpdateFrame(0, samples.data() + offset, n, rate, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, 1);
}

double Rms(const int16_t* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(n));
}

// The pre-amplifier multiplies the capture (hard-clipped), takes the
// runtime pre-gain with a one-frame ramp, and is absent while disabled.
TEST(ModuleStagesTest, PreAmplifierScalesAndClipsTheCapture) {
  struct Frame {
    float runtime_gain;  // 0: none before this frame
    int16_t first, last;
  };
  struct Case {
    const char* name;
    bool enabled;
    float gain;
    int16_t input;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"fixed gain", true, 2.0f, 1000, {{0, 2000, 2000}, {0, 2000, 2000}}},
      {"hard clip", true, 2.0f, 20000, {{0, 32767, 32767}}},
      {"runtime gain ramps", true, 1.0f, 1000, {{0, 1000, 1000}, {3.0f, 1000, 2996}, {0, 3000, 3000}}},
      {"disabled", false, 2.0f, 1000, {{0, 1000, 1000}, {3.0f, 1000, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto apm = MakeModule();
    ApmConfig record = apm->GetApmConfig();
    record.pre_amplifier.enabled = c.enabled;
    record.pre_amplifier.fixed_gain_factor = c.gain;
    apm->ApplyApmConfig(record);
    const std::vector<int16_t> input(480, c.input);
    for (const Frame& f : c.frames) {
      if (f.runtime_gain > 0)
        apm->SetRuntimeSetting(webrtc::AudioProcessing::RuntimeSetting::CreateCapturePreGain(f.runtime_gain));
      webrtc::AudioFrame frame;
      FrameOf(&frame, 48000, input, 0);
      ASSERT_EQ(apm->ProcessStream(&frame), 0);
      EXPECT_EQ(frame.data()[0], f.first);
      EXPECT_EQ(frame.data()[479], f.last);
    }
  }
}

// With no voice detector the SNR estimator's decision is the frame's
// activity: passive over noise once warmed up, active over a loud vowel;
// unknown while the estimator is off. At 48 kHz it reads the low band.
TEST(ModuleStagesTest, SnrLevelGivesTheFramesActivity) {
  struct Case {
    int rate;
    bool snr;
    bool high_pass;  // splits the bands at 48 kHz
  };
  const Case cases[] = {{16000, true, false}, {48000, true, true}, {48000, true, false}, {16000, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << (c.snr ? " snr" : " off") << (c.high_pass ? " high pass" : ""));
    auto apm = MakeModule();
    ApmConfig record = apm->GetApmConfig();
    record.snr_level.enabled = c.snr;
    record.high_pass_filter.enabled = c.high_pass;
    apm->ApplyApmConfig(record);
    const size_t n = static_cast<size_t>(c.rate / 100);
    const std::vector<int16_t> noise = test::ToS16(test::Noise(30.0, 300 * n, 7));
    const std::vector<int16_t> vowel = test::ToS16(test::Vowel(c.rate, 12000.0, 100 * n));
    int passive = 0, active = 0, unknown = 0;
    const auto run = [&](const std::vector<int16_t>& signal, size_t frames, bool count, int* hits,
                         webrtc::AudioFrame::VADActivity wanted) {
      for (size_t f = 0; f < frames; ++f) {
        webrtc::AudioFrame frame;
        FrameOf(&frame, c.rate, signal, f * n);
        ASSERT_EQ(apm->ProcessStream(&frame), 0);
        if (frame.vad_activity_ == webrtc::AudioFrame::kVadUnknown) ++unknown;
        if (count && frame.vad_activity_ == wanted) ++*hits;
      }
    };
    run(noise, 250, false, nullptr, webrtc::AudioFrame::kVadPassive);  // the warm-up
    run(noise, 50, true, &passive, webrtc::AudioFrame::kVadPassive);
    run(vowel, 100, true, &active, webrtc::AudioFrame::kVadActive);
    if (c.snr) {
      EXPECT_EQ(unknown, 0);
      EXPECT_GE(passive, 45);
      EXPECT_GE(active, 90);
      EXPECT_EQ(apm->GetStatistics().voice_detected, absl::optional<bool>(true));
    } else {
      EXPECT_EQ(unknown, 400);
      EXPECT_FALSE(apm->GetStatistics().voice_detected.has_value());
    }
  }
}

// The render gain control (fixed digital, 9 dB compression, limiter) is
// made at an initialisation: switched on, it raises a quiet render signal
// only from the next initialisation on; switched off it is gone.
TEST(ModuleStagesTest, RenderGainRaisesTheRenderFromTheNextInitialisation) {
  auto apm = MakeModule();
  const std::vector<int16_t> tone = test::ToS16(test::Tone(48000, 440.0, 1000.0, 480 * 100));
  struct Step {
    const char* name;
    int enable;  // -1: unchanged
    bool initialise;
    double min_db, max_db;  // the render's gain over the last of 20 frames
  };
  const Step steps[] = {{"off", -1, false, -0.01, 0.01},
                        {"on, not initialised", 1, false, -0.01, 0.01},
                        {"on", -1, true, 6.0, 9.5},
                        {"off, initialised", 0, true, -0.01, 0.01}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.enable >= 0) apm->SetRenderGainEnabled(s.enable == 1);
    if (s.initialise) ASSERT_EQ(apm->Initialize(), 0);
    double gain_db = 0;
    for (size_t f = 0; f < 60; ++f) {
      webrtc::AudioFrame frame;
      FrameOf(&frame, 48000, tone, (f % 100) * 480);
      ASSERT_EQ(apm->ProcessReverseStream(&frame), 0);
      gain_db = 20.0 * std::log10(Rms(frame.data(), 480) / Rms(tone.data() + (f % 100) * 480, 480));
    }
    EXPECT_GE(gain_db, s.min_db);
    EXPECT_LE(gain_db, s.max_db);
  }
}

// Under "qrvAecConfigV2" "rf" the module's render pre-processor is the
// equaliser with one low shelf ("rLf" Hz, slope 0.5, "rLg" dB): the default
// band lowers 50 Hz by about 5.6 dB and 200 Hz by 3 dB and leaves 4 kHz,
// another band gives exactly what the equaliser alone gives, and without
// "rf" the render is untouched.
TEST(ModuleStagesTest, RenderEqualiserUnderTheEchoConfiguration) {
  struct Tone {
    double hz;
    double gain_db, tolerance_db;
  };
  struct Case {
    const char* name;
    const char* mvx;
    std::vector<Tone> tones;
    EqBand alone;  // frequency 0: no comparison
  };
  const Case cases[] = {
      {"default band", R"({"qrvAecConfigV2":{"rf":true}})", {{50, -5.6, 0.2}, {200, -3.0, 0.2}, {4000, 0.0, 0.1}}, {}},
      {"no rf", "", {{50, 0.0, 0.01}, {200, 0.0, 0.01}, {4000, 0.0, 0.01}}, {}},
      {"configured band",
       R"({"qrvAecConfigV2":{"rf":true,"rLf":1000,"rLg":-12}})",
       {},
       {0, 1000.0f, 0.5f, -12.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> freqs;
    for (const Tone& t : c.tones) freqs.push_back(t.hz);
    if (freqs.empty()) freqs = {50, 300, 1000, 3000};
    for (size_t k = 0; k < freqs.size(); ++k) {
      auto apm = MakeModule(c.mvx);
      EqProcessor alone({c.alone});
      alone.Initialize(48000, 1);
      webrtc::AudioBuffer buffer(48000, 1, 48000, 1, 48000, 1);
      const webrtc::StreamConfig mono(48000, 1);
      const std::vector<int16_t> tone = test::ToS16(test::Tone(48000, freqs[k], 8000.0, 480 * 100));
      double in = 0, out = 0;
      for (size_t f = 0; f < 100; ++f) {
        webrtc::AudioFrame frame;
        FrameOf(&frame, 48000, tone, f * 480);
        ASSERT_EQ(apm->ProcessReverseStream(&frame), 0);
        if (c.alone.frequency_hz > 0) {
          std::vector<int16_t> expected(tone.begin() + f * 480, tone.begin() + (f + 1) * 480);
          buffer.CopyFrom(expected.data(), mono);
          alone.Process(&buffer);
          buffer.CopyTo(mono, expected.data());
          for (size_t i = 0; i < 480; ++i) ASSERT_EQ(frame.data()[i], expected[i]) << freqs[k] << " Hz, frame " << f;
        }
        if (f >= 50) {
          in += Rms(tone.data() + f * 480, 480);
          out += Rms(frame.data(), 480);
        }
      }
      if (k < c.tones.size()) {
        EXPECT_NEAR(20.0 * std::log10(out / in), c.tones[k].gain_db, c.tones[k].tolerance_db) << freqs[k] << " Hz";
      }
    }
  }
}

}  // namespace
}  // namespace vela::media::apm
