// The one-connection channel's failover re-offer end to end: an uplink
// publishing a simulcast camera and a tone through the socket.io signalling
// channel, the conference fixture and the loopback media server restarts
// mid-publish under the same connection id; the server's own figures tell
// that every layer comes back on the ssrcs it was told at the publish and
// that media flows again on the new connection.
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_e2e_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_failover_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"

namespace zuv::conference::onepc_e2e {
namespace {

using pc_test::Outcome;

class OnePcFailoverEndToEndTest : public ::testing::Test, public OnePcServerBed {
 protected:
  void SetUp() override {
    std::string why;
    switch (StartOnePc(&why)) {
      case Started::kYes: return;
      case Started::kUnavailable: GTEST_SKIP() << why;
      case Started::kFailed: FAIL() << why;
    }
  }
  void TearDown() override { StopOnePc(); }
};

// The frames the channel's current peer connection decoded on `ssrc` (-1
// without such an inbound stream).
int64_t FramesDecoded(Channel& channel, uint32_t ssrc) {
  class Reading : public webrtc::RTCStatsCollectorCallback {
   public:
    explicit Reading(uint32_t ssrc) : ssrc_(ssrc) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
      for (const auto* inbound : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
        if (inbound->ssrc.is_defined() && *inbound->ssrc == ssrc_ && inbound->frames_decoded.is_defined()) {
          frames = static_cast<int64_t>(*inbound->frames_decoded);
        }
      }
      done = true;
    }
    const uint32_t ssrc_;
    std::atomic<int64_t> frames{-1};
    std::atomic<bool> done{false};
  };
  auto reading = rtc::make_ref_counted<Reading>(ssrc);
  pc_test::OnSdk([&] {
    if (auto pc = channel.peer_connection()) pc->GetStats(reading.get());
  });
  EXPECT_TRUE(pc_test::WaitFor([&] { return reading->done.load(); }));
  return reading->frames;
}

TEST_F(OnePcFailoverEndToEndTest, UplinkReofferMidPublishKeepsEveryLayerSsrcAndMediaResumes) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock(onepc_test::ThreeLayerSimulcastWithFec);
  auto channel = MakeOnePc(config);
  ASSERT_TRUE(channel);
  pc_test::OnSdk([&] { channel->SetSimulcastEnabled(true); });
  ASSERT_TRUE(Negotiate(channel));
  // Layers ramp only with feedback: start where all three fit, on either connection.
  auto start_bitrate = [&] {
    pc_test::OnSdk([&] {
      webrtc::BitrateSettings settings;
      settings.start_bitrate_bps = 2500000;
      EXPECT_TRUE(channel->peer_connection()->SetBitrate(settings).ok());
    });
  };
  start_bitrate();
  const std::string connection = channel->GetConnectionId();

  auto stream = std::make_shared<pc_test::TestLocalStream>("alice-fo", Media("fo-media", true, 1280, 720));
  stream->customized = StreamSourceParameters{1280, 720, 15};
  std::vector<onepc_test::BatchOutcome> outcomes;
  PublishBatch(channel, {stream}, outcomes, 1);
  auto entries = outcomes[0].Settle(1, 300, pc_test::kReadyMs);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
  const auto primaries = RecordPrimaries(channel, "alice-fo");
  const std::vector<uint32_t> video = primaries.at("fo-media-v");
  const std::vector<uint32_t> audio = primaries.at("fo-media-a");
  ASSERT_EQ(video.size(), 3u);
  ASSERT_EQ(audio.size(), 1u);
  ASSERT_TRUE(WaitCounted(connection, video, audio, 10, 50)) << "media before the re-offer";
  std::set<uint32_t> told;
  for (const auto& [ssrc, figures] : ServerLayers(connection)) told.insert(ssrc);

  // The server's failover: the client re-offers under the same id.
  Outcome restarted;
  ASSERT_TRUE(pc_test::OnSdk([&] { return channel->IceRestart(false, restarted.success(), restarted.failure()); }));
  const auto entry = restarted.Only(300, pc_test::kReadyMs);
  ASSERT_TRUE(entry.success) << entry.code << " " << entry.message;
  start_bitrate();
  EXPECT_EQ(channel->GetConnectionId(), connection);
  EXPECT_FALSE(pc_test::OnSdk([&] { return channel->is_failover(); }));
  EXPECT_EQ(ServerStats(connection)["state"].asString(), "connected");

