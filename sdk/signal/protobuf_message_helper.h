// Dispatch of the signalling converters by event name, for the transport that
// carries conference signalling as signal_msg bytes. Names are matched
// exactly; an unknown name is logged and travels without content.
#pragma once

#include <string>

#include "sio_client/sio_message.h"

namespace zuv::signal {

// Payload of a request (empty for "relogin" and for unknown names).
std::string EncodeRequest(const std::string& event, const sio::message::list& args);

// Tree of a server notification; an empty object for "text",
// "connection_failed", "failoverSummary", "rejoin-mvx" and unknown names; an
// empty pointer when the payload does not parse.
sio::message::ptr DecodeNotification(const std::string& event, const std::string& payload);

// Acknowledgement arguments of a reply; [{}] for unknown names and
// ["error", "malformed reply"] when the payload does not parse.
sio::message::list DecodeAck(const std::string& event, const std::string& payload);

}  // namespace zuv::signal
