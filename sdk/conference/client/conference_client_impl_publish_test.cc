// Publications and subscriptions: the checks, the channel configuration,
// the channel lists through success, failure, unpublish, unsubscribe and
// time-outs, and the subscription-update message.
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"

namespace zuv::conference {
namespace {

using test::FakeLocalStream;
using test::ObjectOutcome;
using test::Outcome;
using test::StreamsTestBase;
using zuv::base::SdkThread;
using Rtc = webrtc::PeerConnectionInterface;

// Fixture that plays the server's side of a publication. A test starts a Publish, picks up the
// fake channel it produced from channels_, and then calls that channel's on_session, on_failure or
// on_done on the SDK thread to stand for the answer. Results reach the outcome objects from
// another queue, so tests wait for the outcome's count before reading it. An outcome must outlive
// the calls it was handed to.
class PublishTest : public StreamsTestBase {
 protected:
  // Publishes `stream` and answers with `session` (empty: no answer).
  std::shared_ptr<test::FakeConferenceChannel> PublishAndAnswer(std::shared_ptr<zuv::base::LocalStream> stream,
                                                                 const std::string& session,
                                                                 ObjectOutcome* outcome) {
    // The count taken before the call tells a made channel from a refusal. Anything but exactly
    // one new channel gives a null pointer, so callers assert the result before using it. The
    // check runs straight after Publish, which relies on the channel being made before that call
    // returns.
    const size_t before = channels_.size();
    client_->Publish(stream, outcome->Published(), outcome->Failure());
    if (channels_.size() != before + 1) return nullptr;
    std::shared_ptr<test::FakeConferenceChannel> channel = channels_.back();
    if (!session.empty()) {
      // The fake does not fill in its own session_id, so both steps are needed: the field is what
      // later lookups by session compare with, and on_session is what tells the client that the
      // publication is up.
      OnSdk([&] {
        channel->session_id = session;
        channel->on_session(session);
      });
      // Lets work queued by the answer run before the caller goes on to unpublish or to count
      // channels.
      Flush();
    }
    return channel;
  }
};

// ---- Publish -------------------------------------------------------------------------------

TEST_F(PublishTest, PublishRefusalsInOrderCreateNoChannel) {
  // Each row breaks one check, except "no tracks while offline", which breaks two. It has to
  // report the missing tracks, and that proves the track check comes before the connection check.
  struct Case {
    const char* name;
    bool join;
    std::shared_ptr<zuv::base::LocalStream> stream;
    const char* message;
    const char* log;
  } cases[] = {
      {"null stream", true, nullptr, "Null pointer is not allowed.", "Local stream cannot be nullptr."},
      {"no media stream", true, std::make_shared<FakeLocalStream>("s", 1, 1, false), "Null pointer is not allowed.",
       "Cannot publish a local stream without media stream."},
      {"no tracks", true, std::make_shared<FakeLocalStream>("s", 0), "Publishing local stream with neither audio nor video.",
       "Cannot publish a local stream without audio & video"},
      {"no tracks while offline", false, std::make_shared<FakeLocalStream>("s", 0),
       "Publishing local stream with neither audio nor video.", "Cannot publish a local stream without audio & video"},
      {"offline", false, std::make_shared<FakeLocalStream>("s", 1), "Conference server is not connected.",
       "Signaling channel disconnected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.join) {
      Join();
    } else {
      // This client never joins, so the connection check is the one that refuses it, provided that
      // the stream passes the earlier checks.
      client_ = MakeClient(StreamServices());
    }
    // Two rows expect the same log line. Without the reset, the second could pass on the line left
    // by the first.
    sink_->Reset();
    ObjectOutcome outcome;
    client_->Publish(c.stream, outcome.Published(), outcome.Failure());
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.type, 3001);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_TRUE(channels_.empty());
    EXPECT_EQ(PublishCount(), 0u);
    // Each row builds its own client. The old one is destroyed and the queues are drained first,
    // so that nothing of it runs into the next row.
    client_->DestroyClient();
    client_.reset();
    Flush();
  }
}

TEST_F(PublishTest, ChannelConfigurationFollowsClientConfigurationAndSwitches) {
  ConferenceClientConfiguration configuration;
  // Two servers of different shape show that order and grouping are kept: the first has two
  // addresses under one login, the second has one address and empty credentials. The policy value
  // 2 must come out as low cost, and the transport value 2 as relay only.
  configuration.ice_servers = {{{"turn:a", "turn:b"}, "user", "secret"}, {{"stun:c"}, "", ""}};
  configuration.candidate_network_policy = 2;
  configuration.ice_transport_type = 2;
  Join(R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})", configuration);
  PeerConnectionChannelConfiguration c;
  // The configuration is built on the SDK thread and copied into c. The checks below can then run
  // on the test thread once OnSdk has returned.
  OnSdk([&] { c = client_->GetPeerConnectionChannelConfiguration(); });
  ASSERT_EQ(c.servers.size(), 2u);
  EXPECT_EQ(c.servers[0].urls, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ(c.servers[0].username, "user");
  EXPECT_EQ(c.servers[0].password, "secret");
  EXPECT_EQ(c.servers[1].urls, std::vector<std::string>{"stun:c"});
  EXPECT_EQ(c.candidate_network_policy, Rtc::kCandidateNetworkPolicyLowCost);
  EXPECT_EQ(c.type, Rtc::kRelay);
  EXPECT_EQ(c.continual_gathering_policy, Rtc::GATHER_CONTINUALLY);
  EXPECT_TRUE(c.disable_link_local_networks);
  EXPECT_TRUE(c.disable_ipv6);
  EXPECT_EQ(c.ice_connection_receiving_timeout, 1000);  // the aggressive variant
  // The shared configuration leaves both time-outs at -1. A publish or subscribe call puts in its
  // own value for its channel, such as 5000 from the options or 120000 without them.
  EXPECT_EQ(c.publish_timeout, -1);
  EXPECT_EQ(c.subscribe_timeout, -1);
  EXPECT_TRUE(c.certificates.empty());

  // The switch is read on each call and not kept from the join: the same client, asked again, now
  // leaves IPv6 enabled.
  config_->UpdateGrayConfig("mvx_support_ipv6", true);
  OnSdk([&] { c = client_->GetPeerConnectionChannelConfiguration(); });
  EXPECT_FALSE(c.disable_ipv6);
}

TEST_F(PublishTest, DefaultConfigurationAllowsAllNetworksAndCarriesTheCertificate) {
  ConferenceClientServices services = StreamServices();
  // The service below hands out this one object, and comparing scoped_refptr values compares
  // pointers. The last check therefore proves that the very same certificate arrives, not merely
  // an equal one. No join is needed to read the configuration.
  rtc::scoped_refptr<rtc::RTCCertificate> certificate =
      rtc::RTCCertificate::Create(rtc::SSLIdentity::Create("test", rtc::KT_ECDSA));
  ASSERT_TRUE(certificate);
  services.streams->dtls_certificate = [certificate]() { return certificate; };
  client_ = MakeClient(services);
  PeerConnectionChannelConfiguration c;
  OnSdk([&] { c = client_->GetPeerConnectionChannelConfiguration(); });
  EXPECT_EQ(c.candidate_network_policy, Rtc::kCandidateNetworkPolicyAll);
  EXPECT_EQ(c.type, Rtc::kAll);
  ASSERT_EQ(c.certificates.size(), 1u);
  EXPECT_EQ(c.certificates[0], certificate);
}

TEST_F(PublishTest, PublishMakesChannelAndPublicationOnTheAppQueue) {
  Join();
  PublishOptions options;
  // The options give codecs as numbers. Video codec 2 has to reach the channel as VP9 and audio
  // codec 1 as PCMU, while the profile, the channel count, the clock rate and the values 900 and
  // 64 pass through unchanged.
  options.video.push_back(VideoEncodingSpec{VideoCodecSpec{2, "high"}, 900, true});
  options.audio.push_back(AudioEncodingSpec{AudioCodecSpec{1, 2, 48000}, 64});
  options.timeout_ms = 5000;
  auto stream = std::make_shared<FakeLocalStream>("s1", 1);
  ObjectOutcome outcome;
  client_->Publish(stream, options, outcome.Published(), outcome.Failure());
  ASSERT_EQ(channels_.size(), 1u);
  std::shared_ptr<test::FakeConferenceChannel> channel = channels_[0];
  EXPECT_EQ(channel->configuration.publish_timeout, 5000);
  using zuv::base::AudioCodecPreference;
  using zuv::base::VideoCodecPreference;
  EXPECT_EQ(channel->configuration.video,
            (std::vector<VideoCodecPreference>{{{zuv::base::VideoCodecType::VP9, "high"}, 900, true}}));
  EXPECT_EQ(channel->configuration.audio,
            (std::vector<AudioCodecPreference>{{{zuv::base::AudioCodecType::PCMU, 2, 48000}, 64}}));
  EXPECT_EQ(channel->customer_info["roomid"], "room-1");
  EXPECT_EQ(channel->customer_info["info"], "conference:publish:s1");
  // The whole list is compared, so the order counts and a further call on this channel would fail
  // the test too. The observer and the loss-rate setting have to be in place before Publish starts
  // the exchange.
  EXPECT_EQ(log_.Matching({"pc1."}), (std::vector<std::string>{"pc1.AddObserver", "pc1.SetSupportExtLossRate 0",
                                                               "pc1.Publish s1"}));
  // The channel is listed as soon as it is made, before any answer, while the caller has heard
  // nothing yet. That is why a later failure has to take it out of the list again.
  EXPECT_EQ(PublishCount(), 1u);
  EXPECT_EQ(outcome.Total(), 0);

  OnSdk([&] {
    channel->session_id = "sess-1";
    channel->on_session("sess-1");
  });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  ASSERT_TRUE(outcome.publication);
  EXPECT_EQ(outcome.publication->SessionId(), "sess-1");
  EXPECT_EQ(outcome.publication->AudioSessionId(), "sess-1");
  EXPECT_EQ(outcome.publication->VideoSessionId(), "");  // audio-only stream
  EXPECT_TRUE(Logged("ConferenceClientImpl::Publish->OnSuccess, stream id:s1"));
  EXPECT_EQ(PublishCount(), 1u);
}

TEST_F(PublishTest, OptionlessPublishUsesDefaultTimeoutAndEmptyLists) {
  Join();
  ObjectOutcome outcome;
  // The empty session leaves the publication pending, because only the configuration given to the
  // new channel matters here.
  auto channel = PublishAndAnswer(std::make_shared<FakeLocalStream>("s1", 1), "", &outcome);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->configuration.publish_timeout, 120000);
  EXPECT_TRUE(channel->configuration.video.empty());
  EXPECT_TRUE(channel->configuration.audio.empty());
}

