/*
 * Tracks which packet numbers have arrived, which sent packets carried ACK frames, and whether an
 * ACK is due now or on a timer. An arriving number is first merged by zqc_recv_record_add;
 * zqc_recv_record_out_of_order then reads the updated top range, and its answer is an input to
 * zqc_maybe_should_ack. On the return path, zqc_ack_sent_record_on_ack yields a largest
 * acknowledged number, from which a mark for zqc_recv_record_del can be taken. zqc_pn_ctl_t holds
 * one record of each kind per packet number space. No locks are taken, so calls on one record must
 * not overlap.
 */
#include "quic/zqc_recv_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Valid only for a link embedded in a node. The list head has no node around it, so callers test
// for an empty list or stop at the head first.
zqc_pktno_range_node_t* node_of(zqc_list_head_t* l) {
  return ZQC_CONTAINER_OF(l, zqc_pktno_range_node_t, list);
}

// Returns null when allocation fails. The links stay unset until the caller inserts the node.
zqc_pktno_range_node_t* new_node(uint64_t n) {
  auto* nd = new (std::nothrow) zqc_pktno_range_node_t;
  if (nd) nd->range.low = nd->range.high = n;
  return nd;
}

// The list runs from highest to lowest, so the tail is the range given up first.
void drop_lowest_over_limit(zqc_recv_record_t* rr) {
  while (rr->range_cnt > ZQC_MAX_ACK_RANGE_CNT) {
    zqc_list_head_t* last = rr->list_head.prev;
    zqc_list_del(last);
    delete node_of(last);
    --rr->range_cnt;
  }
}

}  // namespace

void zqc_recv_record_init(zqc_recv_record_t* rr) {
  zqc_list_init(&rr->list_head);
  rr->rr_del_from = 0;
  rr->range_cnt = 0;
}

// Leaves a valid empty record, which zqc_recv_record_move relies on when it refills `dst`.
void zqc_recv_record_destroy(zqc_recv_record_t* rr) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &rr->list_head) {
    zqc_list_del(pos);
    delete node_of(pos);
  }
  rr->range_cnt = 0;
  rr->rr_del_from = 0;
}

// Keeps ranges disjoint with at least one missing number between neighbours, so each insert must
// merge where it closes a gap. When ZQC_RR_NOMEM is returned the record is unchanged.
int zqc_recv_record_add(zqc_recv_record_t* rr, uint64_t n) {
  zqc_list_head_t* head = &rr->list_head;
  if (zqc_list_empty(head)) {
    auto* nd = new_node(n);
    if (!nd) return ZQC_RR_NOMEM;
    zqc_list_add_tail(&nd->list, head);
    rr->range_cnt = 1;
    return ZQC_RR_ADDED;
  }
  zqc_pktno_range_node_t* first = node_of(head->next);
  if (n > first->range.high) {
    // The in-order case: 8 extends 5-7 to 5-8 without allocating. Nothing lies above the first
    // range, so no second merge is possible.
    if (n == first->range.high + 1) {
      first->range.high = n;
      return ZQC_RR_ADDED;
    }
    auto* nd = new_node(n);
    if (!nd) return ZQC_RR_NOMEM;
    zqc_list_add_head(&nd->list, head);
    ++rr->range_cnt;
    drop_lowest_over_limit(rr);
    return ZQC_RR_ADDED;
  }
  // Walk down: find the first range whose low <= n.
  zqc_pktno_range_node_t* upper = nullptr;  // range above n
  // Here n is at most the top range's high, so the first pass either finds a duplicate or sets
  // `upper`.
  for (zqc_list_head_t* pos = head->next; pos != head; pos = pos->next) {
    zqc_pktno_range_node_t* cur = node_of(pos);
    if (n >= cur->range.low && n <= cur->range.high) return ZQC_RR_DUPLICATE;
    if (n > cur->range.high) {
      // Between `upper` (above) and `cur` (below).
      if (upper && n + 1 == upper->range.low) {
        upper->range.low = n;
        // n may close the gap completely. With 8-9 and 3-6, adding 7 first gives 7-9, then 6 + 1
        // == 7 joins both into 3-9 and the lower node goes.
        if (cur->range.high + 1 == n) {
          upper->range.low = cur->range.low;
          zqc_list_del(&cur->list);
          delete cur;
          --rr->range_cnt;
        }
        return ZQC_RR_ADDED;
      }
      if (cur->range.high + 1 == n) {
        cur->range.high = n;
        return ZQC_RR_ADDED;
      }
      auto* nd = new_node(n);
      if (!nd) return ZQC_RR_NOMEM;
      zqc_list_add_tail(&nd->list, &cur->list);  // insert before cur
      ++rr->range_cnt;
      // The new node sits above `cur`, so at the limit it is an older range that is dropped, not
      // the new one.
      drop_lowest_over_limit(rr);
      return ZQC_RR_ADDED;
    }
    upper = cur;
  }
  // Below the lowest range.
  if (upper && n + 1 == upper->range.low) {
    upper->range.low = n;
    return ZQC_RR_ADDED;
  }
  // A new lowest range would be the first to be dropped at the limit, so none is allocated.
  if (rr->range_cnt >= ZQC_MAX_ACK_RANGE_CNT) return ZQC_RR_ADDED;  // not recorded
  auto* nd = new_node(n);
  if (!nd) return ZQC_RR_NOMEM;
  zqc_list_add_tail(&nd->list, head);
  ++rr->range_cnt;
  return ZQC_RR_ADDED;
}

