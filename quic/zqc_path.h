// Paths of a connection. Every connection has at least its first path (id 0),
// created with the connection; further paths come with the multipath
// extension. A path owns its send control (RTT, loss detection, congestion
// control, pacing, the path timers), its packet-number and receive records,
// its connection ids and addresses, and four send buffers that the
// scheduler fills and the send passes drain.
#ifndef VELA_QUIC_ZQC_PATH_H_
#define VELA_QUIC_ZQC_PATH_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/zqc_cid.h"
#include "quic/zqc_packet.h"
#include "quic/zqc_recv_record.h"
#include "quic/zqc_send_ctl.h"
#include "quic/zqc_util.h"

struct zqc_conn_t;
struct zqc_path_t;

inline constexpr size_t ZQC_MAX_PATHS = 8;
inline constexpr size_t ZQC_MAX_ADDR_LEN = 28;

// Path-specific results.
enum : int {
  ZQC_EMP_NOT_SUPPORTED = -650,   // multipath not in use on the connection
  ZQC_EMP_NO_AVAIL_CID = -651,    // no spare cid for a new path
  ZQC_EMP_CREATE_PATH = -652,     // path creation failed
  ZQC_EMP_PATH_NOT_FOUND = -653,
  ZQC_EMP_PATH_STATE = -654,      // path in a state the operation refuses
  ZQC_EMP_LAST_ACTIVE = -656,     // would abandon or freeze the only active path
};

enum zqc_path_state_t : uint32_t {
  ZQC_PATH_STATE_INIT = 0,
  ZQC_PATH_STATE_VALIDATING = 1,
  ZQC_PATH_STATE_ACTIVE = 2,
  ZQC_PATH_STATE_CLOSING = 3,
  ZQC_PATH_STATE_CLOSED = 4,
};

// Application status of a path.
enum zqc_app_path_status_t : uint32_t {
  ZQC_APP_PATH_STATUS_NONE = 0,
  ZQC_APP_PATH_STATUS_STANDBY = 1,
  ZQC_APP_PATH_STATUS_AVAILABLE = 2,
  ZQC_APP_PATH_STATUS_FROZEN = 3,
};

// Indexes of a path's send buffers.
enum zqc_send_type_t : uint32_t {
  ZQC_SEND_TYPE_NORMAL = 0,
  ZQC_SEND_TYPE_HIGH_PRI = 1,
  ZQC_SEND_TYPE_LOST = 2,
  ZQC_SEND_TYPE_PTO_PROBE = 3,
  ZQC_SEND_TYPE_N = 4,
};

// Thresholds of the path quality classes used by the minrtt scheduler.
struct zqc_scheduler_params_t {
  uint64_t bw_Bps_thr;        // fair bandwidth, bytes/s
  double loss_percent_thr_high;  // bad loss, %
  double loss_percent_thr_low;   // fair loss, %
  uint32_t pto_cnt_thr;       // bad PTO count
  uint64_t rtt_us_thr_high;   // bad smoothed RTT, µs
  uint64_t rtt_us_thr_low;    // fair smoothed-RTT cap, µs
};
void zqc_scheduler_params_defaults(zqc_scheduler_params_t* p);
// Fills the zero fields from the defaults.
void zqc_scheduler_params_fill(zqc_scheduler_params_t* p);

// Path scheduler (five slots).
struct zqc_path_scheduler_ops_t {
  size_t (*size)();
  void (*init)(void* state, const zqc_logger_t* log, const zqc_scheduler_params_t* params);
  zqc_path_t* (*get_path)(void* state, zqc_conn_t* conn, zqc_packet_out_t* po,
                          int check_cwnd, int reinject, bool* cwnd_blocked);
  void (*path_has_room)(void* state, zqc_path_t* path, uint64_t a, uint64_t b);
  void (*pass_phase)(void* state, zqc_conn_t* conn, uint32_t phase, uint64_t a);
};

// Reinjection control (five slots).
struct zqc_reinject_ops_t {
  size_t (*size)();
  void (*init)(void* state, zqc_conn_t* conn);
  void (*reserved0)(void* state);
  void (*reserved1)(void* state);
  bool (*can_reinject)(void* state, zqc_packet_out_t* po, uint32_t mode);
};

struct zqc_path_stats_t {
  uint64_t status_changes;
  uint64_t standby_probes;
  uint64_t pkt_send_count;
  uint64_t pkt_recv_count;
  uint64_t bytes_sent;
  uint64_t bytes_recv;
  uint64_t challenges_sent;
};

struct zqc_path_t {
  zqc_list_head_t path_list;  // on the connection's path list
  uint64_t path_id;
  zqc_cid_t path_scid;
  zqc_cid_t path_dcid;

