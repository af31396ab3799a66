// AEC4 against the release's AEC3 on the same far and near files, both in
// one run: echo removed over rooms and bulk delays, every NLP mode, double
// talk and a jump of the echo path's delay. The speech is made once per
// build (espeak-ng and sox, the media_aec4_signals fixture); rooms, delays,
// the loudspeaker's clipper and the near end's noise are made here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/audio_processing/ultrasonic/ultrasonic_probe.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/audio_files/speech_signals.h"

#ifndef VELA_AEC4_SIGNALS_DIR
#error "VELA_AEC4_SIGNALS_DIR names the folder the signal fixture writes"
#endif

namespace vela::media {
namespace {

using vela::testing::Convolve;
using vela::testing::Energy;
using vela::testing::Loudspeaker;
using vela::testing::NearNoise;
using vela::testing::RatioDb;
using vela::testing::Room;
using vela::testing::Signal;
using vela::testing::Sum;

Signal ReadSpeech(const std::string& name) {
  return vela::testing::ReadWavSignal(std::string(VELA_AEC4_SIGNALS_DIR) + "/" + name);
}

std::shared_ptr<MvxConfig> CancellerConfig(int ver, int nlp) {
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"qrvAecConfigV2":{"ver":)" + std::to_string(ver) + "}}");
  if (nlp >= 0) config->UpdatePreloadConfig((R"({"audioPreloadConfig":{"nlp":)" + std::to_string(nlp) + "}}").c_str());
  return config;
}

// Per 10 ms frame of an AEC3 run: the value query, and the energy of the
// capture's first band before the canceller and of its linear stage's output.
struct Aec3Trace {
  std::vector<int> value;
  std::vector<double> band0, linear;
};

// The capture after the canceller the factory makes with `config`, 10 ms at
// a time, rounded to 16 bits as the module's output is; with `trace` (AEC3
// only) the linear stage's output is exported and traced too.
Signal Cancel(const std::shared_ptr<MvxConfig>& config, int rate, const Signal& far, const Signal& near,
              Aec3Trace* trace = nullptr) {
  webrtc::EchoCanceller3Config aec3_config;
  aec3_config.filter.export_linear_aec_output = trace != nullptr;
  EchoCanceller3Ap3Factory factory(aec3_config, config);
  std::unique_ptr<ExtendedEchoControl> aec = factory.CreateExtended(rate, 1, 1);
  auto* aec3 = trace ? dynamic_cast<EchoCanceller3Adapter*>(aec.get()) : nullptr;
  if (trace && !aec3) ADD_FAILURE() << "not an AEC3";
  const size_t n = static_cast<size_t>(rate / 100);
  webrtc::AudioBuffer render(rate, 1, rate, 1, rate, 1), capture(rate, 1, rate, 1, rate, 1);
  webrtc::AudioBuffer linear(16000, 1, 16000, 1, 16000, 1);
  Signal out(near.size(), 0.0f);
  for (size_t at = 0; at + n <= near.size(); at += n) {
    std::copy(far.begin() + at, far.begin() + at + n, render.channels()[0]);
    std::copy(near.begin() + at, near.begin() + at + n, capture.channels()[0]);
    if (rate > 16000) {
      render.SplitIntoFrequencyBands();
      capture.SplitIntoFrequencyBands();
    }
    aec->AnalyzeRender(&render);
    aec->AnalyzeCapture(&capture);
    if (aec3) {
      const float* band0 = rate > 16000 ? capture.split_bands_const(0)[0] : capture.channels_const()[0];
      trace->band0.push_back(Energy(Signal(band0, band0 + 160), 0, 160));
      aec3->ProcessCapture(&capture, &linear, false);
      trace->linear.push_back(Energy(Signal(linear.channels()[0], linear.channels()[0] + 160), 0, 160));
      trace->value.push_back(aec->GetControllerValue());
    } else {
      aec->ProcessCapture(&capture, false);
    }
    if (rate > 16000) capture.MergeFrequencyBands();
    for (size_t i = 0; i < n; ++i) out[at + i] = std::clamp(std::round(capture.channels()[0][i]), -32768.0f, 32767.0f);
  }
  return out;
}

