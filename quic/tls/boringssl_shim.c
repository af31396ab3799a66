/* BoringSSL side of the QUIC TLS layer: compiled against BoringSSL's headers
 * and linked against BoringSSL only. See boringssl_shim.h. */
#include "quic/tls/boringssl_shim.h"

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/chacha.h>
#include <openssl/cipher.h>
#include <openssl/crypto.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/is_boringssl.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Wraps BoringSSL behind plain C functions, so callers handle only opaque handles, integers and
   byte buffers. A context holds the TLS 1.3 settings that its connections share, and a connection
   owns one SSL object plus a copy of the caller's callbacks. Bytes from the peer enter through
   provide_data, and do_handshake then drives BoringSSL, which hands secrets, handshake bytes and
   alerts back through the static callbacks. Those callbacks find their connection through the
   SSL's app data, so it is set before a handshake can run. The key derivation, AEAD and header
   protection helpers at the end need no connection. */
#define ZQC_TICKET_NAME_LEN 16

/* Shared by the connections made from it. They keep a plain pointer and read alpn and ticket_key
   during handshakes, so the context must outlive them. */
struct zqc_bssl_ctx {
  SSL_CTX* ssl_ctx;
  int role;
  uint8_t* alpn; /* server preference list, wire format */
  size_t alpn_len;
  /* Starts with the 16-byte key name. The order of the two secrets after it depends on the length;
     ticket_key_cb does the split. */
  uint8_t ticket_key[80];
  size_t ticket_key_len; /* 0, 48 or 80 */
};

struct zqc_bssl_conn {
  zqc_bssl_ctx* ctx;
  SSL* ssl;
  /* Copied by value, so the caller's struct may go away after zqc_bssl_conn_new; what user points
     to must stay valid. */
  zqc_bssl_callbacks cb;
  void* user;
  /* Last alert BoringSSL asked to send, or -1 for none. Zero cannot mean none, because it is the
     close_notify alert. */
  int sent_alert;
};

struct zqc_bssl_aead {
  EVP_AEAD_CTX* ctx;
};

struct zqc_bssl_hp {
  int alg;
  AES_KEY aes;
  uint8_t chacha_key[32];
};

/* Gives null until zqc_bssl_conn_new has set the app data. */
static zqc_bssl_conn* conn_of(const SSL* ssl) {
  return (zqc_bssl_conn*)SSL_get_app_data(ssl);
}

/* ------------------------------------------------------------ library */

uint32_t zqc_bssl_abi_version(void) { return ZQC_BSSL_ABI_VERSION; }

/* Reports the oldest queued error of this thread and drops the rest, so a second call returns 0
   and an empty string. A null or zero-length buf still gets the code and still empties the queue. */
unsigned long zqc_bssl_error_string(char* buf, size_t len) {
  unsigned long code = ERR_get_error();
  if (buf && len) {
    buf[0] = '\0';
    if (code) ERR_error_string_n(code, buf, len);
  }
  ERR_clear_error();
  return code;
}

void zqc_bssl_clear_errors(void) { ERR_clear_error(); }

const char* zqc_bssl_alert_string(int alert) {
  return SSL_alert_desc_string_long(alert);
}

const char* zqc_bssl_verify_error_string(long x509_error) {
  return X509_verify_cert_error_string(x509_error);
}

/* Frees strings made with malloc here, such as the PEM output of zqc_bssl_cert_generate. It lets
   the caller release them with the same C allocator that made them. */
void zqc_bssl_free(void* p) { free(p); }

int zqc_bssl_rand_bytes(uint8_t* out, size_t len) {
  return RAND_bytes(out, len) == 1;
}

/* ------------------------------------------------------------ certificates */

static char* bio_to_string(BIO* bio) {
  const uint8_t* data = NULL;
  size_t len = 0;
  /* The bytes in a memory BIO carry no terminating NUL, hence the copy with one extra byte. */
  if (!BIO_mem_contents(bio, &data, &len)) return NULL;
  char* s = malloc(len + 1);
  if (!s) return NULL;
  memcpy(s, data, len);
  s[len] = '\0';
  return s;
}

/* Read-only BIO over `len` bytes (BoringSSL takes an int length). */
static BIO* mem_bio(const char* data, size_t len) {
  /* The BIO reads the caller's buffer in place, so the buffer must live until BIO_free. The limit
     matters because a length above INT_MAX could turn negative in the cast, and a negative length
     means "use strlen". */
  if (!data || len > INT_MAX) return NULL;
  return BIO_new_mem_buf(data, (int)len);
}

static X509* pem_to_x509(const char* pem) {
  /* Length -1 makes BoringSSL use strlen, so pem must be NUL-terminated. Only the first
     certificate in it is read. */
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (!bio) return NULL;
  X509* x = PEM_read_bio_X509(bio, NULL, NULL, NULL);
  BIO_free(bio);
  return x;
}

static EVP_PKEY* pem_to_key(const char* pem, size_t len) {
  BIO* bio = mem_bio(pem, len);
  if (!bio) return NULL;
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL);
  BIO_free(bio);
  return k;
}

/* Builds an extension from its text form. X509_add_ext stores a copy, so the local one is freed
   whether or not the add worked. */
static int add_ext(X509* x, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(NULL, v3, nid, value);
  if (!ext) return 0;
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok;
}

/* Makes a new P-256 key and a certificate for it, signed by the issuer if one is given and by the
   new key otherwise. On success the caller owns both strings and releases them with zqc_bssl_free;
   on failure both are null. Every exit after the first check goes through done, where the free
   functions accept null, so a half-built state needs no special handling. */
