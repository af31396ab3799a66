// The conference test bed end to end: socket.io signalling channels logged in
// to the conference fixture, which forwards their session requests to the
// loopback media server; publications and subscriptions over raw peer
// connections (media_test_client.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/media_factory.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/common/loopback_util.h"
#include "testing/media_server/media_test_client.h"
#include "testing/media_server/onepc_test_client.h"
#include "testing/signal_fixture/conference_fixture.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media_server::test {
namespace e2e_test {

using zuv::base::SdkThread;
using vela::testing::FreeUdpPort;
using zuv::signal::test::ConferenceFixture;
using zuv::signal::test::MediaServerProcess;

constexpr char kChannel[] = "media-room";
constexpr int kSyntheticToneHz = 440;
constexpr int kMicrophoneToneHz = 660;  // what the clients' media device records
constexpr int kReadyMs = 15000;

std::string Joined(const std::vector<std::string>& events) {
  std::string s;
  for (const auto& e : events) s += (s.empty() ? "" : ", ") + e;
  return s;
}

// Which client side negotiates: raw peer connections, or the test channel
// on the peer connection channel base.
enum class ClientSide { kRawPeerConnections, kChannelBase };

class MediaTestBed : public ::testing::Test {
 protected:
  virtual ClientSide side() const { return ClientSide::kRawPeerConnections; }

  void SetUp() override {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) GTEST_SKIP() << "media_server not built";
    SdkThread::Init();
    sdk_started_ = true;
    config_ = std::make_shared<vela::media::MvxConfig>();
    vela::media::MediaFactoryConfig media;
    media.tone_hz = kMicrophoneToneHz;
    factory_ = vela::media::MediaFactory::Create(media);
    ASSERT_TRUE(factory_);
    if (side() == ClientSide::kChannelBase) {
      zuv::base::PcFactoryEnvironment environment;
      environment.loopback_only = true;
      environment.audio_device = vela::media::AudioDeviceChoice::kTest;
      environment.tone_hz = kMicrophoneToneHz;
      channel_factory_ = zuv::base::PeerConnectionDependencyFactory::Create(
          zuv::base::kAudioDevicePlatformDefault, false, vela::media::CreateNewMvxConfig(), std::move(environment));
      ASSERT_TRUE(channel_factory_);
    }
  }

  void TearDown() override {
    clients_.clear();
    fixture_.reset();
    channel_factory_.reset();
    factory_.reset();
    if (sdk_started_) SdkThread::Uninit();
  }

  void StartFixture(MediaServerProcess::Options media = {}) {
    ConferenceFixture::Options options;
    options.media_server = media;
    options.media_server.binary = VELA_MEDIA_SERVER_BIN;
    fixture_ = std::make_unique<ConferenceFixture>(options);
    ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";
  }

  MediaTestClient* Join(const std::string& user, int width = 320) {
    MediaTestClient::Options options;
    options.factory = factory_.get();
    options.channel_factory = channel_factory_;
    options.width = width;
    clients_.push_back(std::make_unique<MediaTestClient>(config_, options));
    MediaTestClient* client = clients_.back().get();
    EXPECT_TRUE(client->Login(fixture_->Token(kChannel, user))) << user;
    return client;
  }

  // Waits for "progress" "ready" and the connection.
  static bool Established(const MediaLeg& leg) {
    return leg.WaitEvent("progress:ready", kReadyMs) && leg.WaitEvent("connected", kReadyMs);
  }

  // True once `readable` more counters than now arrived, all in order.
  static bool CountersRise(const CounterWatch& watch, int more, int timeout_ms = 10000) {
    const int from = watch.figures().readable;
    return Eventually([&] { return watch.figures().readable >= from + more; }, timeout_ms) &&
           watch.figures().out_of_order == 0;
  }

  // The dominant tone of the latest second of received audio.
  static double HeardHz(AudioTail& audio) {
    audio.Clear();
    Eventually([&] { return audio.blocks() >= 120; }, 5000);
    return audio.Tone().frequency_hz;
  }

  // Members of the server's figures; -1 / false when absent or mistyped.
  static int Int(const rapidjson::Value& d, const char* object, const char* key) {
    return d.IsObject() && d.HasMember(object) && d[object].IsObject() && d[object].HasMember(key) &&
                   d[object][key].IsInt()
               ? d[object][key].GetInt()
               : -1;
  }
  static bool Bool(const rapidjson::Value& d, const char* key) {
    return d.IsObject() && d.HasMember(key) && d[key].IsBool() && d[key].GetBool();
  }

