// Frame processing: reads the decrypted payload of one received packet frame
// by frame and applies each frame to the connection, its streams and paths.
#include <algorithm>
#include <cstring>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_multipath.h"

namespace {

// Records a transport error (the first one wins) and ends the packet.
int fail(zqc_conn_t* conn, uint64_t code, const char* msg) {
  zqc_conn_set_error(conn, code, msg);
  return ZQC_EILLEGAL;
}

// The stream layer recorded a connection error in its view.
int stream_error(zqc_conn_t* conn) {
  // Brings the stream layer's recorded error over to the connection. Callers come here when a
  // stream call returns ZQC_ESTREAM_CONN_ERROR, so that code turns into ZQC_EILLEGAL before it
  // reaches zqc_process_frames.
  zqc_conn_collect_view_errors(conn);
  return ZQC_EILLEGAL;
}

// A decoder failure: an unacceptable value is a FRAME_ENCODING_ERROR, a
// truncated frame likewise (the packet cannot be read further).
int decode_error(zqc_conn_t* conn, int r, const char* line) {
  ZQC_LOG_ERR(&conn->log, "%s", line);
  // Running out of memory is a local condition and not the peer's mistake, so no transport error
  // is recorded; the code still ends the packet.
  if (r == ZQC_ENOMEM) return r;
  zqc_conn_set_error(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
  return r;
}

// Stream of a frame, opening peer streams implicitly. Null with 0: ignore.
zqc_stream_t* stream_for(zqc_conn_t* conn, uint64_t id, uint64_t wire_type, int* err) {
  zqc_stream_t* s = zqc_stream_find_for_frame(&conn->stream_conn, id, wire_type, err);
  // The error is tested before the pointer. It is replaced by ZQC_EILLEGAL so that callers can
  // write "if (!s) return err": 0 skips this frame and goes on with the packet, anything else ends
  // it.
  if (*err) {
    *err = stream_error(conn);
    return nullptr;
  }
  if (!s) ZQC_LOG_DBG(&conn->log, "|cannot find stream|stream_id:%ui|", id);
  return s;
}

// The peer scaled the delay with its own exponent when it wrote the ACK, so the remote setting is
// the one that undoes it. With exponent 3, a field of 100 stands for 100 * 8 = 800 µs.
uint64_t peer_ack_delay_exponent(const zqc_conn_t* conn) {
  return conn->remote_settings.ack_delay_exponent;
}

// Nothing is applied to the connection. PADDING's bit 0x1 is in the in-flight mask but not in the
// ack-eliciting one, so a packet holding just this frame counts as in flight without calling for
// an ACK.
int process_padding(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  ZQC_LOG_DBG(&conn->log, "|process padding|");
  int r = zqc_parse_padding_frame(pi);
  return r ? decode_error(conn, r, "|zqc_parse_padding_frame error|") : 0;
}

// Parsing is the whole job: the decoder sets bit 0x2 in pi->frame_types, which lies in
// ZQC_FRAME_MASK_ACK_ELICITING, and that is how the packet comes to call for an ACK.
int process_ping(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  int r = zqc_parse_ping_frame(pi);
  return r ? decode_error(conn, r, "|zqc_parse_ping_frame error|") : 0;
}

// Shared end of ACK and ACK_MP. `path` is the path whose packet numbers are being acknowledged,
// which for ACK_MP can differ from the path the frame arrived on; `same_path` carries that
// difference to the send control.
int on_ack(zqc_conn_t* conn, zqc_path_t* path, const zqc_ack_info_t* ack, uint64_t recv_time,
           bool same_path) {
  int r = zqc_send_ctl_on_ack_received(path->path_send_ctl, path->path_pn_ctl,
                                       conn->conn_send_queue, ack, recv_time, same_path);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_send_ctl_on_ack_received error|");
    // An acknowledgement of a packet never sent (RFC 9000 §13.1).
    if (r == ZQC_EILLEGAL) return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
    // Other failures go up as they are, with no transport error recorded here, because they do not
    // show that the peer broke a rule.
    return r;
  }
  return 0;
}

int process_ack(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  zqc_ack_info_t ack;
  // Cleared up front so that a field the decoder does not fill reads as 0.
  memset(&ack, 0, sizeof(ack));
  int r = zqc_parse_ack_frame(pi, peer_ack_delay_exponent(conn), &ack, &conn->log);
  if (r) return decode_error(conn, r, "|zqc_parse_ack_frame error|");
  for (uint32_t i = 0; i < ack.n_ranges; ++i)
    ZQC_LOG_DBG(&conn->log, "|high:%ui|low:%ui|pkt_pns:%d|", ack.ranges[i].high,
                ack.ranges[i].low, int(pi->pns));
  // The frame has been consumed by now, so returning 0 skips its effect and lets the loop go on to
  // the next frame.
  if (!conn->conn_initial_path) return 0;
  // A plain ACK names no path, so it is applied to the initial path and treated as received on it.
  return on_ack(conn, conn->conn_initial_path, &ack, pi->recv_time, true);
}

int process_ack_mp(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  zqc_ack_info_t ack;
  memset(&ack, 0, sizeof(ack));
  int r = zqc_parse_ack_mp_frame(pi, peer_ack_delay_exponent(conn), &ack, &conn->log);
  if (r) return decode_error(conn, r, "|zqc_parse_ack_mp_frame error|");
  // ack.path_id is the sequence number of a destination cid, not a local path id, hence this
  // lookup; path->path_id is what may be compared with the packet's path below.
  zqc_path_t* path = zqc_conn_find_path_by_dcid_seq(conn, ack.path_id);
  // An ACK_MP for a path not found here is dropped without an error, and the remaining frames of
  // the packet are still processed.
  if (!path) {
    ZQC_LOG_INF(&conn->log, "|ignore unknown path|dcid_seq:%ui|", ack.path_id);
    return 0;
  }
  // Tells the send control whether the ACK came back over the path it acknowledges. A packet from
  // path 0 acknowledged by a frame received on path 1 gives false.
  bool same = path->path_id == pi->path_id;
  if (!same)
    ZQC_LOG_DBG(&conn->log, "|ACK_MP received on a different path|ack_path_id:%ui|recv_path_id:%ui|",
                path->path_id, pi->path_id);
  return on_ack(conn, path, &ack, pi->recv_time, same);
}

int process_crypto(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  zqc_stream_conn_t* sc = &conn->stream_conn;
  bool server = conn->conn_type == ZQC_CONN_TYPE_SERVER;
  // The token is looked at on a server, in an Initial packet, while no earlier check has succeeded
  // and if there is a token at all. A failed check is just logged: the flag stays clear, the
  // CRYPTO data is still processed, and the next Initial CRYPTO frame tries again.
  if (server && pi->pkt_type == ZQC_PTYPE_INIT && !(conn->conn_flag & ZQC_CONN_FLAG_TOKEN_OK) &&
      conn->conn_token_len > 0) {
    if (zqc_conn_check_token(conn, conn->conn_token, conn->conn_token_len) == 0)
      conn->conn_flag |= ZQC_CONN_FLAG_TOKEN_OK;
    else
      ZQC_LOG_INF(&conn->log, "|check_token fail|conn:%p|%s|", static_cast<void*>(conn),
                  zqc_conn_addr_str(conn));
  }
  zqc_stream_recv_segment_t* seg = nullptr;
  int r = zqc_parse_crypto_frame(pi, &seg);
  if (r) return decode_error(conn, r, "|zqc_parse_crypto_frame error|");
  // CRYPTO frames carry no stream id. The packet type gives the encryption level, and each level
  // has a stream of its own with offsets that start at 0, so mixing levels would overlap unrelated
  // handshake bytes.
  uint32_t level = zqc_packet_type_to_encrypt_level(pi->pkt_type);
  zqc_stream_t* s = sc->crypto_streams[level];
  // Created on the first CRYPTO frame of its level unless the server branch further down has
  // already done so.
  if (!s) s = zqc_create_crypto_stream(sc, level, conn);
  if (!s) {
    ZQC_LOG_ERR(&conn->log, "|zqc_create_crypto_stream error|");
    // The segment is an owned heap copy from the decoder, so this early exit has to free it as
    // well.
    zqc_stream_recv_segment_free(seg);
    return ZQC_ENOMEM;
  }
  r = zqc_crypto_stream_on_frame(s, seg->offset, seg->data, seg->data_len);
  // Freed before the result is examined, so success and failure both release the segment exactly
  // once.
  zqc_stream_recv_segment_free(seg);
  if (r != 0) return r == ZQC_ESTREAM_CONN_ERROR ? stream_error(conn) : r;
  // Handshake data is read as soon as it has been added. A negative result is a failure; zero and
  // positive values carry on.
  r = zqc_read_crypto_stream(s);
  if (r < 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_read_crypto_stream error|%d|", r);
    // Reading can leave an error in the stream view, so it is collected here, but r itself is
    // returned and not ZQC_EILLEGAL as stream_error would.
    zqc_conn_collect_view_errors(conn);
    return r;
  }
  // The server creates the stream of the next level ahead of any data for it. The first Initial
  // CRYPTO frame creates the Handshake stream and the first Handshake one the 1-RTT stream; later
  // frames find the pointer set and do nothing. This comes after the read, so a failed handshake
  // step creates no further stream.
  if (server) {
    if (level == ZQC_ENC_LEV_INIT && !sc->crypto_streams[ZQC_ENC_LEV_HSK]) {
      ZQC_LOG_DBG(&conn->log, "|server create hsk stream|");
      if (!zqc_create_crypto_stream(sc, ZQC_ENC_LEV_HSK, conn)) return ZQC_ENOMEM;
    } else if (level == ZQC_ENC_LEV_HSK && !sc->crypto_streams[ZQC_ENC_LEV_1RTT]) {
      ZQC_LOG_DBG(&conn->log, "|server create 1RTT stream|");
      if (!zqc_create_crypto_stream(sc, ZQC_ENC_LEV_1RTT, conn)) return ZQC_ENOMEM;
    }
  }
  return 0;
}

int process_stream(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t wire = 0;
  // Has to come before the parse, which moves the position past the type. The result needs no
  // check, since zqc_process_frames has already read the same type at the same position. The exact
  // value 0x08..0x0f is handed to the stream lookup.
  zqc_peek_frame_type(pi, &wire);
  uint64_t id = 0;
  zqc_stream_recv_segment_t* seg = nullptr;
  int r = zqc_parse_stream_frame(pi, &id, &seg);
  if (r) {
    ZQC_LOG_ERR(&conn->log, "|zqc_parse_stream_frame error|ret:%d|stream_id:%ui|", r, id);
    return decode_error(conn, r, "|zqc_parse_stream_frame error|");
  }
  ZQC_LOG_DBG(&conn->log, "|offset:%ui|data_length:%ud|fin:%ud|stream_id:%ui|path:%ui|",
              seg->offset, seg->data_len, uint32_t(seg->fin), id, pi->path_id);
  int err = 0;
  zqc_stream_t* s = stream_for(conn, id, wire, &err);
  if (!s) {
    // From here on the segment belongs to this function, and each exit below frees it. err is 0
    // when the frame is to be ignored and ZQC_EILLEGAL when the lookup failed.
    zqc_stream_recv_segment_free(seg);
    return err;
  }
  // Relies on the receive states being numbered in order: from RESET_RECVD on, the peer has given
  // up this half, so late or reordered data is dropped quietly.
  if (s->stream_state_recv >= ZQC_RECV_STREAM_ST_RESET_RECVD) {
    ZQC_LOG_DBG(&conn->log, "|RESET_RECVD return|stream_id:%ui|", id);
    zqc_stream_recv_segment_free(seg);
    return 0;
  }
  // On a stream with this flag the data is thrown away instead of delivered. The frame with the
  // FIN still matters, because it is what lets the discarded stream be closed.
  if (s->stream_flag & ZQC_STREAM_FLAG_NOTIFY_FAILED) {
    ZQC_LOG_DBG(&conn->log, "|stream[%ui] data discarded|offset:%ui|len:%ui", id, seg->offset,
                uint64_t(seg->data_len));
    // Copied out first, because the segment is gone by the time the value is tested.
    bool fin = seg->fin;
    zqc_stream_recv_segment_free(seg);
    if (fin) zqc_stream_close_discarded_stream(s);
    return 0;
  }
  r = zqc_stream_on_stream_frame(s, seg->offset, seg->data, seg->data_len, seg->fin);
  zqc_stream_recv_segment_free(seg);
  // Just this code means that the stream layer has recorded a connection error; other results are
  // returned as they are.
  if (r == ZQC_ESTREAM_CONN_ERROR) return stream_error(conn);
  return r;
}

int process_reset_stream(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t id = 0, err_code = 0, final_size = 0;
  int r = zqc_parse_reset_stream_frame(pi, &id, &err_code, &final_size);
  if (r) return decode_error(conn, r, "|zqc_parse_reset_stream_frame error|");
  int err = 0;
  zqc_stream_t* s = stream_for(conn, id, ZQC_FRAME_RESET_STREAM, &err);
  if (!s) return err;
  // The first reason for closing a stream is kept, so a reset does not overwrite a message set
  // earlier.
  if (!s->close_msg) s->close_msg = "remote reset";
  ZQC_LOG_DBG(&conn->log, "|stream_id:%ui|stream_state_recv:%d|stream_state_send:%d|", id,
              int(s->stream_state_recv), int(s->stream_state_send));
  // Our own sending goes on: a reset only ends the peer's half.
  r = zqc_stream_on_reset(s, err_code, final_size);
  if (r == ZQC_ESTREAM_CONN_ERROR) return stream_error(conn);
  return r;
}

int process_stop_sending(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t id = 0, err_code = 0;
  int r = zqc_parse_stop_sending_frame(pi, &id, &err_code);
  if (r) return decode_error(conn, r, "|zqc_parse_stop_sending_frame error|");
  int err = 0;
  zqc_stream_t* s = stream_for(conn, id, ZQC_FRAME_STOP_SENDING, &err);
  if (!s) return err;
  // Once our half has reached RESET_SENT or a later state, a repeated STOP_SENDING is ignored, so
  // the stream layer is not asked to reset it a second time.
  if (s->stream_state_send >= ZQC_SEND_STREAM_ST_RESET_SENT) return 0;
  // Answered with a RESET_STREAM carrying the peer's own code.
  r = zqc_stream_on_stop_sending(s, err_code);
  if (r == ZQC_ESTREAM_CONN_ERROR) return stream_error(conn);
  return r;
}

int process_max_data(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t max = 0;
  int r = zqc_parse_max_data_frame(pi, &max);
  if (r) return decode_error(conn, r, "|zqc_parse_max_data_frame error|");
  zqc_stream_conn_t* sc = &conn->stream_conn;
  // A limit that does not grow is no error, since MAX_DATA frames can arrive out of order. The
  // comparison just picks the log level; the value goes to the stream layer either way.
  if (max > sc->fc_max_data_can_send)
    ZQC_LOG_DBG(&conn->log, "|max_data:%ui|max_data_old:%ui|", max, sc->fc_max_data_can_send);
  else
    ZQC_LOG_INF(&conn->log, "|max_data too small|max_data:%ui|max_data_old:%ui|", max,
                sc->fc_max_data_can_send);
  zqc_stream_conn_on_max_data(sc, max);
  return 0;
}

int process_max_stream_data(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t id = 0, max = 0;
  int r = zqc_parse_max_stream_data_frame(pi, &id, &max);
  if (r) return decode_error(conn, r, "|zqc_parse_max_stream_data_frame error|");
  int err = 0;
  zqc_stream_t* s = stream_for(conn, id, ZQC_FRAME_MAX_STREAM_DATA, &err);
  if (!s) return err;
  // Same treatment as in process_max_data, for one stream: an equal or lower limit is logged at a
  // different level and still passed on.
  if (max > s->fc_max_stream_data_can_send)
    ZQC_LOG_DBG(&conn->log, "|max_stream_data=%ui|max_stream_data_old=%ui|", max,
                s->fc_max_stream_data_can_send);
  else
    ZQC_LOG_INF(&conn->log, "|max_stream_data too small|max_stream_data=%ui|max_stream_data_old=%ui|",
                max, s->fc_max_stream_data_can_send);
  zqc_stream_on_max_stream_data(s, max);
  return 0;
}

int process_max_streams(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t max = 0;
  bool bidi = false;
  int r = zqc_parse_max_streams_frame(pi, &max, &bidi);
  if (r) return decode_error(conn, r, "|zqc_parse_max_streams_frame error|");
  // Checked before the stream layer sees the value. A stream id spends two bits of a 62-bit
  // integer on its type, so RFC 9000 allows no more than 2^60 streams of one kind, and a larger
  // count is an encoding error.
  if (max > ZQC_MAX_STREAMS_LIMIT) {
    ZQC_LOG_ERR(&conn->log, "|zqc_process_max_streams_frame error|receive max_streams:%ui|", max);
    return fail(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
  }
  r = zqc_stream_conn_on_max_streams(&conn->stream_conn, max, bidi);
  if (r == ZQC_ESTREAM_CONN_ERROR) return stream_error(conn);
  // Logged after the update, so the line shows the limits now in force. Any remaining nonzero
  // result is returned below.
  ZQC_LOG_DBG(&conn->log,
              "|fc_max_streams_bidi_can_send:%ui|fc_max_streams_uni_can_send:%ui|bidirectional:%d|"
              "max_streams:%ui|",
              conn->stream_conn.max_streams_bidi_can_send, conn->stream_conn.max_streams_uni_can_send,
              int(bidi), max);
  return r;
}

int process_data_blocked(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t limit = 0;
  int r = zqc_parse_data_blocked_frame(pi, &limit);
  if (r) return decode_error(conn, r, "|zqc_parse_data_blocked_frame error|");
  zqc_stream_conn_t* sc = &conn->stream_conn;
  // The window is counted from what has been read, not from what has arrived, so a slow reader
  // does not earn the peer more credit. With 100000 bytes read and a window of 65536 the new limit
  // is 165536: a current limit of 150000 is raised, one of 165536 or more stays.
  uint64_t new_limit = sc->fc_data_read + sc->conn_fc_win;
  if (sc->fc_max_data_can_recv >= new_limit) {
    ZQC_LOG_INF(&conn->log,
                "|cannot increase data_limit now|fc_max_data_can_recv:%ui|data_limit:%ui|"
                "fc_data_read:%ui|",
                sc->fc_max_data_can_recv, limit, sc->fc_data_read);
    return 0;
  }
  // The test above has returned unless new_limit is larger, so here the advertised limit can only
  // go up. The peer's own `limit` takes no part in the calculation and is just logged.
  sc->fc_max_data_can_recv = new_limit;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  r = zqc_write_max_data_to_packet(&pw, new_limit);
  if (r) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_max_data_to_packet error|");
    return r;
  }
  ZQC_LOG_DBG(&conn->log, "|data_limit:%ui|new_limit:%ui|", limit, new_limit);
  return 0;
}

int process_stream_data_blocked(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t id = 0, limit = 0;
  int r = zqc_parse_stream_data_blocked_frame(pi, &id, &limit);
  if (r) return decode_error(conn, r, "|zqc_parse_stream_data_blocked_frame error|");
  int err = 0;
  zqc_stream_t* s = stream_for(conn, id, ZQC_FRAME_STREAM_DATA_BLOCKED, &err);
  if (!s) return err;
  // Per-stream form of the rule in process_data_blocked: next_read_offset plus the stream's
  // window. Reading up to 4000 with a window of 16000 allows data up to offset 20000.
  uint64_t new_limit = s->next_read_offset + s->stream_fc_win;
  // After a FIN the final size is known and the peer has nothing beyond it to send, so more credit
  // would be pointless even if the window has moved.
  if (s->fc_max_stream_data_can_recv >= new_limit || s->fin_recvd) {
    ZQC_LOG_INF(&conn->log,
                "|cannot increase data_limit now|fc_max_stream_data_can_recv:%ui|"
                "stream_data_limit:%ui|next_read_offset:%ui|stream_max_recv_offset:%ui|",
                s->fc_max_stream_data_can_recv, limit, s->next_read_offset,
                s->stream_max_recv_offset);
    return 0;
  }
  s->fc_max_stream_data_can_recv = new_limit;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  r = zqc_write_max_stream_data_to_packet(&pw, id, new_limit, ZQC_PTYPE_SHORT_HEADER);
  if (r) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_max_stream_data_to_packet error|");
    return r;
  }
  ZQC_LOG_DBG(&conn->log, "|stream_data_limit:%ui|new_limit:%ui|", limit, new_limit);
  return 0;
}

