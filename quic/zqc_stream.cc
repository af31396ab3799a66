/*
 * Runs QUIC streams over a set of connection callbacks: it creates and looks up streams, cuts
 * application data into frames within flow-control credit, reassembles received bytes and moves
 * each half of a stream through its states. Arriving frames and new credit mark streams ready, and
 * the process passes then call the application for them. A stream with both halves finished waits
 * on the closing list until its time is up and is then destroyed. Handshake data uses the same
 * stream type, with one slot per encryption level, and its callbacks advance the connection state.
 */
#include "quic/zqc_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/zqc_frame.h"

// ---------------------------------------------------------------------------
// Id hash.

int zqc_id_hash_init(zqc_id_hash_t* h, uint64_t buckets) {
  // Rounds the bucket count up to a power of two so that id & mask selects a bucket: 16 stays 16,
  // 20 becomes 32 with mask 31, and 0 becomes 1 with mask 0.
  uint64_t n = 1;
  while (n < buckets) n <<= 1;
  h->buckets = static_cast<zqc_id_hash_node_t**>(calloc(n, sizeof(zqc_id_hash_node_t*)));
  if (!h->buckets) return ZQC_ENOMEM;
  h->mask = n - 1;
  h->count = 0;
  return ZQC_OK;
}

// Frees the nodes and the table but not the values, which the hash does not own. The null check
// makes a second call, or a call after a failed init, do nothing.
void zqc_id_hash_release(zqc_id_hash_t* h) {
  if (!h->buckets) return;
  for (uint64_t i = 0; i <= h->mask; ++i) {
    for (zqc_id_hash_node_t* n = h->buckets[i]; n;) {
      zqc_id_hash_node_t* next = n->next;
      free(n);
      n = next;
    }
  }
  free(h->buckets);
  h->buckets = nullptr;
  h->count = 0;
}

// Doubles the table and relinks the existing nodes, so the new bucket array is the only
// allocation, and if it fails the old table is still whole. Going from 16 to 32 buckets, id 17
// moves from bucket 1 to bucket 17, while id 33 stays in bucket 1.
static int id_hash_grow(zqc_id_hash_t* h) {
  uint64_t n = (h->mask + 1) * 2;
  auto** b = static_cast<zqc_id_hash_node_t**>(calloc(n, sizeof(zqc_id_hash_node_t*)));
  if (!b) return ZQC_ENOMEM;
  for (uint64_t i = 0; i <= h->mask; ++i) {
    for (zqc_id_hash_node_t* node = h->buckets[i]; node;) {
      zqc_id_hash_node_t* next = node->next;
      uint64_t k = node->id & (n - 1);
      node->next = b[k];
      b[k] = node;
      node = next;
    }
  }
  free(h->buckets);
  h->buckets = b;
  h->mask = n - 1;
  return ZQC_OK;
}

int zqc_id_hash_add(zqc_id_hash_t* h, uint64_t id, void* value) {
  // A duplicate id is refused and the stored value stays, so a lookup never has two nodes to
  // choose from.
  if (zqc_id_hash_find(h, id)) return ZQC_EILLEGAL;
  // Growth starts once there is a node for each bucket: with 16 buckets and mask 15, the 17th add
  // doubles the table. It has to come before the bucket index is worked out, because it changes
  // the mask.
  if (h->count > h->mask && id_hash_grow(h) != 0) return ZQC_ENOMEM;
  auto* node = static_cast<zqc_id_hash_node_t*>(malloc(sizeof(zqc_id_hash_node_t)));
  if (!node) return ZQC_ENOMEM;
  node->id = id;
  node->value = value;
  node->next = h->buckets[id & h->mask];
  h->buckets[id & h->mask] = node;
  h->count++;
  return ZQC_OK;
}

// Absence is reported as null, so a value stored for a mere presence test must be non-null.
void* zqc_id_hash_find(const zqc_id_hash_t* h, uint64_t id) {
  if (!h->buckets) return nullptr;
  for (zqc_id_hash_node_t* n = h->buckets[id & h->mask]; n; n = n->next)
    if (n->id == id) return n->value;
  return nullptr;
}

int zqc_id_hash_del(zqc_id_hash_t* h, uint64_t id) {
  if (!h->buckets) return ZQC_ENOT_FOUND;
  // p points at the link leading to the node rather than at the node, so removing the first node
  // of a bucket needs no separate case.
  for (zqc_id_hash_node_t** p = &h->buckets[id & h->mask]; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      zqc_id_hash_node_t* n = *p;
      *p = n->next;
      free(n);
      h->count--;
      return ZQC_OK;
    }
  }
  return ZQC_ENOT_FOUND;
}

// ---------------------------------------------------------------------------
// Helpers.

