// The filterbank front end against numpy's float64 computation of the same
// formulas: windows, mel banks (with the VTLN warp), whole log filterbank
// frames over the energy options; and the dither, the silent frame and the
// refusals of bad options.
#include "speech/fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "speech/mel.h"
#include "speech/speech_test_util.h"
#include "speech/window.h"

namespace vela::speech {
namespace {

using namespace test;

// Reference files windows.f64 and fbank.f64 store a window type as an index into this array, so 2
// means povey; reordering the names would break both comparisons.
const char* const kWindows[] = {"hanning", "hamming", "povey", "rectangular"};

TEST(WindowTest, WindowsMatchNumpy) {
  const auto refs = ReadRefArrays("windows.f64");
  ASSERT_EQ(refs.size(), 4u * 6 * 2);
  for (size_t at = 0; at < refs.size(); at += 2) {
    const std::string type = kWindows[int(refs[at][0])];
    const int32_t n = int32_t(refs[at][1]);
    SCOPED_TRACE(type + " " + std::to_string(n));
    std::vector<float> window;
    FeatureWindowFunction(type, n, &window);
    ASSERT_EQ(window.size(), refs[at + 1].size());
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(window[i], refs[at + 1][i], 1e-6) << i;
  }
  std::vector<float> window;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FeatureWindowFunction("blackman", 5, &window); }),
                             "FeatureWindowFunction", "Invalid window type blackman"));
}

// Only the rate and the length are set. The rest keeps its defaults, so rounding to a power of two
// is on and 25 ms at 8 kHz gives a bank for 256 points, not 200.
FrameOptions Frame(float rate, float length_ms) {
  FrameOptions f;
  f.samp_freq = rate;
  f.frame_length_ms = length_ms;
  return f;
}

TEST(MelBanksTest, BanksMatchNumpyWithAndWithoutWarp) {
  const auto refs = ReadRefArrays("mel.f64");
  ASSERT_EQ(refs.size(), 20u);
  for (size_t at = 0; at < refs.size(); at += 2) {
    // The parameter array holds the rate, the frame length in ms, the band count, the low and high
    // edges, the two VTLN inflection points and the warp. The array after it holds the expected
    // weights, filters by FFT bins, row by row.
    const RefArray& c = refs[at];
    MelBankOptions mel;
    mel.num_bins = int32_t(c[2]);
    mel.low_freq = float(c[3]);
    mel.high_freq = float(c[4]);
    mel.vtln_low = float(c[5]);
    mel.vtln_high = float(c[6]);
    const float warp = float(c[7]);
    SCOPED_TRACE(::testing::Message() << c[0] << " Hz, " << mel.num_bins << " bins, " << mel.low_freq << " to "
                                      << mel.high_freq << ", warp " << warp);
    const MelBanks bank(mel, Frame(float(c[0]), float(c[1])), warp);
    const RefArray& dense = refs[at + 1];
    ASSERT_EQ(bank.NumBins(), int32_t(dense.shape[0]));
    const int32_t bins = int32_t(dense.shape[1]);
    for (int32_t b = 0; b < bank.NumBins(); ++b) {
      const MelBanks::Filter& f = bank.bins()[b];
      ASSERT_GE(f.first, 0);
      ASSERT_LE(f.first + int32_t(f.weights.size()), bins);
      for (int32_t i = 0; i < bins; ++i) {
        // A filter stores only its run of weights from bin `first` on, so it is spread out to a
        // full row: with first = 3, bin 2 gives j = -1 and weight 0, bin 3 gives weights[0].
        // Comparing the bins outside the run catches one cut short.
        const int32_t j = i - f.first;
        const float w = j >= 0 && j < int32_t(f.weights.size()) ? f.weights[j] : 0.0f;
        ASSERT_NEAR(w, dense[size_t(b) * bins + i], 5e-5) << "filter " << b << " bin " << i;
      }
    }
  }
}

