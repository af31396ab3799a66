// Datagrams over a recording connection.
#include "quic/zqc_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Tests the datagram send side against a fake connection that records packets, callbacks and timer
// requests. A test sets the fake's state, flags and peer parameters, calls the zqc_datagram
// functions on its zqc_dgram_conn_t and reads back what the hooks collected. The hooks reach the
// fake through ops_user, the callbacks through the datagram user data, so Attach has to run before
// a test can expect a notification. The cases cover MSS arithmetic, send refusals, the probe copy,
// batches, 0-RTT copies with their resend, and acknowledgement and loss notices.
struct Sent {
  uint32_t pkt_type;
  std::vector<uint8_t> data;
  uint64_t id;
};

// The connection struct holds pointers into this object (state, flags, counter, parameters,
// callbacks, probe buffer), so a fake must stay where it was built and not be copied or moved.
struct FakeDgramConn {
  uint32_t state = ZQC_CONN_STATE_ESTABED;
  uint64_t flags = ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  uint32_t zero_rtt = 0;
  zqc_transport_params_t peer{};
  zqc_dgram_conn_t dc;
  zqc_datagram_callbacks_t cbs{};
  std::vector<Sent> sent;
  bool full = false, early = false, keys = true;
  int runs = 0, pushes = 0;
  uint64_t probe_at = 0;
  uint8_t probe[64];
  std::vector<size_t> mss_notes;
  std::vector<uint64_t> acked, lost;
  int lost_answer = 0;
  uint64_t error = 0;

  // Starts as an established client with 1-RTT allowed and a peer that takes frames up to 65535
  // bytes, so a plain send works and each test changes just the condition it is about.
  FakeDgramConn() {
    zqc_tp_init(&peer);
    peer.max_datagram_frame_size = 65535;
    dc.state = &state;
    dc.flags = &flags;
    dc.zero_rtt_count = &zero_rtt;
    dc.peer_tp = &peer;
    dc.packet_size = 1200;
    dc.dcid_len = 8;
    dc.scid_len = 8;
    dc.cbs = &cbs;
    dc.ops_user = this;
    dc.probe_buf = probe;
    dc.probe_cap = sizeof probe;
    cbs.datagram_mss_updated_notify = [](zqc_conn_t*, size_t mss, void* u) {
      U(u)->mss_notes.push_back(mss);
    };
    cbs.datagram_acked_notify = [](zqc_conn_t*, uint64_t id, void* u) { U(u)->acked.push_back(id); };
    cbs.datagram_lost_notify = [](zqc_conn_t*, uint64_t id, void* u) {
      U(u)->lost.push_back(id);
      return U(u)->lost_answer;
    };
    auto& o = dc.ops;
    // Stands in for packet building. Raising zero_rtt for 0-RTT packets feeds the counter behind
    // zero_rtt_count, which the 30-packet limit test depends on.
    o.write_datagram = [](void* c, uint32_t pt, const uint8_t* d, size_t n, uint64_t id, uint32_t) {
      F(c)->sent.push_back({pt, std::vector<uint8_t>(d, d + n), id});
      if (pt == ZQC_PTYPE_0RTT) F(c)->zero_rtt++;
      return 0;
    };
    o.send_queue_full = [](void* c) { return F(c)->full; };
    o.can_send_early_data = [](void* c) { return F(c)->early; };
    o.one_rtt_keys_ready = [](void* c) { return F(c)->keys; };
    o.push = [](void* c) { F(c)->pushes++; };
    o.run_main_logic = [](void* c) { F(c)->runs++; };
    o.arm_probe_timer = [](void* c, int, uint64_t at) { F(c)->probe_at = at; };
    o.set_error = [](void* c, uint64_t code, const char*) { F(c)->error = code; };
    zqc_datagram_conn_init(&dc);
  }
  ~FakeDgramConn() { zqc_datagram_conn_release(&dc); }
  static FakeDgramConn* F(void* c) { return static_cast<FakeDgramConn*>(c); }
  // The datagram user data is the fake itself.
  static FakeDgramConn* U(void* u) { return F(u); }
  // Setting the user data also delivers an MSS notice that was held back until now, as
  // MssNotificationsOnceEach checks.
  void Attach() { zqc_datagram_set_user_data(&dc, this); }
};

