// The media server's one-connection mode: the requests of the one-connection
// conference channel, each answered by one reply line {"rid", "reply":
// ["ok", acknowledgement, announcement?] | ["error", text]} (the fixture
// hands the client the first two, the announcement is its own):
//   {"op":"create-peer-connection", "connectionId", "direction": "in" | "out",
//        "sdpOffer", "options"} -> ack {"connectionId", "sdpAnswer"} once the
//        server's candidates are gathered; then the event {"ev":"progress",
//        "connection", "id", "status":"ready"} when the connection is up. A
//        known connection id starts over on a new peer connection.
//   {"op":"batch-publish", "connectionId", "media": {"audio", "video"}} -> ack
//        {"globalStatus", "detailStatus": [{"id": session, "msg", "code",
//        "origin": {"type", "id": track id}}]} once the tracks' receive
//        streams are in place; announcement {"published": [{"session",
//        "stream", "track", "kind", "ssrcGroup": [{"ssrc", "rtxSsrc"}]}]}
//        (the ssrcs the server sends that track on to subscribers)
//   {"op":"batch-unpublish" | "batch-unsubscribe", "connectionId", "audio":
//        [session], "video": [session]} -> ack with one entry per session;
//        announcement {"unpublished": [{"session", "stream", "track", "kind"}]}
//   {"op":"batch-subscribe", "connectionId", "media": {"audio": [{"from",
//        "trackId", "ssrcGroup"}], "video": [{..., "subSsrcGroup"}]}} -> ack
//        entries with "origin" {"type", "id": stream id}; each track is sent
//        on "subSsrcGroup", else on the ssrcs announced for it, else on the
//        request's first "ssrcGroup"; its media comes from the published
//        track or from the synthetic stream of that id; a video track
//        published in several layers from the layer its "parameters":
//        {"resolution"} names (ChooseLayer, stream_hub.h). With "properties":
//        {"type": "selective"} (audio forwarded selectively) an audio entry
//        is sent on every ssrc of its "ssrcGroup", each its own tone
//        (SelectiveToneHz(i) for the i-th), under one session; a selective
//        audio entry of a conference mix is the server forwarding as an
//        SFU: every audio publication of the mix's channel but the
//        subscriber's own is sent on the ssrc announced for it, those
//        published later too, under "<session>#<publication session>"
//   {"op":"close-peer-connection", "connectionId"} -> ["ok", {}, announcement]
//   {"op":"collate", "options": [{"connectionId", "direction", "sessionIds"}]}
//        -> ack {"streams": [session], "subscriptions": [session]}: what was
//        dropped for not being listed
//   {"op":"stream-control" | "subscription-control", "session", "operation":
//        "pause" | "play", "data"} of a one-connection session (a
//        publication paused on every layer); "subscription-control"
//        "update" with "data": {"video": {"parameters": {"resolution"}}}
//        moves a layered video subscription to the layer that size names
//        (an update without one leaves it where it is)
//   {"op":"stats", "connection", "tone": bool} -> OnePcConnection::Stats
//        (with "tone" false the counts only, no tone reading: StatsDepth)
//   {"op":"synthetic", "stream", "mix": true, "channel"} -> ack {"ssrc"}: a
//        conference mix (AudioMix) of every audio publication on the
//        connections of "channel", audio only; each audio subscription of it
//        hears the mix without its own participant's publications, on the
//        request's first "ssrcGroup" ssrc, else on the acknowledged one.
//        {"op":"remove-synthetic", "stream"} ends it.
// "create-peer-connection" may name the connection's "participant" and
// "channel" (the fixture's); the mixes read them.
// Misbehaviour: a request's own "knob" member, else the next "knob" queued
// for its op name (OnePcKnobs in onepc_messages.h).
//
// Threads: the server's control thread only.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/media_server/audio_mix.h"
#include "testing/media_server/media_session.h"
#include "testing/media_server/onepc_messages.h"
#include "testing/media_server/onepc_session.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

// The tone of the i-th announced audio ssrc of a selective subscription:
// 300 Hz apart from 400 Hz on, so that neighbours never blur together.
inline constexpr int SelectiveToneHz(size_t index) { return 400 + 300 * static_cast<int>(index % 24); }
inline constexpr double kSelectiveToneAmplitude = 0.3;
inline constexpr char kSelectiveSibling[] = "#";

class OnePcServer {
 public:
  struct Host {
    SessionHost session;
    // One reply line: `reply` is the list, sent after `delay_ms`.
    std::function<void(const Json::Value& rid, const Json::Value& reply, int delay_ms)> reply;
    // The next queued knob for `op` (null when none).
    std::function<Json::Value(const std::string& op)> take_knob;
    // A synthetic stream's hub (null when none).
    std::function<std::shared_ptr<StreamHub>(const std::string& stream)> synthetic_hub;
    std::function<int()> next_owner;
  };

  explicit OnePcServer(Host host) : host_(std::move(host)) {}
  ~OnePcServer() { CloseAll(); }

  // True when `m` is a request of this mode (and handled).
  bool Handle(const std::string& op, const Json::Value& rid, const Json::Value& m);
  void CloseAll();
  std::vector<std::string> Connections() const;
  // The peer connection of each uplink connection, by connection id, with
  // the streams it publishes.
  struct Uplink {
    std::string connection;
    std::vector<std::string> streams;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    int64_t decoded_on_arrival = 0;
  };
  std::vector<Uplink> Uplinks() const;
  // A stream fed from outside (a WHIP peer) as the audio of `participant` in
  // `channel`: it joins that channel's conference mixes, now and later,
  // until removed.
  void AddExternalAudio(const std::string& stream, const std::string& channel, const std::string& participant,
                        std::shared_ptr<StreamHub> hub);
  void RemoveExternalAudio(const std::string& stream);
  // The hub of the published stream `stream` (null when none).
  std::shared_ptr<StreamHub> PublishedHub(const std::string& stream) const {
    auto it = hubs_.find(stream);
    return it == hubs_.end() ? nullptr : it->second;
  }
  // Every published stream's hub, by stream id.
  const std::map<std::string, std::shared_ptr<StreamHub>>& PublishedHubs() const { return hubs_; }

