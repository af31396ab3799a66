// Media through the conference client: two clients made by
// ConferenceClient::Create with the default services join the loopback
// conference fixture with its media server, over either signalling channel.
// A publishes the counter camera and its microphone's tone, B subscribes:
// each request ends once, B decodes A's counters in order and hears A's
// tone, the channels record their negotiation steps in order, pause and play
// of either side reach the fixture and stop and resume B's media, and
// unpublish, unsubscribe, leave and destroy end it all.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_client_media_test_util.h"
#include "sdk/conference/protector/publication.h"
#include "sdk/conference/protector/subscription.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference::media_test {
namespace {

using zuv::signal::test::ConferenceFixture;

constexpr char kChannel[] = "media-room";
constexpr int kPublisherToneHz = 660;
constexpr int kSubscriberToneHz = 440;  // B's own microphone, never sent
constexpr int kEstablishMs = 20000;
constexpr char kSpeaker[] = "vela_client_media_speaker";
// The PulseAudio client library is not instrumented: under ThreadSanitizer
// its own locking reads as races, so there B plays out through its metered
// test device instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSpeakerRigUsable = false;
#else
constexpr bool kSpeakerRigUsable = true;
#endif

class ClientMediaTest : public ::testing::TestWithParam<ChannelRow> {
 protected:
  void SetUp() override {
    std::string why;
    fixture_ = StartMediaFixture(&why);
    if (!fixture_) GTEST_SKIP() << why;
    sdk_started_ = true;
    ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";

    // The makers installed themselves when their libraries loaded.
    const ConferenceClientServices services = GetConferenceClientServices();
    ASSERT_TRUE(services.make_signaling_channel);
    ASSERT_TRUE(services.make_remote_stream);
    ASSERT_TRUE(services.streams && services.streams->make_channel);
    tap_ = std::make_unique<StatisticsTap>();
  }

  void TearDown() override {
    // The streams and sessions first: they hold media objects of the
    // participants' factories.
    remote_.reset();
    publication_.reset();
    subscription_.reset();
    publish_.reset();
    subscribe_.reset();
    local_.reset();
    for (auto* p : {&b_, &a_}) {
      if (*p) (*p)->Destroy();
      p->reset();
    }
    tap_.reset();
    fixture_.reset();
    rig_.reset();
    if (sdk_started_) SdkThread::Uninit();
  }

  std::unique_ptr<Participant> MakeParticipant(const std::string& user, int tone_hz, bool platform_audio = false) {
    auto p = std::make_unique<Participant>(Participant::Options{tone_hz, GetParam().transaction, platform_audio});
    EXPECT_TRUE(p->ok()) << user;
    if (!p->ok()) return nullptr;
    p->set_statistics(tap_->latest());
    std::string failure;
    EXPECT_TRUE(p->Join(fixture_->Token(kChannel, user), &failure)) << user << ": " << failure;
    return p;
  }

