// Connection lifecycle: creation and destruction, connection ids, the
// connection's timers, closing notification, stateless resets received and
// address-validation tokens.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_conn.h"
#include "quic/zqc_engine.h"
#include "quic/zqc_scheduler.h"
#include "quic/zqc_frame.h"
#include "quic/zqc_conn_data_path.h"

namespace {


// ---------------------------------------------------------------------------
// Connection timers (types 8-15; user data is the connection).

void ConnIdleTimeout(uint32_t, uint64_t, void* user_data) {
  // Only marks the connection; nothing is freed while its own timer is running. An earlier close
  // message is kept, so the report in zqc_conn_destroy names the first cause.
  zqc_conn_t* conn = zqc_conn_of(user_data);
  conn->conn_flag |= ZQC_CONN_FLAG_TIME_OUT;
  if (!conn->conn_close_msg) conn->conn_close_msg = "idle timeout";
}

// Ends the period that zqc_conn_closing starts. It sets the same flag as the idle timeout but
// leaves the close message alone.
void ConnDrainingTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_conn_of(user_data)->conn_flag |= ZQC_CONN_FLAG_TIME_OUT;
}

void StreamCloseTimeout(uint32_t, uint64_t now, void* user_data) {
  zqc_stream_conn_destroy_expired(&zqc_conn_of(user_data)->stream_conn, now);
}

void PingTimeout(uint32_t, uint64_t now, void* user_data) {
  zqc_conn_t* conn = zqc_conn_of(user_data);
  // The flag only asks for a PING; none is written here. Only a client with ping_on arms the timer
  // again, so elsewhere it fires once.
  conn->conn_flag |= ZQC_CONN_FLAG_PING;
  if (conn->conn_type == ZQC_CONN_TYPE_CLIENT && conn->conn_settings.ping_on)
    zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_PING, now + ZQC_CONN_PING_INTERVAL_US, now);
}

// Removes source cids whose grace period is over and arms the timer for the earliest of the rest.
// With retirement times 100 and 250 and a clock of 120, the first cid goes and the timer is set to
// 250. If no retired cid is left, the timer stays off.
void RetireCidTimeout(uint32_t, uint64_t now, void* user_data) {
  zqc_conn_t* conn = zqc_conn_of(user_data);
  zqc_cid_set_t* set = &conn->scid_set;
  uint64_t next = UINT64_MAX;
  bool remaining = false;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &set->list) {
    auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
    if (inner->state != ZQC_CID_RETIRED) continue;
    if (inner->retired_ts <= now) {
      ZQC_LOG_DBG(&conn->log, "|retired->removed|cid:%s|seq:%ui|len:%d|",
                  zqc_scid_str(&inner->cid), inner->cid.seq_num, int(inner->cid.cid_len));
      // The cid leaves the engine's table with the set entry.
      zqc_remove_conns_hash(conn->engine->conns_hash, conn, inner->cid.cid_buf,
                            inner->cid.cid_len);
      // Stops at zero, since an unsigned count would otherwise wrap to a huge value.
      set->retired_cnt = set->retired_cnt ? set->retired_cnt - 1 : 0;
      zqc_list_del(&inner->list);
      delete inner;
      continue;
    }
    remaining = true;
    next = std::min(next, inner->retired_ts);
  }
  if (!remaining) return;
  if (next == UINT64_MAX) {
    ZQC_LOG_ERR(&conn->log, "|next_time is not assigned a value|");
    return;
  }
  zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_RETIRE_CID, std::max(now, next), now);
}

void LingerCloseTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_conn_t* conn = zqc_conn_of(user_data);
  // The wait begun by zqc_conn_close is over, so the flag goes and the connection closes with
  // whatever is still unacknowledged.
  conn->conn_flag &= ~ZQC_CONN_FLAG_LINGER_CLOSING;
  if (zqc_conn_immediate_close(conn) != 0)
    ZQC_LOG_ERR(&conn->log, "|zqc_conn_immediate_close error|");
}

// Armed by zqc_conn_confirm_key_update; the old receive keys go once late packets have had time to
// arrive.
void KeyUpdateTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_conn_t* conn = zqc_conn_of(user_data);
  if (conn->tls) zqc_tls_discard_old_1rtt_keys(conn->tls);
}

// Probing itself happens elsewhere; the timer only raises the flag that asks for it.
void PmtudTimeout(uint32_t, uint64_t, void* user_data) {
  zqc_conn_of(user_data)->conn_flag |= ZQC_CONN_FLAG_PMTUD_PROBING;
}

void DgramProbeTimeout(int32_t, uint64_t, void* user_data) {
  zqc_conn_t* conn = zqc_conn_of(user_data);
  zqc_dgram_conn_t* dc = &conn->dgram_conn;
  // Without a buffer, which happens when its allocation failed during creation, or without a probe
  // length there is nothing to send.
  if (!dc->probe_buf || !dc->probe_len) return;
  int ret = zqc_datagram_send(dc, dc->probe_buf, dc->probe_len, nullptr, 7);
  ZQC_LOG_DBG(&conn->log, "|timer_based_dgram_probe|ret:%d|dgram_sz:%z|", ret, dc->probe_len);
}

// ---------------------------------------------------------------------------
// Hooks of the stream and datagram views that belong to the connection
// (the frame writers come from the data path).

bool SendQueueFull(void* c) {
  // A missing queue counts as not full.
  zqc_send_queue_t* q = zqc_conn_of(c)->conn_send_queue;
  return q && q->sndq_packets_used >= q->max_used;
}

// Marks the connection active and runs the engine at once. The datagram view gets the same two
// steps as separate hooks, Push and RunMainLogic, and so can queue several datagrams before the
// engine runs.
void Wake(void* c) {
  zqc_conn_t* conn = zqc_conn_of(c);
  zqc_engine_push_active(conn->engine, conn);
  zqc_engine_main_logic_internal(conn->engine);
}

void Push(void* c) {
  zqc_conn_t* conn = zqc_conn_of(c);
  zqc_engine_push_active(conn->engine, conn);
}

void RunMainLogic(void* c) { zqc_engine_main_logic_internal(zqc_conn_of(c)->engine); }

void CheckAppLimited(void* c) { zqc_conn_check_app_limited(zqc_conn_of(c)); }

bool CanSendEarlyData(void* c) { return zqc_conn_is_ready_to_send_early_data(zqc_conn_of(c)); }

bool OneRttKeysReady(void* c) {
  return zqc_conn_of(c)->conn_flag & ZQC_CONN_FLAG_CAN_SEND_1RTT;
}

// The one timer serves all closing streams, so it may only move to an earlier time. Armed for 500,
// a request for 800 changes nothing and one for 300 re-arms it.
void ArmStreamCloseTimer(void* c, uint64_t expire) {
  zqc_conn_t* conn = zqc_conn_of(c);
  zqc_timer_manager_t* m = &conn->conn_timer_manager;
  if (!zqc_timer_is_set(m, ZQC_TIMER_STREAM_CLOSE) ||
      m->timer[ZQC_TIMER_STREAM_CLOSE].expire_time > expire)
    zqc_timer_set(m, ZQC_TIMER_STREAM_CLOSE, expire, zqc_monotonic_now());
}

uint64_t LargestPto(void* c) { return zqc_conn_get_max_pto(zqc_conn_of(c)); }

void SrttRange(void* c, uint64_t* mn, uint64_t* mx) {
  zqc_conn_t* conn = zqc_conn_of(c);
  *mn = zqc_conn_get_min_srtt(conn, false);
  *mx = zqc_conn_get_max_srtt(conn);
}

int HandshakeCheck(void* c) { return zqc_conn_check_handshake_complete(zqc_conn_of(c)); }

