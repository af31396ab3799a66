// Congestion control: the controller table, tuning record, delivery-rate
// sampler and the three built-in controllers (CUBIC, NewReno, BBR v1).
//
// A controller is a zqc_cc_ops_t plus a state block of `size` bytes that
// the send control allocates. Rate-based controllers (init_sampled set) get
// on_ack_sampled with a zqc_rate_sample_t; the others get on_ack per packet.
// Byte counts are QUIC packet bytes; growth is counted in units of
// ZQC_CC_MSS. Times are microseconds of the library clock.
#ifndef VELA_QUIC_ZQC_CC_H_
#define VELA_QUIC_ZQC_CC_H_

#include <cstddef>
#include <cstdint>

#include "quic/zqc_packet.h"

inline constexpr uint32_t ZQC_CC_MSS = 1436;
// Initial window of RFC 9002 §7.2 (10 packets); the 32-packet window is
// available through zqc_cc_settings_t (customize_on, init_cwnd = 32).
inline constexpr uint32_t ZQC_CC_INIT_CWND_PACKETS = 10;
inline constexpr uint32_t ZQC_CC_MIN_CWND = 4 * ZQC_CC_MSS;

// What a controller may ask of its path's send control.
struct zqc_cc_env_t {
  void* user_data;
  uint32_t (*bytes_in_flight)(void* user_data);
  bool (*is_cwnd_limited)(void* user_data);
  uint64_t (*delivered)(void* user_data);
  uint64_t (*srtt)(void* user_data);
  // Marks the path application-limited (BBR PROBE_RTT).
  void (*set_app_limited)(void* user_data, uint64_t mark);
  const zqc_logger_t* log;
};

struct zqc_cc_settings_t {
  uint32_t customize_on;
  uint32_t init_cwnd;     // packets
  uint32_t min_cwnd;      // packets
  uint32_t expect_bw;     // bytes/s
  uint32_t max_expect_bw; // bytes/s
};

struct zqc_rate_sample_t {
  uint64_t now;
  uint64_t prior_delivered;
  uint64_t interval;
  uint32_t delivered;
  uint32_t acked;
  uint32_t bytes_inflight;
  uint32_t prior_inflight;
  uint64_t rtt;
  uint32_t is_app_limited;
  uint32_t loss;
  uint64_t total_delivered;
  uint64_t srtt;
  uint64_t prior_time;
  uint64_t ack_elapse;
  uint64_t send_elapse;
  uint32_t delivery_rate;
  uint64_t ack_time;
  uint64_t po_sent_time;
  uint32_t prior_lost;
  uint64_t tx_in_flight;
  uint32_t lost_pkts;
};

struct zqc_bbr_info_ops_t {
  uint32_t (*mode)(const void* state);
  uint64_t (*min_rtt)(const void* state);
  uint32_t (*idle_restart)(const void* state);
  uint32_t (*full_bw_reached)(const void* state);
  uint32_t (*recovery_mode)(const void* state);
  uint64_t (*recovery_start_time)(const void* state);
  uint32_t (*packet_conservation)(const void* state);
  uint32_t (*round_start)(const void* state);
  float (*pacing_gain)(const void* state);
  float (*cwnd_gain)(const void* state);
};

struct zqc_cc_ops_t {
  size_t size;
  void (*init)(void* state, const zqc_cc_env_t* env, zqc_cc_settings_t settings);
  void (*on_lost)(void* state, uint64_t lost_sent_time, uint64_t now);
  void (*on_ack)(void* state, const zqc_packet_out_t* po, uint64_t now);
  uint32_t (*get_cwnd)(void* state);
  void (*reset_cwnd)(void* state);
  bool (*in_slow_start)(void* state);
  bool (*in_recovery)(void* state);
  void (*restart_from_idle)(void* state, uint64_t arg, uint64_t now);
  void (*on_ack_sampled)(void* state, zqc_rate_sample_t* rs);
  void (*init_sampled)(void* state, const zqc_cc_env_t* env, zqc_rate_sample_t* rs,
                       zqc_cc_settings_t settings, uint64_t now);
  uint32_t (*get_pacing_rate)(void* state);
  uint64_t (*get_bandwidth)(void* state);
  const zqc_bbr_info_ops_t* info;
  void* reserved[2];
};

extern const zqc_cc_ops_t zqc_cubic_cb;
extern const zqc_cc_ops_t zqc_reno_cb;
extern const zqc_cc_ops_t zqc_bbr_cb;

// ---------------------------------------------------------------------------
// Delivery-rate sampler (draft-cheng-iccrg-delivery-rate-estimation). The
// send control keeps the counters and passes them in.
struct zqc_sampler_ctl_t {
  uint64_t delivered;
  uint64_t delivered_time;
  uint64_t first_sent_time;
  uint64_t app_limited;     // mark; 0 = not limited
  uint32_t bytes_in_flight;
  uint32_t prior_bytes_in_flight;
  uint32_t lost_count;
  uint64_t latest_rtt;
  uint64_t srtt;
  uint64_t min_rtt;
  uint64_t prior_delivered_at_ack;  // delivered before this acknowledgement
};

void zqc_sampler_on_sent(zqc_sampler_ctl_t* ctl, zqc_packet_out_t* po, uint64_t now);
void zqc_sampler_update(zqc_rate_sample_t* rs, zqc_packet_out_t* po, zqc_sampler_ctl_t* ctl,
                        uint64_t now, const zqc_logger_t* log);
enum : int { ZQC_RATE_SAMPLE_VALID = 0, ZQC_RATE_SAMPLE_NONE = 1, ZQC_RATE_SAMPLE_SHORT = 2 };
int zqc_sampler_generate(zqc_rate_sample_t* rs, zqc_sampler_ctl_t* ctl, uint64_t now,
                         const zqc_logger_t* log);
void zqc_sampler_reset(zqc_rate_sample_t* rs);

#endif  // VELA_QUIC_ZQC_CC_H_
