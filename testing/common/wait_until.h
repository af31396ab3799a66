// WaitUntil: polls a condition until it holds or the time is up, for tests
// that wait on other threads. Any thread.
#pragma once

#include <chrono>
#include <thread>

namespace vela::testing {

// True as soon as `done()` holds; false when `timeout` passed first (with
// one last look at the end).
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <class Pred>
bool WaitUntil(Pred&& done, int timeout_ms = 5000) {
  return WaitUntil(done, std::chrono::milliseconds(timeout_ms));
}

}  // namespace vela::testing
