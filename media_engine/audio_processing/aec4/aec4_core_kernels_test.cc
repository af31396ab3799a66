/*
 * Feeds the same inputs to the portable and the SSE2 kernel sets and compares what comes back:
 * floats to within one ulp, partition indices and flags exactly. Most of the tests then hold the
 * portable result against an expectation worked out separately, so the SSE2 set is checked through
 * it. Kernels that work in place get a copy of the data each, since a shared buffer would hand the
 * second kernel the first one's output. Inputs come from fixed seeds, with single bins or
 * partitions overwritten where a test needs an edge case.
 */
#include "media_engine/audio_processing/aec4/aec4_core_kernels.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "system_wrappers/include/cpu_features_wrapper.h"
#include "media_engine/audio_processing/aec4/aec4_test_support.h"

namespace vela::media {
namespace {

// The array extent is deduced from both arguments, so they must have the same size. ASSERT_LE
// leaves only this helper at the first mismatch; the calling test goes on with its remaining
// checks.
template <size_t N>
void ExpectWithinOneUlp(const float (&a)[2][N], const float (&b)[2][N], const char* what) {
  for (int plane = 0; plane < 2; ++plane) {
    for (size_t k = 0; k < N; ++k) {
      ASSERT_LE(UlpDistance(a[plane][k], b[plane][k]), 1) << what << " plane " << plane << " index " << k;
    }
  }
}

// Far-end spectra and a filter of 42 partitions, one block of spectra.
struct Inputs {
  // Plane 0 is the real part and plane 1 the imaginary. Partitions lie one after another: bin 7 of
  // partition 2 is at 2 * kAec4PartLen1 + 7.
  float x[2][kAec4PartitionStore];
  float w[2][kAec4PartitionStore];
  float e[2][kAec4PartLen1];
  float d[2][kAec4PartLen1];
  float xb[2][kAec4PartLen1];
  float x_pow[kAec4PartLen1];
  float gain[kAec4PartLen1];
};

// One generator fills the fields in turn, so adding or reordering a fill changes the values drawn
// after it for every seed.
std::unique_ptr<Inputs> RandomInputs(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto in = std::make_unique<Inputs>();
  for (int p = 0; p < 2; ++p) {
    for (float& v : in->x[p]) v = 3000.0f * normal(rng);
    for (float& v : in->w[p]) v = 0.01f * normal(rng);
    for (float& v : in->e[p]) v = 500.0f * normal(rng);
    for (float& v : in->d[p]) v = 800.0f * normal(rng);
    for (float& v : in->xb[p]) v = 3000.0f * normal(rng);
  }
  for (float& v : in->x_pow) v = 1e6f * unit(rng);
  for (float& v : in->gain) v = unit(rng);
  return in;
}

// Widens to double before the multiplication, so the reference sum carries far less rounding than
// the float kernels it judges.
std::complex<double> At(const float (&v)[2][kAec4PartitionStore], int index) { return {v[0][index], v[1][index]}; }

class Aec4CoreKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so fft_ is never used without its Init. It
    // also skips the checks on the portable kernels.
    if (!webrtc::GetCPUInfo(webrtc::kSSE2)) GTEST_SKIP() << "no SSE2";
    Aec4CoreFft_Init(&fft_);
  }
  const Aec4CoreKernels& plain_ = Aec4CorePortableKernels();
  // Bound when the fixture is constructed, before SetUp has asked for SSE2, so getting this table
  // must not itself need SSE2.
  const Aec4CoreKernels& sse2_ = Aec4CoreSse2Kernels();
  Aec4CoreFft fft_;
};

