// Multipath: negotiation, the path lifecycle, the public path operations
// and the per-path statistics.
#include "quic/zqc_multipath.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_engine.h"

namespace {

// Runs a connection's paths from negotiation through creation, validation, status changes and
// abandonment to closing, and reports their traffic. Operations that take an engine and a cid
// share one lookup and check before they touch a path; closing a path or changing the status of an
// active one also runs the engine before returning. Path states are compared by order, so a path
// that has reached closing cannot be validated or marked again. A status asked for before a path
// is active is only recorded, and validation applies it. Abandoning and freezing both take back
// unacknowledged packets first and then empty the path's send buffers.
template <typename F>
void ForEachPath(zqc_conn_t* conn, F f) {
  // A zeroed list head has a null next, which the loop would follow; such a connection counts as
  // having no paths.
  if (!conn->conn_paths_list.next) return;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    f(ZQC_CONTAINER_OF(pos, zqc_path_t, path_list));
  }
}

// The checks every public operation starts with.
int FindMultipathConn(zqc_engine_t* engine, const zqc_cid_t* cid, zqc_conn_t** out) {
  // A null engine or cid ends in the same not-found result as an unknown cid. The error is logged
  // only with an engine, because the log belongs to it.
  zqc_conn_t* conn = engine && cid ? zqc_engine_find_conn_by_scid(engine, cid) : nullptr;
  if (!conn) {
    if (engine) ZQC_LOG_ERR(engine->log, "|can not find connection|");
    return ZQC_ECONN_NFOUND;
  }
  // States are ordered: established and everything before it pass, and whatever comes later is
  // refused as closing.
  if (conn->conn_state > ZQC_CONN_STATE_ESTABED) return ZQC_ECONN_CLOSING;
  if (!conn->enable_multipath) {
    ZQC_LOG_WRN(&conn->log,
                "|Multipath is not supported in remote host, use the first path as default!|");
    return ZQC_EMP_NOT_SUPPORTED;
  }
  *out = conn;
  return ZQC_OK;
}

// The connection runs soon: queued for the engine's next pass.
void QueueConn(zqc_conn_t* conn) {
  // A connection that carries the ticking flag is not pushed again, and one without an engine is
  // left alone.
  if (conn->engine && !(conn->conn_flag & ZQC_CONN_FLAG_TICKING))
    zqc_engine_push_active(conn->engine, conn);
}

// Queueing comes first so that the engine pass finds this connection among the active ones. The
// pass may do any connection work, so callers return straight afterwards without touching the
// connection or the path again.
void RunEngine(zqc_conn_t* conn) {
  QueueConn(conn);
  if (conn->engine) zqc_engine_main_logic_internal(conn->engine);
}

// The sequence counter is passed by pointer from the path, and zqc_path_start_validation uses the
// same one, so all status frames of a path share one number series. From version 6 on the frame
// can only say standby or available, so the caller must keep frozen away from here.
int WriteStatusFrame(zqc_path_t* path, uint32_t status) {
  zqc_conn_t* conn = path->parent_conn;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_pw_path_t pp = zqc_path_writer(path);
  zqc_pw_path_status_t st;
  st.seq = &path->app_path_status_send_seq;
  st.status = status;
  if (conn->conn_settings.multipath_version < 6)
    return zqc_write_path_status_frame_to_packet(&pw, &pp, &st);
  return zqc_write_path_standby_or_available_frame_to_packet(&pw, &pp, &st);
}

}  // namespace

// ---------------------------------------------------------------------------
// Negotiation.

int zqc_conn_enable_multipath(zqc_conn_t* conn) {
  // Cleared first, so that every early return leaves multipath off.
  conn->enable_multipath = 0;
  // One side not enabling it is no error: the result is OK and the connection goes on with a
  // single path.
  if (conn->local_settings.enable_multipath != 1 || conn->remote_settings.enable_multipath != 1)
    return ZQC_OK;
  // Paths are told apart by cid sequence numbers, which an empty cid cannot provide.
  if (conn->dcid_set.current.cid_len == 0 || conn->scid_set.current.cid_len == 0) {
    ZQC_LOG_ERR(&conn->log, "|mutlipath is not possible for connections with zero-length DCID|");
    uint64_t err = conn->conn_settings.multipath_version == 4 ? ZQC_TRA_TRANSPORT_PARAMETER_ERROR
                                                              : ZQC_TRA_MP_PROTOCOL_VIOLATION;
    // A close message that is already recorded is kept; the generic text only fills a null one.
    zqc_conn_set_error(conn, err, conn->conn_close_msg ? conn->conn_close_msg : "local error");
    ZQC_LOG_ERR(&conn->log, "|conn:%p|err:0x%xi|%s|", static_cast<void*>(conn), conn->conn_err,
                conn->conn_close_msg ? conn->conn_close_msg : "");
    return ZQC_EMP_NOT_SUPPORTED;
  }
  conn->enable_multipath = 1;
  return ZQC_OK;
}

