// Engine: creation, ALPN registry, connection tables and queues, main
// logic, datagram dispatch and stateless resets.
#include "quic/zqc_engine.h"

#include <algorithm>
#include <cstdio>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_multipath.h"

namespace {

// Runs the connections of one endpoint: it maps packets to connections by cid and keeps the queues
// that decide when each runs. A packet enters through zqc_engine_packet_process, which finds or
// creates the connection, feeds it and puts it in the active queue; zqc_engine_finish_recv or
// zqc_engine_main_logic then runs that queue, sends, and files each connection in the wake-up heap
// under its next due time. The TICKING and WAIT_WAKEUP flags tell which queue holds a connection,
// and NO_DESTROY keeps closed ones alive during a run from the receive path. Tokens, resets and
// the ALPN list hang on the same engine object.
int ConnPqCmpMin(uint64_t a, uint64_t b) { return a < b; }

// ---------------------------------------------------------------------------
// Wake-up queue: a min-heap whose entries know their index.

void WpqSwap(zqc_wakeup_pq_t* pq, size_t i, size_t j) {
  std::swap(pq->elems[i], pq->elems[j]);
  // The stored index must follow each move, since zqc_engine_wakeup_pq_set and
  // zqc_engine_wakeup_pq_remove use it to find an entry without searching the heap.
  pq->elems[i].conn->wakeup_pq_index = int64_t(i);
  pq->elems[j].conn->wakeup_pq_index = int64_t(j);
}

// Moves entry i towards the root while its key is smaller than its parent's. Equal keys stop the
// climb, so entries due at the same time are not swapped for nothing.
void WpqUp(zqc_wakeup_pq_t* pq, size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (pq->elems[parent].key <= pq->elems[i].key) break;
    WpqSwap(pq, i, parent);
    i = parent;
  }
}

// Sinks entry i below the smaller of its children until neither is smaller. Picking the smaller
// one matters: with 9 over 4 and 6, lifting 6 would leave it above 4.
void WpqDown(zqc_wakeup_pq_t* pq, size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < pq->count && pq->elems[l].key < pq->elems[m].key) m = l;
    if (r < pq->count && pq->elems[r].key < pq->elems[m].key) m = r;
    if (m == i) return;
    WpqSwap(pq, i, m);
    i = m;
  }
}

zqc_wakeup_pq_t* WpqCreate(size_t capacity) {
  auto* pq = static_cast<zqc_wakeup_pq_t*>(calloc(1, sizeof(zqc_wakeup_pq_t)));
  if (!pq) return nullptr;
  pq->capacity = capacity ? capacity : 16;
  pq->elems = static_cast<zqc_pq_elem_t*>(calloc(pq->capacity, sizeof(zqc_pq_elem_t)));
  if (!pq->elems) {
    free(pq);
    return nullptr;
  }
  return pq;
}

void WpqDestroy(zqc_wakeup_pq_t* pq) {
  if (!pq) return;
  free(pq->elems);
  free(pq);
}

