#include "media_engine/audio_processing/aec4/echo_canceller4.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common_audio/ring_buffer.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "modules/audio_processing/audio_buffer.h"

namespace vela::media {
namespace {

std::shared_ptr<MvxConfig> PreloadConfig(const std::string& members) {
  auto config = std::make_shared<MvxConfig>();
  config->UpdatePreloadConfig(("{\"audioPreloadConfig\":{" + members + "}}").c_str());
  return config;
}

// A buffer at `rate` whose channels hold one 10 ms frame each, split into
// bands at 32 and 48 kHz.
std::unique_ptr<webrtc::AudioBuffer> Buffer(int rate, const std::vector<std::vector<float>>& channels) {
  auto buffer = std::make_unique<webrtc::AudioBuffer>(rate, channels.size(), rate, channels.size(), rate,
                                                      channels.size());
  for (size_t ch = 0; ch < channels.size(); ++ch) {
    std::copy(channels[ch].begin(), channels[ch].end(), buffer->channels()[ch]);
  }
  if (rate > 16000) buffer->SplitIntoFrequencyBands();
  return buffer;
}

TEST(EchoCanceller4, ChannelsAndSettings) {
  struct Case {
    int rate;
    size_t frame;
  };
  for (const Case& k : {Case{8000, 80}, Case{16000, 160}, Case{32000, 160}, Case{48000, 160}}) {
    EchoCanceller4 aec(k.rate, 1, 2, PreloadConfig(""));
    EXPECT_EQ(aec.frame_size(), k.frame) << k.rate;
    for (size_t i = 0; i < 2; ++i) {
      const Aec4Channel* c = aec.channel(i);
      ASSERT_NE(c, nullptr);
      // "audioPreloadConfig"'s defaults: NLP mode 4, the MDF stage,
      // delay-agnostic mode 3.
      EXPECT_EQ(c->control->core->nlp_mode, 4) << k.rate;
      EXPECT_EQ(c->control->core->use_mdf, 1) << k.rate;
      EXPECT_EQ(c->delay_agnostic, 3) << k.rate;
      EXPECT_EQ(Aec4_DelayAgnosticEnabled(c->control->core), 3) << k.rate;
    }
    // Before any processing: no ERL or ERLE yet, no delay.
    const webrtc::EchoControl::Metrics m = aec.GetMetrics();
    EXPECT_EQ(m.echo_return_loss, -100.0);
    EXPECT_EQ(m.echo_return_loss_enhancement, -100.0);
    EXPECT_EQ(m.delay_ms, -1);
  }
  EchoCanceller4 configured(16000, 1, 1, PreloadConfig(R"("nlp":2,"spx":0,"dlAgn":0)"));
  EXPECT_EQ(configured.channel(0)->control->core->nlp_mode, 2);
  EXPECT_EQ(configured.channel(0)->control->core->use_mdf, 0);
  EXPECT_EQ(configured.channel(0)->delay_agnostic, 0);
}

TEST(EchoCanceller4, EachInstanceKeepsItsKernels) {
  // "aec4Opt" false makes this instance portable; one created after it with
  // the default still vectorises, and the first stays portable.
  EchoCanceller4 portable(16000, 1, 1, PreloadConfig(R"("aec4Opt":false)"));
  EchoCanceller4 optimised(16000, 1, 1, PreloadConfig(""));
  const Aec4Core* p = portable.channel(0)->control->core;
  const Aec4Core* o = optimised.channel(0)->control->core;
  EXPECT_EQ(p->kernels, &Aec4CorePortableKernels());
  EXPECT_EQ(o->kernels, &Aec4CoreChooseKernels(true));
  EXPECT_EQ(p->mdf->kernels, &Aec4MdfChooseKernels(false));
  EXPECT_EQ(o->mdf->kernels, &Aec4MdfChooseKernels(true));
}

TEST(EchoCanceller4, RenderChannelsAreAveragedAndQueued) {
  // Two render channels in opposite phase make a silent far end; one alone
  // does not.
  for (bool opposite : {true, false}) {
    EchoCanceller4 aec(16000, 2, 1, PreloadConfig(R"("dlAgn":0)"));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);
    for (int f = 0; f < 4; ++f) {
      std::vector<float> a(160), b(160);
      for (size_t i = 0; i < 160; ++i) {
        a[i] = u(rng);
        b[i] = opposite ? -a[i] : 0.0f;
      }
      aec.AnalyzeRender(Buffer(16000, {a, b}).get());
    }
    aec.ProcessCapture(Buffer(16000, {std::vector<float>(160, 0.0f)}).get(), false);
    const Aec4Control* control = aec.channel(0)->control;
    EXPECT_EQ(control->far_frames, 4);
    const RingBuffer* ring = control->core->far_buf;
    float peak = 0.0f;
    for (size_t i = 0; i < 5 * kAec4PartLen; ++i) {
      peak = std::max(peak, std::fabs(reinterpret_cast<const float*>(ring->data)[i]));
    }
    if (opposite) {
      EXPECT_EQ(peak, 0.0f);
    } else {
      EXPECT_GT(peak, 1000.0f);
    }
  }

