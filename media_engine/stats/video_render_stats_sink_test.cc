/*
 * Checks that rendered frames are counted for the SSRC held in the sink's shared atomic cell,
 * whatever SSRC the frames' packets name. Frames enter through OnFrame, pass by way of the router
 * to the source set up for that SSRC, and are read back from the "stats" event the registry
 * yields. The tests change the cell between frames to show that it is read anew for each one.
 */
#include "media_engine/stats/video_render_stats_sink.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/rtp_packet_infos.h"
#include "api/video/i420_buffer.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

constexpr uint32_t kSsrc = 4000;
constexpr uint32_t kOther = 4100;
// The rig makes no source for this one, so its frames must be counted nowhere.
constexpr uint32_t kUnrouted = 4200;

struct Rig {
  Rig() : sources(&registry, &router) {
    sources.Ensure(kSsrc);
    sources.Ensure(kOther);
  }
  Json::Value Stats(uint32_t ssrc) {
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(ssrc))) {
      if (e.event == "stats") return e.attributes;
    }
    // A missing event fails the test even where 0 is expected: the null value returned here would
    // otherwise read as 0 in Rendered.
    ADD_FAILURE() << "no stats of " << ssrc;
    return {};
  }
  uint32_t Rendered(uint32_t ssrc) { return Stats(ssrc)["attr_render_frames"].asUInt(); }
  // Keep this order: sources takes pointers to the other two, so it must be built last and
  // destroyed first.
  WebrtcStatistics registry;
  VideoRecvStatsRouter router;
  VideoReceiverSources sources;
};

// A decoded frame whose packet list names `ssrc`.
webrtc::VideoFrame FrameOf(uint32_t ssrc) {
  webrtc::RtpPacketInfo info;
  info.set_ssrc(ssrc);
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
      .set_packet_infos(webrtc::RtpPacketInfos({info}))
      .build();
}

// The stream's cell, not the frame's packets, names the source: the cell is
// what the receiver's pre-decode reader stores.
TEST(VideoRenderStatsSinkTest, FramesGoToTheSourceTheStreamCellNames) {
  struct Step {
    uint32_t cell;       // stored before the frames
    uint32_t packets;    // the SSRC the frames' packet lists name
    int frames;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t ours, other;  // rendered frames of kSsrc and kOther
  };
  // In the last row two frames under 4200 are lost, then one counts for 4000 although its packets
  // name 4200, giving 1 and 0.
  const Case cases[] = {
      {"no SSRC yet: nothing", {{0, kSsrc, 3}}, 0, 0},
      {"signalled", {{kSsrc, kSsrc, 3}}, 3, 0},
      {"the packets name another stream", {{kSsrc, kOther, 2}}, 2, 0},
      {"the reader stores a new SSRC", {{kSsrc, kSsrc, 2}, {kOther, kOther, 1}}, 2, 1},
      {"an SSRC without a route", {{kUnrouted, kUnrouted, 2}, {kSsrc, kUnrouted, 1}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto cell = std::make_shared<std::atomic<uint32_t>>(0);
    VideoRenderStatsSink sink(cell, &rig.router);
    // The same pointer, not a copy of the value, so the stores below reach the sink.
    EXPECT_EQ(sink.stream_ssrc(), cell);
    for (const Step& s : c.steps) {
      cell->store(s.cell);
      for (int i = 0; i < s.frames; ++i) sink.OnFrame(FrameOf(s.packets));
    }
    EXPECT_EQ(rig.Rendered(kSsrc), c.ours);
    EXPECT_EQ(rig.Rendered(kOther), c.other);
  }
}

TEST(VideoRenderStatsSinkTest, AFixedSsrcAndANullCell) {
  Rig rig;
  VideoRenderStatsSink fixed(kSsrc, &rig.router);
  VideoRenderStatsSink unnamed(VideoRenderStatsSink::StreamSsrc(), &rig.router);
  // Given a null cell the sink supplies its own; the store further down dereferences it, hence
  // ASSERT.
  ASSERT_TRUE(unnamed.stream_ssrc());
  EXPECT_EQ(fixed.stream_ssrc()->load(), kSsrc);
  const webrtc::VideoFrame bare =
      webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16)).build();
  fixed.OnFrame(bare);
  fixed.OnFrame(FrameOf(kOther));
  // Must not raise the count of kSsrc, which stays at the 2 frames of the fixed sink.
  unnamed.OnFrame(FrameOf(kSsrc));
  const Json::Value ours = rig.Stats(kSsrc);
  EXPECT_EQ(ours["attr_render_frames"].asUInt(), 2u);
  EXPECT_EQ(ours["attr_ssrc_duration"].asString(), "[{\"count\":0,\"ssrc\":4000}]\n");
  EXPECT_EQ(rig.Rendered(kOther), 0u);
  // The owner names the unnamed sink later.
  unnamed.stream_ssrc()->store(kOther);
  unnamed.OnFrame(bare);
  EXPECT_EQ(rig.Rendered(kOther), 1u);
}

}  // namespace
}  // namespace vela::media
