/*
 * Turns notifications into queued level-2 statistics events: a peer connection's signalling, DTLS
 * and ICE changes, and audio quality results. Each event handler takes the base's lock, reads the
 * injected clock, builds a StatsEvent and hands it to PushEvent, to wait for a collection. The
 * signalling and ICE handlers share the latest stable time, from which a single connect duration
 * is worked out.
 */
#include "media_engine/stats/peer_connection_stats_source.h"

#include <cmath>
#include <limits>

namespace vela::media {

namespace {

// Truncates toward zero; NaN gives 0 and the infinities the range's ends, so
// an estimator's bad value never reaches an undefined conversion.
int32_t MosTruncated(double v) {
  // NaN has to go first: it compares false with both bounds and would otherwise reach the cast.
  if (std::isnan(v)) return 0;
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Widened before multiplying: 2147483647 gives 10737418235, which does not fit in 32 bits.
int64_t MosTimes5(int32_t v) { return static_cast<int64_t>(v) * 5; }

}  // namespace

// An empty clock is replaced by StatsNowMs, since calling an empty std::function throws.
PeerConnectionStatsSource::PeerConnectionStatsSource(WebrtcStatistics* statistics, Clock clock)
    : StatsSource(kModule, statistics), clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

const char* PeerConnectionStatsSource::SignalingEventName(int32_t state) {
  switch (state) {
    case 0:
      return "stable";
    case 1:
      return "have_local_offer";
    case 2:
      return "have_local_pranswer";
    case 3:
      return "have_remote_offer";
    case 4:
      return "have_remote_pranswer";
    default:
      return "closed";
  }
}

const char* PeerConnectionStatsSource::IceEventName(int32_t state) {
  static const char* const kNames[] = {"conn_new",    "conn_checking",     "conn_connected", "conn_completed",
                                       "conn_failed", "conn_disconnected", "conn_closed"};
  return state >= 0 && state < 7 ? kNames[state] : "conn_max";
}

void PeerConnectionStatsSource::OnSignalingStateChange(int32_t state) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  if (state == 0) stable_time_ms_ = now;
  PushEvent(StatsEvent(now, module(), SignalingEventName(state), 2));
}

void PeerConnectionStatsSource::OnDtlsHandshakeResult(bool success) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  PushEvent(StatsEvent(Now(), module(), success ? "dtls_success" : "dtls_error", 2));
}

void PeerConnectionStatsSource::OnIceConnectionStateChange(int32_t state) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  StatsEvent event(now, module(), IceEventName(state), 2);
  // -1 marks that no stable state has been seen, as 0 is a possible clock reading. A connect
  // before the first stable state leaves the flag unset, so a later one can still carry the cost;
  // once set, the flag is never cleared.
  if (state == 2 && stable_time_ms_ != -1 && !time_cost_reported_) {
    event.SetAttribute("time_cost", now - stable_time_ms_);
    time_cost_reported_ = true;
  }
  PushEvent(event);
}

AudioMosStatsSource::AudioMosStatsSource(WebrtcStatistics* statistics, Clock clock)
    : StatsSource(kModule, statistics), clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

void AudioMosStatsSource::StartMeasure() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  measure_start_ms_ = clock_();
}

int64_t AudioMosStatsSource::measure_start_ms() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return measure_start_ms_;
}

void AudioMosStatsSource::OnMosResult(MosResult r) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(clock_(), module(), "stats", 2);
  // The float is widened to double before scaling and the fraction is then dropped: 4.5 becomes
  // 450. The order of these calls is the order of the attributes in the event's text.
  event.SetAttribute("mos", MosTruncated(static_cast<double>(r.mos) * 100));
  event.SetAttribute("bad_sp_c", MosTimes5(r.bad_sp_c));
  event.SetAttribute("bad_sp_r", MosTruncated(static_cast<double>(r.bad_sp_r) * 100));
  event.SetAttribute("sp_inf", MosTimes5(r.sp_inf));
  event.SetAttribute("int_sp_r", MosTruncated(static_cast<double>(r.int_sp_r) * 100));
  event.SetAttribute("int_call", r.int_call);
  event.SetAttribute("bad_call", r.bad_call);
  event.SetAttribute("seg_type", r.seg_type);
  PushEvent(event);
}

}  // namespace vela::media
