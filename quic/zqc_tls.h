// TLS layer of the QUIC library: an engine-wide TLS context (one BoringSSL
// SSL_CTX reached through the shim in tls/) and a per-connection TLS record
// (one SSL object, the four per-level packet-protection records and the
// callbacks up to the connection). It feeds CRYPTO data into BoringSSL, hands
// its handshake output and secrets back, installs keys, offers and stores
// sessions, and checks the server's certificate.
//
// Certificate checks: a client always verifies the server against the
// configured CA bundle, or the system trust store when none is configured,
// and checks the host name. Only a chain that fails for lack of a local
// issuer (or, with verify bit 1, for being self-signed) is handed to the
// embedder's cert_verify, whose 0 accepts it; without cert_verify it is
// refused.
#ifndef VELA_QUIC_ZQC_TLS_H_
#define VELA_QUIC_ZQC_TLS_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"
#include "quic/zqc_crypto.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_util.h"

struct zqc_bssl_api;
struct zqc_bssl_ctx;
struct zqc_bssl_conn;

// Results of this layer.
enum : int {
  ZQC_ETLS_NO_ALPN = -640,        // ALPN not registered
  ZQC_ETLS_NOT_INIT = -704,       // protection of a level not initialised
  ZQC_ETLS_CREATE_CRYPTO = -730,  // protection record could not be created
  ZQC_ETLS_SSL = -732,            // BoringSSL call failed
  ZQC_ETLS_HANDSHAKE = -742,      // handshake step failed
  ZQC_ETLS_POST_HANDSHAKE = -743,  // post-handshake message failed
};

inline constexpr const char* ZQC_TLS_DEFAULT_CIPHERS =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* ZQC_TLS_DEFAULT_GROUPS = "P-256:X25519:P-384:P-521";
inline constexpr uint32_t ZQC_TLS_DEFAULT_SESSION_TIMEOUT = 604800;  // seconds
inline constexpr size_t ZQC_TLS_MAX_ALPN_LEN = 127;
inline constexpr size_t ZQC_TLS_MAX_CHAIN = 100;

// Number of encryption levels (zqc_encrypt_level_t).
inline constexpr uint32_t ZQC_ENC_LEV_MAX = 4;

// X.509 verification errors the layer treats specially.
enum : int {
  ZQC_X509_SELF_SIGNED = 18,
  ZQC_X509_SELF_SIGNED_IN_CHAIN = 19,
  ZQC_X509_NO_LOCAL_ISSUER = 20,
  ZQC_X509_UNVERIFIABLE_LEAF = 21,
  ZQC_X509_CHAIN_TOO_LONG = 22,
};

// Engine configuration of TLS (owned by the caller, copied at creation).
struct zqc_tls_config_t {
  const char* private_key_file = nullptr;  // server: PEM private key
  const char* cert_file = nullptr;         // server: PEM certificate chain
  const char* ciphers = nullptr;           // null: ZQC_TLS_DEFAULT_CIPHERS
  const char* groups = nullptr;            // null: ZQC_TLS_DEFAULT_GROUPS
  uint32_t session_timeout = 0;            // seconds; 0 = 7 days
  const uint8_t* session_ticket_key = nullptr;  // server: 48 or 80 bytes
  size_t session_ticket_key_len = 0;
  // Client trust anchors: a PEM bundle file; null uses the system store.
  const char* ca_file = nullptr;
};

