// Path schedulers and reinjection on a connection whose paths are built
// directly: quality classes, the minrtt and rap choices, the window gate,
// the built-in reinjection control, the copies and where they wait, the
// points where packets are offered (scheduling and sending passes, loss
// detection, PTO probes) and the release of an original whose copy was
// acknowledged.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_conn_test_util.h"
#include "quic/zqc_reinject.h"
#include "quic/zqc_scheduler.h"

namespace {

// A client connection of a test engine with multipath in use and `paths`
// active paths (0 .. paths-1), every one with a 20 ms smoothed RTT.
struct MpConn {
  zqc_engine_t* engine = nullptr;
  zqc_conn_t* conn = nullptr;
  std::vector<uint64_t> closing_errors;

  // Choices other than 0 tried in these tests install the built-in reinjection table over the
  // given one. A test that passes its own reinj must therefore use choice 0.
  explicit MpConn(int paths = 2, uint8_t choice = 2, uint32_t reinj_flags = 0,
                  const zqc_reinject_ops_t* reinj = nullptr) {
    zqc_transport_callbacks_t tcb = {};
    // Reporting the full length makes each write look complete, so no socket is needed.
    tcb.write_socket = [](const uint8_t*, size_t len, const sockaddr*, socklen_t, void*) {
      return ssize_t(len);
    };
    tcb.conn_closing_notify = [](zqc_conn_t*, const zqc_cid_t*, uint64_t err, void* u) {
      static_cast<MpConn*>(u)->closing_errors.push_back(err);
    };
    engine = CreateTestEngine(tcb, this);
    EXPECT_NE(engine, nullptr);
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    s.enable_multipath = 1;
    s.mp_schedule_choice = choice;
    s.mp_enable_reinjection = reinj_flags;
    if (reinj) s.reinj_ctl_callback = *reinj;
    zqc_cid_t dcid = TestCid(0xd0), scid = TestCid(0x50);
    conn = zqc_conn_create(engine, &dcid, &scid, &s, this, ZQC_CONN_TYPE_CLIENT);
    EXPECT_NE(conn, nullptr);
    // No handshake runs here. Multipath, the connection state and the flags it would have produced
    // are written directly, so application packets can be scheduled at once.
    conn->enable_multipath = 1;
    conn->conn_state = ZQC_CONN_STATE_ESTABED;
    conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_HSK_DONE |
                       ZQC_CONN_FLAG_HSK_CONFIRMED | ZQC_CONN_FLAG_ADDR_VALIDATED;
    // Path 0 comes with the connection, so the loop starts at 1. Each further path needs an unused
    // id on both sides with sequence number i, put into the sets before zqc_path_create runs.
    for (int i = 1; i < paths; ++i) {
      zqc_cid_t sc = TestCid(uint8_t(0x50 + i), uint64_t(i));
      zqc_cid_t dc = TestCid(uint8_t(0xd0 + i), uint64_t(i));
      zqc_cid_set_insert_cid(&conn->scid_set, &sc, ZQC_CID_UNUSED, 16);
      zqc_cid_set_insert_cid(&conn->dcid_set, &dc, ZQC_CID_UNUSED, 16);
      zqc_path_t* p = zqc_path_create(conn, nullptr, nullptr);
      EXPECT_NE(p, nullptr);
      if (p) zqc_path_set_state(conn, p, ZQC_PATH_STATE_ACTIVE);
    }
    // Equal round trips make every path tie by default, so a test changes only the one value it is
    // about.
    for (int i = 0; i < paths; ++i) Path(i)->path_send_ctl->srtt = 20000;
  }
  ~MpConn() {
    // The engine frees only connections in its queues; this one was made by hand.
    zqc_conn_destroy(conn);
    if (engine) zqc_engine_destroy(engine);
  }
  zqc_path_t* Path(uint64_t id) { return zqc_conn_find_path_by_path_id(conn, id); }
  zqc_send_queue_t* Queue() { return conn->conn_send_queue; }

