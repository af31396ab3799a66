// Reinjection: copies of packets already in flight on one path are sent on
// another path so that the copy may arrive first. The connection settings
// hold the reinjection control (zqc_reinject_ops_t) that decides which
// packets are copied; the built-in control copies DATAGRAM and
// CONNECTION_CLOSE packets once, in the pass after each sending pass.
#ifndef VELA_QUIC_ZQC_REINJECT_H_
#define VELA_QUIC_ZQC_REINJECT_H_

#include <cstdint>

#include "quic/zqc_path.h"

enum : int {
  ZQC_EMP_NO_AVAIL_PATH = -655,  // no path can take a reinjected copy
};

// Modes a packet is offered in, and the bits of the reinjection flags that
// ask for them.
enum : uint32_t {
  ZQC_REINJ_UNACK_AFTER_SCHED = 1,   // after each scheduling pass
  ZQC_REINJ_UNACK_BEFORE_SCHED = 2,  // during the pass, before new data; lost packets and probes
  ZQC_REINJ_UNACK_AFTER_SEND = 4,    // after each sending pass
};

// The built-in control: state of 16 bytes (connection and logger).
extern const zqc_reinject_ops_t zqc_default_reinj_ctl_cb;

// Copies `po` onto the path the scheduler picks for it (never its own path
// with minrtt), into that path's reinjection buffer. 0; -655 when no path
// can take the copy (the packet stays in flight); -603 when no packet
// record can be had (the connection records error 603 and closes).
int zqc_conn_try_reinject_packet(zqc_conn_t* conn, zqc_packet_out_t* po);

// Offers every unacknowledged packet to the connection's control with
// `mode` and reinjects those it accepts, then moves each path's copies to
// the head of its send buffer. 0 or -603.
int zqc_conn_reinject_unack_packets(zqc_conn_t* conn, uint32_t mode);

// Whether the connection's control accepts `po` in `mode`.
bool zqc_conn_can_reinject(zqc_conn_t* conn, zqc_packet_out_t* po, uint32_t mode);

// Moves every path's reinjected copies, in order, in front of what waits in
// the path's send buffer.
void zqc_conn_flush_reinjected_packets(zqc_conn_t* conn);

#endif  // VELA_QUIC_ZQC_REINJECT_H_
