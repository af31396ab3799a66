/*
 * Meters outgoing bytes with a token bucket, orders connections in an array-backed heap and maps
 * byte strings to pointers; the three parts share no state. In the pacer, zqc_pacing_can_write
 * tops up the tokens and, when they fall short, records the deficit and sets timer_set, which
 * blocks further writes until zqc_pacing_on_timer clears it. Approval takes no tokens:
 * zqc_pacing_on_packet_sent charges them afterwards. The heap and the table each need a successful
 * init before use, and both own their arrays but not the connections or values stored in them.
 */
#include "quic/zqc_pacing.h"

#include <cstdlib>
#include <cstring>
#include <new>

void zqc_pacing_init(zqc_pacing_t* p, bool on, const zqc_pacing_source_t* src,
                     const zqc_logger_t* log) {
  memset(p, 0, sizeof(*p));
  p->src = *src;
  // A source that supplies its own rate turns pacing on even when the caller passed false.
  p->on = (on || src->pacing_rate) ? 1 : 0;
  p->tokens = ZQC_PACING_MIN_BUCKET;
  p->log = log;
}

bool zqc_pacing_is_on(const zqc_pacing_t* p) { return p->on != 0; }

uint64_t zqc_pacing_rate_calc(zqc_pacing_t* p) {
  void* ud = p->src.user_data;
  uint64_t rate;
  if (p->src.pacing_rate) {
    rate = p->src.pacing_rate(ud);
  } else {
    uint64_t cwnd = p->src.cwnd ? p->src.cwnd(ud) : 0;
    uint64_t srtt = p->src.srtt ? p->src.srtt(ud) : 0;
    if (srtt == 0) srtt = 250000;
    rate = cwnd * 1000000 / srtt;
    if (rate == 0) {
      ZQC_LOG_ERR(p->log, "|pacing_rate zero|cwnd:%ui|srtt:%ui|", cwnd, srtt);
      rate = ZQC_PACING_DEFAULT_RATE;
    }
  }
  bool ss = p->src.in_slow_start && p->src.in_slow_start(ud);
  return ss ? rate * 2 : rate * 12 / 10;
}

namespace {

void refill(zqc_pacing_t* p, uint64_t now) {
  uint64_t rate = zqc_pacing_rate_calc(p);
  // The cap is what the rate yields in 2000 microseconds, but not less than the minimum bucket. At
  // 10000000 bytes/s that is 20000 tokens.
  uint64_t bucket = rate * 2000 / 1000000;
  if (bucket < ZQC_PACING_MIN_BUCKET) bucket = ZQC_PACING_MIN_BUCKET;
  if (p->last_update_time) {
    // A clock reading at or before the last update counts as no elapsed time, so the unsigned
    // subtraction cannot wrap.
    uint64_t elapsed = now > p->last_update_time ? now - p->last_update_time : 0;
    uint64_t t = p->tokens + elapsed * rate / 1000000;
    p->tokens = uint32_t(t < bucket ? t : bucket);
  } else {
    // The first refill has no interval to measure, so the bucket starts full.
    p->tokens = uint32_t(bucket);
  }
  p->last_update_time = now;
}

}  // namespace

void zqc_pacing_on_packet_sent(zqc_pacing_t* p, uint32_t size, uint64_t now) {
  refill(p, now);
  p->tokens = p->tokens > size ? p->tokens - size : 0;
}

void zqc_pacing_on_timer(zqc_pacing_t* p, uint64_t now) {
  uint32_t old = p->tokens;
  refill(p, now);
  // The tokens held before the refill plus the recorded deficit make up the size that was blocked.
  // Granting at least that much lets the waiting packet through even when the refill is capped
  // below it.
  uint64_t with_deficit = uint64_t(old) + p->deficit;
  if (with_deficit > p->tokens) p->tokens = uint32_t(with_deficit > UINT32_MAX ? UINT32_MAX : with_deficit);
  p->deficit = 0;
  p->timer_set = 0;
}

void zqc_pacing_on_app_limit(zqc_pacing_t* p, uint64_t now) {
  // Restarting from the minimum bucket at this moment keeps the time before it from being credited
  // as tokens.
  p->tokens = ZQC_PACING_MIN_BUCKET;
  p->last_update_time = now;
}