// "ver" 4: AEC4 with "audioPreloadConfig"'s defaults, or NLP mode `nlp`; 5:
// the release's AEC3.
Signal Cancel(int ver, int nlp, int rate, const Signal& far, const Signal& near) {
  return Cancel(CancellerConfig(ver, nlp), rate, far, near);
}

struct Rate {
  int hz;
  Signal far;  // the far talker as sent
  Signal near_talker;
};

std::vector<Rate> Speech() {
  std::vector<Rate> rates;
  for (int hz : {16000, 48000}) {
    rates.push_back({hz, ReadSpeech("far_" + std::to_string(hz) + ".wav"),
                     ReadSpeech("near_" + std::to_string(hz) + ".wav")});
  }
  return rates;
}

TEST(Aec4AgainstAec3, EchoRemovedInEveryRoomAndDelay) {
  // After 3 s of single talk, AEC4 removes at least 15 dB and no more than
  // 3 dB less than AEC3 on the same capture.
  for (const Rate& r : Speech()) {
    ASSERT_GT(r.far.size(), static_cast<size_t>(r.hz) * 8) << "the far talker must last 8 s";
    const Signal played = Loudspeaker(r.far);
    const Signal noise = NearNoise(r.far.size(), 5);
    const size_t from = static_cast<size_t>(r.hz) * 3;
    for (int t60 : {100, 200, 400}) {
      for (int delay : {40, 100, 200, 300}) {
        SCOPED_TRACE(std::to_string(r.hz) + " Hz, T60 " + std::to_string(t60) + " ms, delay " +
                     std::to_string(delay) + " ms");
        const Signal near = Sum(Convolve(played, Room(r.hz, t60, delay, static_cast<uint32_t>(t60 + delay))), noise);
        const double in = Energy(near, from, near.size());
        const double aec4 = RatioDb(in, Energy(Cancel(4, -1, r.hz, r.far, near), from, near.size()));
        const double aec3 = RatioDb(in, Energy(Cancel(5, -1, r.hz, r.far, near), from, near.size()));
        std::printf("%5d Hz  T60 %3d ms  delay %3d ms:  AEC4 %5.1f dB  AEC3 %5.1f dB\n", r.hz, t60, delay, aec4,
                    aec3);
        EXPECT_GE(aec4, aec3 - 3.0);
        EXPECT_GE(aec4, 15.0);
      }
    }
  }
}

TEST(Aec4AgainstAec3, EveryNlpModeRunsAndDoubleTalkKeepsTheNearTalker) {
  for (const Rate& r : Speech()) {
    ASSERT_GT(r.far.size(), static_cast<size_t>(r.hz) * 8);
    const size_t from = static_cast<size_t>(r.hz) * 3;
    const Signal echo = Convolve(Loudspeaker(r.far), Room(r.hz, 200, 100, 7));
    const Signal near = Sum(echo, NearNoise(r.far.size(), 6));
    const double in = Energy(near, from, near.size());
    // Every NLP mode removes echo; the printed figures are each mode's.
    for (int mode = 0; mode <= 6; ++mode) {
      const Signal out = Cancel(4, mode, r.hz, r.far, near);
      for (float v : out) ASSERT_TRUE(std::isfinite(v)) << mode;
      const double removed = RatioDb(in, Energy(out, from, out.size()));
      std::printf("%5d Hz  NLP mode %d: %5.1f dB\n", r.hz, mode, removed);
      EXPECT_GT(removed, 6.0) << "mode " << mode;
    }

    // Double talk from 4 s on: the near talker loses no more than 3 dB more
    // with AEC4 than with AEC3. What it keeps: the output's energy over that
    // of the same canceller on the capture without it.
    Signal talker(near.size(), 0.0f);
    const size_t start = static_cast<size_t>(r.hz) * 4;
    for (size_t i = 0; i < r.near_talker.size() && start + i < talker.size(); ++i)
      talker[start + i] = 0.5f * r.near_talker[i];
    const Signal double_talk = Sum(near, talker);
    const double talk = Energy(talker, start, talker.size());
    double lost[2];
    for (int k = 0; k < 2; ++k) {
      const int ver = k == 0 ? 4 : 5;
      const double with = Energy(Cancel(ver, -1, r.hz, r.far, double_talk), start, near.size());
      const double without = Energy(Cancel(ver, -1, r.hz, r.far, near), start, near.size());
      lost[k] = RatioDb(talk, std::max(with - without, 0.0));
    }
    std::printf("%5d Hz  double talk: near talker down %.1f dB with AEC4, %.1f dB with AEC3\n", r.hz, lost[0],
                lost[1]);
    EXPECT_LE(lost[0], lost[1] + 3.0);
  }
}