  bool sdk_started_ = false;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<vela::media::MediaFactory> factory_;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> channel_factory_;
  std::unique_ptr<ConferenceFixture> fixture_;
  std::vector<std::unique_ptr<MediaTestClient>> clients_;
};

// The tests that read the client's side of the messages run on both sides.
class MediaTestBedEitherSide : public MediaTestBed, public ::testing::WithParamInterface<ClientSide> {
 protected:
  ClientSide side() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(ClientSides,
                         MediaTestBedEitherSide,
                         ::testing::Values(ClientSide::kRawPeerConnections, ClientSide::kChannelBase),
                         [](const ::testing::TestParamInfo<ClientSide>& info) {
                           return info.param == ClientSide::kChannelBase ? std::string("ChannelBase")
                                                                         : std::string("RawPeerConnections");
                         });

TEST_P(MediaTestBedEitherSide, PublishesAndSubscribesEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  ASSERT_TRUE(fixture_->AddSyntheticStream(kChannel, "synthetic-1", kSyntheticToneHz));
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");

  auto publication = alice->Publish();
  ASSERT_TRUE(Established(*publication)) << Joined(publication->events());
  // The messages in order: ack, offer, "soac" with the answer, "ready"; the
  // offer's own acknowledgement and the answer's application come in between
  // (their callbacks take other hops to the SDK thread).
  const std::vector<std::string> order = {"accepted", "offer-sent", "progress:soac", "progress:ready"};
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(publication->IndexOf(order[i - 1]), publication->IndexOf(order[i]))
        << order[i - 1] << " before " << order[i] << ": " << Joined(publication->events());
  }
  EXPECT_GT(publication->IndexOf("offer-acked"), publication->IndexOf("offer-sent"));
  EXPECT_TRUE(publication->WaitEvent("answer-applied", 5000)) << Joined(publication->events());
  EXPECT_GT(publication->IndexOf("answer-applied"), publication->IndexOf("progress:soac"));
  EXPECT_EQ(publication->IndexOf("progress:error"), -1);
  const std::string stream = publication->session();
  EXPECT_TRUE(bob->WaitStreamEvent("add:" + stream, 5000)) << Joined(bob->stream_events());

  // The server reads the publisher's counters, in order and rising.
  ASSERT_TRUE(Eventually([&] { return Int(fixture_->MediaStats(stream), "video_in", "readable") >= 30; }, 10000));
  const auto before = fixture_->MediaStats(stream);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = fixture_->MediaStats(stream);
  EXPECT_GT(Int(after, "video_in", "last"), Int(before, "video_in", "last") + 5);
  EXPECT_EQ(Int(after, "video_in", "out_of_order"), 0);
  EXPECT_EQ(Int(after, "video_in", "width"), 320);

  // The counts alone ("tone": false) carry the same counts, rising, and no
  // tone reading; the default reading has the microphone's tone.
  ASSERT_TRUE(Eventually([&] { return Int(fixture_->MediaStats(stream), "audio_in", "blocks") >= 120; }, 10000));
  const auto with_tone = fixture_->MediaStats(stream);
  std::string line;
  ASSERT_TRUE(fixture_->MediaCall(R"({"op":"stats","session":")" + stream + R"(","tone":false})", &line)) << line;
  rapidjson::Document reply;
  reply.Parse(line.c_str());
  ASSERT_TRUE(reply.IsObject() && reply.HasMember("reply") && reply["reply"].IsArray() && reply["reply"].Size() > 1)
      << line;
  const rapidjson::Value& counts = reply["reply"][1];
  EXPECT_GE(Int(counts, "audio_in", "blocks"), Int(with_tone, "audio_in", "blocks"));
  EXPECT_GE(Int(counts, "video_in", "frames"), Int(with_tone, "video_in", "frames"));
  EXPECT_EQ(Int(counts, "video_in", "width"), 320);
  EXPECT_FALSE(counts["audio_in"].HasMember("frequency_hz") || counts["audio_in"].HasMember("rms")) << line;
  ASSERT_TRUE(with_tone["audio_in"].HasMember("frequency_hz"));
  EXPECT_NEAR(with_tone["audio_in"]["frequency_hz"].GetDouble(), kMicrophoneToneHz, kMicrophoneToneHz * 0.02);

  // The synthetic stream: counters rise, the tone is the server's.
  auto synthetic = bob->Subscribe("synthetic-1");
  ASSERT_TRUE(Established(*synthetic)) << Joined(synthetic->events());
  EXPECT_TRUE(CountersRise(synthetic->video(), 30)) << synthetic->video().figures().out_of_order;
  EXPECT_NEAR(HeardHz(synthetic->audio()), kSyntheticToneHz, kSyntheticToneHz * 0.02);

