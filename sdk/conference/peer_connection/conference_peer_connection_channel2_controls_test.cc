// The one-connection channel's stream settings and queries through a
// scripted signalling channel: the audio role, the sessions of track
// publications, republish classes and bitrate texts, the encoder resolution
// note, the subscription video update, and the queries over both books.
// Uplinks publish for real (Plan B peer on 127.0.0.1); downlinks get their
// subscriptions as an acknowledged subscribe leaves them.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_controls_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

// ---- Audio role ---------------------------------------------------------------------------------------

TEST_F(OnePcControlsTest, AudioRoleGoesToThePublishedAudioSession) {
  auto uplink = Uplink();
  PublishAcked(uplink, MakeLocalStream("cam"), "up-a", "up-v");
  struct Row {
    int32_t role;
    const char* value;
  };
  for (const Row& row : std::vector<Row>{{1, "multimedia"}, {0, "communication"}, {2, "communication"},
                                         {-1, "communication"}}) {
    SCOPED_TRACE(row.role);
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { uplink->SetAudioStreamRole("cam", row.role, outcome.success(), outcome.failure()); });
    ASSERT_EQ(control_->control_count(), before + 1);
    ControlRequest request = control_->Control(before);
    ExpectRequest(request, "stream-setting", "up-a", "audio-stream-role", row.value);
    control_->Succeed(before);
    auto entry = outcome.Only(50);
    EXPECT_TRUE(entry.success);
    EXPECT_TRUE(entry.on_sdk_thread);
  }
  // Subscriptions are not consulted; an unknown stream has no session.
  auto downlink = Downlink();
  Subscribed(downlink, Remote("remote"), "r-a", "r-v");
  const size_t before = control_->control_count();
  for (auto& [channel, id] : std::vector<std::pair<std::shared_ptr<Channel>, std::string>>{
           {downlink, "remote"}, {uplink, "nobody"}}) {
    SCOPED_TRACE(id);
    pc_test::Outcome outcome;
    OnSdk([&] { channel->SetAudioStreamRole(id, 1, outcome.success(), outcome.failure()); });
    auto entry = outcome.Only(50);
    EXPECT_EQ(entry.code, 3003);
    EXPECT_EQ(entry.message, "Could not find session_id");
  }
  EXPECT_EQ(control_->control_count(), before);
}

// ---- Track publications ----------------------------------------------------------------------------------

// With "trackPubApi" the track book answers: its first audio and first video
// track whatever their order.
TEST_F(OnePcControlsTest, TrackPublicationsSupplyTheSessionOfEachKind) {
  auto uplink = Uplink(Config(R"({"onePCConfigV1":{"trackPubApi":true}})"));
  auto stream = MakeLocalStream("tracks");
  PublishTracksAcked(uplink, stream, "t-a", "t-v");
  ASSERT_EQ(OnSdk([&] { return uplink->published_tracks().at("tracks").tracks.front().track_kind; }), 2)
      << "video first in the record";
  for (bool video : {false, true}) {
    pc_test::Outcome outcome;
    const size_t before = control_->control_count();
    OnSdk([&] { Control(*uplink, video, true, "tracks", outcome, {}); });
    ASSERT_EQ(control_->control_count(), before + 1);
    EXPECT_EQ(control_->Control(before).session_id, video ? "t-v" : "t-a");
  }
  EXPECT_TRUE(AudioPaused(uplink, "tracks"));
  EXPECT_TRUE(VideoPaused(uplink, "tracks"));
  const std::string video_id = stream->MediaStream()->GetVideoTracks()[0]->id();
  const std::string audio_id = stream->MediaStream()->GetAudioTracks()[0]->id();
  OnSdk([&] {
    EXPECT_EQ(uplink->GetPublishedStreamIds(), (std::vector<std::string>{"tracks"}));
    EXPECT_EQ(uplink->GetTrackIds("tracks", "audio"), (std::vector<std::string>{audio_id}));
    // Any kind other than audio reads as video on the track book.
    EXPECT_EQ(uplink->GetTrackIds("tracks", "screen"), (std::vector<std::string>{video_id}));
    EXPECT_EQ(uplink->GetStreamIdBySessionId("t-a"), "tracks");
    EXPECT_NE(uplink->GetAudioSsrc("tracks"), 0u);
    EXPECT_NE(uplink->GetVideoSsrc("tracks"), 0u);
    EXPECT_TRUE(uplink->HasMediaStreams());
  });
}

// ---- Republish ---------------------------------------------------------------------------------------------