// Callbacks up to the connection; `user` is the connection's value.
struct zqc_tls_callbacks_t {
  // Handshake bytes to send at `level`; non-zero is an error.
  int (*crypto_data)(uint32_t level, const uint8_t* data, size_t len, void* user);
  // The peer's encoded transport parameters, delivered once.
  void (*transport_params)(const uint8_t* tp, size_t len, void* user);
  // Server: the selected ALPN; non-zero refuses it.
  int (*alpn_select)(const char* alpn, size_t len, void* user);
  // Client: a chain BoringSSL could not anchor (DER, leaf first); 0 accepts.
  int (*cert_verify)(const uint8_t* certs[], const size_t cert_len[], size_t count,
                     void* user);
  // Client: a session that allows early data, as PEM text.
  void (*new_session)(const char* session, size_t len, void* user);
  void (*keylog)(const char* line, void* user);
  // A TLS alert or an X.509 error code.
  void (*error)(int code, void* user);
  void (*handshake_completed)(void* user);
  // Server: certificate for a server name; 0 uses the returned PEM texts.
  int (*server_cert)(const char* server_name, const char** chain, const char** cert,
                     const char** key, void* user);
  void* reserved;
};

struct zqc_tls_ticket_key_t {
  size_t size;  // 0, 48 or 80
  uint8_t name[16];
  uint8_t hmac_secret[32];
  size_t hmac_len;
  uint8_t aes_key[32];
  size_t aes_len;
};

struct zqc_tls_engine_ctx_t {
  int role;  // 0 server, 1 client
  zqc_bssl_ctx* ssl_ctx;
  const zqc_bssl_api* api;
  char* private_key_file;
  char* cert_file;
  char* ciphers;
  char* groups;
  char* ca_file;
  uint8_t* ticket_key_data;
  size_t ticket_key_len;
  uint32_t session_timeout;
  zqc_tls_callbacks_t cbs;
  zqc_tls_ticket_key_t ticket_key;
  const zqc_logger_t* log;
  uint8_t* alpn_list;  // length-prefixed names
  size_t alpn_list_cap;
  size_t alpn_list_len;
};

// Per-connection configuration.
enum : uint32_t {
  ZQC_TLS_VERIFY_PEER = 1u << 0,         // verify certificate and host name
  ZQC_TLS_VERIFY_ALLOW_SELF_SIGNED = 1u << 1,
};
struct zqc_tls_conn_config_t {
  const char* session_data = nullptr;  // PEM of a saved session
  size_t session_len = 0;
  uint32_t verify_flag = ZQC_TLS_VERIFY_PEER;
  const char* hostname = nullptr;  // "localhost" when absent or empty
  const char* alpn = nullptr;      // one name, below 128 bytes
  uint32_t no_crypto = 0;          // local wish for unprotected 0-RTT/1-RTT
  const uint8_t* trans_params = nullptr;
  size_t trans_params_len = 0;
};

enum : uint32_t {
  ZQC_TLS_FLAG_TP_DELIVERED = 1u << 0,
  ZQC_TLS_FLAG_HSK_COMPLETED = 1u << 1,
};

struct zqc_tls_conn_t {
  zqc_tls_engine_ctx_t* ctx;
  zqc_bssl_conn* ssl;
  const zqc_bssl_api* api;
  int role;
  uint32_t verify_flag;
  uint32_t no_crypto_allowed;  // configured locally
  uint32_t no_crypto;          // switched on (both sides asked)
  zqc_crypto_t* crypto[ZQC_ENC_LEV_MAX];
  const zqc_logger_t* log;
  const zqc_tls_callbacks_t* cbs;
  void* user_data;
  uint32_t flag;
  uint32_t version_index;
  uint32_t resumption;
  int key_update_side;  // 1 write, 0 read, -1 none yet
  uint32_t embedder_accepted;  // cert_verify accepted the peer's chain
};

// ---- engine side ----
zqc_tls_engine_ctx_t* zqc_tls_ctx_create(int role, const zqc_tls_config_t* cfg,
                                         const zqc_tls_callbacks_t* cbs,
                                         const zqc_logger_t* log);
void zqc_tls_ctx_destroy(zqc_tls_engine_ctx_t* ctx);
int zqc_tls_ctx_register_alpn(zqc_tls_engine_ctx_t* ctx, const char* alpn, size_t len);
int zqc_tls_ctx_unregister_alpn(zqc_tls_engine_ctx_t* ctx, const char* alpn, size_t len);

