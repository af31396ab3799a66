/*
 * Derives QUIC packet protection keys from secrets and uses them to protect and unprotect packets,
 * with all primitives reached through a table of BoringSSL functions. A context keeps packet keys
 * per direction and key phase, but one header protection key per direction. Deriving fills the
 * slot of the current phase; a key update reads that slot and fills the other one. On sending, the
 * payload is sealed before the header is masked, because the mask is computed from ciphertext; on
 * receipt the two steps run in reverse. Initial secrets and Retry tags depend only on the QUIC
 * version and on the caller's input.
 */
#include "quic/zqc_crypto.h"

#include <cstring>
#include <new>

#include "quic/tls/boringssl_loader.h"

namespace {

// Salts for the initial secrets, one per QUIC version. Both ends must use the same bytes, since
// any difference gives different keys and no Initial packet could be opened.
const uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
const uint8_t kSaltD29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                              0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// Each Retry key belongs with the nonce of the same version; mixing versions gives a tag that the
// peer rejects.
const uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
const uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
const uint8_t kRetryKeyD29[16] = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                  0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
const uint8_t kRetryNonceD29[12] = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                    0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

// The library reports success as non-zero; this turns it into 0 or ZQC_EDERIVE. `out` must have
// room for out_len bytes, and lengths above ZQC_CRYPTO_MAX_KEY are refused before anything is
// written.
int expand_label(const zqc_bssl_api* api, int md, const uint8_t* secret, size_t slen,
                 const char* label, uint8_t* out, size_t out_len) {
  if (out_len > ZQC_CRYPTO_MAX_KEY) return ZQC_EDERIVE;
  return api->hkdf_expand_label(md, out, out_len, secret, slen, label, strlen(label))
             ? 0
             : ZQC_EDERIVE;
}

// Clearing the slot also drops the pointer just freed, so a second call does nothing more. It
// zeroes the lengths too, which makes zqc_crypto_is_key_ready report false for that slot.
void free_keys(const zqc_bssl_api* api, zqc_crypto_keys_t* k) {
  if (k->aead) api->aead_free(k->aead);
  memset(k, 0, sizeof(*k));
}

}  // namespace

// Returns null when the library is unavailable, the cipher is unknown or memory runs out. The log
// pointer is kept in the context, so the logger has to outlive it.
zqc_crypto_t* zqc_crypto_create(uint32_t cipher_id, const zqc_logger_t* log) {
  const zqc_bssl_api* api = zqc_bssl_api_get();
  if (!api) {
    ZQC_LOG_ERR(log, "|crypto library unavailable|");
    return nullptr;
  }
  int alg = ZQC_BSSL_ALG_NONE;
  // ZQC_BSSL_ALG_NONE is both the value for "no cipher wanted" and the lookup's failure result, so
  // it is an error only when a real cipher was asked for.
  if (cipher_id != ZQC_CIPHER_NONE) {
    alg = api->alg_from_cipher_id(cipher_id);
    if (alg == ZQC_BSSL_ALG_NONE) {
      ZQC_LOG_ERR(log, "|not supoort cipher_id|%ud|", cipher_id);
      return nullptr;
    }
  }
  auto* c = new (std::nothrow) zqc_crypto_t;
  if (!c) return nullptr;
  // Zeroing leaves every slot without keys and starts in key phase 0; the free, install and
  // readiness code relies on null pointers and zero lengths meaning "not set".
  memset(c, 0, sizeof(*c));
  c->cipher_id = cipher_id;
  c->alg = alg;
  c->log = log;
  c->api = api;
  c->hp_sample_len = ZQC_HP_SAMPLE_LEN;
  if (alg == ZQC_BSSL_ALG_NONE) {
    // Without a cipher the lengths must still be non-zero, because readiness is judged by them and
    // key derivation still runs. The tag length stays real so packet sizes are computed as with a
    // cipher.
    c->key_len = c->nonce_len = 1;
    c->tag_len = ZQC_CRYPTO_TAG_LEN;
    c->hp_key_len = 1;
    c->md = ZQC_BSSL_MD_SHA256;
  } else {
    api->alg_info(alg, &c->key_len, &c->nonce_len, &c->tag_len, &c->hp_key_len, &c->md);
  }
  return c;
}

