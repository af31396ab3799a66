// Streams and flow control (RFC 9000 §2-§4) and crypto streams (RFC 9001
// §4): stream ids and types, the send and receive halves with their states,
// received-data reassembly, stream and connection flow control with window
// growth, stream-count limits, reset and stop-sending, scheduled destruction
// and the notifications that drive the application.
//
// The connection supplies what the stream layer needs of it in
// zqc_stream_conn_t: its state and flags, the transport parameters of both
// sides, flow-control counters, the stream tables and a table of hooks
// (zqc_stream_conn_ops_t) through which frames are written into packets, the
// engine is woken and connection errors are recorded.
//
// Receiving: the frame processor calls zqc_stream_find_for_frame to get (or
// implicitly open) the stream of a frame, then zqc_stream_on_stream_frame,
// zqc_stream_on_reset, zqc_stream_on_stop_sending and the limit updates. A
// connection-level violation returns ZQC_ESTREAM_CONN_ERROR after recording
// the transport error on the connection.
#ifndef VELA_QUIC_ZQC_STREAM_H_
#define VELA_QUIC_ZQC_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "quic/zqc_config.h"
#include "quic/zqc_conn_defs.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_tls.h"
#include "quic/zqc_tp.h"
#include "quic/zqc_util.h"

// Results of the stream layer.
enum : int {
  ZQC_ESTREAM_ILLEGAL_LEVEL = -605,
  ZQC_ESTREAM_CONN_CLOSING = -607,
  ZQC_EAGAIN = -610,  // blocked, or nothing to read
  ZQC_ECONN_BLOCKED = -619,
  ZQC_ESTREAM_BLOCKED = -620,
  ZQC_ESTREAM_RESET = -626,
  ZQC_ESTREAM_CONN_ERROR = -650,  // a transport error was recorded on the connection
};

// Transport error codes the stream layer raises (RFC 9000 §20).
enum : uint64_t {
  ZQC_TRA_STREAM_LIMIT_ERROR = 0x4,
  ZQC_TRA_STREAM_STATE_ERROR = 0x5,
  ZQC_TRA_FINAL_SIZE_ERROR = 0x6,
  ZQC_TRA_CRYPTO_BUFFER_EXCEEDED = 0xd,
};

inline constexpr uint64_t ZQC_APP_ERR_REQUEST_CANCELLED = 0x10c;
inline constexpr uint64_t ZQC_MAX_FC_WINDOW = 16777216;
inline constexpr uint64_t ZQC_MIN_CONN_FC_WINDOW = 63000;
inline constexpr uint64_t ZQC_MAX_STREAMS_LIMIT = 1ull << 60;
inline constexpr uint32_t ZQC_MAX_0RTT_PACKETS = 30;
// Received data kept ahead of the read position: gaps per stream, and bytes
// of CRYPTO data per level (RFC 9000 §7.5 asks for at least 4096).
inline constexpr size_t ZQC_STREAM_MAX_RECV_RANGES = 4096;
inline constexpr uint64_t ZQC_CRYPTO_MAX_BUFFERED = 65536;

enum zqc_stream_type_t : uint32_t {
  ZQC_CLI_BID = 0,
  ZQC_SVR_BID = 1,
  ZQC_CLI_UNI = 2,
  ZQC_SVR_UNI = 3,
};

enum zqc_send_stream_state_t : uint32_t {
  ZQC_SEND_STREAM_ST_READY = 0,
  ZQC_SEND_STREAM_ST_SEND = 1,
  ZQC_SEND_STREAM_ST_DATA_SENT = 2,
  ZQC_SEND_STREAM_ST_DATA_RECVD = 3,
  ZQC_SEND_STREAM_ST_RESET_SENT = 4,
  ZQC_SEND_STREAM_ST_RESET_RECVD = 5,
};

enum zqc_recv_stream_state_t : uint32_t {
  ZQC_RECV_STREAM_ST_RECV = 0,
  ZQC_RECV_STREAM_ST_SIZE_KNOWN = 1,
  ZQC_RECV_STREAM_ST_DATA_RECVD = 2,
  ZQC_RECV_STREAM_ST_DATA_READ = 3,
  ZQC_RECV_STREAM_ST_RESET_RECVD = 4,
  ZQC_RECV_STREAM_ST_RESET_READ = 5,
};

