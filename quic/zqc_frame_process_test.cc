// Frame processing on a connection: each frame kind applied to an
// established connection, and each error it must raise.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "quic/zqc_conn_data_path.h"
#include "quic/zqc_conn_test_util.h"
#include "quic/zqc_engine.h"

namespace {

// The token is filled with fill ^ 0x5a, so MakeCid(0xd1, 1) carries sixteen bytes of 0x8b. Cids
// made with different fills therefore differ in their reset tokens too.
zqc_cid_t MakeCid(uint8_t fill, uint64_t seq) {
  zqc_cid_t c = TestCid(fill, seq);
  memset(c.sr_token, fill ^ 0x5a, sizeof(c.sr_token));
  return c;
}

// An established connection of a client engine (or a server-role
// connection on it) with both sides' parameters in place.
struct Established {
  // Starts as null, and the destructor tests it, so teardown copes with an engine that could not
  // be created.
  zqc_engine_t* engine = nullptr;
  zqc_conn_t* conn = nullptr;
  // One buffer serves both directions: Add encodes into it, Process reads the same bytes in place
  // and then marks it empty for the next packet.
  zqc_packet_out_t* scratch = zqc_packet_out_create(1400);
  // Copies of what the datagram callback and token_save received, in order of arrival.
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<std::vector<uint8_t>> tokens;

  // With local_dgram left at 0 the connection offers no DATAGRAM support, which the error table
  // relies on. The value is cast to 16 bits below, so pass at most 65535.
  explicit Established(bool server = false, uint64_t local_dgram = 0) {
    zqc_transport_callbacks_t tcb = {};
    // Reports the full length as sent and drops the bytes, so a flush can succeed without a
    // socket.
    tcb.write_socket = [](const uint8_t*, size_t len, const sockaddr*, socklen_t, void*) {
      return ssize_t(len);
    };
    // The cast needs the user pointer to be this object; both the engine and the connection are
    // created with this.
    tcb.token_save = [](const uint8_t* t, uint32_t len, void* u) {
      static_cast<Established*>(u)->tokens.emplace_back(t, t + len);
    };
    engine = CreateTestEngine(tcb, this);
    EXPECT_NE(engine, nullptr);
    zqc_conn_settings_t s = zqc_conn_get_settings_template(0);
    s.max_datagram_frame_size = uint16_t(local_dgram);
    // Both cids have sequence number 0. Tests that hand over further peer cids therefore count
    // from 1, and retiring 0 means one of these two.
    zqc_cid_t dcid = MakeCid(0xd0, 0), scid = MakeCid(0x50, 0);
    conn = zqc_conn_create(engine, &dcid, &scid, &s, this,
                           server ? ZQC_CONN_TYPE_SERVER : ZQC_CONN_TYPE_CLIENT);
    EXPECT_NE(conn, nullptr);
    // No handshake is run. State and flags are set by hand to what an established connection would
    // hold, so 1-RTT frames can be processed straight away.
    conn->conn_state = ZQC_CONN_STATE_ESTABED;
    conn->conn_flag |= ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_HSK_DONE |
                       ZQC_CONN_FLAG_HSK_CONFIRMED | ZQC_CONN_FLAG_DCID_OK |
                       ZQC_CONN_FLAG_UPPER_CONN_EXIST;
    // What the peer allows us. The stream counts of 4 are the base for the MAX_STREAMS test: 9
    // raises the limit, 2 is stale.
    zqc_transport_params_t& peer = conn->remote_settings;
    peer.initial_max_data = 1 << 20;
    peer.initial_max_stream_data_bidi_local = 1 << 16;
    peer.initial_max_stream_data_bidi_remote = 1 << 16;
    peer.initial_max_stream_data_uni = 1 << 16;
    peer.initial_max_streams_bidi = 4;
    peer.initial_max_streams_uni = 4;
    peer.active_connection_id_limit = 4;
    // What we allow the peer. The connection window is ten times the stream window, so a single
    // stream can overrun its 10000 bytes while the connection limit of 100000 is still far off.
    conn->local_settings.initial_max_data = 100000;
    conn->local_settings.initial_max_stream_data_bidi_remote = 10000;
    conn->local_settings.initial_max_stream_data_bidi_local = 10000;
    conn->local_settings.initial_max_stream_data_uni = 10000;
    conn->local_settings.initial_max_streams_bidi = 4;
    conn->local_settings.initial_max_streams_uni = 4;
    // Counts the peer cids held at once, including the initial one with sequence 0.
    conn->local_settings.active_connection_id_limit = 3;
    zqc_conn_init_data_path(conn);
    // Frames stay queued for inspection: no engine run from inside.
    conn->stream_conn.ops.wake = nullptr;
    zqc_stream_conn_t& sc = conn->stream_conn;
    // The pointer has to be in place before the next call, which is given nothing but sc and must
    // find the peer's limits through it.
    sc.peer_tp = &conn->remote_settings;
    zqc_stream_conn_apply_peer_tp(&sc);
    // Limit and window start out equal because nothing has been read yet. Later the limit is
    // expected to be bytes read plus window.
    sc.fc_max_data_can_recv = sc.conn_fc_win = conn->local_settings.initial_max_data;
    sc.max_streams_bidi_can_recv = conn->local_settings.initial_max_streams_bidi;
    sc.max_streams_uni_can_recv = conn->local_settings.initial_max_streams_uni;
    conn->dgram_conn.peer_tp = &conn->remote_settings;
    // Copies the payload out, since the bytes passed in may lie in scratch, which the next Add
    // overwrites.
    conn->app_proto_cbs.dgram_cbs.datagram_read_notify =
        [](zqc_conn_t*, void* u, const void* d, size_t len, uint64_t) {
          auto* e = static_cast<Established*>(u);
          const auto* p = static_cast<const uint8_t*>(d);
          e->datagrams.emplace_back(p, p + len);
        };
    // This is the pointer the callback above casts back to Established.
    conn->dgram_data = this;
  }
  // The connection goes before the engine it was created on, as the engine must still exist while
  // the connection is torn down.
  ~Established() {
    zqc_packet_out_destroy(scratch);
    // The engine frees only connections in its queues; this one was made by hand.
    zqc_conn_destroy(conn);
    if (engine) zqc_engine_destroy(engine);
  }