// Takes out entry i, which must be below count. The last entry fills the hole and may come from
// another branch, so it is tried in both directions: in the heap 1, 10, 2, 11, 12, 3, removing the
// 11 puts 3 under 10, and it has to climb.
void WpqRemoveAt(zqc_wakeup_pq_t* pq, size_t i) {
  zqc_conn_t* c = pq->elems[i].conn;
  size_t last = pq->count - 1;
  if (i != last) WpqSwap(pq, i, last);
  pq->count--;
  c->wakeup_pq_index = -1;
  if (i < pq->count) {
    WpqUp(pq, i);
    WpqDown(pq, size_t(pq->elems[i].conn->wakeup_pq_index));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

uint32_t zqc_murmur_hash2(const uint8_t* data, size_t len) {
  // MurmurHash2 with seed 0. Words are read in the machine's own byte order, so results can differ
  // between platforms; they suit tables in memory, not storage or the wire.
  const uint32_t m = 0x5bd1e995;
  const int r = 24;
  uint32_t h = 0 ^ uint32_t(len);
  while (len >= 4) {
    uint32_t k;
    memcpy(&k, data, 4);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    // The cases fall through on purpose, so 3 leftover bytes are all mixed in before the one
    // multiplication in case 1; with none left the switch does nothing.
    case 3: h ^= uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// Schedules the connection for the given time, with at most one heap entry per connection: an
// existing entry gets the new key in place and moves up or down, whether the time came nearer or
// went further off. The index counts as valid when the entry it points at belongs to this
// connection, which covers a stale or unset value. On ZQC_ENOMEM the heap is as it was and the
// connection is not in it.
int zqc_engine_wakeup_pq_set(zqc_engine_t* engine, zqc_conn_t* conn, uint64_t time) {
  zqc_wakeup_pq_t* pq = engine->conns_wait_wakeup_pq;
  if (conn->wakeup_pq_index >= 0 && size_t(conn->wakeup_pq_index) < pq->count &&
      pq->elems[conn->wakeup_pq_index].conn == conn) {
    size_t i = size_t(conn->wakeup_pq_index);
    pq->elems[i].key = time;
    WpqUp(pq, i);
    WpqDown(pq, size_t(conn->wakeup_pq_index));
    conn->conn_flag |= ZQC_CONN_FLAG_WAIT_WAKEUP;
    return ZQC_OK;
  }
  if (pq->count == pq->capacity) {
    size_t cap = pq->capacity * 2;
    auto* e = static_cast<zqc_pq_elem_t*>(realloc(pq->elems, cap * sizeof(zqc_pq_elem_t)));
    // realloc leaves the old array valid on failure, so elems and capacity change together after
    // it has succeeded.
    if (!e) return ZQC_ENOMEM;
    pq->elems = e;
    pq->capacity = cap;
  }
  pq->elems[pq->count] = {time, conn};
  conn->wakeup_pq_index = int64_t(pq->count);
  pq->count++;
  WpqUp(pq, pq->count - 1);
  conn->conn_flag |= ZQC_CONN_FLAG_WAIT_WAKEUP;
  return ZQC_OK;
}

void zqc_engine_wakeup_pq_remove(zqc_engine_t* engine, zqc_conn_t* conn) {
  zqc_wakeup_pq_t* pq = engine->conns_wait_wakeup_pq;
  // The flag goes even when no entry is found, so that flag and heap agree afterwards; an index
  // that points at another connection's entry is reset, not acted on.
  conn->conn_flag &= ~ZQC_CONN_FLAG_WAIT_WAKEUP;
  if (!pq || conn->wakeup_pq_index < 0) return;
  size_t i = size_t(conn->wakeup_pq_index);
  if (i >= pq->count || pq->elems[i].conn != conn) {
    conn->wakeup_pq_index = -1;
    return;
  }
  WpqRemoveAt(pq, i);
}

// ---------------------------------------------------------------------------
// Tables.

int zqc_insert_conns_hash(zqc_str_hash_table_t* table, zqc_conn_t* conn, const uint8_t* key,
                          size_t len) {
  if (!table || !len) return ZQC_EPARAM;
  if (zqc_str_hash_find(table, key, len) == conn) return ZQC_OK;
  return zqc_str_hash_insert(table, key, len, conn) == 0 ? ZQC_OK : ZQC_ENOMEM;
}

int zqc_remove_conns_hash(zqc_str_hash_table_t* table, zqc_conn_t* conn, const uint8_t* key,
                          size_t len) {
  if (!table || !len) return ZQC_ENOT_FOUND;
  // Only this connection's entry goes.
  if (zqc_str_hash_find(table, key, len) != conn) return ZQC_ENOT_FOUND;
  return zqc_str_hash_delete(table, key, len);
}

zqc_conn_t* zqc_engine_find_conn(zqc_engine_t* engine, const zqc_cid_t* cid, char type) {
  if (!engine || !cid) return nullptr;
  zqc_str_hash_table_t* t = type == 's' ? engine->conns_hash : engine->conns_hash_dcid;
  return static_cast<zqc_conn_t*>(zqc_str_hash_find(t, cid->cid_buf, cid->cid_len));
}

zqc_conn_t* zqc_engine_find_conn_by_scid(zqc_engine_t* engine, const zqc_cid_t* cid) {
  return zqc_engine_find_conn(engine, cid, 's');
}

zqc_stream_t* zqc_stream_create(zqc_engine_t* engine, const zqc_cid_t* scid,
                                const zqc_stream_settings_t* settings, void* user_data) {
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, scid);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|can not find connection|cid:%s", zqc_scid_str(scid));
    return nullptr;
  }
  // RFC 9000 stream types: 0 is a bidirectional stream opened by the client, 1 one opened by the
  // server, so the type follows our own role.
  uint32_t type = conn->stream_conn.is_server ? 1 : 0;
  zqc_stream_t* s =
      zqc_create_stream_with_conn(&conn->stream_conn, UINT64_MAX, type, settings, user_data);
  if (!s) ZQC_LOG_ERR(&conn->log, "|zqc_create_stream_with_conn error|");
  return s;
}

bool zqc_engine_is_batch_send(const zqc_engine_t* engine) {
  return engine->config->batch_send &&
         (engine->transport_cbs.write_socket_mmsg || engine->transport_cbs.write_socket_mmsg_ex);
}

// Puts the connection in the active queue under the time of its last run. TICKING means it is
// queued or being run right now, so calls made during its own run add no second entry. The flag is
// set after the push succeeded; on ZQC_ENOMEM it stays clear.
int zqc_engine_push_active(zqc_engine_t* engine, zqc_conn_t* conn) {
  if (conn->conn_flag & ZQC_CONN_FLAG_TICKING) return ZQC_OK;
  if (zqc_conns_pq_push(engine->conns_active_pq, conn, conn->last_tick_time) != 0) {
    ZQC_LOG_ERR(engine->log, "|zqc_conns_pq_push error|conn:%p|", conn);
    return ZQC_ENOMEM;
  }
  conn->conn_flag |= ZQC_CONN_FLAG_TICKING;
  return ZQC_OK;
}

// 0: due now. The embedder runs the engine on its loop's next cycle instead
// of arming a timer (a timer of whole milliseconds would hold a close back).
void zqc_engine_wakeup_once(zqc_engine_t* engine) {
  if (engine->eng_callback.timer_update) engine->eng_callback.timer_update(0, engine->user_data);
}

void zqc_engine_set_log_level(zqc_engine_t* engine, uint32_t level) {
  if (engine && engine->log) engine->log->log_level = level;
}

// Changes engine->config alone. What creation took from it, such as the log level held by the
// logger and the sizes of the tables and queues, stays as it was.
int zqc_engine_set_config(zqc_engine_t* engine, const zqc_config_t* config) {
  return zqc_config_apply(engine->config, config);
}

// ---------------------------------------------------------------------------
// Creation and destruction.

zqc_engine_t* zqc_engine_create(int engine_type, const zqc_config_t* config,
                                const zqc_tls_config_t* ssl_config,
                                const zqc_engine_callbacks_t* engine_callback,
                                const zqc_transport_callbacks_t* transport_cbs,
                                void* user_data) {
  // Checked against the caller's config before anything is allocated, so a plain return is enough;
  // later failures hand the half-built, zeroed engine to zqc_engine_destroy.
  if (config && config->batch_send && (!transport_cbs || !transport_cbs->write_socket_mmsg))
    return nullptr;
  auto* engine = static_cast<zqc_engine_t*>(calloc(1, sizeof(zqc_engine_t)));
  if (!engine) return nullptr;
  engine->eng_type = engine_type == ZQC_ENGINE_SERVER ? ZQC_ENGINE_SERVER : ZQC_ENGINE_CLIENT;
  // Has to precede the first failure exit, because zqc_engine_destroy walks this list and a zeroed
  // head is not an empty list.
  zqc_list_init(&engine->alpn_reg_list);
  engine->config = static_cast<zqc_config_t*>(calloc(1, sizeof(zqc_config_t)));
  if (!engine->config ||
      zqc_engine_get_default_config(engine->config, int(engine->eng_type)) != 0 ||
      (config && zqc_config_apply(engine->config, config) != 0)) {
    zqc_engine_destroy(engine);
    return nullptr;
  }
  if (engine_callback) {
    engine->eng_callback = *engine_callback;
    // The clock setters take no engine, so a hook given here is not confined to this one.
    if (engine_callback->realtime_now) zqc_set_realtime_now(engine_callback->realtime_now);
    if (engine_callback->monotonic_now) zqc_set_monotonic_now(engine_callback->monotonic_now);
  }
  if (transport_cbs) engine->transport_cbs = *transport_cbs;
  engine->user_data = user_data;

  engine->log = new (std::nothrow) zqc_logger_t();
  if (!engine->log) {
    zqc_engine_destroy(engine);
    return nullptr;
  }
  engine->log->log_level = engine->config->log_level;
  engine->log->log_events = engine->config->log_events;
  engine->log->log_timestamp = engine->config->log_timestamp;
  engine->log->log_level_name = engine->config->log_level_name;
  engine->log->write = engine->eng_callback.log_write;
  engine->log->write_stats = engine->eng_callback.log_write_stats;
  engine->log->user_data = user_data;

  engine->rand_generator = zqc_random_gen_create(engine->log);
  uint64_t buckets = engine->config->conns_hash_buckets;
  engine->conns_hash = static_cast<zqc_str_hash_table_t*>(calloc(1, sizeof(zqc_str_hash_table_t)));
  engine->conns_hash_dcid =
      static_cast<zqc_str_hash_table_t*>(calloc(1, sizeof(zqc_str_hash_table_t)));
  engine->conns_hash_sr_token =
      static_cast<zqc_str_hash_table_t*>(calloc(1, sizeof(zqc_str_hash_table_t)));
  engine->conns_active_pq = static_cast<zqc_pq_t*>(calloc(1, sizeof(zqc_pq_t)));
  engine->conns_wait_wakeup_pq = WpqCreate(engine->config->wakeup_queue_capacity);
  if (!engine->rand_generator || !engine->conns_hash || !engine->conns_hash_dcid ||
      !engine->conns_hash_sr_token || !engine->conns_active_pq || !engine->conns_wait_wakeup_pq ||
      zqc_str_hash_init(engine->conns_hash, buckets) != 0 ||
      zqc_str_hash_init(engine->conns_hash_dcid, buckets) != 0 ||
      zqc_str_hash_init(engine->conns_hash_sr_token, buckets) != 0 ||
      zqc_pq_init(engine->conns_active_pq, engine->config->active_queue_capacity, ConnPqCmpMin) !=
          0) {
    zqc_engine_destroy(engine);
    return nullptr;
  }
  engine->conns_hash->log = engine->conns_hash_dcid->log = engine->conns_hash_sr_token->log =
      engine->log;
  engine->conns_active_pq->log = engine->log;
  // Without a configured key nobody else may compute our reset tokens.
  if (engine->config->reset_token_key_len == 0) {
    // A random key lives as long as the engine, so a reset token handed out before a restart
    // cannot be computed again after it. Where tokens must outlast a restart or be shared by
    // several servers, the key has to be configured.
    if (zqc_get_random(engine->rand_generator, engine->config->reset_token_key, 32) != 0) {
      zqc_engine_destroy(engine);
      return nullptr;
    }
    engine->config->reset_token_key_len = 32;
  }
  // Random for each engine, so a Retry token can be checked by the engine that issued it and by no
  // other.
  if (zqc_get_random(engine->rand_generator, engine->token_key, sizeof(engine->token_key)) != 0) {
    zqc_engine_destroy(engine);
    return nullptr;
  }
  if (!ssl_config) {
    zqc_engine_destroy(engine);
    return nullptr;
  }
  engine->tls_ctx = zqc_tls_ctx_create(int(engine->eng_type), ssl_config,
                                       zqc_conn_tls_callbacks(), engine->log);
  if (!engine->tls_ctx) {
    ZQC_LOG_ERR(engine->log, "|create tls context error");
    zqc_engine_destroy(engine);
    return nullptr;
  }
  return engine;
}

// Frees the engine and the connections its two queues hold. Connections go first, while the TLS
// context, tables, config and logger they may still use exist; the logger goes last before the
// engine itself because earlier steps log.
void zqc_engine_destroy(zqc_engine_t* engine) {
  if (!engine) return;
  ZQC_LOG_DBG(engine->log, "|begin|");
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &engine->alpn_reg_list) {
    auto* reg = ZQC_CONTAINER_OF(pos, zqc_alpn_registration_t, head);
    zqc_list_del(pos);
    free(reg->alpn);
    free(reg);
  }
  if (engine->conns_active_pq) {
    // The connection is read before the pop, since popping can overwrite the slot e points at. One
    // that also waits in the wake-up heap leaves it here, or the second loop would destroy it
    // again.
    while (zqc_pq_elem_t* e = engine->conns_active_pq->count ? zqc_conns_pq_top(engine->conns_active_pq) : nullptr) {
      zqc_conn_t* conn = e->conn;
      zqc_conns_pq_pop(engine->conns_active_pq);
      if (!conn) {
        ZQC_LOG_ERR(engine->log, "|NULL ptr, skip|");
        continue;
      }
      if (conn->conn_flag & ZQC_CONN_FLAG_WAIT_WAKEUP) zqc_engine_wakeup_pq_remove(engine, conn);
      conn->conn_flag &= ~ZQC_CONN_FLAG_TICKING;
      zqc_conn_destroy(conn);
    }
  }
  if (engine->conns_wait_wakeup_pq) {
    while (engine->conns_wait_wakeup_pq->count) {
      zqc_conn_t* conn = engine->conns_wait_wakeup_pq->elems[0].conn;
      WpqRemoveAt(engine->conns_wait_wakeup_pq, 0);
      if (!conn) {
        ZQC_LOG_ERR(engine->log, "|NULL ptr, skip|");
        continue;
      }
      conn->conn_flag &= ~(ZQC_CONN_FLAG_WAIT_WAKEUP | ZQC_CONN_FLAG_TICKING);
      zqc_conn_destroy(conn);
    }
  }
  if (engine->conns_active_pq) {
    zqc_pq_destroy(engine->conns_active_pq);
    free(engine->conns_active_pq);
  }
  WpqDestroy(engine->conns_wait_wakeup_pq);
  if (engine->tls_ctx) zqc_tls_ctx_destroy(engine->tls_ctx);
  free(engine->config);
  if (engine->rand_generator) zqc_random_gen_destroy(engine->rand_generator);
  for (zqc_str_hash_table_t* t :
       {engine->conns_hash, engine->conns_hash_dcid, engine->conns_hash_sr_token}) {
    if (!t) continue;
    if (t->buckets) zqc_str_hash_release(t);
    free(t);
  }
  delete engine->log;
  free(engine);
}

// ---------------------------------------------------------------------------
// ALPN registry.

namespace {

zqc_alpn_registration_t* FindAlpn(zqc_engine_t* engine, const char* alpn, size_t len) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &engine->alpn_reg_list) {
    auto* reg = ZQC_CONTAINER_OF(pos, zqc_alpn_registration_t, head);
    if (reg->alpn_len == len && memcmp(reg->alpn, alpn, len) == 0) return reg;
  }
  return nullptr;
}

