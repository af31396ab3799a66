// The jitter buffer's hold for RED copies: per received packet sequence,
// the hold after the last packet.
#include "media_engine/audio_coding/red_playout_hold.h"

#include <gtest/gtest.h>

#include <vector>

namespace vela::media {
namespace {

constexpr int kClock = 48000;

// A RED payload whose copies lie `offsets` (in packets of `packet_ms`) back,
// oldest first, each block 3 bytes.
std::vector<uint8_t> RedPayload(const std::vector<int>& offsets, int packet_ms) {
  std::vector<uint8_t> p;
  for (int packets : offsets) {
    const int offset = packets * packet_ms * kClock / 1000;
    p.push_back(0x80 | 111);
    p.push_back(static_cast<uint8_t>(offset >> 6));
    p.push_back(static_cast<uint8_t>((offset & 0x3F) << 2));
    p.push_back(3);
  }
  p.push_back(111);
  p.insert(p.end(), 3 * (offsets.size() + 1), 0x55);
  return p;
}

struct Arrival {
  uint16_t seq;
  bool red = true;
};

TEST(RedPlayoutHoldTest, HoldsForTheCopiesTheRecentBurstsNeed) {
  struct Case {
    const char* name;
    std::vector<int> offsets;  // of every RED packet, in packets
    int packet_ms;
    std::vector<Arrival> arrivals;
    int hold_ms;
  };
  const std::vector<int> two_apart_2 = {4, 2};  // N 2, D 2
  const Case cases[] = {
      {"lossless: no hold", two_apart_2, 20, {{1}, {2}, {3}, {4}}, 0},
      {"one lost, N 2 D 2: the first copy, 2 packets on", two_apart_2, 20, {{1}, {2}, {4}, {5}}, 2 * 20 + 20},
      {"three lost: the second copy, 4 on", two_apart_2, 20, {{1}, {5}, {6}}, 4 * 20 + 20},
      {"seven lost: no more than N x D", two_apart_2, 20, {{1}, {9}, {10}}, 4 * 20 + 20},
      {"the longest recent burst counts", two_apart_2, 20, {{1}, {5}, {6}, {8}, {9}}, 4 * 20 + 20},
      {"N 1 D 3, three lost", {3}, 20, {{1}, {5}, {6}}, 3 * 20 + 20},
      {"N 3 D 5, one lost", {15, 10, 5}, 20, {{1}, {3}, {4}}, 5 * 20 + 20},
      {"10-ms packets", two_apart_2, 10, {{1}, {5}, {6}}, 4 * 10 + 10},
      {"the primary alone", {}, 20, {{1}, {3}, {4}}, 0},
      {"plain packets after a loss", two_apart_2, 20, {{1}, {3}, {4, false}}, 0},
      {"a late packet is no loss", two_apart_2, 20, {{1}, {3}, {2}, {4}}, 2 * 20 + 20},
      {"the wrap is no loss", two_apart_2, 20, {{65534}, {65535}, {0}, {1}}, 0},
      {"a loss across the wrap", two_apart_2, 20, {{65534}, {0}, {1}}, 2 * 20 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedPlayoutHold hold;
    const std::vector<uint8_t> red = RedPayload(c.offsets, c.packet_ms);
    const std::vector<uint8_t> plain(20, 0x55);
    int last = -1;
    for (const Arrival& a : c.arrivals) {
      const uint32_t timestamp = static_cast<uint32_t>(a.seq) * c.packet_ms * kClock / 1000;
      last = hold.OnPacket(a.seq, timestamp, a.red, a.red ? red : plain, kClock);
    }
    EXPECT_EQ(last, c.hold_ms);
    EXPECT_EQ(hold.hold_ms(), last);
  }
}

TEST(RedPlayoutHoldTest, ReleasedWhenLossesStopAndKeptOverABadHeader) {
  const std::vector<uint8_t> red = RedPayload({4, 2}, 20);
  RedPlayoutHold hold;
  uint16_t seq = 100;
  auto arrive = [&](rtc::ArrayView<const uint8_t> payload) {
    const int h = hold.OnPacket(seq, seq * 960u, true, payload, kClock);
    ++seq;
    return h;
  };
  arrive(red);
  seq += 1;  // one lost
  EXPECT_EQ(arrive(red), 60);
  // A header cut short keeps the copies read before.
  EXPECT_EQ(arrive(rtc::ArrayView<const uint8_t>(red.data(), 3)), 60);
  // The arrival that brought the loss is the first of the memory's.
  for (int i = 2; i < RedPlayoutHold::kLossMemoryPackets; ++i) ASSERT_EQ(arrive(red), 60) << i;
  EXPECT_EQ(arrive(red), 0);
}

}  // namespace
}  // namespace vela::media
