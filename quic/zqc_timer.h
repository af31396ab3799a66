// Typed and general-purpose timers of connections and paths. Times are
// absolute microseconds of zqc_monotonic_now(). A manager holds sixteen
// typed timers (0-7 are a path's, 8-15 a connection's) and a list of named
// general-purpose timers. The connection asks every manager for its earliest
// time after each run and fires what is due with zqc_timer_manager_expire.
#ifndef VELA_QUIC_ZQC_TIMER_H_
#define VELA_QUIC_ZQC_TIMER_H_

#include <cstdint>

#include "quic/zqc_util.h"

enum zqc_timer_type_t : uint32_t {
  ZQC_TIMER_ACK_INIT = 0,
  ZQC_TIMER_ACK_HSK = 1,
  ZQC_TIMER_ACK_01RTT = 2,
  ZQC_TIMER_LOSS_DETECTION = 3,
  ZQC_TIMER_PACING = 4,
  ZQC_TIMER_NAT_REBINDING = 5,
  ZQC_TIMER_PATH_IDLE = 6,
  ZQC_TIMER_PATH_DRAINING = 7,
  ZQC_TIMER_CONN_IDLE = 8,
  ZQC_TIMER_CONN_DRAINING = 9,
  ZQC_TIMER_STREAM_CLOSE = 10,
  ZQC_TIMER_PING = 11,
  ZQC_TIMER_RETIRE_CID = 12,
  ZQC_TIMER_LINGER_CLOSE = 13,
  ZQC_TIMER_KEY_UPDATE = 14,
  ZQC_TIMER_PMTUD_PROBING = 15,
  ZQC_TIMER_N = 16,
};

const char* zqc_timer_type_2str(uint32_t type);

using zqc_timer_cb_t = void (*)(uint32_t type, uint64_t now, void* user_data);
using zqc_gp_timer_cb_t = void (*)(int32_t id, uint64_t now, void* user_data);

struct zqc_timer_t {
  uint8_t is_set;
  uint64_t expire_time;
  zqc_timer_cb_t cb;
  void* user_data;
};

struct zqc_gp_timer_t {
  zqc_list_head_t list;
  int32_t id;
  uint8_t is_set;
  uint64_t expire_time;
  zqc_gp_timer_cb_t cb;
  void* user_data;
  char* name;  // owned, at most 1024 characters
};

struct zqc_timer_manager_t {
  zqc_timer_t timer[ZQC_TIMER_N];
  const zqc_logger_t* log;
  zqc_list_head_t gp_timer_list;
  int32_t next_gp_timer_id;
};

// `cbs` holds one callback per type (entries may be null); null: none.
void zqc_timer_init(zqc_timer_manager_t* m, const zqc_logger_t* log, void* user_data,
                    const zqc_timer_cb_t* cbs);
void zqc_timer_set(zqc_timer_manager_t* m, uint32_t type, uint64_t expire, uint64_t now);
// Arms only when not armed yet.
void zqc_timer_set_if_unset(zqc_timer_manager_t* m, uint32_t type, uint64_t expire,
                            uint64_t now);
void zqc_timer_unset(zqc_timer_manager_t* m, uint32_t type);
bool zqc_timer_is_set(const zqc_timer_manager_t* m, uint32_t type);

// Id, -611 (null argument), -1 (ids exhausted) or -603.
int32_t zqc_timer_register_gp_timer(zqc_timer_manager_t* m, const char* name,
                                    zqc_gp_timer_cb_t cb, void* user_data);
// 0, -611 (never issued), -1 (deleted).
int zqc_timer_gp_timer_set(zqc_timer_manager_t* m, int32_t id, uint64_t expire);
int zqc_timer_gp_timer_unset(zqc_timer_manager_t* m, int32_t id);
int zqc_timer_gp_timer_get_info(zqc_timer_manager_t* m, int32_t id, uint8_t* is_set,
                                uint64_t* expire);
int zqc_timer_delete_gp_timer(zqc_timer_manager_t* m, int32_t id);
void zqc_timer_destroy_gp_timer_list(zqc_timer_manager_t* m);

// Fires what is due in type order, then the general-purpose timers; a fired
// timer that did not re-arm into the future is disarmed.
void zqc_timer_manager_expire(zqc_timer_manager_t* m, uint64_t now);
// Earliest armed time (typed and general-purpose), 0 when none.
uint64_t zqc_timer_manager_next_wakeup(const zqc_timer_manager_t* m);

#endif  // VELA_QUIC_ZQC_TIMER_H_
