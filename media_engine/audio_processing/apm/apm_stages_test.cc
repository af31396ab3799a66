// The real stages inside the module, at their steps: the pre-amplifier,
// the SNR estimator's activity, the render gain control and the render
// equaliser.
#include "media_engine/audio_processing/apm/apm_stages.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/apm_test_support.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/stages/eq_processor.h"
#include "media_engine/audio_processing/stages/stage_test_signals.h"
#include "media_engine/audio_processing/stages/wav_test_support.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/common/child_process.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

rtc::scoped_refptr<AudioProcessingModule> MakeModule(const std::string& mvx_text = "", bool multi_channel_fix = false) {
  std::vector<const char*> switches;
  if (multi_channel_fix) switches.push_back("enable_audio_processing_multi_channel_bugfix");
  return AudioProcessingModuleBuilder().SetMvxConfig(testing::TestConfig(mvx_text, switches)).Create();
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
    if (s.initialise) {
      ASSERT_EQ(apm->Initialize(), 0);
    }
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
// "rf", with a corner above half the rate or a flat band the render is
// untouched.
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
      // A corner above half the rate leaves the render unfiltered; a gain
      // of 0 dB is a pass-through.
      {"rLf above half the rate",
       R"({"qrvAecConfigV2":{"rf":true,"rLf":30000}})",
       {{50, 0.0, 0.01}, {200, 0.0, 0.01}},
       {}},
      {"rLg 0", R"({"qrvAecConfigV2":{"rf":true,"rLg":0}})", {{50, 0.0, 0.01}, {200, 0.0, 0.01}}, {}},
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

// The dumps' module: 48 kHz stereo capture (channel 0 1000, channel 1 3000)
// through a pre-amplifier of 2, 16 kHz mono render (800) through the
// default equaliser (-6 dB at DC), with the pre-gain dump.
struct DumpRig {
  explicit DumpRig(bool multi_channel_fix = false)
      : apm(MakeModule(R"({"audioDumpConfig":{"pgdump":true},"qrvAecConfigV2":{"rf":true}})", multi_channel_fix)) {
    ApmConfig record = apm->GetApmConfig();
    record.pre_amplifier.enabled = true;
    record.pre_amplifier.fixed_gain_factor = 2.0f;
    apm->ApplyApmConfig(record);
  }
  // The capture frame's result; `out` its first sample of each channel.
  int Capture(int16_t out[2]) {
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, nullptr, 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 2);
    int16_t* d = frame.mutable_data();
    for (size_t i = 0; i < 480; ++i) {
      d[2 * i] = 1000;
      d[2 * i + 1] = 3000;
    }
    const int r = apm->ProcessStream(&frame);
    out[0] = frame.data()[0];
    out[1] = frame.data()[1];
    return r;
  }
  int Render() {
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, nullptr, 160, 16000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
    int16_t* d = frame.mutable_data();
    for (size_t i = 0; i < 160; ++i) d[i] = 800;
    return apm->ProcessReverseStream(&frame);
  }

  rtc::scoped_refptr<AudioProcessingModule> apm;
};