// The mark never moves back; a smaller d is ignored. The number d itself is kept: with d = 5,
// ranges 8-9, 3-6, 1-2 become 8-9, 5-6.
void zqc_recv_record_del(zqc_recv_record_t* rr, uint64_t d) {
  if (d < rr->rr_del_from) return;
  rr->rr_del_from = d;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &rr->list_head) {
    zqc_pktno_range_node_t* cur = node_of(pos);
    if (cur->range.high < d) {
      zqc_list_del(pos);
      delete cur;
      --rr->range_cnt;
    } else if (cur->range.low < d) {
      cur->range.low = d;
    }
  }
}

void zqc_recv_record_move(zqc_recv_record_t* dst, zqc_recv_record_t* src) {
  zqc_recv_record_destroy(dst);
  // An empty source head links to itself, and copying those links would leave `dst` pointing into
  // `src`.
  if (!zqc_list_empty(&src->list_head)) {
    dst->list_head.next = src->list_head.next;
    dst->list_head.prev = src->list_head.prev;
    // The outer nodes still link to the source head and must be turned to the new one, or walks
    // would not end at `dst`.
    dst->list_head.next->prev = &dst->list_head;
    dst->list_head.prev->next = &dst->list_head;
  }
  dst->rr_del_from = src->rr_del_from;
  dst->range_cnt = src->range_cnt;
  // Init, not destroy: the nodes now belong to `dst` and must not be freed here.
  zqc_recv_record_init(src);
}

// 0 means either an empty record or that packet 0 is the largest.
uint64_t zqc_recv_record_largest(const zqc_recv_record_t* rr) {
  if (zqc_list_empty(&rr->list_head)) return 0;
  return node_of(rr->list_head.next)->range.high;
}

const zqc_pktno_range_t* zqc_recv_record_range(const zqc_recv_record_t* rr, uint32_t i) {
  const zqc_list_head_t* pos = rr->list_head.next;
  for (; pos != &rr->list_head; pos = pos->next, --i)
    if (i == 0) return &node_of(const_cast<zqc_list_head_t*>(pos))->range;
  return nullptr;
}

