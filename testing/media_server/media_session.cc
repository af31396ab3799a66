/*
 * Answers one client's WebRTC offers with a server-side peer connection that either feeds a
 * publication into a hub or sends a subscriber the tracks of an outlet. An offer passes through
 * OnOffer, OnRemoteSet, OnAnswerCreated and OnLocalSet, and MaybeSendAnswer lets the answer out
 * once the local description is set and gathering has reported. Description steps run on the
 * signalling thread through OnSignaling, and their results come back to the control thread through
 * Post, which drops them once the session is closed or gone. Start must succeed before the first
 * offer, and Close ends the session for good.
 */
#include "testing/media_server/media_session.h"

#include <chrono>
#include <condition_variable>
#include <set>
#include <string_view>
#include <utility>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/rtp_transceiver_interface.h"
#include "api/stats/rtcstats_objects.h"
#include "api/units/time_delta.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/sent_key_frame.h"
#include "testing/media_server/forward_frames.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/relayed_offer.h"

namespace vela::media_server {

using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

// Anything that is not an object gives the defaults, so a request without knobs runs an unscripted
// session.
SessionKnobs SessionKnobs::FromJson(const Json::Value& knob) {
  SessionKnobs k;
  if (!knob.isObject()) return k;
  // The refusal needs a text, which becomes its detail. A boolean here does not switch it on.
  if (knob["refuse"].isString()) {
    k.refuse = true;
    k.refuse_detail = knob["refuse"].asString();
  }
  k.delay_ack_ms = static_cast<int>(JsonInt(knob, "delay_ack_ms"));
  k.delay_answer_ms = static_cast<int>(JsonInt(knob, "delay_answer_ms"));
  k.delay_ready_ms = static_cast<int>(JsonInt(knob, "delay_ready_ms"));
  k.drop_answer = JsonBool(knob, "drop_answer");
  k.drop_ready = JsonBool(knob, "drop_ready");
  k.answer_type = JsonText(knob, "answer_type", "answer");
  k.omit_sdp = JsonBool(knob, "omit_sdp");
  k.bad_sdp = JsonBool(knob, "bad_sdp");
  const std::string error = JsonText(knob, "error");
  // One text chooses between the two errors, so at most one is set, and any other word sets
  // neither.
  k.error_before_connected = error == "before_connected";
  k.error_after_connected = error == "after_connected";
  k.ready_before_answer = JsonBool(knob, "ready_before_answer");
  k.close = JsonBool(knob, "close");
  return k;
}

// Peer-connection notifications, on the signalling thread: the session is
// reached only through posted tasks, except for the publication's tracks,
// which must feed the hub before the first frame is decoded.
class MediaSession::Observer : public webrtc::PeerConnectionObserver {
 public:
  // The session owns this observer, so a strong pointer back would keep both alive for ever.
  explicit Observer(std::weak_ptr<MediaSession> session) : session_(std::move(session)) {}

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
    if (auto s = session_.lock()) s->Post([state](MediaSession& m) { m.OnConnectionState(state); });
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    if (auto s = session_.lock()) s->OnRemoteTrack(transceiver->receiver());
  }

 private:
  // The description as it stands now, with every candidate gathered.
  void Gathered() {
    auto s = session_.lock();
    if (!s) return;
    std::string sdp;
    // The text is taken here, on the signalling thread, and only the string travels on. Without a
    // local description it stays empty, which OnGatheringComplete allows for.
    if (auto pc = s->SignalingPc(); pc && pc->local_description()) pc->local_description()->ToString(&sdp);
    s->Post([sdp = std::move(sdp)](MediaSession& m) { m.OnGatheringComplete(sdp); });
  }

  const std::weak_ptr<MediaSession> session_;
};

// Only stores its arguments. The peer connection waits for Start, because weak_from_this gives
// nothing usable until a shared_ptr owns the session.
MediaSession::MediaSession(const SessionHost& host,
                           Kind kind,
                           std::string id,
                           int owner,
                           SessionKnobs knobs,
                           std::shared_ptr<StreamHub> hub,
                           Outlet outlet,
                           bool selective_audio)
    : host_(host),
      kind_(kind),
      id_(std::move(id)),
      owner_(owner),
      knobs_(std::move(knobs)),
      hub_(std::move(hub)),
      outlet_(std::move(outlet)),
      selective_audio_(selective_audio) {}

// Close does nothing the second time, so a session closed earlier can be destroyed as usual.
MediaSession::~MediaSession() { Close(); }

