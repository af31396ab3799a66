/*
 * Runs loss recovery and send admission for one network path: it counts bytes in flight, estimates
 * the round-trip time, declares packets lost, arms the loss/probe timer and drives a pluggable
 * congestion controller. A packet first passes the window and pacer gates, then the sent hook
 * charges it and lists it as unacknowledged. An ACK takes packets off the lists, refreshes the
 * RTT, runs loss detection with it, re-arms the timer and finally hands a rate sample to the
 * controller. When the timer fires, the handler either repeats loss detection or asks the caller
 * for a probe. The packet queue may hold packets of several paths, so the ACK and loss walks skip
 * those with another path id.
 */
#include "quic/zqc_send_ctl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The env_ functions are the controller's window onto this block; create stores them in cc_env
// with the block itself as ud, so ud is cast back without a check.
uint32_t env_inflight(void* ud) { return static_cast<zqc_send_ctl_t*>(ud)->ctl_bytes_in_flight; }
bool env_cwnd_limited(void* ud) {
  return zqc_send_ctl_is_cwnd_limited(static_cast<zqc_send_ctl_t*>(ud));
}
uint64_t env_delivered(void* ud) { return static_cast<zqc_send_ctl_t*>(ud)->sampler_ctl.delivered; }
// Reports 0 until a sample exists, so the controller can tell a measured srtt from the initial
// default.
uint64_t env_srtt(void* ud) {
  auto* c = static_cast<zqc_send_ctl_t*>(ud);
  return c->first_rtt_sample_time ? c->srtt : 0;
}
// Lets the controller set the same mark that check_app_limited sets; the ACK handler clears it
// once delivered has passed it.
void env_app_limited(void* ud, uint64_t mark) {
  static_cast<zqc_send_ctl_t*>(ud)->sampler_ctl.app_limited = mark;
}

// The pace_ functions serve the pacer in the same way. The window comes through zqc_send_ctl_cwnd,
// so pacing respects the connection's cap too.
uint64_t pace_cwnd(void* ud) { return zqc_send_ctl_cwnd(static_cast<zqc_send_ctl_t*>(ud)); }
// Unlike env_srtt, this hands out the initial estimate before the first sample, so the pacer has a
// time base from the start.
uint64_t pace_srtt(void* ud) { return static_cast<zqc_send_ctl_t*>(ud)->srtt; }
bool pace_ss(void* ud) {
  auto* c = static_cast<zqc_send_ctl_t*>(ud);
  return c->cc->in_slow_start && c->cc->in_slow_start(c->cc_state);
}
// Calls the hook without a null check; create installs this function only for controllers that
// have one.
uint32_t pace_rate(void* ud) {
  auto* c = static_cast<zqc_send_ctl_t*>(ud);
  return c->cc->get_pacing_rate(c->cc_state);
}

// A missing hook yields an empty string, so the log's %s has something to print.
const char* conn_state(const zqc_send_ctl_t* c) {
  return c->conn->state_name ? c->conn->state_name(c->conn->user_data) : "";
}

// Both the info table and its entries are optional, so each level is tested; 0 stands for an
// absent one.
uint32_t bbr_mode(const zqc_send_ctl_t* c) {
  return c->cc->info && c->cc->info->mode ? c->cc->info->mode(c->cc_state) : 0;
}

uint64_t bbr_min_rtt(const zqc_send_ctl_t* c) {
  return c->cc->info && c->cc->info->min_rtt ? c->cc->info->min_rtt(c->cc_state) : 0;
}

// Gives 0 when the controller has no estimate, whereas zqc_send_ctl_get_bandwidth then derives one
// from window and RTT.
uint64_t cc_bandwidth(const zqc_send_ctl_t* c) {
  return c->cc->get_bandwidth ? c->cc->get_bandwidth(c->cc_state) : 0;
}

uint64_t cc_pacing_rate(const zqc_send_ctl_t* c) {
  return c->cc->get_pacing_rate ? c->cc->get_pacing_rate(c->cc_state) : 0;
}

// The flags are read through a pointer on each call, so a change made by the connection shows at
// once. A null pointer counts as not confirmed.
bool hsk_confirmed(const zqc_send_ctl_t* c) {
  return c->conn->flags && (*c->conn->flags & ZQC_CONN_FLAG_HSK_CONFIRMED);
}

// Acknowledged packet numbers per space, for the persistent-congestion rule
// (packets sent between two lost packets must not be acknowledged).
struct AckedRecord {
  zqc_recv_record_t rr[ZQC_PNS_N];
};

}  // namespace

// The acknowledged-number record lives right after the record.
struct zqc_send_ctl_block_t {
  // Must stay the first member: acked_of and destroy cast a pointer to ctl into a pointer to the
  // whole block.
  zqc_send_ctl_t ctl;
  AckedRecord acked;
};

// Valid only for a control that zqc_send_ctl_create allocated, since any other has no record
// behind it.
static AckedRecord* acked_of(zqc_send_ctl_t* ctl) {
  return &reinterpret_cast<zqc_send_ctl_block_t*>(ctl)->acked;
}

// Returns null if either allocation fails, with nothing left allocated for the block or controller
// state. The connection is kept by pointer and read by nearly every later call, so it must outlive
// the control. A null cc selects cubic.
zqc_send_ctl_t* zqc_send_ctl_create(zqc_send_ctl_conn_t* conn, uint64_t path_id,
                                    const zqc_cc_ops_t* cc, zqc_cc_settings_t settings,
                                    const zqc_logger_t* log, uint64_t now) {
  // Zeroed memory is part of the setup: 0 means "not set" for loss_time, first_rtt_sample_time,
  // last_sent_time and window_start.
  auto* block = static_cast<zqc_send_ctl_block_t*>(calloc(1, sizeof(zqc_send_ctl_block_t)));
  if (!block) return nullptr;
  zqc_send_ctl_t* c = &block->ctl;
  for (auto& rr : block->acked.rr) zqc_recv_record_init(&rr);
  c->conn = conn;
  c->path_id = path_id;
  c->log = log;
  for (uint32_t i = 0; i < ZQC_PNS_N; ++i) {
    // Packet number 0 is valid, so "none yet" needs a value that no packet uses.
    c->largest_acked[i] = UINT64_MAX;
    c->largest_ack_eliciting_recv[i] = UINT64_MAX;
  }
  c->srtt = ZQC_kInitialRtt;
  c->rttvar = ZQC_kInitialRtt / 2;
  // A high start lets any real sample become the minimum; the first sample overwrites it outright.
  c->min_rtt = 0xffffffffu;
  c->ctl_reordering_packet_threshold = conn->loss_packet_threshold ? conn->loss_packet_threshold
                                                                   : ZQC_kPacketThreshold;
  c->ctl_reordering_time_threshold_shift = ZQC_kTimeThresholdShift;
  c->create_time = now;
  // Times are in microseconds, so statistics lines are at least 100 ms apart and an srtt shift
  // must exceed 50 ms to be logged.
  c->stats_interval = 100000;
  c->rtt_change_threshold = 50000;
  c->bw_change_percent = 50;
  zqc_timer_init(&c->timers, log, c, nullptr);
  c->cc = cc ? cc : &zqc_cubic_cb;
  // The controller states its own size and gets zeroed memory, which destroy frees.
  c->cc_state = calloc(1, c->cc->size);
  if (!c->cc_state) {
    free(block);
    return nullptr;
  }
  // Has to be filled before init runs, because init receives its address. It lives inside the
  // block, so that address holds as long as the controller state does.
  c->cc_env = zqc_cc_env_t{c, env_inflight, env_cwnd_limited, env_delivered, env_srtt,
                           env_app_limited, log};
  // Having init_sampled marks a controller driven by rate samples; the idle restart and the ACK
  // handler test the same hook to choose their behaviour.
  if (c->cc->init_sampled)
    c->cc->init_sampled(c->cc_state, &c->cc_env, &c->sampler, settings, now);
  else
    c->cc->init(c->cc_state, &c->cc_env, settings);
  // A null rate function tells the pacer that the controller offers no rate of its own.
  zqc_pacing_source_t src{c, pace_cwnd, pace_srtt, pace_ss,
                          c->cc->get_pacing_rate ? pace_rate : nullptr};
  zqc_pacing_init(&c->pacer, conn->pacing_on, &src, log);
  return c;
}

// Accepts null. The records and the timer list sit inside the block, so what they hold is released
// before the block; packets in the send queue are not touched.
void zqc_send_ctl_destroy(zqc_send_ctl_t* ctl) {
  if (!ctl) return;
  ZQC_LOG_DBG(ctl->log, "|destroy|");
  for (auto& rr : acked_of(ctl)->rr) zqc_recv_record_destroy(&rr);
  zqc_timer_destroy_gp_timer_list(&ctl->timers);
  free(ctl->cc_state);
  free(reinterpret_cast<zqc_send_ctl_block_t*>(ctl));
}

