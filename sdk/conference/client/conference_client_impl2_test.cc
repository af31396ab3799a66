// The one-peer-connection client over the scripted channel: configuration,
// the queues and their batches, the channel states, the answers and the
// teardown.
#include "sdk/conference/client/conference_client_impl2.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "api/make_ref_counted.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "api/transport/field_trial_based_config.h"
#include "gtest/gtest.h"
#include "api/media_stream_track.h"
#include "sdk/conference/client/conference_client_streams_test_util.h"
#include "sdk/conference/client/conference_pc_channel2_fake.h"
#include "media_engine/bbr/composite_network_controller.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

// ---- Streams with audio and video tracks ---------------------------------------------------

std::shared_ptr<zuv::base::LocalStream> Local(const std::string& id, bool audio = true, bool video = false) {
  // Track ids come from the stream id: Local("AV", true, true) carries the tracks AV-a and AV-v,
  // and the track-mode tests name exactly these ids in their scripted answers. With both flags off
  // the stream has no track at all, which the "trackless stream" outcome relies on.
  auto stream = std::make_shared<FakeLocalStream>(id, 0, kSourceKindUnknown);
  if (audio) {
    stream->MediaStream()->AddTrack(
        rtc::scoped_refptr<webrtc::AudioTrackInterface>(rtc::make_ref_counted<FakeAudioTrack>(id + "-a")));
  }
  if (video) {
    stream->MediaStream()->AddTrack(
        rtc::scoped_refptr<webrtc::VideoTrackInterface>(rtc::make_ref_counted<FakeVideoTrack>(id + "-v")));
  }
  return stream;
}

// ---- Answers -------------------------------------------------------------------------------

// What reached the application, in order: "<name> ok" or "<name> fail <type> <message>";
// "<name> SDK" when a callback ran on the SDK thread.
class Answers {
 public:
  // The callback holds a raw pointer to this recorder, so the recorder must outlive every
  // operation it was handed to. A null publication is still recorded, with " <null>" after the
  // "ok", so a comparison with a plain "A ok" fails instead of hiding it.
  PublishSuccessCallback Published(const std::string& name) {
    return [this, name](std::shared_ptr<ConferencePublication> p) {
      Add(name + " ok" + (p ? "" : " <null>"));
      Keep(std::move(p));
    };
  }
  // The objects are kept: a released subscription unsubscribes.
  SubscribeSuccessCallback Subscribed(const std::string& name) {
    return [this, name](std::shared_ptr<ConferenceSubscription> s) {
      Add(name + " ok");
      Keep(std::move(s));
    };
  }
  // For operations that succeed without an object, such as an unpublish or an unsubscribe; nothing
  // is kept.
  SuccessCallback Done(const std::string& name) {
    return [this, name]() { Add(name + " ok"); };
  }
  // A failure without an exception is recorded with type -1 and an empty message, so it cannot be
  // mistaken for one of the expected error codes.
  FailureCallback Failed(const std::string& name) {
    return [this, name](ExceptionPtr e) {
      Add(name + " fail " + std::to_string(e ? static_cast<int32_t>(e->Type()) : -1) + " " +
          (e ? e->Message() : std::string()));
    };
  }
  // Returns a copy taken under the lock, because callbacks may append from another thread while a
  // test compares the list.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count() { return Events().size(); }
  // Forgets the recorded events but not the kept objects. Table tests clear between cases, and
  // dropping the subscriptions here would send unsubscribes into the next case.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Releases the kept objects on the SDK thread.
  void Release() {
    // The list is swapped out under the lock and destroyed after the lock is gone. A destructor
    // that led back into Add or Keep would otherwise block on the mutex its own thread already
    // holds.
    std::vector<std::shared_ptr<void>> objects;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      objects.swap(kept_);
    }
    SdkThread::Invoke(RTC_FROM_HERE, [&] { objects.clear(); });
  }

 private:
  // A shared_ptr<void> still runs the destructor of the real type, so publications and
  // subscriptions can share one list. Null objects are left out.
  void Keep(std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (object) kept_.push_back(std::move(object));
  }
  std::vector<std::shared_ptr<void>> kept_;
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is looked up at the moment the callback runs. An expected event without the "
    // SDK" suffix therefore also asserts that the answer was not delivered on the SDK thread.
    events_.push_back(SdkThread::IsCurrent() ? event + " SDK" : event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Strings = std::vector<std::string>;

// ---- Fixture --------------------------------------------------------------------------------

class OnePcTest : public StreamsTestBase {
 protected:
  // Tests start in one-connection mode with publishing by whole streams. A test that wants
  // something else adds a later step, which wins because the steps are replayed in the order they
  // were added.
  void SetUp() override {
    StreamsTestBase::SetUp();
    Configure([](MvxConfig& c) {
      c.one_pc_config_v1_.enable = true;
      c.one_pc_config_v1_.track_pub_api = false;
    });
  }
  // The join replaces the sections its settings leave out: these steps and
  // switches are applied now and again after every join.
  void Configure(std::function<void(MvxConfig&)> step) {
    // Applied at once and remembered as well. Steps pile up over a test and none is removed, so a
    // table case has to set every field it depends on, or it inherits the value of the case before
    // it.
    WithConfig(step);
    steps_.push_back(std::move(step));
  }
  void Switch(const std::string& name, bool value) {
    // Unlike the steps, a switch is stored by name, so setting it again replaces the old value and
    // only the last one is replayed after a join.
    config_->UpdateGrayConfig(name, value);
    switches_[name] = value;
  }
  void ReapplyConfiguration() {
    // The client is told last, once all steps and switches are back in place, since
    // OnMvxConfigReady is where it derives its mode from the configuration. It needs a client, so
    // it can run only after one has been created.
    for (const auto& step : steps_) WithConfig(step);
    for (const auto& [name, value] : switches_) config_->UpdateGrayConfig(name, value);
    OnSdk([&] { client_->OnMvxConfigReady(); });
  }
  void TearDown() override {
    // The kept objects go first, while the fixture still holds the client, because releasing a
    // subscription makes it unsubscribe. client2_ is a second reference to the object in client_
    // and is dropped before the base teardown runs. The fakes stay until the end, so a channel the
    // client still uses during teardown is alive.
    answers_.Release();
    seeds_.Release();
    client2_.reset();
    StreamsTestBase::TearDown();
    fakes_.clear();
  }

  ConferenceClientServices OnePcServices() {
    // Takes the stream services of the base fixture and replaces only the maker of one-connection
    // channels. The remaining services stay as the other stream tests use them.
    ConferenceClientServices s = StreamServices();
    s.streams->make_onepc_channel = [this](const PeerConnectionChannelConfiguration& c,
                                           const std::shared_ptr<ConferenceClientStatistics>&,
                                           const std::shared_ptr<ConferenceSignalingChannelInterface>&,
                                           const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                           const MvxConfigPtr&) -> ConferencePcChannel2Ptr {
      // Stands for a maker that cannot deliver a channel; the client then has to fail the
      // operations waiting for it.
      if (refuse_channels_) return nullptr;
      // Fakes are named in the order they are made, c1, c2 and so on, whatever their direction.
      // They all write to one log, so the order of calls across two channels can be checked too.
      auto fake = std::make_shared<FakeOnePcChannel>("c" + std::to_string(fakes_.size() + 1), c, &log_);
      // The fixture keeps its own reference. A test can therefore still reach a channel the client
      // has dropped, for example to deliver a late answer through it.
      fakes_.push_back(fake);
      return fake;
    };
    return s;
  }
  // Joins a one-PC client (the room carries an SSRC range).
  void JoinOnePc(ConferenceClientServices services) {
    // The client gets the fixture's config_, so later configuration steps reach it without a new
    // client.
    client2_ = ConferenceClientImpl2::CreateWithServices({}, nullptr, config_, nullptr, std::move(services));
    ASSERT_TRUE(client2_);
    client_ = client2_;
    observer_ = std::make_shared<RecordingObserver>();
    client_->AddObserver(observer_);
    Outcome outcome;
    JoinAndAnswer(R"({"id":"me","user":"u-me","role":"presenter","room":{"id":"room-1","ssrcClientSequence":3,)"
                  R"("ssrcMask":255}})",
                  &outcome);
    // An ASSERT in a helper returns from the helper only. When the join fails, the steps below are
    // skipped but the calling test carries on.
    ASSERT_EQ(outcome.successes, 1);
    ReapplyConfiguration();
    // The calls made during the join are dropped, so the tests see only what their own operations
    // cause.
    log_.Clear();
  }
  void JoinOnePc() { JoinOnePc(OnePcServices()); }
  // Ends the client of one case of a table.
  void EndClient() {
    // The client is destroyed before its references go, and the flush lets the cancellations it
    // causes arrive before the events are cleared; otherwise they would show up in the next case.
    // Steps, switches, kept objects and the seed answers survive on purpose or by design of the
    // table tests, which join again afterwards.
    if (client_) client_->DestroyClient();
    client2_.reset();
    client_.reset();
    Flush();
    fakes_.clear();
    answers_.Clear();
  }

  // The index is the order of creation, not the direction: Fake(0) is the downlink if a test
  // subscribes first. An index past the end gives null, so the call can serve as a wait condition.
  std::shared_ptr<FakeOnePcChannel> Fake(size_t index) { return index < fakes_.size() ? fakes_[index] : nullptr; }
  std::shared_ptr<FakeOnePcChannel> Uplink() {
    ConferencePcChannel2Ptr channel;
    // The pointer is read on the SDK thread, where the client changes it. The result is null
    // before the first publish and again after the client has dropped the channel, so callers poll
    // it with WaitFor.
    OnSdk([&] { channel = client2_->uplink_pcc(); });
    return std::dynamic_pointer_cast<FakeOnePcChannel>(channel);
  }
  std::shared_ptr<FakeOnePcChannel> Downlink() {
    ConferencePcChannel2Ptr channel;
    OnSdk([&] { channel = client2_->downlink_pcc(); });
    return std::dynamic_pointer_cast<FakeOnePcChannel>(channel);
  }
  // Entries of the fakes ("c<n>.").
  Strings ChannelCalls(const Strings& operations = {}) {
    // An operation matches as text following a dot, so "BatchPublish" also finds
    // "BatchPublishTrack". "BatchSubscribe" does not find "BatchUnsubscribe", because the dot must
    // come directly before the name. Without operations every channel entry is returned.
    Strings out;
    for (const std::string& e : log_.Entries()) {
      if (e.size() < 3 || e[0] != 'c' || e.find('.') == std::string::npos) continue;
      if (operations.empty()) {
        out.push_back(e);
        continue;
      }
      for (const std::string& op : operations) {
        if (e.find("." + op) != std::string::npos) {
          out.push_back(e);
          break;
        }
      }
    }
    return out;
  }
  // A ready uplink (made by a first publish of "seed", answered).
  void ReadyUplink() {
    // Brings the uplink up the way an application would: the publish makes the channel, Ready
    // opens it, the seed goes out and is answered. The answer lands in seeds_, so answers_ stays
    // empty for the test. The count is compared with its earlier value because seeds_ is not
    // cleared between the cases of a table.
    const size_t before = seeds_.Count();
    client_->Publish(Local("seed"), seeds_.Published("seed"), seeds_.Failed("seed"));
    ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
    OnSdk([&] { Uplink()->Ready(); });
    ASSERT_TRUE(WaitFor([&] { return !Uplink()->publishes.empty(); }));
    // Taking the callback out with std::exchange before calling it ensures it is called once and
    // marks the item as answered. The item itself stays in publishes, so after this helper the
    // list holds one entry and the next publish makes it two.
    OnSdk([&] { std::exchange(Uplink()->publishes.back().on_success, nullptr)({{"seed-a", "s1"}}, {}); });
    ASSERT_TRUE(WaitFor([&] { return seeds_.Count() == before + 1; }));
    log_.Clear();
  }
  void ReadyDownlink(const std::string& seed = "r0") {
    // The downlink counterpart. The seed name is a parameter so that a test which brings the
    // downlink up repeatedly can use a fresh remote stream each time. The stream must be added
    // before Remote can find it.
    const size_t before = seeds_.Count();
    AddStream(seed, "p0");
    client_->Subscribe(Remote(seed), seeds_.Subscribed(seed), seeds_.Failed(seed));
    ASSERT_TRUE(WaitFor([&] { return Downlink() != nullptr; }));
    OnSdk([&] { Downlink()->Ready(); });
    ASSERT_TRUE(WaitFor([&] { return !Downlink()->subscribes.empty(); }));
    OnSdk([&] { std::exchange(Downlink()->subscribes.back().on_success, nullptr)({}, {}); });
    ASSERT_TRUE(WaitFor([&] { return seeds_.Count() == before + 1; }));
    log_.Clear();
  }

  // The same object as client_, held by its concrete type to reach the queue states and channel
  // accessors the interface does not offer. Both references must go before the client can be
  // destroyed.
  std::shared_ptr<ConferenceClientImpl2> client2_;
  // Grows with each channel made and is emptied between clients, which restarts the naming at c1.
  std::vector<std::shared_ptr<FakeOnePcChannel>> fakes_;
  Answers answers_;
  // Answers of the operations that make the channels ready.
  Answers seeds_;
  // Replayed in order, so a later step overrides an earlier one that sets the same field.
  std::vector<std::function<void(MvxConfig&)>> steps_;
  std::map<std::string, bool> switches_;
};

// ---- Configuration ----------------------------------------------------------------------------

TEST(OnePcRecords, FailureDetailIsEscapedJson) {
  // The code is written as a bare JSON number, negative ones included. In the second case the raw
  // literal holds a backslash followed by a letter or quote, so the quotes and the line feed of
  // the message must come out as JSON escapes.
  EXPECT_EQ(OperationFailureDetail(1234, "x"), R"({"err_code":1234,"err_msg":"x"})");
  EXPECT_EQ(OperationFailureDetail(-1, "a \"b\"\n"), R"({"err_code":-1,"err_msg":"a \"b\"\n"})");
}

