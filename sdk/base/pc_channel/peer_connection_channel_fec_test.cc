// FlexFEC-03 between two channels whose engines take it: a video sender
// that would send it without an FEC-FR group of its own (a simulcast sender,
// a description edited to drop the group, or a track a one-connection
// channel's batch layer adds later without one) gets a section without
// flexfec-03 instead of stopping the process; a sender with its group keeps
// FlexFEC as negotiated.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "media_engine/pc/video_pattern.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/pc_channel/peer_connection_channel_tracks_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::WaitFor;

constexpr char kGuardLine[] = "flexfec-03 removed from video section";

std::shared_ptr<PeerConnectionDependencyFactory> MakeFlexfecFactory(int tone_hz) {
  PcFactoryEnvironment environment;
  environment.loopback_only = true;
  environment.audio_device = vela::media::AudioDeviceChoice::kTest;
  environment.tone_capture = true;
  environment.tone_hz = tone_hz;
  environment.flexfec = true;
  auto factory = PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false,
                                                         vela::media::CreateNewMvxConfig(), std::move(environment));
  return std::shared_ptr<PeerConnectionDependencyFactory>(std::move(factory));
}

std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines of the description's first video section.
std::vector<std::string> VideoSection(const std::string& sdp) {
  std::vector<std::string> section;
  bool in_video = false;
  for (const auto& line : Lines(sdp)) {
    if (line.rfind("m=", 0) == 0) {
      if (in_video) break;
      in_video = line.rfind("m=video", 0) == 0;
    }
    if (in_video) section.push_back(line);
  }
  return section;
}

bool HasFlexfec(const std::string& sdp) {
  for (const auto& line : VideoSection(sdp)) {
    if (line.rfind("a=rtpmap:", 0) == 0 && line.find(" flexfec-03/") != std::string::npos) return true;
  }
  return false;
}

bool HasFecFrGroup(const std::string& sdp) {
  for (const auto& line : VideoSection(sdp)) {
    if (line.rfind("a=ssrc-group:FEC-FR ", 0) == 0) return true;
  }
  return false;
}

// The description without its FEC-FR groups and their FEC SSRCs' lines.
void DropFecFrGroups(std::string& sdp) {
  std::vector<std::string> fec_ssrcs;
  static const std::regex group("^a=ssrc-group:FEC-FR [0-9]+ ([0-9]+)$");
  for (const auto& line : Lines(sdp)) {
    std::smatch m;
    if (std::regex_match(line, m, group)) fec_ssrcs.push_back(m[1]);
  }
  std::string out;
  for (const auto& line : Lines(sdp)) {
    bool drop = line.rfind("a=ssrc-group:FEC-FR ", 0) == 0;
    for (const auto& ssrc : fec_ssrcs) drop = drop || line.rfind("a=ssrc:" + ssrc + " ", 0) == 0;
    if (!drop) out += line + "\r\n";
  }
  sdp = out;
}

// The description with flexfec-03 added to its first video section under a
// payload type it does not use: a far end answering with a code it was not
// offered.
void AddFlexfec(std::string& sdp) {
  std::vector<std::string> lines = Lines(sdp);
  std::string out;
  bool in_video = false, done = false;
  int pt = -1;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    std::string kept = line;
    if (line.rfind("m=", 0) == 0) in_video = !done && line.rfind("m=video", 0) == 0;
    if (in_video && line.rfind("m=video", 0) == 0) {
      for (int candidate = 127; candidate >= 96 && pt < 0; --candidate) {
        if ((" " + line + " ").find(" " + std::to_string(candidate) + " ") == std::string::npos) pt = candidate;
      }
      kept += " " + std::to_string(pt);
    }
    out += kept + "\r\n";
    if (in_video && line.rfind("a=mid:", 0) == 0) {
      out += "a=rtpmap:" + std::to_string(pt) + " flexfec-03/90000\r\n";
      out += "a=fmtp:" + std::to_string(pt) + " repair-window=10000000\r\n";
      done = true;
    }
  }
  sdp = out;
}

std::string LocalText(pc_test::TestChannel& channel) {
  return OnSdk([&] {
    std::string sdp;
    channel.GetLocalDescriptionString(sdp);
    return sdp;
  });
}

std::string RemoteText(pc_test::TestChannel& channel) {
  return OnSdk([&] {
    const webrtc::SessionDescriptionInterface* remote = channel.peer_connection()->remote_description();
    return remote ? tracks_test::Text(*remote) : std::string();
  });
}

int FramesDecoded(pc_test::TestChannel& channel) {
  auto inbound = ChannelCall::Inbound(channel, "video");
  return inbound && inbound->frames_decoded.is_defined() ? static_cast<int>(*inbound->frames_decoded) : 0;
}

