/*
 * Checks the packet writers by calling them on a connection view built over a real send queue, cid
 * sets and stream tables, then decoding the queued packets back into frames. Writer owns that
 * state and the hooks; its send, high-priority and parked lists show where a packet ended up, and
 * Frames turns a packet into the frames a peer would read. AckFixture adds three paths with
 * receive records for the ACK placement tests. Table-driven tests build a new fixture for each row
 * where they count packets exactly, since frames left by an earlier call could otherwise share or
 * add packets.
 */
#include "quic/zqc_packet_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "quic/zqc_test_util.h"

namespace {

// A cid whose bytes all equal `fill`, so a test can tell from a single byte which cid a header or
// a hook call carries.
zqc_cid_t Cid(uint8_t fill, uint8_t len, uint64_t seq) {
  zqc_cid_t c;
  zqc_cid_init_zero(&c);
  std::vector<uint8_t> b(len, fill);
  zqc_cid_set(&c, b.data(), len);
  c.seq_num = seq;
  return c;
}

// A connection view over real send queue, cid sets and stream tables.
struct Writer {
  // The defaults describe an established, confirmed 1-RTT connection, so writers that pick their
  // own packet type choose the short header. Tests of earlier phases overwrite state and flags
  // after construction, which works because the view holds pointers to these fields and not their
  // values.
  uint32_t state = ZQC_CONN_STATE_ESTABED;
  uint64_t flags = ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_DCID_OK |
                   ZQC_CONN_FLAG_HSK_CONFIRMED;
  uint32_t version = ZQC_VERSION_INDEX_V1;
  uint32_t key_phase = 0;
  uint64_t ack_needed = 0;
  uint8_t token[4] = {9, 9, 9, 9};
  // Zero means the connection has no token although the buffer above is filled; the Initial packet
  // test raises it to 4.
  uint32_t token_len = 0;
  uint64_t next_dgram_id = 0;
  uint8_t reset_key[16] = {1, 2, 3};
  zqc_transport_params_t local_tp, peer_tp;
  zqc_cid_set_t dcids, scids;
  zqc_stream_conn_t sc;
  zqc_pw_conn_t pw;
  bool early = false;
  // Encryption levels that have write keys, as the has_write_key hook answers them. The close test
  // removes some: there 0 goes with Initial packets, 2 with Handshake and 3 with 1-RTT.
  std::set<uint32_t> write_keys = {0, 1, 2, 3};
  // What register_scid returns. A negative value plays an engine that refuses the cid, and nothing
  // is then added to `registered`.
  int register_result = 0;
  std::vector<std::vector<uint8_t>> registered, unregistered, retired;
  // Fill byte of the next generated cid, raised on each call so that successive cids differ from
  // one another and from the two initial ones (0xd0 and 0x50).
  uint8_t next_cid_byte = 0x40;
  int dcid_changes = 0;

  // Wires everything to this object: sc and pw hold pointers to its members and the hooks get
  // `this` as user data. A Writer must therefore stay where it was built; a copy would still point
  // into the original.
  explicit Writer(bool server = false) {
    zqc_tp_init(&local_tp);
    zqc_tp_init(&peer_tp);
    local_tp.ack_delay_exponent = 3;
    // The cid in use counts towards this limit: one used cid leaves room for three new ones, which
    // the new connection id test relies on.
    peer_tp.active_connection_id_limit = 4;
    for (auto* tp : {&local_tp, &peer_tp}) {
      tp->initial_max_data = 1 << 20;
      tp->initial_max_stream_data_bidi_local = 1 << 16;
      tp->initial_max_stream_data_bidi_remote = 1 << 16;
      tp->initial_max_stream_data_uni = 1 << 16;
      tp->initial_max_streams_bidi = 8;
      tp->initial_max_streams_uni = 8;
    }
    zqc_cid_set_init(&dcids);
    zqc_cid_set_init(&scids);
    // One cid per direction, both with sequence number 0. The set entry and `current` are filled
    // separately; headers are built from `current`, while retiring looks at the entries too, so
    // both must name the same cid.
    zqc_cid_t d = Cid(0xd0, 8, 0), s = Cid(0x50, 8, 0);
    zqc_cid_set_insert_cid(&dcids, &d, ZQC_CID_USED, 8);
    zqc_cid_copy(&dcids.current, &d);
    zqc_cid_set_insert_cid(&scids, &s, ZQC_CID_USED, 8);
    zqc_cid_copy(&scids.current, &s);
    sc.is_server = server;
    // The stream layer shares state, flags and transport parameters with pw, so a test that
    // changes w.flags changes them for both.
    sc.state = &state;
    sc.flags = &flags;
    sc.local_tp = &local_tp;
    sc.peer_tp = &peer_tp;
    zqc_stream_conn_init(&sc);
    pw.is_server = server;
    pw.state = &state;
    pw.flags = &flags;
    // Packets hold 1200 bytes, which bounds how much of a long stream write one packet can take. A
    // PMTU probe gets a size of its own.
    pw.sndq = zqc_send_queue_create(1200, 0, nullptr);
    pw.dcid_set = &dcids;
    pw.scid_set = &scids;
    pw.token = token;
    pw.token_len = &token_len;
    pw.version_index = &version;
    pw.key_phase = &key_phase;
    pw.ack_needed = &ack_needed;
    pw.local_tp = &local_tp;
    pw.peer_tp = &peer_tp;
    pw.sc = &sc;
    pw.next_dgram_id = &next_dgram_id;
    pw.reset_token_key = reset_key;
    pw.reset_token_key_len = sizeof(reset_key);
    // The hooks are plain function pointers, so their lambdas capture nothing and reach the
    // fixture through this pointer.
    pw.user = this;
    pw.can_send_early_data = [](void* u) { return static_cast<Writer*>(u)->early; };
    pw.has_write_key = [](void* u, uint32_t level) {
      return static_cast<Writer*>(u)->write_keys.count(level) > 0;
    };
    pw.generate_cid = [](void* u, const zqc_cid_t*, uint64_t seq, zqc_cid_t* out) {
      auto* w = static_cast<Writer*>(u);
      *out = Cid(w->next_cid_byte++, 8, seq);
      return 0;
    };
    pw.register_scid = [](void* u, const zqc_cid_t* c) {
      auto* w = static_cast<Writer*>(u);
      // Logged on success only, so `registered` lists exactly the cids the engine would know.
      if (w->register_result == 0)
        w->registered.emplace_back(c->cid_buf, c->cid_buf + c->cid_len);
      return w->register_result;
    };
    pw.unregister_scid = [](void* u, const zqc_cid_t* c) {
      static_cast<Writer*>(u)->unregistered.emplace_back(c->cid_buf, c->cid_buf + c->cid_len);
    };
    pw.dcid_retired = [](void* u, const zqc_cid_t* c) {
      static_cast<Writer*>(u)->retired.emplace_back(c->cid_buf, c->cid_buf + c->cid_len);
    };
    pw.dcid_changed = [](void* u) { ++static_cast<Writer*>(u)->dcid_changes; };
    // A fixed 40-byte token, well under the 256 bytes a token may have; the NEW_TOKEN case expects
    // this length back.
    pw.make_token = [](void*, uint8_t* out, size_t, size_t* len) {
      memset(out, 0x7e, 40);
      *len = 40;
      return 0;
    };
  }
  ~Writer() {
    zqc_stream_conn_release(&sc);
    zqc_send_queue_destroy(pw.sndq);
    zqc_cid_set_clear(&dcids);
    zqc_cid_set_clear(&scids);
  }

