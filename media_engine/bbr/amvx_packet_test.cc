/*
 * Checks the AMVX codec from both sides: blocks that BuildAmvxBlock makes are parsed back, and
 * hand-made blocks, some broken on purpose, go straight to ParseAmvx. The hand-made ones come from
 * the shared test data helpers and from Texts, which can state false lengths that the builder
 * would not produce. Results are compared as whole AmvxContent values, so a field filled by
 * mistake fails a test as surely as a missing one. The remaining tests cover the bitrate word, the
 * log lines of failed parses, the sorting of APP packets by subtype and name, and the merging of
 * send requests into stored content.
 */
#include "media_engine/bbr/amvx_packet.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "media_engine/bbr/amvx_test_data.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace amvx_test {
namespace {

// A type-6 value with lengths that need not match the texts.
Bytes Texts(uint16_t l1, const std::string& t1, uint16_t l2, const std::string& t2) {
  // The layout is two SSRCs, then each text behind its own 16-bit length, then zeros up to a word.
  // Texts(2, "ab", 1, "c") gives 8 + 2 + 2 + 2 + 1 = 15 bytes and one zero. The lengths are
  // written as given, so 40 in front of "ab" points past the block.
  Data d;
  d.U16(l1);
  Bytes out = Cat({Be32(0x11), Be32(0x22), d.bytes(), Bytes(t1.begin(), t1.end())});
  Data d2;
  d2.U16(l2);
  out = Cat({out, d2.bytes(), Bytes(t2.begin(), t2.end())});
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Hands back the content even when the parse fails, so a caller has to look at `ok`, which is
// written on every call and must not be null.
AmvxContent Parsed(const Bytes& b, bool* ok) {
  AmvxContent c;
  *ok = ParseAmvx(b.data(), b.size(), &c);
  return c;
}

AmvxContent WithTexts(uint32_t s1, uint32_t s2, std::string t1, std::string t2) {
  AmvxContent c;
  c.text_ssrc1 = s1;
  c.text_ssrc2 = s2;
  c.text1 = std::move(t1);
  c.text2 = std::move(t2);
  return c;
}

// Type 6: the parse of a built block is the content it was built from.
TEST(AmvxPacketTest, TextPairBuildsAndParsesBack) {
  // The sizes cover different paddings: 15 bytes of content need one zero, "abcd" with an empty
  // text 2 makes 16 and needs none, and "abc" with "de" makes 17 and needs three. The strings
  // built with an explicit length carry NUL bytes, which must survive because the length fields,
  // not a terminator, end a text.
  const std::vector<AmvxContent> cases = {
      WithTexts(1, 2, "a", "bc"),
      WithTexts(0xFFFFFFFF, 0, "abcd", ""),
      WithTexts(7, 8, "abc", "de"),
      WithTexts(9, 10, std::string("\0\x01\xff", 3), std::string("x\0", 2)),
      WithTexts(11, 12, std::string(1000, 'q'), std::string(777, 'r')),
  };
  for (const AmvxContent& x : cases) {
    SCOPED_TRACE(x.text1.size());
    const Bytes block = BuildAmvxBlock(x, 6);
    // Has to stop the test here, since the lines below index into the block.
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.size() % 4, 0u);
    // Bytes 2 and 3 hold L in big-endian order; it counts what follows the 4-byte block header,
    // padding included.
    EXPECT_EQ(size_t{block[2]} << 8 | block[3], block.size() - 4);
    bool ok = false;
    EXPECT_EQ(Parsed(block, &ok), x);
    EXPECT_TRUE(ok);
  }
}

// Texts of 1 and 2 bytes: 19 bytes of content, one byte of padding, L = 16.
TEST(AmvxPacketTest, TextPairPadsToAWord) {
  const Bytes block = BuildAmvxBlock(WithTexts(0x01020304, 0x05060708, "a", "bc"), 6);
  EXPECT_EQ(block, (Bytes{0, 6, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 'a', 0, 2, 'b', 'c', 0}));
  // Nothing without text 1, nor past a 16-bit length.
  EXPECT_TRUE(BuildAmvxBlock(WithTexts(1, 2, "", "bc"), 6).empty());
  EXPECT_TRUE(BuildAmvxBlock(WithTexts(1, 2, std::string(0x10000, 'a'), ""), 6).empty());
  // Each text fits its own 16-bit length, but together they make 80012 bytes of content, more than
  // the L of the block can state.
  EXPECT_TRUE(BuildAmvxBlock(WithTexts(1, 2, std::string(40000, 'a'), std::string(40000, 'b')), 6).empty());
}

// Type 5: the entries of a built block read back exactly for any bitrate a
// word holds; a received type-5 block is ignored and the others still used.
TEST(AmvxPacketTest, ListBBuildsAndReadsBackAndIsIgnoredOnReceipt) {
  AmvxContent x;
  x.list_b_ssrc = 0xCAFE;
  // Each bitrate has at most 17 significant bits, so the mantissa and exponent lose nothing:
  // 131072 is stored as 65536 * 2^1 and 2^63 as 65536 * 2^47. A value such as 131073 would come
  // back changed.
  x.list_b = {{1, 2, 3, 131071},
              {4, 0xFFFF, 0, 131072},
              {5, 6, 7, 0},
              {8, 9, 10, 0x1FFFFull << 40},
              {0xFFFFFFFF, 1, 1, uint64_t{1} << 63}};
  const Bytes block = BuildAmvxBlock(x, 5);
  // Block header, list SSRC and five 12-byte entries: 4 + 4 + 60 = 68 bytes, of which L counts 64.
  ASSERT_EQ(block.size(), 4 + 4 + 12 * x.list_b.size());
  EXPECT_EQ((Bytes{block[0], block[1], block[2], block[3]}), (Bytes{0, 5, 0, 64}));
  uint32_t header = 0;
  std::vector<AmvxEntry> entries;
  // Reads the list directly, past the block header, because ParseAmvx drops type 5 and could not
  // show the entries.
  ASSERT_TRUE(ReadAmvxEntryList(block.data() + 4, block.size() - 4, &header, &entries));
  EXPECT_EQ(header, x.list_b_ssrc);
  EXPECT_EQ(entries, x.list_b);

  const Bytes with_item = Cat({block, Data().Block(2, Tmmb(42, Word(1000, 3))).bytes()});
  bool ok = false;
  const AmvxContent got = Parsed(with_item, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(got.list_b.empty());
  EXPECT_TRUE(got.list_a.empty());
  EXPECT_EQ(got.requested_bitrates, (std::map<uint32_t, uint64_t>{{42, 8000}}));
  EXPECT_TRUE(BuildAmvxBlock(AmvxContent(), 5).empty());
  EXPECT_TRUE(BuildAmvxBlock(x, 4).empty());
}

// The exponent is the smallest one that brings the mantissa within 17 bits: 1000000 is still
// 250000 at exponent 2, too large, and becomes 125000 at 3. The low 9 bits of a word are reserved
// and written as zero.
TEST(AmvxPacketTest, BitrateWords) {
  struct Case {
    uint64_t bps;
    uint32_t mantissa, exponent;
  };
  const Case cases[] = {
      {0, 0, 0},
      {131071, 131071, 0},
      {131072, 65536, 1},
      {131073, 65536, 1},  // the low bit is lost
      {1000000, 125000, 3},
      {std::numeric_limits<uint64_t>::max(), 0x1FFFF, 47},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bps);
    const uint32_t word = EncodeAmvxBitrateWord(c.bps);
    EXPECT_EQ(word, Word(c.mantissa, c.exponent));
    EXPECT_EQ(word & 0x1FF, 0u);
    // Compared with the rounded value rather than `bps`, as 131073 decodes to 131072. The mantissa
    // is widened first because a 32-bit value cannot be shifted by 47.
    EXPECT_EQ(DecodeAmvxBitrateWord(word), uint64_t{c.mantissa} << c.exponent);
  }
  // An exponent of 63 is not an error in itself: it fails only when the product leaves 64 bits, so
  // mantissas 1 and 0 still decode.
  EXPECT_EQ(DecodeAmvxBitrateWord(Word(0x1FFFF, 63)), std::nullopt);
  EXPECT_EQ(DecodeAmvxBitrateWord(Word(1, 63)), uint64_t{1} << 63);
  EXPECT_EQ(DecodeAmvxBitrateWord(Word(0, 63)), 0u);
  EXPECT_EQ(DecodeAmvxBitrateWord(Word(5, 0) | 0x1FF), 5u);  // reserved bits ignored
}

// Each row: APP data, whether it parses, and (when it does) what it holds;
// a failed parse leaves nothing.
TEST(AmvxPacketTest, BadInputIsRefusedOrSkipped) {
  AmvxContent semb;
  semb.semb_present = true;
  semb.semb_bitrate_bps = 0x3FFFFull << 10;
  semb.semb_ssrcs = {0xA, 0xB};
  // SSRC 7 is requested twice, 1000 and then 1000 * 2^1, and keeps 2000. Its announced bitrate of
  // 1 lives in a separate map and does not disturb the requested one.
  AmvxContent last_wins;
  last_wins.requested_bitrates = {{7, 2000}, {8, 3000}};
  last_wins.announced_bitrates = {{7, 1}};
  AmvxContent list_a;
  list_a.list_a_ssrc = 0x99;
  list_a.list_a = {{1, 2, 3, 4096}};
  AmvxContent list_a_two = list_a;
  list_a_two.list_a.push_back({5, 6, 7, 8});
  AmvxContent texts = WithTexts(0x11, 0x22, "ab", "c");
  // Empty texts still parse, and the two SSRCs are kept.
  AmvxContent empty_texts = WithTexts(0x11, 0x22, "", "");

  // Also placed in front of broken blocks below, to show that content already read is dropped when
  // a later block fails.
  const Bytes valid_text = Data().Block(6, Texts(2, "ab", 1, "c")).bytes();
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    AmvxContent content;
  };
  // Overflow is treated by block type: in types 1, 2 and 3 it fails the whole packet, while in
  // type 4 only the entry is skipped and those after it are still read. Type 4 needs its SSRC and
  // one full entry, 16 bytes, so L 12 fails, yet L 20 passes with the last 4 bytes unread. The
  // Block calls with an extra number state an L of their own, such as 12 over 8 bytes of data.
  const std::vector<Case> cases = {
      {"empty", {}, false, {}},
      {"three bytes", {0, 9, 0}, false, {}},
      {"six bytes", {0, 9, 0, 0, 0, 0}, false, {}},
      {"unknown type, empty", Data().Block(9, {}).bytes(), true, {}},
      {"semb", Data().Block(1, Semb(2, 0x3FFFF, 10, {0xA, 0xB})).bytes(), true, semb},
      {"semb, n past its length", Data().Block(1, Semb(3, 1, 0, {0xA, 0xB})).bytes(), false, {}},
      {"semb, empty", Data().Block(1, {}).bytes(), false, {}},
      {"semb, overflow", Data().Block(1, Semb(1, 0x3FFFF, 63, {0xA})).bytes(), false, {}},
      {"type 2 with L 12 beside a valid block",
       Cat({valid_text, Data().Block(2, Cat({Tmmb(1, Word(1, 0)), Be32(0)})).bytes()}),
       false,
       {}},
      {"type 2, 0x1ffff * 2^63", Data().Block(2, Tmmb(1, Word(0x1FFFF, 63))).bytes(), false, {}},
      {"type 3, 0x1ffff * 2^63", Data().Block(3, Tmmb(1, Word(0x1FFFF, 63))).bytes(), false, {}},
      {"the last item of an SSRC wins",
       Data()
           .Block(2, Tmmb(7, Word(1000, 0)))
           .Block(2, Tmmb(8, Word(3000, 0)))
           .Block(3, Tmmb(7, Word(1, 0)))
           .Block(2, Tmmb(7, Word(1000, 1)))
           .bytes(),
       true, last_wins},
      {"a block past the end", Data().Block(2, 12, Tmmb(1, Word(1, 0))).bytes(), false, {}},
      {"a block past the end after a valid one",
       Cat({valid_text, Data().Block(9, 8, {0, 0, 0, 0}).bytes()}),
       false,
       {}},
      {"L not a multiple of 4", Data().Block(9, 2, {0, 0, 0, 0}).bytes(), false, {}},
      {"type 4 with L 12", Data().Block(4, Cat({Be32(0x99), Be32(1), Be32(2)})).bytes(), false, {}},
      {"type 4", Data().Block(4, Cat({Be32(0x99), Entry(1, 2, 3, Word(1, 12))})).bytes(), true, list_a},
      {"type 4, a partial entry not read",
       Data().Block(4, Cat({Be32(0x99), Entry(1, 2, 3, Word(1, 12)), Be32(7)})).bytes(), true, list_a},
      {"type 4, an overflowing entry skipped",
       Data()
           .Block(4, Cat({Be32(0x99), Entry(1, 2, 3, Word(1, 12)), Entry(9, 9, 9, Word(0x1FFFF, 63)),
                          Entry(5, 6, 7, Word(8, 0))}))
           .bytes(),
       true, list_a_two},
      {"type 6", valid_text, true, texts},
      {"type 6, empty texts", Data().Block(6, Texts(0, "", 0, "")).bytes(), true, empty_texts},
      {"type 6 with L 8", Data().Block(6, Cat({Be32(0x11), Be32(0x22)})).bytes(), false, {}},
      {"type 6, text 1 past its block", Data().Block(6, Texts(40, "ab", 1, "c")).bytes(), false, {}},
      {"type 6, text 2 past its block", Data().Block(6, Texts(2, "ab", 9, "c")).bytes(), false, {}},
      {"type 6, L2 missing",
       Data().Block(6, Cat({Be32(0x11), Be32(0x22), Be32(0x00030000 | ('a' << 8) | 'b')})).bytes(),
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmvxContent got;
    got.semb_present = true;  // cleared by the parse either way
    const bool ok = ParseAmvx(c.data.data(), c.data.size(), &got);
    EXPECT_EQ(ok, c.ok);
    // Compared for refused input too, where the expected content is a default one.
    EXPECT_EQ(got, c.content);
  }
  AmvxContent got;
  EXPECT_FALSE(ParseAmvx(nullptr, 8, &got));
}

TEST(AmvxPacketTest, ParseErrorsAreLogged) {
  struct Case {
    Bytes data;
    const char* line;
  };
  // The SEMB payload of 12 bytes is one 4-byte word and two SSRCs, while a count of 3 would need
  // 16.
  const Case cases[] = {
      {Data().Block(1, Semb(3, 1, 0, {0xA, 0xB})).bytes(), "Payload size 12 does not match 3 ssrcs."},
      {Data().Block(1, Semb(1, 0x3FFFF, 63, {0xA})).bytes(), "Invalid semb bitrate value : 262143*2^63"},
      {Data().Block(2, Tmmb(1, Word(0x1FFFF, 63))).bytes(), "Invalid amvx tmmb bitrate value : 131071*2^63"},
  };
  for (const Case& c : cases) {
    // Made anew for each case and before the parse, so that a line from one case cannot count for
    // another.
    vela::testing::LineRecorder lines;
    AmvxContent got;
    EXPECT_FALSE(ParseAmvx(c.data.data(), c.data.size(), &got));
    EXPECT_EQ(lines.Count(c.line), 1u) << c.line;
  }
}

TEST(AmvxPacketTest, AppPacketsAreClassifiedAndTheSubtype2WordNeedsFourBytes) {
  struct Case {
    uint8_t subtype;
    uint32_t name;
    AmvxAppKind kind;
  };
  // The AMVX names win over the subtype, as the row with subtype 2 and kAmvxAsciiAppName shows;
  // subtype 2 decides only under other names.
  const Case cases[] = {
      {1, 0, AmvxAppKind::kAmvx},
      {1, kAelrAppName, AmvxAppKind::kAmvx},  // subtype 1 is AMVX whatever its name
      {0, kAmvxAppName, AmvxAppKind::kAmvx},
      {2, kAmvxAsciiAppName, AmvxAppKind::kAmvx},
      {2, 0, AmvxAppKind::kSubtype2},
      {0, kAelrAppName, AmvxAppKind::kSubtype2},
      {0, 0x41454C53, AmvxAppKind::kOther},
      {3, 0, AmvxAppKind::kOther},
  };
  for (const Case& c : cases) {
    // The subtype is widened to int because a stream would print a uint8_t as a character.
    EXPECT_EQ(ClassifyAmvxApp(c.subtype, c.name), c.kind) << int{c.subtype} << " " << c.name;
  }
  // Five bytes, so that a size of 5 shows the word is taken from the first four, in big-endian
  // order, and the rest is ignored.
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  for (size_t size = 0; size < 4; ++size) EXPECT_EQ(ReadAmvxSubtype2Value(data, size), std::nullopt) << size;
  EXPECT_EQ(ReadAmvxSubtype2Value(data, 4), 0x12345678u);
  EXPECT_EQ(ReadAmvxSubtype2Value(data, 5), 0x12345678u);
  EXPECT_EQ(ReadAmvxSubtype2Value(nullptr, 4), std::nullopt);
}

// A request sends list B first, else the text pair; bitrates alone send
// nothing. The merge keeps what a request leaves empty.
TEST(AmvxPacketTest, RequestsMergeIntoTheStoredContent) {
  AmvxContent bitrates;
  bitrates.semb_present = true;
  bitrates.semb_bitrate_bps = 5;
  bitrates.semb_ssrcs = {1};
  bitrates.requested_bitrates = {{1, 100}};
  bitrates.announced_bitrates = {{2, 200}};
  AmvxContent list;
  list.list_b_ssrc = 3;
  list.list_b = {{4, 5, 6, 7}};
  list.list_a_ssrc = 8;
  list.list_a = {{9, 10, 11, 12}};
  AmvxContent both = list;
  both.text_ssrc1 = 1;
  both.text1 = "t";
  // 0 stands for no block to send; such a request is still merged, as the bitrates below are.
  EXPECT_EQ(AmvxRequestBlockType(bitrates), 0);
  EXPECT_EQ(AmvxRequestBlockType(list), 5);
  EXPECT_EQ(AmvxRequestBlockType(WithTexts(1, 2, "t", "")), 6);
  EXPECT_EQ(AmvxRequestBlockType(both), 5);
  EXPECT_EQ(AmvxRequestBlockType(WithTexts(1, 2, "", "only text 2")), 0);

  AmvxContent stored;
  MergeAmvxRequest(bitrates, &stored);
  MergeAmvxRequest(list, &stored);
  MergeAmvxRequest(WithTexts(13, 14, "a", "b"), &stored);
  // Has no SEMB, lists, announced bitrates or text 1, so what earlier requests stored there must
  // stay. Its text 2 must not replace the stored "b", since the texts are taken only along with a
  // text 1.
  AmvxContent later;
  later.requested_bitrates = {{1, 111}, {3, 300}};
  later.text2 = "ignored without text 1";
  MergeAmvxRequest(later, &stored);

  // Begins as a copy of `list`, whose two lists no later request touches, and adds what the other
  // requests left behind.
  AmvxContent want = list;
  want.semb_present = true;
  want.semb_bitrate_bps = 5;
  want.semb_ssrcs = {1};
  want.requested_bitrates = {{1, 111}, {3, 300}};
  want.announced_bitrates = {{2, 200}};
  want.text_ssrc1 = 13;
  want.text_ssrc2 = 14;
  want.text1 = "a";
  want.text2 = "b";
  EXPECT_EQ(stored, want);
}

}  // namespace
}  // namespace amvx_test
}  // namespace vela::media