TEST(OnePcRecords, ResolutionLevels) {
  // Levels 1 to 6 give two to the power of the level, for example level 3 gives 8. Level 0, levels
  // above 6 and negative levels give 0.
  const int32_t expected[] = {0, 2, 4, 8, 16, 32, 64, 0, 0};
  for (int32_t level = 0; level <= 8; ++level) EXPECT_EQ(EncodeResolutionLevel(level), expected[level]) << level;
  EXPECT_EQ(EncodeResolutionLevel(-1), 0);
}

TEST_F(OnePcTest, ConfigurationTable) {
  // One client runs through all rows, and every row sets all the inputs, so no row depends on the
  // one before. The rows show that the BBR flag needs both the one-connection switch and BBR, and
  // is dropped only when FEC separation and FEC are both on. AV1 decoding survives at version 10
  // and is cleared at version 11.
  struct Case {
    const char* name;
    bool enable;
    int32_t lowest_version;
    bool bbr, fec_separation, enable_fec;
    bool async_render, async_unsub;
    // Expected.
    bool onepc, av1_kept, bbr_flag, async_unsubscribe;
  } cases[] = {
      {"switch off", false, 10, true, false, false, true, true, false, false, false, false},
      {"av1 at version 10", true, 10, false, false, false, false, false, true, true, false, false},
      {"av1 off at version 11", true, 11, false, false, false, false, false, true, false, false, false},
      {"bbr", true, 10, true, false, true, false, false, true, true, true, false},
      {"bbr fec separated, fec on", true, 10, true, true, true, false, false, true, true, false, false},
      {"bbr fec separated, fec off", true, 10, true, true, false, false, false, true, true, true, false},
      {"render flag", true, 10, false, false, false, true, true, true, true, false, true},
      {"render flag needs both", true, 10, false, false, false, true, false, true, true, false, false},
  };
  JoinOnePc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](MvxConfig& m) {
      m.one_pc_config_v1_.enable = c.enable;
      m.simulcast_config_.lowest_valid_version = c.lowest_version;
      // Set again for each row because the client may clear it in the shared configuration;
      // without this, a row after a clearing one could not show that it was kept.
      m.av1_config_.enable_decode = true;
      m.bbr_config_.enable = c.bbr;
      m.bbr_config_.fec_separation = c.fec_separation;
      m.video_fec_config_v2_.enable_fec = c.enable_fec;
      m.video_render_api_config_.enableAsyncRenderApi = c.async_render;
      m.video_render_api_config_.enableAsyncUnsub = c.async_unsub;
    });
    OnSdk([&] { client2_->OnMvxConfigReady(); });
    EXPECT_EQ(client2_->IsOnePcEnabled(), c.onepc);
    // The default passed in is the opposite of the expected value. A switch that was never written
    // would return that default and fail the check, rather than match by chance.
    EXPECT_EQ(config_->GetSwitchValue("enable_one_pc_webrtc", !c.onepc), c.onepc);
    EXPECT_EQ(config_->GetAv1Config().enable_decode, c.av1_kept);
    EXPECT_EQ(config_->GetBbrConfig().enable_bbr_webrtc, c.bbr_flag);
      bool async = false;
    OnSdk([&] { async = client2_->async_unsubscribe(); });
    EXPECT_EQ(async, c.async_unsubscribe);
  }
}