void zqc_recv_record_log(const zqc_logger_t* log, const zqc_recv_record_t* rr) {
  // Checked first because each indexed lookup below walks again from the head.
  if (!zqc_log_enabled(log, ZQC_LOG_EVENT_LEVEL_BASE + ZQC_LOG_DEBUG)) return;
  for (uint32_t i = 0;; ++i) {
    const zqc_pktno_range_t* r = zqc_recv_record_range(rr, i);
    if (!r) break;
    ZQC_LOG_DBG(log, "|low:%ui|high:%ui|", r->low, r->high);
  }
}

// Ranges 9-12 and 3-5 print as "#12-9#5-3#0-0#v0429". The result is snprintf's, so a value of
// `size` or more means the text was cut.
int zqc_recv_record_print(const zqc_recv_record_t* rr, char* buf, size_t size) {
  uint64_t v[6] = {0};
  for (uint32_t i = 0; i < 3; ++i) {
    const zqc_pktno_range_t* r = zqc_recv_record_range(rr, i);
    if (!r) break;
    v[2 * i] = r->high;
    v[2 * i + 1] = r->low;
  }
  return snprintf(buf, size, "#%" PRIu64 "-%" PRIu64 "#%" PRIu64 "-%" PRIu64 "#%" PRIu64
                  "-%" PRIu64 "#v0429",
                  v[0], v[1], v[2], v[3], v[4], v[5]);
}

// ---------------------------------------------------------------------------
int zqc_ack_sent_record_init(zqc_ack_sent_record_t* r) {
  r->ring = zqc_ring_array_create(ZQC_ACK_SENT_RECORD_CAP, sizeof(zqc_ack_sent_entry_t));
  r->last_add_time = 0;
  return r->ring ? 0 : -1;
}

void zqc_ack_sent_record_destroy(zqc_ack_sent_record_t* r) {
  zqc_ring_array_destroy(r->ring);
  r->ring = nullptr;
}

void zqc_ack_sent_record_reset(zqc_ack_sent_record_t* r) {
  if (r->ring) zqc_ring_array_clear(r->ring);
  r->last_add_time = 0;
}

int zqc_ack_sent_record_add(zqc_ack_sent_record_t* r, const zqc_packet_out_t* po,
                            uint64_t srtt, uint64_t now) {
  if (!r->ring) return -1;
  // A last_add_time of 0 means nothing was added yet. With srtt 100 and a last add at 1000, a call
  // at 1099 is skipped, still returning 0, and one at 1100 is stored.
  if (r->last_add_time && now < r->last_add_time + srtt) return 0;
  if (zqc_ring_array_full(r->ring)) zqc_ring_array_pop_back(r->ring);
  auto* e = static_cast<zqc_ack_sent_entry_t*>(zqc_ring_array_push_front(r->ring));
  if (!e) return -1;
  e->pkt_num = po->pkt_num;
  e->largest_ack = po->largest_ack;
  r->last_add_time = now;
  return 0;
}

