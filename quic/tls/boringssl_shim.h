/*
 * C interface of libvela_quic_tls.so, the only object of the process that
 * links BoringSSL. The QUIC library runs its TLS 1.3 handshake and packet
 * protection through these functions; everything else in the process uses
 * OpenSSL 3, whose symbol names collide with BoringSSL's, so the shim is
 * loaded privately (see boringssl_loader.h) and exposes nothing but the
 * zqc_bssl_ functions listed in ZQC_BSSL_FUNCTIONS below.
 *
 * This header includes no OpenSSL or BoringSSL header: every object is an
 * opaque handle.
 *
 * Conventions: functions returning int give 1 on success and 0 on failure
 * unless their comment says otherwise. After a failure,
 * zqc_bssl_error_string() gives BoringSSL's error text.
 */
#ifndef VELA_QUIC_TLS_BORINGSSL_SHIM_H_
#define VELA_QUIC_TLS_BORINGSSL_SHIM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped on every change of a signature, structure or constant below. */
#define ZQC_BSSL_ABI_VERSION 2u

/* File name of the shim, looked up beside libVelaRTC.so. */
#define ZQC_BSSL_LIBRARY_NAME "libvela_quic_tls.so"

typedef struct zqc_bssl_ctx zqc_bssl_ctx;   /* one SSL_CTX */
typedef struct zqc_bssl_conn zqc_bssl_conn; /* one SSL bound to QUIC */
typedef struct zqc_bssl_aead zqc_bssl_aead; /* keyed AEAD */
typedef struct zqc_bssl_hp zqc_bssl_hp;     /* keyed header-protection cipher */

/* Roles (the QUIC library's numbering). */
enum { ZQC_BSSL_SERVER = 0, ZQC_BSSL_CLIENT = 1 };

/* QUIC encryption levels, as BoringSSL numbers them. */
enum {
  ZQC_BSSL_LEVEL_INITIAL = 0,
  ZQC_BSSL_LEVEL_EARLY_DATA = 1,
  ZQC_BSSL_LEVEL_HANDSHAKE = 2,
  ZQC_BSSL_LEVEL_APPLICATION = 3
};

/* TLS 1.3 cipher suite ids as BoringSSL reports them. */
#define ZQC_BSSL_CIPHER_AES_128_GCM_SHA256 0x03001301u
#define ZQC_BSSL_CIPHER_AES_256_GCM_SHA384 0x03001302u
#define ZQC_BSSL_CIPHER_CHACHA20_POLY1305_SHA256 0x03001303u

/* Packet protection algorithms: the AEAD and its header-protection cipher. */
enum {
  ZQC_BSSL_ALG_NONE = 0,
  ZQC_BSSL_ALG_AES_128_GCM = 1,       /* header protection: AES-128-ECB */
  ZQC_BSSL_ALG_AES_256_GCM = 2,       /* header protection: AES-256-ECB */
  ZQC_BSSL_ALG_CHACHA20_POLY1305 = 3  /* header protection: ChaCha20 */
};

/* Digests for HKDF and HMAC. */
enum { ZQC_BSSL_MD_SHA256 = 1, ZQC_BSSL_MD_SHA384 = 2, ZQC_BSSL_MD_MD5 = 3 };

/* zqc_bssl_conn_do_handshake results. */
enum {
  ZQC_BSSL_HS_ERROR = -1,
  ZQC_BSSL_HS_PENDING = 0,  /* waiting for peer data (or client in 0-RTT) */
  ZQC_BSSL_HS_DONE = 1,
  ZQC_BSSL_HS_EARLY_DATA_REJECTED = 2  /* call conn_reset_early_data_reject,
                                          then step again */
};

/* Certificate verification modes for zqc_bssl_conn_set_verify. */
enum { ZQC_BSSL_VERIFY_NONE = 0, ZQC_BSSL_VERIFY_PEER = 1 };

