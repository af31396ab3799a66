// A QUIC connection of an engine: its settings with their defaults and
// normalisations, the connection record, its memory pool, error recording,
// statistics and accessors; creation, closing and destruction; the
// handshake side (TLS callbacks, transport parameters, completion, 0-RTT,
// key phase); and the entry points of the send and receive paths that the
// engine drives.
//
// The record embeds the views the lower layers work through: the header
// parsers' zqc_packet_conn_t, the stream layer's zqc_stream_conn_t, the
// datagram layer's zqc_dgram_conn_t and, per path, the send control's
// zqc_send_ctl_conn_t. The connection's state and flags are the ones the
// stream and datagram views point at; zqc_conn_sync_packet_view copies them
// into the parsers' view before a packet is parsed.
#ifndef VELA_QUIC_ZQC_CONN_H_
#define VELA_QUIC_ZQC_CONN_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cc.h"
#include "quic/zqc_cid.h"
#include "quic/zqc_config.h"
#include "quic/zqc_conn_defs.h"
#include "quic/zqc_datagram.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_packet_writer.h"
#include "quic/zqc_path.h"
#include "quic/zqc_send_queue.h"
#include "quic/zqc_stream.h"
#include "quic/zqc_timer.h"
#include "quic/zqc_tls.h"
#include "quic/zqc_tp.h"
#include "quic/zqc_util.h"

struct zqc_engine_t;

// Connection-level results besides those of the lower layers.
enum : int {
  ZQC_ECONN_NFOUND = -608,        // no connection for the cid
  ZQC_ECONN_CLOSING = -607,       // connection closing or later
  ZQC_ECREATE_CONN = -606,        // server could not create the connection
  ZQC_ESOCKET = -615,             // write_socket failed
  ZQC_ESTATELESS_RESET = -612,    // reset token matched a connection that refused it
  ZQC_EPROC_FRAME = -616,         // callback failure handed back to TLS
  ZQC_EGEN_CID = -632,            // connection id generation failed
  ZQC_EPKT_FILTER = -642,         // packet filter callback failed
  ZQC_EALPN_NOT_REG = -639,       // ALPN not registered (look-up)
  ZQC_EALPN_UNREG = -640,         // ALPN not registered (removal)
  ZQC_ETP_TYPE = -611,            // transport parameters from the wrong side
  ZQC_ETLS_CREATE = -603,         // TLS instance could not be created
  ZQC_ETLS_EARLY_TP = -704,       // early parameters on a server
};

// Further QUIC transport errors recorded by the connection (RFC 9000 §20).
enum : uint64_t {
  ZQC_TRA_CONNECTION_REFUSED = 0x2,
  ZQC_TRA_PROTOCOL_DATAGRAM = 0xe,  // datagram size lowered below the remembered one
  ZQC_CONN_ERR_STATELESS_RESET = 641,
};

// ---------------------------------------------------------------------------
// Settings.

enum zqc_conn_type_t : uint32_t { ZQC_CONN_TYPE_CLIENT = 0, ZQC_CONN_TYPE_SERVER = 1 };

