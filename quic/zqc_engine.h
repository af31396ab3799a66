// The engine: entry object of the QUIC library. One engine serves as a
// server or as a client. It owns the configuration and callbacks, the tables
// mapping connection ids and stateless-reset tokens to connections, the two
// queues that decide which connections run (active, by last tick; wake-up,
// by next timer), the TLS context, the logger and a random generator.
//
// Everything is driven from outside: the embedder hands each received UDP
// datagram to zqc_engine_packet_process, calls zqc_engine_finish_recv after
// a batch, and calls zqc_engine_main_logic whenever the single timer it
// armed through timer_update fires.
#ifndef VELA_QUIC_ZQC_ENGINE_H_
#define VELA_QUIC_ZQC_ENGINE_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/zqc_config.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_pacing.h"
#include "quic/zqc_tls.h"
#include "quic/zqc_util.h"

inline constexpr size_t ZQC_RESET_CNT_TABLE_SIZE = 16384;
inline constexpr uint64_t ZQC_RESET_CNT_WINDOW_US = 5000000;
inline constexpr size_t ZQC_MAX_ALPN_LEN = 255;
inline constexpr size_t ZQC_TOKEN_KEY_LEN = 32;

enum : uint32_t {
  ZQC_ENG_FLAG_RUNNING = 1u << 0,
  ZQC_ENG_FLAG_NO_DESTROY = 1u << 1,  // main logic entered from the receive path
};

struct zqc_alpn_registration_t {
  zqc_list_head_t head;
  char* alpn;  // owned, NUL-terminated
  size_t alpn_len;
  zqc_app_proto_callbacks_t ap_cbs;
};

// Min-heap of connections keyed by their next wake-up time; every
// connection knows its index so it can be moved or removed.
struct zqc_wakeup_pq_t {
  zqc_pq_elem_t* elems;
  size_t count;
  size_t capacity;
};

struct zqc_engine_t {
  uint32_t eng_type;  // zqc_engine_type_t
  zqc_engine_callbacks_t eng_callback;
  uint32_t eng_flag;
  zqc_config_t* config;

  zqc_str_hash_table_t* conns_hash;        // by source cid
  zqc_str_hash_table_t* conns_hash_dcid;   // by destination cid
  zqc_str_hash_table_t* conns_hash_sr_token;  // by stateless-reset token
  zqc_pq_t* conns_active_pq;
  zqc_wakeup_pq_t* conns_wait_wakeup_pq;

  uint8_t reset_sent_cnt[ZQC_RESET_CNT_TABLE_SIZE];
  uint64_t reset_sent_cnt_cleared;

  zqc_tls_engine_ctx_t* tls_ctx;
  zqc_logger_t* log;
  zqc_random_gen_t* rand_generator;
  void* user_data;
  zqc_transport_callbacks_t transport_cbs;
  zqc_list_head_t alpn_reg_list;

  // Key of the address-validation tokens this engine issues.
  uint8_t token_key[ZQC_TOKEN_KEY_LEN];
};

void zqc_engine_set_log_level(zqc_engine_t* engine, uint32_t level);
int zqc_engine_set_config(zqc_engine_t* engine, const zqc_config_t* config);

// Null on any failure (batch_send without write_socket_mmsg, allocation,
// TLS context, missing TLS configuration).
zqc_engine_t* zqc_engine_create(int engine_type, const zqc_config_t* config,
                                const zqc_tls_config_t* ssl_config,
                                const zqc_engine_callbacks_t* engine_callback,
                                const zqc_transport_callbacks_t* transport_cbs,
                                void* user_data);
void zqc_engine_destroy(zqc_engine_t* engine);

// 0, -611 (null, empty or 256 bytes and more) or -603; an ALPN already
// registered gets the new callbacks.
int zqc_engine_register_alpn(zqc_engine_t* engine, const char* alpn, size_t alpn_len,
                             const zqc_app_proto_callbacks_t* ap_cbs);
int zqc_engine_add_alpn(zqc_engine_t* engine, const char* alpn, size_t alpn_len,
                        const zqc_app_proto_callbacks_t* ap_cbs);
// 0, -640 (not registered) or the TLS layer's result.
int zqc_engine_unregister_alpn(zqc_engine_t* engine, const char* alpn, size_t alpn_len);
// 0, -611 (null or empty) or -639 (not registered).
int zqc_engine_get_alpn_callbacks(zqc_engine_t* engine, const char* alpn, size_t alpn_len,
                                  zqc_app_proto_callbacks_t* out);

