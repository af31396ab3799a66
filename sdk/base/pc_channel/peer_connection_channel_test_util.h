// Test support for the peer connection channel: a running SDK thread, test
// factories (loopback ICE, the hardware-free audio device), a channel that
// records what it is told, and a call between two channels negotiated
// in-process over the channels' own operations (offer, answer, trickled
// candidates), as a derived channel does.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "api/stats/rtcstats_objects.h"
#include "media/base/adapted_video_track_source.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base::pc_test {

// Runs the SDK thread for the holder's lifetime.
class SdkThreadRunning {
 public:
  SdkThreadRunning() { SdkThread::Init(); }
  ~SdkThreadRunning() { SdkThread::Uninit(); }
};

// Runs `f` on the SDK thread and returns its result.
template <class F>
auto OnSdk(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
  } else {
    std::optional<R> result;
    SdkThread::Invoke(RTC_FROM_HERE, [&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// Polls `pred` every millisecond until it holds or `timeout_ms` passed.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 10000);

// Runs `call` on the SDK thread with `signaling` kept busy until the SDK
// thread, waiting there inside the call, serves a synchronous call from
// another thread that resets `hold`, the last hold on the channel. Fails the
// case when the release was not served inside the call or left the channel
// held; true when the channel was still alive right after the release, as a
// channel must be until its own call returns.
template <class Channel>
bool OutlivesAReleaseDuringItsCall(rtc::Thread* signaling,
                                   std::shared_ptr<Channel>& hold,
                                   const std::function<void(std::type_identity_t<Channel>&)>& call) {
  const std::weak_ptr<Channel> weak = hold;
  Channel* const raw = hold.get();
  std::atomic<bool> calling{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> busy{false};
  // The SDK thread can serve the release only while it waits there. The
  // call starts once the signalling thread is busy: a synchronous call that
  // reached it first would be served before this task and not wait.
  signaling->PostTask([&] {
    busy = true;
    while (!serving.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!busy.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool inside = false;
  bool alive_after_release = false;
  std::thread releaser([&] {
    while (!calling.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      inside = calling.load();
      serving = true;
      hold.reset();
      alive_after_release = !weak.expired();
    });
  });
  OnSdk([&] {
    calling = true;
    call(*raw);
    calling = false;
  });
  releaser.join();
  EXPECT_TRUE(inside) << "the call did not wait on the signalling thread";
  // A task the call started (an answer posted from another thread) may hold
  // the channel a moment longer; the hold must still end.
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); })) << "the case did not drop the last hold";
  return alive_after_release;
}

class TestChannel;

// Drops the caller's reference to `channel` on the SDK thread and returns
// once the channel is gone and its teardown (the connection closed, the
// factory's reference dropped) has run. An engine notification that holds
// the last reference ends the channel on an engine thread, which posts the
// teardown to the SDK thread: left queued when the case ends, it would keep
// the connection and the factory's threads alive past the process's exit.
void ReleaseChannel(std::shared_ptr<TestChannel>& channel);

// Returns once every task that `factory`'s engine threads and then the SDK
// thread had queued has run: a channel released before the call has then
// finished its destructor wherever its last reference went (an engine
// callback in progress may hold one and post to the SDK thread) and the
// teardown that closes its connection, after which nothing of it posts any
// more. Call it before SdkThread::Uninit, which must not meet a post.
void FlushChannelTeardowns(const std::shared_ptr<PeerConnectionDependencyFactory>& factory);

// Drops a suite's `factory` (TearDownTestSuite) and fails the suite unless
// that was its last reference. A channel teardown the SDK thread's Uninit
// dropped unrun ends on the engine's signalling thread and lets the factory
// go on a detached thread, whose teardown then races the process's exit
// (static destructors, the leak check): flush each case's teardowns
// (FlushChannelTeardowns) before its SDK thread stops.
void ReleaseSuiteFactory(std::shared_ptr<PeerConnectionDependencyFactory>& factory);

// Loopback ICE, the hardware-free audio device capturing a tone of
// `tone_hz` (0: silence).
std::shared_ptr<PeerConnectionDependencyFactory> MakeFactory(
    std::shared_ptr<vela::media::MvxConfig> config = nullptr,
    int tone_hz = 440);

// A test suite whose cases share one caller and one callee factory (the
// tones they capture given), made once per suite, with the SDK thread
// running for each case.
template <int kCallerToneHz = 440, int kCalleeToneHz = 440>
class FactoryPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    caller_factory_ = MakeFactory(nullptr, kCallerToneHz);
    callee_factory_ = MakeFactory(nullptr, kCalleeToneHz);
  }
  static void TearDownTestSuite() {
    ReleaseSuiteFactory(caller_factory_);
    ReleaseSuiteFactory(callee_factory_);
  }
  void SetUp() override { ASSERT_TRUE(caller_factory_ && callee_factory_); }

  static inline std::shared_ptr<PeerConnectionDependencyFactory> caller_factory_;
  static inline std::shared_ptr<PeerConnectionDependencyFactory> callee_factory_;
  SdkThreadRunning sdk_;
};

