// Packet protection in the connection: the single-packet receive pipeline
// (parse, hold back packets whose keys are missing, remove header
// protection, decode the packet number, follow the peer's key phase,
// decrypt, drop duplicates, process frames) and the protection of finished
// outgoing packets.
//
// Key phases (RFC 9001 §6): the connection's current phase is
// key_update_ctx.cur_out_key_phase. first_recv_pktno is the smallest packet
// number received in the current phase, UINT64_MAX while a phase we
// started has not been answered by the peer (the update is unconfirmed).
#include <cstring>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_engine.h"

namespace {

// QUIC packet numbers stay below 2^62, so this sentinel can't collide with a real one. It also
// compares greater than every packet number, so code that looks for a minimum has to test for it
// first.
constexpr uint64_t kUnconfirmed = UINT64_MAX;

bool key_update_confirmed(const zqc_conn_t* conn) {
  return conn->key_update_ctx.first_recv_pktno != kUnconfirmed;
}

// Gives the path whose receive records apply. Without multipath, or while no path id is set, that
// is the initial path. The result is null when the path id is unknown, so callers check it.
zqc_path_t* recv_path(zqc_conn_t* conn, const zqc_packet_in_t* pi) {
  if (conn->enable_multipath && pi->path_id != UINT64_MAX)
    return zqc_conn_find_path_by_path_id(conn, pi->path_id);
  return conn->conn_initial_path;
}

// A short-header packet to one of our cids that no path uses yet: the first
// packet of a path the peer opens, whose numbers start a space of their own.
bool new_path_packet(const zqc_conn_t* conn, const zqc_packet_in_t* pi) {
  // Test this before calling recv_path, which would map the same packet to the initial path and so
  // compare its number with those of another number space.
  return conn->enable_multipath && pi->path_id == UINT64_MAX &&
         pi->pkt_type == ZQC_PTYPE_SHORT_HEADER;
}

// Relies on the ranges running from highest to lowest, so the walk can stop at the first range
// that lies below pn. With ranges 8-10 and 3-5 and rr_del_from 2, 4 is found, 6 is new because it
// exceeds 5, and 1 counts as received.
bool recv_record_has(const zqc_recv_record_t* rr, uint64_t pn) {
  if (pn < rr->rr_del_from) return true;  // forgotten: too old to process again
  for (uint32_t i = 0;; ++i) {
    const zqc_pktno_range_t* r = zqc_recv_record_range(rr, i);
    if (!r || pn > r->high) return false;
    if (pn >= r->low) return true;
  }
}

// Key update by packet count (RFC 9001 §6.1): once the phase carried more
// packets than the threshold, the peer acknowledged one of them, answered
// the previous update, and the old keys are gone. The packet that crossed
// the threshold kept the old keys.
int maybe_start_key_update(zqc_conn_t* conn) {
  zqc_key_update_ctx_t& ku = conn->key_update_ctx;
  // A threshold of zero turns updates by count off. With a threshold of 100, the 101st packet is
  // the first that can start one.
  if (!ku.pkt_threshold || ku.enc_pkt_cnt <= ku.pkt_threshold) return 0;
  if (!key_update_confirmed(conn)) return 0;
  if (zqc_timer_is_set(&conn->conn_timer_manager, ZQC_TIMER_KEY_UPDATE)) return 0;
  zqc_path_t* path = conn->conn_initial_path;
  if (!path) return 0;
  // UINT64_MAX means nothing was acknowledged yet and needs its own test, as it would pass the
  // comparison with first_sent_pktno. If the phase began at packet 500, an acknowledgement of 499
  // is not enough, while 500 is. Only acknowledgements on the initial path count.
  uint64_t acked = path->path_send_ctl->largest_acked[ZQC_PNS_APP_DATA];
  if (acked == UINT64_MAX || acked < ku.first_sent_pktno) return 0;
  // Argument 0 moves the read keys and 1 the write keys. The phase bookkeeping in
  // zqc_conn_confirm_key_update follows only when both have moved.
  int r = zqc_tls_update_1rtt_keys(conn->tls, 0);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_tls_update_rx_keys error|%d|", r);
    return r;
  }
  r = zqc_tls_update_1rtt_keys(conn->tls, 1);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_tls_update_tx_keys error|%d|", r);
    return r;
  }
  r = zqc_conn_confirm_key_update(conn);
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|zqc_conn_confirm_key_update error|%d|", r);
  return r;
}

}  // namespace

