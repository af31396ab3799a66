// The one-peer-connection client's stream settings over the scripted
// channel: mute and unmute, stream gains and VAD notifiers on the media
// worker, their recovery, the by-user records (through a real dependency
// factory and its per-SSRC control), and the video and connection settings.
#include <cmath>
#include <limits>

#include "api/media_stream_track.h"
#include "gtest/gtest.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/pc_media_objects.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"
#include "sdk/conference/client/conference_pc_channel2_fake.h"

namespace zuv::conference::test {
namespace {

using Strings = std::vector<std::string>;
using vela::media::MvxConfig;
using zuv::base::RemoteAudioSourceConfig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The audio data observer's SSRC-to-user pairs ("ssrc uid").
class PairRecorder : public zuv::base::AudioDataObserver {
 public:
  // The registration calls answer 0 and keep nothing; what a test reads is the log filled by
  // AddRemoteAudioSourceSsrcUid, for example "601 u2".
  int32_t RegisterAudioDataObserver(int32_t, zuv::base::RawAudioDataObserver*) override { return 0; }
  int32_t UnRegisterAudioDataObserver(int32_t) override { return 0; }
  int32_t UpdateAudioDataObserverConfig(int32_t, int64_t, int32_t) override { return 0; }
  void AddRemoteAudioSourceSsrcUid(uint32_t ssrc, const std::string& uid) override {
    log.Add(std::to_string(ssrc) + " " + uid);
  }
  void RemoveRemoteAudioSourceSsrcUid(uint32_t) override {}
  CallLog log;
};

// Holds one client under two types, the scripted channels it makes and the configuration steps to
// replay. The usual order in a test is Configure, JoinOnePc, MakeChannels, then filling the fakes'
// id and SSRC tables, which decide which channel carries a stream.
class OnePcSettingsTest : public StreamsTestBase {
 protected:
  void SetUp() override {
    StreamsTestBase::SetUp();
    // Goes through Configure rather than WithConfig, so the one-connection switch becomes the
    // first entry of steps_ and is still set after a join has replaced the sections.
    Configure([](MvxConfig& c) {
      c.one_pc_config_v1_.enable = true;
      c.one_pc_config_v1_.track_pub_api = false;
    });
  }
  void TearDown() override {
    // The client is destroyed first, then both references to it are dropped, since client_ and
    // client2_ point to the same object. The fakes and the dependency factory outlive the client
    // and the base teardown, because both may still use them while they shut down.
    if (client_) client_->DestroyClient();
    client2_.reset();
    client_.reset();
    StreamsTestBase::TearDown();
    fakes_.clear();
    factory_.reset();
    // The maker is set for the whole process, not for one factory. Clearing it keeps a later test
    // from getting this test's recorder.
    zuv::base::SetAudioDataObserverMaker(nullptr);
  }
  // Applied now and again after the join (which replaces the sections).
  void Configure(std::function<void(MvxConfig&)> step) {
    // The step has to run before it is stored, since the move leaves `step` empty.
    WithConfig(step);
    steps_.push_back(std::move(step));
  }
  // Joins a one-PC client with `factory` as its dependency factory.
  void JoinOnePc(std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory = nullptr) {
    // Replaces the channel maker in the scripted services, joins, replays the configuration and
    // checks that the one-connection mode is on. An ASSERT in here ends this helper but not the
    // test that called it.
    ConferenceClientServices s = StreamServices();
    s.streams->make_onepc_channel = [this](const PeerConnectionChannelConfiguration& c,
                                           const std::shared_ptr<ConferenceClientStatistics>&,
                                           const std::shared_ptr<ConferenceSignalingChannelInterface>&,
                                           const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                           const MvxConfigPtr&) -> ConferencePcChannel2Ptr {
      // The name follows the order of creation: the channel made while fakes_ is empty is "first",
      // a later one "second". MakeChannels publishes before it subscribes, which makes "first" the
      // uplink and "second" the downlink in the expected log entries. A second join in one test
      // therefore has to clear fakes_ beforehand.
      auto fake = std::make_shared<FakeOnePcChannel>(fakes_.empty() ? "first" : "second", c, &log_);
      // The fake is given the transport's worker thread, so that its log entries can tell whether
      // a call came in on it ("worker:1").
      fake->worker = transport_->WorkerThread();
      fakes_.push_back(fake);
      return fake;
    };
    client2_ = ConferenceClientImpl2::CreateWithServices({}, std::move(factory), config_, nullptr, std::move(s));
    ASSERT_TRUE(client2_);
    // The shared helpers such as JoinAndAnswer work through client_; client2_ is the same object
    // with the accessors of the concrete class.
    client_ = client2_;
    Outcome outcome;
    JoinAndAnswer(R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})", &outcome);
    ASSERT_EQ(outcome.successes, 1);
    // The steps run in the order they were added, so a later step overrides an earlier one on the
    // same member. They have to be in place before OnMvxConfigReady, which is called on the SDK
    // thread and after which the mode is checked.
    for (const auto& step : steps_) WithConfig(step);
    OnSdk([&] { client2_->OnMvxConfigReady(); });
    ASSERT_TRUE(client2_->IsOnePcEnabled());
  }
  // Both channels made: the uplink by a publish of "seed", the downlink by
  // a subscribe of "r0"; neither is answered.
  void MakeChannels() {
    // The callbacks are empty because no test waits for these two requests to finish; they serve
    // to bring the channels into being.
    client_->Publish(FakeLocal("seed"), [](std::shared_ptr<ConferencePublication>) {}, [](ExceptionPtr) {});
    AddStream("r0", "p0");
    client_->Subscribe(Remote("r0"), [](std::shared_ptr<ConferenceSubscription>) {}, [](ExceptionPtr) {});
    // The channels come up asynchronously, so both are polled for. The log is cleared afterwards
    // to keep the calls made during the set-up out of a test's expectations.
    ASSERT_TRUE(WaitFor([&] { return Up() && Down(); }));
    log_.Clear();
  }
  // The downlink carries "R" (SSRC 1111, received), "silent" (no SSRC yet)
  // and "gone" (SSRC 2222, not received).
  void CarryAudioStreams() {
    JoinOnePc();
    MakeChannels();
    // The three ids stand for three stages. "R" has an SSRC and an engine stream, since 1111 is
    // also added to the transport; "gone" has an SSRC that the transport does not know; "silent"
    // is subscribed but has no entry in audio_ssrcs.
    Down()->subscribed_ids = {"R", "silent", "gone"};
    Down()->audio_ssrcs = {{"R", 1111}, {"gone", 2222}};
    transport_->AddStream(1111);
  }
  // A local stream of one audio track.
  static std::shared_ptr<zuv::base::LocalStream> FakeLocal(const std::string& id) {
    auto stream = std::make_shared<FakeLocalStream>(id, 0);
    // The track is named after the stream, so "seed" gets the audio track "seed-a".
    stream->MediaStream()->AddTrack(
        rtc::scoped_refptr<webrtc::AudioTrackInterface>(rtc::make_ref_counted<FakeAudioTrack>(id + "-a")));
    return stream;
  }
  std::shared_ptr<FakeOnePcChannel> Channel(bool uplink) {
    ConferencePcChannel2Ptr channel;
    // The client's channel pointers are read on the SDK thread. Before a channel exists the
    // pointer is null, and the cast of a null pointer is null as well, which is what lets
    // MakeChannels poll Up() and Down().
    OnSdk([&] { channel = uplink ? client2_->uplink_pcc() : client2_->downlink_pcc(); });
    return std::dynamic_pointer_cast<FakeOnePcChannel>(channel);
  }
  std::shared_ptr<FakeOnePcChannel> Up() { return Channel(true); }
  std::shared_ptr<FakeOnePcChannel> Down() { return Channel(false); }
  // The fakes' calls among `operations`, without the channel name.
  Strings Calls(const Strings& operations) {
    Strings out;
    for (const std::string& e : log_.Entries()) {
      for (const std::string& op : operations) {
        // The operation has to follow the dot directly but may be a prefix: "Pause" matches both
        // ".PauseAudio" and ".PauseVideo", but not ".SetStreamPaused". An entry that matched two
        // of the operations would be listed twice, so callers pass names of which none is a prefix
        // of another.
        if (e.find("." + op) != std::string::npos) out.push_back(e);
      }
    }
    return out;
  }
  std::map<std::string, float> Gains() {
    std::map<std::string, float> gains;
    // Copies the map on the SDK thread, so the caller compares a snapshot that later calls do not
    // change.
    OnSdk([&] { gains = client2_->stream_volume_gains(); });
    return gains;
  }
  std::map<std::string, bool> Notifiers() {
    std::map<std::string, bool> notifiers;
    OnSdk([&] { notifiers = client2_->vad_notifier_enabled(); });
    return notifiers;
  }
  // A participant `pid` of user `uid` with the stream `sid` carrying `ssrcs`.
  void AddUserStream(const std::string& pid, const std::string& uid, const std::string& sid,
                     const std::vector<uint32_t>& ssrcs) {
    // The user joins before the stream is added, so that the stream's owner `pid` can be resolved
    // to `uid`; the last check confirms it.
    sio::message::ptr user = Tree(R"({"id":")" + pid + R"(","user":")" + uid + R"(","role":"presenter"})");
    OnSdk([&] { client_->TriggerOnUserJoined(user, true); });
    AddStream(sid, pid);
    std::shared_ptr<RemoteStream> stream = Remote(sid);
    // This ends the helper alone; the calling test would run on with the stream absent.
    ASSERT_TRUE(stream) << sid;
    // The first list holds the audio SSRCs and the second the video ones, which stay empty here.
    OnSdk([&] { stream->SetSsrcs(ssrcs, {}); });
    ASSERT_EQ(stream->UserId(), uid);
  }
  // The record the per-SSRC control holds for `ssrc` ("none" when none).
  std::string SourceRecord(uint32_t ssrc) {
    std::optional<RemoteAudioSourceConfig> record;
    // The control is read on the factory's worker thread. The call blocks until the lambda is
    // done, which is why it may capture the local record by reference.
    factory_->worker_thread()->BlockingCall(
        [&] { record = factory_->remote_audio_source_control()->SourceConfig(ssrc); });
    if (!record) return "none";
    std::ostringstream text;
    // The stream's default formatting gives the texts the tests compare: true becomes 1, a gain of
    // 1.0 becomes "1" and 2.5 stays "2.5".
    text << "muted:" << record->muted << " gain:" << record->volume_gain;
    return text.str();
  }

