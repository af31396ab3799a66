// Worker threads of the connection layer: one named thread per worker running
// a kev loop (poll poller, at most 1000 ms per wait), with tokens that cancel
// a caller's queued work together and timers that run on the worker.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event_loop/event_loop.h"
#include "event_loop/timer.h"

namespace mvx_common {

class WorkerToken;

class WorkerThread {
 public:
  static constexpr int kPollType = 1;
  static constexpr uint32_t kMaxWaitMs = 1000;

  explicit WorkerThread(std::string name);
  // Stops the loop and joins the thread. Stopped or destroyed inside one of
  // its own tasks it only stops the loop: the thread finishes that task and
  // the queued work on its own, and process exit waits for it to end, its
  // thread-local destructors included (for the task and the drain at most
  // 5 s); destroyed later on another thread, it joins it.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread; returns once the loop is initialised. False when the
  // loop could not be initialised, when already started or after stop().
  bool start();
  // Stops the loop and joins the thread (on the worker's own thread it only
  // stops the loop; the thread ends after the current task). Work queued
  // before runs first; work queued afterwards is dropped (-7).
  void stop();

  bool isCurrent() const { return loop_.isInLoopThread(); }
  bool running() const;
  const std::string& name() const { return name_; }

  // Results are kev's: 0, -7 (stopped), -8 (token of another worker).
  // Queues fn; never runs it inline.
  int post(std::function<void()> fn, WorkerToken* token = nullptr);
  // Runs fn at once on the worker's thread, otherwise queues it.
  int runInLoop(std::function<void()> fn, WorkerToken* token = nullptr);
  // Runs fn after delayMs; tasks with the same delay run in posting order.
  int postDelayed(uint32_t delayMs, std::function<void()> fn, WorkerToken* token = nullptr);
  // Runs fn on the worker and returns after it ran (inline on the worker).
  int sync(std::function<void()> fn);

  kev::EventLoop& loop() { return loop_; }

 private:
  void run();

  const std::string name_;
  kev::EventLoop loop_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  enum class State { kIdle, kStarting, kRunning, kFailed, kStopped } state_ = State::kIdle;
  // Set when a stop on the worker's own thread handed the thread to the
  // process's list of ending threads, and that thread's id.
  const std::shared_ptr<std::atomic<bool>> handed_over_;
  std::thread::id ending_id_;
};

// A token bound to a worker's loop: work queued with it is cancelled together.
// reset() and destruction off the worker's thread return only after a running
// task of the token has finished; none of its earlier work starts afterwards.
// On the worker's thread (inside one of its own tasks) they never wait.
class WorkerToken {
 public:
  explicit WorkerToken(WorkerThread& worker);
  ~WorkerToken();
  WorkerToken(const WorkerToken&) = delete;
  WorkerToken& operator=(const WorkerToken&) = delete;

  // Cancels the queued and delayed work; the token stays usable.
  void reset();
  kev::EventLoop::Token* get() { return &token_; }

 private:
  kev::EventLoop::Token token_;
};

// A one-shot or repeating timer on a worker. Callbacks run on the worker's
// thread. stop() and destruction off the worker's thread wait for a running
// callback to return; from inside the callback they return at once.
class WorkerTimer {
 public:
  explicit WorkerTimer(WorkerThread& worker);
  ~WorkerTimer();
  WorkerTimer(const WorkerTimer&) = delete;
  WorkerTimer& operator=(const WorkerTimer&) = delete;

  // Arms the timer; 1 when armed, 0 when it could not be (worker gone).
  int start(uint32_t delayMs, bool repeat, std::function<void()> callback);
  void stop();
  bool armed() const { return timer_.isArmed(); }

 private:
  kev::Timer timer_;
};

}  // namespace mvx_common
