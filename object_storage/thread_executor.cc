#include "object_storage/thread_executor.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "object_storage/log_utils.h"

namespace NimbusCloud::YORB {

namespace {
constexpr int32_t kFree = 0;
constexpr int32_t kHeld = 1;
constexpr int32_t kClosing = 2;

// The threads of tasks that returned, not joined yet, and the process they
// belong to. Made once, never destroyed: the exit handler reads them after
// the statics' destructors may have run, and a thread handle still to be
// joined must not be destroyed.
std::mutex g_ended_mutex;
std::vector<std::thread>* g_ended = new std::vector<std::thread>();  // guarded by g_ended_mutex
pid_t g_ended_pid = 0;                                               // guarded by g_ended_mutex

// Task threads started and not yet on the list (their tasks may still run,
// or have just returned), and the process that started them.
std::atomic<int> g_unlisted{0};
std::atomic<pid_t> g_tasks_pid{0};
// The longest the exit waits for them.
constexpr int kExitWaitMs = 2000;

// The list, made anew in a forked child: the threads on it are its
// parent's, whose handles are left as they are, neither joined nor detached.
std::vector<std::thread>& EndedThreads() {
  if (g_ended_pid != getpid()) {
    if (!g_ended->empty()) g_ended = new std::vector<std::thread>();
    g_ended_pid = getpid();
  }
  return *g_ended;
}

void AddEndedThread(std::thread thread) {
  std::lock_guard<std::mutex> lock(g_ended_mutex);
  EndedThreads().push_back(std::move(thread));
}

// Joins the listed threads but the calling one (none is listed before its
// task returned, so a wait here is for a thread's own exit).
void JoinEndedThreads() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(g_ended_mutex);
    std::vector<std::thread>& list = EndedThreads();
    std::vector<std::thread> kept;
    for (std::thread& t : list) (t.get_id() == std::this_thread::get_id() ? kept : ended).push_back(std::move(t));
    list.swap(kept);
  }
  for (std::thread& t : ended) t.join();
}

// At exit: a task whose handler has just run (the application saw its
// outcome and exits) still has its thread to list; the exit waits for the
// running tasks' threads to be listed (at most kExitWaitMs: a task still
// running then is left), then joins the list.
void JoinEndedThreadsAtExit() {
  if (g_tasks_pid.load() != getpid()) return;  // none yet, or a forked child's copy of the count
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  while (g_unlisted.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  JoinEndedThreads();
}
}  // namespace

ThreadExecutor::ThreadExecutor() : state_(std::make_shared<State>()) {
  state_->threads.rehash(1);
  state_->threads.max_load_factor(1.0f);
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] { std::atexit(JoinEndedThreadsAtExit); });
}

// Spins until the word goes free -> `to`; false once the executor is closing.
bool ThreadExecutor::State::Lock(int32_t to) {
  for (;;) {
    int32_t expected = kFree;
    if (lock.compare_exchange_weak(expected, to)) return true;
    if (expected == kClosing) return false;
    std::this_thread::yield();
  }
}

void ThreadExecutor::State::Unlock() {
  lock.store(kFree);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ThreadExecutor::execute(Runnable* task) {
  if (!state_->Lock(kHeld)) {
    delete task;
    return;
  }
  g_tasks_pid.store(getpid());
  g_unlisted.fetch_add(1);
  // A closure of ours, not a member pointer: the thread state type then
  // takes its hidden visibility.
  std::thread t([state = state_, task] { TaskMain(state, task); });
  const auto id = t.get_id();
  state_->threads.emplace(id, std::move(t));
  state_->Unlock();
  // The threads of the tasks that returned before this one started.
  JoinEndedThreads();
}

void ThreadExecutor::TaskMain(const std::shared_ptr<State>& state, Runnable* task) {
  // The address as text: the line after the task is gone prints it too.
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(task));
  YORB_LOG(LogDebug, "ThreadExecutor", "task(%s) enter execute main thread", address);
  task->Run();
  delete task;
  // Logged before the thread goes on the list: a join of it then waits for
  // the thread's own exit, never for a log callback.
  YORB_LOG(LogDebug, "ThreadExecutor", "task(%s) leave execute main thread", address);
  const auto self = std::this_thread::get_id();
  auto to_ended = [&] {
    auto it = state->threads.find(self);
    if (it == state->threads.end()) return;
    AddEndedThread(std::move(it->second));
    state->threads.erase(it);
  };
  if (state->Lock(kHeld)) {
    to_ended();
    state->Unlock();
  } else if (state->closed_on == self) {
    // The task dropped the executor's last owner: the destructor ran on
    // this thread, joined the others and left this thread's entry, which
    // nothing else reads any more. (Any other closing executor joins this
    // thread itself.)
    to_ended();
  }
  g_unlisted.fetch_sub(1);
}

size_t ThreadExecutor::RunningThreads() {
  if (!state_->Lock(kHeld)) return 0;
  const size_t n = state_->threads.size();
  state_->Unlock();
  return n;
}

ThreadExecutor::~ThreadExecutor() {
  // Held, then closing: only the destructor sets that, so the wait ends.
  state_->Lock(kHeld);
  const auto self = std::this_thread::get_id();
  state_->closed_on = self;
  state_->lock.store(kClosing);
  for (auto it = state_->threads.begin(); it != state_->threads.end();) {
    if (it->first == self) {
      ++it;  // the task running this destructor; its thread joins the list as the task returns
      continue;
    }
    if (it->second.joinable()) it->second.join();
    it = state_->threads.erase(it);
  }
  JoinEndedThreads();
}

}  // namespace NimbusCloud::YORB
