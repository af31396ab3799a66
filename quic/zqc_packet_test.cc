/*
 * Checks packet header parsing and writing, Retry and Version Negotiation on bytes held in memory,
 * then the receive record, the ACK decision, the pacer, the priority queue and the string hash.
 * Header tests build a ConnFixture, point a zqc_packet_in_t at a byte vector and call a parser,
 * then read results from both the packet and the connection view. The packet record keeps pointers
 * into the vector, so the vector has to outlive it. Times are plain numbers passed in by the
 * tests, so the expected deadlines and waits are exact.
 */
#include "quic/zqc_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/zqc_config.h"
#include "quic/zqc_crypto.h"
#include "quic/zqc_pacing.h"
#include "quic/zqc_recv_record.h"
#include "quic/zqc_test_util.h"

namespace {

// A client or server connection view with its cid sets.
struct ConnFixture {
  // The view points back into this object (cid sets, version list, user_data), so a fixture has to
  // stay where it was built; a copy would still refer to the first one's members.
  zqc_packet_conn_t c;
  zqc_cid_set_t scids, dcids;
  uint32_t versions[2] = {ZQC_VERSION_V1, ZQC_VERSION_DRAFT29};
  // Counts on_retry calls. A skipped Retry also makes the parser return 0, so this counter is what
  // tells an accepted one from an ignored one.
  int retries = 0;
  explicit ConnFixture(bool server) {
    // Has to come before the assignments below. It also leaves dcid_check and path_of_dcid null,
    // so short headers are compared with the current scid and land on path 0.
    memset(&c, 0, sizeof(c));
    zqc_cid_set_init(&scids);
    zqc_cid_set_init(&dcids);
    c.is_server = server;
    c.state = server ? ZQC_CONN_STATE_S_INIT : ZQC_CONN_STATE_C_INITIAL_SENT;
    c.version_index = ZQC_VERSION_INDEX_V1;
    c.scid_set = &scids;
    c.dcid_set = &dcids;
    c.support_versions = versions;
    // A client offers only v1 while a server also takes draft-29. The negotiation test widens the
    // client's list where it needs a second choice.
    c.support_version_count = server ? 2 : 1;
    // This cid goes into the Retry integrity tag. It must equal the original dcid of the RFC 9001
    // sample, or the client would reject the sample Retry used below.
    zqc_cid_set(&c.original_dcid, Hex("8394c8f03e515708").data(), 8);
    c.user_data = this;
    c.on_retry = [](void* ud, const zqc_cid_t*) {
      ++static_cast<ConnFixture*>(ud)->retries;
      return 0;
    };
  }
  ~ConnFixture() {
    zqc_cid_set_clear(&scids);
    zqc_cid_set_clear(&dcids);
  }
};

// Builds an unprotected v1 Initial of exactly `total` bytes, zero-filled after the Length field.
// `total` must cover the header, the token and the two Length bytes, as the subtraction below is
// unsigned and would wrap.
std::vector<uint8_t> InitialDatagram(size_t total, const char* token_hex = "") {
  auto tok = Hex(token_hex);
  std::vector<uint8_t> b = Hex("c3 00000001 08 8394c8f03e515708 08 f067a5502a4262b5");
  uint8_t t[8];
  b.insert(b.end(), t, zqc_vint_encode(t, tok.size()));
  b.insert(b.end(), tok.begin(), tok.end());
  size_t len = total - b.size() - 2;
  // 0x40 marks a two-byte varint, which holds up to 16383. For 1200 bytes without a token, 24
  // bytes come before this field, so len is 1200 - 24 - 2 = 1174 (0x496), written as 44 96.
  b.push_back(uint8_t(0x40 | (len >> 8)));
  b.push_back(uint8_t(len & 0xff));
  b.resize(total, 0);
  return b;
}

// Tries both sides of the 1200-byte minimum for a server's first Initial; one byte less is a
// protocol violation that is also recorded on the connection.
TEST(ZqcPacketHeader, ServerInitialSizeRule) {
  for (size_t size : {1199u, 1200u}) {
    ConnFixture f(true);
    auto d = InitialDatagram(size);
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    int r = zqc_packet_parse_long_header(&f.c, &pi);
    if (size == 1199) {
      EXPECT_EQ(r, ZQC_EPACKET);
      EXPECT_EQ(f.c.err_code, ZQC_TRA_PROTOCOL_VIOLATION);
      EXPECT_STREQ(f.c.err_msg, "local error");
    } else {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(pi.pkt_type, uint32_t(ZQC_PTYPE_INIT));
      EXPECT_TRUE(f.c.flags & ZQC_CONN_FLAG_INIT_RECVD);
      // 1 first byte + 4 version + 1 + 8 dcid + 1 + 8 scid + 1 token length + 2 Length = 26, which
      // is where the packet number starts.
      EXPECT_EQ(pi.header_len, 26u);
      EXPECT_EQ(pi.last, d.data() + d.size());
    }
  }
}

TEST(ZqcPacketHeader, InitialTokenLimit) {
  // These are hex digits, two to a byte, so the tokens are 256 and 257 bytes long: exactly
  // ZQC_MAX_TOKEN_LEN and one more.
  std::string t256(512, 'a'), t257(514, 'a');
  {
    ConnFixture f(true);
    auto d = InitialDatagram(1300, t256.c_str());
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    ASSERT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);
    EXPECT_EQ(f.c.token_len, 256u);
  }
  {
    ConnFixture f(true);
    auto d = InitialDatagram(1300, t257.c_str());
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    EXPECT_EQ(zqc_packet_parse_long_header(&f.c, &pi), ZQC_EPACKET);
  }
}