  std::shared_ptr<ConferenceClientImpl2> client2_;
  // Keeps the channels alive beyond the client's own references, so a test can still answer a
  // request on them after the client has let go.
  std::vector<std::shared_ptr<FakeOnePcChannel>> fakes_;
  // The configuration steps in the order they were given, replayed by JoinOnePc after the join.
  std::vector<std::function<void(MvxConfig&)>> steps_;
  // Null unless a test creates a real factory; SourceRecord needs it.
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
};

// ---- Mute and unmute --------------------------------------------------------------------------

TEST_F(OnePcSettingsTest, MuteAndUnmuteKindsTable) {
  JoinOnePc();
  MakeChannels();
  // "L" is known to the uplink alone, "R" to the downlink alone and "both" to the two of them, so
  // the name in the logged call shows which channel was picked.
  Up()->published_ids = {"L", "both"};
  Down()->subscribed_ids = {"R", "both"};
  // Kind 1 is audio, 2 video and 3 both. A single kind goes to PauseAudio, PlayAudio, PauseVideo
  // or PlayVideo; kind 3 goes to SetStreamPaused with 1 for mute and 0 for unmute. The statistics
  // line repeats the id and the kind and ends in 1 for muted, 0 for unmuted.
  struct Case {
    bool mute;
    const char* session;
    int32_t kind;
    const char* call;  // empty: refused with 3001
    const char* stats;
  } cases[] = {
      {true, "R", 1, "second.PauseAudio R", "stats.OnStreamActiveChange R 1 1"},
      {true, "R", 2, "second.PauseVideo R", "stats.OnStreamActiveChange R 2 1"},
      {true, "L", 3, "first.SetStreamPaused 1 L", "stats.OnStreamActiveChange L 3 1"},
      {false, "L", 1, "first.PlayAudio L", "stats.OnStreamActiveChange L 1 0"},
      {false, "R", 2, "second.PlayVideo R", "stats.OnStreamActiveChange R 2 0"},
      {false, "R", 3, "second.SetStreamPaused 0 R", "stats.OnStreamActiveChange R 3 0"},
      // Carried by both channels: the downlink's.
      {true, "both", 1, "second.PauseAudio both", "stats.OnStreamActiveChange both 1 1"},
      {true, "R", 0, "", ""},
      {true, "R", 4, "", ""},
      {false, "L", 0, "", ""},
      {false, "L", 4, "", ""},
      {true, "nobody", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mute ? "mute " : "unmute ") + c.session + " " + std::to_string(c.kind));
    log_.Clear();
    Outcome outcome;
    SignalingRequestOptions options;
    options.values = {100, 200};
    options.count = 7;
    OnSdk([&] {
      // The cast lets 0 and 4 through, values next to the accepted range of 1 to 3, to show that
      // the client checks the kind itself.
      const TrackKind kind = static_cast<TrackKind>(c.kind);
      if (c.mute) {
        client_->Mute(c.session, kind, outcome.Success(), outcome.Failure(), options);
      } else {
        client_->Unmute(c.session, kind, outcome.Success(), outcome.Failure(), options);
      }
    });
    const Strings controls = Calls({"Pause", "Play", "SetStreamPaused"});
    // A refusal is answered later through the failure callback, hence the wait. It must leave no
    // trace: neither a channel call nor a statistics line.
    if (*c.call == '\0') {
      ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
      EXPECT_EQ(outcome.failures, 1);
      EXPECT_EQ(outcome.type, 3001);
      EXPECT_EQ(outcome.message, "Invalid session id or track kind.");
      EXPECT_TRUE(controls.empty());
      EXPECT_EQ(log_.Count("stats.OnStreamActiveChange"), 0u);
      continue;
    }
    // Both lines are already logged here although the channel has not answered yet: the change is
    // reported when the request is handed over, not when it succeeds.
    EXPECT_EQ(controls, Strings{c.call});
    EXPECT_EQ(log_.Matching({"stats.OnStreamActiveChange"}), Strings{c.stats});
    // The channel name that starts the expected call tells which fake holds the pending answer.
    std::shared_ptr<FakeOnePcChannel> channel = std::string(c.call).rfind("first", 0) == 0 ? Up() : Down();
    ASSERT_FALSE(channel->control_options.empty());
    // The request options must reach the channel unchanged, both the values and the count.
    EXPECT_EQ(channel->control_options.back().values, options.values);
    EXPECT_EQ(channel->control_options.back().count, 7);
    // The answer arrives once, on the SDK thread; a second one is dropped.
    OnSdk([&] { channel->control_success(); });
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    OnSdk([&] { channel->control_success(); });
    // Without the flush the count below could be read before a wrongly delivered second callback
    // had run.
    Flush();
    EXPECT_EQ(outcome.successes, 1);
    EXPECT_EQ(outcome.Total(), 1);
  }
}

