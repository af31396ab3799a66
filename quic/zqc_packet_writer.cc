/*
 * Builds outgoing QUIC packets: a writer takes a packet from the connection's send queue, has a
 * zqc_gen_ function encode a frame into it, adds the returned length to used_size and settles
 * which list the packet waits on. Packets are obtained through with_header, so the header is in
 * place before the first frame. A negative generator result sends the packet to
 * zqc_write_give_back, which frees it if it holds no frames. Control frames usually end in
 * finish_packet, while ACKs first try to ride on a packet already queued. Connection state is
 * reached through pointers and callbacks, many of which may be null.
 */
#include "quic/zqc_packet_writer.h"

#include <cstring>

namespace {

// Shared by Initial and Handshake packets. Both CONNECTION_CLOSE wire forms map to one bit, so
// this mask cannot tell them apart; zqc_frame_allowed_in_packet refuses the application form
// separately.
constexpr uint32_t kLongHeaderFrames = ZQC_FRAME_TYPE_PADDING | ZQC_FRAME_TYPE_PING |
                                       ZQC_FRAME_TYPE_ACK | ZQC_FRAME_TYPE_CRYPTO |
                                       ZQC_FRAME_TYPE_CONNECTION_CLOSE;
// Leaves out ACK, CRYPTO, NEW_TOKEN, PATH_RESPONSE, RETIRE_CONNECTION_ID and HANDSHAKE_DONE. 0-RTT
// flows from client to server before the handshake completes, so frames that answer the server or
// that a server issues have no place in it.
constexpr uint32_t kZeroRttFrames =
    ZQC_FRAME_TYPE_PADDING | ZQC_FRAME_TYPE_PING | ZQC_FRAME_TYPE_RESET_STREAM |
    ZQC_FRAME_TYPE_STOP_SENDING | ZQC_FRAME_TYPE_STREAM | ZQC_FRAME_TYPE_MAX_DATA |
    ZQC_FRAME_TYPE_MAX_STREAM_DATA | ZQC_FRAME_TYPE_MAX_STREAMS | ZQC_FRAME_TYPE_DATA_BLOCKED |
    ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED | ZQC_FRAME_TYPE_STREAMS_BLOCKED |
    ZQC_FRAME_TYPE_NEW_CONNECTION_ID | ZQC_FRAME_TYPE_PATH_CHALLENGE |
    ZQC_FRAME_TYPE_CONNECTION_CLOSE | ZQC_FRAME_TYPE_DATAGRAM;
// Subtracting one from a single-bit value sets all the bits below it, as 0x10 - 1 gives 0x0f. A
// frame bit added below ZQC_FRAME_TYPE_EXTENSION is therefore allowed in 1-RTT packets without
// further change, while one above it must be listed here by name.
constexpr uint32_t kOneRttFrames =
    (ZQC_FRAME_TYPE_EXTENSION - 1) | ZQC_FRAME_TYPE_ACK_FREQUENCY | ZQC_FRAME_TYPE_IMMEDIATE_ACK;

// A null pointer reads as "no flags set". finish_packet then sees no 1-RTT permission and parks
// short-header packets.
uint64_t flags_of(const zqc_pw_conn_t* c) { return c->flags ? *c->flags : 0; }
uint32_t state_of(const zqc_pw_conn_t* c) { return c->state ? *c->state : 0; }

// Without a callback every level counts as having its key, the opposite default to can_send_early,
// where a missing callback means no.
bool has_write_key(zqc_pw_conn_t* c, uint32_t level) {
  return !c->has_write_key || c->has_write_key(c->user, level);
}

bool can_send_early(zqc_pw_conn_t* c) {
  return c->can_send_early_data && c->can_send_early_data(c->user);
}

// Refuses a frame the packet type may not carry.
bool frame_fits_type(zqc_pw_conn_t* c, uint32_t pkt_type, uint32_t bit, const char* what) {
  // `bit` is one ZQC_FRAME_TYPE_ value, not a wire type. The test comes before a packet is taken,
  // so a refusal leaves the send queue untouched.
  if (zqc_frames_allowed_mask(pkt_type) & bit) return true;
  ZQC_LOG_ERR(c->log, "|frame not allowed in packet type|frame:%s|pkt_type:%s|", what,
              zqc_pkt_type_2_str(pkt_type));
  return false;
}

// After a frame: a short-header packet without 1-RTT keys waits in the
// 1-RTT buffer list; control frames go to the high-priority list.
void finish_packet(zqc_pw_conn_t* c, zqc_packet_out_t* po, bool high_pri) {
  // Parking wins over priority: the early return keeps a parked packet out of the high-priority
  // list, whatever `high_pri` says. Long-header and 0-RTT packets are not parked here.
  if (po->pkt_type == ZQC_PTYPE_SHORT_HEADER && !(flags_of(c) & ZQC_CONN_FLAG_CAN_SEND_1RTT)) {
    zqc_conn_buff_1rtt_packet(c, po);
    return;
  }
  if (high_pri) zqc_send_queue_move_to_high_pri(c->sndq, po);
}

// The header is already written in the returned packet. On null there is nothing to give back,
// because with_header has done that itself.
zqc_packet_out_t* new_packet_or_log(zqc_pw_conn_t* c, uint32_t type) {
  zqc_packet_out_t* po = zqc_write_new_packet(c, type);
  if (!po) ZQC_LOG_ERR(c->log, "|zqc_write_new_packet error|");
  return po;
}

// A frame of `bit` in a new packet of `type`: encodes with `gen` and finishes.
template <typename Gen>
int write_simple(zqc_pw_conn_t* c, uint32_t type, uint32_t bit, const char* gen_name,
                 Gen gen, int fail_code = 0) {
  // Three kinds of failure come back: ZQC_EPARAM when the packet type may not carry the frame,
  // ZQC_ENO_PACKET when no packet is available, and for an encoding error either `fail_code` or,
  // if that is 0, the generator's own code. `type` has to be a concrete packet type, since the
  // mask is looked up before anything resolves ZQC_PTYPE_BY_STATE.
  if (!frame_fits_type(c, type, bit, gen_name)) return ZQC_EPARAM;
  zqc_packet_out_t* po = new_packet_or_log(c, type);
  if (!po) return ZQC_ENO_PACKET;
  int n = gen(po);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|%s error|", gen_name);
    zqc_write_give_back(c, po);
    return fail_code ? fail_code : n;
  }
  // Generators encode at the current end of the packet but do not move it. Without this addition
  // the next frame would overwrite this one, and the packet would go out too short.
  po->used_size += uint32_t(n);
  finish_packet(c, po, true);
  return ZQC_OK;
}

// Picks the packet type for RESET_STREAM and STOP_SENDING. 1-RTT is preferred as soon as it may be
// sent; 0-RTT is chosen just for a client that has sent its Initial and may use early data.
// Choosing 0-RTT has a side effect: it marks the connection, and the stream if there is one, as
// having used 0-RTT.
uint32_t type_for_stream_frame(zqc_pw_conn_t* c, zqc_stream_t* s) {
  uint64_t f = flags_of(c);
  if (f & ZQC_CONN_FLAG_CAN_SEND_1RTT) return ZQC_PTYPE_SHORT_HEADER;
  if (!c->is_server && state_of(c) == ZQC_CONN_STATE_C_INITIAL_SENT && can_send_early(c)) {
    *c->flags |= ZQC_CONN_FLAG_HAS_0RTT;
    if (s) s->stream_flag |= ZQC_STREAM_FLAG_HAS_0RTT;
    return ZQC_PTYPE_0RTT;
  }
  return ZQC_PTYPE_SHORT_HEADER;  // parked until 1-RTT keys exist
}

