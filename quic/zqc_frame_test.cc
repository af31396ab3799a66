/*
 * Runs the frame encoders and decoders on plain buffers, with no connection involved. Encoders
 * write into a packet through PacketFixture, the bytes are compared with hand-written hex, and the
 * same bytes then go through In to the parser. Most encoders return a length and leave it to the
 * caller to move used_size, so frames follow one another just if that length is added. Parsers
 * move pos past a frame on success and leave it in place on failure. Segments the parser hands
 * out, and receive records built here, must be released by the test.
 */
#include "quic/zqc_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quic/zqc_test_util.h"

namespace {

// Owns one packet of 1200 bytes and destroys it with the fixture, so do not copy it: two copies
// would destroy the same packet.
struct PacketFixture {
  zqc_packet_out_t* po = zqc_packet_out_create(1200);
  ~PacketFixture() { zqc_packet_out_destroy(po); }
  // Runs an encoder and adds what it wrote.
  int Write(const std::function<int(zqc_packet_out_t*)>& enc) {
    int n = enc(po);
    // An error code is passed on without touching used_size, so a refused frame leaves the
    // packet's length as it was.
    if (n > 0) po->used_size += uint32_t(n);
    return n;
  }
  std::string Bytes() const { return ToHex(po->buf, po->used_size); }
};

// The result points into b and does not own the bytes, so b must outlive it and must not be
// resized meanwhile. The packet starts directly with a frame.
zqc_packet_in_t In(std::vector<uint8_t>& b, uint32_t pns = ZQC_PNS_APP_DATA) {
  zqc_packet_in_t pi;
  zqc_packet_in_init(&pi, b.data(), b.size(), nullptr, 0, 0);
  pi.pns = pns;
  return pi;
}

// The 6 is the multipath version that the v6 rows below depend on; the 3 is the ack delay
// exponent, also used in the ACK tests.
const zqc_frame_decode_ctx_t kCtx = {3, 1200, 6, nullptr};

// Every frame type: encoder output, then the generic decoder on the same bytes.
TEST(ZqcFrameCodec, GoldenBytesRoundTrip) {
  zqc_cid_t cid;
  zqc_cid_set(&cid, Hex("0102030405060708").data(), 8);
  cid.seq_num = 2;
  memset(cid.sr_token, 0xaa, 16);
  const uint8_t chal[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t data[3] = {0x61, 0x62, 0x63};
  size_t written = 0;
  struct Case {
    const char* name;
    // Returns the length for Write to add. zqc_gen_datagram_frame has already moved used_size when
    // it returns 0, so its row takes the 1 + 2 + 3 = 6 bytes back and returns 6 instead.
    std::function<int(zqc_packet_out_t*)> enc;
    // Hex text, with blanks allowed between fields. Varints show in it: 1000 becomes 43e8, 16384
    // no longer fits two bytes and becomes 80004000, and type 0xaf becomes 40af. The length in
    // STREAM and DATAGRAM takes two bytes even for 3, as 4003.
    const char* golden;
    // The bit expected in frame_types of the packet written and of the packet read.
    uint32_t bit;
    // Null where the bytes and the type bit are check enough.
    std::function<void(const zqc_frame_t&)> check;
  } cases[] = {
      {"PING", [](zqc_packet_out_t* p) { return zqc_gen_ping_frame(p); }, "01",
       ZQC_FRAME_TYPE_PING, nullptr},
      {"RESET_STREAM", [](zqc_packet_out_t* p) { return zqc_gen_reset_stream_frame(p, 4, 7, 1000); },
       "04040743e8", ZQC_FRAME_TYPE_RESET_STREAM,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 4u); EXPECT_EQ(f.b, 7u); EXPECT_EQ(f.c, 1000u); }},
      {"STOP_SENDING", [](zqc_packet_out_t* p) { return zqc_gen_stop_sending_frame(p, 8, 9); },
       "050809", ZQC_FRAME_TYPE_STOP_SENDING, [](const zqc_frame_t& f) { EXPECT_EQ(f.b, 9u); }},
      {"CRYPTO", [&](zqc_packet_out_t* p) { return zqc_gen_crypto_frame(p, 5, data, 3, &written); },
       "060503616263", ZQC_FRAME_TYPE_CRYPTO,
       [](const zqc_frame_t& f) { ASSERT_NE(f.seg, nullptr); EXPECT_EQ(f.seg->offset, 5u); EXPECT_EQ(f.seg->data_len, 3u); }},
      {"NEW_TOKEN", [&](zqc_packet_out_t* p) { return zqc_gen_new_token_frame(p, data, 3); },
       "0703616263", ZQC_FRAME_TYPE_NEW_TOKEN, [](const zqc_frame_t& f) { EXPECT_EQ(f.token_len, 3u); }},
      {"STREAM", [&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 4, 0x100, true, data, 3, &written); },
       "0f04410040 03616263", ZQC_FRAME_TYPE_STREAM,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 4u); EXPECT_EQ(f.seg->offset, 0x100u); EXPECT_TRUE(f.seg->fin); }},
      {"MAX_DATA", [](zqc_packet_out_t* p) { return zqc_gen_max_data_frame(p, 16384); }, "1080004000",
       ZQC_FRAME_TYPE_MAX_DATA, [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 16384u); }},
      {"MAX_STREAM_DATA", [](zqc_packet_out_t* p) { return zqc_gen_max_stream_data_frame(p, 1, 2); },
       "110102", ZQC_FRAME_TYPE_MAX_STREAM_DATA, nullptr},
      {"MAX_STREAMS bidi", [](zqc_packet_out_t* p) { return zqc_gen_max_streams_frame(p, 10, true); },
       "120a", ZQC_FRAME_TYPE_MAX_STREAMS, [](const zqc_frame_t& f) { EXPECT_TRUE(f.flag); }},
      {"MAX_STREAMS uni", [](zqc_packet_out_t* p) { return zqc_gen_max_streams_frame(p, 10, false); },
       "130a", ZQC_FRAME_TYPE_MAX_STREAMS, [](const zqc_frame_t& f) { EXPECT_FALSE(f.flag); }},
      {"DATA_BLOCKED", [](zqc_packet_out_t* p) { return zqc_gen_data_blocked_frame(p, 3); }, "1403",
       ZQC_FRAME_TYPE_DATA_BLOCKED, nullptr},
      {"STREAM_DATA_BLOCKED", [](zqc_packet_out_t* p) { return zqc_gen_stream_data_blocked_frame(p, 3, 4); },
       "150304", ZQC_FRAME_TYPE_STREAM_DATA_BLOCKED, nullptr},
      {"STREAMS_BLOCKED", [](zqc_packet_out_t* p) { return zqc_gen_streams_blocked_frame(p, 5, false); },
       "1705", ZQC_FRAME_TYPE_STREAMS_BLOCKED, [](const zqc_frame_t& f) { EXPECT_FALSE(f.flag); }},
      {"NEW_CONNECTION_ID", [&](zqc_packet_out_t* p) { return zqc_gen_new_conn_id_frame(p, &cid, 1); },
       "18020108 0102030405060708 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ZQC_FRAME_TYPE_NEW_CONNECTION_ID,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.cid.seq_num, 2u); EXPECT_EQ(f.a, 1u); EXPECT_EQ(f.cid.sr_token[0], 0xaa); }},
      {"RETIRE_CONNECTION_ID", [](zqc_packet_out_t* p) { return zqc_gen_retire_conn_id_frame(p, 3); },
       "1903", ZQC_FRAME_TYPE_RETIRE_CONNECTION_ID, nullptr},
      {"PATH_CHALLENGE", [&](zqc_packet_out_t* p) { return zqc_gen_path_challenge_frame(p, chal); },
       "1a0102030405060708", ZQC_FRAME_TYPE_PATH_CHALLENGE,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.data8[7], 8); }},
      {"PATH_RESPONSE", [&](zqc_packet_out_t* p) { return zqc_gen_path_response_frame(p, chal); },
       "1b0102030405060708", ZQC_FRAME_TYPE_PATH_RESPONSE, nullptr},
      {"CONNECTION_CLOSE", [](zqc_packet_out_t* p) { return zqc_gen_conn_close_frame(p, 0xa, false, 0x06); },
       "1c0a0600", ZQC_FRAME_TYPE_CONNECTION_CLOSE,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 0xau); EXPECT_FALSE(f.flag); }},
      {"CONNECTION_CLOSE app", [](zqc_packet_out_t* p) { return zqc_gen_conn_close_frame(p, 5, true, 0); },
       "1d0500", ZQC_FRAME_TYPE_CONNECTION_CLOSE, [](const zqc_frame_t& f) { EXPECT_TRUE(f.flag); }},
      {"HANDSHAKE_DONE", [](zqc_packet_out_t* p) { return zqc_gen_handshake_done_frame(p); }, "1e",
       ZQC_FRAME_TYPE_HANDSHAKE_DONE, nullptr},
      {"ACK_FREQUENCY", [](zqc_packet_out_t* p) { zqc_ack_frequency_t f{1, 9, 12500, 1}; return zqc_gen_ack_frequency_frame(p, &f); },
       "40af 01 09 70d4 01", ZQC_FRAME_TYPE_ACK_FREQUENCY,
       [](const zqc_frame_t& f) { EXPECT_EQ(f.ack_frequency.seq, 1u); EXPECT_EQ(f.ack_frequency.threshold, 9u);
                                  EXPECT_EQ(f.ack_frequency.max_ack_delay_us, 12500u); EXPECT_EQ(f.ack_frequency.reordering_threshold, 1u); }},
      {"IMMEDIATE_ACK", [](zqc_packet_out_t* p) { return zqc_gen_immediate_ack_frame(p); }, "1f",
       ZQC_FRAME_TYPE_IMMEDIATE_ACK, nullptr},
      {"DATAGRAM", [&](zqc_packet_out_t* p) { int r = zqc_gen_datagram_frame(p, data, 3); p->used_size -= r == 0 ? 6 : 0; return r == 0 ? 6 : r; },
       "31 4003 616263", ZQC_FRAME_TYPE_DATAGRAM, [](const zqc_frame_t& f) { EXPECT_EQ(f.dgram_len, 3u); }},
      {"PATH_ABANDON v6", [](zqc_packet_out_t* p) { return zqc_gen_path_abandon_frame(p, 6, 1, 2); },
       "95228c05 01 02 00", ZQC_FRAME_TYPE_PATH_ABANDON, [](const zqc_frame_t& f) { EXPECT_EQ(f.a, 1u); }},
      {"PATH_STANDBY v6", [](zqc_packet_out_t* p) { return zqc_gen_path_standby_frame(p, 6, 1, 9); },
       "95228c07 01 09", ZQC_FRAME_TYPE_PATH_STANDBY, [](const zqc_frame_t& f) { EXPECT_EQ(f.c, 1u); }},
      {"PATH_AVAILABLE v6", [](zqc_packet_out_t* p) { return zqc_gen_path_available_frame(p, 6, 1, 9); },
       "95228c08 01 09", ZQC_FRAME_TYPE_PATH_AVAILABLE, [](const zqc_frame_t& f) { EXPECT_EQ(f.c, 2u); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketFixture pf;
    ASSERT_GT(pf.Write(c.enc), 0);
    // Converting the golden text there and back removes its blanks and gives both sides the same
    // spelling.
    EXPECT_EQ(pf.Bytes(), ToHex(Hex(c.golden)));
    EXPECT_TRUE(pf.po->frame_types & c.bit);
    // Just the used bytes are copied, so a decoder that wants more than the frame holds meets the
    // end of the packet.
    std::vector<uint8_t> bytes(pf.po->buf, pf.po->buf + pf.po->used_size);
    zqc_packet_in_t pi = In(bytes);
    zqc_frame_t f;
    ASSERT_EQ(zqc_parse_frame(&pi, &kCtx, &f), 0);
    // The whole frame must be consumed, or the next frame would be read from the wrong place.
    EXPECT_EQ(pi.pos, pi.last);
    EXPECT_TRUE(pi.frame_types & c.bit);
    if (c.check) c.check(f);
    // A parsed CRYPTO or STREAM frame hands its segment to the caller. It is released after check,
    // which still reads it.
    zqc_stream_recv_segment_free(f.seg);
  }
}

