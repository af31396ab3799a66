/*
 * Converts the data synchronisation traffic in both directions: request trees become serialized
 * bytes, and reply or notification bytes become trees. The two reply decoders parse a common
 * Response envelope, check its status, and either return an error acknowledgement or build "ok"
 * plus one object, sharing SetFullSyncAndLogs for the part their replies have in common.
 * Notifications have no envelope or status and are parsed directly.
 */
#include "sdk/signal/message_convert/sync_convert.h"

#include "proto/signal_group.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

namespace {

// The node must not be null. The number is cast without a check against the enum's listed values,
// so 2 becomes the enumerator with value 2.
signal_msg::SyncDataType DataType(const message::ptr& node) {
  return static_cast<signal_msg::SyncDataType>(static_cast<int32_t>(node->get_int()));
}

// A template because the two reply types offer the same accessors. "change_logs" is set even
// without logs, as an empty array, so readers need not test for the key.
template <typename Reply>
void SetFullSyncAndLogs(const Reply& reply, const message::ptr& object) {
  Set(object, "full_sync", SyncFullDataToSio(reply.full_sync()));
  message::ptr logs = MakeArray();
  for (const auto& log : reply.change_logs()) Append(logs, SyncChangeLogToSio(log));
  Set(object, "change_logs", logs);
}

}  // namespace

// Reads only "data": neither trace id nor tid is copied. A member that is not found leaves its
// field unset.
std::string EncodeSyncDataRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::SyncDataRequest request;
  if (auto v = Member(data, "type")) request.set_type(DataType(v));
  if (auto v = Member(data, "id")) request.set_id(AsText(v));
  if (auto v = Member(data, "ver")) request.set_ver(v->get_int());
  if (auto v = Member(data, "force_full_sync")) request.set_force_full_sync(v->get_bool());
  if (auto v = Member(data, "support_paging_sync")) request.set_support_paging_sync(v->get_bool());
  return Serialize(request);
}

std::string EncodeSyncDataByIdsRequest(const message::list& args) {
  const message::ptr data = Member(RequestTree(args), "data");
  signal_msg::SyncDataByIdsRequest request;
  if (auto v = Member(data, "type")) request.set_type(DataType(v));
  for (const auto& element : AsElements(MemberOfKind(data, "ids", message::flag_array))) {
    // One entry is added per element, even when its "id" or "ver" is absent.
    auto* ids = request.add_ids();
    ids->set_id(AsText(Member(element, "id")));
    ids->set_ver(AsInt(Member(element, "ver")));
  }
  if (auto v = Member(data, "force_full_sync")) request.set_force_full_sync(v->get_bool());
  if (auto v = Member(data, "support_paging_sync")) request.set_support_paging_sync(v->get_bool());
  return Serialize(request);
}

AckArgs DecodeSyncDataResponse(const std::string& bytes) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  // Protobuf returns a default instance for an unset member, so this reference is valid for a
  // failed reply too, and err_msg is then empty.
  const auto& reply = response.sync_data_response();
  if (response.status() != signal_msg::Ok) return MakeErrorAck(reply.err_msg());
  AckArgs args;
  AppendStringArg(args, "ok");
  message::ptr object = MakeObject();
  Set(object, "code", MakeInt(reply.code()));
  Set(object, "err_msg", MakeString(reply.err_msg()));
  SetFullSyncAndLogs(reply, object);
  args.push_back(object);
  return args;
}

AckArgs DecodeSyncDataByIdsResponse(const std::string& bytes) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  const auto& reply = response.sync_data_by_ids_response();
  // Partial success rides on a failed status; a status the schema does not
  // list is never taken for success.
  const bool partial = response.status() == signal_msg::Error && reply.code() == signal_msg::SYNC_PART_SUC;
  // Status Ok passes with any code, and status Error passes only with SYNC_PART_SUC. Any other
  // combination ends here as an error.
  if (response.status() != signal_msg::Ok && !partial) return MakeErrorAck(reply.err_msg());
  AckArgs args;
  AppendStringArg(args, "ok");
  message::ptr object = MakeObject();
  // Full and partial success both start with "ok", so the code is what lets the caller tell them
  // apart.
  Set(object, "code", MakeInt(reply.code()));
  Set(object, "err_msg", MakeString(reply.err_msg()));
  message::ptr not_found = MakeArray();
  for (const auto& id : reply.not_found_ids()) Append(not_found, MakeString(id));
  Set(object, "not_found_ids", not_found);
  SetFullSyncAndLogs(reply, object);
  args.push_back(object);
  return args;
}

sio::message::ptr DecodeSyncNotification(const std::string& bytes) {
  signal_msg::SyncNotification notification;
  // Callers must check for null, which here means unparsable bytes and not an empty notification.
  if (!ParseWire(bytes, &notification)) return nullptr;
  return SyncNotificationToSio(notification);
}

// Takes a message that is already parsed. Its five keys are set even when a version is 0 or there
// are no groups.
sio::message::ptr SyncNotificationToSio(const signal_msg::SyncNotification& n) {
  message::ptr object = MakeObject();
  Set(object, "participants_ver", MakeInt(n.participants_ver()));
  Set(object, "streams_ver", MakeInt(n.streams_ver()));
  Set(object, "conference_ver", MakeInt(n.conference_ver()));
  Set(object, "group_list_ver", MakeInt(n.group_list_ver()));
  message::ptr versions = MakeArray();
  for (const auto& g : n.group_ver()) {
    message::ptr entry = MakeObject();
    Set(entry, "id", MakeString(g.id()));
    Set(entry, "ver", MakeInt(g.ver()));
    Append(versions, entry);
  }
  Set(object, "group_ver", versions);
  return object;
}

}  // namespace zuv::signal
