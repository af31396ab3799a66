// Streams, flow control and crypto streams over a recording connection.
#include "quic/zqc_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quic/zqc_frame.h"

namespace {

// One record serves all frame kinds, so the meaning of `a` and `b` follows `type`. For STREAM and
// CRYPTO `a` is the offset. For the MAX_ and BLOCKED frames it is the limit, with `b` as the
// bidirectional flag where streams are counted. RESET_STREAM puts its error code in `a` and the
// final size in `b`, and STOP_SENDING has just the code in `a`.
struct Frame {
  std::string type;
  uint64_t id = 0, a = 0, b = 0;
  std::vector<uint8_t> data;
  bool fin = false;
  uint32_t pkt_type = 0;
};

// The connection side: frames written are recorded; packets hold up to
// `payload` bytes of stream data each.
struct FakeConn {
  // The stream code sees `state` and `flags` through pointers in `sc`, so a test moves the
  // connection to another phase by assigning to them here.
  uint32_t state = ZQC_CONN_STATE_ESTABED;
  uint64_t flags = ZQC_CONN_FLAG_CAN_SEND_1RTT;
  zqc_transport_params_t local{}, peer{};
  zqc_stream_conn_t sc;
  // Frames pile up in write order over the whole test; a test that wants to look at one phase
  // alone clears the vector first.
  std::vector<Frame> frames;
  // This decides how a send is split: 1200 bytes with a payload of 500 become frames of 500, 500
  // and 200 bytes.
  size_t payload = 1000;
  bool queue_full = false;
  bool early_data = false;
  int wakes = 0;
  uint64_t pto = 1000;
  uint64_t srtt_min = 10000, srtt_max = 10000;
  // Earliest time asked for so far; zero stands for no timer armed.
  uint64_t close_timer = 0;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tls_in;
  int tls_result = 0;
  int hsk_checks = 0;

  // Application notifications.
  zqc_stream_callbacks_t app{};
  std::vector<uint64_t> created, closed, writable, readable;
  std::vector<std::pair<uint64_t, uint64_t>> closing;

  // With `init_now` false the test changes `local` or `peer` first and then calls
  // zqc_stream_conn_init itself, because the starting limits are taken from the parameters at that
  // call. The object must stay where it was built: `sc` holds pointers to its members and to the
  // object itself.
  explicit FakeConn(bool server = false, bool init_now = true) {
    zqc_tp_init(&local);
    zqc_tp_init(&peer);
    // Both sides get the same numbers, so a test that must tell whose limit was applied has to
    // make them differ.
    for (auto* tp : {&local, &peer}) {
      tp->initial_max_data = 100000;
      tp->initial_max_stream_data_bidi_local = 20000;
      tp->initial_max_stream_data_bidi_remote = 20000;
      tp->initial_max_stream_data_uni = 20000;
      tp->initial_max_streams_bidi = 4;
      tp->initial_max_streams_uni = 2;
    }
    sc.is_server = server;
    sc.state = &state;
    sc.flags = &flags;
    sc.local_tp = &local;
    sc.peer_tp = &peer;
    sc.user_data = this;
    // The callbacks are plain function pointers and cannot capture, so each one finds its FakeConn
    // through the stream's connection.
    app.stream_create_notify = [](zqc_stream_t* s, void*) {
      Self(s)->created.push_back(s->stream_id);
      return 0;
    };
    app.stream_close_notify = [](zqc_stream_t* s, void*) {
      Self(s)->closed.push_back(s->stream_id);
      return 0;
    };
    app.stream_write_notify = [](zqc_stream_t* s, void*) {
      Self(s)->writable.push_back(s->stream_id);
      zqc_stream_shutdown_write(s);
      return 0;
    };
    // Reading is switched off once the stream is recorded, which lets a read pass finish with an
    // empty list although the callback consumed no data.
    app.stream_read_notify = [](zqc_stream_t* s, void*) {
      Self(s)->readable.push_back(s->stream_id);
      zqc_stream_shutdown_read(s);
      return 0;
    };
    app.stream_closing_notify = [](zqc_stream_t* s, uint64_t err, void*) {
      Self(s)->closing.emplace_back(s->stream_id, err);
    };
    sc.app_stream_cbs = &app;
    auto& o = sc.ops;
    // Takes as much as one packet holds and reports the amount through `written`; the stream code
    // has to call again for the rest.
    o.write_stream = [](void* c, zqc_stream_t* s, uint32_t pt, uint64_t off, const uint8_t* d,
                        size_t len, bool fin, size_t* written) {
      FakeConn* f = F(c);
      size_t n = std::min(len, f->payload);
      // FIN is recorded only when this frame takes all the remaining bytes. A 1200-byte send with
      // FIN and a payload of 1000 gives 1000 bytes without FIN, then 200 bytes with it.
      Frame fr{"STREAM", s->stream_id, off, 0, {}, fin && n == len, pt};
      if (n) fr.data.assign(d, d + n);
      f->frames.push_back(fr);
      // Counting 0-RTT packets falls to the connection side. Without this line the limit of 30
      // would not be reached in the 0-RTT test.
      if (pt == ZQC_PTYPE_0RTT) f->sc.zero_rtt_count++;
      *written = n;
      return 0;
    };
    // A CRYPTO frame names no stream, so the id stays 0 and the packet type tells which encryption
    // level it belongs to.
    o.write_crypto = [](void* c, zqc_stream_t*, uint32_t pt, uint64_t off, const uint8_t* d,
                        size_t len, size_t* written) {
      FakeConn* f = F(c);
      size_t n = std::min(len, f->payload);
      f->frames.push_back(Frame{"CRYPTO", 0, off, 0, std::vector<uint8_t>(d, d + n), false, pt});
      *written = n;
      return 0;
    };
    o.write_max_data = [](void* c, uint64_t m) { return F(c)->Add("MAX_DATA", 0, m); };
    o.write_max_stream_data = [](void* c, uint64_t id, uint64_t m) {
      return F(c)->Add("MAX_STREAM_DATA", id, m);
    };
    o.write_max_streams = [](void* c, uint64_t m, bool bidi) {
      return F(c)->Add("MAX_STREAMS", 0, m, bidi);
    };
    o.write_data_blocked = [](void* c, uint64_t l) { return F(c)->Add("DATA_BLOCKED", 0, l); };
    o.write_stream_data_blocked = [](void* c, uint64_t id, uint64_t l) {
      return F(c)->Add("STREAM_DATA_BLOCKED", id, l);
    };
    o.write_streams_blocked = [](void* c, uint64_t l, bool bidi) {
      return F(c)->Add("STREAMS_BLOCKED", 0, l, bidi);
    };
    o.write_reset_stream = [](void* c, uint64_t id, uint64_t err, uint64_t fs) {
      return F(c)->Add("RESET_STREAM", id, err, fs);
    };
    o.write_stop_sending = [](void* c, uint64_t id, uint64_t err) {
      return F(c)->Add("STOP_SENDING", id, err);
    };
    o.send_queue_full = [](void* c) { return F(c)->queue_full; };
    o.wake = [](void* c) { F(c)->wakes++; };
    o.can_send_early_data = [](void* c) { return F(c)->early_data; };
    // Several streams may arm the timer; the earliest request wins, and the zero test lets the
    // first one in.
    o.arm_stream_close_timer = [](void* c, uint64_t t) {
      if (!F(c)->close_timer || t < F(c)->close_timer) F(c)->close_timer = t;
    };
    o.largest_pto = [](void* c) { return F(c)->pto; };
    o.srtt_range = [](void* c, uint64_t* lo, uint64_t* hi) {
      *lo = F(c)->srtt_min;
      *hi = F(c)->srtt_max;
    };
    o.handshake_check = [](void* c) {
      F(c)->hsk_checks++;
      return 0;
    };
    // Copies the bytes, since the pointer need not outlive the call, and returns `tls_result` so
    // that a test can play a TLS failure.
    o.process_crypto_data = [](void* c, uint32_t level, const uint8_t* d, size_t n) {
      F(c)->tls_in.emplace_back(level, std::vector<uint8_t>(d, d + n));
      return F(c)->tls_result;
    };
    if (init_now) {
      EXPECT_EQ(zqc_stream_conn_init(&sc), 0);
    }
  }
  // The destructor body runs before the members go away, so a notification raised during the
  // release still finds the vectors, flags and callback table alive.
  ~FakeConn() { zqc_stream_conn_release(&sc); }

