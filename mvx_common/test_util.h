// Helpers of the connection-layer tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mvx_common::test {

// Polls the condition every half millisecond until it holds or time runs out; it is tested before
// the clock, so a late success still counts.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace mvx_common::test
