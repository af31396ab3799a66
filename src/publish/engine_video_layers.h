// VideoLayerList: the resolutions a remote camera stream offers (the video
// part of its subscription capabilities) and the choice of the layer and the
// resolution level to ask the media server for, given a wanted camera stream
// type (1 highest quality to 4 lowest).
//
// Quality levels are pixel ranges: a resolution belongs to a stream type when
// lower < width x height <= upper. Pixel counts are 64-bit products that
// saturate at UINT64_MAX instead of wrapping, so absurd sizes sent by a
// server sort last and belong to no level.
//
// Plain value type, no locking: one thread uses one list. The static tables
// are immutable and may be read from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sdk/base/streams/stream.h"

namespace vela::rtc {

class VideoLayerList {
 public:
  using Layer = zuv::base::VideoResolution;

  // Largest pixel count of any level (type 1's upper bound).
  static constexpr uint64_t kMaxLevelPixels = 2764800;
  // The resolution level that asks the media server for its highest layer.
  static constexpr int kHighestResolutionLevel = 4;

  VideoLayerList() = default;
  explicit VideoLayerList(std::vector<Layer> layers) : layers_(std::move(layers)) {}

  // width x height, saturating at UINT64_MAX.
  static uint64_t Pixels(const Layer& layer);
  // True when `pixels` lies in the stream type's range; false for a type
  // outside 1..4.
  static bool InRange(int type, uint64_t pixels);
  // Exclusive lower bound of the type's range; 0 for a type outside 1..4.
  static uint64_t LowerBound(int type);
  // The stream type whose range holds `pixels`; 0 when none does.
  static int TypeForPixels(uint64_t pixels);
  // Stream type 1 -> resolution level 4, 2 -> 3, 3 -> 2, 4 -> 1, else 0.
  static int ResolutionLevelForType(int type);

  // Ascending by pixel count; equal counts keep their order; duplicates stay.
  void Sort();
  // Index of the layer to subscribe for `type` in the sorted list: the first
  // layer in the type's range, else the largest one below it, else 0. An
  // empty list, a type outside 1..4 or a smallest layer above every level
  // give 0 (callers check for an empty list before indexing).
  size_t IndexForQuality(int type) const;
  // Resolution level for `type`: when the largest layer is below the type's
  // range, the level of the type that layer belongs to (the type stays when
  // it belongs to none); otherwise the type's own level.
  int QualityForLayer(int type) const;
  // Level of a camera request: QualityForLayer, except that a highest
  // resolution level `highest` above 0 (from the stream's capabilities)
  // gives the smaller of `highest` and the type's own level. A value of 0
  // or below means the stream names no highest level.
  int ResolutionLevel(int type, int highest) const;

  bool empty() const { return layers_.empty(); }
  size_t size() const { return layers_.size(); }
  const Layer& operator[](size_t index) const { return layers_[index]; }
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  std::vector<Layer> layers_;
};

}  // namespace vela::rtc