  // A packet waiting in the send list.
  zqc_packet_out_t* Queued(uint32_t frames, uint32_t size, uint32_t flags = 0) {
    zqc_packet_out_t* po = zqc_packet_out_get_and_insert_send(Queue(), ZQC_PTYPE_SHORT_HEADER);
    EXPECT_NE(po, nullptr);
    po->frame_types = frames;
    po->used_size = size;
    // The flags are added, not assigned, so those the queue set on the new packet survive.
    po->flags |= flags;
    return po;
  }
  // A packet that went out on `path` and is in flight there.
  zqc_packet_out_t* Sent(zqc_path_t* path, uint32_t frames, uint32_t size, uint32_t flags = 0) {
    zqc_packet_out_t* po = Queued(frames, size, flags);
    SendOn(path, po);
    return po;
  }
  void SendOn(zqc_path_t* path, zqc_packet_out_t* po) {
    // A packet waiting in a path buffer has to leave it first. Otherwise it would still be listed
    // there while it is also counted in flight.
    if (po->flags & ZQC_PO_IN_PATH_BUF) zqc_path_send_buffer_remove(path, po);
    // Numbers come from the path's own space, so the same number can be in use on two paths. An
    // acknowledgement must name the path as well.
    po->pkt_num = path->path_pn_ctl->next_pkt_num[ZQC_PNS_APP_DATA]++;
    zqc_send_ctl_on_packet_sent(path->path_send_ctl, path->path_pn_ctl, Queue(), po,
                                zqc_monotonic_now());
  }
  // Acknowledges one range with both ends included: low 0 and high 1 cover two packets. The check
  // fails the test if the send control rejects the ACK.
  void Ack(zqc_path_t* path, uint64_t low, uint64_t high) {
    zqc_ack_info_t ack = {};
    ack.pns = ZQC_PNS_APP_DATA;
    ack.path_id = path->path_id;
    ack.n_ranges = 1;
    ack.ranges[0] = {low, high};
    ASSERT_EQ(zqc_send_ctl_on_ack_received(path->path_send_ctl, path->path_pn_ctl, Queue(), &ack,
                                           zqc_monotonic_now(), true),
              0);
  }
  // Fills a path's window.
  void Block(zqc_path_t* path) {
    // Only the counter is set and no packets stand behind it. A test opens the window again by
    // writing 0.
    path->path_send_ctl->ctl_bytes_in_flight = zqc_send_ctl_cwnd(path->path_send_ctl);
  }
};

// The walk ends when it is back at the head, so an empty list gives an empty vector. Comparing
// vectors checks order and content together.
std::vector<zqc_packet_out_t*> Packets(zqc_list_head_t* head) {
  std::vector<zqc_packet_out_t*> v;
  for (zqc_list_head_t* l = head->next; l != head; l = l->next) v.push_back(zqc_packet_of(l));
  return v;
}

using GetPath = zqc_path_t* (*)(void*, zqc_conn_t*, zqc_packet_out_t*, int, int, bool*);
struct NamedScheduler {
  const char* name;
  GetPath get;
};
// Tests that loop over this table state rules both schedulers must share. Rules that differ, such
// as the treatment of the original path, are tested separately.
const NamedScheduler kSchedulers[] = {{"minrtt", zqc_minrtt_scheduler_get_path},
                                      {"rap", zqc_rap_scheduler_get_path}};

// ---------------------------------------------------------------------------
// Quality classes.

TEST(PathPerfClass, ThresholdsAndStatusGiveTheClass) {
  struct Case {
    const char* what;
    uint64_t other_srtt;  // path 0, part of the minimum
    uint64_t srtt;        // path 1
    uint32_t pto;
    uint32_t sent, lost, last_sent, last_lost;  // loss windows
    uint32_t cwnd_cap;                          // shapes the bandwidth estimate
    uint64_t fair_bw;                           // parameter; 1 leaves bandwidth out
    uint32_t status;
    int want;
  };
  const uint32_t A = ZQC_APP_PATH_STATUS_AVAILABLE, S = ZQC_APP_PATH_STATUS_STANDBY,
                 F = ZQC_APP_PATH_STATUS_FROZEN;
  // The pairs around a limit pin strict comparisons. With path 0 at 20000 the limit is 60000:
  // 60000 stays class 0 and 60001 becomes class 2. With path 0 at 200000, three times the minimum
  // would be 600000, yet 500001 is already class 2 because the cap is lower.
  const Case cases[] = {
      {"good", 20000, 30000, 0, 0, 0, 0, 0, 0, 1, A, 0},
      {"good standby", 20000, 30000, 0, 0, 0, 0, 0, 0, 1, S, 1},
      {"good frozen counts as not available", 20000, 30000, 0, 0, 0, 0, 0, 0, 1, F, 1},
      {"srtt above three times the minimum", 20000, 60001, 0, 0, 0, 0, 0, 0, 1, A, 2},
      {"srtt at three times the minimum", 20000, 60000, 0, 0, 0, 0, 0, 0, 1, A, 0},
      {"the fair cap holds below three times the minimum", 200000, 500001, 0, 0, 0, 0, 0, 0, 1,
       A, 2},
      {"low bandwidth", 20000, 20000, 0, 0, 0, 0, 0, 2400, 375000, A, 2},
      {"enough bandwidth", 20000, 20000, 0, 0, 0, 0, 0, 0, 375000, A, 0},
      {"loss above the fair threshold", 20000, 20000, 0, 100, 11, 0, 0, 0, 1, A, 2},
      {"loss at the fair threshold", 20000, 20000, 0, 100, 10, 0, 0, 0, 1, A, 0},
      {"fair standby", 20000, 20000, 0, 100, 11, 0, 0, 0, 1, S, 3},
      {"srtt above the bad threshold", 20000, 2000001, 0, 0, 0, 0, 0, 0, 1, A, 4},
      {"two PTOs", 20000, 20000, 2, 0, 0, 0, 0, 0, 1, A, 4},
      {"one PTO", 20000, 20000, 1, 0, 0, 0, 0, 0, 1, A, 0},
      {"loss above the bad threshold", 20000, 20000, 0, 100, 31, 0, 0, 0, 1, A, 4},
      {"the last window's loss counts too", 20000, 20000, 0, 100, 0, 10, 4, 0, 1, A, 4},
      {"bad standby", 20000, 20000, 2, 0, 0, 0, 0, 0, 1, S, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MpConn m;
    m.conn->conn_settings.scheduler_params.bw_Bps_thr = c.fair_bw;
    zqc_path_t* p = m.Path(1);
    m.Path(0)->path_send_ctl->srtt = c.other_srtt;
    zqc_send_ctl_t* ctl = p->path_send_ctl;
    ctl->srtt = c.srtt;
    ctl->pto_count = c.pto;
    // With 100 packets sent, 10 lost stays good, 11 is fair and 31 is bad. In the last-window row
    // the two windows pooled would give 4 of 110, under 4 percent. The expected class 4 shows that
    // the 40 percent of the last window counts on its own.
    ctl->window_send_count = c.sent;
    ctl->window_loss_count = c.lost;
    ctl->last_window_send_count = c.last_sent;
    ctl->last_window_loss_count = c.last_lost;
    // For the low bandwidth row, 2400 bytes each 20 ms is 120000 bytes a second, below the 375000
    // threshold. The row with cap 0 passes the same threshold.
    p->send_ctl_conn.cwnd_cap = c.cwnd_cap;
    p->app_path_status = c.status;
    EXPECT_EQ(zqc_path_get_perf_class(p), c.want);
  }
}

TEST(PathPerfClass, ConfiguredThresholdsReplaceTheDefaults) {
  MpConn m;
  // A reference into the live settings: the class is computed afresh on each call, so a changed
  // threshold shows in the next one.
  zqc_scheduler_params_t& prm = m.conn->conn_settings.scheduler_params;
  prm.bw_Bps_thr = 1;
  zqc_path_t* p = m.Path(1);
  p->path_send_ctl->pto_count = 2;
  EXPECT_EQ(zqc_path_get_perf_class(p), 4);
  // The count of 2 no longer reaches the threshold of 3, so the path falls back to class 0.
  prm.pto_cnt_thr = 3;
  EXPECT_EQ(zqc_path_get_perf_class(p), 0);
  // Three times the minimum is 60000, so the new 15000 is the smaller limit, and a round trip of
  // 20000 exceeds it.
  prm.rtt_us_thr_low = 15000;  // a cap below the path's 20 ms
  EXPECT_EQ(zqc_path_get_perf_class(p), 2);
}

TEST(PathPerfClass, LossWindowsRollOverAfterFiveSmoothedRtts) {
  MpConn m;
  zqc_send_ctl_t* ctl = m.Path(0)->path_send_ctl;
  EXPECT_EQ(zqc_send_ctl_get_loss_percent(ctl), 0.0);  // nothing sent yet
  // A packet flagged as a tail loss probe adds to the loss count when it is sent. Together with
  // the ordinary packet below that makes 1 of 2, or 50 percent.
  zqc_packet_out_t* po = m.Queued(ZQC_FRAME_TYPE_STREAM, 100, ZQC_PO_TLP);
  m.SendOn(m.Path(0), po);
  m.Sent(m.Path(0), ZQC_FRAME_TYPE_STREAM, 100);
  EXPECT_EQ(ctl->window_send_count, 2u);
  EXPECT_EQ(ctl->window_loss_count, 1u);
  EXPECT_DOUBLE_EQ(zqc_send_ctl_get_loss_percent(ctl), 50.0);
  // The window ends: its counts become the last window's.
  ctl->window_start -= 5 * ctl->srtt;
  // The packet that ends the window still belongs to it: the last window holds 3 sent and 1 lost,
  // while the new one starts at 0. The percentage then comes from the last window, 100 / 3.
  m.Sent(m.Path(0), ZQC_FRAME_TYPE_STREAM, 100);
  EXPECT_EQ(ctl->window_send_count, 0u);
  EXPECT_EQ(ctl->last_window_send_count, 3u);
  EXPECT_EQ(ctl->last_window_loss_count, 1u);
  EXPECT_NEAR(zqc_send_ctl_get_loss_percent(ctl), 100.0 / 3, 1e-9);
}

// ---------------------------------------------------------------------------
// Choosing a path.

TEST(PathScheduler, EqualSmoothedRttPicksThePathCreatedFirst) {
  for (const NamedScheduler& s : kSchedulers) {
    SCOPED_TRACE(s.name);
    MpConn m(3);
    zqc_packet_out_t* po = m.Queued(ZQC_FRAME_TYPE_STREAM, 1000);
    EXPECT_EQ(s.get(nullptr, m.conn, po, 1, 0, nullptr), m.Path(0));
    // A strictly smaller one wins wherever it is.
    m.Path(2)->path_send_ctl->srtt = 19999;
    // One microsecond is enough, since the comparison is strict, and the position in the list
    // matters only for ties.
    EXPECT_EQ(s.get(nullptr, m.conn, po, 1, 0, nullptr), m.Path(2));
    // Paths that are not active, or frozen, are never chosen.
    m.Path(2)->app_path_status = ZQC_APP_PATH_STATUS_FROZEN;
    zqc_path_set_state(m.conn, m.Path(0), ZQC_PATH_STATE_CLOSING);
    // Path 2 still has the smallest round trip, so this fails if a frozen path were considered at
    // all.
    EXPECT_EQ(s.get(nullptr, m.conn, po, 1, 0, nullptr), m.Path(1));
  }
}

TEST(PathScheduler, MinrttRanksByClassBeforeSmoothedRtt) {
  struct Case {
    const char* what;
    // Per path: srtt, PTO count, status.
    uint64_t srtt0;
    uint32_t pto0, status0;
    uint64_t srtt1;
    uint32_t pto1, status1;
    uint64_t want;
  };
  const uint32_t A = ZQC_APP_PATH_STATUS_AVAILABLE, S = ZQC_APP_PATH_STATUS_STANDBY;
  // In the third row the minimum is 10000 and the limit 30000, so path 1 at exactly 30000 is good
  // and, as standby, class 1. Path 0 with two PTOs is class 4 and loses although it is three times
  // as fast. In the fourth row both are class 1, so the round trip decides.
  const Case cases[] = {
      // 100 ms is above three times the 20 ms minimum: fair.
      {"good standby over fair available", 100000, 0, A, 20000, 0, S, 1},
      {"fair over bad despite a larger srtt", 20000, 2, A, 100000, 0, A, 1},
      {"good standby over bad available", 10000, 2, A, 30000, 0, S, 1},
      {"same class: the smaller srtt", 30000, 0, S, 25000, 0, S, 1},
      {"bad standby last", 20000, 0, A, 10000, 3, S, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MpConn m;
    // A threshold of 1 keeps the bandwidth estimate from moving a path to the fair class, so round
    // trip, PTO count and status alone decide.
    m.conn->conn_settings.scheduler_params.bw_Bps_thr = 1;
    zqc_path_t* p0 = m.Path(0);
    zqc_path_t* p1 = m.Path(1);
    p0->path_send_ctl->srtt = c.srtt0;
    p0->path_send_ctl->pto_count = c.pto0;
    p0->app_path_status = c.status0;
    p1->path_send_ctl->srtt = c.srtt1;
    p1->path_send_ctl->pto_count = c.pto1;
    p1->app_path_status = c.status1;
    zqc_packet_out_t* po = m.Queued(ZQC_FRAME_TYPE_STREAM, 1000);
    zqc_path_t* got = zqc_minrtt_scheduler_get_path(nullptr, m.conn, po, 1, 0, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->path_id, c.want);
  }
}

TEST(PathScheduler, ReinjectionWithOnlyTheOriginalPathUsable) {
  struct Case {
    const char* name;
    GetPath get;
    uint32_t qos;
    bool want_origin;
  };
  const Case cases[] = {
      {"rap returns the original path", zqc_rap_scheduler_get_path, 0, true},
      {"rap with a QoS-7 datagram", zqc_rap_scheduler_get_path, ZQC_PO_DGRAM_QOS_B, false},
      {"minrtt never", zqc_minrtt_scheduler_get_path, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpConn m;
    // The packet keeps path id 0, and the schedulers recognise the original path by comparing that
    // id.
    zqc_packet_out_t* po = m.Sent(m.Path(0), ZQC_FRAME_TYPE_DATAGRAM, 500, c.qos);
    // This leaves path 0 as the only path with room. Rap remembers it and falls back to it unless
    // the datagram flag forbids that, while minrtt skips it before looking at its window.
    m.Block(m.Path(1));
    zqc_path_t* got = c.get(nullptr, m.conn, po, 1, 1, nullptr);
    EXPECT_EQ(got, c.want_origin ? m.Path(0) : nullptr);
    // Without the reinject flag the original path is an ordinary candidate.
    EXPECT_EQ(c.get(nullptr, m.conn, po, 1, 0, nullptr), m.Path(0));
    // Another usable path is always preferred for a copy.
    m.Path(1)->path_send_ctl->ctl_bytes_in_flight = 0;
    EXPECT_EQ(c.get(nullptr, m.conn, po, 1, 1, nullptr), m.Path(1));
  }
}

TEST(PathScheduler, WindowBlockingIsReportedOnlyWhenEveryCandidateIsBlocked) {
  struct Case {
    const char* what;
    bool block0, block1;
    bool frozen0, frozen1;
    bool check;
    int64_t want;  // path id, -1 none
    bool blocked;
  };
  // In the "blocked and frozen" row only path 0 is a candidate, so its refusal alone reports
  // blocking. With both paths frozen no check happens and the flag ends false. Without the window
  // check path 0 passes despite its full window and wins the tie.
  const Case cases[] = {
      {"all blocked", true, true, false, false, true, -1, true},
      {"no candidates", false, false, true, true, true, -1, false},
      {"blocked and frozen", true, false, false, true, true, -1, true},
      {"one blocked", true, false, false, false, true, 1, false},
      {"blocked but not checked", true, true, false, false, false, 0, false},
  };
  for (const NamedScheduler& s : kSchedulers) {
    // Each row gets a new connection, because blocking and freezing change the paths for good.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.what);
      MpConn m;
      if (c.block0) m.Block(m.Path(0));
      if (c.block1) m.Block(m.Path(1));
      if (c.frozen0) m.Path(0)->app_path_status = ZQC_APP_PATH_STATUS_FROZEN;
      if (c.frozen1) m.Path(1)->app_path_status = ZQC_APP_PATH_STATUS_FROZEN;
      zqc_packet_out_t* po = m.Queued(ZQC_FRAME_TYPE_STREAM, 1000);
      bool blocked = !c.blocked;  // the scheduler sets it either way
      zqc_path_t* got = s.get(nullptr, m.conn, po, c.check, 0, &blocked);
      EXPECT_EQ(got ? int64_t(got->path_id) : -1, c.want);
      EXPECT_EQ(blocked, c.blocked);
    }
  }
}

TEST(PathScheduler, WindowCheckCountsScheduledBytesAndSparesAckOnlyPackets) {
  MpConn m(1);
  zqc_path_t* p = m.Path(0);
  uint32_t cwnd = zqc_send_ctl_cwnd(p->path_send_ctl);
  zqc_packet_out_t* data = m.Queued(ZQC_FRAME_TYPE_STREAM, 1000);
  zqc_packet_out_t* ack = m.Queued(ZQC_FRAME_TYPE_ACK, 50);
  EXPECT_TRUE(zqc_scheduler_check_path_can_send(p, data, true));
  // Nothing is in flight, so exactly 999 bytes of window are left and a 1000-byte packet misses by
  // one. The same state lets it through when the check is off, and lets the ACK-only packet
  // through even with the check.
  p->path_schedule_bytes = cwnd - 999;
  EXPECT_FALSE(zqc_scheduler_check_path_can_send(p, data, true));
  EXPECT_TRUE(zqc_scheduler_check_path_can_send(p, data, false));
  EXPECT_TRUE(zqc_scheduler_check_path_can_send(p, ack, true));
  // The value was written by hand with no packet behind it, so it goes back to match the path's
  // empty buffers before teardown.
  p->path_schedule_bytes = 0;
}

TEST(PathScheduler, SchedulingPassHonoursBindingAndStopsAtTheWindow) {
  MpConn m(2, 1);  // rap
  zqc_path_t* p0 = m.Path(0);
  zqc_path_t* p1 = m.Path(1);
  // The smaller round trip makes path 1 the choice for all unbound packets until its window is
  // full.
  p1->path_send_ctl->srtt = 10000;
  // A packet bound to path 0 goes there; the others follow the scheduler
  // until no window is left; the rest wait in order.
  zqc_packet_out_t* bound = m.Queued(ZQC_FRAME_TYPE_PATH_CHALLENGE, 100);
  // The flag and the id together bind the packet. The scheduler by itself would send it to path 1.
  bound->path_flags |= ZQC_PATH_BIND_PROBE;
  bound->path_id = 0;
  uint32_t cwnd1 = zqc_send_ctl_cwnd(p1->path_send_ctl);
  std::vector<zqc_packet_out_t*> data;
  // Queues as many whole packets as the window of path 1 takes: a window of 12000 would give ten.
  // The next packet of 1200 bytes must then be refused there.
  for (uint32_t used = 0; used + 1200 <= cwnd1; used += 1200)
    data.push_back(m.Queued(ZQC_FRAME_TYPE_STREAM, 1200));
  size_t fit1 = data.size();
  // With path 0 full as well, the two extra packets have nowhere to go. The bound packet is still
  // expected on path 0, so binding gets past the full window.
  m.Block(p0);
  zqc_packet_out_t* extra1 = m.Queued(ZQC_FRAME_TYPE_STREAM, 1200);
  zqc_packet_out_t* extra2 = m.Queued(ZQC_FRAME_TYPE_STREAM, 1200);
  uint64_t blocked_before = m.conn->cong_blocked_cnt;
  ASSERT_EQ(zqc_conn_schedule(m.conn), 0);
  EXPECT_EQ(Packets(&p0->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]),
            std::vector<zqc_packet_out_t*>{bound});
  EXPECT_EQ(Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]), data);
  EXPECT_EQ(fit1, data.size());
  EXPECT_EQ(Packets(&m.Queue()->send), (std::vector<zqc_packet_out_t*>{extra1, extra2}));
  // Two packets are left waiting, but the pass counts as blocked once, because it stops at the
  // first packet without a window.
  EXPECT_EQ(m.conn->cong_blocked_cnt, blocked_before + 1);
}