int process_streams_blocked(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t limit = 0;
  bool bidi = false;
  int r = zqc_parse_streams_blocked_frame(pi, &limit, &bidi);
  if (r) return decode_error(conn, r, "|zqc_parse_streams_blocked_frame error|");
  // The same bound as for MAX_STREAMS, applied before the value is compared with our own limit.
  if (limit > ZQC_MAX_STREAMS_LIMIT) return fail(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
  zqc_stream_conn_t* sc = &conn->stream_conn;
  // A reference, so that the assignment further down updates the limit of the chosen direction in
  // the connection itself.
  uint64_t& current = bidi ? sc->max_streams_bidi_can_recv : sc->max_streams_uni_can_recv;
  // The peer was blocked at a limit we have since raised, so the frame is out of date and needs no
  // answer.
  if (limit < current) return 0;
  // Growth stays bounded: the peer may keep as many streams open as our
  // initial limit allows, counting only the streams it really opened.
  int64_t max_index = bidi ? sc->max_stream_id_bidi_remote : sc->max_stream_id_uni_remote;
  // max_index is the signed index of the highest stream the peer opened, so an index of -1 gives 0
  // opened and an index of 99 gives 100.
  uint64_t opened = uint64_t(max_index + 1);
  // The peer's claim is checked against our own count: while it has not opened as many streams as
  // it may, the limit is left alone.
  if (opened < current) return 0;
  uint64_t closed = bidi ? sc->closed_remote_bidi : sc->closed_remote_uni;
  uint64_t initial = bidi ? conn->local_settings.initial_max_streams_bidi
                          : conn->local_settings.initial_max_streams_uni;
  // With an initial limit of 100, all 100 opened and 30 of them closed, next is 130, which leaves
  // room for 100 open streams again. With none closed next is 100, equal to the current limit, and
  // the line below returns without sending anything.
  uint64_t next = std::min<uint64_t>(closed + initial, ZQC_MAX_STREAMS_LIMIT);
  if (next <= current) return 0;
  current = next;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  r = zqc_write_max_streams_to_packet(&pw, next, bidi);
  if (r) ZQC_LOG_ERR(&conn->log, "|zqc_write_max_streams_to_packet error|");
  return r;
}

int process_new_token(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  // NEW_TOKEN goes from server to client only, so a server refuses it before parsing; the frame
  // stays unread, which does not matter because the packet ends here.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) {
    ZQC_LOG_ERR(&conn->log, "|server received NEW_TOKEN|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  uint8_t token[ZQC_NEW_TOKEN_MAX];
  // In and out value: the decoder takes it as the buffer size and replaces it with the token's
  // length.
  size_t len = sizeof(token);
  int r = zqc_parse_new_token_frame(pi, token, &len);
  if (r) return decode_error(conn, r, "|zqc_parse_new_token_frame error|");
  // The callback is optional. The token lies in this function's stack buffer, so the callee must
  // copy whatever it wants to keep.
  if (conn->transport_cbs.token_save)
    conn->transport_cbs.token_save(token, uint32_t(len), conn->user_data);
  return 0;
}

// Retires the peer's cid of `seq` with a RETIRE_CONNECTION_ID.
int retire_dcid(zqc_conn_t* conn, uint64_t seq) {
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  int r = zqc_write_retire_conn_id_frame_to_packet(&pw, seq);
  if (r) ZQC_LOG_ERR(&conn->log, "|zqc_write_retire_conn_id_frame_to_packet error|");
  return r;
}

int process_new_conn_id(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  zqc_cid_t cid;
  // Cleared before decoding so that fields the frame does not carry hold defined values when the
  // id is inserted into the set.
  zqc_cid_init_zero(&cid);
  uint64_t rpt = 0;
  int r = zqc_parse_new_conn_id_frame(pi, &cid, &rpt);
  if (r) return decode_error(conn, r, "|zqc_parse_new_conn_id_frame error|");
  ZQC_LOG_DBG(&conn->log, "|new_cid:%s|sr_token hidden|seq_num:%ui|retire_prior_to:%ui|",
              zqc_dcid_str(&cid), cid.seq_num, rpt);
  zqc_cid_set_t* set = &conn->dcid_set;
  // A frame must not ask for the retirement of the very id it brings. Equal numbers are fine: seq
  // 5 with retire_prior_to 5 drops the ids below 5 and keeps the new one.
  if (cid.seq_num < rpt) {
    ZQC_LOG_ERR(&conn->log, "|retire_prior_to:%ui greater than seq_num:%ui|", rpt, cid.seq_num);
    return fail(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
  }
  // In dcid_set, `largest` holds the highest retire_prior_to seen so far. An id below it was
  // retired before it arrived, so it is answered with a RETIRE_CONNECTION_ID and not stored. With
  // largest 5, a late seq 3 is retired at once.
  if (cid.seq_num < set->largest) {
    ZQC_LOG_DBG(&conn->log, "|seq_num:%ui smaller than largest_retire_prior_to:%ui|",
                cid.seq_num, set->largest);
    return retire_dcid(conn, cid.seq_num);
  }
  // Retire the older ids first (the current one last, once the new id can
  // take its place), so the limit counts what remains (RFC 9000 §5.1.2).
  uint64_t old_rpt = set->largest;
  // Example: the set holds ids 0 (current) and 1, and the frame brings seq 2 with retire_prior_to
  // 2. The loop retires 1, the new id 2 is inserted, and the last step of the function retires 0.
  // A repeated or lower retire_prior_to skips the loop.
  if (rpt > old_rpt) {
    set->largest = rpt;
    ZQC_LOG_DBG(&conn->log, "|retire_prior_to|%ui|increase to|%ui|", old_rpt, rpt);
    // The search starts again from the head after each retirement, so no list pointer is held
    // across retire_dcid, which may change the set. The loop ends only if a successful retire_dcid
    // leaves the victim in state ZQC_CID_RETIRED or off the list.
    for (;;) {
      zqc_cid_inner_t* victim = nullptr;
      zqc_list_head_t *pos, *tmp;
      ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &set->list) {
        auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
        if (inner->state != ZQC_CID_RETIRED && inner->cid.seq_num < rpt &&
            inner->cid.seq_num != set->current.seq_num) {
          victim = inner;
          break;
        }
      }
      if (!victim) break;
      if ((r = retire_dcid(conn, victim->cid.seq_num)) != 0) return r;
    }
  }
  zqc_cid_t probe = cid;
  // A resent NEW_CONNECTION_ID is normal after loss. An id already in the set skips the insertion
  // and the engine tables but still reaches the check on the current id at the end.
  zqc_cid_inner_t* known = zqc_cid_set_find(set, &probe);
  if (!known) {
    uint64_t limit = conn->local_settings.active_connection_id_limit;
    r = zqc_cid_set_insert_cid(set, &cid, ZQC_CID_UNUSED, limit);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_cid_set_insert_cid error|limit:%ui|unused:%ui|used:%ui|",
                  limit, set->unused_cnt, set->used_cnt);
      // The peer issued more ids than we allow. This has its own transport error and keeps its own
      // return code instead of ZQC_EILLEGAL.
      if (r == ZQC_ECID_LIMIT) {
        zqc_conn_set_error(conn, ZQC_TRA_CONNECTION_ID_LIMIT_ERROR, "local error");
        return ZQC_ECID_LIMIT;
      }
      return r;
    }
    // The engine tables learn the id only once the set holds it.
    zqc_engine_t* eng = conn->engine;
    // The id and its reset token both lead the engine to this connection. Each later step undoes
    // the earlier ones when it fails, so a table does not keep an entry for an id the set has
    // dropped.
    r = zqc_insert_conns_hash(eng->conns_hash_dcid, conn, cid.cid_buf, cid.cid_len);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|insert new_cid into conns_hash_dcid failed|");
      zqc_cid_set_delete_cid(set, &cid);
      return r;
    }
    r = zqc_insert_conns_hash(eng->conns_hash_sr_token, conn, cid.sr_token, ZQC_RESET_TOKEN_LEN);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|insert new_cid into conns_hash_sr_token failed|");
      // Undone in reverse order: first the table entry, then the id in the set.
      zqc_remove_conns_hash(eng->conns_hash_dcid, conn, cid.cid_buf, cid.cid_len);
      zqc_cid_set_delete_cid(set, &cid);
      return r;
    }
  }
  // Done last because the new id is in the set by now, so there is a successor when the current
  // one has to go.
  if (set->current.seq_num < rpt) return retire_dcid(conn, set->current.seq_num);
  return 0;
}

