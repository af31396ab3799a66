// JSON views of socket.io message trees for the conference client: the
// conversion into a jsoncpp value, the compact (masked) text used in logs, and
// member readers that never change the tree they read.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "sio_client/sio_message.h"

namespace zuv::conference {

// Masked keys of the log rendering: the value of a member with such a name is
// written as "******" (tokens, tickets, SDP texts, passwords, credentials).
bool IsMaskedSioKey(std::string_view key);

// Converts |message| into the member |key| of |parent| (into |parent| itself
// for an object with an empty key). With |append| the value is appended to the
// member, which becomes an array. Empty members and binary nodes give nothing.
//
// |mask| selects the log rendering: masked keys, nested arrays flattened into
// their parent array, and, while the process configuration's "optsiolog" is
// on, only the first "sioarraysize" elements of each array. Without |mask| the
// tree is converted faithfully (the form for wire text).
void SioMessageToJson(Json::Value& parent,
                      const std::string& key,
                      bool append,
                      const sio::message::ptr& message,
                      bool mask);

// jsoncpp's compact text of |value| without the final newline.
std::string JsonToCompactText(const Json::Value& value);

// Compact JSON text of the log rendering; "null" for an empty pointer. A root
// that is not an object is written as the one member of an object whose name
// is empty.
std::string SioMessageToString(const sio::message::ptr& message);

// Compact JSON text of the faithful conversion (no masking, no limits).
std::string SioMessageToWireString(const sio::message::ptr& message);

// The integer member |key| of an object node, else |default_value|.
int64_t SioObjectGetField(const sio::message::ptr& object, const std::string& key, int default_value);

// ---- Member readers (look-ups only; the tree is never changed) ------------------
// The member node, or null when |object| is not an object, has no such member,
// or the member is an empty pointer.
const sio::message::ptr* SioFind(const sio::message::ptr& object, std::string_view key);
// Present: the member exists and holds a node of any kind.
bool SioHas(const sio::message::ptr& object, std::string_view key);
// Present and of the given kind.
bool SioIs(const sio::message::ptr& object, std::string_view key, sio::message::flag kind);
// The member node or an empty pointer.
sio::message::ptr SioMember(const sio::message::ptr& object, std::string_view key);
// Text of a string member; empty for any other kind or when absent.
std::string SioText(const sio::message::ptr& object, std::string_view key);
// Value of an integer member; |default_value| otherwise.
int64_t SioInt(const sio::message::ptr& object, std::string_view key, int64_t default_value = 0);
// Value of a boolean member; false otherwise.
bool SioBool(const sio::message::ptr& object, std::string_view key);
// Whether |node| is an object node (false for an empty pointer).
bool SioIsObject(const sio::message::ptr& node);
// The elements of an array node; an empty list for any other node.
const std::vector<sio::message::ptr>& SioElements(const sio::message::ptr& node);

// The kind of a server "stream" event. An event without a text "id" and
// "status", an "add" without an object "data" or an unknown status is
// kInvalid, with an error line.
enum class SioStreamEvent { kInvalid, kAdd, kUpdate, kRemove };
SioStreamEvent ReadSioStreamEvent(const sio::message::ptr& event);

}  // namespace zuv::conference