namespace {

uint64_t now_us() { return zqc_monotonic_now(); }

// Records the connection error and yields the code that frame handlers return, so a handler can do
// both in one return statement.
int conn_error(zqc_stream_conn_t* sc, uint64_t code, const char* msg) {
  zqc_stream_conn_set_error(sc, code, msg);
  return ZQC_ESTREAM_CONN_ERROR;
}

uint32_t conn_state(const zqc_stream_conn_t* sc) { return sc->state ? *sc->state : 0; }
// Returns a reference so that callers can set and clear bits in place. Without a flag word it
// refers to a per-thread dummy, which spares them a null check.
uint64_t& conn_flags(zqc_stream_conn_t* sc) {
  static thread_local uint64_t none = 0;
  return sc->flags ? *sc->flags : none;
}

void wake(zqc_stream_conn_t* sc) {
  if (sc->ops.wake) sc->ops.wake(sc->user_data);
}

bool is_crypto(const zqc_stream_t* s) { return s->encrypt_level != ZQC_ENC_LEV_1RTT; }

// Receive buffer: inserts the not yet held parts of [offset, offset+len)
// at or above `floor`. New bytes that directly follow a held range are
// appended to it, so in-order arrivals after a gap stay one range. Returns
// false when a new range would exceed `max_ranges`.
bool recv_insert(zqc_recv_buffer_t* rb, uint64_t floor, uint64_t offset, const uint8_t* data,
                 size_t len, size_t max_ranges, const zqc_logger_t* log) {
  // With [0,10) and [20,30) held, inserting [5,25) runs in three rounds: 5 to 10 is skipped as
  // held, 10 to 20 is appended to the first range, and 20 to 25 is skipped as held by the second.
  // Callers check offset and end against ZQC_VARINT_MAX first, so this sum does not wrap.
  uint64_t end = offset + len;
  // Bytes below floor have been consumed already. With floor 100, a frame covering [80,130) loses
  // its first 20 bytes and goes on as [100,130).
  if (offset < floor) {
    if (end <= floor) return true;
    data += floor - offset;
    offset = floor;
  }
  while (offset < end) {
    // The range at or before `offset`.
    auto next = rb->segs.upper_bound(offset);
    if (next != rb->segs.begin()) {
      auto prev = std::prev(next);
      uint64_t pend = prev->first + prev->second.size();
      // Bytes already held win over a new copy of them: the copy is skipped and the stored bytes
      // are not rewritten.
      if (pend > offset) {  // already held
        if (end <= pend)
          ZQC_LOG_INF(log, "|already recvd|offset:%ui|new_offset:%ui|len:%ud|new_len:%ud|",
                      prev->first, offset, uint32_t(prev->second.size()), uint32_t(end - offset));
        else
          ZQC_LOG_INF(log, "|is overlap|offset:%ui|new_offset:%ui|len:%ud|new_len:%ud|", prev->first,
                      offset, uint32_t(prev->second.size()), uint32_t(end - offset));
        uint64_t skip = std::min(pend, end) - offset;
        data += skip;
        offset += skip;
        continue;
      }
      // A piece ends where the next held range begins, so ranges in the map never overlap and
      // buffered counts each byte once.
      uint64_t stop = next == rb->segs.end() ? end : std::min(end, next->first);
      if (pend == offset) {  // extends the previous range
        prev->second.insert(prev->second.end(), data, data + (stop - offset));
        rb->buffered += stop - offset;
        data += stop - offset;
        offset = stop;
        continue;
      }
    }
    uint64_t stop = next == rb->segs.end() ? end : std::min(end, next->first);
    // Only a new range counts against the limit; extending one is allowed even at the limit. On
    // false, pieces stored earlier in this call stay in the buffer, and the callers turn the
    // result into a connection error.
    if (rb->segs.size() >= max_ranges) return false;
    rb->segs.emplace(offset, std::vector<uint8_t>(data, data + (stop - offset)));
    rb->buffered += stop - offset;
    data += stop - offset;
    offset = stop;
  }
  return true;
}

// Extends the contiguous length over held ranges.
uint64_t recv_contiguous(const zqc_recv_buffer_t* rb, uint64_t from) {
  // The range that covers from starts at or below it, so the search begins one before upper_bound.
  // With [0,10), [10,20) and [30,40) held and from at 0, the result climbs to 10, then 20, and
  // stops at the gap before 30.
  auto it = rb->segs.upper_bound(from);
  if (it != rb->segs.begin()) {
    auto prev = std::prev(it);
    from = std::max<uint64_t>(from, prev->first + prev->second.size());
  }
  while (it != rb->segs.end() && it->first <= from) {
    from = std::max<uint64_t>(from, it->first + it->second.size());
    ++it;
  }
  return from;
}

void recv_clear(zqc_recv_buffer_t* rb) {
  rb->segs.clear();
  rb->buffered = 0;
}

void link_if_unlinked(zqc_list_head_t* n, zqc_list_head_t* head) {
  if (!zqc_list_linked(n)) zqc_list_add_tail(n, head);
}
void unlink_if_linked(zqc_list_head_t* n) {
  if (zqc_list_linked(n)) zqc_list_del(n);
}

// Window growth to at most 16 MiB.
uint64_t rate_window(uint64_t rate, uint64_t srtt_max, uint64_t lo) {
  // This is the amount that arrives in one round trip: 10000000 bytes per second and 100000
  // microseconds give 1000000 bytes. Without a round-trip sample the product is 0 and lo is used.
  // std::clamp requires that lo is not above ZQC_MAX_FC_WINDOW.
  uint64_t w = rate * srtt_max / 1000000;
  return std::clamp<uint64_t>(w, lo, ZQC_MAX_FC_WINDOW);
}

void srtt_range(zqc_stream_conn_t* sc, uint64_t* lo, uint64_t* hi) {
  *lo = *hi = 0;
  // With no hook both values stay 0. The test against 2 * srtt_min can then never hold, so windows
  // do not double.
  if (sc->ops.srtt_range) sc->ops.srtt_range(sc->user_data, lo, hi);
}

// Each side names its bidirectional limits from its own point of view. A stream opened here is
// remote to the peer, so sending on it is bounded by the peer's bidi_remote value and receiving by
// the local bidi_local value. For a unidirectional stream only the direction that exists gets
// credit.
void set_flow_ctl(zqc_stream_t* s, bool send_only) {
  zqc_stream_conn_t* sc = s->stream_conn;
  const zqc_transport_params_t* peer = sc->peer_tp;
  const zqc_transport_params_t* local = sc->local_tp;
  bool local_init = zqc_stream_is_local(sc, s->stream_id);
  uint64_t can_send = 0, can_recv = 0;
  if (!zqc_stream_is_uni(s->stream_id)) {
    if (peer)
      can_send = local_init ? peer->initial_max_stream_data_bidi_remote
                            : peer->initial_max_stream_data_bidi_local;
    if (local)
      can_recv = local_init ? local->initial_max_stream_data_bidi_local
                            : local->initial_max_stream_data_bidi_remote;
  } else if (local_init) {
    if (peer) can_send = peer->initial_max_stream_data_uni;
  } else if (local) {
    can_recv = local->initial_max_stream_data_uni;
  }
  // A limit only grows (a refresh never takes credit back).
  s->fc_max_stream_data_can_send = std::max(s->fc_max_stream_data_can_send, can_send);
  // A refresh stops here because the receive limit may have grown since creation, and going back
  // to the initial value would withdraw credit already given to the peer.
  if (send_only) return;
  s->fc_max_stream_data_can_recv = can_recv;
  s->stream_fc_win = can_recv;
}

void maybe_raise_max_streams(zqc_stream_conn_t* sc, bool uni) {
  if (!sc->local_tp) return;
  uint64_t initial =
      uni ? sc->local_tp->initial_max_streams_uni : sc->local_tp->initial_max_streams_bidi;
  // With initial 100 the step is 50. At a limit of 100, the 49th closed stream gives a target of
  // 149 and nothing happens; the 50th gives 150, and one MAX_STREAMS announces it. The step avoids
  // a frame for every closed stream, and its minimum of 1 keeps an initial value of 1 working.
  uint64_t closed = uni ? sc->closed_remote_uni : sc->closed_remote_bidi;
  uint64_t& limit = uni ? sc->max_streams_uni_can_recv : sc->max_streams_bidi_can_recv;
  // The peer may have `initial` streams open at once: credit grows as they
  // close, never just by opening more.
  uint64_t target = std::min(closed + initial, ZQC_MAX_STREAMS_LIMIT);
  uint64_t step = std::max<uint64_t>(1, initial / 2);
  if (target < limit + step) return;
  limit = target;
  if (sc->ops.write_max_streams) sc->ops.write_max_streams(sc->user_data, limit, !uni);
  ZQC_LOG_DBG(sc->log, "|max_streams raised|uni:%d|limit:%ui|", int(uni), limit);
}

// Local creation: the peer's limit; peer ids: ours.
int do_create_flow_ctl(zqc_stream_conn_t* sc, uint64_t id, uint32_t type) {
  bool uni = type & 2;
  // UINT64_MAX stands for a local creation whose id is not assigned yet. Running out of the peer's
  // credit is no connection error: the call is refused and the peer is told that streams are
  // blocked.
  if (id == UINT64_MAX) {
    uint64_t count = uni ? sc->cur_stream_id_uni_local : sc->cur_stream_id_bidi_local;
    uint64_t limit = uni ? sc->max_streams_uni_can_send : sc->max_streams_bidi_can_send;
    if (count >= limit) {
      if (uni)
        ZQC_LOG_ERR(sc->log, "|exceed max_streams_uni_can_send:%ui|", limit);
      else
        ZQC_LOG_ERR(sc->log, "|exceed max_streams_bidi_can_send:%ui|", limit);
      if (sc->ops.write_streams_blocked)
        sc->ops.write_streams_blocked(sc->user_data, limit, !uni);
      return ZQC_EILLEGAL;
    }
    return ZQC_OK;
  }
  uint64_t limit = uni ? sc->max_streams_uni_can_recv : sc->max_streams_bidi_can_recv;
  // id >> 2 is the stream's index within its type, so a limit of 100 admits indexes 0 to 99. Here
  // the peer broke the limit, which is an error for the whole connection.
  if ((id >> 2) >= limit) {
    if (uni)
      ZQC_LOG_ERR(sc->log, "|exceed max_streams_uni_can_recv:%ui|", limit);
    else
      ZQC_LOG_ERR(sc->log, "|exceed max_streams_bidi_can_recv:%ui|", limit);
    zqc_stream_conn_set_error(sc, ZQC_TRA_STREAM_LIMIT_ERROR, "local error");
    return ZQC_EILLEGAL;
  }
  return ZQC_OK;
}

void stream_buff_data(zqc_stream_t* s, const uint8_t* data, size_t len, uint64_t offset,
                      bool fin) {
  // Keeps a private copy of what went out as 0-RTT, because the caller's buffer need not outlive
  // the send call. zqc_stream_write_buffed_data_to_packets sends it again as 1-RTT data. A fin
  // without bytes becomes a node with null data and length 0.
  auto* node = static_cast<zqc_stream_write_buff_t*>(calloc(1, sizeof(zqc_stream_write_buff_t)));
  if (!node) {
    ZQC_LOG_ERR(s->stream_conn->log, "|zqc_calloc error|");
    return;
  }
  if (len) {
    node->data = static_cast<uint8_t*>(malloc(len));
    if (!node->data) {
      ZQC_LOG_ERR(s->stream_conn->log, "|zqc_calloc sw_data error|");
      free(node);
      return;
    }
    memcpy(node->data, data, len);
  }
  node->len = len;
  node->offset = offset;
  node->fin = fin;
  zqc_list_add_tail(&node->list, &s->write_buff_list);
  s->write_buff_bytes += len;
}

// Stream-level part of the receive window rule.
void recv_flow_ctl_stream(zqc_stream_t* s, uint64_t now, uint64_t srtt_min, uint64_t srtt_max) {
  zqc_stream_conn_t* sc = s->stream_conn;
  // Nothing is done while at least half the window is still open, which limits how often updates
  // are sent. With a window of 65536, an update comes only once less than 32768 bytes of credit
  // remain.
  if (s->fc_max_stream_data_can_recv - s->next_read_offset >= s->stream_fc_win / 2) return;
  // A configured rate fixes the window from the round-trip time. Otherwise the window doubles when
  // the previous update was less than two round trips ago, a sign that the reader uses up credit
  // faster than the window renews it.
  if (s->recv_rate_bytes_per_sec) {
    uint64_t old = s->stream_fc_win;
    s->stream_fc_win = rate_window(s->recv_rate_bytes_per_sec, srtt_max, sc->min_stream_fc_win);
    ZQC_LOG_DBG(sc->log, "|stream_level|fc_win_update|old_fc_win:%ui|fc_win:%ui|", old,
                s->stream_fc_win);
  } else if (s->fc_last_win_update_time && now - s->fc_last_win_update_time < 2 * srtt_min) {
    s->stream_fc_win = std::min(s->stream_fc_win * 2, ZQC_MAX_FC_WINDOW);
  }
  s->fc_last_win_update_time = now;
  // The limit moves only if the new window reaches past it. With 40000 bytes read and a window of
  // 65536 it becomes 105536; a window that shrank below the open credit leaves it alone, so it
  // never falls.
  if (s->fc_max_stream_data_can_recv - s->next_read_offset < s->stream_fc_win) {
    s->fc_max_stream_data_can_recv = s->next_read_offset + s->stream_fc_win;
    ZQC_LOG_DBG(sc->log,
                "|zqc_write_max_stream_data_to_packet|new_max_data:%ui|stream_max_recv_offset:%"
                "ui|next_read_offset:%ui|window_size:%ui|",
                s->fc_max_stream_data_can_recv, s->stream_max_recv_offset, s->next_read_offset,
                s->stream_fc_win);
    // A stream whose final size is known needs no more credit.
    if (!s->fin_recvd && sc->ops.write_max_stream_data)
      sc->ops.write_max_stream_data(sc->user_data, s->stream_id, s->fc_max_stream_data_can_recv);
  }
}

void recv_flow_ctl_conn(zqc_stream_conn_t* sc, uint64_t stream_win, uint64_t now,
                        uint64_t srtt_min, uint64_t srtt_max) {
  // Same half-window rule as for a stream, but measured against the bytes read on all streams
  // together.
  if (sc->fc_max_data_can_recv - sc->fc_data_read >= sc->conn_fc_win / 2) return;
  if (sc->conn_recv_rate_bytes_per_sec) {
    uint64_t old = sc->conn_fc_win;
    sc->conn_fc_win =
        rate_window(sc->conn_recv_rate_bytes_per_sec, srtt_max, ZQC_MIN_CONN_FC_WINDOW);
    ZQC_LOG_DBG(sc->log, "|conn_level|fc_win_update|old_fc_win:%ui|fc_win:%ui|", old,
                sc->conn_fc_win);
  } else {
    if (sc->fc_last_win_update_time && now - sc->fc_last_win_update_time < 2 * srtt_min)
      sc->conn_fc_win = std::min(sc->conn_fc_win * 2, ZQC_MAX_FC_WINDOW);
    // Room for one and a half stream windows, within the same cap.
    uint64_t want = std::min(stream_win + stream_win / 2, ZQC_MAX_FC_WINDOW);
    // Keeps one busy stream from using up the whole connection window: a stream window of 1000000
    // asks for at least 1500000 here.
    sc->conn_fc_win = std::max(sc->conn_fc_win, want);
  }
  sc->fc_last_win_update_time = now;
  if (sc->fc_max_data_can_recv - sc->fc_data_read < sc->conn_fc_win) {
    sc->fc_max_data_can_recv = sc->fc_data_read + sc->conn_fc_win;
    ZQC_LOG_DBG(sc->log,
                "|zqc_write_max_data_to_packet|new_max_data:%ui|fc_data_recved:%ui|fc_data_"
                "read:%ui|window_size:%ui|",
                sc->fc_max_data_can_recv, sc->fc_data_recved, sc->fc_data_read, sc->conn_fc_win);
    if (sc->ops.write_max_data) sc->ops.write_max_data(sc->user_data, sc->fc_max_data_can_recv);
  }
}

int do_recv_flow_ctl(zqc_stream_t* s) {
  uint64_t lo, hi, now = now_us();
  srtt_range(s->stream_conn, &lo, &hi);
  // The stream goes first because the connection step takes s->stream_fc_win after any growth.
  recv_flow_ctl_stream(s, now, lo, hi);
  recv_flow_ctl_conn(s->stream_conn, s->stream_fc_win, now, lo, hi);
  return ZQC_OK;
}

void link_new_stream(zqc_stream_conn_t* sc, zqc_stream_t* s) {
  s->stream_conn = sc;
  zqc_list_init(&s->write_buff_list);
  // Null links count as unlinked, which lets link_if_unlinked add the stream to a list later and
  // unlink_if_linked pass over it before that.
  s->write_link = s->read_link = s->closing_link = s->all_link = {nullptr, nullptr};
  zqc_list_add_head(&s->all_link, &sc->all_streams);
  s->stats[ZQC_STREAM_T_CREATE] = now_us();
}

void free_stream_data(zqc_stream_t* s) {
  delete s->recv;
  s->recv = nullptr;
  zqc_stream_free_buffed_data(s);
}

// With this table process_crypto_streams drives handshake streams through the same stream_if
// pointer that application streams use.
const zqc_stream_callbacks_t kCryptoStreamCallbacks = {
    zqc_crypto_stream_on_read, zqc_crypto_stream_on_write, nullptr, nullptr, nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// Connection part.

int zqc_stream_conn_init(zqc_stream_conn_t* sc) {
  // The list heads are set up before anything can fail, so zqc_stream_conn_release can walk them
  // after a ZQC_ENOMEM.
  zqc_list_init(&sc->write_streams);
  zqc_list_init(&sc->read_streams);
  zqc_list_init(&sc->closing_streams);
  zqc_list_init(&sc->all_streams);
  for (auto& l : sc->hs_pending) zqc_list_init(&l);
  if (zqc_id_hash_init(&sc->streams, 16) != 0 || zqc_id_hash_init(&sc->passive_streams, 16) != 0)
    return ZQC_ENOMEM;
  if (sc->local_tp) {
    // Nothing has been read yet, so the first limit and the window are the same number.
    sc->fc_max_data_can_recv = sc->local_tp->initial_max_data;
    sc->conn_fc_win = sc->local_tp->initial_max_data;
    sc->max_streams_bidi_can_recv = sc->local_tp->initial_max_streams_bidi;
    sc->max_streams_uni_can_recv = sc->local_tp->initial_max_streams_uni;
  }
  zqc_stream_conn_apply_peer_tp(sc);
  return ZQC_OK;
}

void zqc_stream_conn_release(zqc_stream_conn_t* sc) {
  // The connection is going: no more frames (MAX_STREAMS) on its behalf.
  sc->local_tp = nullptr;
  sc->ops = zqc_stream_conn_ops_t{};
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &sc->all_streams) {
    zqc_destroy_stream(ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link));
  }
  // Crypto streams are not on all_streams, so the walk above does not reach them.
  for (uint32_t l = 0; l < ZQC_ENC_LEV_MAX; ++l)
    if (sc->crypto_streams[l]) zqc_destroy_crypto_stream(sc, sc->crypto_streams[l]);
  for (auto& l : sc->hs_pending)
    if (l.next) zqc_hs_buffer_free_all(&l);
  // The tables go last, since zqc_destroy_stream still deletes from both of them.
  zqc_id_hash_release(&sc->streams);
  zqc_id_hash_release(&sc->passive_streams);
}