// The far-end filter at every read position (wrapping at P) against complex
// arithmetic in double precision, and the SSE2 kernel against it.
TEST_F(Aec4CoreKernelsTest, FilterFar) {
  auto in = RandomInputs(1);
  for (int partitions : {12, 42}) {
    // Position 0 never wraps, 5 wraps part of the way through, and the last position wraps right
    // after its first partition.
    for (int pos : {0, 5, partitions - 1}) {
      SCOPED_TRACE(::testing::Message() << partitions << " partitions at " << pos);
      // Starting from zero, the comparison with the plain sum holds whether a kernel adds to y or
      // overwrites it.
      float y_plain[2][kAec4PartLen1] = {}, y_sse2[2][kAec4PartLen1] = {};
      plain_.FilterFar(partitions, pos, in->x, in->w, y_plain);
      sse2_.FilterFar(partitions, pos, in->x, in->w, y_sse2);
      ExpectWithinOneUlp(y_plain, y_sse2, "y");
      for (int k = 0; k < kAec4PartLen1; k += 16) {
        std::complex<double> expected = 0.0;
        for (int p = 0; p < partitions; ++p) {
          // The far end is read from pos on while the filter is read from 0. With 12 partitions at
          // 5, p = 0..6 reads 5..11 and p = 7..11 reads 0..4.
          const int q = (pos + p) % partitions;
          expected += At(in->x, q * kAec4PartLen1 + k) * At(in->w, p * kAec4PartLen1 + k);
        }
        // The tolerance follows the magnitude of the whole complex sum, because one part alone can
        // cancel to near zero. The 1 keeps some margin when the sum itself is small.
        EXPECT_NEAR(y_plain[0][k], expected.real(), 1e-3 * (1 + std::abs(expected)));
        EXPECT_NEAR(y_plain[1][k], expected.imag(), 1e-3 * (1 + std::abs(expected)));
      }
    }
  }
}

// Errors are normalised by the far-end power, clipped to the threshold in
// magnitude and scaled by the step; a zero power divides by 1e-10.
TEST_F(Aec4CoreKernelsTest, ScaleErrorSignal) {
  auto in = RandomInputs(2);
  float e_plain[2][kAec4PartLen1], e_sse2[2][kAec4PartLen1];
  std::memcpy(e_plain, in->e, sizeof(e_plain));
  std::memcpy(e_sse2, in->e, sizeof(e_sse2));
  const float threshold = 1.5e-6f;
  // Bin 3 has no far-end power; bins 4 and 128 a large one.
  in->x_pow[3] = 0.0f;
  // In bin 4 an error of 1 over 1e12 gives 1e-12, under the threshold, and the step of 0.5 makes
  // it 5e-13.
  in->x_pow[4] = in->x_pow[128] = 1e12f;
  e_plain[0][4] = e_sse2[0][4] = 1.0f;
  e_plain[1][4] = e_sse2[1][4] = 0.0f;
  plain_.ScaleErrorSignal(0.5f, threshold, in->x_pow, e_plain);
  sse2_.ScaleErrorSignal(0.5f, threshold, in->x_pow, e_sse2);
  ExpectWithinOneUlp(e_plain, e_sse2, "e");
  for (int k = 0; k < kAec4PartLen1; ++k) {
    EXPECT_LE(std::hypot(e_plain[0][k], e_plain[1][k]), 0.5f * threshold * 1.0001f) << k;
  }
  // Any ordinary error over 1e-10 is huge, so bin 3 must land on the clip limit itself: 0.5 *
  // 1.5e-6 = 7.5e-7.
  EXPECT_NEAR(std::hypot(e_plain[0][3], e_plain[1][3]), 0.5f * threshold, 1e-12);
  EXPECT_FLOAT_EQ(e_plain[0][4], 0.5f * 1e-12f);  // below the threshold: only normalised and scaled
}

// The constrained gradient: each partition's update, taken back to the time
// domain, has its second half at zero; the SSE2 kernel gives the same filter.
TEST_F(Aec4CoreKernelsTest, FilterAdaptationIsConstrained) {
  auto in = RandomInputs(3);
  auto w_plain = std::make_unique<Inputs>();
  auto w_sse2 = std::make_unique<Inputs>();
  std::memcpy(w_plain->w, in->w, sizeof(in->w));
  std::memcpy(w_sse2->w, in->w, sizeof(in->w));
  // Brings errors of about 500 down to about 5e-7, the scale that ScaleErrorSignal's clipping
  // leaves in the test above.
  for (float& v : in->e[0]) v *= 1e-9f;
  for (float& v : in->e[1]) v *= 1e-9f;
  const int partitions = 12, pos = 7;
  plain_.FilterAdaptation(&fft_, partitions, pos, in->x, in->e, w_plain->w);
  sse2_.FilterAdaptation(&fft_, partitions, pos, in->x, in->e, w_sse2->w);
  ExpectWithinOneUlp(w_plain->w, w_sse2->w, "w");
  for (int p = 0; p < partitions; ++p) {
    SCOPED_TRACE(p);
    float delta[2][kAec4PartLen1];
    double size = 0.0;
    for (int k = 0; k < kAec4PartLen1; ++k) {
      for (int plane = 0; plane < 2; ++plane) {
        // The kernel adds its update to the filter in place, so subtracting the starting filter
        // recovers the update alone.
        delta[plane][k] = w_plain->w[plane][p * kAec4PartLen1 + k] - in->w[plane][p * kAec4PartLen1 + k];
      }
    }
    float time[kAec4PartLen2];
    Aec4CoreFft_Inverse(&fft_, delta, time);
    double tail = 0.0;
    for (int i = 0; i < kAec4PartLen; ++i) size += time[i] * time[i];
    for (int i = kAec4PartLen; i < kAec4PartLen2; ++i) tail += time[i] * time[i];
    EXPECT_GT(size, 0.0);
    // Compared with the first half's energy and not with zero, since the float subtraction and the
    // transforms leave rounding noise in the tail.
    EXPECT_LT(tail, 1e-6 * size);
  }
  // Partitions beyond P are left alone.
  for (int i = partitions * kAec4PartLen1; i < kAec4PartitionStore; ++i) ASSERT_EQ(w_plain->w[0][i], in->w[0][i]);
}