  // The publication, forwarded: the publisher's counters and microphone tone.
  auto forwarded = bob->Subscribe(stream);
  ASSERT_TRUE(Established(*forwarded)) << Joined(forwarded->events());
  if (side() == ClientSide::kChannelBase) {
    // The channel takes the remote media as one stream named after the publication.
    EXPECT_NE(forwarded->IndexOf("stream:" + stream), -1) << Joined(forwarded->events());
  }
  EXPECT_TRUE(CountersRise(forwarded->video(), 30));
  EXPECT_EQ(forwarded->video().figures().width, 320);
  EXPECT_NEAR(HeardHz(forwarded->audio()), kMicrophoneToneHz, kMicrophoneToneHz * 0.02);

  // Outgoing audio came from the tracks alone.
  const auto server = fixture_->MediaStats();
  ASSERT_TRUE(server.HasMember("recording") && server.HasMember("playing"));
  EXPECT_FALSE(Bool(server, "recording"));
  EXPECT_TRUE(Bool(server, "playing"));

  // The descriptions went through the fixture's lines with their secrets masked.
  const std::string lines = fixture_->lines.All();
  auto count = [&lines](const std::string& needle) {
    int n = 0;
    for (size_t at = lines.find(needle); at != std::string::npos; at = lines.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_GT(count("a=ice-pwd:******"), 0);
  EXPECT_EQ(count("a=ice-pwd:"), count("a=ice-pwd:******"));
  EXPECT_EQ(count("a=fingerprint:"), count("a=fingerprint:******"));

  // Unpublish: the stream goes away for the others.
  EXPECT_TRUE(alice->End(*publication));
  EXPECT_TRUE(bob->WaitStreamEvent("remove:" + stream, 5000)) << Joined(bob->stream_events());
}

TEST_P(MediaTestBedEitherSide, PauseAndPlayStopAndResumeForwarding) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  auto publication = alice->Publish();
  ASSERT_TRUE(Established(*publication)) << Joined(publication->events());
  const std::string stream = publication->session();
  auto subscription = bob->Subscribe(stream);
  ASSERT_TRUE(Established(*subscription)) << Joined(subscription->events());
  ASSERT_TRUE(CountersRise(subscription->video(), 20));
  AudioTail& audio = subscription->audio();

  // The publisher pauses its video: an update for everyone, no frames; the
  // audio goes on.
  ASSERT_TRUE(alice->Control(*publication, "video", "pause"));
  EXPECT_TRUE(bob->WaitStreamEvent("update:" + stream + ":video.status=inactive", 5000)) << Joined(bob->stream_events());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int paused_at = subscription->video().figures().readable;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_LE(subscription->video().figures().readable, paused_at + 1);
  EXPECT_NEAR(HeardHz(audio), kMicrophoneToneHz, kMicrophoneToneHz * 0.02);
  EXPECT_TRUE(Bool(fixture_->MediaStats(stream), "paused_video"));

  ASSERT_TRUE(alice->Control(*publication, "video", "play"));
  EXPECT_TRUE(bob->WaitStreamEvent("update:" + stream + ":video.status=active", 5000));
  EXPECT_TRUE(CountersRise(subscription->video(), 15));

  // The subscriber pauses its own audio: silence for it, no update for anyone.
  const size_t updates = bob->stream_events().size();
  ASSERT_TRUE(bob->Control(*subscription, "audio", "pause"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  audio.Clear();
  ASSERT_TRUE(Eventually([&] { return audio.blocks() >= 100; }, 5000));
  EXPECT_LT(audio.Tone().rms, 0.01);
  EXPECT_TRUE(CountersRise(subscription->video(), 10));
  ASSERT_TRUE(bob->Control(*subscription, "audio", "play"));
  // The receiver's jitter buffer settles after the gap before it is heard.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_NEAR(HeardHz(audio), kMicrophoneToneHz, kMicrophoneToneHz * 0.02);
  EXPECT_EQ(bob->stream_events().size(), updates);

  // Properties reach the publication's session.
  sio::message::ptr properties = sio::object_message::create();
  properties->get_map()["id"] = sio::string_message::create(stream);
  properties->get_map()["e2eDelayOffset"] = sio::int_message::create(42);
  EXPECT_TRUE(alice->Request("set-stream-properties", properties));
  EXPECT_EQ(Int(fixture_->MediaStats(stream), "properties", "e2eDelayOffset"), 42);
}

// The section of `kind` ("audio", "video") of `sdp`, from its "m=" line to
// the next one.
std::string Section(const std::string& sdp, const std::string& kind) {
  const size_t from = sdp.find("m=" + kind + " ");
  if (from == std::string::npos) return {};
  const size_t to = sdp.find("\nm=", from);
  return sdp.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
}

// A subscription asking for selective audio is answered as the conference
// server answers it: no SSRC for its audio, which still arrives (as an
// unsignalled stream); the video and every other subscription keep theirs.
TEST_P(MediaTestBedEitherSide, SelectiveAudioIsAnsweredWithoutItsSsrc) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  auto publication = alice->Publish();
  ASSERT_TRUE(Established(*publication)) << Joined(publication->events());
  const std::string stream = publication->session();

  auto plain = bob->Subscribe(stream);
  auto selective = bob->Subscribe(stream, true, true, true);
  for (auto* leg : {plain.get(), selective.get()}) {
    ASSERT_TRUE(Established(*leg)) << Joined(leg->events());
    ASSERT_TRUE(leg->WaitEvent("answer-applied", 5000)) << Joined(leg->events());
  }
  const std::string plain_audio = Section(plain->answer(), "audio");
  const std::string selective_audio = Section(selective->answer(), "audio");
  ASSERT_FALSE(plain_audio.empty()) << plain->answer();
  ASSERT_FALSE(selective_audio.empty()) << selective->answer();
  EXPECT_NE(plain_audio.find("a=ssrc:"), std::string::npos) << plain_audio;
  EXPECT_EQ(selective_audio.find("a=ssrc"), std::string::npos) << selective_audio;
  // Still the publication's track, by its media-level "a=msid".
  EXPECT_NE(selective_audio.find("a=msid:" + stream + " "), std::string::npos) << selective_audio;
  EXPECT_NE(Section(selective->answer(), "video").find("a=ssrc:"), std::string::npos) << selective->answer();

  for (auto* leg : {plain.get(), selective.get()}) {
    EXPECT_NEAR(HeardHz(leg->audio()), kMicrophoneToneHz, kMicrophoneToneHz * 0.02);
    EXPECT_TRUE(CountersRise(leg->video(), 15));
  }
}

TEST_F(MediaTestBed, ThreePublishersAndFiveSubscribersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  // Each publisher's camera has its own width, so a subscriber can tell
  // whose counters it reads.
  std::vector<MediaTestClient*> publishers, subscribers;
  for (int i = 0; i < 3; ++i) publishers.push_back(Join("publisher-" + std::to_string(i), 320 + 32 * i));
  for (int i = 0; i < 5; ++i) subscribers.push_back(Join("subscriber-" + std::to_string(i)));

  std::vector<std::shared_ptr<MediaLeg>> publications, subscriptions;
  for (auto* p : publishers) publications.push_back(p->Publish());
  for (auto& leg : publications) ASSERT_TRUE(Established(*leg)) << Joined(leg->events());
  for (int i = 0; i < 5; ++i) subscriptions.push_back(subscribers[i]->Subscribe(publications[i % 3]->session()));
  for (auto& leg : subscriptions) ASSERT_TRUE(Established(*leg)) << Joined(leg->events());

  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("subscriber " + std::to_string(i));
    EXPECT_TRUE(CountersRise(subscriptions[i]->video(), 20, 15000));
    EXPECT_EQ(subscriptions[i]->video().figures().width, 320 + 32 * (i % 3));
  }
  for (auto& leg : publications) {
    const auto stats = fixture_->MediaStats(leg->session());
    EXPECT_GT(Int(stats, "video_in", "readable"), 20) << leg->session();
    EXPECT_EQ(Int(stats, "video_in", "out_of_order"), 0);
  }

  // Every session's counts in one reply, each its own; ids the server does
  // not hold come back as unknown.
  std::string request = R"({"op":"stats","tone":false,"sessions":["no-such-session",7)";
  for (const auto* legs : {&publications, &subscriptions}) {
    for (const auto& leg : *legs) request += ",\"" + leg->session() + "\"";
  }
  std::string line;
  ASSERT_TRUE(fixture_->MediaCall(request + "]}", &line)) << line;
  rapidjson::Document reply;
  reply.Parse(line.c_str());
  ASSERT_TRUE(reply.IsObject() && reply["reply"].IsArray() && reply["reply"].Size() > 1) << line;
  const rapidjson::Value& all = reply["reply"][1];
  ASSERT_TRUE(all["sessions"].IsObject() && all["unknown"].IsArray()) << line;
  EXPECT_EQ(all["sessions"].MemberCount(), publications.size() + subscriptions.size()) << line;
  ASSERT_EQ(all["unknown"].Size(), 2u) << line;
  EXPECT_STREQ(all["unknown"][0].GetString(), "no-such-session");
  EXPECT_EQ(all["unknown"][1].GetInt(), 7);
  for (size_t i = 0; i < publications.size(); ++i) {
    const std::string id = publications[i]->session();
    ASSERT_TRUE(all["sessions"].HasMember(id.c_str())) << id;
    const rapidjson::Value& stats = all["sessions"][id.c_str()];
    EXPECT_GT(Int(stats, "video_in", "readable"), 20) << id;
    EXPECT_EQ(Int(stats, "video_in", "width"), 320 + 32 * static_cast<int>(i)) << id;
    EXPECT_GT(Int(stats, "audio_in", "blocks"), 0) << id;
    EXPECT_FALSE(stats["audio_in"].HasMember("frequency_hz")) << id;
  }
  for (const auto& leg : subscriptions) {
    ASSERT_TRUE(all["sessions"].HasMember(leg->session().c_str())) << leg->session();
    const rapidjson::Value& stats = all["sessions"][leg->session().c_str()];
    EXPECT_STREQ(stats["kind"].GetString(), "subscribe");
    EXPECT_TRUE(stats["video_out"].IsInt64() && stats["video_out"].GetInt64() > 0) << leg->session();
  }
  EXPECT_FALSE(fixture_->MediaCall(R"({"op":"stats","sessions":"not a list"})"));
}

// One case per knob of the media server, read at the level of the messages
// the client got.
struct KnobCase {
  const char* name;
  const char* on;  // "publish" or "subscribe" (of the synthetic stream)
  const char* knob;
  std::function<void(const MediaLeg&)> check;
};

TEST_P(MediaTestBedEitherSide, EachKnobAtMessageLevel) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  ASSERT_TRUE(fixture_->AddSyntheticStream(kChannel, "synthetic-k"));
  MediaTestClient* alice = Join("alice");
  constexpr int kQuietMs = 1500;  // how long "nothing more arrives" is watched
  auto absent_for = [](const MediaLeg& leg, const std::string& event, int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return leg.IndexOf(event) == -1;
  };
  const KnobCase cases[] = {
      {"refuse", "publish", R"({"refuse":"no capacity"})",
       [](const MediaLeg& leg) {
         EXPECT_TRUE(leg.WaitEvent("refused:3004:no capacity", 5000));
         EXPECT_EQ(leg.IndexOf("offer-sent"), -1);
       }},
      {"delay of the acknowledgement", "publish", R"({"delay_ack_ms":700})",
       [](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("accepted", 5000));
         EXPECT_GE(leg.MsUntil("accepted"), 650);
         EXPECT_TRUE(Established(leg));
       }},
      {"delay of the answer", "subscribe", R"({"delay_answer_ms":700})",
       [](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("answer-applied", 5000));
         ASSERT_GE(leg.MsUntil("offer-acked"), 0);
         EXPECT_GE(leg.MsUntil("progress:soac") - leg.MsUntil("offer-acked"), 650);
       }},
      {"delay of ready", "publish", R"({"delay_ready_ms":1500})",
       [](const MediaLeg& leg) {
         ASSERT_TRUE(Established(leg));
         // Measured against the client's own view of the connection, which
         // on the channel base comes some hops (a few hundred ms under
         // load) after the server's.
         EXPECT_GE(leg.MsUntil("progress:ready") - leg.MsUntil("connected"), 500);
       }},
      {"answer dropped", "publish", R"({"drop_answer":true})",
       [&](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("offer-acked", 5000));
         EXPECT_TRUE(absent_for(leg, "progress:soac", kQuietMs));
         EXPECT_FALSE(leg.connected());
       }},
      {"ready dropped", "publish", R"({"drop_ready":true})",
       [&](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("connected", kReadyMs));
         EXPECT_TRUE(absent_for(leg, "progress:ready", kQuietMs));
       }},
      {"answer typed offer", "publish", R"({"answer_type":"offer"})",
       [](const MediaLeg& leg) {
         EXPECT_TRUE(leg.WaitEvent("answer-ignored:offer", 5000));
         EXPECT_EQ(leg.IndexOf("answer-applied"), -1);
       }},
      {"answer without sdp", "publish", R"({"omit_sdp":true})",
       [](const MediaLeg& leg) { EXPECT_TRUE(leg.WaitEvent("answer-invalid", 5000)); }},
      {"unparsable sdp", "publish", R"({"bad_sdp":true})",
       [](const MediaLeg& leg) { EXPECT_TRUE(leg.WaitEvent("answer-unparsable", 5000)); }},
      {"error before connected", "publish", R"({"error":"before_connected"})",
       [&](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("progress:error", 5000));
         EXPECT_LT(leg.IndexOf("progress:soac"), leg.IndexOf("progress:error"));
         EXPECT_TRUE(absent_for(leg, "progress:ready", kQuietMs));
       }},
      {"error after connected", "publish", R"({"error":"after_connected"})",
       [](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("progress:error", kReadyMs));
         EXPECT_LT(leg.IndexOf("progress:ready"), leg.IndexOf("progress:error"));
         // The server errs once its side is up; the client's own "connected"
         // comes by another hop and may follow the error message.
         EXPECT_TRUE(leg.WaitEvent("connected", kReadyMs));
       }},
      {"ready before the answer", "publish", R"({"ready_before_answer":true})",
       [](const MediaLeg& leg) {
         ASSERT_TRUE(leg.WaitEvent("connected", kReadyMs));
         EXPECT_LT(leg.IndexOf("progress:ready"), leg.IndexOf("progress:soac"));
       }},
      {"connection closed", "publish", R"({"close":true})",
       [](const MediaLeg& leg) {
         ASSERT_TRUE(Established(leg));
         EXPECT_TRUE(Eventually([&] { return !leg.connected(); }, 20000)) << Joined(leg.events());
       }},
  };
  for (const KnobCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixture_->MediaKnob(c.on, c.knob));
    auto leg = std::string(c.on) == "publish" ? alice->Publish() : alice->Subscribe("synthetic-k");
    c.check(*leg);
    alice->End(*leg);
  }
  // Every knob was used up by its own request.
  auto plain = alice->Publish();
  EXPECT_TRUE(Established(*plain)) << Joined(plain->events());
}

