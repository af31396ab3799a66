#include "speech/nn_mask_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "speech/pipeline.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;

// The gate net's signal (testing/speech_models/write_models.py holds the
// same numbers): a 1 kHz tone of amplitude 8000 in white noise 10 dB below.
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 8000.0;
const double kNoiseRms = kToneAmplitude / std::sqrt(2.0) / std::sqrt(10.0);

std::string EngineModel(const std::string& name) { return test::ModelPath("nn_mask/" + name); }

struct Rate {
  int32_t rate;
  const char* suffix;
  int32_t hop() const { return rate / 50; }
  int32_t frame() const { return 2 * rate / 50; }
  int32_t delay() const { return frame() - hop(); }
};
const Rate kRates[] = {{16000, "_16k"}, {48000, "_48k"}};

struct EngineDeleter {
  void operator()(NnMaskEngine* engine) const {
    engine->Release();
    delete engine;
  }
};
using EnginePtr = std::unique_ptr<NnMaskEngine, EngineDeleter>;

// An engine on `model` configured as the noise suppressor does.
EnginePtr MakeEngine(const std::string& model, const Rate& r, bool with_settings = false) {
  NnMaskEngine* made = nullptr;
  EXPECT_EQ(CreateNnMaskEngine(&made), 1);
  EnginePtr engine(made);
  test::QuietToolkitLog quiet;
  EXPECT_EQ(engine->Init(EngineModel(model + r.suffix)), 0);
  EXPECT_EQ(engine->GetModelSampleRate(), r.rate);
  EXPECT_EQ(engine->Configure(r.hop(), r.frame(), r.rate, 9, r.frame(), with_settings), 0);
  return engine;
}

// The input through the engine block by block (whole blocks only).
std::vector<int16_t> RunEngine(NnMaskEngine& engine, const Rate& r, const std::vector<int16_t>& input) {
  std::vector<int16_t> output(input.size(), 0);
  for (size_t at = 0; at + r.hop() <= input.size(); at += r.hop()) {
    EXPECT_EQ(engine.Process(&input[at], r.rate, r.hop()), 1);
    EXPECT_EQ(engine.GetEnhancedAudio(&output[at]), 1) << "block " << at / r.hop();
  }
  return output;
}

std::vector<int16_t> Noise(size_t n, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, rms);
  std::vector<int16_t> x(n);
  for (auto& v : x) v = static_cast<int16_t>(std::clamp(std::lround(normal(gen)), -32768L, 32767L));
  return x;
}

// The least-squares gain of `out` over `in` delayed by `delay`, from sample
// `from` on.
double Gain(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int32_t delay, size_t from) {
  double cross = 0, power = 0;
  for (size_t n = from; n < out.size(); ++n) {
    cross += static_cast<double>(out[n]) * in[n - delay];
    power += static_cast<double>(in[n - delay]) * in[n - delay];
  }
  return cross / power;
}

TEST(NnMaskEngineTest, AllOnesMaskGivesTheInputOneFrameLessHopLate) {
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    auto engine = MakeEngine("ones", r);
    // Full scale too: the sums of the two windows' halves may cross it.
    std::vector<int16_t> input = Noise(static_cast<size_t>(r.rate / 2), 9000.0, 1);
    for (int32_t j = 0; j < r.hop(); ++j) input[3 * r.hop() + j] = j % 2 ? 32767 : -32768;
    const std::vector<int16_t> output = RunEngine(*engine, r, input);
    int worst = 0;
    for (int32_t n = 0; n < r.hop(); ++n) EXPECT_EQ(output[n], 0) << n;
    for (size_t n = r.delay(); n < output.size(); ++n)
      worst = std::max(worst, std::abs(int{output[n]} - int{input[n - r.delay()]}));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(engine->frame_counter(), static_cast<int32_t>(input.size()) / r.hop());
  }
}

