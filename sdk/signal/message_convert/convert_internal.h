// Helpers shared by the converter units: building trees, the three ways of
// reading a request tree, and parsing received bytes. Not part of the
// converters' interface.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>

#include "sdk/signal/message_convert/convert_frame.h"
#include "sio_client/sio_message.h"

namespace google::protobuf {
class MessageLite;
}

namespace zuv::signal::internal {

// --- Building trees ---------------------------------------------------------

inline sio::message::ptr MakeString(std::string text) {
  return sio::string_message::create(std::move(text));
}
inline sio::message::ptr MakeInt(int64_t value) { return sio::int_message::create(value); }
inline sio::message::ptr MakeBool(bool value) { return sio::bool_message::create(value); }
inline sio::message::ptr MakeObject() { return sio::object_message::create(); }
inline sio::message::ptr MakeArray() { return sio::array_message::create(); }

// Sets (or replaces) member `key` of an object node.
inline void Set(const sio::message::ptr& object, const char* key, sio::message::ptr value) {
  object->get_map()[key] = std::move(value);
}
inline void Append(const sio::message::ptr& array, sio::message::ptr value) {
  array->get_vector().push_back(std::move(value));
}

// --- Reading request trees --------------------------------------------------

// The request tree: the first element of the argument list (empty when none).
sio::message::ptr RequestTree(const sio::message::list& args);

// Member `key` of `node`; empty when `node` is empty, not an object, lacks the
// key or holds an empty pointer there. A direct read or a read when present
// starts from this.
sio::message::ptr Member(const sio::message::ptr& node, const std::string& key);

// Checked read: the member only when it is present and of `kind`.
sio::message::ptr MemberOfKind(const sio::message::ptr& node, const std::string& key,
                               sio::message::flag kind);

// Accessors of a direct read: the neutral value for an empty node or a node
// of another kind (an integer read as a double yields its value).
std::string AsText(const sio::message::ptr& node);
int64_t AsInt(const sio::message::ptr& node);
double AsDouble(const sio::message::ptr& node);
bool AsBool(const sio::message::ptr& node);
// Elements of an array node; an empty list for anything else.
const sio::message::list& AsElements(const sio::message::ptr& node);

// Checked reads of the request tree's top-level "trace-id" and "tid".
template <typename Request>
void ReadTraceId(const sio::message::ptr& root, Request* request) {
  if (auto v = MemberOfKind(root, "trace-id", sio::message::flag_string)) {
    request->set_trace_id(v->get_string());
  }
}
template <typename Request>
void ReadTid(const sio::message::ptr& root, Request* request) {
  if (auto v = MemberOfKind(root, "tid", sio::message::flag_string)) request->set_tid(v->get_string());
}

// --- Received bytes ---------------------------------------------------------

// Parses `bytes` into `message`; logs an error line naming the message type
// when the bytes are malformed (bad records or invalid UTF-8).
bool ParseWire(const std::string& bytes, google::protobuf::MessageLite* message);

// The acknowledgement of a reply that does not parse: ["error", kMalformedReplyText].
AckArgs MalformedReplyAck();

// Steps shared by the reply decoders that append nothing when the oneof holds
// another member: parse, the error acknowledgement, then "ok" followed by
// `render(response)` when the oneof holds `member`.
template <typename Render>
AckArgs DecodeReplyMember(const std::string& bytes, signal_msg::Response::ReplyCase member,
                         Render render) {
  signal_msg::Response response;
  if (!ParseWire(bytes, &response)) return MalformedReplyAck();
  if (response.status() != signal_msg::Ok) return MakeResponseErrorAck(response);
  AckArgs args;
  AppendStringArg(args, "ok");
  if (response.reply_case() == member) args.push_back(render(response));
  return args;
}

// Serialises a filled request.
std::string Serialize(const google::protobuf::MessageLite& message);

}  // namespace zuv::signal::internal
