// Received packet numbers per path and packet number space (as ranges, for
// ACK frames), the ACK decision (RFC 9000 §13.2) and the record of our own
// ACK frames the peer acknowledged (so old ranges can be forgotten).
#ifndef VELA_QUIC_ZQC_RECV_RECORD_H_
#define VELA_QUIC_ZQC_RECV_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_packet.h"
#include "quic/zqc_util.h"

inline constexpr uint32_t ZQC_MAX_ACK_RANGE_CNT = 64;
inline constexpr size_t ZQC_ACK_SENT_RECORD_CAP = 8;

struct zqc_pktno_range_t {
  uint64_t low, high;
};

// Descending, disjoint, never adjacent ranges; at most 64.
struct zqc_pktno_range_node_t {
  zqc_pktno_range_t range;
  zqc_list_head_t list;
};

struct zqc_recv_record_t {
  zqc_list_head_t list_head;  // highest range first
  uint64_t rr_del_from;       // delete-below mark
  uint32_t range_cnt;
};

enum : int { ZQC_RR_ADDED = 0, ZQC_RR_DUPLICATE = 1, ZQC_RR_NOMEM = 2 };

void zqc_recv_record_init(zqc_recv_record_t* rr);
void zqc_recv_record_destroy(zqc_recv_record_t* rr);
int zqc_recv_record_add(zqc_recv_record_t* rr, uint64_t pkt_num);
void zqc_recv_record_del(zqc_recv_record_t* rr, uint64_t del_from);
void zqc_recv_record_move(zqc_recv_record_t* dst, zqc_recv_record_t* src);
uint64_t zqc_recv_record_largest(const zqc_recv_record_t* rr);
void zqc_recv_record_log(const zqc_logger_t* log, const zqc_recv_record_t* rr);
// "#h-l#h-l#h-l#v0429" with the first three ranges (missing ones 0-0).
int zqc_recv_record_print(const zqc_recv_record_t* rr, char* buf, size_t size);
// The i-th range from the highest, or null.
const zqc_pktno_range_t* zqc_recv_record_range(const zqc_recv_record_t* rr, uint32_t i);
// Whether `pkt_num`, just recorded, calls for an immediate ACK as out of
// order (RFC 9000 §13.2.1): a number below the largest received, or the
// largest with packets missing right below it (above the delete-below mark,
// under which the record knows nothing).
bool zqc_recv_record_out_of_order(const zqc_recv_record_t* rr, uint64_t pkt_num);

struct zqc_ack_sent_entry_t {
  uint64_t pkt_num;      // our packet that carried an ACK frame
  uint64_t largest_ack;  // largest number that ACK frame acknowledged
};

struct zqc_ack_sent_record_t {
  zqc_ring_array_t* ring;  // newest first
  uint64_t last_add_time;
};

int zqc_ack_sent_record_init(zqc_ack_sent_record_t* r);
void zqc_ack_sent_record_destroy(zqc_ack_sent_record_t* r);
void zqc_ack_sent_record_reset(zqc_ack_sent_record_t* r);
// At most one entry per srtt; drops the oldest when full. 0 or -1.
int zqc_ack_sent_record_add(zqc_ack_sent_record_t* r, const zqc_packet_out_t* po,
                            uint64_t srtt, uint64_t now);
// `ranges` in descending order. The largest acknowledgement of the newest
// entry the ranges cover (older entries are dropped), or 0.
uint64_t zqc_ack_sent_record_on_ack(zqc_ack_sent_record_t* r, const zqc_pktno_range_t* ranges,
                                    uint32_t count);

// Per-path packet-number control.
struct zqc_pn_ctl_t {
  uint64_t next_pkt_num[ZQC_PNS_N];
  uint64_t largest_acked_ack[ZQC_PNS_N];
  uint64_t largest_sent[ZQC_PNS_N];
  zqc_recv_record_t recv_record[ZQC_PNS_N];
  zqc_ack_sent_record_t ack_sent_record[ZQC_PNS_N];
};

zqc_pn_ctl_t* zqc_pn_ctl_create();
void zqc_pn_ctl_destroy(zqc_pn_ctl_t* pn_ctl);

// ACK decision inputs of one path and packet number space. The connection
// fills it from the path's send control and its own flags.
struct zqc_ack_decision_t {
  uint64_t path_id;
  uint32_t* path_ack_flags;        // path's pending-ACK bits (bit 3 + pns)
  uint64_t* conn_ack_needed;       // connection's bits (path id x 3 + pns)
  uint32_t ack_eliciting_pending;  // ack-eliciting packets since the last ACK
  // Pending packets that make the ACK immediate: the connection setting, or
  // the peer's ACK_FREQUENCY threshold + 1.
  uint32_t ack_frequency;
  uint64_t max_ack_delay_us;       // local transport parameter, or the peer's request
  bool ignore_order;               // the peer asked for no immediate ACK on a gap
  bool immediate;                  // the packet carried IMMEDIATE_ACK
  bool handshake_tx_key_ready;     // TLS has the Handshake write key
  bool can_send_1rtt;              // connection flag CAN_SEND_1RTT
  // The pns's ACK timer (ACK_INIT, ACK_HSK or ACK_01RTT of the path).
  uint8_t* ack_timer_set;
  uint64_t* ack_timer_expire;
  const zqc_logger_t* log;
};

inline constexpr uint32_t ZQC_PATH_FLAG_SEND_ACK_BASE = 3;  // bit 3 + pns

// 1 when the ACK became immediate, 0 otherwise.
int zqc_maybe_should_ack(zqc_ack_decision_t* d, uint32_t pns, bool out_of_order,
                         uint64_t recv_time);

#endif  // VELA_QUIC_ZQC_RECV_RECORD_H_
