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
#include "testing/audio_files/speech_signals.h"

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

// A steady tone's far end repeats itself at every lag, so the delay
// estimator takes no decision on it, and the channel cancels its echo on
// its own alignment: the far end as it arrives, behind the reported delay.
// Over the last 2 s of 8 the capture is at least 25 dB under its echo (a
// direct sound `echo_ms` after the far end and one reflection 40 ms later).
TEST(EchoCanceller4, RemovesASteadyTonesEchoWithoutADelayDecision) {
  struct Case {
    const char* name;
    int tone_hz;
    int echo_ms;
  };
  for (const Case& k : {Case{"440 Hz, 150 ms", 440, 150}, Case{"620 Hz, 60 ms", 620, 60},
                        Case{"1000 Hz, 250 ms", 1000, 250}}) {
    SCOPED_TRACE(k.name);
    EchoCanceller4 aec(16000, 1, 1, PreloadConfig(""));
    aec.SetAudioBufferDelay(40);
    constexpr int kFrames = 800;
    std::vector<float> far(160 * kFrames);
    for (size_t i = 0; i < far.size(); ++i) {
      far[i] = std::trunc(8000.0f * static_cast<float>(std::sin(2.0 * M_PI * k.tone_hz * i / 16000.0)));
    }
    const size_t direct = static_cast<size_t>(k.echo_ms) * 16, reflection = direct + 640;
    double e_in = 0.0, e_out = 0.0;
    for (int f = 0; f < kFrames; ++f) {
      std::vector<float> render(far.begin() + f * 160, far.begin() + (f + 1) * 160), near(160, 0.0f);
      for (size_t i = 0; i < 160; ++i) {
        const size_t t = f * 160 + i;
        if (t >= direct) near[i] += 0.5f * far[t - direct];
        if (t >= reflection) near[i] -= 0.2f * far[t - reflection];
        near[i] = std::trunc(near[i]);
      }
      aec.AnalyzeRender(Buffer(16000, {render}).get());
      auto capture = Buffer(16000, {near});
      aec.ProcessCapture(capture.get(), false);
      if (f < kFrames - 200) continue;
      for (size_t i = 0; i < 160; ++i) {
        e_in += static_cast<double>(near[i]) * near[i];
        e_out += static_cast<double>(capture->channels()[0][i]) * capture->channels()[0][i];
      }
    }
    const double db = 10.0 * std::log10(std::max(e_out, 1e-9) / e_in);
    std::printf("EchoCanceller4 steady tone, %s: out/in %.1f dB, delay decided %d (%.1f ms)\n", k.name, db,
                aec.channel(0)->aligner->est1.has_decision, aec.channel(0)->aligner->est1.delay_ms);
    EXPECT_EQ(aec.channel(0)->aligner->est1.has_decision, 0) << "the tone gives the estimator no evidence";
    EXPECT_LT(db, -25.0);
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

// A far end that plays but never reaches the microphone: a beep (on and
// off, so its onsets re-arm the start-up guard) and white noise throughout,
// with the tone under and over 1 kHz. Before its filter has adapted the
// suppressor took the far end itself, and then the filter's misfit of the
// tone, for echo (12-20 dB off at 660 Hz); over 1 kHz, past the band whose
// output level selects the gentler gains, the tone stayed 29 dB down.
TEST(EchoCanceller4, NearEndToneKeepsItsLevelBesideAnUncoupledFarEnd) {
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

// A playout underflow: the loudspeaker runs out of data for `gap_ms`, so it
// plays nothing for that long and then the far end late by the gap, while
// the reference the canceller gets runs on unbroken (and no delay report
// comes). The echo path (a fixed room: 120 ms to the direct sound, two
// reflections) thus grows by the gap at once, 8 s into the call, long after
// the canceller converged. From the fourth 10 ms frame after the jump on
// (the canceller's latency and the jump's detection) to the run's end 2.9 s
// later, every frame of the output stays 25 dB under the echo, and the
// output over the 600 ms after the jump 30 dB under the echo's. With no gap a near talker
// starts there instead (a 440 Hz tone) over the same echo: it must not be
// taken for a jump, its frames from the fourth on keep its level within
// 6 dB.
struct UnderflowCase {
  const char* name;
  int rate;
  bool tone;  // 620 Hz at the far end; else white noise
  int gap_ms;
  bool talker;
};

struct UnderflowRun {
  double echo_db = 0.0;       // the echo's mean frame level over the second before the jump
  double converged_db = 0.0;  // the output's over the same second
  std::vector<double> out;    // the output, every frame from the jump on, dB
  std::vector<double> talk;   // the talker alone, the same frames
  double echo_600_db = 0.0;   // the echo's energy over 600 ms from the jump
  double out_600_db = 0.0;    // the output's
};

double PowerDb(double sum_squares, size_t n) { return 10.0 * std::log10(std::max(sum_squares / n, 1e-3)); }

double LowBandEnergy(const webrtc::AudioBuffer& buffer) {
  const float* low = buffer.split_bands_const(0)[0];
  double sum = 0.0;
  for (size_t i = 0; i < buffer.num_frames_per_band(); ++i) sum += double{low[i]} * low[i];
  return sum;
}

UnderflowRun RunUnderflow(const UnderflowCase& k) {
  EchoCanceller4 aec(k.rate, 1, 1, PreloadConfig(""));
  const size_t n = static_cast<size_t>(k.rate / 100);
  const size_t per_ms = static_cast<size_t>(k.rate / 1000);
  constexpr size_t kFrames = 1100;
  const size_t jump = 800 * n;  // the playout's first missing sample
  const size_t gap = static_cast<size_t>(k.gap_ms) * per_ms;
  const size_t total = kFrames * n;
  std::mt19937 rng(7);
  std::normal_distribution<double> white(0.0, 3000.0), floor(0.0, 5.0);
  std::vector<float> far(total), played(total, 0.0f), echo(total, 0.0f), talk(total, 0.0f);
  for (size_t i = 0; i < total; ++i) {
    far[i] = k.tone ? 16000.0f * static_cast<float>(std::sin(2.0 * M_PI * 620.0 * i / k.rate))
                    : static_cast<float>(std::clamp(white(rng), -32768.0, 32767.0));
  }
  for (size_t i = 0; i < total; ++i) {
    if (i < jump) played[i] = far[i];
    if (i >= jump + gap) played[i] = far[i - gap];
  }
  const std::pair<size_t, float> room[] = {{120 * per_ms, 0.6f}, {123 * per_ms, 0.2f}, {129 * per_ms, -0.1f}};
  for (size_t i = 0; i < total; ++i) {
    for (const auto& [delay, gain] : room) {
      if (i >= delay) echo[i] += gain * played[i - delay];
    }
  }
  const size_t first = jump + room[0].first;  // the echo's first changed sample
  if (k.talker) {
    for (size_t i = first; i < total; ++i) talk[i] = 8000.0f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / k.rate));
  }
  UnderflowRun run;
  double echo_before = 0.0, out_before = 0.0, echo_600 = 0.0, out_600 = 0.0;
  size_t before = 0, band = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    const size_t at = f * n;
    std::vector<float> render(far.begin() + at, far.begin() + at + n), near(n);
    for (size_t i = 0; i < n; ++i) near[i] = echo[at + i] + talk[at + i] + static_cast<float>(floor(rng));
    aec.AnalyzeRender(Buffer(k.rate, {render}).get());
    auto capture = Buffer(k.rate, {near});
    band = capture->num_frames_per_band();
    const double in2 = LowBandEnergy(*capture);
    aec.ProcessCapture(capture.get(), false);
    const double out2 = LowBandEnergy(*capture);
    if (at + n <= first && at + 101 * n > first) {
      echo_before += in2;
      out_before += out2;
      ++before;
    } else if (at + n > first) {
      run.out.push_back(PowerDb(out2, band));
      run.talk.push_back(
          PowerDb(LowBandEnergy(*Buffer(k.rate, {std::vector<float>(talk.begin() + at, talk.begin() + at + n)})), band));
      if (at < first + 60 * n) {
        echo_600 += in2;
        out_600 += out2;
      }
    }
  }
  run.echo_db = PowerDb(echo_before, before * band);
  run.converged_db = PowerDb(out_before, before * band);
  run.echo_600_db = PowerDb(echo_600, 1);
  run.out_600_db = PowerDb(out_600, 1);
  return run;
}

