// The connection's receive path: a datagram split into its coalesced
// packets, each run through the single-packet pipeline, then recorded for
// acknowledgement, with cid confirmation, address validation, packets kept
// until their keys exist, and the per-path receive bookkeeping.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_engine.h"

namespace {

// Input that ends the datagram without touching the connection: not ours,
// not readable, kept for later, or beyond the limit of packets kept.
bool quiet_error(int r) {
  // Packet errors outside this list, such as a failure while processing frames, are returned to
  // the caller of zqc_conn_process_packet.
  return r == ZQC_EVERSION || r == ZQC_EDECRYPT_FAIL || r == ZQC_EPACKET ||
         r == ZQC_EUNKNOWN_PKT || r == ZQC_EPKT_BUFFERED || r == ZQC_EUNDECRYPT_LIMIT;
}

// Keeps a history of the latest packets, overwriting the oldest entry once the ring is full. It is
// called before the result is examined, so failed, kept and duplicate packets appear in it and in
// rcv_pkt_cnt as well.
void ring_record(zqc_conn_t* conn, const zqc_packet_in_t* pi, int ret, uint64_t size) {
  zqc_recv_ring_entry_t& e = conn->recv_ring[conn->recv_ring_index];
  e.pkt_type = pi->pkt_type;
  e.ret = ret;
  e.frame_types = pi->frame_types;
  e.pkt_num = pi->pkt_num;
  e.size = size;
  uint64_t now = zqc_monotonic_now();
  // Microseconds since the connection was created, stored as milliseconds: 2,500,000 becomes 2500.
  // A clock reading not past the creation time gives 0 instead of wrapping.
  e.time_ms = now > conn->conn_create_time ? (now - conn->conn_create_time) / 1000 : 0;
  conn->recv_ring_index = (conn->recv_ring_index + 1) % ZQC_CONN_RING_SIZE;
  ++conn->rcv_pkt_cnt;
}

bool is_ack_eliciting_in(uint32_t frame_types) {
  return zqc_frames_ack_eliciting(frame_types);
}

// The end of the long-header packet at `p` from its own Length field, or
// null for a short header, Retry, Version Negotiation or a header that does
// not fit before `end`.
const uint8_t* long_packet_end(const uint8_t* p, const uint8_t* end) {
  // Seven bytes are the least a long header needs here: the first byte, four of version and the
  // two cid length bytes. Version 0 is Version Negotiation, which has no Length field.
  if (end - p < 7 || !(p[0] & 0x80) || zqc_get_u32(p + 1) == 0) return nullptr;
  uint32_t type = (p[0] >> 4) & 3;
  if (type == ZQC_PTYPE_RETRY) return nullptr;
  const uint8_t* q = p + 5;
  size_t dl = *q++;
  // The extra byte is the source cid's length, which is read right after the destination cid.
  if (size_t(end - q) < dl + 1) return nullptr;
  q += dl;
  size_t sl = *q++;
  if (size_t(end - q) < sl) return nullptr;
  q += sl;
  uint64_t v = 0;
  int n;
  // Only Initial packets carry a token, with its own length in front, and it has to be skipped to
  // reach the Length field.
  if (type == ZQC_PTYPE_INIT) {
    n = zqc_vint_decode(q, end, &v);
    if (n < 0 || v > uint64_t(end - q - n)) return nullptr;
    q += n + v;
  }
  n = zqc_vint_decode(q, end, &v);
  // Comparing v with the bytes that remain, rather than adding it to q first, keeps a huge Length
  // from overflowing the pointer.
  if (n < 0 || v > uint64_t(end - q - n)) return nullptr;
  // Length covers the packet number and the payload. If the field starts at offset 30, takes 2
  // bytes and holds 118, the packet ends at offset 150.
  return q + n + v;
}

// The destination cid bytes of the packet at `p`; a short header carries
// `short_len` of them. False when the header is too short to hold it.
bool packet_dcid(const uint8_t* p, const uint8_t* end, size_t short_len, const uint8_t** cid,
                 size_t* len) {
  if (p >= end) return false;
  if (p[0] & 0x80) {
    // A long header stores the cid length in byte 5 and the cid from byte 6 on.
    if (end - p < 6 || size_t(end - p - 6) < p[5]) return false;
    *cid = p + 6;
    *len = p[5];
    return true;
  }
  // A short header has no length field for its cid, so the length has to come from the cids we
  // issued.
  if (size_t(end - p - 1) < short_len) return false;
  *cid = p + 1;
  *len = short_len;
  return true;
}

}  // namespace

