#include "event_loop/timer.h"

#include <time.h>

#include <exception>

#include "event_loop/event_loop_impl.h"
#include "event_loop/kev_util.h"
#include "event_loop/timer_manager.h"

namespace kev {

namespace {

// Upper bounds of the placement ranges of levels 0 to 3 (diff = deadline -
// base). Each range includes its upper end: an entry cascaded at a slot
// boundary lies at most 256^(L+1) ticks past the last tick processed, and
// must land in a slot the wheel reaches before it comes round again.
constexpr int64_t kLevelLimit[TimerManager::kLevels] = {256, 65536, 16777216, 4294967296LL};
constexpr int kLevelShift[TimerManager::kLevels] = {0, 8, 16, 24};

void initHead(TimerEntry& head) {
  head.prev = &head;
  head.next = &head;
}

void appendTo(TimerEntry& head, TimerEntry* e) {
  e->prev = head.prev;
  e->next = &head;
  head.prev->next = e;
  head.prev = e;
}

void unlinkEntry(TimerEntry* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = nullptr;
  e->next = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TimerManager

TimerManager::TimerManager(EventLoop::Impl* loop) : loop_(loop), clock_(&nowMs) {
  for (auto& level : wheel_) {
    for (auto& head : level) initHead(head);
  }
  initHead(due_);
}

TimerManager::~TimerManager() { shutdown(); }

bool TimerManager::onLoopThreadLocked() const { return loop_ != nullptr && loop_->isInLoopThread(); }

// The clock reads whole milliseconds, truncated: a deadline counted from
// that reading would come up to 1 ms before the delay has passed. A new
// timer therefore counts from the arming instant rounded up (the base of an
// empty wheel stays the truncated reading, the tick the loop last saw). An
// injected clock has no sub-millisecond part and is taken as it is.
void TimerManager::readArmClock(uint64_t* now, uint64_t* start) const {
  if (clock_ != &nowMs) {
    *now = clock_();
    *start = *now;
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *now = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  *start = *now + (ts.tv_nsec % 1000000 != 0 ? 1 : 0);
}

int TimerManager::insert(TimerEntry* e, int kind, uint64_t now) {
  if (kind == 0 && count_ == 0) base_ = now;
  const uint64_t expiry = e->start + e->interval;
  const int64_t diff = static_cast<int64_t>(expiry - base_);
  int level;
  int slot;
  if (diff <= 0) {
    level = 0;
    slot = static_cast<int>((base_ + 1) & 255u);
  } else {
    level = 0;
    while (level < kLevels && diff > kLevelLimit[level]) ++level;
    if (level == kLevels) return 0;
    slot = static_cast<int>((expiry >> kLevelShift[level]) & 255u);
  }
  if (level == 0) {
    level0Map_[slot >> 5] |= 1u << (slot & 31);
  } else {
    ++upperCount_;
  }
  e->level = level;
  e->slot = slot;
  appendTo(wheel_[level][slot], e);
  if (kind != 1) ++count_;
  return 1;
}

void TimerManager::remove(TimerEntry* e) {
  if (e->level == 0) {
    TimerEntry& head = wheel_[0][e->slot];
    if (head.next == e && e->next == &head) level0Map_[e->slot >> 5] &= ~(1u << (e->slot & 31));
  } else if (e->level > 0) {
    --upperCount_;
  }
  unlinkEntry(e);
  e->level = TimerEntry::kNotInWheel;
  e->slot = -1;
  if (--count_ == 0) wakeAt_ = kNoTimeout;
}

void TimerManager::moveSlotToDue(int level, int slot) {
  TimerEntry& head = wheel_[level][slot];
  while (head.next != &head) {
    TimerEntry* e = head.next;
    unlinkEntry(e);
    e->level = TimerEntry::kInDueList;
    e->slot = -1;
    appendTo(due_, e);
  }
  if (level == 0) level0Map_[slot >> 5] &= ~(1u << (slot & 31));
}

int TimerManager::cascade(int level, int slot) {
  TimerEntry& head = wheel_[level][slot];
  TimerEntry moved;
  initHead(moved);
  while (head.next != &head) {
    TimerEntry* e = head.next;
    unlinkEntry(e);
    --upperCount_;
    appendTo(moved, e);
  }
  while (moved.next != &moved) {
    TimerEntry* e = moved.next;
    unlinkEntry(e);
    if (insert(e, 1) == 0) {
      // Cannot happen for an entry that was placed before; keep the count right.
      e->level = TimerEntry::kNotInWheel;
      --count_;
    }
  }
  return slot;
}

int TimerManager::nextSlotDistance(int s) const {
  const int word = s >> 5;
  const int bit = s & 31;
  // Rest of s's own word, s included.
  const uint32_t first = level0Map_[word] & (~0u << bit);
  if (first != 0) return lowestBit32(first) - bit;
  // Following words, wrapping round.
  for (int k = 1; k < 8; ++k) {
    const int w = (word + k) & 7;
    if (level0Map_[w] != 0) {
      const int pos = (w << 5) + lowestBit32(level0Map_[w]);
      return (pos - s + 256) & 255;
    }
  }
  // Low bits of s's own word.
  const uint32_t low = bit == 0 ? 0 : (level0Map_[word] & ((1u << bit) - 1));
  if (low != 0) return 256 - bit + lowestBit32(low);
  return -1;
}

uint64_t TimerManager::computeWaitLocked(uint64_t now) const {
  if (count_ == 0) return kNoTimeout;
  const int s = static_cast<int>(now & 255u);
  const int g = nextSlotDistance(s);
  const uint64_t toBoundary = static_cast<uint64_t>(256 - s);
  if (upperCount_ > 0) {
    // Entries of the upper levels move down at the next slot boundary; the
    // wait must not pass it or they would fire late.
    return g < 0 ? toBoundary : std::min<uint64_t>(static_cast<uint64_t>(g), toBoundary);
  }
  return g < 0 ? 256 : static_cast<uint64_t>(g);
}

int TimerManager::addTimer(TimerEntry* e, uint32_t delayMs, int mode, std::function<void()> callback) {
  std::function<void()> old;
  std::unique_lock<std::mutex> lock(mutex_);
  if (dead_) {
    lock.unlock();
    return 0;  // the loop is gone; the callback is dropped
  }
  if (e->level != TimerEntry::kNotInWheel && e->interval == delayMs) return 1;
  uint64_t now = 0;
  uint64_t start = 0;
  readArmClock(&now, &start);
  e->idle.store(0);
  if (e->level != TimerEntry::kNotInWheel) remove(e);
  if (current_ == e) current_ = nullptr;
  e->repeat = mode == Timer::kRepeat ? 1 : 0;
  e->start = start;
  e->interval = delayMs;
  old = std::move(e->callback);
  e->callback = std::move(callback);
  const int placed = insert(e, 0, now);
  if (placed && !onLoopThreadLocked() && start + delayMs < wakeAt_) {
    // Still under the lock: the loop state cannot be detached meanwhile.
    loop_->wakeup();
    wakeAt_ = start + delayMs;
  }
  lock.unlock();
  return placed;
}

void TimerManager::cancelTimer(TimerEntry* e) {
  if (e->idle.load()) return;
  e->idle.store(1);
  std::function<void()> callback;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_.load() == e && !onLoopThreadLocked()) {
      if (current_ == e) current_ = nullptr;
      lock.unlock();
      {
        // Waits for the callback of this timer to return.
        std::lock_guard<std::mutex> run(runMutex_);
        if (running_.load() == e) running_.store(nullptr);
      }
      lock.lock();
    }
    if (e->level != TimerEntry::kNotInWheel) remove(e);
    if (current_ == e) current_ = nullptr;
    e->idle.store(1);
    callback = std::move(e->callback);
    e->callback = nullptr;
  }
}

void TimerManager::requeueDueLocked() {
  while (due_.next != &due_) {
    TimerEntry* e = due_.next;
    unlinkEntry(e);
    e->level = TimerEntry::kNotInWheel;
    insert(e, 1);
  }
}

int TimerManager::process(uint64_t* timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count_ == 0) {
    wakeAt_ = kNoTimeout;
    if (timeout) *timeout = kNoTimeout;
    return 0;
  }
  const uint64_t now = clock_();
  const uint64_t elapsed = elapsedMs(now, base_);
  if (elapsed == 0) {
    if (timeout) {
      *timeout = computeWaitLocked(now);
      wakeAt_ = *timeout == kNoTimeout ? kNoTimeout : now + *timeout;
    }
    return 0;
  }

