/*
 * Writes QUIC frames into an outgoing packet buffer and reads them back out of a received one,
 * with one encoder and one decoder per kind of frame. Encoders place bytes at used_size and, apart
 * from padding and datagram, leave used_size alone, so the returned size has to be added before
 * the next frame is written. Decoders work on a private cursor and move pi->pos only once the
 * whole frame has been accepted, so a failed parse leaves the packet position where it was. Both
 * sides collect a bit per frame kind in frame_types. zqc_parse_frame is the dispatcher that peeks
 * at the type and hands over to the matching decoder.
 */
#include "quic/zqc_frame.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// The index is the bit number in a frame_types mask, so the order has to follow the
// ZQC_FRAME_TYPE_ bits. The null entries at 23 and 24 are bits without a name, which
// zqc_frame_type_2_str skips.
const char* const kFrameNames[29] = {
    "PADDING", "PING", "ACK", "RESET_STREAM", "STOP_SENDING", "CRYPTO", "NEW_TOKEN", "STREAM",
    "MAX_DATA", "MAX_STREAM_DATA", "MAX_STREAMS", "DATA_BLOCKED", "STREAM_DATA_BLOCKED",
    "STREAMS_BLOCKED", "NEW_CONNECTION_ID", "RETIRE_CONNECTION_ID", "PATH_CHALLENGE",
    "PATH_RESPONSE", "CONNECTION_CLOSE", "HANDSHAKE_DONE", "ACK_MP", "PATH_ABANDON",
    "PATH_STATUS", nullptr, nullptr, "DATAGRAM", "Extension", "ACK_FREQUENCY", "IMMEDIATE_ACK"};

// Depends on used_size, so it keeps giving the start of the current frame until used_size changes.
// Encoders rely on this to work out a frame's length at the end.
uint8_t* out_pos(zqc_packet_out_t* po) { return po->buf + po->used_size; }

// Writes a sequence of varints when they all fit in `room`; returns the size
// or -600.
int put_vints(zqc_packet_out_t* po, size_t room, std::initializer_list<uint64_t> vals) {
  // A first pass validates and measures all values before any byte is written, so a failure leaves
  // the buffer untouched. A value too large for a varint gives ZQC_EPARAM rather than the no-room
  // error.
  size_t need = 0;
  for (uint64_t v : vals) {
    if (v > ZQC_VARINT_MAX) return ZQC_EPARAM;
    need += zqc_vint_len(v);
  }
  if (room < need) return ZQC_ENOBUF;
  uint8_t* p = out_pos(po);
  for (uint64_t v : vals) p = zqc_vint_encode(p, v);
  return int(need);
}

// Serves frames that consist of nothing but varints, with the frame type as the first value. The
// type bit is set only after a successful write, and used_size is left for the caller to advance.
int simple_frame(zqc_packet_out_t* po, uint32_t bit, std::initializer_list<uint64_t> vals) {
  int n = put_vints(po, zqc_packet_out_room(po), vals);
  if (n > 0) po->frame_types |= bit;
  return n;
}

// Reader over a packet_in: fails without moving the position.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // Sticky: after the first failure each later vint() returns 0 without reading. A decoder can
  // therefore read several fields in a row and test err once at the end.
  int err = 0;
  uint64_t vint() {
    uint64_t v = 0;
    if (err) return 0;
    int n = zqc_vint_decode(p, end, &v);
    if (n < 0) {
      err = ZQC_EVINTREAD;
      return 0;
    }
    p += n;
    return v;
  }
  bool bytes(size_t n) {
    if (err) return false;
    if (size_t(end - p) < n) {
      err = ZQC_ELENGTH;
      return false;
    }
    return true;
  }
};

// Commits a parse: only here do the cursor and the type bit reach the packet. With an error
// pending it returns that error and changes neither.
int finish(zqc_packet_in_t* pi, const Reader& r, uint32_t bit) {
  if (r.err) return r.err;
  pi->pos = r.p;
  pi->frame_types |= bit;
  return 0;
}

// Any version other than 4 gets the t05 value, so callers reject versions below 4 before they get
// here.
uint64_t mp_type(uint32_t version, uint64_t t04, uint64_t t05) {
  return version == 4 ? t04 : t05;
}

// ACK body after type (and path id): largest, delay, count, first range, gaps.
int write_ack_body(zqc_packet_out_t* po, uint8_t* p, uint8_t* end, uint64_t delay,
                   const zqc_recv_record_t* rr, uint32_t pns, int* has_gap,
                   uint64_t* largest_ack, const zqc_logger_t* log) {
  // Range 0 must exist, since it is dereferenced unchecked; both callers test for an empty record
  // first. Ranges are expected from highest to lowest packet number.
  const zqc_pktno_range_t* first = zqc_recv_record_range(rr, 0);
  uint64_t largest = first->high;
  uint64_t first_range = largest - first->low;
  // The + 1 is the range count byte. The largest number, delay, count and first range are the
  // minimum for a valid ACK, so without room for them nothing is written.
  if (size_t(end - p) < zqc_vint_len(largest) + zqc_vint_len(delay) + 1 +
                            zqc_vint_len(first_range))
    return ZQC_ENOBUF;
  p = zqc_vint_encode(p, largest);
  p = zqc_vint_encode(p, delay);
  // The number of further ranges is not known yet, so one byte is reserved and filled in after the
  // loop. A single byte is a valid varint only for values below 64, which bounds how far the range
  // limit can be raised.
  uint8_t* count_pos = p++;
  p = zqc_vint_encode(p, first_range);
  uint32_t count = 0;
  uint64_t prev_low = first->low;
  bool left_out = false;
  for (uint32_t i = 1;; ++i) {
    const zqc_pktno_range_t* r = zqc_recv_record_range(rr, i);
    if (!r) break;
    // The first range is not part of count, hence the limit of one less than
    // ZQC_MAX_ACK_RANGE_CNT.
    if (count >= ZQC_MAX_ACK_RANGE_CNT - 1) {
      left_out = true;
      break;
    }
    ZQC_LOG_DBG(log, "|high:%ui|low:%ui|pkt_pns:%d|", r->high, r->low, int32_t(pns));
    // The gap is coded as missing packets minus one. With 8..10 already written and 3..5 next,
    // packets 6 and 7 are missing: gap = 8 - 5 - 2 = 1 and len = 5 - 3 = 2. Touching or
    // overlapping ranges would make the subtraction wrap, so the record must keep at least one
    // packet number between ranges.
    uint64_t gap = prev_low - r->high - 2;
    uint64_t len = r->high - r->low;
    // A gap and its length are written as a pair or not at all. Stopping early still yields a
    // valid ACK that merely reports fewer old ranges, and left_out makes has_gap true even when no
    // further range fitted.
    if (size_t(end - p) < zqc_vint_len(gap) + zqc_vint_len(len)) {
      left_out = true;
      break;
    }
    p = zqc_vint_encode(p, gap);
    p = zqc_vint_encode(p, len);
    ++count;
    prev_low = r->low;
  }
  *count_pos = uint8_t(count);
  *has_gap = (count > 0 || left_out) ? 1 : 0;
  *largest_ack = largest;
  // Measured from used_size, not from the p passed in, so the result also covers the type and path
  // id bytes the caller wrote beforehand.
  return int(p - (po->buf + po->used_size));
}

}  // namespace

