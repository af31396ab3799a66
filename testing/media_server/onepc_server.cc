/*
 * Answers the one-connection requests of a media server. Handle recognises a request, settles its
 * requested misbehaviour and passes it to one method, whose outcome goes back through host_.reply
 * as an array: a status, then an error text or an acknowledgement, then in some cases an
 * announcement. Publications and subscriptions share one table, tracks_, keyed by session id, and
 * a non-zero announced.ssrc is what marks a publication. Media runs through StreamHub objects:
 * publishing fills in a stream's hub, and subscribing picks a hub to send from. Requests that
 * change a connection's media acknowledge from the callback of AddPublished, AddSent or Remove,
 * while Forget takes ended sessions out of the tables at once.
 */
#include "testing/media_server/onepc_server.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "pc/session_description.h"
#include "testing/media_server/json_lines.h"

namespace vela::media_server {

namespace {

// Offers of the test clients are a few kilobytes; anything near this is not one.
constexpr size_t kMaxOfferBytes = 256 * 1024;
// The code of an item the server does not take.
constexpr int64_t kItemRefused = 1;

// Starts a reply: the status is element 0, and callers append the rest in order, for example
// ["ok", ack, announcement] or ["error", text].
Json::Value List(const char* status) {
  Json::Value list(Json::arrayValue);
  list.append(status);
  return list;
}

// Builds the "ssrcGroup" announced for a publication, an array with one group. "rtxSsrc" is
// present even for audio, as 0, while "fecSsrc" is left out when there is none: an audio layer
// with ssrc 7 gives [{"ssrc": 7, "rtxSsrc": 0}].
Json::Value GroupOf(const SsrcLayer& layer, bool audio) {
  Json::Value groups(Json::arrayValue);
  Json::Value g(Json::objectValue);
  g["ssrc"] = static_cast<Json::UInt64>(layer.ssrc);
  g["rtxSsrc"] = static_cast<Json::UInt64>(audio ? 0 : layer.rtx);
  // The publisher's FEC stream, which subscribers expect theirs on.
  if (!audio && layer.fec != 0) g["fecSsrc"] = static_cast<Json::UInt64>(layer.fec);
  groups.append(g);
  return groups;
}

// The member at `path` of `v`; null where a step is not an object.
const Json::Value& MemberAt(const Json::Value& v, std::initializer_list<const char*> path) {
  // The walk uses a pointer because a reference could not be moved on to the next member. The
  // result refers into `v`, so it is valid only as long as `v` is.
  const Json::Value* at = &v;
  for (const char* key : path) {
    // A missing key yields null, which is no object either, so the next step ends here. With
    // {"parameters": 3} and the path "parameters", "resolution", the first step reaches 3 and the
    // second returns null.
    if (!at->isObject()) return Json::Value::nullSingleton();
    at = &(*at)[key];
  }
  return *at;
}

// The session ids of a removal request: "audio" and "video" lists.
std::set<std::string> SessionsOf(const Json::Value& m) {
  // A set, so an id listed twice, or under both kinds, is handled once, and the ids come out
  // sorted rather than in request order. The kind they were listed under is not kept.
  std::set<std::string> sessions;
  for (const char* kind : {"audio", "video"}) {
    for (const Json::Value& s : m[kind]) {
      if (s.isString()) sessions.insert(s.asString());
    }
  }
  return sessions;
}

}  // namespace

// Returns true once the request is taken, even if no reply will follow, and false to leave it to
// the caller. "stats", the two controls, "synthetic" and "remove-synthetic" are taken only when
// they concern a connection, session or mix held here; otherwise they fall through to the kOps
// test and return false.
bool OnePcServer::Handle(const std::string& op, const Json::Value& rid, const Json::Value& m) {
  static const std::set<std::string> kOps = {"create-peer-connection", "batch-publish",   "batch-unpublish",
                                             "batch-subscribe",        "batch-unsubscribe", "close-peer-connection",
                                             "collate"};
  if (op == "stats" && m.isMember("connection")) {
    auto it = connections_.find(JsonText(m, "connection"));
    if (it == connections_.end()) {
      Error(rid, "unknown connection");
    } else {
      Json::Value reply = List("ok");
      reply.append(it->second->Stats(StatsDepthOf(m)));
      host_.reply(rid, reply, 0);
    }
    return true;
  }
  if ((op == "stream-control" || op == "subscription-control") && tracks_.count(JsonText(m, "session"))) {
    Control(rid, op, m);
    return true;
  }
  if (op == "synthetic" && JsonBool(m, "mix")) {
    AddMix(rid, m);
    return true;
  }
  if (op == "remove-synthetic" && mixes_.count(JsonText(m, "stream"))) {
    // Its subscriptions stay, silent.
    mixes_.erase(JsonText(m, "stream"));
    host_.reply(rid, List("ok"), 0);
    return true;
  }
  if (!kOps.count(op)) return false;
  // A "knob" inside the request wins; the host's knob for this operation is taken only when the
  // request carries none.
  const OnePcKnobs knobs = OnePcKnobs::FromJson(m.isMember("knob") ? m["knob"] : host_.take_knob(op));
  // Both this test and the next come before the dispatch, so a dropped or failed request changes
  // no state: a "batch-publish" with drop_ack publishes nothing. drop_ack wins over a failure
  // text.
  if (knobs.drop_ack) return true;
  if (!knobs.failure.empty()) {
    Error(rid, knobs.failure, knobs.delay_ack_ms);
    return true;
  }
  if (op == "create-peer-connection") {
    Create(rid, m, knobs);
  } else if (op == "batch-publish") {
    Publish(rid, m, knobs);
  } else if (op == "batch-subscribe") {
    Subscribe(rid, m, knobs);
  } else if (op == "batch-unpublish" || op == "batch-unsubscribe") {
    Unpublish(rid, m, knobs);
  } else if (op == "close-peer-connection") {
    // Closing and collating do not receive the knobs, so for them only drop_ack and failure have
    // an effect.
    ClosePc(rid, m);
  } else {
    Collate(rid, m);
  }
  return true;
}

void OnePcServer::Error(const Json::Value& rid, const std::string& text, int delay_ms) {
  Json::Value reply = List("error");
  reply.append(text);
  host_.reply(rid, reply, delay_ms);
}

// Matches the direction as well as the id: publishing on a downlink gets null here, just as an
// unknown id does, and the caller answers with an error.
std::shared_ptr<OnePcConnection> OnePcServer::Find(const Json::Value& m, bool uplink) const {
  auto it = connections_.find(JsonText(m, "connectionId"));
  if (it == connections_.end() || it->second->uplink() != uplink) return nullptr;
  return it->second;
}

// Checks the request, replaces a connection of the same id, then starts the new one and answers
// its offer. The checks come first, so a bad request leaves an existing connection of that id
// untouched.
void OnePcServer::Create(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs) {
  const std::string id = JsonText(m, "connectionId");
  const std::string direction = JsonText(m, "direction");
  if (id.empty()) return Error(rid, "no connectionId");
  if (direction != "in" && direction != "out") return Error(rid, "bad direction");
  // The engine checks its input with aborting assertions: only a
  // description that parses, and has media, goes there.
  const std::string sdp = JsonText(m, "sdpOffer");
  if (sdp.empty() || sdp.size() > kMaxOfferBytes) return Error(rid, "no usable sdpOffer");
  webrtc::SdpParseError parse_error;
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &parse_error);
  if (!offer || !offer->description() || offer->description()->contents().empty()) {
    return Error(rid, "offer does not parse: " + parse_error.description);
  }
  // The same id again: the connection starts over. A failover of an uplink
  // ("failover": true) keeps its publications, received again on the same
  // ssrcs by the new connection.
  std::vector<OnePcConnection::Published> carried;
  if (auto old = connections_.find(id); old != connections_.end()) {
    // Only a JSON true counts; the string "true" or the number 1 means no failover.
    const bool failover = m["failover"].isBool() && m["failover"].asBool();
    // Publications carry over only from an uplink to an uplink. Their entries in tracks_ stay as
    // they are, since they name the connection by its id, which does not change. In any other case
    // the old sessions are forgotten.
    if (failover && old->second->uplink() && direction == "in") {
      carried = old->second->PublishedTracks();
    } else {
      std::set<std::string> sessions;
      for (const std::string& s : old->second->Sessions()) sessions.insert(s);
      Forget(sessions);
    }
    old->second->Close();
    connections_.erase(old);
  }
  OnePcConnection::ReadyPolicy ready{knobs.drop_ready, knobs.delay_ready_ms, knobs.ready_id};
  // "in" is seen from the server: the client sends, so the connection is an uplink.
  auto connection = std::make_shared<OnePcConnection>(host_.session, id, direction == "in", host_.next_owner(), ready);
  std::string error;
  // A connection that does not start is never entered in connections_, so no later request can
  // find it.
  if (!connection->Start(&error)) return Error(rid, error);
  connections_[id] = connection;
  owners_[id] = Owner{JsonText(m, "participant"), JsonText(m, "channel")};
  // The callback copies what it needs, so it does not depend on this call's variables. Later
  // overrides win: bad_sdp replaces the real answer, sdp_answer replaces that, and a whole `ack`
  // replaces the object with its connection id.
  connection->Answer(sdp, [this, rid, id, knobs](const std::string& error, const std::string& answer) {
    if (!error.empty()) return Error(rid, error, knobs.delay_ack_ms);
    Json::Value ack(Json::objectValue);
    ack["connectionId"] = knobs.ack_connection_id.empty() ? id : knobs.ack_connection_id;
    ack["sdpAnswer"] = knobs.bad_sdp ? std::string("v=0\r\nthis is no session description\r\n") : answer;
    if (!knobs.sdp_answer.isNull()) ack["sdpAnswer"] = knobs.sdp_answer;
    if (!knobs.ack.isNull()) ack = knobs.ack;
    Json::Value reply = List("ok");
    reply.append(ack);
    host_.reply(rid, reply, knobs.delay_ack_ms);
  });
  // The carried publications are added after the offer has been handed over. The client's answer
  // does not wait for them, and their outcome is not reported.
  if (!carried.empty()) connection->AddPublished(std::move(carried), [](const std::string&) {});
}