TEST(ZqcFrameCodec, PaddingAndPmtudTarget) {
  PacketFixture pf;
  pf.Write(zqc_gen_ping_frame);
  // One byte is taken by the PING, so 1199 are filled. The padding encoder moves used_size itself,
  // which is why it is not called through Write.
  EXPECT_EQ(zqc_gen_padding_frame(pf.po, false), 1199);
  EXPECT_EQ(pf.po->used_size, 1200u);
  PacketFixture probe;
  uint8_t d[8] = {0};
  probe.Write([&](zqc_packet_out_t* p) { return zqc_gen_path_challenge_frame(p, d); });
  zqc_gen_padding_frame(probe.po, true);
  // With true the target lies 16 bytes beyond buf_size, here 1216, so used_size may exceed
  // buf_size for such a packet.
  EXPECT_EQ(probe.po->used_size, probe.po->buf_size + 16);
  std::vector<uint8_t> b = {0, 0, 0, 1};
  zqc_packet_in_t pi = In(b);
  ASSERT_EQ(zqc_parse_padding_frame(&pi), 0);
  // A run of zeros is read as one frame and stops in front of the first other byte.
  EXPECT_EQ(pi.pos, b.data() + 3);
}

// Both ends of a range are included, so {7, 10} adds 7, 8, 9 and 10. The caller must destroy the
// record.
zqc_recv_record_t Record(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  zqc_recv_record_t rr;
  zqc_recv_record_init(&rr);
  for (auto& r : ranges)
    for (uint64_t n = r.first; n <= r.second; ++n) zqc_recv_record_add(&rr, n);
  return rr;
}

