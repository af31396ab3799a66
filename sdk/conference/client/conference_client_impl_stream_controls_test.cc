// Stream controls: mute and unmute with the invoke timer, audio role,
// runtime bitrate, degradation preference, volume gain and the VAD notifier
// on the media worker thread, super-resolution, network switches, encoded
// frames, the stream observers and the lookups over the channel lists.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"

namespace zuv::conference {
namespace {

using test::FakeConferenceChannel;
using test::FakeLocalStream;
using test::ObjectOutcome;
using test::Outcome;
using test::RecordingStreamObserver;
using test::Tree;
using test::StreamsTestBase;
using zuv::base::SdkThread;

// Runs the client's stream controls against fake channels and a fake transport, and checks both
// the results and the calls recorded in a shared log. A test puts a channel in the publish or
// subscribe list, calls the client with a session id, stream or user id, then matches log entries,
// which name the channel and, for audio work, tell whether it ran on the worker thread. Requests
// that wait for an answer stay pending until the test fires the channel's stored callback. SetUp
// joins a conference first, so a test that needs another client state destroys that client and
// builds its own. The lists belong to the SDK thread, so the tests touch them inside OnSdk.
class StreamControlsTest : public StreamsTestBase {
 protected:
  void SetUp() override {
    StreamsTestBase::SetUp();
    Join();
  }
  // A channel in a list with a session id, stream ids and an audio SSRC.
  std::shared_ptr<FakeConferenceChannel> AddChannel(bool subscription, const std::string& session,
                                                    const std::string& stream_id, uint32_t ssrc = 0) {
    // Numbers start at 10 and follow the size of extra_, so the first channel a test adds logs as
    // "pc10.", the prefix most expectations rely on. The count runs on after the client is
    // destroyed and rejoined, so a channel added later does not reuse a number.
    auto channel = std::make_shared<FakeConferenceChannel>(static_cast<int>(extra_.size()) + 10,
                                                           PeerConnectionChannelConfiguration(), &log_);
    channel->session_id = session;
    channel->stream_id = stream_id;
    if (subscription) channel->remote_stream_id = stream_id;
    channel->audio_ssrc = ssrc;
    channel->worker = transport_->WorkerThread();
    // OnSdk returns after the work has run, so the channel is in the list when the caller makes
    // its next call. It goes to the client held now: a test that replaces client_ has to add its
    // channels afterwards.
    OnSdk([&] { (subscription ? client_->subscribe_pcs() : client_->publish_pcs()).push_back(channel); });
    extra_.push_back(channel);
    return channel;
  }
  // Sizes the numbering in AddChannel and keeps the channels alive for the test, also after a
  // client that listed them is destroyed.
  std::vector<std::shared_ptr<FakeConferenceChannel>> extra_;
};

// ---- Mute and unmute ------------------------------------------------------------------------

TEST_F(StreamControlsTest, MuteAndUnmuteKinds) {
  auto channel = AddChannel(false, "pub-1", "local-1");
  struct Case {
    bool mute;
    TrackKind kind;
    const char* request;
  } cases[] = {
      {true, TrackKind::kAudio, "PauseAudio"},        {true, TrackKind::kVideo, "PauseVideo"},
      {true, TrackKind::kAudioAndVideo, "PauseAudioVideo"}, {false, TrackKind::kAudio, "PlayAudio"},
      {false, TrackKind::kVideo, "PlayVideo"},        {false, TrackKind::kAudioAndVideo, "PlayAudioVideo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    log_.Clear();
    Outcome outcome;
    // Atomic because the SDK thread writes it in the callback while the test thread reads it.
    std::atomic<bool> on_sdk{false};
    // The request options reach the channel as the signalling layer's
    // retransmission plan (the defaults: no intervals, lifetime 0).
    const SignalingRequestOptions options =
        c.mute ? SignalingRequestOptions{} : SignalingRequestOptions{{500, 1000}, 8000};
    // One channel serves all six cases, so its plans pile up. Comparing with the size before the
    // call shows that this request added exactly one.
    const size_t plans = channel->control_plans.size();
    OnSdk([&] {
      // Captures locals of this loop pass by reference, so the pass may not end before the
      // callback has run. The wait for the outcome below ensures that.
      auto success = [&] {
        on_sdk = SdkThread::IsCurrent();
        outcome.Success()();
      };
      if (c.mute) {
        client_->Mute("pub-1", c.kind, success, outcome.Failure(), options);
      } else {
        client_->Unmute("pub-1", c.kind, success, outcome.Failure(), options);
      }
    });
    EXPECT_EQ(log_.Matching({"pc10."}), std::vector<std::string>{std::string("pc10.") + c.request});
    ASSERT_EQ(channel->control_plans.size(), plans + 1);
    // The option fields map to the plan by position: an unmute with {{500, 1000}, 8000} must
    // arrive as intervals 500 and 1000 with life time 8000.
    EXPECT_EQ(channel->control_plans.back().intervals, options.values);
    EXPECT_EQ(channel->control_plans.back().life_time, options.count);
    // The stats event names the stream id, not the session id, and ends in 1 for mute and 0 for
    // unmute. It is checked before on_done, so it must be reported when the request goes out, not
    // when the answer comes.
    EXPECT_EQ(log_.Matching({"stats.OnStreamActiveChange"}),
              std::vector<std::string>{"stats.OnStreamActiveChange local-1 " +
                                       std::to_string(static_cast<int>(c.kind)) + " " + (c.mute ? "1" : "0")});
    // The fake channel does not answer by itself. Until this call the request is pending and its
    // time-out is running.
    OnSdk([&] { channel->on_done(); });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.successes, 1);
    EXPECT_TRUE(on_sdk) << "mute callbacks come back on the SDK thread";
  }
  // Answered in time: no time-out fires later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause gives a timer that was not cancelled time to fire, and the flush lets work queued by
  // it finish before the log is searched.
  Flush();
  EXPECT_FALSE(Logged("mute invoke timeout!"));
}

// The first two cases use a session that exists, so the kind alone causes the refusal. The third
// has a valid kind, so there it is the session. All three share one message and must stop before
// the channel or the stats are touched.
TEST_F(StreamControlsTest, MuteRefusals) {
  AddChannel(false, "pub-1", "local-1");
  struct Case {
    const char* session;
    int32_t kind;
    const char* message;
  } cases[] = {
      {"pub-1", 0, "Invalid session id or track kind."},
      {"pub-1", 4, "Invalid session id or track kind."},
      {"nope", 1, "Invalid session id or track kind."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + "/" + std::to_string(c.kind));
    log_.Clear();
    Outcome outcome;
    // The cast lets values on both sides of the accepted kinds, 0 and 4, reach the client's own
    // check.
    OnSdk([&] { client_->Mute(c.session, static_cast<TrackKind>(c.kind), outcome.Success(), outcome.Failure(), {}); });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.type, 3001);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(log_.Matching({"pc10.", "stats.OnStreamActiveChange"}).empty());
  }
}

// The client joined in SetUp is replaced by one that has not joined. The channel is in its list
// all the same, so the refusal comes from the connection state and not from a failed session
// lookup.
TEST_F(StreamControlsTest, MuteOfflineIsRefused) {
  client_->DestroyClient();
  client_ = MakeClient(StreamServices());
  auto channel = AddChannel(false, "pub-1", "local-1");
  Outcome outcome;
  OnSdk([&] { client_->Unmute("pub-1", TrackKind::kAudio, outcome.Success(), outcome.Failure(), {}); });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.message, "Conference server is not connected.");
  EXPECT_EQ(log_.Count("pc10."), 0u);
}

