// The conference channel against the loopback media server: a publishing
// and a subscribing channel in one process, logged in to the conference
// fixture with the socket.io signalling channel; the per-session "progress"
// notifications reach the channels as the conference client routes them.
// Publication, subscription, decoded counters, recorded steps, the media
// server's misbehaviours each ending in one outcome, and the ICE restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/pc_dependency_factory.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "testing/media_server/counter_watch.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference::pc_test {
namespace {

using vela::media_server::CounterWatch;
using zuv::signal::test::ConferenceFixture;

constexpr char kRoom[] = "pc-room";
constexpr int kReadyMs = 15000;

std::string Text(const sio::message::ptr& m, const char* key) {
  if (!m || m->get_flag() != sio::message::flag_object) return {};
  auto it = m->get_map().find(key);
  return it != m->get_map().end() && it->second && it->second->get_flag() == sio::message::flag_string
             ? it->second->get_string()
             : std::string();
}

// The conference client's routing of the server's per-session notifications
// to the channel of the session.
class Router : public ConferenceSocketSignalingChannelObserver {
 public:
  void Add(const std::shared_ptr<ConferencePeerConnectionChannel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(channel);
  }
  // Statuses seen per session, in order.
  std::vector<std::string> statuses(const std::string& session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = statuses_.find(session);
    return it == statuses_.end() ? std::vector<std::string>() : it->second;
  }

  void OnSignalingMessage(sio::message::ptr m) override {
    std::string id = Text(m, "peerId");
    if (id.empty()) id = Text(m, "id");
    const std::string status = Text(m, "status");
    std::shared_ptr<ConferencePeerConnectionChannel> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_[id].push_back(status);
      for (auto& weak : channels_) {
        auto c = weak.lock();
        if (c && c->GetSessionId() == id) channel = c;
      }
    }
    if (!channel) return;
    if (status == "ready") {
      channel->OnReadyMessage();
      channel->OnSignalingMessage(sio::string_message::create("success"));
    } else if (status == "error") {
      channel->OnSignalingMessage(sio::string_message::create("failure"));
    } else if (status == "soac") {
      auto data = m->get_map().find("data");
      if (data != m->get_map().end() && data->second && data->second->get_flag() == sio::message::flag_object) {
        channel->OnSignalingMessage(data->second);
      }
    }
  }
  void OnUserJoined(sio::message::ptr) override {}
  void OnUserLeft(sio::message::ptr) override {}
  void OnStreamAdded(sio::message::ptr) override {}
  void OnStreamRemoved(sio::message::ptr) override {}
  void OnStreamUpdated(sio::message::ptr) override {}
  void OnSync(sio::message::ptr) override {}
  void OnServerDisconnected(const std::string&) override {}
  void OnCustomMessage(const std::string&, const std::string&, const std::string&) override {}
  void OnStreamError(sio::message::ptr) override {}
  void OnPropertiesUpdated(const std::string&, sio::message::ptr) override {}
  void OnPropertiesRemoved(const std::string&, sio::message::ptr) override {}
  void OnServerFailover(sio::message::ptr) override {}
  void OnGroupChange(sio::message::ptr) override {}
  void OnGroupListChange(sio::message::ptr) override {}
  void OnServerFailoverSummary(sio::message::ptr) override {}
  void OnSignalHeartbeatTimeout() override {}
  void OnSignalHeartbeatAlive() override {}
  void OnServerDeletedChannel(const std::string&) override {}
  void OnServerMigration(const std::string&, const std::vector<std::string>&) override {}
  void OnNetworkState(sio::message::ptr) override {}
  void OnSignalStateEvent(const std::string&) override {}

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ConferencePeerConnectionChannel>> channels_;
  std::map<std::string, std::vector<std::string>> statuses_;
};

// One participant: its signalling channel, logged in, and the router.
struct Participant {
  std::shared_ptr<ConferenceSocketSignalingChannel> signaling;
  std::shared_ptr<Router> router = std::make_shared<Router>();
};

class ServerChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) GTEST_SKIP() << "media_server not built";
    zuv::base::SdkThread::Init();
    sdk_started_ = true;
    zuv::base::PcFactoryEnvironment environment;
    environment.loopback_only = true;
    environment.audio_device = vela::media::AudioDeviceChoice::kTest;
    factory_ = zuv::base::PeerConnectionDependencyFactory::Create(
        zuv::base::kAudioDevicePlatformDefault, false, vela::media::CreateNewMvxConfig(), std::move(environment));
    ASSERT_TRUE(factory_);
    ConferenceFixture::Options options;
    options.media_server.binary = VELA_MEDIA_SERVER_BIN;
    fixture_ = std::make_unique<ConferenceFixture>(options);
    ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";
    OnSdk([&] { statistics_ = ConferenceStatistics::Create(std::make_shared<vela::media::MvxConfig>()); });
  }

  void TearDown() override {
    if (!sdk_started_) return;
    for (auto& [video, watch] : watched_) video->RemoveSink(watch.get());
    watched_.clear();
    OnSdk([&] {
      channels_.clear();
      statistics_.reset();
    });
    for (auto& source : sources_) source->Stop();
    for (auto& p : participants_) {
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      OnSdk([&] {
        p->signaling->RemoveObserver(p->router);
        auto once = std::make_shared<std::once_flag>();
        auto finish = [done, once] { std::call_once(*once, [&] { done->set_value(); }); };
        p->signaling->Disconnect(finish, [finish](ExceptionPtr) { finish(); });
      });
      future.wait_for(std::chrono::seconds(3));
      OnSdk([&] { p->signaling.reset(); });
    }
    participants_.clear();
    fixture_.reset();
    factory_.reset();
    zuv::base::SdkThread::Uninit();
  }

  Participant* Join(const std::string& user) {
    auto p = std::make_unique<Participant>();
    SocketSignalingChannelTiming timing;
    timing.connect_timeout_ms = 8000;
    timing.logout_ack_timeout_ms = 500;
    timing.release_delay_ms = 10;
    timing.probe_release_delay_ms = 10;
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    OnSdk([&] {
      p->signaling = ConferenceSocketSignalingChannel::Create(nullptr, false, config_, timing);
      if (!p->signaling) return result->set_value(false);
      p->signaling->AddObserver(p->router);
      p->signaling->Connect(
          fixture_->Token(kRoom, user), [result](sio::message::ptr) { result->set_value(true); },
          [result](ExceptionPtr) { result->set_value(false); }, {});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.valid() && future.get()) << user;
    participants_.push_back(std::move(p));
    return participants_.back().get();
  }

  std::shared_ptr<ConferencePeerConnectionChannel> MakeChannel(Participant* p, bool with_statistics = true) {
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config_);
    auto channel = OnSdk([&] {
      auto configuration = TestConfiguration();
      configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
      return ConferencePeerConnectionChannel::Create(configuration, with_statistics ? statistics_ : nullptr,
                                                     p->signaling, factory_, holder);
    });
    EXPECT_TRUE(channel);
    if (channel) {
      channel->SetTimingForTesting(timing_);
      p->router->Add(channel);
      channels_.push_back(channel);
    }
    return channel;
  }

  // The counter camera and the test device's microphone.
  std::shared_ptr<TestLocalStream> CounterStream(const std::string& id) {
    auto media = factory_->CreateLocalMediaStream(id + "-media");
    media->AddTrack(factory_->CreateLocalAudioTrack(id + "-audio", false));
    auto source = vela::media::SyntheticVideoSource::Create(320, 240, 15);
    sources_.push_back(source);
    media->AddTrack(factory_->CreateLocalVideoTrack(id + "-video", source.get()));
    source->Start();
    return std::make_shared<TestLocalStream>(id, media);
  }

  // Watches the counters of `stream`'s video once its media is attached.
  CounterWatch* Watch(const std::shared_ptr<TestRemoteStream>& stream, int timeout_ms = kReadyMs) {
    if (!WaitFor([&] { return stream->MediaStream() && !stream->MediaStream()->GetVideoTracks().empty(); },
                 timeout_ms)) {
      return nullptr;
    }
    auto video = stream->MediaStream()->GetVideoTracks()[0];
    auto watch = std::make_unique<CounterWatch>();
    video->AddOrUpdateSink(watch.get(), rtc::VideoSinkWants());
    CounterWatch* raw = watch.get();
    watched_.emplace_back(video, std::move(watch));
    return raw;
  }

  static bool CountersRise(const CounterWatch& watch, int more, int timeout_ms = 10000) {
    const int from = watch.figures().readable;
    return WaitFor([&] { return watch.figures().readable >= from + more; }, timeout_ms) &&
           watch.figures().out_of_order == 0;
  }

  // Publishes a counter stream through `p`; the outcome tells how it ended.
  std::shared_ptr<ConferencePeerConnectionChannel> Publish(Participant* p, const std::string& id, Outcome& outcome) {
    auto channel = MakeChannel(p);
    if (!channel) return nullptr;
    auto stream = CounterStream(id);
    OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
    return channel;
  }

  std::shared_ptr<ConferencePeerConnectionChannel> Subscribe(Participant* p,
                                                             const std::shared_ptr<TestRemoteStream>& stream,
                                                             Outcome& outcome) {
    auto channel = MakeChannel(p);
    if (!channel) return nullptr;
    OnSdk([&] { channel->Subscribe(stream, {}, outcome.session_success(), outcome.failure()); });
    return channel;
  }

  std::vector<std::string> Steps(const std::string& stream_id) {
    return OnSdk([&] { return RecordedSteps(statistics_.get(), stream_id); });
  }

  bool sdk_started_ = false;
  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  std::unique_ptr<ConferenceFixture> fixture_;
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::vector<std::unique_ptr<Participant>> participants_;
  std::vector<std::shared_ptr<ConferencePeerConnectionChannel>> channels_;
  std::vector<rtc::scoped_refptr<vela::media::SyntheticVideoSource>> sources_;
  std::vector<std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>, std::unique_ptr<CounterWatch>>> watched_;
  ConferencePeerConnectionChannel::Timing timing_;
};

