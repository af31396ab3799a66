/*
 * Estimates from arriving packets how long playout must wait for RED copies to repair losses.
 * Packets newer in sequence update the loss bursts, packet length, copy count and distance; late
 * ones do not count as losses. The hold is then worked out afresh on each arrival from that shared
 * state.
 */
#include "media_engine/audio_coding/red_playout_hold.h"

#include <algorithm>

#include "modules/include/module_common_types_public.h"

namespace vela::media {
namespace {

struct Copies {
  int count = 0;
  int smallest_offset = 0;
};

// The copies of a RED payload (none for the primary alone); false for one
// that does not parse.
bool ReadCopies(rtc::ArrayView<const uint8_t> payload, Copies* copies) {
  *copies = Copies();
  size_t at = 0;
  while (true) {
    if (at >= payload.size()) return false;
    if (!(payload[at] & 0x80)) return true;  // the primary's one-byte header
    if (at + 4 > payload.size()) return false;
    // The 14-bit offset is the second byte and the top six bits of the third: 0x2D, 0x00 gives
    // 2880, or 60 ms at 48 kHz.
    const int offset = (payload[at + 1] << 6) | (payload[at + 2] >> 2);
    if (offset > 0 && (copies->count == 0 || offset < copies->smallest_offset)) copies->smallest_offset = offset;
    if (offset > 0) ++copies->count;
    at += 4;
  }
}

}  // namespace

int RedPlayoutHold::OnPacket(uint16_t sequence_number, uint32_t timestamp, bool is_red,
                             rtc::ArrayView<const uint8_t> payload, int clock_rate_hz) {
  ++arrivals_;
  if (!started_) {
    started_ = true;
    newest_ = sequence_number;
    newest_timestamp_ = timestamp;
  } else if (webrtc::IsNewerSequenceNumber(sequence_number, newest_)) {
    // The 16-bit cast handles wrap-around: from 65534 to 1 is a step of 3, so two packets were
    // lost.
    const uint16_t step = static_cast<uint16_t>(sequence_number - newest_);
    if (step > 1) {
      last_loss_ = arrivals_;
      bursts_[next_burst_] = step - 1;
      next_burst_ = (next_burst_ + 1) % kBursts;
      stored_bursts_ = std::min(stored_bursts_ + 1, kBursts);
    }
    if (clock_rate_hz > 0) {
      const int64_t ms = int64_t{timestamp - newest_timestamp_} * 1000 / clock_rate_hz / step;
      // Values outside 1 to 120 ms keep the previous length, so the divisor below is never 0.
      if (ms > 0 && ms <= 120) packet_ms_ = static_cast<int>(ms);
    }
    newest_ = sequence_number;
    newest_timestamp_ = timestamp;
    Copies copies;
    if (is_red && clock_rate_hz > 0 && ReadCopies(payload, &copies)) {
      copies_ = copies.count;
      const int64_t offset_ms = int64_t{copies.smallest_offset} * 1000 / clock_rate_hz;
      // Rounded to the nearest packet: 60 ms at 20-ms packets is (60 + 10) / 20 = 3.
      distance_ = copies.count ? std::max<int>(1, static_cast<int>((offset_ms + packet_ms_ / 2) / packet_ms_)) : 0;
    }
  }
  if (!is_red) copies_ = 0;
  hold_ms_ = Decide();
  return hold_ms_;
}

int RedPlayoutHold::Decide() const {
  const bool lossy = last_loss_ >= 0 && arrivals_ - last_loss_ < kLossMemoryPackets;
  if (!lossy || copies_ == 0 || distance_ == 0 || stored_bursts_ == 0) return 0;
  int late = 0;  // packets
  for (int i = 0; i < stored_bursts_; ++i) {
    // Rounds up, then caps at the copies sent: a burst of 4 at distance 3 needs 2 steps, but with
    // one copy reaches 1, so 3 packets late and a hold of 80 ms at 20 ms each.
    const int reach = std::min((bursts_[i] + distance_ - 1) / distance_, copies_);
    late = std::max(late, reach * distance_);
  }
  return late * packet_ms_ + packet_ms_;
}

}  // namespace vela::media