  // The new connection receives on exactly the ssrcs of the publish, every
  // layer; its counters start from nothing, so what they count came after
  // the restart.
  std::set<uint32_t> after;
  for (const auto& [ssrc, figures] : ServerLayers(connection)) after.insert(ssrc);
  EXPECT_EQ(after, told);
  EXPECT_TRUE(WaitCounted(connection, video, audio, 10, 50)) << "media after the re-offer";
  const int widths[] = {320, 640, 1280};
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(widths[i]);
    Json::Value figures;
    EXPECT_TRUE(pc_test::WaitFor(
        [&] {
          figures = ServerLayers(connection)[video[i]];
          return figures["frames"].asInt() >= 10 && figures["width"].asInt() == widths[i];
        },
        20000))
        << vela::media_server::JsonLine(figures);
  }
  EXPECT_EQ(RecordPrimaries(channel, "alice-fo"), primaries) << "no ssrc drawn again";
}

// Downlink failover with "resub": a new connection id, the subscription set
// aside and subscribed again through the server with the failover request
// id, and frames decoded again on the new connection.
TEST_F(OnePcFailoverEndToEndTest, DownlinkFailoverResubscribesOnTheNewConnectionAndFramesComeAgain) {
  ASSERT_TRUE(fixture_->AddSyntheticStream(pc_test::kRoom, "synth-fo"));
  auto channel = MakeOnePc(onepc_test::ResubConfig(true));
  ASSERT_TRUE(channel);
  pc_test::OnSdk([&] { channel->SetSubSsrcPool(0x80010000u, 255); });
  ASSERT_TRUE(Negotiate(channel, /*downlink=*/true));
  test::RemoteSpec spec;
  spec.id = "synth-fo";
  spec.msid = "synth-fo";
  spec.has_audio = false;
  auto stream = std::make_shared<test::TestRemoteStream>(spec);
  onepc_test::BatchOutcome subscribed;
  pc_test::OnSdk([&] {
    std::vector<SubscribeRequest> requests(1);
    requests[0].stream = stream;
    requests[0].options.audio.disabled = true;
    requests[0].on_success = subscribed.streams();
    requests[0].on_failure = subscribed.failure();
    requests[0].request_id = 1;
    channel->BatchSubscribe(requests);
  });
  auto entries = subscribed.Settle(1, 300, pc_test::kReadyMs);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
  auto group = [&] {
    return pc_test::OnSdk([&] {
      const auto& books = channel->subscribed_streams();
      auto it = books.find("synth-fo");
      if (it == books.end() || it->second.ssrc_groups.empty()) return SsrcTriple{};
      return it->second.ssrc_groups.begin()->second;
    });
  };
  const SsrcTriple before = group();
  ASSERT_NE(before.ssrc, 0u);
  ASSERT_TRUE(pc_test::WaitFor([&] { return FramesDecoded(*channel, before.ssrc) >= 10; }, 20000))
      << "frames before the failover";

  const std::string old_id = channel->GetConnectionId();
  Outcome restarted;
  ASSERT_TRUE(pc_test::OnSdk([&] { return channel->IceRestart(false, restarted.success(), restarted.failure()); }));
  const auto entry = restarted.Only(300, pc_test::kReadyMs);
  ASSERT_TRUE(entry.success) << entry.code << " " << entry.message;
  EXPECT_NE(channel->GetConnectionId(), old_id);
  ASSERT_TRUE(pc_test::WaitFor(
      [&] {
        return pc_test::OnSdk([&] {
          auto it = channel->subscribed_streams().find("synth-fo");
          return channel->failover_subscriptions().empty() && it != channel->subscribed_streams().end() &&
                 it->second.request_id == Channel::kFailoverRequestId && !it->second.video_sessions.empty();
        });
      },
      pc_test::kReadyMs))
      << "resubscribed";
  const SsrcTriple after = group();
  ASSERT_NE(after.ssrc, 0u);
  EXPECT_EQ(pc_test::OnSdk([&] { return channel->sub_ssrc_pool().InUseCount(); }), 2u) << "only the new group held";
  // The new connection's counters start from nothing.
  EXPECT_TRUE(pc_test::WaitFor([&] { return FramesDecoded(*channel, after.ssrc) >= 10; }, 20000))
      << "frames after the failover";
  EXPECT_EQ(ServerStats(channel->GetConnectionId())["direction"], "out");
}

}  // namespace
}  // namespace zuv::conference::onepc_e2e