  // Appends one encoded frame to the payload under construction.
  void Add(const std::function<int(zqc_packet_out_t*)>& enc) {
    int n = enc(scratch);
    // Zero is accepted on purpose: zqc_gen_datagram_frame returns 0 after moving used_size itself,
    // so adding n is right for it as well. A failed assertion leaves just this helper; the test
    // body carries on.
    ASSERT_GE(n, 0);
    scratch->used_size += uint32_t(n);
  }
  // Runs the payload built so far as a packet of `type`.
  int Process(uint32_t type = ZQC_PTYPE_SHORT_HEADER) {
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, scratch->buf, scratch->used_size, nullptr, 0, zqc_monotonic_now());
    // The payload has no packet header in front, so the frames start at the first byte of the
    // buffer.
    pi.pos = scratch->buf;
    pi.last = scratch->buf + scratch->used_size;
    pi.pkt_type = type;
    // The number space must agree with the packet type, because some cases pose as Initial,
    // Handshake or 0-RTT packets.
    pi.pns = zqc_packet_type_to_pns(type);
    pi.path_id = 0;
    // The packet claims to be addressed to our current cid, sequence 0. That is what makes
    // RETIRE_CONNECTION_ID 0 a request to retire the packet's own cid.
    pi.pkt_dcid = conn->scid_set.current;
    int r = zqc_process_frames(conn, &pi);
    // Without this reset the next packet would repeat the old frames. The STREAM count matters
    // too, as the encoder refuses a fourth STREAM frame in one packet.
    scratch->used_size = 0;
    scratch->frame_types = 0;
    scratch->stream_frame_count = 0;
    return r;
  }
  // Frames queued for sending, in list order.
  std::vector<zqc_frame_t> Queued() {
    std::vector<zqc_frame_t> out;
    zqc_send_queue_t* q = conn->conn_send_queue;
    for (zqc_list_head_t* l : {&q->high_pri, &q->send, &q->buffered_1rtt}) {
      for (zqc_list_head_t* p = l->next; p != l; p = p->next) {
        zqc_packet_out_t* po = zqc_packet_of(p);
        zqc_packet_in_t pi;
        zqc_packet_in_init(&pi, po->buf, po->used_size, nullptr, 0, 0);
        // Unlike scratch, a queued packet has a header, so parsing starts at its payload.
        pi.pos = po->payload;
        pi.last = po->buf + po->used_size;
        pi.pns = po->pns;
        // The large second value keeps the decoder from refusing a DATAGRAM for its size.
        zqc_frame_decode_ctx_t ctx = {3, 65535, 0, nullptr};
        while (pi.pos < pi.last) {
          zqc_frame_t f;
          // A failed parse leaves pos where it was, so going on would loop forever. Just the rest
          // of this packet is given up; the following packets are still read.
          if (zqc_parse_frame(&pi, &ctx, &f) != 0) break;
          // The frame is copied into the result, and a segment pointer kept there would dangle.
          // Callers get the plain fields but no stream or crypto data.
          if (f.seg) zqc_stream_recv_segment_free(f.seg);
          f.seg = nullptr;
          out.push_back(f);
        }
      }
    }
    return out;
  }
  // The field a is the first value of the frame: the stream id for RESET_STREAM, the new limit for
  // MAX_DATA, the sequence number for RETIRE_CONNECTION_ID.
  bool HasQueued(uint64_t type, uint64_t a) {
    for (const auto& f : Queued())
      if (f.type == type && f.a == a) return true;
    return false;
  }
};

