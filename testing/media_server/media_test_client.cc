/*
 * Drives a conference client against the media server for tests: it logs in, publishes or
 * subscribes, runs the offer/answer exchange and records what happens as named, timed events. A
 * request yields a MediaLeg at once; acceptance, offer, answer and connection changes then reach
 * it through callbacks, and the test waits on the leg's event list. The media runs either on a
 * plain peer connection or, when the options hold a channel factory, on a ConferenceTestChannel.
 * The signalling channel is used through the SDK thread, and callbacks hold legs and client
 * weakly, so a late one finds nothing to touch. Login comes before any request, and closing a leg
 * ends its media without telling the server, which End does.
 */
#include "sdk/conference/signaling/quiet_signaling_observer_test_util.h"
#include "testing/media_server/media_test_client.h"

#include <chrono>
#include <future>
#include <utility>

#include "api/audio_options.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "rtc_base/time_utils.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "testing/media_server/conference_test_channel.h"
#include "testing/media_server/onepc_test_client.h"

namespace vela::media_server::test {

using zuv::base::SdkThread;
using zuv::conference::ConferenceSocketSignalingChannel;
using zuv::conference::ExceptionPtr;
using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

// Reading and writing message trees; every read checks the member's type.
namespace tree {

// Returns a pointer into the message's own map, so it holds only while that message keeps the
// entry. A null message, a message that is no object, a missing key and a null value all give
// null, which lets callers chain lookups without checks between them.
const sio::message::ptr* Member(const sio::message::ptr& m, const char* key) {
  if (!m || m->get_flag() != sio::message::flag_object) return nullptr;
  const auto& map = m->get_map();
  auto it = map.find(key);
  return it == map.end() || !it->second ? nullptr : &it->second;
}

// A missing member, one of another type and an empty text all read as ""; IsText tells the first
// two from the last.
std::string Text(const sio::message::ptr& m, const char* key) {
  const auto* v = Member(m, key);
  return v && (*v)->get_flag() == sio::message::flag_string ? (*v)->get_string() : std::string();
}

bool IsText(const sio::message::ptr& m, const char* key) {
  const auto* v = Member(m, key);
  return v && (*v)->get_flag() == sio::message::flag_string;
}

sio::message::ptr Object() { return sio::object_message::create(); }

// `m` must be an object message; a member already there under `key` is replaced.
void Set(const sio::message::ptr& m, const char* key, sio::message::ptr value) { m->get_map()[key] = std::move(value); }
void Set(const sio::message::ptr& m, const char* key, const std::string& value) {
  m->get_map()[key] = sio::string_message::create(value);
}

// For event names: a true boolean gives "true", the integer 3 gives "3", a null pointer gives
// "null", and objects, arrays or doubles give "?" instead of failing.
std::string Scalar(const sio::message::ptr& m) {
  if (!m) return "null";
  switch (m->get_flag()) {
    case sio::message::flag_string: return m->get_string();
    case sio::message::flag_boolean: return m->get_bool() ? "true" : "false";
    case sio::message::flag_integer: return std::to_string(m->get_int());
    default: return "?";
  }
}

}  // namespace tree

// ---- MediaLeg -----------------------------------------------------------------

class MediaLeg::Observer : public webrtc::PeerConnectionObserver {
 public:
  // The leg owns this observer, so a strong reference back would keep both alive for good.
  explicit Observer(std::weak_ptr<MediaLeg> leg) : leg_(std::move(leg)) {}
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // The client's candidates are dropped here and are not in the offer's text either, so the
  // connection relies on the client's own checks towards the candidates in the answer.
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  // Connection states become plain events beside the signalling ones, so one list shows their
  // order. When the leg is closed by its destructor, lock() already fails and no "closed" is
  // recorded.
  void OnConnectionChange(PcState state) override {
    auto leg = leg_.lock();
    if (!leg) return;
    switch (state) {
      case PcState::kConnecting: leg->Add("connecting"); break;
      case PcState::kConnected: leg->Add("connected"); break;
      case PcState::kDisconnected: leg->Add("disconnected"); break;
      case PcState::kFailed: leg->Add("failed"); break;
      case PcState::kClosed: leg->Add("closed"); break;
      case PcState::kNew: break;
    }
  }
  // Tracks of a publishing leg arrive here too if there are any; OnRemoteTrack is what sorts them
  // out.
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    if (auto leg = leg_.lock()) leg->OnRemoteTrack(transceiver->receiver()->track());
  }

