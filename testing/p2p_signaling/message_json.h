// The JSON object form of a SignalingMessage the network relay carries: one
// member per field under the record's own names ("type", "method",
// "status_code", "status_msg", "call_id", "cseq", "from", "to" as objects of
// "uid", "domain", "nick", "did", "ua", "route", "call_type", "biz_type",
// "reason_code", "headers" as an object of strings).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace zuv::p2p::testing {

Json::Value SignalingMessageToJson(const SignalingMessage& message);
// Nothing when the value is not an object of that shape (a wrong member
// type, a number that is not an integer of 32 bits). An absent member keeps
// the field's default; members of no field are ignored.
std::optional<SignalingMessage> SignalingMessageFromJson(const Json::Value& value);
// The text must be one JSON document and nothing after it.
std::optional<SignalingMessage> SignalingMessageFromJsonText(std::string_view text);

}  // namespace zuv::p2p::testing
