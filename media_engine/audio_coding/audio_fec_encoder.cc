/*
 * Wraps a speech encoder and steps into its bitrate path; most other calls pass straight through.
 * The uplink callbacks store loss and round trip, Update hands them to the controller with the
 * target, and the bitrate it returns goes on to the speech encoder. In the other direction the
 * controller reads sent rates through GetSentRates and delivers its decision through
 * OnProtectionUpdate, which turns it into a RED depth in the shared slot. Until AttachRed supplies
 * that slot, the bitrate is still controlled but no depth is set.
 */
#include "media_engine/audio_coding/audio_fec_encoder.h"

#include <algorithm>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

// Members are initialised in declaration order, so config_ and clock_ must stay declared ahead of
// controller_, which takes both, and clock_ ahead of bytes_from_ms_.
AudioFecEncoder::AudioFecEncoder(Config config)
    : speech_encoder_(std::move(config.speech_encoder)),
      config_(config.config ? std::move(config.config) : GetMvxConfig()),
      clock_(config.clock ? config.clock : webrtc::Clock::GetRealTimeClock()),
      controller_(clock_, this, config_),
      inband_fec_(config.inband_fec),
      max_bitrate_bps_(std::max(0, config.max_bitrate_bps)),
      bytes_from_ms_(clock_->TimeInMilliseconds()) {
  controller_.SetBitrates(static_cast<uint32_t>(std::max(0, config.min_bitrate_bps)),
                          static_cast<uint32_t>(std::max(0, config.max_bitrate_bps)));
  Configure();
}

AudioFecEncoder::~AudioFecEncoder() = default;

// The controller learns the two FEC flags only here, so this has to run again whenever either
// changes, as AttachRed and SetFec do.
void AudioFecEncoder::Configure() {
  const int level = inband_fec_ ? (config_->GetAudioTransportConfig().enable_opus_extend_inband_fec ? 3 : 1) : 0;
  controller_.SetProtectionConfig(/*nack_allowed=*/false, fec_enabled_, inband_fec_, level);
}

void AudioFecEncoder::AttachRed(std::shared_ptr<RedRequestSlot> slot, int distance) {
  slot_ = std::move(slot);
  distance_ = distance;
  fec_enabled_ = slot_ != nullptr;
  Configure();
}

// Works on the stored loss and round trip, so a caller with fresh values must store them first.
uint32_t AudioFecEncoder::Update(uint32_t target_bps) {
  VELA_LOG(VERBOSE) << "Check audio estimated bitrate, bitrate_bps: " << target_bps
                    << ", max_bitrate_bps: " << max_bitrate_bps_
                    << ", fraction_loss: " << static_cast<int>(fraction_lost_) << ", rtt: " << rtt_ms_;
  return controller_.UpdateProtection(target_bps, fraction_lost_, rtt_ms_);
}

// Reading ends the interval: the rates cover the time since the previous read. For example, 4000
// bytes over 1000 ms are 32000 bps of media, and at depth 2 the FEC rate is 64000.
void AudioFecEncoder::GetSentRates(uint32_t* media_bps, uint32_t* nack_bps, uint32_t* fec_bps) {
  const int64_t now = clock_->TimeInMilliseconds();
  const int64_t elapsed = now - bytes_from_ms_;
  const uint64_t media = elapsed > 0 ? bytes_ * 8 * 1000 / static_cast<uint64_t>(elapsed) : 0;
  *media_bps = static_cast<uint32_t>(std::min<uint64_t>(media, UINT32_MAX));
  *nack_bps = 0;
  *fec_bps = static_cast<uint32_t>(std::min<uint64_t>(media * std::max(0, depth_.load()), UINT32_MAX));
  bytes_ = 0;
  bytes_from_ms_ = now;
}

void AudioFecEncoder::OnProtectionUpdate(const AudioProtectionParams* params, uint32_t) {
  // Read anew on each update, so a changed "enhanceRedBitrate" counts from the next one.
  const AudioTransportConfig section = config_->GetAudioTransportConfig();
  if (!slot_ || !section.enhance_red_bitrate) return;
  // Same mapping as in Configure; the two have to change together.
  const int level = inband_fec_ ? (section.enable_opus_extend_inband_fec ? 3 : 1) : 0;
  int depth = 1;
  if (params && params->fec_group_size > 0) {
    // Adding level before dividing rounds up: a group of 6 at level 3 gives (6 + 3) / 4 = 2, and a
    // group of 3 at level 0 stays 3.
    depth = std::clamp((params->fec_group_size + level) / (level + 1), 1, 6);
    if (params->max_outband_fec_number > 0) depth = std::min(depth, params->max_outband_fec_number);
  }
  depth = std::min(depth, kRedMaxCopies);
  // Only changes reach the slot. depth_ starts at 0 and a computed depth is at least 1, so the
  // first one is a change.
  if (depth == depth_.load()) return;
  VELA_LOG(INFO) << "audio fec red depth: " << depth;
  depth_.store(depth);
  slot_->Set(RedRequest{depth, distance_, 0});
}

