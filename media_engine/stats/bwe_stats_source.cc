/*
 * Turns the inputs of a send-side congestion controller into statistics. The input methods add
 * samples to counters under the base's lock; target, loss, RTT and acknowledged bitrate go to two
 * sets, one averaged and reset by CollectStats and one by QueryAttr, so neither reader shortens
 * the other's period. OnTick moves the per-tick extremes into histories that CollectStats prints
 * and clears, and judges a weak network from a third set. Register starts both periods, so
 * durations count from it.
 */
#include "media_engine/stats/bwe_stats_source.h"

#include <json/json.h>

#include <algorithm>
#include <limits>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// Saturates instead of wrapping: a target of 4294967295 bit/s becomes 2147483647, not -1.
int32_t BweClamp32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// `none` keeps "no samples" apart from a true average of 0; the callers pass -1.
int32_t BweAverageOr(const StatsSampleCounter& c, int32_t none) { return c.count() ? BweClamp32(c.Average()) : none; }
int32_t BweMaxOr(const StatsSampleCounter& c, int32_t none) { return c.count() ? BweClamp32(c.max()) : none; }

// The history as a compact JSON array with a final line feed; "null\n" empty.
std::string BweDetails(const std::vector<int32_t>& history) {
  if (history.empty()) return "null\n";
  std::string text = "[";
  for (size_t i = 0; i < history.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(history[i]);
  }
  return text + "]\n";
}

}  // namespace

BWEStatsSource::BWEStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock)
    : StatsSource(kModule, statistics),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

// The flag is tested and set under one lock, so of two concurrent calls just one goes on to the
// base's registration.
void BWEStatsSource::Register(const std::string& id) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (registered_) return;
    registered_ = true;
    // Both periods begin here; without this the first durations would count from clock value 0.
    collect_time_ms_ = query_time_ms_ = Now();
  }
  RegisterStatsSource(id);
}

bool BWEStatsSource::registered_once() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return registered_;
}

bool BWEStatsSource::WeakNetworkSwitch() const {
  std::shared_ptr<MvxConfig> config = GetMvxConfig(config_);
  return config->GetNetworkMonitorConfig().enable_report_network_quality_app ||
         config->GetNetworkMonitorTrialConfig().enable_bwe_stats_quality_event;
}

void BWEStatsSource::Append(std::vector<int32_t>* history, int32_t value) {
  if (history->size() >= kMaxHistory) history->erase(history->begin());
  history->push_back(value);
}

void BWEStatsSource::MaybeNetworkChanged(uint32_t target_bps, int32_t loss_fraction, int64_t rtt_ms) {
  const bool weak_switch = WeakNetworkSwitch();
  // Loss stays a fraction of 256 here: -7 counts as 0 and 1000 as 255.
  const int32_t loss = std::clamp(loss_fraction, 0, 255);
  const int32_t target = BweClamp32(target_bps);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  target_.Add(target);
  query_target_.Add(target);
  loss_.Add(loss);
  query_loss_.Add(loss);
  // A missing RTT adds no sample, so it can't pull the average down: 80, 120 and none average 100.
  if (rtt_ms > 0) {
    rtt_.Add(rtt_ms);
    query_rtt_.Add(rtt_ms);
  }
  if (weak_switch) {
    if (rtt_ms > 0) weak_rtt_.Add(rtt_ms);
    // Whole percent, rounded down, to compare with OnTick's limit of 30: 79 gives 30 and isn't
    // weak, 80 gives 31 and is.
    weak_loss_.Add(loss * 100 / 256);
  }
  max_rtt_per_second_ms_ = std::max(max_rtt_per_second_ms_, BweClamp32(rtt_ms));
  max_loss_per_second_ms_ = std::max(max_loss_per_second_ms_, loss);
  // 0 means no target yet in this tick; a plain minimum would stay at 0 for ever.
  min_bitrate_per_second_ms_ =
      min_bitrate_per_second_ms_ == 0 ? target : std::min(min_bitrate_per_second_ms_, target);
  VELA_LOG(VERBOSE) << "BWEStatsSource MaybeNetworkChanged max_rtt_per_second_ms_:" << max_rtt_per_second_ms_
                    << "   max_loss_per_second_ms_:" << max_loss_per_second_ms_
                    << "   min_bitrate_per_second_ms_:" << min_bitrate_per_second_ms_;
}