TEST(EchoCanceller4, APlayoutUnderflowDoesNotLetTheEchoThrough) {
  const UnderflowCase cases[] = {
      {"tone, 48 kHz, 5 ms", 48000, true, 5, false},
      {"tone, 48 kHz, 10 ms", 48000, true, 10, false},
      {"tone, 48 kHz, 20 ms", 48000, true, 20, false},
      {"tone, 48 kHz, 40 ms", 48000, true, 40, false},
      {"tone, 16 kHz, 20 ms", 16000, true, 20, false},
      {"noise, 48 kHz, 5 ms", 48000, false, 5, false},
      {"noise, 48 kHz, 10 ms", 48000, false, 10, false},
      {"noise, 48 kHz, 20 ms", 48000, false, 20, false},
      {"noise, 48 kHz, 40 ms", 48000, false, 40, false},
      {"a near talker over the tone's echo, no gap", 48000, true, 0, true},
      {"a near talker over the noise's echo, no gap", 48000, false, 0, true},
  };
  for (const UnderflowCase& k : cases) {
    SCOPED_TRACE(k.name);
    const UnderflowRun run = RunUnderflow(k);
    if (run.converged_db > run.echo_db - 40.0) {
      ADD_FAILURE() << "not converged before the jump: " << run.converged_db << " dB against " << run.echo_db;
      continue;
    }
    double loudest = -100.0, least_talk = 100.0;
    for (size_t i = 3; i < run.out.size(); ++i) {
      loudest = std::max(loudest, run.out[i] - run.echo_db);
      least_talk = std::min(least_talk, run.out[i] - run.talk[i]);
    }
    std::printf("EchoCanceller4 underflow, %s: echo %.1f dB, converged %.1f dB; from the fourth frame the loudest "
                "%.1f dB of the echo, the talker's least %.1f dB; 600 ms: %.1f dB of the echo's\n",
                k.name, run.echo_db, run.converged_db, loudest, k.talker ? least_talk : 0.0,
                run.out_600_db - run.echo_600_db);
    if (k.talker) {
      EXPECT_GE(least_talk, -6.0);
    } else {
      EXPECT_LE(loudest, -25.0);
      EXPECT_LE(run.out_600_db, run.echo_600_db - 30.0);
    }
  }
}

