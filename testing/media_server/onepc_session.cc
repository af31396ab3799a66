#include "testing/media_server/onepc_session.h"

#include "testing/media_server/relayed_offer.h"

#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/units/time_delta.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/sent_key_frame.h"
#include "pc/session_description.h"

namespace vela::media_server {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

namespace {

// The senders of `description` whose ids `wanted` names, moved onto the
// wanted ssrcs (stream ids and cname kept).
void MoveSenders(cricket::SessionDescription* description,
                 const std::map<std::string, std::pair<SsrcLayer, bool>>& wanted) {
  for (cricket::ContentInfo& content : description->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    for (cricket::StreamParams& s : media->mutable_streams()) {
      auto it = wanted.find(s.id);
      if (it == wanted.end() || it->second.first.ssrc == 0) continue;
      cricket::StreamParams moved = LayerParams(s.id, s.first_stream_id(), it->second.first, it->second.second);
      moved.cname = s.cname;
      s = moved;
    }
  }
}


// What stays of a video sender's receiver when its sender is made again (a
// failover's resubscription): the ssrc it receives on.
std::string ResumeKey(const OnePcConnection::Sent& sent) {
  return sent.audio ? std::string() : "ssrc:" + std::to_string(sent.layer.ssrc);
}

}  // namespace

class OnePcConnection::Observer : public webrtc::PeerConnectionObserver {
 public:
  explicit Observer(std::weak_ptr<OnePcConnection> connection) : connection_(std::move(connection)) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  // The server's one network is loopback and it gathers UDP only, so its
  // first candidate is its last: the answer goes with it. Gathering itself
  // ends two empty allocation steps (relay, then TCP) later, unless the
  // client connected first: 100 ms a media server's answer does not wait.
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override { Gathered(); }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete) Gathered();
  }
  void OnConnectionChange(PcState state) override {
    if (auto c = connection_.lock()) c->Post([state](OnePcConnection& m) { m.OnConnectionState(state); });
  }
  // Plan B announces remote tracks here (OnTrack is Unified Plan's).
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>&) override {
    if (auto c = connection_.lock()) c->OnRemoteTrack(receiver);
  }
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override {
    if (auto c = connection_.lock()) c->OnRemoteTrackGone(receiver->track());
  }

 private:
  // The description as it stands now, with every candidate gathered.
  void Gathered() {
    auto c = connection_.lock();
    if (!c) return;
    std::string sdp;
    if (auto pc = c->SignalingPc(); pc && pc->local_description()) pc->local_description()->ToString(&sdp);
    c->Post([sdp = std::move(sdp)](OnePcConnection& m) { m.OnGatheringComplete(sdp); });
  }

  const std::weak_ptr<OnePcConnection> connection_;
};

OnePcConnection::OnePcConnection(const SessionHost& host, std::string id, bool uplink, int owner, ReadyPolicy ready)
    : host_(host), id_(std::move(id)), uplink_(uplink), owner_(owner), ready_(std::move(ready)) {}

OnePcConnection::~OnePcConnection() { Close(); }

bool OnePcConnection::Start(std::string* error) {
  SessionHost host = host_;
  if (host_.network) {
    engine_ = ConnectionEngine::Take(host_.network, error, host_.forward);
    if (!engine_) return false;
    host.factory = engine_->factory();
  }
  observer_ = std::make_unique<Observer>(weak_from_this());
  // Many tracks share one m-section, each with ssrcs that only the batch
  // requests name: this release carries that under Plan B only.
  auto pc = MakeServerPeerConnection(host, webrtc::SdpSemantics::kPlanB_DEPRECATED, observer_.get(), owner_, error);
  std::lock_guard<std::mutex> lock(pc_mutex_);
  pc_ = std::move(pc);
  return pc_ != nullptr;
}

void OnePcConnection::Post(std::function<void(OnePcConnection&)> task, int delay_ms) {
  auto run = [weak = weak_from_this(), task = std::move(task)] {
    auto self = weak.lock();
    if (self && !self->closed_) task(*self);
  };
  PostToControl(host_, std::move(run), delay_ms);
}

void OnePcConnection::Enqueue(std::function<void(Done)> op, Done done) {
  if (closed_) return done("connection closed");
  ops_.emplace_back(std::move(op), std::move(done));
  RunNext();
}