struct MssCase {
  const char* name;
  uint64_t max_frame;
  uint64_t max_udp;
  bool one_rtt;
  bool server;
  uint16_t mss;
};

class ZqcDatagramMss : public ::testing::TestWithParam<MssCase> {};

TEST_P(ZqcDatagramMss, FromParametersAndHeaders) {
  const MssCase& m = GetParam();
  FakeDgramConn f;
  f.peer.max_datagram_frame_size = m.max_frame;
  f.peer.max_udp_payload_size = m.max_udp;
  f.dc.is_server = m.server;
  // Takes away both signs of 1-RTT, the send flag and the key hook; a client is then measured with
  // the 0-RTT header and a server gets 0.
  if (!m.one_rtt) {
    f.flags &= ~ZQC_CONN_FLAG_CAN_SEND_1RTT;
    f.keys = false;
  }
  // The frame limit loses 3 bytes to the frame's own header: 500 gives 497, 4 gives 1, and 1 to 3
  // give 0 rather than wrapping below zero. The smaller of this and the packet bound wins, so
  // 65535 with 1200-byte packets yields 1185.
  zqc_datagram_record_mss(&f.dc);
  EXPECT_EQ(zqc_datagram_get_mss(&f.dc), m.mss);
}

// Short header with an 8-byte dcid and 3-byte packet number: 12 bytes, so
// 1200 - 12 - 3 = 1185 fit; a 0-RTT long header with both 8-byte cids: 28.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZqcDatagramMss,
    ::testing::Values(MssCase{"PeerRefuses", 0, 65527, true, false, 0},
                      MssCase{"FrameSize1", 1, 65527, true, false, 0},
                      MssCase{"FrameSize2", 2, 65527, true, false, 0},
                      MssCase{"FrameSize3", 3, 65527, true, false, 0},
                      MssCase{"FrameSize4", 4, 65527, true, false, 1},
                      MssCase{"FrameSize500", 500, 65527, true, false, 497},
                      MssCase{"PacketBound", 65535, 65527, true, false, 1185},
                      MssCase{"UdpPayloadBound", 65535, 1200, true, false, 1153},
                      MssCase{"ClientZeroRtt", 65535, 65527, false, false, 1169},
                      MssCase{"ServerBefore1Rtt", 65535, 65527, false, true, 0}),
    [](const ::testing::TestParamInfo<MssCase>& i) { return std::string(i.param.name); });

TEST(ZqcDatagram, MssNotificationsOnceEach) {
  FakeDgramConn f;
  zqc_datagram_record_mss(&f.dc);  // grows to 1185, but no user data yet
  EXPECT_TRUE(f.mss_notes.empty());
  f.Attach();
  EXPECT_EQ(f.mss_notes, (std::vector<size_t>{1185}));
  zqc_datagram_record_mss(&f.dc);  // unchanged: nothing
  EXPECT_EQ(f.mss_notes.size(), 1u);
  // The peer does not accept datagrams: one notification of 0, once.
  FakeDgramConn g;
  g.peer.max_datagram_frame_size = 0;
  g.Attach();
  zqc_datagram_record_mss(&g.dc);
  EXPECT_EQ(g.mss_notes, (std::vector<size_t>{0}));
  EXPECT_TRUE(g.flags & ZQC_CONN_FLAG_NO_DGRAM_NOTIFIED);
}

