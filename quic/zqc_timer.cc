/*
 * Keeps a fixed table of typed timers and a linked list of registered ones, and runs the callbacks
 * of those that are due. zqc_timer_init has to come first, as it clears the table and sets up the
 * list head. Arming and disarming change just a flag and a time; callbacks run only inside
 * zqc_timer_manager_expire. No clock is read here: callers pass in the current time. Registered
 * timers live on the heap until they are deleted or the whole list is destroyed.
 */
#include "quic/zqc_timer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

const char* zqc_timer_type_2str(uint32_t type) {
  // Indexed by the enum value, so the names must stay in the order of zqc_timer_type_t.
  static const char* const kNames[ZQC_TIMER_N] = {
      "ACK_INIT", "ACK_HSK", "ACK_01RTT", "LOSS_DETECTION", "PACING", "NAT_REBINDING",
      "PATH_IDLE", "PATH_DRAINING", "CONN_IDLE", "CONN_DRAINING", "STREAM_CLOSE", "PING",
      "RETIRE_CID", "LINGER_CLOSE", "KEY_UPDATE", "PMTUD_PROBING"};
  return type < ZQC_TIMER_N ? kNames[type] : "UNKNOWN";
}

void zqc_timer_init(zqc_timer_manager_t* m, const zqc_logger_t* log, void* user_data,
                    const zqc_timer_cb_t* cbs) {
  // Clears the list without freeing it, so a manager used before needs
  // zqc_timer_destroy_gp_timer_list first.
  memset(m, 0, sizeof(*m));
  m->log = log;
  for (uint32_t i = 0; i < ZQC_TIMER_N; ++i) {
    m->timer[i].cb = cbs ? cbs[i] : nullptr;
    m->timer[i].user_data = user_data;
  }
  // Has to follow the memset, which would wipe the links again.
  zqc_list_init(&m->gp_timer_list);
}

void zqc_timer_set(zqc_timer_manager_t* m, uint32_t type, uint64_t expire, uint64_t now) {
  if (type >= ZQC_TIMER_N) return;
  m->timer[type].is_set = 1;
  m->timer[type].expire_time = expire;
  ZQC_LOG_DBG(m->log, "|type:%s|expire:%ui|now:%ui|interv:%ui|", zqc_timer_type_2str(type), expire,
              now, expire > now ? expire - now : 0);
}

void zqc_timer_set_if_unset(zqc_timer_manager_t* m, uint32_t type, uint64_t expire,
                            uint64_t now) {
  // A timer armed for 500 keeps 500, whether the new time is 300 or 900.
  if (type < ZQC_TIMER_N && !m->timer[type].is_set) zqc_timer_set(m, type, expire, now);
}

void zqc_timer_unset(zqc_timer_manager_t* m, uint32_t type) {
  if (type >= ZQC_TIMER_N) return;
  m->timer[type].is_set = 0;
  m->timer[type].expire_time = 0;
  ZQC_LOG_DBG(m->log, "|type:%s|", zqc_timer_type_2str(type));
}

bool zqc_timer_is_set(const zqc_timer_manager_t* m, uint32_t type) {
  return type < ZQC_TIMER_N && m->timer[type].is_set;
}

namespace {

zqc_gp_timer_t* find_gp(zqc_timer_manager_t* m, int32_t id) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &m->gp_timer_list) {
    auto* t = ZQC_CONTAINER_OF(pos, zqc_gp_timer_t, list);
    if (t->id == id) return t;
  }
  return nullptr;
}

// Tells ids never handed out from deleted ones by the id counter. With 0, 1 and 2 issued and 1
// deleted, 3 gives ZQC_EPARAM and 1 gives -1.
int lookup(zqc_timer_manager_t* m, int32_t id, zqc_gp_timer_t** out) {
  if (id < 0 || id >= m->next_gp_timer_id) return ZQC_EPARAM;
  *out = find_gp(m, id);
  return *out ? 0 : -1;
}

}  // namespace

int32_t zqc_timer_register_gp_timer(zqc_timer_manager_t* m, const char* name,
                                    zqc_gp_timer_cb_t cb, void* user_data) {
  if (!m || !name || !cb) return ZQC_EPARAM;
  // Ids are not reused, so the counter stops here instead of overflowing.
  if (m->next_gp_timer_id == INT_MAX) return -1;
  auto* t = static_cast<zqc_gp_timer_t*>(calloc(1, sizeof(zqc_gp_timer_t)));
  if (!t) return ZQC_ENOMEM;
  // Longer names are cut to 1024 characters.
  size_t len = strnlen(name, 1024);
  t->name = static_cast<char*>(malloc(len + 1));
  if (!t->name) {
    free(t);
    return ZQC_ENOMEM;
  }
  memcpy(t->name, name, len);
  t->name[len] = '\0';
  // Taken after both allocations, so a failed registration uses up no id.
  t->id = m->next_gp_timer_id++;
  t->cb = cb;
  t->user_data = user_data;
  zqc_list_add_tail(&t->list, &m->gp_timer_list);
  return t->id;
}