enum : uint32_t {
  ZQC_STREAM_FLAG_READY_TO_WRITE = 0x1,
  ZQC_STREAM_FLAG_READY_TO_READ = 0x2,
  ZQC_STREAM_FLAG_DATA_BLOCKED = 0x4,
  ZQC_STREAM_FLAG_HAS_0RTT = 0x8,
  ZQC_STREAM_FLAG_NEED_CLOSE = 0x20,
  ZQC_STREAM_FLAG_FIN_WRITE = 0x40,
  ZQC_STREAM_FLAG_CLOSED = 0x80,
  ZQC_STREAM_FLAG_NOTIFY_FAILED = 0x200,
};

// Statistics slots (µs, 0 = not yet).
enum : int {
  ZQC_STREAM_T_CREATE = 0,
  ZQC_STREAM_T_FIN_RECV,
  ZQC_STREAM_T_FIN_READ,
  ZQC_STREAM_T_FIN_WRITE,
  ZQC_STREAM_T_FIN_SEND,
  ZQC_STREAM_T_FIRST_WRITE,
  ZQC_STREAM_T_FIRST_SEND,
  ZQC_STREAM_T_FIRST_FIN_ACK,
  ZQC_STREAM_T_ALL_ACKED,
  ZQC_STREAM_T_CLOSE,
  ZQC_STREAM_T_APP_RESET,
  ZQC_STREAM_T_RESET_SEND,
  ZQC_STREAM_T_RESET_RECV,
  ZQC_STREAM_T_N,
};

// Received bytes ahead of the read position, ordered by offset, without
// overlaps (duplicates are dropped on insert). O(log n) per insert.
struct zqc_recv_buffer_t {
  std::map<uint64_t, std::vector<uint8_t>> segs;
  uint64_t buffered = 0;  // bytes held
};

// One 0-RTT write kept for resending in 1-RTT after a rejection.
struct zqc_stream_write_buff_t {
  zqc_list_head_t list;
  uint8_t* data;
  uint64_t len;
  uint64_t offset;  // stream offset of the first byte
  uint8_t fin;
};

struct zqc_stream_conn_t;

struct zqc_stream_t {
  zqc_stream_conn_t* stream_conn = nullptr;
  uint64_t stream_id = 0;
  uint32_t stream_type = 0;
  void* user_data = nullptr;
  const zqc_stream_callbacks_t* stream_if = nullptr;

  uint64_t fc_max_stream_data_can_send = 0;
  uint64_t fc_max_stream_data_can_recv = 0;
  uint64_t stream_fc_win = 0;
  uint64_t fc_last_win_update_time = 0;

  zqc_list_head_t write_buff_list;  // zqc_stream_write_buff_t
  uint64_t write_buff_bytes = 0;

  zqc_list_head_t write_link;
  zqc_list_head_t read_link;
  zqc_list_head_t closing_link;
  zqc_list_head_t all_link;

  uint64_t stream_send_offset = 0;
  uint64_t stream_max_recv_offset = 0;
  uint32_t stream_flag = 0;
  uint32_t encrypt_level = ZQC_ENC_LEV_1RTT;

  zqc_recv_buffer_t* recv = nullptr;  // owned
  uint64_t recv_data_length = 0;  // contiguous bytes received from 0
  uint64_t next_read_offset = 0;
  uint64_t stream_length = 0;     // final size when fin_recvd
  uint8_t fin_recvd = 0;
  uint32_t unacked_pkt_count = 0;
  uint32_t stream_state_send = ZQC_SEND_STREAM_ST_READY;
  uint32_t stream_state_recv = ZQC_RECV_STREAM_ST_RECV;
  uint64_t close_expire = 0;
  uint64_t app_error = 0;
  const char* close_msg = nullptr;
  uint64_t stats[ZQC_STREAM_T_N] = {};
  uint64_t recv_rate_bytes_per_sec = 0;
  bool peer_initiated = false;
};

struct zqc_stream_settings_t {
  uint64_t recv_rate_bytes_per_sec;
};

