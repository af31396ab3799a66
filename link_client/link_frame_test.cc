// Golden bytes of every frame kind (as written down in the protocol
// document) and the decoder's handling of pieces and malformed input.
#include "link_client/link_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mvx::link {
namespace {

using vela::link::Frame;

// Renders bytes as lowercase digit pairs with one space between them, the exact form of the golden
// strings, so a mismatch prints readably. Looping with unsigned char matters: a byte such as 0xaa
// held in a signed char would shift to a negative index into digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Inverse of Hex: skips spaces and turns each pair of digits into one byte. The bound i + 1 < size
// keeps substr on a full pair, so a lone last digit is ignored. std::stoi throws when a pair does
// not start with a hex digit, which ends the test that uses the bad string.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// One frame in both forms: build fills an empty Frame, and hex is its complete wire image. The
// first four bytes are the big-endian body length, which does not count those four bytes
// themselves.
struct Golden {
  const char* name;
  std::function<void(Frame*)> build;
  const char* hex;
};

// The order is part of the tests: they take entry 0 as hello, entry 13 as the login request and
// the last entry as a data frame, so insert new rows with care. In the hello row, length 8 covers
// 0a 06 (field 1, six bytes), 08 01 (version) and 12 02 74 6b (token "tk"). The ping_zero row
// shows that a ping without a number still sends its tag and a zero length, 2a 00, so the kind of
// frame survives.
const std::vector<Golden>& Goldens() {
  static const std::vector<Golden> goldens = {
      {"hello", [](Frame* f) { f->mutable_hello()->set_version(1), f->mutable_hello()->set_token("tk"); },
       "00 00 00 08 0a 06 08 01 12 02 74 6b"},
      {"hello_migrating",
       [](Frame* f) {
         // The flag adds the two bytes 18 01, so the body grows from 8 to 10 bytes compared with
         // the plain hello.
         auto* h = f->mutable_hello();
         h->set_version(1);
         h->set_token("tk");
         h->set_migrating(true);
       },
       "00 00 00 0a 0a 08 08 01 12 02 74 6b 18 01"},
      {"hello_ack", [](Frame* f) { f->mutable_hello_ack()->set_session_id("s1"); }, "00 00 00 06 12 04 12 02 73 31"},
      {"hello_ack_refused", [](Frame* f) { f->mutable_hello_ack()->set_code(401); }, "00 00 00 05 12 03 08 91 03"},
      {"bind_signal", [](Frame* f) { f->mutable_bind()->set_channel(kChannelSignal); }, "00 00 00 04 1a 02 08 01"},
      {"bind_ds", [](Frame* f) { f->mutable_bind()->set_channel(kChannelDataSync); }, "00 00 00 04 1a 02 08 02"},
      {"bind_ack", [](Frame* f) { f->mutable_bind_ack()->set_channel(1); }, "00 00 00 04 22 02 08 01"},
      {"bind_ack_refused",
       [](Frame* f) {
         // Code 403 needs two varint bytes, low seven bits first: 0x13 with the continuation bit
         // gives 93, then 03, and 3 * 128 + 19 = 403.
         f->mutable_bind_ack()->set_channel(1);
         f->mutable_bind_ack()->set_code(403);
       },
       "00 00 00 07 22 05 08 01 10 93 03"},
      {"ping", [](Frame* f) { f->mutable_ping()->set_seq(1); }, "00 00 00 04 2a 02 08 01"},
      {"ping_zero", [](Frame* f) { f->mutable_ping(); }, "00 00 00 02 2a 00"},
      {"pong", [](Frame* f) { f->mutable_pong()->set_seq(1); }, "00 00 00 04 32 02 08 01"},
      {"close_client", [](Frame* f) { f->mutable_close()->set_code(1); }, "00 00 00 04 3a 02 08 01"},
      {"close_server",
       [](Frame* f) {
         // 4001 = 31 * 128 + 33, hence a1 1f on the wire.
         f->mutable_close()->set_code(4001);
         f->mutable_close()->set_reason("kicked");
       },
       "00 00 00 0d 3a 0b 08 a1 1f 12 06 6b 69 63 6b 65 64"},
      {"rpc_request",
       [](Frame* f) {
         // Three nested lengths must agree here: 0x13 for the frame body, 0x11 for the rpc member
         // and 0x0f for the request inside it, each two bytes less than the one around it.
         auto* r = f->mutable_rpc()->mutable_request();
         r->set_id(1);
         r->set_method("login");
         r->set_payload(std::string("\x01\x02", 2));
         r->set_need_response(true);
       },
       "00 00 00 13 42 11 0a 0f 08 01 12 05 6c 6f 67 69 6e 1a 02 01 02 20 01"},
      {"rpc_response",
       [](Frame* f) {
         auto* r = f->mutable_rpc()->mutable_response();
         r->set_id(1);
         r->set_method("login");
         r->set_payload("\x03");
       },
       "00 00 00 10 42 0e 12 0c 08 01 12 05 6c 6f 67 69 6e 1a 01 03"},
      {"rpc_relogin",
       [](Frame* f) {
         auto* r = f->mutable_rpc()->mutable_request();
         r->set_id(2);
         r->set_method("relogin");
         r->set_need_response(true);
       },
       "00 00 00 11 42 0f 0a 0d 08 02 12 07 72 65 6c 6f 67 69 6e 20 01"},
      {"rpc_relogin_ok",
       [](Frame* f) {
         auto* r = f->mutable_rpc()->mutable_response();
         r->set_id(2);
         r->set_method("relogin");
         r->set_payload("ok");
       },
       "00 00 00 13 42 11 12 0f 08 02 12 07 72 65 6c 6f 67 69 6e 1a 02 6f 6b"},
      {"data",
       [](Frame* f) {
         f->mutable_data()->set_priority(2);
         f->mutable_data()->set_payload("\xaa\xbb");
       },
       "00 00 00 08 4a 06 08 02 12 02 aa bb"},
      {"bind_ds_epoch",
       [](Frame* f) {
         f->mutable_bind()->set_channel(kChannelDataSync);
         f->mutable_bind()->set_pid("p");
         f->mutable_bind()->set_epoch(5);
       },
       "00 00 00 09 1a 07 08 02 12 01 70 18 05"},
      {"data_numbered",
       [](Frame* f) {
         f->mutable_data()->set_priority(2);
         f->mutable_data()->set_payload("\xaa\xbb");
         f->mutable_data()->set_seq(1);
       },
       "00 00 00 0a 4a 08 08 02 12 02 aa bb 18 01"},
      {"data_numbered_300",
       [](Frame* f) {
         f->mutable_data()->set_priority(2);
         f->mutable_data()->set_payload("\xaa\xbb");
         // 300 is the first number in these rows whose seq takes two bytes (ac 02, or 2 * 128 +
         // 44), so both lengths are one higher than in the row with seq 1.
         f->mutable_data()->set_seq(300);
       },
       "00 00 00 0b 4a 09 08 02 12 02 aa bb 18 ac 02"},
  };
  return goldens;
}

// Checks both directions against the written bytes rather than against each other, so an encoder
// and decoder that changed in the same way would still fail.
TEST(LinkFrameTest, EncodesAndDecodesEveryFrameKindAsDocumented) {
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    Frame frame;
    g.build(&frame);
    const std::string encoded = EncodeFrame(frame);
    EXPECT_EQ(Hex(encoded), g.hex);

    FrameDecoder decoder;
    const std::string wire = Unhex(g.hex);
    decoder.Feed(wire.data(), wire.size());
    Frame decoded;
    ASSERT_EQ(decoder.Next(&decoded), FrameDecoder::Result::kFrame);
    // Protobuf messages have no operator==, so the serialised forms are compared.
    EXPECT_EQ(decoded.SerializeAsString(), frame.SerializeAsString());
    // The frame must be consumed completely: one byte left behind would be read as the start of
    // the next length header.
    EXPECT_EQ(decoder.Next(&decoded), FrameDecoder::Result::kNeedMore);
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

// Joins all golden frames into one stream and cuts it at every possible place, inside length
// headers as well as bodies.
TEST(LinkFrameTest, ByteByByteFeedKeepsThePartialTail) {
  std::string stream;
  for (const auto& g : Goldens()) stream += Unhex(g.hex);
  FrameDecoder decoder;
  std::vector<std::string> kinds;
  // Next is drained after each byte, and the last result must be kNeedMore: an incomplete header
  // or body is a reason to wait, not an error.
  for (size_t i = 0; i < stream.size(); ++i) {
    decoder.Feed(&stream[i], 1);
    Frame frame;
    FrameDecoder::Result r;
    while ((r = decoder.Next(&frame)) == FrameDecoder::Result::kFrame) kinds.push_back(FrameKind(frame));
    ASSERT_EQ(r, FrameDecoder::Result::kNeedMore) << "at byte " << i << ": " << decoder.error();
  }
  ASSERT_EQ(kinds.size(), Goldens().size());
  EXPECT_EQ(kinds.front(), "hello");
  // FrameKind names the outer member only, so requests and responses both count as "rpc".
  EXPECT_EQ(kinds[13], "rpc");
  EXPECT_EQ(kinds.back(), "data");
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(LinkFrameTest, SeveralFramesInOnePieceAndOneSplitAcrossPieces) {
  // a is 12 bytes and b is 23, so the first Feed passes 12 + 11 = 23 bytes and the second the
  // remaining 24.
  const std::string a = Unhex(Goldens()[0].hex), b = Unhex(Goldens()[13].hex);
  const std::string all = a + b + a;
  FrameDecoder decoder;
  // First piece: a whole frame and half of the next.
  decoder.Feed(all.data(), a.size() + b.size() / 2);
  Frame f;
  ASSERT_EQ(decoder.Next(&f), FrameDecoder::Result::kFrame);
  EXPECT_TRUE(f.has_hello());
  // The half frame must stay buffered without its length header being dropped, which the count of
  // 11 bytes on the next line confirms.
  EXPECT_EQ(decoder.Next(&f), FrameDecoder::Result::kNeedMore);
  EXPECT_EQ(decoder.buffered(), b.size() / 2);
  decoder.Feed(all.data() + a.size() + b.size() / 2, all.size() - a.size() - b.size() / 2);
  ASSERT_EQ(decoder.Next(&f), FrameDecoder::Result::kFrame);
  ASSERT_TRUE(f.has_rpc());
  EXPECT_EQ(f.rpc().request().method(), "login");
  ASSERT_EQ(decoder.Next(&f), FrameDecoder::Result::kFrame);
  EXPECT_TRUE(f.has_hello());
}

TEST(LinkFrameTest, MalformedInputIsAFinalProtocolError) {
  // Each row breaks a different rule. 01 00 00 01 is one byte above the limit and fails before any
  // body arrives. In 0a ff the length varint never ends. 50 01 is well-formed protobuf, but field
  // 10 is no body member. In c3 28 the first byte opens a two-byte UTF-8 sequence that 28 cannot
  // continue.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zero length", Unhex("00 00 00 00")},
      {"over 16 MiB", Unhex("01 00 00 01")},
      {"body does not parse", Unhex("00 00 00 02 0a ff")},
      {"no body member", Unhex("00 00 00 02 50 01")},
      {"bad utf-8 token", Unhex("00 00 00 06 0a 04 12 02 c3 28")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder per row is needed because an error is final for the decoder that met it.
    FrameDecoder decoder;
    decoder.Feed(c.bytes.data(), c.bytes.size());
    Frame f;
    EXPECT_EQ(decoder.Next(&f), FrameDecoder::Result::kError);
    EXPECT_FALSE(decoder.error().empty());
    // Sticky: a good frame afterwards is not decoded.
    const std::string good = Unhex(Goldens()[0].hex);
    decoder.Feed(good.data(), good.size());
    EXPECT_EQ(decoder.Next(&f), FrameDecoder::Result::kError);
  }
}

TEST(LinkFrameTest, LimitIsSixteenMebibytesInclusive) {
  // The length header alone decides: 16 MiB waits for its body.
  FrameDecoder decoder;
  const std::string header = Unhex("01 00 00 00");
  decoder.Feed(header.data(), header.size());
  Frame f;
  EXPECT_EQ(decoder.Next(&f), FrameDecoder::Result::kNeedMore);

  // A data frame whose encoding would exceed the limit is not encoded.
  Frame big;
  // The payload alone fills the limit, so the tags and lengths around it push the body over.
  big.mutable_data()->set_payload(std::string(kMaxFrameSize, 'x'));
  EXPECT_TRUE(EncodeFrame(big).empty());
  // A frame with no member set also encodes to an empty string, so callers see one failure value
  // for both cases.
  Frame none;
  EXPECT_TRUE(EncodeFrame(none).empty());

  // A data frame of exactly 16 MiB passes both ways.
  Frame exact;
  // Frame: tag and 4-byte length of Data; Data: tag and 4-byte length of the payload.
  exact.mutable_data()->set_payload(std::string(kMaxFrameSize - 10, 'y'));
  // Checks the arithmetic behind the 10: two tags of one byte and two lengths of four bytes each.
  // Four bytes hold lengths from 2^21 up to 2^28 - 1, which covers both values here.
  ASSERT_EQ(exact.ByteSizeLong(), kMaxFrameSize);
  const std::string wire = EncodeFrame(exact);
  // The four header bytes come on top of the limit, which applies to the body alone.
  ASSERT_EQ(wire.size(), kMaxFrameSize + 4);
  FrameDecoder d2;
  d2.Feed(wire.data(), wire.size());
  ASSERT_EQ(d2.Next(&f), FrameDecoder::Result::kFrame);
  EXPECT_EQ(f.data().payload().size(), kMaxFrameSize - 10);
}

}  // namespace
}  // namespace mvx::link