int zqc_timer_gp_timer_set(zqc_timer_manager_t* m, int32_t id, uint64_t expire) {
  zqc_gp_timer_t* t;
  int r = lookup(m, id, &t);
  if (r) return r;
  t->is_set = 1;
  t->expire_time = expire;
  ZQC_LOG_DBG(m->log, "|gp_timer_set|id:%d|name:%s|expire_time:%ui|", id, t->name, expire);
  return 0;
}

int zqc_timer_gp_timer_unset(zqc_timer_manager_t* m, int32_t id) {
  zqc_gp_timer_t* t;
  int r = lookup(m, id, &t);
  if (r) return r;
  t->is_set = 0;
  t->expire_time = 0;
  ZQC_LOG_DBG(m->log, "|gp_timer_unset|id:%d|name:%s|expire_time:%ui|", id, t->name, uint64_t(0));
  return 0;
}

int zqc_timer_gp_timer_get_info(zqc_timer_manager_t* m, int32_t id, uint8_t* is_set,
                                uint64_t* expire) {
  zqc_gp_timer_t* t;
  int r = lookup(m, id, &t);
  if (r) return r;
  *is_set = t->is_set;
  *expire = t->expire_time;
  ZQC_LOG_DBG(m->log, "|gp_timer_get_info|id:%d|name:%s|is_set:%d|expire_time:%ui|", id, t->name,
              int32_t(t->is_set), t->expire_time);
  return 0;
}

int zqc_timer_delete_gp_timer(zqc_timer_manager_t* m, int32_t id) {
  zqc_gp_timer_t* t;
  int r = lookup(m, id, &t);
  if (r) return r;
  zqc_list_del(&t->list);
  free(t->name);
  free(t);
  return 0;
}

void zqc_timer_destroy_gp_timer_list(zqc_timer_manager_t* m) {
  zqc_list_head_t *pos, *tmp;
  // The next entry is kept in `tmp`, which lets the loop free the current one. The id counter
  // stays, so old ids then give -1.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &m->gp_timer_list) {
    auto* t = ZQC_CONTAINER_OF(pos, zqc_gp_timer_t, list);
    zqc_list_del(pos);
    free(t->name);
    free(t);
  }
}

void zqc_timer_manager_expire(zqc_timer_manager_t* m, uint64_t now) {
  for (uint32_t type = 0; type < ZQC_TIMER_N; ++type) {
    zqc_timer_t& t = m->timer[type];
    // A timer set for exactly `now` is due.
    if (!t.is_set || t.expire_time > now) continue;
    ZQC_LOG_DBG(m->log, "|timer expired|type:%s|expire_time:%ui|now:%ui|",
                zqc_timer_type_2str(type), t.expire_time, now);
    if (t.cb) t.cb(type, now, t.user_data);
    // Checked again because the callback may have changed the timer. At now 1000, one re-armed for
    // 1500 stays set, while one left at 900 is unset.
    if (t.is_set && t.expire_time <= now) {
      ZQC_LOG_DBG(m->log, "|unset|type:%s|expire_time:%ui|now:%ui|", zqc_timer_type_2str(type),
                  t.expire_time, now);
      zqc_timer_unset(m, type);
    }
  }
  // Due ids first: callbacks may add, delete or re-arm timers.
  std::vector<int32_t> due;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &m->gp_timer_list) {
    auto* t = ZQC_CONTAINER_OF(pos, zqc_gp_timer_t, list);
    if (t->is_set && t->expire_time <= now) due.push_back(t->id);
  }
  for (int32_t id : due) {
    // Looked up by id each time, since an earlier callback may have freed the timer and a saved
    // pointer would dangle. Timers registered by these callbacks wait for the next call.
    zqc_gp_timer_t* t = find_gp(m, id);
    if (!t || !t->is_set || t->expire_time > now) continue;
    ZQC_LOG_DBG(m->log, "|gp_timer_expire|id:%d|name:%s|expire_time:%ui|now:%ui|", id, t->name,
                t->expire_time, now);
    t->cb(id, now, t->user_data);
    // The callback may have deleted its own timer, so the old pointer is not used again.
    t = find_gp(m, id);
    if (t && t->is_set && t->expire_time <= now) zqc_timer_gp_timer_unset(m, id);
  }
}

uint64_t zqc_timer_manager_next_wakeup(const zqc_timer_manager_t* m) {
  uint64_t best = 0;
  for (const zqc_timer_t& t : m->timer)
    if (t.is_set && (best == 0 || t.expire_time < best)) best = t.expire_time;
  const zqc_list_head_t* head = &m->gp_timer_list;
  // The list is not sorted by time, so every entry is visited.
  for (const zqc_list_head_t* pos = head->next; pos != head; pos = pos->next) {
    auto* t = ZQC_CONTAINER_OF(const_cast<zqc_list_head_t*>(pos), zqc_gp_timer_t, list);
    if (t->is_set && (best == 0 || t->expire_time < best)) best = t->expire_time;
  }
  return best;
}