// Returns a per-thread buffer that the next call on the same thread overwrites, so two results
// cannot be used in one log statement. Each name is followed by a space, the last one too; no
// known bits give an empty string.
const char* zqc_frame_type_2_str(uint32_t bits) {
  thread_local char buf[128];
  size_t n = 0;
  buf[0] = '\0';
  for (int i = 0; i < 29; ++i) {
    if (!(bits & (1u << i)) || !kFrameNames[i]) continue;
    size_t l = strlen(kFrameNames[i]);
    // Keeps room for the trailing space and the terminator. A name that does not fit ends the list
    // instead of being cut.
    if (n + l + 1 >= sizeof(buf)) break;
    memcpy(buf + n, kFrameNames[i], l);
    n += l;
    buf[n++] = ' ';
    buf[n] = '\0';
  }
  return buf;
}

// Releases a segment built by make_segment, payload first because the pointer to it lives in the
// segment. Null is accepted, and so is a segment without payload.
void zqc_stream_recv_segment_free(zqc_stream_recv_segment_t* seg) {
  if (!seg) return;
  free(seg->data);
  free(seg);
}

// Counts the type byte and two varints only; a length field is not included.
size_t zqc_stream_frame_header_size(uint64_t a, uint64_t b) {
  return 1 + zqc_vint_len(a) + zqc_vint_len(b);
}

// ---------------------------------------------------------------------------
// Encoders.
int zqc_gen_padding_frame(zqc_packet_out_t* po, bool pmtud_on) {
  // Pads up to a target size rather than by a fixed amount. Path probes and packets flagged as
  // PMTUD probes, with pmtud_on set, are filled to buf_size plus the extra space so that the
  // packet really has the size being probed.
  uint32_t target = ZQC_PMTUD_PADDING_TARGET_DEFAULT;
  if (pmtud_on && ((po->frame_types & ZQC_FRAME_MASK_PATH_PROBE) ||
                   (po->flags & ZQC_PO_PMTUD_PROBE)))
    target = po->buf_size + uint32_t(ZQC_PACKET_OUT_EXTRA);
  if (target > po->buf_cap) target = uint32_t(po->buf_cap);
  // A packet already at or above the target gets no padding and no type bit.
  if (po->used_size >= target) return 0;
  uint32_t add = target - po->used_size;
  memset(out_pos(po), 0, add);
  // Has to be taken before used_size moves, because out_pos would otherwise point behind the
  // padding.
  po->padding_start = out_pos(po);
  po->frame_types |= ZQC_FRAME_TYPE_PADDING;
  // The returned size is already included in used_size here; a caller that adds it again would
  // count the padding twice.
  po->used_size = target;
  return int(add);
}

int zqc_gen_ping_frame(zqc_packet_out_t* po) {
  return simple_frame(po, ZQC_FRAME_TYPE_PING, {ZQC_FRAME_PING});
}

int zqc_gen_ack_frame(zqc_packet_out_t* po, uint64_t now, uint64_t exponent,
                      const zqc_recv_record_t* rr, uint64_t largest_recv_time, int* has_gap,
                      uint64_t* largest_ack, const zqc_logger_t* log) {
  const zqc_pktno_range_t* first = zqc_recv_record_range(rr, 0);
  if (!first) {
    ZQC_LOG_ERR(log, "|recv_record empty|");
    return ZQC_EEMPTY_RECORD;
  }
  // The wire carries the delay divided by 2^exponent: 8000 time units with exponent 3 are sent as
  // 1000. A receive time that is not before now gives 0 instead of a wrapped difference.
  uint64_t delay = now > largest_recv_time ? (now - largest_recv_time) >> exponent : 0;
  if (delay > ZQC_VARINT_MAX) delay = ZQC_VARINT_MAX;
  ZQC_LOG_DBG(log, "|lagest_recv:%ui|ack_delay:%ui|first_ack_range:%ud|largest_pkt_recv_time:%ui|",
              first->high, delay, uint32_t(first->high - first->low), largest_recv_time);
  uint8_t* p = out_pos(po);
  // The limit reaches ZQC_PACKET_OUT_EXTRA bytes past buf_size, and the next line keeps it within
  // the real allocation.
  uint8_t* end = po->buf + po->buf_size + ZQC_PACKET_OUT_EXTRA;
  if (end > po->buf + po->buf_cap) end = po->buf + po->buf_cap;
  if (p >= end) return ZQC_ENOBUF;
  *p++ = uint8_t(ZQC_FRAME_ACK);
  int n = write_ack_body(po, p, end, delay, rr, po->pns, has_gap, largest_ack, log);
  // The type byte may already be in the buffer at this point, but it lies beyond used_size and is
  // simply overwritten by the next frame.
  if (n < 0) return n;
  po->frame_types |= ZQC_FRAME_TYPE_ACK;
  po->largest_ack = *largest_ack;
  return n;
}

int zqc_gen_ack_mp_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                         uint64_t now, uint64_t exponent, const zqc_recv_record_t* rr,
                         uint64_t largest_recv_time, int* has_gap, uint64_t* largest_ack,
                         const zqc_logger_t* log) {
  if (mp_version < 4) return ZQC_EMP_VERSION;
  const zqc_pktno_range_t* first = zqc_recv_record_range(rr, 0);
  if (!first) {
    ZQC_LOG_ERR(log, "|recv_record empty|");
    return ZQC_EEMPTY_RECORD;
  }
  uint64_t delay = 0;
  // Only application data reports a real delay; packets of the earlier number spaces send 0.
  if (po->pns >= ZQC_PNS_APP_DATA && now > largest_recv_time)
    delay = (now - largest_recv_time) >> exponent;
  if (delay > ZQC_VARINT_MAX) delay = ZQC_VARINT_MAX;
  uint8_t* p = out_pos(po);
  uint8_t* end = po->buf + po->buf_size + ZQC_PACKET_OUT_EXTRA;
  if (end > po->buf + po->buf_cap) end = po->buf + po->buf_cap;
  // Covers the four-byte type, the path id and at least one byte of body. write_ack_body checks
  // its own fields against the space that is left.
  if (size_t(end - p) < 4 + zqc_vint_len(path_id) + 1) return ZQC_ENOBUF;
  // The multipath types are written as a varint of fixed four-byte width, which is why size checks
  // for these frames count 4 for the type.
  p = zqc_vint_encode_len(p, mp_type(mp_version, ZQC_FRAME_ACK_MP_04, ZQC_FRAME_ACK_MP_05), 4);
  p = zqc_vint_encode(p, path_id);
  int n = write_ack_body(po, p, end, delay, rr, po->pns, has_gap, largest_ack, log);
  if (n < 0) return n;
  po->frame_types |= ZQC_FRAME_TYPE_ACK_MP;
  po->largest_ack = *largest_ack;
  return n;
}