// The winner is the partition with the most energy. An all-zero filter gives 0, and of equal
// energies the lowest index wins: 2 in partition 30 and -2 in partition 11 give 11.
TEST_F(Aec4CoreKernelsTest, PartitionDelay) {
  auto in = std::make_unique<Inputs>();
  std::memset(in->w, 0, sizeof(in->w));
  EXPECT_EQ(plain_.PartitionDelay(42, in->w), 0);
  EXPECT_EQ(sse2_.PartitionDelay(42, in->w), 0);
  struct Case {
    std::vector<std::pair<int, float>> partitions;  // (partition, value in bin 7)
    int expected;
  };
  for (const Case& c : {Case{{{9, 1.0f}, {20, 2.0f}}, 20}, Case{{{30, 2.0f}, {11, -2.0f}}, 11},
                        Case{{{41, 1.0f}}, 41}, Case{{{41, 1.0f}, {5, 0.5f}}, 41}}) {
    // Clears the previous case. The last case stays in place after the loop, and the 12-partition
    // check relies on it: 41 is out of range there, so 5 wins.
    std::memset(in->w, 0, sizeof(in->w));
    // Only the imaginary plane is set, so a kernel that summed the real plane alone would return
    // 0.
    for (auto [p, v] : c.partitions) in->w[1][p * kAec4PartLen1 + 7] = v;
    EXPECT_EQ(plain_.PartitionDelay(42, in->w), c.expected);
    EXPECT_EQ(sse2_.PartitionDelay(42, in->w), c.expected);
  }
  // Only the first P partitions count.
  EXPECT_EQ(plain_.PartitionDelay(12, in->w), 5);
  auto random = RandomInputs(4);
  EXPECT_EQ(plain_.PartitionDelay(42, random->w), sse2_.PartitionDelay(42, random->w));
}

TEST_F(Aec4CoreKernelsTest, Suppress) {
  auto in = RandomInputs(5);
  float s_plain[2][kAec4PartLen1], s_sse2[2][kAec4PartLen1];
  std::memcpy(s_plain, in->e, sizeof(s_plain));
  std::memcpy(s_sse2, in->e, sizeof(s_sse2));
  plain_.Suppress(in->gain, s_plain);
  sse2_.Suppress(in->gain, s_sse2);
  ExpectWithinOneUlp(s_plain, s_sse2, "s");
  // Bin 128 comes after 32 full groups of four, where a kernel working on four floats at a time
  // has a remainder to handle.
  EXPECT_FLOAT_EQ(s_plain[1][128], in->e[1][128] * in->gain[128]);
}

