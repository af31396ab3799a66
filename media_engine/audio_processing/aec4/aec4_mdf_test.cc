#include "media_engine/audio_processing/aec4/aec4_mdf.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "system_wrappers/include/cpu_features_wrapper.h"
#include "testing/common/log_lines.h"
#include "media_engine/audio_processing/aec4/aec4_test_support.h"

namespace vela::media {
namespace {

struct MdfDeleter {
  void operator()(Aec4MdfState* st) const { Aec4Mdf_Destroy(st); }
};
using MdfPtr = std::unique_ptr<Aec4MdfState, MdfDeleter>;

MdfPtr MakeMdf(int filter_length = 5376, bool optimise = true) {
  return MdfPtr(Aec4Mdf_Create(128, filter_length, 1, 1, optimise));
}

std::vector<float> RandomFloats(std::mt19937& rng, size_t n, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& f : v) f = normal(rng);
  return v;
}

// The packed layout: DC first, Nyquist last, bin k's real and imaginary
// parts at 2k - 1 and 2k with the e^-j sign; 1/N forward, the inverse
// undoing it.
TEST(Aec4FftTest, LayoutScalingAndRoundTrip) {
  for (int n : {256, 64, 512}) {
    SCOPED_TRACE(n);
    Aec4Fft fft;
    ASSERT_EQ(Aec4Fft_Init(&fft, n), 0);
    struct Case {
      const char* name;
      std::function<double(int)> signal;
      int index;
      float value;
    };
    const std::vector<Case> cases = {
        {"constant", [](int) { return 1.0; }, 0, 1.0f},
        {"alternating", [](int i) { return i % 2 ? -1.0 : 1.0; }, n - 1, 1.0f},
        {"cosine at bin 3", [n](int i) { return std::cos(2 * M_PI * 3 * i / n); }, 5, 0.5f},
        {"sine at bin 3", [n](int i) { return std::sin(2 * M_PI * 3 * i / n); }, 6, -0.5f},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<float> in(n), out(n);
      for (int i = 0; i < n; ++i) in[i] = static_cast<float>(c.signal(i));
      Aec4Fft_Forward(&fft, in.data(), out.data());
      for (int i = 0; i < n; ++i) EXPECT_NEAR(out[i], i == c.index ? c.value : 0.0f, 1e-6) << "index " << i;
      std::vector<float> back(n);
      Aec4Fft_Inverse(&fft, out.data(), back.data());
      for (int i = 0; i < n; ++i) EXPECT_NEAR(back[i], in[i], 1e-5);
    }
    std::mt19937 rng(n);
    auto signal = RandomFloats(rng, n, 1000.0f);
    std::vector<float> spectrum(n);
    Aec4Fft_Forward(&fft, signal.data(), spectrum.data());
    Aec4Fft_Inverse(&fft, spectrum.data(), spectrum.data());  // in place
    for (int i = 0; i < n; ++i) EXPECT_NEAR(spectrum[i], signal[i], 1e-2);
  }
  Aec4Fft fft;
  EXPECT_EQ(Aec4Fft_Init(&fft, 1024), -1);
  EXPECT_EQ(Aec4Fft_Init(&fft, 96), -1);
}

std::complex<double> Bin(const float* v, int n, int k) {
  if (k == 0) return v[0];
  if (k == n / 2) return v[n - 1];
  return {v[2 * k - 1], v[2 * k]};
}

// The portable kernels against complex arithmetic in double precision, and
// the SSE2 kernels against the portable ones within one ulp, on random
// spectra (sizes with and without a tail beyond the four lanes).
TEST(Aec4MdfKernelsTest, PortableIsRightAndSse2MatchesItWithinOneUlp) {
  if (!webrtc::GetCPUInfo(webrtc::kSSE2)) GTEST_SKIP() << "no SSE2";
  const Aec4MdfKernels& plain = Aec4MdfPortableKernels();
  const Aec4MdfKernels& sse2 = Aec4MdfSse2Kernels();
  std::mt19937 rng(42);
  for (int n : {256, 16, 8}) {
    for (int blocks : {42, 10, 1}) {
      SCOPED_TRACE(::testing::Message() << "N " << n << " blocks " << blocks);
      const auto x = RandomFloats(rng, static_cast<size_t>(n) * blocks, 3.0f);
      const auto y = RandomFloats(rng, static_cast<size_t>(n) * blocks, 0.01f);
      std::vector<float> acc_plain(n), acc_sse2(n);
      plain.spectral_mul_accum(x.data(), y.data(), acc_plain.data(), n, blocks);
      sse2.spectral_mul_accum(x.data(), y.data(), acc_sse2.data(), n, blocks);
      for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> expected = 0.0;
        for (int b = 0; b < blocks; ++b) {
          const std::complex<double> xb = Bin(x.data() + b * n, n, k), yb = Bin(y.data() + b * n, n, k);
          expected += (k == 0 || k == n / 2) ? std::complex<double>(xb.real() * yb.real(), 0.0) : xb * yb;
        }
        EXPECT_NEAR(std::abs(Bin(acc_plain.data(), n, k) - expected), 0.0, 1e-5 * (1.0 + std::abs(expected)))
            << "bin " << k;
      }
      for (int i = 0; i < n; ++i) EXPECT_LE(UlpDistance(acc_plain[i], acc_sse2[i]), 1) << "accumulated " << i;

      const auto w = RandomFloats(rng, n / 2 + 1, 1.0f);
      const float p = 0.37f;
      std::vector<float> prod_plain(n), prod_sse2(n);
      plain.weighted_spectral_mul_conj(w.data(), p, x.data(), y.data(), prod_plain.data(), n);
      sse2.weighted_spectral_mul_conj(w.data(), p, x.data(), y.data(), prod_sse2.data(), n);
      for (int k = 0; k <= n / 2; ++k) {
        const std::complex<double> xb = Bin(x.data(), n, k), yb = Bin(y.data(), n, k);
        const std::complex<double> expected =
            static_cast<double>(p) * w[k] *
            ((k == 0 || k == n / 2) ? std::complex<double>(xb.real() * yb.real(), 0.0) : std::conj(xb) * yb);
        EXPECT_NEAR(std::abs(Bin(prod_plain.data(), n, k) - expected), 0.0, 1e-5 * (1.0 + std::abs(expected)))
            << "bin " << k;
      }
      for (int i = 0; i < n; ++i) EXPECT_LE(UlpDistance(prod_plain[i], prod_sse2[i]), 1) << "product " << i;

      // A filter with one block clearly the strongest.
      auto filter = RandomFloats(rng, static_cast<size_t>(n) * blocks, 0.05f);
      const int strongest = blocks / 3;
      for (int i = 0; i < n; ++i) filter[strongest * n + i] *= 20.0f;
      std::vector<float> prop_plain(blocks), prop_sse2(blocks);
      const int peak_plain = plain.mdf_adjust_prop(filter.data(), n, blocks, 1, blocks, prop_plain.data());
      const int peak_sse2 = sse2.mdf_adjust_prop(filter.data(), n, blocks, 1, blocks, prop_sse2.data());
      EXPECT_EQ(peak_plain, strongest);
      EXPECT_EQ(peak_sse2, strongest);
      double total = 0.0;
      for (int b = 0; b < blocks; ++b) {
        EXPECT_LE(UlpDistance(prop_plain[b], prop_sse2[b]), 1) << "prop " << b;
        EXPECT_GT(prop_plain[b], 0.0f);
        if (b != strongest) {
          EXPECT_LT(prop_plain[b], prop_plain[strongest]);
        }
        total += prop_plain[b];
      }
      EXPECT_LT(total, 0.99);
    }
  }
  // A zero filter: no block exceeds 1, block 0 is reported.
  std::vector<float> zero(256 * 4, 0.0f), prop(4);
  EXPECT_EQ(plain.mdf_adjust_prop(zero.data(), 256, 4, 1, 4, prop.data()), 0);
  EXPECT_EQ(sse2.mdf_adjust_prop(zero.data(), 256, 4, 1, 4, prop.data()), 0);
  for (float v : prop) EXPECT_FLOAT_EQ(v, 0.99f * 1.1f / (1.0f + 4 * 1.1f));
}

