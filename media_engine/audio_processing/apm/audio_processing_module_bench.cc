// Our processing module's cost against the release's, on the thread's CPU
// time. Each call is one 10 ms render frame and one capture frame at 48 kHz
// mono through the release's int16 entries (the engine's calls), past the
// first 3 s: noise bursts and their echo 60 ms later. Both modules run noise
// suppression, AGC1 (adaptive digital), the high-pass filter and AEC3 (the
// release's, behind our wrapper in ours); "all stages" adds ours' own stages
// (pre-amplifier, SNR estimator, render equaliser, capture delay line,
// statistics with their source, timing watchdog) against the release's with
// its pre-amplifier. GetStatistics is timed alone after the frames. Mean:
// the median of many short pairs of rounds, the two modules back to back in
// both orders, each module fed the same frames as the other in a pair
// (paired_ratio.h); p99: over 5000 frames of each, the two modules' frames
// alternating one by one (which goes first alternates). Either way a change
// of the machine's load falls on both alike. Exits 1 when ours costs more
// than 1.10 times the release's mean or 1.25 times its p99, all stages more
// than 1.4 times, or GetStatistics more than 2.
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "api/audio/audio_frame.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "testing/common/paired_ratio.h"
#include "testing/common/sanitized_build.h"

namespace vela::media::apm {
namespace {

constexpr int kRate = 48000;
constexpr size_t kFrame = kRate / 100;
constexpr int kSeconds = 10;
constexpr int kWarmUpFrames = 300;
// Paired rounds of frames (about 1 ms a side) and of GetStatistics calls
// (some 25 us a side).
constexpr int kFrameRounds = 200, kFramesPerRound = 10;
constexpr int kStatisticsRounds = 200, kStatisticsPerRound = 2000;

struct Signals {
  std::vector<int16_t> far, near;
};

const Signals& TheSignals() {
  static const Signals s = [] {
    const size_t n = static_cast<size_t>(kRate) * kSeconds, delay = kRate * 60 / 1000;
    std::mt19937 rng(48);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> far(n);
    for (size_t i = 0; i < n; ++i) far[i] = (i / (kRate / 3)) % 3 == 2 ? 0.0f : 2000.0f * g(rng);
    Signals out{std::vector<int16_t>(n), std::vector<int16_t>(n)};
    float path = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      path = 0.5f * path + (i >= delay ? 0.4f * far[i - delay] : 0.0f);
      out.far[i] = static_cast<int16_t>(far[i]);
      out.near[i] = static_cast<int16_t>(path + 10.0f * g(rng));
    }
    return out;
  }();
  return s;
}

webrtc::AudioProcessing::Config BaseConfig(bool pre_amplifier) {
  webrtc::AudioProcessing::Config c;
  c.echo_canceller.enabled = true;
  c.noise_suppression.enabled = true;
  c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
  c.gain_controller1.enabled = true;
  c.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveDigital;
  c.high_pass_filter.enabled = true;
  c.pre_amplifier.enabled = pre_amplifier;
  return c;
}

enum class Which { kRelease, kOurs, kOursAllStages, kReleaseWithPreAmplifier };

struct Module {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  std::shared_ptr<WebrtcStatistics> registry;
  std::shared_ptr<FactoryStatsSources> sources;
};

Module Make(Which which) {
  Module m;
  if (which == Which::kRelease || which == Which::kReleaseWithPreAmplifier) {
    m.apm = webrtc::AudioProcessingBuilder().Create();
    m.apm->ApplyConfig(BaseConfig(which == Which::kReleaseWithPreAmplifier));
    return m;
  }
  const bool all = which == Which::kOursAllStages;
  auto mvx = std::make_shared<MvxConfig>();
  if (all) {
    const char* text = R"({"qrvAecConfigV2":{"rf":true},"audioLoopbackConfig":{"winlpb":true}})";
    mvx->UpdateConfig(text);
    mvx->UpdatePreloadConfig(text);
  }
  m.registry = std::make_shared<WebrtcStatistics>();
  m.sources = std::make_shared<FactoryStatsSources>();
  m.sources->SetRegistry(m.registry);
  auto ours = AudioProcessingModuleBuilder()
                  .SetMvxConfig(mvx)
                  .SetConfig(BaseConfig(all))
                  .SetStatisticsSources(m.sources)
                  .Create();
  if (all) {
    ours->SetCaptureDelayMs(20);
    ours->SetTimingCheckEnabled(true);
    ApmConfig record = ours->GetApmConfig();
    record.snr_level.enabled = true;
    record.apm_statistic_get.enabled = true;
    record.statistics.enabled = true;
    ours->ApplyApmConfig(record);
  }
  m.apm = ours;
  return m;
}

// Runs frames until the first 3 s are behind; `step` then runs one.
struct Runner {
  explicit Runner(webrtc::AudioProcessing* apm) : apm(apm) {
    for (int i = 0; i < kWarmUpFrames; ++i) Step();
  }
  void Step() {
    const Signals& s = TheSignals();
    std::copy(s.far.begin() + f * kFrame, s.far.begin() + (f + 1) * kFrame, render.begin());
    std::copy(s.near.begin() + f * kFrame, s.near.begin() + (f + 1) * kFrame, capture.begin());
    apm->ProcessReverseStream(render.data(), config, config, render.data());
    apm->set_stream_delay_ms(60);
    apm->ProcessStream(capture.data(), config, config, capture.data());
    sink += capture[0];
    const size_t frames = s.far.size() / kFrame;
    f = f + 1 == frames ? kWarmUpFrames : f + 1;
  }
  webrtc::AudioProcessing* const apm;
  const webrtc::StreamConfig config{kRate, 1};
  std::vector<int16_t> render = std::vector<int16_t>(kFrame), capture = std::vector<int16_t>(kFrame);
  size_t f = 0;
  int64_t sink = 0;
};

double TimedStep(Runner& runner) {
  const double start = vela::testing::ThreadCpuSeconds();
  runner.Step();
  return vela::testing::ThreadCpuSeconds() - start;
}

// `numerator` over `denominator` per frame, in paired rounds.
vela::testing::PairedRatio FrameRatio(Which numerator, Which denominator) {
  Module top = Make(numerator), bottom = Make(denominator);
  Runner top_runner(top.apm.get()), bottom_runner(bottom.apm.get());
  return vela::testing::MeasureOrderBalancedRatio(
      kFrameRounds, kFramesPerRound, [&] { top_runner.Step(); }, [&] { bottom_runner.Step(); });
}

// GetStatistics of ours over the release's, each past the warm-up's frames.
vela::testing::PairedRatio StatisticsRatio() {
  Module ours = Make(Which::kOurs), release = Make(Which::kRelease);
  Runner ours_runner(ours.apm.get()), release_runner(release.apm.get());
  return vela::testing::MeasureOrderBalancedRatio(
      kStatisticsRounds, kStatisticsPerRound, [&] { ours.apm->GetStatistics(); },
      [&] { release.apm->GetStatistics(); });
}

struct FrameP99 {
  double ours = 0, release = 0;  // seconds
};

// The p99 of ours' and the release's frames, alternating one by one.
FrameP99 PairedFrameP99(int pairs) {
  Module ours = Make(Which::kOurs), release = Make(Which::kRelease);
  Runner ours_runner(ours.apm.get()), release_runner(release.apm.get());
  std::vector<double> ours_times, release_times;
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) ours_times.push_back(TimedStep(ours_runner));
    release_times.push_back(TimedStep(release_runner));
    if (i % 2 == 1) ours_times.push_back(TimedStep(ours_runner));
  }
  return {vela::testing::Quantile(ours_times, 0.99), vela::testing::Quantile(release_times, 0.99)};
}

}  // namespace
}  // namespace vela::media::apm

int main() {
  using namespace vela::media::apm;
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  int status = 0;
  status |= vela::testing::CheckPairedRatio("ours over the release's per 10 ms, mean",
                                            FrameRatio(Which::kOurs, Which::kRelease), 1.10);
  const FrameP99 frames = PairedFrameP99(5000);
  const double ours = frames.ours, release = frames.release;
  const double p99 = release > 0 ? ours / release : 0.0;
  std::printf("ours over the release's per 10 ms, p99: %.2f (%.1f us over %.1f us, limit 1.25)\n", p99, ours * 1e6,
              release * 1e6);
  if (release <= 0 || p99 > 1.25) status = 1;
  status |= vela::testing::CheckPairedRatio("ours with all stages over the release's per 10 ms, mean",
                                            FrameRatio(Which::kOursAllStages, Which::kReleaseWithPreAmplifier), 1.4);
  status |= vela::testing::CheckPairedRatio("GetStatistics, ours over the release's", StatisticsRatio(), 2.0);
  // The release's module is the archive's, which a sanitizer does not
  // instrument; ours it does.
  if (!vela::testing::JudgesPlainLimit("the module's limits against the release's",
                                       "ours is instrumented, the archive is not")) {
    return 0;
  }
  return status;
}
