// The statistics sources of the RTP streams and the connection, fed from a
// peer connection's standard statistics (rtc_stats_reading.h): each keeps the
// latest cumulative reading (Update, from the engine's signalling thread) and
// turns what changed since its previous collect into one "stats" event of
// its module (CollectStats, on the collectors' thread):
//   "audio_send_stream", "video_send_stream", "audio_recv_stream",
//   "video_recv_stream", "audio_neteq" (one source per SSRC), "bwe" (the sender's
//   round trip, loss and outgoing bitrate), "connection" and
//   "peerconnection" (the selected candidate pair).
// A source that ticks hands each tick to `on_tick` (the feed's request for a
// new reading); `on_tick` runs inside a registry walk and must only post.
//
// Threads: Update from any thread; the hooks from the registry's walks (the
// SDK thread). One lock (the base's) guards the figures.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "media_engine/stats/rtc_stats_reading.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

// The figures every source works from.
struct StreamSourceReading {
  RtpStreamCounters counters;
  // The connection's round trip (s) and outgoing estimate (bit/s); -1 unknown.
  double connection_rtt_s = -1;
  double available_outgoing_bitrate = -1;
};

class RtcStreamStatsSource : public StatsSource {
 public:
  enum class Kind { kAudioSend, kVideoSend, kAudioRecv, kAudioNetEq, kVideoRecv, kBwe, kConnection, kPeerConnection };
  static const char* ModuleOf(Kind kind);

  RtcStreamStatsSource(Kind kind, WebrtcStatistics* statistics, std::function<void()> on_tick = {});

  // The latest cumulative figures.
  void Update(const StreamSourceReading& reading);

  void CollectStats(StatsEventList* out) override;
  void QueryAttr(StatsAttr* attr) override;
  int64_t GetTickInterval() override { return on_tick_ ? 1 : 0; }
  void OnTick() override;

  Kind kind() const { return kind_; }

 private:
  const Kind kind_;
  const std::function<void()> on_tick_;
  bool has_reading_ = false;
  StreamSourceReading latest_;
  RtpStreamCounters previous_;  // at the previous collect
};

// The "stats" attributes of `kind` for the period from the cumulative
// figures `previous` to `latest`, `duration_ms` long.
void FillStreamStats(RtcStreamStatsSource::Kind kind, const StreamSourceReading& latest,
                     const RtpStreamCounters& previous, int32_t duration_ms, StatsEvent* event);

// Round trip in whole milliseconds; a measured round trip under 1 ms counts
// as 1 (0 would read as "none"); -1 without a measure.
int32_t RoundTripMs(double seconds);

}  // namespace vela::media
