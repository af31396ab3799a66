// Frame codec: every frame of RFC 9000 §19, DATAGRAM (RFC 9221), the
// multipath frames of drafts 04/05/06 and the ACK frequency extension's
// ACK_FREQUENCY and IMMEDIATE_ACK, written into a zqc_packet_out_t and read
// from a zqc_packet_in_t.
//
// Encoders write at the packet's used size, return the bytes written (the
// caller adds them to the used size) or a negative code, and set the frame's
// bit in the packet; DATAGRAM adds its size itself and returns 0. A failing
// encoder leaves the used size and frame bits unchanged.
// Decoders start on the type byte at `pi->pos`, move past the frame, set the
// frame's bit in `pi->frame_types` and return 0; on failure the position is
// unchanged. Codes: -601 integer past the end, -636 a length beyond the
// bytes left, -603 allocation, -614 an unacceptable value (frame processing
// closes with FRAME_ENCODING_ERROR).
#ifndef VELA_QUIC_ZQC_FRAME_H_
#define VELA_QUIC_ZQC_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_recv_record.h"

enum : uint32_t {
  ZQC_FRAME_TYPE_PADDING = 0x1,
  ZQC_FRAME_TYPE_PING = 0x2,
  ZQC_FRAME_TYPE_ACK = 0x4,
  ZQC_FRAME_TYPE_RESET_STREAM = 0x8,
  ZQC_FRAME_TYPE_STOP_SENDING = 0x10,
  ZQC_FRAME_TYPE_CRYPTO = 0x20,
  ZQC_FRAME_TYPE_NEW_TOKEN = 0x40,
  ZQC_FRAME_TYPE_STREAM = 0x80,
  ZQC_FRAME_TYPE_MAX_DATA = 0x100,
  ZQC_FRAME_TYPE_MAX_STREAM_DATA = 0x200,
  ZQC_FRAME_TYPE_MAX_STREAMS = 0x400,
  ZQC_FRAME_TYPE_DATA_BLOCKED = 0x800,
  ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED = 0x1000,
  ZQC_FRAME_TYPE_STREAMS_BLOCKED = 0x2000,
  ZQC_FRAME_TYPE_NEW_CONNECTION_ID = 0x4000,
  ZQC_FRAME_TYPE_RETIRE_CONNECTION_ID = 0x8000,
  ZQC_FRAME_TYPE_PATH_CHALLENGE = 0x10000,
  ZQC_FRAME_TYPE_PATH_RESPONSE = 0x20000,
  ZQC_FRAME_TYPE_CONNECTION_CLOSE = 0x40000,
  ZQC_FRAME_TYPE_HANDSHAKE_DONE = 0x80000,
  ZQC_FRAME_TYPE_ACK_MP = 0x100000,
  ZQC_FRAME_TYPE_PATH_ABANDON = 0x200000,
  ZQC_FRAME_TYPE_PATH_STATUS = 0x400000,
  ZQC_FRAME_TYPE_PATH_STANDBY = 0x800000,
  ZQC_FRAME_TYPE_PATH_AVAILABLE = 0x1000000,
  ZQC_FRAME_TYPE_DATAGRAM = 0x2000000,
  ZQC_FRAME_TYPE_EXTENSION = 0x4000000,
  ZQC_FRAME_TYPE_ACK_FREQUENCY = 0x8000000,
  ZQC_FRAME_TYPE_IMMEDIATE_ACK = 0x10000000,
};

// Frame sets.
inline constexpr uint32_t ZQC_FRAME_MASK_IN_FLIGHT = 0xffebfffbu;
inline constexpr uint32_t ZQC_FRAME_MASK_ACK_ELICITING = 0xffebfffau;
inline constexpr uint32_t ZQC_FRAME_MASK_NEED_RETRANS = 0xfdfbfff8u;
inline constexpr uint32_t ZQC_FRAME_MASK_ACKS = 0x100004u;
inline constexpr uint32_t ZQC_FRAME_MASK_PATH_PROBE = 0x30000u;

inline bool zqc_frames_in_flight(uint32_t t) { return (t & ZQC_FRAME_MASK_IN_FLIGHT) != 0; }
inline bool zqc_frames_ack_eliciting(uint32_t t) { return (t & ZQC_FRAME_MASK_ACK_ELICITING) != 0; }
inline bool zqc_frames_need_retrans(uint32_t t) { return (t & ZQC_FRAME_MASK_NEED_RETRANS) != 0; }

