/*
 * Reduces the statistics items of one run to a single sample, tests it against fixed thresholds
 * and counts the congested runs in a row. Summarize and IsCongested are stateless; the counter is
 * the only state, and Run alone changes it.
 */
#include "sdk/conference/client/congestion_detector.h"

#include <algorithm>

#include "media_engine/rtc_base/log.h"

namespace zuv::conference {
namespace {

int64_t Attribute(const PublishStatsItem& item, const char* key, int64_t default_value) {
  auto it = item.attributes.find(key);
  return it == item.attributes.end() ? default_value : it->second;
}

}  // namespace

CongestionSample CongestionDetector::Summarize(const std::vector<PublishStatsItem>& items) {
  CongestionSample s;
  for (const PublishStatsItem& item : items) {
    if (item.name == "audio_send_stream") {
      s.audio_send += Attribute(item, "audio_send_bps", 0);
      s.audio_nack += Attribute(item, "audio_nack_bps", 0);
    } else if (item.name == "video_send_stream") {
      s.video_send += Attribute(item, "video_send_bps", 0);
      s.video_nack += Attribute(item, "video_nack_bps", 0);
    } else if (item.name == "bwe") {
      // Maxima start at -1 and a missing attribute also counts as -1, so a value that no item
      // reports stays -1 and fails the checks in IsCongested.
      s.ack = std::max(s.ack, Attribute(item, "ack_bitrate", -1));
      s.reported = std::max(s.reported, Attribute(item, "reported_bitrate", -1));
      s.loss = std::max(s.loss, Attribute(item, "lossrate", -1));
      s.rtt = std::max(s.rtt, Attribute(item, "rtt", -1));
    }
  }
  return s;
}

bool CongestionDetector::IsCongested(const CongestionSample& s) {
  // All of these must hold before the ratios count. The zero checks also protect the divisions
  // below, and a publisher without audio or without video is never reported as congested.
  if (s.audio_send == 0 || s.video_send == 0 || s.ack < 1 || s.reported < 1 || s.loss < 30 || s.rtt < 100) {
    return false;
  }
  const float video_ratio = static_cast<float>(s.video_nack) / static_cast<float>(s.video_send);
  const float audio_ratio = static_cast<float>(s.audio_nack) / static_cast<float>(s.audio_send);
  // For example, 200 NACK on 1000 sent gives 0.2 and is enough; with both ratios lower, only a
  // round-trip time of 5000 or more counts.
  return video_ratio >= 0.2f || audio_ratio >= 0.2f || s.rtt >= 5000;
}

bool CongestionDetector::Run(const std::vector<PublishStatsItem>& items, int32_t callback_count) {
  if (items.empty()) return false;
  const CongestionSample s = Summarize(items);
  VELA_LOG(VERBOSE) << "Publish Adapter:" << ", audio send:" << s.audio_send << ", audio nack:" << s.audio_nack
                    << ", video send:" << s.video_send << ", video nack:" << s.video_nack << ", ack:" << s.ack
                    << ", reported:" << s.reported << ", loss:" << s.loss << ", rtt:" << s.rtt
                    << ", count:" << congestion_count_;
  // One run below the thresholds discards the whole streak.
  if (!IsCongested(s)) {
    congestion_count_ = 0;
    return false;
  }
  ++congestion_count_;
  // With a callback_count of 3, the third congested run in a row returns true and the next streak
  // starts from 0. A count of 1 or less reports every congested run.
  if (congestion_count_ >= callback_count) {
    congestion_count_ = 0;
    return true;
  }
  return false;
}

}  // namespace zuv::conference