  // Walks the circular list until it is back at the head, which is a bare link and not part of a
  // packet. The result is a snapshot: after another write or a removal it must be taken again.
  std::vector<zqc_packet_out_t*> List(zqc_list_head_t* h) {
    std::vector<zqc_packet_out_t*> v;
    for (zqc_list_head_t* p = h->next; p != h; p = p->next) v.push_back(zqc_packet_of(p));
    return v;
  }
  std::vector<zqc_packet_out_t*> Send() { return List(&pw.sndq->send); }
  std::vector<zqc_packet_out_t*> High() { return List(&pw.sndq->high_pri); }
  std::vector<zqc_packet_out_t*> Parked() { return List(&pw.sndq->buffered_1rtt); }
  // Adds up the three lists a writer may leave a packet in. Together with a check of one list, a
  // total of 1 proves that the packet is there and nowhere else. Packets on a path's own list are
  // not counted.
  size_t Queued() { return Send().size() + High().size() + Parked().size(); }
};

// Decodes every frame of a written packet.
std::vector<zqc_frame_t> Frames(const zqc_packet_out_t* po) {
  // Presents the outgoing buffer as a received packet. Parsing starts at the payload, so the
  // header is skipped, and needs no keys because queued packets are still plaintext.
  zqc_packet_in_t pi;
  zqc_packet_in_init(&pi, po->buf, po->used_size, nullptr, 0, 0);
  pi.pos = po->payload;
  pi.last = po->buf + po->used_size;
  pi.pns = po->pns;
  pi.pkt_type = po->pkt_type;
  zqc_frame_decode_ctx_t ctx = {3, 65535, 5, nullptr};
  std::vector<zqc_frame_t> out;
  // Each parse moves pos past one frame, so the loop ends when the payload is used up. A failure
  // has to break out, as pos may not move then; EXPECT is used because ASSERT cannot return from a
  // function with a result.
  while (pi.pos < pi.last) {
    zqc_frame_t f;
    int r = zqc_parse_frame(&pi, &ctx, &f);
    EXPECT_EQ(r, 0) << "frame decode failed";
    if (r != 0) break;
    // The caller owns the segment a parsed frame may bring. It is freed here and the pointer
    // cleared, so the returned copies hold no dangling pointer; tests can check a frame's type and
    // numbers but not its segment data.
    if (f.seg) {
      zqc_stream_recv_segment_free(f.seg);
      f.seg = nullptr;
    }
    out.push_back(f);
  }
  return out;
}

TEST(ZqcPacketWriter, FramesAllowedPerPacketType) {
  // Rows sit on both sides of each rule: CRYPTO is fine in Initial and 1-RTT packets but not in
  // 0-RTT, and the application close is barred from Initial yet allowed in 0-RTT. STREAM + 2 and
  // STREAM + 7 are STREAM types with flag bits set, so the check must cover the whole range and
  // not just the base value. An unknown type is refused even in 1-RTT.
  struct Case {
    uint32_t type;
    uint64_t frame;
    bool allowed;
  } cases[] = {
      {ZQC_PTYPE_INIT, ZQC_FRAME_CRYPTO, true},
      {ZQC_PTYPE_INIT, ZQC_FRAME_ACK, true},
      {ZQC_PTYPE_INIT, ZQC_FRAME_PADDING, true},
      {ZQC_PTYPE_INIT, ZQC_FRAME_CONNECTION_CLOSE, true},
      {ZQC_PTYPE_INIT, ZQC_FRAME_CONNECTION_CLOSE_APP, false},
      {ZQC_PTYPE_INIT, ZQC_FRAME_STREAM + 2, false},
      {ZQC_PTYPE_HSK, ZQC_FRAME_NEW_TOKEN, false},
      {ZQC_PTYPE_HSK, ZQC_FRAME_HANDSHAKE_DONE, false},
      {ZQC_PTYPE_HSK, ZQC_FRAME_MAX_DATA, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_ACK, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_CRYPTO, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_NEW_TOKEN, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_HANDSHAKE_DONE, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_RETIRE_CONNECTION_ID, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_PATH_RESPONSE, false},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_STREAM + 7, true},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_DATAGRAM_LEN, true},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_CONNECTION_CLOSE_APP, true},
      {ZQC_PTYPE_0RTT, ZQC_FRAME_ACK_MP_05, false},
      {ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_CRYPTO, true},
      {ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_HANDSHAKE_DONE, true},
      {ZQC_PTYPE_SHORT_HEADER, ZQC_FRAME_ACK_MP_04, true},
      {ZQC_PTYPE_SHORT_HEADER, 0x40, false},  // unknown type
      {ZQC_PTYPE_RETRY, ZQC_FRAME_PING, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zqc_frame_allowed_in_packet(c.type, c.frame), c.allowed)
        << zqc_pkt_type_2_str(c.type) << " frame 0x" << std::hex << c.frame;
}

