/*
 * Checks the id set's limit, state and lookup rules, then the hex text, reset token, reset packet
 * and header parsing. The set tests share a fixture that gives each one a freshly initialised set
 * and clears it afterwards, which frees the entries left behind. The remaining tests work on local
 * buffers and compare exact bytes or return codes.
 */
#include "quic/zqc_cid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/zqc_test_util.h"

namespace {

// The sequence number is assigned last because zqc_cid_set zeroes the whole struct.
zqc_cid_t Cid(const std::vector<uint8_t>& b, uint64_t seq = 0) {
  zqc_cid_t c;
  zqc_cid_set(&c, b.data(), b.size());
  c.seq_num = seq;
  return c;
}

class CidSetTest : public ::testing::Test {
 protected:
  void SetUp() override { zqc_cid_set_init(&set_); }
  void TearDown() override { zqc_cid_set_clear(&set_); }
  zqc_cid_set_t set_;
};

TEST_F(CidSetTest, LimitIsTheActiveConnectionIdLimit) {
  zqc_cid_t a = Cid({1, 2, 3}, 0), b = Cid({4, 5, 6}, 1), c = Cid({7}, 2);
  ASSERT_EQ(zqc_cid_set_insert_cid(&set_, &a, ZQC_CID_USED, 2), 0);
  ASSERT_EQ(zqc_cid_set_insert_cid(&set_, &b, ZQC_CID_UNUSED, 2), 0);
  // Two active ids already: a third would exceed a limit of 2.
  EXPECT_EQ(zqc_cid_set_insert_cid(&set_, &c, ZQC_CID_UNUSED, 2), ZQC_ECID_LIMIT);
  EXPECT_EQ(set_.unused_cnt + set_.used_cnt, 2u);
  // Retired ids do not count against the limit.
  zqc_cid_inner_t* ia = zqc_cid_set_find(&set_, &a);
  ASSERT_EQ(zqc_cid_switch_to_next_state(&set_, ia, ZQC_CID_RETIRED), 0);
  // Retiring a leaves one active id, so the same insert that failed above now passes under the
  // limit of 2.
  EXPECT_EQ(zqc_cid_set_insert_cid(&set_, &c, ZQC_CID_UNUSED, 2), 0);
  EXPECT_EQ(set_.retired_cnt, 1u);
}

TEST_F(CidSetTest, StatesMoveForwardOnly) {
  zqc_cid_t a = Cid({9, 9}, 4);
  ASSERT_EQ(zqc_cid_set_insert_cid(&set_, &a, ZQC_CID_UNUSED, 8), 0);
  zqc_cid_inner_t* in = zqc_cid_set_find(&set_, &a);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->retired_ts, UINT64_MAX);
  ASSERT_EQ(zqc_cid_switch_to_next_state(&set_, in, ZQC_CID_USED), 0);
  // Switching to the current state succeeds without touching the counters, which the next two
  // checks confirm.
  EXPECT_EQ(zqc_cid_switch_to_next_state(&set_, in, ZQC_CID_USED), 0);
  EXPECT_EQ(set_.used_cnt, 1u);
  EXPECT_EQ(set_.unused_cnt, 0u);
  EXPECT_EQ(zqc_cid_switch_to_next_state(&set_, in, ZQC_CID_UNUSED), ZQC_ECID_STATE);
  // Never inserted, so its list links can stay unset: the switch looks up the id {1}, finds
  // nothing and refuses before using them.
  zqc_cid_inner_t stranger;
  stranger.cid = Cid({1});
  stranger.state = 0;
  EXPECT_EQ(zqc_cid_switch_to_next_state(&set_, &stranger, ZQC_CID_USED), ZQC_ECID_NOT_IN_SET);
}