int AddAlpn(zqc_engine_t* engine, const char* alpn, size_t len,
            const zqc_app_proto_callbacks_t* cbs) {
  auto* reg = static_cast<zqc_alpn_registration_t*>(calloc(1, sizeof(zqc_alpn_registration_t)));
  if (!reg) {
    ZQC_LOG_ERR(engine->log, "|create alpn registration error!");
    return ZQC_ENOMEM;
  }
  reg->alpn = static_cast<char*>(malloc(len + 1));
  if (!reg->alpn) {
    ZQC_LOG_ERR(engine->log, "|create alpn buffer error!");
    free(reg);
    return ZQC_ENOMEM;
  }
  memcpy(reg->alpn, alpn, len);
  reg->alpn[len] = 0;
  reg->alpn_len = len;
  if (cbs) reg->ap_cbs = *cbs;
  // The TLS context learns the name before the entry joins the list; if it refuses, both
  // allocations are freed and no entry is left behind.
  int r = zqc_tls_ctx_register_alpn(engine->tls_ctx, alpn, len);
  if (r != 0) {
    free(reg->alpn);
    free(reg);
    return r;
  }
  zqc_list_add_tail(&reg->head, &engine->alpn_reg_list);
  ZQC_LOG_INF(engine->log, "|alpn registered|alpn:%s|", reg->alpn);
  return ZQC_OK;
}

}  // namespace

int zqc_engine_register_alpn(zqc_engine_t* engine, const char* alpn, size_t alpn_len,
                             const zqc_app_proto_callbacks_t* ap_cbs) {
  if (!engine || !alpn || alpn_len == 0 || alpn_len > ZQC_MAX_ALPN_LEN) return ZQC_EPARAM;
  if (zqc_alpn_registration_t* reg = FindAlpn(engine, alpn, alpn_len)) {
    // Registering a known name again replaces its callbacks in place; a null ap_cbs keeps the
    // present ones.
    if (ap_cbs) reg->ap_cbs = *ap_cbs;
    return ZQC_OK;
  }
  return AddAlpn(engine, alpn, alpn_len, ap_cbs);
}

int zqc_engine_add_alpn(zqc_engine_t* engine, const char* alpn, size_t alpn_len,
                        const zqc_app_proto_callbacks_t* ap_cbs) {
  if (!engine || !alpn || alpn_len == 0 || alpn_len > ZQC_MAX_ALPN_LEN) return ZQC_EPARAM;
  return AddAlpn(engine, alpn, alpn_len, ap_cbs);
}

int zqc_engine_unregister_alpn(zqc_engine_t* engine, const char* alpn, size_t alpn_len) {
  if (!engine || !alpn) return ZQC_EPARAM;
  zqc_alpn_registration_t* reg = FindAlpn(engine, alpn, alpn_len);
  if (!reg) return ZQC_EALPN_UNREG;
  zqc_list_del(&reg->head);
  free(reg->alpn);
  free(reg);
  return zqc_tls_ctx_unregister_alpn(engine->tls_ctx, alpn, alpn_len);
}

