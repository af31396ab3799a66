// The capture path's cost with the oryx suppressor on the toolkit's bench
// net (about 1.2 M multiply-adds a 20 ms frame) against what it is made of:
// the NN-mask engine alone on the same audio, as the toolkit's own bench
// runs it, and the capture path with the signal-processing suppressor. The
// oryx path may cost at most 1.2 times the engine plus the signal-processing
// path. The capture path with the outside library's denoiser on the fake
// library (whose model costs next to nothing) shows what the library's
// stages add over the bare path (the split and merge alone): at most 1% of
// the audio's real time, the neural stages' limit. Every call is 20 ms of
// 48 kHz mono audio on the thread's CPU time. The sides run in many short
// rounds, back to back, their order turning through every permutation: a
// figure is the median over groups of rounds, one of each order, of the
// groups' means, so that a change of the machine's load (or of the core's
// clock) falls on every side of a group alike. Exits 1 when a limit fails.
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/audio_processing/neural/noise_suppression_tcnn_impl.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_dsp.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_test_support.h"
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"
#include "media_engine/audio_processing/oryx/oryx_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "speech/nn_mask_engine.h"
#include "speech/toolkit_log.h"
#include "speech/window.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 48000;
constexpr int kHop = kRate / 50;  // the engine's 20 ms
constexpr int kBlocks = 2;        // 10 ms capture blocks a row's iteration runs
constexpr int kFrames = 200;      // capture frames of the signal, looped
// Calls (20 ms each) a side makes in a round, and the groups of rounds: a
// group of the three sides' six orders is some 20 ms of CPU, so that a
// burst of another process's load falls on few groups.
constexpr int kCallsPerRound = 5;
constexpr int kGroups = 60;

// The capture signal the noise-suppression cases use: noise with tone bursts.
const testing::CaptureSignal& Signal() {
  static const testing::CaptureSignal signal(kRate, 1, kFrames);
  return signal;
}

// The NN-mask engine as the toolkit's bench drives it, on the bench net;
// one call is one 20 ms hop.
class EngineSide {
 public:
  EngineSide() {
    speech::NnMaskEngine* made = nullptr;
    speech::CreateNnMaskEngine(&made);
    engine_.reset(made);
    const std::string model = std::string(VELA_SPEECH_MODELS_DIR) + "/nn_mask/bench_48k";
    ready_ = engine_->Init(model) == 0;
    if (ready_) engine_->Configure(kHop, 2 * kHop, kRate, speech::kSqrtPeriodicHann, 2 * kHop, false);
    for (int f = 0; f < kFrames; ++f)
      for (int i = 0; i < kRate / 100; ++i)
        audio_[static_cast<size_t>(f * kRate / 100 + i)] = static_cast<int16_t>(Signal().Frame(0, f)[i]);
  }
  ~EngineSide() { engine_->Release(); }
  bool ready() const { return ready_; }
  void operator()() {
    engine_->Process(&audio_[at_], kRate, kHop);
    sink_ += engine_->GetEnhancedAudio(out_.data());
    at_ = at_ + 2 * kHop <= audio_.size() ? at_ + kHop : 0;
  }

 private:
  std::unique_ptr<speech::NnMaskEngine> engine_;
  bool ready_ = false;
  std::vector<int16_t> audio_ = std::vector<int16_t>(static_cast<size_t>(kFrames) * kRate / 100);
  std::vector<int16_t> out_ = std::vector<int16_t>(kHop);
  size_t at_ = 0;
  int64_t sink_ = 0;
};

// 20 ms of capture through `ns` in the module's order: the band flags, the
// split, the analysis, processing, the merge; without `ns` the split and
// merge alone.
class PathSide {
 public:
  explicit PathSide(webrtc::NoiseSuppression* ns) : ns_(ns) {}
  void operator()() {
    for (int b = 0; b < kBlocks; ++b, f_ = (f_ + 1) % kFrames) {
      path_.Load(Signal(), f_);
      if (ns_) ns_->SetBandFlags(true, true);
      path_.Split();
      if (ns_) {
        ns_->AnalyzeCaptureAudio(path_.buffer());
        ns_->ProcessCaptureAudio(path_.buffer());
      }
      path_.Merge();
    }
    sink_ += path_.buffer()->channels()[0][0];
  }

 private:
  webrtc::NoiseSuppression* const ns_;
  testing::CapturePath path_{kRate, 1};
  int f_ = 0;
  float sink_ = 0;
};