// Beside the uncoupled far end's rule: a far end that has played for 3 s
// without reaching the microphone, and then does (the room of the
// underflow case above: 120 ms to the direct sound, two reflections). The
// canceller must not have settled on "no echo": over the last 2 s of the
// 6 s after the echo begins, the output stays 30 dB under the echo.
struct LateEchoCase {
  const char* name;
  int rate;
  bool tone;  // 620 Hz at the far end; else white noise
};

TEST(EchoCanceller4, AnEchoThatBeginsAfterAnUncoupledFarEndIsRemoved) {
  const LateEchoCase cases[] = {
      {"noise, 48 kHz", 48000, false},
      {"noise, 16 kHz", 16000, false},
      {"tone, 48 kHz", 48000, true},
  };
  for (const LateEchoCase& k : cases) {
    SCOPED_TRACE(k.name);
    EchoCanceller4 aec(k.rate, 1, 1, PreloadConfig(""));
    aec.SetAudioBufferDelay(40);
    const size_t n = static_cast<size_t>(k.rate / 100);
    const size_t per_ms = static_cast<size_t>(k.rate / 1000);
    constexpr size_t kFrames = 900, kCoupled = 300, kJudged = 700;
    const size_t total = kFrames * n;
    std::mt19937 rng(11);
    std::normal_distribution<double> white(0.0, 3000.0), floor(0.0, 5.0);
    std::vector<float> far(total), echo(total, 0.0f);
    for (size_t i = 0; i < total; ++i) {
      far[i] = k.tone ? 16000.0f * static_cast<float>(std::sin(2.0 * M_PI * 620.0 * i / k.rate))
                      : static_cast<float>(std::clamp(white(rng), -32768.0, 32767.0));
    }
    const std::pair<size_t, float> room[] = {{120 * per_ms, 0.6f}, {123 * per_ms, 0.2f}, {129 * per_ms, -0.1f}};
    for (size_t i = kCoupled * n; i < total; ++i) {
      for (const auto& [delay, gain] : room) echo[i] += gain * far[i - delay];
    }
    double echo2 = 0.0, out2 = 0.0;
    for (size_t f = 0; f < kFrames; ++f) {
      const size_t at = f * n;
      std::vector<float> render(far.begin() + at, far.begin() + at + n), near(n);
      for (size_t i = 0; i < n; ++i) near[i] = echo[at + i] + static_cast<float>(floor(rng));
      aec.AnalyzeRender(Buffer(k.rate, {render}).get());
      auto capture = Buffer(k.rate, {near});
      const double in = LowBandEnergy(*capture);
      aec.ProcessCapture(capture.get(), false);
      if (f < kJudged) continue;
      echo2 += in;
      out2 += LowBandEnergy(*capture);
    }
    const double removed = 10.0 * std::log10(echo2 / std::max(out2, 1e-9));
    std::printf("EchoCanceller4 echo after an uncoupled far end, %s: %.1f dB removed\n", k.name, removed);
    EXPECT_GE(removed, 30.0);
  }
}