int zqc_engine_get_alpn_callbacks(zqc_engine_t* engine, const char* alpn, size_t alpn_len,
                                  zqc_app_proto_callbacks_t* out) {
  if (!engine || !alpn || !alpn_len) return ZQC_EPARAM;
  zqc_alpn_registration_t* reg = FindAlpn(engine, alpn, alpn_len);
  if (!reg) return ZQC_EALPN_NOT_REG;
  if (out) *out = reg->ap_cbs;
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Retry tokens: flags (0x40, and 0x80 for IPv6), the client's address, an
// expiry in seconds, the original destination cid, and a 16-byte HMAC tag.

namespace {

constexpr uint32_t kRetryTokenLifetimeS = 30;
constexpr size_t kRetryTagLen = 16;

bool RetryTag(const zqc_engine_t* engine, const uint8_t* body, size_t len, uint8_t* tag) {
  const zqc_bssl_api* api = zqc_bssl_api_get();
  uint8_t out[64];
  size_t out_len = 0;
  if (!api || !api->hmac(ZQC_BSSL_MD_SHA256, engine->token_key, sizeof(engine->token_key), body,
                         len, out, sizeof(out), &out_len) ||
      out_len < kRetryTagLen)
    return false;
  memcpy(tag, out, kRetryTagLen);
  return true;
}

// Writes the bare address without the port and returns its size, 16 or 4, so a token still matches
// when the client's port changes.
size_t PutAddr(const struct sockaddr* peer, socklen_t len, uint8_t* out) {
  if (peer->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    memcpy(out, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
    return 16;
  }
  memcpy(out, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
  return 4;
}

// The token of an Initial (its header is not protected); false when the
// header does not hold one.
bool InitialToken(const uint8_t* p, size_t n, const uint8_t** tok, uint64_t* tok_len) {
  // A long header starts with one flag byte and four version bytes, so the dcid length is at
  // offset 5. With 8-byte cids the scid length is at 14 and the token length at 23. Each length
  // byte is checked to lie inside the packet before it is read.
  size_t pos = 5;
  if (n < pos + 1) return false;
  pos += 1 + p[pos];  // dcid
  if (n < pos + 1) return false;
  pos += 1 + p[pos];  // scid
  if (n <= pos) return false;
  int k = zqc_vint_decode(p + pos, p + n, tok_len);
  // Comparing with what is left, instead of adding tok_len to the position, keeps a huge encoded
  // length from wrapping round.
  if (k < 0 || *tok_len > n - pos - size_t(k)) return false;
  *tok = p + pos + k;
  return true;
}

}  // namespace

int zqc_engine_gen_retry_token(zqc_engine_t* engine, const struct sockaddr* peer,
                               socklen_t peer_len, const zqc_cid_t* odcid, uint8_t* out,
                               size_t cap) {
  // Sized for the worst case, an IPv6 address and the longest cid, so the writes below check
  // nothing again. An IPv4 token with an 8-byte cid takes 1 + 4 + 4 + 1 + 8 + 16 = 34 bytes.
  if (cap < 1 + 16 + 4 + 1 + ZQC_MAX_CID_LEN + kRetryTagLen) return ZQC_ENOBUF;
  size_t n = 0;
  out[n++] = peer->sa_family == AF_INET6 ? 0xc0 : 0x40;
  n += PutAddr(peer, peer_len, out + n);
  zqc_put_u32(out + n, uint32_t(zqc_realtime_now() / 1000000) + kRetryTokenLifetimeS);
  n += 4;
  out[n++] = odcid->cid_len;
  memcpy(out + n, odcid->cid_buf, odcid->cid_len);
  n += odcid->cid_len;
  if (!RetryTag(engine, out, n, out + n)) return ZQC_ERR;
  return int(n + kRetryTagLen);
}

// Accepts an unexpired token that this engine issued to the same address, and writes odcid on
// success alone. The cid length is read before the tag is verified, because it tells where the tag
// starts; the total length must then match exactly, which bounds the reads that follow.
int zqc_engine_check_retry_token(zqc_engine_t* engine, const uint8_t* token, size_t len,
                                 const struct sockaddr* peer, socklen_t peer_len,
                                 zqc_cid_t* odcid) {
  if (len < 1 + 4 + 4 + 1 + kRetryTagLen || !(token[0] & 0x40)) return ZQC_ERR;
  size_t addr_len = (token[0] & 0x80) ? 16 : 4;
  if (len < 1 + addr_len + 4 + 1 + kRetryTagLen) return ZQC_ERR;
  size_t cid_len = token[1 + addr_len + 4];
  size_t body = 1 + addr_len + 4 + 1 + cid_len;
  if (cid_len > ZQC_MAX_CID_LEN || len != body + kRetryTagLen) return ZQC_ERR;
  uint8_t tag[kRetryTagLen];
  if (!RetryTag(engine, token, body, tag)) return ZQC_ERR;
  uint8_t d = 0;
  // Looks at all 16 bytes even after a difference, so the time taken does not tell how much of the
  // tag was right.
  for (size_t i = 0; i < kRetryTagLen; ++i) d |= uint8_t(tag[i] ^ token[body + i]);
  if (d) return ZQC_ERR;
  uint8_t addr[16];
  if (PutAddr(peer, peer_len, addr) != addr_len || memcmp(addr, token + 1, addr_len) != 0)
    return ZQC_ERR;
  // The second of expiry still counts as valid: issued at 1000, a token holds 1030, passes at 1030
  // and fails at 1031.
  if (zqc_get_u32(token + 1 + addr_len) < zqc_realtime_now() / 1000000) return ZQC_ERR;
  zqc_cid_set(odcid, token + 1 + addr_len + 5, cid_len);
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Stateless resets.

int zqc_engine_schedule_reset(zqc_engine_t* engine, const struct sockaddr* peer_addr,
                              socklen_t peer_addrlen, uint64_t now) {
  if (now - engine->reset_sent_cnt_cleared > ZQC_RESET_CNT_WINDOW_US ||
      engine->reset_sent_cnt_cleared == 0) {
    memset(engine->reset_sent_cnt, 0, sizeof(engine->reset_sent_cnt));
    engine->reset_sent_cnt_cleared = now;
  }
  uint32_t hash = zqc_murmur_hash2(reinterpret_cast<const uint8_t*>(peer_addr), peer_addrlen);
  uint32_t idx = hash & (ZQC_RESET_CNT_TABLE_SIZE - 1);
  ZQC_LOG_DBG(engine->log, "|hash:%ud|cnt:%ud|", uint64_t(hash),
              uint64_t(engine->reset_sent_cnt[idx]));
  // Counts 0 and 1 pass and become 1 and 2, so a slot grants two resets per window and refuses the
  // third. Peers whose hashes fall into the same slot share that allowance.
  if (engine->reset_sent_cnt[idx] > 1) return ZQC_ERR;
  engine->reset_sent_cnt[idx]++;
  return ZQC_OK;
}

int zqc_engine_send_reset(zqc_engine_t* engine, const zqc_cid_t* dcid,
                          const struct sockaddr* peer_addr, socklen_t peer_addrlen,
                          const struct sockaddr* local_addr, socklen_t local_addrlen,
                          size_t received_size, void* user_data) {
  // The reset is made at least 2 bytes shorter than the packet that caused it, so two endpoints
  // answering each other's resets run down to silence. Packets up to 22 bytes get no answer, since
  // 21 is the smallest reset; 23 gives 21, and 45 or more gives 43. Testing for less than 2 first
  // keeps the unsigned subtraction from wrapping.
  if (received_size < 2 || received_size - 2 <= 20) return ZQC_OK;
  size_t size = std::min<size_t>(received_size - 2, 43);
  uint8_t buf[64];
  int n = zqc_gen_reset_packet(dcid, buf, engine->config->reset_token_key,
                               engine->config->reset_token_key_len, size,
                               engine->rand_generator);
  if (n < 0) return n;
  if (engine->transport_cbs.reset_send) {
    ssize_t r = engine->transport_cbs.reset_send(buf, size_t(n), peer_addr, peer_addrlen,
                                                 local_addr, local_addrlen, user_data);
    if (r < 0) return int(r);
  }
  ZQC_LOG_INF(engine->log, "|<==|zqc_engine_send_reset ok|size:%d|", n);
  return ZQC_OK;
}

// Looks the packet's token up among the reset tokens known for connections. The caller can tell
// the outcomes apart: a parse error or 1 means that no connection matched, ZQC_ESTATELESS_RESET
// that one matched but did not accept the reset. conn_out is set in that last case as well as on
// ZQC_OK.
int zqc_engine_handle_stateless_reset(zqc_engine_t* engine, const uint8_t* buf, size_t size,
                                      zqc_conn_t** conn_out) {
  const uint8_t* token = nullptr;
  int r = zqc_packet_parse_stateless_reset(buf, size, &token);
  if (r != 0) {
    ZQC_LOG_DBG(engine->log, "|not a stateless reset pkt");
    return r;
  }
  auto* conn = static_cast<zqc_conn_t*>(
      zqc_str_hash_find(engine->conns_hash_sr_token, token, ZQC_RESET_TOKEN_LEN));
  if (!conn) {
    ZQC_LOG_DBG(engine->log, "|can't find conn with sr|sr:%s", "******");
    return 1;
  }
  if (conn_out) *conn_out = conn;
  if (zqc_conn_handle_stateless_reset(conn, token) != 0) {
    ZQC_LOG_ERR(engine->log, "|sr token state mismatch|");
    return ZQC_ESTATELESS_RESET;
  }
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Connection statistics by cid.

namespace {

zqc_conn_stats_t EmptyStats() {
  zqc_conn_stats_t st{};
  for (auto& p : st.paths_info) p = {-1, -1, -1};
  snprintf(st.alpn, sizeof(st.alpn), "-1");
  return st;
}

}  // namespace

zqc_conn_stats_t zqc_conn_get_stats(zqc_engine_t* engine, const zqc_cid_t* cid) {
  zqc_conn_stats_t st = EmptyStats();
  zqc_conn_t* conn = engine && cid ? zqc_engine_find_conn_by_scid(engine, cid) : nullptr;
  if (!conn) {
    if (engine)
      ZQC_LOG_ERR(engine->log, "|can not find connection|cid:%s", cid ? zqc_scid_str(cid) : "");
    return st;
  }
  size_t i = 0;
  zqc_list_head_t *pos, *tmp;
  // Traffic counters are summed over all paths that have send control, while the per-path entries
  // take just those past INIT that have received something, up to ZQC_MAX_PATHS; i counts the
  // filled entries, so they have no gaps.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    zqc_send_ctl_t* c = p->path_send_ctl;
    if (!c) continue;
    st.send_count += c->send_count;
    st.lost_count += c->lost_count;
    st.tlp_count += c->tlp_count;
    st.spurious_loss_count += c->spurious_loss_count;
    st.recv_count += c->recv_count;
    st.bytes_sent += c->bytes_sent;
    st.bytes_recv += c->bytes_recv;
    st.inflight_bytes += c->ctl_bytes_in_flight;
    if (i < ZQC_MAX_PATHS && p->path_state != ZQC_PATH_STATE_INIT && c->recv_count)
      st.paths_info[i++] = {int64_t(p->path_id), int64_t(c->recv_count), int64_t(c->send_count)};
  }
  if (conn->conn_initial_path && conn->conn_initial_path->path_send_ctl) {
    const zqc_send_ctl_t* c = conn->conn_initial_path->path_send_ctl;
    st.srtt = c->srtt;
    st.min_rtt = c->min_rtt;
    st.latest_rtt = c->latest_rtt;
  }
  // Stays 0 without 0-RTT or while its fate is open; 1 is accepted, 2 rejected.
  if (conn->conn_flag & ZQC_CONN_FLAG_HAS_0RTT) {
    if (conn->conn_flag & ZQC_CONN_FLAG_0RTT_OK)
      st.early_data_state = 1;
    else if (conn->conn_flag & ZQC_CONN_FLAG_0RTT_REJECT)
      st.early_data_state = 2;
  }
  st.conn_err = conn->conn_err;
  st.enable_multipath = int(conn->enable_multipath);
  // 0 means that no second path was created, 1 that at least two are validated, and 2 that more
  // were created but fewer than two are validated.
  if (conn->create_path_count > 1) st.mp_state = conn->validated_path_count >= 2 ? 1 : 2;
  st.spurious_loss_detect_on = int(conn->conn_settings.spurious_loss_detect_on);
  zqc_conn_info_print(conn, st.conn_info, sizeof(st.conn_info));
  const char* alpn = nullptr;
  size_t alpn_len = 0;
  if (conn->tls) zqc_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
  if (alpn && alpn_len) {
    alpn_len = std::min(alpn_len, ZQC_STATS_ALPN_LEN);
    memcpy(st.alpn, alpn, alpn_len);
    st.alpn[alpn_len] = 0;
  }
  return st;
}

uint64_t zqc_conn_get_lastest_rtt(zqc_engine_t* engine, const zqc_cid_t* cid) {
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, cid);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|can not find connection|cid:%s", zqc_scid_str(cid));
    return 0;
  }
  if (!conn->conn_initial_path || !conn->conn_initial_path->path_send_ctl) {
    ZQC_LOG_ERR(engine->log, "|can not find initial path|cid:%s", zqc_scid_str(cid));
    return 0;
  }
  return conn->conn_initial_path->path_send_ctl->latest_rtt;
}

uint32_t zqc_conn_available_paths(zqc_engine_t* engine, const zqc_cid_t* cid) {
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, cid);
  uint32_t n = conn ? conn->active_path_count : 0;
  ZQC_LOG_DBG(engine->log, "|zqc_conn_available_paths|%d|", int(n));
  return n;
}

// ---------------------------------------------------------------------------
// Main logic.

namespace {

bool HasBufferedPackets(const zqc_conn_t* conn) {
  return conn->undecrypt_count[ZQC_ENC_LEV_0RTT] || conn->undecrypt_count[ZQC_ENC_LEV_HSK] ||
         conn->undecrypt_count[ZQC_ENC_LEV_1RTT];
}

// Ends a closed connection that was already popped from the active queue. In a run under
// NO_DESTROY the caller may still hold the pointer, so the connection is filed in the wake-up heap
// with key 0, which is due at once in the next run. The text in why is a format string that takes
// the connection and its address text.
void ConnClosed(zqc_engine_t* engine, zqc_conn_t* conn, const char* why) {
  conn->conn_flag &= ~ZQC_CONN_FLAG_TICKING;
  if (engine->eng_flag & ZQC_ENG_FLAG_NO_DESTROY) {
    // Destroyed by the next run outside the receive path.
    if (zqc_engine_wakeup_pq_set(engine, conn, 0) != 0) conn->conn_flag &= ~ZQC_CONN_FLAG_WAIT_WAKEUP;
    return;
  }
  ZQC_LOG_INF(engine->log, why, conn, zqc_conn_addr_str(conn));
  if (conn->conn_flag & ZQC_CONN_FLAG_WAIT_WAKEUP) zqc_engine_wakeup_pq_remove(engine, conn);
  zqc_conn_destroy(conn);
}

}  // namespace

void zqc_engine_process_conn(zqc_conn_t* conn, uint64_t now) {
  char flags[1025];
  ZQC_LOG_DBG(&conn->log, "|conn:%p|state:%s|flag:%s|now:%ui|", conn,
              zqc_conn_state_name(conn->conn_state),
              zqc_conn_flag_2_str(conn->conn_flag, flags, sizeof(flags)), now);
  zqc_conn_collect_view_errors(conn);
  zqc_timer_expire(conn, now);
  zqc_conn_collect_view_errors(conn);
  zqc_conn_closing_notify(conn);

  // A timed-out connection goes straight to CLOSED, and the main logic then drops it ahead of its
  // sending step, so this run transmits nothing for it.
  if (conn->conn_flag & ZQC_CONN_FLAG_TIME_OUT) {
    conn->conn_state = ZQC_CONN_STATE_CLOSED;
    return;
  }
  auto failed = [conn]() {
    zqc_conn_collect_view_errors(conn);
    return (conn->conn_flag & ZQC_CONN_FLAG_ERROR) != 0;
  };
  if (failed()) goto close;

  // A lingering close waits until everything has been sent and acknowledged. Until both counts are
  // 0 the run ends here, with the data steps skipped but the transmit step in the main logic still
  // sending what is queued.
  if (conn->conn_flag & ZQC_CONN_FLAG_LINGER_CLOSING) {
    if (zqc_send_queue_get_unsent_packets_num(conn->conn_send_queue) == 0 &&
        conn->conn_send_queue->unacked_cnt == 0) {
      ZQC_LOG_DBG(&conn->log, "|%s |out queue empty, close connection|", zqc_conn_addr_str(conn));
      zqc_timer_unset(&conn->conn_timer_manager, ZQC_TIMER_LINGER_CLOSE);
      zqc_conn_immediate_close(conn);
      conn->conn_flag &= ~ZQC_CONN_FLAG_LINGER_CLOSING;
    }
    goto end;
  }
  if (conn->conn_state > ZQC_CONN_STATE_ESTABED) goto end;

  if (zqc_conn_run_data_steps(conn) != 0 || failed()) goto close;
  goto end;

close:
  zqc_conn_immediate_close(conn);
end:
  conn->packet_need_process_count = 0;
  conn->conn_flag &= ~ZQC_CONN_FLAG_NEED_RUN;
}

void zqc_engine_main_logic(zqc_engine_t* engine) {
  // A callback made during a run may call back into the engine; the flag turns that into a no-op,
  // so the loops below are not entered twice.
  if (engine->eng_flag & ZQC_ENG_FLAG_RUNNING) {
    ZQC_LOG_DBG(engine->log, "|engine is running|");
    return;
  }
  engine->eng_flag |= ZQC_ENG_FLAG_RUNNING;
  ZQC_LOG_DBG(engine->log, "|BEGIN|");
  uint64_t now = zqc_monotonic_now();
  zqc_wakeup_pq_t* wpq = engine->conns_wait_wakeup_pq;
  // Moves the connections that are due into the active queue. The heap's root is the earliest, so
  // the loop stops at the first one in the future.
  while (wpq->count && wpq->elems[0].key <= now) {
    zqc_conn_t* conn = wpq->elems[0].conn;
    WpqRemoveAt(wpq, 0);
    if (!conn) {
      ZQC_LOG_ERR(engine->log, "|NULL ptr, skip|");
      continue;
    }
    conn->conn_flag &= ~ZQC_CONN_FLAG_WAIT_WAKEUP;
    zqc_engine_push_active(engine, conn);
  }

  while (engine->conns_active_pq->count) {
    zqc_conn_t* conn = zqc_conns_pq_top(engine->conns_active_pq)->conn;
    zqc_conns_pq_pop(engine->conns_active_pq);
    if (!conn) {
      ZQC_LOG_ERR(engine->log, "|NULL ptr, skip|");
      continue;
    }
    now = zqc_monotonic_now();
    zqc_engine_process_conn(conn, now);
    if (conn->conn_state == ZQC_CONN_STATE_CLOSED) {
      ConnClosed(engine, conn, "|destroy conn from conns_active_pq while closed|conn:%p|%s");
      continue;
    }
    conn->last_tick_time = now;
    zqc_conn_transmit_pkts(conn);
    // Sending can close the connection too, so the state is looked at a second time before it is
    // scheduled again.
    if (conn->conn_state == ZQC_CONN_STATE_CLOSED) {
      ConnClosed(engine, conn, "|destroy conn from conns_active_pq after sending|conn:%p|%s");
      continue;
    }
    conn->next_tick_time = zqc_conn_next_wakeup_time(conn);
    // Cleared after sending, so until here a push from within the run was a no-op; from now on one
    // queues the connection again.
    conn->conn_flag &= ~ZQC_CONN_FLAG_TICKING;
    // Time 0 means that no timer is set, and such a connection would not be run again by itself.
    // It is destroyed, or under NO_DESTROY filed as due at once for a later run to decide.
    if (conn->next_tick_time) {
      if (zqc_engine_wakeup_pq_set(engine, conn, conn->next_tick_time) != 0)
        conn->conn_flag &= ~ZQC_CONN_FLAG_WAIT_WAKEUP;
    } else {
      ZQC_LOG_ERR(engine->log, "|destroy_connection|");
      if (engine->eng_flag & ZQC_ENG_FLAG_NO_DESTROY) {
        zqc_engine_wakeup_pq_set(engine, conn, 0);
      } else {
        ZQC_LOG_ERR(engine->log, "|destroy unexpected conn with tick timer unset|");
        if (conn->conn_flag & ZQC_CONN_FLAG_WAIT_WAKEUP) zqc_engine_wakeup_pq_remove(engine, conn);
        zqc_conn_destroy(conn);
      }
    }
  }

  // One timer serves the whole engine, set to the earliest entry as a delay from now: key 5000 at
  // time 3000 gives 2000, an overdue one gives 0. With an empty heap the timer is left alone.
  if (wpq->count && engine->eng_callback.timer_update) {
    now = zqc_monotonic_now();
    uint64_t at = wpq->elems[0].key;
    engine->eng_callback.timer_update(at > now ? at - now : 0, engine->user_data);
  }
  engine->eng_flag &= ~ZQC_ENG_FLAG_RUNNING;
  ZQC_LOG_DBG(engine->log, "|END|");
}

// Runs the engine from the receive path with NO_DESTROY set, so that a closed connection the
// caller is working on stays in memory until a later run. A nested call returns at once, which
// also keeps it from clearing the flag under the outer call.
void zqc_engine_main_logic_internal(zqc_engine_t* engine) {
  if (engine->eng_flag & ZQC_ENG_FLAG_NO_DESTROY) return;
  engine->eng_flag |= ZQC_ENG_FLAG_NO_DESTROY;
  zqc_engine_main_logic(engine);
  engine->eng_flag &= ~ZQC_ENG_FLAG_NO_DESTROY;
}

// To be called after a batch of zqc_engine_packet_process calls: those may do no more than queue
// their connections, and this run then handles the data and sends the answers.
void zqc_engine_finish_recv(zqc_engine_t* engine) { zqc_engine_main_logic_internal(engine); }

// ---------------------------------------------------------------------------
// The data steps of a connection run.

namespace {

// Retries packets that came before their keys. A level is tried when its read key is ready, 1-RTT
// when the handshake is done, and the first failure skips the remaining levels.
int ProcessBuffered(zqc_conn_t* conn) {
  if (!HasBufferedPackets(conn)) return ZQC_OK;
  int r = ZQC_OK;
  if ((conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE) && conn->undecrypt_count[ZQC_ENC_LEV_1RTT])
    r = zqc_conn_process_undecrypt_packet_in(conn, ZQC_ENC_LEV_1RTT);
  if (r == 0 && conn->undecrypt_count[ZQC_ENC_LEV_0RTT] && conn->tls &&
      zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_0RTT, ZQC_KEY_TYPE_READ))
    r = zqc_conn_process_undecrypt_packet_in(conn, ZQC_ENC_LEV_0RTT);
  if (r == 0 && conn->undecrypt_count[ZQC_ENC_LEV_HSK] && conn->tls &&
      zqc_tls_is_key_ready(conn->tls, ZQC_ENC_LEV_HSK, ZQC_KEY_TYPE_READ))
    r = zqc_conn_process_undecrypt_packet_in(conn, ZQC_ENC_LEV_HSK);
  return r;
}

bool Failed(zqc_conn_t* conn) {
  zqc_conn_collect_view_errors(conn);
  return (conn->conn_flag & ZQC_CONN_FLAG_ERROR) != 0;
}

}  // namespace

