// Participant queries, property updates and collation; the "participant" and
// "networkstate" notifications.
#pragma once

#include <string>

#include "proto/signal_participant.pb.h"
#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

// "query-participants-ver" sends a QueryParticipantsRequest without tid.
std::string EncodeQueryParticipantsVer(const sio::message::list& args);
std::string EncodeQueryParticipantsRequest(const sio::message::list& args);
std::string EncodeGetParticipantsAndStreamsRequest(const sio::message::list& args);
// "properties" is sent as the JSON text the request already holds.
std::string EncodeSetParticipantPropertiesRequest(const sio::message::list& args);
std::string EncodeCollateRequest(const sio::message::list& args);

// ["ok", object] when the reply holds the decoder's member, ["ok"] otherwise.
AckArgs DecodeQueryParticipantsVerResponse(const std::string& bytes);
AckArgs DecodeQueryParticipantsResponse(const std::string& bytes);
AckArgs DecodeGetParticipantsAndStreamsResponse(const std::string& bytes);

sio::message::ptr DecodeParticipantNotification(const std::string& bytes);
sio::message::ptr DecodeNetworkStateNotification(const std::string& bytes);
sio::message::ptr NetworkStateNotificationToSio(const signal_msg::NetworkStateNotification& n);

}  // namespace zuv::signal