int process_retire_conn_id(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t seq = 0;
  int r = zqc_parse_retire_conn_id_frame(pi, &seq);
  if (r) return decode_error(conn, r, "|zqc_parse_retire_conn_id_frame error|");
  zqc_cid_set_t* set = &conn->scid_set;
  // In scid_set `largest` serves as the highest sequence number we issued, unlike in dcid_set.
  // Retiring an id we never handed out is a protocol violation.
  if (seq > set->largest) {
    ZQC_LOG_ERR(&conn->log, "|no match seq_num|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  zqc_cid_inner_t* inner = zqc_cid_set_node_by_seq(set, seq);
  // A retransmitted RETIRE_CONNECTION_ID finds the id gone or already retired and is ignored.
  if (!inner || inner->state == ZQC_CID_RETIRED) {
    ZQC_LOG_DBG(&conn->log, "|can't find scid with seq_num:%ui|", seq);
    return 0;
  }
  // RFC 9000 §19.16 forbids retiring the id that the carrying packet was itself sent to.
  if (zqc_cid_is_equal(&inner->cid, &pi->pkt_dcid)) {
    ZQC_LOG_ERR(&conn->log, "|seq_num refer to pkt_dcid|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  // Copied before the entry is marked as retired, because the comparison with the current id and
  // the switch below still need its value afterwards.
  zqc_cid_t retired = inner->cid;
  r = zqc_conn_set_cid_retired_ts(conn, inner);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_conn_set_cid_retired_ts error|");
    return r;
  }
  // Retiring a spare id needs nothing more. If it was the one in use, another source id has to
  // take over, and without one the packet ends with an error.
  if (zqc_cid_is_equal(&retired, &set->current)) {
    r = zqc_conn_update_scid(conn, &retired);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|conn don't have other used scid, can't retire user_scid|");
      return r;
    }
    ZQC_LOG_DBG(&conn->log, "|switch scid to %ui|", set->current.seq_num);
  }
  return 0;
}

zqc_path_t* path_for_probe(zqc_conn_t* conn, const zqc_packet_in_t* pi) {
  // With multipath, the cid of ours that the peer addressed identifies the path. Without it there
  // is just the initial path, wherever the packet came from. Either way the result can be null.
  if (conn->enable_multipath) return zqc_conn_find_path_by_scid(conn, &pi->pkt_dcid);
  return conn->conn_initial_path;
}

int process_path_challenge(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint8_t data[8];
  int r = zqc_parse_path_challenge_frame(pi, data);
  if (r) return decode_error(conn, r, "|zqc_parse_path_challenge_frame error|");
  zqc_path_t* path = path_for_probe(conn, pi);
  // A client does not let the peer open paths, so a challenge for an unknown cid is logged and
  // ignored. A server continues and creates the path.
  if (!path && conn->conn_type != ZQC_CONN_TYPE_SERVER) {
    ZQC_LOG_ERR(&conn->log, "|no path to challenge|dcid:%s|path_id:%ui|",
                zqc_dcid_str(&pi->pkt_dcid), pi->path_id);
    return 0;
  }
  if (!path) {
    // The client opened a path to one of our spare cids.
    path = zqc_conn_create_path_inner(conn, &pi->pkt_dcid, nullptr, ZQC_APP_PATH_STATUS_AVAILABLE);
    if (!path) {
      ZQC_LOG_ERR(&conn->log, "|zqc_conn_create_path_inner err|");
      return ZQC_EMP_CREATE_PATH;
    }
    // The packet was received before its path existed. Setting the id here lets later frames of
    // the same packet, such as an ACK_MP compared with pi->path_id, see the right path.
    pi->path_id = path->path_id;
    conn->recv_new_path_id = path->path_id;
    conn->conn_flag |= ZQC_CONN_FLAG_RECV_NEW_PATH;
  }
  // Eight bytes become 16 hex digits, plus one place for the terminating zero written at the end
  // that zqc_hex_dump returns.
  char hex[17];
  *zqc_hex_dump(hex, data, 8) = 0;
  ZQC_LOG_DBG(&conn->log, "|path:%ui|state:%d|RECV path_challenge_data:%s|cid:%s|",
              path->path_id, int(path->path_state), hex, zqc_dcid_str(&pi->pkt_dcid));
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_pw_path_t pp = zqc_path_writer(path);
  // The answer repeats the peer's eight bytes and is written for the path found or created above,
  // not simply for the initial path.
  r = zqc_write_path_response_frame_to_packet(&pw, &pp, data);
  if (r) ZQC_LOG_ERR(&conn->log, "|zqc_write_path_response_frame_to_packet error|%d|", r);
  return r;
}

int process_path_response(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint8_t data[8];
  int r = zqc_parse_path_response_frame(pi, data);
  if (r) return decode_error(conn, r, "|zqc_parse_path_response_frame error|");
  zqc_path_t* path = path_for_probe(conn, pi);
  if (!path) {
    ZQC_LOG_ERR(&conn->log, "|ingnore path response|pkt_dcid:%s|path_id:%ui|",
                zqc_dcid_str(&pi->pkt_dcid), pi->path_id);
    return 0;
  }
  char hex[17];
  *zqc_hex_dump(hex, data, 8) = 0;
  ZQC_LOG_DBG(&conn->log, "|path:%ui|state:%d|RECV path_response_data:%s|", path->path_id,
              int(path->path_state), hex);
  // Two challenges can be outstanding on a path: its own, and one sent to a new peer address. A
  // nonzero rebinding_addrlen marks the second as pending; without that test, stale challenge
  // bytes could match.
  bool rebinding = path->rebinding_addrlen > 0 &&
                   memcmp(data, path->rebinding_challenge, 8) == 0;
  // A response that matches neither challenge proves nothing about the path, so it is ignored and
  // the connection carries on.
  if (!rebinding && memcmp(data, path->path_challenge_data, 8) != 0) {
    ZQC_LOG_ERR(&conn->log, "|path:%ui|ignore|no match path challenge data|", path->path_id);
    return 0;
  }
  zqc_path_validate(path);
  // The new address is adopted only now, after the peer has echoed the challenge tied to it, and
  // only on a server.
  if (rebinding && conn->conn_type == ZQC_CONN_TYPE_SERVER) {
    memcpy(path->peer_addr, path->rebinding_addr, path->rebinding_addrlen);
    path->peer_addrlen = path->rebinding_addrlen;
    // A further multipath path changes just its own address and reports it per path. For the
    // initial path, or without multipath, the connection's address moves as well and the
    // connection-level callback is used.
    if (!zqc_path_is_initial_path(path) && conn->enable_multipath) {
      ZQC_LOG_INF(&conn->log, "|path:%ui|REBINDING|validate NAT rebinding addr|path:%s|",
                  path->path_id, zqc_addr_text(path->peer_addr, path->peer_addrlen).s);
      if (conn->transport_cbs.path_peer_addr_changed_notify)
        conn->transport_cbs.path_peer_addr_changed_notify(conn, path->path_id, conn->user_data);
    } else {
      memcpy(conn->peer_addr, path->rebinding_addr, path->rebinding_addrlen);
      conn->peer_addrlen = path->rebinding_addrlen;
      ZQC_LOG_INF(&conn->log, "|path:%ui|REBINDING|validate NAT rebinding addr|conn:%s|",
                  path->path_id, zqc_conn_addr_str(conn));
      if (conn->transport_cbs.peer_addr_changed_notify)
        conn->transport_cbs.peer_addr_changed_notify(conn, conn->user_data);
    }
    // Ends the pending rebinding: the same response arriving again no longer counts as one, and
    // the timer must not fire for a check that has succeeded.
    path->rebinding_addrlen = 0;
    path->rebinding_valid = 0;
    ++conn->rebind_valid;
    zqc_timer_unset(&path->path_send_ctl->timers, ZQC_TIMER_NAT_REBINDING);
  }
  return 0;
}

int process_conn_close(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t code = 0;
  bool app = false;
  int r = zqc_parse_conn_close_frame(pi, &code, &app);
  if (r) return decode_error(conn, r, "|zqc_parse_conn_close_frame error|");
  // Zero means that no close has been received yet, so a repeated frame keeps the time of the
  // first.
  if (!conn->conn_close_recv_time) conn->conn_close_recv_time = zqc_monotonic_now();
  // Code 0 is an orderly close and is not recorded as an error. In both branches a message set
  // earlier is kept.
  if (code != 0) {
    ZQC_LOG_ERR(&conn->log, "|with err:0x%xi|", code);
    if (!conn->conn_close_msg) conn->conn_close_msg = "remote error";
    zqc_conn_set_error(conn, code, conn->conn_close_msg);
  } else if (!conn->conn_close_msg) {
    conn->conn_close_msg = "remote close";
  }
  // The application hears of a close the peer started; one it started
  // itself was already its own doing.
  bool peer_started = conn->conn_state < ZQC_CONN_STATE_CLOSING;
  // Relies on peer_started having been read before the state changes. A failure to close is just
  // logged, because the connection has to enter draining in any case.
  if (peer_started && zqc_conn_immediate_close(conn) != 0)
    ZQC_LOG_ERR(&conn->log, "|zqc_conn_immediate_close error|");
  // With the state past CLOSING, zqc_process_frames skips whatever follows this frame in the
  // packet.
  conn->conn_state = ZQC_CONN_STATE_DRAINING;
  if (peer_started) conn->conn_flag |= ZQC_CONN_FLAG_CLOSING_NOTIFY;
  return 0;
}

int process_handshake_done(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  // Only a server may send this frame, so receiving one as a server is a protocol violation.
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER) {
    ZQC_LOG_ERR(&conn->log,
                "|zqc_process_handshake_done_frame error, server recv HANDSHAKE_DONE|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  int r = zqc_parse_handshake_done_frame(pi);
  if (r) return decode_error(conn, r, "|zqc_process_handshake_done_frame error|");
  conn->conn_flag |= ZQC_CONN_FLAG_HSK_DONE_RECVD;
  return 0;
}

// ACK frequency extension: only an endpoint that advertised min_ack_delay
// takes these frames; a request below it is a PROTOCOL_VIOLATION, an older
// request (by sequence number) is ignored.
int process_ack_frequency(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  zqc_ack_frequency_t f;
  int r = zqc_parse_ack_frequency_frame(pi, &f);
  if (r) return decode_error(conn, r, "|zqc_parse_ack_frequency_frame error|");
  uint64_t min_delay = conn->local_settings.min_ack_delay;
  // A min_delay of 0 means that we did not advertise the extension. With 1000 µs advertised, a
  // request for 500 is refused and one for 25000 accepted.
  if (!min_delay || f.max_ack_delay_us < min_delay) {
    ZQC_LOG_ERR(&conn->log, "|ACK_FREQUENCY not acceptable|min_ack_delay:%ui|asked:%ui|",
                min_delay, f.max_ack_delay_us);
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  // The separate flag lets the first request through whatever its number, 0 included. After that
  // only a higher number replaces the stored request, so after seq 4 a late 3 or a repeated 4
  // changes nothing.
  if (conn->peer_ack_freq_set && f.seq <= conn->peer_ack_freq.seq) return 0;
  // Delays beyond RFC 9000's largest max_ack_delay are taken as that.
  f.max_ack_delay_us = std::min<uint64_t>(f.max_ack_delay_us, (uint64_t(1) << 14) * 1000);
  // Stored after the cap, so the saved delay is at most 16384 * 1000 = 16384000 µs; a request for
  // 20000000 is kept as 16384000.
  conn->peer_ack_freq = f;
  conn->peer_ack_freq_set = true;
  ZQC_LOG_DBG(&conn->log, "|ACK_FREQUENCY|seq:%ui|threshold:%ui|max_ack_delay_us:%ui|reorder:%ui|",
              f.seq, f.threshold, f.max_ack_delay_us, f.reordering_threshold);
  return 0;
}

int process_immediate_ack(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  if (!conn->local_settings.min_ack_delay) {
    ZQC_LOG_ERR(&conn->log, "|IMMEDIATE_ACK without min_ack_delay|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  int r = zqc_parse_immediate_ack_frame(pi);
  // No state is changed here. What remains of the frame is the bit the decoder sets in
  // pi->frame_types.
  return r ? decode_error(conn, r, "|zqc_parse_immediate_ack_frame error|") : 0;
}

int process_datagram(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t local_max = conn->local_settings.max_datagram_frame_size;
  // A local size of 0 means that DATAGRAM support was not offered, so even an empty frame is a
  // violation.
  if (local_max == 0) {
    ZQC_LOG_ERR(&conn->log,
                "|the endpoint does not support datagram but receives a DATAGRAM frame|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  const uint8_t* data = nullptr;
  size_t len = 0;
  int r = zqc_parse_datagram_frame(pi, local_max, &data, &len);
  // Handled apart from decode_error, which would report FRAME_ENCODING_ERROR; exceeding the size
  // we advertised is a PROTOCOL_VIOLATION in RFC 9221.
  if (r == ZQC_EILLEGAL) {
    ZQC_LOG_ERR(&conn->log,
                "|the endpoint receives a DATAGRAM frame larger than max_datagram_frame_size|"
                "max_datagram_frame_size:%ud|frame_size:%ud|",
                uint32_t(local_max), uint32_t(len + 3));
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  if (r) return decode_error(conn, r, "|zqc_parse_datagram_frame error|");
  auto cb = conn->app_proto_cbs.dgram_cbs.datagram_read_notify;
  // An empty datagram, or one that arrives before the upper connection exists, is consumed without
  // a callback and is not kept for later.
  if (len > 0 && cb && (conn->conn_flag & ZQC_CONN_FLAG_UPPER_CONN_EXIST)) {
    uint64_t now = zqc_monotonic_now();
    // `data` points into the received packet, so the callee must copy what it needs beyond the
    // call. The last argument is the time since receipt; the comparison keeps the unsigned
    // subtraction from wrapping, so now 900 against recv_time 1000 gives 0.
    cb(conn, conn->dgram_data, data, len, now > pi->recv_time ? now - pi->recv_time : 0);
    ZQC_LOG_DBG(&conn->log, "|zqc_datagram_read|data_len:%z|", uint64_t(len));
  }
  return 0;
}

int process_path_abandon(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  uint64_t path_seq = 0, err_code = 0;
  int r = zqc_parse_path_abandon_frame(pi, &path_seq, &err_code);
  if (r) return decode_error(conn, r, "|zqc_parse_path_abandon_frame error|");
  zqc_path_t* path = zqc_conn_find_path_by_dcid_seq(conn, path_seq);
  if (!path) {
    ZQC_LOG_WRN(&conn->log, "|invalid path|dcid_seq_num:%ui|path_id:%ui|", path_seq, pi->path_id);
    return 0;
  }
  // Giving up the one active path would leave nothing to send on, so the whole connection is
  // closed. A path that is not active yet can be abandoned without this.
  if (conn->active_path_count < 2 && path->path_state == ZQC_PATH_STATE_ACTIVE) {
    ZQC_LOG_WRN(&conn->log, "|abandon the only active path, close connection|");
    zqc_conn_immediate_close(conn);
    return 0;
  }
  // A path already closing is not closed again, so a repeated PATH_ABANDON has no further effect.
  if (path->path_state < ZQC_PATH_STATE_CLOSING) {
    r = zqc_path_immediate_close(path);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_path_immediate_close error|ret:%d|", r);
      return 0;
    }
  }
  ZQC_LOG_DBG(&conn->log, "|path:%ui|state:%d|err_code:%ui|", path->path_id,
              int(path->path_state), err_code);
  return 0;
}

int process_path_status(zqc_conn_t* conn, zqc_packet_in_t* pi, uint64_t wire) {
  uint64_t path_seq = 0, seq = 0, status = 0;
  int r = zqc_parse_path_status_frame(pi, &path_seq, &seq, &status);
  if (r) return decode_error(conn, r, "|zqc_parse_path_status_frame error|");
  // The draft 06 frames share the parser, but their meaning lies in the frame type, so the status
  // is set from the type and replaces whatever the parser left there.
  if (wire == ZQC_FRAME_PATH_STANDBY_06) status = ZQC_APP_PATH_STATUS_STANDBY;
  if (wire == ZQC_FRAME_PATH_AVAILABLE_06) status = ZQC_APP_PATH_STATUS_AVAILABLE;
  zqc_path_t* path = zqc_conn_find_path_by_dcid_seq(conn, path_seq);
  if (!path) {
    ZQC_LOG_WRN(&conn->log, "|invalid path|dcid_seq_num:%ui|pi_path_id:%ui|", path_seq,
                pi->path_id);
    return 0;
  }
  // Status frames can be reordered or repeated. Only a number above the last one accepted counts:
  // after 5, a late 4 cannot bring back an older status.
  if (seq <= path->app_path_status_recv_seq) return 0;
  path->app_path_status_recv_seq = seq;
  path->next_app_path_status = uint32_t(status);
  // A path that is not active yet just remembers the status in next_app_path_status and is flagged
  // as pending, so the request is not lost.
  if (path->path_state >= ZQC_PATH_STATE_ACTIVE)
    zqc_set_application_path_status(path, uint32_t(status), false);
  else
    path->app_path_status_pending |= ZQC_PATH_STATUS_PENDING_PEER;
  return 0;
}

// The text follows the version the frame type belongs to, not the version in use. The caller has
// checked is_mp_frame, so the default branch is left with the two draft 06 types.
const char* wrong_mp_text(uint64_t t) {
  switch (t) {
    case ZQC_FRAME_ACK_MP_04:
    case ZQC_FRAME_ACK_MP_ECN_04:
      return "|receive wrong mp version mp_ack frame or cannot process frame in mp version 04|";
    case ZQC_FRAME_PATH_ABANDON_04:
      return "|receive wrong mp version path_abandon frame or cannot process frame in mp version 04|";
    case ZQC_FRAME_PATH_STATUS_04:
      return "|receive wrong mp version path_status frame or cannot process frame in mp version 04|";
    case ZQC_FRAME_ACK_MP_05:
    case ZQC_FRAME_ACK_MP_ECN_05:
      return "|receive wrong mp version mp_ack frame or cannot process frame in mp version 05|";
    case ZQC_FRAME_PATH_ABANDON_05:
      return "|receive wrong mp version path_abandon frame or cannot process frame in mp version 05|";
    case ZQC_FRAME_PATH_STATUS_05:
      return "|receive wrong mp version path_status frame or cannot process frame in mp version 05|";
    default:
      return "|receive wrong mp version path_status frame or cannot process frame in mp version 06|";
  }
}

// Lists the types of all the supported drafts whatever version is in use, so dispatch can tell a
// multipath frame of the wrong version from an unknown type. A new multipath type has to be added
// here and in the second switch of dispatch.
bool is_mp_frame(uint64_t t) {
  return t == ZQC_FRAME_ACK_MP_04 || t == ZQC_FRAME_ACK_MP_ECN_04 ||
         t == ZQC_FRAME_PATH_ABANDON_04 || t == ZQC_FRAME_PATH_STATUS_04 ||
         t == ZQC_FRAME_ACK_MP_05 || t == ZQC_FRAME_ACK_MP_ECN_05 ||
         t == ZQC_FRAME_PATH_ABANDON_05 || t == ZQC_FRAME_PATH_STATUS_05 ||
         t == ZQC_FRAME_PATH_STANDBY_06 || t == ZQC_FRAME_PATH_AVAILABLE_06;
}

int dispatch(zqc_conn_t* conn, zqc_packet_in_t* pi, uint64_t t) {
  // The low three bits of a STREAM type are flags for offset, length and FIN, so eight values,
  // 0x08 to 0x0f, lead to one handler.
  if (t >= ZQC_FRAME_STREAM && t <= ZQC_FRAME_STREAM + 7) return process_stream(conn, pi);
  switch (t) {
    case ZQC_FRAME_PADDING: return process_padding(conn, pi);
    case ZQC_FRAME_PING: return process_ping(conn, pi);
    case ZQC_FRAME_ACK:
    case ZQC_FRAME_ACK_ECN: return process_ack(conn, pi);
    case ZQC_FRAME_RESET_STREAM: return process_reset_stream(conn, pi);
    case ZQC_FRAME_STOP_SENDING: return process_stop_sending(conn, pi);
    case ZQC_FRAME_CRYPTO: return process_crypto(conn, pi);
    case ZQC_FRAME_NEW_TOKEN: return process_new_token(conn, pi);
    case ZQC_FRAME_MAX_DATA: return process_max_data(conn, pi);
    case ZQC_FRAME_MAX_STREAM_DATA: return process_max_stream_data(conn, pi);
    case ZQC_FRAME_MAX_STREAMS_BIDI:
    case ZQC_FRAME_MAX_STREAMS_UNI: return process_max_streams(conn, pi);
    case ZQC_FRAME_DATA_BLOCKED: return process_data_blocked(conn, pi);
    case ZQC_FRAME_STREAM_DATA_BLOCKED: return process_stream_data_blocked(conn, pi);
    case ZQC_FRAME_STREAMS_BLOCKED_BIDI:
    case ZQC_FRAME_STREAMS_BLOCKED_UNI: return process_streams_blocked(conn, pi);
    case ZQC_FRAME_NEW_CONNECTION_ID: return process_new_conn_id(conn, pi);
    case ZQC_FRAME_RETIRE_CONNECTION_ID: return process_retire_conn_id(conn, pi);
    case ZQC_FRAME_PATH_CHALLENGE: return process_path_challenge(conn, pi);
    case ZQC_FRAME_PATH_RESPONSE: return process_path_response(conn, pi);
    case ZQC_FRAME_CONNECTION_CLOSE:
    case ZQC_FRAME_CONNECTION_CLOSE_APP: return process_conn_close(conn, pi);
    case ZQC_FRAME_HANDSHAKE_DONE: return process_handshake_done(conn, pi);
    case ZQC_FRAME_ACK_FREQUENCY: return process_ack_frequency(conn, pi);
    case ZQC_FRAME_IMMEDIATE_ACK: return process_immediate_ack(conn, pi);
    case ZQC_FRAME_DATAGRAM:
    case ZQC_FRAME_DATAGRAM_LEN: return process_datagram(conn, pi);
    default: break;
  }
  // Frames have no common length field, so an unknown one cannot be stepped over; the packet has
  // to end here.
  if (!is_mp_frame(t)) {
    ZQC_LOG_ERR(&conn->log, "|unknown frame type|");
    zqc_conn_set_error(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
    return ZQC_EUNKNOWN_PKT;
  }
  uint32_t version = conn->conn_settings.multipath_version;
  // A known multipath frame that was not agreed on ends the packet with its own code, and no
  // transport error is recorded here.
  if (!conn->enable_multipath || !zqc_mp_frame_allowed(t, version)) {
    ZQC_LOG_ERR(&conn->log, "%s", wrong_mp_text(t));
    return ZQC_EMP_VERSION;
  }
  switch (t) {
    case ZQC_FRAME_ACK_MP_04:
    case ZQC_FRAME_ACK_MP_ECN_04:
    case ZQC_FRAME_ACK_MP_05:
    case ZQC_FRAME_ACK_MP_ECN_05: return process_ack_mp(conn, pi);
    case ZQC_FRAME_PATH_ABANDON_04:
    case ZQC_FRAME_PATH_ABANDON_05: return process_path_abandon(conn, pi);
    // What remains is PATH_STATUS of drafts 04 and 05 and the two draft 06 types; t is passed
    // along because the latter take their status from it.
    default: return process_path_status(conn, pi, t);
  }
}

}  // namespace

// Returns 0 once the payload is used up or deliberately skipped, otherwise the code of the frame
// that failed. Frames are applied one at a time, so the effects of those before a failing frame
// stay in place.
int zqc_process_frames(zqc_conn_t* conn, zqc_packet_in_t* pi) {
  if (pi->pos >= pi->last) {
    // A packet without frames (RFC 9000 §12.4).
    ZQC_LOG_ERR(&conn->log, "|packet without frames|");
    return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
  }
  while (pi->pos < pi->last) {
    uint64_t t = 0;
    if (zqc_peek_frame_type(pi, &t) != 0) {
      zqc_conn_set_error(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
      return ZQC_EVINTREAD;
    }
    // Tested for each frame, because a frame earlier in the same packet may have changed the
    // state.
    if (conn->conn_state == ZQC_CONN_STATE_CLOSING) {
      ZQC_LOG_DBG(&conn->log, "|closing state|frame_type:%ui|", t);
      // While closing, any other frame triggers the close again and the rest of the packet is
      // dropped. The peer's own CONNECTION_CLOSE is let through so that process_conn_close can
      // move the connection to draining.
      if (t != ZQC_FRAME_CONNECTION_CLOSE && t != ZQC_FRAME_CONNECTION_CLOSE_APP) {
        zqc_conn_immediate_close(conn);
        pi->pos = pi->last;
        return 0;
      }
    } else if (conn->conn_state > ZQC_CONN_STATE_CLOSING) {
      ZQC_LOG_DBG(&conn->log, "|draining state, skip|");
      // Moving to the end marks the payload as consumed, so the caller does not see a partly read
      // packet.
      pi->pos = pi->last;
      return 0;
    }
    ZQC_LOG_DBG(&conn->log, "|frame_type:%ui|", t);
    uint32_t bit = zqc_frame_bit_of_type(t);
    // Checks the frame against the packet type before any handler runs; a STREAM frame in an
    // Initial packet, for example, is refused. A type without a bit skips the check and is left
    // for dispatch to judge.
    if (bit && !zqc_frame_allowed_in_packet(pi->pkt_type, t)) {
      ZQC_LOG_ERR(&conn->log, "|frame not allowed in packet|frame_type:%ui|pkt_type:%s|", t,
                  zqc_pkt_type_2_str(pi->pkt_type));
      return fail(conn, ZQC_TRA_PROTOCOL_VIOLATION, "local error");
    }
    const uint8_t* before = pi->pos;
    int r = dispatch(conn, pi, t);
    if (r != 0) {
      ZQC_LOG_ERR(&conn->log, "|process frame error|%d|", r);
      return r;
    }
    // Guards against an endless loop: a handler that returned 0 without reading its frame would be
    // called for the same bytes again and again. A handler that ignores a frame must therefore
    // still parse it first.
    if (pi->pos == before) {
      ZQC_LOG_ERR(&conn->log, "|pos not update|");
      return ZQC_EPOS_NOT_MOVED;
    }
  }
  return 0;
}
