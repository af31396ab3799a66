// The connection's send path: the packet writer's view of the connection,
// the hooks the lower layers write frames through, scheduling queued packets
// onto paths, finishing, protecting and sending them, and the special sends
// (PTO probes, PING, version negotiation, Retry, path challenges, new
// connection ids, PMTU probes).
#include <algorithm>
#include <cstring>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_multipath.h"
#include "quic/zqc_reinject.h"
#include "quic/zqc_scheduler.h"

namespace {

// Hook tables carry their owner as void*. Writer, stream, datagram and header-parser hooks get the
// connection and use this cast; send-control hooks get a path and must use path_of. The compiler
// cannot catch a mix-up, so a new hook has to match what its table stores as user data.
zqc_conn_t* conn_of(void* u) { return static_cast<zqc_conn_t*>(u); }

// ---- writer hooks ----
bool pw_can_send_early(void* u) { return zqc_conn_is_ready_to_send_early_data(conn_of(u)); }

bool pw_has_write_key(void* u, uint32_t level) {
  return zqc_tls_is_key_ready(conn_of(u)->tls, level, ZQC_KEY_TYPE_WRITE);
}

int pw_generate_cid(void* u, const zqc_cid_t* ori, uint64_t seq, zqc_cid_t* out) {
  return zqc_generate_cid(conn_of(u)->engine, ori, out, seq);
}

// The engine keeps three tables: conns_hash for the ids this end issued, conns_hash_dcid for the
// peer's ids and conns_hash_sr_token for the peer's reset tokens. Here and in pw_unregister_scid
// the key is the id's own bytes, so both must be called with the same id for the entry to be found
// again.
int pw_register_scid(void* u, const zqc_cid_t* cid) {
  zqc_conn_t* conn = conn_of(u);
  return zqc_insert_conns_hash(conn->engine->conns_hash, conn, cid->cid_buf, cid->cid_len);
}

void pw_unregister_scid(void* u, const zqc_cid_t* cid) {
  zqc_conn_t* conn = conn_of(u);
  zqc_remove_conns_hash(conn->engine->conns_hash, conn, cid->cid_buf, cid->cid_len);
}

// A negative result from the generator is passed on as the error and leaves *len untouched; a
// result of zero or more is the token's length, turned into the 0 that the writer expects for
// success.
int pw_make_token(void* u, uint8_t* out, size_t cap, size_t* len) {
  int n = zqc_conn_gen_token(conn_of(u), out, cap);
  if (n < 0) return n;
  *len = size_t(n);
  return 0;
}

// Without multipath the initial path's dcid mirrors the connection's current one; with multipath
// each path keeps its own and must not be overwritten. The id's length is part of the short
// header, so dcid_len has to be stored before the largest datagram size is worked out again.
void pw_dcid_changed(void* u) {
  zqc_conn_t* conn = conn_of(u);
  if (conn->conn_initial_path && !conn->enable_multipath)
    zqc_cid_copy(&conn->conn_initial_path->path_dcid, &conn->dcid_set.current);
  conn->dgram_conn.dcid_len = conn->dcid_set.current.cid_len;
  zqc_datagram_record_mss(&conn->dgram_conn);
}

// A retired id of the peer has two entries, one under its bytes and one under its stateless reset
// token. Both must go, or a later lookup by either key would still lead to this connection.
void pw_dcid_retired(void* u, const zqc_cid_t* cid) {
  zqc_conn_t* conn = conn_of(u);
  zqc_remove_conns_hash(conn->engine->conns_hash_dcid, conn, cid->cid_buf, cid->cid_len);
  zqc_remove_conns_hash(conn->engine->conns_hash_sr_token, conn, cid->sr_token,
                        ZQC_RESET_TOKEN_LEN);
}

// ---- stream and datagram frame writers ----
int op_write_stream(void* c, zqc_stream_t* s, uint32_t type, uint64_t offset,
                    const uint8_t* data, size_t len, bool fin, size_t* written) {
  // The view is built anew for each write because some of its fields, such as is_server and
  // mp_in_use, are values copied at that moment. Others, such as state, flags and the cid sets,
  // point into the connection, so what the writer changes through them takes effect there
  // directly.
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_stream_frame_to_packet(&pw, s, type, offset, data, len, fin, written);
}

int op_write_crypto(void* c, zqc_stream_t*, uint32_t type, uint64_t offset, const uint8_t* data,
                    size_t len, size_t* written) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_crypto_frame_to_packet(&pw, type, offset, data, len, written);
}

int op_write_max_data(void* c, uint64_t max) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_max_data_to_packet(&pw, max);
}

int op_write_max_stream_data(void* c, uint64_t id, uint64_t max) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_max_stream_data_to_packet(&pw, id, max, ZQC_PTYPE_SHORT_HEADER);
}

int op_write_max_streams(void* c, uint64_t max, bool bidi) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_max_streams_to_packet(&pw, max, bidi);
}

int op_write_data_blocked(void* c, uint64_t limit) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_data_blocked_to_packet(&pw, limit);
}

int op_write_stream_data_blocked(void* c, uint64_t id, uint64_t limit) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_stream_data_blocked_to_packet(&pw, id, limit);
}

int op_write_streams_blocked(void* c, uint64_t limit, bool bidi) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_streams_blocked_to_packet(&pw, limit, bidi);
}

int op_write_reset_stream(void* c, uint64_t id, uint64_t err, uint64_t final_size) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_reset_stream_to_packet(&pw, id, err, final_size);
}

int op_write_stop_sending(void* c, uint64_t id, uint64_t err) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_stop_sending_to_packet(&pw, id, err);
}

// Bytes in flight are counted per path, so they have to be taken off the path the packet was bound
// to or sent on; when that path is gone the initial path stands in. A packet not marked in_flight
// is skipped, since its size is not in the count. The send queue also gets this function as a hook
// from zqc_conn_init_data_path.
void take_out_of_flight(void* c, zqc_packet_out_t* po) {
  zqc_conn_t* conn = conn_of(c);
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, po->path_id);
  if (!path) path = conn->conn_initial_path;
  if (path && po->in_flight) zqc_send_ctl_decrease_inflight(path->path_send_ctl, po);
}

void op_drop_stream_packets(void* c, zqc_stream_t* s) {
  zqc_conn_t* conn = conn_of(c);
  zqc_send_queue_drop_stream_frame_packets(conn->conn_send_queue, s->stream_id,
                                           take_out_of_flight, conn);
}

int op_write_datagram(void* c, uint32_t type, const uint8_t* data, size_t len, uint64_t id,
                      uint32_t qos) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn_of(c));
  return zqc_write_datagram_frame_to_packet(&pw, type, data, len, &id, true, qos);
}

// ---- header-parser hooks ----
int pc_version_check(void* u, uint32_t version) {
  zqc_conn_t* conn = conn_of(u);
  // A client accepts nothing but the version it is using itself. A server goes through
  // zqc_conn_version_check, which on the first packet also settles the version and starts TLS, so
  // for a server this check has side effects.
  if (conn->conn_type != ZQC_CONN_TYPE_SERVER)
    return version == zqc_version_of_index(conn->version) ? 0 : ZQC_EVERSION;
  return zqc_conn_version_check(conn, version);
}

int pc_dcid_check(void* u, const zqc_cid_t* dcid) { return zqc_conn_check_dcid(conn_of(u), dcid); }

// The peer's destination id is one of our source ids, hence the lookup by scid. Without multipath
// the answer is path 0 whatever the id; with it an id that belongs to no path gives UINT64_MAX,
// which callers must tell apart from a real path id.
uint64_t pc_path_of_dcid(void* u, const zqc_cid_t* dcid) {
  zqc_conn_t* conn = conn_of(u);
  if (!conn->enable_multipath) return 0;
  zqc_path_t* p = zqc_conn_find_path_by_scid(conn, dcid);
  return p ? p->path_id : UINT64_MAX;
}

int pc_on_retry(void* u, const zqc_cid_t* scid) { return zqc_conn_on_recv_retry(conn_of(u), scid); }

// ---- send-control hooks (user data: the path) ----
zqc_path_t* path_of(void* u) { return static_cast<zqc_path_t*>(u); }

bool sc_has_handshake_keys(void* u) {
  zqc_conn_t* conn = path_of(u)->parent_conn;
  return zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_WRITE) &&
         zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_READ);
}

const char* sc_state_name(void* u) { return zqc_conn_state_name(path_of(u)->parent_conn->conn_state); }

void sc_on_packet_acked(void* u, zqc_packet_out_t* po) {
  zqc_path_t* path = path_of(u);
  zqc_conn_t* conn = path->parent_conn;
  zqc_conn_decrease_unacked_stream_ref(conn, po);
  if (po->frame_types & ZQC_FRAME_TYPE_HANDSHAKE_DONE) conn->conn_flag |= ZQC_CONN_FLAG_HSK_DONE_ACKED;
  if (po->frame_types & ZQC_FRAME_TYPE_NEW_CONNECTION_ID)
    conn->conn_flag |= ZQC_CONN_FLAG_NEW_CID_ACKED;
  if (po->pkt_type == ZQC_PTYPE_HSK) conn->conn_flag |= ZQC_CONN_FLAG_HSK_ACKED;
  if ((po->flags & ZQC_PO_PMTUD_PROBE) && path->path_state != ZQC_PATH_STATE_ACTIVE)
    ZQC_LOG_DBG(&conn->log, "|PMTUD probe acked on invalid path|path:%ui|", path->path_id);
  // Only a probe larger than the largest acknowledged so far counts: after an ACK for 1400 bytes,
  // a late ACK for 1300 changes nothing. The connection's upper bound is noted on the path before
  // zqc_conn_pmtud_probe_acked runs, because that function reads both values from the path.
  if ((po->flags & ZQC_PO_PMTUD_PROBE) && po->pmtud_probe_size > path->largest_acked_pmtud_probe) {
    path->largest_acked_pmtud_probe = po->pmtud_probe_size;
    path->path_max_pkt_out_size = conn->max_pkt_out_size;
    if (po->pmtud_probe_size > path->curr_pkt_out_size) path->curr_pkt_out_size = po->pmtud_probe_size;
    zqc_conn_pmtud_probe_acked(conn);
  }
  // The notify flag is cleared before the application is called, so one packet reports its PING
  // once. The user data travelled in the packet as an integer and becomes a pointer again here.
  if ((po->flags & ZQC_PO_PING_NOTIFY) && conn->app_proto_cbs.conn_cbs.ping_acked) {
    po->flags &= ~ZQC_PO_PING_NOTIFY;
    conn->app_proto_cbs.conn_cbs.ping_acked(conn, &conn->scid_set.current,
                                            reinterpret_cast<void*>(po->ping_user_data),
                                            conn->user_data, conn->proto_data);
  }
}

void sc_dgram_acked(void* u, zqc_packet_out_t* po) {
  zqc_datagram_notify_ack(&path_of(u)->parent_conn->dgram_conn, po);
}

int sc_dgram_lost(void* u, zqc_packet_out_t* po) {
  return zqc_datagram_notify_loss(&path_of(u)->parent_conn->dgram_conn, po);
}

// Lost packets are offered for reinjection only while multipath is in use.
bool sc_reinject_lost(void* u, zqc_packet_out_t* po) {
  zqc_conn_t* conn = path_of(u)->parent_conn;
  if (!conn->enable_multipath) return false;
  uint32_t mode = conn->conn_settings.mp_enable_reinjection & ZQC_REINJ_UNACK_BEFORE_SCHED;
  if (!zqc_conn_can_reinject(conn, po, mode) || zqc_conn_try_reinject_packet(conn, po) != 0)
    return false;
  ZQC_LOG_DBG(&conn->log, "|MP|REINJ|reinject lost packets|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|",
              po->pkt_num, po->used_size, zqc_pkt_type_2_str(po->pkt_type),
              zqc_frame_type_2_str(po->frame_types));
  return true;
}

void sc_reinjected(void* u) { zqc_conn_flush_reinjected_packets(path_of(u)->parent_conn); }

// ---- packet rewriting ----

