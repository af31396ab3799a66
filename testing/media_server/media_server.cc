/*
 * Runs a media server driven by JSON messages: Handle posts each one to a control thread, where
 * Dispatch picks the operation and replies go out through the emit callback under the request's
 * rid. Streams meet in hubs: a publication or a synthetic camera and tone feeds one, and
 * subscriptions attach their outlets to it. The one-connection server and the WHIP endpoint keep
 * sessions of their own and reach the same hubs through callbacks. The maps have no lock and
 * belong to the control thread. Init must succeed before messages are handled, and teardown
 * follows a fixed order.
 */
#include "testing/media_server/media_server.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/units/time_delta.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/pc/loopback_network.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/video_pattern.h"
#include "p2p/client/basic_port_allocator.h"
#include "pc/session_description.h"
#include "testing/media_server/connection_engine.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/media_session.h"
#include "testing/media_server/onepc_server.h"
#include "testing/media_server/stream_hub.h"
#include "testing/media_server/udp_mux.h"
#include "testing/media_server/whip_endpoint.h"

namespace vela::media_server {

// Offers of the test clients are a few kilobytes; anything near this is not one.
constexpr size_t kMaxOfferBytes = 256 * 1024;

// Many callbacks and posted tasks hold a plain this, so the object must stay at one address and
// outlive the control thread's work. The destructor sees to the latter by stopping that thread
// before any member goes.
class MediaServer::Impl {
 public:
  Impl(const MediaServerOptions& options, Emit emit) : options_(options), emit_(std::move(emit)) {}

  // Builds from the bottom up: the media factory lends its threads to host_, the mux adds its
  // callbacks, and only then is host_ copied into the one-connection server and the WHIP endpoint.
  // A field of host_ set after those copies would not reach them. On failure *error is set and the
  // half-built object is left to the destructor, which checks what exists.
  bool Init(std::string* error) {
    vela::media::MediaFactoryConfig config;
    config.tone_capture = false;
    config.flexfec = options_.our_fec;
    ConnectionEngine::SetOurFec(options_.our_fec);
    media_ = vela::media::MediaFactory::Create(config);
    if (!media_) {
      *error = "the media engine did not start";
      return false;
    }
    // This thread has no network sockets of its own; it runs posted tasks and blocking calls,
    // which is all the session bookkeeping needs.
    control_ = rtc::Thread::Create();
    control_->SetName("ms_control", nullptr);
    control_->Start();
    host_.control = control_.get();
    host_.signaling = media_->signaling_thread();
    host_.network = media_->network_thread();
    host_.factory = media_->pc_factory();
    host_.forward = options_.forward;
    host_.audio_on_arrival = options_.audio_on_arrival;
    host_.our_fec = options_.our_fec;
    host_.worker = media_->worker_thread();
    host_.emit = emit_;
    // A negative port leaves the mux out, and host_ then has neither an allocator maker nor a
    // ufrag callback.
    if (options_.udp_port >= 0) {
      mux_ = UdpMux::Create(media_->network_thread(), static_cast<uint16_t>(options_.udp_port));
      if (!mux_) {
        *error = "UDP port " + std::to_string(options_.udp_port) + " cannot be bound";
        return false;
      }
      mux_networks_ = std::make_unique<vela::media::LoopbackNetworkManager>();
      // The allocator and the ufrag registration carry the same owner number, which ties a
      // connection to its traffic on the one shared port. The allocator keeps a plain pointer to
      // the network manager, so mux_networks_ must outlive every session.
      host_.make_allocator = [this](int owner) -> std::unique_ptr<cricket::PortAllocator> {
        return std::make_unique<cricket::BasicPortAllocator>(mux_networks_.get(), mux_->MakeFactory(owner));
      };
      // Held weakly because host_ is copied around: a strong pointer in any copy could keep the
      // socket open after the destructor has let go of it. A registration that comes too late is
      // simply dropped.
      host_.register_ufrag = [weak = std::weak_ptr<UdpMux>(mux_)](const std::string& ufrag, int owner) {
        if (auto mux = weak.lock()) mux->RegisterUfrag(ufrag, owner);
      };
      host_.real_port = mux_->port();
      host_.announce_port = static_cast<uint16_t>(options_.announce_port > 0 ? options_.announce_port : 0);
    }
    OnePcServer::Host onepc;
    onepc.session = host_;
    onepc.reply = [this](const Json::Value& rid, const Json::Value& reply, int delay_ms) {
      ReplyList(rid, reply, delay_ms);
    };
    // With false, knobs meant for "*" are passed over, so a one-connection request takes only a
    // knob that names its operation.
    onepc.take_knob = [this](const std::string& op) { return TakeKnob(op, false); };
    onepc.synthetic_hub = [this](const std::string& stream) -> std::shared_ptr<StreamHub> {
      // The two lookups come first because indexing hubs_ with an unknown name would insert a null
      // hub. A stream published by an ordinary session is in neither set, so the answer for it is
      // null.
      return synthetic_.count(stream) || external_.count(stream) ? hubs_[stream] : nullptr;
    };
    // One counter serves ordinary sessions, one-connection sessions and WHIP sessions, so that no
    // two of them share an owner number on the mux.
    onepc.next_owner = [this] { return next_owner_++; };
    onepc_ = std::make_unique<OnePcServer>(std::move(onepc));
    // A negative WHIP port means no endpoint, and that counts as success.
    return options_.whip_port < 0 || StartWhip(error);
  }

