#include "mvx_common/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "event_loop/kev_util.h"

namespace mvx_common {

namespace {

// Threads of workers stopped (or destroyed) inside their own task. Each
// still finishes that task (the rest of its owner's tear-down, which may
// destroy the worker) and the loop's drain, then
// its own exit: the thread-local destructors, a TLS library's per-thread
// state among them. They are kept joinable here, never detached: process
// exit waits for the running ones (bounded) and joins those whose loop
// ended, so that none is still in its exit when exit's handlers and static
// destructors take down what it uses (logging, allocator state, the TLS
// library's own). A thread whose loop ends joins those that ended before it.
struct EndingThreads {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::thread> running;  // in their task or the loop's drain
  std::vector<std::thread> ended;    // their loop over, only their exit left
};

EndingThreads& Ending() {
  static EndingThreads* const ending = new EndingThreads;  // outlives exit
  return *ending;
}

constexpr auto kExitWait = std::chrono::seconds(5);

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

void WaitForEndingThreads() {
  EndingThreads& e = Ending();
  std::vector<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(e.mutex);
    e.cv.wait_for(lock, kExitWait, [&e] { return e.running.empty(); });
    ended.swap(e.ended);
  }
  // Only their exit is left; those still running past the wait stay as
  // they are.
  JoinAll(ended);
}

void KeepEnding(std::thread thread) {
  // Registered at the first hand-over: exit runs it before the handlers and
  // destructors of everything made earlier.
  static const bool registered = std::atexit(WaitForEndingThreads) == 0;
  (void)registered;
  EndingThreads& e = Ending();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.running.push_back(std::move(thread));
}

// On the ending thread, at the end of its loop.
void LoopEnded() {
  EndingThreads& e = Ending();
  std::vector<std::thread> earlier;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    earlier.swap(e.ended);
    const auto self = std::find_if(e.running.begin(), e.running.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self != e.running.end()) {
      e.ended.push_back(std::move(*self));
      e.running.erase(self);
    }
    e.cv.notify_all();
  }
  JoinAll(earlier);
}

// Off the thread `id`: takes it from the list and joins it (at once if its
// loop ended); nothing when exit or a later thread has joined it already.
void JoinEnding(std::thread::id id) {
  EndingThreads& e = Ending();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    for (auto* list : {&e.running, &e.ended}) {
      const auto found =
          std::find_if(list->begin(), list->end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (found == list->end()) continue;
      thread = std::move(*found);
      list->erase(found);
      break;
    }
    e.cv.notify_all();
  }
  if (thread.joinable()) thread.join();
}

}  // namespace

WorkerThread::WorkerThread(std::string name)
    : name_(std::move(name)), loop_(kPollType), handed_over_(std::make_shared<std::atomic<bool>>(false)) {}

WorkerThread::~WorkerThread() {
  stop();
  // Stopped from its own thread, the thread went to the ending ones: on
  // another thread the destruction still waits for it to end.
  if (ending_id_ != std::thread::id() && ending_id_ != std::this_thread::get_id()) JoinEnding(ending_id_);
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
  const std::shared_ptr<std::atomic<bool>> handed_over = handed_over_;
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
  if (handed_over->load()) LoopEnded();
}

void WorkerThread::stop() {
  std::thread joinable;
  std::thread own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kStopped) return;
    loop_.stop();
    if (state_ == State::kIdle || state_ == State::kFailed) {
      state_ = State::kStopped;
      if (thread_.joinable()) joinable = std::move(thread_);
    } else {
      state_ = State::kStopped;
      if (!isCurrent()) {
        joinable = std::move(thread_);
      } else {
        // Inside one of its own tasks: the thread ends after it, on its own,
        // and may outlive this worker; exit waits for it.
        ending_id_ = thread_.get_id();
        handed_over_->store(true);
        own = std::move(thread_);
      }
    }
  }
  if (own.joinable()) KeepEnding(std::move(own));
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
