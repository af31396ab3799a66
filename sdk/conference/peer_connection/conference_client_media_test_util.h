// Test support of the media tests through the conference client: a
// participant (its own dependency factory with a hardware-free audio device
// capturing a tone, a client made by ConferenceClient::Create with the
// default services, the streams it heard of), counted outcomes of the
// client's asynchronous calls, and the statistics steps of its channels.
//
// Threads: the test thread drives the participants; callbacks and observers
// run on the SDK thread or the application-observer queue and only touch
// the locked records here.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/media_stream_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/client/conference_client.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "testing/media_server/counter_watch.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference::media_test {

using zuv::base::SdkThread;

// Polls `done` every 20 ms until it holds or `timeout_ms` passed.
inline bool Eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The outcome of one asynchronous call: how often each of its callbacks
// ran, and what the first one carried. Callbacks hold it by shared pointer,
// so a late one writes nowhere the test still uses.
template <class T = void>
class Outcome : public std::enable_shared_from_this<Outcome<T>> {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, std::decay_t<T>>;

  static std::shared_ptr<Outcome> Make() { return std::shared_ptr<Outcome>(new Outcome()); }

  auto OnSuccess() {
    auto self = this->shared_from_this();
    if constexpr (std::is_void_v<T>) {
      return std::function<void()>([self] { self->Add(Value{}, std::nullopt); });
    } else {
      return std::function<void(T)>([self](T value) { self->Add(Value(std::move(value)), std::nullopt); });
    }
  }
  FailureCallback OnFailure() {
    return [self = this->shared_from_this()](ExceptionPtr e) {
      self->Add(std::nullopt, e ? std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message()
                                : std::string("(no exception)"));
    };
  }

  // Until either callback ran.
  bool Wait(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return successes_ + failures_ > 0; });
  }
  int successes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return successes_;
  }
  int failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::optional<Value> value() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  // "success", "failure: <code> <message>" or "none".
  std::string Describe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (successes_ > 0) return "success";
    if (failures_ > 0) return "failure: " + failure_;
    return "none";
  }

 private:
  Outcome() = default;
  void Add(std::optional<Value> value, std::optional<std::string> failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value) {
      if (successes_ + failures_ == 0) value_ = std::move(value);
      ++successes_;
    } else {
      if (successes_ + failures_ == 0) failure_ = *failure;
      ++failures_;
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int successes_ = 0;
  int failures_ = 0;
  std::optional<Value> value_;
  std::string failure_;
};

// What a participant's client and its remote streams tell.
class ParticipantObserver : public ConferenceClientObserver, public zuv::base::StreamObserver {
 public:
  void OnStreamAdded(std::shared_ptr<RemoteStream> stream) override {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(std::move(stream));
    cv_.notify_all();
  }
  void OnStreamEnded() override { Add("ended"); }
  void OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) override {
    Add("mute " + stream_id + " " + std::to_string(kind) + " " + status);
  }

  // The stream of `id` once announced; empty on time-out.
  std::shared_ptr<RemoteStream> WaitStream(const std::string& id, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::shared_ptr<RemoteStream> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& s : streams_)
        if (s && s->Id() == id) found = s;
      return found != nullptr;
    });
    return found;
  }
  bool WaitEvent(const std::string& event, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  int Count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<RemoteStream>> streams_;
  std::vector<std::string> events_;
};

// The signalling channel rows of the tests through the client: the second
// channel (the default) and the socket.io channel ("signal_support_transaction"
// off); `transaction` goes to Participant::Options.
struct ChannelRow {
  const char* name;
  bool transaction;
};
inline constexpr ChannelRow kChannelRows[] = {{"SecondChannel", true}, {"SocketIoChannel", false}};
inline void PrintTo(const ChannelRow& row, std::ostream* os) {
  *os << row.name;
}

// The conference fixture with the loopback media server, after starting the
// SDK thread; empty, with `why` set, where this machine cannot run them.
inline std::unique_ptr<zuv::signal::test::ConferenceFixture> StartMediaFixture(std::string* why) {
  if (!zuv::signal::test::ConferenceFixture::Available(why)) return nullptr;
  if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) {
    *why = "media_server not built";
    return nullptr;
  }
  SdkThread::Init();
  zuv::signal::test::ConferenceFixture::Options options;
  options.media_server.binary = VELA_MEDIA_SERVER_BIN;
  return std::make_unique<zuv::signal::test::ConferenceFixture>(options);
}