// Each control-frame writer: the packet type it chose, the list it left the
// packet in, and the frame read back from the packet.
TEST(ZqcPacketWriter, ControlFramesDecodeBackFromTheirPacket) {
  const uint8_t chal[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    bool server;
    std::function<int(zqc_pw_conn_t*)> write;
    uint64_t wire;
    // True when the packet must end up on the high-priority list. RESET_STREAM and STOP_SENDING
    // are the exceptions in this table: they stay on the ordinary send list.
    bool high_pri;
    std::function<void(const zqc_frame_t&)> check;
  } cases[] = {
      {"MAX_DATA", false, [](zqc_pw_conn_t* c) { return zqc_write_max_data_to_packet(c, 70000); },
       ZQC_FRAME_MAX_DATA, true, [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 70000u); }},
      {"MAX_STREAM_DATA", false,
       [](zqc_pw_conn_t* c) {
         // Here the caller names the packet type; most other writers in this table choose it from
         // the connection state.
         return zqc_write_max_stream_data_to_packet(c, 4, 900, ZQC_PTYPE_SHORT_HEADER);
       },
       ZQC_FRAME_MAX_STREAM_DATA, true,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 4u); EXPECT_EQ(f.b, 900u); }},
      {"MAX_STREAMS uni", false,
       [](zqc_pw_conn_t* c) { return zqc_write_max_streams_to_packet(c, 12, false); },
       ZQC_FRAME_MAX_STREAMS_UNI, true, [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 12u); }},
      {"DATA_BLOCKED", false, [](zqc_pw_conn_t* c) { return zqc_write_data_blocked_to_packet(c, 5); },
       ZQC_FRAME_DATA_BLOCKED, true, [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 5u); }},
      {"STREAM_DATA_BLOCKED", false,
       [](zqc_pw_conn_t* c) { return zqc_write_stream_data_blocked_to_packet(c, 8, 6); },
       ZQC_FRAME_STREAM_DATA_BLOCKED, true,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 8u); EXPECT_EQ(f.b, 6u); }},
      {"STREAMS_BLOCKED bidi", false,
       [](zqc_pw_conn_t* c) { return zqc_write_streams_blocked_to_packet(c, 3, true); },
       ZQC_FRAME_STREAMS_BLOCKED_BIDI, true, [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 3u); }},
      {"HANDSHAKE_DONE", true, [](zqc_pw_conn_t* c) { return zqc_write_handshake_done_to_packet(c); },
       ZQC_FRAME_HANDSHAKE_DONE, true, nullptr},
      {"NEW_TOKEN", true, [](zqc_pw_conn_t* c) { return zqc_write_new_token_to_packet(c); },
       ZQC_FRAME_NEW_TOKEN, true, [](const zqc_frame_t& f) { EXPECT_EQ(f.token_len, 40u); }},
      {"PATH_CHALLENGE", false,
       [&](zqc_pw_conn_t* c) {
         zqc_pw_path_t p;
         p.path_id = 0;
         return zqc_write_path_challenge_frame_to_packet(c, &p, chal);
       },
       ZQC_FRAME_PATH_CHALLENGE, true,
       [&](const zqc_frame_t& f) { EXPECT_EQ(memcmp(f.data8, chal, 8), 0); }},
      {"PATH_RESPONSE", false,
       [&](zqc_pw_conn_t* c) {
         zqc_pw_path_t p;
         return zqc_write_path_response_frame_to_packet(c, &p, chal);
       },
       ZQC_FRAME_PATH_RESPONSE, true,
       [&](const zqc_frame_t& f) { EXPECT_EQ(memcmp(f.data8, chal, 8), 0); }},
      {"PING", false,
       [](zqc_pw_conn_t* c) { return zqc_write_ping_to_packet(c, nullptr, 77, true, nullptr); },
       ZQC_FRAME_PING, true, nullptr},
      {"RESET_STREAM", false,
       [](zqc_pw_conn_t* c) { return zqc_write_reset_stream_to_packet(c, 4, 0x11, 300); },
       ZQC_FRAME_RESET_STREAM, false,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 4u); EXPECT_EQ(f.b, 0x11u); EXPECT_EQ(f.c, 300u); }},
      {"STOP_SENDING", false,
       [](zqc_pw_conn_t* c) { return zqc_write_stop_sending_to_packet(c, 4, 0x12); },
       ZQC_FRAME_STOP_SENDING, false,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 4u); EXPECT_EQ(f.b, 0x12u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row. With a shared one, a later frame could join the packet of an
    // earlier one and the counts of one packet and one frame would fail.
    Writer w(c.server);
    ASSERT_EQ(c.write(&w.pw), 0);
    auto list = c.high_pri ? w.High() : w.Send();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(w.Queued(), 1u);
    zqc_packet_out_t* po = list[0];
    // In the first-byte check below, mask 0xc3 keeps the header form, the fixed bit and the packet
    // number length. 0x43 means short form, fixed bit set and length bits 11, which is four bytes;
    // the spin, reserved and key phase bits are left out.
    EXPECT_EQ(po->pkt_type, ZQC_PTYPE_SHORT_HEADER);
    // Short header: fixed bit, dcid, 4-byte packet number.
    EXPECT_EQ(po->buf[0] & 0xc3, 0x43);
    EXPECT_EQ(memcmp(po->buf + 1, w.dcids.current.cid_buf, 8), 0);
    auto frames = Frames(po);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, c.wire);
    // Frames that consist of a type alone, such as PING and HANDSHAKE_DONE, have no check
    // function.
    if (c.check) c.check(frames[0]);
  }
}

