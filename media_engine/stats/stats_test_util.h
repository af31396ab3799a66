// Helpers of the statistics sources' tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

// The events one collection of `module` under `id` gives, in time order.
inline std::vector<StatsEvent> CollectEvents(WebrtcStatistics& registry, const std::string& module,
                                             const std::string& id) {
  StatsEventList out;
  registry.CollectStats(&out, module, id);
  std::vector<StatsEvent> events;
  events.reserve(out.size());
  while (!out.empty()) events.push_back(out.PopFront());
  return events;
}

// Keeps the items a registry reports, from any thread.
class StatsItemRecorder : public StatsEventObserver {
 public:
  void OnMvxEvent(const StatsItem& item) override {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(item);
  }
  // The items so far, leaving none kept.
  std::vector<StatsItem> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(items, {});
  }
  // The items so far of `code`, leaving none of any code kept.
  std::vector<StatsItem> Take(int32_t code) {
    std::vector<StatsItem> out;
    for (StatsItem& item : Take()) {
      if (item.code == code) out.push_back(std::move(item));
    }
    return out;
  }
  std::mutex mutex;
  std::vector<StatsItem> items;
};

}  // namespace vela::media