TEST_F(CidSetTest, FindComparesLengthAndBytesAndFillsSequence) {
  zqc_cid_t a = Cid({1, 2, 3, 0}, 7);
  ASSERT_EQ(zqc_cid_set_insert_cid(&set_, &a, ZQC_CID_UNUSED, 8), 0);
  // A prefix of the stored id: the three shared bytes match, but the lengths 3 and 4 differ.
  zqc_cid_t shorter = Cid({1, 2, 3});
  EXPECT_EQ(zqc_cid_set_find(&set_, &shorter), nullptr);
  // Starts with sequence 99 to show that the lookup overwrites it with the stored 7.
  zqc_cid_t same = Cid({1, 2, 3, 0}, 99);
  ASSERT_NE(zqc_cid_set_find(&set_, &same), nullptr);
  EXPECT_EQ(same.seq_num, 7u);
  EXPECT_NE(zqc_cid_set_get_by_seq(&set_, 7), nullptr);
  EXPECT_EQ(zqc_cid_set_get_by_seq(&set_, 8), nullptr);
  EXPECT_EQ(zqc_cid_set_delete_cid(&set_, &a), 0);
  EXPECT_EQ(zqc_cid_set_delete_cid(&set_, &a), -1);
  // The failed second delete must not decrement again, or this unsigned counter would wrap.
  EXPECT_EQ(set_.unused_cnt, 0u);
}

TEST_F(CidSetTest, TakeUnusedInListOrder) {
  zqc_cid_t out;
  EXPECT_EQ(zqc_cid_set_take_unused(&set_, &out), ZQC_ENO_UNUSED_CID);
  zqc_cid_t a = Cid({1}, 1), b = Cid({2}, 2);
  zqc_cid_set_insert_cid(&set_, &a, ZQC_CID_USED, 8);
  zqc_cid_set_insert_cid(&set_, &b, ZQC_CID_UNUSED, 8);
  ASSERT_EQ(zqc_cid_set_take_unused(&set_, &out), 0);
  EXPECT_TRUE(zqc_cid_is_equal(&out, &b));
  EXPECT_EQ(out.seq_num, 2u);
  // One id was inserted as used and the other became used when taken.
  EXPECT_EQ(set_.used_cnt, 2u);
  EXPECT_EQ(zqc_cid_set_take_unused(&set_, &out), ZQC_ENO_UNUSED_CID);
}

TEST(ZqcCidText, PerThreadBuffersForOneLine) {
  zqc_cid_t d = Cid({0xab, 0x01}), s = Cid({0xff});
  const char* ds = zqc_dcid_str(&d);
  // The first pointer must still read "ab01" after this call, which would fail if both functions
  // shared a buffer.
  const char* ss = zqc_scid_str(&s);
  EXPECT_STREQ(ds, "ab01");
  EXPECT_STREQ(ss, "ff");
}

TEST(ZqcResetToken, HmacMd5OfTheCid) {
  const char* data = "what do ya want for nothing?";
  zqc_cid_t c;
  // The text has 28 characters and is cut to 20, so no published digest applies; the tokens are
  // compared with each other instead.
  zqc_cid_set(&c, reinterpret_cast<const uint8_t*>(data), 20);  // cid holds at most 20
  uint8_t tok[16];
  const uint8_t key[] = {'J', 'e', 'f', 'e'};
  ASSERT_EQ(zqc_gen_reset_token(&c, tok, sizeof(tok), key, sizeof(key)), 0);
  uint8_t tok2[16];
  zqc_cid_t c2 = c;
  c2.seq_num = 5;  // the sequence number does not take part
  ASSERT_EQ(zqc_gen_reset_token(&c2, tok2, sizeof(tok2), key, sizeof(key)), 0);
  EXPECT_EQ(memcmp(tok, tok2, 16), 0);
  // Different key, different token.
  const uint8_t key2[] = {'J', 'e', 'f', 'f'};
  ASSERT_EQ(zqc_gen_reset_token(&c, tok2, sizeof(tok2), key2, sizeof(key2)), 0);
  EXPECT_NE(memcmp(tok, tok2, 16), 0);
  // RFC 2202 test case 1: key 16 x 0x0b, data "Hi There".
  zqc_cid_t hi;
  const char* msg = "Hi There";
  zqc_cid_set(&hi, reinterpret_cast<const uint8_t*>(msg), 8);
  uint8_t k1[16];
  memset(k1, 0x0b, sizeof(k1));
  ASSERT_EQ(zqc_gen_reset_token(&hi, tok, sizeof(tok), k1, sizeof(k1)), 0);
  EXPECT_EQ(ToHex(tok, 16), "9294727a3638bb1c13f48ef8158bfc9d");
}

