// Connection fixtures shared by the QUIC data-path tests, benchmark and fuzz
// target.
#ifndef VELA_QUIC_ZQC_CONN_TEST_UTIL_H_
#define VELA_QUIC_ZQC_CONN_TEST_UTIL_H_

#include <cstdint>
#include <cstring>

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

#endif  // VELA_QUIC_ZQC_CONN_TEST_UTIL_H_
