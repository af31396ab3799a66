/*
 * Converts media signalling between signal_msg protobuf bytes and the sio::message trees the
 * fixture speaks. Requests go from bytes to tree: MediaRequestData finds the method's reader in
 * kRequestRows, and the reader parses the payload, hands back its trace id and tid and builds the
 * data object. Answers and events go from tree to protobuf: FillMediaReply adds to a Response,
 * MediaNotificationBytes serializes a whole notification, and both reach FillStream for stream
 * records. Member names are spelled out by hand in each direction, so a new protobuf field does
 * not cross until its builder or filler names it.
 */
#include "testing/link_server/conference_bridge_media.h"

#include <stdint.h>

#include <cstdlib>
#include <utility>

#include "proto/signal_participant.pb.h"
#include "proto/signal_peer_connection.pb.h"
#include "proto/signal_stream.pb.h"
#include "proto/signal_subscribe.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace vela::testing::conference_bridge {

namespace {

using sio::message;
using zuv::signal::JsonTextToSioMessage;
using zuv::signal::SioMessageToJsonText;
using zuv::signal::internal::Append;
using zuv::signal::internal::AsElements;
using zuv::signal::internal::AsText;
using zuv::signal::internal::MakeArray;
using zuv::signal::internal::MakeBool;
using zuv::signal::internal::MakeInt;
using zuv::signal::internal::MakeObject;
using zuv::signal::internal::MakeString;
using zuv::signal::internal::Member;
using zuv::signal::internal::Set;

// Members that travel only when set: the encoders read them when present,
// and proto3 cannot tell an absent member from its default.
void SetText(const message::ptr& object, const char* key, const std::string& text) {
  if (!text.empty()) Set(object, key, MakeString(text));
}
// Only zero is left out: a bitrate of 0 adds no key, 300000 adds one, and a negative value would
// travel too.
void SetInt(const message::ptr& object, const char* key, int64_t value) {
  if (value != 0) Set(object, key, MakeInt(value));
}
// The JSON text is parsed so that it nests in the tree as a structure, not as a quoted string.
// Text that yields no tree adds no member, and the request is still converted without it.
void SetJson(const message::ptr& object, const char* key, const std::string& json) {
  if (json.empty()) return;
  if (message::ptr tree = JsonTextToSioMessage(json)) Set(object, key, std::move(tree));
}
// JSON text of an object member; a text member as it stands.
std::string JsonOf(const message::ptr& node) {
  // An absent node and an explicit null both become empty text. A string is returned without added
  // quotes, because it may already be JSON text; running it through the serializer would quote it
  // a second time.
  if (!node || IsKind(node, message::flag_null)) return std::string();
  if (IsKind(node, message::flag_string)) return node->get_string();
  return SioMessageToJsonText(node);
}

// An empty field gives an empty array, not an absent member. A caller that wants the member left
// out tests the size first, as AudioTrack does for autoMix.
message::ptr Strings(const google::protobuf::RepeatedPtrField<std::string>& values) {
  message::ptr array = MakeArray();
  for (const auto& v : values) Append(array, MakeString(v));
  return array;
}

// Both sides are written even when zero, so the callers decide on presence with has_resolution
// before calling.
message::ptr Resolution(const signal_msg::Resolution& r) {
  message::ptr object = MakeObject();
  Set(object, "width", MakeInt(r.width()));
  Set(object, "height", MakeInt(r.height()));
  return object;
}

message::ptr AudioSsrc(const signal_msg::AudioSsrcSpec& s) {
  message::ptr object = MakeObject();
  Set(object, "ssrc", MakeInt(s.ssrc()));
  Set(object, "rtxSsrc", MakeInt(s.rtx_ssrc()));
  return object;
}

// rtxSsrc travels even as 0, fecSsrc only when set: ssrc 10, rtx 11 and fec 0 give {"ssrc": 10,
// "rtxSsrc": 11}.
message::ptr VideoSsrc(const signal_msg::VideoSsrcSpec& s) {
  message::ptr object = MakeObject();
  Set(object, "ssrc", MakeInt(s.ssrc()));
  Set(object, "rtxSsrc", MakeInt(s.rtx_ssrc()));
  if (s.fec_ssrc() != 0) Set(object, "fecSsrc", MakeInt(s.fec_ssrc()));
  return object;
}

message::ptr AudioFormat(const signal_msg::AudioStreamFormat& f) {
  message::ptr object = MakeObject();
  SetText(object, "codec", f.codec());
  if (f.sample_rate() != 0) Set(object, "sampleRate", MakeInt(f.sample_rate()));
  if (f.channel_num() != 0) Set(object, "channelNum", MakeInt(f.channel_num()));
  return object;
}

message::ptr VideoFormat(const signal_msg::VideoStreamFormat& f) {
  message::ptr object = MakeObject();
  SetText(object, "codec", f.codec());
  SetText(object, "profile", f.profile());
  return object;
}

// Shared by published tracks, subscriptions and subscription updates. The bitrate is text in this
// direction, whereas the parameters of a stream record hold it as a number.
message::ptr VideoParameters(const signal_msg::VideoParameters& p) {
  message::ptr object = MakeObject();
  if (p.framerate() != 0) Set(object, "framerate", MakeInt(p.framerate()));
  if (p.has_resolution()) Set(object, "resolution", Resolution(p.resolution()));
  SetText(object, "bitrate", p.bitrate());
  if (p.key_frame_interval() != 0) Set(object, "keyFrameInterval", MakeInt(p.key_frame_interval()));
  // This field tracks its own presence, so an explicit level 0 is sent; a test against zero, as
  // used for framerate, would lose it.
  if (p.has_resolution_level()) Set(object, "resolutionLevel", MakeInt(p.resolution_level()));
  return object;
}

// The three identifying members are written even when empty, and so is the ssrc group as an array;
// format, autoMix and attributes appear only when the message carries them.
message::ptr AudioTrack(const signal_msg::AudioStreamTrackDesc& d) {
  message::ptr object = MakeObject();
  Set(object, "trackId", MakeString(d.track_id()));
  Set(object, "msid", MakeString(d.msid()));
  Set(object, "source", MakeString(d.source()));
  if (d.has_format()) Set(object, "format", AudioFormat(d.format()));
  message::ptr group = MakeArray();
  for (const auto& s : d.uplink_ssrc_group()) Append(group, AudioSsrc(s));
  Set(object, "uplinkSsrcGroup", group);
  if (d.auto_mix_size() > 0) Set(object, "autoMix", Strings(d.auto_mix()));
  SetJson(object, "attributes", d.attributes_json_string());
  return object;
}

message::ptr VideoTrack(const signal_msg::VideoStreamTrackDesc& d) {
  message::ptr object = MakeObject();
  Set(object, "trackId", MakeString(d.track_id()));
  Set(object, "msid", MakeString(d.msid()));
  Set(object, "source", MakeString(d.source()));
  message::ptr group = MakeArray();
  for (const auto& s : d.uplink_ssrc_group()) Append(group, VideoSsrc(s));
  Set(object, "uplinkSsrcGroup", group);
  message::ptr layers = MakeArray();
  // One entry per layer, in the message's order. Apart from ssrc, a layer shows only what was set,
  // so a layer with ssrc 7 and bitrate 0 becomes {"ssrc": 7}.
  for (const auto& l : d.ssrc_parameters()) {
    message::ptr layer = MakeObject();
    Set(layer, "ssrc", MakeInt(l.ssrc()));
    SetInt(layer, "tlayer", l.tlayer());
    // False is not sent, so an inactive layer and one that never stated the flag look the same to
    // the fixture.
    if (l.active()) Set(layer, "active", MakeBool(true));
    SetInt(layer, "bitrate", l.bitrate());
    SetInt(layer, "framerate", l.framerate());
    SetInt(layer, "minBitrate", l.min_bitrate());
    SetInt(layer, "maxBitrate", l.max_bitrate());
    if (l.has_resolution()) Set(layer, "resolution", Resolution(l.resolution()));
    Append(layers, layer);
  }
  Set(object, "ssrcParameters", layers);
  if (d.has_stream_parameters()) Set(object, "streamParameters", VideoParameters(d.stream_parameters()));
  SetJson(object, "attributes", d.attributes_json_string());
  if (d.highest_resolution_level() != 0)
    Set(object, "highestResolutionLevel", MakeInt(d.highest_resolution_level()));
  // Created as a double because MakeInt would cut the fraction off the ratio.
  if (d.av1_bitrate_ratio() != 0) Set(object, "av1BitrateRatio", sio::double_message::create(d.av1_bitrate_ratio()));
  return object;
}

// Works for any request message with trace_id and tid. The two outputs are written only after the
// parse succeeds, so a failed call leaves them as they were. An empty payload is a valid proto3
// message and parses to a request of defaults.
template <typename Request>
bool ParseInto(const std::string& payload, Request* r, std::string* trace_id, std::string* tid) {
  if (!r->ParseFromString(payload)) return false;
  *trace_id = r->trace_id();
  *tid = r->tid();
  return true;
}

// The request trees, one per method.
bool CreatePeerConnection(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::CreatePeerConnectionRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "connectionId", MakeString(r.connection_id()));
  SetText(*data, "direction", r.direction());
  Set(*data, "sdpOffer", MakeString(r.sdp_offer()));
  SetJson(*data, "options", r.options_json_str());
  return true;
}

