/*
 * Runs the TLS handshake of QUIC connections through the BoringSSL shim's function table and holds
 * the packet keys it yields. A context is built once from a config, and its connections point into
 * it, so it must outlive them. A connection goes through zqc_tls_create, zqc_tls_init for the
 * Initial keys, then zqc_tls_process_crypto_data for received handshake bytes. During these calls
 * the shim calls back into the cb_ functions, which install secrets by encryption level and pass
 * data, alerts and certificates to the embedder. The packet functions then work on the crypto
 * object of their level.
 */
#include "quic/zqc_tls.h"

#include <cstdlib>
#include <cstring>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_tp.h"

namespace {

// Null stays null, so callers that need to detect a failed allocation must rule out null input
// first. The copy comes from malloc, to match the free calls in free_ctx_copies.
char* dup_text(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  char* d = static_cast<char*>(malloc(n + 1));
  if (d) memcpy(d, s, n + 1);
  return d;
}

const char* ssl_error(const zqc_bssl_api* api, char* buf, size_t len) {
  // Emptied first, so the buffer is a valid string even without an api. Returning it lets the call
  // stand directly among the log arguments.
  buf[0] = 0;
  if (api) api->error_string(buf, len);
  return buf;
}

// Works on a half-filled context too: the context starts zeroed and free ignores null, so
// set_config can stop at any step and leave the cleanup to zqc_tls_ctx_destroy.
void free_ctx_copies(zqc_tls_engine_ctx_t* ctx) {
  free(ctx->private_key_file);
  free(ctx->cert_file);
  free(ctx->ciphers);
  free(ctx->groups);
  free(ctx->ca_file);
  if (ctx->ticket_key_data) {
    memset(ctx->ticket_key_data, 0, ctx->ticket_key_len);
    free(ctx->ticket_key_data);
  }
  memset(&ctx->ticket_key, 0, sizeof ctx->ticket_key);
  ctx->private_key_file = ctx->cert_file = ctx->ciphers = ctx->groups = ctx->ca_file =
      nullptr;
  ctx->ticket_key_data = nullptr;
}

// Splits 48- or 80-byte ticket key data into its parts.
bool parse_ticket_key(zqc_tls_ticket_key_t* k, const uint8_t* d, size_t len) {
  memset(k, 0, sizeof *k);
  // Layout of 80 bytes: name 0-15, HMAC secret 16-47, AES key 48-79.
  if (len == 80) {
    memcpy(k->name, d, 16);
    memcpy(k->hmac_secret, d + 16, 32);
    k->hmac_len = 32;
    memcpy(k->aes_key, d + 48, 32);
    k->aes_len = 32;
  } else if (len == 48) {
    // In the 48-byte form the two secrets swap places: name 0-15, AES key 16-31, HMAC secret
    // 32-47.
    memcpy(k->name, d, 16);
    memcpy(k->aes_key, d + 16, 16);
    k->aes_len = 16;
    memcpy(k->hmac_secret, d + 32, 16);
    k->hmac_len = 16;
  } else {
    return false;
  }
  k->size = len;
  return true;
}

// Copies what the context needs, so the caller's config need not outlive the call. On an error the
// copies made so far stay in `ctx` for zqc_tls_ctx_destroy to free.
int set_config(zqc_tls_engine_ctx_t* ctx, const zqc_tls_config_t* cfg) {
  const zqc_logger_t* log = ctx->log;
  ctx->ciphers = dup_text(cfg->ciphers ? cfg->ciphers : ZQC_TLS_DEFAULT_CIPHERS);
  if (!ctx->ciphers) {
    ZQC_LOG_ERR(log, "|ciphers malloc error|");
    return ZQC_ENOMEM;
  }
  ctx->groups = dup_text(cfg->groups ? cfg->groups : ZQC_TLS_DEFAULT_GROUPS);
  if (!ctx->groups) {
    ZQC_LOG_ERR(log, "|groups malloc error|");
    return ZQC_ENOMEM;
  }
  // Zero selects the default timeout, so a config cannot ask for a timeout of zero.
  ctx->session_timeout =
      cfg->session_timeout ? cfg->session_timeout : ZQC_TLS_DEFAULT_SESSION_TIMEOUT;
  if (ctx->role == ZQC_BSSL_CLIENT) {
    // An empty path counts as none, and create_client_ssl_ctx then loads the system store. The
    // client leaves here, before the key and certificate checks that apply to servers.
    if (cfg->ca_file && cfg->ca_file[0]) {
      ctx->ca_file = dup_text(cfg->ca_file);
      if (!ctx->ca_file) return ZQC_ENOMEM;
    }
    return ZQC_OK;
  }
  if (!cfg->private_key_file || !cfg->private_key_file[0]) {
    ZQC_LOG_ERR(log, "|no private key file|");
    return ZQC_ECRYPTO_PARAM;
  }
  if (!cfg->cert_file || !cfg->cert_file[0]) {
    ZQC_LOG_ERR(log, "|no cert file|");
    return ZQC_ECRYPTO_PARAM;
  }
  ctx->private_key_file = dup_text(cfg->private_key_file);
  if (!ctx->private_key_file) {
    ZQC_LOG_ERR(log, "|private_key_file malloc error|");
    return ZQC_ENOMEM;
  }
  ctx->cert_file = dup_text(cfg->cert_file);
  if (!ctx->cert_file) {
    ZQC_LOG_ERR(log, "|cert_file malloc error|");
    return ZQC_ENOMEM;
  }
  // Not an error: ticket_key_len stays 0, which makes create_server_ssl_ctx turn tickets off.
  if (!cfg->session_ticket_key || cfg->session_ticket_key_len == 0) {
    ZQC_LOG_WRN(log, "|no session ticket key data|");
    return ZQC_OK;
  }
  // A key of any length but 48 or 80 fails the whole context instead of just turning tickets off.
  if (!parse_ticket_key(&ctx->ticket_key, cfg->session_ticket_key,
                        cfg->session_ticket_key_len)) {
    ZQC_LOG_ERR(log, "|read session ticket key error|");
    return ZQC_ECRYPTO_PARAM;
  }
  // The raw bytes are kept beside the parsed parts because ctx_set_ticket_key takes the data in
  // one piece.
  ctx->ticket_key_data = static_cast<uint8_t*>(malloc(cfg->session_ticket_key_len));
  if (!ctx->ticket_key_data) {
    ZQC_LOG_ERR(log, "|session ticket key data malloc error|");
    return ZQC_ENOMEM;
  }
  memcpy(ctx->ticket_key_data, cfg->session_ticket_key, cfg->session_ticket_key_len);
  ctx->ticket_key_len = cfg->session_ticket_key_len;
  return ZQC_OK;
}

int create_client_ssl_ctx(zqc_tls_engine_ctx_t* ctx) {
  const zqc_bssl_api* api = ctx->api;
  char err[256];
  // Stored in the context at once, so zqc_tls_ctx_destroy frees it if a later step fails.
  ctx->ssl_ctx = api->ctx_new(ZQC_BSSL_CLIENT);
  if (!ctx->ssl_ctx) {
    ZQC_LOG_ERR(ctx->log, "|create client SSL_CTX error|%s", ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  if (!api->ctx_set_groups(ctx->ssl_ctx, ctx->groups)) {
    ZQC_LOG_ERR(ctx->log, "|SSL_CTX_set1_groups_list failed| error info:%s|",
                ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  api->ctx_set_session_timeout(ctx->ssl_ctx, ctx->session_timeout);
  // Trust anchors: the configured bundle, else the system store. A client
  // never runs without them.
  int ok;
  if (ctx->ca_file) {
    // Stays 0 when the file cannot be opened, the buffer cannot be created or grown, or nothing
    // was read. All of these end in the error branch below, with no fallback to the system store.
    ok = 0;
    FILE* f = fopen(ctx->ca_file, "rb");
    if (f) {
      zqc_var_buf_t* buf = zqc_var_buf_create(4096);
      uint8_t chunk[4096];
      size_t n;
      bool read_ok = buf != nullptr;
      while (read_ok && (n = fread(chunk, 1, sizeof chunk, f)) > 0)
        read_ok = zqc_var_buf_append(buf, chunk, n) == 0;
      if (read_ok && buf->length)
        ok = api->ctx_add_ca_pem(ctx->ssl_ctx, reinterpret_cast<const char*>(buf->data),
                                 buf->length);
      zqc_var_buf_destroy(buf);
      fclose(f);
    }
    if (!ok) {
      ZQC_LOG_ERR(ctx->log, "|load ca file error|file:%s|%s", ctx->ca_file,
                  ssl_error(api, err, sizeof err));
      return ZQC_ETLS_SSL;
    }
  } else if (!api->ctx_set_default_verify_paths(ctx->ssl_ctx)) {
    ZQC_LOG_ERR(ctx->log, "|load system trust store error|%s", ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  return ZQC_OK;
}

int create_server_ssl_ctx(zqc_tls_engine_ctx_t* ctx) {
  const zqc_bssl_api* api = ctx->api;
  char err[256];
  ctx->ssl_ctx = api->ctx_new(ZQC_BSSL_SERVER);
  if (!ctx->ssl_ctx) {
    ZQC_LOG_ERR(ctx->log, "|create server SSL_CTX error|%s", ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  if (!api->ctx_set_groups(ctx->ssl_ctx, ctx->groups)) {
    ZQC_LOG_ERR(ctx->log, "|SSL_CTX_set1_groups_list failed| error info:%s|",
                ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  // The key is loaded first, and the chain is not tried if that fails. Both failures share one log
  // message, so it also appears when the certificate file is the cause.
  if (!api->ctx_use_private_key_file(ctx->ssl_ctx, ctx->private_key_file) ||
      !api->ctx_use_cert_chain_file(ctx->ssl_ctx, ctx->cert_file)) {
    ZQC_LOG_ERR(ctx->log, "|SSL_CTX_use_PrivateKey_file| error info:%s|",
                ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  // Needs both files loaded, since it tests whether the key belongs to the certificate.
  if (!api->ctx_check_private_key(ctx->ssl_ctx)) {
    ZQC_LOG_ERR(ctx->log, "|SSL_CTX_check_private_key| error info:%s|",
                ssl_error(api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  // Zero here means that set_config was given no ticket key.
  if (ctx->ticket_key_len) {
    if (!api->ctx_set_ticket_key(ctx->ssl_ctx, ctx->ticket_key_data, ctx->ticket_key_len)) {
      ZQC_LOG_ERR(ctx->log, "|read ssl session ticket key error|");
      return ZQC_ETLS_SSL;
    }
  } else {
    // Without a key no ticket could be decrypted later: issue none.
    ZQC_LOG_WRN(ctx->log, "|read ssl session ticket key error|");
    api->ctx_enable_tickets(ctx->ssl_ctx, 0);
  }
  api->ctx_set_session_timeout(ctx->ssl_ctx, ctx->session_timeout);
  return ZQC_OK;
}

// ---- BoringSSL upcalls ----

zqc_tls_conn_t* tls_of(void* user) { return static_cast<zqc_tls_conn_t*>(user); }

// Hands the peer's transport parameters to the embedder at most once. It is tried on each new
// secret and again when the handshake completes, because the parameters become available at some
// point in between.
void deliver_peer_tp(zqc_tls_conn_t* tls) {
  if (tls->flag & ZQC_TLS_FLAG_TP_DELIVERED) return;
  const uint8_t* tp = nullptr;
  size_t len = 0;
  tls->api->conn_get_peer_transport_params(tls->ssl, &tp, &len);
  // Nothing received yet: the flag stays clear so that the next call tries again.
  if (!len) return;
  // Set before the callback, so a nested call from inside it does not deliver a second time.
  tls->flag |= ZQC_TLS_FLAG_TP_DELIVERED;
  if (tls->cbs->transport_params) tls->cbs->transport_params(tp, len, tls->user_data);
}

// Shared by both directions. Returns 1 for success and 0 for failure, as the shim's callbacks do,
// while the zqc_ functions called here return 0 for success.
int on_secret(zqc_tls_conn_t* tls, int level, uint32_t cipher_id, const uint8_t* secret,
              size_t len, int type) {
  // Comes before the key installation, so the embedder knows the peer's parameters by the time the
  // keys of this level are usable.
  deliver_peer_tp(tls);
  if (level < 0 || level >= int(ZQC_ENC_LEV_MAX)) return 0;
  // A reference into the array: the first direction to arrive creates the object, and the second
  // adds its keys to the same one.
  zqc_crypto_t*& c = tls->crypto[level];
  if (!c) {
    // Going without encryption is limited to 0-RTT and 1-RTT; other levels use the negotiated
    // cipher even when no_crypto is set. The choice is made when the object is created, so setting
    // no_crypto later does not change an existing level.
    bool plain = tls->no_crypto && (level == ZQC_ENC_LEV_0RTT || level == ZQC_ENC_LEV_1RTT);
    c = zqc_crypto_create(plain ? ZQC_CIPHER_NONE : cipher_id, tls->log);
    if (!c) {
      ZQC_LOG_ERR(tls->log, "|create crypto error");
      return 0;
    }
  }
  int r;
  if (level == ZQC_ENC_LEV_1RTT) {
    // Kept for key updates: zqc_tls_update_1rtt_keys passes a direction but no secret, so the
    // crypto object must hold the one to start from.
    r = zqc_crypto_save_application_traffic_secret_0(c, secret, len, type);
    if (r != 0) {
      ZQC_LOG_ERR(tls->log, "|save application traffic secret error|level:%d|ret:%d", level,
                  r);
      return 0;
    }
  }
  r = zqc_crypto_derive_keys(c, secret, len, type);
  if (r != 0) {
    if (type == ZQC_KEY_TYPE_WRITE)
      ZQC_LOG_ERR(tls->log, "|install write key error|level:%d|ret:%d", level, r);
    else
      ZQC_LOG_ERR(tls->log, "|install read key error|level:%d|ret:%d", level, r);
    return 0;
  }
  return 1;
}

int cb_set_read_secret(void* user, int level, uint32_t cipher_id, const uint8_t* secret,
                       size_t len) {
  return on_secret(tls_of(user), level, cipher_id, secret, len, ZQC_KEY_TYPE_READ);
}

int cb_set_write_secret(void* user, int level, uint32_t cipher_id, const uint8_t* secret,
                        size_t len) {
  return on_secret(tls_of(user), level, cipher_id, secret, len, ZQC_KEY_TYPE_WRITE);
}

int cb_add_handshake_data(void* user, int level, const uint8_t* data, size_t len) {
  zqc_tls_conn_t* tls = tls_of(user);
  // Unlike most callbacks this one is required. Without it the handshake bytes would go nowhere,
  // so its absence is treated like a failed call.
  if (!tls->cbs->crypto_data ||
      tls->cbs->crypto_data(uint32_t(level), data, len, tls->user_data) != 0) {
    ZQC_LOG_ERR(tls->log, "|crypto_data_cb error|");
    return 0;
  }
  return 1;
}

// Nothing is left to flush, as cb_add_handshake_data has already passed the bytes on.
int cb_flush_flight(void*) { return 1; }

// Sends nothing itself: the alert code goes to the embedder's error callback.
int cb_send_alert(void* user, int level, uint8_t alert) {
  zqc_tls_conn_t* tls = tls_of(user);
  ZQC_LOG_ERR(tls->log, "|ssl alert|level:%d|alert:%d|error:%s", level, int(alert),
              tls->api->alert_string(alert));
  if (tls->cbs->error) tls->cbs->error(alert, tls->user_data);
  return 1;
}

int cb_alpn_select(void* user, const uint8_t* alpn, size_t alpn_len, const uint8_t* offered,
                   size_t offered_len) {
  zqc_tls_conn_t* tls = tls_of(user);
  if (!alpn) {
    ZQC_LOG_ERR(tls->log, "|select proto error|in:%*s", offered_len,
                reinterpret_cast<const char*>(offered));
    return 0;
  }
  // Only a non-zero answer from the embedder gives 1. Without an alpn_select callback the protocol
  // is logged and 0 is returned.
  if (tls->cbs->alpn_select &&
      tls->cbs->alpn_select(reinterpret_cast<const char*>(alpn), alpn_len, tls->user_data) !=
          0)
    return 1;
  ZQC_LOG_DBG(tls->log, "|select alpn|%*s|", alpn_len, reinterpret_cast<const char*>(alpn));
  return 0;
}

// Decides about one verification error: 0 lets the handshake go on, 1 rejects the certificate.
// Just a missing local issuer, or a self-signed certificate where the flag allows it, is put to
// the embedder; other errors are final.
int cb_cert_verify(void* user, int x509_error, const uint8_t* const* der,
                   const size_t* der_len, size_t count) {
  zqc_tls_conn_t* tls = tls_of(user);
  // The leaf's signature cannot be checked without its issuer: part of the
  // unanchored chain the embedder has already accepted.
  if (x509_error == ZQC_X509_UNVERIFIABLE_LEAF && tls->embedder_accepted) return 0;
  bool self_signed = x509_error == ZQC_X509_SELF_SIGNED ||
                     x509_error == ZQC_X509_SELF_SIGNED_IN_CHAIN;
  // With the flag clear, ZQC_X509_SELF_SIGNED is reported to the error callback and rejected. With
  // the flag set, the same error goes on to cert_verify, which still has to accept it.
  bool to_embedder = x509_error == ZQC_X509_NO_LOCAL_ISSUER ||
                     ((tls->verify_flag & ZQC_TLS_VERIFY_ALLOW_SELF_SIGNED) && self_signed);
  if (!to_embedder) {
    ZQC_LOG_ERR(tls->log, "|certificate verify failed with err_code:%d|", x509_error);
    if (tls->cbs->error) tls->cbs->error(x509_error, tls->user_data);
    return 1;
  }
  if (x509_error == ZQC_X509_NO_LOCAL_ISSUER)
    ZQC_LOG_DBG(tls->log, "unable to get local issuer certificate");
  // The arrays below have room for ZQC_TLS_MAX_CHAIN entries, so a chain of exactly that length
  // passes and one more is refused.
  if (count > ZQC_TLS_MAX_CHAIN) {
    ZQC_LOG_ERR(tls->log, "certificate chain too long");
    ZQC_LOG_ERR(tls->log, "|certificate verify failed with err_code:%d|",
                int(ZQC_X509_CHAIN_TOO_LONG));
    if (tls->cbs->error) tls->cbs->error(ZQC_X509_CHAIN_TOO_LONG, tls->user_data);
    return 1;
  }
  // Keeps the embedder from being asked about a chain with no certificates in it.
  if (!der || !der_len || count == 0) {
    ZQC_LOG_ERR(tls->log, "|get cert array error|%d|", x509_error);
    if (tls->cbs->error) tls->cbs->error(x509_error, tls->user_data);
    return 1;
  }
  // With nobody to ask, the error stands and the certificate is rejected.
  if (!tls->cbs->cert_verify) {
    ZQC_LOG_ERR(tls->log, "|certificate verify failed with err_code:%d|", x509_error);
    if (tls->cbs->error) tls->cbs->error(x509_error, tls->user_data);
    return 1;
  }
  const uint8_t* certs[ZQC_TLS_MAX_CHAIN];
  size_t lens[ZQC_TLS_MAX_CHAIN];
  for (size_t i = 0; i < count; ++i) {
    // Copies pointers, not certificates: the embedder sees the DER bytes the shim passed in.
    certs[i] = der[i];
    lens[i] = der_len[i];
  }
  if (tls->cbs->cert_verify(certs, lens, count, tls->user_data) != 0) return 1;
  // Set only after the embedder's zero answer. It makes the check at the top let the
  // unverifiable-leaf error through, so that error is still refused on a connection whose chain
  // was not accepted.
  tls->embedder_accepted = 1;
  return 0;
}

// Passes on only sessions that can carry early data, so a plain resumption ticket does not reach
// the embedder.
void cb_new_session(void* user, const char* pem, size_t len, int early_data_capable) {
  zqc_tls_conn_t* tls = tls_of(user);
  if (!early_data_capable) {
    ZQC_LOG_DBG(tls->log, "|early data is not enabled|");
    return;
  }
  if (!pem || !len) {
    ZQC_LOG_ERR(tls->log, "|save new session error|");
    return;
  }
  if (tls->cbs->new_session) tls->cbs->new_session(pem, len, tls->user_data);
}

void cb_keylog(void* user, const char* line) {
  zqc_tls_conn_t* tls = tls_of(user);
  if (tls->cbs->keylog) tls->cbs->keylog(line, tls->user_data);
}

// Lets the embedder pick a certificate by server name. Having no name, no callback, a failed
// callback or an incomplete answer returns 1 and leaves the configured certificate in place. Once
// installation has begun, a failure returns 0.
int cb_select_cert(void* user, const char* server_name) {
  zqc_tls_conn_t* tls = tls_of(user);
  const zqc_bssl_api* api = tls->api;
  // Clients without SNI are served with the configured certificate.
  if (!server_name) {
    ZQC_LOG_ERR(tls->log, "hostname is NULL");
    return 1;
  }
  if (!tls->cbs->server_cert) return 1;
  const char *chain = nullptr, *cert = nullptr, *key = nullptr;
  int r = tls->cbs->server_cert(server_name, &chain, &cert, &key, tls->user_data);
  if (r != 0) {
    ZQC_LOG_INF(tls->log, "|cert cb error|sni:%s|ret:%d", server_name, r);
    return 1;
  }
  // All three parts are needed, so a missing one drops the whole answer before anything is changed
  // on the connection.
  if (!chain || !*chain || !cert || !*cert || !key || !*key) {
    ZQC_LOG_INF(tls->log, "|cert chain or key empty|sni:%s", server_name);
    return 1;
  }
  if (!api->conn_set_chain_pem(tls->ssl, chain, strlen(chain))) {
    ZQC_LOG_ERR(tls->log, "|set chain error|sni:%s|ret:%d", server_name, 0);
    return 0;
  }
  // The parts are installed one after another, so a failure from here on could leave the
  // connection with a mix of the new and the configured certificate.
  if (!api->conn_use_certificate_pem(tls->ssl, cert, strlen(cert))) {
    ZQC_LOG_ERR(tls->log, "|set certificate error|sni:%s|ret:%d", server_name, 0);
    return 0;
  }
  if (!api->conn_use_private_key_pem(tls->ssl, key, strlen(key))) {
    ZQC_LOG_ERR(tls->log, "|set key error|sni:%s|ret:%d", server_name, 0);
    return 0;
  }
  return 1;
}

void cb_log_line(void* user, int level, const char* text) {
  ZQC_LOG_AT(tls_of(user)->log, uint32_t(level), "%s", text);
}

// Filled by position, so the order must match the struct. The read and write secret callbacks have
// the same signature, and swapping them would still compile.
const zqc_bssl_callbacks kBsslCallbacks = {
    cb_set_read_secret, cb_set_write_secret, cb_add_handshake_data, cb_flush_flight,
    cb_send_alert,      cb_alpn_select,      cb_cert_verify,        cb_new_session,
    cb_keylog,          cb_select_cert,      cb_log_line,
};

// Derives both Initial secrets from a connection id and installs one for each direction. The INIT
// crypto object must already exist in the array; zqc_tls_init and zqc_tls_reset_initial see to
// that.
int install_initial_keys(zqc_tls_conn_t* tls, uint32_t version_index, const zqc_cid_t* dcid) {
  uint8_t cs[ZQC_INITIAL_SECRET_LEN], ss[ZQC_INITIAL_SECRET_LEN];
  int r = zqc_crypto_derive_initial_secrets(version_index, dcid->cid_buf, dcid->cid_len, cs,
                                            ss);
  if (r != 0) {
    ZQC_LOG_ERR(tls->log, "|derive initial secret error|ret:%d", r);
    return r;
  }
  zqc_crypto_t* c = tls->crypto[ZQC_ENC_LEV_INIT];
  bool client = tls->role == ZQC_BSSL_CLIENT;
  // `cs` protects what the client sends and `ss` what the server sends. A client therefore writes
  // with `cs` and reads with `ss`, and a server does the opposite.
  r = zqc_crypto_derive_keys(c, client ? cs : ss, sizeof cs, ZQC_KEY_TYPE_WRITE);
  if (r != 0) {
    ZQC_LOG_ERR(tls->log, client ? "|client install initial write key error"
                                 : "|server install initial write key error");
    memset(cs, 0, sizeof cs);
    memset(ss, 0, sizeof ss);
    return r;
  }
  r = zqc_crypto_derive_keys(c, client ? ss : cs, sizeof cs, ZQC_KEY_TYPE_READ);
  if (r != 0)
    ZQC_LOG_ERR(tls->log, client ? "|client install initial read key error"
                                 : "|server install initial read key error");
  memset(cs, 0, sizeof cs);
  memset(ss, 0, sizeof ss);
  return r;
}

// Advances the handshake as far as the received data allows. ZQC_OK can also mean that more data
// is needed; ZQC_TLS_FLAG_HSK_COMPLETED tells whether it has finished.
int do_handshake(zqc_tls_conn_t* tls) {
  char err[256];
  for (;;) {
    // Drops errors left by earlier calls, so that the text logged below belongs to this attempt.
    tls->api->clear_errors();
    int r = tls->api->conn_do_handshake(tls->ssl);
    if (r == ZQC_BSSL_HS_DONE) break;
    if (r == ZQC_BSSL_HS_PENDING) return ZQC_OK;
    // A refusal of 0-RTT does not end the connection: the state is reset and the handshake goes on
    // at once in the same loop.
    if (r == ZQC_BSSL_HS_EARLY_DATA_REJECTED) {
      tls->api->conn_reset_early_data_reject(tls->ssl);
      continue;
    }
    ZQC_LOG_ERR(tls->log, "|TLS handshake error:%s|", ssl_error(tls->api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  if (!(tls->flag & ZQC_TLS_FLAG_HSK_COMPLETED)) {
    // Set before the callbacks, so completion is reported once even if one of them leads back
    // here.
    tls->flag |= ZQC_TLS_FLAG_HSK_COMPLETED;
    // A last chance to deliver the parameters, so that they precede handshake_completed.
    deliver_peer_tp(tls);
    if (tls->cbs->handshake_completed) tls->cbs->handshake_completed(tls->user_data);
  }
  return ZQC_OK;
}

// Common entry check of the packet functions. A null result covers a level that is out of range,
// has no keys yet or was discarded; `tls` itself must not be null.
zqc_crypto_t* level_crypto(zqc_tls_conn_t* tls, uint32_t level) {
  if (level >= ZQC_ENC_LEV_MAX || !tls->crypto[level]) {
    ZQC_LOG_ERR(tls->log, "|crypto not initialized|level:%d|", int(level));
    return nullptr;
  }
  return tls->crypto[level];
}

}  // namespace

// ---------------------------------------------------------------------------
zqc_tls_engine_ctx_t* zqc_tls_ctx_create(int role, const zqc_tls_config_t* cfg,
                                         const zqc_tls_callbacks_t* cbs,
                                         const zqc_logger_t* log) {
  if ((role != ZQC_BSSL_SERVER && role != ZQC_BSSL_CLIENT) || !cfg || !cbs) return nullptr;
  const zqc_bssl_api* api = zqc_bssl_api_get();
  if (!api) {
    ZQC_LOG_ERR(log, "|tls library unavailable|%s", zqc_bssl_load_error().c_str());
    return nullptr;
  }
  auto* ctx = static_cast<zqc_tls_engine_ctx_t*>(calloc(1, sizeof(zqc_tls_engine_ctx_t)));
  if (!ctx) {
    ZQC_LOG_ERR(log, "|calloc memory for tls ctx error|");
    return nullptr;
  }
  ctx->role = role;
  ctx->api = api;
  ctx->log = log;
  // Copied by value, so the caller's table may go away. Connections point to this copy.
  ctx->cbs = *cbs;
  int r = set_config(ctx, cfg);
  if (r == 0)
    r = role == ZQC_BSSL_CLIENT ? create_client_ssl_ctx(ctx) : create_server_ssl_ctx(ctx);
  if (r != 0) {
    // Also right after a partial setup, as it skips a missing ssl_ctx and frees whatever copies
    // exist.
    zqc_tls_ctx_destroy(ctx);
    return nullptr;
  }
  if (cfg->ciphers) ZQC_LOG_INF(log, "|set cipher suites suc|ciphers:%s", ctx->ciphers);
  // Key logging is switched on only if there is a callback to receive the lines.
  if (cbs->keylog) api->ctx_enable_keylog(ctx->ssl_ctx, 1);
  return ctx;
}

// Connections keep pointers to the context and its callback table, so they have to be destroyed
// first.
void zqc_tls_ctx_destroy(zqc_tls_engine_ctx_t* ctx) {
  if (!ctx) return;
  if (ctx->ssl_ctx) ctx->api->ctx_free(ctx->ssl_ctx);
  free_ctx_copies(ctx);
  free(ctx->alpn_list);
  free(ctx);
}

static void log_alpn_list(zqc_tls_engine_ctx_t* ctx, const char* alpn, size_t len) {
  if (!zqc_log_enabled(ctx->log, ZQC_LOG_EVENT_LEVEL_BASE + ZQC_LOG_INFO)) return;
  char text[1024];
  size_t t = 0;
  // Turns the length-prefixed list into text: the bytes 2 'h' '3' 5 'h' 'q' '-' '2' '9' become
  // "h3,hq-29". The limits leave room for a comma and the final zero, so a long list is cut at
  // 1023 characters.
  for (size_t i = 0; i < ctx->alpn_list_len && t + 2 < sizeof text;) {
    size_t n = ctx->alpn_list[i++];
    if (t) text[t++] = ',';
    for (size_t j = 0; j < n && i < ctx->alpn_list_len && t + 1 < sizeof text; ++j)
      text[t++] = char(ctx->alpn_list[i++]);
  }
  text[t] = 0;
  ZQC_LOG_INF(ctx->log, "|alpn registered|alpn:%*s|alpn_list:%s", len, alpn, text);
}

int zqc_tls_ctx_register_alpn(zqc_tls_engine_ctx_t* ctx, const char* alpn, size_t len) {
  if (!ctx || !alpn || len == 0 || len > ZQC_TLS_MAX_ALPN_LEN) return ZQC_EPARAM;
  // An entry takes len + 1 bytes, hence `<=`. Adding "h3" to an empty list grows it to 2 * (2 + 0)
  // + 1 = 5 bytes and uses 3. A second two-letter name finds 2 bytes free, too few for its 3, and
  // grows the list to 15.
  if (ctx->alpn_list_cap - ctx->alpn_list_len <= len) {
    size_t cap = 2 * (len + ctx->alpn_list_cap) + 1;
    auto* grown = static_cast<uint8_t*>(realloc(ctx->alpn_list, cap));
    if (!grown) {
      ZQC_LOG_ERR(ctx->log, "|alpn list malloc error|");
      return ZQC_ENOMEM;
    }
    ctx->alpn_list = grown;
    ctx->alpn_list_cap = cap;
  }
  // ALPN wire format: one length byte, then the name without a terminator.
  ctx->alpn_list[ctx->alpn_list_len++] = uint8_t(len);
  memcpy(ctx->alpn_list + ctx->alpn_list_len, alpn, len);
  ctx->alpn_list_len += len;
  // A server sets the whole list again after each addition. For a client the list is not passed on
  // here, as each connection brings its own protocol in zqc_tls_create.
  if (ctx->role == ZQC_BSSL_SERVER &&
      !ctx->api->ctx_set_alpn(ctx->ssl_ctx, ctx->alpn_list, ctx->alpn_list_len))
    return ZQC_ETLS_SSL;
  log_alpn_list(ctx, alpn, len);
  return ZQC_OK;
}

int zqc_tls_ctx_unregister_alpn(zqc_tls_engine_ctx_t* ctx, const char* alpn, size_t len) {
  if (!ctx || !alpn || len == 0) return ZQC_EPARAM;
  for (size_t i = 0; i < ctx->alpn_list_len;) {
    size_t n = ctx->alpn_list[i];
    // The length is compared first, so "h3" does not match the start of "h3-29"; the bounds check
    // keeps memcmp inside the list.
    if (n == len && i + 1 + n <= ctx->alpn_list_len &&
        memcmp(ctx->alpn_list + i + 1, alpn, len) == 0) {
      // Closes the gap. Removing "h3" from the front of a 9-byte list moves the 9 - 0 - 1 - 2 = 6
      // bytes behind it to the start.
      memmove(ctx->alpn_list + i, ctx->alpn_list + i + 1 + n,
              ctx->alpn_list_len - i - 1 - n);
      ctx->alpn_list_len -= 1 + n;
      if (ctx->role == ZQC_BSSL_SERVER && ctx->alpn_list_len)
        ctx->api->ctx_set_alpn(ctx->ssl_ctx, ctx->alpn_list, ctx->alpn_list_len);
      return ZQC_OK;
    }
    i += 1 + n;
  }
  return ZQC_ETLS_NO_ALPN;
}

// ---------------------------------------------------------------------------
zqc_tls_conn_t* zqc_tls_create(zqc_tls_engine_ctx_t* ctx, const zqc_tls_conn_config_t* cfg,
                               const zqc_logger_t* log, void* user_data) {
  if (!ctx || !cfg) return nullptr;
  const zqc_bssl_api* api = ctx->api;
  char err[256];
  auto* tls = static_cast<zqc_tls_conn_t*>(calloc(1, sizeof(zqc_tls_conn_t)));
  if (!tls) return nullptr;
  tls->ctx = ctx;
  tls->api = api;
  tls->role = ctx->role;
  tls->verify_flag = cfg->verify_flag;
  // Only a permission; encryption stays on until zqc_tls_set_no_crypto is called.
  tls->no_crypto_allowed = cfg->no_crypto ? 1 : 0;
  tls->log = log;
  tls->cbs = &ctx->cbs;
  tls->user_data = user_data;
  // -1 means no key update yet; zqc_tls_update_1rtt_keys sets 1 for write or 0 for read.
  tls->key_update_side = -1;

  // `tls` is the user pointer that the cb_ functions get back and convert with tls_of.
  tls->ssl = api->conn_new(ctx->ssl_ctx, &kBsslCallbacks, tls);
  if (!tls->ssl) {
    ZQC_LOG_ERR(log, "|SSL_new return null|%s|", ssl_error(api, err, sizeof err));
    // A plain free is enough, since nothing else is owned yet. Later failures need zqc_tls_destroy
    // because `ssl` exists by then.
    free(tls);
    return nullptr;
  }
  if (cfg->trans_params_len &&
      !api->conn_set_transport_params(tls->ssl, cfg->trans_params, cfg->trans_params_len)) {
    ZQC_LOG_ERR(log, "|set transport params error|%s|", ssl_error(api, err, sizeof err));
    zqc_tls_destroy(tls);
    return nullptr;
  }
  // The server's setup ends inside this block; everything after it is for clients.
  if (tls->role == ZQC_BSSL_SERVER) {
    api->conn_enable_early_data(tls->ssl, 1);
    static const uint8_t kEarlyCtx[] = {'z', 'q', 'u', 'i', 'c'};
    // The early-data context binds 0-RTT to our transport parameters too:
    // to the values a client remembers, not to the connection ids and the
    // reset token, which differ on every connection.
    uint8_t buf[512];
    size_t n = sizeof kEarlyCtx;
    memcpy(buf, kEarlyCtx, n);
    zqc_transport_params_t tp;
    zqc_tp_init(&tp);
    if (cfg->trans_params_len &&
        zqc_tp_decode(&tp, ZQC_TP_TYPE_SERVER, cfg->trans_params, cfg->trans_params_len) == 0) {
      tp.original_dest_connection_id_present = false;
      tp.initial_source_connection_id_present = false;
      tp.retry_source_connection_id_present = false;
      tp.stateless_reset_token_present = false;
      tp.preferred_address.present = false;
      size_t m = 0;
      // The context is the 5-byte label, followed by up to 507 bytes of encoded parameters. If
      // decoding or encoding fails, the label alone is used. A server whose remembered limits have
      // changed gets a different context, so BoringSSL refuses early data from older tickets.
      if (zqc_tp_encode(&tp, ZQC_TP_TYPE_SERVER, buf + n, sizeof buf - n, &m) == 0) n += m;
    }
    api->conn_set_early_data_context(tls->ssl, buf, n);
    return tls;
  }

  // A missing or empty name becomes "localhost", both for the name sent to the server and for the
  // name its certificate is checked against.
  const char* host = cfg->hostname && cfg->hostname[0] ? cfg->hostname : "localhost";
  size_t alen = cfg->alpn ? strlen(cfg->alpn) : 0;
  // A client must name a protocol; with none, or one that is too long, no connection is made.
  if (alen == 0 || alen > ZQC_TLS_MAX_ALPN_LEN) {
    ZQC_LOG_ERR(log, "|zqc_create_client_ssl|set alpn error|");
    zqc_tls_destroy(tls);
    return nullptr;
  }
  // A list with a single entry: "h3" is passed as the three bytes 2, 'h', '3'.
  uint8_t alpn[ZQC_TLS_MAX_ALPN_LEN + 1];
  alpn[0] = uint8_t(alen);
  memcpy(alpn + 1, cfg->alpn, alen);
  if (!api->conn_set_server_name(tls->ssl, host) ||
      !api->conn_set_alpn(tls->ssl, alpn, alen + 1)) {
    ZQC_LOG_ERR(log, "|zqc_create_client_ssl|set alpn error|");
    zqc_tls_destroy(tls);
    return nullptr;
  }
  // A session that cannot be used is not fatal. Only result 1 marks the connection as resumed and
  // turns early data on; the other results are logged and a full handshake follows.
  if (cfg->session_data && cfg->session_len) {
    int r = api->conn_set_session_pem(tls->ssl, cfg->session_data, cfg->session_len,
                                      zqc_realtime_now() / 1000000);
    if (r == 1) {
      tls->resumption = 1;
      api->conn_enable_early_data(tls->ssl, 1);
    } else if (r == -1) {
      ZQC_LOG_DBG(log, "|check session timeout failed|%s", "expired");
    } else if (r == -2) {
      ZQC_LOG_DBG(log, "|new mem buf error|%s", ssl_error(api, err, sizeof err));
    } else if (r == -3) {
      ZQC_LOG_ERR(log, "|set session error|%s", ssl_error(api, err, sizeof err));
    } else {
      ZQC_LOG_DBG(log, "|read session ticket info error|%s", ssl_error(api, err, sizeof err));
    }
  }
  // The server is always verified: chain and host name.
  if (!(cfg->verify_flag & ZQC_TLS_VERIFY_PEER))
    ZQC_LOG_WRN(log, "|verify flag off ignored, server is verified|host:%s|", host);
  // The mode is fixed, whatever verify_flag holds. The flag for self-signed certificates takes
  // effect later, in cb_cert_verify.
  if (!api->conn_set_verify(tls->ssl, ZQC_BSSL_VERIFY_PEER, host)) {
    ZQC_LOG_DBG(log, "|certificate verify set hostname failed|");
    zqc_tls_destroy(tls);
    return nullptr;
  }
  return tls;
}

void zqc_tls_destroy(zqc_tls_conn_t* tls) {
  if (!tls) return;
  // Goes first, while the `tls` that the shim holds as its callback pointer is still whole.
  if (tls->ssl) tls->api->conn_free(tls->ssl);
  for (auto*& c : tls->crypto) {
    zqc_crypto_destroy(c);
    c = nullptr;
  }
  free(tls);
}

// Must run before any handshake data is processed, as it creates the Initial keys. A client also
// starts its handshake here, so crypto_data is called with the ClientHello before this returns; a
// server waits for zqc_tls_process_crypto_data.
int zqc_tls_init(zqc_tls_conn_t* tls, uint32_t version_index, const zqc_cid_t* odcid) {
  if (!tls || !odcid) return ZQC_EPARAM;
  tls->version_index = version_index;
  // Versions other than v1 use the draft number of the transport parameters extension. It has to
  // be chosen before the ClientHello is built.
  tls->api->conn_set_legacy_codepoint(tls->ssl, version_index != ZQC_VERSION_INDEX_V1);
  // A repeated call keeps the existing object and installs new keys in it.
  if (!tls->crypto[ZQC_ENC_LEV_INIT]) {
    tls->crypto[ZQC_ENC_LEV_INIT] = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, tls->log);
    if (!tls->crypto[ZQC_ENC_LEV_INIT]) {
      ZQC_LOG_ERR(tls->log, "|create init level crypto error|");
      return ZQC_ETLS_CREATE_CRYPTO;
    }
  }
  int r = install_initial_keys(tls, version_index, odcid);
  if (r != 0) {
    if (tls->role == ZQC_BSSL_CLIENT) ZQC_LOG_ERR(tls->log, "|derive initial keys error|ret:%d", r);
    return r;
  }
  if (tls->role == ZQC_BSSL_CLIENT) return do_handshake(tls);
  return ZQC_OK;
}

// Derives the Initial keys again for another connection id or version, as a client needs after a
// Retry changes its destination id. The handshake itself is left as it is.
int zqc_tls_reset_initial(zqc_tls_conn_t* tls, uint32_t version_index, const zqc_cid_t* dcid) {
  if (!tls || !dcid) return ZQC_EPARAM;
  zqc_crypto_t* old = tls->crypto[ZQC_ENC_LEV_INIT];
  if (!old) {
    ZQC_LOG_ERR(tls->log, "|tls instance is not inited");
    return ZQC_ETLS_NOT_INIT;
  }
  zqc_crypto_t* c = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, tls->log);
  if (!c) return ZQC_ETLS_CREATE_CRYPTO;
  // Put in place before the derivation because install_initial_keys works on the array slot. The
  // old object is kept until the new keys are in, so a failure can put it back.
  tls->crypto[ZQC_ENC_LEV_INIT] = c;
  tls->version_index = version_index;
  int r = install_initial_keys(tls, version_index, dcid);
  if (r != 0) {
    tls->crypto[ZQC_ENC_LEV_INIT] = old;
    zqc_crypto_destroy(c);
    return r;
  }
  zqc_crypto_destroy(old);
  return ZQC_OK;
}

int zqc_tls_process_crypto_data(zqc_tls_conn_t* tls, uint32_t level, const uint8_t* data,
                                size_t len) {
  char err[256];
  if (!tls || level >= ZQC_ENC_LEV_MAX) return ZQC_EPARAM;
  if (!tls->api->conn_provide_data(tls->ssl, int(level), data, len)) {
    ZQC_LOG_ERR(tls->log, "|SSL_provide_quic_data failed|level:%d|%s|", int(level),
                ssl_error(tls->api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  // Once the handshake is done, arriving data holds messages such as new session tickets, which
  // BoringSSL handles through a separate call.
  if (tls->flag & ZQC_TLS_FLAG_HSK_COMPLETED) {
    if (!tls->api->conn_process_post_handshake(tls->ssl)) {
      ZQC_LOG_ERR(tls->log, "|SSL_process_quic_post_handshake failed|%s",
                  ssl_error(tls->api, err, sizeof err));
      return ZQC_ETLS_POST_HANDSHAKE;
    }
    return ZQC_OK;
  }
  // Waiting for more data counts as success here, so ZQC_OK does not mean that the handshake has
  // completed.
  if (do_handshake(tls) != 0) {
    ZQC_LOG_ERR(tls->log, "|zqc_do_handshake failed |");
    return ZQC_ETLS_HANDSHAKE;
  }
  return ZQC_OK;
}

// Replaces the parameters given to zqc_tls_create. For a client this has an effect only before
// zqc_tls_init, which sends them in the ClientHello.
int zqc_tls_update_tp(zqc_tls_conn_t* tls, const uint8_t* tp, size_t len) {
  char err[256];
  if (!tls || !tp || !len) return ZQC_EPARAM;
  if (!tls->api->conn_set_transport_params(tls->ssl, tp, len)) {
    ZQC_LOG_ERR(tls->log, "|set transport params error|%s|", ssl_error(tls->api, err, sizeof err));
    return ZQC_ETLS_SSL;
  }
  return ZQC_OK;
}

// QUIC header protection takes its sample from the encrypted payload, so the payload has to be
// encrypted before this call.
int zqc_tls_encrypt_header(zqc_tls_conn_t* tls, uint32_t level, bool short_header,
                           uint8_t* pkt, uint8_t* pn, const uint8_t* end) {
  zqc_crypto_t* c = level_crypto(tls, level);
  if (!c) return ZQC_ETLS_NOT_INIT;
  return zqc_crypto_encrypt_header(c, short_header, pkt, pn, end);
}

// The reverse order applies on receipt: this comes first, since the packet number and key phase
// that zqc_tls_decrypt_payload needs are hidden until then.
int zqc_tls_decrypt_header(zqc_tls_conn_t* tls, uint32_t level, bool short_header,
                           uint8_t* pkt, uint8_t* pn, const uint8_t* end) {
  zqc_crypto_t* c = level_crypto(tls, level);
  if (!c) return ZQC_ETLS_NOT_INIT;
  return zqc_crypto_decrypt_header(c, short_header, pkt, pn, end);
}

int zqc_tls_encrypt_payload(zqc_tls_conn_t* tls, uint32_t level, uint64_t pn,
                            uint64_t path_id, const uint8_t* header, size_t hlen,
                            const uint8_t* payload, size_t plen, uint8_t* dst, size_t cap,
                            size_t* out_len) {
  zqc_crypto_t* c = level_crypto(tls, level);
  if (!c) return ZQC_ETLS_NOT_INIT;
  // Sending uses the key phase stored by zqc_tls_set_1rtt_key_phase. Decryption takes it from the
  // caller instead, because the peer may already be in another phase.
  return zqc_crypto_encrypt_payload(c, pn, c->key_phase, path_id, header, hlen, payload, plen,
                                    dst, cap, out_len);
}

int zqc_tls_decrypt_payload(zqc_tls_conn_t* tls, uint32_t level, uint64_t pn,
                            uint32_t key_phase, uint64_t path_id, const uint8_t* header,
                            size_t hlen, const uint8_t* payload, size_t plen, uint8_t* dst,
                            size_t cap, size_t* out_len) {
  zqc_crypto_t* c = level_crypto(tls, level);
  if (!c) return ZQC_ETLS_NOT_INIT;
  return zqc_crypto_decrypt_payload(c, pn, key_phase, path_id, header, hlen, payload, plen, dst,
                                    cap, out_len);
}

int zqc_tls_aead_tag_len(zqc_tls_conn_t* tls, uint32_t level) {
  zqc_crypto_t* c = level_crypto(tls, level);
  if (!c) return ZQC_ETLS_NOT_INIT;
  return int(zqc_crypto_tag_len(c));
}

// Asked per direction, since the read and write keys of a level arrive separately. Unlike
// level_crypto it logs nothing and accepts a null `tls`, so it can be used to poll.
bool zqc_tls_is_key_ready(zqc_tls_conn_t* tls, uint32_t level, int key_type) {
  if (!tls || level >= ZQC_ENC_LEV_MAX || !tls->crypto[level]) return false;
  return zqc_crypto_is_key_ready(tls->crypto[level], key_type);
}

int zqc_tls_set_1rtt_key_phase(zqc_tls_conn_t* tls, uint32_t key_phase) {
  zqc_crypto_t* c = level_crypto(tls, ZQC_ENC_LEV_1RTT);
  if (!c) return ZQC_ETLS_NOT_INIT;
  // The phase is a single bit in the packet header, so a running count can be passed: 2 gives 0
  // and 3 gives 1. No keys are derived here; zqc_tls_update_1rtt_keys does that.
  c->key_phase = key_phase & 1;
  return ZQC_OK;
}

int zqc_tls_update_1rtt_keys(zqc_tls_conn_t* tls, int direction) {
  if (!tls || !tls->crypto[ZQC_ENC_LEV_1RTT]) {
    if (tls) ZQC_LOG_ERR(tls->log, "|invalid state|1rtt crypto is null|");
    return ZQC_EKEY_UPDATE;
  }
  // 1 selects the write keys; any other value selects the read keys.
  int type = direction == 1 ? ZQC_KEY_TYPE_WRITE : ZQC_KEY_TYPE_READ;
  int r = zqc_crypto_derive_updated_keys(tls->crypto[ZQC_ENC_LEV_1RTT], type);
  if (r != 0) {
    if (type == ZQC_KEY_TYPE_WRITE) ZQC_LOG_ERR(tls->log, "|derive write keys error|");
    return ZQC_EKEY_UPDATE;
  }
  tls->key_update_side = type == ZQC_KEY_TYPE_WRITE ? 1 : 0;
  return ZQC_OK;
}

// Left to the caller to time, because packets protected with the previous keys can still arrive
// after an update.
void zqc_tls_discard_old_1rtt_keys(zqc_tls_conn_t* tls) {
  if (tls && tls->crypto[ZQC_ENC_LEV_1RTT])
    zqc_crypto_discard_old_keys(tls->crypto[ZQC_ENC_LEV_1RTT]);
}

void zqc_tls_discard_keys(zqc_tls_conn_t* tls, uint32_t level) {
  if (!tls || level >= ZQC_ENC_LEV_MAX) return;
  zqc_crypto_destroy(tls->crypto[level]);
  // Cleared so that zqc_tls_destroy does not free the object again. From now on the level counts
  // as never set up, and packet calls for it return ZQC_ETLS_NOT_INIT.
  tls->crypto[level] = nullptr;
}

// True only for a client whose stored session was accepted by the shim and whose 0-RTT write keys
// are installed, so it stays false until zqc_tls_init has run.
bool zqc_tls_is_early_data_ready(zqc_tls_conn_t* tls) {
  return tls && tls->role == ZQC_BSSL_CLIENT && tls->resumption &&
         zqc_tls_is_key_ready(tls, ZQC_ENC_LEV_0RTT, ZQC_KEY_TYPE_WRITE);
}

// 1 means accepted, -1 not accepted, and 0 that a client had no early data to send. As -1 also
// covers an answer still to come, the result is final only after the handshake.
int zqc_tls_is_early_data_accepted(zqc_tls_conn_t* tls) {
  if (!tls) return 0;
  if (tls->role == ZQC_BSSL_CLIENT && !zqc_tls_is_early_data_ready(tls)) return 0;
  return tls->api->conn_early_data_accepted(tls->ssl) ? 1 : -1;
}

void zqc_tls_get_selected_alpn(zqc_tls_conn_t* tls, const char** alpn, size_t* len) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  // The outputs are written in every case: null and 0 if there is no connection or no protocol
  // yet. The name has no terminating zero, so `len` must be used.
  if (tls && tls->api && tls->ssl) tls->api->conn_get_alpn(tls->ssl, &p, &n);
  *alpn = reinterpret_cast<const char*>(p);
  *len = n;
}

bool zqc_tls_is_handshake_completed(const zqc_tls_conn_t* tls) {
  return tls && (tls->flag & ZQC_TLS_FLAG_HSK_COMPLETED);
}

// Has to come before the 0-RTT and 1-RTT secrets, since on_secret reads the flag when it creates
// those levels. It is refused unless the local config allowed it.
int zqc_tls_set_no_crypto(zqc_tls_conn_t* tls) {
  if (!tls || !tls->no_crypto_allowed) {
    if (tls) ZQC_LOG_ERR(tls->log, "|no_crypto not configured locally, refused|");
    return ZQC_EPARAM;
  }
  tls->no_crypto = 1;
  return ZQC_OK;
}

int zqc_tls_cal_retry_integrity_tag(zqc_tls_conn_t* tls, const uint8_t* pseudo, size_t len,
                                    uint8_t* tag, size_t cap, size_t* out_len) {
  if (!tls || !pseudo || !tag || !out_len || len < 1 || cap < ZQC_RETRY_TAG_LEN)
    return ZQC_EPARAM;
  // The pseudo packet starts with the original connection id's length, then the id, then the Retry
  // packet. With 50 bytes and a first byte of 8, the id is bytes 1-8 and the remaining 50 - 1 - 8
  // = 41 bytes are the packet.
  size_t odcid_len = pseudo[0];
  // Keeps the subtraction below from wrapping around when the length byte claims more than there
  // is.
  if (1 + odcid_len > len) return ZQC_EPARAM;
  // Uses the version stored by zqc_tls_init or zqc_tls_reset_initial, as the tag's key differs
  // between QUIC versions.
  int r = zqc_crypto_retry_integrity_tag(tls->version_index, pseudo + 1, odcid_len,
                                         pseudo + 1 + odcid_len, len - 1 - odcid_len, tag,
                                         tls->log);
  if (r != 0) {
    ZQC_LOG_ERR(tls->log, "|calculate retry integrity tag error|");
    return r;
  }
  *out_len = ZQC_RETRY_TAG_LEN;
  return ZQC_OK;
}
