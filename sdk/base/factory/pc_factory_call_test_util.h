// Test support of the loopback calls between two dependency factories: the
// environment such a call's factories share, a console quieted for the
// whole test program, and a poll until a condition holds. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "testing/common/quiet_console.h"

namespace zuv::base::call_test {

// Console lines below a severity are dropped for the whole program.
using QuietConsole = vela::testing::QuietConsole;

// Candidates on loopback only, and the test audio device (no sound card).
inline PcFactoryEnvironment LoopbackCallEnvironment() {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  return env;
}

// True as soon as `pred()` holds, polled every 20 ms; false when `timeout`
// passed first (with one last look at the end).
template <typename Pred>
bool WaitUntil(std::chrono::milliseconds timeout, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace zuv::base::call_test