// Names of the set bits, each followed by a blank (per-thread buffer of 128
// bytes, valid until the next call on the thread).
const char* zqc_frame_type_2_str(uint32_t bits);

// Wire frame types.
enum : uint64_t {
  ZQC_FRAME_PADDING = 0x00,
  ZQC_FRAME_PING = 0x01,
  ZQC_FRAME_ACK = 0x02,
  ZQC_FRAME_ACK_ECN = 0x03,
  ZQC_FRAME_RESET_STREAM = 0x04,
  ZQC_FRAME_STOP_SENDING = 0x05,
  ZQC_FRAME_CRYPTO = 0x06,
  ZQC_FRAME_NEW_TOKEN = 0x07,
  ZQC_FRAME_STREAM = 0x08,  // 0x08..0x0f
  ZQC_FRAME_MAX_DATA = 0x10,
  ZQC_FRAME_MAX_STREAM_DATA = 0x11,
  ZQC_FRAME_MAX_STREAMS_BIDI = 0x12,
  ZQC_FRAME_MAX_STREAMS_UNI = 0x13,
  ZQC_FRAME_DATA_BLOCKED = 0x14,
  ZQC_FRAME_STREAM_DATA_BLOCKED = 0x15,
  ZQC_FRAME_STREAMS_BLOCKED_BIDI = 0x16,
  ZQC_FRAME_STREAMS_BLOCKED_UNI = 0x17,
  ZQC_FRAME_NEW_CONNECTION_ID = 0x18,
  ZQC_FRAME_RETIRE_CONNECTION_ID = 0x19,
  ZQC_FRAME_PATH_CHALLENGE = 0x1a,
  ZQC_FRAME_PATH_RESPONSE = 0x1b,
  ZQC_FRAME_CONNECTION_CLOSE = 0x1c,
  ZQC_FRAME_CONNECTION_CLOSE_APP = 0x1d,
  ZQC_FRAME_HANDSHAKE_DONE = 0x1e,
  ZQC_FRAME_IMMEDIATE_ACK = 0x1f,
  ZQC_FRAME_ACK_FREQUENCY = 0xaf,
  ZQC_FRAME_DATAGRAM = 0x30,
  ZQC_FRAME_DATAGRAM_LEN = 0x31,
  ZQC_FRAME_ACK_MP_04 = 0xbaba00,
  ZQC_FRAME_ACK_MP_ECN_04 = 0xbaba01,
  ZQC_FRAME_PATH_ABANDON_04 = 0xbaba05,
  ZQC_FRAME_PATH_STATUS_04 = 0xbaba06,
  ZQC_FRAME_ACK_MP_05 = 0x15228c00,
  ZQC_FRAME_ACK_MP_ECN_05 = 0x15228c01,
  ZQC_FRAME_PATH_ABANDON_05 = 0x15228c05,
  ZQC_FRAME_PATH_STATUS_05 = 0x15228c06,
  ZQC_FRAME_PATH_STANDBY_06 = 0x15228c07,
  ZQC_FRAME_PATH_AVAILABLE_06 = 0x15228c08,
};

inline constexpr size_t ZQC_NEW_TOKEN_MAX = 256;
inline constexpr uint32_t ZQC_PMTUD_PADDING_TARGET_DEFAULT = 1200;

struct zqc_ack_info_t {
  uint32_t pns;
  uint64_t path_id;
  uint32_t n_ranges;  // 1..64
  zqc_pktno_range_t ranges[ZQC_MAX_ACK_RANGE_CNT];  // highest first
  uint64_t ack_delay;  // µs
};

// One received STREAM or CRYPTO segment; `data` is an owned heap copy.
struct zqc_stream_recv_segment_t {
  zqc_list_head_t list;
  uint8_t* data;
  uint32_t data_len;
  uint64_t offset;
  uint64_t consumed;
  uint8_t fin;
};
void zqc_stream_recv_segment_free(zqc_stream_recv_segment_t* seg);

size_t zqc_stream_frame_header_size(uint64_t a, uint64_t b);

// ---- encoders ---------------------------------------------------------------
// Pads to 1200 bytes, or to buf_size + 16 when `pmtud_on` and the packet
// carries a path probe or is a PMTU probe. Returns the padding added.
int zqc_gen_padding_frame(zqc_packet_out_t* po, bool pmtud_on);
int zqc_gen_ping_frame(zqc_packet_out_t* po);
// `rr` lists the received ranges; `largest_recv_time` is the receive time of
// the largest ack-eliciting packet. At most 64 ranges go into one frame.
int zqc_gen_ack_frame(zqc_packet_out_t* po, uint64_t now, uint64_t ack_delay_exponent,
                      const zqc_recv_record_t* rr, uint64_t largest_recv_time, int* has_gap,
                      uint64_t* largest_ack, const zqc_logger_t* log);