// The eight listed bytes are followed by 56 zeros, so cases may send more than eight bytes from
// it.
const uint8_t kData[64] = {1, 2, 3, 4, 5, 6, 7, 8};

// One row of the table. build may change the connection as well as add frames; result is the
// return value of Process, and error is the code expected in conn_err.
struct ErrorCase {
  const char* name;
  bool server;
  uint32_t pkt_type;
  std::function<void(Established&)> build;
  int result;
  uint64_t error;
};

// Every frame that must close the connection, with the transport error it
// records.
TEST(ZqcFrameProcess, ErrorsRecordTheirTransportCode) {
  size_t w;
  // The low two bits of a stream id give its kind: 0 client bidirectional, 1 server bidirectional,
  // 2 client unidirectional, 3 server unidirectional. On a client connection 4 and 2 are thus our
  // own streams, 1 and 3 the peer's. The window case ends at 9999 + 8 = 10007, past 10000. The
  // stream limit case uses id 17, the fifth of 1, 5, 9, 13, 17 where four are allowed.
  const ErrorCase cases[] = {
      {"STREAM on a local stream never opened", false, ZQC_PTYPE_SHORT_HEADER,
       [&](Established& e) { e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 4, 0, false, kData, 8, &w); }); },
       ZQC_EILLEGAL, ZQC_TRA_STREAM_STATE_ERROR},
      {"STREAM on our own unidirectional stream", false, ZQC_PTYPE_SHORT_HEADER,
       [&](Established& e) {
         // Opens stream 2 first, so the error comes from the direction of the stream and not from
         // its absence.
         zqc_stream_create_with_direction(&e.conn->stream_conn, true, nullptr);
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 2, 0, false, kData, 8, &w); });
       },
       ZQC_EILLEGAL, ZQC_TRA_STREAM_STATE_ERROR},
      {"MAX_STREAM_DATA for the peer's unidirectional stream", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_max_stream_data_frame(p, 3, 100); }); },
       ZQC_EILLEGAL, ZQC_TRA_STREAM_STATE_ERROR},
      {"STREAM beyond the stream window", false, ZQC_PTYPE_SHORT_HEADER,
       [&](Established& e) { e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 1, 9999, false, kData, 8, &w); }); },
       ZQC_EILLEGAL, ZQC_TRA_FLOW_CONTROL_ERROR},
      {"STREAM FIN below data already received", false, ZQC_PTYPE_SHORT_HEADER,
       [&](Established& e) {
         // The first frame brings the highest received offset to 108; the second then claims the
         // stream ends at 0 + 8 = 8.
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 1, 100, false, kData, 8, &w); });
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 1, 0, true, kData, 8, &w); });
       },
       ZQC_EILLEGAL, ZQC_TRA_FINAL_SIZE_ERROR},
      {"RESET_STREAM below data already received", false, ZQC_PTYPE_SHORT_HEADER,
       [&](Established& e) {
         // Again 108 bytes is the highest offset seen, and the reset names a final size of 50.
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 1, 100, false, kData, 8, &w); });
         e.Add([](zqc_packet_out_t* p) { return zqc_gen_reset_stream_frame(p, 1, 7, 50); });
       },
       ZQC_EILLEGAL, ZQC_TRA_FINAL_SIZE_ERROR},
      {"peer opens more streams than allowed", false, ZQC_PTYPE_SHORT_HEADER,
       [&](Established& e) { e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 4 * 4 + 1, 0, false, kData, 8, &w); }); },
       ZQC_EILLEGAL, ZQC_TRA_STREAM_LIMIT_ERROR},
      {"MAX_STREAMS above 2^60", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         // The encoder refuses such a value; write the frame by hand.
         e.Add([](zqc_packet_out_t* p) {
           // Writes behind any frames already in the buffer, at the place where an encoder would
           // start.
           uint8_t* b = p->buf + p->used_size;
           b[0] = 0x12;
           // 2^60 + 1 still fits an eight-byte varint, whose maximum is 2^62 - 1, so the value is
           // what gets refused and not its encoding. The frame is 1 + 8 = 9 bytes long.
           zqc_vint_encode_len(b + 1, (1ull << 60) + 1, 8);
           p->frame_types |= ZQC_FRAME_TYPE_MAX_STREAMS;
           return 9;
         });
       },
       ZQC_EILLEGAL, ZQC_TRA_FRAME_ENCODING_ERROR},
      {"NEW_TOKEN at a server", true, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         // The token is not empty, because an empty one is an error of its own and would hide the
         // role check.
         uint8_t t[8] = {1};
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_token_frame(p, t, 8); });
       },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"HANDSHAKE_DONE at a server", true, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_handshake_done_frame(p); }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"DATAGRAM without local support", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_datagram_frame(p, kData, 4); }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"STREAM in an Initial packet", true, ZQC_PTYPE_INIT,
       [&](Established& e) { e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 0, 0, false, kData, 8, &w); }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"ACK in a 0-RTT packet", true, ZQC_PTYPE_0RTT,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_ping_frame(p); });
                            // The PING is allowed in 0-RTT, so the ACK behind it is what raises
                            // the error. Its five bytes are type, largest 0, delay 0, no further
                            // ranges and first range 0.
                            e.Add([](zqc_packet_out_t* p) {
                              uint8_t* b = p->buf + p->used_size;
                              b[0] = 0x02; b[1] = 0; b[2] = 0; b[3] = 0; b[4] = 0;
                              return 5;
                            }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"application close in a Handshake packet", false, ZQC_PTYPE_HSK,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_conn_close_frame(p, 9, true, 0); }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"unknown frame type", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { p->buf[p->used_size] = 0x21; return 1; }); },
       ZQC_EUNKNOWN_PKT, ZQC_TRA_FRAME_ENCODING_ERROR},
      {"packet without frames", false, ZQC_PTYPE_SHORT_HEADER, [](Established&) {}, ZQC_EILLEGAL,
       ZQC_TRA_PROTOCOL_VIOLATION},
      {"NEW_CONNECTION_ID with Retire Prior To above its sequence", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         // Sequence 2 with Retire Prior To 3 asks to retire the very cid being issued. The encoder
         // writes this; the receiving side has to refuse it.
         zqc_cid_t c = MakeCid(0xd2, 2);
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &c, 3); });
       },
       ZQC_EILLEGAL, ZQC_TRA_FRAME_ENCODING_ERROR},
      {"RETIRE_CONNECTION_ID beyond any issued", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_retire_conn_id_frame(p, 5); }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"RETIRE_CONNECTION_ID of the packet's own cid", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) { e.Add([](zqc_packet_out_t* p) { return zqc_gen_retire_conn_id_frame(p, 0); }); },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"ACK_FREQUENCY asking less than min_ack_delay", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         // One microsecond under our advertised minimum. This needs min_ack_delay to be at least
         // 1, or the unsigned subtraction would wrap to a huge delay.
         zqc_ack_frequency_t f{0, 9, e.conn->local_settings.min_ack_delay - 1, 1};
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_ack_frequency_frame(p, &f); });
       },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"ACK_FREQUENCY without min_ack_delay advertised", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         // Zero means the extension is not offered, so the frame is refused whatever it asks for.
         e.conn->local_settings.min_ack_delay = 0;
         zqc_ack_frequency_t f{0, 9, 25000, 1};
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_ack_frequency_frame(p, &f); });
       },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"IMMEDIATE_ACK without min_ack_delay advertised", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         e.conn->local_settings.min_ack_delay = 0;
         e.Add([](zqc_packet_out_t* p) { return zqc_gen_immediate_ack_frame(p); });
       },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"ACK_FREQUENCY in a Handshake packet", false, ZQC_PTYPE_HSK,
       [](Established& e) {
         // min_ack_delay keeps its template value here, so the packet type is the reason for the
         // refusal.
         zqc_ack_frequency_t f{0, 9, 25000, 1};
         e.Add([&](zqc_packet_out_t* p) { return zqc_gen_ack_frequency_frame(p, &f); });
       },
       ZQC_EILLEGAL, ZQC_TRA_PROTOCOL_VIOLATION},
      {"CRYPTO data beyond the buffer cap", false, ZQC_PTYPE_SHORT_HEADER,
       [](Established& e) {
         // The eight bytes end 108 past the cap although almost nothing is held: the limit applies
         // to the offset reached, not to the bytes stored.
         e.Add([](zqc_packet_out_t* p) {
           size_t n;
           return zqc_gen_crypto_frame(p, ZQC_CRYPTO_MAX_BUFFERED + 100, kData, 8, &n);
         });
       },
       ZQC_EILLEGAL, ZQC_TRA_CRYPTO_BUFFER_EXCEEDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each row, since conn_err and the error flag stay set and would let a
    // later row pass by mistake.
    Established e(c.server);
    c.build(e);
    // Return value, recorded code and flag are checked separately, as several rows share
    // ZQC_EILLEGAL and differ just in the transport code.
    EXPECT_EQ(e.Process(c.pkt_type), c.result);
    EXPECT_EQ(e.conn->conn_err, c.error);
    EXPECT_TRUE(e.conn->conn_flag & ZQC_CONN_FLAG_ERROR);
  }
}

