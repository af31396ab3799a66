// Internal: the loop state behind kev::EventLoop, the token state and the
// token-bound task slot.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_loop/event_loop.h"
#include "event_loop/io_poll.h"

namespace kev {

class TimerManager;
class DelayedTaskSlot;

using ObserverQueue = DLQueue<LoopObserver>;
using ObserverNode = ObserverQueue::DLNode;

// A task bound to a token: runs once or is cancelled, never both.
class TokenTaskSlot : public TaskSlot {
 public:
  enum : int { kPending = 0, kRunning = 1, kFinished = 2 };

  TokenTaskSlot(std::function<void()> fn, std::string name) : TaskSlot(std::move(fn), std::move(name)) {}
  void run() override;
  // Keeps a pending slot from ever starting; true when this call did it (the
  // caller then releases the function, outside any lock).
  bool disarm();
  // Cancels a pending slot; when it is running on another thread, waits for
  // it unless mayWait is false.
  void cancel(bool mayWait);
  int state() const { return state_.load(); }

 private:
  std::atomic<int> state_{kPending};
  std::mutex runMutex_;
};

// The loop's task queue: producers push without a lock (a list built by
// compare-and-swap); the loop thread takes the whole list at once and runs it
// oldest first. A closed queue refuses pushes.
class TaskQueue {
 public:
  TaskQueue() = default;
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False when closed. *wasEmpty tells whether this slot made the queue
  // non-empty (its producer then wakes the loop).
  bool push(std::shared_ptr<TaskSlot> slot, bool* wasEmpty);
  // Appends everything queued to out, oldest first.
  void takeAll(std::vector<std::shared_ptr<TaskSlot>>& out);
  bool empty() const {
    TaskSlot* head = head_.load();
    return head == nullptr || head == closedMark();
  }
  // Closes the queue when it is empty; false when something is queued.
  bool closeIfEmpty();
  void reopen();
  // Closes the queue and hands back what it held.
  void closeAndTake(std::vector<std::shared_ptr<TaskSlot>>& out);

 private:
  static TaskSlot* closedMark() { return reinterpret_cast<TaskSlot*>(uintptr_t{1}); }
  static void collect(TaskSlot* list, std::vector<std::shared_ptr<TaskSlot>>& out);

  std::atomic<TaskSlot*> head_{nullptr};
};

class EventLoop::Impl : public std::enable_shared_from_this<EventLoop::Impl> {
 public:
  explicit Impl(int pollType);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool init();
  void loop(uint32_t maxWaitMs);
  int loopOnce(uint32_t maxWaitMs);
  void stop();
  bool isStopped() const { return stop_.load(); }
  void clearStop();
  bool isInLoopThread() const {
    return loopThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  bool hasLoopThread() const { return loopThread_.load(std::memory_order_acquire) != std::thread::id(); }
  void wakeup() { poller_->wakeup(); }
  int pollType() const { return poller_ ? poller_->type() : 0; }
  int isLevelTriggered() const { return poller_ ? poller_->isLevelTriggered() : 0; }

  int appendTask(std::function<void()> fn, Token::Impl* token, const char* name);
  int runInLoop(std::function<void()> fn, Token::Impl* token, const char* name);
  int sync(std::function<void()> fn);
  int appendDelayedTask(uint32_t delayMs, std::function<void()> fn, Token::Impl* token,
                        const char* name);

  int registerFd(int fd, uint32_t events, IOCallback callback);
  int updateFd(int fd, uint32_t events);
  int unregisterFd(int fd, bool close);

  int addObserver(LoopObserver observer, Token::Impl* token);
  int removeObserver(Token::Impl* token);

  const std::string& name() const { return name_; }
  uint64_t id() const { return id_; }
  IOPoll* poller() const { return poller_.get(); }
  const std::shared_ptr<TimerManager>& timerManager() const { return timers_; }

 private:
  bool tokenBelongs(Token::Impl* token) const;
  void runTasks();
  // Runs what is queued until the queue is empty, then closes it.
  void drainAndClose();
  void notifyObservers();

  std::string name_;
  uint64_t id_;
  std::unique_ptr<IOPoll> poller_;
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> loopThread_{};

  TaskQueue queue_;
  // Loop thread only: the rest of a batch cut short by a throwing task,
  // run before the queue in the next cycle; and the reused batch buffer.
  std::vector<std::shared_ptr<TaskSlot>> carry_;
  std::vector<std::shared_ptr<TaskSlot>> spare_;

  std::mutex observerMutex_;
  ObserverQueue observers_;
  // The observer being called by the exit drain, and on which thread.
  std::condition_variable observerDone_;
  const ObserverNode* runningObserver_ = nullptr;
  std::thread::id runningObserverThread_;

  std::shared_ptr<TimerManager> timers_;
};

class EventLoop::Token::Impl {
 public:
  explicit Impl(const std::shared_ptr<EventLoop::Impl>& loop);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void reset();
  void cancelTasks();
  bool boundTo(const EventLoop::Impl* loop) const { return loopRaw_ == loop && !loop_.expired(); }
  std::shared_ptr<EventLoop::Impl> loop() const { return loop_.lock(); }
  bool expired() const;

  void recordTask(std::shared_ptr<TokenTaskSlot> slot);
  void recordDelayed(std::shared_ptr<DelayedTaskSlot> slot);

  // Observer bookkeeping (used by the loop's addObserver/removeObserver).
  void setObserver(const std::shared_ptr<ObserverNode>& node);
  std::shared_ptr<ObserverNode> observer() const;
  void clearObserver();
  bool hasObserver() const { return hasObserver_.load(); }

  // Test hooks.
  size_t recordedTasks() const;
  size_t recordedDelayed() const;

 private:
  std::weak_ptr<EventLoop::Impl> loop_;
  const EventLoop::Impl* loopRaw_;
  std::deque<std::shared_ptr<TokenTaskSlot>> tasks_;
  std::deque<std::shared_ptr<DelayedTaskSlot>> delayed_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<TokenTaskSlot>> cancellingTasks_;
  std::deque<std::shared_ptr<DelayedTaskSlot>> cancellingDelayed_;
  std::atomic<bool> hasObserver_{false};
  std::weak_ptr<ObserverNode> observer_;
};

}  // namespace kev