// Draws ssrcs unique among those in announced_ssrcs_, which publications and mixes share. The
// range starts at 1 because 0 stands for "no ssrc", and a number already in the set is drawn
// again.
uint32_t OnePcServer::FreshSsrc() {
  std::uniform_int_distribution<uint32_t> any(1, 0xFFFFFFFFu);
  for (;;) {
    const uint32_t ssrc = any(random_);
    if (announced_ssrcs_.insert(ssrc).second) return ssrc;
  }
}

// Creates the hub on first use. Code that needs to know whether a stream exists must therefore
// look in hubs_ with count, as asking here would make it exist.
std::shared_ptr<StreamHub> OnePcServer::HubOf(const std::string& stream) {
  auto& hub = hubs_[stream];
  if (!hub) hub = std::make_shared<StreamHub>(stream);
  return hub;
}

// Layer 0 uses the stream's own hub, so it also serves subscribers that know nothing of layers.
// The others get their own: layer 1 of "cam" has a hub named "cam@1". Keys in layer_hubs_ thus
// start at index 1.
std::shared_ptr<StreamHub> OnePcServer::LayerHubOf(const std::string& stream, size_t index) {
  if (index == 0) return HubOf(stream);
  auto& hub = layer_hubs_[{stream, index}];
  if (!hub) hub = std::make_shared<StreamHub>(stream + "@" + std::to_string(index));
  return hub;
}

