// The frame shared by every signalling converter: acknowledgement lists, the
// generic reply decoder and the participant renderers.
//
// Converters translate between socket.io message trees and signal_msg bytes,
// one per event and direction: Encode<Msg> (request arguments -> bytes),
// Decode<Msg> (reply bytes -> acknowledgement arguments, or notification
// bytes -> tree), Fill<Msg> (subtree -> sub-message) and <Msg>ToSio (message
// -> tree). They keep no state and run on the caller's thread.
//
// Received bytes that do not parse (malformed records, invalid UTF-8 in any
// string) are never taken for success: acknowledgement decoders then return
// ["error", kMalformedReplyText] and notification decoders an empty pointer,
// after an error log line.
#pragma once

#include <string>

#include "proto/signal_participant.pb.h"
#include "proto/signal_response.pb.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

// Argument list of an acknowledgement: "ok" or "error" first.
using AckArgs = sio::message::list;

// Second argument of the error acknowledgement of a reply that does not parse.
inline constexpr char kMalformedReplyText[] = "malformed reply";

// Appends a string node holding `text`.
void AppendStringArg(AckArgs& args, std::string text);

// ["error", text]; the text is appended even when empty.
AckArgs MakeErrorAck(std::string text);

// ["error"], followed by the reason when the reply oneof holds `reason`.
AckArgs MakeResponseErrorAck(const signal_msg::Response& response);

// ["ok"] when the Response reports success (whatever its oneof holds), else
// MakeResponseErrorAck.
AckArgs DecodeResponse(const std::string& bytes);

// {"id", "user", "role", "ver", "properties"}; "properties" is the parsed
// properties_json_str, an empty pointer when it does not parse.
sio::message::ptr ParticipantInfoToSio(const signal_msg::ParticipantInfo& info);
sio::message::ptr ParticipantDetailToSio(const signal_msg::ParticipantDetail& detail);

// {"action", "total_ver"} and "data" by the oneof member (none: no "data").
sio::message::ptr ParticipantNotificationToSio(const signal_msg::ParticipantNotification& n);

}  // namespace zuv::signal