webrtc::AudioEncoder::EncodedInfo AudioFecEncoder::EncodeImpl(uint32_t rtp_timestamp,
                                                              rtc::ArrayView<const int16_t> audio,
                                                              rtc::Buffer* encoded) {
  // Encode appends, and the buffer may already hold data, so only the growth is counted.
  const size_t before = encoded->size();
  EncodedInfo info = speech_encoder_->Encode(rtp_timestamp, audio, encoded);
  bytes_ += encoded->size() - before;
  return info;
}

int AudioFecEncoder::SampleRateHz() const { return speech_encoder_->SampleRateHz(); }
size_t AudioFecEncoder::NumChannels() const { return speech_encoder_->NumChannels(); }
int AudioFecEncoder::RtpTimestampRateHz() const { return speech_encoder_->RtpTimestampRateHz(); }
size_t AudioFecEncoder::Num10MsFramesInNextPacket() const { return speech_encoder_->Num10MsFramesInNextPacket(); }
size_t AudioFecEncoder::Max10MsFramesInAPacket() const { return speech_encoder_->Max10MsFramesInAPacket(); }
int AudioFecEncoder::GetTargetBitrate() const { return speech_encoder_->GetTargetBitrate(); }
void AudioFecEncoder::Reset() { speech_encoder_->Reset(); }
// The flag follows the speech encoder only when it accepts the change, which keeps the level told
// to the controller in line with what is encoded.
bool AudioFecEncoder::SetFec(bool enable) {
  const bool ok = speech_encoder_->SetFec(enable);
  if (ok && enable != inband_fec_) {
    inband_fec_ = enable;
    Configure();
  }
  return ok;
}
bool AudioFecEncoder::SetDtx(bool enable) { return speech_encoder_->SetDtx(enable); }
bool AudioFecEncoder::GetDtx() const { return speech_encoder_->GetDtx(); }
bool AudioFecEncoder::SetApplication(Application application) { return speech_encoder_->SetApplication(application); }
void AudioFecEncoder::SetMaxPlaybackRate(int frequency_hz) { speech_encoder_->SetMaxPlaybackRate(frequency_hz); }
bool AudioFecEncoder::EnableAudioNetworkAdaptor(const std::string& config_string, webrtc::RtcEventLog* event_log) {
  return speech_encoder_->EnableAudioNetworkAdaptor(config_string, event_log);
}
void AudioFecEncoder::DisableAudioNetworkAdaptor() { speech_encoder_->DisableAudioNetworkAdaptor(); }
void AudioFecEncoder::OnReceivedUplinkPacketLossFraction(float fraction) {
  // Scales 0..1 to 0..255, rounding to nearest: 0.08 becomes 20 and 1.0 becomes 255. The clamp
  // keeps the cast in range. The stored value first counts at the next bitrate update.
  fraction_lost_ = static_cast<uint8_t>(std::clamp(fraction, 0.0f, 1.0f) * 255 + 0.5f);
  speech_encoder_->OnReceivedUplinkPacketLossFraction(fraction);
}
void AudioFecEncoder::OnReceivedUplinkBandwidth(int target_audio_bitrate_bps, absl::optional<int64_t> bwe_period_ms) {
  const uint32_t audio = Update(static_cast<uint32_t>(std::max(0, target_audio_bitrate_bps)));
  speech_encoder_->OnReceivedUplinkBandwidth(static_cast<int>(audio), bwe_period_ms);
}
void AudioFecEncoder::OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) {
  fraction_lost_ = static_cast<uint8_t>(std::clamp(update.packet_loss_ratio, 0.0, 1.0) * 255 + 0.5);
  // An infinite round trip has no millisecond value, so the last known one stays.
  if (update.round_trip_time.IsFinite()) rtt_ms_ = update.round_trip_time.ms();
  const uint32_t audio = Update(static_cast<uint32_t>(std::max<int64_t>(0, update.target_bitrate.bps())));
  // Only the target is replaced; the speech encoder gets the rest of the allocation as it came.
  update.target_bitrate = webrtc::DataRate::BitsPerSec(audio);
  speech_encoder_->OnReceivedUplinkAllocation(update);
}
void AudioFecEncoder::OnReceivedRtt(int rtt_ms) {
  rtt_ms_ = rtt_ms;
  speech_encoder_->OnReceivedRtt(rtt_ms);
}
void AudioFecEncoder::OnReceivedOverhead(size_t overhead_bytes_per_packet) {
  speech_encoder_->OnReceivedOverhead(overhead_bytes_per_packet);
}
void AudioFecEncoder::SetReceiverFrameLengthRange(int min_frame_length_ms, int max_frame_length_ms) {
  speech_encoder_->SetReceiverFrameLengthRange(min_frame_length_ms, max_frame_length_ms);
}
webrtc::ANAStats AudioFecEncoder::GetANAStats() const { return speech_encoder_->GetANAStats(); }
absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> AudioFecEncoder::GetFrameLengthRange() const {
  return speech_encoder_->GetFrameLengthRange();
}
// Exposes the member itself, not a copy. A caller that moves the encoder out leaves
// speech_encoder_ null, and the forwarding methods must not be called after that.
rtc::ArrayView<std::unique_ptr<webrtc::AudioEncoder>> AudioFecEncoder::ReclaimContainedEncoders() {
  return rtc::ArrayView<std::unique_ptr<webrtc::AudioEncoder>>(&speech_encoder_, 1);
}

}  // namespace vela::media