  // F starts from the context pointer given to the connection operations, Self from a stream given
  // to an application callback; both lead to the same object.
  static FakeConn* F(void* c) { return static_cast<FakeConn*>(c); }
  static FakeConn* Self(zqc_stream_t* s) { return F(s->stream_conn->user_data); }
  int Add(const char* type, uint64_t id, uint64_t a, uint64_t b = 0) {
    frames.push_back(Frame{type, id, a, b, {}, false, 0});
    return 0;
  }
  // Returns copies and leaves `frames` as it was, so later calls see the earlier frames again and
  // counts are cumulative.
  std::vector<Frame> Take(const std::string& type) {
    std::vector<Frame> out;
    for (auto& f : frames)
      if (f.type == type) out.push_back(f);
    return out;
  }
  size_t Count(const std::string& type) { return Take(type).size(); }
  zqc_stream_t* Stream(uint64_t id) { return zqc_find_stream_by_id(id, &sc.streams); }
  // A peer frame: the stream it names, or null with `err`.
  zqc_stream_t* ForFrame(uint64_t id, uint64_t type, int* err) {
    return zqc_stream_find_for_frame(&sc, id, type, err);
  }
};

// Neighbouring bytes differ and the pattern repeats only after 256 bytes, because 13 is odd: 1,
// 14, 27 and so on. Data put at a wrong offset therefore shows up in a comparison, unless it is
// off by a multiple of 256.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

// ---------------------------------------------------------------------------

TEST(ZqcStreamCreate, LocalIdsPerRoleAndDirectionAndCountLimit) {
  FakeConn client;
  // The low two bits of an id give the opener and the direction, and the rest is a counter, so ids
  // of one kind are 4 apart: client bidirectional 0, 4, 8, client unidirectional 2, 6, 10, server
  // 1 and 3.
  for (uint64_t want : {0, 4, 8}) {
    zqc_stream_t* s = zqc_stream_create_with_direction(&client.sc, false, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->stream_id, want);
    EXPECT_TRUE(s->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);
    // The peer sees this stream as opened by the remote side, so its bidi_remote value limits our
    // sending, while our own bidi_local value limits what it may send back.
    EXPECT_EQ(s->fc_max_stream_data_can_send, client.peer.initial_max_stream_data_bidi_remote);
    EXPECT_EQ(s->fc_max_stream_data_can_recv, client.local.initial_max_stream_data_bidi_local);
  }
  EXPECT_EQ(zqc_stream_create_with_direction(&client.sc, true, nullptr)->stream_id, 2u);
  EXPECT_EQ(zqc_stream_create_with_direction(&client.sc, true, nullptr)->stream_id, 6u);
  EXPECT_EQ(client.created, (std::vector<uint64_t>{0, 4, 8, 2, 6}));

  // The peer allows two unidirectional streams: the third is refused and
  // STREAMS_BLOCKED carries the limit.
  EXPECT_EQ(zqc_stream_create_with_direction(&client.sc, true, nullptr), nullptr);
  auto blocked = client.Take("STREAMS_BLOCKED");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].a, 2u);
  EXPECT_EQ(blocked[0].b, 0u);  // unidirectional
  // MAX_STREAMS from the peer lets it through; a smaller one changes nothing.
  EXPECT_EQ(zqc_stream_conn_on_max_streams(&client.sc, 3, false), 0);
  // The limit stays at 3 after this call. The next stream has index 2 and gets id 2 * 4 + 2 = 10.
  EXPECT_EQ(zqc_stream_conn_on_max_streams(&client.sc, 1, false), 0);
  EXPECT_EQ(zqc_stream_create_with_direction(&client.sc, true, nullptr)->stream_id, 10u);
  // 2^60 is the largest stream count allowed, since four ids per index would otherwise pass the
  // 62-bit range of a stream id.
  EXPECT_EQ(zqc_stream_conn_on_max_streams(&client.sc, (1ull << 60) + 1, true),
            ZQC_ESTREAM_CONN_ERROR);
  EXPECT_EQ(client.sc.err_code, ZQC_TRA_FRAME_ENCODING_ERROR);

  FakeConn server(true);
  EXPECT_EQ(zqc_stream_create_with_direction(&server.sc, false, nullptr)->stream_id, 1u);
  EXPECT_EQ(zqc_stream_create_with_direction(&server.sc, true, nullptr)->stream_id, 3u);

  // No stream once the connection is closing.
  client.state = ZQC_CONN_STATE_CLOSING;
  // Three of the four bidirectional streams are in use, so the count limit is not what refuses
  // this one.
  EXPECT_EQ(zqc_stream_create_with_direction(&client.sc, false, nullptr), nullptr);
}

