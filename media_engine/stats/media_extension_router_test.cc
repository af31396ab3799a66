// MediaExtensionRouter: finding an extension in received RTP headers of
// either form, and the routes between a factory's queue and its streams.
#include "media_engine/stats/media_extension_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace vela::media {
namespace {

using Bytes = std::vector<uint8_t>;

// A version-2 header with `csrcs` CSRCs and, when `profile` is not 0, an
// extension block of `profile` over `body` (its word count from the body's
// size unless `words` is given).
Bytes Header(uint16_t profile, Bytes body, int csrcs = 0, int words = -1) {
  // The first byte joins version 2 (0x80), the extension bit (0x10) and the CSRC count in the low
  // four bits: a profile with two CSRCs gives 0x92. The twelve fixed bytes end with the SSRC, 42.
  Bytes h = {static_cast<uint8_t>(0x80 | (profile ? 0x10 : 0) | csrcs), 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 42};
  for (int i = 0; i < 4 * csrcs; ++i) h.push_back(static_cast<uint8_t>(i));
  if (!profile) return h;
  while (body.size() % 4) body.push_back(0);
  // The count is in 32-bit words, hence the padding before it: nine bytes become twelve, count 3.
  // Passing 9 for words claims 36 bytes where only 12 follow.
  const int count = words >= 0 ? words : static_cast<int>(body.size() / 4);
  h.insert(h.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile), 0,
                     static_cast<uint8_t>(count)});
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