void zqc_crypto_destroy(zqc_crypto_t* c) {
  if (!c) return;
  // Covers both directions and both phases, including keys prepared for an update that never
  // became current.
  for (auto& dir : c->keys)
    for (auto& k : dir) free_keys(c->api, &k);
  for (auto*& hp : c->hp)
    if (hp) c->api->hp_free(hp);
  delete c;
}

namespace {

// Everything is derived into locals first and the slot is changed only once nothing more can fail,
// so on error the previous keys stay usable. `code` is the error the caller wants reported. The
// secret itself is not stored here.
int install_phase_keys(zqc_crypto_t* c, zqc_crypto_keys_t* k, const uint8_t* secret,
                       size_t len, int code) {
  uint8_t key[ZQC_CRYPTO_MAX_KEY], iv[ZQC_CRYPTO_MAX_KEY];
  // The IV has at least 8 bytes so that a full 64-bit packet number can be mixed in. With no
  // cipher the nonce length of 1 becomes 8; a length of 12 stays 12.
  size_t iv_len = c->nonce_len < 8 ? 8 : c->nonce_len;
  int r = expand_label(c->api, c->md, secret, len, "quic key", key, c->key_len);
  if (r) {
    ZQC_LOG_ERR(c->log, "|zqc_crypto_derive_packet_protection_key failed|ret:%d|", r);
    return code;
  }
  r = expand_label(c->api, c->md, secret, len, "quic iv", iv, iv_len);
  if (r) {
    ZQC_LOG_ERR(c->log, "|zqc_crypto_derive_packet_protection_iv failed|ret:%d|", r);
    return code;
  }
  zqc_bssl_aead* aead = nullptr;
  if (c->alg != ZQC_BSSL_ALG_NONE) {
    aead = c->api->aead_new(c->alg, key, c->key_len);
    if (!aead) return code;
  }
  // The old AEAD context is released only now that its replacement exists.
  if (k->aead) c->api->aead_free(k->aead);
  memcpy(k->key, key, c->key_len);
  k->key_len = c->key_len;
  memcpy(k->iv, iv, iv_len);
  k->iv_len = iv_len;
  k->aead = aead;
  return 0;
}

}  // namespace

// Installs the header key for a direction and the packet keys for its current phase. It does not
// keep the secret, so a later key update also needs zqc_crypto_save_application_traffic_secret_0.
int zqc_crypto_derive_keys(zqc_crypto_t* c, const uint8_t* secret, size_t len, int type) {
  if (type != ZQC_KEY_TYPE_READ && type != ZQC_KEY_TYPE_WRITE) {
    ZQC_LOG_ERR(c->log, "|illegal crypto secret type|type:%d|", type);
    return ZQC_ECRYPTO_PARAM;
  }
  if (len > ZQC_CRYPTO_MAX_KEY) return ZQC_EDERIVE;
  uint8_t hp[ZQC_CRYPTO_MAX_KEY];
  int r = expand_label(c->api, c->md, secret, len, "quic hp", hp, c->hp_key_len);
  if (r) {
    ZQC_LOG_ERR(c->log, "|zqc_crypto_derive_header_protection_key failed|ret:%d|", r);
    return ZQC_EDERIVE;
  }
  // Stays null when there is no cipher, which is why readiness is judged by hp_key_len_set and not
  // by this pointer.
  zqc_bssl_hp* hpc = nullptr;
  if (c->alg != ZQC_BSSL_ALG_NONE) {
    hpc = c->api->hp_new(c->alg, hp, c->hp_key_len);
    if (!hpc) return ZQC_EDERIVE;
  }
  r = install_phase_keys(c, &c->keys[type][c->key_phase], secret, len, ZQC_EDERIVE);
  if (r) {
    // The new header context is not yet owned by `c`, so it has to be freed here; the old header
    // key stays in place.
    if (hpc) c->api->hp_free(hpc);
    return r;
  }
  if (c->hp[type]) c->api->hp_free(c->hp[type]);
  c->hp[type] = hpc;
  memcpy(c->hp_key[type], hp, c->hp_key_len);
  c->hp_key_len_set[type] = c->hp_key_len;
  return 0;
}