void OnePcConnection::RunNext() {
  if (busy_ || ops_.empty() || closed_) return;
  busy_ = true;
  auto [op, done] = std::move(ops_.front());
  ops_.pop_front();
  op([weak = weak_from_this(), done = std::move(done)](const std::string& error) {
    done(error);
    if (auto self = weak.lock()) {
      self->busy_ = false;
      self->RunNext();
    }
  });
}

void OnePcConnection::Answer(const std::string& offer,
                             std::function<void(const std::string& error, const std::string& answer)> done) {
  offer_ = RelayedOffer(offer, host_.announce_port);
  // Our FEC where the offer names it: the engine gets flexfec-03 in its
  // place, every renegotiation applying that view.
  fec_sections_.clear();
  if (host_.our_fec) offer_ = vela::fec::EngineViewOfOffer(offer_, {vela::fec::FecCode::kRsfec}, &fec_sections_);
  answer_done_ = std::move(done);
  Enqueue([this](Done finish) { Renegotiate(std::move(finish)); },
          [weak = weak_from_this()](const std::string& error) {
            auto self = weak.lock();
            if (!self) return;
            if (!error.empty()) {
              auto answered = std::move(self->answer_done_);
              self->answer_done_ = nullptr;
              if (answered) answered(error, std::string());
              return;
            }
            self->answer_local_set_ = true;
            self->MaybeAnswered();
          });
}

void OnePcConnection::Renegotiate(Done done) {
  if (closed_) return done("connection closed");
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_);
  if (!offer || !offer->description()) return done("offer does not parse");
  if (uplink_) {
    std::vector<cricket::StreamParams> audio, video;
    {
      std::lock_guard<std::mutex> lock(layers_mutex_);
      for (const auto& [label, layer] : layers_) {
        (layer->audio ? audio : video).push_back(LayerParams(label, layer->stream_id, layer->ssrcs, layer->audio));
        // A layer's RsFEC stream goes to our receiver, registered before the
        // receive stream is made.
        if (!layer->audio && layer->ssrcs.fec != 0 && !fec_sections_.empty()) {
          vela::fec::FecStreamEntry entry;
          entry.fec_ssrc = layer->ssrcs.fec;
          entry.payload_type = fec_sections_.front().wire_payload_type;
          vela::fec::FecRegistry::Get().SetReceive(worker(), layer->ssrcs.ssrc, entry);
        }
      }
    }
    ReplaceStreams(offer->description(), audio, video);
  } else {
    // A downlink keeps the video codec its first answer settled, so the
    // client's decoder stays what it was while streams come and go. A
    // forwarding server settles it by its own order of codecs
    // (ServerVideoCodecFor), as it does for a WHEP peer: two clients whose
    // offers name the same codecs are sent alike whatever order they give
    // them, and the streams subscribed play no part. A publication in that
    // codec is forwarded, one in another encoded anew (forward_frames.h).
    std::string codec = video_codec_;
    if (codec.empty() && host_.forward) codec = ServerVideoCodecFor(offer->description());
    PreferVideoCodec(offer->description(), codec);
  }
  ++negotiations_;
  // The senders keep the ssrcs the client expects (the op queue holds them
  // still until this renegotiation is done).
  std::map<std::string, std::pair<SsrcLayer, bool>> wanted;
  for (const auto& [session, s] : senders_) wanted[s.label] = {s.sent.layer, s.sent.audio};
  // The senders' RsFEC streams under the FEC ssrcs the client expects.
  const int fec_payload_type = fec_sections_.empty() ? -1 : fec_sections_.front().wire_payload_type;
  // The offer/answer steps run on the peer connection's signalling thread,
  // where their results arrive, each step started from the last one's
  // result: the control thread (every other connection's requests) never
  // waits for them. Only the outcome is posted back.
  auto weak = weak_from_this();
  auto fail = [weak, done](const std::string& what) {
    if (auto self = weak.lock()) self->Post([done, what](OnePcConnection&) { done(what); });
  };
  auto local_set = [weak, done](const webrtc::RTCError& e) {
    auto self = weak.lock();
    if (!self) return;
    const std::string error = e.ok() ? std::string() : std::string("local description: ") + e.message();
    std::string sdp;
    if (auto pc = self->SignalingPc(); pc && e.ok() && pc->local_description()) pc->local_description()->ToString(&sdp);
    self->Post([done, error, sdp = std::move(sdp)](OnePcConnection& c) {
      c.local_sdp_ = sdp;
      if (error.empty()) c.SettleCodec(sdp);
      done(error);
    });
  };
  auto answer_created = [weak, wanted = std::move(wanted), local_set, fail,
                         fec_payload_type](std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
    auto self = weak.lock();
    auto pc = self ? self->SignalingPc() : nullptr;
    if (!pc) return fail("connection closed");
    if (answer->description()) MoveSenders(answer->description(), wanted);
    if (fec_payload_type >= 0) {
      const void* transport = vela::media::ConnectionSendTransport(pc.get());
      for (const auto& [label, sent] : wanted) {
        if (sent.second || sent.first.fec == 0 || !transport) continue;
        vela::fec::FecStreamEntry entry;
        entry.fec_ssrc = sent.first.fec;
        entry.payload_type = fec_payload_type;
        vela::fec::FecRegistry::Get().SetSend(transport, sent.first.ssrc, entry);
      }
      if (transport) {
        vela::fec::FecRegistry::Get().SetNegotiated(transport);
        self->fec_transport_.store(transport);
      }
    }
    pc->SetLocalDescription(std::move(answer), rtc::make_ref_counted<vela::media::LocalSdpSet>(local_set));
  };
  auto remote_set = [weak, answer_created, fail](const webrtc::RTCError& e) {
    if (!e.ok()) return fail(std::string("remote description: ") + e.message());
    auto self = weak.lock();
    auto pc = self ? self->SignalingPc() : nullptr;
    if (!pc) return fail("connection closed");
    pc->CreateAnswer(rtc::make_ref_counted<vela::media::SdpCreated>(
                         answer_created,
                         [fail](const webrtc::RTCError& e) { fail(std::string("create answer: ") + e.message()); })
                         .get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  };
  auto holder = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(std::move(offer));
  signaling()->PostTask([weak, holder, remote_set, fail] {
    auto self = weak.lock();
    auto pc = self ? self->SignalingPc() : nullptr;
    if (!pc) return fail("connection closed");
    pc->SetRemoteDescription(std::move(*holder), rtc::make_ref_counted<vela::media::RemoteSdpSet>(remote_set));
  });
}

