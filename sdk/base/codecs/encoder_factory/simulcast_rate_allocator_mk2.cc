/*
 * Computes one temporal-layer-0 rate per active stream in two passes, first summing the limits and
 * then handing out the bitrate in stream order, and chooses by codec whether the engine uses this
 * split or the built-in allocators. The public Allocate narrows the target to 32 bits and passes
 * it to the const overload, which depends only on codec_. Codec limits are in kbps and totals in
 * bps, hence the factors of 1000.
 */
#include "sdk/base/codecs/encoder_factory/simulcast_rate_allocator_mk2.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

namespace {

// Saturates instead of wrapping: 5000000000 becomes 4294967295.
uint32_t Bps(uint64_t bps) {
  return static_cast<uint32_t>(std::min<uint64_t>(bps, std::numeric_limits<uint32_t>::max()));
}

class EngineVideoBitrateAllocatorFactory : public webrtc::VideoBitrateAllocatorFactory {
 public:
  EngineVideoBitrateAllocatorFactory() : release_(webrtc::CreateBuiltinVideoBitrateAllocatorFactory()) {}

  std::unique_ptr<webrtc::VideoBitrateAllocator> CreateVideoBitrateAllocator(
      const webrtc::VideoCodec& codec) override {
    if (UsesSimulcastRateAllocatorMk2(codec)) return std::make_unique<SimulcastRateAllocatorMk2>(codec);
    return release_->CreateVideoBitrateAllocator(codec);
  }

 private:
  const std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> release_;
};

}  // namespace

SimulcastRateAllocatorMk2::SimulcastRateAllocatorMk2(const webrtc::VideoCodec& codec) : codec_(codec) {
  VELA_LOG_T(INFO) << "SimulcastRateAllocatorMk2 ctor";
}

SimulcastRateAllocatorMk2::~SimulcastRateAllocatorMk2() {
  VELA_LOG_T(INFO) << "SimulcastRateAllocatorMk2 dtor";
}

void SimulcastRateAllocatorMk2::UpdateCodec(const webrtc::VideoCodec& codec) {
  codec_ = codec;
}

webrtc::VideoBitrateAllocation SimulcastRateAllocatorMk2::Allocate(
    webrtc::VideoBitrateAllocationParameters parameters) {
  // A negative target is raised to 0 first; cast directly it would turn into a huge total and give
  // the streams their maxima.
  return Allocate(Bps(static_cast<uint64_t>(std::max<int64_t>(parameters.total_bitrate.bps(), 0))));
}

webrtc::VideoBitrateAllocation SimulcastRateAllocatorMk2::Allocate(uint32_t total) const {
  webrtc::VideoBitrateAllocation allocation;
  const size_t streams = std::min<size_t>(codec_.numberOfSimulcastStreams, webrtc::kMaxSimulcastStreams);
  if (streams < 2) {
    // The maximum is applied last, so it wins if the codec's minimum is larger.
    uint64_t rate = std::max<uint64_t>(total, uint64_t{codec_.minBitrate} * 1000);
    rate = std::min<uint64_t>(rate, uint64_t{codec_.maxBitrate} * 1000);
    allocation.SetBitrate(0, 0, Bps(rate));
    return allocation;
  }
  // Sums wide: maxima near the 32-bit limit must not wrap.
  uint64_t sum_max = 0;
  uint64_t sum_min = 0;
  uint64_t weight = 0;
  for (size_t i = 0; i < streams; ++i) {
    const webrtc::SimulcastStream& s = codec_.simulcastStream[i];
    if (!s.active) continue;
    sum_max += uint64_t{s.maxBitrate} * 1000;
    sum_min += uint64_t{s.minBitrate} * 1000;
    // Stays in kbps, as it only divides another kbps maximum.
    weight += s.maxBitrate;
  }
  uint64_t excess = total > sum_min ? total - sum_min : 0;
  for (size_t i = 0; i < streams; ++i) {
    const webrtc::SimulcastStream& s = codec_.simulcastStream[i];
    // A skipped stream gets no entry at all, which differs from an entry of 0.
    if (!s.active) continue;
    const uint64_t min_bps = uint64_t{s.minBitrate} * 1000;
    const uint64_t max_bps = uint64_t{s.maxBitrate} * 1000;
    uint64_t rate = 0;
    if (total >= sum_max) {
      rate = max_bps;
    } else if (total <= sum_min) {
      rate = min_bps;
    } else {
      // With no weight left (the remaining maxima are 0) a stream gets its
      // minimum, within its maximum.
      const uint64_t share =
          weight == 0 ? min_bps : min_bps + static_cast<uint64_t>(static_cast<unsigned __int128>(excess) *
                                                                  s.maxBitrate / weight);
      // For limits of 100-200 and 100-1000 kbps and a total of 1000000, excess is 800000 and
      // weight 1200. The first share is 233333, capped to 200000; weight falls to 1000 and excess
      // to 700000, so the second gets 800000. What rounding down loses also moves on to later
      // streams.
      rate = std::min(share, max_bps);
      weight -= std::min<uint64_t>(weight, s.maxBitrate);
      excess = excess + min_bps - std::min(rate, excess + min_bps);
    }
    allocation.SetBitrate(i, 0, Bps(rate));
  }
  return allocation;
}

bool UsesSimulcastRateAllocatorMk2(const webrtc::VideoCodec& codec) {
  if (codec.codecType == webrtc::kVideoCodecH264) return true;
  if (codec.codecType != webrtc::kVideoCodecAV1) return false;
  const absl::optional<webrtc::ScalabilityMode> mode = codec.GetScalabilityMode();
  // An unset scalability mode counts as a single layer.
  return codec.numberOfSimulcastStreams <= 1 && (!mode || *mode == webrtc::ScalabilityMode::kL1T1);
}

std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> CreateEngineVideoBitrateAllocatorFactory() {
  return std::make_unique<EngineVideoBitrateAllocatorFactory>();
}

}  // namespace vela::media