TEST(ZqcFrameCodec, AckGoldenAndRoundTrip) {
  zqc_recv_record_t rr = Record({{1, 3}, {7, 10}});
  PacketFixture pf;
  int has_gap = 0;
  uint64_t largest = 0;
  // The time now is 200 microseconds after the largest packet arrived. With exponent 3 the wire
  // carries 200 >> 3 = 25, and the parser shifts it back to 200.
  int n = zqc_gen_ack_frame(pf.po, 1000 + (25 << 3), 3, &rr, 1000, &has_gap, &largest, nullptr);
  ASSERT_GT(n, 0);
  pf.po->used_size += uint32_t(n);
  // largest 10, delay 25, 1 extra range, first range 3, gap 2, length 2.
  EXPECT_EQ(pf.Bytes(), "020a1901030202");
  EXPECT_EQ(has_gap, 1);
  EXPECT_EQ(largest, 10u);
  std::vector<uint8_t> b(pf.po->buf, pf.po->buf + pf.po->used_size);
  zqc_packet_in_t pi = In(b);
  zqc_ack_info_t info;
  ASSERT_EQ(zqc_parse_ack_frame(&pi, 3, &info, nullptr), 0);
  ASSERT_EQ(info.n_ranges, 2u);
  EXPECT_EQ(info.ranges[0].low, 7u);
  // The second range is rebuilt from the first: 7 - gap 2 - 2 = 3 for the high end, then 3 -
  // length 2 = 1 for the low end.
  EXPECT_EQ(info.ranges[1].high, 3u);
  EXPECT_EQ(info.ranges[1].low, 1u);
  EXPECT_EQ(info.ack_delay, 200u);
  zqc_recv_record_destroy(&rr);

  zqc_recv_record_t empty;
  zqc_recv_record_init(&empty);
  // A record without packets cannot form an ACK, as there is no largest number to report, so the
  // encoder gives an error code.
  EXPECT_EQ(zqc_gen_ack_frame(pf.po, 0, 3, &empty, 0, &has_gap, &largest, nullptr),
            ZQC_EEMPTY_RECORD);
}