// The newest ACK_FREQUENCY request by sequence number holds; a reordered
// older one changes nothing.
TEST(ZqcFrameProcess, AckFrequencyRequestsFollowTheirSequenceNumbers) {
  Established e;
  // With a value of 0 the frames below would close the connection, so going on would be pointless.
  ASSERT_GT(e.conn->local_settings.min_ack_delay, 0u);
  struct Step {
    zqc_ack_frequency_t frame;
    uint64_t threshold_after;
  } steps[] = {
      {{2, 5, 4000, 1}, 5},
      {{1, 9, 4000, 1}, 5},  // older: ignored
      {{2, 7, 4000, 1}, 5},  // same number: ignored
      {{3, 3, 2000, 0}, 3},
  };
  // The steps build on one another and must run in this order on one connection. Thresholds go 5,
  // 5, 5, 3: sequence 1 and the second 2 are accepted without an error but change nothing.
  for (const Step& st : steps) {
    e.Add([&](zqc_packet_out_t* p) { return zqc_gen_ack_frequency_frame(p, &st.frame); });
    ASSERT_EQ(e.Process(), 0);
    EXPECT_TRUE(e.conn->peer_ack_freq_set);
    EXPECT_EQ(e.conn->peer_ack_freq.threshold, st.threshold_after) << "seq " << st.frame.seq;
  }
  // Sequence 3 replaced the whole request, not just the threshold: the delay went from 4000 to
  // 2000 and the reordering threshold from 1 to 0.
  EXPECT_EQ(e.conn->peer_ack_freq.max_ack_delay_us, 2000u);
  EXPECT_EQ(e.conn->peer_ack_freq.reordering_threshold, 0u);
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_immediate_ack_frame(p); });
  EXPECT_EQ(e.Process(), 0);
  EXPECT_EQ(e.conn->conn_err, 0u);
}