// Adjusts every recorded position of a packet after its header changed size.
void shift_positions(zqc_packet_out_t* po, ptrdiff_t delta) {
  // ppktno, payload and padding_start are pointers into the buffer while the frame positions are
  // offsets from its start, but the same delta corrects both kinds. ack_offset is adjusted only
  // when the packet holds an ACK frame, as it has no meaning otherwise.
  po->ppktno += delta;
  po->payload += delta;
  if (po->padding_start) po->padding_start += delta;
  if (po->frame_types & ZQC_FRAME_MASK_ACKS) po->ack_offset = uint32_t(po->ack_offset + delta);
  for (uint32_t i = 0; i < po->stream_frame_count; ++i) {
    // An offset of 0 means no position was recorded; a frame cannot really start there because the
    // header does. When the header grows from 40 to 44 bytes, a type_offset of 52 becomes 56,
    // while a 0 stays 0.
    if (po->stream_frames[i].type_offset)
      po->stream_frames[i].type_offset = uint32_t(po->stream_frames[i].type_offset + delta);
    if (po->stream_frames[i].len_offset)
      po->stream_frames[i].len_offset = uint32_t(po->stream_frames[i].len_offset + delta);
  }
}

// Long header: the destination cid becomes `dcid`, moving the rest when its
// length differs. 0, or -600 when the packet has no room.
int rewrite_long_dcid(zqc_packet_out_t* po, const zqc_cid_t* dcid) {
  // A long header starts with one byte of flags and four of version, so the destination id's
  // length is at offset 5 and the id itself at offset 6. An id of equal length is replaced in
  // place and no position moves.
  uint8_t old_len = po->buf[5];
  if (old_len == dcid->cid_len) {
    memcpy(po->buf + 6, dcid->cid_buf, old_len);
    return 0;
  }
  // The difference is signed, and the room check is done in signed 64-bit arithmetic, so a shorter
  // id gives a smaller size instead of wrapping round. When there is no room the packet is left
  // exactly as it was.
  ptrdiff_t delta = ptrdiff_t(dcid->cid_len) - ptrdiff_t(old_len);
  if (int64_t(po->used_size) + delta > int64_t(po->buf_cap)) return ZQC_ENOBUF;
  uint8_t* tail = po->buf + 6 + old_len;
  size_t tail_len = size_t(po->buf + po->used_size - tail);
  // The tail has to move before the new id is written, or a longer id would overwrite its first
  // bytes. Going from 8 to 12 bytes, the tail moves from offset 14 to 18 and the id then fills 6
  // to 17. The two ranges overlap, which is why this is memmove and not memcpy.
  memmove(tail + delta, tail, tail_len);
  po->buf[5] = dcid->cid_len;
  memcpy(po->buf + 6, dcid->cid_buf, dcid->cid_len);
  po->used_size = uint32_t(po->used_size + delta);
  // The space open to frames grows along with a longer id, so the packet does not lose payload
  // room to its header, but it stays ZQC_PACKET_OUT_EXTRA below the real capacity. A shorter id
  // leaves buf_size as it is.
  po->buf_size = uint32_t(std::min<uint64_t>(po->buf_size + std::max<ptrdiff_t>(delta, 0),
                                             po->buf_cap - ZQC_PACKET_OUT_EXTRA));
  shift_positions(po, delta);
  return 0;
}

// A 0-RTT packet written before 1-RTT keys: becomes a short-header packet.
int convert_0rtt_to_1rtt(zqc_conn_t* conn, zqc_packet_out_t* po) {
  const zqc_cid_t& dcid = conn->dcid_set.current;
  // A short header is one byte of flags, the id without a length, and a packet number written here
  // in 4 bytes: 13 bytes for an 8-byte id. The long header being replaced also holds the version,
  // the source id, two id lengths and the Length field, so the frames normally move towards the
  // start.
  size_t new_hdr = 1 + dcid.cid_len + 4;
  size_t old_hdr = size_t(po->payload - po->buf);
  // The conversion relies on the new header being no longer than the old one, so that the moved
  // frames end no later than before and need no capacity check. A packet that breaks this is an
  // internal error of the connection, not something to skip.
  if (old_hdr < new_hdr) {
    ZQC_LOG_ERR(&conn->log, "|fatal|long_header_is_shorter_than_short_header|");
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, "local error");
    return ZQC_EPARAM;
  }
  if ((po->frame_types & ZQC_FRAME_MASK_ACKS) && po->ack_offset < old_hdr) {
    ZQC_LOG_ERR(&conn->log, "|fatal|wrong_ack_frame_offset|");
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, "local error");
    return ZQC_EPARAM;
  }
  ptrdiff_t delta = ptrdiff_t(new_hdr) - ptrdiff_t(old_hdr);
  size_t body = po->used_size - old_hdr;
  memmove(po->buf + new_hdr, po->payload, body);
  // In the first byte, 0x40 is the fixed bit, 0x20 the spin bit, bit 2 the key phase, and the low
  // two bits give the packet number length minus one, here 3 for 4 bytes. Phase 0 gives 0x63 and
  // phase 1 gives 0x67.
  po->buf[0] = uint8_t(0x40 | 0x20 | ((conn->key_update_ctx.cur_out_key_phase & 1) << 2) | 3);
  memcpy(po->buf + 1, dcid.cid_buf, dcid.cid_len);
  po->used_size = uint32_t(new_hdr + body);
  shift_positions(po, delta);
  // Both pointers were shifted already, but they are set again from the new header's layout, so
  // the result does not depend on how many bytes the old packet number took.
  po->ppktno = po->buf + 1 + dcid.cid_len;
  po->payload = po->ppktno + 4;
  po->pkt_type = ZQC_PTYPE_SHORT_HEADER;
  po->pns = ZQC_PNS_APP_DATA;
  ZQC_LOG_DBG(&conn->log, "|0RTT to 1RTT|conn:%p|type:%d|pkt_num:%ui|pns:%d|frame:%s|",
              static_cast<void*>(conn), int(po->pkt_type), po->pkt_num, int(po->pns),
              zqc_frame_type_2_str(po->frame_types));
  return 0;
}

// Following RFC 9000, a client pads each datagram that carries an Initial, while a server does so
// only when the Initial is ack-eliciting; a server Initial holding just an ACK stays small.
// Outside Initials, path probes and PMTU probes are padded, because their size is what is being
// tested.
bool needs_padding(const zqc_conn_t* conn, const zqc_packet_out_t* po) {
  if (po->pkt_type == ZQC_PTYPE_INIT)
    return conn->conn_type == ZQC_CONN_TYPE_CLIENT || zqc_frames_ack_eliciting(po->frame_types);
  return (po->frame_types & ZQC_FRAME_MASK_PATH_PROBE) || (po->flags & ZQC_PO_PMTUD_PROBE);
}

// Keeps a short history of sent packets, where the newest entry overwrites the oldest after
// ZQC_CONN_RING_SIZE packets; snd_pkt_cnt goes on counting. Times are milliseconds since the
// connection was created, taken from a microsecond clock, and read 0 if the clock has not passed
// the creation time.
void sent_ring(zqc_conn_t* conn, const zqc_packet_out_t* po, uint32_t size) {
  zqc_sent_ring_entry_t& e = conn->sent_ring[conn->sent_ring_index];
  e.pkt_type = po->pkt_type;
  e.size = size;
  e.frame_types = po->frame_types;
  e.pkt_num = po->pkt_num;
  uint64_t now = zqc_monotonic_now();
  e.time_ms = now > conn->conn_create_time ? (now - conn->conn_create_time) / 1000 : 0;
  conn->sent_ring_index = (conn->sent_ring_index + 1) % ZQC_CONN_RING_SIZE;
  ++conn->snd_pkt_cnt;
}

// A packet that must not go out (acknowledged, or its keys are gone).
bool drop_if_done(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  // A retransmitted or reinjected copy has its original in origin, and an ACK for the original
  // makes the copy pointless too. Checking just before sending catches ACKs that arrived while the
  // packet waited in its queue or path buffer.
  bool done = (po->flags & ZQC_PO_ACKED) || (po->origin && (po->origin->flags & ZQC_PO_ACKED));
  if (!done && zqc_has_packet_number(po->pkt_type)) {
    uint32_t level = zqc_packet_type_to_encrypt_level(po->pkt_type);
    // A 0-RTT packet that can still become a 1-RTT packet is exempt from the key check: it will be
    // protected with the 1-RTT key, so it must not be thrown away when the 0-RTT key is no longer
    // there.
    bool convertible = po->pkt_type == ZQC_PTYPE_0RTT &&
                       (conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT);
    done = !convertible && !zqc_tls_is_key_ready(conn->tls, level, ZQC_KEY_TYPE_WRITE);
  }
  if (!done) return false;
  ZQC_LOG_DBG(&conn->log, "|path:%ui|canceled_bytes:%ud|reinj:%d|", path->path_id, po->used_size,
              0);
  // The packet leaves the path buffer before it is released or freed. It has a single list link,
  // used by the queues and the path buffers alike, so it must be off one list before it can go
  // onto another.
  zqc_path_send_buffer_remove(path, po);
  // A copy gives up its hold on the original, which goes too once it is
  // acknowledged and no other copy refers to it.
  if (po->origin)
    zqc_send_queue_release_acked(conn->conn_send_queue, po);
  else
    zqc_send_queue_insert_free(conn->conn_send_queue, po);
  return true;
}

