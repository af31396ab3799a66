// The call channel's text helpers: the rewritten ICE fragment, the audio
// retransmission group taken out of a description, the media label.
#include <gtest/gtest.h>

#include <string>

#include "api/jsep.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/p2p/p2p_peer_connection_channel.h"
#include "sdk/p2p/p2p_peer_connection_channel_test_util.h"

namespace zuv::p2p {
namespace {

using channel_test::FakeLocalStream;

// Covers both length limits from either side and the refused characters. The expected text is
// empty where the rewritten fragment can't be used.
TEST(P2pChannelUfragTest, RewrittenFragmentOnlyWhenTheEngineTakesIt) {
  // With the separator and "abcd" this makes 305 characters, well past the limit, next to the
  // cases that lie exactly on it and one above.
  const std::string long_id(300, 'a');
  struct Case {
    const char* name;
    std::string call_id;
    std::string ufrag;
    std::string expected;  // "" keeps the plain fragment
  } cases[] = {
      {"plain call id", "room42", "Ab+/", "room42#Ab+/"},
      {"tolerated characters", "a-b_c=d", "x1y2", "a-b_c=d#x1y2"},
      {"a dot in the call id", "room.42", "abcd", ""},
      {"a blank in the call id", "room 42", "abcd", ""},
      {"a colon in the call id", "room:42", "abcd", ""},
      {"non-ASCII call id", "r\xc3\xa9union", "abcd", ""},
      {"too short (3)", "", "ab", ""},
      {"shortest (4)", "", "abc", "#abc"},
      {"longest (256)", std::string(251, 'z'), "abcd", std::string(251, 'z') + "#abcd"},
      {"too long (257)", std::string(252, 'z'), "abcd", ""},
      {"far too long", long_id, "abcd", ""},
  };
  for (const auto& c : cases) {
    const std::string got = P2pPeerConnectionChannel::EnhancedUfrag(c.call_id, c.ufrag);
    EXPECT_EQ(got, c.expected) << c.name;
    // An empty result is no fragment at all, so the length limits are checked for rewritten ones
    // only.
    if (!got.empty()) {
      EXPECT_GE(got.size(), P2pPeerConnectionChannel::kMinIceUfragLength) << c.name;
      EXPECT_LE(got.size(), P2pPeerConnectionChannel::kMaxIceUfragLength) << c.name;
    }
  }
}

// An offer with retransmission groups in its audio and its video section,
// each followed by the ssrc lines of both SSRCs.
constexpr char kOfferWithRtx[] =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 96\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtpmap:96 rtx/48000\r\n"
    "a=ssrc-group:FID 1111 2222\r\n"
    "a=ssrc:1111 cname:c\r\n"
    "a=ssrc:1111 msid:s a\r\n"
    "a=ssrc:2222 cname:c\r\n"
    "a=ssrc:2222 msid:s a\r\n"
    "a=ssrc:22220 cname:c\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:100 VP8/90000\r\n"
    "a=rtpmap:101 rtx/90000\r\n"
    "a=ssrc-group:FID 3333 4444\r\n"
    "a=ssrc:3333 cname:c\r\n"
    "a=ssrc:4444 cname:c\r\n";

// Both sections have a group, but only 2222 may go: the audio section loses its group line and the
// two lines of 2222. The tests split the output at "m=video" so that each half can be checked by
// itself.
TEST(P2pChannelSdpTest, AudioRetransmissionGroupLeavesOnlyTheAudioSection) {
  const std::string out = P2pPeerConnectionChannel::RemoveAudioRtxSsrcGroup(kOfferWithRtx);
  const size_t video = out.find("m=video");
  ASSERT_NE(video, std::string::npos) << out;
  const std::string audio_part = out.substr(0, video);
  const std::string video_part = out.substr(video);
  EXPECT_EQ(audio_part.find("a=ssrc-group:FID"), std::string::npos) << out;
  // The blank at the end of the search text matters: without it the line of 22220, which has to
  // stay, would match too.
  EXPECT_EQ(audio_part.find("a=ssrc:2222 "), std::string::npos) << out;
  // The primary SSRC stays, with both of its lines, and so does an SSRC
  // that only begins like the removed one.
  EXPECT_NE(audio_part.find("a=ssrc:22220 cname:c\r\n"), std::string::npos) << out;
  // Checked with the line endings, so a kept line that lost its carriage return would fail here.
  EXPECT_NE(audio_part.find("a=ssrc:1111 cname:c\r\n"), std::string::npos) << out;
  EXPECT_NE(audio_part.find("a=ssrc:1111 msid:s a\r\n"), std::string::npos) << out;
  // The video section keeps its own group.
  EXPECT_EQ(video_part, std::string(kOfferWithRtx).substr(std::string(kOfferWithRtx).find("m=video"))) << out;
  // Exactly three lines went, nothing else changed.
  EXPECT_EQ(out.size() + std::string("a=ssrc-group:FID 1111 2222\r\na=ssrc:2222 cname:c\r\na=ssrc:2222 msid:s a\r\n")
                             .size(),
            std::string(kOfferWithRtx).size());
  // The result still parses as an offer.
  EXPECT_TRUE(channel_test::ParseSdp(webrtc::SdpType::kOffer, out)) << out;
}

// Texts that need no change must come back equal byte for byte, and the one with bare line feeds
// must lose just its group and the lines of the second SSRC.
TEST(P2pChannelSdpTest, DescriptionWithoutAudioGroupIsReturnedAsItIs) {
  const std::string no_group =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:1 cname:c\r\n";
  EXPECT_EQ(P2pPeerConnectionChannel::RemoveAudioRtxSsrcGroup(no_group), no_group);
  // Line feeds without carriage returns are kept as they are, too.
  const std::string bare = "m=audio 9 RTP/AVP 0\na=ssrc-group:FID 5 6\na=ssrc:5 cname:c\na=ssrc:6 cname:c\n";
  // SSRC 6 is the second in the group, so its line goes with the group line; 5 is the primary and
  // stays.
  EXPECT_EQ(P2pPeerConnectionChannel::RemoveAudioRtxSsrcGroup(bare), "m=audio 9 RTP/AVP 0\na=ssrc:5 cname:c\n");
  EXPECT_EQ(P2pPeerConnectionChannel::RemoveAudioRtxSsrcGroup(""), "");
}

// A media stream stand-in: only the track lists matter to the label.
class TrackListStream : public webrtc::MediaStreamInterface {
 public:
  // The two flags decide whether each track list has one entry or none, which is as much as
  // MediaLabel asks of it.
  TrackListStream(bool audio, bool video) : audio_(audio), video_(video) {}
  std::string id() const override { return "s"; }
  webrtc::AudioTrackVector GetAudioTracks() override {
    // The single entry is a null pointer. That is enough because the label tests the list for
    // being empty and doesn't look at the track.
    return audio_ ? webrtc::AudioTrackVector(1) : webrtc::AudioTrackVector();
  }
  webrtc::VideoTrackVector GetVideoTracks() override {
    return video_ ? webrtc::VideoTrackVector(1) : webrtc::VideoTrackVector();
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> FindAudioTrack(const std::string&) override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> FindVideoTrack(const std::string&) override { return nullptr; }
  bool AddTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>) override { return false; }
  bool AddTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface>) override { return false; }
  bool RemoveTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>) override { return false; }
  bool RemoveTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface>) override { return false; }
  bool AddTrack(webrtc::AudioTrackInterface*) override { return false; }
  bool AddTrack(webrtc::VideoTrackInterface*) override { return false; }
  bool RemoveTrack(webrtc::AudioTrackInterface*) override { return false; }
  bool RemoveTrack(webrtc::VideoTrackInterface*) override { return false; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}
  // The count starts at zero and the first scoped_refptr raises it to one, so the object must be
  // created with new and handed straight to such a pointer. It isn't atomic: the label test uses
  // the stream on one thread.
  void AddRef() const override { ++refs_; }
  rtc::RefCountReleaseStatus Release() const override {
    // The last reference deletes the object, so no member may be read after this point.
    if (--refs_ == 0) {
      delete this;
      return rtc::RefCountReleaseStatus::kDroppedLastRef;
    }
    return rtc::RefCountReleaseStatus::kOtherRefsRemained;
  }

 private:
  const bool audio_;
  const bool video_;
  mutable int refs_ = 0;
};