TEST(ZqcStreamCreate, SendLimitsComeFromThePeerEachOnItsOwn) {
  // Initialization is put off so that each of the peer's three stream limits can have its own
  // value first.
  FakeConn c(false, false);
  c.peer.initial_max_stream_data_bidi_remote = 5000;
  c.peer.initial_max_stream_data_bidi_local = 0;  // zero means zero, not "use ours"
  c.peer.initial_max_stream_data_uni = 7000;
  ASSERT_EQ(zqc_stream_conn_init(&c.sc), 0);
  zqc_stream_t* bidi = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  zqc_stream_t* uni = zqc_stream_create_with_direction(&c.sc, true, nullptr);
  EXPECT_EQ(bidi->fc_max_stream_data_can_send, 5000u);
  EXPECT_EQ(uni->fc_max_stream_data_can_send, 7000u);
  EXPECT_EQ(uni->fc_max_stream_data_can_recv, 0u);  // we never receive on it
  int err;
  // Id 1 is a bidirectional stream opened by the server. The peer's bidi_local limit governs our
  // sending on it, and that is the zero set above.
  zqc_stream_t* peer_bidi = c.ForFrame(1, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(peer_bidi, nullptr);
  EXPECT_EQ(peer_bidi->fc_max_stream_data_can_send, 0u);
  EXPECT_EQ(peer_bidi->fc_max_stream_data_can_recv, c.local.initial_max_stream_data_bidi_remote);
  // A peer's unidirectional stream is receive-only.
  zqc_stream_t* peer_uni = c.ForFrame(3, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(peer_uni, nullptr);
  // The temporary vector lives until the end of the full expression, so its pointer is valid for
  // the duration of the call.
  EXPECT_EQ(zqc_stream_send(peer_uni, Bytes(4).data(), 4, 0), ZQC_EPARAM);
  EXPECT_EQ(c.Count("STREAM"), 0u);
  // New parameters (after the handshake) raise limits, never lower them.
  c.peer.initial_max_stream_data_bidi_remote = 9000;
  c.peer.initial_max_stream_data_uni = 10;
  // The bidirectional limit moves from 5000 to 9000; the unidirectional one keeps 7000 because 10
  // is lower. Lowering it could leave a stream that has already sent more than its limit.
  zqc_stream_conn_apply_peer_tp(&c.sc);
  EXPECT_EQ(bidi->fc_max_stream_data_can_send, 9000u);
  EXPECT_EQ(uni->fc_max_stream_data_can_send, 7000u);
}

TEST(ZqcStreamPeer, ImplicitOpeningAndClosedIds) {
  FakeConn c(true);
  // Starting from a nonzero value shows that a successful lookup writes zero itself.
  int err = 1;
  zqc_stream_t* s8 = c.ForFrame(8, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(s8, nullptr);
  EXPECT_EQ(err, 0);
  // Id 8 has index 2, so indexes 0 and 1 count as opened too, but they get no stream object and no
  // create notification until a frame names them.
  EXPECT_EQ(c.created, (std::vector<uint64_t>{8}));
  // The field holds the index, not the id: 8 / 4 = 2.
  EXPECT_EQ(c.sc.max_stream_id_bidi_remote, 2);
  // 0 and 4 were opened implicitly: a frame for 4 creates it.
  zqc_stream_t* s4 = c.ForFrame(4, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(s4, nullptr);
  // A second frame for a live stream finds the same object instead of creating another.
  EXPECT_EQ(c.ForFrame(4, ZQC_FRAME_STREAM, &err), s4);
  zqc_destroy_stream(s4);
  EXPECT_EQ(c.closed, (std::vector<uint64_t>{4}));
  // A closed stream's frames are ignored, without error.
  EXPECT_EQ(c.ForFrame(4, ZQC_FRAME_STREAM, &err), nullptr);
  // Null with a zero `err` means "drop the frame"; a nonzero `err` would mean that the connection
  // has failed. Callers must check both.
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(c.sc.err_set);
  // Closing id 4 does not close the lower id 0, which was opened implicitly and can still be
  // created, here by a RESET_STREAM.
  EXPECT_NE(c.ForFrame(0, ZQC_FRAME_RESET_STREAM, &err), nullptr);
}

TEST(ZqcStreamPeer, StreamLimitAndCappedMaxStreamsGrowth) {
  FakeConn c(true);  // we allow 4 bidirectional peer streams
  int err;
  // Ids 0, 4, 8 and 12 use up the whole limit.
  for (uint64_t i = 0; i < 4; ++i) ASSERT_NE(c.ForFrame(i * 4, ZQC_FRAME_STREAM, &err), nullptr);
  // Opening streams alone never raises the limit.
  EXPECT_EQ(c.Count("MAX_STREAMS"), 0u);
  EXPECT_EQ(c.sc.max_streams_bidi_can_recv, 4u);
  // Closing two of them gives two more.
  zqc_destroy_stream(c.Stream(0));
  zqc_destroy_stream(c.Stream(4));
  auto ms = c.Take("MAX_STREAMS");
  // One frame covers both closings and carries the new total, 4 + 2 = 6, not the increase.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].a, 6u);
  EXPECT_EQ(ms[0].b, 1u);  // bidirectional
  // Id 20 has index 5, the last one allowed by a limit of 6.
  EXPECT_NE(c.ForFrame(20, ZQC_FRAME_STREAM, &err), nullptr);
  // Index 6 is beyond the limit of 6 streams: STREAM_LIMIT_ERROR.
  EXPECT_EQ(c.ForFrame(24, ZQC_FRAME_STREAM, &err), nullptr);
  EXPECT_EQ(err, ZQC_ESTREAM_CONN_ERROR);
  EXPECT_EQ(c.sc.err_code, ZQC_TRA_STREAM_LIMIT_ERROR);
  EXPECT_TRUE(c.flags & ZQC_CONN_FLAG_ERROR);
}

// One frame type sent to one stream id, and whether the pair breaks the stream's direction or
// names a stream of ours that was not opened.
struct DirCase {
  const char* name;
  uint64_t id;
  uint64_t frame;
  bool state_error;
};

class ZqcStreamDirection : public ::testing::TestWithParam<DirCase> {};

TEST_P(ZqcStreamDirection, FramesAgainstTheDirection) {
  const DirCase& d = GetParam();
  FakeConn c;  // client: opens 0 (bidi) and 2 (uni)
  ASSERT_NE(zqc_stream_create_with_direction(&c.sc, false, nullptr), nullptr);
  ASSERT_NE(zqc_stream_create_with_direction(&c.sc, true, nullptr), nullptr);
  int err = 0;
  // Ids 0 and 2 now exist. Ids 4 and 6 would also be ours but are not open, so a peer's frame for
  // them is a state error, whereas id 3 belongs to the peer and is created on demand.
  zqc_stream_t* s = c.ForFrame(d.id, d.frame, &err);
  if (d.state_error) {
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err, ZQC_ESTREAM_CONN_ERROR);
    EXPECT_EQ(c.sc.err_code, ZQC_TRA_STREAM_STATE_ERROR);
  } else {
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(c.sc.err_set);
  }
}

// On a unidirectional stream the sender issues STREAM, RESET_STREAM and STREAM_DATA_BLOCKED, and
// the receiver issues MAX_STREAM_DATA and STOP_SENDING. So the first three are errors on our
// stream and the last two on the peer's. The added 3 picks a STREAM type with flag bits set, since
// the low three bits of that type are flags and the check has to cover the whole range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZqcStreamDirection,
    ::testing::Values(DirCase{"StreamOnOurUni", 2, ZQC_FRAME_STREAM + 3, true},
                      DirCase{"ResetOnOurUni", 2, ZQC_FRAME_RESET_STREAM, true},
                      DirCase{"DataBlockedOnOurUni", 2, ZQC_FRAME_STREAM_DATA_BLOCKED, true},
                      DirCase{"MaxStreamDataOnOurUni", 2, ZQC_FRAME_MAX_STREAM_DATA, false},
                      DirCase{"StopSendingOnOurUni", 2, ZQC_FRAME_STOP_SENDING, false},
                      DirCase{"MaxStreamDataOnPeerUni", 3, ZQC_FRAME_MAX_STREAM_DATA, true},
                      DirCase{"StopSendingOnPeerUni", 3, ZQC_FRAME_STOP_SENDING, true},
                      DirCase{"StreamOnPeerUni", 3, ZQC_FRAME_STREAM, false},
                      DirCase{"OurBidiNeverOpened", 4, ZQC_FRAME_STREAM, true},
                      DirCase{"OurUniNeverOpened", 6, ZQC_FRAME_MAX_STREAM_DATA, true},
                      DirCase{"OurOpenBidi", 0, ZQC_FRAME_STOP_SENDING, false}),
    [](const ::testing::TestParamInfo<DirCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------

TEST(ZqcStreamSend, SplitsIntoPacketsAndUsesPartialCredit) {
  FakeConn c(false, false);
  // The connection limit is below two full stream limits (2500 against 2 * 1800), so the first
  // stream runs into its own limit and the second into the shared one.
  c.peer.initial_max_data = 2500;
  c.peer.initial_max_stream_data_bidi_remote = 1800;
  ASSERT_EQ(zqc_stream_conn_init(&c.sc), 0);
  zqc_stream_t* a = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  zqc_stream_t* b = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  auto data = Bytes(3000);
  // Stream credit 1800 < packet size twice over: 1000 + 800, then blocked.
  EXPECT_EQ(zqc_stream_send(a, data.data(), data.size(), 1), 1800);
  auto st = c.Take("STREAM");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].a, 0u);
  EXPECT_EQ(st[1].a, 1000u);
  EXPECT_EQ(st[1].data.size(), 800u);
  // FIN was asked for, but 1200 bytes are still unsent. The caller has to pass FIN again with the
  // rest.
  EXPECT_FALSE(st[1].fin);
  EXPECT_EQ(c.Take("STREAM_DATA_BLOCKED").at(0).a, 1800u);
  EXPECT_TRUE(a->stream_flag & ZQC_STREAM_FLAG_DATA_BLOCKED);
  // The other stream gets what is left of the connection's credit (700).
  EXPECT_EQ(zqc_stream_send(b, data.data(), 1000, 0), 700);
  EXPECT_EQ(c.Take("DATA_BLOCKED").at(0).a, 2500u);
  EXPECT_TRUE(c.flags & ZQC_CONN_FLAG_DATA_BLOCKED);
  // Blocked: nothing more, and no second blocked frame for the same limit.
  c.frames.clear();
  // A send that can take no byte returns ZQC_EAGAIN, while one that takes some returns the count.
  EXPECT_EQ(zqc_stream_send(b, data.data() + 700, 300, 0), ZQC_EAGAIN);
  EXPECT_EQ(c.Count("DATA_BLOCKED"), 0u);
  EXPECT_EQ(c.Count("STREAM"), 0u);
  // The connection counter sums both streams: 1800 + 700.
  EXPECT_EQ(c.sc.fc_data_sent, 2500u);

  // Credit arrives: the write pass offers both streams again.
  zqc_stream_conn_on_max_data(&c.sc, 10000);
  // Stream `a` needs both kinds of credit to go on; `b` was held back by the connection alone, so
  // the larger MAX_DATA is enough for it.
  zqc_stream_on_max_stream_data(a, 5000);
  EXPECT_FALSE(c.flags & ZQC_CONN_FLAG_DATA_BLOCKED);
  c.writable.clear();
  zqc_process_write_streams(&c.sc);
  // The order in which the pass offers streams is not part of the check.
  std::sort(c.writable.begin(), c.writable.end());
  EXPECT_EQ(c.writable, (std::vector<uint64_t>{0, 4}));
  // The caller resumes at the count returned earlier, 1800. The 1200 bytes go out as 1000 and 200,
  // with FIN on the second frame.
  EXPECT_EQ(zqc_stream_send(a, data.data() + 1800, 1200, 1), 1200);
  auto last = c.Take("STREAM");
  EXPECT_TRUE(last.back().fin);
  EXPECT_EQ(last.back().a + last.back().data.size(), 3000u);
  // After FIN nothing more is taken.
  EXPECT_EQ(zqc_stream_send(a, data.data(), 10, 0), 0);
}

TEST(ZqcStreamSend, EmptyFinQueueFullClosingAndZeroRtt) {
  FakeConn c;
  zqc_stream_t* s = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  // A null pointer is fine with length zero. FIN alone still needs a STREAM frame, because that is
  // what tells the peer the final size.
  EXPECT_EQ(zqc_stream_send(s, nullptr, 0, 1), 0);
  auto st = c.Take("STREAM");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].fin);
  EXPECT_TRUE(st[0].data.empty());
  EXPECT_TRUE(s->stream_flag & ZQC_STREAM_FLAG_FIN_WRITE);
  EXPECT_EQ(zqc_stream_send(s, Bytes(5).data(), 5, 0), 0);

  zqc_stream_t* t = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  c.queue_full = true;
  // A full send queue is a temporary condition, reported like missing credit.
  EXPECT_EQ(zqc_stream_send(t, Bytes(5).data(), 5, 0), ZQC_EAGAIN);
  c.queue_full = false;
  c.state = ZQC_CONN_STATE_CLOSING;
  EXPECT_EQ(zqc_stream_send(t, Bytes(5).data(), 5, 0), ZQC_ESTREAM_CONN_CLOSING);
  // The flag has to go, or write passes would keep offering a stream that cannot send.
  EXPECT_FALSE(t->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);

  // Client before 1-RTT: 0-RTT only with early data, at most 30 packets,
  // and a copy is kept for a resend after rejection.
  FakeConn z;
  // Clearing the flags removes permission to send 1-RTT, which leaves 0-RTT as the one way out.
  z.flags = 0;
  z.state = ZQC_CONN_STATE_C_INITIAL_SENT;
  zqc_stream_t* e = zqc_stream_create_with_direction(&z.sc, false, nullptr);
  EXPECT_EQ(zqc_stream_send(e, Bytes(10).data(), 10, 0), ZQC_EAGAIN);
  z.early_data = true;
  z.payload = 100;
  auto big = Bytes(5000);
  // 30 packets of 100 bytes carry 3000 of the 5000 bytes, so FIN is held back here too.
  EXPECT_EQ(zqc_stream_send(e, big.data(), big.size(), 1), 3000);  // 30 packets
  EXPECT_EQ(z.sc.zero_rtt_count, 30u);
  EXPECT_TRUE(z.flags & ZQC_CONN_FLAG_HAS_0RTT);
  EXPECT_TRUE(e->stream_flag & ZQC_STREAM_FLAG_HAS_0RTT);
  // The copy holds exactly the bytes that were sent, not the 2000 that were refused.
  EXPECT_EQ(e->write_buff_bytes, 3000u);
  // The packet count is used up, so the rest must wait although flow control would still allow it.
  EXPECT_EQ(zqc_stream_send(e, big.data() + 3000, 2000, 1), ZQC_EAGAIN);
  // Rejected: the copy goes out again as 1-RTT from offset 0, then is freed.
  z.frames.clear();
  // The larger payload shows that the resend cuts packets anew: 3000 bytes make three frames, not
  // the 30 of the first attempt.
  z.payload = 1000;
  z.flags |= ZQC_CONN_FLAG_CAN_SEND_1RTT;
  ASSERT_EQ(zqc_stream_write_buffed_data_to_packets(e), 0);
  auto re = z.Take("STREAM");
  ASSERT_EQ(re.size(), 3u);
  EXPECT_EQ(re[0].pkt_type, ZQC_PTYPE_SHORT_HEADER);
  EXPECT_EQ(re[0].a, 0u);
  EXPECT_EQ(re[2].a, 2000u);
  EXPECT_EQ(std::vector<uint8_t>(re[1].data.begin(), re[1].data.end()),
            std::vector<uint8_t>(big.begin() + 1000, big.begin() + 2000));
  EXPECT_EQ(e->write_buff_bytes, 0u);
}

