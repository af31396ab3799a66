/*
 * Runs posted tasks, timers and descriptor callbacks on one thread, the one that called init().
 * Posting threads push slots onto a lock-free list and wake the poller if the list was empty; a
 * cycle runs the queued batch, then the timers, then waits in the poller. Descriptor changes from
 * another thread go through sync(), which queues the work and blocks for its result. After stop(),
 * the loop runs what is still queued, closes the queue and tells the observers.
 */
#include "event_loop/event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>

#include "event_loop/event_loop_impl.h"
#include "event_loop/timer_manager.h"

namespace kev {

namespace {

std::atomic<uint64_t> g_loopIds{0};

// Completion of a sync() call, shared by the caller and the queued task.
struct SyncWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  int result = kOk;
  std::exception_ptr error;

  void finish(int r, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    // The first call wins. After a normal run the drop notice calls finish() too, with
    // kErrStopped, and must not overwrite the real result.
    if (finished) return;
    finished = true;
    result = r;
    error = std::move(e);
    cv.notify_all();
  }
};

// Held by the queued task only: when the task is released without having
// run (the loop state went with it still queued), the caller learns of it.
struct SyncDropNotice {
  explicit SyncDropNotice(std::shared_ptr<SyncWaiter> w) : waiter(std::move(w)) {}
  ~SyncDropNotice() { waiter->finish(kErrStopped, nullptr); }
  std::shared_ptr<SyncWaiter> waiter;
};

}  // namespace

// ---------------------------------------------------------------------------
// TaskSlot

TaskSlot::TaskSlot(std::function<void()> fn, std::string name)
    : fn_(std::move(fn)), name_(std::move(name)) {}

TaskSlot::~TaskSlot() = default;

// The guard marks the slot done on every way out, including a throw from the function. A slot
// released while still queued arrives here with an empty function and does nothing.
void TaskSlot::run() {
  struct Done {
    std::atomic<bool>& done;
    ~Done() { done.store(true, std::memory_order_release); }
  } mark{done_};
  // Moved out first: what it captured is freed right after the call, and a
  // cancellation from inside it finds nothing left to release.
  std::function<void()> fn = std::move(fn_);
  fn_ = nullptr;
  if (fn) fn();
}