TEST_F(PublishTest, FailedPublishRemovesOnlyItsOwnChannel) {
  Join();
  auto stream = std::make_shared<FakeLocalStream>("s1", 1);
  ObjectOutcome first;
  // The same stream is published twice, so both channels carry the stream id s1. A removal that
  // searched by stream could drop the live channel; it has to go by the channel that failed.
  auto live = PublishAndAnswer(stream, "sess-1", &first);
  ASSERT_TRUE(live);
  ObjectOutcome second;
  auto failing = PublishAndAnswer(stream, "", &second);
  ASSERT_TRUE(failing);
  EXPECT_EQ(PublishCount(), 2u);
  OnSdk([&] { failing->on_failure(MakeException(3001, "Publication failed.")); });
  ASSERT_TRUE(WaitFor([&] { return second.Total() == 1; }));
  EXPECT_EQ(second.message, "Publication failed.");
  std::vector<std::shared_ptr<ConferencePeerConnectionChannelInterface>> left;
  // The list is read on the SDK thread and copied, which also keeps the remaining channel alive
  // for the comparison.
  OnSdk([&] { left = client_->publish_pcs(); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], live);
}

// A publish channel whose teardown unpublishes its stream again, as a
// publication's stop does when the channel's synchronous calls let the SDK
// thread dispatch it: Leave tears the channel down once, and the late
// unpublish finds no channel (the list is emptied before its channels go).
TEST_F(PublishTest, AChannelLeaveTearsDownIsNotFoundByItsOwnTeardown) {
  Join();
  // Reports its own destruction and runs a hook from inside it. The hook runs on the first
  // destruction only, so a second teardown shows up in the count without calling the client again.
  // The counter pointer has to be set before the object goes, as the destructor reads through it
  // unchecked.
  struct Reentering : test::FakeConferenceChannel {
    using test::FakeConferenceChannel::FakeConferenceChannel;
    ~Reentering() override {
      if (++*destroyed == 1 && on_destroy) on_destroy();
    }
    int* destroyed = nullptr;
    std::function<void()> on_destroy;
  };
  auto stream = std::make_shared<FakeLocalStream>("s1", 1);
  int destroyed = 0;
  // Declared ahead of the channel because the hook keeps a reference to it and runs as late as
  // Leave.
  Outcome late;
  {
    // The inner scope gives up the test's own reference, which leaves the client's list as the
    // last owner. With another owner alive, Leave would not destroy the channel and the hook would
    // not run. The number 99 keeps its log lines apart from those of other channels.
    auto channel = std::make_shared<Reentering>(99, PeerConnectionChannelConfiguration(), &log_);
    channel->local = stream;
    channel->stream_id = "s1";
    channel->session_id = "sess-1";
    channel->destroyed = &destroyed;
    // The stream is captured by value, so the hook can still pass it on while the channel that
    // also refers to it is being destroyed.
    channel->on_destroy = [this, stream, &late] { client_->UnPublish(stream, late.Success(), late.Failure()); };
    OnSdk([&] { client_->publish_pcs().push_back(channel); });
  }
  Outcome left;
  client_->Leave(left.Success(), left.Failure());
  Flush();
  EXPECT_EQ(destroyed, 1);
  ASSERT_TRUE(WaitFor([&] { return late.Total() == 1; }));
  EXPECT_EQ(late.failures, 1);
  EXPECT_EQ(late.message, "Invalid publication id.");
  EXPECT_EQ(log_.Count("pc99.Unpublish sess-1"), 0u);
  EXPECT_EQ(PublishCount(), 0u);
}