TEST_F(OnePcTest, SwitchesAreHeldPerLivingClient) {
  JoinOnePc();
  // Added after the join, so the client has not acted on it yet. That is why the first check below
  // still sees algorithm 3 and only the explicit OnMvxConfigReady turns it into 4.
  Configure([](MvxConfig& m) {
    m.bbr_config_.enable = true;
    m.bwe_config_.enable_72_based_controller = true;
  });
  // The algorithm of the congestion controller the engine's factories make
  // for the next connection (4 BBR, 3 GoogCC).
  vela::media::CompositeNetworkControllerFactory controllers(config_);
  const webrtc::FieldTrialBasedConfig trials;
  webrtc::RtcEventLogNull event_log;
  // Makes a throwaway controller for each question, because the algorithm is settled when a
  // controller is made. The factory reads the same config_ the client writes to. The cast is to a
  // reference, so a controller without that interface throws instead of giving a wrong number.
  auto next_cca = [&] {
    webrtc::NetworkControllerConfig config;
    config.key_value_config = &trials;
    config.event_log = &event_log;
    config.constraints.at_time = webrtc::Timestamp::Seconds(1);
    config.constraints.starting_rate = webrtc::DataRate::KilobitsPerSec(300);
    return dynamic_cast<vela::media::CcaChangeSource&>(*controllers.Create(config)).GetCCA();
  };
  EXPECT_EQ(next_cca(), 3);
  OnSdk([&] { client2_->OnMvxConfigReady(); });
  EXPECT_EQ(next_cca(), 4);
  // The second client shares the configuration object and never joins; being told that the
  // configuration is ready is enough to count as a holder.
  std::shared_ptr<ConferenceClientImpl2> second =
      ConferenceClientImpl2::CreateWithServices({}, nullptr, config_, nullptr, OnePcServices());
  OnSdk([&] { second->OnMvxConfigReady(); });
  EXPECT_EQ(ConferenceClientImpl2::OnePcSwitchHolders(config_.get()), 2);
  // Destroying one of two holders must leave the switches alone. Resetting them here would change
  // the controller chosen for the next connection of the client that is still running.
  second->DestroyClient();
  second.reset();
  // The first client still lives: its switches stay on.
  EXPECT_TRUE(config_->GetSwitchValue("enable_one_pc_webrtc", false));
  EXPECT_TRUE(config_->GetBbrConfig().enable_bbr_webrtc);
  EXPECT_EQ(next_cca(), 4);
  client2_->DestroyClient();
  client2_.reset();
  client_.reset();
  // The last holder is gone, so the switches are off. The default of true makes sure that the
  // false was really written.
  EXPECT_FALSE(config_->GetSwitchValue("enable_one_pc_webrtc", true));
  EXPECT_FALSE(config_->GetBbrConfig().enable_bbr_webrtc);
  EXPECT_EQ(next_cca(), 3);
}

// ---- Publish queue -------------------------------------------------------------------------------

TEST_F(OnePcTest, MixedBatchSplitsIntoCallsUnderOneId) {
  // Publish A opens the uplink, and B, D and the unpublish of C queue up behind it. On Ready one
  // pass takes all four in the order of their stream ids, not of their arrival, and starts a new
  // call whenever the kind changes: A and B, then C, then D.
  JoinOnePc();
  client_->Publish(Local("A"), answers_.Published("A"), answers_.Failed("A"));
  ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
  // The uplink is not ready: the rest waits.
  OnSdk([&] {
    client_->Publish(Local("B"), answers_.Published("B"), answers_.Failed("B"));
    client_->Publish(Local("D"), answers_.Published("D"), answers_.Failed("D"));
    client_->UnPublish(std::string("C"), answers_.Done("C"), answers_.Failed("C"));
  });
  Flush();
  // Read before the pass runs, so it is the id the pass is going to take. All three calls carry
  // it, and the counter moves by one for the whole batch rather than by one per call.
  const uint32_t id = client2_->next_request_id();
  OnSdk([&] { Uplink()->Ready(); });
  Flush();
  const std::string n = std::to_string(id);
  EXPECT_EQ(ChannelCalls({"BatchPublish", "BatchUnpublish"}),
            (Strings{"c1.BatchPublish [A,B] id:" + n, "c1.BatchUnpublish [C] id:" + n, "c1.BatchPublish [D] id:" + n}));
  EXPECT_EQ(client2_->next_request_id(), id + 1);
  // The fakes answer only when a test tells them to, so sending alone must not report anything to
  // the application.
  EXPECT_TRUE(answers_.Events().empty());
}

TEST_F(OnePcTest, PublishCancelRules) {
  // Each row is a series of calls on one stream. The listed answers are the ones the enqueue
  // itself gives to displaced operations; operations that stay queued are counted in "queued" and
  // answered by the reset.
  struct Case {
    const char* name;
    Strings calls;  // "pub X" / "unpub X" on one stream
    size_t queued;
    Strings answers;
  } cases[] = {
      {"publish", {"pub P"}, 1, {}},
      {"two publishes", {"pub P1", "pub P2"}, 2, {}},
      {"unpublish displaces", {"pub P", "unpub U"}, 1, {"P fail 5008 Operation Cancelled. SDK"}},
      {"publish behind unpublish", {"unpub U", "pub P"}, 2, {}},
      {"second unpublish", {"unpub U1", "unpub U2"}, 1, {"U1 fail 5008 Operation Cancelled. SDK"}},
  };
  JoinOnePc();
  ReadyUplink();
  std::shared_ptr<zuv::base::LocalStream> stream = Local("S");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.Clear();
    // On the SDK thread, so that no pass runs in between.
    OnSdk([&] {
      for (const std::string& call : c.calls) {
        // The part after the space names the operation in the answers: "unpub U2" is recorded as
        // U2.
        const std::string name = call.substr(call.find(' ') + 1);
        PublishOp op;
        op.stream = stream;
        op.on_failure = answers_.Failed(name);
        // rfind with position 0 tests for a prefix, so "unpub U" is not taken for a publish
        // although it contains "pub ".
        if (call.rfind("pub ", 0) == 0) {
          op.on_publish_success = answers_.Published(name);
        } else {
          op.on_unpublish_success = answers_.Done(name);
        }
        // The operation goes straight into the queue with the recorder's own callbacks, past the
        // public call. The displaced operation is therefore answered right here on the SDK thread,
        // which explains the " SDK" in the expected texts.
        client2_->EnqueuePublishOp(std::move(op));
      }
      // Must be read before the reset below empties the queue. The argument chooses the queue:
      // false for whole streams, true for single tracks.
      EXPECT_EQ(client2_->PublishQueueState(false)["S"].ops, c.queued);
      client2_->ResetPCChannels();
    });
    Flush();
    // The reset answered what was left; the enqueue's own answers come first.
    Strings events = answers_.Events();
    // Keeps only the leading events, those of the displaced operations. The minimum matters when
    // fewer arrived than expected: resize would otherwise pad the list with empty strings.
    events.resize(std::min(events.size(), c.answers.size()));
    EXPECT_EQ(events, c.answers);
    // Each operation is answered exactly once, displaced or not. For "unpublish displaces" that is
    // one answer from the enqueue and one from the reset.
    EXPECT_EQ(answers_.Count(), c.calls.size());
    // The reset dropped the uplink, so the next row needs a new one that is ready.
    ReadyUplink();
  }
}

TEST_F(OnePcTest, InFlightPublishHoldsItsStreamAndAStaleAnswerChangesNothing) {
  JoinOnePc();
  ReadyUplink();
  std::shared_ptr<zuv::base::LocalStream> a = Local("A");
  client_->Publish(a, answers_.Published("A"), answers_.Failed("A"));
  // The first entry is the answered seed, the second is A, which now stays in flight until the
  // test answers it.
  ASSERT_TRUE(WaitFor([&] { return Uplink()->publishes.size() == 2; }));
  client_->UnPublish(a, answers_.Done("A-un"), answers_.Failed("A-un"));
  Flush();
  // The unpublish waits behind the publish in flight.
  EXPECT_EQ(client2_->PublishQueueState(false)["A"], (ConferenceClientImpl2::KeyState{1, true, 2}));
  // The queue state above reads as one waiting operation, a pending request, and request id 2, the
  // seed's batch having used id 1. Sending the unpublish now could overtake the publish it is
  // meant to undo.
  EXPECT_TRUE(Uplink()->unpublishes.empty());
  // The local tracks are taken off the channel at once, ahead of the unpublish that still waits.
  EXPECT_EQ(ChannelCalls({"RemoveLocalTracks"}), Strings{"c1.RemoveLocalTracks [A]"});
  // The answer to A frees the stream, and the pass that follows sends the waiting unpublish. A
  // still reports success, because it did succeed before it was undone.
  OnSdk([&] { std::exchange(Uplink()->publishes.back().on_success, nullptr)({{"A-a", "sA"}}, {}); });
  ASSERT_TRUE(WaitFor([&] { return Uplink()->unpublishes.size() == 1; }));
  EXPECT_EQ(answers_.Events(), Strings{"A ok"});
  OnSdk([&] { std::exchange(Uplink()->unpublishes.back().on_success, nullptr)(); });
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  EXPECT_EQ(answers_.Events(), (Strings{"A ok", "A-un ok"}));
  // With nothing queued and nothing in flight the entry is removed, so the queue does not keep one
  // entry for every stream ever published.
  EXPECT_TRUE(client2_->PublishQueueState(false).count("A") == 0);
}