void BWEStatsSource::OnFeedbackBitrates(int64_t acknowledged_bps, int64_t delay_based_bps, int64_t loss_based_bps) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (feedback_count_ < std::numeric_limits<int32_t>::max()) ++feedback_count_;
  ack_.Add(acknowledged_bps);
  // QueryAttr returns the acknowledged rate but not the other two, so those have no query counter.
  query_ack_.Add(acknowledged_bps);
  delay_based_.Add(delay_based_bps);
  loss_based_.Add(loss_based_bps);
}

void BWEStatsSource::OnProbeBitrate(int32_t bps) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  last_probe_bitrate_ = bps;
}

void BWEStatsSource::OnQueueDelay(int64_t ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  queue_delay_.Add(ms);
}

void BWEStatsSource::OnNetworkStateChanged(int32_t state) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  PushEvent(StatsEvent(Now(), module(), state == 0 ? "stats_up" : "stats_down", 0));
}

void BWEStatsSource::OnCcaChange(int32_t src_type, int32_t dest_type, int32_t network_model) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(Now(), module(), "cca_change", 2);
  event.SetAttribute("src_cca_type", src_type);
  event.SetAttribute("dest_cca_type", dest_type);
  event.SetAttribute("network_model", network_model);
  PushEvent(event);
}

void BWEStatsSource::OnTick() {
  const bool weak_switch = WeakNetworkSwitch();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The first tick of a pair raises the count to 1 and skips the block; the second raises it to 2,
  // judges the samples of both and sets it back to 0. With the switch off the count stands still.
  if (weak_switch && ++weak_tick_count_ != 1) {
    // -1 is below both limits, so a window without samples counts as normal and ends a weak spell.
    const int64_t rtt = weak_rtt_.count() ? weak_rtt_.max() : -1;
    const int64_t loss = weak_loss_.count() ? weak_loss_.max() : -1;
    const bool weak = rtt > 300 || loss > 30;
    int32_t code = 0;
    // Every weak window reports 18024, while 18025 needs weak_ set and clears it, so it comes once
    // per spell.
    if (weak) {
      weak_ = true;
      code = 18024;
    } else if (weak_) {
      weak_ = false;
      code = 18025;
    }
    if (code) {
      Json::Value extra(Json::objectValue);
      extra["index"] = id();
      // Raises the -1 of a missing figure to 0; cast straight to unsigned it would read
      // 4294967295.
      extra["rtt"] = static_cast<uint32_t>(std::max<int64_t>(BweClamp32(rtt), 0));
      extra["loss_rate"] = static_cast<uint32_t>(std::max<int64_t>(BweClamp32(loss), 0));
      ReportEvent(StatsItem("network_status", 1, code, "bwe loss and rtt for weak", StatsCompactJson(extra)));
    }
    weak_rtt_.Reset();
    weak_loss_.Reset();
    weak_tick_count_ = 0;
  }
  // Each tick adds one entry to all three histories, 0 when nothing came in, so equal indices mean
  // the same tick.
  Append(&rtt_history_, max_rtt_per_second_ms_);
  Append(&loss_history_, max_loss_per_second_ms_);
  Append(&bitrate_history_, min_bitrate_per_second_ms_);
  VELA_LOG(VERBOSE) << "BWEStatsSource RoutineJob max_rtt_per_second_ms_:" << max_rtt_per_second_ms_
                    << "   max_loss_per_second_ms_:" << max_loss_per_second_ms_
                    << "   min_bitrate_per_second_ms_:" << min_bitrate_per_second_ms_;
  max_rtt_per_second_ms_ = max_loss_per_second_ms_ = min_bitrate_per_second_ms_ = 0;
}

