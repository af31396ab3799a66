/*
 * Drives the one-connection mode from a test's side: one class hands JSON requests to a media
 * server made in the same process, the other is a Plan B peer connection playing the client. The
 * path is Offer, the server's answer into ApplyAnswer, then Publish, Unpublish or Receive. Session
 * descriptions are exchanged once; each later change pairs a fresh local offer with the stored
 * answer. Promises turn the engine's asynchronous steps into blocking calls, and in both classes a
 * mutex guards what callbacks write and the test thread reads.
 */
#include "testing/media_server/onepc_test_client.h"

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "api/audio_options.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/transport/bitrate_settings.h"
#include "media_engine/pc/pc_observers.h"
#include "pc/session_description.h"

namespace vela::media_server::test {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

namespace {

// The limit holds per step, not per call: Renegotiate waits for a local and then a remote
// description, so it can take up to 20 seconds.
constexpr int kStepMs = 10000;

// Waits for a promise the engine fulfils; false on time-out.
template <typename T>
bool Await(std::future<T>& future) {
  // Waiting leaves the value in the future, so the caller still has to call get() to learn whether
  // the step succeeded.
  return future.wait_for(std::chrono::milliseconds(kStepMs)) == std::future_status::ready;
}

}  // namespace

// With this processing on, the engine would alter the captured signal, and the tone and level
// measured at the far end would no longer be the source's.
rtc::scoped_refptr<webrtc::AudioSourceInterface> PlainMicrophone(webrtc::PeerConnectionFactoryInterface* factory) {
  cricket::AudioOptions options;
  options.echo_cancellation = false;
  options.auto_gain_control = false;
  options.noise_suppression = false;
  options.highpass_filter = false;
  return factory->CreateAudioSource(options);
}

// The condition is tried before the deadline is looked at, so it runs at least once even with a
// zero time-out, and once more after the last sleep. With 30 ms and a quick condition the tries
// fall at about 0, 20 and 40 ms, and the last can still succeed.
bool Eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- OnePcServerLink ------------------------------------------------------------

OnePcServerLink::OnePcServerLink(MediaServerOptions options) {
  std::string error;
  server_ = MediaServer::Create(options, [this](const Json::Value& line) { OnLine(line); }, &error);
}

// The server's callback uses this object's mutex, maps and condition variable, so the server goes
// first, while they still exist.
OnePcServerLink::~OnePcServerLink() { server_.reset(); }

void OnePcServerLink::OnLine(const Json::Value& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A line with an integer "rid" answers the Call that sent that number; everything else is kept
  // as an event, in order of arrival.
  if (line.isMember("rid") && line["rid"].isInt()) {
    replies_[line["rid"].asInt()] = line["reply"];
  } else {
    events_.push_back(line);
  }
  changed_.notify_all();
}

Json::Value OnePcServerLink::Call(Json::Value body, int timeout_ms) {
  int rid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock covers just the numbering. Held across Handle, it would deadlock if the server
    // replied on this same thread, as OnLine takes the same mutex.
    rid = next_rid_++;
  }
  body["rid"] = rid;
  server_->Handle(body);
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a reply that came while Handle was still running
  // is found at once. A time-out gives a null value.
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return replies_.count(rid) > 0; })) {
    return Json::Value();
  }
  return replies_[rid];
}

// Events stay in the list after a match, so one that arrived before this call counts too, and the
// same call made twice finds the same earliest event. `match` runs with the mutex held and must
// not call back into this object.
bool OnePcServerLink::WaitEvent(const std::function<bool(const Json::Value&)>& match, int timeout_ms,
                                Json::Value* out) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Json::Value& e : events_) {
      if (!match(e)) continue;
      if (out) *out = e;
      return true;
    }
    return false;
  });
}

Json::Value OnePcServerLink::ConnectionStats(const std::string& connection, StatsDepth depth) {
  Json::Value body(Json::objectValue);
  body["op"] = "stats";
  body["connection"] = connection;
  if (depth == StatsDepth::kCounts) body["tone"] = false;
  const Json::Value reply = Call(body);
  // A usable reply is an array of "ok" followed by the figures; an error reply or a time-out
  // becomes a null value.
  return reply.isArray() && reply.size() > 1 && reply[0] == "ok" ? reply[1] : Json::Value();
}

// ---- PlanBClient ----------------------------------------------------------------

class PlanBClient::Observer : public webrtc::PeerConnectionObserver {
 public:
  explicit Observer(PlanBClient* client) : client_(client) {}
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  // Follows the current state: it turns false again when the connection leaves kConnected.
  void OnConnectionChange(PcState state) override {
    std::lock_guard<std::mutex> lock(client_->mutex_);
    client_->connected_ = state == PcState::kConnected;
  }
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>&) override {
    client_->OnRemoteTrack(receiver->track());
  }

 private:
  PlanBClient* const client_;
};