TEST_F(OnePcSettingsTest, MuteTimesOutWith4001AndDropsTheLateAnswer) {
  JoinOnePc();
  MakeChannels();
  Down()->subscribed_ids = {"R"};
  // The fake leaves the request open, so the client's own timer has to end it. The success sent
  // afterwards must not turn the outcome around or add a second one.
  for (bool mute : {true, false}) {
    SCOPED_TRACE(mute ? "mute" : "unmute");
    Outcome outcome;
    OnSdk([&] {
      if (mute) {
        client_->Mute("R", TrackKind::kVideo, outcome.Success(), outcome.Failure(), {});
      } else {
        client_->Unmute("R", TrackKind::kVideo, outcome.Success(), outcome.Failure(), {});
      }
    });
    // The services' operation time-out is 200 ms.
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }, 3000));
    EXPECT_EQ(outcome.type, 4001);
    EXPECT_EQ(outcome.message, std::string(mute ? "mute" : "unmute") + " timeout.");
    OnSdk([&] { Down()->control_success(); });
    Flush();
    EXPECT_EQ(outcome.Total(), 1);
    EXPECT_EQ(outcome.successes, 0);
  }
}

TEST_F(OnePcSettingsTest, MuteOfflineAndAfterDestroyAnswerAsTheBaseDoes) {
  JoinOnePc();
  MakeChannels();
  Down()->subscribed_ids = {"R"};
  // A failure after DestroyClient is not delivered (the destroyed guard).
  Outcome late;
  OnSdk([&] { client_->Mute("R", TrackKind::kAudio, late.Success(), late.Failure(), {}); });
  // Taken before the client is destroyed, because the answer is sent through this channel
  // afterwards, when the client can no longer be asked for it.
  std::shared_ptr<FakeOnePcChannel> down = Down();
  client_->DestroyClient();
  OnSdk([&] { down->control_failure(MakeException(3003, "Could not find session_id")); });
  Flush();
  EXPECT_EQ(late.Total(), 0);
  // Offline: the connectivity check answers, nothing is sent.
  client_.reset();
  client2_.reset();
  // Clearing the list makes the next pair of channels "first" and "second" again. The
  // configuration needs no repeating, since steps_ still holds it.
  fakes_.clear();
  JoinOnePc();
  MakeChannels();
  Down()->subscribed_ids = {"R"};
  OnSdk([&] { client_->OnServerDisconnected("gone"); });
  // Cleared after the disconnection, so that the check for "Play" covers the unmute alone.
  log_.Clear();
  Outcome outcome;
  OnSdk([&] { client_->Unmute("R", TrackKind::kAudio, outcome.Success(), outcome.Failure(), {}); });
  ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
  EXPECT_EQ(outcome.message, "Conference server is not connected.");
  EXPECT_TRUE(Calls({"Play"}).empty());
}

