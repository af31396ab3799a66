// Loss recovery and congestion control on a simulated clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/zqc_cc.h"
#include "quic/zqc_send_ctl.h"
#include "quic/zqc_timer.h"

namespace {

// One path: connection facts, send queue, packet-number control, send control.
class PathSim {
 public:
  explicit PathSim(const zqc_cc_ops_t* cc = &zqc_cubic_cb, zqc_cc_settings_t s = {},
                   bool server = false) {
    conn_.is_server = server;
    conn_.flags = &flags_;
    q_ = zqc_send_queue_create(1200, 0, nullptr);
    pn_ = zqc_pn_ctl_create();
    ctl_ = zqc_send_ctl_create(&conn_, 0, cc, s, nullptr, now_);
  }
  ~PathSim() {
    zqc_send_ctl_destroy(ctl_);
    zqc_pn_ctl_destroy(pn_);
    zqc_send_queue_destroy(q_);
  }
  // Sends one ack-eliciting packet of `size` bytes in the space.
  uint64_t Send(uint32_t size = 1200, uint32_t pns = ZQC_PNS_APP_DATA) {
    uint32_t type = pns == ZQC_PNS_INIT ? ZQC_PTYPE_INIT
                    : pns == ZQC_PNS_HSK ? ZQC_PTYPE_HSK
                                         : ZQC_PTYPE_SHORT_HEADER;
    zqc_packet_out_t* po = zqc_packet_out_get_and_insert_send(q_, type);
    po->pkt_num = pn_->next_pkt_num[pns]++;
    po->frame_types = ZQC_FRAME_TYPE_STREAM;
    po->used_size = size;
    zqc_send_ctl_on_packet_sent(ctl_, pn_, q_, po, now_);
    return po->pkt_num;
  }
  // Acknowledges [low, high] ranges (highest first).
  int Ack(std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t delay = 0,
          uint32_t pns = ZQC_PNS_APP_DATA) {
    zqc_ack_info_t info{};
    info.pns = pns;
    info.n_ranges = uint32_t(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
      info.ranges[i] = zqc_pktno_range_t{ranges[i].first, ranges[i].second};
    info.ack_delay = delay;
    return zqc_send_ctl_on_ack_received(ctl_, pn_, q_, &info, now_, true);
  }
  // Sends the first packet waiting on the lost list as a retransmission.
  zqc_packet_out_t* SendLost() {
    if (q_->lost.next == &q_->lost) return nullptr;
    zqc_packet_out_t* po = zqc_packet_of(q_->lost.next);
    po->pkt_num = pn_->next_pkt_num[ZQC_PNS_APP_DATA]++;
    zqc_send_ctl_on_packet_sent(ctl_, pn_, q_, po, now_);
    return po;
  }
  size_t LostQueued() const {
    size_t n = 0;
    for (zqc_list_head_t* p = q_->lost.next; p != &q_->lost; p = p->next) ++n;
    return n;
  }
  uint64_t now_ = 1000000;
  uint64_t flags_ = ZQC_CONN_FLAG_HSK_CONFIRMED;
  zqc_send_ctl_conn_t conn_;
  zqc_send_queue_t* q_;
  zqc_pn_ctl_t* pn_;
  zqc_send_ctl_t* ctl_;
};

TEST(ZqcRecovery, RttEstimator) {
  PathSim s;
  s.Send();
  s.now_ += 100000;
  ASSERT_EQ(s.Ack({{0, 0}}), 0);
  EXPECT_EQ(s.ctl_->srtt, 100000u);
  EXPECT_EQ(s.ctl_->rttvar, 50000u);
  EXPECT_EQ(s.ctl_->min_rtt, 100000u);
  // An ACK delay larger than the sample is not subtracted.
  zqc_send_ctl_update_rtt(s.ctl_, 120000, 200000, s.now_);
  EXPECT_EQ(s.ctl_->srtt, 100000 - 100000 / 8 + 120000 / 8);
  // The peer's max_ack_delay caps the delay once the handshake is confirmed.
  uint64_t srtt = s.ctl_->srtt;
  zqc_send_ctl_update_rtt(s.ctl_, 130000, 100000, s.now_);
  EXPECT_EQ(s.ctl_->srtt, srtt - srtt / 8 + (130000 - 25000) / 8);
  // latest = min_rtt + delay - 999 µs is still adjusted (1 ms tolerance).
  srtt = s.ctl_->srtt;
  zqc_send_ctl_update_rtt(s.ctl_, 100000 + 20000 - 999, 20000, s.now_);
  EXPECT_EQ(s.ctl_->srtt, srtt - srtt / 8 + (100000 - 999) / 8);
}

// A path is application-limited only with room in its window for one more
// full packet and nothing waiting to be sent; the mark then covers what is
// already in flight, so samples of those packets count as limited too.
TEST(ZqcRecovery, ApplicationLimitedNeedsRoomAndNothingWaiting) {
  struct Row {
    const char* name;
    int in_flight;  // packets of 1200 bytes; -1: as many as the window takes
    bool queued;    // one packet waits on the send list
    bool buffers_empty;
    bool limited;
  };
  const Row rows[] = {
      {"idle", 0, false, true, true},
      {"some in flight", 3, false, true, true},
      {"data waiting in the queue", 0, true, true, false},
      {"packets waiting in the path's buffers", 0, false, false, false},
      {"window full", -1, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PathSim s;
    const int n = r.in_flight >= 0 ? r.in_flight : int(zqc_send_ctl_cwnd(s.ctl_) / 1200);
    for (int i = 0; i < n; ++i) s.Send();
    if (r.queued) {
      ASSERT_NE(zqc_packet_out_get_and_insert_send(s.q_, ZQC_PTYPE_SHORT_HEADER), nullptr);
    }
    EXPECT_EQ(zqc_send_ctl_check_app_limited(s.ctl_, s.q_, r.buffers_empty), r.limited);
    const uint64_t in_flight = s.ctl_->ctl_bytes_in_flight;
    EXPECT_EQ(s.ctl_->sampler_ctl.app_limited, r.limited ? (in_flight ? in_flight : 1) : 0);
  }
}

TEST(ZqcRecovery, PacketThresholdLoss) {
  PathSim s;
  for (int i = 0; i < 6; ++i) s.Send();
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 6u * 1200);
  s.now_ += 50000;
  ASSERT_EQ(s.Ack({{5, 5}}), 0);
  // 5 - 3 = 2: packets 0, 1, 2 are lost; 3 and 4 wait for the time threshold.
  EXPECT_EQ(s.ctl_->lost_count, 3u);
  EXPECT_EQ(s.LostQueued(), 3u);
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 2u * 1200);
  EXPECT_NE(s.ctl_->loss_time[ZQC_PNS_APP_DATA], 0u);
  // An ACK of a packet never sent is refused.
  EXPECT_EQ(s.Ack({{50, 50}}), ZQC_EILLEGAL);
}

TEST(ZqcRecovery, LostRetransmissionLeavesOnceAnotherCopyIsAcknowledged) {
  PathSim s;
  for (int i = 0; i < 4; ++i) s.Send();  // 0..3
  s.now_ += 50000;
  ASSERT_EQ(s.Ack({{1, 3}}), 0);  // 0 is lost
  zqc_packet_out_t* first = s.SendLost();  // 4
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 3; ++i) s.Send();  // 5..7
  s.now_ += 50000;
  ASSERT_EQ(s.Ack({{5, 7}}), 0);  // the retransmission 4 is lost too
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 0u);
  zqc_packet_out_t* second = s.SendLost();  // 8
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 1200u);
  s.now_ += 50000;
  ASSERT_EQ(s.Ack({{8, 8}}), 0);
  // The data is acknowledged: neither the original nor the lost copy waits
  // for an acknowledgement or goes out again.
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 0u);
  EXPECT_EQ(s.q_->unacked_cnt, 0u);
  EXPECT_EQ(s.q_->unacked[ZQC_PNS_APP_DATA].next, &s.q_->unacked[ZQC_PNS_APP_DATA]);
  EXPECT_EQ(s.LostQueued(), 0u);
  EXPECT_EQ(s.ctl_->loss_time[ZQC_PNS_APP_DATA], 0u);
}

