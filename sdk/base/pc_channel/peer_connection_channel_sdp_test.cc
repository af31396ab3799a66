// Descriptions, candidates, tracks, RTP observers and the data channel of the
// channel base, on real peer connections; bad input (null arguments, a 1 MB
// description) ends in the documented results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "pc/session_description.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/delay/rtp_sender_observer.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::TestChannel;
using pc_test::WaitFor;
using vela::media::MvxConfig;

class ChannelSdpTest : public pc_test::FactoryPairTest<> {
 protected:

  std::shared_ptr<TestChannel> Make(PeerConnectionChannelConfiguration configuration = {},
                                    std::shared_ptr<MvxConfig> config = nullptr) {
    return OnSdk([&] { return TestChannel::Create(std::move(configuration), caller_factory_, std::move(config)); });
  }
  void Release(std::shared_ptr<TestChannel>& channel) { pc_test::ReleaseChannel(channel); }
  // The SDK-thread result of a set operation: "ok" or the error.
  struct SetResult {
    std::mutex mutex;
    std::optional<std::string> value;
    std::optional<std::string> get() {
      std::lock_guard<std::mutex> lock(mutex);
      return value;
    }
  };
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> Recording(TestChannel& channel,
                                                                      std::shared_ptr<SetResult> result) {
    return channel.MakeSetSdpObserver(
        channel.weak_from_this(),
        [result] {
          std::lock_guard<std::mutex> lock(result->mutex);
          result->value = "ok";
        },
        [result](const std::string& error) {
          std::lock_guard<std::mutex> lock(result->mutex);
          result->value = error;
        });
  }
  // The channel's offer, created and not set.
  std::unique_ptr<webrtc::SessionDescriptionInterface> CreateOffer(TestChannel& channel) {
    std::mutex mutex;
    std::unique_ptr<webrtc::SessionDescriptionInterface> offer;
    OnSdk([&] {
      channel.on_created = [&](webrtc::SessionDescriptionInterface* created) {
        std::lock_guard<std::mutex> lock(mutex);
        offer = created->Clone();
      };
      channel.CreateOffer(channel.MakeCreateSdpObserver(channel.weak_from_this()));
    });
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return offer != nullptr;
    });
    OnSdk([&] { channel.on_created = nullptr; });
    return offer;
  }
  // Sets `description` through the channel and waits for the result.
  std::string Apply(TestChannel& channel, const webrtc::SessionDescriptionInterface* description, bool local) {
    auto result = std::make_shared<SetResult>();
    OnSdk([&] {
      auto observer = Recording(channel, result);
      if (local) {
        channel.SetLocalDescription(observer, description);
      } else {
        channel.SetRemoteDescription(observer, description);
      }
    });
    WaitFor([&] { return result->get().has_value(); }, 20000);
    return result->get().value_or("no result");
  }
  void AddMedia(TestChannel& channel, const std::string& stream_id, bool audio, bool video) {
    OnSdk([&] {
      auto stream = caller_factory_->CreateLocalMediaStream(stream_id);
      if (audio) stream->AddTrack(caller_factory_->CreateLocalAudioTrack(stream_id + "-a", false));
      if (video) {
        auto source = vela::media::SyntheticVideoSource::Create(160, 120, 15);
        stream->AddTrack(caller_factory_->CreateLocalVideoTrack(stream_id + "-v", source.get()));
      }
      channel.AddStream(stream);
    });
  }

};

// ---- Descriptions -------------------------------------------------------------------