  // Needs onepc_ to exist already, since the callbacks given to the endpoint look into it without
  // a check.
  bool StartWhip(std::string* error) {
    WhipEndpoint::Host whip;
    whip.session = host_;
    whip.next_owner = [this] { return next_owner_++; };
    whip.find_hub = [this](const std::string& stream) -> std::shared_ptr<StreamHub> {
      auto it = hubs_.find(stream);
      // Streams held here are looked up first, then those published over a single connection. Null
      // means that neither knows the name.
      return it != hubs_.end() ? it->second : onepc_->PublishedHub(stream);
    };
    whip.add_stream = [this](const std::string& stream, std::shared_ptr<StreamHub> hub) {
      // A name must be free in both places. Otherwise find_hub would return the local hub and hide
      // the stream published over a single connection.
      if (hubs_.count(stream) || onepc_->PublishedHub(stream)) return false;
      hubs_[stream] = std::move(hub);
      external_.insert(stream);
      return true;
    };
    whip.remove_stream = [this](const std::string& stream) {
      // Only a name the endpoint added itself can be removed, so it cannot take away a synthetic
      // stream. The audio leaves the conference mix before the hub is erased.
      if (!external_.erase(stream)) return;
      onepc_->RemoveExternalAudio(stream);
      hubs_.erase(stream);
    };
    // Created on the control thread because its callbacks use maps that belong there. The call
    // blocks, so capturing the local host and error by reference is sound.
    control_->BlockingCall([&] { whip_ = WhipEndpoint::Create(std::move(whip), options_.whip_port, error); });
    return whip_ != nullptr;
  }

  // Takes things down in the reverse order of use. On the control thread the WHIP endpoint goes
  // first, as its callbacks reach onepc_ and hubs_; then the one-connection server, which also
  // looks into hubs_; then the sessions; then the synthetic sources, which must stop before the
  // hubs they feed are freed.
  ~Impl() {
    if (control_) {
      control_->BlockingCall([this] {
        whip_.reset();
        onepc_.reset();
        for (auto& [id, session] : sessions_) session->Close();
        sessions_.clear();
        for (auto& [id, synthetic] : synthetic_) StopSynthetic(synthetic);
        synthetic_.clear();
        hubs_.clear();
      });
      // From here on no task runs that could touch the members. Replies still waiting for their
      // delay are dropped with the thread.
      control_->Stop();
    }
    // The receive entries are keyed by the worker thread, so they are cleared while that thread
    // still exists.
    if (options_.our_fec && host_.worker) vela::fec::FecRegistry::Get().ClearReceive(host_.worker);
    // Freed on the network thread, and only after the sessions, whose allocators point to it.
    if (mux_networks_) media_->network_thread()->BlockingCall([this] { mux_networks_.reset(); });
    // The shared socket goes before the network thread's socket server.
    host_ = SessionHost();
    mux_.reset();
    // Last, because it provides the signaling, network and worker threads that the steps above
    // still needed.
    media_.reset();
  }

  // Returns before the message is looked at. Tasks posted from one thread run in the order they
  // were posted, so a publish sent before a subscribe is also handled before it.
  void Handle(Json::Value message) {
    control_->PostTask([this, message = std::move(message)] { Dispatch(message); });
  }

  // Zero means that there is no mux, and likewise no endpoint in the next method. Both pointers
  // change only in Init and in the destructor.
  uint16_t udp_port() const { return mux_ ? mux_->port() : 0; }
  uint16_t whip_port() const { return whip_ ? whip_->port() : 0; }