  // A joins and publishes, B joins, gets A's stream and subscribes; both
  // requests succeed once and B's media flows. With `speaker_rig` B plays
  // out through a null sink of a private PulseAudio server when one runs.
  void PublishAndSubscribe(bool speaker_rig = false) {
    if (speaker_rig && kSpeakerRigUsable) {
      std::string why;
      rig_ = vela::testing::PulseRig::Start({.sinks = {kSpeaker}}, &why);
      if (!rig_) std::cerr << "PulseAudio cannot run here (" << why << "): B's metered test device plays out\n";
    }
    a_ = MakeParticipant("alice", kPublisherToneHz);
    b_ = MakeParticipant("bob", kSubscriberToneHz, rig_ != nullptr);
    ASSERT_TRUE(a_ && b_);

    local_ = a_->MakeCameraStream();
    ASSERT_TRUE(local_);
    publish_ = Outcome<std::shared_ptr<ConferencePublication>>::Make();
    a_->client().Publish(local_, publish_->OnSuccess(), publish_->OnFailure());
    ASSERT_TRUE(publish_->Wait(kEstablishMs)) << "no publish outcome";
    ASSERT_EQ(publish_->successes(), 1) << publish_->Describe();
    publication_ = *publish_->value();
    ASSERT_TRUE(publication_);
    // The fixture names the stream after the publication's session.
    session_ = publication_->SessionId();
    ASSERT_EQ(session_.rfind("session-", 0), 0u) << session_;

    remote_ = b_->observer()->WaitStream(session_, 10000);
    ASSERT_TRUE(remote_) << "B never heard of " << session_;
    auto impl = std::dynamic_pointer_cast<zuv::base::RemoteStreamImpl>(remote_);
    ASSERT_TRUE(impl) << "the default remote stream is the SDK's";
    impl->AddObserver(b_->observer());
    subscribe_ = Outcome<std::shared_ptr<ConferenceSubscription>>::Make();
    b_->client().Subscribe(remote_, subscribe_->OnSuccess(), subscribe_->OnFailure());
    ASSERT_TRUE(subscribe_->Wait(kEstablishMs)) << "no subscribe outcome";
    ASSERT_EQ(subscribe_->successes(), 1) << subscribe_->Describe();
    subscription_ = *subscribe_->value();
    ASSERT_TRUE(subscription_);
    ASSERT_FALSE(subscription_->SessionId().empty());
    ASSERT_TRUE(b_->Watch(remote_)) << "B's stream carries no received media";
    ASSERT_TRUE(b_->CountersRise(15)) << "B decodes no counters in order";
  }

  // Pause (Mute) or play (Unmute) of `kind` on A's publication or B's
  // subscription; true once acknowledged. The fixture must have recorded
  // {"id", "operation", "data"} under `request`.
  bool Control(bool publisher, TrackKind kind, bool pause) {
    auto out = Outcome<void>::Make();
    const std::string session = publisher ? publication_->SessionId() : subscription_->SessionId();
    if (publisher) {
      if (pause) publication_->Mute(kind, out->OnSuccess(), out->OnFailure());
      else publication_->Unmute(kind, out->OnSuccess(), out->OnFailure());
    } else {
      if (pause) subscription_->Mute(kind, out->OnSuccess(), out->OnFailure());
      else subscription_->Unmute(kind, out->OnSuccess(), out->OnFailure());
    }
    EXPECT_TRUE(out->Wait(10000));
    EXPECT_EQ(out->successes(), 1) << out->Describe();
    std::string line;
    const char* request = publisher ? "stream-control" : "subscription-control";
    EXPECT_TRUE(fixture_->WaitRequest(request, 5000, &line)) << request;
    rapidjson::Document d;
    d.Parse(line.c_str());
    const bool recorded = !d.HasParseError() && d.HasMember("data") && d["data"].IsObject() &&
                          d["data"].HasMember("id") && d["data"]["id"].IsString() &&
                          d["data"].HasMember("operation") && d["data"]["operation"].IsString() &&
                          d["data"].HasMember("data") && d["data"]["data"].IsString();
    EXPECT_TRUE(recorded) << line;
    if (recorded) {
      const char* kinds = kind == TrackKind::kAudio ? "audio" : kind == TrackKind::kVideo ? "video" : "av";
      EXPECT_EQ(d["data"]["id"].GetString(), session);
      EXPECT_STREQ(d["data"]["operation"].GetString(), pause ? "pause" : "play");
      EXPECT_STREQ(d["data"]["data"].GetString(), kinds);
    }
    return out->successes() == 1;
  }