// Returns 0 also when packets were ignored, kept or duplicates; other errors stop the datagram and
// are returned. Kept packets are replayed through this function, so each replay counts again in
// rcv_dgram_cnt and in the ring.
int zqc_conn_process_packet(zqc_conn_t* conn, const uint8_t* packet, size_t size,
                            uint64_t recv_time) {
  const uint8_t* pos = packet;
  const uint8_t* end = packet + size;
  ++conn->rcv_dgram_cnt;
  // Every coalesced packet must carry the first one's destination cid
  // (RFC 9000 §12.2); one that does not ends the datagram.
  const uint8_t* first_dcid = nullptr;
  size_t first_dcid_len = 0;
  size_t short_len = conn->scid_set.current.cid_len;
  // An unreadable first cid turns the comparison off, and the parser is left to judge the packet.
  if (!packet_dcid(pos, end, short_len, &first_dcid, &first_dcid_len)) first_dcid = nullptr;
  while (pos < end) {
    const uint8_t* dcid = nullptr;
    size_t dcid_len = 0;
    if (pos != packet && first_dcid &&
        (!packet_dcid(pos, end, short_len, &dcid, &dcid_len) || dcid_len != first_dcid_len ||
         memcmp(dcid, first_dcid, dcid_len) != 0)) {
      ZQC_LOG_INF(&conn->log, "|coalesced packet with another dcid dropped|offset:%uz|",
                  uint64_t(pos - packet));
      return 0;
    }
    // The plaintext lives only for this round of the loop, so nothing may hold a pointer into it
    // afterwards.
    uint8_t decrypt_buf[ZQC_RECV_DECRYPT_BUF];
    zqc_packet_in_t pi;
    // The packet is handed over with the whole rest of the datagram, because its end is not known
    // before its header is parsed.
    zqc_packet_in_init(&pi, pos, size_t(end - pos), decrypt_buf, sizeof(decrypt_buf), recv_time);
    int r = zqc_packet_process_single(conn, &pi);
    // Once a packet was decrypted, zqc_packet_decrypt_single has set last back from the plaintext
    // to the end in the datagram, so this pointer can be compared with pos and end.
    const uint8_t* next = pi.last;
    ring_record(conn, &pi, r, uint64_t(next >= pos && next <= end ? next - pos : 0));
    // A duplicate skips zqc_conn_on_pkt_processed, so it neither restarts the idle timer nor
    // counts towards an acknowledgement.
    if (r == ZQC_EDUP_PACKET) {
      // Dropped without running its frames; the datagram goes on.
      if (next <= pos || next > end) return 0;
      pos = next;
      continue;
    }
    if (r != 0) {
      if (quiet_error(r)) {
        ZQC_LOG_INF(&conn->log, "|ignore err|%d|", r);
        // A long-header packet that could not be read (no keys, keys gone,
        // kept for later) does not hide the packets after it (RFC 9000
        // §12.2); its own Length tells where they start.
        const uint8_t* after = r == ZQC_EVERSION ? nullptr : long_packet_end(pos, end);
        // A short-header packet has no Length and extends to the end of the datagram, so nothing
        // can follow it and the function returns.
        if (after && after > pos && after < end) {
          pos = after;
          continue;
        }
        return 0;
      }
      ZQC_LOG_ERR(&conn->log, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", r,
                  static_cast<const void*>(pos), static_cast<const void*>(packet),
                  uint64_t(size));
      return r;
    }
    r = zqc_conn_on_pkt_processed(conn, &pi, recv_time);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", r,
                  static_cast<const void*>(pos), static_cast<const void*>(packet),
                  uint64_t(size));
      return r;
    }
    // Each round must move pos forward within the datagram, otherwise the loop would never end or
    // would read past the buffer.
    if (next <= pos || next > end) {
      ZQC_LOG_ERR(&conn->log, "|process packets err|ret:%d|pos:%p|buf:%p|buf_size:%uz|", 0,
                  static_cast<const void*>(pos), static_cast<const void*>(packet),
                  uint64_t(size));
      return ZQC_EPOS_NOT_MOVED;
    }
    pos = next;
  }
  return 0;
}

