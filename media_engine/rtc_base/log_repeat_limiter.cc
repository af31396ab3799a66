#include "media_engine/rtc_base/log_repeat_limiter.h"

namespace vela::base {

bool LogRepeatLimiter::Admit(std::string_view key, std::string_view sample, Clock::time_point now,
                             std::vector<Repeats>* ended) {
  if (window_.count() <= 0) return true;
  while (!order_.empty() && now - order_.front()->second.opened >= window_) {
    Map::value_type* oldest = order_.front();
    order_.pop_front();
    if (oldest->second.count > 0)
      ended->push_back(Repeats{oldest->first, std::move(oldest->second.sample), oldest->second.count});
    kinds_.erase(oldest->first);
  }
  auto it = kinds_.find(key);
  if (it != kinds_.end()) {
    ++it->second.count;
    return false;
  }
  if (kinds_.size() >= kMaxKinds) return true;
  auto inserted = kinds_.emplace(std::string(key), Kind{now, 0, std::string(sample)});
  order_.push_back(&*inserted.first);
  return true;
}

std::vector<LogRepeatLimiter::Repeats> LogRepeatLimiter::TakeAll() {
  std::vector<Repeats> all;
  for (Map::value_type* kind : order_) {
    if (kind->second.count > 0) all.push_back(Repeats{kind->first, std::move(kind->second.sample), kind->second.count});
  }
  order_.clear();
  kinds_.clear();
  return all;
}

std::string RepeatsSuffix(uint64_t count) {
  return " (" + std::to_string(count) + " more in the last second)";
}

}  // namespace vela::base