TEST(ZqcDatagram, SendChecks) {
  FakeDgramConn f;
  f.Attach();
  std::vector<uint8_t> d(1186, 7);
  uint64_t id = 99;
  EXPECT_EQ(zqc_datagram_send(&f.dc, d.data(), 1185, &id, 0), 0);
  EXPECT_EQ(id, 0u);
  // One byte over the MSS is refused without using up an id, so the next good send gets 1.
  EXPECT_EQ(zqc_datagram_send(&f.dc, d.data(), 1186, &id, 0), ZQC_EDGRAM_TOO_LARGE);
  EXPECT_EQ(zqc_datagram_send(&f.dc, d.data(), 10, &id, 0), 0);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].pkt_type, ZQC_PTYPE_SHORT_HEADER);
  EXPECT_EQ(f.sent[1].id, 1u);
  EXPECT_EQ(f.runs, 2);
  EXPECT_EQ(zqc_datagram_send(&f.dc, nullptr, 3, &id, 0), ZQC_EPARAM);
  f.full = true;
  EXPECT_EQ(zqc_datagram_send(&f.dc, d.data(), 10, &id, 0), ZQC_EDGRAM_AGAIN);
  f.full = false;
  f.state = ZQC_CONN_STATE_CLOSING;
  EXPECT_EQ(zqc_datagram_send(&f.dc, d.data(), 10, &id, 0), ZQC_EDGRAM_CLOSING);

  FakeDgramConn no;
  no.peer.max_datagram_frame_size = 0;
  no.Attach();
  EXPECT_EQ(zqc_datagram_send(&no.dc, d.data(), 1, nullptr, 0), ZQC_EDGRAM_UNSUPPORTED);
  // Before the parameters are known: wait for 1-RTT.
  no.flags &= ~ZQC_CONN_FLAG_CAN_SEND_1RTT;
  // The same peer now answers AGAIN instead of UNSUPPORTED: without 1-RTT its limit of 0 is not
  // taken as final, and the wait flag asks for a write notice later.
  EXPECT_EQ(zqc_datagram_send(&no.dc, d.data(), 1, nullptr, 0), ZQC_EDGRAM_AGAIN);
  EXPECT_TRUE(no.flags & ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT);
  EXPECT_TRUE(no.sent.empty());
  EXPECT_EQ(no.error, 0u);
}

TEST(ZqcDatagram, ProbeKeepsTheLastSmallDatagram) {
  FakeDgramConn f;
  f.Attach();
  f.dc.probe_interval_us = 5000;
  f.dc.probe_timer_id = 2;
  const uint8_t small[] = {1, 2, 3};
  // Taken before the send, so the armed time must be at least 5000 later however long the send
  // itself takes.
  uint64_t before = zqc_monotonic_now();
  ASSERT_EQ(zqc_datagram_send(&f.dc, small, sizeof small, nullptr, 0), 0);
  EXPECT_EQ(f.dc.probe_len, 3u);
  EXPECT_EQ(memcmp(f.probe, small, 3), 0);
  EXPECT_GE(f.probe_at, before + 5000);
  // Too large for the probe buffer, or a QoS above 4: the probe stays.
  std::vector<uint8_t> big(100, 9);
  // Cleared so that any new arming would show: 100 bytes exceed the 64-byte probe buffer, and QoS
  // 5 is above the limit of 4.
  f.probe_at = 0;
  ASSERT_EQ(zqc_datagram_send(&f.dc, big.data(), big.size(), nullptr, 0), 0);
  ASSERT_EQ(zqc_datagram_send(&f.dc, small, 2, nullptr, 5), 0);
  EXPECT_EQ(f.dc.probe_len, 3u);
  EXPECT_EQ(f.probe_at, 0u);
}

