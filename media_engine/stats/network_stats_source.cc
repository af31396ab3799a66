/*
 * Turns running byte totals and the latest round trip and loss into one JSON answer, with bit
 * rates measured since this source last answered. The update methods store or add under the queue
 * lock; QueryInfo computes the rates, merges them with what earlier sources wrote and then moves
 * its baseline. A query it leaves unanswered keeps the baseline, so the next answer covers the
 * longer period. Network and TURN changes bypass this and are queued as events.
 */
#include "media_engine/stats/network_stats_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "media_engine/stats/stats_sample_counter.h"

namespace vela::media {

namespace {

// Bits per second of `bytes` over `elapsed_ms`: the byte difference times 8
// in single precision, the rest in double, kept as a float.
float RateBps(int64_t bytes, int32_t elapsed_ms) {
  // The caller must pass an elapsed_ms above 0, as QueryInfo does. 125000 bytes over 3000 ms give
  // 1000000 bits x 1000 / 3000, about 333333.
  const float bits = static_cast<float>(bytes) * 8.0f;
  return static_cast<float>(static_cast<double>(bits) * 1000.0 / elapsed_ms);
}

// A rate truncated into the JSON integer range.
int64_t Truncate(float rate) {
  // Casting a float outside the int64 range is undefined, so the extremes are settled first: plus
  // infinity gives the maximum, NaN and minus infinity give 0. The 9.2e18 bounds lie just inside
  // 2^63.
  if (!std::isfinite(rate)) return rate > 0 ? std::numeric_limits<int64_t>::max() : 0;
  if (rate >= 9.2e18f) return std::numeric_limits<int64_t>::max();
  if (rate <= -9.2e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rate);
}

// An earlier contributor's integer; anything else counts as 0 (asInt64
// throws on texts).
int64_t Existing(const Json::Value& v) {
  if (v.isInt64()) return v.asInt64();
  // Fractions and unsigned values above the int64 range come this way; the float rounds large
  // ones.
  if (v.isNumeric()) return Truncate(static_cast<float>(v.asDouble()));
  return 0;
}

}  // namespace

NetworkStatsSource::NetworkStatsSource(WebrtcStatistics* statistics, Clock clock)
    : StatsSource(kModule, statistics), clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

NetworkStatsSource::~NetworkStatsSource() = default;

void NetworkStatsSource::SetNetworkInfo(int32_t rtt_ms, const std::string& network_type, bool enabled,
                                        double delivery_ratio) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  rtt_ = rtt_ms;
  const double loss = (1.0 - delivery_ratio) * 100.0;
  // Out-of-range ratios (NaN, below 0, above 1) clamp instead of overflowing;
  // the nudge keeps a whole percent whole (1 - 0.9 is below 0.1).
  loss_ = std::isnan(loss) ? 0 : static_cast<int32_t>(std::clamp(loss + 1e-9, -100.0, 100.0));
  network_type_ = network_type;
  enabled_ = enabled;
}

void NetworkStatsSource::SetLoss(int32_t loss_percent) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  loss_ = loss_percent;
}

void NetworkStatsSource::AddSentBytes(int64_t count) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  sent_bytes_ = SaturatingAdd(sent_bytes_, count);
}

void NetworkStatsSource::AddReceivedBytes(int64_t count) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  received_bytes_ = SaturatingAdd(received_bytes_, count);
}

void NetworkStatsSource::OnNetworkChange(const std::string& info) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "network_change", 2);
  event.SetAttribute("info", info);
  PushEvent(event);
}

void NetworkStatsSource::OnTurnUpdate(const std::string& local_ip, const std::string& turn_address) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent event(NowMs(), kModule, "turn_update", 2);
  event.SetAttribute("local_ip", local_ip);
  event.SetAttribute("turn_address", turn_address);
  PushEvent(event);
}

void NetworkStatsSource::QueryInfo(StatsAttr* attr) {
  if (!attr) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  // Subtracting the low 32 bits as unsigned wraps without signed overflow. A clock set back by 9
  // ms gives -9, which leaves both rates at 0.
  const int32_t elapsed =
      static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(query_time_ms_));
  float send_bps = 0, recv_bps = 0;
  if (elapsed > 0) {
    send_bps = RateBps(sent_bytes_ - sent_bytes_at_answer_, elapsed);
    recv_bps = RateBps(received_bytes_ - received_bytes_at_answer_, elapsed);
  }
  // One positive rate or round trip is enough to answer; a loss alone is not.
  if ((send_bps <= 0 && recv_bps <= 0 && rtt_ <= 0) || !enabled_) return;

  Json::Value& v = attr->value;
  const bool merge = v.isObject() && v.isMember("n_t") && v.isMember("rtt") && v.isMember("l_r") &&
                     v.isMember("s_b") && v.isMember("r_b");
  if (merge) {
    v["n_t"] = network_type_;
    v["rtt"] = static_cast<Json::Int64>(std::max<int64_t>(Existing(v["rtt"]), rtt_));
    v["l_r"] = static_cast<Json::Int64>(std::max<int64_t>(Existing(v["l_r"]), loss_));
    // The rate is truncated before the sum: sources at 300000 and 200000 give 500000.
    v["s_b"] = static_cast<Json::Int64>(SaturatingAdd(Truncate(send_bps), Existing(v["s_b"])));
    v["r_b"] = static_cast<Json::Int64>(SaturatingAdd(Truncate(recv_bps), Existing(v["r_b"])));
  } else {
    v["n_t"] = network_type_;
    v["rtt"] = rtt_;
    v["l_r"] = loss_;
    v["s_b"] = static_cast<Json::Int64>(Truncate(send_bps));
    v["r_b"] = static_cast<Json::Int64>(Truncate(recv_bps));
  }
  // The baseline moves even when no time has passed and the rates were 0, so bytes counted up to
  // here do not show up in a later rate.
  sent_bytes_at_answer_ = sent_bytes_;
  received_bytes_at_answer_ = received_bytes_;
  query_time_ms_ = now;
}

}  // namespace vela::media