// The channel gives no answer in time, so the invoke timer completes the request. It uses a
// subscribed session, which shows that the session lookup covers the subscribe list as well as the
// publish list.
TEST_F(StreamControlsTest, MuteTimeoutCompletesOnceAndDropsTheLateAnswer) {
  auto channel = AddChannel(true, "sub-1", "remote-1");
  for (bool mute : {true, false}) {
    const std::string name = mute ? "mute" : "unmute";
    SCOPED_TRACE(name);
    Outcome outcome;
    OnSdk([&] {
      if (mute) {
        client_->Mute("sub-1", TrackKind::kVideo, outcome.Success(), outcome.Failure(), {});
      } else {
        client_->Unmute("sub-1", TrackKind::kVideo, outcome.Success(), outcome.Failure(), {});
      }
    });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.type, 4001);
    EXPECT_EQ(outcome.message, name + " timeout.");
    EXPECT_TRUE(Logged(name + " invoke timeout!"));
    // Both late answers are delivered on purpose, the success and then the failure. The request
    // was completed by the timer, so neither may call the caller again, and the total stays at 1.
    // The outcome is still in scope here, which the callbacks need.
    OnSdk([&] { channel->on_done(); });
    OnSdk([&] { channel->on_failure(MakeException(3001, "late")); });
    Flush();
    EXPECT_EQ(outcome.Total(), 1);
  }
}