uint64_t zqc_pacing_time_until_send(zqc_pacing_t* p, uint32_t size, uint64_t now) {
  (void)now;
  if (p->tokens >= size) return 0;
  // Kept for zqc_pacing_on_timer. With 1000 tokens and a 1200-byte packet the deficit is 200; at
  // 1000000 bytes/s that is 200 microseconds, raised to the 1000 minimum.
  p->deficit = size - p->tokens;
  uint64_t rate = zqc_pacing_rate_calc(p);
  uint64_t d = uint64_t(p->deficit) * 1000000 / rate;
  return d < ZQC_PACING_MIN_DELAY ? ZQC_PACING_MIN_DELAY : d;
}

bool zqc_pacing_can_write(zqc_pacing_t* p, uint32_t size, uint64_t now) {
  if (p->timer_set) {
    ZQC_LOG_DBG(p->log, "|waiting for pacing timer to expire!|");
    return false;
  }
  refill(p, now);
  uint64_t delay = zqc_pacing_time_until_send(p, size, now);
  ZQC_LOG_DBG(p->log, "|pacing_delay: %ui|", delay);
  if (delay == 0) return true;
  uint64_t expire = now + delay;
  // A new expiry less than 1000 later than the stored one keeps the stored value; otherwise it is
  // replaced.
  if (!(expire >= p->timer_expire && expire - p->timer_expire < 1000)) {
    if (p->timer_expire)
      ZQC_LOG_DBG(p->log, "|type:%s|new_expire:%ui|now:%ui|", "PACING", expire, now);
    else
      ZQC_LOG_DBG(p->log, "|type:%s|expire:%ui|now:%ui|interv:%ui|", "PACING", expire, now, delay);
    p->timer_set = 1;
    p->timer_expire = expire;
  } else {
    p->timer_set = 1;
  }
  ZQC_LOG_DBG(p->log, "|PACING timer update|delay:%ui|", delay);
  return false;
}

// ---------------------------------------------------------------------------
int zqc_pq_cmp_min(uint64_t a, uint64_t b) { return a > b; }

int zqc_pq_init(zqc_pq_t* pq, size_t capacity, int (*cmp)(uint64_t, uint64_t)) {
  // Growth doubles the capacity, so it must start above zero.
  if (capacity == 0) capacity = 1;
  pq->log = nullptr;
  pq->elems = static_cast<zqc_pq_elem_t*>(calloc(capacity, sizeof(zqc_pq_elem_t)));
  if (!pq->elems) return ZQC_ENOMEM;
  pq->elem_size = sizeof(zqc_pq_elem_t);
  pq->count = 0;
  pq->capacity = capacity;
  pq->cmp = cmp ? cmp : zqc_pq_cmp_min;
  return 0;
}

void zqc_pq_destroy(zqc_pq_t* pq) {
  free(pq->elems);
  pq->elems = nullptr;
  pq->count = pq->capacity = 0;
}

int zqc_conns_pq_push(zqc_pq_t* pq, zqc_conn_t* conn, uint64_t key) {
  if (pq->count == pq->capacity) {
    auto* n = static_cast<zqc_pq_elem_t*>(calloc(pq->capacity * 2, sizeof(zqc_pq_elem_t)));
    if (!n) {
      ZQC_LOG_ERR(pq->log, "|zqc_pq_push error|count:%uz|capacity:%uz|", uint64_t(pq->count),
                  uint64_t(pq->capacity));
      return ZQC_ENOMEM;
    }
    // The old array is released only after the copy, so a failed allocation leaves the heap
    // intact. Growth invalidates pointers obtained from zqc_conns_pq_top.
    memcpy(n, pq->elems, pq->count * sizeof(zqc_pq_elem_t));
    free(pq->elems);
    pq->elems = n;
    pq->capacity *= 2;
  }
  size_t i = pq->count++;
  // Parents that belong below the new key slide down into the hole, and the element is written
  // once at the end. Pushing 3 onto keys 5, 9 moves 5 to slot 2 and gives 3, 9, 5.
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!pq->cmp(pq->elems[parent].key, key)) break;
    pq->elems[i] = pq->elems[parent];
    i = parent;
  }
  pq->elems[i].key = key;
  pq->elems[i].conn = conn;
  return 0;
}