// Every state chooses its own kernels: one made without optimisation does
// not switch an optimised one (made before it) to the portable set.
TEST(Aec4MdfKernelsTest, EachStateKeepsItsOwnSet) {
  auto fast = MakeMdf(5376, true);
  auto plain = MakeMdf(5376, false);
  EXPECT_EQ(plain->kernels, &Aec4MdfPortableKernels());
  EXPECT_EQ(fast->kernels,
            webrtc::GetCPUInfo(webrtc::kSSE2) ? &Aec4MdfSse2Kernels() : &Aec4MdfPortableKernels());
  auto fast_again = MakeMdf(5376, true);
  EXPECT_EQ(plain->kernels, &Aec4MdfPortableKernels());
  EXPECT_EQ(fast_again->kernels, fast->kernels);
}

TEST(Aec4MdfTest, ShapeAndControlRequests) {
  auto st = MakeMdf();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->M, 42);
  EXPECT_EQ(st->window_size, 256);
  int value = 0;
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetFrameSize, &value), 0);
  EXPECT_EQ(value, 128);
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetImpulseResponseSize, &value), 0);
  EXPECT_EQ(value, 42 * 128);
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetSamplingRate, &value), 0);
  EXPECT_EQ(value, 16000);
  EXPECT_FLOAT_EQ(st->notch_radius, 0.982f);
  struct Rate {
    int rate;
    float radius;
  };
  for (Rate r : {Rate{8000, 0.9f}, Rate{16000, 0.982f}, Rate{32000, 0.992f}, Rate{11999, 0.9f}, Rate{24000, 0.992f}}) {
    int rate = r.rate;
    ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfSetSamplingRate, &rate), 0);
    EXPECT_FLOAT_EQ(st->notch_radius, r.radius) << r.rate;
    EXPECT_FLOAT_EQ(st->beta0, 256.0f / r.rate);
  }
  float* far = nullptr;
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetFarBuffer, &far), 0);
  EXPECT_EQ(far, st->x.data());
  int16_t adapted = 7;
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetAdapted, &adapted), 0);
  EXPECT_EQ(adapted, 0);
  int startup = 12;
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfSetStartupFrames, &startup), 0);
  EXPECT_EQ(st->startup_frames, 12);

  // Active blocks only within 1..42.
  for (int refused : {0, -1, 43}) {
    EXPECT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfSetActiveBlocks, &refused), -1) << refused;
    EXPECT_EQ(st->M, 42);
  }
  vela::testing::LineRecorder lines;
  EXPECT_EQ(Aec4Mdf_Ctl(st.get(), 99, &value), -1);
  EXPECT_EQ(lines.Count("Unknown speex_echo_ctl request:  99"), 1u);

  EXPECT_EQ(Aec4Mdf_Create(100, 5376, 1, 1, true), nullptr);  // N = 200
  EXPECT_EQ(Aec4Mdf_Create(512, 5376, 1, 1, true), nullptr);  // N = 1024
  EXPECT_EQ(Aec4Mdf_Create(128, 0, 1, 1, true), nullptr);
}

// A room: a bulk delay, then decaying noise (T60 in ms), at 16 kHz.
std::vector<float> Room(int delay_samples, double t60_ms, int length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> h(delay_samples + length, 0.0f);
  const double decay = std::log(1000.0) / (t60_ms * 16.0);  // 60 dB of amplitude over T60
  h[delay_samples] = 0.6f;
  for (int i = 1; i < length; ++i) h[delay_samples + i] = static_cast<float>(0.08 * normal(rng) * std::exp(-decay * i));
  return h;
}