TEST(MelBanksTest, EightKilohertzBinRangesAndRefusals) {
  // 8 kHz, 25 ms: 256 points, bins of 31.25 Hz, 23 filters from 20 Hz.
  const MelBanks bank(MelBankOptions{}, Frame(8000, 25), 1.0f);
  // First and last are inclusive bin numbers. Filter 22 ends at bin 127, 3968.75 Hz, the last one
  // below the Nyquist frequency of 4000 Hz at bin 128.
  struct Range {
    int32_t filter, first, last;
  } ranges[] = {{0, 1, 4}, {1, 3, 6}, {22, 107, 127}};
  for (const Range& r : ranges) {
    const MelBanks::Filter& f = bank.bins()[r.filter];
    EXPECT_EQ(f.first, r.first) << r.filter;
    EXPECT_EQ(f.first + int32_t(f.weights.size()) - 1, r.last) << r.filter;
  }
  MelBankOptions below;
  // A negative upper edge counts down from Nyquist: 4000 - 400 = 3600 Hz. The two bounds below put
  // the top filter's last bin between 112 and 115 (115 x 31.25 = 3593.75 Hz).
  below.high_freq = -400;
  const MelBanks cut(below, Frame(8000, 25), 1.0f);
  const MelBanks::Filter& top = cut.bins().back();
  EXPECT_LT((top.first + int32_t(top.weights.size()) - 1) * 31.25f, 3600.0f);
  EXPECT_GT((top.first + int32_t(top.weights.size())) * 31.25f, 3500.0f);

  // The VTLN upper point is not in the table and keeps its default of -500, hence the 3500 in one
  // message. A `high` of 0 becomes 4000, and -4000 becomes 0, which lies below the low edge.
  struct Case {
    int32_t bins;
    float low, high, vtln_low, warp;
    const char* error;
  } cases[] = {
      {2, 20, 0, 100, 1, "Must have at least 3 mel bins"},
      {23, 20, 4000.5f, 100, 1, "Bad values in options: low-freq 20 and high-freq 4000.5 vs. nyquist 4000"},
      {23, -1, 0, 100, 1, "Bad values in options: low-freq -1 and high-freq 4000 vs. nyquist 4000"},
      {23, 4000, 0, 100, 1, "Bad values in options: low-freq 4000"},
      {23, 20, -4000, 100, 1, "Bad values in options: low-freq 20 and high-freq 0 vs. nyquist 4000"},
      {23, NAN, 0, 100, 1, "Bad values in options: low-freq nan"},
      {23, 20, 0, 10, 0.9f,
       "Bad values in options: vtln-low 10 and vtln-high 3500, versus low-freq 20 and high-freq 4000"},
      {23, 20, 0, NAN, 1.1f, "Bad values in options: vtln-low nan"},
      // A warp of exactly 1 reads no VTLN option.
      {23, 20, 0, 10, 1, ""},
      {200, 20, 0, 100, 1, "num-mel-bins 200 is too many: filter "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bins << " " << c.low << " " << c.high << " " << c.vtln_low << " " << c.warp);
    MelBankOptions mel;
    mel.num_bins = c.bins;
    mel.low_freq = c.low;
    mel.high_freq = c.high;
    mel.vtln_low = c.vtln_low;
    const std::string error = ErrorOf([&] { MelBanks bank(mel, Frame(8000, 25), c.warp); });
    if (*c.error)
      EXPECT_TRUE(IsToolkitError(error, "MelBanks", c.error));
    else
      EXPECT_EQ(error, "");
  }
  MelBankCache cache(MelBankOptions{}, Frame(16000, 25));
  // The address is taken before a second bank is added and compared again afterwards: references
  // handed out must stay valid as the cache grows, and a repeated factor must return the same
  // bank.
  const MelBanks* one = &cache.ForWarp(1.0f);
  EXPECT_EQ(&cache.ForWarp(0.9f), &cache.ForWarp(0.9f));
  EXPECT_EQ(&cache.ForWarp(1.0f), one);
  EXPECT_NE(&cache.ForWarp(0.9f), one);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { cache.ForWarp(NAN); }), "MelBanks", "Bad VTLN warp factor nan"));
}

// Dither defaults to 1 and would add noise to each frame. With 0 the output depends on the samples
// alone, which the comparison with stored values and the exact silence values need.
FilterbankOptions Fbank(float rate, int32_t bins) {
  FilterbankOptions o;
  o.frame_opts.samp_freq = rate;
  o.frame_opts.dither = 0.0f;
  o.mel_opts.num_bins = bins;
  return o;
}