int zqc_bssl_cert_generate(const char* common_name, const char* dns_name,
                           int is_ca, int days, const char* issuer_cert_pem,
                           const char* issuer_key_pem, char** out_cert_pem,
                           char** out_key_pem) {
  int ok = 0;
  EC_KEY* ec = NULL;
  EVP_PKEY* key = EVP_PKEY_new();
  X509* x = X509_new();
  X509* issuer = NULL;
  EVP_PKEY* issuer_key = NULL;
  BIO* cert_bio = NULL;
  BIO* key_bio = NULL;
  uint64_t serial = 0;
  *out_cert_pem = NULL;
  *out_key_pem = NULL;
  if (!key || !x || !common_name || days <= 0) goto done;
  if (issuer_cert_pem || issuer_key_pem) {
    /* The issuer's certificate and key are useful only as a pair; one without the other is an
       error rather than a fall back to self-signing. */
    if (!issuer_cert_pem || !issuer_key_pem) goto done;
    issuer = pem_to_x509(issuer_cert_pem);
    issuer_key = pem_to_key(issuer_key_pem, strlen(issuer_key_pem));
    if (!issuer || !issuer_key) goto done;
  }
  ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  /* On success the assign call makes key the owner of ec, so ec is freed only in this failure
     branch. Freeing it at done as well would release it twice. */
  if (!ec || !EC_KEY_generate_key(ec) || !EVP_PKEY_assign_EC_KEY(key, ec)) {
    EC_KEY_free(ec);
    goto done;
  }
  if (!RAND_bytes((uint8_t*)&serial, sizeof serial)) goto done;
  /* The shift clears the top bit and the OR sets the lowest one. A random value of 0 becomes 1,
     and all 64 bits set becomes 0x7fffffffffffffff. */
  serial = (serial >> 1) | 1; /* positive, non-zero */
  X509_NAME* name = X509_get_subject_name(x);
  /* Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
     the certificate. The end is counted from now: 30 days gives 2592000 seconds. The public key
     must be set before the extensions, since the subject key identifier is hashed from it. */
  if (!X509_set_version(x, X509_VERSION_3) ||
      !ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) ||
      !X509_gmtime_adj(X509_getm_notBefore(x), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), (long)days * 86400) ||
      !X509_set_pubkey(x, key) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  (const uint8_t*)common_name, -1, -1, 0) ||
      !X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name))
    goto done;
  X509V3_CTX v3;
  /* The extension builder takes issuer data from the first certificate and subject data from the
     second; for a self-signed certificate they are the same. */
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, NULL, NULL, 0);
  if (!add_ext(x, &v3, NID_basic_constraints,
               is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") ||
      !add_ext(x, &v3, NID_key_usage,
               is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
               : issuer ? "critical,digitalSignature"
                        /* a self-signed certificate signs itself */
                        : "critical,digitalSignature,keyCertSign") ||
      !add_ext(x, &v3, NID_subject_key_identifier, "hash"))
    goto done;
  /* "keyid" copies the issuer's subject key identifier, so this applies only when there is a
     separate issuer certificate. */
  if (issuer && !add_ext(x, &v3, NID_authority_key_identifier, "keyid"))
    goto done;
  if (dns_name && *dns_name) {
    /* Four bytes for "DNS:" and one for the NUL. For "a.example", 9 characters, n is 14, and the
       second copy moves 10 bytes, terminator included. */
    size_t n = strlen(dns_name) + 5;
    char* san = malloc(n);
    if (!san) goto done;
    memcpy(san, "DNS:", 4);
    memcpy(san + 4, dns_name, n - 4);
    int added = add_ext(x, &v3, NID_subject_alt_name, san);
    free(san);
    if (!added) goto done;
  }
  /* Signing comes last because the signature covers every field and extension set above. */
  if (!X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256())) goto done;
  cert_bio = BIO_new(BIO_s_mem());
  key_bio = BIO_new(BIO_s_mem());
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio, x) ||
      !PEM_write_bio_PrivateKey(key_bio, key, NULL, NULL, 0, NULL, NULL))
    goto done;
  *out_cert_pem = bio_to_string(cert_bio);
  *out_key_pem = bio_to_string(key_bio);
  ok = *out_cert_pem && *out_key_pem;
  /* If just one of the two copies failed, the other is released too, so the caller never receives
     half a pair. */
  if (!ok) {
    free(*out_cert_pem);
    free(*out_key_pem);
    *out_cert_pem = *out_key_pem = NULL;
  }
done:
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(issuer);
  EVP_PKEY_free(issuer_key);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

/* ------------------------------------------------------------ callbacks */

static int quic_set_read_secret(SSL* ssl, enum ssl_encryption_level_t level,
                                const SSL_CIPHER* cipher,
                                const uint8_t* secret, size_t len) {
  /* The level goes out as a plain int and comes back as a cast in zqc_bssl_conn_provide_data, so
     the shim's level constants must keep BoringSSL's numbering. Only a return of exactly 1 counts
     as success, here and in the four callbacks that follow; anything else, negatives included,
     makes BoringSSL fail the handshake step. */
  zqc_bssl_conn* c = conn_of(ssl);
  return c->cb.set_read_secret(c->user, (int)level, SSL_CIPHER_get_id(cipher),
                               secret, len) == 1;
}

static int quic_set_write_secret(SSL* ssl, enum ssl_encryption_level_t level,
                                 const SSL_CIPHER* cipher,
                                 const uint8_t* secret, size_t len) {
  zqc_bssl_conn* c = conn_of(ssl);
  return c->cb.set_write_secret(c->user, (int)level, SSL_CIPHER_get_id(cipher),
                                secret, len) == 1;
}

static int quic_add_handshake_data(SSL* ssl, enum ssl_encryption_level_t level,
                                   const uint8_t* data, size_t len) {
  zqc_bssl_conn* c = conn_of(ssl);
  return c->cb.add_handshake_data(c->user, (int)level, data, len) == 1;
}

static int quic_flush_flight(SSL* ssl) {
  zqc_bssl_conn* c = conn_of(ssl);
  return c->cb.flush_flight(c->user) == 1;
}

static int quic_send_alert(SSL* ssl, enum ssl_encryption_level_t level,
                           uint8_t alert) {
  zqc_bssl_conn* c = conn_of(ssl);
  /* Stored before the callback runs, so zqc_bssl_conn_sent_alert reports the alert even if the
     callback fails. */
  c->sent_alert = alert;
  return c->cb.send_alert(c->user, (int)level, alert) == 1;
}

static const SSL_QUIC_METHOD kQuicMethod = {
    quic_set_read_secret, quic_set_write_secret, quic_add_handshake_data,
    quic_flush_flight,    quic_send_alert,
};

/* Picks the server's protocol. Our list goes into the argument whose order wins, which is what
   gives the server's preference priority. The optional callback hears about both outcomes, but can
   refuse only a match: a non-zero return then ends the handshake with a fatal alert, while its
   result is ignored when nothing matched. */