TEST_F(OnePcControlsTest, RePublishAnnouncesTheResolutionClassOfTheCustomizedSource) {
  constexpr char kCameraOn[] = R"({"onePCConfigV1":{"trackPubApi":false},"repubConfig":{"camera":true}})";
  auto config = Config(kCameraOn);
  auto uplink = Uplink(config);
  auto camera = MakeLocalStream("cam");
  PublishAcked(uplink, camera, "up-a", "up-v");
  const SignalingRequestOptions options{{300}, 1000};
  struct Row {
    const char* name;
    int32_t width;  // both 0: the stream has no customized source
    int32_t height;
    int32_t track_kind;
    bool camera_switch;
    // The class sent, or the failure text.
    std::string action;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"49152 pixels", 256, 192, 2, true, "1", ""},
      {"49153 pixels", 49153, 1, 2, true, "2", ""},
      {"320x240", 320, 240, 2, true, "2", ""},
      {"76801 pixels", 76801, 1, 2, true, "4", ""},
      {"1280x720", 1280, 720, 2, true, "8", ""},
      {"1228800 pixels", 1228800, 1, 2, true, "8", ""},
      {"1228801 pixels", 1228801, 1, 2, true, "16", ""},
      {"beyond 32 bits of pixels", 100000, 100000, 2, true, "16", ""},
      {"a negative side counts as none", -1280, 720, 2, true, "1", ""},
      {"audio track kind", 1280, 720, 1, true, "", "Republish failed"},
      {"camera switch off", 1280, 720, 2, false, "", "Republish failed"},
      {"no customized source", 0, 0, 2, true, "", "Republish failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config->UpdateConfig(row.camera_switch ? kCameraOn : kStreamBook);
    if (row.width == 0 && row.height == 0) {
      camera->customized.reset();
    } else {
      camera->customized = StreamSourceParameters{row.width, row.height, 15};
    }
    const size_t before = control_->control_count();
    pc_test::Outcome outcome;
    OnSdk([&] { uplink->RePublish("cam", row.track_kind, outcome.success(), outcome.failure(), options); });
    if (!row.failure.empty()) {
      auto entry = outcome.Only(50);
      EXPECT_EQ(entry.code, 3003);
      EXPECT_EQ(entry.message, row.failure);
      EXPECT_EQ(control_->control_count(), before);
      continue;
    }
    ASSERT_EQ(control_->control_count(), before + 1);
    ControlRequest request = control_->Control(before);
    ExpectRequest(request, "stream-control", "up-v", row.action, "updateResolution");
    EXPECT_EQ(request.plan.intervals, options.values);
    control_->Succeed(before);
    EXPECT_TRUE(outcome.Only(50).success);
  }
  // No video session (unknown stream), and a downlink even with one.
  auto downlink = Downlink(config);
  Subscribed(downlink, Remote("remote"), "r-a", "r-v");
  config->UpdateConfig(kCameraOn);
  for (auto& [channel, id, text] : std::vector<std::tuple<std::shared_ptr<Channel>, std::string, std::string>>{
           {uplink, "nobody", "Could not find session_id"}, {downlink, "remote", "Republish failed"}}) {
    SCOPED_TRACE(id);
    pc_test::Outcome outcome;
    OnSdk([&] { channel->RePublish(id, 2, outcome.success(), outcome.failure(), options); });
    auto entry = outcome.Only(50);
    EXPECT_EQ(entry.code, 3003);
    EXPECT_EQ(entry.message, text);
  }
}

