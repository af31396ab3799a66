// Send control of one path (RFC 9002): RTT estimation, loss detection by
// packet and time thresholds with adaptive thresholds, the probe timeout with
// a configurable backoff base, bytes in flight per packet number space,
// anti-amplification, persistent congestion, and the congestion-window and
// pacing gates. The congestion controller is reached through zqc_cc_ops_t.
//
// The connection supplies what send control needs of it in
// zqc_send_ctl_conn_t (settings, flags and notification hooks).
#ifndef VELA_QUIC_ZQC_SEND_CTL_H_
#define VELA_QUIC_ZQC_SEND_CTL_H_

#include <cstdint>

#include "quic/zqc_cc.h"
#include "quic/zqc_frame.h"
#include "quic/zqc_pacing.h"
#include "quic/zqc_recv_record.h"
#include "quic/zqc_send_queue.h"
#include "quic/zqc_timer.h"

inline constexpr uint64_t ZQC_kInitialRtt = 250000;
inline constexpr uint64_t ZQC_kGranularity = 2000;
inline constexpr uint64_t ZQC_kPacketThreshold = 3;
inline constexpr uint32_t ZQC_kTimeThresholdShift = 3;
inline constexpr double ZQC_PTO_BACKOFF_MAX = 65536;

struct zqc_send_ctl_conn_t {
  bool is_server;
  uint64_t* flags;                      // connection flags (HSK_CONFIRMED, ADDR_VALIDATED, ...)
  uint64_t loss_packet_threshold = 3;   // setting
  double pto_backoff_base = 2.0;        // setting
  uint32_t amplification_factor = 3;    // setting
  uint32_t cwnd_cap = 0;                // setting, 0 = none
  uint32_t spurious_loss_adapt = 0;     // setting
  bool dgram_retransmit = false;        // setting
  bool pacing_on = false;               // setting
  uint32_t packet_size = 1200;
  uint64_t peer_max_ack_delay_ms = 25;
  bool path_validated = true;           // non-initial paths: validated (active or later)
  bool initial_path = true;

  void* user_data = nullptr;
  // Handshake keys exist in both directions (PTO space choice).
  bool (*has_handshake_keys)(void* user_data) = nullptr;
  // Frame bookkeeping of a newly acknowledged packet (streams, HANDSHAKE_DONE, ...).
  void (*on_packet_acked)(void* user_data, zqc_packet_out_t* po) = nullptr;
  void (*dgram_acked)(void* user_data, zqc_packet_out_t* po) = nullptr;
  // 1 asks for a retransmission of the lost datagram packet.
  int (*dgram_lost)(void* user_data, zqc_packet_out_t* po) = nullptr;
  // Multipath: offers a lost in-flight packet for reinjection on another
  // path (true when a copy was made); after a detection that made copies,
  // `reinjected` moves them into their paths' send buffers.
  bool (*reinject_lost)(void* user_data, zqc_packet_out_t* po) = nullptr;
  void (*reinjected)(void* user_data) = nullptr;
  // The connection's state name, for log lines.
  const char* (*state_name)(void* user_data) = nullptr;
};

struct zqc_send_ctl_t {
  zqc_send_ctl_conn_t* conn;
  uint64_t path_id;
  uint64_t largest_acked[ZQC_PNS_N];
  uint64_t largest_acked_sent_time[ZQC_PNS_N];
  uint64_t largest_ack_eliciting_recv[ZQC_PNS_N];
  uint64_t largest_ack_eliciting_recv_time[ZQC_PNS_N];
  uint32_t ack_eliciting_since_ack[ZQC_PNS_N];
  uint64_t loss_time[ZQC_PNS_N];
  uint64_t last_sent_time;
  uint64_t last_ack_eliciting_sent_time[ZQC_PNS_N];
  uint64_t largest_ack_eliciting_sent[ZQC_PNS_N];
  uint64_t srtt, rttvar, min_rtt, latest_rtt, first_rtt_sample_time;
  zqc_timer_manager_t timers;  // path timers (types 0-7)
  const zqc_logger_t* log;
  uint32_t pto_count;
  uint32_t send_count, lost_count, tlp_count, spurious_loss_count, recv_count;
  uint32_t max_bytes_in_flight;
  uint8_t is_cwnd_limited;
  uint32_t ctl_bytes_in_flight;
  uint32_t ack_eliciting_bytes_in_flight[ZQC_PNS_N];
  uint64_t bytes_sent, bytes_recv;
  const zqc_cc_ops_t* cc;
  void* cc_state;
  zqc_cc_env_t cc_env;
  zqc_pacing_t pacer;
  zqc_sampler_ctl_t sampler_ctl;
  zqc_rate_sample_t sampler;
  uint64_t ctl_reordering_packet_threshold;
  uint32_t ctl_reordering_time_threshold_shift;
  uint64_t rtt_sample_count, rtt_sum_ms, rtt_sum_sq_ms;
  // DATAGRAM packets sent, and of them reinjected copies.
  uint32_t dgram_send_count, dgram_reinj_send_count;
  // Loss over windows of 5 srtt: the current window and the last one.
  uint32_t window_send_count, last_window_send_count;
  uint32_t window_loss_count, last_window_loss_count;
  uint64_t window_start;
  // Statistics lines: when each kind was last written, the least gap
  // between two of a kind, and the changes worth a line.
  uint64_t last_info_log, last_rtt_log, last_loss_log, last_bw_log;
  uint64_t stats_interval;        // 100 ms
  uint64_t rtt_change_threshold;  // 50 ms
  uint64_t bw_change_percent;     // 50
  uint64_t lost_at_last_loss_log, sent_at_last_loss_log;
  uint64_t create_time;  // "conn_life" of the statistics lines
};