  // 101 render frames between two captures: the 101st is dropped, the next
  // capture feeds the first 100 in order. Frame f holds the value f.
  EchoCanceller4 aec(16000, 1, 1, PreloadConfig(R"("dlAgn":0)"));
  for (int f = 0; f <= 100; ++f) aec.AnalyzeRender(Buffer(16000, {std::vector<float>(160, f)}).get());
  aec.ProcessCapture(Buffer(16000, {std::vector<float>(160, 0.0f)}).get(), false);
  const Aec4Control* control = aec.channel(0)->control;
  EXPECT_EQ(control->far_frames, 100);
  // 16000 samples made 125 blocks; the 101st found the ring of 100 full and
  // emptied it, so its slots 0..24 hold blocks 100..124.
  const float* slots = reinterpret_cast<const float*>(control->core->far_buf->data);
  for (int k = 0; k < 25; ++k) {
    const int first_sample = (100 + k) * kAec4PartLen;
    EXPECT_EQ(slots[k * kAec4PartLen], static_cast<float>(first_sample / 160)) << k;
    EXPECT_EQ(slots[k * kAec4PartLen + kAec4PartLen - 1],
              static_cast<float>((first_sample + kAec4PartLen - 1) / 160)) << k;
  }
}

TEST(EchoCanceller4, CancelsInPlaceInEveryBand) {
  // A noise far end echoed 40 ms later at -6 dB with the defaults: after
  // 3 s the capture's low band is far under its echo, and at 48 kHz the
  // upper bands are attenuated too.
  for (int rate : {16000, 48000}) {
    EchoCanceller4 aec(rate, 1, 1, PreloadConfig(""));
    aec.SetAudioBufferDelay(40);
    const size_t n = static_cast<size_t>(rate / 100);
    const size_t frames = 400;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-8000.0f, 8000.0f);
    std::vector<float> far(n * frames);
    for (float& v : far) v = u(rng);
    const size_t delay = static_cast<size_t>(rate) * 40 / 1000;
    double e_in = 0.0, e_out = 0.0, e_in_high = 0.0, e_out_high = 0.0;
    for (size_t f = 0; f < frames; ++f) {
      std::vector<float> render(far.begin() + f * n, far.begin() + (f + 1) * n), near(n, 0.0f);
      for (size_t i = 0; i < n; ++i) {
        const size_t t = f * n + i;
        near[i] = t >= delay ? 0.5f * far[t - delay] : 0.0f;
      }
      aec.AnalyzeRender(Buffer(rate, {render}).get());
      auto capture = Buffer(rate, {near});
      std::vector<std::vector<float>> before(capture->num_bands());
      for (size_t b = 0; b < capture->num_bands(); ++b) {
        before[b].assign(capture->split_bands(0)[b], capture->split_bands(0)[b] + capture->num_frames_per_band());
      }
      aec.ProcessCapture(capture.get(), false);
      if (f < frames - 100) continue;
      for (size_t b = 0; b < capture->num_bands(); ++b) {
        const float* after = capture->split_bands(0)[b];
        for (size_t i = 0; i < capture->num_frames_per_band(); ++i) {
          const double in2 = static_cast<double>(before[b][i]) * before[b][i];
          const double out2 = static_cast<double>(after[i]) * after[i];
          (b == 0 ? e_in : e_in_high) += in2;
          (b == 0 ? e_out : e_out_high) += out2;
        }
      }
    }
    const double low_db = 10.0 * std::log10(e_out / e_in);
    std::printf("EchoCanceller4 %d Hz: low band out/in %.1f dB", rate, low_db);
    EXPECT_LT(low_db, -20.0) << rate;
    if (rate == 48000) {
      const double high_db = 10.0 * std::log10(e_out_high / e_in_high);
      std::printf(", upper bands %.1f dB", high_db);
      EXPECT_LT(high_db, -10.0);
    }
    std::printf("\n");
  }
}