// ---- Audio role, bitrate, degradation, network switches --------------------------------------

TEST_F(StreamControlsTest, AudioStreamRole) {
  // Roles 0 and 1 are accepted. Roles 2 and -1 fail just outside that range, and session "x" fails
  // with a valid role, so each half of the check is exercised alone.
  auto channel = AddChannel(false, "pub-1", "local-1");
  struct Case {
    const char* session;
    int32_t role;
    bool accepted;
  } cases[] = {{"pub-1", 0, true}, {"pub-1", 1, true}, {"pub-1", 2, false}, {"pub-1", -1, false}, {"x", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + "/" + std::to_string(c.role));
    log_.Clear();
    Outcome outcome;
    OnSdk([&] { client_->SetAudioStreamRole(c.session, c.role, outcome.Success(), outcome.Failure()); });
    if (c.accepted) {
      EXPECT_EQ(log_.Count("pc10.SetAudioStreamRole " + std::to_string(c.role)), 1u);
      // An accepted role completes when the channel answers, so the test has to fire on_done
      // before it waits. A refused one completes without the channel.
      OnSdk([&] { channel->on_done(); });
      ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
      EXPECT_EQ(outcome.successes, 1);
    } else {
      ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
      EXPECT_EQ(outcome.message, "Invalid session id or audio stream role.");
      EXPECT_EQ(log_.Count("pc10."), 0u);
    }
  }
}

// These setters have no callbacks, so an unknown session shows up as a log message and the absence
// of a channel call. The second argument count, 2, is the length of the bitrate array.
TEST_F(StreamControlsTest, RuntimeBitrateAndNetworkSwitchesFindTheSession) {
  AddChannel(false, "pub-1", "local-1");
  const int32_t bitrates[] = {300, 900};
  OnSdk([&] {
    client_->SetVideoRuntimeMaxBitrate("pub-1", bitrates, 2);
    client_->SetSwitchNetworkSmartlyEnable("pub-1", true);
    client_->SetNetowrkDualChannelEnable("pub-1", false);
    client_->SetVideoRuntimeMaxBitrate("nope", bitrates, 2);
    client_->SetNetowrkDualChannelEnable("nope", true);
  });
  // Exactly three entries: the two calls for "nope" add none. The smart switch arrives as the
  // "performance" setting and the dual channel switch as "audio", each with the flag as 1 or 0.
  EXPECT_EQ(log_.Matching({"pc10."}), (std::vector<std::string>{"pc10.SetVideoRuntimeMaxBitrate 300 900",
                                                                "pc10.SetConfig performance 1",
                                                                "pc10.SetConfig audio 0"}));
  EXPECT_TRUE(Logged("ConferenceClientImpl::SetVideoRuntimeMaxBitrate, ConferencePeerConnection not found"));
  EXPECT_TRUE(Logged("Peer connection channel not existant"));
}