std::vector<int16_t> Convolve(const std::vector<int16_t>& x, const std::vector<float>& h) {
  std::vector<int16_t> y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double acc = 0.0;
    const size_t taps = std::min(h.size(), n + 1);
    for (size_t k = 0; k < taps; ++k) acc += h[k] * x[n - k];
    y[n] = static_cast<int16_t>(std::clamp(acc, -32768.0, 32767.0));
  }
  return y;
}

std::vector<int16_t> Noise(size_t n, double amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, amplitude);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = static_cast<int16_t>(std::clamp(normal(rng), -32768.0, 32767.0));
  return v;
}

struct CancelRun {
  std::vector<int16_t> out;
  std::vector<int32_t> peaks;
};

CancelRun Cancel(Aec4MdfState* st, const std::vector<int16_t>& near, const std::vector<int16_t>& far) {
  CancelRun run;
  run.out.resize(near.size());
  for (size_t at = 0; at + 128 <= near.size(); at += 128) {
    int32_t peak = -1;
    Aec4Mdf_Cancel(st, near.data() + at, far.data() + at, run.out.data() + at, &peak);
    run.peaks.push_back(peak);
  }
  return run;
}

double EnergyDb(const std::vector<int16_t>& v, size_t from, size_t to) {
  double sum = 1e-9;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return 10.0 * std::log10(sum);
}

// Noise through a room with a 40 ms bulk delay: after 3 s the filter takes
// its echo down by 15 dB or more and reports the block of the
// direct path (640 samples: block 5) as its peak; with 10 active blocks of
// the 42 (the 10 most recent) it still does, and the blocks beyond stay
// untouched; with the direct path beyond those 10 it cannot.
TEST(Aec4MdfTest, CancelsARoomsEcho) {
  struct Case {
    const char* name;
    int delay;
    int active_blocks;
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"42 blocks", 640, 42, true},
      {"10 active blocks", 640, 10, true},
      {"the direct path beyond the 10 active blocks", 1600, 10, false},
  };
  const auto far = Noise(16000 * 4, 3000.0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto near = Convolve(far, Room(c.delay, 100.0, 800, 2));
    auto st = MakeMdf();
    int blocks = c.active_blocks;
    ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfSetActiveBlocks, &blocks), 0);
    const CancelRun run = Cancel(st.get(), near, far);
    const size_t last_second = near.size() - 16000;
    const double erle = EnergyDb(near, last_second, near.size()) - EnergyDb(run.out, last_second, near.size());
    if (c.cancels) {
      EXPECT_GE(erle, 15.0);
      EXPECT_EQ(run.peaks.back(), c.delay / 128);
    } else {
      EXPECT_LT(erle, 3.0);
    }
    for (size_t i = static_cast<size_t>(c.active_blocks) * 256; i < st->W.size(); ++i) {
      ASSERT_EQ(st->W[i], 0.0f) << "block " << i / 256;
    }
    EXPECT_EQ(st->reset_count, 0);
  }
}

// The echo path moves at 3 s (the same room, its direct path `shift`
// samples later or earlier), or a near talker starts there on the same
// path: a move within 12 ms is followed (the filters move by it, once), so
// that 250-500 ms after it the filter removes within 6 dB of what it removed
// before; talk and a move beyond 12 ms (the aligner's) move nothing. Under a
// periodic far end (the harmonics of 200 Hz up to 7 kHz), which matches as
// well a period (80 samples) away, the filters move by the smallest lag
// that matches (+16 for a move of -64), and remove within 12 dB of what
// they did before (without the follower 25 dB less: the block halves that
// the constraint had not yet cleared, which a move drops, held part of that
// echo). Every move begins one path-jump hold within two frames; a
// followed one ends it within 250 ms, the 20 ms move holds to the end;
// talk begins none. A path 1.6 dB louder from 40 ms before the move leaves
// the filter short of the echo when it moves, the near end louder than the
// estimate: that move is held too.
TEST(Aec4MdfTest, APathShiftWithinTwelveMillisecondsIsFollowed) {
  struct Case {
    const char* name;
    int shift;
    bool talk;
    bool periodic;
    bool followed;
    int lag;              // of the move made
    double louder = 1.0;  // the echo's gain from 40 ms before the move on
  };
  const std::vector<Case> cases = {
      {"0.6 ms later", 10, false, false, true, 10},
      {"0.3 ms earlier", -5, false, false, true, -5},
      {"4 ms later", 64, false, false, true, 64},
      {"11 ms later", 176, false, false, true, 176},
      {"20 ms later", 320, false, false, false, 0},
      {"a near talker, the path unchanged", 0, true, false, false, 0},
      {"a periodic far end, 0.3 ms later", 5, false, true, true, 5},
      {"a periodic far end, 4 ms earlier", -64, false, true, true, 16},
      {"4 ms later, the path 1.6 dB louder 40 ms before", 64, false, false, true, 64, 1.2},
  };
  const size_t change = 16000 * 3;
  const auto noise_far = Noise(change + 16000, 3000.0, 1);
  std::vector<int16_t> periodic_far(noise_far.size());
  {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    std::vector<double> phases(36);
    for (double& p : phases) p = phase(rng);
    for (size_t i = 0; i < periodic_far.size(); ++i) {
      double v = 0.0;
      for (int k = 1; k <= 35; ++k) v += std::sin(2.0 * M_PI * 200.0 * k * static_cast<double>(i) / 16000.0 + phases[k]);
      periodic_far[i] = static_cast<int16_t>(std::lround(700.0 * v));
    }
  }
  const auto noise = Noise(noise_far.size(), 3.0, 4);
  const auto talker = Noise(noise_far.size(), 1500.0, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& far = c.periodic ? periodic_far : noise_far;
    const auto before = Convolve(far, Room(640, 100.0, 800, 2));
    const auto after = Convolve(far, Room(640 + c.shift, 100.0, 800, 2));
    std::vector<int16_t> near(far.size());
    for (size_t i = 0; i < near.size(); ++i) {
      const double gain = i + 640 >= change ? c.louder : 1.0;
      const int echo = static_cast<int>(std::lround(gain * (i < change ? before[i] : after[i])));
      const int talk = c.talk && i >= change ? talker[i] : 0;
      near[i] = static_cast<int16_t>(std::clamp(echo + talk + noise[i], -32768, 32767));
    }
    auto st = MakeMdf();
    // The frames (of 128 samples) that the path-jump hold covers.
    CancelRun run;
    run.out.resize(near.size());
    int first_held = -1, last_held = -1;
    for (size_t at = 0; at + 128 <= near.size(); at += 128) {
      Aec4Mdf_Cancel(st.get(), near.data() + at, far.data() + at, run.out.data() + at, nullptr);
      if (!Aec4Mdf_PathJumpHeld(st.get())) continue;
      const int frame = static_cast<int>(at / 128);
      if (first_held < 0) first_held = frame;
      last_held = frame;
    }
    const int change_frame = static_cast<int>(change / 128);
    if (c.talk) {
      EXPECT_EQ(st->jump_count, 0) << "talk held from frame " << first_held;
    } else {
      EXPECT_EQ(st->jump_count, 1);
      EXPECT_GE(first_held, change_frame);
      EXPECT_LE(first_held, change_frame + 2) << "the hold begins within two frames of the move";
      // A followed move ends it within 250 ms; one beyond the follower
      // holds on to the end, 1 s later (the filter does not match yet).
      if (c.followed) {
        EXPECT_LT(last_held, change_frame + 32);
      } else {
        EXPECT_EQ(last_held, static_cast<int>(near.size() / 128) - 1);
      }
    }
    EXPECT_EQ(st->shift_count, c.followed ? 1 : 0);
    if (c.followed) {
      EXPECT_EQ(st->shift_last, c.lag);
      const double steady = EnergyDb(near, change - 8000, change) - EnergyDb(run.out, change - 8000, change);
      const double again =
          EnergyDb(near, change + 4000, change + 8000) - EnergyDb(run.out, change + 4000, change + 8000);
      EXPECT_GE(again, steady - (c.periodic ? 12.0 : 6.0)) << "before the move " << steady << " dB";
    }
  }
}

