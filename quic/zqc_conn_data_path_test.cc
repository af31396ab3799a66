// The connection data path end to end: two connections with 1-RTT keys in
// place exchange protected packets through an in-memory pipe that can lose,
// reorder and duplicate datagrams; streams with flow control, resets and
// datagrams travel over it, and the single-packet pipeline's edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_conn_test_util.h"
#include "quic/zqc_engine.h"

namespace {

// Runs two established connections against each other without sockets, handshake or real time.
// Datagrams that an End sends land in its out vector, and Pipe::Deliver passes them to the other
// End, dropping, doubling or shuffling them on the way. Pipe::Step does one round trip and then
// moves the shared fake clock, which is what lets timers fall due. Transfer builds on Step to push
// a buffer through a new stream, while other tests drive Tick and Deliver by hand to catch single
// packets. Checks read the connection's internal state as well as the delivered bytes.
uint64_t g_path_now = 1000000;
uint64_t FakeNow() { return g_path_now; }

// Pipe derives from this, so the fake clock is in place before its two ends are constructed and is
// removed after they are destroyed. Each test starts again from the same time.
struct FakeClock {
  FakeClock() {
    g_path_now = 1000000;
    zqc_set_monotonic_now(FakeNow);
  }
  ~FakeClock() { zqc_set_monotonic_now(nullptr); }
};

// One end: an engine with one established connection whose datagrams are
// captured instead of sent.
struct End {
  zqc_engine_t* engine = nullptr;
  zqc_conn_t* conn = nullptr;
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::vector<uint8_t>> dgrams;
  std::vector<uint64_t> dgram_acked;
  std::vector<uint64_t> dgram_lost;

  size_t batches = 0;

  // The callbacks receive this as an untyped pointer and cast it back, so an End must not be moved
  // or copied once constructed. In batch mode the engine is created with the batch setting as
  // well.
  End(bool server, const zqc_cid_t& dcid, const zqc_cid_t& scid, const uint8_t* tx_secret,
      const uint8_t* rx_secret, uint16_t dgram_size, bool batch = false) {
    zqc_transport_callbacks_t tcb = {};
    tcb.write_socket = [](const uint8_t* d, size_t len, const sockaddr*, socklen_t, void* u) {
      static_cast<End*>(u)->out.emplace_back(d, d + len);
      return ssize_t(len);
    };
    tcb.write_socket_mmsg = [](const zqc_iovec_t* v, unsigned n, const sockaddr*, socklen_t,
                               void* u) {
      auto* e = static_cast<End*>(u);
      ++e->batches;
      for (unsigned i = 0; i < n; ++i) {
        const auto* d = static_cast<const uint8_t*>(v[i].base);
        e->out.emplace_back(d, d + v[i].len);
      }
      // Reporting the full count tells the sender that the whole batch left, so a partly accepted
      // batch is not simulated here.
      return ssize_t(n);
    };
    // Without the single-datagram callback, a batch end has to send through write_socket_mmsg, so
    // a passing transfer proves that route.
    if (batch) tcb.write_socket = nullptr;
    engine = CreateTestEngine(tcb, this, batch);
    EXPECT_NE(engine, nullptr);
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    s.max_datagram_frame_size = dgram_size;
    conn = zqc_conn_create(engine, &dcid, &scid, &s, this,
                           server ? ZQC_CONN_TYPE_SERVER : ZQC_CONN_TYPE_CLIENT);
    EXPECT_NE(conn, nullptr);
    conn->version = ZQC_VERSION_INDEX_V1;
    conn->conn_state = ZQC_CONN_STATE_ESTABED;
    conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_HSK_DONE |
                       ZQC_CONN_FLAG_HSK_CONFIRMED | ZQC_CONN_FLAG_DCID_OK |
                       ZQC_CONN_FLAG_ADDR_VALIDATED | ZQC_CONN_FLAG_UPPER_CONN_EXIST;
    // 1-RTT keys as the handshake would leave them.
    EXPECT_TRUE(InstallTestOneRttKeys(conn, tx_secret, rx_secret));
    // Both sides' parameters.
    for (zqc_transport_params_t* tp : {&conn->local_settings, &conn->remote_settings}) {
      // The windows are kept small so that moderate transfers run into them: one stream stops at
      // 20000 bytes and the connection at 48000 until the reader grants more. Both ends get the
      // same values, so what one side may send matches what the other side accepts.
      tp->initial_max_data = 48000;
      tp->initial_max_stream_data_bidi_local = 20000;
      tp->initial_max_stream_data_bidi_remote = 20000;
      tp->initial_max_stream_data_uni = 20000;
      tp->initial_max_streams_bidi = 4;
      tp->initial_max_streams_uni = 4;
      tp->max_datagram_frame_size = dgram_size;
    }
    zqc_conn_init_data_path(conn);
    zqc_stream_conn_t& sc = conn->stream_conn;
    sc.ops.wake = nullptr;
    sc.peer_tp = &conn->remote_settings;
    zqc_stream_conn_apply_peer_tp(&sc);
    // No handshake runs here, so the receive limits are copied from the local parameters by hand.
    // They have to agree with the limits that the other end took from its remote_settings,
    // otherwise permitted data would count as a violation.
    sc.fc_max_data_can_recv = sc.conn_fc_win = conn->local_settings.initial_max_data;
    sc.max_streams_bidi_can_recv = conn->local_settings.initial_max_streams_bidi;
    sc.max_streams_uni_can_recv = conn->local_settings.initial_max_streams_uni;
    conn->dgram_conn.peer_tp = &conn->remote_settings;
    conn->dgram_conn.ops.push = nullptr;
    conn->dgram_conn.ops.run_main_logic = nullptr;
    zqc_datagram_record_mss(&conn->dgram_conn);
    zqc_datagram_callbacks_t& dcb = conn->app_proto_cbs.dgram_cbs;
    dcb.datagram_read_notify = [](zqc_conn_t*, void* u, const void* d, size_t len, uint64_t) {
      const auto* p = static_cast<const uint8_t*>(d);
      static_cast<End*>(u)->dgrams.emplace_back(p, p + len);
    };
    dcb.datagram_acked_notify = [](zqc_conn_t*, uint64_t id, void* u) {
      static_cast<End*>(u)->dgram_acked.push_back(id);
    };
    dcb.datagram_lost_notify = [](zqc_conn_t*, uint64_t id, void* u) {
      static_cast<End*>(u)->dgram_lost.push_back(id);
      return 0;
    };
    conn->dgram_conn.cbs = &conn->app_proto_cbs.dgram_cbs;
    conn->dgram_conn.user_data = this;
    conn->dgram_data = this;
  }
  ~End() {
    // The connection goes first, while the engine it was created on still exists.
    zqc_conn_destroy(conn);  // made by hand, in no engine queue
    if (engine) zqc_engine_destroy(engine);
  }

