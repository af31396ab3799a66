// Path schedulers: the two built-in tables (minrtt and rap) that choose the
// path a packet is sent on, the congestion-window gate they share, and the
// path quality classes the minrtt scheduler ranks paths by.
//
// Candidates of both schedulers are the active paths whose status is not
// frozen, in creation order. A path wins over an earlier one of the same
// rank only with a strictly smaller smoothed RTT.
#ifndef VELA_QUIC_ZQC_SCHEDULER_H_
#define VELA_QUIC_ZQC_SCHEDULER_H_

#include <cstdint>

#include "quic/zqc_path.h"

// Path quality classes: good 0, fair 2, bad 4; plus 1 when the path's status
// is not available.
enum zqc_path_perf_class_t : int {
  ZQC_PATH_CLASS_AVAILABLE_HIGH = 0,
  ZQC_PATH_CLASS_STANDBY_HIGH = 1,
  ZQC_PATH_CLASS_AVAILABLE_MID = 2,
  ZQC_PATH_CLASS_STANDBY_MID = 3,
  ZQC_PATH_CLASS_AVAILABLE_LOW = 4,
  ZQC_PATH_CLASS_STANDBY_LOW = 5,
  ZQC_PATH_CLASS_N = 6,
};

// The path's class from its smoothed RTT (against the smallest over the
// connection's active paths), bandwidth estimate, loss percentage and PTO
// count, compared with the connection's scheduler parameters.
int zqc_path_get_perf_class(zqc_path_t* path);

// True without check_cwnd; otherwise whether the path's window takes the
// packet with the path's scheduled bytes counted as in flight.
bool zqc_scheduler_check_path_can_send(zqc_path_t* path, const zqc_packet_out_t* po,
                                       bool check_cwnd);

// Slot 2 of the built-in tables. With reinject the packet's own path is
// never returned by minrtt, and by rap only when no other path can take it
// and the packet is not a QoS-7 datagram (flag 0x10000). cwnd_blocked (may
// be null) ends as true only when candidates existed and every checked one
// was refused by its window.
zqc_path_t* zqc_minrtt_scheduler_get_path(void* state, zqc_conn_t* conn, zqc_packet_out_t* po,
                                          int check_cwnd, int reinject, bool* cwnd_blocked);
zqc_path_t* zqc_rap_scheduler_get_path(void* state, zqc_conn_t* conn, zqc_packet_out_t* po,
                                       int check_cwnd, int reinject, bool* cwnd_blocked);

extern const zqc_path_scheduler_ops_t zqc_minrtt_scheduler_cb;
extern const zqc_path_scheduler_ops_t zqc_rap_scheduler_cb;

// Connection creation: the scheduler table (minrtt when none with an init
// is set) and the states of the scheduler and reinjection tables, taken from
// the connection's pool and initialised. 0 or -603.
int zqc_conn_init_scheduler(zqc_conn_t* conn);
// get_path of the connection's table (minrtt when the table has none).
zqc_path_t* zqc_conn_scheduler_get_path(zqc_conn_t* conn, zqc_packet_out_t* po, bool check_cwnd,
                                        bool reinject, bool* cwnd_blocked);

#endif  // VELA_QUIC_ZQC_SCHEDULER_H_
