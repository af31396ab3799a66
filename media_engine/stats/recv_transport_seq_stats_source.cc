/*
 * Each packet's number enters separate loss windows under one lock: CollectStats spends one,
 * QueryInfo another and, if the configuration asks for it, OnPacket a third for its listeners.
 * Reading a window restarts it, so two readers sharing one would each see only part of the loss.
 */
#include "media_engine/stats/recv_transport_seq_stats_source.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

void SequenceLossTracker::Update(int64_t sequence_number) {
  if (empty) {
    first_seq = highest_seq = sequence_number;
    packets = 0;
    empty = false;
    return;
  }
  ++packets;
  highest_seq = std::max(highest_seq, sequence_number);
}

// Numbers 100, 102, 104, 106, 108, 110 give a span of 10 and 5 counted packets, so 0.5. The window
// stays non-empty afterwards, so the next number is counted against the old highest.
double SequenceLossTracker::TakeLossRate() {
  const int64_t span = highest_seq - first_seq;
  double loss = 1.0;
  if (span >= 0 && packets > 0) {
    // A repeat of the first number leaves the span at 0; taking it as 1 avoids a division by zero.
    const uint64_t expected = span == 0 ? 1 : static_cast<uint64_t>(span);
    // Duplicates can push packets past expected; comparing first keeps the unsigned subtraction
    // from wrapping.
    loss = packets < expected ? static_cast<double>(expected - packets) / static_cast<double>(expected) : 0.0;
    loss = std::min(loss, 1.0);
  }
  first_seq = highest_seq;
  packets = 0;
  return loss;
}

std::optional<double> SequenceLossTracker::TakeLossRateOrNone() {
  if (empty) return std::nullopt;
  return TakeLossRate();
}

RecvTransportSeqStatsSource::RecvTransportSeqStatsSource(WebrtcStatistics* statistics,
                                                         std::shared_ptr<MvxConfig> config, Clock clock)
    : StatsSource(kModule, statistics),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)),
      check_state_event_(GetMvxConfig(config)->GetConnectionSwitchConfig().check_state_event) {}

RecvTransportSeqStatsSource::~RecvTransportSeqStatsSource() = default;

void RecvTransportSeqStatsSource::OnPacket(int64_t sequence_number) {
  std::optional<double> check;
  std::vector<LossListener> listeners;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ++total_packets_;
    loss_tracker_.Update(sequence_number);
    record_tracker_.Update(sequence_number);
    if (!check_state_event_) return;
    check_tracker_.Update(sequence_number);
    const int64_t now = NowMs();
    // The negative start value lets the first check run without waiting out the interval.
    if (check_tracker_.packets >= kCheckMinPackets &&
        (last_check_ms_ < 0 || now - last_check_ms_ >= kCheckIntervalMs)) {
      last_check_ms_ = now;
      check = check_tracker_.TakeLossRateOrNone();
      // Copied so that the listeners can run unlocked while AddLossListener changes the list.
      listeners = listeners_;
    }
  }
  if (check && *check >= 0) {
    for (const LossListener& listener : listeners) listener(*check);
  }
}

void RecvTransportSeqStatsSource::AddLossListener(LossListener listener) {
  if (!listener) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  listeners_.push_back(std::move(listener));
}

void RecvTransportSeqStatsSource::CollectStats(StatsEventList* out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  StatsEvent event(now, kModule, "stats", 2);
  // Once a packet has come, a period without packets reads 1.0, not -1.0.
  event.SetAttribute("recv_lossrate", loss_tracker_.empty ? -1.0 : loss_tracker_.TakeLossRate());
  event.SetAttribute("total_packets", total_packets_);
  event.SetAttribute("duration_ms", static_cast<int32_t>(now - report_time_ms_));
  if (out) out->Push(std::move(event));
  DrainEvents(out);
  report_time_ms_ = now;
  total_packets_ = 0;
}

void RecvTransportSeqStatsSource::QueryInfo(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // One packet lost of 30 is 3.33 percent and is stored as 3.
  const int l_r = record_tracker_.empty ? -100 : static_cast<int>(100 * record_tracker_.TakeLossRate());
  if (attr) attr->value["l_r"] = l_r;
}

}  // namespace vela::media