 private:
  // A layered stream's camera at one size: its own counter source and hub.
  struct Layer {
    LayerSize size;
    rtc::scoped_refptr<vela::media::SyntheticVideoSource> video;
    // Named after the stream and the size, and not entered in hubs_, so a subscription cannot ask
    // for a layer by that name; it gets there by its resolution.
    std::shared_ptr<StreamHub> hub;
  };
  struct Synthetic {
    rtc::scoped_refptr<vela::media::SyntheticVideoSource> video;  // null: layered, or audio only
    // Feeds the hub through a plain pointer. Members are destroyed in reverse order, hub before
    // tone, so StopSynthetic has to run before a Synthetic is dropped.
    std::unique_ptr<ToneFeeder> tone;
    std::shared_ptr<StreamHub> hub;  // the stream's own (with the tone)
    std::vector<Layer> layers;       // ascending; empty unless layered
  };
  // Which layer of a layered stream a subscription receives.
  struct LayerChoice {
    std::string stream;
    size_t index = 0;
  };
  struct PendingKnob {
    std::string on;
    // How many requests the knob still serves. TakeKnob counts down before it tests, so 0 or a
    // negative number serves one request, just as 1 does.
    int times = 1;
    Json::Value knob;  // read by the mode of the request that takes it
  };

  // Runs on the control thread. A message that is not an object is dropped without a reply, as it
  // has no rid to answer to. The rid is passed back as it came, whatever its JSON type.
  void Dispatch(const Json::Value& m) {
    if (!m.isObject()) return;
    const Json::Value rid = m["rid"];
    const std::string op = JsonText(m, "op");
    // The one-connection server sees each message first; an operation it claims never reaches the
    // branches below.
    if (onepc_ && onepc_->Handle(op, rid, m)) return;
    if (op == "publish" || op == "subscribe") return Open(rid, op, m);
    if (op == "soac") return Soac(rid, m);
    // The three names act alike: End goes by the kind of the session it finds, not by the word
    // used.
    if (op == "unpublish" || op == "unsubscribe" || op == "close") return End(rid, m);
    if (op == "stream-control" || op == "subscription-control") return Control(rid, op, m);
    if (op == "drop-connection") {
      // Only the peer connection is closed. The session stays in the map with its id taken, until
      // a close or one of its synonyms ends it.
      auto session = Find(m);
      if (!session) return Reply(rid, false, "unknown session");
      return session->ClosePeerConnection() ? Reply(rid, true) : Reply(rid, false, "already closed");
    }
    if (op == "set-stream-properties") {
      auto session = Find(m);
      if (!session) return Reply(rid, false, "unknown session");
      session->set_properties(m["data"]);
      return Reply(rid, true);
    }
    if (op == "knob") {
      PendingKnob knob;
      // Without an "on" the knob fits any multi-connection request that takes knobs. Knobs queue
      // up, and the oldest match is used first.
      knob.on = JsonText(m, "on", "*");
      knob.times = static_cast<int>(JsonInt(m, "times", 1));
      knob.knob = m["knob"];
      knobs_.push_back(std::move(knob));
      return Reply(rid, true);
    }
    if (op == "clear-knobs") {
      knobs_.clear();
      return Reply(rid, true);
    }
    if (op == "synthetic") return AddSynthetic(rid, m);
    if (op == "remove-synthetic") {
      auto it = synthetic_.find(JsonText(m, "stream"));
      if (it == synthetic_.end()) return Reply(rid, false, "no such stream");
      // The sources stop while their hubs still exist. The hub is then erased before the synthetic
      // entry, because the name used for it lives inside that entry.
      StopSynthetic(it->second);
      hubs_.erase(it->first);
      synthetic_.erase(it);
      return Reply(rid, true);
    }
    if (op == "stats") return Stats(rid, m);
    if (op == "audio-onsets") return AudioOnsets(rid);
    if (op == "audio-jitter") return AudioJitter(rid);
    if (op == "external-stream") {
      const std::string stream = JsonText(m, "stream");
      // Only streams the WHIP endpoint added qualify, and for those hubs_ has an entry, so the
      // indexing below inserts nothing. Without a channel the request merely tells whether the
      // stream is there.
      if (!external_.count(stream)) return Reply(rid, false, "no such stream");
      // Its audio is heard in the channel's conference mix as its owner's.
      if (m.isMember("channel")) {
        onepc_->AddExternalAudio(stream, JsonText(m, "channel"), JsonText(m, "participant"), hubs_[stream]);
      }
      return Reply(rid, true);
    }
    Reply(rid, false, "unknown op " + op);
  }

  // Builds the list form of a reply: a bare success is ["ok"], and Reply(rid, false, "unknown
  // session") gives ["error", "unknown session"]. A null payload is left out, not sent as null.
  void Reply(const Json::Value& rid, bool ok, const Json::Value& payload = Json::Value(), int delay_ms = 0) {
    Json::Value reply(Json::arrayValue);
    reply.append(ok ? "ok" : "error");
    if (!payload.isNull()) reply.append(payload);
    ReplyList(rid, reply, delay_ms);
  }