 private:
  const std::weak_ptr<MediaLeg> leg_;
};

MediaLeg::MediaLeg(Kind kind, vela::media::MediaFactory* factory) : kind_(kind), factory_(factory) {}

// Harmless after an explicit Close(), which leaves closed_ set.
MediaLeg::~MediaLeg() { Close(); }

std::string MediaLeg::session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}

// The time is counted from start_ms_, which Start sets before the request goes out. This takes
// mutex_, so it must not be called with that lock held.
void MediaLeg::Add(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({event, rtc::TimeMillis() - start_ms_});
  changed_.notify_all();
}

std::vector<std::string> MediaLeg::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& e : events_) names.push_back(e.name);
  return names;
}

// The whole list is searched, so an event that came before the call returns true at once. A test
// waiting for a second occurrence of the same name can't use this.
bool MediaLeg::WaitEvent(const std::string& event, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : events_) {
      if (e.name == event) return true;
    }
    return false;
  });
}

// Position of the first occurrence, -1 when there is none; comparing two positions checks order.
// With "accepted", "offer-sent", "offer-acked" recorded, "offer-sent" gives 1 and "offer-acked"
// gives 2.
int MediaLeg::IndexOf(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].name == event) return static_cast<int>(i);
  }
  return -1;
}

// Milliseconds from the leg's start to the first occurrence of `event`, -1 when it has not
// happened; later repeats don't change the result.
int64_t MediaLeg::MsUntil(const std::string& event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : events_) {
    if (e.name == event) return e.ms;
  }
  return -1;
}

// The SDP text is kept before it is applied, so it can be read even when "answer-failed" follows.
// It stays empty for answers that are invalid, of another type or unparsable.
std::string MediaLeg::answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_;
}

// Reads backwards to the latest connection event and skips the rest: "connected", "progress:ready"
// gives true, while "connected", "disconnected", "progress:ready" gives false. With no connection
// event at all it is false.
bool MediaLeg::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    const std::string& n = it->name;
    if (n == "connected") return true;
    if (n == "connecting" || n == "disconnected" || n == "failed" || n == "closed") return false;
  }
  return false;
}

void MediaLeg::OnRemoteTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  if (kind_ != Kind::kSubscribe || !track) return;
  {
    // The track is listed before its sink is attached, because Close() detaches sinks from the
    // listed tracks only; a leg already closed takes no more tracks.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    remote_tracks_.push_back(track);
  }
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(&video_, rtc::VideoSinkWants());
  } else {
    static_cast<webrtc::AudioTrackInterface*>(track.get())->AddSink(&audio_);
  }
}

// Takes everything out of the leg under the lock and tears it down outside it. Closing the peer
// connection can report a state change, whose Add() needs mutex_, so holding the lock across
// Close() could deadlock. Only the first call does anything. The session id, the events and the
// answer stay readable afterwards.
void MediaLeg::Close() {
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> tracks;
  std::shared_ptr<ConferenceTestChannel> channel;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera;
  std::unique_ptr<Observer> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    tracks.swap(remote_tracks_);
    channel.swap(channel_);
    pc.swap(pc_);
    camera.swap(camera_);
    observer.swap(observer_);
  }
  // The source stops first, so no frames are fed into a connection that is being closed.
  if (camera) camera->Stop();
  // The sinks are members of the leg, while a track may live on through other references, so they
  // are detached before the leg can go.
  for (const auto& track : tracks) {
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(&video_);
    } else {
      static_cast<webrtc::AudioTrackInterface*>(track.get())->RemoveSink(&audio_);
    }
  }
  // A closed peer connection notifies no more: the observer may go after it.
  if (pc) pc->Close();
  pc = nullptr;
  observer.reset();
  if (channel) {
    // The base closes and releases its peer connection on the SDK thread.
    SdkThread::Invoke(RTC_FROM_HERE, [&] {
      channel->ClosePeerConnection();
      channel.reset();
    });
  }
}

// ---- MediaTestClient ----------------------------------------------------------