// ---- connection side ----
zqc_tls_conn_t* zqc_tls_create(zqc_tls_engine_ctx_t* ctx, const zqc_tls_conn_config_t* cfg,
                               const zqc_logger_t* log, void* user_data);
void zqc_tls_destroy(zqc_tls_conn_t* tls);
// Initial keys and, on a client, the ClientHello.
int zqc_tls_init(zqc_tls_conn_t* tls, uint32_t version_index, const zqc_cid_t* odcid);
int zqc_tls_reset_initial(zqc_tls_conn_t* tls, uint32_t version_index, const zqc_cid_t* dcid);
int zqc_tls_process_crypto_data(zqc_tls_conn_t* tls, uint32_t level, const uint8_t* data,
                                size_t len);
int zqc_tls_update_tp(zqc_tls_conn_t* tls, const uint8_t* tp, size_t len);

int zqc_tls_encrypt_header(zqc_tls_conn_t* tls, uint32_t level, bool short_header,
                           uint8_t* pkt, uint8_t* pn, const uint8_t* end);
int zqc_tls_decrypt_header(zqc_tls_conn_t* tls, uint32_t level, bool short_header,
                           uint8_t* pkt, uint8_t* pn, const uint8_t* end);
int zqc_tls_encrypt_payload(zqc_tls_conn_t* tls, uint32_t level, uint64_t pn,
                            uint64_t path_id, const uint8_t* header, size_t hlen,
                            const uint8_t* payload, size_t plen, uint8_t* dst,
                            size_t cap, size_t* out_len);
int zqc_tls_decrypt_payload(zqc_tls_conn_t* tls, uint32_t level, uint64_t pn,
                            uint32_t key_phase, uint64_t path_id,
                            const uint8_t* header, size_t hlen,
                            const uint8_t* payload, size_t plen, uint8_t* dst,
                            size_t cap, size_t* out_len);
// Tag length of a level, or -704.
int zqc_tls_aead_tag_len(zqc_tls_conn_t* tls, uint32_t level);
bool zqc_tls_is_key_ready(zqc_tls_conn_t* tls, uint32_t level, int key_type);
int zqc_tls_set_1rtt_key_phase(zqc_tls_conn_t* tls, uint32_t key_phase);
// Direction 0 updates the receive keys, 1 the send keys. 0 or -744.
int zqc_tls_update_1rtt_keys(zqc_tls_conn_t* tls, int direction);
void zqc_tls_discard_old_1rtt_keys(zqc_tls_conn_t* tls);
// Drops the protection of a level (Initial and Handshake keys, RFC 9001 §4.9).
void zqc_tls_discard_keys(zqc_tls_conn_t* tls, uint32_t level);

bool zqc_tls_is_early_data_ready(zqc_tls_conn_t* tls);
// Client: 0 not attempted, 1 accepted, -1 rejected. Server: as BoringSSL says.
int zqc_tls_is_early_data_accepted(zqc_tls_conn_t* tls);
void zqc_tls_get_selected_alpn(zqc_tls_conn_t* tls, const char** alpn, size_t* len);
bool zqc_tls_is_handshake_completed(const zqc_tls_conn_t* tls);
// Switches unprotected 0-RTT/1-RTT on, which needs the local configuration
// to have asked for it (a peer alone never can): 0 or -611.
int zqc_tls_set_no_crypto(zqc_tls_conn_t* tls);

// Retry integrity tag over a pseudo-packet (odcid length byte, odcid, Retry
// packet without its tag).
int zqc_tls_cal_retry_integrity_tag(zqc_tls_conn_t* tls, const uint8_t* pseudo,
                                    size_t len, uint8_t* tag, size_t cap,
                                    size_t* out_len);

#endif  // VELA_QUIC_ZQC_TLS_H_