int ProcessCryptoData(void* c, uint32_t level, const uint8_t* data, size_t len) {
  zqc_conn_t* conn = zqc_conn_of(c);
  // Handshake bytes cannot be taken before the TLS instance exists, so this reports a wrong state
  // instead of using a null pointer.
  if (!conn->tls) return ZQC_ESTATE;
  return zqc_tls_process_crypto_data(conn->tls, level, data, len);
}

void ArmDgramProbeTimer(void* c, int id, uint64_t at) {
  zqc_timer_gp_timer_set(&zqc_conn_of(c)->conn_timer_manager, id, at);
}

void DgramSetError(void* c, uint64_t code, const char* msg) {
  zqc_conn_set_error(zqc_conn_of(c), code, msg);
}

// Expects settings that zqc_conn_settings_normalize has been through. Later assignments refine
// earlier ones, so the order of the branches for initial_max_data matters.
void InitLocalTransportParams(zqc_conn_t* conn) {
  const zqc_conn_settings_t& s = conn->conn_settings;
  zqc_transport_params_t* tp = &conn->local_settings;
  zqc_tp_init(tp);
  // The peer's side is initialised as well because zqc_conn_create reads its
  // active_connection_id_limit when it enters the first source cid, long before the peer's
  // parameters arrive.
  zqc_tp_init(&conn->remote_settings);
  uint64_t streams = s.is_small_conn ? 128 : 1024;
  tp->initial_max_streams_bidi = streams;
  tp->initial_max_streams_uni = streams;
  // Streams the peer opens get the largest window from the start. Only bidirectional streams
  // opened on this side begin with the smaller configured window, and only when the stream rate
  // limit is on.
  tp->initial_max_stream_data_bidi_remote = ZQC_MAX_FC_WINDOW;
  tp->initial_max_stream_data_uni = ZQC_MAX_FC_WINDOW;
  tp->initial_max_stream_data_bidi_local =
      s.enable_stream_rate_limit ? s.init_recv_window : ZQC_MAX_FC_WINDOW;
  // A small connection gets 1 MiB for all streams together, whatever the rate limit says. Without
  // either setting the limit is 2^35 bytes, or 32 GiB.
  if (s.is_small_conn) {
    tp->initial_max_data = 1048576;
  } else if (s.enable_stream_rate_limit) {
    tp->initial_max_data = (uint64_t(s.init_recv_window) + ZQC_MAX_FC_WINDOW) * 1024;
  } else {
    tp->initial_max_data = 34359738368ull;
  }
  // A receive rate replaces the value chosen above with 60 ms worth of data: 10000000 bytes per
  // second gives 600000 bytes, before the clamp to the flow-control bounds. Small connections keep
  // their fixed limit.
  if (s.recv_rate_bytes_per_sec && !s.is_small_conn) {
    tp->initial_max_data = std::clamp<uint64_t>(s.recv_rate_bytes_per_sec * 60000 / 1000000,
                                                ZQC_MIN_CONN_FC_WINDOW, ZQC_MAX_FC_WINDOW);
  }
  tp->max_udp_payload_size = 1500;
  tp->active_connection_id_limit = 8;
  tp->max_idle_timeout = s.idle_time_out;
  tp->max_ack_delay = s.max_ack_delay;
  tp->min_ack_delay = ZQC_CONN_MIN_ACK_DELAY_US;  // ACK_FREQUENCY requests are taken
  tp->enable_multipath = s.enable_multipath;
  tp->multipath_version = s.multipath_version;
  tp->max_datagram_frame_size = s.max_datagram_frame_size;
  // Multipath needs the peer to use further addresses, so migration is disabled only when
  // multipath is off.
  tp->disable_active_migration = !s.enable_multipath;
}

// Connects the stream and datagram code to the connection. Both work through pointers into its
// state, flags, log and parameters, so they see changes at once, and the connection must stay at
// its address while they exist. The hooks get the connection itself as user data.
void InitViews(zqc_conn_t* conn) {
  zqc_stream_conn_t* sc = &conn->stream_conn;
  sc->is_server = conn->conn_type == ZQC_CONN_TYPE_SERVER;
  sc->state = &conn->conn_state;
  sc->flags = &conn->conn_flag;
  sc->log = &conn->log;
  sc->local_tp = &conn->local_settings;
  sc->peer_tp = nullptr;  // until the peer's parameters (or remembered ones) arrive
  sc->packet_size = uint32_t(conn->conn_settings.max_pkt_out_size);
  sc->conn_recv_rate_bytes_per_sec = conn->conn_settings.recv_rate_bytes_per_sec;
  sc->per_stream_rate = conn->conn_settings.enable_stream_rate_limit != 0;
  sc->min_stream_fc_win = conn->conn_settings.init_recv_window;
  sc->user_data = conn;
  sc->ops.send_queue_full = SendQueueFull;
  sc->ops.wake = Wake;
  sc->ops.check_app_limited = CheckAppLimited;
  sc->ops.can_send_early_data = CanSendEarlyData;
  sc->ops.arm_stream_close_timer = ArmStreamCloseTimer;
  sc->ops.largest_pto = LargestPto;
  sc->ops.srtt_range = SrttRange;
  sc->ops.handshake_check = HandshakeCheck;
  sc->ops.process_crypto_data = ProcessCryptoData;

  zqc_dgram_conn_t* dc = &conn->dgram_conn;
  // Initialises the structure, so it must run before the fields below are set.
  zqc_datagram_conn_init(dc);
  dc->is_server = sc->is_server;
  dc->state = &conn->conn_state;
  dc->flags = &conn->conn_flag;
  // Streams and datagrams share one counter for 0-RTT, so what one of them sends is counted for
  // the other too.
  dc->zero_rtt_count = &sc->zero_rtt_count;
  dc->log = &conn->log;
  dc->peer_tp = nullptr;
  dc->packet_size = uint32_t(conn->conn_settings.max_pkt_out_size);
  dc->conn = conn;
  dc->ops_user = conn;
  dc->ops.send_queue_full = SendQueueFull;
  dc->ops.check_app_limited = CheckAppLimited;
  dc->ops.can_send_early_data = CanSendEarlyData;
  dc->ops.one_rtt_keys_ready = OneRttKeysReady;
  dc->ops.push = Push;
  dc->ops.run_main_logic = RunMainLogic;
  dc->ops.arm_probe_timer = ArmDgramProbeTimer;
  dc->ops.set_error = DgramSetError;

  zqc_packet_conn_t* pc = &conn->pkt_conn;
  // Points into the engine's config and does not copy the list, so the config must outlive the
  // connection.
  pc->support_versions = conn->engine->config->support_versions;
  pc->support_version_count = conn->engine->config->support_version_count;
  pc->user_data = conn;
  // The packet view repeats some connection fields. Code that changes the version or the addresses
  // calls this again, as ClientCreateConnection and zqc_connect do.
  zqc_conn_sync_packet_view(conn);
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection ids.

int zqc_generate_cid(zqc_engine_t* engine, const zqc_cid_t* ori_cid, zqc_cid_t* cid,
                     uint64_t seq) {
  zqc_cid_init_zero(cid);
  cid->cid_len = engine->config->cid_len;
  cid->seq_num = seq;
  size_t lead = 0;
  // The application may choose the leading bytes, for instance to route packets, and the rest is
  // random. With a cid length of 8, a return of 3 leaves bytes 3 to 7 to the generator, a return
  // of 20 is cut to 8 and needs no random bytes, and a negative return fails.
  if (engine->eng_callback.cid_generate) {
    int r = engine->eng_callback.cid_generate(ori_cid, cid->cid_buf, cid->cid_len,
                                              engine->user_data);
    if (r < 0) {
      ZQC_LOG_ERR(engine->log, "|generate cid failed [ret=%z]|", int64_t(r));
      return ZQC_EGEN_CID;
    }
    lead = std::min<size_t>(size_t(r), cid->cid_len);
  }
  if (lead < cid->cid_len &&
      zqc_get_random(engine->rand_generator, cid->cid_buf + lead, cid->cid_len - lead) != 0)
    return ZQC_EGEN_CID;
  return ZQC_OK;
}

int zqc_conn_update_scid(zqc_conn_t* conn, const zqc_cid_t* scid) {
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->scid_set.list) {
    auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
    // Takes the first cid in use that is not the one passed in, so a caller about to give up a cid
    // can name it here and be moved off it. If there is no other, the current cid stays and an
    // error is returned.
    if (inner->state != ZQC_CID_USED || zqc_cid_is_equal(&inner->cid, scid)) continue;
    // A copy, because current is overwritten below while the old value is still needed: for the
    // notification and to tell whether the initial path was using it.
    zqc_cid_t old = conn->scid_set.current;
    if (conn->transport_cbs.cid_update_notify)
      conn->transport_cbs.cid_update_notify(conn, &old, &inner->cid, conn->user_data);
    zqc_cid_copy(&conn->scid_set.current, &inner->cid);
    zqc_cid_set_current_str(&conn->scid_set);
    if (conn->conn_initial_path && zqc_cid_is_equal(&conn->conn_initial_path->path_scid, &old))
      zqc_cid_copy(&conn->conn_initial_path->path_scid, &inner->cid);
    // The cid length is part of the packet overhead, so the largest datagram size is worked out
    // again.
    conn->dgram_conn.scid_len = inner->cid.cid_len;
    zqc_datagram_record_mss(&conn->dgram_conn);
    return ZQC_OK;
  }
  return ZQC_ENO_UNUSED_CID;
}