PlanBClient::PlanBClient(vela::media::MediaFactory* factory, bool uplink) : factory_(factory), uplink_(uplink) {
  // The peer connection keeps a plain pointer to the observer, so the observer is made first and
  // has to outlive it.
  observer_ = std::make_unique<Observer>(this);
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kPlanB_DEPRECATED;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  auto created =
      factory_->pc_factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer_.get()));
  // On failure pc_ stays null, which Offer and Publish check for.
  if (!created.ok()) return;
  pc_ = created.MoveValue();
  // Layers ramp only with feedback: start high enough for three of them.
  webrtc::BitrateSettings bitrate;
  bitrate.start_bitrate_bps = 2500000;
  pc_->SetBitrate(bitrate);
  // A downlink has no tracks of its own; its audio and video sections come from the
  // offer_to_receive options instead.
  if (!uplink_) return;
  // The placeholder the channel's first offer carries.
  pc_->AddTrack(factory_->pc_factory()->CreateAudioTrack("placeholder-audio", PlainMicrophone(factory_->pc_factory()).get()),
                {"placeholder"});
  auto camera = vela::media::SyntheticVideoSource::Create(64, 48, 2);
  camera->Start();
  cameras_.push_back(camera);
  pc_->AddTrack(factory_->pc_factory()->CreateVideoTrack("placeholder-video", camera.get()), {"placeholder"});
}

PlanBClient::~PlanBClient() {
  for (auto& camera : cameras_) camera->Stop();
  // Closed and released here, while the observer and the members its callbacks use are still
  // alive.
  if (pc_) pc_->Close();
  pc_ = nullptr;
}

std::string PlanBClient::Offer() {
  if (!pc_) return std::string();
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (!uplink_) options.offer_to_receive_audio = options.offer_to_receive_video = 1;
  std::promise<std::string> made;
  auto future = made.get_future();
  auto pc = pc_;
  pc_->CreateOffer(rtc::make_ref_counted<vela::media::SdpCreated>(
                       [&made, pc](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
                         // Taken before the offer is moved into SetLocalDescription. The text
                         // therefore lacks the candidates gathered afterwards, and the observer
                         // forwards none, so connecting rests on the candidates in the server's
                         // answer.
                         std::string text;
                         offer->ToString(&text);
                         pc->SetLocalDescription(std::move(offer),
                                                 rtc::make_ref_counted<vela::media::LocalSdpSet>(
                                                     [&made, text](const webrtc::RTCError& e) {
                                                       made.set_value(e.ok() ? text : std::string());
                                                     }));
                       },
                       [&made](const webrtc::RTCError&) { made.set_value(std::string()); })
                       .get(),
                   options);
  return Await(future) ? future.get() : std::string();
}

bool PlanBClient::ApplyAnswer(const std::string& sdp) {
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
  if (!answer) return false;
  std::promise<bool> set;
  auto future = set.get_future();
  pc_->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<vela::media::RemoteSdpSet>(
                                                   [&set](const webrtc::RTCError& e) { set.set_value(e.ok()); }));
  if (!Await(future) || !future.get()) return false;
  // Stored only once the engine has accepted it. Renegotiate parses this text every time, so
  // ApplyAnswer must succeed before Publish, Unpublish or Receive can.
  answer_ = sdp;
  return true;
}

// Nothing is sent to the server here. `munge_offer` edits the offer before it becomes the local
// description, which is how chosen ssrcs reach the engine's senders.
bool PlanBClient::Renegotiate(const std::function<void(webrtc::SessionDescriptionInterface*)>& munge_offer) {
  std::promise<bool> local;
  auto local_future = local.get_future();
  auto pc = pc_;
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (!uplink_) options.offer_to_receive_audio = options.offer_to_receive_video = 1;
  pc_->CreateOffer(rtc::make_ref_counted<vela::media::SdpCreated>(
                       [&local, &munge_offer, pc](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
                         munge_offer(offer.get());
                         pc->SetLocalDescription(std::move(offer),
                                                 rtc::make_ref_counted<vela::media::LocalSdpSet>(
                                                     [&local](const webrtc::RTCError& e) { local.set_value(e.ok()); }));
                       },
                       [&local](const webrtc::RTCError&) { local.set_value(false); })
                       .get(),
                   options);
  if (!Await(local_future) || !local_future.get()) return false;
  // The server answered once: its stored answer, with our receive streams
  // sent by it.
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer_);
  if (!answer) return false;
  if (!receive_audio_.empty() || !receive_video_.empty()) {
    ReplaceStreams(answer->description(), receive_audio_, receive_video_);
    for (cricket::ContentInfo& content : answer->description()->contents()) {
      if (auto* media = content.media_description(); media && !media->streams().empty()) {
        // The engine takes remote streams only from a section whose direction includes sending,
        // and the stored answer's direction was settled before these streams were put in.
        media->set_direction(webrtc::RtpTransceiverDirection::kSendOnly);
      }
    }
  }
  std::promise<bool> remote;
  auto remote_future = remote.get_future();
  pc_->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<vela::media::RemoteSdpSet>(
                                                   [&remote](const webrtc::RTCError& e) { remote.set_value(e.ok()); }));
  return Await(remote_future) && remote_future.get();
}

