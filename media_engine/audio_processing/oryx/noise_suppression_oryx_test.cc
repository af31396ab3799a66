#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common_audio/resampler/include/push_resampler.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_proxy.h"
#include "media_engine/audio_processing/oryx/oryx_test_support.h"
#include "modules/audio_processing/audio_buffer.h"
#include "speech/nn_mask_engine.h"
#include "speech/speech_test_util.h"
#include "speech/test_signals.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

namespace fs = std::filesystem;
using testing::ModelHome;
using vela::testing::LineRecorder;

// 10 ms blocks of `channels` channels (channel-major per block) through
// `ns` on a plain full-band buffer, as the module calls a suppressor that
// needs no bands.
std::vector<float> RunBlocks(webrtc::NoiseSuppression& ns, int rate, const std::vector<float>& input,
                             size_t channels = 1) {
  const size_t frames = static_cast<size_t>(rate / 100);
  const size_t r = static_cast<size_t>(rate);
  webrtc::AudioBuffer buffer(r, channels, r, channels, r, channels);
  std::vector<float> out(input.size());
  for (size_t start = 0; start + frames * channels <= input.size(); start += frames * channels) {
    for (size_t ch = 0; ch < channels; ++ch) {
      std::copy_n(&input[start + ch * frames], frames, buffer.channels()[ch]);
    }
    ns.ProcessCaptureAudio(&buffer);
    for (size_t ch = 0; ch < channels; ++ch) {
      std::copy_n(buffer.channels_const()[ch], frames, &out[start + ch * frames]);
    }
  }
  return out;
}

// The mono input through the resamplers alone, to 48 kHz and back, block
// by block as the suppressor runs them.
std::vector<float> ThroughResamplers(int rate, const std::vector<float>& input) {
  const size_t frames = static_cast<size_t>(rate / 100);
  webrtc::PushResampler<int16_t> up, down;
  up.InitializeIfNeeded(rate, 48000, 1);
  down.InitializeIfNeeded(48000, rate, 1);
  std::vector<float> out(input.size());
  std::vector<int16_t> block(frames), wide(480);
  for (size_t start = 0; start + frames <= input.size(); start += frames) {
    for (size_t i = 0; i < frames; ++i) block[i] = static_cast<int16_t>(input[start + i]);
    up.Resample(block.data(), frames, wide.data(), wide.size());
    down.Resample(wide.data(), wide.size(), block.data(), frames);
    for (size_t i = 0; i < frames; ++i) out[start + i] = block[i];
  }
  return out;
}