int zqc_conn_set_cid_retired_ts(zqc_conn_t* conn, zqc_cid_inner_t* inner) {
  // The state change comes first; if it is refused, no retirement time is set.
  int r = zqc_cid_switch_to_next_state(&conn->scid_set, inner, ZQC_CID_RETIRED);
  if (r != 0) {
    ZQC_LOG_ERR(&conn->log, "|set cid retired error|");
    return r;
  }
  ZQC_LOG_DBG(&conn->log, "|retired|cid:%s|seq:%ui|len:%d|", zqc_scid_str(&inner->cid),
              inner->cid.seq_num, int(inner->cid.cid_len));
  uint64_t now = zqc_monotonic_now();
  // Packets sent to the old cid may still be on their way, so it stays known for three PTOs. A
  // timer already running is not moved: when it fires, RetireCidTimeout arms it again for the cids
  // that remain.
  inner->retired_ts = now + 3 * zqc_conn_get_max_pto(conn);
  zqc_timer_set_if_unset(&conn->conn_timer_manager, ZQC_TIMER_RETIRE_CID, inner->retired_ts,
                         now);
  return ZQC_OK;
}

// ---------------------------------------------------------------------------
// Creation.

zqc_conn_t* zqc_conn_create(zqc_engine_t* engine, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                            const zqc_conn_settings_t* settings, void* user_data, int type) {
  // The connection lives in a pool it owns. Until the object exists a failure only destroys the
  // pool; after that every failure goes through zqc_conn_destroy, which has to cope with a partly
  // built connection.
  zqc_conn_pool_t* pool = zqc_conn_pool_create(engine->config->conn_pool_size);
  if (!pool) return nullptr;
  void* mem = zqc_conn_pool_calloc(pool, sizeof(zqc_conn_t));
  if (!mem) {
    zqc_conn_pool_destroy(pool);
    return nullptr;
  }
  auto* conn = new (mem) zqc_conn_t();
  conn->conn_pool = pool;
  // Marks a connection that is not in the engine's wake-up queue; 0 would be a valid position.
  conn->wakeup_pq_index = -1;
  conn->engine = engine;
  // Any type other than server is treated as client.
  conn->conn_type = type == ZQC_CONN_TYPE_SERVER ? ZQC_CONN_TYPE_SERVER : ZQC_CONN_TYPE_CLIENT;
  conn->conn_settings = *settings;
  zqc_conn_settings_normalize(&conn->conn_settings);
  // The lists and cid sets are initialised before the first step that can fail, because
  // zqc_conn_destroy walks them.
  zqc_list_init(&conn->conn_paths_list);
  zqc_list_init(&conn->ping_records);
  for (auto& l : conn->undecrypt_packet_in) zqc_list_init(&l);
  zqc_cid_set_init(&conn->dcid_set);
  zqc_cid_set_init(&conn->scid_set);

  // Must come before the cids are entered, since both inserts take their limits from the
  // parameters set here.
  InitLocalTransportParams(conn);

  // Connection ids.
  zqc_cid_copy(&conn->dcid_set.current, dcid);
  zqc_cid_copy(&conn->scid_set.current, scid);
  // Kept for the transport parameters, which must name the first source cid even after the current
  // one has changed.
  zqc_cid_copy(&conn->initial_scid, scid);
  if (zqc_cid_set_insert_cid(&conn->dcid_set, dcid, ZQC_CID_USED,
                             conn->local_settings.active_connection_id_limit) != 0 ||
      zqc_cid_set_insert_cid(&conn->scid_set, scid, ZQC_CID_USED,
                             conn->remote_settings.active_connection_id_limit) != 0) {
    zqc_conn_destroy(conn);
    return nullptr;
  }
  zqc_cid_set_current_str(&conn->dcid_set);
  zqc_cid_set_current_str(&conn->scid_set);

  // The connection gets its own copy of the log so that its lines carry its own source cid. The
  // text form of the cid has to exist by now.
  conn->log = *engine->log;
  memcpy(conn->log.scid, conn->scid_set.current_str, sizeof(conn->log.scid));
  conn->transport_cbs = engine->transport_cbs;
  conn->user_data = user_data;
  conn->conn_state =
      conn->conn_type == ZQC_CONN_TYPE_SERVER ? ZQC_CONN_STATE_S_INIT : ZQC_CONN_STATE_C_INIT;
  uint64_t now = zqc_monotonic_now();
  conn->conn_create_time = now;
  conn->probing_pkt_out_size = ZQC_MAX_PACKET_SIZE;
  conn->max_pkt_out_size = ZQC_MAX_PACKET_SIZE;
  // One buffer for encrypted packets, taken from the pool, so it is released with the connection
  // and needs no free of its own.
  conn->enc_pkt = static_cast<uint8_t*>(zqc_conn_pool_calloc(pool, ZQC_CONN_ENC_BUF_SIZE));
  if (!conn->enc_pkt) {
    ZQC_LOG_ERR(&conn->log, "|malloc enc pkt buf fail");
    zqc_conn_destroy(conn);
    return nullptr;
  }
  conn->enc_pkt_cap = ZQC_CONN_ENC_BUF_SIZE;
  conn->conn_send_queue =
      zqc_send_queue_create(uint32_t(conn->conn_settings.max_pkt_out_size),
                            conn->conn_settings.sndq_packets_used_max, &conn->log);
  if (!conn->conn_send_queue) {
    zqc_conn_destroy(conn);
    return nullptr;
  }

  // Timers.
  zqc_timer_cb_t cbs[ZQC_TIMER_N] = {};
  cbs[ZQC_TIMER_CONN_IDLE] = ConnIdleTimeout;
  cbs[ZQC_TIMER_CONN_DRAINING] = ConnDrainingTimeout;
  cbs[ZQC_TIMER_STREAM_CLOSE] = StreamCloseTimeout;
  cbs[ZQC_TIMER_PING] = PingTimeout;
  cbs[ZQC_TIMER_RETIRE_CID] = RetireCidTimeout;
  cbs[ZQC_TIMER_LINGER_CLOSE] = LingerCloseTimeout;
  cbs[ZQC_TIMER_KEY_UPDATE] = KeyUpdateTimeout;
  cbs[ZQC_TIMER_PMTUD_PROBING] = PmtudTimeout;
  zqc_timer_init(&conn->conn_timer_manager, &conn->log, conn, cbs);
  // The peer's timeout is unknown at this point; zqc_conn_handshake_complete sets the timer again
  // once both sides' values are known.
  zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_CONN_IDLE,
                now + zqc_conn_get_idle_timeout(conn) * 1000, now);
  if (conn->conn_type == ZQC_CONN_TYPE_CLIENT && conn->conn_settings.ping_on)
    zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_PING, now + ZQC_CONN_PING_INTERVAL_US,
                  now);
  // Without multipath, probing is due 1 microsecond from now, in effect at the next timer run;
  // with multipath it waits 10 seconds. For single-path connections, completing the handshake
  // cancels this timer and asks for probing directly.
  if (conn->conn_settings.enable_pmtud) {
    zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_PMTUD_PROBING,
                  now + (conn->conn_settings.enable_multipath ? 10000000 : 1), now);
  }

  // Has to come before the datagram fields below are set, because it initialises that same
  // structure.
  InitViews(conn);
  conn->dgram_conn.dcid_len = dcid->cid_len;
  conn->dgram_conn.scid_len = scid->cid_len;

  if (conn->conn_settings.datagram_probe_interval) {
    zqc_dgram_conn_t* dc = &conn->dgram_conn;
    dc->probe_interval_us = conn->conn_settings.datagram_probe_interval;
    dc->probe_buf = static_cast<uint8_t*>(zqc_conn_pool_calloc(pool, ZQC_MAX_PACKET_SIZE));
    // A capacity of 0 records that the buffer could not be allocated. Probing is optional, so
    // neither this nor a failed timer registration stops the creation.
    dc->probe_cap = dc->probe_buf ? ZQC_MAX_PACKET_SIZE : 0;
    int32_t id = zqc_timer_register_gp_timer(&conn->conn_timer_manager, "dgram_probe",
                                             DgramProbeTimeout, conn);
    if (id < 0)
      ZQC_LOG_ERR(&conn->log, "|register dgram probe timer error|");
    else
      dc->probe_timer_id = id;
  }

  if (zqc_stream_conn_init(&conn->stream_conn) != 0) {
    zqc_conn_destroy(conn);
    return nullptr;
  }
  // From here on the engine can find the connection by its source cid. Later failures go through
  // zqc_conn_destroy, which takes the entry out again.
  if (zqc_insert_conns_hash(engine->conns_hash, conn, scid->cid_buf, scid->cid_len) != 0) {
    zqc_conn_destroy(conn);
    return nullptr;
  }
  if (zqc_conn_init_scheduler(conn) != 0 || zqc_conn_init_paths_list(conn) != 0) {
    zqc_conn_destroy(conn);
    return nullptr;
  }
  zqc_conn_init_data_path(conn);
  ZQC_LOG_DBG(&conn->log, "|success|scid:%s|dcid:%s|conn:%p|", zqc_scid_str(scid),
              zqc_dcid_str(dcid), conn);
  return conn;
}

