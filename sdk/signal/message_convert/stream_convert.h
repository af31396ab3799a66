// Stream queries and control ("query-streams-ver", "query-streams",
// "stream-control", "set-stream-properties"), the "stream" notification and
// the stream list of join and participant replies.
#pragma once

#include <string>

#include <google/protobuf/repeated_field.h>

#include "proto/signal_common.pb.h"
#include "proto/signal_stream.pb.h"
#include "sdk/signal/message_convert/convert_frame.h"

namespace zuv::signal {

std::string EncodeQueryStreamsVerRequest(const sio::message::list& args);
std::string EncodeQueryStreamsRequest(const sio::message::list& args);
// The inner "data" goes to `data` as text, to `resolution` for
// "updateResolution" with an integer, or to the bitrate update for
// "resolution-bitrate-update" with an object (operation names compared
// exactly).
std::string EncodeStreamControlRequest(const sio::message::list& args);
// "properties" as given text or as the JSON text of an object; no tid.
std::string EncodeSetStreamPropertiesRequest(const sio::message::list& args);

// ["ok", {"total_ver", "streams"}] with the typed member, ["ok"] without it.
AckArgs DecodeQueryStreamsVerResponse(const std::string& bytes);
AckArgs DecodeQueryStreamsResponse(const std::string& bytes);

sio::message::ptr DecodeStreamNotification(const std::string& bytes);
// {"id", "status", "total_ver", "ts"} and "data" by the oneof member.
sio::message::ptr StreamNotificationToSio(const signal_msg::StreamNotification& n);
// {"field", "extra_value", "ver"} and "value" by the oneof member.
sio::message::ptr StreamMsgToSio(const signal_msg::StreamMsg& msg);
// One stream tree per element, in order; an empty array for none.
sio::message::ptr StreamListToSio(const google::protobuf::RepeatedPtrField<signal_msg::Stream>& streams);

}  // namespace zuv::signal