// A scheduler table that records its hooks and otherwise acts as minrtt.
std::vector<std::string> g_hooks;
// A size above 0 makes connection creation allocate state, and RecInit then records whether the
// pointer arrived.
size_t RecState() { return 8; }
void RecInit(void* state, const zqc_logger_t*, const zqc_scheduler_params_t* prm) {
  // Either pointer missing gives a different string, so the comparison in the test fails with a
  // readable reason.
  g_hooks.push_back(state && prm ? "init" : "init without state");
}
void RecRoom(void*, zqc_path_t* path, uint64_t, uint64_t) {
  g_hooks.push_back("room " + std::to_string(path->path_id));
}
void RecPhase(void*, zqc_conn_t*, uint32_t phase, uint64_t) {
  g_hooks.push_back("phase " + std::to_string(phase));
}
const zqc_path_scheduler_ops_t kRecordingScheduler = {RecState, RecInit,
                                                      zqc_minrtt_scheduler_get_path, RecRoom,
                                                      RecPhase};

TEST(PathScheduler, EmbedderTableGetsItsStateAndPassHooks) {
  struct Case {
    bool mp;
    std::vector<std::string> want;
  };
  // Path 1 has no room; path 2 is not active.
  const Case cases[] = {{true, {"phase 0", "room 0", "phase 1"}}, {false, {}}};
  // Both rows expect the same init during creation. They differ in the scheduling pass, where a
  // connection without multipath must call no hook.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mp);
    g_hooks.clear();
    zqc_transport_callbacks_t tcb = {};
    zqc_engine_t* engine = CreateTestEngine(tcb, nullptr);
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    s.scheduler_callback = kRecordingScheduler;
    zqc_cid_t dcid = TestCid(0xd0), scid = TestCid(0x50);
    zqc_conn_t* conn = zqc_conn_create(engine, &dcid, &scid, &s, nullptr, ZQC_CONN_TYPE_CLIENT);
    ASSERT_NE(conn, nullptr);
    // Init has already run inside zqc_conn_create, before the test turns multipath on.
    EXPECT_EQ(g_hooks, std::vector<std::string>{"init"});
    EXPECT_NE(conn->scheduler, nullptr);
    conn->enable_multipath = c.mp;
    // Paths 1 and 2 are both created, but only path 1 is made active below. That gives one active
    // path without room and one inactive path.
    for (int i = 1; i < 3; ++i) {
      zqc_cid_t sc = TestCid(uint8_t(0x50 + i), uint64_t(i));
      zqc_cid_t dc = TestCid(uint8_t(0xd0 + i), uint64_t(i));
      zqc_cid_set_insert_cid(&conn->scid_set, &sc, ZQC_CID_UNUSED, 16);
      zqc_cid_set_insert_cid(&conn->dcid_set, &dc, ZQC_CID_UNUSED, 16);
      ASSERT_NE(zqc_path_create(conn, nullptr, nullptr), nullptr);
    }
    zqc_path_t* p1 = zqc_conn_find_path_by_path_id(conn, 1);
    zqc_path_set_state(conn, p1, ZQC_PATH_STATE_ACTIVE);
    p1->path_send_ctl->ctl_bytes_in_flight = zqc_send_ctl_cwnd(p1->path_send_ctl);
    // Drops the recorded init, so the list holds only what the scheduling pass calls.
    g_hooks.clear();
    ASSERT_EQ(zqc_conn_schedule(conn), 0);
    EXPECT_EQ(g_hooks, c.want);
    zqc_conn_destroy(conn);
    // The engine goes last, after the connection that was created from it.
    zqc_engine_destroy(engine);
  }
}