  // One tick: timers, ACKs, sending.
  void Tick() {
    // Timers run before the ACK and send steps, so an ACK whose delay has just expired can be
    // written and leave in the same tick.
    zqc_timer_expire(conn, g_path_now);
    ASSERT_EQ(zqc_conn_write_acks(conn), 0);
    zqc_conn_write_buffed_1rtt_packets(conn);
    zqc_conn_transmit_pkts(conn);
  }
};

// Loss and dup are probabilities from 0 to 1, drawn for each datagram. The defaults describe a
// clean pipe, which is why tests can pass {}.
struct Impairment {
  double loss = 0;
  double dup = 0;
  bool reorder = false;
};

const uint8_t kSecretC[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const uint8_t kSecretS[32] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The connection ids are declared before the two ends, and members are initialised in declaration
// order, so the ids are ready when the End constructors read them. Moving them below client and
// server would hand over uninitialised ids.
struct Pipe : FakeClock {
  explicit Pipe(bool batch = false)
      : client(false, scid, ccid, kSecretC, kSecretS, 1000, batch),
        server(true, ccid, scid, kSecretS, kSecretC, 1000, batch) {}
  zqc_cid_t ccid = TestCid(0xc1), scid = TestCid(0x5e);
  End client;
  End server;
  // A fixed seed repeats the same sequence of losses and shuffles on each run of a build, so a
  // failure can be reproduced.
  std::mt19937 rng{7};
  uint64_t dropped = 0, duplicated = 0;

  void Deliver(End& from, End& to, const Impairment& imp) {
    std::vector<std::vector<uint8_t>> batch;
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& d : from.out) {
      // The draw lies in [0, 1), so a loss of 0 never drops and a loss of 1 always does. A dropped
      // datagram skips the second draw and cannot be duplicated.
      if (u(rng) < imp.loss) {
        ++dropped;
        continue;
      }
      batch.push_back(d);
      if (u(rng) < imp.dup) {
        batch.push_back(d);
        ++duplicated;
      }
    }
    from.out.clear();
    // Shuffling stays within one delivery: a datagram can arrive behind others of the same batch,
    // but never in a later step. Both copies of a duplicate take part in the shuffle.
    if (imp.reorder && batch.size() > 1) std::shuffle(batch.begin(), batch.end(), rng);
    // Duplicates and late packets must also give 0 here, since the entry point is expected to
    // absorb them without an error.
    for (auto& d : batch) EXPECT_EQ(zqc_conn_process_packet(to.conn, d.data(), d.size(), g_path_now), 0);
  }
  // The server ticks after the client's datagrams have arrived, so it can answer within the same
  // step. The clock moves at the end, so such an answer arrives at the same fake time at which the
  // request left.
  void Step(const Impairment& imp, uint64_t advance_us = 5000) {
    client.Tick();
    Deliver(client, server, imp);
    server.Tick();
    Deliver(server, client, imp);
    g_path_now += advance_us;
  }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The value is taken modulo 256. The i * 7 part repeats every 256 bytes, and the i >> 8 part
  // shifts each block: byte 0 is 0, while byte 256 is 1792 + 1, which is 1. Swapped or repeated
  // blocks therefore show up in a comparison.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + (i >> 8));
  return v;
}

// Sends `data` on a new client stream and reads it on the server until FIN.
std::vector<uint8_t> Transfer(Pipe& p, const std::vector<uint8_t>& data, const Impairment& imp,
                              int max_steps) {
  zqc_stream_t* cs = zqc_stream_create_with_direction(&p.client.conn->stream_conn, false, nullptr);
  EXPECT_NE(cs, nullptr);
  if (!cs) return {};
  size_t sent = 0;
  bool fin_sent = false, fin_recv = false;
  std::vector<uint8_t> got;
  for (int i = 0; i < max_steps && !fin_recv; ++i) {
    if (!fin_sent) {
      // The end flag goes with each call, because any call may be the one that takes the last
      // bytes. Accepting the bytes is not enough to stop: the call is repeated, if need be with
      // zero bytes, until the stream records that its FIN was written.
      ssize_t n = zqc_stream_send(cs, data.data() + sent, data.size() - sent, 1);
      if (n > 0) sent += size_t(n);
      if (sent == data.size() && (cs->stream_flag & ZQC_STREAM_FLAG_FIN_WRITE)) fin_sent = true;
    }
    p.Step(imp);
    // The server creates its stream when the first frame gets through, which can take several
    // steps under loss, so a missing stream means trying again and not failure.
    zqc_stream_t* ss = zqc_find_stream_by_id(cs->stream_id, &p.server.conn->stream_conn.streams);
    if (!ss) continue;
    uint8_t buf[4096];
    for (;;) {
      int fin = 0;
      ssize_t n = zqc_stream_recv(ss, buf, sizeof(buf), &fin);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      // The flag is read before the loop is left, because the FIN can be reported together with a
      // read of zero bytes.
      if (fin) fin_recv = true;
      if (n <= 0) break;
    }
  }
  // Running out of steps fails here, and the bytes read so far are still returned for the caller's
  // comparison.
  EXPECT_TRUE(fin_recv);
  return got;
}

TEST(ZqcConnDataPath, StreamExchangeOverACleanPipe) {
  Pipe p;
  auto data = Pattern(150000);  // beyond both initial windows
  // With a stream window of 20000, the remaining 130000 bytes can leave only after the server has
  // read data and its window updates have come back. 400 steps of 5000 microseconds give the
  // transfer two seconds of fake time.
  auto got = Transfer(p, data, {}, 400);
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.client.conn->conn_err, 0u);
  EXPECT_EQ(p.server.conn->conn_err, 0u);
  // The windows grew past the initial 48000 / 20000 bytes.
  EXPECT_GT(p.client.conn->stream_conn.fc_max_data_can_send, 48000u);
}