// Returns null and fills *error when the connection can't be made, and leaves *error alone
// otherwise. The observer is passed as a plain pointer and must outlive the connection.
rtc::scoped_refptr<webrtc::PeerConnectionInterface> MakeServerPeerConnection(const SessionHost& host,
                                                                             webrtc::SdpSemantics semantics,
                                                                             webrtc::PeerConnectionObserver* observer,
                                                                             int owner,
                                                                             std::string* error) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = semantics;
  // Audio and video share one transport and RTCP shares its port, so a client needs a single path
  // to the server.
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  webrtc::PeerConnectionDependencies deps(observer);
  // The owner number goes to the allocator as it goes to RegisterUfrags, which ties the
  // connection's sockets and its ufrags together. Without a maker the library uses its own
  // allocator.
  if (host.make_allocator) deps.allocator = host.make_allocator(owner);
  auto pc = host.factory->CreatePeerConnectionOrError(config, std::move(deps));
  if (!pc.ok()) {
    *error = std::string("CreatePeerConnection: ") + pc.error().message();
    return nullptr;
  }
  // Outgoing audio comes from the tracks alone: the device never records.
  pc.value()->SetAudioRecording(false);
  return pc.MoveValue();
}

void RegisterUfrags(const SessionHost& host, const std::string& sdp, int owner) {
  // Checks that name this ufrag belong to this peer connection.
  if (!host.register_ufrag) return;
  // Walks through each ufrag line, as a description can carry one for each media section. Bundled
  // sections usually repeat the same value, which is then registered again for the same owner.
  for (size_t at = sdp.find("a=ice-ufrag:"); at != std::string::npos; at = sdp.find("a=ice-ufrag:", at + 1)) {
    const size_t start = at + 12;
    // On a last line without a line end, end is npos and substr takes the rest of the text.
    const size_t end = sdp.find_first_of("\r\n", start);
    host.register_ufrag(sdp.substr(start, end - start), owner);
  }
}

std::string StateName(PcState state) {
  switch (state) {
    case PcState::kNew: return "new";
    case PcState::kConnecting: return "connecting";
    case PcState::kConnected: return "connected";
    case PcState::kDisconnected: return "disconnected";
    case PcState::kFailed: return "failed";
    case PcState::kClosed: return "closed";
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return "new";
}

namespace {

// Hands the report over to the thread that asked for it.
class ReportWaiter : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = report;
    delivered_.notify_all();
  }
  rtc::scoped_refptr<const webrtc::RTCStatsReport> Wait(int wait_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition also covers a report delivered before the wait began. On a timeout report_ is
    // still null, and that is what the caller gets.
    delivered_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return report_ != nullptr; });
    return report_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report_;
};

}  // namespace

// Blocks the calling thread for up to wait_ms. It must not run on the signalling thread, where the
// report is delivered, or it would hold up what it waits for. A null connection, a timeout and a
// connection without incoming audio all give an empty array.
Json::Value ReceivedAudioJitter(const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& pc, int wait_ms) {
  Json::Value out(Json::arrayValue);
  if (!pc) return out;
  auto waiter = rtc::make_ref_counted<ReportWaiter>();
  pc->GetStats(waiter.get());
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(wait_ms);
  if (!report) return out;
  for (const webrtc::RTCInboundRTPStreamStats* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!in->kind.is_defined() || *in->kind != "audio") continue;
    Json::Value s(Json::objectValue);
    s["ssrc"] = static_cast<Json::Int64>(in->ssrc.ValueOrDefault(0));
    // The three delays are running sums in seconds over the samples played out, so a mean needs a
    // division by emitted. With delay_s 2400 and emitted 48000 the mean is 0.05 s. For a recent
    // mean, divide the differences between two reports.
    s["delay_s"] = in->jitter_buffer_delay.ValueOrDefault(0);
    s["target_s"] = in->jitter_buffer_target_delay.ValueOrDefault(0);
    s["minimum_s"] = in->jitter_buffer_minimum_delay.ValueOrDefault(0);
    s["emitted"] = static_cast<Json::UInt64>(in->jitter_buffer_emitted_count.ValueOrDefault(0));
    s["packets"] = static_cast<Json::UInt64>(in->packets_received.ValueOrDefault(0));
    s["jitter_s"] = in->jitter.ValueOrDefault(0);
    s["concealed"] = static_cast<Json::UInt64>(in->concealed_samples.ValueOrDefault(0));
    s["accelerated"] = static_cast<Json::UInt64>(in->removed_samples_for_acceleration.ValueOrDefault(0));
    s["decelerated"] = static_cast<Json::UInt64>(in->inserted_samples_for_deceleration.ValueOrDefault(0));
    out.append(s);
  }
  return out;
}

