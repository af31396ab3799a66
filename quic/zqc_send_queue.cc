/*
 * Moves outgoing packets between the intrusive lists of one connection's queue and keeps the
 * counters in step with those moves. A packet comes from the free list or a fresh allocation, is
 * linked for sending, goes to the unacknowledged list of its number space, and returns to the free
 * list once acknowledged or dropped. Repairs and probes are copies that point back at their
 * original, and the release of an acknowledged original waits for its copies. A packet has a
 * single list link, so it must be unlinked before it joins another list.
 */
#include "quic/zqc_send_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/zqc_frame.h"

zqc_packet_out_t* zqc_packet_of(zqc_list_head_t* l) {
  return ZQC_CONTAINER_OF(l, zqc_packet_out_t, list);
}

zqc_send_queue_t* zqc_send_queue_create(uint32_t packet_size, uint64_t max_used,
                                        const zqc_logger_t* log) {
  // calloc zeroes the counters and the callback pointer, so only the list heads, which are
  // circular and must point at themselves when empty, and the settings remain to be filled in.
  auto* q = static_cast<zqc_send_queue_t*>(calloc(1, sizeof(zqc_send_queue_t)));
  if (!q) return nullptr;
  zqc_list_init(&q->send);
  zqc_list_init(&q->high_pri);
  for (auto& l : q->unacked) zqc_list_init(&l);
  for (auto& l : q->lost_wait) zqc_list_init(&l);
  zqc_list_init(&q->lost);
  zqc_list_init(&q->free_list);
  zqc_list_init(&q->buffered_1rtt);
  zqc_list_init(&q->pto_probe);
  // A max_used of 0 selects the default of 18000 instead of a queue that accepts nothing.
  q->max_used = max_used ? max_used : ZQC_SNDQ_DEFAULT_MAX_USED;
  q->packet_size = packet_size;
  q->log = log;
  return q;
}

namespace {

void destroy_list(zqc_list_head_t* h) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, h) {
    zqc_list_del(pos);
    zqc_packet_out_destroy(zqc_packet_of(pos));
  }
}

// Visits every list of the queue, so destruction and drop-all cover the same set. A list added to
// the struct has to be added here too, or its packets would outlive the queue.
template <typename F>
void for_each_list(zqc_send_queue_t* q, F f) {
  f(&q->send);
  f(&q->high_pri);
  for (auto& l : q->unacked) f(&l);
  for (auto& l : q->lost_wait) f(&l);
  f(&q->lost);
  f(&q->free_list);
  f(&q->buffered_1rtt);
  f(&q->pto_probe);
}

}  // namespace

void zqc_send_queue_destroy(zqc_send_queue_t* q) {
  if (!q) return;
  for_each_list(q, destroy_list);
  free(q);
}

zqc_packet_out_t* zqc_packet_out_get(zqc_send_queue_t* q) {
  // Each refusal makes one call fail and is used up by it: with refused_gets at 2, two calls
  // return null and the third gets a packet.
  if (q->refused_gets) {
    --q->refused_gets;
    return nullptr;
  }
  if (!zqc_list_empty(&q->free_list)) {
    // Takes the head of the free list, the packet that has been there longest, since packets are
    // freed to the tail.
    zqc_packet_out_t* po = zqc_packet_of(q->free_list.next);
    zqc_send_queue_remove_free(q, po);
    zqc_packet_out_reset(po, q->packet_size);
    return po;
  }
  return zqc_packet_out_create(q->packet_size);
}

// Linking and counting go together: the used count rises here and zqc_send_queue_insert_free takes
// it back. The packet must be on no list beforehand, because nothing here unlinks it.
void zqc_send_queue_insert_send(zqc_send_queue_t* q, zqc_packet_out_t* po, zqc_list_head_t* l) {
  zqc_list_add_tail(&po->list, l);
  ++q->sndq_packets_used;
}

zqc_packet_out_t* zqc_packet_out_get_and_insert_send(zqc_send_queue_t* q, uint32_t type) {
  // With max_used at 18000, the request that would make the 18001st used packet fails. Copies for
  // loss and probes do not pass this test, so repairs go on when the queue is full.
  if (q->sndq_packets_used >= q->max_used) {
    q->full = 1;
    return nullptr;
  }
  return zqc_packet_out_get_and_insert_send_for_ack(q, type);
}