void OnePcConnection::SettleCodec(const std::string& answer_sdp) {
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, answer_sdp);
  const std::string codec = answer ? AnsweredVideoCodec(answer->description()) : std::string();
  if (codec.empty() || codec == video_codec_) return;
  if (!video_codec_.empty()) ++video_codec_changes_;
  video_codec_ = codec;
}

void OnePcConnection::OnGatheringComplete(const std::string& local_sdp) {
  if (!local_sdp.empty()) local_sdp_ = local_sdp;
  gathered_ = true;
  MaybeAnswered();
}

void OnePcConnection::MaybeAnswered() {
  // The answer carries every candidate of the server: the client sends none.
  if (!answer_done_ || !answer_local_set_ || !gathered_) return;
  RegisterUfrags(host_, local_sdp_, owner_);
  auto done = std::move(answer_done_);
  answer_done_ = nullptr;
  std::string sdp = MediaSession::AnnouncedSdp(local_sdp_, host_.real_port, host_.announce_port);
  // Our code under its offered payload type where the engine took
  // flexfec-03; a section whose answer refused it takes none of ours.
  if (!fec_sections_.empty()) sdp = vela::fec::AnswerWithOurFec(sdp, &fec_sections_);
  done(std::string(), sdp);
}

void OnePcConnection::OnConnectionState(PcState state) {
  state_ = StateName(state);
  Json::Value ev(Json::objectValue);
  ev["ev"] = "onepc-state";
  ev["connection"] = id_;
  ev["state"] = state_;
  host_.emit(ev);
  if (state != PcState::kConnected || connected_once_) return;
  connected_once_ = true;
  if (!ready_.drop) Post([](OnePcConnection& c) { c.SendReady(); }, ready_.delay_ms);
}

