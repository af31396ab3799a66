// Connection fixtures shared by the QUIC data-path tests, benchmark and fuzz
// target.
#ifndef VELA_QUIC_ZQC_CONN_TEST_UTIL_H_
#define VELA_QUIC_ZQC_CONN_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/zqc_crypto.h"
#include "quic/zqc_engine.h"

// An 8-byte connection id of `fill` bytes with sequence number `seq`.
inline zqc_cid_t TestCid(uint8_t fill, uint64_t seq = 0) {
  zqc_cid_t c;
  zqc_cid_init_zero(&c);
  uint8_t b[8];
  memset(b, fill, sizeof(b));
  zqc_cid_set(&c, b, sizeof(b));
  c.seq_num = seq;
  return c;
}

// A client-role engine with 8-byte cids and no engine callbacks over the
// transport callbacks `tcb`; `user` is their user data.
inline zqc_engine_t* CreateTestEngine(const zqc_transport_callbacks_t& tcb, void* user,
                                      bool batch_send = false) {
  zqc_config_t cfg;
  zqc_engine_get_default_config(&cfg, ZQC_ENGINE_CLIENT);
  cfg.cid_len = 8;
  cfg.batch_send = batch_send ? 1 : 0;
  zqc_tls_config_t tls_cfg;
  zqc_engine_callbacks_t ecb = {};
  return zqc_engine_create(ZQC_ENGINE_CLIENT, &cfg, &tls_cfg, &ecb, &tcb, user);
}

// Gives a connection the 1-RTT keys a handshake would leave, from 32-byte
// traffic secrets (the TLS record goes with the connection). False when a
// key cannot be derived.
inline bool InstallTestOneRttKeys(zqc_conn_t* conn, const uint8_t* tx_secret,
                                  const uint8_t* rx_secret) {
  auto* tls = static_cast<zqc_tls_conn_t*>(calloc(1, sizeof(zqc_tls_conn_t)));
  if (!tls) return false;
  tls->log = &conn->log;
  tls->key_update_side = -1;
  conn->tls = tls;
  zqc_crypto_t* c = zqc_crypto_create(ZQC_CIPHER_AES_128_GCM_SHA256, &conn->log);
  if (!c) return false;
  tls->crypto[ZQC_ENC_LEV_1RTT] = c;
  return zqc_crypto_save_application_traffic_secret_0(c, tx_secret, 32, ZQC_KEY_TYPE_WRITE) == 0 &&
         zqc_crypto_derive_keys(c, tx_secret, 32, ZQC_KEY_TYPE_WRITE) == 0 &&
         zqc_crypto_save_application_traffic_secret_0(c, rx_secret, 32, ZQC_KEY_TYPE_READ) == 0 &&
         zqc_crypto_derive_keys(c, rx_secret, 32, ZQC_KEY_TYPE_READ) == 0;
}

#endif  // VELA_QUIC_ZQC_CONN_TEST_UTIL_H_