// ---------------------------------------------------------------------------
// Closing notification and stateless resets.

void zqc_conn_closing_notify(zqc_conn_t* conn) {
  // Two flags make this happen at most once: one asks for the notification, the other records that
  // it was given. A second request is cleared without a call.
  if (!conn->transport_cbs.conn_closing_notify || !(conn->conn_flag & ZQC_CONN_FLAG_CLOSING_NOTIFY))
    return;
  conn->conn_flag &= ~ZQC_CONN_FLAG_CLOSING_NOTIFY;
  if (conn->conn_flag & ZQC_CONN_FLAG_CLOSING_NOTIFIED) return;
  conn->conn_flag |= ZQC_CONN_FLAG_CLOSING_NOTIFIED;
  conn->transport_cbs.conn_closing_notify(conn, &conn->scid_set.current, conn->conn_err,
                                          conn->user_data);
}

void zqc_conn_closing(zqc_conn_t* conn) {
  uint64_t now = zqc_monotonic_now();
  // The closing period lasts three PTOs (RFC 9000 §10.2). A deadline already running is kept, so
  // entering this function again does not prolong it.
  zqc_timer_set_if_unset(&conn->conn_timer_manager, ZQC_TIMER_CONN_DRAINING,
                         now + 3 * zqc_conn_get_max_pto(conn), now);
  if (conn->conn_send_queue) zqc_send_queue_drop_packets(conn->conn_send_queue);
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->conn_paths_list) {
    zqc_path_t* p = ZQC_CONTAINER_OF(pos, zqc_path_t, path_list);
    // Packets already handed to a path are no longer on the queue's lists, so they are collected
    // here and returned to the free list.
    for (auto& l : p->path_schedule_buf) {
      zqc_list_head_t *pp, *pt;
      ZQC_LIST_FOR_EACH_SAFE(pp, pt, &l) {
        zqc_packet_out_t* po = zqc_packet_of(pp);
        zqc_path_send_buffer_remove(p, po);
        zqc_send_queue_insert_free(conn->conn_send_queue, po);
      }
    }
    if (!p->path_send_ctl) continue;
    // The freed packets leave nothing in flight.
    ZQC_LOG_DBG(&conn->log, "|path:%ui|ctl_bytes_in_flight:%ui|", p->path_id,
                uint64_t(p->path_send_ctl->ctl_bytes_in_flight));
    p->path_send_ctl->ctl_bytes_in_flight = 0;
    for (uint32_t& b : p->path_send_ctl->ack_eliciting_bytes_in_flight) b = 0;
    // With no packets left to acknowledge or to declare lost, these timers would only wake the
    // engine for nothing.
    for (uint32_t t : {ZQC_TIMER_ACK_INIT, ZQC_TIMER_ACK_HSK, ZQC_TIMER_ACK_01RTT,
                       ZQC_TIMER_LOSS_DETECTION})
      zqc_timer_unset(&p->path_send_ctl->timers, t);
  }
  char flags[1025];
  ZQC_LOG_INF(&conn->log, "|state to closing|state:%s|flags:%s",
              zqc_conn_state_name(conn->conn_state),
              zqc_conn_flag_2_str(conn->conn_flag, flags, sizeof(flags)));
  // Set after the log line, which therefore shows the state being left.
  // zqc_conn_handle_stateless_reset then raises the state further.
  conn->conn_state = ZQC_CONN_STATE_CLOSING;
}

int zqc_conn_handle_stateless_reset(zqc_conn_t* conn, const uint8_t* token) {
  // Returns 0 when the reset was handled or the connection is already past closing, and 1 when the
  // token is unknown, so the caller can treat the packet as something else.
  if (conn->conn_state >= ZQC_CONN_STATE_DRAINING) {
    ZQC_LOG_INF(&conn->log, "|conn closing, ignore pkt");
    return 0;
  }
  const zqc_cid_inner_t* found = nullptr;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->dcid_set.list) {
    auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
    // The peer may answer for any cid it has issued, so every entry is compared and not just the
    // current one.
    if (memcmp(inner->cid.sr_token, token, ZQC_RESET_TOKEN_LEN) == 0) {
      found = inner;
      break;
    }
  }
  if (!found) return 1;
  ZQC_LOG_INF(&conn->log, "|====>|receive stateless reset|cid:%s", zqc_dcid_str(&found->cid));
  // Does the cleanup and leaves the state at closing. Draining must follow at once: the peer has
  // lost the connection, and in that state zqc_conn_immediate_close returns without sending
  // anything.
  zqc_conn_closing(conn);
  conn->conn_state = ZQC_CONN_STATE_DRAINING;
  // An error found earlier is the real cause and is kept.
  if (!conn->conn_err) conn->conn_err = ZQC_CONN_ERR_STATELESS_RESET;
  conn->conn_close_msg = "stateless reset";
  conn->conn_flag |= ZQC_CONN_FLAG_CLOSING_NOTIFY;
  return 0;
}