TEST(ZqcConnDataPath, StreamExchangeSurvivesLossReorderAndDuplication) {
  // Each impairment runs alone before the combination, so a failure points at its cause. A new
  // Pipe per case also restarts the random sequence.
  struct Case {
    const char* name;
    Impairment imp;
  } cases[] = {
      {"10% loss", {0.10, 0, false}},
      {"reordering", {0, 0, true}},
      {"duplication", {0, 0.3, false}},
      {"all three", {0.05, 0.1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // 60000 bytes exceed both initial windows, so the window updates have to survive the bad pipe
    // too, not just the stream data.
    auto data = Pattern(60000);
    auto got = Transfer(p, data, c.imp, 3000);
    EXPECT_EQ(got, data);
    EXPECT_EQ(p.client.conn->conn_err, 0u);
    EXPECT_EQ(p.server.conn->conn_err, 0u);
    // Guards against a run in which the random draws never dropped anything and the case would
    // have tested a clean pipe.
    if (c.imp.loss > 0) {
      EXPECT_GT(p.dropped, 0u);
    }
    if (c.imp.dup > 0) {
      EXPECT_GT(p.duplicated, 0u);
    }
  }
}

TEST(ZqcConnDataPath, BatchSendingCarriesTheSameExchange) {
  Pipe p(true);
  auto data = Pattern(80000);
  auto got = Transfer(p, data, {0.05, 0, true}, 3000);
  EXPECT_EQ(got, data);
  // Shows that the batch callback was really used and the transfer did not get through by another
  // route.
  EXPECT_GT(p.client.batches, 0u);
  EXPECT_EQ(p.client.conn->conn_err, 0u);
  EXPECT_EQ(p.server.conn->conn_err, 0u);
}

TEST(ZqcConnDataPath, BlockedSenderWaitsForTheReaderAndResumes) {
  Pipe p;
  zqc_stream_t* cs = zqc_stream_create_with_direction(&p.client.conn->stream_conn, false, nullptr);
  ASSERT_NE(cs, nullptr);
  auto data = Pattern(50000);
  size_t sent = 0;
  for (int i = 0; i < 100; ++i) {
    // No end flag is sent in this test, so the second half has to finish by counting bytes and not
    // by waiting for a FIN.
    ssize_t n = zqc_stream_send(cs, data.data() + sent, data.size() - sent, 0);
    if (n > 0) sent += size_t(n);
    p.Step({});
  }
  // The server never read: the sender stopped at the stream window and
  // knows it is blocked.
  zqc_stream_t* ss = zqc_find_stream_by_id(cs->stream_id, &p.server.conn->stream_conn.streams);
  ASSERT_NE(ss, nullptr);
  // The stream window of 20000 is reached before the connection's 48000, so the stream limit is
  // the one that stops the sender. The offset on the server shows that everything up to that limit
  // did arrive.
  EXPECT_EQ(sent, 20000u);
  EXPECT_EQ(ss->stream_max_recv_offset, 20000u);
  EXPECT_TRUE(cs->stream_flag & ZQC_STREAM_FLAG_DATA_BLOCKED);
  // Reading opens the window and the rest follows.
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (int i = 0; i < 400 && got.size() < data.size(); ++i) {
    // Once all bytes are accepted no further send is made, which keeps empty writes off the stream
    // while the reader catches up.
    if (sent < data.size()) {
      ssize_t n = zqc_stream_send(cs, data.data() + sent, data.size() - sent, 0);
      if (n > 0) sent += size_t(n);
    }
    p.Step({});
    for (;;) {
      int fin = 0;
      ssize_t n = zqc_stream_recv(ss, buf, sizeof(buf), &fin);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.client.conn->conn_err, 0u);
  EXPECT_EQ(p.server.conn->conn_err, 0u);
}

// With its window full and stream data queued, an end still acknowledges
// what arrived: were the ACK to ride on the data the window holds back, two
// such ends would wait for each other's ACKs for good.
TEST(ZqcConnDataPath, AckLeavesWhileTheWindowHoldsQueuedData) {
  Pipe p;
  zqc_stream_t* ss = zqc_stream_create_with_direction(&p.server.conn->stream_conn, false, nullptr);
  ASSERT_NE(ss, nullptr);
  auto data = Pattern(5000);
  ASSERT_GT(zqc_stream_send(ss, data.data(), data.size(), 0), 0);
  p.server.Tick();
  zqc_send_ctl_t* server_ctl = p.server.conn->conn_initial_path->path_send_ctl;
  ASSERT_GT(server_ctl->ctl_bytes_in_flight, 0u);
  // The client now owes an ACK for the server's data but has not ticked, so nothing has gone out
  // yet.
  p.Deliver(p.server, p.client, {});

  zqc_send_ctl_t* ctl = p.client.conn->conn_initial_path->path_send_ctl;
  // Fills the window by setting the counter, with no packets behind it. No acknowledgement can
  // bring it down during the test, so the client's own stream data stays held back throughout.
  ctl->ctl_bytes_in_flight = zqc_send_ctl_cwnd(ctl);
  zqc_stream_t* cs = zqc_stream_create_with_direction(&p.client.conn->stream_conn, false, nullptr);
  ASSERT_NE(cs, nullptr);
  ASSERT_GT(zqc_stream_send(cs, data.data(), data.size(), 0), 0);
  g_path_now += 30000;  // past the ACK delay
  p.client.Tick();
  ASSERT_FALSE(p.client.out.empty()) << "the ACK stayed behind the full window";
  p.Deliver(p.client, p.server, {});
  // The server's count can return to zero here only because the delivered datagram carried the ACK
  // for its packets.
  EXPECT_EQ(server_ctl->ctl_bytes_in_flight, 0u);
  // The data itself still waits for room.
  EXPECT_EQ(zqc_find_stream_by_id(cs->stream_id, &p.server.conn->stream_conn.streams), nullptr);
}

// With an ACK frequency the packets never reach, the receiver acknowledges
// at once only a packet below its largest or one after missing packets;
// otherwise it waits for the ACK delay.
TEST(ZqcConnDataPath, ImmediateAckOnlyForReorderingOrAGap) {
  struct Case {
    const char* name;
    std::vector<size_t> delivered;  // indexes of the client's three packets
    bool ack_now;
  };
  const Case cases[] = {
      {"first packet", {0}, false},
      {"in order", {0, 1, 2}, false},
      {"after a gap", {0, 2}, true},
      {"first one missing", {1}, true},
      {"next after the gap packet", {1, 2}, true},  // the gap's ACK is still due
      {"reordered", {1, 0}, true},
  };
  for (const Case& c : cases) {
    Pipe p;
    // At most three packets are delivered, so a frequency of 10 is never reached and the packet
    // count cannot cause the ACK by itself.
    p.server.conn->conn_settings.ack_frequency = 10;
    std::vector<std::vector<uint8_t>> pkts;
    for (uint8_t i = 0; i < 3; ++i) {
      uint8_t d[4] = {i, 1, 2, 3};
      uint64_t id = 0;
      ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
      // A tick after each datagram puts it in a packet of its own, giving three packets with
      // rising numbers. They are held back so that each case can choose which ones arrive and in
      // what order.
      p.client.Tick();
      ASSERT_EQ(p.client.out.size(), 1u) << c.name;
      pkts.push_back(p.client.out[0]);
      p.client.out.clear();
    }
    for (size_t i : c.delivered) {
      g_path_now += 1000;
      ASSERT_EQ(zqc_conn_process_packet(p.server.conn, pkts[i].data(), pkts[i].size(), g_path_now),
                0);
    }
    // The server never ticks in this test, so the flag still shows what receiving the packets
    // decided. In the case {1, 0}, for example, packet 1 already leaves a gap and packet 0 then
    // arrives below the largest number.
    EXPECT_EQ(p.server.conn->ack_flag != 0, c.ack_now) << c.name;
    const zqc_timer_t& timer =
        p.server.conn->conn_initial_path->path_send_ctl->timers.timer[ZQC_TIMER_ACK_INIT +
                                                                     ZQC_PNS_APP_DATA];
    // The two outcomes exclude each other: either an ACK is due at once or the delay timer is
    // running, never both and never neither.
    EXPECT_EQ(timer.is_set != 0, !c.ack_now) << c.name;
  }
}

TEST(ZqcConnDataPath, ResetEndsOneDirectionOnly) {
  Pipe p;
  zqc_stream_t* cs = zqc_stream_create_with_direction(&p.client.conn->stream_conn, false, nullptr);
  ASSERT_NE(cs, nullptr);
  auto data = Pattern(3000);
  ASSERT_EQ(zqc_stream_send(cs, data.data(), data.size(), 0), ssize_t(data.size()));
  for (int i = 0; i < 10; ++i) p.Step({});
  zqc_stream_t* ss = zqc_find_stream_by_id(cs->stream_id, &p.server.conn->stream_conn.streams);
  ASSERT_NE(ss, nullptr);
  // The client resets its sending half with its own code.
  zqc_pw_conn_t pw = zqc_conn_writer(p.client.conn);
  // The last argument is the stream's final size. It must equal what was already sent, since QUIC
  // treats a final size that contradicts received data as an error on the whole connection.
  ASSERT_EQ(zqc_write_reset_stream_to_packet(&pw, cs->stream_id, 0x77, cs->stream_send_offset), 0);
  for (int i = 0; i < 10; ++i) p.Step({});
  uint8_t buf[4096];
  int fin = 0;
  ssize_t n;
  // Reads away whatever the server still hands out, until the call returns the reset as its
  // result.
  while ((n = zqc_stream_recv(ss, buf, sizeof(buf), &fin)) > 0) {
  }
  EXPECT_EQ(n, ZQC_ESTREAM_RESET);
  EXPECT_EQ(ss->app_error, 0x77u);
  // The comparison relies on the order of the state values: the reading side may have moved on
  // from RESET_RECVD once the reset was reported to the reader.
  EXPECT_EQ(ss->stream_state_recv >= uint32_t(ZQC_RECV_STREAM_ST_RESET_RECVD), true);
  // The server's own sending on that stream goes on and arrives.
  auto reply = Pattern(2000);
  // 2000 bytes fit in the untouched window of this direction, so one call is expected to take them
  // together with the FIN.
  ASSERT_EQ(zqc_stream_send(ss, reply.data(), reply.size(), 1), ssize_t(reply.size()));
  std::vector<uint8_t> got;
  bool done = false;
  for (int i = 0; i < 50 && !done; ++i) {
    p.Step({});
    while ((n = zqc_stream_recv(cs, buf, sizeof(buf), &fin)) > 0) got.insert(got.end(), buf, buf + n);
    done = fin != 0;
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(got, reply);
  EXPECT_EQ(p.client.conn->conn_err, 0u);
  EXPECT_EQ(p.server.conn->conn_err, 0u);
}

TEST(ZqcConnDataPath, DuplicatePacketRunsItsFramesOnce) {
  Pipe p;
  uint8_t d[5] = {1, 2, 3, 4, 5};
  uint64_t id = 0;
  ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
  p.client.Tick();
  ASSERT_EQ(p.client.out.size(), 1u);
  // Keeps a copy of the protected bytes, so the same packet number can be delivered twice.
  auto pkt = p.client.out[0];
  p.client.out.clear();
  uint64_t idle_before = p.server.conn->conn_timer_manager.timer[ZQC_TIMER_CONN_IDLE].expire_time;
  // The clock moves before each delivery, so a restarted idle timer would show a later expiry
  // time. The first packet has to move it and the second must not.
  g_path_now += 1000;
  ASSERT_EQ(zqc_conn_process_packet(p.server.conn, pkt.data(), pkt.size(), g_path_now), 0);
  uint64_t idle_after = p.server.conn->conn_timer_manager.timer[ZQC_TIMER_CONN_IDLE].expire_time;
  EXPECT_GT(idle_after, idle_before);
  g_path_now += 1000;
  ASSERT_EQ(zqc_conn_process_packet(p.server.conn, pkt.data(), pkt.size(), g_path_now), 0);
  EXPECT_EQ(p.server.dgrams.size(), 1u);
  // The duplicate did not restart the idle timer either.
  EXPECT_EQ(p.server.conn->conn_timer_manager.timer[ZQC_TIMER_CONN_IDLE].expire_time, idle_after);
}

TEST(ZqcConnDataPath, UndecryptablePacketsAreDroppedQuietly) {
  Pipe p;
  uint8_t d[5] = {1};
  uint64_t id = 0;
  ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
  p.client.Tick();
  ASSERT_EQ(p.client.out.size(), 1u);
  auto pkt = p.client.out[0];
  pkt.back() ^= 0x01;  // breaks the AEAD tag
  // The expiry is noted before the clock moves. A packet that fails authentication proves nothing
  // about the peer, so it must not keep the connection alive.
  uint64_t idle = p.server.conn->conn_timer_manager.timer[ZQC_TIMER_CONN_IDLE].expire_time;
  g_path_now += 1000;
  EXPECT_EQ(zqc_conn_process_packet(p.server.conn, pkt.data(), pkt.size(), g_path_now), 0);
  EXPECT_TRUE(p.server.dgrams.empty());
  EXPECT_EQ(p.server.conn->conn_timer_manager.timer[ZQC_TIMER_CONN_IDLE].expire_time, idle);
  EXPECT_EQ(p.server.conn->conn_err, 0u);
  // An unknown first byte ends the datagram the same way.
  uint8_t zero[40] = {0};
  // A first byte of 0 has neither the long-header bit 0x80 nor the fixed bit 0x40, so it matches
  // no QUIC packet form.
  EXPECT_EQ(zqc_conn_process_packet(p.server.conn, zero, sizeof(zero), g_path_now), 0);
}

TEST(ZqcConnDataPath, DatagramsArriveAndAreAcknowledgedOnce) {
  Pipe p;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    uint8_t d[100];
    memset(d, i, sizeof(d));
    uint64_t id = 0;
    ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
    ids.push_back(id);
  }
  // 20 steps of 10000 microseconds leave room for ACKs that wait for their delay.
  for (int i = 0; i < 20; ++i) p.Step({}, 10000);
  ASSERT_EQ(p.server.dgrams.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.server.dgrams[i], std::vector<uint8_t>(100, uint8_t(i)));
  // Comparing the whole list checks three things at once: each id was reported, none was reported
  // twice, and the order is that of sending.
  EXPECT_EQ(p.client.dgram_acked, ids);
}

TEST(ZqcConnDataPath, LostAndAcknowledgedDatagramsAreEachReportedOnce) {
  Pipe p;
  std::vector<uint64_t> ids;
  // Step applies this to both directions, so ACKs get lost as well as datagrams.
  Impairment lossy{0.3, 0, false};
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 3; ++i) {
      uint8_t d[50];
      memset(d, round * 3 + i, sizeof(d));
      uint64_t id = 0;
      ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
      ids.push_back(id);
    }
    p.Step(lossy, 20000);
  }
  // A few PINGs keep acknowledgements flowing until every datagram is settled.
  for (int i = 0; i < 200; ++i) {
    // A PING asks for an acknowledgement. Packets sent after a lost one have to be acknowledged
    // before loss detection can pass judgement on the earlier one, and without new traffic the
    // last datagrams could stay undecided.
    if (i % 10 == 0) zqc_conn_send_ping_internal(p.client.conn, nullptr, false);
    // The first 100 steps still lose packets. The clean remainder lets whatever is open be
    // settled.
    p.Step(i < 100 ? lossy : Impairment{}, 20000);
  }
  EXPECT_GT(p.dropped, 0u);
  // One extra slot makes room for ids counted from 0 or from 1, and at() throws on an id outside
  // that range instead of writing past the end.
  std::vector<int> acked(ids.size() + 1), lost(ids.size() + 1);
  for (uint64_t id : p.client.dgram_acked) ++acked.at(id);
  for (uint64_t id : p.client.dgram_lost) ++lost.at(id);
  size_t received = p.server.dgrams.size();
  // Datagram frames are not retransmitted, so losses leave the server with fewer than the 30 that
  // were sent.
  EXPECT_LT(received, ids.size());
  EXPECT_FALSE(p.client.dgram_lost.empty());
  for (uint64_t id : ids) {
    EXPECT_LE(acked[id], 1) << "id " << id;
    EXPECT_LE(lost[id], 1) << "id " << id;
    // The sum may be 2: a datagram declared lost can still be acknowledged by a late ACK. What
    // must not happen is a repeated report of one kind, or no report at all.
    EXPECT_GE(acked[id] + lost[id], 1) << "id " << id;
  }
}

TEST(ZqcConnDataPath, PeerKeyUpdateIsFollowed) {
  Pipe p;
  // Data in the first phase comes before the update, so the switch happens on a connection already
  // in use.
  auto first = Transfer(p, Pattern(3000), {}, 100);
  ASSERT_EQ(first.size(), 3000u);
  // The client moves to the next phase; the server follows on receipt.
  zqc_tls_conn_t* tls = p.client.conn->tls;
  ASSERT_EQ(zqc_tls_update_1rtt_keys(tls, 0), 0);
  ASSERT_EQ(zqc_tls_update_1rtt_keys(tls, 1), 0);
  ASSERT_EQ(zqc_conn_confirm_key_update(p.client.conn), 0);
  // UINT64_MAX means that no packet of the new phase has been received yet. The check near the end
  // of the test looks for a real packet number in its place, which shows that the server answered
  // in the new phase.
  p.client.conn->key_update_ctx.first_recv_pktno = UINT64_MAX;
  uint32_t phase = p.client.conn->key_update_ctx.cur_out_key_phase;
  EXPECT_EQ(phase, 1u);
  auto data = Pattern(5000);
  auto got = Transfer(p, data, {}, 200);
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.server.conn->key_update_ctx.cur_out_key_phase, 1u);
  EXPECT_NE(p.client.conn->key_update_ctx.first_recv_pktno, UINT64_MAX);  // answered
  EXPECT_EQ(p.server.conn->conn_err, 0u);
}