TEST(ZqcFrameProcess, StreamsOpenImplicitlyAndDeliverInOrder) {
  Established e;
  size_t w;
  // Stream 5 opens stream 1 as well (RFC 9000 §3.2).
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 5, 4, true, kData + 4, 4, &w); });
  ASSERT_EQ(e.Process(), 0);
  // Stream 1 has had no frame of its own and is found among the passive streams, whereas stream 5
  // is found in the table of streams.
  EXPECT_NE(zqc_id_hash_find(&e.conn->stream_conn.passive_streams, 1), nullptr);
  zqc_stream_t* s5 = zqc_find_stream_by_id(5, &e.conn->stream_conn.streams);
  ASSERT_NE(s5, nullptr);
  // The FIN fixes the length at 4 + 4 = 8 although the first half has not arrived.
  EXPECT_EQ(s5->stream_length, 8u);
  EXPECT_EQ(s5->recv_data_length, 0u);  // a gap before offset 4
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 5, 0, false, kData, 4, &w); });
  // The same bytes again are ignored.
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 5, 0, false, kData, 4, &w); });
  ASSERT_EQ(e.Process(), 0);
  uint8_t buf[16];
  int fin = 0;
  // The buffer has room for 16, so a result of 8 shows that the stream ended there and the buffer
  // did not cut it short.
  ASSERT_EQ(zqc_stream_recv(s5, buf, sizeof(buf), &fin), 8);
  EXPECT_EQ(memcmp(buf, kData, 8), 0);
  EXPECT_EQ(fin, 1);
  // Twelve bytes were sent over three frames, but the repeated four must not use up connection
  // credit a second time.
  EXPECT_EQ(e.conn->stream_conn.fc_data_recved, 8u);
  EXPECT_EQ(e.conn->conn_err, 0u);
}