TEST(ZqcPacketWriter, RefusalsLeaveNoPacketBehind) {
  // The stream limit row sits one above the boundary: stream ids have 62 bits, two of which give
  // the type, so at most 2^60 streams of a type can exist. The others ask for a role or a packet
  // type that the frame does not allow, or for a probe larger than the buffer.
  struct Case {
    const char* name;
    bool server;
    std::function<int(zqc_pw_conn_t*)> write;
    int code;
  } cases[] = {
      {"MAX_STREAMS above 2^60", false,
       [](zqc_pw_conn_t* c) { return zqc_write_max_streams_to_packet(c, (1ull << 60) + 1, true); },
       ZQC_EPARAM},
      {"PMTU probe above the buffer", false,
       [](zqc_pw_conn_t* c) {
         return zqc_write_pmtud_ping_to_packet(c, nullptr, 1500, ZQC_PTYPE_SHORT_HEADER);
       },
       ZQC_EPMTUD_SIZE},
      {"HANDSHAKE_DONE from a client", false,
       [](zqc_pw_conn_t* c) { return zqc_write_handshake_done_to_packet(c); }, ZQC_EPARAM},
      {"NEW_TOKEN from a client", false,
       [](zqc_pw_conn_t* c) { return zqc_write_new_token_to_packet(c); }, ZQC_EPARAM},
      {"MAX_STREAM_DATA in a Handshake packet", false,
       [](zqc_pw_conn_t* c) {
         return zqc_write_max_stream_data_to_packet(c, 0, 10, ZQC_PTYPE_HSK);
       },
       ZQC_EPARAM},
      {"DATAGRAM in an Initial packet", false,
       [](zqc_pw_conn_t* c) {
         uint8_t d[4] = {};
         return zqc_write_datagram_frame_to_packet(c, ZQC_PTYPE_INIT, d, 4, nullptr, false, 0);
       },
       ZQC_EPARAM},
      {"CRYPTO in a 0-RTT packet", false,
       [](zqc_pw_conn_t* c) {
         uint8_t d[4] = {};
         size_t n;
         return zqc_write_crypto_frame_to_packet(c, ZQC_PTYPE_0RTT, 0, d, 4, &n);
       },
       ZQC_EPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(c.server);
    EXPECT_EQ(c.write(&w.pw), c.code);
    EXPECT_EQ(w.Queued(), 0u);
    // An empty queue alone would not show a packet that was taken and then lost. The use count
    // must be back at zero too, or each refusal would eat into the queue's packet limit.
    EXPECT_EQ(w.pw.sndq->sndq_packets_used, 0u);
  }
}

TEST(ZqcPacketWriter, PmtuProbeIsSizedAndBound) {
  Writer w;
  zqc_pw_path_t path;
  path.path_id = 0;
  // 1420 is more than the queue's usual 1200, so the probe packet must get its own buf_size.
  ASSERT_EQ(zqc_write_pmtud_ping_to_packet(&w.pw, &path, 1420, ZQC_PTYPE_SHORT_HEADER), 0);
  auto high = w.High();
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0]->buf_size, 1420u);
  EXPECT_TRUE(high[0]->flags & ZQC_PO_PMTUD_PROBE);
  // The binding keeps the probe on the path whose MTU it measures.
  EXPECT_TRUE(high[0]->path_flags & ZQC_PATH_BIND_PMTUD);
  EXPECT_EQ(high[0]->pmtud_probe_size, 1420u);
  // Padding for the probe reaches its size plus the ACK room.
  zqc_gen_padding_frame(high[0], true);
  // used_size ends above buf_size here: the padding also fills the extra room otherwise kept for
  // an ACK. Code that compares the two sizes has to expect this for probes.
  EXPECT_EQ(high[0]->used_size, 1420u + ZQC_PACKET_OUT_EXTRA);
}