// The preference lives in the stream, and the channel is told when it changes. Of the four calls
// for 0, 2, 2 and a null stream, one reaches the channel: 0 equals the stored value, the second 2
// does too, and null is logged and dropped.
TEST_F(StreamControlsTest, DegradationPreferenceIsStoredAndSentOnChange) {
  auto stream = std::make_shared<FakeLocalStream>("local-1", 1);
  AddChannel(false, "pub-1", "local-1");
  client_->SetVideoDegradationPreference(stream, 0);  // the stored value: nothing
  client_->SetVideoDegradationPreference(stream, 2);
  client_->SetVideoDegradationPreference(stream, 2);
  client_->SetVideoDegradationPreference(nullptr, 1);
  // The setter is called off the SDK thread, so the queue is drained before the stream and the log
  // are read.
  Flush();
  EXPECT_EQ(stream->DegradationPreference(), 2);
  EXPECT_EQ(log_.Matching({"pc10."}), std::vector<std::string>{"pc10.SetDegradationPreference 2 local-1 0"});
  EXPECT_TRUE(Logged("Local stream cannot be nullptr."));

  // Without a publication the value is only stored, for the next publish.
  auto unpublished = std::make_shared<FakeLocalStream>("local-2", 1);
  client_->SetVideoDegradationPreference(unpublished, 1);
  Flush();
  EXPECT_EQ(unpublished->DegradationPreference(), 1);
  // Still the one entry from the published stream, so storing a value for "local-2" must not reach
  // the channel of "local-1".
  EXPECT_EQ(log_.Count("pc10.SetDegradationPreference"), 1u);
}

// The channel is found by the id of the stream, not by a session id. The log is read with no flush
// in between, so both calls must have reached the channel by the time they return.
TEST_F(StreamControlsTest, EncodedFrameObserverAndKeyFrameGoToThePublishingChannel) {
  auto stream = std::make_shared<FakeLocalStream>("local-1", 1);
  AddChannel(false, "pub-1", "local-1");
  client_->SetEncodedFrameObserver(stream, nullptr);
  client_->RequestKeyFrame(stream);
  EXPECT_EQ(log_.Matching({"pc10."}), (std::vector<std::string>{"pc10.SetEncodedFrameObserver local-1",
                                                                "pc10.RequestKeyFrame local-1"}));
  client_->RequestKeyFrame(std::make_shared<FakeLocalStream>("other", 1));
  EXPECT_TRUE(Logged("Cannot find pc channel by stream id, id=other"));
  // This stream has the published id "local-1", but the last constructor argument makes it fail
  // the media stream check. The id alone is therefore not enough to reach the channel.
  client_->SetEncodedFrameObserver(std::make_shared<FakeLocalStream>("local-1", 1, 1, false), nullptr);
  EXPECT_TRUE(Logged("media stream cannot be nullptr"));
  client_->RequestKeyFrame(nullptr);
  EXPECT_TRUE(Logged("Local stream cannot be nullptr."));
  // The count remains at the two calls made at the start, so none of the four refused calls
  // reached the channel.
  EXPECT_EQ(log_.Count("pc10."), 2u);
}

// ---- Volume gain and VAD notifier ----------------------------------------------------------------

TEST_F(StreamControlsTest, VolumeGainRangeAndStorage) {
  // Two things must be in place for a gain to be applied: the channel has to carry an audio SSRC,
  // and the transport has to know a stream with that SSRC.
  AddChannel(true, "sub-1", "remote-1", 1111);
  transport_->AddStream(1111);
  struct Case {
    float gain;
    int32_t result;
  } cases[] = {{0.0f, 0},
               {1.0f, 0},
               {0.5f, 0},
               {1.01f, -1},
               {-0.01f, -1},
               {-1.0f, -1},
               {std::numeric_limits<float>::quiet_NaN(), -1}};
  // The accepted gains come first for a reason: they create the map entry that at() reads below,
  // which would throw if a refused gain ran first. NaN has its own case because it compares false
  // with every bound, so a check written as "below 0 or above 1" would let it through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    sink_->Reset();
    log_.Clear();
    // -5 lies outside the accepted range, so it marks "no entry yet" and cannot be mistaken for a
    // stored gain.
    float stored_before = -5;
    OnSdk([&] {
      auto it = client_->stream_volume_gains().find("sub-1");
      if (it != client_->stream_volume_gains().end()) stored_before = it->second;
    });
    EXPECT_EQ(client_->SetStreamVolumeGain("sub-1", c.gain), c.result);
    float stored = -5;
    OnSdk([&] { stored = client_->stream_volume_gains().at("sub-1"); });
    if (c.result == 0) {
      EXPECT_EQ(stored, c.gain);
      EXPECT_EQ(log_.Matching({"audio.SetVolumeGain"}),
                std::vector<std::string>{"audio.SetVolumeGain 1111 " + std::to_string(c.gain) + " worker:1"});
      // The stream is looked up once, and on the worker thread like the gain itself.
      EXPECT_EQ(log_.Count("audio.FindSendingStream 1111 worker:1"), 1u);
    } else {
      EXPECT_TRUE(Logged("SetStreamVolumeGain: gain out of range"));
      EXPECT_EQ(stored, stored_before) << "a refused gain stores nothing";
      EXPECT_TRUE(log_.Matching({"audio."}).empty());
    }
  }
}