// Picks the number nearest to largest + 1 whose low bits equal truncated. With largest 1000 and 8
// bits, expected is 1001; truncated 5 first gives 773, more than 128 too low, so the result is
// 1029. With largest 1024, truncated 250 gives 1274, which is too high, so the result is 1018.
uint64_t zqc_packet_decode_packet_number(uint64_t largest, uint64_t truncated, uint32_t bits) {
  uint64_t expected = largest + 1;
  uint64_t win = 1ull << bits;
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  // The upper bound keeps the result within the 62-bit packet number range. The test for candidate
  // >= win on the next line prevents wrapping below zero: with largest 0 and 8 bits, truncated 200
  // stays 200.
  if (candidate + hwin <= expected && candidate < (1ull << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// A return of 0 means the header is parsed and the packet can go on. A packet stored for later
// gives ZQC_EPKT_BUFFERED rather than 0, which keeps zqc_packet_process_single from decrypting it
// now.
int zqc_packet_parse_single(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  if (pi->pos >= pi->last) {
    ZQC_LOG_ERR(&conn->log, "|zqc_packet_parse_short_header error:%d|", -1);
    return ZQC_EPACKET;
  }
  uint8_t first = pi->pos[0];
  zqc_conn_sync_packet_view(conn);
  int r;
  if (!(first & 0x80) && (first & 0x40)) {
    r = zqc_packet_parse_short_header(&conn->pkt_conn, pi);
    // Runs before r is tested, so the view is synced back after a failed parse too.
    zqc_conn_sync_from_packet_view(conn);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_packet_parse_short_header error:%d|", r);
      return r;
    }
    if (!(conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE) &&
        !zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_1RTT, ZQC_KEY_TYPE_READ)) {
      ZQC_LOG_WRN(&conn->log, "|delay|buff 1RTT packet before handshake completed|");
      int b = zqc_conn_buff_undecrypt_packet_in(pi, conn, ZQC_ENC_LEV_1RTT);
      return b == 0 ? ZQC_EPKT_BUFFERED : b;
    }
    return 0;
  }
  if (first & 0x80) {
    uint32_t type_bits = (first >> 4) & 3;
    // A zero version marks Version Negotiation, whose type bits carry no meaning, so it skips all
    // key checks below. The length test comes first because the version occupies bytes 1 to 4.
    bool vn = pi->last - pi->pos >= 5 && zqc_get_u32(pi->pos + 1) == 0;
    // Keys that are gone never come back: such packets are dropped, not kept.
    bool hsk_gone = conn->key_discarded & 2;
    bool early_gone = conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE;
    if (!vn && ((type_bits == ZQC_PTYPE_HSK && hsk_gone) ||
                (type_bits == ZQC_PTYPE_0RTT && early_gone &&
                 !zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_0RTT, ZQC_KEY_TYPE_READ)))) {
      // The receive loop treats this code as quiet and uses the packet's own Length to reach the
      // packets behind it.
      ZQC_LOG_DBG(&conn->log, "|drop packet of discarded keys|type:%d|", int(type_bits));
      return ZQC_EUNKNOWN_PKT;
    }
    if (!vn && type_bits == ZQC_PTYPE_0RTT) {
      // Set even when the packet is only kept for later, so the flag tells that 0-RTT arrived, not
      // that it was decrypted.
      conn->conn_flag |= ZQC_CONN_FLAG_HAS_0RTT;
      if (!zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_0RTT, ZQC_KEY_TYPE_READ)) {
        ZQC_LOG_INF(&conn->log, "|delay|buff 0RTT before 0rtt_key_ready|");
        int b = zqc_conn_buff_undecrypt_packet_in(pi, conn, ZQC_ENC_LEV_0RTT);
        return b == 0 ? ZQC_EPKT_BUFFERED : b;
      }
    } else if (!vn && type_bits == ZQC_PTYPE_HSK &&
               !zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_READ)) {
      ZQC_LOG_INF(&conn->log, "|delay|buff HSK before hs_rx_key_ready|");
      int b = zqc_conn_buff_undecrypt_packet_in(pi, conn, ZQC_ENC_LEV_HSK);
      return b == 0 ? ZQC_EPKT_BUFFERED : b;
    }
    // The 0-RTT branch may have changed conn_flag since the sync at the top, so the view is
    // refreshed before the parser uses it.
    zqc_conn_sync_packet_view(conn);
    r = zqc_packet_parse_long_header(&conn->pkt_conn, pi);
    zqc_conn_sync_from_packet_view(conn);
    if (r != 0) ZQC_LOG_ERR(&conn->log, "|zqc_packet_parse_long_header error:%d|", r);
    return r;
  }
  ZQC_LOG_INF(&conn->log, "unknown packet type, first byte[%d], skip all buf, skip length: %d",
              int(first), int(pi->last - pi->pos));
  return ZQC_EUNKNOWN_PKT;
}