// ---------------------------------------------------------------------------

TEST(ZqcStreamRecv, ReassemblesOutOfOrderAndOverlappingData) {
  FakeConn c(true);
  int err;
  zqc_stream_t* s = c.ForFrame(1 << 2, ZQC_FRAME_STREAM, &err);  // peer bidi id 4
  ASSERT_NE(s, nullptr);
  auto data = Bytes(1000);
  uint8_t buf[2000];
  int fin = 0;
  EXPECT_EQ(zqc_stream_recv(s, buf, sizeof buf, &fin), ZQC_EAGAIN);
  // 600..1000 with FIN, then 200..700 (overlap), 0..100, 50..250 (overlap).
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 600, data.data() + 600, 400, true), 0);
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 200, data.data() + 200, 500, false), 0);
  // Bytes 200 to 1000 are held, but nothing can be read before the data from offset 0 arrives.
  EXPECT_FALSE(s->stream_flag & ZQC_STREAM_FLAG_READY_TO_READ);  // gap at 0
  // FIN at 600 + 400 fixes the final size at 1000 even with gaps before it.
  EXPECT_EQ(s->stream_state_recv, ZQC_RECV_STREAM_ST_SIZE_KNOWN);
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 0, data.data(), 100, false), 0);
  EXPECT_TRUE(s->stream_flag & ZQC_STREAM_FLAG_READY_TO_READ);
  // Reading stops at the gap after byte 100, whatever the size of the buffer.
  EXPECT_EQ(zqc_stream_recv(s, buf, sizeof buf, &fin), 100);
  EXPECT_EQ(fin, 0);
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 50, data.data() + 50, 200, false), 0);
  // Bytes 50 to 250 close the gap from 100 to 200, so all data is in; this state does not wait for
  // the application to read it.
  EXPECT_EQ(s->stream_state_recv, ZQC_RECV_STREAM_ST_DATA_RECVD);
  // A small buffer reads in pieces.
  EXPECT_EQ(zqc_stream_recv(s, buf + 100, 300, &fin), 300);
  EXPECT_EQ(fin, 0);
  EXPECT_EQ(zqc_stream_recv(s, buf + 400, sizeof buf - 400, &fin), 600);
  // `fin` is set by the read that reaches the final size; the read before it ended at 400.
  EXPECT_EQ(fin, 1);
  EXPECT_EQ(memcmp(buf, data.data(), 1000), 0);
  EXPECT_EQ(s->stream_state_recv, ZQC_RECV_STREAM_ST_DATA_READ);
  // The four frames carried 400 + 500 + 100 + 200 = 1200 bytes, but overlaps use no extra credit:
  // the count follows the highest offset received.
  EXPECT_EQ(c.sc.fc_data_recved, 1000u);
  EXPECT_EQ(c.sc.fc_data_read, 1000u);
  EXPECT_EQ(s->recv->buffered, 0u);
  // A duplicate of read data changes nothing.
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 0, data.data(), 1000, true), 0);
  EXPECT_EQ(s->recv->buffered, 0u);
}