bool ClosePeerConnection(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::ClosePeerConnectionRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "connectionId", MakeString(r.connection_id()));
  return true;
}

bool Soac(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::SoacRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "id", MakeString(r.id()));
  // Reading an unset submessage yields protobuf's default instance, so a request without signaling
  // still produces the object, with an empty type.
  const auto& s = r.signaling();
  message::ptr signaling = MakeObject();
  Set(signaling, "type", MakeString(s.type()));
  SetText(signaling, "sdp", s.sdp());
  // The candidate text decides whether there is a candidate at all. Once it is there, the line
  // index is written unconditionally, since index 0 names the first media section and must not be
  // taken for absent.
  if (!s.candidate().candidate().empty()) {
    message::ptr candidate = MakeObject();
    Set(candidate, "candidate", MakeString(s.candidate().candidate()));
    Set(candidate, "sdpMLineIndex", MakeInt(s.candidate().sdp_m_line_index()));
    Set(candidate, "sdpMid", MakeString(s.candidate().sdp_mid()));
    Set(signaling, "candidate", candidate);
  }
  SetJson(signaling, "options", s.options_json_str());
  Set(*data, "signaling", signaling);
  return true;
}

bool BatchPublish(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::BatchPublishRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "connectionId", MakeString(r.connection_id()));
  Set(*data, "type", MakeString(r.type()));
  // Both flags of this request are sent when false as well, unlike the optional texts beside them.
  Set(*data, "simulcast", MakeBool(r.simulcast()));
  SetText(*data, "simulcastVersion", r.simulcast_version());
  Set(*data, "supportTemporalLayer", MakeBool(r.support_temporal_layer()));
  SetText(*data, "clientType", r.client_type());
  SetText(*data, "clientVersion", r.client_version());
  // Both kinds are present as arrays even when one is empty: publishing a single audio track gives
  // one entry under audio and [] under video.
  message::ptr media = MakeObject();
  message::ptr audio = MakeArray();
  for (const auto& t : r.media().audio()) Append(audio, AudioTrack(t));
  message::ptr video = MakeArray();
  for (const auto& t : r.media().video()) Append(video, VideoTrack(t));
  Set(media, "audio", audio);
  Set(media, "video", video);
  Set(*data, "media", media);
  return true;
}