TEST(ZqcPacketHeader, MalformedLongHeaders) {
  // Bytes are laid out as first byte, version, dcid length, scid length, token length, Length. In
  // the dcid case 0x15 is 21, one above the 20 bytes that QUIC v1 allows. In the last case 44 00
  // decodes to 1024 while a single byte follows.
  struct Case {
    const char* what;
    const char* hex;
    int code;
  } cases[] = {
      {"too short", "c0 00000001 00", ZQC_EPACKET},
      {"fixed bit clear", "80 00000001 00 00 00 00", ZQC_EPACKET},
      {"dcid 21", "c0 00000001 15 00", ZQC_EPACKET},
      {"unsupported version", "c0 0000abcd 00 00 00 00", ZQC_EVERSION},
      {"length past the end", "c0 00000001 00 00 00 44 00 00", ZQC_EPACKET},
  };
  for (const auto& c : cases) {
    ConnFixture f(true);
    // These datagrams are far shorter than 1200 bytes, so the connection is presented as one that
    // already has its first Initial, unlike the fresh one in the size test.
    f.c.flags |= ZQC_CONN_FLAG_INIT_RECVD;
    auto d = Hex(c.hex);
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    EXPECT_EQ(zqc_packet_parse_long_header(&f.c, &pi), c.code) << c.what;
  }
}

