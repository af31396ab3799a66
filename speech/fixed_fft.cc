#include "speech/fixed_fft.h"

#include <stdlib.h>

#include <cmath>

namespace vela::speech {
namespace {

constexpr int kPoints = 128;  // complex points of the half-length transform

struct Complex {
  float re, im;
};

// cos and sin of 2 pi k/256 rounded to 1/32768; cos 0 is 32767/32768, the
// largest Q15 value.
struct Twiddles {
  float cos[kPoints], sin[kPoints];
  uint8_t reversed[kPoints];
  Twiddles() {
    for (int k = 0; k < kPoints; ++k) {
      const double angle = 2.0 * M_PI * k / 256.0;
      cos[k] = static_cast<float>(std::round(std::cos(angle) * 32768.0) / 32768.0);
      sin[k] = static_cast<float>(std::round(std::sin(angle) * 32768.0) / 32768.0);
      int r = 0;
      for (int b = 0; b < 7; ++b) r |= ((k >> b) & 1) << (6 - b);
      reversed[k] = static_cast<uint8_t>(r);
    }
    cos[0] = 32767.0f / 32768.0f;
  }
};

const Twiddles& Table() {
  static const Twiddles table;
  return table;
}

// The shift that brings the largest magnitude of `v` to 2^30 or above; 0 for
// all zeros or a magnitude already there. INT32_MIN's magnitude is 2^31.
int BlockShift(const int32_t* v) {
  uint32_t m = 0;
  for (int i = 0; i < 2 * kPoints; ++i) m |= v[i] < 0 ? 0u - static_cast<uint32_t>(v[i]) : static_cast<uint32_t>(v[i]);
  if (m == 0 || m >= (1u << 30)) return 0;
  int s = 1;
  while ((static_cast<uint64_t>(m) << s) < (1u << 30)) ++s;
  return s;
}

// The radix-2 stages from `first_span` to 64 over bit-reversed data, each
// output halved; `sign` +1 for positive-angle twiddles, -1 for negative. The
// span-1 stage multiplies by exactly 1, not by the table's 32767/32768.
void HalvingStages(Complex* z, int first_span, float sign, const Twiddles& t) {
  for (int h = first_span; h < kPoints; h <<= 1) {
    const int step = kPoints / h;
    for (int g = 0; g < kPoints; g += 2 * h) {
      for (int k = 0; k < h; ++k) {
        const float c = h == 1 ? 1.0f : t.cos[k * step], s = sign * t.sin[k * step];
        Complex& a = z[g + k];
        Complex& b = z[g + k + h];
        const float br = b.re * c - b.im * s, bi = b.re * s + b.im * c;
        const float ar = a.re, ai = a.im;
        a = {(ar + br) * 0.5f, (ai + bi) * 0.5f};
        b = {(ar - br) * 0.5f, (ai - bi) * 0.5f};
      }
    }
  }
}

int32_t Truncate(float v) { return static_cast<int32_t>(v); }

}  // namespace

int16_t FixedRealFft256(const int32_t* in, int32_t* out) {
  const Twiddles& t = Table();
  const int s = BlockShift(in);
  const float scale = std::ldexp(1.0f, s - 3);
  Complex z[kPoints];
  for (int i = 0; i < kPoints; ++i)
    z[t.reversed[i]] = {static_cast<float>(in[2 * i]), static_cast<float>(in[2 * i + 1])};
  // Span 1 scales both inputs and keeps the sum whole: the headroom the
  // halving stages then keep.
  for (int i = 0; i < kPoints; i += 2) {
    const Complex a = {z[i].re * scale, z[i].im * scale}, b = {z[i + 1].re * scale, z[i + 1].im * scale};
    z[i] = {a.re + b.re, a.im + b.im};
    z[i + 1] = {a.re - b.re, a.im - b.im};
  }
  HalvingStages(z, 2, 1.0f, t);
  // Split the 128-point transform of the pairs into the real 256-point one,
  // a factor 1/4: X_k = ((Z_k + Z*_(128-k)) - j W^k (Z_k - Z*_(128-k))) / 4.
  out[0] = Truncate((z[0].re + z[0].im) * 0.5f);
  out[1] = Truncate((z[0].re - z[0].im) * 0.5f);
  for (int k = 1; k < kPoints / 2; ++k) {
    const Complex p = z[k], q = z[kPoints - k];
    const float er = p.re + q.re, ei = p.im - q.im;  // Z_k + Z*_(128-k)
    const float dr = p.re - q.re, di = p.im + q.im;  // Z_k - Z*_(128-k)
    const float c = t.cos[k], sn = t.sin[k];
    // -j W D = -j (c + j sn)(dr + j di) = (sn dr + c di) - j (c dr - sn di)
    const float wr = c * di + sn * dr, wi = -(c * dr - sn * di);
    out[2 * k] = Truncate((er + wr) * 0.25f);
    out[2 * k + 1] = Truncate((ei + wi) * 0.25f);
    // X_(128-k) = conj(E - W O): the same terms, the other sign.
    out[2 * (kPoints - k)] = Truncate((er - wr) * 0.25f);
    out[2 * (kPoints - k) + 1] = Truncate(-(ei - wi) * 0.25f);
  }
  out[kPoints] = Truncate(z[kPoints / 2].re * 0.5f);
  out[kPoints + 1] = Truncate(z[kPoints / 2].im * 0.5f);
  return static_cast<int16_t>(2 - s);
}

int16_t FixedRealIfft256(const int32_t* in, int32_t* out) {
  const Twiddles& t = Table();
  const int s = BlockShift(in);
  const float scale = std::ldexp(1.0f, s - 3);
  Complex z[kPoints];
  // Z_k = (S_k + S*_(128-k)) + j W^-k (S_k - S*_(128-k)): the 128-point
  // transform of the sample pairs (y[2m] + j y[2m + 1]).
  const float dc = static_cast<float>(in[0]), nyquist = static_cast<float>(in[1]);
  z[t.reversed[0]] = {(dc + nyquist) * scale, (dc - nyquist) * scale};
  z[t.reversed[kPoints / 2]] = {static_cast<float>(in[kPoints]) * 2.0f * scale,
                                static_cast<float>(in[kPoints + 1]) * 2.0f * scale};
  for (int k = 1; k < kPoints / 2; ++k) {
    const float pr = static_cast<float>(in[2 * k]) * scale, pi = static_cast<float>(in[2 * k + 1]) * scale;
    const float qr = static_cast<float>(in[2 * (kPoints - k)]) * scale,
                qi = static_cast<float>(in[2 * (kPoints - k) + 1]) * scale;
    const float ar = pr + qr, ai = pi - qi;  // S_k + S*_(128-k)
    const float dr = pr - qr, di = pi + qi;  // S_k - S*_(128-k)
    const float c = t.cos[k], sn = t.sin[k];
    // j W^-k D = j (c - j sn)(dr + j di) = -(c di - sn dr) + j (c dr + sn di)
    const float br = sn * dr - c * di, bi = c * dr + sn * di;
    z[t.reversed[k]] = {ar + br, ai + bi};
    // Z_(128-k) = conj(A - B).
    z[t.reversed[kPoints - k]] = {ar - br, -(ai - bi)};
  }
  HalvingStages(z, 1, -1.0f, t);
  for (int m = 0; m < kPoints; ++m) {
    out[2 * m] = Truncate(z[m].re);
    out[2 * m + 1] = Truncate(z[m].im);
  }
  return static_cast<int16_t>(10 - s);
}

}  // namespace vela::speech