// Dumps of the module's streams: armed, render frames write nothing (the
// files open at the re-initialisation the next capture frame makes); then
// 300 capture and 300 render frames: "_mic.wav" has the capture as it came
// in (before the pre-amplifier) on the left and as it went out on the
// right, channel 0 only, or every channel (inputs first) with the
// multi-channel fix; "_pre_gain.wav" the samples around the pre-amplifier;
// "_lpb.wav" the render before the equaliser and after it. Switched off,
// the order file holds every frame since arming, 0 capture, 1 render.
TEST(ModuleDumpsTest, DumpsTheModulesStreams) {
  struct Case {
    bool multi_channel_fix;
    std::vector<int64_t> mic_levels;  // per channel of "_mic.wav"
  };
  const Case cases[] = {{false, {1000, 2000}}, {true, {1000, 3000, 2000, 6000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multi_channel_fix ? "multi-channel fix" : "channel 0");
    test::TempDir dir;
    DumpRig rig(c.multi_channel_fix);
    int16_t out[2];
    ASSERT_EQ(rig.Capture(out), 0);
    ASSERT_EQ(rig.Render(), 0);
    vela::testing::LineRecorder lines;
    rig.apm->SetAudioDump(true, dir.path.c_str());
    EXPECT_TRUE(rig.apm->IsAudioDumpEnabled());
    EXPECT_EQ(rig.apm->GetAudioDumpPath(), dir.path);
    EXPECT_EQ(lines.Count("lighting: 1, path: " + dir.path + "."), 1u);
    std::vector<uint8_t> order;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(rig.Render(), 0);
      order.push_back(1);
    }
    EXPECT_TRUE(test::Files(dir.path, ".wav").empty());
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(rig.Capture(out), 0);
      ASSERT_EQ(rig.Render(), 0);
      order.insert(order.end(), {0, 1});
    }
    EXPECT_EQ(out[0], 2000);
    EXPECT_EQ(out[1], 6000);
    const std::regex mic_name(dir.path + "/[0-9]+_" + std::to_string(rig.apm->instance_number()) + "_mic\\.wav");
    const std::vector<std::string> mic = test::Files(dir.path, "_mic.wav");
    ASSERT_EQ(mic.size(), 1u);
    EXPECT_TRUE(std::regex_match(mic[0], mic_name)) << mic[0];
    EXPECT_EQ(lines.Count("first capture dump time: "), 1u);
    EXPECT_EQ(lines.Count("first render dump time: "), 1u);
    rig.apm->SetAudioDump(false, nullptr);

    const test::WavInfo info = test::ReadWav(mic[0]);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.rate, 48000u);
    ASSERT_EQ(info.channels, c.mic_levels.size());
    EXPECT_EQ(info.frames, 300u * 480);
    EXPECT_EQ(info.riff_size, info.data_bytes + 36);
    for (size_t ch = 0; ch < info.channels; ++ch)
      EXPECT_EQ(info.sums[ch], c.mic_levels[ch] * 300 * 480) << "channel " << ch;
    const std::vector<std::string> pre_gain = test::Files(dir.path, "_pre_gain.wav");
    ASSERT_EQ(pre_gain.size(), 1u);
    const test::WavInfo pre = test::ReadWav(pre_gain[0]);
    ASSERT_TRUE(pre.ok);
    ASSERT_EQ(pre.channels, 2u);
    EXPECT_EQ(pre.sums[0], 1000 * 300 * 480);
    EXPECT_EQ(pre.sums[1], 2000 * 300 * 480);
    const std::vector<std::string> lpb = test::Files(dir.path, "_lpb.wav");
    ASSERT_EQ(lpb.size(), 1u);
    const test::WavInfo render = test::ReadWav(lpb[0]);
    ASSERT_TRUE(render.ok);
    EXPECT_EQ(render.rate, 16000u);
    ASSERT_EQ(render.channels, 2u);
    EXPECT_EQ(render.frames, 300u * 160);
    EXPECT_EQ(render.sums[0], 800 * 300 * 160);
    const double shelf = static_cast<double>(render.sums[1]) / static_cast<double>(render.sums[0]);
    EXPECT_NEAR(shelf, 0.501, 0.01);
    const std::vector<std::string> dat = test::Files(dir.path, ".dat");
    ASSERT_EQ(dat.size(), 1u);
    EXPECT_EQ(test::ReadBytes(dat[0]), order);
  }
}

