// Multipath: negotiation at handshake completion, the path lifecycle
// (create, validate by PATH_CHALLENGE/PATH_RESPONSE, status changes,
// abandon, drain, close), the public path operations of the engine and the
// per-path statistics texts.
//
// A path is named on the wire by the sequence number of the cid the peer
// sends to on it (our scid on that path); the peer finds it by the sequence
// number of its dcid. Packets of a path use that path's packet number space
// and its cid sequence number in the AEAD nonce.
#ifndef VELA_QUIC_ZQC_MULTIPATH_H_
#define VELA_QUIC_ZQC_MULTIPATH_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/zqc_path.h"

struct zqc_conn_t;
struct zqc_engine_t;

// Transport error closing a connection that enables multipath with an empty
// cid, from version 5 on (version 4 uses TRANSPORT_PARAMETER_ERROR).
inline constexpr uint64_t ZQC_TRA_MP_PROTOCOL_VIOLATION = 0x1001d76d3ded42f3ull;

// Pending-status bits of a path.
inline constexpr uint32_t ZQC_PATH_STATUS_PENDING_FRAME = 0x1;  // apply with a frame
inline constexpr uint32_t ZQC_PATH_STATUS_PENDING_PEER = 0x2;   // apply without one

// ---- public operations (engine, the connection's cid) ----
// 0 or -608 (unknown connection), -607 (closing), -650 (no multipath),
// -651 (no spare cid), -652 (creation failed). `status` 1 creates a
// standby path, anything else an available one.
int zqc_conn_create_path(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t* path_id,
                         int status);
// The same with the local address the embedder will send the path's
// packets from (null keeps the connection's).
int zqc_conn_create_path_ex(zqc_engine_t* engine, const zqc_cid_t* cid,
                            const struct sockaddr* local, socklen_t local_len,
                            uint64_t* path_id, int status);
// Abandons the path (PATH_ABANDON). -656 for the only active path.
int zqc_conn_close_path(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id);
int zqc_conn_mark_path_standby(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id);
int zqc_conn_mark_path_available(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id);
// -656 when the path is the only active one.
int zqc_conn_mark_path_frozen(zqc_engine_t* engine, const zqc_cid_t* cid, uint64_t path_id);
// 0, -653 (unknown path) or -600 (buffer smaller than the address).
int zqc_conn_get_path_peer_addr(zqc_conn_t* conn, uint64_t path_id, struct sockaddr* addr,
                                socklen_t size, socklen_t* len);
int zqc_conn_get_path_local_addr(zqc_conn_t* conn, uint64_t path_id, struct sockaddr* addr,
                                 socklen_t size, socklen_t* len);

// ---- negotiation (handshake completion) ----
// Multipath is used when both sides enabled it. With an empty cid on either
// side the connection is closed (0x08 under version 4, else
// ZQC_TRA_MP_PROTOCOL_VIOLATION). 0 or the error recorded.
int zqc_conn_enable_multipath(zqc_conn_t* conn);
// The remote version when it lies in 4..6 and equals ours, else 0.
uint32_t zqc_conn_multipath_version_negotiation(zqc_conn_t* conn);
// Whether both an unused scid and an unused dcid exist.
bool zqc_conn_check_unused_cids(zqc_conn_t* conn);
// The engine's readiness step: MP_WAIT_SCID/MP_WAIT_DCID → MP_READY →
// path_ready_notify once spare cids exist.
void zqc_conn_multipath_readiness(zqc_conn_t* conn);

// ---- lifecycle (connection code) ----
// zqc_path_create, the status, then zqc_path_init. Null on failure.
zqc_path_t* zqc_conn_create_path_inner(zqc_conn_t* conn, const zqc_cid_t* scid,
                                       const zqc_cid_t* dcid, uint32_t status);
// A further path: draws the challenge, writes PATH_CHALLENGE (with the
// first status frame of a standby path) and enters validating.
int zqc_path_start_validation(zqc_path_t* path);
// A matching PATH_RESPONSE: validating → active, pending status applied.
void zqc_path_validate(zqc_path_t* path);
// Status 1..3; the same status or one outside does nothing. With
// `send_frame` the status frame is written first (its failure keeps the
// old status and is returned). Frozen takes the path's packets back.
int zqc_set_application_path_status(zqc_path_t* path, uint32_t status, bool send_frame);
// PATH_ABANDON, closing, packets taken back, drain timer at 3 × PTO.
// A closing or closed path is left alone.
int zqc_path_immediate_close(zqc_path_t* path);
// From the drain timer: closed, timers off, path_closed_notify.
void zqc_path_closed(zqc_path_t* path);
// A PING on the path (standby probe).
int zqc_path_standby_probe(zqc_path_t* path);
// Every unacknowledged in-flight packet sent on the path leaves the bytes
// in flight; those with frames to repair are copied to the lost list.
void zqc_path_take_back_unacked(zqc_path_t* path);
// Whether a write failure on `path` must close the connection; otherwise
// the path is abandoned.
bool zqc_conn_should_close(zqc_conn_t* conn, zqc_path_t* path);

// ---- statistics ----
struct zqc_path_info_t {
  uint64_t path_id;
  uint32_t path_state;
  uint32_t app_path_status;
  uint64_t path_bytes_send;
  uint64_t path_bytes_recv;
  uint64_t path_create_time;  // ms since the connection's creation
  uint64_t path_srtt;
  uint32_t pkt_send_cnt;
  uint32_t pkt_recv_cnt;
  uint32_t lost_cnt;
  uint32_t tlp_cnt;
  uint32_t pto_cnt;  // consecutive PTOs now
  uint64_t status_changes;
  uint64_t standby_probes;
};
int zqc_conn_get_path_info(zqc_conn_t* conn, uint64_t path_id, zqc_path_info_t* info);

struct zqc_mp_summary_t {
  float standby_send_ratio, other_send_ratio;
  float standby_recv_ratio, other_recv_ratio;
  // 1 both kinds carried traffic, 2 only standby paths, 3 only the others,
  // 0 multipath off or fewer than two active paths.
  int usage_state;
};
zqc_mp_summary_t zqc_conn_mp_summary(zqc_conn_t* conn);
// The per-path metrics texts (at most 8 paths, while 100 bytes remain).
// Length written.
size_t zqc_path_metrics_print(zqc_conn_t* conn, char* buf, size_t size);
size_t zqc_path_status_print(zqc_conn_t* conn, char* buf, size_t size);

#endif  // VELA_QUIC_ZQC_MULTIPATH_H_
