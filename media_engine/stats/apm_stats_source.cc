/*
 * Gathers audio processing records into a period and reports each period as one statistics event.
 * OnApmStats adds a record to the period; CollectStats copies it out, starts a new one and turns
 * the copy into averages, extremes, totals and latest values. A state change also starts a new
 * period, discarding what was gathered. The playout minimum that UpdateRecord reports runs over
 * its own interval, which CollectStats does not reset. lock_ guards this shared state, while
 * registration has a separate mutex.
 */
#include "media_engine/stats/apm_stats_source.h"

#include <math.h>

#include <algorithm>
#include <utility>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace {

constexpr double kApmLevelCap = 90.0;

double ApmCapped(float level) { return std::min<double>(level, kApmLevelCap); }

// A dBFS output level as dB below full scale; 90 below -90.
double ApmBelow(float dbfs) { return dbfs < -kApmLevelCap ? kApmLevelCap : -double(dbfs); }

int32_t ApmTruncated(double value) {
  // NaN is the one value unequal to itself. It must be caught here, because clamp would pass it
  // through and converting it to an integer is undefined. Other values lose their fraction toward
  // zero, so -12.7 gives -12.
  if (!(value == value))
    return 0;
  return int32_t(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

}  // namespace

const char* ApmStatsSource::ModuleFor(int scenario) { return scenario == kSharedScenario ? kSharedModule : kModule; }

ApmStatsSource::ApmStatsSource(int scenario, WebrtcStatistics* statistics, Clock clock)
    : ApmStatsSource(std::string(ModuleFor(scenario)), statistics, std::move(clock)) {}

// An empty clock falls back to StatsNowMs.
ApmStatsSource::ApmStatsSource(std::string module, WebrtcStatistics* statistics, Clock clock)
    : StatsSource(std::move(module), statistics), clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {
  mark_ms_ = clock_();
}

// Leaves the registry while the members are still intact; does nothing if the source is not
// registered.
ApmStatsSource::~ApmStatsSource() { SetRegistered(false); }

void ApmStatsSource::SetRegistered(bool registered) {
  // Not under lock_: the registry takes its slot lock before a source's.
  std::lock_guard<std::mutex> lock(registration_mutex_);
  // Repeated calls with the same value are ignored, which keeps registering and deregistering
  // paired.
  if (registered == registered_) return;
  registered_ = registered;
  if (registered) {
    RegisterStatsSource(WebrtcStatistics::kSharedId);
  } else {
    DeregisterStatsSource();
  }
}

void ApmStatsSource::OnStreamStart() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++stream_starts_;
  // Takes lock_ a second time on this thread, which the recursive mutex allows.
  SetState(0);
}

int64_t ApmStatsSource::stream_starts() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return stream_starts_;
}

void ApmStatsSource::OnApmStats(const ApmStatsRecord& r) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Period& p = period_;
  const double rmsi = ApmCapped(r.input_level), rmso = ApmCapped(r.output_level), pl = ApmCapped(r.playout_level);
  p.rmsi += rmsi;
  p.rmso += rmso;
  // Powers up to 1 count as the -90 floor, which also keeps zero out of the logarithm; 1000 gives
  // 30 - 90 = -60.
  p.noise += r.noise_power <= 1.0f ? -90.0 : 10.0 * log10(double(r.noise_power)) - 90.0;
  // The cutoff 2^-30 is about -90.3 dB, so the floor of -90 joins the logarithmic curve almost
  // without a step.
  p.snr += r.snr_power <= ldexp(1.0, -30) ? -90.0 : 10.0 * log10(double(r.snr_power));
  p.time += r.time;
  p.erl += r.erl;
  p.erle += r.erle;
  p.lh += r.lh;
  p.lhm += r.lhm;
  p.sca += r.sca;
  p.sec += r.sec;
  p.eam += r.eam;
  p.dl += r.delay;
  p.vad += r.vad;
  p.pl_rmso += pl;
  p.lecr += r.lecr;
  p.agcg += r.agcg;
  p.rcalls += r.rcalls;
  p.ccalls += r.ccalls;
  p.agcvad += r.agcvad;
  p.rmsi_max = std::min(p.rmsi_max, rmsi);
  p.rmso_max = std::min(p.rmso_max, rmso);
  p.pl_rmso_max = std::min(p.pl_rmso_max, pl);
  // ApmBelow turns -20 dBFS into 20, so the smallest value kept is the loudest level of the
  // period.
  p.aecrmso = std::min(p.aecrmso, ApmBelow(r.aec_output_level));
  p.ansrmso = std::min(p.ansrmso, ApmBelow(r.ns_output_level));
  record_playout_min_ = std::min(record_playout_min_, pl);
  // Overwritten rather than summed: the event carries the value of the latest record.
  p.us_delay = r.us_delay;
  ++p.records;
}