void zqc_stream_conn_apply_peer_tp(zqc_stream_conn_t* sc) {
  const zqc_transport_params_t* p = sc->peer_tp;
  if (!p) return;
  // Each limit takes the larger of the old and the new value, so applying the parameters again, or
  // after a larger MAX_DATA or MAX_STREAMS arrived, takes nothing back.
  sc->fc_max_data_can_send = std::max(sc->fc_max_data_can_send, p->initial_max_data);
  sc->max_streams_bidi_can_send =
      std::max(sc->max_streams_bidi_can_send, std::min(p->initial_max_streams_bidi, ZQC_MAX_STREAMS_LIMIT));
  sc->max_streams_uni_can_send =
      std::max(sc->max_streams_uni_can_send, std::min(p->initial_max_streams_uni, ZQC_MAX_STREAMS_LIMIT));
  // A null next means that the lists have not been initialised, so there is no stream to refresh.
  if (!sc->all_streams.next) return;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &sc->all_streams) {
    zqc_stream_refresh_send_limit(ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link));
  }
}

void zqc_stream_conn_set_error(zqc_stream_conn_t* sc, uint64_t code, const char* msg) {
  // The first error is the one kept. Later ones may only follow from it, and they neither replace
  // it nor reach the log.
  if (sc->err_set) return;
  sc->err_set = true;
  sc->err_code = code;
  sc->err_msg = msg;
  conn_flags(sc) |= ZQC_CONN_FLAG_ERROR;
  ZQC_LOG_ERR(sc->log, "|conn error|err_code:0x%xi|msg:%s|", code, msg ? msg : "");
}

// ---------------------------------------------------------------------------
// Creation, lookup, destruction.

zqc_stream_t* zqc_create_stream_with_conn(zqc_stream_conn_t* sc, uint64_t id, uint32_t type,
                                          const zqc_stream_settings_t* settings,
                                          void* user_data) {
  uint32_t st = conn_state(sc);
  // No stream is created once the connection is closing. This comes before the credit check, so a
  // refusal here writes no frame.
  if (st >= ZQC_CONN_STATE_CLOSING) {
    ZQC_LOG_ERR(sc->log, "|conn closing, cannot create stream|type:%d|state:%d|flag:%s|",
                int(type), int(st), "");
    return nullptr;
  }
  if (do_create_flow_ctl(sc, id, type) != 0) {
    ZQC_LOG_ERR(sc->log, "|zqc_stream_do_create_flow_ctl error|");
    return nullptr;
  }
  auto* s = new (std::nothrow) zqc_stream_t();
  if (!s) return nullptr;
  s->recv = new (std::nothrow) zqc_recv_buffer_t();
  if (!s->recv) {
    delete s;
    return nullptr;
  }
  link_new_stream(sc, s);
  s->stream_if = sc->app_stream_cbs;
  s->user_data = user_data;
  // A local caller passes UINT64_MAX and gets the next free id; a peer's stream comes with its own
  // id, whose low two bits give the type.
  bool local = id == UINT64_MAX;
  if (local) {
    uint64_t& count = (type & 2) ? sc->cur_stream_id_uni_local : sc->cur_stream_id_bidi_local;
    // Ids of one type are four apart. The third client bidirectional stream (count 2, type 0) gets
    // id 8, and the third unidirectional one of a server (type 3) gets 11. The counter moves here,
    // so an id is used up even if the hash add below fails.
    s->stream_id = count++ * 4 + type;
    s->stream_type = type;
  } else {
    s->stream_id = id;
    s->stream_type = uint32_t(id & 3);
    s->peer_initiated = true;
  }
  // A unidirectional stream has one half only; the other starts terminal.
  if (zqc_stream_is_uni(s->stream_id)) {
    if (local)
      s->stream_state_recv = ZQC_RECV_STREAM_ST_DATA_READ;
    else
      s->stream_state_send = ZQC_SEND_STREAM_ST_DATA_RECVD;
  }
  set_flow_ctl(s, false);
  // This runs before the stream goes on the write list, so the failure path has only all_link to
  // undo.
  if (zqc_id_hash_add(&sc->streams, s->stream_id, s) != 0) {
    ZQC_LOG_ERR(sc->log, "|zqc_id_hash_add error|");
    s->stream_flag |= ZQC_STREAM_FLAG_NOTIFY_FAILED;  // never announced
    zqc_list_del(&s->all_link);
    free_stream_data(s);
    delete s;
    return nullptr;
  }
  if (local) zqc_stream_ready_to_write(s);
  if (settings && sc->per_stream_rate && s->stream_type == ZQC_CLI_BID)
    s->recv_rate_bytes_per_sec = settings->recv_rate_bytes_per_sec;
  // A failing create notification does not undo the stream: it is still returned. The flag makes
  // zqc_destroy_stream leave out the close notification, so the application hears of no close for
  // a stream it refused.
  if (s->stream_if && s->stream_if->stream_create_notify &&
      s->stream_if->stream_create_notify(s, s->user_data) != 0) {
    ZQC_LOG_ERR(sc->log, "|stream create notify error||stream_id:%ui", s->stream_id);
    s->stream_flag |= ZQC_STREAM_FLAG_NOTIFY_FAILED;
  }
  return s;
}

zqc_stream_t* zqc_stream_create_with_direction(zqc_stream_conn_t* sc, bool uni, void* user_data) {
  // Bit 0 of the type names the side that opens the stream and bit 1 marks it unidirectional: a
  // client's bidirectional type is 0, a server's unidirectional type is 3.
  uint32_t type = (uni ? 2 : 0) + (sc->is_server ? 1 : 0);
  return zqc_create_stream_with_conn(sc, UINT64_MAX, type, nullptr, user_data);
}

zqc_stream_t* zqc_passive_create_stream(zqc_stream_conn_t* sc, uint64_t id, void* user_data) {
  // Besides enforcing the limit, this bounds the loop below, because the index is then smaller
  // than the number of streams granted to the peer.
  if (do_create_flow_ctl(sc, id, uint32_t(id & 3)) != 0) {
    ZQC_LOG_ERR(sc->log, "|zqc_stream_do_create_flow_ctl error|");
    return nullptr;
  }
  bool uni = zqc_stream_is_uni(id);
  int64_t& max_index = uni ? sc->max_stream_id_uni_remote : sc->max_stream_id_bidi_remote;
  int64_t index = int64_t(id >> 2);
  if (index > max_index) {
    // Using an id opens all lower ids of its type as well. If the highest index so far is 0 and id
    // 12 arrives, which is index 3, the ids 4, 8 and 12 are registered. A later frame for 4 or 8
    // then finds its entry and creates the stream.
    for (int64_t i = max_index + 1; i <= index; ++i) {
      uint64_t sid = uint64_t(i) * 4 + (id & 3);
      // The value is only a marker and must be non-null, because zqc_id_hash_find reports absence
      // as null.
      if (zqc_id_hash_add(&sc->passive_streams, sid, reinterpret_cast<void*>(1)) != 0) {
        ZQC_LOG_ERR(sc->log, "|zqc_id_hash_add error|stream_id:%ui|", sid);
        zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
        return nullptr;
      }
    }
    max_index = index;
  } else if (!zqc_id_hash_find(&sc->passive_streams, id)) {
    // An index that was seen before but has no entry belongs to a stream that zqc_destroy_stream
    // removed. Null without a connection error lets a late frame be ignored instead of reopening
    // the stream.
    ZQC_LOG_DBG(sc->log, "|stream already closed|stream_id:%ui|", id);
    return nullptr;
  }
  zqc_stream_t* s = zqc_create_stream_with_conn(sc, id, uint32_t(id & 3), nullptr, user_data);
  if (!s) {
    ZQC_LOG_ERR(sc->log, "|zqc_create_stream_with_conn error|stream_id:%ui|", id);
    zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
  }
  return s;
}

zqc_stream_t* zqc_find_stream_by_id(uint64_t id, const zqc_id_hash_t* hash) {
  return static_cast<zqc_stream_t*>(zqc_id_hash_find(hash, id));
}

// Finds the stream a frame is meant for and opens a peer's stream on first use. Null with *err at
// 0 means there is nothing to deliver to, for example because the stream has been destroyed. A
// non-zero *err means that this frame caused a connection error.
zqc_stream_t* zqc_stream_find_for_frame(zqc_stream_conn_t* sc, uint64_t id, uint64_t frame_type,
                                        int* err) {
  *err = 0;
  bool uni = zqc_stream_is_uni(id);
  // STREAM frames take eight type values, as the low three bits carry flags, hence the range test.
  bool peer_sends = (frame_type >= ZQC_FRAME_STREAM && frame_type <= ZQC_FRAME_STREAM + 7) ||
                    frame_type == ZQC_FRAME_RESET_STREAM ||
                    frame_type == ZQC_FRAME_STREAM_DATA_BLOCKED;
  bool peer_receives =
      frame_type == ZQC_FRAME_MAX_STREAM_DATA || frame_type == ZQC_FRAME_STOP_SENDING;
  if (zqc_stream_is_local(sc, id)) {
    uint64_t opened = uni ? sc->cur_stream_id_uni_local : sc->cur_stream_id_bidi_local;
    // The peer may not send on a stream that only this side writes, nor name a local stream that
    // was never opened. With three opened, indexes 0 to 2 pass and 3 is an error.
    if ((uni && peer_sends) || (id >> 2) >= opened) {
      ZQC_LOG_ERR(sc->log, "|stream state error|stream_id:%ui|frame:0x%xi|", id, frame_type);
      *err = conn_error(sc, ZQC_TRA_STREAM_STATE_ERROR, "stream state error");
      return nullptr;
    }
    // Null here means the local stream existed and has been destroyed; *err stays 0.
    return zqc_find_stream_by_id(id, &sc->streams);
  }
  if (uni && peer_receives) {
    ZQC_LOG_ERR(sc->log, "|stream state error|stream_id:%ui|frame:0x%xi|", id, frame_type);
    *err = conn_error(sc, ZQC_TRA_STREAM_STATE_ERROR, "stream state error");
    return nullptr;
  }
  zqc_stream_t* s = zqc_find_stream_by_id(id, &sc->streams);
  if (s) return s;
  // An error that was recorded earlier must not be blamed on this frame, so *err is set only if
  // the error appeared during the creation.
  bool had_error = sc->err_set;
  s = zqc_passive_create_stream(sc, id, nullptr);
  if (!s && !had_error && sc->err_set) *err = ZQC_ESTREAM_CONN_ERROR;
  return s;
}