TEST(ZqcStreamRecv, TinySegmentsAfterAGapStayOneRangeAndGapsAreCapped) {
  FakeConn c(true, false);
  // The default stream window of 20000 would stop the 200001 bytes below, so both windows are
  // raised before initialization.
  c.local.initial_max_stream_data_bidi_remote = 1 << 20;
  c.local.initial_max_data = 1 << 20;
  ASSERT_EQ(zqc_stream_conn_init(&c.sc), 0);
  c.sc.max_recv_ranges = 8;
  int err;
  zqc_stream_t* s = c.ForFrame(1 << 2, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(s, nullptr);
  auto data = Bytes(200001);
  // Starting at offset 1 leaves a gap at 0, so nothing becomes readable. Each byte touches the
  // range before it and must be merged into it, or the cap of 8 would end the loop early.
  for (size_t off = 1; off < data.size(); ++off)
    ASSERT_EQ(zqc_stream_on_stream_frame(s, off, data.data() + off, 1, false), 0);
  EXPECT_EQ(s->recv->segs.size(), 1u);
  EXPECT_EQ(s->recv->buffered, 200000u);
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 0, data.data(), 1, false), 0);
  // Once byte 0 arrives, the readable length jumps over the whole stored range to 200001.
  EXPECT_EQ(s->recv_data_length, data.size());

  // Alternate bytes on another stream: every one a new range, until the cap.
  zqc_stream_t* t = c.ForFrame(2 << 2, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(t, nullptr);
  int r = 0;
  size_t off = 1;
  // Offsets 1, 3 and so on to 15 make eight separate ranges; the byte at 17 would be the ninth and
  // ends the loop with an error.
  for (; off < 100 && r == 0; off += 2)
    r = zqc_stream_on_stream_frame(t, off, data.data() + off, 1, false);
  EXPECT_EQ(r, ZQC_ESTREAM_CONN_ERROR);
  // The refused range was not stored.
  EXPECT_EQ(t->recv->segs.size(), 8u);
  EXPECT_EQ(c.sc.err_code, ZQC_TRA_PROTOCOL_VIOLATION);
}

struct RecvErrCase {
  const char* name;
  // Frames in order: offset, length, fin; the last one fails.
  std::vector<std::tuple<uint64_t, uint64_t, bool>> frames;
  uint64_t error;
  // Null skips the check of the log and leaves the error code as the test.
  const char* line = nullptr;  // the error line the failure must log
};

// The error lines a stream connection logs while this lives.
class ErrorLines {
 public:
  // Saves the connection's logger and the global log switch before replacing them, so that the
  // destructor can put both back. Declare it after the connection it watches: locals are destroyed
  // in reverse order, and the destructor writes to `sc`. It must not be copied, since `log_`
  // points at `text_`.
  explicit ErrorLines(zqc_stream_conn_t* sc) : sc_(sc), before_(sc->log), switch_(zqc_log_switch()) {
    log_.log_level = ZQC_LOG_ERROR;
    log_.log_timestamp = 0;
    // The text is taken by length, and the newline keeps one line's end from joining the next line
    // in a search.
    log_.write = [](uint32_t, const char* text, size_t len, void* u) {
      static_cast<std::string*>(u)->append(text, len).push_back('\n');
    };
    log_.user_data = &text_;
    sc->log = &log_;
    zqc_log_switch_set(true);
  }
  ~ErrorLines() {
    zqc_log_switch_set(switch_);
    sc_->log = before_;
  }
  bool Has(const char* needle) const { return text_.find(needle) != std::string::npos; }
  const std::string& text() const { return text_; }

 private:
  zqc_stream_conn_t* sc_;
  const zqc_logger_t* before_;
  bool switch_;
  zqc_logger_t log_;
  std::string text_;
};

class ZqcStreamRecvErrors : public ::testing::TestWithParam<RecvErrCase> {};

