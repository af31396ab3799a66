// Engine configuration and the callback records through which the embedding
// code serves and drives a QUIC engine.
//
// zqc_engine_get_default_config(&cfg, 1) gives the client defaults; the
// engine copies the configuration and the engine and transport callbacks when
// it is created; each connection copies the transport callbacks and takes the
// application-protocol callbacks registered for its ALPN.
#ifndef VELA_QUIC_ZQC_CONFIG_H_
#define VELA_QUIC_ZQC_CONFIG_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"

struct zqc_engine_t;
struct zqc_conn_t;
struct zqc_stream_t;

inline constexpr uint32_t ZQC_VERSION_V1 = 0x00000001u;
inline constexpr uint32_t ZQC_VERSION_DRAFT29 = 0xff00001du;
inline constexpr size_t ZQC_MAX_SUPPORT_VERSIONS = 64;
inline constexpr size_t ZQC_RESET_TOKEN_KEY_MAX = 256;

enum zqc_engine_type_t : int { ZQC_ENGINE_SERVER = 0, ZQC_ENGINE_CLIENT = 1 };

struct zqc_config_t {
  uint32_t log_level;
  uint64_t log_events;
  uint64_t log_timestamp;
  uint64_t log_level_name;
  uint64_t conn_pool_size;
  uint64_t streams_hash_buckets;
  uint64_t conns_hash_buckets;
  uint64_t active_queue_capacity;
  uint64_t wakeup_queue_capacity;
  uint32_t support_versions[ZQC_MAX_SUPPORT_VERSIONS];
  uint32_t support_version_count;
  uint8_t cid_len;
  uint8_t always_new_cid;
  uint8_t reset_token_key[ZQC_RESET_TOKEN_KEY_MAX];
  uint64_t reset_token_key_len;
  uint32_t batch_send;
  uint8_t reserved_flag;
};

// Engine callbacks (any may be null).
struct zqc_engine_callbacks_t {
  // Arm or re-arm the embedder's single engine timer; on expiry it calls
  // zqc_engine_main_logic. 0: due now, to be run as soon as the embedder's
  // loop can.
  void (*timer_update)(uint64_t wake_after_us, void* user_data);
  void (*log_write)(uint32_t level, const char* text, size_t len, void* user_data);
  // Lines of levels 0 (report) and 4 (stats) when set.
  void (*log_write_stats)(uint32_t level, const char* text, size_t len, void* user_data);
  // Writes the leading bytes of a new cid; returns their count (< 0 fails);
  // the remaining bytes are random.
  int (*cid_generate)(const zqc_cid_t* ori_cid, uint8_t* cid_buf,
                      size_t cid_len, void* user_data);
  void (*keylog_write)(const char* line, void* user_data);
  // Clock replacements (process-wide), microseconds.
  uint64_t (*realtime_now)();
  uint64_t (*monotonic_now)();
};

struct zqc_iovec_t {
  const void* base;
  size_t len;
};

