/*
 * Posted closures wait in a queue ordered by due time, and one worker thread runs them one by one
 * with the mutex released, so a closure may itself post. Loss and duplication are decided on
 * posting. The worker and the callers of WaitIdle share one condition variable, hence notify_all
 * throughout.
 */
#include "testing/ds_fake/relay_line.h"

#include <chrono>

namespace vela::testing {

RelayLine::RelayLine(RelayKnobs knobs) : knobs_(knobs), random_(knobs.seed), thread_([this] { Loop(); }) {}

RelayLine::~RelayLine() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void RelayLine::Post(std::function<void()> deliver) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uniform_real_distribution<double> chance(0, 1);
    // A knob at zero draws no number, so turning loss on shifts the later draws of the same seed.
    if (knobs_.loss > 0 && chance(random_) < knobs_.loss) {
      ++dropped_;
      return;
    }
    int copies = 1;
    if (knobs_.duplicate > 0 && chance(random_) < knobs_.duplicate) {
      ++duplicated_;
      copies = 2;
    }
    Queue(std::move(deliver), copies);
  }
  wake_.notify_all();
}

void RelayLine::PostReliable(std::function<void()> deliver) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Queue(std::move(deliver), 1);
  }
  wake_.notify_all();
}

void RelayLine::Queue(std::function<void()> deliver, int copies) {
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < copies; ++i) {
    // Each copy draws its own jitter: with delay_ms 10 and jitter_ms 5, both fall due 10 to 15 ms
    // from now, possibly apart.
    int delay = knobs_.delay_ms;
    if (knobs_.jitter_ms > 0)
      delay += std::uniform_int_distribution<int>(0, knobs_.jitter_ms)(random_);
    // Equal due times keep posting order (multimap inserts after equals).
    queue_.emplace(now + std::chrono::milliseconds(delay), deliver);
  }
}

bool RelayLine::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Called from a closure on this line, this can only time out: running_task_ stays true until
  // that closure returns.
  return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return queue_.empty() && !running_task_; });
}

uint64_t RelayLine::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

uint64_t RelayLine::duplicated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return duplicated_;
}

void RelayLine::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> deliver = std::move(first->second);
    queue_.erase(first);
    // The entry has left the queue, so only this flag keeps WaitIdle from reporting idle during
    // the unlocked call.
    running_task_ = true;
    lock.unlock();
    deliver();
    lock.lock();
    running_task_ = false;
    wake_.notify_all();
  }
}

}  // namespace vela::testing