  // A delayed reply does not hold up the thread, so answers to later requests may overtake it;
  // clients have to match them by rid. The task copies the callback and the line and does not use
  // this object.
  void ReplyList(const Json::Value& rid, const Json::Value& reply, int delay_ms) {
    Json::Value line(Json::objectValue);
    line["rid"] = rid;
    line["reply"] = reply;
    if (delay_ms > 0) {
      control_->PostDelayedTask([emit = emit_, line] { emit(line); }, webrtc::TimeDelta::Millis(delay_ms));
    } else {
      emit_(line);
    }
  }

  // A missing or non-text id reads as an empty string, and since Open refuses an empty id, that
  // finds nothing.
  std::shared_ptr<MediaSession> Find(const Json::Value& m) {
    auto it = sessions_.find(JsonText(m, "session"));
    return it == sessions_.end() ? nullptr : it->second;
  }

  SessionKnobs TakeKnobs(const std::string& kind) { return SessionKnobs::FromJson(TakeKnob(kind, true)); }

  // The next knob for `kind` (null when none); "*" knobs serve the
  // multi-connection requests only.
  Json::Value TakeKnob(const std::string& kind, bool any) {
    for (auto it = knobs_.begin(); it != knobs_.end(); ++it) {
      if (it->on != kind && !(any && it->on == "*")) continue;
      // Copied before the erase destroys the entry. A knob with times 2 is counted down to 1 by
      // the first request, and to 0 and out of the queue by the second.
      Json::Value knob = it->knob;
      if (--it->times <= 0) knobs_.erase(it);
      return knob;
    }
    return Json::Value();
  }

  // Checks come first, then the knob, then the start, and the maps are changed last, so a request
  // that fails leaves no entry behind. A request turned away by the early checks does not use up a
  // knob, but one whose session fails to start does.
  void Open(const Json::Value& rid, const std::string& op, const Json::Value& m) {
    const std::string id = JsonText(m, "session");
    if (id.empty() || sessions_.count(id)) return Reply(rid, false, "bad session id");
    const bool publish = op == "publish";
    std::shared_ptr<StreamHub> hub;
    Outlet outlet;
    if (publish) {
      // The session id of a publication is also its stream name, so it must be free among the hubs
      // as well as among the sessions.
      if (hubs_.count(id)) return Reply(rid, false, "stream exists");
    } else {
      auto it = hubs_.find(JsonText(m, "stream"));
      if (it == hubs_.end()) return Reply(rid, false, "stream not found");
      hub = it->second;
      // Both kinds are on unless the request says false. An outlet left null means the
      // subscription does not receive that kind.
      if (JsonBool(m, "audio", true)) outlet.audio = PushedAudioSource::Create();
      if (JsonBool(m, "video", true)) outlet.video = PushedVideoSource::Create();
    }
    const SessionKnobs knobs = TakeKnobs(op);
    // A refusal told by a knob can be held back by the same delay as an acknowledgement, and
    // nothing has been created at this point.
    if (knobs.refuse) return Reply(rid, false, knobs.refuse_detail, knobs.delay_ack_ms);
    if (publish) hub = std::make_shared<StreamHub>(id);
    // Selective audio: the conference server forwards it unsignalled.
    const bool selective = !publish && outlet.audio && JsonText(m["properties"], "type") == "selective";
    auto session = std::make_shared<MediaSession>(host_, publish ? MediaSession::Kind::kPublish : MediaSession::Kind::kSubscribe,
                                                  id, next_owner_++, knobs, hub, outlet, selective);
    std::string error;
    if (!session->Start(&error)) return Reply(rid, false, error);
    const Synthetic* layered = Layered(JsonText(m, "stream"));
    if (publish) {
      hubs_[id] = hub;
    } else if (layered) {
      // The audio comes from the stream's hub, the video from the layer the
      // request names.
      const Json::Value& r = m["resolution"];
      // A request without a resolution, or with parts missing, asks for 0 by 0, and ChooseLayer
      // settles what that means. The index it returns fits s.layers, because Sizes lists them in
      // the same order.
      const size_t index = ChooseLayer(Sizes(*layered), static_cast<int>(JsonInt(r, "width")),
                                       static_cast<int>(JsonInt(r, "height")));
      // One subscription sits in two hubs under the same id, audio in one and video in the other.
      // layer_of_ remembers the second, so that End can undo both.
      hub->Attach(id, Outlet{.video = nullptr, .audio = outlet.audio});
      layered->layers[index].hub->Attach(id, Outlet{.video = outlet.video, .audio = nullptr});
      layer_of_[id] = LayerChoice{JsonText(m, "stream"), index};
    } else {
      hub->Attach(id, outlet);
    }
    sessions_[id] = session;
    // Only the reply is delayed. The session is already registered and attached, so it may be
    // running before its client hears the ok.
    Reply(rid, true, Json::Value(), knobs.delay_ack_ms);
  }

