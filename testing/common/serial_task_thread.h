// Test support: one thread that runs posted tasks in posting order, one at a
// time, as a library's worker thread calls its owner back; WaitIdle tells
// when everything posted so far has run. Any thread may post; the destructor
// runs what is queued, then joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vela::testing {

class SerialTaskThread {
 public:
  SerialTaskThread() : thread_([this] { Run(); }) {}
  ~SerialTaskThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SerialTaskThread(const SerialTaskThread&) = delete;
  SerialTaskThread& operator=(const SerialTaskThread&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  // True once every task posted so far has run (false after `timeout`).
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return tasks_.empty() && !running_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      running_ = true;
      lock.unlock();
      task();
      lock.lock();
      running_ = false;
      if (tasks_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace vela::testing
