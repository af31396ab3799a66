// Analysis windows of the filterbank's frames and of the STFT stages. Plain
// functions, no state: any thread may call them.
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

// The STFT's window types of `MakeWindow`: symmetric over n points except
// kSqrtPeriodicHann, whose period is n.
enum WindowType : int32_t {
  kRectangularWindow = 0,
  kTriangularWindow = 1,
  kHannWindow = 2,
  kWelchWindow = 3,
  kHammingWindow = 4,  // a0 = 25/46
  kExactBlackmanWindow = 5,
  kNuttallWindow = 6,
  kBlackmanNuttallWindow = 7,
  kBlackmanHarrisWindow = 8,
  kSqrtPeriodicHann = 9,
};

enum MakeWindowResult : int32_t {
  kWindowMade = 0,
  kUnknownWindowType = -1,
};

// Fills values[0 .. n - 1] with the window of `type` in single precision
// (kWindowMade); a type outside 0 .. 9 is kUnknownWindowType and writes
// nothing; n <= 0 writes nothing (kWindowMade). A window of one point is [1].
int32_t MakeWindow(float* values, int32_t n, int32_t type);

}  // namespace vela::speech
