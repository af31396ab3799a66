// EngineSubscriptionRegistry: the engine's conference subscriptions by stream
// id (camera, screen share and mixed audio alike). An entry is added when a
// subscribe request succeeds and removed when its unsubscribe completes, when
// the stream ends or when the engine leaves the channel. Any thread; every
// operation holds the registry's own mutex and nothing else.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zuv::conference {
class ConferenceSubscription;
}  // namespace zuv::conference

namespace vela::rtc {

class EngineSubscriptionRegistry {
 public:
  using Subscription = std::shared_ptr<zuv::conference::ConferenceSubscription>;

  // Replaces an older entry of the same stream.
  void Put(const std::string& stream_id, Subscription subscription) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_[stream_id] = std::move(subscription);
  }
  // Null when the stream has no subscription.
  Subscription Get(const std::string& stream_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(stream_id);
    return it == subscriptions_.end() ? nullptr : it->second;
  }
  void Erase(const std::string& stream_id) {
    Subscription released;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(stream_id);
    if (it == subscriptions_.end())
      return;
    released = std::move(it->second);
    subscriptions_.erase(it);
  }
  void Clear() {
    std::map<std::string, Subscription> released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(subscriptions_);
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Subscription> subscriptions_;
};

}  // namespace vela::rtc