TEST_F(MediaTestBed, KilledServerRestartsInPlace) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  auto publication = alice->Publish();
  ASSERT_TRUE(Established(*publication));
  auto subscription = bob->Subscribe(publication->session());
  ASSERT_TRUE(Established(*subscription));
  ASSERT_TRUE(CountersRise(subscription->video(), 10));

  // A crash: every session's owner hears "error", the stream goes.
  ASSERT_TRUE(fixture_->KillMediaServer());
  EXPECT_TRUE(publication->WaitEvent("progress:error", 5000));
  EXPECT_TRUE(subscription->WaitEvent("progress:error", 5000));
  EXPECT_TRUE(bob->WaitStreamEvent("remove:" + publication->session(), 5000));
  // Requests in between are refused, not left hanging.
  auto early = alice->Publish();
  EXPECT_TRUE(early->WaitEvent("refused:3004:media server unavailable", 5000)) << Joined(early->events());

  ASSERT_TRUE(fixture_->RestartMediaServer());
  auto again = alice->Publish();
  ASSERT_TRUE(Established(*again)) << Joined(again->events());
  EXPECT_TRUE(bob->WaitStreamEvent("add:" + again->session(), 5000));
  auto resubscribed = bob->Subscribe(again->session());
  ASSERT_TRUE(Established(*resubscribed));
  EXPECT_TRUE(CountersRise(resubscribed->video(), 20));
}