inline constexpr uint64_t ZQC_CONN_INITIAL_IDLE_TIMEOUT_MS = 10000;
inline constexpr uint64_t ZQC_CONN_IDLE_TIMEOUT_MS = 120000;
inline constexpr uint32_t ZQC_CONN_MAX_ACK_DELAY_MS = 25;
// The shortest ACK delay a peer may ask of us (min_ack_delay, µs).
inline constexpr uint64_t ZQC_CONN_MIN_ACK_DELAY_US = 1000;
// Most ack-eliciting packets we let the peer leave unacknowledged.
inline constexpr uint64_t ZQC_CONN_ACK_FREQ_MAX_THRESHOLD = 9;
inline constexpr uint32_t ZQC_CONN_ANTI_AMPLIFICATION = 3;
inline constexpr uint64_t ZQC_CONN_PING_INTERVAL_US = 15000000;
inline constexpr uint32_t ZQC_CONN_MIN_STREAM_WINDOW = 63000;
inline constexpr uint64_t ZQC_CONN_PMTUD_INTERVAL_US = 500000;
inline constexpr uint64_t ZQC_CONN_DGRAM_PROBE_MIN_US = 30000;
inline constexpr size_t ZQC_CONN_ENC_BUF_SIZE = 1452;
inline constexpr uint64_t ZQC_CONN_MAX_CRYPTO_DATA_TOTAL = 10485760;
inline constexpr uint32_t ZQC_CONN_MAX_CONN_CLOSE = 3;
inline constexpr size_t ZQC_CONN_ADDR_TEXT_LEN = 142;
inline constexpr size_t ZQC_CONN_MAX_UNDECRYPT_PACKETS = 100;
inline constexpr size_t ZQC_CONN_MAX_0RTT_BEFORE_DCID_OK = 11;

struct zqc_conn_settings_t {
  uint32_t pacing_on;
  uint32_t ping_on;  // client: PING every 15 s
  const zqc_cc_ops_t* cong_ctrl_callback;  // null: CUBIC
  zqc_cc_settings_t cc_params;
  uint32_t cwnd_cap;
  uint64_t sndq_packets_used_max;  // 0: 18000
  uint64_t linger_on;
  uint64_t linger_timeout;  // µs; 0: 3 × the largest PTO
  uint32_t proto_version;   // client: 1 QUIC v1, 2 draft-29
  uint64_t init_idle_time_out;  // ms, server before the handshake is done
  uint64_t idle_time_out;       // ms, the local max_idle_timeout
  uint32_t spurious_loss_detect_on;
  uint32_t anti_amplification_limit;
  uint64_t reserved0;
  uint64_t max_pkt_out_size;  // packet size
  uint16_t max_datagram_frame_size;
  uint64_t enable_multipath;
  uint32_t multipath_version;
  uint64_t reserved1;
  uint32_t mp_enable_reinjection;  // reinjection flags
  double reinj_flexible_deadline_srtt_factor;
  uint64_t reinj_hard_deadline;
  uint64_t reinj_deadline_lower_bound;
  // Server: an Initial without a valid token is answered with a Retry and
  // no state (the reserved switch of the settings record).
  uint8_t stateless_retry;
  uint8_t mp_ping_on;
  zqc_path_scheduler_ops_t scheduler_callback;
  zqc_scheduler_params_t scheduler_params;
  zqc_reinject_ops_t reinj_ctl_callback;
  uint64_t reserved_interval;
  uint32_t max_ack_delay;  // ms
  uint32_t ack_frequency;
  uint64_t loss_packet_threshold;
  double pto_backoff_base;
  uint8_t mp_schedule_choice;
  uint8_t datagram_redundancy_on;  // datagram retransmission switch
  uint64_t datagram_probe_interval;  // µs
  uint8_t enable_pmtud;
  uint64_t pmtud_probing_interval;  // µs
  uint8_t marking_reinjection;
  uint64_t recv_rate_bytes_per_sec;
  uint8_t enable_stream_rate_limit;
  uint32_t init_recv_window;  // minimum stream window
  uint8_t is_small_conn;
};

// The server default record (type 0 default, 1 low delay).
zqc_conn_settings_t zqc_conn_get_settings_template(int type);
// Replaces the process-wide server default (used for server connections).
void zqc_server_set_conn_settings(const zqc_conn_settings_t* settings);
// The process-wide server default as it stands.
zqc_conn_settings_t zqc_server_get_conn_settings();
// Restores the built-in server default (tests).
void zqc_server_reset_conn_settings();
// The normalisations applied when a connection copies its settings.
void zqc_conn_settings_normalize(zqc_conn_settings_t* s);