// Smooths a sample in microseconds. After a first sample of 100000, srtt is 100000 and rttvar
// 50000. A second sample of 140000 with an ack delay of 20000 is adjusted to 120000, so diff is
// 20000, rttvar becomes 50000 - 12500 + 5000 = 42500 and srtt becomes 100000 - 12500 + 15000 =
// 102500.
void zqc_send_ctl_update_rtt(zqc_send_ctl_t* c, uint64_t latest, uint64_t ack_delay,
                             uint64_t now) {
  uint64_t ms = latest / 1000;
  // Count, sum and sum of squares stop together once the squares pass 2^62, so they keep
  // describing the same set of samples.
  if (c->rtt_sum_sq_ms <= (1ull << 62)) {
    ++c->rtt_sample_count;
    c->rtt_sum_ms += ms;
    c->rtt_sum_sq_ms += ms * ms;
  } else {
    ZQC_LOG_DBG(c->log, "|out of range|");
  }
  ZQC_LOG_DBG(c->log, "|before update rtt|conn:%p|srtt:%ui|rttvar:%ui|minrtt:%ui|latest_rtt:%ui|ack_delay:%ui|",
              static_cast<void*>(c), c->srtt, c->rttvar, c->min_rtt, latest, ack_delay);
  const uint64_t srtt_before = c->srtt, rttvar_before = c->rttvar;
  c->latest_rtt = latest;
  if (c->first_rtt_sample_time == 0) {
    c->min_rtt = c->srtt = latest;
    c->rttvar = latest / 2;
    // Zero means "no sample yet", so a clock reading of 0 is stored as 1.
    c->first_rtt_sample_time = now ? now : 1;
  } else {
    // The minimum uses the raw sample, before any ack delay is taken off.
    if (latest < c->min_rtt) c->min_rtt = latest;
    // After confirmation the peer is held to its advertised maximum, given in milliseconds, so an
    // inflated delay cannot shrink the sample further.
    if (hsk_confirmed(c) && ack_delay > c->conn->peer_max_ack_delay_ms * 1000)
      ack_delay = c->conn->peer_max_ack_delay_ms * 1000;
    uint64_t adjusted = latest;
    // The first test keeps the subtraction from wrapping. The second refuses a delay that would
    // push the sample more than 1000 us below min_rtt: with latest 100500, min_rtt 100000 and
    // delay 5000, 101500 is less than 105000, so the sample is used whole.
    if (ack_delay < latest && latest + 1000 >= c->min_rtt + ack_delay) adjusted = latest - ack_delay;
    uint64_t diff = c->srtt > adjusted ? c->srtt - adjusted : adjusted - c->srtt;
    c->rttvar = c->rttvar - c->rttvar / 4 + diff / 4;
    c->srtt = c->srtt - c->srtt / 8 + adjusted / 8;
  }
  // The sampler works from its own copies, which have to follow each update.
  c->sampler_ctl.latest_rtt = latest;
  c->sampler_ctl.srtt = c->srtt;
  c->sampler_ctl.min_rtt = c->min_rtt;
  ZQC_LOG_DBG(c->log, "|%s |after update rtt|conn:%p|srtt:%ui|rttvar:%ui|minrtt:%ui|latest_rtt:%ui|ack_delay:%ui|",
              "", static_cast<void*>(c), c->srtt, c->rttvar, c->min_rtt, latest, ack_delay);
  const uint64_t change = c->srtt > srtt_before ? c->srtt - srtt_before : srtt_before - c->srtt;
  if (change > c->rtt_change_threshold && now >= c->last_rtt_log + c->stats_interval) {
    c->last_rtt_log = now;
    ZQC_LOG_STAT(c->log,
                 "|%s |before update rtt|srtt:%ui|rttvar:%ui|after update rtt|srtt:%ui|rttvar:%ui|"
                 "minrtt:%ui|latest_rtt:%ui|ack_delay:%ui|",
                 "", srtt_before, rttvar_before, c->srtt, c->rttvar, c->min_rtt, latest, ack_delay);
  }
}

// The window as the rest of the code must see it: the controller's value, limited by the
// connection's cap. A cap of 0 means no limit.
uint32_t zqc_send_ctl_cwnd(const zqc_send_ctl_t* c) {
  uint32_t w = c->cc->get_cwnd(c->cc_state);
  if (c->conn->cwnd_cap && w > c->conn->cwnd_cap) w = c->conn->cwnd_cap;
  return w;
}

// Adds the packet, the bytes already scheduled and the bytes in flight in 64 bits, so the sum
// cannot wrap. Filling the window exactly is allowed: 1200 + 1200 + 9600 fits a window of 12000,
// one byte more does not.
bool zqc_send_ctl_can_send(zqc_send_ctl_t* c, const zqc_packet_out_t* po, uint32_t scheduled) {
  uint64_t cwnd = zqc_send_ctl_cwnd(c);
  bool can = uint64_t(po->used_size) + scheduled + c->ctl_bytes_in_flight <= cwnd;
  ZQC_LOG_DBG(c->log, "|%s |path:%ui|can:%d|pkt_sz:%ud|schedule_bytes:%ud|inflight:%ud|cwnd:%ud|conn:%p|stream_id:%ui|stream_offset:%ui|",
              "", c->path_id, int32_t(can), po->used_size, scheduled, c->ctl_bytes_in_flight,
              uint32_t(cwnd), static_cast<void*>(c), po->stream_id, po->stream_end_offset);
  return can;
}

// Packets whose frames do not count as in flight pass whatever the window says, so a full window
// does not hold them back.
bool zqc_send_packet_cwnd_allows(zqc_send_ctl_t* c, const zqc_packet_out_t* po,
                                 uint32_t scheduled) {
  if (!zqc_frames_in_flight(po->frame_types)) return true;
  if (zqc_send_ctl_can_send(c, po, scheduled)) return true;
  ZQC_LOG_DBG(c->log, "|blocked by congestion control|po_sz:%ud|", po->used_size);
  return false;
}

bool zqc_send_packet_pacer_allows(zqc_send_ctl_t* c, const zqc_packet_out_t* po,
                                  uint32_t scheduled, uint64_t now) {
  if (!zqc_frames_in_flight(po->frame_types) || !zqc_pacing_is_on(&c->pacer)) return true;
  if (zqc_pacing_can_write(&c->pacer, po->used_size + scheduled, now)) return true;
  // A refusal may come with a wake-up time from the pacer; arming the timer here is what gets
  // sending going again without another event.
  if (c->pacer.timer_set) zqc_timer_set(&c->timers, ZQC_TIMER_PACING, c->pacer.timer_expire, now);
  ZQC_LOG_DBG(c->log, "|pacing blocked|");
  return false;
}

// Charges a packet once: in_flight makes a second call harmless. The total, the count of its space
// and the sampler's copy move together, and packets that are not ack-eliciting are left out.
void zqc_send_ctl_increase_inflight(zqc_send_ctl_t* c, zqc_packet_out_t* po) {
  if (po->in_flight || !zqc_frames_ack_eliciting(po->frame_types)) return;
  // An out-of-range space falls back to application data to keep the index in bounds. The decrease
  // maps it the same way, so the bytes come off the counter they were added to.
  uint32_t pns = po->pns < ZQC_PNS_N ? po->pns : ZQC_PNS_APP_DATA;
  c->ctl_bytes_in_flight += po->used_size;
  c->ack_eliciting_bytes_in_flight[pns] += po->used_size;
  c->sampler_ctl.bytes_in_flight = c->ctl_bytes_in_flight;
  po->in_flight = 1;
  po->flags |= ZQC_PO_IN_FLIGHT;
}

// Undoes the charge and does nothing for a packet not in flight, so the loss, ACK and reset paths
// may all call it. It subtracts the current used_size, which therefore must not change while the
// packet is in flight.
void zqc_send_ctl_decrease_inflight(zqc_send_ctl_t* c, zqc_packet_out_t* po) {
  if (!po->in_flight) return;
  uint32_t pns = po->pns < ZQC_PNS_N ? po->pns : ZQC_PNS_APP_DATA;
  // The counters are unsigned. On a mismatch they are set to zero, since a wrapped value would
  // look like a huge flight and block sending.
  if (c->ack_eliciting_bytes_in_flight[pns] < po->used_size ||
      c->ctl_bytes_in_flight < po->used_size) {
    ZQC_LOG_ERR(c->log, "|ctl_bytes_in_flight too small|");
    c->ack_eliciting_bytes_in_flight[pns] = 0;
    c->ctl_bytes_in_flight = 0;
  } else {
    c->ack_eliciting_bytes_in_flight[pns] -= po->used_size;
    c->ctl_bytes_in_flight -= po->used_size;
  }
  c->sampler_ctl.bytes_in_flight = c->ctl_bytes_in_flight;
  po->in_flight = 0;
  po->flags &= ~ZQC_PO_IN_FLIGHT;
}

// In slow start the window counts as limiting while it is below twice the peak flight: a window of
// 20000 with a peak of 12000 is limited, since 20000 < 24000. Otherwise the answer is the one
// recorded at the last counted send.
bool zqc_send_ctl_is_cwnd_limited(zqc_send_ctl_t* c) {
  if (c->cc->in_slow_start && c->cc->in_slow_start(c->cc_state)) {
    ZQC_LOG_DBG(c->log, "|cwnd: %ud, 2*max_inflight: %ud|", zqc_send_ctl_cwnd(c),
                2 * c->max_bytes_in_flight);
    return zqc_send_ctl_cwnd(c) < 2 * c->max_bytes_in_flight;
  }
  return c->is_cwnd_limited;
}