// Only stores the secret that a key update starts from and derives nothing. Until it is called for
// the current phase, secret_len is 0 and zqc_crypto_derive_updated_keys refuses.
int zqc_crypto_save_application_traffic_secret_0(zqc_crypto_t* c, const uint8_t* secret,
                                                 size_t len, int type) {
  if (type != ZQC_KEY_TYPE_READ && type != ZQC_KEY_TYPE_WRITE) {
    ZQC_LOG_ERR(c->log, "|illegal crypto secret type|type:%d|", type);
    return ZQC_ECRYPTO_PARAM;
  }
  if (len > ZQC_CRYPTO_MAX_KEY) return ZQC_ECRYPTO_PARAM;
  zqc_crypto_keys_t& k = c->keys[type][c->key_phase];
  memcpy(k.secret, secret, len);
  k.secret_len = len;
  return 0;
}

// Prepares the next phase without switching to it: with key_phase 0 it reads slot 0 and fills slot
// 1. The header protection key is left alone, because QUIC keeps it across key updates.
int zqc_crypto_derive_updated_keys(zqc_crypto_t* c, int type) {
  if (type != ZQC_KEY_TYPE_READ && type != ZQC_KEY_TYPE_WRITE) return ZQC_EKEY_UPDATE;
  zqc_crypto_keys_t& cur = c->keys[type][c->key_phase];
  zqc_crypto_keys_t& next = c->keys[type][c->key_phase ^ 1];
  if (cur.secret_len == 0 || cur.secret_len > ZQC_CRYPTO_MAX_KEY) return ZQC_EKEY_UPDATE;
  uint8_t secret[ZQC_CRYPTO_MAX_KEY];
  size_t slen = cur.secret_len;
  if (expand_label(c->api, c->md, cur.secret, slen, "quic ku", secret, slen))
    return ZQC_EKEY_UPDATE;
  int r = install_phase_keys(c, &next, secret, slen, ZQC_EKEY_UPDATE);
  if (r) return r;
  // Stored only after the keys are installed. Once the phase changes, this becomes the secret from
  // which the following update is derived, so updates form a chain.
  memcpy(next.secret, secret, slen);
  next.secret_len = slen;
  return 0;
}

bool zqc_crypto_is_key_ready(const zqc_crypto_t* c, int type) {
  if (type != ZQC_KEY_TYPE_READ && type != ZQC_KEY_TYPE_WRITE) return false;
  const zqc_crypto_keys_t& k = c->keys[type][c->key_phase];
  // Tests lengths rather than contexts, so a context without a cipher also becomes ready once its
  // keys are derived.
  return k.key_len && k.iv_len && c->hp_key_len_set[type];
}

size_t zqc_crypto_tag_len(const zqc_crypto_t* c) { return c->tag_len; }

// Drops the slot opposite the current phase in both directions. Between deriving updated keys and
// changing key_phase that slot holds the new keys, so calling it then would discard them. Payload
// calls for the dropped phase fail until keys are derived for it again.
void zqc_crypto_discard_old_keys(zqc_crypto_t* c) {
  uint32_t old = c->key_phase ^ 1;
  free_keys(c->api, &c->keys[ZQC_KEY_TYPE_READ][old]);
  free_keys(c->api, &c->keys[ZQC_KEY_TYPE_WRITE][old]);
}

namespace {

// Produces five mask bytes: one for the first header byte and up to four for the packet number. An
// all-zero mask, used without a cipher, changes nothing when XORed in.
int hp_mask(zqc_crypto_t* c, int type, const uint8_t* sample, uint8_t mask[5]) {
  if (c->alg == ZQC_BSSL_ALG_NONE) {
    memset(mask, 0, 5);
    return 0;
  }
  if (!c->hp[type]) return -1;
  return c->api->hp_mask(c->hp[type], sample, ZQC_HP_SAMPLE_LEN, mask) ? 0 : -2;
}

}  // namespace

