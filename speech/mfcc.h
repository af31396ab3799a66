// Cepstra from log filterbank frames: the orthonormal DCT-II and the
// sinusoidal lifter. A DCT row is one contiguous Matrix column.
#pragma once

#include <stdint.h>

#include <vector>

#include "speech/feature_options.h"
#include "speech/matrix.h"

namespace vela::speech {

// Fills the square `m` (side K >= 1, else ToolkitAssert): column k holds DCT
// row k, sqrt(1/K) for k = 0, else sqrt(2/K) cos(pi/K (n + 0.5) k).
void BuildDctMatrix(Matrix* m);
// c[i] = 1 + 0.5 Q sin(pi i/Q) for the c->size() values.
void BuildLifterCoefficients(std::vector<float>* c, float q);

class MfccComputer {
 public:
  // `input_dim` log filterbank values a frame; with `use_energy` the last is
  // the log energy, which becomes the first cepstrum. Refused with an Error
  // naming the option: num-ceps below 1 or above the mel bins, a lifter that
  // is not finite.
  MfccComputer(const MfccOptions& opts, int32_t input_dim, bool use_energy);

  int32_t Dim() const { return opts_.num_ceps; }
  int32_t InputDim() const { return input_dim_; }
  // Column c of the transform is the weights of cepstrum c over the input.
  const Matrix& transform() const { return transform_; }
  const std::vector<float>& lifter() const { return lifter_; }

  // `frames`: InputDim() rows, one frame a column; `out` is resized to Dim()
  // rows by as many columns.
  void Compute(const Matrix& frames, Matrix* out) const;
  // Multiplies row j of every column by lifter value j ("lifter_coeffs
  // length mismatch" when the rows differ from the lifter's length).
  void MulMfccElements(Matrix* out) const;

 private:
  MfccOptions opts_;
  int32_t input_dim_;
  Matrix transform_;
  std::vector<float> lifter_;
};

}  // namespace vela::speech
