// Fuzz target: transport parameters from both roles; whatever decodes must
// encode again and decode to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/zqc_tp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int type = 0; type < 2; ++type) {
    zqc_transport_params_t tp;
    // Rejected input is a normal outcome; only parameters that decoded must survive the round
    // trip.
    if (zqc_tp_decode(&tp, type, data, size) != 0) continue;
    uint8_t buf[4096];
    size_t n = 0;
    if (zqc_tp_encode(&tp, type, buf, sizeof(buf), &n) != 0) abort();
    zqc_transport_params_t back;
    if (zqc_tp_decode(&back, type, buf, n) != 0) abort();
    // The multipath version counts only when multipath is enabled; otherwise a difference is
    // tolerated.
    if (back.initial_max_data != tp.initial_max_data ||
        back.max_ack_delay != tp.max_ack_delay ||
        back.active_connection_id_limit != tp.active_connection_id_limit ||
        (tp.enable_multipath && back.multipath_version != tp.multipath_version) ||
        back.max_datagram_frame_size != tp.max_datagram_frame_size)
      abort();
    char text[1024];
    int t = zqc_tp_to_text(text, sizeof(text), &tp);
    // The result is ignored, so this only exercises the text parser. The t > 0 check keeps a
    // negative length from becoming a huge size_t.
    if (t > 0) zqc_tp_from_text(text, size_t(t), &back);
  }
  return 0;
}
