#include "sdk/signal/message_convert/participant_convert.h"

#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/stream_convert.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

namespace {

// The three participant queries differ only in their message and in whether
// the request's "tid" is carried.
template <typename Request>
std::string EncodeParticipantQuery(const message::list& args, bool with_tid) {
  const message::ptr root = RequestTree(args);
  Request request;
  ReadTraceId(root, &request);
  if (with_tid) ReadTid(root, &request);
  const message::ptr ids = MemberOfKind(Member(root, "data"), "ids", message::flag_array);
  for (const auto& id : AsElements(ids)) request.add_pids(AsText(id));
  return Serialize(request);
}

}  // namespace

std::string EncodeQueryParticipantsVer(const message::list& args) {
  return EncodeParticipantQuery<signal_msg::QueryParticipantsRequest>(args, false);
}

std::string EncodeQueryParticipantsRequest(const message::list& args) {
  return EncodeParticipantQuery<signal_msg::QueryParticipantsRequest>(args, true);
}

std::string EncodeGetParticipantsAndStreamsRequest(const message::list& args) {
  return EncodeParticipantQuery<signal_msg::GetParticipantsAndStreamsRequest>(args, true);
}

std::string EncodeSetParticipantPropertiesRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::SetParticipantPropertiesRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  if (auto v = MemberOfKind(data, "pid", message::flag_string)) request.set_participant_id(v->get_string());
  if (auto v = MemberOfKind(data, "properties", message::flag_string)) {
    request.set_properties_json_str(v->get_string());
  }
  return Serialize(request);
}

std::string EncodeCollateRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::CollateRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr options = MemberOfKind(Member(root, "data"), "options", message::flag_array);
  for (const auto& element : AsElements(options)) {
    auto* option = request.add_options();
    option->set_direction(AsText(Member(element, "direction")));
    option->set_connection_id(AsText(Member(element, "connectionId")));
    const message::ptr sessions = MemberOfKind(element, "sessionIds", message::flag_array);
    for (const auto& id : AsElements(sessions)) option->add_session_ids(AsText(id));
  }
  return Serialize(request);
}

AckArgs DecodeQueryParticipantsVerResponse(const std::string& bytes) {
  return DecodeReplyMember(bytes, signal_msg::Response::kQueryParticipantsVerResponse,
                          [](const signal_msg::Response& response) {
                            const auto& reply = response.query_participants_ver_response();
                            message::ptr object = MakeObject();
                            Set(object, "total_ver", MakeInt(reply.total_ver()));
                            Set(object, "msg", MakeString(reply.msg()));
                            message::ptr participants = MakeArray();
                            for (const auto& p : reply.participants()) {
                              message::ptr entry = MakeObject();
                              Set(entry, "id", MakeString(p.id()));
                              Set(entry, "ver", MakeInt(p.ver()));
                              Append(participants, entry);
                            }
                            Set(object, "participants", participants);
                            return object;
                          });
}

AckArgs DecodeQueryParticipantsResponse(const std::string& bytes) {
  return DecodeReplyMember(bytes, signal_msg::Response::kQueryParticipantsResponse,
                          [](const signal_msg::Response& response) {
                            const auto& reply = response.query_participants_response();
                            message::ptr object = MakeObject();
                            Set(object, "total_ver", MakeInt(reply.total_ver()));
                            Set(object, "msg", MakeString(reply.msg()));
                            message::ptr participants = MakeArray();
                            for (const auto& p : reply.participants()) {
                              message::ptr entry = MakeObject();
                              Set(entry, "id", MakeString(p.id()));
                              Set(entry, "data", ParticipantDetailToSio(p.data()));
                              Append(participants, entry);
                            }
                            Set(object, "participants", participants);
                            return object;
                          });
}

AckArgs DecodeGetParticipantsAndStreamsResponse(const std::string& bytes) {
  return DecodeReplyMember(bytes, signal_msg::Response::kGetParticipantsAndStreamsResponse,
                          [](const signal_msg::Response& response) {
                            const auto& reply = response.get_participants_and_streams_response();
                            message::ptr object = MakeObject();
                            Set(object, "ts", MakeInt(reply.ts()));
                            Set(object, "msg", MakeString(reply.msg()));
                            Set(object, "streams", StreamListToSio(reply.streams()));
                            message::ptr participants = MakeArray();
                            for (const auto& p : reply.participants()) {
                              Append(participants, ParticipantDetailToSio(p));
                            }
                            Set(object, "participants", participants);
                            return object;
                          });
}

sio::message::ptr DecodeParticipantNotification(const std::string& bytes) {
  signal_msg::ParticipantNotification notification;
  if (!ParseWire(bytes, &notification)) return nullptr;
  return ParticipantNotificationToSio(notification);
}

sio::message::ptr DecodeNetworkStateNotification(const std::string& bytes) {
  signal_msg::NetworkStateNotification notification;
  if (!ParseWire(bytes, &notification)) return nullptr;
  return NetworkStateNotificationToSio(notification);
}

sio::message::ptr NetworkStateNotificationToSio(const signal_msg::NetworkStateNotification& n) {
  message::ptr object = MakeObject();
  Set(object, "status", MakeString(n.status()));
  message::ptr data = MakeArray();
  for (const auto& info : n.data()) {
    message::ptr entry = MakeObject();
    Set(entry, "pid", MakeString(info.pid()));
    Set(entry, "ver", MakeInt(info.ver()));
    message::ptr value = MakeObject();
    Set(value, "loseRate", MakeInt(info.value().lose_rate()));
    Set(value, "rtt", MakeInt(info.value().rtt()));
    Set(value, "timestamp", MakeInt(info.value().timestamp()));
    Set(entry, "value", value);
    Append(data, entry);
  }
  Set(object, "data", data);
  return object;
}

}  // namespace zuv::signal
