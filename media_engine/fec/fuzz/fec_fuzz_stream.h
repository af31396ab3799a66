// What the FEC receiver fuzz harnesses share: the stream's SSRCs, a reader
// of the input's bytes, delivery of a packet with the input's flips and
// truncation (the receiver's holdings checked against its caps after each),
// and raw RTP packets of the input's bytes.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace vela::fec::fuzz {

constexpr uint32_t kFuzzMediaSsrc = 0x0A0B0C0D;
constexpr uint32_t kFuzzFecSsrc = 0x01020304;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>((Byte() << 8) | Byte()); }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

template <typename Receiver>
void Deliver(Receiver& receiver, std::vector<uint8_t> bytes, Input& in) {
  // Flips and a truncation, as the input says.
  const uint8_t change = in.Byte();
  if (change & 0x80) bytes[in.U16() % bytes.size()] ^= static_cast<uint8_t>(1 << (change & 7));
  if ((change & 0x40) && bytes.size() > 12) bytes.resize(12 + in.U16() % (bytes.size() - 12));
  webrtc::RtpPacketReceived packet;
  if (packet.Parse(bytes.data(), bytes.size())) receiver.OnRtpPacket(packet);
  if (receiver.group_count() > Receiver::kMaxGroups || receiver.fec_bytes() > Receiver::kMaxFecBytes ||
      receiver.media_count() > Receiver::kMaxMediaPackets)
    abort();
}

inline std::vector<uint8_t> RawPacket(uint32_t ssrc, uint16_t seq, std::vector<uint8_t> payload) {
  webrtc::RtpPacketToSend p(nullptr, payload.size() + 16);
  p.SetPayloadType(100);
  p.SetSequenceNumber(seq);
  p.SetSsrc(ssrc);
  uint8_t* out = p.AllocatePayload(payload.size());
  if (!payload.empty()) memcpy(out, payload.data(), payload.size());
  return std::vector<uint8_t>(p.data(), p.data() + p.size());
}

}  // namespace vela::fec::fuzz