TEST(ZqcConnDataPath, PacketsWaitForTheirKeysWithinLimits) {
  Pipe p;
  // The server has no 1-RTT read keys yet: short-header packets are kept.
  zqc_tls_conn_t* tls = p.server.conn->tls;
  // The keys are set aside, not destroyed, because the same object is put back later and must
  // still open the kept packets.
  zqc_crypto_t* keys = tls->crypto[ZQC_ENC_LEV_1RTT];
  tls->crypto[ZQC_ENC_LEV_1RTT] = nullptr;
  p.server.conn->conn_flag &= ~ZQC_CONN_FLAG_HSK_DONE;
  std::vector<std::vector<uint8_t>> pkts;
  // One more than the 100 packets that are kept per level, so the limit itself is reached and
  // exceeded.
  for (int i = 0; i < 101; ++i) {
    uint8_t d[3] = {uint8_t(i), 1, 2};
    uint64_t id = 0;
    ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
  }
  p.client.Tick();
  ASSERT_EQ(p.client.out.size(), 101u);
  for (auto& d : p.client.out)
    EXPECT_EQ(zqc_conn_process_packet(p.server.conn, d.data(), d.size(), g_path_now), 0);
  EXPECT_EQ(p.server.conn->undecrypt_count[ZQC_ENC_LEV_1RTT], 100u);  // the 101st is dropped
  // A datagram longer than 1500 bytes is never kept.
  std::vector<uint8_t> big(1501, 0);
  big[0] = 0x40;
  memcpy(big.data() + 1, p.server.conn->scid_set.current.cid_buf, 8);
  EXPECT_EQ(zqc_conn_process_packet(p.server.conn, big.data(), big.size(), g_path_now), 0);
  EXPECT_EQ(p.server.conn->undecrypt_count[ZQC_ENC_LEV_1RTT], 100u);
  EXPECT_TRUE(p.server.dgrams.empty());
  // Keys arrive: the kept packets are processed in arrival order.
  tls->crypto[ZQC_ENC_LEV_1RTT] = keys;
  p.server.conn->conn_flag |= ZQC_CONN_FLAG_HSK_DONE;
  // Called directly because no handshake runs here to announce the new keys.
  EXPECT_EQ(zqc_conn_process_undecrypt_packet_in(p.server.conn, ZQC_ENC_LEV_1RTT), 0);
  EXPECT_EQ(p.server.conn->undecrypt_count[ZQC_ENC_LEV_1RTT], 0u);
  ASSERT_EQ(p.server.dgrams.size(), 100u);
  // The first payload byte is the sending index, so this checks the order and also that the
  // dropped packet was the last one, number 100.
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(p.server.dgrams[i][0], uint8_t(i));
}

