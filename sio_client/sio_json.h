// JSON form of socket.io message trees (rapidjson documents).
#pragma once

#include <vector>

#include <rapidjson/document.h>

#include "sio_client/sio_message.h"
#include "sio_client/sio_packet.h"

namespace sio {

// Converts `msg` into `out`. String values are referenced, not copied, so the
// tree must outlive `out`; keys are copied. Each binary node becomes
// {"_placeholder":true,"num":n} and its bytes, after a leading 0x04, are
// appended to `buffers`. An empty child or a non-finite double becomes null.
void message_to_json(const message::ptr& msg, rapidjson::Value& out,
                     rapidjson::Document::AllocatorType& allocator, std::vector<buffer_ptr>& buffers);

// Tree of one JSON value; placeholders resolve against `buffers` (an index
// out of range gives an empty pointer, as does an integer above the signed
// 64-bit range).
message::ptr message_from_json(const rapidjson::Value& value, const std::vector<buffer_ptr>& buffers);

}  // namespace sio