void OnePcConnection::SendReady() {
  if (ready_sent_) return;
  ready_sent_ = true;
  Json::Value ev(Json::objectValue);
  ev["ev"] = "progress";
  ev["connection"] = id_;
  ev["id"] = ready_.reported_id.empty() ? id_ : ready_.reported_id;
  ev["status"] = "ready";
  host_.emit(ev);
}

void OnePcConnection::AddPublished(std::vector<Published> tracks, Done done) {
  Enqueue(
      [this, tracks = std::move(tracks)](Done finish) {
        {
          std::lock_guard<std::mutex> lock(layers_mutex_);
          for (const Published& p : tracks) {
            for (size_t i = 0; i < p.layers.size(); ++i) {
              auto layer = std::make_shared<Layer>();
              layer->session = p.session;
              layer->stream_id = p.stream_id;
              layer->track_id = p.track_id;
              layer->audio = p.audio;
              layer->ssrcs = p.layers[i];
              if (auto it = p.sizes.find(p.layers[i].ssrc); it != p.sizes.end()) layer->announced = it->second;
              if (i < p.layer_hubs.size()) {
                layer->hub = p.layer_hubs[i];
              } else if (i == 0) {
                layer->hub = p.hub;
              }
              // Each layer is a receive stream (a track) of its own.
              const std::string label = p.audio ? p.track_id : p.track_id + "#" + std::to_string(p.layers[i].ssrc);
              // A track published again under its id: the old layer leaves
              // the receive stream's sinks before it goes (the engine's
              // worker thread still writes to them), and the new one takes
              // the receive stream over.
              std::shared_ptr<Layer>& slot = layers_[label];
              rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> kept;
              if (slot) {
                kept = slot->track;
                Detach(*slot);
              }
              slot = layer;
              if (kept) Attach(*layer, kept);
            }
          }
        }
        for (const Published& p : tracks) published_[p.session] = p;
        Renegotiate(std::move(finish));
      },
      std::move(done));
}

void OnePcConnection::AddSent(std::vector<Sent> tracks, Done done) {
  Enqueue(
      [this, tracks = std::move(tracks)](Done finish) {
        std::vector<std::string> started;
        for (const Sent& s : tracks) {
          Sender sender;
          sender.sent = s;
          sender.label = "ms-" + std::to_string(next_label_++) + "-" + s.track_id;
          rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
          if (s.audio) {
            sender.outlet.audio = PushedAudioSource::Create();
            track = factory()->CreateAudioTrack(sender.label, sender.outlet.audio.get());
          } else {
            sender.outlet.video = PushedVideoSource::Create();
            track = factory()->CreateVideoTrack(sender.label, sender.outlet.video.get());
          }
          auto added = pc_->AddTrack(track, {s.stream_id});
          if (!added.ok()) continue;
          sender.sender = added.MoveValue();
          if (!s.audio) {
            // Subscribers read the counter pattern at the publisher's size.
            webrtc::RtpParameters parameters = sender.sender->GetParameters();
            parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
            sender.sender->SetParameters(parameters);
          }
          senders_[s.session] = std::move(sender);
          started.push_back(s.session);
        }
        // A sender takes its hub's media once the renegotiation has put its
        // encoder in place: a video one the newest picture at once, unless
        // its receiver (the ssrc) had it from an earlier sender.
        Renegotiate([weak = weak_from_this(), started = std::move(started), finish](const std::string& error) {
          auto self = weak.lock();
          for (const std::string& session : started) {
            if (!self || self->closed_) break;
            auto it = self->senders_.find(session);
            if (it == self->senders_.end() || !it->second.sent.hub) continue;
            const Sent& sent = it->second.sent;
            sent.hub->Attach(session, it->second.outlet, ResumeKey(sent));
          }
          finish(error);
        });
      },
      std::move(done));
}

void OnePcConnection::Remove(const std::set<std::string>& sessions, Done done) {
  Enqueue(
      [this, sessions](Done finish) {
        {
          std::lock_guard<std::mutex> lock(layers_mutex_);
          for (auto it = layers_.begin(); it != layers_.end();) {
            if (!sessions.count(it->second->session)) {
              ++it;
              continue;
            }
            Detach(*it->second);
            retired_[it->second->ssrcs.ssrc] = it->second;
            it = layers_.erase(it);
          }
        }
        for (const std::string& session : sessions) {
          published_.erase(session);
          auto s = senders_.find(session);
          if (s == senders_.end()) continue;
          if (s->second.sent.hub) s->second.sent.hub->Detach(session);
          if (s->second.sender) pc_->RemoveTrackOrError(s->second.sender);
          senders_.erase(s);
        }
        Renegotiate(std::move(finish));
      },
      std::move(done));
}