// Works in place and must run after the payload is sealed, because the sample is taken from the
// ciphertext.
int zqc_crypto_encrypt_header(zqc_crypto_t* c, bool short_header, uint8_t* pkt,
                              uint8_t* pn, const uint8_t* end) {
  // The low two bits hold the packet number length minus one, so a first byte of 0x43 means 4
  // bytes. This has to be read before the first byte is masked.
  size_t pn_len = (pkt[0] & 0x03) + 1;
  // The sample starts 4 bytes after the start of the packet number whatever its real length,
  // because the receiver does not know that length yet. Very short packets therefore need padding
  // to pass this check.
  if (pn + pn_len > end || pn + 4 + ZQC_HP_SAMPLE_LEN > end) {
    ZQC_LOG_ERR(c->log, "|illegal pkt, pkt num exceed buffer");
    return ZQC_EPACKET;
  }
  if (c->alg == ZQC_BSSL_ALG_NONE) return 0;  // header left as it is
  if (!c->hp[ZQC_KEY_TYPE_WRITE]) {
    ZQC_LOG_ERR(c->log, "|hp encrypt key NULL|");
    return ZQC_EHP;
  }
  uint8_t mask[5];
  int r = hp_mask(c, ZQC_KEY_TYPE_WRITE, pn + 4, mask);
  if (r) {
    ZQC_LOG_ERR(c->log, "|calculate header protection mask error|ret:%d|nwrite:%uz|", r, uint64_t(0));
    return ZQC_EHP;
  }
  // A short header has five protected bits and a long header four; the remaining bits stay
  // readable so the receiver can tell the form apart.
  pkt[0] ^= mask[0] & (short_header ? 0x1f : 0x0f);
  for (size_t i = 0; i < pn_len; ++i) pn[i] ^= mask[1 + i];
  return 0;
}

int zqc_crypto_decrypt_header(zqc_crypto_t* c, bool short_header, uint8_t* pkt,
                              uint8_t* pn, const uint8_t* end) {
  // The packet number length is still masked at this point, so only the sample's position can be
  // checked.
  if (pn + 4 + ZQC_HP_SAMPLE_LEN > end) {
    ZQC_LOG_ERR(c->log, "|illegal pkt, pkt num exceed buffer");
    return ZQC_EPACKET;
  }
  if (c->alg == ZQC_BSSL_ALG_NONE) return 0;
  if (!c->hp[ZQC_KEY_TYPE_READ]) {
    ZQC_LOG_ERR(c->log, "|hp rx key NULL|");
    return ZQC_EDECRYPT;
  }
  uint8_t mask[5];
  int r = hp_mask(c, ZQC_KEY_TYPE_READ, pn + 4, mask);
  if (r) {
    ZQC_LOG_ERR(c->log, "|calculate header protection mask error|ret:%d|nwrite:%uz|", r, uint64_t(0));
    return ZQC_EDECRYPT;
  }
  // The first byte must be unmasked before its low two bits are read as the packet number length;
  // the masked bits would give a wrong length.
  pkt[0] ^= mask[0] & (short_header ? 0x1f : 0x0f);
  size_t pn_len = (pkt[0] & 0x03) + 1;
  if (pn + pn_len > end) {
    ZQC_LOG_ERR(c->log, "|illegal pkt, pkt num exceed buffer");
    return ZQC_EPACKET;
  }
  for (size_t i = 0; i < pn_len; ++i) pn[i] ^= mask[1 + i];
  return 0;
}

// Builds the nonce by XORing the packet number into the last 8 IV bytes and the low 32 bits of the
// path id into the 4 bytes before them. With a 12-byte IV, packet 0x0102 on path 1 changes bytes
// 11 (0x02), 10 (0x01) and 3 (0x01). The path id keeps equal packet numbers on different paths
// from sharing a nonce; path 0 leaves those bytes unchanged. `nonce` needs room for iv_len bytes.
void zqc_crypto_make_nonce(const uint8_t* iv, size_t iv_len, uint64_t pn,
                           uint64_t path_id, uint8_t* nonce) {
  memcpy(nonce, iv, iv_len);
  for (size_t i = 0; i < 8 && i < iv_len; ++i)
    nonce[iv_len - 1 - i] ^= uint8_t(pn >> (8 * i));
  if (iv_len >= 12) {
    uint32_t pid = uint32_t(path_id);
    for (size_t i = 0; i < 4; ++i) nonce[iv_len - 9 - i] ^= uint8_t(pid >> (8 * i));
  }
}