TEST_F(PublishTest, UnPublishByStreamActsOnTheCurrentChannel) {
  Join();
  auto stream = std::make_shared<FakeLocalStream>("s1", 1);
  // The second round publishes the same stream object after its first channel has gone. The
  // expected log line is built from the number of the channel just made and from its session, so a
  // lookup that still led to the first channel would fail.
  for (const char* session : {"sess-1", "sess-2"}) {
    SCOPED_TRACE(session);
    ObjectOutcome published;
    auto channel = PublishAndAnswer(stream, session, &published);
    ASSERT_TRUE(channel);
    Outcome unpublished;
    client_->UnPublish(stream, unpublished.Success(), unpublished.Failure());
    EXPECT_EQ(log_.Count("pc" + std::to_string(channel->number) + ".Unpublish " + session), 1u);
    // Asking to unpublish does not remove the channel. It stays listed until on_done brings the
    // answer, and only then does the count fall from 1 to 0.
    EXPECT_EQ(PublishCount(), 1u);
    OnSdk([&] { channel->on_done(); });
    ASSERT_TRUE(WaitFor([&] { return unpublished.Total() == 1; }));
    EXPECT_EQ(unpublished.successes, 1);
    EXPECT_EQ(PublishCount(), 0u);
  }

  Outcome unknown;
  // Both channels have been removed by now, so a stream that was published before is treated like
  // one that never was.
  client_->UnPublish(stream, unknown.Success(), unknown.Failure());
  ASSERT_TRUE(WaitFor([&] { return unknown.Total() == 1; }));
  EXPECT_EQ(unknown.message, "Invalid publication id.");
  EXPECT_TRUE(Logged("Cannot find pc channel by stream id, id=s1"));
}

