// Sender settings read back with GetParameters on real senders (a channel
// whose offer is set as its local description): simulcast layer geometry and
// caps, the non-simulcast cap and temporal layers, degradation preferences
// computed and stored, runtime caps, activity, priority, the failover drift.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::TestChannel;
using vela::media::MvxConfig;
using vela::media::SimulcastLayer;
using webrtc::DegradationPreference;

class ChannelSendersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { factory_ = pc_test::MakeFactory(); }
  static void TearDownTestSuite() { pc_test::ReleaseSuiteFactory(factory_); }
  void SetUp() override { ASSERT_TRUE(factory_); }

  // A channel with the caller's media and its offer set locally.
  std::unique_ptr<ChannelCall> Publish(CallOptions options) {
    options.negotiate = false;
    auto call = std::make_unique<ChannelCall>(factory_, factory_, std::move(options));
    EXPECT_TRUE(call->Start()) << call->error();
    EXPECT_TRUE(call->caller && call->caller->WaitForEvent("signaling:have-local-offer")) << call->error();
    // The SDK thread has run what the new local description asked for.
    OnSdk([] {});
    return call;
  }
  webrtc::RtpParameters Parameters(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender) {
    return sender->GetParameters();
  }
  rtc::scoped_refptr<webrtc::RtpSenderInterface> Sender(ChannelCall& call, cricket::MediaType type) {
    for (const auto& sender : call.caller->GetSenders("vela-stream")) {
      if (sender->media_type() == type) return sender;
    }
    return nullptr;
  }

  static std::shared_ptr<PeerConnectionDependencyFactory> factory_;
  pc_test::SdkThreadRunning sdk_;
};
std::shared_ptr<PeerConnectionDependencyFactory> ChannelSendersTest::factory_;

SimulcastLayer Layer(int w, int h, int max_kbps, int tl, bool active_default) {
  SimulcastLayer layer;
  layer.width = w;
  layer.height = h;
  layer.min_bitrate_kpbs = 1;  // never used: the minimum is 30 kbps
  layer.max_bitrate_kpbs = max_kbps;
  layer.max_framerate = 7;     // never used: the maximum is 30 fps
  layer.num_temporal_layers = tl;
  layer.start_at_beginning = active_default;
  layer.enable = true;
  return layer;
}

VideoCodecPreference CodecCap(VideoCodecType type, uint64_t kbps) {
  VideoCodecPreference entry;
  entry.codec.name = type;
  entry.max_bitrate = kbps;
  return entry;
}

std::vector<webrtc::RtpEncodingParameters> Rids(size_t count) {
  std::vector<webrtc::RtpEncodingParameters> encodings(count);
  for (size_t i = 0; i < count; ++i) encodings[i].rid = "r" + std::to_string(i);
  return encodings;
}

// What one encoding reads back as.
struct Expect {
  absl::optional<int> max_bps;
  absl::optional<int> min_bps;
  absl::optional<webrtc::Resolution> resolution;
  absl::optional<double> max_fps;
  absl::optional<int> temporal_layers;
  bool active = true;
};

struct LayerCase {
  const char* name;
  bool screen;
  int32_t hint;
  size_t encodings;  // 0: a plain sender (AddStream)
  std::vector<SimulcastLayer> layers;
  std::vector<VideoCodecPreference> video;
  bool fix_screen;
  std::vector<Expect> expected;
  DegradationPreference degradation;
};