// Null means either that the connection has no stream table or that the id is not in it. Callers
// still send their frame in that case and skip the stream bookkeeping.
zqc_stream_t* find_stream(zqc_pw_conn_t* c, uint64_t id) {
  return c->sc ? zqc_find_stream_by_id(id, &c->sc->streams) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames per packet type.

uint32_t zqc_frames_allowed_mask(uint32_t pkt_type) {
  // An unlisted type gets an empty mask, so no frame fits it. Callers must resolve
  // ZQC_PTYPE_BY_STATE before asking.
  switch (pkt_type) {
    case ZQC_PTYPE_INIT:
    case ZQC_PTYPE_HSK:
      return kLongHeaderFrames;
    case ZQC_PTYPE_0RTT:
      return kZeroRttFrames;
    case ZQC_PTYPE_SHORT_HEADER:
      return kOneRttFrames;
    default:
      return 0;
  }
}

// Folds wire types into the bits used by the packet-type masks. Several wire types can share a
// bit: ACK and ACK_ECN both give ZQC_FRAME_TYPE_ACK, and the multipath drafts' different code
// points give the same bit per frame. Unknown types give 0, which zqc_frame_allowed_in_packet
// treats as not allowed.
uint32_t zqc_frame_bit_of_type(uint64_t t) {
  // STREAM takes eight consecutive wire types because its low three bits are flags for offset,
  // length and FIN. The range test covers them all, so the switch needs no STREAM case.
  if (t >= ZQC_FRAME_STREAM && t <= ZQC_FRAME_STREAM + 7) return ZQC_FRAME_TYPE_STREAM;
  switch (t) {
    case ZQC_FRAME_PADDING: return ZQC_FRAME_TYPE_PADDING;
    case ZQC_FRAME_PING: return ZQC_FRAME_TYPE_PING;
    case ZQC_FRAME_ACK:
    case ZQC_FRAME_ACK_ECN: return ZQC_FRAME_TYPE_ACK;
    case ZQC_FRAME_RESET_STREAM: return ZQC_FRAME_TYPE_RESET_STREAM;
    case ZQC_FRAME_STOP_SENDING: return ZQC_FRAME_TYPE_STOP_SENDING;
    case ZQC_FRAME_CRYPTO: return ZQC_FRAME_TYPE_CRYPTO;
    case ZQC_FRAME_NEW_TOKEN: return ZQC_FRAME_TYPE_NEW_TOKEN;
    case ZQC_FRAME_MAX_DATA: return ZQC_FRAME_TYPE_MAX_DATA;
    case ZQC_FRAME_MAX_STREAM_DATA: return ZQC_FRAME_TYPE_MAX_STREAM_DATA;
    case ZQC_FRAME_MAX_STREAMS_BIDI:
    case ZQC_FRAME_MAX_STREAMS_UNI: return ZQC_FRAME_TYPE_MAX_STREAMS;
    case ZQC_FRAME_DATA_BLOCKED: return ZQC_FRAME_TYPE_DATA_BLOCKED;
    case ZQC_FRAME_STREAM_DATA_BLOCKED: return ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED;
    case ZQC_FRAME_STREAMS_BLOCKED_BIDI:
    case ZQC_FRAME_STREAMS_BLOCKED_UNI: return ZQC_FRAME_TYPE_STREAMS_BLOCKED;
    case ZQC_FRAME_NEW_CONNECTION_ID: return ZQC_FRAME_TYPE_NEW_CONNECTION_ID;
    case ZQC_FRAME_RETIRE_CONNECTION_ID: return ZQC_FRAME_TYPE_RETIRE_CONNECTION_ID;
    case ZQC_FRAME_PATH_CHALLENGE: return ZQC_FRAME_TYPE_PATH_CHALLENGE;
    case ZQC_FRAME_PATH_RESPONSE: return ZQC_FRAME_TYPE_PATH_RESPONSE;
    case ZQC_FRAME_CONNECTION_CLOSE:
    case ZQC_FRAME_CONNECTION_CLOSE_APP: return ZQC_FRAME_TYPE_CONNECTION_CLOSE;
    case ZQC_FRAME_HANDSHAKE_DONE: return ZQC_FRAME_TYPE_HANDSHAKE_DONE;
    case ZQC_FRAME_ACK_FREQUENCY: return ZQC_FRAME_TYPE_ACK_FREQUENCY;
    case ZQC_FRAME_IMMEDIATE_ACK: return ZQC_FRAME_TYPE_IMMEDIATE_ACK;
    case ZQC_FRAME_DATAGRAM:
    case ZQC_FRAME_DATAGRAM_LEN: return ZQC_FRAME_TYPE_DATAGRAM;
    case ZQC_FRAME_ACK_MP_04:
    case ZQC_FRAME_ACK_MP_ECN_04:
    case ZQC_FRAME_ACK_MP_05:
    case ZQC_FRAME_ACK_MP_ECN_05: return ZQC_FRAME_TYPE_ACK_MP;
    case ZQC_FRAME_PATH_ABANDON_04:
    case ZQC_FRAME_PATH_ABANDON_05: return ZQC_FRAME_TYPE_PATH_ABANDON;
    case ZQC_FRAME_PATH_STATUS_04:
    case ZQC_FRAME_PATH_STATUS_05: return ZQC_FRAME_TYPE_PATH_STATUS;
    case ZQC_FRAME_PATH_STANDBY_06: return ZQC_FRAME_TYPE_PATH_STANDBY;
    case ZQC_FRAME_PATH_AVAILABLE_06: return ZQC_FRAME_TYPE_PATH_AVAILABLE;
    default: return 0;
  }
}

bool zqc_frame_allowed_in_packet(uint32_t pkt_type, uint64_t wire_type) {
  // The application close must be caught by wire type here: once mapped to its bit it looks like
  // the transport close, which Initial and Handshake packets may carry.
  if (wire_type == ZQC_FRAME_CONNECTION_CLOSE_APP &&
      (pkt_type == ZQC_PTYPE_INIT || pkt_type == ZQC_PTYPE_HSK))
    return false;
  uint32_t bit = zqc_frame_bit_of_type(wire_type);
  return bit != 0 && (zqc_frames_allowed_mask(pkt_type) & bit) != 0;
}

// ---------------------------------------------------------------------------
// Packet acquisition.

uint32_t zqc_pw_state_pkt_type(const zqc_pw_conn_t* c) {
  return zqc_state_to_pkt_type(state_of(c));
}

// Appends the header for po->pkt_type and advances used_size past it. The destination id is
// whatever dcid_set->current holds at this moment, so a change of current id has to happen before
// the packet is acquired. On failure used_size stays as it was and the caller still owns the
// problem of returning the packet.
int zqc_write_packet_header(zqc_pw_conn_t* c, zqc_packet_out_t* po) {
  const zqc_cid_t& dcid = c->dcid_set->current;
  int n;
  // A short header carries the destination id alone and the key phase, which reads as 0 without a
  // key_phase pointer. Long headers also need the source id and the version.
  if (po->pkt_type == ZQC_PTYPE_SHORT_HEADER) {
    n = zqc_gen_short_packet_header(po, dcid.cid_buf, dcid.cid_len, ZQC_PN_LEN_CODE_4,
                                    po->pkt_num, c->key_phase ? *c->key_phase : 0);
  } else {
    const zqc_cid_t& scid = c->scid_set->current;
    // The token belongs in a client's Initial packets. An absent token and one of length 0 are
    // both passed on as null with length 0.
    bool with_token = po->pkt_type == ZQC_PTYPE_INIT && !c->is_server && c->token &&
                      c->token_len && *c->token_len;
    n = zqc_gen_long_packet_header(po, dcid.cid_buf, dcid.cid_len, scid.cid_buf, scid.cid_len,
                                   with_token ? c->token : nullptr,
                                   with_token ? *c->token_len : 0,
                                   c->version_index ? *c->version_index : ZQC_VERSION_INDEX_V1,
                                   ZQC_PN_LEN_CODE_4);
  }
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|gen header error|%d|", n);
    return n;
  }
  po->used_size += uint32_t(n);
  return ZQC_OK;
}

void zqc_write_give_back(zqc_pw_conn_t* c, zqc_packet_out_t* po) {
  // A packet with frames stays in the queue, since zqc_write_packet and
  // zqc_write_packet_for_stream can hand out one that already holds frames from earlier calls.
  // Freeing it because a later frame failed would lose those too. Null is accepted.
  if (po && po->frame_types == 0) zqc_send_queue_insert_free(c->sndq, po);
}