// ---------------------------------------------------------------------------
// Memory pool: bump allocation, 16-byte aligned, from blocks of a fixed size;
// requests of a block's usable room or more (capped at 4096) are allocated
// apart. Everything goes with the pool.
struct zqc_conn_pool_large_t {
  zqc_conn_pool_large_t* next;
  void* alloc;
};

struct zqc_conn_pool_block_t {
  uint8_t* last;  // free pointer
  uint8_t* end;
  zqc_conn_pool_block_t* next;
  uint32_t failed;
  zqc_conn_pool_large_t* large;  // used in the first block only
};

struct zqc_conn_pool_t {
  zqc_conn_pool_block_t* first;
  zqc_conn_pool_block_t* current;  // first block still tried
  size_t block_size;
  size_t max;  // large threshold
};

zqc_conn_pool_t* zqc_conn_pool_create(size_t block_size);
void zqc_conn_pool_destroy(zqc_conn_pool_t* pool);
// Zeroed memory, or null.
void* zqc_conn_pool_calloc(zqc_conn_pool_t* pool, size_t size);
size_t zqc_conn_pool_usable(const zqc_conn_pool_t* pool);

// ---------------------------------------------------------------------------
// Records kept by the connection.

// A received packet whose keys are not available yet.
struct zqc_undecrypt_packet_t {
  zqc_list_head_t list;
  zqc_packet_in_t packet_in;
  uint8_t* buf;  // copy of the packet bytes (up to 1500)
  size_t buf_len;
  uint64_t recv_time;
};

// Outstanding application PINGs sent on several paths; ping_acked fires once.
struct zqc_ping_record_t {
  zqc_list_head_t list;
  uint32_t ref_cnt;
  uint32_t notified;
  void* ping_user_data;
};

// Key-phase bookkeeping of a key update.
struct zqc_key_update_ctx_t {
  uint32_t cur_out_key_phase;
  uint32_t next_in_key_phase;
  uint64_t key_update_cnt;
  uint64_t first_sent_pktno;   // first packet number of the new phase
  uint64_t first_recv_pktno;
  uint64_t enc_pkt_cnt;        // packets sent in the phase
  uint64_t old_keys_until;     // time until which the old keys are kept (µs)
  // Start a key update after this many 1-RTT packets of a phase; 0 never.
  uint64_t pkt_threshold;
};

struct zqc_recv_ring_entry_t {
  uint32_t pkt_type;
  int32_t ret;
  uint32_t frame_types;
  uint64_t pkt_num;
  uint64_t size;
  uint64_t time_ms;  // since creation
};

struct zqc_sent_ring_entry_t {
  uint32_t pkt_type;
  uint32_t size;
  uint32_t frame_types;
  uint64_t pkt_num;
  uint64_t time_ms;
};

inline constexpr size_t ZQC_CONN_RING_SIZE = 3;

// ---------------------------------------------------------------------------
// The connection record.
struct zqc_conn_t {
  zqc_conn_settings_t conn_settings;
  zqc_engine_t* engine;

  uint32_t version;  // zqc_version_index_t; 0 on a server before the first Initial
  zqc_cid_t original_dcid;
  zqc_cid_t initial_scid;
  zqc_cid_set_t dcid_set;  // current destination cid and the peer's cids
  zqc_cid_set_t scid_set;  // current source cid and ours

  uint8_t peer_addr[ZQC_MAX_ADDR_LEN];
  socklen_t peer_addrlen;
  uint8_t local_addr[ZQC_MAX_ADDR_LEN];
  socklen_t local_addrlen;
  char addr_str[ZQC_CONN_ADDR_TEXT_LEN + 2];
  size_t addr_str_len;

  // The token of our Initial packets (client) or of the peer's (server).
  // It is the header parsers' storage, so a token a Retry brings is the
  // connection's at once.
  uint8_t (&conn_token)[ZQC_MAX_TOKEN_LEN] = pkt_conn.token;
  uint32_t& conn_token_len = pkt_conn.token_len;
  // Server after a Retry: the cid the Retry gave the client
  // (retry_source_connection_id).
  zqc_cid_t retry_scid;
  zqc_cid_t retry_odcid;  // the client's first destination cid
  uint8_t retry_scid_present;

