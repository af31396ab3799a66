// AEC4's cost per 10 ms frame against the release's AEC3 at 16 and 48 kHz,
// in one run with the repetitions interleaved: each canceller, made by our
// factory and past its first 3 s, takes a render frame and a capture frame
// of noise bursts and their echo per iteration. Mean: the lowest of the
// repetitions; p99: over every frame of every repetition. Exits 1 when AEC4
// costs more than AEC3 in either.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/common/bench_main.h"
#include "testing/common/bench_ratio.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media {
namespace {

constexpr int kSeconds = 10;

// Far end: noise bursts; near end: their echo 60 ms later through a short
// decaying path, plus quiet noise.
struct Signals {
  std::vector<float> far, near;
};

const Signals& SignalsAt(int rate) {
  static std::map<int, Signals> made;
  auto it = made.find(rate);
  if (it != made.end()) return it->second;
  const size_t n = static_cast<size_t>(rate) * kSeconds, delay = static_cast<size_t>(rate) * 60 / 1000;
  std::mt19937 rng(static_cast<uint32_t>(rate));
  std::normal_distribution<float> g(0.0f, 1.0f);
  Signals s{std::vector<float>(n), std::vector<float>(n)};
  for (size_t i = 0; i < n; ++i) s.far[i] = (i / (static_cast<size_t>(rate) / 3)) % 3 == 2 ? 0.0f : 2000.0f * g(rng);
  float path = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    path = 0.5f * path + (i >= delay ? 0.4f * s.far[i - delay] : 0.0f);
    s.near[i] = path + 10.0f * g(rng);
  }
  return made.emplace(rate, std::move(s)).first->second;
}

std::map<std::string, std::vector<double>>& FrameTimes() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}

void Frame(benchmark::State& state, int ver) {
  const int rate = static_cast<int>(state.range(0));
  const Signals& s = SignalsAt(rate);
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"qrvAecConfigV2":{"ver":)" + std::to_string(ver) + "}}");
  EchoCanceller3Ap3Factory factory(webrtc::EchoCanceller3Config(), config);
  std::unique_ptr<ExtendedEchoControl> aec = factory.CreateExtended(rate, 1, 1);
  const size_t n = static_cast<size_t>(rate / 100), frames = s.far.size() / n;
  webrtc::AudioBuffer render(rate, 1, rate, 1, rate, 1), capture(rate, 1, rate, 1, rate, 1);
  size_t f = 0;
  auto step = [&] {
    std::copy(s.far.begin() + f * n, s.far.begin() + (f + 1) * n, render.channels()[0]);
    std::copy(s.near.begin() + f * n, s.near.begin() + (f + 1) * n, capture.channels()[0]);
    if (rate > 16000) {
      render.SplitIntoFrequencyBands();
      capture.SplitIntoFrequencyBands();
    }
    aec->AnalyzeRender(&render);
    aec->AnalyzeCapture(&capture);
    aec->ProcessCapture(&capture, false);
    if (rate > 16000) capture.MergeFrequencyBands();
    benchmark::DoNotOptimize(capture.channels()[0][0]);
    f = f + 1 == frames ? 300 : f + 1;  // the first 3 s only once
  };
  for (int i = 0; i < 300; ++i) step();
  std::vector<double>& times = FrameTimes()[(ver == 4 ? "Aec4Frame/" : "Aec3Frame/") + std::to_string(rate)];
  for (auto _ : state) {
    const double start = vela::testing::ThreadCpuSeconds();
    step();
    const double seconds = vela::testing::ThreadCpuSeconds() - start;
    state.SetIterationTime(seconds);
    times.push_back(seconds);
  }
}

void Aec4Frame(benchmark::State& state) { Frame(state, 4); }
void Aec3Frame(benchmark::State& state) { Frame(state, 5); }
BENCHMARK(Aec4Frame)->Arg(16000)->Arg(48000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Aec3Frame)->Arg(16000)->Arg(48000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// p99 of every frame timed under `name` (any repetition).
double P99(const std::string& name) { return vela::testing::Quantile(FrameTimes()[name], 0.99); }

}  // namespace
}  // namespace vela::media

int main(int argc, char** argv) {
  using namespace vela::media;
  vela::testing::RatioRecorder recorder;
  if (!vela::testing::RunQuietBenchmarks(&argc, argv, &recorder)) return 1;
  int status = 0;
  for (const char* rate : {"16000", "48000"}) {
    const std::string aec4 = std::string("Aec4Frame/") + rate, aec3 = std::string("Aec3Frame/") + rate;
    status |= recorder.CheckRatio(aec4, aec3,
                                  (std::string("AEC4 over AEC3 per 10 ms frame at ") + rate + " Hz, mean").c_str(), 1.0);
    const double p4 = P99(aec4), p3 = P99(aec3);
    if (p3 > 0) {
      const double ratio = p4 / p3;
      std::printf("AEC4 over AEC3 per 10 ms frame at %s Hz, p99: %.2f (%.1f us over %.1f us, limit 1)\n", rate, ratio,
                  p4 * 1e6, p3 * 1e6);
      if (ratio > 1.0) status = 1;
    }
  }
  // The release's AEC3 is the archive's, which the sanitizer does not
  // instrument; AEC4 it does (1.23-1.25 under AddressSanitizer).
  if (!vela::testing::JudgesPlainLimit("AEC4's limits against AEC3", "AEC4 is instrumented, the archive is not")) {
    return 0;
  }
  return status;
}
