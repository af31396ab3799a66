// Path quality classes and the minrtt and rap schedulers.
#include "quic/zqc_scheduler.h"

#include "quic/zqc_conn.h"

namespace {

constexpr double kPercent = 100.0;

// A path without a send control reports 0, which passes the round-trip tests in
// zqc_path_get_perf_class. Its bandwidth also reads as 0 there, so a bandwidth threshold of 1 or
// more still keeps it out of the best class.
uint64_t srtt_of(const zqc_path_t* p) { return p->path_send_ctl ? p->path_send_ctl->srtt : 0; }

bool is_candidate(const zqc_path_t* p) {
  return p->path_state == ZQC_PATH_STATE_ACTIVE &&
         p->app_path_status != ZQC_APP_PATH_STATUS_FROZEN && p->path_send_ctl;
}

zqc_path_t* path_at(zqc_list_head_t* l) { return ZQC_CONTAINER_OF(l, zqc_path_t, path_list); }

// The window check of one candidate with the blocked-flag bookkeeping: the
// flag rises with the first check and falls with the first pass.
bool check_candidate(zqc_path_t* p, const zqc_packet_out_t* po, bool check_cwnd, bool* first,
                     bool* cwnd_blocked) {
  // Raising the flag only at a first check keeps "no candidates" apart from "all blocked". If no
  // path reaches this point, the flag keeps the false the scheduler wrote on entry.
  if (*first) {
    *first = false;
    if (cwnd_blocked) *cwnd_blocked = true;
  }
  bool can = zqc_scheduler_check_path_can_send(p, po, check_cwnd);
  // Later refusals cannot raise the flag again, because first is already false: refuse, pass,
  // refuse gives true, false, false.
  if (can && cwnd_blocked) *cwnd_blocked = false;
  return can;
}

size_t no_state() { return 0; }
// Must stay a real function: zqc_conn_init_scheduler takes a null init as the sign that no table
// is set.
void no_init(void*, const zqc_logger_t*, const zqc_scheduler_params_t*) {}
void no_room_hook(void*, zqc_path_t*, uint64_t, uint64_t) {}
void no_phase_hook(void*, zqc_conn_t*, uint32_t, uint64_t) {}

}  // namespace

int zqc_path_get_perf_class(zqc_path_t* path) {
  zqc_conn_t* conn = path->parent_conn;
  const zqc_scheduler_params_t& prm = conn->conn_settings.scheduler_params;
  const zqc_send_ctl_t* ctl = path->path_send_ctl;
  uint64_t srtt = srtt_of(path);
  uint64_t min_srtt = zqc_conn_get_min_srtt(conn, false);
  uint64_t bw = ctl ? zqc_send_ctl_get_bandwidth(ctl) : 0;
  double loss = ctl ? zqc_send_ctl_get_loss_percent(ctl) : 0;
  uint32_t pto = ctl ? ctl->pto_count : 0;
  // No active path leaves the minimum unknown: only the cap applies.
  uint64_t fair_srtt = prm.rtt_us_thr_low;
  // The division guards the tripling: an unknown minimum is huge and would wrap around. A minimum
  // of 20000 gives a limit of 60000 when the configured cap is higher.
  if (min_srtt < UINT64_MAX / 3 && 3 * min_srtt < fair_srtt) fair_srtt = 3 * min_srtt;
  int cls;
  // The worst class is tested first, so a path that also meets the middle conditions lands here.
  // The PTO count only has to reach its threshold, while round trip and loss must exceed theirs.
  if (srtt > prm.rtt_us_thr_high || pto >= prm.pto_cnt_thr || loss > prm.loss_percent_thr_high)
    cls = ZQC_PATH_CLASS_AVAILABLE_LOW;
  else if (srtt > fair_srtt || bw < prm.bw_Bps_thr || loss > prm.loss_percent_thr_low)
    cls = ZQC_PATH_CLASS_AVAILABLE_MID;
  else
    cls = ZQC_PATH_CLASS_AVAILABLE_HIGH;
  // The base classes are even, so adding 1 keeps the quality and marks the status. The largest
  // result is 4 + 1 = 5, which still indexes the kept array of the minrtt scheduler.
  if (path->app_path_status != ZQC_APP_PATH_STATUS_AVAILABLE) cls += 1;
  ZQC_LOG_DBG(&conn->log,
              "|conn:%p|path_id:%ui|path_srtt:%ui|min_srtt:%ui|path_bw:%ui|loss_rate:%.2f|"
              "path_pto:%ud|",
              static_cast<void*>(conn), path->path_id, srtt, min_srtt, bw, loss, pto);
  return cls;
}

