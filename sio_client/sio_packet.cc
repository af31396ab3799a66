/*
 * Turns packets into frame payloads and received payloads back into packets. On the way out the
 * message tree becomes JSON text, where each binary node leaves a numbered placeholder while its
 * bytes go into a separate attachment. On the way in a binary packet is held with its JSON
 * unparsed until the announced attachments have arrived, since placeholders can be resolved only
 * then. A manager holds one partial packet, so payloads must be fed in the order received.
 */
#include "sio_client/sio_packet.h"

#include <cmath>
#include <limits>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "sio_client/sio_json.h"

namespace sio {

namespace {

// Strict decimal readers: digits only (and one leading '-' for signed), in
// range. An empty text is refused.
bool ParseUnsigned(const char* p, size_t n, unsigned& out) {
  // Ten digits reach at most 9999999999, which 64 bits hold, so the range test after the loop sees
  // the true number; 4294967296 passes the loop and is refused there.
  if (n == 0 || n > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
  }
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<unsigned>(v);
  return true;
}

bool ParseInt32(const char* p, size_t n, int& out) {
  bool negative = n > 0 && p[0] == '-';
  if (negative) {
    ++p;
    --n;
  }
  if (n == 0 || n > 10) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

// Deepest nesting of arrays and objects in a JSON text, counted outside
// strings; stops counting once `limit` is passed.
int NestingDepth(const char* p, size_t n, int limit) {
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        max_depth = depth;
        if (max_depth > limit) return max_depth;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

// depth counts the levels above this value, 0 at the root. An empty pointer stands for a value
// that cannot be represented (an integer too large, a placeholder without its buffer), whereas a
// null node stands for JSON null or a level past the limit.
message::ptr FromJson(const rapidjson::Value& value, const std::vector<buffer_ptr>& buffers, int depth) {
  if (depth > kMaxJsonDepth) return null_message::create();
  if (value.IsNumber()) {
    if (value.IsInt64()) return int_message::create(value.GetInt64());
    if (value.IsDouble()) return double_message::create(value.GetDouble());
    return message::ptr();  // above the signed 64-bit range
  }
  if (value.IsString()) {
    return string_message::create(std::string(value.GetString(), value.GetStringLength()));
  }
  if (value.IsArray()) {
    message::ptr array = array_message::create();
    auto& elements = array->get_vector();
    elements.reserve(value.Size());
    for (const auto& element : value.GetArray()) elements.push_back(FromJson(element, buffers, depth + 1));
    return array;
  }
  if (value.IsObject()) {
    auto placeholder = value.FindMember("_placeholder");
    if (placeholder != value.MemberEnd() && placeholder->value.IsTrue()) {
      int num = 0;
      auto num_member = value.FindMember("num");
      // A missing num counts as 0; one that is present but not a 32-bit integer becomes -1 and so
      // names no buffer.
      if (num_member != value.MemberEnd()) num = num_member->value.IsInt() ? num_member->value.GetInt() : -1;
      if (num >= 0 && static_cast<size_t>(num) < buffers.size()) return binary_message::create(buffers[num]);
      return message::ptr();
    }
    message::ptr object = object_message::create();
    auto& members = object->get_map();
    for (const auto& member : value.GetObject()) {
      // Overwrites on a repeated key, so {"k":1,"k":2} yields k = 2.
      members.insert_or_assign(std::string(member.name.GetString(), member.name.GetStringLength()),
                               FromJson(member.value, buffers, depth + 1));
    }
    return object;
  }
  if (value.IsBool()) return bool_message::create(value.GetBool());
  return null_message::create();
}

}  // namespace

// Writes msg into out depth first. Text values are referenced, not copied, so out must be used up
// while the tree is alive; keys are copied into the allocator. Attachment numbers follow the order
// of the walk, with object members in key order.
void message_to_json(const message::ptr& msg, rapidjson::Value& out,
                     rapidjson::Document::AllocatorType& allocator, std::vector<buffer_ptr>& buffers) {
  if (!msg) {
    out.SetNull();
    return;
  }
  switch (msg->get_flag()) {
    case message::flag_integer:
      out.SetInt64(msg->get_int());
      break;
    case message::flag_double: {
      double d = msg->get_double();
      // JSON has no form for NaN or infinity, and the rapidjson writer stops at them by default,
      // so they go out as null.
      if (std::isfinite(d)) {
        out.SetDouble(d);
      } else {
        out.SetNull();
      }
      break;
    }
    case message::flag_string: {
      const std::string& s = msg->get_string();
      out.SetString(rapidjson::StringRef(s.data(), static_cast<rapidjson::SizeType>(s.size())));
      break;
    }
    case message::flag_boolean:
      out.SetBool(msg->get_bool());
      break;
    case message::flag_null:
      out.SetNull();
      break;
    case message::flag_array: {
      out.SetArray();
      const auto& elements = msg->get_vector();
      out.Reserve(static_cast<rapidjson::SizeType>(elements.size()), allocator);
      for (const auto& element : elements) {
        rapidjson::Value v;
        message_to_json(element, v, allocator, buffers);
        out.PushBack(v, allocator);
      }
      break;
    }
    case message::flag_object: {
      out.SetObject();
      for (const auto& [key, value] : msg->get_map()) {
        rapidjson::Value k(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
        rapidjson::Value v;
        message_to_json(value, v, allocator, buffers);
        out.AddMember(k, v, allocator);
      }
      break;
    }
    case message::flag_binary: {
      out.SetObject();
      out.AddMember("_placeholder", true, allocator);
      // The number is the list size before this attachment is added: the first binary node gets 0,
      // the next 1.
      out.AddMember("num", static_cast<int>(buffers.size()), allocator);
      auto attachment = std::make_shared<std::string>();
      const auto& data = msg->get_binary();
      attachment->reserve(1 + (data ? data->size() : 0));
      // The marker byte by which put_payload tells an attachment from text; a node without data
      // still sends this one byte.
      attachment->push_back('\x04');
      if (data) attachment->append(*data);
      buffers.push_back(std::move(attachment));
      break;
    }
    default:
      out.SetNull();
  }
}

message::ptr message_from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& buffers) {
  return FromJson(value, buffers, 0);
}

void message_to_json_text(const message::ptr& msg, std::string& out, std::vector<buffer_ptr>& buffers) {
  rapidjson::Document doc;
  message_to_json(msg, doc, doc.GetAllocator(), buffers);
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> writer(sb);
  doc.Accept(writer);
  out.append(sb.GetString(), sb.GetSize());
}

namespace {

message::ptr FromJsonText(const char* text, size_t size, const std::vector<buffer_ptr>& buffers) {
  // The reader and the conversion recurse per nesting level: a text nested
  // deeper than any signalling message is refused like malformed JSON.
  if (NestingDepth(text, size, kMaxJsonDepth) > kMaxJsonDepth) return null_message::create();
  rapidjson::Document doc;
  doc.Parse(text, size);
  // Parse wants one value with nothing but whitespace after it, so "[1] x" ends here.
  if (doc.HasParseError()) return null_message::create();
  return message_from_json(doc, buffers);
}

}  // namespace

message::ptr message_from_json_text(const std::string& text, const std::vector<buffer_ptr>& buffers) {
  return FromJsonText(text.data(), text.size(), buffers);
}

// ---------------------------------------------------------------------------
// packet

packet::packet(const std::string& nsp, const message::ptr& msg, int pack_id, bool is_ack)
    : frame_(frame_message),
      type_((is_ack ? type_ack : type_event) | type_undetermined),
      nsp_(nsp),
      pack_id_(pack_id),
      message_(msg),
      pending_buffers_(0) {}

packet::packet(type t, const std::string& nsp, const message::ptr& msg)
    : frame_(frame_message), type_(t), nsp_(nsp), pack_id_(-1), message_(msg), pending_buffers_(0) {}

packet::packet(frame_type frame)
    : frame_(frame), type_(type_undetermined), pack_id_(-1), pending_buffers_(0) {}

packet::packet() : frame_(frame_open), type_(type_undetermined), pack_id_(-1), pending_buffers_(0) {}

// Builds frame digit, type digit, attachment count, namespace, ack id and JSON in that order,
// leaving out the optional parts that are not set: an event on /chat with id 7 gives
// 42/chat,7[...]. A non-message frame is one digit and nothing more. buffers must be empty on
// entry, because any content is taken as attachments of this packet.
bool packet::encode(std::string& text, std::vector<buffer_ptr>& buffers) {
  text.push_back(static_cast<char>('0' + frame_));
  if (frame_ != frame_message) return false;

  std::string json;
  if (message_) message_to_json_text(message_, json, buffers);
  bool has_attachments = !buffers.empty();

  // 18 (type_event | 0x10) becomes 2 here, then 5 if there are attachments; the packet keeps the
  // result.
  type_ &= ~type_undetermined;
  if (has_attachments) {
    if (type_ == type_event) type_ = type_binary_event;
    if (type_ == type_ack) type_ = type_binary_ack;
  }
  text.append(std::to_string(type_));
  if (has_attachments) {
    text.append(std::to_string(buffers.size()));
    text.push_back('-');
  }
  // The root namespace is left out, and decode puts "/" back. The comma is needed only if an ack
  // id or JSON follows.
  if (!nsp_.empty() && nsp_ != "/") {
    text.append(nsp_);
    if (message_ || pack_id_ >= 0) text.push_back(',');
  }
  if (pack_id_ >= 0) text.append(std::to_string(pack_id_));
  text.append(json);
  return has_attachments;
}

// Clears earlier results first, so one object can decode several payloads. pos marks the end of
// what has been consumed. A refusal can leave fields partly filled, and such a packet is not to be
// delivered.
packet::decode_result packet::decode(const std::string& payload) {
  message_.reset();
  pack_id_ = -1;
  buffers_.clear();
  pending_buffers_ = 0;
  attachment_bytes_ = 0;
  nsp_.clear();
  type_ = type_undetermined;
  if (payload.empty()) return decode_result::refused;

  frame_ = static_cast<frame_type>(payload[0] - '0');
  size_t pos = 1;
  bool binary = false;
  if (frame_ == frame_message) {
    type_ = payload.size() > 1 ? payload[1] - '0' : -1;
    if (type_ < type_min || type_ > type_max) return decode_result::complete;
    pos = 2;
    if (type_ == type_binary_event || type_ == type_binary_ack) {
      binary = true;
      size_t dash = payload.find('-', pos);
      if (dash == std::string::npos) return decode_result::refused;
      if (!ParseUnsigned(payload.data() + pos, dash - pos, pending_buffers_)) return decode_result::refused;
      if (pending_buffers_ > kMaxAttachments) {
        pending_buffers_ = 0;
        return decode_result::refused;
      }
      pos = dash + 1;
    }
  }

  // The first of these characters decides the layout: '/' opens a namespace, the others open the
  // JSON.
  size_t start = payload.find_first_of("{[\"/", pos);
  if (start == std::string::npos) {
    nsp_ = "/";
    return decode_result::complete;
  }
  size_t json_start;
  if (payload[start] == '/') {
    size_t comma = payload.find(',', start);
    if (comma == std::string::npos) {
      nsp_ = payload.substr(start);
      return decode_result::complete;
    }
    nsp_ = payload.substr(start, comma - start);
    pos = comma + 1;
    json_start = payload.find_first_of("\"[{", pos);
    if (json_start == std::string::npos) return decode_result::complete;
  } else {
    nsp_ = "/";
    json_start = start;
  }
  // For 42/chat,7["a"] pos is 8 and json_start 9, so the id text is "7"; with pos equal to
  // json_start there is no id and pack_id_ stays -1.
  if (pos < json_start && !ParseInt32(payload.data() + pos, json_start - pos, pack_id_)) {
    pack_id_ = -1;
    return decode_result::refused;
  }

  if (binary) {
    // The JSON text takes slot 0 until all attachments are in; attachment k waits in slot k + 1.
    buffers_.push_back(std::make_shared<std::string>(payload, json_start));
    if (pending_buffers_ > 0) return decode_result::awaiting_attachments;
    // Announced no attachment at all: nothing to wait for.
    ParseHeldJson();
    return decode_result::complete;
  }
  message_ = FromJsonText(payload.data() + json_start, payload.size() - json_start, {});
  return decode_result::complete;
}

// False means either that the last awaited payload has come and message_ is built, or that none
// was awaited.
bool packet::add_attachment(const std::string& payload) {
  if (pending_buffers_ == 0) return false;
  buffers_.push_back(std::make_shared<std::string>(payload.empty() ? std::string() : payload.substr(1)));
  attachment_bytes_ += payload.size();
  if (--pending_buffers_ > 0) return true;
  ParseHeldJson();
  return false;
}

void packet::ParseHeldJson() {
  if (buffers_.empty()) return;
  buffer_ptr json = std::move(buffers_.front());
  // Removing the JSON makes the list index equal to the placeholder number.
  buffers_.erase(buffers_.begin());
  message_ = message_from_json_text(*json, buffers_);
  buffers_.clear();
}

// ---------------------------------------------------------------------------
// packet_manager

packet_manager::packet_manager() = default;
packet_manager::~packet_manager() = default;

// Hands over the text frame before its attachments, which is the order put_payload needs. The
// packet's type is resolved even when no callback is set.
void packet_manager::encode(packet& pack, const encode_callback& override_cb) const {
  auto text = std::make_shared<std::string>();
  std::vector<buffer_ptr> attachments;
  pack.encode(*text, attachments);
  const encode_callback& cb = override_cb ? override_cb : encode_callback_;
  if (!cb) return;
  cb(false, text);
  for (const auto& a : attachments) cb(true, a);
}

// Sorts by first byte: the digit '4' starts a message frame, the byte 0x04 an attachment. A text
// packet that completes on its own is delivered without touching a partial one.
bool packet_manager::put_payload(const std::string& payload) {
  if (payload.empty()) return false;
  if (payload[0] == '0' + packet::frame_message) {
    auto p = std::make_unique<packet>();
    switch (p->decode(payload)) {
      case packet::decode_result::refused:
        return false;
      case packet::decode_result::awaiting_attachments:
        // Replaces an unfinished packet, whose attachments so far are dropped.
        partial_ = std::move(p);
        return true;
      case packet::decode_result::complete:
        Deliver(*p);
        return true;
    }
    return false;
  }
  if (payload[0] == '\x04') {
    if (!partial_) return true;
    if (partial_->attachment_bytes_ + payload.size() > kMaxAttachmentBytes) {
      partial_.reset();
      return false;
    }
    if (!partial_->add_attachment(payload)) {
      // Emptied before the callback runs, so a callback that feeds another payload or calls reset
      // does not touch the packet being delivered.
      std::unique_ptr<packet> done = std::move(partial_);
      Deliver(*done);
    }
    return true;
  }
  packet p;
  if (p.decode(payload) == packet::decode_result::refused) return false;
  Deliver(p);
  return true;
}

void packet_manager::reset() { partial_.reset(); }

void packet_manager::Deliver(const packet& p) const {
  if (decode_callback_) decode_callback_(p);
}

}  // namespace sio