// Channel events, on the SDK thread; the client detaches it before it goes.
class MediaTestClient::ChannelObserver : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  explicit ChannelObserver(MediaTestClient* client) : client_(client) {}
  // client_ has no lock of its own: it is read in the channel's callbacks on the SDK thread, so it
  // must be cleared on that thread too.
  void Detach() { client_ = nullptr; }

  void OnSignalingMessage(sio::message::ptr m) override {
    // Progress and stream messages go to the client, which finds the leg by session id; the
    // observer keeps no state about them.
    if (client_) client_->OnProgress(m);
  }
  void OnStreamAdded(sio::message::ptr m) override {
    if (client_) client_->OnStreamMessage("add", m);
  }
  void OnStreamUpdated(sio::message::ptr m) override {
    if (client_) client_->OnStreamMessage("update", m);
  }
  void OnStreamRemoved(sio::message::ptr m) override {
    if (client_) client_->OnStreamMessage("remove", m);
  }

 private:
  MediaTestClient* client_;
};

// Create may give no channel; Login then returns false and Start hands out legs that stay without
// events. The observer is added on the SDK thread, where its callbacks run.
MediaTestClient::MediaTestClient(std::shared_ptr<vela::media::MvxConfig> config, Options options)
    : options_(options), config_(std::move(config)) {
  zuv::conference::SocketSignalingChannelTiming timing;
  timing.connect_timeout_ms = 8000;
  timing.logout_ack_timeout_ms = 500;
  timing.release_delay_ms = 10;
  timing.probe_release_delay_ms = 10;
  channel_ = ConferenceSocketSignalingChannel::Create(nullptr, false, config_, timing);
  observer_ = std::make_shared<ChannelObserver>(this);
  if (channel_) SdkThread::Invoke(RTC_FROM_HERE, [&] { channel_->AddObserver(observer_); });
}

// Legs go first, then the callbacks are cut off, then the session is left, and last the channel is
// released. The order matters because legs and callbacks use the client's members until they are
// detached.
MediaTestClient::~MediaTestClient() {
  std::vector<std::shared_ptr<MediaLeg>> legs;
  {
    // The legs are only collected under the lock. Closing one may wait for the SDK thread, where
    // OnProgress or OnStreamMessage may be waiting for this same mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : legs_) {
      if (auto leg = weak.lock()) legs.push_back(leg);
    }
  }
  for (auto& leg : legs) leg->Close();
  if (!channel_) return;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    // Callbacks still on their way find the client gone.
    self_.reset();
    // The observer may outlive the client in the channel's hands, so its raw pointer is cleared as
    // well as its registration.
    observer_->Detach();
    channel_->RemoveObserver(observer_);
    // The id is set only by a successful Login; without one there is no session to leave and the
    // wait below ends at once.
    if (participant_id_.empty()) {
      done->set_value();
      return;
    }
    // Success and failure both end the wait. A promise throws when it is set twice, so the flag
    // lets only the first callback through.
    auto once = std::make_shared<std::once_flag>();
    auto finish = [done, once] { std::call_once(*once, [&] { done->set_value(); }); };
    channel_->Disconnect(finish, [finish](ExceptionPtr) { finish(); });
  });
  // The wait is bounded, so a server that doesn't answer can't hang the test. The promise is
  // shared with the callbacks, which may still set it after the time is up.
  future.wait_for(std::chrono::seconds(3));
  // Our reference to the channel is dropped on the SDK thread, after the tasks queued there before
  // this one.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { channel_.reset(); });
}

// Blocks the calling thread for the result, so it must not run on the SDK thread, where the
// channel reports it. The shared promise outlives this call if the answer comes after the timeout.
bool MediaTestClient::Login(const std::string& token, int timeout_ms) {
  if (!channel_) return false;
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    channel_->Connect(
        token,
        [result](sio::message::ptr answer) { result->set_value("ok:" + tree::Text(answer, "id")); },
        [result](ExceptionPtr e) { result->set_value("error:" + (e ? e->Message() : std::string())); }, {});
  });
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) return false;
  const std::string outcome = future.get();
  // Both callbacks fold into one string whose prefix tells them apart: "ok:p1" logs in as "p1",
  // "error:denied" returns false. An answer without a text "id" arrives as "ok:" and also counts
  // as a failure, since the id is empty.
  if (outcome.rfind("ok:", 0) != 0) return false;
  participant_id_ = outcome.substr(3);
  return !participant_id_.empty();
}