// ---- Stream gains and VAD notifiers ---------------------------------------------------------

TEST_F(OnePcSettingsTest, StreamGainTable) {
  // A gain passes through several stages: the channel carrying the stream is looked up, the value
  // is checked, it is remembered, and then the SSRC and its engine stream are needed to apply it.
  // A failure in the first two leaves the map alone; a failure in the later ones returns -1 too
  // but keeps the value for a recovery.
  CarryAudioStreams();
  struct Case {
    const char* name;
    const char* stream;
    float gain;
    int32_t result;
    const char* engine;  // the engine call, empty for none
    std::optional<float> remembered;
  } cases[] = {
      {"half", "R", 0.5f, 0, "audio.SetVolumeGain 1111 0.500000 worker:1", 0.5f},
      {"one", "R", 1.0f, 0, "audio.SetVolumeGain 1111 1.000000 worker:1", 1.0f},
      {"zero", "R", 0.0f, 0, "audio.SetVolumeGain 1111 0.000000 worker:1", 0.0f},
      {"negative takes the default limit", "R", -5.0f, 0, "audio.SetVolumeGain 1111 0.100000 worker:1", 0.1f},
      {"above one", "R", 1.01f, -1, "", std::nullopt},
      {"NaN", "R", kNaN, -1, "", std::nullopt},
      {"+inf", "R", kInf, -1, "", std::nullopt},
      {"-inf", "R", -kInf, -1, "", std::nullopt},
      {"no channel", "nobody", 0.5f, -1, "", std::nullopt},
      {"no audio SSRC yet: remembered", "silent", 0.5f, -1, "", 0.5f},
      {"no engine stream: remembered", "gone", 0.25f, -1, "", 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a remembered value for its stream (the
    // entries are never removed: the cases use the order of the table).
    const std::map<std::string, float> before = Gains();
    log_.Clear();
    // Called straight from the test thread. The result is the engine's, so the call on the worker
    // has already been made when it returns and the log can be read without waiting.
    EXPECT_EQ(client_->SetStreamVolumeGain(c.stream, c.gain), c.result);
    const Strings engine = log_.Matching({"audio.SetVolumeGain"});
    EXPECT_EQ(engine, *c.engine ? Strings{c.engine} : Strings{});
    const std::map<std::string, float> after = Gains();
    if (c.remembered) {
      ASSERT_EQ(after.count(c.stream), 1u);
      EXPECT_FLOAT_EQ(after.at(c.stream), *c.remembered);
    } else {
      // The whole map is compared, so a refused gain may neither change its own stream's entry nor
      // add one: after "negative takes the default limit" the refused values for "R" leave 0.1 in
      // place.
      EXPECT_EQ(after, before);
    }
  }
  // A default limit outside 0..1 is refused like the gain itself.
  Configure([](MvxConfig& m) { m.simultaneous_interpretation_config_.defaultLimitGain = 5.0f; });
  // -1.0 is replaced by 5.0, which lies above 1 and is refused; the remembered 0.1 from the table
  // stays.
  EXPECT_EQ(client_->SetStreamVolumeGain("R", -1.0f), -1);
  EXPECT_FLOAT_EQ(Gains().at("R"), 0.1f);
}

TEST_F(OnePcSettingsTest, SelectiveAudioGainGoesToTheDownlinkOnTheWorker) {
  EnableAudioSfu();
  // Set through Configure so that both switches survive the join. The support check below comes
  // after the join and the channels, and its result is asserted before the gain is tried.
  Configure([](MvxConfig& m) {
    m.audio_sfu_config_.enable = true;
    m.audio_sfu_config_.support_simultaneous_interpretation = true;
  });
  JoinOnePc();
  MakeChannels();
  OnSdk([&] { client2_->CheckAudioSfuSupport(true); });
  ASSERT_TRUE(client2_->audio_sfu_enabled());
  // Both streams are carried by the downlink, so what separates the two calls is
  // selective_stream_id and not the channel lookup.
  Down()->subscribed_ids = {"S", "R"};
  Down()->selective_stream_id = "S";
  EXPECT_EQ(client_->SetStreamVolumeGain("S", 0.75f), 0);
  EXPECT_EQ(Calls({"SetSelectiveOutputVolume"}), Strings{"second.SetSelectiveOutputVolume 0 0.750000 worker:1"});
  // Another stream takes the per-SSRC path (no SSRC here).
  log_.Clear();
  // "R" has no entry in audio_ssrcs, hence -1. What counts is that its gain does not end up on the
  // selective output.
  EXPECT_EQ(client_->SetStreamVolumeGain("R", 0.75f), -1);
  EXPECT_TRUE(Calls({"SetSelectiveOutputVolume"}).empty());
}

TEST_F(OnePcSettingsTest, VadNotifierTable) {
  CarryAudioStreams();
  struct Case {
    const char* stream;
    bool enable;
    int32_t result;
    const char* engine;
    // The whole map after the case, so the rows build on one another and must keep their order.
    std::map<std::string, bool> remembered;
  } cases[] = {
      {"nobody", true, -1, "", {}},
      {"silent", true, -1, "", {}},
      {"gone", true, -1, "", {{"gone", true}}},
      {"R", true, 0, "audio.EnableVadChangedNotifier R 1 worker:1", {{"gone", true}, {"R", true}}},
      {"R", false, 0, "audio.EnableVadChangedNotifier R 0 worker:1", {{"gone", true}, {"R", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " " + std::to_string(c.enable));
    log_.Clear();
    EXPECT_EQ(client_->EnableStreamVadChangedNotifier(c.stream, c.enable), c.result);
    EXPECT_EQ(log_.Matching({"audio.EnableVadChangedNotifier"}), *c.engine ? Strings{c.engine} : Strings{});
    EXPECT_EQ(Notifiers(), c.remembered);
  }
}

TEST_F(OnePcSettingsTest, RecoverReappliesTheRememberedSettingsOnly) {
  JoinOnePc();
  MakeChannels();
  Down()->subscribed_ids = {"A", "B", "C"};
  Down()->audio_ssrcs = {{"B", 2000}, {"C", 3000}};
  // A: gain remembered before its SSRC is known; B: notifier remembered
  // before its engine stream exists; C: never set.
  EXPECT_EQ(client_->SetStreamVolumeGain("A", 0.5f), -1);
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("B", true), -1);
  // Now the obstacles go away: "A" gets its SSRC and all three get engine streams. "C" could take
  // settings as well, so the absence of a call for it shows that nothing is applied without a
  // remembered value.
  Down()->audio_ssrcs["A"] = 1000;
  for (uint32_t ssrc : {1000u, 2000u, 3000u}) transport_->AddStream(ssrc);
  log_.Clear();
  OnSdk([&] { client2_->RecoverCurrentAudioStreamSetting(); });
  // The prefixes catch any engine setter or enabler, not just the two expected ones. The gain goes
  // out with the SSRC known now, 1000, which it did not have when it was set.
  EXPECT_EQ(log_.Matching({"audio.Set", "audio.Enable"}),
            (Strings{"audio.SetVolumeGain 1000 0.500000 worker:1", "audio.EnableVadChangedNotifier B 1 worker:1"}));
  // Recovering reads the two maps and does not add to them: no default entries for "B" or "C"
  // appear among the gains.
  EXPECT_EQ(Gains(), (std::map<std::string, float>{{"A", 0.5f}}));
  EXPECT_EQ(Notifiers(), (std::map<std::string, bool>{{"B", true}}));
}

TEST_F(OnePcSettingsTest, SwitchOffGainsAndNotifiersAreTheBaseOnes) {
  Configure([](MvxConfig& m) { m.one_pc_config_v1_.enable = false; });
  // Drops the step that SetUp stored, so the replay after the join applies just the one that
  // switches the mode off.
  steps_.erase(steps_.begin());
  // Joins by hand because JoinOnePc asserts that the one-connection mode is on.
  ConferenceClientServices s = StreamServices();
  client2_ = ConferenceClientImpl2::CreateWithServices({}, nullptr, config_, nullptr, std::move(s));
  client_ = client2_;
  Outcome outcome;
  JoinAndAnswer(R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1"}})", &outcome);
  for (const auto& step : steps_) WithConfig(step);
  OnSdk([&] { client2_->OnMvxConfigReady(); });
  ASSERT_FALSE(client2_->IsOnePcEnabled());
  // The base refuses a negative gain (no default replacement) and finds no
  // multi-connection channel for the others.
  EXPECT_EQ(client_->SetStreamVolumeGain("R", -5.0f), -1);
  EXPECT_EQ(client_->SetStreamVolumeGain("R", 0.5f), -1);
  EXPECT_EQ(client_->EnableStreamVadChangedNotifier("R", true), -1);
  EXPECT_TRUE(Gains().empty());
  EXPECT_TRUE(Logged("SetStreamVolumeGain: ConferencePeerConnection not found"));
  EXPECT_TRUE(fakes_.empty());
}

// ---- Remote audio by user -------------------------------------------------------------------

TEST_F(OnePcSettingsTest, ByUserRecordsReachEveryAudioSsrcNowAndOnArrival) {
  auto pairs = std::make_shared<PairRecorder>();
  // Set before the factory is created, so that the factory's SSRC-to-user pairs end up in `pairs`.
  // The lambda holds its own reference, and TearDown clears the maker.
  zuv::base::SetAudioDataObserverMaker(
      [pairs](webrtc::PeerConnectionFactoryInterface*, rtc::Thread*) { return pairs; });
  zuv::base::PcFactoryEnvironment environment;
  environment.loopback_only = true;
  // A real factory with a dummy audio device, because SourceRecord reads the records back from its
  // per-SSRC control.
  factory_ = zuv::base::PeerConnectionDependencyFactory::Create(zuv::base::kAudioDeviceDummy, false,
                                                                vela::media::CreateNewMvxConfig(), environment);
  ASSERT_TRUE(factory_);
  Configure([](MvxConfig& m) { m.arc_rtc_sdk_config_.enableAudioRSApi = true; });
  JoinOnePc(factory_);
  // One user with two streams and three SSRCs in all; a by-user call must reach 501, 502 and 503
  // alike.
  AddUserStream("p1", "u1", "s1b", {502, 503});
  AddUserStream("p1", "u1", "s1a", {501});

  // Applied at once to every audio SSRC of the user's streams.
  EXPECT_EQ(client_->SetRemoteAudioSourceMutedByUid("u1", true), 0);
  // Muting alone leaves the gain of the new record at 1.
  EXPECT_EQ(SourceRecord(501), "muted:1 gain:1");
  EXPECT_EQ(SourceRecord(503), "muted:1 gain:1");
  // The gain keeps the muted flag of the same record.
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("u1", 2.5f), 0);
  EXPECT_EQ(SourceRecord(502), "muted:1 gain:2.5");
  EXPECT_TRUE(Logged("SetRemoteAudioSourceVolumeGain, volume gain: 2.5, userId: u1, streamId: s1a, ssrc: 501"));
  // Gains that are not finite within 0..10 change nothing.
  for (float gain : {kNaN, kInf, -kInf, -0.5f, 10.5f}) {
    SCOPED_TRACE(gain);
    EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("u1", gain), -1);
    EXPECT_EQ(SourceRecord(501), "muted:1 gain:2.5");
  }
  // The upper end belongs to the range: 10.0 is taken, while 10.5 was refused above.
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("u1", 10.0f), 0);
  EXPECT_EQ(SourceRecord(501), "muted:1 gain:10");

  // A user without streams yet: -1, the record stays (gain 0 included)...
  EXPECT_EQ(client_->SetRemoteAudioSourceMutedByUid("u2", true), -1);
  EXPECT_EQ(client_->SetRemoteAudioSourceVolumeGainByUid("u2", 0.0f), -1);
  std::map<std::string, RemoteAudioSourceConfig> records;
  OnSdk([&] { records = client2_->remote_audio_source_records(); });
  ASSERT_EQ(records.count("u2"), 1u);
  EXPECT_TRUE(records["u2"].muted);
  // A gain of 0 is a value of its own and must not be read as "not set".
  EXPECT_EQ(records["u2"].volume_gain, 0.0f);
  // ...and acts when the user's stream arrives.
  AddUserStream("p2", "u2", "s2", {601, 602});
  // Adding the stream is not enough; the record is applied by OnAudioRemoteStreamAdded below.
  EXPECT_EQ(SourceRecord(601), "none");
  OnSdk([&] { client2_->OnAudioRemoteStreamAdded(Remote("s2")); });
  EXPECT_EQ(SourceRecord(601), "muted:1 gain:0");
  EXPECT_EQ(SourceRecord(602), "muted:1 gain:0");
  // A user without a record gets none, but its pairs are told all the same.
  AddUserStream("p3", "u3", "s3", {701});
  OnSdk([&] { client2_->OnAudioRemoteStreamAdded(Remote("s3")); });
  EXPECT_EQ(SourceRecord(701), "none");
  // The pairs are told on arrival. "u1" does not appear, since its streams were never passed to
  // OnAudioRemoteStreamAdded.
  EXPECT_EQ(pairs->log.Entries(), (Strings{"601 u2", "602 u2", "701 u3"}));
  OnSdk([&] { records = client2_->remote_audio_source_records(); });
  // Looking up the user on arrival must not create an empty record.
  EXPECT_EQ(records.count("u3"), 0u);

  // Streams with audio but no SSRC yet: done, nothing registered.
  AddUserStream("p4", "u4", "s4", {});
  // The result is 0, unlike for "u2" earlier: the user has a stream, even if it offers no SSRC to
  // apply the record to.
  EXPECT_EQ(client_->SetRemoteAudioSourceMutedByUid("u4", true), 0);
  // With "enableAudioRSApi" off, an arrival changes nothing.
  Configure([](MvxConfig& m) { m.arc_rtc_sdk_config_.enableAudioRSApi = false; });
  // "u2" still has its record, so without the switch 801 would be muted like 601; the count of 3
  // pairs shows that the observer is not told either.
  AddUserStream("p5", "u2", "s5", {801});
  OnSdk([&] { client2_->OnAudioRemoteStreamAdded(Remote("s5")); });
  EXPECT_EQ(SourceRecord(801), "none");
  EXPECT_EQ(pairs->log.Entries().size(), 3u);

  // Leaving forgets the records, the client's and the factory's.
  Configure([](MvxConfig& m) { m.arc_rtc_sdk_config_.enableAudioRSApi = true; });
  // Confirms that there is still a record to forget, so that "none" after the leave means
  // something.
  ASSERT_EQ(SourceRecord(501), "muted:1 gain:10");
  // Both callbacks may be null. The records are read back on the SDK thread, and the factory's are
  // checked for a stream of each of the two users.
  client_->Leave(nullptr, nullptr);
  OnSdk([&] { records = client2_->remote_audio_source_records(); });
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(SourceRecord(501), "none");
  EXPECT_EQ(SourceRecord(601), "none");
}