// Moves the packets of a send-queue list into path buffers in list order: a
// packet bound to a live path goes to that path, any other to the path the
// scheduler picks; no path stops the list.
void schedule_list(zqc_conn_t* conn, zqc_list_head_t* list, bool check, uint32_t idx) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, list) {
    zqc_packet_out_t* po = zqc_packet_of(pos);
    zqc_path_t* path = nullptr;
    // Nonzero path_flags mean the packet is bound to the path in path_id, as PTO probes are. The
    // scheduler is not asked for such a packet while its path can still be used, and then neither
    // is the congestion check made at this stage.
    if (po->path_flags) {
      path = zqc_conn_find_path_by_path_id(conn, po->path_id);
      // A packet of a closed path, or of an abandoned one with multipath,
      // goes out on another.
      if (path && (path->path_state >= ZQC_PATH_STATE_CLOSED ||
                   (conn->enable_multipath && path->path_state == ZQC_PATH_STATE_CLOSING)))
        path = nullptr;
      if (path)
        ZQC_LOG_DBG(&conn->log,
                    "|specify|path:%ui|state:%d|frame_type:%s|stream_id:%ui|stream_offset:%ui|",
                    path->path_id, int(path->path_state), zqc_frame_type_2_str(po->frame_types),
                    po->stream_id, po->stream_end_offset);
    }
    if (!path) {
      bool blocked = false;
      path = zqc_conn_scheduler_get_path(conn, po, check, false, &blocked);
      if (blocked) ++conn->cong_blocked_cnt;
      // Packets not reached stay on the send-queue list in their order and are tried again at the
      // next zqc_conn_schedule. Stopping here ends this list alone; the caller still goes through
      // the lists after it.
      if (!path) return;
    }
    zqc_path_send_buffer_append(path, po, idx);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Views and hooks.

zqc_pw_conn_t zqc_conn_writer(zqc_conn_t* conn) {
  zqc_pw_conn_t pw;
  pw.is_server = conn->conn_type == ZQC_CONN_TYPE_SERVER;
  pw.state = &conn->conn_state;
  pw.flags = &conn->conn_flag;
  pw.sndq = conn->conn_send_queue;
  pw.dcid_set = &conn->dcid_set;
  pw.scid_set = &conn->scid_set;
  pw.token = conn->conn_token;
  pw.token_len = &conn->conn_token_len;
  pw.version_index = &conn->version;
  pw.key_phase = &conn->key_update_ctx.cur_out_key_phase;
  pw.ack_needed = &conn->ack_flag;
  pw.local_tp = &conn->local_settings;
  pw.peer_tp = &conn->remote_settings;
  pw.mp_version = conn->conn_settings.multipath_version;
  pw.mp_in_use = conn->enable_multipath != 0;
  pw.sc = &conn->stream_conn;
  pw.next_dgram_id = &conn->dgram_conn.next_dgram_id;
  if (conn->engine && conn->engine->config) {
    pw.reset_token_key = conn->engine->config->reset_token_key;
    pw.reset_token_key_len = conn->engine->config->reset_token_key_len;
  }
  pw.log = &conn->log;
  pw.user = conn;
  pw.can_send_early_data = pw_can_send_early;
  pw.has_write_key = pw_has_write_key;
  pw.generate_cid = pw_generate_cid;
  pw.register_scid = pw_register_scid;
  pw.unregister_scid = pw_unregister_scid;
  pw.make_token = pw_make_token;
  pw.dcid_changed = pw_dcid_changed;
  pw.dcid_retired = pw_dcid_retired;
  return pw;
}

zqc_pw_path_t zqc_path_writer(zqc_path_t* path) {
  zqc_pw_path_t p;
  // The path's state and scid sequence number are copied, so a view kept for long would not follow
  // later changes. The packet number and send controls and the ACK flags are pointers and do
  // follow them.
  p.path_id = path->path_id;
  p.state = path->path_state;
  p.scid_seq = path->path_scid.seq_num;
  p.pn_ctl = path->path_pn_ctl;
  p.send_ctl = path->path_send_ctl;
  p.ack_flags = &path->path_flag;
  p.send_list = nullptr;
  p.requires_binding = false;
  return p;
}

// The writer views of the connection's paths, in list order: how many.
static size_t conn_path_writers(zqc_conn_t* conn, zqc_pw_path_t (&paths)[ZQC_MAX_PATHS]) {
  size_t n = 0;
  // The caller's array holds ZQC_MAX_PATHS entries, so the walk stops there even if the list were
  // longer; paths beyond that would get no ACK written in that call.
  for (zqc_list_head_t* p = conn->conn_paths_list.next; p != &conn->conn_paths_list && n < ZQC_MAX_PATHS;
       p = p->next)
    paths[n++] = zqc_path_writer(ZQC_CONTAINER_OF(p, zqc_path_t, path_list));
  return n;
}

int zqc_conn_write_acks(zqc_conn_t* conn) {
  zqc_pw_path_t paths[ZQC_MAX_PATHS];
  const size_t n = conn_path_writers(conn, paths);
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  return zqc_write_ack_or_mp_ack_to_packets(&pw, paths, n);
}

int zqc_conn_write_pending_acks(zqc_conn_t* conn) {
  zqc_pw_path_t paths[ZQC_MAX_PATHS];
  const size_t n = conn_path_writers(conn, paths);
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  return zqc_write_pending_acks_to_queued_packets(&pw, paths, n);
}

// Loss-detection expiry: time-threshold losses, or PTO probes of a space.
static void loss_detection_timeout(uint32_t, uint64_t now, void* user_data) {
  zqc_path_t* path = path_of(user_data);
  zqc_conn_t* conn = path->parent_conn;
  // A connection that is closing or closed neither declares losses nor probes, so a timer that
  // fires late changes nothing in its send state.
  if (conn->conn_state >= ZQC_CONN_STATE_CLOSING) return;
  uint32_t pns = ZQC_PNS_N;
  zqc_send_ctl_t* ctl = path->path_send_ctl;
  const uint32_t in_flight = uint32_t(ctl->ctl_bytes_in_flight);
  // A result of 1 means the timer ran out as a PTO, and pns then names the packet number space to
  // probe. With other results there is nothing to probe. The bytes in flight were read beforehand
  // because this call may change them and the log should show the value at expiry.
  if (zqc_send_ctl_on_loss_detection_timeout(ctl, conn->conn_send_queue, now, &pns) == 1) {
    ZQC_LOG_DBG(&conn->log, "|send Probe pkts|conn:%p|path:%ui|bytes_in_flight:%ud|", conn,
                path->path_id, in_flight);
    zqc_path_send_one_or_two_ack_elicit_pkts(path, pns);
    ZQC_LOG_DBG(&conn->log, "|zqc_send_ctl_set_loss_detection_timer|PTO|conn:%p|pto_count:%ud",
                conn, ctl->pto_count);
  }
}

// The user data for both the hooks and the loss-detection timer is the path, not the connection.
// zqc_conn_init_data_path calls this for the paths on the list at that moment; a path added later
// needs its own call, or its timer and hooks stay unset.
void zqc_path_init_send_ctl_conn(zqc_conn_t*, zqc_path_t* path) {
  zqc_send_ctl_conn_t* sc = &path->send_ctl_conn;
  sc->user_data = path;
  sc->has_handshake_keys = sc_has_handshake_keys;
  sc->on_packet_acked = sc_on_packet_acked;
  sc->dgram_acked = sc_dgram_acked;
  sc->dgram_lost = sc_dgram_lost;
  sc->reinject_lost = sc_reinject_lost;
  sc->reinjected = sc_reinjected;
  sc->state_name = sc_state_name;
  if (path->path_send_ctl) {
    zqc_timer_t& t = path->path_send_ctl->timers.timer[ZQC_TIMER_LOSS_DETECTION];
    t.cb = loss_detection_timeout;
    t.user_data = path;
  }
}

void zqc_conn_init_data_path(zqc_conn_t* conn) {
  zqc_stream_conn_ops_t& o = conn->stream_conn.ops;
  o.write_stream = op_write_stream;
  o.write_crypto = op_write_crypto;
  o.write_max_data = op_write_max_data;
  o.write_max_stream_data = op_write_max_stream_data;
  o.write_max_streams = op_write_max_streams;
  o.write_data_blocked = op_write_data_blocked;
  o.write_stream_data_blocked = op_write_stream_data_blocked;
  o.write_streams_blocked = op_write_streams_blocked;
  o.write_reset_stream = op_write_reset_stream;
  o.write_stop_sending = op_write_stop_sending;
  o.drop_stream_packets = op_drop_stream_packets;
  conn->dgram_conn.ops.write_datagram = op_write_datagram;
  zqc_packet_conn_t* pc = &conn->pkt_conn;
  pc->user_data = conn;
  pc->version_check = pc_version_check;
  pc->dcid_check = pc_dcid_check;
  pc->path_of_dcid = pc_path_of_dcid;
  pc->on_retry = pc_on_retry;
  if (conn->conn_send_queue) {
    conn->conn_send_queue->take_out_of_flight = take_out_of_flight;
    conn->conn_send_queue->take_out_of_flight_user_data = conn;
  }
  // The extra test of p covers a list head that has not been initialised and whose next pointer is
  // still null. The send queue is likewise optional at this point and gets its hook only if it
  // exists.
  for (zqc_list_head_t* p = conn->conn_paths_list.next; p && p != &conn->conn_paths_list;
       p = p->next)
    zqc_path_init_send_ctl_conn(conn, ZQC_CONTAINER_OF(p, zqc_path_t, path_list));
}

// ---------------------------------------------------------------------------
// Scheduling and the send passes.

int zqc_conn_schedule(zqc_conn_t* conn) {
  zqc_send_queue_t* q = conn->conn_send_queue;
  const zqc_path_scheduler_ops_t& ops = conn->conn_settings.scheduler_callback;
  uint32_t reinj = conn->conn_settings.mp_enable_reinjection;
  bool mp = conn->enable_multipath != 0;
  if (mp && ops.pass_phase) ops.pass_phase(conn->scheduler, conn, 0, 0);
  // The order of these calls is the order of priority for room on the paths. PTO probes and
  // high-priority packets are placed without a congestion check, as they must leave even when the
  // window is full; lost and new packets are checked.
  schedule_list(conn, &q->pto_probe, false, ZQC_SEND_TYPE_PTO_PROBE);
  schedule_list(conn, &q->lost, true, ZQC_SEND_TYPE_LOST);
  schedule_list(conn, &q->high_pri, false, ZQC_SEND_TYPE_HIGH_PRI);
  int r = 0;
  // In this mode copies of unacknowledged packets are made before new data is scheduled, so they
  // get first call on free paths. The other mode, further down, runs after new data and uses what
  // is left. It is skipped when this first step failed.
  if (reinj & ZQC_REINJ_UNACK_BEFORE_SCHED)
    r = zqc_conn_reinject_unack_packets(conn, ZQC_REINJ_UNACK_BEFORE_SCHED);
  schedule_list(conn, &q->send, true, ZQC_SEND_TYPE_NORMAL);
  if (mp && ops.path_has_room) {
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
      zqc_path_t* path = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
      if (path->path_state == ZQC_PATH_STATE_ACTIVE && !zqc_path_cwnd_full(path))
        ops.path_has_room(conn->scheduler, path, 0, 0);
    }
  }
  if (mp && ops.pass_phase) ops.pass_phase(conn->scheduler, conn, 1, 0);
  if (r == 0 && (reinj & ZQC_REINJ_UNACK_AFTER_SCHED))
    r = zqc_conn_reinject_unack_packets(conn, ZQC_REINJ_UNACK_AFTER_SCHED);
  return r;
}

// The one place where single packets and coalesced datagrams reach the application's callbacks. It
// returns len when the whole datagram was taken and a negative code otherwise; a partial write
// does not count as success. path may be null, and then the connection's peer address and the
// plain callback are used.
ssize_t zqc_send(zqc_conn_t* conn, zqc_path_t* path, const uint8_t* data, size_t len) {
  const sockaddr* peer;
  socklen_t peer_len;
  if (path && path->peer_addrlen) {
    peer = reinterpret_cast<const sockaddr*>(path->peer_addr);
    peer_len = path->peer_addrlen;
  } else {
    peer = reinterpret_cast<const sockaddr*>(conn->peer_addr);
    peer_len = conn->peer_addrlen;
  }
  // An installed filter takes the place of the socket callbacks. Whatever it returns, as long as
  // it is not negative, is reported as the full length, so the caller's comparison with len holds.
  // A filter error does not close the connection.
  if (conn->pkt_filter_cb) {
    ssize_t r = conn->pkt_filter_cb(data, len, peer, peer_len, conn->pkt_filter_cb_user_data);
    if (r < 0) {
      ZQC_LOG_ERR(&conn->log, "|pkt_filter_cb error|conn:%p|size:%ud|sent:%z|",
                  static_cast<void*>(conn), uint32_t(len), int64_t(r));
      return ZQC_EPKT_FILTER;
    }
    return ssize_t(len);
  }
  const zqc_transport_callbacks_t& cb = conn->transport_cbs;
  ssize_t r;
  // The callback that takes a path id is preferred whenever there is a path. If neither callback
  // is set, r becomes -1 and is handled like a fatal socket error, which ends the connection.
  bool ex = cb.write_socket_ex && path;
  if (ex)
    r = cb.write_socket_ex(path->path_id, data, len, peer, peer_len, conn->user_data);
  else if (cb.write_socket)
    r = cb.write_socket(data, len, peer, peer_len, conn->user_data);
  else
    r = -1;
  if (r == ssize_t(len)) return r;
  ZQC_LOG_ERR(&conn->log, "|write_socket error|conn:%p|size:%ud|sent:%z|",
              static_cast<void*>(conn), uint32_t(len), int64_t(r));
  // Only -1 is treated as a broken socket. Another negative value or a short count is returned as
  // ZQC_ESOCKET with the connection left open, so the caller can try again later.
  if (r != -1) return ZQC_ESOCKET;
  // With the path-aware callback a broken socket concerns one path: it is marked failed first, and
  // the connection is closed only if zqc_conn_should_close then agrees. With the plain callback
  // there is no other socket to turn to, so the connection closes at once.
  if (ex) {
    path->socket_failed = 1;
    if (!zqc_conn_should_close(conn, path)) return ZQC_ESOCKET;
  }
  ZQC_LOG_ERR(&conn->log, "|conn:%p|socket exception, close connection|", static_cast<void*>(conn));
  conn->conn_state = ZQC_CONN_STATE_CLOSED;
  return ZQC_ESOCKET;
}

// Before protection, first half: dcid for the path and 0-RTT conversion.
static int prepare_packet_for_path(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  const zqc_cid_t* dcid = conn->enable_multipath ? &path->path_dcid : &conn->dcid_set.current;
  // The conversion comes first because it changes pkt_type, which the test below reads: a
  // converted packet must then have its id updated as a short header and not as a long one.
  if (po->pkt_type == ZQC_PTYPE_0RTT && (conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT)) {
    int r = convert_0rtt_to_1rtt(conn, po);
    if (r) return r;
  }
  if (po->pkt_type == ZQC_PTYPE_SHORT_HEADER) {
    zqc_short_packet_update_dcid(po, dcid);
  } else if (zqc_has_packet_number(po->pkt_type) && po->used_size > 6) {
    rewrite_long_dcid(po, dcid);
  }
  return 0;
}

// Second half: packet number, Length, key phase and marks.
static void complete_packet_for_path(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  zqc_pn_ctl_t* pn = path->path_pn_ctl;
  // The number is read here but the counter is not advanced; the senders do that. Two packets of
  // one space finished before the counter moves would get the same number, which is why a
  // coalesced datagram takes each space once and the batch pass counts up right after encryption.
  po->pkt_num = pn->next_pkt_num[po->pns];
  zqc_write_packet_number(po->ppktno, po->pkt_num, ZQC_PN_LEN_CODE_4);
  // The Length field covers the packet number and the payload, so it is written after padding and
  // id changes have fixed the size. The key phase is also set this late, since the keys may have
  // been updated while the packet waited in a queue.
  zqc_long_packet_update_length(po);
  if (po->pkt_type == ZQC_PTYPE_SHORT_HEADER)
    zqc_short_packet_update_key_phase(po, conn->key_update_ctx.cur_out_key_phase);
  if (conn->conn_settings.marking_reinjection) zqc_packet_update_reserved_bits(po);
  po->path_id = path->path_id;
}

