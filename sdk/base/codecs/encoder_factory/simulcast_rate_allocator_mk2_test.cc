/*
 * Runs the allocator over tables of streams and totals and reads back the rate of each stream
 * index, then checks codec replacement, the lifetime traces and the factory's choice by codec.
 * Codec builds the input from limits in kbps, while totals and expected rates are in bps. Rates
 * turns an allocation into a list that can be compared, checking on the way that no higher
 * temporal layer has an entry.
 */
#include "sdk/base/codecs/encoder_factory/simulcast_rate_allocator_mk2.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/video_codecs/video_encoder.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace vela::media {
namespace {

using testing::LogCapture;

struct Stream {
  unsigned min_kbps, max_kbps;
  bool active = true;
};

// The codec-wide limits matter only with fewer than two streams; the defaults are where the
// expected 30000 and 2000000 of the one-stream cases come from. At most kMaxSimulcastStreams
// streams may be passed, as the index is not checked.
webrtc::VideoCodec Codec(const std::vector<Stream>& streams, unsigned min_kbps = 30, unsigned max_kbps = 2000) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.minBitrate = min_kbps;
  codec.maxBitrate = max_kbps;
  codec.numberOfSimulcastStreams = static_cast<unsigned char>(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    codec.simulcastStream[i].minBitrate = streams[i].min_kbps;
    codec.simulcastStream[i].maxBitrate = streams[i].max_kbps;
    codec.simulcastStream[i].active = streams[i].active;
  }
  return codec;
}

// Per spatial index: the temporal-layer-0 rate, or -1 without an entry.
std::vector<int64_t> Rates(const webrtc::VideoBitrateAllocation& allocation) {
  std::vector<int64_t> rates;
  for (size_t i = 0; i < webrtc::kMaxSimulcastStreams; ++i) {
    // Keeps a missing entry apart from a rate of 0: an inactive stream reads -1, an active one
    // whose maximum is 0 reads 0.
    rates.push_back(allocation.HasBitrate(i, 0) ? int64_t{allocation.GetBitrate(i, 0)} : -1);
    for (size_t t = 1; t < webrtc::kMaxTemporalStreams; ++t) EXPECT_FALSE(allocation.HasBitrate(i, t)) << i << "," << t;
  }
  return rates;
}