// Entries and ranges both descend, so one pass suffices: a range wholly above this packet is above
// all older ones too. With entries 30, 20, 10 and ranges 22-25, 5-20, packet 30 is uncovered, 20
// skips to the second range and matches, and only 30 stays.
uint64_t zqc_ack_sent_record_on_ack(zqc_ack_sent_record_t* r, const zqc_pktno_range_t* ranges,
                                    uint32_t count) {
  if (!r->ring || count == 0) return 0;
  uint32_t ri = 0;
  size_t n = zqc_ring_array_count(r->ring);
  for (size_t i = 0; i < n; ++i) {
    auto* e = static_cast<zqc_ack_sent_entry_t*>(zqc_ring_array_get(r->ring, i));
    while (ri < count && e->pkt_num < ranges[ri].low) ++ri;
    if (ri >= count) return 0;
    if (e->pkt_num <= ranges[ri].high) {
      uint64_t largest = e->largest_ack;
      zqc_ring_array_truncate(r->ring, i);  // keep only the newer entries
      return largest;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
zqc_pn_ctl_t* zqc_pn_ctl_create() {
  auto* c = new (std::nothrow) zqc_pn_ctl_t;
  if (!c) return nullptr;
  // The three packet number arrays have no init function; this sets them to 0.
  memset(c, 0, sizeof(*c));
  for (uint32_t i = 0; i < ZQC_PNS_N; ++i) {
    zqc_recv_record_init(&c->recv_record[i]);
    if (zqc_ack_sent_record_init(&c->ack_sent_record[i]) != 0) {
      zqc_pn_ctl_destroy(c);
      return nullptr;
    }
  }
  return c;
}

void zqc_pn_ctl_destroy(zqc_pn_ctl_t* c) {
  if (!c) return;
  for (uint32_t i = 0; i < ZQC_PNS_N; ++i) {
    zqc_recv_record_destroy(&c->recv_record[i]);
    zqc_ack_sent_record_destroy(&c->ack_sent_record[i]);
  }
  delete c;
}

bool zqc_recv_record_out_of_order(const zqc_recv_record_t* rr, uint64_t pkt_num) {
  const zqc_pktno_range_t* top = zqc_recv_record_range(rr, 0);
  if (!top || pkt_num != top->high) return true;
  // Ranges never touch, so a top range starting here has pkt_num - 1 missing.
  return top->low == pkt_num && pkt_num > 0 && pkt_num - 1 >= rr->rr_del_from;
}

int zqc_maybe_should_ack(zqc_ack_decision_t* d, uint32_t pns, bool out_of_order,
                         uint64_t recv_time) {
  uint32_t bit = 1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns);
  // An ACK is already requested, so neither bits nor timer need to change.
  if (*d->path_ack_flags & bit) {
    ZQC_LOG_DBG(d->log, "|already yes|");
    return 0;
  }
  bool now = false;
  if (pns == ZQC_PNS_INIT) {
    now = d->ack_eliciting_pending >= 1;
  } else if (pns == ZQC_PNS_HSK) {
    if (!d->handshake_tx_key_ready) {
      ZQC_LOG_DBG(d->log, "|delay|handshake ack should send after tx key ready|");
      return 0;
    }
    now = d->ack_eliciting_pending >= 1;
  } else {
    if (!d->can_send_1rtt) {
      ZQC_LOG_DBG(d->log, "|delay|01RTT ack should send after handshake complete|");
      return 0;
    }
    // An immediate request counts only with an ack-eliciting packet pending, so ACKs are not sent
    // in answer to ACKs alone.
    if (d->ack_eliciting_pending >= d->ack_frequency || (d->immediate && d->ack_eliciting_pending)) {
      now = true;
    } else if (d->ack_eliciting_pending) {
      if (out_of_order && !d->ignore_order) {
        // A running timer is left alone, so the delay counts from the packet that started it and
        // later arrivals cannot push it back.
        now = true;
      } else if (!*d->ack_timer_set) {
        *d->ack_timer_set = 1;
        *d->ack_timer_expire = recv_time + d->max_ack_delay_us;
        ZQC_LOG_DBG(d->log,
                    "|path:%ui|set ack timer|ack_eliciting_pkt:%ud|pns:%d|flag:%s|now:%ui|"
                    "max_ack_delay:%ui|",
                    d->path_id, d->ack_eliciting_pending, int32_t(pns), "", recv_time,
                    d->max_ack_delay_us / 1000);
      }
    }
  }
  // Past this point the path and connection bits are raised together and the timer is cleared, as
  // the ACK no longer waits for it.
  if (!now) return 0;
  *d->path_ack_flags |= bit;
  *d->conn_ack_needed |= 1ull << (d->path_id * 3 + pns);
  *d->ack_timer_set = 0;
  *d->ack_timer_expire = 0;
  ZQC_LOG_DBG(d->log, "|yes|path:%ui|out_of_order:%d|ack_eliciting_pkt:%ud|pns:%d|flag:%s|ack_freq:%ud|",
              d->path_id, int32_t(out_of_order), d->ack_eliciting_pending, int32_t(pns), "",
              d->ack_frequency);
  return 1;
}