TEST_P(ZqcStreamRecvErrors, RecordsTheTransportError) {
  const RecvErrCase& rc = GetParam();
  FakeConn c(true);  // stream window 20000, connection window 100000
  int err;
  auto data = Bytes(30000);
  zqc_stream_t* s = c.ForFrame(0, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(s, nullptr);
  ErrorLines lines(&c.sc);
  for (size_t i = 0; i < rc.frames.size(); ++i) {
    auto [off, len, fin] = rc.frames[i];
    // The same start of `data` is passed for any offset, because only offsets, lengths and FIN
    // matter here; one of the offsets lies far outside the buffer.
    int r = zqc_stream_on_stream_frame(s, off, data.data(), size_t(len), fin);
    if (i + 1 < rc.frames.size()) {
      ASSERT_EQ(r, 0) << i;
    } else {
      EXPECT_EQ(r, ZQC_ESTREAM_CONN_ERROR);
      EXPECT_EQ(c.sc.err_code, rc.error);
    }
  }
  if (rc.line) {
    EXPECT_TRUE(lines.Has(rc.line)) << lines.text();
  }
}

// The cases sit right at the limits. 19990 + 11 = 20001 is one past the window of 20000; one byte
// at offset 100 passes a final size of 100; and 2^62 - 1 plus one byte passes the largest value a
// varint can hold. A FIN at 50 fails after 100 received bytes even though no final size was known
// before.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZqcStreamRecvErrors,
    ::testing::Values(
        RecvErrCase{"StreamLimit", {{0, 100, false}, {19990, 11, false}}, ZQC_TRA_FLOW_CONTROL_ERROR,
                    "|exceed stream flow control|stream_max_recv_offset:20001|fc_max_stream_data_can_recv:20000|"},
        RecvErrCase{"FinalSizeChanged", {{0, 100, true}, {0, 90, true}}, ZQC_TRA_FINAL_SIZE_ERROR,
                    "|final size changed|stream_id:0|"},
        RecvErrCase{"DataBeyondFinalSize", {{0, 100, true}, {100, 1, false}}, ZQC_TRA_FINAL_SIZE_ERROR,
                    "|exceed final size|stream_id:0|"},
        RecvErrCase{"FinBelowReceivedData", {{0, 100, false}, {0, 50, true}}, ZQC_TRA_FINAL_SIZE_ERROR},
        RecvErrCase{"OffsetPastVarintRange", {{(1ull << 62) - 1, 1, false}},
                    ZQC_TRA_FRAME_ENCODING_ERROR}),
    [](const ::testing::TestParamInfo<RecvErrCase>& i) { return std::string(i.param.name); });

TEST(ZqcStreamRecv, DataOverTheConnectionWindowAcrossStreams) {
  FakeConn c(true, false);
  // Three streams bring 60000 bytes and the fourth 10001, together 70001. The fourth is well
  // inside its own window of 20000, so the connection limit alone can refuse it.
  c.local.initial_max_data = 70000;
  ASSERT_EQ(zqc_stream_conn_init(&c.sc), 0);
  int err;
  auto data = Bytes(20000);
  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_EQ(zqc_stream_on_stream_frame(c.ForFrame(i * 4, ZQC_FRAME_STREAM, &err), 0,
                                         data.data(), 20000, false),
              0);
  // Logging is captured from here on, since the frames before it must succeed.
  ErrorLines lines(&c.sc);
  EXPECT_EQ(zqc_stream_on_stream_frame(c.ForFrame(12, ZQC_FRAME_STREAM, &err), 0, data.data(),
                                       10001, false),
            ZQC_ESTREAM_CONN_ERROR);
  EXPECT_EQ(c.sc.err_code, ZQC_TRA_FLOW_CONTROL_ERROR);
  EXPECT_TRUE(lines.Has("|exceed conn flow control|fc_data_recved:70001|fc_max_data_can_recv:70000|"))
      << lines.text();
}

TEST(ZqcStreamRecv, WindowDoublesOnFastReadsUpToSixteenMiB) {
  FakeConn c(true, false);
  c.local.initial_max_stream_data_bidi_remote = 65536;
  c.local.initial_max_data = 8 << 20;
  ASSERT_EQ(zqc_stream_conn_init(&c.sc), 0);
  // With a round trip this long, the time between two reads is short by comparison, and that is
  // what makes the window grow.
  c.srtt_min = c.srtt_max = 1000000000ull;  // every read counts as fast
  int err;
  zqc_stream_t* s = c.ForFrame(0, ZQC_FRAME_STREAM, &err);
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> chunk(1 << 20), buf(1 << 20);
  uint64_t off = 0;
  int fin;
  std::vector<uint64_t> windows;
  // The count of 200 ends the loop if the window should stop growing; the check after it then
  // fails instead of the test hanging.
  for (int i = 0; i < 200 && s->stream_fc_win < ZQC_MAX_FC_WINDOW; ++i) {
    // Sends up to the advertised limit but not beyond it, since one byte more would be a flow
    // control error. All of it is read in the same round, so `off` is also the read offset.
    size_t n = size_t(std::min<uint64_t>(chunk.size(), s->fc_max_stream_data_can_recv - off));
    ASSERT_EQ(zqc_stream_on_stream_frame(s, off, chunk.data(), n, false), 0);
    off += n;
    ASSERT_EQ(zqc_stream_recv(s, buf.data(), buf.size(), &fin), ssize_t(n));
    if (windows.empty() || windows.back() != s->stream_fc_win) windows.push_back(s->stream_fc_win);
  }
  EXPECT_EQ(s->stream_fc_win, ZQC_MAX_FC_WINDOW);
  // Growth is one doubling at a time, so 65536 needs eight steps to reach 16 MiB.
  for (size_t i = 1; i < windows.size(); ++i) EXPECT_EQ(windows[i], windows[i - 1] * 2);
  EXPECT_GT(c.Count("MAX_STREAM_DATA"), 0u);
  EXPECT_GT(c.Count("MAX_DATA"), 0u);
  // 1.5 * 16 MiB would be 24 MiB, which the cap cuts back to 16 MiB.
  EXPECT_EQ(c.sc.conn_fc_win, ZQC_MAX_FC_WINDOW);  // 1.5 stream windows, capped
  // Never past the cap, and the advertised limit keeps one window ahead.
  EXPECT_EQ(s->fc_max_stream_data_can_recv, s->next_read_offset + ZQC_MAX_FC_WINDOW);

  // Slow reads (srtt tiny) keep the window.
  FakeConn slow(true);
  slow.srtt_min = slow.srtt_max = 0;
  zqc_stream_t* t = slow.ForFrame(0, ZQC_FRAME_STREAM, &err);
  std::vector<uint8_t> d(15000);
  ASSERT_EQ(zqc_stream_on_stream_frame(t, 0, d.data(), d.size(), false), 0);
  ASSERT_EQ(zqc_stream_recv(t, d.data(), d.size(), &fin), 15000);
  EXPECT_EQ(t->stream_fc_win, 20000u);
  // The limit still moves forward with the reading: 15000 read plus an unchanged window of 20000.
  EXPECT_EQ(t->fc_max_stream_data_can_recv, 35000u);
}

// ---------------------------------------------------------------------------