TEST_F(PublishTest, UnPublishBySessionAnswersOnTheAppQueueAndKeepsTheChannelOnFailure) {
  Join();
  ObjectOutcome published;
  auto channel = PublishAndAnswer(std::make_shared<FakeLocalStream>("s1", 1), "sess-1", &published);
  ASSERT_TRUE(channel);

  Outcome failed;
  // Starts as true, so the check below passes only if the callback really ran and ran off the SDK
  // thread. It is atomic because it is written on one thread and read on another.
  std::atomic<bool> on_sdk{true};
  OnSdk([&] {
    // The success callback can be null here because this request is answered with a failure.
    client_->UnPublish("sess-1", nullptr, [&](ExceptionPtr e) {
      on_sdk = SdkThread::IsCurrent();
      failed.Failure()(std::move(e));
    });
    channel->on_failure(MakeException(3001, "refused"));
  });
  ASSERT_TRUE(WaitFor([&] { return failed.Total() == 1; }));
  EXPECT_FALSE(on_sdk);
  EXPECT_EQ(failed.message, "refused");
  // A refused unpublish leaves the channel listed, which is what lets the next step unpublish the
  // same session again and succeed.
  EXPECT_EQ(PublishCount(), 1u);

  Outcome done;
  OnSdk([&] {
    client_->UnPublish("sess-1", done.Success(), done.Failure());
    channel->on_done();
  });
  ASSERT_TRUE(WaitFor([&] { return done.Total() == 1; }));
  EXPECT_EQ(done.successes, 1);
  EXPECT_EQ(PublishCount(), 0u);

  Outcome unknown;
  OnSdk([&] { client_->UnPublish("sess-1", unknown.Success(), unknown.Failure()); });
  ASSERT_TRUE(WaitFor([&] { return unknown.Total() == 1; }));
  EXPECT_EQ(unknown.message, "Invalid publication id.");
}

TEST_F(PublishTest, ScreenSharePublicationIsKeptForRemoteControl) {
  Join();
  // The join's configuration update resets the section; switched on after it.
  WithConfig([](vela::media::MvxConfig& c) { c.rmcc_config_.enable = true; });
  // The source kind is what makes the client remember this publication for remote control. The
  // stream of unknown kind further down differs in that respect and is not remembered.
  auto screen = std::make_shared<FakeLocalStream>("screen", 1, kSourceKindScreenCast);
  ObjectOutcome published;
  auto channel = PublishAndAnswer(screen, "sess-s", &published);
  ASSERT_TRUE(channel);
  OnSdk([&] {
    EXPECT_EQ(client_->rmcc_screen_publication_id(), "sess-s");
    EXPECT_EQ(client_->rmcc_screen_publication(), screen);
    EXPECT_EQ(client_->GetPublishedScreenStream(), screen);
  });
  Outcome unpublished;
  client_->UnPublish(screen, unpublished.Success(), unpublished.Failure());
  // The fake channel has not answered the unpublish, yet the id and the stream are already
  // cleared. The client forgets them when the request is made, not when it completes.
  OnSdk([&] {
    EXPECT_EQ(client_->rmcc_screen_publication_id(), "");
    EXPECT_EQ(client_->rmcc_screen_publication(), nullptr);
  });

  auto unknown_kind = std::make_shared<FakeLocalStream>("other", 1, kSourceKindUnknown);
  ObjectOutcome other;
  ASSERT_TRUE(PublishAndAnswer(unknown_kind, "sess-u", &other));
  OnSdk([&] { EXPECT_EQ(client_->rmcc_screen_publication_id(), ""); });
}

TEST_F(PublishTest, ContinuationsAfterDestroyCallNothing) {
  Join();
  ObjectOutcome published;
  auto channel = PublishAndAnswer(std::make_shared<FakeLocalStream>("s1", 1), "", &published);
  ASSERT_TRUE(channel);
  ObjectOutcome failing;
  auto second = PublishAndAnswer(std::make_shared<FakeLocalStream>("s2", 1), "", &failing);
  ASSERT_TRUE(second);
  // Both publications are still pending at this point. The test holds the two channels itself, so
  // it can deliver a late success and a late failure to a client that has already been destroyed.
  client_->DestroyClient();
  OnSdk([&] {
    channel->on_session("sess-1");
    second->on_failure(MakeException(3001, "late"));
  });
  // No callback is expected, so there is no count to wait for. Draining the queues gives a stray
  // callback the chance to run before the totals are checked.
  Flush();
  EXPECT_EQ(published.Total(), 0);
  EXPECT_EQ(failing.Total(), 0);

  ObjectOutcome after;
  // A publish after the destroy is dropped silently: not even the failure callback is called, and
  // the number of channels made stays at 2.
  client_->Publish(std::make_shared<FakeLocalStream>("s3", 1), after.Published(), after.Failure());
  Flush();
  EXPECT_EQ(after.Total(), 0);
  EXPECT_EQ(channels_.size(), 2u);
}