zqc_send_ctl_t* zqc_send_ctl_create(zqc_send_ctl_conn_t* conn, uint64_t path_id,
                                    const zqc_cc_ops_t* cc, zqc_cc_settings_t settings,
                                    const zqc_logger_t* log, uint64_t now);
void zqc_send_ctl_destroy(zqc_send_ctl_t* ctl);

void zqc_send_ctl_update_rtt(zqc_send_ctl_t* ctl, uint64_t latest_rtt, uint64_t ack_delay,
                             uint64_t now);
uint32_t zqc_send_ctl_cwnd(const zqc_send_ctl_t* ctl);
bool zqc_send_ctl_can_send(zqc_send_ctl_t* ctl, const zqc_packet_out_t* po, uint32_t scheduled);
bool zqc_send_packet_cwnd_allows(zqc_send_ctl_t* ctl, const zqc_packet_out_t* po,
                                 uint32_t scheduled);
bool zqc_send_packet_pacer_allows(zqc_send_ctl_t* ctl, const zqc_packet_out_t* po,
                                  uint32_t scheduled, uint64_t now);

// After the packet went to the socket: in-flight accounting, sampler, timers.
// Also places in-flight packets on the unacked list of their space.
void zqc_send_ctl_on_packet_sent(zqc_send_ctl_t* ctl, zqc_pn_ctl_t* pn_ctl,
                                 zqc_send_queue_t* q, zqc_packet_out_t* po, uint64_t now);
// 0, or -614 for an acknowledgement of a packet never sent.
int zqc_send_ctl_on_ack_received(zqc_send_ctl_t* ctl, zqc_pn_ctl_t* pn_ctl, zqc_send_queue_t* q,
                                 const zqc_ack_info_t* ack, uint64_t now, bool allow_rtt_sample);
// Declares lost packets of a space; returns how many.
uint32_t zqc_send_ctl_detect_lost(zqc_send_ctl_t* ctl, zqc_send_queue_t* q, uint32_t pns,
                                  uint64_t now);
uint64_t zqc_send_ctl_get_pto_time_and_space(zqc_send_ctl_t* ctl, uint64_t now, uint32_t* pns);
uint64_t zqc_send_ctl_get_earliest_loss_time(const zqc_send_ctl_t* ctl, uint32_t* pns);
void zqc_send_ctl_set_loss_detection_timer(zqc_send_ctl_t* ctl, uint64_t now);
void zqc_send_ctl_on_pns_discard(zqc_send_ctl_t* ctl, uint32_t pns, uint64_t now);
void zqc_send_ctl_on_dgram_received(zqc_send_ctl_t* ctl, uint64_t size, uint64_t now);
// True when a server may not send `size` more bytes (RFC 9000 §8.1).
bool zqc_send_ctl_check_anti_amplification(const zqc_send_ctl_t* ctl, uint64_t size);
bool zqc_send_ctl_peer_completed_address_validation(const zqc_send_ctl_t* ctl);
void zqc_send_ctl_increase_inflight(zqc_send_ctl_t* ctl, zqc_packet_out_t* po);
void zqc_send_ctl_decrease_inflight(zqc_send_ctl_t* ctl, zqc_packet_out_t* po);
bool zqc_send_ctl_is_cwnd_limited(zqc_send_ctl_t* ctl);
// Before new application data is written: the path is application-limited
// when its window has room beyond one more full packet and nothing waits to
// be sent (`q`'s send, lost and probe lists, and the path's own buffers);
// then delivery samples taken from here on are marked so. True when limited.
bool zqc_send_ctl_check_app_limited(zqc_send_ctl_t* ctl, const zqc_send_queue_t* q,
                                    bool path_buffers_empty);
// The periodic statistics line of a server's path.
void zqc_send_ctl_info_circle_record(zqc_send_ctl_t* ctl, uint64_t now);
// Bandwidth estimate (bytes/s): the controller's when it has one, else
// cwnd / srtt (an srtt of 0 taken as the initial RTT).
uint64_t zqc_send_ctl_get_bandwidth(const zqc_send_ctl_t* ctl);
// Loss percentage: the larger of the current and the last window's
// retransmissions over sends; 0 before anything was sent.
double zqc_send_ctl_get_loss_percent(const zqc_send_ctl_t* ctl);
// PTO expiry bookkeeping for the connection's LOSS_DETECTION handler: runs
// time-threshold loss detection when a loss time is pending; otherwise
// counts one PTO (the caller sends the probes). Re-arms the timer.
// Returns 1 when probes are due in *pns, 0 otherwise.
int zqc_send_ctl_on_loss_detection_timeout(zqc_send_ctl_t* ctl, zqc_send_queue_t* q,
                                           uint64_t now, uint32_t* pns);

// After a Retry: RTT, acknowledgement and loss state and the counters return
// to their creation values (packet threshold 3), the pacer restarts, and
// every unacknowledged, high-priority, lost and probe packet moves to the
// send list to go out again under the new connection id.
void zqc_send_ctl_reset(zqc_send_ctl_t* ctl, zqc_send_queue_t* q, uint64_t now);

#endif  // VELA_QUIC_ZQC_SEND_CTL_H_