// Marks the path as short of data when the window has room, no queue holds anything to send and
// the path buffers are empty. A null queue counts as empty.
bool zqc_send_ctl_check_app_limited(zqc_send_ctl_t* c, const zqc_send_queue_t* q,
                                    bool path_buffers_empty) {
  const bool cwnd_limited =
      uint64_t(zqc_send_ctl_cwnd(c)) <= uint64_t(c->ctl_bytes_in_flight) + c->conn->packet_size + 16;
  const bool sndq = q && !zqc_list_empty(&q->send);
  const bool lostq = q && !zqc_list_empty(&q->lost);
  const bool ptoq = q && !zqc_list_empty(&q->pto_probe);
  ZQC_LOG_DBG(c->log, "|check_applimit|path:%ui|inflight:%ud|now_cwnd_limited:%d|all_path_empty:%d|sndq:%d|lostq:%d|ptoq:%d|",
              c->path_id, c->ctl_bytes_in_flight, int32_t(cwnd_limited), int32_t(path_buffers_empty),
              int32_t(sndq), int32_t(lostq), int32_t(ptoq));
  if (cwnd_limited || sndq || lostq || ptoq || !path_buffers_empty) return false;
  // Everything now in flight belongs to the limited period. With 50000 delivered and 6000 in
  // flight the mark is 56000, and the ACK handler lifts it when delivered goes beyond that.
  const uint64_t mark = c->sampler_ctl.delivered + c->ctl_bytes_in_flight;
  // A mark of 0 would read as "not limited", so 1 is used instead.
  c->sampler_ctl.app_limited = mark ? mark : 1;
  ZQC_LOG_DBG(c->log, "|path:%ui|applimit:%ui|", c->path_id, c->sampler_ctl.app_limited);
  return true;
}

// Writes the periodic statistics line, for servers at statistics level only and at most once per
// interval. An interval below 10000 us turns it off.
void zqc_send_ctl_info_circle_record(zqc_send_ctl_t* c, uint64_t now) {
  if (!c->conn->is_server || !c->log || c->log->log_level < ZQC_LOG_STATS ||
      c->stats_interval < 10000 || now < c->last_info_log + c->stats_interval)
    return;
  c->last_info_log = now;
  // Mode, rate, bandwidth and minimum RTT are printed as 0 for controllers without an info table.
  const bool rate_based = c->cc->info != nullptr;
  ZQC_LOG_STAT(c->log,
               "|%s |path:%ui||cwnd:%ui|inflight:%ud|mode:%ud|applimit:%ud|pacing_rate:%ui|bw:%ui|"
               "srtt:%ui|latest_rtt:%ui|min_rtt:%ui|send:%ud|lost:%ud|tlp:%ud|recv:%ud|recovery:%ud|"
               "slow_start:%ud|conn_life:%ui|acked:%ui|delivered:%ui|is_cwnd_limited:%d|",
               "", c->path_id, uint64_t(zqc_send_ctl_cwnd(c)), c->ctl_bytes_in_flight,
               rate_based ? bbr_mode(c) : 0u, uint32_t(c->sampler_ctl.app_limited != 0),
               rate_based ? cc_pacing_rate(c) : 0, rate_based ? cc_bandwidth(c) : 0, c->srtt,
               c->latest_rtt, rate_based ? bbr_min_rtt(c) : 0, c->send_count, c->lost_count,
               c->tlp_count, c->recv_count,
               uint32_t(c->cc->in_recovery && c->cc->in_recovery(c->cc_state)),
               uint32_t(c->cc->in_slow_start && c->cc->in_slow_start(c->cc_state)),
               now > c->create_time ? now - c->create_time : 0,
               c->sampler_ctl.delivered, c->sampler_ctl.delivered,
               int32_t(zqc_send_ctl_is_cwnd_limited(c)));
}

// Call once the packet has its number and final size. Packets that do not count as in flight only
// update the sampler, the number and ACK records, bytes_sent and the loss window; the rest also
// drive idle restart, the timer and the pacer.
void zqc_send_ctl_on_packet_sent(zqc_send_ctl_t* c, zqc_pn_ctl_t* pn_ctl, zqc_send_queue_t* q,
                                 zqc_packet_out_t* po, uint64_t now) {
  uint32_t pns = po->pns < ZQC_PNS_N ? po->pns : ZQC_PNS_APP_DATA;
  po->sent_time = now;
  po->path_id = c->path_id;
  // Runs before the charge below, so sampler_ctl.bytes_in_flight still excludes this packet.
  zqc_sampler_on_sent(&c->sampler_ctl, po, now);
  const uint64_t origin_pn = po->origin ? po->origin->pkt_num : 0;
  if (po->flags & (ZQC_PO_REINJECTED_ORIGIN | ZQC_PO_REINJECTED_REPLICA))
    ZQC_LOG_DBG(c->log,
                "|conn:%p|path:%ui|pkt_num:%ui|origin_pktnum:%ui|size:%ud|pkt_type:%s|frame:%s|"
                "conn_state:%s|po_in_flight:%d|",
                static_cast<void*>(c), c->path_id, po->pkt_num, origin_pn, po->used_size,
                zqc_pkt_type_2_str(po->pkt_type), zqc_frame_type_2_str(po->frame_types),
                conn_state(c), int32_t(po->in_flight));
  else
    ZQC_LOG_DBG(c->log,
                "|conn:%p|path:%ui|pkt_num:%ui|origin_pktnum:%ui|size:%ud|enc_size:%ud|pkt_type:%s|"
                "frame:%s|conn_state:%s|po_in_flight:%d|",
                static_cast<void*>(c), c->path_id, po->pkt_num, origin_pn, po->used_size,
                po->enc_size, zqc_pkt_type_2_str(po->pkt_type),
                zqc_frame_type_2_str(po->frame_types), conn_state(c), int32_t(po->in_flight));
  if (pn_ctl) {
    // Zero doubles as "nothing sent yet", hence the second test. The ACK handler rejects ACKs for
    // numbers above this value.
    if (po->pkt_num > pn_ctl->largest_sent[pns] || pn_ctl->largest_sent[pns] == 0)
      pn_ctl->largest_sent[pns] = po->pkt_num;
    // Remembers which received numbers this packet reports, so that its own acknowledgement can
    // later trim the receive record.
    if (po->frame_types & ZQC_FRAME_MASK_ACKS)
      zqc_ack_sent_record_add(&pn_ctl->ack_sent_record[pns], po, c->srtt, now);
  }
  // Counts the encrypted size when known, and packets outside the flight as well, because the
  // anti-amplification check compares this total with the bytes received.
  c->bytes_sent += po->enc_size ? po->enc_size : po->used_size;
  if (zqc_frames_in_flight(po->frame_types)) {
    bool ack_eliciting = zqc_frames_ack_eliciting(po->frame_types);
    if (ack_eliciting) {
      c->last_ack_eliciting_sent_time[pns] = now;
      c->largest_ack_eliciting_sent[pns] = po->pkt_num;
    }
    ZQC_LOG_DBG(c->log, "|path:%ui|inflight:%ud|applimit:%ui|", c->path_id, c->ctl_bytes_in_flight,
                c->sampler_ctl.app_limited);
    // An empty flight after earlier sending means the path was idle. This must be tested before
    // the packet is charged, or the flight would no longer be empty.
    if (c->ctl_bytes_in_flight == 0 && c->last_sent_time) {
      if (c->cc->init_sampled) {
        // Sample-driven controllers restart only if the pause came from a lack of data, and they
        // take the delivered count; the others take the time of the last send.
        if (c->sampler_ctl.app_limited && c->cc->restart_from_idle) {
          ZQC_LOG_DBG(c->log, "|BeforeRestartFromIdle|mode %ud|idle %ud|bw %ud|pacing rate %ud|",
                      bbr_mode(c),
                      c->cc->info && c->cc->info->idle_restart ? c->cc->info->idle_restart(c->cc_state) : 0u,
                      uint32_t(cc_bandwidth(c)), uint32_t(cc_pacing_rate(c)));
          c->cc->restart_from_idle(c->cc_state, c->sampler_ctl.delivered, now);
          ZQC_LOG_DBG(c->log, "|AfterRestartFromIdle|mode %ud|idle %ud|bw %ud|pacing rate %ud|",
                      bbr_mode(c),
                      c->cc->info && c->cc->info->idle_restart ? c->cc->info->idle_restart(c->cc_state) : 0u,
                      uint32_t(cc_bandwidth(c)), uint32_t(cc_pacing_rate(c)));
        }
      } else if (c->cc->restart_from_idle) {
        ZQC_LOG_DBG(c->log, "|Restart from idle|");
        c->cc->restart_from_idle(c->cc_state, c->last_sent_time, now);
      }
    }
    zqc_send_ctl_increase_inflight(c, po);
    // Only a packet that was really charged moves to the unacknowledged list, so in-flight bytes
    // have a list entry that an ACK or loss can find.
    if (q && po->in_flight) {
      zqc_send_queue_remove_send(po);
      zqc_send_queue_insert_unacked(q, po, pns);
    }
    // Comes after the send time and byte counts are updated, because the probe timeout is computed
    // from both.
    if (ack_eliciting) zqc_send_ctl_set_loss_detection_timer(c, now);
    // The flag is cleared once counted, so the same packet object is not counted again unless it
    // is flagged again.
    if (po->flags & ZQC_PO_RETRANS) {
      ++c->lost_count;
      ++c->window_loss_count;
      po->flags &= ~ZQC_PO_RETRANS;
    }
    // A probe also counts as a loss in the window that get_loss_percent reads.
    if (po->flags & ZQC_PO_TLP) {
      ++c->tlp_count;
      ++c->window_loss_count;
      po->flags &= ~ZQC_PO_TLP;
    }
    if (po->frame_types & ZQC_FRAME_TYPE_DATAGRAM) {
      ++c->dgram_send_count;
      if (po->flags & ZQC_PO_REINJECTED_REPLICA) ++c->dgram_reinj_send_count;
    }
    ++c->send_count;
    ++c->window_send_count;
    c->last_sent_time = now;
    if (c->ctl_bytes_in_flight > c->max_bytes_in_flight)
      c->max_bytes_in_flight = c->ctl_bytes_in_flight;
    uint32_t cwnd = zqc_send_ctl_cwnd(c);
    // Decided now, with the packet charged, because later ACKs shrink the flight and would hide
    // that the window was nearly full.
    c->is_cwnd_limited = uint64_t(cwnd) < uint64_t(c->conn->packet_size) + c->ctl_bytes_in_flight + 16;
    if (zqc_pacing_is_on(&c->pacer)) zqc_pacing_on_packet_sent(&c->pacer, po->used_size, now);
  }
  // Loss statistics run in windows of five smoothed RTTs. A finished window is kept as the last
  // one, so there is a figure to report while the new one fills.
  if (!c->window_start) {
    c->window_start = now;
  } else if (now >= c->window_start + 5 * c->srtt) {
    c->window_start = now;
    c->last_window_send_count = c->window_send_count;
    c->last_window_loss_count = c->window_loss_count;
    c->window_send_count = c->window_loss_count = 0;
  }
}