TEST(ZqcFrameCodec, AckLimitsSixtyFourRanges) {
  // 65 disjoint ranges: the record keeps 64, the frame carries 64 (count 63).
  zqc_recv_record_t rr;
  zqc_recv_record_init(&rr);
  // Steps of two leave a hole after each number, so no two ranges merge. The numbers run from 1000
  // to 1128, and the range given up is not the newest.
  for (uint64_t i = 0; i < 65; ++i) zqc_recv_record_add(&rr, 1000 + 2 * i);
  EXPECT_EQ(rr.range_cnt, 64u);
  zqc_packet_out_t* po = zqc_packet_out_create(1200);
  int has_gap = 0;
  uint64_t largest = 0;
  int n = zqc_gen_ack_frame(po, 0, 3, &rr, 0, &has_gap, &largest, nullptr);
  ASSERT_GT(n, 0);
  // Index 4 comes from one type byte, two bytes for 1128 and one for the delay. The count 63 is
  // the largest value that still fits a one-byte varint.
  EXPECT_EQ(po->buf[4], 63);  // range count byte after type, largest 1128, delay
  EXPECT_EQ(has_gap, 1);
  // Received: 70 ranges keep 64, consume the whole frame and the next one.
  // Type 0x03 (with ECN counts), largest 200, delay 0, 69 more ranges.
  std::vector<uint8_t> b = {0x03, 0x40, 0xc8, 0x00, 0x40, 69, 0x00};
  // A pair of gap 0 and length 0 puts a single packet two below the previous one. The 70th range
  // is at 200 - 69 * 2 = 62, so the numbers stay above zero.
  for (int i = 0; i < 69; ++i) { b.push_back(0); b.push_back(0); }
  b.push_back(1); b.push_back(2); b.push_back(3);  // ECN counts
  b.push_back(0x01);                                // next frame: PING
  zqc_packet_in_t pi = In(b);
  zqc_ack_info_t info;
  ASSERT_EQ(zqc_parse_ack_frame(&pi, 3, &info, nullptr), 0);
  EXPECT_EQ(info.n_ranges, 64u);
  // Range i ends at 200 - 2 * i, so the last one kept is 74. The six after it are read but not
  // stored.
  EXPECT_EQ(info.ranges[63].high, 200u - 63 * 2);
  // Had parsing stopped after 64 ranges, the leftover range bytes would be taken for frames.
  // Exactly the PING must remain.
  ASSERT_EQ(pi.last - pi.pos, 1);
  EXPECT_EQ(zqc_parse_ping_frame(&pi), 0);
  zqc_packet_out_destroy(po);
  zqc_recv_record_destroy(&rr);
}