zqc_packet_out_t* zqc_packet_out_get_and_insert_send_for_ack(zqc_send_queue_t* q, uint32_t type) {
  zqc_packet_out_t* po = zqc_packet_out_get(q);
  if (!po) return nullptr;
  po->pkt_type = type;
  po->pns = zqc_packet_type_to_pns(type);
  po->pkt_num = 0;
  zqc_send_queue_insert_send(q, po, &q->send);
  return po;
}

// Searches from the newest queued packet backwards and goes on past those without room. With
// buf_size 1200 and used_size 1100 a packet takes a need of 100 but not of 101. When nothing fits,
// a new packet is requested, and that can return null.
zqc_packet_out_t* zqc_send_queue_get_packet_out(zqc_send_queue_t* q, uint32_t need,
                                                uint32_t type) {
  for (zqc_list_head_t* pos = q->send.prev; pos != &q->send; pos = pos->prev) {
    zqc_packet_out_t* po = zqc_packet_of(pos);
    if (po->pkt_type == type && po->used_size + need <= po->buf_size) return po;
  }
  return zqc_packet_out_get_and_insert_send(q, type);
}

void zqc_send_queue_remove_send(zqc_packet_out_t* po) {
  if (zqc_list_linked(&po->list)) zqc_list_del(&po->list);
}

void zqc_send_queue_move_to_high_pri(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  zqc_send_queue_remove_send(po);
  zqc_list_add_tail(&po->list, &q->high_pri);
}

void zqc_send_queue_insert_unacked(zqc_send_queue_t* q, zqc_packet_out_t* po, uint32_t pns) {
  // An out-of-range number space lands in the application data list instead of indexing past the
  // array. The packet must already be unlinked.
  zqc_list_add_tail(&po->list, &q->unacked[pns < ZQC_PNS_N ? pns : ZQC_PNS_APP_DATA]);
  // The flag makes the count rise once per packet, even if it is inserted here again.
  if (!(po->flags & ZQC_PO_COUNTED_UNACKED)) {
    po->flags |= ZQC_PO_COUNTED_UNACKED;
    ++q->unacked_cnt;
  }
}

void zqc_send_queue_move_to_lost_wait(zqc_send_queue_t* q, zqc_packet_out_t* po, uint32_t pns) {
  zqc_send_queue_remove_send(po);
  zqc_list_add_tail(&po->list, &q->lost_wait[pns < ZQC_PNS_N ? pns : ZQC_PNS_APP_DATA]);
}

// The flag decides whether the count falls, so a second call changes nothing. A count already at 0
// is only logged, since the unsigned value would wrap.
void zqc_send_queue_remove_unacked(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  zqc_send_queue_remove_send(po);
  if (po->flags & ZQC_PO_COUNTED_UNACKED) {
    po->flags &= ~ZQC_PO_COUNTED_UNACKED;
    if (q->unacked_cnt == 0)
      ZQC_LOG_ERR(q->log, "|the_number_of_unacked_packets_in_sndq_will_become_negative!|");
    else
      --q->unacked_cnt;
  }
}

void zqc_send_queue_insert_free(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  zqc_send_queue_remove_send(po);
  // The packet is already unlinked at this point; this call only gives back its share of
  // unacked_cnt.
  if (po->flags & ZQC_PO_COUNTED_UNACKED) zqc_send_queue_remove_unacked(q, po);
  zqc_list_add_tail(&po->list, &q->free_list);
  ++q->sndq_packets_free;
  if (q->sndq_packets_used) --q->sndq_packets_used;
}

void zqc_send_queue_remove_free(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  zqc_send_queue_remove_send(po);
  if (q->sndq_packets_free) --q->sndq_packets_free;
}

void zqc_packet_out_copy(zqc_packet_out_t* dst, zqc_packet_out_t* src) {
  // The memcpy below overwrites every field, so dst's own buffer and capacity are saved first and
  // put back after it. Otherwise both packets would share src's buffer and dst's would be lost.
  uint8_t* buf = dst->buf;
  uint64_t cap = dst->buf_cap;
  memcpy(dst, src, sizeof(*dst));
  dst->buf = buf;
  dst->buf_cap = cap;
  dst->list.prev = dst->list.next = nullptr;
  memcpy(dst->buf, src->buf, src->used_size < cap ? src->used_size : cap);
  // Pointers into the buffer are rebased by distance: a ppktno 20 bytes into src's buffer ends up
  // 20 bytes into dst's.
  if (src->ppktno) dst->ppktno = buf + (src->ppktno - src->buf);
  if (src->payload) dst->payload = buf + (src->payload - src->buf);
  if (src->padding_start) dst->padding_start = buf + (src->padding_start - src->buf);
  zqc_packet_out_t* origin = src->origin ? src->origin : src;
  dst->origin = origin;
  ++origin->origin_ref_cnt;
  dst->origin_ref_cnt = 0;
  // The copy has not been sent yet, so the accounting flags that came over with the memcpy must
  // not count it a second time.
  dst->flags &= ~(ZQC_PO_COUNTED_UNACKED | ZQC_PO_IN_PATH_BUF | ZQC_PO_IN_FLIGHT);
  dst->in_flight = 0;
}