TEST(ZqcPacketWriter, ConnectionCloseGoesWhereThePeerCanReadIt) {
  struct Case {
    const char* name;
    bool server;
    // Handshake progress of the row. HSK_DONE together with HSK_ACKED gives a single 1-RTT packet
    // just as HSK_CONFIRMED does, while HSK_DONE alone still adds a Handshake packet for a peer
    // that may not read 1-RTT yet.
    uint64_t flags;
    std::set<uint32_t> keys;
    uint64_t err;
    bool app;
    // When unsure, a server writes both Handshake and Initial, since the client may lack Handshake
    // keys; a client with Handshake keys skips Initial even if it still has those keys.
    std::vector<uint32_t> types;  // packets written, in order
    // Expected frame type and code outside the case of an application code in a 1-RTT packet,
    // which the loop works out itself.
    uint64_t wire;
    uint64_t code;
  } cases[] = {
      {"confirmed, application code", false, ZQC_CONN_FLAG_HSK_CONFIRMED, {0, 1, 2, 3}, 0x1234,
       true, {ZQC_PTYPE_SHORT_HEADER}, ZQC_FRAME_CONNECTION_CLOSE_APP, 0x1234},
      {"confirmed, transport code", false, ZQC_CONN_FLAG_HSK_CONFIRMED, {3}, 0x0a, false,
       {ZQC_PTYPE_SHORT_HEADER}, ZQC_FRAME_CONNECTION_CLOSE, 0x0a},
      {"done and acknowledged", false, ZQC_CONN_FLAG_HSK_DONE | ZQC_CONN_FLAG_HSK_ACKED, {3},
       0x1ff, false, {ZQC_PTYPE_SHORT_HEADER}, ZQC_FRAME_CONNECTION_CLOSE, 0x1ff},
      {"client with Initial keys only", false, 0, {0}, 0x1234, true, {ZQC_PTYPE_INIT},
       ZQC_FRAME_CONNECTION_CLOSE, ZQC_TRA_APPLICATION_ERROR},
      {"client with Handshake keys", false, 0, {0, 2}, 0x0a, false, {ZQC_PTYPE_HSK},
       ZQC_FRAME_CONNECTION_CLOSE, 0x0a},
      {"server unsure of the client's keys", true, 0, {0, 2}, 0x1ff, false,
       {ZQC_PTYPE_HSK, ZQC_PTYPE_INIT}, ZQC_FRAME_CONNECTION_CLOSE, 0x1ff},
      // With 1-RTT keys before confirmation the close also goes in 1-RTT,
      // where an application code travels as it is.
      {"server after Initial keys went", true, 0, {2, 3}, 0x1234, true,
       {ZQC_PTYPE_HSK, ZQC_PTYPE_SHORT_HEADER}, ZQC_FRAME_CONNECTION_CLOSE,
       ZQC_TRA_APPLICATION_ERROR},
      {"client done but not confirmed", false, ZQC_CONN_FLAG_HSK_DONE, {0, 2, 3}, 0x0a, false,
       {ZQC_PTYPE_HSK, ZQC_PTYPE_SHORT_HEADER}, ZQC_FRAME_CONNECTION_CLOSE, 0x0a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(c.server);
    // Both flags are added to every row so that a short-header close is sent and not parked; the
    // row's own flags still decide whether the handshake counts as confirmed.
    w.flags = c.flags | ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_DCID_OK;
    w.state = ZQC_CONN_STATE_CLOSING;
    w.write_keys = c.keys;
    // The return value is the number of packets, so success is 1 or 2 here and not 0.
    ASSERT_EQ(zqc_write_conn_close_to_packet(&w.pw, c.err, c.app), int(c.types.size()));
    auto high = w.High();
    ASSERT_EQ(high.size(), c.types.size());
    for (size_t i = 0; i < high.size(); ++i) {
      EXPECT_EQ(high[i]->pkt_type, c.types[i]);
      auto frames = Frames(high[i]);
      ASSERT_EQ(frames.size(), 1u);
      // One call can produce both forms. For the server row with code 0x1234, the Handshake packet
      // carries the transport close with 0x0c, and the 1-RTT packet carries the application close
      // with 0x1234 unchanged.
      const bool app_in_1rtt = c.app && high[i]->pkt_type == ZQC_PTYPE_SHORT_HEADER;
      EXPECT_EQ(frames[0].type, app_in_1rtt ? uint64_t(ZQC_FRAME_CONNECTION_CLOSE_APP) : c.wire);
      EXPECT_EQ(frames[0].a, app_in_1rtt ? c.err : c.code);
    }
  }
  // 0x1ff is the last CRYPTO_ERROR code and 0x200 the first one taken as the application's.
  EXPECT_FALSE(zqc_close_code_is_app(0x1ff));
  EXPECT_FALSE(zqc_close_code_is_app(0x0a));
  EXPECT_TRUE(zqc_close_code_is_app(0x200));
}

TEST(ZqcPacketWriter, ResetStreamPacketTypeFollowsTheKeys) {
  struct Case {
    const char* name;
    uint64_t flags;
    uint32_t state;
    bool early;
    uint32_t type;
    // True when the packet has to wait on the 1-RTT buffer list, because neither 1-RTT nor early
    // data can be sent. It already has a short header then.
    bool parked;
  } cases[] = {
      {"1-RTT", ZQC_CONN_FLAG_CAN_SEND_1RTT | ZQC_CONN_FLAG_DCID_OK, ZQC_CONN_STATE_ESTABED,
       false, ZQC_PTYPE_SHORT_HEADER, false},
      {"early data", 0, ZQC_CONN_STATE_C_INITIAL_SENT, true, ZQC_PTYPE_0RTT, false},
      {"no keys yet", 0, ZQC_CONN_STATE_C_INITIAL_SENT, false, ZQC_PTYPE_SHORT_HEADER, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.flags = c.flags;
    w.state = c.state;
    w.early = c.early;
    // The first bidirectional stream of a client has id 0, the id passed to the writer below. It
    // must exist, or there would be no reset bookkeeping to check.
    zqc_stream_t* s = zqc_stream_create_with_direction(&w.sc, false, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(zqc_write_reset_stream_to_packet(&w.pw, 0, 7, 11), 0);
    auto list = c.parked ? w.Parked() : w.Send();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(w.Queued(), 1u);
    zqc_packet_out_t* po = list[0];
    EXPECT_EQ(po->pkt_type, c.type);
    EXPECT_EQ(po->stream_frame_count, 1u);
    // The packet's stream record is marked as a reset, and the stream itself moves to the
    // reset-sent state and keeps the error code 7.
    EXPECT_TRUE(po->stream_frames[0].is_reset);
    EXPECT_EQ(s->stream_state_send, uint32_t(ZQC_SEND_STREAM_ST_RESET_SENT));
    EXPECT_EQ(s->app_error, 7u);
    // Parked before DCID_OK: the send path rewrites its dcid.
    EXPECT_EQ((po->flags & ZQC_PO_PARKED_1RTT) != 0, c.parked);
    // A reset sent as early data marks both the connection and the stream as having used 0-RTT.
    if (c.early) {
      EXPECT_TRUE(w.flags & ZQC_CONN_FLAG_HAS_0RTT);
      EXPECT_TRUE(s->stream_flag & ZQC_STREAM_FLAG_HAS_0RTT);
    }
  }
}

TEST(ZqcPacketWriter, StopSendingAfterAllDataIsNotWritten) {
  Writer w;
  // Id 1 is the first bidirectional stream opened by the server, so this client has a receiving
  // side on it.
  zqc_stream_t* s = zqc_create_stream_with_conn(&w.sc, 1, ZQC_SVR_BID, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  s->stream_state_recv = ZQC_RECV_STREAM_ST_DATA_RECVD;
  // Once all data has arrived, asking the peer to stop is pointless. The writer reports success
  // without a packet, so callers must not take 0 to mean that a frame was queued.
  EXPECT_EQ(zqc_write_stop_sending_to_packet(&w.pw, 1, 3), 0);
  EXPECT_EQ(w.Queued(), 0u);
}

TEST(ZqcPacketWriter, ContiguousStreamWritesShareOneFrame) {
  Writer w;
  zqc_stream_t* a = zqc_stream_create_with_direction(&w.sc, false, nullptr);
  zqc_stream_t* b = zqc_stream_create_with_direction(&w.sc, false, nullptr);
  ASSERT_TRUE(a && b);
  // More than two packets' worth, so that a single write cannot take all of it.
  uint8_t data[3000];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = uint8_t(i);
  size_t n1 = 0, n2 = 0, n3 = 0;
  // The first write covers offsets 0 to 99. The second starts at 100, where the last frame of the
  // packet ends, so it extends that frame instead of adding one: a single record with end offset
  // 300.
  ASSERT_EQ(zqc_write_stream_frame_to_packet(&w.pw, a, ZQC_PTYPE_SHORT_HEADER, 0, data, 100,
                                             false, &n1), 0);
  ASSERT_EQ(zqc_write_stream_frame_to_packet(&w.pw, a, ZQC_PTYPE_SHORT_HEADER, 100, data + 100,
                                             200, true, &n2), 0);
  EXPECT_EQ(n1, 100u);
  EXPECT_EQ(n2, 200u);
  auto send = w.Send();
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0]->stream_frame_count, 1u);
  EXPECT_EQ(send[0]->stream_end_offset, 300u);
  auto frames = Frames(send[0]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type & 0x01, 1u);  // FIN on the extended frame
  // Another stream never joins a packet whose last frame is of a different
  // stream; a long write spills over into further packets.
  ASSERT_EQ(zqc_write_stream_frame_to_packet(&w.pw, b, ZQC_PTYPE_SHORT_HEADER, 0, data, 3000,
                                             false, &n3), 0);
  // One call fills at most one packet: of 3000 bytes it takes what 1200 leave after the headers.
  // The caller has to come back with the rest at offset n3.
  EXPECT_GT(n3, 1000u);
  EXPECT_LT(n3, 1200u);
  send = w.Send();
  ASSERT_EQ(send.size(), 2u);
  // Second bidirectional client stream, hence id 4. It got a new packet although the first still
  // had plenty of room.
  EXPECT_EQ(send[1]->stream_frames[0].stream_id, 4u);
  EXPECT_LE(send[1]->used_size, send[1]->buf_size);
}

TEST(ZqcPacketWriter, ZeroRttPacketsAreCounted) {
  Writer w;
  w.flags = 0;
  w.state = ZQC_CONN_STATE_C_INITIAL_SENT;
  zqc_stream_t* s = zqc_stream_create_with_direction(&w.sc, false, nullptr);
  uint8_t data[10] = {};
  size_t n = 0;
  // The packet type comes from the caller, so this works although the early-data hook still
  // answers false.
  ASSERT_EQ(zqc_write_stream_frame_to_packet(&w.pw, s, ZQC_PTYPE_0RTT, 0, data, 10, false, &n), 0);
  ASSERT_EQ(zqc_write_stream_frame_to_packet(&w.pw, s, ZQC_PTYPE_0RTT, 10, data, 10, false, &n), 0);
  EXPECT_EQ(w.sc.zero_rtt_count, 1u);  // the second write reused the packet
  uint64_t id = 0;
  // The counter follows packets and not frames. Two stream writes in one packet count once, and
  // the datagram opens a second packet, which makes 2.
  ASSERT_EQ(zqc_write_datagram_frame_to_packet(&w.pw, ZQC_PTYPE_0RTT, data, 5, &id, false, 0), 0);
  EXPECT_EQ(w.sc.zero_rtt_count, 2u);
  auto send = w.Send();
  ASSERT_EQ(send.size(), 2u);
  EXPECT_EQ(send[0]->pkt_type, ZQC_PTYPE_0RTT);
  // 0-RTT long header: type bits 01, version 1, both cids.
  EXPECT_EQ(send[0]->buf[0] & 0xf0, 0xd0);
  EXPECT_EQ(zqc_get_u32(send[0]->buf + 1), 1u);
}

TEST(ZqcPacketWriter, DatagramIdsAndQosMarks) {
  Writer w;
  uint8_t d[8] = {1};
  struct Case {
    uint32_t qos;
    // The exact set of QoS bits expected. Level 0 gets the same mark as level 2, and level 7 sets
    // two bits at once.
    uint32_t flags;
  } cases[] = {{0, ZQC_PO_DGRAM_QOS_C}, {2, ZQC_PO_DGRAM_QOS_C},
               {7, ZQC_PO_DGRAM_QOS_B | ZQC_PO_DGRAM_QOS_D}, {4, ZQC_PO_DGRAM_QOS_A}};
  uint64_t expect_id = 0;
  for (const auto& c : cases) {
    // Preset to a value that no row expects, so the check below fails if the writer leaves the id
    // untouched.
    uint64_t id = 99;
    ASSERT_EQ(zqc_write_datagram_frame_to_packet(&w.pw, ZQC_PTYPE_SHORT_HEADER, d, 8, &id, false,
                                                 c.qos), 0);
    EXPECT_EQ(id, expect_id++);
    zqc_packet_out_t* po = w.Send().back();
    EXPECT_EQ(po->dgram_id, id);
    EXPECT_EQ(po->flags & (ZQC_PO_DGRAM_QOS_A | ZQC_PO_DGRAM_QOS_B | ZQC_PO_DGRAM_QOS_C |
                           ZQC_PO_DGRAM_QOS_D), c.flags);
  }
  uint64_t given = 42;
  ASSERT_EQ(zqc_write_datagram_frame_to_packet(&w.pw, ZQC_PTYPE_SHORT_HEADER, d, 8, &given, true,
                                               0), 0);
  EXPECT_EQ(w.Send().back()->dgram_id, 42u);
  // The four rows used ids 0 to 3, so 4 is still the next one after the datagram with the given id
  // 42.
  EXPECT_EQ(w.next_dgram_id, 4u);  // a given id does not consume one
  auto frames = Frames(w.Send().back());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].dgram_len, 8u);
}