uint32_t zqc_conn_multipath_version_negotiation(zqc_conn_t* conn) {
  uint64_t remote = conn->remote_settings.multipath_version;
  uint64_t local = conn->local_settings.multipath_version;
  // There is no fallback to a lower common version: remote 5 against local 6 gives 0. The check
  // runs on the 64-bit values, so the narrowing cast at the end cannot change an accepted number.
  if (remote < 4 || remote > 6 || remote != local) return 0;
  ZQC_LOG_INF(&conn->log, "|multipath version negotiation succeed on multipath 0%d|", int(remote));
  return uint32_t(remote);
}

bool zqc_conn_check_unused_cids(zqc_conn_t* conn) {
  return conn->scid_set.unused_cnt > 0 && conn->dcid_set.unused_cnt > 0;
}

// Works on the wait flags that zqc_conn_create_path_ex sets when cids run out. The three steps run
// in order, so one call can go all the way: with both wait flags and the acknowledgement set, the
// first step clears the scid wait, the second the dcid wait, and the third notifies if spare cids
// exist.
void zqc_conn_multipath_readiness(zqc_conn_t* conn) {
  if (!conn->enable_multipath) return;
  uint64_t& f = conn->conn_flag;
  // The peer cannot address a new scid before it has received it, hence the wait for the
  // acknowledgement. Clearing that flag too makes a later shortage wait for a fresh one.
  if ((f & ZQC_CONN_FLAG_MP_WAIT_SCID) && (f & ZQC_CONN_FLAG_NEW_CID_ACKED)) {
    f &= ~(ZQC_CONN_FLAG_MP_WAIT_SCID | ZQC_CONN_FLAG_NEW_CID_ACKED);
    f |= ZQC_CONN_FLAG_MP_READY;
  }
  // Held back while the scid wait stands. If only a dcid was missing, ready is raised at once and
  // the count check below does the actual waiting.
  if ((f & ZQC_CONN_FLAG_MP_WAIT_DCID) && !(f & ZQC_CONN_FLAG_MP_WAIT_SCID)) {
    f &= ~ZQC_CONN_FLAG_MP_WAIT_DCID;
    f |= ZQC_CONN_FLAG_MP_READY;
  }
  // The ready flag survives until both counts are positive, so a later call tries again. It is
  // cleared before the callback, which therefore hears of each readiness once, even if it leads
  // back here.
  if ((f & ZQC_CONN_FLAG_MP_READY) && zqc_conn_check_unused_cids(conn)) {
    f &= ~ZQC_CONN_FLAG_MP_READY;
    if (conn->transport_cbs.path_ready_notify)
      conn->transport_cbs.path_ready_notify(&conn->scid_set.current, conn->user_data);
  }
}

// ---------------------------------------------------------------------------
// Lifecycle.

zqc_path_t* zqc_conn_create_path_inner(zqc_conn_t* conn, const zqc_cid_t* scid,
                                       const zqc_cid_t* dcid, uint32_t status) {
  zqc_path_t* path = zqc_path_create(conn, scid, dcid);
  if (!path) return nullptr;
  // Set before zqc_path_init, so that the path's first challenge sees the final status and can
  // announce standby.
  path->app_path_status = status;
  if (zqc_path_init(path) != 0) {
    // Nothing of it stays but its id, which is never given again.
    zqc_list_del(&path->path_list);
    // A path that became active before its setup failed must leave the active count as well; the
    // zero check keeps the counter from wrapping.
    if (path->path_state == ZQC_PATH_STATE_ACTIVE && conn->active_path_count)
      conn->active_path_count--;
    // Destroyed only after leaving the list, so that ForEachPath cannot reach freed memory.
    zqc_path_destroy(path);
    return nullptr;
  }
  return path;
}

