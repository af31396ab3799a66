// Packet protection (RFC 9001 §5 and §6): keys derived with
// HKDF-Expand-Label, AEAD payload protection with the multipath path id mixed
// into the nonce, header protection, Initial secrets, Retry integrity tags
// and key update. One zqc_crypto_t exists per encryption level; the TLS layer
// creates it and installs secrets. Primitives come from the BoringSSL shim.
#ifndef VELA_QUIC_ZQC_CRYPTO_H_
#define VELA_QUIC_ZQC_CRYPTO_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_util.h"

struct zqc_bssl_api;
struct zqc_bssl_aead;
struct zqc_bssl_hp;

inline constexpr uint32_t ZQC_CIPHER_NONE = 0;  // no protection
inline constexpr uint32_t ZQC_CIPHER_AES_128_GCM_SHA256 = 0x03001301u;
inline constexpr uint32_t ZQC_CIPHER_AES_256_GCM_SHA384 = 0x03001302u;
inline constexpr uint32_t ZQC_CIPHER_CHACHA20_POLY1305_SHA256 = 0x03001303u;

inline constexpr size_t ZQC_CRYPTO_MAX_KEY = 64;
inline constexpr size_t ZQC_CRYPTO_TAG_LEN = 16;
inline constexpr size_t ZQC_HP_SAMPLE_LEN = 16;
inline constexpr size_t ZQC_INITIAL_SECRET_LEN = 32;
inline constexpr size_t ZQC_RETRY_TAG_LEN = 16;

// Version index: 1 QUIC v1, 2 draft 29.
enum zqc_version_index_t : uint32_t {
  ZQC_VERSION_INDEX_NONE = 0,
  ZQC_VERSION_INDEX_V1 = 1,
  ZQC_VERSION_INDEX_DRAFT29 = 2,
};

enum zqc_key_type_t : int { ZQC_KEY_TYPE_READ = 0, ZQC_KEY_TYPE_WRITE = 1 };

struct zqc_crypto_keys_t {
  uint8_t key[ZQC_CRYPTO_MAX_KEY];
  size_t key_len;
  uint8_t iv[ZQC_CRYPTO_MAX_KEY];
  size_t iv_len;
  uint8_t secret[ZQC_CRYPTO_MAX_KEY];
  size_t secret_len;
  zqc_bssl_aead* aead;
};

struct zqc_crypto_t {
  uint32_t cipher_id;
  int alg;  // ZQC_BSSL_ALG_*; 0 in no-protection mode
  size_t key_len, nonce_len, tag_len, hp_key_len, hp_sample_len;
  int md;   // ZQC_BSSL_MD_*
  zqc_crypto_keys_t keys[2][2];  // [read/write][key phase]
  uint8_t hp_key[2][ZQC_CRYPTO_MAX_KEY];
  size_t hp_key_len_set[2];
  zqc_bssl_hp* hp[2];
  const zqc_logger_t* log;
  uint32_t key_phase;  // phase used for sending and the default for reading
  const zqc_bssl_api* api;
};

// Record for a cipher suite id (0 = no protection); null when unsupported or
// when the crypto library cannot be loaded.
zqc_crypto_t* zqc_crypto_create(uint32_t cipher_id, const zqc_logger_t* log);
void zqc_crypto_destroy(zqc_crypto_t* c);

// Key, IV and header-protection key of one direction from a traffic secret,
// into the current key phase. 0, -700 (bad type) or -741.
int zqc_crypto_derive_keys(zqc_crypto_t* c, const uint8_t* secret, size_t len, int type);
// Keeps the 1-RTT traffic secret of a direction for later key updates.
int zqc_crypto_save_application_traffic_secret_0(zqc_crypto_t* c, const uint8_t* secret,
                                                 size_t len, int type);
// Next-phase keys of one direction from "quic ku" (RFC 9001 §6). 0 or -744.
int zqc_crypto_derive_updated_keys(zqc_crypto_t* c, int type);
bool zqc_crypto_is_key_ready(const zqc_crypto_t* c, int type);
size_t zqc_crypto_tag_len(const zqc_crypto_t* c);
void zqc_crypto_discard_old_keys(zqc_crypto_t* c);

// Header protection. `pkt` is the packet's first byte, `pn` its packet
// number field, `end` the end of the protected packet. The sample must lie
// inside the packet: a short packet is refused (-604) before any byte is
// changed. Protecting: -621 without key; removing: -737 without key.
int zqc_crypto_encrypt_header(zqc_crypto_t* c, bool short_header, uint8_t* pkt,
                              uint8_t* pn, const uint8_t* end);
int zqc_crypto_decrypt_header(zqc_crypto_t* c, bool short_header, uint8_t* pkt,
                              uint8_t* pn, const uint8_t* end);

// Nonce = IV XOR (path_id << 64 | pn), big-endian in the IV's last 12 bytes.
void zqc_crypto_make_nonce(const uint8_t* iv, size_t iv_len, uint64_t pn,
                           uint64_t path_id, uint8_t* nonce);

// Payload protection; the output is ciphertext and tag (len + tag_len).
// -736 on failure or when `cap` cannot hold the result.
int zqc_crypto_encrypt_payload(zqc_crypto_t* c, uint64_t pn, uint32_t key_phase,
                               uint64_t path_id, const uint8_t* header, size_t hlen,
                               const uint8_t* payload, size_t plen, uint8_t* dst,
                               size_t cap, size_t* out_len);
// -737 on failure, on a payload shorter than the tag, or when the plaintext
// would not fit in `cap`.
int zqc_crypto_decrypt_payload(zqc_crypto_t* c, uint64_t pn, uint32_t key_phase,
                               uint64_t path_id, const uint8_t* header, size_t hlen,
                               const uint8_t* payload, size_t plen, uint8_t* dst,
                               size_t cap, size_t* out_len);

// One-shot AEAD seal with an explicit key and nonce.
int zqc_crypto_aead_encrypt(zqc_crypto_t* c, const uint8_t* key, size_t key_len,
                            const uint8_t* nonce, size_t nonce_len, const uint8_t* ad,
                            size_t ad_len, const uint8_t* in, size_t in_len,
                            uint8_t* out, size_t cap, size_t* out_len);

// Initial secrets of RFC 9001 §5.2 for a version index and the client's
// original destination cid. 0, -700 or -741.
int zqc_crypto_derive_initial_secrets(uint32_t version_index, const uint8_t* dcid,
                                      size_t dcid_len, uint8_t* client_secret,
                                      uint8_t* server_secret);
// Retry integrity tag (RFC 9001 §5.8) over the pseudo-packet built from the
// original dcid and the Retry packet without its tag. 0 or negative.
int zqc_crypto_retry_integrity_tag(uint32_t version_index, const uint8_t* odcid,
                                   size_t odcid_len, const uint8_t* retry,
                                   size_t retry_len, uint8_t tag[ZQC_RETRY_TAG_LEN],
                                   const zqc_logger_t* log);

#endif  // VELA_QUIC_ZQC_CRYPTO_H_