// ---------------------------------------------------------------------------
// Built-in reinjection control.

TEST(Reinjection, BuiltInControlTakesOnlyFreshDatagramAndClosePacketsAfterSending) {
  const uint32_t D = ZQC_FRAME_TYPE_DATAGRAM, C = ZQC_FRAME_TYPE_CONNECTION_CLOSE,
                 S = ZQC_FRAME_TYPE_STREAM, F = ZQC_PO_IN_FLIGHT;
  struct Case {
    const char* what;
    uint32_t frames, flags, mode;
    bool want;
  };
  const Case cases[] = {
      {"datagram in flight", D, F, 4, true},
      {"close in flight", C, F, 4, true},
      {"datagram with stream data", D | S, F, 4, true},
      {"stream data only", S, F, 4, false},
      {"not in flight", D, 0, 4, false},
      {"already reinjected", D, F | ZQC_PO_REINJECTED_ORIGIN, 4, false},
      {"a copy", D, F | ZQC_PO_REINJECTED_REPLICA, 4, false},
      {"QoS 3-6 datagram", D, F | ZQC_PO_DGRAM_QOS_A, 4, false},
      {"QoS 7 datagram", D, F | ZQC_PO_DGRAM_QOS_B, 4, true},
      {"lost packets and probes (mode 0)", D, F, 0, false},
      {"lost packets and probes (mode 2)", D, F, 2, false},
      {"after scheduling (mode 1)", D, F, 1, false},
  };
  // One packet outside any queue serves all rows. Its frames and flags are overwritten for each,
  // and the test has to destroy it itself.
  zqc_packet_out_t* po = zqc_packet_out_create(1200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    po->frame_types = c.frames;
    po->flags = c.flags;
    // The state is null here, so in these rows the answer must come from the packet and the mode
    // alone.
    EXPECT_EQ(zqc_default_reinj_ctl_cb.can_reinject(nullptr, po, c.mode), c.want);
  }
  zqc_packet_out_destroy(po);
  EXPECT_EQ(zqc_default_reinj_ctl_cb.size(), 16u);
}