TEST_F(OnePcTest, TrackAnswersReleaseTheirKeys) {
  Configure([](MvxConfig& c) { c.one_pc_config_v1_.track_pub_api = true; });
  JoinOnePc();
  client_->Publish(Local("seed"), answers_.Published("seed"), answers_.Failed("seed"));
  ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
  OnSdk([&] { Uplink()->Ready(); });
  ASSERT_TRUE(WaitFor([&] { return Uplink()->track_publishes.size() == 1; }));
  // An empty grouped answer releases the request's own key.
  OnSdk([&] { std::exchange(Uplink()->track_publishes[0].on_success, nullptr)({}, {}, true); });
  // The empty answer named no track, yet the key is gone afterwards. A key left pending here would
  // block later operations on that track.
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 1; }));
  EXPECT_TRUE(client2_->PublishQueueState(true).empty());

  // Audio and video of one stream: two keys in one call; a grouped answer
  // naming both releases both and the stream reports once.
  std::shared_ptr<zuv::base::LocalStream> av = Local("AV", true, true);
  client_->Publish(av, answers_.Published("AV"), answers_.Failed("AV"));
  // One request from the seed and one for each track of AV.
  ASSERT_TRUE(WaitFor([&] { return Uplink()->track_publishes.size() == 3; }));
  // The first 33 characters end just after the track list, which leaves the request id out of the
  // comparison.
  EXPECT_EQ(ChannelCalls({"BatchPublishTrack"}).back().substr(0, 33), "c1.BatchPublishTrack [AV-a,AV-v] ");
  // Grouping lets the answer of request 1 speak for the whole stream; request 2 is deliberately
  // left unanswered, and its key must be released all the same.
  EXPECT_TRUE(Uplink()->track_publishes[1].group_by_stream);
  OnSdk([&] {
    std::exchange(Uplink()->track_publishes[1].on_success, nullptr)({{"AV-a", "sa"}}, {{"AV-v", "sv"}}, true);
  });
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  EXPECT_EQ(answers_.Events().back(), "AV ok");
  EXPECT_TRUE(client2_->PublishQueueState(true).empty());
}

TEST_F(OnePcTest, TrackByTrackPublishReportsOnceAndUndoesOnFailure) {
  Configure([](MvxConfig& c) { c.one_pc_config_v1_.track_pub_api = true; });
  JoinOnePc();
  // There is no seed in this test, so request 0 is the audio track and request 1 the video track.
  std::shared_ptr<zuv::base::LocalStream> av = Local("AV", true, true);
  client_->Publish(av, answers_.Published("AV"), answers_.Failed("AV"));
  ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
  OnSdk([&] { Uplink()->Ready(); });
  ASSERT_TRUE(WaitFor([&] { return Uplink()->track_publishes.size() == 2; }));
  OnSdk([&] {
    // The last argument is false: the answer covers its own track only. The application hears
    // nothing yet, since the stream is complete only when both tracks are.
    std::exchange(Uplink()->track_publishes[0].on_success, nullptr)({{"AV-a", "sa"}}, {}, false);
    std::exchange(Uplink()->track_publishes[1].on_failure, nullptr)(MakeException(5001, "refused"));
  });
  // The refused video undoes the accepted audio, so no half-published stream is left on the
  // server. The application gets one failure, carrying the refusal's code and text.
  ASSERT_TRUE(WaitFor([&] { return Uplink()->track_unpublishes.size() == 1; }));
  EXPECT_EQ(answers_.Events(), Strings{"AV fail 5001 refused"});
  EXPECT_EQ(Uplink()->track_unpublishes[0].track_id, "AV-a");
}

// ---- Subscribe queue ---------------------------------------------------------------------------

TEST_F(OnePcTest, SubscribeQueueCollapseOffAndOn) {
  for (bool optimized : {false, true}) {
    SCOPED_TRACE(optimized ? "optimize_sub_queue on" : "optimize_sub_queue off");
    // Set before the join, which replays the switches, so the new client starts with the wanted
    // mode.
    Switch("optimize_sub_queue", optimized);
    JoinOnePc();
    ReadyDownlink();
    AddStream("S", "p1");
    std::shared_ptr<RemoteStream> s = Remote("S");
    // All three calls are made in one task on the SDK thread. No pass can run between them, so the
    // queue holds U, S1 and S2 together.
    OnSdk([&] {
      client_->UnSubscribe(std::vector<StreamUnsubscribeRequest>{{s, answers_.Done("U"), answers_.Failed("U")}});
      client_->Subscribe(s, answers_.Subscribed("S1"), answers_.Failed("S1"));
      client_->Subscribe(s, answers_.Subscribed("S2"), answers_.Failed("S2"));
    });
    Flush();
    std::shared_ptr<FakeOnePcChannel> down = Downlink();
    if (optimized) {
      // Both calls are out without waiting for an answer: the unsubscribe does not hold the
      // stream, and S2 has replaced S1 before S1 was ever sent.
      EXPECT_EQ(ChannelCalls({"BatchUnsubscribe", "BatchSubscribe"}).size(), 2u);
      EXPECT_EQ(answers_.Events(), Strings{"S1 fail 6003 Subscribe Operation Canceled."});
      // The unsubscribe's answer leaves the stream pending for S2.
      OnSdk([&] { std::exchange(down->unsubscribes.back().on_success, nullptr)(); });
      Flush();
      EXPECT_TRUE(client2_->SubscribeQueueState()["S"].pending);
      // The last subscribe of the channel is S2; S1 never reached it.
      OnSdk([&] { std::exchange(down->subscribes.back().on_success, nullptr)({}, {}); });
      ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 3; }));
      EXPECT_EQ(answers_.Events(), (Strings{"S1 fail 6003 Subscribe Operation Canceled.", "U ok", "S2 ok"}));
    } else {
      // One at a time: each after the previous answer.
      EXPECT_EQ(ChannelCalls({"BatchUnsubscribe", "BatchSubscribe"}).size(), 1u);
      OnSdk([&] { std::exchange(down->unsubscribes.back().on_success, nullptr)(); });
      // The counts include the seed: two subscribes once S1 is sent, three once S2 is sent. Each
      // goes out only after the answer to the one before it.
      ASSERT_TRUE(WaitFor([&] { return down->subscribes.size() == 2; }));
      OnSdk([&] { std::exchange(down->subscribes.back().on_success, nullptr)({}, {}); });
      ASSERT_TRUE(WaitFor([&] { return down->subscribes.size() == 3; }));
      OnSdk([&] { std::exchange(down->subscribes.back().on_success, nullptr)({}, {}); });
      ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 3; }));
      EXPECT_EQ(answers_.Events(), (Strings{"U ok", "S1 ok", "S2 ok"}));
    }
    EndClient();
  }
}

TEST_F(OnePcTest, StaleUnsubscribeAnswerKeepsPending) {
  Switch("optimize_sub_queue", true);
  JoinOnePc();
  ReadyDownlink();
  AddStream("S", "p1");
  std::shared_ptr<RemoteStream> s = Remote("S");
  client_->UnSubscribe(std::vector<StreamUnsubscribeRequest>{{s, answers_.Done("U"), answers_.Failed("U")}});
  // The downlink may already hold other requests, so the stream id is checked as well as the
  // presence of an entry. The list is read on the SDK thread because that is where the channel is
  // called.
  ASSERT_TRUE(WaitFor([&] {
    bool sent = false;
    OnSdk([&] { sent = !Downlink()->unsubscribes.empty() && Downlink()->unsubscribes.back().stream_id == "S"; });
    return sent;
  }));
  // The unsubscribe does not hold the stream: the subscribe goes next.
  client_->Subscribe(s, answers_.Subscribed("S1"), answers_.Failed("S1"));
  ASSERT_TRUE(WaitFor([&] { return Downlink()->subscribes.size() == 2; }));
  // The id of the batch that now owns the stream. The unsubscribe belongs to an earlier batch.
  const uint32_t batch = Downlink()->subscribes.back().request_id;
  OnSdk([&] { std::exchange(Downlink()->unsubscribes.back().on_success, nullptr)(); });
  Flush();
  // The late answer of the older batch must not clear the pending mark of the newer one. Clearing
  // it would let another operation on S go out while S1 is still unanswered.
  EXPECT_EQ(client2_->SubscribeQueueState()["S"], (ConferenceClientImpl2::KeyState{0, true, batch}));
}

// The downlink reports a stream error for a subscription it could not carry
// on (a failover resubscription finally lost): the subscription ends, its
// observers hear OnEnded, and the downlink is asked to let the stream go.
TEST_F(OnePcTest, AStreamErrorOfASubscribedStreamEndsItsSubscription) {
  class EndedWatcher : public ConferenceSubscriptionObserver {
   public:
    void OnEnded() override { ++ended; }
    // Atomic because the observer may be called on another thread than the one that polls it.
    std::atomic<int> ended{0};
  };
  JoinOnePc();
  ReadyDownlink();
  AddStream("S", "p1");
  ObjectOutcome subscribed;
  client_->Subscribe(Remote("S"), subscribed.Subscribed(), answers_.Failed("S"));
  ASSERT_TRUE(WaitFor([&] { return Downlink()->subscribes.size() == 2; }));
  OnSdk([&] { std::exchange(Downlink()->subscribes.back().on_success, nullptr)({}, {}); });
  std::shared_ptr<ConferenceSubscription> subscription;
  // The outcome is written by the callback, so it is copied out under its own mutex. The test then
  // holds a reference of its own: the unsubscribe seen at the end comes from the stream error and
  // not from the subscription being released.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(subscribed.mutex);
    subscription = subscribed.subscription;
    return subscription != nullptr;
  }));
  auto watcher = std::make_shared<EndedWatcher>();
  subscription->AddObserver(watcher);
  log_.Clear();
  // A local stream's error ends no subscription.
  OnSdk([&] {
    client2_->OnStreamError(Local("L"), std::make_shared<Exception>(ExceptionType{3001}, "publish lost"));
  });
  Flush();
  // The flush above gives a wrongly ended subscription the time to show itself.
  EXPECT_FALSE(subscription->IsEnded());
  OnSdk([&] { client2_->OnStreamError(Remote("S"), std::make_shared<Exception>(ExceptionType{3001}, "RoomBusy")); });
  // The error comes with the same code as the one for the local stream; what decides is that S is
  // a remote stream with a subscription.
  ASSERT_TRUE(WaitFor([&] { return watcher->ended.load() == 1; }));
  EXPECT_TRUE(subscription->IsEnded());
  ASSERT_TRUE(WaitFor([&] {
    bool sent = false;
    OnSdk([&] { sent = !Downlink()->unsubscribes.empty() && Downlink()->unsubscribes.back().stream_id == "S"; });
    return sent;
  }));
  // The stream itself stays.
  EXPECT_NE(Remote("S"), nullptr);
}