// Everything before protection: dcid for the path, 0-RTT conversion,
// padding, packet number, Length, key phase and marks.
static int finish_packet_for_path(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  int r = prepare_packet_for_path(conn, path, po);
  if (r) return r;
  // Padding sits between the two halves on purpose: the header must have its final size before the
  // amount is worked out, and the Length written afterwards has to include it.
  if (needs_padding(conn, po)) zqc_gen_padding_frame(po, conn->conn_settings.enable_pmtud != 0);
  complete_packet_for_path(conn, path, po);
  return 0;
}

// The protected packet ends up in the connection's single enc_pkt buffer, which
// zqc_send_packet_with_pn then sends. The two calls therefore belong together, and protecting
// another packet in between would replace the first. An encryption failure closes the connection;
// a failure while preparing the packet returns its own code.
int zqc_enc_packet_with_pn(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  int r = finish_packet_for_path(conn, path, po);
  if (r != 0) return r;
  r = zqc_packet_encrypt(conn, po);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|encrypt packet error|");
    conn->conn_state = ZQC_CONN_STATE_CLOSED;
    return ZQC_EENCRYPT_PKT;
  }
  return 0;
}

// A packet with a number went to the socket.
static void on_packet_left(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po,
                           uint32_t size, uint64_t now) {
  // Shared bookkeeping for the three ways a numbered packet can leave: alone, coalesced or in a
  // batch. The packet is taken out of the path buffer before the send control sees it, because its
  // one list link has to be free for whatever list it goes onto next.
  sent_ring(conn, po, size);
  conn->conn_last_send_time = now;
  if (!conn->first_data_send_time && (po->frame_types & ZQC_FRAME_TYPE_STREAM))
    conn->first_data_send_time = now;
  zqc_conn_increase_unacked_stream_ref(conn, po);
  zqc_path_send_buffer_remove(path, po);
  zqc_send_ctl_on_packet_sent(path->path_send_ctl, path->path_pn_ctl, conn->conn_send_queue, po,
                              now);
}

int zqc_send_packet_with_pn(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  uint64_t now = zqc_monotonic_now();
  ssize_t sent = zqc_send(conn, path, conn->enc_pkt, conn->enc_pkt_len);
  if (sent != ssize_t(conn->enc_pkt_len)) {
    ZQC_LOG_ERR(&conn->log,
                "|write_socket error|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|"
                "frame:%s|now:%ui|",
                static_cast<void*>(conn), path->path_id, po->pkt_num, po->used_size,
                int64_t(sent), zqc_pkt_type_2_str(po->pkt_type),
                zqc_frame_type_2_str(po->frame_types), now);
    // On failure the packet stays in its path buffer and the packet number counter is not
    // advanced. Nothing has been told to the send control yet, so there is no accounting to undo.
    return sent < 0 ? int(sent) : ZQC_ESOCKET;
  }
  ++path->path_pn_ctl->next_pkt_num[po->pns];
  on_packet_left(conn, path, po, uint32_t(sent), now);
  ZQC_LOG_INF(&conn->log,
              "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|"
              "inflight:%ud|now:%ui|stream_id:%ui|stream_offset:%ui|",
              static_cast<void*>(conn), path->path_id, po->pkt_num, po->used_size,
              int64_t(sent), zqc_pkt_type_2_str(po->pkt_type),
              zqc_frame_type_2_str(po->frame_types), path->path_send_ctl->ctl_bytes_in_flight,
              now, po->stream_id, po->stream_end_offset);
  // A packet that is not in flight, for example one holding just an ACK, is not tracked for
  // acknowledgement or loss, so it can be reused at once. This comes last because the log above
  // still reads its fields.
  if (!po->in_flight) zqc_send_queue_insert_free(conn->conn_send_queue, po);
  return 0;
}

// Used for packets such as Version Negotiation, which have no number and no protection: the plain
// buffer is what goes out. They do not reach the send control, so they are neither counted in
// flight nor retransmitted, and are freed as soon as they are sent.
static int send_without_pn(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  ssize_t sent = zqc_send(conn, path, po->buf, po->used_size);
  if (sent != ssize_t(po->used_size)) return sent < 0 ? int(sent) : ZQC_ESOCKET;
  ZQC_LOG_INF(&conn->log, "|<==|conn:%p|size:%ud|sent:%z|pkt_type:%s|", static_cast<void*>(conn),
              po->used_size, int64_t(sent), zqc_pkt_type_2_str(po->pkt_type));
  sent_ring(conn, po, uint32_t(sent));
  zqc_path_send_buffer_remove(path, po);
  zqc_send_queue_insert_free(conn->conn_send_queue, po);
  return 0;
}

// ---------------------------------------------------------------------------
// Coalescing (RFC 9000 §12.2): during one transmit run, packets with numbers
// gather in one datagram while they fit: long-header packets of rising
// levels, each packet number space once, and a short-header packet only
// last. They stay in their path buffers until the datagram leaves. A
// datagram with an Initial that must be padded is padded in its last packet.

namespace {

// Packets join in strictly rising levels and coalesce_level yields 0 to 3, so four slots are
// enough for one datagram.
constexpr uint32_t kMaxCoalesced = 4;

// The packets are borrowed from the path buffers, not owned. A count of 0 marks the datagram as
// empty; path and level are then left over from the last use and must not be relied on.
struct Coalescer {
  zqc_path_t* path = nullptr;
  zqc_packet_out_t* pkts[kMaxCoalesced] = {};
  uint32_t count = 0;
  uint32_t bytes = 0;  // protected size so far
  uint32_t level = 0;  // of the last packet
  bool closed = false;  // a short header went in
};

// The open datagram of the transmit run on this thread (none outside it).
thread_local Coalescer* t_coalescer = nullptr;

uint32_t coalesce_level(const zqc_conn_t* conn, const zqc_packet_out_t* po) {
  switch (po->pkt_type) {
    case ZQC_PTYPE_INIT: return 0;
    // A 0-RTT packet about to be converted counts as a short-header packet. Such a packet has no
    // Length field and runs to the end of the datagram, so it needs the top level, which ends the
    // datagram. Unconverted, it ranks between Initial and Handshake.
    case ZQC_PTYPE_0RTT: return (conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT) ? 3 : 1;
    case ZQC_PTYPE_HSK: return 2;
    default: return 3;
  }
}

// Probes padded to a size of their own always go alone.
bool goes_alone(const zqc_conn_t* conn, const zqc_packet_out_t* po) {
  // Initials are left out although they may need padding too, because theirs is added to the
  // datagram as a whole in flush_coalesced and can sit in a later packet.
  return po->pkt_type != ZQC_PTYPE_INIT && needs_padding(conn, po);
}

// The largest datagram built of several packets: one full packet.
uint32_t coalesce_limit(const zqc_conn_t* conn) {
  // The padding target is a lower bound for the limit, so that a datagram with an Initial can be
  // filled to its required size even when the connection's packet size is smaller. One tag is
  // added because the sizes compared with it include protection.
  uint64_t size = std::max<uint64_t>(conn->conn_send_queue->packet_size,
                                     ZQC_PMTUD_PADDING_TARGET_DEFAULT);
  return uint32_t(size + ZQC_CRYPTO_TAG_LEN);
}

bool can_join(const zqc_conn_t* conn, const Coalescer& c, const zqc_path_t* path,
              const zqc_packet_out_t* po) {
  if (c.count == 0 || c.count == kMaxCoalesced || c.path != path || c.closed) return false;
  // The level must rise strictly. After a Handshake packet (2) a short-header packet (3) may join,
  // but an Initial (0) or a second Handshake packet may not, and the open datagram is sent before
  // them.
  if (coalesce_level(conn, po) <= c.level || goes_alone(conn, po)) return false;
  // Levels alone do not keep the spaces apart: 0-RTT and 1-RTT packets have different levels but
  // share the application data space. Together they would both be given the same next packet
  // number.
  for (uint32_t i = 0; i < c.count; ++i)
    if (c.pkts[i]->pns == po->pns) return false;
  return c.bytes + po->used_size + ZQC_CRYPTO_TAG_LEN <= coalesce_limit(conn);
}

void pad_by(zqc_packet_out_t* po, uint32_t add) {
  // The amount is cut to the room left in the packet's buffer, so the datagram can come out
  // smaller than asked for. Zero bytes are PADDING frames in QUIC, and padding_start keeps
  // pointing at the first of them when the packet was padded before.
  if (po->used_size + add > po->buf_cap) add = uint32_t(po->buf_cap - po->used_size);
  if (add == 0) return;
  memset(po->buf + po->used_size, 0, add);
  if (!po->padding_start) po->padding_start = po->buf + po->used_size;
  po->frame_types |= ZQC_FRAME_TYPE_PADDING;
  po->used_size += add;
}

}  // namespace

// Sends the open datagram; its packets leave their path buffers.
static int flush_coalesced(zqc_conn_t* conn, Coalescer* c) {
  // The datagram is marked empty before anything can fail, so whichever way this returns, the next
  // packet starts a new one. The slots themselves are not cleared and are read through n and
  // c->pkts below.
  if (c->count == 0) return 0;
  zqc_path_t* path = c->path;
  uint32_t n = c->count;
  c->count = 0;
  c->bytes = 0;
  c->closed = false;
  // A lone packet takes the ordinary route, which does its own padding and uses the connection's
  // encryption buffer.
  if (n == 1) {
    zqc_packet_out_t* po = c->pkts[0];
    int r = zqc_enc_packet_with_pn(conn, path, po);
    return r == 0 ? zqc_send_packet_with_pn(conn, path, po) : r;
  }
  // Headers are prepared in a pass of their own, because a different id length or the 0-RTT
  // conversion changes packet sizes and the padding depends on the final total. An error here
  // returns before any packet has been numbered.
  bool pad = false;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    zqc_packet_out_t* po = c->pkts[i];
    int r = prepare_packet_for_path(conn, path, po);
    if (r) return r;
    pad |= po->pkt_type == ZQC_PTYPE_INIT && needs_padding(conn, po);
    total += po->used_size + uint32_t(ZQC_CRYPTO_TAG_LEN);
  }
  // Padding goes into the last packet so that the ones before it keep their size. With packets of
  // 300 and 500 bytes and 16-byte tags the total is 832, and the last packet gets target - 832
  // zero bytes before its Length is written and it is protected.
  uint32_t target = ZQC_PMTUD_PADDING_TARGET_DEFAULT + uint32_t(ZQC_CRYPTO_TAG_LEN);
  if (pad && total < target) pad_by(c->pkts[n - 1], target - total);
  uint8_t dgram[2 * ZQC_CONN_ENC_BUF_SIZE];
  size_t sizes[kMaxCoalesced];
  size_t len = 0;
  for (uint32_t i = 0; i < n; ++i) {
    zqc_packet_out_t* po = c->pkts[i];
    // Each packet is numbered, protected and written directly behind the one before it. The
    // counters move only after the send, which works here because no two packets of the datagram
    // share a space.
    complete_packet_for_path(conn, path, po);
    int r = zqc_packet_encrypt_buf(conn, po, dgram + len, sizeof(dgram) - len, &sizes[i]);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|encrypt packet error|");
      conn->conn_state = ZQC_CONN_STATE_CLOSED;
      return ZQC_EENCRYPT_PKT;
    }
    len += sizes[i];
  }
  uint64_t now = zqc_monotonic_now();
  ssize_t sent = zqc_send(conn, path, dgram, len);
  // The datagram succeeds or fails as a whole. After a failure none of its packets has left its
  // path buffer or advanced a counter, so they can be sent again in a later run.
  if (sent != ssize_t(len)) {
    ZQC_LOG_ERR(&conn->log, "|write_socket error|conn:%p|path:%ui|packets:%ud|size:%uz|sent:%z|",
                static_cast<void*>(conn), path->path_id, n, uint64_t(len), int64_t(sent));
    return sent < 0 ? int(sent) : ZQC_ESOCKET;
  }
  for (uint32_t i = 0; i < n; ++i) {
    zqc_packet_out_t* po = c->pkts[i];
    // From here on the packets are independent: each has its own number and is accounted for with
    // its own protected size, so it can be acknowledged or lost separately even though they shared
    // a datagram.
    ++path->path_pn_ctl->next_pkt_num[po->pns];
    on_packet_left(conn, path, po, uint32_t(sizes[i]), now);
    ZQC_LOG_INF(&conn->log,
                "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|"
                "inflight:%ud|now:%ui|coalesced:%ud/%ud|",
                static_cast<void*>(conn), path->path_id, po->pkt_num, po->used_size,
                int64_t(sizes[i]), zqc_pkt_type_2_str(po->pkt_type),
                zqc_frame_type_2_str(po->frame_types), path->path_send_ctl->ctl_bytes_in_flight,
                now, i + 1, n);
    if (!po->in_flight) zqc_send_queue_insert_free(conn->conn_send_queue, po);
  }
  return 0;
}