static int alpn_select_cb(SSL* ssl, const uint8_t** out, uint8_t* out_len,
                          const uint8_t* in, unsigned in_len, void* arg) {
  zqc_bssl_conn* c = conn_of(ssl);
  uint8_t* selected = NULL;
  uint8_t selected_len = 0;
  (void)arg;
  /* Server preference: the first of our names that the client offers. */
  if (!c->ctx->alpn_len ||
      SSL_select_next_proto(&selected, &selected_len, c->ctx->alpn,
                            (unsigned)c->ctx->alpn_len, in,
                            in_len) != OPENSSL_NPN_NEGOTIATED) {
    if (c->cb.alpn_select) c->cb.alpn_select(c->user, NULL, 0, in, in_len);
    return SSL_TLSEXT_ERR_NOACK;
  }
  if (c->cb.alpn_select &&
      c->cb.alpn_select(c->user, selected, selected_len, in, in_len) != 0)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  *out_len = selected_len;
  return SSL_TLSEXT_ERR_OK;
}

/* Lets the caller install a certificate for the requested host name, which is null if the client
   sent none. BoringSSL would read a negative return as "pause and retry", so every result but 1 is
   turned into 0, a plain failure. */
static int cert_select_cb(SSL* ssl, void* arg) {
  zqc_bssl_conn* c = conn_of(ssl);
  (void)arg;
  if (!c->cb.select_cert) return 1;
  return c->cb.select_cert(c->user,
                           SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) ==
                 1
             ? 1
             : 0;
}

/* Called by the X.509 code during chain building and checking. Steps that passed are accepted at
   once; a failed one is put to the caller's cert_verify, where 0 overrides the error. Without that
   callback the failure stands. Accepting an error lets verification go on, so cert_verify may run
   more than once for one chain. */
static int verify_cb(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  SSL* ssl = X509_STORE_CTX_get_ex_data(store,
                                        SSL_get_ex_data_X509_STORE_CTX_idx());
  zqc_bssl_conn* c = ssl ? conn_of(ssl) : NULL;
  if (!c || !c->cb.cert_verify) return 0;
  int err = X509_STORE_CTX_get_error(store);
  /* The peer's chain as sent, leaf first; the leaf alone if unavailable. */
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  size_t count = chain ? sk_X509_num(chain) : 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!count && leaf) count = 1;
  if (!count) return 0;
  uint8_t** der = calloc(count, sizeof *der);
  size_t* der_len = calloc(count, sizeof *der_len);
  int result = 0, complete = der && der_len;
  for (size_t i = 0; complete && i < count; ++i) {
    X509* cert = chain && sk_X509_num(chain) ? sk_X509_value(chain, i) : leaf;
    /* With der[i] null, i2d_X509 allocates the output itself. It uses BoringSSL's allocator, so
       the entries are released with OPENSSL_free and the two arrays with free. */
    int n = i2d_X509(cert, &der[i]);
    if (n <= 0) complete = 0;
    else der_len[i] = (size_t)n;
  }
  if (complete)
    result = c->cb.cert_verify(c->user, err, (const uint8_t* const*)der,
                               der_len, count) == 0;
  /* After an early stop the remaining entries are still null from calloc, and OPENSSL_free accepts
     null. */
  for (size_t i = 0; der && i < count; ++i) OPENSSL_free(der[i]);
  free(der);
  free(der_len);
  return result;
}

static void keylog_cb(const SSL* ssl, const char* line) {
  zqc_bssl_conn* c = conn_of(ssl);
  if (c && c->cb.keylog) c->cb.keylog(c->user, line);
}

/* Hands a resumable session to the caller as PEM, together with whether it permits early data. The
   text is not NUL-terminated and disappears with the BIO, so the callback must use the length and
   copy what it wants to keep. */
static int new_session_cb(SSL* ssl, SSL_SESSION* session) {
  zqc_bssl_conn* c = conn_of(ssl);
  if (!c || !c->cb.new_session) return 0;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return 0;
  if (PEM_write_bio_SSL_SESSION(bio, session)) {
    const uint8_t* data = NULL;
    size_t len = 0;
    if (BIO_mem_contents(bio, &data, &len))
      c->cb.new_session(c->user, (const char*)data, len,
                        SSL_SESSION_early_data_capable(session));
  }
  BIO_free(bio);
  return 0; /* the session stays BoringSSL's */
}

static void log_error(const zqc_bssl_conn* c, const char* text) {
  if (c && c->cb.log_line) c->cb.log_line(c->user, 2, text);
}

/* Supplies the keys for sealing or opening a session ticket. Returning 1 goes ahead, 0 ignores the
   ticket and -1 is an error. While decrypting, a cipher or HMAC setup failure returns 0, so the
   client falls back to a full handshake. */
