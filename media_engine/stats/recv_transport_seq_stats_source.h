// RecvTransportSeqStatsSource: the receive loss of one connection by its
// transport-wide sequence numbers, as module "recv_transport_seq" under the
// connection's id. The remote estimator proxies hand each number they record
// for the first time (patch 0058, routed by media SSRC through the factory's
// VideoRecvStatsRouter); each collection turns the period into one "stats"
// event ("recv_lossrate", "total_packets", "duration_ms") and QueryInfo
// writes the shared record's "l_r" (percent, -100 before any packet). The two
// figures have windows of their own, each restarted when read. With
// "checkStateEvent" ("connectionSwitchConfig") the loss listeners get the
// loss of a third window at most every 500 ms, once it counts 10 packets.
//
// Threads: OnPacket on the calls' packet thread; the registry's calls on the
// collectors' thread; AddLossListener on any. The base's lock guards every
// figure; listeners are called with it released.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

// A window of sequence numbers: the packets counted since its first one
// against its span. The packet count is 64-bit (16 bits wrapped past 65,535
// packets in a window and read as loss).
struct SequenceLossTracker {
  int64_t first_seq = 0;
  int64_t highest_seq = 0;
  uint64_t packets = 0;
  bool empty = true;

  void Reset() { *this = SequenceLossTracker(); }
  // The first number opens the window (it is not counted).
  void Update(int64_t sequence_number);
  // (span - packets) / span, 0 when as many or more came, 1.0 for a window
  // with no packet after its first; then the window restarts at the highest
  // number.
  double TakeLossRate();
  std::optional<double> TakeLossRateOrNone();
};

class RecvTransportSeqStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "recv_transport_seq";
  static constexpr int64_t kCheckIntervalMs = 500;
  static constexpr uint64_t kCheckMinPackets = 10;
  using Clock = std::function<int64_t()>;
  using LossListener = std::function<void(double loss)>;

  // `config` (null: the process's) gives "checkStateEvent", read once.
  // `clock` (ms) defaults to the statistics clock.
  RecvTransportSeqStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});
  ~RecvTransportSeqStatsSource() override;

  void OnPacket(int64_t sequence_number);
  void AddLossListener(LossListener listener);

  void CollectStats(StatsEventList* out) override;
  // "l_r": the record window's loss in percent (truncated), -100 before any
  // packet.
  void QueryInfo(StatsAttr* attr) override;

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  const Clock clock_;
  const bool check_state_event_;
  int64_t total_packets_ = 0;
  SequenceLossTracker loss_tracker_;
  SequenceLossTracker record_tracker_;
  SequenceLossTracker check_tracker_;
  int64_t last_check_ms_ = -1;
  std::vector<LossListener> listeners_;
};

}  // namespace vela::media