static zqc_packet_out_t* with_header(zqc_pw_conn_t* c, zqc_packet_out_t* po) {
  // Acquisition resets the path to 0, so a writer that binds its packet to a path must set path_id
  // afterwards, as the ping and path writers do.
  po->path_id = 0;
  // used_size 0 marks a packet that has no header yet. A reused packet already has one, and
  // writing a second in the middle of its frames would corrupt it.
  if (po->used_size == 0 && zqc_write_packet_header(c, po) != 0) {
    ZQC_LOG_ERR(c->log, "|zqc_write_packet_header error|");
    zqc_write_give_back(c, po);
    return nullptr;
  }
  return po;
}

zqc_packet_out_t* zqc_write_new_packet(zqc_pw_conn_t* c, uint32_t pkt_type) {
  // ZQC_PTYPE_BY_STATE is resolved before the queue is asked, so that po->pkt_type is a real type
  // when the header is chosen from it.
  if (pkt_type == ZQC_PTYPE_BY_STATE) pkt_type = zqc_pw_state_pkt_type(c);
  zqc_packet_out_t* po = zqc_packet_out_get_and_insert_send(c->sndq, pkt_type);
  if (!po) {
    ZQC_LOG_ERR(c->log, "|zqc_packet_out_get_and_insert_send error|");
    return nullptr;
  }
  return with_header(c, po);
}

// Differs from zqc_write_new_packet in the queue call alone, which takes the packet by the route
// meant for ACKs.
zqc_packet_out_t* zqc_write_new_ack_packet(zqc_pw_conn_t* c, uint32_t pkt_type) {
  if (pkt_type == ZQC_PTYPE_BY_STATE) pkt_type = zqc_pw_state_pkt_type(c);
  zqc_packet_out_t* po = zqc_packet_out_get_and_insert_send_for_ack(c->sndq, pkt_type);
  if (!po) {
    ZQC_LOG_ERR(c->log, "|zqc_packet_out_get_and_insert_send error|");
    return nullptr;
  }
  return with_header(c, po);
}

// Asks the queue for a packet with `need` bytes of room, which may be one in use already. Callers
// must therefore append at used_size and not assume that their frame is the first.
zqc_packet_out_t* zqc_write_packet(zqc_pw_conn_t* c, uint32_t pkt_type, uint32_t need) {
  if (pkt_type == ZQC_PTYPE_BY_STATE) pkt_type = zqc_pw_state_pkt_type(c);
  zqc_packet_out_t* po = zqc_send_queue_get_packet_out(c->sndq, need, pkt_type);
  if (!po) {
    ZQC_LOG_ERR(c->log, "|zqc_send_queue_get_packet_out error|");
    return nullptr;
  }
  return with_header(c, po);
}

zqc_packet_out_t* zqc_write_packet_for_stream(zqc_pw_conn_t* c, uint32_t pkt_type,
                                              uint32_t need, uint64_t stream_id) {
  zqc_send_queue_t* q = c->sndq;
  if (!zqc_list_empty(&q->send)) {
    // The tail packet is the one candidate for reuse. It must have the same type, enough room, a
    // free slot in stream_frames, and its last recorded stream frame must belong to this stream.
    // With buf_size 1200 and need 50, a packet filled to 1150 still qualifies and one at 1151 does
    // not. A packet whose count is 0 holds no stream frame and is passed over.
    zqc_packet_out_t* last = zqc_packet_of(q->send.prev);
    if (last->pkt_type == pkt_type && last->used_size + need <= last->buf_size &&
        last->stream_frame_count >= 1 && last->stream_frame_count < ZQC_MAX_STREAM_FRAMES_IN_PACKET &&
        last->stream_frames[last->stream_frame_count - 1].stream_id == stream_id)
      return last;
  }
  zqc_packet_out_t* po = zqc_packet_out_get_and_insert_send(q, pkt_type);
  if (!po) {
    ZQC_LOG_ERR(c->log, "|zqc_send_queue_get_packet_out_for_stream error|");
    return nullptr;
  }
  // Counted once per new 0-RTT packet: the reuse path above returns before this, so further frames
  // in the same packet do not raise the count.
  if (pkt_type == ZQC_PTYPE_0RTT && c->sc) ++c->sc->zero_rtt_count;
  return with_header(c, po);
}

void zqc_conn_buff_1rtt_packet(zqc_pw_conn_t* c, zqc_packet_out_t* po) {
  // The packet is unlinked first because the same list node then links it into buffered_1rtt;
  // being on two lists through one node would break both. Adding at the tail keeps parked packets
  // in the order in which they were written.
  zqc_send_queue_remove_send(po);
  zqc_list_add_tail(&po->list, &c->sndq->buffered_1rtt);
  // Packets parked before ZQC_CONN_FLAG_DCID_OK is set are marked, which tells them apart from
  // those parked later. Their headers were built from the destination id current at that time.
  if (!(flags_of(c) & ZQC_CONN_FLAG_DCID_OK)) po->flags |= ZQC_PO_PARKED_1RTT;
  ZQC_LOG_DBG(c->log, "|buff 1rtt packet|frame:%s|", zqc_frame_type_2_str(po->frame_types));
}

// ---------------------------------------------------------------------------
// Frame writers.

int zqc_write_ping_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                             uint64_t ping_user_data, bool notify, zqc_ping_notify_t* record) {
  // The type follows the connection state, so a ping can be sent during the handshake as well as
  // after it.
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_BY_STATE);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_ping_frame(po);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_ping_frame error|");
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  po->ping_user_data = ping_user_data;
  // The packet keeps the bare pointer, so `record` must stay valid for as long as the packet may
  // report on this ping.
  if (notify) {
    po->flags |= ZQC_PO_PING_NOTIFY;
    po->ping_notify = record;
  }
  if (path) {
    po->path_flags |= ZQC_PATH_BIND_PING;
    po->path_id = path->path_id;
  }
  // The pending-ping flag is cleared once the frame is in the packet. The error returns above
  // leave it set, so the ping is still owed.
  if (c->flags) *c->flags &= ~ZQC_CONN_FLAG_PING;
  finish_packet(c, po, true);
  return ZQC_OK;
}

int zqc_write_pmtud_ping_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                   uint32_t probe_size, uint32_t pkt_type) {
  // Writes a PING into a packet that is to be exactly `probe_size` long. The size check needs room
  // for the probe plus ZQC_PACKET_OUT_EXTRA in the buffer, and a header that does not already
  // exceed the probe. Its sum is done in 64 bits, as a 32-bit one could wrap for a huge probe_size
  // and pass.
  zqc_packet_out_t* po = new_packet_or_log(c, pkt_type);
  if (!po) return ZQC_ENO_PACKET;
  // The probe is padded to its size plus the room kept for ACKs.
  if (po->buf_cap < uint64_t(probe_size) + ZQC_PACKET_OUT_EXTRA || po->used_size > probe_size) {
    ZQC_LOG_ERR(c->log, "|invalid PMTUD probing size|");
    zqc_write_give_back(c, po);
    return ZQC_EPMTUD_SIZE;
  }
  // The packet's limit becomes the probe size before the frame is encoded, replacing the usual
  // packet size that would otherwise cap it.
  po->buf_size = probe_size;
  int n = zqc_gen_ping_frame(po);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_ping_frame error|");
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  po->path_flags |= ZQC_PATH_BIND_PMTUD;
  po->flags |= ZQC_PO_PMTUD_PROBE;
  po->path_id = path ? path->path_id : 0;
  po->pmtud_probe_size = probe_size;
  finish_packet(c, po, true);
  return ZQC_OK;
}