// A far end of noise bursts (from 2 s on: `on_ms` of noise, `off_ms` of
// silence) through a room with a 200 ms tail, converged on the continuous
// noise before; in most rows a near talker (noise) from 3 s to 5 s.
// The reverberant tail after each burst, whose late part the filter
// overestimates, and a filter that talk has disturbed show the sign of a
// moved path over 16 ms (a loud estimate, under 6 dB removed, a residual
// opposing it) where the path has not moved: no path-jump hold may begin.
// A move of the path within a burst (4 ms later, 150 ms into it) still
// begins one within two frames.
TEST(Aec4MdfTest, FarEndBurstsAndTalkBeginNoPathJumpHold) {
  struct Case {
    const char* name;
    int on_ms;
    int off_ms;
    int delay;    // the room's direct path, samples
    double talk;  // the talker's amplitude, 0 for none
    bool moves;   // the path 64 samples later at 3.504 s
  };
  const std::vector<Case> cases = {
      {"200 ms bursts, no talk", 200, 200, 320, 0.0, false},
      {"200 ms bursts, a near talker", 200, 200, 320, 1500.0, false},
      {"120 ms bursts, 60 ms room, a louder near talker", 120, 300, 960, 3000.0, false},
      {"300 ms bursts, 60 ms room, a talker louder than the echo", 300, 150, 960, 6000.0, false},
      {"300 ms bursts, the path 4 ms later within a burst", 300, 150, 320, 0.0, true},
  };
  const size_t total = 16000 * 6, move = 438 * 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto far = Noise(total, 3000.0, 1);
    const size_t period = static_cast<size_t>(c.on_ms + c.off_ms);
    for (size_t i = 16000 * 2; i < total; ++i) {
      if ((i / 16 - 2000) % period >= static_cast<size_t>(c.on_ms)) far[i] = 0;
    }
    const auto before = Convolve(far, Room(c.delay, 200.0, 2400, 2));
    const auto after = c.moves ? Convolve(far, Room(c.delay + 64, 200.0, 2400, 2)) : before;
    const auto talker = c.talk > 0.0 ? Noise(total, c.talk, 9) : std::vector<int16_t>(total, 0);
    const auto noise = Noise(total, 3.0, 4);
    std::vector<int16_t> near(total);
    for (size_t i = 0; i < total; ++i) {
      const int echo = c.moves && i >= move ? after[i] : before[i];
      const int talk = i >= 16000 * 3 && i < 16000 * 5 ? talker[i] : 0;
      near[i] = static_cast<int16_t>(std::clamp(echo + talk + noise[i], -32768, 32767));
    }
    auto st = MakeMdf();
    std::vector<int16_t> out(total);
    int first_held = -1;
    for (size_t at = 0; at + 128 <= total; at += 128) {
      Aec4Mdf_Cancel(st.get(), near.data() + at, far.data() + at, out.data() + at, nullptr);
      if (first_held < 0 && Aec4Mdf_PathJumpHeld(st.get())) first_held = static_cast<int>(at / 128);
    }
    // The filter had removed 10 dB: the sign is looked for.
    ASSERT_EQ(st->shift_armed, 1);
    if (c.moves) {
      EXPECT_EQ(st->jump_count, 1);
      EXPECT_GE(first_held, static_cast<int>(move / 128));
      EXPECT_LE(first_held, static_cast<int>(move / 128) + 2);
    } else {
      EXPECT_EQ(st->jump_count, 0) << "the first from frame " << first_held;
    }
  }
}

