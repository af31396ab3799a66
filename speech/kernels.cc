#include "speech/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

namespace vela::speech {
namespace {

constexpr uint64_t kFrameBlock = 16;
constexpr uint64_t kUnitBlock = 128;
constexpr uint64_t kInnerBlock = 512;
constexpr uint64_t kInnerBlockInt16 = 4096;

// The float product in its defining order, one element at a time.
void ProductScalar(Matrix& out, const Matrix& W, const Matrix& in) {
  const uint64_t T = in.cols, J = W.cols, K = in.rows;
  float acc[kFrameBlock][kUnitBlock];
  for (uint64_t t0 = 0; t0 < T; t0 += kFrameBlock) {
    const uint64_t nt = std::min(kFrameBlock, T - t0);
    for (uint64_t j0 = 0; j0 < J; j0 += kUnitBlock) {
      const uint64_t nj = std::min(kUnitBlock, J - j0);
      for (uint64_t t = 0; t < nt; ++t) std::fill(acc[t], acc[t] + nj, 0.0f);
      for (uint64_t k0 = 0; k0 < K; k0 += kInnerBlock) {
        const uint64_t k1 = std::min(K, k0 + kInnerBlock);
        for (uint64_t j = 0; j < nj; ++j) {
          const float* w = W.col(j0 + j);
          for (uint64_t t = 0; t < nt; ++t) {
            const float* x = in.col(t0 + t);
            float p = 0.0f;
            for (uint64_t k = k0; k < k1; ++k) p += x[k] * w[k];
            acc[t][j] += p;
          }
        }
      }
      for (uint64_t t = 0; t < nt; ++t) {
        float* o = out.col(t0 + t) + j0;
        for (uint64_t j = 0; j < nj; ++j) o[j] += acc[t][j];
      }
    }
  }
}

// 32 units side by side: lane l of the partial sums belongs to unit jg + l,
// so each lane runs its own sum in the scalar order (a multiply, then an
// add: no contraction). The units' weights are packed k-major first
// (panel[32 k + l] = W(k0 + k, jg + l)), by 8 x 8 transposes.
constexpr uint64_t kPanel = 32;

// Two 4-value halves, from a and b, in one vector.
__attribute__((target("avx2"))) inline __m256 Halves(const float* a, const float* b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
}

// out[k] = (c0[k], ..., c7[k]) for k < 4, from the 128-bit halves
// r0 = (c0 | c4), r1 = (c1 | c5), r2 = (c2 | c6), r3 = (c3 | c7): a 4 x 4
// transpose inside each half, 8 shuffles.
__attribute__((target("avx2"))) inline void Transpose4x2(__m256 r0, __m256 r1, __m256 r2, __m256 r3, __m256* out) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

__attribute__((target("avx2"))) void Pack(float* panel, const Matrix& W, uint64_t j, uint64_t ng, uint64_t k0,
                                          uint64_t nk) {
  for (uint64_t l8 = 0; l8 < kPanel; l8 += 8) {
    if (l8 + 8 <= ng) {
      const float* c[8];
      for (int i = 0; i < 8; ++i) c[i] = W.col(j + l8 + i) + k0;
      uint64_t k = 0;
      for (; k + 8 <= nk; k += 8) {
        __m256 o[8];
        // The lanes' halves come straight from memory: 8 shuffles per 4 k.
        Transpose4x2(Halves(c[0] + k, c[4] + k), Halves(c[1] + k, c[5] + k), Halves(c[2] + k, c[6] + k),
                     Halves(c[3] + k, c[7] + k), o);
        Transpose4x2(Halves(c[0] + k + 4, c[4] + k + 4), Halves(c[1] + k + 4, c[5] + k + 4),
                     Halves(c[2] + k + 4, c[6] + k + 4), Halves(c[3] + k + 4, c[7] + k + 4), o + 4);
        for (int i = 0; i < 8; ++i) _mm256_store_ps(panel + (k + i) * kPanel + l8, o[i]);
      }
      for (; k < nk; ++k)
        for (uint64_t l = 0; l < 8; ++l) panel[k * kPanel + l8 + l] = c[l][k];
    } else {
      for (uint64_t l = 0; l < 8; ++l) {
        const bool used = l8 + l < ng;
        const float* w = used ? W.col(j + l8 + l) + k0 : nullptr;
        for (uint64_t k = 0; k < nk; ++k) panel[k * kPanel + l8 + l] = used ? w[k] : 0.0f;
      }
    }
  }
}

// 32 units of one frame over nk values of k, each lane in the scalar order:
// acc[l] += (((0 + x[0] w_l[0]) + x[1] w_l[1]) + ...).
__attribute__((target("avx2"))) void Direct32(float* acc, const Matrix& W, uint64_t j, const float* x, uint64_t k0,
                                              uint64_t nk) {
  __m256 p[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  const float* c[32];
  for (int i = 0; i < 32; ++i) c[i] = W.col(j + i) + k0;
  uint64_t k = 0;
  for (; k + 4 <= nk; k += 4) {
    const __m256 x0 = _mm256_broadcast_ss(x + k), x1 = _mm256_broadcast_ss(x + k + 1);
    const __m256 x2 = _mm256_broadcast_ss(x + k + 2), x3 = _mm256_broadcast_ss(x + k + 3);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      const float* const* cg = c + 8 * g;
      __m256 o[4];
      Transpose4x2(Halves(cg[0] + k, cg[4] + k), Halves(cg[1] + k, cg[5] + k), Halves(cg[2] + k, cg[6] + k),
                   Halves(cg[3] + k, cg[7] + k), o);
      p[g] = _mm256_add_ps(p[g], _mm256_mul_ps(x0, o[0]));
      p[g] = _mm256_add_ps(p[g], _mm256_mul_ps(x1, o[1]));
      p[g] = _mm256_add_ps(p[g], _mm256_mul_ps(x2, o[2]));
      p[g] = _mm256_add_ps(p[g], _mm256_mul_ps(x3, o[3]));
    }
  }
  for (; k < nk; ++k) {
    const __m256 xk = _mm256_broadcast_ss(x + k);
    for (int g = 0; g < 4; ++g) {
      const float* const* cg = c + 8 * g;
      const __m256 o = _mm256_setr_ps(cg[0][k], cg[1][k], cg[2][k], cg[3][k], cg[4][k], cg[5][k], cg[6][k], cg[7][k]);
      p[g] = _mm256_add_ps(p[g], _mm256_mul_ps(xk, o));
    }
  }
  for (int g = 0; g < 4; ++g) _mm256_store_ps(acc + 8 * g, _mm256_add_ps(_mm256_load_ps(acc + 8 * g), p[g]));
}

__attribute__((target("avx2"))) void ProductAvx2(Matrix& out, const Matrix& W, const Matrix& in) {
  const uint64_t T = in.cols, J = W.cols, K = in.rows;
  alignas(32) float acc[kFrameBlock][kUnitBlock];
  alignas(32) float panel[kInnerBlock * kPanel];
  for (uint64_t t0 = 0; t0 < T; t0 += kFrameBlock) {
    const uint64_t nt = std::min(kFrameBlock, T - t0);
    for (uint64_t j0 = 0; j0 < J; j0 += kUnitBlock) {
      const uint64_t nj = std::min(kUnitBlock, J - j0);
      for (uint64_t t = 0; t < nt; ++t) std::fill(acc[t], acc[t] + kUnitBlock, 0.0f);
      for (uint64_t k0 = 0; k0 < K; k0 += kInnerBlock) {
        const uint64_t nk = std::min(kInnerBlock, K - k0);
        for (uint64_t jg = 0; jg < nj; jg += kPanel) {
          if (nt == 1 && jg + kPanel <= nj) {
            // One frame: each 8 x 8 block is transposed in registers and
            // used at once, no panel is stored.
            Direct32(acc[0] + jg, W, j0 + jg, in.col(t0) + k0, k0, nk);
            continue;
          }
          Pack(panel, W, j0 + jg, std::min(kPanel, nj - jg), k0, nk);
          for (uint64_t t = 0; t < nt; ++t) {
            const float* x = in.col(t0 + t) + k0;
            __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;
            for (uint64_t k = 0; k < nk; ++k) {
              const __m256 xb = _mm256_broadcast_ss(x + k);
              const float* w = panel + k * kPanel;
              p0 = _mm256_add_ps(p0, _mm256_mul_ps(xb, _mm256_load_ps(w)));
              p1 = _mm256_add_ps(p1, _mm256_mul_ps(xb, _mm256_load_ps(w + 8)));
              p2 = _mm256_add_ps(p2, _mm256_mul_ps(xb, _mm256_load_ps(w + 16)));
              p3 = _mm256_add_ps(p3, _mm256_mul_ps(xb, _mm256_load_ps(w + 24)));
            }
            float* a = acc[t] + jg;
            _mm256_store_ps(a, _mm256_add_ps(_mm256_load_ps(a), p0));
            _mm256_store_ps(a + 8, _mm256_add_ps(_mm256_load_ps(a + 8), p1));
            _mm256_store_ps(a + 16, _mm256_add_ps(_mm256_load_ps(a + 16), p2));
            _mm256_store_ps(a + 24, _mm256_add_ps(_mm256_load_ps(a + 24), p3));
          }
        }
      }
      for (uint64_t t = 0; t < nt; ++t) {
        float* o = out.col(t0 + t) + j0;
        for (uint64_t j = 0; j < nj; ++j) o[j] += acc[t][j];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// 16-bit: integer sums are exact in any order, so lanes run along k. A lane
// adds pair sums (pmaddwd) in 32 bits only for as many steps as the largest
// magnitudes of the two operands allow without overflow, then the lanes go
// into 64-bit sums.

int64_t ScalarDot16(const int16_t* w, const int16_t* x, uint64_t n) {
  int64_t s = 0;
  for (uint64_t k = 0; k < n; ++k) s += static_cast<int32_t>(w[k]) * static_cast<int32_t>(x[k]);
  return s;
}

void ProductInt16Scalar(Matrix& out, const Int16Matrix& W, const Int16Matrix& in) {
  const uint64_t T = in.cols, J = W.cols, K = in.rows;
  for (uint64_t t = 0; t < T; ++t) {
    const float f = W.scale * in.scale;
    for (uint64_t j = 0; j < J; ++j) {
      const int64_t s = ScalarDot16(W.col(j), in.col(t), K);
      out.at(j, t) += static_cast<float>(s) * f;
    }
  }
}

// The largest magnitude over g columns of n values, one reduction for all.
// vpabsw leaves -32768 as 0x8000, which the unsigned maximum reads as 32768.
__attribute__((target("avx2"))) int32_t MaxAbs16(const int16_t* const* v, int g, uint64_t n) {
  __m256i m = _mm256_setzero_si256();
  const uint64_t whole = n / 16 * 16;
  int32_t tail = 0;
  for (int i = 0; i < g; ++i) {
    for (uint64_t k = 0; k < whole; k += 16)
      m = _mm256_max_epu16(m, _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[i] + k))));
    for (uint64_t k = whole; k < n; ++k) tail = std::max(tail, std::abs(static_cast<int32_t>(v[i][k])));
  }
  // The unsigned maximum of 8 values is the complement of the minimum of
  // their complements.
  const __m128i ones = _mm_set1_epi16(-1);
  const __m128i h = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  const int32_t top = 0xffff ^ (_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, ones))) & 0xffff);
  return std::max(tail, top);
}