// Unpublish and unsubscribe: a connection and the session ids per kind.
template <typename Request>
bool BatchRemove(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  // Request needs connection_id and repeated audio and video ids; the table instantiates this once
  // for unpublish and once for unsubscribe. Ids of a kind with none travel as an empty array.
  Request r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "connectionId", MakeString(r.connection_id()));
  Set(*data, "audio", Strings(r.audio()));
  Set(*data, "video", Strings(r.video()));
  return true;
}

bool BatchSubscribe(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::BatchSubscribeRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "connectionId", MakeString(r.connection_id()));
  Set(*data, "supportTemporalLayer", MakeBool(r.support_temporal_layer()));
  SetText(*data, "clientType", r.client_type());
  SetText(*data, "clientVersion", r.client_version());
  message::ptr media = MakeObject();
  message::ptr audio = MakeArray();
  // An audio entry always names its source and carries an ssrcGroup array, possibly empty. The
  // track id is left out when empty and the format when unset.
  for (const auto& a : r.media().audio()) {
    message::ptr entry = MakeObject();
    Set(entry, "from", MakeString(a.from()));
    SetText(entry, "trackId", a.track_id());
    message::ptr group = MakeArray();
    for (const auto& s : a.ssrc_group()) Append(group, AudioSsrc(s));
    Set(entry, "ssrcGroup", group);
    if (a.has_format()) Set(entry, "format", AudioFormat(a.format()));
    Append(audio, entry);
  }
  message::ptr video = MakeArray();
  for (const auto& v : r.media().video()) {
    message::ptr entry = MakeObject();
    Set(entry, "from", MakeString(v.from()));
    SetText(entry, "trackId", v.track_id());
    message::ptr group = MakeArray();
    for (const auto& s : v.ssrc_group()) Append(group, VideoSsrc(s));
    Set(entry, "ssrcGroup", group);
    if (v.has_format()) Set(entry, "format", VideoFormat(v.format()));
    if (v.has_parameters()) Set(entry, "parameters", VideoParameters(v.parameters()));
    // A single ssrc object, not an array like ssrcGroup, although the names are alike.
    if (v.has_sub_ssrc_group()) Set(entry, "subSsrcGroup", VideoSsrc(v.sub_ssrc_group()));
    Append(video, entry);
  }
  Set(media, "audio", audio);
  Set(media, "video", video);
  Set(*data, "media", media);
  SetJson(*data, "properties", r.properties_json_str());
  return true;
}

