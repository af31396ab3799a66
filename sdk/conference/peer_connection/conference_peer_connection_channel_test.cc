// Construction, destruction and the small helpers of the conference channel,
// the callback wrapper, and the rule that every operation ends exactly once
// and nothing reaches the client after the channel is released.
#include <gtest/gtest.h>

#include "api/notifier.h"
#include "rtc_base/ref_counted_object.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"

namespace zuv::conference::pc_test {
namespace {

// Drives conference channels against a signalling double that records requests, so a case decides
// when and how the server answers. Operations start on the SDK thread, and their results come back
// as recorded requests, Outcome entries or observer errors that the test thread waits for. A full
// publish runs in the order publish request, Accept, soac offer, answer, ready message, success
// message, and cases stop or break off at different steps to reach other ends. The fixture keeps a
// reference to the channels it makes, so cases about destruction clear channels_ before they drop
// their own. Two cases exercise the callback wrapper alone, without a channel.
class ChannelLifecycleTest : public ConferenceChannelTest {};

// An audio track in a chosen state.
class StateTrack : public webrtc::Notifier<webrtc::AudioTrackInterface> {
 public:
  StateTrack(std::string id, TrackState state) : id_(std::move(id)), state_(state) {}
  std::string kind() const override { return kAudioKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return true; }
  bool set_enabled(bool) override { return true; }
  // Fixed at construction, so a row can place an ended track in a stream without having to stop a
  // real source.
  TrackState state() const override { return state_; }
  webrtc::AudioSourceInterface* GetSource() const override { return nullptr; }
  void AddSink(webrtc::AudioTrackSinkInterface*) override {}
  void RemoveSink(webrtc::AudioTrackSinkInterface*) override {}

