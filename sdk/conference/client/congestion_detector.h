// Uplink congestion detector over the statistics items of the publishing
// channels: counts consecutive runs whose send and NACK rates, loss and
// round-trip time show congestion and says when the configured number of
// such runs has been reached.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace zuv::conference {

// One statistics item of a channel: its name ("audio_send_stream",
// "video_send_stream", "bwe", ...) and its integer attributes.
struct PublishStatsItem {
  std::string name;
  std::map<std::string, int64_t> attributes;
};

// The sums and maxima of one run.
struct CongestionSample {
  int64_t audio_send = 0;
  int64_t audio_nack = 0;
  int64_t video_send = 0;
  int64_t video_nack = 0;
  int64_t ack = -1;
  int64_t reported = -1;
  int64_t loss = -1;
  int64_t rtt = -1;
};

class CongestionDetector {
 public:
  CongestionDetector() = default;

  // Sums the send and NACK rates, takes the maxima of the "bwe" items.
  static CongestionSample Summarize(const std::vector<PublishStatsItem>& items);
  // True when the sample shows congestion (the thresholds of one run).
  static bool IsCongested(const CongestionSample& sample);

  // One run over `items`; true when the uplink congestion event is due
  // (`callback_count` consecutive congested runs; the count restarts). An
  // empty item list changes nothing.
  bool Run(const std::vector<PublishStatsItem>& items, int32_t callback_count);

  int64_t congestion_count() const { return congestion_count_; }

 private:
  int64_t congestion_count_ = 0;
};

}  // namespace zuv::conference
