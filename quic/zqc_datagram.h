// Unreliable datagrams (RFC 9221): sending in 1-RTT or, on a client, 0-RTT
// packets, the largest payload that fits one packet (MSS) and its change
// notification, acknowledgement and loss notifications, copies of 0-RTT
// datagrams for a resend in 1-RTT, and a probe datagram a timer can resend.
// Receiving DATAGRAM frames belongs to frame processing.
//
// The connection supplies what this needs of it in zqc_dgram_conn_t.
#ifndef VELA_QUIC_ZQC_DATAGRAM_H_
#define VELA_QUIC_ZQC_DATAGRAM_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_config.h"
#include "quic/zqc_conn_defs.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_tp.h"
#include "quic/zqc_util.h"

enum : int {
  ZQC_EDGRAM_CLOSING = -607,
  ZQC_EDGRAM_AGAIN = -610,
  ZQC_EDGRAM_UNSUPPORTED = -680,  // the peer does not accept datagrams
  ZQC_EDGRAM_TOO_LARGE = -681,    // larger than the MSS
};

inline constexpr uint32_t ZQC_DGRAM_MAX_0RTT_PACKETS = 30;
inline constexpr uint32_t ZQC_DGRAM_PROBE_MAX_QOS = 4;

// A 0-RTT datagram kept for a resend in 1-RTT.
struct zqc_dgram_0rtt_buf_t {
  zqc_list_head_t list;
  uint8_t* data;  // owned; null for an empty datagram
  uint64_t len;
  uint64_t dgram_id;
  uint32_t qos;
};

struct zqc_dgram_iov_t {
  const void* data;
  size_t len;
};

struct zqc_dgram_conn_ops_t {
  // One DATAGRAM frame in a new packet of `pkt_type` (short header or
  // 0-RTT) carrying `dgram_id`. 0 or negative.
  int (*write_datagram)(void* c, uint32_t pkt_type, const uint8_t* data, size_t len,
                        uint64_t dgram_id, uint32_t qos);
  bool (*send_queue_full)(void* c);
  void (*check_app_limited)(void* c);
  bool (*can_send_early_data)(void* c);  // client TLS can send early data
  bool (*one_rtt_keys_ready)(void* c);
  // Pushes the connection into the engine queue unless TICKING.
  void (*push)(void* c);
  void (*run_main_logic)(void* c);
  void (*arm_probe_timer)(void* c, int timer_id, uint64_t at);
  void (*set_error)(void* c, uint64_t code, const char* msg);
};

struct zqc_dgram_conn_t {
  bool is_server = false;
  uint32_t* state = nullptr;
  uint64_t* flags = nullptr;
  uint32_t* zero_rtt_count = nullptr;
  const zqc_logger_t* log = nullptr;
  const zqc_transport_params_t* peer_tp = nullptr;  // null until known
  uint32_t packet_size = 1200;  // payload size of new packets
  uint8_t dcid_len = 0, scid_len = 0;
  uint16_t mss = 0;
  uint64_t next_dgram_id = 0;
  void* user_data = nullptr;  // datagram user data
  zqc_conn_t* conn = nullptr;  // handed to the callbacks
  const zqc_datagram_callbacks_t* cbs = nullptr;
  zqc_list_head_t zero_rtt_bufs;
  uint64_t probe_interval_us = 0;  // 0 = off
  int probe_timer_id = -1;
  uint8_t* probe_buf = nullptr;
  size_t probe_cap = 0, probe_len = 0;
  zqc_dgram_conn_ops_t ops = {};
  void* ops_user = nullptr;
};

void zqc_datagram_conn_init(zqc_dgram_conn_t* dc);
void zqc_datagram_conn_release(zqc_dgram_conn_t* dc);

int zqc_datagram_send(zqc_dgram_conn_t* dc, const void* data, size_t size, uint64_t* dgram_id,
                      uint32_t qos);
int zqc_datagram_send_multiple(zqc_dgram_conn_t* dc, const zqc_dgram_iov_t* iov, uint64_t* ids,
                               size_t count, size_t* sent_count, size_t* sent_bytes,
                               uint32_t qos);
// With `use_given_ids`, ids[i] is the id of datagram i (a resend).
int zqc_datagram_send_multiple_internal(zqc_dgram_conn_t* dc, const zqc_dgram_iov_t* iov,
                                        uint64_t* ids, size_t count, size_t* sent_count,
                                        size_t* sent_bytes, uint32_t qos, bool use_given_ids);
uint16_t zqc_datagram_get_mss(const zqc_dgram_conn_t* dc);
void zqc_datagram_set_user_data(zqc_dgram_conn_t* dc, void* user_data);
void* zqc_datagram_get_user_data(const zqc_dgram_conn_t* dc);
// Recomputes the MSS (header sizes, keys or parameters changed) and
// notifies a change.
void zqc_datagram_record_mss(zqc_dgram_conn_t* dc);
void zqc_datagram_notify_write(zqc_dgram_conn_t* dc);
void zqc_datagram_notify_ack(zqc_dgram_conn_t* dc, const zqc_packet_out_t* po);
int zqc_datagram_notify_loss(zqc_dgram_conn_t* dc, const zqc_packet_out_t* po);
// 0-RTT rejected: resend the kept datagrams in 1-RTT with their first ids.
int zqc_datagram_resend_0rtt(zqc_dgram_conn_t* dc);
void zqc_datagram_free_0rtt(zqc_dgram_conn_t* dc);

zqc_dgram_0rtt_buf_t* zqc_dgram_0rtt_buf_create(const void* data, size_t len, uint64_t id,
                                               uint32_t qos);
void zqc_dgram_0rtt_buf_free(zqc_dgram_0rtt_buf_t* b);

#endif  // VELA_QUIC_ZQC_DATAGRAM_H_