TEST_F(ChannelSdpTest, CanCreateAnswerOnlyWithARemoteOffer) {
  auto caller = Make();
  auto callee = Make();
  AddMedia(*caller, "s1", true, true);
  EXPECT_FALSE(OnSdk([&] { return callee->CanCreateAnswer(); }));
  auto offer = CreateOffer(*caller);
  ASSERT_TRUE(offer);
  ASSERT_EQ(Apply(*caller, offer.get(), true), "ok");
  ASSERT_EQ(Apply(*callee, offer.get(), false), "ok");
  EXPECT_TRUE(OnSdk([&] { return callee->CanCreateAnswer(); }));
  EXPECT_EQ(OnSdk([&] { return callee->GetSignalingState(); }), webrtc::PeerConnectionInterface::kHaveRemoteOffer);

  // The callee's answer, set remotely on the caller: no offer there.
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer;
  std::mutex mutex;
  OnSdk([&] {
    callee->on_created = [&](webrtc::SessionDescriptionInterface* created) {
      std::lock_guard<std::mutex> lock(mutex);
      answer = created->Clone();
    };
    callee->CreateAnswer(callee->MakeCreateSdpObserver(callee));
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answer != nullptr;
  }));
  ASSERT_EQ(Apply(*callee, answer.get(), true), "ok");
  ASSERT_EQ(Apply(*caller, answer.get(), false), "ok");
  EXPECT_FALSE(OnSdk([&] { return caller->CanCreateAnswer(); }));
  EXPECT_EQ(OnSdk([&] { return caller->GetSignalingState(); }), webrtc::PeerConnectionInterface::kStable);
  Release(caller);
  Release(callee);
}

// Work the signalling thread is given while a remote description is being
// applied (another connection's local description, say) does not hold back
// its result: the SDK thread hears of it before it hears of that work's end.
TEST_F(ChannelSdpTest, ARemoteDescriptionsResultDoesNotWaitForSignallingWorkQueuedMeanwhile) {
  auto caller = Make();
  auto callee = Make();
  AddMedia(*caller, "s1", true, true);
  auto offer = CreateOffer(*caller);
  ASSERT_TRUE(offer);
  std::mutex mutex;
  std::vector<std::string> order;  // on the SDK thread
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  std::atomic<bool> queued{false};
  rtc::Thread* signaling = caller_factory_->signaling_thread();
  OnSdk([&] {
    callee->on_signaling = [&](webrtc::PeerConnectionInterface::SignalingState) {
      if (queued.exchange(true)) return;
      signaling->PostTask([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SdkThread::Post(RTC_FROM_HERE, [&] { note("queued work done"); });
      });
    };
    callee->SetRemoteDescription(callee->MakeSetSdpObserver(
                                     callee, [&] { note("result: ok"); },
                                     [&](const std::string& error) { note("result: " + error); }),
                                 offer.get());
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 2;
  }));
  EXPECT_TRUE(queued.load());
  EXPECT_EQ(order, (std::vector<std::string>{"result: ok", "queued work done"}));
  OnSdk([&] { callee->on_signaling = nullptr; });
  Release(caller);
  Release(callee);
}

std::vector<std::string> PayloadNames(const std::string& sdp, const std::string& kind) {
  std::vector<std::string> names;
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
  if (!description) return names;
  for (const auto& content : description->description()->contents()) {
    const auto* media = content.media_description();
    if (!media || cricket::MediaTypeToString(media->type()) != kind) continue;
    if (media->type() == cricket::MEDIA_TYPE_AUDIO) {
      for (const auto& codec : media->as_audio()->codecs()) names.push_back(codec.name);
    } else {
      for (const auto& codec : media->as_video()->codecs()) names.push_back(codec.name);
    }
  }
  return names;
}