// Returns before the server has answered; the test follows the leg's events. A kind that isn't
// wanted is sent as false rather than left out, so audio alone gives "audio": {"source": "mic"}
// and "video": false.
std::shared_ptr<MediaLeg> MediaTestClient::Publish(bool audio, bool video) {
  sio::message::ptr request = tree::Object();
  sio::message::ptr media = tree::Object();
  if (audio) {
    sio::message::ptr a = tree::Object();
    tree::Set(a, "source", std::string("mic"));
    tree::Set(media, "audio", a);
  } else {
    tree::Set(media, "audio", sio::bool_message::create(false));
  }
  if (video) {
    sio::message::ptr v = tree::Object();
    tree::Set(v, "source", std::string("camera"));
    tree::Set(media, "video", v);
  } else {
    tree::Set(media, "video", sio::bool_message::create(false));
  }
  tree::Set(request, "media", media);
  tree::Set(request, "attributes", tree::Object());
  return Start(MediaLeg::Kind::kPublish, request, "test-stream", "", audio, video);
}

namespace {

// {"width", "height"}.
sio::message::ptr ResolutionTree(int width, int height) {
  sio::message::ptr resolution = tree::Object();
  resolution->get_map()["width"] = sio::int_message::create(width);
  resolution->get_map()["height"] = sio::int_message::create(height);
  return resolution;
}

}  // namespace

std::shared_ptr<MediaLeg> MediaTestClient::Subscribe(const std::string& stream_id,
                                                     bool audio,
                                                     bool video,
                                                     bool selective_audio,
                                                     int width,
                                                     int height) {
  sio::message::ptr request = tree::Object();
  sio::message::ptr media = tree::Object();
  // One pass per kind builds {"from": stream_id}, or false when the kind isn't wanted. Only video
  // carries "parameters".
  for (const auto& [kind, wanted] : {std::pair<const char*, bool>{"audio", audio}, {"video", video}}) {
    if (wanted) {
      sio::message::ptr k = tree::Object();
      tree::Set(k, "from", stream_id);
      if (std::string(kind) == "video") {
        sio::message::ptr parameters = tree::Object();
        // A resolution is asked for only when both sizes are positive: 640 by 0 sends empty
        // parameters, as does 0 by 0.
        if (width > 0 && height > 0) tree::Set(parameters, "resolution", ResolutionTree(width, height));
        tree::Set(k, "parameters", parameters);
      }
      tree::Set(media, kind, k);
    } else {
      tree::Set(media, kind, sio::bool_message::create(false));
    }
  }
  tree::Set(request, "media", media);
  if (selective_audio) {
    sio::message::ptr properties = tree::Object();
    tree::Set(properties, "type", "selective");
    tree::Set(request, "properties", properties);
  }
  return Start(MediaLeg::Kind::kSubscribe, request, "", stream_id, audio, video);
}

// Common to both kinds of request. A leg comes back in any case; a refusal shows up as an event on
// it, not as a null result.
std::shared_ptr<MediaLeg> MediaTestClient::Start(MediaLeg::Kind kind,
                                                 sio::message::ptr request,
                                                 const std::string& publish_label,
                                                 const std::string& subscribe_label,
                                                 bool audio,
                                                 bool video) {
  std::shared_ptr<MediaLeg> leg(new MediaLeg(kind, options_.factory));
  // Set before the leg is shared with any callback, as event times are measured from it.
  leg->start_ms_ = rtc::TimeMillis();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held weakly: the caller owns the leg, and dropping its last reference closes it.
    legs_.push_back(leg);
  }
  if (!channel_) return leg;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    std::weak_ptr<MediaLeg> weak = leg;
    channel_->SendInitializationMessage(
        request, publish_label, subscribe_label,
        [client = std::weak_ptr<MediaTestClient*>(self_), weak, audio, video](const std::string& session) {
          auto c = client.lock();
          auto l = weak.lock();
          if (c && l) (*c)->OnAccepted(l, session, audio, video);
        },
        [weak](ExceptionPtr e) {
          if (auto l = weak.lock()) {
            // The form is "refused:<type>:<message>"; without an exception object it reads
            // "refused:0:".
            l->Add("refused:" + std::to_string(e ? static_cast<int>(e->Type()) : 0) + ":" +
                   (e ? e->Message() : std::string()));
          }
        });
  });
  return leg;
}