struct FlexfecCase {
  const char* name;
  bool simulcast = false;           // the caller sends three layers (no FEC-FR group is made for it)
  bool drop_offer_group = false;    // the caller's own offer edited: its FEC-FR group dropped
  bool callee_sends = false;        // the callee answers the offer with a video sender of its own
  bool drop_answer_group = false;   // the callee's own answer edited likewise
  bool answer_adds_flexfec = false; // the answer the caller is given names flexfec-03 all the same
  // One connection (Plan B) negotiated with no track: the caller's video
  // track comes later through the batch layer's own renegotiation, with
  // its FEC-FR group or without one.
  bool later_track = false;
  bool later_track_group = false;
  // Whose video section loses flexfec-03: the caller's offer, the callee's
  // answer, or none (FlexFEC stays negotiated).
  enum class Guarded { kNone, kOffer, kAnswer } guarded = Guarded::kNone;
};

void PrintTo(const FlexfecCase& c, std::ostream* os) { *os << c.name; }

class ChannelFlexfecTest : public ::testing::TestWithParam<FlexfecCase> {
 protected:
  void SetUp() override {
    caller_factory_ = MakeFlexfecFactory(440);
    callee_factory_ = MakeFlexfecFactory(660);
    ASSERT_TRUE(caller_factory_ && callee_factory_);
  }
  void TearDown() override {
    pc_test::FlushChannelTeardowns(caller_factory_);
    pc_test::FlushChannelTeardowns(callee_factory_);
  }
  pc_test::SdkThreadRunning sdk_;
  std::shared_ptr<PeerConnectionDependencyFactory> caller_factory_;
  std::shared_ptr<PeerConnectionDependencyFactory> callee_factory_;

  void LaterTrackOnOneConnection(const FlexfecCase& c);
};

void ChannelFlexfecTest::LaterTrackOnOneConnection(const FlexfecCase& c) {
  vela::testing::LineRecorder log;
  std::shared_ptr<tracks_test::PlanBChannel> caller, callee;
  OnSdk([&] {
    caller = tracks_test::PlanBChannel::Create(caller_factory_);
    callee = tracks_test::PlanBChannel::Create(callee_factory_);
  });
  ASSERT_TRUE(caller->track_batch_layer());
  ASSERT_TRUE(tracks_test::Negotiate(*caller, *callee));
  using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;
  ASSERT_TRUE(WaitFor([&] {
    return caller->connection_state() == PcState::kConnected && callee->connection_state() == PcState::kConnected;
  }));
  // Nothing sent yet: the far end's answer keeps flexfec-03.
  const std::string answered = RemoteText(*caller);
  EXPECT_TRUE(HasFlexfec(answered)) << answered;
  EXPECT_EQ(log.Count(kGuardLine), 0u);

  tracks_test::BatchResults results(*caller->track_batch_layer());
  auto source = vela::media::SyntheticVideoSource::Create(320, 240, 30);
  source->Start();
  auto track = caller_factory_->GetPeerConnectionFactory()->CreateVideoTrack("later-video", source.get());
  const cricket::StreamParams params = tracks_test::LayerParams("later-video", 1000, 1, c.later_track_group);
  ASSERT_TRUE(OnSdk([&] {
    return caller->AddTracks(
        {tracks_test::Info(webrtc::RtpTransceiverDirection::kSendOnly, 1, "later", params, track)});
  }));
  const auto added = results.Wait(1);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, vela::media::TrackBatchStatus::kNegotiated) << added->error;
  ASSERT_TRUE(added->renegotiated);

  const std::string local = LocalText(*caller);
  const std::string remote = RemoteText(*caller);
  EXPECT_EQ(HasFecFrGroup(local), c.later_track_group) << local;
  // Grouped, FlexFEC stays negotiated; without its group the offer and the
  // stored answer applied again lose it, one line each.
  EXPECT_EQ(HasFlexfec(local), c.later_track_group) << local;
  EXPECT_EQ(HasFlexfec(remote), c.later_track_group) << remote;
  EXPECT_EQ(log.Count(kGuardLine), c.later_track_group ? 0u : 2u);

  // The far side learns the track as a media server does and decodes it;
  // the sender's statistics are read on the way.
  ASSERT_TRUE(tracks_test::FarRenegotiate(*caller, *callee, tracks_test::SplitSimulcast));
  ASSERT_TRUE(WaitFor([&] { return callee->added("later") != nullptr; }, 5000));
  auto received = callee->added("later");
  ASSERT_FALSE(received->GetVideoTracks().empty());
  tracks_test::PatternSink sink;
  received->GetVideoTracks().front()->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  EXPECT_TRUE(WaitFor([&] { return sink.decoded() >= 30; }, 10000)) << "decoded " << sink.decoded();
  const auto sent = tracks_test::Outbound(*caller);
  ASSERT_EQ(sent.count(1000), 1u);
  EXPECT_GT(sent.at(1000).bytes, 0u);
  received->GetVideoTracks().front()->RemoveSink(&sink);
  source->Stop();
  OnSdk([&] {
    caller.reset();
    callee.reset();
  });
}

