// RsfecGenerator: an RsfecSender behind the release's VideoFecGenerator, so
// that the RTP video sender can hold it where it holds a FlexFEC generator
// (FEC made after the pacer, sent under the FEC SSRC at the release's FEC
// priority). The release's protection parameters carry only a rate; the six
// RsFEC values come from SetRsfecParameters (the protection controller's
// callback), any thread. A packet that starts a frame (the first packet, or
// the first after a marker) hands the sender the key or delta values,
// which for a key frame drops the open group. Packets are added from the
// sending sequence, one at a time.
#pragma once

#include <memory>
#include <vector>

#include "media_engine/fec/rsfec_sender.h"
#include "modules/rtp_rtcp/source/video_fec_generator.h"
#include "rtc_base/rate_statistics.h"
#include "rtc_base/synchronization/mutex.h"

namespace vela::fec {

class RsfecGenerator : public webrtc::VideoFecGenerator {
 public:
  explicit RsfecGenerator(const RsfecSender::Config& config);
  ~RsfecGenerator() override;

  void SetRsfecParameters(const RsfecProtectionParams& delta, const RsfecProtectionParams& key);

  FecType GetFecType() const override { return FecType::kFlexFec; }
  absl::optional<uint32_t> FecSsrc() override { return ssrc_; }
  size_t MaxPacketOverhead() const override { return max_overhead_; }
  webrtc::DataRate CurrentFecRate() const override;
  void SetProtectionParameters(const webrtc::FecProtectionParams& delta_params,
                               const webrtc::FecProtectionParams& key_params) override {}
  void AddPacketAndGenerateFec(const webrtc::RtpPacketToSend& packet) override;
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GetFecPackets() override;
  absl::optional<webrtc::RtpState> GetRtpState() override;

  bool use_cm256() const { return sender_.use_cm256(); }

 private:
  webrtc::Clock* const clock_;
  RsfecSender sender_;
  const uint32_t ssrc_;
  const size_t max_overhead_;
  bool frame_start_ = true;  // the next packet starts a frame

  mutable webrtc::Mutex mutex_;
  RsfecProtectionParams delta_ RTC_GUARDED_BY(mutex_);
  RsfecProtectionParams key_ RTC_GUARDED_BY(mutex_);
  webrtc::RateStatistics fec_bitrate_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vela::fec