TEST_F(ServerChannelTest, PublishSubscribeAndDecodeCounters) {
  Participant* alice = Join("alice");
  Participant* bob = Join("bob");
  auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  Outcome published;
  auto start = std::chrono::steady_clock::now();
  auto publisher = Publish(alice, "alice-cam", published);
  ASSERT_TRUE(published.Wait(kReadyMs));
  RecordProperty("publish_to_success_ms", static_cast<int>(since(start)));
  auto pub = published.Only(300, kReadyMs);
  ASSERT_TRUE(pub.success) << pub.code << " " << pub.message;
  const std::string session = pub.session_id;
  EXPECT_EQ(OnSdk([&] { return publisher->GetSessionId(); }), session);
  EXPECT_EQ(Steps("alice-cam"), (std::vector<std::string>{"send_offer", "recv_answer", "ready"}));

  auto remote = std::make_shared<TestRemoteStream>(session);
  Outcome subscribed;
  start = std::chrono::steady_clock::now();
  auto subscriber = Subscribe(bob, remote, subscribed);
  CounterWatch* watch = Watch(remote);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(WaitFor([&] { return watch->figures().readable > 0; }, kReadyMs));
  RecordProperty("subscribe_to_first_frame_ms", static_cast<int>(since(start)));
  auto sub = subscribed.Only(300, kReadyMs);
  ASSERT_TRUE(sub.success) << sub.code << " " << sub.message;
  EXPECT_NE(sub.session_id, "");
  EXPECT_EQ(Steps(session), (std::vector<std::string>{"send_offer", "recv_answer", "ready"}));
  EXPECT_EQ(remote->attached(), 1);
  EXPECT_TRUE(CountersRise(*watch, 20)) << watch->figures().readable;
  EXPECT_TRUE(OnSdk([&] { return publisher->IsConnected() && subscriber->IsConnected(); }));

  // Withdrawn: the server acknowledges both.
  Outcome unsubscribed, unpublished;
  const std::string sub_session = sub.session_id;
  OnSdk([&] { subscriber->Unsubscribe(sub_session, unsubscribed.success(), unsubscribed.failure()); });
  OnSdk([&] { publisher->Unpublish(session, unpublished.success(), unpublished.failure()); });
  EXPECT_TRUE(unsubscribed.Only(100, 5000).success);
  EXPECT_TRUE(unpublished.Only(100, 5000).success);
}

