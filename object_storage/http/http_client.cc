#include "object_storage/http/http_client.h"

#include <chrono>

namespace NimbusCloud::YORB {

void HttpClient::disable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    disabled_.store(true);
  }
  cv_.notify_all();
}

void HttpClient::waitForRetry(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  // The steady clock: a wall-clock step must not stretch or cut a wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return disabled_.load(); });
}

}  // namespace NimbusCloud::YORB