TEST(FilterbankTest, FramesMatchNumpyOverTheEnergyOptions) {
  const auto refs = ReadRefArrays("fbank.f64");
  // Two signals, each followed by 8 settings of two arrays (parameters, expected frames): 2 x 17 =
  // 34. The outer loop has no step because `at` advances inside it, by 1 for the signal and by 2
  // for each setting.
  ASSERT_EQ(refs.size(), 2u * (1 + 8 * 2));
  double worst = 0;
  for (size_t at = 0; at < refs.size();) {
    const std::vector<float> signal = refs[at++].Floats();
    for (int k = 0; k < 8; ++k, at += 2) {
      const RefArray& c = refs[at];
      const RefArray& want = refs[at + 1];
      const float rate = float(c[0]);
      FilterbankOptions o = Fbank(rate, int32_t(c[1]));
      const bool energy = c[2] != 0;
      o.raw_energy = c[3] != 0;
      o.energy_floor = float(c[4]);
      o.frame_opts.preemph_coeff = float(c[5]);
      o.frame_opts.window_type = kWindows[int(c[6])];
      o.frame_opts.remove_dc_offset = c[7] != 0;
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << c[1] << " bins, energy " << energy << " raw "
                                        << o.raw_energy << " floor " << o.energy_floor << " preemph "
                                        << o.frame_opts.preemph_coeff << " " << o.frame_opts.window_type);
      // Frames of 25 ms every 10 ms, the FrameOptions defaults, in samples: 400 and 160 at 16 kHz.
      // The computer takes frames already cut, so the length here has to fit the window it builds.
      const int32_t n = int32_t(rate) / 40, shift = int32_t(rate) / 100;
      FilterbankComputer fbank(o, n, energy, 1);
      ASSERT_EQ(fbank.Dim(), int32_t(want.shape[1]));
      const int32_t frames = int32_t(want.shape[0]);
      // Only whole frames count: 16000 samples at 16 kHz would give 15600 / 160 = 97 after
      // truncation, plus 1, so 98 frames.
      ASSERT_EQ(frames, (int32_t(signal.size()) - n) / shift + 1);
      std::vector<float> out(fbank.Dim());
      for (int32_t f = 0; f < frames; ++f) {
        // Each frame is a copy because Compute changes its input and neighbouring frames overlap;
        // in place, frame 1 would start from samples that frame 0 had altered.
        std::vector<float> frame(signal.begin() + f * shift, signal.begin() + f * shift + n);
        fbank.Compute(frame.data(), out.data());
        for (int32_t d = 0; d < fbank.Dim(); ++d) {
          const double error = std::fabs(out[d] - want[size_t(f) * fbank.Dim() + d]);
          worst = std::max(worst, error);
          // A NaN output fails here as well, since a comparison with NaN is false, although
          // std::max above leaves it out of `worst`.
          ASSERT_LE(error, 1e-4) << "frame " << f << " value " << d;
        }
      }
    }
  }
  RecordProperty("worst_error", std::to_string(worst));
}