void zqc_packet_out_remove_ack_frame(zqc_packet_out_t* po) {
  if (!(po->frame_types & ZQC_FRAME_MASK_ACKS)) return;
  // Cuts the packet at the start of its ACK, which relies on the ACK being the last frame: bytes
  // written after ack_offset go with it.
  po->used_size = po->ack_offset;
  po->frame_types &= ~ZQC_FRAME_MASK_ACKS;
  po->path_flags &= ~ZQC_PATH_BIND_ACK;
}

void zqc_send_queue_recycle(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  if (po->frame_types == 0) zqc_send_queue_insert_free(q, po);
}

namespace {

int copy_to(zqc_send_queue_t* q, zqc_packet_out_t* po, zqc_list_head_t* list, bool probe,
            uint64_t path_id) {
  zqc_packet_out_t* c = zqc_packet_out_get(q);
  if (!c) {
    q->conn_err = 603;
    ZQC_LOG_ERR(q->log, "|conn:%p|err:0x%xi|%s|", static_cast<void*>(q), uint64_t(603),
                "local error");
    return ZQC_ENOMEM;
  }
  zqc_packet_out_copy(c, po);
  zqc_packet_out_remove_ack_frame(c);
  if (probe) {
    c->path_flags |= ZQC_PATH_BIND_PTO_PROBE;
    c->path_id = path_id;
  } else {
    c->path_flags &= ~ZQC_PATH_BIND_PTO_PROBE;
  }
  // The copy starts as neither lost nor acknowledged. The source is marked lost only once its copy
  // is queued, so a failed allocation leaves its flags alone.
  c->flags &= ~(ZQC_PO_LOST | ZQC_PO_ACKED);
  zqc_list_add_tail(&c->list, list);
  ++q->sndq_packets_used;
  po->flags |= ZQC_PO_LOST;
  return 0;
}

}  // namespace

int zqc_send_queue_copy_to_lost(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  return copy_to(q, po, &q->lost, false, 0);
}

int zqc_send_queue_copy_to_probe(zqc_send_queue_t* q, zqc_packet_out_t* po, uint64_t path_id) {
  return copy_to(q, po, &q->pto_probe, true, path_id);
}

bool zqc_send_queue_release_acked(zqc_send_queue_t* q, zqc_packet_out_t* po) {
  if (!po->origin && po->origin_ref_cnt > 0) return false;  // copies still refer to it
  // Say A has copies B and C, so its count is 2. If A is acknowledged first it is kept; releasing
  // B brings the count to 1, releasing C to 0, and then A, already marked ZQC_PO_ACKED, is freed
  // as well.
  zqc_packet_out_t* origin = po->origin;
  zqc_send_queue_insert_free(q, po);
  if (origin) {
    if (origin->origin_ref_cnt) --origin->origin_ref_cnt;
    if (origin->origin_ref_cnt == 0 && (origin->flags & ZQC_PO_ACKED)) {
      // A reinjected original may still count in its own path's flight.
      if ((origin->flags & ZQC_PO_IN_FLIGHT) && q->take_out_of_flight)
        q->take_out_of_flight(q->take_out_of_flight_user_data, origin);
      // The flag is read again after the hook ran: an original still marked in flight is not
      // freed.
      if (!(origin->flags & ZQC_PO_IN_FLIGHT)) zqc_send_queue_insert_free(q, origin);
    }
  }
  return true;
}

uint64_t zqc_send_queue_get_unsent_packets_num(zqc_send_queue_t* q) {
  if (q->unacked_cnt > q->sndq_packets_used) {
    ZQC_LOG_ERR(q->log, "|more_unacked_packets_than_used_packets|");
    return 0;
  }
  return q->sndq_packets_used - q->unacked_cnt;
}