// Double talk over a steady path: a near talker 15 dB under the echo from
// 1.5 s on, and at 2.5 s a filter left 1.5 dB over the echo (as talk
// leaves it; both filters scaled by 1.19) matches still, the talker 10 dB
// under its estimate. Then the far end falls by 12 dB (after a pause of
// 8 ms, or at once): the talker is now a quarter of the near end and the
// residual opposes the estimate, the sign of a moved path, though what the
// filter leaves stays at the talker's level. No path-jump hold may begin.
// The path 4 ms later under the same talker, the far end steady, begins one
// within two frames.
TEST(Aec4MdfTest, AFarEndThatFallsUnderATalkerBeginsNoPathJumpHold) {
  struct Case {
    const char* name;
    int pause;     // samples of silence before the far end falls
    double fall;   // dB
    bool moves;    // the path 64 samples later instead
  };
  const std::vector<Case> cases = {
      {"a pause of 8 ms, then 12 dB quieter", 128, 12.0, false},
      {"12 dB quieter at once", 0, 12.0, false},
      {"the far end steady", 0, 0.0, false},
      {"the path 4 ms later, the far end steady", 0, 0.0, true},
  };
  const size_t total = 16000 * 4, talk_at = 16000 * 3 / 2, scale_at = 312 * 128, change = 316 * 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto far = Noise(total, 3000.0, 1);
    const double quieter = std::pow(10.0, -c.fall / 20.0);
    for (size_t i = change; i < total; ++i) {
      far[i] = i < change + static_cast<size_t>(c.pause) ? 0 : static_cast<int16_t>(std::lround(far[i] * quieter));
    }
    const auto before = Convolve(far, Room(320, 100.0, 800, 2));
    const auto after = c.moves ? Convolve(far, Room(384, 100.0, 800, 2)) : before;
    double echo_energy = 0.0;
    for (size_t i = 16000; i < talk_at; ++i) echo_energy += static_cast<double>(before[i]) * before[i];
    const double talk_rms =
        std::sqrt(echo_energy / static_cast<double>(talk_at - 16000)) * std::pow(10.0, -15.0 / 20.0);
    const auto talker = Noise(total, talk_rms, 9);
    const auto noise = Noise(total, 3.0, 4);
    std::vector<int16_t> near(total);
    for (size_t i = 0; i < total; ++i) {
      const int echo = i < change ? before[i] : after[i];
      const int talk = i >= talk_at ? talker[i] : 0;
      near[i] = static_cast<int16_t>(std::clamp(echo + talk + noise[i], -32768, 32767));
    }
    auto st = MakeMdf();
    std::vector<int16_t> out(total);
    int first_held = -1;
    for (size_t at = 0; at + 128 <= total; at += 128) {
      if (at == scale_at) {
        for (float& v : st->foreground) v *= 1.19f;
        for (float& v : st->W) v *= 1.19f;
      }
      Aec4Mdf_Cancel(st.get(), near.data() + at, far.data() + at, out.data() + at, nullptr);
      if (first_held < 0 && Aec4Mdf_PathJumpHeld(st.get())) first_held = static_cast<int>(at / 128);
    }
    ASSERT_EQ(st->shift_armed, 1);
    if (c.moves) {
      const int moved_frame = static_cast<int>(change / 128);
      EXPECT_EQ(st->jump_count, 1);
      EXPECT_GE(first_held, moved_frame);
      EXPECT_LE(first_held, moved_frame + 2);
    } else {
      EXPECT_EQ(st->jump_count, 0) << "the first from frame " << first_held;
    }
  }
}

// With one active block (128 taps) a move longer than the filter clears it
// rather than moving taps beyond its end (a copy of minus 22 taps): the
// direct path at 20 samples moves 150 later.
TEST(Aec4MdfTest, AMoveLongerThanTheActiveBlocksClearsThem) {
  const size_t change = 16000 * 3;
  const auto far = Noise(change + 8000, 3000.0, 1);
  const auto before = Convolve(far, Room(20, 5.0, 60, 2));
  const auto after = Convolve(far, Room(170, 5.0, 60, 2));
  std::vector<int16_t> near(far.size());
  for (size_t i = 0; i < near.size(); ++i) near[i] = i < change ? before[i] : after[i];
  auto st = MakeMdf();
  int blocks = 1;
  ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfSetActiveBlocks, &blocks), 0);
  Cancel(st.get(), near, far);
  EXPECT_EQ(st->shift_count, 1);
  EXPECT_EQ(st->shift_last, 150);
  for (float w : st->W) ASSERT_TRUE(std::isfinite(w));
}