  uint8_t* enc_pkt;  // encryption buffer
  size_t enc_pkt_cap;
  size_t enc_pkt_len;
  uint32_t conn_close_count;  // CONNECTION_CLOSE packets written
  uint32_t packet_need_process_count;  // datagrams of the current tick

  uint32_t conn_state;  // zqc_conn_state_t
  zqc_conn_pool_t* conn_pool;
  zqc_tls_conn_t* tls;

  // Streams, crypto streams, flow control and pending handshake bytes.
  zqc_stream_conn_t stream_conn;
  uint64_t crypto_data_total_len;  // handshake bytes received from TLS

  zqc_transport_params_t local_settings;
  zqc_transport_params_t remote_settings;
  // Remembered parameters applied for 0-RTT (max_datagram_frame_size check).
  uint64_t remembered_max_datagram_frame_size;

  // ACK frequency extension: the peer's newest request of our ACKs (in force
  // once peer_ack_freq_set), and what we asked of the peer's.
  zqc_ack_frequency_t peer_ack_freq;
  bool peer_ack_freq_set;
  uint64_t ack_freq_next_seq;
  uint64_t ack_freq_asked;  // threshold of our last request (0: none sent)
  bool ack_freq_asked_short;  // and it asked a quarter RTT, not the peer's max_ack_delay
  uint64_t ack_freq_sent_time;

  uint64_t ack_flag;  // bit path id × 3 + packet number space
  uint64_t conn_flag;
  uint32_t conn_type;  // zqc_conn_type_t

  zqc_transport_callbacks_t transport_cbs;
  void* user_data;  // transport user data
  zqc_app_proto_callbacks_t app_proto_cbs;
  void* proto_data;
  void* dgram_data;

  zqc_list_head_t undecrypt_packet_in[ZQC_ENC_LEV_MAX];
  uint32_t undecrypt_count[ZQC_ENC_LEV_MAX];

  zqc_logger_t log;
  zqc_send_queue_t* conn_send_queue;
  zqc_timer_manager_t conn_timer_manager;

  uint64_t last_tick_time;
  uint64_t next_tick_time;  // next wake-up
  uint64_t conn_create_time;
  uint64_t handshake_complete_time;  // TLS
  uint64_t first_data_send_time;
  uint64_t conn_close_recv_time;
  uint64_t conn_close_send_time;
  uint64_t conn_last_send_time;
  uint64_t conn_last_recv_time;
  uint64_t conn_hsk_recv_time;  // first Handshake packet

  int64_t wakeup_pq_index;  // -1 when not queued
  uint64_t conn_err;  // 0 none
  const char* conn_close_msg;

  // Paths.
  uint32_t enable_multipath;  // multipath in use
  zqc_path_t* conn_initial_path;
  zqc_list_head_t conn_paths_list;
  uint32_t create_path_count;
  uint32_t validated_path_count;
  uint32_t active_path_count;
  uint64_t recv_new_path_id;  // server: path a PATH_CHALLENGE created (RECV_NEW_PATH)
  void* scheduler;  // scheduler state
  void* reinj_ctl;  // reinjection state
  uint64_t rebind_count, rebind_valid;

  zqc_key_update_ctx_t key_update_ctx;
  uint32_t key_discarded;  // bit 0 Initial, bit 1 Handshake keys and space discarded

  ssize_t (*pkt_filter_cb)(const uint8_t* data, size_t len, const struct sockaddr* peer,
                           socklen_t peer_len, void* user_data);
  void* pkt_filter_cb_user_data;

  // Datagrams: MSS, 0-RTT copies and the probe buffer.
  zqc_dgram_conn_t dgram_conn;

  // Path-MTU discovery.
  uint64_t probing_pkt_out_size;
  uint64_t max_pkt_out_size;
  uint32_t probing_cnt;