int zqc_path_start_validation(zqc_path_t* path) {
  zqc_conn_t* conn = path->parent_conn;
  // The 8 random bytes stay in the path for matching the response. They must be unpredictable,
  // since echoing them is what proves that the peer received the challenge.
  int r = zqc_get_random(conn->engine->rand_generator, path->path_challenge_data, 8);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_generate_path_challenge_data error|%d|", r);
    return ZQC_ERR;
  }
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_pw_path_t pp = zqc_path_writer(path);
  zqc_pw_path_status_t st;
  st.seq = &path->app_path_status_send_seq;
  st.status = path->app_path_status;
  // Only a standby path passes its status along with the challenge; any other status passes null
  // and no status frame is requested.
  bool standby = path->app_path_status == ZQC_APP_PATH_STATUS_STANDBY;
  r = zqc_write_path_challenge_frame_to_packet(&pw, &pp, path->path_challenge_data,
                                               standby ? &st : nullptr);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_path_challenge_frame_to_packet error|%d|", r);
    return r;
  }
  // Count and state change only once the challenge is written. After a failure the path is not yet
  // validating, and zqc_path_validate ignores it.
  path->stats.challenges_sent++;
  zqc_path_set_state(conn, path, ZQC_PATH_STATE_VALIDATING);
  return ZQC_OK;
}

void zqc_path_validate(zqc_path_t* path) {
  // A repeated response finds the path already active and is dropped, so the validated count rises
  // once. A late one cannot bring a closing path back.
  if (path->path_state != ZQC_PATH_STATE_VALIDATING) return;
  zqc_conn_t* conn = path->parent_conn;
  zqc_path_set_state(conn, path, ZQC_PATH_STATE_ACTIVE);
  conn->validated_path_count++;
  ZQC_LOG_INF(&conn->log, "|path validated|path_id:%ui|validated_path_count:%ud|", path->path_id,
              uint64_t(conn->validated_path_count));
  // The bits are copied and cleared before being applied, so a request is not applied twice.
  uint32_t pending = path->app_path_status_pending;
  path->app_path_status_pending = 0;
  // Both bits share the single next_app_path_status, so one call is enough. If both are set, the
  // variant with a frame wins.
  if (pending & ZQC_PATH_STATUS_PENDING_FRAME) {
    if (zqc_set_application_path_status(path, path->next_app_path_status, true) != 0)
      ZQC_LOG_ERR(&conn->log, "|zqc_write_path_status_frame_to_packet error|");
  } else if (pending & ZQC_PATH_STATUS_PENDING_PEER) {
    zqc_set_application_path_status(path, path->next_app_path_status, false);
  }
  // With a new path in use, the flag asks for probing now instead of after the timer that is
  // cleared here.
  if (conn->conn_settings.enable_pmtud) {
    zqc_timer_unset(&conn->conn_timer_manager, ZQC_TIMER_PMTUD_PROBING);
    conn->conn_flag |= ZQC_CONN_FLAG_PMTUD_PROBING;
  }
}

int zqc_set_application_path_status(zqc_path_t* path, uint32_t status, bool send_frame) {
  if (status == path->app_path_status || status < ZQC_APP_PATH_STATUS_STANDBY ||
      status > ZQC_APP_PATH_STATUS_FROZEN)
    return ZQC_OK;
  zqc_conn_t* conn = path->parent_conn;
  uint32_t old = path->app_path_status;
  // The new status is in place while the frame is written and is rolled back if that fails. Count,
  // time and the freezing work come later, so a failed write leaves them untouched.
  path->app_path_status = status;
  // Version 6 has no frame for frozen: it stays a local status there.
  bool frame = send_frame && (status != ZQC_APP_PATH_STATUS_FROZEN ||
                              conn->conn_settings.multipath_version < 6);
  if (frame) {
    int r = WriteStatusFrame(path, status);
    if (r != 0) {
      path->app_path_status = old;
      ZQC_LOG_ERR(&conn->log, "|zqc_write_path_status_frame_to_packet error|%d|", r);
      return r;
    }
  }
  ZQC_LOG_INF(&conn->log, "|path:%ui|app_path_status:%d->%d|", path->path_id, int(old),
              int(status));
  path->stats.status_changes++;
  path->last_app_path_status_changed_time = zqc_monotonic_now();
  // Both groups of packets must leave a frozen path: those sent but unacknowledged, then those
  // still waiting in its send buffers.
  if (status == ZQC_APP_PATH_STATUS_FROZEN) {
    zqc_path_take_back_unacked(path);
    zqc_path_send_buffers_clear_all(conn, path);
  }
  return ZQC_OK;
}

