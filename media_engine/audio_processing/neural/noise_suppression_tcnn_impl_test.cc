/*
 * Drives the denoiser wrapper against a fake library that halves samples and records its creates,
 * destroys and runs, so output can be checked against computed values. RunSine feeds 10 ms sine
 * blocks and keeps both sides of the signal. ThroughResamplers gives the output of a resampler
 * pair alone, the reference for the 48 kHz mode. Where releases are checked, the QorvFakeHandle
 * sits in a scope outside the suppressor or proxy, because the destroy count is read after that
 * object is gone. The last test goes through NoiseSuppressionProxy to check which suppressor it
 * chooses.
 */
#include "media_engine/audio_processing/neural/noise_suppression_tcnn_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common_audio/include/audio_util.h"
#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "testing/qorv_se_fake/qorv_se_fake_handle.h"

namespace vela::media::apm {
namespace {

using test::Buffer;
using test::FakeLibraryConfig;
using test::Sine;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

// Extra settings for FakeLibraryConfig; the cases that do not pass them expect the library at 48
// kHz.
constexpr char kMultiRate[] = R"({"nsProxyConfig":{"multiSr":true}})";

// Runs `blocks` 10 ms blocks of a 1 kHz sine per channel (channel c at
// amplitude 6000 + 2000 c) through `ns`; the input and output of each channel.
struct Signals {
  // Indexed by channel, then by sample, with the blocks joined end to end: 40 blocks at 16 kHz
  // give 6400 samples per channel.
  std::vector<std::vector<int16_t>> in, out;
};
// A call starts its sine again at sample 0, while `ns` keeps whatever state it has from earlier
// calls.
Signals RunSine(NoiseSuppressionTcnnImpl& ns, int rate, size_t channels, int blocks) {
  Signals run;
  run.in.resize(channels);
  run.out.resize(channels);
  const size_t frames = rate / 100;
  for (int b = 0; b < blocks; ++b) {
    std::vector<std::vector<float>> block;
    // The start position b * frames carries the phase on from block to block, so the joined signal
    // is one unbroken tone. Amplitudes differ by channel (6000, 8000, ...), so swapped channels
    // would not compare equal.
    for (size_t c = 0; c < channels; ++c)
      block.push_back(Sine(1000, rate, 6000 + 2000.0 * c, b * frames, frames));
    auto audio = Buffer(rate, block);
    ns.ProcessCaptureAudio(audio.get());
    for (size_t c = 0; c < channels; ++c)
      for (size_t k = 0; k < frames; ++k) {
        // Input and output pass through the same rounding, so a block left untouched compares
        // exactly equal.
        run.in[c].push_back(webrtc::FloatS16ToS16(block[c][k]));
        run.out[c].push_back(webrtc::FloatS16ToS16(audio->channels()[c][k]));
      }
  }
  return run;
}

// The same samples through a fresh up/down resampler pair, nothing between.
std::vector<int16_t> ThroughResamplers(const std::vector<int16_t>& in, int rate) {
  // One pair serves the whole signal because a resampler carries filter state between blocks; a
  // new pair per block would add a start-up transient at every block edge.
  webrtc::PushResampler<int16_t> up, down;
  up.InitializeIfNeeded(rate, 48000, 1);
  down.InitializeIfNeeded(48000, rate, 1);
  const size_t frames = rate / 100;
  std::vector<int16_t> out, mid(480), back(frames);
  // Only whole 10 ms blocks are taken, so a shorter remainder is dropped. 480 samples in `mid` are
  // 10 ms at 48 kHz.
  for (size_t at = 0; at + frames <= in.size(); at += frames) {
    up.Resample(&in[at], frames, mid.data(), mid.size());
    down.Resample(mid.data(), mid.size(), back.data(), back.size());
    out.insert(out.end(), back.begin(), back.end());
  }
  return out;
}

// The lag (0..max) at which `y` best matches `x`.
int BestLag(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int max) {
  int best = 0;
  double best_sum = -1e300;
  for (int lag = 0; lag <= max; ++lag) {
    double sum = 0;
    // The first 2000 samples are skipped to keep the resamplers' start-up out of the sum. The
    // bound covers y[i + lag] only, so `x` must be at least as long as `y`. The cast to double
    // comes before the product, so large samples cannot overflow an int.
    for (size_t i = 2000; i + lag < y.size(); ++i)
      sum += double(x[i]) * y[i + lag];
    // The strict comparison keeps the smaller of two lags that score the same.
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best;
}

// Root mean square over [from, to); `to` must be greater than `from`, as the length is the
// divisor.
double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i)
    sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

TEST(NoiseSuppressionTcnnTest, BlocksAtEachRateAndMode) {
  // A block is a hundredth of the library's rate: with multiSr a 32000 Hz pipeline gives 320
  // samples, while without it 16000, 32000 and 48000 Hz all reach the library as 480 samples at
  // 48000 Hz.
  struct Case {
    bool multi_rate;
    int rate;
    int library_rate, block;  // what the library sees
  } cases[] = {
      {true, 16000, 16000, 160}, {true, 32000, 32000, 320}, {true, 48000, 48000, 480},
      {false, 16000, 48000, 480}, {false, 32000, 48000, 480}, {false, 48000, 48000, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.multi_rate ? " multi rate" : " at 48 kHz"));
    // Opened anew for each case, since the counts below are expected to start from zero.
    vela::test::QorvFakeHandle held(test::kFakeFolder);
    ASSERT_NE(held.state(), nullptr);
    std::recursive_mutex lock;
    {
      CapturingLogSink sink;
      ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
      NoiseSuppressionTcnnImpl ns(&lock, FakeLibraryConfig(test::kFakeFolder, "/models", c.multi_rate ? kMultiRate : ""));
      ASSERT_EQ(ns.Initialize(2, c.rate), NoiseSuppressionTcnnImpl::kOk);
      EXPECT_EQ(held.state()->denoiser_rate, c.library_rate);
      EXPECT_STREQ(held.state()->last_path, "/models/qorv");
      EXPECT_TRUE(sink.Contains("qorv ns is initialized. samplerate: " + std::to_string(c.library_rate) +
                                ", multi rate: " + (c.multi_rate ? "1" : "0")));
      // Not enabled: untouched, the library not called.
      Signals idle = RunSine(ns, c.rate, 2, 2);
      EXPECT_EQ(idle.out, idle.in);
      EXPECT_EQ(held.state()->runs, 0);

      ns.Enable(true);
      Signals run = RunSine(ns, c.rate, 2, 40);
      // 40 blocks times 2 channels: the library runs once per channel and block, and the idle
      // blocks before Enable added nothing.
      EXPECT_EQ(held.state()->runs, 80);
      EXPECT_EQ(held.state()->denoiser_last_count, c.block);
      // The line is expected once for the whole run, not once per block.
      EXPECT_EQ(sink.LinesContaining("qorv ns is processed.").size(), 1u);
      for (size_t ch = 0; ch < 2; ++ch) {
        if (c.multi_rate) {
          std::vector<int16_t> half(run.in[ch].size());
          // Integer division truncates toward zero, so -7 becomes -3; the comparison is exact, as
          // no resampler stands between input and output here.
          for (size_t i = 0; i < half.size(); ++i)
            half[i] = int16_t(run.in[ch][i] / 2);
          EXPECT_EQ(run.out[ch], half) << "channel " << ch;
        } else {
          // Halved between the resamplers: half the pair's own output.
          const std::vector<int16_t> pair = ThroughResamplers(run.in[ch], c.rate);
          ASSERT_EQ(pair.size(), run.out[ch].size());
          int worst = 0;
          for (size_t i = 0; i < pair.size(); ++i)
            worst = std::max(worst, std::abs(2 * run.out[ch][i] - pair[i]));
          // Doubling the output avoids rounding the reference: the bound of 4 lets a sample differ
          // by at most 2 from half the pair's value, which leaves room for rounding in the second
          // resampler.
          EXPECT_LE(worst, 4) << "channel " << ch;
        }
      }
    }
    // Read after the inner scope has destroyed the suppressor, so both channels' denoisers must
    // have been released by now.
    EXPECT_EQ(held.state()->creates, 2);
    EXPECT_EQ(held.state()->destroys, 2);
  }
}

// The 48 kHz mode from 16 kHz: a 1 kHz tone comes out 6.02 dB down, late by
// the resampler pair's delay and no more.
TEST(NoiseSuppressionTcnnTest, FortyEightKilohertzModeHalvesAfterTheResamplersDelay) {
  vela::test::QorvFakeHandle held(test::kFakeFolder);
  std::recursive_mutex lock;
  NoiseSuppressionTcnnImpl ns(&lock, FakeLibraryConfig(test::kFakeFolder, "/models"));
  ASSERT_EQ(ns.Initialize(1, 16000), NoiseSuppressionTcnnImpl::kOk);
  ns.Enable(true);
  Signals run = RunSine(ns, 16000, 1, 100);
  const std::vector<int16_t> pair = ThroughResamplers(run.in[0], 16000);
  // The pair's own lag is measured with the same function and range, so the test holds no fixed
  // delay that would depend on the resampler.
  const int delay = BestLag(run.in[0], pair, 64);
  EXPECT_EQ(BestLag(run.in[0], run.out[0], 64), delay);
  EXPECT_GT(delay, 0);
  // 100 blocks are 16000 samples, so `to` is 15900. The delay is at most 64, which keeps to +
  // delay at 15964 or less, inside the signal; starting at 4000 leaves out the start-up.
  const size_t from = 4000, to = run.in[0].size() - 100;
  const double gain_db = 20 * std::log10(Rms(run.out[0], from + delay, to + delay) / Rms(run.in[0], from, to));
  // Half the amplitude is 20 * log10(0.5) = -6.02 dB.
  EXPECT_NEAR(gain_db, -6.02, 0.1);
  RecordProperty("resampler_pair_delay_samples", delay);
}

TEST(NoiseSuppressionTcnnTest, RefusalsSayWhyAndLeaveTheSignal) {
  const std::string& without_destroy = test::kFakeWithoutDestroyFolder;
  struct Case {
    const char* name;
    std::string library, models;
    int rate;
    bool sse2;
    int QorvFakeState::*knob;
    const char* line;  // the error line, or null for none at all
  } cases[] = {
      {"44100 Hz", test::kFakeFolder, "/models", 44100, true, nullptr, nullptr},
      {"no SSE2", test::kFakeFolder, "/models", 48000, false, nullptr, "sse2 is not supported"},
      {"library missing", "/nonexistent", "/models", 48000, true, nullptr, "tcnn ns func load error"},
      {"entry missing", without_destroy, "/models", 48000, true, nullptr, "tcnn ns func load error"},
      {"create fails", test::kFakeFolder, "/models", 48000, true, &QorvFakeState::fail_create,
       "qorv ns create error, model path: /models/qorv."},
      {"initialisation fails", test::kFakeFolder, "/models", 32000, true, &QorvFakeState::fail_denoiser_init,
       "qorv ns initialize error, model path: /models/qorv, samplerate: 48000"},
      {"no model folder", test::kFakeFolder, "", 48000, true, nullptr, "qorv ns model folder error: model folder not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::test::QorvFakeHandle held(test::kFakeFolder);
    if (c.knob)
      held.state()->*c.knob = 1;
    std::recursive_mutex lock;
    {
      // Constructed before the sink exists, so errors logged at construction are not counted with
      // those of Initialize.
      NoiseSuppressionTcnnImpl ns(&lock, FakeLibraryConfig(c.library, c.models), [&] { return c.sse2; });
      CapturingLogSink sink;
      ScopedLogSink scoped(&sink, LogSeverity::kWarning);
      EXPECT_EQ(ns.Initialize(1, c.rate), NoiseSuppressionTcnnImpl::kUnavailable);
      if (c.line) {
        // The failed initialisation case has a 32000 Hz pipeline but expects 48000 in its line,
        // because without multiSr the denoiser is initialised at the library's 48 kHz.
        EXPECT_EQ(sink.LinesContaining(c.line).size(), 1u);
      } else {
        EXPECT_TRUE(sink.records().empty());
      }
      ns.Enable(true);
      // The 44100 Hz case is fed 48 kHz blocks, a rate the suppressor does support, so only the
      // refused Initialize can explain the unchanged signal.
      const int rate = c.rate == 44100 ? 48000 : c.rate;
      Signals run = RunSine(ns, rate, 1, 3);
      EXPECT_EQ(run.out, run.in);
    }
    EXPECT_EQ(held.state()->runs, 0);
    // Compared with each other and not with a fixed number, because the cases fail at different
    // stages and may have made a denoiser or none.
    EXPECT_EQ(held.state()->destroys, held.state()->creates);
  }
  // The library's absence is also said at construction.
  CapturingLogSink sink;
  // This time the sink comes first, since the line under test is written by the constructor.
  ScopedLogSink scoped(&sink, LogSeverity::kWarning);
  std::recursive_mutex lock;
  NoiseSuppressionTcnnImpl ns(&lock, FakeLibraryConfig("/nonexistent", "/models"));
  EXPECT_EQ(sink.LinesContaining("qorv ns dll load error,lib path:/nonexistent/libqorv_se.so").size(), 1u);
}

// Each Initialize releases the denoisers it replaces before making new ones;
// one made before a failing channel is released later, not leaked.
TEST(NoiseSuppressionTcnnTest, ReinitialisingReleasesOldDenoisersFirst) {
  std::recursive_mutex lock;
  {
    vela::test::QorvFakeHandle held(test::kFakeFolder);
    {
      NoiseSuppressionTcnnImpl ns(&lock, FakeLibraryConfig(test::kFakeFolder, "/models"));
      ASSERT_EQ(ns.Initialize(3, 48000), NoiseSuppressionTcnnImpl::kOk);
      ASSERT_EQ(ns.Initialize(1, 16000), NoiseSuppressionTcnnImpl::kOk);
      // Three creates, three destroys, then one create: the old denoisers are gone before the new
      // one is made. Making the new one first would give "ccccddd".
      EXPECT_EQ(std::string(held.state()->events), "cccdddc");
      // A buffer of the old channel count is left alone.
      ns.Enable(true);
      // Three channels at the right rate, against the one channel of the last Initialize.
      Signals run = RunSine(ns, 16000, 3, 2);
      EXPECT_EQ(run.out, run.in);
      // So is one of another rate than initialised.
      Signals other = RunSine(ns, 32000, 1, 2);
      EXPECT_EQ(other.out, other.in);
      EXPECT_EQ(held.state()->runs, 0);
    }
    EXPECT_EQ(std::string(held.state()->events), "cccdddcd");
  }
  vela::test::QorvFakeHandle held(test::kFakeFolder);
  // Lets one create succeed and fails the next, so the second of two channels is the one that
  // stops Initialize.
  held.state()->fail_create_from = 1;
  {
    NoiseSuppressionTcnnImpl ns(&lock, FakeLibraryConfig(test::kFakeFolder, "/models"));
    EXPECT_EQ(ns.Initialize(2, 48000), NoiseSuppressionTcnnImpl::kUnavailable);
    // After the failure the first channel's denoiser still exists; the "d" appears only once the
    // suppressor is destroyed.
    EXPECT_EQ(std::string(held.state()->events), "c");
  }
  EXPECT_EQ(std::string(held.state()->events), "cd");
}

// Through the proxy: the library's denoiser is kept when it initialises;
// any bad path leaves signal processing, never no suppressor.
TEST(NoiseSuppressionTcnnTest, ProxyFallsBackOnEveryBadPath) {
  using Choice = NoiseSuppressionProxy::Choice;
  struct Case {
    const char* name;
    std::string library, models;
    int QorvFakeState::*knob;
    Choice choice;
  } cases[] = {
      {"application folder", test::kFakeFolder, "/models", nullptr, Choice::kLibrary},
      {"no library folder", "", "/models", nullptr, Choice::kDsp},
      {"missing library", "/nonexistent", "/models", nullptr, Choice::kDsp},
      {"missing entry", test::kFakeWithoutDestroyFolder, "/models", nullptr, Choice::kDsp},
      {"no model folder", test::kFakeFolder, "", nullptr, Choice::kDsp},
      {"create fails", test::kFakeFolder, "/models", &QorvFakeState::fail_create, Choice::kDsp},
      {"model fails", test::kFakeFolder, "/models", &QorvFakeState::fail_denoiser_init, Choice::kDsp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::test::QorvFakeHandle held(test::kFakeFolder);
    if (c.knob)
      held.state()->*c.knob = 1;
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    {
      std::recursive_mutex lock;
      NoiseSuppressionProxy proxy(&lock, FakeLibraryConfig(c.library, c.models, R"({"nsProxyConfig":{"proxy":true,"tcnn":true}})"),
                                  {QorvDenoiserMaker(), nullptr});
      proxy.SetEnhanced(true);
      // Initialize returns 0 in the fallback cases too; only choice() tells which suppressor is in
      // use.
      EXPECT_EQ(proxy.Initialize(1, 48000), 0);
      EXPECT_EQ(proxy.choice(), c.choice);
      if (c.choice == Choice::kLibrary) {
        proxy.Enable(true);
        auto audio = Buffer(48000, {Sine(1000, 48000, 8000, 0, 480)});
        proxy.ProcessCaptureAudio(audio.get());
        EXPECT_EQ(held.state()->runs, 1);
        // The watchdog's fall-back replaces it at once.
        proxy.ForceDsp(true);
        EXPECT_EQ(proxy.choice(), Choice::kDsp);
      }
    }
    // An empty folder joined to the file name would give a path at the root, and a bare name would
    // make the system loader search its own path; neither may be attempted.
    EXPECT_FALSE(sink.Contains("Load module: /libqorv_se.so"));
    EXPECT_FALSE(sink.Contains("Load module: libqorv_se.so"));
    EXPECT_EQ(held.state()->destroys, held.state()->creates);
  }
}

}  // namespace
}  // namespace vela::media::apm