// Seconds per call of each side, group after group: a group is one round of
// `calls` calls per side in each order of the sides (every permutation),
// and each side's figure in a group is its mean over the group's rounds.
// One unmeasured round first: first-use costs fall on no group.
template <size_t N>
std::vector<std::array<double, N>> MeasureGroups(int groups, int calls, std::array<std::function<void()>, N> sides) {
  auto time = [&](size_t side) {
    const double start = vela::testing::ThreadCpuSeconds();
    for (int i = 0; i < calls; ++i) sides[side]();
    return (vela::testing::ThreadCpuSeconds() - start) / calls;
  };
  std::array<size_t, N> order;
  for (size_t i = 0; i < N; ++i) order[i] = i;
  for (size_t i = 0; i < N; ++i) time(i);
  std::vector<std::array<double, N>> out;
  for (int g = 0; g < groups; ++g) {
    std::array<double, N> sum{};
    int rounds = 0;
    do {
      for (size_t side : order) sum[side] += time(side);
      ++rounds;
    } while (std::next_permutation(order.begin(), order.end()));
    for (double& s : sum) s /= rounds;
    out.push_back(sum);
  }
  return out;
}

struct Figure {
  double median = 0, low_quartile = 0, high_quartile = 0;
};

Figure Summarize(const std::vector<double>& values) {
  return {vela::testing::Quantile(values, 0.5), vela::testing::Quantile(values, 0.25),
          vela::testing::Quantile(values, 0.75)};
}

// The oryx path less the signal-processing path, over the engine: at most
// 1.2. 1 when it is above, or without the bench net.
int CheckOryxPath() {
  const char* label = "oryx capture path less the signal-processing path, over the engine";
  EngineSide engine;
  const testing::ModelHome home("bench_48k");
  std::recursive_mutex oryx_lock, dsp_lock;
  NoiseSuppressionOryxImpl oryx(&oryx_lock, home.config());
  if (!engine.ready() || oryx.Initialize(1, kRate) != 0) {
    std::printf("%s: not judged (limit 1.2): no bench model\n", label);
    return 1;
  }
  oryx.Enable(true);
  NoiseSuppressionDspImpl dsp(&dsp_lock);
  dsp.Initialize(1, kRate);
  dsp.set_level(webrtc::NoiseSuppression::kHigh);
  dsp.Enable(true);
  PathSide oryx_path(&oryx), dsp_path(&dsp);
  const auto groups = MeasureGroups<3>(kGroups, kCallsPerRound, {[&] { oryx_path(); }, [&] { dsp_path(); },
                                                                 [&] { engine(); }});
  std::vector<double> ratios, oryx_us, dsp_us, engine_us;
  for (const auto& g : groups) {
    if (g[2] > 0) ratios.push_back((g[0] - g[1]) / g[2]);
    oryx_us.push_back(g[0] * 1e6);
    dsp_us.push_back(g[1] * 1e6);
    engine_us.push_back(g[2] * 1e6);
  }
  const Figure ratio = Summarize(ratios);
  std::printf(
      "%s: %.2f (limit 1.2; median of %zu groups of %d calls a side in each order, quartiles %.2f-%.2f; "
      "medians %.1f, %.1f and %.1f us per 20 ms)\n",
      label, ratio.median, ratios.size(), kCallsPerRound, ratio.low_quartile, ratio.high_quartile,
      Summarize(oryx_us).median, Summarize(dsp_us).median, Summarize(engine_us).median);
  return ratio.median <= 1.2 ? 0 : 1;
}

// The fake library's denoiser in its 48 kHz mode less the bare path, per
// 20 ms: at most 200 us. 1 when it is above, or without the library.
int CheckLibraryPath() {
  const char* label = "fake library's stages per 20 ms, us";
  std::recursive_mutex lock;
  NoiseSuppressionTcnnImpl ns(&lock, test::FakeLibraryConfig(test::kFakeFolder, "/models"));
  if (ns.Initialize(1, kRate) != NoiseSuppressionTcnnImpl::kOk) {
    std::printf("%s: not judged (limit 200): no fake library\n", label);
    return 1;
  }
  ns.Enable(true);
  PathSide library(&ns), bare(nullptr);
  const auto groups = MeasureGroups<2>(2 * kGroups, 2 * kCallsPerRound, {[&] { library(); }, [&] { bare(); }});
  std::vector<double> added_us;
  for (const auto& g : groups) added_us.push_back((g[0] - g[1]) * 1e6);
  const Figure added = Summarize(added_us);
  std::printf("%s: %.3f (limit 200; median of %zu groups of %d calls a side in each order, quartiles %.3f-%.3f)\n",
              label, added.median, added_us.size(), 2 * kCallsPerRound, added.low_quartile, added.high_quartile);
  return added.median <= 200.0 ? 0 : 1;
}

}  // namespace
}  // namespace vela::media::apm

int main() {
  vela::speech::SetToolkitLogSink([](const std::string&) {});
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  int status = vela::media::apm::CheckOryxPath();
  status |= vela::media::apm::CheckLibraryPath();
  // The engine and both paths are ours, but the release's splitting filter
  // and resamplers, which a sanitizer does not instrument, weigh on the two
  // paths alone.
  if (!vela::testing::JudgesPlainLimit("the oryx path against the engine",
                                       "the archive's filters and resamplers are not instrumented")) {
    return 0;
  }
  return status;
}