// Takes effect once per connection, on the first Initial packet that gets this far.
// ZQC_CONN_FLAG_DCID_OK is set only after every step succeeded, so a later Initial tries again
// after a failure.
int zqc_conn_confirm_cid(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  if (conn->conn_flag & ZQC_CONN_FLAG_DCID_OK) return 0;
  zqc_cid_set_t* set = &conn->dcid_set;
  zqc_cid_t probe = pi->pkt_scid;
  if (!zqc_cid_set_find(set, &probe)) {
    // The peer's first cid replaces the one we made up (a client learning
    // the server's cid); it carries sequence number 0.
    zqc_cid_t cid = pi->pkt_scid;
    cid.seq_num = 0;
    zqc_cid_t old = set->current;
    bool replace = !zqc_cid_is_equal(&old, &cid);
    // The old cid is removed before the new one is inserted, so it does not use up a place under
    // the active cid limit.
    if (replace) zqc_cid_set_delete_cid(set, &old);
    int r = zqc_cid_set_insert_cid(set, &cid, ZQC_CID_USED,
                                   conn->local_settings.active_connection_id_limit);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_cid_set_insert_cid error|limit:%ui|unused:%ui|used:%ui|",
                  conn->local_settings.active_connection_id_limit, set->unused_cnt,
                  set->used_cnt);
      return r;
    }
  }
  // Covers both a cid just inserted and one that was in the set without being current. The initial
  // path keeps its own copy, which must change together with the set's.
  if (!zqc_cid_is_equal(&set->current, &pi->pkt_scid)) {
    ZQC_LOG_INF(&conn->log, "|dcid change|ori:%s|new:%s|", zqc_dcid_str(&set->current),
                zqc_scid_str(&pi->pkt_scid));
    zqc_cid_copy(&set->current, &pi->pkt_scid);
    set->current.seq_num = 0;
    zqc_cid_set_current_str(set);
    if (conn->conn_initial_path) zqc_cid_copy(&conn->conn_initial_path->path_dcid, &set->current);
    // The destination cid is part of each short header, so its length changes how much room a
    // datagram frame has, and the limit is computed again.
    conn->dgram_conn.dcid_len = set->current.cid_len;
    zqc_datagram_record_mss(&conn->dgram_conn);
  }
  // If this fails, the next Initial finds the cid already in the set and current, and only the
  // hash insertion is repeated.
  if (zqc_insert_conns_hash(conn->engine->conns_hash_dcid, conn, set->current.cid_buf,
                            set->current.cid_len) != 0) {
    ZQC_LOG_ERR(&conn->log, "|insert conn hash error");
    return ZQC_ENOMEM;
  }
  conn->conn_flag |= ZQC_CONN_FLAG_DCID_OK;
  return 0;
}

void zqc_conn_addr_validated(zqc_conn_t* conn) {
  conn->conn_flag |= ZQC_CONN_FLAG_ADDR_VALIDATED;
  ZQC_LOG_INF(&conn->log, "|Address Validated|conn:%p|role:%d|", static_cast<void*>(conn),
              int(conn->conn_type));
}

