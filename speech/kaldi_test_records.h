// Kaldi nnet1 binary pieces spelled out for the speech toolkit's tests.
#pragma once

#include <stdint.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace vela::speech::test {

inline std::string Tok(const std::string& t) { return t + " "; }

inline std::string Int(int32_t v) {
  std::string s(1, '\x04');
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

inline std::string Flt(float v) {
  std::string s(1, '\x04');
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

inline std::string Floats(std::initializer_list<float> values) {
  std::string s;
  for (float v : values) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

// "FM", R, C, then R rows of C values (row i: the weights of unit i).
inline std::string KMat(int32_t rows, int32_t cols, std::initializer_list<float> values) {
  return Tok("FM") + Int(rows) + Int(cols) + Floats(values);
}

inline std::string KVec(std::initializer_list<float> values) {
  return Tok("FV") + Int(static_cast<int32_t>(values.size())) + Floats(values);
}

inline std::string Component(const std::string& name, int32_t out, int32_t in, const std::string& record = "") {
  return Tok("<" + name + ">") + Int(out) + Int(in) + record;
}

inline std::string Net(std::initializer_list<std::string> components) {
  std::string s("\0B", 2);
  s += Tok("<Nnet>");
  for (const auto& c : components) s += c;
  return s + Tok("</Nnet>");
}

// An AffineTransform record of R units over C inputs with the four tags.
inline std::string AffineRecord(int32_t rows, int32_t cols, std::initializer_list<float> w,
                                std::initializer_list<float> b) {
  return Tok("<LearnRateCoef>") + Flt(1) + Tok("<BiasLearnRateCoef>") + Flt(1) + Tok("<MaxNorm>") + Flt(0) +
         Tok("<clip_gradient>") + Flt(0) + KMat(rows, cols, w) + KVec(b);
}

// n values scale × sin(seed + 1.7 i): distinct, signed, none 0.
inline std::vector<float> Wave(size_t n, float seed, float scale = 0.5f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(seed + 1.7f * static_cast<float>(i));
  return v;
}

inline std::string FloatsOf(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), 4 * values.size());
}

// "FM" / "FV" records of Wave values.
inline std::string KMatOf(int32_t rows, int32_t cols, float seed, float scale = 0.5f) {
  return Tok("FM") + Int(rows) + Int(cols) + FloatsOf(Wave(static_cast<size_t>(rows) * cols, seed, scale));
}

inline std::string KVecOf(int32_t n, float seed, float scale = 0.5f) {
  return Tok("FV") + Int(n) + FloatsOf(Wave(static_cast<size_t>(n), seed, scale));
}

// One direction of an LSTM record of n cells over d inputs: input and
// recurrent weights, bias, the pi, pf and po peepholes, and with p > 0 a
// projection to p values (the recurrent input is then p wide).
inline std::string LstmDirection(int32_t n, int32_t d, int32_t p, float seed) {
  std::string s = KMatOf(4 * n, d, seed) + KMatOf(4 * n, p ? p : n, seed + 1) + KVecOf(4 * n, seed + 2, 0.2f);
  for (int k = 0; k < 3; ++k) s += KVecOf(n, seed + 3 + k, 0.3f);
  if (p) s += KMatOf(p, n, seed + 6);
  return s;
}

}  // namespace vela::speech::test