TEST_F(MediaTestBed, DecodingGoesOnThroughFivePercentRelayLoss) {
  const uint16_t server_port = FreeUdpPort();
  auto relay = vela::testing::UdpRelay::Start(false, server_port, 7);
  ASSERT_TRUE(relay);
  MediaServerProcess::Options media;
  media.udp_port = server_port;
  media.announce_port = relay->port();
  ASSERT_NO_FATAL_FAILURE(StartFixture(media));
  ASSERT_EQ(fixture_->media_server()->udp_port(), server_port);
  ASSERT_TRUE(fixture_->AddSyntheticStream(kChannel, "synthetic-loss"));
  MediaTestClient* alice = Join("alice");
  MediaTestClient* bob = Join("bob");
  auto publication = alice->Publish();
  ASSERT_TRUE(Established(*publication)) << Joined(publication->events());
  auto forwarded = bob->Subscribe(publication->session());
  auto synthetic = bob->Subscribe("synthetic-loss");
  ASSERT_TRUE(Established(*forwarded)) << Joined(forwarded->events());
  ASSERT_TRUE(Established(*synthetic)) << Joined(synthetic->events());
  ASSERT_TRUE(CountersRise(forwarded->video(), 20));
  ASSERT_TRUE(CountersRise(synthetic->video(), 20));
  // All media went through the relay: it saw the three connections.
  EXPECT_EQ(relay->flows(), 3u);

  vela::testing::UdpRelay::Impairment loss;
  loss.loss = 0.05;
  relay->Set(vela::testing::UdpRelay::kBoth, loss);
  fixture_->MediaStats(publication->session(), /*restart_gap=*/true);
  forwarded->video().RestartGapMeasurement();
  synthetic->video().RestartGapMeasurement();
  const int forwarded_from = forwarded->video().figures().readable;
  const int synthetic_from = synthetic->video().figures().readable;
  std::this_thread::sleep_for(std::chrono::seconds(8));

  const auto to_server = relay->stats(vela::testing::UdpRelay::kToServer);
  const auto to_client = relay->stats(vela::testing::UdpRelay::kToClient);
  EXPECT_GT(to_server.dropped, 20u);
  EXPECT_GT(to_client.dropped, 20u);
  for (const auto* leg : {forwarded.get(), synthetic.get()}) {
    const CounterWatch::Figures f = leg->video().figures();
    const int from = leg == forwarded.get() ? forwarded_from : synthetic_from;
    SCOPED_TRACE(leg == forwarded.get() ? "forwarded" : "synthetic");
    EXPECT_GT(f.readable - from, 8 * 15 / 2);
    EXPECT_LT(f.max_gap_ms, 1000);
    EXPECT_LT(f.since_last_ms, 1000);
    EXPECT_EQ(f.out_of_order, 0);
  }
  const auto server = fixture_->MediaStats(publication->session());
  EXPECT_LT(Int(server, "video_in", "max_gap_ms"), 1000);
  EXPECT_EQ(Int(server, "video_in", "out_of_order"), 0);
}