// The rows cover each choice in the label: missing tracks, screen or device for either kind, and
// customized, desktop, both or no parameters.
TEST(P2pChannelLabelTest, LabelFollowsTracksSourcesAndParameters) {
  constexpr int32_t kCamera = zuv::base::kLocalSourceCamera;
  constexpr int32_t kScreen = zuv::base::kLocalSourceScreen;
  // The source pair is given audio first, then video. A width of zero leaves the matching
  // parameters null, which differs from parameters with a zero size.
  struct Case {
    const char* name;
    bool audio;
    bool video;
    zuv::base::StreamSourceInfo source;
    int customized_width;  // 0: no customized parameters
    int desktop_width;     // 0: no desktop parameters
    std::string expected;
  } cases[] = {
      {"microphone and camera with parameters", true, true, {kCamera, kCamera}, 640, 0,
       "audio:mic/video:camera/resolution:640*360/"},
      {"no parameters: no resolution", true, true, {kCamera, kCamera}, 0, 0, "audio:mic/video:camera/"},
      {"screen share with desktop parameters", true, true, {kCamera, kScreen}, 0, 1280,
       "audio:mic/video:screen-cast/resolution:1280*720/"},
      {"customized parameters win over desktop ones", true, true, {kCamera, kScreen}, 640, 1280,
       "audio:mic/video:screen-cast/resolution:640*360/"},
      {"audio only, parameters ignored", true, false, {kCamera, kCamera}, 640, 0, "audio:mic/video:false/"},
      {"screen audio, no video", true, false, {kScreen, kCamera}, 0, 0, "audio:screen-cast/video:false/"},
      {"video only", false, true, {kCamera, kCamera}, 0, 0, "audio:false/video:camera/"},
  };
  for (const auto& c : cases) {
    // The stream holds the only lasting reference to the track list, so both end with this round
    // of the loop.
    FakeLocalStream stream(rtc::scoped_refptr<webrtc::MediaStreamInterface>(new TrackListStream(c.audio, c.video)),
                           c.source);
    if (c.customized_width) {
      stream.customized = std::make_shared<zuv::base::CustomizedStreamParameters>();
      stream.customized->width = c.customized_width;
      // Height follows from 16:9 in whole numbers: 640 * 9 / 16 is 360. The multiplication comes
      // first; 9 / 16 alone would be zero.
      stream.customized->height = c.customized_width * 9 / 16;
    }
    if (c.desktop_width) {
      stream.desktop = std::make_shared<zuv::base::DesktopStreamParameters>();
      stream.desktop->width = c.desktop_width;
      // 1280 * 9 / 16 gives 720. In the row that sets both widths, this size must not appear in
      // the label.
      stream.desktop->height = c.desktop_width * 9 / 16;
    }
    EXPECT_EQ(P2pPeerConnectionChannel::MediaLabel(stream), c.expected) << c.name;
  }
  // A stream without a media stream has neither kind.
  FakeLocalStream empty(nullptr);
  // Checks the null media stream itself, which is a different path from a stream whose track lists
  // are empty.
  EXPECT_EQ(P2pPeerConnectionChannel::MediaLabel(empty), "audio:false/video:false/");
}

}  // namespace
}  // namespace zuv::p2p
