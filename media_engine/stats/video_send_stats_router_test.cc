#include "media_engine/stats/video_send_stats_router.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media_engine/api/mvx_config.h"
#include "rtc_base/time_utils.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace vela::media {
namespace video_send_router_test {
namespace {

// Two proxies as the patched proxies announce them, their sources made in
// the registry bound to the making thread and registered under their first
// SSRCs.
struct Rig {
  Rig() {
    VideoSendStatsRouter::Instance();
    slot->Set(registry);
    VideoSendStatsRouter::BindCurrentThread(slot);
    const uint32_t one[] = {11};
    const uint32_t three[] = {21, 22, 23};
    vela_video_send_proxy_created(&proxies[0], one, 1);
    vela_video_send_proxy_created(&proxies[1], three, 3);
    VideoSendStatsRouter::BindCurrentThread(nullptr);
    for (int i = 0; i < 2; ++i) {
      sources[i] = VideoSendStatsRouter::Instance().SourceOf(&proxies[i]);
      if (sources[i]) sources[i]->RegisterStatsSource(ids[i]);
    }
  }
  ~Rig() {
    for (int i = 0; i < 2; ++i) {
      if (sources[i]) sources[i]->DeregisterStatsSource();
      vela_video_send_proxy_destroyed(&proxies[i]);
    }
  }
  // The period's "stats" attributes of source `i`.
  Json::Value Stats(int i) {
    for (StatsEvent& e : CollectEvents(*registry, VideoSendStreamStatsSource::kModule, ids[i])) {
      if (e.event == "stats") return e.attributes;
    }
    return Json::Value();
  }
  void Image(int i) {
    webrtc::EncodedImage image;
    image._encodedWidth = 320;
    image._encodedHeight = 180;
    vela_video_send_proxy_image(&proxies[i], &image, nullptr);
  }