// The remote users of the engine's subscription tests: a participant without
// a connection owns a layered camera; a subscription gets the layer its
// request names and an "update" moves it; the record offers every layer.
TEST_F(MediaTestBed, LayeredCameraSendsTheLayerTheRequestNames) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  MediaTestClient* bob = Join("bob");
  const std::string u1 = fixture_->AddParticipant(kChannel, "u1");
  ASSERT_FALSE(u1.empty());
  ConferenceFixture::SyntheticStream camera;
  camera.channel = kChannel;
  camera.id = "u1-camera";
  camera.owner = u1;
  camera.layers = {{1280, 720}, {320, 180}, {640, 360}};
  ASSERT_TRUE(fixture_->AddSynthetic(camera));
  ASSERT_TRUE(bob->WaitStreamEvent("add:u1-camera", 5000)) << Joined(bob->stream_events());

  // The record: the largest layer as the parameters, the others optional.
  rapidjson::Document room;
  room.Parse(fixture_->Room(kChannel).c_str());
  ASSERT_TRUE(room.HasMember("streams") && room["streams"].IsArray());
  const rapidjson::Value* record = nullptr;
  for (const auto& st : room["streams"].GetArray()) {
    if (std::string(st["id"].GetString()) == "u1-camera") record = &st;
  }
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string((*record)["info"]["owner"].GetString()), u1);
  const auto& video = (*record)["media"]["video"];
  EXPECT_EQ(video["parameters"]["resolution"]["width"].GetInt(), 1280);
  const auto& optional = video["optional"]["parameters"]["resolution"];
  ASSERT_TRUE(optional.IsArray());
  ASSERT_EQ(optional.Size(), 2u);
  EXPECT_EQ(optional[0]["width"].GetInt(), 320);
  EXPECT_EQ(optional[1]["width"].GetInt(), 640);

  const struct {
    int width, height;  // requested; 0: no resolution
    int got_width, got_height;
  } cases[] = {{1280, 720, 1280, 720}, {640, 360, 640, 360}, {0, 0, 1280, 720}, {800, 450, 640, 360}};
  std::vector<std::shared_ptr<MediaLeg>> legs;
  for (const auto& c : cases) legs.push_back(bob->Subscribe("u1-camera", false, true, false, c.width, c.height));
  for (size_t i = 0; i < legs.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(cases[i].width) + "x" + std::to_string(cases[i].height));
    ASSERT_TRUE(Established(*legs[i])) << Joined(legs[i]->events());
    EXPECT_TRUE(CountersRise(legs[i]->video(), 10));
    EXPECT_EQ(legs[i]->video().figures().width, cases[i].got_width);
    EXPECT_EQ(legs[i]->video().figures().height, cases[i].got_height);
    const auto stats = fixture_->MediaStats(legs[i]->session());
    EXPECT_EQ(Int(stats, "layer", "width"), cases[i].got_width);
  }

  // An update moves one subscription to the smallest layer; the counters
  // keep rising there.
  ASSERT_TRUE(bob->UpdateResolution(*legs[0], "u1-camera", 320, 180));
  EXPECT_TRUE(Eventually([&] { return legs[0]->video().figures().width == 320; }, 5000));
  EXPECT_TRUE(CountersRise(legs[0]->video(), 10));
  EXPECT_EQ(legs[0]->video().figures().height, 180);
  const auto stats = fixture_->MediaStats(legs[0]->session());
  EXPECT_EQ(Int(stats, "layer", "height"), 180);
  EXPECT_EQ(stats["updates"].GetInt(), 1);
  // The others stayed where they were.
  EXPECT_EQ(legs[1]->video().figures().width, 640);
}