TEST_F(OnePcTest, SubscribeCancelRules) {
  // The same rules as for publishing, but displaced operations fail with 6003. optimize_sub_queue
  // is not set here, so two subscribes on one stream simply wait behind each other.
  struct Case {
    const char* name;
    Strings calls;
    Strings answers;
  } cases[] = {
      {"subscribe twice", {"sub A", "sub B"}, {}},
      {"unsubscribe displaces", {"sub A", "unsub U"}, {"A fail 6003 Operation Cancelled. SDK"}},
      {"subscribe behind unsubscribe", {"unsub U", "sub A"}, {}},
      {"second unsubscribe", {"unsub U1", "unsub U2"}, {"U1 fail 6003 Operation Cancelled. SDK"}},
  };
  JoinOnePc();
  ReadyDownlink();
  AddStream("S", "p1");
  std::shared_ptr<RemoteStream> s = Remote("S");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.Clear();
    OnSdk([&] {
      // The operations are collected and queued in one call, so displacement is also shown to work
      // within a single batch.
      std::vector<SubscribeOp> ops;
      for (const std::string& call : c.calls) {
        const std::string name = call.substr(call.find(' ') + 1);
        SubscribeOp op;
        op.stream = s;
        op.on_failure = answers_.Failed(name);
        if (call.rfind("sub ", 0) == 0) {
          op.on_subscribe_success = answers_.Subscribed(name);
        } else {
          op.on_unsubscribe_success = answers_.Done(name);
        }
        ops.push_back(std::move(op));
      }
      client2_->EnqueueBatchSubscribeOps(ops);
      // The argument chooses the direction, false for the downlink and true for the uplink. It
      // runs in the same task as the enqueue, before any pass could send what was queued.
      client2_->ResetPCChannel(false);
    });
    Flush();
    Strings events = answers_.Events();
    events.resize(std::min(events.size(), c.answers.size()));
    EXPECT_EQ(events, c.answers);
    // Displaced and reset operations together make one answer for each call.
    EXPECT_EQ(answers_.Count(), c.calls.size());
    // The reset dropped the downlink. The seed name contains the row's name, so each new downlink
    // is opened with a stream that was not subscribed before.
    ReadyDownlink("r-" + std::string(c.name));
  }
}

// ---- Channel states ---------------------------------------------------------------------------

TEST_F(OnePcTest, UplinkStatesTable) {
  // The stages of the uplink as this test tells them apart. A failed first negotiation drops the
  // channel, while a failed restart keeps it and marks it for a new start, so the next publish
  // negotiates again on the same channel.
  enum State { kAbsent, kInitialising, kReady, kRestarting, kReinitPending };
  struct Case {
    const char* name;
    State from;
    std::function<void()> event;
    State to;
    Strings calls;
  } cases[] = {
      {"absent + publish", kAbsent, [this]() {
         client_->Publish(Local("P"), answers_.Published("P"), answers_.Failed("P"));
       }, kInitialising, {"AddObserver", "SetSimulcastEnabled 0", "SetCollateConfig 0 0", "SetSupportExtLossRate 0",
                          "InitPeerConnection 0"}},
      {"initialising + ready", kInitialising, [this]() { OnSdk([&] { Uplink()->Ready(); }); },
       kReady, {"BatchPublish [P] id:1"}},
      {"initialising + failure", kInitialising,
       [this]() { OnSdk([&] { Uplink()->FailInit(nullptr); }); }, kAbsent, {}},
      {"ready + reoffer", kReady, [this]() { OnSdk([&] { client2_->TriggerOnFailoverReoffer("conn"); }); },
       kRestarting, {"IceRestart 0"}},
      {"restarting + failure", kRestarting,
       [this]() { OnSdk([&] { Uplink()->FailInit(MakeException(8001, "x")); }); }, kReinitPending, {}},
      {"reinit pending + publish", kReinitPending, [this]() {
         // The expected calls hold InitPeerConnection alone. The observer and the other settings
         // were given to the channel when it was made and are not repeated.
         client_->Publish(Local("Q"), answers_.Published("Q"), answers_.Failed("Q"));
       }, kInitialising, {"InitPeerConnection 0"}},
      {"restarting + ready", kRestarting, [this]() { OnSdk([&] { Uplink()->Ready(); }); }, kReady, {}},
  };
  auto state_of = [&]() {
    State s = kAbsent;
    OnSdk([&] {
      // The order of the tests matters. Without a channel the flags say nothing about it, and
      // neither flag separates a first negotiation from a restart, so the last negotiation
      // recorded by the fake decides between those two.
      if (!client2_->uplink_pcc()) s = kAbsent;
      else if (client2_->uplink_pcc_ready()) s = kReady;
      else if (client2_->uplink_pcc_reinit()) s = kReinitPending;
      else s = Uplink()->last_negotiation == "IceRestart" ? kRestarting : kInitialising;
    });
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinOnePc();
    // Reach the `from` state.
    if (c.from != kAbsent) {
      // The same publish P opens the uplink for every later stage. If the stage is kInitialising,
      // P is still queued when the event comes, which is why "initialising + ready" sends it with
      // id 1.
      client_->Publish(Local("P"), answers_.Published("P"), answers_.Failed("P"));
      ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
    }
    // These three stages all pass through a ready channel: a restart can only follow a connection
    // that was up, and a pending new start can only follow a failed restart.
    if (c.from == kReady || c.from == kRestarting || c.from == kReinitPending) {
      OnSdk([&] { Uplink()->Ready(); });
      Flush();
    }
    if (c.from == kRestarting || c.from == kReinitPending) OnSdk([&] { client2_->TriggerOnFailoverReoffer("conn"); });
    if (c.from == kReinitPending) OnSdk([&] { Uplink()->FailInit(nullptr); });
    Flush();
    // Drops the calls made on the way, so that only those caused by the event are compared.
    log_.Clear();
    c.event();
    Flush();
    EXPECT_EQ(state_of(), c.to);
    Strings calls;
    // Cuts the "c1." prefix off, since the table lists bare operations.
    for (const std::string& e : ChannelCalls()) calls.push_back(e.substr(e.find('.') + 1));
    EXPECT_EQ(calls, c.calls);
    EndClient();
  }
}

TEST_F(OnePcTest, ChannelSetupAndSsrcPoolOnTheDownlinkOnly) {
  for (bool fix_srtp : {true, false}) {
    SCOPED_TRACE(fix_srtp ? "fixSrtp on" : "fixSrtp off");
    Configure([&](MvxConfig& c) { c.one_pc_config_v1_.fix_srtp = fix_srtp; });
    JoinOnePc();
    uint32_t prefix = 0, mask = 0;
    // The client takes both values from the room in the join answer; they are read on its own
    // thread.
    OnSdk([&] {
      prefix = client2_->ssrc_prefix();
      mask = client2_->ssrc_mask();
    });
    AddStream("R", "p1");
    client_->Publish(Local("A"), answers_.Published("A"), answers_.Failed("A"));
    // Waiting for the uplink before subscribing fixes the names: c1 is the uplink, c2 the
    // downlink. The expected calls below depend on it.
    ASSERT_TRUE(WaitFor([&] { return Fake(0) != nullptr; }));
    client_->Subscribe(Remote("R"), answers_.Subscribed("R"), answers_.Failed("R"));
    ASSERT_TRUE(WaitFor([&] { return Fake(1) != nullptr; }));
    EXPECT_EQ(Fake(0)->customer_info,
              (std::map<std::string, std::string>{{"info", "conference:publish:onepc"}, {"roomid", "room-1"}}));
    EXPECT_EQ(Fake(1)->customer_info["info"], "conference:subscribe:onepc");
    if (fix_srtp) {
      // A mask of 0 would mean that the room's range never reached the client, and the comparison
      // below would then pass on empty values.
      EXPECT_NE(mask, 0u);
      EXPECT_EQ(ChannelCalls({"SetSubSsrcPool"}),
                Strings{"c2.SetSubSsrcPool " + std::to_string(prefix) + " " + std::to_string(mask)});
    } else {
      EXPECT_TRUE(ChannelCalls({"SetSubSsrcPool"}).empty());
    }
    // The argument tells the direction, 0 for the uplink and 1 for the downlink. The uplink gets
    // no SSRC pool in either mode.
    EXPECT_EQ(ChannelCalls({"InitPeerConnection"}), (Strings{"c1.InitPeerConnection 0", "c2.InitPeerConnection 1"}));
    EndClient();
  }
}

