// The face of the end-to-end delay statistics that the media engine's RTP
// sender, RTCP receiver and receive paths hold (zuv::base::EndToEndDelayStats
// implements it, one per conference client), and the media kinds it marks.
//
// Threads: the media engine's threads call it; an implementation takes its
// own lock.
#pragma once

#include <stdint.h>

#include <optional>

namespace zuv::base {

// Kinds of described streams and of MarkMediaTime.
inline constexpr int32_t kDelayMediaAudio = 0;
inline constexpr int32_t kDelayMediaVideo = 1;
inline constexpr int32_t kDelayMediaUnknown = 2;

// The face that the media engine's RTP sender, RTCP receiver and receive
// paths hold. Called from the media engine's threads.
class EndToEndDelayObserver {
 public:
  struct TimestampOffset {
    int64_t offset_ms = 0;
    int32_t clock_rate = 0;
  };

  virtual ~EndToEndDelayObserver() = default;
  // The first frame a sender sends, then at most one frame per 30 s.
  virtual void OnSendMediaInfo(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp) = 0;
  virtual void OnPeriodicallySendMediaInfo(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp) = 0;
  // A received RTCP sender report: its sender's SSRC, its NTP time in ms and
  // its RTP timestamp.
  virtual void OnReceiveMediaInfo(uint32_t ssrc, int64_t sender_ntp_ms, uint32_t rtp_timestamp) = 0;
  // Records now as the audio (0) or video (1) mark time; other kinds are ignored.
  virtual void MarkMediaTime(int32_t kind) = 0;
  virtual void OnReceivePayloadType(uint32_t ssrc, int32_t payload_type) = 0;
  // Empty until the SSRC's offset has been computed from a received RTP
  // timestamp.
  virtual std::optional<int64_t> GetEndToEndDelay(uint32_t ssrc, uint32_t rtp_timestamp) = 0;
  // Every received RTP packet (audio) or frame (video).
  virtual void OnReceiveRtpTimestamp(uint32_t ssrc, uint32_t rtp_timestamp) = 0;
  virtual std::optional<TimestampOffset> GetTimestampOffset(uint32_t ssrc, uint32_t rtp_timestamp) = 0;
};

}  // namespace zuv::base