int zqc_conn_run_data_steps(zqc_conn_t* conn) {
  zqc_stream_conn_t* sc = &conn->stream_conn;
  // Each step ends the run when it recorded an error.
  ProcessBuffered(conn);
  // ZQC_OK here does not mean success: the error is recorded on the connection, and
  // zqc_engine_process_conn finds it and closes.
  if (Failed(conn)) return ZQC_OK;
  zqc_process_crypto_read_streams(sc);
  // Repeated after each crypto step, as the step may have made keys ready for waiting packets, and
  // those can in turn carry data for the next step.
  ProcessBuffered(conn);
  if (Failed(conn)) return ZQC_OK;
  zqc_process_crypto_write_streams(sc);
  ProcessBuffered(conn);
  if (Failed(conn)) return ZQC_OK;

  zqc_send_queue_t* q = conn->conn_send_queue;
  // Read after the crypto steps, so a handshake completed in this run can send 1-RTT data right
  // away.
  bool can_1rtt = conn->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT;
  if (!zqc_list_empty(&q->buffered_1rtt) && can_1rtt) {
    zqc_conn_write_buffed_1rtt_packets(conn);
    if (Failed(conn)) return ZQC_OK;
  }
  if (can_1rtt) {
    zqc_process_read_streams(sc);
    if (zqc_send_queue_get_unsent_packets_num(q) >= q->max_used) {
      ZQC_LOG_DBG(&conn->log, "|zqc_send_queue_can_write false|");
    } else if (!q->full || (q->max_used - zqc_send_queue_get_unsent_packets_num(q)) * 10 >=
                               q->max_used) {
      // Once marked full, the queue has to regain a tenth of its room before streams write again,
      // which avoids waking them for every freed slot: with max_used 1000, writing resumes at 900
      // unsent packets or fewer.
      q->full = 0;
      zqc_process_write_streams(sc);
      // Datagram senders turned away before 1-RTT are told here; while the queue has no room the
      // flag stays set and a later run tells them.
      if (conn->conn_flag & ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT) {
        zqc_datagram_notify_write(&conn->dgram_conn);
        conn->conn_flag &= ~ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
      }
    }
    if (Failed(conn)) return ZQC_OK;
    zqc_conn_update_ack_frequency(conn, zqc_monotonic_now());
  }
  if (conn->ack_flag) {
    if (zqc_conn_write_acks(conn) != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_write_ack_or_mp_ack_to_packets error|");
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, "local error");
      return ZQC_OK;
    }
  }
  if (can_1rtt && zqc_conn_write_pending_acks(conn) < 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_pending_acks_to_queued_packets error|");
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, "local error");
    return ZQC_OK;
  }
  if (zqc_conn_try_add_new_conn_id(conn, 0) != 0)
    ZQC_LOG_ERR(&conn->log, "|zqc_conn_try_add_new_conn_id error|");
  zqc_conn_multipath_readiness(conn);
  if (conn->conn_flag & ZQC_CONN_FLAG_PING) {
    conn->conn_flag &= ~ZQC_CONN_FLAG_PING;
    if (zqc_conn_send_ping_internal(conn, nullptr, false) != 0) {
      ZQC_LOG_ERR(&conn->log, "|zqc_write_ping_to_packet error|");
      zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
      return ZQC_OK;
    }
  }
  if (Failed(conn)) return ZQC_OK;
  if ((conn->conn_flag & ZQC_CONN_FLAG_VERSION_NEGOTIATION) &&
      zqc_conn_send_version_negotiation(conn) != 0)
    ZQC_LOG_ERR(&conn->log, "|send version negotiation error|");
  if (conn->conn_flag & ZQC_CONN_FLAG_PMTUD_PROBING) zqc_conn_ptmud_probing(conn);
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Datagram dispatch.

