// RsfecSender: groups the protected media packets of one video RTP stream,
// computes the RsFEC packets of each closed group (rsfec_format.h) with the
// code "fecType" selects (1: Cauchy, else Vandermonde) and hands them out as
// RTP packets of the RsFEC stream. Called from one sending sequence; no lock.
//
// A group starts with the parameters last set and closes at
// max_source_packets media packets, at max_fec_frames complete frames (a
// marker bit ends one), and always at 64 packets; its RsFEC packet count is
// GetRsFecNumber(fec_level, k). A key frame's parameters drop the open group
// and close the next after one frame. A member 480 or more sequence numbers
// from the base ends the group without FEC; so does a group whose longest
// member plus the largest RsFEC header exceeds 1500 bytes. A media packet
// over 1500 bytes is never a member.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "api/array_view.h"
#include "api/rtp_parameters.h"
#include "modules/rtp_rtcp/include/rtp_header_extension_map.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_header_extension_size.h"
#include "modules/rtp_rtcp/source/rtp_packet.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "rtc_base/random.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
class MvxConfig;
}

namespace vela::fec {

// The RTP video sender's FEC settings per frame type, with RsFEC's fields.
struct RsfecProtectionParams {
  int fec_rate = 0;            // other FEC schemes only
  int max_fec_frames = 0;      // <= 0: no frame limit
  int mask_type = 0;           // other FEC schemes only
  int fec_level = 0;           // < 0: no protection
  int max_source_packets = 0;  // <= 0: only the 64-packet limit
  int target_split_num = 0;    // for the controller
};

// Of the given extensions the four an FEC stream carries (transmission
// offset, absolute send time, transport sequence number, MID); the others
// are logged as unused by `owner`.
webrtc::RtpHeaderExtensionMap FecHeaderExtensions(const std::vector<webrtc::RtpExtension>& extensions,
                                                  const char* owner);

class RsfecSender {
 public:
  struct Config {
    webrtc::Clock* clock = nullptr;
    int payload_type = -1;
    uint32_t ssrc = 0;
    uint32_t protected_media_ssrc = 0;
    std::string mid;
    std::vector<webrtc::RtpExtension> extensions;
    rtc::ArrayView<const webrtc::RtpExtensionSize> extension_sizes;
    const webrtc::RtpState* rtp_state = nullptr;
    std::shared_ptr<media::MvxConfig> config;  // null: the process-wide one
  };

  explicit RsfecSender(const Config& config);
  ~RsfecSender();
  RsfecSender(const RsfecSender&) = delete;
  RsfecSender& operator=(const RsfecSender&) = delete;

  // Tests: while `percent` is 0 or more, the groups a sender closes carry at
  // most that share of their media packets in RsFEC packets: each group its
  // own share and what the groups before it left of theirs (under one
  // packet), rounded down. Below 0: the table's count (the default). Every
  // sender of the process.
  static void HoldFecShare(int percent);

  void SetFecParameters(const RsfecProtectionParams& params, bool key_frame);
  // False when the packet could not join a group or the group's FEC failed.
  bool AddRtpPacketAndGenerateFec(const webrtc::RtpPacket& packet);
  bool FecAvailable() const { return generated_ > 0; }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GetFecPackets();
  size_t MaxPacketOverhead() const;

  bool use_cm256() const { return use_cm256_; }
  uint32_t ssrc() const { return ssrc_; }
  webrtc::RtpState GetRtpState() const;

 private:
  void ResetState();
  bool Generate(int m);

  webrtc::Clock* const clock_;
  webrtc::Random random_;
  const int payload_type_;
  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  const std::string mid_;
  uint32_t timestamp_offset_;
  uint16_t seq_;
  webrtc::RtpHeaderExtensionMap extensions_;
  size_t header_extensions_size_;
  bool use_cm256_;
  int64_t last_generated_log_ms_ = -1;

  std::vector<std::vector<uint8_t>> media_;  // copies of the open group's members
  uint16_t base_ = 0;
  uint16_t last_ = 0;
  int frames_ = 0;
  bool contiguous_ = true;
  uint8_t mask_[60] = {};
  RsfecProtectionParams current_;
  int held_remainder_ = 0;  // hundredths of a packet of the held share, carried to the next group
  RsfecProtectionParams pending_;

  std::vector<std::vector<uint8_t>> fec_;  // generated RsFEC payloads, reused
  int generated_ = 0;
  std::vector<uint8_t> scratch_;           // zero-extended blocks for the Cauchy code
};

}  // namespace vela::fec
