// libFuzzer harness of the RS FlexFEC reader and receiver (and the sender
// feeding them). The input drives a stream: the sender's protection rates
// and frame limits, media packets (sizes, markers, key frames, gaps), which
// of them and of the sender's FEC packets arrive, bit flips and truncations
// of those, and raw FEC and media packets of the input's bytes. Every
// rebuilt packet must be an RTP packet of 12 to 1488 bytes with the
// protected SSRC, and the receiver's holdings must stay under their caps.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "media_engine/fec/fuzz/fec_fuzz_stream.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsflexfec_format.h"
#include "media_engine/fec/rsflexfec_receiver.h"
#include "media_engine/fec/rsflexfec_sender.h"

namespace {

using vela::fec::RsFlexfecReceiver;
using vela::fec::RsFlexfecSender;
using namespace vela::fec::fuzz;

class CheckingSink : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override {
    webrtc::RtpPacketReceived parsed;
    if (length < 12 || length > vela::fec::kRsFlexfecMaxMediaBytes || vela::fec::RtpSsrc(packet) != kFuzzMediaSsrc ||
        !parsed.Parse(packet, length))
      abort();
  }
};

// A raw FEC payload with a valid-looking stream part, so that the input's
// bytes reach the group and decode logic more often than chance allows.
std::vector<uint8_t> ShapedFec(Input& in) {
  std::vector<uint8_t> payload = in.Bytes(20 + in.Byte() * 4);
  if (payload.size() < 20) return payload;
  payload[8] = 1;
  payload[12] = kFuzzMediaSsrc >> 24;
  payload[13] = (kFuzzMediaSsrc >> 16) & 0xFF;
  payload[14] = (kFuzzMediaSsrc >> 8) & 0xFF;
  payload[15] = kFuzzMediaSsrc & 0xFF;
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input in(data, size);
  webrtc::SimulatedClock clock(1000000);
  CheckingSink sink;
  RsFlexfecReceiver receiver(&clock, kFuzzFecSsrc, kFuzzMediaSsrc, &sink);
  RsFlexfecSender sender(101, kFuzzFecSsrc, kFuzzMediaSsrc, "", {}, {}, nullptr, &clock);
  uint16_t seq = in.U16();
  uint16_t raw_fec_seq = 0;
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    switch (op & 3) {
      case 0: {
        webrtc::FecProtectionParams delta, key;
        delta.fec_rate = in.Byte();
        delta.max_fec_frames = in.Byte() % 4;
        key.fec_rate = in.Byte();
        key.max_fec_frames = 1;
        sender.SetProtectionParameters(delta, key);
        break;
      }
      case 1: {
        webrtc::RtpPacketToSend media(nullptr, 1700);
        media.SetPayloadType(96);
        media.SetSequenceNumber(seq);
        media.SetTimestamp(3000u * (seq / 4));
        media.SetSsrc(kFuzzMediaSsrc);
        media.SetMarker(op & 4);
        media.set_is_key_frame(op & 0x20);
        const size_t length = 1 + (static_cast<size_t>(in.Byte()) * 6);
        uint8_t* payload = media.AllocatePayload(length);
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(seq + i);
        if (op & 0x10) media.SetPadding(1 + (op >> 6));
        seq = static_cast<uint16_t>(seq + 1 + ((op >> 3) & 1 ? in.Byte() % 64 : 0));
        sender.AddPacketAndGenerateFec(media);
        if (!(op & 0x40)) Deliver(receiver, std::vector<uint8_t>(media.data(), media.data() + media.size()), in);
        const uint8_t drops = in.Byte();
        int j = 0;
        for (const auto& fec : sender.GetFecPackets())
          if (!((drops >> (j++ & 7)) & 1))
            Deliver(receiver, std::vector<uint8_t>(fec->data(), fec->data() + fec->size()), in);
        break;
      }
      case 2:
        Deliver(receiver, RawPacket(kFuzzFecSsrc, raw_fec_seq++, (op & 4) ? ShapedFec(in) : in.Bytes(in.Byte() * 2)),
                in);
        break;
      case 3:
        Deliver(receiver, RawPacket(kFuzzMediaSsrc, in.U16(), in.Bytes(in.Byte())), in);
        break;
    }
  }
  return 0;
}