// ---------------------------------------------------------------------------
// Destruction.

namespace {

// Turns a clock value into time since creation for the final report. With creation at 1000, 1500
// gives 500; a time of 0, meaning the event never took place, gives 0 instead of wrapping.
uint64_t Rel(const zqc_conn_t* conn, uint64_t t) {
  return t && t >= conn->conn_create_time ? t - conn->conn_create_time : 0;
}

// The engine's tables hold plain pointers to the connection, so an entry left behind would outlive
// it. Runs while the cid sets are still filled, because their entries supply the keys to remove.
void RemoveCidsFromEngine(zqc_conn_t* conn) {
  zqc_engine_t* e = conn->engine;
  zqc_list_head_t *pos, *tmp;
  if (conn->scid_set.list.next) {
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->scid_set.list) {
      auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
      zqc_remove_conns_hash(e->conns_hash, conn, inner->cid.cid_buf, inner->cid.cid_len);
    }
  }
  // The original destination cid may have been entered for this connection.
  zqc_remove_conns_hash(e->conns_hash, conn, conn->original_dcid.cid_buf,
                        conn->original_dcid.cid_len);
  if (conn->dcid_set.list.next) {
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->dcid_set.list) {
      auto* inner = ZQC_CONTAINER_OF(pos, zqc_cid_inner_t, list);
      zqc_remove_conns_hash(e->conns_hash_dcid, conn, inner->cid.cid_buf, inner->cid.cid_len);
      zqc_remove_conns_hash(e->conns_hash_sr_token, conn, inner->cid.sr_token,
                            ZQC_RESET_TOKEN_LEN);
    }
  }
}

}  // namespace

void zqc_conn_destroy(zqc_conn_t* conn) {
  if (!conn) return;
  // The engine is working on this connection further up the call stack, so freeing it now would
  // pull it away from that code. It is only marked closed, which means a caller cannot take the
  // memory to be gone when this returns.
  if (conn->conn_flag & ZQC_CONN_FLAG_TICKING) {
    ZQC_LOG_DBG(&conn->log, "|in ZQC_CONN_FLAG_TICKING|%p|", conn);
    conn->conn_state = ZQC_CONN_STATE_CLOSED;
    return;
  }
  zqc_engine_t* engine = conn->engine;
  {
    // Written first, while TLS can still name the selected protocol. The pointer belongs to the
    // TLS instance, which is destroyed further down.
    const char* alpn = nullptr;
    size_t alpn_len = 0;
    if (conn->tls) zqc_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
    // A client has no token result to report and shows -1.
    ZQC_LOG_AT(&conn->log, ZQC_LOG_REPORT,
               "|%p|has_0rtt:%d|0rtt_accept:%d|token_ok:%d|handshake_time:%ui|"
               "first_send_delay:%ui|conn_persist:%ui|keyupdate_cnt:%d|err:0x%xi|close_msg:%s|"
               "%s|hsk_recv:%ui|close_recv:%ui|close_send:%ui|last_recv:%ui|last_send:%ui|"
               "mp_enable:%ud|create:%ud|validated:%ud|active:%ud|path_info:%s|alpn:%*s|"
               "rebind_count:%d|rebind_valid:%d|",
               conn, int((conn->conn_flag & ZQC_CONN_FLAG_HAS_0RTT) != 0),
               int((conn->conn_flag & ZQC_CONN_FLAG_0RTT_OK) != 0),
               conn->conn_type == ZQC_CONN_TYPE_CLIENT
                   ? -1
                   : int((conn->conn_flag & ZQC_CONN_FLAG_TOKEN_OK) != 0),
               Rel(conn, conn->handshake_complete_time), Rel(conn, conn->first_data_send_time),
               Rel(conn, zqc_monotonic_now()), int(conn->key_update_ctx.key_update_cnt),
               conn->conn_err, conn->conn_close_msg ? conn->conn_close_msg : "",
               zqc_conn_addr_str(conn), Rel(conn, conn->conn_hsk_recv_time),
               Rel(conn, conn->conn_close_recv_time), Rel(conn, conn->conn_close_send_time),
               Rel(conn, conn->conn_last_recv_time), Rel(conn, conn->conn_last_send_time),
               uint64_t(conn->enable_multipath), uint64_t(conn->create_path_count),
               uint64_t(conn->validated_path_count), uint64_t(conn->active_path_count), "",
               alpn_len, alpn ? alpn : "", int(conn->rebind_count), int(conn->rebind_valid));
  }
  if (conn->conn_flag & ZQC_CONN_FLAG_WAIT_WAKEUP) zqc_engine_wakeup_pq_remove(engine, conn);

  // Streams go first (their close notifications still see the connection).
  if (conn->stream_conn.all_streams.next) {
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->stream_conn.all_streams) {
      zqc_stream_t* s = ZQC_CONTAINER_OF(pos, zqc_stream_t, all_link);
      if (!s->close_msg) s->close_msg = "conn closed";
    }
    zqc_stream_conn_release(&conn->stream_conn);
  }
  zqc_datagram_conn_release(&conn->dgram_conn);
  if (conn->dgram_conn.probe_timer_id >= 0)
    zqc_timer_delete_gp_timer(&conn->conn_timer_manager, conn->dgram_conn.probe_timer_id);

  if (conn->conn_flag & ZQC_CONN_FLAG_UPPER_CONN_EXIST) {
    // Application callbacks exist once the ALPN has been settled. A connection that server_accept
    // took but that never got that far is reported through server_reject; if that hook is missing
    // too, only the log tells of it.
    if (conn->app_proto_cbs.conn_cbs.close_notify) {
      conn->app_proto_cbs.conn_cbs.close_notify(conn, &conn->scid_set.current, conn->user_data,
                                                conn->proto_data);
    } else if (conn->transport_cbs.server_reject) {
      conn->transport_cbs.server_reject(engine, conn, &conn->scid_set.current, conn->user_data);
      ZQC_LOG_AT(&conn->log, ZQC_LOG_REPORT, "|conn close notified by refuse|%s",
                 zqc_conn_addr_str(conn));
    } else {
      ZQC_LOG_AT(&conn->log, ZQC_LOG_REPORT, "|conn close event not notified|%s",
                 zqc_conn_addr_str(conn));
    }
    // Cleared after the choice above, so the application hears of the end once.
    conn->conn_flag &= ~ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  }

  zqc_timer_destroy_gp_timer_list(&conn->conn_timer_manager);
  zqc_conn_destroy_paths_list(conn);
  if (conn->conn_send_queue) zqc_send_queue_destroy(conn->conn_send_queue);
  zqc_conn_free_undecrypt_packets(conn);
  zqc_list_head_t *pos, *tmp;
  if (conn->ping_records.next) {
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->ping_records) {
      zqc_list_del(pos);
      // Ping records come from malloc and not from the pool, so each has to be freed here.
      free(ZQC_CONTAINER_OF(pos, zqc_ping_record_t, list));
    }
  }
  // Before the sets are cleared, for it reads the cids from them.
  RemoveCidsFromEngine(conn);
  zqc_cid_set_clear(&conn->scid_set);
  zqc_cid_set_clear(&conn->dcid_set);
  if (conn->tls) zqc_tls_destroy(conn->tls);
  // Must stay last: the connection itself lies in this pool, and no field can be read afterwards.
  zqc_conn_pool_destroy(conn->conn_pool);
}