void zqc_path_take_back_unacked(zqc_path_t* path) {
  zqc_conn_t* conn = path->parent_conn;
  zqc_send_queue_t* q = conn->conn_send_queue;
  if (!q) return;
  const zqc_send_ctl_conn_t& sc = path->send_ctl_conn;
  for (uint32_t pns = 0; pns < ZQC_PNS_N; ++pns) {
    zqc_list_head_t *pos, *tmp;
    // The safe form of the loop is required, because the body can unlink the current packet.
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &q->unacked[pns]) {
      zqc_packet_out_t* po = zqc_packet_of(pos);
      // Acknowledged packets and those no longer in flight are skipped, so that their bytes are
      // not subtracted a second time.
      if (po->path_id != path->path_id || !po->in_flight || (po->flags & ZQC_PO_ACKED)) continue;
      zqc_send_ctl_decrease_inflight(path->path_send_ctl, po);
      uint32_t types = po->frame_types;
      // Datagram frames are masked out because their resending is decided separately below. If any
      // other frame needs repair, the whole packet is copied and the datagram callback is not
      // asked.
      bool repair = zqc_frames_need_retrans(types & ~ZQC_FRAME_TYPE_DATAGRAM);
      if (!repair && (types & ZQC_FRAME_TYPE_DATAGRAM)) {
        // The callback is called even when dgram_retransmit already settles the matter, so the
        // application still learns of the loss. Without that setting only a result of 1 asks for a
        // resend.
        int want = sc.dgram_lost ? sc.dgram_lost(sc.user_data, po) : 0;
        repair = sc.dgram_retransmit || want == 1;
      }
      if (repair && zqc_send_queue_copy_to_lost(q, po) == 0) continue;
      po->flags |= ZQC_PO_ACKED;
      zqc_send_queue_remove_unacked(q, po);
      zqc_send_queue_release_acked(q, po);
    }
  }
}

// A failed abandon frame is only logged and the local close goes on, so the result is always OK,
// also for a path that is already closing.
int zqc_path_immediate_close(zqc_path_t* path) {
  if (path->path_state >= ZQC_PATH_STATE_CLOSING) return ZQC_OK;
  zqc_conn_t* conn = path->parent_conn;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_pw_path_t pp = zqc_path_writer(path);
  int r = zqc_write_path_abandon_frame_to_packet(&pw, &pp);
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|zqc_write_path_abandon_frame_to_packet error|ret:%d|", r);
  // The state changes before the packets are taken back, so that code handing them on already sees
  // this path as closing.
  zqc_path_set_state(conn, path, ZQC_PATH_STATE_CLOSING);
  zqc_path_take_back_unacked(path);
  zqc_path_send_buffers_clear_all(conn, path);
  if (conn->conn_settings.enable_pmtud) {
    conn->conn_flag |= ZQC_CONN_FLAG_PMTUD_PROBING;
    zqc_conn_pmtud_probe_acked(conn);
  }
  zqc_timer_manager_t* tm = &path->path_send_ctl->timers;
  // A drain timer that is already running keeps its deadline. With a longest PTO of 200 ms the
  // path drains for 600 ms.
  if (!zqc_timer_is_set(tm, ZQC_TIMER_PATH_DRAINING)) {
    uint64_t now = zqc_monotonic_now();
    uint64_t interval = 3 * zqc_conn_get_max_pto(conn);
    zqc_timer_set(tm, ZQC_TIMER_PATH_DRAINING, now + interval, now);
    ZQC_LOG_DBG(&conn->log, "|type:%s|expire:%ui|now:%ui|interv:%ui|",
                zqc_timer_type_2str(ZQC_TIMER_PATH_DRAINING), now + interval, now, interval);
  }
  return ZQC_OK;
}

