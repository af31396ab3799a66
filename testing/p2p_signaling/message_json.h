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
// type, a number out of 32-bit range).
std::optional<SignalingMessage> SignalingMessageFromJson(const Json::Value& value);
std::optional<SignalingMessage> SignalingMessageFromJsonText(std::string_view text);

}  // namespace zuv::p2p::testing
