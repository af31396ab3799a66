// Runs each task on a thread of its own; the destructor joins those still
// running. A task may drop the executor's last owner: the destructor then
// runs on that task's thread, which it leaves to end by itself.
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
  };
  static void TaskMain(const std::shared_ptr<State>& state, Runnable* task);

  std::shared_ptr<State> state_;
};

}  // namespace NimbusCloud::YORB