// Bytes per second. Without an estimate from the controller it is one window per RTT: 15000 bytes
// over 50000 us give 300000.
uint64_t zqc_send_ctl_get_bandwidth(const zqc_send_ctl_t* c) {
  if (c->cc->get_bandwidth) return c->cc->get_bandwidth(c->cc_state);
  // Guards the division against a smoothed RTT of 0.
  uint64_t srtt = c->srtt ? c->srtt : ZQC_kInitialRtt;
  return uint64_t(zqc_send_ctl_cwnd(c)) * 1000000 / srtt;
}

// Returns the worse of the current and the previous window, so a fresh window does not hide recent
// loss: 2 of 50 now and 3 of 30 before give 10, not 4. A window without sends counts as 0.
double zqc_send_ctl_get_loss_percent(const zqc_send_ctl_t* c) {
  double cur = c->window_send_count ? 100.0 * c->window_loss_count / c->window_send_count : 0;
  double last =
      c->last_window_send_count ? 100.0 * c->last_window_loss_count / c->last_window_send_count : 0;
  return cur > last ? cur : last;
}

// False only for a client that cannot yet know that the server accepts its address. Such a client
// keeps a timer running with nothing in flight, since the server may be stuck at its amplification
// limit waiting for bytes.
bool zqc_send_ctl_peer_completed_address_validation(const zqc_send_ctl_t* c) {
  if (c->conn->is_server) return true;
  if (hsk_confirmed(c)) return true;
  // A recorded send time for the largest acknowledged handshake packet serves as proof that one
  // was acknowledged.
  return c->largest_acked_sent_time[ZQC_PNS_HSK] != 0 && c->conn->initial_path;
}

// Returns 0 when no space has a pending loss time, and the space then carries no meaning. On a tie
// the lower space wins, as the comparison is strict.
uint64_t zqc_send_ctl_get_earliest_loss_time(const zqc_send_ctl_t* c, uint32_t* pns) {
  uint64_t t = 0;
  *pns = ZQC_PNS_INIT;
  for (uint32_t i = 0; i < ZQC_PNS_N; ++i) {
    if (c->loss_time[i] && (t == 0 || c->loss_time[i] < t)) {
      t = c->loss_time[i];
      *pns = i;
    }
  }
  return t;
}

// Computes when to probe and for which space. With srtt 100000, rttvar 20000, base 2 and two
// earlier probes, the duration is (100000 + 80000) * 4 = 720000 us, provided 80000 exceeds
// ZQC_kGranularity and 4 is within ZQC_PTO_BACKOFF_MAX.
uint64_t zqc_send_ctl_get_pto_time_and_space(zqc_send_ctl_t* c, uint64_t now, uint32_t* pns) {
  double base = c->conn->pto_backoff_base;
  double backoff;
  // The usual doubling takes an exact power of two, with the exponent held at 16; other bases go
  // through pow. Both are then capped.
  if (std::fabs(base - 2.0) < 1e-7)
    backoff = std::ldexp(1.0, int(c->pto_count > 16 ? 16 : c->pto_count));
  else
    backoff = std::pow(base, double(c->pto_count));
  if (backoff > ZQC_PTO_BACKOFF_MAX) backoff = ZQC_PTO_BACKOFF_MAX;
  uint64_t var4 = 4 * c->rttvar;
  uint64_t duration = uint64_t(double(c->srtt + (var4 > ZQC_kGranularity ? var4 : ZQC_kGranularity)) * backoff);
  ZQC_LOG_DBG(c->log, "|srtt:%ud|rtt_var:%ud|pto_duration:%ud|backoff_factor:%.2f|backoff:%.2f|pto_cnt:%d|max_ack_delay:%d|",
              uint32_t(c->srtt), uint32_t(c->rttvar), uint32_t(duration), base, backoff,
              int32_t(c->pto_count), int32_t(c->conn->peer_max_ack_delay_ms));
  // With nothing in flight there is no send time to count from, so the timeout runs from now. The
  // caller needs it for a client that must keep the handshake moving, in the highest handshake
  // space it has keys for.
  if (c->ctl_bytes_in_flight == 0) {
    if (zqc_send_ctl_peer_completed_address_validation(c))
      ZQC_LOG_DBG(c->log, "|exception|handshake not confirmed");
    bool hsk = c->conn->has_handshake_keys && c->conn->has_handshake_keys(c->conn->user_data);
    *pns = hsk ? ZQC_PNS_HSK : ZQC_PNS_INIT;
    return now + duration;
  }
  uint64_t best = UINT64_MAX;
  *pns = ZQC_PNS_INIT;
  for (uint32_t i = 0; i < ZQC_PNS_N; ++i) {
    if (c->ack_eliciting_bytes_in_flight[i] == 0) continue;
    ZQC_LOG_DBG(c->log, "|conn:%p|path:%ui|PNS: %ud, unacked: %ud|", static_cast<void*>(c), c->path_id, i,
                c->ack_eliciting_bytes_in_flight[i]);
    // Each space counts from its own last ack-eliciting packet, so a later send in that space
    // pushes its probe back.
    uint64_t t = c->last_ack_eliciting_sent_time[i] + duration;
    if (i == ZQC_PNS_APP_DATA) {
      // Application data is not probed before confirmation. The result is then the best of the
      // spaces already examined, or UINT64_MAX if none of them had bytes in flight.
      if (!hsk_confirmed(c)) {
        ZQC_LOG_DBG(c->log, "|handshake not confirmed|");
        break;
      }
      // The peer may hold back ACKs in this space, so its allowance is added, scaled by the same
      // backoff.
      t += uint64_t(double(c->conn->peer_max_ack_delay_ms * 1000) * backoff);
    }
    if (t < best) {
      best = t;
      *pns = i;
    }
  }
  return best;
}

// True means the limit is reached. With a factor of 3 and 1200 bytes received, 2400 sent plus a
// further 1200 gives 3600 >= 3600, so landing exactly on the limit counts as reached. Clients, and
// servers that have sent nothing, are not limited.
bool zqc_send_ctl_check_anti_amplification(const zqc_send_ctl_t* c, uint64_t size) {
  if (!c->conn->is_server || c->bytes_sent == 0) return false;
  // The initial path takes its validation from the connection flags, any other path from its own
  // field; a null flags pointer counts as not validated.
  bool validated = c->conn->initial_path
                       ? (c->conn->flags && (*c->conn->flags & ZQC_CONN_FLAG_ADDR_VALIDATED))
                       : c->conn->path_validated;
  if (validated) return false;
  return c->bytes_sent + size >= uint64_t(c->conn->amplification_factor) * c->bytes_recv;
}