TEST(ZqcConnDataPath, ZeroRttPacketLeavesAsOneRttOnceKeysExist) {
  Pipe p;
  zqc_pw_conn_t pw = zqc_conn_writer(p.client.conn);
  const uint8_t d[4] = {4, 3, 2, 1};
  uint64_t id = 0;
  // The frame is queued under the 0-RTT type although the 1-RTT keys are already installed, so the
  // conversion has to happen while the packet is being finished for sending.
  ASSERT_EQ(zqc_write_datagram_frame_to_packet(&pw, ZQC_PTYPE_0RTT, d, sizeof(d), &id, false, 0),
            0);
  p.client.Tick();
  ASSERT_EQ(p.client.out.size(), 1u);
  // The mask keeps the header-form bit and the fixed bit. An unconverted 0-RTT packet, with a
  // first byte such as 0xd3, would give 0xc0 here.
  EXPECT_EQ(p.client.out[0][0] & 0xc0, 0x40);  // a short header went out
  p.Deliver(p.client, p.server, {});
  ASSERT_EQ(p.server.dgrams.size(), 1u);
  EXPECT_EQ(p.server.dgrams[0], std::vector<uint8_t>(d, d + 4));
}

TEST(ZqcConnDataPath, KeyUpdateByPacketCountIsFollowedByThePeer) {
  Pipe p;
  // 60000 bytes need far more than 10 packets, so the sender crosses the threshold during the
  // transfer and has to update its keys without being told to.
  p.client.conn->key_update_ctx.pkt_threshold = 10;
  auto data = Pattern(60000);
  auto got = Transfer(p, data, {}, 400);
  EXPECT_EQ(got, data);
  // A lower bound is used because the count can cross the threshold again after the first update.
  EXPECT_GE(p.client.conn->key_update_ctx.key_update_cnt, 1u);
  EXPECT_GE(p.server.conn->key_update_ctx.key_update_cnt, 1u);
  EXPECT_EQ(p.client.conn->conn_err, 0u);
  EXPECT_EQ(p.server.conn->conn_err, 0u);
}

