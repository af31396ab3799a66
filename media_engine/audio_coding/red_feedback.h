// The receiver-driven RED feedback: a 16-byte payload-specific feedback
// packet (format 15) from an audio receiver to the sender of its stream.
//
//   0      0x8F (version 2, format 15)     1   206 (payload-specific feedback)
//   2..3   3 (length in words minus one)    4..7  sender SSRC, always 1
//   8..11  media SSRC (the sender's)        12  type: 1 request, 3 report
//   13     request: bitrate kbps (low 8 bits); report: loss x 100 >> 8
//   14     request: copies N; report: 2 with the new RED-NACK logic, else 1
//   15     request: distance D; report: 0
//
// The sender reads a request only at exactly 16 bytes with length field 3;
// the fields come from the network, so N is clamped to 1-5, D to 2-5 and the
// bitrate to "maxAnaBitrate" (0 asks for no bitrate: the encoder's own
// target stays).
#pragma once

#include <stdint.h>

#include <array>
#include <optional>

#include "api/array_view.h"

namespace vela::media {

inline constexpr size_t kRedFeedbackSize = 16;
inline constexpr uint8_t kRedFeedbackRequest = 1;
inline constexpr uint8_t kRedFeedbackReport = 3;
inline constexpr uint32_t kRedFeedbackSenderSsrc = 1;

// What the sender's RED encoder is asked for: N copies at distance D, and
// the primary encoder's target (the copies come on top).
struct RedRequest {
  int number = 1;
  int offset = 3;
  int bitrate_kbps = 0;
  bool operator==(const RedRequest&) const = default;
};

using RedFeedbackPacket = std::array<uint8_t, kRedFeedbackSize>;

RedFeedbackPacket WriteRedRequestPacket(uint32_t media_ssrc, const RedRequest& request);
// `fraction_lost`: the stream's fraction lost (0..255), none without statistics.
RedFeedbackPacket WriteRedReportPacket(uint32_t media_ssrc, std::optional<uint8_t> fraction_lost,
                                       bool new_red_nack_logic);

struct ReceivedRedRequest {
  uint32_t media_ssrc = 0;
  RedRequest request;
};

// The request a feedback packet carries, clamped; none for anything but a
// well-formed request (reports included).
std::optional<ReceivedRedRequest> ReadRedRequest(rtc::ArrayView<const uint8_t> packet, int max_ana_bitrate_bps);
// A well-formed request (type 1) or report (type 3), whatever its fields.
bool IsRedRequestPacket(rtc::ArrayView<const uint8_t> packet);
bool IsRedReportPacket(rtc::ArrayView<const uint8_t> packet);

}  // namespace vela::media
