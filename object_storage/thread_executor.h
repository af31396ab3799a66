// Runs each task on a thread of its own; the destructor joins those still running.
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
  bool Lock(int32_t to);
  void Unlock();
  void TaskMain(Runnable* task);

  std::atomic<int32_t> lock_{0};
  std::unordered_map<std::thread::id, std::thread> threads_;
};

}  // namespace NimbusCloud::YORB