void TaskSlot::release() {
  if (released_.exchange(true)) return;
  fn_ = nullptr;
  done_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TaskQueue

TaskQueue::~TaskQueue() {
  std::vector<std::shared_ptr<TaskSlot>> dropped;
  closeAndTake(dropped);
}

// While linked, the slot holds a reference to itself in queueRef_, which keeps the raw pointers in
// the list valid. After a successful exchange the loop may already be freeing the slot, so node is
// not touched again. When the push is refused, wasEmpty is left unset.
bool TaskQueue::push(std::shared_ptr<TaskSlot> slot, bool* wasEmpty) {
  TaskSlot* node = slot.get();
  node->queueRef_ = std::move(slot);
  TaskSlot* head = head_.load(std::memory_order_relaxed);
  do {
    if (head == closedMark()) {
      node->queueRef_.reset();  // may free the slot
      return false;
    }
    node->queueNext_ = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
  *wasEmpty = head == nullptr;
  return true;
}

// Hands each slot's self-reference to out, oldest first, behind what out already holds. With A, B,
// C pushed in that order the list reads C, B, A; if out held X, the result is X, A, B, C.
void TaskQueue::collect(TaskSlot* list, std::vector<std::shared_ptr<TaskSlot>>& out) {
  // The list runs newest to oldest.
  const size_t first = out.size();
  for (TaskSlot* node = list; node != nullptr;) {
    TaskSlot* next = node->queueNext_;
    node->queueNext_ = nullptr;
    out.push_back(std::move(node->queueRef_));
    node = next;
  }
  std::reverse(out.begin() + static_cast<long>(first), out.end());
}

// Takes the whole list in one step. It is a compare loop and not a plain exchange because writing
// null over the closed mark would reopen the queue.
void TaskQueue::takeAll(std::vector<std::shared_ptr<TaskSlot>>& out) {
  TaskSlot* head = head_.load();
  do {
    if (head == nullptr || head == closedMark()) return;
  } while (!head_.compare_exchange_weak(head, nullptr));
  collect(head, out);
}

// Checks and closes in a single atomic step, so no task can slip in between. A queue that is
// already closed counts as success.
bool TaskQueue::closeIfEmpty() {
  TaskSlot* expected = nullptr;
  return head_.compare_exchange_strong(expected, closedMark()) || expected == closedMark();
}

void TaskQueue::reopen() {
  TaskSlot* expected = closedMark();
  head_.compare_exchange_strong(expected, nullptr);
}

void TaskQueue::closeAndTake(std::vector<std::shared_ptr<TaskSlot>>& out) {
  TaskSlot* head = head_.exchange(closedMark());
  if (head != closedMark()) collect(head, out);
}

// ---------------------------------------------------------------------------
// EventLoop::Impl

EventLoop::Impl::Impl(int pollType) : id_(g_loopIds.fetch_add(1) + 1), poller_(createPoller(pollType)) {
  timers_ = std::make_shared<TimerManager>(this);
  name_ = "EventLoop_" + std::to_string(id_);
}

EventLoop::Impl::~Impl() {
  notifyObservers();
  // Detach the wheel first: a timer armed from another thread meanwhile must
  // not reach the poller.
  timers_->shutdown();
  poller_.reset();
  timers_.reset();
  std::vector<std::shared_ptr<TaskSlot>> dropped;
  queue_.closeAndTake(dropped);
  dropped.clear();
  carry_.clear();
}

bool EventLoop::Impl::init() {
  if (!poller_->init()) return false;
  stop_.store(false);
  queue_.reopen();
  // The caller becomes the loop thread, and loop() does not set it again. So init() has to be
  // called on the thread that will run the loop, or the checks against this id go wrong.
  loopThread_.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

void EventLoop::Impl::clearStop() {
  stop_.store(false);
  queue_.reopen();
}

void EventLoop::Impl::stop() {
  stop_.store(true);
  poller_->wakeup();
}

void EventLoop::Impl::runTasks() {
  std::vector<std::shared_ptr<TaskSlot>> batch;
  batch.swap(spare_);
  if (!carry_.empty()) {
    // Slots left by a throwing batch come first, which keeps the posting order; takeAll() appends
    // newer ones behind them. Tasks posted while this batch runs wait for the next call.
    batch.swap(carry_);
    carry_.clear();
  }
  queue_.takeAll(batch);
  if (batch.empty()) {
    spare_.swap(batch);
    return;
  }
  size_t i = 0;
  try {
    for (; i < batch.size(); ++i) batch[i]->run();
  } catch (...) {
    // The rest of the batch runs first in the next cycle; the exception
    // leaves the loop.
    carry_.assign(std::make_move_iterator(batch.begin() + static_cast<long>(i) + 1),
                  std::make_move_iterator(batch.end()));
    throw;
  }
  batch.clear();
  if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

// Repeats because a thread may pass the stop check in appendTask() just before the flag is set and
// push its task late. Once the queue is closed, such a push is refused.
void EventLoop::Impl::drainAndClose() {
  do {
    runTasks();
  } while (!carry_.empty() || !queue_.closeIfEmpty());
}

int EventLoop::Impl::loopOnce(uint32_t maxWaitMs) {
  runTasks();
  uint64_t next = maxWaitMs;
  timers_->process(&next);
  uint64_t timeout = std::min<uint64_t>(maxWaitMs, next);
  // Tasks queued meanwhile must not sit out the timeout. With maxWaitMs 1000 and next set to 40,
  // the poller waits 40 ms; with a task queued it polls with timeout 0.
  if (!carry_.empty() || !queue_.empty()) timeout = 0;
  return poller_->wait(static_cast<uint32_t>(timeout));
}

void EventLoop::Impl::loop(uint32_t maxWaitMs) {
  // Keeps the state alive while it runs, even if the last handle goes.
  std::shared_ptr<Impl> self = shared_from_this();
  while (!stop_.load()) loopOnce(maxWaitMs);
  drainAndClose();
  notifyObservers();
  KEV_LOG(kLogInfo) << name_ << ":: loop, stopped";
}

bool EventLoop::Impl::tokenBelongs(Token::Impl* token) const { return token->boundTo(this); }

int EventLoop::Impl::appendTask(std::function<void()> fn, Token::Impl* token, const char* name) {
  if (token != nullptr && !tokenBelongs(token)) return kErrNotBound;
  if (stop_.load()) return kErrStopped;
  std::shared_ptr<TaskSlot> slot;
  if (token != nullptr) {
    auto tokenSlot = std::make_shared<TokenTaskSlot>(std::move(fn), name ? std::string(name) : std::string());
    token->recordTask(tokenSlot);
    slot = std::move(tokenSlot);
  } else {
    slot = std::make_shared<TaskSlot>(std::move(fn), name ? std::string(name) : std::string());
  }
  bool wasEmpty = false;
  // The queue may have closed since stop_ was read, so the push has the final say.
  if (!queue_.push(std::move(slot), &wasEmpty)) return kErrStopped;
  // Only the task that makes the queue non-empty needs to wake the poller:
  // the loop never waits while its queue holds tasks, and the loop thread
  // itself looks at the queue before it waits.
  if (wasEmpty && !isInLoopThread()) poller_->wakeup();
  return kOk;
}

// On the loop thread fn runs at once, ahead of tasks already queued, and token and name are not
// used.
int EventLoop::Impl::runInLoop(std::function<void()> fn, Token::Impl* token, const char* name) {
  if (isInLoopThread()) {
    fn();
    return kOk;
  }
  return appendTask(std::move(fn), token, name);
}

// Blocks until the loop has run fn or dropped it. On the loop thread fn runs directly, as waiting
// there for its own queue would never end. An exception from a queued fn is rethrown in the caller
// and does not reach the loop.
int EventLoop::Impl::sync(std::function<void()> fn) {
  if (isInLoopThread()) {
    fn();
    return kOk;
  }
  if (stop_.load()) return kErrStopped;
  if (!hasLoopThread()) return kErrNotStarted;
  auto waiter = std::make_shared<SyncWaiter>();
  auto notice = std::make_shared<SyncDropNotice>(waiter);
  const int queued = appendTask(
      [notice, &fn] {
        try {
          fn();
        } catch (...) {
          notice->waiter->finish(kOk, std::current_exception());
          return;
        }
        notice->waiter->finish(kOk, nullptr);
      },
      nullptr, nullptr);
  // The queued task must hold the last reference: if the caller kept one, dropping the task would
  // not run the notice's destructor and the wait below would not end.
  notice.reset();
  if (queued != kOk) return queued;
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->finished; });
  if (waiter->error) std::rethrow_exception(waiter->error);
  return waiter->result;
}

int EventLoop::Impl::appendDelayedTask(uint32_t delayMs, std::function<void()> fn, Token::Impl* token,
                                       const char* name) {
  if (token != nullptr && !tokenBelongs(token)) return kErrNotBound;
  if (stop_.load()) return kErrStopped;
  auto slot = std::make_shared<DelayedTaskSlot>(std::move(fn), name ? std::string(name) : std::string(),
                                                timers_);
  if (token != nullptr) token->recordDelayed(slot);
  DelayedTaskSlot* raw = slot.get();
  // The timer callback owns the slot, and raw was taken earlier because slot is moved from here.
  // Moving it on into keep holds the slot alive until run() returns.
  raw->timer().schedule(delayMs, Timer::kOnce, [self = std::move(slot)]() mutable {
    std::shared_ptr<DelayedTaskSlot> keep = std::move(self);
    keep->run();
  });
  return kOk;
}

int EventLoop::Impl::registerFd(int fd, uint32_t events, IOCallback callback) {
  if (isInLoopThread()) return poller_->registerFd(fd, events, std::move(callback));
  // Written by the loop thread through a reference, which holds because sync() returns only after
  // the task has run or been dropped. A failure code from sync() itself takes precedence over the
  // poller's.
  int result = kErrStopped;
  const int r = sync([&] { result = poller_->registerFd(fd, events, std::move(callback)); });
  return r != kOk ? r : result;
}

int EventLoop::Impl::updateFd(int fd, uint32_t events) {
  if (isInLoopThread()) return poller_->updateFd(fd, events);
  int result = kErrStopped;
  const int r = sync([&] { result = poller_->updateFd(fd, events); });
  return r != kOk ? r : result;
}

int EventLoop::Impl::unregisterFd(int fd, bool close) {
  auto remove = [this, fd, close] {
    const int r = poller_->unregisterFd(fd);
    // Closed only after it has left the poller, because the number may be given to another file as
    // soon as it is closed. If sync() fails before this runs, the fd stays open.
    if (close) ::close(fd);
    return r;
  };
  if (isInLoopThread()) return remove();
  int result = kErrStopped;
  const int r = sync([&] { result = remove(); });
  return r != kOk ? r : result;
}

int EventLoop::Impl::addObserver(LoopObserver observer, Token::Impl* token) {
  if (token != nullptr && !tokenBelongs(token)) return kErrNotBound;
  std::lock_guard<std::mutex> lock(observerMutex_);
  // Checked under the mutex that notifyObservers() takes: an observer is either listed in time to
  // be called at loop exit or refused.
  if (stop_.load()) return kErrStopped;
  std::shared_ptr<ObserverNode> node = observers_.pushBack(std::move(observer));
  if (token != nullptr) token->setObserver(node);
  return kOk;
}

int EventLoop::Impl::removeObserver(Token::Impl* token) {
  if (token == nullptr || !tokenBelongs(token)) return kOk;
  if (std::shared_ptr<ObserverNode> node = token->observer()) {
    std::unique_lock<std::mutex> lock(observerMutex_);
    observers_.unlink(node.get());
    // An observer running on another thread finishes before its removal
    // returns; one removing itself does not wait.
    observerDone_.wait(lock, [&] {
      return runningObserver_ != node.get() || runningObserverThread_ == std::this_thread::get_id();
    });
  }
  token->clearObserver();
  return kOk;
}

// Takes observers off the list one at a time, so each is called at most once. The mutex is
// released during the call, so an observer may call removeObserver() without deadlock.
void EventLoop::Impl::notifyObservers() {
  std::unique_lock<std::mutex> lock(observerMutex_);
  while (std::shared_ptr<ObserverNode> node = observers_.popFront()) {
    LoopObserver fn = std::move(node->value);
    node->value = nullptr;
    runningObserver_ = node.get();
    runningObserverThread_ = std::this_thread::get_id();
    lock.unlock();
    struct Finish {
      Impl* loop;
      std::unique_lock<std::mutex>& lock;
      // Runs also when the observer throws, so a thread waiting in removeObserver() is released.
      ~Finish() {
        if (!lock.owns_lock()) lock.lock();
        loop->runningObserver_ = nullptr;
        loop->observerDone_.notify_all();
      }
    } finish{this, lock};
    if (fn) fn(kLoopExit);
  }
}

// ---------------------------------------------------------------------------
// EventLoop handle

namespace {

EventLoop::Token::Impl* tokenState(EventLoop::Token* token) {
  return token != nullptr ? token->impl() : nullptr;
}

}  // namespace

EventLoop::EventLoop(int pollType) : impl_(std::make_shared<Impl>(pollType)) {}
EventLoop::~EventLoop() = default;
EventLoop::EventLoop(const EventLoop&) = default;
EventLoop& EventLoop::operator=(const EventLoop&) = default;
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;

bool EventLoop::init() { return impl_->init(); }
void EventLoop::loop(uint32_t maxWaitMs) { impl_->loop(maxWaitMs); }
int EventLoop::loopOnce(uint32_t maxWaitMs) {
  // A callback may destroy this handle; the copy keeps the state alive until the cycle ends.
  std::shared_ptr<Impl> self = impl_;
  return self->loopOnce(maxWaitMs);
}
void EventLoop::stop() { impl_->stop(); }
bool EventLoop::isStopped() const { return impl_->isStopped(); }
void EventLoop::clearStop() { impl_->clearStop(); }
bool EventLoop::isInLoopThread() const { return impl_->isInLoopThread(); }
void EventLoop::wakeup() { impl_->wakeup(); }
int EventLoop::pollType() const { return impl_->pollType(); }
int EventLoop::isLevelTriggered() const { return impl_->isLevelTriggered(); }

int EventLoop::post(std::function<void()> fn, Token* token, const char* name) {
  return impl_->appendTask(std::move(fn), tokenState(token), name);
}
int EventLoop::runInLoop(std::function<void()> fn, Token* token, const char* name) {
  return impl_->runInLoop(std::move(fn), tokenState(token), name);
}
int EventLoop::sync(std::function<void()> fn) { return impl_->sync(std::move(fn)); }
int EventLoop::postDelayed(uint32_t delayMs, std::function<void()> fn, Token* token, const char* name) {
  return impl_->appendDelayedTask(delayMs, std::move(fn), tokenState(token), name);
}
int EventLoop::registerFd(int fd, uint32_t events, IOCallback callback) {
  return impl_->registerFd(fd, events, std::move(callback));
}
int EventLoop::updateFd(int fd, uint32_t events) { return impl_->updateFd(fd, events); }
int EventLoop::unregisterFd(int fd, bool close) { return impl_->unregisterFd(fd, close); }
void EventLoop::cancelTasks(Token* token) {
  if (Token::Impl* state = tokenState(token)) {
    if (state->boundTo(impl_.get())) state->cancelTasks();
  }
}
int EventLoop::addObserver(LoopObserver observer) { return impl_->addObserver(std::move(observer), nullptr); }
void EventLoop::setLogSink(LogSink sink) { kev::setLogSink(sink); }
const std::string& EventLoop::name() const { return impl_->name(); }
uint64_t EventLoop::id() const { return impl_->id(); }

}  // namespace kev