  // Carries one signaling message, an offer or a candidate, to an existing session. Any other type
  // is refused by name.
  void Soac(const Json::Value& rid, const Json::Value& m) {
    auto session = Find(m);
    if (!session) return Reply(rid, false, "unknown session");
    const Json::Value& signaling = m["signaling"];
    const std::string type = JsonText(signaling, "type");
    if (type == "offer") {
      // The engine checks its input with aborting assertions: only a
      // description that parses, and has media, goes there.
      const std::string sdp = JsonText(signaling, "sdp");
      // The size is checked before parsing, so an oversized text costs no parser work.
      if (sdp.empty() || sdp.size() > kMaxOfferBytes) return Reply(rid, false, "no usable sdp");
      webrtc::SdpParseError parse_error;
      // Parsed here only as a check. The session is given the original text, and this object is
      // dropped.
      auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &parse_error);
      if (!offer || !offer->description() || offer->description()->contents().empty()) {
        return Reply(rid, false, "offer does not parse: " + parse_error.description);
      }
      session->OnOffer(sdp);
      // The ok says that the offer parsed and was handed over; OnOffer returns nothing that could
      // be reported here.
      return Reply(rid, true);
    }
    if (type == "candidate") {
      const Json::Value& c = signaling["candidate"];
      const std::string line = JsonText(c, "candidate");
      // An empty candidate line, which some clients send to mark the end of their candidates, is
      // answered with an error. A missing line index reads as 0.
      if (line.empty() || !session->AddCandidate(JsonText(c, "sdpMid"), static_cast<int>(JsonInt(c, "sdpMLineIndex")),
                                                 line)) {
        return Reply(rid, false, "candidate does not parse");
      }
      return Reply(rid, true);
    }
    Reply(rid, false, "unsupported signaling type '" + type + "'");
  }

  // Closes the session before it is taken out of the hubs and maps.
  void End(const Json::Value& rid, const Json::Value& m) {
    auto session = Find(m);
    if (!session) return Reply(rid, false, "unknown session");
    session->Close();
    if (session->kind() == MediaSession::Kind::kPublish) {
      // Frees the stream name for a new publication. Subscriptions of the stream are not closed
      // here; each ends by its own request.
      hubs_.erase(session->id());
    } else {
      session->hub()->Detach(session->id());
      DetachLayer(session->id());
    }
    // The local shared pointer keeps the session, and with it the id used as the key, alive
    // through the erase.
    sessions_.erase(session->id());
    Reply(rid, true);
  }

  void Control(const Json::Value& rid, const std::string& op, const Json::Value& m) {
    auto session = Find(m);
    const bool stream_control = op == "stream-control";
    // Each operation fits one kind of session: stream-control a publication, subscription-control
    // a subscription. For a subscription under stream-control the comparison is false against
    // true, so it is refused with the same words as an unknown id.
    if (!session || (session->kind() == MediaSession::Kind::kPublish) != stream_control) {
      return Reply(rid, false, "unknown session");
    }
    const std::string operation = JsonText(m, "operation");
    if (!stream_control && operation == "update") return Update(rid, *session, m["resolution"]);
    const std::string kinds = JsonText(m, "data");
    // Everything is checked before the loop, so a bad request changes neither kind.
    if ((operation != "pause" && operation != "play") || (kinds != "audio" && kinds != "video" && kinds != "av")) {
      return Reply(rid, false, "unsupported control " + operation + "/" + kinds);
    }
    const bool pause = operation == "pause";
    for (MediaKind kind : {MediaKind::kAudio, MediaKind::kVideo}) {
      // Skips the kind that was not named. For "audio" the video pass compares false with true and
      // moves on; for "av" neither pass is skipped.
      if (kinds != "av" && (kind == MediaKind::kAudio) != (kinds == "audio")) continue;
      if (stream_control) {
        // Pausing a publication acts on its hub and so on whoever receives from it, while a
        // subscription pauses only its own outlet. A kind the subscription does not have is passed
        // over, and the reply is still ok.
        session->hub()->SetPaused(kind, pause);
      } else if (kind == MediaKind::kAudio && session->outlet().audio) {
        session->outlet().audio->SetPaused(pause);
      } else if (kind == MediaKind::kVideo && session->outlet().video) {
        session->outlet().video->SetPaused(pause);
      }
    }
    Reply(rid, true);
  }