__attribute__((target("avx2"))) int32_t MaxAbs16(const int16_t* v, uint64_t n) { return MaxAbs16(&v, 1, n); }

__attribute__((target("avx2"))) inline int64_t Sum64(__m256i a, __m256i b) {
  alignas(32) int64_t v[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(v), _mm256_add_epi64(a, b));
  return v[0] + v[1] + v[2] + v[3];
}

// The VNNI form: n values (any count; the last vector is a masked load of
// zeros past the end), two accumulators a frame so that the dot products'
// latency overlaps, each taking at most `steps` steps between flushes.
template <int G>
__attribute__((target("avx512f,avx512bw,avx512vnni,avx2"))) inline void DotsVnni(const int16_t* w,
                                                                                 const int16_t* const* x, uint64_t n,
                                                                                 uint64_t steps, int64_t* sums) {
  __m512i wide[G];
  const int16_t* xs[G];
#pragma GCC unroll 8
  for (int i = 0; i < G; ++i) {
    wide[i] = _mm512_setzero_si512();
    xs[i] = x[i];
  }
  const uint64_t whole = n / 32 * 32;
  // Each window gives every accumulator at most `steps` steps.
  const uint64_t window = steps * 64;
  for (uint64_t v = 0; v < n;) {
    const uint64_t end = std::min(whole, v + window);
    __m512i sa[G], sb[G];
#pragma GCC unroll 8
    for (int i = 0; i < G; ++i) sa[i] = sb[i] = _mm512_setzero_si512();
    for (; v + 64 <= end; v += 64) {
      const __m512i wa = _mm512_loadu_si512(w + v), wb = _mm512_loadu_si512(w + v + 32);
#pragma GCC unroll 8
      for (int i = 0; i < G; ++i) {
        sa[i] = _mm512_dpwssd_epi32(sa[i], wa, _mm512_loadu_si512(xs[i] + v));
        sb[i] = _mm512_dpwssd_epi32(sb[i], wb, _mm512_loadu_si512(xs[i] + v + 32));
      }
    }
    if (v < end) {  // one whole vector left in the window
      const __m512i wa = _mm512_loadu_si512(w + v);
#pragma GCC unroll 8
      for (int i = 0; i < G; ++i) sa[i] = _mm512_dpwssd_epi32(sa[i], wa, _mm512_loadu_si512(xs[i] + v));
      v += 32;
    } else if (v == whole && v < n) {  // the masked tail
      const __mmask32 m = (1u << (n - v)) - 1;
      const __m512i wt = _mm512_maskz_loadu_epi16(m, w + v);
#pragma GCC unroll 8
      for (int i = 0; i < G; ++i) sb[i] = _mm512_dpwssd_epi32(sb[i], wt, _mm512_maskz_loadu_epi16(m, xs[i] + v));
      v = n;
    }
#pragma GCC unroll 8
    for (int i = 0; i < G; ++i) {
      wide[i] = _mm512_add_epi64(wide[i], _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sa[i])));
      wide[i] = _mm512_add_epi64(wide[i], _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sa[i], 1)));
      wide[i] = _mm512_add_epi64(wide[i], _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sb[i])));
      wide[i] = _mm512_add_epi64(wide[i], _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sb[i], 1)));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < G; ++i) sums[i] = _mm512_reduce_add_epi64(wide[i]);
}