// Called only while the address is not yet validated. A server accepts evidence that the client
// received something sent to its address; a client accepts an Initial, Retry or Version
// Negotiation packet from the server.
static void check_addr_validation(zqc_conn_t* conn, const zqc_packet_in_t* pi) {
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) {
    // Handshake keys can only be derived from the server's Initial reply, so a Handshake packet
    // shows that the client received it.
    bool ok = pi->pkt_type == ZQC_PTYPE_HSK;
    if (!ok && pi->pkt_type == ZQC_PTYPE_INIT) {
      if (conn->conn_flag & ZQC_CONN_FLAG_TOKEN_OK) {
        ok = true;
      } else if (conn->scid_set.current.cid_len >= 8) {
        zqc_cid_t odcid = conn->original_dcid, dcid = pi->pkt_dcid;
        // The client must be addressing a cid from our set. The original cid was chosen by the
        // client itself, so the test gives no proof if that one is in the set, and is then
        // refused. The minimum of 8 bytes makes our cid hard to guess.
        ok = !zqc_cid_set_find(&conn->scid_set, &odcid) &&
             zqc_cid_set_find(&conn->scid_set, &dcid);
      }
    }
    if (ok) zqc_conn_addr_validated(conn);
  } else if (pi->pkt_type == ZQC_PTYPE_INIT || pi->pkt_type == ZQC_PTYPE_RETRY ||
             pi->pkt_type == ZQC_PTYPE_VERSION_NEGOTIATION) {
    zqc_conn_addr_validated(conn);
  }
}

// Runs after the frames were processed, because the acknowledgement decision depends on their
// types. Recording the number here is also what lets a later copy be recognised as a duplicate.
void zqc_conn_record_single(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  if (pi->pkt_type == ZQC_PTYPE_RETRY || pi->pkt_type == ZQC_PTYPE_VERSION_NEGOTIATION) return;
  zqc_path_t* path = conn->conn_initial_path;
  if (conn->enable_multipath && pi->path_id != UINT64_MAX) {
    zqc_path_t* p = zqc_conn_find_path_by_path_id(conn, pi->path_id);
    if (p) path = p;
  }
  // pns indexes the per-space arrays below, so it is bounded before its first use.
  if (!path || pi->pns >= ZQC_PNS_N) return;
  uint32_t pns = pi->pns;
  zqc_recv_record_t* rr = &path->path_pn_ctl->recv_record[pns];
  int status = zqc_recv_record_add(rr, pi->pkt_num);
  ZQC_LOG_DBG(&conn->log, "|path:%ui|zqc_recv_record_add|status:%d|pkt_num:%ui|largest:%ui|pns:%d|",
              path->path_id, status, pi->pkt_num, zqc_recv_record_largest(rr), int(pns));
  // A number that was not newly added must not raise the count of packets waiting for an
  // acknowledgement or start a timer.
  if (status != ZQC_RR_ADDED) return;
  zqc_send_ctl_t* ctl = path->path_send_ctl;
  if (is_ack_eliciting_in(pi->frame_types)) {
    ++ctl->ack_eliciting_since_ack[pns];
    // UINT64_MAX stands for none received yet. A late packet with a lower number leaves the time
    // alone, so number and time belong to the same packet.
    if (ctl->largest_ack_eliciting_recv[pns] == UINT64_MAX ||
        pi->pkt_num > ctl->largest_ack_eliciting_recv[pns]) {
      ctl->largest_ack_eliciting_recv[pns] = pi->pkt_num;
      ctl->largest_ack_eliciting_recv_time[pns] = pi->recv_time;
    }
  }
  zqc_ack_decision_t d;
  d.path_id = path->path_id;
  // The decision gets pointers to the path's flags, the connection's flag and the ACK timer, so
  // zqc_maybe_should_ack can work on the real state although d is local.
  d.path_ack_flags = &path->path_flag;
  d.conn_ack_needed = &conn->ack_flag;
  d.ack_eliciting_pending = ctl->ack_eliciting_since_ack[pns];
  d.ack_frequency = conn->conn_settings.ack_frequency;
  // The setting is in milliseconds and the timers run in microseconds, so 25 becomes 25000.
  d.max_ack_delay_us = uint64_t(conn->local_settings.max_ack_delay) * 1000;
  d.ignore_order = false;
  d.immediate = pi->frame_types & ZQC_FRAME_TYPE_IMMEDIATE_ACK;
  if (conn->peer_ack_freq_set && pns == ZQC_PNS_APP_DATA && d.ack_frequency > 1) {
    // The peer's request replaces the setting, except a setting of 1 (every
    // packet at once), which only acknowledges more often. A reordering
    // threshold above 1 is kept as 1: gaps are acknowledged at once as
    // without the request.
    const zqc_ack_frequency_t& f = conn->peer_ack_freq;
    // The peer's threshold is the number of packets that may go without an acknowledgement, so the
    // next one triggers it: 9 becomes 10. The cap is applied before adding 1, so the largest
    // result is UINT32_MAX and never wraps to 0.
    d.ack_frequency = uint32_t(std::min<uint64_t>(f.threshold, UINT32_MAX - 1) + 1);
    d.max_ack_delay_us = f.max_ack_delay_us;
    d.ignore_order = f.reordering_threshold == 0;
  }
  d.handshake_tx_key_ready = zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_WRITE);
  d.can_send_1rtt = conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT;
  // The ACK timers follow one another in the order of the packet number spaces, so changing either
  // order would pick the wrong timer.
  zqc_timer_t& t = ctl->timers.timer[ZQC_TIMER_ACK_INIT + pns];
  d.ack_timer_set = &t.is_set;
  d.ack_timer_expire = &t.expire_time;
  d.log = &conn->log;
  // The order test reads the record after the packet was added to it, so the insertion above has
  // to come first.
  zqc_maybe_should_ack(&d, pns, zqc_recv_record_out_of_order(rr, pi->pkt_num), pi->recv_time);
}

