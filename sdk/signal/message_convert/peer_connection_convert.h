// Peer-connection signalling: "create-peer-connection",
// "close-peer-connection" and "soac".
#pragma once

#include <string>

#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

std::string EncodeCreatePeerConnectionRequest(const sio::message::list& args);
std::string EncodeClosePeerConnectionRequest(const sio::message::list& args);
// Always carries a signaling, and in it always a candidate.
std::string EncodeSoacRequest(const sio::message::list& args);

// ["ok", {"connectionId", "sdpAnswer"}] with member 15, ["ok"] without it.
AckArgs DecodeCreatePeerConnectionResponse(const std::string& bytes);

}  // namespace zuv::signal