// sum + p, in sum's register. With the intrinsic GCC adds into the
// product's register and copies the result back every step (8 copies a
// step in the 4 x 2 tile).
__attribute__((target("avx2"))) inline __m256i AddInPlace(__m256i sum, __m256i p) {
  asm("vpaddd %1, %0, %0" : "+x"(sum) : "x"(p));
  return sum;
}

// A vector loaded into a register of its own: GCC would fold it into each
// pair-sum step that uses it, one load per step instead of one in all.
__attribute__((target("avx2"))) inline __m256i LoadOnce(const int16_t* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  asm("" : "+x"(v));
  return v;
}

// Vector steps v to end of U units against F frames into the 32-bit lanes
// s[u * F + f]: each weight vector feeds F pair-sum steps and each frame
// vector U.
template <int U, int F>
__attribute__((target("avx2"))) inline void StepsAvx2(const int16_t* const* w, const int16_t* const* x, uint64_t v,
                                                      uint64_t end, __m256i* s) {
  for (; v < end; v += 16) {
    __m256i wv[U];
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) wv[u] = LoadOnce(w[u] + v);
#pragma GCC unroll 4
    for (int f = 0; f < F; ++f) {
      const __m256i xv = LoadOnce(x[f] + v);
#pragma GCC unroll 4
      for (int u = 0; u < U; ++u) s[u * F + f] = AddInPlace(s[u * F + f], _mm256_madd_epi16(wv[u], xv));
    }
  }
}