// One timer serves both loss and probes, and the timeout handler tells them apart by looking at
// the loss times again. A pending loss time comes first, then the amplification stop, then the
// probe timeout; with none of these the timer is cleared. Call it after any change to the state it
// reads.
void zqc_send_ctl_set_loss_detection_timer(zqc_send_ctl_t* c, uint64_t now) {
  uint32_t pns;
  uint64_t loss = zqc_send_ctl_get_earliest_loss_time(c, &pns);
  if (loss) {
    // A deadline already past is moved to now, which also keeps the logged interval from wrapping.
    uint64_t at = loss > now ? loss : now;
    zqc_timer_set(&c->timers, ZQC_TIMER_LOSS_DETECTION, at, now);
    ZQC_LOG_DBG(c->log, "|zqc_timer_set|earliest loss time|ZQC_TIMER_LOSS_DETECTION|conn:%p|path:%ui|pns:%d|expire:%ui|now:%ui|interval:%ui|",
                static_cast<void*>(c), c->path_id, int32_t(pns), at, now, at - now);
    return;
  }
  if (zqc_send_ctl_check_anti_amplification(c, 0)) {
    ZQC_LOG_DBG(c->log, "|amplification limit|stop timer|conn:%p|path:%ui|", static_cast<void*>(c),
                c->path_id);
    // A server at its limit could not send a probe, so the timer stays off until on_dgram_received
    // sees the limit lifted.
    zqc_timer_unset(&c->timers, ZQC_TIMER_LOSS_DETECTION);
    return;
  }
  bool any = false;
  for (uint32_t b : c->ack_eliciting_bytes_in_flight) any |= b != 0;
  // An empty flight still needs the timer at a client whose address the server may not have
  // validated.
  if (any || !zqc_send_ctl_peer_completed_address_validation(c)) {
    uint64_t t = zqc_send_ctl_get_pto_time_and_space(c, now, &pns);
    uint64_t at = t > now ? t : now;
    zqc_timer_set(&c->timers, ZQC_TIMER_LOSS_DETECTION, at, now);
    ZQC_LOG_DBG(c->log,
                "|zqc_timer_set|update|PTO|ZQC_TIMER_LOSS_DETECTION|conn:%p|path:%ui|pns:%d|expire:%ui|"
                "now:%ui|interval:%ui|pto_count:%ud|srtt:%ui",
                static_cast<void*>(c), c->path_id, int32_t(pns), at, now, at - now, c->pto_count,
                c->srtt);
    return;
  }
  ZQC_LOG_DBG(c->log, "|unset|no ack-eliciting pkts in flight|conn:%p|path:%ui|", static_cast<void*>(c),
              c->path_id);
  zqc_timer_unset(&c->timers, ZQC_TIMER_LOSS_DETECTION);
}

namespace {

// Persistent congestion (RFC 9002 §7.6): two lost ack-eliciting packets,
// none acknowledged between them, sent further apart than the duration,
// both after the first RTT sample.
bool persistent_congestion(zqc_send_ctl_t* c, uint32_t pns,
                           const std::vector<std::pair<uint64_t, uint64_t>>& lost) {
  // Expects the lost packets in rising number order, as the loss walk collects them. Fewer than
  // two cannot span a period.
  if (!c->first_rtt_sample_time || lost.size() < 2) return false;
  uint64_t var4 = 4 * c->rttvar;
  // Three probe timeouts without backoff: with srtt 100000, rttvar 10000 and a 25 ms ack delay
  // that is 3 * (100000 + 40000 + 25000) = 495000 us.
  uint64_t duration = 3 * (c->srtt + (var4 > ZQC_kGranularity ? var4 : ZQC_kGranularity) +
                           c->conn->peer_max_ack_delay_ms * 1000);
  const zqc_recv_record_t* acked = &acked_of(c)->rr[pns];
  // Index of the first packet of the current run. Packets sent no later than the first RTT sample
  // push it past themselves.
  size_t start = 0;
  for (size_t i = 0; i < lost.size(); ++i) {
    if (lost[i].second <= c->first_rtt_sample_time) {
      start = i + 1;
      continue;
    }
    if (i > start) {
      // An acknowledged packet between the previous lost one and this one
      // breaks the run.
      bool broken = false;
      for (uint32_t r = 0;; ++r) {
        const zqc_pktno_range_t* rg = zqc_recv_record_range(acked, r);
        if (!rg) break;
        // Tests whether a range reaches into the gap between two neighbouring losses. For losses 5
        // and 9, the range 6-7 does; 10-12 does not, because 10 is not below 9.
        if (rg->high > lost[i - 1].first && rg->low < lost[i].first) {
          broken = true;
          break;
        }
      }
      if (broken) {
        // The packet after the gap can still begin a new run of its own.
        start = i;
        continue;
      }
      if (lost[i].second - lost[start].second > duration) return true;
    }
  }
  return false;
}

// A probed packet whose data a copy delivered leaves the bytes in flight
// once acknowledged itself or declared lost, and the lists once no copy
// refers to it.
void leave_flight_after_copy_acked(zqc_send_ctl_t* c, zqc_send_queue_t* q, zqc_packet_out_t* po) {
  zqc_send_ctl_decrease_inflight(c, po);
  // A copy, or an original that copies still refer to, gives up its bytes but stays listed, so
  // pointers to it remain valid.
  if (po->origin || po->origin_ref_cnt > 0) return;
  zqc_send_queue_remove_unacked(q, po);
  zqc_send_queue_release_acked(q, po);
}

}  // namespace