void zqc_destroy_stream(zqc_stream_t* s) {
  zqc_stream_conn_t* sc = s->stream_conn;
  ZQC_LOG_DBG(sc->log, "|send_state:%d|recv_state:%d|stream_id:%ui|stream_type:%d|",
              int(s->stream_state_send), int(s->stream_state_recv), s->stream_id,
              int(s->stream_type));
  // The application is told first, while the buffers and the id entry still exist. After this the
  // stream is taken apart step by step, and the memory goes last because the statistics line still
  // reads its fields.
  if (!(s->stream_flag & ZQC_STREAM_FLAG_NOTIFY_FAILED) && s->stream_if &&
      s->stream_if->stream_close_notify)
    s->stream_if->stream_close_notify(s, s->user_data);
  unlink_if_linked(&s->all_link);
  unlink_if_linked(&s->closing_link);
  free_stream_data(s);
  int r = zqc_id_hash_del(&sc->streams, s->stream_id);
  if (r != 0)
    ZQC_LOG_ERR(sc->log, "|delete stream error|conn:%p|stream_id:%ui|ret:%d|", sc, s->stream_id,
                r);
  // Removing the entry is what marks a peer's id as closed for zqc_passive_create_stream. A stream
  // opened here has no entry, so the result is of no interest.
  zqc_id_hash_del(&sc->passive_streams, s->stream_id);
  // These two take the stream off the ready lists, which would otherwise keep links into freed
  // memory.
  zqc_stream_shutdown_write(s);
  zqc_stream_shutdown_read(s);
  s->stream_flag |= ZQC_STREAM_FLAG_CLOSED;
  uint64_t c = s->stats[ZQC_STREAM_T_CREATE];
  // Times are logged as delays since creation: created at 1000 and first written at 1500 gives
  // 500. An event that never happened gives 0.
  auto d = [&](int i) { return s->stats[i] ? s->stats[i] - c : 0; };
  ZQC_LOG_STAT(sc->log,
               "|err:0x%xi|close_msg:%s|enable_multipath:%d|send_state:%d|recv_state:%d|stream_"
               "id:%ui|stream_type:%d|send_bytes:%ui|read_bytes:%ui|recv_bytes:%ui|stream_len:%"
               "ui|create_time:%ui|wrt_delay:%ui|snd_delay:%ui|finwrt_delay:%ui|finsnd_delay:%"
               "ui|finrcv_delay:%ui|finread_delay:%ui|all_acked_delay:%ui|firstfinack_dely:%ui|"
               "close_delay:%ui|apprst_delay:%ui|rstsnd_delay:%ui|rstrcv_delay:%ui|",
               s->app_error, s->close_msg ? s->close_msg : "0", 0, int(s->stream_state_send),
               int(s->stream_state_recv), s->stream_id, int(s->stream_type),
               s->stream_send_offset, s->next_read_offset, s->stream_max_recv_offset,
               s->stream_length, c, d(ZQC_STREAM_T_FIRST_WRITE), d(ZQC_STREAM_T_FIRST_SEND),
               d(ZQC_STREAM_T_FIN_WRITE), d(ZQC_STREAM_T_FIN_SEND), d(ZQC_STREAM_T_FIN_RECV),
               d(ZQC_STREAM_T_FIN_READ), d(ZQC_STREAM_T_ALL_ACKED),
               d(ZQC_STREAM_T_FIRST_FIN_ACK), d(ZQC_STREAM_T_CLOSE), d(ZQC_STREAM_T_APP_RESET),
               d(ZQC_STREAM_T_RESET_SEND), d(ZQC_STREAM_T_RESET_RECV));
  // Only the peer's streams count towards its credit. The closed count must rise before the raise
  // check, which builds its target from it.
  if (s->peer_initiated) {
    bool uni = zqc_stream_is_uni(s->stream_id);
    (uni ? sc->closed_remote_uni : sc->closed_remote_bidi)++;
    maybe_raise_max_streams(sc, uni);
  }
  delete s;
}

void zqc_stream_refresh_send_limit(zqc_stream_t* s) { set_flow_ctl(s, true); }