// 32-bit lanes into 64-bit pairs: lane i + 4 beside lane i.
__attribute__((target("avx2"))) inline __m256i Widen(__m256i s) {
  return _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(s)),
                          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(s, 1)));
}

// U units against F frames over nv values (a multiple of the vector width):
// the U x F 32-bit lanes stay in registers for `steps` vector steps at most,
// then go into 64 bits. sums[u * F + f] is the sum of unit u and frame f.
template <int U, int F>
__attribute__((target("avx2"))) void TileAvx2(const int16_t* const* w, const int16_t* const* x, uint64_t nv,
                                              uint64_t steps, int64_t* sums) {
  constexpr int N = U * F;
  __m256i wide[N];
  if (nv <= steps * 16) {
    // One run: no 64-bit sums beside the lanes, which would not fit in the
    // registers with them.
    __m256i s[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = _mm256_setzero_si256();
    StepsAvx2<U, F>(w, x, 0, nv, s);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) wide[i] = Widen(s[i]);
  } else {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) wide[i] = _mm256_setzero_si256();
    for (uint64_t v = 0; v < nv;) {
      const uint64_t end = std::min(nv, v + steps * 16);
      __m256i s[N];
#pragma GCC unroll 8
      for (int i = 0; i < N; ++i) s[i] = _mm256_setzero_si256();
      StepsAvx2<U, F>(w, x, v, end, s);
      v = end;
#pragma GCC unroll 8
      for (int i = 0; i < N; ++i) wide[i] = _mm256_add_epi64(wide[i], Widen(s[i]));
    }
  }
  // Four totals at a time: pairs of lanes, then the 128-bit halves.
  int i = 0;
  for (; i + 4 <= N; i += 4) {
    const __m256i a = _mm256_add_epi64(_mm256_unpacklo_epi64(wide[i], wide[i + 1]),
                                       _mm256_unpackhi_epi64(wide[i], wide[i + 1]));
    const __m256i b = _mm256_add_epi64(_mm256_unpacklo_epi64(wide[i + 2], wide[i + 3]),
                                       _mm256_unpackhi_epi64(wide[i + 2], wide[i + 3]));
    const __m256i r = _mm256_add_epi64(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), r);
  }
  for (; i < N; ++i) sums[i] = Sum64(wide[i], _mm256_setzero_si256());
}

