// Helpers of the statistics sources' tests.
#pragma once

#include <string>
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

}  // namespace vela::media
