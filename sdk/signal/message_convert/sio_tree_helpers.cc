#include "sdk/signal/message_convert/sio_tree_helpers.h"

#include <utility>

#include <json/json.h>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/sdp_utils/sio_json_helper.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::signal {

using namespace internal;

namespace {

// Deepest nesting written, counted as the reader counts it (the outermost
// value is level 1, scalars count too), so every text written here reads back.
constexpr int kMaxTreeDepth = zuv::base::SioJsonHelper::kMaxParseDepth;

// The value of `node` at nesting level `depth`. Containers at the last level
// are written empty (`*cut` records that something was left out): a tree
// nested deeper, or holding itself, must not run the stack out. Empty
// pointers and binary nodes become null.
Json::Value TreeToJson(const sio::message::ptr& node, int depth, bool* cut) {
  if (!node) return Json::Value();
  switch (node->get_flag()) {
    case sio::message::flag_integer:
      return Json::Value(static_cast<Json::Int64>(node->get_int()));
    case sio::message::flag_double:
      return Json::Value(node->get_double());
    case sio::message::flag_string:
      return Json::Value(node->get_string());
    case sio::message::flag_boolean:
      return Json::Value(node->get_bool());
    case sio::message::flag_array: {
      Json::Value array(Json::arrayValue);
      const auto& elements = std::as_const(*node).get_vector();
      if (depth >= kMaxTreeDepth) {
        *cut = *cut || !elements.empty();
        return array;
      }
      for (const auto& element : elements) array.append(TreeToJson(element, depth + 1, cut));
      return array;
    }
    case sio::message::flag_object: {
      Json::Value object(Json::objectValue);
      const auto& members = std::as_const(*node).get_map();
      if (depth >= kMaxTreeDepth) {
        *cut = *cut || !members.empty();
        return object;
      }
      for (const auto& [key, member] : members) object[key] = TreeToJson(member, depth + 1, cut);
      return object;
    }
    case sio::message::flag_binary:
    case sio::message::flag_null:
      break;
  }
  return Json::Value();
}

template <typename T>
sio::message::ptr StringsToSio(const google::protobuf::RepeatedPtrField<T>& texts) {
  sio::message::ptr array = MakeArray();
  for (const auto& text : texts) Append(array, MakeString(text));
  return array;
}

sio::message::ptr Int32ListToSio(const google::protobuf::RepeatedField<int32_t>& values) {
  sio::message::ptr array = MakeArray();
  for (int32_t v : values) Append(array, MakeInt(v));
  return array;
}

sio::message::ptr StreamVideoDescToSio(const signal_msg::StreamVideoDesc& video) {
  sio::message::ptr object = MakeObject();
  Set(object, "trackId", MakeString(video.track_id()));
  Set(object, "msid", MakeString(video.msid()));
  Set(object, "status", MakeString(video.status()));
  Set(object, "source", MakeString(video.source()));
  Set(object, "ssrc", Uint32ListToSioArray(video.ssrc()));
  sio::message::ptr groups = MakeArray();
  for (const auto& entry : video.ssrc_group()) {
    sio::message::ptr group = MakeObject();
    Set(group, "ssrc", MakeInt(entry.ssrc()));
    Set(group, "rtxSsrc", MakeInt(entry.rtx_ssrc()));
    Set(group, "fecSsrc", MakeInt(entry.fec_ssrc()));
    Append(groups, group);
  }
  Set(object, "ssrcGroup", groups);
  Set(object, "format", VideoStreamFormatToSio(video.format()));

  const auto& optional = video.optional();
  sio::message::ptr optional_tree = MakeObject();
  sio::message::ptr formats = MakeArray();
  for (const auto& format : optional.format()) Append(formats, VideoStreamFormatToSio(format));
  Set(optional_tree, "format", formats);
  const auto& para = optional.parameters();
  sio::message::ptr parameters = MakeObject();
  Set(parameters, "profile", StringsToSio(para.specs()));
  sio::message::ptr resolutions = MakeArray();
  for (const auto& r : para.resolution()) Append(resolutions, ResolutionToSio(r));
  Set(parameters, "resolution", resolutions);
  Set(parameters, "framerate", Int32ListToSio(para.framerate()));
  Set(parameters, "bitrate", StringsToSio(para.bitrate()));
  Set(parameters, "keyFrameInterval", Int32ListToSio(para.key_frame_interval()));
  Set(optional_tree, "parameters", parameters);
  Set(object, "optional", optional_tree);

  const auto& p = video.parameters();
  sio::message::ptr sent = MakeObject();
  Set(sent, "resolution", ResolutionToSio(p.resolution()));
  Set(sent, "framerate", MakeInt(p.framerate()));
  Set(sent, "bitrate", MakeInt(p.bitrate()));
  Set(sent, "keyFrameInterval", MakeInt(p.key_frame_interval()));
  Set(object, "parameters", sent);
  Set(object, "highestResolutionLevel", MakeInt(video.highest_resolution_level()));
  return object;
}

sio::message::ptr GroupParticipantsToSio(
    const google::protobuf::RepeatedPtrField<signal_msg::GroupParticipant>& participants) {
  sio::message::ptr array = MakeArray();
  for (const auto& p : participants) {
    sio::message::ptr object = MakeObject();
    Set(object, "uid", MakeString(p.uid()));
    Set(object, "pid", MakeString(p.pid()));
    Set(object, "user_data", MakeString(p.user_data()));
    Append(array, object);
  }
  return array;
}

sio::message::ptr GroupPropertiesToSio(
    const google::protobuf::RepeatedPtrField<signal_msg::GroupProperty>& properties) {
  sio::message::ptr array = MakeArray();
  for (const auto& p : properties) {
    sio::message::ptr object = MakeObject();
    Set(object, "key", MakeString(p.key()));
    Set(object, "value", MakeString(p.value()));
    Append(array, object);
  }
  return array;
}

}  // namespace