TEST(ZqcConnDataPath, PacketsOfDiscardedKeysAreDroppedNotKept) {
  Pipe p;
  zqc_conn_t* c = p.server.conn;
  c->key_discarded |= 2;  // Handshake keys gone after confirmation
  // A late Handshake packet (long header, type 2) and a late 0-RTT packet.
  for (uint8_t first : {uint8_t(0xe3), uint8_t(0xd3)}) {
    // Version 1 and an id length of 8 follow the first byte. The server's own id comes first as
    // the destination, then the client's as the source, so the packet is matched to this
    // connection.
    std::vector<uint8_t> pkt = {first, 0, 0, 0, 1, 8};
    pkt.insert(pkt.end(), c->scid_set.current.cid_buf, c->scid_set.current.cid_buf + 8);
    pkt.push_back(8);
    pkt.insert(pkt.end(), c->dcid_set.current.cid_buf, c->dcid_set.current.cid_buf + 8);
    // The Length field as a two-byte variable-length integer: the prefix 0x40 selects two bytes
    // and the value is 40, which matches the 40 filler bytes added below.
    pkt.push_back(0x40);
    pkt.push_back(40);
    pkt.resize(pkt.size() + 40, 0x11);
    EXPECT_EQ(zqc_conn_process_packet(c, pkt.data(), pkt.size(), g_path_now), 0);
  }
  EXPECT_EQ(c->undecrypt_count[ZQC_ENC_LEV_HSK], 0u);
  EXPECT_EQ(c->undecrypt_count[ZQC_ENC_LEV_0RTT], 0u);
  EXPECT_EQ(c->conn_err, 0u);
  // The connection goes on carrying data.
  auto data = Pattern(4000);
  // A new transfer shows that dropping the late packets left the connection usable.
  EXPECT_EQ(Transfer(p, data, {}, 100), data);
}