  // Pause then play of each track kind on one side: B's frames stop within
  // a second of the acknowledgement and resume, B's audio falls silent and
  // comes back with A's tone.
  void PauseAndPlayEachKind(bool publisher) {
    for (TrackKind kind : {TrackKind::kAudio, TrackKind::kVideo, TrackKind::kAudioAndVideo}) {
      SCOPED_TRACE(static_cast<int>(kind));
      const bool video = kind != TrackKind::kAudio;
      const bool audio = kind != TrackKind::kVideo;
      const std::string video_inactive = "mute " + session_ + " 2 inactive";
      const std::string audio_inactive = "mute " + session_ + " 1 inactive";
      const int video_inactive_before = b_->observer()->Count(video_inactive);
      const int audio_inactive_before = b_->observer()->Count(audio_inactive);
      ASSERT_TRUE(Control(publisher, kind, true));
      if (video) {
        EXPECT_TRUE(b_->FramesStopWithin(1000)) << "B's frames go on after the pause";
      } else {
        Sleep(1000);
      }
      if (audio) {
        EXPECT_LT(b_->HeardLevel(), 0.01) << "B still hears audio after the pause";
      }
      // B's stream tells of the publication's tracks going inactive.
      if (publisher && video) {
        EXPECT_TRUE(Eventually([&] { return b_->observer()->Count(video_inactive) > video_inactive_before; }, 5000));
      }
      if (publisher && audio) {
        EXPECT_TRUE(Eventually([&] { return b_->observer()->Count(audio_inactive) > audio_inactive_before; }, 5000));
      }

      ASSERT_TRUE(Control(publisher, kind, false));
      if (video) {
        b_->video().RestartGapMeasurement();
        EXPECT_TRUE(b_->CountersRise(10, 5000)) << "B's counters do not resume in order";
      }
      if (audio) {
        EXPECT_NEAR(b_->HeardHz(), kPublisherToneHz, kPublisherToneHz * 0.02);
      }
    }
  }

  // B's unsubscribe and A's unpublish; their outcome once one came.
  std::shared_ptr<Outcome<void>> Unsubscribe() {
    auto out = Outcome<void>::Make();
    subscription_->Stop(out->OnSuccess(), out->OnFailure());
    EXPECT_TRUE(out->Wait(10000)) << "no unsubscribe outcome";
    return out;
  }
  std::shared_ptr<Outcome<void>> Unpublish() {
    auto out = Outcome<void>::Make();
    a_->client().UnPublish(local_, out->OnSuccess(), out->OnFailure());
    EXPECT_TRUE(out->Wait(10000)) << "no unpublish outcome";
    return out;
  }