  zqc_list_head_t ping_records;  // zqc_ping_record_t

  // Views of the lower layers.
  zqc_packet_conn_t pkt_conn;
  zqc_pw_conn_t pw_conn;  // the packet writer's

  // Statistics.
  zqc_recv_ring_entry_t recv_ring[ZQC_CONN_RING_SIZE];
  uint32_t recv_ring_index;
  zqc_sent_ring_entry_t sent_ring[ZQC_CONN_RING_SIZE];
  uint32_t sent_ring_index;
  uint64_t rcv_pkt_cnt;
  uint64_t rcv_dgram_cnt;
  uint64_t snd_pkt_cnt;
  uint64_t cong_blocked_cnt;
};

// ---------------------------------------------------------------------------
// Statistics.
struct zqc_path_metrics_t {
  int64_t path_id;
  int64_t path_pkt_recv_count;
  int64_t path_pkt_send_count;
};

inline constexpr size_t ZQC_STATS_TEXT_LEN = 400;
inline constexpr size_t ZQC_STATS_ALPN_LEN = 256;

struct zqc_conn_stats_t {
  uint32_t send_count;
  uint32_t lost_count;
  uint32_t tlp_count;
  uint32_t spurious_loss_count;
  uint32_t recv_count;
  uint64_t bytes_sent;
  uint64_t bytes_recv;
  uint64_t srtt;
  uint64_t min_rtt;
  uint64_t latest_rtt;
  uint64_t inflight_bytes;
  int early_data_state;  // 0 none, 1 accepted, 2 rejected
  uint64_t conn_err;
  int enable_multipath;
  // More than one path created: 1 when at least two were validated, else 2.
  int mp_state;
  int spurious_loss_detect_on;
  zqc_path_metrics_t paths_info[ZQC_MAX_PATHS];
  char conn_info[ZQC_STATS_TEXT_LEN + 1];
  char alpn[ZQC_STATS_ALPN_LEN + 1];
};

zqc_conn_stats_t zqc_conn_get_stats(zqc_engine_t* engine, const zqc_cid_t* cid);
uint64_t zqc_conn_get_lastest_rtt(zqc_engine_t* engine, const zqc_cid_t* cid);
// Statistics text of at most 400 characters. Length written.
size_t zqc_conn_info_print(zqc_conn_t* conn, char* buf, size_t size);

// ---------------------------------------------------------------------------
// Errors, accessors and small computations.

// Records the connection's first error (later ones are ignored): code, the
// close message "local error" unless one is set, flags ERROR and
// CLOSING_NOTIFY. Always 0.
int zqc_conn_close_with_error(zqc_conn_t* conn, uint64_t code);
void zqc_conn_set_error(zqc_conn_t* conn, uint64_t code, const char* msg);
// Takes over an error that a lower layer recorded in its view.
void zqc_conn_collect_view_errors(zqc_conn_t* conn);
// Copies state, flags and version into the header parsers' view.
void zqc_conn_sync_packet_view(zqc_conn_t* conn);
// Copies the parsers' view back (flags and token they set).
void zqc_conn_sync_from_packet_view(zqc_conn_t* conn);

const char* zqc_conn_addr_str(zqc_conn_t* conn);
const char* zqc_conn_flag_2_str(uint64_t flags, char* buf, size_t size);

void zqc_conn_set_transport_user_data(zqc_conn_t* conn, void* user_data);
void* zqc_conn_get_transport_user_data(const zqc_conn_t* conn);
void zqc_conn_set_proto_data(zqc_conn_t* conn, void* proto_data);
void* zqc_conn_get_proto_data(const zqc_conn_t* conn);
// 0 with the length, or -600 when `size` is too small.
// The connection behind a callback's user data.
inline zqc_conn_t* zqc_conn_of(void* user) { return static_cast<zqc_conn_t*>(user); }