// On success pos and last point at the plaintext in decrypt_buf and no longer into the datagram,
// so a caller that needs the packet's end must save it first. pkt_num is already set when payload
// decryption fails, which lets the caller log it.
int zqc_packet_decrypt(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint32_t level = zqc_packet_type_to_encrypt_level(pi->pkt_type);
  bool short_hdr = pi->pkt_type == ZQC_PTYPE_SHORT_HEADER;
  if (pi->pkt_type == ZQC_PTYPE_0RTT && zqc_tls_is_early_data_accepted(conn->tls) != 1) {
    ZQC_LOG_DBG(&conn->log, "|early data not decrypt|");
    return ZQC_EEARLY_DATA;
  }
  // Header protection is removed on a copy: the datagram stays untouched.
  const uint8_t* pkt_end = pi->last;
  size_t hlen = size_t(pi->header_len);
  size_t avail = size_t(pkt_end - pi->buf);
  uint8_t hdr[ZQC_MAX_TOKEN_LEN + 128];
  // The sample starts 4 bytes after the start of the packet number whatever that number's real
  // length, which is still hidden here. A header of 20 bytes and a 16-byte sample make 40 bytes to
  // copy. A shorter packet is clipped, but must hold at least the 4 bytes.
  size_t copy = hlen + 4 + ZQC_HP_SAMPLE_LEN;
  if (copy > avail) copy = avail;
  if (copy > sizeof(hdr) || hlen + 4 > avail) return ZQC_EPACKET;
  memcpy(hdr, pi->buf, copy);
  int r = zqc_tls_decrypt_header(conn->tls, level, short_hdr, hdr, hdr + hlen, hdr + copy);
  if (r != 0) {
    ZQC_LOG_INF(&conn->log, "|remove header protection error|ret:%d|", r);
    return r;
  }
  uint8_t first = hdr[0];
  if (conn->conn_settings.marking_reinjection) {
    // The reserved bits sit at different places in the two header forms. A short-header first byte
    // of 0x50 gives 2, the value that marks a reinjected packet.
    uint32_t reserved = short_hdr ? (first >> 3) & 3 : (first >> 2) & 3;
    if ((short_hdr || pi->pkt_type == ZQC_PTYPE_0RTT) && reserved == 2)
      pi->flags |= ZQC_PKT_IN_FLAG_REINJECTED;
  }
  uint32_t pn_len = (first & 3) + 1;
  uint64_t truncated = 0;
  // The number is big-endian and 1 to 4 bytes long: 0x12 followed by 0x34 becomes 0x1234.
  for (uint32_t i = 0; i < pn_len; ++i) truncated = (truncated << 8) | hdr[hlen + i];
  zqc_path_t* path = new_path_packet(conn, pi) ? nullptr : recv_path(conn, pi);
  if (!path && !new_path_packet(conn, pi)) {
    ZQC_LOG_ERR(&conn->log, "|canno find the path|path_id:%ui|", pi->path_id);
    return ZQC_EMP_PATH_NOT_FOUND;
  }
  const zqc_recv_record_t* rr = path ? &path->path_pn_ctl->recv_record[pi->pns] : nullptr;
  // An empty record decodes against 0, which makes 1 the expected number; a first packet numbered
  // 0 still decodes as 0, because the correction never goes below zero.
  uint64_t largest = rr && zqc_recv_record_range(rr, 0) ? zqc_recv_record_largest(rr) : 0;
  pi->pkt_num = zqc_packet_decode_packet_number(largest, truncated, pn_len * 8);
  ZQC_LOG_DBG(&conn->log, "|largest_pn:%ui|", largest);

  uint32_t phase = short_hdr ? (first >> 2) & 1 : 0;
  zqc_key_update_ctx_t& ku = conn->key_update_ctx;
  bool peer_update = false;
  // The number separates a new update from a late packet of the previous phase. If the current
  // phase began at 500, a packet with the other phase bit numbered 498 is merely reordered, while
  // 620 announces the next phase. Without this test, reordering would advance the keys.
  if (short_hdr && phase != ku.cur_out_key_phase && key_update_confirmed(conn) &&
      pi->pkt_num > ku.first_recv_pktno) {
    // The peer started a key update: next receive keys first.
    r = zqc_tls_update_1rtt_keys(conn->tls, 0);
    if (r != 0) {
      ZQC_LOG_INF(&conn->log, "|zqc_tls_update_rx_keys error|");
      return r;
    }
    peer_update = true;
  }
  uint64_t nonce_path = 0;
  if (conn->enable_multipath && short_hdr) {
    // With multipath the sequence number of the destination cid enters the nonce, matching what
    // the sending side does with its path_dcid. An unknown cid leaves it at 0.
    zqc_cid_t probe = pi->pkt_dcid;
    if (zqc_cid_set_find(&conn->scid_set, &probe)) nonce_path = probe.seq_num;
  }
  // The unprotected header is the associated data.
  size_t aad_len = hlen + pn_len;
  const uint8_t* aad = hdr;
  const uint8_t* payload = pi->buf + aad_len;
  // Cannot wrap: the packet number has at most 4 bytes and the earlier check required 4 bytes
  // after the header. The length includes the authentication tag.
  size_t plen = size_t(pkt_end - payload);
  size_t out_len = 0;
  r = zqc_tls_decrypt_payload(conn->tls, level, pi->pkt_num, phase, nonce_path, aad, aad_len,
                              payload, plen, pi->decrypt_buf, pi->decrypt_buf_cap, &out_len);
  if (r != 0) {
    // A failure during an update gets its own code and log line. zqc_packet_decrypt_single reduces
    // both codes to ZQC_EDECRYPT_FAIL.
    if (key_update_confirmed(conn) && !peer_update) {
      ZQC_LOG_WRN(&conn->log, "|zqc_tls_decrypt_payload error|");
      return r;
    }
    ZQC_LOG_WRN(&conn->log, "|zqc_tls_decrypt_payload error when keyupdate|");
    return ZQC_EKEY_UPDATE_DECRYPT;
  }
  pi->pos = pi->decrypt_buf;
  pi->last = pi->decrypt_buf + out_len;
  pi->decrypt_len = out_len;
  if (short_hdr) {
    if (phase == ku.cur_out_key_phase) {
      // A packet of the current phase: a phase we started is now answered.
      if (ku.first_recv_pktno == kUnconfirmed || pi->pkt_num < ku.first_recv_pktno)
        ku.first_recv_pktno = pi->pkt_num;
    } else if (peer_update) {
      // The write keys move only after the payload was authenticated under the new read keys, so a
      // forged phase bit alone cannot change what we send with.
      r = zqc_tls_update_1rtt_keys(conn->tls, 1);
      if (r != 0) {
        ZQC_LOG_WRN(&conn->log, "|zqc_tls_update_tx_keys error|");
        return r;
      }
      r = zqc_conn_confirm_key_update(conn);
      if (r != 0) {
        ZQC_LOG_WRN(&conn->log, "|zqc_conn_confirm_key_update error|");
        return r;
      }
      ku.first_recv_pktno = pi->pkt_num;
    }
  }
  return 0;
}