int zqc_stream_update_settings(zqc_stream_t* s, const zqc_stream_settings_t* settings) {
  // A rate of 0 is refused rather than read as "no limit", and so is any change on a connection
  // without per-stream rates.
  if (!s || !settings || !settings->recv_rate_bytes_per_sec || !s->stream_conn->per_stream_rate)
    return ZQC_EPARAM;
  zqc_stream_conn_t* sc = s->stream_conn;
  s->recv_rate_bytes_per_sec = settings->recv_rate_bytes_per_sec;
  uint64_t lo, hi;
  srtt_range(sc, &lo, &hi);
  uint64_t old = s->stream_fc_win;
  s->stream_fc_win = rate_window(s->recv_rate_bytes_per_sec, hi, sc->min_stream_fc_win);
  ZQC_LOG_DBG(sc->log, "|fc_win_update|old_fc_win:%ui|fc_win:%ui|", old, s->stream_fc_win);
  // A lower rate shrinks the window but not the credit already promised. With 1000 bytes read and
  // a new window of 5000, a limit of 8000 stays; with a window of 9000 it rises to 10000 and is
  // announced at once.
  if (s->next_read_offset + s->stream_fc_win > s->fc_max_stream_data_can_recv) {
    s->fc_max_stream_data_can_recv = s->next_read_offset + s->stream_fc_win;
    ZQC_LOG_DBG(sc->log,
                "|new_max_data:%ui|stream_max_recv_offset:%ui|next_read_offset:%ui|window_"
                "size:%ui|",
                s->fc_max_stream_data_can_recv, s->stream_max_recv_offset, s->next_read_offset,
                s->stream_fc_win);
    if (sc->ops.write_max_stream_data)
      sc->ops.write_max_stream_data(sc->user_data, s->stream_id, s->fc_max_stream_data_can_recv);
  }
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Sending.

ssize_t zqc_stream_send(zqc_stream_t* s, const uint8_t* data, size_t size, int fin) {
  // Returns the number of bytes accepted, which can be less than size, and the caller sends the
  // rest later. If nothing was accepted, the different kinds of blocking all come back as
  // ZQC_EAGAIN. Null data is allowed only with size 0, which is how a bare fin is sent.
  if (!s || (!data && size)) return ZQC_EPARAM;
  zqc_stream_conn_t* sc = s->stream_conn;
  uint32_t st = conn_state(sc);
  if (st > ZQC_CONN_STATE_ESTABED) {
    ZQC_LOG_ERR(sc->log, "|%s |conn closing, cannot send|stream_id:%ui|", "send", s->stream_id);
    zqc_stream_shutdown_write(s);
    return ZQC_ESTREAM_CONN_CLOSING;
  }
  if (zqc_stream_is_uni(s->stream_id) && !zqc_stream_is_local(sc, s->stream_id)) {
    ZQC_LOG_ERR(sc->log, "|%s |receive-only stream, cannot send|stream_id:%ui|", "send",
                s->stream_id);
    return ZQC_EPARAM;
  }
  if (s->stream_state_send >= ZQC_SEND_STREAM_ST_RESET_SENT) {
    ZQC_LOG_ERR(sc->log, "|%s |stream reset sent, cannot send|stream_id:%ui|", "send",
                s->stream_id);
    zqc_stream_shutdown_write(s);
    return ZQC_ESTREAM_RESET;
  }
  // After the fin the stream can take no more data; the call drops it from the write list and
  // reports 0 bytes.
  if (s->stream_flag & ZQC_STREAM_FLAG_FIN_WRITE) {
    ZQC_LOG_ERR(sc->log, "|%s |fin write, cannot send|stream_id:%ui|", "send", s->stream_id);
    zqc_stream_shutdown_write(s);
    return 0;
  }
  // The stream stays on the write list through partial and blocked sends, so later write passes
  // call the application again. Only a shutdown, such as the one after the fin, takes it off.
  zqc_stream_ready_to_write(s);

  uint64_t& flags = conn_flags(sc);
  bool one_rtt = flags & ZQC_CONN_FLAG_CAN_SEND_1RTT;
  uint32_t pkt_type = ZQC_PTYPE_SHORT_HEADER;
  if (!one_rtt) {
    // Before 1-RTT keys exist only a client may send, only in the state right after its first
    // flight, and only if the hook allows early data. Everyone else has to wait.
    bool early = !sc->is_server && st == ZQC_CONN_STATE_C_INITIAL_SENT &&
                 sc->ops.can_send_early_data && sc->ops.can_send_early_data(sc->user_data);
    if (!early) {
      ZQC_LOG_DBG(sc->log, "|blocked by no 0RTT support|");
      return ZQC_EAGAIN;
    }
    flags |= ZQC_CONN_FLAG_HAS_0RTT;
    s->stream_flag |= ZQC_STREAM_FLAG_HAS_0RTT;
    pkt_type = ZQC_PTYPE_0RTT;
  }

  size_t sent = 0;
  int ret = 0;
  bool first = true;
  uint64_t start_offset = s->stream_send_offset;
  bool fin_written = false;
  // The second condition lets a call with size 0 and fin go round once; with data, the fin goes
  // out with the last chunk.
  while (sent < size || (fin && !fin_written && sent == size)) {
    size_t remain = size - sent;
    // Partial credit: as much as both limits allow; blocked only at zero.
    uint64_t conn_credit = sc->fc_max_data_can_send - std::min(sc->fc_data_sent, sc->fc_max_data_can_send);
    // The min keeps the unsigned subtraction from wrapping: if more was sent than the limit
    // allows, the credit is 0 and not a huge number.
    uint64_t stream_credit = s->fc_max_stream_data_can_send -
                             std::min(s->stream_send_offset, s->fc_max_stream_data_can_send);
    ZQC_LOG_DBG(sc->log, "|conn_flow_ctl|window:%ui|", conn_credit);
    // A bare fin has remain at 0 and passes both credit checks, since it uses no flow-control
    // credit.
    if (remain > 0 && conn_credit == 0) {
      ZQC_LOG_DBG(sc->log, "|zqc_stream_send|exceed max_data:%ui|", sc->fc_max_data_can_send);
      // The blocked frame is written once per block. The flag stops repeats, makes
      // zqc_process_write_streams pass over the streams, and is cleared when the peer raises the
      // limit.
      if (!(flags & ZQC_CONN_FLAG_DATA_BLOCKED) && sc->ops.write_data_blocked)
        sc->ops.write_data_blocked(sc->user_data, sc->fc_max_data_can_send);
      flags |= ZQC_CONN_FLAG_DATA_BLOCKED;
      ret = ZQC_ECONN_BLOCKED;
    }
    if (remain > 0 && stream_credit == 0) {
      ZQC_LOG_DBG(sc->log, "|zqc_stream_send|exceed max_stream_data:%ui|",
                  s->fc_max_stream_data_can_send);
      if (!(s->stream_flag & ZQC_STREAM_FLAG_DATA_BLOCKED) && sc->ops.write_stream_data_blocked)
        sc->ops.write_stream_data_blocked(sc->user_data, s->stream_id,
                                          s->fc_max_stream_data_can_send);
      s->stream_flag |= ZQC_STREAM_FLAG_DATA_BLOCKED;
      ret = ZQC_ESTREAM_BLOCKED;
    }
    if (ret) break;
    if (sc->ops.send_queue_full && sc->ops.send_queue_full(sc->user_data)) {
      ZQC_LOG_DBG(sc->log, "|too many packets used|sndq_packets_used:%ud|", 0);
      ret = ZQC_EAGAIN;
      break;
    }
    if (pkt_type == ZQC_PTYPE_0RTT && sc->zero_rtt_count >= ZQC_MAX_0RTT_PACKETS) {
      ZQC_LOG_DBG(sc->log, "|too many 0rtt packets|zero_rtt_count:%ud|", sc->zero_rtt_count);
      ret = ZQC_EAGAIN;
      break;
    }
    if (first && sc->ops.check_app_limited) sc->ops.check_app_limited(sc->user_data);
    first = false;
    // With 5000 bytes left, connection credit 3000 and stream credit 4000, the chunk is 3000. The
    // fin is then held back, because it may only go with the chunk that ends the data.
    size_t chunk = size_t(std::min<uint64_t>({uint64_t(remain), conn_credit, stream_credit}));
    bool last = fin && chunk == remain;
    size_t written = 0;
    int r = sc->ops.write_stream ? sc->ops.write_stream(sc->user_data, s, pkt_type,
                                                        s->stream_send_offset, data + sent,
                                                        chunk, last, &written)
                                 : ZQC_ENO_PACKET;
    if (r != 0) {
      ZQC_LOG_ERR(sc->log, "|zqc_write_stream_frame_to_packet error|");
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
      return r;
    }
    // No progress on a non-empty chunk must end the loop, which would otherwise repeat the same
    // write without end.
    if (written == 0 && chunk > 0) {  // nothing fitted
      ret = ZQC_EAGAIN;
      break;
    }
    if (!s->stats[ZQC_STREAM_T_FIRST_WRITE]) s->stats[ZQC_STREAM_T_FIRST_WRITE] = now_us();
    sent += written;
    s->stream_send_offset += written;
    sc->fc_data_sent += written;
    // The fin counts as written only if the whole chunk was taken. After a shorter write the loop
    // goes round again with the rest.
    if (last && written == chunk) {
      fin_written = true;
      s->stream_flag |= ZQC_STREAM_FLAG_FIN_WRITE;
      s->stats[ZQC_STREAM_T_FIN_WRITE] = now_us();
      zqc_stream_shutdown_write(s);
    }
  }
  // Early data may be rejected by the server, so everything this call accepted is kept as one
  // node, starting at the offset where the call began.
  if (pkt_type == ZQC_PTYPE_0RTT && (sent || fin_written))
    stream_buff_data(s, data, sent, start_offset, fin_written);
  if (!sc->first_data_send_time && !zqc_stream_is_uni(s->stream_id) && sent)
    sc->first_data_send_time = now_us();
  ZQC_LOG_DBG(sc->log,
              "|ret:%d|stream_id:%ui|stream_send_offset:%ui|pkt_type:%s|send_data_size:%uz|"
              "fin:%d|stream_flag:%d|",
              ret, s->stream_id, s->stream_send_offset, one_rtt ? "SHORT_HEADER" : "0RTT",
              uint64_t(size), fin, int(s->stream_flag));
  wake(sc);
  // Once some bytes were accepted their count is returned and the reason for stopping is not
  // reported; the next call meets the same block again.
  if (sent == 0 && !fin_written) return ret ? ZQC_EAGAIN : 0;
  return ssize_t(sent);
}

int zqc_stream_close(zqc_stream_t* s) {
  if (!s) return ZQC_EPARAM;
  zqc_stream_conn_t* sc = s->stream_conn;
  ZQC_LOG_DBG(sc->log, "|stream_id:%ui|stream_state_send:%d|stream_state_recv:%d|conn:%p|",
              s->stream_id, int(s->stream_state_send), int(s->stream_state_recv), sc);
  if (!s->close_msg) s->close_msg = "local reset";
  if (s->stream_state_send >= ZQC_SEND_STREAM_ST_DATA_RECVD ||
      conn_state(sc) > ZQC_CONN_STATE_ESTABED)
    return ZQC_OK;
  s->stats[ZQC_STREAM_T_APP_RESET] = now_us();
  // Queued data is dropped before the reset is written, so the reset cannot be among the packets
  // dropped.
  if (sc->ops.drop_stream_packets) sc->ops.drop_stream_packets(sc->user_data, s);
  bool has_send = s->stream_state_send < ZQC_SEND_STREAM_ST_DATA_RECVD;
  if (has_send) {
    int r = sc->ops.write_reset_stream
                ? sc->ops.write_reset_stream(sc->user_data, s->stream_id,
                                             ZQC_APP_ERR_REQUEST_CANCELLED, s->stream_send_offset)
                : 0;
    if (r != 0) {
      ZQC_LOG_ERR(sc->log, "|zqc_write_reset_stream_to_packet error|%d|", r);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
    }
    // The state changes even if writing the reset failed, because that failure has already been
    // recorded as a connection error.
    s->stream_state_send = ZQC_SEND_STREAM_ST_RESET_SENT;
    s->app_error = ZQC_APP_ERR_REQUEST_CANCELLED;
    s->stats[ZQC_STREAM_T_RESET_SEND] = now_us();
  }
  // Asking the peer to stop makes sense only while bytes can still arrive; once all of them are
  // here, or the peer has reset the stream, nothing is sent.
  if (s->stream_state_recv <= ZQC_RECV_STREAM_ST_SIZE_KNOWN) {
    int r = sc->ops.write_stop_sending ? sc->ops.write_stop_sending(
                                             sc->user_data, s->stream_id,
                                             ZQC_APP_ERR_REQUEST_CANCELLED)
                                       : 0;
    if (r != 0) {
      ZQC_LOG_ERR(sc->log, "|zqc_write_stop_sending_to_packet error|%d|", r);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
    }
  }
  // Closing does not free anything. The stream goes through zqc_stream_maybe_need_close once the
  // reset is acknowledged and the receive half has ended too.
  zqc_stream_shutdown_write(s);
  wake(sc);
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Receiving.

ssize_t zqc_stream_recv(zqc_stream_t* s, uint8_t* buf, size_t size, int* fin) {
  if (!s || (!buf && size) || !fin) return ZQC_EPARAM;
  zqc_stream_conn_t* sc = s->stream_conn;
  *fin = 0;
  // A reset has to be seen by the reader before the receive half counts as finished. This call
  // moves the state to ZQC_RECV_STREAM_ST_RESET_READ, which may let the stream be scheduled for
  // destruction.
  if (s->stream_state_recv == ZQC_RECV_STREAM_ST_RESET_RECVD ||
      s->stream_state_recv == ZQC_RECV_STREAM_ST_RESET_READ) {
    s->stream_state_recv = ZQC_RECV_STREAM_ST_RESET_READ;
    zqc_stream_shutdown_read(s);
    zqc_stream_maybe_need_close(s);
    return ZQC_ESTREAM_RESET;
  }
  size_t got = 0;
  auto& segs = s->recv->segs;
  while (!segs.empty() && got < size) {
    auto it = segs.begin();
    uint64_t seg_end = it->first + it->second.size();
    if (it->first > s->next_read_offset) break;  // a gap
    // A range that lies wholly below the read position has nothing left to give and is only
    // removed.
    if (seg_end <= s->next_read_offset) {
      s->recv->buffered -= it->second.size();
      segs.erase(it);
      continue;
    }
    // With the range [0,100) and 40 bytes read so far, a buffer of 30 takes bytes 40 to 70. The
    // range stays whole in memory until its last byte is read, and only then does buffered fall,
    // by the full 100.
    size_t from = size_t(s->next_read_offset - it->first);
    size_t n = std::min(size - got, it->second.size() - from);
    memcpy(buf + got, it->second.data() + from, n);
    got += n;
    s->next_read_offset += n;
    if (from + n == it->second.size()) {
      s->recv->buffered -= it->second.size();
      segs.erase(it);
    }
  }
  // The end is reported when the read position reaches the final size, so a stream that ends
  // without data gives 0 bytes with *fin set. The state test lets only the first such read
  // schedule the close.
  if (s->fin_recvd && s->stream_length == s->next_read_offset) {
    *fin = 1;
    if (!s->stats[ZQC_STREAM_T_FIN_READ]) s->stats[ZQC_STREAM_T_FIN_READ] = now_us();
    if (s->stream_state_recv == ZQC_RECV_STREAM_ST_DATA_RECVD) {
      s->stream_state_recv = ZQC_RECV_STREAM_ST_DATA_READ;
      zqc_stream_maybe_need_close(s);
    }
  }
  sc->fc_data_read += got;
  ZQC_LOG_DBG(sc->log,
              "|stream_id:%ui|read:%z|recv_buf_size:%uz|fin:%d|stream_length:%ui|next_read_"
              "offset:%ui|conn:%p|",
              s->stream_id, uint64_t(got), uint64_t(size), *fin, s->stream_length,
              s->next_read_offset, sc);
  // The stream leaves the read list even if data remains. A reader should go on until fin or
  // ZQC_EAGAIN, because bytes it leaves behind bring no notification of their own.
  zqc_stream_shutdown_read(s);
  // Runs after both read counters have moved, since new credit is measured from them.
  int r = do_recv_flow_ctl(s);
  if (r != 0) {
    ZQC_LOG_ERR(sc->log, "|zqc_stream_do_recv_flow_ctl error|stream_id:%ui|", s->stream_id);
    return r;
  }
  if (got || *fin) return ssize_t(got);
  return ZQC_EAGAIN;
}

int zqc_stream_on_stream_frame(zqc_stream_t* s, uint64_t offset, const uint8_t* data, size_t len,
                               bool fin) {
  zqc_stream_conn_t* sc = s->stream_conn;
  uint64_t end = offset + len;
  // offset is checked as well as end: when it is within the varint range, adding a frame length
  // cannot wrap the 64-bit sum.
  if (offset > ZQC_VARINT_MAX || end > ZQC_VARINT_MAX)
    return conn_error(sc, ZQC_TRA_FRAME_ENCODING_ERROR, "stream offset too large");
  if (end <= s->recv_data_length && !(fin && len == 0 && s->stream_length == 0))
    ZQC_LOG_DBG(sc->log, "|already recvd|data_offset:%ui|data_length:%ud|merged_offset_end:%ui|",
                offset, uint32_t(len), s->recv_data_length);
  // The final size is fixed once known. With stream_length at 1000, a second fin ending at 900
  // fails here and data ending at 1001 fails in the next check; a repeated fin at 1000 passes.
  if (s->fin_recvd && fin && end != s->stream_length) {
    ZQC_LOG_ERR(sc->log, "|final size changed|stream_id:%ui|", s->stream_id);
    return conn_error(sc, ZQC_TRA_FINAL_SIZE_ERROR, "final size error");
  }
  if (s->fin_recvd && end > s->stream_length) {
    ZQC_LOG_ERR(sc->log, "|exceed final size|stream_id:%ui|", s->stream_id);
    return conn_error(sc, ZQC_TRA_FINAL_SIZE_ERROR, "final size error");
  }
  // A first fin cannot end below bytes already received: after data up to 1200, a fin at 1000 is
  // an error.
  if (fin && end < s->stream_max_recv_offset) {
    ZQC_LOG_ERR(sc->log, "|final size below received data|stream_id:%ui|end:%ui|max:%ui|",
                s->stream_id, end, s->stream_max_recv_offset);
    return conn_error(sc, ZQC_TRA_FINAL_SIZE_ERROR, "final size error");
  }
  if (end > s->fc_max_stream_data_can_recv) {
    ZQC_LOG_ERR(sc->log,
                "|exceed stream flow control|stream_max_recv_offset:%ui|fc_max_stream_data_can_recv:%ui|",
                end, s->fc_max_stream_data_can_recv);
    return conn_error(sc, ZQC_TRA_FLOW_CONTROL_ERROR, "stream flow control error");
  }
  // Connection credit is charged only for bytes beyond the highest offset seen. After 1000 bytes,
  // a frame covering [900,1200) costs 200, and a retransmission costs nothing. Bytes inside a gap
  // are charged when the gap appears, not when it is filled.
  if (end > s->stream_max_recv_offset) {
    uint64_t delta = end - s->stream_max_recv_offset;
    if (sc->fc_data_recved + delta > sc->fc_max_data_can_recv) {
      ZQC_LOG_ERR(sc->log, "|exceed conn flow control|fc_data_recved:%ui|fc_max_data_can_recv:%ui|",
                  sc->fc_data_recved + delta, sc->fc_max_data_can_recv);
      return conn_error(sc, ZQC_TRA_FLOW_CONTROL_ERROR, "connection flow control error");
    }
    sc->fc_data_recved += delta;
    s->stream_max_recv_offset = end;
  }
  if (s->stream_state_recv >= ZQC_RECV_STREAM_ST_DATA_RECVD) return ZQC_OK;  // nothing to add
  if (fin && !s->fin_recvd) {
    // The final size is recorded even when earlier bytes are still to come;
    // ZQC_RECV_STREAM_ST_SIZE_KNOWN stands for that interval.
    s->fin_recvd = 1;
    s->stream_length = end;
    s->stream_state_recv = ZQC_RECV_STREAM_ST_SIZE_KNOWN;
    s->stats[ZQC_STREAM_T_FIN_RECV] = now_us();
  }
  // Each separate range costs memory of its own, so a peer that sends too many scattered pieces
  // ends the connection.
  if (len && !recv_insert(s->recv, s->next_read_offset, offset, data, len, sc->max_recv_ranges,
                          sc->log)) {
    ZQC_LOG_ERR(sc->log, "|zqc_insert_stream_frame error|stream_id:%ui|", s->stream_id);
    return conn_error(sc, ZQC_TRA_PROTOCOL_VIOLATION, "too many out-of-order ranges");
  }
  // The reader may have consumed the ranges that made up this prefix, so the search starts from
  // the further of the two positions.
  const uint64_t merged_before = std::max(s->recv_data_length, s->next_read_offset);
  s->recv_data_length = recv_contiguous(s->recv, merged_before);
  if (len && offset <= merged_before && end > merged_before) {
    ZQC_LOG_DBG(sc->log, "|merge left|merged_offset_end:%ui|new_offset:%ui|new_len:%ud|", end,
                offset, uint32_t(len));
    if (s->recv_data_length > end)
      ZQC_LOG_DBG(sc->log, "|merge right|merged_offset_end:%ui|offset:%ui|len:%ud|",
                  s->recv_data_length, end, uint32_t(s->recv_data_length - end));
  }
  // With a final size of 1000, the half is complete once bytes 0 to 1000 are contiguous, whichever
  // frame came last. A lone fin at offset 0 meets this at once, which wakes the reader for an
  // empty stream.
  if (s->fin_recvd && s->recv_data_length >= s->stream_length) {
    s->stream_state_recv = ZQC_RECV_STREAM_ST_DATA_RECVD;
    ZQC_LOG_DBG(sc->log, "|zqc_stream_ready_to_read all recvd|");
    zqc_stream_ready_to_read(s);
  } else if (s->recv_data_length > s->next_read_offset ||
             (s->fin_recvd && s->next_read_offset == s->stream_length)) {
    ZQC_LOG_DBG(sc->log, "|zqc_stream_ready_to_read part recvd|");
    zqc_stream_ready_to_read(s);
  }
  ZQC_LOG_DBG(sc->log, "|stream_length:%ui|merged_offset_end:%ui|stream_id:%ui|", s->stream_length,
              s->recv_data_length, s->stream_id);
  return ZQC_OK;
}

int zqc_stream_on_reset(zqc_stream_t* s, uint64_t err, uint64_t final_size) {
  zqc_stream_conn_t* sc = s->stream_conn;
  if (final_size > ZQC_VARINT_MAX)
    return conn_error(sc, ZQC_TRA_FRAME_ENCODING_ERROR, "final size too large");
  // A reset carries a final size too, and it must agree with a fin seen earlier and cover all
  // bytes received. The second test also keeps the delta below from wrapping.
  if ((s->fin_recvd && final_size != s->stream_length) || final_size < s->stream_max_recv_offset) {
    ZQC_LOG_ERR(sc->log, "|reset final size error|stream_id:%ui|final:%ui|known:%ui|max:%ui|",
                s->stream_id, final_size, s->stream_length, s->stream_max_recv_offset);
    return conn_error(sc, ZQC_TRA_FINAL_SIZE_ERROR, "final size error");
  }
  if (final_size > s->fc_max_stream_data_can_recv)
    return conn_error(sc, ZQC_TRA_FLOW_CONTROL_ERROR, "stream flow control error");
  uint64_t delta = final_size - s->stream_max_recv_offset;
  if (sc->fc_data_recved + delta > sc->fc_max_data_can_recv)
    return conn_error(sc, ZQC_TRA_FLOW_CONTROL_ERROR, "connection flow control error");
  sc->fc_data_recved += delta;
  s->stream_max_recv_offset = final_size;
  // If all data has already arrived, the reset changes nothing and the reader still gets the
  // bytes. A repeated reset ends here as well, with a delta of 0.
  if (s->stream_state_recv >= ZQC_RECV_STREAM_ST_DATA_RECVD) return ZQC_OK;
  s->fin_recvd = 1;
  s->stream_length = final_size;
  s->stream_state_recv = ZQC_RECV_STREAM_ST_RESET_RECVD;
  s->app_error = err;
  s->stats[ZQC_STREAM_T_RESET_RECV] = now_us();
  recv_clear(s->recv);
  // Bytes that will never be read give their connection credit back.
  sc->fc_data_read += final_size - s->next_read_offset;
  s->next_read_offset = final_size;
  s->recv_data_length = final_size;
  uint64_t lo, hi;
  srtt_range(sc, &lo, &hi);
  // Only the connection window is looked at, since a reset stream needs no more credit of its own.
  recv_flow_ctl_conn(sc, s->stream_fc_win, now_us(), lo, hi);
  if (s->stream_if && s->stream_if->stream_closing_notify)
    s->stream_if->stream_closing_notify(s, err, s->user_data);
  // The reader is woken although there is no data: its next zqc_stream_recv returns
  // ZQC_ESTREAM_RESET and completes the receive half.
  zqc_stream_ready_to_read(s);
  return ZQC_OK;
}

int zqc_stream_on_stop_sending(zqc_stream_t* s, uint64_t err) {
  zqc_stream_conn_t* sc = s->stream_conn;
  // Covers a send half that is fully acknowledged and one that has been reset, so a repeated
  // STOP_SENDING writes no second reset.
  if (s->stream_state_send >= ZQC_SEND_STREAM_ST_DATA_RECVD) return ZQC_OK;
  if (sc->ops.drop_stream_packets) sc->ops.drop_stream_packets(sc->user_data, s);
  // Answered with a reset carrying the peer's own code.
  int r = sc->ops.write_reset_stream
              ? sc->ops.write_reset_stream(sc->user_data, s->stream_id, err, s->stream_send_offset)
              : 0;
  if (r != 0) {
    ZQC_LOG_ERR(sc->log, "|zqc_write_reset_stream_to_packet error|%d|", r);
    return conn_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
  }
  s->stream_state_send = ZQC_SEND_STREAM_ST_RESET_SENT;
  s->app_error = err;
  s->stats[ZQC_STREAM_T_RESET_SEND] = now_us();
  zqc_stream_shutdown_write(s);
  if (s->stream_if && s->stream_if->stream_closing_notify)
    s->stream_if->stream_closing_notify(s, err, s->user_data);
  wake(sc);
  return ZQC_OK;
}

void zqc_stream_on_max_stream_data(zqc_stream_t* s, uint64_t max) {
  // Frames can arrive out of order, so a limit that is not larger than the current one is old news
  // and is ignored.
  if (max <= s->fc_max_stream_data_can_send) return;
  s->fc_max_stream_data_can_send = max;
  if (s->stream_flag & ZQC_STREAM_FLAG_DATA_BLOCKED) {
    // The stream goes back on the write list only if it was blocked and still has something it may
    // send; after a written fin there is nothing left to ask the application for.
    s->stream_flag &= ~ZQC_STREAM_FLAG_DATA_BLOCKED;
    if (s->stream_state_send < ZQC_SEND_STREAM_ST_DATA_SENT &&
        !(s->stream_flag & ZQC_STREAM_FLAG_FIN_WRITE))
      zqc_stream_ready_to_write(s);
  }
}

void zqc_stream_conn_on_max_data(zqc_stream_conn_t* sc, uint64_t max) {
  if (max <= sc->fc_max_data_can_send) return;
  sc->fc_max_data_can_send = max;
  uint64_t& flags = conn_flags(sc);
  if (flags & ZQC_CONN_FLAG_DATA_BLOCKED) {
    // Blocked streams stayed linked on the write list, so clearing the flag and waking the
    // connection is enough for the next write pass to reach them.
    flags &= ~ZQC_CONN_FLAG_DATA_BLOCKED;
    wake(sc);
  }
}

int zqc_stream_conn_on_max_streams(zqc_stream_conn_t* sc, uint64_t max, bool bidi) {
  if (max > ZQC_MAX_STREAMS_LIMIT)
    return conn_error(sc, ZQC_TRA_FRAME_ENCODING_ERROR, "max streams too large");
  uint64_t& limit = bidi ? sc->max_streams_bidi_can_send : sc->max_streams_uni_can_send;
  // A smaller or repeated value changes nothing, as the number of streams granted never goes down.
  limit = std::max(limit, max);
  return ZQC_OK;
}

void zqc_stream_on_packet_sent(zqc_stream_t* s, bool fin) {
  // Counts packets, not bytes: each packet sent for the stream is matched by one acknowledgement
  // in zqc_stream_on_packet_acked.
  s->unacked_pkt_count++;
  uint64_t now = now_us();
  if (!s->stats[ZQC_STREAM_T_FIRST_SEND]) s->stats[ZQC_STREAM_T_FIRST_SEND] = now;
  // These are two separate tests, so a first packet that carries the fin takes the stream from
  // READY through SEND to DATA_SENT in a single call.
  if (s->stream_state_send == ZQC_SEND_STREAM_ST_READY)
    s->stream_state_send = ZQC_SEND_STREAM_ST_SEND;
  if (fin && s->stream_state_send == ZQC_SEND_STREAM_ST_SEND) {
    s->stream_state_send = ZQC_SEND_STREAM_ST_DATA_SENT;
    s->stats[ZQC_STREAM_T_FIN_SEND] = now;
  }
}

void zqc_stream_on_packet_acked(zqc_stream_t* s) {
  if (s->unacked_pkt_count) s->unacked_pkt_count--;
  // The count may drop to 0 several times while the application is still writing, so it means
  // completion only after the fin was sent. With three packets out, the last of them with the fin,
  // the third acknowledgement finishes the send half in whatever order they come.
  if (s->stream_state_send == ZQC_SEND_STREAM_ST_DATA_SENT && s->unacked_pkt_count == 0) {
    s->stream_state_send = ZQC_SEND_STREAM_ST_DATA_RECVD;
    zqc_stream_maybe_need_close(s);
  }
}

void zqc_stream_on_reset_acked(zqc_stream_t* s) {
  // An acknowledgement that arrives in another state, such as a second one for the same reset, is
  // ignored.
  if (s->stream_state_send != ZQC_SEND_STREAM_ST_RESET_SENT) return;
  s->stream_state_send = ZQC_SEND_STREAM_ST_RESET_RECVD;
  zqc_stream_maybe_need_close(s);
}

// ---------------------------------------------------------------------------
// Readiness, notification passes and scheduled destruction.

void zqc_stream_ready_to_write(zqc_stream_t* s) {
  // Calling this again does no harm, as the link is added only when absent. A stream at a level
  // other than 1-RTT gets the flag alone, and process_crypto_streams finds it by that flag.
  s->stream_flag |= ZQC_STREAM_FLAG_READY_TO_WRITE;
  if (!is_crypto(s)) link_if_unlinked(&s->write_link, &s->stream_conn->write_streams);
}

void zqc_stream_shutdown_write(zqc_stream_t* s) {
  s->stream_flag &= ~ZQC_STREAM_FLAG_READY_TO_WRITE;
  if (!is_crypto(s)) unlink_if_linked(&s->write_link);
}

void zqc_stream_ready_to_read(zqc_stream_t* s) {
  s->stream_flag |= ZQC_STREAM_FLAG_READY_TO_READ;
  if (!is_crypto(s)) link_if_unlinked(&s->read_link, &s->stream_conn->read_streams);
}

void zqc_stream_shutdown_read(zqc_stream_t* s) {
  s->stream_flag &= ~ZQC_STREAM_FLAG_READY_TO_READ;
  if (!is_crypto(s)) unlink_if_linked(&s->read_link);
}

void zqc_process_write_streams(zqc_stream_conn_t* sc) {
  zqc_list_head_t *pos, *tmp;
  int cnt = 0;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &sc->write_streams) {
    zqc_stream_t* s = ZQC_CONTAINER_OF(pos, zqc_stream_t, write_link);
    // Blocked streams are passed over but stay on the list, so they are called again once the peer
    // raises the limit.
    if ((s->stream_flag & ZQC_STREAM_FLAG_DATA_BLOCKED) ||
        (conn_flags(sc) & ZQC_CONN_FLAG_DATA_BLOCKED)) {
      ZQC_LOG_DBG(sc->log, "|DATA_BLOCKED|stream_id:%ui|conn:%p|", s->stream_id, sc);
      continue;
    }
    if (!s->stream_if || !s->stream_if->stream_write_notify) {
      ZQC_LOG_ERR(sc->log, "|stream_write_notify is NULL|flag:%d|stream_id:%ui|conn:%p|",
                  int(s->stream_flag), s->stream_id, sc);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
      return;
    }
    ++cnt;
    ZQC_LOG_DBG(sc->log, "|stream_write_notify|flag:%d|stream_id:%ui|conn:%p|cnt:%d|",
                int(s->stream_flag), s->stream_id, sc, cnt);
    int r = s->stream_if->stream_write_notify(s, s->user_data);
    // A failing callback marks the connection as failed but does not end the pass; the streams
    // after it still get their call.
    if (r < 0) {
      ZQC_LOG_ERR(sc->log, "|stream_write_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", r,
                  int(s->stream_flag), s->stream_id, sc);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
    }
    // The notification may have unlinked the next element too.
    if (tmp != &sc->write_streams && !zqc_list_linked(tmp)) return;
  }
}

void zqc_process_read_streams(zqc_stream_conn_t* sc) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &sc->read_streams) {
    zqc_stream_t* s = ZQC_CONTAINER_OF(pos, zqc_stream_t, read_link);
    if (!s->stream_if || !s->stream_if->stream_read_notify) {
      ZQC_LOG_ERR(sc->log, "|stream_read_notify is NULL|flag:%d|stream_id:%ui|conn:%p|",
                  int(s->stream_flag), s->stream_id, sc);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
      return;
    }
    ZQC_LOG_DBG(sc->log, "|stream_read_notify|flag:%d|stream_id:%ui|conn:%p|",
                int(s->stream_flag), s->stream_id, sc);
    int r = s->stream_if->stream_read_notify(s, s->user_data);
    if (r < 0) {
      ZQC_LOG_ERR(sc->log, "|stream_read_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", r,
                  int(s->stream_flag), s->stream_id, sc);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
    }
    // This pass treats a next stream that has left the list as a fatal error, where the write pass
    // merely stops. A read callback may therefore take its own stream off the list but not the one
    // behind it.
    if (tmp != &sc->read_streams && !zqc_list_linked(tmp)) {
      ZQC_LOG_AT(sc->log, ZQC_LOG_FATAL, "|pos:%p|conn:%p|", tmp, sc);
      zqc_stream_conn_set_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
      return;
    }
  }
}