// The three failures stop at successive steps: no channel, a channel without an SSRC, and an SSRC
// the transport does not know. The last two happen after the gain is stored, so a result of -1
// does not mean that nothing was kept.
TEST_F(StreamControlsTest, VolumeGainFailuresAndTheSelectivePath) {
  AddChannel(true, "no-ssrc", "remote-1", 0);
  AddChannel(true, "unknown-ssrc", "remote-2", 2222);
  EXPECT_EQ(client_->SetStreamVolumeGain("nope", 0.5f), -1);
  EXPECT_TRUE(Logged("SetStreamVolumeGain: ConferencePeerConnection not found"));
  EXPECT_EQ(client_->SetStreamVolumeGain("no-ssrc", 0.25f), -1);
  EXPECT_TRUE(Logged("SetStreamVolumeGain: Audioreceive stream not found"));
  EXPECT_EQ(client_->SetStreamVolumeGain("unknown-ssrc", 0.75f), -1);
  EXPECT_TRUE(Logged("SetStreamVolumeGain: stream not found"));
  OnSdk([&] {
    // Stored for the recovery after a re-offer even when not applied.
    EXPECT_EQ(client_->stream_volume_gains(), (std::map<std::string, float>{{"no-ssrc", 0.25f}, {"unknown-ssrc", 0.75f}}));
  });

  // Selective audio in use: applied through the channel on the worker thread.
  client_->DestroyClient();
  EnableAudioSfu();
  Join(R"({"id":"me","user":"u","role":"r","room":{"id":"r","audioSelectiveEnableV1":true}})");
  WithConfig([](vela::media::MvxConfig& c) { c.audio_sfu_config_.support_simultaneous_interpretation = true; });
  // The SSRC is 0, which failed above for "no-ssrc". Here the call succeeds, because the selective
  // path goes through the channel and does not need a receive stream.
  auto selective = AddChannel(true, "sel", "remote-3", 0);
  selective->selective = true;
  log_.Clear();
  EXPECT_EQ(client_->SetStreamVolumeGain("sel", 0.5f), 0);
  // Matching both prefixes also proves that the audio engine got no call of its own. The number is
  // read from the channel, since two were added before it.
  EXPECT_EQ(log_.Matching({"pc", "audio."}),
            std::vector<std::string>{"pc" + std::to_string(selective->number) +
                                     ".SetSelectiveOutputVolume 0 0.500000 worker:1"});
}