/* Upcalls of one connection; `user` is the pointer given to conn_new. The
 * first five are BoringSSL's QUIC method and are required; the others may be
 * null. */
typedef struct zqc_bssl_callbacks {
  /* A secret for reading (set_read_secret) or writing (set_write_secret) at
   * `level`, with the negotiated suite. 1 continues, 0 aborts the handshake. */
  int (*set_read_secret)(void* user, int level, uint32_t cipher_id,
                         const uint8_t* secret, size_t secret_len);
  int (*set_write_secret)(void* user, int level, uint32_t cipher_id,
                          const uint8_t* secret, size_t secret_len);
  /* Handshake bytes to send in CRYPTO frames at `level`. 1 ok, 0 error. */
  int (*add_handshake_data)(void* user, int level, const uint8_t* data,
                            size_t len);
  /* End of a flight. 1 ok, 0 error. */
  int (*flush_flight)(void* user);
  /* A fatal TLS alert to be sent as CONNECTION_CLOSE 0x100 + alert. */
  int (*send_alert)(void* user, int level, uint8_t alert);

  /* Server: the ALPN chosen from the client's list. Non-zero refuses it
   * (fatal alert). When no protocol matches, it is called with a null
   * `alpn` and the client's list (wire format) in `offered`, and the
   * result is ignored. */
  int (*alpn_select)(void* user, const uint8_t* alpn, size_t alpn_len,
                     const uint8_t* offered, size_t offered_len);
  /* Client with verification on: the chain failed a check with the X.509
   * error `x509_error`. The peer's chain is passed as DER buffers, leaf
   * first. 0 accepts despite the error; anything else refuses. Without this
   * callback every failure refuses. */
  int (*cert_verify)(void* user, int x509_error, const uint8_t* const* der,
                     const size_t* der_len, size_t count);
  /* Client: a new session ticket, as PEM text of the SSL_SESSION. */
  void (*new_session)(void* user, const char* pem, size_t pem_len,
                      int early_data_capable);
  /* NSS key log line (only with zqc_bssl_ctx_enable_keylog). */
  void (*keylog)(void* user, const char* line);
  /* Server: certificate selection for the ClientHello's server name (null
   * when the client sent none). The callback may install a certificate with
   * conn_use_certificate_pem / conn_set_chain_pem / conn_use_private_key_pem;
   * otherwise the context's certificate is used. 1 continues, 0 fails the
   * handshake. */
  int (*select_cert)(void* user, const char* server_name);
  /* A failure inside the library's own callbacks (session tickets), as a log
   * line's text at `level` (2 error). May be null. */
  void (*log_line)(void* user, int level, const char* text);
} zqc_bssl_callbacks;

/*
 * The function list. X(return type, name without the zqc_bssl_ prefix,
 * parenthesised parameters). The shim defines zqc_bssl_<name>; the loader
 * builds a table with one member <name> per entry.
 */