TEST_F(PublishTest, RePublishIsRefusedAtOnce) {
  Join();
  Outcome outcome;
  client_->RePublish("sess", TrackKind::kVideo, outcome.Success(), outcome.Failure(), {});
  // Read without waiting, since the refusal is delivered inside the call itself and not through a
  // queue.
  EXPECT_EQ(outcome.failures, 1);
  EXPECT_EQ(outcome.type, 3001);
  EXPECT_EQ(outcome.message, "Invalid condition");
  EXPECT_TRUE(Logged("Multi-pc republish is not supported"));
}

// ---- Subscribe ---------------------------------------------------------------------------

class SubscribeTest : public PublishTest {
 protected:
  // Does for Subscribe what PublishAndAnswer does for Publish, with the same null result when no
  // single channel was made. The stream has to be added to the client first. Null options choose
  // the overload without options, so its defaults can be tested. The caller keeps the outcome
  // alive, because it owns the subscription object.
  std::shared_ptr<test::FakeConferenceChannel> SubscribeAndAnswer(const std::string& stream_id,
                                                                   const std::string& session,
                                                                   ObjectOutcome* outcome,
                                                                   const SubscribeOptions* options = nullptr) {
    const size_t before = channels_.size();
    if (options) {
      client_->Subscribe(Remote(stream_id), *options, outcome->Subscribed(), outcome->Failure());
    } else {
      client_->Subscribe(Remote(stream_id), outcome->Subscribed(), outcome->Failure());
    }
    if (channels_.size() != before + 1) return nullptr;
    std::shared_ptr<test::FakeConferenceChannel> channel = channels_.back();
    if (!session.empty()) {
      OnSdk([&] {
        channel->session_id = session;
        channel->on_session(session);
      });
      Flush();
    }
    return channel;
  }
};

TEST_F(SubscribeTest, ChannelMakerWithoutChannelFailsPublishAndSubscribeOnce) {
  Join();
  AddStream("x", "p1");
  refuse_channels_ = true;
  struct Case {
    const char* name;
    std::function<void(ObjectOutcome&)> start;
  } cases[] = {
      {"publish",
       [&](ObjectOutcome& o) {
         client_->Publish(std::make_shared<FakeLocalStream>("s1", 1), o.Published(), o.Failure());
       }},
      {"subscribe", [&](ObjectOutcome& o) { client_->Subscribe(Remote("x"), o.Subscribed(), o.Failure()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that a count of 1 below means one attempt to make a channel in this
    // row, with no retry.
    log_.Clear();
    ObjectOutcome outcome;
    c.start(outcome);
    // Waits for at least one callback and then allows another 50 ms. Stopping at the first
    // callback would miss a second one; with the pause, the exact counts below can show that the
    // caller is told only once.
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() >= 1; }));
    Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Flush();
    EXPECT_EQ(log_.Count("make_channel refused"), 1u);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.type, 3001);
    EXPECT_EQ(outcome.message, "Cannot create peer connection channel.");
    EXPECT_TRUE(channels_.empty());
    EXPECT_EQ(PublishCount(), 0u);
    EXPECT_EQ(SubscribeCount(), 0u);
  }
  // Nothing of the refused subscription stays behind: the stream can be
  // subscribed once channels are made again.
  refuse_channels_ = false;
  ObjectOutcome outcome;
  ASSERT_TRUE(SubscribeAndAnswer("x", "sub-1", &outcome));
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.successes, 1);
}

// The row "unknown and all disabled" breaks two rules and has to report the unknown stream, so
// that check comes before the one on disabled media.
TEST_F(SubscribeTest, SubscribeRefusalsInOrder) {
  struct Case {
    const char* name;
    bool join;
    const char* stream;  // null: no stream; "unknown": not known to the client
    bool audio_disabled;
    bool video_disabled;
    bool subscribed_before;
    const char* message;
  } cases[] = {
      {"null stream", true, nullptr, false, false, false, "Null pointer is not allowed."},
      {"offline", false, "x", false, false, false, "Conference server is not connected."},
      {"unknown", true, "unknown", false, false, false,
       "Subscribing an invalid stream. Please check whether this stream is removed."},
      {"unknown and all disabled", true, "unknown", true, true, false,
       "Subscribing an invalid stream. Please check whether this stream is removed."},
      {"all disabled", true, "x", true, true, false, "Subscribing with both audio and video disabled is not allowed."},
      {"already subscribed", true, "x", false, false, true,
       "The same remote stream has already been subscribed. Subscribe after it is unsubscribed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the channels of the previous row, so that the counts start from zero again.
    channels_.clear();
    if (c.join) {
      Join();
    } else {
      client_ = MakeClient(StreamServices());
    }
    // Added in every row, the one for the unknown stream included. The client then knows x, and
    // the refusal concerns the stream passed in and not an empty list.
    AddStream("x", "p1");
    std::shared_ptr<RemoteStream> stream;
    if (c.stream && std::string(c.stream) == "unknown") {
      RemoteStreamParams params;
      params.id = "unknown";
      stream = std::make_shared<test::FakeRemoteStream>(params);
    } else if (c.stream) {
      stream = Remote(c.stream);
      ASSERT_TRUE(stream);
    }
    // Kept alive: dropping the subscription object would unsubscribe.
    ObjectOutcome first;
    if (c.subscribed_before) {
      ASSERT_TRUE(SubscribeAndAnswer("x", "sub-1", &first));
    }
    // Taken after the optional first subscription, so it is 1 in the last row and 0 in the others.
    // A refusal has to leave it as it is.
    const size_t channels = channels_.size();
    SubscribeOptions options;
    options.audio.disabled = c.audio_disabled;
    options.video.disabled = c.video_disabled;
    ObjectOutcome outcome;
    client_->Subscribe(stream, options, outcome.Subscribed(), outcome.Failure());
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.type, 3001);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(channels_.size(), channels);
    client_->DestroyClient();
    client_.reset();
    Flush();
  }
}