// Mixed streams are audio only, owned by "mcu" and carry their own tone;
// removing one ends it at the media server too.
TEST_F(MediaTestBed, AudioOnlyMixedStreamsCarryTheirToneAndEndWithTheirRemoval) {
  ASSERT_NO_FATAL_FAILURE(StartFixture());
  MediaTestClient* bob = Join("bob");
  std::vector<std::shared_ptr<MediaLeg>> legs;
  for (const auto& [id, hz] : {std::pair<std::string, int>{"room-common", 523}, {"group-mix", 784}}) {
    ConferenceFixture::SyntheticStream mixed;
    mixed.channel = kChannel;
    mixed.id = id;
    mixed.owner = "mcu";
    mixed.tone_hz = hz;
    mixed.video = false;
    mixed.source = "mixed";
    mixed.type = "mixed";
    ASSERT_TRUE(fixture_->AddSynthetic(mixed)) << id;
    ASSERT_TRUE(bob->WaitStreamEvent("add:" + id, 5000));
    legs.push_back(bob->Subscribe(id, true, false));
  }
  rapidjson::Document room;
  room.Parse(fixture_->Room(kChannel).c_str());
  for (const auto& st : room["streams"].GetArray()) {
    EXPECT_FALSE(st["media"].HasMember("video")) << st["id"].GetString();
    EXPECT_EQ(std::string(st["info"]["owner"].GetString()), "mcu");
    EXPECT_EQ(std::string(st["type"].GetString()), "mixed");
  }
  for (auto& leg : legs) ASSERT_TRUE(Established(*leg)) << Joined(leg->events());
  EXPECT_NEAR(HeardHz(legs[0]->audio()), 523, 523 * 0.02);
  EXPECT_NEAR(HeardHz(legs[1]->audio()), 784, 784 * 0.02);

  ASSERT_TRUE(fixture_->RemoveStream("room-common"));
  EXPECT_TRUE(bob->WaitStreamEvent("remove:room-common", 5000));
  EXPECT_TRUE(Eventually(
      [&] {
        const auto server = fixture_->MediaStats();
        if (!server.HasMember("streams")) return false;
        for (const auto& st : server["streams"].GetArray()) {
          if (std::string(st.GetString()) == "room-common") return false;
        }
        return true;
      },
      5000));
  // Its subscriber hears nothing more; the other goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  AudioTail& gone = legs[0]->audio();
  gone.Clear();
  Eventually([&] { return gone.blocks() >= 100; }, 3000);
  EXPECT_LT(gone.Tone().rms, 0.01);
  EXPECT_NEAR(HeardHz(legs[1]->audio()), 784, 784 * 0.02);

  // A participant without a connection leaves with its streams.
  const std::string u2 = fixture_->AddParticipant(kChannel, "u2");
  ConferenceFixture::SyntheticStream screen;
  screen.channel = kChannel;
  screen.id = "u2-screen";
  screen.owner = u2;
  screen.source = "screen-cast";
  ASSERT_TRUE(fixture_->AddSynthetic(screen));
  ASSERT_TRUE(bob->WaitStreamEvent("add:u2-screen", 5000));
  ASSERT_TRUE(fixture_->RemoveParticipant(kChannel, u2));
  EXPECT_TRUE(bob->WaitStreamEvent("remove:u2-screen", 5000));
  EXPECT_FALSE(fixture_->RemoveParticipant(kChannel, u2));
}

}  // namespace e2e_test
}  // namespace vela::media_server::test