// Expects a packet whose frames were processed without error. A failure to confirm the cid returns
// before the packet is recorded, so it is not acknowledged and the idle timer is not restarted.
int zqc_conn_on_pkt_processed(zqc_conn_t* conn, zqc_packet_in_t* pi, uint64_t recv_time) {
  switch (pi->pkt_type) {
    case ZQC_PTYPE_INIT: {
      int r = zqc_conn_confirm_cid(conn, pi);
      if (r != 0) return r;
      break;
    }
    case ZQC_PTYPE_HSK:
      // Zero means not set, so only the first Handshake packet leaves its time.
      if (!conn->conn_hsk_recv_time) conn->conn_hsk_recv_time = recv_time;
      // A server stops using Initial keys at its first Handshake packet
      // (RFC 9001 §4.9.1).
      if (conn->conn_type == ZQC_CONN_TYPE_SERVER) zqc_conn_discard_initial(conn);
      break;
    case ZQC_PTYPE_SHORT_HEADER:
      // Only a server sends HANDSHAKE_DONE, so for a client its arrival confirms the handshake.
      if (conn->conn_type == ZQC_CONN_TYPE_CLIENT &&
          (pi->frame_types & ZQC_FRAME_TYPE_HANDSHAKE_DONE))
        zqc_conn_handshake_confirmed(conn);
      break;
    default:
      break;
  }
  if (!(conn->conn_flag & ZQC_CONN_FLAG_ADDR_VALIDATED)) check_addr_validation(conn, pi);
  zqc_conn_record_single(conn, pi);
  // A packet with only STREAM frames leaves the flag as it is, while STREAM together with ACK sets
  // it.
  if (pi->frame_types & ~(ZQC_FRAME_TYPE_PADDING | ZQC_FRAME_TYPE_STREAM | ZQC_FRAME_TYPE_DATAGRAM))
    conn->conn_flag |= ZQC_CONN_FLAG_NEED_RUN;
  conn->conn_last_recv_time = recv_time;
  // Only a packet processed in full restarts the idle timer.
  if (conn->conn_state < ZQC_CONN_STATE_CLOSING)
    zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_CONN_IDLE,
                  recv_time + zqc_conn_get_idle_timeout(conn) * 1000, recv_time);
  ZQC_LOG_INF(&conn->log,
              "|====>|conn:%p|path:%ui|size:%uz|pkt_type:%s|pkt_num:%ui|frame:%s|recv_time:%ui|",
              static_cast<void*>(conn), pi->path_id, uint64_t(pi->last - pi->buf),
              zqc_pkt_type_2_str(pi->pkt_type), pi->pkt_num,
              zqc_frame_type_2_str(pi->frame_types), recv_time);
  return 0;
}

