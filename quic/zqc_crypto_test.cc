/*
 * Checks packet protection against the worked examples of RFC 9001, then against edge cases that
 * need no published bytes. The Initial packet tests take a client and a server record from one
 * fixture, so what one seals the other can open. Sending protects the payload first and the header
 * second, because the header mask is computed from a sample of the ciphertext; receiving undoes
 * the two in reverse order. Expected values are full hex strings, so a wrong label, nonce or
 * sample offset shows up as a plain mismatch.
 */
#include "quic/zqc_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_test_util.h"

namespace {

// Eight-byte destination cid in hex. The Initial secrets and the Retry tag both depend on it, so
// changing it invalidates the expected values in both kinds of test.
const char kDcid[] = "8394c8f03e515708";

// Both ends of one Initial exchange. It owns the two records and frees them in its destructor, so
// it has to stay a local that is never copied.
struct InitialKeys {
  zqc_crypto_t* client = nullptr;  // writes with the client secret
  zqc_crypto_t* server = nullptr;  // writes with the server secret
  uint8_t cs[32], ss[32];
  InitialKeys() {
    auto dcid = Hex(kDcid);
    EXPECT_EQ(zqc_crypto_derive_initial_secrets(ZQC_VERSION_INDEX_V1, dcid.data(), dcid.size(),
                                                cs, ss),
              0);
    client = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, nullptr);
    server = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, nullptr);
    // The secrets are crossed: the client writes with cs and reads with ss, the server the other
    // way round. Without the crossing, a packet sealed by one record would not open with the
    // other.
    EXPECT_EQ(zqc_crypto_derive_keys(client, cs, 32, ZQC_KEY_TYPE_WRITE), 0);
    EXPECT_EQ(zqc_crypto_derive_keys(client, ss, 32, ZQC_KEY_TYPE_READ), 0);
    EXPECT_EQ(zqc_crypto_derive_keys(server, ss, 32, ZQC_KEY_TYPE_WRITE), 0);
    EXPECT_EQ(zqc_crypto_derive_keys(server, cs, 32, ZQC_KEY_TYPE_READ), 0);
  }
  ~InitialKeys() {
    zqc_crypto_destroy(client);
    zqc_crypto_destroy(server);
  }
};