int zqc_crypto_encrypt_payload(zqc_crypto_t* c, uint64_t pn, uint32_t key_phase,
                               uint64_t path_id, const uint8_t* header, size_t hlen,
                               const uint8_t* payload, size_t plen, uint8_t* dst,
                               size_t cap, size_t* out_len) {
  // The first test keeps plen + tag_len from wrapping around, which would let the capacity test
  // pass wrongly.
  if (plen > SIZE_MAX - c->tag_len || cap < plen + c->tag_len) {
    ZQC_LOG_ERR(c->log, "|encrypt packet error|ret:%d|nwrite:%uz|", -1, uint64_t(0));
    return ZQC_EENCRYPT;
  }
  // Without a cipher the payload is only copied, with memmove because the buffers may overlap. The
  // reported length includes the tag, so the decrypt side gets plen back when it subtracts it.
  if (c->alg == ZQC_BSSL_ALG_NONE) {
    memmove(dst, payload, plen);
    *out_len = plen + c->tag_len;
    return 0;
  }
  // The slot follows the caller's key_phase, not c->key_phase, and only its low bit counts.
  const zqc_crypto_keys_t& k = c->keys[ZQC_KEY_TYPE_WRITE][key_phase & 1];
  if (!k.aead || !k.iv_len) {
    ZQC_LOG_ERR(c->log, "|pp encrypt key NULL|key_phase:%ui|", uint64_t(key_phase));
    return ZQC_EENCRYPT;
  }
  uint8_t nonce[ZQC_CRYPTO_MAX_KEY];
  zqc_crypto_make_nonce(k.iv, k.iv_len, pn, path_id, nonce);
  size_t n = 0;
  int ok = c->api->aead_seal(k.aead, nonce, k.iv_len, header, hlen, payload, plen, dst,
                             cap, &n);
  if (!ok || n != plen + c->tag_len) {
    ZQC_LOG_ERR(c->log, "|encrypt packet error|ret:%d|nwrite:%uz|", ok, uint64_t(n));
    return ZQC_EENCRYPT;
  }
  *out_len = n;
  return 0;
}

int zqc_crypto_decrypt_payload(zqc_crypto_t* c, uint64_t pn, uint32_t key_phase,
                               uint64_t path_id, const uint8_t* header, size_t hlen,
                               const uint8_t* payload, size_t plen, uint8_t* dst,
                               size_t cap, size_t* out_len) {
  // `plen` includes the tag. Testing it against the tag length first keeps the subtraction from
  // going below zero.
  if (plen < c->tag_len || plen - c->tag_len > cap) {
    ZQC_LOG_INF(c->log, "|decrypt payload error|ret:%d|write:%uz|", -1, uint64_t(plen));
    return ZQC_EDECRYPT;
  }
  if (c->alg == ZQC_BSSL_ALG_NONE) {
    memmove(dst, payload, plen - c->tag_len);
    *out_len = plen - c->tag_len;
    return 0;
  }
  // The phase comes from the caller, so packets of the previous phase can still be opened until
  // zqc_crypto_discard_old_keys drops those keys.
  const zqc_crypto_keys_t& k = c->keys[ZQC_KEY_TYPE_READ][key_phase & 1];
  if (!k.aead || !k.iv_len) {
    ZQC_LOG_ERR(c->log, "|decrypt key NULL|key_phase:%ui|", uint64_t(key_phase));
    return ZQC_EDECRYPT;
  }
  uint8_t nonce[ZQC_CRYPTO_MAX_KEY];
  zqc_crypto_make_nonce(k.iv, k.iv_len, pn, path_id, nonce);
  size_t n = 0;
  // `header` is authenticated as well, so it must hold the same bytes as when it was sealed, which
  // means header protection has to be removed first.
  int ok = c->api->aead_open(k.aead, nonce, k.iv_len, header, hlen, payload, plen, dst,
                             cap, &n);
  if (!ok || n != plen - c->tag_len) {
    ZQC_LOG_INF(c->log, "|decrypt payload error|ret:%d|write:%uz|", ok, uint64_t(n));
    return ZQC_EDECRYPT;
  }
  *out_len = n;
  return 0;
}

// One-off encryption with a key and complete nonce from the caller; the keys stored in the context
// are neither used nor changed. A context without a cipher is refused, as there is no AEAD to run.
int zqc_crypto_aead_encrypt(zqc_crypto_t* c, const uint8_t* key, size_t key_len,
                            const uint8_t* nonce, size_t nonce_len, const uint8_t* ad,
                            size_t ad_len, const uint8_t* in, size_t in_len,
                            uint8_t* out, size_t cap, size_t* out_len) {
  if (c->alg == ZQC_BSSL_ALG_NONE) return ZQC_EENCRYPT;
  zqc_bssl_aead* aead = c->api->aead_new(c->alg, key, key_len);
  if (!aead) return ZQC_EENCRYPT;
  size_t n = 0;
  int ok = c->api->aead_seal(aead, nonce, nonce_len, ad, ad_len, in, in_len, out, cap, &n);
  c->api->aead_free(aead);
  if (!ok) {
    ZQC_LOG_ERR(c->log, "|encrypt packet error|ret:%d|nwrite:%uz|", ok, uint64_t(n));
    return ZQC_EENCRYPT;
  }
  *out_len = n;
  return 0;
}