int zqc_gen_reset_stream_frame(zqc_packet_out_t* po, uint64_t sid, uint64_t err,
                               uint64_t final_size) {
  return simple_frame(po, ZQC_FRAME_TYPE_RESET_STREAM,
                      {ZQC_FRAME_RESET_STREAM, sid, err, final_size});
}

int zqc_gen_stop_sending_frame(zqc_packet_out_t* po, uint64_t sid, uint64_t err) {
  return simple_frame(po, ZQC_FRAME_TYPE_STOP_SENDING, {ZQC_FRAME_STOP_SENDING, sid, err});
}

// May take only part of data: *written tells how much, and the caller sends the rest in another
// frame at offset + *written. On failure *written is not touched.
int zqc_gen_crypto_frame(zqc_packet_out_t* po, uint64_t offset, const uint8_t* data,
                         size_t len, size_t* written) {
  size_t room = zqc_packet_out_room(po);
  // The length field is sized for the full len, before it is known how much fits. With len 100 and
  // offset 0 the header is 1 + 1 + 2 = 4 bytes, so a room of 54 takes 50 bytes of data.
  size_t hdr = 1 + zqc_vint_len(offset) + zqc_vint_len(len);
  if (room < hdr + 1 || offset + len > ZQC_VARINT_MAX) return ZQC_ENOBUF;
  size_t n = len < room - hdr ? len : room - hdr;
  uint8_t* p = out_pos(po);
  *p++ = uint8_t(ZQC_FRAME_CRYPTO);
  p = zqc_vint_encode(p, offset);
  // Writes n in the width reserved for len. Although 50 would fit a one-byte varint, it is stored
  // in two here, so the data starts exactly where hdr said.
  p = zqc_vint_encode_len(p, n, zqc_vint_len(len));
  memcpy(p, data, n);
  p += n;
  *written = n;
  po->frame_types |= ZQC_FRAME_TYPE_CRYPTO;
  return int(p - out_pos(po));
}

// A token is never split: either the whole frame fits or nothing is written.
int zqc_gen_new_token_frame(zqc_packet_out_t* po, const uint8_t* token, size_t len) {
  size_t need = 1 + zqc_vint_len(len) + len;
  if (zqc_packet_out_room(po) < need) return ZQC_ENOBUF;
  uint8_t* p = out_pos(po);
  *p++ = uint8_t(ZQC_FRAME_NEW_TOKEN);
  p = zqc_vint_encode(p, len);
  memcpy(p, token, len);
  po->frame_types |= ZQC_FRAME_TYPE_NEW_TOKEN;
  return int(need);
}

int zqc_gen_stream_frame(zqc_packet_out_t* po, uint64_t sid, uint64_t offset, bool fin,
                         const uint8_t* data, size_t len, size_t* written) {
  *written = 0;
  size_t room = zqc_packet_out_room(po);
  // Extend the last frame of the same stream.
  if (po->stream_frame_count > 0 && po->frame_types == ZQC_FRAME_TYPE_STREAM) {
    // Appending is possible because frame_types shows nothing but STREAM frames, so the last
    // recorded frame ends at the write position. Its data must also end exactly at offset, it must
    // carry a two-byte length that can be rewritten, and it must not have finished the stream.
    zqc_po_stream_frame_t& e = po->stream_frames[po->stream_frame_count - 1];
    if (e.stream_id == sid && e.offset + e.data_len == offset && e.has_len && e.len_offset &&
        !e.fin) {
      uint64_t new_len = e.data_len;
      size_t n = len < room ? len : room;
      // 16383 is the largest value of a two-byte varint, and the length field cannot grow in place
      // once data follows it.
      if (new_len + n > 16383) n = size_t(16383 - new_len);
      // A FIN without data can be added even when the packet is full, since it only flips a bit.
      // With data but no space left, control falls through to the new-frame path.
      if (n > 0 || (fin && len == 0)) {
        memcpy(out_pos(po), data, n);
        e.data_len += uint32_t(n);
        // The top bits 01 mark a two-byte varint: a length of 300, 0x012C, is stored as 0x412C.
        zqc_put_u16(po->buf + e.len_offset, uint16_t(0x4000 | e.data_len));
        if (fin && n == len) {
          po->buf[e.type_offset] |= 0x01;
          e.fin = 1;
        }
        *written = n;
        // Counts payload bytes only, as the header is already in the packet. A result of 0 here is
        // a success in which just the FIN was added.
        return int(n);
      }
    }
  }
  // Checked after the append attempt, because extending a frame needs no new slot in
  // stream_frames.
  if (po->stream_frame_count >= ZQC_MAX_STREAM_FRAMES_IN_PACKET) return ZQC_ESTREAM_FRAMES;
  if (offset > ZQC_VARINT_MAX || sid > ZQC_VARINT_MAX) return ZQC_EPARAM;
  // A zero offset is left out of the frame, and bit 0x04 in the type tells the reader whether the
  // field is there.
  size_t hdr = 1 + zqc_vint_len(sid) + (offset ? zqc_vint_len(offset) : 0);
  uint8_t type = uint8_t(ZQC_FRAME_STREAM | (offset ? 0x04 : 0));
  zqc_po_stream_frame_t e;
  memset(&e, 0, sizeof(e));
  e.stream_id = sid;
  e.offset = offset;
  // Stored as an offset into buf so that a later append can set the FIN bit in this type byte.
  e.type_offset = po->used_size;
  uint8_t* start = out_pos(po);
  uint8_t* p;
  size_t n = 0;
  if (len == 0) {
    // An empty frame is worth sending only to carry a FIN; without one, empty input returns
    // ZQC_ENOBUF.
    if (!fin || room < hdr) return ZQC_ENOBUF;
    // Without a length field a STREAM frame extends to the end of the packet. That form is used
    // only when the header takes up the last byte of room. len_offset stays 0 in both cases, as
    // there is no two-byte length to rewrite.
    bool with_len = room >= hdr + 1;
    p = start + 1;
    p = zqc_vint_encode(p, sid);
    if (offset) p = zqc_vint_encode(p, offset);
    if (with_len) {
      *p++ = 0;
      type |= 0x02;
      e.has_len = 1;
    }
    type |= 0x01;
    e.fin = 1;
  } else {
    // Asks for the header, the two-byte length and at least one byte of data, so a frame that
    // makes no progress is not produced.
    if (room < hdr + 2 + 1) return ZQC_ENOBUF;
    // Stream 4 at offset 0 has a two-byte header, so a room of 100 leaves 100 - 2 - 2 = 96 bytes
    // for data.
    n = len < room - hdr - 2 ? len : room - hdr - 2;
    if (n > 16383) n = 16383;
    type |= 0x02;
    p = start + 1;
    p = zqc_vint_encode(p, sid);
    if (offset) p = zqc_vint_encode(p, offset);
    e.len_offset = uint32_t(p - po->buf);
    zqc_put_u16(p, uint16_t(0x4000 | n));
    p += 2;
    memcpy(p, data, n);
    p += n;
    e.has_len = 1;
    // FIN goes out only with the final byte. After a partial write the caller has to pass fin
    // again with the remaining data.
    if (fin && n == len) {
      type |= 0x01;
      e.fin = 1;
    }
  }
  // Written last because the length and FIN bits are settled only after the payload size is known.
  start[0] = type;
  e.data_len = uint32_t(n);
  po->stream_frames[po->stream_frame_count++] = e;
  po->frame_types |= ZQC_FRAME_TYPE_STREAM;
  po->stream_id = sid;
  po->stream_end_offset = offset + n;
  *written = n;
  return int(p - start);
}