TEST_F(SubscribeTest, SubscribeMakesChannelAndSubscription) {
  Join();
  AddStream("x", "p1");
  SubscribeOptions options;
  options.video.codecs = {VideoCodecSpec{2, "main"}};
  options.audio.codecs = {AudioCodecSpec{1, 2, 48000}};
  // The time-out given in the video options becomes the subscribe_timeout of the whole channel.
  options.video.timeout_ms = 7000;
  ObjectOutcome outcome;
  auto channel = SubscribeAndAnswer("x", "", &outcome, &options);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->configuration.subscribe_timeout, 7000);
  ASSERT_EQ(channel->configuration.video.size(), 1u);
  // The options name only a codec and a profile, so the remaining fields of the preference keep
  // their empty values, 0 and false.
  EXPECT_EQ(channel->configuration.video[0],
            (zuv::base::VideoCodecPreference{{zuv::base::VideoCodecType::VP9, "main"}, 0, false}));
  ASSERT_EQ(channel->configuration.audio.size(), 1u);
  EXPECT_EQ(channel->configuration.audio[0],
            (zuv::base::AudioCodecPreference{{zuv::base::AudioCodecType::PCMU, 2, 48000}, 0}));
  EXPECT_EQ(channel->customer_info["info"], "conference:subscribe:x");
  EXPECT_EQ(channel->customer_info["roomid"], "room-1");
  EXPECT_EQ(log_.Count("pc1.SetSupportAudioSelective 0"), 1u);
  EXPECT_EQ(log_.Count("pc1.Subscribe x selective:0"), 1u);
  EXPECT_EQ(log_.Count("pc1.SetSsrcGroups"), 0u);
  EXPECT_EQ(log_.Count("enable_sfu_audio_mixer"), 0u);

  OnSdk([&] {
    channel->session_id = "sub-1";
    channel->on_session("sub-1");
  });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  ASSERT_TRUE(outcome.subscription);
  EXPECT_EQ(outcome.subscription->SessionId(), "sub-1");
  EXPECT_EQ(SubscribeCount(), 1u);
}

TEST_F(SubscribeTest, AudioSfuModeAsksForSelectiveAudio) {
  // Switched on before the join, whose answer carries the room's audioSelectiveEnableV1 setting.
  // The check after the join makes sure the mode is active before the rows below depend on it.
  EnableAudioSfu();
  Join(R"({"id":"me","user":"u","role":"r","room":{"id":"r","audioSelectiveEnableV1":true}})");
  OnSdk([&] { ASSERT_TRUE(client_->audio_sfu_enabled()); });
  AddStream("x", "p1");
  AddStream("y", "p2");
  // Both rows ask for interpretation. For x the configuration does not support it, so the mode
  // turns selective audio on. For y it is supported, and selective stays off as the options asked.
  struct Case {
    const char* stream;
    bool interpretation_supported;
    bool interpretation;
    bool selective;
  } cases[] = {{"x", false, true, true}, {"y", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    WithConfig([&](vela::media::MvxConfig& m) {
      m.audio_sfu_config_.support_simultaneous_interpretation = c.interpretation_supported;
    });
    SubscribeOptions options;
    // Set to false on purpose: a true value on the channel can then only have been put there by
    // the client.
    options.selective = false;
    options.simultaneous_interpretation = c.interpretation;
    ObjectOutcome outcome;
    auto channel = SubscribeAndAnswer(c.stream, "", &outcome, &options);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->subscribe_options.selective, c.selective);
    EXPECT_EQ(channel->selective, c.selective);
    EXPECT_EQ(log_.Count("pc" + std::to_string(channel->number) + ".SetSsrcGroups"), 1u);
  }
  // One mixer call for each of the two subscriptions. Outside this mode a subscription makes none.
  EXPECT_EQ(log_.Count("enable_sfu_audio_mixer"), 2u);
  EXPECT_TRUE(Logged("Set ssrc group for sfu existed remote streams."));
  // Publications of this mode ask for extended loss rates.
  ObjectOutcome published;
  auto publication = PublishAndAnswer(std::make_shared<FakeLocalStream>("s1", 1), "", &published);
  ASSERT_TRUE(publication);
  // The value is 1 here, while the same call carries 0 when a stream is published outside this
  // mode.
  EXPECT_EQ(log_.Count("pc" + std::to_string(publication->number) + ".SetSupportExtLossRate 1"), 1u);
}