// Normalised correlation of out[n] with ref[n - lag] over from <= n < to
// (to the end when `to` is 0).
double Correlation(const std::vector<float>& out, const std::vector<float>& ref, size_t lag, size_t from,
                   size_t to = 0) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t n = std::max(from, lag); n < (to == 0 ? out.size() : to); ++n) {
    xy += double{out[n]} * ref[n - lag];
    xx += double{out[n]} * out[n];
    yy += double{ref[n - lag]} * ref[n - lag];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

double LevelDb(const std::vector<float>& v, size_t from, size_t to) {
  double power = 0;
  for (size_t n = from; n < to; ++n) power += double{v[n]} * v[n];
  return 10.0 * std::log10(power / static_cast<double>(to - from) + 1e-12);
}

std::vector<float> Voiced(int rate, double seconds = 1.2) {
  return vela::speech::test::Harmonic(seconds, 140.0, 230.0, 25.0, 3, rate);
}

// Each model at each capture rate, against the input through the same
// resamplers: the all-ones mask gives it back 30 ms late (the search finds
// no better lag), the 0.5 mask 6.02 dB lower at that lag, and a 16 kHz
// model (hop 320) takes none of the 960-byte blocks, so only the
// resamplers touch the audio.
TEST(NoiseSuppressionOryxTest, ModelsAtEachRate) {
  enum class Expect { kDelayed, kHalf, kUnchanged };
  struct Case {
    const char* model;
    Expect expect;
  };
  for (int rate : {16000, 32000, 48000}) {
    for (const Case& c : {Case{"ones_48k", Expect::kDelayed}, Case{"half_48k", Expect::kHalf},
                          Case{"ones_16k", Expect::kUnchanged}}) {
      SCOPED_TRACE(std::string(c.model) + " at " + std::to_string(rate));
      ModelHome home(c.model);
      std::recursive_mutex lock;
      NoiseSuppressionOryxImpl ns(&lock, home.config());
      LineRecorder log;
      ::testing::internal::CaptureStdout();
      ASSERT_EQ(ns.Initialize(1, rate, false, ""), 0);
      ns.Enable(true);
      const std::vector<float> input = Voiced(rate);
      const std::vector<float> out = RunBlocks(ns, rate, input);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(log.Count("oryx nn-mask created and initialize result: 1, model path: " + home.root().string() +
                          "/nn_mask/."),
                1u);
      EXPECT_EQ(log.Count("oryx nn-mask is processed."), 1u);
      const std::vector<float> ref = ThroughResamplers(rate, input);
      const size_t lag = static_cast<size_t>(rate * 3 / 100);
      const size_t settled = static_cast<size_t>(rate / 10);
      if (c.expect == Expect::kUnchanged) {
        EXPECT_EQ(out, ref);
        continue;
      }
      size_t best = 0;
      double best_corr = -2;
      // 0.3 s of the settled output against every lag up to twice the
      // expected one.
      const size_t from = settled + 2 * lag;
      for (size_t l = 0; l <= 2 * lag; ++l) {
        const double corr = Correlation(out, ref, l, from, from + static_cast<size_t>(rate * 3 / 10));
        if (corr > best_corr) best_corr = corr, best = l;
      }
      EXPECT_EQ(best, lag);
      EXPECT_GE(best_corr, 0.999);
      std::vector<float> aligned(out.begin() + static_cast<std::ptrdiff_t>(lag), out.end());
      const double gain = LevelDb(aligned, settled, aligned.size()) - LevelDb(ref, settled, aligned.size());
      if (c.expect == Expect::kHalf) {
        EXPECT_NEAR(gain, -6.02, 0.1);
      } else {
        EXPECT_NEAR(gain, 0.0, 0.05);
      }
    }
  }
}

// Rates the resamplers are not set up for and channel counts: refused with
// -2 and a line before any stream is made, the audio left alone; no
// channels is an empty suppressor.
TEST(NoiseSuppressionOryxTest, FormatsOutsideTheResamplersAreRefused) {
  struct Case {
    size_t channels;
    int rate;
    int result;
  };
  ModelHome home("ones_48k");
  for (const Case& c : {Case{1, 8000, -2}, Case{2, 44100, -2}, Case{1, 96000, -2}, Case{0, 48000, 0},
                        Case{0, 8000, 0}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
    std::recursive_mutex lock;
    NoiseSuppressionOryxImpl ns(&lock, home.config());
    LineRecorder log;
    EXPECT_EQ(ns.Initialize(c.channels, c.rate, false, ""), c.result);
    EXPECT_EQ(log.Count("oryx nn-mask created"), 0u);
    EXPECT_EQ(log.Count("oryx ns is initialized."), c.result == 0 ? 1u : 0u);
    EXPECT_EQ(log.Count("oryx ns does not run at"), c.result == 0 ? 0u : 1u);
    ns.Enable(true);
    const int rate = c.rate == 44100 ? 16000 : c.rate;
    const std::vector<float> input = Voiced(rate, 0.1);
    EXPECT_EQ(RunBlocks(ns, rate, input), input);
  }
}

// What a fault in the engine touched.
struct EngineCalls {
  int process = 0;
  int output = 0;
};

// The real engine with one fault at the `at`-th call of an entry.
class FaultyEngine : public vela::speech::NnMaskEngine {
 public:
  enum class Fault { kInitThrows, kProcessThrows, kOutputThrows, kNoOutputRow };
  FaultyEngine(Fault fault, int at, std::shared_ptr<EngineCalls> calls)
      : fault_(fault), at_(at), calls_(std::move(calls)) {}
  int32_t Init(const std::string& dir) override {
    if (fault_ == Fault::kInitThrows) throw std::runtime_error("engine fault in Init");
    return NnMaskEngine::Init(dir);
  }
  int32_t Process(const int16_t* samples, int32_t rate, int32_t count) override {
    if (++calls_->process == at_ && fault_ == Fault::kProcessThrows) {
      throw std::runtime_error("engine fault in Process");
    }
    return NnMaskEngine::Process(samples, rate, count);
  }
  int32_t GetEnhancedAudio(int16_t* out) override {
    if (++calls_->output == at_) {
      if (fault_ == Fault::kOutputThrows) throw std::runtime_error("engine fault in GetEnhancedAudio");
      if (fault_ == Fault::kNoOutputRow) return -1;
    }
    return NnMaskEngine::GetEnhancedAudio(out);
  }

 private:
  Fault fault_;
  int at_;
  std::shared_ptr<EngineCalls> calls_;
};

// A fault of the engine at its 20th frame: the error goes to the log once,
// the engine is never called again, and from the next frame on the stream
// hands its input back one block late (the 0.5 mask before, so the
// engine's output and the pass-through differ). A fault in Init is a
// failed Initialize.
TEST(NoiseSuppressionOryxTest, EngineFaultPassesAudioThrough) {
  using Fault = FaultyEngine::Fault;
  struct Case {
    Fault fault;
    const char* message;
    int process_calls;
    int output_calls;
  };
  constexpr int kAt = 20;
  constexpr int kRate = 48000;
  constexpr size_t kBlock = 480;
  ModelHome home("half_48k");
  for (const Case& c : {Case{Fault::kProcessThrows, "engine fault in Process", kAt, kAt - 1},
                        Case{Fault::kOutputThrows, "engine fault in GetEnhancedAudio", kAt, kAt},
                        Case{Fault::kNoOutputRow, "fatal error happen.", kAt, kAt},
                        Case{Fault::kInitThrows, "engine fault in Init", 0, 0}}) {
    SCOPED_TRACE(c.message);
    auto calls = std::make_shared<EngineCalls>();
    std::recursive_mutex lock;
    NoiseSuppressionOryxImpl ns(&lock, home.config(), [&](vela::speech::NnMaskEngine** out) {
      *out = new FaultyEngine(c.fault, kAt, calls);
      return 1;
    });
    LineRecorder log;
    const int result = ns.Initialize(1, kRate, false, "");
    EXPECT_EQ(log.Count(std::string("oryx noise: ") + c.message), c.fault == Fault::kInitThrows ? 1u : 0u);
    if (c.fault == Fault::kInitThrows) {
      EXPECT_EQ(result, -2);
      continue;
    }
    ASSERT_EQ(result, 0);
    ns.Enable(true);
    const std::vector<float> input = Voiced(kRate, 1.0);
    const std::vector<float> out = RunBlocks(ns, kRate, input);
    EXPECT_EQ(calls->process, c.process_calls);
    EXPECT_EQ(calls->output, c.output_calls);
    EXPECT_EQ(log.Count("oryx noise: "), 1u);
    EXPECT_EQ(log.Count(std::string("oryx noise: ") + c.message), 1u);
    // Before: half the input 30 ms late; from frame kAt + 1 on: the input
    // one block late, sample for sample.
    const size_t before = 2 * kAt * kBlock - kBlock;
    const size_t lag = 3 * kBlock;
    std::vector<float> engine_out(out.begin() + lag, out.begin() + before);
    EXPECT_NEAR(LevelDb(engine_out, kBlock * 4, engine_out.size()) - LevelDb(input, kBlock * 4, engine_out.size()),
                -6.02, 0.2);
    for (size_t n = 2 * (kAt + 1) * kBlock; n < out.size(); ++n) {
      ASSERT_EQ(out[n], input[n - kBlock]) << n;
    }
  }
}

// A model whose front end hands a frame's pitch out after the frame's hop
// (a 40 ms tracker window) would pass every frame through: Initialize
// refuses it with -2 and one line naming the option, and the suppressor is
// not initialised; the same net with the model's own 9 ms window is.
TEST(NoiseSuppressionOryxTest, ModelWhosePitchComesAfterItsHopIsRefused) {
  for (const char* window : {"9", "40"}) {
    SCOPED_TRACE(window);
    const bool fits = std::string(window) == "9";
    ModelHome home("");
    const fs::path folder = home.root() / "nn_mask";
    fs::create_directory(folder);
    const fs::path model = fs::path(VELA_SPEECH_MODELS_DIR) / "nn_mask" / "voicing_48k";
    for (const char* file : {"final.nnet", "ali_train_pdf.counts", "final.feature_transform"})
      fs::copy_file(model / file, folder / file);
    const std::string config =
        "--input-type=FE_48K_16BIT_PCM\n--output-type=FE_LOGFB_PITCH\n--frame-length=40\n--frame-shift=20\n"
        "--Waveform2Filterbank::sample-frequency=48000\n--Waveform2Filterbank::frame-length=40\n"
        "--Waveform2Filterbank::frame-shift=20\n--Waveform2Filterbank::num-mel-bins=40\n"
        "--Waveform2Filterbank::dither=0\n--Waveform2Pitch::sample-frequency=48000\n"
        "--Waveform2Pitch::frame-shift=20\n--Waveform2Pitch::min-f0=110\n--Waveform2Pitch::frames-per-chunk=1\n"
        "--Waveform2Pitch::normalization-right-context=0\n--Waveform2Pitch::add-normalized-log-pitch=false\n"
        "--Waveform2Pitch::add-delta-pitch=false\n--Waveform2Pitch::frame-length=" +
        std::string(window) + "\n";
    std::ofstream(folder / "fe.cfg", std::ios::binary) << vela::speech::test::Deflate(config, 31);
    std::recursive_mutex lock;
    NoiseSuppressionOryxImpl ns(&lock, home.config());
    LineRecorder log;
    EXPECT_EQ(ns.Initialize(1, 48000, false, ""), fits ? 0 : -2);
    EXPECT_EQ(log.Count("oryx noise: "), fits ? 0u : 1u);
    EXPECT_EQ(log.Count("oryx noise: Init speech/nn_mask_engine.cc"), fits ? 0u : 1u);
    EXPECT_EQ(log.Count("Waveform2Pitch::frame-length 40 ms"), fits ? 0u : 1u);
    EXPECT_EQ(log.Count("oryx ns is initialized."), fits ? 1u : 0u);
    if (!fits) continue;
    // Every frame has its row: the stream never passes through.
    ns.Enable(true);
    RunBlocks(ns, 48000, Voiced(48000, 0.5));
    EXPECT_EQ(log.Count("fatal error happen."), 0u);
  }
}

// A WAV file as the checked writer leaves it: channels, rate and the
// interleaved samples after the 44-byte header.
struct WavFile {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t data_bytes = 0;
  std::vector<int16_t> samples;
  size_t file_bytes = 0;
};

WavFile ReadWav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WavFile wav;
  wav.file_bytes = bytes.size();
  if (bytes.size() < 44) return wav;
  std::memcpy(&wav.channels, &bytes[22], 2);
  std::memcpy(&wav.rate, &bytes[24], 4);
  std::memcpy(&wav.data_bytes, &bytes[40], 4);
  wav.samples.resize((bytes.size() - 44) / 2);
  std::memcpy(wav.samples.data(), &bytes[44], wav.samples.size() * 2);
  return wav;
}

// Dumps of a two-channel capture at 48 kHz (no resampling, so the dump's
// input is the capture): one file a channel, told apart by the channel
// index, 1920 bytes a block, left the channel's own input, right what the
// suppressor returned for it. A dump folder that does not exist stops the
// dumps with a line each and leaves the capture as it would be without.
TEST(NoiseSuppressionOryxTest, DumpsOneFilePerChannel) {
  constexpr int kRate = 48000;
  constexpr size_t kBlock = 480;
  constexpr size_t kBlocks = 30;
  ModelHome home("half_48k");
  std::vector<float> input(2 * kBlock * kBlocks);
  const std::vector<float> left = vela::speech::test::Harmonic(0.3, 140.0, 160.0, 20.0, 1, kRate);
  const std::vector<float> right = vela::speech::test::Harmonic(0.3, 300.0, 250.0, 10.0, 2, kRate);
  for (size_t b = 0; b < kBlocks; ++b) {
    std::copy_n(&left[b * kBlock], kBlock, &input[2 * b * kBlock]);
    std::copy_n(&right[b * kBlock], kBlock, &input[(2 * b + 1) * kBlock]);
  }
  std::vector<float> plain;
  {
    std::recursive_mutex lock;
    NoiseSuppressionOryxImpl ns(&lock, home.config());
    ASSERT_EQ(ns.Initialize(2, kRate, false, ""), 0);
    ns.Enable(true);
    plain = RunBlocks(ns, kRate, input, 2);
  }
  for (bool folder_exists : {true, false}) {
    SCOPED_TRACE(folder_exists ? "dump folder" : "missing dump folder");
    const fs::path folder = home.root() / (folder_exists ? "dumps" : "missing");
    if (folder_exists) fs::create_directory(folder);
    LineRecorder log;
    ::testing::internal::CaptureStdout();
    std::vector<float> out;
    {
      std::recursive_mutex lock;
      NoiseSuppressionOryxImpl ns(&lock, home.config());
      ASSERT_EQ(ns.Initialize(2, kRate, true, folder.c_str()), 0);
      ns.Enable(true);
      out = RunBlocks(ns, kRate, input, 2);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out, plain);
    EXPECT_EQ(log.Count("openDump " + folder.string() + "/result-nnmask-"), 2u);
    if (!folder_exists) {
      EXPECT_EQ(log.Count("oryx nn-mask dump cannot be made: " + folder.string()), 2u);
      EXPECT_FALSE(fs::exists(folder));
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    for (size_t ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(files[ch].string());
      EXPECT_TRUE(std::regex_match(files[ch].filename().string(),
                                   std::regex("result-nnmask-\\d{4}(-\\d\\d){5}-" + std::to_string(ch) + "\\.wav")));
      const WavFile wav = ReadWav(files[ch]);
      EXPECT_EQ(wav.channels, 2);
      EXPECT_EQ(wav.rate, 48000u);
      EXPECT_EQ(wav.data_bytes, 1920u * kBlocks);
      EXPECT_EQ(wav.file_bytes, 44u + 1920u * kBlocks);
      ASSERT_EQ(wav.samples.size(), 2 * kBlock * kBlocks);
      for (size_t b = 0; b < kBlocks; ++b) {
        for (size_t i = 0; i < kBlock; ++i) {
          const size_t at = (2 * b + ch) * kBlock + i;
          ASSERT_EQ(wav.samples[2 * (b * kBlock + i)], input[at]) << b << " " << i;
          ASSERT_EQ(wav.samples[2 * (b * kBlock + i) + 1], out[at]) << b << " " << i;
        }
      }
    }
  }
}

// The level (dB) of the `hz` component of v[from..], by projection.
double ToneDb(const std::vector<float>& v, double hz, int rate, size_t from) {
  double re = 0, im = 0;
  for (size_t n = from; n < v.size(); ++n) {
    re += v[n] * std::cos(2 * M_PI * hz * static_cast<double>(n) / rate);
    im += v[n] * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate);
  }
  const double amplitude = 2 * std::sqrt(re * re + im * im) / static_cast<double>(v.size() - from);
  return 20 * std::log10(amplitude + 1e-9);
}

// In the module's band path at 48 kHz: a stage before the suppressor
// clears the upper bands; with the band flags the 0.5 model sees the
// merged bands (the 12 kHz tone gone) and its output reaches the bands
// (1 kHz 6 dB down); without them it works on the full band alone, which
// the module's merge then overwrites.
TEST(NoiseSuppressionOryxTest, BandFlagsMergeAndSplitAroundTheSuppressor) {
  constexpr int kRate = 48000;
  constexpr size_t kBlock = 480;
  struct Case {
    bool flags;
    double low_db;
  };
  ModelHome home("half_48k");
  for (const Case& c : {Case{true, -6.02}, Case{false, 0.0}}) {
    SCOPED_TRACE(c.flags ? "merge before, split after" : "no band flags");
    std::recursive_mutex lock;
    NoiseSuppressionOryxImpl ns(&lock, home.config());
    ASSERT_EQ(ns.Initialize(1, kRate, false, ""), 0);
    ns.Enable(true);
    ns.SetBandFlags(c.flags, c.flags);
    webrtc::AudioBuffer buffer(kRate, 1, kRate, 1, kRate, 1);
    std::vector<float> in, out;
    for (size_t b = 0; b < 100; ++b) {
      for (size_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(b * kBlock + i) / kRate;
        buffer.channels()[0][i] = static_cast<float>(4000 * std::sin(2 * M_PI * 1000 * t) +
                                                     4000 * std::sin(2 * M_PI * 12000 * t));
        in.push_back(buffer.channels()[0][i]);
      }
      buffer.SplitIntoFrequencyBands();
      for (size_t band = 1; band < buffer.num_bands(); ++band) {
        std::fill_n(buffer.split_bands(0)[band], buffer.num_frames_per_band(), 0.0f);
      }
      ns.ProcessCaptureAudio(&buffer);
      buffer.MergeFrequencyBands();
      out.insert(out.end(), buffer.channels_const()[0], buffer.channels_const()[0] + kBlock);
    }
    const size_t settled = 20 * kBlock;
    EXPECT_NEAR(ToneDb(out, 1000, kRate, settled) - ToneDb(in, 1000, kRate, settled), c.low_db, 0.3);
    EXPECT_LT(ToneDb(out, 12000, kRate, settled) - ToneDb(in, 12000, kRate, settled), -40.0);
  }
}

// The maker installed into the proxy: with the model it picks "oryx",
// which then delays the capture; without the folder one line says so and
// the proxy runs signal processing.
TEST(NoiseSuppressionOryxTest, ProxyPicksOryxWhenTheModelLoads) {
  const NeuralSuppressorMakers saved = InstalledNeuralSuppressorMakers();
  InstallOryxSuppressorMaker();
  struct Case {
    const char* model;
    NoiseSuppressionProxy::Choice choice;
  };
  for (const Case& c : {Case{"ones_48k", NoiseSuppressionProxy::Choice::kNnMask},
                        Case{"", NoiseSuppressionProxy::Choice::kDsp}}) {
    SCOPED_TRACE(c.model);
    ModelHome home(c.model);
    std::recursive_mutex lock;
    NoiseSuppressionProxy proxy(&lock, home.config());
    proxy.SetEnhanced(true);
    proxy.Enable(true);
    LineRecorder log;
    proxy.Initialize(1, 48000, false, "");
    EXPECT_EQ(proxy.choice(), c.choice);
    EXPECT_EQ(log.Count("initialize result: 0"), c.model[0] == '\0' ? 1u : 0u);
    if (c.choice != NoiseSuppressionProxy::Choice::kNnMask) continue;
    const std::vector<float> input = Voiced(48000, 0.3);
    const std::vector<float> out = RunBlocks(proxy, 48000, input);
    EXPECT_GE(Correlation(out, input, 1440, 4800), 0.999);
  }
  InstallNeuralSuppressorMakers(saved);
}

}  // namespace
}  // namespace vela::media::apm