TEST(ZqcPacketWriter, NewConnectionIdRegistersOnlyWhatTheSetHolds) {
  Writer w;
  ASSERT_EQ(zqc_write_new_conn_id_frame_to_packet(&w.pw, 0), 0);
  ASSERT_EQ(w.registered.size(), 1u);
  // The new cid waits as unused until the peer sends to it. It has sequence number 1, following
  // the initial cid's 0.
  EXPECT_EQ(w.scids.unused_cnt, 1u);
  auto frames = Frames(w.High()[0]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, ZQC_FRAME_NEW_CONNECTION_ID);
  EXPECT_EQ(frames[0].cid.seq_num, 1u);
  EXPECT_EQ(std::vector<uint8_t>(frames[0].cid.cid_buf, frames[0].cid.cid_buf + 8),
            w.registered[0]);
  uint8_t token[16];
  // The reset token must be derivable from the cid and the key alone, so that an endpoint that has
  // lost its connection state can still produce it. The test computes it again and compares it
  // with the one in the frame.
  ASSERT_EQ(zqc_gen_reset_token(&frames[0].cid, token, 16, w.reset_key, sizeof(w.reset_key)), 0);
  EXPECT_EQ(memcmp(token, frames[0].cid.sr_token, 16), 0);

  // The engine refuses: the set forgets the cid again.
  w.register_result = -603;
  EXPECT_EQ(zqc_write_new_conn_id_frame_to_packet(&w.pw, 0), -603);
  // The hook's error comes back unchanged, and the set and the queue are as before. If the cid
  // stayed in the set, it would use up a place under the peer's limit without ever being
  // reachable.
  EXPECT_EQ(w.scids.unused_cnt, 1u);
  EXPECT_EQ(w.High().size(), 1u);

  // The peer's limit (4) is reached: nothing is registered.
  w.register_result = 0;
  // The set now holds one used and one unused cid. These two calls bring it to 4, and the third is
  // refused before the engine hook runs.
  ASSERT_EQ(zqc_write_new_conn_id_frame_to_packet(&w.pw, 0), 0);
  ASSERT_EQ(zqc_write_new_conn_id_frame_to_packet(&w.pw, 0), 0);
  size_t registered = w.registered.size();
  EXPECT_EQ(zqc_write_new_conn_id_frame_to_packet(&w.pw, 0), ZQC_ECID_LIMIT);
  EXPECT_EQ(w.registered.size(), registered);
}