void zqc_path_closed(zqc_path_t* path) {
  // This guard makes the closed notification go out once per path.
  if (path->path_state >= ZQC_PATH_STATE_CLOSED) return;
  zqc_conn_t* conn = path->parent_conn;
  zqc_path_set_state(conn, path, ZQC_PATH_STATE_CLOSED);
  ZQC_LOG_INF(&conn->log, "|path closed|path:%ui|", path->path_id);
  // Relies on the timer ids from ACK_INIT to PATH_DRAINING being contiguous. A new path timer must
  // get an id inside that range to be stopped here.
  for (uint32_t t = ZQC_TIMER_ACK_INIT; t <= ZQC_TIMER_PATH_DRAINING; ++t)
    zqc_timer_unset(&path->path_send_ctl->timers, t);
  // Packets still waiting for this path go to the others.
  zqc_path_send_buffers_clear_all(conn, path);
  // The peer may forget the cid the path sent to; the one the connection
  // itself uses stays.
  if (conn->enable_multipath && conn->conn_state <= ZQC_CONN_STATE_ESTABED &&
      path->path_dcid.cid_len &&
      !zqc_cid_is_equal(&path->path_dcid, &conn->dcid_set.current)) {
    // Reached only while the multipath connection is not closing. The cid is retired by its
    // sequence number, and a failed write is logged without holding up the close.
    zqc_pw_conn_t pw = zqc_conn_writer(conn);
    if (zqc_write_retire_conn_id_frame_to_packet(&pw, path->path_dcid.seq_num) != 0)
      ZQC_LOG_ERR(&conn->log, "|zqc_write_retire_conn_id_frame_to_packet error|");
  }
  // Told last, when the path is marked closed and its buffers are emptied.
  if (conn->transport_cbs.path_closed_notify)
    conn->transport_cbs.path_closed_notify(&conn->scid_set.current, path->path_id,
                                           conn->user_data);
}

int zqc_path_standby_probe(zqc_path_t* path) {
  zqc_conn_t* conn = path->parent_conn;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  zqc_pw_path_t pp = zqc_path_writer(path);
  int r = zqc_write_ping_to_packet(&pw, &pp, 0, false, nullptr);
  if (r != 0) return r;
  ZQC_LOG_DBG(&conn->log, "|PING|path:%ui|", path->path_id);
  path->stats.standby_probes++;
  return ZQC_OK;
}

// Not a plain query: when it returns false for a path not yet closing, it has also abandoned it.
// With two active paths a failing one is abandoned and the connection lives; with an active count
// of 1 the failing active path gives true.
bool zqc_conn_should_close(zqc_conn_t* conn, zqc_path_t* path) {
  if (!conn->enable_multipath) return true;
  // The path is already on its way out, so its write failure does not matter to the connection.
  if (path->path_state >= ZQC_PATH_STATE_CLOSING) return false;
  // Only an active path can be the last one; a path still validating is abandoned whatever the
  // count.
  if (path->path_state == ZQC_PATH_STATE_ACTIVE && conn->active_path_count <= 1) return true;
  int r = zqc_path_immediate_close(path);
  if (r != 0) ZQC_LOG_ERR(&conn->log, "|zqc_path_immediate_close error|ret:%d|", r);
  return false;
}

// ---------------------------------------------------------------------------
// Public operations.

int zqc_conn_create_path(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t* path_id,
                         int status) {
  return zqc_conn_create_path_ex(engine, cid, nullptr, 0, path_id, status);
}

