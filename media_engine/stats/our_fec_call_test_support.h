// Helpers of the call tests that carry our Reed-Solomon FEC between two
// dependency factories with FlexFEC-03 on (stats_call_test_support.h): the
// FEC lines the caller's offer gives, and what each side's signalling does
// with the other's description on the way (fec_sdp.h).
#pragma once

#include <stdint.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/sent_key_frame.h"
#include "rtc_base/thread.h"

namespace vela::media {

// The FEC lines of a description: the FEC-FR and FID groups and the
// FlexFEC-03 payload type (the caller's only video stream).
struct FecLines {
  uint32_t media = 0, fec = 0, rtx = 0;
  int payload_type = -1;
};

inline FecLines ReadFecLines(const std::string& sdp) {
  FecLines lines;
  std::smatch m;
  if (std::regex_search(sdp, m, std::regex("a=ssrc-group:FEC-FR (\\d+) (\\d+)"))) {
    lines.media = static_cast<uint32_t>(std::stoul(m[1]));
    lines.fec = static_cast<uint32_t>(std::stoul(m[2]));
  }
  if (std::regex_search(sdp, m, std::regex("a=ssrc-group:FID (\\d+) (\\d+)"))) {
    lines.rtx = static_cast<uint32_t>(std::stoul(m[2]));
  }
  if (std::regex_search(sdp, m, std::regex("a=rtpmap:(\\d+) flexfec-03/90000"))) {
    lines.payload_type = std::stoi(m[1]);
  }
  return lines;
}

// What each side's signalling does with the other's description on the
// way: the caller offers our code beside flexfec-03, the callee takes it,
// and each engine gets flexfec-03 in its place, our streams registered.
// The call's threads write it; the test reads it under `mutex`.
struct OurFecSignalling {
  // Called under `mutex`.
  void Pass(bool at_caller, webrtc::PeerConnectionInterface& pc, std::string& sdp, fec::FecCode code,
            const fec::FecStreamEntry& base, const rtc::Thread* callee_worker) {
    if (!at_caller) {
      caller_offer = sdp;
      offered = ReadFecLines(sdp);
      const std::string wire = fec::OfferOurFec(sdp, {code});
      sdp = fec::EngineViewOfOffer(wire, {code}, &chosen);
      receive_made = fec::RegisterNegotiatedFec(chosen, "", wire, nullptr, callee_worker, base);
    } else {
      const std::string wire = fec::AnswerWithOurFec(sdp, &chosen);
      sdp = fec::EngineViewOfAnswer(wire, caller_offer, &accepted);
      caller_transport = ConnectionSendTransport(&pc);
      if (caller_transport) {
        send_made = fec::RegisterNegotiatedFec(accepted, caller_offer, wire, caller_transport, nullptr, base);
      }
    }
  }

  std::mutex mutex;
  std::string caller_offer;  // as the caller's engine made it
  FecLines offered;
  std::vector<fec::FecSdpSection> chosen, accepted;
  const void* caller_transport = nullptr;
  int receive_made = 0, send_made = 0;
};

}  // namespace vela::media
