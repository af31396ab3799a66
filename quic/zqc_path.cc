// Path records: creation with send control and receive records, the first
// path, look-ups, send buffers and the path timers.
#include "quic/zqc_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/zqc_conn.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_frame.h"
#include "quic/zqc_multipath.h"

void zqc_scheduler_params_defaults(zqc_scheduler_params_t* p) {
  p->rtt_us_thr_high = 2000000;
  p->rtt_us_thr_low = 500000;
  p->bw_Bps_thr = 375000;
  p->loss_percent_thr_high = 30.0;
  p->loss_percent_thr_low = 10.0;
  p->pto_cnt_thr = 2;
}

void zqc_scheduler_params_fill(zqc_scheduler_params_t* p) {
  zqc_scheduler_params_t d;
  zqc_scheduler_params_defaults(&d);
  if (!p->rtt_us_thr_high) p->rtt_us_thr_high = d.rtt_us_thr_high;
  if (!p->rtt_us_thr_low) p->rtt_us_thr_low = d.rtt_us_thr_low;
  if (!p->bw_Bps_thr) p->bw_Bps_thr = d.bw_Bps_thr;
  if (p->loss_percent_thr_high == 0) p->loss_percent_thr_high = d.loss_percent_thr_high;
  if (p->loss_percent_thr_low == 0) p->loss_percent_thr_low = d.loss_percent_thr_low;
  if (!p->pto_cnt_thr) p->pto_cnt_thr = d.pto_cnt_thr;
}

// ---------------------------------------------------------------------------
// Path timers (types 0-7 of the path's manager; user data is the path).

namespace {

zqc_path_t* PathOf(void* user_data) { return static_cast<zqc_path_t*>(user_data); }

void AckTimeout(uint32_t type, uint64_t, void* user_data) {
  zqc_path_t* path = PathOf(user_data);
  uint32_t pns = type - ZQC_TIMER_ACK_INIT;
  path->path_flag |= 1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns);
  zqc_conn_t* conn = path->parent_conn;
  uint64_t bit = path->path_id * 3 + pns;
  if (bit < 64) conn->ack_flag |= 1ull << bit;
  ZQC_LOG_DBG(&conn->log, "|pns:%d|path:%ui|", int(pns), path->path_id);
}

void PacingTimeout(uint32_t, uint64_t now, void* user_data) {
  zqc_path_t* path = PathOf(user_data);
  if (path->path_send_ctl) zqc_pacing_on_timer(&path->path_send_ctl->pacer, now);
}

void NatRebindingTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_path_t* path = PathOf(user_data);
  path->rebinding_addrlen = 0;
  path->rebinding_valid = 0;
}

void PathDrainingTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_path_t* path = PathOf(user_data);
  if (path->path_state < ZQC_PATH_STATE_CLOSED)
    ZQC_LOG_DBG(&path->parent_conn->log, "|close path:%ui|", path->path_id);
  zqc_path_closed(path);
}

// Without multipath the only path never idles out on its own: the
// connection's idle timer covers it.
void PathIdleTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_path_t* path = PathOf(user_data);
  zqc_conn_t* conn = path->parent_conn;
  if (!conn->enable_multipath) return;
  if (path->path_state == ZQC_PATH_STATE_ACTIVE && conn->active_path_count <= 1) return;
  if (path->path_state >= ZQC_PATH_STATE_CLOSED) return;
  if (path->path_state < ZQC_PATH_STATE_CLOSING) {
    ZQC_LOG_DBG(&conn->log, "|closing path:%ui|", path->path_id);
    zqc_path_immediate_close(path);
  }
  ZQC_LOG_DBG(&conn->log, "|closed path:%ui|", path->path_id);
  zqc_path_closed(path);
}

}  // namespace