static int ticket_key_cb(SSL* ssl, uint8_t* key_name, uint8_t* iv,
                         EVP_CIPHER_CTX* cipher_ctx, HMAC_CTX* hmac_ctx,
                         int encrypt) {
  const zqc_bssl_conn* conn = conn_of(ssl);
  const zqc_bssl_ctx* ctx = conn->ctx;
  const uint8_t* name = ctx->ticket_key;
  const uint8_t *aes_key, *hmac_key;
  size_t hmac_len;
  const EVP_CIPHER* cipher;
  /* The two layouts order their secrets differently. With 80 bytes the HMAC key is at 16 to 47 and
     the AES-256 key at 48 to 79; with 48 bytes the AES-128 key is at 16 to 31 and the HMAC key at
     32 to 47. */
  if (ctx->ticket_key_len == 80) {
    hmac_key = name + 16;
    hmac_len = 32;
    aes_key = name + 48;
    cipher = EVP_aes_256_cbc();
  } else if (ctx->ticket_key_len == 48) {
    aes_key = name + 16;
    hmac_key = name + 32;
    hmac_len = 16;
    cipher = EVP_aes_128_cbc();
  } else {
    log_error(conn, "|get session ticket key failed|");
    return -1;
  }
  if (encrypt) {
    /* Each ticket gets a fresh random IV, since CBC under one long-lived key must not reuse a
       predictable one. */
    if (!RAND_bytes(iv, EVP_CIPHER_iv_length(cipher))) {
      log_error(conn, "|RAND_bytes() failed|");
      return -1;
    }
    if (!EVP_EncryptInit_ex(cipher_ctx, cipher, NULL, aes_key, iv)) {
      log_error(conn, "|EVP_EncryptInit_ex() failed|");
      return -1;
    }
    if (!HMAC_Init_ex(hmac_ctx, hmac_key, hmac_len, EVP_sha256(), NULL)) {
      log_error(conn, "|HMAC_Init_ex() failed|");
      return -1;
    }
    /* The name travels in the ticket and is what the comparison below checks when the client
       returns it. */
    memcpy(key_name, name, ZQC_TICKET_NAME_LEN);
    return 1;
  }
  /* A ticket under another key is ignored: full handshake. */
  if (memcmp(key_name, name, ZQC_TICKET_NAME_LEN) != 0) {
    log_error(conn, "|ssl session ticket decrypt, key name not match|");
    return 0;
  }
  if (!HMAC_Init_ex(hmac_ctx, hmac_key, hmac_len, EVP_sha256(), NULL)) {
    log_error(conn, "|HMAC_Init_ex() failed|");
    return 0;
  }
  if (!EVP_DecryptInit_ex(cipher_ctx, cipher, NULL, aes_key, iv)) {
    log_error(conn, "|EVP_DecryptInit_ex() failed|");
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------ context */

zqc_bssl_ctx* zqc_bssl_ctx_new(int role) {
  if (role != ZQC_BSSL_SERVER && role != ZQC_BSSL_CLIENT) return NULL;
  zqc_bssl_ctx* ctx = calloc(1, sizeof *ctx);
  if (!ctx) return NULL;
  ctx->role = role;
  ctx->ssl_ctx = SSL_CTX_new(TLS_method());
  /* Minimum and maximum are both TLS 1.3, because QUIC permits no older version. */
  if (!ctx->ssl_ctx ||
      !SSL_CTX_set_min_proto_version(ctx->ssl_ctx, TLS1_3_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx->ssl_ctx, TLS1_3_VERSION)) {
    zqc_bssl_ctx_free(ctx);
    return NULL;
  }
  /* Clients pass sessions to new_session_cb and keep none internally, so resumption happens only
     through zqc_bssl_conn_set_session_pem. Servers get the certificate and ALPN hooks instead. */
  if (role == ZQC_BSSL_CLIENT) {
    SSL_CTX_set_session_cache_mode(
        ctx->ssl_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->ssl_ctx, new_session_cb);
  } else {
    SSL_CTX_set_cert_cb(ctx->ssl_ctx, cert_select_cb, NULL);
    SSL_CTX_set_alpn_select_cb(ctx->ssl_ctx, alpn_select_cb, NULL);
  }
  zqc_bssl_ctx_set_session_timeout(ctx, 0);
  return ctx;
}

/* Accepts null and a partly built context, which zqc_bssl_ctx_new relies on. The ticket key is
   wiped with OPENSSL_cleanse because an ordinary memset just before free may be optimised away. */
void zqc_bssl_ctx_free(zqc_bssl_ctx* ctx) {
  if (!ctx) return;
  SSL_CTX_free(ctx->ssl_ctx);
  free(ctx->alpn);
  OPENSSL_cleanse(ctx->ticket_key, sizeof ctx->ticket_key);
  free(ctx);
}

int zqc_bssl_ctx_set_groups(zqc_bssl_ctx* ctx, const char* groups) {
  return groups && SSL_CTX_set1_curves_list(ctx->ssl_ctx, groups) == 1;
}

void zqc_bssl_ctx_set_session_timeout(zqc_bssl_ctx* ctx, uint32_t seconds) {
  /* Zero selects the default of 604800 seconds, which is 7 days. */
  if (!seconds) seconds = 604800;
  SSL_CTX_set_timeout(ctx->ssl_ctx, seconds);
  SSL_CTX_set_session_psk_dhe_timeout(ctx->ssl_ctx, seconds);
}

/* The first certificate is the leaf and the rest become its chain, in file order. The old chain is
   cleared first, so a second call replaces it instead of adding to it. */
int zqc_bssl_ctx_use_cert_chain_pem(zqc_bssl_ctx* ctx, const char* pem,
                                    size_t len) {
  BIO* bio = mem_bio(pem, len);
  if (!bio) return 0;
  X509* leaf = PEM_read_bio_X509(bio, NULL, NULL, NULL);
  int ok = leaf && SSL_CTX_use_certificate(ctx->ssl_ctx, leaf) &&
           SSL_CTX_clear_chain_certs(ctx->ssl_ctx);
  X509_free(leaf);
  X509* extra;
  while (ok && (extra = PEM_read_bio_X509(bio, NULL, NULL, NULL)) != NULL) {
    /* add0 takes over the reference on success, so extra is freed only when the call fails. */
    ok = SSL_CTX_add0_chain_cert(ctx->ssl_ctx, extra);
    if (!ok) X509_free(extra);
  }
  BIO_free(bio);
  if (ok) ERR_clear_error(); /* the end-of-PEM "no start line" */
  return ok;
}

int zqc_bssl_ctx_use_private_key_pem(zqc_bssl_ctx* ctx, const char* pem,
                                     size_t len) {
  EVP_PKEY* key = pem_to_key(pem, len);
  int ok = key && SSL_CTX_use_PrivateKey(ctx->ssl_ctx, key);
  EVP_PKEY_free(key);
  return ok;
}

int zqc_bssl_ctx_use_cert_chain_file(zqc_bssl_ctx* ctx, const char* path) {
  return path && SSL_CTX_use_certificate_chain_file(ctx->ssl_ctx, path) == 1;
}

int zqc_bssl_ctx_use_private_key_file(zqc_bssl_ctx* ctx, const char* path) {
  return path &&
         SSL_CTX_use_PrivateKey_file(ctx->ssl_ctx, path, SSL_FILETYPE_PEM) == 1;
}

int zqc_bssl_ctx_check_private_key(zqc_bssl_ctx* ctx) {
  return SSL_CTX_check_private_key(ctx->ssl_ctx) == 1;
}

/* Adds each certificate of a PEM bundle to the trust store. Text without a single certificate
   counts as failure, hence the added count. */
int zqc_bssl_ctx_add_ca_pem(zqc_bssl_ctx* ctx, const char* pem, size_t len) {
  BIO* bio = mem_bio(pem, len);
  if (!bio) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->ssl_ctx);
  int added = 0, ok = 1;
  X509* cert;
  while (ok && (cert = PEM_read_bio_X509(bio, NULL, NULL, NULL)) != NULL) {
    ok = X509_STORE_add_cert(store, cert);
    added += ok;
    X509_free(cert);
  }
  BIO_free(bio);
  ok = ok && added > 0;
  if (ok) ERR_clear_error();
  return ok;
}

int zqc_bssl_ctx_set_default_verify_paths(zqc_bssl_ctx* ctx) {
  return SSL_CTX_set_default_verify_paths(ctx->ssl_ctx) == 1;
}

int zqc_bssl_ctx_set_alpn(zqc_bssl_ctx* ctx, const uint8_t* list,
                          size_t len) {
  if (len && !list) return 0;
  /* Every entry must be a non-empty length-prefixed name. */
  for (size_t i = 0; i < len; i += 1 + list[i])
    if (list[i] == 0 || i + 1 + list[i] > len) return 0;
  uint8_t* copy = NULL;
  if (len) {
    copy = malloc(len);
    if (!copy) return 0;
    memcpy(copy, list, len);
  }
  /* The old list is released only after the new one is checked and copied, so a failed call leaves
     it in place. A length of 0 clears the list, and alpn_select_cb then selects nothing. */
  free(ctx->alpn);
  ctx->alpn = copy;
  ctx->alpn_len = len;
  return 1;
}

int zqc_bssl_ctx_set_ticket_key(zqc_bssl_ctx* ctx, const uint8_t* key,
                                size_t len) {
  if (ctx->role != ZQC_BSSL_SERVER || (len != 48 && len != 80)) return 0;
  memcpy(ctx->ticket_key, key, len);
  ctx->ticket_key_len = len;
  return SSL_CTX_set_tlsext_ticket_key_cb(ctx->ssl_ctx, ticket_key_cb) == 1;
}

void zqc_bssl_ctx_enable_tickets(zqc_bssl_ctx* ctx, int on) {
  if (on)
    SSL_CTX_clear_options(ctx->ssl_ctx, SSL_OP_NO_TICKET);
  else
    SSL_CTX_set_options(ctx->ssl_ctx, SSL_OP_NO_TICKET);
}

void zqc_bssl_ctx_enable_keylog(zqc_bssl_ctx* ctx, int on) {
  /* This switches key logging for the whole context, but each line goes to its own connection's
     keylog callback; a connection without one logs nothing. */
  SSL_CTX_set_keylog_callback(ctx->ssl_ctx, on ? keylog_cb : NULL);
}

/* ------------------------------------------------------------ connection */

zqc_bssl_conn* zqc_bssl_conn_new(zqc_bssl_ctx* ctx,
                                 const zqc_bssl_callbacks* cb, void* user) {
  /* The five QUIC callbacks are called without a null check later, so they are required here. The
     others are optional and tested where they are used. */
  if (!ctx || !cb || !cb->set_read_secret || !cb->set_write_secret ||
      !cb->add_handshake_data || !cb->flush_flight || !cb->send_alert)
    return NULL;
  zqc_bssl_conn* c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->ctx = ctx;
  c->cb = *cb;
  c->user = user;
  /* Set before anything can fail, because calloc's 0 would read as a real alert. */
  c->sent_alert = -1;
  c->ssl = SSL_new(ctx->ssl_ctx);
  if (!c->ssl) {
    zqc_bssl_conn_free(c);
    return NULL;
  }
  if (!SSL_set_app_data(c->ssl, c)) {
    char text[160];
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    snprintf(text, sizeof text, "|ssl set app data error|%s|", reason ? reason : "");
    log_error(c, text);
    zqc_bssl_conn_free(c);
    return NULL;
  }
  if (!SSL_set_quic_method(c->ssl, &kQuicMethod)) {
    log_error(c, "|ssl set quic method error|");
    zqc_bssl_conn_free(c);
    return NULL;
  }
  if (ctx->role == ZQC_BSSL_CLIENT)
    SSL_set_connect_state(c->ssl);
  else
    SSL_set_accept_state(c->ssl);
  return c;
}

/* The SSL goes first, while the struct its app data points to still exists. A null ssl from a
   failed zqc_bssl_conn_new is fine. */
void zqc_bssl_conn_free(zqc_bssl_conn* conn) {
  if (!conn) return;
  SSL_free(conn->ssl);
  free(conn);
}

int zqc_bssl_conn_is_server(const zqc_bssl_conn* conn) {
  return conn->ctx->role == ZQC_BSSL_SERVER;
}

int zqc_bssl_conn_set_transport_params(zqc_bssl_conn* conn,
                                       const uint8_t* params, size_t len) {
  return SSL_set_quic_transport_params(conn->ssl, params, len) == 1;
}

/* The bytes are borrowed from the SSL object; the caller must not free them. */
void zqc_bssl_conn_get_peer_transport_params(const zqc_bssl_conn* conn,
                                             const uint8_t** params,
                                             size_t* len) {
  SSL_get_peer_quic_transport_params(conn->ssl, params, len);
}

/* Chooses between the draft and the final code point of the QUIC transport parameters extension.
   Both ends must use the same one. */
void zqc_bssl_conn_set_legacy_codepoint(zqc_bssl_conn* conn, int on) {
  SSL_set_quic_use_legacy_codepoint(conn->ssl, on != 0);
}

/* An address literal is no host name: it is matched against the
   certificate's IP addresses and never sent as SNI (RFC 6066, section 3). */
static int is_ip_literal(const char* host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return host && (inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1);
}

int zqc_bssl_conn_set_server_name(zqc_bssl_conn* conn, const char* host) {
  /* An address counts as success with nothing sent, so callers can pass any host here without
     testing it first. */
  if (is_ip_literal(host)) return 1;
  return host && SSL_set_tlsext_host_name(conn->ssl, host) == 1;
}

const char* zqc_bssl_conn_get_server_name(const zqc_bssl_conn* conn) {
  return SSL_get_servername(conn->ssl, TLSEXT_NAMETYPE_host_name);
}

int zqc_bssl_conn_set_alpn(zqc_bssl_conn* conn, const uint8_t* list,
                           size_t len) {
  /* BoringSSL's SSL_set_alpn_protos returns 0 on success. */
  return len > 0 && SSL_set_alpn_protos(conn->ssl, list, len) == 0;
}

void zqc_bssl_conn_get_alpn(const zqc_bssl_conn* conn, const uint8_t** alpn,
                            size_t* len) {
  /* BoringSSL writes an unsigned int while the caller supplies a size_t, so the length goes
     through n. Before a protocol is chosen the result is null and 0. */
  unsigned n = 0;
  *alpn = NULL;
  SSL_get0_alpn_selected(conn->ssl, alpn, &n);
  *len = n;
}

/* Sets whether the peer's certificate is checked and which name it must match. With a null host
   the chain is still verified, but no name is compared. Any mode other than the two known ones is
   refused. */
int zqc_bssl_conn_set_verify(zqc_bssl_conn* conn, int mode, const char* host) {
  if (mode == ZQC_BSSL_VERIFY_NONE) {
    SSL_set_verify(conn->ssl, SSL_VERIFY_NONE, NULL);
    return 1;
  }
  if (mode != ZQC_BSSL_VERIFY_PEER) return 0;
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn->ssl), host) != 1) return 0;
  } else if (host && SSL_set1_host(conn->ssl, host) != 1) {
    return 0;
  }
  SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, verify_cb);
  return 1;
}

