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
    SPEECH_FAIL("FeatureWindowFunction", "Invalid window type " << type);
  }
  window->assign(n > 0 ? n : 0, 1.0f);
  // One sample has no span to divide: its window is [1].
  if (n < 2) return;
  const double m = n - 1;
  for (int32_t i = 0; i < n; ++i) {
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

}  // namespace vela::speech