// Walks the unacknowledged packets of one space up to the largest acknowledged number and declares
// lost those that are too old or too far behind. Returns how many were lost and leaves in
// loss_time the moment the next one would become so. It uses the current RTT, so the ACK handler
// updates that first.
uint32_t zqc_send_ctl_detect_lost(zqc_send_ctl_t* c, zqc_send_queue_t* q, uint32_t pns,
                                  uint64_t now) {
  // Rebuilt from scratch by the walk; if it stays 0, the timer falls back to the probe timeout.
  c->loss_time[pns] = 0;
  if (c->largest_acked[pns] == UINT64_MAX) {
    ZQC_LOG_DBG(c->log, "|exception|largest acked is not recorded|");
    return 0;
  }
  // Takes the larger RTT plus a fraction set by the shift: srtt 80000 and latest 96000 with a
  // shift of 3 give 96000 + 12000 = 108000 us.
  uint64_t loss_delay = c->srtt > c->latest_rtt ? c->srtt : c->latest_rtt;
  loss_delay += loss_delay >> c->ctl_reordering_time_threshold_shift;
  if (loss_delay < ZQC_kGranularity) loss_delay = ZQC_kGranularity;
  uint64_t largest = c->largest_acked[pns];
  // Without this test the subtraction would wrap for small numbers. With a threshold of 3, a
  // largest number of 10 makes 7 and below lost, while a largest of 2 makes nothing lost by
  // number.
  bool have_lost_pn = largest >= c->ctl_reordering_packet_threshold;
  uint64_t lost_pn = have_lost_pn ? largest - c->ctl_reordering_packet_threshold : 0;
  if (!have_lost_pn)
    ZQC_LOG_DBG(c->log, "|largest_acked:%ui|lost_pn:%ui|thresh:%ui|", largest, UINT64_MAX,
                c->ctl_reordering_packet_threshold);
  uint64_t lost_send_time = now > loss_delay ? now - loss_delay : 0;
  uint32_t count = 0, reinjected = 0;
  uint64_t largest_lost_sent_time = 0;
  std::vector<std::pair<uint64_t, uint64_t>> lost_ack_eliciting;
  zqc_list_head_t *pos, *tmp;
  // The walk must be the removal-tolerant kind, as the body may unlink the current packet.
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &q->unacked[pns]) {
    zqc_packet_out_t* po = zqc_packet_of(pos);
    if (po->path_id != c->path_id) continue;
    // Packets above the largest acknowledged number are not judged. Stopping here relies on
    // numbers rising within a path.
    if (po->pkt_num > largest) break;
    if (po->flags & ZQC_PO_ACKED) {
      // Its data arrived in a copy, but the packet itself stays in flight
      // until the same thresholds declare it lost.
      if (!po->in_flight) continue;
      if (po->sent_time <= lost_send_time || (have_lost_pn && po->pkt_num <= lost_pn)) {
        leave_flight_after_copy_acked(c, q, po);
      } else {
        uint64_t t = po->sent_time + loss_delay;
        if (c->loss_time[pns] == 0 || t < c->loss_time[pns]) c->loss_time[pns] = t;
      }
      continue;
    }
    // Another copy of this packet's data was acknowledged: nothing of it is
    // left to repair, so it leaves the unacknowledged list.
    bool data_acked = po->origin && (po->origin->flags & ZQC_PO_ACKED);
    if (data_acked && !po->in_flight) {
      po->flags |= ZQC_PO_ACKED;
      zqc_send_queue_remove_unacked(q, po);
      zqc_send_queue_release_acked(q, po);
      continue;
    }
    if (!po->in_flight) {
      ZQC_LOG_DBG(c->log, "|it's a copy of origin pkt|acked:%d|origin_acked:%d|origin_ref_cnt:%d|",
                  int32_t((po->flags & ZQC_PO_ACKED) != 0),
                  int32_t(po->origin && (po->origin->flags & ZQC_PO_ACKED)), int32_t(po->origin_ref_cnt));
      continue;
    }
    bool by_time = po->sent_time <= lost_send_time;
    bool by_pn = have_lost_pn && po->pkt_num <= lost_pn;
    if (!by_time && !by_pn) {
      // Not overdue yet: its deadline competes for the earliest one, which the timer will wait
      // for.
      uint64_t t = po->sent_time + loss_delay;
      if (c->loss_time[pns] == 0 || t < c->loss_time[pns]) c->loss_time[pns] = t;
      continue;
    }
    // Offered before the packet is copied, moved or released below.
    if (c->conn->reinject_lost && c->conn->reinject_lost(c->conn->user_data, po)) ++reinjected;
    zqc_send_ctl_decrease_inflight(c, po);
    bool retrans = !data_acked && zqc_frames_need_retrans(po->frame_types);
    // Datagrams are not resent by default. The connection setting, another frame in the packet
    // that needs repair, or a return of 1 from the callback makes it so.
    if (!data_acked && (po->frame_types & ZQC_FRAME_TYPE_DATAGRAM)) {
      int want = c->conn->dgram_lost ? c->conn->dgram_lost(c->conn->user_data, po) : 0;
      bool other = (po->frame_types & ZQC_FRAME_MASK_NEED_RETRANS & ~ZQC_FRAME_TYPE_DATAGRAM) != 0;
      retrans = c->conn->dgram_retransmit || other || want == 1;
    }
    ZQC_LOG_DBG(c->log, "|mark lost|pns:%d|pkt_num:%ui|lost_pn:%ui|po_sent_time:%ui|lost_send_time:%ui|loss_delay:%ui|frame:%s|repair:%d|",
                int32_t(pns), po->pkt_num, lost_pn, po->sent_time, lost_send_time, loss_delay,
                zqc_frame_type_2_str(po->frame_types), int32_t(retrans));
    // The persistent-congestion rule looks at ack-eliciting packets only, so others are kept out
    // of its list.
    if (zqc_frames_ack_eliciting(po->frame_types))
      lost_ack_eliciting.emplace_back(po->pkt_num, po->sent_time);
    if (po->sent_time > largest_lost_sent_time) largest_lost_sent_time = po->sent_time;
    ++count;
    // The copy carries the data onward while the sent packet waits in lost_wait, where a late ACK
    // can still find it and expose the loss as spurious.
    if (retrans && zqc_send_queue_copy_to_lost(q, po) == 0) {
      zqc_send_queue_move_to_lost_wait(q, po, pns);  // kept for a late ACK
      continue;
    }
    // Here the flag means that nothing is left to repair, not that the peer acknowledged this
    // number.
    po->flags |= ZQC_PO_ACKED;
    zqc_send_queue_remove_unacked(q, po);
    zqc_send_queue_release_acked(q, po);
  }
  if (reinjected && c->conn->reinjected) c->conn->reinjected(c->conn->user_data);
  c->lost_count += count;
  c->sampler_ctl.lost_count += count;
  c->sampler.loss = count;
  if (count) {
    ZQC_LOG_DBG(c->log, "|OnLostDetection|largest_lost sent time: %ui|", largest_lost_sent_time);
    // One call covers the whole batch and carries the latest send time among the lost packets.
    c->cc->on_lost(c->cc_state, largest_lost_sent_time, now);
    if (c->cc->reset_cwnd && persistent_congestion(c, pns, lost_ack_eliciting)) {
      ZQC_LOG_DBG(c->log, "|OnLostDetection|%s|", "Persistent congestion occurs");
      // Forgets the peak reached under the old window; is_cwnd_limited compares against twice this
      // value in slow start.
      c->max_bytes_in_flight = 0;
      c->cc->reset_cwnd(c->cc_state);
    }
    if (now >= c->last_loss_log + c->stats_interval) {
      ZQC_LOG_STAT(c->log,
                   "|%s |lost interval:%ui|lost_count:%ui|send_count:%ui|pkt_num:%ui|po_send_time:%ui|"
                   "srtt:%ui|cwnd:%ud|bw:%ui|conn_life:%ui|now:%ui|last_lost_time:%ui|",
                   "", now - c->last_loss_log, c->lost_count - c->lost_at_last_loss_log,
                   c->send_count - c->sent_at_last_loss_log, c->largest_acked[pns],
                   largest_lost_sent_time, c->srtt, zqc_send_ctl_cwnd(c), zqc_send_ctl_get_bandwidth(c),
                   now > c->create_time ? now - c->create_time : 0,
                   now, c->last_loss_log);
      // These snapshots make the next line report only losses and sends since this one.
      c->last_loss_log = now;
      c->lost_at_last_loss_log = c->lost_count;
      c->sent_at_last_loss_log = c->send_count;
    }
  }
  return count;
}

namespace {

void on_spurious_loss(zqc_send_ctl_t* c, uint64_t largest, uint64_t spurious_pn,
                      uint64_t spurious_sent, uint64_t now) {
  // Adapts only when the connection asks for it. The second test keeps the distance below from
  // wrapping.
  if (!c->conn->spurious_loss_adapt || largest < spurious_pn) return;
  // Widens the packet threshold just enough: with largest 20 and a spurious loss of 14 the
  // distance is 7, so only 13 and below would be lost and 14 would have survived.
  uint64_t dist = largest - spurious_pn + 1;
  if (dist > c->ctl_reordering_packet_threshold) c->ctl_reordering_packet_threshold = dist;
  if (now >= spurious_sent) {
    uint64_t r = c->srtt > c->latest_rtt ? c->srtt : c->latest_rtt;
    // Each step down allows more delay. With an RTT of 100000 and 140000 elapsed, a shift of 3
    // gives 112500, 2 gives 125000 and 1 gives 150000, which suffices. At 0 the allowance is twice
    // the RTT and the loop ends.
    while (c->ctl_reordering_time_threshold_shift > 0 &&
           r + (r >> c->ctl_reordering_time_threshold_shift) < now - spurious_sent)
      --c->ctl_reordering_time_threshold_shift;
  }
  ZQC_LOG_DBG(c->log, "|ctl_reordering_packet_threshold:%ui|ctl_reordering_time_threshold_shift:%d|",
              c->ctl_reordering_packet_threshold, int32_t(c->ctl_reordering_time_threshold_shift));
}

// Both ends of a range belong to it.
bool in_ranges(const zqc_ack_info_t* ack, uint64_t pn) {
  for (uint32_t i = 0; i < ack->n_ranges; ++i)
    if (pn >= ack->ranges[i].low && pn <= ack->ranges[i].high) return true;
  return false;
}

// Whether one range of the record (highest first) holds all of `r`.
bool record_holds(const zqc_recv_record_t* rr, const zqc_pktno_range_t& r) {
  for (zqc_list_head_t* p = rr->list_head.next; p != &rr->list_head; p = p->next) {
    const zqc_pktno_range_t& have = ZQC_CONTAINER_OF(p, zqc_pktno_range_node_t, list)->range;
    // Ranges further on are lower still, so none of them can reach r.high either.
    if (have.high < r.high) return false;
    if (have.low <= r.low) return true;
  }
  return false;
}

// Packets declared lost that this ACK covers after all (spurious losses):
// found from the newest back to the ACK's lowest number (the list rises by
// number per path) and taken oldest first, since taking a packet may free
// its original (a lower number).
// Packets at the front whose data arrived in another copy leave the list.
template <typename Take>
void take_late_acks(zqc_send_ctl_t* c, zqc_send_queue_t* q, uint32_t pns,
                    const zqc_ack_info_t* ack, Take&& take) {
  zqc_list_head_t* head = &q->lost_wait[pns];
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, head) {
    // Releasing a copy may free its original, which lies before it.
    zqc_packet_out_t* po = zqc_packet_of(pos);
    bool data_acked = (po->flags & ZQC_PO_ACKED) || (po->origin && (po->origin->flags & ZQC_PO_ACKED));
    if (!data_acked) break;
    if (po->in_flight || (!po->origin && po->origin_ref_cnt > 0)) continue;  // its copies free it
    po->flags |= ZQC_PO_ACKED;
    zqc_send_queue_remove_unacked(q, po);
    zqc_send_queue_release_acked(q, po);
  }
  // The rest of the search is skipped when no lost packet is waiting for a late ACK.
  if (zqc_list_empty(head)) return;
  // A lost packet was in no earlier ACK: only ranges that the acknowledged
  // record (with this ACK's packets already in it) does not hold whole can
  // cover one. The ACKs of a transfer repeat their older ranges.
  const zqc_recv_record_t* acked = &acked_of(c)->rr[pns];
  uint64_t lowest = UINT64_MAX, largest = 0;
  for (uint32_t i = 0; i < ack->n_ranges; ++i) {
    const zqc_pktno_range_t& r = ack->ranges[i];
    // If 40 was declared lost, the record holds 1-39 and 41-50. An ACK range 1-50 is then not held
    // whole, so 1 and 50 become the search bounds.
    if (record_holds(acked, r)) continue;
    lowest = std::min(lowest, r.low);
    largest = std::max(largest, r.high);
  }
  if (lowest == UINT64_MAX) return;
  // Gathered first and taken afterwards, because taking a packet unlinks it and would disturb this
  // backward walk.
  std::vector<zqc_packet_out_t*> late;
  for (zqc_list_head_t* p = head->prev; p != head; p = p->prev) {
    zqc_packet_out_t* po = zqc_packet_of(p);
    if (po->path_id != c->path_id) continue;  // numbers rise per path
    if (po->pkt_num < lowest) break;
    if (po->pkt_num <= largest && in_ranges(ack, po->pkt_num)) late.push_back(po);
  }
  for (auto it = late.rbegin(); it != late.rend(); ++it) take(*it);
}

}  // namespace

