/*
 * Turns the argument trees of join, rejoin and leave into protobuf request bytes, and reply bytes
 * back into ack arguments. An encoder takes the root from RequestTree, copies the ids with
 * ReadIds, fills what its request needs from "data" and serializes. The join and rejoin decoders
 * parse one signal_msg::Response, return early on bytes that do not parse or a status other than
 * Ok, and otherwise put one object after "ok". The relogin and reauth decoders wrap the bytes
 * without parsing. Nothing is kept between calls, so they can run in any order.
 */
#include "sdk/signal/message_convert/join_convert.h"

#include "proto/signal_participant.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
#include "sdk/signal/message_convert/stream_convert.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

namespace {

// A template because the three request messages are separate generated classes that share only
// these id fields, not a base with setters for them.
template <typename Request>
void ReadIds(const message::ptr& root, Request* request) {
  ReadTraceId(root, request);
  ReadTid(root, request);
}

// Serves "os" and "runtime" only. The "sdk" node is keyed by "type" instead of "name", so
// EncodeJoinRequest fills it by hand.
template <typename NameVersion>
void FillNameVersion(const message::ptr& node, NameVersion* out) {
  out->set_name(AsText(Member(node, "name")));
  out->set_version(AsText(Member(node, "version")));
}

// Sets the same keys whatever the room holds: a default room gives zeros, empty text and empty
// arrays, not missing keys. The mix of camelCase and snake_case belongs to the output, since
// readers look the keys up by exact text.
sio::message::ptr RoomToSio(const signal_msg::RoomInfo& room) {
  message::ptr object = MakeObject();
  Set(object, "id", MakeString(room.id()));
  Set(object, "participants_ver", MakeInt(room.participants_ver()));
  Set(object, "streams_ver", MakeInt(room.streams_ver()));
  Set(object, "conference_ver", MakeInt(room.conference_ver()));
  Set(object, "ts", MakeInt(room.ts()));
  Set(object, "audioSelectiveEnableV1", MakeBool(room.audio_selective_enable_v1()));
  Set(object, "simulcastEnableV1", MakeBool(room.simulcast_enable_v1()));
  message::ptr participants = MakeArray();
  for (const auto& p : room.participants()) Append(participants, ParticipantInfoToSio(p));
  Set(object, "participants", participants);
  Set(object, "streams", StreamListToSio(room.streams()));
  Set(object, "timeLeft", MakeInt(room.time_left()));
  Set(object, "ssrcClientSequence", MakeInt(room.ssrc_client_sequence()));
  Set(object, "ssrcMask", MakeInt(room.ssrc_mask()));
  Set(object, "collate_enable", MakeBool(room.collate_enable()));
  Set(object, "collate_interval", MakeInt(room.collate_interval()));
  message::ptr groups = MakeArray();
  for (const auto& g : room.group_list()) Append(groups, MakeString(g));
  Set(object, "group_list", groups);
  Set(object, "group_list_ver", MakeInt(room.group_list_ver()));
  return object;
}

}  // namespace

std::string EncodeJoinRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::JoinRequest request;
  ReadIds(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_token(AsText(Member(data, "token")));
  request.set_protocol(AsText(Member(data, "protocol")));
  const message::ptr user_agent = Member(data, "userAgent");
  // The mutable_ calls mark the user agent and its three parts as present, so they go on the wire
  // even when the tree has no "userAgent".
  auto* ua = request.mutable_user_agent();
  FillNameVersion(Member(user_agent, "os"), ua->mutable_os());
  FillNameVersion(Member(user_agent, "runtime"), ua->mutable_runtime());
  const message::ptr sdk = Member(user_agent, "sdk");
  ua->mutable_sdk()->set_type(AsText(Member(sdk, "type")));
  ua->mutable_sdk()->set_version(AsText(Member(sdk, "version")));
  // The whole subtree travels as JSON text, so a new config key needs no change here. Without
  // "config" the field stays unset.
  if (message::ptr config = Member(data, "config")) {
    request.set_config_json_str(SioMessageToJsonText(config));
  }
  return Serialize(request);
}

std::string EncodeRejoinRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::RejoinRequest request;
  ReadIds(root, &request);
  request.set_token(AsText(Member(Member(root, "data"), "token")));
  return Serialize(request);
}

std::string EncodeLeaveRequest(const message::list& args) {
  signal_msg::LeaveRequest request;
  ReadIds(RequestTree(args), &request);
  return Serialize(request);
}

AckArgs DecodeJoinResponse(const std::string& bytes) {
  signal_msg::Response response;
  // The parse must come first: the status of a message that failed to parse says nothing about the
  // reply.
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  if (response.status() != signal_msg::Ok) return MakeResponseErrorAck(response);
  AckArgs args;
  AppendStringArg(args, "ok");
  // join_response() is the default instance when member 12 is not held.
  const auto& join = response.join_response();
  message::ptr object = MakeObject();
  Set(object, "id", MakeString(join.id()));
  Set(object, "user", MakeString(join.user()));
  Set(object, "role", MakeString(join.role()));
  Set(object, "room", RoomToSio(join.room()));
  args.push_back(object);
  return args;
}

AckArgs DecodeRejoinResponse(const std::string& bytes) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  if (response.status() != signal_msg::Ok) return MakeResponseErrorAck(response);
  AckArgs args;
  AppendStringArg(args, "ok");
  const auto& rejoin = response.rejoin_response();
  message::ptr object = MakeObject();
  Set(object, "participants_ver", MakeInt(rejoin.participants_ver()));
  Set(object, "streams_ver", MakeInt(rejoin.streams_ver()));
  args.push_back(object);
  return args;
}

AckArgs DecodeReloginAck(const std::string& bytes) {
  AckArgs args;
  AppendStringArg(args, bytes);
  return args;
}

sio::message::ptr DecodeReauthError(const std::string& bytes) {
  message::ptr object = MakeObject();
  Set(object, "error", MakeString(bytes));
  return object;
}

}  // namespace zuv::signal
