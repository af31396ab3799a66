/*
 * Builds and recognises the 16-byte RED feedback packets. Both writers start from one common
 * header and fill the last three bytes; both recognisers and the reader share one check of that
 * header, so the two directions must change together. Values are clamped on reading, not on
 * writing.
 */
#include "media_engine/audio_coding/red_feedback.h"

#include <algorithm>

#include "modules/rtp_rtcp/source/byte_io.h"

namespace vela::media {

namespace {

constexpr uint8_t kFirstByte = 0x80 | 15;
constexpr uint8_t kPayloadSpecificFeedback = 206;
// In 32-bit words minus one: 16 / 4 - 1 = 3.
constexpr uint16_t kLengthField = kRedFeedbackSize / 4 - 1;

RedFeedbackPacket Header(uint32_t media_ssrc, uint8_t type) {
  RedFeedbackPacket p{};
  p[0] = kFirstByte;
  p[1] = kPayloadSpecificFeedback;
  webrtc::ByteWriter<uint16_t>::WriteBigEndian(&p[2], kLengthField);
  webrtc::ByteWriter<uint32_t>::WriteBigEndian(&p[4], kRedFeedbackSenderSsrc);
  webrtc::ByteWriter<uint32_t>::WriteBigEndian(&p[8], media_ssrc);
  p[12] = type;
  return p;
}

}  // namespace

RedFeedbackPacket WriteRedRequestPacket(uint32_t media_ssrc, const RedRequest& request) {
  RedFeedbackPacket p = Header(media_ssrc, kRedFeedbackRequest);
  p[13] = static_cast<uint8_t>(request.bitrate_kbps & 0xFF);
  p[14] = static_cast<uint8_t>(request.number);
  p[15] = static_cast<uint8_t>(request.offset);
  return p;
}

RedFeedbackPacket WriteRedReportPacket(uint32_t media_ssrc, std::optional<uint8_t> fraction_lost,
                                       bool new_red_nack_logic) {
  RedFeedbackPacket p = Header(media_ssrc, kRedFeedbackReport);
  // Scales 0..255 to percent, rounded down: 128 gives 50 and 255 gives 99.
  p[13] = fraction_lost ? static_cast<uint8_t>((*fraction_lost * 100) >> 8) : 0;
  p[14] = new_red_nack_logic ? 2 : 1;
  p[15] = 0;
  return p;
}

namespace {

bool IsRedFeedback(rtc::ArrayView<const uint8_t> packet, uint8_t type) {
  // The size is tested first, so the indexing after it stays within the packet.
  return packet.size() == kRedFeedbackSize && packet[0] == kFirstByte && packet[1] == kPayloadSpecificFeedback &&
         webrtc::ByteReader<uint16_t>::ReadBigEndian(&packet[2]) == kLengthField && packet[12] == type;
}

}  // namespace

bool IsRedRequestPacket(rtc::ArrayView<const uint8_t> packet) { return IsRedFeedback(packet, kRedFeedbackRequest); }
bool IsRedReportPacket(rtc::ArrayView<const uint8_t> packet) { return IsRedFeedback(packet, kRedFeedbackReport); }

std::optional<ReceivedRedRequest> ReadRedRequest(rtc::ArrayView<const uint8_t> packet, int max_ana_bitrate_bps) {
  if (!IsRedFeedback(packet, kRedFeedbackRequest)) return std::nullopt;
  ReceivedRedRequest r;
  r.media_ssrc = webrtc::ByteReader<uint32_t>::ReadBigEndian(&packet[8]);
  // The limit is at least 1 kbps: a maximum of 500 bps would otherwise divide to 0 and turn a real
  // request into one for no bitrate. A requested 0 stays 0.
  r.request.bitrate_kbps = std::min<int>(packet[13], std::max(max_ana_bitrate_bps / 1000, 1));
  r.request.number = std::clamp<int>(packet[14], 1, 5);
  r.request.offset = std::clamp<int>(packet[15], 2, 5);
  return r;
}

}  // namespace vela::media