int zqc_gen_max_data_frame(zqc_packet_out_t* po, uint64_t max) {
  return simple_frame(po, ZQC_FRAME_TYPE_MAX_DATA, {ZQC_FRAME_MAX_DATA, max});
}
int zqc_gen_max_stream_data_frame(zqc_packet_out_t* po, uint64_t sid, uint64_t max) {
  return simple_frame(po, ZQC_FRAME_TYPE_MAX_STREAM_DATA, {ZQC_FRAME_MAX_STREAM_DATA, sid, max});
}
int zqc_gen_max_streams_frame(zqc_packet_out_t* po, uint64_t max, bool bidi) {
  // The direction is not a field of the frame; it is expressed by choosing one of two frame types.
  return simple_frame(po, ZQC_FRAME_TYPE_MAX_STREAMS,
                      {bidi ? ZQC_FRAME_MAX_STREAMS_BIDI : ZQC_FRAME_MAX_STREAMS_UNI, max});
}
int zqc_gen_data_blocked_frame(zqc_packet_out_t* po, uint64_t limit) {
  return simple_frame(po, ZQC_FRAME_TYPE_DATA_BLOCKED, {ZQC_FRAME_DATA_BLOCKED, limit});
}
int zqc_gen_stream_data_blocked_frame(zqc_packet_out_t* po, uint64_t sid, uint64_t limit) {
  return simple_frame(po, ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED,
                      {ZQC_FRAME_STREAM_DATA_BLOCKED, sid, limit});
}
int zqc_gen_streams_blocked_frame(zqc_packet_out_t* po, uint64_t limit, bool bidi) {
  return simple_frame(po, ZQC_FRAME_TYPE_STREAMS_BLOCKED,
                      {bidi ? ZQC_FRAME_STREAMS_BLOCKED_BIDI : ZQC_FRAME_STREAMS_BLOCKED_UNI,
                       limit});
}

int zqc_gen_new_conn_id_frame(zqc_packet_out_t* po, const zqc_cid_t* cid,
                              uint64_t retire_prior_to) {
  if (cid->cid_len > ZQC_MAX_CID_LEN || cid->cid_len == 0) return ZQC_EPARAM;
  // The second 1 is the connection id length, which is a plain byte and not a varint. The reset
  // token follows the id at its fixed size.
  size_t need = 1 + zqc_vint_len(cid->seq_num) + zqc_vint_len(retire_prior_to) + 1 +
                cid->cid_len + ZQC_RESET_TOKEN_LEN;
  if (zqc_packet_out_room(po) < need) return ZQC_ENOBUF;
  uint8_t* p = out_pos(po);
  *p++ = uint8_t(ZQC_FRAME_NEW_CONNECTION_ID);
  p = zqc_vint_encode(p, cid->seq_num);
  p = zqc_vint_encode(p, retire_prior_to);
  *p++ = cid->cid_len;
  memcpy(p, cid->cid_buf, cid->cid_len);
  p += cid->cid_len;
  memcpy(p, cid->sr_token, ZQC_RESET_TOKEN_LEN);
  po->frame_types |= ZQC_FRAME_TYPE_NEW_CONNECTION_ID;
  return int(need);
}

int zqc_gen_retire_conn_id_frame(zqc_packet_out_t* po, uint64_t seq) {
  return simple_frame(po, ZQC_FRAME_TYPE_RETIRE_CONNECTION_ID, {ZQC_FRAME_RETIRE_CONNECTION_ID, seq});
}

namespace {
// The frame is one type byte plus eight opaque bytes, nine in total. d must therefore point to at
// least eight readable bytes.
int path_data_frame(zqc_packet_out_t* po, uint8_t type, uint32_t bit, const uint8_t* d) {
  if (zqc_packet_out_room(po) < 9) return ZQC_ENOBUF;
  uint8_t* p = out_pos(po);
  p[0] = type;
  memcpy(p + 1, d, 8);
  po->frame_types |= bit;
  return 9;
}
}  // namespace

int zqc_gen_path_challenge_frame(zqc_packet_out_t* po, const uint8_t data[8]) {
  return path_data_frame(po, ZQC_FRAME_PATH_CHALLENGE, ZQC_FRAME_TYPE_PATH_CHALLENGE, data);
}
int zqc_gen_path_response_frame(zqc_packet_out_t* po, const uint8_t data[8]) {
  return path_data_frame(po, ZQC_FRAME_PATH_RESPONSE, ZQC_FRAME_TYPE_PATH_RESPONSE, data);
}

int zqc_gen_conn_close_frame(zqc_packet_out_t* po, uint64_t err, bool app, uint64_t frame_type) {
  // The application form has no field for the offending frame type, so it is one varint shorter.
  // The final 0 in both forms is the length of an empty reason phrase.
  int n = app ? put_vints(po, zqc_packet_out_room(po), {ZQC_FRAME_CONNECTION_CLOSE_APP, err, 0})
              : put_vints(po, zqc_packet_out_room(po),
                          {ZQC_FRAME_CONNECTION_CLOSE, err, frame_type, 0});
  if (n > 0) po->frame_types |= ZQC_FRAME_TYPE_CONNECTION_CLOSE;
  return n;
}

int zqc_gen_handshake_done_frame(zqc_packet_out_t* po) {
  return simple_frame(po, ZQC_FRAME_TYPE_HANDSHAKE_DONE, {ZQC_FRAME_HANDSHAKE_DONE});
}

int zqc_gen_ack_frequency_frame(zqc_packet_out_t* po, const zqc_ack_frequency_t* f) {
  return simple_frame(po, ZQC_FRAME_TYPE_ACK_FREQUENCY,
                      {ZQC_FRAME_ACK_FREQUENCY, f->seq, f->threshold, f->max_ack_delay_us,
                       f->reordering_threshold});
}

int zqc_gen_immediate_ack_frame(zqc_packet_out_t* po) {
  return simple_frame(po, ZQC_FRAME_TYPE_IMMEDIATE_ACK, {ZQC_FRAME_IMMEDIATE_ACK});
}