// Writes the close into one to three packets, one per packet type chosen, and returns how many
// were written, not ZQC_OK. Once one packet is queued, a later failure still returns the count so
// far; an error code means that nothing was written.
int zqc_write_conn_close_to_packet(zqc_pw_conn_t* c, uint64_t err, bool app) {
  uint64_t f = flags_of(c);
  // Confirmed is either the explicit flag or the pair of handshake done and acknowledged. From
  // then on the 1-RTT packet alone is enough.
  bool confirmed = (f & ZQC_CONN_FLAG_HSK_CONFIRMED) ||
                   ((f & ZQC_CONN_FLAG_HSK_DONE) && (f & ZQC_CONN_FLAG_HSK_ACKED));
  uint32_t types[3];
  size_t n_types = 0;
  if (confirmed) {
    types[n_types++] = ZQC_PTYPE_SHORT_HEADER;
  } else {
    // Before confirmation the peer may lack our newer keys: a client knows
    // the server has Handshake keys once it has them; a server does not
    // know and also sends in Initial while it still can. With 1-RTT keys the
    // close goes in a 1-RTT packet as well: a peer that has confirmed the
    // handshake has dropped its Handshake keys (RFC 9000 §10.2.3).
    bool hsk = has_write_key(c, ZQC_ENC_LEV_HSK);
    bool init = has_write_key(c, ZQC_ENC_LEV_INIT);
    bool one_rtt = hsk && has_write_key(c, ZQC_ENC_LEV_1RTT);
    if (hsk) types[n_types++] = ZQC_PTYPE_HSK;
    // A client holding Handshake and Initial keys but no 1-RTT key writes just the Handshake
    // packet. A server holding all three keys writes Handshake, Initial and 1-RTT, which fills
    // types[3].
    if (init && (!hsk || c->is_server)) types[n_types++] = ZQC_PTYPE_INIT;
    if (one_rtt) types[n_types++] = ZQC_PTYPE_SHORT_HEADER;
    if (n_types == 0) types[n_types++] = ZQC_PTYPE_SHORT_HEADER;
  }
  int written = 0;
  for (size_t i = 0; i < n_types; ++i) {
    bool short_hdr = types[i] == ZQC_PTYPE_SHORT_HEADER;
    bool as_app = app && short_hdr;
    // An application error may not appear in Initial or Handshake packets, whose protection is
    // weaker during the handshake. There it is sent as a transport close with the generic
    // ZQC_TRA_APPLICATION_ERROR, while the 1-RTT copy carries the real code.
    uint64_t code = (app && !short_hdr) ? ZQC_TRA_APPLICATION_ERROR : err;
    zqc_packet_out_t* po = new_packet_or_log(c, types[i]);
    if (!po) return written ? written : ZQC_ENO_PACKET;
    int n = zqc_gen_conn_close_frame(po, code, as_app, 0);
    if (n < 0) {
      ZQC_LOG_ERR(c->log, "|zqc_gen_conn_close_frame error|");
      zqc_write_give_back(c, po);
      return written ? written : n;
    }
    po->used_size += uint32_t(n);
    ZQC_LOG_DBG(c->log, "|conn close|err:0x%xi|app:%d|pkt_type:%s|", code, int(as_app),
                zqc_pkt_type_2_str(types[i]));
    finish_packet(c, po, true);
    ++written;
  }
  return written;
}

int zqc_write_reset_stream_to_packet(zqc_pw_conn_t* c, uint64_t stream_id, uint64_t err,
                                     uint64_t final_size) {
  // The stream may be gone already. The frame is then still sent from the arguments, and just the
  // state updates further down are skipped.
  zqc_stream_t* s = find_stream(c, stream_id);
  uint32_t type = type_for_stream_frame(c, s);
  zqc_packet_out_t* po = new_packet_or_log(c, type);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_reset_stream_frame(po, stream_id, err, final_size);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_reset_stream_frame error|");
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  // The reset is recorded as the packet's first stream frame, with the final size as its offset.
  // Slot 0 is free because the packet is new, and clearing it first keeps values from an earlier
  // use of the packet out of the fields not set here.
  zqc_po_stream_frame_t& e = po->stream_frames[0];
  memset(&e, 0, sizeof(e));
  e.stream_id = stream_id;
  e.offset = final_size;
  e.has_len = 1;
  e.is_reset = 1;
  po->stream_frame_count = 1;
  po->stream_id = stream_id;
  if (s) {
    s->app_error = err;
    // The send state moves forward only: a stream at or past RESET_SENT keeps its state when
    // another reset is written. The timestamp likewise keeps the time of the first one.
    if (s->stream_state_send < ZQC_SEND_STREAM_ST_RESET_SENT)
      s->stream_state_send = ZQC_SEND_STREAM_ST_RESET_SENT;
    if (!s->stats[ZQC_STREAM_T_RESET_SEND]) s->stats[ZQC_STREAM_T_RESET_SEND] = zqc_monotonic_now();
  }
  ZQC_LOG_DBG(c->log, "|stream_id:%ui|stream_state_send:%d|", stream_id,
              s ? int(s->stream_state_send) : -1);
  // Not high priority, so the reset keeps its place in the send queue and does not overtake
  // packets queued earlier.
  finish_packet(c, po, false);
  return ZQC_OK;
}

int zqc_write_stop_sending_to_packet(zqc_pw_conn_t* c, uint64_t stream_id, uint64_t err) {
  zqc_stream_t* s = find_stream(c, stream_id);
  // Once all the stream's data has arrived, asking the peer to stop has no effect. This counts as
  // success, so a caller cannot tell from ZQC_OK that a frame was written.
  if (s && s->stream_state_recv >= ZQC_RECV_STREAM_ST_DATA_RECVD) {
    ZQC_LOG_WRN(c->log, "|beyond DATA_RECVD|stream_state_recv:%d|", int(s->stream_state_recv));
    return ZQC_OK;
  }
  uint32_t type = type_for_stream_frame(c, s);
  zqc_packet_out_t* po = new_packet_or_log(c, type);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_stop_sending_frame(po, stream_id, err);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_stop_sending_frame error|");
    zqc_write_give_back(c, po);
    // Encoding errors are reported as ZQC_ENO_PACKET here, whereas the reset writer passes the
    // generator's code on.
    return ZQC_ENO_PACKET;
  }
  po->used_size += uint32_t(n);
  finish_packet(c, po, false);
  return ZQC_OK;
}

// DATA_BLOCKED goes in a 1-RTT packet whatever the connection state; before 1-RTT may be sent,
// finish_packet parks it. The lambda can capture by reference because write_simple calls it before
// returning and does not keep it.
int zqc_write_data_blocked_to_packet(zqc_pw_conn_t* c, uint64_t limit) {
  return write_simple(c, ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_TYPE_DATA_BLOCKED,
                      "zqc_gen_data_blocked_frame",
                      [&](zqc_packet_out_t* po) { return zqc_gen_data_blocked_frame(po, limit); },
                      ZQC_ENO_PACKET);
}

int zqc_write_stream_data_blocked_to_packet(zqc_pw_conn_t* c, uint64_t id, uint64_t limit) {
  return write_simple(c, ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED,
                      "zqc_gen_stream_data_blocked_frame",
                      [&](zqc_packet_out_t* po) {
                        return zqc_gen_stream_data_blocked_frame(po, id, limit);
                      },
                      ZQC_ENO_PACKET);
}

// Stream-count frames are 0-RTT or 1-RTT frames: in a long-header state
// they wait for 1-RTT keys.
static uint32_t stream_limit_type(zqc_pw_conn_t* c) {
  uint32_t t = zqc_pw_state_pkt_type(c);
  // Testing the MAX_STREAMS bit also answers for STREAMS_BLOCKED: both are in the 0-RTT and 1-RTT
  // masks and in neither long-header handshake mask. If those masks are changed, the two bits must
  // stay together or this needs a test for each.
  return (zqc_frames_allowed_mask(t) & ZQC_FRAME_TYPE_MAX_STREAMS) ? t : ZQC_PTYPE_SHORT_HEADER;
}

int zqc_write_streams_blocked_to_packet(zqc_pw_conn_t* c, uint64_t limit, bool bidi) {
  return write_simple(c, stream_limit_type(c), ZQC_FRAME_TYPE_STREAMS_BLOCKED,
                      "zqc_gen_streams_blocked_frame",
                      [&](zqc_packet_out_t* po) {
                        return zqc_gen_streams_blocked_frame(po, limit, bidi);
                      },
                      ZQC_ENO_PACKET);
}