// The mask offset and the clamp at 1 on the 0.5 net: the gain of the output
// over the delayed input is the clamped mask, a negative one flipping signs.
TEST(NnMaskEngineTest, MaskOffsetAndClampSetTheGain) {
  struct Case {
    float offset;
    double gain;
  } cases[] = {{0.0f, 0.5}, {0.3f, 0.8}, {0.6f, 1.0}, {2.0f, 1.0}, {-0.7f, -0.2}, {-0.5f, 0.0}};
  const Rate& r = kRates[0];
  const std::vector<int16_t> input = Noise(static_cast<size_t>(r.rate / 2), 5000.0, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto engine = MakeEngine("half", r, true);
    ASSERT_NE(engine->GetConfig(), nullptr);
    EXPECT_EQ(engine->SetValue(c.offset), 1);
    EXPECT_EQ(engine->GetConfig()->mask_offset, c.offset);
    const std::vector<int16_t> output = RunEngine(*engine, r, input);
    EXPECT_NEAR(Gain(input, output, r.delay(), 2 * r.hop()), c.gain, 0.002);
  }
}

TEST(NnMaskEngineTest, HalfMaskLowersTheLevelBySixDecibels) {
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    auto engine = MakeEngine("half", r);
    const std::vector<int16_t> input = Noise(static_cast<size_t>(r.rate), 5000.0, 3);
    const std::vector<int16_t> output = RunEngine(*engine, r, input);
    double in = 0, out = 0;
    for (size_t n = 2 * r.hop(); n < output.size(); ++n) {
      out += static_cast<double>(output[n]) * output[n];
      in += static_cast<double>(input[n - r.delay()]) * input[n - r.delay()];
    }
    EXPECT_NEAR(10 * std::log10(out / in), -6.02, 0.05);
  }
}

// Root mean square of x[from, to).
double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t n = from; n < to; ++n) sum += static_cast<double>(x[n]) * x[n];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The first sample within [from, to) where the 5 ms RMS around it crosses
// `level` upward (or downward): the edge of a burst.
int64_t Edge(const std::vector<int16_t>& x, int32_t rate, int64_t from, int64_t to, double level, bool rising) {
  const int64_t half = rate / 400;
  for (int64_t n = std::max(from, half); n < std::min<int64_t>(to, static_cast<int64_t>(x.size()) - half); ++n) {
    const bool above = Rms(x, static_cast<size_t>(n - half), static_cast<size_t>(n + half)) > level;
    if (above == rising) return n;
  }
  return -1;
}

// Tone bursts (200 ms on, 200 ms off) at 10 dB SNR through the gate net: the
// bursts pass, the noise between them falls by 20 dB or more, and each edge
// comes frame length - hop after the input's, within 5 ms.
TEST(NnMaskEngineTest, GateNetPassesToneBurstsAndRemovesTheNoiseBetween) {
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    const size_t length = static_cast<size_t>(r.rate * 22 / 10);
    const int64_t burst = r.rate / 5, ms = r.rate / 1000;
    std::vector<int16_t> input = Noise(length, kNoiseRms, 4);
    std::vector<int64_t> ons;
    for (int64_t on = burst; on + burst <= static_cast<int64_t>(length) - burst; on += 2 * burst) ons.push_back(on);
    for (int64_t on : ons)
      for (int64_t n = on; n < on + burst; ++n)
        input[n] = static_cast<int16_t>(std::clamp(
            std::lround(input[n] + kToneAmplitude * std::sin(2 * M_PI * kToneHz * n / r.rate)), -32768L, 32767L));
    auto engine = MakeEngine("gate", r);
    const std::vector<int16_t> output = RunEngine(*engine, r, input);
    const double tone_rms = kToneAmplitude / std::sqrt(2.0), level = 0.5 * tone_rms;
    for (size_t b = 0; b < ons.size(); ++b) {
      SCOPED_TRACE(b);
      const int64_t on = ons[b], off = on + burst, d = r.delay();
      const int64_t in_on = Edge(input, r.rate, on - 30 * ms, on + 30 * ms, level, true);
      const int64_t in_off = Edge(input, r.rate, off - 30 * ms, off + 30 * ms, level, false);
      const int64_t out_on = Edge(output, r.rate, on + d - 30 * ms, on + d + 30 * ms, level, true);
      const int64_t out_off = Edge(output, r.rate, off + d - 30 * ms, off + d + 30 * ms, level, false);
      ASSERT_TRUE(in_on >= 0 && in_off >= 0 && out_on >= 0 && out_off >= 0);
      EXPECT_LE(std::abs(out_on - in_on - d), 5 * ms) << "on edge " << out_on - in_on;
      EXPECT_LE(std::abs(out_off - in_off - d), 5 * ms) << "off edge " << out_off - in_off;
      const double passed = 20 * std::log10(Rms(output, on + d + 40 * ms, off + d - 40 * ms) / tone_rms);
      EXPECT_NEAR(passed, 0.0, 1.0) << "burst level";
      const int64_t next = off + 2 * burst - burst;  // the next burst's start
      const double removed = 20 * std::log10(Rms(input, off + 40 * ms, next - 40 * ms) /
                                             Rms(output, off + d + 40 * ms, next + d - 40 * ms));
      EXPECT_GE(removed, 20.0) << "noise removed in the gap";
    }
  }
}

