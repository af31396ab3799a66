/*
 * Turns log filterbank frames into cepstra with one matrix product, followed by an optional
 * scaling of each cepstrum. The constructor checks the options, copies the leading DCT rows into
 * transform_ and fills lifter_ only for a nonzero lifter, so an empty lifter_ tells Compute to
 * skip the scaling.
 */
#include "speech/mfcc.h"

#include <cmath>

#include "speech/toolkit_log.h"

namespace vela::speech {

void BuildDctMatrix(Matrix* m) {
  const uint64_t k = m->rows;
  ToolkitAssert(k >= 1 && m->cols == k);
  // The two scales give each DCT row unit length: for k = 4 the constant row is 0.5 four times and
  // the cosines are scaled by 0.7071.
  const double first = std::sqrt(1.0 / static_cast<double>(k));
  const double rest = std::sqrt(2.0 / static_cast<double>(k));
  for (uint64_t n = 0; n < k; ++n) m->at(n, 0) = static_cast<float>(first);
  for (uint64_t row = 1; row < k; ++row)
    for (uint64_t n = 0; n < k; ++n)
      m->at(n, row) = static_cast<float>(rest * std::cos(M_PI / static_cast<double>(k) * (n + 0.5) * row));
}

// With q = 22, entry 0 is 1 and entry 11 is 1 + 11 sin(pi/2) = 12. The formula divides by q, which
// the constructor avoids by not calling it for 0.
void BuildLifterCoefficients(std::vector<float>* c, float q) {
  for (size_t i = 0; i < c->size(); ++i)
    (*c)[i] = static_cast<float>(1.0 + 0.5 * q * std::sin(M_PI * static_cast<double>(i) / q));
}

MfccComputer::MfccComputer(const MfccOptions& opts, int32_t input_dim, bool use_energy)
    : opts_(opts), input_dim_(input_dim) {
  const int32_t bands = use_energy ? input_dim - 1 : input_dim;
  const int32_t ceps = opts.num_ceps;
  if (bands < 1) SPEECH_FAIL("MfccComputer", "num-mel-bins: " << bands << " mel bins for the cepstra");
  if (ceps < 1 || ceps > bands)
    SPEECH_FAIL("MfccComputer", "num-ceps " << ceps << " must be from 1 to the number of mel bins, " << bands);
  if (!std::isfinite(opts.cepstral_lifter))
    SPEECH_FAIL("MfccComputer", "cepstral-lifter " << opts.cepstral_lifter << " is not a finite number");
  Matrix dct(bands, bands);
  BuildDctMatrix(&dct);
  transform_.Resize(input_dim, ceps);
  // The copies below leave entries unset: with energy, the rest of column 0 and the last row of
  // the other columns must be zero, or bands and energy would mix.
  for (int32_t c = 0; c < ceps; ++c)
    for (int32_t k = 0; k < input_dim; ++k) transform_.at(k, c) = 0.0f;
  if (use_energy) {
    // The log energy takes the place of C0.
    transform_.at(bands, 0) = 1.0f;
    for (int32_t c = 1; c < ceps; ++c)
      for (int32_t k = 0; k < bands; ++k) transform_.at(k, c) = dct.at(k, c);
  } else {
    for (int32_t c = 0; c < ceps; ++c)
      for (int32_t k = 0; k < bands; ++k) transform_.at(k, c) = dct.at(k, c);
  }
  if (opts.cepstral_lifter != 0.0f) {
    lifter_.resize(ceps);
    BuildLifterCoefficients(&lifter_, opts.cepstral_lifter);
  }
}

void MfccComputer::Compute(const Matrix& frames, Matrix* out) const {
  ToolkitAssert(frames.rows == static_cast<uint64_t>(input_dim_));
  out->Resize(opts_.num_ceps, frames.cols);
  if (frames.cols == 0) return;
  MultiplyTransposed(*out, transform_, frames, 0.0f);
  if (!lifter_.empty()) MulMfccElements(out);
}

// Also callable from outside, hence its own length check before lifter_[j] is indexed.
void MfccComputer::MulMfccElements(Matrix* out) const {
  if (lifter_.size() != out->rows) SPEECH_FAIL("MulMfccElements", "lifter_coeffs length mismatch");
  for (uint64_t f = 0; f < out->cols; ++f) {
    float* column = out->col(f);
    for (uint64_t j = 0; j < out->rows; ++j) column[j] *= lifter_[j];
  }
}

}  // namespace vela::speech