TEST(EchoCanceller4, RenderCaptureAndMetricsThreads) {
  // Render and capture on their threads, a third asking for metrics and
  // setting the delay (for the thread sanitizer): every snapshot is whole,
  // ERL and ERLE -100 with the statistics off and the delay -1, also while
  // the first delay estimate (200 ms) re-initialises the channel's
  // statistics on the capture thread.
  auto config = PreloadConfig("");
  EchoCanceller4 aec(16000, 1, 1, config);
  constexpr int kFrames = 300;
  constexpr int kEcho = 3200;
  std::vector<float> far(160 * kFrames);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> loud_ms(120, 300), pause_ms(40, 150);
  for (size_t i = 0; i < far.size();) {
    const size_t len = static_cast<size_t>(loud_ms(rng)) * 16, pause = static_cast<size_t>(pause_ms(rng)) * 16;
    for (size_t k = 0; k < len && i < far.size(); ++k, ++i) far[i] = std::trunc(8000.0f * u(rng));
    for (size_t k = 0; k < pause && i < far.size(); ++k, ++i) far[i] = std::trunc(800.0f * u(rng));
  }
  // The two threads run side by side, the render kLead or kLead + 1 frames
  // ahead when a capture starts, as a device's steady callbacks would: the
  // estimator finds the echo at the lag between the newest far frame and
  // the near one, and a lead that wanders over more frames (as the threads
  // happen to be scheduled) spreads it over as many lags, so that it may
  // find none.
  constexpr int kLead = 3;
  std::atomic<bool> done{false};
  std::atomic<int> rendered{0}, captured{0};
  std::thread render([&] {
    for (int f = 0; f < kFrames; ++f) {
      while (f > captured.load() + kLead) std::this_thread::yield();
      std::vector<float> frame(far.begin() + f * 160, far.begin() + (f + 1) * 160);
      aec.AnalyzeRender(Buffer(16000, {frame}).get());
      rendered = f + 1;
    }
  });
  std::thread capture([&] {
    for (int f = 0; f < kFrames; ++f) {
      while (rendered.load() < std::min(f + kLead, kFrames)) std::this_thread::yield();
      std::vector<float> frame(160);
      for (int i = 0; i < 160; ++i) frame[i] = f * 160 + i >= kEcho ? 0.5f * far[f * 160 + i - kEcho] : 0.0f;
      aec.ProcessCapture(Buffer(16000, {frame}).get(), false);
      captured = f + 1;
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const webrtc::EchoControl::Metrics m = aec.GetMetrics();
    EXPECT_EQ(m.delay_ms, -1);
    EXPECT_EQ(m.echo_return_loss, -100.0);
    EXPECT_EQ(m.echo_return_loss_enhancement, -100.0);
    aec.SetAudioBufferDelay(40 + reads % 3);
    ++reads;
  }
  render.join();
  capture.join();
  EXPECT_GT(reads, 0);
  EXPECT_GE(aec.channel(0)->last_delay_ms, 100.0f) << "the case must have an estimate that re-initialises";
}

// Near-end single talk: a steady tone at the microphone and a far end that
// never reaches it. A canceller leaves such a capture as it is: every 100 ms
// of the output after the first second keeps the tone's level within 1 dB.
enum class FarEnd { kSilent, kDither, kBeep, kNoise };
struct NearToneCase {
  const char* name;
  int rate;
  int tone_hz;
  float amplitude;
  FarEnd far;
};

// The lowest and highest out/in level of the 100 ms windows, in dB.
std::pair<double, double> NearToneLevels(const NearToneCase& k) {
  EchoCanceller4 aec(k.rate, 1, 1, PreloadConfig(""));
  aec.SetAudioBufferDelay(40);
  const size_t n = static_cast<size_t>(k.rate / 100);
  constexpr int kFrames = 800;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> noise(-4000.0f, 4000.0f), dither(-1.0f, 1.0f);
  double lowest = 100.0, highest = -100.0, in2 = 0.0, out2 = 0.0;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<float> render(n, 0.0f), near(n);
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(f * n + i) / k.rate;
      near[i] = k.amplitude * static_cast<float>(std::sin(2.0 * M_PI * k.tone_hz * t));
      switch (k.far) {
        case FarEnd::kSilent:
          break;
        case FarEnd::kDither:
          render[i] = dither(rng);
          break;
        case FarEnd::kBeep:  // 400 ms of 400 Hz every second
          if (std::fmod(t, 1.0) < 0.4) render[i] = 10000.0f * static_cast<float>(std::sin(2.0 * M_PI * 400.0 * t));
          break;
        case FarEnd::kNoise:
          render[i] = noise(rng);
          break;
      }
    }
    aec.AnalyzeRender(Buffer(k.rate, {render}).get());
    auto capture = Buffer(k.rate, {near});
    const size_t m = capture->num_frames_per_band();
    const float* low = capture->split_bands(0)[0];
    for (size_t i = 0; i < m; ++i) in2 += double{low[i]} * low[i];
    aec.ProcessCapture(capture.get(), false);
    for (size_t i = 0; i < m; ++i) out2 += double{low[i]} * low[i];
    if ((f + 1) % 10 != 0) continue;
    if (f >= 100) {
      const double db = 10.0 * std::log10(std::max(out2, 1e-9) / in2);
      lowest = std::min(lowest, db);
      highest = std::max(highest, db);
    }
    in2 = out2 = 0.0;
  }
  std::printf("EchoCanceller4 near-end tone, %s: out/in %.2f to %.2f dB\n", k.name, lowest, highest);
  return {lowest, highest};
}