namespace {

void InstallPathTimers(zqc_path_t* path) {
  zqc_timer_cb_t cbs[ZQC_TIMER_N] = {};
  cbs[ZQC_TIMER_ACK_INIT] = AckTimeout;
  cbs[ZQC_TIMER_ACK_HSK] = AckTimeout;
  cbs[ZQC_TIMER_ACK_01RTT] = AckTimeout;
  cbs[ZQC_TIMER_PACING] = PacingTimeout;
  cbs[ZQC_TIMER_NAT_REBINDING] = NatRebindingTimeout;
  cbs[ZQC_TIMER_PATH_IDLE] = PathIdleTimeout;
  cbs[ZQC_TIMER_PATH_DRAINING] = PathDrainingTimeout;
  zqc_timer_init(&path->path_send_ctl->timers, &path->parent_conn->log, path, cbs);
}

void FillSendCtlConn(zqc_conn_t* conn, zqc_path_t* path) {
  zqc_send_ctl_conn_t* sc = &path->send_ctl_conn;
  const zqc_conn_settings_t& s = conn->conn_settings;
  sc->is_server = conn->conn_type == ZQC_CONN_TYPE_SERVER;
  sc->flags = &conn->conn_flag;
  sc->loss_packet_threshold = s.loss_packet_threshold;
  sc->pto_backoff_base = s.pto_backoff_base;
  sc->amplification_factor = s.anti_amplification_limit;
  sc->cwnd_cap = s.cwnd_cap;
  sc->spurious_loss_adapt = s.spurious_loss_detect_on;
  sc->dgram_retransmit = s.datagram_redundancy_on != 0;
  sc->pacing_on = s.pacing_on != 0;
  sc->packet_size = uint32_t(s.max_pkt_out_size);
  sc->peer_max_ack_delay_ms = conn->remote_settings.max_ack_delay;
  sc->path_validated = path->path_id == 0;
  sc->initial_path = path->path_id == 0;
  sc->user_data = path;
}

bool SameAddr(const uint8_t* a, socklen_t alen, const uint8_t* b, socklen_t blen) {
  const auto* sa = reinterpret_cast<const sockaddr*>(a);
  const auto* sb = reinterpret_cast<const sockaddr*>(b);
  if (!alen || !blen || sa->sa_family != sb->sa_family) return false;
  if (sa->sa_family == AF_INET && alen >= sizeof(sockaddr_in) && blen >= sizeof(sockaddr_in)) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (sa->sa_family == AF_INET6 && alen >= sizeof(sockaddr_in6) &&
      blen >= sizeof(sockaddr_in6)) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
  }
  return alen == blen && memcmp(a, b, alen) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction.

zqc_path_t* zqc_path_create(zqc_conn_t* conn, const zqc_cid_t* scid, const zqc_cid_t* dcid) {
  if (conn->create_path_count >= ZQC_MAX_PATHS) {
    ZQC_LOG_ERR(&conn->log, "|too many paths|current maximum:%d|", int(ZQC_MAX_PATHS));
    return nullptr;
  }
  auto* path = static_cast<zqc_path_t*>(calloc(1, sizeof(zqc_path_t)));
  if (!path) return nullptr;
  path->parent_conn = conn;
  path->path_id = conn->create_path_count;
  path->path_state = ZQC_PATH_STATE_INIT;
  path->app_path_status = ZQC_APP_PATH_STATUS_AVAILABLE;
  path->curr_pkt_out_size = conn->conn_settings.max_pkt_out_size;
  path->path_max_pkt_out_size = conn->max_pkt_out_size;
  for (auto& l : path->path_schedule_buf) zqc_list_init(&l);
  zqc_list_init(&path->path_reinj_tmp_buf);
  zqc_list_init(&path->path_list);

  if (scid) {
    zqc_cid_t probe = *scid;
    zqc_cid_inner_t* inner = zqc_cid_set_find(&conn->scid_set, &probe);
    if (!inner) {
      ZQC_LOG_ERR(&conn->log, "|invalid scid:%s|", zqc_scid_str(scid));
      free(path);
      return nullptr;
    }
    // A cid the peer started sending to is in use from now on.
    if (inner->state == ZQC_CID_UNUSED)
      zqc_cid_switch_to_next_state(&conn->scid_set, inner, ZQC_CID_USED);
    path->path_scid = probe;
  } else if (zqc_cid_set_take_unused(&conn->scid_set, &path->path_scid) != 0) {
    ZQC_LOG_ERR(&conn->log, "|conn don't have available scid|");
    free(path);
    return nullptr;
  }
  if (dcid) {
    path->path_dcid = *dcid;
  } else if (zqc_cid_set_take_unused(&conn->dcid_set, &path->path_dcid) != 0) {
    ZQC_LOG_ERR(&conn->log, "|MP|conn don't have available dcid|");
    free(path);
    return nullptr;
  }

  FillSendCtlConn(conn, path);
  uint64_t now = zqc_monotonic_now();
  path->path_send_ctl =
      zqc_send_ctl_create(&path->send_ctl_conn, path->path_id,
                          conn->conn_settings.cong_ctrl_callback, conn->conn_settings.cc_params,
                          &conn->log, now);
  path->path_pn_ctl = zqc_pn_ctl_create();
  if (!path->path_send_ctl || !path->path_pn_ctl) {
    if (path->path_send_ctl) zqc_send_ctl_destroy(path->path_send_ctl);
    if (path->path_pn_ctl) zqc_pn_ctl_destroy(path->path_pn_ctl);
    free(path);
    return nullptr;
  }
  InstallPathTimers(path);
  // The data path adds its send-control hooks and the loss-detection timer.
  zqc_path_init_send_ctl_conn(conn, path);
  path->path_create_time = now;
  zqc_list_add_tail(&path->path_list, &conn->conn_paths_list);
  conn->create_path_count++;
  ZQC_LOG_INF(&conn->log, "|path:%ui|dcid:%s|scid:%s|create_path_count:%ud|", path->path_id,
              zqc_dcid_str(&path->path_dcid), zqc_scid_str(&path->path_scid),
              uint64_t(conn->create_path_count));
  return path;
}

int zqc_path_init(zqc_path_t* path) {
  zqc_conn_t* conn = path->parent_conn;
  if (conn->peer_addrlen && !path->peer_addrlen) {
    memcpy(path->peer_addr, conn->peer_addr, conn->peer_addrlen);
    path->peer_addrlen = conn->peer_addrlen;
  }
  if (conn->local_addrlen && !path->local_addrlen) {
    memcpy(path->local_addr, conn->local_addr, conn->local_addrlen);
    path->local_addrlen = conn->local_addrlen;
  }
  if (path->path_id == 0) {
    zqc_path_set_state(conn, path, ZQC_PATH_STATE_ACTIVE);
    conn->validated_path_count++;
    return ZQC_OK;
  }
  return zqc_path_start_validation(path);
}

void zqc_path_destroy(zqc_path_t* path) {
  if (!path) return;
  zqc_conn_t* conn = path->parent_conn;
  for (auto& l : path->path_schedule_buf) {
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &l) {
      zqc_list_del(pos);
      zqc_packet_out_t* po = zqc_packet_of(pos);
      po->flags &= ~ZQC_PO_IN_PATH_BUF;
      if (conn && conn->conn_send_queue)
        zqc_send_queue_insert_free(conn->conn_send_queue, po);
      else
        zqc_packet_out_destroy(po);
    }
  }
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &path->path_reinj_tmp_buf) {
    zqc_list_del(pos);
    zqc_packet_out_destroy(zqc_packet_of(pos));
  }
  if (path->path_send_ctl) zqc_send_ctl_destroy(path->path_send_ctl);
  if (path->path_pn_ctl) zqc_pn_ctl_destroy(path->path_pn_ctl);
  free(path);
}