sio::message::ptr JsonTextToSioMessage(const std::string& text) {
  // Never throws: a text nested deeper than the parse limit is refused like
  // any other that does not parse.
  return zuv::base::SioJsonHelper::ParseJsonString(text);
}

std::string SioMessageToJsonText(const sio::message::ptr& tree) {
  bool cut = false;
  Json::Value value = TreeToJson(tree, 1, &cut);
  // The text itself holds tokens and SDP in clear: it is never logged.
  if (cut) {
    VELA_LOG(WARNING) << "SioMessageToJsonText: members nested deeper than " << kMaxTreeDepth
                      << " levels left out";
  }
  return zuv::conference::JsonToCompactText(value);
}

sio::message::ptr Uint32ListToSioArray(const google::protobuf::RepeatedField<uint32_t>& values) {
  sio::message::ptr array = MakeArray();
  for (uint32_t v : values) Append(array, MakeInt(v));
  return array;
}

sio::message::ptr AudioStreamFormatToSio(const signal_msg::AudioStreamFormat& format) {
  sio::message::ptr object = MakeObject();
  Set(object, "codec", MakeString(format.codec()));
  Set(object, "sampleRate", MakeInt(format.sample_rate()));
  Set(object, "channelNum", MakeInt(format.channel_num()));
  return object;
}

sio::message::ptr VideoStreamFormatToSio(const signal_msg::VideoStreamFormat& format) {
  sio::message::ptr object = MakeObject();
  Set(object, "codec", MakeString(format.codec()));
  Set(object, "profile", MakeString(format.profile()));
  return object;
}

sio::message::ptr ResolutionToSio(const signal_msg::Resolution& resolution) {
  sio::message::ptr object = MakeObject();
  Set(object, "width", MakeInt(resolution.width()));
  Set(object, "height", MakeInt(resolution.height()));
  return object;
}

sio::message::ptr StreamAudioDescToSio(const signal_msg::StreamAudioDesc& audio) {
  sio::message::ptr object = MakeObject();
  Set(object, "trackId", MakeString(audio.track_id()));
  Set(object, "msid", MakeString(audio.msid()));
  Set(object, "status", MakeString(audio.status()));
  Set(object, "source", MakeString(audio.source()));
  Set(object, "ssrc", Uint32ListToSioArray(audio.ssrc()));
  sio::message::ptr groups = MakeArray();
  for (const auto& entry : audio.ssrc_group()) {
    sio::message::ptr group = MakeObject();
    Set(group, "ssrc", MakeInt(entry.ssrc()));
    Set(group, "rtxSsrc", MakeInt(entry.rtx_ssrc()));
    Append(groups, group);
  }
  Set(object, "ssrcGroup", groups);
  Set(object, "format", AudioStreamFormatToSio(audio.format()));
  sio::message::ptr optional = MakeObject();
  sio::message::ptr formats = MakeArray();
  for (const auto& format : audio.optional().format()) Append(formats, AudioStreamFormatToSio(format));
  Set(optional, "format", formats);
  Set(object, "optional", optional);
  return object;
}

sio::message::ptr StreamToSio(const signal_msg::Stream& stream) {
  sio::message::ptr object = MakeObject();
  Set(object, "id", MakeString(stream.id()));
  Set(object, "type", MakeString(stream.type()));
  sio::message::ptr media = MakeObject();
  if (stream.media().has_audio()) Set(media, "audio", StreamAudioDescToSio(stream.media().audio()));
  if (stream.media().has_video()) Set(media, "video", StreamVideoDescToSio(stream.media().video()));
  Set(object, "media", media);
  const auto& info = stream.info();
  sio::message::ptr info_tree = MakeObject();
  Set(info_tree, "type", MakeString(info.type()));
  Set(info_tree, "owner", MakeString(info.owner()));
  Set(info_tree, "label", MakeString(info.label()));
  Set(info_tree, "attributes", JsonTextToSioMessage(info.attributes_json_str()));
  Set(object, "info", info_tree);
  Set(object, "ver", MakeInt(stream.ver()));
  return object;
}