bool SubscriptionControl(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::SubscriptionControlRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "id", MakeString(r.subscription_id()));
  Set(*data, "operation", MakeString(r.operation()));
  // The data member has two shapes: plain text for a track, or an object holding the new video
  // parameters. With neither set the member is absent and only id and operation travel.
  if (r.has_track()) {
    Set(*data, "data", MakeString(r.track()));
  } else if (r.has_media_update()) {
    const auto& v = r.media_update().video();
    message::ptr video = MakeObject();
    SetText(video, "from", v.from());
    if (v.has_parameters()) Set(video, "parameters", VideoParameters(v.parameters()));
    // The parameters sit one level down, under video: a framerate of 15 arrives as {"video":
    // {"parameters": {"framerate": 15}}}.
    message::ptr update = MakeObject();
    Set(update, "video", video);
    Set(*data, "data", update);
  }
  return true;
}

bool StreamControl(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::StreamControlRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  SetText(*data, "id", r.stream_id());
  Set(*data, "operation", MakeString(r.operation()));
  // Three sources compete for the one data member and the first match wins: non-empty text, then
  // the resolution number, then the bitrate range. Text therefore hides the other two even for
  // updateResolution.
  if (!r.data().empty()) {
    Set(*data, "data", MakeString(r.data()));
  } else if (r.operation() == "updateResolution") {
    // Chosen by the operation's name because the number cannot show its own presence:
    // updateResolution with resolution 0 sends data 0, and a test for nonzero would send no data.
    Set(*data, "data", MakeInt(r.resolution()));
  } else if (r.has_resolution_bitrate_update_data()) {
    const auto& u = r.resolution_bitrate_update_data();
    message::ptr update = MakeObject();
    SetText(update, "trackId", u.track_id());
    Set(update, "minBitrate", MakeInt(u.min_bitrate()));
    Set(update, "maxBitrate", MakeInt(u.max_bitrate()));
    Set(*data, "data", update);
  }
  return true;
}

bool SetStreamProperties(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::SetStreamPropertiesRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "id", MakeString(r.stream_id()));
  // The properties stay JSON text here and are not parsed into a tree, unlike the options and
  // attributes that go through SetJson.
  Set(*data, "properties", MakeString(r.properties_json_str()));
  return true;
}

// Request needs only repeated stream_ids beside the common ids; an empty list is sent as [].
template <typename Request>
bool StreamQuery(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  Request r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  Set(*data, "ids", Strings(r.stream_ids()));
  return true;
}