static void schedule_close(zqc_stream_t* s) {
  zqc_stream_conn_t* sc = s->stream_conn;
  ZQC_LOG_DBG(sc->log, "|stream_id:%ui|stream_type:%d|", s->stream_id, int(s->stream_type));
  s->stream_flag |= ZQC_STREAM_FLAG_NEED_CLOSE;
  uint64_t now = now_us();
  if (!s->stats[ZQC_STREAM_T_CLOSE]) s->stats[ZQC_STREAM_T_CLOSE] = now;
  uint64_t pto = sc->ops.largest_pto ? sc->ops.largest_pto(sc->user_data) : 0;
  // The stream stays findable for three probe timeouts, so late frames meet its final state
  // instead of an unknown id. With a PTO of 100000, it expires at now + 300000; with no hook set,
  // the time is up at once.
  s->close_expire = now + 3 * pto;
  if (sc->ops.arm_stream_close_timer) sc->ops.arm_stream_close_timer(sc->user_data, s->close_expire);
  link_if_unlinked(&s->closing_link, &sc->closing_streams);
  // From here on the application gets no more read or write calls for this stream, only the close
  // notification on destruction.
  zqc_stream_shutdown_read(s);
  zqc_stream_shutdown_write(s);
}

void zqc_stream_maybe_need_close(zqc_stream_t* s) {
  // Several events can finish a stream, so the flag keeps the expiry time of the first one from
  // being moved by the others.
  if (s->stream_flag & ZQC_STREAM_FLAG_NEED_CLOSE) return;
  if (s->stream_state_send == ZQC_SEND_STREAM_ST_DATA_RECVD && !s->stats[ZQC_STREAM_T_ALL_ACKED])
    s->stats[ZQC_STREAM_T_ALL_ACKED] = now_us();
  // Both halves must be finished, each either by complete data or by a reset. A unidirectional
  // stream was created with its unused half already in a finished state, so its other half decides
  // alone.
  bool send_done = s->stream_state_send == ZQC_SEND_STREAM_ST_DATA_RECVD ||
                   s->stream_state_send == ZQC_SEND_STREAM_ST_RESET_RECVD;
  bool recv_done = s->stream_state_recv == ZQC_RECV_STREAM_ST_DATA_READ ||
                   s->stream_state_recv == ZQC_RECV_STREAM_ST_RESET_READ;
  if (!send_done || !recv_done) return;
  schedule_close(s);
}