// Far-end single talk under a white noise 5 dB louder than the echo: the
// speech fixture's far talker (its first 3 s) in a room (vela::testing::Room,
// T60 100 ms) at each delay. The echo must be found (the near end no longer
// passes as it is) and removed: from 1.5 s on, the echo's part of the
// output (the output's projection on it) stays 2 dB or more under the echo
// (3.0-3.8 dB measured; -0.1-0.2 dB while the near end passed).
// The filter's pre-emphasis leaves speech's echo far under such a noise's
// high band, and the leak estimate behind its step saw the echo only after
// 3-10 s.
TEST(EchoCanceller4, AnEchoUnderALoudWhiteNoiseIsFoundWithinASecond) {
  constexpr int kRate = 16000;
  constexpr size_t n = kRate / 100;
  constexpr size_t kFrames = 300, kFrom = 150;
  const vela::testing::Signal speech =
      vela::testing::ReadWavSignal(std::string(VELA_AEC4_SIGNALS_DIR) + "/far_16000.wav");
  ASSERT_GE(speech.size(), kFrames * n);
  const vela::testing::Signal far(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(kFrames * n));
  for (const int delay_ms : {20, 120}) {
    SCOPED_TRACE(::testing::Message() << "echo after " << delay_ms << " ms");
    vela::testing::Signal echo =
        vela::testing::Convolve(far, vela::testing::Room(kRate, 100, delay_ms, static_cast<uint32_t>(delay_ms + 7)));
    echo.resize(far.size());
    double echo2 = 0.0;
    for (const float v : echo) echo2 += double{v} * v;
    std::mt19937 rng(17);
    std::normal_distribution<double> white(0.0, std::sqrt(echo2 / echo.size() * std::pow(10.0, 0.5)));
    EchoCanceller4 aec(kRate, 1, 1, PreloadConfig(""));
    std::vector<float> out(far.size(), 0.0f);
    for (size_t f = 0; f < kFrames; ++f) {
      const size_t at = f * n;
      std::vector<float> render(far.begin() + at, far.begin() + at + n), near(n);
      for (size_t i = 0; i < n; ++i) {
        near[i] = std::round(std::clamp(echo[at + i] + static_cast<float>(white(rng)), -32768.0f, 32767.0f));
      }
      aec.AnalyzeRender(Buffer(kRate, {render}).get());
      auto capture = Buffer(kRate, {near});
      aec.ProcessCapture(capture.get(), false);
      std::copy_n(capture->channels()[0], n, out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // The output's projection on the echo at its best lag, up to 400
    // samples late (the canceller's latency).
    double gain = 0.0, echo_judged = 0.0;
    const size_t from = kFrom * n, to = far.size() - 400;
    for (size_t i = from; i < to; ++i) echo_judged += double{echo[i]} * echo[i];
    for (size_t lag = 0; lag <= 400; ++lag) {
      double product = 0.0;
      for (size_t i = from; i < to; ++i) product += double{out[i + lag]} * echo[i];
      gain = std::max(gain, std::fabs(product / echo_judged));
    }
    const double removed = -20.0 * std::log10(std::max(gain, 1e-6));
    std::printf("EchoCanceller4 echo after %d ms under a white noise 5 dB over it: %.1f dB removed from 1.5 s\n",
                delay_ms, removed);
    EXPECT_GE(removed, 2.0);
  }
}

}  // namespace
}  // namespace vela::media
