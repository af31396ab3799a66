// The audio FEC controller on a send stream's speech encoder, for send-side
// bandwidth estimation ("sendSideBwe"): AudioFecEncoder wraps the encoder,
// hands every bitrate update (target, loss, round trip) to its
// AudioFecControllerDefault and gives the encoder the bitrate the
// controller leaves it. As the controller's observer it reports the rates it
// sends (the speech encoder's output as media, the RED copies as FEC; no
// NACK: the stream's retransmissions are not seen here) and, with
// "enhanceRedBitrate" on, sets the depth of the RED encoder it is attached
// to: (group size + level) / (level + 1) copies while the group size is
// above 0, else 1, within 1 and 5, at most the out-of-band count when that
// is above 0. The in-band FEC level is 3 with "extendInbandFec", else 1, 0
// with the encoder's in-band FEC off. NACK counts as not allowed (the
// release's send stream has no switch for it: it stays as negotiated).
//
// Threads: the send stream's encoder queue calls the encoder; Attach comes
// from the stream's construction before the first packet.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/audio_codecs/audio_encoder.h"
#include "media_engine/audio_coding/audio_fec_controller.h"
#include "media_engine/audio_coding/red_encoder.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {

class MvxConfig;

class AudioFecEncoder final : public webrtc::AudioEncoder, private AudioProtectionObserver {
 public:
  struct Config {
    std::unique_ptr<webrtc::AudioEncoder> speech_encoder;
    std::shared_ptr<MvxConfig> config;  // empty: the process's
    webrtc::Clock* clock = nullptr;     // null: real time
    bool inband_fec = false;            // the speech encoder's in-band FEC at the start
    int min_bitrate_bps = 0;
    int max_bitrate_bps = 0;
  };
  explicit AudioFecEncoder(Config config);
  ~AudioFecEncoder() override;

  // The RED encoder around this one: its depth follows the controller from
  // the next update on, at distance `distance`; FEC counts as enabled.
  void AttachRed(std::shared_ptr<RedRequestSlot> slot, int distance);
  // The copies last set on the attached RED encoder (0 before any).
  int red_depth() const { return depth_; }

  int SampleRateHz() const override;
  size_t NumChannels() const override;
  int RtpTimestampRateHz() const override;
  size_t Num10MsFramesInNextPacket() const override;
  size_t Max10MsFramesInAPacket() const override;
  int GetTargetBitrate() const override;
  void Reset() override;
  bool SetFec(bool enable) override;
  bool SetDtx(bool enable) override;
  bool GetDtx() const override;
  bool SetApplication(Application application) override;
  void SetMaxPlaybackRate(int frequency_hz) override;
  bool EnableAudioNetworkAdaptor(const std::string& config_string, webrtc::RtcEventLog* event_log) override;
  void DisableAudioNetworkAdaptor() override;
  void OnReceivedUplinkPacketLossFraction(float uplink_packet_loss_fraction) override;
  void OnReceivedUplinkBandwidth(int target_audio_bitrate_bps, absl::optional<int64_t> bwe_period_ms) override;
  void OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) override;
  void OnReceivedRtt(int rtt_ms) override;
  void OnReceivedOverhead(size_t overhead_bytes_per_packet) override;
  void SetReceiverFrameLengthRange(int min_frame_length_ms, int max_frame_length_ms) override;
  webrtc::ANAStats GetANAStats() const override;
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override;
  rtc::ArrayView<std::unique_ptr<webrtc::AudioEncoder>> ReclaimContainedEncoders() override;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, rtc::ArrayView<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  void GetSentRates(uint32_t* media_bps, uint32_t* nack_bps, uint32_t* fec_bps) override;
  void OnProtectionUpdate(const AudioProtectionParams* params, uint32_t nack_budget_bps) override;
  uint32_t Update(uint32_t target_bps);
  void Configure();

  std::unique_ptr<webrtc::AudioEncoder> speech_encoder_;
  const std::shared_ptr<MvxConfig> config_;
  webrtc::Clock* const clock_;
  AudioFecControllerDefault controller_;
  bool inband_fec_;
  bool fec_enabled_ = false;
  std::shared_ptr<RedRequestSlot> slot_;
  int distance_ = 3;
  std::atomic<int> depth_{0};
  const int max_bitrate_bps_;
  uint8_t fraction_lost_ = 0;
  int64_t rtt_ms_ = 0;
  // The speech encoder's output since the last rates were read.
  uint64_t bytes_ = 0;
  int64_t bytes_from_ms_;
};

}  // namespace vela::media