// A delay of zero or less takes the plain queue, so undelayed tasks keep the order they were
// posted in.
void PostToControl(const SessionHost& host, std::function<void()> run, int delay_ms) {
  if (delay_ms > 0) {
    host.control->PostDelayedTask(std::move(run), webrtc::TimeDelta::Millis(delay_ms));
  } else {
    host.control->PostTask(std::move(run));
  }
}

bool MediaSession::Start(std::string* error) {
  // Made before the connection, which keeps a plain pointer to it. The session must already be
  // owned by a shared_ptr, or the observer's weak pointer would be empty.
  observer_ = std::make_unique<Observer>(weak_from_this());
  {
    auto pc = MakeServerPeerConnection(host_, webrtc::SdpSemantics::kUnifiedPlan, observer_.get(), owner_, error);
    // Guards just the assignment; the connection is built before the lock is taken.
    std::lock_guard<std::mutex> lock(pc_mutex_);
    pc_ = std::move(pc);
  }
  if (!pc_) return false;
  // A kind missing from the outlet gets no track, and AttachTracksToTransceivers then turns its
  // media line inactive.
  if (outlet_.audio) audio_track_ = host_.factory->CreateAudioTrack("ms-audio-" + id_, outlet_.audio.get());
  if (outlet_.video) video_track_ = host_.factory->CreateVideoTrack("ms-video-" + id_, outlet_.video.get());
  return true;
}

void MediaSession::Post(std::function<void(MediaSession&)> task, int delay_ms) {
  // The task holds the session weakly, so a long scripted delay doesn't keep it alive. closed_ is
  // tested when the task runs, not when it is posted, so closing also cancels what is already
  // queued.
  auto run = [weak = weak_from_this(), task = std::move(task)] {
    auto self = weak.lock();
    if (self && !self->closed_) task(*self);
  };
  PostToControl(host_, std::move(run), delay_ms);
}

void MediaSession::OnOffer(const std::string& sdp) {
  if (closed_) return;
  // Each offer starts a new round: an answer is owed and the local description has to be set
  // again. gathered_ keeps its value, since a further offer on the same transport may bring no new
  // gathering event.
  ++offers_;
  answer_pending_ = true;
  local_set_ = false;
  // Behind a relay the client is reached only through it.
  std::string text = RelayedOffer(sdp, host_.announce_port);
  // The order matters: the relay's changes come first, then the FEC view of that text, and the
  // engine parses the result.
  if (host_.our_fec) text = AcceptOurFec(text);
  if (host_.audio_on_arrival) {
    // OnRemoteTrack reads these types on the signalling thread, so they are stored under the lock
    // and before the remote description is applied.
    std::lock_guard<std::mutex> lock(tracks_mutex_);
    opus_types_ = ArrivalAudio::OpusPayloadTypes(text);
  }
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, text);
  if (!offer) return Fail("offer does not parse");
  // A forwarding server sends a subscriber in the first of its own codecs
  // that the offer names, as it does a one-connection downlink.
  if (kind_ == Kind::kSubscribe && host_.forward) {
    PreferVideoCodec(offer->description(), ServerVideoCodecFor(offer->description()));
  }
  // Called on the signalling thread. An empty text means success, and the result is handled on the
  // control thread.
  auto done = [weak = weak_from_this()](const std::string& error) {
    if (auto self = weak.lock()) self->Post([error](MediaSession& m) { m.OnRemoteSet(error); });
  };
  // std::function needs a copyable closure, which a unique_ptr is not, so a shared holder carries
  // it. The step moves the description out and can therefore run just once.
  auto holder = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(std::move(offer));
  OnSignaling([holder, done](webrtc::PeerConnectionInterface* pc) {
    pc->SetRemoteDescription(std::move(*holder),
                             rtc::make_ref_counted<vela::media::RemoteSdpSet>([done](const webrtc::RTCError& e) {
                               done(e.ok() ? std::string() : std::string(e.message()));
                             }));
  });
}