// Frames and services the stream layer asks of the connection. `c` is
// zqc_stream_conn_t::user_data. Frame writers return 0 or a negative code.
struct zqc_stream_conn_ops_t {
  // One STREAM frame of at most `len` bytes in a packet of `pkt_type`;
  // *written gets the bytes taken, and `fin` is set on the frame only when
  // all of them fit.
  int (*write_stream)(void* c, zqc_stream_t* s, uint32_t pkt_type, uint64_t offset,
                      const uint8_t* data, size_t len, bool fin, size_t* written);
  int (*write_crypto)(void* c, zqc_stream_t* s, uint32_t pkt_type, uint64_t offset,
                      const uint8_t* data, size_t len, size_t* written);
  int (*write_max_data)(void* c, uint64_t max);
  int (*write_max_stream_data)(void* c, uint64_t id, uint64_t max);
  int (*write_max_streams)(void* c, uint64_t max, bool bidi);
  int (*write_data_blocked)(void* c, uint64_t limit);
  int (*write_stream_data_blocked)(void* c, uint64_t id, uint64_t limit);
  int (*write_streams_blocked)(void* c, uint64_t limit, bool bidi);
  int (*write_reset_stream)(void* c, uint64_t id, uint64_t err, uint64_t final_size);
  int (*write_stop_sending)(void* c, uint64_t id, uint64_t err);
  bool (*send_queue_full)(void* c);
  // Drops queued and unacknowledged packets carrying only this stream.
  void (*drop_stream_packets)(void* c, zqc_stream_t* s);
  // Pushes the connection into the engine queue (unless TICKING) and runs
  // the engine's main logic.
  void (*wake)(void* c);
  void (*check_app_limited)(void* c);
  // Client: TLS can send early data.
  bool (*can_send_early_data)(void* c);
  // Arms the STREAM_CLOSE timer at `expire` when unarmed or later.
  void (*arm_stream_close_timer)(void* c, uint64_t expire);
  uint64_t (*largest_pto)(void* c);
  void (*srtt_range)(void* c, uint64_t* srtt_min, uint64_t* srtt_max);
  // Handshake-completion check after a crypto state change.
  int (*handshake_check)(void* c);
  int (*process_crypto_data)(void* c, uint32_t level, const uint8_t* data, size_t len);
};

// Small chained id hash (power-of-two buckets, grows at load 1).
struct zqc_id_hash_node_t {
  zqc_id_hash_node_t* next;
  uint64_t id;
  void* value;
};
struct zqc_id_hash_t {
  zqc_id_hash_node_t** buckets = nullptr;
  uint64_t mask = 0;
  uint64_t count = 0;
};
int zqc_id_hash_init(zqc_id_hash_t* h, uint64_t buckets);
void zqc_id_hash_release(zqc_id_hash_t* h);
int zqc_id_hash_add(zqc_id_hash_t* h, uint64_t id, void* value);  // 0, -603 or -614 (dup)
void* zqc_id_hash_find(const zqc_id_hash_t* h, uint64_t id);
int zqc_id_hash_del(zqc_id_hash_t* h, uint64_t id);  // 0 or -608

// What the stream layer keeps of, and needs from, its connection.
struct zqc_stream_conn_t {
  bool is_server = false;
  uint32_t* state = nullptr;  // the connection's zqc_conn_state_t
  uint64_t* flags = nullptr;  // the connection's ZQC_CONN_FLAG_*
  const zqc_logger_t* log = nullptr;
  const zqc_transport_params_t* local_tp = nullptr;
  const zqc_transport_params_t* peer_tp = nullptr;  // remembered ones before the handshake
  uint32_t packet_size = 1200;
  uint64_t conn_recv_rate_bytes_per_sec = 0;
  bool per_stream_rate = false;
  uint32_t min_stream_fc_win = 0;
  uint64_t crypto_max_buffered = ZQC_CRYPTO_MAX_BUFFERED;
  size_t max_recv_ranges = ZQC_STREAM_MAX_RECV_RANGES;

  const zqc_stream_callbacks_t* app_stream_cbs = nullptr;
  zqc_stream_conn_ops_t ops = {};
  void* user_data = nullptr;