TEST_F(OnePcControlsTest, RePublishBitratesSendsTheTrackAndItsRange) {
  auto config = Config();
  auto uplink = Uplink(config);
  auto screen = MakeLocalStream("screen", /*audio=*/false, /*video=*/true, /*video_kind=*/2);
  auto camera = MakeLocalStream("cam");
  PublishAcked(uplink, screen, "", "screen-v");
  PublishAcked(uplink, camera, "cam-a", "cam-v");
  const std::string track = screen->MediaStream()->GetVideoTracks()[0]->id();
  struct Row {
    const char* name;
    std::string stream;
    std::vector<int32_t> bitrates;
    int32_t count;
    const char* config;
    std::string action;  // empty: nothing sent
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"default ratio", "screen", {1500}, 1, kStreamBook, track + " 750 1500", ""},
      {"minimum truncated", "screen", {1}, 1, kStreamBook, track + " 0 1", ""},
      {"configured ratio", "screen", {1500}, 1,
       R"({"onePCConfigV1":{"trackPubApi":false},"generalSimConfig":{"screenRatio":0.3}})", track + " 450 1500", ""},
      {"several layers", "screen", {1500, 500}, 2, kStreamBook, "", ""},
      {"no bitrates", "screen", {}, 1, kStreamBook, "", ""},
      {"camera stream", "cam", {1500}, 1, kStreamBook, "", ", found no screen-cast stream"},
      {"unknown stream", "nobody", {1500}, 1, kStreamBook, "", ", could not find session_id for stream: nobody"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config->UpdateConfig(row.config);
    vela::testing::LineRecorder log;
    const size_t before = control_->control_count();
    OnSdk([&] { uplink->RePublishBitrates(row.stream, row.bitrates.empty() ? nullptr : row.bitrates.data(), row.count); });
    EXPECT_EQ(log.Count("ConferencePeerConnectionChannel2::RePublishBitrates, stream_id:" + row.stream +
                        ", count: " + std::to_string(row.count)),
              1u);
    if (!row.warning.empty()) {
      EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::RepublishBitrates" + row.warning), 1u);
    }
    if (row.action.empty()) {
      EXPECT_EQ(control_->control_count(), before);
      continue;
    }
    ASSERT_EQ(control_->control_count(), before + 1);
    ControlRequest request = control_->Control(before);
    ExpectRequest(request, "stream-control", "screen-v", row.action, "resolution-bitrate-update");
    // The default plan: the signalling layer's configured one.
    EXPECT_TRUE(request.has_plan);
    EXPECT_TRUE(request.plan.intervals.empty());
    EXPECT_EQ(request.plan.life_time, 0);
  }
  // The outcome is only logged.
  vela::testing::LineRecorder log;
  control_->Succeed(0);
  control_->Fail(1, 7, "busy");
  EXPECT_TRUE(WaitFor([&] { return log.Count("RepublishBitrates failed, code:7, msg:busy") == 1; }));
  EXPECT_EQ(log.Count("RepublishBitrates success: stream id: screen, 1500"), 1u);
  // A downlink sends nothing.
  auto downlink = Downlink();
  Subscribed(downlink, Remote("screen"), "", "r-v");
  const size_t before = control_->control_count();
  const int32_t bitrate = 1500;
  OnSdk([&] { downlink->RePublishBitrates("screen", &bitrate, 1); });
  EXPECT_EQ(control_->control_count(), before);
}

TEST_F(OnePcControlsTest, EncoderResolutionChangeReachesTheStreamOfTheSession) {
  auto uplink = Uplink();
  auto media = factory_->CreateLocalMediaStream("recorded-media");
  auto source = vela::media::SyntheticVideoSource::Create(160, 120, 15);
  sources_.push_back(source);
  media->AddTrack(factory_->CreateLocalAudioTrack("recorded-audio", false));
  media->AddTrack(factory_->CreateLocalVideoTrack("recorded-video", source.get()));
  source->Start();
  auto stream = std::make_shared<ResolutionRecordingStream>("recorded", media);
  PublishAcked(uplink, stream, "rec-a", "rec-v");
  OnSdk([&] {
    uplink->OnVideoEncodeResolutionChange("rec-v", 640, 360);
    uplink->OnVideoEncodeResolutionChange("nobody", 320, 180);
    // A track id is no session id.
    uplink->OnVideoEncodeResolutionChange("recorded-video", 320, 180);
  });
  EXPECT_EQ(stream->changes(), (std::vector<std::string>{"recorded 640x360"}));
}

// ---- Subscription video update --------------------------------------------------------------------

TEST_F(OnePcControlsTest, SubscriptionVideoUpdateIsStoredAndDescribedForTheStatistics) {
  struct Row {
    const char* name;
    int32_t announced_kind;
    bool audio_session;
    bool has_video;
    uint64_t width;
    uint64_t height;
    std::string text;  // the statistics channel's text afterwards ("" untouched)
  };
  const std::vector<Row> rows = {
      {"camera with audio", 0, true, true, 640, 360, "audio:true/video:camera/resolution:640*360/"},
      {"screen without audio", 1, false, true, 1920, 1080, "audio:false/video:screen-cast/resolution:1920*1080/"},
      {"file", 2, true, true, 320, 180, "audio:true/video:file/resolution:320*180/"},
      {"other source", 7, true, true, 160, 120, "audio:true/video:unknown/resolution:160*120/"},
      {"width 0", 0, true, true, 0, 360, ""},
      {"height 0", 0, true, true, 640, 0, ""},
      {"no video", 0, true, false, 640, 360, ""},
  };
  auto downlink = Downlink();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string id = "remote-" + std::to_string(i);
    auto remote = Remote(id);
    remote->announced_kind = row.announced_kind;
    remote->has_video = row.has_video;
    Subscribed(downlink, remote, row.audio_session ? "a" + id : "", "v" + id, [](SubscriptionRecord& record) {
      record.options.video.resolution_level = 3;  // untouched by the update
    });
    const SubscriptionVideoUpdate update{row.width, row.height, 24.5, 0.75, 90};
    OnSdk([&] {
      downlink->UpdateSubscriptionVideoOptions(id, update);
      const auto& video = downlink->subscribed_streams().at(id).options.video;
      EXPECT_EQ(video.width, row.width);
      EXPECT_EQ(video.height, row.height);
      EXPECT_EQ(video.frame_rate, 24.5);
      EXPECT_EQ(video.bitrate_multiplier, 0.75);
      EXPECT_EQ(video.keyframe_interval, 90u);
      EXPECT_EQ(video.resolution_level, 3);
      EXPECT_EQ(statistics_->FindChannel(id)->options, row.text);
    });
  }
  vela::testing::LineRecorder log;
  OnSdk([&] { downlink->UpdateSubscriptionVideoOptions("nobody", {640, 360, 0, 0, 0}); });
  EXPECT_EQ(log.Count("stream is null. stream_id:nobody"), 1u);
}