int zqc_conn_init_paths_list(zqc_conn_t* conn) {
  zqc_list_init(&conn->conn_paths_list);
  conn->create_path_count = conn->validated_path_count = conn->active_path_count = 0;
  zqc_path_t* path = zqc_path_create(conn, &conn->scid_set.current, &conn->dcid_set.current);
  if (!path) {
    ZQC_LOG_ERR(&conn->log, "|zqc_conn_create_path_inner fail|");
    return ZQC_EMP_CREATE_PATH;
  }
  path->app_path_status = ZQC_APP_PATH_STATUS_AVAILABLE;
  conn->conn_initial_path = path;
  zqc_path_init(path);
  return ZQC_OK;
}

void zqc_conn_destroy_paths_list(zqc_conn_t* conn) {
  if (!conn->conn_paths_list.next) return;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_list_del(pos);
    zqc_path_destroy(ZQC_CONTAINER_OF(pos, zqc_path_t, path_list));
  }
  conn->conn_initial_path = nullptr;
}

void zqc_conn_client_init_path_addr(zqc_conn_t* conn) {
  zqc_path_t* path = conn->conn_initial_path;
  if (!path) return;
  memcpy(path->peer_addr, conn->peer_addr, conn->peer_addrlen);
  path->peer_addrlen = conn->peer_addrlen;
  memcpy(path->local_addr, conn->local_addr, conn->local_addrlen);
  path->local_addrlen = conn->local_addrlen;
}

