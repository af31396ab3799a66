// The video send statistics on a real call: two dependency factories on
// 127.0.0.1 through a relay, the caller sending VP8. The stream's source is
// made by its send statistics proxy in the registry the caller factory's
// feeds name (here before the call, as a channel's feed is made before its
// streams), and registered by the connection's feed under the stream's SSRC.
// Collected every 2 s with the encoding paused at the period's end (so that
// the engine's report sees the same packets), each period's bytes and
// packets must be the engine's outbound-rtp deltas within 1 %, its key
// frames the engine's, and the one-off events come once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/video_send_stats_router.h"
#include "media_engine/stats/video_send_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace video_send_call_test {
namespace {

using namespace std::chrono_literals;
using zuv::base::testing::StreamCall;

struct Outbound {
  uint64_t bytes = 0;  // payload, header and padding, retransmissions included
  uint64_t packets = 0;
  uint32_t key_frames = 0;
  uint32_t width = 0, height = 0;
};

Outbound ReadOutbound(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  const OutboundRtpReading r = ReadOutboundRtp(pc, ssrc);
  Outbound out;
  const webrtc::RTCOutboundRTPStreamStats* s = r.stats;
  if (!s) return out;
  out.bytes = r.bytes;
  out.packets = r.packets;
  out.key_frames = s->key_frames_encoded.ValueOrDefault(0);
  out.width = s->frame_width.ValueOrDefault(0);
  out.height = s->frame_height.ValueOrDefault(0);
  return out;
}

TEST(VideoSendStreamCallTest, SourceCountsWhatTheEngineSendsThroughARelay) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  auto registry = std::make_shared<WebrtcStatistics>();
  StatsItemRecorder items;
  registry->SetEventObserver(&items);
  rig.caller->receive_stats_routes()->send_video.Set(registry);

  const uint16_t callee_port = vela::testing::FreeUdpPort();
  std::unique_ptr<vela::testing::UdpRelay> relay = vela::testing::UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1500000;
  rig.AddVideoStream("send-stats", 640, 360, 15);
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 15000));
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindVideoSender(*pc, &video, &ssrc));
  const std::string id = std::to_string(ssrc);
  // The resolution changes the case counts are its own: on a loaded machine
  // the engine's CPU adaptation scaled the source down too (480*270 captured,
  // 240*135 sent).
  {
    webrtc::RtpParameters parameters = video->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    ASSERT_TRUE(video->SetParameters(parameters).ok());
  }

  auto feed = MakeConnectionFeed(registry, pc, "video-send-stats", rig.caller->receive_stats_routes());
  ASSERT_TRUE(feed);
  const std::pair<std::string, std::string> key(VideoSendStreamStatsSource::kModule, id);
  auto registered = [&] {
    const auto keys = feed->Registered();
    return std::count(keys.begin(), keys.end(), key) == 1;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s; !registered() && std::chrono::steady_clock::now() < until;) {
    feed->RequestReport();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(registered()) << "the feed registered the stream's source";
  EXPECT_EQ(registry->SourceCount(VideoSendStreamStatsSource::kModule), 1u) << "one source for the stream";

  std::vector<StatsEvent> events;
  struct Period {
    Json::Value stats;
    Outbound outbound;
  };
  std::vector<Period> periods;
  auto close_period = [&] {
    SetActive(*video, false);
    std::this_thread::sleep_for(400ms);  // past the encoder queue and the pacer
    Period p;
    for (StatsEvent& e : CollectEvents(*registry, VideoSendStreamStatsSource::kModule, id)) {
      if (e.event == "stats") p.stats = e.attributes;
      events.push_back(e);
    }
    p.outbound = ReadOutbound(*pc, ssrc);
    periods.push_back(p);
    SetActive(*video, true);
  };
  constexpr int kPeriods = 4;
  for (int i = 0; i < kPeriods; ++i) {
    if (i == 2) {
      ASSERT_NO_FATAL_FAILURE(
          ChangeFirstEncoding(*video, [](webrtc::RtpEncodingParameters& e) { e.scale_resolution_down_by = 2.0; }));
    }
    std::this_thread::sleep_for(1600ms);
    close_period();
  }
  ASSERT_EQ(periods.size(), static_cast<size_t>(kPeriods));
  for (int i = 1; i < kPeriods; ++i) {
    SCOPED_TRACE("period " + std::to_string(i));
    const Json::Value& stats = periods[i].stats;
    ASSERT_FALSE(stats.isNull()) << "a stats event";
    const double bytes = static_cast<double>(periods[i].outbound.bytes - periods[i - 1].outbound.bytes);
    const double packets = static_cast<double>(periods[i].outbound.packets - periods[i - 1].outbound.packets);
    EXPECT_GT(packets, 20) << "1.6 s at 15 fps, a packet or more a frame";
    EXPECT_NEAR(stats["attr_bytes"].asDouble(), bytes, bytes * 0.01);
    EXPECT_NEAR(stats["attr_packets"].asDouble(), packets, packets * 0.01);
    EXPECT_NEAR(stats["attr_duration_ms"].asInt(), 2000, 300);
  }
  const std::vector<StatsItem> reported = items.Take();
  auto reports = [&](int32_t code) {
    return std::count_if(reported.begin(), reported.end(), [&](const StatsItem& item) { return item.code == code; });
  };
  EXPECT_EQ(reports(19002), kPeriods) << "one per collection";
  EXPECT_EQ(reports(19020), 1) << "the first frame";
  int first_frames = 0, first_packets = 0, key_frames = 0;
  std::vector<std::string> resolutions;
  for (const StatsEvent& e : events) {
    first_frames += e.event == "first_frame";
    first_packets += e.event == "first_packet";
    key_frames += e.event == "sent_key_frame";
    if (e.event == "resolution_change") resolutions.push_back(e.attributes["attr_new_resolution"].asString());
  }
  EXPECT_EQ(first_frames, 1);
  EXPECT_EQ(first_packets, 1);
  EXPECT_GT(key_frames, 0);
  EXPECT_EQ(static_cast<uint32_t>(key_frames), periods.back().outbound.key_frames)
      << "every key frame the engine encoded, from the stream's first";
  EXPECT_EQ(resolutions, (std::vector<std::string>{"640*360", "320*180"}));
  EXPECT_EQ(periods.back().outbound.width, 320u);
  EXPECT_EQ(periods.back().stats["attr_cap_resolution"].asString(), "640*360") << "the captured size";
  feed.reset();
}

}  // namespace
}  // namespace video_send_call_test
}  // namespace vela::media