TEST(ZqcCryptoRfc9001, InitialSecretsAndKeys) {
  InitialKeys k;
  EXPECT_EQ(ToHex(k.cs, 32), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(ToHex(k.ss, 32), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  // Freshly derived keys are expected in phase slot 0, as no key update has taken place. The
  // header protection key sits outside the phase slots, with one per direction.
  const zqc_crypto_keys_t& cw = k.client->keys[ZQC_KEY_TYPE_WRITE][0];
  EXPECT_EQ(ToHex(cw.key, cw.key_len), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(ToHex(cw.iv, cw.iv_len), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(ToHex(k.client->hp_key[ZQC_KEY_TYPE_WRITE], 16), "9f50449e04a0e810283a1e9933adedd2");
  const zqc_crypto_keys_t& sw = k.server->keys[ZQC_KEY_TYPE_WRITE][0];
  EXPECT_EQ(ToHex(sw.key, sw.key_len), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(ToHex(sw.iv, sw.iv_len), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(ToHex(k.server->hp_key[ZQC_KEY_TYPE_WRITE], 16), "c206b8d9b9f0f37644430b490eeaa314");
  EXPECT_TRUE(zqc_crypto_is_key_ready(k.client, ZQC_KEY_TYPE_WRITE));
}

// Client Initial of RFC 9001 A.2: the first ciphertext bytes are the header
// protection sample, and the sample gives the published mask and header.
TEST(ZqcCryptoRfc9001, ClientInitialSampleMaskAndHeader) {
  InitialKeys k;
  // 22 bytes: first byte, 4 of version, cid length and 8 of cid, an empty source cid, an empty
  // token, 2 of length and 4 of packet number. The length field 0x449e is a varint for 1182, which
  // is 4 + 1162 + 16.
  auto header = Hex("c300000001088394c8f03e5157080000449e00000002");
  std::vector<uint8_t> payload(1162, 0);  // CRYPTO frame, then PADDING
  auto crypto_start = Hex("060040f1010000ed0303ebf8fa56f129");
  memcpy(payload.data(), crypto_start.data(), crypto_start.size());
  // Room for the tag is reserved up front: 22 + 1162 + 16 = 1200 bytes.
  std::vector<uint8_t> pkt(header.size() + payload.size() + 16);
  memcpy(pkt.data(), header.data(), header.size());
  size_t n = 0;
  ASSERT_EQ(zqc_crypto_encrypt_payload(k.client, 2, 0, 0, header.data(), header.size(),
                                       payload.data(), payload.size(),
                                       pkt.data() + header.size(), pkt.size() - header.size(),
                                       &n),
            0);
  ASSERT_EQ(n, payload.size() + 16);
  EXPECT_EQ(pkt.size(), 1200u);
  EXPECT_EQ(ToHex(pkt.data() + header.size(), 16), "d1b1c98dd7689fb8ec11d242b123dc9b");
  // The low two bits of 0xc3 are 3, meaning a 4-byte packet number, so the field starts at offset
  // 18. The sample starts 4 bytes after that, at offset 22, which is exactly where the ciphertext
  // begins.
  uint8_t* pn = pkt.data() + header.size() - 4;
  ASSERT_EQ(zqc_crypto_encrypt_header(k.client, false, pkt.data(), pn, pkt.data() + pkt.size()),
            0);
  // In a long header the mask touches the low four bits of the first byte, here c3 to c0, and the
  // packet number, 00000002 to 7b9aec34. Version, cids and length stay readable.
  EXPECT_EQ(ToHex(pkt.data(), header.size()), "c000000001088394c8f03e5157080000449e7b9aec34");

  // The server removes both protections again.
  ASSERT_EQ(zqc_crypto_decrypt_header(k.server, false, pkt.data(), pn, pkt.data() + pkt.size()),
            0);
  EXPECT_EQ(ToHex(pkt.data(), header.size()), ToHex(header));
  std::vector<uint8_t> plain(1500);
  // The header has to be restored before this call, since its unprotected bytes are the associated
  // data. Passing the masked header would make the tag check fail.
  ASSERT_EQ(zqc_crypto_decrypt_payload(k.server, 2, 0, 0, pkt.data(), header.size(),
                                       pkt.data() + header.size(), n, plain.data(),
                                       plain.size(), &n),
            0);
  EXPECT_EQ(n, payload.size());
  EXPECT_EQ(memcmp(plain.data(), payload.data(), n), 0);
}

// Server Initial of RFC 9001 A.3, byte for byte.
TEST(ZqcCryptoRfc9001, ServerInitialPacket) {
  InitialKeys k;
  // The low two bits of 0xc1 are 1, so the packet number takes 2 bytes. The length varint 0x4075
  // is 117, which is 2 + 99 of payload + 16 of tag.
  auto header = Hex("c1000000010008f067a5502a4262b50040750001");
  auto payload = Hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988"
      "cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c940d"
      "89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b0002"
      "0304");
  std::vector<uint8_t> pkt(header.size() + payload.size() + 16);
  memcpy(pkt.data(), header.data(), header.size());
  size_t n = 0;
  ASSERT_EQ(zqc_crypto_encrypt_payload(k.server, 1, 0, 0, header.data(), header.size(),
                                       payload.data(), payload.size(),
                                       pkt.data() + header.size(), pkt.size() - header.size(),
                                       &n),
            0);
  // With a 2-byte packet number the sample still starts 4 bytes after the field's start, so it
  // skips the first two ciphertext bytes, unlike in the client packet.
  uint8_t* pn = pkt.data() + header.size() - 2;
  ASSERT_EQ(zqc_crypto_encrypt_header(k.server, false, pkt.data(), pn, pkt.data() + pkt.size()),
            0);
  EXPECT_EQ(ToHex(pkt),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
            "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
            "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
            "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
            "2158407dd074ee");
}

// ChaCha20-Poly1305 short header packet of RFC 9001 A.5, and its key update.
TEST(ZqcCryptoRfc9001, ChaCha20ShortHeader) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  zqc_crypto_t* c = zqc_crypto_create(ZQC_CIPHER_CHACHA20_POLY1305_SHA256, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(zqc_crypto_derive_keys(c, secret.data(), secret.size(), ZQC_KEY_TYPE_WRITE), 0);
  // The saved secret is what the key update further down starts from; deriving keys alone is a
  // separate step.
  ASSERT_EQ(zqc_crypto_save_application_traffic_secret_0(c, secret.data(), secret.size(),
                                                         ZQC_KEY_TYPE_WRITE),
            0);
  const zqc_crypto_keys_t& w = c->keys[ZQC_KEY_TYPE_WRITE][0];
  EXPECT_EQ(ToHex(w.key, w.key_len),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(ToHex(w.iv, w.iv_len), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(ToHex(c->hp_key[ZQC_KEY_TYPE_WRITE], 32),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");

  auto header = Hex("4200bff4");
  uint8_t pkt[64];
  memcpy(pkt, header.data(), 4);
  const uint8_t payload = 0x01;
  size_t n = 0;
  // The nonce takes the full packet number, 654360564 or 0x2700bff4, while the header carries just
  // its low three bytes, 00bff4.
  ASSERT_EQ(zqc_crypto_encrypt_payload(c, 654360564ull, 0, 0, header.data(), 4, &payload, 1,
                                       pkt + 4, sizeof(pkt) - 4, &n),
            0);
  ASSERT_EQ(n, 17u);
  // The smallest packet that still holds a sample: the packet number starts at 1, the sample at 5,
  // and 5 + 16 = 21 is exactly the packet's 4 + 17 bytes.
  ASSERT_EQ(zqc_crypto_encrypt_header(c, true, pkt, pkt + 1, pkt + 4 + n), 0);
  EXPECT_EQ(ToHex(pkt, 4 + n), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  // "quic ku" gives the next phase's secret; header protection stays.
  ASSERT_EQ(zqc_crypto_derive_updated_keys(c, ZQC_KEY_TYPE_WRITE), 0);
  EXPECT_EQ(ToHex(c->keys[ZQC_KEY_TYPE_WRITE][1].secret, 32),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  zqc_crypto_destroy(c);
}

TEST(ZqcCryptoRfc9001, RetryIntegrityTag) {
  auto retry = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto odcid = Hex(kDcid);
  uint8_t tag[16];
  // The last 16 bytes of the packet are the tag itself, so they are left out of the input and
  // compared with the result afterwards.
  ASSERT_EQ(zqc_crypto_retry_integrity_tag(ZQC_VERSION_INDEX_V1, odcid.data(), odcid.size(),
                                           retry.data(), retry.size() - 16, tag, nullptr),
            0);
  EXPECT_EQ(ToHex(tag, 16), ToHex(retry.data() + retry.size() - 16, 16));
  // Draft 29 uses other key material.
  ASSERT_EQ(zqc_crypto_retry_integrity_tag(ZQC_VERSION_INDEX_DRAFT29, odcid.data(), odcid.size(),
                                           retry.data(), retry.size() - 16, tag, nullptr),
            0);
  EXPECT_NE(ToHex(tag, 16), ToHex(retry.data() + retry.size() - 16, 16));
}

TEST(ZqcCrypto, KeyPhasesAndDiscard) {
  auto secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  zqc_crypto_t* tx = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, nullptr);
  zqc_crypto_t* rx = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, nullptr);
  zqc_crypto_derive_keys(tx, secret.data(), 32, ZQC_KEY_TYPE_WRITE);
  zqc_crypto_save_application_traffic_secret_0(tx, secret.data(), 32, ZQC_KEY_TYPE_WRITE);
  zqc_crypto_derive_keys(rx, secret.data(), 32, ZQC_KEY_TYPE_READ);
  zqc_crypto_save_application_traffic_secret_0(rx, secret.data(), 32, ZQC_KEY_TYPE_READ);
  // Both ends derive phase 1 from the same saved secret, while phase 0 stays usable. Two live
  // phases let packets that were reordered around an update still be opened.
  ASSERT_EQ(zqc_crypto_derive_updated_keys(tx, ZQC_KEY_TYPE_WRITE), 0);
  ASSERT_EQ(zqc_crypto_derive_updated_keys(rx, ZQC_KEY_TYPE_READ), 0);
  const uint8_t hdr[1] = {0x44}, msg[5] = {1, 2, 3, 4, 5};
  uint8_t ct0[64], ct1[64], out[64];
  size_t n0, n1, n;
  ASSERT_EQ(zqc_crypto_encrypt_payload(tx, 9, 0, 0, hdr, 1, msg, 5, ct0, 64, &n0), 0);
  // Same packet number, path, header and message as the line before; the key phase is the one
  // difference, so differing ciphertext proves that the phase selects the key.
  ASSERT_EQ(zqc_crypto_encrypt_payload(tx, 9, 1, 0, hdr, 1, msg, 5, ct1, 64, &n1), 0);
  EXPECT_NE(memcmp(ct0, ct1, n0), 0);
  EXPECT_EQ(zqc_crypto_decrypt_payload(rx, 9, 1, 0, hdr, 1, ct1, n1, out, 64, &n), 0);
  EXPECT_EQ(zqc_crypto_decrypt_payload(rx, 9, 0, 0, hdr, 1, ct0, n0, out, 64, &n), 0);
  // A phase 0 packet opened with phase 1 keys has to fail on the tag rather than yield garbage.
  EXPECT_NE(zqc_crypto_decrypt_payload(rx, 9, 1, 0, hdr, 1, ct0, n0, out, 64, &n), 0);
  // Switch to phase 1 and discard phase 0.
  rx->key_phase = 1;
  // The discard follows the switch of key_phase, because the current phase is what must survive
  // it. Afterwards phase 0 packets are refused and phase 1 packets still open.
  zqc_crypto_discard_old_keys(rx);
  EXPECT_EQ(zqc_crypto_decrypt_payload(rx, 9, 0, 0, hdr, 1, ct0, n0, out, 64, &n), ZQC_EDECRYPT);
  EXPECT_EQ(zqc_crypto_decrypt_payload(rx, 9, 1, 0, hdr, 1, ct1, n1, out, 64, &n), 0);
  zqc_crypto_destroy(tx);
  zqc_crypto_destroy(rx);
}

TEST(ZqcCrypto, PathIdEntersTheNonce) {
  // A zero IV makes the XOR return its operand, so the layout can be read directly: 4 bytes of
  // path id, then 8 bytes of packet number. Path 1 with packet 5 gives 00000001 followed by
  // 0000000000000005.
  uint8_t iv[12] = {0}, a[12], b[12];
  zqc_crypto_make_nonce(iv, 12, 5, 0, a);
  zqc_crypto_make_nonce(iv, 12, 5, 1, b);
  EXPECT_EQ(ToHex(a, 12), "000000000000000000000005");
  EXPECT_EQ(ToHex(b, 12), "000000010000000000000005");
}

TEST(ZqcCrypto, BoundsAreCheckedBeforeTouchingBytes) {
  InitialKeys k;
  // A packet too short for the sample: nothing changes.
  uint8_t pkt[24] = {0xc3};
  // One byte short: the sample would run from 5 + 4 = 9 to 25, but the packet ends at 24. The copy
  // shows that the refusal comes before any masking.
  uint8_t copy[24];
  memcpy(copy, pkt, sizeof(pkt));
  EXPECT_EQ(zqc_crypto_encrypt_header(k.client, false, pkt, pkt + 5, pkt + sizeof(pkt)),
            ZQC_EPACKET);
  EXPECT_EQ(zqc_crypto_decrypt_header(k.server, false, pkt, pkt + 5, pkt + sizeof(pkt)),
            ZQC_EPACKET);
  EXPECT_EQ(memcmp(pkt, copy, sizeof(pkt)), 0);
  // A payload whose plaintext exceeds the decrypt buffer is refused.
  uint8_t ct[200], plain[64];
  // Sealing needs 150 + 16 = 166 bytes, which fits in 200. Opening would give 150 bytes, too many
  // for the 64-byte buffer, and sealing into 100 bytes fails as well.
  uint8_t msg[150] = {0};
  size_t n;
  ASSERT_EQ(zqc_crypto_encrypt_payload(k.client, 1, 0, 0, pkt, 4, msg, sizeof(msg), ct,
                                       sizeof(ct), &n),
            0);
  EXPECT_EQ(zqc_crypto_decrypt_payload(k.server, 1, 0, 0, pkt, 4, ct, n, plain, sizeof(plain),
                                       &n),
            ZQC_EDECRYPT);
  EXPECT_EQ(zqc_crypto_decrypt_payload(k.server, 1, 0, 0, pkt, 4, ct, 10, plain, sizeof(plain),
                                       &n),
            ZQC_EDECRYPT);  // shorter than a tag
  EXPECT_EQ(zqc_crypto_encrypt_payload(k.client, 1, 0, 0, pkt, 4, msg, sizeof(msg), ct, 100, &n),
            ZQC_EENCRYPT);
}

TEST(ZqcCrypto, NoProtectionMode) {
  zqc_crypto_t* c = zqc_crypto_create(ZQC_CIPHER_NONE, nullptr);
  ASSERT_NE(c, nullptr);
  uint8_t pkt[64] = {0x41, 1, 2, 3, 4};
  uint8_t copy[64];
  memcpy(copy, pkt, sizeof(pkt));
  const uint8_t msg[20] = {9, 9, 9};
  size_t n;
  ASSERT_EQ(zqc_crypto_encrypt_payload(c, 1, 0, 0, pkt, 5, msg, 20, pkt + 5, 59, &n), 0);
  // Without a cipher the output still grows by 16 bytes, 20 + 16 = 36, so size calculations are
  // the same with and without protection.
  EXPECT_EQ(n, 36u);
  ASSERT_EQ(zqc_crypto_encrypt_header(c, true, pkt, pkt + 1, pkt + 5 + n), 0);
  EXPECT_EQ(memcmp(pkt, copy, 5), 0);  // header unchanged
  uint8_t out[64];
  size_t m;
  ASSERT_EQ(zqc_crypto_decrypt_payload(c, 1, 0, 0, pkt, 5, pkt + 5, n, out, 64, &m), 0);
  EXPECT_EQ(m, 20u);
  EXPECT_EQ(memcmp(out, msg, 20), 0);
  zqc_crypto_destroy(c);
  // An unknown suite id gives null, unlike ZQC_CIPHER_NONE, which gives a working record.
  EXPECT_EQ(zqc_crypto_create(0x1234, nullptr), nullptr);
}

}  // namespace