void zqc_send_queue_drop_packets(zqc_send_queue_t* q) {
  ZQC_LOG_DBG(q->log, "|sndq_packets_used:%ui|sndq_packets_used_bytes:%ui|sndq_packets_free:%ui|",
              q->sndq_packets_used, q->sndq_packets_used_bytes, q->sndq_packets_free);
  for_each_list(q, [q](zqc_list_head_t* h) {
    // Packets are appended to the free list below, so walking that list too would keep meeting
    // packets just moved to its tail.
    if (h == &q->free_list) return;
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, h) {
      zqc_list_del(pos);
      zqc_packet_out_t* po = zqc_packet_of(pos);
      po->flags &= ~ZQC_PO_COUNTED_UNACKED;
      zqc_list_add_tail(pos, &q->free_list);
    }
  });
  q->sndq_packets_used = q->sndq_packets_used_bytes = q->unacked_cnt = 0;
  uint64_t n = 0;
  for (zqc_list_head_t* p = q->free_list.next; p != &q->free_list; p = p->next) ++n;
  q->sndq_packets_free = n;
}

namespace {

// Shared walk behind both drop functions. A null name marks the unacknowledged lists and selects
// on_unacked; a named list selects on_listed. Callbacks run before the packet is freed, while its
// links and flags still tell where it was.
template <typename Pred>
int drop_matching(zqc_send_queue_t* q, Pred pred, void (*on_unacked)(void*, zqc_packet_out_t*),
                  void* ud, const uint32_t* unacked_pns,
                  void (*on_listed)(void*, zqc_packet_out_t*, const char*) = nullptr) {
  int dropped = 0;
  auto drop_list = [&](zqc_list_head_t* h, const char* name) {
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, h) {
      zqc_packet_out_t* po = zqc_packet_of(pos);
      if (!pred(po)) continue;
      if (!name && on_unacked) on_unacked(ud, po);
      if (name && on_listed) on_listed(ud, po, name);
      zqc_send_queue_insert_free(q, po);
      ++dropped;
    }
  };
  if (unacked_pns) {
    drop_list(&q->unacked[*unacked_pns], nullptr);
    drop_list(&q->lost_wait[*unacked_pns], nullptr);
  }
  drop_list(&q->high_pri, "high_pri");
  drop_list(&q->send, "send");
  drop_list(&q->lost, "lost");
  drop_list(&q->pto_probe, "pto_probe");
  return dropped;
}

}  // namespace

void zqc_send_queue_drop_packets_with_type(
    zqc_send_queue_t* q, uint32_t type, void (*on_unacked)(void*, zqc_packet_out_t*),
    void* user_data, void (*on_listed)(void*, zqc_packet_out_t*, const char*)) {
  uint32_t pns = zqc_packet_type_to_pns(type);
  if (pns >= ZQC_PNS_N) {
    ZQC_LOG_ERR(q->log, "|illegal packet type|type:%d|", int32_t(type));
    return;
  }
  drop_matching(q, [type](zqc_packet_out_t* po) { return po->pkt_type == type; }, on_unacked,
                user_data, &pns, on_listed);
}

int zqc_send_queue_drop_stream_frame_packets(zqc_send_queue_t* q, uint64_t stream_id,
                                             void (*on_unacked)(void*, zqc_packet_out_t*),
                                             void* user_data) {
  auto match = [stream_id](zqc_packet_out_t* po) {
    if (!(po->frame_types & ZQC_FRAME_TYPE_STREAM)) return false;
    // A packet that also carries some other kind of frame is kept, because dropping it would lose
    // that frame too. One frame of another stream keeps it for the same reason.
    if (po->frame_types & ~(ZQC_FRAME_TYPE_STREAM | ZQC_FRAME_MASK_ACKS)) return false;
    if (po->stream_frame_count == 0) return false;
    for (uint32_t i = 0; i < po->stream_frame_count; ++i)
      if (po->stream_frames[i].stream_id != stream_id) return false;
    return true;
  };
  uint32_t pns = ZQC_PNS_APP_DATA;
  int n = drop_matching(q, match, on_unacked, user_data, &pns);
  if (n) ZQC_LOG_DBG(q->log, "|stream_id:%ui|to_drop: %d|count:%d|", stream_id, n, n);
  return n;
}

bool zqc_send_queue_check_consistency(const zqc_send_queue_t* q) {
  bool ok = zqc_list_consistent(&q->send) && zqc_list_consistent(&q->high_pri) &&
            zqc_list_consistent(&q->lost) && zqc_list_consistent(&q->free_list) &&
            zqc_list_consistent(&q->buffered_1rtt) && zqc_list_consistent(&q->pto_probe);
  for (const auto& l : q->unacked) ok = ok && zqc_list_consistent(&l);
  return ok;
}