// Copies an address of `src_len` bytes into `addr` of `size` bytes.
int zqc_copy_addr(const uint8_t* src, socklen_t src_len, struct sockaddr* addr, socklen_t size,
                  socklen_t* len);
int zqc_conn_get_peer_addr(zqc_conn_t* conn, struct sockaddr* addr, socklen_t size,
                           socklen_t* len);
int zqc_conn_get_local_addr(zqc_conn_t* conn, struct sockaddr* addr, socklen_t size,
                            socklen_t* len);
uint64_t zqc_conn_get_errno(const zqc_conn_t* conn);
bool zqc_conn_is_ready_to_send_early_data(const zqc_conn_t* conn);
bool zqc_conn_is_handshake_done(const zqc_conn_t* conn);
bool zqc_conn_is_handshake_confirmed(const zqc_conn_t* conn);
// ACK frequency extension, sender side: once the handshake is confirmed and
// the peer advertised min_ack_delay, asks the peer to acknowledge about every
// quarter congestion window (every 2 to 10 packets) within a quarter RTT,
// gaps at once; a changed threshold is asked again, at most once per RTT.
void zqc_conn_update_ack_frequency(zqc_conn_t* conn, uint64_t now);
uint32_t zqc_conn_get_type(const zqc_conn_t* conn);
const zqc_cid_t* zqc_conn_get_scid(const zqc_conn_t* conn);
const zqc_cid_t* zqc_conn_get_dcid(const zqc_conn_t* conn);
// Smallest smoothed RTT over the active paths (optionally only those with
// status available); all ones when none.
uint64_t zqc_conn_get_min_srtt(zqc_conn_t* conn, bool available_only);
uint64_t zqc_conn_get_max_srtt(zqc_conn_t* conn);
uint32_t zqc_conn_available_paths(zqc_engine_t* engine, const zqc_cid_t* cid);
uint16_t zqc_conn_get_local_max_datagram_frame_size(const zqc_conn_t* conn);
uint16_t zqc_conn_get_remote_max_datagram_frame_size(const zqc_conn_t* conn);
void zqc_conn_set_local_max_datagram_frame_size(zqc_conn_t* conn, uint16_t size);
void zqc_conn_check_app_limited(zqc_conn_t* conn);

// Idle timeout (ms) that applies now: the initial one on a server before
// the handshake is done, else the smaller of both sides' max_idle_timeout.
uint64_t zqc_conn_get_idle_timeout(const zqc_conn_t* conn);
// Largest PTO (µs) over the active paths.
uint64_t zqc_conn_get_max_pto(zqc_conn_t* conn);
// Earliest armed time over the connection's timers and its active paths', 0
// when none.
uint64_t zqc_conn_next_wakeup_time(zqc_conn_t* conn);
// Fires what is due on the connection and on every path up to closing.
void zqc_timer_expire(zqc_conn_t* conn, uint64_t now);
// The handshake, stream, ACK, cid, PING and probing steps of a connection
// run (engine). 0 or negative.
int zqc_conn_run_data_steps(zqc_conn_t* conn);

// ---------------------------------------------------------------------------
// Lifecycle (zqc_conn.cc, zqc_conn_lifecycle.cc).

zqc_conn_t* zqc_conn_create(zqc_engine_t* engine, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                            const zqc_conn_settings_t* settings, void* user_data, int type);
void zqc_conn_destroy(zqc_conn_t* conn);

// Client: the new connection's source cid (the embedder's handle) or null.
const zqc_cid_t* zqc_connect(zqc_engine_t* engine, const zqc_conn_settings_t* settings,
                             const uint8_t* token, uint32_t token_len, const char* server_host,
                             int no_crypto_flag, const zqc_tls_conn_config_t* conn_ssl_config,
                             const struct sockaddr* peer_addr, socklen_t peer_addrlen,
                             const char* alpn, void* user_data);