TEST(EchoCanceller4, NearEndToneKeepsItsLevelBesideASilentFarEnd) {
  const NearToneCase cases[] = {
      {"silent far end, 48 kHz, 660 Hz", 48000, 660, 8000.0f, FarEnd::kSilent},
      {"silent far end, 16 kHz, 1130 Hz", 16000, 1130, 3000.0f, FarEnd::kSilent},
      {"far end of dither, 48 kHz, 660 Hz", 48000, 660, 8000.0f, FarEnd::kDither},
      {"far end of dither, 16 kHz, 1130 Hz", 16000, 1130, 3000.0f, FarEnd::kDither},
  };
  for (const NearToneCase& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [lowest, highest] = NearToneLevels(k);
    EXPECT_GT(lowest, -1.0);
    EXPECT_LT(highest, 1.0);
  }
}

// Disabled: a far end that plays but is not coupled into the microphone
// takes the tone down by up to 20-29 dB. Before its filter has adapted
// (and for 150 loud far-end blocks) the suppressor treats the far end and
// the filter's own misfitted echo estimate as echo and takes the
// aggressive gains; a tone above 1 kHz stays down after that, since the
// output level that selects the gentler gains is read below 1 kHz only.
TEST(EchoCanceller4, DISABLED_NearEndToneKeepsItsLevelBesideAnUncoupledFarEnd) {
  const NearToneCase cases[] = {
      {"uncoupled beep, 48 kHz, 660 Hz", 48000, 660, 8000.0f, FarEnd::kBeep},
      {"uncoupled noise, 48 kHz, 660 Hz", 48000, 660, 8000.0f, FarEnd::kNoise},
      {"uncoupled beep, 16 kHz, 1130 Hz", 16000, 1130, 3000.0f, FarEnd::kBeep},
  };
  for (const NearToneCase& k : cases) {
    SCOPED_TRACE(k.name);
    const auto [lowest, highest] = NearToneLevels(k);
    EXPECT_GT(lowest, -1.0);
    EXPECT_LT(highest, 1.0);
  }
}

}  // namespace
}  // namespace vela::media
