// SimulcastRateAllocatorMk2: splits a sender's target bitrate among its
// simulcast streams. Every active stream gets at least its minimum, even when
// the minima add up to more than the target (nothing is switched off for lack
// of bitrate); what is above the minima is shared in proportion to the
// streams' maxima, a stream capped at its maximum leaving the rest to the
// streams after it. Only temporal layer 0 of each stream gets an entry, so it
// serves encoders that split a stream's rate themselves (H.264, single-layer
// AV1). With fewer than two streams the target is clamped to the codec's
// minimum and maximum.
//
// CreateEngineVideoBitrateAllocatorFactory: the engine's allocator factory,
// Mk2 for H.264 and single-layer AV1 and the release's allocators for the
// rest (VP8's temporal layers need a rate per layer).
//
// Threads: an allocator is used on its encoder's queue; the factory is
// stateless.
#pragma once

#include <memory>

#include "api/video/video_bitrate_allocator.h"
#include "api/video/video_bitrate_allocator_factory.h"
#include "api/video_codecs/video_codec.h"

namespace vela::media {

class SimulcastRateAllocatorMk2 : public webrtc::VideoBitrateAllocator {
 public:
  explicit SimulcastRateAllocatorMk2(const webrtc::VideoCodec& codec);
  ~SimulcastRateAllocatorMk2() override;
  SimulcastRateAllocatorMk2(const SimulcastRateAllocatorMk2&) = delete;
  SimulcastRateAllocatorMk2& operator=(const SimulcastRateAllocatorMk2&) = delete;

  // The frame rate plays no part.
  webrtc::VideoBitrateAllocation Allocate(webrtc::VideoBitrateAllocationParameters parameters) override;
  webrtc::VideoBitrateAllocation Allocate(uint32_t total_bitrate_bps) const;
  // The next allocation follows `codec`.
  void UpdateCodec(const webrtc::VideoCodec& codec);

 private:
  webrtc::VideoCodec codec_;
};

// Whether the engine's factory gives `codec` a Mk2 allocator.
bool UsesSimulcastRateAllocatorMk2(const webrtc::VideoCodec& codec);
std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> CreateEngineVideoBitrateAllocatorFactory();

}  // namespace vela::media