int zqc_conn_create_path_ex(zqc_engine_t* engine, const zqc_cid_t* cid,
                            const struct sockaddr* local, socklen_t local_len,
                            uint64_t* path_id, int status) {
  zqc_conn_t* conn = nullptr;
  int r = FindMultipathConn(engine, cid, &conn);
  if (r != 0) return r;
  // Bounds the copy into the path's local address below. Checking before creation means there is
  // nothing to undo.
  if (local && local_len > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(&conn->log, "|local addr too large|addr_len:%d|", int(local_len));
    return ZQC_ENOBUF;
  }
  bool no_scid = conn->scid_set.unused_cnt == 0;
  bool no_dcid = conn->dcid_set.unused_cnt == 0;
  // Every missing kind is recorded, and zqc_conn_multipath_readiness uses these flags to tell the
  // embedder when a retry can succeed.
  if (no_scid || no_dcid) {
    if (no_scid) conn->conn_flag |= ZQC_CONN_FLAG_MP_WAIT_SCID;
    if (no_dcid) conn->conn_flag |= ZQC_CONN_FLAG_MP_WAIT_DCID;
    ZQC_LOG_WRN(&conn->log, "|don't have available cid for new path|");
    return ZQC_EMP_NO_AVAIL_CID;
  }
  uint32_t st = status == int(ZQC_APP_PATH_STATUS_STANDBY) ? ZQC_APP_PATH_STATUS_STANDBY
                                                           : ZQC_APP_PATH_STATUS_AVAILABLE;
  zqc_path_t* path = zqc_path_create(conn, nullptr, nullptr);
  if (path) {
    path->app_path_status = st;
    if (local && local_len) {
      // zqc_path_init keeps an address the path already has.
      memcpy(path->local_addr, local, local_len);
      path->local_addrlen = local_len;
    }
    if (zqc_path_init(path) != 0) {
      zqc_list_del(&path->path_list);
      zqc_path_destroy(path);
      path = nullptr;
    }
  }
  if (!path) {
    ZQC_LOG_ERR(&conn->log, "|zqc_path_create error|");
    return ZQC_EMP_CREATE_PATH;
  }
  // The connection is only queued, not run, so the path pointer is still valid for reading the id
  // on the next line.
  QueueConn(conn);
  if (path_id) *path_id = path->path_id;
  return ZQC_OK;
}

int zqc_conn_close_path(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id) {
  zqc_conn_t* conn = nullptr;
  int r = FindMultipathConn(engine, cid, &conn);
  if (r != 0) return r;
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, path_id);
  if (!path) return ZQC_EMP_PATH_NOT_FOUND;
  // Only an active path is protected: one still validating may be closed while a single path is
  // active. Closing a path a second time, while it can still be found, returns OK.
  if (path->path_state == ZQC_PATH_STATE_ACTIVE && conn->active_path_count <= 1) {
    ZQC_LOG_ERR(&conn->log, "|abandon the only active path in connection|%p|%ui|",
                static_cast<void*>(conn), path_id);
    return ZQC_EMP_LAST_ACTIVE;
  }
  r = zqc_path_immediate_close(path);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_path_immediate_close error|%d|", r);
    return r;
  }
  RunEngine(conn);
  return ZQC_OK;
}

namespace {

int MarkPath(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id, uint32_t status) {
  zqc_conn_t* conn = nullptr;
  int r = FindMultipathConn(engine, cid, &conn);
  if (r != 0) return r;
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, path_id);
  if (!path) return ZQC_EMP_PATH_NOT_FOUND;
  // An abandoned path keeps the status it had.
  if (path->path_state >= ZQC_PATH_STATE_CLOSING) return ZQC_EMP_PATH_STATE;
  // Only freezing is refused here, since a frozen path would leave nothing to send on; the only
  // active path may still become standby.
  if (status == ZQC_APP_PATH_STATUS_FROZEN && path->path_state == ZQC_PATH_STATE_ACTIVE &&
      conn->active_path_count <= 1) {
    ZQC_LOG_ERR(&conn->log, "|can not freeze the only active path|path:%ui", path_id);
    return ZQC_EMP_LAST_ACTIVE;
  }
  // Stored before the state check because zqc_path_validate reads it later. The last request wins:
  // standby followed by frozen before validation applies only frozen.
  path->next_app_path_status = status;
  if (path->path_state < ZQC_PATH_STATE_ACTIVE) {
    path->app_path_status_pending |= ZQC_PATH_STATUS_PENDING_FRAME;
    return ZQC_OK;
  }
  // Repeating the current status returns OK without a frame, but the engine still runs.
  r = zqc_set_application_path_status(path, status, true);
  if (r != 0) return r;
  RunEngine(conn);
  return ZQC_OK;
}

}  // namespace

int zqc_conn_mark_path_standby(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id) {
  return MarkPath(engine, cid, path_id, ZQC_APP_PATH_STATUS_STANDBY);
}

int zqc_conn_mark_path_available(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id) {
  return MarkPath(engine, cid, path_id, ZQC_APP_PATH_STATUS_AVAILABLE);
}

int zqc_conn_mark_path_frozen(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id) {
  return MarkPath(engine, cid, path_id, ZQC_APP_PATH_STATUS_FROZEN);
}