TEST(SimulcastRateAllocatorMk2Test, Splits) {
  // With a total of 1000000 the minima take 400000 and leave 600000, shared 500 to 1500: 100000 +
  // 150000 = 250000 and 300000 + 450000 = 750000.
  const Stream low{100, 500};
  const Stream high{300, 1500};
  const struct {
    const char* name;
    std::vector<Stream> streams;
    uint32_t total;
    // Shares round down and the last stream collects the remainder: in the three-stream case
    // 107647 + 421764 + 1470589 is exactly 2000000.
    std::vector<int64_t> rates;
  } cases[] = {
      {"proportional above the minima", {low, high}, 1000000, {250000, 750000, -1}},
      {"minima when short, more than the total", {low, high}, 300000, {100000, 300000, -1}},
      {"maxima when the total covers them", {low, high}, 3000000, {500000, 1500000, -1}},
      {"exactly the sum of the minima", {low, high}, 400000, {100000, 300000, -1}},
      {"inactive stream skipped and not counted", {low, {200, 900, false}, high}, 1000000, {250000, -1, 750000}},
      // The first is capped at 200 000; its leftover goes to the second.
      {"capped stream leaves the rest to the next", {{100, 200}, {100, 1000}}, 1000000, {200000, 800000, -1}},
      {"three streams", {{30, 200}, {150, 700}, {500, 2500}}, 2000000, {107647, 421764, 1470589}},
      {"no active stream", {{100, 500, false}, {300, 1500, false}}, 1000000, {-1, -1, -1}},
      // Nothing left to weigh the remainder by: the minimum within the maximum.
      {"maxima 0 with bitrate left", {{100, 1000}, {50, 0}}, 500000, {450000, 0, -1}},
      {"all maxima 0", {{100, 0}, {50, 0}}, 500000, {0, 0, -1}},
      {"one stream: clamped to the codec's range", {{100, 500}}, 0, {30000, -1, -1}},
      {"one stream above the codec's maximum", {{100, 500}}, 5000000, {2000000, -1, -1}},
      {"no streams", {}, 700000, {700000, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulcastRateAllocatorMk2 allocator(Codec(c.streams));
    EXPECT_EQ(Rates(allocator.Allocate(webrtc::VideoBitrateAllocationParameters(c.total, 30))), c.rates);
  }
}

TEST(SimulcastRateAllocatorMk2Test, UpdateCodecAndTraces) {
  // Declared outside the inner block, so it still captures when the allocator is destroyed.
  LogCapture log;
  {
    SimulcastRateAllocatorMk2 allocator(Codec({{100, 500}, {300, 1500}}));
    EXPECT_TRUE(log.Contains("SimulcastRateAllocatorMk2 ctor"));
    // There are still two streams, one of them inactive, so the splitting path runs and caps the
    // first at its own 500000. The path for a single stream would have clamped to the codec's
    // range and given 1000000.
    allocator.UpdateCodec(Codec({{100, 500}, {300, 1500, false}}));
    EXPECT_EQ(Rates(allocator.GetAllocation(1000000, 30)), (std::vector<int64_t>{500000, -1, -1}));
    // The frame rate plays no part.
    EXPECT_EQ(Rates(allocator.GetAllocation(300000, 0)), (std::vector<int64_t>{300000, -1, -1}));
  }
  EXPECT_TRUE(log.Contains("SimulcastRateAllocatorMk2 dtor"));
}

TEST(SimulcastRateAllocatorMk2Test, EngineFactoryChoosesByCodec) {
  const auto factory = CreateEngineVideoBitrateAllocatorFactory();
  const struct {
    const char* name;
    webrtc::VideoCodecType type;
    int simulcast_streams;
    absl::optional<webrtc::ScalabilityMode> mode;
    bool mk2;
  } cases[] = {
      {"H.264 simulcast", webrtc::kVideoCodecH264, 3, absl::nullopt, true},
      {"H.264 single", webrtc::kVideoCodecH264, 1, absl::nullopt, true},
      {"AV1 single layer", webrtc::kVideoCodecAV1, 1, absl::nullopt, true},
      {"AV1 L1T1", webrtc::kVideoCodecAV1, 1, webrtc::ScalabilityMode::kL1T1, true},
      {"AV1 temporal layers", webrtc::kVideoCodecAV1, 1, webrtc::ScalabilityMode::kL1T3, false},
      {"AV1 simulcast", webrtc::kVideoCodecAV1, 3, webrtc::ScalabilityMode::kL1T1, false},
      {"VP8", webrtc::kVideoCodecVP8, 3, absl::nullopt, false},
      {"VP9", webrtc::kVideoCodecVP9, 1, absl::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::VideoCodec codec = Codec({{100, 500}, {300, 1500}, {500, 2500}});
    codec.codecType = c.type;
    // Overrides the count of three that Codec set; the entries beyond it stay filled in but are
    // not counted.
    codec.numberOfSimulcastStreams = static_cast<unsigned char>(c.simulcast_streams);
    // The release's scalable allocators insist on one spatial layer at least.
    codec.spatialLayers[0] = {640, 360, 30, 1, 1500, 1000, 300, 0, true};
    // Needs codecType set first, since the VP9() accessor is meant for a VP9 codec only.
    if (c.type == webrtc::kVideoCodecVP9) {
      *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
      codec.VP9()->numberOfSpatialLayers = 1;
    }
    // Rows without a mode leave it unset, which covers AV1 both with no mode and with L1T1.
    if (c.mode) codec.SetScalabilityMode(*c.mode);
    EXPECT_EQ(UsesSimulcastRateAllocatorMk2(codec), c.mk2);
    const auto allocator = factory->CreateVideoBitrateAllocator(codec);
    ASSERT_TRUE(allocator);
    // Compares the type actually built, so the factory cannot drift from the predicate checked
    // above.
    EXPECT_EQ(dynamic_cast<SimulcastRateAllocatorMk2*>(allocator.get()) != nullptr, c.mk2);
  }
}

}  // namespace
}  // namespace vela::media
