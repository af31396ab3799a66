/*
 * Decides how many bytes a sender may have in flight, and for BBR also how fast it sends, through
 * three interchangeable controllers. Each works on an opaque state block whose size is the first
 * entry of its operations table, and its init function must run first because it clears that
 * block. CUBIC and NewReno react to single acknowledged or lost packets. BBR instead consumes rate
 * samples: the sampler stamps a packet as it is sent, folds it in when it is acknowledged, and
 * then generates one sample for the controller. Times are in microseconds, windows in bytes and
 * rates in bytes per second.
 */
#include "quic/zqc_cc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Settings count packets, the result is bytes. A custom value outside ZQC_CC_MIN_CWND to 100
// segments is ignored, not clamped: asking for 200 packets yields the default.
uint32_t initial_window(const zqc_cc_settings_t& s) {
  uint32_t w = ZQC_CC_INIT_CWND_PACKETS * ZQC_CC_MSS;
  if (s.customize_on && s.init_cwnd) {
    // Widened to 64 bits so that a huge packet count cannot wrap around and pass the range check.
    uint64_t c = uint64_t(s.init_cwnd) * ZQC_CC_MSS;
    if (c >= ZQC_CC_MIN_CWND && c <= 100ull * ZQC_CC_MSS) w = uint32_t(c);
  }
  return w;
}

// ---------------------------------------------------------------------------
// CUBIC (RFC 8312 shape, integer arithmetic; C = 0.4, beta = 0.7).
struct Cubic {
  uint32_t min_cwnd;
  // tcp_cwnd is the window a Reno-like flow would have, used as a floor. epoch_start is zero when
  // no growth epoch is running, and min_rtt is zero before the first sample. k is in units of
  // 1/1024 s.
  uint64_t init_cwnd, cwnd, tcp_cwnd, tcp_cwnd_acked, last_max_cwnd, ssthresh, origin_point, k,
      epoch_start, min_rtt, last_congestion_time;
};

void cubic_init(void* st, const zqc_cc_env_t*, zqc_cc_settings_t s) {
  auto* c = static_cast<Cubic*>(st);
  memset(c, 0, sizeof(*c));
  c->init_cwnd = initial_window(s);
  c->min_cwnd = ZQC_CC_MIN_CWND;
  if (s.customize_on && s.min_cwnd) {
    // As with the initial window, an out-of-range floor is ignored; the upper limit here is 16
    // segments.
    uint64_t m = uint64_t(s.min_cwnd) * ZQC_CC_MSS;
    if (m >= ZQC_CC_MIN_CWND && m <= 16ull * ZQC_CC_MSS) c->min_cwnd = uint32_t(m);
  }
  c->cwnd = c->tcp_cwnd = c->last_max_cwnd = c->init_cwnd;
  // High enough to keep the controller in slow start until the first loss sets a real threshold.
  c->ssthresh = 0xffffffff;
}

void cubic_on_ack(void* st, const zqc_packet_out_t* po, uint64_t now) {
  auto* c = static_cast<Cubic*>(st);
  uint64_t sample = now > po->sent_time ? now - po->sent_time : 0;
  if (c->min_rtt == 0 || c->min_rtt > sample) c->min_rtt = sample;
  // Packets sent up to the last reduction still update min_rtt above but do not grow the window,
  // since they say nothing about the reduced one.
  if (po->sent_time <= c->last_congestion_time) return;
  uint64_t size = po->used_size;
  // Slow start adds the acknowledged bytes, which doubles the window each round trip. tcp_cwnd
  // moves along so that the floor is right afterwards.
  if (c->cwnd < c->ssthresh) {
    c->cwnd += size;
    c->tcp_cwnd += size;
    return;
  }
  // The Reno-like estimate gains one segment per tcp_cwnd bytes acknowledged.
  c->tcp_cwnd_acked += size;
  if (c->tcp_cwnd_acked >= c->tcp_cwnd) {
    c->tcp_cwnd += ZQC_CC_MSS;
    c->tcp_cwnd_acked = 0;
  }
  uint64_t t;
  // The first acknowledgement after a reduction opens an epoch and fixes the curve. Below the old
  // maximum, k is the time the cubic takes to climb back to it; otherwise growth starts from the
  // current window with k at zero.
  if (c->epoch_start == 0) {
    c->epoch_start = now;
    // Converts to 1/1024 s, the unit of k: 50000 µs becomes 51.
    t = c->min_rtt * 1024 / 1000000;
    if (c->cwnd < c->last_max_cwnd) {
      // A gap of 30000 bytes gives k = 3826, about 3.7 s until the old maximum is reached again.
      c->k = uint64_t(std::cbrt(double((c->last_max_cwnd - c->cwnd) * 1867503)));
      c->origin_point = c->last_max_cwnd;
    } else {
      c->k = 0;
      c->origin_point = c->cwnd;
    }
  } else {
    t = (now - c->epoch_start + c->min_rtt) * 1024 / 1000000;
  }
  // The distance is taken as an absolute value because the operands are unsigned; the sign returns
  // when target is computed.
  uint64_t d = t > c->k ? t - c->k : c->k - t;
  // 410/1024 is the factor 0.4, and the other 30 bits of the shift undo the cubed 1/1024 s. Two
  // seconds from k, d = 2048 gives 3.2, cut to 3 segments; closer than about 1.36 s the result is
  // 0, which forms the plateau around the old maximum.
  uint64_t delta = ((d * d * d * 410) >> 40) * ZQC_CC_MSS;
  uint64_t target = t < c->k ? (c->origin_point > delta ? c->origin_point - delta : 0)
                             : c->origin_point + delta;
  // One acknowledgement raises the curve's window by at most half the acknowledged size, however
  // far ahead the target is. The Reno-like floor is applied after this cap.
  uint64_t cap = c->cwnd + size / 2;
  uint64_t cwnd = target < cap ? target : cap;
  if (cwnd < c->tcp_cwnd) cwnd = c->tcp_cwnd;
  c->cwnd = cwnd ? cwnd : c->init_cwnd;
}

