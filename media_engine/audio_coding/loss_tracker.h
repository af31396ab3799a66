// Which of the last 300 RTP sequence numbers of one received audio stream
// arrived, and the RED pattern (copies per packet, distance between copies)
// that would have restored the most of the missing ones.
//
// Bit k of the window is the packet k numbers older than the newest one
// recorded (`top`); a set bit means it arrived. A fresh window counts as
// fully received. Every operation takes the tracker's lock, so a query from
// another thread sees a whole arrival or none of it.
#pragma once

#include <stdint.h>

#include <bitset>
#include <memory>
#include <string>

#include "rtc_base/synchronization/mutex.h"

namespace vela::media {

class MvxConfig;

inline constexpr int kLossWindowPackets = 300;

struct LossModel {
  int fec_number = 1;    // copies per packet, 1..5
  int fec_offset = 3;    // packets between copies, 2..5
  int coverage = 255;    // share of the window arrived or recoverable, 0..255
  bool operator==(const LossModel&) const = default;
};

class LossTracker {
 public:
  // `config` may be empty: "bestMatchRate" is then read from the process's
  // configuration.
  explicit LossTracker(std::shared_ptr<MvxConfig> config);
  ~LossTracker();
  LossTracker(const LossTracker&) = delete;
  LossTracker& operator=(const LossTracker&) = delete;

  void Reset();
  void OnPacketReceived(uint16_t sequence_number, int64_t now_ms);
  void GetLossModel(int* fec_number, int* fec_offset, int* coverage);
  LossModel GetLossModel();

  // The window as text, oldest packet first ('1' arrived, '0' missing).
  std::string WindowText() const;
  int64_t last_time_ms() const;

 private:
  using Window = std::bitset<kLossWindowPackets>;
  static std::string WindowTextLocked(const Window& window);

  mutable webrtc::Mutex mutex_;
  Window received_ RTC_GUARDED_BY(mutex_);
  int64_t last_time_ms_ RTC_GUARDED_BY(mutex_) = -1;
  uint16_t base_ RTC_GUARDED_BY(mutex_) = 0;
  uint16_t top_ RTC_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<MvxConfig> config_;
};

}  // namespace vela::media