void zqc_conn_free_undecrypt_level(zqc_conn_t* conn, uint32_t level) {
  // A null link is a list head that was never initialised; the loop would otherwise follow it.
  if (!conn->undecrypt_packet_in[level].next) return;
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &conn->undecrypt_packet_in[level]) {
    zqc_list_del(pos);
    auto* u = ZQC_CONTAINER_OF(pos, zqc_undecrypt_packet_t, list);
    // Packet bytes and record are separate allocations, and the record holds the only pointer to
    // the bytes, so they go first.
    free(u->buf);
    free(u);
  }
  // Back to zero so that the count still matches the list, which is now empty.
  conn->undecrypt_count[level] = 0;
}

void zqc_conn_free_undecrypt_packets(zqc_conn_t* conn) {
  for (uint32_t l = 0; l < ZQC_ENC_LEV_MAX; ++l) zqc_conn_free_undecrypt_level(conn, l);
}

// ---------------------------------------------------------------------------
// Address-validation tokens: body (family byte, address, expiry in seconds)
// followed by a 16-byte HMAC-SHA256 tag under the engine's token key.

namespace {

constexpr size_t kTokenTagLen = 16;
// Seven days in seconds.
constexpr uint32_t kTokenLifetimeS = 604800;
// Half the lifetime, 3.5 days: a token with no more than this left is replaced.
constexpr uint32_t kTokenRenewS = 302400;

// Cuts the 32-byte HMAC-SHA256 to its first 16 bytes. When the crypto library or its HMAC function
// is unavailable it fails, so tokens are then neither issued nor accepted.
bool TokenTag(const zqc_engine_t* engine, const uint8_t* body, size_t len, uint8_t* tag) {
  const zqc_bssl_api* api = zqc_bssl_api_get();
  if (!api || !api->hmac) return false;
  uint8_t out[64];
  size_t out_len = sizeof(out);
  if (!api->hmac(ZQC_BSSL_MD_SHA256, engine->token_key, sizeof(engine->token_key), body, len,
                 out, sizeof(out), &out_len) ||
      out_len < kTokenTagLen)
    return false;
  memcpy(tag, out, kTokenTagLen);
  return true;
}

// Looks at all bytes before it answers, so the time taken does not show where the first difference
// lies.
bool EqualCt(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

int zqc_conn_gen_token(zqc_conn_t* conn, uint8_t* token, size_t cap) {
  const auto* sa = reinterpret_cast<const sockaddr*>(conn->peer_addr);
  size_t len;
  // The top bit of the first byte gives the family and with it the length. An IPv6 token has 1 +
  // 16 + 4 = 21 bytes plus the tag, 37 in all; an IPv4 token has 1 + 4 + 4 = 9 plus the tag, 25 in
  // all. The port is left out, so a client may return from another one.
  if (sa->sa_family == AF_INET6) {
    if (cap < 21 + kTokenTagLen) return ZQC_ENOBUF;
    token[0] = 0x80;
    memcpy(token + 1, &reinterpret_cast<const sockaddr_in6*>(conn->peer_addr)->sin6_addr, 16);
    len = 17;
  } else {
    if (cap < 9 + kTokenTagLen) return ZQC_ENOBUF;
    token[0] = 0x00;
    memcpy(token + 1, &reinterpret_cast<const sockaddr_in*>(conn->peer_addr)->sin_addr, 4);
    len = 5;
  }
  // Uses wall-clock time, because the token comes back on a later connection and perhaps to
  // another process, where a monotonic clock would mean nothing.
  uint32_t expire = uint32_t(zqc_realtime_now() / 1000000) + kTokenLifetimeS;
  ZQC_LOG_DBG(&conn->log, "|expire:%ud|", uint64_t(expire));
  zqc_put_u32(token + len, expire);
  len += 4;
  // The tag is written directly behind the body it covers. On success the return value is the full
  // token length.
  if (!TokenTag(conn->engine, token, len, token + len)) return ZQC_ERR;
  return int(len + kTokenTagLen);
}

int zqc_conn_check_token(zqc_conn_t* conn, const uint8_t* token, size_t len) {
  if (len > ZQC_MAX_TOKEN_LEN) {
    ZQC_LOG_ERR(&conn->log, "|%ud exceed ZQC_MAX_TOKEN_LEN|", uint64_t(len));
    return ZQC_ERR;
  }
  if (len == 0) {
    ZQC_LOG_DBG(&conn->log, "|token empty|");
    return ZQC_ERR;
  }
  bool v6 = token[0] & 0x80;
  // The first byte fixes the length and anything else is refused. The reads below, including the
  // expiry at body - 4, therefore stay inside the token.
  size_t body = v6 ? 21 : 9;
  if (len != body + kTokenTagLen) {
    ZQC_LOG_ERR(&conn->log, "|token_len error|token_len:%ui|", uint64_t(len));
    return ZQC_ERR;
  }
  uint8_t tag[kTokenTagLen];
  // The tag is checked before the address and the expiry are looked at, so those are compared only
  // in a token made with this engine's key.
  if (!TokenTag(conn->engine, token, body, tag) ||
      !EqualCt(tag, token + body, kTokenTagLen))
    return ZQC_ERR;
  const auto* sa = reinterpret_cast<const sockaddr*>(conn->peer_addr);
  if (v6) {
    // The family must match as well; otherwise the bytes of an IPv4 address would be read as part
    // of an IPv6 one.
    if (sa->sa_family != AF_INET6 ||
        memcmp(token + 1, &reinterpret_cast<const sockaddr_in6*>(conn->peer_addr)->sin6_addr,
               16) != 0) {
      ZQC_LOG_DBG(&conn->log, "|ipv6 not match|");
      return ZQC_ERR;
    }
  } else {
    if (sa->sa_family != AF_INET ||
        memcmp(token + 1, &reinterpret_cast<const sockaddr_in*>(conn->peer_addr)->sin_addr, 4) !=
            0) {
      char t[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, token + 1, t, sizeof(t));
      ZQC_LOG_DBG(&conn->log, "|ipv4 not match|token_addr:%s|", t);
      return ZQC_ERR;
    }
  }
  // The expiry is the last four bytes of the body: offset 17 for IPv6 and 5 for IPv4.
  uint32_t expire = zqc_get_u32(token + body - 4);
  uint64_t now = zqc_realtime_now() / 1000000;
  // A token is still good in the very second it expires.
  if (expire < now) {
    ZQC_LOG_DBG(&conn->log, "|token_expire|expire:%ud|now:%ui|", uint64_t(expire), now);
    return ZQC_ERR;
  }
  // The token is accepted, but the client should get a newer one, which
  // zqc_conn_handshake_complete writes. Used four days after issue, a token has 259200 seconds
  // left and is renewed; after one day it has 518400 left and is not.
  if (expire - now <= kTokenRenewS) {
    conn->conn_flag |= ZQC_CONN_FLAG_UPDATE_NEW_TOKEN;
    ZQC_LOG_DBG(&conn->log, "|new token|expire:%ud|now:%ui|delta:%ud|", uint64_t(expire), now,
                uint64_t(expire - now));
  }
  ZQC_LOG_DBG(&conn->log, "|pass|");
  return 0;
}

// ---------------------------------------------------------------------------
// Client and server connections.

namespace {

zqc_conn_t* ClientCreateConnection(zqc_engine_t* engine, const zqc_cid_t* dcid,
                                   const zqc_cid_t* scid, const zqc_conn_settings_t* settings,
                                   const char* server_host, int no_crypto_flag,
                                   const zqc_tls_conn_config_t* cfg, const char* alpn,
                                   void* user_data) {
  zqc_conn_t* conn = zqc_conn_create(engine, dcid, scid, settings, user_data,
                                     ZQC_CONN_TYPE_CLIENT);
  if (!conn) return nullptr;
  // The cid and the version are set before TLS is created, because the Initial keys are derived
  // from both.
  zqc_cid_copy(&conn->original_dcid, dcid);
  conn->version = conn->conn_settings.proto_version == 2 ? ZQC_VERSION_INDEX_DRAFT29
                                                         : ZQC_VERSION_INDEX_V1;
  zqc_conn_sync_packet_view(conn);
  // Runs in this order and stops at the first failure: the Initial crypto stream, then TLS, then
  // the application's callbacks. The application has not been told of the connection yet, so
  // destroying it sends no close notification.
  if (!zqc_create_crypto_stream(&conn->stream_conn, ZQC_ENC_LEV_INIT, conn) ||
      zqc_client_create_tls(conn, cfg, server_host, no_crypto_flag, alpn) != 0 ||
      zqc_conn_client_on_alpn(conn, alpn, strlen(alpn)) != 0) {
    ZQC_LOG_ERR(&conn->log, "|destroy conn as create failure|conn:%p|%s", conn,
                zqc_conn_addr_str(conn));
    zqc_conn_destroy(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace

const zqc_cid_t* zqc_connect(zqc_engine_t* engine, const zqc_conn_settings_t* settings,
                             const uint8_t* token, uint32_t token_len, const char* server_host,
                             int no_crypto_flag, const zqc_tls_conn_config_t* conn_ssl_config,
                             const struct sockaddr* peer_addr, socklen_t peer_addrlen,
                             const char* alpn, void* user_data) {
  // ALPN gives the length of a protocol name in one byte, so 255 characters is the longest
  // possible.
  if (!engine || !alpn || strlen(alpn) >= 256 || !settings) return nullptr;
  if (!conn_ssl_config) {
    ZQC_LOG_ERR(engine->log, "|zqc_conn_ssl_config is NULL|");
    ZQC_LOG_ERR(engine->log, "|zqc_client_connect error|");
    return nullptr;
  }
  // This limit and the address limit below guard the copies into the connection's arrays further
  // down.
  if (token_len > ZQC_MAX_TOKEN_LEN) {
    ZQC_LOG_ERR(engine->log, "|%ud exceed ZQC_MAX_TOKEN_LEN|", uint64_t(token_len));
    ZQC_LOG_ERR(engine->log, "|zqc_client_connect error|");
    return nullptr;
  }
  if (peer_addrlen > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(engine->log, "|peer addr too large|addr_len:%d|", int(peer_addrlen));
    return nullptr;
  }
  zqc_cid_t dcid, scid;
  // The destination cid is a random placeholder: the server answers with one of its own, while
  // this one stays on record as original_dcid.
  if (zqc_generate_cid(engine, nullptr, &dcid, 0) != 0 ||
      zqc_generate_cid(engine, nullptr, &scid, 0) != 0) {
    ZQC_LOG_ERR(engine->log, "|generate dcid or scid error|");
    ZQC_LOG_ERR(engine->log, "|zqc_client_connect error|");
    return nullptr;
  }
  zqc_conn_t* conn = ClientCreateConnection(engine, &dcid, &scid, settings, server_host,
                                            no_crypto_flag, conn_ssl_config, alpn, user_data);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|create connection error|");
    ZQC_LOG_ERR(engine->log, "|zqc_client_connect error|");
    return nullptr;
  }
  if (token && token_len) memcpy(conn->conn_token, token, token_len);
  conn->conn_token_len = token_len;
  if (peer_addr && peer_addrlen) memcpy(conn->peer_addr, peer_addr, peer_addrlen);
  conn->peer_addrlen = peer_addrlen;
  // Both calls read the peer address, so they come after it is stored.
  zqc_conn_client_init_path_addr(conn);
  zqc_conn_sync_packet_view(conn);
  ZQC_LOG_DBG(&conn->log, "|zqc_connect|");

  // Called when the connection is fully set up, since the application may use it at once. A
  // refusal destroys it before the flag below is set, so no close notification follows.
  if (conn->app_proto_cbs.conn_cbs.create_notify) {
    if (conn->app_proto_cbs.conn_cbs.create_notify(conn, &conn->scid_set.current, user_data,
                                                   nullptr) != 0) {
      ZQC_LOG_ERR(&conn->log, "|destroy conn as create_notify return failure|conn:%p|%s", conn,
                  zqc_conn_addr_str(conn));
      zqc_conn_destroy(conn);
      return nullptr;
    }
  }
  conn->conn_flag |= ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  if (zqc_engine_push_active(engine, conn) != 0) {
    zqc_conn_destroy(conn);
    return nullptr;
  }
  // The main logic may destroy the connection, so its cid is copied first and the connection is
  // looked up again afterwards. Null is returned when it is gone. The pointer returned lies inside
  // the connection and is valid only as long as that is.
  zqc_cid_t handle = conn->scid_set.current;
  zqc_engine_main_logic_internal(engine);
  conn = zqc_engine_find_conn_by_scid(engine, &handle);
  return conn ? &conn->scid_set.current : nullptr;
}

namespace {

zqc_conn_t* ServerCreate(zqc_engine_t* engine, const struct sockaddr* local_addr,
                         socklen_t local_addrlen, const struct sockaddr* peer_addr,
                         socklen_t peer_addrlen, const zqc_cid_t* dcid, const zqc_cid_t* scid,
                         const zqc_cid_t* retry_odcid, const zqc_conn_settings_t* settings,
                         void* user_data) {
  zqc_cid_t new_scid;
  // The cid the client picked can serve as the server's own when it has the configured length;
  // then one table entry is enough. Otherwise a new one is generated.
  if (engine->config->always_new_cid || dcid->cid_len != engine->config->cid_len) {
    if (zqc_generate_cid(engine, nullptr, &new_scid, 0) != 0) {
      ZQC_LOG_ERR(engine->log, "|fail to generate_cid|");
      return nullptr;
    }
  } else {
    new_scid = *dcid;
    new_scid.seq_num = 0;
  }
  zqc_gen_reset_token(&new_scid, new_scid.sr_token, ZQC_RESET_TOKEN_LEN,
                      engine->config->reset_token_key, engine->config->reset_token_key_len);
  zqc_conn_settings_t s = settings ? *settings : zqc_server_get_conn_settings();
  // The roles swap here: the client's source cid becomes this side's destination cid.
  zqc_conn_t* conn = zqc_conn_create(engine, scid, &new_scid, &s, user_data,
                                     ZQC_CONN_TYPE_SERVER);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|fail to create connection|");
    return nullptr;
  }
  zqc_cid_copy(&conn->original_dcid, dcid);
  if (retry_odcid) {
    // After a Retry the client's first destination cid is the original one
    // and the cid it uses now came from the Retry (RFC 9000 §7.3).
    // The Initial keys still come from the cid of this Initial.
    zqc_cid_copy(&conn->retry_scid, dcid);
    zqc_cid_copy(&conn->retry_odcid, retry_odcid);
    conn->retry_scid_present = 1;
    // The client returned from a Retry, so its address counts as validated. Completion then writes
    // a new token only if the old one is due for renewal.
    conn->conn_flag |= ZQC_CONN_FLAG_TOKEN_OK;
  }
  // Until the client has seen the server's cid it keeps sending to the one it chose, so that cid
  // must lead to this connection too. RemoveCidsFromEngine removes the entry by way of
  // original_dcid.
  if (!zqc_cid_is_equal(dcid, &conn->scid_set.current)) {
    if (zqc_insert_conns_hash(engine->conns_hash, conn, dcid->cid_buf, dcid->cid_len) != 0) {
      zqc_conn_destroy(conn);
      return nullptr;
    }
    ZQC_LOG_DBG(&conn->log, "|hash odcid conn|odcid:%s|conn:%p|", zqc_dcid_str(dcid), conn);
  }
  // Both lengths are checked before the copies below, which write into arrays of fixed size.
  if (local_addrlen > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(&conn->log, "|local addr too large|addr_len:%d|", int(local_addrlen));
    zqc_conn_destroy(conn);
    return nullptr;
  }
  if (peer_addrlen > ZQC_MAX_ADDR_LEN) {
    ZQC_LOG_ERR(&conn->log, "|peer addr too large|addr_len:%d|", int(peer_addrlen));
    zqc_conn_destroy(conn);
    return nullptr;
  }
  memcpy(conn->local_addr, local_addr, local_addrlen);
  conn->local_addrlen = local_addrlen;
  memcpy(conn->peer_addr, peer_addr, peer_addrlen);
  conn->peer_addrlen = peer_addrlen;
  zqc_conn_sync_packet_view(conn);
  // Creating TLS encodes the transport parameters, so the original and Retry cids had to be stored
  // first.
  if (zqc_conn_create_server_tls(conn) != 0 ||
      zqc_conn_server_init_path_addr(conn, 0, local_addr, local_addrlen, peer_addr,
                                     peer_addrlen) != 0) {
    zqc_conn_destroy(conn);
    return nullptr;
  }
  ZQC_LOG_DBG(&conn->log, "|server accept new conn|");
  if (conn->transport_cbs.server_accept) {
    if (conn->transport_cbs.server_accept(engine, conn, &conn->scid_set.current, user_data) < 0) {
      ZQC_LOG_ERR(&conn->log, "|server_accept callback return error|");
      zqc_conn_set_error(conn, ZQC_TRA_CONNECTION_REFUSED, nullptr);
      zqc_conn_destroy(conn);
      return nullptr;
    }
    // Set before any ALPN is known. If the connection ends before that, zqc_conn_destroy uses
    // server_reject to tell the application.
    conn->conn_flag |= ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  }
  return conn;
}

}  // namespace

zqc_conn_t* zqc_conn_server_create(zqc_engine_t* engine, const struct sockaddr* local_addr,
                                   socklen_t local_addrlen, const struct sockaddr* peer_addr,
                                   socklen_t peer_addrlen, const zqc_cid_t* dcid,
                                   const zqc_cid_t* scid, const zqc_conn_settings_t* settings,
                                   void* user_data) {
  // A null original cid means that no Retry took place.
  return ServerCreate(engine, local_addr, local_addrlen, peer_addr, peer_addrlen, dcid, scid,
                      nullptr, settings, user_data);
}

zqc_conn_t* zqc_conn_server_create_retried(zqc_engine_t* engine, const struct sockaddr* local_addr,
                                           socklen_t local_addrlen,
                                           const struct sockaddr* peer_addr,
                                           socklen_t peer_addrlen, const zqc_cid_t* dcid,
                                           const zqc_cid_t* scid, const zqc_cid_t* odcid,
                                           const zqc_conn_settings_t* settings, void* user_data) {
  return ServerCreate(engine, local_addr, local_addrlen, peer_addr, peer_addrlen, dcid, scid,
                      odcid, settings, user_data);
}

// ---------------------------------------------------------------------------
// Closing.

int zqc_conn_immediate_close(zqc_conn_t* conn) {
  // From draining onwards no packet may be sent, so the call succeeds without doing anything.
  if (conn->conn_state >= ZQC_CONN_STATE_DRAINING) return ZQC_OK;
  if (conn->conn_type == ZQC_CONN_TYPE_SERVER && !(conn->conn_flag & ZQC_CONN_FLAG_INIT_RECVD)) {
    conn->conn_state = ZQC_CONN_STATE_CLOSED;
    ZQC_LOG_DBG(&conn->log, "|%s |server cannot send CONNECTION_CLOSE before initial pkt received|",
                zqc_conn_addr_str(conn));
    return ZQC_OK;
  }
  // The first call drops queued packets and enters the closing state. Later calls in that state
  // skip this and only write another CONNECTION_CLOSE, until the limit below is reached.
  if (conn->conn_state != ZQC_CONN_STATE_CLOSING) zqc_conn_closing(conn);
  if (conn->conn_close_count >= ZQC_CONN_MAX_CONN_CLOSE) return ZQC_OK;
  zqc_pw_conn_t pw = zqc_conn_writer(conn);
  // QUIC has separate CONNECTION_CLOSE frame types for transport and application errors; the last
  // argument picks one from the code.
  int r = zqc_write_conn_close_to_packet(&pw, conn->conn_err, zqc_close_code_is_app(conn->conn_err));
  if (r < 0) {
    ZQC_LOG_ERR(&conn->log, "|zqc_write_conn_close_to_packet error|ret:%d|", r);
    return r;
  }
  // Counted only after the frame was written, so a failed attempt does not use up the limit.
  conn->conn_close_count++;
  conn->conn_close_send_time = zqc_monotonic_now();
  ZQC_LOG_DBG(&conn->log, "|gen_conn_close|state:%s|", zqc_conn_state_name(conn->conn_state));
  return ZQC_OK;
}

int zqc_conn_close(zqc_engine_t* engine, const zqc_cid_t* cid) {
  zqc_conn_t* conn = zqc_engine_find_conn_by_scid(engine, cid);
  if (!conn) {
    ZQC_LOG_ERR(engine->log, "|can not find connection|cid:%s", zqc_scid_str(cid));
    return ZQC_ECONN_NFOUND;
  }
  char flags[1025];
  ZQC_LOG_INF(&conn->log, "|conn:%p|state:%s|flag:%s|", conn,
              zqc_conn_state_name(conn->conn_state),
              zqc_conn_flag_2_str(conn->conn_flag, flags, sizeof(flags)));
  // The first reason stays, so a close by the application does not hide an earlier error message.
  if (!conn->conn_close_msg) conn->conn_close_msg = "local close";
  if (conn->conn_state > ZQC_CONN_STATE_CLOSING) return ZQC_OK;
  int ret = ZQC_OK;
  zqc_send_queue_t* q = conn->conn_send_queue;
  // Lingering is worth it only while data is unsent or unacknowledged; otherwise the close is
  // immediate. The wait is the configured time or, when that is 0, three PTOs: 300 ms for a PTO of
  // 100 ms. LingerCloseTimeout then closes the connection.
  if (conn->conn_settings.linger_on &&
      (zqc_send_queue_get_unsent_packets_num(q) || q->unacked_cnt)) {
    conn->conn_flag |= ZQC_CONN_FLAG_LINGER_CLOSING;
    uint64_t now = zqc_monotonic_now();
    uint64_t t = conn->conn_settings.linger_timeout ? conn->conn_settings.linger_timeout
                                                    : 3 * zqc_conn_get_max_pto(conn);
    zqc_timer_set(&conn->conn_timer_manager, ZQC_TIMER_LINGER_CLOSE, now + t, now);
  } else {
    ret = zqc_conn_immediate_close(conn);
    if (ret != 0) ZQC_LOG_ERR(&conn->log, "|zqc_conn_immediate_close error|ret:%d|", ret);
  }
  // Makes the connection active and wakes the engine, so that the close just written, or the data
  // being lingered for, does not wait for some other event.
  zqc_engine_push_active(engine, conn);
  zqc_engine_wakeup_once(engine);
  return ret;
}