  uint8_t peer_addr[ZQC_MAX_ADDR_LEN];
  socklen_t peer_addrlen;
  uint8_t local_addr[ZQC_MAX_ADDR_LEN];
  socklen_t local_addrlen;
  // NAT rebinding: the pending peer address being checked, and whether a
  // datagram from it arrived again (engine and frame processing).
  uint8_t rebinding_addr[ZQC_MAX_ADDR_LEN];
  socklen_t rebinding_addrlen;
  uint8_t rebinding_valid;
  uint8_t rebinding_challenge[8];
  uint8_t socket_failed;  // write_socket reported the path's socket broken

  uint64_t curr_pkt_out_size;  // packet size in use
  uint64_t path_max_pkt_out_size;  // path-MTU discovery bound

  uint32_t path_state;  // zqc_path_state_t
  uint8_t path_challenge_data[8];
  uint32_t app_path_status_pending;  // bit 0: apply with a frame, bit 1: without
  uint32_t app_path_status;
  uint32_t next_app_path_status;
  uint64_t app_path_status_send_seq;
  uint64_t app_path_status_recv_seq;
  uint64_t last_app_path_status_changed_time;

  zqc_send_ctl_t* path_send_ctl;
  zqc_pn_ctl_t* path_pn_ctl;
  // Pending-ACK bits of this path (bit 3 + packet number space).
  uint32_t path_flag;
  // What send control needs of its connection, per path.
  zqc_send_ctl_conn_t send_ctl_conn;

  zqc_list_head_t path_schedule_buf[ZQC_SEND_TYPE_N];
  uint32_t path_schedule_bytes;
  zqc_list_head_t path_reinj_tmp_buf;

  zqc_conn_t* parent_conn;
  uint64_t path_create_time;
  zqc_path_stats_t stats;
  uint64_t largest_acked_pmtud_probe;  // largest acknowledged PMTU probe size
};

// ---- creation and destruction (connection code) ----
// A new path on the connection's list with its send control and records,
// taking the given cids (or spare ones of the connection's sets). Fails
// after 8 creations over the life of the connection. Null on failure.
zqc_path_t* zqc_path_create(zqc_conn_t* conn, const zqc_cid_t* scid, const zqc_cid_t* dcid);
// Copies the connection's addresses; the first path becomes active.
// Other paths need the multipath code (validation by PATH_CHALLENGE).
int zqc_path_init(zqc_path_t* path);
// Frees the path (its send control, records and buffered packets); the
// caller unlinks it.
void zqc_path_destroy(zqc_path_t* path);

// Empties the path list and creates the first path from the connection's
// current cids. 0 or -652.
int zqc_conn_init_paths_list(zqc_conn_t* conn);
void zqc_conn_destroy_paths_list(zqc_conn_t* conn);
// Copies the connection's peer and local addresses into the first path.
void zqc_conn_client_init_path_addr(zqc_conn_t* conn);
// Sets the addresses of a path learnt from a received packet. 0, -653
// (unknown path), -654 (not validating) or -600 (address too long).
int zqc_conn_server_init_path_addr(zqc_conn_t* conn, uint64_t path_id,
                                   const struct sockaddr* local, socklen_t local_len,
                                   const struct sockaddr* peer, socklen_t peer_len);

// Moves between states, keeping the connection's active-path count.
void zqc_path_set_state(zqc_conn_t* conn, zqc_path_t* path, uint32_t state);

// ---- look-ups ----
zqc_path_t* zqc_conn_find_path_by_path_id(zqc_conn_t* conn, uint64_t path_id);
zqc_path_t* zqc_conn_find_path_by_dcid_seq(zqc_conn_t* conn, uint64_t seq);
// By source cid; a cid equal to the original destination cid gives the
// first path.
zqc_path_t* zqc_conn_find_path_by_scid(zqc_conn_t* conn, const zqc_cid_t* scid);
zqc_path_t* zqc_conn_find_path_by_dcid(zqc_conn_t* conn, const zqc_cid_t* dcid);
bool zqc_conn_peer_addr_has_path(zqc_conn_t* conn, const struct sockaddr* peer,
                                 socklen_t peer_len);
bool zqc_path_is_initial_path(const zqc_path_t* path);
// The connection's idle timeout (ms) as it applies to paths.
uint64_t zqc_path_get_idle_timeout(const zqc_path_t* path);
// True when the window cannot take one more full packet after the bytes in
// flight and those already scheduled.
bool zqc_path_cwnd_full(const zqc_path_t* path);

// ---- send buffers ----
void zqc_path_send_buffer_append(zqc_path_t* path, zqc_packet_out_t* po, uint32_t idx);
void zqc_path_send_buffer_remove(zqc_path_t* path, zqc_packet_out_t* po);
// Every packet of a buffer goes back to the send queue: to `list` when
// given, else by its flags (0x10 PTO probe list, 0x40 lost list, send list).
void zqc_path_send_buffer_clear(zqc_conn_t* conn, zqc_path_t* path, zqc_list_head_t* list,
                                uint32_t idx);
void zqc_path_send_buffers_clear_all(zqc_conn_t* conn, zqc_path_t* path);

#endif  // VELA_QUIC_ZQC_PATH_H_
