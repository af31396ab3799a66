// Publishing of the track units: the publish state record, the publish and
// unpublish tasks with their outcomes, the mute signal, the republish of
// track 1 and the mirror property, against a fake conference client.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/api/engine_error_code.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/video/engine_track_unit.h"
#include "src/video/engine_track_unit_test_fakes.h"
#include "src/video/engine_video_track_unit.h"
#include "src/video/video_device_unit_test_util.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using track_testing::FakeConferenceClient;
using track_testing::FakeLocalStream;
using track_testing::FakePublication;
using track_testing::FakeTrackHost;

// ---- The publish state record ---------------------------------------------------------

std::atomic<int64_t> g_clock_ms{0};
int64_t TestClock() { return g_clock_ms.load(); }

TEST(VideoTrackPublishStateTest, ElapsedIsZeroAfterIdleAndMeasuredOtherwise) {
  VideoTrackPublishState state(&TestClock);
  g_clock_ms = 50000;
  int64_t elapsed = -1;
  state.SetPublishState(kTrackPublishing, &elapsed);
  EXPECT_EQ(elapsed, 0) << "first change after construction";
  g_clock_ms = 50250;
  state.SetPublishState(kTrackPublished, &elapsed);
  EXPECT_EQ(elapsed, 250);
  g_clock_ms = 50300;
  state.SetPublishState(kTrackPublished, &elapsed);
  EXPECT_EQ(elapsed, 50) << "unchanged states are not filtered by the record";

  state.SetRepublishNeeded(true);
  TrackPublishOptions options;
  options.publishTimeoutMs = 777;
  options.captureOnAnyRetain = false;
  state.SetPublishOptions(options);
  state.SetPublishEnabled(true);
  state.SetPublished(true);
  state.Reset();
  EXPECT_FALSE(state.IsPublishEnabled());
  EXPECT_FALSE(state.IsPublished());
  EXPECT_EQ(state.GetPublishState(), kTrackPublishIdle);
  EXPECT_TRUE(state.IsRepublishNeeded()) << "Reset keeps a pending republish";
  TrackPublishOptions read;
  ASSERT_TRUE(state.GetPublishOptions(&read)) << "Reset keeps the options";
  EXPECT_EQ(read.publishTimeoutMs, 777);
  EXPECT_FALSE(state.IsCaptureOnAnyRetain());

  g_clock_ms = 99999;
  state.SetPublishState(kTrackPublishing, &elapsed);
  EXPECT_EQ(elapsed, 0) << "first change after Reset";
}

TEST(VideoTrackPublishStateTest, OptionsAbsentUntilStored) {
  VideoTrackPublishState state;
  EXPECT_TRUE(state.IsCaptureOnAnyRetain());
  TrackPublishOptions caller;
  caller.videoMaxBitrate = 12;
  EXPECT_FALSE(state.GetPublishOptions(&caller));
  EXPECT_EQ(caller.publishTimeoutMs, 120000);
  EXPECT_EQ(caller.videoMaxBitrate, 12) << "the caller's record is left untouched";
  TrackPublishOptions stored;
  stored.captureOnAnyRetain = false;
  state.SetPublishOptions(stored);
  EXPECT_FALSE(state.IsCaptureOnAnyRetain());
  stored.captureOnAnyRetain = true;
  state.SetPublishOptions(stored);
  EXPECT_TRUE(state.IsCaptureOnAnyRetain());
}

// ---- Units ----------------------------------------------------------------------------------

class TrackPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::make_shared<ThreadWrapper>("track-unit-test");
    host_ = std::make_shared<FakeTrackHost>();
    devices_ = std::make_shared<video_testing::TestHost>();
  }
  void TearDown() override {
    Drain();
    units_.clear();
  }

  // Runs everything queued on the task thread so far (twice: tasks post
  // follow-up tasks).
  void Drain() {
    for (int i = 0; i < 3; ++i) {
      std::promise<void> done;
      thread_->PostClosure(RTC_FROM_HERE, [&] { done.set_value(); });
      done.get_future().wait();
    }
  }
  FakeConferenceClient& client() { return static_cast<FakeConferenceClient&>(*host_->client); }

  std::shared_ptr<RtcEngineTrackUnit> MakeAudioUnit() {
    auto unit = std::make_shared<RtcEngineTrackUnit>(host_, thread_, kEngineAudioTrackId, kTrackKindAudio, "");
    units_.push_back(unit);
    return unit;
  }
  // A video unit bound to an application-fed device unit (no device opens).
  std::shared_ptr<RtcEngineVideoTrackUnit> MakeVideoUnit(int32_t track_id, int32_t kind = kTrackKindCamera) {
    auto unit = std::make_shared<RtcEngineVideoTrackUnit>(host_, thread_, track_id, kind, "label");
    unit->SetVideoDeviceUnit(
        std::make_shared<RtcEngineVideoDeviceUnit>(devices_, "fed-" + std::to_string(track_id), kVideoDeviceCamera,
                                                   /*external=*/true));
    units_.push_back(unit);
    return unit;
  }
  // Publishes `unit` while in call and answers the request with success.
  std::shared_ptr<FakePublication> PublishAndSucceed(RtcEngineTrackUnit& unit) {
    host_->in_call = true;
    const size_t before = client().publish_count();
    unit.Publish(true);
    Drain();
    EXPECT_EQ(client().publish_count(), before + 1);
    auto publication = std::make_shared<FakePublication>("session-" + std::to_string(unit.GetTrackId()));
    client().Succeed(before, publication);
    Drain();
    EXPECT_EQ(unit.GetPublishState(), kTrackPublished);
    return publication;
  }

  std::shared_ptr<ThreadWrapper> thread_;
  std::shared_ptr<FakeTrackHost> host_;
  std::shared_ptr<video_testing::TestHost> devices_;
  std::vector<std::shared_ptr<RtcEngineTrackUnit>> units_;
};

// Publish before the join keeps the wish only; the join publishes once;
// states 1→2→3 reach the host with elapsed 0 first.
TEST_F(TrackPublishTest, PublishBeforeJoinRunsOnceAtJoin) {
  std::shared_ptr<RtcEngineTrackUnit> audio = MakeAudioUnit();
  EXPECT_EQ(audio->Publish(true), 0);
  Drain();
  EXPECT_EQ(client().publish_count(), 0u);
  EXPECT_TRUE(host_->Errors().empty()) << "nothing is reported before the join";
  EXPECT_TRUE(audio->IsPublishEnabled());

  audio->HandlePublishWhenJoined(true);
  Drain();
  EXPECT_EQ(client().publish_count(), 0u) << "true does nothing";

  host_->in_call = true;
  audio->HandlePublishWhenJoined(false);
  Drain();
  ASSERT_EQ(client().publish_count(), 1u);
  const FakeConferenceClient::PublishRequest request = client().request(0);
  EXPECT_TRUE(request.options.video.empty()) << "the audio track publishes no video entry";
  EXPECT_EQ(request.options.timeout_ms, 120000);
  auto stream = std::static_pointer_cast<FakeLocalStream>(request.stream);
  EXPECT_TRUE(stream->Get([&] { return stream->audio && stream->auto_mix; }));
  EXPECT_EQ(host_->recording_starts.load(), 1);

  auto publication = std::make_shared<FakePublication>("s3");
  client().Succeed(0, publication);
  Drain();
  const std::vector<FakeTrackHost::StateChange> changes = host_->StateChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].old_state, 0);
  EXPECT_EQ(changes[0].new_state, 2);
  EXPECT_EQ(changes[0].elapsed, 0);
  EXPECT_EQ(changes[0].channel, "room-1");
  EXPECT_EQ(changes[1].new_state, 3);
  EXPECT_EQ(changes[1].kind, kTrackKindAudio);
  EXPECT_EQ(audio->GetPublication(), publication);
  EXPECT_EQ(host_->Get([&] { return host_->audio_group_session; }), "s3-audio");
  const std::vector<std::string> log = host_->private_interface->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "session [] 3 1 [s3-audio]"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "pub 3 1 0 OK"), log.end());

  // Another join while published: the request goes again, the state does
  // not fall back to "publishing".
  audio->HandlePublishWhenJoined(false);
  Drain();
  EXPECT_EQ(host_->NewStates(), (std::vector<int32_t>{2, 3}));
}