TEST(NnMaskEngineTest, EdgeCasesOfTheCalls) {
  EXPECT_EQ(CreateNnMaskEngine(nullptr), -1);
  const Rate& r = kRates[0];
  // Init: the line naming the rate, a folder given with a trailing slash.
  {
    NnMaskEngine* made = nullptr;
    ASSERT_EQ(CreateNnMaskEngine(&made), 1);
    EnginePtr engine(made);
    EXPECT_EQ(engine->GetModelSampleRate(), 0);
    EXPECT_EQ(engine->GetConfig(), nullptr);
    test::SinkCapture log;
    EXPECT_EQ(engine->Init(EngineModel("ones_16k/")), 0);
    EXPECT_EQ(log.lines.back(), "model sample rate 16000");
    EXPECT_EQ(engine->GetModelSampleRate(), 16000);
    // Before Configure nothing runs.
    const std::vector<int16_t> block(r.hop(), 100);
    std::vector<int16_t> out(r.hop(), 7);
    EXPECT_EQ(engine->Process(block.data(), r.rate, r.hop()), -1);
    EXPECT_EQ(engine->GetEnhancedAudio(out.data()), -1);
    EXPECT_EQ(engine->frame_counter(), 0);
    EXPECT_EQ(engine->Configure(r.hop(), r.frame(), r.rate, 9, r.frame(), false), 0);
    EXPECT_EQ(engine->GetConfig(), nullptr);
    // A count other than the hop changes nothing.
    EXPECT_EQ(engine->Process(block.data(), r.rate, r.hop() - 1), -1);
    EXPECT_EQ(engine->GetEnhancedAudio(out.data()), -1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(engine->frame_counter(), 1);
    // A failed GetEnhancedAudio still advanced the counter: from here on the
    // engine asks for a frame one ahead of the front end's.
    EXPECT_EQ(engine->Process(block.data(), r.rate, r.hop()), 1);
    EXPECT_EQ(engine->GetEnhancedAudio(out.data()), -1);
    EXPECT_EQ(engine->frame_counter(), 2);
    // A second Configure builds new stages (ASan checks the old are freed).
    EXPECT_EQ(engine->Configure(r.hop(), r.frame(), r.rate, 9, r.frame(), true), 0);
    ASSERT_NE(engine->GetConfig(), nullptr);
    EXPECT_EQ(engine->GetConfig()->mask_offset, 0.0f);
    engine->Release();
    EXPECT_EQ(engine->GetModelSampleRate(), 0);
    EXPECT_EQ(engine->GetConfig(), nullptr);
  }
  // A folder that lacks one of the four files: 1, and no line.
  const std::string files[4] = {"fe.cfg", "final.nnet", "ali_train_pdf.counts", "final.feature_transform"};
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(files[missing]);
    const std::filesystem::path dir = testing::TempDir() + "nn_mask_missing_" + std::to_string(missing);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 4; ++f)
      if (f != missing) std::filesystem::copy_file(EngineModel("ones_16k/" + files[f]), dir / files[f]);
    NnMaskEngine* made = nullptr;
    ASSERT_EQ(CreateNnMaskEngine(&made), 1);
    EnginePtr engine(made);
    test::SinkCapture log;
    EXPECT_EQ(engine->Init(dir.string()), 1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(engine->GetModelSampleRate(), -1);
    EXPECT_NE(ErrorOf([&] { engine->Configure(r.hop(), r.frame(), r.rate, 9, r.frame(), false); }), "");
    std::filesystem::remove_all(dir);
  }
}