// A long-header packet that cannot be read (its keys are gone) does not hide
// the 1-RTT packet coalesced behind it.
TEST(ZqcConnDataPath, PacketAfterAnUnreadableOneInTheDatagramIsProcessed) {
  Pipe p;
  zqc_conn_t* c = p.server.conn;
  c->key_discarded |= 2;
  const uint8_t d[3] = {7, 8, 9};
  uint64_t id = 0;
  ASSERT_EQ(zqc_datagram_send(&p.client.conn->dgram_conn, d, sizeof(d), &id, 0), 0);
  p.client.Tick();
  ASSERT_EQ(p.client.out.size(), 1u);
  std::vector<uint8_t> dgram = {0xe3, 0, 0, 0, 1, 8};  // Handshake, keys discarded
  dgram.insert(dgram.end(), c->scid_set.current.cid_buf, c->scid_set.current.cid_buf + 8);
  dgram.push_back(8);
  dgram.insert(dgram.end(), c->dcid_set.current.cid_buf, c->dcid_set.current.cid_buf + 8);
  dgram.push_back(0x40);
  dgram.push_back(40);
  // The unreadable packet takes 1 + 4 + 1 + 8 + 1 + 8 + 2 + 40 = 65 bytes, so the 1-RTT packet
  // begins at offset 65. The receiver can find that place from the Length field alone, without
  // decrypting anything.
  dgram.resize(dgram.size() + 40, 0x11);
  dgram.insert(dgram.end(), p.client.out[0].begin(), p.client.out[0].end());
  EXPECT_EQ(zqc_conn_process_packet(c, dgram.data(), dgram.size(), g_path_now), 0);
  ASSERT_EQ(p.server.dgrams.size(), 1u);
  EXPECT_EQ(p.server.dgrams[0], std::vector<uint8_t>(d, d + 3));
}