TEST(ZqcRecovery, TimeThresholdLossThroughTheTimer) {
  PathSim s;
  s.Send();
  s.now_ += 1000;
  s.Send();
  s.now_ += 100000;
  ASSERT_EQ(s.Ack({{1, 1}}), 0);
  uint64_t loss_time = s.ctl_->loss_time[ZQC_PNS_APP_DATA];
  ASSERT_NE(loss_time, 0u);
  // 9/8 of max(srtt, latest) after packet 0 was sent.
  EXPECT_EQ(loss_time, 1000000u + 100000 + 100000 / 8);
  EXPECT_TRUE(zqc_timer_is_set(&s.ctl_->timers, ZQC_TIMER_LOSS_DETECTION));
  EXPECT_EQ(s.ctl_->timers.timer[ZQC_TIMER_LOSS_DETECTION].expire_time, loss_time);
  s.now_ = loss_time;
  uint32_t pns;
  EXPECT_EQ(zqc_send_ctl_on_loss_detection_timeout(s.ctl_, s.q_, s.now_, &pns), 0);
  EXPECT_EQ(s.ctl_->lost_count, 1u);
}

TEST(ZqcRecovery, LossDelayFloorAndSpuriousAdaptation) {
  PathSim s;
  s.conn_.spurious_loss_adapt = 1;
  for (int i = 0; i < 8; ++i) s.Send();
  s.ctl_->srtt = 0;
  s.ctl_->latest_rtt = 0;
  s.ctl_->first_rtt_sample_time = 0;
  s.now_ += 1500;  // below the 2 ms floor: only the packet threshold applies
  zqc_ack_info_t info{};
  info.pns = ZQC_PNS_APP_DATA;
  info.n_ranges = 1;
  info.ranges[0] = {7, 7};
  ASSERT_EQ(zqc_send_ctl_on_ack_received(s.ctl_, s.pn_, s.q_, &info, s.now_, false), 0);
  EXPECT_EQ(s.ctl_->lost_count, 5u);  // 0..4
  // Packet 0 arrives after all: reordering of 8 packets widens the threshold.
  s.now_ += 500;
  ASSERT_EQ(s.Ack({{7, 7}, {0, 0}}), 0);
  EXPECT_EQ(s.ctl_->spurious_loss_count, 1u);
  EXPECT_EQ(s.ctl_->ctl_reordering_packet_threshold, 8u);
}