// Puts a packet into the open datagram, sending what was there first when
// it cannot join, and the datagram once nothing may follow.
static int coalesce(zqc_conn_t* conn, Coalescer* c, zqc_path_t* path, zqc_packet_out_t* po) {
  // can_join also refuses when the datagram is full, so after this step there is a free slot for
  // the packet. If the flush fails, the packet has not been added and stays in its path buffer.
  if (c->count && !can_join(conn, *c, path, po)) {
    int r = flush_coalesced(conn, c);
    if (r) return r;
  }
  c->path = path;
  c->pkts[c->count++] = po;
  c->bytes += po->used_size + uint32_t(ZQC_CRYPTO_TAG_LEN);
  c->level = coalesce_level(conn, po);
  // A short-header packet or a lone probe completes the datagram, which is then sent at once. An
  // Initial or Handshake packet leaves it open in the hope of a packet of a higher level, until
  // the transmit run flushes it.
  c->closed = c->level == 3 || goes_alone(conn, po);
  return c->closed ? flush_coalesced(conn, c) : 0;
}

int zqc_path_send_packets(zqc_conn_t* conn, zqc_path_t* path, bool check, uint32_t idx) {
  zqc_list_head_t* head = &path->path_schedule_buf[idx];
  zqc_send_ctl_t* ctl = path->path_send_ctl;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, head) {
    zqc_packet_out_t* po = zqc_packet_of(pos);
    if (drop_if_done(conn, path, po)) continue;
    ZQC_LOG_DBG(&conn->log, "|conn:%p|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|",
                static_cast<void*>(conn), po->pkt_num, po->used_size,
                zqc_pkt_type_2_str(po->pkt_type), zqc_frame_type_2_str(po->frame_types));
    if (idx == ZQC_SEND_TYPE_LOST) po->flags |= ZQC_PO_TLP;
    Coalescer* co = t_coalescer;
    // Packets waiting in the open datagram are not yet in the send control's counters, so their
    // bytes are added to both limits below. With 600 bytes pending, a 500-byte packet and a
    // 16-byte tag, the amplification check is asked about 1116 bytes. A datagram for another path
    // does not count.
    uint32_t pending = co && co->count && co->path == path ? co->bytes : 0;
    if (zqc_send_ctl_check_anti_amplification(ctl,
                                              pending + po->used_size + ZQC_CRYPTO_TAG_LEN)) {
      ZQC_LOG_INF(&conn->log,
                  "|blocked by anti amplification limit|total_sent:%ui|3*total_recv:%ui|",
                  ctl->bytes_sent, uint64_t(ctl->conn->amplification_factor) * ctl->bytes_recv);
      // Being blocked is not an error. This packet and those behind it stay in the path buffer,
      // and because the result is 0 the caller goes on to the next kind of packet.
      return 0;
    }
    // Only packets whose frames count as in flight are held back by the congestion window. An
    // ACK-only packet passes even when the window is full, as holding it back would stall the
    // peer.
    if (check && zqc_frames_in_flight(po->frame_types) &&
        !zqc_send_ctl_can_send(ctl, po, pending)) {
      ++conn->cong_blocked_cnt;
      return 0;
    }
    int r;
    if (!zqc_has_packet_number(po->pkt_type)) {
      // A packet without a number cannot share a datagram, so what has been gathered leaves first.
      // That keeps the packets in the order in which they were scheduled.
      r = co ? flush_coalesced(conn, co) : 0;
      if (r == 0) r = send_without_pn(conn, path, po);
    } else if (co) {
      r = coalesce(conn, co, path, po);
    } else {
      r = zqc_enc_packet_with_pn(conn, path, po);
      if (r == 0) r = zqc_send_packet_with_pn(conn, path, po);
    }
    if (r != 0) {
      zqc_path_send_buffer_clear(conn, path, nullptr, idx);
      return r;
    }
    if (po->frame_types & ZQC_FRAME_TYPE_DATAGRAM)
      ZQC_LOG_DBG(&conn->log, "|dgram_id:%ui|", po->dgram_id);
  }
  return 0;
}

// Batch pass: up to 32 finished packets handed to write_socket_mmsg at
// once, repeated while batches come out full. Packet numbers are taken at
// encryption.
int zqc_path_send_burst_packets(zqc_conn_t* conn, zqc_path_t* path, bool check, uint32_t idx) {
  constexpr size_t kBatch = 32, kSlot = 1500;
  // The slots take 32 times 1500 bytes, 48,000 in all, too much to put on the stack for each call.
  // The iovecs point into them and the next batch overwrites them, so their contents hold only
  // until the loop comes round again.
  thread_local uint8_t slots[kBatch][kSlot];
  zqc_list_head_t* head = &path->path_schedule_buf[idx];
  zqc_send_ctl_t* ctl = path->path_send_ctl;
  const zqc_transport_callbacks_t& cb = conn->transport_cbs;
  for (;;) {
    zqc_packet_out_t* pkts[kBatch];
    zqc_iovec_t iov[kBatch];
    size_t n = 0;
    bool stop = false;
    // Protected bytes already placed in this batch. The send control learns of them only after the
    // socket call, so both limits are checked with this sum added; otherwise a whole batch could
    // pass on the room meant for one packet.
    uint32_t scheduled = 0;
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, head) {
      if (n == kBatch) break;
      zqc_packet_out_t* po = zqc_packet_of(pos);
      if (drop_if_done(conn, path, po)) continue;
      if (zqc_has_packet_number(po->pkt_type)) {
        if (idx == ZQC_SEND_TYPE_LOST) po->flags |= ZQC_PO_TLP;
        if (zqc_send_ctl_check_anti_amplification(ctl, scheduled + po->used_size +
                                                           ZQC_CRYPTO_TAG_LEN)) {
          ZQC_LOG_INF(&conn->log,
                      "|blocked by anti amplification limit|total_sent:%ui|3*total_recv:%ui|",
                      ctl->bytes_sent, uint64_t(ctl->conn->amplification_factor) * ctl->bytes_recv);
          stop = true;
          break;
        }
        if (check && zqc_frames_in_flight(po->frame_types) &&
            !zqc_send_ctl_can_send(ctl, po, scheduled)) {
          ++conn->cong_blocked_cnt;
          stop = true;
          break;
        }
        size_t len = 0;
        int r = finish_packet_for_path(conn, path, po);
        if (r == 0) r = zqc_packet_encrypt_buf(conn, po, slots[n], kSlot, &len);
        if (r != 0) {
          ZQC_LOG_ERR(&conn->log, "|encrypt packet error|");
          conn->conn_state = ZQC_CONN_STATE_CLOSED;
          zqc_path_send_buffer_clear(conn, path, nullptr, idx);
          return ZQC_EENCRYPT_PKT;
        }
        // A batch may hold many packets of one space, so the counter has to move here and not
        // after the send. Numbers of packets that the socket then refuses are simply left out,
        // which QUIC permits; those packets are numbered afresh the next time.
        ++path->path_pn_ctl->next_pkt_num[po->pns];
        po->sent_time = zqc_monotonic_now();
        iov[n] = {slots[n], len};
        scheduled += uint32_t(len);
      } else {
        size_t len = std::min<size_t>(po->used_size, kSlot);
        memcpy(slots[n], po->buf, len);
        iov[n] = {slots[n], len};
      }
      pkts[n++] = po;
    }
    if (n == 0) return 0;
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(path->peer_addrlen ? path->peer_addr
                                                                                : conn->peer_addr);
    socklen_t peer_len = path->peer_addrlen ? path->peer_addrlen : conn->peer_addrlen;
    // The path-aware callback comes first, then the plain one; with neither the result is -1. As
    // in zqc_send, -1 closes the connection, while another negative value only fails this pass.
    ssize_t r = cb.write_socket_mmsg_ex
                    ? cb.write_socket_mmsg_ex(path->path_id, iov, unsigned(n), peer, peer_len,
                                              conn->user_data)
                    : cb.write_socket_mmsg ? cb.write_socket_mmsg(iov, unsigned(n), peer, peer_len,
                                                                   conn->user_data)
                                           : -1;
    if (r < 0) {
      ZQC_LOG_ERR(&conn->log, "|error send mmsg|");
      if (r == -1) {
        ZQC_LOG_ERR(&conn->log, "|conn:%p|socket exception, close connection|",
                    static_cast<void*>(conn));
        conn->conn_state = ZQC_CONN_STATE_CLOSED;
      }
      zqc_path_send_buffer_clear(conn, path, nullptr, idx);
      return ZQC_ESOCKET;
    }
    // The callback returns the number of datagrams it took. It is capped at n so that a larger
    // answer cannot lead the loop below past the packets of this batch.
    size_t sent = std::min(size_t(r), n);
    if (sent < n)
      ZQC_LOG_ERR(&conn->log, "|error send msg|sent:%ui||cnt:%d|", uint64_t(sent), int(n));
    uint64_t now = zqc_monotonic_now();
    for (size_t i = 0; i < sent; ++i) {
      zqc_packet_out_t* po = pkts[i];
      if (zqc_has_packet_number(po->pkt_type)) {
        on_packet_left(conn, path, po, uint32_t(iov[i].len), now);
        ZQC_LOG_INF(&conn->log,
                    "|<==|conn:%p|path:%ui|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|"
                    "inflight:%ud|now:%ui|",
                    static_cast<void*>(conn), path->path_id, po->pkt_num, po->used_size,
                    int64_t(iov[i].len), zqc_pkt_type_2_str(po->pkt_type),
                    zqc_frame_type_2_str(po->frame_types), ctl->ctl_bytes_in_flight, now);
        if (!po->in_flight) zqc_send_queue_insert_free(conn->conn_send_queue, po);
      } else {
        ZQC_LOG_INF(&conn->log, "|<==|conn:%p|size:%ud|sent:%z|pkt_type:%s|",
                    static_cast<void*>(conn), po->used_size, int64_t(iov[i].len),
                    zqc_pkt_type_2_str(po->pkt_type));
        sent_ring(conn, po, uint32_t(iov[i].len));
        zqc_path_send_buffer_remove(path, po);
        zqc_send_queue_insert_free(conn->conn_send_queue, po);
      }
    }
    // Only the first `sent` packets were accounted for and removed. The others are still in the
    // path buffer, unprotected, since encryption wrote to the slots and not to the packet's own
    // buffer.
    if (sent < n) return ZQC_ESOCKET;  // the rest goes in a later tick
    // A batch that is not full means the list has been used up. With 70 packets waiting and no
    // limit reached, the loop sends 32, 32 and 6 and returns here after the third round.
    if (stop || n < kBatch) return 0;
  }
}

namespace {

// Opens a datagram for coalescing for one transmit run (not in batch mode);
// what is still in it at the end of the run leaves then.
class CoalescingRun {
 public:
  // The previous pointer is saved so that a run started inside another, for instance from a write
  // callback, neither loses the outer datagram nor adds to it. With coalescing off the pointer is
  // null, and zqc_path_send_packets then sends each packet by itself.
  CoalescingRun(zqc_conn_t* conn, bool on) : conn_(conn), saved_(t_coalescer) {
    t_coalescer = on ? &open_ : nullptr;
  }
  // This covers the early returns of the transmit function and the packets of its last pass. On a
  // closed connection nothing more is sent, but the outer run's datagram is still put back.
  ~CoalescingRun() {
    if (t_coalescer == &open_ && conn_->conn_state != ZQC_CONN_STATE_CLOSED) Flush();
    t_coalescer = saved_;
  }
  Coalescer* open() { return t_coalescer == &open_ ? &open_ : nullptr; }
  // After a failed send the packets stay in their path buffers.
  void Flush() {
    if (flush_coalesced(conn_, &open_) != 0) open_.count = 0;
  }

 private:
  zqc_conn_t* conn_;
  Coalescer open_;
  Coalescer* saved_;
};

}  // namespace