// One row per misbehaviour of the media server: exactly one outcome, with
// the code the channel gives it.
TEST_F(ServerChannelTest, MisbehavingServerEndsEachRequestOnce) {
  Participant* alice = Join("alice");
  ASSERT_TRUE(fixture_->AddSyntheticStream(kRoom, "synthetic-k"));
  struct Row {
    const char* name;
    const char* on;
    const char* knob;
    bool success;
    int32_t code;
    const char* message;  // nullptr: not checked
  };
  const Row rows[] = {
      {"refused", "publish", R"({"refuse":"No room for it"})", false, 3004, "No room for it"},
      {"refused subscription", "subscribe", R"({"refuse":"No such stream"})", false, 3004, "No such stream"},
      {"no answer", "publish", R"({"drop_answer":true})", false, 5005, "not receive answer"},
      {"no ready", "publish", R"({"drop_ready":true})", false, 5006, "Not receive ready."},
      {"no ready for a subscription", "subscribe", R"({"drop_ready":true})", false, 5006, "Not receive ready."},
      {"answer of another type", "publish", R"({"answer_type":"offer"})", false, 5005, "not receive answer"},
      {"answer without sdp", "publish", R"({"omit_sdp":true})", false, 5005, "not receive answer"},
      {"unparsable answer", "publish", R"({"bad_sdp":true})", false, 3001, "Fail to set remote description."},
      {"error before connected", "publish", R"({"error":"before_connected"})", false, 3001, nullptr},
      {"error after connected", "publish", R"({"error":"after_connected"})", true, 0, nullptr},
      {"ready before the answer", "publish", R"({"ready_before_answer":true})", true, 0, nullptr},
      {"ready before the subscription's media", "subscribe", R"({"ready_before_answer":true})", true, 0, nullptr},
      {"late ack", "publish", R"({"delay_ack_ms":500})", true, 0, nullptr},
  };
  int serial = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fixture_->MediaKnob(row.on, row.knob));
    // The watchdog a row waits for is short, the other long.
    timing_ = {row.code == 5005 ? 800 : 5000, row.code == 5006 ? 800 : 5000};
    Outcome outcome;
    std::shared_ptr<ConferencePeerConnectionChannel> channel;
    std::shared_ptr<TestRemoteStream> remote;
    if (std::string(row.on) == "publish") {
      channel = Publish(alice, "k-" + std::to_string(++serial), outcome);
    } else {
      remote = std::make_shared<TestRemoteStream>("synthetic-k");
      channel = Subscribe(alice, remote, outcome);
    }
    ASSERT_TRUE(channel);
    auto only = outcome.Only(1000, kReadyMs);
    EXPECT_EQ(only.success, row.success) << only.code << " " << only.message;
    if (row.code == 3001 && !row.message) {
      // The server's "error" follows its answer at once; a client whose ICE
      // is up first ignores it (a connected session's error is no failure of
      // the request), and then its ready watchdog ends the request.
      EXPECT_TRUE(only.message == "MCU internal error during connection establishment." ||
                  only.message == "Not receive ready.")
          << only.message;
    } else if (!row.success) {
      EXPECT_EQ(only.code, row.code);
    }
    if (row.message) EXPECT_EQ(only.message, row.message);
    EXPECT_TRUE(only.on_sdk_thread);
    if (std::string(row.knob).find("after_connected") != std::string::npos) {
      // The error reached the channel while connected: nothing happens, the
      // connection stays.
      EXPECT_TRUE(WaitFor([&] {
        auto statuses = alice->router->statuses(only.session_id);
        return std::find(statuses.begin(), statuses.end(), "error") != statuses.end();
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(OnSdk([&] { return channel->IsConnected(); }));
      EXPECT_EQ(outcome.size(), 1u);
    }
    if (remote && row.success) {
      CounterWatch* watch = Watch(remote);
      ASSERT_TRUE(watch);
      EXPECT_TRUE(CountersRise(*watch, 5));
    }
    OnSdk([&] {
      channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
      channel.reset();
    });
  }
}

TEST_F(ServerChannelTest, ReofferRestartsIceAndCountersResume) {
  Participant* alice = Join("alice");
  Participant* bob = Join("bob");
  Outcome published;
  auto publisher = Publish(alice, "alice-cam", published);
  auto pub = published.Only(100, kReadyMs);
  ASSERT_TRUE(pub.success) << pub.message;
  auto remote = std::make_shared<TestRemoteStream>(pub.session_id);
  Outcome subscribed;
  auto subscriber = Subscribe(bob, remote, subscribed);
  ASSERT_TRUE(subscribed.Only(100, kReadyMs).success);
  CounterWatch* watch = Watch(remote);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(CountersRise(*watch, 10));

  auto ufrag = [](const std::shared_ptr<ConferencePeerConnectionChannel>& channel) {
    std::string sdp;
    OnSdk([&] { channel->GetLocalDescriptionString(sdp); });
    const size_t at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at + 12, sdp.find_first_of("\r\n", at) - at - 12);
  };
  for (auto* channel : {&publisher, &subscriber}) {
    const std::string before = ufrag(*channel);
    ASSERT_NE(before, "");
    OnSdk([&] { (*channel)->Reoffer(); });
    ASSERT_TRUE(WaitFor([&] { return ufrag(*channel) != before; }, 5000));
    watch->RestartGapMeasurement();
    // Counters go on, in order, with no stall of a second.
    EXPECT_TRUE(CountersRise(*watch, 15));
    EXPECT_LT(watch->figures().max_gap_ms, 1000);
  }
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(subscribed.size(), 1u);
}

}  // namespace
}  // namespace zuv::conference::pc_test