int zqc_write_max_data_to_packet(zqc_pw_conn_t* c, uint64_t max) {
  return write_simple(c, ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_TYPE_MAX_DATA,
                      "zqc_gen_max_data_frame",
                      [&](zqc_packet_out_t* po) { return zqc_gen_max_data_frame(po, max); },
                      ZQC_ENO_PACKET);
}

// The caller picks the packet type, which must be 0-RTT or short header; for Initial and
// Handshake, write_simple returns ZQC_EPARAM.
int zqc_write_max_stream_data_to_packet(zqc_pw_conn_t* c, uint64_t id, uint64_t max,
                                        uint32_t pkt_type) {
  return write_simple(c, pkt_type, ZQC_FRAME_TYPE_MAX_STREAM_DATA,
                      "zqc_gen_max_stream_data_frame",
                      [&](zqc_packet_out_t* po) {
                        return zqc_gen_max_stream_data_frame(po, id, max);
                      },
                      ZQC_ENO_PACKET);
}

int zqc_write_max_streams_to_packet(zqc_pw_conn_t* c, uint64_t max, bool bidi) {
  // Checked before a packet is taken, so an oversized limit costs nothing in the queue. A value
  // equal to ZQC_MAX_STREAMS_LIMIT is accepted.
  if (max > ZQC_MAX_STREAMS_LIMIT) {
    ZQC_LOG_ERR(c->log, "|zqc_write_max_streams_to_packet error|set max_stream:%ui", max);
    return ZQC_EPARAM;
  }
  int r = write_simple(c, stream_limit_type(c), ZQC_FRAME_TYPE_MAX_STREAMS,
                       "zqc_gen_max_streams_frame",
                       [&](zqc_packet_out_t* po) { return zqc_gen_max_streams_frame(po, max, bidi); },
                       ZQC_ENO_PACKET);
  if (r == 0) ZQC_LOG_DBG(c->log, "|new_max_stream:%ui|", max);
  return r;
}

int zqc_write_new_token_to_packet(zqc_pw_conn_t* c) {
  if (!c->is_server || !c->make_token) return ZQC_EPARAM;  // only a server issues tokens
  uint8_t token[ZQC_NEW_TOKEN_MAX];
  size_t len = 0;
  int r = c->make_token(c->user, token, sizeof(token), &len);
  // The callback's output is checked three ways: its return code, an empty token, and a length
  // beyond the buffer. The last two can come with r == 0, hence the fallback to ZQC_EPARAM;
  // returning r would report success.
  if (r != 0 || len == 0 || len > sizeof(token)) {
    ZQC_LOG_ERR(c->log, "|make token error|%d|", r);
    return r ? r : ZQC_EPARAM;
  }
  // The room asked for is the type byte, the length as a variable-length integer and the token
  // itself. A 40-byte token needs 40 + 1 + 1 = 42 bytes; a 100-byte one needs 100 + 1 + 2 = 103,
  // since lengths above 63 take two bytes. Here the packet may be one that already holds frames.
  zqc_packet_out_t* po =
      zqc_write_packet(c, ZQC_PTYPE_SHORT_HEADER, uint32_t(len + 1 + zqc_vint_len(len)));
  if (!po) {
    ZQC_LOG_ERR(c->log, "|zqc_write_new_packet error|");
    return ZQC_ENO_PACKET;
  }
  int n = zqc_gen_new_token_frame(po, token, len);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_new_token_frame error|");
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  finish_packet(c, po, true);
  return ZQC_OK;
}

// Writes stream data from `offset` and reports in *written how many bytes went in. It is zeroed
// first, so early errors report no progress. The caller should continue from *written and not
// assume that all of `len` fitted.
int zqc_write_stream_frame_to_packet(zqc_pw_conn_t* c, zqc_stream_t* s, uint32_t pkt_type,
                                     uint64_t offset, const uint8_t* data, size_t len, bool fin,
                                     size_t* written) {
  *written = 0;
  if (!frame_fits_type(c, pkt_type, ZQC_FRAME_TYPE_STREAM, "STREAM")) return ZQC_EPARAM;
  zqc_packet_out_t* po =
      zqc_write_packet_for_stream(c, pkt_type, ZQC_STREAM_FRAME_MIN_ROOM, s->stream_id);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_stream_frame(po, s->stream_id, offset, fin, data, len, written);
  // Two failures are worth a second try: no room left in the buffer, or no free slot in
  // stream_frames. A new packet starts with both, so encoding runs once more there; a failure of
  // that attempt is final.
  if (n == ZQC_ENOBUF || n == ZQC_ESTREAM_FRAMES) {
    // A reused packet turned out too full: start a fresh one.
    po = zqc_packet_out_get_and_insert_send(c->sndq, pkt_type);
    if (!po) {
      ZQC_LOG_ERR(c->log, "|zqc_write_new_packet error|");
      return ZQC_ENO_PACKET;
    }
    // This packet bypasses zqc_write_packet_for_stream, so its 0-RTT count and its header have to
    // be handled here as well.
    if (pkt_type == ZQC_PTYPE_0RTT && c->sc) ++c->sc->zero_rtt_count;
    if (!with_header(c, po)) return ZQC_ENO_PACKET;
    n = zqc_gen_stream_frame(po, s->stream_id, offset, fin, data, len, written);
  }
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_stream_frame error|%d|", n);
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  po->stream_id = s->stream_id;
  // The end is exclusive and follows from what was encoded, not from `len`: offset 1000 with 200
  // bytes written gives 1200. For a reused packet it describes the newest frame.
  po->stream_end_offset = offset + *written;
  finish_packet(c, po, false);
  return ZQC_OK;
}

int zqc_write_crypto_frame_to_packet(zqc_pw_conn_t* c, uint32_t pkt_type, uint64_t offset,
                                     const uint8_t* data, size_t len, size_t* written) {
  *written = 0;
  if (!frame_fits_type(c, pkt_type, ZQC_FRAME_TYPE_CRYPTO, "CRYPTO")) return ZQC_EPARAM;
  // Room for the frame header and a useful amount of data.
  uint32_t need = uint32_t(1 + 8 + 2 + (len < 32 ? len : 32));
  // The room asked for is 11 bytes plus at most 32 of data: 16 for len 5 and 43 for len 1000. A
  // packet that can take just a few bytes of a long message is thus not used for it.
  zqc_packet_out_t* po = zqc_write_packet(c, pkt_type, need);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_crypto_frame(po, offset, data, len, written);
  // Frames already present mean that the packet was a reused one, so a new packet offers more
  // room. If an empty packet was too small, another would be no better and the error stands.
  if (n == ZQC_ENOBUF && po->frame_types) {
    po = zqc_write_new_packet(c, pkt_type);
    if (!po) return ZQC_ENO_PACKET;
    n = zqc_gen_crypto_frame(po, offset, data, len, written);
  }
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_crypto_frame error|%d|", n);
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  ZQC_LOG_DBG(c->log, "|crypto send data|pkt_num:%ui|size:%ud|sent:%d|pkt_type:%s|frame:%s|now:%ui|",
              po->pkt_num, po->used_size, int32_t(*written), zqc_pkt_type_2_str(po->pkt_type),
              zqc_frame_type_2_str(po->frame_types), zqc_monotonic_now());
  // Returns without finish_packet: CRYPTO packets are neither parked nor moved to the
  // high-priority list, and so stay where the queue put them.
  return ZQC_OK;
}