TEST_F(ChannelSdpTest, LocalDescriptionListsTheConfiguredCodecsFirstAndLeavesTheCallersCopy) {
  PeerConnectionChannelConfiguration configuration;
  VideoCodecPreference vp9;
  vp9.codec.name = VideoCodecType::VP9;
  VideoCodecPreference vp8;
  vp8.codec.name = VideoCodecType::VP8;
  configuration.video = {vp9, vp8};
  AudioCodecPreference pcmu;
  pcmu.codec.name = AudioCodecType::PCMU;
  configuration.audio = {pcmu};
  auto channel = Make(configuration);
  AddMedia(*channel, "s1", true, true);
  auto offer = CreateOffer(*channel);
  ASSERT_TRUE(offer);
  std::string before;
  ASSERT_TRUE(offer->ToString(&before));
  ASSERT_NE(PayloadNames(before, "video").front(), "VP9");

  ASSERT_EQ(Apply(*channel, offer.get(), true), "ok");
  std::string after_set;
  ASSERT_TRUE(offer->ToString(&after_set));
  EXPECT_EQ(after_set, before);
  // The description grows by each candidate gathered: both reads below come
  // after the last.
  ASSERT_TRUE(WaitFor([&] {
    return caller_factory_->signaling_thread()->Invoke<bool>(RTC_FROM_HERE, [&] {
      return channel->peer_connection()->ice_gathering_state() ==
             webrtc::PeerConnectionInterface::kIceGatheringComplete;
    });
  }));

  auto local = OnSdk([&] { return channel->LocalDescription(); });
  ASSERT_TRUE(local);
  std::string applied;
  ASSERT_TRUE(local->ToString(&applied));
  const auto video = PayloadNames(applied, "video");
  ASSERT_GE(video.size(), 2u);
  // Both VP9 profiles, then VP8.
  EXPECT_EQ(video[0], "VP9");
  auto first_other = std::find_if(video.begin(), video.end(), [](const std::string& n) { return n != "VP9"; });
  ASSERT_NE(first_other, video.end());
  EXPECT_EQ(*first_other, "VP8");
  EXPECT_EQ(PayloadNames(applied, "audio").front(), "PCMU");
  // A copy: the engine's own object is another.
  const webrtc::SessionDescriptionInterface* engine_copy =
      caller_factory_->signaling_thread()->Invoke<const webrtc::SessionDescriptionInterface*>(
          RTC_FROM_HERE, [&] { return channel->peer_connection()->local_description(); });
  EXPECT_NE(local.get(), engine_copy);
  std::string text;
  EXPECT_TRUE(OnSdk([&] { return channel->GetLocalDescriptionString(text); }));
  EXPECT_EQ(text, applied);
  Release(channel);
}

TEST_F(ChannelSdpTest, LocalDescriptionAnnouncesStereoOpusForAStereoCaptureFormat) {
  const AudioCaptureFormat saved = GetAudioCaptureFormat();
  for (const int channels : {2, 1}) {
    SCOPED_TRACE(channels);
    SetAudioCaptureFormat({48000, channels});
    auto channel = Make();
    AddMedia(*channel, "s1", true, false);
    auto offer = CreateOffer(*channel);
    ASSERT_TRUE(offer);
    ASSERT_EQ(Apply(*channel, offer.get(), true), "ok");
    auto local = OnSdk([&] { return channel->LocalDescription(); });
    ASSERT_TRUE(local);
    std::string applied;
    ASSERT_TRUE(local->ToString(&applied));
    // The engine took the marks as opus parameters of its own description.
    const auto* audio = local->description()->contents().front().media_description();
    ASSERT_TRUE(audio);
    int marks = 0;
    for (const auto& codec : audio->as_audio()->codecs()) {
      if (codec.name != "opus") continue;
      for (const char* name : {"stereo", "sprop-stereo"}) {
        std::string value;
        if (codec.GetParam(name, &value) && value == "1") ++marks;
      }
    }
    EXPECT_EQ(marks, channels == 2 ? 2 : 0) << applied;
    Release(channel);
  }
  SetAudioCaptureFormat(saved);
}

TEST_F(ChannelSdpTest, NullAndUnparsableDescriptionsFailThroughTheObserver) {
  auto channel = Make();
  auto result = std::make_shared<SetResult>();
  OnSdk([&] { channel->SetLocalDescription(Recording(*channel, result), nullptr); });
  ASSERT_TRUE(WaitFor([&] { return result->get().has_value(); }));
  EXPECT_EQ(*result->get(), "SetLocalDescription: no description");

  // Without an observer the engine's report goes nowhere (it would have
  // dereferenced the null observer).
  AddMedia(*channel, "s1", true, false);
  auto offer = CreateOffer(*channel);
  OnSdk([&] { channel->SetLocalDescription(nullptr, offer.get()); });
  ASSERT_TRUE(channel->WaitForEvent("signaling:have-local-offer"));
  Release(channel);
}

