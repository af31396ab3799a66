// Token-bucket pacer of a path, the engine's binary-heap priority queue of
// connections and its chained string hash table.
#ifndef VELA_QUIC_ZQC_PACING_H_
#define VELA_QUIC_ZQC_PACING_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_util.h"

inline constexpr uint32_t ZQC_PACING_MIN_BUCKET = 14360;
inline constexpr uint32_t ZQC_PACING_DEFAULT_RATE = 11488;
inline constexpr uint64_t ZQC_PACING_MIN_DELAY = 1000;

// What the pacer needs of its send control and congestion controller.
struct zqc_pacing_source_t {
  void* user_data;
  uint64_t (*cwnd)(void* user_data);
  uint64_t (*srtt)(void* user_data);
  bool (*in_slow_start)(void* user_data);
  // The controller's pacing rate (bytes/s); null when it has none.
  uint32_t (*pacing_rate)(void* user_data);
};

struct zqc_pacing_t {
  uint32_t on;
  uint32_t tokens;
  uint64_t last_update_time;  // 0 = never
  zqc_pacing_source_t src;
  uint32_t deficit;
  // The path's PACING timer.
  uint8_t timer_set;
  uint64_t timer_expire;
  const zqc_logger_t* log;
};

// `on` is forced on for rate-based controllers (source has pacing_rate).
void zqc_pacing_init(zqc_pacing_t* p, bool on, const zqc_pacing_source_t* src,
                     const zqc_logger_t* log);
bool zqc_pacing_is_on(const zqc_pacing_t* p);
uint64_t zqc_pacing_rate_calc(zqc_pacing_t* p);
void zqc_pacing_on_packet_sent(zqc_pacing_t* p, uint32_t size, uint64_t now);
void zqc_pacing_on_timer(zqc_pacing_t* p, uint64_t now);
void zqc_pacing_on_app_limit(zqc_pacing_t* p, uint64_t now);
uint64_t zqc_pacing_time_until_send(zqc_pacing_t* p, uint32_t size, uint64_t now);
// True when `size` bytes may go now; otherwise arms the PACING timer.
bool zqc_pacing_can_write(zqc_pacing_t* p, uint32_t size, uint64_t now);

// ---------------------------------------------------------------------------
struct zqc_conn_t;

struct zqc_pq_elem_t {
  uint64_t key;
  zqc_conn_t* conn;
};

struct zqc_pq_t {
  zqc_pq_elem_t* elems;
  size_t elem_size;
  size_t count;
  size_t capacity;
  // Non-zero when `a` must lie below `b` in the heap.
  int (*cmp)(uint64_t a, uint64_t b);
  const zqc_logger_t* log;  // may be null
};

int zqc_pq_init(zqc_pq_t* pq, size_t capacity, int (*cmp)(uint64_t, uint64_t));
void zqc_pq_destroy(zqc_pq_t* pq);
int zqc_conns_pq_push(zqc_pq_t* pq, zqc_conn_t* conn, uint64_t key);  // 0 or -603
void zqc_conns_pq_pop(zqc_pq_t* pq);
zqc_pq_elem_t* zqc_conns_pq_top(zqc_pq_t* pq);
// Min-heap order (smallest key on top).
int zqc_pq_cmp_min(uint64_t a, uint64_t b);

// ---------------------------------------------------------------------------
struct zqc_str_hash_node_t {
  zqc_str_hash_node_t* next;
  uint64_t hash;
  uint64_t key_len;
  uint8_t* key;
  void* value;
};

struct zqc_str_hash_table_t {
  zqc_str_hash_node_t** buckets;
  uint64_t bucket_count;
  const zqc_logger_t* log;  // may be null
};

uint64_t zqc_str_hash(const uint8_t* key, size_t len);
int zqc_str_hash_init(zqc_str_hash_table_t* t, uint64_t buckets);
void zqc_str_hash_release(zqc_str_hash_table_t* t);
int zqc_str_hash_insert(zqc_str_hash_table_t* t, const uint8_t* key, size_t len, void* value);
int zqc_str_hash_delete(zqc_str_hash_table_t* t, const uint8_t* key, size_t len);  // 0 or -608
void* zqc_str_hash_find(zqc_str_hash_table_t* t, const uint8_t* key, size_t len);

#endif  // VELA_QUIC_ZQC_PACING_H_
