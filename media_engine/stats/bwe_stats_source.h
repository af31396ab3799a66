// BWEStatsSource: what one send-side congestion controller decides, as module
// "bwe" under the controller's statistics id. Three windows:
// - the collection period: averages and maxima, one "stats" event and, when
//   loss, RTT, target and queue delay all had samples, a 20001 "bwe_stats"
//   item of module "network_status";
// - the tick (every registry tick): the tick's largest RTT and loss and
//   smallest target, appended to histories the next "stats" reports;
// - two ticks, with the weak-network switch on ("enableReportNetworkQualityApp"
//   of "networkMonitorConfig" or "enableBweStatsQualityEvent" of
//   "networkMonitorTrialConfig"): RTT above 300 ms or loss above 30 % gives
//   18024, the first normal window after weak ones 18025.
//
// Threads: the controller's calls on its task queue; the hooks on the
// collectors' threads; the base's recursive lock serialises them. The
// configuration is read before the lock is taken.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

class BWEStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "bwe";
  // Most entries a history keeps: without collections it would grow by one
  // per tick for ever; the oldest go first.
  static constexpr size_t kMaxHistory = 600;
  using Clock = std::function<int64_t()>;

  BWEStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});

  // Registers under `id` once; later ids are ignored.
  void Register(const std::string& id);

  // At every evaluation of the estimate: target after the limits (bit/s),
  // loss fraction (n/256), RTT (ms; 0 or less: none).
  void MaybeNetworkChanged(uint32_t target_bps, int32_t loss_fraction, int64_t rtt_ms);
  // Per processed transport feedback.
  void OnFeedbackBitrates(int64_t acknowledged_bps, int64_t delay_based_bps, int64_t loss_based_bps);
  void OnProbeBitrate(int32_t bps);
  void OnQueueDelay(int64_t ms);
  // 0 network up, any other value down.
  void OnNetworkStateChanged(int32_t state);
  void OnCcaChange(int32_t src_type, int32_t dest_type, int32_t network_model);

  void CollectStats(StatsEventList* out) override;
  // {"ack_bitrate","reported_bitrate","lossrate","rtt","duration_ms"}.
  void QueryAttr(StatsAttr* attr) override;
  int64_t GetTickInterval() override { return 1; }
  void OnTick() override;

  bool registered_once() const;

 private:
  bool WeakNetworkSwitch() const;
  int64_t NowMs() const override { return clock_(); }
  int64_t Now() const { return clock_(); }
  static void Append(std::vector<int32_t>* history, int32_t value);

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;
  bool registered_ = false;
  int32_t last_probe_bitrate_ = 0;
  int32_t feedback_count_ = 0;
  // Collection period.
  StatsSampleCounter ack_, delay_based_, loss_based_, target_, loss_, rtt_, queue_delay_;
  // Value-request period.
  StatsSampleCounter query_ack_, query_target_, query_loss_, query_rtt_;
  int32_t max_rtt_per_second_ms_ = 0;
  int32_t max_loss_per_second_ms_ = 0;
  int32_t min_bitrate_per_second_ms_ = 0;
  std::vector<int32_t> rtt_history_, loss_history_, bitrate_history_;
  int32_t weak_tick_count_ = 0;
  bool weak_ = false;
  StatsSampleCounter weak_rtt_, weak_loss_;
  int64_t collect_time_ms_ = 0;
  int64_t query_time_ms_ = 0;
};

}  // namespace vela::media