TEST_F(OnePcTest, UplinkFailureFailsQueueInOrderWithDefault) {
  JoinOnePc();
  // All three wait for the same uplink, which has not been negotiated when it fails.
  OnSdk([&] {
    client_->Publish(Local("A"), answers_.Published("A"), answers_.Failed("A"));
    client_->Publish(Local("B"), answers_.Published("B"), answers_.Failed("B"));
    client_->UnPublish(Local("C"), answers_.Done("C"), answers_.Failed("C"));
  });
  ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
  // A null exception makes the client fill in its default, 5004 "publish failed". The unpublish of
  // C gets the same text, because the failure belongs to the channel and not to the kind of
  // operation.
  OnSdk([&] { Uplink()->FailInit(nullptr); });
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 3; }));
  EXPECT_EQ(answers_.Events(),
            (Strings{"A fail 5004 publish failed", "B fail 5004 publish failed", "C fail 5004 publish failed"}));
  // The failed uplink is gone rather than kept for another try, so the next publish starts from
  // nothing.
  EXPECT_EQ(Uplink(), nullptr);
  // The next publish makes a new uplink with its own options.
  PublishOptions options;
  // The publish that opens the channel supplies its settings, so D's timeout has to appear in the
  // new configuration.
  options.timeout_ms = 5000;
  client_->Publish(Local("D"), options, answers_.Published("D"), answers_.Failed("D"));
  ASSERT_TRUE(WaitFor([&] { return Fake(1) != nullptr; }));
  EXPECT_EQ(Fake(1)->configuration.publish_timeout, 5000);
}

TEST_F(OnePcTest, ReplacedChannelReportChangesNothing) {
  JoinOnePc();
  client_->Publish(Local("A"), answers_.Published("A"), answers_.Failed("A"));
  ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
  // Copied so that the first channel can still report ready after the client has replaced it.
  SuccessCallback old_ready = Fake(0)->init_success;
  OnSdk([&] { client2_->ResetPCChannel(true); });
  client_->Publish(Local("B"), answers_.Published("B"), answers_.Failed("B"));
  ASSERT_TRUE(WaitFor([&] { return Fake(1) != nullptr; }));
  OnSdk([&] { old_ready(); });
  Flush();
  // Starts as true so that the check below can pass only if the value was really read as false.
  bool ready = true;
  OnSdk([&] { ready = client2_->uplink_pcc_ready(); });
  EXPECT_FALSE(ready);
  // Had the old report been taken for the new channel's, B would have been sent over a connection
  // that is not negotiated yet.
  EXPECT_TRUE(Fake(1)->publishes.empty());
}

TEST_F(OnePcTest, RestartIceFailedUplinkGates) {
  // The first row meets every condition and each later row breaks exactly one of them. A restart
  // therefore needs track mode, an uplink without media, ICE state 4 and a publish still waiting
  // in the queue.
  struct Case {
    const char* name;
    bool track_api, has_media;
    int32_t ice_state;
    bool publish_queued;
    bool restarts;
  } cases[] = {
      {"all met", true, false, 4, true, true},
      {"has media", true, true, 4, true, false},
      {"ice not failed", true, false, 2, true, false},
      {"nothing queued", true, false, 4, false, false},
      {"stream api", false, false, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure([&](MvxConfig& m) { m.one_pc_config_v1_.track_pub_api = c.track_api; });
    JoinOnePc();
    client_->Publish(Local("P"), answers_.Published("P"), answers_.Failed("P"));
    ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
    // Nothing queued: the publish goes out (in flight, not queued).
    if (!c.publish_queued) OnSdk([&] { Uplink()->Ready(); });
    Flush();
    log_.Clear();
    // The fake's state is set and the check is made in one task, so no pass can change the queue
    // in between.
    OnSdk([&] {
      Uplink()->has_media = c.has_media;
      Uplink()->ice_state = c.ice_state;
      client2_->RestartIceFailedUplinkPcc();
    });
    EXPECT_EQ(ChannelCalls({"IceRestart"}).size(), c.restarts ? 1u : 0u);
    EndClient();
  }
}

TEST_F(OnePcTest, EightThreadsEnqueueDuringPasses) {
  JoinOnePc();
  ReadyUplink();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::atomic<bool> stop{false};
  // The SDK thread answers whatever the uplink holds while the threads queue.
  std::thread answerer([&] {
    while (!stop) {
      OnSdk([&] {
        std::shared_ptr<FakeOnePcChannel> up = Uplink();
        for (StreamPublishItem& item : up->publishes) {
          // Answered items stay in the list with an empty callback, so later rounds skip them. The
          // same made-up track id serves for all streams; in stream mode the key is freed by the
          // request and not by the ids in the answer.
          if (item.on_success) std::exchange(item.on_success, nullptr)({{"a", "s"}}, {});
        }
        for (StreamRemovalRequest& request : up->unpublishes) {
          if (request.on_success) std::exchange(request.on_success, nullptr)();
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread cycles through five stream ids of its own, which makes 40 streams with 8
        // operations each. Since every third call is an unpublish, each stream sees both kinds,
        // and many operations meet one that is queued or in flight.
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i % 5);
        if (i % 3 == 2) {
          client_->UnPublish(Local(id), answers_.Done(id), answers_.Failed(id));
        } else {
          client_->Publish(Local(id), answers_.Published(id), answers_.Failed(id));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads with 40 calls each must give 320 answers, whether the operation succeeded or was
  // displaced. The time limit is raised because the answers trickle in with the answering loop.
  EXPECT_TRUE(WaitFor([&] { return answers_.Count() == kThreads * kPerThread; }, 10000));
  stop = true;
  answerer.join();
  // Checked again after the answering thread has ended, now for an exact count: a second answer to
  // some operation would push it past 320.
  EXPECT_EQ(answers_.Count(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& e : answers_.Events()) EXPECT_EQ(e.find(" SDK"), std::string::npos) << e;
  // All keys have been released; a lost answer would leave its stream in the queue.
  EXPECT_TRUE(client2_->PublishQueueState(false).empty());
}

// ---- One outcome ------------------------------------------------------------------------------

TEST_F(OnePcTest, OneOutcomeTable) {
  // Each row reaches its outcome by a different road, but the application has to hear about X
  // exactly once and with the given text.
  struct Case {
    const char* name;
    // Queues the operation "X" and makes its outcome happen.
    std::function<void()> run;
    std::string expected;
  } cases[] = {
      {"success", [this]() {
         // An ASSERT inside a row returns from the lambda only; the shared checks after the row
         // still run and report the missing event.
         ReadyUplink();
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Uplink()->publishes.size() == 2; }));
         OnSdk([&] { std::exchange(Uplink()->publishes.back().on_success, nullptr)({{"X-a", "s"}}, {}); });
       }, "X ok"},
      {"refusal", [this]() {
         ReadyUplink();
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Uplink()->publishes.size() == 2; }));
         OnSdk([&] {
           // The channel's exception is handed on with its code and text unchanged.
           std::exchange(Uplink()->publishes.back().on_failure, nullptr)(
               MakeException(5001, "Local Stream is already published."));
         });
       }, "X fail 5001 Local Stream is already published."},
      {"channel failure", [this]() {
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
         // A failure with an exception keeps it, here 8001. The next row fails with null and gets
         // the default 5004 instead.
         OnSdk([&] { Uplink()->FailInit(MakeException(8001, "negotiation")); });
       }, "X fail 8001 negotiation"},
      {"ice restart failure", [this]() {
         ReadyUplink();
         // The restart takes the ready state away, so X stays queued and fails together with the
         // restart.
         OnSdk([&] { client2_->TriggerOnFailoverReoffer("conn"); });
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         Flush();
         OnSdk([&] { Uplink()->FailInit(nullptr); });
       }, "X fail 5004 publish failed"},
      {"leave, in flight", [this]() {
         ReadyUplink();
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Uplink()->publishes.size() == 2; }));
         // Held across Leave, because the client drops its uplink there and Uplink() could no
         // longer find the channel.
         std::shared_ptr<FakeOnePcChannel> up = Uplink();
         client_->Leave(nullptr, nullptr);
         // The closed channel's late answer is dropped.
         OnSdk([&] { std::exchange(up->publishes.back().on_success, nullptr)({{"X-a", "s"}}, {}); });
       }, "X fail 5008 Operation Cancelled."},
      {"disconnection, queued", [this]() {
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
         OnSdk([&] { client_->OnServerDisconnected("network"); });
       }, "X fail 5008 Operation Cancelled."},
      {"stream-error reset, subscribe", [this]() {
         AddStream("X", "p1");
         client_->Subscribe(Remote("X"), answers_.Subscribed("X"), answers_.Failed("X"));
         // The downlink exists but was never made ready, so X is still queued when the reset
         // cancels it.
         ASSERT_TRUE(WaitFor([&] { return Downlink() != nullptr; }));
         OnSdk([&] { client2_->ResetPCChannel(false); });
       }, "X fail 6003 Operation Cancelled."},
      {"destroy, in flight subscribe", [this]() {
         ReadyDownlink();
         AddStream("X", "p1");
         client_->Subscribe(Remote("X"), answers_.Subscribed("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Downlink()->subscribes.size() == 2; }));
         client_->DestroyClient();
       }, "X fail 6003 Operation Cancelled."},
      {"unpublish without uplink", [this]() {
         // There is no uplink and so nothing to remove; the unpublish counts as done and opens no
         // channel.
         client_->UnPublish(Local("X"), answers_.Done("X"), answers_.Failed("X"));
       }, "X ok"},
      {"null stream", [this]() {
         client_->Publish(nullptr, answers_.Published("X"), answers_.Failed("X"));
       }, "X fail 3001 Local stream cannot be nullptr."},
      {"trackless stream, track mode", [this]() {
         // Added after the join and in force for this row only, because the loop sets the field
         // back before the next join.
         Configure([](MvxConfig& c) { c.one_pc_config_v1_.track_pub_api = true; });
         client_->Publish(Local("X", false, false), answers_.Published("X"), answers_.Failed("X"));
       }, "X fail 3001 Publishing local stream with neither audio nor video."},
      {"unknown track id", [this]() {
         // The stream has the single track S-a, so "nope" matches none of its tracks.
         client_->Publish(std::vector<TrackPublishRequest>{
             {Local("S"), "nope", PublishOptions(), answers_.Published("X"), answers_.Failed("X")}});
       }, "X fail 3001 Unknown stream or track."},
      {"displaced by an unsubscribe", [this]() {
         AddStream("S", "p1");
         // In one task, so that the unsubscribe meets the subscribe while it is still queued. The
         // unsubscribe has null callbacks and adds no event of its own.
         OnSdk([&] {
           client_->Subscribe(Remote("S"), answers_.Subscribed("X"), answers_.Failed("X"));
           client_->UnSubscribe("S", nullptr, nullptr);
         });
       }, "X fail 6003 Operation Cancelled."},
      {"released with work queued", [this]() {
         client_->Publish(Local("X"), answers_.Published("X"), answers_.Failed("X"));
         ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
         // The fixture's two references are dropped without DestroyClient; the destructor alone
         // has to answer what is queued.
         client2_.reset();
         client_.reset();
       }, "X fail 5008 Operation Cancelled."},
      {"leave after destroy", [this]() {
         client_->DestroyClient();
         // The object outlives its destruction by DestroyClient because the fixture still holds
         // it, and calls on it must still be answered.
         client_->Leave(answers_.Done("X"), answers_.Failed("X"));
       }, "X fail 3001 Conference client is destroyed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the track mode left behind by an earlier row; without it the later rows would publish
    // by tracks.
    Configure([](MvxConfig& m) { m.one_pc_config_v1_.track_pub_api = false; });
    JoinOnePc();
    c.run();
    EXPECT_TRUE(WaitFor([&] { return answers_.Count() >= 1; }));
    // Nothing more arrives afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Flush();
    // The whole list is compared after the pause, so a second answer fails the row just as a
    // missing one does.
    EXPECT_EQ(answers_.Events(), Strings{c.expected});
    EndClient();
  }
}

// ---- Per-session operations -----------------------------------------------------------------

TEST_F(OnePcTest, UpdateSubscriptionMessages) {
  // A multiplier is written as "x" and the number, and values of 0 are left out. In the row "all",
  // a frame rate of 15.9 is cut to 15. Level 3 is sent as 8, while level 9 is out of range and is
  // sent as 0, not left out. A width without a height drops the whole resolution.
  struct Case {
    const char* name;
    SubscriptionUpdateOptions options;
    std::string parameters;  // the "parameters" member on the wire
  } cases[] = {
      {"nothing set", {}, "{}"},
      {"multiplier 0.75", {0, 0, 0, 0.75, 0, false, 0}, R"({"bitrate":"x0.75"})"},
      {"multiplier 12.5 and level 3", {0, 0, 0, 12.5, 0, false, 3}, R"({"bitrate":"x12.5","resolutionLevel":8})"},
      {"level 9", {0, 0, 0, 0, 0, false, 9}, R"({"resolutionLevel":0})"},
      {"half resolution left out", {640, 0, 0, 0, 0, false, 0}, "{}"},
      {"all", {640, 360, 15.9, 0.05, 30, false, 0},
       R"({"bitrate":"x0.05","framerate":15,"keyFrameInterval":30,"resolution":{"height":360,"width":640}})"},
      {"infinite frame rate left out", {0, 0, std::numeric_limits<double>::infinity(), 0, 0, false, 0}, "{}"},
  };
  JoinOnePc();
  // Before any subscribe.
  OnSdk([&] {
    client_->UpdateSubscription("R", "R", {}, answers_.Done("early"), answers_.Failed("early"));
  });
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 1; }));
  EXPECT_EQ(answers_.Events(), Strings{"early fail 3001 Should subscribe first. SDK"});
  ReadyDownlink("R");
  // Two sessions are known for R, but the messages below carry only the first, sub-1.
  Downlink()->video_session_ids["R"] = {"sub-1", "sub-2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    OnSdk([&] { client_->UpdateSubscription("R", "R", c.options, nullptr, nullptr); });
    // Read without a flush: the message has to be sent within the call itself.
    EXPECT_EQ(log_.Matching({"channel.SendSubscriptionUpdateMessage"}),
              Strings{"channel.SendSubscriptionUpdateMessage "
                      R"({"data":{"video":{"from":"R","parameters":)" +
                      c.parameters + R"(}},"id":"sub-1","operation":"update"})"});
  }
  answers_.Clear();
  OnSdk([&] { client_->UpdateSubscription("X", "X", {}, answers_.Done("X"), answers_.Failed("X")); });
  // The text differs from the one before any subscribe, because the downlink now exists and only
  // this stream is unknown to it.
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 1; }));
  EXPECT_EQ(answers_.Events(), Strings{"X fail 3001 Subscription Ids empty. SDK"});
}