// A model whose net does not fit fails at set-up.
TEST(NnMaskEngineTest, DimensionMismatchesAreErrors) {
  test::QuietToolkitLog quiet;
  NnMaskEngine* made = nullptr;
  ASSERT_EQ(CreateNnMaskEngine(&made), 1);
  EnginePtr mismatch(made);
  EXPECT_TRUE(test::IsToolkitError(ErrorOf([&] { mismatch->Init(EngineModel("mismatch_16k")); }), "Init",
                                   "mismatched xnnet dim: 39vs: feature dim: 40"));
  // Rows of 321 values for the 961 bins of a 1920-point FFT.
  ASSERT_EQ(CreateNnMaskEngine(&made), 1);
  EnginePtr narrow(made);
  ASSERT_EQ(narrow->Init(EngineModel("ones_16k")), 0);
  EXPECT_TRUE(test::IsToolkitError(ErrorOf([&] { narrow->Configure(960, 1920, 16000, 9, 1920, false); }),
                                   "Configure", "321 values for 961 bins"));
  struct Shape {
    int32_t hop, frame, window, fft;
  } shapes[] = {{0, 640, 9, 640}, {320, 200, 9, 640}, {320, 640, 9, 320}, {320, 639, 9, 639}, {320, 640, 10, 640}};
  for (const Shape& s : shapes)
    EXPECT_NE(ErrorOf([&] { narrow->Configure(s.hop, s.frame, 16000, s.window, s.fft, false); }), "")
        << s.hop << " " << s.frame << " " << s.window << " " << s.fft;
}

}  // namespace
}  // namespace vela::speech

