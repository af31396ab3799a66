// How long a receiver's jitter buffer holds its audio so that RED copies
// can still restore lost packets. A copy m x D packets back arrives that
// much after the packet it repeats was due, too late for a buffer that
// plays out sooner. A burst of L lost packets needs, for its first packet,
// the copy ceil(L / D) x D packets later (the first packet after the burst
// that carries it), and nothing later than N x D can help. The hold is
// that lateness plus one packet for the longest of the last `kBursts`
// bursts, and 0 once no packet was lost within the last
// `kLossMemoryPackets` arrivals or the stream carries no copies: a lossless
// stream keeps the jitter buffer's own delay.
//
// N and D are read from each RED packet: its copies' count and the
// smallest timestamp offset in packets. Not thread-safe.
#pragma once

#include <stdint.h>

#include <array>

#include "api/array_view.h"

namespace vela::media {

class RedPlayoutHold {
 public:
  static constexpr int kLossMemoryPackets = 300;
  static constexpr int kBursts = 20;  // the recent bursts judged

  // One received packet: `is_red` when `payload` is RFC 2198 RED, whose
  // offsets count at `clock_rate_hz`. Returns the hold in ms.
  int OnPacket(uint16_t sequence_number, uint32_t timestamp, bool is_red, rtc::ArrayView<const uint8_t> payload,
               int clock_rate_hz);
  int hold_ms() const { return hold_ms_; }

 private:
  int Decide() const;

  bool started_ = false;
  uint16_t newest_ = 0;
  uint32_t newest_timestamp_ = 0;
  int64_t arrivals_ = 0;
  int64_t last_loss_ = -1;  // arrival count at the last gap
  std::array<int, kBursts> bursts_{};  // lengths, newest at `next_burst_ - 1`
  int next_burst_ = 0;
  int stored_bursts_ = 0;
  int copies_ = 0;    // N of the newest RED packet
  int distance_ = 0;  // D, in packets
  int packet_ms_ = 20;  // between the two newest packets
  int hold_ms_ = 0;
};

}  // namespace vela::media