// Second step of a request: stores the session id, builds the peer connection and starts the
// offer. Close() may run on the test's thread at any point here, so the closed flag is checked
// again whenever something is handed to the leg.
void MediaTestClient::OnAccepted(const std::shared_ptr<MediaLeg>& leg,
                                 const std::string& session,
                                 bool audio,
                                 bool video) {
  {
    std::lock_guard<std::mutex> lock(leg->mutex_);
    if (leg->closed_) return;
    // OnProgress finds the leg by this id and SendOffer puts it into the message, so it must be
    // stored before an offer goes out.
    leg->session_ = session;
  }
  leg->Add("accepted");
  // The other way builds its own connection, so nothing below runs for it.
  if (options_.channel_factory) return OfferOnChannelBase(leg, audio, video);
  webrtc::PeerConnectionFactoryInterface* factory = options_.factory->pc_factory();
  auto observer = std::make_unique<MediaLeg::Observer>(leg);
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  // The connection keeps a plain pointer to the observer, which must therefore outlive it; the leg
  // takes both over below and releases them in that order.
  auto created = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer.get()));
  if (!created.ok()) return leg->Add(std::string("pc-failed:") + created.error().message());
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = created.MoveValue();

  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera;
  webrtc::RtpTransceiverInit init;
  if (leg->kind() == MediaLeg::Kind::kPublish) {
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"test-stream"};
    if (audio) pc->AddTransceiver(factory->CreateAudioTrack("test-audio", PlainMicrophone(factory).get()), init);
    if (video) {
      camera = vela::media::SyntheticVideoSource::Create(options_.width, options_.height, options_.fps);
      auto added = pc->AddTransceiver(factory->CreateVideoTrack("test-video", camera.get()), init);
      if (added.ok()) {
        // The counter pattern is read back: keep the size, drop frames instead.
        auto sender = added.value()->sender();
        // WebRTC accepts only parameters that were just read from the same sender, so they are
        // fetched, changed and set in one go.
        webrtc::RtpParameters parameters = sender->GetParameters();
        parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        sender->SetParameters(parameters);
      }
    }
  } else {
    // There is no local track to send, so receive-only transceivers are what put the wanted audio
    // and video sections into the offer.
    init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    if (audio) pc->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    if (video) pc->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  }
  bool kept = false;
  {
    // Close() may run meanwhile on the test's thread.
    std::lock_guard<std::mutex> lock(leg->mutex_);
    if (!leg->closed_) {
      // All three are handed over in one locked step, so Close() finds either the full set or
      // nothing.
      leg->observer_ = std::move(observer);
      leg->pc_ = pc;
      leg->camera_ = camera;
      kept = true;
    }
  }
  if (!kept) {
    // Close() has already run and could not see this connection, so it is closed here. The local
    // pointer to it goes before the observer does.
    pc->Close();
    return;
  }
  // Started only once the leg holds it; a leg found closed above has returned before this.
  if (camera) camera->Start();

  std::weak_ptr<MediaLeg> weak = leg;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_ref = pc;
  // The offer goes through three asynchronous steps: create it, set it locally, send it. A failure
  // in either of the first two is recorded as "offer-failed:" with the message, and nothing is
  // sent.
  pc->CreateOffer(
      rtc::make_ref_counted<vela::media::SdpCreated>(
          // Signalling thread: set the offer, then send it from the SDK thread.
          [client = std::weak_ptr<MediaTestClient*>(self_), weak,
           pc_ref](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
            std::string sdp;
            // The text is taken before the description is moved into SetLocalDescription, as
            // `offer` is empty afterwards.
            offer->ToString(&sdp);
            pc_ref->SetLocalDescription(
                std::move(offer),
                rtc::make_ref_counted<vela::media::LocalSdpSet>([client, weak, sdp](const webrtc::RTCError& e) {
                  auto l = weak.lock();
                  if (!l) return;
                  if (!e.ok()) return l->Add(std::string("offer-failed:") + e.message());
                  // The signalling channel belongs to the SDK thread, so sending moves there. Post
                  // doesn't hold up the signalling thread, and both weak references are checked
                  // again because either object may go before the task runs.
                  SdkThread::Post(RTC_FROM_HERE, [client, weak, sdp] {
                    auto c = client.lock();
                    auto leg = weak.lock();
                    if (c && leg) (*c)->SendOffer(leg, sdp);
                  });
                }));
          },
          [weak](const webrtc::RTCError& e) {
            if (auto l = weak.lock()) l->Add(std::string("offer-failed:") + e.message());
          })
          .get(),
      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
}