// A folder that is missing or is a file: one error line per dump file, the
// calls go on processing, the folder is not made, the order file's
// failure is logged.
TEST(ModuleDumpsTest, FilesThatCannotBeMadeLeaveTheCallsGoing) {
  test::TempDir dir;
  const std::string file_as_folder = dir.path + "/plain_file";
  std::ofstream(file_as_folder) << "x";
  for (const std::string& folder : {dir.path + "/absent", file_as_folder}) {
    SCOPED_TRACE(folder);
    DumpRig rig;
    vela::testing::LineRecorder lines;
    rig.apm->SetAudioDump(true, folder.c_str());
    for (int i = 0; i < 20; ++i) {
      int16_t out[2];
      ASSERT_EQ(rig.Capture(out), 0);
      EXPECT_EQ(out[0], 2000);
      ASSERT_EQ(rig.Render(), 0);
    }
    // "_mic.wav", "_lpb.wav" and "_pre_gain.wav", once each.
    EXPECT_EQ(lines.Count("audio dump: cannot open " + folder), 3u);
    EXPECT_EQ(lines.Count("_mic.wav (48000 Hz, 2 channels)"), 1u);
    rig.apm->SetAudioDump(false, nullptr);
    EXPECT_EQ(lines.Count("audio dump: cannot write the frame order to " + folder), 1u);
    EXPECT_FALSE(std::filesystem::is_directory(folder));
  }
}

// Run only as the child of WriteFailingMidCall: under a file size limit of
// 50000 bytes (SIGXFSZ ignored) "_mic.wav" and "_pre_gain.wav" (1920 bytes
// a frame) stop after 26 frames with one error line each, "_lpb.wav" (640)
// takes all 60, and every capture frame is processed.
TEST(ModuleDumpsChild, WriteFailsAtTheSizeLimit) {
  const char* dir = getenv("VELA_APM_MODULE_DUMP_DIR");
  if (!dir) GTEST_SKIP() << "run by WriteFailingMidCall";
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit = {50000, 50000};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  DumpRig rig;
  vela::testing::LineRecorder lines;
  rig.apm->SetAudioDump(true, dir);
  for (int i = 0; i < 60; ++i) {
    int16_t out[2];
    ASSERT_EQ(rig.Capture(out), 0);
    ASSERT_EQ(out[0], 2000) << "frame " << i;
    ASSERT_EQ(rig.Render(), 0);
  }
  EXPECT_EQ(lines.Count("audio dump: writing "), 2u);
  EXPECT_EQ(lines.Count("_mic.wav failed: File too large; this dump stops"), 1u);
  EXPECT_EQ(lines.Count("_pre_gain.wav failed: File too large; this dump stops"), 1u);
  rig.apm->SetAudioDump(false, nullptr);
}

TEST(ModuleDumpsTest, WriteFailingMidCall) {
  test::TempDir dir;
  std::string error;
  ASSERT_EQ(vela::testing::RunThisProgram("ModuleDumpsChild.WriteFailsAtTheSizeLimit",
                                          vela::testing::EnvironmentWith({"VELA_APM_MODULE_DUMP_DIR=" + dir.path}),
                                          &error),
            0)
      << error;
  struct File {
    const char* suffix;
    uint64_t frames;
  };
  for (const File& f : {File{"_mic.wav", 26u * 480}, File{"_pre_gain.wav", 26u * 480}, File{"_lpb.wav", 60u * 160}}) {
    const std::vector<std::string> files = test::Files(dir.path, f.suffix);
    ASSERT_EQ(files.size(), 1u) << f.suffix;
    const test::WavInfo info = test::ReadWav(files[0]);
    ASSERT_TRUE(info.ok) << f.suffix;
    EXPECT_EQ(info.frames, f.frames) << f.suffix;
    EXPECT_EQ(info.riff_size, info.data_bytes + 36) << f.suffix;
  }
  const std::vector<std::string> dat = test::Files(dir.path, ".dat");
  ASSERT_EQ(dat.size(), 1u);
  EXPECT_EQ(test::ReadBytes(dat[0]).size(), 120u);
}

}  // namespace
}  // namespace vela::media::apm
