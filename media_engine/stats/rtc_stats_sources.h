// The statistics sources of the RTP streams and the connection, fed from a
// peer connection's standard statistics (rtc_stats_reading.h): each keeps the
// latest cumulative reading (Update, from the engine's signalling thread) and
// turns what changed since its previous collect into one "stats" event of
// its module (CollectStats, on the collectors' thread; a collect without a
// reading since the previous one reports no "stats", its period joining the
// next):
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
#include <optional>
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
  // The selected candidate pair's connectivity checks, cumulative.
  uint64_t ice_requests_sent = 0;
  uint64_t ice_responses_received = 0;
};

// The share of a candidate pair's connectivity checks left unanswered, from
// its cumulative request and response counters read once a period. A check
// counts as lost only when still unanswered a whole period after the one it
// was sent in, so an answer crossing a period's end is no loss; answers pay
// the oldest checks first, and checks judged lost are written off. Smaller
// counters are a new pair's (an ICE restart), counted from 0.
// Threads: one caller at a time (the owner's lock).
class IceCheckLoss {
 public:
  // The loss (percent, 0..100) of the checks judged at this reading: the
  // previous period's; 0 when none was sent.
  double Update(uint64_t requests, uint64_t responses);
  // Counts from these counters on, nothing due.
  void Start(uint64_t requests, uint64_t responses) {
    *this = IceCheckLoss();
    requests_ = requests;
    responses_ = responses;
  }

 private:
  uint64_t requests_ = 0, responses_ = 0;  // the counters at the previous reading
  uint64_t due_ = 0, due_unanswered_ = 0;  // the previous period's checks
};

// The network items a source reports (to the registry's event observer, the
// conference statistics and their network measurement), once per window of
// readings, "index" being the source's id:
// - "connection": 14007 "ice_connection_stats" of module "ice_connection",
//   {"index", "rtt" (the window's largest round trip, ms), "rr" (the share
//   of the previous window's connectivity checks answered by the end of this
//   one, IceCheckLoss below; 1 without checks)};
// - "bwe", when `weak_network` is set: 18024 "bwe loss and rtt for weak" of
//   module "network_status" for a weak window (round trip above 300 ms or
//   loss above 30%), 18025 once for the first window after weak ones, both
//   {"index", "rtt", "loss_rate" (the window's largest, percent)}.
struct NetworkItemOptions {
  bool ice_stats = true;
  bool weak_network = false;
  int window_ms = 2000;
};

class RtcStreamStatsSource : public StatsSource {
 public:
  enum class Kind { kAudioSend, kVideoSend, kAudioRecv, kAudioNetEq, kVideoRecv, kBwe, kConnection, kPeerConnection };
  static const char* ModuleOf(Kind kind);

  RtcStreamStatsSource(Kind kind, WebrtcStatistics* statistics, std::function<void()> on_tick = {},
                       NetworkItemOptions network_items = {});

  // The latest cumulative figures; reports a network item when one is due
  // (outside the source's lock).
  void Update(const StreamSourceReading& reading);

  void CollectStats(StatsEventList* out) override;
  void QueryAttr(StatsAttr* attr) override;
  int64_t GetTickInterval() override { return on_tick_ ? 1 : 0; }
  void OnTick() override;

  Kind kind() const { return kind_; }

 private:
  // The network item of the window that `reading` closes, if any. Under the lock.
  std::optional<StatsItem> NextNetworkItem(const StreamSourceReading& reading);

  const Kind kind_;
  const std::function<void()> on_tick_;
  const NetworkItemOptions network_items_;
  // The open window of the network items.
  struct NetworkWindow {
    int64_t start_ms = -1;
    int32_t max_rtt_ms = 0;
    uint32_t max_loss = 0;  // percent
  } window_;
  IceCheckLoss window_checks_;  // the windows' connectivity checks
  bool weak_ = false;  // the last "bwe" window was weak
  bool has_reading_ = false;
  StreamSourceReading latest_;
  RtpStreamCounters previous_;  // at the previous collect
  bool fresh_reading_ = false;  // a reading came since the previous collect
};

// The "stats" attributes of `kind` for the period from the cumulative
// figures `previous` to `latest`, `duration_ms` long.
void FillStreamStats(RtcStreamStatsSource::Kind kind, const StreamSourceReading& latest,
                     const RtpStreamCounters& previous, int32_t duration_ms, StatsEvent* event);

// Round trip in whole milliseconds; a measured round trip under 1 ms counts
// as 1 (0 would read as "none"); -1 without a measure.
int32_t RoundTripMs(double seconds);

}  // namespace vela::media