// Keeps the client's text in wire_offer_ for the answer, and returns the text the engine is to
// parse. The sections are cleared first, so an offer without this FEC doesn't inherit those of the
// one before.
std::string MediaSession::AcceptOurFec(const std::string& wire_offer) {
  wire_offer_ = wire_offer;
  fec_sections_.clear();
  const std::string engine_offer = vela::fec::EngineViewOfOffer(wire_offer, {vela::fec::FecCode::kRsfec}, &fec_sections_);
  // A publication receives, so its streams are registered now with the worker and no transport. A
  // subscription sends, and waits until OnAnswerCreated knows what was accepted.
  if (kind_ == Kind::kPublish && !fec_sections_.empty()) {
    // Read when the offer makes the receive streams: registered first.
    for (const auto& section : fec_sections_) {
      for (const auto& [media, fec] : vela::fec::FecFrGroups(wire_offer, section.mid)) fec_media_ssrcs_.push_back(media);
    }
    vela::fec::RegisterNegotiatedFec(fec_sections_, "", wire_offer, nullptr, host_.worker, vela::fec::FecStreamEntry());
  }
  return engine_offer;
}

// If the session or its connection is gone when the task runs, the step is dropped without a
// report. The local reference keeps the connection alive through the step even if Close clears pc_
// meanwhile.
void MediaSession::OnSignaling(std::function<void(webrtc::PeerConnectionInterface*)> step) {
  host_.signaling->PostTask([weak = weak_from_this(), step = std::move(step)] {
    auto self = weak.lock();
    if (auto pc = self ? self->SignalingPc() : nullptr) step(pc.get());
  });
}

void MediaSession::OnRemoteSet(const std::string& error) {
  if (!error.empty()) return Fail("remote description: " + error);
  // Must come before CreateAnswer, because the answer takes its directions and stream ids from the
  // transceivers as they stand then.
  if (kind_ == Kind::kSubscribe) AttachTracksToTransceivers();
  auto weak = weak_from_this();
  OnSignaling([weak](webrtc::PeerConnectionInterface* pc) {
    pc->CreateAnswer(rtc::make_ref_counted<vela::media::SdpCreated>(
                         [weak](std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
                           auto self = weak.lock();
                           if (!self) return;
                           // The description moves into a copyable holder for the posted task.
                           auto holder = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(
                               std::move(answer));
                           // Back to the control thread, where the answer's text is read and the
                           // session's fields may be touched.
                           self->Post([holder](MediaSession& m) { m.OnAnswerCreated(std::move(*holder)); });
                         },
                         [weak](const webrtc::RTCError& e) {
                           if (auto self = weak.lock()) {
                             const std::string what = std::string("create answer: ") + e.message();
                             self->Post([what](MediaSession& m) { m.Fail(what); });
                           }
                         })
                         .get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  });
}

void MediaSession::AttachTracksToTransceivers() {
  // The offer only receives: its m-lines became receive-only transceivers
  // here, which now send the subscribed stream's tracks.
  bool audio_done = false, video_done = false;
  // Each kind's track goes to the first live transceiver of that kind. With two video lines the
  // first sends and the second becomes inactive, as does a line whose kind has no track.
  for (const auto& transceiver : pc_->GetTransceivers()) {
    if (transceiver->stopped()) continue;
    const bool audio = transceiver->media_type() == cricket::MEDIA_TYPE_AUDIO;
    const bool video = transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO;
    webrtc::MediaStreamTrackInterface* track = nullptr;
    if (audio && !audio_done && audio_track_) {
      track = audio_track_.get();
      audio_done = true;
    } else if (video && !video_done && video_track_) {
      track = video_track_.get();
      video_done = true;
    }
    if (track) {
      transceiver->sender()->SetTrack(track);
      // The hub's id becomes the stream id, so the answer's msid tells the client which stream it
      // receives.
      transceiver->sender()->SetStreams({hub_->id()});
      if (video) {
        // Subscribers read the counter pattern and tell streams apart by
        // their size: frames are dropped under load, never scaled.
        webrtc::RtpParameters parameters = transceiver->sender()->GetParameters();
        parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        // The library accepts only parameters just read from the same sender, so the read, the
        // change and this call must stay together.
        transceiver->sender()->SetParameters(parameters);
      }
      transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
    } else {
      transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kInactive);
    }
  }
}

