// PerRegistrySources<Source>: the process-wide table of the sources that
// exist once per statistics registry (the video codec state, the screen
// capture type). A registry belongs to one conference client, so the table
// keys by a weak reference to it: an entry whose registry is gone is dropped
// at the next lookup (its source's registry calls already do nothing) and is
// never handed out for a newer registry, even one at the same address.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

template <class Source>
class PerRegistrySources {
 public:
  // The registry's source, made by `make(registry)` and registered under
  // "shared" on first use; null for a null registry.
  template <class Make>
  std::shared_ptr<Source> GetOrCreate(const std::shared_ptr<WebrtcStatistics>& registry, Make&& make) {
    if (!registry) return nullptr;
    std::vector<std::shared_ptr<Source>> expired;  // released outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Source> found;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.expired()) {
        expired.push_back(std::move(it->second));
        it = entries_.erase(it);
        continue;
      }
      if (!it->first.owner_before(registry) && !registry.owner_before(it->first)) found = it->second;
      ++it;
    }
    if (!found) {
      found = make(registry.get());
      found->RegisterStatsSource(WebrtcStatistics::kSharedId);
      entries_.emplace_back(registry, found);
    }
    return found;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::weak_ptr<WebrtcStatistics>, std::shared_ptr<Source>>> entries_;
};

}  // namespace vela::media
