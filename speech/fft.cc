/*
 * Complex transforms run a recursive pass that leaves the spectrum in bit-reversed order, then
 * swap it into natural order. The constructor builds the seeds and twiddle tables that the
 * transforms only read. The interleaved form separates the pairs into two arrays around that work.
 * The real transform treats even samples as real parts and odd ones as imaginary, so it untangles
 * the two spectra after a forward complex transform and entangles them again before an inverse
 * one.
 */
#include "speech/fft.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "speech/toolkit_log.h"

namespace vela::speech {

SplitRadixComplexFft::SplitRadixComplexFft(int32_t n) : n_(n), logn_(0) {
  // n & (n - 1) clears the lowest set bit: 12 & 11 is 8, so 12 is refused. Zero would pass that
  // test, hence n < 2.
  if (n < 2 || (n & (n - 1)) != 0)
    SPEECH_FAIL("SplitRadixComplexFft", "SplitRadixComplexFft called with invalid number of points " << n);
  while ((1 << logn_) < n) ++logn_;

  // Seeds of the bit reversal: 2^ceil(logn/2) entries.
  const int32_t lg2 = (logn_ + 1) / 2;
  seeds_.assign(size_t{1} << lg2, 0);
  seeds_[1] = 1;
  // Each round doubles the reversals so far and appends them plus one: {0, 1} becomes {0, 2, 1, 3}
  // for 8 or 16 points.
  for (int32_t j = 2; j <= lg2; ++j) {
    const int32_t h = 1 << (j - 1);
    for (int32_t i = 0; i < h; ++i) {
      seeds_[i] *= 2;
      seeds_[i + h] = seeds_[i] + 1;
    }
  }

  // Per level 4..logn: cos a, -(sin a + cos a), sin a - cos a for a = 2 pi
  // n/m and for 3a, n = 1..m/4 - 1 without m/8.
  for (int32_t level = 4; level <= logn_; ++level) {
    const int32_t m = 1 << level, m4 = m / 4, m8 = m / 8, nel = m4 - 2;
    std::vector<float> table(6 * static_cast<size_t>(nel));
    int32_t index = 0;
    for (int32_t k = 1; k < m4; ++k) {
      if (k == m8) continue;
      for (int32_t times = 0; times < 2; ++times) {
        const float a = static_cast<float>((times ? 3.0 : 1.0) * k * 2.0 * M_PI / m);
        const float c = std::cos(a), s = std::sin(a);
        float* block = table.data() + 3 * times * nel;
        block[index] = c;
        block[nel + index] = -(s + c);
        block[2 * nel + index] = s - c;
      }
      ++index;
    }
    tables_.push_back(std::move(table));
  }
}

void SplitRadixComplexFft::Transform(float* re, float* im, bool forward) const {
  // Exchanging real and imaginary parts on both input and output flips the exponent's sign, so one
  // kernel serves both directions. Only the local pointers swap; results stay in the caller's
  // arrays.
  if (!forward) std::swap(re, im);
  ComputeRecursive(re, im, logn_);
  if (logn_ > 1) {
    BitReversePermute(re, logn_);
    BitReversePermute(im, logn_);
  }
}

namespace {

// (a, b) becomes (a + b, a - b).
inline void Butterfly(float& a, float& b) {
  const float t = a - b;
  a += b;
  b = t;
}

}  // namespace

void SplitRadixComplexFft::ComputeRecursive(float* xr, float* xi, int32_t logn) const {
  if (logn < 0) SPEECH_FAIL("ComputeRecursive", "Error: logn is out of bounds in SRFFT");
  if (logn == 0) return;
  if (logn == 1) {
    Butterfly(xr[0], xr[1]);
    Butterfly(xi[0], xi[1]);
    return;
  }
  if (logn == 2) {
    for (int32_t k = 0; k < 2; ++k) {
      Butterfly(xr[k], xr[k + 2]);
      Butterfly(xi[k], xi[k + 2]);
    }
    Butterfly(xr[0], xr[1]);
    Butterfly(xi[0], xi[1]);
    // X_1 = (x0 - x2) - i (x1 - x3) goes to slot 2 and X_3 to slot 3; t1 and t2 wait because their
    // slots are still to be read.
    const float t1 = xr[2] + xi[3];
    const float t2 = xi[2] + xr[3];
    xi[2] = xi[2] - xr[3];
    xr[3] = xr[2] - xi[3];
    xr[2] = t1;
    xi[3] = t2;
    return;
  }
  const int32_t m = 1 << logn, m2 = m / 2, m4 = m / 4, m8 = m / 8;
  {
    // The halves and the two arrays never overlap: the loops vectorise.
    float* __restrict lr = xr;
    float* __restrict li = xi;
    float* __restrict hr = xr + m2;
    float* __restrict hi = xi + m2;
    for (int32_t k = 0; k < m2; ++k) {
      float t = lr[k] - hr[k];
      lr[k] += hr[k];
      hr[k] = t;
      t = li[k] - hi[k];
      li[k] += hi[k];
      hi[k] = t;
    }
  }
  float* __restrict ar = xr + m2;
  float* __restrict ai = xi + m2;
  float* __restrict br = xr + m2 + m4;
  float* __restrict bi = xi + m2 + m4;
  // a becomes a - i b and b becomes a + i b, which lead to outputs 4j + 1 and 4j + 3 once turned
  // by e^(-ia) and e^(-3ia). At k = 0 both turns are 1.
  for (int32_t k = 0; k < m4; ++k) {
    const float t1 = ar[k] + bi[k];
    const float t2 = ai[k] + br[k];
    ai[k] = ai[k] - br[k];
    br[k] = ar[k] - bi[k];
    ar[k] = t1;
    bi[k] = t2;
  }
  {
    // The rotation by pi/4 at m/8.
    const float s = 0.70710677f;
    float t = s * (ar[m8] + ai[m8]);
    ai[m8] = s * (ai[m8] - ar[m8]);
    ar[m8] = t;
    t = s * (bi[m8] - br[m8]);
    bi[m8] = -s * (br[m8] + bi[m8]);
    br[m8] = t;
  }
  if (logn >= 4) {
    // The other twiddles, from the level's table (entry k - 1 below m/8, k -
    // 2 above it): two runs without a branch, which the compiler vectorises.
    const int32_t nel = m4 - 2;
    const float* table = tables_[logn - 4].data();
    // Three products per turn: with t2 = c (x + y), t2 - (s + c) x = c y - s x is the imaginary
    // part and t2 + (s - c) y = c x + s y the real one. `skip` closes the table's gap at m/8: for
    // m = 16, k = 3 reads entry 1.
    auto rotate = [&](int32_t from, int32_t to, int32_t skip) {
      const float* c = table + from - skip;
      const float* p = c + nel;
      const float* q = p + nel;
      const float* c3 = q + nel;
      const float* p3 = c3 + nel;
      const float* q3 = p3 + nel;
      for (int32_t k = from; k < to; ++k) {
        const int32_t j = k - from;
        float t2 = c[j] * (ar[k] + ai[k]);
        float t1 = p[j] * ar[k] + t2;
        ar[k] = q[j] * ai[k] + t2;
        ai[k] = t1;
        t2 = c3[j] * (br[k] + bi[k]);
        t1 = p3[j] * br[k] + t2;
        br[k] = q3[j] * bi[k] + t2;
        bi[k] = t1;
      }
    };
    rotate(1, m8, 1);
    rotate(m8 + 1, m4, 2);
  }
  ComputeRecursive(xr, xi, logn - 1);
  ComputeRecursive(xr + m2, xi + m2, logn - 2);
  ComputeRecursive(xr + m2 + m4, xi + m2 + m4, logn - 2);
}

void SplitRadixComplexFft::BitReversePermute(float* x, int32_t logn) const {
  const int32_t n = 1 << (logn / 2);
  // Bounding g by seeds_[off] visits each pair once; a second swap would undo the first. For 16
  // points, off = 1 swaps 1 with 8 and 5 with 10.
  for (int32_t off = 1; off < n; ++off) {
    const int32_t f = n * seeds_[off];
    std::swap(x[off], x[f]);
    for (int32_t g = 1; g < seeds_[off]; ++g) std::swap(x[off + g * n], x[f + seeds_[g]]);
  }
}

void SplitRadixComplexFft::TransformInterleaved(float* data, bool forward, std::vector<float>* scratch) const {
  ToolkitAssert(scratch != nullptr);
  scratch->resize(n_);
  float* s = scratch->data();
  // The imaginary parts are transformed where they are gathered, in the
  // scratch array: the same values as in data's second half, without the
  // two copies.
  for (int32_t i = 0; i < n_; ++i) {
    data[i] = data[2 * i];
    s[i] = data[2 * i + 1];
  }
  Transform(data, s, forward);
  // Downward, so that data[i] is read before a pair lands on it; the gathering loop runs upward
  // for the same reason. data[1] comes last because it held point 1's real part.
  for (int32_t i = n_ - 1; i > 0; --i) {
    data[2 * i] = data[i];
    data[2 * i + 1] = s[i];
  }
  data[1] = s[0];
}

PackedRealFft::PackedRealFft(int32_t n) : SplitRadixComplexFft(n / 2), real_n_(n) {
  // The base constructor has already checked n / 2, so this catches odd sizes such as 5, whose
  // half rounds down to a valid 2.
  ToolkitAssert(n % 2 == 0);
}

void PackedRealFft::Transform(float* data, bool forward, std::vector<float>* scratch) const {
  const int32_t n = real_n_, n2 = n / 2;
  if (forward) TransformInterleaved(data, true, scratch);
  const float sign = forward ? -1.0f : 1.0f;
  const float angle = static_cast<float>(sign * 2.0 * M_PI / n);
  const float wr = std::cos(angle), wi = std::sin(angle);
  // The factor starts at 1 forward and -1 inverse; the minus turns the -i left by the split into
  // the +i that packs odd samples as imaginary parts.
  float kr = -sign, ki = 0.0f;
  for (int32_t k = 1; 2 * k <= n2; ++k) {
    const float next_r = wr * kr - wi * ki;
    const float next_i = wr * ki + wi * kr;
    kr = next_r;
    ki = next_i;
    const float br = data[2 * k], bi = data[2 * k + 1];
    const float cr_ = data[n - 2 * k], ci_ = data[n - 2 * k + 1];
    const float cre = (br + cr_) * 0.5f, cim = (bi - ci_) * 0.5f;
    const float dre = (bi + ci_) * 0.5f, dim = (br - cr_) * -0.5f;
    data[2 * k] = cre + dre * kr - dim * ki;
    data[2 * k + 1] = cim + dre * ki + dim * kr;
    // Bin n/2 - k is rebuilt from the same terms, read before either is overwritten. At k = n/4
    // the bin is its own mirror.
    const int32_t mirror = n2 - k;
    if (mirror != k) {
      data[2 * mirror] = cre - dre * kr + dim * ki;
      data[2 * mirror + 1] = -cim + dre * ki + dim * kr;
    }
  }
  const float z0 = data[0], z1 = data[1];
  data[0] = z0 + z1;
  data[1] = z0 - z1;
  if (forward) return;
  data[0] *= 0.5f;
  data[1] *= 0.5f;
  TransformInterleaved(data, false, scratch);
  // The complex inverse gains only n/2, so doubling makes the gain n: four ones come back as
  // fours.
  for (int32_t i = 0; i < n; ++i) data[i] *= 2.0f;
}

}  // namespace vela::speech