// A filter converged over 2 s on 42 blocks meets a far end at another
// alignment (Aec4Mdf_RealignFarEnd onto 10 blocks): after `queued`
// samples more of the far end as before, the far end runs `moved` samples
// later. Converged on an echo the 10 blocks hold after the move, the
// filter moves by exactly that much (with no move, it only keeps its first
// 10 blocks) and removes over the half second after it within 6 dB of
// what it removed before. An echo the 10 blocks would not hold, and a far
// end that falls silent at the move (no lag to find: given up after 250
// frames), reset the filter onto 10 blocks instead; a filter that learnt
// no echo (a near end of noise) is not kept at all.
TEST(Aec4MdfTest, AConvergedFilterMovesOntoAFarEndAtAnotherAlignment) {
  struct Case {
    const char* name;
    int echo;  // the direct path, samples; 0: no echo
    int moved;
    int queued;
    bool silent;  // the far end after the move
    bool kept;    // RealignFarEnd's answer
    bool moves;   // the filter moved rather than reset
  };
  const std::vector<Case> cases = {
      {"400 samples later", 640, 400, 0, false, true, true},
      {"100 samples later, after 300 queued", 640, 100, 300, false, true, true},
      {"2000 samples later, after 800 queued", 2400, 2000, 800, false, true, true},
      {"unmoved", 640, 0, 300, false, true, true},
      {"the echo beyond the 10 blocks after the move", 3200, 400, 0, false, true, false},
      {"a far end falling silent", 640, 400, 0, true, true, false},
      {"no echo learnt", 0, 400, 0, false, false, false},
  };
  const size_t at = 16000 * 2;  // on a frame
  const auto noise_far = Noise(at + 16000 * 5 / 2, 3000.0, 1);
  const auto noise = Noise(noise_far.size(), 3.0, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Half a second after the move; 2.5 s for a move given up.
    const size_t length = at + (c.silent ? 16000 * 5 / 2 : 8000);
    const std::vector<int16_t> far(noise_far.begin(), noise_far.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<int16_t> near(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(length));
    if (c.echo > 0) {
      const auto echo = Convolve(far, Room(c.echo, 100.0, 800, 2));
      for (size_t i = 0; i < length; ++i) near[i] = static_cast<int16_t>(std::clamp(echo[i] + noise[i], -32768, 32767));
    }
    // What reaches the filter: the far end as before, then moved.
    std::vector<int16_t> fed(far);
    for (size_t i = at + c.queued; i < length; ++i) {
      fed[i] = c.silent || i < static_cast<size_t>(c.moved) ? 0 : far[i - c.moved];
    }
    auto st = MakeMdf();
    std::vector<int16_t> out(length);
    double moved_energy = -1.0;  // the foreground's, in the frame the move ended
    for (size_t i = 0; i + 128 <= length; i += 128) {
      if (i == at) {
        EXPECT_EQ(Aec4Mdf_RealignFarEnd(st.get(), 10, c.queued), c.kept ? 1 : 0);
        EXPECT_EQ(st->M, 42);
      }
      const bool under_way = st->realign_frames > 0;
      Aec4Mdf_Cancel(st.get(), near.data() + i, fed.data() + i, out.data() + i, nullptr);
      if (under_way && st->realign_frames == 0) {
        moved_energy = 0.0;
        for (float w : st->foreground) moved_energy += double{w} * w;
      }
    }
    EXPECT_EQ(st->M, c.kept ? 10 : 42);
    if (!c.kept) {
      EXPECT_LT(moved_energy, 0.0) << "a move ended";
      continue;
    }
    ASSERT_GE(moved_energy, 0.0) << "the move never ended";
    EXPECT_EQ(st->realign_count, c.moves ? 1 : 0);
    if (!c.moves) {
      EXPECT_EQ(moved_energy, 0.0) << "the filter was not reset";
      continue;
    }
    EXPECT_GT(moved_energy, 0.0);
    EXPECT_EQ(st->realign_last, c.moved);
    const double before = EnergyDb(near, at - 8000, at) - EnergyDb(out, at - 8000, at);
    const double after = EnergyDb(near, at, at + 8000) - EnergyDb(out, at, at + 8000);
    std::printf("%s: %.1f dB removed before, %.1f after\n", c.name, before, after);
    EXPECT_GE(before, 10.0);
    EXPECT_GE(after, before - 6.0) << "before the move " << before << " dB";
    for (size_t i = 10 * 256; i < st->W.size(); ++i) ASSERT_EQ(st->W[i], 0.0f) << "block " << i / 256;
  }
}

// The DC notch of the near end in double precision.
std::vector<double> Notch(const std::vector<int16_t>& in, double r) {
  const double den2 = r * r + 0.7 * (1 - r) * (1 - r);
  double m0 = 0, m1 = 0;
  std::vector<double> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const double v = in[i], sum = m0 + v;
    out[i] = r * sum;
    m0 = m1 + 2 * (r * sum - v);
    m1 = v - den2 * sum;
  }
  return out;
}

// A silent far end never adapts the filter: the output is the near end
// notched (pre-emphasis and de-emphasis cancel) and nothing is learned.
TEST(Aec4MdfTest, SilentFarEndNeverAdapts) {
  auto st = MakeMdf();
  const auto near = Noise(16000 * 3, 2000.0, 5);
  const std::vector<int16_t> far(near.size(), 0);
  const CancelRun run = Cancel(st.get(), near, far);
  EXPECT_EQ(st->adapted, 0);
  EXPECT_EQ(st->sum_adapt, 0.0f);
  for (float w : st->W) ASSERT_EQ(w, 0.0f);
  const auto notched = Notch(near, 0.982);
  for (size_t i = 0; i < near.size(); ++i) ASSERT_NEAR(run.out[i], notched[i], 1.0) << i;
}

// A near-end sample of 32000 or more sets `saturated`, and the next frame's
// gradient step is skipped: that frame leaves the filter exactly as a twin
// of the state whose learning rates are all zero leaves it, while a twin
// without the flag learns from it.
TEST(Aec4MdfTest, SaturatedInputSkipsOneUpdate) {
  auto st = MakeMdf();
  const auto far = Noise(16000, 3000.0, 8);
  auto near = Convolve(far, Room(300, 50.0, 400, 9));
  Cancel(st.get(), std::vector<int16_t>(near.begin(), near.begin() + 128 * 50),
         std::vector<int16_t>(far.begin(), far.begin() + 128 * 50));
  ASSERT_EQ(st->saturated, 0);

  struct Case {
    int16_t sample;
    int saturated;
  };
  std::vector<int16_t> out(128);
  size_t at = 128 * 50;
  for (Case c : {Case{31999, 0}, Case{-31999, 0}, Case{32000, 1}, Case{-32000, 1}, Case{32767, 1}}) {
    SCOPED_TRACE(c.sample);
    std::vector<int16_t> frame(near.begin() + at, near.begin() + at + 128);
    frame[60] = c.sample;
    Aec4Mdf_Cancel(st.get(), frame.data(), far.data() + at, out.data(), nullptr);
    at += 128;
    EXPECT_EQ(st->saturated, c.saturated);
    if (!c.saturated) continue;
    Aec4MdfState frozen = *st;
    frozen.saturated = 0;
    std::fill(frozen.power_1.begin(), frozen.power_1.end(), 0.0f);
    Aec4MdfState learning = *st;
    learning.saturated = 0;
    for (Aec4MdfState* s : {st.get(), &frozen, &learning}) {
      Aec4Mdf_Cancel(s, near.data() + at, far.data() + at, out.data(), nullptr);
    }
    at += 128;
    EXPECT_EQ(st->saturated, 0);
    EXPECT_EQ(st->W, frozen.W);
    double learned = 0, size = 0;
    for (size_t i = 0; i < st->W.size(); ++i) {
      learned += std::pow(learning.W[i] - st->W[i], 2);
      size += std::pow(st->W[i], 2);
    }
    EXPECT_GT(learned, 1e-6 * size);
  }
}