// Frames of noise (incompressible) of width x height at fps, or, when
// `screencast`, a source that says it is a screen.
class NoiseVideoSource : public rtc::AdaptedVideoTrackSource {
 public:
  NoiseVideoSource(int width, int height, int fps, bool screencast);
  ~NoiseVideoSource() override;
  void Start();
  void Stop();
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  void Run();
  const int width_, height_, fps_;
  const bool screencast_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// One recorded notification.
struct ChannelEvent {
  std::string name;
  // Which engine thread it came on: "signaling", "network" or "other".
  std::string thread;
  // rtc::TimeMicros() when it came.
  int64_t at_us = 0;
};

class TestChannel : public PeerConnectionChannel {
 public:
  // SDK thread.
  static std::shared_ptr<TestChannel> Create(PeerConnectionChannelConfiguration configuration,
                                             std::shared_ptr<PeerConnectionDependencyFactory> factory,
                                             std::shared_ptr<vela::media::MvxConfig> config = nullptr);
  using PeerConnectionChannel::PeerConnectionChannel;
  ~TestChannel() override;

  // SDK thread, with each created description.
  std::function<void(webrtc::SessionDescriptionInterface*)> on_created;
  // Signalling thread, as a description being applied changes the state.
  std::function<void(webrtc::PeerConnectionInterface::SignalingState)> on_signaling;
  // Signalling thread, with each local candidate (mid, m-line index, text).
  std::function<void(const std::string&, int, const std::string&)> on_candidate;
  // A data channel the far side opened is taken (on the SDK thread).
  bool adopt_data_channels = true;
  // What VideoContentHint answers.
  std::atomic<int32_t> content_hint{0};
  // Counted in the destructor (to see that a channel is really gone), and
  // every description result that reached a channel.
  static std::atomic<int> destroyed;
  static std::atomic<int> results;

  std::vector<ChannelEvent> events() const;
  std::vector<std::string> event_names(const std::string& prefix = {}) const;
  bool WaitForEvent(const std::string& name, int timeout_ms = 10000) const;
  webrtc::PeerConnectionInterface::PeerConnectionState connection_state() const;
  std::string create_error() const;
  std::vector<std::string> data_messages() const;

  // Protected members and operations, for tests.
  int32_t& restart_count() { return ice_restart_count; }
  std::map<std::string, int32_t> degradation_preferences() {
    std::lock_guard<std::recursive_mutex> lock(degradation_mutex_);
    return degradation_preferences_;
  }
  const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& offer_answer_options() const {
    return offer_answer_options_;
  }
  size_t sender_observer_count(const std::string& id) const {
    auto it = sender_observers_.find(id);
    return it == sender_observers_.end() ? 0 : it->second.size();
  }
  size_t receiver_observer_count(const std::string& id) const {
    auto it = receiver_observers_.find(id);
    return it == receiver_observers_.end() ? 0 : it->second.size();
  }
  const std::vector<std::shared_ptr<RtpSenderObserver>>* sender_observers(const std::string& id) const {
    auto it = sender_observers_.find(id);
    return it == sender_observers_.end() ? nullptr : &it->second;
  }
  using PeerConnectionChannel::AdoptDataChannel;
  using PeerConnectionChannel::OnDescriptionApplied;

  // webrtc::PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceConnectionDtlsHandShakeSuccess() override;
  void OnIceConnectionDtlsHandShakeError() override;
  void OnIceConnectionDtlsHandShakeStarted() override;

 protected:
  void OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) override;
  void OnCreateSessionDescriptionFailure(const std::string& error) override;
  void OnDataChannelStateChange() override;
  void OnDataChannelMessage(const webrtc::DataBuffer& buffer) override;
  int32_t VideoContentHint(const webrtc::VideoTrackInterface& track) const override;

 private:
  void Record(std::string name);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ChannelEvent> events_;
  webrtc::PeerConnectionInterface::PeerConnectionState state_ =
      webrtc::PeerConnectionInterface::PeerConnectionState::kNew;
  std::string create_error_;
  std::vector<std::string> data_messages_;
};