TEST(Reinjection, CopyWaitsInTheChosenPathsBufferLinkedToItsOriginal) {
  MpConn m;
  zqc_path_t* p0 = m.Path(0);
  zqc_path_t* p1 = m.Path(1);
  zqc_packet_out_t* po = m.Queued(ZQC_FRAME_TYPE_DATAGRAM | ZQC_FRAME_TYPE_ACK, 300);
  // The bytes run 1, 8, 15 and so on and repeat only after 256 positions, since 7 is odd. A copy
  // taken from a shifted offset would not compare equal.
  for (uint32_t i = 0; i < 300; ++i) po->buf[i] = uint8_t(i * 7 + 1);
  po->ack_offset = 200;  // the ACK frame is the tail of the packet
  po->path_flags |= ZQC_PATH_BIND_ACK;
  // The packet must be in flight before it is copied, as the built-in control accepts nothing
  // else.
  m.SendOn(p0, po);
  uint64_t used_before = m.Queue()->sndq_packets_used;
  // Minrtt leaves out path 0, which the packet went out on, so the copy can only go to path 1.
  ASSERT_EQ(zqc_conn_try_reinject_packet(m.conn, po), 0);
  std::vector<zqc_packet_out_t*> buf = Packets(&p1->path_reinj_tmp_buf);
  ASSERT_EQ(buf.size(), 1u);
  zqc_packet_out_t* copy = buf[0];
  EXPECT_EQ(copy->origin, po);
  EXPECT_EQ(po->origin_ref_cnt, 1u);
  EXPECT_EQ(copy->path_id, 1u);
  // These flags describe where the original is, not what it carries. If the copy inherited them,
  // it would look sent, buffered or already counted.
  EXPECT_EQ(copy->flags & (ZQC_PO_IN_FLIGHT | ZQC_PO_IN_PATH_BUF | ZQC_PO_COUNTED_UNACKED |
                           ZQC_PO_REINJECTED_ORIGIN),
            0u);
  EXPECT_TRUE(copy->flags & ZQC_PO_REINJECTED_REPLICA);
  EXPECT_TRUE(po->flags & ZQC_PO_REINJECTED_ORIGIN);
  EXPECT_TRUE(po->path_flags & ZQC_PATH_BIND_REINJECTED);
  EXPECT_TRUE(copy->path_flags & ZQC_PATH_BIND_REINJECTED);
  // The other path's ACK does not travel with the copy.
  EXPECT_EQ(copy->frame_types, uint32_t(ZQC_FRAME_TYPE_DATAGRAM));
  // The packet is cut at ack_offset: of 300 bytes the first 200 remain, and the ACK frame goes
  // with the rest.
  EXPECT_EQ(copy->used_size, 200u);
  EXPECT_FALSE(copy->path_flags & ZQC_PATH_BIND_ACK);
  EXPECT_EQ(memcmp(copy->buf, po->buf, 200), 0);
  // The copy takes a record of its own from the queue, so it counts against the queue's packet
  // total.
  EXPECT_EQ(m.Queue()->sndq_packets_used, used_before + 1);
  // The original stays in flight on its path.
  EXPECT_TRUE(po->in_flight);
  // All 300 bytes stay counted on path 0, since cutting the copy must not touch the original.
  EXPECT_EQ(p0->path_send_ctl->ctl_bytes_in_flight, 300u);
  // The copy sits in a temporary buffer until this call moves it to the normal send buffer. There
  // its 200 bytes count as scheduled, which the window check relies on.
  zqc_conn_flush_reinjected_packets(m.conn);
  EXPECT_TRUE(zqc_list_empty(&p1->path_reinj_tmp_buf));
  EXPECT_EQ(Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]),
            std::vector<zqc_packet_out_t*>{copy});
  EXPECT_EQ(p1->path_schedule_bytes, 200u);
}

TEST(Reinjection, NoPathForTheCopyAndNoPacketRecord) {
  {
    SCOPED_TRACE("the only path is the original one");
    MpConn m(1);
    zqc_packet_out_t* po = m.Sent(m.Path(0), ZQC_FRAME_TYPE_DATAGRAM, 300);
    // Having no second path is an ordinary outcome: the caller gets a code, but the connection
    // records no error and the packet stays unmarked, so it can be offered again.
    EXPECT_EQ(zqc_conn_try_reinject_packet(m.conn, po), ZQC_EMP_NO_AVAIL_PATH);
    EXPECT_FALSE(po->flags & ZQC_PO_REINJECTED_ORIGIN);
    EXPECT_TRUE(po->in_flight);
    EXPECT_EQ(m.conn->conn_err, 0u);
  }
  {
    SCOPED_TRACE("no packet record");
    MpConn m;
    zqc_packet_out_t* po = m.Sent(m.Path(0), ZQC_FRAME_TYPE_DATAGRAM, 300);
    // Makes the queue refuse the record for the copy. Unlike a missing path, this is fatal to the
    // connection.
    m.Queue()->refused_gets = 1;
    // The call returns the negative code, while the connection stores the same number as a
    // positive error.
    EXPECT_EQ(zqc_conn_try_reinject_packet(m.conn, po), -603);
    EXPECT_EQ(m.conn->conn_err, 603u);
    EXPECT_STREQ(m.conn->conn_close_msg, "local error");
    EXPECT_TRUE(m.conn->conn_flag & ZQC_CONN_FLAG_ERROR);
    EXPECT_TRUE(zqc_list_empty(&m.Path(1)->path_reinj_tmp_buf));
    EXPECT_FALSE(po->flags & ZQC_PO_REINJECTED_ORIGIN);
    // The connection's next run closes it with that error.
    zqc_engine_push_active(m.engine, m.conn);
    // The error only marks the connection at first. Running the engine is what closes it and
    // reports 603 through the closing callback.
    zqc_engine_main_logic(m.engine);
    EXPECT_EQ(m.closing_errors, std::vector<uint64_t>{603});
  }
}

