// Kaldi nnet1 binary pieces spelled out for the speech toolkit's tests.
#pragma once

#include <stdint.h>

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

}  // namespace vela::speech::test
