#include "sdk/signal/message_convert/publish_convert.h"

#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

namespace {

message::ptr IfInt(const message::ptr& node, const char* key) {
  return MemberOfKind(node, key, message::flag_integer);
}
message::ptr IfString(const message::ptr& node, const char* key) {
  return MemberOfKind(node, key, message::flag_string);
}
message::ptr IfBool(const message::ptr& node, const char* key) {
  return MemberOfKind(node, key, message::flag_boolean);
}

void FillVideoTrack(const message::ptr& track, signal_msg::VideoStreamTrackDesc* desc) {
  desc->set_track_id(AsText(Member(track, "trackId")));
  desc->set_msid(AsText(Member(track, "msid")));
  desc->set_source(AsText(Member(track, "source")));
  for (const auto& element : AsElements(MemberOfKind(track, "uplinkSsrcGroup", message::flag_array))) {
    auto* spec = desc->add_uplink_ssrc_group();
    spec->set_ssrc(static_cast<uint32_t>(AsInt(Member(element, "ssrc"))));
    spec->set_rtx_ssrc(static_cast<uint32_t>(AsInt(Member(element, "rtxSsrc"))));
    if (auto v = IfInt(element, "fecSsrc")) spec->set_fec_ssrc(static_cast<uint32_t>(v->get_int()));
  }
  for (const auto& element : AsElements(MemberOfKind(track, "ssrcParameters", message::flag_array))) {
    auto* layer = desc->add_ssrc_parameters();
    if (auto v = IfInt(element, "ssrc")) layer->set_ssrc(static_cast<uint32_t>(v->get_int()));
    if (auto v = IfInt(element, "tlayer")) layer->set_tlayer(v->get_int());
    if (auto v = IfBool(element, "active")) layer->set_active(v->get_bool());
    if (auto v = IfInt(element, "bitrate")) layer->set_bitrate(v->get_int());
    if (auto v = IfInt(element, "framerate")) layer->set_framerate(static_cast<int32_t>(v->get_int()));
    if (auto v = IfInt(element, "minBitrate")) layer->set_min_bitrate(static_cast<int32_t>(v->get_int()));
    if (auto v = IfInt(element, "maxBitrate")) layer->set_max_bitrate(static_cast<int32_t>(v->get_int()));
    if (auto v = Member(element, "resolution")) layer->set_allocated_resolution(SioToResolution(v).release());
  }
  if (auto v = MemberOfKind(track, "streamParameters", message::flag_object)) {
    desc->set_allocated_stream_parameters(FillVideoParameters(v).release());
  }
  if (auto v = Member(track, "attributes")) desc->set_attributes_json_string(SioMessageToJsonText(v));
  if (auto v = IfInt(track, "highestResolutionLevel")) {
    desc->set_highest_resolution_level(static_cast<int32_t>(v->get_int()));
  }
  if (auto v = MemberOfKind(track, "av1BitrateRatio", message::flag_double)) {
    desc->set_av1_bitrate_ratio(v->get_double());
  }
}

}  // namespace

std::string EncodeBatchPublishRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::BatchPublishRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_connection_id(AsText(Member(data, "connectionId")));
  request.set_type(AsText(Member(data, "type")));
  if (auto v = IfBool(data, "simulcast")) request.set_simulcast(v->get_bool());
  if (auto v = IfString(data, "simulcastVersion")) request.set_simulcast_version(v->get_string());
  if (auto v = IfBool(data, "supportTemporalLayer")) request.set_support_temporal_layer(v->get_bool());
  if (auto v = IfString(data, "clientType")) request.set_client_type(v->get_string());
  if (auto v = IfString(data, "clientVersion")) request.set_client_version(v->get_string());
  const message::ptr media = Member(data, "media");
  auto* tracks = request.mutable_media();
  for (const auto& element : AsElements(MemberOfKind(media, "audio", message::flag_array))) {
    FillAudioStreamTrackDesc(element, tracks->add_audio());
  }
  for (const auto& element : AsElements(MemberOfKind(media, "video", message::flag_array))) {
    FillVideoTrack(element, tracks->add_video());
  }
  return Serialize(request);
}

std::string EncodeBatchUnpublishRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::BatchUnpublishRequest request;
  ReadTraceId(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_connection_id(AsText(Member(data, "connectionId")));
  for (const auto& id : AsElements(MemberOfKind(data, "audio", message::flag_array))) request.add_audio(AsText(id));
  for (const auto& id : AsElements(MemberOfKind(data, "video", message::flag_array))) request.add_video(AsText(id));
  return Serialize(request);
}

void FillAudioStreamTrackDesc(const message::ptr& track, signal_msg::AudioStreamTrackDesc* desc) {
  desc->set_track_id(AsText(Member(track, "trackId")));
  desc->set_msid(AsText(Member(track, "msid")));
  desc->set_source(AsText(Member(track, "source")));
  if (auto v = MemberOfKind(track, "format", message::flag_object)) {
    desc->set_allocated_format(FillAudioStreamFormat(v).release());
  }
  for (const auto& element : AsElements(MemberOfKind(track, "uplinkSsrcGroup", message::flag_array))) {
    SioToAudioSsrcSpec(desc->add_uplink_ssrc_group(), element);
  }
  for (const auto& mix : AsElements(MemberOfKind(track, "autoMix", message::flag_array))) {
    desc->add_auto_mix(AsText(mix));
  }
  if (auto v = Member(track, "attributes")) desc->set_attributes_json_string(SioMessageToJsonText(v));
}

std::unique_ptr<signal_msg::AudioStreamFormat> FillAudioStreamFormat(const message::ptr& format) {
  auto out = std::make_unique<signal_msg::AudioStreamFormat>();
  if (auto v = IfString(format, "codec")) out->set_codec(v->get_string());
  if (auto v = IfInt(format, "sampleRate")) out->set_sample_rate(v->get_int());
  if (auto v = IfInt(format, "channelNum")) out->set_channel_num(v->get_int());
  return out;
}

std::unique_ptr<signal_msg::VideoParameters> FillVideoParameters(const message::ptr& parameters) {
  auto out = std::make_unique<signal_msg::VideoParameters>();
  if (auto v = IfInt(parameters, "framerate")) out->set_framerate(static_cast<int32_t>(v->get_int()));
  if (auto v = MemberOfKind(parameters, "resolution", message::flag_object)) {
    out->set_allocated_resolution(SioToResolution(v).release());
  }
  if (auto v = IfString(parameters, "bitrate")) out->set_bitrate(v->get_string());
  if (auto v = IfInt(parameters, "keyFrameInterval")) out->set_key_frame_interval(v->get_int());
  if (auto v = IfInt(parameters, "resolutionLevel")) {
    out->set_resolution_level(static_cast<uint32_t>(v->get_int()));
  }
  return out;
}

}  // namespace zuv::signal