  // Collect every slot whose tick is at most now, in tick order. base_
  // follows the cursor (the last tick passed) so that cascaded entries land
  // in slots that this walk still reaches.
  uint64_t cursor = base_ + 1;
  while (cursor <= now) {
    const int s = static_cast<int>(cursor & 255u);
    if (s == 0) {
      base_ = cursor - 1;
      if (cascade(1, static_cast<int>((cursor >> 8) & 255u)) == 0 &&
          cascade(2, static_cast<int>((cursor >> 16) & 255u)) == 0) {
        cascade(3, static_cast<int>((cursor >> 24) & 255u));
      }
      moveSlotToDue(0, 0);
      ++cursor;
      continue;
    }
    const int g = nextSlotDistance(s);
    if (g == 0) {
      moveSlotToDue(0, s);
      ++cursor;
    } else if (g < 0 || s + g > 255) {
      cursor += static_cast<uint64_t>(256 - s);
    } else {
      cursor += static_cast<uint64_t>(g);
      if (cursor > now) break;
      moveSlotToDue(0, s + g);
      ++cursor;
    }
  }
  base_ = now;

  int handled = 0;
  std::exception_ptr error;
  while (due_.next != &due_ && !error) {
    TimerEntry* e = due_.next;
    unlinkEntry(e);
    e->level = TimerEntry::kNotInWheel;
    if (--count_ == 0) wakeAt_ = kNoTimeout;
    current_ = e;
    running_.store(e);
    std::function<void()> callback = std::move(e->callback);
    e->callback = nullptr;
    lock.unlock();
    {
      std::lock_guard<std::mutex> run(runMutex_);
      // A cancel from another thread that got here first cleared running_;
      // then e may already be gone and is not looked at.
      if (running_.load() == e) {
        if (!e->idle.load() && callback) {
          try {
            callback();
          } catch (...) {
            error = std::current_exception();
          }
        }
        ++handled;
      }
      running_.store(nullptr);
      lock.lock();
      std::function<void()> spent;
      // current_ is cleared when e was cancelled or re-armed meanwhile (e may
      // be gone by then); otherwise the end of the run is handled here.
      if (current_ == e) {
        if (!e->repeat || e->idle.load()) {
          e->idle.store(1);
          spent = std::move(callback);
        } else {
          e->start = now;
          e->callback = std::move(callback);
          insert(e, 2);
        }
      } else {
        spent = std::move(callback);
      }
      current_ = nullptr;
      lock.unlock();
      // Released under the run mutex but outside the timer mutex.
      spent = nullptr;
      callback = nullptr;
    }
    lock.lock();
  }
  if (error) {
    requeueDueLocked();
    lock.unlock();
    std::rethrow_exception(error);
  }