bool Collate(const std::string& payload, message::ptr* data, std::string* trace_id, std::string* tid) {
  signal_msg::CollateRequest r;
  if (!ParseInto(payload, &r, trace_id, tid)) return false;
  *data = MakeObject();
  message::ptr options = MakeArray();
  // Each option becomes its own object in the same order, and its session ids are an array even
  // when empty.
  for (const auto& o : r.options()) {
    message::ptr option = MakeObject();
    Set(option, "connectionId", MakeString(o.connection_id()));
    Set(option, "direction", MakeString(o.direction()));
    Set(option, "sessionIds", Strings(o.session_ids()));
    Append(options, option);
  }
  Set(*data, "options", options);
  return true;
}

using RequestReader = bool (*)(const std::string&, message::ptr*, std::string*, std::string*);

struct RequestRow {
  const char* method;
  RequestReader read;
};

// Lists the methods understood here, for requests and for replies: FillMediaReply takes a method
// as known when it has a row. A new row alone gives an acknowledgement with no reply member; a
// method that returns data also needs a branch there, and a batch method an entry in IsBatch. The
// readers are file-local, so the table is their only way in.
const RequestRow kRequestRows[] = {
    {"create-peer-connection", CreatePeerConnection},
    {"close-peer-connection", ClosePeerConnection},
    {"soac", Soac},
    {"batch-publish", BatchPublish},
    {"batch-unpublish", BatchRemove<signal_msg::BatchUnpublishRequest>},
    {"batch-subscribe", BatchSubscribe},
    {"batch-unsubscribe", BatchRemove<signal_msg::BatchUnsubscribeRequest>},
    {"subscription-control", SubscriptionControl},
    {"stream-control", StreamControl},
    {"set-stream-properties", SetStreamProperties},
    {"query-streams-ver", StreamQuery<signal_msg::QueryStreamsVerRequest>},
    {"query-streams", StreamQuery<signal_msg::QueryStreamsRequest>},
    {"collate", Collate},
};

// The methods whose acknowledgement reports a status per item, which FillMediaReply reads in one
// common way.
bool IsBatch(const std::string& method) {
  return method == "batch-publish" || method == "batch-unpublish" || method == "batch-subscribe" ||
         method == "batch-unsubscribe";
}

// ---- Stream records ----

void FillAudioFormat(const message::ptr& tree, signal_msg::AudioStreamFormat* out) {
  out->set_codec(AsText(Member(tree, "codec")));
  out->set_sample_rate(Number(Member(tree, "sampleRate")));
  out->set_channel_num(Number(Member(tree, "channelNum")));
}

void FillVideoFormat(const message::ptr& tree, signal_msg::VideoStreamFormat* out) {
  out->set_codec(AsText(Member(tree, "codec")));
  out->set_profile(AsText(Member(tree, "profile")));
}

void FillResolution(const message::ptr& tree, signal_msg::Resolution* out) {
  out->set_width(static_cast<uint32_t>(Number(Member(tree, "width"))));
  out->set_height(static_cast<uint32_t>(Number(Member(tree, "height"))));
}

// Fills the members that audio and video descriptions share, so Desc can be either type.
template <typename Desc>
void FillCommonDesc(const message::ptr& tree, Desc* out) {
  out->set_track_id(AsText(Member(tree, "trackId")));
  out->set_msid(AsText(Member(tree, "msid")));
  out->set_status(AsText(Member(tree, "status")));
  out->set_source(AsText(Member(tree, "source")));
  // An SSRC uses all 32 bits unsigned, so the 64-bit value is narrowed to uint32_t: 4000000000 is
  // kept, where a signed 32-bit type could not hold it.
  for (const auto& s : AsElements(Member(tree, "ssrc"))) out->add_ssrc(static_cast<uint32_t>(Number(s)));
}

void FillAudioDesc(const message::ptr& tree, signal_msg::StreamAudioDesc* out) {
  FillCommonDesc(tree, out);
  for (const auto& g : AsElements(Member(tree, "ssrcGroup"))) {
    auto* spec = out->add_ssrc_group();
    spec->set_ssrc(static_cast<uint32_t>(Number(Member(g, "ssrc"))));
    spec->set_rtx_ssrc(static_cast<uint32_t>(Number(Member(g, "rtxSsrc"))));
  }
  // The kind is tested first because mutable_format() creates the submessage: calling it for a
  // missing format would make has_format() true with nothing inside.
  if (message::ptr f = Member(tree, "format"); IsKind(f, message::flag_object)) FillAudioFormat(f, out->mutable_format());
  // The optional part is created inside the loop, so it stays unset when no format is offered.
  for (const auto& f : AsElements(Member(Member(tree, "optional"), "format")))
    FillAudioFormat(f, out->mutable_optional()->add_format());
}