// Stores a copy of the packet, because the datagram belongs to the caller. The connection's list
// owns the node and the copy until zqc_conn_process_undecrypt_packet_in frees them. On failure
// nothing is stored or counted.
int zqc_conn_buff_undecrypt_packet_in(zqc_packet_in_t* pi, zqc_conn_t* conn, uint32_t level) {
  if (level >= ZQC_ENC_LEV_MAX) return ZQC_EPARAM;
  // Only the packet itself is kept: the rest of its datagram is processed
  // at once.
  size_t len = size_t(pi->buf_len);
  const uint8_t* own_end = long_packet_end(pi->buf, pi->buf + len);
  // A short header gives no end of its own, so everything up to the end of the datagram is kept.
  if (own_end) len = size_t(own_end - pi->buf);
  // The size is checked because each copy goes into a block of exactly ZQC_RECV_DECRYPT_BUF bytes.
  // The count is per encryption level, so a flood at one level leaves room at the others.
  if (conn->undecrypt_count[level] >= ZQC_CONN_MAX_UNDECRYPT_PACKETS ||
      len > ZQC_RECV_DECRYPT_BUF) {
    ZQC_LOG_WRN(&conn->log, "|delay|ZQC_ELIMIT|undecrypt_count:%ud|encrypt_level:%d|buf_size:%uz|",
                conn->undecrypt_count[level], int(level), uint64_t(len));
    return ZQC_EUNDECRYPT_LIMIT;
  }
  // Until a server has processed an Initial, 0-RTT packets fall under a separate limit, which
  // bounds the memory spent on a client that has shown nothing yet.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER && !(conn->conn_flag & ZQC_CONN_FLAG_DCID_OK) &&
      level == ZQC_ENC_LEV_0RTT &&
      conn->undecrypt_count[level] >= ZQC_CONN_MAX_0RTT_BEFORE_DCID_OK) {
    ZQC_LOG_WRN(&conn->log, "|0RTT reach buffer limit before DCID confirmed|");
    return ZQC_EUNDECRYPT_LIMIT;
  }
  auto* node = static_cast<zqc_undecrypt_packet_t*>(calloc(1, sizeof(zqc_undecrypt_packet_t)));
  uint8_t* copy = static_cast<uint8_t*>(malloc(ZQC_RECV_DECRYPT_BUF));
  // Either allocation may have failed alone; free accepts null, so both can be released without
  // asking which.
  if (!node || !copy) {
    free(node);
    free(copy);
    return ZQC_ENOMEM;
  }
  memcpy(copy, pi->buf, len);
  // The struct copy still points into the caller's memory, so buf, pos and last are moved to the
  // new block. decrypt_buf is cleared because it is the receive loop's stack array.
  node->packet_in = *pi;
  node->packet_in.buf = copy;
  node->packet_in.pos = copy;
  node->packet_in.last = copy + len;
  node->packet_in.decrypt_buf = nullptr;
  node->buf = copy;
  node->buf_len = len;
  node->recv_time = pi->recv_time;
  // Adding at the tail keeps arrival order for the replay.
  zqc_list_add_tail(&node->list, &conn->undecrypt_packet_in[level]);
  ++conn->undecrypt_count[level];
  ZQC_LOG_DBG(&conn->log, "|====>|delay|undecrypt_count:%ud|encrypt_level:%d|",
              conn->undecrypt_count[level], int(level));
  return 0;
}