// The same leg run on a ConferenceTestChannel: the channel makes the offer and reports through
// hooks, while this client still does the signalling. The hooks hold the leg weakly because the
// leg owns the channel that holds them.
void MediaTestClient::OfferOnChannelBase(const std::shared_ptr<MediaLeg>& leg, bool audio, bool video) {
  std::weak_ptr<MediaLeg> weak = leg;
  ConferenceTestChannel::Hooks hooks;
  hooks.send_offer = [client = std::weak_ptr<MediaTestClient*>(self_), weak](const std::string& sdp) {
    auto c = client.lock();
    auto l = weak.lock();
    if (c && l) (*c)->SendOffer(l, sdp);
  };
  hooks.event = [weak](const std::string& event) {
    if (auto l = weak.lock()) l->Add(event);
  };
  hooks.remote_stream = [weak](rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
    auto l = weak.lock();
    if (!l) return;
    // Tracks are handed over singly, so the leg attaches and later detaches its sinks as it does
    // for a plain peer connection.
    for (const auto& track : stream->GetAudioTracks()) l->OnRemoteTrack(track);
    for (const auto& track : stream->GetVideoTracks()) l->OnRemoteTrack(track);
  };
  const auto& factory = options_.channel_factory;
  auto channel = ConferenceTestChannel::Create(
      factory, std::make_shared<zuv::base::MvxConfigHolder>(factory->mvx_config()), std::move(hooks));
  {
    // The channel is stored before any media is made, so a Close() from here on finds it and shuts
    // it down on the SDK thread.
    std::lock_guard<std::mutex> lock(leg->mutex_);
    if (leg->closed_) return;
    leg->channel_ = channel;
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera;
  if (leg->kind() == MediaLeg::Kind::kPublish) {
    stream = factory->CreateLocalMediaStream("test-stream");
    if (audio) {
      // The tone goes out unprocessed, so the far end hears what was sent
      // (a noise suppressor learns a steady tone as noise).
      zuv::base::SdkAudioOptions options;
      options.options.echo_cancellation = false;
      options.options.auto_gain_control = false;
      options.options.noise_suppression = false;
      options.options.highpass_filter = false;
      auto source = factory->CreateAudioSource(options);
      stream->AddTrack(factory->GetPeerConnectionFactory()->CreateAudioTrack("test-audio", source.get()));
    }
    if (video) {
      camera = vela::media::SyntheticVideoSource::Create(options_.width, options_.height, options_.fps);
      stream->AddTrack(factory->CreateLocalVideoTrack("test-video", camera.get()));
    }
  }
  {
    std::lock_guard<std::mutex> lock(leg->mutex_);
    // If Close() ran meanwhile it has taken the channel already; the camera was never started and
    // just goes out of scope.
    if (leg->closed_) return;
    leg->camera_ = camera;
  }
  if (camera) camera->Start();
  // Comes last, when leg, hooks and stream are all in place, since the offer it leads to comes
  // back through send_offer.
  channel->Offer(stream, audio, video);
}

// The leg must have its session id by now. The answer doesn't come back through these callbacks,
// which report only that the offer was taken or refused; it arrives later as a progress message.
void MediaTestClient::SendOffer(const std::shared_ptr<MediaLeg>& leg, const std::string& sdp) {
  sio::message::ptr signaling = tree::Object();
  tree::Set(signaling, "type", std::string("offer"));
  tree::Set(signaling, "sdp", sdp);
  sio::message::ptr options = tree::Object();
  options->get_map()["supportCVO"] = sio::int_message::create(1);
  tree::Set(signaling, "options", options);
  sio::message::ptr message = tree::Object();
  tree::Set(message, "id", leg->session());
  tree::Set(message, "signaling", signaling);
  // Recorded before the send, so "offer-acked" or "offer-refused:" can't get ahead of it in the
  // list.
  leg->Add("offer-sent");
  std::weak_ptr<MediaLeg> weak = leg;
  channel_->SendSdp(
      message,
      [weak] {
        if (auto l = weak.lock()) l->Add("offer-acked");
      },
      [weak](ExceptionPtr e) {
        if (auto l = weak.lock()) l->Add("offer-refused:" + std::to_string(e ? static_cast<int>(e->Type()) : 0));
      },
      false);
}

// Takes the server's progress messages for all legs and turns them into events; a "soac" message
// also carries the answer to apply. "peerId" is preferred as the session id, with "id" as the
// fallback.
void MediaTestClient::OnProgress(const sio::message::ptr& message) {
  std::string id = tree::Text(message, "peerId");
  if (id.empty()) id = tree::Text(message, "id");
  std::shared_ptr<MediaLeg> leg;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& weak : legs_) {
      auto l = weak.lock();
      // session() takes the leg's mutex while the client's is held. The order is client first,
      // then leg, so code holding a leg's lock must not take the client's.
      if (l && l->session() == id) leg = l;
    }
  }
  const std::string status = tree::Text(message, "status");
  if (!leg) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A message that fits no living leg is kept as "id:status", for example "s7:ready", so tests
    // can also check sessions whose leg is gone.
    other_progress_.push_back(id + ":" + status);
    changed_.notify_all();
    return;
  }
  if (status == "ready" || status == "error") return leg->Add("progress:" + status);
  // Other statuses of a known leg leave no event.
  if (status != "soac") return;
  leg->Add("progress:soac");
  // The answer's rules are the conference channel's: an object with a text
  // "type" and "sdp", of type "answer", that parses.
  const sio::message::ptr* data = tree::Member(message, "data");
  // The events below tell the server's deliberate faults apart: an answer without "sdp" ends here
  // as "answer-invalid", one with another type as "answer-ignored:<type>", and one whose text
  // doesn't parse as "answer-unparsable".
  if (!data || (*data)->get_flag() != sio::message::flag_object || !tree::IsText(*data, "type") ||
      !tree::IsText(*data, "sdp")) {
    return leg->Add("answer-invalid");
  }
  const std::string type = tree::Text(*data, "type");
  if (type != "answer") return leg->Add("answer-ignored:" + type);
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, tree::Text(*data, "sdp"));
  if (!answer) return leg->Add("answer-unparsable");
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::shared_ptr<ConferenceTestChannel> channel;
  {
    std::lock_guard<std::mutex> lock(leg->mutex_);
    if (leg->closed_) return;
    // Stored together with reading the connection under one lock, so a leg closed by now neither
    // gets the answer nor has it applied.
    leg->answer_ = tree::Text(*data, "sdp");
    pc = leg->pc_;
    channel = leg->channel_;
  }
  // With a conference channel the text is passed on and parsed again there; the description parsed
  // above only served as the check.
  if (channel) return channel->ApplyAnswer(tree::Text(*data, "sdp"));
  if (!pc) return;
  std::weak_ptr<MediaLeg> weak = leg;
  pc->SetRemoteDescription(std::move(answer),
                           rtc::make_ref_counted<vela::media::RemoteSdpSet>([weak](const webrtc::RTCError& e) {
                             // The result comes asynchronously. "answer-applied" means the
                             // description was accepted, not that media flows; the connection
                             // events tell that.
                             if (auto l = weak.lock()) l->Add(e.ok() ? "answer-applied" : "answer-failed");
                           }));
}