int zqc_gen_ack_mp_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                         uint64_t now, uint64_t ack_delay_exponent, const zqc_recv_record_t* rr,
                         uint64_t largest_recv_time, int* has_gap, uint64_t* largest_ack,
                         const zqc_logger_t* log);
int zqc_gen_reset_stream_frame(zqc_packet_out_t* po, uint64_t stream_id, uint64_t err,
                               uint64_t final_size);
int zqc_gen_stop_sending_frame(zqc_packet_out_t* po, uint64_t stream_id, uint64_t err);
int zqc_gen_crypto_frame(zqc_packet_out_t* po, uint64_t offset, const uint8_t* data,
                         size_t len, size_t* written);
int zqc_gen_new_token_frame(zqc_packet_out_t* po, const uint8_t* token, size_t len);
int zqc_gen_stream_frame(zqc_packet_out_t* po, uint64_t stream_id, uint64_t offset, bool fin,
                         const uint8_t* data, size_t len, size_t* written);
int zqc_gen_max_data_frame(zqc_packet_out_t* po, uint64_t max_data);
int zqc_gen_max_stream_data_frame(zqc_packet_out_t* po, uint64_t stream_id, uint64_t max);
int zqc_gen_max_streams_frame(zqc_packet_out_t* po, uint64_t max, bool bidi);
int zqc_gen_data_blocked_frame(zqc_packet_out_t* po, uint64_t limit);
int zqc_gen_stream_data_blocked_frame(zqc_packet_out_t* po, uint64_t stream_id, uint64_t limit);
int zqc_gen_streams_blocked_frame(zqc_packet_out_t* po, uint64_t limit, bool bidi);
// The cid carries its sequence number and reset token; length 1..20.
int zqc_gen_new_conn_id_frame(zqc_packet_out_t* po, const zqc_cid_t* cid,
                              uint64_t retire_prior_to);
int zqc_gen_retire_conn_id_frame(zqc_packet_out_t* po, uint64_t seq);
int zqc_gen_path_challenge_frame(zqc_packet_out_t* po, const uint8_t data[8]);
int zqc_gen_path_response_frame(zqc_packet_out_t* po, const uint8_t data[8]);
int zqc_gen_conn_close_frame(zqc_packet_out_t* po, uint64_t err, bool app, uint64_t frame_type);
int zqc_gen_handshake_done_frame(zqc_packet_out_t* po);
// The receiver's ACK policy asked for: an ACK once more than `threshold`
// ack-eliciting packets are unacknowledged, at most `max_ack_delay_us` late,
// and at once on a gap when `reordering_threshold` is nonzero.
struct zqc_ack_frequency_t {
  uint64_t seq;
  uint64_t threshold;
  uint64_t max_ack_delay_us;
  uint64_t reordering_threshold;
};
int zqc_gen_ack_frequency_frame(zqc_packet_out_t* po, const zqc_ack_frequency_t* f);
int zqc_gen_immediate_ack_frame(zqc_packet_out_t* po);
int zqc_gen_datagram_frame(zqc_packet_out_t* po, const uint8_t* data, size_t len);
int zqc_gen_path_abandon_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                               uint64_t err);
int zqc_gen_path_status_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                              uint64_t seq, uint64_t status);
int zqc_gen_path_standby_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                               uint64_t seq);
int zqc_gen_path_available_frame(zqc_packet_out_t* po, uint32_t mp_version, uint64_t path_id,
                                 uint64_t seq);

// ---- decoders ---------------------------------------------------------------
// Reads the frame type at the position without moving it. 0 or -601.
int zqc_peek_frame_type(const zqc_packet_in_t* pi, uint64_t* type);

int zqc_parse_padding_frame(zqc_packet_in_t* pi);
int zqc_parse_ping_frame(zqc_packet_in_t* pi);
// `peer_ack_delay_exponent` scales the delay; ranges that would go below 0
// are refused (-614).
int zqc_parse_ack_frame(zqc_packet_in_t* pi, uint64_t peer_ack_delay_exponent,
                        zqc_ack_info_t* info, const zqc_logger_t* log);
