#include "sdk/signal/message_convert/peer_connection_convert.h"

#include "proto/signal_peer_connection.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"

namespace zuv::signal {

using namespace internal;
using sio::message;

std::string EncodeCreatePeerConnectionRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::CreatePeerConnectionRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_connection_id(AsText(Member(data, "connectionId")));
  if (auto v = MemberOfKind(data, "direction", message::flag_string)) request.set_direction(v->get_string());
  request.set_sdp_offer(AsText(Member(data, "sdpOffer")));
  if (auto v = Member(data, "options")) request.set_options_json_str(SioMessageToJsonText(v));
  return Serialize(request);
}

std::string EncodeClosePeerConnectionRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::ClosePeerConnectionRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  request.set_connection_id(AsText(Member(Member(root, "data"), "connectionId")));
  return Serialize(request);
}

std::string EncodeSoacRequest(const message::list& args) {
  const message::ptr root = RequestTree(args);
  signal_msg::SoacRequest request;
  ReadTraceId(root, &request);
  ReadTid(root, &request);
  const message::ptr data = Member(root, "data");
  request.set_id(AsText(Member(data, "id")));
  const message::ptr signaling_tree = Member(data, "signaling");
  auto signaling = std::make_unique<signal_msg::SessionSignaling>();
  if (auto v = MemberOfKind(signaling_tree, "sdp", message::flag_string)) signaling->set_sdp(v->get_string());
  signaling->set_type(AsText(Member(signaling_tree, "type")));
  const message::ptr candidate_tree = Member(signaling_tree, "candidate");
  auto candidate = std::make_unique<signal_msg::Candidate>();
  if (auto v = MemberOfKind(candidate_tree, "candidate", message::flag_string)) {
    candidate->set_candidate(v->get_string());
  }
  if (auto v = MemberOfKind(candidate_tree, "sdpMLineIndex", message::flag_integer)) {
    candidate->set_sdp_m_line_index(static_cast<int32_t>(v->get_int()));
  }
  if (auto v = MemberOfKind(candidate_tree, "sdpMid", message::flag_string)) candidate->set_sdp_mid(v->get_string());
  signaling->set_allocated_candidate(candidate.release());
  if (auto v = Member(signaling_tree, "options")) signaling->set_options_json_str(SioMessageToJsonText(v));
  request.set_allocated_signaling(signaling.release());
  return Serialize(request);
}

AckArgs DecodeCreatePeerConnectionResponse(const std::string& bytes) {
  return DecodeReplyMember(bytes, signal_msg::Response::kCreatePeerConnectionResponse,
                           [](const signal_msg::Response& response) {
                             const auto& reply = response.create_peer_connection_response();
                             message::ptr object = MakeObject();
                             Set(object, "connectionId", MakeString(reply.connection_id()));
                             Set(object, "sdpAnswer", MakeString(reply.sdp_answer()));
                             return object;
                           });
}

}  // namespace zuv::signal