sio::message::ptr GroupUpdateOptToSio(const signal_msg::GroupUpdateOpt& opt) {
  sio::message::ptr object = MakeObject();
  Set(object, "update_action", MakeInt(opt.update_action()));
  Set(object, "participants", GroupParticipantsToSio(opt.participants()));
  Set(object, "properties", GroupPropertiesToSio(opt.properties()));
  return object;
}

sio::message::ptr GroupInfoToSio(const signal_msg::GroupInfo& group) {
  sio::message::ptr object = MakeObject();
  Set(object, "id", MakeString(group.id()));
  Set(object, "ver", MakeInt(group.ver()));
  sio::message::ptr audio_info = MakeObject();
  Set(audio_info, "label", MakeString(group.audio_info().label()));
  Set(audio_info, "audio", StreamToSio(group.audio_info().audio()));
  Set(object, "audio_info", audio_info);
  Set(object, "participants", GroupParticipantsToSio(group.participants()));
  Set(object, "properties", GroupPropertiesToSio(group.properties()));
  return object;
}

sio::message::ptr SyncFullDataToSio(const signal_msg::SyncFullData& data) {
  sio::message::ptr object = MakeObject();
  Set(object, "ver", MakeInt(data.ver()));
  Set(object, "total_pages", MakeInt(data.total_pages()));
  Set(object, "paging_seq", MakeInt(data.paging_seq()));
  const auto& groups = data.group_data();
  sio::message::ptr group_data = MakeObject();
  Set(group_data, "paging_seq", MakeInt(groups.paging_seq()));
  Set(group_data, "cur_page", MakeInt(groups.cur_page()));
  sio::message::ptr infos = MakeArray();
  for (const auto& info : groups.group_infos()) Append(infos, GroupInfoToSio(info));
  Set(group_data, "group_infos", infos);
  Set(object, "group_data", group_data);
  const auto& list = data.group_list_data();
  sio::message::ptr list_data = MakeObject();
  Set(list_data, "paging_seq", MakeInt(list.paging_seq()));
  Set(list_data, "cur_page", MakeInt(list.cur_page()));
  Set(list_data, "group_ids", StringsToSio(list.group_ids()));
  Set(object, "group_list_data", list_data);
  return object;
}

sio::message::ptr SyncChangeLogToSio(const signal_msg::SyncChangeLog& log) {
  sio::message::ptr object = MakeObject();
  sio::message::ptr list_logs = MakeArray();
  for (const auto& entry : log.group_list_change_logs()) {
    sio::message::ptr item = MakeObject();
    Set(item, "ver", MakeInt(entry.ver()));
    Set(item, "type", MakeInt(entry.type()));
    sio::message::ptr opt = MakeObject();
    Set(opt, "update_action", MakeInt(entry.update_opt().update_action()));
    Set(opt, "id", MakeString(entry.update_opt().id()));
    Set(item, "update_opt", opt);
    Append(list_logs, item);
  }
  Set(object, "group_list_change_logs", list_logs);
  sio::message::ptr group_logs = MakeArray();
  for (const auto& entry : log.group_change_logs()) {
    sio::message::ptr item = MakeObject();
    Set(item, "ver", MakeInt(entry.ver()));
    Set(item, "type", MakeInt(entry.type()));
    Set(item, "group_info", GroupInfoToSio(entry.group_info()));
    Set(item, "update_opt", GroupUpdateOptToSio(entry.update_opt()));
    Append(group_logs, item);
  }
  Set(object, "group_change_logs", group_logs);
  return object;
}

void SioToAudioSsrcSpec(signal_msg::AudioSsrcSpec* out, const sio::message::ptr& tree) {
  out->set_ssrc(static_cast<uint32_t>(AsInt(Member(tree, "ssrc"))));
  out->set_rtx_ssrc(static_cast<uint32_t>(AsInt(Member(tree, "rtxSsrc"))));
}

void SioToVideoSsrcSpec(signal_msg::VideoSsrcSpec* out, const sio::message::ptr& tree) {
  out->set_ssrc(static_cast<uint32_t>(AsInt(Member(tree, "ssrc"))));
  out->set_rtx_ssrc(static_cast<uint32_t>(AsInt(Member(tree, "rtxSsrc"))));
  if (sio::message::ptr fec = Member(tree, "fecSsrc")) {
    out->set_fec_ssrc(static_cast<uint32_t>(fec->get_int()));
  }
}

std::unique_ptr<signal_msg::Resolution> SioToResolution(const sio::message::ptr& tree) {
  auto resolution = std::make_unique<signal_msg::Resolution>();
  resolution->set_width(static_cast<uint32_t>(AsInt(Member(tree, "width"))));
  resolution->set_height(static_cast<uint32_t>(AsInt(Member(tree, "height"))));
  return resolution;
}

}  // namespace zuv::signal