void zqc_conn_transmit_pkts(zqc_conn_t* conn) {
  if (conn->conn_state == ZQC_CONN_STATE_CLOSED) return;
  // Until the handshake is confirmed packets of several levels share
  // datagrams (one at a time through write_socket); batches come after.
  bool confirmed = conn->conn_flag & ZQC_CONN_FLAG_HSK_CONFIRMED;
  // Batches wait for the confirmed handshake because they cannot coalesce. An application that
  // offers no write_socket has no single-datagram callback of that kind, so it gets batches from
  // the start.
  bool batch = conn->engine && zqc_engine_is_batch_send(conn->engine) &&
               (confirmed || !conn->transport_cbs.write_socket);
  CoalescingRun run(conn, !batch && !confirmed);
  zqc_conn_schedule(conn);
  // The same order and the same checks as in zqc_conn_schedule. The two must agree: a kind placed
  // on a path without a congestion check would otherwise be stopped here, or the reverse. The
  // window is checked a second time because sending the earlier kinds has used part of it.
  static const struct {
    uint32_t idx;
    bool check;
  } kPasses[] = {{ZQC_SEND_TYPE_PTO_PROBE, false},
                 {ZQC_SEND_TYPE_LOST, true},
                 {ZQC_SEND_TYPE_HIGH_PRI, false},
                 {ZQC_SEND_TYPE_NORMAL, true}};
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* path = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (path->path_state >= ZQC_PATH_STATE_CLOSED) continue;
    for (const auto& pass : kPasses) {
      int r = batch ? zqc_path_send_burst_packets(conn, path, pass.check, pass.idx)
                    : zqc_path_send_packets(conn, path, pass.check, pass.idx);
      // An error ends the passes for this path only, and the other paths still get their turn. If
      // the error also closed the connection, the check after the flush or the final flush itself
      // sees that, and nothing further leaves.
      if (r != 0) break;
      if (conn->conn_state == ZQC_CONN_STATE_CLOSED) return;
    }
    // What the passes left in the open datagram leaves with this path.
    if (run.open()) {
      run.Flush();
      if (conn->conn_state == ZQC_CONN_STATE_CLOSED) return;
    }
  }
  if (!(conn->conn_settings.mp_enable_reinjection & ZQC_REINJ_UNACK_AFTER_SEND)) return;
  // What went out may be copied onto other paths; the copies leave at once.
  if (zqc_conn_reinject_unack_packets(conn, ZQC_REINJ_UNACK_AFTER_SEND) != 0) return;
  // The copies go one at a time even when the passes above used batches. Only two buffers are
  // walked, high priority without the congestion check and normal with it. If a datagram is open
  // for this run, what this loop leaves in it goes out with the run's destructor.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* path = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (path->path_state >= ZQC_PATH_STATE_CLOSED) continue;
    if (zqc_path_send_packets(conn, path, false, ZQC_SEND_TYPE_HIGH_PRI) == 0)
      zqc_path_send_packets(conn, path, true, ZQC_SEND_TYPE_NORMAL);
    if (conn->conn_state == ZQC_CONN_STATE_CLOSED) return;
  }
}

int zqc_conn_continue_send_by_conn(zqc_conn_t* conn) {
  ZQC_LOG_DBG(&conn->log, "|conn:%p|", static_cast<void*>(conn));
  zqc_conn_transmit_pkts(conn);
  zqc_engine_main_logic_internal(conn->engine);
  return 0;
}

int zqc_conn_continue_send(zqc_engine_t* engine, const zqc_cid_t* cid) {
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, cid);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|can not find connection|cid:%s", zqc_scid_str(cid));
    return ZQC_ECONN_NFOUND;
  }
  ZQC_LOG_DBG(&conn->log, "|conn:%p|", static_cast<void*>(conn));
  // Unlike zqc_conn_continue_send_by_conn, this sends nothing itself: the connection is put on the
  // engine's active list and the engine's main logic takes it from there.
  zqc_engine_push_active(engine, conn);
  zqc_engine_main_logic_internal(engine);
  return 0;
}

// ---------------------------------------------------------------------------
// PTO probes and PING.

static int write_space_ping(zqc_conn_t* conn, zqc_path_t* path, uint32_t pns, bool probe) {
  static const uint32_t kTypes[ZQC_PNS_N] = {ZQC_PTYPE_INIT, ZQC_PTYPE_HSK,
                                             ZQC_PTYPE_SHORT_HEADER};
  // The check comes before the space is used as an index into kTypes, which has one packet type
  // per space. A PTO without a valid space therefore gives an error and no PING.
  if (pns >= ZQC_PNS_N) return ZQC_EPARAM;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_packet_out_t* po = zqc_write_new_packet(&pw, kTypes[pns]);
  if (!po) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_new_packet error|");
    return ZQC_ENO_PACKET;
  }
  int n = zqc_gen_ping_frame(po);
  if (n < 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_gen_ping_frame error|");
    zqc_write_give_back(&pw, po);
    return n;
  }
  po->used_size += uint32_t(n);
  // A new packet starts out on the normal send list, where the congestion check could hold it
  // back. It is moved to the probe list, bound to the path whose timer expired, or to the
  // high-priority list, where the scheduler picks the path; neither list is checked against the
  // window.
  zqc_send_queue_remove_send(po);
  if (probe && path) {
    po->path_flags |= ZQC_PATH_BIND_PTO_PROBE;
    po->path_id = path->path_id;
    zqc_list_add_tail(&po->list, &conn->conn_send_queue->pto_probe);
  } else {
    zqc_list_add_tail(&po->list, &conn->conn_send_queue->high_pri);
  }
  return 0;
}

int zqc_conn_gen_ping(zqc_conn_t* conn, uint32_t pns) {
  return write_space_ping(conn, nullptr, pns, false);
}

// Copies a probe candidate to the probe list; with multipath it may first be
// reinjected on another path. True when it was.
static bool send_probe(zqc_conn_t* conn, zqc_path_t* path, zqc_packet_out_t* po) {
  ZQC_LOG_DBG(&conn->log, "|conn:%p|path:%ui|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|conn_state:%s|",
              static_cast<void*>(conn), path->path_id, po->pkt_num, po->used_size,
              zqc_pkt_type_2_str(po->pkt_type), zqc_frame_type_2_str(po->frame_types),
              zqc_conn_state_name(conn->conn_state));
  // The result tells the caller only whether a copy was also queued for another path. The copy for
  // the probing path itself is made in both cases, so a reinjection does not replace the probe.
  bool reinjected = false;
  uint32_t mode = conn->conn_settings.mp_enable_reinjection & ZQC_REINJ_UNACK_BEFORE_SCHED;
  if (conn->enable_multipath && zqc_conn_can_reinject(conn, po, mode) &&
      zqc_conn_try_reinject_packet(conn, po) == 0) {
    reinjected = true;
    ZQC_LOG_DBG(&conn->log, "|MP|REINJ|reinject pto packets|pkt_num:%ui|size:%ud|pkt_type:%s|frame:%s|",
                po->pkt_num, po->used_size, zqc_pkt_type_2_str(po->pkt_type),
                zqc_frame_type_2_str(po->frame_types));
  }
  // The probed packet stays in flight until it is acknowledged or declared
  // lost (RFC 9002 §6.2.4); its copy counts on its own once sent.
  zqc_send_queue_copy_to_probe(conn->conn_send_queue, po, path->path_id);
  po->flags |= ZQC_PO_RETRANS;
  return reinjected;
}

void zqc_path_send_one_or_two_ack_elicit_pkts(zqc_path_t* path, uint32_t pns) {
  zqc_conn_t* conn = path->parent_conn;
  ZQC_LOG_DBG(&conn->log, "|send two ack-eliciting pkts|path:%ui|pns:%d|", path->path_id, int(pns));
  if (pns >= ZQC_PNS_N) return;
  bool dgram_retrans = conn->conn_settings.datagram_redundancy_on != 0;
  bool want_hsk_done = conn->conn_type == ZQC_CONN_TYPE_SERVER &&
                       !(conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE_ACKED);
  // The walk starts at the head of the space's unacknowledged list and stops after two candidates,
  // since a PTO allows up to two ack-eliciting packets. Packets sent on other paths are passed
  // over; their own timers look after them.
  zqc_packet_out_t* picked[2] = {nullptr, nullptr};
  size_t n = 0;
  zqc_list_head_t* head = &conn->conn_send_queue->unacked[pns];
  for (zqc_list_head_t* p = head->next; p != head && n < 2; p = p->next) {
    zqc_packet_out_t* po = zqc_packet_of(p);
    // Packets already declared lost were repaired through the lost list, and
    // data acknowledged in another copy needs no probe.
    if (po->path_id != path->path_id || (po->flags & (ZQC_PO_ACKED | ZQC_PO_LOST)) ||
        (po->origin && (po->origin->flags & ZQC_PO_ACKED)))
      continue;
    bool cand = zqc_frames_need_retrans(po->frame_types) ||
                (dgram_retrans && (po->frame_types & ZQC_FRAME_TYPE_DATAGRAM));
    if (!cand) continue;
    // A server still waiting for HANDSHAKE_DONE's acknowledgement sends it first.
    if (want_hsk_done && (po->frame_types & ZQC_FRAME_TYPE_HANDSHAKE_DONE) && n == 1) {
      // The HANDSHAKE_DONE packet moves to the front and the earlier pick to second place: stream
      // packet A followed by H becomes H, A. The order matters because the second packet is not
      // sent when the first was reinjected.
      picked[1] = picked[0];
      picked[0] = po;
      n = 2;
      break;
    }
    picked[n++] = po;
  }
  // With nothing worth repeating, two PINGs make the peer answer all the same, so that loss
  // detection gets the ACK it is waiting for. Each is bound to this path and sent without regard
  // to the window.
  if (n == 0) {
    for (int i = 0; i < 2; ++i) {
      ZQC_LOG_DBG(&conn->log, "|PING on PTO, cnt: %d|", i + 1);
      write_space_ping(conn, path, pns, true);
    }
    return;
  }
  // Once a probe of the round was reinjected, no further copy is made.
  bool reinjected = send_probe(conn, path, picked[0]);
  // With one candidate the same packet is copied twice, so that the loss of a single probe does
  // not cost another PTO period. With two candidates each is copied once.
  if (!reinjected && n == 1) {
    ZQC_LOG_DBG(&conn->log, "|dup pkt on PTO, pkt_num:%ui|", picked[0]->pkt_num);
    zqc_send_queue_copy_to_probe(conn->conn_send_queue, picked[0], path->path_id);
  } else if (!reinjected) {
    reinjected = send_probe(conn, path, picked[1]);
  }
  if (reinjected) zqc_conn_flush_reinjected_packets(conn);
}

int zqc_conn_send_ping_internal(zqc_conn_t* conn, void* ping_user_data, bool notify) {
  // On a closing connection this reports success although no PING is written, so a caller asking
  // to be notified must not count on the ping_acked callback coming.
  if (conn->conn_state >= ZQC_CONN_STATE_CLOSING) return 0;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  int r = zqc_write_ping_to_packet(&pw, nullptr, reinterpret_cast<uint64_t>(ping_user_data),
                                   notify, nullptr);
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|write ping error|");
  return r;
}

int zqc_conn_send_ping(zqc_engine_t* engine, const zqc_cid_t* cid, void* ping_user_data) {
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, cid);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|can not find connection|cid:%s", zqc_scid_str(cid));
    return ZQC_ECONN_NFOUND;
  }
  int r = zqc_conn_send_ping_internal(conn, ping_user_data, true);
  if (r != 0) return r;
  zqc_engine_push_active(engine, conn);
  zqc_engine_main_logic_internal(engine);
  return 0;
}

// ---------------------------------------------------------------------------
// Version negotiation and Retry.

int zqc_conn_version_check(zqc_conn_t* conn, uint32_t version) {
  uint32_t index = zqc_index_of_version(version);
  // Once a version is settled, a packet with another one is refused and TLS is left alone. Only
  // the first packet reaches the selection below.
  if (conn->version != ZQC_VERSION_INDEX_NONE)
    return index == conn->version ? 0 : ZQC_EILLEGAL;
  const zqc_config_t* cfg = conn->engine->config;
  bool listed = false;
  for (uint32_t i = 0; i < cfg->support_version_count; ++i)
    if (cfg->support_versions[i] == version) listed = true;
  // The version must be both known to this library and listed in the engine's configuration.
  // Failing either leaves conn->version unset, so a later packet may still choose one.
  if (index == ZQC_VERSION_INDEX_NONE || !listed) return ZQC_EILLEGAL;
  conn->version = index;
  // TLS can be set up only now, because Initial keys are derived from a salt that depends on the
  // version and from the client's first destination id. A connection without a TLS object gets
  // ZQC_ESTATE.
  int r = conn->tls ? zqc_tls_init(conn->tls, index, &conn->original_dcid) : ZQC_ESTATE;
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|init tls error|");
    return r;
  }
  return 0;
}