void FillVideoDesc(const message::ptr& tree, signal_msg::StreamVideoDesc* out) {
  FillCommonDesc(tree, out);
  for (const auto& g : AsElements(Member(tree, "ssrcGroup"))) {
    auto* spec = out->add_ssrc_group();
    spec->set_ssrc(static_cast<uint32_t>(Number(Member(g, "ssrc"))));
    spec->set_rtx_ssrc(static_cast<uint32_t>(Number(Member(g, "rtxSsrc"))));
    spec->set_fec_ssrc(static_cast<uint32_t>(Number(Member(g, "fecSsrc"))));
  }
  if (message::ptr f = Member(tree, "format"); IsKind(f, message::flag_object)) FillVideoFormat(f, out->mutable_format());
  const message::ptr optional = Member(tree, "optional");
  for (const auto& f : AsElements(Member(optional, "format"))) FillVideoFormat(f, out->mutable_optional()->add_format());
  // The optional parameters are lists of what is on offer, in contrast to the single values under
  // the record's own parameters below.
  if (message::ptr para = Member(optional, "parameters"); IsKind(para, message::flag_object)) {
    auto* p = out->mutable_optional()->mutable_parameters();
    for (const auto& s : AsElements(Member(para, "profile"))) p->add_specs(AsText(s));
    for (const auto& r : AsElements(Member(para, "resolution"))) FillResolution(r, p->add_resolution());
    for (const auto& f : AsElements(Member(para, "framerate"))) p->add_framerate(static_cast<int32_t>(Number(f)));
    // The field is text, so a string is kept as it stands and a number is written out: "x0.5"
    // stays "x0.5" and 1500 becomes "1500".
    for (const auto& b : AsElements(Member(para, "bitrate")))
      p->add_bitrate(IsKind(b, message::flag_string) ? b->get_string() : std::to_string(Number(b)));
    for (const auto& k : AsElements(Member(para, "keyFrameInterval")))
      p->add_key_frame_interval(static_cast<int32_t>(Number(k)));
  }
  // The values in use now, one per member. Number also accepts digits in a string, so a bitrate of
  // "1500" is stored as 1500.
  if (message::ptr p = Member(tree, "parameters"); IsKind(p, message::flag_object)) {
    auto* sent = out->mutable_parameters();
    if (message::ptr r = Member(p, "resolution"); IsKind(r, message::flag_object))
      FillResolution(r, sent->mutable_resolution());
    sent->set_framerate(Number(Member(p, "framerate")));
    sent->set_bitrate(Number(Member(p, "bitrate")));
    sent->set_key_frame_interval(Number(Member(p, "keyFrameInterval")));
  }
  out->set_highest_resolution_level(static_cast<int32_t>(Number(Member(tree, "highestResolutionLevel"))));
}

// ---- Notifications ----

void FillStreamMsg(const message::ptr& tree, signal_msg::StreamMsg* out) {
  // The field name must be stored before the value is looked at, because the choice below reads it
  // back from out.
  out->set_field(AsText(Member(tree, "field")));
  out->set_ver(Number(Member(tree, "ver")));
  for (const auto& e : AsElements(Member(tree, "extra_value"))) out->add_extra_value(AsText(e));
  const message::ptr value = Member(tree, "value");
  // An update without a value keeps its field, version and extra values and leaves the value
  // members unset.
  if (!value) return;
  // The client renders every text member alike, so one of them carries text.
  if (IsKind(value, message::flag_string)) {
    out->set_stream_status(value->get_string());
  } else if (IsKind(value, message::flag_integer) || IsKind(value, message::flag_double)) {
    // Both number kinds end in one 32-bit integer; a double loses its fraction, so 2.7 is stored
    // as 2.
    out->set_int_value(static_cast<int32_t>(Number(value)));
  } else if (IsKind(value, message::flag_object) && out->field() == ".") {
    // The field "." replaces the whole record, so the value is read as a stream. This has to
    // precede the object cases below, which would otherwise turn the record into health figures or
    // JSON text.
    FillStream(value, out->mutable_stream());
  } else if (IsKind(value, message::flag_object) && Member(value, "receiving")) {
    // The presence of "receiving" is what marks an object as network health, whatever its value.
    auto* health = out->mutable_network_health();
    // The kind is checked before get_bool, so a flag that is missing or not a boolean reads as
    // false.
    health->set_receiving(IsKind(Member(value, "receiving"), message::flag_boolean) &&
                          Member(value, "receiving")->get_bool());
    health->set_cutoff(IsKind(Member(value, "cutoff"), message::flag_boolean) && Member(value, "cutoff")->get_bool());
    health->set_timestamp(Number(Member(value, "timestamp")));
    health->set_lose_rate(static_cast<int32_t>(Number(Member(value, "loseRate"))));
  } else if (IsKind(value, message::flag_object)) {
    // Any remaining object travels as JSON text. A boolean, an array or a null matches no branch
    // and sets nothing.
    out->set_properties_json_str(SioMessageToJsonText(value));
  }
}

}  // namespace

