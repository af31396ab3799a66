// Our RED encoder (RFC 2198) around a speech encoder: each packet carries
// the primary encoding and up to N earlier ones at distance D (the packets
// D, 2D, ... N x D before it), oldest first, in the payload type of the
// negotiated RED format. A receiver's request (red_feedback.h) sets N, D and
// the primary's target; it takes effect at the next packet. Without one the
// configured default is sent (N 1, D 3).
//
// A request's bitrate is the speech encoder's payload rate: the packets'
// overhead is added to it as to the stream's targets, which the speech
// encoder takes off. Copies are dropped, the oldest first, where RFC 2198
// cannot carry them (a block of 1024 bytes or more, a timestamp offset of
// 2^14 or more) or the packet would pass 1200 bytes less the transport's
// overhead.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "api/audio_codecs/audio_encoder.h"
#include "media_engine/audio_coding/red_feedback.h"
#include "rtc_base/buffer.h"
#include "rtc_base/synchronization/mutex.h"

namespace vela::media {

inline constexpr int kRedMaxCopies = 5;
inline constexpr int kRedMaxDistance = 5;

// The request an encoder follows, set from the feedback's thread and read
// by the encoder at each packet.
class RedRequestSlot {
 public:
  void Set(const RedRequest& request);
  std::optional<RedRequest> Get() const;

 private:
  std::atomic<uint32_t> packed_{0};
};

class RedAudioEncoder final : public webrtc::AudioEncoder {
 public:
  struct Config {
    int payload_type = 0;
    std::unique_ptr<webrtc::AudioEncoder> speech_encoder;
    RedRequest default_request;  // its bitrate is unused: the stream's target holds
    std::shared_ptr<RedRequestSlot> requests;  // may be null: the default only
  };
  explicit RedAudioEncoder(Config config);
  ~RedAudioEncoder() override;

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

  // N and D of the last packet, and the primary target a request set (0: the stream's).
  RedRequest request_in_force() const;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, rtc::ArrayView<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  static constexpr int kHistory = kRedMaxCopies * kRedMaxDistance;
  struct Earlier {
    EncodedInfoLeaf info;
    rtc::Buffer payload;
  };
  void ApplyRequest();
  // The primary's target: a request's bitrate, else the stream's.
  int PrimaryTarget() const RTC_EXCLUSIVE_LOCKS_REQUIRED(rate_mutex_);

  std::unique_ptr<webrtc::AudioEncoder> speech_encoder_;
  const int red_payload_type_;
  const std::shared_ptr<RedRequestSlot> requests_;
  size_t max_packet_length_;
  int number_;
  int offset_;
  rtc::Buffer primary_;
  // Earlier primaries, newest at `newest_`.
  std::array<Earlier, kHistory> history_;
  int newest_ = 0;
  int stored_ = 0;

  mutable webrtc::Mutex rate_mutex_;
  int stream_target_bps_ RTC_GUARDED_BY(rate_mutex_) = 0;
  int requested_kbps_ RTC_GUARDED_BY(rate_mutex_) = 0;
  size_t overhead_bytes_ RTC_GUARDED_BY(rate_mutex_) = 0;
};

// Our RED encoders by the SSRC they send, for the feedback the sender
// receives. Holds the slots weakly: an encoder may go first.
class RedRequestRouter {
 public:
  // Requests for `ssrc` have their bitrate clamped to `max_ana_bitrate_bps`.
  void Add(uint32_t ssrc, std::weak_ptr<RedRequestSlot> slot, int max_ana_bitrate_bps);
  void Remove(uint32_t ssrc);
  // A payload-specific feedback packet of format 15: true when it was a
  // well-formed request for an SSRC of ours, which it then reached.
  bool OnFeedback(rtc::ArrayView<const uint8_t> packet);
  // The last request that reached the encoder of `ssrc`, none without one.
  std::optional<RedRequest> Requested(uint32_t ssrc);

 private:
  struct Route {
    std::weak_ptr<RedRequestSlot> slot;
    int max_ana_bitrate_bps;
  };
  webrtc::Mutex mutex_;
  std::map<uint32_t, Route> routes_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vela::media
