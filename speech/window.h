// Analysis windows of the filterbank's frames.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vela::speech {

// `n` values of "hanning" (0.5 - 0.5 cos x), "hamming" (0.54 - 0.46 cos x),
// "povey" (hanning to the power 0.85) or "rectangular" (1), x = 2 pi i/(n-1);
// a window of one sample is [1]. Another type is the Error
// "Invalid window type <type>".
void FeatureWindowFunction(const std::string& type, int32_t n, std::vector<float>* window);

}  // namespace vela::speech