// A success that arrives after an unpublish request is not kept: the new
// publication is stopped and the state stays "not published".
TEST_F(TrackPublishTest, SuccessAfterUnpublishStopsTheNewPublication) {
  std::shared_ptr<RtcEngineVideoTrackUnit> video = MakeVideoUnit(1);
  host_->in_call = true;
  video->Publish(true);
  video->Publish(false);
  Drain();
  ASSERT_EQ(client().publish_count(), 1u);
  EXPECT_EQ(video->GetPublishState(), kTrackNotPublished);
  EXPECT_EQ(client().Get([&] { return client().unpublished.size(); }), 1u);
  auto late = std::make_shared<FakePublication>("late");
  client().Succeed(0, late);
  Drain();
  EXPECT_EQ(late->calls(), (std::vector<std::string>{"stop:3"}));
  EXPECT_FALSE(video->GetPublication());
  EXPECT_EQ(video->GetPublishState(), kTrackNotPublished);
  EXPECT_EQ(host_->NewStates(), (std::vector<int32_t>{2, 1}));
  EXPECT_FALSE(video->GetLocalStream()) << "the publish reason was the only one";
}

// Failure outcomes: state, error report and private result by code.
TEST_F(TrackPublishTest, PublishFailuresByCode) {
  struct Case {
    int code;
    bool hold_publication;
    int32_t state_after;
    bool error_reported;
  };
  const Case cases[] = {
      {4003, false, kTrackNotPublished, true},
      {kPublishCancelled, false, kTrackNotPublished, false},
      {kPublishAlreadyPublished, false, kTrackNotPublished, false},
      {kPublishAlreadyPublished, true, kTrackPublished, false},
  };
  int track = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + (c.hold_publication ? " with publication" : ""));
    std::shared_ptr<RtcEngineVideoTrackUnit> video = MakeVideoUnit(track++);
    std::shared_ptr<FakePublication> held;
    if (c.hold_publication) held = PublishAndSucceed(*video);
    host_->in_call = true;
    const size_t errors_before = host_->Errors().size();
    const size_t index = client().publish_count();
    video->Publish(true);
    Drain();
    ASSERT_EQ(client().publish_count(), index + 1);
    client().Fail(index, c.code, "refused here");
    Drain();
    EXPECT_EQ(video->GetPublishState(), c.state_after);
    const std::vector<std::pair<int, std::string>> errors = host_->Errors();
    EXPECT_EQ(errors.size(), errors_before + (c.error_reported ? 1 : 0));
    if (c.error_reported) {
      EXPECT_EQ(errors.back().first, kErrVideoStreamInvalid);
      EXPECT_EQ(errors.back().second, "refused here");
    }
    EXPECT_EQ(video->GetPublication(), held);
    const std::vector<std::string> log = host_->private_interface->log();
    EXPECT_EQ(log.back(), "pub " + std::to_string(video->GetTrackId()) + " 2 " + std::to_string(c.code) +
                              " refused here");
  }
}

