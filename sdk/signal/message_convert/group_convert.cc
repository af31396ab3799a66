#include "sdk/signal/message_convert/group_convert.h"

#include "proto/signal_group.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

namespace {

void ReadGroupId(const message::ptr& data, std::string* group_id) {
  if (auto v = MemberOfKind(data, "group_id", message::flag_string)) *group_id = v->get_string();
}

// The typed reply, or its default instance; status first, then the object
// that `render` builds from the reply.
template <typename Reply, typename Render>
AckArgs DecodeGroupReply(const std::string& bytes, const Reply& (signal_msg::Response::*get)() const,
                         Render render) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  const Reply& reply = (response.*get)();
  if (response.status() != signal_msg::Ok) return MakeErrorAck(reply.err_msg());
  AckArgs args;
  AppendStringArg(args, "ok");
  message::ptr object = MakeObject();
  Set(object, "code", MakeInt(reply.code()));
  Set(object, "err_msg", MakeString(reply.err_msg()));
  render(reply, object);
  args.push_back(object);
  return args;
}

template <typename Reply>
AckArgs DecodeCodeReply(const std::string& bytes, const Reply& (signal_msg::Response::*get)() const) {
  return DecodeGroupReply(bytes, get, [](const Reply&, const message::ptr&) {});
}

}  // namespace

std::string EncodeJoinGroupRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::JoinGroupRequest request;
  ReadGroupId(data, request.mutable_group_id());
  if (auto v = MemberOfKind(data, "user_data", message::flag_string)) request.set_user_data(v->get_string());
  if (auto v = Member(data, "auto_join_group_audio")) request.set_auto_join_group_audio(v->get_bool());
  if (auto v = Member(data, "auto_leave_channel_audio")) request.set_auto_leave_channel_audio(v->get_bool());
  return Serialize(request);
}

std::string EncodeLeaveGroupRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::LeaveGroupRequest request;
  ReadGroupId(data, request.mutable_group_id());
  if (auto v = Member(data, "reason_code")) {
    request.set_reason_code(static_cast<signal_msg::LeaveReason>(static_cast<int32_t>(v->get_int())));
  }
  if (auto v = Member(data, "auto_join_channel_audio")) request.set_auto_join_channel_audio(v->get_bool());
  return Serialize(request);
}

std::string EncodeDismissGroupRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::DismissGroupRequest request;
  ReadGroupId(data, request.mutable_group_id());
  if (auto v = Member(data, "reason_code")) {
    request.set_reason_code(static_cast<signal_msg::DismissReason>(static_cast<int32_t>(v->get_int())));
  }
  return Serialize(request);
}

std::string EncodeObserveAllGroupsRequest(const message::list&) {
  return Serialize(signal_msg::ObserveAllGroupsRequest());
}

std::string EncodeUnobserveAllGroupsRequest(const message::list&) {
  return Serialize(signal_msg::UnobserveAllGroupsRequest());
}

std::string EncodeSetGroupPropertiesRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::SetGroupPropertiesRequest request;
  ReadGroupId(data, request.mutable_group_id());
  for (const auto& element : AsElements(Member(data, "properties"))) {
    auto* property = request.add_properties();
    property->set_key(AsText(Member(element, "key")));
    property->set_value(AsText(Member(element, "value")));
  }
  return Serialize(request);
}

std::string EncodeRemoveGroupPropertiesRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::RemoveGroupPropertiesRequest request;
  ReadGroupId(data, request.mutable_group_id());
  for (const auto& key : AsElements(Member(data, "keys"))) request.add_keys(AsText(key));
  return Serialize(request);
}

AckArgs DecodeJoinGroupResponse(const std::string& bytes) {
  return DecodeGroupReply(bytes, &signal_msg::Response::join_group_response,
                          [](const signal_msg::JoinGroupResponse& reply, const message::ptr& object) {
                            Set(object, "group", GroupInfoToSio(reply.group()));
                            if (reply.has_join_group_audio_success()) {
                              Set(object, "join_group_audio_success",
                                  MakeBool(reply.join_group_audio_success()));
                            }
                          });
}

AckArgs DecodeLeaveGroupResponse(const std::string& bytes) {
  return DecodeGroupReply(bytes, &signal_msg::Response::leave_group_response,
                          [](const signal_msg::LeaveGroupResponse& reply, const message::ptr& object) {
                            if (reply.has_join_channel_audio_success()) {
                              Set(object, "join_channel_audio_success",
                                  MakeBool(reply.join_channel_audio_success()));
                            }
                          });
}

AckArgs DecodeDismissGroupResponse(const std::string& bytes) {
  return DecodeCodeReply(bytes, &signal_msg::Response::dismiss_group_response);
}

AckArgs DecodeObserveAllGroupsResponse(const std::string& bytes) {
  return DecodeCodeReply(bytes, &signal_msg::Response::observe_all_groups_response);
}

AckArgs DecodeUnobserveAllGroupsResponse(const std::string& bytes) {
  return DecodeCodeReply(bytes, &signal_msg::Response::unobserve_all_groups_response);
}

AckArgs DecodeSetGroupPropertiesResponse(const std::string& bytes) {
  return DecodeCodeReply(bytes, &signal_msg::Response::set_group_properties_response);
}

AckArgs DecodeRemoveGroupPropertiesResponse(const std::string& bytes) {
  return DecodeCodeReply(bytes, &signal_msg::Response::remove_group_properties_response);
}

}  // namespace zuv::signal