void MediaSession::OnAnswerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
  std::string text;
  answer->ToString(&text);
  // Registered before the description is applied and long before the client has the answer, so its
  // first check already finds its owner.
  RegisterUfrags(host_, text, owner_);
  auto weak = weak_from_this();
  auto holder = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(std::move(answer));
  // Stays empty when there is nothing to register, and the signalling step below tests for that.
  std::function<void(webrtc::PeerConnectionInterface*)> register_fec;
  if (host_.our_fec && !fec_sections_.empty()) {
    // A section whose answer refused FlexFEC takes none of ours.
    vela::fec::AnswerWithOurFec(text, &fec_sections_);
    if (kind_ == Kind::kSubscribe && !fec_sections_.empty()) {
      // The subscription's RsFEC streams, sent from the call the answer
      // makes them in: registered before it is applied.
      for (const auto& section : fec_sections_) {
        for (const auto& [media, fec] : vela::fec::FecFrGroups(text, section.mid)) fec_media_ssrcs_.push_back(media);
      }
      // Copies the sections and texts, since a later offer may replace the session's own while
      // this step is still queued.
      register_fec = [weak, sections = fec_sections_, text, wire = wire_offer_](webrtc::PeerConnectionInterface* pc) {
        const void* transport = vela::media::ConnectionSendTransport(pc);
        // Without a send transport there is nothing to attach the streams to. The answer is still
        // applied, just without them.
        if (!transport) return;
        vela::fec::RegisterNegotiatedFec(sections, text, wire, transport, nullptr, vela::fec::FecStreamEntry());
        // Written on the signalling thread and read on the control thread, hence atomic. Stats
        // finds the generators by it, and Close uses it to clear them.
        if (auto self = weak.lock()) self->fec_transport_.store(transport);
      };
    }
  }
  OnSignaling([weak, holder, register_fec](webrtc::PeerConnectionInterface* pc) {
    if (register_fec) register_fec(pc);
    pc->SetLocalDescription(std::move(*holder), rtc::make_ref_counted<vela::media::LocalSdpSet>([weak](
                                                    const webrtc::RTCError& e) {
      auto self = weak.lock();
      if (!self) return;
      const std::string error = e.ok() ? std::string() : std::string(e.message());
      std::string sdp;
      // This snapshot may lack candidates if gathering is still going on. The one taken by the
      // observer then replaces it.
      if (auto pc = self->SignalingPc(); pc && e.ok() && pc->local_description()) pc->local_description()->ToString(&sdp);
      self->Post([error, sdp = std::move(sdp)](MediaSession& m) { m.OnLocalSet(error, sdp); });
    }));
  });
}

void MediaSession::OnLocalSet(const std::string& error, const std::string& local_sdp) {
  if (!error.empty()) return Fail("local description: " + error);
  local_sdp_ = local_sdp;
  local_set_ = true;
  MaybeSendAnswer();
}

void MediaSession::OnGatheringComplete(const std::string& local_sdp) {
  // An empty text means there was no description to read. The earlier snapshot is kept, but
  // gathering still counts as done.
  if (!local_sdp.empty()) local_sdp_ = local_sdp;
  gathered_ = true;
  MaybeSendAnswer();
}

void MediaSession::MaybeSendAnswer() {
  // The answer carries every candidate of the server: the client sends
  // none, it is found by its checks.
  if (!answer_pending_ || !local_set_ || !gathered_) return;
  answer_pending_ = false;
  // The later of the two snapshots (the answer applied, every candidate
  // gathered) has both.
  std::string sdp = AnnouncedSdp(local_sdp_, host_.real_port, host_.announce_port);
  if (selective_audio_) sdp = WithoutAudioSsrcs(sdp);
  if (!fec_sections_.empty()) {
    // A working copy, because the call may remove sections from the list it is given, and
    // fec_sections_ has to stay as OnAnswerCreated left it.
    std::vector<vela::fec::FecSdpSection> sections = fec_sections_;
    sdp = vela::fec::AnswerWithOurFec(sdp, &sections);
  }
  // The scripted early "ready" goes out even if the answer is then dropped or delayed. ready_sent_
  // keeps OnConnectionState from sending a second one.
  if (knobs_.ready_before_answer && !ready_sent_) {
    ready_sent_ = true;
    SendProgress("ready");
  }
  // The event lets a test see that an answer was held back on purpose. answers_sent_ does not
  // count it.
  if (knobs_.drop_answer) {
    Json::Value ev(Json::objectValue);
    ev["ev"] = "answer_dropped";
    ev["session"] = id_;
    host_.emit(ev);
    return;
  }
  if (knobs_.delay_answer_ms > 0) {
    // The text is captured by value, so the delayed answer is the one built now. Closing the
    // session in the meantime cancels it.
    Post([sdp](MediaSession& m) { m.SendAnswer(sdp); }, knobs_.delay_answer_ms);
  } else {
    SendAnswer(sdp);
  }
}