TEST(ZqcPacketHeader, WriteAndParseBack) {
  zqc_packet_out_t* po = zqc_packet_out_create(1200);
  po->pkt_type = ZQC_PTYPE_HSK;
  po->pkt_num = 7;
  auto dcid = Hex("0102030405060708");
  auto scid = Hex("a1a2a3a4");
  int n = zqc_gen_long_packet_header(po, dcid.data(), 8, scid.data(), 4, nullptr, 0,
                                     ZQC_VERSION_INDEX_V1, ZQC_PN_LEN_CODE_4);
  ASSERT_EQ(n, int(zqc_long_packet_header_size(8, 4, 0, 3, ZQC_PTYPE_HSK)));
  // The writer returns the header length, packet number included, but leaves used_size alone, so
  // the caller has to advance it before appending payload.
  po->used_size += uint32_t(n);
  memset(po->buf + po->used_size, 1, 30);
  po->used_size += 30;
  // Has to run after the payload is in place, since the Length field is worked out from used_size.
  // Here it covers the 4-byte packet number and 30 payload bytes: 34, or 40 22 as a two-byte
  // varint.
  zqc_long_packet_update_length(po);
  // The first byte 0xe3 is 0xc0 for a long header with the fixed bit, 0x20 for type 2 (Handshake)
  // and 0x03 for a four-byte packet number.
  EXPECT_EQ(ToHex(po->buf, n), "e3000000010801020304050607080" "4a1a2a3a4" "402200000007");
  ConnFixture f(false);
  zqc_packet_in_t pi;
  zqc_packet_in_init(&pi, po->buf, po->used_size, nullptr, 0, 0);
  ASSERT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);
  EXPECT_EQ(pi.pkt_type, uint32_t(ZQC_PTYPE_HSK));
  EXPECT_EQ(pi.payload_len, 34u);
  EXPECT_EQ(pi.last, po->buf + po->used_size);
  EXPECT_TRUE(f.c.server_pkt_processed);

  // Short header with key phase and the reinjection mark.
  zqc_packet_out_reset(po, 1200);
  // 13 is 1 first byte + 8 dcid + 4 packet number. A short header carries no Length field, so
  // nothing has to be patched once the payload is known.
  ASSERT_EQ(zqc_gen_short_packet_header(po, dcid.data(), 8, 3, 0x01020304, 1), 13);
  EXPECT_EQ(ToHex(po->buf, 13), "6701020304050607080102030" "4");
  po->used_size = 13;
  // Only bit 0x04 changes, taking 0x67 to 0x63; the packet number length in the low two bits must
  // survive.
  zqc_short_packet_update_key_phase(po, 0);
  EXPECT_EQ(po->buf[0], 0x63);
  po->flags |= ZQC_PO_REINJECTED_REPLICA;
  // The replica flag on the packet becomes bit 0x10 of the first byte, one of the two reserved
  // bits: 0x63 becomes 0x73. These bits are covered by header protection, so they have to be set
  // before it is applied.
  zqc_packet_update_reserved_bits(po);
  EXPECT_EQ(po->buf[0], 0x73);
  // Header writers refuse bad versions and short scids.
  zqc_packet_out_reset(po, 1200);
  // The reset cleared the type along with the other fields, and the long header writer needs it
  // set.
  po->pkt_type = ZQC_PTYPE_INIT;
  EXPECT_EQ(zqc_gen_long_packet_header(po, dcid.data(), 8, scid.data(), 4, nullptr, 0, 3, 3),
            ZQC_EILLEGAL);
  EXPECT_EQ(zqc_gen_long_packet_header(po, dcid.data(), 8, scid.data(), 2, nullptr, 0, 1, 3),
            ZQC_EPACKET);
  zqc_packet_out_destroy(po);
}

TEST(ZqcPacketHeader, ShortHeaderChecks) {
  ConnFixture f(false);
  // A short header does not carry its dcid length, so the parser relies on our own cid. With
  // dcid_check null, that is the current scid set here.
  zqc_cid_set(&f.scids.current, Hex("0102030405060708").data(), 8);
  auto good = Hex("41 0102030405060708 00112233");
  zqc_packet_in_t pi;
  zqc_packet_in_init(&pi, good.data(), good.size(), nullptr, 0, 0);
  ASSERT_EQ(zqc_packet_parse_short_header(&f.c, &pi), 0);
  EXPECT_EQ(pi.header_len, 9u);
  EXPECT_EQ(pi.payload_len, 4u);
  auto wrong = Hex("41 0102030405060709 00112233");
  zqc_packet_in_init(&pi, wrong.data(), wrong.size(), nullptr, 0, 0);
  EXPECT_EQ(zqc_packet_parse_short_header(&f.c, &pi), ZQC_EPACKET);
  auto nofixed = Hex("01 0102030405060708 00");
  zqc_packet_in_init(&pi, nofixed.data(), nofixed.size(), nullptr, 0, 0);
  EXPECT_EQ(zqc_packet_parse_short_header(&f.c, &pi), ZQC_EPACKET);
  // Five bytes hold the first byte and only four of the eight dcid bytes, so the parser must stop
  // before comparing the cid.
  zqc_packet_in_init(&pi, good.data(), 5, nullptr, 0, 0);
  EXPECT_EQ(zqc_packet_parse_short_header(&f.c, &pi), ZQC_EPACKET);
}