TEST_F(SubscribeTest, DefaultOptionsWithoutAudioSfu) {
  Join();
  AddStream("x", "p1");
  ObjectOutcome outcome;
  auto channel = SubscribeAndAnswer("x", "", &outcome);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->subscribe_options.selective);
  EXPECT_EQ(channel->configuration.subscribe_timeout, 120000);
  EXPECT_TRUE(channel->subscribe_options.video.omit_resolution);
}

TEST_F(SubscribeTest, FailedSubscribeRemovesItsChannelAndAllowsANewOne) {
  Join();
  AddStream("x", "p1");
  ObjectOutcome first;
  auto channel = SubscribeAndAnswer("x", "", &first);
  ASSERT_TRUE(channel);
  // The failure has to remove the channel from the list. Otherwise the stream would still count as
  // subscribed, and the second attempt below would be refused.
  OnSdk([&] { channel->on_failure(MakeException(3001, "no answer")); });
  ASSERT_TRUE(WaitFor([&] { return first.Total() == 1; }));
  EXPECT_EQ(first.message, "no answer");
  EXPECT_EQ(SubscribeCount(), 0u);
  ObjectOutcome second;
  EXPECT_TRUE(SubscribeAndAnswer("x", "sub-2", &second));
  ASSERT_TRUE(WaitFor([&] { return second.Total() == 1; }));
  EXPECT_EQ(second.successes, 1);
}

TEST_F(SubscribeTest, UnSubscribeMovesTheChannelToClosingUntilAnswered) {
  Join();
  AddStream("x", "p1");
  ObjectOutcome subscribed;
  auto channel = SubscribeAndAnswer("x", "sub-1", &subscribed);
  ASSERT_TRUE(channel);
  Outcome outcome;
  std::atomic<bool> on_sdk{true};
  OnSdk([&] {
    client_->UnSubscribe("sub-1",
                         [&] {
                           on_sdk = SdkThread::IsCurrent();
                           outcome.Success()();
                         },
                         outcome.Failure());
  });
  // The move happens within the call, before any answer: the subscribed count is 0 and the closing
  // count is 1 while the request is still open.
  EXPECT_EQ(SubscribeCount(), 0u);
  EXPECT_EQ(ClosingCount(), 1u);
  EXPECT_EQ(log_.Count("pc1.Unsubscribe sub-1"), 1u);

  // Once moved to the closing list, the stream can be subscribed again.
  ObjectOutcome again;
  // Left without an answer, because it is enough that a second channel is made while the first is
  // still closing.
  auto second = SubscribeAndAnswer("x", "", &again);
  EXPECT_TRUE(second);

  OnSdk([&] { channel->on_done(); });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.successes, 1);
  EXPECT_FALSE(on_sdk);
  EXPECT_EQ(ClosingCount(), 0u);
  // No time-out after the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Flush();
  EXPECT_EQ(outcome.Total(), 1);
}

TEST_F(SubscribeTest, UnSubscribeTimeoutCompletesOnceAndDropsTheLateAnswer) {
  Join();
  AddStream("x", "p1");
  ObjectOutcome subscribed;
  auto channel = SubscribeAndAnswer("x", "sub-1", &subscribed);
  ASSERT_TRUE(channel);
  Outcome outcome;
  OnSdk([&] { client_->UnSubscribe("sub-1", outcome.Success(), outcome.Failure()); });
  // Nothing answers the request, so the wait has to outlast the client's own time-out; hence the
  // larger limit.
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }, 3000));
  // A time-out has its own type, 4001, so a caller can tell it from a refusal, which has type
  // 3001.
  EXPECT_EQ(outcome.type, 4001);
  EXPECT_EQ(outcome.message, "unsubscribe timeout.");
  EXPECT_EQ(ClosingCount(), 0u);
  EXPECT_TRUE(Logged("unsubscribe invoke timeout!"));
  // The test still holds the channel, so it can answer after the client has given up. The total
  // has to stay at 1, or the caller would be told twice about one request.
  OnSdk([&] { channel->on_done(); });
  Flush();
  EXPECT_EQ(outcome.Total(), 1);
  EXPECT_EQ(outcome.successes, 0);
}

TEST_F(SubscribeTest, UnSubscribeFailureLeavesNoClosingEntry) {
  Join();
  AddStream("x", "p1");
  ObjectOutcome subscribed;
  auto channel = SubscribeAndAnswer("x", "sub-1", &subscribed);
  Outcome outcome;
  OnSdk([&] {
    // Request and refusal run in one task on the SDK thread, so the refusal is there before the
    // time-out can play a part.
    client_->UnSubscribe("sub-1", outcome.Success(), outcome.Failure());
    channel->on_failure(MakeException(3001, "refused"));
  });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.message, "refused");
  // Unlike a refused unpublish, which keeps its channel, a refused unsubscribe drops the channel
  // for good.
  EXPECT_EQ(ClosingCount(), 0u);
}