// Unlike the other encoders that write a payload, this one advances used_size itself and returns 0
// on success, so the caller must not add a size. The datagram goes in whole or not at all.
int zqc_gen_datagram_frame(zqc_packet_out_t* po, const uint8_t* data, size_t len) {
  if (!po) return ZQC_EPARAM;
  if (len > 16383 || zqc_packet_out_room(po) < len + 3) return ZQC_ENOBUF;
  uint8_t* p = out_pos(po);
  p[0] = uint8_t(ZQC_FRAME_DATAGRAM_LEN);
  // The length always takes two bytes, making the header three. Five bytes of data give 0x4005 and
  // move used_size by 8.
  zqc_put_u16(p + 1, uint16_t(0x4000 | len));
  memcpy(p + 3, data, len);
  po->used_size += uint32_t(len + 3);
  po->frame_types |= ZQC_FRAME_TYPE_DATAGRAM;
  return 0;
}

int zqc_gen_path_abandon_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                               uint64_t err) {
  if (mp_version < 4) return ZQC_EMP_VERSION;
  // The 5 is the four-byte type plus one byte for the empty reason length written at the end.
  size_t need = 5 + zqc_vint_len(path_id) + zqc_vint_len(err);
  if (zqc_packet_out_room(po) < need) return ZQC_ENOBUF;
  uint8_t* p = out_pos(po);
  p = zqc_vint_encode_len(p, mp_type(mp_version, ZQC_FRAME_PATH_ABANDON_04,
                                     ZQC_FRAME_PATH_ABANDON_05), 4);
  p = zqc_vint_encode(p, path_id);
  p = zqc_vint_encode(p, err);
  *p = 0;
  po->frame_types |= ZQC_FRAME_TYPE_PATH_ABANDON;
  return int(need);
}

namespace {
// Like simple_frame, but with the type fixed at four bytes, so the type is passed apart from the
// values that are measured and written in their shortest form.
int mp_simple(zqc_packet_out_t* po, uint64_t type, uint32_t bit,
              std::initializer_list<uint64_t> vals) {
  size_t need = 4;
  for (uint64_t v : vals) need += zqc_vint_len(v);
  if (zqc_packet_out_room(po) < need) return ZQC_ENOBUF;
  uint8_t* p = zqc_vint_encode_len(out_pos(po), type, 4);
  for (uint64_t v : vals) p = zqc_vint_encode(p, v);
  po->frame_types |= bit;
  return int(need);
}
}  // namespace

int zqc_gen_path_status_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                              uint64_t seq, uint64_t status) {
  // Only versions 4 and 5 have a frame with an explicit status value. From version 6 on, the
  // standby and available frames take its place.
  if (mp_version != 4 && mp_version != 5) return ZQC_EMP_VERSION;
  return mp_simple(po, mp_type(mp_version, ZQC_FRAME_PATH_STATUS_04, ZQC_FRAME_PATH_STATUS_05),
                   ZQC_FRAME_TYPE_PATH_STATUS, {path_id, seq, status});
}

int zqc_gen_path_standby_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                               uint64_t seq) {
  if (mp_version < 6) return ZQC_EMP_VERSION;
  return mp_simple(po, ZQC_FRAME_PATH_STANDBY_06, ZQC_FRAME_TYPE_PATH_STANDBY, {path_id, seq});
}

int zqc_gen_path_available_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                                 uint64_t seq) {
  if (mp_version < 6) return ZQC_EMP_VERSION;
  return mp_simple(po, ZQC_FRAME_PATH_AVAILABLE_06, ZQC_FRAME_TYPE_PATH_AVAILABLE,
                   {path_id, seq});
}

// ---------------------------------------------------------------------------
// Decoders.
int zqc_peek_frame_type(const zqc_packet_in_t* pi, uint64_t* type) {
  // Reads the type without moving pos, because each decoder starts at the type byte and consumes
  // it itself.
  return zqc_vint_decode(pi->pos, pi->last, type) < 0 ? ZQC_EVINTREAD : 0;
}

int zqc_parse_padding_frame(zqc_packet_in_t* pi) {
  const uint8_t* p = pi->pos;
  if (p >= pi->last) return ZQC_EVINTREAD;
  // The first byte is taken as the type without a test, then the whole run of zero bytes is
  // consumed in one call. A long padding tail thus costs one dispatch instead of one per byte.
  ++p;
  while (p < pi->last && *p == 0) ++p;
  pi->pos = p;
  pi->frame_types |= ZQC_FRAME_TYPE_PADDING;
  return 0;
}

namespace {
// Advances by one byte without looking at its value, so the caller must already have identified
// the frame.
int one_byte(zqc_packet_in_t* pi, uint32_t bit) {
  if (pi->pos >= pi->last) return ZQC_EVINTREAD;
  ++pi->pos;
  pi->frame_types |= bit;
  return 0;
}

int parse_ack_common(zqc_packet_in_t* pi, Reader& r, uint64_t exponent, zqc_ack_info_t* info,
                     bool ecn, const zqc_logger_t* log) {
  uint64_t largest = r.vint();
  uint64_t delay = r.vint();
  uint64_t count = r.vint();
  uint64_t first = r.vint();
  if (r.err) return r.err;
  // The first range is counted down from largest, so a bigger value would reach below packet
  // number 0.
  if (first > largest) return ZQC_EILLEGAL;
  info->pns = pi->pns;
  // Saturates instead of wrapping for absurd exponents or delays.
  if (exponent >= 64 || (exponent && delay > (UINT64_MAX >> exponent)))
    info->ack_delay = UINT64_MAX;
  else
    info->ack_delay = delay << exponent;
  info->ranges[0].high = largest;
  info->ranges[0].low = largest - first;
  info->n_ranges = 1;
  uint64_t prev_low = largest - first;
  bool logged = false;
  // A huge count cannot keep this loop running, since every round consumes input and the reader
  // fails when the packet ends.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = r.vint();
    uint64_t len = r.vint();
    if (r.err) return r.err;
    // Ranges below packet number 0 are malformed (RFC 9000 §19.3.1).
    if (prev_low < gap + 2) return ZQC_EILLEGAL;
    // Reverses the coding in write_ack_body: after 8..10, gap 1 and len 2 give high = 8 - 1 - 2 =
    // 5 and low = 3.
    uint64_t high = prev_low - gap - 2;
    if (high < len) return ZQC_EILLEGAL;
    uint64_t low = high - len;
    // Ranges beyond the array are still read and checked, just not stored. Leaving the loop early
    // would put the cursor in the middle of the frame and the rest would be taken for new frames.
    // The log line appears once per frame.
    if (info->n_ranges < ZQC_MAX_ACK_RANGE_CNT) {
      info->ranges[info->n_ranges].high = high;
      info->ranges[info->n_ranges].low = low;
      ++info->n_ranges;
    } else if (!logged) {
      ZQC_LOG_ERR(log, "|ACK range exceed ZQC_MAX_ACK_RANGE_CNT|");
      logged = true;
    }
    prev_low = low;
  }
  // The three ECN counters are read only to step over them; their values are dropped.
  if (ecn) {
    r.vint();
    r.vint();
    r.vint();
  }
  return r.err;
}
}  // namespace