TEST(ZqcRetry, BuildMatchesRfcAndVerifies) {
  zqc_cid_t dcid, scid, odcid;
  zqc_cid_set(&dcid, nullptr, 0);
  zqc_cid_set(&scid, Hex("f067a5502a4262b5").data(), 8);
  zqc_cid_set(&odcid, Hex("8394c8f03e515708").data(), 8);
  auto token = Hex("746f6b656e");
  uint8_t out[1464];
  int n = zqc_gen_retry_packet(out, sizeof(out), &dcid, &scid, &odcid, token.data(), token.size(),
                               ZQC_VERSION_INDEX_V1);
  ASSERT_GT(n, 0);
  // RFC 9001 A.4 (its first byte carries unused bits 0xf; ours are 0).
  auto rfc = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  ASSERT_EQ(size_t(n), rfc.size());
  // Compares the 19 bytes between the first byte and the 16-byte tag. The tag is computed over the
  // first byte too, so differing unused bits give a different tag and it cannot be compared with
  // the sample's.
  EXPECT_EQ(ToHex(out + 1, n - 17), ToHex(rfc.data() + 1, rfc.size() - 17));

  // The client accepts the RFC packet and stores its token.
  ConnFixture f(false);
  zqc_packet_in_t pi;
  zqc_packet_in_init(&pi, rfc.data(), rfc.size(), nullptr, 0, 0);
  ASSERT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);
  EXPECT_EQ(f.retries, 1);
  EXPECT_EQ(f.c.token_len, 5u);
  EXPECT_TRUE(f.c.flags & ZQC_CONN_FLAG_RETRY_RECVD);
  // A second Retry is skipped.
  zqc_packet_in_init(&pi, rfc.data(), rfc.size(), nullptr, 0, 0);
  ASSERT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);
  EXPECT_EQ(f.retries, 1);

  // A tampered tag is skipped and stores nothing.
  ConnFixture g(false);
  auto bad = rfc;
  // One flipped bit in the tag is enough. The parser still returns 0, so a forged Retry is dropped
  // without ending the connection.
  bad.back() ^= 1;
  zqc_packet_in_init(&pi, bad.data(), bad.size(), nullptr, 0, 0);
  ASSERT_EQ(zqc_packet_parse_long_header(&g.c, &pi), 0);
  EXPECT_EQ(g.retries, 0);
  EXPECT_EQ(g.c.token_len, 0u);
  EXPECT_FALSE(g.c.flags & ZQC_CONN_FLAG_RETRY_RECVD);
  // A server refuses a Retry.
  ConnFixture s(true);
  zqc_packet_in_init(&pi, rfc.data(), rfc.size(), nullptr, 0, 0);
  EXPECT_EQ(zqc_packet_parse_long_header(&s.c, &pi), ZQC_EILLEGAL);
}

// Builds a Version Negotiation packet: version 0, two 8-byte cids, then the offered versions as
// four bytes apiece up to the end of the datagram.
std::vector<uint8_t> Vn(const char* versions) {
  auto b = Hex("80 00000000 08 a1a2a3a4a5a6a7a8 08 8394c8f03e515708");
  auto v = Hex(versions);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

TEST(ZqcVersionNegotiation, Rules) {
  uint32_t both[2] = {ZQC_VERSION_V1, ZQC_VERSION_DRAFT29};
  {
    ConnFixture f(false);
    // Neither the zero entry nor the reserved 0x0a0a0a0a pattern is a version the client supports,
    // so nothing is left to pick.
    auto d = Vn("00000000 0a0a0a0a 0a0a0a0a");
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    EXPECT_EQ(zqc_packet_parse_long_header(&f.c, &pi), ZQC_ENEGOTIATE);
  }
  {
    ConnFixture f(false);
    auto d = Vn("0a0a0a0a 00000001");
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    EXPECT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);  // lists our version: ignored
    EXPECT_FALSE(f.c.vn_succeeded);
  }
  {
    ConnFixture f(false);
    f.c.version_index = ZQC_VERSION_INDEX_DRAFT29;
    f.c.support_versions = both;
    f.c.support_version_count = 2;
    // The list lacks the draft-29 version in use, so the client has to switch: it passes over the
    // unknown entry and takes v1, the one that is also in its own list.
    auto d = Vn("0a0a0a0a 00000001");
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    ASSERT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);
    EXPECT_TRUE(f.c.vn_succeeded);
    EXPECT_EQ(f.c.version_index, uint32_t(ZQC_VERSION_INDEX_V1));
    // A second one is skipped.
    auto d2 = Vn("ff00001d");
    zqc_packet_in_init(&pi, d2.data(), d2.size(), nullptr, 0, 0);
    ASSERT_EQ(zqc_packet_parse_long_header(&f.c, &pi), 0);
    EXPECT_EQ(f.c.version_index, uint32_t(ZQC_VERSION_INDEX_V1));
  }
  {
    ConnFixture f(false);
    f.c.state = ZQC_CONN_STATE_ESTABED;
    auto d = Vn("00000001");
    zqc_packet_in_t pi;
    zqc_packet_in_init(&pi, d.data(), d.size(), nullptr, 0, 0);
    EXPECT_EQ(zqc_packet_parse_long_header(&f.c, &pi), ZQC_ESTATE);
  }
  // Server side: a Version Negotiation packet echoes the cids.
  zqc_cid_t a, b;
  zqc_cid_set(&a, Hex("aa").data(), 1);
  zqc_cid_set(&b, Hex("bbcc").data(), 2);
  uint8_t out[64];
  int n = zqc_gen_version_negotiation_packet(out, sizeof(out), &a, &b, both, 2, 0x15);
  // 0x95 is the long header bit 0x80 combined with the caller's 0x15. The versions follow the cids
  // in the order given.
  EXPECT_EQ(ToHex(out, size_t(n)), "9500000000" "01aa" "02bbcc" "00000001ff00001d");
}