void OnePcConnection::OnRemoteTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver ? receiver->track() : nullptr;
  if (!track) return;
  std::lock_guard<std::mutex> lock(layers_mutex_);
  if (host_.audio_on_arrival && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
    auto tap = arrival_taps_.find(track->id());
    if (tap == arrival_taps_.end() || tap->second.track != track) {
      arrival_taps_.erase(track->id());
      if (auto made = ArrivalAudio::Tap(receiver.get(), nullptr, vela::media::CreateEngineAudioDecoderFactory()))
        arrival_taps_[track->id()] = ArrivalTap{track, made};
    }
  }
  auto it = layers_.find(track->id());
  if (it == layers_.end() || it->second->track) return;
  Attach(*it->second, track);
}

void OnePcConnection::Attach(Layer& layer, rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  layer.track = track;
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    auto* video = static_cast<webrtc::VideoTrackInterface*>(track.get());
    video->AddOrUpdateSink(layer.video.get(), rtc::VideoSinkWants());
    if (layer.hub) video->AddOrUpdateSink(layer.hub.get(), rtc::VideoSinkWants());
    if (layer.hub && host_.forward) layer.hub->forward().Start(video);
  } else {
    auto* audio = static_cast<webrtc::AudioTrackInterface*>(track.get());
    audio->AddSink(layer.tone.get());
    auto tap = arrival_taps_.find(track->id());
    if (layer.hub && tap != arrival_taps_.end() && tap->second.track == track) {
      layer.arrival = tap->second.tap;
      layer.arrival->SetHub(layer.hub);
    } else if (layer.hub) {
      audio->AddSink(layer.hub.get());
    }
  }
}

void OnePcConnection::OnRemoteTrackGone(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  if (!track) return;
  std::lock_guard<std::mutex> lock(layers_mutex_);
  auto it = layers_.find(track->id());
  if (it != layers_.end() && it->second->track == track) Detach(*it->second);
  // A receive stream made anew under the id is tapped anew.
  if (auto tap = arrival_taps_.find(track->id()); tap != arrival_taps_.end() && tap->second.track == track)
    arrival_taps_.erase(tap);
}

void OnePcConnection::Detach(Layer& layer) {
  if (!layer.track) return;
  if (layer.track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    auto* video = static_cast<webrtc::VideoTrackInterface*>(layer.track.get());
    video->RemoveSink(layer.video.get());
    if (layer.hub) layer.hub->forward().Stop(video);
    if (layer.hub) video->RemoveSink(layer.hub.get());
  } else {
    auto* audio = static_cast<webrtc::AudioTrackInterface*>(layer.track.get());
    audio->RemoveSink(layer.tone.get());
    if (layer.arrival) {
      layer.arrival->SetHub(nullptr);
      layer.arrival = nullptr;
    } else if (layer.hub) {
      audio->RemoveSink(layer.hub.get());
    }
  }
  layer.track = nullptr;
}

int64_t OnePcConnection::DecodedOnArrival() const {
  std::lock_guard<std::mutex> lock(layers_mutex_);
  int64_t n = 0;
  for (const auto& [id, tap] : arrival_taps_) n += tap.tap->decoded();
  return n;
}