int zqc_parse_ping_frame(zqc_packet_in_t* pi) { return one_byte(pi, ZQC_FRAME_TYPE_PING); }

int zqc_parse_handshake_done_frame(zqc_packet_in_t* pi) {
  return one_byte(pi, ZQC_FRAME_TYPE_HANDSHAKE_DONE);
}

int zqc_parse_ack_frequency_frame(zqc_packet_in_t* pi, zqc_ack_frequency_t* f) {
  Reader r{pi->pos, pi->last};
  r.vint();  // type
  // Collected in a local first, so *f is changed only if all fields were read.
  zqc_ack_frequency_t v;
  v.seq = r.vint();
  v.threshold = r.vint();
  v.max_ack_delay_us = r.vint();
  v.reordering_threshold = r.vint();
  if (r.err) return r.err;
  *f = v;
  return finish(pi, r, ZQC_FRAME_TYPE_ACK_FREQUENCY);
}

int zqc_parse_immediate_ack_frame(zqc_packet_in_t* pi) {
  return one_byte(pi, ZQC_FRAME_TYPE_IMMEDIATE_ACK);
}

int zqc_parse_ack_frame(zqc_packet_in_t* pi, uint64_t exponent, zqc_ack_info_t* info,
                        const zqc_logger_t* log) {
  Reader r{pi->pos, pi->last};
  uint64_t type = r.vint();
  if (r.err) return r.err;
  // A plain ACK has no path id on the wire, so path 0 is filled in for code that shares
  // zqc_ack_info_t with ACK_MP.
  info->path_id = 0;
  int e = parse_ack_common(pi, r, exponent, info, type == ZQC_FRAME_ACK_ECN, log);
  if (e) return e;
  return finish(pi, r, ZQC_FRAME_TYPE_ACK);
}

int zqc_parse_ack_mp_frame(zqc_packet_in_t* pi, uint64_t exponent, zqc_ack_info_t* info,
                           const zqc_logger_t* log) {
  Reader r{pi->pos, pi->last};
  uint64_t type = r.vint();
  info->path_id = r.vint();
  if (r.err) return r.err;
  // The ECN variant shows only in the type and decides whether three more varints follow the
  // ranges.
  bool ecn = type == ZQC_FRAME_ACK_MP_ECN_04 || type == ZQC_FRAME_ACK_MP_ECN_05;
  int e = parse_ack_common(pi, r, exponent, info, ecn, log);
  if (e) return e;
  return finish(pi, r, ZQC_FRAME_TYPE_ACK_MP);
}

int zqc_parse_reset_stream_frame(zqc_packet_in_t* pi, uint64_t* sid, uint64_t* err,
                                 uint64_t* final_size) {
  Reader r{pi->pos, pi->last};
  // Skips the type. The outputs below are assigned before the error check, so after a failure they
  // may hold 0 for fields that could not be read and must not be used.
  r.vint();
  *sid = r.vint();
  *err = r.vint();
  *final_size = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_RESET_STREAM);
}

int zqc_parse_stop_sending_frame(zqc_packet_in_t* pi, uint64_t* sid, uint64_t* err) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *sid = r.vint();
  *err = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_STOP_SENDING);
}

namespace {
// Copies the payload, so the segment does not depend on the packet buffer. The caller owns the
// result and releases it with zqc_stream_recv_segment_free. On failure *out is untouched and
// nothing stays allocated.
int make_segment(const uint8_t* data, uint64_t len, uint64_t offset, bool fin,
                 zqc_stream_recv_segment_t** out) {
  auto* seg = static_cast<zqc_stream_recv_segment_t*>(calloc(1, sizeof(zqc_stream_recv_segment_t)));
  if (!seg) return ZQC_ENOMEM;
  // An empty payload, such as a bare FIN, keeps data null from calloc, so readers have to go by
  // data_len.
  if (len) {
    seg->data = static_cast<uint8_t*>(malloc(len));
    if (!seg->data) {
      free(seg);
      return ZQC_ENOMEM;
    }
    memcpy(seg->data, data, len);
  }
  seg->data_len = uint32_t(len);
  seg->offset = offset;
  seg->fin = fin;
  *out = seg;
  return 0;
}
}  // namespace

int zqc_parse_crypto_frame(zqc_packet_in_t* pi, zqc_stream_recv_segment_t** seg) {
  Reader r{pi->pos, pi->last};
  r.vint();
  uint64_t offset = r.vint();
  uint64_t len = r.vint();
  if (r.err) return r.err;
  // The length comes from the peer and must be compared with the bytes present before it is used
  // to allocate and copy.
  if (len > uint64_t(r.end - r.p)) return ZQC_ELENGTH;
  // Both values are varints below 2^62, so the 64-bit sum cannot wrap before it is compared.
  if (offset + len > ZQC_VARINT_MAX) return ZQC_EILLEGAL;
  int e = make_segment(r.p, len, offset, false, seg);
  if (e) return e;
  r.p += len;
  // The reader has no error left at this point, so finish succeeds and the new segment is always
  // handed over.
  return finish(pi, r, ZQC_FRAME_TYPE_CRYPTO);
}

// *len is both input and output: the capacity of token on entry, the token size on success.
// Capacity beyond ZQC_NEW_TOKEN_MAX is ignored.
int zqc_parse_new_token_frame(zqc_packet_in_t* pi, uint8_t* token, size_t* len) {
  Reader r{pi->pos, pi->last};
  r.vint();
  uint64_t n = r.vint();
  if (r.err) return r.err;
  // An empty token is malformed, so it is refused instead of being returned with length 0.
  if (n == 0) return ZQC_EILLEGAL;
  size_t cap = *len < ZQC_NEW_TOKEN_MAX ? *len : ZQC_NEW_TOKEN_MAX;
  if (n > cap) return ZQC_ENOBUF;
  if (n > uint64_t(r.end - r.p)) return ZQC_ELENGTH;
  memcpy(token, r.p, n);
  r.p += n;
  *len = size_t(n);
  return finish(pi, r, ZQC_FRAME_TYPE_NEW_TOKEN);
}

int zqc_parse_stream_frame(zqc_packet_in_t* pi, uint64_t* sid, zqc_stream_recv_segment_t** seg) {
  Reader r{pi->pos, pi->last};
  uint64_t type = r.vint();
  *sid = r.vint();
  // Bits of the type decide the layout: 0x04 for an offset field, 0x02 for a length field, 0x01
  // for FIN. A missing offset means the start of the stream.
  uint64_t offset = (type & 0x04) ? r.vint() : 0;
  if (r.err) return r.err;
  uint64_t len;
  if (type & 0x02) {
    len = r.vint();
    if (r.err) return r.err;
    if (len > uint64_t(r.end - r.p)) return ZQC_ELENGTH;
  } else {
    // Without a length the data runs to the end of the packet, so this is the last frame in it.
    len = uint64_t(r.end - r.p);
  }
  if (offset + len > ZQC_VARINT_MAX) return ZQC_EILLEGAL;
  int e = make_segment(r.p, len, offset, type & 0x01, seg);
  if (e) return e;
  r.p += len;
  return finish(pi, r, ZQC_FRAME_TYPE_STREAM);
}