void cubic_on_lost(void* st, uint64_t sent_time, uint64_t now) {
  auto* c = static_cast<Cubic*>(st);
  // Done even for losses that belong to an earlier event and are ignored by the next check.
  c->tcp_cwnd_acked = 0;
  // One reduction per congestion event: a packet sent before the last reduction was lost under the
  // old window.
  if (sent_time <= c->last_congestion_time) return;
  c->last_congestion_time = now;
  c->epoch_start = 0;
  // If the window had not regained its last maximum, the remembered one is lowered to about 85 %,
  // leaving room for other flows: 100000 becomes 85058.
  c->last_max_cwnd = c->cwnd < c->last_max_cwnd ? (c->cwnd * 1742) >> 11 : c->cwnd;
  // 718/1024 is about 0.7, so 100000 becomes 70117. Setting ssthresh to the new window below ends
  // slow start.
  uint64_t w = (c->cwnd * 718) >> 10;
  c->cwnd = w > c->min_cwnd ? w : c->min_cwnd;
  c->tcp_cwnd = c->ssthresh = c->cwnd;
}

uint32_t cubic_cwnd(void* st) {
  uint64_t w = static_cast<Cubic*>(st)->cwnd;
  return uint32_t(w > UINT32_MAX ? UINT32_MAX : w);
}
// Falls to the minimum window but keeps ssthresh, so slow start runs again up to the old threshold
// if that is higher.
void cubic_reset(void* st) {
  auto* c = static_cast<Cubic*>(st);
  c->epoch_start = 0;
  c->cwnd = c->tcp_cwnd = c->last_max_cwnd = c->min_cwnd;
}
bool cubic_ss(void* st) {
  auto* c = static_cast<Cubic*>(st);
  return c->cwnd < c->ssthresh;
}
// Fills the recovery slot of CUBIC's table; restart_nothing fills the restart slot for CUBIC and
// NewReno, which keep no state that idling would spoil.
bool never(void*) { return false; }
void restart_nothing(void*, uint64_t, uint64_t) {}

// ---------------------------------------------------------------------------
// NewReno.
struct Reno {
  uint32_t cwnd, ssthresh;
  // Zero means not in recovery; otherwise the time of the loss that started it.
  uint64_t recovery_start_time;
  // Points at env_copy inside the same block, so the block must stay at its address after
  // reno_init.
  const zqc_cc_env_t* env;
  zqc_cc_env_t env_copy;
};

void reno_init(void* st, const zqc_cc_env_t* env, zqc_cc_settings_t) {
  auto* r = static_cast<Reno*>(st);
  memset(r, 0, sizeof(*r));
  r->cwnd = 10 * ZQC_CC_MSS;
  r->ssthresh = 0xffffffff;
  // With no environment the copy stays zeroed, its is_cwnd_limited is null, and reno_on_ack then
  // grows the window without asking.
  if (env) r->env_copy = *env;
  r->env = &r->env_copy;
}

void reno_on_lost(void* st, uint64_t sent_time, uint64_t now) {
  auto* r = static_cast<Reno*>(st);
  // Losses of packets sent before the current recovery began belong to the same event and must not
  // halve the window again.
  if (r->recovery_start_time >= sent_time) return;
  r->recovery_start_time = now;
  uint32_t half = r->cwnd / 2;
  r->cwnd = half > 2 * ZQC_CC_MSS ? half : 2 * ZQC_CC_MSS;
  r->ssthresh = r->cwnd;
}

void reno_on_ack(void* st, const zqc_packet_out_t* po, uint64_t) {
  auto* r = static_cast<Reno*>(st);
  // The first acknowledged packet that was sent after recovery began ends it; older ones neither
  // end it nor grow the window.
  if (po->sent_time <= r->recovery_start_time) return;
  r->recovery_start_time = 0;
  // A window the sender does not fill is not grown, since it has not been tested. Recovery has
  // already been cleared by then.
  if (r->env->is_cwnd_limited && !r->env->is_cwnd_limited(r->env->user_data)) return;
  // Slow start adds all acknowledged bytes. After it, growth is about one segment per window: at
  // 10 segments, a 1200-byte packet adds 120.
  if (r->cwnd < r->ssthresh)
    r->cwnd += po->used_size;
  else
    r->cwnd += uint32_t(uint64_t(po->used_size) * ZQC_CC_MSS / r->cwnd);
}

uint32_t reno_cwnd(void* st) { return static_cast<Reno*>(st)->cwnd; }
void reno_reset(void* st) {
  auto* r = static_cast<Reno*>(st);
  r->cwnd = 2 * ZQC_CC_MSS;
  r->recovery_start_time = 0;
}
bool reno_ss(void* st) {
  auto* r = static_cast<Reno*>(st);
  return r->cwnd < r->ssthresh;
}
bool reno_recovery(void* st) { return static_cast<Reno*>(st)->recovery_start_time != 0; }

}  // namespace