TEST(ZqcResetPacket, ShapeAndParse) {
  zqc_random_gen_t* g = zqc_random_gen_create(nullptr);
  zqc_cid_t c;
  // The temporary vector lives until the end of this statement, long enough for the bytes to be
  // copied.
  zqc_cid_set(&c, Hex("0102030405060708").data(), 8);
  uint8_t key[32] = {7};
  uint8_t pkt[43];
  ASSERT_EQ(zqc_gen_reset_packet(&c, pkt, key, sizeof(key), sizeof(pkt), g), 43);
  // The other bits of the first byte are random, so only the top two can be checked.
  EXPECT_EQ(pkt[0] & 0xc0, 0x40);
  uint8_t tok[16];
  zqc_gen_reset_token(&c, tok, 16, key, sizeof(key));
  const uint8_t* t = nullptr;
  ASSERT_EQ(zqc_packet_parse_stateless_reset(pkt, sizeof(pkt), &t), 0);
  EXPECT_EQ(memcmp(t, tok, 16), 0);
  // 21 and 22 straddle the minimum length. At 22 the token starts at 22 - 16 = 6, whatever the
  // bytes there hold.
  EXPECT_EQ(zqc_packet_parse_stateless_reset(pkt, 21, &t), ZQC_EPACKET);
  ASSERT_EQ(zqc_packet_parse_stateless_reset(pkt, 22, &t), 0);
  EXPECT_EQ(t, pkt + 6);
  zqc_random_gen_destroy(g);
}

TEST(ZqcParseCid, ShortLongAndMalformed) {
  zqc_cid_t d, s;
  auto shorth = Hex("40 0102030405060708 aa");
  ASSERT_EQ(zqc_packet_parse_cid(&d, &s, 8, shorth.data(), shorth.size()), 0);
  EXPECT_EQ(ToHex(d.cid_buf, d.cid_len), "0102030405060708");
  // Eight bytes are one short of the flags byte plus an 8-byte id.
  EXPECT_EQ(zqc_packet_parse_cid(&d, &s, 8, shorth.data(), 8), ZQC_EPACKET);
  // The destination length sits at offset 5 and its id at 6 to 13; the source length is at 14 and
  // its id at 15 to 17. The passed length of 8 plays no part for a long header.
  auto longh = Hex("c0 00000001 08 8394c8f03e515708 03 aabbcc 00");
  ASSERT_EQ(zqc_packet_parse_cid(&d, &s, 8, longh.data(), longh.size()), 0);
  EXPECT_EQ(ToHex(d.cid_buf, d.cid_len), "8394c8f03e515708");
  EXPECT_EQ(ToHex(s.cid_buf, s.cid_len), "aabbcc");
  // Version negotiation without the fixed bit passes.
  auto vn = Hex("80 00000000 01 aa 01 bb 00000001");
  // The top bit alone selects the long form, so 0x80 is parsed like 0xc0.
  EXPECT_EQ(zqc_packet_parse_cid(&d, &s, 8, vn.data(), vn.size()), 0);
  struct Bad {
    const char* hex;
    int code;
  } bad[] = {
      {"", ZQC_EPARAM},
      {"00 0102", ZQC_EPACKET},                         // neither form bit
      {"c0 00000001 15 " "0000000000000000000000000000000000000000 00", ZQC_EPACKET},  // dcid 21
      {"c0 00000001 08 01020304", ZQC_EPACKET},        // dcid cut
      {"c0 00000001 00 15 00", ZQC_EPACKET},           // scid 21
      {"c0 000000", ZQC_EPACKET},                      // 6 bytes or fewer
  };
  // Each row stops at a different check. In the cut case the length byte claims 8 bytes while 4
  // remain; in the row with an empty destination id, the next byte 0x15 is read as a source length
  // of 21.
  for (const auto& b : bad) {
    auto v = Hex(b.hex);
    // The hex text is appended to the failure message, since the rows share this one assertion.
    EXPECT_EQ(zqc_packet_parse_cid(&d, &s, 8, v.data(), v.size()), b.code) << b.hex;
  }
}

}  // namespace