namespace {

// "ip:port" of a socket address.
void AddrText(const uint8_t* addr, socklen_t len, char* out, size_t cap) {
  out[0] = 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(addr);
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
  } else if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
  }
  snprintf(out, cap, "%s:%d", host, port);
}

template <typename P>
zqc_path_t* FindPathWith(zqc_conn_t* conn, P pred) {
  if (!conn->conn_paths_list.next) return nullptr;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    if (pred(p)) return p;
  }
  return nullptr;
}

}  // namespace

int zqc_conn_server_init_path_addr(zqc_conn_t* conn, uint64_t path_id,
                                   const struct sockaddr* local, socklen_t local_len,
                                   const struct sockaddr* peer, socklen_t peer_len) {
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, path_id);
  if (!path) return ZQC_EMP_PATH_NOT_FOUND;
  if (path_id != 0 && path->path_state != ZQC_PATH_STATE_VALIDATING) return ZQC_EMP_PATH_STATE;
  if (local_len > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(&conn->log, "|local addr too large|addr_len:%d|", int(local_len));
    return ZQC_ENOBUF;
  }
  if (peer_len > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(&conn->log, "|peer addr too large|addr_len:%d|", int(peer_len));
    return ZQC_ENOBUF;
  }
  if (local && local_len) memcpy(path->local_addr, local, local_len);
  path->local_addrlen = local_len;
  if (peer && peer_len) memcpy(path->peer_addr, peer, peer_len);
  path->peer_addrlen = peer_len;
  if (path_id == 0) return ZQC_OK;
  zqc_path_t* twin = FindPathWith(conn, [&](zqc_path_t* p) {
    return p != path && p->path_state == ZQC_PATH_STATE_ACTIVE &&
           SameAddr(p->peer_addr, p->peer_addrlen, path->peer_addr, path->peer_addrlen);
  });
  if (twin) {
    // Two paths over one address pair would only compete for it.
    zqc_path_immediate_close(path);
    char cur[64], other[64];
    AddrText(path->peer_addr, path->peer_addrlen, cur, sizeof(cur));
    AddrText(twin->peer_addr, twin->peer_addrlen, other, sizeof(other));
    ZQC_LOG_ERR(&conn->log,
                "|MP|path:%ui|conn:%s|cannot activate this path, due to the same IP|curIP:%s|"
                "conflictIP:%s|",
                path_id, zqc_conn_addr_str(conn), cur, other);
    return ZQC_OK;
  }
  if (conn->transport_cbs.path_created_notify) {
    int r = conn->transport_cbs.path_created_notify(conn, &conn->scid_set.current, path_id,
                                                    conn->user_data);
    if (r) {
      ZQC_LOG_ERR(&conn->log, "|path_created_notify fail|path:%ui|", path_id);
      return r;
    }
  }
  return ZQC_OK;
}

void zqc_path_set_state(zqc_conn_t* conn, zqc_path_t* path, uint32_t state) {
  if (path->path_state == state) return;
  if (path->path_state == ZQC_PATH_STATE_ACTIVE && conn->active_path_count)
    conn->active_path_count--;
  if (state == ZQC_PATH_STATE_ACTIVE) conn->active_path_count++;
  path->path_state = state;
  path->send_ctl_conn.path_validated = state >= ZQC_PATH_STATE_ACTIVE;
}

// ---------------------------------------------------------------------------
// Look-ups.

zqc_path_t* zqc_conn_find_path_by_path_id(zqc_conn_t* conn, uint64_t path_id) {
  return FindPathWith(conn, [&](zqc_path_t* p) { return p->path_id == path_id; });
}

zqc_path_t* zqc_conn_find_path_by_dcid_seq(zqc_conn_t* conn, uint64_t seq) {
  return FindPathWith(conn, [&](zqc_path_t* p) { return p->path_dcid.seq_num == seq; });
}

