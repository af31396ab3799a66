#include "src/publish/engine_video_layers.h"

#include <algorithm>
#include <limits>

namespace vela::rtc {

namespace {

struct PixelRange {
  int type;
  uint64_t lower;  // exclusive
  uint64_t upper;  // inclusive
};

// The lower bounds are one above the next level's upper bound, so the counts
// 1228801, 307201 and 76801 belong to no level.
constexpr PixelRange kRanges[] = {
    {1, 1228801, 2764800},
    {2, 307201, 1228800},
    {3, 76801, 307200},
    {4, 0, 76800},
};

const PixelRange* RangeOf(int type) {
  for (const PixelRange& range : kRanges) {
    if (range.type == type)
      return &range;
  }
  return nullptr;
}

}  // namespace

uint64_t VideoLayerList::Pixels(const Layer& layer) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(layer.width, layer.height, &product))
    return std::numeric_limits<uint64_t>::max();
  return product;
}

bool VideoLayerList::InRange(int type, uint64_t pixels) {
  const PixelRange* range = RangeOf(type);
  return range && pixels > range->lower && pixels <= range->upper;
}

uint64_t VideoLayerList::LowerBound(int type) {
  const PixelRange* range = RangeOf(type);
  return range ? range->lower : 0;
}

int VideoLayerList::TypeForPixels(uint64_t pixels) {
  for (int type = 1; type <= 4; ++type) {
    if (InRange(type, pixels))
      return type;
  }
  return 0;
}

int VideoLayerList::ResolutionLevelForType(int type) {
  return type >= 1 && type <= 4 ? 5 - type : 0;
}

void VideoLayerList::Sort() {
  std::stable_sort(layers_.begin(), layers_.end(),
                   [](const Layer& a, const Layer& b) { return Pixels(a) < Pixels(b); });
}

size_t VideoLayerList::IndexForQuality(int type) const {
  if (layers_.empty() || !RangeOf(type))
    return 0;
  if (Pixels(layers_.front()) > kMaxLevelPixels)
    return 0;
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (InRange(type, Pixels(layers_[i])))
      return i;
  }
  // Nothing in range: the largest layer below it.
  const uint64_t lower = LowerBound(type);
  for (size_t i = layers_.size(); i-- > 0;) {
    if (Pixels(layers_[i]) < lower)
      return i;
  }
  return 0;
}

int VideoLayerList::QualityForLayer(int type) const {
  if (!RangeOf(type))
    return 0;
  if (!layers_.empty()) {
    uint64_t largest = 0;
    for (const Layer& layer : layers_)
      largest = std::max(largest, Pixels(layer));
    if (largest < LowerBound(type)) {
      const int lowered = TypeForPixels(largest);
      if (lowered != 0)
        type = lowered;
    }
  }
  return ResolutionLevelForType(type);
}

int VideoLayerList::ResolutionLevel(int type, int highest) const {
  if (highest > 0)
    return std::min(highest, ResolutionLevelForType(type));
  return QualityForLayer(type);
}

}  // namespace vela::rtc