long zqc_bssl_conn_verify_result(const zqc_bssl_conn* conn) {
  return SSL_get_verify_result(conn->ssl);
}

int zqc_bssl_conn_use_certificate_pem(zqc_bssl_conn* conn, const char* pem,
                                      size_t len) {
  BIO* bio = mem_bio(pem, len);
  if (!bio) return 0;
  X509* leaf = PEM_read_bio_X509(bio, NULL, NULL, NULL);
  BIO_free(bio);
  int ok = leaf && SSL_use_certificate(conn->ssl, leaf) == 1;
  X509_free(leaf);
  return ok;
}

/* Expects the intermediates without the leaf, which zqc_bssl_conn_use_certificate_pem sets. The
   list replaces any earlier chain. */
int zqc_bssl_conn_set_chain_pem(zqc_bssl_conn* conn, const char* pem,
                                size_t len) {
  BIO* bio = mem_bio(pem, len);
  STACK_OF(X509)* chain = sk_X509_new_null();
  int ok = bio && chain;
  X509* cert;
  while (ok && (cert = PEM_read_bio_X509(bio, NULL, NULL, NULL)) != NULL) {
    ok = sk_X509_push(chain, cert) != 0;
    if (!ok) X509_free(cert);
  }
  if (ok) {
    ERR_clear_error();
    ok = SSL_set1_chain(conn->ssl, chain) == 1;
  }
  /* SSL_set1_chain takes its own references, so the stack and its certificates are released on
     success as well as failure. */
  sk_X509_pop_free(chain, X509_free);
  BIO_free(bio);
  return ok;
}