zqc_conn_t* zqc_conn_server_create(zqc_engine_t* engine, const struct sockaddr* local_addr,
                                   socklen_t local_addrlen, const struct sockaddr* peer_addr,
                                   socklen_t peer_addrlen, const zqc_cid_t* dcid,
                                   const zqc_cid_t* scid, const zqc_conn_settings_t* settings,
                                   void* user_data);

// 0, -608 for an unknown cid, or the immediate-close error.
int zqc_conn_close(zqc_engine_t* engine, const zqc_cid_t* cid);
int zqc_conn_immediate_close(zqc_conn_t* conn);
// Enters closing: draining timer, pending packets dropped, ACK and loss
// timers off.
void zqc_conn_closing(zqc_conn_t* conn);
void zqc_conn_closing_notify(zqc_conn_t* conn);
// 0 (accepted or ignored) or 1 (no cid of the connection has this token).
int zqc_conn_handle_stateless_reset(zqc_conn_t* conn, const uint8_t* token);

int zqc_generate_cid(zqc_engine_t* engine, const zqc_cid_t* ori_cid, zqc_cid_t* cid,
                     uint64_t seq);
int zqc_conn_update_scid(zqc_conn_t* conn, const zqc_cid_t* scid);
int zqc_conn_set_cid_retired_ts(zqc_conn_t* conn, zqc_cid_inner_t* inner);

// Address-validation tokens (RFC 9000 §8.1.3). Length written or negative.
int zqc_conn_gen_token(zqc_conn_t* conn, uint8_t* token, size_t cap);
int zqc_conn_check_token(zqc_conn_t* conn, const uint8_t* token, size_t len);

// ---------------------------------------------------------------------------
// Handshake (zqc_conn_handshake.cc).

// The TLS callback table every connection of an engine uses.
const zqc_tls_callbacks_t* zqc_conn_tls_callbacks();

int zqc_conn_get_local_transport_params(zqc_conn_t* conn, zqc_transport_params_t* params);
int zqc_conn_encode_local_tp(zqc_conn_t* conn, uint8_t* buf, size_t cap, size_t* out_len);
// `type` 0: from a ClientHello (server only), 1: from EncryptedExtensions
// (client only). 0 or -611.
int zqc_conn_set_remote_transport_params(zqc_conn_t* conn, const zqc_transport_params_t* params,
                                         int type);
int zqc_conn_set_early_remote_transport_params(zqc_conn_t* conn,
                                               const zqc_transport_params_t* params);
int zqc_conn_create_server_tls(zqc_conn_t* conn);
int zqc_client_create_tls(zqc_conn_t* conn, const zqc_tls_conn_config_t* cfg,
                          const char* hostname, int no_crypto_flag, const char* alpn);
int zqc_conn_client_on_alpn(zqc_conn_t* conn, const char* alpn, size_t len);
int zqc_conn_server_on_alpn(zqc_conn_t* conn, const char* alpn, size_t len);
int zqc_conn_check_handshake_complete(zqc_conn_t* conn);
int zqc_conn_handshake_complete(zqc_conn_t* conn);
void zqc_conn_handshake_confirmed(zqc_conn_t* conn);
void zqc_conn_check_tx_key(zqc_conn_t* conn);
int zqc_conn_confirm_key_update(zqc_conn_t* conn);
void zqc_conn_early_data_reject(zqc_conn_t* conn);
void zqc_conn_early_data_accept(zqc_conn_t* conn);
int zqc_conn_resend_0rtt_datagram(zqc_conn_t* conn);
// Initial and Handshake keys, packets and space go away together (RFC 9001
// §4.9).
void zqc_conn_discard_initial(zqc_conn_t* conn);
void zqc_conn_discard_handshake(zqc_conn_t* conn);

// ---------------------------------------------------------------------------
// Send path (zqc_conn_send.cc).