using TileFn = void (*)(const int16_t* const*, const int16_t* const*, uint64_t, uint64_t, int64_t*);
// Units and frames a tile at most: 8 lanes, 4 weight vectors, a frame vector
// and a product of the 16 registers, none spilled; each frame vector feeds 4
// pair-sum steps and each weight vector 2.
constexpr int kTileUnits = 4, kTileFrames = 2;
const TileFn kTiles[kTileUnits][kTileFrames] = {
    {TileAvx2<1, 1>, TileAvx2<1, 2>},
    {TileAvx2<2, 1>, TileAvx2<2, 2>},
    {TileAvx2<3, 1>, TileAvx2<3, 2>},
    {TileAvx2<4, 1>, TileAvx2<4, 2>},
};

__attribute__((target("avx2"))) void ProductInt16Avx2(Matrix& out, const Int16Matrix& W, const Int16Matrix& in) {
  const uint64_t T = in.cols, J = W.cols, K = in.rows;
  int64_t acc[kFrameBlock][kUnitBlock];
  int32_t max_x[kFrameBlock];
  for (uint64_t t0 = 0; t0 < T; t0 += kFrameBlock) {
    const uint64_t nt = std::min(kFrameBlock, T - t0);
    for (uint64_t j0 = 0; j0 < J; j0 += kUnitBlock) {
      const uint64_t nj = std::min(kUnitBlock, J - j0);
      for (uint64_t t = 0; t < nt; ++t) std::fill(acc[t], acc[t] + nj, int64_t{0});
      for (uint64_t k0 = 0; k0 < K; k0 += kInnerBlockInt16) {
        const uint64_t nk = std::min(kInnerBlockInt16, K - k0);
        const uint64_t nv = nk / 16 * 16;
        int32_t max_all = 0;
        for (uint64_t t = 0; t < nt; ++t) max_all = std::max(max_all, max_x[t] = MaxAbs16(in.col(t0 + t) + k0, nk));
        // Below 32768 a lane holds at least one step of any weights. With
        // one frame a scan of the weights would cost about as much as the
        // product, so it takes that bound; several frames share the scan.
        const bool scan = nt > 1 || max_all >= 32768;
        for (uint64_t j = 0; j < nj; j += kTileUnits) {
          const int nu = static_cast<int>(std::min<uint64_t>(kTileUnits, nj - j));
          const int16_t* w[kTileUnits];
          for (int u = 0; u < nu; ++u) w[u] = W.col(j0 + j + u) + k0;
          // The tile's loudest unit bounds all of its units; the scan also
          // brings the tile's weights into the first-level cache for its
          // frames.
          const int64_t mw = scan ? MaxAbs16(w, nu, nk) : 32768;
          for (uint64_t t = 0; t < nt; t += kTileFrames) {
            const int nf = static_cast<int>(std::min<uint64_t>(kTileFrames, nt - t));
            const int16_t* x[kTileFrames];
            int64_t mx = 0;
            for (int f = 0; f < nf; ++f) {
              x[f] = in.col(t0 + t + f) + k0;
              mx = std::max<int64_t>(mx, max_x[t + f]);
            }
            // One step adds to each 32-bit lane a pair sum of at most
            // 2 mw mx.
            const int64_t bound = 2 * mw * mx;
            if (bound == 0) continue;
            if (bound > INT32_MAX) {
              for (int u = 0; u < nu; ++u)
                for (int f = 0; f < nf; ++f) acc[t + f][j + u] += ScalarDot16(w[u], x[f], nk);
              continue;
            }
            // All nv / 16 steps in one run needs no division (bound below
            // 2^31, nv / 16 at most 256: the product fits).
            const uint64_t all = nv / 16;
            const uint64_t steps =
                static_cast<uint64_t>(bound) * all <= INT32_MAX ? all : static_cast<uint64_t>(INT32_MAX / bound);
            int64_t sums[kTileUnits * kTileFrames];
            kTiles[nu - 1][nf - 1](w, x, nv, steps, sums);
            for (int u = 0; u < nu; ++u)
              for (int f = 0; f < nf; ++f) acc[t + f][j + u] += sums[u * nf + f];
            if (nv < nk)
              for (int u = 0; u < nu; ++u)
                for (int f = 0; f < nf; ++f) acc[t + f][j + u] += ScalarDot16(w[u] + nv, x[f] + nv, nk - nv);
          }
        }
      }
      for (uint64_t t = 0; t < nt; ++t) {
        const float f = W.scale * in.scale;
        float* o = out.col(t0 + t) + j0;
        for (uint64_t j = 0; j < nj; ++j) o[j] += static_cast<float>(acc[t][j]) * f;
      }
    }
  }
}