void MediaSession::SendAnswer(const std::string& sdp) {
  Json::Value data(Json::objectValue);
  data["type"] = knobs_.answer_type;
  // omit_sdp wins over bad_sdp when both are set. Either way the answer counts as sent.
  if (!knobs_.omit_sdp) data["sdp"] = knobs_.bad_sdp ? std::string("v=0\r\nthis is no session description\r\n") : sdp;
  ++answers_sent_;
  SendProgress("soac", data);
  if (knobs_.error_before_connected) SendProgress("error", "failed before connecting (scripted)");
}

void MediaSession::OnConnectionState(PcState state) {
  state_ = StateName(state);
  Json::Value ev(Json::objectValue);
  ev["ev"] = "state";
  ev["session"] = id_;
  ev["state"] = state_;
  host_.emit(ev);
  // Each change emits a state event, but "live" and "ready" belong to the first connection alone.
  // Going from disconnected back to connected stops here.
  if (state != PcState::kConnected || connected_once_) return;
  connected_once_ = true;
  Json::Value live(Json::objectValue);
  live["ev"] = "live";
  live["session"] = id_;
  live["kind"] = kind_ == Kind::kPublish ? "publish" : "subscribe";
  host_.emit(live);
  // No "ready" is sent if it went out already, if the script drops it, or if the session has
  // reported a scripted error. The closing steps still run, and without the delay.
  if (ready_sent_ || knobs_.drop_ready || knobs_.error_before_connected) return AfterReady();
  Post(
      [](MediaSession& m) {
        // Tested again because the task may run much later, and an answer to a further offer can
        // have sent the early "ready" by then.
        if (!m.ready_sent_) {
          m.ready_sent_ = true;
          m.SendProgress("ready");
        }
        m.AfterReady();
      },
      knobs_.delay_ready_ms);
}

void MediaSession::AfterReady() {
  // The error goes out before the connection closes, so the client hears of it first.
  if (knobs_.error_after_connected) SendProgress("error", "failed after connecting (scripted)");
  if (knobs_.close) ClosePeerConnection();
}

// Closes the connection but not the session: closed_ stays false, and the tracks and stats remain.
// state_ is set and the event sent by hand, and a second call returns false without another event.
bool MediaSession::ClosePeerConnection() {
  if (closed_ || !pc_ || state_ == "closed") return false;
  pc_->Close();
  state_ = "closed";
  Json::Value ev(Json::objectValue);
  ev["ev"] = "state";
  ev["session"] = id_;
  ev["state"] = "closed";
  host_.emit(ev);
  return true;
}

void MediaSession::SendProgress(const std::string& status, const Json::Value& data) {
  Json::Value ev(Json::objectValue);
  ev["ev"] = "progress";
  ev["session"] = id_;
  ev["status"] = status;
  // A null value leaves "data" out. Plain text given by callers such as Fail becomes a JSON
  // string.
  if (!data.isNull()) ev["data"] = data;
  host_.emit(ev);
}

// The owed answer is cancelled, so a gathering event that comes later can't send one after the
// error. The connection itself stays open.
void MediaSession::Fail(const std::string& what) {
  answer_pending_ = false;
  SendProgress("error", what);
}

bool MediaSession::AddCandidate(const std::string& mid, int mline_index, const std::string& candidate) {
  if (closed_ || !pc_) return false;
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(mid, mline_index, candidate, &error));
  // Checked before the relay case, so a malformed candidate gives false there too.
  if (!parsed) return false;
  // Behind a relay a client's own addresses are past it (RelayedOffer).
  if (host_.announce_port != 0) return true;
  // The result comes later and is not passed on: true says that the candidate parsed, not that the
  // connection took it.
  pc_->AddIceCandidate(std::move(parsed), [](webrtc::RTCError) {});
  return true;
}