// Subscriptions carry the same stream and track ids as what they subscribe to, so the non-zero
// ssrc is needed to tell a publication from them. If several match, the last in the order of
// tracks_ is returned. The pointer is into tracks_ and ends with that entry.
const OnePcServer::Track* OnePcServer::PublicationOf(const std::string& stream, const std::string& track,
                                                     bool audio) const {
  const Track* found = nullptr;
  for (const auto& [session, t] : tracks_) {
    if (t.stream == stream && t.track == track && t.audio == audio && t.announced.ssrc != 0) found = &t;
  }
  return found;
}

// Picks the hub that matches a requested size. Only a video published with more than one layer has
// `layers` filled; audio and single-layer video give the stream's hub whatever the size.
std::shared_ptr<StreamHub> OnePcServer::LayerHubFor(const Track& published, const Json::Value& resolution) {
  if (published.layers.empty()) return HubOf(published.stream);
  std::vector<LayerSize> sizes;
  for (const Track::Feed& f : published.layers) sizes.push_back(f.size);
  const int64_t width = JsonInt(resolution, "width"), height = JsonInt(resolution, "height");
  // A size beyond int reads as one beyond every layer; a negative one as none.
  const auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 1 << 16)); };
  // The index ChooseLayer returns is into `sizes`, which was filled in the order of `layers`, so
  // it fits both. A requested width of 5000000000 arrives there as 65536, and -1 as 0.
  return published.layers[ChooseLayer(sizes, clamp(width), clamp(height))].hub;
}

// Each item gets its own entry, so one refused track does not stop the others. Accepted items
// enter tracks_ at once, but the acknowledgement waits until the connection has taken them.
void OnePcServer::Publish(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs) {
  auto connection = Find(m, true);
  if (!connection) return Error(rid, "unknown uplink connection", knobs.delay_ack_ms);
  std::vector<TrackRequest> items = ReadTrackRequests(m["media"], true, connection->UsedSsrcs());
  Json::Value entries(Json::arrayValue);
  Json::Value announcement(Json::objectValue);
  announcement["published"] = Json::Value(Json::arrayValue);
  std::vector<OnePcConnection::Published> accepted;
  for (const TrackRequest& item : items) {
    const char* kind = item.audio ? "audio" : "video";
    // Checked before the errors and refusals, so an omitted item leaves no trace in the answer
    // even if it was malformed.
    if (knobs.Omits(item.track_id)) continue;
    if (!item.error.empty()) {
      // A refused item has no session, so its id is empty and the origin's track id tells the
      // client which item is meant.
      entries.append(DetailEntry("", kItemRefused, item.error, kind, item.track_id));
      continue;
    }
    if (const OnePcKnobs::Refusal* refusal = knobs.RefusalOf(item.track_id)) {
      entries.append(DetailEntry("", refusal->code, refusal->msg, kind, item.track_id));
      continue;
    }
    OnePcConnection::Published p;
    p.session = "onepc-" + std::to_string(next_session_++);
    p.stream_id = item.stream_id;
    p.track_id = item.track_id;
    p.audio = item.audio;
    p.layers = item.layers;
    p.sizes = item.sizes;
    p.hub = HubOf(item.stream_id);
    // Subscribers are told ssrcs drawn here, not those the publisher sends on, which stay in
    // p.layers. Giving announced.ssrc a value is also what makes this entry a publication for
    // PublicationOf, MixIn, Control and Forget.
    Track track{connection->id(), item.stream_id, item.track_id, item.audio, SsrcLayer{}, {}};
    track.announced.ssrc = FreshSsrc();
    if (!item.audio) track.announced.rtx = FreshSsrc();
    // Our FEC's stream beside it, for the subscriptions that take our FEC.
    if (!item.audio && host_.session.our_fec) track.announced.fec = FreshSsrc();
    // Layers: each decoded into a hub of its own, for the subscriptions
    // that ask for its size.
    if (!item.audio && item.layers.size() > 1) {
      for (size_t i = 0; i < item.layers.size(); ++i) {
        // The hub index follows the order in which the publisher listed its layers, not their
        // size; layer_hubs[0] is therefore the same hub as p.hub.
        p.layer_hubs.push_back(LayerHubOf(item.stream_id, i));
        auto size = item.sizes.find(item.layers[i].ssrc);
        const LayerSize announced =
            size == item.sizes.end() ? LayerSize{} : LayerSize{size->second.first, size->second.second};
        track.layers.push_back({announced, p.layer_hubs.back()});
      }
      // Orders the layers by area, smallest first: 320x180 (57600) comes before 1280x720 (921600),
      // and equal areas keep the publisher's order. The product is taken in 64 bits because two
      // large announced sides could overflow an int. Each hub moves together with its size, so
      // p.layer_hubs keeps its own order.
      std::stable_sort(track.layers.begin(), track.layers.end(), [](const Track::Feed& a, const Track::Feed& b) {
        return static_cast<int64_t>(a.size.width) * a.size.height < static_cast<int64_t>(b.size.width) * b.size.height;
      });
    }
    tracks_[p.session] = track;
    // Must follow the insertion into tracks_, because MixIn looks the session up there and does
    // nothing for an unknown one.
    for (auto& [id, mix] : mixes_) MixIn(p.session, mix);
    entries.append(DetailEntry(p.session, 0, "ok", kind, item.track_id));
    Json::Value a(Json::objectValue);
    a["session"] = p.session;
    a["stream"] = p.stream_id;
    a["track"] = p.track_id;
    a["kind"] = kind;
    a["ssrcGroup"] = GroupOf(track.announced, item.audio);
    announcement["published"].append(a);
    // Moved last, since the entry and the announcement above still read from `p`.
    accepted.push_back(std::move(p));
  }
  // With nothing accepted there is nothing to negotiate, so the answer goes out directly, with an
  // empty "published" list.
  if (accepted.empty()) return Ack(rid, knobs, entries, announcement);
  // The audio sessions are collected now because `accepted` is moved away in the next call.
  std::vector<std::string> audio;
  for (const OnePcConnection::Published& p : accepted) {
    if (p.audio) audio.push_back(p.session);
  }
  connection->AddPublished(std::move(accepted), [this, rid, knobs, entries, announcement,
                                                 audio](const std::string& error) {
    if (!error.empty()) return Error(rid, "renegotiation failed: " + error, knobs.delay_ack_ms);
    Ack(rid, knobs, entries, announcement);
    // Runs after the acknowledgement, and only if the renegotiation succeeded. Mixes that are not
    // selective were already fed by MixIn.
    ForwardToSelectiveMixes(audio);
  });
}