TEST(FilterbankTest, SilenceDitherAndTheHostsRandomSequence) {
  // A silent frame without dither: ln of the smallest normal float in every
  // band and in the energy, unless the energy floor is above it.
  struct Case {
    bool raw;
    float floor;
    float energy;
  } cases[] = {{true, 0.0f, -87.33655f}, {false, 0.0f, -87.33655f}, {true, 1.0f, 0.0f}, {false, 1.0f, 0.0f}};
  // A floor of 1 lifts the energy to ln 1 = 0 while the bands stay at -87.33655, so the option
  // limits the energy value only. `raw` makes no difference, as silence has no energy before or
  // after the window.
  for (const Case& c : cases) {
    FilterbankOptions o = Fbank(16000, 23);
    o.raw_energy = c.raw;
    o.energy_floor = c.floor;
    FilterbankComputer fbank(o, 400, true, 1);
    std::vector<float> frame(400, 0.0f), out(24);
    fbank.Compute(frame.data(), out.data());
    for (int32_t b = 0; b < 23; ++b) EXPECT_FLOAT_EQ(out[b], -87.33655f) << b;
    EXPECT_FLOAT_EQ(out[23], c.energy) << c.raw << " " << c.floor;
  }

  // Dither: Gaussian of the given deviation from either generator; one seed,
  // one sequence; the C library's sequence is left alone.
  for (bool deterministic : {true, false}) {
    SCOPED_TRACE(deterministic);
    FilterbankOptions o = Fbank(16000, 23);
    o.frame_opts.dither = 2.0f;
    o.frame_opts.deterministic_dither = deterministic;
    // The first draw after this seed is noted and the sequence restarted. Had the constructors or
    // the dither rounds taken a C library draw, rand() after them would return a later value than
    // `first`.
    std::srand(5);
    const int first = std::rand();
    std::srand(5);
    FilterbankComputer a(o, 400, true, 17), b(o, 400, true, 17), other(o, 400, true, 18);
    double sum = 0, squares = 0;
    // 100 rounds over 400 zeros give 40000 draws. The standard error of their mean is 2 /
    // sqrt(40000) = 0.01, so the tolerance of 0.05 is five times that.
    for (int round = 0; round < 100; ++round) {
      std::vector<float> x(400, 0.0f);
      a.AddDither(x.data(), 2.0f);
      for (float v : x) sum += v, squares += double(v) * v;
    }
    EXPECT_EQ(std::rand(), first);
    const double mean = sum / 40000, deviation = std::sqrt(squares / 40000 - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(deviation, 2.0, 0.05);
    // By now `a` has dithered 40000 samples and `b` none, so equal outputs need `a` back at its
    // seed.
    a.SeedDither(17);
    // DC removal follows the dither and takes the constant 100 out, so the features come from the
    // noise and differ between seeds.
    std::vector<float> fa(400, 100.0f), fb(400, 100.0f), fo(400, 100.0f), oa(24), ob(24), oo(24);
    a.Compute(fa.data(), oa.data());
    b.Compute(fb.data(), ob.data());
    other.Compute(fo.data(), oo.data());
    EXPECT_EQ(oa, ob);
    EXPECT_NE(oa, oo);
  }
}

TEST(FilterbankTest, RefusesOptionsItCannotComputeWith) {
  struct Case {
    const char* name;
    void (*change)(FilterbankOptions&);
    // The unchanged options give 16000 x 0.025 = 400 samples, padded to 512, so 400 fits. At 10 ms
    // the 160 samples pad to 256, too short for 400; at 0.01 ms, 0.16 truncates to no sample.
    int32_t frame_samples;
    const char* function;
    const char* error;
  } cases[] = {
      {"no frame", [](FilterbankOptions&) {}, 0, "FilterbankComputer", "frame-length: frames of 0 samples"},
      {"window shorter than the frame", [](FilterbankOptions& o) { o.frame_opts.frame_length_ms = 10; }, 400,
       "FilterbankComputer", "frame-length: the padded window of 256 samples is shorter than the frame of 400"},
      {"no sample", [](FilterbankOptions& o) { o.frame_opts.frame_length_ms = 0.01f; }, 400, "FilterbankComputer",
       "frame-length 0.01 gives no sample"},
      {"huge window", [](FilterbankOptions& o) { o.frame_opts.frame_length_ms = 1e9f; }, 400, "GetPaddedWindowSize",
       "frame-length 1e+09"},
      {"nan length", [](FilterbankOptions& o) { o.frame_opts.frame_length_ms = NAN; }, 400, "GetPaddedWindowSize",
       "frame-length nan"},
      {"rate 0", [](FilterbankOptions& o) { o.frame_opts.samp_freq = 0; }, 400, "FilterbankComputer",
       "sample-frequency 0 must be a positive number"},
      {"rate inf", [](FilterbankOptions& o) { o.frame_opts.samp_freq = INFINITY; }, 400, "FilterbankComputer",
       "sample-frequency inf"},
      {"preemphasis", [](FilterbankOptions& o) { o.frame_opts.preemph_coeff = 1.5f; }, 400, "FilterbankComputer",
       "preemphasis-coefficient 1.5 is outside [0, 1]"},
      {"nan preemphasis", [](FilterbankOptions& o) { o.frame_opts.preemph_coeff = NAN; }, 400, "FilterbankComputer",
       "preemphasis-coefficient nan"},
      {"dither", [](FilterbankOptions& o) { o.frame_opts.dither = INFINITY; }, 400, "FilterbankComputer",
       "dither inf is outside -32768 to 32768"},
      {"large dither", [](FilterbankOptions& o) { o.frame_opts.dither = -1e6f; }, 400, "FilterbankComputer",
       "dither -1e+06 is outside"},
      {"energy floor", [](FilterbankOptions& o) { o.energy_floor = NAN; }, 400, "FilterbankComputer",
       "energy-floor nan is not a finite number"},
      {"window", [](FilterbankOptions& o) { o.frame_opts.window_type = "blackman"; }, 400, "FeatureWindowFunction",
       "Invalid window type blackman"},
      {"bins", [](FilterbankOptions& o) { o.mel_opts.num_bins = 2; }, 400, "MelBanks", "Must have at least 3 mel bins"},
      {"too many bins", [](FilterbankOptions& o) { o.mel_opts.num_bins = 100000; }, 400, "MelBanks",
       "num-mel-bins 100000 is too many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterbankOptions o = Fbank(16000, 23);
    c.change(o);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { FilterbankComputer f(o, c.frame_samples, true, 1); }), c.function,
                               c.error));
  }
  // A window that is no power of two builds no FFT: every frame fails.
  FilterbankOptions o = Fbank(8000, 23);
  // 8000 x 0.025 = 200 samples, which is no power of two. The constructor still succeeds, because
  // the window is as long as the frame; the failure appears only in Compute.
  o.frame_opts.round_to_power_of_two = false;
  FilterbankComputer f(o, 200, false, 1);
  EXPECT_EQ(f.FftLength(), 200);
  std::vector<float> frame(200, 1.0f), out(23);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { f.Compute(frame.data(), out.data()); }), "MfccCompute",
                             "for now not support alternative algorithm that works for non-powers-of-two "));
}

}  // namespace
}  // namespace vela::speech