TEST_F(OnePcTest, RePublishAndAudioRoleChooseTheirChannel) {
  JoinOnePc();
  ReadyUplink();
  ReadyDownlink("R");
  // The client finds the channel for an operation by asking which one holds the id, so each fake
  // is given one id of its own.
  Uplink()->published_ids = {"L"};
  Downlink()->subscribed_ids = {"R"};
  // Empty answers mean that the fake took the call and keeps its callbacks. Republishing looks at
  // the uplink only and refuses audio here, while an audio role may also go to the downlink.
  struct Case {
    const char* name;
    std::function<void(SuccessCallback, FailureCallback)> call;
    Strings calls;
    Strings answers;
  } cases[] = {
      {"republish video", [&](SuccessCallback s, FailureCallback f) {
         client_->RePublish("L", TrackKind::kVideo, s, f, {});
       }, {"c1.RePublish L 2"}, {}},
      {"republish audio", [&](SuccessCallback s, FailureCallback f) {
         client_->RePublish("L", TrackKind::kAudio, s, f, {});
       }, {}, {"op fail 3001 Invalid session id or track kind. SDK"}},
      {"republish on the downlink", [&](SuccessCallback s, FailureCallback f) {
         client_->RePublish("R", TrackKind::kVideo, s, f, {});
       }, {}, {"op fail 3001 Invalid session id or track kind. SDK"}},
      {"role 1 on the downlink", [&](SuccessCallback s, FailureCallback f) {
         client_->SetAudioStreamRole("R", 1, s, f);
       }, {"c2.SetAudioStreamRole R 1"}, {}},
      {"role 2", [&](SuccessCallback s, FailureCallback f) { client_->SetAudioStreamRole("L", 2, s, f); }, {},
       {"op fail 3001 Invalid session id or audio stream role. SDK"}},
      {"role -1", [&](SuccessCallback s, FailureCallback f) { client_->SetAudioStreamRole("L", -1, s, f); }, {},
       {"op fail 3001 Invalid session id or audio stream role. SDK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    answers_.Clear();
    OnSdk([&] { c.call(answers_.Done("op"), answers_.Failed("op")); });
    Flush();
    EXPECT_EQ(ChannelCalls({"RePublish", "SetAudioStreamRole"}), c.calls);
    // A refused operation reaches no channel and fails at once; an accepted one reaches exactly
    // one channel and does not fail as well.
    EXPECT_EQ(answers_.Events(), c.answers);
  }
  // Offline: exactly one answer, the connectivity check's.
  OnSdk([&] { client_->OnServerDisconnected("gone"); });
  // Drops whatever the disconnection itself reported, so that the list holds the answer of the
  // next call alone.
  answers_.Clear();
  OnSdk([&] { client_->SetAudioStreamRole("R", 1, answers_.Done("off"), answers_.Failed("off")); });
  Flush();
  EXPECT_EQ(answers_.Events(), Strings{"off fail 3001 Conference server is not connected. SDK"});
}

TEST_F(OnePcTest, DegradationPreferenceSetBeforeTheUplinkIsAppliedAtPublish) {
  JoinOnePc();
  std::shared_ptr<zuv::base::LocalStream> stream = Local("A");
  // There is no channel yet, so the client has to remember the value 2 until the stream is
  // published.
  client_->SetVideoDegradationPreference(stream, 2);
  client_->Publish(stream, answers_.Published("A"), answers_.Failed("A"));
  ASSERT_TRUE(WaitFor([&] { return Uplink() != nullptr; }));
  OnSdk([&] { Uplink()->Ready(); });
  ASSERT_TRUE(WaitFor([&] { return Uplink()->degradation.count("A") == 1; }));
  EXPECT_EQ(Uplink()->degradation["A"], 2);
  // With the uplink there, the change goes to it at once.
  client_->SetVideoDegradationPreference(stream, 1);
  // The log was not cleared after the first change, so the single entry expected below also shows
  // that the value 2 did not travel through this call.
  Flush();
  EXPECT_EQ(ChannelCalls({"SetDegradationPreference"}), Strings{"c1.SetDegradationPreference 1 A"});
}

TEST_F(OnePcTest, NoChannelMakerFailsPublishAndSubscribeWith3001) {
  // Set before the join and left on, so neither direction ever gets a channel.
  refuse_channels_ = true;
  JoinOnePc();
  AddStream("R", "p1");
  client_->Publish(Local("A"), answers_.Published("A"), answers_.Failed("A"));
  client_->Subscribe(Remote("R"), answers_.Subscribed("R"), answers_.Failed("R"));
  ASSERT_TRUE(WaitFor([&] { return answers_.Count() == 2; }));
  Strings events = answers_.Events();
  // Publishing and subscribing have separate queues, so the order of their failures is not fixed
  // and the events are sorted first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Strings{"A fail 3001 Cannot create peer connection channel.",
                             "R fail 3001 Cannot create peer connection channel."}));
}