// Finds for each item a hub to send from and an ssrc to send on, and refuses the item if either is
// missing. A subscription is stored in tracks_ with its announced ssrc left at 0, which is how it
// differs from a publication.
void OnePcServer::Subscribe(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs) {
  auto connection = Find(m, false);
  if (!connection) return Error(rid, "unknown downlink connection", knobs.delay_ack_ms);
  // No ssrcs in use are passed here: the clash test further down covers them, together with the
  // rtx and fec ones.
  std::vector<TrackRequest> items = ReadTrackRequests(m["media"], false, {});
  // Audio forwarded selectively: a tone of its own on every announced ssrc.
  const bool selective = m["properties"].isObject() && JsonText(m["properties"], "type") == "selective";
  Json::Value entries(Json::arrayValue);
  std::vector<OnePcConnection::Sent> accepted;
  bool forwards = false;
  // Two senders on one ssrc would make the local description fail.
  std::set<uint32_t> in_use = connection->UsedSsrcs();
  for (const TrackRequest& item : items) {
    const char* kind = item.audio ? "audio" : "video";
    // Knobs may name either the track or the stream. Unlike in Publish, a refusal asked for here
    // wins over an error found in the item, and entries name the stream id as their origin.
    if (knobs.Omits(item.track_id) || knobs.Omits(item.stream_id)) continue;
    const OnePcKnobs::Refusal* refusal = knobs.RefusalOf(item.track_id);
    if (!refusal) refusal = knobs.RefusalOf(item.stream_id);
    if (refusal) {
      entries.append(DetailEntry("", refusal->code, refusal->msg, kind, item.stream_id));
      continue;
    }
    if (!item.error.empty()) {
      entries.append(DetailEntry("", kItemRefused, item.error, kind, item.stream_id));
      continue;
    }
    if (selective && item.audio && mixes_.count(item.stream_id)) {
      const std::string session = "onepc-" + std::to_string(next_session_++);
      // A selective subscription to a mix sends nothing itself: it gets a session but no Sent.
      // What it hears arrives as sibling sessions, one per forwarded publication, which
      // ForwardToSelectiveMixes adds.
      tracks_[session] = Track{connection->id(), item.stream_id, item.track_id, true, SsrcLayer{}, {}};
      selective_mixes_[session] = item.stream_id;
      forwards = true;
      entries.append(DetailEntry(session, 0, "ok", kind, item.stream_id));
      continue;
    }
    if (selective && item.audio && item.description["ssrcGroup"].isArray() && !item.description["ssrcGroup"].empty()) {
      // Adds the entry itself, whether the item is accepted or refused. A missing or empty
      // "ssrcGroup" goes the ordinary way below instead.
      SubscribeSelective(connection->id(), item, in_use, entries, accepted);
      continue;
    }
    OnePcConnection::Sent s;
    s.stream_id = item.stream_id;
    s.track_id = item.track_id;
    s.audio = item.audio;
    // The source: a publication's track of that kind (of a layered video,
    // the layer the request's size names), else the synthetic stream of
    // that id.
    const Track* published = PublicationOf(item.stream_id, item.track_id, item.audio);
    // A mix: each subscription hears it through a hub of its own.
    auto mix = published ? mixes_.end() : mixes_.find(item.stream_id);
    if (mix != mixes_.end()) {
      // A mix has audio only; for a video item the null hub leads to "stream not found" just
      // below.
      s.hub = item.audio ? std::make_shared<StreamHub>(item.stream_id + "@" + connection->id()) : nullptr;
    } else if (published) {
      s.hub = LayerHubFor(*published, MemberAt(item.description, {"parameters", "resolution"}));
    } else {
      s.hub = host_.synthetic_hub(item.stream_id);
    }
    if (!s.hub) {
      entries.append(DetailEntry("", kItemRefused, "stream not found", kind, item.stream_id));
      continue;
    }
    // The ssrcs come from the first source that has them: the request's "subSsrcGroup", the ssrcs
    // announced for the publication, the first entry of the description's "ssrcGroup", and for a
    // mix its own ssrc.
    if (!item.layers.empty()) {
      s.layer = item.layers.front();
    } else if (published) {
      s.layer = published->announced;
    } else {
      for (const Json::Value& g : item.description["ssrcGroup"]) {
        s.layer.ssrc = static_cast<uint32_t>(JsonInt(g, "ssrc"));
        s.layer.rtx = static_cast<uint32_t>(JsonInt(g, "rtxSsrc"));
        s.layer.fec = static_cast<uint32_t>(JsonInt(g, "fecSsrc"));
        break;
      }
      if (s.layer.ssrc == 0 && mix != mixes_.end()) s.layer.ssrc = mix->second.ssrc;
    }
    if (s.layer.ssrc == 0) {
      entries.append(DetailEntry("", kItemRefused, "no ssrc to send on", kind, item.stream_id));
      continue;
    }
    // Cleared before the clash test, so partner ssrcs named for audio can neither collide nor be
    // reserved.
    if (s.audio) s.layer.rtx = s.layer.fec = 0;
    std::set<uint32_t> own;
    bool clash = false;
    for (uint32_t ssrc : {s.layer.ssrc, s.layer.rtx, s.layer.fec}) {
      // Tests against the connection and earlier items through in_use, and within the item through
      // `own`: ssrc 5 with rtx 5 clashes because the second insert fails. Zeros mean "none" and
      // are skipped.
      if (ssrc) clash |= in_use.count(ssrc) > 0 || !own.insert(ssrc).second;
    }
    if (clash) {
      entries.append(DetailEntry("", kItemRefused, "duplicate ssrc", kind, item.stream_id));
      continue;
    }
    // Reserved only once the item has passed, so a refused item does not block its ssrcs for a
    // later one.
    in_use.insert(own.begin(), own.end());
    s.session = "onepc-" + std::to_string(next_session_++);
    tracks_[s.session] = Track{connection->id(), item.stream_id, item.track_id, item.audio, SsrcLayer{}, {}};
    if (mix != mixes_.end()) {
      mix->second.mix->AddListener(s.session, owners_[connection->id()].participant, s.hub);
      // Remembers which mix the session listens to, so that Forget can remove the listener again.
      mix_listeners_[s.session] = item.stream_id;
    }
    entries.append(DetailEntry(s.session, 0, "ok", kind, item.stream_id));
    accepted.push_back(std::move(s));
  }
  // The publications forwarded to a new selective mix subscription come in
  // a renegotiation after its answer, as those published later do.
  auto forward = [this, forwards] {
    if (!forwards) return;
    std::vector<std::string> publications;
    for (const auto& [session, t] : tracks_) {
      if (t.audio && t.announced.ssrc != 0) publications.push_back(session);
    }
    // Passing every audio publication again does no harm to older subscriptions: Forwarded skips a
    // pair that already has its sibling session.
    ForwardToSelectiveMixes(publications);
  };
  // Reached when all items were refused or omitted, and also when the only accepted ones were
  // selective mixes, which need no renegotiation yet. The null announcement keeps a third element
  // out of the reply.
  if (accepted.empty()) {
    Ack(rid, knobs, entries, Json::Value());
    return forward();
  }
  connection->AddSent(std::move(accepted), [this, rid, knobs, entries, forward](const std::string& error) {
    if (!error.empty()) return Error(rid, "renegotiation failed: " + error, knobs.delay_ack_ms);
    Ack(rid, knobs, entries, Json::Value());
    forward();
  });
}