  int proxies[2] = {};
  const char* ids[2] = {"11", "21"};
  std::shared_ptr<WebrtcStatistics> registry = std::make_shared<WebrtcStatistics>();
  std::shared_ptr<VideoSendStatsRouter::RegistrySlot> slot = std::make_shared<VideoSendStatsRouter::RegistrySlot>();
  std::shared_ptr<VideoSendStreamStatsSource> sources[2];
};

TEST(VideoSendStatsRouterTest, ProxiesMadeOnABoundThreadCountInItsRegistry) {
  Rig rig;
  ASSERT_TRUE(rig.sources[0] && rig.sources[1]);
  EXPECT_EQ(rig.sources[0]->number_of_streams(), 1);
  EXPECT_EQ(rig.sources[1]->number_of_streams(), 3);
  // Attached in the same registry: the proxy's own source.
  uint32_t first = 0;
  EXPECT_EQ(VideoSendStatsRouter::Instance().Attach(&rig.proxies[1], rig.registry, &first), rig.sources[1]);
  EXPECT_EQ(first, 21u);
  // Made on an unbound thread: no source until a feed attaches it there.
  int late = 0;
  const uint32_t ssrc[] = {31};
  vela_video_send_proxy_created(&late, ssrc, 1);
  EXPECT_EQ(VideoSendStatsRouter::Instance().SourceOf(&late), nullptr);
  auto other = std::make_shared<WebrtcStatistics>();
  std::shared_ptr<VideoSendStreamStatsSource> attached = VideoSendStatsRouter::Instance().Attach(&late, other);
  ASSERT_TRUE(attached);
  EXPECT_EQ(VideoSendStatsRouter::Instance().SourceOf(&late), attached);
  vela_video_send_proxy_destroyed(&late);
  EXPECT_EQ(VideoSendStatsRouter::Instance().Attach(&late, other), nullptr) << "a proxy gone";
}

TEST(VideoSendStatsRouterTest, EncoderItemsGoToTheProxyWhoseEncoderQueueTheyRunOn) {
  Rig rig;
  ASSERT_TRUE(rig.sources[0] && rig.sources[1]);
  const VideoEncoderEvent hardware_start{true, "High", 5, 0, 3, "hw264"};
  const VideoEncoderEvent init{false, "", 4, 0, 1, "libvpx"};
  // An encoder queue of each proxy: an image or an incoming frame on it
  // names the proxy for the encoder's items after it.
  std::thread([&] {
    rig.Image(0);
    VideoSendStatsRouter::Instance().OnEncoderItem(hardware_start);
  }).join();
  std::thread([&] {
    const int64_t size[] = {640, 360};
    vela_video_send_proxy_event(&rig.proxies[1], static_cast<int>(VideoSendProxyEvent::kIncomingFrame), size, 2);
    VideoSendStatsRouter::Instance().OnEncoderTimeCost(init, 12);
    rig.Image(1);
  }).join();
  // A thread no proxy's hook ran on: nowhere.
  std::thread([&] { VideoSendStatsRouter::Instance().OnEncoderItem(VideoEncoderEvent{true, "Main", 5, 0, 3, "x"}); })
      .join();

  const Json::Value first = rig.Stats(0);
  EXPECT_EQ(first["attr_hw_encoding"].asString(), "true");
  EXPECT_EQ(first["attr_hw_profile_level"].asString(), "High");
  EXPECT_EQ(first["attr_codec"].asString(), "");
  Json::Value second, first_frame;
  for (StatsEvent& e : CollectEvents(*rig.registry, VideoSendStreamStatsSource::kModule, rig.ids[1])) {
    if (e.event == "stats") second = e.attributes;
    if (e.event == "first_frame") first_frame = e.attributes;
  }
  EXPECT_EQ(first_frame["attr_encoder_init_elapsed_ms"].asUInt(), 12u) << "the init cost before the first frame";
  EXPECT_EQ(first_frame["attr_codec_name"].asString(), "libvpx");
  EXPECT_EQ(second["attr_hw_encoding"].asString(), "false");
  EXPECT_EQ(second["attr_codec"].asString(), "VP8");
  EXPECT_EQ(second["attr_codec_name"].asString(), "libvpx");
  EXPECT_EQ(second["attr_cap_resolution"].asString(), "640*360");
}

// A failed encode's pair goes, like the items, to the proxy whose encoder
// queue it runs on, each pair once; from a thread no proxy's hook ran on,
// nowhere.
TEST(VideoSendStatsRouterTest, EncoderFailuresReachTheirStreamOncePerPair) {
  Rig rig;
  ASSERT_TRUE(rig.sources[0] && rig.sources[1]);
  std::thread([&] {
    rig.Image(1);
    for (auto [error, minor] : {std::pair{1, 2}, {1, 2}, {2, 1}})
      VideoSendStatsRouter::Instance().OnEncoderFailure(error, minor);
  }).join();
  std::thread([&] { VideoSendStatsRouter::Instance().OnEncoderFailure(3, 4); }).join();
  for (int i = 0; i < 2; ++i) {
    std::vector<std::pair<int, int>> pairs;
    for (StatsEvent& e : CollectEvents(*rig.registry, VideoSendStreamStatsSource::kModule, rig.ids[i])) {
      if (e.event == "encode_error2")
        pairs.emplace_back(e.attributes["attr_error_code2"].asInt(), e.attributes["attr_minor_error_code"].asInt());
    }
    // Each pair once; events of one millisecond come out in no set order.
    std::sort(pairs.begin(), pairs.end());
    using Pairs = std::vector<std::pair<int, int>>;
    const Pairs expected = i == 1 ? Pairs{{1, 2}, {2, 1}} : Pairs{};
    EXPECT_EQ(pairs, expected) << i;
  }
}

// The process configuration's projection switch while it lives (the
// router's sources read the process configuration).
class ScopedProjection {
 public:
  ScopedProjection() {
    GetMvxConfig()->WithLock([this](MvxConfig& c) {
      saved_ = c.projection_config_.is_p2p_projection;
      c.projection_config_.is_p2p_projection = true;
    });
  }
  ~ScopedProjection() {
    GetMvxConfig()->WithLock([this](MvxConfig& c) { c.projection_config_.is_p2p_projection = saved_; });
  }

