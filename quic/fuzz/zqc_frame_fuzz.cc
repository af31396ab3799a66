// Fuzz target: the frame decoders over one packet payload, in every
// packet number space and multipath version; decoded ACKs are checked.
#include <cstdint>
#include <cstdlib>

#include "quic/zqc_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zqc_frame_decode_ctx_t ctx{uint64_t(data[0] % 24), uint64_t(data[0]) * 8, uint32_t(data[0] % 7),
                             nullptr};
  zqc_packet_in_t pi;
  zqc_packet_in_init(&pi, data + 1, size - 1, nullptr, 0, 0);
  pi.pns = data[0] % 3;
  while (pi.pos < pi.last) {
    const uint8_t* before = pi.pos;
    zqc_frame_t f;
    int r = zqc_parse_frame(&pi, &ctx, &f);
    zqc_stream_recv_segment_free(f.seg);
    if (r != 0) {
      if (pi.pos != before) abort();  // failing decoders leave the position
      break;
    }
    if (pi.pos <= before || pi.pos > pi.last) abort();  // progress, in bounds
    if (f.type == ZQC_FRAME_ACK || f.type == ZQC_FRAME_ACK_ECN) {
      if (f.ack.n_ranges < 1 || f.ack.n_ranges > ZQC_MAX_ACK_RANGE_CNT) abort();
      for (uint32_t i = 0; i < f.ack.n_ranges; ++i) {
        if (f.ack.ranges[i].low > f.ack.ranges[i].high) abort();
        if (i && f.ack.ranges[i].high + 2 > f.ack.ranges[i - 1].low + 1) abort();
      }
    }
  }
  return 0;
}