TEST(ZqcRecvRecord, AddMergeDuplicateLimits) {
  zqc_recv_record_t rr;
  zqc_recv_record_init(&rr);
  EXPECT_EQ(zqc_recv_record_add(&rr, 5), 0);
  EXPECT_EQ(zqc_recv_record_add(&rr, 7), 0);
  // 6 closes the gap between 5 and 7, so the two ranges must collapse into one, 5 to 7.
  EXPECT_EQ(zqc_recv_record_add(&rr, 6), 0);
  EXPECT_EQ(rr.range_cnt, 1u);
  EXPECT_EQ(zqc_recv_record_add(&rr, 6), 1);
  EXPECT_EQ(zqc_recv_record_range(&rr, 0)->low, 5u);
  EXPECT_EQ(zqc_recv_record_range(&rr, 0)->high, 7u);
  zqc_recv_record_destroy(&rr);

  // Even steps leave a gap after each number, so nothing merges and the record fills to 64 ranges,
  // 100 to 226. Range 0 is the highest and range 63 the lowest. The record is used again straight
  // after destroy, without another init.
  for (uint64_t i = 0; i < 64; ++i) zqc_recv_record_add(&rr, 100 + 2 * i);
  EXPECT_EQ(rr.range_cnt, 64u);
  EXPECT_EQ(zqc_recv_record_add(&rr, 1), 0);  // accepted, not recorded
  EXPECT_EQ(zqc_recv_record_range(&rr, 63)->low, 100u);
  EXPECT_EQ(zqc_recv_record_add(&rr, 1000), 0);  // new highest drops the lowest
  EXPECT_EQ(rr.range_cnt, 64u);
  EXPECT_EQ(zqc_recv_record_range(&rr, 63)->low, 102u);
  EXPECT_EQ(zqc_recv_record_largest(&rr), 1000u);
  zqc_recv_record_destroy(&rr);

  for (uint64_t n : {1, 2, 3, 8, 9, 10, 12, 13, 14, 15}) zqc_recv_record_add(&rr, n);
  // Drops what lies below 10 but keeps 10 itself: 1-3 goes, 8-10 shrinks to 10-10 and 12-15 stays.
  zqc_recv_record_del(&rr, 10);
  ASSERT_EQ(rr.range_cnt, 2u);
  EXPECT_EQ(zqc_recv_record_range(&rr, 1)->low, 10u);
  EXPECT_EQ(zqc_recv_record_range(&rr, 1)->high, 10u);
  zqc_recv_record_del(&rr, 5);  // below the mark: ignored
  EXPECT_EQ(rr.range_cnt, 2u);
  zqc_recv_record_destroy(&rr);

  zqc_recv_record_add(&rr, 1);
  for (uint64_t n = 10; n <= 20; ++n) zqc_recv_record_add(&rr, n);
  for (uint64_t n = 2; n <= 5; ++n) zqc_recv_record_add(&rr, n);
  char buf[128];
  zqc_recv_record_print(&rr, buf, sizeof(buf));
  EXPECT_STREQ(buf, "#20-10#5-1#0-0#v0429");
  zqc_recv_record_t moved;
  zqc_recv_record_init(&moved);
  // Moving empties the source, so only the target is destroyed afterwards.
  zqc_recv_record_move(&moved, &rr);
  EXPECT_EQ(rr.range_cnt, 0u);
  EXPECT_EQ(zqc_recv_record_largest(&moved), 20u);
  zqc_recv_record_destroy(&moved);
}