// Keeps two things: a log of event strings for waiting, and per stream the latest full record. An
// update of field "video.status" to "active" on stream s1 is logged as
// "update:s1:video.status=active"; a value that is an object shows as "?", a missing one as
// "null".
void MediaTestClient::OnStreamMessage(const char* what, const sio::message::ptr& message) {
  std::string event = std::string(what) + ":" + tree::Text(message, "id");
  if (std::string(what) == "update") {
    const sio::message::ptr* data = tree::Member(message, "data");
    if (data) {
      const sio::message::ptr* value = tree::Member(*data, "value");
      event += ":" + tree::Text(*data, "field") + "=" + (value ? tree::Scalar(*value) : std::string("null"));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stream_events_.push_back(event);
  const std::string id = tree::Text(message, "id");
  if (std::string(what) == "remove") {
    // Only the current record goes; the "add" message in added_ stays readable after the stream is
    // removed.
    records_.erase(id);
  } else if (std::string(what) == "add") {
    added_[id] = message;
    if (const sio::message::ptr* data = tree::Member(message, "data")) records_[id] = *data;
  } else if (const sio::message::ptr* data = tree::Member(message, "data");
             data && tree::Text(*data, "field") == ".") {
    // The field "." stands for the whole record, so its value replaces the stored one. Updates of
    // single fields are logged but not merged, so the record doesn't show them.
    if (const sio::message::ptr* value = tree::Member(*data, "value")) records_[id] = *value;
  }
  changed_.notify_all();
}

std::vector<std::string> MediaTestClient::other_progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return other_progress_;
}

// `entry` has the form "id:status" and must match in full; entries logged before the call count
// too.
bool MediaTestClient::WaitOtherProgress(const std::string& entry, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : other_progress_) {
      if (e == entry) return true;
    }
    return false;
  });
}