TEST(ZqcPacketWriter, RetireCurrentDcidSwitchesToAnUnusedOne) {
  Writer w;
  // Without an unused cid the current one cannot be retired.
  EXPECT_EQ(zqc_write_retire_conn_id_frame_to_packet(&w.pw, 0), ZQC_ENO_UNUSED_CID);
  // The refusal comes before a packet is queued, so a failed call leaves no trace and can be
  // repeated once the peer has supplied another cid.
  EXPECT_EQ(w.Queued(), 0u);
  zqc_cid_t spare = Cid(0xd1, 8, 1);
  ASSERT_EQ(zqc_cid_set_insert_cid(&w.dcids, &spare, ZQC_CID_UNUSED, 8), 0);
  // Sequence number 0 is the current dcid. The switch to the spare must come before the header is
  // written, because RFC 9000 forbids a RETIRE_CONNECTION_ID frame that names the destination cid
  // of its own packet.
  ASSERT_EQ(zqc_write_retire_conn_id_frame_to_packet(&w.pw, 0), 0);
  EXPECT_EQ(w.dcid_changes, 1);
  EXPECT_TRUE(zqc_cid_is_equal(&w.dcids.current, &spare));
  // The hook gets the old cid, all 0xd0, so that the engine drops that entry and not the one for
  // the new dcid. In the set, the spare moves from unused to used and the old cid no longer counts
  // as either.
  ASSERT_EQ(w.retired.size(), 1u);
  EXPECT_EQ(w.retired[0], std::vector<uint8_t>(8, 0xd0));
  EXPECT_EQ(w.dcids.used_cnt, 1u);
  EXPECT_EQ(w.dcids.unused_cnt, 0u);
  auto frames = Frames(w.High()[0]);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].a, 0u);
  // The packet already carries the new dcid.
  EXPECT_EQ(memcmp(w.High()[0]->buf + 1, spare.cid_buf, 8), 0);
}

TEST(ZqcPacketWriter, ClientInitialCarriesTheToken) {
  Writer w;
  w.state = ZQC_CONN_STATE_C_INITIAL_SENT;
  w.flags = 0;
  w.token_len = 4;
  uint8_t hello[100];
  memset(hello, 0x16, sizeof(hello));
  size_t n = 0;
  ASSERT_EQ(zqc_write_crypto_frame_to_packet(&w.pw, ZQC_PTYPE_INIT, 0, hello, 100, &n), 0);
  EXPECT_EQ(n, 100u);
  auto send = w.Send();
  ASSERT_EQ(send.size(), 1u);
  const uint8_t* b = send[0]->buf;
  EXPECT_EQ(b[0] & 0xf0, 0xc0);
  // version, dcid, scid, token length 4 and the token.
  size_t pos = 1 + 4 + 1 + 8 + 1 + 8;
  // The sum above is 23: first byte, four version bytes, and for each cid a length byte and eight
  // bytes. The token length is a variable-length integer, and 4 takes a single byte.
  EXPECT_EQ(b[pos], 4);
  EXPECT_EQ(memcmp(b + pos + 1, w.token, 4), 0);
  // Further CRYPTO data joins the same Initial packet.
  ASSERT_EQ(zqc_write_crypto_frame_to_packet(&w.pw, ZQC_PTYPE_INIT, 100, hello, 50, &n), 0);
  EXPECT_EQ(w.Send().size(), 1u);
  // Unlike adjoining STREAM data, the second CRYPTO write is not merged: offsets 0 to 99 and 100
  // to 149 remain two frames in one packet.
  EXPECT_EQ(Frames(w.Send()[0]).size(), 2u);
}

struct AckFixture : Writer {
  // One packet number control per path, owned by the fixture. The entries in `paths` only point to
  // them, as they do to the flags and lists, so this object must not be copied either.
  zqc_pn_ctl_t* pn[3] = {zqc_pn_ctl_create(), zqc_pn_ctl_create(), zqc_pn_ctl_create()};
  uint32_t ack_flags[3] = {0, 0, 0};
  zqc_list_head_t path_lists[3];
  zqc_pw_path_t paths[3];
  AckFixture() {
    for (int i = 0; i < 3; ++i) {
      zqc_list_init(&path_lists[i]);
      paths[i].path_id = uint64_t(i);
      // Kept apart from path_id (path 1 has 11), so an ACK_MP frame that named its path by path_id
      // would be noticed.
      paths[i].scid_seq = uint64_t(10 + i);
      paths[i].pn_ctl = pn[i];
      paths[i].ack_flags = &ack_flags[i];
      paths[i].send_list = &path_lists[i];
    }
  }
  ~AckFixture() {
    for (auto* p : pn) zqc_pn_ctl_destroy(p);
  }
  // Plays the receive side: records the packet numbers and marks an ACK as due in both places the
  // placement reads. For path 2 and space 2, that is bit 5 of the path's flags (3 + 2) and bit 8
  // of the connection's (2 + 3 x 2). Placement clears both.
  void Need(int path, uint32_t pns, std::initializer_list<uint64_t> pkts) {
    for (uint64_t n : pkts) zqc_recv_record_add(&pn[path]->recv_record[pns], n);
    ack_flags[path] |= 1u << (ZQC_PATH_FLAG_SEND_ACK_BASE + pns);
    ack_needed |= 1ull << (pns + 3 * path);
  }
};