TEST(ZqcFrameCodec, StreamFrameExtensionAndEdges) {
  PacketFixture pf;
  const uint8_t a[4] = {1, 2, 3, 4};
  size_t w = 0;
  pf.Write([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 0, 0, false, a, 4, &w); });
  pf.Write([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 0, 4, true, a, 4, &w); });
  // The second write continues the first on the same stream, so it is merged into it: one header,
  // length 8, and the type byte gains the FIN bit.
  EXPECT_EQ(pf.po->stream_frame_count, 1u);
  EXPECT_EQ(pf.Bytes(), "0b00" "4008" "0102030401020304");
  // A fourth frame in a packet is refused.
  PacketFixture three;
  // Different stream ids keep the frames from being merged, so three separate ones are counted.
  for (uint64_t s = 0; s < 3; ++s)
    three.Write([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, s * 4, 0, false, a, 1, &w); });
  EXPECT_EQ(three.Write([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 12, 0, false, a, 1, &w); }),
            ZQC_ESTREAM_FRAMES);
  // FIN without data and room for the header only: no length field.
  PacketFixture tight;
  // Lowers the limit to exactly a type byte and a one-byte stream id.
  tight.po->buf_size = 2;
  ASSERT_EQ(tight.Write([&](zqc_packet_out_t* p) { return zqc_gen_stream_frame(p, 4, 0, true, nullptr, 0, &w); }), 2);
  // Type 09 has the FIN bit but not the length bit, so the frame reaches to the end of the packet.
  EXPECT_EQ(tight.Bytes(), "0904");
  // Offset + length beyond 2^62 - 1 is refused by the decoder.
  std::vector<uint8_t> b = Hex("0e 04 ffffffffffffffff 01 00");
  // The offset is 2^62 - 1 already, so a single data byte takes the end to 2^62.
  zqc_packet_in_t pi = In(b);
  uint64_t sid;
  zqc_stream_recv_segment_t* seg = nullptr;
  EXPECT_EQ(zqc_parse_stream_frame(&pi, &sid, &seg), ZQC_EILLEGAL);
  EXPECT_EQ(pi.pos, b.data());
}