TEST(ZqcRecvRecord, AckSentRecord) {
  zqc_ack_sent_record_t r;
  ASSERT_EQ(zqc_ack_sent_record_init(&r), 0);
  zqc_packet_out_t po{};
  for (uint64_t i = 0; i < 10; ++i) {
    po.pkt_num = 10 + i;
    po.largest_ack = 100 + i;
    // Sends are 100 apart with an srtt of 50, so none is held back by the once-per-srtt rule. The
    // ring keeps the last 8 of the 10, packets 12 to 19.
    ASSERT_EQ(zqc_ack_sent_record_add(&r, &po, 50, 1000 + i * 100), 0);
  }
  EXPECT_EQ(zqc_ring_array_count(r.ring), 8u);
  // Once per srtt only.
  po.pkt_num = 99;
  zqc_ack_sent_record_add(&r, &po, 50, 1000 + 9 * 100 + 10);
  EXPECT_EQ(zqc_ring_array_count(r.ring), 8u);
  zqc_pktno_range_t ranges[2] = {{17, 17}, {14, 15}};
  // Packet 17 is the newest recorded one that was acknowledged, and it carried largest_ack 107.
  // Entries up to it are removed, including 16, which the ranges do not cover.
  EXPECT_EQ(zqc_ack_sent_record_on_ack(&r, ranges, 2), 107u);
  EXPECT_EQ(zqc_ring_array_count(r.ring), 2u);  // entries 19 and 18 stay
  zqc_pktno_range_t none[1] = {{1, 2}};
  EXPECT_EQ(zqc_ack_sent_record_on_ack(&r, none, 1), 0u);
  zqc_ack_sent_record_destroy(&r);
}

TEST(ZqcRecvRecord, AckDecision) {
  uint32_t path_flags = 0;
  uint64_t conn_bits = 0;
  uint8_t timer_set = 0;
  uint64_t expire = 0;
  zqc_ack_decision_t d{};
  d.path_id = 1;
  d.path_ack_flags = &path_flags;
  d.conn_ack_needed = &conn_bits;
  d.ack_frequency = 2;
  d.max_ack_delay_us = 25000;
  d.can_send_1rtt = true;
  d.ack_timer_set = &timer_set;
  d.ack_timer_expire = &expire;
  d.ack_eliciting_pending = 1;
  // One pending packet is below the frequency of 2, so the timer is armed instead, at 1000 + 25000
  // = 26000.
  EXPECT_EQ(zqc_maybe_should_ack(&d, ZQC_PNS_APP_DATA, false, 1000), 0);
  EXPECT_EQ(timer_set, 1);
  EXPECT_EQ(expire, 26000u);
  d.ack_eliciting_pending = 2;
  EXPECT_EQ(zqc_maybe_should_ack(&d, ZQC_PNS_APP_DATA, false, 2000), 1);
  EXPECT_EQ(path_flags, 1u << 5);
  EXPECT_EQ(conn_bits, 1ull << 5);  // path 1 x 3 + pns 2
  EXPECT_EQ(timer_set, 0);
  // Reordered packets make the ACK immediate.
  path_flags = 0;
  d.ack_eliciting_pending = 1;
  EXPECT_EQ(zqc_maybe_should_ack(&d, ZQC_PNS_APP_DATA, true, 3000), 1);
  // As the peer's ACK_FREQUENCY asks: ten pending packets make it immediate,
  // a gap only when the reordering threshold is nonzero; IMMEDIATE_ACK always;
  // the timer takes the asked delay.
  struct Asked {
    const char* name;
    uint32_t pending;
    bool out_of_order, ignore_order, immediate;
    int now;
  } asked[] = {
      {"below the threshold", 9, false, false, false, 0},
      {"at the threshold", 10, false, false, false, 1},
      {"gap", 1, true, false, false, 1},
      {"gap, reordering ignored", 1, true, true, false, 0},
      {"IMMEDIATE_ACK", 1, false, false, true, 1},
  };
  for (const Asked& a : asked) {
    SCOPED_TRACE(a.name);
    path_flags = 0;
    timer_set = 0;
    // The copy still shares the path_flags, timer_set and expire pointers with d, which is why the
    // flags are cleared before each case and checked through the same variables.
    zqc_ack_decision_t e = d;
    e.ack_frequency = 10;
    e.max_ack_delay_us = 1500;
    e.ack_eliciting_pending = a.pending;
    e.ignore_order = a.ignore_order;
    e.immediate = a.immediate;
    EXPECT_EQ(zqc_maybe_should_ack(&e, ZQC_PNS_APP_DATA, a.out_of_order, 4000), a.now);
    EXPECT_EQ(timer_set, a.now ? 0 : 1);
    if (!a.now) {
      EXPECT_EQ(expire, 5500u);
    }
  }
  // Handshake waits for the write key; 1-RTT for CAN_SEND_1RTT.
  path_flags = 0;
  EXPECT_EQ(zqc_maybe_should_ack(&d, ZQC_PNS_HSK, false, 0), 0);
  d.handshake_tx_key_ready = true;
  // One pending packet suffices here although the frequency is 2: handshake ACKs are not held back
  // by the application data threshold.
  EXPECT_EQ(zqc_maybe_should_ack(&d, ZQC_PNS_HSK, false, 0), 1);
  d.can_send_1rtt = false;
  // The same gap asked for an immediate ACK earlier; without permission to send 1-RTT it must not.
  EXPECT_EQ(zqc_maybe_should_ack(&d, ZQC_PNS_APP_DATA, true, 0), 0);
}