TEST(Aec4AgainstAec3, ADelayJumpReconverges) {
  // The echo path's delay moves from 100 to 250 ms at 5 s: AEC4 removes
  // echo again within 2 s (AEC3's time printed beside it). Converged: two
  // 250 ms windows in a row with echo that remove at least 10 dB, or what
  // the canceller removed before the jump less 6 dB, whichever is less.
  for (const Rate& r : Speech()) {
    ASSERT_GT(r.far.size(), static_cast<size_t>(r.hz) * 8);
    const Signal played = Loudspeaker(r.far);
    const Signal before = Convolve(played, Room(r.hz, 200, 100, 9));
    const Signal after = Convolve(played, Room(r.hz, 200, 250, 9));
    const size_t jump = static_cast<size_t>(r.hz) * 5;
    Signal echo(before.begin(), before.begin() + jump);
    echo.insert(echo.end(), after.begin() + jump, after.end());
    const Signal near = Sum(echo, NearNoise(echo.size(), 8));
    const size_t window = static_cast<size_t>(r.hz) / 4;
    double seconds[2];
    for (int k = 0; k < 2; ++k) {
      const Signal out = Cancel(k == 0 ? 4 : 5, -1, r.hz, r.far, near);
      const double steady = RatioDb(Energy(near, jump - 2 * static_cast<size_t>(r.hz), jump),
                                    Energy(out, jump - 2 * static_cast<size_t>(r.hz), jump));
      const double target = std::min(10.0, steady - 6.0);
      // Windows with echo well over the noise.
      const double noise_floor = Energy(NearNoise(window, 8), 0, window);
      seconds[k] = -1.0;
      int good = 0;
      for (size_t at = jump; at + window <= out.size(); at += window) {
        const double e = Energy(echo, at, at + window);
        if (e < 100.0 * noise_floor) continue;  // no decision without echo
        const double removed = RatioDb(Energy(near, at, at + window), Energy(out, at, at + window));
        good = removed >= target ? good + 1 : 0;
        if (good == 2) {
          seconds[k] = static_cast<double>(at - window - jump) / r.hz;
          break;
        }
      }
      std::printf("%5d Hz  %s: %.1f dB before the jump, converged again after %.2f s\n", r.hz,
                  k == 0 ? "AEC4" : "AEC3", steady, seconds[k]);
    }
    EXPECT_GE(seconds[0], 0.0) << "AEC4 did not converge again";
    EXPECT_LE(seconds[0], 2.0);
  }
}

}  // namespace
}  // namespace vela::media