// A user's playout gain reaches each subscription of that user's audio, and
// her audio subscribed later takes it when its subscription succeeds; other
// users' audio keeps its gain. A gain outside 0..1 is refused and stores
// nothing; a user without an audio subscription keeps the gain for later.
TEST_F(StreamControlsTest, UserVolumeGainReachesEverySubscriptionOfThatUsersAudio) {
  // Rejoins with a roster, because gains are set by user id while streams name their owner by
  // participant id. "alice" must be resolved through participant "pa", and "carol" through "pc".
  client_->DestroyClient();
  Join(R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"r","participants":[)"
       R"({"id":"pa","user":"alice","role":"presenter"},{"id":"pc","user":"carol","role":"presenter"}]}})");
  AddStream("alice-cam", "pa");
  AddStream("alice-scr", "pa", "screen-cast");
  AddStream("carol-cam", "pc");
  // Subscribes `stream_id` and answers it with session `session` on `ssrc`;
  // the subscriptions live to the end of the test.
  std::deque<ObjectOutcome> outcomes;
  // An ASSERT inside a lambda leaves just the lambda, so the calls below are wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. The outcomes sit in a deque because growing
  // it at the end leaves earlier elements in place.
  auto subscribe = [&](const std::string& stream_id, const std::string& session, uint32_t ssrc) {
    ObjectOutcome& outcome = outcomes.emplace_back();
    const size_t before = channels_.size();
    client_->Subscribe(Remote(stream_id), outcome.Subscribed(), outcome.Failure());
    ASSERT_EQ(channels_.size(), before + 1);
    std::shared_ptr<FakeConferenceChannel> channel = channels_.back();
    transport_->AddStream(ssrc);
    // The order matters: the transport already knows the SSRC, and the channel gets its session id
    // and SSRC before on_session reports success. That success is when a kept gain is applied, and
    // it needs all three.
    OnSdk([&] {
      channel->session_id = session;
      channel->audio_ssrc = ssrc;
      channel->on_session(session);
    });
    Flush();
    EXPECT_EQ(outcome.successes, 1);
  };
  auto gains = [&] {
    std::map<std::string, float> out;
    OnSdk([&] { out = client_->user_volume_gains(); });
    return out;
  };
  // Formats a gain as the log does, with six decimals, so 0.5 becomes "0.500000".
  auto set = [&](float gain) { return std::to_string(gain); };

  // Nothing of hers subscribed yet: kept.
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("alice", 0.5f), -1);
  // The call answered -1 because there was nothing to apply the gain to, yet the value is kept.
  // Callers cannot read -1 as "discarded".
  EXPECT_EQ(gains(), (std::map<std::string, float>{{"alice", 0.5f}}));
  EXPECT_TRUE(log_.Matching({"audio.SetVolumeGain"}).empty());

  log_.Clear();
  ASSERT_NO_FATAL_FAILURE(subscribe("alice-cam", "s-alice-cam", 1111));
  ASSERT_NO_FATAL_FAILURE(subscribe("carol-cam", "s-carol-cam", 3333));
  EXPECT_EQ(log_.Matching({"audio.SetVolumeGain"}),
            std::vector<std::string>{"audio.SetVolumeGain 1111 " + set(0.5f) + " worker:1"})
      << "the kept gain on her subscription only";

  ASSERT_NO_FATAL_FAILURE(subscribe("alice-scr", "s-alice-scr", 2222));
  // "kept" is the gain the client holds after the call. After 1.0 is accepted, the three refused
  // values must leave 1.0 in place until 0.25 replaces it.
  const struct {
    float gain;
    int32_t result;
    std::vector<std::string> applied;
    float kept;
  } cases[] = {
      {0.0f, 0, {"audio.SetVolumeGain 1111 " + set(0.0f) + " worker:1", "audio.SetVolumeGain 2222 " + set(0.0f) + " worker:1"}, 0.0f},
      {1.0f, 0, {"audio.SetVolumeGain 1111 " + set(1.0f) + " worker:1", "audio.SetVolumeGain 2222 " + set(1.0f) + " worker:1"}, 1.0f},
      {1.5f, -1, {}, 1.0f},
      {-0.25f, -1, {}, 1.0f},
      {std::numeric_limits<float>::quiet_NaN(), -1, {}, 1.0f},
      {0.25f, 0, {"audio.SetVolumeGain 1111 " + set(0.25f) + " worker:1", "audio.SetVolumeGain 2222 " + set(0.25f) + " worker:1"}, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    log_.Clear();
    EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("alice", c.gain), c.result);
    std::vector<std::string> applied = log_.Matching({"audio.SetVolumeGain"});
    // The order in which her two subscriptions are served is not part of the contract, so the
    // entries are sorted. SSRC 1111 then comes before 2222, as in the table.
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(gains().at("alice"), c.kept);
    if (c.result != 0) {
      EXPECT_TRUE(Logged("SetRemoteAudioSourceVolumeGain: volume gain out of range"));
    }
  }
  // Nobody's audio of that name: kept, nothing applied.
  log_.Clear();
  // The user id is not checked against the roster: the gain of an unknown user is stored as well,
  // with the same -1.
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("nobody", 0.5f), -1);
  EXPECT_TRUE(log_.Matching({"audio.SetVolumeGain"}).empty());
  EXPECT_EQ(gains().count("nobody"), 1u);

  client_->DestroyClient();
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("alice", 0.5f), -1);
}