int zqc_engine_send_retry(zqc_engine_t* engine, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                          const uint8_t* packet, const struct sockaddr* peer_addr,
                          socklen_t peer_addrlen, void* user_data) {
  // Reads the version from bytes 1 to 4, so the packet must hold at least 5 bytes;
  // zqc_engine_packet_process calls this after it has required a full-size Initial.
  uint32_t version_index = zqc_index_of_version(zqc_get_u32(packet + 1));
  if (!version_index) return ZQC_EVERSION;  // version negotiation needs a connection
  uint8_t token[ZQC_MAX_TOKEN_LEN];
  // The client's first destination cid travels inside the token and no connection is kept; when
  // the client repeats its Initial, the token gives back that cid, which the handshake must name
  // (RFC 9000 §7.3).
  int tl = zqc_engine_gen_retry_token(engine, peer_addr, peer_addrlen, dcid, token, sizeof(token));
  if (tl < 0) return tl;
  zqc_cid_t new_scid;
  if (zqc_generate_cid(engine, dcid, &new_scid, 0) != 0) return ZQC_EGEN_CID;
  uint8_t buf[1464];
  int n = zqc_gen_retry_packet(buf, sizeof(buf), scid, &new_scid, dcid, token, size_t(tl),
                               version_index);
  if (n < 0) return n;
  if (!engine->transport_cbs.write_socket) return ZQC_ESOCKET;
  ssize_t w = engine->transport_cbs.write_socket(buf, size_t(n), peer_addr, peer_addrlen,
                                                 user_data);
  if (w != n) return ZQC_ESOCKET;
  ZQC_LOG_INF(engine->log, "|<==|zqc_conn_send_retry ok|size:%d|", n);
  return ZQC_OK;
}