int zqc_write_datagram_frame_to_packet(zqc_pw_conn_t* c, uint32_t pkt_type, const uint8_t* data,
                                       size_t len, uint64_t* id, bool use_given_id, uint32_t qos) {
  if (!frame_fits_type(c, pkt_type, ZQC_FRAME_TYPE_DATAGRAM, "DATAGRAM")) return ZQC_EPARAM;
  zqc_packet_out_t* po = new_packet_or_log(c, pkt_type);
  if (!po) return ZQC_ENO_PACKET;
  int r = zqc_gen_datagram_frame(po, data, len);
  if (r < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_datagram_frame error|%d|", r);
    zqc_write_give_back(c, po);
    return r;
  }
  uint64_t dgram_id;
  // With `use_given_id` the caller's id is kept, for example to tie a repeated datagram to its
  // first sending. Otherwise the connection's counter supplies it: a counter at 8 gives id 8 and
  // moves to 9, and the id is handed back through `id` if that is not null. This runs after
  // encoding, so a failed datagram uses up no number.
  if (use_given_id && id) {
    dgram_id = *id;
  } else {
    dgram_id = c->next_dgram_id ? (*c->next_dgram_id)++ : 0;
    if (id) *id = dgram_id;
  }
  po->dgram_id = dgram_id;
  if (pkt_type == ZQC_PTYPE_0RTT && c->sc) ++c->sc->zero_rtt_count;
  // Maps qos to packet flags: 0 to 2 give QOS_C, 7 gives QOS_B and QOS_D together, and everything
  // else, such as 5, gives QOS_A.
  if (qos < 3)
    po->flags |= ZQC_PO_DGRAM_QOS_C;
  else if (qos == 7)
    po->flags |= ZQC_PO_DGRAM_QOS_B | ZQC_PO_DGRAM_QOS_D;
  else
    po->flags |= ZQC_PO_DGRAM_QOS_A;
  finish_packet(c, po, false);
  return ZQC_OK;
}

int zqc_write_handshake_done_to_packet(zqc_pw_conn_t* c) {
  if (!c->is_server) return ZQC_EPARAM;  // only a server sends HANDSHAKE_DONE
  // No fail_code is passed, so an encoding error comes back as the generator's own code. The same
  // holds for ACK_FREQUENCY below.
  return write_simple(c, ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_TYPE_HANDSHAKE_DONE,
                      "zqc_gen_handshake_done_frame",
                      [](zqc_packet_out_t* po) { return zqc_gen_handshake_done_frame(po); });
}

int zqc_write_ack_frequency_to_packet(zqc_pw_conn_t* c, const zqc_ack_frequency_t* f) {
  return write_simple(c, ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_TYPE_ACK_FREQUENCY,
                      "zqc_gen_ack_frequency_frame",
                      [f](zqc_packet_out_t* po) { return zqc_gen_ack_frequency_frame(po, f); });
}

// Issues a new source connection id: generate it, derive its reset token, insert it into the set,
// register it with the engine, then announce it to the peer. Each failure undoes the steps that
// took effect before it, so neither the set nor the engine keeps an id that the peer was not told
// about.
int zqc_write_new_conn_id_frame_to_packet(zqc_pw_conn_t* c, uint64_t retire_prior_to) {
  zqc_cid_set_t* set = c->scid_set;
  uint64_t seq = set->largest + 1;
  set->largest = seq;
  zqc_cid_t cid;
  zqc_cid_init_zero(&cid);
  if (!c->generate_cid || c->generate_cid(c->user, &set->current, seq, &cid) != 0) {
    ZQC_LOG_WRN(c->log, "|generate cid error|");
    return ZQC_ECID_GENERATE;
  }
  cid.seq_num = seq;
  // The reset token is stored inside the cid itself, so it must exist before the cid is copied
  // into the set and encoded into the frame.
  if (zqc_gen_reset_token(&cid, cid.sr_token, ZQC_RESET_TOKEN_LEN, c->reset_token_key,
                          c->reset_token_key_len) != 0) {
    ZQC_LOG_ERR(c->log, "|gen reset token error|");
    return ZQC_ECID_GENERATE;
  }
  // The peer's own limit on active ids applies once its transport parameters are known; until then
  // the protocol default is used.
  uint64_t limit = c->peer_tp ? c->peer_tp->active_connection_id_limit
                              : ZQC_TP_DEFAULT_ACTIVE_CID_LIMIT;
  int r = zqc_cid_set_insert_cid(set, &cid, ZQC_CID_UNUSED, limit);
  if (r != 0) {
    ZQC_LOG_ERR(c->log, "|zqc_cid_set_insert_cid error|limit:%ui|unused:%ui|used:%ui|", limit,
                set->unused_cnt, set->used_cnt);
    return r;
  }
  // The engine learns the cid only once the set holds it; a failure later
  // takes it out of both again.
  if (c->register_scid && (r = c->register_scid(c->user, &cid)) != 0) {
    ZQC_LOG_ERR(c->log, "|insert new_cid into conns_hash failed|");
    zqc_cid_set_delete_cid(set, &cid);
    return r;
  }
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  // A missing packet is turned into a negative n, so both failures share the rollback below. That
  // depends on ZQC_ENO_PACKET being negative.
  int n = po ? zqc_gen_new_conn_id_frame(po, &cid, retire_prior_to) : ZQC_ENO_PACKET;
  if (n < 0) {
    if (po) {
      ZQC_LOG_ERR(c->log, "|zqc_gen_new_conn_id_frame error|");
      zqc_write_give_back(c, po);
    }
    // Unregistering comes before deletion, the reverse of the order in which the id was added.
    if (c->unregister_scid) c->unregister_scid(c->user, &cid);
    zqc_cid_set_delete_cid(set, &cid);
    return n;
  }
  po->used_size += uint32_t(n);
  ZQC_LOG_DBG(c->log, "|gen new scid|%s|sequence:%ui|", zqc_scid_str(&cid), seq);
  finish_packet(c, po, true);
  return ZQC_OK;
}

int zqc_write_retire_conn_id_frame_to_packet(zqc_pw_conn_t* c, uint64_t seq) {
  zqc_cid_set_t* set = c->dcid_set;
  if (!frame_fits_type(c, ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_TYPE_RETIRE_CONNECTION_ID,
                       "RETIRE_CONNECTION_ID"))
    return ZQC_EPARAM;
  // Retiring the id in use needs a replacement. With none unused, the call stops before changing
  // anything.
  bool was_current = set->current.seq_num == seq;
  if (was_current && set->unused_cnt == 0) {
    ZQC_LOG_ERR(c->log, "|conn don't have available dcid|");
    return ZQC_ENO_UNUSED_CID;
  }
  if (was_current) {
    zqc_cid_t next;
    int r = zqc_cid_set_take_unused(set, &next);
    if (r != 0) {
      ZQC_LOG_ERR(c->log, "|conn don't have available dcid|");
      return ZQC_ENO_UNUSED_CID;
    }
    // The switch must come before the packet is acquired, because zqc_write_packet_header takes
    // the destination id from set->current. In the other order, RETIRE_CONNECTION_ID would travel
    // in a packet addressed to the very id it retires, which QUIC forbids.
    zqc_cid_copy(&set->current, &next);
    zqc_cid_set_current_str(set);
    if (c->dcid_changed) c->dcid_changed(c->user);
  }
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_retire_conn_id_frame(po, seq);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_retire_conn_id_frame error|");
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  // The retired id leaves the set and the engine tables.
  zqc_cid_inner_t* old = zqc_cid_set_node_by_seq(set, seq);
  // The id is copied out first, so that the callback and the deletion work on a local value and
  // not on the node being removed. The comparison guards the current id: the set must not lose the
  // one that new headers are built from.
  if (old && !zqc_cid_is_equal(&old->cid, &set->current)) {
    zqc_cid_t gone;
    zqc_cid_copy(&gone, &old->cid);
    if (c->dcid_retired) c->dcid_retired(c->user, &gone);
    zqc_cid_set_delete_cid(set, &gone);
  }
  ZQC_LOG_DBG(c->log, "|get_new_dcid:%s|seq_num:%ui|", zqc_dcid_str(&set->current), seq);
  finish_packet(c, po, true);
  return ZQC_OK;
}

namespace {

// A PATH_CHALLENGE or PATH_RESPONSE in its own probe packet on `path`.
int write_path_probe(zqc_pw_conn_t* c, const zqc_pw_path_t* path, const uint8_t data[8],
                     int (*gen)(zqc_packet_out_t*, const uint8_t*), const char* gen_name) {
  // Probes get a packet of their own, because the binding below applies to the whole packet: other
  // frames in it would be tied to that path too.
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  if (!po) return ZQC_ENO_PACKET;
  int n = gen(po, data);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|%s error|%d|", gen_name, n);
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  po->path_flags |= ZQC_PATH_BIND_PROBE;
  // A null path means path 0. The assignment has to follow acquisition, which resets path_id.
  po->path_id = path ? path->path_id : 0;
  ZQC_LOG_DBG(c->log, "|path:%ui|", po->path_id);
  finish_packet(c, po, true);
  return ZQC_OK;
}

}  // namespace

