#include "sdk/signal/message_convert/stream_convert.h"

#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

namespace {

template <typename Request>
std::string EncodeStreamQuery(const message::list& args) {
  const message::ptr root = RequestTree(args);
  Request request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr ids = MemberOfKind(Member(root, "data"), "ids", message::flag_array);
  for (const auto& id : AsElements(ids)) request.add_stream_ids(AsText(id));
  return Serialize(request);
}

}  // namespace

std::string EncodeQueryStreamsVerRequest(const message::list& args) {
  return EncodeStreamQuery<signal_msg::QueryStreamsVerRequest>(args);
}

std::string EncodeQueryStreamsRequest(const message::list& args) {
  return EncodeStreamQuery<signal_msg::QueryStreamsRequest>(args);
}

std::string EncodeStreamControlRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::StreamControlRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  if (auto v = MemberOfKind(data, "id", message::flag_string)) request.set_stream_id(v->get_string());
  request.set_operation(AsText(Member(data, "operation")));
  const message::ptr inner = Member(data, "data");
  if (!inner) return Serialize(request);
  if (inner->get_flag() == message::flag_string) {
    request.set_data(inner->get_string());
  } else if (request.operation() == "updateResolution" && inner->get_flag() == message::flag_integer) {
    request.set_resolution(static_cast<int32_t>(inner->get_int()));
  } else if (request.operation() == "resolution-bitrate-update" &&
             inner->get_flag() == message::flag_object) {
    auto* update = request.mutable_resolution_bitrate_update_data();
    if (auto v = MemberOfKind(inner, "trackId", message::flag_string)) update->set_track_id(v->get_string());
    if (auto v = MemberOfKind(inner, "minBitrate", message::flag_integer)) {
      update->set_min_bitrate(static_cast<int32_t>(v->get_int()));
    }
    if (auto v = MemberOfKind(inner, "maxBitrate", message::flag_integer)) {
      update->set_max_bitrate(static_cast<int32_t>(v->get_int()));
    }
  }
  return Serialize(request);
}

std::string EncodeSetStreamPropertiesRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::SetStreamPropertiesRequest request;
  ReadTraceId(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_stream_id(AsText(Member(data, "id")));
  if (message::ptr properties = Member(data, "properties")) {
    if (properties->get_flag() == message::flag_string) {
      request.set_properties_json_str(properties->get_string());
    } else if (properties->get_flag() == message::flag_object) {
      request.set_properties_json_str(SioMessageToJsonText(properties));
    }
  }
  return Serialize(request);
}

AckArgs DecodeQueryStreamsVerResponse(const std::string& bytes) {
  return DecodeReplyMember(bytes, signal_msg::Response::kQueryStreamsVerResponse,
                           [](const signal_msg::Response& response) {
                             const auto& reply = response.query_streams_ver_response();
                             message::ptr object = MakeObject();
                             Set(object, "total_ver", MakeInt(reply.total_ver()));
                             message::ptr streams = MakeArray();
                             for (const auto& s : reply.streams()) {
                               message::ptr entry = MakeObject();
                               Set(entry, "id", MakeString(s.stream_id()));
                               Set(entry, "ver", MakeInt(s.ver()));
                               Append(streams, entry);
                             }
                             Set(object, "streams", streams);
                             return object;
                           });
}

AckArgs DecodeQueryStreamsResponse(const std::string& bytes) {
  return DecodeReplyMember(bytes, signal_msg::Response::kQueryStreamsResponse,
                           [](const signal_msg::Response& response) {
                             const auto& reply = response.query_streams_response();
                             message::ptr object = MakeObject();
                             Set(object, "total_ver", MakeInt(reply.total_ver()));
                             message::ptr streams = MakeArray();
                             for (const auto& s : reply.streams()) {
                               message::ptr entry = MakeObject();
                               Set(entry, "id", MakeString(s.id()));
                               Set(entry, "data", StreamToSio(s.data()));
                               Append(streams, entry);
                             }
                             Set(object, "streams", streams);
                             return object;
                           });
}

sio::message::ptr DecodeStreamNotification(const std::string& bytes) {
  signal_msg::StreamNotification n;
  if (!ParseWire(bytes, &n)) return nullptr;
  return StreamNotificationToSio(n);
}

sio::message::ptr StreamNotificationToSio(const signal_msg::StreamNotification& n) {
  message::ptr object = MakeObject();
  Set(object, "id", MakeString(n.stream_id()));
  Set(object, "status", MakeString(n.status()));
  Set(object, "total_ver", MakeInt(n.total_ver()));
  Set(object, "ts", MakeInt(n.ts()));
  if (n.has_stream_msg()) {
    Set(object, "data", StreamMsgToSio(n.stream_msg()));
  } else if (n.has_stream()) {
    Set(object, "data", StreamToSio(n.stream()));
  }
  return object;
}

sio::message::ptr StreamMsgToSio(const signal_msg::StreamMsg& msg) {
  using M = signal_msg::StreamMsg;
  message::ptr object = MakeObject();
  Set(object, "field", MakeString(msg.field()));
  switch (msg.value_case()) {
    case M::kNetworkHealth: {
      const auto& health = msg.network_health();
      message::ptr value = MakeObject();
      Set(value, "receiving", MakeBool(health.receiving()));
      Set(value, "cutoff", MakeBool(health.cutoff()));
      Set(value, "timestamp", MakeInt(health.timestamp()));
      Set(value, "loseRate", MakeInt(health.lose_rate()));
      Set(object, "value", value);
      break;
    }
    case M::kStreamStatus:
      Set(object, "value", MakeString(msg.stream_status()));
      break;
    case M::kStream:
      Set(object, "value", StreamToSio(msg.stream()));
      break;
    case M::kActiveStream:
      Set(object, "value", MakeString(msg.active_stream()));
      break;
    case M::kPropertiesJsonStr:
      Set(object, "value", JsonTextToSioMessage(msg.properties_json_str()));
      break;
    case M::kIntValue:
      Set(object, "value", MakeInt(msg.int_value()));
      break;
    case M::VALUE_NOT_SET:
      break;
  }
  message::ptr extra = MakeArray();
  for (const auto& text : msg.extra_value()) Append(extra, MakeString(text));
  Set(object, "extra_value", extra);
  Set(object, "ver", MakeInt(msg.ver()));
  return object;
}

sio::message::ptr StreamListToSio(const google::protobuf::RepeatedPtrField<signal_msg::Stream>& streams) {
  message::ptr array = MakeArray();
  for (const auto& stream : streams) Append(array, StreamToSio(stream));
  return array;
}

}  // namespace zuv::signal
