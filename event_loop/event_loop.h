// kev::EventLoop: a single-threaded reactor. The thread that calls init()
// and loop() runs queued tasks, timers, socket callbacks and observers; any
// thread may queue work, register sockets, arm timers and stop the loop.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "event_loop/io_poll.h"
#include "event_loop/kev_log.h"

namespace kev {

// Results of the loop's operations.
enum : int {
  kOk = 0,
  kErrStopped = -7,     // the loop is stopped (or its queue closed at exit)
  kErrNotBound = -8,    // the token (or descriptor) does not belong here
  kErrNotStarted = -9,  // sync: no thread has initialised the loop yet
};

// Value handed to loop observers; 0 when the loop stops or is destroyed.
enum LoopActivity : int { kLoopExit = 0 };

class TaskQueue;

// Base of every queued task: a function and the name it was queued with.
class TaskSlot {
 public:
  TaskSlot(std::function<void()> fn, std::string name);
  virtual ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;

  // Calls the function (if any) and releases it right after.
  virtual void run();
  // Releases the function without calling it (once, whoever calls first).
  void release();
  // The function was run or released.
  bool done() const { return done_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

 protected:
  std::function<void()> fn_;
  std::string name_;
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};

 private:
  friend class TaskQueue;
  // Link and keep-alive reference while the slot sits in a loop's queue.
  TaskSlot* queueNext_ = nullptr;
  std::shared_ptr<TaskSlot> queueRef_;
};

// Doubly linked queue of shared nodes; a node can be unlinked in O(1) by
// whoever holds a reference to it. Not synchronised: the owner locks.
template <typename T>
class DLQueue {
 public:
  struct DLNode {
    explicit DLNode(T v) : value(std::move(v)) {}
    T value;
    bool linked = false;
    std::shared_ptr<DLNode> next;
    DLNode* prev = nullptr;
  };

  DLQueue() = default;
  ~DLQueue() {
    while (popFront()) {
    }
  }
  DLQueue(const DLQueue&) = delete;
  DLQueue& operator=(const DLQueue&) = delete;

  std::shared_ptr<DLNode> pushBack(T value) {
    auto node = std::make_shared<DLNode>(std::move(value));
    node->prev = tail_;
    if (tail_) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node.get();
    node->linked = true;
    count_.fetch_add(1, std::memory_order_relaxed);
    return node;
  }

  // Takes the head node out (links cut, linked flag cleared); null if empty.
  std::shared_ptr<DLNode> popFront() {
    std::shared_ptr<DLNode> node = head_;
    if (node) unlink(node.get());
    return node;
  }

  // Takes the node out when it is still queued.
  bool unlink(DLNode* node) {
    if (node == nullptr || !node->linked) return false;
    std::shared_ptr<DLNode> keep = node->prev ? node->prev->next : head_;
    std::shared_ptr<DLNode> next = std::move(node->next);
    if (next) next->prev = node->prev;
    if (node->prev) {
      node->prev->next = next;
    } else {
      head_ = next;
    }
    if (tail_ == node) tail_ = node->prev;
    node->prev = nullptr;
    node->linked = false;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  bool empty() const { return head_ == nullptr; }
  uint64_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<DLNode> head_;
  DLNode* tail_ = nullptr;
  std::atomic<uint64_t> count_{0};
};

using LoopObserver = std::function<void(LoopActivity)>;

class EventLoop {
 public:
  class Impl;
  class Token;

  // Poller type: 1 poll, 4 select, any other value (0 included) epoll.
  explicit EventLoop(int pollType = 0);
  ~EventLoop();
  EventLoop(const EventLoop&);
  EventLoop& operator=(const EventLoop&);
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;

  // Initialises the poller on the future loop thread; on success clears the
  // stop flag and records the calling thread as the loop thread.
  bool init();
  // Runs cycles until stopped, then the queued tasks, then the observers.
  void loop(uint32_t maxWaitMs);
  // One cycle; the poller's wait result.
  int loopOnce(uint32_t maxWaitMs);
  void stop();
  bool isStopped() const;
  void clearStop();
  bool isInLoopThread() const;
  void wakeup();
  int pollType() const;
  int isLevelTriggered() const;

  // Queues fn (optionally bound to a token); 0, -7 or -8.
  int post(std::function<void()> fn, Token* token = nullptr, const char* name = nullptr);
  // Runs fn at once on the loop thread, else post().
  int runInLoop(std::function<void()> fn, Token* token = nullptr, const char* name = nullptr);
  // Runs fn on the loop thread and returns when it has run (inline on the
  // loop thread). -7 when the loop is stopped or the task was dropped unrun,
  // -9 when no thread has initialised the loop. An exception thrown by fn is
  // rethrown to the caller.
  int sync(std::function<void()> fn);
  int postDelayed(uint32_t delayMs, std::function<void()> fn, Token* token = nullptr,
                  const char* name = nullptr);

  // Socket registration; off the loop thread these wait until the loop
  // thread made the call and return the poller's result (or -7/-9).
  int registerFd(int fd, uint32_t events, IOCallback callback);
  int updateFd(int fd, uint32_t events);
  // Removes fd and, when asked, closes it before returning.
  int unregisterFd(int fd, bool close);

  // Cancels the token's queued and delayed tasks, leaving its observer.
  void cancelTasks(Token* token);
  // Observer called once with kLoopExit when the loop stops or is destroyed.
  int addObserver(LoopObserver observer);

  static void setLogSink(LogSink sink);

  const std::string& name() const;
  uint64_t id() const;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Groups work queued on one loop so that it can be cancelled together.
// reset() (and destruction) guarantees that none of the work queued with the
// token before starts afterwards; off the loop thread it also waits for the
// one that is running.
class EventLoop::Token {
 public:
  class Impl;

  Token();
  explicit Token(const EventLoop& loop);
  ~Token();
  Token(Token&&) noexcept;
  Token& operator=(Token&&) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  void reset();
  void cancelTasks();
  // Registers the token's one loop observer (replacing an earlier one).
  int addObserver(LoopObserver observer);
  // The loop is gone, or the observer this token registered is gone.
  bool expired() const;
  bool bound() const { return impl_ != nullptr; }
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kev
