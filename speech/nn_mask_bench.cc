// The NN-mask engine end to end (front end, a net of about 1.2 M
// multiply-adds a frame, STFT analysis, masking and synthesis) at 16 and
// 48 kHz, with the float net and its 16-bit copy: the real-time factor on
// one core (thread CPU seconds per second of audio), limit 0.05, and the
// share of it the STFT stages take, measured alone on the same blocks. The
// rows alternate in rounds of one run and each keeps its lowest figure.
// Exits 1 when a limit fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "speech/nn_mask_engine.h"
#include "speech/test_signals.h"
#include "speech/toolkit_log.h"
#include "speech/window.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::speech {
namespace {

struct Row {
  int32_t rate;
  bool sixteen_bit;
  std::string Model() const {
    return std::string(VELA_SPEECH_MODELS_DIR) + "/nn_mask/bench_" + std::to_string(rate / 1000) + "k" +
           (sixteen_bit ? "_q16" : "");
  }
  std::string Name() const {
    return std::to_string(rate / 1000) + " kHz, " + (sixteen_bit ? "16-bit" : "float");
  }
};

struct Engine {
  explicit Engine(const Row& row) : hop(row.rate / 50) {
    NnMaskEngine* made = nullptr;
    CreateNnMaskEngine(&made);
    engine.reset(made);
    if (engine->Init(row.Model()) != 0) std::fprintf(stderr, "no model at %s\n", row.Model().c_str());
    engine->Configure(hop, 2 * hop, row.rate, kSqrtPeriodicHann, 2 * hop, false);
    out.resize(static_cast<size_t>(hop));
  }
  ~Engine() { engine->Release(); }
  // One block; false when the engine gave no audio.
  bool Block(const int16_t* samples, int32_t rate) {
    engine->Process(samples, rate, hop);
    return engine->GetEnhancedAudio(out.data()) == 1;
  }
  std::unique_ptr<NnMaskEngine> engine;
  int32_t hop;
  std::vector<int16_t> out;
};

// The STFT stages alone with the engine's shapes and a constant mask.
struct Stft {
  explicit Stft(int32_t rate) : hop(rate / 50), window(static_cast<size_t>(2 * hop)) {
    MakeWindow(window.data(), 2 * hop, kSqrtPeriodicHann);
    analyzer = std::make_unique<StftAnalyzer>(window, 2 * hop, hop, 2 * hop, 1);
    synthesizer = std::make_unique<StftSynthesizer>(window, 2 * hop, hop, 2 * hop, 1);
    input.Allocate(1, hop);
    masked.Allocate(1, hop + 1);
  }
  void Block(const int16_t* samples) {
    for (int32_t j = 0; j < hop; ++j) input.row(0)[j] = samples[j];
    analyzer->Process(input);
    for (int32_t k = 0; k <= hop; ++k) masked.row(0)[k] = analyzer->spectrum().row(0)[k] * 0.5f;
    synthesizer->Process(masked);
  }
  int32_t hop;
  std::vector<float> window;
  std::unique_ptr<StftAnalyzer> analyzer;
  std::unique_ptr<StftSynthesizer> synthesizer;
  ArrayMatrix<float> input;
  ArrayMatrix<ComplexF> masked;
};

std::vector<int16_t> Audio(int32_t rate, double seconds) {
  return test::SpeechLike(7).Next(static_cast<size_t>(seconds * rate));
}

// Thread CPU seconds per second of `audio` through a new engine (or the STFT
// stages alone).
double EngineFactor(const Row& row, const std::vector<int16_t>& audio) {
  Engine e(row);
  const double start = vela::testing::ThreadCpuSeconds();
  int missing = 0;
  for (size_t at = 0; at + e.hop <= audio.size(); at += e.hop) missing += !e.Block(&audio[at], row.rate);
  const double cpu = vela::testing::ThreadCpuSeconds() - start;
  if (missing) std::fprintf(stderr, "%s: %d blocks without a mask\n", row.Name().c_str(), missing);
  return cpu / (static_cast<double>(audio.size()) / row.rate);
}

double StftFactor(int32_t rate, const std::vector<int16_t>& audio) {
  Stft s(rate);
  const double start = vela::testing::ThreadCpuSeconds();
  for (size_t at = 0; at + s.hop <= audio.size(); at += s.hop) s.Block(&audio[at]);
  const double cpu = vela::testing::ThreadCpuSeconds() - start;
  benchmark::DoNotOptimize(s.synthesizer->output().data()[0]);
  return cpu / (static_cast<double>(audio.size()) / rate);
}

const Row kRows[] = {{16000, false}, {16000, true}, {48000, false}, {48000, true}};

void BM_EngineBlock(benchmark::State& state) {
  const Row row = kRows[state.range(0)];
  Engine e(row);
  const std::vector<int16_t> audio = Audio(row.rate, 1.0);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.Block(&audio[at], row.rate));
    at = at + 2 * e.hop <= audio.size() ? at + e.hop : 0;
  }
  state.SetLabel(row.Name());
}
BENCHMARK(BM_EngineBlock)->DenseRange(0, 3);

}  // namespace
}  // namespace vela::speech

int main(int argc, char** argv) {
  using namespace vela::speech;
  SetToolkitLogSink([](const std::string&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const bool judged = vela::testing::JudgesPlainLimit("the NN-mask engine's real-time factor",
                                                      "a sanitizer slows the arithmetic");
  constexpr int kRounds = 5;
  constexpr double kSeconds = 4.0;
  std::vector<double> best(4, 1e9), stft(2, 1e9);
  const std::vector<int16_t> audio16 = Audio(16000, kSeconds), audio48 = Audio(48000, kSeconds);
  for (int round = 0; round < kRounds; ++round) {
    for (size_t r = 0; r < 4; ++r) {
      // Alternate the order of the rows from round to round.
      const size_t i = round % 2 ? 3 - r : r;
      const Row& row = kRows[i];
      best[i] = std::min(best[i], EngineFactor(row, row.rate == 16000 ? audio16 : audio48));
    }
    stft[0] = std::min(stft[0], StftFactor(16000, audio16));
    stft[1] = std::min(stft[1], StftFactor(48000, audio48));
  }
  int status = 0;
  for (size_t i = 0; i < 4; ++i) {
    const double share = stft[kRows[i].rate == 16000 ? 0 : 1] / best[i];
    std::printf("NN-mask engine real-time factor, %s: %.4f (limit 0.05); STFT share %.1f %%\n",
                kRows[i].Name().c_str(), best[i], 100.0 * share);
    if (judged && !(best[i] <= 0.05)) status = 1;
  }
  return status;
}