// Keeps every statistics object the installed services make, so that a test
// can read the steps of the clients it made.
class StatisticsTap {
 public:
  StatisticsTap() {
    saved_ = GetConferenceClientServices();
    ConferenceClientServices services = saved_;
    services.make_statistics = [this, make = saved_.make_statistics](const MvxConfigPtr& config) {
      auto made = make ? make(config) : nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(made);
      return made;
    };
    SetConferenceClientServices(std::move(services));
  }
  ~StatisticsTap() { SetConferenceClientServices(saved_); }
  StatisticsTap(const StatisticsTap&) = delete;
  StatisticsTap& operator=(const StatisticsTap&) = delete;

  std::shared_ptr<ConferenceClientStatistics> latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_.empty() ? nullptr : made_.back();
  }

 private:
  ConferenceClientServices saved_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ConferenceClientStatistics>> made_;
};

// Gives every conference channel the installed services make the answer
// and ready watchdogs of `timing`, until destroyed. Destroy in the reverse
// order of other taps: each restores the services it found.
class ChannelTimingTap {
 public:
  explicit ChannelTimingTap(const ConferencePeerConnectionChannel::Timing& timing) {
    saved_ = GetConferenceClientServices();
    ConferenceClientServices services = saved_;
    if (saved_.streams) {
      auto streams = std::make_shared<ConferenceStreamServices>(*saved_.streams);
      streams->make_channel = [timing, make = saved_.streams->make_channel](
                                  const PeerConnectionChannelConfiguration& configuration,
                                  const std::shared_ptr<ConferenceClientStatistics>& statistics,
                                  const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
                                  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
                                  const MvxConfigPtr& config) -> ConferencePcChannelPtr {
        ConferencePcChannelPtr made = make ? make(configuration, statistics, signaling, context, config) : nullptr;
        if (auto channel = std::dynamic_pointer_cast<ConferencePeerConnectionChannel>(made)) {
          channel->SetTimingForTesting(timing);
        }
        return made;
      };
      services.streams = std::move(streams);
    }
    SetConferenceClientServices(std::move(services));
  }
  ~ChannelTimingTap() { SetConferenceClientServices(saved_); }
  ChannelTimingTap(const ChannelTimingTap&) = delete;
  ChannelTimingTap& operator=(const ChannelTimingTap&) = delete;

 private:
  ConferenceClientServices saved_;
};

// The negotiation steps ("send_offer", "recv_answer", "ready") recorded in
// the channels of `statistics`, in recording order. SDK thread inside.
inline std::vector<std::string> NegotiationSteps(const std::shared_ptr<ConferenceClientStatistics>& statistics) {
  std::vector<std::tuple<int64_t, int64_t, std::string>> found;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    auto conference = statistics ? statistics->conference_statistics() : nullptr;
    if (!conference) return;
    for (const auto& [id, channel] : conference->channels()) {
      if (!channel) continue;
      for (const auto& event : channel->events.heap()) {
        if (event.event == "send_offer" || event.event == "recv_answer" || event.event == "ready") {
          found.emplace_back(event.time_ms, event.create_time, event.event);
        }
      }
    }
  });
  std::sort(found.begin(), found.end());
  std::vector<std::string> steps;
  for (const auto& f : found) steps.push_back(std::get<2>(f));
  return steps;
}

// The SSRCs of the "a=ssrc:" lines of `sdp`.
inline std::set<std::string> SdpSsrcs(const std::string& sdp) {
  std::set<std::string> ssrcs;
  static constexpr char kPrefix[] = "a=ssrc:";
  for (size_t at = sdp.find(kPrefix); at != std::string::npos; at = sdp.find(kPrefix, at + 1)) {
    const size_t from = at + sizeof(kPrefix) - 1;
    const size_t end = sdp.find_first_not_of("0123456789", from);
    if (end != from) ssrcs.insert(sdp.substr(from, end - from));
  }
  return ssrcs;
}