  // Creates a generated stream. All parameters are checked before the first source starts, so a
  // refusal has nothing to undo.
  void AddSynthetic(const Json::Value& rid, const Json::Value& m) {
    const std::string id = JsonText(m, "stream");
    if (id.empty() || hubs_.count(id)) return Reply(rid, false, "bad stream id");
    const int width = static_cast<int>(JsonInt(m, "width", 320));
    const int height = static_cast<int>(JsonInt(m, "height", 240));
    const int fps = static_cast<int>(JsonInt(m, "fps", 15));
    const int tone_hz = static_cast<int>(JsonInt(m, "tone_hz", 440));
    if (width < 32 || height < 16 || width > 1920 || height > 1080 || fps < 1 || fps > 60 || tone_hz < 20 ||
        tone_hz > 20000) {
      return Reply(rid, false, "bad synthetic stream parameters");
    }
    std::vector<LayerSize> sizes;
    const Json::Value& layers = m["layers"];
    // Null and an empty list both mean a stream without layers. One bad layer refuses the whole
    // request.
    if (!layers.isNull() && (!layers.isArray() || layers.size() > 4)) return Reply(rid, false, "bad layers");
    for (const Json::Value& layer : layers) {
      const LayerSize size{static_cast<int>(JsonInt(layer, "width")), static_cast<int>(JsonInt(layer, "height"))};
      if (size.width < 32 || size.height < 16 || size.width > 1920 || size.height > 1080) {
        return Reply(rid, false, "bad layers");
      }
      sizes.push_back(size);
    }
    // Sorted by area, smallest first, whatever order the request used: 640x360 with 230400 pixels
    // comes before 1280x720 with 921600.
    std::sort(sizes.begin(), sizes.end(), [](const LayerSize& a, const LayerSize& b) {
      return static_cast<int64_t>(a.width) * a.height < static_cast<int64_t>(b.width) * b.height;
    });
    Synthetic s;
    s.hub = std::make_shared<StreamHub>(id);
    // With layers the "video" flag and the top-level size are not used. The stream's own hub then
    // carries the tone alone, and every layer runs at the common frame rate.
    if (!sizes.empty()) {
      for (const LayerSize& size : sizes) {
        Layer layer{size, vela::media::SyntheticVideoSource::Create(size.width, size.height, fps),
                    std::make_shared<StreamHub>(id + "@" + std::to_string(size.width) + "x" + std::to_string(size.height))};
        // The hub is registered before the source starts, so it does not miss the first picture.
        // The source holds a plain pointer to it until StopSynthetic removes it.
        VideoSource(layer.video)->AddOrUpdateSink(layer.hub.get(), rtc::VideoSinkWants());
        layer.video->Start();
        s.layers.push_back(std::move(layer));
      }
    } else if (JsonBool(m, "video", true)) {
      s.video = vela::media::SyntheticVideoSource::Create(width, height, fps);
      VideoSource(s.video)->AddOrUpdateSink(s.hub.get(), rtc::VideoSinkWants());
      s.video->Start();
    }
    s.tone = std::make_unique<ToneFeeder>(s.hub.get(), tone_hz, 0.5);
    hubs_[id] = s.hub;
    // Moving the entry into the map is fine for the pointers held by the tone and the sources: the
    // hubs live on the heap and keep their addresses.
    synthetic_[id] = std::move(s);
    Reply(rid, true);
  }

  // The sink registration of a track source is public only on its interface.
  static rtc::VideoSourceInterface<webrtc::VideoFrame>* VideoSource(
      const rtc::scoped_refptr<vela::media::SyntheticVideoSource>& source) {
    return source.get();
  }

  // Silences every producer of the stream: the tone first, then each source is stopped and its hub
  // unregistered. Afterwards nothing points into the hubs, and the caller may erase them; the maps
  // are left to the caller.
  static void StopSynthetic(Synthetic& s) {
    s.tone.reset();
    if (s.video) {
      s.video->Stop();
      VideoSource(s.video)->RemoveSink(s.hub.get());
    }
    for (Layer& layer : s.layers) {
      layer.video->Stop();
      VideoSource(layer.video)->RemoveSink(layer.hub.get());
    }
  }

  // The synthetic stream `id` when it is layered, else null.
  const Synthetic* Layered(const std::string& id) const {
    auto it = synthetic_.find(id);
    // The pointer leads into the map and stays valid until this stream is erased, whatever else is
    // added or removed. Do not keep it past the current request.
    return it == synthetic_.end() || it->second.layers.empty() ? nullptr : &it->second;
  }

  static std::vector<LayerSize> Sizes(const Synthetic& s) {
    std::vector<LayerSize> sizes;
    for (const Layer& layer : s.layers) sizes.push_back(layer.size);
    return sizes;
  }

  void DetachLayer(const std::string& session) {
    auto choice = layer_of_.find(session);
    if (choice == layer_of_.end()) return;
    // When the stream has been removed in the meantime there is no hub to leave, and only the
    // record of the choice is dropped.
    if (const Synthetic* s = Layered(choice->second.stream)) s->layers[choice->second.index].hub->Detach(session);
    layer_of_.erase(choice);
  }