// Lost packets wait outside the unacknowledged list for a late ACK: loss
// detection does not see them again, a late ACK still finds them (a
// spurious loss, measured from the lowest of them), and all leave once
// their repairs are acknowledged.
TEST(ZqcRecovery, LostPacketsWaitApartForALateAckOrTheirRepair) {
  PathSim s;
  s.conn_.spurious_loss_adapt = 1;
  for (int i = 0; i < 10; ++i) s.Send();  // 0..9
  s.now_ += 50000;
  ASSERT_EQ(s.Ack({{9, 9}}), 0);
  EXPECT_EQ(s.ctl_->lost_count, 7u);  // 0..6 by the packet threshold
  auto numbers = [](zqc_list_head_t* head) {
    std::vector<uint64_t> v;
    for (zqc_list_head_t* p = head->next; p != head; p = p->next)
      v.push_back(zqc_packet_of(p)->pkt_num);
    return v;
  };
  zqc_list_head_t* waiting = &s.q_->lost_wait[ZQC_PNS_APP_DATA];
  zqc_list_head_t* unacked = &s.q_->unacked[ZQC_PNS_APP_DATA];
  EXPECT_EQ(numbers(waiting), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(numbers(unacked), (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(s.LostQueued(), 7u);
  // A late ACK of 2..4 and 6: one spurious loss, reordering 9 - 2 + 1.
  s.now_ += 1000;
  ASSERT_EQ(s.Ack({{9, 9}, {6, 6}, {2, 4}}), 0);
  EXPECT_EQ(s.ctl_->spurious_loss_count, 1u);
  EXPECT_EQ(s.ctl_->ctl_reordering_packet_threshold, 8u);
  // Those acknowledged are done but stay while their repairs refer to them.
  std::vector<uint64_t> done;
  for (zqc_list_head_t* p = waiting->next; p != waiting; p = p->next)
    if (zqc_packet_of(p)->flags & ZQC_PO_ACKED) done.push_back(zqc_packet_of(p)->pkt_num);
  EXPECT_EQ(done, (std::vector<uint64_t>{2, 3, 4, 6}));
  EXPECT_EQ(s.ctl_->lost_count, 7u);  // nothing declared again
  // The repairs go out (a sender drops those of acknowledged data; this
  // simulation sends what the lost list holds) and are acknowledged.
  std::vector<zqc_packet_out_t*> repairs;
  while (zqc_packet_out_t* po = s.SendLost()) repairs.push_back(po);
  ASSERT_EQ(repairs.size(), 7u);  // 10..16
  s.now_ += 50000;
  ASSERT_EQ(s.Ack({{7, 16}}), 0);
  EXPECT_TRUE(numbers(waiting).empty());
  EXPECT_TRUE(numbers(unacked).empty());
  EXPECT_EQ(s.q_->unacked_cnt, 0u);
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 0u);
}

TEST(ZqcRecovery, PtoBackoffAndBase) {
  PathSim s;
  s.Send();
  s.ctl_->srtt = 100000;
  s.ctl_->rttvar = 10000;
  uint32_t pns;
  uint64_t base_time = s.ctl_->last_ack_eliciting_sent_time[ZQC_PNS_APP_DATA];
  uint64_t t0 = zqc_send_ctl_get_pto_time_and_space(s.ctl_, s.now_, &pns);
  EXPECT_EQ(pns, uint32_t(ZQC_PNS_APP_DATA));
  EXPECT_EQ(t0, base_time + 140000 + 25000);
  s.ctl_->pto_count = 2;
  EXPECT_EQ(zqc_send_ctl_get_pto_time_and_space(s.ctl_, s.now_, &pns),
            base_time + 4 * 140000 + 4 * 25000);
  s.conn_.pto_backoff_base = 1.5;
  s.ctl_->pto_count = 3;
  EXPECT_EQ(zqc_send_ctl_get_pto_time_and_space(s.ctl_, s.now_, &pns),
            base_time + uint64_t(140000 * 3.375) + uint64_t(25000 * 3.375));
  // PTO expiry counts and re-arms.
  s.conn_.pto_backoff_base = 2;
  s.ctl_->pto_count = 0;
  EXPECT_EQ(zqc_send_ctl_on_loss_detection_timeout(s.ctl_, s.q_, t0, &pns), 1);
  EXPECT_EQ(s.ctl_->pto_count, 1u);
  EXPECT_EQ(s.ctl_->timers.timer[ZQC_TIMER_LOSS_DETECTION].expire_time,
            base_time + 2 * 165000);
  // Before the handshake is confirmed, Application data does not arm a PTO.
  s.flags_ = 0;
  EXPECT_EQ(zqc_send_ctl_get_pto_time_and_space(s.ctl_, s.now_, &pns), UINT64_MAX);
}

TEST(ZqcRecovery, AntiAmplification) {
  PathSim s(&zqc_cubic_cb, {}, /*server=*/true);
  s.flags_ = 0;
  zqc_send_ctl_on_dgram_received(s.ctl_, 1000, s.now_);
  s.Send(1000);
  s.Send(1000);
  EXPECT_EQ(s.ctl_->bytes_sent, 2000u);
  EXPECT_FALSE(zqc_send_ctl_check_anti_amplification(s.ctl_, 999));
  EXPECT_TRUE(zqc_send_ctl_check_anti_amplification(s.ctl_, 1000));  // would reach 3000
  zqc_send_ctl_on_dgram_received(s.ctl_, 500, s.now_);
  EXPECT_FALSE(zqc_send_ctl_check_anti_amplification(s.ctl_, 1000));
  s.flags_ = ZQC_CONN_FLAG_ADDR_VALIDATED;
  EXPECT_FALSE(zqc_send_ctl_check_anti_amplification(s.ctl_, 100000));
}

TEST(ZqcRecovery, PersistentCongestionNeedsTwoLostPacketsSpanningTheDuration) {
  // A first RTT sample, then packets 1..10 over 2 s, all lost; 11 acknowledged.
  PathSim s;
  s.Send();
  s.now_ += 10000;
  ASSERT_EQ(s.Ack({{0, 0}}), 0);
  uint32_t before = zqc_send_ctl_cwnd(s.ctl_);
  for (int i = 0; i < 10; ++i) {
    s.Send();
    s.now_ += 200000;
  }
  s.Send();
  s.now_ += 10000;
  ASSERT_EQ(s.Ack({{11, 11}}), 0);
  EXPECT_EQ(zqc_send_ctl_cwnd(s.ctl_), ZQC_CC_MIN_CWND);
  EXPECT_GT(before, ZQC_CC_MIN_CWND);
}

TEST(ZqcRecovery, AcknowledgedPacketBetweenBreaksPersistentCongestion) {
  PathSim s;
  s.Send();
  s.now_ += 10000;
  ASSERT_EQ(s.Ack({{0, 0}}), 0);
  // Packets 1..4 (lost) and 5 (acknowledged) then 6..9 (lost), each half
  // of the span below the persistent-congestion duration.
  for (int i = 0; i < 10; ++i) {
    s.Send();
    s.now_ += 12000;
  }
  ASSERT_EQ(s.Ack({{5, 5}}), 0);
  s.now_ += 10000;
  s.Send();
  s.now_ += 10000;
  ASSERT_EQ(s.Ack({{11, 11}, {5, 5}}), 0);
  EXPECT_GT(s.ctl_->lost_count, 0u);
  EXPECT_GT(zqc_send_ctl_cwnd(s.ctl_), ZQC_CC_MIN_CWND);
}

TEST(ZqcRecovery, ResetAfterRetryResendsEverything) {
  PathSim s;
  for (int i = 0; i < 3; ++i) s.Send(1200, ZQC_PNS_INIT);
  s.now_ += 30000;
  ASSERT_EQ(s.Ack({{2, 2}}, 0, ZQC_PNS_INIT), 0);
  zqc_send_ctl_reset(s.ctl_, s.q_, s.now_);
  EXPECT_EQ(s.ctl_->ctl_bytes_in_flight, 0u);
  EXPECT_EQ(s.ctl_->srtt, ZQC_kInitialRtt);
  EXPECT_EQ(s.ctl_->largest_acked[ZQC_PNS_INIT], UINT64_MAX);
  EXPECT_TRUE(zqc_list_empty(&s.q_->unacked[ZQC_PNS_INIT]));
  EXPECT_TRUE(zqc_list_empty(&s.q_->lost));
  size_t to_send = 0;
  for (zqc_list_head_t* p = s.q_->send.next; p != &s.q_->send; p = p->next) ++to_send;
  EXPECT_EQ(to_send, 2u);  // packets 0 and 1, still unacknowledged
  EXPECT_TRUE(zqc_send_queue_check_consistency(s.q_));
}

// ---------------------------------------------------------------------------
zqc_packet_out_t Pkt(uint64_t sent, uint32_t size = ZQC_CC_MSS) {
  zqc_packet_out_t po{};
  po.sent_time = sent;
  po.used_size = size;
  return po;
}

TEST(ZqcCongestion, CubicTrajectory) {
  alignas(8) uint8_t st[256];
  zqc_cubic_cb.init(st, nullptr, zqc_cc_settings_t{});
  EXPECT_EQ(zqc_cubic_cb.get_cwnd(st), 10u * ZQC_CC_MSS);  // RFC 9002 initial window
  uint64_t t = 1000000;
  for (int i = 0; i < 10; ++i) {
    auto po = Pkt(t);
    zqc_cubic_cb.on_ack(st, &po, t + 50000);
  }
  EXPECT_EQ(zqc_cubic_cb.get_cwnd(st), 20u * ZQC_CC_MSS);  // slow start doubles
  EXPECT_TRUE(zqc_cubic_cb.in_slow_start(st));
  zqc_cubic_cb.on_lost(st, t, t + 60000);
  uint32_t after_loss = zqc_cubic_cb.get_cwnd(st);
  EXPECT_EQ(after_loss, uint32_t((20ull * ZQC_CC_MSS * 718) >> 10));
  EXPECT_FALSE(zqc_cubic_cb.in_slow_start(st));
  // A loss of a packet sent before the congestion event changes nothing.
  zqc_cubic_cb.on_lost(st, t + 1, t + 70000);
  EXPECT_EQ(zqc_cubic_cb.get_cwnd(st), after_loss);
  // Congestion avoidance grows towards the previous maximum, then beyond.
  uint64_t now = t + 100000;
  uint32_t prev = after_loss;
  for (int i = 0; i < 400; ++i) {
    auto po = Pkt(now - 50000);
    zqc_cubic_cb.on_ack(st, &po, now);
    now += 5000;
    EXPECT_GE(zqc_cubic_cb.get_cwnd(st), prev);
    prev = zqc_cubic_cb.get_cwnd(st);
  }
  EXPECT_GT(prev, 20u * ZQC_CC_MSS);
  zqc_cubic_cb.reset_cwnd(st);
  EXPECT_EQ(zqc_cubic_cb.get_cwnd(st), ZQC_CC_MIN_CWND);
  // The 32-packet window remains available as a setting; 2 packets is out of range.
  zqc_cubic_cb.init(st, nullptr, zqc_cc_settings_t{1, 32, 0, 0, 0});
  EXPECT_EQ(zqc_cubic_cb.get_cwnd(st), 45952u);
  zqc_cubic_cb.init(st, nullptr, zqc_cc_settings_t{1, 2, 0, 0, 0});
  EXPECT_EQ(zqc_cubic_cb.get_cwnd(st), 10u * ZQC_CC_MSS);
}

struct Limited {
  bool limited = true;
};

TEST(ZqcCongestion, NewRenoTrajectory) {
  alignas(8) uint8_t st[256];
  Limited lim;
  zqc_cc_env_t env{};
  env.user_data = &lim;
  env.is_cwnd_limited = [](void* u) { return static_cast<Limited*>(u)->limited; };
  zqc_reno_cb.init(st, &env, zqc_cc_settings_t{});
  EXPECT_EQ(zqc_reno_cb.get_cwnd(st), 14360u);
  auto po = Pkt(10);
  zqc_reno_cb.on_ack(st, &po, 20);
  EXPECT_EQ(zqc_reno_cb.get_cwnd(st), 14360u + ZQC_CC_MSS);
  lim.limited = false;
  zqc_reno_cb.on_ack(st, &po, 30);
  EXPECT_EQ(zqc_reno_cb.get_cwnd(st), 14360u + ZQC_CC_MSS);  // not window-limited: no growth
  lim.limited = true;
  zqc_reno_cb.on_lost(st, 15, 100);
  EXPECT_EQ(zqc_reno_cb.get_cwnd(st), (14360u + ZQC_CC_MSS) / 2);
  EXPECT_TRUE(zqc_reno_cb.in_recovery(st));
  auto old = Pkt(50);
  zqc_reno_cb.on_ack(st, &old, 120);  // sent before recovery: ignored
  EXPECT_TRUE(zqc_reno_cb.in_recovery(st));
  auto fresh = Pkt(150);
  zqc_reno_cb.on_ack(st, &fresh, 200);
  EXPECT_FALSE(zqc_reno_cb.in_recovery(st));
  uint32_t w = (14360u + ZQC_CC_MSS) / 2;
  EXPECT_EQ(zqc_reno_cb.get_cwnd(st), w + ZQC_CC_MSS * ZQC_CC_MSS / w);  // avoidance
  zqc_reno_cb.reset_cwnd(st);
  EXPECT_EQ(zqc_reno_cb.get_cwnd(st), 2872u);
}

// BBR fed with scripted rate samples.
struct BbrSim {
  alignas(8) uint8_t st[512];
  uint64_t delivered = 0;
  uint64_t srtt = 100000;
  uint64_t app_limited = 0;
  zqc_cc_env_t env{};
  uint64_t now = 1000000;
  explicit BbrSim(zqc_cc_settings_t s = {}) {
    env.user_data = this;
    env.delivered = [](void* u) { return static_cast<BbrSim*>(u)->delivered; };
    env.srtt = [](void* u) { return static_cast<BbrSim*>(u)->srtt; };
    env.set_app_limited = [](void* u, uint64_t m) { static_cast<BbrSim*>(u)->app_limited = m; };
    zqc_rate_sample_t rs{};
    zqc_bbr_cb.init_sampled(st, &env, &rs, s, now);
  }
  // One round: `bytes` delivered over 100 ms.
  void Round(uint32_t bytes, uint32_t inflight = 0, bool app_limited = false,
             uint64_t interval = 100000) {
    zqc_rate_sample_t rs{};
    rs.prior_delivered = delivered;
    delivered += bytes;
    now += 100000;
    rs.now = now;
    rs.interval = interval;
    rs.delivered = bytes;
    rs.acked = bytes;
    rs.total_delivered = delivered;
    rs.rtt = 100000;
    rs.bytes_inflight = inflight;
    rs.prior_inflight = inflight;
    rs.is_app_limited = app_limited;
    rs.po_sent_time = now - 100000;
    zqc_bbr_cb.on_ack_sampled(st, &rs);
  }
  uint32_t Mode() const { return zqc_bbr_cb.info->mode(st); }
};

TEST(ZqcCongestion, BbrStartupDrainProbeBw) {
  BbrSim b;
  EXPECT_EQ(b.Mode(), 0u);  // STARTUP
  EXPECT_EQ(zqc_bbr_cb.get_cwnd(b.st), 10u * ZQC_CC_MSS);
  EXPECT_TRUE(zqc_bbr_cb.in_slow_start(b.st));
  b.Round(100000);
  b.Round(200000);
  EXPECT_EQ(zqc_bbr_cb.get_bandwidth(b.st), 2000000u);
  // Three rounds with growth below 10 % leave STARTUP.
  b.Round(205000, 500000);
  b.Round(205000, 500000);
  EXPECT_EQ(b.Mode(), 0u);
  b.Round(205000, 500000);
  EXPECT_NE(b.Mode(), 0u);
  EXPECT_TRUE(zqc_bbr_cb.info->full_bw_reached(b.st));
  // Draining to the BDP enters PROBE_BW, never in phase 1 (gain 0.75).
  b.Round(205000, 1000);
  EXPECT_EQ(b.Mode(), 2u);
  EXPECT_NE(zqc_bbr_cb.info->pacing_gain(b.st), 0.75f);
  EXPECT_GT(zqc_bbr_cb.get_pacing_rate(b.st), 0u);
}

TEST(ZqcCongestion, BbrSamplesThatDoNotCount) {
  BbrSim b;
  b.Round(200000);
  uint64_t bw = zqc_bbr_cb.get_bandwidth(b.st);
  // Interval 0 (a sample shorter than min RTT) leaves the estimate alone.
  b.Round(900000, 0, false, 0);
  EXPECT_EQ(zqc_bbr_cb.get_bandwidth(b.st), bw);
  // An application-limited sample below the estimate does not count either.
  b.Round(1000, 0, true);
  EXPECT_EQ(zqc_bbr_cb.get_bandwidth(b.st), bw);
}

TEST(ZqcCongestion, BbrExpectBwLeavesStartupAtOnce) {
  BbrSim b(zqc_cc_settings_t{1, 0, 0, 1500000, 0});
  b.Round(100000);
  EXPECT_EQ(b.Mode(), 0u);
  b.Round(200000);  // 2,000,000 B/s >= expect_bw
  EXPECT_NE(b.Mode(), 0u);
}

TEST(ZqcCongestion, BbrRecoveryAfterLoss) {
  BbrSim b;
  b.Round(200000, 50000);
  zqc_bbr_cb.on_lost(b.st, 0, b.now);
  EXPECT_TRUE(zqc_bbr_cb.in_recovery(b.st));
  // The first acknowledgement of a packet sent before the loss enters recovery.
  zqc_rate_sample_t rs{};
  rs.prior_delivered = b.delivered;
  b.delivered += 1000;
  rs.now = b.now + 1000;
  rs.interval = 100000;
  rs.delivered = 1000;
  rs.acked = 1000;
  rs.total_delivered = b.delivered;
  rs.bytes_inflight = 30000;
  rs.po_sent_time = b.now - 50000;
  zqc_bbr_cb.on_ack_sampled(b.st, &rs);
  EXPECT_EQ(zqc_bbr_cb.info->recovery_mode(b.st), 1u);
  EXPECT_EQ(zqc_bbr_cb.get_cwnd(b.st), 30000u + ZQC_CC_MSS);
  zqc_bbr_cb.reset_cwnd(b.st);
  EXPECT_EQ(zqc_bbr_cb.get_cwnd(b.st), ZQC_CC_MIN_CWND);
}

TEST(ZqcTimers, TypedAndGeneralPurpose) {
  struct Ctx {
    int fired = 0;
    zqc_timer_manager_t* m = nullptr;
    uint64_t rearm = 0;
  } ctx;
  zqc_timer_cb_t cbs[ZQC_TIMER_N] = {};
  cbs[ZQC_TIMER_PING] = [](uint32_t type, uint64_t now, void* u) {
    auto* c = static_cast<Ctx*>(u);
    ++c->fired;
    if (c->rearm) zqc_timer_set(c->m, type, c->rearm, now);
  };
  zqc_timer_manager_t m;
  zqc_timer_init(&m, nullptr, &ctx, cbs);
  ctx.m = &m;
  EXPECT_EQ(zqc_timer_manager_next_wakeup(&m), 0u);
  zqc_timer_set(&m, ZQC_TIMER_PING, 100, 0);
  zqc_timer_set(&m, ZQC_TIMER_CONN_IDLE, 50, 0);
  EXPECT_EQ(zqc_timer_manager_next_wakeup(&m), 50u);
  ctx.rearm = 300;  // re-armed into the future: stays armed
  zqc_timer_manager_expire(&m, 100);
  EXPECT_EQ(ctx.fired, 1);
  EXPECT_TRUE(zqc_timer_is_set(&m, ZQC_TIMER_PING));
  EXPECT_FALSE(zqc_timer_is_set(&m, ZQC_TIMER_CONN_IDLE));  // fired without callback
  ctx.rearm = 200;  // re-armed into the past: disarmed
  zqc_timer_manager_expire(&m, 300);
  EXPECT_FALSE(zqc_timer_is_set(&m, ZQC_TIMER_PING));

  int gp_fired = 0;
  int32_t id = zqc_timer_register_gp_timer(&m, "dgram_probe",
                                           [](int32_t, uint64_t, void* u) { ++*static_cast<int*>(u); },
                                           &gp_fired);
  ASSERT_EQ(id, 0);
  EXPECT_EQ(zqc_timer_register_gp_timer(&m, nullptr, nullptr, nullptr), ZQC_EPARAM);
  ASSERT_EQ(zqc_timer_gp_timer_set(&m, id, 500), 0);
  EXPECT_EQ(zqc_timer_manager_next_wakeup(&m), 500u);
  zqc_timer_manager_expire(&m, 500);
  EXPECT_EQ(gp_fired, 1);
  uint8_t is_set;
  uint64_t exp;
  ASSERT_EQ(zqc_timer_gp_timer_get_info(&m, id, &is_set, &exp), 0);
  EXPECT_EQ(is_set, 0);
  ASSERT_EQ(zqc_timer_delete_gp_timer(&m, id), 0);
  EXPECT_EQ(zqc_timer_gp_timer_set(&m, id, 10), -1);         // deleted
  EXPECT_EQ(zqc_timer_gp_timer_set(&m, id + 5, 10), ZQC_EPARAM);  // never issued
  EXPECT_EQ(zqc_timer_register_gp_timer(&m, "next", [](int32_t, uint64_t, void*) {}, nullptr), 1);
  zqc_timer_destroy_gp_timer_list(&m);
}

}  // namespace