int zqc_parse_max_data_frame(zqc_packet_in_t* pi, uint64_t* max) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *max = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_MAX_DATA);
}

int zqc_parse_max_stream_data_frame(zqc_packet_in_t* pi, uint64_t* sid, uint64_t* max) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *sid = r.vint();
  *max = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_MAX_STREAM_DATA);
}

int zqc_parse_max_streams_frame(zqc_packet_in_t* pi, uint64_t* max, bool* bidi) {
  Reader r{pi->pos, pi->last};
  uint64_t t = r.vint();
  *max = r.vint();
  *bidi = t == ZQC_FRAME_MAX_STREAMS_BIDI;
  return finish(pi, r, ZQC_FRAME_TYPE_MAX_STREAMS);
}

int zqc_parse_data_blocked_frame(zqc_packet_in_t* pi, uint64_t* limit) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *limit = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_DATA_BLOCKED);
}

int zqc_parse_stream_data_blocked_frame(zqc_packet_in_t* pi, uint64_t* sid, uint64_t* limit) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *sid = r.vint();
  *limit = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED);
}

int zqc_parse_streams_blocked_frame(zqc_packet_in_t* pi, uint64_t* limit, bool* bidi) {
  Reader r{pi->pos, pi->last};
  uint64_t t = r.vint();
  *limit = r.vint();
  *bidi = t == ZQC_FRAME_STREAMS_BLOCKED_BIDI;
  return finish(pi, r, ZQC_FRAME_TYPE_STREAMS_BLOCKED);
}

// cid is filled in only after every check has passed, while *rpt is assigned earlier and may be
// set even when the frame is refused.
int zqc_parse_new_conn_id_frame(zqc_packet_in_t* pi, zqc_cid_t* cid, uint64_t* rpt) {
  Reader r{pi->pos, pi->last};
  r.vint();
  uint64_t seq = r.vint();
  *rpt = r.vint();
  if (r.err) return r.err;
  if (r.p >= r.end) return ZQC_EILLEGAL;
  size_t len = *r.p++;
  if (len < 1 || len > ZQC_MAX_CID_LEN) return ZQC_EILLEGAL;
  // Requires the id and the reset token together, so both copies below stay within the packet.
  if (size_t(r.end - r.p) < len + ZQC_RESET_TOKEN_LEN) return ZQC_EILLEGAL;
  if (*rpt > seq) return ZQC_EILLEGAL;  // RFC 9000 §19.15
  zqc_cid_set(cid, r.p, len);
  cid->seq_num = seq;
  memcpy(cid->sr_token, r.p + len, ZQC_RESET_TOKEN_LEN);
  r.p += len + ZQC_RESET_TOKEN_LEN;
  return finish(pi, r, ZQC_FRAME_TYPE_NEW_CONNECTION_ID);
}

int zqc_parse_retire_conn_id_frame(zqc_packet_in_t* pi, uint64_t* seq) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *seq = r.vint();
  return finish(pi, r, ZQC_FRAME_TYPE_RETIRE_CONNECTION_ID);
}

namespace {
int parse_path_data(zqc_packet_in_t* pi, uint8_t data[8], uint32_t bit) {
  // Checks all nine bytes up front, so a short frame changes neither data nor the position.
  if (pi->last - pi->pos < 9) return ZQC_EVINTREAD;
  memcpy(data, pi->pos + 1, 8);
  pi->pos += 9;
  pi->frame_types |= bit;
  return 0;
}
}  // namespace

int zqc_parse_path_challenge_frame(zqc_packet_in_t* pi, uint8_t data[8]) {
  return parse_path_data(pi, data, ZQC_FRAME_TYPE_PATH_CHALLENGE);
}
int zqc_parse_path_response_frame(zqc_packet_in_t* pi, uint8_t data[8]) {
  return parse_path_data(pi, data, ZQC_FRAME_TYPE_PATH_RESPONSE);
}

int zqc_parse_conn_close_frame(zqc_packet_in_t* pi, uint64_t* err, bool* app) {
  Reader r{pi->pos, pi->last};
  uint64_t t = r.vint();
  *err = r.vint();
  *app = t == ZQC_FRAME_CONNECTION_CLOSE_APP;
  // The transport form has one more field, the type of the frame that caused the close. It is read
  // to keep the cursor aligned and then dropped.
  if (!*app) r.vint();
  uint64_t reason = r.vint();
  if (r.err) return r.err;
  if (reason > uint64_t(r.end - r.p)) return ZQC_ELENGTH;
  // The reason phrase is stepped over and not returned, but its length still has to fit in the
  // packet.
  r.p += reason;
  return finish(pi, r, ZQC_FRAME_TYPE_CONNECTION_CLOSE);
}

int zqc_parse_datagram_frame(zqc_packet_in_t* pi, uint64_t local_max, const uint8_t** data,
                             size_t* len) {
  Reader r{pi->pos, pi->last};
  uint64_t t = r.vint();
  if (r.err) return r.err;
  uint64_t n;
  if (t == ZQC_FRAME_DATAGRAM_LEN) {
    n = r.vint();
    if (r.err) return r.err;
    if (n > uint64_t(r.end - r.p)) return ZQC_ELENGTH;
  } else {
    n = uint64_t(r.end - r.p);
  }
  // The limit applies to the whole frame, type and length fields included. With a one-byte type, a
  // one-byte length and 10 bytes of data the size is 12, so a local_max of 11 refuses it. A
  // local_max of 0 refuses every datagram.
  uint64_t frame_size = uint64_t(r.p - pi->pos) + n;
  if (frame_size > local_max) return ZQC_EILLEGAL;
  *data = r.p;
  *len = size_t(n);
  // *data points into the packet buffer and is not a copy, so it is valid only as long as that
  // buffer, unlike the segments from CRYPTO and STREAM.
  r.p += n;
  return finish(pi, r, ZQC_FRAME_TYPE_DATAGRAM);
}

int zqc_parse_path_abandon_frame(zqc_packet_in_t* pi, uint64_t* path_id, uint64_t* err) {
  Reader r{pi->pos, pi->last};
  r.vint();
  *path_id = r.vint();
  *err = r.vint();
  uint64_t reason = r.vint();
  if (r.err) return r.err;
  if (reason > uint64_t(r.end - r.p)) return ZQC_ELENGTH;
  r.p += reason;
  return finish(pi, r, ZQC_FRAME_TYPE_PATH_ABANDON);
}