// Turns one audio item into one sent tone per listed ssrc, all or nothing: every ssrc is checked
// before a session is made, so a group with one zero or repeated ssrc is refused whole and
// reserves nothing.
void OnePcServer::SubscribeSelective(const std::string& connection,
                                     const TrackRequest& item,
                                     std::set<uint32_t>& in_use,
                                     Json::Value& entries,
                                     std::vector<OnePcConnection::Sent>& accepted) {
  // The stream must exist: a publication or a synthetic stream.
  if (!hubs_.count(item.stream_id) && !host_.synthetic_hub(item.stream_id)) {
    entries.append(DetailEntry("", kItemRefused, "stream not found", "audio", item.stream_id));
    return;
  }
  std::vector<uint32_t> ssrcs;
  for (const Json::Value& g : item.description["ssrcGroup"]) ssrcs.push_back(static_cast<uint32_t>(JsonInt(g, "ssrc")));
  std::set<uint32_t> own;
  for (uint32_t ssrc : ssrcs) {
    if (ssrc == 0 || in_use.count(ssrc) || !own.insert(ssrc).second) {
      entries.append(DetailEntry("", kItemRefused, ssrc == 0 ? "no ssrc to send on" : "duplicate ssrc", "audio",
                                 item.stream_id));
      return;
    }
  }
  in_use.insert(own.begin(), own.end());
  const std::string session = "onepc-" + std::to_string(next_session_++);
  for (size_t i = 0; i < ssrcs.size(); ++i) {
    OnePcConnection::Sent s;
    // The first tone has the plain session id, the only one the client is told. The others append
    // kSelectiveSibling and their index, which lets WithSiblings find them from the first.
    s.session = i == 0 ? session : session + kSelectiveSibling + std::to_string(i);
    s.stream_id = item.stream_id;
    s.track_id = item.track_id + kSelectiveSibling + std::to_string(i);
    s.audio = true;
    s.layer.ssrc = ssrcs[i];
    SelectiveTone& tone = selective_tones_[s.session];
    // The hub is made before the feeder, which receives it as a raw pointer; keeping both in one
    // entry of selective_tones_ ties them to the session. Forget ends the tone by erasing that
    // entry.
    tone.hub = std::make_shared<StreamHub>(s.session);
    tone.tone_hz = SelectiveToneHz(i);
    tone.feeder = std::make_unique<ToneFeeder>(tone.hub.get(), tone.tone_hz, kSelectiveToneAmplitude);
    s.hub = tone.hub;
    tracks_[s.session] = Track{connection, item.stream_id, s.track_id, true, SsrcLayer{}, {}};
    accepted.push_back(std::move(s));
  }
  entries.append(DetailEntry(session, 0, "ok", "audio", item.stream_id));
}