// The whole "add" message, null when none came; a later "add" for the same id replaces it.
sio::message::ptr MediaTestClient::stream_added(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = added_.find(id);
  return it == added_.end() ? nullptr : it->second;
}

// The data of the "add" message or of the latest whole-record update, null for a stream that is
// unknown or removed.
sio::message::ptr MediaTestClient::stream_record(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

std::vector<std::string> MediaTestClient::stream_events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_events_;
}

// Matches the full event text, such as "add:s1", and finds events that came before the call.
bool MediaTestClient::WaitStreamEvent(const std::string& event, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& e : stream_events_) {
      if (e == event) return true;
    }
    return false;
  });
}

// True only when the server acknowledged in time; a refusal and a timeout both give false. Like
// the other blocking calls it must not run on the SDK thread.
bool MediaTestClient::Control(const MediaLeg& leg, const std::string& kinds, const std::string& operation,
                              int timeout_ms) {
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    auto ok = [result] { result->set_value(true); };
    auto fail = [result](ExceptionPtr) { result->set_value(false); };
    // Publications and subscriptions are controlled through different messages, so the leg's kind
    // picks the call.
    if (leg.kind() == MediaLeg::Kind::kPublish) {
      channel_->SendStreamControlMessage(leg.session(), kinds, operation, ok, fail, nullptr);
    } else {
      channel_->SendSubscriptionControlMessage(leg.session(), kinds, operation, ok, fail);
    }
  });
  // get() is reached only when the result is there; without that check it would block past the
  // timeout.
  return future.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready && future.get();
}

bool MediaTestClient::End(MediaLeg& leg, int timeout_ms) {
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    // The request is issued before the leg is closed below, and the local media ends without
    // waiting for the server's reply. The result tells only whether the server confirmed.
    channel_->SendStreamEvent(leg.kind() == MediaLeg::Kind::kPublish ? "unpublish" : "unsubscribe", leg.session(),
                              [result] { result->set_value(true); }, [result](ExceptionPtr) { result->set_value(false); });
  });
  leg.Close();
  return future.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready && future.get();
}

// Sends {"id", "operation": "update", "data": {"video": {"from", "parameters": {"resolution"}}}}.
// The sizes go out as given, without the check for positive values that Subscribe makes.
bool MediaTestClient::UpdateResolution(const MediaLeg& leg, const std::string& stream_id, int width, int height,
                                       int timeout_ms) {
  sio::message::ptr parameters = tree::Object();
  tree::Set(parameters, "resolution", ResolutionTree(width, height));
  sio::message::ptr video = tree::Object();
  tree::Set(video, "from", stream_id);
  tree::Set(video, "parameters", parameters);
  sio::message::ptr data = tree::Object();
  tree::Set(data, "video", video);
  sio::message::ptr message = tree::Object();
  tree::Set(message, "id", leg.session());
  tree::Set(message, "operation", "update");
  tree::Set(message, "data", data);
  return Request("subscription-control", message, timeout_ms);
}

// Sends any event and hands back the reply. On refusal `answer` becomes null and `error` holds the
// message; on timeout `error` is cleared and `answer` is left as it was. Both pointers may be
// null.
bool MediaTestClient::Ask(const std::string& event, sio::message::ptr message, sio::message::ptr* answer,
                          std::string* error, int timeout_ms) {
  struct Outcome {
    bool ok = false;
    sio::message::ptr answer;
    std::string error;
  };
  // Shared with the callbacks, so a reply that comes after the timeout still has a promise to set.
  auto result = std::make_shared<std::promise<Outcome>>();
  auto future = result->get_future();
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    channel_->SendMessage(
        event, message, [result](sio::message::ptr m) { result->set_value(Outcome{true, std::move(m), {}}); },
        [result](ExceptionPtr e) { result->set_value(Outcome{false, nullptr, e ? e->Message() : std::string()}); });
  });
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    if (error) error->clear();
    return false;
  }
  Outcome outcome = future.get();
  if (answer) *answer = outcome.answer;
  if (error) *error = outcome.error;
  return outcome.ok;
}

// Ask without the reply: it tells only whether the server accepted in time.
bool MediaTestClient::Request(const std::string& event, sio::message::ptr message, int timeout_ms) {
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    channel_->SendMessage(event, message, [result](sio::message::ptr) { result->set_value(true); },
                          [result](ExceptionPtr) { result->set_value(false); });
  });
  return future.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready && future.get();
}

}  // namespace vela::media_server::test