namespace vela::media {
namespace {

// A far talker without periodicity (the speech fixture repeats itself about
// every 400 ms, so AEC3 cancels a 700 ms echo at 296 ms): low-pass noise at
// -26 dBFS in bursts of 100-400 ms with pauses of 50-200 ms.
Signal AperiodicTalker(int rate, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_int_distribution<int> burst_ms(100, 400), pause_ms(50, 200);
  Signal s(length, 0.0f);
  float low = 0.0f;
  for (size_t at = 0; at < length;) {
    const size_t burst = static_cast<size_t>(rate) * static_cast<size_t>(burst_ms(rng)) / 1000;
    for (size_t i = 0; i < burst && at < length; ++i, ++at) {
      low += 0.3f * (g(rng) - low);  // about 4 kHz at 48 kHz
      s[at] = 32768.0f * 0.05f * 2.2f * low;
    }
    at += static_cast<size_t>(rate) * static_cast<size_t>(pause_ms(rng)) / 1000;
  }
  return s;
}

// The ultrasonic probe as the playout mix carries it, in the far signal at
// 48 kHz 1.7 s after the canceller starts (inside the coarse estimator's
// window, which follows its 1.5 s warm-up); the echo comes back 700 or
// 900 ms later, beyond the reach of AEC3's own delay search. With
// "ultrasonicConfig" on the coarse delay places that search, and within 3 s
// of the probe the linear stage removes at least 15 dB (ERLE); off, under
// 3 dB (its suppressor still removes some 10 dB without a delay: printed).
// The value query gives the coarse delay in full-band samples.
TEST(Aec3UltrasonicCoarseDelay, EchoBeyondTheDelaySearchIsRemovedAfterTheProbe) {
  constexpr int kRate = 48000;
  const size_t probe_at = kRate * 17 / 10;
  const size_t length = probe_at + static_cast<size_t>(kRate) * 5;
  Signal far = AperiodicTalker(kRate, length, 3);
  const auto sweep = UltrasonicSweep();
  for (size_t i = 0; i < sweep.size(); ++i)
    far[probe_at + i] += static_cast<float>(static_cast<int16_t>(static_cast<float>(sweep[i]) * 0.3f));
  const Signal played = Loudspeaker(far);
  const Signal noise = NearNoise(length, 11);
  // ERLE over the second after "within 3 s of the probe".
  const size_t from = probe_at + static_cast<size_t>(kRate) * 3, to = from + kRate;
  for (int delay_ms : {700, 900}) {
    const Signal near = Sum(Convolve(played, Room(kRate, 100, delay_ms, static_cast<uint32_t>(delay_ms))), noise);
    const double in = Energy(near, from, to);
    double erle[2];
    for (bool on : {false, true}) {
      SCOPED_TRACE("delay " + std::to_string(delay_ms) + " ms, ultrasonic " + (on ? "on" : "off"));
      auto config = CancellerConfig(5, -1);
      config->WithLock([&](MvxConfig& c) { c.ultrasonic_config_.enable = on; });
      Aec3Trace trace;
      const Signal out = Cancel(config, kRate, far, near, &trace);
      double band0 = 0, linear = 0;
      for (size_t f = from / 480; f < to / 480; ++f) {
        band0 += trace.band0[f];
        linear += trace.linear[f];
      }
      erle[on] = RatioDb(band0, linear);
      const int last = trace.value.back();
      std::printf("delay %d ms, ultrasonic %s: ERLE %.1f dB (all stages %.1f dB), value %d (echo %d full-band "
                  "samples)\n",
                  delay_ms, on ? "on" : "off", erle[on], RatioDb(in, Energy(out, from, to)), last,
                  delay_ms * kRate / 1000);
      if (on) {
        // Before the window closes there is none (-3); after, the echo's
        // delay within a few blocks (the render ring pairs blocks as they
        // arrive).
        EXPECT_EQ(trace.value[kRate * 29 / 10 / 480], -3);
        EXPECT_NEAR(last, delay_ms * kRate / 1000, 3 * 64 * 4);
      } else {
        EXPECT_EQ(last, -3);
      }
    }
    EXPECT_GE(erle[true], 15.0) << "delay " << delay_ms;
    EXPECT_LT(erle[false], 3.0) << "delay " << delay_ms;
  }
}

}  // namespace
}  // namespace vela::media