#define ZQC_BSSL_FUNCTIONS(X)                                                  \
  /* ---- library ---- */                                                      \
  X(uint32_t, abi_version, (void))                                             \
  /* Pops BoringSSL's error queue of this thread into `buf` (the first         \
     error's text, empty when none); returns the packed error code or 0. */    \
  X(unsigned long, error_string, (char* buf, size_t len))                      \
  X(void, clear_errors, (void))                                                \
  /* Long description of a TLS alert ("unknown CA"). */                        \
  X(const char*, alert_string, (int alert))                                    \
  /* Text of an X.509 verification error code. */                              \
  X(const char*, verify_error_string, (long x509_error))                       \
  /* Frees memory returned by the shim. */                                     \
  X(void, free, (void* p))                                                     \
  X(int, rand_bytes, (uint8_t* out, size_t len))                               \
                                                                               \
  /* ---- certificates ---- */                                                 \
  /* A fresh EC P-256 key and an X.509 v3 certificate for it, SHA-256         \
     signed: self-signed when issuer_cert_pem is null, else by that issuer.    \
     dns_name (may be null) goes into subjectAltName; is_ca sets              \
     basicConstraints CA:TRUE. Outputs are NUL-terminated PEM texts to free    \
     with zqc_bssl_free. */                                                    \
  X(int, cert_generate,                                                        \
    (const char* common_name, const char* dns_name, int is_ca, int days,       \
     const char* issuer_cert_pem, const char* issuer_key_pem,                  \
     char** out_cert_pem, char** out_key_pem))                                 \
                                                                               \
  /* ---- TLS context (one SSL_CTX, TLS 1.3 only) ---- */                      \
  X(zqc_bssl_ctx*, ctx_new, (int role))                                        \
  X(void, ctx_free, (zqc_bssl_ctx * ctx))                                      \
  /* Key exchange groups, "P-256:X25519:P-384:P-521". */                       \
  X(int, ctx_set_groups, (zqc_bssl_ctx * ctx, const char* groups))             \
  /* Lifetime of issued/accepted sessions, seconds (also the PSK-DHE one). */  \
  X(void, ctx_set_session_timeout, (zqc_bssl_ctx * ctx, uint32_t seconds))     \
  /* Server certificate: chain (leaf first) and private key, PEM. */           \
  X(int, ctx_use_cert_chain_pem,                                               \
    (zqc_bssl_ctx * ctx, const char* pem, size_t len))                         \
  X(int, ctx_use_private_key_pem,                                              \
    (zqc_bssl_ctx * ctx, const char* pem, size_t len))                         \
  X(int, ctx_use_cert_chain_file, (zqc_bssl_ctx * ctx, const char* path))      \
  X(int, ctx_use_private_key_file, (zqc_bssl_ctx * ctx, const char* path))     \
  X(int, ctx_check_private_key, (zqc_bssl_ctx * ctx))                          \
  /* Trust anchors: every certificate of the PEM text. */                      \
  X(int, ctx_add_ca_pem, (zqc_bssl_ctx * ctx, const char* pem, size_t len))     \
  X(int, ctx_set_default_verify_paths, (zqc_bssl_ctx * ctx))                   \
  /* Server: supported ALPNs in preference order, wire format (length-        \
     prefixed names). Replaces the previous list. */                           \
  X(int, ctx_set_alpn, (zqc_bssl_ctx * ctx, const uint8_t* list, size_t len))  \
  /* Server: session ticket protection key data, 80 bytes (name 16, HMAC      \
     secret 32, AES-256 key 32) or 48 bytes (name 16, AES-128 key 16, HMAC    \
     secret 16). Other lengths fail. */                                        \
  X(int, ctx_set_ticket_key, (zqc_bssl_ctx * ctx, const uint8_t* key,         \
                              size_t len))                                     \
  /* Server: whether session tickets are issued at all (default on). */        \
  X(void, ctx_enable_tickets, (zqc_bssl_ctx * ctx, int on))                    \
  X(void, ctx_enable_keylog, (zqc_bssl_ctx * ctx, int on))                     \
                                                                               \
  /* ---- connection ---- */                                                   \
  /* `cb` is copied; `user` is handed back to every callback. */               \
  X(zqc_bssl_conn*, conn_new,                                                  \
    (zqc_bssl_ctx * ctx, const zqc_bssl_callbacks* cb, void* user))            \
  X(void, conn_free, (zqc_bssl_conn * conn))                                   \
  X(int, conn_is_server, (const zqc_bssl_conn* conn))                          \
  /* Local transport parameters (encoded); may be replaced until sent. */      \
  X(int, conn_set_transport_params,                                            \
    (zqc_bssl_conn * conn, const uint8_t* params, size_t len))                 \
  /* Peer's transport parameters; *len is 0 until they were received. */       \
  X(void, conn_get_peer_transport_params,                                      \
    (const zqc_bssl_conn* conn, const uint8_t** params, size_t* len))          \
  /* Draft-29 extension code point 0xffa5 instead of 57. */                    \
  X(void, conn_set_legacy_codepoint, (zqc_bssl_conn * conn, int on))           \
  /* Client: server name indication. */                                       \
  X(int, conn_set_server_name, (zqc_bssl_conn * conn, const char* host))       \
  /* Server: the name the client asked for, or null. */                        \
  X(const char*, conn_get_server_name, (const zqc_bssl_conn* conn))            \
  /* Client: offered ALPNs, wire format. */                                    \
  X(int, conn_set_alpn,                                                        \
    (zqc_bssl_conn * conn, const uint8_t* list, size_t len))                   \
  /* Negotiated ALPN; *len 0 when none. */                                     \
  X(void, conn_get_alpn,                                                       \
    (const zqc_bssl_conn* conn, const uint8_t** alpn, size_t* len))            \
  /* Client: ZQC_BSSL_VERIFY_PEER checks the chain against the context's      \
     trust anchors and, when host is non-null, that it names `host`. */        \
  X(int, conn_set_verify, (zqc_bssl_conn * conn, int mode, const char* host))  \
  /* X.509 result of the peer check (0 = ok). */                               \
  X(long, conn_verify_result, (const zqc_bssl_conn* conn))                     \
  /* Server, inside select_cert: per-connection certificate, PEM. */           \
  X(int, conn_use_certificate_pem,                                             \
    (zqc_bssl_conn * conn, const char* pem, size_t len))                       \
  X(int, conn_set_chain_pem, (zqc_bssl_conn * conn, const char* pem,          \
                              size_t len))                                     \
  X(int, conn_use_private_key_pem,                                             \
    (zqc_bssl_conn * conn, const char* pem, size_t len))                       \
  /* Client: offer a saved session (PEM from new_session). 1 installed,        \
     0 unreadable, -1 outside its lifetime at `now` (Unix seconds), -2 no      \
     memory for the text, -3 refused by the connection. */                     \
  X(int, conn_set_session_pem,                                                 \
    (zqc_bssl_conn * conn, const char* pem, size_t len, uint64_t now))         \
  X(int, conn_session_reused, (const zqc_bssl_conn* conn))                     \
  /* 0-RTT: client attempts it with a resumable session, server accepts. */    \
  X(void, conn_enable_early_data, (zqc_bssl_conn * conn, int on))              \
  /* Server: what early data is bound to (transport parameters, app state). */ \
  X(int, conn_set_early_data_context,                                          \
    (zqc_bssl_conn * conn, const uint8_t* context, size_t len))                \
  X(int, conn_in_early_data, (const zqc_bssl_conn* conn))                      \
  X(int, conn_early_data_accepted, (const zqc_bssl_conn* conn))                \
  X(void, conn_reset_early_data_reject, (zqc_bssl_conn * conn))                \
  /* Handshake bytes received in CRYPTO frames at `level`. */                  \
  X(int, conn_provide_data,                                                    \
    (zqc_bssl_conn * conn, int level, const uint8_t* data, size_t len))        \
  /* One handshake step: ZQC_BSSL_HS_*. */                                     \
  X(int, conn_do_handshake, (zqc_bssl_conn * conn))                            \
  /* After the handshake: consume post-handshake messages (tickets).           \
     1 ok, 0 error. */                                                         \
  X(int, conn_process_post_handshake, (zqc_bssl_conn * conn))                  \
  X(int, conn_handshake_done, (const zqc_bssl_conn* conn))                     \
  X(int, conn_read_level, (const zqc_bssl_conn* conn))                         \
  X(int, conn_write_level, (const zqc_bssl_conn* conn))                        \
  /* Most handshake bytes the peer may send at `level` in one flight. */       \
  X(size_t, conn_max_flight_len, (const zqc_bssl_conn* conn, int level))       \
  /* Negotiated suite id, 0 before it is known. */                             \
  X(uint32_t, conn_cipher_id, (const zqc_bssl_conn* conn))                     \
  /* Last alert handed to send_alert, -1 when none. */                         \
  X(int, conn_sent_alert, (const zqc_bssl_conn* conn))                         \
                                                                               \
  /* ---- packet protection primitives ---- */                                 \
  /* ZQC_BSSL_ALG_* for a suite id, ALG_NONE when unsupported. */              \
  X(int, alg_from_cipher_id, (uint32_t cipher_id))                             \
  /* Sizes of an algorithm and its HKDF digest (ZQC_BSSL_MD_*); any output     \
     pointer may be null. */                                                   \
  X(int, alg_info,                                                             \
    (int alg, size_t* key_len, size_t* nonce_len, size_t* tag_len,             \
     size_t* hp_key_len, int* md))                                             \
  X(zqc_bssl_aead*, aead_new, (int alg, const uint8_t* key, size_t key_len))   \
  X(void, aead_free, (zqc_bssl_aead * aead))                                   \
  /* Seal: out receives ciphertext and tag (in_len + tag_len bytes); out may   \
     equal in. */                                                              \
  X(int, aead_seal,                                                            \
    (const zqc_bssl_aead* aead, const uint8_t* nonce, size_t nonce_len,        \
     const uint8_t* ad, size_t ad_len, const uint8_t* in, size_t in_len,       \
     uint8_t* out, size_t out_cap, size_t* out_len))                           \
  /* Open: fails (0) on a wrong tag, key, nonce or associated data. */         \
  X(int, aead_open,                                                            \
    (const zqc_bssl_aead* aead, const uint8_t* nonce, size_t nonce_len,        \
     const uint8_t* ad, size_t ad_len, const uint8_t* in, size_t in_len,       \
     uint8_t* out, size_t out_cap, size_t* out_len))                           \
  X(zqc_bssl_hp*, hp_new, (int alg, const uint8_t* key, size_t key_len))       \
  X(void, hp_free, (zqc_bssl_hp * hp))                                         \
  /* 5-byte header protection mask from a 16-byte sample (RFC 9001 5.4). */    \
  X(int, hp_mask, (const zqc_bssl_hp* hp, const uint8_t* sample,              \
                   size_t sample_len, uint8_t mask[5]))                        \
  X(size_t, md_size, (int md))                                                 \
  /* HKDF-Extract: *out_len = digest size (out_cap must hold it). */           \
  X(int, hkdf_extract,                                                         \
    (int md, uint8_t* out, size_t out_cap, size_t* out_len,                    \
     const uint8_t* secret, size_t secret_len, const uint8_t* salt,            \
     size_t salt_len))                                                         \
  X(int, hkdf_expand,                                                          \
    (int md, uint8_t* out, size_t out_len, const uint8_t* prk,                 \
     size_t prk_len, const uint8_t* info, size_t info_len))                    \
  /* HKDF-Expand-Label of TLS 1.3 with an empty context: label "tls13 " +      \
     `label` (e.g. "quic key"). */                                             \
  X(int, hkdf_expand_label,                                                    \
    (int md, uint8_t* out, size_t out_len, const uint8_t* secret,              \
     size_t secret_len, const char* label, size_t label_len))                  \
  X(int, hmac,                                                                 \
    (int md, const uint8_t* key, size_t key_len, const uint8_t* data,          \
     size_t data_len, uint8_t* out, size_t out_cap, size_t* out_len))

#define ZQC_BSSL_DECLARE_(ret, name, params) ret zqc_bssl_##name params;
ZQC_BSSL_FUNCTIONS(ZQC_BSSL_DECLARE_)
#undef ZQC_BSSL_DECLARE_

#ifdef __cplusplus
}
#endif

#endif /* VELA_QUIC_TLS_BORINGSSL_SHIM_H_ */