// ---- Queries ------------------------------------------------------------------------------------------

TEST_F(OnePcControlsTest, QueriesReadBothBooksAndNeverFail) {
  auto config = Config(R"({"audioSFUConfigV1":{"supportSimultaneousInterpretation":true}})");
  auto downlink = Downlink(config);
  auto alice = Remote("alice-cam");
  alice->audio_ssrcs = {0, 1111};
  alice->video_ssrcs = {2222, 2223};
  auto alice_screen = Remote("alice-screen");
  alice_screen->source = {1, 2};
  alice_screen->video_ssrcs = {3333};
  auto admin = Remote("admin-cam");
  admin->owner = "admin";
  auto live = Remote("live");
  live->owner = "mcu_live";
  auto mcu = Remote("mcu");
  mcu->owner = "mcu";
  auto mixed = Remote("mixed");
  mixed->owner = "bob";
  mixed->source = {4, 1};
  auto bob = Remote("bob-cam");
  bob->owner = "bob";
  bob->audio_ssrcs = {4444};
  bob->video_ssrcs = {5555};
  Subscribed(downlink, alice, "a-alice", "v-alice", [](SubscriptionRecord& record) {
    record.selective = false;
    record.ssrc_groups[record.stream->VideoTrackLabel()] = {0, 0, 0};  // no pool group: the announced one
  });
  Subscribed(downlink, alice_screen, "", "v-alice-screen");
  Subscribed(downlink, admin, "a-admin", "");
  Subscribed(downlink, live, "a-live", "v-live");
  Subscribed(downlink, mcu, "a-mcu", "v-mcu");
  Subscribed(downlink, mixed, "a-mixed", "v-mixed");
  Subscribed(downlink, bob, "a-bob", "v-bob", [](SubscriptionRecord& record) {
    record.selective = true;
    record.ssrc_groups[record.stream->VideoTrackLabel()] = {0x80010000u, 0x80010001u, 0};
    record.video_sessions["second-label"] = "v-bob-2";
  });

  auto uplink = Uplink();
  auto camera = MakeLocalStream("cam");
  auto screen = MakeLocalStream("screen", /*audio=*/false, /*video=*/true, /*video_kind=*/2);
  PublishAcked(uplink, camera, "up-a", "up-v");
  PublishAcked(uplink, screen, "", "screen-v");
  const std::string camera_audio = camera->MediaStream()->GetAudioTracks()[0]->id();
  const std::string camera_video = camera->MediaStream()->GetVideoTracks()[0]->id();
  const uint32_t camera_audio_ssrc = OnSdk([&] {
    return uplink->published_streams().at("cam").track_ssrcs.at(camera_audio).front().ssrc;
  });
  const uint32_t camera_video_ssrc = OnSdk([&] {
    return uplink->published_streams().at("cam").track_ssrcs.at(camera_video).front().ssrc;
  });

  auto empty_downlink = MakeChannel();
  struct Row {
    const char* name;
    std::function<std::string()> query;
    std::string expected;
  };
  auto id_of = [](const auto& stream) { return stream ? stream->Id() : std::string("<none>"); };
  const std::vector<Row> rows = {
      {"subscribed stream ids", [&] { return Join(downlink->GetSubscribedStreamIds()); },
       "admin-cam,alice-cam,alice-screen,bob-cam,live,mcu,mixed"},
      {"owner ids without admin, mcu and mixed streams", [&] { return Join(downlink->GetSubscribedOwnerIds()); },
       "alice,alice,bob"},
      {"stream of an audio session", [&] { return downlink->GetSubscribedStreamIdBySessionId("a-bob"); }, "bob-cam"},
      {"stream of a second video session", [&] { return downlink->GetSubscribedStreamIdBySessionId("v-bob-2"); },
       "bob-cam"},
      {"a track label is no session", [&] {
         return downlink->GetSubscribedStreamIdBySessionId("bob-cam-alabel");
       }, ""},
      {"empty session", [&] { return downlink->GetSubscribedStreamIdBySessionId(""); }, ""},
      {"video sessions in label order", [&] { return Join(downlink->GetSubscribedVideoSessionIds("bob-cam")); },
       "v-bob,v-bob-2"},
      {"video sessions of nothing", [&] { return Join(downlink->GetSubscribedVideoSessionIds("nobody")); }, ""},
      {"screen of alice", [&] { return id_of(downlink->GetSubscribedScreenStream("alice")); }, "alice-screen"},
      {"screen of bob", [&] { return id_of(downlink->GetSubscribedScreenStream("bob")); }, "<none>"},
      {"first selective audio", [&] { return downlink->GetFirstAudioSelectiveSubscribeStreamId(); }, "bob-cam"},
      {"no selective audio", [&] { return empty_downlink->GetFirstAudioSelectiveSubscribeStreamId(); }, ""},
      {"announced audio ssrc", [&] { return std::to_string(downlink->GetAudioSsrc("alice-cam")); }, "1111"},
      {"video ssrc of a zero group: announced",
       [&] { return std::to_string(downlink->GetVideoSsrc("alice-cam")); }, "2222"},
      {"video ssrc of the pool's group", [&] { return std::to_string(downlink->GetVideoSsrc("bob-cam")); },
       std::to_string(0x80010000u)},
      {"ssrcs of nothing", [&] {
         return std::to_string(downlink->GetAudioSsrc("nobody")) + "/" + std::to_string(downlink->GetVideoSsrc("nobody"));
       }, "0/0"},
      {"downlink audio label", [&] { return Join(downlink->GetTrackIds("bob-cam", "audio")); }, "bob-cam-alabel"},
      {"downlink video label", [&] { return Join(downlink->GetTrackIds("bob-cam", "video")); }, "bob-cam-vlabel"},
      {"downlink other kind", [&] { return Join(downlink->GetTrackIds("bob-cam", "screen")); }, ""},
      {"subscribed stream of a label", [&] { return downlink->SubscribedStreamIdOfItem("bob-cam-vlabel"); },
       "bob-cam"},
      {"subscribed stream of a second label", [&] { return downlink->SubscribedStreamIdOfItem("second-label"); },
       "bob-cam"},
      {"subscribed stream of nothing", [&] { return downlink->SubscribedStreamIdOfItem("nothing"); }, ""},
      {"downlink carries streams", [&] {
         return std::to_string(downlink->HasMediaStreams()) + std::to_string(empty_downlink->HasMediaStreams());
       }, "10"},
      {"published stream ids", [&] { return Join(uplink->GetPublishedStreamIds()); }, "cam,screen"},
      {"published screen", [&] { return id_of(uplink->GetPublishedScreenStream()); }, "screen"},
      {"published stream of a session", [&] { return id_of(uplink->GetPublishedStream("screen-v")); }, "screen"},
      {"stream id of a session", [&] { return uplink->GetStreamIdBySessionId("up-a"); }, "cam"},
      {"a track id is no session", [&] { return uplink->GetStreamIdBySessionId(camera_audio); }, ""},
      {"published audio ssrc", [&] { return std::to_string(uplink->GetAudioSsrc("cam")); },
       std::to_string(camera_audio_ssrc)},
      {"published video ssrc", [&] { return std::to_string(uplink->GetVideoSsrc("cam")); },
       std::to_string(camera_video_ssrc)},
      {"uplink audio ids", [&] { return Join(uplink->GetTrackIds("cam", "audio")); }, camera_audio},
      {"uplink video ids", [&] { return Join(uplink->GetTrackIds("cam", "video")); }, camera_video},
      {"uplink other kind on the stream book", [&] { return Join(uplink->GetTrackIds("cam", "screen")); }, ""},
      {"uplink knows no subscription", [&] { return Join(uplink->GetSubscribedStreamIds()); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OnSdk([&] { return row.query(); }), row.expected);
  }
  // The selective look-up needs the interpretation switch.
  config->UpdateConfig(R"({"audioSFUConfigV1":{"supportSimultaneousInterpretation":false}})");
  EXPECT_EQ(OnSdk([&] { return downlink->GetFirstAudioSelectiveSubscribeStreamId(); }), "");
}

}  // namespace
}  // namespace zuv::conference::onepc_test
