// The conference channel against the loopback media server, for the server
// tests, the cycles test and the benchmarks: participants logged in to the
// conference fixture with the socket.io signalling channel, the per-session
// "progress" notifications routed to the channels as the conference client
// routes them, channels publishing the counter camera and subscribing with
// a counter watch.
//
// The binary defines VELA_MEDIA_SERVER_BIN (the media server's path).
//
// Threads: the bed's operations are called from a test thread, never the
// SDK thread (which the bed starts and stops).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sdk/conference/signaling/quiet_signaling_observer_test_util.h"
#include "testing/media_server/counter_watch.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference::pc_test {

using vela::media_server::CounterWatch;
using zuv::signal::test::ConferenceFixture;

// Brings up the SDK thread, a dependency factory and the conference fixture, and gives tests real
// channels whose requests the media server answers. Start() has to return kYes before Join(),
// whose participant MakeChannel() needs; Publish() and Subscribe() build on MakeChannel() and
// report through an Outcome. Notifications come in at the participant's Router, which looks the
// channel up by session id and calls into it. The bed holds strong references to channels, cameras
// and watches, the Router only weak ones, so Stop() can take everything down in a fixed order.
inline constexpr char kRoom[] = "pc-room";
// Milliseconds. Establish() spends this limit separately on the publish outcome, the subscribe
// outcome and the attached media, then up to 10000 more in CountersRise(), so a slow run can take
// close to a minute before it reports.
inline constexpr int kReadyMs = 15000;

// The string member `key` of an object message ("" otherwise).
inline std::string StringMember(const sio::message::ptr& m, const char* key) {
  // A null message, a missing key, a null value and a value of another type, such as a number, all
  // give "", so callers need to test only for emptiness.
  if (!m || m->get_flag() != sio::message::flag_object) return {};
  auto it = m->get_map().find(key);
  return it != m->get_map().end() && it->second && it->second->get_flag() == sio::message::flag_string
             ? it->second->get_string()
             : std::string();
}