TEST_P(ChannelFlexfecTest, ASenderWithoutItsFecFrGroupSendsWithoutFlexfec) {
  const FlexfecCase& c = GetParam();
  if (c.later_track) return LaterTrackOnOneConnection(c);
  vela::testing::LineRecorder log;
  CallOptions options;
  options.width = 640;
  options.height = 360;
  if (c.simulcast) {
    options.video_encodings.resize(3);
    for (size_t i = 0; i < 3; ++i) {
      options.video_encodings[i].rid = "r" + std::to_string(i);
      options.video_encodings[i].scale_resolution_down_by = static_cast<double>(1 << (2 - i));
    }
  }
  if (c.drop_offer_group) options.edit_local_offer = DropFecFrGroups;
  if (c.drop_answer_group) options.edit_local_answer = DropFecFrGroups;
  // What reached each side from the other, as that side was given it.
  std::string offer_seen, answer_seen;
  options.edit_offer = [&](std::string& sdp) { offer_seen = sdp; };
  options.edit_answer = [&](std::string& sdp) {
    if (c.answer_adds_flexfec) AddFlexfec(sdp);
    answer_seen = sdp;
  };
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> callee_source;
  if (c.callee_sends) {
    callee_source = vela::media::SyntheticVideoSource::Create(320, 240, 30);
    options.before_answer = [&](pc_test::TestChannel& callee) {
      auto stream = callee_factory_->CreateLocalMediaStream("callee-stream");
      stream->AddTrack(callee_factory_->CreateLocalVideoTrack("callee-video", callee_source.get()));
      callee.AddStream(stream);
      callee_source->Start();
    };
  }
  ChannelCall call(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected()) << call.error();

  // The engines offered FlexFEC-03 to each other.
  EXPECT_TRUE(HasFlexfec(offer_seen) || c.guarded == FlexfecCase::Guarded::kOffer) << offer_seen;
  const std::string caller_local = LocalText(*call.caller);
  const std::string callee_local = LocalText(*call.callee);
  switch (c.guarded) {
    case FlexfecCase::Guarded::kNone:
      EXPECT_TRUE(HasFlexfec(caller_local));
      EXPECT_TRUE(HasFlexfec(callee_local));
      EXPECT_TRUE(HasFecFrGroup(c.callee_sends ? callee_local : caller_local));
      EXPECT_EQ(log.Count(kGuardLine), 0u);
      break;
    case FlexfecCase::Guarded::kOffer:
      // The offer goes out without it, so neither side negotiates it; an
      // answer naming it all the same loses it too.
      EXPECT_FALSE(HasFlexfec(caller_local)) << caller_local;
      EXPECT_FALSE(HasFlexfec(offer_seen)) << offer_seen;
      EXPECT_FALSE(HasFlexfec(callee_local)) << callee_local;
      EXPECT_EQ(HasFlexfec(answer_seen), c.answer_adds_flexfec) << answer_seen;
      EXPECT_EQ(log.Count(kGuardLine), c.answer_adds_flexfec ? 2u : 1u);
      break;
    case FlexfecCase::Guarded::kAnswer:
      EXPECT_FALSE(HasFlexfec(callee_local)) << callee_local;
      EXPECT_FALSE(HasFlexfec(answer_seen)) << answer_seen;
      EXPECT_EQ(log.Count(kGuardLine), 1u);
      break;
  }

  // Media flows each way a sender is.
  EXPECT_TRUE(WaitFor([&] { return FramesDecoded(*call.callee) >= 30; }, 10000))
      << "callee decoded " << FramesDecoded(*call.callee);
  if (c.callee_sends) {
    EXPECT_TRUE(WaitFor([&] { return FramesDecoded(*call.caller) >= 30; }, 10000))
        << "caller decoded " << FramesDecoded(*call.caller);
  }
  if (callee_source) callee_source->Stop();
  call.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    FecGuard, ChannelFlexfecTest,
    ::testing::Values(
        FlexfecCase{.name = "OfferWithItsGroup"},
        FlexfecCase{.name = "SimulcastOffer", .simulcast = true, .guarded = FlexfecCase::Guarded::kOffer},
        FlexfecCase{.name = "OfferEditedWithoutItsGroup", .drop_offer_group = true,
                    .guarded = FlexfecCase::Guarded::kOffer},
        FlexfecCase{.name = "AnswerNamingFlexfecNotOffered", .drop_offer_group = true, .answer_adds_flexfec = true,
                    .guarded = FlexfecCase::Guarded::kOffer},
        FlexfecCase{.name = "AnswerWithItsGroup", .callee_sends = true},
        FlexfecCase{.name = "AnswerEditedWithoutItsGroup", .callee_sends = true, .drop_answer_group = true,
                    .guarded = FlexfecCase::Guarded::kAnswer},
        FlexfecCase{.name = "LaterTrackWithItsGroup", .later_track = true, .later_track_group = true},
        FlexfecCase{.name = "LaterTrackWithoutItsGroup", .later_track = true,
                    .guarded = FlexfecCase::Guarded::kOffer}),
    [](const ::testing::TestParamInfo<FlexfecCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
