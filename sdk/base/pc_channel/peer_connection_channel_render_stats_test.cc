// The received-video statistics on a call between two peer connection
// channels: the callee channel's render sink on its remote video track
// counts every frame handed to rendering for the stream's source, and the
// sink goes with the call.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace render_stats_test {
namespace {

using namespace std::chrono_literals;
using pc_test::CallOptions;
using pc_test::ChannelCall;
using vela::media::StatsEvent;
using vela::media::VideoRecvStatsRouter;
using vela::media::VideoRecvStreamStatsSource;

bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class RenderStatsChannelTest : public pc_test::FactoryPairTest<> {};

TEST_F(RenderStatsChannelTest, TheRemoteTracksRenderSinkCountsFramesForTheStreamsSource) {
  CallOptions options;
  options.audio = false;
  ChannelCall call(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  uint32_t ssrc = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto inbound = ChannelCall::Inbound(*call.callee, "video");
    if (inbound && inbound->ssrc.is_defined()) ssrc = *inbound->ssrc;
    return ssrc != 0;
  }, 10000));
  auto decoded = [&] {
    auto inbound = ChannelCall::Inbound(*call.callee, "video");
    return inbound && inbound->frames_decoded.is_defined() ? *inbound->frames_decoded : 0u;
  };

  vela::media::WebrtcStatistics registry;
  // The callee factory's own router, where its channel's render sink goes.
  VideoRecvStatsRouter* const router = &callee_factory_->receive_stats_routes()->video;
  auto sources = std::make_unique<vela::media::VideoReceiverSources>(&registry, router);
  sources->Ensure(ssrc);
  const uint32_t first = decoded();
  ASSERT_TRUE(WaitFor([&] { return decoded() >= first + 30; }, 10000));
  const uint32_t last = decoded();
  std::this_thread::sleep_for(100ms);  // the last decoded frames reach the sink
  Json::Value stats;
  for (StatsEvent& e : vela::media::CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(ssrc))) {
    if (e.event == "stats") stats = e.attributes;
  }
  // Every decoded frame is handed to rendering; the period started between
  // two readings of the engine's counter.
  EXPECT_GE(stats["attr_render_frames"].asUInt(), last - first - 2);
  EXPECT_LE(stats["attr_render_frames"].asUInt(), decoded() - first + 2);
  EXPECT_NE(stats["attr_ssrc_duration"].asString().find("\"ssrc\":" + std::to_string(ssrc)), std::string::npos)
      << stats["attr_ssrc_duration"].asString();

  call.Stop();
  sources.reset();
  EXPECT_EQ(router->RouteCount(), 0u);
}

}  // namespace
}  // namespace render_stats_test
}  // namespace zuv::base