// False for a null node, so callers can test a looked-up member without a separate null check.
bool IsKind(const message::ptr& node, message::flag kind) { return node && node->get_flag() == kind; }

// Reads a number leniently: 3.9 gives 3, "42" gives 42, "12ab" gives 12 and "ab" gives 0. A null
// node, a boolean or an object also gives 0, so a result of 0 does not prove that the member was
// there.
int64_t Number(const message::ptr& node) {
  if (IsKind(node, message::flag_integer)) return node->get_int();
  if (IsKind(node, message::flag_double)) return static_cast<int64_t>(node->get_double());
  if (IsKind(node, message::flag_string)) return std::strtoll(node->get_string().c_str(), nullptr, 10);
  return 0;
}

// False covers both an unlisted method and bytes that do not parse, and the caller cannot tell
// them apart from the result. In either case data, trace_id and tid are untouched, since the
// readers write them only after a successful parse.
bool MediaRequestData(const std::string& method, const std::string& payload, message::ptr* data,
                      std::string* trace_id, std::string* tid) {
  for (const auto& row : kRequestRows) {
    if (method == row.method) return row.read(payload, data, trace_id, tid);
  }
  return false;
}

// The result says whether the method is known here, not whether anything was filled in: an
// acknowledgement without usable content still returns true.
bool FillMediaReply(const std::string& method, bool ok, const message::ptr& payload,
                    signal_msg::Response* response) {
  // Handled before ok is looked at, so the status of each item reaches the client from a failed
  // batch as well as from a successful one.
  if (IsBatch(method)) {
    // A payload that is no object, such as plain error text, leaves error_msgs unset.
    if (!IsKind(payload, message::flag_object)) return true;
    auto* msgs = response->mutable_error_msgs();
    msgs->set_global_status(AsText(Member(payload, "globalStatus")));
    for (const auto& e : AsElements(Member(payload, "detailStatus"))) {
      auto* entry = msgs->add_detail_status();
      entry->set_id(AsText(Member(e, "id")));
      entry->set_code(static_cast<int32_t>(Number(Member(e, "code"))));
      entry->set_msg(AsText(Member(e, "msg")));
      // Touching origin creates it, so each entry has one even when the fixture named no origin.
      entry->mutable_origin()->set_id(AsText(Member(Member(e, "origin"), "id")));
      entry->mutable_origin()->set_type(AsText(Member(Member(e, "origin"), "type")));
    }
    return true;
  }
  bool known = false;
  for (const auto& row : kRequestRows) known = known || method == row.method;
  if (!known) return false;
  // A failed request has no reply member to fill, and its payload is not read here.
  if (!ok) return true;
  // Only these three methods return data; the other known ones, such as soac or collate, leave the
  // response as it came in.
  if (method == "create-peer-connection") {
    auto* reply = response->mutable_create_peer_connection_response();
    reply->set_connection_id(AsText(Member(payload, "connectionId")));
    reply->set_sdp_answer(AsText(Member(payload, "sdpAnswer")));
  } else if (method == "query-streams-ver") {
    auto* reply = response->mutable_query_streams_ver_response();
    reply->set_total_ver(Number(Member(payload, "total_ver")));
    for (const auto& s : AsElements(Member(payload, "streams"))) {
      auto* entry = reply->add_streams();
      entry->set_stream_id(AsText(Member(s, "id")));
      entry->set_ver(Number(Member(s, "ver")));
    }
  } else if (method == "query-streams") {
    auto* reply = response->mutable_query_streams_response();
    reply->set_total_ver(Number(Member(payload, "total_ver")));
    for (const auto& s : AsElements(Member(payload, "streams"))) {
      auto* entry = reply->add_streams();
      entry->set_id(AsText(Member(s, "id")));
      FillStream(Member(s, "data"), entry->mutable_data());
    }
  }
  return true;
}