TEST(Reinjection, CopiesKeepTheirOrderAheadOfWaitingPacketsAndAreMadeOnce) {
  MpConn m;
  zqc_path_t* p0 = m.Path(0);
  zqc_path_t* p1 = m.Path(1);
  zqc_packet_out_t* waiting = m.Queued(ZQC_FRAME_TYPE_STREAM, 100);
  // Put straight into path 1's buffer, so that the copies made later have something to get ahead
  // of.
  zqc_path_send_buffer_append(p1, waiting, ZQC_SEND_TYPE_NORMAL);
  std::vector<zqc_packet_out_t*> origins;
  for (int i = 0; i < 3; ++i) origins.push_back(m.Sent(p0, ZQC_FRAME_TYPE_DATAGRAM, 200));
  origins.push_back(m.Sent(p0, ZQC_FRAME_TYPE_STREAM, 200));  // not for the built-in control
  ASSERT_EQ(zqc_conn_reinject_unack_packets(m.conn, ZQC_REINJ_UNACK_AFTER_SEND), 0);
  std::vector<zqc_packet_out_t*> buf = Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]);
  ASSERT_EQ(buf.size(), 4u);
  // Putting the copies in front one at a time would reverse them. The order of the originals has
  // to survive the move ahead of the waiting packet.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buf[i]->origin, origins[i]) << i;
  EXPECT_EQ(buf[3], waiting);

  // Neither the originals nor the copies (waiting or sent) are copied again.
  ASSERT_EQ(zqc_conn_reinject_unack_packets(m.conn, ZQC_REINJ_UNACK_AFTER_SEND), 0);
  EXPECT_EQ(Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]).size(), 4u);
  // SendOn first takes each copy out of path 1's buffer, which leaves only the waiting packet
  // there.
  for (int i = 0; i < 3; ++i) m.SendOn(p1, buf[i]);
  EXPECT_TRUE(buf[0]->in_flight);
  EXPECT_EQ(p0->path_send_ctl->dgram_send_count, 3u);
  EXPECT_EQ(p0->path_send_ctl->dgram_reinj_send_count, 0u);
  // A sent copy counts twice on its path, as a datagram and as a reinjected one. Path 0 counts
  // only its three originals.
  EXPECT_EQ(p1->path_send_ctl->dgram_send_count, 3u);
  EXPECT_EQ(p1->path_send_ctl->dgram_reinj_send_count, 3u);
  // The copies are now in flight themselves, and path 0 would be another path for them. Only the
  // replica flag stops them from bouncing back, so path 0's buffers must stay empty.
  ASSERT_EQ(zqc_conn_reinject_unack_packets(m.conn, ZQC_REINJ_UNACK_AFTER_SEND), 0);
  EXPECT_TRUE(zqc_list_empty(&p0->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]));
  EXPECT_EQ(Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]),
            std::vector<zqc_packet_out_t*>{waiting});
  EXPECT_TRUE(zqc_list_empty(&p0->path_reinj_tmp_buf));
  EXPECT_TRUE(zqc_send_queue_check_consistency(m.Queue()));
}

TEST(Reinjection, AcknowledgedCopyReleasesTheOriginalFromItsPathsFlight) {
  MpConn m;
  zqc_path_t* p0 = m.Path(0);
  zqc_path_t* p1 = m.Path(1);
  zqc_packet_out_t* po = m.Sent(p0, ZQC_FRAME_TYPE_DATAGRAM, 300);
  // A second packet on path 0 that nobody copies. Its 100 bytes show that only the original leaves
  // the flight.
  zqc_packet_out_t* other = m.Sent(p0, ZQC_FRAME_TYPE_STREAM, 100);
  ASSERT_EQ(zqc_conn_try_reinject_packet(m.conn, po), 0);
  zqc_conn_flush_reinjected_packets(m.conn);
  // Nothing else was waiting on path 1, so the first entry of its buffer is the copy.
  zqc_packet_out_t* copy = zqc_packet_of(p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL].next);
  m.SendOn(p1, copy);
  EXPECT_EQ(p1->path_send_ctl->ctl_bytes_in_flight, 300u);
  uint64_t free_before = m.Queue()->sndq_packets_free;
  // The acknowledgement names the copy's number on path 1, and the release on path 0 must follow
  // from the link to the original.
  m.Ack(p1, copy->pkt_num, copy->pkt_num);
  EXPECT_EQ(p1->path_send_ctl->ctl_bytes_in_flight, 0u);
  // The original's data arrived: path 0 no longer counts it.
  EXPECT_EQ(p0->path_send_ctl->ctl_bytes_in_flight, 100u);
  EXPECT_EQ(Packets(&m.Queue()->unacked[ZQC_PNS_APP_DATA]), std::vector<zqc_packet_out_t*>{other});
  // Two records come back, the copy's and the original's.
  EXPECT_EQ(m.Queue()->sndq_packets_free, free_before + 2);
  // A late ACK of the original on its own path finds nothing to count.
  m.Ack(p0, 0, 1);
  EXPECT_EQ(p0->path_send_ctl->ctl_bytes_in_flight, 0u);
  EXPECT_TRUE(zqc_send_queue_check_consistency(m.Queue()));
}

// ---------------------------------------------------------------------------
// Where packets are offered.

// A control that accepts every packet in flight that is neither an original
// nor a copy, in any mode, and records the modes it was asked in.
std::vector<uint32_t> g_offered_modes;
bool AcceptAny(void*, zqc_packet_out_t* po, uint32_t mode) {
  // Recorded before the decision, so refused offers are seen too.
  g_offered_modes.push_back(mode);
  // Masking the three flags and comparing with the in-flight flag alone demands that it is set and
  // both others are clear.
  return (po->flags & (ZQC_PO_IN_FLIGHT | ZQC_PO_REINJECTED_ORIGIN | ZQC_PO_REINJECTED_REPLICA)) ==
         ZQC_PO_IN_FLIGHT;
}
bool RefuseAll(void*, zqc_packet_out_t*, uint32_t mode) {
  g_offered_modes.push_back(mode);
  return false;
}
// The empty slots are allowed: zqc_conn_init_scheduler reads a missing size as 0 and skips a
// missing init.
const zqc_reinject_ops_t kAcceptAny = {nullptr, nullptr, nullptr, nullptr, AcceptAny};
const zqc_reinject_ops_t kRefuseAll = {nullptr, nullptr, nullptr, nullptr, RefuseAll};