TEST(ZqcFrameCodec, BadInputsWithTheirCodes) {
  // Each row is one malformed frame with the exact code its parser must give.
  struct Case {
    const char* what;
    // The ACK rows fail by arithmetic: 5 - 6 is below 0; a low end of 4 less gap 5 and 2 is below
    // 0; in the third, 10 - 1 = 9, then 9 - 0 - 2 = 7, and a length of 9 goes below 0.
    const char* hex;
    int code;
  } cases[] = {
      {"ACK first range below 0", "02 05 00 00 06", ZQC_EILLEGAL},
      {"ACK gap below 0", "02 05 00 01 01 05 00", ZQC_EILLEGAL},
      {"ACK range length below 0", "02 0a 00 01 01 00 09", ZQC_EILLEGAL},
      {"ACK truncated", "02 0a 00 01", ZQC_EVINTREAD},
      {"CRYPTO length beyond", "06 00 05 6162", ZQC_ELENGTH},
      {"NEW_TOKEN empty", "07 00", ZQC_EILLEGAL},
      {"NEW_TOKEN beyond", "07 05 61", ZQC_ELENGTH},
      {"STREAM length beyond", "0a 00 05 61", ZQC_ELENGTH},
      {"NEW_CONNECTION_ID length 0", "18 01 00 00 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ZQC_EILLEGAL},
      {"NEW_CONNECTION_ID length 21", "18 01 00 15", ZQC_EILLEGAL},
      {"NEW_CONNECTION_ID token cut", "18 01 00 01 aa bbbb", ZQC_EILLEGAL},
      {"NEW_CONNECTION_ID retire above seq", "18 01 02 01 aa aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ZQC_EILLEGAL},
      {"PATH_CHALLENGE short", "1a 01020304", ZQC_EVINTREAD},
      {"CONNECTION_CLOSE reason beyond", "1c 0a 00 05 61", ZQC_ELENGTH},
      {"DATAGRAM above local max", "30 " "00", ZQC_EILLEGAL},
      {"unknown type", "21", ZQC_EILLEGAL},
      {"ACK_MP draft 04 type in version 6", "80baba00 00 01 00 00 00", ZQC_EILLEGAL},
  };
  // A copy, because one row needs a different datagram limit.
  zqc_frame_decode_ctx_t ctx = kCtx;
  for (const auto& c : cases) {
    std::vector<uint8_t> b = Hex(c.hex);
    zqc_packet_in_t pi = In(b);
    zqc_frame_t f;
    // Rows starting with DATAGRAM get a limit of 1. Their frame is a type byte plus one data byte,
    // so it is over the limit when the type is counted in. Other rows get 1200 back.
    ctx.local_max_datagram_frame_size = std::string(c.what).rfind("DATAGRAM", 0) == 0 ? 1 : 1200;
    EXPECT_EQ(zqc_parse_frame(&pi, &ctx, &f), c.code) << c.what;
    // After a failure pos still stands at the type byte, even where several fields had been read.
    EXPECT_EQ(pi.pos, b.data()) << c.what;
    // Runs after failed parses too, so the parser must leave seg in a state that can be freed on
    // its error paths as well.
    zqc_stream_recv_segment_free(f.seg);
  }
}

TEST(ZqcFrameCodec, MultipathVersions) {
  zqc_recv_record_t rr = Record({{5, 5}});
  PacketFixture pf;
  int gap;
  uint64_t largest;
  // Version 3 is refused before anything counts as written, so the next frame still starts at the
  // beginning of the packet.
  EXPECT_EQ(zqc_gen_ack_mp_frame(pf.po, 3, 0, 0, 3, &rr, 0, &gap, &largest, nullptr), ZQC_EMP_VERSION);
  int n = zqc_gen_ack_mp_frame(pf.po, 4, 1, 0, 3, &rr, 0, &gap, &largest, nullptr);
  ASSERT_GT(n, 0);
  pf.po->used_size += uint32_t(n);
  // The type takes four bytes, followed by path 1, largest 5, delay 0, no further ranges and first
  // range 0.
  EXPECT_EQ(pf.Bytes(), ToHex(Hex("80baba00 01 05 00 00 00")));
  // The status frame and the standby frame exclude each other by version: 6 has no status frame,
  // and 5 has no standby frame.
  EXPECT_EQ(zqc_gen_path_status_frame(pf.po, 6, 0, 0, 1), ZQC_EMP_VERSION);
  EXPECT_EQ(zqc_gen_path_standby_frame(pf.po, 5, 0, 0), ZQC_EMP_VERSION);
  EXPECT_GT(zqc_gen_path_status_frame(pf.po, 4, 0, 0, 1), 0);
  EXPECT_TRUE(zqc_mp_frame_allowed(ZQC_FRAME_PATH_STATUS_05, 5));
  EXPECT_FALSE(zqc_mp_frame_allowed(ZQC_FRAME_PATH_STATUS_05, 6));
  // Being a draft 05 type does not settle it: the ACK_MP type is still allowed in version 6, the
  // status type is not.
  EXPECT_TRUE(zqc_mp_frame_allowed(ZQC_FRAME_ACK_MP_05, 6));
  zqc_recv_record_destroy(&rr);
}

TEST(ZqcFrameCodec, TypeText) {
  // The text holds no name for PATH_STANDBY, so that bit adds nothing. A name is followed by a
  // blank, the last one included.
  EXPECT_STREQ(zqc_frame_type_2_str(ZQC_FRAME_TYPE_PATH_STANDBY | ZQC_FRAME_TYPE_PING), "PING ");
  EXPECT_STREQ(zqc_frame_type_2_str(ZQC_FRAME_TYPE_ACK | ZQC_FRAME_TYPE_STREAM), "ACK STREAM ");
  // Even with every bit set, the text has to stay below 128 characters.
  EXPECT_LT(strlen(zqc_frame_type_2_str(0xffffffff)), 128u);
}

}  // namespace