// What a call sends and how.
struct CallOptions {
  bool audio = true;
  bool video = true;
  bool data_channel = false;
  // Video: the counter pattern, or noise (which takes whatever bitrate it
  // gets), or a screen of noise.
  enum class Video { kPattern, kNoise, kScreen } video_kind = Video::kPattern;
  int width = 320;
  int height = 240;
  int fps = 30;
  // False: only the caller's offer is made and set as its local
  // description (its senders then exist); no callee.
  bool negotiate = true;
  // Simulcast encodings (rids) for the video sender; empty: AddStream.
  std::vector<webrtc::RtpEncodingParameters> video_encodings;
  PeerConnectionChannelConfiguration caller_configuration{
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive};
  PeerConnectionChannelConfiguration callee_configuration{
      webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive};
  std::shared_ptr<vela::media::MvxConfig> caller_config;
  std::shared_ptr<vela::media::MvxConfig> callee_config;
  // SDK thread, before the caller's offer is made.
  std::function<void(TestChannel&)> before_offer;
  // Applied to the answer's text before the caller sets it.
  std::function<void(std::string&)> edit_answer;
  // Applied to the offer's text before the callee sets it (not with
  // `pipelined`, which hands the description over as it is).
  std::function<void(std::string&)> edit_offer;
  // Applied to the text of the caller's created offer (or the callee's
  // created answer) before that side sets it as its local description, as
  // an application editing its own description would (not with
  // `pipelined`).
  std::function<void(std::string&)> edit_local_offer;
  std::function<void(std::string&)> edit_local_answer;
  // SDK thread, once the callee set the offer and before it answers.
  std::function<void(TestChannel&)> before_answer;
  // Each created description goes to the other side at once, beside its
  // local application (as media_engine's LoopbackCall negotiates), instead of
  // after the local description is set.
  bool pipelined = false;
};

// A caller channel publishing to a callee channel. Every step runs on the
// SDK thread; the descriptions and candidates go straight from one channel to
// the other. Construction, Start and destruction belong to the test thread.
class ChannelCall {
 public:
  ChannelCall(std::shared_ptr<PeerConnectionDependencyFactory> caller_factory,
              std::shared_ptr<PeerConnectionDependencyFactory> callee_factory,
              CallOptions options = {});
  ~ChannelCall();
  ChannelCall(const ChannelCall&) = delete;
  ChannelCall& operator=(const ChannelCall&) = delete;

  // Makes both channels and the caller's tracks and starts the negotiation.
  bool Start();
  // Both connections connected (ICE and DTLS) and, with a data channel, the
  // caller's open.
  bool WaitConnected(int timeout_ms = 10000);
  // Releases both channels on the SDK thread.
  void Stop();
  std::string error() const;

  std::shared_ptr<TestChannel> caller;
  std::shared_ptr<TestChannel> callee;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video_sender;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> pattern_source;
  rtc::scoped_refptr<NoiseVideoSource> noise_source;

  // Reads one stats report of a side with `read`, on the engine thread that
  // delivers it (the report is the engine's, reference counted there);
  // false after the time-out, and then `read` is never called.
  static bool ReadStats(TestChannel& channel,
                        const std::function<void(const webrtc::RTCStatsReport&)>& read,
                        int timeout_ms = 2000);
  // Outbound bytes of `kind` ("audio", "video"), summed over the side's streams.
  static uint64_t BytesSent(TestChannel& channel, const std::string& kind);
  static std::optional<webrtc::RTCInboundRTPStreamStats> Inbound(TestChannel& channel, const std::string& kind);
  // The first outbound stream of `kind`.
  static std::optional<webrtc::RTCOutboundRTPStreamStats> Outbound(TestChannel& channel, const std::string& kind);
  // The candidate types of the selected pair, "<local>/<remote>" ("host",
  // "prflx", "relay", ...); empty without one.
  static std::string SelectedPairTypes(TestChannel& channel);
  // Whether any checked pair has a local relay candidate.
  static bool HasRelayPair(TestChannel& channel);

  // One side's candidates that came before its remote description.
  struct Side;

 private:
  void Fail(const std::string& what);

  const std::shared_ptr<PeerConnectionDependencyFactory> caller_factory_;
  const std::shared_ptr<PeerConnectionDependencyFactory> callee_factory_;
  CallOptions options_;
  mutable std::mutex mutex_;
  std::string error_;
  // SDK thread: candidates waiting for their side's remote description.
  std::shared_ptr<Side> caller_side_;
  std::shared_ptr<Side> callee_side_;
};

}  // namespace zuv::base::pc_test
