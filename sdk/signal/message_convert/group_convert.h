// Group operations: join, leave, dismiss, observe, unobserve, set and remove
// properties. The requests carry neither a transaction nor a trace id.
#pragma once

#include <string>

#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

std::string EncodeJoinGroupRequest(const sio::message::list& args);
std::string EncodeLeaveGroupRequest(const sio::message::list& args);
std::string EncodeDismissGroupRequest(const sio::message::list& args);
// Both observe requests have no fields: always the empty payload.
std::string EncodeObserveAllGroupsRequest(const sio::message::list& args);
std::string EncodeUnobserveAllGroupsRequest(const sio::message::list& args);
std::string EncodeSetGroupPropertiesRequest(const sio::message::list& args);
std::string EncodeRemoveGroupPropertiesRequest(const sio::message::list& args);

// ["ok", {"code", "err_msg", ...}] from the typed reply (its default instance
// when the oneof holds another member), or ["error", its err_msg].
AckArgs DecodeJoinGroupResponse(const std::string& bytes);
AckArgs DecodeLeaveGroupResponse(const std::string& bytes);
AckArgs DecodeDismissGroupResponse(const std::string& bytes);
AckArgs DecodeObserveAllGroupsResponse(const std::string& bytes);
AckArgs DecodeUnobserveAllGroupsResponse(const std::string& bytes);
AckArgs DecodeSetGroupPropertiesResponse(const std::string& bytes);
AckArgs DecodeRemoveGroupPropertiesResponse(const std::string& bytes);

}  // namespace zuv::signal