TEST_F(ChannelSdpTest, AMegabyteDescriptionIsApplied) {
  auto caller = Make();
  auto callee = Make();
  AddMedia(*caller, "s1", true, true);
  auto offer = CreateOffer(*caller);
  ASSERT_TRUE(offer);
  std::string sdp;
  ASSERT_TRUE(offer->ToString(&sdp));
  // 1 MB of attribute lines the engine does not know, in the first section.
  std::string padding;
  while (padding.size() < (1 << 20)) padding += "a=x-vela-padding:" + std::string(100, 'p') + "\r\n";
  const size_t first_media_end = sdp.find("m=", sdp.find("m=") + 2);
  std::string big = sdp;
  big.insert(first_media_end == std::string::npos ? big.size() : first_media_end, padding);
  ASSERT_GT(big.size(), size_t{1} << 20);
  auto parsed = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, big);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Apply(*callee, parsed.get(), false), "ok");
  EXPECT_TRUE(OnSdk([&] { return callee->CanCreateAnswer(); }));

  // As a local description the codec edits run over the whole text first.
  auto as_local = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, big);
  EXPECT_EQ(Apply(*caller, as_local.get(), true), "ok");
  std::string applied;
  ASSERT_TRUE(OnSdk([&] { return caller->GetLocalDescriptionString(applied); }));
  EXPECT_LT(applied.size(), size_t{1} << 20);  // the engine keeps no unknown attribute
  Release(caller);
  Release(callee);
}

// ---- Candidates -----------------------------------------------------------------------

TEST_F(ChannelSdpTest, CandidatesNeedAKnownSectionAndNullIsRefused) {
  auto channel = Make();
  EXPECT_FALSE(OnSdk([&] { return channel->SetRemoteIceCandidate(nullptr); }));
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      "0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0", nullptr));
  ASSERT_TRUE(candidate);
  // No remote description yet: the engine refuses.
  EXPECT_FALSE(OnSdk([&] { return channel->SetRemoteIceCandidate(candidate.get()); }));
  EXPECT_FALSE(OnSdk([&] { return channel->RemoveRemoteIceCandidates({candidate->candidate()}); }));
  Release(channel);
}

// ---- Tracks ------------------------------------------------------------------------------

TEST_F(ChannelSdpTest, AddTracksLogsTheSizeAndRefusesEmptyAndUnmadeLists) {
  auto channel = Make();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  EXPECT_FALSE(channel->AddTracks({}));
  EXPECT_FALSE(channel->RemoveTracks({}));
  const auto records = log.records();
  std::vector<std::string> lines;
  for (const auto& record : records) {
    if (record.message.find("Tracks") != std::string::npos) lines.push_back(record.message);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "AddTracks, size: 0");
  EXPECT_EQ(lines[1], "AddTracks abort, tracks empty.");
  EXPECT_EQ(lines[2], "RemoveTracks, size: 0");
  EXPECT_EQ(lines[3], "RemoveTracks abort, tracks empty.");
  EXPECT_EQ(channel->GetMediaContentInfo(), "");
  Release(channel);
}

TEST_F(ChannelSdpTest, SendersAndReceiversAreFoundByStreamId) {
  auto channel = Make();
  AddMedia(*channel, "s1", true, true);
  AddMedia(*channel, "s2", true, false);
  auto s1 = channel->GetSenders("s1");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[0]->media_type(), cricket::MEDIA_TYPE_AUDIO);
  EXPECT_EQ(s1[1]->media_type(), cricket::MEDIA_TYPE_VIDEO);
  EXPECT_EQ(channel->GetSenders("s2").size(), 1u);
  EXPECT_TRUE(channel->GetSenders("s3").empty());
  EXPECT_TRUE(channel->GetReceivers("s1").empty());
  Release(channel);
}