TEST(Reinjection, FlagsChooseTheModesOfferedAroundTheSendPasses) {
  struct Case {
    uint32_t flags;
    std::vector<uint32_t> modes;  // per unacknowledged packet, in order
  };
  // The flags are a bit set, and each bit opens the mode of the same value. With 7 the order is 2,
  // then 1, then 4, which is the order of the steps inside one transmit call.
  const Case cases[] = {
      {0, {}}, {1, {1}}, {2, {2}}, {4, {4}}, {7, {2, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The refusing control leaves the packet unmarked, so the single packet is offered once for
    // each open mode. An accepting one would end the offers after the first copy.
    MpConn m(2, 0, c.flags, &kRefuseAll);
    m.Sent(m.Path(0), ZQC_FRAME_TYPE_DATAGRAM, 200);
    g_offered_modes.clear();
    zqc_conn_transmit_pkts(m.conn);
    EXPECT_EQ(g_offered_modes, c.modes);
  }
}

TEST(Reinjection, SchedulingChoiceInstallsTheBuiltInTables) {
  struct Case {
    uint8_t choice;
    zqc_path_t* (*want_get)(void*, zqc_conn_t*, zqc_packet_out_t*, int, int, bool*);
    bool builtin_reinj;
  };
  const Case cases[] = {
      {0, nullptr, false},
      {1, zqc_rap_scheduler_get_path, true},
      {2, zqc_minrtt_scheduler_get_path, true},
      {9, zqc_minrtt_scheduler_get_path, true},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number. A uint8_t would be printed as a character.
    SCOPED_TRACE(int(c.choice));
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    s.mp_schedule_choice = c.choice;
    s.reinj_ctl_callback = kRefuseAll;
    // Starts with bit 1 to show that the built-in choices add to the caller's flags rather than
    // replace them: 1 with 4 added is 5. Choice 0 leaves both the flags and the caller's control
    // alone.
    s.mp_enable_reinjection = 1;
    zqc_conn_settings_normalize(&s);
    EXPECT_EQ(s.scheduler_callback.get_path, c.want_get);
    EXPECT_EQ(s.reinj_ctl_callback.can_reinject,
              c.builtin_reinj ? zqc_default_reinj_ctl_cb.can_reinject : RefuseAll);
    EXPECT_EQ(s.mp_enable_reinjection, c.builtin_reinj ? 5u : 1u);
  }
  // A connection without a scheduler uses minrtt; the built-in control knows
  // its connection.
  MpConn none(1, 0);
  EXPECT_EQ(none.conn->conn_settings.scheduler_callback.get_path, zqc_minrtt_scheduler_get_path);
  MpConn rap(1, 1);
  ASSERT_NE(rap.conn->reinj_ctl, nullptr);
  // The state starts with the connection pointer, which only its init could have stored. This
  // shows that the state was allocated and initialised.
  EXPECT_EQ(*static_cast<zqc_conn_t**>(rap.conn->reinj_ctl), rap.conn);
}

TEST(Reinjection, LostPacketsAreOfferedOnlyWithMultipath) {
  for (bool mp : {true, false}) {
    SCOPED_TRACE(mp ? "multipath" : "single path");
    // The reinjection flags are 0 on purpose: lost packets must be offered in mode 0 without any
    // flag being set.
    MpConn m(2, 0, 0, &kAcceptAny);
    m.conn->enable_multipath = mp;
    zqc_path_t* p0 = m.Path(0);
    zqc_path_t* p1 = m.Path(1);
    zqc_packet_out_t* waiting = m.Queued(ZQC_FRAME_TYPE_STREAM, 100);
    zqc_path_send_buffer_append(p1, waiting, ZQC_SEND_TYPE_NORMAL);
    std::vector<zqc_packet_out_t*> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(m.Sent(p0, ZQC_FRAME_TYPE_STREAM, 200));
    g_offered_modes.clear();
    // Acknowledging number 4 leaves 0 and 1 behind by 4 and 3, which reaches the packet threshold
    // of 3. Numbers 2 and 3 trail by less and stay in flight.
    m.Ack(p0, 4, 4);  // 0 and 1 fall behind the packet threshold
    std::vector<zqc_packet_out_t*> buf = Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]);
    if (mp) {
      // One offer in mode 0 for each lost packet. Both copies must land ahead of the packet that
      // was already waiting on path 1, in sending order.
      EXPECT_EQ(g_offered_modes, (std::vector<uint32_t>{0, 0}));
      ASSERT_EQ(buf.size(), 3u);
      EXPECT_EQ(buf[0]->origin, sent[0]);
      EXPECT_EQ(buf[1]->origin, sent[1]);
      EXPECT_EQ(buf[2], waiting);
    } else {
      EXPECT_TRUE(g_offered_modes.empty());
      EXPECT_EQ(buf, std::vector<zqc_packet_out_t*>{waiting});
    }
    // The usual repair happens as well.
    EXPECT_EQ(Packets(&m.Queue()->lost).size(), 2u);
  }
}