// The statistics sources registered for the media stream modules
// ("audio_send_stream", "video_recv_stream", ...): module -> source id, over
// all channels of `statistics`. SDK thread inside.
inline std::map<std::string, std::string> StreamRegistrations(
    const std::shared_ptr<ConferenceClientStatistics>& statistics) {
  std::map<std::string, std::string> found;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    auto conference = statistics ? statistics->conference_statistics() : nullptr;
    if (!conference) return;
    for (const auto& [id, channel] : conference->channels()) {
      if (!channel) continue;
      for (const auto& [module, source] : channel->modules) {
        if (module.find("_send_stream") != std::string::npos || module.find("_recv_stream") != std::string::npos) {
          found[module] = source;
        }
      }
    }
  });
  return found;
}

// One participant: a dependency factory whose audio device captures
// `tone_hz` and meters its playout, and a client of the installed services.
class Participant {
 public:
  struct Options {
    int tone_hz = 440;
    bool transaction_channel = true;  // "signal_support_transaction"
    // The platform's audio device (PulseAudio: the server PULSE_SERVER
    // names) instead of the hardware-free one.
    bool platform_audio = false;
  };

  explicit Participant(const Options& options) {
    config_ = vela::media::CreateNewMvxConfig();
    config_->UpdateGrayConfig("signal_support_transaction", options.transaction_channel);
    // No periodic report drains the channels' events while a test reads them.
    config_->WithLock([](vela::media::MvxConfig& m) { m.stats_config_.stats_interval_ms = 3600 * 1000; });
    zuv::base::PcFactoryEnvironment environment;
    environment.loopback_only = true;
    environment.audio_device =
        options.platform_audio ? vela::media::AudioDeviceChoice::kPlatform : vela::media::AudioDeviceChoice::kTest;
    environment.tone_hz = options.tone_hz;
    factory_ = zuv::base::PeerConnectionDependencyFactory::Create(zuv::base::kAudioDevicePlatformDefault, false,
                                                                  config_, std::move(environment));
    if (!factory_) return;
    client_ = ConferenceClient::Create(ConferenceClientConfiguration{}, factory_, config_, nullptr);
    if (client_) client_->AddObserver(observer_);
  }

  ~Participant() { Destroy(); }
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  bool ok() const { return factory_ && client_; }
  ConferenceClient& client() { return *client_; }
  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory() const { return factory_; }
  const std::shared_ptr<ParticipantObserver>& observer() const { return observer_; }
  const std::shared_ptr<vela::media::MvxConfig>& config() const { return config_; }

  // The room information, or empty.
  std::shared_ptr<ConferenceRoomInfo> Join(const std::string& token, std::string* failure = nullptr) {
    auto out = Outcome<std::shared_ptr<ConferenceRoomInfo>>::Make();
    client_->Join(token, "{}", out->OnSuccess(), out->OnFailure());
    if (!out->Wait(20000)) return nullptr;
    if (failure) *failure = out->failure();
    auto value = out->value();
    return value ? *value : nullptr;
  }

  // A local stream of the counter camera and the device's microphone (its
  // tone unprocessed, so that the far end hears what was captured).
  std::shared_ptr<zuv::base::LocalStreamImpl> MakeCameraStream(int width = 320, int height = 240, int fps = 15) {
    auto media = factory_->CreateLocalMediaStream("camera-" + std::to_string(++streams_made_));
    if (!media) return nullptr;
    zuv::base::SdkAudioOptions options;
    options.options.echo_cancellation = false;
    options.options.auto_gain_control = false;
    options.options.noise_suppression = false;
    options.options.highpass_filter = false;
    auto source = factory_->CreateAudioSource(options);
    media->AddTrack(factory_->GetPeerConnectionFactory()->CreateAudioTrack(media->id() + "-audio", source.get()));
    camera_ = vela::media::SyntheticVideoSource::Create(width, height, fps);
    media->AddTrack(factory_->CreateLocalVideoTrack(media->id() + "-video", camera_.get()));
    camera_->Start();
    zuv::base::CustomizedStreamParameters parameters;
    parameters.video_enabled = true;
    parameters.audio_enabled = true;
    parameters.width = width;
    parameters.height = height;
    parameters.fps = fps;
    return zuv::base::LocalStreamImpl::Create(parameters, media, {1, 1}, factory_,
                                              std::make_shared<zuv::base::ConfigHolder>(config_));
  }