TEST(ZqcStreamReset, FinalSizeCreditAndOurSendingUntouched) {
  FakeConn c(true);
  int err;
  zqc_stream_t* s = c.ForFrame(0, ZQC_FRAME_STREAM, &err);
  auto data = Bytes(500);
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 0, data.data(), 300, false), 0);
  // Leaves a gap from 300 to 400, so the reset arrives while data is still buffered behind it.
  ASSERT_EQ(zqc_stream_on_stream_frame(s, 400, data.data(), 100, false), 0);
  uint8_t buf[100];
  int fin;
  ASSERT_EQ(zqc_stream_recv(s, buf, 100, &fin), 100);
  // A final size below what was received is an error.
  {
    // A connection of its own, because the error would otherwise stay recorded on `c`.
    FakeConn d(true);
    zqc_stream_t* t = d.ForFrame(0, ZQC_FRAME_STREAM, &err);
    ASSERT_EQ(zqc_stream_on_stream_frame(t, 0, data.data(), 300, false), 0);
    EXPECT_EQ(zqc_stream_on_reset(t, 7, 299), ZQC_ESTREAM_CONN_ERROR);
    EXPECT_EQ(d.sc.err_code, ZQC_TRA_FINAL_SIZE_ERROR);
  }
  // The highest offset received is 500 and 100 bytes were read; both connection counters must go
  // up to 1000. If the unread part were not counted as read, that credit would be lost to the
  // other streams for good.
  ASSERT_EQ(zqc_stream_on_reset(s, 0x42, 1000), 0);
  EXPECT_EQ(s->stream_state_recv, ZQC_RECV_STREAM_ST_RESET_RECVD);
  EXPECT_EQ(c.closing, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0x42}}));
  // Everything up to the final size counts as received and read.
  EXPECT_EQ(c.sc.fc_data_recved, 1000u);
  EXPECT_EQ(c.sc.fc_data_read, 1000u);
  EXPECT_EQ(s->recv->buffered, 0u);
  // A repeated reset with the same size is fine; another size is not.
  EXPECT_EQ(zqc_stream_on_reset(s, 0x42, 1000), 0);
  // The repeated reset must not add the final size a second time.
  EXPECT_EQ(c.sc.fc_data_recved, 1000u);
  // Buffered data is discarded by the reset, so the read reports the reset instead, and doing so
  // moves the state on to RESET_READ.
  EXPECT_EQ(zqc_stream_recv(s, buf, 100, &fin), ZQC_ESTREAM_RESET);
  EXPECT_EQ(s->stream_state_recv, ZQC_RECV_STREAM_ST_RESET_READ);
  // Our half still sends.
  EXPECT_EQ(zqc_stream_send(s, data.data(), 10, 1), 10);
  EXPECT_EQ(c.Count("RESET_STREAM"), 0u);
  // The final size is still remembered and checked after the application has seen the reset.
  EXPECT_EQ(zqc_stream_on_reset(s, 0x42, 1001), ZQC_ESTREAM_CONN_ERROR);
  EXPECT_EQ(c.sc.err_code, ZQC_TRA_FINAL_SIZE_ERROR);
}

TEST(ZqcStreamReset, StopSendingIsAnsweredWithItsOwnCode) {
  FakeConn c;
  zqc_stream_t* s = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  auto data = Bytes(1500);
  ASSERT_EQ(zqc_stream_send(s, data.data(), data.size(), 0), 1500);
  ASSERT_EQ(zqc_stream_on_stop_sending(s, 0x77), 0);
  auto rs = c.Take("RESET_STREAM");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].id, 0u);
  EXPECT_EQ(rs[0].a, 0x77u);
  // The final size is the number of bytes sent so far; the peer needs it to settle its flow
  // control.
  EXPECT_EQ(rs[0].b, 1500u);
  EXPECT_EQ(s->stream_state_send, ZQC_SEND_STREAM_ST_RESET_SENT);
  EXPECT_EQ(zqc_stream_send(s, data.data(), 10, 0), ZQC_ESTREAM_RESET);
  // A second STOP_SENDING sends nothing more.
  ASSERT_EQ(zqc_stream_on_stop_sending(s, 0x78), 0);
  // The code of the first request stands, and 0x78 is not sent.
  EXPECT_EQ(c.Count("RESET_STREAM"), 1u);
}

TEST(ZqcStreamClose, LocalResetAndScheduledDestruction) {
  FakeConn c;
  zqc_stream_t* s = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  ASSERT_EQ(zqc_stream_send(s, Bytes(10).data(), 10, 0), 10);
  // Closing ends both halves: RESET_STREAM for what we send, STOP_SENDING for what the peer sends.
  ASSERT_EQ(zqc_stream_close(s), 0);
  auto rs = c.Take("RESET_STREAM");
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].a, ZQC_APP_ERR_REQUEST_CANCELLED);
  EXPECT_EQ(rs[0].b, 10u);
  EXPECT_EQ(c.Take("STOP_SENDING").at(0).a, ZQC_APP_ERR_REQUEST_CANCELLED);
  EXPECT_STREQ(s->close_msg, "local reset");

  // A whole exchange: our data acknowledged, theirs read; then 3 PTO later
  // the stream goes, with one close notification.
  zqc_stream_t* t = zqc_stream_create_with_direction(&c.sc, false, nullptr);
  ASSERT_EQ(zqc_stream_send(t, Bytes(10).data(), 10, 1), 10);
  // The fake connection neither sends packets nor receives acknowledgements, so the test reports
  // both steps itself.
  zqc_stream_on_packet_sent(t, true);
  EXPECT_EQ(t->stream_state_send, ZQC_SEND_STREAM_ST_DATA_SENT);
  zqc_stream_on_packet_acked(t);
  EXPECT_EQ(t->stream_state_send, ZQC_SEND_STREAM_ST_DATA_RECVD);
  // The send half is finished, but the peer's half is still open, so the stream has to stay.
  EXPECT_FALSE(t->stream_flag & ZQC_STREAM_FLAG_NEED_CLOSE);
  ASSERT_EQ(zqc_stream_on_stream_frame(t, 0, Bytes(5).data(), 5, true), 0);
  uint8_t buf[8];
  int fin;
  ASSERT_EQ(zqc_stream_recv(t, buf, sizeof buf, &fin), 5);
  EXPECT_TRUE(t->stream_flag & ZQC_STREAM_FLAG_NEED_CLOSE);
  EXPECT_EQ(t->close_expire, c.close_timer);
  uint64_t expire = t->close_expire;
  // The time is inclusive: one unit before `expire` the stream survives, at `expire` it is
  // destroyed.
  zqc_stream_conn_destroy_expired(&c.sc, expire - 1);
  EXPECT_EQ(c.Stream(4), t);
  zqc_stream_conn_destroy_expired(&c.sc, expire);
  EXPECT_EQ(c.Stream(4), nullptr);
  EXPECT_EQ(c.closed, (std::vector<uint64_t>{4}));

  // A local unidirectional stream closes on its send half alone.
  zqc_stream_t* u = zqc_stream_create_with_direction(&c.sc, true, nullptr);
  ASSERT_EQ(zqc_stream_send(u, Bytes(3).data(), 3, 1), 3);
  zqc_stream_on_packet_sent(u, true);
  zqc_stream_on_packet_acked(u);
  EXPECT_TRUE(u->stream_flag & ZQC_STREAM_FLAG_NEED_CLOSE);
}

TEST(ZqcStreamNotify, ReadPassAndFailingNotificationRecordsInternalError) {
  FakeConn c(true);
  int err;
  zqc_stream_t* a = c.ForFrame(0, ZQC_FRAME_STREAM, &err);
  zqc_stream_t* b = c.ForFrame(4, ZQC_FRAME_STREAM, &err);
  ASSERT_EQ(zqc_stream_on_stream_frame(a, 0, Bytes(3).data(), 3, false), 0);
  ASSERT_EQ(zqc_stream_on_stream_frame(b, 0, Bytes(3).data(), 3, false), 0);
  zqc_process_read_streams(&c.sc);
  // Both streams are offered in the order in which their data arrived.
  EXPECT_EQ(c.readable, (std::vector<uint64_t>{0, 4}));
  EXPECT_TRUE(zqc_list_empty(&c.sc.read_streams));
  // The connection holds a pointer to `app`, so replacing the entry takes effect at once.
  c.app.stream_read_notify = [](zqc_stream_t*, void*) { return -1; };
  // The first pass took `a` off the read list; it has to be put back to be offered again.
  zqc_stream_ready_to_read(a);
  zqc_process_read_streams(&c.sc);
  EXPECT_EQ(c.sc.err_code, ZQC_TRA_INTERNAL_ERROR);
}

