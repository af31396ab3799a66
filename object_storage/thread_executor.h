// Runs each task on a thread of its own; the destructor joins those still
// running. A thread whose task has returned is joined as well, never
// detached: it goes on after its task (thread-local destructors, then
// OpenSSL's per-thread clean-up, which takes OpenSSL's global lock), and
// only a join orders that before OpenSSL's exit clean-up, which frees the
// lock. Such threads wait in one list of the process, which the next
// execute, every destructor and an exit handler join (the handler is
// registered as the first executor is made, after the SDK's initialisation
// started OpenSSL, so it runs before OpenSSL's; it first waits, at most 2
// s, for the running tasks' threads to be listed: an application that saw
// a task's outcome may exit before its thread got there). A task may drop the
// executor's last owner: the destructor then runs on that task's thread,
// which joins the others and puts itself on the list as its task returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

namespace NimbusCloud::YORB {

class Runnable {
 public:
  explicit Runnable(const std::function<void()>& f) : f_(f) {}
  void Run() const { f_(); }

 private:
  std::function<void()> f_;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void execute(Runnable* task) = 0;
};

class ThreadExecutor : public Executor {
 public:
  ThreadExecutor();
  ~ThreadExecutor() override;
  void execute(Runnable* task) override;
  // Task threads registered and not yet gone.
  size_t RunningThreads();

 private:
  // Shared with the task threads, so that one whose task destroyed the
  // executor still finds it.
  struct State {
    bool Lock(int32_t to);
    void Unlock();
    std::atomic<int32_t> lock{0};
    std::unordered_map<std::thread::id, std::thread> threads;
    // The thread the destructor ran on, set before the word goes closing:
    // a task thread that finds it closing and is that thread has the map
    // to itself.
    std::thread::id closed_on;
  };
  static void TaskMain(const std::shared_ptr<State>& state, Runnable* task);

  std::shared_ptr<State> state_;
};

}  // namespace NimbusCloud::YORB