namespace {

// One status frame of the connection's multipath version into `po`.
int gen_status_frame(zqc_pw_conn_t* c, zqc_packet_out_t* po, uint64_t path_seq, uint64_t seq,
                     uint32_t status) {
  // Multipath versions below 6 have one status frame that carries the value. From 6 on the value
  // selects the frame: 1 is standby, 2 is available, and anything else has no encoding and returns
  // ZQC_EPATH_STATUS.
  if (c->mp_version < 6) return zqc_gen_path_status_frame(po, c->mp_version, path_seq, seq, status);
  if (status == 1) return zqc_gen_path_standby_frame(po, c->mp_version, path_seq, seq);
  if (status == 2) return zqc_gen_path_available_frame(po, c->mp_version, path_seq, seq);
  return ZQC_EPATH_STATUS;
}

}  // namespace

int zqc_write_path_challenge_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                             const uint8_t data[8],
                                             const zqc_pw_path_status_t* attach) {
  // Without `attach` this is a plain probe and `path` may be null. With it, `path` is dereferenced
  // for its id and sequence number, so it must be valid.
  if (!attach) return write_path_probe(c, path, data, zqc_gen_path_challenge_frame,
                                       "zqc_gen_path_challenge_frame");
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_path_challenge_frame(po, data);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_path_challenge_frame error|%d|", n);
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  po->path_flags |= ZQC_PATH_BIND_PROBE;
  po->path_id = path->path_id;
  // From version 6 a status other than 1 or 2 cannot be encoded, so the challenge goes out alone.
  // Older versions send whatever value is given.
  if (c->mp_version >= 6 && attach->status != 1 && attach->status != 2) {
    ZQC_LOG_DBG(c->log, "|zqc_write_path_challenge_frame_to_packet path_status didn't set|%d|",
                int(attach->status));
  } else {
    uint64_t seq = *attach->seq + 1;
    n = gen_status_frame(c, po, path->scid_seq, seq, attach->status);
    // A status frame that fails does not fail the call: the challenge is in the packet already and
    // is still sent. The shared sequence number advances only on success, so with *attach->seq at
    // 4 a failure leaves it at 4 and the next attempt uses 5 again.
    if (n < 0) {
      ZQC_LOG_ERR(c->log, "|zqc_gen_path_status_frame error|%d|", n);
    } else {
      *attach->seq = seq;
      po->used_size += uint32_t(n);
      ZQC_LOG_DBG(c->log, "|initial_path_status|status:%d|frames:%s|", int(attach->status),
                  zqc_frame_type_2_str(po->frame_types));
    }
  }
  ZQC_LOG_DBG(c->log, "|path:%ui|", po->path_id);
  finish_packet(c, po, true);
  return ZQC_OK;
}

int zqc_write_path_abandon_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path) {
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  if (!po) return ZQC_ENO_PACKET;
  int n = zqc_gen_path_abandon_frame(po, c->mp_version, path->scid_seq, 0);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_path_abandon_frame error|%d|", n);
    zqc_write_give_back(c, po);
    return n;
  }
  po->used_size += uint32_t(n);
  ZQC_LOG_DBG(c->log, "|path:%ui|dcid_seq_num:%ui|", path->path_id, path->scid_seq);
  finish_packet(c, po, true);
  return ZQC_OK;
}

int zqc_write_path_status_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                          const zqc_pw_path_status_t* st) {
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  if (!po) return ZQC_ENO_PACKET;
  // The next number is worked out here but stored after the frame is encoded. A failed write
  // therefore leaves no gap in the status sequence.
  uint64_t seq = *st->seq + 1;
  int n = zqc_gen_path_status_frame(po, c->mp_version, path->scid_seq, seq, st->status);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_gen_path_status_frame error|%d|", n);
    zqc_write_give_back(c, po);
    return n;
  }
  *st->seq = seq;
  po->used_size += uint32_t(n);
  finish_packet(c, po, true);
  return ZQC_OK;
}

int zqc_write_path_standby_or_available_frame_to_packet(zqc_pw_conn_t* c,
                                                        const zqc_pw_path_t* path,
                                                        const zqc_pw_path_status_t* st) {
  // Rejected before a packet is taken, for the older multipath versions too, although their status
  // frame could carry other values.
  if (st->status != 1 && st->status != 2) {
    ZQC_LOG_WRN(c->log, "|zqc_write_path_standby_or_available_frame_to_packet status error|%d|",
                int(st->status));
    return ZQC_EPATH_STATUS;
  }
  zqc_packet_out_t* po = new_packet_or_log(c, ZQC_PTYPE_SHORT_HEADER);
  if (!po) return ZQC_ENO_PACKET;
  uint64_t seq = *st->seq + 1;
  int n = gen_status_frame(c, po, path->scid_seq, seq, st->status);
  if (n < 0) {
    ZQC_LOG_ERR(c->log, "|zqc_write_path_standby_or_available_frame_to_packet error|%d|", n);
    zqc_write_give_back(c, po);
    return n;
  }
  *st->seq = seq;
  po->used_size += uint32_t(n);
  ZQC_LOG_DBG(c->log, "|zqc_write_path_standby_or_available_frame_to_packet|status=%d|",
              int(st->status));
  finish_packet(c, po, true);
  return ZQC_OK;
}

int zqc_write_path_response_frame_to_packet(zqc_pw_conn_t* c, const zqc_pw_path_t* path,
                                            const uint8_t data[8]) {
  return write_path_probe(c, path, data, zqc_gen_path_response_frame,
                          "zqc_gen_path_response_frame");
}

// ---------------------------------------------------------------------------
// ACK placement.

int zqc_write_ack_or_mp_ack_to_one_packet(zqc_pw_conn_t* c, zqc_packet_out_t* po, uint32_t pns,
                                          const zqc_pw_path_t* path, bool ack_mp) {
  // Encodes the ACK for one packet number space into `po` and then clears what marked it as due.
  // `path->pn_ctl` must not be null. On failure nothing is cleared, so the ACK stays owed and the
  // caller can retry in another packet; give-back frees `po` only if it is empty.
  zqc_recv_record_t* rr = &path->pn_ctl->recv_record[pns];
  uint64_t largest_time = path->send_ctl ? path->send_ctl->largest_ack_eliciting_recv_time[pns] : 0;
  uint64_t exponent = c->local_tp ? c->local_tp->ack_delay_exponent
                                  : ZQC_TP_DEFAULT_ACK_DELAY_EXPONENT;
  int has_gap = 0;
  uint64_t largest = 0;
  // Remembers where the ACK frame starts. It becomes ack_offset, so it has to be read before
  // used_size moves past the frame.
  uint32_t before = po->used_size;
  uint64_t now = zqc_monotonic_now();
  int n = ack_mp ? zqc_gen_ack_mp_frame(po, c->mp_version, path->scid_seq, now, exponent, rr,
                                        largest_time, &has_gap, &largest, c->log)
                 : zqc_gen_ack_frame(po, now, exponent, rr, largest_time, &has_gap, &largest,
                                     c->log);
  if (n < 0) {
    zqc_write_give_back(c, po);
    return n;
  }
  if (ack_mp)
    ZQC_LOG_DBG(c->log, "|path:%ui|ack_size:%ui|", path->path_id, uint64_t(n));
  else
    ZQC_LOG_DBG(c->log, "|ack_size:%ui|path:%ui|path_largest_recv:%ui|frame_largest_recv:%ui|",
                uint64_t(n), path->path_id, zqc_recv_record_largest(rr), largest);
  po->path_flags |= ZQC_PATH_BIND_ACK;
  po->ack_offset = before;
  po->used_size += uint32_t(n);
  po->path_id = path->path_id;
  po->largest_ack = largest;
  if (path->send_ctl) path->send_ctl->ack_eliciting_since_ack[pns] = 0;
  if (c->flags) {
    // The flag mirrors the latest ACK written, whichever path or space it was for: one without a
    // gap clears what an earlier one set.
    if (has_gap)
      *c->flags |= ZQC_CONN_FLAG_HAS_GAP;
    else
      *c->flags &= ~ZQC_CONN_FLAG_HAS_GAP;
  }
  if (path->ack_flags) *path->ack_flags &= ~(1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns));
  // ack_needed holds three bits per path, one for each packet number space. Path 1 with space 2
  // clears bit 2 + 3 * 1 = 5.
  if (c->ack_needed) *c->ack_needed &= ~(1ull << (pns + 3 * path->path_id));
  return ZQC_OK;
}