bool zqc_scheduler_check_path_can_send(zqc_path_t* path, const zqc_packet_out_t* po,
                                       bool check_cwnd) {
  if (!check_cwnd) return true;
  // The scheduled bytes belong to packets already given to this path but not yet sent. Without
  // them one pass could hand a path more than its window holds.
  if (zqc_send_packet_cwnd_allows(path->path_send_ctl, po, path->path_schedule_bytes)) return true;
  ZQC_LOG_DBG(&path->parent_conn->log, "|path:%ui|blocked by cwnd|", path->path_id);
  return false;
}

zqc_path_t* zqc_minrtt_scheduler_get_path(void*, zqc_conn_t* conn, zqc_packet_out_t* po,
                                          int check_cwnd, int reinject, bool* cwnd_blocked) {
  if (cwnd_blocked) *cwnd_blocked = false;
  // One slot for each class lets a single walk find the smallest round trip within every class.
  zqc_path_t* kept[ZQC_PATH_CLASS_N] = {};
  bool first = true;
  for (zqc_list_head_t* l = conn->conn_paths_list.next; l && l != &conn->conn_paths_list;
       l = l->next) {
    zqc_path_t* p = path_at(l);
    int cls = zqc_path_get_perf_class(p);
    bool can = false;
    // The packet's own path is left out before the window check, so under reinject it neither
    // raises nor lowers cwnd_blocked.
    if (is_candidate(p) && !(reinject && p->path_id == po->path_id)) {
      can = check_candidate(p, po, check_cwnd != 0, &first, cwnd_blocked);
      if (can && (!kept[cls] || srtt_of(p) < srtt_of(kept[cls]))) kept[cls] = p;
    }
    const zqc_path_t* best = kept[cls];
    ZQC_LOG_DBG(&conn->log,
                "|path srtt|conn:%p|path_id:%ui|path_srtt:%ui|path_class:%d|can_send:%d|"
                "path_status:%d|path_state:%d|reinj:%d|pkt_path_id:%ui|best_path:%i|",
                static_cast<void*>(conn), p->path_id, srtt_of(p), cls, int(can),
                int(p->app_path_status), int(p->path_state), reinject, po->path_id,
                best ? int64_t(best->path_id) : int64_t(-1));
  }
  // Class outranks round trip: a standby path of class 1 at 30 ms beats an available one of class
  // 4 at 10 ms.
  for (int cls = 0; cls < ZQC_PATH_CLASS_N; ++cls) {
    if (!kept[cls]) continue;
    ZQC_LOG_DBG(&conn->log, "|best path:%ui|frame_type:%s|pn:%ui|size:%ud|reinj:%d|path_class:%d|",
                kept[cls]->path_id, zqc_frame_type_2_str(po->frame_types), po->pkt_num,
                po->used_size, reinject, cls);
    return kept[cls];
  }
  ZQC_LOG_DBG(&conn->log, "|No available paths to schedule|conn:%p|", static_cast<void*>(conn));
  return nullptr;
}