int zqc_conn_send_version_negotiation(zqc_conn_t* conn) {
  zqc_send_queue_t* q = conn->conn_send_queue;
  zqc_packet_out_t* po = zqc_packet_out_get_and_insert_send(q, ZQC_PTYPE_VERSION_NEGOTIATION);
  if (!po) {
    ZQC_LOG_ERR(&conn->log, "|get ZQC_PTYPE_VERSION_NEGOTIATION error|");
    return ZQC_ENO_PACKET;
  }
  const zqc_config_t* cfg = conn->engine->config;
  uint8_t rnd = 0;
  zqc_get_random(conn->engine->rand_generator, &rnd, 1);
  // The ids are handed over from the client's point of view: the packet is addressed to the id the
  // client gave itself and carries the id it first sent to, which is how a client recognises the
  // answer as its own.
  int n = zqc_gen_version_negotiation_packet(po->buf, po->buf_cap, &conn->dcid_set.current,
                                             &conn->original_dcid, cfg->support_versions,
                                             cfg->support_version_count, rnd);
  if (n < 0) {
    zqc_send_queue_insert_free(q, po);
    return ZQC_ENO_PACKET;
  }
  po->used_size = uint32_t(n);
  // With no frame types set, the packet does not count as in flight and the congestion check lets
  // it through. The request flag is cleared only after the packet has been built, so a failure
  // above leaves the request standing.
  po->frame_types = 0;
  conn->conn_flag &= ~ZQC_CONN_FLAG_VERSION_NEGOTIATION;
  zqc_engine_push_active(conn->engine, conn);
  return 0;
}

// The Retry is built on the stack and handed directly to write_socket, past the queues, the path
// and the send control. It is therefore not repeated if it is lost; a client that sends its
// Initial again can trigger another. The original id goes into the integrity tag that the client
// checks.
int zqc_conn_send_retry(zqc_conn_t* conn, const uint8_t* token, size_t len) {
  uint8_t buf[1464];
  int n = zqc_gen_retry_packet(buf, sizeof(buf), &conn->dcid_set.current, &conn->scid_set.current,
                               &conn->original_dcid, token, len,
                               conn->version ? conn->version : ZQC_VERSION_INDEX_V1);
  if (n < 0) return n;
  const sockaddr* peer = reinterpret_cast<const sockaddr*>(conn->peer_addr);
  ssize_t r = conn->transport_cbs.write_socket
                  ? conn->transport_cbs.write_socket(buf, size_t(n), peer, conn->peer_addrlen,
                                                     conn->user_data)
                  : -1;
  if (r != n) return r < 0 ? int(r) : ZQC_ESOCKET;
  ZQC_LOG_INF(&conn->log, "|<==|zqc_conn_send_retry ok|size:%d|", n);
  return 0;
}

// Copies a packet's frames into a new packet of the same type (new header).
static int reassemble_packet(zqc_conn_t* conn, zqc_packet_out_t* src) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_packet_out_t* po = zqc_write_new_packet(&pw, src->pkt_type);
  if (!po) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_new_packet error|");
    return ZQC_ENO_PACKET;
  }
  const uint8_t* from = src->payload;
  // The old padding is left behind, because it was measured for the old header; the rebuilt packet
  // is padded again when it is finished for sending. Without padding the body runs to the end of
  // the used bytes.
  const uint8_t* to = src->padding_start ? src->padding_start : src->buf + src->used_size;
  size_t body = size_t(to - from);
  if (po->used_size + body > po->buf_cap) {
    zqc_write_give_back(&pw, po);
    return ZQC_ENOBUF;
  }
  // Frame offsets are counted from the start of the packet, so they move by the difference in
  // header size. If the old header had 40 bytes and the new one, with a token, has 60, a frame at
  // offset 45 is now at 65.
  ptrdiff_t delta = (po->payload - po->buf) - (src->payload - src->buf);
  memcpy(po->buf + po->used_size, from, body);
  po->used_size += uint32_t(body);
  po->frame_types = src->frame_types & ~ZQC_FRAME_TYPE_PADDING;
  po->stream_frame_count = src->stream_frame_count;
  memcpy(po->stream_frames, src->stream_frames, sizeof(po->stream_frames));
  for (uint32_t i = 0; i < po->stream_frame_count; ++i) {
    if (po->stream_frames[i].type_offset)
      po->stream_frames[i].type_offset = uint32_t(po->stream_frames[i].type_offset + delta);
    if (po->stream_frames[i].len_offset)
      po->stream_frames[i].len_offset = uint32_t(po->stream_frames[i].len_offset + delta);
  }
  po->stream_id = src->stream_id;
  po->stream_end_offset = src->stream_end_offset;
  // The mark lets the loop in zqc_conn_on_recv_retry recognise a packet that already has its new
  // header, and keep it instead of rebuilding it again.
  po->flags |= ZQC_PO_RETRY_REBUILT;
  if (po->frame_types & ZQC_FRAME_TYPE_CRYPTO) zqc_send_queue_move_to_high_pri(conn->conn_send_queue, po);
  ZQC_LOG_DBG(&conn->log, "|pkt_num:%ui|ptype:%d|frames:%s|", po->pkt_num, int(po->pkt_type),
              zqc_frame_type_2_str(po->frame_types));
  return 0;
}

int zqc_conn_on_recv_retry(zqc_conn_t* conn, const zqc_cid_t* retry_scid) {
  conn->conn_flag |= ZQC_CONN_FLAG_RETRY_RECVD;
  // The Retry's token is in the parsers' view: our Initials carry it now.
  zqc_conn_sync_from_packet_view(conn);
  zqc_cid_set_t* set = &conn->dcid_set;
  // Both ids are copied by value before the set is changed, since deleting and inserting rewrites
  // the storage they may be read from. The Retry's id takes sequence number 0, the number of the
  // id used during the handshake.
  zqc_cid_t old = set->current;
  zqc_cid_t cid = *retry_scid;
  cid.seq_num = 0;
  zqc_cid_set_delete_cid(set, &old);
  zqc_cid_set_insert_cid(set, &cid, ZQC_CID_USED, conn->local_settings.active_connection_id_limit);
  zqc_cid_copy(&set->current, &cid);
  zqc_cid_set_current_str(set);
  pw_dcid_changed(conn);
  // Initial keys are derived from the client's destination id, and after a Retry that is the id
  // the server chose. Without new keys the server could not open the rebuilt Initials. The id set
  // is already updated at this point even if this step fails.
  int r = zqc_tls_reset_initial(conn->tls, conn->version, &cid);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_tls_reset_initial error|retry_scid:%s|ret:%d|",
                zqc_scid_str(retry_scid), r);
    return r;
  }
  zqc_send_queue_t* q = conn->conn_send_queue;
  if (conn->conn_initial_path) {
    zqc_path_send_buffers_clear_all(conn, conn->conn_initial_path);
    zqc_send_ctl_reset(conn->conn_initial_path->path_send_ctl, q, zqc_monotonic_now());
  }
  // Everything waiting goes out again under the new cid: Initial CRYPTO
  // and 0-RTT packets are rebuilt, the rest is dropped.
  zqc_list_head_t work;
  // The waiting packets are first moved to a private list, because rebuilding puts new packets on
  // the same queues; emptying those directly would meet the new packets again. The high-priority
  // queue goes first and so keeps its precedence.
  zqc_list_init(&work);
  for (zqc_list_head_t* l : {&q->high_pri, &q->send}) {
    while (!zqc_list_empty(l)) {
      zqc_list_head_t* n = l->next;
      zqc_list_del(n);
      zqc_list_add_tail(n, &work);
    }
  }
  int result = 0;
  while (!zqc_list_empty(&work)) {
    zqc_packet_out_t* po = zqc_packet_of(work.next);
    zqc_list_del(&po->list);
    zqc_list_add_tail(&po->list, &q->send);
    // The packet was put back on the send list just above, so skipping the rest is enough to keep
    // it. The packets that fall through to the end of the loop are freed, rebuilt or not.
    if (po->flags & ZQC_PO_RETRY_REBUILT) continue;
    bool rebuild = (po->pkt_type == ZQC_PTYPE_INIT && (po->frame_types & ZQC_FRAME_TYPE_CRYPTO)) ||
                   po->pkt_type == ZQC_PTYPE_0RTT;
    // After the first failure nothing more is rebuilt, but the loop still runs to its end, so that
    // no packet under the old id remains queued. The error is returned afterwards.
    if (rebuild && !result) {
      int rr = reassemble_packet(conn, po);
      if (rr != 0) {
        ZQC_LOG_ERR(&conn->log, "|zqc_conn_reassemble_packet error|ret:%d|", rr);
        result = ZQC_ENO_PACKET;
      }
    }
    zqc_send_queue_insert_free(q, po);
  }
  if (result) ZQC_LOG_ERR(&conn->log, "|zqc_conn_resend_packets error|ret:%d|", result);
  return result;
}

// ---------------------------------------------------------------------------
// Path challenge on a rebinding address, new connection ids, PMTU probes.

int zqc_conn_send_path_challenge(zqc_conn_t* conn, zqc_path_t* path) {
  if (!conn->transport_cbs.write_socket_ex) {
    ZQC_LOG_WRN(&conn->log, "|write_socket_ex not registered while sending PATH_CHALLENGE");
    return ZQC_ERR;
  }
  // The 8 random bytes are stored on the path before the frame is built, because the peer's
  // PATH_RESPONSE has to be compared with them later. A new challenge replaces the previous one.
  if (zqc_get_random(conn->engine->rand_generator, path->rebinding_challenge, 8) != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_generate_path_challenge_data error|%d|", -1);
    return ZQC_ERR;
  }
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_packet_out_t* po = zqc_write_new_packet(&pw, ZQC_PTYPE_SHORT_HEADER);
  if (!po) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_new_packet error|");
    return ZQC_ENO_PACKET;
  }
  int n = zqc_gen_path_challenge_frame(po, path->rebinding_challenge);
  if (n < 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_gen_path_challenge_frame error|%d|", n);
    zqc_write_give_back(&pw, po);
    return n;
  }
  po->used_size += uint32_t(n);
  po->path_flags |= ZQC_PATH_BIND_PROBE;
  int r = zqc_enc_packet_with_pn(conn, path, po);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_enc_packet_with_pn error|%d|", r);
    zqc_send_queue_insert_free(conn->conn_send_queue, po);
    return r;
  }
  // The challenge goes to the new address being tested, while zqc_send would choose the path's
  // current one. That is why it calls the callback itself, and why a failure here neither marks
  // the path as failed nor closes the connection.
  ssize_t sent = conn->transport_cbs.write_socket_ex(
      path->path_id, conn->enc_pkt, conn->enc_pkt_len,
      reinterpret_cast<const sockaddr*>(path->rebinding_addr), path->rebinding_addrlen,
      conn->user_data);
  uint64_t now = zqc_monotonic_now();
  if (sent != ssize_t(conn->enc_pkt_len)) {
    ZQC_LOG_ERR(&conn->log,
                "|write_socket error|conn:%p|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|"
                "now:%ui|",
                static_cast<void*>(conn), po->pkt_num, po->used_size, int64_t(sent),
                zqc_pkt_type_2_str(po->pkt_type), zqc_frame_type_2_str(po->frame_types), now);
    zqc_send_queue_insert_free(conn->conn_send_queue, po);
    return ZQC_ESOCKET;
  }
  ++path->path_pn_ctl->next_pkt_num[po->pns];
  ZQC_LOG_INF(&conn->log,
              "|<==|conn:%p|pkt_num:%ui|size:%ud|sent:%z|pkt_type:%s|frame:%s|inflight:%ud|now:%ui|",
              static_cast<void*>(conn), po->pkt_num, po->used_size, int64_t(sent),
              zqc_pkt_type_2_str(po->pkt_type), zqc_frame_type_2_str(po->frame_types),
              path->path_send_ctl->ctl_bytes_in_flight, now);
  // The packet was not handed to the send control, so it is neither in flight nor repeated on
  // loss; a lost challenge needs a new call. Its number is spent all the same, which is why the
  // counter was advanced above.
  zqc_send_queue_insert_free(conn->conn_send_queue, po);
  return 0;
}