// Bytes are replaced only when the event is one of those below; for another name the result is
// false and the caller's string is unchanged.
bool MediaNotificationBytes(const std::string& event, const message::ptr& tree, std::string* bytes) {
  if (event == "stream") {
    signal_msg::StreamNotification n;
    n.set_stream_id(AsText(Member(tree, "id")));
    n.set_status(AsText(Member(tree, "status")));
    n.set_total_ver(Number(Member(tree, "total_ver")));
    n.set_ts(Number(Member(tree, "ts")));
    n.set_tid(AsText(Member(tree, "tid")));
    // A record and an update are both objects, so the test for "field" has to come first. When
    // data is absent or no object, the notification goes out with only its id, status, versions
    // and time.
    const message::ptr data = Member(tree, "data");
    // An addition carries the record; an update its field and value.
    if (IsKind(data, message::flag_object) && Member(data, "field")) {
      FillStreamMsg(data, n.mutable_stream_msg());
    } else if (IsKind(data, message::flag_object)) {
      FillStream(data, n.mutable_stream());
    }
    *bytes = n.SerializeAsString();
    return true;
  }
  if (event == "progress") {
    signal_msg::ProgressNotification n;
    n.set_id(AsText(Member(tree, "id")));
    n.set_status(AsText(Member(tree, "status")));
    n.set_tid(AsText(Member(tree, "tid")));
    const message::ptr data = Member(tree, "data");
    // Tested before mutable_data() so that a progress event without a description leaves data
    // unset.
    if (IsKind(data, message::flag_object)) {
      n.mutable_data()->set_type(AsText(Member(data, "type")));
      n.mutable_data()->set_sdp(AsText(Member(data, "sdp")));
    }
    *bytes = n.SerializeAsString();
    return true;
  }
  if (event == "serverFailover") {
    signal_msg::ServerFailoverNotification n;
    n.set_tid(AsText(Member(tree, "tid")));
    // The actions keep the order the fixture listed them in; without any, the notification is
    // still produced.
    for (const auto& a : AsElements(Member(tree, "actions"))) {
      auto* action = n.add_actions();
      action->set_action_name(AsText(Member(a, "actionName")));
      action->set_connection_id(AsText(Member(a, "connectionId")));
    }
    *bytes = n.SerializeAsString();
    return true;
  }
  return false;
}

// Used for a query-streams entry, for a newly added stream and for an update of the whole record,
// so a member added here shows up in all three.
void FillStream(const message::ptr& record, signal_msg::Stream* out) {
  out->set_id(AsText(Member(record, "id")));
  out->set_type(AsText(Member(record, "type")));
  out->set_ver(Number(Member(record, "ver")));
  const message::ptr media = Member(record, "media");
  // Audio and video are created only when the record has them as objects, so a stream with audio
  // alone has no video description.
  if (message::ptr audio = Member(media, "audio"); IsKind(audio, message::flag_object))
    FillAudioDesc(audio, out->mutable_media()->mutable_audio());
  if (message::ptr video = Member(media, "video"); IsKind(video, message::flag_object))
    FillVideoDesc(video, out->mutable_media()->mutable_video());
  const message::ptr info = Member(record, "info");
  // Info is created unconditionally, so has_info() on the result says nothing about the record.
  auto* i = out->mutable_info();
  i->set_type(AsText(Member(info, "type")));
  i->set_owner(AsText(Member(info, "owner")));
  i->set_label(AsText(Member(info, "label")));
  // Attributes given as an object are turned into JSON text and text is passed on unchanged, the
  // reverse of what SetJson does for a published track.
  i->set_attributes_json_str(JsonOf(Member(info, "attributes")));
}

}  // namespace vela::testing::conference_bridge