namespace {

// A server hears an active path from a peer address none of its paths has:
// the address is challenged once (the NAT_REBINDING timer bounds the check)
// and becomes the path's when the challenge is answered.
void CheckNatRebinding(zqc_conn_t* conn, const zqc_cid_t* dcid, const struct sockaddr* peer_addr,
                       socklen_t peer_addrlen, uint64_t recv_time) {
  // The packet's destination cid is one of our source cids.
  zqc_path_t* path = zqc_conn_find_path_by_scid(conn, dcid);
  if (!path || path->path_state != ZQC_PATH_STATE_ACTIVE || !path->path_send_ctl) return;
  zqc_timer_manager_t* timers = &path->path_send_ctl->timers;
  // While a check is open no second challenge goes out. A further packet from the address under
  // check sets rebinding_valid, and one from a third address changes nothing here.
  if (path->rebinding_addrlen > 0 || zqc_timer_is_set(timers, ZQC_TIMER_NAT_REBINDING)) {
    if (!path->rebinding_valid && path->rebinding_addrlen == peer_addrlen &&
        memcmp(path->rebinding_addr, peer_addr, peer_addrlen) == 0) {
      path->rebinding_valid = 1;
      ZQC_LOG_INF(&conn->log, "|REBINDING|path:%ui|recv_addr = rebinding_addr|check PATH_RESPONSE|",
                  path->path_id);
    }
    return;
  }
  if (peer_addrlen > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(&conn->log, "|REBINDING|peer addr too large|addr_len:%d|", int(peer_addrlen));
    return;
  }
  memcpy(path->rebinding_addr, peer_addr, peer_addrlen);
  path->rebinding_addrlen = peer_addrlen;
  int r = zqc_conn_send_path_challenge(conn, path);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|REBINDING|zqc_conn_send_path_challenge error|conn:%p|path:%ui|ret:%d|",
                static_cast<void*>(conn), path->path_id, r);
    // Length 0 marks that no check is open, so the next packet from the new address can try again.
    path->rebinding_addrlen = 0;
    return;
  }
  ZQC_LOG_INF(&conn->log, "|REBINDING|path:%ui|send PATH_CHALLENGE|addr:%s|", path->path_id,
              zqc_addr_text(peer_addr, peer_addrlen).s);
  ++conn->rebind_count;
  zqc_timer_set(timers, ZQC_TIMER_NAT_REBINDING, recv_time + 3 * zqc_conn_get_max_pto(conn),
                recv_time);
}

}  // namespace