  bool sdk_started_ = false;
  std::unique_ptr<vela::testing::PulseRig> rig_;
  std::unique_ptr<ConferenceFixture> fixture_;
  std::unique_ptr<StatisticsTap> tap_;
  std::unique_ptr<Participant> a_;
  std::unique_ptr<Participant> b_;
  std::shared_ptr<zuv::base::LocalStreamImpl> local_;
  std::shared_ptr<Outcome<std::shared_ptr<ConferencePublication>>> publish_;
  std::shared_ptr<Outcome<std::shared_ptr<ConferenceSubscription>>> subscribe_;
  std::shared_ptr<ConferencePublication> publication_;
  std::shared_ptr<ConferenceSubscription> subscription_;
  std::shared_ptr<RemoteStream> remote_;
  std::string session_;
};

TEST_P(ClientMediaTest, PublishedMediaReachesTheSubscriberAndEndsWithTheUnpublish) {
  ASSERT_NO_FATAL_FAILURE(PublishAndSubscribe(true));

  // B decodes A's tone, and plays it out.
  EXPECT_NEAR(b_->HeardHz(), kPublisherToneHz, kPublisherToneHz * 0.02);
  if (rig_) {
    std::string error;
    const auto played = rig_->Record(std::string(kSpeaker) + ".monitor", std::chrono::milliseconds(1500), 1, &error);
    ASSERT_TRUE(played && played->size() >= 24000) << error;
    const auto reading =
        vela::testing::FindDominantTone(std::span(*played).last(24000), rig_->options().rate_hz);
    EXPECT_NEAR(reading.frequency_hz, kPublisherToneHz, kPublisherToneHz * 0.02);
    EXPECT_GT(reading.rms, 0.01);
  } else {
    EXPECT_TRUE(Eventually([&] { return b_->factory()->PlayoutLevel() > 0.05; }, 5000))
        << "B's audio device plays out " << b_->factory()->PlayoutLevel();
  }
  EXPECT_TRUE(b_->CountersRise(30));
  EXPECT_EQ(b_->video().figures().out_of_order, 0);

  // Each side's channel went through its negotiation in order.
  const std::vector<std::string> in_order = {"send_offer", "recv_answer", "ready"};
  EXPECT_EQ(a_->Steps(), in_order);
  EXPECT_EQ(b_->Steps(), in_order);

  // The statistics sources are the SSRCs of the offer A sent and of the
  // answer B applied.
  std::string soac;
  ASSERT_TRUE(fixture_->lines.WaitFor(
      [&](const rapidjson::Document& d) {
        return ConferenceFixture::Is(d, "request") && d.HasMember("name") && d["name"].IsString() &&
               std::string(d["name"].GetString()) == "soac" && d.HasMember("data") && d["data"].IsObject() &&
               d["data"].HasMember("id") && d["data"]["id"].IsString() && d["data"]["id"].GetString() == session_;
      },
      5000, &soac));
  rapidjson::Document offer;
  offer.Parse(soac.c_str());
  const rapidjson::Value& signaling = offer["data"]["signaling"];
  ASSERT_TRUE(signaling.IsObject() && signaling.HasMember("sdp") && signaling["sdp"].IsString()) << soac;
  const std::set<std::string> offered = SdpSsrcs(signaling["sdp"].GetString());
  const auto sent = a_->Registrations();
  ASSERT_EQ(sent.size(), 2u);
  for (const char* module : {"audio_send_stream", "video_send_stream"}) {
    ASSERT_TRUE(sent.count(module)) << module;
    EXPECT_TRUE(offered.count(sent.at(module))) << module << " " << sent.at(module);
  }
  const std::set<std::string> answered = SdpSsrcs(b_->RemoteDescription(subscription_->SessionId()));
  const auto received = b_->Registrations();
  ASSERT_EQ(received.size(), 2u);
  for (const char* module : {"audio_recv_stream", "video_recv_stream"}) {
    ASSERT_TRUE(received.count(module)) << module;
    EXPECT_TRUE(answered.count(received.at(module))) << module << " " << received.at(module);
  }

  // Unpublish: once, and the stream ends at B; B's frames stop.
  auto unpublish = Unpublish();
  EXPECT_EQ(unpublish->successes(), 1) << unpublish->Describe();
  EXPECT_TRUE(b_->observer()->WaitEvent("ended", 10000)) << "the stream did not end at B";
  EXPECT_TRUE(b_->FramesStopWithin(1000));

  // Unsubscribe of the ended stream's subscription: one outcome.
  auto unsubscribe = Unsubscribe();

  for (auto* p : {a_.get(), b_.get()}) {
    auto left = Outcome<void>::Make();
    p->client().Leave(left->OnSuccess(), left->OnFailure());
    ASSERT_TRUE(left->Wait(10000));
    EXPECT_EQ(left->successes(), 1) << left->Describe();
  }
  Sleep(300);
  // Nothing ended twice.
  EXPECT_EQ(publish_->successes() + publish_->failures(), 1);
  EXPECT_EQ(subscribe_->successes() + subscribe_->failures(), 1);
  EXPECT_EQ(unpublish->successes() + unpublish->failures(), 1);
  EXPECT_EQ(unsubscribe->successes() + unsubscribe->failures(), 1) << unsubscribe->Describe();
  EXPECT_EQ(b_->observer()->Count("ended"), 1);
}

TEST_P(ClientMediaTest, PublisherPausesAndPlaysEachKind) {
  ASSERT_NO_FATAL_FAILURE(PublishAndSubscribe());
  PauseAndPlayEachKind(true);

  // Unsubscribe first, then unpublish: both succeed.
  auto unsubscribe = Unsubscribe();
  EXPECT_EQ(unsubscribe->successes(), 1) << unsubscribe->Describe();
  auto unpublish = Unpublish();
  EXPECT_EQ(unpublish->successes(), 1) << unpublish->Describe();
}

TEST_P(ClientMediaTest, SubscriberPausesAndPlaysEachKind) {
  ASSERT_NO_FATAL_FAILURE(PublishAndSubscribe());
  PauseAndPlayEachKind(false);
  auto unsubscribe = Unsubscribe();
  EXPECT_EQ(unsubscribe->successes(), 1) << unsubscribe->Describe();
  // B's frames stop.
  EXPECT_TRUE(b_->FramesStopWithin(1000));
}

INSTANTIATE_TEST_SUITE_P(SignalingChannels,
                         ClientMediaTest,
                         ::testing::ValuesIn(kChannelRows),
                         [](const ::testing::TestParamInfo<ChannelRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::conference::media_test