// Takes the connection directly, with no lookup or state check, so the caller must hold a valid
// pointer. It also works when multipath is off.
int zqc_conn_get_path_peer_addr(zqc_conn_t* conn, uint64_t path_id, struct sockaddr* addr,
                                socklen_t size, socklen_t* len) {
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, path_id);
  if (!path) return ZQC_EMP_PATH_NOT_FOUND;
  return zqc_copy_addr(path->peer_addr, path->peer_addrlen, addr, size, len);
}

int zqc_conn_get_path_local_addr(zqc_conn_t* conn, uint64_t path_id, struct sockaddr* addr,
                                 socklen_t size, socklen_t* len) {
  zqc_path_t* path = zqc_conn_find_path_by_path_id(conn, path_id);
  if (!path) return ZQC_EMP_PATH_NOT_FOUND;
  return zqc_copy_addr(path->local_addr, path->local_addrlen, addr, size, len);
}

// ---------------------------------------------------------------------------
// Statistics.

int zqc_conn_get_path_info(zqc_conn_t* conn, uint64_t path_id, zqc_path_info_t* info) {
  zqc_path_t* p = zqc_conn_find_path_by_path_id(conn, path_id);
  if (!p) return ZQC_EMP_PATH_NOT_FOUND;
  // Cleared only after the path is found, so an unknown id leaves the caller's structure as it
  // was.
  memset(info, 0, sizeof(*info));
  const zqc_send_ctl_t* c = p->path_send_ctl;
  info->path_id = p->path_id;
  info->path_state = p->path_state;
  info->app_path_status = p->app_path_status;
  info->path_bytes_send = c->bytes_sent;
  info->path_bytes_recv = c->bytes_recv;
  // Microseconds become milliseconds: a connection created at 5,000,000 and a path at 6,250,000
  // give 1250. The comparison keeps the unsigned difference from wrapping when the path is not the
  // later one.
  info->path_create_time =
      p->path_create_time > conn->conn_create_time ? (p->path_create_time - conn->conn_create_time) / 1000 : 0;
  info->path_srtt = c->srtt;
  info->pkt_send_cnt = c->send_count;
  info->pkt_recv_cnt = c->recv_count;
  info->lost_cnt = c->lost_count;
  info->tlp_cnt = c->tlp_count;
  info->pto_cnt = c->pto_count;
  info->status_changes = p->stats.status_changes;
  info->standby_probes = p->stats.standby_probes;
  return ZQC_OK;
}

zqc_mp_summary_t zqc_conn_mp_summary(zqc_conn_t* conn) {
  zqc_mp_summary_t s{};
  uint64_t sb_send = 0, other_send = 0, sb_recv = 0, other_recv = 0;
  ForEachPath(conn, [&](zqc_path_t* p) {
    const zqc_send_ctl_t* c = p->path_send_ctl;
    if (!c) return;
    // Two groups only: frozen paths are counted with the available ones under other.
    bool standby = p->app_path_status == ZQC_APP_PATH_STATUS_STANDBY;
    (standby ? sb_send : other_send) += c->bytes_sent;
    (standby ? sb_recv : other_recv) += c->bytes_recv;
  });
  uint64_t send = sb_send + other_send, recv = sb_recv + other_recv;
  // No traffic reads as 1 for other and 0 for standby, which also avoids dividing by zero. With
  // 300 bytes sent on standby paths and 900 elsewhere, the ratios are 0.25 and 0.75.
  s.other_send_ratio = send ? float(other_send) / float(send) : 1.0f;
  s.standby_send_ratio = send ? float(sb_send) / float(send) : 0.0f;
  s.other_recv_ratio = recv ? float(other_recv) / float(recv) : 1.0f;
  s.standby_recv_ratio = recv ? float(sb_recv) / float(recv) : 0.0f;
  // Only the usage state depends on this; the ratios above are filled in even with multipath off.
  if (!conn->enable_multipath || conn->active_path_count < 2) {
    s.usage_state = 0;
  } else {
    bool sb = sb_send + sb_recv > 0, other = other_send + other_recv > 0;
    // Two active paths that have carried no bytes also give 0.
    s.usage_state = sb && other ? 1 : sb ? 2 : other ? 3 : 0;
  }
  return s;
}