  // A subscription's "update": a layered stream's video moves to the layer
  // the new resolution names; other streams have one size and stay.
  void Update(const Json::Value& rid, MediaSession& session, const Json::Value& resolution) {
    // Counts every update request, also one that changes nothing, and "stats" reports the number.
    ++updates_[session.id()];
    auto choice = layer_of_.find(session.id());
    const Synthetic* s = choice == layer_of_.end() ? nullptr : Layered(choice->second.stream);
    if (s && session.outlet().video) {
      const size_t index = ChooseLayer(Sizes(*s), static_cast<int>(JsonInt(resolution, "width")),
                                       static_cast<int>(JsonInt(resolution, "height")));
      if (index != choice->second.index) {
        // The old layer is left before the new one is joined, so the outlet is never fed by both.
        // When the index is unchanged neither happens, and the video runs on undisturbed.
        s->layers[choice->second.index].hub->Detach(session.id());
        // Moved, not new: no picture of the new layer its receiver had.
        s->layers[index].hub->Attach(session.id(), Outlet{.video = session.outlet().video, .audio = nullptr}, "",
                                     false);
        choice->second.index = index;
      }
    }
    Reply(rid, true);
  }

  // One session's figures as a "stats" request `m` asks for them.
  Json::Value SessionFigures(MediaSession& session, const Json::Value& m) {
    Json::Value stats = session.Stats(StatsDepthOf(m));
    auto choice = layer_of_.find(session.id());
    if (const Synthetic* s = choice == layer_of_.end() ? nullptr : Layered(choice->second.stream)) {
      Json::Value layer(Json::objectValue);
      layer["width"] = s->layers[choice->second.index].size.width;
      layer["height"] = s->layers[choice->second.index].size.height;
      stats["layer"] = layer;
    }
    // Looks before indexing, so that asking for figures does not add an entry to the map.
    stats["updates"] = updates_.count(session.id()) ? updates_[session.id()] : 0;
    // The longest stall is measured afresh from here on (e.g. once loss starts).
    if (JsonBool(m, "restart_gap") && session.kind() == MediaSession::Kind::kPublish) {
      // The figures were read above, so this reply still reports the old stall; the next one
      // covers only the time since now.
      session.hub()->video_in().RestartGapMeasurement();
    }
    return stats;
  }

  // Every stream's onsets in the audio its publication decodes (AudioTail).
  void AudioOnsets(const Json::Value& rid) {
    Json::Value streams(Json::objectValue);
    auto add = [&streams](const std::string& stream, const StreamHub& hub) {
      Json::Value list(Json::arrayValue);
      for (const AudioTail::Onset& onset : hub.audio_in().Onsets()) {
        Json::Value pair(Json::arrayValue);
        pair.append(static_cast<Json::Int64>(onset.steady_ns));
        pair.append(onset.system_ms);
        list.append(pair);
      }
      // A stream without onsets is listed with an empty list, so a client can tell silence from an
      // unknown stream. Each onset is a pair of its steady time in nanoseconds and its system time
      // in milliseconds.
      streams[stream] = list;
    };
    for (const auto& [stream, hub] : hubs_)
      if (hub) add(stream, *hub);
    for (const auto& [stream, hub] : onepc_->PublishedHubs())
      if (hub) add(stream, *hub);
    Json::Value out(Json::objectValue);
    out["streams"] = streams;
    Reply(rid, true, out);
  }

  // The jitter buffers of every publication's received audio (WHIP
  // sessions by stream, one-connection uplinks by connection), cumulative
  // (ReceivedAudioJitter), each with the frames its connection decoded on
  // arrival ("decoded_on_arrival").
  void AudioJitter(const Json::Value& rid) {
    // The limit applies to each connection separately, and they are read one after another on the
    // control thread. Other requests wait meanwhile, so many slow connections add up.
    constexpr int kWaitMs = 2000;
    Json::Value streams(Json::objectValue);
    if (whip_) {
      for (const auto& [stream, session] : whip_->Publications()) {
        Json::Value figures = ReceivedAudioJitter(session->Pc(), kWaitMs);
        for (Json::Value& f : figures) f["decoded_on_arrival"] = static_cast<Json::Int64>(session->DecodedOnArrival());
        streams[stream] = figures;
      }
    }
    for (const OnePcServer::Uplink& u : onepc_->Uplinks()) {
      Json::Value figures = ReceivedAudioJitter(u.pc, kWaitMs);
      Json::Value named(Json::arrayValue);
      // One uplink can carry several streams, so its figures are filed under the connection, and
      // each one lists all the stream names.
      for (const std::string& stream : u.streams) named.append(stream);
      for (Json::Value& f : figures) {
        f["streams"] = named;
        f["decoded_on_arrival"] = static_cast<Json::Int64>(u.decoded_on_arrival);
      }
      streams[u.connection] = figures;
    }
    Json::Value out(Json::objectValue);
    out["streams"] = streams;
    Reply(rid, true, out);
  }