// Many blocks of smoothing and coherence on random spectra stay within one
// ulp of each other; the divergence flag has its 5 % hysteresis and the
// extreme flag its factor of 19.95.
TEST_F(Aec4CoreKernelsTest, CoherenceSpectraAndDivergence) {
  for (auto [mult, extended] : {std::pair{1, false}, std::pair{2, false}, std::pair{2, true}}) {
    SCOPED_TRACE(::testing::Message() << "mult " << mult << " extended " << extended);
    // Each set smooths into its own state for all 50 blocks, so rounding differences that built up
    // would show in the comparison after the loop.
    Aec4CoherenceState a{}, b{};
    short div_a = 0, div_b = 0;
    int extreme_a = 0, extreme_b = 0;
    for (int block = 0; block < 50; ++block) {
      auto in = RandomInputs(100 + block);
      plain_.UpdateCoherenceSpectra(mult, extended, in->e, in->d, in->xb, &a, &div_a, &extreme_a);
      sse2_.UpdateCoherenceSpectra(mult, extended, in->e, in->d, in->xb, &b, &div_b, &extreme_b);
      // Checked on every block because the flag is also an input to the next call, where the
      // hysteresis could carry a mismatch on.
      ASSERT_EQ(div_a, div_b);
      ASSERT_EQ(extreme_a, extreme_b);
    }
    for (int k = 0; k < kAec4PartLen1; ++k) {
      ASSERT_LE(UlpDistance(a.sd[k], b.sd[k]), 1);
      ASSERT_LE(UlpDistance(a.se[k], b.se[k]), 1);
      ASSERT_LE(UlpDistance(a.sx[k], b.sx[k]), 1);
      for (int c = 0; c < 2; ++c) {
        ASSERT_LE(UlpDistance(a.sde[k][c], b.sde[k][c]), 1);
        ASSERT_LE(UlpDistance(a.sxd[k][c], b.sxd[k][c]), 1);
      }
    }
    float cohde_a[kAec4PartLen1], cohxd_a[kAec4PartLen1], cohde_b[kAec4PartLen1], cohxd_b[kAec4PartLen1];
    plain_.ComputeCoherence(&a, cohde_a, cohxd_a);
    // Reads state a, not b, so a difference here comes from the coherence step alone and not from
    // the smoothing before it.
    sse2_.ComputeCoherence(&a, cohde_b, cohxd_b);
    for (int k = 0; k < kAec4PartLen1; ++k) {
      ASSERT_LE(UlpDistance(cohde_a[k], cohde_b[k]), 1);
      ASSERT_LE(UlpDistance(cohxd_a[k], cohxd_b[k]), 1);
      ASSERT_GE(cohde_a[k], 0.0f);
      ASSERT_LE(cohde_a[k], 1.0001f);  // Cauchy-Schwarz over the smoothing
    }
  }

  // One block from zero state: the smoothed energies are b |E|^2 and b |D|^2,
  // so their sums compare as the spectra's.
  struct Case {
    float error_to_near;  // energy ratio
    // The flag as it stands before the call, which decides which side of the hysteresis applies.
    short before;
    short divergence;
    int extreme;
  };
  // A raised flag holds while 1.05 times the error energy exceeds the near end's: 0.97 gives
  // 1.0185 and stays, 0.94 gives 0.987 and clears. From a lowered flag, 0.97 is not enough to
  // raise it.
  for (const Case& c : {Case{1.02f, 0, 1, 0}, Case{0.97f, 0, 0, 0}, Case{0.97f, 1, 1, 0}, Case{0.94f, 1, 0, 0},
                        Case{20.0f, 0, 1, 1}, Case{19.0f, 1, 1, 0}}) {
    SCOPED_TRACE(c.error_to_near);
    for (const Aec4CoreKernels* kernels : {&plain_, &sse2_}) {
      Aec4CoherenceState st{};
      float e[2][kAec4PartLen1] = {}, d[2][kAec4PartLen1] = {}, x[2][kAec4PartLen1] = {};
      for (int k = 0; k < kAec4PartLen1; ++k) {
        d[0][k] = 100.0f;
        // The ratio is one of energies, so the amplitude takes its square root: 20 gives about 447
        // against 100, or 200000 against 10000 per bin.
        e[0][k] = 100.0f * std::sqrt(c.error_to_near);
      }
      short divergence = c.before;
      // Starts at a value no case expects, so a kernel that failed to write the flag would be
      // caught.
      int extreme = -1;
      kernels->UpdateCoherenceSpectra(1, false, e, d, x, &st, &divergence, &extreme);
      EXPECT_EQ(divergence, c.divergence);
      EXPECT_EQ(extreme, c.extreme);
      // The far end is all zero, so the floor of 15 stands in for its power. It enters with the
      // new block's weight of 0.1, and the zero state adds nothing: 1.5.
      EXPECT_FLOAT_EQ(st.sx[0], 0.1f * 15.0f);  // the far-end floor
    }
  }
}

}  // namespace
}  // namespace vela::media