// ---------------------------------------------------------------------------
// Crypto streams.

TEST(ZqcCryptoStream, OutOfOrderDataWaitsForTheGapAndIsCapped) {
  FakeConn c(true);
  c.state = ZQC_CONN_STATE_S_INIT;
  zqc_stream_t* s = zqc_create_crypto_stream(&c.sc, ZQC_ENC_LEV_INIT, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);  // server waits
  auto data = Bytes(3000);
  ASSERT_EQ(zqc_crypto_stream_on_frame(s, 1000, data.data() + 1000, 1000), 0);
  ASSERT_EQ(zqc_read_crypto_stream(s), 0);
  EXPECT_TRUE(c.tls_in.empty());
  // Bytes 1000 to 1200 are already stored. They must reach TLS once, which the comparison with
  // exactly 2000 bytes checks.
  ASSERT_EQ(zqc_crypto_stream_on_frame(s, 0, data.data(), 1200), 0);  // overlaps
  ASSERT_EQ(zqc_read_crypto_stream(s), 0);
  // Joined before comparing, so the test does not depend on how the bytes are divided among the
  // calls to TLS.
  std::vector<uint8_t> got;
  for (auto& [level, bytes] : c.tls_in) {
    EXPECT_EQ(level, ZQC_ENC_LEV_INIT);
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + 2000));
  // Old bytes are ignored; bytes too far ahead are CRYPTO_BUFFER_EXCEEDED.
  ASSERT_EQ(zqc_crypto_stream_on_frame(s, 0, data.data(), 500), 0);
  c.sc.crypto_max_buffered = 4096;
  // The room is measured from the 2000 bytes already delivered, so 2000 + 4096 = 6096 is the end.
  // Ten bytes from 6086 just fit, and eleven do not.
  ASSERT_EQ(zqc_crypto_stream_on_frame(s, 2000 + 4096 - 10, data.data(), 10), 0);
  EXPECT_EQ(zqc_crypto_stream_on_frame(s, 2000 + 4096 - 10, data.data(), 11),
            ZQC_ESTREAM_CONN_ERROR);
  EXPECT_EQ(c.sc.err_code, ZQC_TRA_CRYPTO_BUFFER_EXCEEDED);

  // A TLS failure is -636.
  FakeConn d(true);
  zqc_stream_t* t = zqc_create_crypto_stream(&d.sc, ZQC_ENC_LEV_HSK, nullptr);
  d.tls_result = -742;
  ASSERT_EQ(zqc_crypto_stream_on_frame(t, 0, data.data(), 10), 0);
  // The -742 given by TLS is not passed on as it is.
  EXPECT_EQ(zqc_read_crypto_stream(t), ZQC_ELENGTH);
}

TEST(ZqcCryptoStream, SendSplitsFlightsAndStateTables) {
  FakeConn c;  // client
  c.state = ZQC_CONN_STATE_C_INIT;
  c.payload = 500;
  zqc_stream_t* init = zqc_create_crypto_stream(&c.sc, ZQC_ENC_LEV_INIT, nullptr);
  EXPECT_TRUE(init->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);
  auto hello = Bytes(1200);
  // Entry 0 holds waiting Initial data and entry 1 Handshake data; the write pass for the matching
  // crypto stream empties them.
  ASSERT_EQ(zqc_hs_buffer_append(&c.sc.hs_pending[0], hello.data(), hello.size()), 0);
  zqc_process_crypto_write_streams(&c.sc);
  auto cr = c.Take("CRYPTO");
  ASSERT_EQ(cr.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cr[i].a, i * 500);
    EXPECT_EQ(cr[i].pkt_type, ZQC_PTYPE_INIT);
  }
  EXPECT_EQ(cr[2].data.size(), 200u);
  // The state moves because the Initial flight went out; the reads below depend on it having
  // reached this point.
  EXPECT_EQ(c.state, ZQC_CONN_STATE_C_INITIAL_SENT);
  EXPECT_TRUE(zqc_list_empty(&c.sc.hs_pending[0]));
  EXPECT_FALSE(init->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);

  // Client reads the server's Initial and Handshake flights.
  ASSERT_EQ(zqc_crypto_stream_on_read(init, nullptr), 0);
  EXPECT_EQ(c.state, ZQC_CONN_STATE_C_INITIAL_RECVD);
  zqc_stream_t* hsk = zqc_create_crypto_stream(&c.sc, ZQC_ENC_LEV_HSK, nullptr);
  // The flag is cleared by hand so that the check below shows that reading the server's flight set
  // it.
  hsk->stream_flag &= ~ZQC_STREAM_FLAG_READY_TO_WRITE;
  ASSERT_EQ(zqc_crypto_stream_on_read(hsk, nullptr), 0);
  EXPECT_EQ(c.state, ZQC_CONN_STATE_C_HANDSHAKE_RECVD);
  EXPECT_TRUE(hsk->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);
  // With TLS complete, sending the Handshake flight establishes.
  c.flags |= ZQC_CONN_FLAG_TLS_HSK_CMPTD;
  ASSERT_EQ(zqc_hs_buffer_append(&c.sc.hs_pending[1], hello.data(), 52), 0);
  ASSERT_EQ(zqc_crypto_stream_on_write(hsk, nullptr), 0);
  EXPECT_EQ(c.state, ZQC_CONN_STATE_ESTABED);
  EXPECT_EQ(c.Take("CRYPTO").back().pkt_type, ZQC_PTYPE_HSK);
  EXPECT_GT(c.hsk_checks, 0);

  // 1-RTT CRYPTO data before ESTABED is refused.
  FakeConn e(true);
  e.state = ZQC_CONN_STATE_S_HANDSHAKE_SENT;
  zqc_stream_t* app = zqc_create_crypto_stream(&e.sc, ZQC_ENC_LEV_1RTT, nullptr);
  EXPECT_EQ(zqc_crypto_stream_on_read(app, nullptr), ZQC_ESTREAM_ILLEGAL_LEVEL);
  zqc_stream_t* zero = zqc_create_crypto_stream(&e.sc, ZQC_ENC_LEV_0RTT, nullptr);
  // 0-RTT packets carry no CRYPTO frames, so this level has no handshake data to write.
  EXPECT_EQ(zqc_crypto_stream_on_write(zero, nullptr), ZQC_ESTREAM_ILLEGAL_LEVEL);
  // Server: the client's Finished in S_HANDSHAKE_SENT establishes.
  zqc_stream_t* shsk = zqc_create_crypto_stream(&e.sc, ZQC_ENC_LEV_HSK, nullptr);
  // The refused calls above did not change the state, so this one still starts from
  // S_HANDSHAKE_SENT.
  ASSERT_EQ(zqc_crypto_stream_on_read(shsk, nullptr), 0);
  EXPECT_EQ(e.state, ZQC_CONN_STATE_ESTABED);
  // Becoming established also wakes the 1-RTT crypto stream, which was created earlier, so that it
  // can send data after the handshake.
  EXPECT_TRUE(app->stream_flag & ZQC_STREAM_FLAG_READY_TO_WRITE);
}

}  // namespace
