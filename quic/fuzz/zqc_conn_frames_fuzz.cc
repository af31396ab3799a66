// Fuzz target: frame processing on an established connection. The first
// byte picks the packet type and the role; the rest is the payload, cut
// into up to three packets processed in a row on one connection (so later
// frames meet the state earlier ones left). A fresh connection per input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_conn_test_util.h"
#include "quic/zqc_engine.h"

namespace {

zqc_engine_t* Engine() {
  static zqc_engine_t* engine = [] {
    zqc_transport_callbacks_t tcb = {};
    tcb.write_socket = [](const uint8_t*, size_t len, const sockaddr*, socklen_t, void*) {
      return ssize_t(len);
    };
    return CreateTestEngine(tcb, nullptr);
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  zqc_engine_t* engine = Engine();
  if (!engine) abort();
  static const uint32_t kTypes[4] = {ZQC_PTYPE_INIT, ZQC_PTYPE_0RTT, ZQC_PTYPE_HSK,
                                     ZQC_PTYPE_SHORT_HEADER};
  uint8_t sel = data[0];
  bool server = sel & 0x80;
  zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
  s.max_datagram_frame_size = (sel & 0x40) ? 1200 : 0;
  zqc_cid_t dcid = TestCid(0xd0), scid = TestCid(0x50);
  zqc_conn_t* conn = zqc_conn_create(engine, &dcid, &scid, &s, nullptr,
                                     server ? ZQC_CONN_TYPE_SERVER : ZQC_CONN_TYPE_CLIENT);
  if (!conn) abort();
  conn->conn_state = ZQC_CONN_STATE_ESTABED;
  conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_HSK_DONE |
                     ZQC_CONN_FLAG_HSK_CONFIRMED | ZQC_CONN_FLAG_DCID_OK |
                     ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  zqc_transport_params_t& peer = conn->remote_settings;
  peer.initial_max_data = 1 << 20;
  peer.initial_max_stream_data_bidi_local = peer.initial_max_stream_data_bidi_remote = 1 << 16;
  peer.initial_max_stream_data_uni = 1 << 16;
  peer.initial_max_streams_bidi = peer.initial_max_streams_uni = 8;
  peer.active_connection_id_limit = 4;
  zqc_stream_conn_t& sc = conn->stream_conn;
  sc.ops.wake = nullptr;
  sc.peer_tp = &peer;
  zqc_stream_conn_apply_peer_tp(&sc);
  conn->dgram_conn.peer_tp = &peer;

  const uint8_t* p = data + 1;
  size_t left = size - 1;
  for (int i = 0; i < 3 && left > 0; ++i) {
    size_t n = i < 2 ? left / (3 - i) + 1 : left;
    if (n > left) n = left;
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, p, n, nullptr, 0, zqc_monotonic_now());
    pi.pkt_type = kTypes[(sel >> (2 * i)) & 3];
    pi.pns = zqc_packet_type_to_pns(pi.pkt_type);
    pi.path_id = 0;
    pi.pkt_dcid = conn->scid_set.current;
    const uint8_t* end = pi.last;
    int r = zqc_process_frames(conn, &pi);
    if (pi.pos > end) abort();  // never past the payload
    if (r == 0 && pi.pos != end) abort();  // a processed payload is consumed
    p += n;
    left -= n;
    if (r != 0 || conn->conn_state >= ZQC_CONN_STATE_CLOSING) break;
  }
  // Whatever the frames queued must form sane packets.
  zqc_send_queue_t* q = conn->conn_send_queue;
  if (!zqc_send_queue_check_consistency(q)) abort();
  for (zqc_list_head_t* l : {&q->send, &q->high_pri, &q->buffered_1rtt})
    for (zqc_list_head_t* e = l->next; e != l; e = e->next) {
      zqc_packet_out_t* po = zqc_packet_of(e);
      if (po->used_size > po->buf_cap) abort();
      if ((po->frame_types & ~zqc_frames_allowed_mask(po->pkt_type)) != 0) abort();
    }
  zqc_conn_destroy(conn);
  return 0;
}