// Without a conference client, or before the join, publishing ends at once
// with the kind's error instead of staying "publishing".
TEST_F(TrackPublishTest, PublishWithoutClientOrCallFails) {
  host_->in_call = true;
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->client.reset();
  }
  std::shared_ptr<RtcEngineVideoTrackUnit> screen = MakeVideoUnit(2, kTrackKindScreen);
  std::shared_ptr<RtcEngineTrackUnit> audio = MakeAudioUnit();
  screen->Publish(true);
  audio->Publish(true);
  Drain();
  EXPECT_EQ(screen->GetPublishState(), kTrackNotPublished);
  EXPECT_EQ(audio->GetPublishState(), kTrackNotPublished);
  std::vector<std::pair<int, std::string>> errors = host_->Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], std::make_pair(kErrScreenStreamInvalid, std::string("screen stream is invalid")));
  EXPECT_EQ(errors[1], std::make_pair(kErrAudioStreamInvalid, std::string("audio stream is invalid")));
  EXPECT_FALSE(screen->GetLocalStream());

  host_->in_call = false;
  EXPECT_EQ(audio->HandlePublishTask(), -1);
  errors = host_->Errors();
  EXPECT_EQ(errors.back(),
            std::make_pair(static_cast<int>(kErrPublishBeforeJoin),
                           std::string("can not publish before join channel")));

  // No stream can be made: the kind's text.
  host_->in_call = true;
  host_->make_streams = false;
  std::shared_ptr<RtcEngineVideoTrackUnit> camera = MakeVideoUnit(1);
  EXPECT_EQ(camera->DoPublishWork(), -1);
  EXPECT_EQ(host_->Errors().back(), std::make_pair(kErrVideoStreamInvalid, std::string("video stream is invalid")));
}

TEST_F(TrackPublishTest, PublishOptionsFillTheRequest) {
  std::shared_ptr<RtcEngineVideoTrackUnit> video = MakeVideoUnit(1);
  RtcEngineVideoEncoderConfiguration config;
  video->GetEncoderConfiguration(config);
  config.bitrate = 800;
  video->SetEncoderConfiguration(config);
  PublishAndSucceed(*video);
  zuv::conference::PublishOptions options = client().request(0).options;
  ASSERT_EQ(options.video.size(), 1u);
  EXPECT_EQ(options.video[0].codec.codec, 3);
  EXPECT_EQ(options.video[0].max_bitrate, 800u);
  EXPECT_EQ(options.timeout_ms, 120000);

  TrackPublishOptions stored;
  stored.publishTimeoutMs = 3000;
  stored.videoMaxBitrate = 1500;
  EXPECT_EQ(video->SetPublishOptions(stored), 0);
  video->Publish(true);
  Drain();
  ASSERT_EQ(client().publish_count(), 2u);
  options = client().request(1).options;
  EXPECT_EQ(options.timeout_ms, 3000);
  EXPECT_EQ(options.video[0].max_bitrate, 1500u);
  EXPECT_EQ(host_->NewStates(), (std::vector<int32_t>{2, 3})) << "3 stays 3";
}

// A mute set before publishing is applied after the publish success; an
// unmute before publishing sends nothing afterwards.
TEST_F(TrackPublishTest, MuteBeforePublishAppliesAfter) {
  std::shared_ptr<RtcEngineVideoTrackUnit> muted = MakeVideoUnit(1);
  EXPECT_EQ(muted->Mute(true), 0);
  std::shared_ptr<FakePublication> publication = PublishAndSucceed(*muted);
  EXPECT_EQ(publication->calls(), (std::vector<std::string>{"mute:2"}));
  muted->Mute(false);
  EXPECT_EQ(publication->calls(), (std::vector<std::string>{"mute:2", "unmute:2"}));

  std::shared_ptr<RtcEngineTrackUnit> audio = MakeAudioUnit();
  audio->Mute(true);
  audio->Mute(false);
  EXPECT_TRUE(PublishAndSucceed(*audio)->calls().empty());
}