TEST(Reinjection, ReinjectedProbeEndsTheRoundsCopies) {
  struct Case {
    const zqc_reinject_ops_t* ctl;
    size_t probes;   // copies on the probe list
    size_t copies;   // reinjected copies on path 1
  };
  // A refusing control lets the round make its two probe copies. When the first probed packet is
  // also reinjected, the round stops there, with one probe and one copy on path 1.
  const Case cases[] = {{&kRefuseAll, 2, 0}, {&kAcceptAny, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    // Flag 2 opens the mode in which probed packets are offered, and choice 0 keeps the control
    // passed in.
    MpConn m(2, 0, 2, c.ctl);
    zqc_path_t* p0 = m.Path(0);
    zqc_path_t* p1 = m.Path(1);
    zqc_packet_out_t* a = m.Sent(p0, ZQC_FRAME_TYPE_STREAM, 200);
    m.Sent(p0, ZQC_FRAME_TYPE_STREAM, 200);
    g_offered_modes.clear();
    zqc_path_send_one_or_two_ack_elicit_pkts(p0, ZQC_PNS_APP_DATA);
    EXPECT_EQ(g_offered_modes.front(), 2u);  // the flags' bit 1
    std::vector<zqc_packet_out_t*> probes = Packets(&m.Queue()->pto_probe);
    EXPECT_EQ(probes.size(), c.probes);
    // The round starts with the oldest unacknowledged packet, and in both rows its probe is linked
    // to it.
    EXPECT_EQ(probes[0]->origin, a);
    std::vector<zqc_packet_out_t*> buf = Packets(&p1->path_schedule_buf[ZQC_SEND_TYPE_NORMAL]);
    ASSERT_EQ(buf.size(), c.copies);
    if (c.copies) {
      EXPECT_EQ(buf[0]->origin, a);
    }
    // Probed packets stay in flight until acknowledged or lost (RFC 9002).
    EXPECT_EQ(p0->path_send_ctl->ctl_bytes_in_flight, 400u);
  }
}

// ---------------------------------------------------------------------------
// End to end: two keyed connections with two directly built paths each,
// exchanging protected packets over a wire that can take a path dark.

uint64_t g_wire_now = 0;
// Both ends read this one clock, and only the Wire moves it. Timers and round trips therefore do
// not depend on how fast the test runs.
uint64_t WireNow() { return g_wire_now; }

// One secret for each direction. The two ends use them crosswise, so what one protects the other
// can open.
const uint8_t kTxSecret[32] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kRxSecret[32] = {9, 10, 11, 12, 13, 14, 15, 16};

struct WireEnd {
  zqc_engine_t* engine = nullptr;
  zqc_conn_t* conn = nullptr;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> out;  // path id, datagram
  std::vector<std::vector<uint8_t>> dgrams;

  WireEnd(bool server, uint8_t own, uint8_t peer, uint8_t choice, const uint8_t* tx,
          const uint8_t* rx) {
    zqc_transport_callbacks_t tcb = {};
    // The path id is kept with each datagram, because the wire decides by path what to drop.
    tcb.write_socket_ex = [](uint64_t path_id, const uint8_t* d, size_t len, const sockaddr*,
                             socklen_t, void* u) {
      static_cast<WireEnd*>(u)->out.emplace_back(path_id, std::vector<uint8_t>(d, d + len));
      return ssize_t(len);
    };
    engine = CreateTestEngine(tcb, this);
    EXPECT_NE(engine, nullptr);
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    s.max_datagram_frame_size = 1000;
    s.enable_multipath = 1;
    s.mp_schedule_choice = choice;
    zqc_cid_t dcid = TestCid(peer), scid = TestCid(own);
    conn = zqc_conn_create(engine, &dcid, &scid, &s, this,
                           server ? ZQC_CONN_TYPE_SERVER : ZQC_CONN_TYPE_CLIENT);
    EXPECT_NE(conn, nullptr);
    conn->version = ZQC_VERSION_INDEX_V1;
    conn->conn_state = ZQC_CONN_STATE_ESTABED;
    conn->enable_multipath = 1;
    conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_HSK_DONE |
                       ZQC_CONN_FLAG_HSK_CONFIRMED | ZQC_CONN_FLAG_DCID_OK |
                       ZQC_CONN_FLAG_ADDR_VALIDATED | ZQC_CONN_FLAG_UPPER_CONN_EXIST;
    EXPECT_TRUE(InstallTestOneRttKeys(conn, tx, rx));
    // Without a handshake no limits are exchanged, so both sides of the negotiation are filled in
    // by hand.
    conn->local_settings.max_datagram_frame_size = 1000;
    conn->remote_settings.max_datagram_frame_size = 1000;
    conn->dgram_conn.peer_tp = &conn->remote_settings;
    // With these hooks null, queuing a datagram does not start the engine's own run. Packets leave
    // when Tick is called, which keeps the steps in order.
    conn->dgram_conn.ops.push = nullptr;
    conn->dgram_conn.ops.run_main_logic = nullptr;
    zqc_datagram_record_mss(&conn->dgram_conn);
    conn->app_proto_cbs.dgram_cbs.datagram_read_notify = [](zqc_conn_t*, void* u, const void* d,
                                                            size_t len, uint64_t) {
      // The payload is copied out, so the test can compare it after the callback has returned.
      const auto* p = static_cast<const uint8_t*>(d);
      static_cast<WireEnd*>(u)->dgrams.emplace_back(p, p + len);
    };
    conn->dgram_conn.cbs = &conn->app_proto_cbs.dgram_cbs;
    conn->dgram_conn.user_data = this;
    conn->dgram_data = this;
    // Path 1: our cid `own`+1 and the peer's `peer`+1, both sequence 1.
    zqc_cid_t sc = TestCid(uint8_t(own + 1), 1), dc = TestCid(uint8_t(peer + 1), 1);
    zqc_cid_set_insert_cid(&conn->scid_set, &sc, ZQC_CID_UNUSED, 16);
    zqc_cid_set_insert_cid(&conn->dcid_set, &dc, ZQC_CID_UNUSED, 16);
    zqc_path_t* p1 = zqc_path_create(conn, nullptr, nullptr);
    EXPECT_NE(p1, nullptr);
    if (p1) zqc_path_set_state(conn, p1, ZQC_PATH_STATE_ACTIVE);
  }
  ~WireEnd() {
    zqc_conn_destroy(conn);  // made by hand, in no engine queue
    if (engine) zqc_engine_destroy(engine);
  }
  zqc_path_t* Path(uint64_t id) { return zqc_conn_find_path_by_path_id(conn, id); }
  // Timers run first, so whatever they queue leaves in the same tick. ACKs are written before the
  // transmit call for the same reason.
  void Tick() {
    zqc_timer_expire(conn, g_wire_now);
    ASSERT_EQ(zqc_conn_write_acks(conn), 0);
    zqc_conn_transmit_pkts(conn);
  }
};

struct Wire {
  // The ids are crossed like the secrets: the client's own 0xc0 is the server's peer id, and 0x50
  // the other way round. Path 1 uses the next value on both sides.
  explicit Wire(uint8_t choice)
      : client(false, 0xc0, 0x50, choice, kTxSecret, kRxSecret),
        server(true, 0x50, 0xc0, choice, kRxSecret, kTxSecret) {
    g_wire_now = 1000000;
    zqc_set_monotonic_now(WireNow);
  }
  // Takes the test clock out again, so later tests do not run on a frozen time.
  ~Wire() { zqc_set_monotonic_now(nullptr); }
  WireEnd client, server;
  bool dark[2] = {false, false};
  // Counts only datagrams that were handed over, so traffic sent into a dark path does not show up
  // here.
  uint64_t carried[2] = {0, 0};

  void Deliver(WireEnd& from, WireEnd& to) {
    while (!from.out.empty()) {
      // Copied out of the queue before the pop, as a reference to the front element would dangle
      // afterwards.
      auto [path_id, d] = from.out.front();
      from.out.pop_front();
      // The range test comes first because both arrays have two entries. A datagram for a dark
      // path is dropped silently, as a real loss would be.
      if (path_id > 1 || dark[path_id]) continue;
      ++carried[path_id];
      EXPECT_EQ(zqc_conn_process_packet(to.conn, d.data(), d.size(), g_wire_now), 0);
    }
  }
  // The server gets the client's packets and answers within one step, and then the clock moves.
  // The five steps after the first datagram thus cover 50 ms and the ten later ones 100 ms.
  void Step(uint64_t advance_us = 10000) {
    client.Tick();
    Deliver(client, server);
    server.Tick();
    Deliver(server, client);
    g_wire_now += advance_us;
  }
};

TEST(ReinjectionEndToEnd, DatagramsReinjectedOnASecondPathArriveWhenTheFirstGoesDark) {
  struct Case {
    const char* what;
    uint8_t choice;  // 2: minrtt with the built-in reinjection; 0: no reinjection
    size_t want_arrived;
  };
  const Case cases[] = {{"with reinjection", 2, 5}, {"without reinjection", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w(c.choice);
    // The client sends on path 0 and keeps path 1 as standby.
    w.client.Path(1)->app_path_status = ZQC_APP_PATH_STATUS_STANDBY;
    // Both paths carry traffic first.
    uint8_t first[50];
    memset(first, 0xee, sizeof(first));
    uint64_t id = 0;
    ASSERT_EQ(zqc_datagram_send(&w.client.conn->dgram_conn, first, sizeof(first), &id, 0), 0);
    for (int i = 0; i < 5; ++i) w.Step();
    // The copy arrives as a second datagram: the receiver hands over both, as they are separate
    // packets and nothing removes duplicates.
    ASSERT_EQ(w.server.dgrams.size(), c.choice ? 2u : 1u);  // original and copy
    EXPECT_EQ(w.carried[1] > 0, c.choice != 0);

    // Cut only after both ends have used the paths, and with the server's list cleared, so the
    // later count covers just the five datagrams below.
    w.dark[0] = true;
    w.server.dgrams.clear();
    for (int i = 0; i < 5; ++i) {
      uint8_t d[100];
      // Each payload is filled with its own index, so the comparison below shows which datagram
      // arrived and in what order.
      memset(d, i, sizeof(d));
      ASSERT_EQ(zqc_datagram_send(&w.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
    }
    for (int i = 0; i < 10; ++i) w.Step();
    std::vector<std::vector<uint8_t>> got = w.server.dgrams;
    // With reinjection each datagram arrives exactly once, through its copy on path 1. Without it
    // none arrives, since lost datagrams are not sent again.
    ASSERT_EQ(got.size(), c.want_arrived);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], std::vector<uint8_t>(100, uint8_t(i))) << i;
    zqc_send_ctl_t* ctl0 = w.client.Path(0)->path_send_ctl;
    // The copies add up to six: one for the first datagram and five for those sent into the dark.
    // In the other case nothing can vouch for the originals, so path 0 still counts bytes in
    // flight.
    if (c.choice) {
      // The copies' acknowledgements on path 1 took the originals out of
      // path 0's flight, though path 0 never acknowledged them.
      EXPECT_EQ(w.client.Path(1)->path_send_ctl->dgram_reinj_send_count, 6u);
      EXPECT_EQ(ctl0->ctl_bytes_in_flight, 0u);
    } else {
      EXPECT_GT(ctl0->ctl_bytes_in_flight, 0u);
    }
  }
}

}  // namespace