// Handles an ACK with at least one range, the highest first. Returns ZQC_EILLEGAL for a number
// never sent, before any state has changed, and 0 otherwise, also when the ACK brings nothing new.
int zqc_send_ctl_on_ack_received(zqc_send_ctl_t* c, zqc_pn_ctl_t* pn_ctl, zqc_send_queue_t* q,
                                 const zqc_ack_info_t* ack, uint64_t now, bool allow_rtt) {
  uint32_t pns = ack->pns < ZQC_PNS_N ? ack->pns : ZQC_PNS_APP_DATA;
  uint64_t ack_largest = ack->ranges[0].high;
  if (pn_ctl && ack_largest > pn_ctl->largest_sent[pns]) {
    ZQC_LOG_ERR(c->log, "|pkt is not sent yet|%ui|", ack_largest);
    return ZQC_EILLEGAL;
  }
  bool trim = false;
  if (pn_ctl) {
    // If the packets acknowledged here carried ACKs of ours, this yields the highest number those
    // reported; a rise means the receive record can be cut.
    uint64_t la = zqc_ack_sent_record_on_ack(&pn_ctl->ack_sent_record[pns], ack->ranges,
                                             ack->n_ranges);
    if (la > pn_ctl->largest_acked_ack[pns]) {
      pn_ctl->largest_acked_ack[pns] = la;
      trim = true;
    }
  }
  uint64_t prior_delivered = c->sampler_ctl.delivered;
  // Delivered and in-flight figures are saved before the packets below change them, so the sampler
  // can compare before and after.
  c->sampler_ctl.prior_delivered_at_ack = prior_delivered;
  c->sampler_ctl.prior_bytes_in_flight = c->ctl_bytes_in_flight;
  uint32_t saved_loss = 0;
  // Has to precede the walks, which add to the sample packet by packet.
  zqc_sampler_reset(&c->sampler);
  bool any = false, largest_updated = false, eliciting = false;
  uint64_t spurious_pn = UINT64_MAX, spurious_sent = 0;
  // Settles one acknowledged packet. Both the unacknowledged list and the late ACKs of lost
  // packets go through it, so the callbacks and counters treat them alike.
  auto take = [&](zqc_packet_out_t* po) {
    if (po->flags & ZQC_PO_ACKED) {
      // Data acknowledged in a copy earlier; now the packet itself arrived.
      if (po->in_flight) leave_flight_after_copy_acked(c, q, po);
      return;
    }
    any = true;
    if (c->largest_acked[pns] == UINT64_MAX || po->pkt_num > c->largest_acked[pns]) {
      c->largest_acked[pns] = po->pkt_num;
      c->largest_acked_sent_time[pns] = po->sent_time;
      largest_updated = true;
    }
    if (pn_ctl && (po->frame_types & ZQC_FRAME_MASK_ACKS) &&
        po->largest_ack > pn_ctl->largest_acked_ack[pns]) {
      pn_ctl->largest_acked_ack[pns] = po->largest_ack;
      trim = true;
    }
    eliciting |= zqc_frames_ack_eliciting(po->frame_types) != 0;
    ZQC_LOG_DBG(c->log,
                "|conn:%p|path:%ui|pkt_num:%ui|origin_pktnum:%ui|size:%ud|pns:%d|pkt_type:%s|frame:%s|"
                "conn_state:%s|frame_largest_ack:%ui|path_largest_ack:%ui|",
                static_cast<void*>(c), c->path_id, po->pkt_num, po->origin ? po->origin->pkt_num : 0,
                po->used_size, int32_t(pns), zqc_pkt_type_2_str(po->pkt_type),
                zqc_frame_type_2_str(po->frame_types), conn_state(c), po->largest_ack,
                c->largest_acked[pns]);
    // Read later by persistent_congestion, to break runs of losses, and by take_late_acks, to skip
    // repeated ranges.
    zqc_recv_record_add(&acked_of(c)->rr[pns], po->pkt_num);
    zqc_sampler_update(&c->sampler, po, &c->sampler_ctl, now, c->log);
    if (po->flags & ZQC_PO_LOST) {
      // Once per ACK; the reordering distance from the lowest such packet.
      if (spurious_pn == UINT64_MAX) ++c->spurious_loss_count;
      // The lowest number gives the largest reordering distance, which covers the other spurious
      // losses of this ACK as well.
      if (po->pkt_num < spurious_pn) {
        spurious_pn = po->pkt_num;
        spurious_sent = po->sent_time;
      }
    }
    if ((po->frame_types & ZQC_FRAME_TYPE_DATAGRAM) && c->conn->dgram_acked)
      c->conn->dgram_acked(c->conn->user_data, po);
    if (c->conn->on_packet_acked) c->conn->on_packet_acked(c->conn->user_data, po);
    // Saved first because the decrease clears it. A packet already declared lost has left the
    // flight and so does not reach on_ack, and the controller sees the reduced flight when it is
    // called.
    bool was_in_flight = po->in_flight;
    zqc_send_ctl_decrease_inflight(c, po);
    if (was_in_flight && c->cc->on_ack) c->cc->on_ack(c->cc_state, po, now);
    po->flags |= ZQC_PO_ACKED;
    // Marks the shared original, through which the other copies learn that their data has arrived.
    if (po->origin) po->origin->flags |= ZQC_PO_ACKED;
    // An original with copies still out stays listed (marked done) until the
    // last copy goes.
    if (!po->origin && po->origin_ref_cnt > 0) return;
    zqc_send_queue_remove_unacked(q, po);
    zqc_send_queue_release_acked(q, po);
    ZQC_LOG_DBG(c->log, "|sndq_packets_used:%ud||sndq_packets_used_bytes:%ud|sndq_packets_free:%ud|",
                uint32_t(q->sndq_packets_used), uint32_t(q->sndq_packets_used_bytes),
                uint32_t(q->sndq_packets_free));
  };
  zqc_list_head_t *pos, *tmp;
  ZQC_LIST_FOR_EACH_SAFE(pos, tmp, &q->unacked[pns]) {
    zqc_packet_out_t* po = zqc_packet_of(pos);
    if (po->path_id != c->path_id) continue;
    if (po->pkt_num > ack_largest) break;
    if (in_ranges(ack, po->pkt_num)) take(po);
  }
  // Must follow the walk above, which puts this ACK's packets into the acknowledged record that
  // the late search consults.
  take_late_acks(c, q, pns, ack, take);
  // An ACK that settles no new data stops here, without touching RTT, loss state or the timer.
  if (!any) return 0;
  // A sample needs a newly acknowledged largest packet and at least one ack-eliciting packet;
  // otherwise the peer may have delayed its ACK by an unknown time or the RTT was already
  // measured.
  if (allow_rtt && largest_updated && eliciting) {
    uint64_t sent = c->largest_acked_sent_time[pns];
    zqc_send_ctl_update_rtt(c, now > sent ? now - sent : 0, ack->ack_delay, now);
  }
  // Reordering distance from the largest acknowledged packet of the space.
  if (spurious_pn != UINT64_MAX)
    on_spurious_loss(c, c->largest_acked[pns], spurious_pn, spurious_sent, now);
  // Runs after the RTT update and the threshold adaptation, so packets are judged by the fresh
  // values.
  saved_loss = zqc_send_ctl_detect_lost(c, q, pns, now);
  // The peer is known to have seen our ACK up to this number, so the record is cut there and later
  // ACKs need not repeat it.
  if (trim && pn_ctl) {
    zqc_recv_record_del(&pn_ctl->recv_record[pns], pn_ctl->largest_acked_ack[pns] + 1);
    ZQC_LOG_DBG(c->log, "|zqc_recv_record_del from %ui|pns:%d|", pn_ctl->largest_acked_ack[pns] + 1,
                int32_t(pns));
  }
  // A client keeps its backoff until the server is known to have validated it, since an ACK alone
  // does not prove that.
  if (zqc_send_ctl_peer_completed_address_validation(c)) c->pto_count = 0;
  ZQC_LOG_DBG(c->log, "|zqc_send_ctl_set_loss_detection_timer|acked|pto_count:%ud|", c->pto_count);
  zqc_send_ctl_set_loss_detection_timer(c, now);
  // The mark is lifted only when delivered is strictly beyond it, that is, after the data of the
  // limited period has been acknowledged.
  if (c->sampler_ctl.app_limited && c->sampler_ctl.app_limited < c->sampler_ctl.delivered)
    c->sampler_ctl.app_limited = 0;
  if (c->cc->on_ack_sampled) {
    c->sampler.loss = saved_loss;
    int r = zqc_sampler_generate(&c->sampler, &c->sampler_ctl, now, c->log);
    // Sample-driven controllers are called even if no rate sample came out, as they also take the
    // loss and RTT figures; others wait for a usable one.
    if (c->cc->init_sampled || r != ZQC_RATE_SAMPLE_NONE) {
      // Bandwidth changes worth a statistics line, at most one per interval.
      const bool watch_bw = c->cc->get_bandwidth && zqc_log_switch() && c->log && c->log->log_level > ZQC_LOG_WARN &&
                            now >= c->last_bw_log + c->stats_interval;
      const uint64_t bw_before = watch_bw ? cc_bandwidth(c) : 0;
      c->cc->on_ack_sampled(c->cc_state, &c->sampler);
      if (watch_bw) {
        const uint64_t bw_after = cc_bandwidth(c);
        const uint64_t diff = bw_after > bw_before ? bw_after - bw_before : bw_before - bw_after;
        // Compares percentages without division: from 1000000 to 1600000 at 50 percent, 60000000
        // exceeds 50000000 and is logged. A first estimate after 0 qualifies too.
        if (bw_after && diff * 100 > bw_before * c->bw_change_percent) {
          c->last_bw_log = now;
          ZQC_LOG_STAT(c->log, "|%s |bandwidth change record|bw_before:%ui|bw_after:%ui|srtt:%ui|cwnd:%ui|",
                       "", bw_before, bw_after, c->srtt, uint64_t(zqc_send_ctl_cwnd(c)));
        }
      }
      if (c->cc->info) {
        const zqc_bbr_info_ops_t* i = c->cc->info;
        ZQC_LOG_DBG(c->log,
                    "|%s |bbr on ack|mode:%ud|pacing_rate:%ud|bw:%ud|cwnd:%ui|full_bw_reached:%ud|"
                    "inflight:%ud|srtt:%ui|latest_rtt:%ui|min_rtt:%ui|applimit:%ud|lost:%ud|recovery:%ud|"
                    "recovery_start:%ui|idle_restart:%ud|packet_conservation:%ud|round_start:%ud|",
                    "", bbr_mode(c), uint32_t(cc_pacing_rate(c)), uint32_t(cc_bandwidth(c)),
                    uint64_t(zqc_send_ctl_cwnd(c)),
                    i->full_bw_reached ? i->full_bw_reached(c->cc_state) : 0u, c->ctl_bytes_in_flight,
                    c->srtt, c->latest_rtt, bbr_min_rtt(c), uint32_t(c->sampler_ctl.app_limited != 0),
                    saved_loss, i->recovery_mode ? i->recovery_mode(c->cc_state) : 0u,
                    i->recovery_start_time ? i->recovery_start_time(c->cc_state) : uint64_t(0),
                    i->idle_restart ? i->idle_restart(c->cc_state) : 0u,
                    i->packet_conservation ? i->packet_conservation(c->cc_state) : 0u,
                    i->round_start ? i->round_start(c->cc_state) : 0u);
      }
    }
  }
  zqc_send_ctl_info_circle_record(c, now);
  return 0;
}