class SenderLayerTest : public ChannelSendersTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(SenderLayerTest, ApplyBitrateSettingsWritesTheRules) {
  const LayerCase& c = GetParam();
  CallOptions options;
  options.audio = false;
  options.video_kind = c.screen ? CallOptions::Video::kScreen : CallOptions::Video::kPattern;
  options.width = 1920;
  options.height = 1080;
  if (c.encodings) options.video_encodings = Rids(c.encodings);
  options.caller_configuration.video = c.video;
  options.caller_config = vela::media::CreateNewMvxConfig();
  options.caller_config->WithLock([&](MvxConfig& m) {
    auto& list = c.screen ? m.simulcast_config_.screen_active_layers : m.simulcast_config_.camera_active_layers;
    list = c.layers;
    m.general_sim_config_.tLayerNum = 2;
    m.general_sim_config_.tLayerNumScreen = 3;
    m.degradation_config_.fixScreen = c.fix_screen;
  });
  auto call = Publish(options);
  auto sender = Sender(*call, cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(sender);
  call->caller->content_hint = c.hint;
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
  OnSdk([&] { call->caller->ApplyBitrateSettings(); });
  EXPECT_FALSE(log.Contains("SetParameters failed")) << log.LinesContaining("SetParameters failed").front();

  const webrtc::RtpParameters parameters = Parameters(sender);
  ASSERT_EQ(parameters.encodings.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = parameters.encodings[i];
    const Expect& x = c.expected[i];
    EXPECT_EQ(e.max_bitrate_bps, x.max_bps);
    EXPECT_EQ(e.min_bitrate_bps, x.min_bps);
    EXPECT_EQ(e.requested_resolution, x.resolution);
    EXPECT_EQ(e.max_framerate, x.max_fps);
    EXPECT_EQ(e.num_temporal_layers, x.temporal_layers);
    EXPECT_EQ(e.active, x.active);
  }
  EXPECT_EQ(parameters.degradation_preference, c.degradation);
}

webrtc::Resolution R(int w, int h) {
  return webrtc::Resolution{w, h};
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderLayerTest,
    ::testing::Values(
        LayerCase{"CameraTwoLayers", false, 0, 2,
                  {Layer(640, 360, 500, 2, true), Layer(1280, 720, 1500, 3, false)}, {}, true,
                  {{500000, 30000, R(640, 360), 30.0, 2, true}, {1500000, 30000, R(1280, 720), 30.0, 3, false}},
                  DegradationPreference::BALANCED},
        LayerCase{"CameraLayerCountMismatch", false, 0, 2,
                  {Layer(320, 180, 200, 1, true), Layer(640, 360, 500, 2, true), Layer(1280, 720, 1500, 3, true)},
                  {CodecCap(VideoCodecType::VP8, 900), CodecCap(VideoCodecType::H264, 700), CodecCap(VideoCodecType::H264, 600)},
                  true,
                  {{600000, absl::nullopt, absl::nullopt, absl::nullopt, 2, true}, {}},
                  DegradationPreference::BALANCED},
        LayerCase{"ScreenFullHdHint4IsClamped", true, 4, 1, {Layer(1920, 1080, 3000, 1, true)}, {}, true,
                  {{2500000, 30000, R(1920, 1080), 30.0, 1, true}}, DegradationPreference::MAINTAIN_FRAMERATE},
        LayerCase{"ScreenFullHdHint0IsNot", true, 0, 1, {Layer(1920, 1080, 3000, 1, true)}, {}, true,
                  {{3000000, 30000, R(1920, 1080), 30.0, 1, true}}, DegradationPreference::MAINTAIN_RESOLUTION},
        // The 30 kbps minimum above a smaller cap would make the engine drop
        // the whole write: it is clamped to the cap.
        LayerCase{"MinimumClampedToASmallCap", false, 0, 1, {Layer(320, 180, 20, 1, true)}, {}, true,
                  {{20000, 20000, R(320, 180), 30.0, 1, true}}, DegradationPreference::BALANCED},
        // A layer without temporal layers (0) leaves the field unset instead
        // of making the engine refuse the write.
        LayerCase{"NoTemporalLayersStaysUnset", false, 0, 1, {Layer(320, 180, 300, 0, true)}, {}, true,
                  {{300000, 30000, R(320, 180), 30.0, absl::nullopt, true}}, DegradationPreference::BALANCED},
        LayerCase{"PlainCameraTakesTheLastH264Cap", false, 0, 0, {},
                  {CodecCap(VideoCodecType::VP8, 900), CodecCap(VideoCodecType::H264, 700), CodecCap(VideoCodecType::H264, 600)},
                  true, {{600000, absl::nullopt, absl::nullopt, absl::nullopt, 2, true}},
                  DegradationPreference::BALANCED},
        LayerCase{"PlainCameraWithoutH264TakesTheFirst", false, 0, 0, {}, {CodecCap(VideoCodecType::VP8, 900)}, true,
                  {{900000, absl::nullopt, absl::nullopt, absl::nullopt, 2, true}}, DegradationPreference::BALANCED},
        LayerCase{"PlainCameraWithoutCapsKeepsItsEncoding", false, 0, 0, {}, {CodecCap(VideoCodecType::VP8, 0)}, true,
                  {{}}, DegradationPreference::BALANCED},
        LayerCase{"PlainScreenFixed", true, 0, 0, {}, {CodecCap(VideoCodecType::VP8, 1000)}, true,
                  {{1000000, absl::nullopt, absl::nullopt, absl::nullopt, 3, true}},
                  DegradationPreference::MAINTAIN_RESOLUTION},
        LayerCase{"PlainScreenHint5Fixed", true, 5, 0, {}, {CodecCap(VideoCodecType::VP8, 1000)}, true,
                  {{1000000, absl::nullopt, absl::nullopt, absl::nullopt, 3, true}},
                  DegradationPreference::MAINTAIN_FRAMERATE},
        LayerCase{"PlainScreenNotFixedIsBalanced", true, 4, 0, {}, {CodecCap(VideoCodecType::VP8, 1000)}, false,
                  {{1000000, absl::nullopt, absl::nullopt, absl::nullopt, 3, true}},
                  DegradationPreference::BALANCED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelSendersTest, AudioCapIsKilobitsTimes1024AndDummyTracksAreLeftAlone) {
  CallOptions options;
  options.video = false;
  AudioCodecPreference opus;
  opus.max_bitrate = 64;
  options.caller_configuration.audio = {opus};
  // A second audio track whose id names it a placeholder.
  rtc::scoped_refptr<webrtc::RtpSenderInterface> dummy;
  options.before_offer = [&](TestChannel& caller) {
    auto result =
        caller.peer_connection()->AddTrack(factory_->CreateLocalAudioTrack("mic-dummy-1", false), {"dummy-stream"});
    if (result.ok()) dummy = result.value();
  };
  auto call = Publish(options);
  auto sender = Sender(*call, cricket::MEDIA_TYPE_AUDIO);
  ASSERT_TRUE(sender && dummy);
  ASSERT_EQ(Parameters(dummy).encodings.size(), 1u);
  OnSdk([&] { call->caller->ApplyBitrateSettings(); });
  EXPECT_EQ(Parameters(sender).encodings[0].max_bitrate_bps, 65536);
  EXPECT_EQ(Parameters(dummy).encodings[0].max_bitrate_bps, absl::nullopt);

  // The per-track form applies the entry of the matching track only.
  TrackBitrateSettings entry;
  entry.track_id = "vela-audio";
  entry.audio = {opus};
  entry.audio[0].max_bitrate = 32;
  TrackBitrateSettings other;
  other.track_id = "mic-dummy-1";
  other.audio = entry.audio;
  OnSdk([&] { call->caller->ApplyBitrateSettings({other, entry}); });
  EXPECT_EQ(Parameters(sender).encodings[0].max_bitrate_bps, 32768);
  EXPECT_EQ(Parameters(dummy).encodings[0].max_bitrate_bps, absl::nullopt);
}

TEST_F(ChannelSendersTest, DegradationPreferencesStoredAndApplied) {
  CallOptions options;
  options.audio = false;
  options.caller_configuration.video = {CodecCap(VideoCodecType::VP8, 800)};
  auto call = Publish(options);
  auto sender = Sender(*call, cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(sender);
  auto& channel = *call->caller;
  auto degradation = [&] { return Parameters(sender).degradation_preference; };
  OnSdk([&] { channel.ApplyBitrateSettings(); });
  ASSERT_EQ(degradation(), DegradationPreference::BALANCED);

  // Stored only: nothing now, later applications use it.
  OnSdk([&] { channel.SetDegradationPreference(2, "vela-stream", true); });
  EXPECT_EQ(degradation(), DegradationPreference::BALANCED);
  OnSdk([&] { channel.ApplyBitrateSettings(); });
  EXPECT_EQ(degradation(), DegradationPreference::MAINTAIN_RESOLUTION);

  // -1: automatic again, nothing now.
  OnSdk([&] { channel.SetDegradationPreference(-1, "vela-stream", false); });
  EXPECT_EQ(degradation(), DegradationPreference::MAINTAIN_RESOLUTION);
  OnSdk([&] { channel.ApplyBitrateSettings(); });
  EXPECT_EQ(degradation(), DegradationPreference::BALANCED);

  // 1 applies at once; another stream's id changes nothing.
  OnSdk([&] { channel.SetDegradationPreference(1, "vela-stream", false); });
  EXPECT_EQ(degradation(), DegradationPreference::MAINTAIN_FRAMERATE);
  OnSdk([&] { channel.SetDegradationPreference(0, "other-stream", false); });
  EXPECT_EQ(degradation(), DegradationPreference::MAINTAIN_FRAMERATE);

  // 7 applies as balanced now and counts as automatic later.
  OnSdk([&] { channel.SetDegradationPreference(7, "vela-stream", false); });
  EXPECT_EQ(degradation(), DegradationPreference::BALANCED);
  call->caller->content_hint = 4;
  OnSdk([&] { channel.ApplyBitrateSettings(); });
  EXPECT_EQ(degradation(), DegradationPreference::BALANCED);
  EXPECT_EQ(channel.degradation_preferences(),
            (std::map<std::string, int32_t>{{"other-stream", 0}, {"vela-stream", 7}}));
}

TEST_F(ChannelSendersTest, RuntimeCapsActivityAndPriority) {
  CallOptions options;
  options.audio = true;
  options.video_encodings = Rids(3);
  options.caller_config = vela::media::CreateNewMvxConfig();
  options.caller_config->WithLock([&](MvxConfig& m) {
    m.simulcast_config_.camera_active_layers = {Layer(320, 180, 150, 1, true), Layer(640, 360, 500, 1, true),
                                                Layer(1280, 720, 1500, 1, true)};
  });
  auto call = Publish(options);
  auto video = Sender(*call, cricket::MEDIA_TYPE_VIDEO);
  auto audio = Sender(*call, cricket::MEDIA_TYPE_AUDIO);
  ASSERT_TRUE(video && audio);
  auto& channel = *call->caller;
  OnSdk([&] { channel.ApplyBitrateSettings(); });

  // One value: the first layer only, kilobits times 1024; a cap below the
  // layer's 30 kbps minimum lowers the minimum with it.
  const int32_t one[] = {400};
  OnSdk([&] { channel.SetVideoRuntimeMaxBitrate(one, 1); });
  auto p = Parameters(video);
  EXPECT_EQ(p.encodings[0].max_bitrate_bps, 409600);
  EXPECT_EQ(p.encodings[1].max_bitrate_bps, 500000);
  EXPECT_EQ(p.encodings[2].max_bitrate_bps, 1500000);
  const int32_t low[] = {20, 0, -3};
  OnSdk([&] { channel.SetVideoRuntimeMaxBitrate(low, 3, "vela-stream"); });
  p = Parameters(video);
  EXPECT_EQ(p.encodings[0].max_bitrate_bps, 20480);
  EXPECT_EQ(p.encodings[0].min_bitrate_bps, 20480);
  EXPECT_EQ(p.encodings[1].max_bitrate_bps, 500000);
  EXPECT_EQ(p.encodings[2].max_bitrate_bps, 1500000);
  OnSdk([&] { channel.SetVideoRuntimeMaxBitrate(one, 1, "other-stream"); });
  EXPECT_EQ(Parameters(video).encodings[0].max_bitrate_bps, 20480);

  // Activity: kind 1 does nothing; video only, or the whole stream.
  OnSdk([&] { channel.SuspendVideo(1); });
  for (const auto& e : Parameters(video).encodings) EXPECT_TRUE(e.active);
  OnSdk([&] { channel.SuspendVideo(2); });
  for (const auto& e : Parameters(video).encodings) EXPECT_FALSE(e.active);
  EXPECT_TRUE(Parameters(audio).encodings[0].active);
  OnSdk([&] { channel.ResumeVideo("vela-stream", 3); });
  for (const auto& e : Parameters(video).encodings) EXPECT_TRUE(e.active);
  OnSdk([&] { channel.ActiveLocalStream("vela-stream", false); });
  EXPECT_FALSE(Parameters(audio).encodings[0].active);
  for (const auto& e : Parameters(video).encodings) EXPECT_FALSE(e.active);
  OnSdk([&] { channel.ActiveLocalStream("vela-stream", true); });
  EXPECT_TRUE(Parameters(audio).encodings[0].active);

  // A second bitrate application keeps the activity the channel set.
  OnSdk([&] { channel.ActiveVideoStream("vela-stream", false); });
  OnSdk([&] { channel.ApplyBitrateSettings(); });
  for (const auto& e : Parameters(video).encodings) EXPECT_FALSE(e.active);

  // One priority per sender (the engine refuses it on later encodings).
  OnSdk([&] { channel.UpdateVideoStramBitratePriority("vela-stream", 4.0); });
  p = Parameters(video);
  EXPECT_EQ(p.encodings[0].bitrate_priority, 4.0);
  EXPECT_EQ(p.encodings[1].bitrate_priority, webrtc::kDefaultBitratePriority);
  EXPECT_EQ(Parameters(audio).encodings[0].bitrate_priority, webrtc::kDefaultBitratePriority);
}

struct DriftCase {
  const char* name;
  int32_t base;
  size_t layers;
  int32_t restarts;
  std::optional<int32_t> drift;
};

class FailoverDriftTest : public ChannelSendersTest, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(FailoverDriftTest, ComputedModuloSixteenMinusTheLayers) {
  const DriftCase& c = GetParam();
  CallOptions options;
  options.audio = false;
  options.caller_config = vela::media::CreateNewMvxConfig();
  options.caller_config->WithLock([&](MvxConfig& m) {
    m.simulcast_config_.failover_base_drift = c.base;
    m.simulcast_config_.camera_active_layers.assign(c.layers, Layer(320, 180, 150, 1, true));
  });
  if (c.layers > 0 && c.layers <= 4) options.video_encodings = Rids(c.layers);
  auto call = Publish(options);
  auto sender = Sender(*call, cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(sender);
  OnSdk([&] {
    call->caller->restart_count() = c.restarts;
    call->caller->ApplyBitrateSettings();
  });
  EXPECT_EQ(OnSdk([&] { return call->caller->failover_drift(sender->id()); }), c.drift);
}

INSTANTIATE_TEST_SUITE_P(Table, FailoverDriftTest,
                         ::testing::Values(DriftCase{"ThreeTimesFiveModFourteen", 3, 2, 5, 1},
                                           DriftCase{"NoRestartNoDrift", 3, 2, 0, std::nullopt},
                                           DriftCase{"NoBaseNoDrift", 0, 2, 5, std::nullopt},
                                           DriftCase{"SixteenLayersNoModulus", 3, 16, 5, std::nullopt},
                                           DriftCase{"FifteenLayersModulusOne", 7, 15, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