TEST(ZqcFrameProcess, ResetStreamKeepsOurSendingAndStopSendingGetsItsOwnCode) {
  Established e;
  size_t w;
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 1, 0, false, kData, 10, &w); });
  ASSERT_EQ(e.Process(), 0);
  zqc_stream_t* s = zqc_find_stream_by_id(1, &e.conn->stream_conn.streams);
  ASSERT_NE(s, nullptr);
  // Taken before the reset, so that the check below measures just what the reset itself credits.
  uint64_t read_before = e.conn->stream_conn.fc_data_read;
  // Ten bytes have arrived and the final size is 40, so 30 bytes will not come any more.
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_reset_stream_frame(p, 1, 0x33, 40); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(s->stream_state_recv, uint32_t(ZQC_RECV_STREAM_ST_RESET_RECVD));
  // A reset ends the peer's direction alone. Our sending side stays ready, and no RESET_STREAM of
  // ours may be queued in answer.
  EXPECT_EQ(s->stream_state_send, uint32_t(ZQC_SEND_STREAM_ST_READY));
  EXPECT_FALSE(e.HasQueued(ZQC_FRAME_RESET_STREAM, 1));
  // The unread bytes up to the final size count as received and read.
  EXPECT_EQ(e.conn->stream_conn.fc_data_recved, 40u);
  // If those 40 bytes were not credited as read, the connection window would stay smaller by that
  // amount for the rest of its life.
  EXPECT_EQ(e.conn->stream_conn.fc_data_read - read_before, 40u);
  // Data after the reset is dropped quietly.
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 1, 10, false, kData, 8, &w); });
  // The late bytes 10 to 17 lie below the final size, so they are no final size error either.
  EXPECT_EQ(e.Process(), 0);
  EXPECT_EQ(e.conn->conn_err, 0u);

  e.Add([](zqc_packet_out_t* p) { return zqc_gen_stop_sending_frame(p, 1, 0x44); });
  ASSERT_EQ(e.Process(), 0);
  // s is used again below, so first make sure the stream was neither freed nor replaced now that
  // both directions are ending.
  ASSERT_EQ(zqc_find_stream_by_id(1, &e.conn->stream_conn.streams), s);
  bool found = false;
  // HasQueued compares just the type and a; the code in b is needed here. It must be the 0x44 from
  // STOP_SENDING, not the 0x33 of the earlier reset.
  for (const auto& f : e.Queued())
    if (f.type == ZQC_FRAME_RESET_STREAM && f.a == 1) {
      found = true;
      EXPECT_EQ(f.b, 0x44u);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(s->stream_state_send, uint32_t(ZQC_SEND_STREAM_ST_RESET_SENT));
}