  if (timeout) {
    const uint64_t t = computeWaitLocked(now);
    if (t == kNoTimeout) {
      *timeout = kNoTimeout;
      wakeAt_ = kNoTimeout;
    } else {
      const uint64_t after = clock_();
      const uint64_t spentMs = after - now;
      *timeout = t > spentMs ? t - spentMs : 0;
      wakeAt_ = after + *timeout;
    }
  }
  return handled;
}

void TimerManager::shutdown() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    dead_ = true;
    loop_ = nullptr;
    for (int level = 0; level < kLevels; ++level) {
      for (int slot = 0; slot < kSlots; ++slot) {
        TimerEntry& head = wheel_[level][slot];
        while (head.next != &head) {
          TimerEntry* e = head.next;
          unlinkEntry(e);
          e->level = TimerEntry::kNotInWheel;
          e->slot = -1;
          e->idle.store(1);
          callbacks.push_back(std::move(e->callback));
          e->callback = nullptr;
        }
      }
    }
    count_ = 0;
    upperCount_ = 0;
    for (auto& word : level0Map_) word = 0;
    wakeAt_ = kNoTimeout;
  }
  callbacks.clear();
}

uint64_t TimerManager::base() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return base_;
}

int TimerManager::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

int TimerManager::slotSize(int level, int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const TimerEntry* e = wheel_[level][slot].next; e != &wheel_[level][slot]; e = e->next) ++n;
  return n;
}

bool TimerManager::level0Bit(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return (level0Map_[slot >> 5] >> (slot & 31)) & 1u;
}

// ---------------------------------------------------------------------------
// Timer state and handle

Timer::Impl::Impl(std::weak_ptr<TimerManager> manager) : manager_(std::move(manager)) {}

Timer::Impl::~Impl() { cancel(); }

int Timer::Impl::schedule(uint32_t delayMs, int mode, std::function<void()> callback) {
  std::shared_ptr<TimerManager> manager = manager_.lock();
  if (!manager) return 0;
  return manager->addTimer(&entry_, delayMs, mode, std::move(callback));
}

void Timer::Impl::cancel() {
  if (entry_.idle.load()) return;
  if (std::shared_ptr<TimerManager> manager = manager_.lock()) manager->cancelTimer(&entry_);
}

DelayedTaskSlot::DelayedTaskSlot(std::function<void()> fn, std::string name,
                                 std::weak_ptr<TimerManager> manager)
    : TaskSlot(std::move(fn), std::move(name)), timer_(std::move(manager)) {}

DelayedTaskSlot::~DelayedTaskSlot() = default;

void DelayedTaskSlot::run() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  struct Finish {
    std::atomic<int>& state;
    ~Finish() { state.store(kFinished); }
  } finish{state_};
  TaskSlot::run();
}

bool DelayedTaskSlot::disarm() {
  int expected = kPending;
  return state_.compare_exchange_strong(expected, kFinished);
}

Timer::Timer(const EventLoop& loop) : impl_(std::make_unique<Impl>(loop.impl()->timerManager())) {}
Timer::~Timer() = default;
Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    impl_.reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

int Timer::schedule(uint32_t delayMs, int mode, std::function<void()> callback) {
  return impl_ ? impl_->schedule(delayMs, mode, std::move(callback)) : 0;
}

void Timer::cancel() {
  if (impl_) impl_->cancel();
}

bool Timer::isArmed() const { return impl_ && !impl_->entry().idle.load(); }

}  // namespace kev