namespace vela::speech {
namespace {

// A copy of the model folder `base` in the test's temporary folder with some
// files replaced (an empty text removes the file).
std::string ModelCopy(const std::string& name, const std::string& base,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  const std::filesystem::path dir = testing::TempDir() + "nn_mask_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* file : {"fe.cfg", "final.nnet", "ali_train_pdf.counts", "final.feature_transform"})
    std::filesystem::copy_file(EngineModel(base + "/" + file), dir / file);
  for (const auto& [file, bytes] : files) {
    std::filesystem::remove(dir / file);
    if (!bytes.empty()) std::ofstream(dir / file, std::ios::binary) << bytes;
  }
  return dir.string();
}

// An identity feature transform of `bands` values.
std::string Transform(int bands) {
  std::string zeros, ones;
  for (int i = 0; i < bands; ++i) {
    zeros += "0 ";
    ones += "1 ";
  }
  const std::string n = std::to_string(bands);
  return "<Nnet> <Splice> " + n + " " + n + " [ 0 ]\n<AddShift> " + n + " " + n + " <LearnRateCoef> 0 [ " + zeros +
         "]\n<Rescale> " + n + " " + n + " <LearnRateCoef> 0 [ " + ones + "]\n</Nnet> \n";
}

std::string Config16k(const std::string& extra) {
  return test::Deflate("--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n--frame-length=40\n"
                       "--frame-shift=20\n--Waveform2Filterbank::sample-frequency=16000\n"
                       "--Waveform2Filterbank::frame-length=40\n--Waveform2Filterbank::frame-shift=20\n"
                       "--Waveform2Filterbank::num-mel-bins=40\n--Waveform2Filterbank::dither=0\n" +
                           extra,
                       15);
}

// Every bad input meets a refusal: an Error naming the fault, or the result
// listed, with no hang, no process exit and no NaN in what comes out.
TEST(NnMaskEngineTest, BadInputIsRefused) {
  enum Step { kInit, kConfigure, kProcess, kEnhance };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // over ones_16k
    Step step;              // where the refusal comes
    int32_t result;         // its result, when it is no Error
    const char* error;      // the Error's text, or null
    int32_t hop = 320, frame = 640, window = 9, fft = 640, rate = 16000, count = 320;
    bool null_samples = false;
  };
  const std::string plain = "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n";
  std::string truncated = test::ReadFile(EngineModel("ones_16k/final.nnet"));
  truncated.resize(truncated.size() / 2);
  std::string nan_net = test::ReadFile(EngineModel("ones_16k/final.nnet"));
  const float nan = std::nanf("");
  std::memcpy(&nan_net[nan_net.size() - 100], &nan, 4);
  const Case cases[] = {
      {"a missing net", {{"final.nnet", ""}}, kInit, 1, nullptr},
      {"a configuration not compressed", {{"fe.cfg", plain}}, kInit, 0, "error content invalid"},
      {"a configuration of noise", {{"fe.cfg", std::string("\x78\x9c\xff\x00\x12garbage", 12)}}, kInit, 0,
       "error content invalid"},
      {"an unknown input type", {{"fe.cfg", Config16k("--input-type=FE_22K_16BIT_PCM\n")}}, kInit, 0,
       "unknown input type"},
      {"a frame length of no sample", {{"fe.cfg", Config16k("--frame-length=0\n")}}, kInit, 0, "frame-length"},
      {"a net cut short", {{"final.nnet", truncated}}, kInit, 0, "needs more than the"},
      {"a net of no layer", {{"final.nnet", std::string("\0B<Nnet> </Nnet> ", 17)},
                             {"final.feature_transform", "<Nnet> "}}, kInit, 0, "has no layer"},
      {"a net holding NaN", {{"final.nnet", nan_net}}, kInit, 0, "bias holds nan"},
      {"a transform that is no transform", {{"final.feature_transform", "[ 1 2 3 ]"}}, kInit, 0,
       "only support kaldi nnet1 transform format"},
      {"a transform of 41 bands for 40", {{"final.feature_transform", Transform(41)}}, kInit, 0, "41"},
      {"a model at 8 kHz", {{"fe.cfg", Config16k("--input-type=FE_8K_16BIT_PCM\n"
                                                 "--Waveform2Filterbank::sample-frequency=8000\n")}},
       kEnhance, -1, nullptr},
      {"a front end of two frames a hop", {{"fe.cfg", Config16k("--frame-shift=10\n"
                                                                "--Waveform2Filterbank::frame-shift=10\n")}},
       kEnhance, -1, nullptr},
      {"a hop of 0", {}, kConfigure, 0, "hop 0", 0},
      {"a frame shorter than the hop", {}, kConfigure, 0, "1 <= hop <= frame length", 320, 200},
      {"an FFT shorter than the frame", {}, kConfigure, 0, "1 <= hop <= frame length", 320, 640, 9, 320},
      {"an odd FFT", {}, kConfigure, 0, "FFT size even", 320, 641, 9, 641},
      {"window type 10", {}, kConfigure, 0, "window type 10", 320, 640, 10},
      {"more bins than the net's rows", {}, kConfigure, 0, "the net's rows of 321 values", 320, 640, 9, 1024},
      {"a count other than the hop", {}, kProcess, -1, nullptr, 320, 640, 9, 640, 16000, 319},
      {"a negative count", {}, kProcess, -1, nullptr, 320, 640, 9, 640, 16000, -1},
      {"no samples", {}, kProcess, -1, nullptr, 320, 640, 9, 640, 16000, 320, true},
      {"audio at 44.1 kHz", {}, kEnhance, -1, nullptr, 320, 640, 9, 640, 44100},
  };
  test::QuietToolkitLog quiet;
  const std::vector<int16_t> audio = Noise(3200, 3000.0, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ModelCopy("refusal", "ones_16k", c.files);
    NnMaskEngine* made = nullptr;
    ASSERT_EQ(CreateNnMaskEngine(&made), 1);
    EnginePtr engine(made);
    auto check = [&](Step step, const std::function<int32_t()>& call) {
      int32_t result = 0;
      const std::string error = ErrorOf([&] { result = call(); });
      if (step != c.step) {
        EXPECT_EQ(error, "") << "at step " << step;
        return true;
      }
      if (c.error)
        EXPECT_NE(error.find(c.error), std::string::npos) << "\"" << error << "\"";
      else
        EXPECT_EQ(result, c.result) << "\"" << error << "\"";
      return false;
    };
    if (!check(kInit, [&] { return engine->Init(dir); })) continue;
    if (!check(kConfigure, [&] { return engine->Configure(c.hop, c.frame, 16000, c.window, c.fft, false); }))
      continue;
    std::vector<int16_t> out(320, 0);
    bool refused = false;
    for (size_t at = 0; at + 320 <= audio.size() && !refused; at += 320) {
      const int16_t* samples = c.null_samples ? nullptr : &audio[at];
      int32_t result = 0;
      EXPECT_EQ(ErrorOf([&] { result = engine->Process(samples, c.rate, c.count); }), "");
      if (c.step == kProcess) {
        EXPECT_EQ(result, c.result);
        refused = true;
        break;
      }
      EXPECT_EQ(result, 1);
      EXPECT_EQ(ErrorOf([&] { result = engine->GetEnhancedAudio(out.data()); }), "");
      refused = result == c.result;
      if (!refused) {
        EXPECT_EQ(result, 1);
      }
    }
    EXPECT_TRUE(refused) << "no refusal";
  }
}

// The voicing gate's front end (the 48 kHz filterbank with the pitch
// tracker's voicing feature) with `extra` options after the model's own.
std::string VoicingConfig(const std::string& extra) {
  return "--input-type=FE_48K_16BIT_PCM\n--output-type=FE_LOGFB_PITCH\n--frame-length=40\n--frame-shift=20\n"
         "--Waveform2Filterbank::sample-frequency=48000\n--Waveform2Filterbank::frame-length=40\n"
         "--Waveform2Filterbank::frame-shift=20\n--Waveform2Filterbank::num-mel-bins=40\n"
         "--Waveform2Filterbank::dither=0\n--Waveform2Pitch::sample-frequency=48000\n"
         "--Waveform2Pitch::frame-length=9\n--Waveform2Pitch::frame-shift=20\n--Waveform2Pitch::min-f0=110\n"
         "--Waveform2Pitch::preemphasis-coefficient=0.97\n--Waveform2Pitch::frames-per-chunk=1\n"
         "--Waveform2Pitch::max-frames-latency=0\n--Waveform2Pitch::normalization-right-context=0\n"
         "--Waveform2Pitch::add-pov-feature=true\n--Waveform2Pitch::add-normalized-log-pitch=false\n"
         "--Waveform2Pitch::add-delta-pitch=false\n" +
         extra;
}

// The first hop after which the pipeline alone, fed as the engine feeds its
// front end (frame length - hop zeros, then hops), has handed out fewer
// frames than hops; -1 when every frame came with its hop.
int FirstHopWithoutItsFrame(const std::string& config, const std::vector<int16_t>& audio, int32_t hop) {
  FrontendPipeline pipeline;
  pipeline.Init(config, "", false);
  const std::vector<int16_t> zeros(static_cast<size_t>(hop), 0);
  pipeline.PushAudio(zeros.data(), 2 * hop, 2);
  Matrix frames;
  int64_t out = 0;
  for (size_t at = 0, t = 0; at + hop <= audio.size(); at += hop, ++t) {
    pipeline.PushAudio(&audio[at], 2 * hop, 2);
    out += pipeline.ReadFrames(1 << 20, frames);
    if (out < static_cast<int64_t>(t) + 1) return static_cast<int>(t);
  }
  return -1;
}

// A front end whose pitch tracker hands frame t out only after the hop
// that starts it leaves every frame without its mask row: Init refuses it,
// naming the options. The boundary rows sit one lag or one window sample
// either side of what one 20 ms hop holds (at the tracker's 4 kHz: window
// plus longest lag within the 78 samples the down-sampler has made by the
// hop's end); the pipeline alone, fed as the engine feeds it, shows each
// row's frames late or on time (the latency row on this noise: the bound
// is a worst case). A model that fits still runs: every hop
// gets its row.
TEST(NnMaskEngineTest, PitchThatComesAfterItsHopIsRefused) {
  struct Case {
    const char* name;
    std::string extra;
    bool fits;
  };
  const Case cases[] = {
      {"the model's own: 9 ms window, lags to 110 Hz", "", true},
      {"lags to 99 Hz: 36 + 42 samples", "--Waveform2Pitch::min-f0=99\n", true},
      {"lags to 98.5 Hz: 36 + 43 samples", "--Waveform2Pitch::min-f0=98.5\n", false},
      {"lags to 80 Hz", "--Waveform2Pitch::min-f0=80\n", false},
      {"a 10 ms window: 40 + 38 samples", "--Waveform2Pitch::frame-length=10\n", true},
      {"a 10.25 ms window: 41 + 38 samples", "--Waveform2Pitch::frame-length=10.25\n", false},
      {"a 40 ms window", "--Waveform2Pitch::frame-length=40\n", false},
      {"a down-sampler of 3 zeros: 74 of 74 samples", "--Waveform2Pitch::lowpass-filter-width=3\n", true},
      {"a down-sampler of 4 zeros: 72 for 74", "--Waveform2Pitch::lowpass-filter-width=4\n", false},
      {"two frames a chunk", "--Waveform2Pitch::frames-per-chunk=2\n", false},
      {"a right context of one frame", "--Waveform2Pitch::normalization-right-context=1\n", false},
      {"a latency of one frame", "--Waveform2Pitch::max-frames-latency=1\n", false},
  };
  constexpr int32_t kRate = 48000, kHop = 960;
  const std::vector<int16_t> audio = Noise(kRate, 3000.0, 9);
  test::QuietToolkitLog quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = VoicingConfig(c.extra);
    EXPECT_EQ(FirstHopWithoutItsFrame(config, audio, kHop) == -1, c.fits);
    const std::string dir = ModelCopy("pitch", "voicing_48k", {{"fe.cfg", test::Deflate(config, 31)}});
    NnMaskEngine* made = nullptr;
    ASSERT_EQ(CreateNnMaskEngine(&made), 1);
    EnginePtr engine(made);
    int32_t result = -7;
    const std::string error = ErrorOf([&] { result = engine->Init(dir); });
    if (!c.fits) {
      EXPECT_TRUE(test::IsToolkitError(error, "Init", "give the pitch of a frame after its 20 ms hop"));
      continue;
    }
    ASSERT_EQ(error, "");
    ASSERT_EQ(result, 0);
    ASSERT_EQ(engine->Configure(kHop, 2 * kHop, kRate, 9, 2 * kHop, false), 0);
    const Rate r{kRate, "_48k"};
    RunEngine(*engine, r, audio);
    EXPECT_EQ(engine->frame_counter(), kRate / kHop);
  }
}

}  // namespace
}  // namespace vela::speech
