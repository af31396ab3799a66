// Selective audio end to end: a downlink with audio SFU on subscribes, in
// one batch through the real socket.io signalling, the conference fixture
// and the loopback media server, a stream whose audio the server forwards
// selectively on four announced ssrcs, each with a tone of its own; the
// announced groups become four received audio tracks of the stream, each
// decoding its own ssrc's tone.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/pc/track_batch_layer.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_e2e_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_batch_test_util.h"
#include "testing/media_server/counter_watch.h"
#include "testing/media_server/onepc_server.h"

namespace zuv::conference::onepc_e2e {
namespace {

using onepc_test::AttachableRemoteStream;
using onepc_test::BatchOutcome;
using vela::media::TrackBatchLayer;

class OnePcSelectiveAudioEndToEndTest : public ::testing::Test, public OnePcServerBed {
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

TEST_F(OnePcSelectiveAudioEndToEndTest, EveryAnnouncedAudioSsrcPlaysItsOwnTone) {
  constexpr int kGroups = 4;
  constexpr uint32_t kFirst = 41000;
  const std::string id = "syn-sfu";
  ASSERT_TRUE(fixture_->AddSyntheticStream(pc_test::kRoom, id, 440, 160, 120, 15));
  auto downlink = MakeOnePc();
  ASSERT_TRUE(downlink);
  pc_test::OnSdk([&] { downlink->SetAudioSfuEnabled(true); });
  ASSERT_TRUE(Negotiate(downlink, /*downlink=*/true));

  zuv::conference::test::RemoteSpec spec;
  spec.id = id;
  spec.msid = id;
  spec.has_video = false;
  zuv::base::SsrcGroupMap groups;
  for (uint32_t i = 0; i < kGroups; ++i) {
    spec.audio_groups.push_back({kFirst + i, kFirst + 100 + i, 0});
    groups[id][kFirst + i] = kFirst + 100 + i;
  }
  auto stream = std::make_shared<AttachableRemoteStream>(spec);
  BatchOutcome outcome;
  pc_test::OnSdk([&] {
    std::vector<SubscribeRequest> requests(1);
    requests[0].stream = stream;
    requests[0].options.video.timeout_ms = 30000;
    requests[0].on_success = outcome.streams();
    requests[0].on_failure = outcome.failure();
    requests[0].request_id = 1;
    downlink->BatchSubscribe(requests);
  });
  const Json::Value request = NextRequest("batch-subscribe");
  EXPECT_EQ(request["properties"]["type"].asString(), "selective") << vela::media_server::JsonLine(request);
  EXPECT_EQ(request["media"]["audio"][0]["ssrcGroup"].size(), static_cast<Json::ArrayIndex>(kGroups));
  const auto answers = outcome.Settle(1, 300, 30000);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].success) << answers[0].code << " " << answers[0].message;
  // The client hands the announced groups over as the stream's record has them.
  pc_test::OnSdk([&] { downlink->AddSSRCGroups(groups); });

  ASSERT_TRUE(pc_test::WaitFor(
      [&] {
        auto media = stream->MediaStream();
        return media && media->GetAudioTracks().size() >= static_cast<size_t>(kGroups);
      },
      15000));
  auto media = stream->MediaStream();
  std::vector<std::unique_ptr<vela::media_server::AudioTail>> tails;
  std::vector<rtc::scoped_refptr<webrtc::AudioTrackInterface>> tracks;
  for (uint32_t i = 0; i < kGroups; ++i) {
    auto track = media->FindAudioTrack(TrackBatchLayer::AudioGroupTrackId(id, kFirst + i));
    ASSERT_TRUE(track) << i;
    tails.push_back(std::make_unique<vela::media_server::AudioTail>());
    track->AddSink(tails.back().get());
    tracks.push_back(track);
  }
  for (size_t i = 0; i < tails.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pc_test::WaitFor([&] { return tails[i]->blocks() >= 100; }, 15000));
    EXPECT_NEAR(tails[i]->Tone().frequency_hz, vela::media_server::SelectiveToneHz(i), 30);
  }
  for (size_t i = 0; i < tracks.size(); ++i) tracks[i]->RemoveSink(tails[i].get());
}

}  // namespace
}  // namespace zuv::conference::onepc_e2e