static bool can_carry_ack(const zqc_packet_out_t* po, uint32_t type, const zqc_pw_path_t* path) {
  // At most one ACK per packet: one that already holds an ACK of some kind is refused, as is a
  // packet of another type, which belongs to a different number space or key.
  if (po->pkt_type != type || (po->frame_types & ZQC_FRAME_MASK_ACKS)) return false;
  if (po->used_size == 0) return false;
  // A path that requires binding cannot use a packet meant for another path, since the packet as a
  // whole goes out on one path.
  return !path->requires_binding || po->path_id == path->path_id;
}

// The queued packet an ACK of `path` may ride on, or null.
static zqc_packet_out_t* ack_candidate(zqc_pw_conn_t* c, const zqc_pw_path_t* path, bool mp_mode,
                                       bool* from_path_list) {
  *from_path_list = false;
  // The path's own list comes first and is used without the window check below. Only its head is
  // considered, being the next packet to leave.
  if (path->send_list && !zqc_list_empty(path->send_list)) {
    *from_path_list = true;
    return zqc_packet_of(path->send_list->next);
  }
  // In multipath mode the shared queue is not used for riding, so a path with an empty list of its
  // own gets a new ACK packet.
  if (mp_mode || zqc_list_empty(&c->sndq->send)) return nullptr;
  zqc_packet_out_t* cand = zqc_packet_of(c->sndq->send.next);
  // Only on a packet the window lets out now: riding on one it holds
  // back, the ACK would wait for ACKs from the peer, which, its own
  // window full, may be waiting the same way for this one.
  if (path->send_ctl && !zqc_send_packet_cwnd_allows(path->send_ctl, cand, 0)) return nullptr;
  return cand;
}

// Places every ACK flagged as due, path by path and space by space: first on a queued packet,
// otherwise in a new one. The first hard error ends the pass; ACKs not reached keep their flags
// and are found again by the next call.
int zqc_write_ack_or_mp_ack_to_packets(zqc_pw_conn_t* c, const zqc_pw_path_t* paths,
                                       size_t n_paths) {
  static const uint32_t kTypes[ZQC_PNS_N] = {ZQC_PTYPE_INIT, ZQC_PTYPE_HSK,
                                             ZQC_PTYPE_SHORT_HEADER};
  bool mp_mode = false;
  for (size_t i = 0; i < n_paths; ++i) {
    const zqc_pw_path_t* path = &paths[i];
    if (path->state < 1 || path->state > 3 || !path->pn_ctl) continue;
    for (uint32_t pns = 0; pns < ZQC_PNS_N; ++pns) {
      uint32_t bit = 1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns);
      if (!path->ack_flags || !(*path->ack_flags & bit)) continue;
      // With no received range there is nothing to acknowledge. The flag is left set, so the ACK
      // is placed once the record has content.
      if (!zqc_recv_record_range(&path->pn_ctl->recv_record[pns], 0)) continue;
      // mp_mode stays on for the rest of the loop, which keeps the paths after this one off the
      // shared queue as well. The multipath ACK format, however, applies to the application space
      // alone; Initial and Handshake use the ordinary frame.
      if (pns == ZQC_PNS_APP_DATA && c->mp_in_use) mp_mode = true;
      bool ack_mp = mp_mode && pns == ZQC_PNS_APP_DATA;
      uint32_t type = kTypes[pns];
      bool from_path_list = false;
      zqc_packet_out_t* cand = ack_candidate(c, path, mp_mode, &from_path_list);
      if (cand && can_carry_ack(cand, type, path)) {
        int r = zqc_write_ack_or_mp_ack_to_one_packet(c, cand, pns, path, ack_mp);
        if (r == 0) {
          ZQC_LOG_DBG(c->log, "|path:%ui|pns:%d|", path->path_id, int(pns));
          continue;
        }
        // Lack of room is the one failure that leads on to a new packet. Others, such as an
        // encoding error, would probably recur, so they are returned.
        if (r != ZQC_ENOBUF) return r;
        ZQC_LOG_DBG(c->log, from_path_list ? "|zqc_write_ack_or_mp_ack_to_one_packet try new packet|"
                                           : "|zqc_write_ack_to_one_packet try new packet|");
      }
      zqc_packet_out_t* po = zqc_write_new_ack_packet(c, type);
      if (!po) {
        ZQC_LOG_ERR(c->log, "|zqc_write_new_packet error|");
        return ZQC_ENO_PACKET;
      }
      int r = zqc_write_ack_or_mp_ack_to_one_packet(c, po, pns, path, ack_mp);
      if (r != 0) {
        ZQC_LOG_ERR(c->log,
                    "|zqc_write_ack_or_mp_ack_to_one_packet write to new packet error|ret:%d|"
                    "is_mp_ack:%d|",
                    r, int(ack_mp));
        return r;
      }
      if (path->requires_binding) po->path_flags |= ZQC_PATH_BIND_ACK;
      // Moved to the high-priority list so that the ACK does not wait behind queued data; an ACK
      // that rides needs no move, as its packet is at the head already.
      finish_packet(c, po, true);
      ZQC_LOG_DBG(c->log, "|path:%ui|pns:%d|", path->path_id, int(pns));
    }
  }
  return ZQC_OK;
}

// Lets ACKs that are waiting on their delay timer leave early on 1-RTT packets about to be sent,
// which saves a separate ACK packet later. Returns the number placed, or a negative error. It
// creates no packets and does nothing while multipath is in use.
int zqc_write_pending_acks_to_queued_packets(zqc_pw_conn_t* c, const zqc_pw_path_t* paths,
                                             size_t n_paths) {
  if (c->mp_in_use) return 0;
  const uint32_t pns = ZQC_PNS_APP_DATA;
  const uint32_t bit = 1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns);
  int written = 0;
  for (size_t i = 0; i < n_paths; ++i) {
    const zqc_pw_path_t* path = &paths[i];
    if (path->state < 1 || path->state > 3 || !path->pn_ctl || !path->send_ctl) continue;
    if (path->ack_flags && (*path->ack_flags & bit)) continue;  // due: placed by the caller's pass
    zqc_timer_t& timer = path->send_ctl->timers.timer[ZQC_TIMER_ACK_INIT + pns];
    // An ACK is pending if its timer runs and ack-eliciting packets have arrived since the last
    // one. Without the second test, the same ranges could be repeated on packet after packet.
    if (!timer.is_set || !path->send_ctl->ack_eliciting_since_ack[pns]) continue;
    if (!zqc_recv_record_range(&path->pn_ctl->recv_record[pns], 0)) continue;
    bool from_path_list = false;
    zqc_packet_out_t* cand = ack_candidate(c, path, false, &from_path_list);
    if (!cand || !can_carry_ack(cand, ZQC_PTYPE_SHORT_HEADER, path)) continue;
    int r = zqc_write_ack_or_mp_ack_to_one_packet(c, cand, pns, path, false);
    if (r == ZQC_ENOBUF) continue;  // no room: the timer still sends it
    if (r != 0) return r;
    // The timer is stopped because this ACK covers what it was set for. Left running, it would
    // later call for an ACK with nothing new to report.
    timer.is_set = 0;
    timer.expire_time = 0;
    ZQC_LOG_DBG(c->log, "|path:%ui|pending ACK rides on a queued packet|", path->path_id);
    ++written;
  }
  return written;
}