// Transport callbacks, copied into every connection (slots in order).
struct zqc_transport_callbacks_t {
  int (*server_accept)(zqc_engine_t* engine, zqc_conn_t* conn,
                       const zqc_cid_t* scid, void* user_data);
  void (*server_reject)(zqc_engine_t* engine, zqc_conn_t* conn,
                        const zqc_cid_t* scid, void* user_data);
  ssize_t (*reset_send)(const uint8_t* pkt, size_t len,
                        const struct sockaddr* peer, socklen_t peer_len,
                        const struct sockaddr* local, socklen_t local_len,
                        void* user_data);
  // Bytes written, or -1 when the socket is broken.
  ssize_t (*write_socket)(const uint8_t* data, size_t len,
                          const struct sockaddr* peer, socklen_t peer_len,
                          void* conn_user_data);
  ssize_t (*write_socket_mmsg)(const zqc_iovec_t* msgs, unsigned count,
                               const struct sockaddr* peer, socklen_t peer_len,
                               void* conn_user_data);
  ssize_t (*write_socket_ex)(uint64_t path_id, const uint8_t* data, size_t len,
                             const struct sockaddr* peer, socklen_t peer_len,
                             void* conn_user_data);
  ssize_t (*write_socket_mmsg_ex)(uint64_t path_id, const zqc_iovec_t* msgs,
                                  unsigned count, const struct sockaddr* peer,
                                  socklen_t peer_len, void* conn_user_data);
  void (*cid_update_notify)(zqc_conn_t* conn, const zqc_cid_t* old_scid,
                            const zqc_cid_t* new_scid, void* user_data);
  void (*token_save)(const uint8_t* token, uint32_t len, void* user_data);
  void (*session_save)(const char* session, size_t len, void* user_data);
  void (*tp_save)(const char* text, size_t len, void* user_data);
  int (*cert_verify)(const uint8_t* certs[], const size_t cert_len[],
                     size_t count, void* user_data);
  void (*path_ready_notify)(const zqc_cid_t* scid, void* user_data);
  int (*path_created_notify)(zqc_conn_t* conn, const zqc_cid_t* scid,
                             uint64_t path_id, void* user_data);
  void (*path_closed_notify)(const zqc_cid_t* scid, uint64_t path_id,
                             void* user_data);
  void (*conn_closing_notify)(zqc_conn_t* conn, const zqc_cid_t* scid,
                              uint64_t err_code, void* user_data);
  void (*peer_addr_changed_notify)(zqc_conn_t* conn, void* user_data);
  void (*path_peer_addr_changed_notify)(zqc_conn_t* conn, uint64_t path_id,
                                        void* user_data);
  int (*server_cert)(const char* server_name, const char** chain,
                     const char** cert, const char** key, void* user_data);
};

struct zqc_conn_callbacks_t {
  int (*create_notify)(zqc_conn_t* conn, const zqc_cid_t* scid, void* user_data,
                       void* proto_data);
  int (*close_notify)(zqc_conn_t* conn, const zqc_cid_t* scid, void* user_data,
                      void* proto_data);
  void (*handshake_finished)(zqc_conn_t* conn, void* user_data, void* proto_data);
  void (*ping_acked)(zqc_conn_t* conn, const zqc_cid_t* scid,
                     void* ping_user_data, void* user_data, void* proto_data);
};

struct zqc_stream_callbacks_t {
  int (*stream_read_notify)(zqc_stream_t* stream, void* user_data);
  int (*stream_write_notify)(zqc_stream_t* stream, void* user_data);
  int (*stream_create_notify)(zqc_stream_t* stream, void* user_data);
  int (*stream_close_notify)(zqc_stream_t* stream, void* user_data);
  void (*stream_closing_notify)(zqc_stream_t* stream, uint64_t err_code,
                                void* user_data);
};

struct zqc_datagram_callbacks_t {
  void (*datagram_read_notify)(zqc_conn_t* conn, void* user_data,
                               const void* data, size_t len, uint64_t recv_time);
  void (*datagram_write_notify)(zqc_conn_t* conn, void* user_data);
  void (*datagram_acked_notify)(zqc_conn_t* conn, uint64_t dgram_id, void* user_data);
  // 1 asks the library to retransmit the lost datagram.
  int (*datagram_lost_notify)(zqc_conn_t* conn, uint64_t dgram_id, void* user_data);
  void (*datagram_mss_updated_notify)(zqc_conn_t* conn, size_t mss, void* user_data);
};

struct zqc_app_proto_callbacks_t {
  zqc_conn_callbacks_t conn_cbs;
  zqc_stream_callbacks_t stream_cbs;
  zqc_datagram_callbacks_t dgram_cbs;
};

// Copies the server (type 0) or client (other) defaults into `config`.
int zqc_engine_get_default_config(zqc_config_t* config, int type);

// Copies `src` into `dst`: the five sizes only where non-zero; a version
// count of 1..64 replaces the list (0 keeps it, above 64 returns -1 with the
// sizes already copied); a cid_len of 1..20 replaces (0 keeps, above 20
// returns -1); a reset-token key up to 256 bytes replaces (longer ignored);
// the remaining switches are copied as they are. 0 or -1.
int zqc_config_apply(zqc_config_t* dst, const zqc_config_t* src);

#endif  // VELA_QUIC_ZQC_CONFIG_H_
