// The media server's reading and writing of the one-connection requests:
// the track descriptions of "batch-publish" and "batch-subscribe" with their
// ssrcs checked, the receive parameters (one cricket::StreamParams per
// layer ssrc) they become, the batch acknowledgement envelope and its
// deliberately malformed shapes, and the per-request misbehaviour.
//
// Threads: pure functions and plain values; any thread.
#pragma once

#include <json/json.h>

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/base/stream_params.h"

namespace cricket {
class SessionDescription;
}  // namespace cricket

namespace vela::media_server {

// Misbehaviour asked for one one-connection request.
struct OnePcKnobs {
  struct Refusal {
    int64_t code = 1;
    std::string msg = "refused";
  };
  // Any request.
  std::string failure;      // the request fails with this text ("timeout", "RoomBusy", ...)
  int delay_ack_ms = 0;     // the answer waits this long (past the client's time-out)
  bool drop_ack = false;    // no answer at all
  Json::Value ack;          // not null: the whole acknowledgement is this value
  std::string envelope;     // a malformed batch envelope (MalformedEnvelope)
  // "create-peer-connection".
  bool drop_ready = false;  // no "ready"
  int delay_ready_ms = 0;   // "ready" waits this long after the connection is up
  std::string ready_id;     // "ready" names this connection id
  std::string ack_connection_id;  // the acknowledgement's "connectionId"
  Json::Value sdp_answer;   // not null: the acknowledgement's "sdpAnswer" is this value
  bool bad_sdp = false;     // the answer does not parse
  // Batch requests, by track id ("*": every item).
  std::map<std::string, Refusal> refuse;
  std::set<std::string> omit;  // items left out of the acknowledgement

  // From {"failure", "delay_ack_ms", "drop_ack", "ack", "envelope",
  // "drop_ready", "delay_ready_ms", "ready_id", "ack_connection_id",
  // "sdp_answer", "bad_sdp", "refuse": [{"track", "code", "msg"}],
  // "omit": [track id]}; unknown or mistyped members are ignored.
  static OnePcKnobs FromJson(const Json::Value& knob);
  const Refusal* RefusalOf(const std::string& track_id) const;
  bool Omits(const std::string& track_id) const { return omit.count(track_id) || omit.count("*"); }
};

// One layer of a track: its primary ssrc and partners (0: none).
struct SsrcLayer {
  uint32_t ssrc = 0;
  uint32_t rtx = 0;
  uint32_t fec = 0;
  bool operator==(const SsrcLayer&) const = default;
};

// One track description of a batch request.
struct TrackRequest {
  bool audio = false;
  std::string track_id;   // "trackId"
  std::string stream_id;  // "msid" (publish) or "from" (subscribe)
  std::vector<SsrcLayer> layers;  // publish: "uplinkSsrcGroup"; subscribe: "subSsrcGroup" (at most one)
  // Publish: the size each layer ssrc announces in "ssrcParameters".
  std::map<uint32_t, std::pair<int, int>> sizes;
  Json::Value description;  // the description as sent
  std::string error;        // not empty: the item is refused with this text
};

// The items of "media": {"audio": [...], "video": [...]} of a batch-publish
// (`publish`) or batch-subscribe request, audio first, each in array order.
// An item is refused (its `error` set) when its track id or stream id is
// missing, or (publish) a layer ssrc is absent, 0, above 2^32-1, repeated in
// the request or in `in_use`, or an audio item names more than one layer;
// a video item keeps at most kMaxLayers layers.
inline constexpr size_t kMaxLayers = 4;
inline constexpr size_t kMaxBatchItems = 512;
std::vector<TrackRequest> ReadTrackRequests(const Json::Value& media, bool publish, const std::set<uint32_t>& in_use);

// The receive (or send) parameters of one layer: ssrc, the FID and FEC-FR
// partners of video (audio keeps its primary ssrc only), stream id, cname.
cricket::StreamParams LayerParams(const std::string& id, const std::string& stream_id, const SsrcLayer& layer,
                                  bool audio);

// Puts `params` into the first audio and video sections of `description`,
// after dropping any stream there that shares an ssrc or an id with them.
void ReplaceStreams(cricket::SessionDescription* description, const std::vector<cricket::StreamParams>& audio,
                    const std::vector<cricket::StreamParams>& video);

// {"id", "msg", "code", "origin": {"type", "id"}} of one batch item.
Json::Value DetailEntry(const std::string& id, int64_t code, const std::string& msg, const std::string& origin_type,
                        const std::string& origin_id);
// {"globalStatus": "ok", "detailStatus": entries}.
Json::Value Envelope(const Json::Value& entries);
// `good` broken as `shape` says: "array", "string", "no_global",
// "global_number", "no_detail", "detail_object", "bad_entries" (a
// fractional "code", numeric "id", no "origin", "origin" a string, in turn). Null for an unknown
// shape.
Json::Value MalformedEnvelope(const std::string& shape, const Json::Value& good);

}  // namespace vela::media_server