// Numbers recorded in turn, the delete-below mark set before the last one,
// and whether the last one asks for an immediate ACK.
TEST(ZqcRecvRecord, OutOfOrderMeansBelowTheLargestOrAfterAGap) {
  struct Case {
    const char* name;
    std::vector<uint64_t> received;
    uint64_t delete_below;
    bool out_of_order;
  };
  // The delete-below mark counts as the start of what is expected. With the mark at 10, packet 10
  // is in order although 3 to 9 never came, while packet 11 leaves 10 itself missing.
  const Case cases[] = {
      {"first packet 0", {0}, 0, false},
      {"in order", {0, 1, 2, 3}, 0, false},
      {"first packet after missing ones", {3}, 0, true},
      {"one missing below the new largest", {0, 1, 3}, 0, true},
      {"next after the gap packet", {0, 1, 3, 4}, 0, false},
      {"below the largest, filling the gap", {0, 1, 3, 2}, 0, true},
      {"below the largest, leaving a gap", {0, 1, 5, 3}, 0, true},
      {"right above the delete-below mark", {0, 1, 2, 10}, 10, false},
      {"the mark itself missing", {0, 1, 2, 11}, 10, true},
  };
  for (const Case& c : cases) {
    zqc_recv_record_t rr;
    zqc_recv_record_init(&rr);
    // Holds back the last number so that the mark can be set before it arrives. The order question
    // is asked only after that number has been recorded.
    for (size_t i = 0; i + 1 < c.received.size(); ++i)
      ASSERT_EQ(zqc_recv_record_add(&rr, c.received[i]), ZQC_RR_ADDED) << c.name;
    if (c.delete_below) zqc_recv_record_del(&rr, c.delete_below);
    ASSERT_EQ(zqc_recv_record_add(&rr, c.received.back()), ZQC_RR_ADDED) << c.name;
    EXPECT_EQ(zqc_recv_record_out_of_order(&rr, c.received.back()), c.out_of_order) << c.name;
    zqc_recv_record_destroy(&rr);
  }
}

// Pacer driven by fixed cwnd/srtt figures.
struct PaceFigures {
  uint64_t cwnd, srtt;
  bool ss;
};