// Decides whether one publication goes to one selective mix subscription, and describes what to
// send if so. It changes neither tracks_ nor the connection; the caller records the result.
// Nothing is returned for a pair already forwarded, an ssrc the connection already uses, another
// channel, or the listener's own participant.
std::optional<OnePcConnection::Sent> OnePcServer::Forwarded(const std::string& subscription,
                                                            const std::string& publication,
                                                            const std::set<uint32_t>& in_use) {
  auto sub = tracks_.find(subscription);
  auto mix_id = selective_mixes_.find(subscription);
  auto pub = tracks_.find(publication);
  if (sub == tracks_.end() || mix_id == selective_mixes_.end() || pub == tracks_.end()) return std::nullopt;
  const Track& t = pub->second;
  const std::string sibling = subscription + kSelectiveSibling + publication;
  if (!t.audio || t.announced.ssrc == 0 || in_use.count(t.announced.ssrc) || tracks_.count(sibling)) {
    return std::nullopt;
  }
  auto mix = mixes_.find(mix_id->second);
  auto source = owners_.find(t.connection);
  auto listener = owners_.find(sub->second.connection);
  if (mix == mixes_.end() || source == owners_.end() || listener == owners_.end()) return std::nullopt;
  // As the mix leaves a listener's own voice out, so does the SFU.
  if (source->second.channel != mix->second.channel || source->second.participant == listener->second.participant) {
    return std::nullopt;
  }
  OnePcConnection::Sent s;
  s.session = sibling;
  s.stream_id = t.stream;
  s.track_id = t.track;
  s.audio = true;
  // Forwarded audio keeps the ssrc announced for the publication, unlike an ordinary mix, which
  // has one ssrc for everybody.
  s.layer.ssrc = t.announced.ssrc;
  s.hub = HubOf(t.stream);
  return s;
}

// Offers the given publications to each selective mix subscription, gathering the new streams so
// that a subscription needs one AddSent at most.
void OnePcServer::ForwardToSelectiveMixes(const std::vector<std::string>& publications) {
  for (const auto& [subscription, mix] : selective_mixes_) {
    auto sub = tracks_.find(subscription);
    if (sub == tracks_.end()) continue;
    auto connection = connections_.find(sub->second.connection);
    if (connection == connections_.end()) continue;
    std::set<uint32_t> in_use = connection->second->UsedSsrcs();
    std::vector<OnePcConnection::Sent> added;
    for (const std::string& publication : publications) {
      std::optional<OnePcConnection::Sent> s = Forwarded(subscription, publication, in_use);
      if (!s) continue;
      // UsedSsrcs was read before this batch, so each addition is noted here to keep the next
      // publication off the same ssrc.
      in_use.insert(s->layer.ssrc);
      tracks_[s->session] = Track{connection->first, s->stream_id, s->track_id, true, SsrcLayer{}, {}};
      added.push_back(std::move(*s));
    }
    if (!added.empty()) connection->second->AddSent(std::move(added), [](const std::string&) {});
  }
}

// Adds the sessions derived from the given ones: the further tones of a selective item and the
// publications forwarded to a selective mix. Ids not found in tracks_ are kept as they are.
std::set<std::string> OnePcServer::WithSiblings(const std::set<std::string>& sessions) const {
  std::set<std::string> all = sessions;
  for (const std::string& session : sessions) {
    const std::string prefix = session + kSelectiveSibling;
    // The table is sorted by session id, so all ids with the prefix stand together: start at the
    // first that is not below it and stop at the first that does not begin with it.
    for (auto it = tracks_.lower_bound(prefix); it != tracks_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      all.insert(it->first);
    }
  }
  return all;
}

// Serves "batch-unpublish" and "batch-unsubscribe" alike, so it accepts a connection of either
// direction and does not use Find.
void OnePcServer::Unpublish(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs) {
  auto it = connections_.find(JsonText(m, "connectionId"));
  if (it == connections_.end()) return Error(rid, "unknown connection", knobs.delay_ack_ms);
  std::shared_ptr<OnePcConnection> connection = it->second;
  Json::Value entries(Json::arrayValue);
  std::set<std::string> removed;
  for (const std::string& session : SessionsOf(m)) {
    auto t = tracks_.find(session);
    // A session belonging to another connection counts as unknown, so a request can only end
    // sessions of the connection it names. For an unknown one the entry says "video" with an empty
    // track id.
    const bool known = t != tracks_.end() && t->second.connection == connection->id();
    const std::string track = known ? t->second.track : std::string();
    const char* kind = known && t->second.audio ? "audio" : "video";
    if (knobs.Omits(session) || (known && knobs.Omits(track))) continue;
    const OnePcKnobs::Refusal* refusal = knobs.RefusalOf(session);
    if (!refusal && known) refusal = knobs.RefusalOf(track);
    if (refusal) {
      entries.append(DetailEntry(session, refusal->code, refusal->msg, kind, track));
    } else if (!known) {
      entries.append(DetailEntry(session, kItemRefused, "unknown session", kind, track));
    } else {
      entries.append(DetailEntry(session, 0, "ok", kind, track));
      removed.insert(session);
    }
  }
  // A selective subscription's other tones go with it.
  removed = WithSiblings(removed);
  Json::Value announcement(Json::objectValue);
  // The tables are cleared before the renegotiation ends, so a second request for the same session
  // is already answered "unknown session". Ended subscriptions are not listed in the result, only
  // publications.
  announcement["unpublished"] = Forget(removed);
  if (removed.empty()) return Ack(rid, knobs, entries, announcement);
  connection->Remove(removed, [this, rid, knobs, entries, announcement](const std::string& error) {
    if (!error.empty()) return Error(rid, "renegotiation failed: " + error, knobs.delay_ack_ms);
    Ack(rid, knobs, entries, announcement);
  });
}