TEST_F(ChannelSdpTest, EncodedFrameObserverNeedsAVideoSender) {
  class Frames : public EncodedFrameObserver {
   public:
    void OnEncodedFrame(const EncodedFrame&) override {}
  };
  auto channel = Make();
  AddMedia(*channel, "s1", true, false);
  auto observer = std::make_shared<Frames>();
  EXPECT_EQ(OnSdk([&] {
              auto stream = caller_factory_->CreateLocalMediaStream("s1");
              return channel->SetEncodedFrameObserver(stream, observer);
            }),
            -1);
  EXPECT_EQ(OnSdk([&] { return channel->SetEncodedFrameObserver(nullptr, observer); }), -1);
  Release(channel);
}

// ---- RTP observers ----------------------------------------------------------------------

class FakeLocalStream : public LocalStream {
 public:
  FakeLocalStream(std::string id, rtc::scoped_refptr<webrtc::MediaStreamInterface> media)
      : id_(std::move(id)), media_(std::move(media)) {}
  std::string Id() const override { return id_; }
  std::pair<int32_t, int32_t> Source() const override { return {1, 1}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  int32_t DegradationPreference() const override { return 0; }
  void SetDegradationPreference(int32_t) override {}

 private:
  const std::string id_;
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
};

TEST_F(ChannelSdpTest, SenderObserversFollowTheSwitchAndAreMadeOncePerStream) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    auto config = vela::media::CreateNewMvxConfig();
    config->WithLock([&](MvxConfig& m) { m.arc_rtc_video_config_.enableFirstPacketObserver = enabled; });
    auto channel = Make({}, config);
    AddMedia(*channel, "s1", true, true);
    auto stream = std::make_shared<FakeLocalStream>("pub-1", caller_factory_->CreateLocalMediaStream("s1"));
    auto listener = std::make_shared<RtpObserverListener>();
    channel->AddSenderObserver(listener, stream);
    const size_t expected = enabled ? 2 : 0;
    EXPECT_EQ(OnSdk([&] { return channel->sender_observer_count("pub-1"); }), expected);
    if (!enabled) {
      Release(channel);
      continue;
    }
    const auto first = *OnSdk([&] { return channel->sender_observers("pub-1"); });
    channel->AddSenderObserver(listener, stream);
    EXPECT_EQ(*OnSdk([&] { return channel->sender_observers("pub-1"); }), first);
    // An expired listener changes nothing.
    channel->RemoveSenderObserver(std::weak_ptr<RtpObserverListener>(), stream);
    EXPECT_EQ(OnSdk([&] { return channel->sender_observer_count("pub-1"); }), 2u);
    channel->RemoveSenderObserver(listener, stream);
    EXPECT_EQ(OnSdk([&] { return channel->sender_observer_count("pub-1"); }), 0u);
    channel->AddSenderObserver(listener, stream);
    const auto fresh = *OnSdk([&] { return channel->sender_observers("pub-1"); });
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0], first[0]);
    Release(channel);
  }
}

// ---- Switches and the data channel -----------------------------------------------------