TEST_F(OnePcSettingsTest, ByUserRecordsWithoutFactoryAreKeptOnly) {
  JoinOnePc();
  AddUserStream("p1", "u1", "s1", {501});
  // The stream and its SSRC exist, so the -1 comes from the factory that JoinOnePc was not given.
  // The record is stored before that is found out.
  EXPECT_EQ(client_->SetRemoteAudioSourceMutedByUid("u1", true), -1);
  std::map<std::string, RemoteAudioSourceConfig> records;
  OnSdk([&] { records = client2_->remote_audio_source_records(); });
  ASSERT_EQ(records.count("u1"), 1u);
  EXPECT_TRUE(records["u1"].muted);
  EXPECT_TRUE(Logged("SetRemoteAudioSourceMutedByUid: no dependency factory, userId: u1"));
}

// ---- Video and connection settings ----------------------------------------------------------

TEST_F(OnePcSettingsTest, VideoAndConnectionSettingsReachTheCarryingChannel) {
  JoinOnePc();
  MakeChannels();
  std::shared_ptr<zuv::base::LocalStream> local = FakeLocal("L");
  std::shared_ptr<zuv::base::LocalStream> stray = FakeLocal("stray");
  Up()->published_ids = {"L"};
  Down()->subscribed_ids = {"R"};
  // The third argument of SetVideoRuntimeMaxBitrate is the number of entries to read: 2 gives "800
  // 300", 1 gives "800".
  const int32_t caps[] = {800, 300};
  struct Case {
    const char* name;
    std::function<void()> call;
    Strings calls;
  } cases[] = {
      {"bitrate", [&] { OnSdk([&] { client_->SetVideoRuntimeMaxBitrate("L", caps, 2); }); },
       {"first.SetVideoRuntimeMaxBitrate L 800 300"}},
      {"bitrate, no channel", [&] { OnSdk([&] { client_->SetVideoRuntimeMaxBitrate("x", caps, 2); }); }, {}},
      {"bitrate with screen updates",
       [&] {
         // WithConfig and not Configure, because the switch is meant for this one call and is
         // taken back right after it; with it on, the bitrates are also published again.
         WithConfig([](MvxConfig& m) { m.screen_update_config_.enable_v2 = true; });
         OnSdk([&] { client_->SetVideoRuntimeMaxBitrate("L", caps, 1); });
         WithConfig([](MvxConfig& m) { m.screen_update_config_.enable_v2 = false; });
       },
       {"first.SetVideoRuntimeMaxBitrate L 800", "first.RePublishBitrates L 800"}},
      {"smart switching", [&] { OnSdk([&] { client_->SetSwitchNetworkSmartlyEnable("R", true); }); },
       {"second.SetConfig performance 1"}},
      {"dual channel", [&] { OnSdk([&] { client_->SetNetowrkDualChannelEnable("L", false); }); },
       {"first.SetConfig audio 0"}},
      {"switch, no channel", [&] { OnSdk([&] { client_->SetNetowrkDualChannelEnable("x", true); }); }, {}},
      {"encoded frames", [&] { client_->SetEncodedFrameObserver(local, nullptr); }, {"first.SetEncodedFrameObserver L"}},
      {"key frame", [&] { client_->RequestKeyFrame(local); }, {"first.RequestKeyFrame L"}},
      {"key frame, not carried", [&] { client_->RequestKeyFrame(stray); }, {}},
      {"key frame, no stream", [&] { client_->RequestKeyFrame(nullptr); }, {}},
      {"key frame, no media", [&] { client_->RequestKeyFrame(std::make_shared<FakeLocalStream>("L", 0, 1, false)); },
       {}},
      {"degradation twice", [&] {
         // Setting the same value again is not passed on, so two calls leave one entry. The flush
         // gives the second one time to run before the log is compared.
         client_->SetVideoDegradationPreference(local, 2);
         client_->SetVideoDegradationPreference(local, 2);
         Flush();
       }, {"first.SetDegradationPreference 2 L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    c.call();
    EXPECT_EQ(Calls({"SetVideoRuntimeMaxBitrate", "RePublishBitrates", "SetConfig", "SetEncodedFrameObserver",
                     "RequestKeyFrame", "SetDegradationPreference"}),
              c.calls);
  }
  // The refused cases are told apart from silent ones by their log lines, collected over the whole
  // table.
  EXPECT_TRUE(Logged("ConferenceClientImpl2::SetVideoRuntimeMaxBitrate, ConferencePeerConnection not found"));
  EXPECT_TRUE(Logged("Peer connection channel not existant"));
  EXPECT_TRUE(Logged("media stream cannot be nullptr"));
}

TEST_F(OnePcSettingsTest, SuperResolutionTable) {
  JoinOnePc();
  MakeChannels();
  AddStream("cam", "p1");
  AddStream("screen", "p1", "screen-cast");
  Down()->subscribed_ids = {"cam", "screen", "mixed", "bare"};
  // The keys are "stream/kind". "bare" has no entry, so it is carried by the channel but has no
  // video track.
  Down()->track_ids = {{"cam/video", {"cam-v"}}, {"screen/video", {"screen-v"}}, {"mixed/video", {"mixed-v"}}};
  // Inside a lambda this ends the lambda, not the test; it confirms that "screen" is typed as a
  // screen stream before the table relies on it.
  OnSdk([&] { ASSERT_EQ(client2_->remote_stream_types().at("screen"), 2); });
  using Part = SuperResolutionSettings::Part;
  struct Case {
    const char* stream;
    bool enable;
    const char* parameter;
    uint8_t isdegrade;
    bool called;
    // The state after the case, carried on from row to row. A Part lists whether the kind is on,
    // its parameter and a flag that is true for isdegrade 0. With "m3" and 2 the camera goes off
    // but still stores "m3"; with an empty parameter and 0 the screen stays off though its flag is
    // true.
    Part camera, screen;
    bool is_screen;
  } cases[] = {
      {"cam", true, "m1", 0, true, {true, "m1", true}, {}, false},
      {"cam", true, "m2", 1, true, {true, "m2", false}, {}, false},
      // Any other isdegrade, or no parameter, switches the kind off.
      {"cam", true, "m3", 2, true, {false, "m3", false}, {}, false},
      {"screen", true, "", 0, true, {false, "m3", false}, {false, "", true}, true},
      {"screen", true, "s1", 1, true, {false, "m3", false}, {true, "s1", false}, true},
      // A mixed stream changes nothing but is still handed over.
      {"mixed", false, "x", 0, true, {false, "m3", false}, {true, "s1", false}, true},
      // No video track, or no channel: nothing.
      {"bare", true, "m9", 0, false, {false, "m3", false}, {true, "s1", false}, true},
      {"nobody", true, "m9", 0, false, {false, "m3", false}, {true, "s1", false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " " + c.parameter + " " + std::to_string(c.isdegrade));
    log_.Clear();
    VideoSuperResolutionConfig config;
    config.enable_video_super_resolution_ = c.enable;
    config.config_text_ = c.parameter;
    config.isdegrade_ = c.isdegrade;
    const size_t before = Down()->super_resolution.size();
    OnSdk([&] { client_->SetVideoSuperResolutionConfig(c.stream, config); });
    SuperResolutionSettings state;
    OnSdk([&] { state = client2_->super_resolution_settings(); });
    EXPECT_EQ(state.camera, c.camera);
    EXPECT_EQ(state.screen, c.screen);
    EXPECT_EQ(state.is_screen, c.is_screen);
    // Checked before back() is read, and it also shows that a case without a call hands nothing
    // over.
    ASSERT_EQ(Down()->super_resolution.size(), before + (c.called ? 1 : 0));
    if (c.called) {
      EXPECT_EQ(Down()->super_resolution.back(), state);
      // Relies on the naming above, in which the video track of "cam" is "cam-v"; the call must
      // carry the track id found in the channel.
      EXPECT_EQ(Calls({"SetVideoSuperResolutionConfig"}),
                Strings{"second.SetVideoSuperResolutionConfig " + std::string(c.stream) + " [" + c.stream + "-v]"});
    }
  }
  EXPECT_TRUE(Logged("conference_subscription_impl::enable_video_super_resolution_: no tracks"));
}

TEST_F(OnePcSettingsTest, DecodeSourceChangeOfTheVoiceActivityStream) {
  JoinOnePc();
  MakeChannels();
  AddStream("speaker", "p1");
  AddStream("quiet", "p2");
  OnSdk([&] {
    // The second list holds the video SSRCs. "speaker" has two, and the table uses 901, so a match
    // on the first entry alone would not be enough.
    Remote("speaker")->SetSsrcs({}, {900, 901});
    Remote("quiet")->SetSsrcs({}, {950});
    Remote("quiet")->SetTrackStatus(kTrackVideo, "inactive");
  });
  // A track counts for voice activity through its owner: "room-vad_logic" owns "vad-track", while
  // "plain-track" belongs to an ordinary stream. 77 is the SSRC that the statistics line names.
  Down()->track_owners = {{"vad-track", "room-vad_logic"}, {"plain-track", "speaker"}};
  Down()->video_ssrcs = {{"room-vad_logic", 77}};
  struct Case {
    const char* track;
    uint32_t source;
    const char* active;
    Strings stats;
  } cases[] = {
      {"plain-track", 900, "", {}},
      {"unknown-track", 900, "", {}},
      {"vad-track", 901, "speaker", {"stats.OnSourceMuteOrUnmute 77 2 0"}},
      {"vad-track", 950, "quiet", {"stats.OnSourceMuteOrUnmute 77 2 1"}},
      // No stream carries the source: the active one stays, muted false.
      {"vad-track", 12345, "quiet", {"stats.OnSourceMuteOrUnmute 77 2 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.track) + " " + std::to_string(c.source));
    log_.Clear();
    std::string active;
    OnSdk([&] {
      client_->OnVideoDecodeSourceChange(c.track, c.source);
      active = client2_->vad_active_stream_id();
    });
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(log_.Matching({"stats.OnSourceMuteOrUnmute"}), c.stats);
  }
}

}  // namespace
}  // namespace zuv::conference::test