void zqc_stream_close_discarded_stream(zqc_stream_t* s) {
  // Schedules the close whatever state the two halves are in, for a stream whose data nobody will
  // read or acknowledge any more.
  if (s->stream_flag & ZQC_STREAM_FLAG_NEED_CLOSE) return;
  schedule_close(s);
}

void zqc_stream_conn_destroy_expired(zqc_stream_conn_t* sc, uint64_t now) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &sc->closing_streams) {
    zqc_stream_t* s = ZQC_CONTAINER_OF(pos, zqc_stream_t, closing_link);
    // Looks at every entry rather than stopping at the first later one: the PTO differs from
    // stream to stream, so the list need not be in order of expiry.
    if (s->close_expire > now) continue;
    ZQC_LOG_DBG(sc->log, "|stream_id:%ui|stream_type:%d|stream close|", s->stream_id,
                int32_t(s->stream_type));
    zqc_destroy_stream(s);
  }
}

int zqc_stream_write_buffed_data_to_packets(zqc_stream_t* s) {
  zqc_stream_conn_t* sc = s->stream_conn;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &s->write_buff_list) {
    auto* b = ZQC_CONTAINER_OF(pos, zqc_stream_write_buff_t, list);
    size_t done = 0;
    // The body runs at least once, so that a node holding only a fin, with length 0, is written
    // too. The offsets are those of the first sending, and stream_send_offset and the credit
    // counters are not touched because these bytes were counted then.
    do {
      size_t written = 0;
      bool last = b->fin;
      int r = sc->ops.write_stream(sc->user_data, s, ZQC_PTYPE_SHORT_HEADER, b->offset + done,
                                   b->data ? b->data + done : nullptr, b->len - done, last,
                                   &written);
      if (r != 0) {
        ZQC_LOG_ERR(sc->log, "|zqc_write_stream_frame_to_packet error|");
        return r;
      }
      ZQC_LOG_DBG(sc->log, "|resend 1RTT stream packets|stream_id:%ui|offset:%uz|fin:%d|",
                  s->stream_id, b->offset + done, int(b->fin));
      // No progress with bytes left ends the call. The node leaves the list only when fully
      // written, so a later call starts it again from its first byte, at the same stream offsets.
      if (written == 0 && b->len > done) return ZQC_ENO_PACKET;
      done += written;
    } while (done < b->len);
    s->write_buff_bytes -= b->len;
    zqc_list_del(&b->list);
    free(b->data);
    free(b);
  }
  return ZQC_OK;
}

void zqc_stream_free_buffed_data(zqc_stream_t* s) {
  // A null next means the list was never set up, so there is nothing to walk.
  if (!s->write_buff_list.next) return;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &s->write_buff_list) {
    auto* b = ZQC_CONTAINER_OF(pos, zqc_stream_write_buff_t, list);
    zqc_list_del(&b->list);
    free(b->data);
    free(b);
  }
  s->write_buff_bytes = 0;
}

// ---------------------------------------------------------------------------
// Crypto streams.

int zqc_hs_buffer_append(zqc_list_head_t* list, const uint8_t* data, size_t len) {
  auto* n = static_cast<zqc_hs_buffer_t*>(calloc(1, sizeof(zqc_hs_buffer_t)));
  if (!n) return ZQC_ENOMEM;
  // malloc(0) may return null, which would look like a failure, so an empty message asks for one
  // byte.
  n->data = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (!n->data) {
    free(n);
    return ZQC_ENOMEM;
  }
  memcpy(n->data, data, len);
  n->len = len;
  zqc_list_add_tail(&n->list, list);
  return ZQC_OK;
}

void zqc_hs_buffer_free_all(zqc_list_head_t* list) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, list) {
    auto* n = ZQC_CONTAINER_OF(pos, zqc_hs_buffer_t, list);
    zqc_list_del(&n->list);
    free(n->data);
    free(n);
  }
}

zqc_stream_t* zqc_create_crypto_stream(zqc_stream_conn_t* sc, uint32_t level, void* user_data) {
  if (level >= ZQC_ENC_LEV_MAX) return nullptr;
  ZQC_LOG_DBG(sc->log, "|encrypt_level:%d|cur_state:%s|", int(level),
              zqc_conn_state_name(conn_state(sc)));
  // Asking again for a level returns the stream that is already there, and its user_data is left
  // as it was.
  if (sc->crypto_streams[level]) return sc->crypto_streams[level];
  auto* s = new (std::nothrow) zqc_stream_t();
  if (!s) return nullptr;
  s->recv = new (std::nothrow) zqc_recv_buffer_t();
  if (!s->recv) {
    delete s;
    return nullptr;
  }
  // A crypto stream gets no stream id, flow-control limits or entry in all_streams; it is reached
  // only through its slot in crypto_streams.
  s->stream_conn = sc;
  zqc_list_init(&s->write_buff_list);
  s->encrypt_level = level;
  s->stream_type = sc->is_server ? 1 : 0;
  s->stream_if = &kCryptoStreamCallbacks;
  s->user_data = user_data;
  s->stats[ZQC_STREAM_T_CREATE] = now_us();
  sc->crypto_streams[level] = s;
  // The client speaks first, so its stream is ready to write at once. A server's stream becomes
  // ready in zqc_crypto_stream_on_read, after data from the client.
  if (!sc->is_server) zqc_stream_ready_to_write(s);
  return s;
}

void zqc_destroy_crypto_stream(zqc_stream_conn_t* sc, zqc_stream_t* s) {
  ZQC_LOG_DBG(sc->log, "|destroy crypto stream|encrypt_level:%d|cur_state:%s|",
              int(s->encrypt_level), zqc_conn_state_name(conn_state(sc)));
  // The slot is cleared only if it still points at this stream, so destroying one stream cannot
  // detach another.
  if (s->encrypt_level < ZQC_ENC_LEV_MAX && sc->crypto_streams[s->encrypt_level] == s)
    sc->crypto_streams[s->encrypt_level] = nullptr;
  free_stream_data(s);
  delete s;
}

int zqc_crypto_stream_send(zqc_stream_t* s, zqc_list_head_t* pending, uint32_t pkt_type) {
  zqc_stream_conn_t* sc = s->stream_conn;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, pending) {
    auto* n = ZQC_CONTAINER_OF(pos, zqc_hs_buffer_t, list);
    // Each message occupies the offsets from base to target. A message of 2000 bytes at base 100,
    // of which 1100 are written first, leaves the offset at 1200, and the next round writes the
    // remaining 900.
    uint64_t base = s->stream_send_offset;
    uint64_t target = base + n->len;
    while (s->stream_send_offset < target) {
      size_t done = size_t(s->stream_send_offset - base);
      size_t written = 0;
      int r = sc->ops.write_crypto ? sc->ops.write_crypto(sc->user_data, s, pkt_type,
                                                          s->stream_send_offset, n->data + done,
                                                          n->len - done, &written)
                                   : ZQC_ENO_PACKET;
      if (r != 0) return r;
      // A write that takes nothing would repeat for ever, so it is reported as ZQC_ENO_PACKET.
      if (written == 0) return ZQC_ENO_PACKET;
      s->stream_send_offset += written;
    }
    zqc_list_del(&n->list);
    free(n->data);
    free(n);
  }
  return ZQC_OK;
}