TEST_F(ChannelSdpTest, SwitchesAndSsrcGroupsAreKept) {
  auto channel = Make();
  EXPECT_FALSE(channel->ConfigSwitch("performance"));
  channel->SetConfig("performance", true);
  channel->SetConfig("p2p", false);
  EXPECT_EQ(channel->ConfigSwitch("performance"), true);
  EXPECT_EQ(channel->ConfigSwitch("p2p"), false);
  channel->AddSSRCGroups({{"s1", {{1111, 2222}, {3333, 4444}}}, {"s2", {{5, 6}}}});
  channel->RemoveSSRCGroups({{"s1", {{1111, 0}}}, {"s2", {{5, 6}}}, {"s9", {{1, 2}}}});
  EXPECT_EQ(channel->ssrc_groups(), (SsrcGroupMap{{"s1", {{3333, 4444}}}}));
  SuperResolutionConfig sr;
  sr.enable = true;
  sr.model = "m1";
  channel->SetVideoSuperResolutionConfig(sr);
  channel->SetVideoSuperResolutionConfig(SuperResolutionConfig{}, "sub-1", 1);
  EXPECT_EQ(channel->video_super_resolution_config(), sr);
  EXPECT_EQ(channel->video_super_resolution_config("sub-1"), SuperResolutionConfig{});
  Release(channel);
}

TEST_F(ChannelSdpTest, AReplacedDataChannelIsClosedAndSendingNeedsOne) {
  auto channel = Make();
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  auto buffer = std::make_unique<webrtc::DataBuffer>("hello");
  OnSdk([&] { channel->DataChannelSendData(buffer); });
  EXPECT_TRUE(log.Contains("DataChannelSendData abort, data_channel_ is null"));
  OnSdk([&] { channel->CreateDataChannel("first"); });
  auto first = channel->data_channel();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label(), "first");
  OnSdk([&] { channel->CreateDataChannel("second"); });
  EXPECT_EQ(channel->data_channel()->label(), "second");
  EXPECT_TRUE(first->state() == webrtc::DataChannelInterface::kClosing ||
              first->state() == webrtc::DataChannelInterface::kClosed);
  std::unique_ptr<webrtc::DataBuffer> none;
  OnSdk([&] { channel->DataChannelSendData(none); });
  EXPECT_TRUE(log.Contains("DataChannelSendData abort, buffer is null"));
  Release(channel);
}

// ---- Without a peer connection -----------------------------------------------------------

struct NullCase {
  const char* name;
  std::function<void(TestChannel&)> call;
  const char* warning;
};