int zqc_engine_packet_process(zqc_engine_t* engine, const uint8_t* packet, size_t packet_size,
                              const struct sockaddr* local_addr, socklen_t local_addrlen,
                              const struct sockaddr* peer_addr, socklen_t peer_addrlen,
                              uint64_t recv_time, void* user_data) {
  zqc_cid_t dcid, scid;
  zqc_cid_init_zero(&dcid);
  zqc_cid_init_zero(&scid);
  // A short header does not state the length of its cid, so the configured cid_len tells the
  // parser how much to take.
  int r = zqc_packet_parse_cid(&dcid, &scid, engine->config->cid_len, packet, packet_size);
  if (r != 0) {
    ZQC_LOG_INF(engine->log, "|fail to parse cid|ret:%d|", r);
    return ZQC_EPACKET;
  }
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, &dcid);
  bool reset_path = false;
  bool accepted_reset = false;
  if (!conn) {
    // No connection has this cid. A long header may start one, by an Initial at a server; a short
    // header may be a stateless reset, which is built to look like an ordinary 1-RTT packet. The
    // cases that set reset_path are answered with a reset of our own.
    if (packet[0] & 0x80) {
      uint32_t type = (packet[0] & 0x30) >> 4;  // 0 Initial, 1 0-RTT
      if (engine->eng_type == ZQC_ENGINE_SERVER && type == 0 && local_addr && peer_addr) {
        // Only a full-size Initial creates server state (RFC 9000 §14.1).
        if (packet_size < ZQC_PACKET_MIN_INITIAL) {
          ZQC_LOG_DBG(engine->log, "|initial too small|size:%uz|", packet_size);
          return ZQC_EPACKET;
        }
        zqc_conn_settings_t s = zqc_server_get_conn_settings();
        const uint8_t* tok = nullptr;
        uint64_t tok_len = 0;
        bool has_token = InitialToken(packet, packet_size, &tok, &tok_len) && tok_len;
        zqc_cid_t odcid;
        // Bit 0x40 in the first byte marks a Retry token, so a token without it takes the branches
        // below like an Initial with none.
        if (has_token && (tok[0] & 0x40)) {
          // A Retry token: valid, or the Initial is dropped.
          if (zqc_engine_check_retry_token(engine, tok, tok_len, peer_addr, peer_addrlen,
                                           &odcid) != 0) {
            ZQC_LOG_INF(engine->log, "|invalid retry token|size:%uz|", packet_size);
            return ZQC_EPACKET;
          }
          conn = zqc_conn_server_create_retried(engine, local_addr, local_addrlen, peer_addr,
                                                peer_addrlen, &dcid, &scid, &odcid, &s,
                                                user_data);
        } else if (s.stateless_retry) {
          // Ends here without a connection: the client has to come back with the token, which
          // proves that it receives at its address.
          return zqc_engine_send_retry(engine, &dcid, &scid, packet, peer_addr, peer_addrlen,
                                       user_data);
        } else {
          conn = zqc_conn_server_create(engine, local_addr, local_addrlen, peer_addr,
                                        peer_addrlen, &dcid, &scid, &s, user_data);
        }
        if (!conn) {
          ZQC_LOG_ERR(engine->log, "|fail to create connection|");
          return ZQC_ECREATE_CONN;
        }
      } else if (engine->eng_type == ZQC_ENGINE_SERVER && type == 1) {
        // 0-RTT ahead of its Initial: dropped, the client sends it again.
        return ZQC_ECONN_NFOUND;
      } else {
        reset_path = true;
      }
    } else {
      zqc_conn_t* reset_conn = nullptr;
      r = zqc_engine_handle_stateless_reset(engine, packet, packet_size, &reset_conn);
      if (r == 0 && reset_conn) {
        // The packet has been used up as a reset: it is not processed as data below, but the
        // connection is still queued so that a run acts on its new state.
        conn = reset_conn;
        accepted_reset = true;
      } else {
        ZQC_LOG_DBG(engine->log, "|not a stateless reset pkt, will try send stateless reset pkt");
        // When the token matched a connection that refused the reset, that connection processes
        // the packet as an ordinary one, and no reset is sent in answer.
        if (r == ZQC_ESTATELESS_RESET && reset_conn)
          conn = reset_conn;
        else
          reset_path = true;
      }
    }
  }
  if (reset_path) {
    uint64_t now = zqc_monotonic_now();
    // Resets are limited per address slot, and without a peer address there is nowhere to send
    // one. The return value is the same whether or not a reset went out.
    if (!peer_addr || zqc_engine_schedule_reset(engine, peer_addr, peer_addrlen, now) != 0)
      return ZQC_ECONN_NFOUND;
    ZQC_LOG_AT(engine->log, engine->eng_type == ZQC_ENGINE_CLIENT ? ZQC_LOG_REPORT : ZQC_LOG_STATS,
               "|fail to find connection, send reset|size:%uz|scid:%s|recv_time:%ui|peer_addr:%s|"
               "local_addr:%s",
               packet_size, zqc_scid_str(&dcid), recv_time,
               zqc_addr_text(peer_addr, peer_addrlen).s, zqc_addr_text(local_addr, local_addrlen).s);
    if (zqc_engine_send_reset(engine, &dcid, peer_addr, peer_addrlen, local_addr, local_addrlen,
                              packet_size, user_data) != 0)
      ZQC_LOG_ERR(engine->log, "|fail to send reset|");
    return ZQC_ECONN_NFOUND;
  }

  int ret = ZQC_OK;
  if (!accepted_reset) {
    ZQC_LOG_INF(&conn->log, "|==>|conn:%p|size:%uz|state:%s|recv_time:%ui|", conn, packet_size,
                zqc_conn_state_name(conn->conn_state), recv_time);
    if (!conn->local_addrlen && local_addr) {
      if (local_addrlen > ZQC_MAX_ADDR_LEN) {
        ZQC_LOG_ERR(&conn->log, "|local addr too large|addr_len:%d|", int(local_addrlen));
      } else {
        memcpy(conn->local_addr, local_addr, local_addrlen);
        conn->local_addrlen = local_addrlen;
      }
    }
    if (conn->conn_type == ZQC_CONN_TYPE_SERVER && peer_addr && peer_addrlen &&
        !zqc_conn_peer_addr_has_path(conn, peer_addr, peer_addrlen))
      CheckNatRebinding(conn, &dcid, peer_addr, peer_addrlen, recv_time);
    ret = zqc_conn_process_packet(conn, packet, packet_size, recv_time);
    conn->rcv_dgram_cnt++;
    if (ret == 0 && conn->conn_type == ZQC_CONN_TYPE_SERVER &&
        (conn->conn_flag & ZQC_CONN_FLAG_RECV_NEW_PATH)) {
      // Cleared so that the address set-up happens once per new path. It is done here because the
      // addresses come with the datagram, not from its contents.
      conn->conn_flag &= ~ZQC_CONN_FLAG_RECV_NEW_PATH;
      int r2 = zqc_conn_server_init_path_addr(conn, conn->recv_new_path_id, local_addr,
                                              local_addrlen, peer_addr, peer_addrlen);
      if (r2 != 0) {
        ZQC_LOG_ERR(&conn->log, "|zqc_conn_update_path_addr error|conn:%p|ret:%d|path:%ui|", conn,
                    r2, conn->recv_new_path_id);
        ret = r2;
      }
    }
    if (ret != 0) {
      ZQC_LOG_ERR(&conn->log, "|fail to process packets|conn:%p|ret:%d|", conn, ret);
      // An error recorded during processing is the more exact cause and is kept; this general one
      // fills in when there is none.
      if (!conn->conn_err) zqc_conn_set_error(conn, ZQC_TRA_FRAME_ENCODING_ERROR, "local error");
    } else {
      // The idle timer restarts per packet processed in full (receive path),
      // so undecryptable or duplicate datagrams never keep a connection up.
      zqc_conn_process_packet_recved_path(conn, &dcid, packet_size, recv_time);
    }
  }
  // Queued even after an error, because the close is carried out in the run.
  if (zqc_engine_push_active(engine, conn) != 0) {
    zqc_conn_set_error(conn, ZQC_TRA_INTERNAL_ERROR, nullptr);
    conn->conn_flag &= ~ZQC_CONN_FLAG_TICKING;
    zqc_conn_destroy(conn);
    return ZQC_EPROC_FRAME;
  }
  conn->packet_need_process_count++;
  // Packets are gathered and run together: without an error or NEED_RUN the run comes with the
  // hundredth packet since the last one, which set the count back to 0, or with
  // zqc_engine_finish_recv.
  if (conn->packet_need_process_count > 99 || conn->conn_err ||
      (conn->conn_flag & ZQC_CONN_FLAG_NEED_RUN)) {
    zqc_engine_main_logic_internal(engine);
    // Looked up again rather than read through conn, since the run may have closed the connection
    // and dropped its cid.
    if (!zqc_engine_find_conn_by_scid(engine, &dcid)) return ZQC_ECONN_NFOUND;
  }
  return ret;
}