// Drops the space from the timer's inputs, so it can no longer be picked for loss or probing, and
// restarts the backoff. The timer is set last, from the cleared state.
void zqc_send_ctl_on_pns_discard(zqc_send_ctl_t* c, uint32_t pns, uint64_t now) {
  c->loss_time[pns] = 0;
  c->last_ack_eliciting_sent_time[pns] = 0;
  c->ack_eliciting_bytes_in_flight[pns] = 0;
  c->pto_count = 0;
  ZQC_LOG_DBG(c->log, "|zqc_send_ctl_set_loss_detection_timer on discard pns:%ud", pns);
  zqc_send_ctl_set_loss_detection_timer(c, now);
}

void zqc_send_ctl_on_dgram_received(zqc_send_ctl_t* c, uint64_t size, uint64_t now) {
  // Compares the limit before and after the bytes are added. The timer is re-armed only on the
  // change from blocked to free, since that block is what had stopped it.
  bool before = zqc_send_ctl_check_anti_amplification(c, 0);
  c->bytes_recv += size;
  ++c->recv_count;
  if (before && !zqc_send_ctl_check_anti_amplification(c, 0)) {
    ZQC_LOG_DBG(c->log, "|anti-amplification state unlock|");
    zqc_send_ctl_set_loss_detection_timer(c, now);
  }
}

// Returns 1 when the caller should send a probe in *pns. In the other cases it returns 0 and
// leaves *pns as it was.
int zqc_send_ctl_on_loss_detection_timeout(zqc_send_ctl_t* c, zqc_send_queue_t* q, uint64_t now,
                                           uint32_t* pns) {
  ZQC_LOG_DBG(c->log, "|path:%ui|loss_detection_timeout|", c->path_id);
  int probes = 0;
  uint32_t lpns;
  // A pending loss time means the timer was set for loss, so no probe is sent and the backoff does
  // not grow.
  if (zqc_send_ctl_get_earliest_loss_time(c, &lpns)) {
    ZQC_LOG_DBG(c->log, "|zqc_send_ctl_detect_lost|");
    zqc_send_ctl_detect_lost(c, q, lpns, now);
    ZQC_LOG_DBG(c->log, "|zqc_send_ctl_set_loss_detection_timer|loss|");
  } else {
    // Nothing is in flight and the peer needs no help with validation, so there is nothing to
    // probe and the timer is not set again.
    if (c->ctl_bytes_in_flight == 0 && zqc_send_ctl_peer_completed_address_validation(c)) {
      ZQC_LOG_WRN(c->log, "|exception|peer validated address while inflight bytes is 0|");
      return 0;
    }
    // Called for the space only, and before the count rises, so the choice uses the same backoff
    // that set the timer. The increment then lengthens the next timeout.
    zqc_send_ctl_get_pto_time_and_space(c, now, pns);
    probes = 1;
    ++c->pto_count;
  }
  zqc_send_ctl_set_loss_detection_timer(c, now);
  return probes;
}

// Returns the path to its starting estimates and queues its outstanding packets for sending again.
// bytes_sent and bytes_recv carry on, so the amplification check still sees the whole history.
void zqc_send_ctl_reset(zqc_send_ctl_t* c, zqc_send_queue_t* q, uint64_t now) {
  for (uint32_t pns = 0; pns < ZQC_PNS_N; ++pns) {
    zqc_list_head_t *pos, *tmp;
    for (zqc_list_head_t* l : {&q->unacked[pns], &q->lost_wait[pns]}) {
      ZQC_LIST_FOR_EACH_SAFE(pos, tmp, l) {
        zqc_packet_out_t* po = zqc_packet_of(pos);
        // Clears the packet's in_flight mark along with the bytes; with the mark left set, the
        // next send would not charge it.
        zqc_send_ctl_decrease_inflight(c, po);
        zqc_send_queue_remove_unacked(q, po);
        zqc_list_add_tail(&po->list, &q->send);
      }
    }
    c->largest_acked[pns] = UINT64_MAX;
    c->largest_acked_sent_time[pns] = 0;
    c->loss_time[pns] = 0;
    c->last_ack_eliciting_sent_time[pns] = 0;
    c->largest_ack_eliciting_sent[pns] = 0;
    c->ack_eliciting_bytes_in_flight[pns] = 0;
    zqc_recv_record_destroy(&acked_of(c)->rr[pns]);
  }
  // These packets join the tail of the send list, behind the ones moved above.
  for (zqc_list_head_t* l : {&q->high_pri, &q->lost, &q->pto_probe}) {
    zqc_list_head_t *pos, *tmp;
    ZQC_LIST_FOR_EACH_SAFE(pos, tmp, l) {
      zqc_list_del(pos);
      zqc_list_add_tail(pos, &q->send);
    }
  }
  c->ctl_bytes_in_flight = 0;
  c->srtt = ZQC_kInitialRtt;
  c->rttvar = ZQC_kInitialRtt / 2;
  c->min_rtt = 0xffffffffu;
  c->latest_rtt = 0;
  c->first_rtt_sample_time = 0;
  c->pto_count = 0;
  c->send_count = c->lost_count = c->tlp_count = c->spurious_loss_count = c->recv_count = 0;
  c->max_bytes_in_flight = 0;
  c->dgram_send_count = c->dgram_reinj_send_count = 0;
  c->window_send_count = c->last_window_send_count = 0;
  c->window_loss_count = c->last_window_loss_count = 0;
  c->window_start = 0;
  c->ctl_reordering_packet_threshold = ZQC_kPacketThreshold;
  c->ctl_reordering_time_threshold_shift = ZQC_kTimeThresholdShift;
  // Zero also means "not application-limited", and the delivered count starts over.
  memset(&c->sampler_ctl, 0, sizeof(c->sampler_ctl));
  zqc_sampler_reset(&c->sampler);
  // Copied out first, because the pacer being initialised is the one that holds it.
  zqc_pacing_source_t src = c->pacer.src;
  zqc_pacing_init(&c->pacer, c->conn->pacing_on, &src, c->log);
  // Nothing is in flight any more; the next ack-eliciting send arms the timer again.
  zqc_timer_unset(&c->timers, ZQC_TIMER_LOSS_DETECTION);
  (void)now;
}