int zqc_engine_packet_process(zqc_engine_t* engine, const uint8_t* packet, size_t packet_size,
                              const struct sockaddr* local_addr, socklen_t local_addrlen,
                              const struct sockaddr* peer_addr, socklen_t peer_addrlen,
                              uint64_t recv_time, void* user_data);
void zqc_engine_finish_recv(zqc_engine_t* engine);
void zqc_engine_main_logic(zqc_engine_t* engine);
// Main logic with connection destruction deferred to the next run.
void zqc_engine_main_logic_internal(zqc_engine_t* engine);
void zqc_engine_wakeup_once(zqc_engine_t* engine);

// 's' searches the source-cid table, any other value the destination-cid
// table.
zqc_conn_t* zqc_engine_find_conn(zqc_engine_t* engine, const zqc_cid_t* cid, char type);
zqc_conn_t* zqc_engine_find_conn_by_scid(zqc_engine_t* engine, const zqc_cid_t* cid);
bool zqc_engine_is_batch_send(const zqc_engine_t* engine);

// Table maintenance used by the connection code. 0 or -603.
int zqc_insert_conns_hash(zqc_str_hash_table_t* table, zqc_conn_t* conn, const uint8_t* key,
                          size_t len);
int zqc_remove_conns_hash(zqc_str_hash_table_t* table, zqc_conn_t* conn, const uint8_t* key,
                          size_t len);
// Puts the connection in the active queue unless it is TICKING. 0 or -603.
int zqc_engine_push_active(zqc_engine_t* engine, zqc_conn_t* conn);
// Wake-up queue: insert or move, and removal.
int zqc_engine_wakeup_pq_set(zqc_engine_t* engine, zqc_conn_t* conn, uint64_t time);
void zqc_engine_wakeup_pq_remove(zqc_engine_t* engine, zqc_conn_t* conn);

// One connection's run inside main logic (timers, closing, handshake and
// stream passes, ACKs, new cids, PING, version negotiation, PMTU probes).
void zqc_engine_process_conn(zqc_conn_t* conn, uint64_t now);

// Stateless reset: recognition of a received one (0 accepted for a known
// connection, -612 the connection refused it, 1 no match, or the parse
// error), the per-peer rate limit (0 or -1) and the sending of one.
int zqc_engine_handle_stateless_reset(zqc_engine_t* engine, const uint8_t* buf, size_t size,
                                      zqc_conn_t** conn_out);
int zqc_engine_schedule_reset(zqc_engine_t* engine, const struct sockaddr* peer_addr,
                              socklen_t peer_addrlen, uint64_t now);
int zqc_engine_send_reset(zqc_engine_t* engine, const zqc_cid_t* dcid,
                          const struct sockaddr* peer_addr, socklen_t peer_addrlen,
                          const struct sockaddr* local_addr, socklen_t local_addrlen,
                          size_t received_size, void* user_data);

// Retry tokens: the client's address, an expiry and the original
// destination cid under the engine's token key. Length written, or
// negative; the check gives 0 and the original cid, or -1.
int zqc_engine_gen_retry_token(zqc_engine_t* engine, const struct sockaddr* peer,
                               socklen_t peer_len, const zqc_cid_t* odcid, uint8_t* out,
                               size_t cap);
int zqc_engine_check_retry_token(zqc_engine_t* engine, const uint8_t* token, size_t len,
                                 const struct sockaddr* peer, socklen_t peer_len,
                                 zqc_cid_t* odcid);
// Server without state: a Retry with a token to the sender of an Initial.
int zqc_engine_send_retry(zqc_engine_t* engine, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                          const uint8_t* packet, const struct sockaddr* peer_addr,
                          socklen_t peer_addrlen, void* user_data);
// Server: creation with the original destination cid a Retry token carried.
zqc_conn_t* zqc_conn_server_create_retried(zqc_engine_t* engine, const struct sockaddr* local_addr,
                                           socklen_t local_addrlen,
                                           const struct sockaddr* peer_addr,
                                           socklen_t peer_addrlen, const zqc_cid_t* dcid,
                                           const zqc_cid_t* scid, const zqc_cid_t* odcid,
                                           const zqc_conn_settings_t* settings, void* user_data);

// Hash of a peer address for the reset-rate table (MurmurHash2, seed 0).
uint32_t zqc_murmur_hash2(const uint8_t* data, size_t len);

#endif  // VELA_QUIC_ZQC_ENGINE_H_