void BWEStatsSource::CollectStats(StatsEventList* out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  const int32_t elapsed = static_cast<int32_t>(now - collect_time_ms_);
  const int32_t loss = BweAverageOr(loss_, -1);
  const int32_t rtt = BweAverageOr(rtt_, -1);
  const int32_t target = BweAverageOr(target_, -1);
  const int32_t queue_delay = BweAverageOr(queue_delay_, -1);
  // One missing input drops the whole item; the "stats" event below still goes out, with -1 in its
  // place.
  if (loss >= 0 && rtt >= 0 && target >= 0 && queue_delay >= 0) {
    Json::Value extra(Json::objectValue);
    extra["duration"] = elapsed;
    // Percent here, but n/256 in the event's "lossrate": an average of 16 gives 6 in the item and
    // 16 in the event.
    extra["lossrate"] = loss * 100 / 256;
    extra["rtt"] = rtt;
    extra["reported_bitrate"] = target;
    extra["queue_delay"] = queue_delay;
    extra["index"] = id();
    ReportEvent(StatsItem("network_status", 1, 20001, "bwe_stats", StatsCompactJson(extra)));
  }
  // Without `out` the event is skipped, but the period still ends and its samples are dropped.
  if (out) {
    StatsEvent event(now, module(), "stats", 2);
    event.SetAttribute("last_probe_bitrate", last_probe_bitrate_);
    event.SetAttribute("feedback_packets", feedback_count_);
    event.SetAttribute("ack_bitrate", BweAverageOr(ack_, -1));
    event.SetAttribute("delay_base_bitrate", BweAverageOr(delay_based_, -1));
    event.SetAttribute("loss_base_bitrate", BweAverageOr(loss_based_, -1));
    event.SetAttribute("reported_bitrate", target);
    event.SetAttribute("lossrate", loss);
    event.SetAttribute("max_lossrate", BweMaxOr(loss_, -1));
    event.SetAttribute("rtt", rtt);
    event.SetAttribute("max_rtt", BweMaxOr(rtt_, -1));
    event.SetAttribute("duration_ms", elapsed);
    event.SetAttribute("queue_delay", queue_delay);
    event.SetAttribute("bitrate_details", BweDetails(bitrate_history_));
    event.SetAttribute("lossrate_details", BweDetails(loss_history_));
    event.SetAttribute("rtt_details", BweDetails(rtt_history_));
    out->Push(std::move(event));
  }
  DrainEvents(out);
  // A later period without a probe reports -1; the first one starts from the member's initial 0.
  last_probe_bitrate_ = -1;
  feedback_count_ = 0;
  // The query and weak counters keep their samples: their windows end in QueryAttr and OnTick.
  for (StatsSampleCounter* c : {&ack_, &delay_based_, &loss_based_, &target_, &loss_, &rtt_, &queue_delay_}) c->Reset();
  rtt_history_.clear();
  loss_history_.clear();
  bitrate_history_.clear();
  collect_time_ms_ = now;
}

void BWEStatsSource::QueryAttr(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = Now();
  if (attr) {
    attr->value["ack_bitrate"] = BweAverageOr(query_ack_, -1);
    attr->value["reported_bitrate"] = BweAverageOr(query_target_, -1);
    attr->value["lossrate"] = BweAverageOr(query_loss_, -1);
    attr->value["rtt"] = BweAverageOr(query_rtt_, -1);
    attr->value["duration_ms"] = static_cast<int32_t>(now - query_time_ms_);
  }
  // Runs for a null `attr` too, so such a call still starts a new query window.
  for (StatsSampleCounter* c : {&query_ack_, &query_target_, &query_loss_, &query_rtt_}) c->Reset();
  query_time_ms_ = now;
}

}  // namespace vela::media