zqc_path_t* zqc_conn_find_path_by_scid(zqc_conn_t* conn, const zqc_cid_t* scid) {
  zqc_path_t* p = FindPathWith(conn, [&](zqc_path_t* x) { return zqc_cid_is_equal(&x->path_scid, scid); });
  if (!p && zqc_cid_is_equal(scid, &conn->original_dcid)) p = conn->conn_initial_path;
  return p;
}

zqc_path_t* zqc_conn_find_path_by_dcid(zqc_conn_t* conn, const zqc_cid_t* dcid) {
  return FindPathWith(conn, [&](zqc_path_t* p) { return zqc_cid_is_equal(&p->path_dcid, dcid); });
}

bool zqc_conn_peer_addr_has_path(zqc_conn_t* conn, const struct sockaddr* peer,
                                 socklen_t peer_len) {
  return FindPathWith(conn, [&](zqc_path_t* p) {
           return SameAddr(p->peer_addr, p->peer_addrlen,
                           reinterpret_cast<const uint8_t*>(peer), peer_len);
         }) != nullptr;
}

bool zqc_path_is_initial_path(const zqc_path_t* path) {
  const zqc_conn_t* conn = path->parent_conn;
  return conn->conn_initial_path && conn->conn_initial_path->path_id == path->path_id;
}

uint64_t zqc_path_get_idle_timeout(const zqc_path_t* path) {
  return zqc_conn_get_idle_timeout(path->parent_conn);
}

bool zqc_path_cwnd_full(const zqc_path_t* path) {
  const zqc_send_ctl_t* c = path->path_send_ctl;
  uint64_t cwnd = zqc_send_ctl_cwnd(c);
  uint64_t used = uint64_t(c->ctl_bytes_in_flight) + path->path_schedule_bytes;
  uint64_t need = path->parent_conn->conn_settings.max_pkt_out_size + 16;
  return used >= cwnd || cwnd - used < need;
}

// ---------------------------------------------------------------------------
// Send buffers.

void zqc_path_send_buffer_append(zqc_path_t* path, zqc_packet_out_t* po, uint32_t idx) {
  if (idx >= ZQC_SEND_TYPE_N) idx = ZQC_SEND_TYPE_NORMAL;
  if (po->list.next) zqc_list_del(&po->list);
  zqc_list_add_tail(&po->list, &path->path_schedule_buf[idx]);
  po->path_id = path->path_id;
  po->flags |= ZQC_PO_IN_PATH_BUF;
  if (zqc_frames_ack_eliciting(po->frame_types)) path->path_schedule_bytes += po->used_size;
}

void zqc_path_send_buffer_remove(zqc_path_t* path, zqc_packet_out_t* po) {
  if (po->list.next) zqc_list_del(&po->list);
  if (!(po->flags & ZQC_PO_IN_PATH_BUF)) return;
  po->flags &= ~ZQC_PO_IN_PATH_BUF;
  if (zqc_frames_ack_eliciting(po->frame_types)) {
    path->path_schedule_bytes =
        path->path_schedule_bytes > po->used_size ? path->path_schedule_bytes - po->used_size : 0;
  }
}

void zqc_path_send_buffer_clear(zqc_conn_t* conn, zqc_path_t* path, zqc_list_head_t* list,
                                uint32_t idx) {
  zqc_send_queue_t* q = conn->conn_send_queue;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &path->path_schedule_buf[idx]) {
    zqc_packet_out_t* po = zqc_packet_of(pos);
    zqc_path_send_buffer_remove(path, po);
    zqc_list_head_t* dst = list;
    if (!dst) {
      if (po->flags & ZQC_PO_RETRANS)
        dst = &q->pto_probe;
      else if (po->flags & ZQC_PO_LOST)
        dst = &q->lost;
      else
        dst = &q->send;
    }
    zqc_list_add_tail(&po->list, dst);
  }
}

void zqc_path_send_buffers_clear_all(zqc_conn_t* conn, zqc_path_t* path) {
  for (uint32_t i = 0; i < ZQC_SEND_TYPE_N; ++i) zqc_path_send_buffer_clear(conn, path, nullptr, i);
}