bool PlanBClient::Publish(bool audio, const std::string& stream, const std::string& track,
                          const std::vector<SsrcLayer>& layers, int width, int height) {
  if (!pc_ || layers.empty()) return false;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> t;
  if (audio) {
    t = factory_->pc_factory()->CreateAudioTrack(track, PlainMicrophone(factory_->pc_factory()).get());
  } else {
    auto camera = vela::media::SyntheticVideoSource::Create(width, height, 15);
    camera->Start();
    cameras_.push_back(camera);
    t = factory_->pc_factory()->CreateVideoTrack(track, camera.get());
  }
  auto added = pc_->AddTrack(t, {stream});
  if (!added.ok()) return false;
  senders_[track] = added.value();
  // The parameters the channel's layer writes for this track.
  cricket::StreamParams params;
  // The stream id is the key by which ApplySentParams finds this track in an offer.
  params.id = track;
  params.set_stream_ids({stream});
  for (const SsrcLayer& l : layers) params.ssrcs.push_back(l.ssrc);
  // The simulcast group copies the list while it holds primary ssrcs alone; the calls below append
  // the partners to it. Layers 11, 12, 13 with rtx 21, 22, 23 give the group 11, 12, 13, then
  // pairs 11-21, 12-22 and 13-23, and six ssrcs in all.
  if (layers.size() > 1) params.ssrc_groups.emplace_back(cricket::kSimSsrcGroupSemantics, params.ssrcs);
  if (!audio) {
    for (const SsrcLayer& l : layers) {
      if (l.rtx) params.AddFidSsrc(l.ssrc, l.rtx);
      if (l.fec) params.AddFecFrSsrc(l.ssrc, l.fec);
    }
  }
  sent_params_[track] = params;
  if (!audio) {
    // The counter pattern is read back: keep the size, drop frames instead.
    webrtc::RtpParameters parameters = added.value()->GetParameters();
    // SetParameters expects what GetParameters last returned, so the parameters are read, changed
    // in one field and written back.
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    added.value()->SetParameters(parameters);
  }
  return Renegotiate([this](webrtc::SessionDescriptionInterface* offer) { ApplySentParams(offer); });
}

bool PlanBClient::Unpublish(const std::string& track) {
  auto it = senders_.find(track);
  // An unknown track or a refused removal leaves both maps as they were. The sender has to go
  // before the new offer is made, or the offer would still carry the track.
  if (it == senders_.end() || !pc_->RemoveTrackOrError(it->second).ok()) return false;
  senders_.erase(it);
  sent_params_.erase(track);
  return Renegotiate([this](webrtc::SessionDescriptionInterface* offer) { ApplySentParams(offer); });
}

void PlanBClient::ApplySentParams(webrtc::SessionDescriptionInterface* offer) {
  for (cricket::ContentInfo& content : offer->description()->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    for (cricket::StreamParams& s : media->mutable_streams()) {
      auto ours = sent_params_.find(s.id);
      // Streams not published through Publish, such as the placeholders, keep the engine's own
      // parameters.
      if (ours == sent_params_.end()) continue;
      // The engine's cname stays.
      ours->second.cname = s.cname;
      s = ours->second;
    }
  }
}

bool PlanBClient::Receive(const std::vector<cricket::StreamParams>& audio,
                          const std::vector<cricket::StreamParams>& video) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The watchers must exist before renegotiating, because OnRemoteTrack looks them up by track
    // id when the track appears. An id already known keeps its watcher and what it has gathered.
    for (const auto& p : audio) audio_.emplace(p.id, std::make_shared<AudioTail>());
    for (const auto& p : video) video_.emplace(p.id, std::make_shared<CounterWatch>());
  }
  // Each call replaces the whole set, so the lists must name every stream still wanted, not just
  // the new ones.
  receive_audio_ = audio;
  receive_video_ = video;
  return Renegotiate([](webrtc::SessionDescriptionInterface*) {});
}

void PlanBClient::OnRemoteTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  if (!track) return;
  std::lock_guard<std::mutex> lock(mutex_);
  remote_tracks_.push_back(track);
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    // A track without a watcher is kept but gets no sink. The track holds a plain pointer to the
    // sink, which the map keeps alive.
    if (auto it = video_.find(track->id()); it != video_.end()) {
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(it->second.get(), rtc::VideoSinkWants());
    }
  } else if (auto it = audio_.find(track->id()); it != audio_.end()) {
    static_cast<webrtc::AudioTrackInterface*>(track.get())->AddSink(it->second.get());
  }
}

bool PlanBClient::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

std::shared_ptr<CounterWatch> PlanBClient::video(const std::string& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = video_.find(track);
  // Null for an id never passed to Receive; otherwise shared ownership, so the caller can go on
  // reading after the lock is released.
  return it == video_.end() ? nullptr : it->second;
}

std::shared_ptr<AudioTail> PlanBClient::audio(const std::string& track) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = audio_.find(track);
  return it == audio_.end() ? nullptr : it->second;
}

}  // namespace vela::media_server::test
