#include "mvx_common/worker.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "event_loop/kev_util.h"

namespace mvx_common {

namespace {

// Threads of workers destroyed inside their own task: detached, each still
// finishes that task (the rest of its owner's tear-down) and the loop's drain.
// Process exit waits for them, bounded, before its handlers and static
// destructors take down what they may still use (logging, allocator state).
struct DetachedThreads {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};

DetachedThreads& Detached() {
  static DetachedThreads* const detached = new DetachedThreads;  // outlives exit
  return *detached;
}

constexpr auto kExitWait = std::chrono::seconds(5);

void WaitForDetachedThreads() {
  DetachedThreads& d = Detached();
  std::unique_lock<std::mutex> lock(d.mutex);
  d.cv.wait_for(lock, kExitWait, [&d] { return d.running == 0; });
}

void CountDetached() {
  // Registered at the first detach: exit runs it before the handlers and
  // destructors of everything made earlier.
  static const bool registered = std::atexit(WaitForDetachedThreads) == 0;
  (void)registered;
  DetachedThreads& d = Detached();
  std::lock_guard<std::mutex> lock(d.mutex);
  ++d.running;
}

void DetachedThreadDone() {
  DetachedThreads& d = Detached();
  std::lock_guard<std::mutex> lock(d.mutex);
  --d.running;
  d.cv.notify_all();
}

}  // namespace

WorkerThread::WorkerThread(std::string name)
    : name_(std::move(name)), loop_(kPollType), detached_(std::make_shared<std::atomic<bool>>(false)) {}

WorkerThread::~WorkerThread() {
  stop();
  if (!thread_.joinable()) return;
  // Stopped from its own thread before, destroyed on another: it ends after
  // its task.
  if (thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
    return;
  }
  CountDetached();
  detached_->store(true);
  thread_.detach();
}

bool WorkerThread::start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ != State::kIdle) return false;
  state_ = State::kStarting;
  thread_ = std::thread(&WorkerThread::run, this);
  cv_.wait(lock, [this] { return state_ != State::kStarting; });
  return state_ == State::kRunning;
}

void WorkerThread::run() {
  kev::setThreadName(name_.c_str());
  // Read once this thread may outlive the worker (destroyed in one of its
  // tasks): whether exit is waiting for it.
  const std::shared_ptr<std::atomic<bool>> detached = detached_;
  {
    // The running loop holds no share of its own state: keep one here so
    // that a worker destroyed from its own thread does not pull the loop
    // away.
    kev::EventLoop loop = loop_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::kStarting) {  // stopped before it began
        cv_.notify_all();
        return;
      }
      const bool ok = loop.init();
      state_ = ok ? State::kRunning : State::kFailed;
      cv_.notify_all();
      if (!ok) return;
    }
    loop.loop(kMaxWaitMs);
  }
  if (detached->load()) DetachedThreadDone();
}

void WorkerThread::stop() {
  std::thread joinable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kStopped) return;
    loop_.stop();
    if (state_ == State::kIdle || state_ == State::kFailed) {
      state_ = State::kStopped;
      if (thread_.joinable()) joinable = std::move(thread_);
    } else {
      state_ = State::kStopped;
      if (!isCurrent()) joinable = std::move(thread_);
    }
  }
  if (joinable.joinable()) joinable.join();
}

bool WorkerThread::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kRunning;
}

int WorkerThread::post(std::function<void()> fn, WorkerToken* token) {
  return loop_.post(std::move(fn), token ? token->get() : nullptr);
}

int WorkerThread::runInLoop(std::function<void()> fn, WorkerToken* token) {
  return loop_.runInLoop(std::move(fn), token ? token->get() : nullptr);
}

int WorkerThread::postDelayed(uint32_t delayMs, std::function<void()> fn, WorkerToken* token) {
  return loop_.postDelayed(delayMs, std::move(fn), token ? token->get() : nullptr);
}

int WorkerThread::sync(std::function<void()> fn) { return loop_.sync(std::move(fn)); }

WorkerToken::WorkerToken(WorkerThread& worker) : token_(worker.loop()) {}

WorkerToken::~WorkerToken() { token_.reset(); }

void WorkerToken::reset() { token_.reset(); }

WorkerTimer::WorkerTimer(WorkerThread& worker) : timer_(worker.loop()) {}

WorkerTimer::~WorkerTimer() { timer_.cancel(); }

int WorkerTimer::start(uint32_t delayMs, bool repeat, std::function<void()> callback) {
  return timer_.schedule(delayMs, repeat ? kev::Timer::kRepeat : kev::Timer::kOnce, std::move(callback));
}

void WorkerTimer::stop() { timer_.cancel(); }

}  // namespace mvx_common
