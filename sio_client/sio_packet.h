// socket.io packet codec: one packet <-> the text payload of a WebSocket text
// frame plus the binary payloads of its attachments.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sio_client/sio_message.h"

namespace sio {

using buffer_ptr = std::shared_ptr<const std::string>;

class packet {
 public:
  // Engine.IO packet types.
  // Fixed 32-bit underlying type: a decoded frame digit may lie outside the list.
  enum frame_type : int32_t {
    frame_open = 0,
    frame_close = 1,
    frame_ping = 2,
    frame_pong = 3,
    frame_message = 4,
    frame_upgrade = 5,
    frame_noop = 6,
  };

  // socket.io packet types (meaningful for frame_message).
  enum type : int32_t {
    type_min = 0,
    type_connect = 0,
    type_disconnect = 1,
    type_event = 2,
    type_ack = 3,
    type_error = 4,
    type_binary_event = 5,
    type_binary_ack = 6,
    type_max = 6,
    // An event or acknowledgement whose plain or binary form is decided when
    // it is encoded.
    type_undetermined = 0x10,
  };

  // Event or acknowledgement; pack_id -1 for none.
  packet(const std::string& nsp, const message::ptr& msg, int pack_id = -1, bool is_ack = false);
  // Typed packet without ack id; `msg` may be empty.
  packet(type t, const std::string& nsp = std::string(), const message::ptr& msg = message::ptr());
  // Frame only (ping, pong, close ...).
  explicit packet(frame_type frame);
  // Empty, to decode into.
  packet();

  frame_type get_frame() const { return frame_; }
  int get_type() const { return type_; }
  const std::string& get_nsp() const { return nsp_; }
  const message::ptr& get_message() const { return message_; }
  int get_pack_id() const { return pack_id_; }

  // Appends the text payload to `text` and the attachments (each starting
  // with the byte 0x04) to `buffers`; true when there are attachments.
  bool encode(std::string& text, std::vector<buffer_ptr>& buffers);

  enum class decode_result {
    complete,             // a packet, delivered as it is
    awaiting_attachments, // a binary packet that waits for its attachments
    refused,              // attachment count or ack id out of range: nothing to deliver
  };
  decode_result decode(const std::string& payload);

  // Takes one binary payload (its first byte is dropped); true while more
  // attachments are expected.
  bool add_attachment(const std::string& payload);

  unsigned pending_buffers() const { return pending_buffers_; }

 private:
  friend class packet_manager;
  void ParseHeldJson();

  frame_type frame_;
  int type_;
  std::string nsp_;
  int pack_id_;
  message::ptr message_;
  unsigned pending_buffers_;
  size_t attachment_bytes_ = 0;
  std::vector<buffer_ptr> buffers_;
};

// Bounds on what a peer can make the decoder hold.
constexpr unsigned kMaxAttachments = 1024;
constexpr size_t kMaxAttachmentBytes = 64u << 20;
constexpr int kMaxJsonDepth = 512;

// Compact JSON text of `msg`; binary nodes become placeholders and their bytes
// (with a leading 0x04) are appended to `buffers`.
void message_to_json_text(const message::ptr& msg, std::string& out, std::vector<buffer_ptr>& buffers);

// Tree of one JSON text; malformed or too deeply nested text gives a null node.
message::ptr message_from_json_text(const std::string& text, const std::vector<buffer_ptr>& buffers);

class packet_manager {
 public:
  using decode_callback = std::function<void(const packet&)>;
  // (is binary frame, payload), once per WebSocket frame.
  using encode_callback = std::function<void(bool, const buffer_ptr&)>;

  packet_manager();
  ~packet_manager();

  void set_decode_callback(decode_callback cb) { decode_callback_ = std::move(cb); }
  void set_encode_callback(encode_callback cb) { encode_callback_ = std::move(cb); }

  // Encodes `pack` and hands its frames to `override_cb` when set, else to the
  // encode callback; nothing is sent when neither is set.
  void encode(packet& pack, const encode_callback& override_cb = encode_callback()) const;

  // Feeds one received WebSocket payload; false when it was refused (empty,
  // or an attachment count or ack id out of range). Completed packets reach
  // the decode callback synchronously.
  bool put_payload(const std::string& payload);

  // Discards a partial binary packet.
  void reset();

  bool has_partial() const { return partial_ != nullptr; }

 private:
  void Deliver(const packet& p) const;

  decode_callback decode_callback_;
  encode_callback encode_callback_;
  std::unique_ptr<packet> partial_;
};

}  // namespace sio
