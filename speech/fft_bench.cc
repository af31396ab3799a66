// The filterbank's packed real FFT against Eigen's FFT of the same real
// frames (its half spectrum, as the filterbank needs), at the frame sizes of
// 8, 16 and 32 kHz, in paired rounds of one run (thread CPU time, the order
// alternating). Exits 1 when ours is slower.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdio>
#include <random>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "speech/fft.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::speech {
namespace {

struct Frames {
  explicit Frames(int32_t n) : n(n), ours(n), frame(n), work(n), spectrum(n / 2 + 1) {
    std::mt19937 gen(n);
    std::normal_distribution<float> d(0.0f, 1000.0f);
    for (float& v : frame) v = d(gen);
    eigen.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  }
  void Ours() {
    std::copy(frame.begin(), frame.end(), work.begin());
    ours.Transform(work.data(), true, &scratch);
    benchmark::DoNotOptimize(work.data());
  }
  void Theirs() {
    eigen.fwd(spectrum.data(), frame.data(), n);
    benchmark::DoNotOptimize(spectrum.data());
  }
  int32_t n;
  PackedRealFft ours;
  Eigen::FFT<float> eigen;
  std::vector<float> frame, work, scratch;
  std::vector<std::complex<float>> spectrum;
};

void BM_PackedRealFft(benchmark::State& state) {
  Frames f(int32_t(state.range(0)));
  for (auto _ : state) f.Ours();
}
void BM_EigenFft(benchmark::State& state) {
  Frames f(int32_t(state.range(0)));
  for (auto _ : state) f.Theirs();
}
BENCHMARK(BM_PackedRealFft)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(BM_EigenFft)->Arg(256)->Arg(512)->Arg(1024);

}  // namespace
}  // namespace vela::speech

int main(int argc, char** argv) {
  using namespace vela::speech;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const bool judged = vela::testing::JudgesPlainLimit("the FFT's limit", "Eigen is not instrumented");
  int status = 0;
  for (int32_t n : {256, 512, 1024}) {
    Frames f(n);
    char label[64];
    std::snprintf(label, sizeof label, "PackedRealFft over Eigen's FFT, %d points", n);
    const int slower = vela::testing::CheckPairedRatio(
        label, vela::testing::MeasurePairedRatio(41, 200 * 1024 / n, [&] { f.Ours(); }, [&] { f.Theirs(); }), 1.0);
    if (judged) status |= slower;
  }
  return status;
}