__attribute__((target("avx512f,avx512bw,avx2"))) int32_t MaxAbs16Wide(const int16_t* v, uint64_t n) {
  __m512i hi = _mm512_setzero_si512(), lo = hi;
  uint64_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m512i x = _mm512_loadu_si512(v + k);
    hi = _mm512_max_epi16(hi, x);
    lo = _mm512_min_epi16(lo, x);
  }
  const __m512i h32 = _mm512_max_epi32(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(hi)),
                                       _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(hi, 1)));
  const __m512i l32 = _mm512_min_epi32(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(lo)),
                                       _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(lo, 1)));
  int32_t m = std::max(_mm512_reduce_max_epi32(h32), -_mm512_reduce_min_epi32(l32));
  for (; k < n; ++k) m = std::max(m, std::abs(static_cast<int32_t>(v[k])));
  return m;
}

// The largest magnitude over g columns of n values, one reduction for all.
__attribute__((target("avx512f,avx512bw,avx2"))) int32_t MaxAbs16Columns(const int16_t* const* v, int g, uint64_t n) {
  __m512i hi = _mm512_setzero_si512(), lo = hi;
  const uint64_t whole = n / 32 * 32;
  const __mmask32 tail = n > whole ? static_cast<__mmask32>((1u << (n - whole)) - 1) : 0;
  for (int i = 0; i < g; ++i) {
    for (uint64_t k = 0; k < whole; k += 32) {
      const __m512i x = _mm512_loadu_si512(v[i] + k);
      hi = _mm512_max_epi16(hi, x);
      lo = _mm512_min_epi16(lo, x);
    }
    if (tail) {
      const __m512i x = _mm512_maskz_loadu_epi16(tail, v[i] + whole);
      hi = _mm512_max_epi16(hi, x);
      lo = _mm512_min_epi16(lo, x);
    }
  }
  const __m512i h32 = _mm512_max_epi32(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(hi)),
                                       _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(hi, 1)));
  const __m512i l32 = _mm512_min_epi32(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(lo)),
                                       _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(lo, 1)));
  return std::max(_mm512_reduce_max_epi32(h32), -_mm512_reduce_min_epi32(l32));
}

