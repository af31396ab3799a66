/*
 * Computes window samples from closed formulas, one sample at a time. One function picks the
 * formula by name, works in double and sizes the caller's vector; the other picks it by number,
 * works in single precision and fills memory the caller has already sized. Both settle the kind
 * and the short lengths before their loop, because the symmetric formulas divide by n - 1.
 */
#include "speech/window.h"

#include <cmath>

#include "speech/toolkit_log.h"

namespace vela::speech {

void FeatureWindowFunction(const std::string& type, int32_t n, std::vector<float>* window) {
  enum { kHanning, kHamming, kPovey, kRectangular } kind;
  if (type == "hanning") {
    kind = kHanning;
  } else if (type == "hamming") {
    kind = kHamming;
  } else if (type == "povey") {
    kind = kPovey;
  } else if (type == "rectangular") {
    kind = kRectangular;
  } else {
    // Raised before `window` is touched, so the caller's vector keeps its contents.
    SPEECH_FAIL("FeatureWindowFunction", "Invalid window type " << type);
  }
  // A negative n must not reach assign, where it would convert to a huge size; it gives an empty
  // vector, as 0 does.
  window->assign(n > 0 ? n : 0, 1.0f);
  // One sample has no span to divide: its window is [1].
  if (n < 2) return;
  const double m = n - 1;
  for (int32_t i = 0; i < n; ++i) {
    // x spans 0 to 2 pi with both ends included: for n = 5, hanning gives 0, 0.5, 1, 0.5, 0, and
    // povey's second value is 0.5 to the power 0.85, about 0.555.
    const double x = 2.0 * M_PI * static_cast<float>(i) / m;
    double v = 1.0;
    switch (kind) {
      case kHanning:
        v = 0.5 - 0.5 * std::cos(x);
        break;
      case kHamming:
        v = 0.54 - 0.46 * std::cos(x);
        break;
      case kPovey:
        v = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
        break;
      case kRectangular:
        break;
    }
    (*window)[i] = static_cast<float>(v);
  }
}

int32_t MakeWindow(float* values, int32_t n, int32_t type) {
  // The type is judged before the length, so an unknown type is reported even when n is 0.
  if (type < kRectangularWindow || type > kSqrtPeriodicHann) return kUnknownWindowType;
  if (n <= 0) return kWindowMade;
  // Every other formula divides by n - 1.
  if (n == 1) {
    values[0] = 1.0f;
    return kWindowMade;
  }
  const float a = 6.2831855f / static_cast<float>(n - 1), b = static_cast<float>(n - 1) / 2.0f;
  // Dividing by n leaves out the closing zero: n = 4 gives 0, 0.707, 1, 0.707, and the next period
  // would begin with the 0.
  const float c = static_cast<float>(2.0 * M_PI / n);
  for (int32_t i = 0; i < n; ++i) {
    // r runs from -1 to 1 with 0 at the centre: for n = 5, b is 2 and sample 1 has r = -0.5, so
    // the triangle gives 0.5 and Welch 0.75.
    const float x = static_cast<float>(i), ai = a * x, r = (x - b) / b;
    float v = 1.0f;
    switch (type) {
      case kTriangularWindow:
        v = 1.0f - std::fabs(r);
        break;
      case kHannWindow:
        v = 0.5f - 0.5f * std::cos(ai);
        break;
      case kWelchWindow:
        v = 1.0f - r * r;
        break;
      case kHammingWindow:
        v = 0.54347825f - 0.45652175f * std::cos(ai);
        break;
      case kExactBlackmanWindow:
        v = 0.4265907f - 0.49656063f * std::cos(ai) + 0.07684867f * std::cos(2.0f * ai);
        break;
      case kNuttallWindow:
        v = 0.355768f - 0.487396f * std::cos(ai) + 0.144232f * std::cos(2.0f * ai) - 0.012604f * std::cos(3.0f * ai);
        break;
      case kBlackmanNuttallWindow:
        v = 0.363581f - 0.4891775f * std::cos(ai) + 0.1365995f * std::cos(2.0f * ai) -
            0.0106411f * std::cos(3.0f * ai);
        break;
      case kBlackmanHarrisWindow:
        v = 0.35875f - 0.48829f * std::cos(ai) + 0.14128f * std::cos(2.0f * ai) - 0.01168f * std::cos(3.0f * ai);
        break;
      case kSqrtPeriodicHann:
        v = std::sqrt(0.5f - 0.5f * std::cos(x * c));
        break;
      // kRectangularWindow has no case of its own and keeps v = 1.
      default:
        break;
    }
    values[i] = v;
  }
  return kWindowMade;
}

}  // namespace vela::speech