TEST(MediaExtensionRouterTest, FindsTheExtensionInEitherHeaderForm) {
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    Bytes header;
    int id;
    Bytes found;
  };
  // A one-byte element packs its id in the high four bits and its length less one in the low four:
  // 0x57 is id 5 with eight bytes, 0x10 is id 1 with one. Two-byte elements spell out id and
  // length, so id 20 and length 0 can be written. A zero byte between elements is padding in both
  // forms, and id 15 (0xF0) ends a one-byte block.
  const Case cases[] = {
      {"one-byte, after the audio level and padding", Header(0xBEDE, {0x10, 0x85, 0, 0, 0x57, 1, 2, 3, 4, 5, 6, 7, 8}), 5,
       eight},
      {"one-byte, behind two CSRCs", Header(0xBEDE, {0x57, 1, 2, 3, 4, 5, 6, 7, 8}, 2), 5, eight},
      {"one-byte, another id", Header(0xBEDE, {0x10, 0x85, 0x57, 1, 2, 3, 4, 5, 6, 7, 8}), 1, {0x85}},
      {"one-byte, id absent", Header(0xBEDE, {0x10, 0x85}), 5, {}},
      {"one-byte, past the stop id", Header(0xBEDE, {0xF0, 0x57, 1, 2, 3, 4, 5, 6, 7, 8}), 5, {}},
      {"one-byte, element past the block", Header(0xBEDE, {0x10, 0x85, 0x57, 1}), 5, {}},
      {"two-byte", Header(0x1000, {1, 1, 0x85, 0, 20, 8, 1, 2, 3, 4, 5, 6, 7, 8}), 20, eight},
      {"two-byte, empty element", Header(0x1000, {20, 0, 3, 1, 9}), 3, {9}},
      {"block longer than the header", Header(0xBEDE, {0x57, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 9), 5, {}},
      {"unknown profile", Header(0xABCD, {0x57, 1, 2, 3, 4, 5, 6, 7, 8}), 5, {}},
      {"no extension bit", Header(0, {}), 5, {}},
      {"not an RTP header", Bytes{0x10, 0, 0}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = MediaExtensionRouter::FindExtension(c.header, c.id);
    // An absent id and a malformed header both come back as an empty span, so both kinds of case
    // expect an empty result.
    EXPECT_EQ(Bytes(found.begin(), found.end()), c.found);
  }
}

// A factory's end: a queue of messages and what it received.
class Endpoint : public MediaExtensionEndpoint {
 public:
  bool TakeMediaExtension(uint8_t* payload) override {
    if (queue.empty()) return false;
    // Copies just the bytes the message holds, so the tests queue full eight-byte messages to
    // overwrite the whole payload.
    std::copy(queue.front().begin(), queue.front().end(), payload);
    queue.pop_front();
    return true;
  }
  void OnMediaExtension(const uint8_t* data, size_t size, uint32_t ssrc) override {
    // Built from a pointer range, so zero bytes inside the message are kept.
    received.push_back(std::to_string(ssrc) + ":" + std::string(data, data + size));
  }
  std::deque<Bytes> queue;
  std::vector<std::string> received;
};

TEST(MediaExtensionRouterTest, SendersTakeTheirFactorysMessagesWhereNegotiated) {
  MediaExtensionRouter router;
  auto a = std::make_shared<Endpoint>();
  auto b = std::make_shared<Endpoint>();
  router.RouteSender(1, a, 5);
  router.RouteSender(2, b, 0);  // not negotiated
  router.RouteSender(3, b, 15);  // a two-byte id: not written
  a->queue = {Bytes(8, 'a'), Bytes(8, 'A')};
  b->queue = {Bytes(8, 'b'), Bytes(8, 'B')};
  uint8_t payload[8] = {};
  EXPECT_EQ(router.NextForPacket(1, payload), 5);
  EXPECT_EQ(Bytes(payload, payload + 8), Bytes(8, 'a'));
  EXPECT_EQ(router.NextForPacket(9, payload), 0) << "no route";
  // A packet of an SSRC without a route must not cost an endpoint a message.
  EXPECT_EQ(b->queue.size(), 2u);
  EXPECT_EQ(router.NextForPacket(2, payload), 0);
  EXPECT_EQ(b->queue.size(), 1u) << "taken and dropped where not negotiated";
  EXPECT_EQ(router.NextForPacket(3, payload), 0);
  EXPECT_TRUE(b->queue.empty());
  EXPECT_EQ(router.NextForPacket(2, payload), 0) << "nothing queued";
  EXPECT_EQ(router.NextForPacket(1, payload), 5);
  EXPECT_EQ(Bytes(payload, payload + 8), Bytes(8, 'A'));
  EXPECT_EQ(router.NextForPacket(1, payload), 0);
  // A route outlives no endpoint, and a later route of the SSRC wins.
  a->queue = {Bytes(8, 'x')};
  // The 'x' left in a's queue is a marker: once this route replaces the old one nothing may take
  // it, which the last check of the test confirms.
  router.RouteSender(1, b, 7);
  b->queue = {Bytes(8, 'y')};
  EXPECT_EQ(router.NextForPacket(1, payload), 7);
  EXPECT_EQ(payload[0], 'y');
  // The router holds endpoints weakly, so dropping the last strong reference makes the route
  // answer 0 although nobody removed it.
  b.reset();
  EXPECT_EQ(router.NextForPacket(1, payload), 0);
  router.Unroute(a.get());
  EXPECT_EQ(router.NextForPacket(1, payload), 0);
  EXPECT_EQ(a->queue.size(), 1u);
}

TEST(MediaExtensionRouterTest, ReceivedHeadersReachTheirFactoryWithTheSsrc) {
  MediaExtensionRouter router;
  EXPECT_FALSE(router.has_receivers());
  auto a = std::make_shared<Endpoint>();
  router.RouteReceiver(42, a, 5);
  router.RouteReceiver(43, a, 0);
  EXPECT_TRUE(router.has_receivers());
  // Eleven bytes, padded to twelve: the audio level, then id 5 with five letters and three zeros.
  const Bytes header = Header(0xBEDE, {0x10, 0x85, 0x57, 'h', 'e', 'l', 'l', 'o', 0, 0, 0});
  router.OnReceivedHeader(42, header);
  router.OnReceivedHeader(43, header);  // not negotiated on that stream
  router.OnReceivedHeader(44, header);  // not routed
  router.OnReceivedHeader(42, Header(0xBEDE, {0x10, 0x85}));  // none on this packet
  // The explicit length 11 is the three characters of the SSRC prefix plus the eight bytes;
  // without it the string would end at the first zero.
  EXPECT_EQ(a->received, (std::vector<std::string>{std::string("42:hello\0\0\0", 11)}));
  router.Unroute(a.get());
  EXPECT_FALSE(router.has_receivers());
  router.OnReceivedHeader(42, header);
  EXPECT_EQ(a->received.size(), 1u);
}

}  // namespace
}  // namespace vela::media