TEST(ZqcDatagram, BatchStopsAtTheFirstTooLarge) {
  FakeDgramConn f;
  f.Attach();
  std::vector<uint8_t> a(10, 1), b(2000, 2), c(10, 3);
  zqc_dgram_iov_t iov[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  uint64_t ids[3] = {};
  // Nonzero start values show that both counters are overwritten: the first datagram of 10 bytes
  // is counted, the 2000-byte one stops the batch, and the third is not tried.
  size_t n = 9, bytes = 9;
  EXPECT_EQ(zqc_datagram_send_multiple(&f.dc, iov, ids, 3, &n, &bytes, 0), ZQC_EDGRAM_TOO_LARGE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.runs, 0);  // the engine is not run
  // All fit: ids are assigned in order and stored back.
  zqc_dgram_iov_t ok[] = {{a.data(), a.size()}, {c.data(), c.size()}};
  EXPECT_EQ(zqc_datagram_send_multiple(&f.dc, ok, ids, 2, &n, &bytes, 0), 0);
  EXPECT_EQ(n, 2u);
  // The failed batch used up id 0 for its one sent datagram, so this one continues at 1.
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(zqc_datagram_send_multiple(&f.dc, ok, nullptr, 2, &n, nullptr, 0), ZQC_EPARAM);
  EXPECT_EQ(zqc_datagram_send_multiple_internal(&f.dc, ok, nullptr, 2, &n, &bytes, 0, true),
            ZQC_EPARAM);
}

TEST(ZqcDatagram, ZeroRttLimitCopiesAndResendWithTheSameIds) {
  FakeDgramConn f;
  f.flags = ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  f.state = ZQC_CONN_STATE_C_INITIAL_SENT;
  f.keys = false;
  f.Attach();
  const uint8_t d[] = {4, 5, 6};
  EXPECT_EQ(zqc_datagram_send(&f.dc, d, 3, nullptr, 0), ZQC_EDGRAM_AGAIN);  // no early data
  EXPECT_TRUE(f.flags & ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT);
  f.flags &= ~ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
  f.early = true;
  // The write hook counts each 0-RTT packet, so 30 sends reach ZQC_DGRAM_MAX_0RTT_PACKETS and the
  // 31st is turned away although early data is still allowed.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(zqc_datagram_send(&f.dc, d, 3, nullptr, 1), 0) << i;
  EXPECT_EQ(zqc_datagram_send(&f.dc, d, 3, nullptr, 0), ZQC_EDGRAM_AGAIN);
  EXPECT_TRUE(f.flags & ZQC_CONN_FLAG_DGRAM_WAIT_FOR_1RTT);
  EXPECT_TRUE(f.flags & ZQC_CONN_FLAG_HAS_0RTT);
  EXPECT_EQ(f.sent.size(), 30u);
  EXPECT_EQ(f.sent[0].pkt_type, ZQC_PTYPE_0RTT);

  // Rejected: the 30 copies go again in 1-RTT with their first ids.
  f.sent.clear();
  f.flags |= ZQC_CONN_FLAG_CAN_SEND_1RTT;
  f.state = ZQC_CONN_STATE_ESTABED;
  ASSERT_EQ(zqc_datagram_resend_0rtt(&f.dc), 0);
  ASSERT_EQ(f.sent.size(), 30u);
  for (uint64_t i = 0; i < 30; ++i) {
    EXPECT_EQ(f.sent[i].id, i);
    EXPECT_EQ(f.sent[i].pkt_type, ZQC_PTYPE_SHORT_HEADER);
  }
  EXPECT_TRUE(zqc_list_empty(&f.dc.zero_rtt_bufs));
  EXPECT_EQ(f.dc.next_dgram_id, 30u);  // new datagrams keep counting
}

TEST(ZqcDatagram, AckAndLossNotifiedOnceEach) {
  FakeDgramConn f;
  f.Attach();
  zqc_packet_out_t original{}, copy{};
  // The two packets carry the same datagram, linked through origin; whichever is acknowledged
  // first reports it.
  original.dgram_id = 7;
  copy.dgram_id = 7;
  copy.origin = &original;
  // The copy is acknowledged first, then (marked by send control) the original.
  zqc_datagram_notify_ack(&f.dc, &copy);
  // Both are marked after the first notice; the second call then finds the datagram already
  // acknowledged and stays silent.
  copy.flags |= ZQC_PO_ACKED;
  original.flags |= ZQC_PO_ACKED;
  zqc_datagram_notify_ack(&f.dc, &original);
  EXPECT_EQ(f.acked, (std::vector<uint64_t>{7}));
  // Original first, then its copy.
  zqc_packet_out_t o2{}, c2{};
  o2.dgram_id = 8;
  c2.dgram_id = 8;
  c2.origin = &o2;
  zqc_datagram_notify_ack(&f.dc, &o2);
  o2.flags |= ZQC_PO_ACKED;
  zqc_datagram_notify_ack(&f.dc, &c2);
  EXPECT_EQ(f.acked, (std::vector<uint64_t>{7, 8}));

  f.lost_answer = 1;
  // The return value is the callback's own answer, here 1; with the upper connection gone it falls
  // back to 0 although lost_answer is unchanged.
  EXPECT_EQ(zqc_datagram_notify_loss(&f.dc, &o2), 1);
  EXPECT_EQ(f.lost, (std::vector<uint64_t>{8}));
  // Without the upper connection nobody is told.
  f.flags &= ~ZQC_CONN_FLAG_UPPER_CONN_EXIST;
  EXPECT_EQ(zqc_datagram_notify_loss(&f.dc, &o2), 0);
  EXPECT_EQ(f.lost.size(), 1u);
}

}  // namespace