TEST_F(OnePcTest, LargeBatchesAreSplitAtOneHundredStreams) {
  JoinOnePc();
  ReadyUplink();
  // Queued in one task, so that a single pass finds all 250 streams.
  OnSdk([&] {
    for (int i = 0; i < 250; ++i) {
      // Starting at 1000 gives ids of equal length, whose text order is also their number order.
      // The first batch therefore begins with s1000.
      const std::string id = "s" + std::to_string(1000 + i);
      client_->Publish(Local(id), answers_.Published(id), answers_.Failed(id));
    }
  });
  Flush();
  Strings calls = ChannelCalls({"BatchPublish"});
  // 250 streams make calls of 100, 100 and 50. The total of 251 publishes includes the seed.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Uplink()->publishes.size(), 251u);
  EXPECT_EQ(calls[0].substr(0, 22), "c1.BatchPublish [s1000");
}

// Work queued while a pass waits to run posts no further pass: one pass takes
// the keys queued together, one pass follows their answers (every further
// pass would walk all pending keys for nothing); the subscribe queue the same
// while its downlink is made.
TEST_F(OnePcTest, WorkQueuedTogetherSharesOnePass) {
  JoinOnePc();
  ReadyUplink();
  // Added before the log lines are reset, so that their own output is not counted.
  for (int i = 0; i < 20; ++i) AddStream("r" + std::to_string(10 + i), "p1");
  sink_->Reset();
  // The uplink is ready and the downlink does not exist yet. The publish pass can send its batch,
  // while the subscribe pass can only have the downlink made and leave its 20 streams queued.
  OnSdk([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string id = "s" + std::to_string(10 + i);
      client_->Publish(Local(id), answers_.Published(id), answers_.Failed(id));
      const std::string remote = "r" + std::to_string(10 + i);
      client_->Subscribe(Remote(remote), answers_.Subscribed(remote), answers_.Failed(remote));
    }
  });
  Flush();
  EXPECT_EQ(ChannelCalls({"BatchPublish"}).size(), 1u);
  // The passes are counted by the client's log lines, so rewording these messages in the client
  // breaks this test.
  EXPECT_EQ(sink_->LinesContaining("ProcessPublishOps task count: ").size(), 1u);
  EXPECT_EQ(sink_->LinesContaining("ProcessSubscribeOps downlink_pcc_ready:").size(), 1u);

  sink_->Reset();
  OnSdk([&] {
    for (StreamPublishItem& item : Uplink()->publishes) {
      // The seed is still in the list, but its callback was taken out earlier, so it is skipped.
      if (item.on_success) std::exchange(item.on_success, nullptr)({{"a", "s"}}, {});
    }
  });
  Flush();
  // Twenty answers release twenty keys and yet lead to one more pass, not to twenty.
  EXPECT_EQ(sink_->LinesContaining("ProcessPublishOps task count: ").size(), 1u);
  EXPECT_EQ(answers_.Count(), 20u);
  // The queued subscribes still go out, in one batch, once the downlink is ready.
  OnSdk([&] { Downlink()->Ready(); });
  Flush();
  EXPECT_EQ(ChannelCalls({"BatchSubscribe"}).size(), 1u);
  EXPECT_EQ(Downlink()->subscribes.size(), 20u);
}

// ---- Teardown ---------------------------------------------------------------------------------

TEST_F(OnePcTest, TeardownInsideACallback) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "last reference released in the callback" : "DestroyClient in the callback");
    JoinOnePc();
    ReadyUplink();
    // Atomic because the callback counts on the application queue while the test thread polls.
    std::atomic<int> calls{0};
    // Held by the test, because the client may vanish inside the callback. From then on Uplink()
    // has no client to ask, and the late answer needs the channel itself.
    std::shared_ptr<FakeOnePcChannel> up = Uplink();
    client_->Publish(
        Local("X"),
        [&](std::shared_ptr<ConferencePublication>) {
          // Counted before the client goes away, since the code after it may run the whole
          // teardown.
          ++calls;
          // On the application queue: no deadlock with the SDK thread.
          if (release) {
            client2_.reset();
            client_.reset();
          } else {
            client_->DestroyClient();
          }
        },
        answers_.Failed("X"));
    client_->Publish(Local("Y"), answers_.Published("Y"), answers_.Failed("Y"));
    // The list holds the seed, X and Y, so X is entry 1 and Y entry 2.
    ASSERT_TRUE(WaitFor([&] { return up->publishes.size() == 3; }));
    OnSdk([&] { std::exchange(up->publishes[1].on_success, nullptr)({{"X-a", "s"}}, {}); });
    ASSERT_TRUE(WaitFor([&] { return calls == 1 && answers_.Count() == 1; }));
    // Y was in flight: cancelled once; its late answer reaches nobody.
    EXPECT_EQ(answers_.Events(), Strings{"Y fail 5008 Operation Cancelled."});
    // The teardown may already have emptied this callback, so it is called only if it is still
    // there.
    if (up->publishes[2].on_success) OnSdk([&] { std::exchange(up->publishes[2].on_success, nullptr)({}, {}); });
    Flush();
    EXPECT_EQ(answers_.Count(), 1u);
    EXPECT_EQ(calls, 1);
    if (client_) client_.reset();
    client2_.reset();
    fakes_.clear();
    answers_.Clear();
  }
}

// ---- Switch off ---------------------------------------------------------------------------------

// The same publish and subscribe calls on the multi-connection client and on
// this client with "onePCConfigV1"."enable" off: the same channel calls and
// the same answers.
TEST_F(OnePcTest, SwitchOffBehavesAsTheBaseClient) {
  Configure([](MvxConfig& c) { c.one_pc_config_v1_.enable = false; });
  // What one run leaves behind for the comparison; both runs end their client before the next
  // starts.
  struct Run {
    Strings calls;
    Strings answers;
  };
  auto scenario = [&](bool one_pc) {
    if (one_pc) {
      JoinOnePc();
    } else {
      Join();
    }
    // The two joins may differ in their calls; only the scenario itself is to be compared.
    log_.Clear();
    AddStream("R", "p1");
    client_->Publish(Local("A"), answers_.Published("A"), answers_.Failed("A"));
    // Fails before any channel is involved, so it also compares how the two clients check their
    // arguments.
    client_->Publish(nullptr, answers_.Published("N"), answers_.Failed("N"));
    client_->Subscribe(Remote("R"), answers_.Subscribed("R"), answers_.Failed("R"));
    client_->Publish(std::vector<TrackPublishRequest>{
        {Local("T"), "T-a", PublishOptions(), answers_.Published("T"), answers_.Failed("T")}});
    Flush();
    OnSdk([&] {
      // Answers every multi-connection channel that still waits for its session. Both runs use
      // these channels, because the switch is off.
      for (const auto& channel : channels_) {
        if (channel->on_session) std::exchange(channel->on_session, nullptr)("session-" + channel->stream_id);
      }
    });
    WaitFor([&] { return answers_.Count() == 4; });
    Run run{log_.Matching({"pc"}), answers_.Events()};
    // The answers come from separate channels in no fixed order, so they are compared as a sorted
    // list. The channel calls stay in their order.
    std::sort(run.answers.begin(), run.answers.end());
    // Removes all that the second run could inherit: the client, its channels and the recorded
    // events.
    client_->DestroyClient();
    client_.reset();
    client2_.reset();
    channels_.clear();
    answers_.Clear();
    return run;
  };
  const Run base = scenario(false);
  const Run onepc = scenario(true);
  EXPECT_EQ(onepc.calls, base.calls);
  EXPECT_EQ(onepc.answers, base.answers);
  // Guards against two runs that agree only because neither answered: A, the null stream, R and T
  // must each report.
  EXPECT_EQ(base.answers.size(), 4u);
  // With the switch off, no one-connection channel may be made, not even one that stays unused.
  EXPECT_TRUE(fakes_.empty());
}

}  // namespace
}  // namespace zuv::conference::test