// Track 1 republishes for a new pixel count; a swapped orientation, other
// tracks and unpublished tracks do not; a change while publishing waits
// for the success.
TEST_F(TrackPublishTest, RepublishOnlyTrackOneOnPixelCountChange) {
  struct Case {
    int32_t track;
    int32_t width;
    int32_t height;
    bool republish;
  };
  const Case cases[] = {
      {1, 1280, 720, true},
      {1, 480, 640, false},
      {2, 1280, 720, false},
      {101, 1280, 720, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("track " + std::to_string(c.track) + " to " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    std::shared_ptr<RtcEngineVideoTrackUnit> video =
        MakeVideoUnit(c.track, c.track == 2 ? kTrackKindScreen : kTrackKindCamera);
    RtcEngineVideoEncoderConfiguration config;
    video->GetEncoderConfiguration(config);
    config.dimensions = {640, 480};
    video->SetEncoderConfiguration(config);
    std::shared_ptr<FakePublication> publication = PublishAndSucceed(*video);
    config.dimensions = {c.width, c.height};
    video->SetEncoderConfiguration(config);
    Drain();
    EXPECT_EQ(publication->calls(),
              c.republish ? std::vector<std::string>{"republish:2"} : std::vector<std::string>{});
    auto stream = std::static_pointer_cast<FakeLocalStream>(video->GetLocalStream());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->LocalCustomizedParameters()->width, c.width);
    EXPECT_EQ(stream->Get([&] { return stream->output_format; }),
              (std::array<int32_t, 3>{c.width, c.height, config.frameRate}));
  }

  // While publishing: the flag waits for the success.
  std::shared_ptr<RtcEngineVideoTrackUnit> pending = MakeVideoUnit(1);
  host_->in_call = true;
  const size_t index = client().publish_count();
  pending->Publish(true);
  Drain();
  RtcEngineVideoEncoderConfiguration config;
  pending->GetEncoderConfiguration(config);
  config.dimensions = {1920, 1080};
  pending->SetEncoderConfiguration(config);
  Drain();
  auto publication = std::make_shared<FakePublication>("pending");
  client().Succeed(index, publication);
  Drain();
  EXPECT_EQ(publication->calls(), (std::vector<std::string>{"republish:2"}));
}

// The mirror mode reaches the stream's attributes and, when published, the
// server as a compact JSON property.
TEST_F(TrackPublishTest, MirrorPropertyFollowsTheEncoderMirror) {
  std::shared_ptr<RtcEngineVideoTrackUnit> video = MakeVideoUnit(1);
  PublishAndSucceed(*video);
  auto stream = std::static_pointer_cast<FakeLocalStream>(video->GetLocalStream());
  EXPECT_EQ(stream->Attributes().at("mirror"), "0");
  EXPECT_EQ(stream->Attributes().at("client_track_id"), "1");
  EXPECT_EQ(stream->Attributes().at("client_custom_label"), "label");
  RtcEngineVideoEncoderConfiguration config;
  video->GetEncoderConfiguration(config);
  config.mirrorMode = 2;
  video->SetEncoderConfiguration(config);
  EXPECT_EQ(stream->Attributes().at("mirror"), "1");
  EXPECT_EQ(stream->Get([&] { return stream->stream_mirror; }), std::make_pair(true, true));
  config.mirrorMode = 0;
  video->SetEncoderConfiguration(config);
  const std::vector<std::string> sent = client().Get([&] { return client().properties_sent; });
  EXPECT_EQ(sent, (std::vector<std::string>{"session-1-video {\"mirror\":true}",
                                            "session-1-video {\"mirror\":false}"}));
  EXPECT_EQ(stream->Attributes().at("mirror"), "0");
}

// Leaving stops the publication and clears the wish and the state; the
// audio stream and its recording go with it.
TEST_F(TrackPublishTest, UninitAfterLeaveResetsEverything) {
  std::shared_ptr<RtcEngineTrackUnit> audio = MakeAudioUnit();
  std::shared_ptr<FakePublication> publication = PublishAndSucceed(*audio);
  audio->UnInitStreamAndCapturer(false);
  EXPECT_EQ(publication->calls(), (std::vector<std::string>{"stop:3"}));
  EXPECT_EQ(audio->GetPublishState(), kTrackPublishIdle);
  EXPECT_FALSE(audio->IsPublishEnabled());
  EXPECT_FALSE(audio->GetLocalStream());
  EXPECT_EQ(host_->recording_stops.load(), 1);

  // Unpublishing without a stream answers 5007.
  host_->in_call = true;
  EXPECT_EQ(audio->DoUnpublishWork(), -1);
  EXPECT_EQ(host_->private_interface->log().back(), "unpub 3 1 5007 Local Stream is not published.");
}

}  // namespace
}  // namespace vela::rtc