int zqc_packet_decrypt_single(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  // Saved because decryption repoints last into the plaintext buffer, while the receive loop needs
  // the packet's end to find the next one.
  const uint8_t* pkt_end = pi->last;
  int r = zqc_packet_decrypt(conn, pi);
  if (r == ZQC_EEARLY_DATA) {
    ZQC_LOG_DBG(&conn->log, "|decrypt early data reject, continue|");
    return ZQC_EUNKNOWN_PKT;
  }
  if (r != 0) {
    ZQC_LOG_WRN(&conn->log, "|decrypt data error, return|%d|pkt_type:%s|pkt_num:%ui|", r,
                zqc_pkt_type_2_str(pi->pkt_type), pi->pkt_num);
    return ZQC_EDECRYPT_FAIL;
  }
  ZQC_LOG_DBG(&conn->log, "|pkt_type:%s|pkt_num:%ui|", zqc_pkt_type_2_str(pi->pkt_type),
              pi->pkt_num);
  // A packet already received is dropped before any of its frames runs.
  zqc_path_t* path = new_path_packet(conn, pi) ? nullptr : recv_path(conn, pi);
  // Checked only after decryption, since the number is not authenticated before that. The record
  // is filled later by zqc_conn_record_single, once the frames have been processed without error.
  if (path && recv_record_has(&path->path_pn_ctl->recv_record[pi->pns], pi->pkt_num)) {
    ZQC_LOG_INF(&conn->log, "|duplicate packet|pkt_type:%s|pkt_num:%ui|",
                zqc_pkt_type_2_str(pi->pkt_type), pi->pkt_num);
    pi->pos = pi->last = pkt_end;
    return ZQC_EDUP_PACKET;
  }
  r = zqc_process_frames(conn, pi);
  pi->pos = pi->last = pkt_end;
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|zqc_process_frames error|%d|", r);
  return r;
}