// Takes sessions out of all tables and returns a description of the publications among them, for
// the announcement. It does not stop media for `sessions` themselves: the caller calls Remove or
// Close. Unknown ids are skipped, and an empty set gives an empty array.
Json::Value OnePcServer::Forget(const std::set<std::string>& sessions) {
  Json::Value gone(Json::arrayValue);
  std::set<std::string> streams;
  for (const std::string& session : sessions) {
    auto t = tracks_.find(session);
    if (t == tracks_.end()) continue;
    // What the announcement needs is copied here, before the entry is erased a few lines down.
    if (t->second.announced.ssrc != 0) {
      Json::Value g(Json::objectValue);
      g["session"] = session;
      g["stream"] = t->second.stream;
      g["track"] = t->second.track;
      g["kind"] = t->second.audio ? "audio" : "video";
      gone.append(g);
      streams.insert(t->second.stream);
      announced_ssrcs_.erase(t->second.announced.ssrc);
      announced_ssrcs_.erase(t->second.announced.rtx);
    }
    tracks_.erase(t);
    selective_tones_.erase(session);
    selective_mixes_.erase(session);
    for (auto& [id, mix] : mixes_) mix.mix->RemoveSource(session);
    if (auto l = mix_listeners_.find(session); l != mix_listeners_.end()) {
      if (auto mix = mixes_.find(l->second); mix != mixes_.end()) mix->second.mix->RemoveListener(session);
      mix_listeners_.erase(l);
    }
  }
  // An ended publication is no longer forwarded to selective mix subscribers.
  std::map<std::string, std::set<std::string>> unforwarded;  // by connection
  // Runs after the loop above, so selective subscriptions that ended in the same call are already
  // out of selective_mixes_ and only the remaining ones are visited.
  for (const Json::Value& g : gone) {
    for (const auto& [subscription, mix] : selective_mixes_) {
      auto sibling = tracks_.find(subscription + kSelectiveSibling + g["session"].asString());
      if (sibling == tracks_.end()) continue;
      unforwarded[sibling->second.connection].insert(sibling->first);
      tracks_.erase(sibling);
    }
  }
  for (const auto& [id, siblings] : unforwarded) {
    // Grouped by connection, so each one gets a single Remove however many publications ended. A
    // connection already taken out of connections_, as ClosePc does beforehand, is passed over.
    if (auto c = connections_.find(id); c != connections_.end()) c->second->Remove(siblings, [](const std::string&) {});
  }
  // A publication's hub goes with its last track.
  for (const std::string& stream : streams) {
    bool used = false;
    // Only publications count, not subscriptions. If stream "s" has audio and video and the video
    // ends, the audio still holds the hub.
    for (const auto& [session, t] : tracks_) used |= t.stream == stream && t.announced.ssrc != 0;
    if (used) continue;
    // This drops the table's reference only; whoever else shares the hub keeps it alive.
    // Publishing the same stream id later gets a new hub.
    hubs_.erase(stream);
    // Layer hubs are sorted by stream, then index, so those of one stream are adjacent. The loop
    // advances through the iterator that erase returns, as the erased one is no longer valid.
    for (auto l = layer_hubs_.lower_bound({stream, 0}); l != layer_hubs_.end() && l->first.first == stream;) {
      l = layer_hubs_.erase(l);
    }
  }
  return gone;
}

void OnePcServer::ClosePc(const Json::Value& rid, const Json::Value& m) {
  auto it = connections_.find(JsonText(m, "connectionId"));
  if (it == connections_.end()) return Error(rid, "unknown connection");
  std::set<std::string> sessions;
  // The session ids are copied while the connection still exists; Forget needs them after it is
  // closed and erased.
  for (const std::string& s : it->second->Sessions()) sessions.insert(s);
  it->second->Close();
  connections_.erase(it);
  Json::Value announcement(Json::objectValue);
  announcement["unpublished"] = Forget(sessions);
  // The id is read from the request again because `it` was invalidated by the erase.
  owners_.erase(JsonText(m, "connectionId"));
  Json::Value reply = List("ok");
  reply.append(Json::Value(Json::objectValue));
  reply.append(announcement);
  host_.reply(rid, reply, 0);
}

// Brings the server's sessions in line with the client's: for each connection named in "options",
// sessions absent from its "sessionIds" are ended. With sessions A and B and only A listed, B is
// dropped; an empty or missing list drops them all. Unknown connections are skipped, and those not
// named are left alone.
void OnePcServer::Collate(const Json::Value& rid, const Json::Value& m) {
  Json::Value ack(Json::objectValue);
  ack["streams"] = Json::Value(Json::arrayValue);
  ack["subscriptions"] = Json::Value(Json::arrayValue);
  Json::Value announcement(Json::objectValue);
  announcement["unpublished"] = Json::Value(Json::arrayValue);
  const Json::Value& options = m["options"];
  if (!options.isArray()) return Error(rid, "no options");
  for (const Json::Value& o : options) {
    auto it = connections_.find(JsonText(o, "connectionId"));
    if (it == connections_.end()) continue;
    std::set<std::string> listed;
    for (const Json::Value& s : o["sessionIds"]) {
      if (s.isString()) listed.insert(s.asString());
    }
    std::set<std::string> dropped;
    for (const std::string& s : it->second->Sessions()) {
      if (listed.count(s)) continue;
      dropped.insert(s);
      ack[it->second->uplink() ? "streams" : "subscriptions"].append(s);
    }
    if (dropped.empty()) continue;
    for (const Json::Value& g : Forget(dropped)) announcement["unpublished"].append(g);
    // The reply does not wait for this renegotiation, and its outcome is not reported.
    it->second->Remove(dropped, [](const std::string&) {});
  }
  Json::Value reply = List("ok");
  reply.append(ack);
  reply.append(announcement);
  host_.reply(rid, reply, 0);
}

// Creates a mix under an id that no other mix, hub or synthetic stream uses, as Subscribe looks
// all of them up by the same stream id.
void OnePcServer::AddMix(const Json::Value& rid, const Json::Value& m) {
  const std::string id = JsonText(m, "stream");
  if (id.empty() || mixes_.count(id) || hubs_.count(id) || host_.synthetic_hub(id)) return Error(rid, "bad stream id");
  Mix& mix = mixes_[id];
  mix.channel = JsonText(m, "channel");
  mix.ssrc = FreshSsrc();
  mix.mix = std::make_unique<AudioMix>(id);
  // Picks up what is already there; later publications join through Publish and later external
  // audio through AddExternalAudio. The channel has to be set before this, since MixIn compares
  // it.
  for (const auto& [session, track] : tracks_) MixIn(session, mix);
  for (const auto& [stream, e] : external_audio_) {
    if (e.channel == mix.channel) mix.mix->AddSource(stream, e.participant, e.hub);
  }
  Json::Value ack(Json::objectValue);
  ack["ssrc"] = static_cast<Json::UInt64>(mix.ssrc);
  Json::Value reply = List("ok");
  reply.append(ack);
  host_.reply(rid, reply, 0);
}