 private:
  const std::string id_;
  const TrackState state_;
};

TEST_F(ChannelLifecycleTest, IsMediaStreamEndedLooksForOneLiveTrack) {
  using State = webrtc::MediaStreamTrackInterface::TrackState;
  struct Row {
    const char* name;
    std::vector<State> audio;
    bool video_live;  // plus one live video track
    // True when the stream holds no live track, so a stream without tracks counts as ended. The
    // last row puts the ended track before the live one, so a check that looked at the first track
    // alone would fail.
    bool ended;
  } rows[] = {
      {"no track", {}, false, true},
      {"one ended audio", {State::kEnded}, false, true},
      {"ended audio, live video", {State::kEnded}, true, false},
      {"live audio", {State::kEnded, State::kLive}, false, false},
  };
  auto channel = MakeChannel();
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto media = factory_->CreateLocalMediaStream("ended-" + std::to_string(++serial));
    for (State state : row.audio) {
      // The serial keeps ids apart, because a media stream refuses a second track with an id it
      // already holds. The last row builds stream ended-6 with tracks a-7 and a-8; with equal ids
      // its live track would be left out.
      rtc::scoped_refptr<webrtc::AudioTrackInterface> track = 
          rtc::make_ref_counted<StateTrack>("a-" + std::to_string(++serial), state);
      media->AddTrack(track);
    }
    if (row.video_live) {
      // The source is not started: the row depends on the state of the video track, not on frames
      // arriving.
      auto source = vela::media::SyntheticVideoSource::Create(64, 48, 5);
      media->AddTrack(factory_->CreateLocalVideoTrack("v-" + std::to_string(serial), source.get()));
    }
    EXPECT_EQ(OnSdk([&] { return channel->IsMediaStreamEnded(media.get()); }), row.ended);
  }
}

TEST_F(ChannelLifecycleTest, CheckNullPointer) {
  auto channel = MakeChannel();
  Outcome outcome;
  int calls = 0;
  OnSdk([&] {
    // The pointer is passed as an integer: 1 passes and leaves the failure callback alone, 0
    // fails. The second call shows that a failed check must also cope with having no callback to
    // report to.
    EXPECT_TRUE(channel->CheckNullPointer(1, outcome.failure()));
    EXPECT_FALSE(channel->CheckNullPointer(0, nullptr));
    EXPECT_FALSE(channel->CheckNullPointer(0, [&](ExceptionPtr e) {
      ++calls;
      EXPECT_EQ(int32_t(e->Type()), 3001);
      EXPECT_EQ(e->Message(), "Nullptr is not allowed.");
    }));
  });
  // Nothing waits before this check, so the failure callback has to run inside CheckNullPointer
  // and not as a later task. That is also why a plain int is enough for the counter.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(outcome.size(), 0u);
}

TEST_F(ChannelLifecycleTest, SessionIdIsKeptWithoutStatisticsChannel) {
  auto channel = MakeChannel();
  OnSdk([&] {
    channel->SetSessionId("s-42");
    EXPECT_EQ(channel->GetSessionId(), "s-42");
    EXPECT_EQ(channel->GetSubStreamId(), "");
  });
}

// Destruction from every place a client may drop its last reference: the
// cleanup withdraws a live session once and sends nothing else.
TEST_F(ChannelLifecycleTest, DestructionWithdrawsTheSessionOnce) {
  struct Row {
    const char* name;
    bool publish;
    bool accept;
    bool unpublish_first;
    bool on_sdk_thread;
    // Expected total for the row, an explicit Unpublish included. In the last row the 1 is the
    // explicit call, so destruction must add none.
    size_t unpublishes;
  } rows[] = {
      {"never used", false, false, false, false, 0},
      {"publishing, released off the SDK thread", true, true, false, false, 1},
      {"publishing, released on the SDK thread", true, true, false, true, 1},
      {"publishing without session", true, false, false, false, 0},
      {"already unpublished", true, true, true, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh recorder starts the row's counts at zero. It has to be in place before MakeChannel,
    // which hands the current signaling_ to the new channel.
    signaling_ = std::make_shared<RecordingSignalingChannel>();
    auto channel = MakeChannel();
    // Drops the fixture's reference; otherwise the reset further down would not destroy the
    // channel and no withdrawal would be sent.
    channels_.clear();
    if (row.publish) {
      OnSdk([&] { channel->Publish(MakeLocalStream("s1"), nullptr, nullptr); });
      ASSERT_TRUE(signaling_->WaitFor("publish"));
    }
    if (row.accept) {
      signaling_->Accept("publish", "pub-1");
      // The offer follows the acceptance, so once it is recorded the channel has taken in session
      // pub-1 and has something to withdraw.
      ASSERT_TRUE(signaling_->WaitFor("soac"));
    }
    if (row.unpublish_first) OnSdk([&] { channel->Unpublish("pub-1", nullptr, nullptr); });
    if (row.on_sdk_thread) {
      OnSdk([&] { channel.reset(); });
    } else {
      channel.reset();
    }
    // A task of the channel may hold it a moment longer; then it goes there.
    signaling_->WaitFor("unpublish", std::max<size_t>(row.unpublishes, 1), row.unpublishes ? 3000 : 200);
    // A row expecting 0 waits for one request that should not come and uses up its 200 ms, which
    // gives a stray one time to show. A row expecting 1 goes on as soon as it is recorded, within
    // 3000 ms.
    EXPECT_EQ(signaling_->count("unpublish"), row.unpublishes);
    for (const auto& r : signaling_->requests("unpublish")) EXPECT_EQ(r.id, "pub-1");
    EXPECT_EQ(signaling_->count("unsubscribe"), 0u);
  }
}

// An engine notification may hold the last reference: the release there
// never waits for the SDK thread (which may be waiting for that engine
// thread), and the session is still withdrawn once, on the SDK thread.
TEST_F(ChannelLifecycleTest, ReleasedOnAnEngineThreadWithoutWaiting) {
  for (const char* where : {"signaling", "network"}) {
    SCOPED_TRACE(where);
    signaling_ = std::make_shared<RecordingSignalingChannel>();
    auto channel = MakeChannel();
    channels_.clear();
    OnSdk([&] { channel->Publish(MakeLocalStream("s1"), nullptr, nullptr); });
    ASSERT_TRUE(signaling_->WaitFor("publish"));
    signaling_->Accept("publish", "pub-1");
    ASSERT_TRUE(signaling_->WaitFor("soac"));
    std::atomic<bool> sdk_blocked{true};
    std::atomic<bool> sdk_busy{false};
    std::atomic<bool> released{false};
    // Occupies the SDK thread until sdk_blocked is cleared. A release that waited for that thread
    // could not finish in the meantime, and a teardown posted to it cannot run yet.
    zuv::base::SdkThread::Post(RTC_FROM_HERE, [&] {
      sdk_busy = true;
      while (sdk_blocked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // No task of the channel runs (and holds it) from here on.
    ASSERT_TRUE(WaitFor([&] { return sdk_busy.load(); }));
    rtc::Thread* thread =
        std::string(where) == "signaling" ? factory_->signaling_thread() : factory_->network_thread();
    // The reference is moved into the task, so the test thread keeps none and the engine thread
    // drops the last one. released is set after reset returns, so it stays false for as long as
    // the destructor blocks.
    thread->PostTask([held = std::move(channel), &released]() mutable {
      held.reset();
      released = true;
    });
    // Returned while the SDK thread is still busy.
    ASSERT_TRUE(WaitFor([&] { return released.load(); }, 3000));
    // The withdrawal belongs on the SDK thread, which is still occupied, so a request recorded by
    // now would have been sent from the wrong thread.
    EXPECT_EQ(signaling_->count("unpublish"), 0u);
    sdk_blocked = false;
    ASSERT_TRUE(signaling_->WaitFor("unpublish", 1, 3000));
    EXPECT_EQ(signaling_->Get("unpublish").id, "pub-1");
    // Leaves time for a second withdrawal to arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(signaling_->count("unpublish"), 1u);
  }
}

TEST_F(ChannelLifecycleTest, DestructionWithdrawsASubscription) {
  auto channel = MakeChannel();
  channels_.clear();
  auto stream = std::make_shared<TestRemoteStream>("r1");
  OnSdk([&] { channel->Subscribe(stream, {}, nullptr, nullptr); });
  ASSERT_TRUE(signaling_->WaitFor("subscribe"));
  signaling_->Accept("subscribe", "sub-1");
  ASSERT_TRUE(signaling_->WaitFor("soac"));
  channel.reset();
  // The result is not used, because the ASSERT on the count reports a missing request as well.
  signaling_->WaitFor("unsubscribe", 1, 3000);
  ASSERT_EQ(signaling_->count("unsubscribe"), 1u);
  EXPECT_EQ(signaling_->Get("unsubscribe").id, "sub-1");
}

TEST_F(ChannelLifecycleTest, ObserversArePrunedAndNotDuplicated) {
  auto channel = MakeChannel();
  auto stream = MakeLocalStream("s1");
  Outcome outcome;
  PublishAndAnswer(channel, stream, outcome);
  auto live = std::make_shared<CountingObserver>();
  auto gone = std::make_shared<CountingObserver>();
  OnSdk([&] {
    channel->AddObserver(gone);
    channel->AddObserver(live);
    // Registered twice on purpose: the single error expected below shows that the second
    // registration is ignored.
    channel->AddObserver(live);
  });
  // Destroys the observer between its registration and the error. This works only if the channel
  // holds observers weakly, and the channel then has to pass over the expired entry.
  gone.reset();
  OnSdk([&] { channel->OnStreamError("MCU reported an error was occurred for certain stream."); });
  ASSERT_TRUE(WaitFor([&] { return !live->errors().empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto errors = live->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 3001);
  EXPECT_EQ(errors[0].stream, stream);
  // A stream error also withdraws the published session, and does so once.
  EXPECT_EQ(signaling_->count("unpublish"), 1u);
}

// The SDK's own stream classes: the publish request reads the local
// stream's attributes, auto-mix and source parameters; the subscription
// attaches the received media to the remote stream.
TEST_F(ChannelLifecycleTest, SdkStreamsAreReadAndFed) {
  auto holder = std::make_shared<zuv::base::MvxConfigHolder>(std::make_shared<vela::media::MvxConfig>());
  // Only the media stream is taken from the test stream. Its video source stays in sources_ and
  // runs until TearDown stops it.
  auto media = MakeLocalStream("unused")->MediaStream();
  zuv::base::CustomizedStreamParameters parameters;
  parameters.width = 640;
  parameters.height = 480;
  parameters.fps = 24;
  auto local = zuv::base::LocalStreamImpl::Create(parameters, media, {1, 1}, factory_, holder);
  ASSERT_TRUE(local);
  local->SetAttributes({{"mirror", "1"}, {"name", "cam"}});
  local->EnableAudioAutoMix(true);
  auto publisher = MakeChannel();
  Outcome published;
  OnSdk([&] { publisher->Publish(local, published.session_success(), published.failure()); });
  ASSERT_TRUE(signaling_->WaitFor("publish"));
  const auto request = signaling_->Get("publish").message;
  // The attribute was set as the string "1" but has to travel as a boolean, while name stays a
  // string. BoolAt yields nothing for other message types, so an unconverted value fails here.
  EXPECT_EQ(BoolAt(request, "attributes/mirror"), true);
  EXPECT_EQ(StringAt(request, "attributes/name"), "cam");
  EXPECT_TRUE(At(request, "media/audio/autoMix"));
  EXPECT_EQ(IntAt(request, "media/video/parameters/resolution/width"), 640);
  EXPECT_EQ(IntAt(request, "media/video/parameters/framerate"), 24);
  // Statistics are looked up by the media stream's id, not by the session id. The text joins the
  // audio and video kinds, the auto-mix setting and the size, so 640 and 480 appear as 640*480.
  EXPECT_EQ(StatsDescription(media->id()), "audio:mic/audio:autoMix-common/video:camera/resolution:640*480/");

  auto remote = zuv::base::RemoteStreamImpl::Create("remote-1", "owner-1", {}, {}, 0, 1, factory_, holder);
  ASSERT_TRUE(remote);
  remote->SetHasAudio(true);
  remote->SetHasVideo(true);
  auto subscriber = MakeChannel();
  Outcome subscribed;
  OnSdk([&] { subscriber->Subscribe(remote, {}, subscribed.session_success(), subscribed.failure()); });
  ASSERT_TRUE(signaling_->WaitFor("subscribe"));
  signaling_->Accept("subscribe", "sub-1");
  ASSERT_TRUE(signaling_->WaitFor("soac"));
  auto far = MakeLocalStream("far");
  // The answering side sends far's tracks, which gives the remote stream the one audio and one
  // video track counted below.
  subscriber->OnSignalingMessage(AnswerMessage(Answer(signaling_->LastOfferSdp(), far->MediaStream())));
  subscriber->OnReadyMessage();
  subscriber->OnSignalingMessage(sio::string_message::create("success"));
  // Only waits for the outcome, so the media stream is read after the subscription has completed.
  EXPECT_TRUE(subscribed.Only().success);
  ASSERT_TRUE(remote->MediaStream());
  EXPECT_EQ(remote->MediaStream()->GetVideoTracks().size(), 1u);
  EXPECT_EQ(remote->MediaStream()->GetAudioTracks().size(), 1u);
}

TEST(WrapCallbackTest, RunsOnceLaterOnTheSdkThread) {
  zuv::base::pc_test::SdkThreadRunning sdk;
  std::atomic<int> calls{0};
  std::atomic<bool> on_sdk{false};
  std::string seen;
  auto wrapped = WrapCallback(SessionCallback([&](const std::string& id) {
                                // Stored before the atomic counter is raised, so the test thread
                                // may read the string without a lock once it has seen calls above
                                // zero.
                                seen = id;
                                on_sdk = zuv::base::SdkThread::IsCurrent();
                                ++calls;
                              }),
                              "ConfPeerConnectionChannel::Test->OnSuccess");
  // Starts as true, so the check below fails unless the SDK task really stores its own reading.
  bool ran_inside = true;
  OnSdk([&] {
    wrapped("a");
    // Read in the same SDK task as the call, before a posted task can run. A wrapper that called
    // straight through would already have counted 1.
    ran_inside = calls > 0;
    wrapped("b");
  });
  wrapped("c");  // from another thread
  ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
  // Gives the calls with "b" and "c" time to show up. Just the first call may get through, so the
  // count stays 1 and the text stays "a".
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran_inside);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(on_sdk);
  EXPECT_EQ(seen, "a");
  // Move-only arguments travel too; an empty callback gives an empty wrapper.
  std::atomic<int> code{0};
  auto failure = WrapCallback(FailureCallback([&](ExceptionPtr e) { code = int32_t(e->Type()); }), "F");
  failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{4001}, "x"));
  ASSERT_TRUE(WaitFor([&] { return code != 0; }));
  EXPECT_EQ(code, 4001);
  // An empty result lets code that holds the wrapper keep testing it before calling, as it would
  // test the bare callback.
  EXPECT_FALSE(WrapCallback(FailureCallback(), "F"));
}

TEST(WrapCallbackTest, DroppedWithoutSdkThread) {
  std::atomic<int> calls{0};
  auto wrapped = WrapCallback(SuccessCallback([&] { ++calls; }), "W");
  wrapped();
  zuv::base::pc_test::SdkThreadRunning sdk;
  // The first call used the wrapper up although there was no thread to run it. So this one does
  // nothing either, and the earlier call is not made up for once the thread is running.
  wrapped();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 0);
}

// Many channels, each request driven to a different end: every outcome
// exactly once; released channels report nothing afterwards.
TEST_F(ChannelLifecycleTest, EveryRequestEndsOnceAndNothingAfterRelease) {
  enum class End { kSuccess, kRefused, kFailure, kNoAnswer, kNoReady, kBrokenAnswer, kReleased };
  const End ends[] = {End::kSuccess,  End::kRefused,      End::kFailure,  End::kNoAnswer,
                      End::kNoReady,  End::kBrokenAnswer, End::kReleased, End::kSuccess,
                      End::kReleased, End::kFailure};
  std::vector<Outcome> outcomes(std::size(ends));
  std::vector<std::shared_ptr<ConferencePeerConnectionChannel>> channels;
  for (size_t i = 0; i < std::size(ends); ++i) {
    // Watchdogs short enough for the no-answer and no-ready ends, long
    // enough for a loaded machine to answer the others within them.
    auto channel = MakeChannel(Configuration(), nullptr, {1500, 1500});
    channels.push_back(channel);
    OnSdk([&] { channel->Publish(MakeLocalStream("s" + std::to_string(i)), outcomes[i].session_success(),
                                 outcomes[i].failure()); });
  }
  // From here the vector holds the test's references, so resetting an element can release that
  // channel.
  channels_.clear();
  ASSERT_TRUE(signaling_->WaitFor("publish", std::size(ends)));
  for (size_t i = 0; i < std::size(ends); ++i) {
    const std::string id = "pub-" + std::to_string(i);
    if (ends[i] == End::kRefused) {
      // The i-th recorded publish is taken to be channel i's, which relies on requests going out
      // in the order of the Publish calls.
      signaling_->Refuse("publish", 3004, "refused", i);
      continue;
    }
    // Counted before the acceptance, so waiting for one more offer means that LastOfferSdp belongs
    // to this channel and not to the one before it.
    const size_t offers = signaling_->count("soac");
    signaling_->Accept("publish", id, i);
    ASSERT_TRUE(signaling_->WaitFor("soac", offers + 1));
    auto& channel = channels[i];
    switch (ends[i]) {
      case End::kSuccess:
        channel->OnSignalingMessage(AnswerMessage(Answer(signaling_->LastOfferSdp())));
        channel->OnReadyMessage();
        channel->OnSignalingMessage(sio::string_message::create("success"));
        // Arrives after the success and must not add a second outcome.
        channel->OnSignalingMessage(sio::string_message::create("failure"));
        break;
      case End::kFailure:
        channel->OnSignalingMessage(sio::string_message::create("failure"));
        channel->OnSignalingMessage(AnswerMessage("broken"));
        break;
      case End::kNoAnswer:
        break;
      case End::kNoReady:
        channel->OnSignalingMessage(AnswerMessage(Answer(signaling_->LastOfferSdp())));
        break;
      case End::kBrokenAnswer:
        channel->OnSignalingMessage(AnswerMessage("broken"));
        // A second unusable answer, 300 * 1024 = 307200 characters long. The first has already
        // ended the request, so this one must stay without effect.
        channel->OnSignalingMessage(AnswerMessage(std::string(300 * 1024, 'v')));
        break;
      case End::kReleased:
        // channel refers to the vector's element, so this drops the reference kept there while the
        // request is still open.
        channel.reset();
        break;
      case End::kRefused:
        break;
    }
  }
  // Every request not released ends, the watchdogs' last.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (size_t i = 0; i < std::size(ends); ++i) {
          // Released channels are left out because they report nothing; waiting for them would run
          // into the timeout.
          if (ends[i] != End::kReleased && outcomes[i].entries().empty()) return false;
        }
        return true;
      },
      10000));
  // Releasing the remaining channels must not add outcomes either, so the entries are counted
  // after this and a short pause.
  OnSdk([&] { channels.clear(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < std::size(ends); ++i) {
    SCOPED_TRACE(i);
    const auto entries = outcomes[i].entries();
    if (ends[i] == End::kReleased) {
      EXPECT_EQ(entries.size(), 0u);
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].on_sdk_thread);
    switch (ends[i]) {
      case End::kSuccess: EXPECT_TRUE(entries[0].success); break;
      case End::kRefused: EXPECT_EQ(entries[0].code, 3004); break;
      case End::kFailure: EXPECT_EQ(entries[0].code, 3001); break;
      // The two watchdogs report different codes: 5005 when no answer came, 5006 when an answer
      // came but the ready message did not.
      case End::kNoAnswer: EXPECT_EQ(entries[0].code, 5005); break;
      case End::kNoReady: EXPECT_EQ(entries[0].code, 5006); break;
      case End::kBrokenAnswer: EXPECT_EQ(entries[0].message, "Fail to set remote description."); break;
      case End::kReleased: break;
    }
  }
}

}  // namespace
}  // namespace zuv::conference::pc_test