TEST(ZqcFrameProcess, FlowControlFramesMoveLimits) {
  Established e;
  zqc_stream_conn_t& sc = e.conn->stream_conn;
  uint64_t before = sc.fc_max_data_can_send;
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_max_data_frame(p, before + 5000); });
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_max_streams_frame(p, 9, true); });
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_max_streams_frame(p, 2, false); });  // stale
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(sc.fc_max_data_can_send, before + 5000);
  EXPECT_EQ(sc.max_streams_bidi_can_send, 9u);
  // The stale value 2 leaves the limit at 4, while the 9 for bidirectional streams in the same
  // packet takes effect.
  EXPECT_EQ(sc.max_streams_uni_can_send, 4u);
  // A lower MAX_DATA never lowers the limit.
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_max_data_frame(p, 10); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(sc.fc_max_data_can_send, before + 5000);

  zqc_stream_t* s = zqc_stream_create_with_direction(&sc, false, nullptr);
  ASSERT_NE(s, nullptr);
  uint64_t sbefore = s->fc_max_stream_data_can_send;
  // One more than the present limit is the smallest value that must have an effect.
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_max_stream_data_frame(p, s->stream_id, sbefore + 1); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(s->fc_max_stream_data_can_send, sbefore + 1);

  // DATA_BLOCKED after the application read everything: a new MAX_DATA.
  sc.fc_data_read = sc.fc_max_data_can_recv;
  // The lambda reads the old limit while encoding, before Process raises it.
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_data_blocked_frame(p, sc.fc_max_data_can_recv); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_TRUE(e.HasQueued(ZQC_FRAME_MAX_DATA, sc.fc_max_data_can_recv));
  // With the window still at 100000 the limit goes from 100000 to 200000. This check proves the
  // rise; the one above shows the same value was announced.
  EXPECT_EQ(sc.fc_max_data_can_recv, sc.fc_data_read + sc.conn_fc_win);
}

TEST(ZqcFrameProcess, StreamsBlockedGrowthIsBounded) {
  Established e;
  zqc_stream_conn_t& sc = e.conn->stream_conn;
  uint64_t limit = sc.max_streams_bidi_can_recv;
  // The peer claims to be blocked without having opened a stream: nothing.
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_streams_blocked_frame(p, limit, true); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(sc.max_streams_bidi_can_recv, limit);
  // Not even the old limit may be announced again.
  EXPECT_FALSE(e.HasQueued(ZQC_FRAME_MAX_STREAMS_BIDI, limit));
}

TEST(ZqcFrameProcess, NewConnectionIdRotationWithRetirePriorTo) {
  Established e;
  zqc_cid_t c1 = MakeCid(0xd1, 1);
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &c1, 0); });
  ASSERT_EQ(e.Process(), 0);
  // With Retire Prior To 0 the new cid is merely held in reserve, and the current one stays in
  // use.
  EXPECT_EQ(e.conn->dcid_set.unused_cnt, 1u);
  EXPECT_EQ(zqc_engine_find_conn(e.engine, &c1, 'd'), e.conn);
  // Retire Prior To 2 with a new cid 2: cids 0 and 1 go, 2 becomes current.
  zqc_cid_t c2 = MakeCid(0xd2, 2);
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &c2, 2); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(e.conn->conn_err, 0u);
  EXPECT_TRUE(zqc_cid_is_equal(&e.conn->dcid_set.current, &c2));
  // The peer must be told about both: 0 was in use and 1 was still a spare.
  EXPECT_TRUE(e.HasQueued(ZQC_FRAME_RETIRE_CONNECTION_ID, 0));
  EXPECT_TRUE(e.HasQueued(ZQC_FRAME_RETIRE_CONNECTION_ID, 1));
  EXPECT_EQ(zqc_engine_find_conn(e.engine, &c1, 'd'), nullptr);
  // A late cid below Retire Prior To is retired at once.
  zqc_cid_t late = MakeCid(0xd9, 1);
  // The frame itself says Retire Prior To 0, but the 2 received earlier still holds, so sequence 1
  // is too old. Such a frame is not an error.
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &late, 0); });
  ASSERT_EQ(e.Process(), 0);
  EXPECT_EQ(zqc_engine_find_conn(e.engine, &late, 'd'), nullptr);
}