// The failures follow the same steps as for the volume gain, but the storage differs. A channel
// without an SSRC stores nothing here, while one whose SSRC is unknown to the transport does, so
// the flag is stored between those two checks.
TEST_F(StreamControlsTest, VadNotifier) {
  AddChannel(true, "sub-1", "remote-1", 1111);
  AddChannel(true, "no-ssrc", "remote-2", 0);
  AddChannel(true, "unknown-ssrc", "remote-3", 3333);
  transport_->AddStream(1111);
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("sub-1", true), 0);
  EXPECT_EQ(log_.Matching({"audio.EnableVadChangedNotifier"}),
            std::vector<std::string>{"audio.EnableVadChangedNotifier sub-1 1 worker:1"});
  EXPECT_TRUE(Logged("EnableStreamVadChangedNotifier, session id: sub-1 enable: 1"));
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("nope", true), -1);
  EXPECT_TRUE(Logged("EnableStreamVadChangedNotifier: ConferencePeerConnection not found"));
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("no-ssrc", true), -1);
  EXPECT_TRUE(Logged("EnableStreamVadChangedNotifier: Audioreceive stream not found"));
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("unknown-ssrc", false), -1);
  EXPECT_TRUE(Logged("EnableStreamVadChangedNotifier: stream not found"));
  OnSdk([&] {
    EXPECT_EQ(client_->vad_notifier_enabled(), (std::map<std::string, bool>{{"sub-1", true}, {"unknown-ssrc", false}}));
  });
}

// Channel and stream are both set up so that the calls would succeed on a live client. The -1
// therefore comes from the destroyed state, and the audio engine must not be reached.
TEST_F(StreamControlsTest, AudioCallsAfterDestroyAnswerMinusOne) {
  AddChannel(true, "sub-1", "remote-1", 1111);
  transport_->AddStream(1111);
  client_->DestroyClient();
  EXPECT_EQ(client_->SetStreamVolumeGain("sub-1", 0.5f), -1);
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("sub-1", true), -1);
  EXPECT_TRUE(log_.Matching({"audio."}).empty());
}

// ---- Super-resolution ----------------------------------------------------------------------------

TEST_F(StreamControlsTest, SuperResolutionSettingsPerStreamType) {
  // The stream type decides which part of the settings a call changes, so there is one stream of
  // each type: camera, screen-cast and mixed.
  AddStream("cam", "p1", "camera");
  AddStream("scr", "p2", "screen-cast");
  sio::message::ptr mixed = Tree(
      R"({"id":"mix","type":"mixed","info":{"label":"common"},"media":{"audio":{"format":{"codec":"opus"}}}})");
  OnSdk([&] { client_->ParseStreamInfo(mixed, true); });
  auto cam = AddChannel(true, "s-cam", "cam");
  auto scr = AddChannel(true, "s-scr", "scr");
  auto mix = AddChannel(true, "s-mix", "mix");
  using Part = SuperResolutionSettings::Part;
  struct Case {
    const char* name;
    std::shared_ptr<FakeConferenceChannel> channel;
    VideoSuperResolutionConfig config;
    SuperResolutionSettings expected;
  } cases[] = {
      {"camera on, not degraded", cam, {true, "m1", 0}, {Part{true, "m1", true}, Part{}, false}},
      {"screen on, degraded", scr, {true, "m2", 1}, {Part{true, "m1", true}, Part{true, "m2", false}, true}},
      {"camera degrade mode 2 switches off", cam, {true, "m3", 2}, {Part{false, "m3", true}, Part{true, "m2", false}, false}},
      {"screen empty model switches off", scr, {true, "", 0}, {Part{false, "m3", true}, Part{false, "", true}, true}},
      {"mixed stream: unchanged", mix, {true, "m9", 0}, {Part{false, "m3", true}, Part{false, "", true}, true}},
  };
  // The cases build on each other and must keep their order, since the client carries the settings
  // from call to call. The screen call in case two still holds the camera part with "m1" from case
  // one. In case three, mode 2 switches the camera part off but leaves the screen part at "m2".
  // The last flag is true after a screen call and false after a camera call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.channel->super_resolution.size();
    OnSdk([&] { client_->SetVideoSuperResolutionConfig(c.channel->session_id, c.config); });
    // The settings are sent to the channel on every call for a known session, even for the mixed
    // stream, which leaves their content as it was.
    ASSERT_EQ(c.channel->super_resolution.size(), before + 1);
    EXPECT_EQ(c.channel->super_resolution.back(), c.expected);
  }
  OnSdk([&] { client_->SetVideoSuperResolutionConfig("nope", {true, "m", 0}); });
  EXPECT_TRUE(Logged("Cannot find PeerConnectionChannel for specific session, session id:nope"));
}