void OnePcConnection::Close() {
  if (closed_) return;
  closed_ = true;
  // The peer connection goes first, on its signalling thread: no
  // renegotiation runs there afterwards (its track notifications take the
  // layers lock, which the sinks' removal below holds while it calls into
  // the tracks). The tasks there take the connection under the lock and only
  // while they run: released there, it goes before its engine.
  if (pc_) {
    signaling()->BlockingCall([this] {
      rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
      {
        std::lock_guard<std::mutex> lock(pc_mutex_);
        pc = std::move(pc_);
      }
      pc->Close();
    });
  }
  {
    std::lock_guard<std::mutex> lock(layers_mutex_);
    for (auto& [label, layer] : layers_) Detach(*layer);
    // The taps keep their tracks: those go here, before the engine.
    arrival_taps_.clear();
  }
  for (auto& [session, s] : senders_) {
    if (!s.sent.hub) continue;
    s.sent.hub->Detach(session);
  }
  senders_.clear();
  ops_.clear();
  answer_done_ = nullptr;
  observer_.reset();
  if (const void* transport = fec_transport_.exchange(nullptr)) vela::fec::FecRegistry::Get().ClearSend(transport);
  if (engine_ && !fec_sections_.empty()) vela::fec::FecRegistry::Get().ClearReceive(engine_->worker());
  // Its peer connection gone, the connection's engine may go (off this
  // thread, which answers the other connections).
  ConnectionEngine::Retire(std::move(engine_));
}

std::vector<std::string> OnePcConnection::Sessions() const {
  std::vector<std::string> sessions;
  for (const auto& [session, p] : published_) sessions.push_back(session);
  for (const auto& [session, s] : senders_) sessions.push_back(session);
  return sessions;
}

std::vector<OnePcConnection::Published> OnePcConnection::PublishedTracks() const {
  std::vector<Published> tracks;
  for (const auto& [session, p] : published_) tracks.push_back(p);
  return tracks;
}

std::set<uint32_t> OnePcConnection::UsedSsrcs() const {
  std::set<uint32_t> ssrcs;
  for (const auto& [session, p] : published_) {
    for (const SsrcLayer& l : p.layers) {
      for (uint32_t s : {l.ssrc, p.audio ? 0u : l.rtx, p.audio ? 0u : l.fec}) {
        if (s) ssrcs.insert(s);
      }
    }
  }
  for (const auto& [session, s] : senders_) {
    for (uint32_t ssrc : {s.sent.layer.ssrc, s.sent.layer.rtx, s.sent.layer.fec}) {
      if (ssrc) ssrcs.insert(ssrc);
    }
  }
  return ssrcs;
}

const OnePcConnection::Published* OnePcConnection::FindPublished(const std::string& session) const {
  auto it = published_.find(session);
  return it == published_.end() ? nullptr : &it->second;
}

const OnePcConnection::Sent* OnePcConnection::FindSent(const std::string& session) const {
  auto it = senders_.find(session);
  return it == senders_.end() ? nullptr : &it->second.sent;
}

bool OnePcConnection::Control(const std::string& session, bool pause, const std::string& kinds) {
  const bool audio = kinds == "audio" || kinds == "av";
  const bool video = kinds == "video" || kinds == "av";
  if (auto p = published_.find(session); p != published_.end()) {
    if (!p->second.hub) return false;
    if (!(p->second.audio ? audio : video)) return true;
    const MediaKind kind = p->second.audio ? MediaKind::kAudio : MediaKind::kVideo;
    // A layered video's hubs include the stream's own.
    if (p->second.layer_hubs.empty()) p->second.hub->SetPaused(kind, pause);
    for (const auto& hub : p->second.layer_hubs) {
      if (hub) hub->SetPaused(kind, pause);
    }
    return true;
  }
  if (auto s = senders_.find(session); s != senders_.end()) {
    if (s->second.outlet.audio && audio) s->second.outlet.audio->SetPaused(pause);
    if (s->second.outlet.video && video) s->second.outlet.video->SetPaused(pause);
    return true;
  }
  return false;
}

bool OnePcConnection::MoveSent(const std::string& session, std::shared_ptr<StreamHub> hub) {
  auto s = senders_.find(session);
  if (s == senders_.end()) return false;
  if (s->second.sent.hub == hub) return true;
  if (s->second.sent.hub) s->second.sent.hub->Detach(session);
  s->second.sent.hub = std::move(hub);
  if (s->second.sent.hub) s->second.sent.hub->Attach(session, s->second.outlet, ResumeKey(s->second.sent), false);
  return true;
}