int zqc_packet_process_single(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  int r = zqc_packet_parse_single(conn, pi);
  // Retry and Version Negotiation have no packet number and no encrypted payload, so parsing is
  // all they need.
  if (r == 0 && pi->pkt_type != ZQC_PTYPE_RETRY &&
      pi->pkt_type != ZQC_PTYPE_VERSION_NEGOTIATION)
    r = zqc_packet_decrypt_single(conn, pi);
  return r;
}

// ---------------------------------------------------------------------------
// Sending.

int zqc_packet_encrypt_buf(zqc_conn_t* conn, zqc_packet_out_t* po, uint8_t* out, size_t cap,
                           size_t* out_len) {
  uint32_t level = zqc_packet_type_to_encrypt_level(po->pkt_type);
  bool short_hdr = po->pkt_type == ZQC_PTYPE_SHORT_HEADER;
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, po->path_id);
  if (!path) {
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, "local error");
    ZQC_LOG_ERR(&conn->log, "|path:%ui|does not exist|", po->path_id);
    return ZQC_EMP_PATH_NOT_FOUND;
  }
  if (!po->payload || !po->ppktno) return ZQC_EPARAM;
  // This header length includes the packet number, unlike header_len on the receiving side, which
  // ends before it.
  size_t hlen = size_t(po->payload - po->buf);
  size_t plen = po->used_size - hlen;
  int tag = zqc_tls_aead_tag_len(conn->tls, level);
  if (tag < 0) {
    zqc_conn_set_error(conn, 0x1ff, "local error");
    ZQC_LOG_ERR(&conn->log, "|packet protection error|pkt_type:%d|pkt_num:%ui",
                int(po->pkt_type), po->pkt_num);
    return tag;
  }
  if (hlen + plen + size_t(tag) > cap) return ZQC_ENOBUF;
  memcpy(out, po->buf, hlen);
  if (!short_hdr) {
    size_t pn_and_payload = size_t(po->buf + po->used_size - po->ppktno) + size_t(tag);
    // Fills the two bytes before the packet number with the Length field, a varint whose prefix 01
    // means two bytes. A 2-byte number, 100 bytes of payload and a 16-byte tag make 118, written
    // as 0x4076. It must be in place before encryption because the header is authenticated with
    // the payload.
    zqc_put_u16(out + (po->ppktno - po->buf) - 2, uint16_t(0x4000 | (pn_and_payload & 0x3fff)));
  }
  uint64_t nonce_path = conn->enable_multipath && short_hdr ? path->path_dcid.seq_num : 0;
  size_t clen = 0;
  int r = zqc_tls_encrypt_payload(conn->tls, level, po->pkt_num, nonce_path, out, hlen,
                                  po->payload, plen, out + hlen, cap - hlen, &clen);
  if (r != 0) {
    zqc_conn_set_error(conn, 0x1ff, "local error");
    ZQC_LOG_ERR(&conn->log, "|packet protection error|pkt_type:%d|pkt_num:%ui",
                int(po->pkt_type), po->pkt_num);
    return r;
  }
  *out_len = hlen + clen;
  // Comes last because the header protection mask is computed from a sample of the ciphertext.
  r = zqc_tls_encrypt_header(conn->tls, level, short_hdr, out, out + (po->ppktno - po->buf),
                             out + *out_len);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|header protection error|pkt_type:%d|pkt_num:%ui",
                int(po->pkt_type), po->pkt_num);
    return r;
  }
  po->enc_size = uint32_t(*out_len);
  if (short_hdr) {
    // Only short-header packets use the 1-RTT keys, so only they count towards an update. If
    // starting the update fails, the error is returned although the packet in out is complete.
    ++conn->key_update_ctx.enc_pkt_cnt;
    r = maybe_start_key_update(conn);
    if (r != 0) return r;
  }
  return 0;
}

// The result lives in the connection's single enc_pkt buffer, so it must be used before the next
// call overwrites it. After an error enc_pkt_len is 0.
int zqc_packet_encrypt(zqc_conn_t* conn, zqc_packet_out_t* po) {
  size_t len = 0;
  int r = zqc_packet_encrypt_buf(conn, po, conn->enc_pkt, conn->enc_pkt_cap, &len);
  conn->enc_pkt_len = r == 0 ? len : 0;
  return r;
}