  zqc_id_hash_t streams;
  zqc_id_hash_t passive_streams;  // peer ids opened implicitly, never created
  zqc_list_head_t write_streams, read_streams, closing_streams, all_streams;
  zqc_stream_t* crypto_streams[ZQC_ENC_LEV_MAX] = {};
  // Handshake bytes waiting to be sent: Initial, Handshake, 1-RTT.
  zqc_list_head_t hs_pending[3];
  uint64_t cur_stream_id_bidi_local = 0;  // local streams opened, per direction
  uint64_t cur_stream_id_uni_local = 0;
  int64_t max_stream_id_bidi_remote = -1;  // largest peer index per direction
  int64_t max_stream_id_uni_remote = -1;
  uint64_t closed_remote_bidi = 0;  // peer streams destroyed, per direction
  uint64_t closed_remote_uni = 0;

  uint64_t fc_max_data_can_send = 0;
  uint64_t fc_data_sent = 0;
  uint64_t fc_max_data_can_recv = 0;
  uint64_t fc_data_recved = 0;
  uint64_t fc_data_read = 0;
  uint64_t max_streams_bidi_can_send = 0;
  uint64_t max_streams_bidi_can_recv = 0;
  uint64_t max_streams_uni_can_send = 0;
  uint64_t max_streams_uni_can_recv = 0;
  uint64_t conn_fc_win = 0;
  uint64_t fc_last_win_update_time = 0;
  uint32_t zero_rtt_count = 0;
  uint64_t first_data_send_time = 0;

  uint64_t err_code = 0;  // first recorded error (also the connection's)
  const char* err_msg = nullptr;
  bool err_set = false;
};

// Sets up tables and lists and the flow-control limits from both sides'
// parameters (call again with zqc_stream_conn_apply_peer_tp once the
// peer's are known). 0 or -603.
int zqc_stream_conn_init(zqc_stream_conn_t* sc);
// Frees every stream and the tables (no notifications but close).
void zqc_stream_conn_release(zqc_stream_conn_t* sc);
// Send limits from the peer's parameters, each on its own; never lowers one.
void zqc_stream_conn_apply_peer_tp(zqc_stream_conn_t* sc);
// Records the first connection error; later ones are ignored.
void zqc_stream_conn_set_error(zqc_stream_conn_t* sc, uint64_t code, const char* msg);

// ---- creation and lookup ----
zqc_stream_t* zqc_create_stream_with_conn(zqc_stream_conn_t* sc, uint64_t id, uint32_t type,
                                          const zqc_stream_settings_t* settings,
                                          void* user_data);
zqc_stream_t* zqc_stream_create_with_direction(zqc_stream_conn_t* sc, bool uni,
                                               void* user_data);
// The embedder's way to open a bidirectional stream: the connection is found
// by its source cid (the handle zqc_connect returned). Null when there is no
// such connection or the stream cannot be made.
zqc_stream_t* zqc_stream_create(zqc_engine_t* engine, const zqc_cid_t* scid,
                                const zqc_stream_settings_t* settings, void* user_data);
zqc_stream_t* zqc_passive_create_stream(zqc_stream_conn_t* sc, uint64_t id, void* user_data);
zqc_stream_t* zqc_find_stream_by_id(uint64_t id, const zqc_id_hash_t* hash);
// The stream a received frame of `frame_type` (ZQC_FRAME_*) refers to,
// opening peer streams implicitly. Null with *err 0 means the frame is for a
// stream already closed (ignore it); a negative *err means a connection error
// was recorded (STREAM_STATE_ERROR for a frame against the stream's
// direction or for a local stream never opened, STREAM_LIMIT_ERROR).
zqc_stream_t* zqc_stream_find_for_frame(zqc_stream_conn_t* sc, uint64_t id,
                                        uint64_t frame_type, int* err);
void zqc_destroy_stream(zqc_stream_t* s);
void zqc_stream_refresh_send_limit(zqc_stream_t* s);
int zqc_stream_update_settings(zqc_stream_t* s, const zqc_stream_settings_t* settings);

inline bool zqc_stream_is_uni(uint64_t id) { return (id & 2) != 0; }
inline bool zqc_stream_is_local(const zqc_stream_conn_t* sc, uint64_t id) {
  return ((id & 1) != 0) == sc->is_server;
}