// Schedules the queued packets onto paths and runs the send passes (PTO
// probe, lost, high priority, send; batches when the engine sends in
// batches; the reinjection pass when its flags ask for it).
void zqc_conn_transmit_pkts(zqc_conn_t* conn);
int zqc_conn_schedule(zqc_conn_t* conn);
int zqc_conn_continue_send(zqc_engine_t* engine, const zqc_cid_t* cid);
int zqc_conn_continue_send_by_conn(zqc_conn_t* conn);
ssize_t zqc_send(zqc_conn_t* conn, zqc_path_t* path, const uint8_t* data, size_t len);
int zqc_conn_send_ping(zqc_engine_t* engine, const zqc_cid_t* cid, void* ping_user_data);
int zqc_conn_send_ping_internal(zqc_conn_t* conn, void* ping_user_data, bool notify);
int zqc_conn_send_version_negotiation(zqc_conn_t* conn);
int zqc_conn_send_retry(zqc_conn_t* conn, const uint8_t* token, size_t len);
int zqc_conn_on_recv_retry(zqc_conn_t* conn, const zqc_cid_t* retry_scid);
int zqc_conn_send_path_challenge(zqc_conn_t* conn, zqc_path_t* path);
int zqc_conn_try_add_new_conn_id(zqc_conn_t* conn, uint64_t retire_prior_to);
int zqc_conn_ptmud_probing(zqc_conn_t* conn);
// After a PMTU probe was acknowledged or a path abandoned: the smallest
// confirmed probe size over the open paths becomes the packet size when it
// is larger, and the search goes on up to that path's bound.
void zqc_conn_pmtud_probe_acked(zqc_conn_t* conn);
uint64_t zqc_conn_get_unscheduled_bytes(zqc_conn_t* conn);
int zqc_conn_write_buffed_1rtt_packets(zqc_conn_t* conn);
// Server: the version of the first Initial. 0 or -614.
int zqc_conn_version_check(zqc_conn_t* conn, uint32_t version);
// Loss-detection expiry: probes of a path in a packet number space.
void zqc_path_send_one_or_two_ack_elicit_pkts(zqc_path_t* path, uint32_t pns);
int zqc_conn_gen_ping(zqc_conn_t* conn, uint32_t pns);
void zqc_conn_set_pkt_filter_callback(zqc_conn_t* conn,
                                      ssize_t (*cb)(const uint8_t*, size_t,
                                                    const struct sockaddr*, socklen_t, void*),
                                      void* user_data);
void zqc_conn_unset_pkt_filter_callback(zqc_conn_t* conn);

// Installs the data path's hooks in the lower layers' views (stream and
// datagram frame writers, send-control notifications, header-parser
// hooks). Called by zqc_conn_create once the views hold their values.
void zqc_conn_init_data_path(zqc_conn_t* conn);
void zqc_path_init_send_ctl_conn(zqc_conn_t* conn, zqc_path_t* path);

// ---------------------------------------------------------------------------
// Receive path (zqc_conn_recv.cc).

// One received datagram (coalesced packets). 0 or negative.
int zqc_conn_process_packet(zqc_conn_t* conn, const uint8_t* packet, size_t size,
                            uint64_t recv_time);
int zqc_conn_buff_undecrypt_packet_in(zqc_packet_in_t* packet_in, zqc_conn_t* conn,
                                      uint32_t level);
int zqc_conn_process_undecrypt_packet_in(zqc_conn_t* conn, uint32_t level);
// Frees the packets kept for `level`'s keys (every level's for the second).
void zqc_conn_free_undecrypt_level(zqc_conn_t* conn, uint32_t level);
void zqc_conn_free_undecrypt_packets(zqc_conn_t* conn);
void zqc_conn_process_packet_recved_path(zqc_conn_t* conn, const zqc_cid_t* scid, size_t size,
                                         uint64_t recv_time);
int zqc_conn_check_dcid(zqc_conn_t* conn, const zqc_cid_t* dcid);
void zqc_conn_addr_validated(zqc_conn_t* conn);

#endif  // VELA_QUIC_ZQC_CONN_H_
