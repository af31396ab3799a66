// NetworkStatsSource ("network", id "shared"): one per network object (an ICE
// connection, a transport channel, the network manager). Each keeps its
// owner's round-trip time, loss, network type and byte counts; one query of
// the module merges every live source into one answer ("n_t", "rtt", "l_r",
// "s_b", "r_b": the worst rtt and loss, the summed bit rates, the last
// contributor's network type). It also queues "network_change" and
// "turn_update" events.
//
// Threads: the updates on the network thread, QueryInfo and CollectStats on
// the collector's thread inside the registry's walk; the queue lock
// serialises them.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class NetworkStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "network";
  using Clock = std::function<int64_t()>;

  // `clock` (ms) defaults to the statistics clock.
  explicit NetworkStatsSource(WebrtcStatistics* statistics, Clock clock = {});
  ~NetworkStatsSource() override;

  // `delivery_ratio` 0..1 gives the loss (1 - ratio) x 100, truncated;
  // a disabled source adds nothing to queries.
  void SetNetworkInfo(int32_t rtt_ms, const std::string& network_type, bool enabled, double delivery_ratio);
  // The owner's loss in percent directly (the pair's request/response loss).
  void SetLoss(int32_t loss_percent);
  void AddSentBytes(int64_t count);
  void AddReceivedBytes(int64_t count);
  void OnNetworkChange(const std::string& info);
  void OnTurnUpdate(const std::string& local_ip, const std::string& turn_address);

  void QueryInfo(StatsAttr* attr) override;

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  const Clock clock_;
  std::string network_type_ = "none";
  int32_t rtt_ = 0;
  int32_t loss_ = 0;
  int64_t sent_bytes_ = 0;
  int64_t sent_bytes_at_answer_ = 0;
  int64_t received_bytes_ = 0;
  int64_t received_bytes_at_answer_ = 0;
  bool enabled_ = true;
};

}  // namespace vela::media
