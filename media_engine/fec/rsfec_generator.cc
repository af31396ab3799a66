/*
 * Passes media packets to the RsFEC sender, picks the protection values at each frame start, and
 * meters the FEC bytes when they are collected. The mutex covers the stored parameters and the
 * rate statistics. The sender is used outside it, so calls that reach the sender must not overlap.
 */
#include "media_engine/fec/rsfec_generator.h"

namespace vela::fec {

RsfecGenerator::RsfecGenerator(const RsfecSender::Config& config)
    : clock_(config.clock),
      sender_(config),
      ssrc_(config.ssrc),
      max_overhead_(sender_.MaxPacketOverhead()),
      fec_bitrate_(/*max_window_size_ms=*/1000, webrtc::RateStatistics::kBpsScale) {
  // Unprotected until the controller's first request.
  delta_.fec_level = key_.fec_level = -1;
}

RsfecGenerator::~RsfecGenerator() = default;

void RsfecGenerator::SetRsfecParameters(const RsfecProtectionParams& delta, const RsfecProtectionParams& key) {
  webrtc::MutexLock lock(&mutex_);
  delta_ = delta;
  key_ = key;
}

void RsfecGenerator::AddPacketAndGenerateFec(const webrtc::RtpPacketToSend& packet) {
  if (frame_start_) {
    RsfecProtectionParams params;
    {
      // Only the copy is made under the lock, so a thread setting new values does not wait for the
      // sender's work.
      webrtc::MutexLock lock(&mutex_);
      params = packet.is_key_frame() ? key_ : delta_;
    }
    sender_.SetFecParameters(params, packet.is_key_frame());
  }
  // Updated after the test above: a marker ends the frame, so the packet after it counts as a
  // start.
  frame_start_ = packet.Marker();
  sender_.AddRtpPacketAndGenerateFec(packet);
}

std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> RsfecGenerator::GetFecPackets() {
  if (!sender_.FecAvailable()) return {};
  auto packets = sender_.GetFecPackets();
  size_t bytes = 0;
  for (const auto& p : packets) bytes += p->size();
  webrtc::MutexLock lock(&mutex_);
  fec_bitrate_.Update(bytes, clock_->TimeInMilliseconds());
  return packets;
}

webrtc::DataRate RsfecGenerator::CurrentFecRate() const {
  webrtc::MutexLock lock(&mutex_);
  // When the statistics have no rate to give, 0 is reported.
  return webrtc::DataRate::BitsPerSec(fec_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0));
}

absl::optional<webrtc::RtpState> RsfecGenerator::GetRtpState() { return sender_.GetRtpState(); }

}  // namespace vela::fec
