// RsFlexfecSender: the release's FlexFEC generator with Reed-Solomon parity
// (rsflexfec_format.h): it groups the media packets of one SSRC, Cauchy-codes
// each closed group into FlexFEC packets of the FlexFEC SSRC, and is handed
// to the RTP video sender as its VideoFecGenerator.
//
// Groups follow the release's rules with one difference: a group closes at a
// frame's last packet once it holds max_fec_frames frames (or earlier when
// the FEC overhead is near the rate asked and enough packets are held), and
// always at 16 packets, so that the 17th starts the next group instead of
// going unprotected. The FEC count is the release's: (k x fec_rate + 128) /
// 256, at least 1 when fec_rate is above 0. A packet more than 47 sequence
// numbers after the base (or before it) closes the group and starts the
// next; packets that cannot be rebuilt (under 12 or over 1488 bytes) are no
// members, and a group whose FEC payload would not fit a 1500-byte RTP
// packet goes unprotected.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "api/array_view.h"
#include "api/rtp_parameters.h"
#include "modules/include/module_fec_types.h"
#include "modules/rtp_rtcp/include/rtp_header_extension_map.h"
#include "modules/rtp_rtcp/source/rtp_header_extension_size.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/video_fec_generator.h"
#include "rtc_base/random.h"
#include "rtc_base/rate_statistics.h"
#include "rtc_base/synchronization/mutex.h"
#include "system_wrappers/include/clock.h"

namespace vela::fec {

class RsFlexfecSender : public webrtc::VideoFecGenerator {
 public:
  RsFlexfecSender(int payload_type, uint32_t ssrc, uint32_t protected_media_ssrc, absl::string_view mid,
                  const std::vector<webrtc::RtpExtension>& extensions,
                  rtc::ArrayView<const webrtc::RtpExtensionSize> extension_sizes, const webrtc::RtpState* rtp_state,
                  webrtc::Clock* clock);
  ~RsFlexfecSender() override;

  FecType GetFecType() const override { return FecType::kFlexFec; }
  absl::optional<uint32_t> FecSsrc() override { return ssrc_; }
  size_t MaxPacketOverhead() const override;
  webrtc::DataRate CurrentFecRate() const override;
  void SetProtectionParameters(const webrtc::FecProtectionParams& delta_params,
                               const webrtc::FecProtectionParams& key_params) override;
  void AddPacketAndGenerateFec(const webrtc::RtpPacketToSend& packet) override;
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GetFecPackets() override;
  absl::optional<webrtc::RtpState> GetRtpState() override;

  // The release's FEC count for k media packets at a protection factor.
  static int NumFecPackets(int k, int fec_rate);

 private:
  void ResetGroup();
  bool CloseAtFrameEnd() const;
  void Generate();

  webrtc::Clock* const clock_;
  webrtc::Random random_;
  const int payload_type_;
  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  const std::string mid_;
  const uint32_t timestamp_offset_;
  uint16_t seq_;
  const webrtc::RtpHeaderExtensionMap extensions_;
  const size_t header_extensions_size_;
  int64_t last_generated_log_ms_ = -1;

  // Sending sequence only.
  std::vector<std::vector<uint8_t>> media_;  // the open group's members
  std::vector<uint16_t> offsets_;            // their distances from the base
  uint16_t base_ = 0;
  int frames_ = 0;
  bool key_frame_ = false;
  webrtc::FecProtectionParams delta_{};
  webrtc::FecProtectionParams key_{};
  std::vector<std::vector<uint8_t>> fec_;  // generated FEC payloads

  mutable webrtc::Mutex mutex_;
  bool pending_set_ RTC_GUARDED_BY(mutex_) = false;
  webrtc::FecProtectionParams pending_delta_ RTC_GUARDED_BY(mutex_){};
  webrtc::FecProtectionParams pending_key_ RTC_GUARDED_BY(mutex_){};
  webrtc::RateStatistics fec_bitrate_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vela::fec