// The conference client's routing of the server's per-session notifications
// to the channel of the session.
class Router : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  // Entries of released channels are pruned here, so the list stays short in a test that makes one
  // channel after another.
  void Add(const std::shared_ptr<ConferencePeerConnectionChannel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.erase(std::remove_if(channels_.begin(), channels_.end(), [](const auto& w) { return w.expired(); }),
                    channels_.end());
    channels_.push_back(channel);
  }
  // Statuses seen per session, in order.
  std::vector<std::string> statuses(const std::string& session) const {
    // Returns a copy made under the lock, so a test thread can search it while further
    // notifications are appended. An unknown session gives an empty list and adds no entry to the
    // map.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = statuses_.find(session);
    return it == statuses_.end() ? std::vector<std::string>() : it->second;
  }

  // Records the status first, then passes it on. "ready" turns into two calls on the channel,
  // "error" into one, "soac" hands over its "data" object; a status of another kind is recorded
  // and goes no further.
  void OnSignalingMessage(sio::message::ptr m) override {
    // "peerId" wins when both are present; "id" is read only if it is missing, empty or not a
    // string.
    std::string id = StringMember(m, "peerId");
    if (id.empty()) id = StringMember(m, "id");
    const std::string status = StringMember(m, "status");
    std::shared_ptr<ConferencePeerConnectionChannel> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded even when no channel matches, and before the channel is called: a test that finds
      // a status in statuses() can't conclude yet that the channel has handled it.
      statuses_[id].push_back(status);
      for (auto& weak : channels_) {
        auto c = weak.lock();
        // The loop has no early exit, so of several channels with the same session id the one
        // added last is chosen.
        if (c && c->GetSessionId() == id) channel = c;
      }
    }
    // From here on mutex_ is released, so a channel callback that leads back to Add() or
    // statuses() doesn't deadlock on the non-recursive mutex. The shared pointer keeps the channel
    // alive through the call.
    if (!channel) return;
    if (status == "ready") {
      channel->OnReadyMessage();
      channel->OnSignalingMessage(sio::string_message::create("success"));
    } else if (status == "error") {
      channel->OnSignalingMessage(sio::string_message::create("failure"));
    } else if (status == "soac") {
      // Dereferencing m needs no check here: a null or non-object message would have given "" as
      // its status and never reached this branch.
      auto data = m->get_map().find("data");
      if (data != m->get_map().end() && data->second && data->second->get_flag() == sio::message::flag_object) {
        channel->OnSignalingMessage(data->second);
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ConferencePeerConnectionChannel>> channels_;
  // Keyed by session id and not pruned, so the statuses of a dropped channel can still be read.
  std::map<std::string, std::vector<std::string>> statuses_;
};

// One participant: its signalling channel, logged in, and the router.
struct Participant {
  // Created in Join() and released in Stop(), both times on the SDK thread.
  std::shared_ptr<ConferenceSocketSignalingChannel> signaling;
  std::shared_ptr<Router> router = std::make_shared<Router>();
};

// The SDK thread, one dependency factory, the conference fixture with its
// media server, the participants and their channels.
class ServerBed {
 public:
  // kUnavailable means a prerequisite is absent and the test is skipped; kFailed means the setup
  // itself broke and the test fails. After kFailed the SDK thread is already running, so Stop()
  // still has to follow.
  enum class Started { kYes, kUnavailable, kFailed };

  // `why` tells what is missing or failed.
  Started Start(std::string* why) {
    // Both prerequisites are checked before the SDK thread starts, so kUnavailable leaves nothing
    // to undo.
    if (!ConferenceFixture::Available(why)) return Started::kUnavailable;
    if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) {
      *why = "media_server not built";
      return Started::kUnavailable;
    }
    zuv::base::SdkThread::Init();
    // Set right after Init(), so that Stop() also cleans up when a later step of Start() fails.
    sdk_started_ = true;
    zuv::base::PcFactoryEnvironment environment;
    environment.loopback_only = true;
    environment.audio_device = vela::media::AudioDeviceChoice::kTest;
    factory_ = zuv::base::PeerConnectionDependencyFactory::Create(
        zuv::base::kAudioDevicePlatformDefault, false, vela::media::CreateNewMvxConfig(), std::move(environment));
    if (!factory_) {
      *why = "no dependency factory";
      return Started::kFailed;
    }
    ConferenceFixture::Options options;
    options.media_server.binary = VELA_MEDIA_SERVER_BIN;
    fixture_ = std::make_unique<ConferenceFixture>(options);
    if (fixture_->port() <= 0) {
      *why = "the fixture or its media server did not start";
      return Started::kFailed;
    }
    // Made on the SDK thread, where Stop() also releases it, and with a default configuration of
    // its own rather than config_.
    OnSdk([&] { statistics_ = ConferenceStatistics::Create(std::make_shared<vela::media::MvxConfig>()); });
    return Started::kYes;
  }

  // Works from the users down to what they use: watches, channels and statistics, cameras,
  // signalling, then the fixture and the factory. The SDK thread goes last because earlier steps
  // run closures on it. A second call, or one after kUnavailable, returns at once.
  void Stop() {
    if (!sdk_started_) return;
    // The track knows its sink by raw pointer, so each sink is removed before clear() destroys the
    // watches.
    for (auto& [video, watch] : watched_) video->RemoveSink(watch.get());
    watched_.clear();
    OnSdk([&] {
      channels_.clear();
      statistics_.reset();
    });
    for (auto& source : sources_) source->Stop();
    sources_.clear();
    for (auto& p : participants_) {
      // Shared with the callbacks, because the wait below gives up after 3 s and a callback that
      // comes later must still find a live promise.
      auto done = std::make_shared<std::promise<void>>();
      auto future = done->get_future();
      OnSdk([&] {
        p->signaling->RemoveObserver(p->router);
        // A second set_value() on a promise throws, so the success and failure callbacks share one
        // flag and only the first to run sets it.
        auto once = std::make_shared<std::once_flag>();
        auto finish = [done, once] { std::call_once(*once, [&] { done->set_value(); }); };
        p->signaling->Disconnect(finish, [finish](ExceptionPtr) { finish(); });
      });
      // The result is ignored on purpose: a logout that takes too long delays the teardown but
      // doesn't fail the test.
      future.wait_for(std::chrono::seconds(3));
      OnSdk([&] { p->signaling.reset(); });
    }
    participants_.clear();
    fixture_.reset();
    factory_.reset();
    zuv::base::SdkThread::Uninit();
    sdk_started_ = false;
  }

  // The returned pointer stays valid until Stop(): participants_ stores unique_ptrs, so growth of
  // the vector doesn't move a Participant.
  Participant* Join(const std::string& user) {
    auto p = std::make_unique<Participant>();
    SocketSignalingChannelTiming timing;
    // Shorter than the 10 s wait below, so that a connect timeout can arrive as a failure callback
    // before that wait runs out.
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

  // timing_ is applied here, so a test that wants other watchdogs sets it before calling Publish()
  // or Subscribe(). Without statistics the channel gets a null pointer and registers no modules.
  std::shared_ptr<ConferencePeerConnectionChannel> MakeChannel(Participant* p, bool with_statistics = true) {
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config_);
    auto channel = OnSdk([&] {
      auto configuration = TestConfiguration();
      // Rules out TCP candidates for the connection.
      configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
      return ConferencePeerConnectionChannel::Create(configuration, with_statistics ? statistics_ : nullptr,
                                                     p->signaling, factory_, holder);
    });
    EXPECT_TRUE(channel);
    if (channel) {
      channel->SetTimingForTesting(timing_);
      // Done before the channel sends a request, so that even an early notification for its
      // session finds it.
      p->router->Add(channel);
      channels_.push_back(channel);
    }
    return channel;
  }

  // Releases `channel` (one of the bed's) on the SDK thread.
  void Drop(std::shared_ptr<ConferencePeerConnectionChannel>& channel) {
    // The bed's reference and the caller's go in the same closure; if they are the last two, the
    // destructor runs on the SDK thread. `channel` is null afterwards.
    OnSdk([&] {
      channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
      channel.reset();
    });
  }

  // The counter camera (320x240 at `fps`) and the test device's microphone.
  std::shared_ptr<TestLocalStream> CounterStream(const std::string& id, int fps = 15) {
    auto media = factory_->CreateLocalMediaStream(id + "-media");
    media->AddTrack(factory_->CreateLocalAudioTrack(id + "-audio", false));
    auto source = vela::media::SyntheticVideoSource::Create(320, 240, fps);
    // Kept so that StopSources() or Stop() can stop the camera; the caller gets only the stream.
    sources_.push_back(source);
    media->AddTrack(factory_->CreateLocalVideoTrack(id + "-video", source.get()));
    source->Start();
    return std::make_shared<TestLocalStream>(id, media);
  }

  // Watches the counters of `stream`'s video once its media is attached.
  CounterWatch* Watch(const std::shared_ptr<TestRemoteStream>& stream, int timeout_ms = kReadyMs) {
    // Null when no video track shows up within `timeout_ms`. Only the first video track is
    // watched.
    if (!WaitFor([&] { return stream->MediaStream() && !stream->MediaStream()->GetVideoTracks().empty(); },
                 timeout_ms)) {
      return nullptr;
    }
    auto video = stream->MediaStream()->GetVideoTracks()[0];
    auto watch = std::make_unique<CounterWatch>();
    video->AddOrUpdateSink(watch.get(), rtc::VideoSinkWants());
    // Moving the unique_ptr into watched_ leaves the object in place, so this pointer is good
    // until Unwatch() or Stop().
    CounterWatch* raw = watch.get();
    watched_.emplace_back(video, std::move(watch));
    return raw;
  }
  // Stops watching `watch` and lets its track go.
  void Unwatch(CounterWatch* watch) {
    // The sink comes off the track before erase() destroys the watch, and the loop ends there
    // because erase() invalidates the iterator. An unknown watch changes nothing.
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->second.get() != watch) continue;
      it->first->RemoveSink(watch);
      watched_.erase(it);
      return;
    }
  }
  // Stops every camera made so far (their streams are no longer published).
  void StopSources() {
    for (auto& source : sources_) source->Stop();
    sources_.clear();
  }

  // Counts from the figure at the moment of the call: with 37 readable and `more` 20 it waits for
  // 57, about 1.3 s at 15 fps. out_of_order is compared with zero, not with its value at the
  // start.
  static bool CountersRise(const CounterWatch& watch, int more, int timeout_ms = 10000) {
    const int from = watch.figures().readable;
    return WaitFor([&] { return watch.figures().readable >= from + more; }, timeout_ms) &&
           watch.figures().out_of_order == 0;
  }

  // Publishes a counter stream through `p`; the outcome tells how it ended.
  std::shared_ptr<ConferencePeerConnectionChannel> Publish(Participant* p,
                                                           const std::string& id,
                                                           Outcome& outcome,
                                                           int fps = 15) {
    // Returns without waiting for the server, so callers wait on `outcome`. When no channel could
    // be made the result is null and nothing is requested.
    auto channel = MakeChannel(p);
    if (!channel) return nullptr;
    auto stream = CounterStream(id, fps);
    OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
    return channel;
  }

  std::shared_ptr<ConferencePeerConnectionChannel> Subscribe(Participant* p,
                                                             const std::shared_ptr<TestRemoteStream>& stream,
                                                             Outcome& outcome) {
    // Like Publish(), returns before the request has ended; media is then awaited with Watch().
    auto channel = MakeChannel(p);
    if (!channel) return nullptr;
    OnSdk([&] { channel->Subscribe(stream, {}, outcome.session_success(), outcome.failure()); });
    return channel;
  }

  // `publisher_side`'s counter camera published as "alice-cam" and
  // subscribed by `subscriber_side`: each succeeded once and `counters`
  // counters were decoded in order.
  struct Exchange {
    Outcome published, subscribed;
    Outcome::Entry pub, sub;
    std::shared_ptr<ConferencePeerConnectionChannel> publisher, subscriber;
    std::shared_ptr<TestRemoteStream> remote;
    // Owned by the bed, not by the exchange, and invalid after Unwatch() or Stop().
    CounterWatch* watch = nullptr;
  };
  // False (and `why`) when a step failed.
  bool Establish(Participant* publisher_side, Participant* subscriber_side, int counters, Exchange& x,
                 std::string* why) {
    x.publisher = Publish(publisher_side, "alice-cam", x.published);
    x.pub = x.published.Only(100, kReadyMs);
    if (!x.pub.success) return *why = "publish: " + x.pub.message, false;
    // The subscription names the publication by the session id the server gave it, so publishing
    // has to succeed first.
    x.remote = std::make_shared<TestRemoteStream>(x.pub.session_id);
    x.subscriber = Subscribe(subscriber_side, x.remote, x.subscribed);
    x.sub = x.subscribed.Only(100, kReadyMs);
    if (!x.sub.success) return *why = "subscribe: " + x.sub.message, false;
    x.watch = Watch(x.remote);
    if (!x.watch) return *why = "no media attached", false;
    if (!CountersRise(*x.watch, counters)) return *why = "counters do not rise", false;
    return true;
  }

  // A publication is recorded under its own stream id, such as "alice-cam", a subscription under
  // the session id of the publication it subscribes to.
  std::vector<std::string> Steps(const std::string& stream_id) {
    return OnSdk([&] { return RecordedSteps(statistics_.get(), stream_id); });
  }

 protected:
  bool sdk_started_ = false;
  // Shared by the signalling channels and the channels' holders; the factory has a separate
  // configuration.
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

// Starts the bed in SetUp() rather than in a constructor, because GTEST_SKIP and FAIL end the
// function they stand in with a return, which also keeps the cases from falling through.
// GoogleTest runs TearDown() after a skipped or failed SetUp() too, and Stop() copes with both.
class ServerChannelTest : public ::testing::Test, public ServerBed {
 protected:
  void SetUp() override {
    std::string why;
    switch (Start(&why)) {
      case Started::kYes: return;
      case Started::kUnavailable: GTEST_SKIP() << why;
      case Started::kFailed: FAIL() << why;
    }
  }
  void TearDown() override { Stop(); }
};

}  // namespace zuv::conference::pc_test