// Runs on the signalling thread, straight from the observer, so what it shares with the control
// thread is kept under tracks_mutex_.
void MediaSession::OnRemoteTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  if (kind_ != Kind::kPublish || !receiver) return;
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
  if (!track) return;
  {
    std::lock_guard<std::mutex> lock(tracks_mutex_);
    for (const auto& t : remote_tracks_) {
      // A track reported again must not get its sink or tap a second time.
      if (t == track) return;
    }
    remote_tracks_.push_back(track);
    if (host_.audio_on_arrival && track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
      // With a tap the hub gets this audio from the tap, so the return skips AddSink, which would
      // deliver it twice. If no tap can be made, the track takes the ordinary path below.
      if (auto tap =
              ArrivalAudio::Tap(receiver.get(), hub_, vela::media::CreateEngineAudioDecoderFactory(), opus_types_)) {
        arrival_taps_.push_back(tap);
        return;
      }
    }
  }
  if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    // The default wants set no limit on size or rate, so the hub asks for the frames as they are.
    static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(hub_.get(), rtc::VideoSinkWants());
    if (host_.forward) hub_->forward().Start(static_cast<webrtc::VideoTrackInterface*>(track.get()));
  } else {
    static_cast<webrtc::AudioTrackInterface*>(track.get())->AddSink(hub_.get());
  }
}

// Close clears the taps, so the sum is 0 from then on. A caller that needs the total must read it
// before.
int64_t MediaSession::DecodedOnArrival() const {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  int64_t n = 0;
  for (const auto& tap : arrival_taps_) n += tap->decoded();
  return n;
}

void MediaSession::Close() {
  if (closed_) return;
  // Set before anything is taken down, so tasks already queued find the session closed and do
  // nothing.
  closed_ = true;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> tracks;
  {
    std::lock_guard<std::mutex> lock(tracks_mutex_);
    // The list is moved out under the lock and worked through after it, so no track is called
    // while tracks_mutex_ is held. The taps lose their hub first.
    tracks.swap(remote_tracks_);
    for (const auto& tap : arrival_taps_) tap->SetHub(nullptr);
    arrival_taps_.clear();
  }
  for (const auto& track : tracks) {
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      // Forwarding stops before the hub is removed as a sink, the reverse of the order in
      // OnRemoteTrack.
      hub_->forward().Stop(static_cast<webrtc::VideoTrackInterface*>(track.get()));
      static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(hub_.get());
    } else {
      static_cast<webrtc::AudioTrackInterface*>(track.get())->RemoveSink(hub_.get());
    }
  }
  if (pc_) pc_->Close();
  {
    std::lock_guard<std::mutex> lock(pc_mutex_);
    // Signalling steps still queued find a null connection and are dropped in OnSignaling.
    pc_ = nullptr;
  }
  // The exchange takes the pointer out in one step, so the transport's send entries are cleared
  // once, and not at all if none were registered.
  if (const void* transport = fec_transport_.exchange(nullptr)) vela::fec::FecRegistry::Get().ClearSend(transport);
  audio_track_ = nullptr;
  video_track_ = nullptr;
  // No notification follows a closed peer connection.
  observer_.reset();
}

