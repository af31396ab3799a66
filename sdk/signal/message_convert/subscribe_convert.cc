/*
 * Turns three kinds of subscription request from socket message trees into serialized signal_msg
 * bytes. Each encoder takes the argument list, finds the tree with RequestTree, copies the trace
 * id and then members of "data" into one protobuf request, and ends in Serialize.
 * FillMediaBatchSubOptions builds the nested audio and video part for the batch subscribe encoder,
 * while the control encoder chooses its fields by the shape of "data". No state is kept between
 * calls.
 */
#include "sdk/signal/message_convert/subscribe_convert.h"

#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/publish_convert.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

std::string EncodeBatchSubscribeRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::BatchSubscribeRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_connection_id(AsText(Member(data, "connectionId")));
  // Optional members are set only when the lookup returns a node; otherwise the protobuf field
  // keeps its default.
  if (auto v = MemberOfKind(data, "supportTemporalLayer", message::flag_boolean)) {
    request.set_support_temporal_layer(v->get_bool());
  }
  if (auto v = MemberOfKind(data, "clientType", message::flag_string)) request.set_client_type(v->get_string());
  if (auto v = MemberOfKind(data, "clientVersion", message::flag_string)) {
    request.set_client_version(v->get_string());
  }
  // The setter takes ownership of the released pointer. The helper never returns null, so media
  // counts as present even when no audio or video entry was added.
  request.set_allocated_media(FillMediaBatchSubOptions(Member(data, "media")).release());
  if (auto v = Member(data, "properties")) request.set_properties_json_str(SioMessageToJsonText(v));
  return Serialize(request);
}

std::unique_ptr<signal_msg::MediaBatchSubOptions> FillMediaBatchSubOptions(const message::ptr& media) {
  auto out = std::make_unique<signal_msg::MediaBatchSubOptions>();
  for (const auto& element : AsElements(MemberOfKind(media, "audio", message::flag_array))) {
    // The new entry is owned by out and filled in place, so it needs no insertion afterwards.
    auto* audio = out->add_audio();
    audio->set_from(AsText(Member(element, "from")));
    if (auto v = MemberOfKind(element, "trackId", message::flag_string)) audio->set_track_id(v->get_string());
    for (const auto& spec : AsElements(MemberOfKind(element, "ssrcGroup", message::flag_array))) {
      SioToAudioSsrcSpec(audio->add_ssrc_group(), spec);
    }
    if (auto v = MemberOfKind(element, "format", message::flag_object)) {
      audio->set_allocated_format(FillAudioStreamFormat(v).release());
    }
  }
  for (const auto& element : AsElements(MemberOfKind(media, "video", message::flag_array))) {
    auto* video = out->add_video();
    video->set_from(AsText(Member(element, "from")));
    if (auto v = MemberOfKind(element, "trackId", message::flag_string)) video->set_track_id(v->get_string());
    for (const auto& spec : AsElements(MemberOfKind(element, "ssrcGroup", message::flag_array))) {
      SioToVideoSsrcSpec(video->add_ssrc_group(), spec);
    }
    if (auto v = MemberOfKind(element, "format", message::flag_object)) {
      // mutable_format creates the sub-message, so a "format" object with neither codec nor
      // profile still sends an empty format.
      auto* format = video->mutable_format();
      if (auto codec = MemberOfKind(v, "codec", message::flag_string)) format->set_codec(codec->get_string());
      if (auto profile = MemberOfKind(v, "profile", message::flag_string)) {
        format->set_profile(profile->get_string());
      }
    }
    if (auto v = MemberOfKind(element, "parameters", message::flag_object)) {
      video->set_allocated_parameters(FillVideoParameters(v).release());
    }
    // A single object here, not an array as with "ssrcGroup", so the same converter fills one
    // singular field.
    if (auto v = MemberOfKind(element, "subSsrcGroup", message::flag_object)) {
      SioToVideoSsrcSpec(video->mutable_sub_ssrc_group(), v);
    }
  }
  return out;
}

// Here "audio" and "video" are flat lists of ids, not objects as in the batch subscribe request.
// The loops neither sort the ids nor drop duplicates.
std::string EncodeBatchUnsubscribeRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::BatchUnsubscribeRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_connection_id(AsText(Member(data, "connectionId")));
  for (const auto& id : AsElements(MemberOfKind(data, "audio", message::flag_array))) request.add_audio(AsText(id));
  for (const auto& id : AsElements(MemberOfKind(data, "video", message::flag_array))) request.add_video(AsText(id));
  return Serialize(request);
}

// For example, "data" of {"operation":"play","id":"s","data":"video"} gives track "video",
// operation "play" and subscription id "s". Unlike the batch encoders, this one copies no tid.
std::string EncodeSubscriptionControlRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::SubscriptionControlRequest request;
  ReadTraceId(root, &request);
  const message::ptr data = Member(root, "data");
  // Must come before the get_flag call, which would dereference a null pointer.
  if (!data) return Serialize(request);
  if (data->get_flag() == message::flag_string) {
    request.set_track(data->get_string());
  } else if (data->get_flag() == message::flag_object) {
    const message::ptr inner = Member(data, "data");
    if (inner && inner->get_flag() == message::flag_string) {
      // "pause" and "play" name the track ("audio" or "video") they apply to.
      request.set_track(inner->get_string());
    } else if (message::ptr video_tree = Member(inner, "video")) {
      // Reached only when the inner "data" is not text, so one request never gets both a track and
      // a media update from this method.
      auto video = std::make_unique<signal_msg::Video>();
      if (auto v = Member(video_tree, "parameters")) {
        video->set_allocated_parameters(FillVideoParameters(v).release());
      }
      if (auto v = Member(video_tree, "from")) video->set_from(AsText(v));
      auto update = std::make_unique<signal_msg::MediaUpdateDesc>();
      // Each release hands the object to its new parent, video to update and update to request, so
      // the request frees both.
      update->set_allocated_video(video.release());
      request.set_allocated_media_update(update.release());
    }
  }
  // Runs for the plain string shape as well as for the object shape.
  request.set_operation(AsText(Member(data, "operation")));
  request.set_subscription_id(AsText(Member(data, "id")));
  return Serialize(request);
}

}  // namespace zuv::signal