// ---- application side ----
// Bytes written (possibly fewer than `size`), 0 after FIN, or negative.
ssize_t zqc_stream_send(zqc_stream_t* s, const uint8_t* data, size_t size, int fin);
// Bytes read, or negative (-610 nothing yet, -626 reset). *fin set when
// the final byte was read.
ssize_t zqc_stream_recv(zqc_stream_t* s, uint8_t* buf, size_t size, int* fin);
int zqc_stream_close(zqc_stream_t* s);

// ---- frame side ----
// STREAM data; 0, or ZQC_ESTREAM_CONN_ERROR with the error recorded.
int zqc_stream_on_stream_frame(zqc_stream_t* s, uint64_t offset, const uint8_t* data,
                               size_t len, bool fin);
int zqc_stream_on_reset(zqc_stream_t* s, uint64_t err, uint64_t final_size);
int zqc_stream_on_stop_sending(zqc_stream_t* s, uint64_t err);
void zqc_stream_on_max_stream_data(zqc_stream_t* s, uint64_t max);
void zqc_stream_conn_on_max_data(zqc_stream_conn_t* sc, uint64_t max);
int zqc_stream_conn_on_max_streams(zqc_stream_conn_t* sc, uint64_t max, bool bidi);
// Packet bookkeeping of frames carrying this stream.
void zqc_stream_on_packet_sent(zqc_stream_t* s, bool fin);
void zqc_stream_on_packet_acked(zqc_stream_t* s);
void zqc_stream_on_reset_acked(zqc_stream_t* s);

// ---- readiness and notification passes ----
void zqc_stream_ready_to_write(zqc_stream_t* s);
void zqc_stream_shutdown_write(zqc_stream_t* s);
void zqc_stream_ready_to_read(zqc_stream_t* s);
void zqc_stream_shutdown_read(zqc_stream_t* s);
void zqc_process_write_streams(zqc_stream_conn_t* sc);
void zqc_process_read_streams(zqc_stream_conn_t* sc);
void zqc_stream_maybe_need_close(zqc_stream_t* s);
void zqc_stream_close_discarded_stream(zqc_stream_t* s);
// STREAM_CLOSE timer: destroys closing streams whose time has come.
void zqc_stream_conn_destroy_expired(zqc_stream_conn_t* sc, uint64_t now);
// After a 0-RTT rejection: resend the kept 0-RTT writes as 1-RTT.
int zqc_stream_write_buffed_data_to_packets(zqc_stream_t* s);
void zqc_stream_free_buffed_data(zqc_stream_t* s);

// ---- crypto streams ----
// Pending handshake bytes of one level, appended by the TLS callbacks.
struct zqc_hs_buffer_t {
  zqc_list_head_t list;
  uint8_t* data;
  size_t len;
};
int zqc_hs_buffer_append(zqc_list_head_t* list, const uint8_t* data, size_t len);
void zqc_hs_buffer_free_all(zqc_list_head_t* list);

zqc_stream_t* zqc_create_crypto_stream(zqc_stream_conn_t* sc, uint32_t level, void* user_data);
void zqc_destroy_crypto_stream(zqc_stream_conn_t* sc, zqc_stream_t* s);
// Packetises every pending node as CRYPTO frames. 0 or negative.
int zqc_crypto_stream_send(zqc_stream_t* s, zqc_list_head_t* pending, uint32_t pkt_type);
// Received CRYPTO data: kept out of order up to the level's cap beyond the
// read position; beyond it CRYPTO_BUFFER_EXCEEDED is recorded.
int zqc_crypto_stream_on_frame(zqc_stream_t* s, uint64_t offset, const uint8_t* data,
                               size_t len);
// Hands contiguous bytes to TLS. 0 or -636.
int zqc_read_crypto_stream(zqc_stream_t* s);
// Handshake state after reading / writing a level (the crypto streams'
// read and write notifications); writing sends the connection's pending
// handshake bytes of the level.
int zqc_crypto_stream_on_read(zqc_stream_t* s, void* user_data);
int zqc_crypto_stream_on_write(zqc_stream_t* s, void* user_data);
void zqc_process_crypto_write_streams(zqc_stream_conn_t* sc);
void zqc_process_crypto_read_streams(zqc_stream_conn_t* sc);

#endif  // VELA_QUIC_ZQC_STREAM_H_