 private:
  struct Track {
    std::string connection;
    std::string stream;
    std::string track;
    bool audio = false;
    SsrcLayer announced;  // publications: the ssrcs subscribers get
    // A video publication of several layers: each layer's announced size
    // and hub, ascending by size.
    struct Feed {
      LayerSize size;
      std::shared_ptr<StreamHub> hub;
    };
    std::vector<Feed> layers;
  };

  void Create(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs);
  void Publish(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs);
  void Subscribe(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs);
  void Unpublish(const Json::Value& rid, const Json::Value& m, const OnePcKnobs& knobs);
  void ClosePc(const Json::Value& rid, const Json::Value& m);
  // One sender per announced audio ssrc of `item` (refused whole when one
  // is 0 or in use), the first under the entry's session, the others under
  // "<session>#<i>".
  void SubscribeSelective(const std::string& connection,
                          const TrackRequest& item,
                          std::set<uint32_t>& in_use,
                          Json::Value& entries,
                          std::vector<OnePcConnection::Sent>& accepted);
  // The sender of publication `publication` on selective mix subscription
  // `subscription` (nullopt when the publication is the subscriber's own,
  // of another channel, not audio, or its ssrc is in use there).
  std::optional<OnePcConnection::Sent> Forwarded(const std::string& subscription,
                                                 const std::string& publication,
                                                 const std::set<uint32_t>& in_use);
  // Audio publications reach every selective mix subscription of their
  // channel that does not have them yet.
  void ForwardToSelectiveMixes(const std::vector<std::string>& publications);
  // `sessions` with the selective siblings of each.
  std::set<std::string> WithSiblings(const std::set<std::string>& sessions) const;
  void Collate(const Json::Value& rid, const Json::Value& m);
  void AddMix(const Json::Value& rid, const Json::Value& m);
  struct Mix;
  // The audio publication of `session` joins `mix` when its connection is
  // of the mix's channel.
  void MixIn(const std::string& session, Mix& mix);
  void Control(const Json::Value& rid, const std::string& op, const Json::Value& m);
  // The published track a subscription of `stream`/`track` sends, if any.
  const Track* PublicationOf(const std::string& stream, const std::string& track, bool audio) const;
  // The hub a video subscription to `published` asking for `resolution`
  // ({"width", "height"}, any value) sends from.
  std::shared_ptr<StreamHub> LayerHubFor(const Track& published, const Json::Value& resolution);

  // The batch answer as `knobs` shape it.
  void Ack(const Json::Value& rid, const OnePcKnobs& knobs, const Json::Value& entries, const Json::Value& announcement);
  void Error(const Json::Value& rid, const std::string& text, int delay_ms = 0);
  std::shared_ptr<OnePcConnection> Find(const Json::Value& m, bool uplink) const;
  // Forgets `sessions` (their tracks and, for the last track of a
  // publication, its hub); the announcement entries of the publications.
  Json::Value Forget(const std::set<std::string>& sessions);
  std::shared_ptr<StreamHub> HubOf(const std::string& stream);
  // The hub of layer `index` (in publish order) of `stream`'s video: the
  // stream's own for the first; they go with the stream's.
  std::shared_ptr<StreamHub> LayerHubOf(const std::string& stream, size_t index);
  uint32_t FreshSsrc();

  Host host_;
  std::map<std::string, std::shared_ptr<OnePcConnection>> connections_;
  std::map<std::string, Track> tracks_;                       // by session
  std::map<std::string, std::shared_ptr<StreamHub>> hubs_;    // publications' hubs by stream id
  std::map<std::pair<std::string, size_t>, std::shared_ptr<StreamHub>> layer_hubs_;  // by stream id, layer index > 0
  std::set<uint32_t> announced_ssrcs_;
  // The tones of selective subscriptions, by session (the feeder stops
  // before its hub goes).
  struct SelectiveTone {
    std::shared_ptr<StreamHub> hub;
    int tone_hz = 0;
    std::unique_ptr<ToneFeeder> feeder;
  };
  std::map<std::string, SelectiveTone> selective_tones_;
  // Who a connection belongs to, as "create-peer-connection" named it.
  struct Owner {
    std::string participant;
    std::string channel;
  };
  std::map<std::string, Owner> owners_;  // by connection id
  struct Mix {
    std::string channel;
    uint32_t ssrc = 0;
    std::unique_ptr<AudioMix> mix;
  };
  std::map<std::string, Mix> mixes_;                 // by stream id
  struct ExternalAudio {
    std::string channel;
    std::string participant;
    std::shared_ptr<StreamHub> hub;
  };
  std::map<std::string, ExternalAudio> external_audio_;  // by stream id
  std::map<std::string, std::string> mix_listeners_;  // subscription session -> mix stream id
  // Selective subscriptions of mixes: subscription session -> mix stream id.
  std::map<std::string, std::string> selective_mixes_;
  std::mt19937 random_{std::random_device{}()};
  int next_session_ = 1;
};

}  // namespace vela::media_server