TEST(ZqcFrameProcess, NewConnectionIdBeyondTheLimitLeavesNoTableEntry) {
  Established e;  // local active_connection_id_limit 3: cid 0 plus two
  for (uint8_t i = 1; i <= 2; ++i) {
    zqc_cid_t c = MakeCid(uint8_t(0xd0 + i), i);
    // Both frames go into one packet. Add encodes at once, so c may go out of scope after each
    // round.
    e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &c, 0); });
  }
  ASSERT_EQ(e.Process(), 0);
  zqc_cid_t extra = MakeCid(0xe3, 3);
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &extra, 0); });
  // This failure has its own return code, not the general ZQC_EILLEGAL.
  EXPECT_EQ(e.Process(), ZQC_ECID_LIMIT);
  EXPECT_EQ(e.conn->conn_err, ZQC_TRA_CONNECTION_ID_LIMIT_ERROR);
  // An entry left behind for a refused cid would still lead to this connection.
  EXPECT_EQ(zqc_engine_find_conn(e.engine, &extra, 'd'), nullptr);
}

TEST(ZqcFrameProcess, DatagramsAreDeliveredExceptEmptyOnes) {
  // A local limit of 1200 is needed here; with the default of 0 the first frame would close the
  // connection.
  Established e(false, 1200);
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_datagram_frame(p, kData, 6); });
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_datagram_frame(p, kData, 0); });
  ASSERT_EQ(e.Process(), 0);
  // The empty datagram causes neither an error nor a callback.
  ASSERT_EQ(e.datagrams.size(), 1u);
  EXPECT_EQ(e.datagrams[0], std::vector<uint8_t>(kData, kData + 6));
}

TEST(ZqcFrameProcess, ClientFramesOfTheServer) {
  Established e;
  uint8_t token[12] = {7, 7};
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_new_token_frame(p, token, sizeof(token)); });
  e.Add([](zqc_packet_out_t* p) { return zqc_gen_handshake_done_frame(p); });
  ASSERT_EQ(e.Process(), 0);
  ASSERT_EQ(e.tokens.size(), 1u);
  EXPECT_EQ(e.tokens[0], std::vector<uint8_t>(token, token + sizeof(token)));
  // The fixture sets HSK_DONE itself but not this flag, so it can come just from processing the
  // frame.
  EXPECT_TRUE(e.conn->conn_flag & ZQC_CONN_FLAG_HSK_DONE_RECVD);
}

TEST(ZqcFrameProcess, PathChallengeIsAnsweredWithItsData) {
  Established e;
  const uint8_t chal[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  e.Add([&](zqc_packet_out_t* p) { return zqc_gen_path_challenge_frame(p, chal); });
  ASSERT_EQ(e.Process(), 0);
  bool found = false;
  // The response has to echo the eight challenge bytes unchanged; a PATH_RESPONSE with other data
  // does not count.
  for (const auto& f : e.Queued())
    if (f.type == ZQC_FRAME_PATH_RESPONSE) found = memcmp(f.data8, chal, 8) == 0;
  EXPECT_TRUE(found);
}

TEST(ZqcFrameProcess, ConnectionCloseDrainsAndClosingStateStopsAtOtherFrames) {
  {
    Established e;
    e.Add([](zqc_packet_out_t* p) { return zqc_gen_conn_close_frame(p, 0x0a, false, 0); });
    ASSERT_EQ(e.Process(), 0);
    EXPECT_EQ(e.conn->conn_state, uint32_t(ZQC_CONN_STATE_DRAINING));
    // The peer's code is recorded as the connection's own error.
    EXPECT_EQ(e.conn->conn_err, 0x0au);
    EXPECT_NE(e.conn->conn_close_recv_time, 0u);
  }
  {
    Established e;
    e.conn->conn_state = ZQC_CONN_STATE_CLOSING;
    // The order matters: the PING comes first and ends processing, so the close behind it is not
    // reached. Process still returns 0.
    e.Add([](zqc_packet_out_t* p) { return zqc_gen_ping_frame(p); });
    e.Add([](zqc_packet_out_t* p) { return zqc_gen_conn_close_frame(p, 0, false, 0); });
    ASSERT_EQ(e.Process(), 0);
    EXPECT_EQ(e.conn->conn_close_recv_time, 0u);  // the close was not processed
    EXPECT_NE(e.conn->conn_state, uint32_t(ZQC_CONN_STATE_DRAINING));
  }
}

}  // namespace
