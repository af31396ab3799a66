// libFuzzer harness of the RsFEC receiver (and the sender feeding it). The
// input drives a stream: the sender's parameters, media packets (sizes,
// markers, gaps), which of them and of the sender's RsFEC packets arrive,
// bit flips and truncations of those, and raw packets of the input's bytes;
// the code is the first byte's low bit. Every rebuilt packet must be 12 to
// 1500 bytes with the protected SSRC, and the receiver's holdings must stay
// under their caps.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/fuzz/fec_fuzz_stream.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsfec_receiver.h"
#include "media_engine/fec/rsfec_sender.h"

namespace {

using vela::fec::RsfecReceiver;
using vela::fec::RsfecSender;
using namespace vela::fec::fuzz;

class CheckingSink : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override {
    if (length < 12 || length > vela::fec::kRsfecMaxPacketBytes || vela::fec::RtpSsrc(packet) != kFuzzMediaSsrc)
      abort();
  }
};

std::shared_ptr<vela::media::MvxConfig> FuzzConfig(int fec_type) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) { c.video_fec_config_v2_.fec_type = fec_type; });
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<vela::media::MvxConfig> configs[2] = {FuzzConfig(0), FuzzConfig(1)};
  if (size < 3) return 0;
  Input in(data, size);
  const auto& config = configs[in.Byte() & 1];
  webrtc::SimulatedClock clock(1000000);
  CheckingSink sink;
  RsfecReceiver receiver(&clock, kFuzzFecSsrc, kFuzzMediaSsrc, &sink, config);
  RsfecSender::Config sc;
  sc.clock = &clock;
  sc.payload_type = 101;
  sc.ssrc = kFuzzFecSsrc;
  sc.protected_media_ssrc = kFuzzMediaSsrc;
  sc.config = config;
  RsfecSender sender(sc);
  uint16_t seq = in.U16();
  uint16_t raw_fec_seq = 0;
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    switch (op & 3) {
      case 0: {
        vela::fec::RsfecProtectionParams params;
        params.fec_level = static_cast<int>(in.Byte() % 70) - 4;
        params.max_source_packets = in.Byte() % 72;
        params.max_fec_frames = in.Byte() % 4;
        sender.SetFecParameters(params, op & 4);
        break;
      }
      case 1: {
        webrtc::RtpPacketToSend media(nullptr, 1700);
        media.SetPayloadType(96);
        media.SetSequenceNumber(seq);
        media.SetTimestamp(3000u * (seq / 4));
        media.SetSsrc(kFuzzMediaSsrc);
        media.SetMarker(op & 4);
        const size_t length = 1 + (static_cast<size_t>(in.Byte()) * 6);
        uint8_t* payload = media.AllocatePayload(length);
        for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(seq + i);
        seq = static_cast<uint16_t>(seq + 1 + ((op >> 3) & 1 ? in.Byte() : 0));
        sender.AddRtpPacketAndGenerateFec(media);
        if (!(op & 0x40)) Deliver(receiver, std::vector<uint8_t>(media.data(), media.data() + media.size()), in);
        const uint8_t drops = in.Byte();
        int j = 0;
        for (const auto& fec : sender.GetFecPackets())
          if (!((drops >> (j++ & 7)) & 1)) Deliver(receiver, std::vector<uint8_t>(fec->data(), fec->data() + fec->size()), in);
        break;
      }
      case 2:
        Deliver(receiver, RawPacket(kFuzzFecSsrc, raw_fec_seq++, in.Bytes(in.Byte() * 2)), in);
        break;
      case 3:
        Deliver(receiver, RawPacket(kFuzzMediaSsrc, in.U16(), in.Bytes(in.Byte())), in);
        break;
    }
  }
  return 0;
}