int zqc_crypto_stream_on_frame(zqc_stream_t* s, uint64_t offset, const uint8_t* data,
                               size_t len) {
  zqc_stream_conn_t* sc = s->stream_conn;
  uint64_t end = offset + len;
  if (offset > ZQC_VARINT_MAX || end > ZQC_VARINT_MAX)
    return conn_error(sc, ZQC_TRA_FRAME_ENCODING_ERROR, "crypto offset too large");
  if (end <= s->next_read_offset) return ZQC_OK;  // already handed to TLS
  // The cap covers the whole span from the read position to the end of the frame, gaps included.
  // With 1000 bytes read and a cap of 65536, a frame may end at 66536 but not at 66537. Handshake
  // data has no other flow control.
  if (end - s->next_read_offset > sc->crypto_max_buffered) {
    ZQC_LOG_ERR(sc->log, "|crypto buffer exceeded|level:%d|end:%ui|read:%ui|cap:%ui|",
                int(s->encrypt_level), end, s->next_read_offset, sc->crypto_max_buffered);
    return conn_error(sc, ZQC_TRA_CRYPTO_BUFFER_EXCEEDED, "crypto buffer exceeded");
  }
  // The byte cap above also bounds the ranges (at most cap/1 of them).
  if (!recv_insert(s->recv, s->next_read_offset, offset, data, len, SIZE_MAX, nullptr))
    return conn_error(sc, ZQC_TRA_INTERNAL_ERROR, "local error");
  s->stream_max_recv_offset = std::max(s->stream_max_recv_offset, end);
  s->recv_data_length = recv_contiguous(s->recv, std::max(s->recv_data_length, s->next_read_offset));
  // Data behind a gap does not wake the stream, as it cannot be handed on yet.
  if (s->recv_data_length > s->next_read_offset) zqc_stream_ready_to_read(s);
  return ZQC_OK;
}

int zqc_read_crypto_stream(zqc_stream_t* s) {
  zqc_stream_conn_t* sc = s->stream_conn;
  auto& segs = s->recv->segs;
  while (!segs.empty()) {
    auto it = segs.begin();
    // Handshake bytes go to TLS strictly in order, so reading stops at the first gap and goes on
    // after a later frame has filled it.
    if (it->first > s->next_read_offset) break;  // a gap
    uint64_t seg_end = it->first + it->second.size();
    if (seg_end > s->next_read_offset) {
      size_t from = size_t(s->next_read_offset - it->first);
      int r = sc->ops.process_crypto_data
                  ? sc->ops.process_crypto_data(sc->user_data, s->encrypt_level,
                                                it->second.data() + from,
                                                it->second.size() - from)
                  : ZQC_ERR;
      // The position moves on before the result is looked at, so bytes that TLS rejected are not
      // handed over twice. The range is erased only after the call, which still reads from its
      // storage.
      s->next_read_offset = seg_end;
      s->recv->buffered -= it->second.size();
      segs.erase(it);
      if (r != 0) {
        ZQC_LOG_ERR(sc->log, "|zqc_tls_process_crypto_data error: %d|", r);
        return ZQC_ELENGTH;
      }
    } else {
      s->recv->buffered -= it->second.size();
      segs.erase(it);
    }
  }
  return ZQC_OK;
}

static void log_transition(zqc_stream_conn_t* sc, uint32_t level, uint32_t cur, uint32_t next) {
  ZQC_LOG_DBG(sc->log, "|encrypt_level:%d|cur_state:%s|next_state:%s|", int(level),
              zqc_conn_state_name(cur), zqc_conn_state_name(next));
}

int zqc_crypto_stream_on_read(zqc_stream_t* s, void*) {
  zqc_stream_conn_t* sc = s->stream_conn;
  // next starts out equal to cur, so a read in a state that has no transition leaves the
  // connection state as it is.
  uint32_t cur = conn_state(sc), next = cur;
  switch (s->encrypt_level) {
    case ZQC_ENC_LEV_INIT:
      if (cur == ZQC_CONN_STATE_S_INIT) {
        // A server's first data from the client also makes this stream ready to write, which lets
        // the answer go out.
        zqc_stream_ready_to_write(s);
        next = ZQC_CONN_STATE_S_INITIAL_RECVD;
      } else if (cur == ZQC_CONN_STATE_C_INITIAL_SENT) {
        next = ZQC_CONN_STATE_C_INITIAL_RECVD;
      }
      break;
    case ZQC_ENC_LEV_HSK:
      if (cur == ZQC_CONN_STATE_S_INITIAL_RECVD || cur == ZQC_CONN_STATE_S_INITIAL_SENT) {
        zqc_stream_ready_to_write(s);
        next = ZQC_CONN_STATE_S_HANDSHAKE_RECVD;
      } else if (cur == ZQC_CONN_STATE_S_HANDSHAKE_SENT) {
        // Handshake data from the client after the server's own flight establishes the connection,
        // and the 1-RTT crypto stream may now send what waits for it.
        if (sc->crypto_streams[ZQC_ENC_LEV_1RTT])
          zqc_stream_ready_to_write(sc->crypto_streams[ZQC_ENC_LEV_1RTT]);
        next = ZQC_CONN_STATE_ESTABED;
      } else if (cur == ZQC_CONN_STATE_C_INITIAL_SENT || cur == ZQC_CONN_STATE_C_INITIAL_RECVD ||
                 cur == ZQC_CONN_STATE_C_HANDSHAKE_RECVD) {
        zqc_stream_ready_to_write(s);
        next = ZQC_CONN_STATE_C_HANDSHAKE_RECVD;
      }
      break;
    case ZQC_ENC_LEV_1RTT:
      // At this level data is accepted only once the connection is established; any earlier state
      // shares the error below.
      if (cur == ZQC_CONN_STATE_ESTABED) break;
      [[fallthrough]];
    default:
      ZQC_LOG_ERR(sc->log, "|illegal encrypt_level:%d|", int(s->encrypt_level));
      return ZQC_ESTREAM_ILLEGAL_LEVEL;
  }
  // The state is stored before the hook runs, so handshake_check sees the new one. If the hook
  // fails, the stream keeps its ready flag.
  if (sc->state) *sc->state = next;
  if (sc->ops.handshake_check) {
    int r = sc->ops.handshake_check(sc->user_data);
    if (r != 0) return r;
  }
  zqc_stream_shutdown_read(s);
  log_transition(sc, s->encrypt_level, cur, next);
  return ZQC_OK;
}

int zqc_crypto_stream_on_write(zqc_stream_t* s, void*) {
  zqc_stream_conn_t* sc = s->stream_conn;
  uint32_t cur = conn_state(sc), next = cur;
  zqc_list_head_t* list = nullptr;
  uint32_t pkt_type = 0;
  switch (s->encrypt_level) {
    case ZQC_ENC_LEV_INIT:
      if (cur == ZQC_CONN_STATE_S_INIT || cur == ZQC_CONN_STATE_S_INITIAL_RECVD) {
        list = &sc->hs_pending[0];
        pkt_type = ZQC_PTYPE_INIT;
        // Once the server's Initial data is on its way, the handshake stream becomes ready, so
        // that its messages follow.
        if (sc->crypto_streams[ZQC_ENC_LEV_HSK])
          zqc_stream_ready_to_write(sc->crypto_streams[ZQC_ENC_LEV_HSK]);
        next = ZQC_CONN_STATE_S_INITIAL_SENT;
      } else if (cur == ZQC_CONN_STATE_C_INIT) {
        list = &sc->hs_pending[0];
        pkt_type = ZQC_PTYPE_INIT;
        next = ZQC_CONN_STATE_C_INITIAL_SENT;
      }
      break;
    case ZQC_ENC_LEV_HSK:
      if (cur == ZQC_CONN_STATE_S_INITIAL_RECVD || cur == ZQC_CONN_STATE_S_INITIAL_SENT) {
        list = &sc->hs_pending[1];
        pkt_type = ZQC_PTYPE_HSK;
        next = ZQC_CONN_STATE_S_HANDSHAKE_SENT;
      } else if (cur == ZQC_CONN_STATE_C_HANDSHAKE_RECVD) {
        list = &sc->hs_pending[1];
        pkt_type = ZQC_PTYPE_HSK;
        // The client counts as established when TLS reports completion by the time its handshake
        // data is written; otherwise the state only notes that the data was sent.
        next = (conn_flags(sc) & ZQC_CONN_FLAG_TLS_HSK_CMPTD) ? ZQC_CONN_STATE_ESTABED
                                                              : ZQC_CONN_STATE_C_HANDSHAKE_SENT;
      }
      break;
    case ZQC_ENC_LEV_1RTT:
      if (cur == ZQC_CONN_STATE_ESTABED) {
        list = &sc->hs_pending[2];
        pkt_type = ZQC_PTYPE_SHORT_HEADER;
        break;
      }
      [[fallthrough]];
    default:
      ZQC_LOG_ERR(sc->log, "|illegal encrypt_level:%d|", int(s->encrypt_level));
      return ZQC_ESTREAM_ILLEGAL_LEVEL;
  }
  // In a state with no entry above, list stays null: nothing is sent, the state is unchanged and
  // only the ready flag is cleared.
  if (list) {
    int r = zqc_crypto_stream_send(s, list, pkt_type);
    if (r != 0) {
      ZQC_LOG_ERR(sc->log, "|zqc_crypto_stream_send error|");
      return r;
    }
  }
  // Reached only after the whole list was sent; on a send error the flag and the connection state
  // stay as they were.
  zqc_stream_shutdown_write(s);
  if (sc->state) *sc->state = next;
  if (sc->ops.handshake_check) {
    int r = sc->ops.handshake_check(sc->user_data);
    if (r != 0) return r;
  }
  log_transition(sc, s->encrypt_level, cur, next);
  return ZQC_OK;
}

static void process_crypto_streams(zqc_stream_conn_t* sc, uint32_t flag, bool write) {
  for (uint32_t l = 0; l < ZQC_ENC_LEV_MAX; ++l) {
    zqc_stream_t* s = sc->crypto_streams[l];
    // Slots may be empty, and the flag alone decides whether a stream gets its call. The flag is
    // tested when its level comes up, so a stream made ready by a lower level earlier in this loop
    // is still served in the same pass.
    if (!s || !(s->stream_flag & flag)) continue;
    ZQC_LOG_DBG(sc->log, "|");
    int r = write ? s->stream_if->stream_write_notify(s, s->user_data)
                  : s->stream_if->stream_read_notify(s, s->user_data);
    // An error is recorded on the connection, but the remaining levels still get their turn.
    if (r < 0) {
      if (write)
        ZQC_LOG_ERR(sc->log, "|stream_write_notify crypto err:%d|", r);
      else
        ZQC_LOG_ERR(sc->log, "|stream_read_notify crypto err:%d|", r);
      zqc_stream_conn_set_error(sc, 0x1ff, "local error");
    }
  }
}

void zqc_process_crypto_write_streams(zqc_stream_conn_t* sc) {
  process_crypto_streams(sc, ZQC_STREAM_FLAG_READY_TO_WRITE, true);
}

void zqc_process_crypto_read_streams(zqc_stream_conn_t* sc) {
  process_crypto_streams(sc, ZQC_STREAM_FLAG_READY_TO_READ, false);
}
