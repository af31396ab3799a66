// A delivery line for in-process relays: runs posted closures on its own
// thread after a delay, with knobs for jitter (which reorders), loss and
// duplicates, drawn from a seeded generator. Post from any thread.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace vela::testing {

struct RelayKnobs {
  int delay_ms = 0;
  int jitter_ms = 0;     // added delay drawn from [0, jitter_ms]
  double loss = 0;       // chance a message is dropped
  double duplicate = 0;  // chance a message is delivered twice
  uint32_t seed = 1;
};

class RelayLine {
 public:
  explicit RelayLine(RelayKnobs knobs = {});
  // Drops what is still queued; waits for a closure in progress.
  ~RelayLine();

  RelayLine(const RelayLine&) = delete;
  RelayLine& operator=(const RelayLine&) = delete;

  void Post(std::function<void()> deliver);
  // Delayed like the rest, never lost or repeated (control answers).
  void PostReliable(std::function<void()> deliver);
  // True once nothing is queued or running (false after `timeout_ms`).
  bool WaitIdle(int timeout_ms = 5000);

  uint64_t dropped() const;
  uint64_t duplicated() const;

 private:
  void Loop();
  void Queue(std::function<void()> deliver, int copies);  // under mutex_

  const RelayKnobs knobs_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::mt19937 random_;                                                                // guarded by mutex_
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;  // guarded by mutex_
  bool running_task_ = false;                                                          // guarded by mutex_
  bool stop_ = false;                                                                  // guarded by mutex_
  uint64_t dropped_ = 0, duplicated_ = 0;                                              // guarded by mutex_
  std::thread thread_;
};

}  // namespace vela::testing