// The null entries are the rate-sample hooks, pacing rate, bandwidth and BBR details, which only
// BBR's table fills.
const zqc_cc_ops_t zqc_cubic_cb = {
    sizeof(Cubic), cubic_init, cubic_on_lost, cubic_on_ack, cubic_cwnd, cubic_reset, cubic_ss,
    never, restart_nothing, nullptr, nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}};

const zqc_cc_ops_t zqc_reno_cb = {
    sizeof(Reno), reno_init, reno_on_lost, reno_on_ack, reno_cwnd, reno_reset, reno_ss,
    reno_recovery, restart_nothing, nullptr, nullptr, nullptr, nullptr, nullptr,
    {nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Delivery-rate sampler.
void zqc_sampler_on_sent(zqc_sampler_ctl_t* ctl, zqc_packet_out_t* po, uint64_t now) {
  // With nothing in flight, both interval starts move to now; otherwise idle time would count as
  // sending time and lower the rate. bytes_in_flight must not yet include this packet, because its
  // size is added below.
  if (ctl->bytes_in_flight == 0) {
    ctl->first_sent_time = now;
    ctl->delivered_time = now;
  }
  // Snapshot of the connection's counters at send time. When the packet is acknowledged, the
  // difference to the current counters shows what was delivered and lost meanwhile.
  po->delivered = ctl->delivered;
  po->delivered_time = ctl->delivered_time;
  po->first_sent_time = ctl->first_sent_time;
  po->is_app_limited = ctl->app_limited != 0;
  po->tx_in_flight = uint64_t(ctl->bytes_in_flight) + po->used_size;
  po->lost_at_send = ctl->lost_count;
}

void zqc_sampler_update(zqc_rate_sample_t* rs, zqc_packet_out_t* po, zqc_sampler_ctl_t* ctl,
                        uint64_t now, const zqc_logger_t* log) {
  // Zero marks a packet already counted. The last line of this function sets it, so a second call
  // cannot add its bytes twice.
  if (po->delivered_time == 0) {
    ZQC_LOG_DBG(log, "|packet:%ui already acked|", po->pkt_num);
    return;
  }
  ctl->delivered += po->used_size;
  ctl->delivered_time = now;
  // Of all packets covered by an acknowledgement, the one with the highest delivered count at send
  // time defines the sample, as its snapshot is the most recent.
  if (rs->prior_delivered == 0 || po->delivered > rs->prior_delivered) {
    rs->prior_lost = po->lost_at_send;
    rs->prior_delivered = po->delivered;
    rs->prior_time = po->delivered_time;
    rs->tx_in_flight = po->tx_in_flight;
    rs->is_app_limited = po->is_app_limited;
    rs->send_elapse = po->sent_time > po->first_sent_time ? po->sent_time - po->first_sent_time : 0;
    rs->ack_elapse = now > po->delivered_time ? now - po->delivered_time : 0;
    rs->ack_time = now;
    // The next send interval starts where this packet was sent.
    ctl->first_sent_time = po->sent_time;
  }
  ZQC_LOG_DBG(log,
              "|sampler_update|prior_lost:%ud|tx_in_flight:%ui|prior_delivered:%ui|prior_time:%ui|"
              "is_app_limited:%ud|send_elapse:%ui|ack_elapse:%ui|ctl_first_sent_time:%ui|"
              "lagest_ack_time:%ui|curr_delivered:%ui|",
              uint32_t(rs->prior_lost), rs->tx_in_flight, rs->prior_delivered, rs->prior_time,
              uint32_t(rs->is_app_limited), rs->send_elapse, rs->ack_elapse, ctl->first_sent_time,
              rs->ack_time, ctl->delivered);
  rs->po_sent_time = po->sent_time;
  ZQC_LOG_DBG(log, "|sampler_sent_time_update:%ui|", rs->po_sent_time);
  po->delivered_time = 0;
}

int zqc_sampler_generate(zqc_rate_sample_t* rs, zqc_sampler_ctl_t* ctl, uint64_t now,
                         const zqc_logger_t* log) {
  // No packet was folded in since the reset, so there is nothing to measure.
  if (rs->prior_time == 0) {
    rs->interval = 0;
    ZQC_LOG_WRN(log, "|sampler_prior_time_is_zero!|");
    return ZQC_RATE_SAMPLE_NONE;
  }
  rs->acked = uint32_t(ctl->delivered - ctl->prior_delivered_at_ack);
  // The longer interval is used so that acknowledgements arriving in a burst cannot inflate the
  // rate.
  rs->interval = rs->send_elapse > rs->ack_elapse ? rs->send_elapse : rs->ack_elapse;
  rs->delivered = uint32_t(ctl->delivered - rs->prior_delivered);
  rs->now = now;
  rs->rtt = ctl->latest_rtt;
  rs->srtt = ctl->srtt;
  rs->lost_pkts = ctl->lost_count - rs->prior_lost;
  rs->bytes_inflight = ctl->bytes_in_flight;
  rs->prior_inflight = ctl->prior_bytes_in_flight;
  rs->total_delivered = ctl->delivered;
  // An interval shorter than the smallest round trip is not believable. Zeroing it makes BBR skip
  // its round and bandwidth steps for this sample.
  if (rs->interval < ctl->min_rtt) {
    rs->interval = 0;
    return ZQC_RATE_SAMPLE_SHORT;
  }
  // Multiplied in 64 bits: 60000 bytes over 48000 µs give 1250000 bytes/s.
  rs->delivery_rate = uint32_t(uint64_t(rs->delivered) * 1000000 / rs->interval);
  ZQC_LOG_DBG(log, "|sampler: send_elapse %ui, ack_elapse %ui, delivered %ud|", rs->send_elapse,
              rs->ack_elapse, rs->delivered);
  return ZQC_RATE_SAMPLE_VALID;
}

// Zeroing matters: a zero prior_delivered accepts the next packet as the base, and a zero
// prior_time marks the sample as empty.
void zqc_sampler_reset(zqc_rate_sample_t* rs) { memset(rs, 0, sizeof(*rs)); }

// ---------------------------------------------------------------------------
// BBR v1.
namespace {

enum BbrMode : uint32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };

constexpr float kHighGain = 2.885f;
// The inverse of kHighGain, so DRAIN removes the queue at the pace STARTUP built it.
constexpr float kDrainGain = 0.34662044f;
constexpr float kCwndGainStartup = 4.885f;
constexpr float kCwndGainProbeBw = 2.5f;
// The eight phases average 1: one probes above the estimate, the next drains what that queued, and
// six cruise.
constexpr float kGains[8] = {1.25f, 0.75f, 1, 1, 1, 1, 1, 1};
constexpr float kGainsExpect[8] = {1.1f, 0.9f, 1, 1, 1, 1, 1, 1};
constexpr uint32_t kBwWindowRounds = 10;
// A 2.5 s expiry, shorter than the 3 s of kMinRttExpiry, so a new round-trip minimum is sought
// before the old one is dropped.
constexpr uint64_t kProbeRttMinExpiry = 2500000;
constexpr uint64_t kMinRttExpiry = 3000000;
constexpr uint64_t kProbeRttMaxTime = 100000;
constexpr uint64_t kUnknownRtt = 0x7fffffff;

// In the bandwidth filter t is a round number, not a clock time.
struct MinmaxSample {
  uint64_t t, v;
};

struct Bbr {
  uint32_t mode;
  uint64_t min_rtt, min_rtt_stamp;
  uint32_t min_rtt_expired;
  uint64_t probe_rtt_done_stamp;
  // Best, second and third best bandwidth, in falling value and rising age of round; bw[0] is the
  // current estimate.
  MinmaxSample bw[3];
  uint64_t round_cnt;
  uint32_t round_start;
  // The delivered count that a packet must have seen at send time for its acknowledgement to end
  // the round.
  uint64_t next_round_delivered;
  // prior_cwnd keeps the window from before a recovery or PROBE_RTT so that it can be restored.
  uint64_t cwnd, prior_cwnd, initial_cwnd;
  uint32_t pacing_rate;
  float pacing_gain, cwnd_gain;
  uint64_t cycle_stamp;
  uint32_t cycle_idx;
  uint32_t full_bw_reached, full_bw_cnt;
  uint64_t full_bw;
  uint32_t probe_rtt_round_done;
  // Maxima of two alternating windows; taking the larger keeps the previous window's peak after a
  // switch.
  uint64_t extra_acked[2];
  uint64_t ack_epoch_stamp, ack_epoch_acked;
  uint32_t extra_acked_win_rtts, extra_acked_win_idx;
  uint32_t extra_acked_in_startup, extra_acked_win_len, extra_acked_win_len_startup;
  uint32_t pacing_rate_inited;
  uint32_t idle_restart;
  uint32_t recovery_mode, enter_recovery, exit_recovery;
  uint64_t recovery_start_time;
  uint32_t packet_conservation;
  uint64_t expect_bw;
  uint32_t enable_expect_bw;
  uint64_t max_expect_bw;
  uint32_t enable_max_expect_bw;
  uint64_t probe_rtt_min, probe_rtt_min_stamp;
  zqc_cc_env_t env;
};

// Windowed maximum (Kathleen Nichols' algorithm as in the Linux win_minmax).
uint64_t minmax_get(const Bbr* b) { return b->bw[0].v; }

void minmax_reset(Bbr* b, uint64_t t, uint64_t v) {
  b->bw[0] = b->bw[1] = b->bw[2] = MinmaxSample{t, v};
}

void minmax_running_max(Bbr* b, uint64_t win, uint64_t t, uint64_t v) {
  MinmaxSample val{t, v};
  MinmaxSample* s = b->bw;
  // A new maximum makes the older samples useless, and a gap longer than the window expires all
  // three; both cases start over.
  if (val.v >= s[0].v || val.t - s[2].t > win) {
    minmax_reset(b, t, v);
    return;
  }
  if (val.v >= s[1].v)
    s[2] = s[1] = val;
  else if (val.v >= s[2].v)
    s[2] = val;
  uint64_t dt = val.t - s[0].t;
  // The best sample has aged out, so the runners-up move up. The check repeats once because the
  // second may be too old as well.
  if (dt > win) {
    s[0] = s[1];
    s[1] = s[2];
    s[2] = val;
    if (val.t - s[0].t > win) {
      s[0] = s[1];
      s[1] = s[2];
      s[2] = val;
    }
  } else if (s[1].t == s[0].t && dt > win / 4) {
    // A quarter of the window has passed with no separate runner-up, so a fresh one is taken; with
    // 10 rounds this happens from round 3 on. The third place is renewed likewise after half, from
    // round 6.
    s[2] = s[1] = val;
  } else if (s[2].t == s[1].t && dt > win / 2) {
    s[2] = val;
  }
}

// Bandwidth times minimum round trip, scaled: 1250000 bytes/s and 50000 µs give 62500 bytes, or
// 156250 at gain 2.5. Before any round-trip sample the initial window stands in.
uint64_t bbr_bdp(const Bbr* b, float gain) {
  if (b->min_rtt == kUnknownRtt) return uint64_t(double(b->initial_cwnd) * gain);
  return uint64_t(double(b->min_rtt * minmax_get(b) / 1000000) * gain);
}

uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

const float* gain_table(const Bbr* b) {
  return (b->enable_expect_bw && minmax_get(b) >= b->expect_bw) ? kGainsExpect : kGains;
}

void enter_probe_bw(Bbr* b, uint64_t now) {
  b->mode = PROBE_BW;
  b->cwnd_gain = kCwndGainProbeBw;
  // Maps 0 to 6 onto phases 0 and 2 to 7. Phase 1 drains the queue left by phase 0 and would only
  // lose throughput as a start.
  uint32_t r = uint32_t(random() % 7);
  b->cycle_idx = r == 0 ? 0 : r + 1;  // never phase 1
  b->pacing_gain = gain_table(b)[b->cycle_idx];
  b->cycle_stamp = now;
}

void enter_startup(Bbr* b) {
  b->mode = STARTUP;
  b->pacing_gain = kHighGain;
  b->cwnd_gain = kCwndGainStartup;
}

uint64_t srtt_of(const Bbr* b) { return b->env.srtt ? b->env.srtt(b->env.user_data) : 0; }

void bbr_init_sampled(void* st, const zqc_cc_env_t* env, zqc_rate_sample_t*,
                      zqc_cc_settings_t s, uint64_t now) {
  auto* b = static_cast<Bbr*>(st);
  memset(b, 0, sizeof(*b));
  if (env) b->env = *env;
  uint64_t srtt = srtt_of(b);
  // The smoothed round trip, if there is one, seeds both minima; otherwise the sentinel makes the
  // first real sample win.
  b->min_rtt = b->probe_rtt_min = srtt ? srtt : kUnknownRtt;
  b->min_rtt_stamp = b->probe_rtt_min_stamp = b->ack_epoch_stamp = now;
  b->initial_cwnd = initial_window(s);
  b->cwnd = b->initial_cwnd;
  if (s.customize_on) {
    b->expect_bw = s.expect_bw;
    b->enable_expect_bw = s.expect_bw != 0;
    b->max_expect_bw = s.max_expect_bw;
    b->enable_max_expect_bw = s.max_expect_bw != 0;
  }
  b->extra_acked_win_len = 5;
  b->extra_acked_win_len_startup = 1;
  b->extra_acked_in_startup = 1;
  enter_startup(b);
  if (srtt) {
    // Sends one initial window per round trip, times the startup gain.
    b->pacing_rate = uint32_t(double(b->initial_cwnd * 1000000 / srtt) * kHighGain);
    b->pacing_rate_inited = 1;
  } else {
    // Without a round trip, 1 ms is assumed. pacing_rate_inited stays 0, so bbr_set_pacing_rate
    // replaces this guess once a smoothed value exists.
    b->pacing_rate = uint32_t(double(b->initial_cwnd) * 1000000 / 1000 * kHighGain) ;
  }
}

void bbr_set_pacing_rate(Bbr* b, uint64_t srtt_known) {
  uint64_t srtt = srtt_of(b);
  if (!b->pacing_rate_inited && srtt_known && srtt) {
    b->pacing_rate = uint32_t(double(b->cwnd * 1000000 / srtt) * b->pacing_gain);
    b->pacing_rate_inited = 1;
  }
  uint64_t rate = uint64_t(double(minmax_get(b)) * b->pacing_gain);
  // Until the pipe is known to be full the rate only rises, so that low early samples do not slow
  // STARTUP.
  if (b->full_bw_reached || rate > b->pacing_rate) b->pacing_rate = uint32_t(min_u64(rate, UINT32_MAX));
  if (b->pacing_rate == 0) {
    uint64_t s = srtt ? srtt : 1000;
    b->pacing_rate = uint32_t(double(b->cwnd * 1000000 / s) * b->pacing_gain);
    ZQC_LOG_WRN(b->env.log, "|rate reached 0|reset pacing_rate:%ud|", b->pacing_rate);
  }
}

void bbr_exit_probe_rtt(Bbr* b, uint64_t now) {
  // Restarts the expiry, so the next PROBE_RTT is a full 2.5 s away unless a lower round trip
  // moves it further.
  b->probe_rtt_min_stamp = now;
  b->cwnd = max_u64(b->cwnd, b->prior_cwnd);
  if (b->full_bw_reached)
    enter_probe_bw(b, now);
  else
    enter_startup(b);
}

// The step order matters: rounds feed the bandwidth filter, that feeds gains and mode, and pacing
// rate and window are derived last from the updated model.
void bbr_on_ack_sampled(void* st, zqc_rate_sample_t* rs) {
  auto* b = static_cast<Bbr*>(st);
  uint64_t now = rs->now;
  // a. Rounds.
  b->round_start = 0;
  if (rs->interval && rs->prior_delivered >= b->next_round_delivered) {
    // The next round ends when a packet sent from now on is acknowledged, because only such a
    // packet carries a delivered count this high.
    b->next_round_delivered = rs->total_delivered;
    ZQC_LOG_DBG(b->env.log, "|BBRv1: RTT round update %ud -> %ud|", uint32_t(b->round_cnt),
                uint32_t(b->round_cnt + 1));
    ++b->round_cnt;
    b->round_start = 1;
    // Packet conservation lasts one round after recovery is entered.
    b->packet_conservation = 0;
  }
  // b. Bandwidth.
  if (rs->interval) {
    uint64_t bw = uint64_t(rs->delivered) * 1000000 / rs->interval;
    if (b->enable_max_expect_bw && bw > b->max_expect_bw) bw = b->max_expect_bw;
    // When the application had too little to send, a low rate says nothing about the path, so such
    // a sample counts only if it does not lower the estimate.
    if (!rs->is_app_limited || bw >= minmax_get(b)) {
      minmax_running_max(b, kBwWindowRounds, b->round_cnt, bw);
      ZQC_LOG_DBG(b->env.log, "|BBRv1: BW filter updated (%ud) in round %ud|", uint32_t(minmax_get(b)),
                  uint32_t(b->round_cnt));
    }
  }
  // c. Ack aggregation.
  if (rs->delivered && rs->interval && rs->acked) {
    if (b->round_start) {
      ++b->extra_acked_win_rtts;
      uint32_t len = (b->extra_acked_in_startup && !b->full_bw_reached)
                         ? b->extra_acked_win_len_startup
                         : b->extra_acked_win_len;
      if (b->extra_acked_win_rtts >= len) {
        b->extra_acked_win_rtts = 0;
        b->extra_acked_win_idx ^= 1;
        b->extra_acked[b->extra_acked_win_idx] = 0;
      }
    }
    // Bytes the estimated bandwidth would have delivered in this epoch; anything acknowledged
    // beyond that is aggregation. The epoch restarts once acknowledgements fall back to this level
    // or the counter grows too large.
    uint64_t expected = minmax_get(b) * (now - b->ack_epoch_stamp) / 1000000;
    if (b->ack_epoch_acked <= expected || b->ack_epoch_acked + rs->acked > 1048575) {
      b->ack_epoch_stamp = now;
      b->ack_epoch_acked = rs->acked;
      expected = 0;
    } else {
      b->ack_epoch_acked += rs->acked;
    }
    b->ack_epoch_acked = min_u64(b->ack_epoch_acked, 1505753700);
    // The inner minimum keeps the unsigned subtraction from wrapping below zero.
    uint64_t extra = min_u64(b->ack_epoch_acked - min_u64(expected, b->ack_epoch_acked), b->cwnd);
    if (extra > b->extra_acked[b->extra_acked_win_idx])
      b->extra_acked[b->extra_acked_win_idx] = extra;
  }
  // d. PROBE_BW gain cycle.
  if (b->mode == PROBE_BW) {
    // A phase lasts at least one minimum round trip, except the draining one, which may end sooner
    // when the data in flight fits the path. The probing phase also lasts until it has caused loss
    // or filled its larger target.
    bool elapsed = now - b->cycle_stamp > b->min_rtt;
    bool advance;
    if (b->pacing_gain > 1)
      advance = elapsed && (rs->loss || rs->prior_inflight >= max_u64(bbr_bdp(b, b->pacing_gain), ZQC_CC_MIN_CWND));
    else if (b->pacing_gain < 1)
      advance = elapsed || rs->prior_inflight <= max_u64(bbr_bdp(b, 1), ZQC_CC_MIN_CWND);
    else
      advance = elapsed;
    if (advance) {
      b->cycle_stamp = now;
      b->cycle_idx = (b->cycle_idx + 1) % 8;
      b->pacing_gain = gain_table(b)[b->cycle_idx];
    }
  }
  // e. Full bandwidth.
  if (b->round_start && !b->full_bw_reached && !rs->is_app_limited) {
    // The pipe counts as full after three rounds without 10 % growth: from 1000000, the estimate
    // must reach 1100000 to reset the count. Reaching a configured expect_bw ends the search at
    // once.
    uint64_t est = minmax_get(b);
    if (b->enable_expect_bw && est >= b->expect_bw) {
      b->full_bw_reached = 1;
    } else if (double(est) >= double(b->full_bw) * 1.1) {
      b->full_bw = est;
      b->full_bw_cnt = 0;
    } else if (++b->full_bw_cnt > 2) {
      b->full_bw_reached = 1;
    }
  }
  // f. STARTUP -> DRAIN -> PROBE_BW.
  if (b->mode == STARTUP && b->full_bw_reached) {
    // Only pacing slows down; the window gain stays high. If little is in flight, the next check
    // moves on to PROBE_BW in the same call.
    b->mode = DRAIN;
    b->pacing_gain = kDrainGain;
    b->cwnd_gain = kCwndGainStartup;
  }
  if (b->mode == DRAIN && rs->bytes_inflight <= max_u64(bbr_bdp(b, 1), ZQC_CC_MIN_CWND))
    enter_probe_bw(b, now);
  // g. RTT filters.
  bool probe_rtt_expired = b->probe_rtt_min_stamp + kProbeRttMinExpiry < now;
  // After expiry any new round trip is accepted, even a higher one, so the filter can follow a
  // path that got longer. min_rtt then takes over this value with its time stamp.
  if (rs->rtt && (probe_rtt_expired || rs->rtt <= b->probe_rtt_min)) {
    ZQC_LOG_DBG(b->env.log, "|probertt expire|rtt:%ui, old_rtt:%ui|", rs->rtt, b->probe_rtt_min);
    b->probe_rtt_min = rs->rtt;
    b->probe_rtt_min_stamp = now;
  }
  b->min_rtt_expired = b->min_rtt_stamp + kMinRttExpiry < now;
  if (b->probe_rtt_min <= b->min_rtt || b->min_rtt_expired) {
    ZQC_LOG_DBG(b->env.log, "|minrtt expire|rtt:%ui, old_rtt:%ui|", b->probe_rtt_min, b->min_rtt);
    b->min_rtt = b->probe_rtt_min;
    b->min_rtt_stamp = b->probe_rtt_min_stamp;
  }
  // h. PROBE_RTT.
  if (probe_rtt_expired && b->mode != PROBE_RTT && !b->idle_restart) {
    // Entry relies on the expiry computed before the stamp was refreshed above. idle_restart
    // blocks it for the first acknowledgement after idling, as the flag is cleared only further
    // down.
    b->prior_cwnd = max_u64(b->cwnd, b->prior_cwnd);
    b->mode = PROBE_RTT;
    b->pacing_gain = b->cwnd_gain = 1.0f;
    b->probe_rtt_done_stamp = 0;
  }
  if (b->mode == PROBE_RTT) {
    // Marks everything up to the data now in flight as application-limited, so the deliberately
    // low rate does not enter the bandwidth filter. The mark must not be zero, which would mean no
    // limit.
    uint64_t mark = b->env.delivered ? b->env.delivered(b->env.user_data) : 0;
    mark += rs->bytes_inflight;
    if (b->env.set_app_limited) b->env.set_app_limited(b->env.user_data, mark ? mark : 1);
    ZQC_LOG_DBG(b->env.log, "|BBR PROBE_RTT|inflight:%ud|done_stamp:%ui|done:%ud|round_start:%ud|",
                uint32_t(rs->bytes_inflight), b->probe_rtt_done_stamp,
                uint32_t(b->probe_rtt_round_done), uint32_t(b->round_start));
    uint64_t target = max_u64(bbr_bdp(b, 0.75f), ZQC_CC_MIN_CWND);
    // The clock starts only once the data in flight has fallen to 0.75 of the path's capacity. The
    // stay then lasts at least one round and two smoothed round trips, capped at 100 ms: 30 ms
    // gives 60 ms, 80 ms gives 100 ms.
    if (!b->probe_rtt_done_stamp && rs->bytes_inflight <= target) {
      uint64_t srtt = srtt_of(b);
      b->probe_rtt_done_stamp = now + min_u64(2 * srtt, kProbeRttMaxTime);
      b->probe_rtt_round_done = 0;
      b->next_round_delivered = rs->total_delivered;
    } else if (b->probe_rtt_done_stamp) {
      if (b->round_start) b->probe_rtt_round_done = 1;
      if (b->probe_rtt_round_done && now >= b->probe_rtt_done_stamp) bbr_exit_probe_rtt(b, now);
    }
  }
  // i.
  if (rs->delivered) b->idle_restart = 0;
  // j. Recovery.
  b->enter_recovery = b->exit_recovery = 0;
  // Recovery ends when a packet sent after the loss is acknowledged. The first sample before that
  // enters it, since bbr_on_lost records only the time.
  if (b->recovery_start_time && b->recovery_start_time < rs->po_sent_time) {
    if (b->recovery_mode) b->exit_recovery = 1;
    b->recovery_mode = 0;
    b->recovery_start_time = 0;
  } else if (b->recovery_start_time && !b->recovery_mode) {
    b->recovery_mode = 1;
    b->enter_recovery = 1;
  }
  // k. Pacing rate.
  bbr_set_pacing_rate(b, 1);
  // l. Window.
  if (rs->acked) {
    uint64_t target = b->min_rtt == kUnknownRtt
                          ? b->initial_cwnd
                          : max_u64(bbr_bdp(b, b->cwnd_gain), ZQC_CC_MIN_CWND);
    if (b->full_bw_reached || b->extra_acked_in_startup) {
      // The allowance for bursty acknowledgements is limited to 0.1 s of bandwidth, 125000 bytes
      // at 1250000 bytes/s.
      uint64_t extra = min_u64(max_u64(b->extra_acked[0], b->extra_acked[1]),
                               uint64_t(double(minmax_get(b)) * 0.1));
      target += extra;
      ZQC_LOG_DBG(b->env.log, "|zqc_bbr_set_cwnd|target_cwnd:%ud|extra_cwnd:%ud|", uint32_t(target),
                  uint32_t(extra));
    }
    uint64_t inflight = rs->bytes_inflight;
    ZQC_LOG_DBG(b->env.log,
                "|before ModulateCwndForRecovery|cwnd:%ud|packet_lost:%ud|acked:%ud|po_sent_time:%ui|"
                "recovery:%ud|recovery_start:%ui|packet_conservation:%ud|next_round_delivered:%ud|",
                uint32_t(b->cwnd), uint32_t(rs->loss), uint32_t(rs->acked), rs->po_sent_time,
                uint32_t(b->recovery_mode), b->recovery_start_time, uint32_t(b->packet_conservation),
                uint32_t(b->next_round_delivered));
    if (rs->loss) {
      // Compared before subtracting because the values are unsigned; at least one segment remains.
      uint64_t cut = uint64_t(rs->loss) * ZQC_CC_MSS;
      b->cwnd = max_u64(b->cwnd > cut ? b->cwnd - cut : 0, ZQC_CC_MSS);
    }
    if (b->enter_recovery) {
      // For the coming round the window follows what is in flight plus what is acknowledged.
      // Moving the round mark makes that a full round from here.
      b->packet_conservation = 1;
      b->next_round_delivered = rs->total_delivered;
      b->cwnd = inflight + max_u64(rs->acked, ZQC_CC_MSS);
    } else if (b->exit_recovery) {
      b->packet_conservation = 0;
      b->cwnd = max_u64(b->cwnd, b->prior_cwnd);
    }
    if (b->packet_conservation) {
      b->cwnd = max_u64(b->cwnd, inflight + rs->acked);
    } else if (b->full_bw_reached) {
      // Once the pipe is full, the window is held to the target and drops to it at once when the
      // target shrinks.
      b->cwnd = min_u64(b->cwnd + rs->acked, target);
    } else {
      // Before that, the window only grows, and it does so even above the target until one initial
      // window has been delivered.
      uint64_t delivered = b->env.delivered ? b->env.delivered(b->env.user_data) : 0;
      if (b->cwnd < target || delivered < b->initial_cwnd) b->cwnd += rs->acked;
    }
    b->cwnd = max_u64(b->cwnd, ZQC_CC_MIN_CWND);
    ZQC_LOG_DBG(b->env.log,
                "|after ModulateCwndForRecovery|cwnd:%ud|packet_lost:%ud|acked:%ud|po_sent_time:%ui|"
                "recovery:%ud|recovery_start:%ui|packet_conservation:%ud|next_round_delivered:%ud|",
                uint32_t(b->cwnd), uint32_t(rs->loss), uint32_t(rs->acked), rs->po_sent_time,
                uint32_t(b->recovery_mode), b->recovery_start_time, uint32_t(b->packet_conservation),
                uint32_t(b->next_round_delivered));
  }
  // m.
  if (b->mode == PROBE_RTT) b->cwnd = min_u64(b->cwnd, max_u64(bbr_bdp(b, 0.75f), ZQC_CC_MIN_CWND));
}

void bbr_on_lost(void* st, uint64_t, uint64_t now) {
  auto* b = static_cast<Bbr*>(st);
  // Saves the window for later. During recovery or PROBE_RTT it is already reduced, so the larger
  // value is kept. The window itself is cut when the next sample arrives.
  b->prior_cwnd = (b->recovery_mode || b->mode == PROBE_RTT) ? max_u64(b->prior_cwnd, b->cwnd)
                                                             : b->cwnd;
  b->recovery_start_time = now;
}

uint32_t bbr_cwnd(void* st) { return uint32_t(min_u64(static_cast<Bbr*>(st)->cwnd, UINT32_MAX)); }

// Drops the window to the minimum and leaves recovery, but keeps the bandwidth and round-trip
// estimates.
void bbr_reset(void* st) {
  auto* b = static_cast<Bbr*>(st);
  uint64_t old = b->cwnd;
  b->prior_cwnd = (b->recovery_mode || b->mode == PROBE_RTT) ? max_u64(old, b->prior_cwnd) : old;
  if (b->recovery_mode) {
    b->recovery_mode = 0;
    b->packet_conservation = 0;
  }
  b->recovery_start_time = 0;
  b->cwnd = ZQC_CC_MIN_CWND;
}

bool bbr_ss(void* st) { return static_cast<Bbr*>(st)->mode == STARTUP; }
bool bbr_recovery(void* st) { return static_cast<Bbr*>(st)->recovery_start_time != 0; }

void bbr_restart(void* st, uint64_t, uint64_t now) {
  auto* b = static_cast<Bbr*>(st);
  b->ack_epoch_stamp = now;
  b->ack_epoch_acked = 0;
  b->idle_restart = 1;
  if (b->mode == PROBE_BW) {
    // After idling in PROBE_BW, the rate is set to the plain bandwidth estimate by using gain 1
    // for one calculation; the phase's own gain is then put back for the next sample.
    float g = b->pacing_gain;
    b->pacing_gain = 1.0f;
    bbr_set_pacing_rate(b, 1);
    b->pacing_gain = g;
  } else if (b->mode == PROBE_RTT && b->probe_rtt_done_stamp && now >= b->probe_rtt_done_stamp) {
    // The required stay in PROBE_RTT may have run out while nothing was sent, so no
    // acknowledgement is awaited.
    bbr_exit_probe_rtt(b, now);
  }
}

uint32_t bbr_pacing_rate(void* st) { return static_cast<Bbr*>(st)->pacing_rate; }
uint64_t bbr_bandwidth(void* st) { return minmax_get(static_cast<Bbr*>(st)); }

const Bbr* B(const void* s) { return static_cast<const Bbr*>(s); }
// Read-only views into the state block, so a caller can inspect BBR without knowing its layout.
const zqc_bbr_info_ops_t kBbrInfo = {
    [](const void* s) { return B(s)->mode; },
    [](const void* s) { return B(s)->min_rtt; },
    [](const void* s) { return B(s)->idle_restart; },
    [](const void* s) { return B(s)->full_bw_reached; },
    [](const void* s) { return B(s)->recovery_mode; },
    [](const void* s) { return B(s)->recovery_start_time; },
    [](const void* s) { return B(s)->packet_conservation; },
    [](const void* s) { return B(s)->round_start; },
    [](const void* s) { return B(s)->pacing_gain; },
    [](const void* s) { return B(s)->cwnd_gain; },
};

}  // namespace

// The plain init and per-packet acknowledgement entries are null: BBR must be started through
// bbr_init_sampled and fed through bbr_on_ack_sampled.
const zqc_cc_ops_t zqc_bbr_cb = {
    sizeof(Bbr), nullptr, bbr_on_lost, nullptr, bbr_cwnd, bbr_reset, bbr_ss, bbr_recovery,
    bbr_restart, bbr_on_ack_sampled, bbr_init_sampled, bbr_pacing_rate, bbr_bandwidth,
    &kBbrInfo, {nullptr, nullptr}};