size_t zqc_path_metrics_print(zqc_conn_t* conn, char* buf, size_t size) {
  // Without even one byte there is no room for the terminator, so the buffer is not touched.
  if (!size) return 0;
  buf[0] = 0;
  if (!conn->enable_multipath) {
    int n = snprintf(buf, size, "mp is not supported in connection scid:%s",
                     zqc_scid_str(&conn->scid_set.current));
    // snprintf returns the length it wanted to write, so the result is capped at what the buffer
    // really holds.
    return n < 0 ? 0 : std::min(size - 1, size_t(n));
  }
  size_t used = 0;
  int count = 0;
  ForEachPath(conn, [&](zqc_path_t* p) {
    // This return skips one path, not the loop. Since used never shrinks, every later path is
    // skipped as well once space runs short.
    if (count >= int(ZQC_MAX_PATHS) || size - used < 100) return;
    const zqc_send_ctl_t* c = p->path_send_ctl;
    // Loss and tail probe figures are percentages of packets sent: 3 lost of 200 prints 1.5000. A
    // path that has sent nothing prints 0.
    double loss = c->send_count ? 100.0 * double(c->lost_count) / double(c->send_count) : 0.0;
    double tlp = c->send_count ? 100.0 * double(c->tlp_count) / double(c->send_count) : 0.0;
    int n = snprintf(buf + used, size - used,
                     "#%lu-%d-%lu-%lu-%u-%lu-%.4f-%.4f-%lu-%lu-%lu-%lu-%lu-%lu-%lu-%lu",
                     static_cast<unsigned long>(p->path_id), int(p->path_state),
                     static_cast<unsigned long>(c->bytes_sent),
                     static_cast<unsigned long>(c->bytes_recv), c->send_count,
                     static_cast<unsigned long>(c->srtt), loss, tlp,
                     static_cast<unsigned long>(c->recv_count),
                     static_cast<unsigned long>(c->lost_count),
                     static_cast<unsigned long>(c->tlp_count),
                     static_cast<unsigned long>(c->spurious_loss_count),
                     static_cast<unsigned long>(p->stats.status_changes),
                     static_cast<unsigned long>(p->stats.standby_probes),
                     static_cast<unsigned long>(c->ctl_bytes_in_flight),
                     static_cast<unsigned long>(p->stats.challenges_sent));
    if (n < 0) return;
    // Advances by the stored length only. With 100 bytes left and a text of 130, used grows by 99
    // and the next path no longer fits. At least one byte stays free, so size - used cannot wrap.
    used += std::min(size - used - 1, size_t(n));
    ++count;
  });
  return used;
}

size_t zqc_path_status_print(zqc_conn_t* conn, char* buf, size_t size) {
  if (!size) return 0;
  buf[0] = 0;
  size_t used = 0;
  int count = 0;
  // There is no multipath check here, unlike in zqc_path_metrics_print, so a connection with a
  // single path is printed too.
  ForEachPath(conn, [&](zqc_path_t* p) {
    if (count >= int(ZQC_MAX_PATHS) || size - used < 100) return;
    const zqc_send_ctl_t* c = p->path_send_ctl;
    double loss = c->send_count ? 100.0 * double(c->lost_count) / double(c->send_count) : 0.0;
    uint64_t created = p->path_create_time > conn->conn_create_time
                           ? (p->path_create_time - conn->conn_create_time) / 1000
                           : 0;
    // The 64-bit counters and the creation time are cut to 32 bits to match %u. The creation time
    // in milliseconds therefore wraps in the text after about 49.7 days; the stored values are
    // unaffected.
    int n = snprintf(buf + used, size - used,
                     "#%lu-%d-%d-%lu-%.4f-%u-%u-%u-%u-%u-%u-%u-%u-%lu-%lu-%u-%u",
                     static_cast<unsigned long>(p->path_id), int(p->path_state),
                     int(p->app_path_status), static_cast<unsigned long>(c->srtt), loss,
                     c->send_count, c->recv_count, c->lost_count, c->tlp_count,
                     c->spurious_loss_count, c->pto_count,
                     uint32_t(p->stats.status_changes), uint32_t(p->stats.standby_probes),
                     static_cast<unsigned long>(c->bytes_sent),
                     static_cast<unsigned long>(c->bytes_recv),
                     uint32_t(created), p->path_schedule_bytes);
    if (n < 0) return;
    used += std::min(size - used - 1, size_t(n));
    ++count;
  });
  return used;
}