// The same with AVX-512 VNNI: one vpdpwssd adds 16 pair sums a step.
__attribute__((target("avx512f,avx512bw,avx512vnni,avx2"))) void ProductInt16Vnni(Matrix& out, const Int16Matrix& W,
                                                                                  const Int16Matrix& in) {
  const uint64_t T = in.cols, J = W.cols, K = in.rows;
  int64_t acc[kFrameBlock][kUnitBlock];
  int32_t max_x[kFrameBlock];
  constexpr int kGroup = 8;
  for (uint64_t t0 = 0; t0 < T; t0 += kFrameBlock) {
    const uint64_t nt = std::min(kFrameBlock, T - t0);
    for (uint64_t j0 = 0; j0 < J; j0 += kUnitBlock) {
      const uint64_t nj = std::min(kUnitBlock, J - j0);
      for (uint64_t t = 0; t < nt; ++t) std::fill(acc[t], acc[t] + nj, int64_t{0});
      for (uint64_t k0 = 0; k0 < K; k0 += kInnerBlockInt16) {
        const uint64_t nk = std::min(kInnerBlockInt16, K - k0);
        int32_t max_all = 0;
        for (uint64_t t = 0; t < nt; ++t)
          max_all = std::max(max_all, max_x[t] = MaxAbs16Wide(in.col(t0 + t) + k0, nk));
        const bool any_weight = max_all < 32768;
        if (nt < kGroup) {
          // Few frames: eight units share each frame's loads instead.
          for (uint64_t j = 0; j < nj; j += kGroup) {
            const int g = static_cast<int>(std::min<uint64_t>(kGroup, nj - j));
            const int16_t* w[kGroup];
            for (int i = 0; i < g; ++i) w[i] = W.col(j0 + j + i) + k0;
            const int64_t max_w = any_weight ? 32768 : MaxAbs16Columns(w, g, nk);
            for (uint64_t t = 0; t < nt; ++t) {
              const int16_t* x = in.col(t0 + t) + k0;
              const int64_t bound = 2 * max_w * max_x[t];
              if (bound == 0) continue;
              if (bound > INT32_MAX) {
                for (int i = 0; i < g; ++i) acc[t][j + i] += ScalarDot16(w[i], x, nk);
                continue;
              }
              const uint64_t steps = static_cast<uint64_t>(INT32_MAX / bound);
              int64_t sums[kGroup];
              switch (g) {
                case 8: DotsVnni<8>(x, w, nk, steps, sums); break;
                case 7: DotsVnni<7>(x, w, nk, steps, sums); break;
                case 6: DotsVnni<6>(x, w, nk, steps, sums); break;
                case 5: DotsVnni<5>(x, w, nk, steps, sums); break;
                case 4: DotsVnni<4>(x, w, nk, steps, sums); break;
                case 3: DotsVnni<3>(x, w, nk, steps, sums); break;
                case 2: DotsVnni<2>(x, w, nk, steps, sums); break;
                default: DotsVnni<1>(x, w, nk, steps, sums); break;
              }
              for (int i = 0; i < g; ++i) acc[t][j + i] += sums[i];
            }
          }
          continue;
        }
        for (uint64_t j = 0; j < nj; ++j) {
          const int16_t* w = W.col(j0 + j) + k0;
          const int64_t max_w = any_weight ? 32768 : MaxAbs16Wide(w, nk);
          for (uint64_t t = 0; t < nt; t += kGroup) {
            const int g = static_cast<int>(std::min<uint64_t>(kGroup, nt - t));
            const int16_t* x[kGroup];
            int64_t max_in = 0;
            for (int i = 0; i < g; ++i) {
              x[i] = in.col(t0 + t + i) + k0;
              max_in = std::max<int64_t>(max_in, max_x[t + i]);
            }
            const int64_t bound = 2 * max_w * max_in;
            if (bound == 0) continue;
            if (bound > INT32_MAX) {
              for (int i = 0; i < g; ++i) acc[t + i][j] += ScalarDot16(w, x[i], nk);
              continue;
            }
            const uint64_t steps = static_cast<uint64_t>(INT32_MAX / bound);
            int64_t sums[kGroup];
            switch (g) {
              case 8: DotsVnni<8>(w, x, nk, steps, sums); break;
              case 7: DotsVnni<7>(w, x, nk, steps, sums); break;
              case 6: DotsVnni<6>(w, x, nk, steps, sums); break;
              case 5: DotsVnni<5>(w, x, nk, steps, sums); break;
              case 4: DotsVnni<4>(w, x, nk, steps, sums); break;
              case 3: DotsVnni<3>(w, x, nk, steps, sums); break;
              case 2: DotsVnni<2>(w, x, nk, steps, sums); break;
              default: DotsVnni<1>(w, x, nk, steps, sums); break;
            }
            for (int i = 0; i < g; ++i) acc[t + i][j] += sums[i];
          }
        }
      }
      for (uint64_t t = 0; t < nt; ++t) {
        const float f = W.scale * in.scale;
        float* o = out.col(t0 + t) + j0;
        for (uint64_t j = 0; j < nj; ++j) o[j] += static_cast<float>(acc[t][j]) * f;
      }
    }
  }
}