// A blown-up filter (NaN in it) or energies beyond N x 10^9 (full-scale
// alternation, 1.9 x 32767 after pre-emphasis) mute every frame; after 40
// such frames (2000 points, 50 each) the state resets itself, reports it,
// and a NaN filter is gone.
TEST(Aec4MdfTest, BlowUpMutesAndResetsAfterFortyFrames) {
  struct Case {
    const char* name;
    bool poison;
    bool alternating;
  };
  const auto far = Noise(128 * 60, 3000.0, 12);
  const auto echo = Convolve(far, Room(200, 50.0, 400, 13));
  for (const Case& c : {Case{"NaN in the filter", true, false}, Case{"full-scale alternation", false, true}}) {
    SCOPED_TRACE(c.name);
    auto st = MakeMdf();
    std::vector<int16_t> near = echo;
    if (c.alternating) {
      for (size_t i = 0; i < near.size(); ++i) near[i] = i % 2 ? -32767 : 32767;
    }
    std::vector<int16_t> out(128);
    Cancel(st.get(), std::vector<int16_t>(near.begin(), near.begin() + 128 * 5),
           std::vector<int16_t>(far.begin(), far.begin() + 128 * 5));
    if (c.poison) {
      st->W[300] = std::numeric_limits<float>::quiet_NaN();
      st->foreground[300] = std::numeric_limits<float>::quiet_NaN();
    }
    st->screwed_up = 0;
    int16_t reset = 0;
    for (int frame = 1; frame <= 40; ++frame) {
      const size_t at = 128 * (4 + frame);
      Aec4Mdf_Cancel(st.get(), near.data() + at, far.data() + at, out.data(), nullptr);
      ASSERT_EQ(out, std::vector<int16_t>(128, 0)) << "frame " << frame;
      ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetResetFlag, &reset), 0);
      ASSERT_EQ(reset, frame == 40 ? 1 : 0) << "frame " << frame;
    }
    int count = 0;
    ASSERT_EQ(Aec4Mdf_Ctl(st.get(), kAec4MdfGetResetCount, &count), 0);
    EXPECT_EQ(count, 1);
    for (float w : st->W) ASSERT_EQ(w, 0.0f);
    if (c.poison) {
      // The next frame passes the near end again.
      const size_t at = 128 * 45;
      Aec4Mdf_Cancel(st.get(), near.data() + at, far.data() + at, out.data(), nullptr);
      EXPECT_NE(out, std::vector<int16_t>(128, 0));
      EXPECT_EQ(st->screwed_up, 0);
      for (float w : st->W) ASSERT_TRUE(std::isfinite(w));
      EXPECT_TRUE(std::isfinite(Aec4Mdf_GetEchoPresence(st.get())));
    }
  }
}

// The power (F + 1 bins) of the 1/N-scaled spectrum of N samples, by a
// direct transform in double precision.
std::vector<double> DirectPower(const std::vector<float>& v) {
  const size_t n = v.size();
  std::vector<double> power(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * std::polar(1.0, -2.0 * M_PI * k * i / n);
    power[k] = std::norm(sum / static_cast<double>(n));
  }
  return power;
}

// The gain the residual estimate put on the echo estimate's spectrum,
// over the bins with power.
double ResidualGain(const float* residual, const std::vector<float>& echo_raw, double* spread) {
  std::vector<float> scaled(echo_raw.size());
  for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = 1.5f * echo_raw[i];
  const auto power = DirectPower(scaled);
  double lowest = 1e300, highest = 0.0;
  for (size_t k = 0; k < power.size(); ++k) {
    if (power[k] < 1e-3) continue;
    lowest = std::min(lowest, residual[k] / power[k]);
    highest = std::max(highest, residual[k] / power[k]);
  }
  *spread = highest / lowest - 1.0;
  return (lowest + highest) / 2.0;
}

// Vectors of the frame's length with correlations h (with the echo
// estimate e1) built from orthogonal parts of the same norm.
struct Basis {
  std::vector<float> e1, e2, e3;
};
Basis OrthogonalBasis(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1000.0);
  std::vector<std::vector<double>> v(3, std::vector<double>(n));
  for (auto& row : v) {
    for (double& x : row) x = normal(rng);
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < a; ++b) {
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += v[a][i] * v[b][i];
      for (int i = 0; i < n; ++i) v[a][i] -= dot * v[b][i];
    }
    double norm = 0.0;
    for (double x : v[a]) norm += x * x;
    for (double& x : v[a]) x /= std::sqrt(norm);
  }
  Basis basis{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
  for (int i = 0; i < n; ++i) {
    basis.e1[i] = static_cast<float>(1000.0 * v[0][i]);
    basis.e2[i] = static_cast<float>(1000.0 * v[1][i]);
    basis.e3[i] = static_cast<float>(1000.0 * v[2][i]);
  }
  return basis;
}

