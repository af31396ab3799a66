// Join ("login"), rejoin ("rejoin-login"), relogin, leave ("logout") and the
// "reauth-error" notification.
#pragma once

#include <string>

#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

std::string EncodeJoinRequest(const sio::message::list& args);
std::string EncodeRejoinRequest(const sio::message::list& args);
std::string EncodeLeaveRequest(const sio::message::list& args);

// ["ok", {"id", "user", "role", "room"}] from member 12 (defaults without it).
AckArgs DecodeJoinResponse(const std::string& bytes);
// ["ok", {"participants_ver", "streams_ver"}] from member 23 (0 and 0 without).
AckArgs DecodeRejoinResponse(const std::string& bytes);
// One string node holding the reply bytes as they are.
AckArgs DecodeReloginAck(const std::string& bytes);
// {"error": the notification bytes as they are}.
sio::message::ptr DecodeReauthError(const std::string& bytes);

}  // namespace zuv::signal