  // Feeds the received tracks of `stream` to the watches (until Destroy).
  bool Watch(const std::shared_ptr<RemoteStream>& stream) {
    auto impl = std::dynamic_pointer_cast<zuv::base::RemoteStreamImpl>(stream);
    watched_ = impl ? impl->MediaStream() : nullptr;
    if (!watched_) return false;
    for (const auto& track : watched_->GetVideoTracks()) track->AddOrUpdateSink(&video_, rtc::VideoSinkWants());
    for (const auto& track : watched_->GetAudioTracks()) track->AddSink(&audio_);
    return !watched_->GetVideoTracks().empty() && !watched_->GetAudioTracks().empty();
  }
  vela::media_server::CounterWatch& video() { return video_; }
  vela::media_server::AudioTail& audio() { return audio_; }

  // The dominant tone of about a second of received audio.
  double HeardHz() {
    audio_.Clear();
    Eventually([&] { return audio_.blocks() >= 100; }, 5000);
    return audio_.Tone().frequency_hz;
  }
  // RMS of about half a second of received audio.
  double HeardLevel() {
    audio_.Clear();
    Eventually([&] { return audio_.blocks() >= 50; }, 5000);
    return audio_.Tone().rms;
  }
  // True once `more` readable counters than now arrived, all in order.
  bool CountersRise(int more, int timeout_ms = 10000) {
    const int from = video_.figures().readable;
    return Eventually([&] { return video_.figures().readable >= from + more; }, timeout_ms) &&
           video_.figures().out_of_order == 0;
  }

  // True when no frame arrives for 600 ms once `within_ms` have passed.
  bool FramesStopWithin(int within_ms) {
    Sleep(within_ms);
    const int frames = video_.figures().frames;
    Sleep(600);
    return video_.figures().frames == frames;
  }

  std::vector<std::string> Steps() const { return NegotiationSteps(statistics_); }
  std::map<std::string, std::string> Registrations() const { return StreamRegistrations(statistics_); }
  // The remote description of the channel of `session_id`, as applied.
  std::string RemoteDescription(const std::string& session_id) {
    std::string sdp;
    auto impl = std::dynamic_pointer_cast<ConferenceClientImpl>(client_);
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      auto channel = impl ? std::dynamic_pointer_cast<zuv::base::PeerConnectionChannel>(
                                impl->GetConferencePeerConnectionChannel(session_id))
                          : nullptr;
      auto pc = channel ? channel->peer_connection() : nullptr;
      const webrtc::SessionDescriptionInterface* description = pc ? pc->remote_description() : nullptr;
      if (description) description->ToString(&sdp);
    });
    return sdp;
  }
  void set_statistics(std::shared_ptr<ConferenceClientStatistics> statistics) { statistics_ = std::move(statistics); }

  // Leaves the tracks, destroys the client and the factory.
  void Destroy() {
    if (watched_) {
      for (const auto& track : watched_->GetVideoTracks()) track->RemoveSink(&video_);
      for (const auto& track : watched_->GetAudioTracks()) track->RemoveSink(&audio_);
      watched_ = nullptr;
    }
    if (camera_) camera_->Stop();
    if (client_) {
      SdkThread::Invoke(RTC_FROM_HERE, [&] { client_->DestroyClient(); });
      client_.reset();
    }
    statistics_.reset();
    camera_ = nullptr;
    factory_.reset();
  }

 private:
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  std::shared_ptr<ConferenceClient> client_;
  std::shared_ptr<ParticipantObserver> observer_ = std::make_shared<ParticipantObserver>();
  std::shared_ptr<ConferenceClientStatistics> statistics_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> watched_;
  vela::media_server::CounterWatch video_;
  vela::media_server::AudioTail audio_;
  int streams_made_ = 0;
};

}  // namespace zuv::conference::media_test