TEST(ZqcPacing, RateWaitAndFloor) {
  PaceFigures fig{14600, 100000, false};
  zqc_pacing_source_t src{};
  src.user_data = &fig;
  // The callbacks read the figures through user_data on each call, so changing fig later takes
  // effect without initialising the pacer again.
  src.cwnd = [](void* u) { return static_cast<PaceFigures*>(u)->cwnd; };
  src.srtt = [](void* u) { return static_cast<PaceFigures*>(u)->srtt; };
  src.in_slow_start = [](void* u) { return static_cast<PaceFigures*>(u)->ss; };
  zqc_pacing_t p;
  zqc_pacing_init(&p, true, &src, nullptr);
  EXPECT_EQ(p.tokens, 14360u);
  // 14600 bytes per 100 ms is 146,000 B/s, times the 1.2 gain outside slow start.
  EXPECT_EQ(zqc_pacing_rate_calc(&p), 175200u);
  p.tokens = 0;
  // With an empty bucket the whole packet is missing: 1200 bytes at 175,200 B/s take 6849
  // microseconds, rounded down.
  EXPECT_EQ(zqc_pacing_time_until_send(&p, 1200, 0), 6849u);
  EXPECT_EQ(p.deficit, 1200u);
  // Delays below 1 ms are raised to 1 ms.
  p.tokens = 1190;
  EXPECT_EQ(zqc_pacing_time_until_send(&p, 1200, 0), 1000u);
  // 1,000,000 B/s: two milliseconds would be 2,000 bytes; the floor holds.
  fig.cwnd = 83334;  // 833,340 B/s x 1.2 = 1,000,008 B/s
  zqc_pacing_on_packet_sent(&p, 0, 5000);  // first refill fills the bucket
  EXPECT_EQ(p.tokens, 14360u);
  fig.ss = true;
  EXPECT_EQ(zqc_pacing_rate_calc(&p), 83334u * 10 * 2);
  // Zero cwnd falls back to the default rate.
  fig.cwnd = 0;
  fig.ss = false;
  // The default of 11488 is taken as a rate already, not divided by the srtt; only the 1.2 gain
  // applies, giving 13785.
  EXPECT_EQ(zqc_pacing_rate_calc(&p), 11488u * 12 / 10);
}

TEST(ZqcPriorityQueue, GrowsAndKeepsHeapOrder) {
  zqc_pq_t pq;
  ASSERT_EQ(zqc_pq_init(&pq, 4, zqc_pq_cmp_min), 0);
  uint64_t keys[] = {50, 10, 40, 30, 20, 60};
  for (uint64_t k : keys)
    ASSERT_EQ(zqc_conns_pq_push(&pq, reinterpret_cast<zqc_conn_t*>(k), k), 0);
  // The fifth push exceeds the initial capacity of 4 and doubles it.
  EXPECT_EQ(pq.capacity, 8u);
  std::vector<uint64_t> out;
  while (zqc_pq_elem_t* e = zqc_conns_pq_top(&pq)) {
    out.push_back(e->key);
    EXPECT_EQ(reinterpret_cast<uint64_t>(e->conn), e->key);
    zqc_conns_pq_pop(&pq);
  }
  EXPECT_EQ(out, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60}));
  zqc_pq_destroy(&pq);
}

TEST(ZqcStrHash, InsertFindRemove) {
  zqc_str_hash_table_t t;
  ASSERT_EQ(zqc_str_hash_init(&t, 4), 0);
  EXPECT_EQ(zqc_str_hash(reinterpret_cast<const uint8_t*>("ab"), 2), uint64_t('a') * 31 + 'b');
  int v1 = 1, v2 = 2;
  // k1 is a prefix of k2, so the lookups succeed only if the length counts as part of the key.
  auto k1 = Hex("0102"), k2 = Hex("010203");
  ASSERT_EQ(zqc_str_hash_insert(&t, k1.data(), 2, &v1), 0);
  ASSERT_EQ(zqc_str_hash_insert(&t, k2.data(), 3, &v2), 0);
  EXPECT_EQ(zqc_str_hash_find(&t, k1.data(), 2), &v1);
  EXPECT_EQ(zqc_str_hash_find(&t, k2.data(), 3), &v2);
  EXPECT_EQ(zqc_str_hash_find(&t, k2.data(), 2), &v1);  // same bytes as k1
  EXPECT_EQ(zqc_str_hash_delete(&t, Hex("ff").data(), 1), ZQC_ENOT_FOUND);
  EXPECT_EQ(zqc_str_hash_delete(&t, k1.data(), 2), 0);
  EXPECT_EQ(zqc_str_hash_find(&t, k1.data(), 2), nullptr);
  EXPECT_EQ(zqc_str_hash_find(&t, k2.data(), 3), &v2);
  zqc_str_hash_release(&t);
}

}  // namespace