// The residual echo's gain after adaptation, from the correlation h of the
// near end and m of the output with the echo estimate (leak 0.5): a near end
// that is the echo (h = 1) is state 2 whatever the output; a weak
// correlation is state 0; in between state 1, with gains from 2.5 to 15
// times the leak.
TEST(Aec4MdfResidualTest, GainFollowsTheCorrelations) {
  struct Case {
    float h, m;
    int state;
    float leaks;  // the gain in multiples of the leak estimate
  };
  const std::vector<Case> cases = {
      {1.0f, 0.3f, 2, 20}, {1.0f, 0.45f, 2, 25},  {0.99f, 0.6f, 2, 30},  {0.95f, 0.05f, 1, 5},  {0.95f, 0.2f, 2, 20},
      {0.3f, 0.1f, 0, 2},  {0.85f, 0.05f, 1, 5},  {0.7f, 0.05f, 1, 2.5f}, {0.7f, 0.12f, 1, 5},  {0.85f, 0.12f, 1, 10},
      {0.7f, 0.2f, 1, 10}, {0.85f, 0.2f, 1, 15},  {0.7f, 0.3f, 2, 20},   {0.4f, 0.2f, 1, 10},
  };
  const Basis basis = OrthogonalBasis(128, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "h " << c.h << " m " << c.m);
    auto st = MakeMdf();
    st->adapted = 1;
    st->leak_estimate = 0.5f;
    st->Pey = 1.0f;
    for (int i = 0; i < 128; ++i) {
      st->echo_raw[i] = 0.5f * basis.e2[i];
      st->echo_raw[128 + i] = basis.e1[i];
      st->input[i] = c.h * basis.e1[i] + std::sqrt(1.0f - c.h * c.h) * basis.e2[i];
      st->out_hist[128 + i] = c.m * basis.e1[i] + std::sqrt(1.0f - c.m * c.m) * basis.e3[i];
    }
    std::vector<float> residual(129);
    Aec4Mdf_GetResidualEcho(st.get(), residual.data());
    EXPECT_NEAR(st->corr_near_echo, c.h, 1e-4);
    EXPECT_NEAR(st->corr_out_echo, c.m, 1e-4);
    EXPECT_EQ(st->dt_state, c.state);
    double spread = 0.0;
    EXPECT_NEAR(ResidualGain(residual.data(), st->echo_raw, &spread), c.leaks * 0.5, 1e-3 * c.leaks);
    EXPECT_LT(spread, 1e-3);
  }
}

// Before adaptation the echo estimate of the current frame is five times
// the previous far-end frame, and the gain is at least 10 j L for the
// largest j in 1..9 under 10 L (none for a leak up to 0.1).
TEST(Aec4MdfResidualTest, BeforeAdaptationTheFarEndStandsIn) {
  struct Case {
    float leak;
    float gain;  // with h and m near 0: state 0, 2 L, raised to 10 j L
  };
  const auto far = Noise(128 * 30, 3000.0, 31);
  const auto near = Noise(128 * 30, 1000.0, 32);  // no echo of the far end
  for (const Case& c : {Case{0.35f, 10.5f}, Case{0.95f, 85.5f}, Case{0.05f, 0.1f}, Case{0.15f, 1.5f}}) {
    SCOPED_TRACE(c.leak);
    auto st = MakeMdf();
    Cancel(st.get(), near, far);
    ASSERT_EQ(st->adapted, 0);
    st->leak_estimate = c.leak;
    std::vector<float> residual(129);
    Aec4Mdf_GetResidualEcho(st.get(), residual.data());
    for (int i = 0; i < 128; ++i) ASSERT_EQ(st->echo_raw[128 + i], 5.0f * st->x[i]);
    EXPECT_EQ(st->dt_state, 0);
    double spread = 0.0;
    EXPECT_NEAR(ResidualGain(residual.data(), st->echo_raw, &spread), c.gain, 1e-3 * c.gain);
  }
}

// The start-up period (cap 150) counts down only while the reference is
// loud (smoothed level above 500, over the previous frame's halves, so from
// the second loud call on): 151 loud calls end it; a far end that stays
// quiet never does.
TEST(Aec4MdfResidualTest, StartUpEndsOnlyWithALoudReference) {
  struct Case {
    double far_amplitude;
    int calls;
    int startup_left;
  };
  for (const Case& c : {Case{3000.0, 151, 0}, Case{3000.0, 100, 51}, Case{100.0, 300, 150}}) {
    SCOPED_TRACE(::testing::Message() << c.far_amplitude << " for " << c.calls);
    auto st = MakeMdf();
    const auto far = Noise(128 * c.calls, c.far_amplitude, 41);
    const auto near = Convolve(far, Room(200, 50.0, 400, 42));
    std::vector<float> bound(129);
    const std::vector<float> noise(129, 1.0f);
    std::vector<int16_t> out(128);
    float cap = 0.0f;
    for (int call = 0; call < c.calls; ++call) {
      Aec4Mdf_Cancel(st.get(), near.data() + 128 * call, far.data() + 128 * call, out.data(), nullptr);
      cap = Aec4Mdf_GetSuppressionBound(st.get(), bound.data(), out.data(), noise.data());
      if (st->startup_frames > 0) {
        ASSERT_EQ(cap, 150.0f) << "call " << call;
      }
      for (float b : bound) ASSERT_GE(b, 0.0f);
    }
    EXPECT_EQ(st->startup_frames, c.startup_left);
    if (c.startup_left == 0) {
      EXPECT_LE(cap, 120.0f);
      EXPECT_GE(cap, 0.1f);
      EXPECT_EQ(st->hold_frames, 61);
    }
  }
}

}  // namespace
}  // namespace vela::media
