// Helpers of the FEC stream tests: parsed copies of RTP packets, FEC RTP
// packets around a payload, and a sink that keeps each rebuilt packet and
// can hand it back to the receiver (plain and marked recovered).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"

namespace vela::fec::test {

using Bytes = std::vector<uint8_t>;

inline webrtc::RtpPacketReceived Received(const uint8_t* data, size_t size) {
  webrtc::RtpPacketReceived p;
  EXPECT_TRUE(p.Parse(data, size));
  return p;
}
inline webrtc::RtpPacketReceived Received(const webrtc::RtpPacket& packet) {
  return Received(packet.data(), packet.size());
}

// An RTP packet of the FEC stream around a payload.
inline webrtc::RtpPacketReceived FecRtpPacket(int payload_type, uint32_t ssrc, uint16_t seq, const Bytes& payload) {
  webrtc::RtpPacketToSend p(nullptr, payload.size() + 16);
  p.SetPayloadType(payload_type);
  p.SetSequenceNumber(seq);
  p.SetSsrc(ssrc);
  memcpy(p.AllocatePayload(payload.size()), payload.data(), payload.size());
  return Received(p);
}

template <typename Receiver>
class RecordingSink : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override {
    packets.emplace_back(packet, packet + length);
    if (feed_back) {
      webrtc::RtpPacketReceived again = Received(packet, length);
      feed_back->OnRtpPacket(again);
      again.set_recovered(true);
      feed_back->OnRtpPacket(again);
    }
  }
  std::vector<Bytes> packets;
  Receiver* feed_back = nullptr;
};

// The bad packets of the stream tests' bad-input tables, made from a group
// of FEC packets (`fec`): its packet `index` with `change` applied, or the
// first `n` bytes of its first one.
template <typename Group>
std::function<Bytes(const Group&)> EditedFec(int index, std::function<void(Bytes&)> change) {
  return [index, change](const Group& g) {
    Bytes b = g.fec[index];
    change(b);
    return b;
  };
}
template <typename Group>
std::function<Bytes(const Group&)> FecPrefix(size_t n) {
  return [n](const Group& g) { return Bytes(g.fec[0].begin(), g.fec[0].begin() + n); };
}

}  // namespace vela::fec::test
