// The loopback media server of the conference test bed (multi-connection
// mode): one Unified Plan answerer per publication and per subscription,
// publications forwarded to their subscribers (decoded and encoded again),
// scripted synthetic streams (the counter camera and a tone), pause and play
// per kind, and per-request misbehaviour. The conference fixture
// (testing/signal_fixture/conference_server.js) talks to it in JSON lines.
//
// Requests carry "rid" and get one {"rid", "reply": ["ok", payload?] |
// ["error", text]}:
//   {"op":"publish", "session", "media": {"audio": bool, "video": bool}}
//   {"op":"subscribe", "session", "stream", "audio": bool, "video": bool,
//                 "properties": {"type": "selective"}?, "resolution": {"width",
//                 "height"}?}: a selective-audio subscription's answer signals
//                 no audio SSRC (its audio arrives as an unsignalled stream, as
//                 from the conference server); a layered stream sends the
//                 layer the resolution names (ChooseLayer, stream_hub.h)
//   {"op":"soac", "session", "signaling": {"type":"offer", "sdp"} |
//                 {"type":"candidate", "candidate": {"sdpMid", "sdpMLineIndex", "candidate"}}}
//   {"op":"unpublish" | "unsubscribe" | "close", "session"}
//   {"op":"drop-connection", "session"}: the session's peer connection closes,
//                 the session stays and its client is told nothing (a
//                 server-side fault); "already closed" the second time
//   {"op":"stream-control" | "subscription-control", "session",
//                 "operation": "pause" | "play", "data": "audio" | "video" | "av"};
//                 a subscription's {"operation": "update", "resolution"} moves it
//                 to that layer of a layered stream
//   {"op":"set-stream-properties", "session", "data"}
//   {"op":"knob", "on": "publish" | "subscribe" | "*", "times": n (1), "knob": {...}}
//                 (SessionKnobs::FromJson lists the members); {"op":"clear-knobs"}
//   {"op":"synthetic", "stream", "tone_hz", "width", "height", "fps", "layers":
//                 [{"width", "height"}]?, "video": bool?}: a counter camera (at
//                 each of up to 4 layer sizes when layered; none with "video"
//                 false) and a tone; {"op":"remove-synthetic", "stream"}
//   {"op":"external-stream", "stream", "channel"?, "participant"?} -> ok when a
//                 WHIP peer publishes that stream (whip_endpoint.h); with
//                 "channel" its audio joins that channel's conference mixes
//                 as the participant's; its sessions answer "stats" too
//   {"op":"stats", "session", "restart_gap": bool, "tone": bool} -> session
//                 figures (the longest video stall measured afresh after them
//                 when asked; a subscription's "updates" and, on a layered
//                 stream, its "layer" {"width", "height"}; with "tone" false
//                 the counts only, no tone reading: StatsDepth);
//                 {"op":"stats", "sessions": [session], "tone", "restart_gap"}
//                 -> {"sessions": {session: figures}, "unknown": [session]};
//                 {"op":"stats"} -> the server's
//                 ("recording", "playing", "sessions", "streams", "udp_port",
//                 "whip_port")
//   {"op":"audio-onsets"} -> {"streams": {stream: [[steady ns, system ms]...]}}:
//                 each publication's and synthetic stream's latest onsets of
//                 tone bursts in its decoded audio (AudioTail::Onsets)
// The one-connection requests ("create-peer-connection", the batch requests,
// "close-peer-connection", "collate", and controls and "stats" of their
// sessions and connections) are listed in onepc_server.h; "knob" takes their
// op names as "on" ("*" knobs are the requests' above only).
// Events: {"ev":"progress", "session", "status": "soac" | "ready" | "error", "data"},
//   {"ev":"live", "session", "kind"} (connected the first time), {"ev":"state",
//   "session", "state"}, {"ev":"answer_dropped", "session"}.
//
// Threads: Handle may be called from any thread; everything runs in arrival
// order on the server's control thread, and `emit` is called there.
#pragma once

#include <json/json.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace vela::media_server {

struct MediaServerOptions {
  // >= 0: every peer connection shares this UDP port (0: any free one);
  // < 0: each peer connection gathers on its own port.
  int udp_port = -1;
  // > 0: the answers' candidates give this port instead of the shared one
  // (a relay that forwards to it).
  int announce_port = 0;
  // >= 0: the WHIP/WHEP endpoint for tests (whip_endpoint.h) listens on
  // 127.0.0.1 at this TCP port (0: any free one); < 0: none.
  int whip_port = -1;
  // Publications' encoded frames go unchanged to subscribers whose senders
  // use their codec (forward_frames.h); false: every leg is decoded and
  // encoded anew.
  bool forward = false;
  // Publications' audio reaches their hubs decoded as it arrives, not
  // through the receive streams' jitter buffers (arrival_audio.h): a burst
  // takes one fixed way through the server, alike for every publisher.
  bool audio_on_arrival = false;
  // The engine takes FlexFEC-03 and the answerers accept our Reed-Solomon
  // FEC ("reed-solomon-fec") where an offer names it beside "flexfec-03": a
  // publication's RsFEC streams rebuild its lost packets, a subscription's
  // sender makes them. In the one-connection mode too: each published
  // layer's FEC ssrc goes to our receivers, the announced streams carry a FEC
  // ssrc, and each subscription sends under the one the client asks for. A
  // session's or connection's "stats" then hold "our_fec".
  bool our_fec = false;
};

class MediaServer {
 public:
  using Emit = std::function<void(const Json::Value&)>;

  // Null (and `error`) when the media engine or the shared port cannot be
  // set up.
  static std::unique_ptr<MediaServer> Create(const MediaServerOptions& options, Emit emit, std::string* error);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  void Handle(Json::Value message);
  // The shared UDP port, 0 without one.
  uint16_t udp_port() const;
  // The WHIP/WHEP endpoint's TCP port, 0 without one.
  uint16_t whip_port() const;

 private:
  class Impl;
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vela::media_server