int zqc_bssl_conn_use_private_key_pem(zqc_bssl_conn* conn, const char* pem,
                                      size_t len) {
  EVP_PKEY* key = pem_to_key(pem, len);
  int ok = key && SSL_use_PrivateKey(conn->ssl, key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

/* Offers a saved session for resumption, so it belongs before the handshake. Returns 1 when
   accepted, 0 when the PEM does not parse, -1 when now is outside the session's lifetime, -2 when
   no BIO could be made and -3 when BoringSSL refuses the session. */
int zqc_bssl_conn_set_session_pem(zqc_bssl_conn* conn, const char* pem,
                                  size_t len, uint64_t now) {
  BIO* bio = mem_bio(pem, len);
  if (!bio) return -2;
  SSL_SESSION* session = PEM_read_bio_SSL_SESSION(bio, NULL, NULL, NULL);
  BIO_free(bio);
  if (!session) return 0;
  uint64_t start = SSL_SESSION_get_time(session);
  uint64_t lifetime = SSL_SESSION_get_timeout(session);
  int result;
  /* The first test must come first: with unsigned values, now - start would wrap if the clock were
     behind. For start 1000 and lifetime 600, now 1600 is still accepted and 1601 is not. */
  if (now < start || now - start > lifetime)
    result = -1;
  else
    result = SSL_set_session(conn->ssl, session) == 1 ? 1 : -3;
  SSL_SESSION_free(session);
  return result;
}

int zqc_bssl_conn_session_reused(const zqc_bssl_conn* conn) {
  return SSL_session_reused(conn->ssl);
}

void zqc_bssl_conn_enable_early_data(zqc_bssl_conn* conn, int on) {
  SSL_set_early_data_enabled(conn->ssl, on != 0);
}

/* On a server, early data is accepted only if this context matches the one in force when the
   ticket was issued, so a change in relevant settings turns 0-RTT off for old tickets. */
int zqc_bssl_conn_set_early_data_context(zqc_bssl_conn* conn,
                                         const uint8_t* context, size_t len) {
  return SSL_set_quic_early_data_context(conn->ssl, context, len) == 1;
}

int zqc_bssl_conn_in_early_data(const zqc_bssl_conn* conn) {
  return SSL_in_early_data(conn->ssl);
}

int zqc_bssl_conn_early_data_accepted(const zqc_bssl_conn* conn) {
  return SSL_early_data_accepted(conn->ssl);
}

/* Needed after zqc_bssl_conn_do_handshake returns ZQC_BSSL_HS_EARLY_DATA_REJECTED; until then
   BoringSSL keeps reporting the rejection instead of continuing. */
void zqc_bssl_conn_reset_early_data_reject(zqc_bssl_conn* conn) {
  SSL_reset_early_data_reject(conn->ssl);
}

/* Only queues the bytes. Progress happens in the next zqc_bssl_conn_do_handshake, or in
   zqc_bssl_conn_process_post_handshake once the handshake is over. */
int zqc_bssl_conn_provide_data(zqc_bssl_conn* conn, int level,
                               const uint8_t* data, size_t len) {
  if (level < ZQC_BSSL_LEVEL_INITIAL || level > ZQC_BSSL_LEVEL_APPLICATION)
    return 0;
  return SSL_provide_quic_data(conn->ssl, (enum ssl_encryption_level_t)level,
                               data, len) == 1;
}

int zqc_bssl_conn_do_handshake(zqc_bssl_conn* conn) {
  /* SSL_get_error looks at this thread's error queue, so a leftover entry, for instance from a
     failed zqc_bssl_aead_open, would turn a harmless "want read" into an error. */
  ERR_clear_error();
  int rc = SSL_do_handshake(conn->ssl);
  /* BoringSSL also reports success as soon as early data may flow. That is still pending here, and
     the caller must call again after more peer data. */
  if (rc > 0)
    return SSL_in_early_data(conn->ssl) ? ZQC_BSSL_HS_PENDING
                                        : ZQC_BSSL_HS_DONE;
  switch (SSL_get_error(conn->ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return ZQC_BSSL_HS_PENDING;
    case SSL_ERROR_EARLY_DATA_REJECTED:
      return ZQC_BSSL_HS_EARLY_DATA_REJECTED;
    default:
      return ZQC_BSSL_HS_ERROR;
  }
}

int zqc_bssl_conn_process_post_handshake(zqc_bssl_conn* conn) {
  ERR_clear_error();
  if (SSL_process_quic_post_handshake(conn->ssl) == 1) return 1;
  /* The call above yields no SSL-style return code, so 0 is passed to stand for its failure.
     Merely needing more data still counts as success. */
  int err = SSL_get_error(conn->ssl, 0);
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

/* Agrees with zqc_bssl_conn_do_handshake: while early data is open, the handshake is not done. */
int zqc_bssl_conn_handshake_done(const zqc_bssl_conn* conn) {
  return !SSL_in_init(conn->ssl) && !SSL_in_early_data(conn->ssl);
}

int zqc_bssl_conn_read_level(const zqc_bssl_conn* conn) {
  return (int)SSL_quic_read_level(conn->ssl);
}

int zqc_bssl_conn_write_level(const zqc_bssl_conn* conn) {
  return (int)SSL_quic_write_level(conn->ssl);
}

size_t zqc_bssl_conn_max_flight_len(const zqc_bssl_conn* conn, int level) {
  return SSL_quic_max_handshake_flight_len(conn->ssl,
                                           (enum ssl_encryption_level_t)level);
}

/* Zero means no cipher has been negotiated yet. Otherwise the id has the same form as the one
   given to the secret callbacks and suits zqc_bssl_alg_from_cipher_id. */
uint32_t zqc_bssl_conn_cipher_id(const zqc_bssl_conn* conn) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(conn->ssl);
  return cipher ? SSL_CIPHER_get_id(cipher) : 0;
}

int zqc_bssl_conn_sent_alert(const zqc_bssl_conn* conn) {
  return conn->sent_alert;
}

/* ------------------------------------------------------------ protection */

int zqc_bssl_alg_from_cipher_id(uint32_t cipher_id) {
  switch (cipher_id) {
    case ZQC_BSSL_CIPHER_AES_128_GCM_SHA256:
      return ZQC_BSSL_ALG_AES_128_GCM;
    case ZQC_BSSL_CIPHER_AES_256_GCM_SHA384:
      return ZQC_BSSL_ALG_AES_256_GCM;
    case ZQC_BSSL_CIPHER_CHACHA20_POLY1305_SHA256:
      return ZQC_BSSL_ALG_CHACHA20_POLY1305;
    default:
      return ZQC_BSSL_ALG_NONE;
  }
}

static const EVP_AEAD* aead_of(int alg) {
  switch (alg) {
    case ZQC_BSSL_ALG_AES_128_GCM:
      return EVP_aead_aes_128_gcm();
    case ZQC_BSSL_ALG_AES_256_GCM:
      return EVP_aead_aes_256_gcm();
    case ZQC_BSSL_ALG_CHACHA20_POLY1305:
      return EVP_aead_chacha20_poly1305();
    default:
      return NULL;
  }
}

static const EVP_MD* md_of(int md) {
  switch (md) {
    case ZQC_BSSL_MD_SHA256:
      return EVP_sha256();
    case ZQC_BSSL_MD_SHA384:
      return EVP_sha384();
    case ZQC_BSSL_MD_MD5:
      return EVP_md5();
    default:
      return NULL;
  }
}

/* Any output pointer may be null, and an unknown alg returns 0 with none written. AES-128-GCM, for
   example, gives key 16, nonce 12, tag 16, header key 16 and SHA-256; only AES-256-GCM pairs with
   SHA-384. */
int zqc_bssl_alg_info(int alg, size_t* key_len, size_t* nonce_len,
                      size_t* tag_len, size_t* hp_key_len, int* md) {
  const EVP_AEAD* aead = aead_of(alg);
  if (!aead) return 0;
  if (key_len) *key_len = EVP_AEAD_key_length(aead);
  if (nonce_len) *nonce_len = EVP_AEAD_nonce_length(aead);
  if (tag_len) *tag_len = EVP_AEAD_max_overhead(aead);
  if (hp_key_len) *hp_key_len = alg == ZQC_BSSL_ALG_AES_128_GCM ? 16 : 32;
  if (md)
    *md = alg == ZQC_BSSL_ALG_AES_256_GCM ? ZQC_BSSL_MD_SHA384
                                          : ZQC_BSSL_MD_SHA256;
  return 1;
}

zqc_bssl_aead* zqc_bssl_aead_new(int alg, const uint8_t* key,
                                 size_t key_len) {
  const EVP_AEAD* aead = aead_of(alg);
  if (!aead || key_len != EVP_AEAD_key_length(aead)) return NULL;
  zqc_bssl_aead* a = calloc(1, sizeof *a);
  if (!a) return NULL;
  a->ctx = EVP_AEAD_CTX_new(aead, key, key_len, EVP_AEAD_DEFAULT_TAG_LENGTH);
  if (!a->ctx) {
    free(a);
    return NULL;
  }
  return a;
}

void zqc_bssl_aead_free(zqc_bssl_aead* aead) {
  if (!aead) return;
  EVP_AEAD_CTX_free(aead->ctx);
  free(aead);
}

/* The output needs room for in_len plus the tag: 100 bytes in gives 116 out with the 16-byte tags
   used here. A nonce must never repeat under one key. */
int zqc_bssl_aead_seal(const zqc_bssl_aead* aead, const uint8_t* nonce,
                       size_t nonce_len, const uint8_t* ad, size_t ad_len,
                       const uint8_t* in, size_t in_len, uint8_t* out,
                       size_t out_cap, size_t* out_len) {
  return EVP_AEAD_CTX_seal(aead->ctx, out, out_len, out_cap, nonce, nonce_len,
                           in, in_len, ad, ad_len) == 1;
}

/* Returns 0 when the tag does not match the ciphertext, nonce and additional data; the output is
   then not usable. */
int zqc_bssl_aead_open(const zqc_bssl_aead* aead, const uint8_t* nonce,
                       size_t nonce_len, const uint8_t* ad, size_t ad_len,
                       const uint8_t* in, size_t in_len, uint8_t* out,
                       size_t out_cap, size_t* out_len) {
  return EVP_AEAD_CTX_open(aead->ctx, out, out_len, out_cap, nonce, nonce_len,
                           in, in_len, ad, ad_len) == 1;
}

zqc_bssl_hp* zqc_bssl_hp_new(int alg, const uint8_t* key, size_t key_len) {
  size_t want = 0;
  if (!zqc_bssl_alg_info(alg, NULL, NULL, NULL, &want, NULL) ||
      key_len != want)
    return NULL;
  zqc_bssl_hp* hp = calloc(1, sizeof *hp);
  if (!hp) return NULL;
  hp->alg = alg;
  if (alg == ZQC_BSSL_ALG_CHACHA20_POLY1305) {
    memcpy(hp->chacha_key, key, 32);
  } else if (AES_set_encrypt_key(key, (unsigned)key_len * 8, &hp->aes) != 0) {
    free(hp);
    return NULL;
  }
  return hp;
}

void zqc_bssl_hp_free(zqc_bssl_hp* hp) {
  if (!hp) return;
  OPENSSL_cleanse(hp, sizeof *hp);
  free(hp);
}

/* Computes the 5-byte header protection mask: one byte for the first header byte and up to four
   for the packet number. Sender and receiver use the same sample, so they get the same mask. */
int zqc_bssl_hp_mask(const zqc_bssl_hp* hp, const uint8_t* sample,
                     size_t sample_len, uint8_t mask[5]) {
  if (sample_len != 16) return 0;
  if (hp->alg == ZQC_BSSL_ALG_CHACHA20_POLY1305) {
    /* Counter: sample[0..3] little-endian; nonce: sample[4..15]. */
    static const uint8_t zeros[5];
    /* Sample bytes 01 02 00 00 give 0x0201, or 513. Each byte is widened before shifting so the
       top one cannot overflow a signed int. */
    uint32_t counter = (uint32_t)sample[0] | (uint32_t)sample[1] << 8 |
                       (uint32_t)sample[2] << 16 | (uint32_t)sample[3] << 24;
    /* Encrypting zeros yields the raw keystream, which is the mask itself. */
    CRYPTO_chacha_20(mask, zeros, 5, hp->chacha_key, sample + 4, counter);
  } else {
    uint8_t block[16];
    AES_encrypt(sample, block, &hp->aes);
    memcpy(mask, block, 5);
  }
  return 1;
}

size_t zqc_bssl_md_size(int md) {
  const EVP_MD* m = md_of(md);
  return m ? EVP_MD_size(m) : 0;
}

int zqc_bssl_hkdf_extract(int md, uint8_t* out, size_t out_cap,
                          size_t* out_len, const uint8_t* secret,
                          size_t secret_len, const uint8_t* salt,
                          size_t salt_len) {
  const EVP_MD* m = md_of(md);
  /* HKDF_extract takes no capacity, so the room for a full digest is checked here. */
  if (!m || out_cap < EVP_MD_size(m)) return 0;
  return HKDF_extract(out, out_len, m, secret, secret_len, salt, salt_len) ==
         1;
}

/* HKDF can produce at most 255 digests, so with SHA-256 an out_len above 8160 fails. */
int zqc_bssl_hkdf_expand(int md, uint8_t* out, size_t out_len,
                         const uint8_t* prk, size_t prk_len,
                         const uint8_t* info, size_t info_len) {
  const EVP_MD* m = md_of(md);
  return m && HKDF_expand(out, out_len, m, prk, prk_len, info, info_len) == 1;
}

/* Builds the TLS 1.3 HkdfLabel and expands with it. For the label "quic key" and out_len 16 the
   info is 00 10, then 0e, then the 14 characters "tls13 quic key", then 00: 18 bytes in all. */
int zqc_bssl_hkdf_expand_label(int md, uint8_t* out, size_t out_len,
                               const uint8_t* secret, size_t secret_len,
                               const char* label, size_t label_len) {
  static const char kPrefix[] = "tls13 ";
  const size_t prefix_len = sizeof kPrefix - 1;
  /* Sized for the longest case: two length bytes, one label length, 255 label bytes and one
     context length. */
  uint8_t info[2 + 1 + 255 + 1];
  if (out_len > 0xffff || prefix_len + label_len > 255) return 0;
  size_t n = 0;
  info[n++] = (uint8_t)(out_len >> 8);
  info[n++] = (uint8_t)out_len;
  info[n++] = (uint8_t)(prefix_len + label_len);
  memcpy(info + n, kPrefix, prefix_len);
  n += prefix_len;
  memcpy(info + n, label, label_len);
  n += label_len;
  info[n++] = 0; /* empty context */
  return zqc_bssl_hkdf_expand(md, out, out_len, secret, secret_len, info, n);
}

int zqc_bssl_hmac(int md, const uint8_t* key, size_t key_len,
                  const uint8_t* data, size_t data_len, uint8_t* out,
                  size_t out_cap, size_t* out_len) {
  const EVP_MD* m = md_of(md);
  unsigned n = 0;
  /* HMAC writes a whole digest without knowing the buffer's size, so a short buffer is refused
     first. *out_len is set only on success. */
  if (!m || out_cap < EVP_MD_size(m)) return 0;
  if (!HMAC(m, key, key_len, data, data_len, out, &n)) return 0;
  *out_len = n;
  return 1;
}
