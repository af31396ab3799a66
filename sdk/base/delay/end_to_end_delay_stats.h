// End-to-end delay: how long ago, on the media server's clock, a received RTP
// packet or frame was stamped by its sender.
//
// EndToEndDelayStats (one per conference client, always owned by a shared
// pointer) aligns the local wall clock with the server's from the login
// answer. As a sender it reports, per published SSRC, the offset between the
// stream's RTP time and server time in a media-info message; as a receiver it
// pairs the RTP timestamps of each received SSRC with the sender reports'
// NTP times and answers the delay of a received RTP timestamp.
//
// Threads: every operation may be called from any thread and takes one
// recursive lock for its whole run. The media engine's threads call the
// EndToEndDelayObserver face; the conference channels describe their
// streams on the SDK thread; the login answer arrives on the signalling
// thread. Media-info messages are built and handed to the send callback on
// the SDK thread ("zuv-sdk-main"), outside the lock.
//
// Times are milliseconds on the NTP scale (since 1900-01-01 UTC); an RTP
// timestamp counts in ms as timestamp * 1000 / clock rate (truncated).
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media_engine/stats/end_to_end_delay_observer.h"
#include "sio_client/sio_message.h"

namespace zuv::base {

class EndToEndDelayStats : public EndToEndDelayObserver,
                           public std::enable_shared_from_this<EndToEndDelayStats> {
 public:
  // Reads now in NTP milliseconds. The default is the wall clock
  // (rtc::TimeUTCMicros), rounded to the nearest millisecond.
  using Clock = std::function<int64_t()>;
  using SendCallback = std::function<void(sio::message::ptr)>;

  struct CodecClockInfo {
    std::string name;
    int32_t clock_rate = 0;  // Hz, 0 unknown
    bool operator==(const CodecClockInfo&) const = default;
  };

  // One published or received SSRC.
  struct MediaTimingInfo {
    std::string session_id;
    int32_t payload_type = 0;
    int32_t clock_rate = 0;
    // Send side: the local time of the report; receive side: the sender's
    // NTP time paired with `rtp_timestamp`.
    std::optional<int64_t> reference_time;
    std::optional<int64_t> rtp_timestamp;
    std::optional<int64_t> update_time;
    std::optional<int64_t> timestamp_offset;
    int32_t kind = kDelayMediaUnknown;
    // A new sender report arrived: recompute from the next newer timestamp.
    bool needs_recompute = true;
    uint32_t last_rtp_timestamp = 0;
    bool has_last = false;
    bool ready = false;
    // The last delay GetEndToEndDelay found.
    std::optional<int64_t> last_delay;
  };

  static std::shared_ptr<EndToEndDelayStats> Create(Clock clock = {});
  ~EndToEndDelayStats() override;
  EndToEndDelayStats(const EndToEndDelayStats&) = delete;
  EndToEndDelayStats& operator=(const EndToEndDelayStats&) = delete;

  static int64_t NtpNowMs();

  void SetSendCallback(SendCallback callback);
  // The join (login) answer object with "clientSendTime", "serverReceivedTime"
  // and "serverSendTime" (integers, NTP ms): sets rtt and the time-sync
  // offset. Anything else, and times whose rtt or offset would exceed 2^53
  // ms, leaves both as they were.
  void OnLoginResponse(const sio::message::ptr& answer);

  // SDK thread. `ssrc_kinds`: SSRC -> 0 audio, 1 video. Each SSRC gets a
  // fresh record under `session_id`; other records stay.
  void UpdateLocalStreamInfo(const std::string& session_id, const std::map<uint32_t, int32_t>& ssrc_kinds);
  void UpdateRemoteStreamInfo(const std::string& session_id, const std::map<uint32_t, int32_t>& ssrc_kinds);
  // Payload type -> codec, into the local (published) or remote codecs.
  void UpdatePayloadTypes(const std::map<int32_t, CodecClockInfo>& payload_types, bool local);

  // EndToEndDelayObserver.
  void OnSendMediaInfo(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp) override;
  void OnPeriodicallySendMediaInfo(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp) override;
  void OnReceiveMediaInfo(uint32_t ssrc, int64_t sender_ntp_ms, uint32_t rtp_timestamp) override;
  void MarkMediaTime(int32_t kind) override;
  void OnReceivePayloadType(uint32_t ssrc, int32_t payload_type) override;
  std::optional<int64_t> GetEndToEndDelay(uint32_t ssrc, uint32_t rtp_timestamp) override;
  void OnReceiveRtpTimestamp(uint32_t ssrc, uint32_t rtp_timestamp) override;
  std::optional<TimestampOffset> GetTimestampOffset(uint32_t ssrc, uint32_t rtp_timestamp) override;

  // Readings (copies, under the lock).
  std::optional<int64_t> rtt() const;
  std::optional<int64_t> time_sync_offset() const;
  std::optional<MediaTimingInfo> LocalMedia(uint32_t ssrc) const;
  std::optional<MediaTimingInfo> RemoteMedia(uint32_t ssrc) const;
  // The clock rate of a published payload type; 0 when not described.
  int32_t LocalClockRate(int32_t payload_type) const;
  // The last delay found for a received SSRC.
  std::optional<int64_t> LastEndToEndDelay(uint32_t ssrc) const;

 private:
  explicit EndToEndDelayStats(Clock clock);

  int64_t Now() const;
  void ReportSend(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp, bool periodic);
  // SDK thread: builds the SSRC's media-info message and sends it.
  void SendMediaInfo(uint32_t ssrc);
  // The receive-side offset of `rtp_timestamp`, with the sender report's
  // clock advanced by the time elapsed here since it arrived.
  int64_t RecomputedOffset(const MediaTimingInfo& info, uint32_t rtp_timestamp) const;

  const Clock clock_;
  mutable std::recursive_mutex mutex_;
  std::optional<int64_t> rtt_;
  std::optional<int64_t> time_sync_offset_;
  std::optional<int64_t> audio_mark_time_;
  std::optional<int64_t> video_mark_time_;
  SendCallback send_callback_;
  std::map<uint32_t, MediaTimingInfo> local_media_;
  std::map<uint32_t, MediaTimingInfo> remote_media_;
  std::map<int32_t, CodecClockInfo> remote_codecs_;
  std::map<int32_t, CodecClockInfo> local_codecs_;
};

// What a pass-through frame transformer of an RTP sender feeds: the first
// frame of each SSRC as a send report, then one periodic report when more
// than `interval_ms` passed since the last. Frames of payload types without
// a clock rate are skipped. Called on the sender's encoder thread; safe from
// any thread.
class EndToEndDelaySendTap {
 public:
  // Clock rate of a payload type, 0 when unknown.
  using ClockRateLookup = std::function<int32_t(int32_t payload_type)>;
  // Monotonic milliseconds; the default is rtc::TimeMillis.
  using MonotonicClock = std::function<int64_t()>;
  static constexpr int64_t kPeriodicReportIntervalMs = 30000;

  EndToEndDelaySendTap(std::shared_ptr<EndToEndDelayObserver> observer,
                       ClockRateLookup clock_rate,
                       MonotonicClock clock = {},
                       int64_t interval_ms = kPeriodicReportIntervalMs);
  // Clock rates from the described local codecs.
  explicit EndToEndDelaySendTap(const std::shared_ptr<EndToEndDelayStats>& stats);
  void OnFrame(uint32_t ssrc, int32_t payload_type, uint32_t rtp_timestamp);

 private:
  const std::shared_ptr<EndToEndDelayObserver> observer_;
  const ClockRateLookup clock_rate_;
  const MonotonicClock clock_;
  const int64_t interval_ms_;
  std::mutex mutex_;
  // SSRC -> time of its last report (a sender has one to a few SSRCs).
  std::map<uint32_t, int64_t> last_report_ms_;
};

// What a pass-through frame transformer of an RTP receiver feeds for every
// received frame: its payload type, its RTP timestamp, and the delay asked
// right after. Returns the delay when one is known.
std::optional<int64_t> FeedReceivedFrame(EndToEndDelayObserver& observer,
                                         uint32_t ssrc,
                                         int32_t payload_type,
                                         uint32_t rtp_timestamp);

}  // namespace zuv::base