void zqc_conns_pq_pop(zqc_pq_t* pq) {
  if (pq->count == 0) return;
  --pq->count;
  if (pq->count == 0) return;
  // The last element is lifted out and sinks from the root, with the preferred child moving up at
  // each level until neither child should precede it.
  zqc_pq_elem_t last = pq->elems[pq->count];
  size_t i = 0;
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1;
    if (l >= pq->count) break;
    size_t c = (r < pq->count && pq->cmp(pq->elems[l].key, pq->elems[r].key)) ? r : l;
    if (!pq->cmp(last.key, pq->elems[c].key)) break;
    pq->elems[i] = pq->elems[c];
    i = c;
  }
  pq->elems[i] = last;
}

zqc_pq_elem_t* zqc_conns_pq_top(zqc_pq_t* pq) { return pq->count ? &pq->elems[0] : nullptr; }

// ---------------------------------------------------------------------------
uint64_t zqc_str_hash(const uint8_t* key, size_t len) {
  uint64_t h = 0;
  // Unsigned overflow wraps, which is harmless for a hash. The bytes of "ab" give 97 * 31 + 98 =
  // 3105, so bucket 1 of 16.
  for (size_t i = 0; i < len; ++i) h = h * 31 + key[i];
  return h;
}

int zqc_str_hash_init(zqc_str_hash_table_t* t, uint64_t buckets) {
  if (buckets == 0) buckets = 1;
  t->log = nullptr;
  t->buckets = static_cast<zqc_str_hash_node_t**>(calloc(buckets, sizeof(void*)));
  t->bucket_count = t->buckets ? buckets : 0;
  return t->buckets ? 0 : ZQC_ENOMEM;
}

void zqc_str_hash_release(zqc_str_hash_table_t* t) {
  for (uint64_t i = 0; i < t->bucket_count; ++i) {
    zqc_str_hash_node_t* n = t->buckets[i];
    while (n) {
      zqc_str_hash_node_t* next = n->next;
      free(n->key);
      free(n);
      n = next;
    }
  }
  free(t->buckets);
  t->buckets = nullptr;
  t->bucket_count = 0;
}

// Copies the key but stores the value pointer as given. Duplicates are not looked for: the newest
// entry sits at the head of its chain and hides older ones until it is deleted.
int zqc_str_hash_insert(zqc_str_hash_table_t* t, const uint8_t* key, size_t len, void* value) {
  auto* n = static_cast<zqc_str_hash_node_t*>(calloc(1, sizeof(zqc_str_hash_node_t)));
  if (!n) return ZQC_ENOMEM;
  // malloc(0) may return null, which would look like a failed allocation for an empty key.
  n->key = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (!n->key) {
    free(n);
    return ZQC_ENOMEM;
  }
  memcpy(n->key, key, len);
  n->key_len = len;
  n->hash = zqc_str_hash(key, len);
  n->value = value;
  uint64_t b = n->hash % t->bucket_count;
  n->next = t->buckets[b];
  t->buckets[b] = n;
  return 0;
}

void* zqc_str_hash_find(zqc_str_hash_table_t* t, const uint8_t* key, size_t len) {
  uint64_t h = zqc_str_hash(key, len);
  for (zqc_str_hash_node_t* n = t->buckets[h % t->bucket_count]; n; n = n->next)
    if (n->hash == h && n->key_len == len && memcmp(n->key, key, len) == 0) return n->value;
  return nullptr;
}

int zqc_str_hash_delete(zqc_str_hash_table_t* t, const uint8_t* key, size_t len) {
  uint64_t h = zqc_str_hash(key, len);
  // Walking the address of each link lets the chain's head and its inner nodes be unlinked the
  // same way.
  zqc_str_hash_node_t** pp = &t->buckets[h % t->bucket_count];
  for (; *pp; pp = &(*pp)->next) {
    zqc_str_hash_node_t* n = *pp;
    if (n->hash == h && n->key_len == len && memcmp(n->key, key, len) == 0) {
      *pp = n->next;
      free(n->key);
      free(n);
      return 0;
    }
  }
  ZQC_LOG_DBG(t->log, "|zqc_str_hash_delete error|");
  return ZQC_ENOT_FOUND;
}