TEST_F(SubscribeTest, UnSubscribeOfflineDropsTheChannelAtOnce) {
  client_ = MakeClient(StreamServices());  // never joined: the server is not connected
  // Put into the list by hand, because a client that is not connected refuses to subscribe and so
  // would make no channel itself.
  auto channel = std::make_shared<test::FakeConferenceChannel>(1, PeerConnectionChannelConfiguration(), &log_);
  channel->session_id = "sub-1";
  OnSdk([&] { client_->subscribe_pcs().push_back(channel); });
  // The first round drops the channel although it reports a failure. The second finds no channel
  // under this id and still gets the connection message, not the one for an invalid id.
  for (const char* expected : {"Conference server is not connected.", "Conference server is not connected."}) {
    Outcome outcome;
    OnSdk([&] { client_->UnSubscribe("sub-1", outcome.Success(), outcome.Failure()); });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.message, expected);
    EXPECT_EQ(SubscribeCount(), 0u);
    EXPECT_EQ(ClosingCount(), 0u);
  }
  // With no connection, the channel is let go without being asked to unsubscribe.
  EXPECT_EQ(log_.Count("pc1.Unsubscribe"), 0u);
}

TEST_F(SubscribeTest, UnknownSubscriptionIsRefused) {
  Join();
  Outcome outcome;
  OnSdk([&] { client_->UnSubscribe("nope", outcome.Success(), outcome.Failure()); });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.type, 3001);
  EXPECT_EQ(outcome.message, "Invalid subscription id.");
}

TEST_F(SubscribeTest, SubscriptionUpdateMessages) {
  Join();
  AddStream("x", "p1");
  ObjectOutcome subscribed;
  auto channel = SubscribeAndAnswer("x", "sub-1", &subscribed);
  ASSERT_TRUE(channel);
  // A value of zero leaves its key out, and a resolution of 640 by 0 is left out as a whole. The
  // frame rate loses its fraction, so 24.9 is sent as 24. The multiplier becomes text after an x
  // without trailing zeros, so 10 gives x10 and 0.5 gives x0.5.
  struct Case {
    const char* name;
    SubscriptionUpdateOptions options;
    bool force_switch;
    const char* parameters;
  } cases[] = {
      {"all zero", {}, false, "{}"},
      {"resolution needs both", {640, 0, 0, 0, 0, false}, false, "{}"},
      {"everything", {640, 360, 24.9, 0.75, 100, true}, false,
       R"({"bitrate":"x0.75","framerate":24,"keyFrameInterval":100,"resolution":{"height":360,"width":640}})"},
      {"multiplier 1.25", {0, 0, 0, 1.25, 0, false}, false, R"({"bitrate":"x1.25"})"},
      {"multiplier 10", {0, 0, 0, 10, 0, false}, false, R"({"bitrate":"x10"})"},
      {"multiplier 0.5", {0, 0, 0, 0.5, 0, false}, false, R"({"bitrate":"x0.5"})"},
      {"force update", {0, 0, 0, 0, 0, true}, true, R"({"forceUpdate":true})"},
      {"layer and level", {640, 360, 0, 0, 0, false, 2}, false,
       R"({"resolution":{"height":360,"width":640},"resolutionLevel":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A forced update is sent only if the option asks for it and this switch is on. The row
    // "everything" asks for it with the switch off, so its message has no forceUpdate key.
    WithConfig([&](vela::media::MvxConfig& m) { m.kSignalConfig.enable_force_update_in_sub_control = c.force_switch; });
    log_.Clear();
    Outcome outcome;
    OnSdk([&] { client_->UpdateSubscription("sub-1", "x", c.options, outcome.Success(), outcome.Failure()); });
    // Messages are compared as text, so the order of the keys counts, and they come out sorted by
    // name. The closing braces after the parameters end the video and data objects; id and
    // operation follow at the top level.
    const std::string expected = std::string(R"(channel.SendSubscriptionUpdateMessage {"data":{"video":{"from":"x","parameters":)") +
                                 c.parameters + R"(}},"id":"sub-1","operation":"update"})";
    EXPECT_EQ(log_.Matching({"channel.SendSubscriptionUpdateMessage"}), std::vector<std::string>{expected});
    // The channel hears of a new resolution only.
    const bool resized = c.options.width != 0 && c.options.height != 0;
    // A resized row expects exactly one call, such as 640x360. The other rows expect an empty
    // list, and that includes the one with a width but no height.
    EXPECT_EQ(log_.Matching({"pc1.UpdateSubscriptionResolution"}),
              resized ? std::vector<std::string>{"pc1.UpdateSubscriptionResolution " +
                                                 std::to_string(c.options.width) + "x" +
                                                 std::to_string(c.options.height)}
                      : std::vector<std::string>{});
    // Stands for the server accepting the message. The caller's success callback is expected only
    // after this, not when the message is sent.
    OnSdk([&] { stream_channel_->update_success(); });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.successes, 1);
  }
}

}  // namespace
}  // namespace zuv::conference