Json::Value OnePcConnection::Figures(const Layer& layer, bool receiving, StatsDepth depth) {
  Json::Value f(Json::objectValue);
  f["session"] = layer.session;
  f["stream"] = layer.stream_id;
  f["track"] = layer.track_id;
  f["kind"] = layer.audio ? "audio" : "video";
  f["ssrc"] = static_cast<Json::UInt64>(layer.ssrcs.ssrc);
  f["rtx"] = static_cast<Json::UInt64>(layer.ssrcs.rtx);
  f["fec"] = static_cast<Json::UInt64>(layer.ssrcs.fec);
  f["receiving"] = receiving;
  if (layer.audio) {
    if (depth == StatsDepth::kWithTone) {
      const auto tone = layer.tone->Tone();
      f["frequency_hz"] = tone.frequency_hz;
      f["rms"] = tone.rms;
    }
    f["blocks"] = static_cast<Json::Int64>(layer.tone->blocks());
  } else {
    const CounterWatch::Figures v = layer.video->figures();
    f["frames"] = v.frames;
    f["readable"] = v.readable;
    f["out_of_order"] = v.out_of_order;
    f["width"] = v.width;
    f["height"] = v.height;
    f["announced_width"] = layer.announced.first;
    f["announced_height"] = layer.announced.second;
  }
  return f;
}

Json::Value OnePcConnection::Stats(StatsDepth depth) const {
  Json::Value s(Json::objectValue);
  s["connection"] = id_;
  s["direction"] = uplink_ ? "in" : "out";
  s["state"] = state_;
  s["ready_sent"] = ready_sent_;
  s["negotiations"] = negotiations_;
  s["video_codec"] = video_codec_;
  s["video_codec_changes"] = video_codec_changes_;
  s["ssrcs"] = Json::Value(Json::objectValue);
  s["retired"] = Json::Value(Json::objectValue);
  struct Listed {
    const char* where;
    uint32_t ssrc;
    std::shared_ptr<const Layer> layer;
    bool receiving;
  };
  std::vector<Listed> listed;
  {
    std::lock_guard<std::mutex> lock(layers_mutex_);
    listed.reserve(layers_.size() + retired_.size());
    for (const auto& [label, layer] : layers_) {
      listed.push_back({"ssrcs", layer->ssrcs.ssrc, layer, layer->track != nullptr});
    }
    for (const auto& [ssrc, layer] : retired_) listed.push_back({"retired", ssrc, layer, layer->track != nullptr});
  }
  for (const Listed& l : listed) s[l.where][std::to_string(l.ssrc)] = Figures(*l.layer, l.receiving, depth);
  s["sent"] = Json::Value(Json::arrayValue);
  for (const auto& [session, sender] : senders_) {
    Json::Value t(Json::objectValue);
    t["session"] = session;
    t["stream"] = sender.sent.stream_id;
    t["track"] = sender.sent.track_id;
    t["kind"] = sender.sent.audio ? "audio" : "video";
    t["ssrc"] = static_cast<Json::UInt64>(sender.sent.layer.ssrc);
    t["hub"] = sender.sent.hub ? sender.sent.hub->id() : std::string();
    t["pushed"] = static_cast<Json::Int64>(sender.outlet.video ? sender.outlet.video->pushed()
                                                               : sender.outlet.audio ? sender.outlet.audio->pushed() : 0);
    s["sent"].append(t);
  }
  if (!fec_sections_.empty()) {
    const auto& registry = vela::fec::FecRegistry::Get();
    Json::Value fec(Json::objectValue);
    if (uplink_) {
      vela::fec::FecRegistry::ReceiveCounters sum;
      for (const Listed& l : listed) {
        if (l.layer->audio || l.layer->ssrcs.fec == 0) continue;
        const auto c = registry.Receivers(worker(), l.ssrc);
        sum.receivers += c.receivers;
        sum.fec_packets += c.fec_packets;
        sum.recovered += c.recovered;
      }
      fec["receivers"] = sum.receivers;
      fec["fec_packets"] = static_cast<Json::Int64>(sum.fec_packets);
      fec["recovered"] = static_cast<Json::Int64>(sum.recovered);
    } else {
      int64_t generators = 0;
      for (const auto& [session, sender] : senders_) {
        if (!sender.sent.audio) generators += registry.LiveGenerators(fec_transport_.load(), sender.sent.layer.ssrc);
      }
      fec["generators"] = static_cast<Json::Int64>(generators);
    }
    s["our_fec"] = fec;
  }
  return s;
}

}  // namespace vela::media_server