Json::Value MediaSession::Stats(StatsDepth depth) const {
  Json::Value s(Json::objectValue);
  s["session"] = id_;
  s["kind"] = kind_ == Kind::kPublish ? "publish" : "subscribe";
  s["stream"] = hub_->id();
  s["state"] = state_;
  s["offers"] = offers_;
  s["answers"] = answers_sent_;
  s["ready_sent"] = ready_sent_;
  s["properties"] = properties_;
  if (!fec_media_ssrcs_.empty()) {
    // Our FEC's streams: what our receivers rebuilt (a publication) or the
    // generators sending (a subscription).
    Json::Value fec(Json::objectValue);
    // A set, because a further offer can add the same ssrc to the vector again and its counters
    // would then be summed twice.
    std::set<uint32_t> ssrcs(fec_media_ssrcs_.begin(), fec_media_ssrcs_.end());
    vela::fec::FecRegistry& registry = vela::fec::FecRegistry::Get();
    int64_t generators = 0;
    vela::fec::FecRegistry::ReceiveCounters sum;
    for (uint32_t ssrc : ssrcs) {
      if (kind_ == Kind::kSubscribe) {
        // A subscription's generators are looked up by transport and ssrc, while a publication's
        // receivers are looked up by worker and ssrc. These match the keys used at registration.
        generators += registry.LiveGenerators(fec_transport_.load(), ssrc);
        continue;
      }
      const auto c = registry.Receivers(host_.worker, ssrc);
      sum.receivers += c.receivers;
      sum.fec_packets += c.fec_packets;
      sum.recovered += c.recovered;
      sum.failed_verifications += c.failed_verifications;
    }
    fec["streams"] = static_cast<int>(ssrcs.size());
    if (kind_ == Kind::kSubscribe) {
      fec["generators"] = static_cast<Json::Int64>(generators);
    } else {
      fec["receivers"] = sum.receivers;
      fec["fec_packets"] = static_cast<Json::Int64>(sum.fec_packets);
      fec["recovered"] = static_cast<Json::Int64>(sum.recovered);
      fec["refused"] = static_cast<Json::Int64>(sum.failed_verifications);
    }
    s["our_fec"] = fec;
  }
  if (kind_ == Kind::kPublish) {
    const CounterWatch::Figures f = hub_->video_in().figures();
    Json::Value v(Json::objectValue);
    v["frames"] = f.frames;
    v["readable"] = f.readable;
    v["first"] = f.first;
    v["last"] = f.last;
    v["out_of_order"] = f.out_of_order;
    v["max_gap_ms"] = static_cast<Json::Int64>(f.max_gap_ms);
    v["width"] = f.width;
    v["height"] = f.height;
    s["video_in"] = v;
    Json::Value a(Json::objectValue);
    // With counts alone the two tone members are missing, not zero, so a reader can tell "not
    // measured" from silence.
    if (depth == StatsDepth::kWithTone) {
      const auto tone = hub_->audio_in().Tone();
      a["frequency_hz"] = tone.frequency_hz;
      a["rms"] = tone.rms;
    }
    a["blocks"] = static_cast<Json::Int64>(hub_->audio_in().blocks());
    s["audio_in"] = a;
    s["paused_audio"] = hub_->paused(MediaKind::kAudio);
    s["paused_video"] = hub_->paused(MediaKind::kVideo);
  } else {
    // A kind missing from the outlet reads as 0 pushed and not paused, so the members are there
    // for each subscription.
    s["video_out"] = static_cast<Json::Int64>(outlet_.video ? outlet_.video->pushed() : 0);
    s["audio_out"] = static_cast<Json::Int64>(outlet_.audio ? outlet_.audio->pushed() : 0);
    s["paused_audio"] = outlet_.audio && outlet_.audio->paused();
    s["paused_video"] = outlet_.video && outlet_.video->paused();
  }
  return s;
}

std::string MediaSession::AnnouncedSdp(const std::string& sdp, uint16_t real, uint16_t announce) {
  // With either port unknown, or both the same, there is nothing to rewrite and the text is
  // returned unchanged.
  if (announce == 0 || real == 0 || announce == real) return sdp;
  // Host candidates read "a=candidate:<f> <c> udp <prio> 127.0.0.1 <port> typ host ...".
  const std::string from = " " + std::to_string(real) + " typ ";
  const std::string to = " " + std::to_string(announce) + " typ ";
  std::string out;
  size_t line_start = 0;
  while (line_start < sdp.size()) {
    size_t line_end = sdp.find('\n', line_start);
    // The line keeps its line end, so joining the pieces gives back the input exactly. A last line
    // without one runs to the end of the text.
    line_end = line_end == std::string::npos ? sdp.size() : line_end + 1;
    std::string line = sdp.substr(line_start, line_end - line_start);
    if (line.rfind("a=candidate:", 0) == 0) {
      const size_t at = line.find(from);
      if (at != std::string::npos) line.replace(at, from.size(), to);
    }
    out += line;
    line_start = line_end;
  }
  return out;
}

std::string MediaSession::WithoutAudioSsrcs(const std::string& sdp) {
  std::string out;
  bool audio = false;
  size_t line_start = 0;
  while (line_start < sdp.size()) {
    size_t line_end = sdp.find('\n', line_start);
    line_end = line_end == std::string::npos ? sdp.size() : line_end + 1;
    // A view into sdp, so lines are compared without copying. It is valid because sdp outlives the
    // loop.
    const std::string_view line(sdp.data() + line_start, line_end - line_start);
    // Each "m=" line decides anew whether the lines after it belong to audio. Lines before the
    // first one are kept, as audio starts out false.
    if (line.rfind("m=", 0) == 0) audio = line.rfind("m=audio ", 0) == 0;
    const bool ssrc_line = line.rfind("a=ssrc:", 0) == 0 || line.rfind("a=ssrc-group:", 0) == 0;
    if (!(audio && ssrc_line)) out += line;
    line_start = line_end;
  }
  return out;
}

}  // namespace vela::media_server
