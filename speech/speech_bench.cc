// The product kernels against Eigen's single-thread single-precision product
// on the same column-major data, and the 16-bit product against our float
// one, in paired rounds of one run (thread CPU time, alternating order).
// Eigen is compiled with the same flags as our kernels; ours keeps its fixed
// summation order. Then the whole feature front end's real-time factor.
// Exits 1 when a limit fails.
#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "speech/affine_layers.h"
#include "speech/elementwise_layers.h"
#include "speech/fsmn_layers.h"
#include "speech/kernels.h"
#include "speech/net_runner.h"
#include "speech/pipeline.h"
#include "speech/test_signals.h"
#include "speech/xnn_model.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::speech {
namespace {

using EigenMap = Eigen::Map<Eigen::MatrixXf, Eigen::Aligned16, Eigen::OuterStride<>>;

EigenMap Map(Matrix& m) { return EigenMap(m.data, m.rows, m.cols, Eigen::OuterStride<>(m.stride)); }

Matrix Random(uint64_t rows, uint64_t cols, std::mt19937& gen) {
  std::uniform_real_distribution<float> d(-1, 1);
  Matrix m(rows, cols);
  for (uint64_t c = 0; c < cols; ++c)
    for (uint64_t r = 0; r < rows; ++r) m.at(r, c) = d(gen);
  return m;
}

struct Product {
  Product(uint64_t k, uint64_t units, uint64_t frames) : gen(k * units + frames) {
    W = Random(k, units, gen);
    in = Random(k, frames, gen);
    out = Matrix(units, frames);
    Quantize(W16, W, 3);
    Quantize(in16, in, 3);
  }
  void Ours() { AccumulateProduct(out, W, in); }
  void Eigen() {
    EigenMap o = Map(out);
    o.noalias() += Map(W).transpose() * Map(in);
  }
  void Int16() { AccumulateProductInt16(out, W16, in16); }
  std::mt19937 gen;
  Matrix W, in, out;
  Int16Matrix W16, in16;
};

void BM_AccumulateProduct(benchmark::State& state) {
  Product p(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) p.Ours();
  state.counters["MAC/s"] = benchmark::Counter(double(state.range(0)) * state.range(1) * state.range(2),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
void BM_Eigen(benchmark::State& state) {
  Product p(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) p.Eigen();
  state.counters["MAC/s"] = benchmark::Counter(double(state.range(0)) * state.range(1) * state.range(2),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
void BM_AccumulateProductInt16(benchmark::State& state) {
  Product p(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) p.Int16();
  state.counters["MAC/s"] = benchmark::Counter(double(state.range(0)) * state.range(1) * state.range(2),
                                               benchmark::Counter::kIsIterationInvariantRate);
}
// The mask net of the noise suppressor's size: affine 440 -> 512, three
// blocks of FSMN (4 left taps, 1 right) and affine 512 -> 512, affine +
// sigmoid 512 -> 321: about 1.2 M multiply-adds a frame.
XnnModel MaskNet() {
  std::mt19937 gen(47);
  XnnModel net;
  auto norm = std::make_unique<Normalization>();
  norm->mean_ = Random(440, 1, gen);
  norm->stddev_ = Matrix(440, 1);
  for (uint64_t r = 0; r < 440; ++r) norm->stddev_.at(r, 0) = 1.0f;
  norm->per_chunk_ = false;
  net.layers.push_back(std::move(norm));
  auto affine = [&](uint64_t in, uint64_t out, bool sigmoid) {
    std::unique_ptr<AffineTransform> a;
    if (sigmoid)
      a = std::make_unique<AffineSigmoid>();
    else
      a = std::make_unique<AffineTransform>();
    a->weights_ = Random(in, out, gen);
    for (uint64_t c = 0; c < out; ++c)
      for (uint64_t r = 0; r < in; ++r) a->weights_.at(r, c) *= 0.05f;
    a->bias_ = Random(out, 1, gen);
    net.layers.push_back(std::move(a));
  };
  affine(440, 512, false);
  for (int b = 0; b < 3; ++b) {
    auto f = std::make_unique<Fsmn>();
    f->left_order_ = 4;
    f->left_stride_ = 1;
    f->right_order_ = 1;
    f->right_stride_ = 1;
    f->dim_ = 512;
    f->left_filter_ = Random(512, 4, gen);
    f->right_filter_ = Random(512, 1, gen);
    net.layers.push_back(std::move(f));
    affine(512, 512, false);
  }
  affine(512, 321, true);
  return net;
}

// CPU seconds per second of audio (50 frames/s) over 10 s of frames, batch
// 1 and hop 1 as the suppressor runs it (the batch revised for the FSMN
// context).
double RealTimeFactor(XnnModel& net, int32_t batch) {
  constexpr int kFrames = 500;
  std::mt19937 gen(3);
  const Matrix frames = Random(440, kFrames + batch, gen);
  NetRunner runner(net, 1, batch);
  const double start = vela::testing::ThreadCpuSeconds();
  float sink = 0;
  for (int32_t first = 0; first < kFrames; ++first) {
    runner.input.Resize(440, batch);
    for (int32_t c = 0; c < batch; ++c)
      std::copy(frames.col(first + c), frames.col(first + c) + 440, runner.input.col(c));
    runner.first_frame = first;
    runner.last_frame = -1;
    sink += runner.logLikelihood(first)[0];
  }
  const double seconds = vela::testing::ThreadCpuSeconds() - start;
  benchmark::DoNotOptimize(sink);
  return seconds / (kFrames / 50.0);
}

// The front end at 16 kHz (filterbank, MFCC, pitch, two delta orders,
// context expansion): thread CPU seconds per second of audio, pushed in
// 10 ms pieces and read after each, as the mask engine does.
double FrontendRealTimeFactor(double seconds) {
  FrontendPipeline p;
  p.Init("--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC_PITCH_Delta2+P\n"
         "--Waveform2Pitch::frames-per-chunk=10\n",
         "", false);
  p.Reset();
  const std::vector<int16_t> audio = test::SpeechLike(5).Next(static_cast<size_t>(seconds * 16000));
  Matrix out;
  float sink = 0;
  const double start = vela::testing::ThreadCpuSeconds();
  for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
    p.PushAudio(audio.data() + at, 320, 2);
    if (p.ReadFrames(p.NumFramesReady(), out) > 0) sink += out.at(0, 0);
  }
  const double cpu = vela::testing::ThreadCpuSeconds() - start;
  benchmark::DoNotOptimize(sink);
  return cpu / seconds;
}

#define VELA_SPEECH_SHAPES Args({512, 512, 16})->Args({440, 512, 1})->Args({512, 321, 16})
BENCHMARK(BM_AccumulateProduct)->VELA_SPEECH_SHAPES;
BENCHMARK(BM_Eigen)->VELA_SPEECH_SHAPES;
BENCHMARK(BM_AccumulateProductInt16)->VELA_SPEECH_SHAPES;

}  // namespace
}  // namespace vela::speech

int main(int argc, char** argv) {
  using namespace vela::speech;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  int status = 0;
  struct Shape {
    uint64_t k, units, frames;
    int calls;
  } shapes[] = {{512, 512, 16, 4}, {440, 512, 1, 40}, {512, 321, 16, 6}};
  const bool judged = vela::testing::JudgesPlainLimit("the kernels' limits", "Eigen is not instrumented");
  for (const Shape& s : shapes) {
    Product p(s.k, s.units, s.frames);
    char label[96];
    // At least half of Eigen's rate: our time at most twice Eigen's.
    std::snprintf(label, sizeof label, "AccumulateProduct over Eigen, %llux%llu x %llu",
                  static_cast<unsigned long long>(s.k), static_cast<unsigned long long>(s.units),
                  static_cast<unsigned long long>(s.frames));
    const int over = vela::testing::CheckPairedRatio(
        label, vela::testing::MeasurePairedRatio(41, s.calls, [&] { p.Ours(); }, [&] { p.Eigen(); }), 2.0);
    // 1.5 times the float kernel's multiply-adds per second.
    std::snprintf(label, sizeof label, "AccumulateProductInt16 over AccumulateProduct, %llux%llu x %llu",
                  static_cast<unsigned long long>(s.k), static_cast<unsigned long long>(s.units),
                  static_cast<unsigned long long>(s.frames));
    const int slow16 = vela::testing::CheckPairedRatio(
        label, vela::testing::MeasurePairedRatio(41, s.calls, [&] { p.Int16(); }, [&] { p.Ours(); }), 1 / 1.5);
    if (judged) status |= over | slow16;
  }
  XnnModel net = MaskNet();
  int32_t batch = 1;
  net.reviseBatchSize(batch);
  XnnModel net16;
  net16.quantizeFloat16(net);
  for (int run = 0; run < 2; ++run) {
    const char* kinds[] = {"float", "16-bit"};
    XnnModel* nets[] = {&net, &net16};
    for (int k = 0; k < 2; ++k) {
      double best = 1e9;
      for (int i = 0; i < 3; ++i) best = std::min(best, RealTimeFactor(*nets[k], batch));
      if (run == 1) {
        std::printf("mask net real-time factor, %s, batch %d, hop 1: %.4f (limit 0.05)\n", kinds[k], batch, best);
        if (judged && best > 0.05) status = 1;
      }
    }
  }
  double frontend = 1e9;
  for (int i = 0; i < 3; ++i) frontend = std::min(frontend, FrontendRealTimeFactor(10.0));
  std::printf("front end real-time factor, 16 kHz, FE_MFCC_PITCH_Delta2+P: %.4f (limit 0.02)\n", frontend);
  if (judged && frontend > 0.02) status = 1;
  return status;
}
