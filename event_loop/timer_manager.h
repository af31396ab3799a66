// Internal: the four-level timing wheel behind kev::Timer and delayed tasks.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "event_loop/event_loop.h"
#include "event_loop/timer.h"

namespace kev {

class TimerManager;

// One timer; also the (empty) head of each wheel slot's circular list.
struct TimerEntry {
  static constexpr int kNotInWheel = -1;
  static constexpr int kInDueList = -2;  // level while waiting in a due list

  std::atomic<uint8_t> idle{1};
  uint8_t repeat = 0;
  uint32_t interval = 0;
  uint64_t start = 0;
  std::function<void()> callback;
  int level = kNotInWheel;
  int slot = -1;
  TimerEntry* prev = nullptr;
  TimerEntry* next = nullptr;
};

class Timer::Impl {
 public:
  explicit Impl(std::weak_ptr<TimerManager> manager);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int schedule(uint32_t delayMs, int mode, std::function<void()> callback);
  void cancel();
  const TimerEntry& entry() const { return entry_; }

 private:
  std::weak_ptr<TimerManager> manager_;
  TimerEntry entry_;
};

// A task slot with its own timer: it runs when the timer fires.
class DelayedTaskSlot : public TaskSlot {
 public:
  DelayedTaskSlot(std::function<void()> fn, std::string name, std::weak_ptr<TimerManager> manager);
  ~DelayedTaskSlot() override;
  void run() override;
  // Keeps the slot from starting when its timer fires; true when this call
  // did it.
  bool disarm();
  Timer::Impl& timer() { return timer_; }

 private:
  enum : int { kPending = 0, kRunning = 1, kFinished = 2 };
  std::atomic<int> state_{kPending};
  Timer::Impl timer_;
};

class TimerManager {
 public:
  static constexpr int kLevels = 4;
  static constexpr int kSlots = 256;
  static constexpr uint64_t kNoTimeout = ~0ull;

  using Clock = uint64_t (*)();

  explicit TimerManager(EventLoop::Impl* loop);
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // 1 armed, 0 not placed (or the loop is gone).
  int addTimer(TimerEntry* e, uint32_t delayMs, int mode, std::function<void()> callback);
  void cancelTimer(TimerEntry* e);
  // Runs the due timers (loop thread) and stores the wait until the next one
  // (kNoTimeout when none is armed); returns the number of callbacks run.
  int process(uint64_t* timeout);
  // Drops every armed timer unrun and detaches from the loop; later arming
  // returns 0. Called by the loop state before it goes.
  void shutdown();

  // Test hooks.
  void setClockForTesting(Clock clock) { clock_ = clock; }
  uint64_t base() const;
  int count() const;
  // Entries in level/slot, in list order.
  int slotSize(int level, int slot) const;
  bool level0Bit(int slot) const;

 private:
  bool onLoopThreadLocked() const;
  int insert(TimerEntry* e, int kind, uint64_t now = 0);
  void readArmClock(uint64_t* now, uint64_t* start) const;
  void remove(TimerEntry* e);
  void moveSlotToDue(int level, int slot);
  int cascade(int level, int slot);
  int nextSlotDistance(int s) const;
  uint64_t computeWaitLocked(uint64_t now) const;
  void requeueDueLocked();

  EventLoop::Impl* loop_;
  mutable std::mutex mutex_;
  std::mutex runMutex_;
  std::atomic<TimerEntry*> running_{nullptr};
  TimerEntry* current_ = nullptr;
  uint64_t wakeAt_ = kNoTimeout;  // absolute time the loop's current wait ends
  uint64_t base_ = 0;
  int count_ = 0;
  int upperCount_ = 0;  // entries in levels 1 to 3
  bool dead_ = false;
  uint32_t level0Map_[8] = {};
  TimerEntry wheel_[kLevels][kSlots];
  TimerEntry due_;
  Clock clock_;
};

}  // namespace kev