zqc_path_t* zqc_rap_scheduler_get_path(void*, zqc_conn_t* conn, zqc_packet_out_t* po,
                                       int check_cwnd, int reinject, bool* cwnd_blocked) {
  if (cwnd_blocked) *cwnd_blocked = false;
  zqc_path_t* best = nullptr;
  zqc_path_t* origin = nullptr;
  bool first = true;
  for (zqc_list_head_t* l = conn->conn_paths_list.next; l && l != &conn->conn_paths_list;
       l = l->next) {
    zqc_path_t* p = path_at(l);
    if (!is_candidate(p)) continue;
    // Here the window check comes before the original path is set aside. So origin is known to
    // have room, and its pass lowers cwnd_blocked even when the function then returns null.
    if (!check_candidate(p, po, check_cwnd != 0, &first, cwnd_blocked)) continue;
    if (reinject && p->path_id == po->path_id) {
      origin = p;
      continue;
    }
    ZQC_LOG_DBG(&conn->log, "|path srtt|conn:%p|path_id:%ui|path_srtt:%ui|",
                static_cast<void*>(conn), p->path_id, srtt_of(p));
    if (!best || srtt_of(p) < srtt_of(best)) best = p;
  }
  if (best) {
    ZQC_LOG_DBG(&conn->log, "|best path:%ui|frame_type:%s|", best->path_id,
                zqc_frame_type_2_str(po->frame_types));
    return best;
  }
  if (origin) {
    if (po->flags & ZQC_PO_DGRAM_QOS_B) {
      ZQC_LOG_DBG(&conn->log, "|the packet must be reinjected on a different path|conn:%p|",
                  static_cast<void*>(conn));
      return nullptr;
    }
    ZQC_LOG_DBG(&conn->log, "|the original path is selected|conn:%p|", static_cast<void*>(conn));
    return origin;
  }
  ZQC_LOG_DBG(&conn->log, "|No available paths to schedule|conn:%p|", static_cast<void*>(conn));
  return nullptr;
}

const zqc_path_scheduler_ops_t zqc_minrtt_scheduler_cb = {
    no_state, no_init, zqc_minrtt_scheduler_get_path, no_room_hook, no_phase_hook};
const zqc_path_scheduler_ops_t zqc_rap_scheduler_cb = {
    no_state, no_init, zqc_rap_scheduler_get_path, no_room_hook, no_phase_hook};

zqc_path_t* zqc_conn_scheduler_get_path(zqc_conn_t* conn, zqc_packet_out_t* po, bool check_cwnd,
                                        bool reinject, bool* cwnd_blocked) {
  const zqc_path_scheduler_ops_t& ops = conn->conn_settings.scheduler_callback;
  // A table may set init but leave get_path null, so the fallback is needed here as well as at
  // connection creation.
  auto get = ops.get_path ? ops.get_path : zqc_minrtt_scheduler_get_path;
  return get(conn->scheduler, conn, po, check_cwnd, reinject, cwnd_blocked);
}

int zqc_conn_init_scheduler(zqc_conn_t* conn) {
  zqc_conn_settings_t& s = conn->conn_settings;
  // The whole table is replaced when init is null, even if its other slots are set. After this
  // line init can be called without a check.
  if (!s.scheduler_callback.init) s.scheduler_callback = zqc_minrtt_scheduler_cb;
  size_t n = s.scheduler_callback.size ? s.scheduler_callback.size() : 0;
  if (n) {
    // A missing pool is reported like a failed allocation, but only when the table asks for state.
    conn->scheduler = conn->conn_pool ? zqc_conn_pool_calloc(conn->conn_pool, n) : nullptr;
    if (!conn->scheduler) return ZQC_ENOMEM;
  }
  // Init also runs for tables of size 0, which get conn->scheduler as it stands.
  s.scheduler_callback.init(conn->scheduler, &conn->log, &s.scheduler_params);
  const zqc_reinject_ops_t& r = s.reinj_ctl_callback;
  // Without can_reinject the rest of the table is ignored: no state is taken and its init does not
  // run.
  if (!r.can_reinject) return ZQC_OK;
  n = r.size ? r.size() : 0;
  if (n) {
    conn->reinj_ctl = conn->conn_pool ? zqc_conn_pool_calloc(conn->conn_pool, n) : nullptr;
    if (!conn->reinj_ctl) return ZQC_ENOMEM;
  }
  if (r.init) r.init(conn->reinj_ctl, conn);
  return ZQC_OK;
}
