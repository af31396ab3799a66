// AMVX between two engines of one process: a call on 127.0.0.1 in which
// both sides send video, so that each has a video sender whose RTP/RTCP
// module sends the AMVX stream's packets and hears the other side's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/bbr/amvx_stream.h"
#include "media_engine/bbr/amvx_test_data.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/wait_until.h"

namespace vela::media {
namespace amvx_test {
namespace {

using vela::testing::WaitUntil;

constexpr uint32_t kOtherName = 0x61626364;  // "abcd"

// The SSRC `pc` sends its video with; 0 without one.
uint32_t VideoSsrc(webrtc::PeerConnectionInterface& pc) {
  for (const auto& sender : pc.GetSenders()) {
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    const webrtc::RtpParameters parameters = sender->GetParameters();
    if (!parameters.encodings.empty() && parameters.encodings[0].ssrc) return *parameters.encodings[0].ssrc;
  }
  return 0;
}

// What the callee's stream heard, from the RTCP packet thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::map<uint32_t, uint64_t>> requested;
  std::vector<std::pair<uint32_t, std::vector<AmvxEntry>>> lists;
  std::vector<std::vector<std::string>> texts;
  template <typename F>
  auto Read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }
};

// Stops the callee's capture once the call is gone.
struct StopOnExit {
  rtc::scoped_refptr<SyntheticVideoSource> video;
  ~StopOnExit() {
    if (video) video->Stop();
  }
};

TEST(AmvxCallTest, RequestsAndServerPacketsReachTheOtherEngine) {
  // Outlives the call, whose RTCP thread calls the observers.
  Heard heard;
  StopOnExit callee_capture;
  auto callee_config = std::make_shared<MvxConfig>();
  // A server version that sends list A.
  callee_config->simulcast_config_.lowest_valid_version = 10;
  StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5, nullptr, callee_config);
  rig.AddVideoStream("a", 320, 180, 15);
  auto callee_video = SyntheticVideoSource::Create(320, 180, 15);
  callee_video->Start();
  callee_capture.video = callee_video;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> callee_stream = rig.callee->CreateLocalMediaStream("b");
  callee_stream->AddTrack(rig.callee->CreateLocalVideoTrack("vb", callee_video.get()));
  zuv::base::testing::StreamCall::Options options;
  options.callee_stream = callee_stream;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));

  auto caller_pc = rig.call->caller_connection();
  auto callee_pc = rig.call->callee_connection();
  const void* caller_call = ConnectionAudioSendCall(caller_pc.get());
  const void* callee_call = ConnectionAudioSendCall(callee_pc.get());
  const uint32_t caller_ssrc = VideoSsrc(*caller_pc);
  const uint32_t callee_ssrc = VideoSsrc(*callee_pc);
  ASSERT_TRUE(caller_call && callee_call && caller_call != callee_call);
  ASSERT_NE(caller_ssrc, 0u);
  ASSERT_NE(callee_ssrc, 0u);

  std::shared_ptr<AmvxStream> a = AmvxStreams::Get(caller_call, caller_ssrc);
  std::shared_ptr<AmvxStream> b = AmvxStreams::Get(callee_call, callee_ssrc, callee_config);
  b->SetRequestedBitratesObserver([&](const std::map<uint32_t, uint64_t>& r) {
    heard.Read([&] { heard.requested.push_back(r); });
  });
  b->SetListObserver([&](uint32_t ssrc, const std::vector<AmvxEntry>& e) {
    heard.Read([&] { heard.lists.push_back({ssrc, e}); });
  });
  b->SetTextObserver([&](uint32_t s1, uint32_t s2, const std::string& t1, const std::string& t2) {
    heard.Read([&] { heard.texts.push_back({std::to_string(s1), std::to_string(s2), t1, t2}); });
  });

  // A's text request reaches B's text observer.
  AmvxContent texts;
  texts.text_ssrc1 = caller_ssrc;
  texts.text_ssrc2 = callee_ssrc;
  texts.text1 = "layout";
  texts.text2 = "grid 2x2";
  ASSERT_EQ(a->SendRequest(texts), AmvxSendResult::kSent);
  ASSERT_TRUE(WaitUntil([&] { return heard.Read([&] { return !heard.texts.empty(); }); }, 5000));
  heard.Read([&] {
    EXPECT_EQ(heard.texts[0], (std::vector<std::string>{std::to_string(caller_ssrc), std::to_string(callee_ssrc),
                                                         "layout", "grid 2x2"}));
  });

  // A's list-B request reaches B, is used and tells no observer.
  AmvxContent list_b;
  list_b.list_b_ssrc = caller_ssrc;
  list_b.list_b = {{caller_ssrc, 1, 2, 300000}};
  ASSERT_EQ(a->SendRequest(list_b), AmvxSendResult::kSent);
  ASSERT_TRUE(WaitUntil([&] { return b->used() >= 2; }, 5000));

  // What a media server sends, not an engine: A's module carries a packet
  // of the test's own with requested bitrates and list A.
  const Bytes server = Data()
                           .Block(2, Tmmb(caller_ssrc, Word(1000, 3)))
                           .Block(4, Cat({Be32(caller_ssrc), Entry(caller_ssrc, 7, 8, Word(625, 4))}))
                           .bytes();
  ASSERT_TRUE(AmvxStreams::SendApp(caller_call, caller_ssrc, 1, kAmvxAppName, server.data(), server.size()));
  ASSERT_TRUE(WaitUntil([&] { return heard.Read([&] { return !heard.lists.empty(); }); }, 5000));
  heard.Read([&] {
    ASSERT_EQ(heard.requested.size(), 1u);
    EXPECT_EQ(heard.requested[0], (std::map<uint32_t, uint64_t>{{caller_ssrc, 8000}}));
    EXPECT_EQ(heard.lists[0].first, caller_ssrc);
    EXPECT_EQ(heard.lists[0].second, (std::vector<AmvxEntry>{{caller_ssrc, 7, 8, 10000}}));
    EXPECT_EQ(heard.texts.size(), 1u);
  });
  EXPECT_EQ(b->skipped(), 0);

  // A crafted subtype-2 APP without data, then another APP packet: skipped.
  ASSERT_TRUE(AmvxStreams::SendApp(caller_call, caller_ssrc, 2, kOtherName, nullptr, 0));
  ASSERT_TRUE(WaitUntil([&] { return b->skipped() >= 1; }, 5000));
  const Bytes word = Be32(42);
  ASSERT_TRUE(AmvxStreams::SendApp(caller_call, caller_ssrc, 0, kOtherName, word.data(), word.size()));
  ASSERT_TRUE(WaitUntil([&] { return b->skipped() >= 2; }, 5000));
  EXPECT_EQ(b->subtype2_value(), std::nullopt);
  // Each packet once: through the callee's video sender, not its receivers.
  EXPECT_EQ(b->used(), 3);
  EXPECT_EQ(b->skipped(), 2);
  // Nothing came back the other way.
  EXPECT_EQ(a->used() + a->skipped(), 0);
}

}  // namespace
}  // namespace amvx_test
}  // namespace vela::media