TEST(ZqcPacketWriter, AckRidesOnTheFirstQueuedPacketOfItsType) {
  AckFixture f;
  uint8_t d[10] = {};
  ASSERT_EQ(zqc_write_datagram_frame_to_packet(&f.pw, ZQC_PTYPE_SHORT_HEADER, d, 10, nullptr,
                                               false, 0), 0);
  // Packets 4 to 6 are missing, so the ACK needs two ranges, highest first: 7 alone, then 1 to 3.
  // The missing numbers also set HAS_GAP.
  f.Need(0, ZQC_PNS_APP_DATA, {1, 2, 3, 7});
  ASSERT_EQ(zqc_write_ack_or_mp_ack_to_packets(&f.pw, f.paths, 1), 0);
  auto send = f.Send();
  ASSERT_EQ(send.size(), 1u);
  // The ACK joined the waiting datagram packet, which stays in its place on the send list; no
  // packet was made for it.
  EXPECT_EQ(f.High().size(), 0u);
  EXPECT_TRUE(send[0]->frame_types & ZQC_FRAME_TYPE_ACK);
  EXPECT_EQ(send[0]->largest_ack, 7u);
  EXPECT_TRUE(send[0]->path_flags & ZQC_PATH_BIND_ACK);
  EXPECT_EQ(f.ack_flags[0], 0u);
  EXPECT_EQ(f.ack_needed, 0u);
  EXPECT_TRUE(f.flags & ZQC_CONN_FLAG_HAS_GAP);
  auto frames = Frames(send[0]);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].type, ZQC_FRAME_ACK);
  ASSERT_EQ(frames[1].ack.n_ranges, 2u);
  EXPECT_EQ(frames[1].ack.ranges[0].high, 7u);
  // Removing works because the ACK was appended after the packet's own frames; the datagram before
  // it is untouched.
  EXPECT_EQ(frames[1].ack.ranges[1].low, 1u);
  // Removing the ACK restores the packet's own frames.
  zqc_packet_out_remove_ack_frame(send[0]);
  EXPECT_EQ(Frames(send[0]).size(), 1u);
}

TEST(ZqcPacketWriter, AckOfAnotherSpaceGetsItsOwnPacket) {
  AckFixture f;
  f.state = ZQC_CONN_STATE_C_HANDSHAKE_RECVD;
  uint8_t d[10] = {};
  ASSERT_EQ(zqc_write_datagram_frame_to_packet(&f.pw, ZQC_PTYPE_SHORT_HEADER, d, 10, nullptr,
                                               false, 0), 0);
  // The queued packet is 1-RTT and cannot acknowledge Initial or Handshake packets, so each of
  // these spaces gets a new packet of its own type. Both sets of numbers have no holes, so HAS_GAP
  // stays clear.
  f.Need(0, ZQC_PNS_INIT, {0});
  f.Need(0, ZQC_PNS_HSK, {0, 1});
  ASSERT_EQ(zqc_write_ack_or_mp_ack_to_packets(&f.pw, f.paths, 1), 0);
  auto high = f.High();
  ASSERT_EQ(high.size(), 2u);
  EXPECT_EQ(high[0]->pkt_type, ZQC_PTYPE_INIT);
  EXPECT_EQ(high[1]->pkt_type, ZQC_PTYPE_HSK);
  EXPECT_EQ(Frames(high[1])[0].ack.ranges[0].high, 1u);
  EXPECT_FALSE(f.Send()[0]->frame_types & ZQC_FRAME_TYPE_ACK);
  EXPECT_FALSE(f.flags & ZQC_CONN_FLAG_HAS_GAP);
}

TEST(ZqcPacketWriter, MultipathAcksEachPathWithAckMp) {
  AckFixture f;
  f.pw.mp_in_use = true;
  f.pw.mp_version = 5;
  // Path 1 has a packet of its own queued; the others get new packets.
  zqc_packet_out_t* own = zqc_write_new_packet(&f.pw, ZQC_PTYPE_SHORT_HEADER);
  ASSERT_NE(own, nullptr);
  ASSERT_GT(zqc_gen_ping_frame(own), 0);
  // Generating the frame writes it behind used_size without counting it. The caller adds the
  // length, one byte for PING; otherwise the ACK would overwrite it.
  own->used_size += 1;
  own->path_id = 1;
  // A packet has a single list link, so it must leave the send list before it joins the path's
  // list.
  zqc_send_queue_remove_send(own);
  zqc_list_add_tail(&own->list, &f.path_lists[1]);
  // Packets for this path must be bound to it, so its ACK goes into the packet on its own list.
  f.paths[1].requires_binding = true;
  // Path p has received packet 5 + p, so each ACK can be matched to its path by number.
  for (int p = 0; p < 3; ++p) f.Need(p, ZQC_PNS_APP_DATA, {uint64_t(5 + p)});
  ASSERT_EQ(zqc_write_ack_or_mp_ack_to_packets(&f.pw, f.paths, 3), 0);
  EXPECT_TRUE(own->frame_types & ZQC_FRAME_TYPE_ACK_MP);
  auto high = f.High();
  ASSERT_EQ(high.size(), 2u);
  std::set<uint64_t> ack_paths;
  for (zqc_packet_out_t* po : {high[0], high[1], own}) {
    auto frames = Frames(po);
    ASSERT_FALSE(frames.empty());
    // The ACK is the last frame: in the path's own packet it follows the PING, and in the two new
    // packets it is the only frame expected.
    const zqc_frame_t& a = frames.back();
    EXPECT_EQ(a.type, ZQC_FRAME_ACK_MP_05);
    ack_paths.insert(a.ack.path_id);
    // path_id holds the path's scid sequence number, 10 + p. For path 2, 12 - 10 + 5 gives 7, the
    // number recorded for it; a mix-up between paths would break this.
    EXPECT_EQ(a.ack.ranges[0].high, a.ack.path_id - 10 + 5);
  }
  EXPECT_EQ(ack_paths, (std::set<uint64_t>{10, 11, 12}));
  EXPECT_EQ(f.ack_needed, 0u);
  zqc_list_del(&own->list);  // on the test's path list, which the queue does not free
  zqc_packet_out_destroy(own);
}

}  // namespace