int zqc_parse_path_status_frame(zqc_packet_in_t* pi, uint64_t* path_id, uint64_t* seq,
                                uint64_t* status) {
  Reader r{pi->pos, pi->last};
  uint64_t t = r.vint();
  *path_id = r.vint();
  *seq = r.vint();
  uint32_t bit = ZQC_FRAME_TYPE_PATH_STATUS;
  // The standby and available types carry no status field because the type itself says it. They
  // are mapped to 1 and 2 so that callers get a status in all three cases.
  if (t == ZQC_FRAME_PATH_STANDBY_06) {
    *status = 1;
    bit = ZQC_FRAME_TYPE_PATH_STANDBY;
  } else if (t == ZQC_FRAME_PATH_AVAILABLE_06) {
    *status = 2;
    bit = ZQC_FRAME_TYPE_PATH_AVAILABLE;
  } else {
    *status = r.vint();
  }
  return finish(pi, r, bit);
}

// Ties each multipath type to the versions that use it: the 04 types to version 4 alone, the 05
// ACK and abandon types to version 5 and up, the 05 status to version 5, and standby and available
// to version 6. Other types give false, so this also turns away unknown frames.
bool zqc_mp_frame_allowed(uint64_t type, uint32_t v) {
  switch (type) {
    case ZQC_FRAME_ACK_MP_04:
    case ZQC_FRAME_ACK_MP_ECN_04:
    case ZQC_FRAME_PATH_ABANDON_04:
    case ZQC_FRAME_PATH_STATUS_04:
      return v == 4;
    case ZQC_FRAME_ACK_MP_05:
    case ZQC_FRAME_ACK_MP_ECN_05:
    case ZQC_FRAME_PATH_ABANDON_05:
      return v >= 5;
    case ZQC_FRAME_PATH_STATUS_05:
      return v == 5;
    case ZQC_FRAME_PATH_STANDBY_06:
    case ZQC_FRAME_PATH_AVAILABLE_06:
      return v == 6;
    default:
      return false;
  }
}

int zqc_parse_frame(zqc_packet_in_t* pi, const zqc_frame_decode_ctx_t* ctx, zqc_frame_t* f) {
  // Clears stale values, so seg is null unless this call creates one. A segment left in f from an
  // earlier call must be released or taken over first, or its pointer is lost.
  memset(f, 0, sizeof(*f));
  uint64_t t;
  if (zqc_peek_frame_type(pi, &t)) return ZQC_EVINTREAD;
  f->type = t;
  // STREAM occupies a block of types, as its low three bits are flags, so it is matched as a range
  // before the switch.
  if (t >= ZQC_FRAME_STREAM && t <= 0x0f) return zqc_parse_stream_frame(pi, &f->a, &f->seg);
  switch (t) {
    case ZQC_FRAME_PADDING: return zqc_parse_padding_frame(pi);
    case ZQC_FRAME_PING: return zqc_parse_ping_frame(pi);
    case ZQC_FRAME_ACK:
    case ZQC_FRAME_ACK_ECN:
      return zqc_parse_ack_frame(pi, ctx->peer_ack_delay_exponent, &f->ack, ctx->log);
    case ZQC_FRAME_RESET_STREAM: return zqc_parse_reset_stream_frame(pi, &f->a, &f->b, &f->c);
    case ZQC_FRAME_STOP_SENDING: return zqc_parse_stop_sending_frame(pi, &f->a, &f->b);
    case ZQC_FRAME_CRYPTO: return zqc_parse_crypto_frame(pi, &f->seg);
    case ZQC_FRAME_NEW_TOKEN:
      // Passes the size of the array as capacity; the decoder replaces it with the real token
      // length.
      f->token_len = sizeof(f->token);
      return zqc_parse_new_token_frame(pi, f->token, &f->token_len);
    case ZQC_FRAME_MAX_DATA: return zqc_parse_max_data_frame(pi, &f->a);
    case ZQC_FRAME_MAX_STREAM_DATA: return zqc_parse_max_stream_data_frame(pi, &f->a, &f->b);
    case ZQC_FRAME_MAX_STREAMS_BIDI:
    case ZQC_FRAME_MAX_STREAMS_UNI: return zqc_parse_max_streams_frame(pi, &f->a, &f->flag);
    case ZQC_FRAME_DATA_BLOCKED: return zqc_parse_data_blocked_frame(pi, &f->a);
    case ZQC_FRAME_STREAM_DATA_BLOCKED:
      return zqc_parse_stream_data_blocked_frame(pi, &f->a, &f->b);
    case ZQC_FRAME_STREAMS_BLOCKED_BIDI:
    case ZQC_FRAME_STREAMS_BLOCKED_UNI:
      return zqc_parse_streams_blocked_frame(pi, &f->a, &f->flag);
    case ZQC_FRAME_NEW_CONNECTION_ID: return zqc_parse_new_conn_id_frame(pi, &f->cid, &f->a);
    case ZQC_FRAME_RETIRE_CONNECTION_ID: return zqc_parse_retire_conn_id_frame(pi, &f->a);
    case ZQC_FRAME_PATH_CHALLENGE: return zqc_parse_path_challenge_frame(pi, f->data8);
    case ZQC_FRAME_PATH_RESPONSE: return zqc_parse_path_response_frame(pi, f->data8);
    case ZQC_FRAME_CONNECTION_CLOSE:
    case ZQC_FRAME_CONNECTION_CLOSE_APP: return zqc_parse_conn_close_frame(pi, &f->a, &f->flag);
    case ZQC_FRAME_HANDSHAKE_DONE: return zqc_parse_handshake_done_frame(pi);
    case ZQC_FRAME_ACK_FREQUENCY: return zqc_parse_ack_frequency_frame(pi, &f->ack_frequency);
    case ZQC_FRAME_IMMEDIATE_ACK: return zqc_parse_immediate_ack_frame(pi);
    case ZQC_FRAME_DATAGRAM:
    case ZQC_FRAME_DATAGRAM_LEN:
      return zqc_parse_datagram_frame(pi, ctx->local_max_datagram_frame_size, &f->dgram,
                                      &f->dgram_len);
    default: break;
  }
  // Reached by multipath and unknown types alike. The version check comes before any decoding, so
  // a type not allowed for the given mp_version fails with the position unchanged.
  if (!zqc_mp_frame_allowed(t, ctx->mp_version)) return ZQC_EILLEGAL;
  switch (t) {
    case ZQC_FRAME_ACK_MP_04:
    case ZQC_FRAME_ACK_MP_ECN_04:
    case ZQC_FRAME_ACK_MP_05:
    case ZQC_FRAME_ACK_MP_ECN_05:
      return zqc_parse_ack_mp_frame(pi, ctx->peer_ack_delay_exponent, &f->ack, ctx->log);
    case ZQC_FRAME_PATH_ABANDON_04:
    case ZQC_FRAME_PATH_ABANDON_05: return zqc_parse_path_abandon_frame(pi, &f->a, &f->b);
    // Only the status, standby and available types can get here, since the version check has
    // removed everything else.
    default: return zqc_parse_path_status_frame(pi, &f->a, &f->b, &f->c);
  }
}