int zqc_parse_ack_mp_frame(zqc_packet_in_t* pi, uint64_t peer_ack_delay_exponent,
                           zqc_ack_info_t* info, const zqc_logger_t* log);
int zqc_parse_reset_stream_frame(zqc_packet_in_t* pi, uint64_t* stream_id, uint64_t* err,
                                 uint64_t* final_size);
int zqc_parse_stop_sending_frame(zqc_packet_in_t* pi, uint64_t* stream_id, uint64_t* err);
int zqc_parse_crypto_frame(zqc_packet_in_t* pi, zqc_stream_recv_segment_t** seg);
// `len` in: buffer size (at most 256 used); out: token length.
int zqc_parse_new_token_frame(zqc_packet_in_t* pi, uint8_t* token, size_t* len);
int zqc_parse_stream_frame(zqc_packet_in_t* pi, uint64_t* stream_id,
                           zqc_stream_recv_segment_t** seg);
int zqc_parse_max_data_frame(zqc_packet_in_t* pi, uint64_t* max);
int zqc_parse_max_stream_data_frame(zqc_packet_in_t* pi, uint64_t* stream_id, uint64_t* max);
int zqc_parse_max_streams_frame(zqc_packet_in_t* pi, uint64_t* max, bool* bidi);
int zqc_parse_data_blocked_frame(zqc_packet_in_t* pi, uint64_t* limit);
int zqc_parse_stream_data_blocked_frame(zqc_packet_in_t* pi, uint64_t* stream_id,
                                        uint64_t* limit);
int zqc_parse_streams_blocked_frame(zqc_packet_in_t* pi, uint64_t* limit, bool* bidi);
// Cid length 1..20 (RFC 9000 §19.15); -614 otherwise.
int zqc_parse_new_conn_id_frame(zqc_packet_in_t* pi, zqc_cid_t* cid, uint64_t* retire_prior_to);
int zqc_parse_retire_conn_id_frame(zqc_packet_in_t* pi, uint64_t* seq);
int zqc_parse_path_challenge_frame(zqc_packet_in_t* pi, uint8_t data[8]);
int zqc_parse_path_response_frame(zqc_packet_in_t* pi, uint8_t data[8]);
int zqc_parse_conn_close_frame(zqc_packet_in_t* pi, uint64_t* err, bool* app);
int zqc_parse_handshake_done_frame(zqc_packet_in_t* pi);
int zqc_parse_ack_frequency_frame(zqc_packet_in_t* pi, zqc_ack_frequency_t* f);
int zqc_parse_immediate_ack_frame(zqc_packet_in_t* pi);
// Data returned in place; -614 above `local_max_datagram_frame_size`.
int zqc_parse_datagram_frame(zqc_packet_in_t* pi, uint64_t local_max_datagram_frame_size,
                             const uint8_t** data, size_t* len);
int zqc_parse_path_abandon_frame(zqc_packet_in_t* pi, uint64_t* path_id, uint64_t* err);
int zqc_parse_path_status_frame(zqc_packet_in_t* pi, uint64_t* path_id, uint64_t* seq,
                                uint64_t* status);

// Whether a wire frame type belongs to the multipath version (decoder side).
bool zqc_mp_frame_allowed(uint64_t type, uint32_t mp_version);

// Any one frame, for generic consumers (tests, fuzzing, tracing).
struct zqc_frame_t {
  uint64_t type;
  uint64_t a, b, c;  // stream id / error / offset / limits, by frame
  bool flag;         // bidi, application close
  uint8_t data8[8];
  zqc_cid_t cid;
  zqc_ack_info_t ack;
  zqc_stream_recv_segment_t* seg;  // STREAM / CRYPTO (owned by the caller)
  uint8_t token[ZQC_NEW_TOKEN_MAX];
  size_t token_len;
  const uint8_t* dgram;
  size_t dgram_len;
  zqc_ack_frequency_t ack_frequency;
};
struct zqc_frame_decode_ctx_t {
  uint64_t peer_ack_delay_exponent;
  uint64_t local_max_datagram_frame_size;
  uint32_t mp_version;  // 0 without multipath
  const zqc_logger_t* log;
};
// Decodes the frame at the position. Unknown types: -614.
int zqc_parse_frame(zqc_packet_in_t* pi, const zqc_frame_decode_ctx_t* ctx, zqc_frame_t* f);

#endif  // VELA_QUIC_ZQC_FRAME_H_