// Replays the kept packets of one level through the full receive path, with their original receive
// times. The first error is returned; the packet that caused it and those behind it stay on the
// list.
int zqc_conn_process_undecrypt_packet_in(zqc_conn_t* conn, uint32_t level) {
  if (level >= ZQC_ENC_LEV_MAX || conn->undecrypt_count[level] == 0) return 0;
  // Work on a detached list: a packet whose keys are still missing is kept
  // again at the tail of the connection's list.
  zqc_list_head_t work;
  zqc_list_init(&work);
  zqc_list_head_t* head = &conn->undecrypt_packet_in[level];
  while (!zqc_list_empty(head)) {
    zqc_list_head_t* n = head->next;
    zqc_list_del(n);
    zqc_list_add_tail(n, &work);
  }
  uint32_t pending = conn->undecrypt_count[level];
  // Reset before the loop because packets that are kept again, or put back after an error, are
  // counted anew.
  conn->undecrypt_count[level] = 0;
  int result = 0;
  while (!zqc_list_empty(&work)) {
    auto* node = ZQC_CONTAINER_OF(work.next, zqc_undecrypt_packet_t, list);
    zqc_list_del(&node->list);
    --pending;
    ZQC_LOG_DBG(&conn->log, "|delay|undecrypt_count:%ud|encrypt_level:%d|", pending, int(level));
    // After an error the remaining packets are not processed, only moved back in order.
    int r = result ? result : zqc_conn_process_packet(conn, node->buf, node->buf_len,
                                                      node->recv_time);
    if (r != 0 && !result) {
      ZQC_LOG_ERR(&conn->log, "|zqc_packet_process error|ret:%d|", r);
      result = r;
    }
    if (result) {
      // Kept for a later run.
      zqc_list_add_tail(&node->list, head);
      ++conn->undecrypt_count[level];
      continue;
    }
    // A result of 0 also covers a packet whose keys are still missing. The replay has stored a
    // fresh copy of it by then, so the old node is freed in that case too.
    free(node->buf);
    free(node);
  }
  return result;
}

// Does the bookkeeping for a whole datagram, whatever becomes of its packets: size is passed to
// the path's send control and the path's idle timer restarts.
void zqc_conn_process_packet_recved_path(zqc_conn_t* conn, const zqc_cid_t* dcid, size_t size,
                                         uint64_t recv_time) {
  zqc_path_t* path = conn->conn_initial_path;
  // With multipath the cid selects the path. If it belongs to none, the datagram is left out of
  // the accounting rather than charged to the initial path.
  if (conn->enable_multipath && dcid) path = zqc_conn_find_path_by_scid(conn, dcid);
  if (!path) {
    ZQC_LOG_INF(&conn->log, "|ignore unknown path|scid:%s|", dcid ? zqc_scid_str(dcid) : "");
    return;
  }
  zqc_send_ctl_on_dgram_received(path->path_send_ctl, size, recv_time);
  uint64_t interval = zqc_path_get_idle_timeout(path) * 1000;
  zqc_timer_set(&path->path_send_ctl->timers, ZQC_TIMER_PATH_IDLE, recv_time + interval,
                recv_time);
  ZQC_LOG_DBG(&conn->log, "|type:%s|expire:%ui|now:%ui|interv:%ui|",
              zqc_timer_type_2str(ZQC_TIMER_PATH_IDLE), recv_time + interval, recv_time, interval);
}