 private:
  bool saved_ = false;
};

// A frame's capture time (its timestamp) and arrival (when the encoder took
// it, 0017) reach the source with the proxy's incoming-frame step that
// follows on the same encoder queue: per second, the largest delay. A frame
// without a timestamp, and an incoming frame with no encoder frame before
// it, have no times.
TEST(VideoSendStatsRouterTest, CaptureAndArrivalTimesComeFromTheEncodersFramePoint) {
  ScopedProjection projection;
  Rig rig;
  ASSERT_TRUE(rig.sources[0]);
  ASSERT_NE(vela_video_encoder_frame_in, nullptr);
  int encoder = 0;
  auto frame = [](int64_t timestamp_us) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(webrtc::I420Buffer::Create(64, 36))
        .set_timestamp_us(timestamp_us)
        .build();
  };
  const int64_t size[] = {640, 360};
  const auto incoming = static_cast<int>(VideoSendProxyEvent::kIncomingFrame);
  std::thread([&] {
    for (int delay_ms : {30, 80, 20}) {
      const webrtc::VideoFrame f = frame((rtc::TimeMillis() - delay_ms) * 1000);
      vela_video_encoder_frame_in(&encoder, &f, 0);
      vela_video_send_proxy_event(&rig.proxies[0], incoming, size, 2);
    }
  }).join();
  rig.registry->TickSources(VideoSendStreamStatsSource::kModule, rig.ids[0]);
  std::thread([&] {
    const webrtc::VideoFrame untimed = frame(0);
    vela_video_encoder_frame_in(&encoder, &untimed, 0);
    vela_video_send_proxy_event(&rig.proxies[0], incoming, size, 2);
    vela_video_send_proxy_event(&rig.proxies[0], incoming, size, 2);
  }).join();
  rig.registry->TickSources(VideoSendStreamStatsSource::kModule, rig.ids[0]);
  Json::Value delays, captured;
  Json::Reader().parse(rig.Stats(0)["attr_capture_delay_details"].asString(), delays);
  ASSERT_EQ(delays.size(), 2u) << delays;
  EXPECT_GE(delays[0].asInt(), 80);
  EXPECT_LT(delays[0].asInt(), 80 + 50);
  EXPECT_EQ(delays[1].asInt(), 0);
}

// The stream's own screen-cast mode (its sender's track, as a connection's
// feed reads it) survives the proxy's reconfigurations, whose screen flag is
// the encoder's content type: a flowed screen share, encoded as camera
// video, stays a flowed screen stream. Without a mode the encoder's flag
// alone counts.
TEST(VideoSendStatsRouterTest, TheStreamsScreenCastModeOutlivesReconfigurations) {
  Rig rig;
  ASSERT_TRUE(rig.sources[0] && rig.sources[1]);
  const auto reconfigured = static_cast<int>(VideoSendProxyEvent::kReconfigured);
  auto reconfigure = [&](int i, bool encoder_screen) {
    const int64_t values[] = {1, encoder_screen ? 1 : 0};
    vela_video_send_proxy_event(&rig.proxies[i], reconfigured, values, 2);
  };
  // "flowed_screen" is written for screen streams only.
  auto flowed = [&](int i) {
    const Json::Value stats = rig.Stats(i);
    return stats.isMember("attr_flowed_screen") ? stats["attr_flowed_screen"].asString() : std::string("absent");
  };
  VideoSendStatsRouter::Instance().SetScreenCastMode(&rig.proxies[0], true, true, false);
  EXPECT_EQ(flowed(0), "true");
  reconfigure(0, false);
  EXPECT_EQ(flowed(0), "true");
  VideoSendStatsRouter::Instance().SetScreenCastMode(&rig.proxies[0], true, false, false);
  reconfigure(0, true);
  EXPECT_EQ(flowed(0), "false");
  reconfigure(1, true);
  EXPECT_EQ(flowed(1), "false");
  reconfigure(1, false);
  EXPECT_EQ(flowed(1), "absent");
}

}  // namespace
}  // namespace video_send_router_test
}  // namespace vela::media
