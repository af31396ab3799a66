#include "testing/media_server/onepc_messages.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "pc/session_description.h"
#include "testing/media_server/json_lines.h"

namespace vela::media_server {

namespace {

// An ssrc member: 0 when absent; false when present but not an integer in
// 1..2^32-1 (a partner, not `required`, may be 0: none).
bool ReadSsrc(const Json::Value& object, const char* key, bool required, uint32_t* out) {
  *out = 0;
  const Json::Value& v = object[key];
  if (v.isNull()) return !required;
  if (!v.isIntegral() || v.isBool()) return false;
  if (v.isInt64() && v.asInt64() < (required ? 1 : 0)) return false;
  if (!v.isUInt64() || v.asUInt64() > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(v.asUInt64());
  return true;
}

bool ReadLayer(const Json::Value& group, SsrcLayer* layer) {
  return group.isObject() && ReadSsrc(group, "ssrc", true, &layer->ssrc) && ReadSsrc(group, "rtxSsrc", false, &layer->rtx) &&
         ReadSsrc(group, "fecSsrc", false, &layer->fec);
}

void ReadItem(const Json::Value& d, bool audio, bool publish, std::set<uint32_t>& seen, TrackRequest& item) {
  item.audio = audio;
  item.description = d;
  item.track_id = JsonText(d, "trackId");
  item.stream_id = JsonText(d, publish ? "msid" : "from");
  if (item.track_id.empty()) {
    item.error = "no trackId";
    return;
  }
  if (item.stream_id.empty()) {
    item.error = publish ? "no msid" : "no from";
    return;
  }
  if (!publish) {
    if (d.isMember("subSsrcGroup")) {
      SsrcLayer layer;
      if (!ReadLayer(d["subSsrcGroup"], &layer)) {
        item.error = "bad subSsrcGroup";
        return;
      }
      item.layers.push_back(layer);
    }
    return;
  }
  const Json::Value& groups = d["uplinkSsrcGroup"];
  if (!groups.isArray() || groups.empty()) {
    item.error = "no uplinkSsrcGroup";
    return;
  }
  if (groups.size() > (audio ? 1 : kMaxLayers)) {
    item.error = "too many ssrc groups";
    return;
  }
  std::set<uint32_t> own;
  for (const Json::Value& group : groups) {
    SsrcLayer layer;
    if (!ReadLayer(group, &layer)) {
      item.error = "bad ssrc";
      return;
    }
    // Audio takes its primary ssrc only: its "rtxSsrc" is not checked.
    const std::vector<uint32_t> ssrcs =
        audio ? std::vector<uint32_t>{layer.ssrc} : std::vector<uint32_t>{layer.ssrc, layer.rtx, layer.fec};
    for (uint32_t ssrc : ssrcs) {
      if (ssrc == 0) continue;
      if (seen.count(ssrc) || !own.insert(ssrc).second) {
        item.error = "duplicate ssrc " + std::to_string(ssrc);
        return;
      }
    }
    item.layers.push_back(layer);
  }
  seen.insert(own.begin(), own.end());
  for (const Json::Value& p : d["ssrcParameters"]) {
    if (!p.isObject()) continue;
    const Json::Value& r = p["resolution"];
    uint32_t ssrc = 0;
    if (ReadSsrc(p, "ssrc", true, &ssrc) && r.isObject()) {
      item.sizes[ssrc] = {static_cast<int>(JsonInt(r, "width")), static_cast<int>(JsonInt(r, "height"))};
    }
  }
}

}  // namespace

OnePcKnobs OnePcKnobs::FromJson(const Json::Value& knob) {
  OnePcKnobs k;
  if (!knob.isObject()) return k;
  k.failure = JsonText(knob, "failure");
  k.delay_ack_ms = static_cast<int>(JsonInt(knob, "delay_ack_ms"));
  k.drop_ack = JsonBool(knob, "drop_ack");
  if (knob.isMember("ack")) k.ack = knob["ack"];
  k.envelope = JsonText(knob, "envelope");
  k.drop_ready = JsonBool(knob, "drop_ready");
  k.delay_ready_ms = static_cast<int>(JsonInt(knob, "delay_ready_ms"));
  k.ready_id = JsonText(knob, "ready_id");
  k.ack_connection_id = JsonText(knob, "ack_connection_id");
  if (knob.isMember("sdp_answer")) k.sdp_answer = knob["sdp_answer"];
  k.bad_sdp = JsonBool(knob, "bad_sdp");
  for (const Json::Value& r : knob["refuse"]) {
    if (!r.isObject() || !r["track"].isString()) continue;
    Refusal refusal;
    refusal.code = JsonInt(r, "code", 1);
    refusal.msg = JsonText(r, "msg", "refused");
    k.refuse[r["track"].asString()] = refusal;
  }
  for (const Json::Value& t : knob["omit"]) {
    if (t.isString()) k.omit.insert(t.asString());
  }
  return k;
}

const OnePcKnobs::Refusal* OnePcKnobs::RefusalOf(const std::string& track_id) const {
  auto it = refuse.find(track_id);
  if (it == refuse.end()) it = refuse.find("*");
  return it == refuse.end() ? nullptr : &it->second;
}

std::vector<TrackRequest> ReadTrackRequests(const Json::Value& media, bool publish, const std::set<uint32_t>& in_use) {
  std::vector<TrackRequest> items;
  if (!media.isObject()) return items;
  std::set<uint32_t> seen = in_use;
  for (const bool audio : {true, false}) {
    for (const Json::Value& d : media[audio ? "audio" : "video"]) {
      if (items.size() >= kMaxBatchItems) return items;
      TrackRequest item;
      if (!d.isObject()) {
        item.audio = audio;
        item.error = "not a track description";
      } else {
        ReadItem(d, audio, publish, seen, item);
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

cricket::StreamParams LayerParams(const std::string& id, const std::string& stream_id, const SsrcLayer& layer,
                                  bool audio) {
  cricket::StreamParams params;
  params.id = id;
  params.set_stream_ids({stream_id});
  params.cname = "ms-" + stream_id;
  params.ssrcs.push_back(layer.ssrc);
  if (!audio && layer.rtx) params.AddFidSsrc(layer.ssrc, layer.rtx);
  if (!audio && layer.fec) params.AddFecFrSsrc(layer.ssrc, layer.fec);
  return params;
}

void ReplaceStreams(cricket::SessionDescription* description, const std::vector<cricket::StreamParams>& audio,
                    const std::vector<cricket::StreamParams>& video) {
  bool audio_done = false, video_done = false;
  for (cricket::ContentInfo& content : description->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    const bool is_audio = media->type() == cricket::MEDIA_TYPE_AUDIO;
    const bool is_video = media->type() == cricket::MEDIA_TYPE_VIDEO;
    if ((is_audio && audio_done) || (is_video && video_done) || (!is_audio && !is_video)) continue;
    const std::vector<cricket::StreamParams>& ours = is_audio ? audio : video;
    (is_audio ? audio_done : video_done) = true;
    cricket::StreamParamsVec kept;
    for (const cricket::StreamParams& s : media->streams()) {
      const bool clash = std::any_of(ours.begin(), ours.end(), [&](const cricket::StreamParams& o) {
        if (o.id == s.id) return true;
        return std::any_of(o.ssrcs.begin(), o.ssrcs.end(), [&](uint32_t ssrc) { return s.has_ssrc(ssrc); });
      });
      if (!clash) kept.push_back(s);
    }
    kept.insert(kept.end(), ours.begin(), ours.end());
    media->mutable_streams() = std::move(kept);
  }
}

Json::Value DetailEntry(const std::string& id, int64_t code, const std::string& msg, const std::string& origin_type,
                        const std::string& origin_id) {
  Json::Value e(Json::objectValue);
  e["id"] = id;
  e["msg"] = msg;
  e["code"] = static_cast<Json::Int64>(code);
  Json::Value origin(Json::objectValue);
  origin["type"] = origin_type;
  origin["id"] = origin_id;
  e["origin"] = origin;
  return e;
}

Json::Value Envelope(const Json::Value& entries) {
  Json::Value ack(Json::objectValue);
  ack["globalStatus"] = "ok";
  ack["detailStatus"] = entries.isArray() ? entries : Json::Value(Json::arrayValue);
  return ack;
}

Json::Value MalformedEnvelope(const std::string& shape, const Json::Value& good) {
  Json::Value bad = good;
  if (shape == "array") {
    Json::Value list(Json::arrayValue);
    list.append(good);
    return list;
  }
  if (shape == "string") return Json::Value("ok");
  if (shape == "no_global") {
    bad.removeMember("globalStatus");
  } else if (shape == "global_number") {
    bad["globalStatus"] = 0;
  } else if (shape == "no_detail") {
    bad.removeMember("detailStatus");
  } else if (shape == "detail_object") {
    bad["detailStatus"] = Json::Value(Json::objectValue);
  } else if (shape == "bad_entries") {
    // Every entry stays readable by eye but unusable for a decoder.
    Json::Value entries(Json::arrayValue);
    int n = 0;
    for (Json::Value entry : good["detailStatus"]) {
      switch (n++ % 4) {
        // A fraction: an integral double is an integer once it passed
        // through the fixture's JavaScript.
        case 0: entry["code"] = 0.5; break;
        case 1: entry["id"] = 7; break;
        case 2: entry.removeMember("origin"); break;
        default: entry["origin"] = "audio"; break;
      }
      entries.append(entry);
    }
    bad["detailStatus"] = entries;
  } else {
    return Json::Value();
  }
  return bad;
}

}  // namespace vela::media_server