// Extracts a common secret from the version's salt and the destination cid, then expands it into
// one secret per sender. Both output buffers need ZQC_INITIAL_SECRET_LEN bytes. If the second
// expansion fails, the client secret has already been written, so neither output may be used on a
// non-zero return.
int zqc_crypto_derive_initial_secrets(uint32_t version_index, const uint8_t* dcid,
                                      size_t dcid_len, uint8_t* client_secret,
                                      uint8_t* server_secret) {
  const uint8_t* salt;
  if (version_index == ZQC_VERSION_INDEX_V1) salt = kSaltV1;
  else if (version_index == ZQC_VERSION_INDEX_DRAFT29) salt = kSaltD29;
  else return ZQC_ECRYPTO_PARAM;
  const zqc_bssl_api* api = zqc_bssl_api_get();
  if (!api) return ZQC_EDERIVE;
  uint8_t prk[64];
  size_t prk_len = 0;
  if (!api->hkdf_extract(ZQC_BSSL_MD_SHA256, prk, sizeof(prk), &prk_len, dcid, dcid_len,
                         salt, 20))
    return ZQC_EDERIVE;
  if (expand_label(api, ZQC_BSSL_MD_SHA256, prk, prk_len, "client in", client_secret,
                   ZQC_INITIAL_SECRET_LEN) ||
      expand_label(api, ZQC_BSSL_MD_SHA256, prk, prk_len, "server in", server_secret,
                   ZQC_INITIAL_SECRET_LEN))
    return ZQC_EDERIVE;
  return 0;
}

int zqc_crypto_retry_integrity_tag(uint32_t version_index, const uint8_t* odcid,
                                   size_t odcid_len, const uint8_t* retry,
                                   size_t retry_len, uint8_t tag[ZQC_RETRY_TAG_LEN],
                                   const zqc_logger_t* log) {
  // Pseudo-packet: odcid length, odcid, Retry packet without its tag. Cids
  // are at most 20 bytes and tokens at most 256, so 324 bytes always hold it
  // for packets of this library; longer inputs are refused.
  uint8_t pseudo[324];
  // The cid length is tested first, so the subtraction cannot wrap. With an 8-byte cid the Retry
  // packet may have up to 324 - 1 - 8 = 315 bytes.
  if (odcid_len > 20 || retry_len > sizeof(pseudo) - 1 - odcid_len) return ZQC_EPARAM;
  const uint8_t *key, *nonce;
  if (version_index == ZQC_VERSION_INDEX_V1) { key = kRetryKeyV1; nonce = kRetryNonceV1; }
  else if (version_index == ZQC_VERSION_INDEX_DRAFT29) { key = kRetryKeyD29; nonce = kRetryNonceD29; }
  else return ZQC_ECRYPTO_PARAM;
  pseudo[0] = uint8_t(odcid_len);
  memcpy(pseudo + 1, odcid, odcid_len);
  memcpy(pseudo + 1 + odcid_len, retry, retry_len);
  // A temporary context that only supplies the algorithm; no keys are derived in it and it is
  // destroyed on both outcomes below.
  zqc_crypto_t* c = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, log);
  if (!c) {
    ZQC_LOG_ERR(log, "|create retry crypto error|");
    return ZQC_EENCRYPT;
  }
  size_t n = 0;
  // The plaintext is empty and the pseudo-packet is passed as associated data, so the output is
  // nothing but the authentication tag.
  int r = zqc_crypto_aead_encrypt(c, key, 16, nonce, 12, pseudo, 1 + odcid_len + retry_len,
                                  nullptr, 0, tag, ZQC_RETRY_TAG_LEN, &n);
  zqc_crypto_destroy(c);
  // A successful call that wrote another length would leave `tag` incomplete, so it is turned into
  // an error.
  if (r == 0 && n != ZQC_RETRY_TAG_LEN) r = ZQC_EENCRYPT;
  return r;
}