  // Answers in three forms: one session, a list of sessions, or neither, which describes the
  // server as a whole. When both keys are present, "session" wins.
  void Stats(const Json::Value& rid, const Json::Value& m) {
    if (m.isMember("session")) {
      auto session = Find(m);
      // The WHIP/WHEP endpoint's sessions answer too.
      const Json::Value whip =
          whip_ && !session ? whip_->Stats(JsonText(m, "session"), StatsDepthOf(m)) : Json::Value();
      if (!whip.isNull()) return Reply(rid, true, whip);
      if (!session) return Reply(rid, false, "unknown session");
      return Reply(rid, true, SessionFigures(*session, m));
    }
    if (m.isMember("sessions")) {
      // Many sessions in one reply, read at one moment.
      if (!m["sessions"].isArray()) return Reply(rid, false, "sessions is not a list");
      Json::Value out(Json::objectValue);
      // Both members are created up front, so they are in the reply even when they stay empty.
      out["sessions"] = Json::Value(Json::objectValue);
      out["unknown"] = Json::Value(Json::arrayValue);
      for (const Json::Value& id : m["sessions"]) {
        // An entry that is not text cannot be an id; it goes back under "unknown" just as it was
        // sent, and the rest of the list is still answered.
        auto it = id.isString() ? sessions_.find(id.asString()) : sessions_.end();
        if (it == sessions_.end()) {
          out["unknown"].append(id);
        } else {
          out["sessions"][it->first] = SessionFigures(*it->second, m);
        }
      }
      return Reply(rid, true, out);
    }
    Json::Value s(Json::objectValue);
    webrtc::AudioDeviceModule* adm = media_->audio_device();
    bool recording = false, playing = false;
    // The audio device is asked on the worker thread. The call blocks, so the two locals are set
    // before they are read.
    media_->worker_thread()->BlockingCall([&] {
      recording = adm->Recording();
      playing = adm->Playing();
    });
    s["recording"] = recording;
    s["playing"] = playing;
    s["udp_port"] = udp_port();
    s["whip_port"] = whip_port();
    s["sessions"] = Json::Value(Json::arrayValue);
    for (const auto& [id, session] : sessions_) s["sessions"].append(id);
    s["streams"] = Json::Value(Json::arrayValue);
    // Lists stream hubs only; the hubs of single layers are not in this map.
    for (const auto& [id, hub] : hubs_) s["streams"].append(id);
    s["connections"] = Json::Value(Json::arrayValue);
    for (const std::string& id : onepc_->Connections()) s["connections"].append(id);
    Reply(rid, true, s);
  }

  const MediaServerOptions options_;
  const Emit emit_;
  std::unique_ptr<vela::media::MediaFactory> media_;
  std::unique_ptr<rtc::Thread> control_;
  // Shared so that the ufrag callback can hold it weakly; the reference kept here decides when the
  // socket goes.
  std::shared_ptr<UdpMux> mux_;
  std::unique_ptr<vela::media::LoopbackNetworkManager> mux_networks_;
  SessionHost host_;

  // Control thread.
  std::map<std::string, std::shared_ptr<MediaSession>> sessions_;
  // Keyed by stream name, which must be unique across publications, synthetic streams and those of
  // the WHIP endpoint; each place that adds one checks this map first.
  std::map<std::string, std::shared_ptr<StreamHub>> hubs_;  // publications and synthetic streams
  std::map<std::string, Synthetic> synthetic_;
  std::map<std::string, LayerChoice> layer_of_;  // subscriptions of layered streams
  std::map<std::string, int> updates_;           // "update" requests per subscription
  std::deque<PendingKnob> knobs_;
  // Only ever counts up, so the number of an ended session is not given to a new one.
  int next_owner_ = 1;
  std::unique_ptr<OnePcServer> onepc_;
  // The WHIP/WHEP endpoint and the streams its peers publish (in hubs_).
  std::unique_ptr<WhipEndpoint> whip_;
  // Each name here also has an entry in hubs_: the endpoint's callbacks add the two together and
  // remove them together.
  std::set<std::string> external_;
};

// Returns null with *error filled in when a part does not start. The half-built Impl is destroyed
// on that path, so its destructor has to cope with members that were never set.
std::unique_ptr<MediaServer> MediaServer::Create(const MediaServerOptions& options, Emit emit, std::string* error) {
  auto impl = std::make_unique<Impl>(options, std::move(emit));
  if (!impl->Init(error)) return nullptr;
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because destroying the unique pointer needs the complete
// Impl, which exists only in this source.
MediaServer::~MediaServer() = default;

void MediaServer::Handle(Json::Value message) { impl_->Handle(std::move(message)); }

uint16_t MediaServer::udp_port() const { return impl_->udp_port(); }
uint16_t MediaServer::whip_port() const { return impl_->whip_port(); }

}  // namespace vela::media_server