// Feeds the audio to the existing mixes of the channel and remembers it for mixes made later. The
// hub is moved into the table only after the loop, which still hands it to each mix.
void OnePcServer::AddExternalAudio(const std::string& stream, const std::string& channel,
                                   const std::string& participant, std::shared_ptr<StreamHub> hub) {
  for (auto& [id, mix] : mixes_) {
    if (mix.channel == channel) mix.mix->AddSource(stream, participant, hub);
  }
  external_audio_[stream] = ExternalAudio{channel, participant, std::move(hub)};
}

void OnePcServer::RemoveExternalAudio(const std::string& stream) {
  if (!external_audio_.erase(stream)) return;
  for (auto& [id, mix] : mixes_) mix.mix->RemoveSource(stream);
}

// Adds a publication to a mix if it is audio and its connection's owner is in the mix's channel.
// Video, subscriptions and unknown sessions are ignored, so callers may pass any session.
void OnePcServer::MixIn(const std::string& session, Mix& mix) {
  auto t = tracks_.find(session);
  if (t == tracks_.end() || !t->second.audio || t->second.announced.ssrc == 0) return;
  const Owner& owner = owners_[t->second.connection];
  if (mix.channel == owner.channel) mix.mix->AddSource(session, owner.participant, HubOf(t->second.stream));
}

// Expects a session that is in tracks_, which Handle has checked; the lookup with [] would
// otherwise insert an empty track.
void OnePcServer::Control(const Json::Value& rid, const std::string& op, const Json::Value& m) {
  const std::string session = JsonText(m, "session");
  const Track& track = tracks_[session];
  auto it = connections_.find(track.connection);
  const bool publication = track.announced.ssrc != 0;
  // "stream-control" fits publications only and "subscription-control" subscriptions only; a
  // mismatch is answered like an unknown session.
  if (it == connections_.end() || publication != (op == "stream-control")) return Error(rid, "unknown session");
  const std::string operation = JsonText(m, "operation");
  if (operation == "update" && !publication) {
    // A layered video moves to the layer the new size names; one naming no
    // size (a frame rate or bitrate update) and any other subscription stay.
    const Json::Value& resolution = MemberAt(m, {"data", "video", "parameters", "resolution"});
    // Both sides must be whole numbers: a width without a height, or a width of 640.5, leaves the
    // layer as it is.
    const bool sized = resolution.isObject() && resolution["width"].isInt64() && resolution["height"].isInt64();
    // Null for audio, for a request without a size and when the publication is gone; the request
    // is then answered "ok" without moving anything.
    const Track* published = track.audio || !sized ? nullptr : PublicationOf(track.stream, track.track, false);
    if (published && !it->second->MoveSent(session, LayerHubFor(*published, resolution))) {
      return Error(rid, "unknown session");
    }
    return host_.reply(rid, List("ok"), 0);
  }
  const std::string kinds = JsonText(m, "data", "av");
  // An "update" of a publication also ends up here and is refused as unsupported.
  if ((operation != "pause" && operation != "play") || (kinds != "audio" && kinds != "video" && kinds != "av")) {
    return Error(rid, "unsupported control " + operation + "/" + kinds);
  }
  if (!it->second->Control(session, operation == "pause", kinds)) return Error(rid, "unknown session");
  host_.reply(rid, List("ok"), 0);
}

// Sends the answer of a batch request. The knobs act in order: a malformed envelope is made from
// the good one, an unknown shape leaves the good one in place, and a whole `ack` replaces either.
// The announcement is not affected by them.
void OnePcServer::Ack(const Json::Value& rid, const OnePcKnobs& knobs, const Json::Value& entries,
                      const Json::Value& announcement) {
  Json::Value ack = Envelope(entries);
  if (!knobs.envelope.empty()) {
    Json::Value bad = MalformedEnvelope(knobs.envelope, ack);
    if (!bad.isNull()) ack = bad;
  }
  if (!knobs.ack.isNull()) ack = knobs.ack;
  Json::Value reply = List("ok");
  reply.append(ack);
  if (!announcement.isNull()) reply.append(announcement);
  host_.reply(rid, reply, knobs.delay_ack_ms);
}

void OnePcServer::CloseAll() {
  // The mixes stop feeding their listeners first.
  mixes_.clear();
  mix_listeners_.clear();
  // The connections close while hubs_, layer_hubs_ and the tones still hold their hubs; those
  // tables are emptied afterwards.
  for (auto& [id, connection] : connections_) connection->Close();
  connections_.clear();
  tracks_.clear();
  hubs_.clear();
  layer_hubs_.clear();
  selective_tones_.clear();
  selective_mixes_.clear();
  owners_.clear();
  // The engines made ahead for the connections use the network thread.
  if (host_.session.network) ConnectionEngine::DropSpares(host_.session.network);
}

std::vector<std::string> OnePcServer::Connections() const {
  std::vector<std::string> ids;
  for (const auto& [id, c] : connections_) ids.push_back(id);
  return ids;
}

// Describes each uplink with the stream ids of its audio tracks. There is one id per track, so a
// stream with two audio tracks is listed twice, and an uplink without audio has an empty list.
std::vector<OnePcServer::Uplink> OnePcServer::Uplinks() const {
  std::vector<Uplink> out;
  for (const auto& [id, c] : connections_) {
    if (!c->uplink()) continue;
    Uplink u{id, {}, c->Pc(), c->DecodedOnArrival()};
    for (const auto& [session, t] : tracks_) {
      if (t.connection == id && t.audio) u.streams.push_back(t.stream);
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace vela::media_server
