/*
 * Lets the owner of work posted to an event loop withdraw it as a group. A token records shared
 * slots for immediate and delayed tasks; an immediate slot moves atomically from pending to
 * running to finished, or straight to finished when cancelled. A reset removes the observer,
 * disarms what was recorded, then waits for a running callback unless it is called on the loop
 * thread. The loop is referenced weakly, so slots can be released even after it is gone.
 */
#include "event_loop/event_loop_impl.h"

#include <vector>

#include "event_loop/timer_manager.h"

namespace kev {

// ---------------------------------------------------------------------------
// TokenTaskSlot

void TokenTaskSlot::run() {
  // Held for the whole callback, so cancel() can wait by taking the same mutex. Declared first and
  // so unlocked last, after Finish has marked the slot finished.
  std::lock_guard<std::mutex> lock(runMutex_);
  int expected = kPending;
  // A slot cancelled before its turn is already kFinished, so the exchange fails and the callback
  // is skipped.
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  std::function<void()> fn = std::move(fn_);
  fn_ = nullptr;
  struct Finish {
    TokenTaskSlot* slot;
    std::function<void()>& fn;
    ~Finish() {
      fn = nullptr;  // released before the slot counts as finished
      slot->state_.exchange(kFinished);
      slot->done_.store(true, std::memory_order_release);
    }
  } finish{this, fn};
  if (fn) fn();
}

// Only changes the state and leaves the callback in place. Whoever gets true must call release(),
// because a later cancel() finds kFinished and does nothing.
bool TokenTaskSlot::disarm() {
  int expected = kPending;
  return state_.compare_exchange_strong(expected, kFinished);
}

void TokenTaskSlot::cancel(bool mayWait) {
  int expected = kPending;
  if (state_.compare_exchange_strong(expected, kFinished)) {
    release();
    return;
  }
  // The failed exchange has stored the actual state in `expected`.
  if (expected == kRunning && mayWait) {
    // Running on the loop thread: its run holds the mutex until it returns.
    std::lock_guard<std::mutex> wait(runMutex_);
  }
}

// ---------------------------------------------------------------------------
// Token state

EventLoop::Token::Impl::Impl(const std::shared_ptr<EventLoop::Impl>& loop)
    : loop_(loop), loopRaw_(loop.get()) {}

EventLoop::Token::Impl::~Impl() { reset(); }

// Without an observer the token lives as long as its loop; with one it also expires when the node
// does. hasObserver_ tells "none set" from "gone", which an empty weak pointer cannot.
bool EventLoop::Token::Impl::expired() const {
  if (loop_.expired()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return hasObserver_.load() && observer_.expired();
}

// Trimming stops at the first unfinished slot: from done, running, done only the first goes, and
// the list holds three after the push.
void EventLoop::Token::Impl::recordTask(std::shared_ptr<TokenTaskSlot> slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!tasks_.empty() && tasks_.front()->done()) tasks_.pop_front();
  tasks_.push_back(std::move(slot));
}

void EventLoop::Token::Impl::recordDelayed(std::shared_ptr<DelayedTaskSlot> slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!delayed_.empty() && delayed_.front()->done()) delayed_.pop_front();
  delayed_.push_back(std::move(slot));
}

void EventLoop::Token::Impl::setObserver(const std::shared_ptr<ObserverNode>& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = node;
  hasObserver_.store(true);
}

std::shared_ptr<ObserverNode> EventLoop::Token::Impl::observer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_.lock();
}

void EventLoop::Token::Impl::clearObserver() {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_.reset();
  hasObserver_.store(false);
}

size_t EventLoop::Token::Impl::recordedTasks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

size_t EventLoop::Token::Impl::recordedDelayed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayed_.size();
}

void EventLoop::Token::Impl::reset() {
  std::shared_ptr<EventLoop::Impl> loop = loop_.lock();
  if (loop && observer()) loop->removeObserver(this);
  cancelTasks();
}

void EventLoop::Token::Impl::cancelTasks() {
  std::shared_ptr<EventLoop::Impl> loop = loop_.lock();
  const bool onLoopThread = loop && loop->isInLoopThread();
  std::unique_lock<std::mutex> lock(mutex_);
  // The cancelling lists are members, so a second concurrent caller finds the slots the first is
  // still waiting for and waits too.
  for (auto& slot : tasks_) cancellingTasks_.push_back(std::move(slot));
  tasks_.clear();
  for (auto& slot : delayed_) cancellingDelayed_.push_back(std::move(slot));
  delayed_.clear();

  // First keep everything recorded from starting, then wait for what runs:
  // otherwise the loop could start the next task of the token while this
  // call waits for the current one.
  std::vector<std::shared_ptr<TokenTaskSlot>> disarmed;
  for (const auto& slot : cancellingTasks_) {
    if (slot->disarm()) disarmed.push_back(slot);
  }
  for (const auto& slot : cancellingDelayed_) slot->disarm();
  if (!disarmed.empty()) {
    lock.unlock();
    // Destroying a callback may run destructors of captured objects that call back into this
    // token, and mutex_ is not recursive.
    for (const auto& slot : disarmed) slot->release();
    disarmed.clear();
    lock.lock();
  }

  while (!cancellingTasks_.empty()) {
    std::shared_ptr<TokenTaskSlot> slot = cancellingTasks_.front();
    if (slot->done()) {
      cancellingTasks_.pop_front();
      continue;
    }
    lock.unlock();
    // On the loop thread a running slot can only be the caller itself.
    slot->cancel(!onLoopThread);
    lock.lock();
    // Another caller may have popped this slot while the mutex was free; an unchecked pop would
    // drop a different one.
    if (!cancellingTasks_.empty() && cancellingTasks_.front() == slot) cancellingTasks_.pop_front();
  }

  while (!cancellingDelayed_.empty()) {
    std::shared_ptr<DelayedTaskSlot> slot = cancellingDelayed_.front();
    if (slot->done()) {
      cancellingDelayed_.pop_front();
      continue;
    }
    lock.unlock();
    slot->timer().cancel();  // off the loop thread, waits for a running callback
    slot->release();
    lock.lock();
    if (!cancellingDelayed_.empty() && cancellingDelayed_.front() == slot) cancellingDelayed_.pop_front();
  }
  lock.unlock();
  loop.reset();
}

// ---------------------------------------------------------------------------
// Token handle

EventLoop::Token::Token() = default;
EventLoop::Token::Token(const EventLoop& loop) : impl_(std::make_unique<Impl>(loop.impl())) {}
EventLoop::Token::~Token() = default;
EventLoop::Token::Token(Token&&) noexcept = default;
EventLoop::Token& EventLoop::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    // Cancels the old binding's work before the new one is taken over.
    impl_.reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void EventLoop::Token::reset() {
  if (impl_) impl_->reset();
}

void EventLoop::Token::cancelTasks() {
  if (impl_) impl_->cancelTasks();
}

int EventLoop::Token::addObserver(LoopObserver observer) {
  if (!impl_) return kErrNotBound;
  std::shared_ptr<EventLoop::Impl> loop = impl_->loop();
  if (!loop) return kErrNotBound;
  // Observers are keyed by the Impl address, which stays the same when the handle is moved.
  if (impl_->observer()) loop->removeObserver(impl_.get());
  return loop->addObserver(std::move(observer), impl_.get());
}

bool EventLoop::Token::expired() const { return !impl_ || impl_->expired(); }

}  // namespace kev
