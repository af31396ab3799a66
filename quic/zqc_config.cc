/*
 * Builds one set of server defaults and one of client defaults on first use, and merges one
 * configuration into another in place. The defaults reach the caller through that same merge, so
 * only the version slots in use are written: a client request fills slot 0 and leaves the caller's
 * other slots as they were. The merge validates as it goes and may stop half way.
 */
#include "quic/zqc_config.h"

#include <cstring>

namespace {

zqc_config_t make_defaults(bool server) {
  zqc_config_t c;
  memset(&c, 0, sizeof(c));
  c.log_level = 3;
  c.log_events = 1;
  c.log_timestamp = 1;
  c.log_level_name = 1;
  c.conn_pool_size = 4096;
  c.streams_hash_buckets = 1024;
  c.conns_hash_buckets = server ? 1048576 : 1024;
  c.active_queue_capacity = server ? 1024 : 128;
  c.wakeup_queue_capacity = server ? 16384 : 128;
  c.support_versions[0] = ZQC_VERSION_V1;
  if (server) c.support_versions[1] = ZQC_VERSION_DRAFT29;
  c.support_version_count = server ? 2 : 1;
  c.cid_len = 8;
  return c;
}

}  // namespace

int zqc_engine_get_default_config(zqc_config_t* config, int type) {
  static const zqc_config_t kServer = make_defaults(true);
  static const zqc_config_t kClient = make_defaults(false);
  return zqc_config_apply(config, type == ZQC_ENGINE_SERVER ? &kServer : &kClient);
}

// Nothing is rolled back on failure: a cid_len of 21 returns -1 after the sizes and the version
// list were written, while the key and the switches still hold their old values.
int zqc_config_apply(zqc_config_t* dst, const zqc_config_t* src) {
  if (src->conn_pool_size) dst->conn_pool_size = src->conn_pool_size;
  if (src->streams_hash_buckets) dst->streams_hash_buckets = src->streams_hash_buckets;
  if (src->conns_hash_buckets) dst->conns_hash_buckets = src->conns_hash_buckets;
  if (src->active_queue_capacity) dst->active_queue_capacity = src->active_queue_capacity;
  if (src->wakeup_queue_capacity) dst->wakeup_queue_capacity = src->wakeup_queue_capacity;

  if (src->support_version_count > ZQC_MAX_SUPPORT_VERSIONS) return -1;
  if (src->support_version_count) {
    dst->support_version_count = src->support_version_count;
    memcpy(dst->support_versions, src->support_versions,
           sizeof(uint32_t) * src->support_version_count);
  }
  if (src->cid_len > ZQC_MAX_CID_LEN) return -1;
  if (src->cid_len) dst->cid_len = src->cid_len;
  // A length of 0 passes too, so unlike a zero size above it does replace: the key length in dst
  // becomes 0.
  if (src->reset_token_key_len <= ZQC_RESET_TOKEN_KEY_MAX) {
    dst->reset_token_key_len = src->reset_token_key_len;
    memcpy(dst->reset_token_key, src->reset_token_key, src->reset_token_key_len);
  }
  dst->always_new_cid = src->always_new_cid;
  dst->log_level = src->log_level;
  dst->log_events = src->log_events;
  dst->log_timestamp = src->log_timestamp;
  dst->log_level_name = src->log_level_name;
  dst->batch_send = src->batch_send;
  dst->reserved_flag = src->reserved_flag;
  return 0;
}
