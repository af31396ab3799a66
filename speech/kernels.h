// The numeric kernels the layers share: the blocked float and 16-bit
// products, 16-bit quantisation and a few element-wise operations. None of
// them checks shapes: callers pass conforming matrices.
#pragma once

#include "speech/matrix.h"

namespace vela::speech {

// out(j, t) += sum over k < in.rows of in(k, t) × W(k, j), for every column t
// of `in` and j of `W`. Per element the sum is formed in a fixed order: frames
// in blocks of 16, units in blocks of 128, the inner index in blocks of 512;
// each block's partial sum runs over k upwards from 0 and the partial sums are
// added in order to an accumulator that starts at 0, which is then added to
// out(j, t). Vector lanes only ever hold different elements, so the result is
// that of the scalar loop bit for bit.
void AccumulateProduct(Matrix& out, const Matrix& W, const Matrix& in);

// The same product of two 16-bit matrices: out(j, t) += float(s) × f with s
// the exact integer sum of the stored products (64-bit accumulation) and
// f = W.scale × in.scale.
void AccumulateProductInt16(Matrix& out, const Int16Matrix& W, const Int16Matrix& in);
// Unblocked: out(j, t) += (float(s) × W.scale) × in.scale, s over W.rows.
void AccumulateProductInt16Plain(Matrix& out, const Int16Matrix& W, const Int16Matrix& in);

// dst from src with headroom 2^shift: range = max|x| × 2^shift,
// scale = range / (level + 0.5), stored = roundf(x / scale) clamped to
// [-(level + 1), level]; NaN is stored as 0, an all-zero src as zeros.
void Quantize(Int16Matrix& dst, const Matrix& src, int shift);
// out takes in's shape; every element is stored value × in.scale.
void Dequantize(Matrix& out, const Int16Matrix& in);
// out += float(a × b) × (a.scale × b.scale) over out's shape.
void AddMulElementsInt16(Matrix& out, const Int16Matrix& a, const Int16Matrix& b);
// out = a × b + out × beta over out's shape.
void MulElementsAccumulate(Matrix& out, const Matrix& a, const Matrix& b, float beta);

namespace internal {
// The instruction sets the products dispatch to (the best one the CPU has);
// tests run each on the same data.
enum class Isa { kScalar, kAvx2, kAvx512Vnni };
bool Supports(Isa isa);
void AccumulateProduct(Matrix& out, const Matrix& W, const Matrix& in, Isa isa);
void AccumulateProductInt16(Matrix& out, const Int16Matrix& W, const Int16Matrix& in, Isa isa);
}  // namespace internal

}  // namespace vela::speech