class ChannelSdpNullTest : public ChannelSdpTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(ChannelSdpNullTest, WarnsAndDoesNothing) {
  auto channel = Make();
  OnSdk([&] { channel->ClosePeerConnection(); });
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  OnSdk([&] { GetParam().call(*channel); });
  EXPECT_EQ(log.LinesContaining(GetParam().warning).size(), 1u);
  Release(channel);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelSdpNullTest,
    ::testing::Values(
        NullCase{"CreateOffer", [](TestChannel& c) { c.CreateOffer(nullptr); }, "CreateOffer abort, peerconnection is null"},
        NullCase{"CreateAnswer", [](TestChannel& c) { c.CreateAnswer(nullptr); }, "CreateAnswer abort, peerconnection is null"},
        NullCase{"SetLocal", [](TestChannel& c) { c.SetLocalDescription(nullptr, nullptr); },
                 "SetLocalDescription abort, peerconnection is null"},
        NullCase{"SetRemote", [](TestChannel& c) { c.SetRemoteDescription(nullptr, nullptr); },
                 "SetRemoteDescription abort, peerconnection is null"},
        NullCase{"LocalDescription", [](TestChannel& c) { EXPECT_FALSE(c.LocalDescription()); },
                 "LocalDescription error, peerconnection is null"},
        NullCase{"LocalString",
                 [](TestChannel& c) {
                   std::string sdp;
                   EXPECT_FALSE(c.GetLocalDescriptionString(sdp));
                 },
                 "GetLocalDescriptionString error, peerconnection is null"},
        NullCase{"CanCreateAnswer", [](TestChannel& c) { EXPECT_FALSE(c.CanCreateAnswer()); },
                 "CanCreateAnswer error, peerconnection is null"},
        NullCase{"SignalingState",
                 [](TestChannel& c) { EXPECT_EQ(c.GetSignalingState(), webrtc::PeerConnectionInterface::kClosed); },
                 "GetSignalingState error, peerconnection is null"},
        NullCase{"Candidate", [](TestChannel& c) { EXPECT_FALSE(c.SetRemoteIceCandidate(nullptr)); },
                 "SetRemoteIceCandidate abort, peerconnection is null"},
        NullCase{"SetConfig", [](TestChannel& c) { c.SetConfig("p2p", true); }, "SetConfig abort, peerconnection is null"},
        NullCase{"AddStream", [](TestChannel& c) { c.AddStream(nullptr); }, "AddStream abort, peerconnection is null"},
        NullCase{"AddTracks", [](TestChannel& c) { EXPECT_FALSE(c.AddTracks({})); }, "AddTracks abort, peerconnection is null."},
        NullCase{"GetSenders", [](TestChannel& c) { EXPECT_TRUE(c.GetSenders("s").empty()); },
                 "GetSenders abort, peerconnection is null"},
        NullCase{"GetReceivers", [](TestChannel& c) { EXPECT_TRUE(c.GetReceivers("s").empty()); },
                 "GetReceivers abort, peerconnection is null"},
        NullCase{"EncodedFrames", [](TestChannel& c) { EXPECT_EQ(c.SetEncodedFrameObserver(nullptr, nullptr), -1); },
                 "SetEncodedFrameObserver abort, peerconnection is null"},
        NullCase{"KeyFrame", [](TestChannel& c) { c.RequestKeyFrame(nullptr); }, "RequestKeyFrame abort, peerconnection is null"},
        NullCase{"DataChannel", [](TestChannel& c) { c.CreateDataChannel("x"); }, "CreateDataChannel abort, peerconnection is null"},
        NullCase{"Bitrate", [](TestChannel& c) { c.ApplyBitrateSettings(); }, "ApplyBitrateSettings abort, peerconnection is null"},
        NullCase{"BitrateList", [](TestChannel& c) { c.ApplyBitrateSettings({}); },
                 "ApplyBitrateSettings abort, peerconnection is null"},
        NullCase{"RuntimeMax", [](TestChannel& c) { c.SetVideoRuntimeMaxBitrate(nullptr, 0); },
                 "SetVideoRuntimeMaxBitrate abort, peerconnection is null"},
        NullCase{"Priority", [](TestChannel& c) { c.UpdateVideoStramBitratePriority("s", 2.0); },
                 "UpdateVideoStramBitratePriority abort, peerconnection is null"},
        NullCase{"Degradation", [](TestChannel& c) { c.SetDegradationPreference(1, "s", false); },
                 "UpdateDegradationPrefernce abort, peerconnection is null"},
        NullCase{"ActiveVideo", [](TestChannel& c) { c.ActiveVideoStream(true); }, "ActiveVideoStream abort, peerconnection is null"},
        NullCase{"ActiveLocal", [](TestChannel& c) { c.ActiveLocalStream("s", true); },
                 "ActiveLocalStream abort, peerconnection is null"},
        NullCase{"AudioRole", [](TestChannel& c) { c.ApplyAudioStreamRole(1); }, "ApplyAudioRole abort, peerconnection is null"},
        NullCase{"AddGroups", [](TestChannel& c) { c.AddSSRCGroups({}); }, "AddSSRCGroups abort, peerconnection is null"},
        NullCase{"RemoveGroups", [](TestChannel& c) { c.RemoveSSRCGroups({}); }, "RemoveSSRCGroups abort, peerconnection is null"},
        NullCase{"Volume", [](TestChannel& c) { c.SetSelectiveOutputVolume(1, 0); },
                 "SetSelectiveOutputVolume abort, peerconnection is null"},
        NullCase{"SuperResolution", [](TestChannel& c) { c.SetVideoSuperResolutionConfig({}); },
                 "SetVideoSuperResolutionConfig abort, peerconnection is null"},
        NullCase{"Bwe", [](TestChannel& c) { c.UpdateBweSettings(); }, "UpdateBweSettings abort, peerconnection is null"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