// Returns 0 for a cid this connection accepts. It may change state: an unused cid becomes used
// with the first packet that arrives on it.
int zqc_conn_check_dcid(zqc_conn_t* conn, const zqc_cid_t* dcid) {
  zqc_cid_t probe = *dcid;
  zqc_cid_inner_t* inner = zqc_cid_set_find(&conn->scid_set, &probe);
  // A retired cid is handled like an unknown one even though it is still found in the set.
  if (!inner || inner->state == ZQC_CID_RETIRED) {
    // The original destination cid stays valid for a server's first packets.
    if (zqc_cid_is_equal(dcid, &conn->original_dcid)) return 0;
    return ZQC_ECID_NOT_IN_SET;
  }
  if (inner->state == ZQC_CID_UNUSED) {
    int r = zqc_cid_switch_to_next_state(&conn->scid_set, inner, ZQC_CID_USED);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_cid_switch_to_next_state error|scid:%s|", zqc_scid_str(dcid));
      return r;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Stream bookkeeping of sent packets.

void zqc_conn_increase_unacked_stream_ref(zqc_conn_t* conn, zqc_packet_out_t* po) {
  if (po->stream_frame_count == 0) return;
  // Copies of a packet share the flags of their origin, so sending the same frames again does not
  // raise the stream's count. The acknowledged flag stops a copy sent after the acknowledgement
  // from counting anew.
  zqc_packet_out_t* o = po->origin ? po->origin : po;
  if ((o->flags & (ZQC_PO_STREAM_REF | ZQC_PO_ACKED))) return;  // counted once per packet
  o->flags |= ZQC_PO_STREAM_REF;
  po->flags |= ZQC_PO_STREAM_REF;
  uint64_t now = zqc_monotonic_now();
  for (uint32_t i = 0; i < po->stream_frame_count; ++i) {
    const zqc_po_stream_frame_t& e = po->stream_frames[i];
    zqc_stream_t* s = zqc_find_stream_by_id(e.stream_id, &conn->stream_conn.streams);
    // The stream may be gone by now while the packet still names it.
    if (!s) continue;
    // A reset only gets the time it was first sent and does not count as an unacknowledged packet.
    // The release below makes the same distinction, which keeps the two sides balanced.
    if (e.is_reset) {
      if (!s->stats[ZQC_STREAM_T_RESET_SEND]) s->stats[ZQC_STREAM_T_RESET_SEND] = now;
      continue;
    }
    zqc_stream_on_packet_sent(s, e.fin);
  }
}

// Undoes zqc_conn_increase_unacked_stream_ref. The first call for any copy clears the origin's
// flag, so calls for the other copies do nothing and each stream is released once.
void zqc_conn_decrease_unacked_stream_ref(zqc_conn_t* conn, zqc_packet_out_t* po) {
  zqc_packet_out_t* o = po->origin ? po->origin : po;
  if (!(o->flags & ZQC_PO_STREAM_REF)) return;
  o->flags &= ~ZQC_PO_STREAM_REF;
  po->flags &= ~ZQC_PO_STREAM_REF;
  uint64_t now = zqc_monotonic_now();
  for (uint32_t i = 0; i < po->stream_frame_count; ++i) {
    const zqc_po_stream_frame_t& e = po->stream_frames[i];
    zqc_stream_t* s = zqc_find_stream_by_id(e.stream_id, &conn->stream_conn.streams);
    if (!s) continue;
    if (e.is_reset) {
      zqc_stream_on_reset_acked(s);
      continue;
    }
    if (e.fin && !s->stats[ZQC_STREAM_T_FIRST_FIN_ACK]) s->stats[ZQC_STREAM_T_FIRST_FIN_ACK] = now;
    if (s->unacked_pkt_count == 0) ZQC_LOG_ERR(&conn->log, "|stream_unacked_pkt too small|");
    zqc_stream_on_packet_acked(s);
    // Tested after zqc_stream_on_packet_acked, since that call may be what completes the stream.
    // Only the first time is kept.
    if (s->stream_state_send == ZQC_SEND_STREAM_ST_DATA_RECVD) {
      if (!s->stats[ZQC_STREAM_T_ALL_ACKED]) s->stats[ZQC_STREAM_T_ALL_ACKED] = now;
      ZQC_LOG_DBG(&conn->log, "|stream enter DATA RECVD|");
    }
  }
}