// ---- Observers and lookups ----------------------------------------------------------------------

TEST_F(StreamControlsTest, StreamObserversAreKeptOnceAndExpiredOnesDropped) {
  // The client must not keep observers alive. "gone" is released by the test between the two
  // counts, without being removed, and has to disappear from the list.
  auto first = std::make_shared<RecordingStreamObserver>(&log_, "first");
  auto gone = std::make_shared<RecordingStreamObserver>(&log_, "gone");
  auto second = std::make_shared<RecordingStreamObserver>(&log_, "second");
  size_t count = 0;
  OnSdk([&] {
    client_->AddStreamObserver(first);
    client_->AddStreamObserver(first);
    client_->AddStreamObserver(gone);
    client_->AddStreamObserver(second);
    count = client_->stream_observer_count();
  });
  // Four adds give three entries, because adding "first" twice counts once.
  EXPECT_EQ(count, 3u);
  gone.reset();
  OnSdk([&] {
    client_->RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver>(second));
    count = client_->stream_observer_count();
  });
  // Removing "second" also clears out the expired "gone", so the count falls from 3 to 1 with a
  // single remove call.
  EXPECT_EQ(count, 1u);
}

TEST_F(StreamControlsTest, ConnectedChannelAndScreenStreamLookups) {
  bool connected = false;
  OnSdk([&] { connected = client_->HasConnectedChannel(); });
  // With both lists empty there is no channel that lacks a connection, and the answer is true.
  // Once channels exist, at least one has to be connected.
  EXPECT_TRUE(connected) << "no channel at all";

  auto camera = std::make_shared<FakeLocalStream>("cam", 1, 1);
  auto screen = std::make_shared<FakeLocalStream>("scr", 1, kSourceKindScreenCast);
  // The camera channel is added before the screen channel in both lists, so a lookup that just
  // took the first entry would return the wrong stream.
  auto pub_cam = AddChannel(false, "p1", "cam");
  pub_cam->local = camera;
  auto pub_scr = AddChannel(false, "p2", "scr");
  pub_scr->local = screen;
  AddStream("remote-scr", "alice", "screen-cast");
  AddStream("remote-cam", "alice", "camera");
  auto sub_cam = AddChannel(true, "s1", "remote-cam");
  sub_cam->remote = Remote("remote-cam");
  auto sub_scr = AddChannel(true, "s2", "remote-scr");
  sub_scr->remote = Remote("remote-scr");

  OnSdk([&] {
    EXPECT_FALSE(client_->HasConnectedChannel());
    EXPECT_EQ(client_->GetPublishedScreenStream(), screen);
    EXPECT_EQ(client_->GetSubscribedScreenStream("alice"), Remote("remote-scr"));
    // A subscribed screen stream exists, but it belongs to "alice". The lookup must match the
    // owner too, and gives null when it finds none.
    EXPECT_EQ(client_->GetSubscribedScreenStream("bob"), nullptr);
  });
  // One connected channel out of four is enough to turn the answer to true.
  pub_cam->connected = true;
  OnSdk([&] { EXPECT_TRUE(client_->HasConnectedChannel()); });
}

}  // namespace
}  // namespace zuv::conference
