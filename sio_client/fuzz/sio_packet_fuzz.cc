// Fuzz target over the packet decoder: the input is a sequence of WebSocket
// payloads separated by the byte 0xFF; each completed packet is walked and
// encoded again.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sio_client/sio_packet.h"

namespace {

// Counts one per node plus the lengths of keys, strings and binaries, calling only the getter that
// matches the flag. An array of "ab" and a null gives 1 + 3 + 1 = 5.
size_t Walk(const sio::message::ptr& m, int depth) {
  if (!m) return 1;
  size_t n = 1;
  switch (m->get_flag()) {
    case sio::message::flag_array:
      for (const auto& e : m->get_vector()) n += Walk(e, depth + 1);
      break;
    case sio::message::flag_object:
      for (const auto& [k, v] : m->get_map()) n += k.size() + Walk(v, depth + 1);
      break;
    case sio::message::flag_string:
      n += m->get_string().size();
      break;
    case sio::message::flag_binary:
      n += m->get_binary() ? m->get_binary()->size() : 0;
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A new manager for each input keeps a half-received packet from one input out of the next, so a
  // finding depends on its own bytes alone.
  sio::packet_manager manager;
  size_t seen = 0;
  manager.set_decode_callback([&](const sio::packet& p) {
    seen += Walk(p.get_message(), 0);
    sio::packet copy(p.get_nsp(), p.get_message(), p.get_pack_id(), p.get_type() == sio::packet::type_ack);
    std::string text;
    std::vector<sio::buffer_ptr> buffers;
    copy.encode(text, buffers);
    seen += text.size() + buffers.size();
  });
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  // The bound is inclusive: empty input still puts one empty payload, and "a" followed by 0xFF
  // puts "a" and then "".
  while (p <= end) {
    const char* sep = p;
    while (sep < end && static_cast<unsigned char>(*sep) != 0xFF) ++sep;
    manager.put_payload(std::string(p, sep));
    p = sep + 1;
  }
  // Using the total here gives the reads in Walk a visible effect; the result is 0 unless the sum
  // reaches the largest size_t.
  return seen == static_cast<size_t>(-1);
}