// A PTO probe copies packets; the probed packets stay in flight until they
// are acknowledged or declared lost (RFC 9002), and nothing stays behind
// once everything is acknowledged.
TEST(ZqcConnDataPath, ProbedPacketsStayInFlightUntilAcknowledged) {
  struct Case {
    const char* name;
    bool lose_originals;  // only the probes arrive
  };
  for (const Case& k : {Case{"originals and probes arrive", false},
                        Case{"only the probes arrive", true}}) {
    SCOPED_TRACE(k.name);
    Pipe p;
    zqc_stream_t* s = zqc_stream_create_with_direction(&p.client.conn->stream_conn, false, nullptr);
    ASSERT_NE(s, nullptr);
    auto data = Pattern(3000);
    ASSERT_EQ(zqc_stream_send(s, data.data(), data.size(), 1), ssize_t(data.size()));
    p.client.Tick();
    ASSERT_FALSE(p.client.out.empty());
    zqc_send_ctl_t* ctl = p.client.conn->conn_initial_path->path_send_ctl;
    uint32_t in_flight = ctl->ctl_bytes_in_flight;
    ASSERT_GT(in_flight, 0u);
    std::vector<std::vector<uint8_t>> originals = std::move(p.client.out);
    // A moved-from vector has no guaranteed content, so it is cleared before the probes are
    // collected in it.
    p.client.out.clear();
    // Called directly in place of waiting for the probe timer, which keeps the fake time
    // unchanged.
    zqc_path_send_one_or_two_ack_elicit_pkts(p.client.conn->conn_initial_path, ZQC_PNS_APP_DATA);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, in_flight);  // the probe took nothing out
    p.client.Tick();
    EXPECT_EQ(p.client.out.size(), 2u);
    EXPECT_GT(ctl->ctl_bytes_in_flight, in_flight);  // the copies count as well
    // When the originals are withheld, their bytes have to leave the in-flight count without those
    // packets ever being acknowledged themselves.
    if (!k.lose_originals) {
      for (auto& d : originals)
        EXPECT_EQ(zqc_conn_process_packet(p.server.conn, d.data(), d.size(), g_path_now), 0);
    }
    // Stops as soon as the count reaches zero. A packet that was never settled would keep it above
    // zero through all 200 steps and fail the next check.
    for (int i = 0; i < 200 && ctl->ctl_bytes_in_flight > 0; ++i) p.Step({}, 20000);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(p.client.conn->conn_err, 0u);
  }
}

TEST(ZqcConnDataPath, PacketNumberDecodingFollowsTheRfcExample) {
  // The next expected number is 0xa82f30eb and the window is 65536. The candidate 0xa82f9b32 lies
  // 27207 above it, which is less than half a window, so it is kept.
  EXPECT_EQ(zqc_packet_decode_packet_number(0xa82f30ea, 0x9b32, 16), 0xa82f9b32u);
  // A candidate at the window size beyond expected + half window wraps down.
  EXPECT_EQ(zqc_packet_decode_packet_number(0, 0x80, 8), 0x80u);
  // The next expected number is 0x100, so the truncated 0x01 belongs to the new window and gives
  // 0x101, not 0x01.
  EXPECT_EQ(zqc_packet_decode_packet_number(0xff, 0x01, 8), 0x101u);
  // The next expected number is 0x200, which makes the first candidate 0x2ff, or 767. That is
  // above 512 + 128, so one window of 256 is taken off and the result is 0x1ff, a repeat of the
  // largest number.
  EXPECT_EQ(zqc_packet_decode_packet_number(0x1ff, 0xff, 8), 0x1ffu);
}

}  // namespace