void ApmStatsSource::RestartPeriod() {
  period_ = Period();
  mark_ms_ = clock_();
}

void ApmStatsSource::SetState(int32_t state) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  state_ = state;
  // The event goes out on entering state 1. Setting 1 again sends no second one until another
  // state has cleared the flag, but still restarts the period.
  if (state == 1 && !state_event_sent_) {
    PushEvent(StatsEvent(clock_(), module(), "ap2", 2));
    state_event_sent_ = true;
  } else if (state != 1) {
    state_event_sent_ = false;
  }
  RestartPeriod();
  record_playout_min_ = 90;
}

void ApmStatsSource::CollectStats(StatsEventList* out) {
  Period p;
  int64_t now = 0, duration = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Also guards the divisions by the record count below. The start mark stays as it is, so the
    // next duration includes this idle time.
    if (period_.records == 0)
      return;
    // Copied and restarted under one lock, so a record arriving during the formatting below counts
    // toward the next period.
    p = period_;
    now = clock_();
    duration = now - mark_ms_;
    RestartPeriod();
  }
  const double n = p.records;
  StatsEvent event(now, module(), "stats", 2);
  // Entries multiplied by 100 keep two decimals through the truncation: an average snr of 12.5
  // goes out as 1250. The others lose their fraction, so input levels 20 and 31 report rmsi 25.
  const std::pair<const char*, double> values[] = {
      {"rmsi", p.rmsi / n},
      {"rmsi_max", p.rmsi_max},
      {"rmso", p.rmso / n},
      {"rmso_max", p.rmso_max},
      {"noise", p.noise / n},
      {"snr", p.snr / n * 100},
      {"time", p.time / n * 100},
      {"erl", p.erl / n * 100},
      {"erle", p.erle / n * 100},
      {"lh", p.lh / n * 100},
      {"lhm", p.lhm / n * 100},
      {"sca", p.sca / n * 100},
      {"sec", p.sec / n * 100},
      {"eam", p.eam / n},
      {"dl", double(p.dl / p.records)},
      {"vad", p.vad / n * 100},
      {"pl_rmso", p.pl_rmso / n},
      {"pl_rmso_max", p.pl_rmso_max},
      {"lecr", p.lecr / n * 100},
      {"rcalls", double(p.rcalls)},
      {"ccalls", double(p.ccalls)},
      {"aecrmso", p.aecrmso},
      {"ansrmso", p.ansrmso},
      {"agcg", p.agcg / n * 100},
      {"agcvad", double(p.agcvad)},
      {"duration_ms", double(duration)},
      {"us_delay", double(p.us_delay)},
  };
  for (const auto& [key, value] : values)
    event.SetAttribute(key, ApmTruncated(value));
  if (out)
    out->Push(event);
  DrainEvents(out);
}

void ApmStatsSource::UpdateRecord(Json::Value* record) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (record) {
    (*record)["type"] = "playout";
    (*record)["dB"] = ApmTruncated(record_playout_min_);
  }
  // Back to the cap, which is what an interval without records reports. This happens for a null
  // record too.
  record_playout_min_ = 90;
}

}  // namespace vela::media