bool HasVnni() {
  static const bool has = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
  return has;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

namespace internal {

bool Supports(Isa isa) {
  switch (isa) {
    case Isa::kScalar:
      return true;
    case Isa::kAvx2:
      return HasAvx2();
    case Isa::kAvx512Vnni:
      return HasVnni() && HasAvx2();
  }
  return false;
}

void AccumulateProduct(Matrix& out, const Matrix& W, const Matrix& in, Isa isa) {
  if (in.cols == 0 || W.cols == 0) return;
  // The float kernel has no AVX-512 form: it runs the AVX2 one there.
  if (isa != Isa::kScalar && HasAvx2())
    ProductAvx2(out, W, in);
  else
    ProductScalar(out, W, in);
}

void AccumulateProductInt16(Matrix& out, const Int16Matrix& W, const Int16Matrix& in, Isa isa) {
  if (in.cols == 0 || W.cols == 0) return;
  if (isa == Isa::kAvx512Vnni && Supports(isa))
    ProductInt16Vnni(out, W, in);
  else if (isa != Isa::kScalar && HasAvx2())
    ProductInt16Avx2(out, W, in);
  else
    ProductInt16Scalar(out, W, in);
}

}  // namespace internal

namespace {
internal::Isa Best() {
  static const internal::Isa best = internal::Supports(internal::Isa::kAvx512Vnni) ? internal::Isa::kAvx512Vnni
                                    : internal::Supports(internal::Isa::kAvx2)      ? internal::Isa::kAvx2
                                                                                    : internal::Isa::kScalar;
  return best;
}
}  // namespace

void AccumulateProduct(Matrix& out, const Matrix& W, const Matrix& in) {
  internal::AccumulateProduct(out, W, in, Best());
}

void AccumulateProductInt16(Matrix& out, const Int16Matrix& W, const Int16Matrix& in) {
  internal::AccumulateProductInt16(out, W, in, Best());
}

void AccumulateProductInt16Plain(Matrix& out, const Int16Matrix& W, const Int16Matrix& in) {
  for (uint64_t j = 0; j < W.cols; ++j) {
    const int16_t* w = W.col(j);
    for (uint64_t t = 0; t < in.cols; ++t) {
      const int16_t* x = in.col(t);
      int64_t s = 0;
      for (uint64_t k = 0; k < W.rows; ++k) s += static_cast<int32_t>(w[k]) * static_cast<int32_t>(x[k]);
      out.at(j, t) += (static_cast<float>(s) * W.scale) * in.scale;
    }
  }
}

void Quantize(Int16Matrix& dst, const Matrix& src, int shift) {
  float m = 0.0f;
  for (uint64_t c = 0; c < src.cols; ++c) {
    for (uint64_t r = 0; r < src.rows; ++r) {
      const float x = src.at(r, c);
      m = std::max(m, x);
      m = std::max(m, -x);
    }
  }
  const float range = m * std::ldexp(1.0f, shift);
  const float scale = range / (static_cast<float>(dst.level) + 0.5f);
  dst.range = range;
  dst.scale = scale;
  dst.Resize(src.rows, src.cols);
  const int32_t top = dst.level;
  const int32_t bottom = -(top + 1);
  for (uint64_t c = 0; c < dst.cols; ++c) {
    int16_t* q = dst.col(c);
    if (m == 0.0f) {
      std::fill(q, q + dst.rows, int16_t{0});
      continue;
    }
    const float inv = 1.0f / scale;
    for (uint64_t r = 0; r < dst.rows; ++r) {
      const float v = std::roundf(src.at(r, c) * inv);
      int32_t stored;
      if (std::isnan(v))
        stored = 0;
      else if (v < static_cast<float>(bottom))
        stored = bottom;
      else if (v > static_cast<float>(top))
        stored = top;
      else
        stored = static_cast<int32_t>(v);
      q[r] = static_cast<int16_t>(stored);
    }
  }
}

void Dequantize(Matrix& out, const Int16Matrix& in) {
  out.Resize(in.rows, in.cols);
  for (uint64_t c = 0; c < out.cols; ++c)
    for (uint64_t r = 0; r < out.rows; ++r) out.at(r, c) = static_cast<float>(in.at(r, c)) * in.scale;
}

void AddMulElementsInt16(Matrix& out, const Int16Matrix& a, const Int16Matrix& b) {
  const float f = a.scale * b.scale;
  for (uint64_t c = 0; c < out.cols; ++c)
    for (uint64_t r = 0; r < out.rows; ++r)
      out.at(r, c) += static_cast<float>(static_cast<int32_t>(a.at(r, c)) * static_cast<int32_t>(b.at(r, c))) * f;
}

void MulElementsAccumulate(Matrix& out, const Matrix& a, const Matrix& b, float beta) {
  for (uint64_t c = 0; c < out.cols; ++c)
    for (uint64_t r = 0; r < out.rows; ++r) out.at(r, c) = a.at(r, c) * b.at(r, c) + out.at(r, c) * beta;
}

}  // namespace vela::speech
