// Subscribe and unsubscribe against the recording signalling channel: the
// request over the options, the refusals, the time-out, the remote media
// and the server's "success" in either order, each ending exactly once.
#include <gtest/gtest.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"

namespace zuv::conference::pc_test {
namespace {

class SubscribeTest : public ConferenceChannelTest {
 protected:
  // A remote stream offering the capabilities the rows ask for.
  static std::shared_ptr<TestRemoteStream> Remote(const std::string& id,
                                                  bool audio = true,
                                                  bool video = true,
                                                  int32_t video_kind = 1) {
    auto stream = std::make_shared<TestRemoteStream>(id, audio, video, video_kind);
    stream->capabilities.resolutions = {{1280, 720}, {640, 360}};
    stream->capabilities.frame_rates = {15, 24.9, 30};
    stream->capabilities.bitrate_multipliers = {0.5, 0.75, 1.0, 1.25, 10};
    stream->capabilities.keyframe_intervals = {2, 5};
    return stream;
  }

  // Subscribes, accepts under `session_id` and waits for the offer.
  std::shared_ptr<ConferencePeerConnectionChannel> Offered(const std::shared_ptr<TestRemoteStream>& stream,
                                                           Outcome& outcome,
                                                           const std::string& session_id = "sub-1",
                                                           ConferencePeerConnectionChannel::Timing timing = {
                                                               38000, 38000}) {
    auto channel = MakeChannel(Configuration(), nullptr, timing);
    OnSdk([&] { channel->Subscribe(stream, {}, outcome.session_success(), outcome.failure()); });
    EXPECT_TRUE(signaling_->WaitFor("subscribe"));
    signaling_->Accept("subscribe", session_id);
    EXPECT_TRUE(signaling_->WaitFor("soac"));
    return channel;
  }
};

TEST_F(SubscribeTest, RequestFollowsTheOptions) {
  struct Row {
    const char* name;
    bool has_audio, has_video;
    int32_t video_kind;
    SubscribeOptions options;
    // Expected.
    bool audio, video;
    std::optional<std::pair<int64_t, int64_t>> resolution;
    const char* bitrate;  // nullptr: absent
    std::optional<int64_t> framerate;
    std::optional<int64_t> keyframe_interval;
    const char* description;
  };
  auto options = [](auto set) {
    SubscribeOptions o;
    set(o);
    return o;
  };
  const Row rows[] = {
      {"nothing set", true, true, 1, {}, true, true, std::nullopt, nullptr, std::nullopt, std::nullopt,
       "audio:true/video:camera/resolution:0*0/"},
      {"resolution, x0.5, 24.9 fps, key frames", true, true, 1, options([](SubscribeOptions& o) {
         o.video.width = 1280;
         o.video.height = 720;
         o.video.bitrate_multiplier = 0.5;
         o.video.frame_rate = 24.9;
         o.video.keyframe_interval = 5;
         o.video.resolution_level = 3;
       }),
       true, true, std::make_pair(int64_t{1280}, int64_t{720}), "x0.5", 24, 5,
       "audio:true/video:camera/resolution:1280*720/"},
      {"x1.25", true, true, 1, options([](SubscribeOptions& o) { o.video.bitrate_multiplier = 1.25; }), true, true,
       std::nullopt, "x1.25", std::nullopt, std::nullopt, "audio:true/video:camera/resolution:0*0/"},
      {"x10", true, true, 1, options([](SubscribeOptions& o) { o.video.bitrate_multiplier = 10; }), true, true,
       std::nullopt, "x10", std::nullopt, std::nullopt, "audio:true/video:camera/resolution:0*0/"},
      {"x1 is left out", true, true, 1, options([](SubscribeOptions& o) { o.video.bitrate_multiplier = 1.0; }),
       true, true, std::nullopt, nullptr, std::nullopt, std::nullopt, "audio:true/video:camera/resolution:0*0/"},
      {"screen-cast keeps its resolution out", true, true, kSourceKindScreenCast,
       options([](SubscribeOptions& o) {
         o.video.width = 640;
         o.video.height = 360;
         o.video.omit_resolution = true;
       }),
       true, true, std::nullopt, nullptr, std::nullopt, std::nullopt,
       "audio:true/video:screen-cast/resolution:640*360/"},
      {"screen-cast with its resolution", true, true, kSourceKindScreenCast,
       options([](SubscribeOptions& o) {
         o.video.width = 640;
         o.video.height = 360;
         o.video.omit_resolution = false;
       }),
       true, true, std::make_pair(int64_t{640}, int64_t{360}), nullptr, std::nullopt, std::nullopt,
       "audio:true/video:screen-cast/resolution:640*360/"},
      {"audio disabled", true, true, 3, options([](SubscribeOptions& o) { o.audio.disabled = true; }), false, true,
       std::nullopt, nullptr, std::nullopt, std::nullopt, "audio:false/video:file/resolution:0*0/"},
      {"no video in the stream", true, false, 1, {}, true, false, std::nullopt, nullptr, std::nullopt, std::nullopt,
       "audio:true/video:false/"},
      {"video disabled", true, true, 1, options([](SubscribeOptions& o) { o.video.disabled = true; }), true, false,
       std::nullopt, nullptr, std::nullopt, std::nullopt, "audio:true/video:false/"},
  };
  size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel();
    const std::string id = "remote-" + std::to_string(index);
    auto stream = Remote(id, row.has_audio, row.has_video, row.video_kind);
    Outcome outcome;
    OnSdk([&] { channel->Subscribe(stream, row.options, outcome.session_success(), outcome.failure()); });
    ASSERT_TRUE(signaling_->WaitFor("subscribe", index + 1));
    auto request = signaling_->Get("subscribe", index++);
    EXPECT_EQ(request.id, id);
    const auto& m = request.message;
    if (row.audio) {
      EXPECT_EQ(StringAt(m, "media/audio/from"), id);
    } else {
      EXPECT_EQ(BoolAt(m, "media/audio"), false);
    }
    if (row.video) {
      EXPECT_EQ(StringAt(m, "media/video/from"), id);
      ASSERT_TRUE(At(m, "media/video/parameters"));
      if (row.resolution) {
        EXPECT_EQ(IntAt(m, "media/video/parameters/resolution/width"), row.resolution->first);
        EXPECT_EQ(IntAt(m, "media/video/parameters/resolution/height"), row.resolution->second);
      } else {
        EXPECT_FALSE(At(m, "media/video/parameters/resolution"));
      }
      EXPECT_EQ(StringAt(m, "media/video/parameters/bitrate"), row.bitrate ? row.bitrate : "<none>");
      EXPECT_EQ(IntAt(m, "media/video/parameters/framerate"), row.framerate);
      EXPECT_EQ(IntAt(m, "media/video/parameters/keyFrameInterval"), row.keyframe_interval);
      // The level goes out only when one is asked for.
      if (row.options.video.resolution_level > 0) {
        EXPECT_EQ(IntAt(m, "media/video/parameters/resolutionLevel"), row.options.video.resolution_level);
      } else {
        EXPECT_FALSE(At(m, "media/video/parameters/resolutionLevel"));
      }
    } else {
      EXPECT_EQ(BoolAt(m, "media/video"), false);
    }
    // In-band FEC is on in a new configuration; no simulcast is configured.
    EXPECT_EQ(BoolAt(m, "properties/opusExtendInbandFec"), true);
    EXPECT_FALSE(At(m, "properties/type"));
    EXPECT_FALSE(At(m, "simulcastSubscriptionInfo"));
    EXPECT_EQ(StatsDescription(id), row.description);
    OnSdk([&] {
      EXPECT_EQ(channel->GetStreamId(), id);
      EXPECT_EQ(channel->GetSubStreamId(), id);
    });
  }
}

TEST_F(SubscribeTest, PropertiesAndSimulcastFollowConfigurationAndOptions) {
  struct Row {
    const char* name;
    bool inband_fec;
    bool selective;
    bool simulcast;
    bool video;
  } rows[] = {
      {"nothing", false, false, false, true},
      {"in-band FEC", true, false, false, true},
      {"selective", false, true, false, true},
      {"both, simulcast", true, true, true, true},
      {"simulcast without video", false, false, true, false},
  };
  size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = std::make_shared<vela::media::MvxConfig>();
    config->WithLock([&](vela::media::MvxConfig& c) {
      c.audio_transport_config_.enable_opus_extend_inband_fec = row.inband_fec;
      if (row.simulcast) {
        c.simulcast_config_.camera_active_layers.emplace_back();
        c.kSubscribeConfig.enable_simulcast = true;
        c.kSubscribeConfig.enable_bframe = true;
      }
    });
    auto channel = MakeChannel(Configuration(), config);
    SubscribeOptions options;
    options.selective = row.selective;
    OnSdk([&] { channel->Subscribe(Remote("r" + std::to_string(index), true, row.video), options, nullptr, nullptr); });
    ASSERT_TRUE(signaling_->WaitFor("subscribe", index + 1));
    const auto m = signaling_->Get("subscribe", index++).message;
    EXPECT_EQ(BoolAt(m, "properties/opusExtendInbandFec"), row.inband_fec ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(StringAt(m, "properties/type"), row.selective ? "selective" : "<none>");
    EXPECT_EQ(At(m, "properties") != nullptr, row.inband_fec || row.selective);
    if (row.simulcast && row.video) {
      EXPECT_EQ(StringAt(m, "simulcastSubscriptionInfo/subVideoPolicy"), "simulcast");
      EXPECT_EQ(BoolAt(m, "simulcastSubscriptionInfo/supportBFrame"), true);
    } else {
      EXPECT_FALSE(At(m, "simulcastSubscriptionInfo"));
    }
  }
}

TEST_F(SubscribeTest, UnsupportedOptionsAreRefused) {
  struct Row {
    const char* name;
    void (*set)(SubscribeOptions&);
  } rows[] = {
      {"resolution not offered, frame rate offered",
       [](SubscribeOptions& o) {
         o.video.width = 1920;
         o.video.height = 1080;
         o.video.frame_rate = 30;
       }},
      {"frame rate", [](SubscribeOptions& o) { o.video.frame_rate = 60; }},
      {"bitrate multiplier", [](SubscribeOptions& o) { o.video.bitrate_multiplier = 0.6; }},
      {"key-frame interval", [](SubscribeOptions& o) { o.video.keyframe_interval = 3; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel();
    SubscribeOptions options;
    row.set(options);
    Outcome outcome;
    OnSdk([&] { channel->Subscribe(Remote("r1"), options, outcome.session_success(), outcome.failure()); });
    auto only = outcome.Only();
    EXPECT_EQ(only.code, 3015);
    EXPECT_EQ(only.message, "Unsupported subscribe option.");
  }
  EXPECT_EQ(signaling_->count("subscribe"), 0u);
  // Only one of the pair set is not a resolution request.
  SubscribeOptions half;
  half.video.width = 1920;
  EXPECT_TRUE(ConferencePeerConnectionChannel::SubOptionAllowed(half, Remote("r")->capabilities));
}

TEST_F(SubscribeTest, RefusalsBeforeSending) {
  auto channel = MakeChannel();
  Outcome null_stream;
  OnSdk([&] { channel->Subscribe(nullptr, {}, null_stream.session_success(), null_stream.failure()); });
  EXPECT_EQ(null_stream.Only().message, "Nullptr is not allowed.");

  Outcome first, second;
  OnSdk([&] { channel->Subscribe(Remote("r1"), {}, first.session_success(), first.failure()); });
  OnSdk([&] { channel->Subscribe(Remote("r1"), {}, second.session_success(), second.failure()); });
  auto only = second.Only();
  EXPECT_EQ(only.code, 3001);
  EXPECT_EQ(only.message, "Subscribing this stream.");
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(signaling_->count("subscribe"), 1u);
}

TEST_F(SubscribeTest, ServerRefusalAndTimeoutEndOnce) {
  auto configuration = Configuration();
  configuration.subscribe_timeout = 150;
  auto channel = MakeChannel(configuration);
  Outcome outcome;
  OnSdk([&] { channel->Subscribe(Remote("r1"), {}, outcome.session_success(), outcome.failure()); });
  ASSERT_TRUE(signaling_->WaitFor("subscribe"));
  signaling_->Refuse("subscribe", 3004, "No such stream");
  // The time-out that follows finds the subscription ended.
  auto only = outcome.Only(400);
  EXPECT_EQ(only.code, 3004);
  EXPECT_EQ(only.message, "No such stream");
}

TEST_F(SubscribeTest, TimeoutEndsOnce) {
  auto configuration = Configuration();
  configuration.subscribe_timeout = 100;
  auto channel = MakeChannel(configuration);
  Outcome outcome;
  OnSdk([&] { channel->Subscribe(Remote("r1"), {}, outcome.session_success(), outcome.failure()); });
  auto only = outcome.Only(200);
  EXPECT_EQ(only.code, 4001);
  EXPECT_EQ(only.message, "subscribe timeout");
  // Accepted after the time-out: no offer.
  signaling_->Accept("subscribe", "late");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(signaling_->count("soac"), 0u);
}

TEST_F(SubscribeTest, OfferOnlyReceivesWhatIsAskedFor) {
  Outcome outcome;
  auto stream = Remote("r1", true, false);
  auto channel = Offered(stream, outcome);
  const std::string offer = signaling_->LastOfferSdp();
  EXPECT_NE(offer.find("m=audio"), std::string::npos);
  EXPECT_EQ(offer.find("m=video"), std::string::npos);
  EXPECT_NE(offer.find("a=recvonly"), std::string::npos);
  EXPECT_EQ(offer.find("a=sendonly"), std::string::npos);
}

// The server's "success" and the remote media in both orders: one success,
// after both, with the session id.
TEST_F(SubscribeTest, SuccessOnceAfterReadyAndMediaInEitherOrder) {
  for (bool media_first : {true, false}) {
    SCOPED_TRACE(media_first ? "media first" : "ready first");
    signaling_ = std::make_shared<RecordingSignalingChannel>();
    Outcome outcome;
    auto stream = Remote("r1");
    auto channel = Offered(stream, outcome, "sub-9");
    auto sent = MakeLocalStream("far", true, true);
    const std::string answer = Answer(signaling_->LastOfferSdp(), sent->MediaStream());
    auto deliver_media = [&] {
      channel->OnSignalingMessage(AnswerMessage(answer));
      ASSERT_TRUE(WaitFor([&] { return stream->attached() > 0; }));
    };
    if (media_first) deliver_media();
    channel->OnReadyMessage();
    channel->OnSignalingMessage(sio::string_message::create("success"));
    if (!media_first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(outcome.size(), 0u);
      deliver_media();
    }
    auto only = outcome.Only();
    EXPECT_TRUE(only.success);
    EXPECT_EQ(only.session_id, "sub-9");
    EXPECT_TRUE(stream->MediaStream());
  }
}

TEST_F(SubscribeTest, MediaThatNeverComesFailsAtTheReadyWatchdog) {
  Outcome outcome;
  auto stream = Remote("r1");
  auto channel = Offered(stream, outcome, "sub-1", {38000, 200});
  // An answer that sends nothing: no remote media.
  channel->OnSignalingMessage(AnswerMessage(Answer(signaling_->LastOfferSdp())));
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  auto only = outcome.Only(400);
  EXPECT_EQ(only.code, 5006);
  EXPECT_EQ(stream->attached(), 0);
}

TEST_F(SubscribeTest, UnsubscribeRules) {
  Outcome outcome;
  auto stream = Remote("r1");
  auto channel = Offered(stream, outcome, "sub-1");
  Outcome during;
  OnSdk([&] { channel->Unsubscribe("sub-1", during.success(), during.failure()); });
  EXPECT_EQ(during.Only().message, "Cannot unsubscribe a stream during subscribing.");
  auto sent = MakeLocalStream("far", true, true);
  channel->OnSignalingMessage(AnswerMessage(Answer(signaling_->LastOfferSdp(), sent->MediaStream())));
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  ASSERT_TRUE(outcome.Only().success);
  for (const char* id : {"other", ""}) {
    Outcome wrong;
    OnSdk([&] { channel->Unsubscribe(id, wrong.success(), wrong.failure()); });
    EXPECT_EQ(wrong.Only().message, "Invalid stream to be unsubscribed.") << id;
  }
  EXPECT_EQ(signaling_->count("unsubscribe"), 0u);
  Outcome done;
  OnSdk([&] { channel->Unsubscribe("sub-1", done.success(), done.failure()); });
  EXPECT_TRUE(done.Only().success);
  EXPECT_EQ(signaling_->Get("unsubscribe").id, "sub-1");
  EXPECT_TRUE(channel->IsPeerConnectionNull());
}

// The client removes a subscription's receiver observers through an entry of
// its channel list; the change waits on the signalling thread while the SDK
// thread serves synchronous calls, and one that clears the list (a leave)
// drops the last hold. The channel stays alive until the call returns.
TEST_F(SubscribeTest, AChannelReleasedWhileItsObserversAreRemovedOutlivesTheCall) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([](vela::media::MvxConfig& m) { m.arc_rtc_video_config_.enableFirstPacketObserver = true; });
  auto channel = MakeChannel(Configuration(), config);
  Outcome outcome;
  OnSdk([&] { channel->Subscribe(Remote("r1"), {}, outcome.session_success(), outcome.failure()); });
  ASSERT_TRUE(signaling_->WaitFor("subscribe"));
  signaling_->Accept("subscribe", "sub-1");
  ASSERT_TRUE(signaling_->WaitFor("soac"));
  OnSdk([&] { channels_.clear(); });
  EXPECT_TRUE(zuv::base::pc_test::OutlivesAReleaseDuringItsCall(
      factory_->signaling_thread(), channel,
      [](ConferencePeerConnectionChannel& c) { c.RemoveRemoteReceiverObserver(); }))
      << "the channel went inside its own call";
}

}  // namespace
}  // namespace zuv::conference::pc_test