int zqc_conn_try_add_new_conn_id(zqc_conn_t* conn, uint64_t retire_prior_to) {
  if (!(conn->conn_flag & ZQC_CONN_FLAG_HSK_CONFIRMED)) return 0;
  zqc_cid_set_t* set = &conn->scid_set;
  // A new id is offered only when no spare is left and the total is below the peer's limit. With a
  // limit of 4, two ids in use and none spare, one is sent; with one spare, none. Each call writes
  // at most one.
  if (set->unused_cnt > 0 ||
      set->unused_cnt + set->used_cnt >= conn->remote_settings.active_connection_id_limit)
    return 0;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  int r = zqc_write_new_conn_id_frame_to_packet(&pw, retire_prior_to);
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|zqc_write_new_conn_id_frame_to_packet error|");
  return r;
}

int zqc_conn_ptmud_probing(zqc_conn_t* conn) {
  conn->conn_flag &= ~ZQC_CONN_FLAG_PMTUD_PROBING;
  if (conn->conn_state >= ZQC_CONN_STATE_CLOSING) {
    ZQC_LOG_INF(&conn->log, "|conn closing, cannot send PMTUD probing|");
    return 0;
  }
  if (!(conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT)) return 0;
  // Three sizes drive the search: curr is the confirmed size, conn->max_pkt_out_size the largest
  // still thought possible, and probing_pkt_out_size the one being tried.
  uint64_t curr = conn->conn_settings.max_pkt_out_size;
  // After three unanswered probes the size is taken as too large and the range is halved. From
  // curr 1200 and a failed probe of 1400, the maximum becomes 1399 and the next probe 1299; if
  // that fails too, they become 1298 and 1249. The lower bound curr keeps both from falling below
  // the confirmed size.
  if (conn->probing_cnt >= 3) {
    conn->max_pkt_out_size = std::max(conn->probing_pkt_out_size - 1, curr);
    conn->probing_pkt_out_size = std::max((curr + conn->max_pkt_out_size) / 2, curr);
    conn->probing_cnt = 0;
  }
  // The search ends when less than 10 bytes could still be won. The first comparison has to come
  // first, because the sizes are unsigned and the subtraction would wrap round if the maximum were
  // below curr.
  if (conn->max_pkt_out_size <= curr || conn->max_pkt_out_size - curr <= 9) {
    ZQC_LOG_DBG(&conn->log, "|stop pmtud probing|max:%z|curr:%z|", int64_t(conn->max_pkt_out_size),
                int64_t(curr));
    return 0;
  }
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* path = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (path->path_state != ZQC_PATH_STATE_ACTIVE) continue;
    zqc_pw_path_t pp = zqc_path_writer(path);
    int r = zqc_write_pmtud_ping_to_packet(&pw, &pp, uint32_t(conn->probing_pkt_out_size),
                                           ZQC_PTYPE_SHORT_HEADER);
    if (r != 0) ZQC_LOG_ERR(&conn->log, "|genrate PMTUD ping packet error|ret:%d|", r);
  }
  uint64_t now = zqc_monotonic_now();
  // The wait doubles with each try of one size: one, two and then four intervals for counts 0, 1
  // and 2. After the third wait the count is 3, and the next call lowers the size.
  zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_PMTUD_PROBING,
                now + (conn->conn_settings.pmtud_probing_interval << conn->probing_cnt), now);
  ++conn->probing_cnt;
  return 0;
}

void zqc_conn_pmtud_probe_acked(zqc_conn_t* conn) {
  uint64_t size = UINT64_MAX, bound = 0;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* path = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (path->path_state >= ZQC_PATH_STATE_CLOSING) continue;
    // One packet size serves the whole connection, so the path with the smallest confirmed probe
    // decides, and its upper bound is taken along with it. If one path confirmed 1400 and another
    // nothing yet, the smallest is not above the current size and nothing changes.
    if (path->largest_acked_pmtud_probe < size) {
      size = path->largest_acked_pmtud_probe;
      bound = path->path_max_pkt_out_size;
    }
  }
  uint64_t curr = conn->conn_settings.max_pkt_out_size;
  if (size == UINT64_MAX || size <= curr) return;
  size = std::min<uint64_t>(size, ZQC_MAX_PACKET_SIZE);
  ZQC_LOG_DBG(&conn->log, "|pmtud packet size|old:%ui|new:%ui|bound:%ui|", curr, size, bound);
  // Packets made from now on carry the confirmed size; the ones already
  // queued keep theirs.
  conn->conn_settings.max_pkt_out_size = size;
  // The size is kept in several places: settings, send queue, streams, datagrams and each path's
  // send control. They have to change together, or packets would be filled to one size and checked
  // against another.
  conn->conn_send_queue->packet_size = uint32_t(size);
  conn->stream_conn.packet_size = uint32_t(size);
  conn->dgram_conn.packet_size = uint32_t(size);
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* path = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    path->send_ctl_conn.packet_size = uint32_t(size);
    if (path->curr_pkt_out_size < size) path->curr_pkt_out_size = size;
  }
  // The next search starts at the upper bound noted when the deciding path's probe was
  // acknowledged, and not below the size just confirmed. The old timer is stopped so that it
  // cannot count a try against the new size, and the flag asks for a new round.
  conn->max_pkt_out_size = conn->probing_pkt_out_size = std::max(bound, size);
  conn->probing_cnt = 0;
  zqc_timer_unset(&conn->conn_timer_manager, ZQC_TIMER_PMTUD_PROBING);
  conn->conn_flag |= ZQC_CONN_FLAG_PMTUD_PROBING;
  zqc_datagram_record_mss(&conn->dgram_conn);
}

int zqc_conn_write_buffed_1rtt_packets(zqc_conn_t* conn) {
  if (!(conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT)) return 0;
  zqc_send_queue_t* q = conn->conn_send_queue;
  uint64_t total = 0;
  while (!zqc_list_empty(&q->buffered_1rtt)) {
    zqc_packet_out_t* po = zqc_packet_of(q->buffered_1rtt.next);
    zqc_list_del(&po->list);
    // A parked packet was written earlier, and the current destination id may have changed since,
    // so its header is refreshed before it joins the send queue. Packets move from front to back,
    // which keeps the order in which they were written.
    if (po->flags & ZQC_PO_PARKED_1RTT) {
      zqc_short_packet_update_dcid(po, &conn->dcid_set.current);
      po->flags &= ~ZQC_PO_PARKED_1RTT;
    }
    zqc_list_add_tail(&po->list, &q->send);
    ++total;
  }
  if (total) ZQC_LOG_DBG(&conn->log, "|total:%ui|", total);
  return 0;
}

uint64_t zqc_conn_get_unscheduled_bytes(zqc_conn_t* conn) {
  zqc_send_queue_t* q = conn->conn_send_queue;
  uint64_t queued = 0;
  for (zqc_list_head_t* l : {&q->send, &q->high_pri, &q->lost, &q->pto_probe})
    for (zqc_list_head_t* p = l->next; p != l; p = p->next) ++queued;
  // This is an estimate: each queued packet counts as full size plus 16 bytes, whatever it really
  // holds. With 10 packets queued, a packet size of 1200 and 5000 bytes scheduled, the result is
  // 12160 - 5000 = 7160.
  uint64_t unsent = queued * (uint64_t(q->packet_size) + 16);
  uint64_t sched = 0;
  for (zqc_list_head_t* p = conn->conn_paths_list.next; p != &conn->conn_paths_list; p = p->next)
    sched += ZQC_CONTAINER_OF(p, zqc_path_t, path_list)->path_schedule_bytes;
  // The scheduled bytes come from the path buffers and the others from the queue lists, so the
  // first can exceed the second. The result is then 0, as the unsigned subtraction would give a
  // huge number.
  if (sched > unsent) {
    ZQC_LOG_DBG(&conn->log, "|scheduled_bytes_more_than_unsent_bytes|sched_bytes:%ui|unsent_bytes:%ui|",
                sched, unsent);
    return 0;
  }
  return unsent - sched;
}

void zqc_conn_set_pkt_filter_callback(zqc_conn_t* conn,
                                      ssize_t (*cb)(const uint8_t*, size_t, const struct sockaddr*,
                                                    socklen_t, void*),
                                      void* user_data) {
  conn->pkt_filter_cb = cb;
  conn->pkt_filter_cb_user_data = user_data;
}

void zqc_conn_unset_pkt_filter_callback(zqc_conn_t* conn) {
  conn->pkt_filter_cb = nullptr;
  conn->pkt_filter_cb_user_data = nullptr;
  ZQC_LOG_INF(&conn->log, "|conn unset pkt filter callback, willuse write_socket again");
}

void zqc_conn_update_ack_frequency(zqc_conn_t* conn, uint64_t now) {
  const zqc_transport_params_t& peer = conn->remote_settings;
  // A peer that did not announce min_ack_delay does not understand ACK_FREQUENCY, so nothing may
  // be sent to it. Multipath is left out because the request below is worked out from a single
  // path's window and RTT.
  if (!peer.min_ack_delay || conn->enable_multipath || !zqc_conn_is_handshake_confirmed(conn))
    return;
  zqc_path_t* path = conn->conn_initial_path;
  const zqc_send_ctl_t* ctl = path ? path->path_send_ctl : nullptr;
  if (!ctl) return;
  // A quarter window less one: the initial window of ten packets keeps the
  // default of an ACK every second packet.
  const uint64_t cwnd = zqc_send_ctl_cwnd(ctl);
  // A window of 40 packets gives a quarter of 10 and a threshold of 9; one of 10 packets gives 2
  // and so 1. Below four packets the quarter is 0, and the test in the next statement keeps the
  // subtraction from wrapping round.
  uint64_t quarter = cwnd / ZQC_CC_MSS / 4;
  uint64_t threshold =
      std::clamp<uint64_t>(quarter ? quarter - 1 : 0, 1, ZQC_CONN_ACK_FREQ_MAX_THRESHOLD);
  // The delay: a quarter RTT while the window is what limits the sender, so
  // that a window smaller than the threshold (after a loss) is not starved
  // of ACKs; the peer's own max_ack_delay, which the PTO already allows for,
  // while what waits to go and is in flight fills less than a quarter of it.
  // A sparse flow, a message every few ms, then has its packets acknowledged
  // together or riding on its own packets back, not each alone after a
  // quarter of a loopback RTT. Between the two the last request stands.
  const uint64_t peer_delay = std::max(peer.max_ack_delay * 1000, peer.min_ack_delay);
  // Demand is what is in flight plus what waits in the queue, with each waiting packet counted as
  // a full segment.
  const uint64_t demand = uint64_t(ctl->ctl_bytes_in_flight) +
                          zqc_send_queue_get_unsent_packets_num(conn->conn_send_queue) * ZQC_CC_MSS;
  const bool asked_short = conn->ack_freq_asked && conn->ack_freq_asked_short;
  bool want_short = asked_short;
  // The gap between the two bounds keeps the request from flipping back and forth. With a window
  // of 40000 bytes, demand below 10000 asks for the long delay and demand from 20000 up for the
  // short one; in between want_short keeps the value last asked for.
  if (demand * 4 < cwnd)
    want_short = false;
  else if (demand * 2 >= cwnd)
    want_short = true;
  // Nothing asked yet and a threshold of 1: the peer's default policy is it.
  if (!conn->ack_freq_asked && threshold == 1) return;
  // ack_freq_asked is 0 until the first request, and a threshold is at least 1, so 0 can stand for
  // nothing asked. After that a frame is written only for a real change, and not sooner than one
  // smoothed RTT after the last, so that its effect can show first.
  if (threshold == conn->ack_freq_asked && want_short == asked_short) return;
  if (conn->ack_freq_asked && now < conn->ack_freq_sent_time + ctl->srtt) return;
  zqc_ack_frequency_t f;
  f.seq = conn->ack_freq_next_seq;
  f.threshold = threshold;
  // The quarter RTT is held between the peer's minimum and peer_delay. std::clamp needs its lower
  // bound to be no greater than its upper one, which holds because peer_delay was taken as the
  // maximum of the two.
  f.max_ack_delay_us =
      want_short ? std::clamp<uint64_t>(ctl->srtt / 4, peer.min_ack_delay, peer_delay) : peer_delay;
  f.reordering_threshold = 1;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  if (zqc_write_ack_frequency_to_packet(&pw, &f) != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_ack_frequency_to_packet error|");
    return;
  }
  // The sequence number and the remembered request change only after the frame has been written.
  // If that failed, the next call sees the same difference and tries again with the same number.
  ++conn->ack_freq_next_seq;
  conn->ack_freq_asked = threshold;
  conn->ack_freq_asked_short = want_short;
  conn->ack_freq_sent_time = now;
  ZQC_LOG_DBG(&conn->log, "|ask ACK_FREQUENCY|seq:%ui|threshold:%ui|max_ack_delay_us:%ui|",
              f.seq, f.threshold, f.max_ack_delay_us);
}
