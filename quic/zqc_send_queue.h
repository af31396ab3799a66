// The connection's send queue: every outgoing packet sits in exactly one of
// its lists from creation to reuse (to send, high priority, unacknowledged
// per packet number space, lost copies, PTO probe copies, buffered until
// 1-RTT keys, free). Packets are reused through the free list.
//
// Multipath keeps four more lists per path; the path code adds them and
// visits them in its drops.
#ifndef VELA_QUIC_ZQC_SEND_QUEUE_H_
#define VELA_QUIC_ZQC_SEND_QUEUE_H_

#include <cstdint>

#include "quic/zqc_packet.h"

inline constexpr uint64_t ZQC_SNDQ_DEFAULT_MAX_USED = 18000;

struct zqc_send_queue_t {
  zqc_list_head_t send;
  zqc_list_head_t high_pri;
  zqc_list_head_t unacked[ZQC_PNS_N];
  // Declared lost and repaired through `lost`, kept in number order for a
  // late acknowledgement (spurious loss); out of `unacked`, so that the walks
  // of every ACK and loss detection do not pass them again.
  zqc_list_head_t lost_wait[ZQC_PNS_N];
  zqc_list_head_t lost;
  zqc_list_head_t free_list;
  zqc_list_head_t buffered_1rtt;
  zqc_list_head_t pto_probe;
  uint64_t unacked_cnt;
  uint64_t sndq_packets_used;
  uint64_t sndq_packets_used_bytes;
  uint64_t sndq_packets_free;
  uint64_t max_used;
  uint64_t full;
  uint32_t packet_size;  // usable size of (re)used packets
  const zqc_logger_t* log;
  uint64_t conn_err;     // set to 603 when a copy cannot be made
  // Takes a packet out of the bytes in flight of the path it was sent on:
  // an original still in flight goes once its last copy is acknowledged.
  void (*take_out_of_flight)(void* user_data, zqc_packet_out_t* po);
  void* take_out_of_flight_user_data;
  // Fault injection: this many packet gets fail before any allocation.
  uint32_t refused_gets;
};

zqc_packet_out_t* zqc_packet_of(zqc_list_head_t* l);

zqc_send_queue_t* zqc_send_queue_create(uint32_t packet_size, uint64_t max_used,
                                        const zqc_logger_t* log);
// Destroys every packet of every list.
void zqc_send_queue_destroy(zqc_send_queue_t* q);

zqc_packet_out_t* zqc_packet_out_get(zqc_send_queue_t* q);
zqc_packet_out_t* zqc_packet_out_get_and_insert_send(zqc_send_queue_t* q, uint32_t type);
// Same without the packet limit, for ACK frames: data writers stop at the
// limit, and an ACK must still go out when they filled the queue (an ACK-only
// packet is freed once sent, so this does not grow the queue).
zqc_packet_out_t* zqc_packet_out_get_and_insert_send_for_ack(zqc_send_queue_t* q, uint32_t type);
zqc_packet_out_t* zqc_send_queue_get_packet_out(zqc_send_queue_t* q, uint32_t need,
                                                uint32_t type);

void zqc_send_queue_insert_send(zqc_send_queue_t* q, zqc_packet_out_t* po, zqc_list_head_t* l);
void zqc_send_queue_remove_send(zqc_packet_out_t* po);
void zqc_send_queue_move_to_high_pri(zqc_send_queue_t* q, zqc_packet_out_t* po);
void zqc_send_queue_insert_unacked(zqc_send_queue_t* q, zqc_packet_out_t* po, uint32_t pns);
void zqc_send_queue_remove_unacked(zqc_send_queue_t* q, zqc_packet_out_t* po);
// From `unacked` to the tail of `lost_wait` (still counted as unacknowledged).
void zqc_send_queue_move_to_lost_wait(zqc_send_queue_t* q, zqc_packet_out_t* po, uint32_t pns);
void zqc_send_queue_insert_free(zqc_send_queue_t* q, zqc_packet_out_t* po);
void zqc_send_queue_remove_free(zqc_send_queue_t* q, zqc_packet_out_t* po);

// Copies `src` into `dst` (own buffer kept); the copy points at the
// original (a copy of a copy at the first packet), whose copy count rises.
void zqc_packet_out_copy(zqc_packet_out_t* dst, zqc_packet_out_t* src);
void zqc_packet_out_remove_ack_frame(zqc_packet_out_t* po);
// A packet with no frame yet goes back to the free list.
void zqc_send_queue_recycle(zqc_send_queue_t* q, zqc_packet_out_t* po);

// Copies a lost packet to the lost list (flag 0x40 on the original). 0 or
// -603 (and conn_err 603).
int zqc_send_queue_copy_to_lost(zqc_send_queue_t* q, zqc_packet_out_t* po);
int zqc_send_queue_copy_to_probe(zqc_send_queue_t* q, zqc_packet_out_t* po, uint64_t path_id);

// Releases an acknowledged packet (and its original once every copy is
// gone and the original is done, leaving the bytes in flight first): leaves
// its list and goes to the free list. True when released.
bool zqc_send_queue_release_acked(zqc_send_queue_t* q, zqc_packet_out_t* po);

uint64_t zqc_send_queue_get_unsent_packets_num(zqc_send_queue_t* q);
// Connection close: everything to the free list.
void zqc_send_queue_drop_packets(zqc_send_queue_t* q);
// Drops every packet of a type from every list (key discard, 0-RTT reject);
// `on_unacked` is called for each unacknowledged one before it is freed so
// the send control can take it out of flight, `on_listed` (when given) for
// each one of the other lists with the list's name.
void zqc_send_queue_drop_packets_with_type(
    zqc_send_queue_t* q, uint32_t type, void (*on_unacked)(void*, zqc_packet_out_t*),
    void* user_data, void (*on_listed)(void*, zqc_packet_out_t*, const char*) = nullptr);
// Drops packets holding only STREAM (and ACK) frames of one stream.
int zqc_send_queue_drop_stream_frame_packets(zqc_send_queue_t* q, uint64_t stream_id,
                                             void (*on_unacked)(void*, zqc_packet_out_t*),
                                             void* user_data);
bool zqc_send_queue_check_consistency(const zqc_send_queue_t* q);

#endif  // VELA_QUIC_ZQC_SEND_QUEUE_H_
