#include "sdk/signal/signal_runtime.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::signal {
namespace {

// One thread proxy per runtime carries the tasks of all its runners. A runner
// drops its tasks by moving to a new generation: a task of an older one does
// nothing when it comes due. Clearing or destroying a runner therefore never
// walks the thread's queue, whose length grows with the number of live
// transactions (each keeps delayed retransmission, time-out and finish tasks).
class ProxyRunner final : public SignalTaskRunner {
 public:
  struct State {
    std::atomic<uint64_t> generation{0};
    std::atomic<size_t> pending{0};
  };

  ProxyRunner(std::shared_ptr<zuv::base::ThreadProxy> proxy, rtc::MessageThread* thread)
      : proxy_(std::move(proxy)), thread_(thread), state_(std::make_shared<State>()) {}
  ~ProxyRunner() override { Clear(); }

  bool IsCurrent() const override { return proxy_->IsCurrentThread(); }
  void Post(const rtc::Location& from, std::function<void()> task, int delay_ms) override {
    const uint64_t generation = state_->generation.load();
    ++state_->pending;
    std::weak_ptr<State> weak = state_;
    proxy_->PostClosure(
        from,
        [weak, generation, task = std::move(task)]() {
          auto state = weak.lock();
          if (!state || state->generation.load() != generation) return;
          --state->pending;
          task();
        },
        delay_ms);
  }
  void Clear() override {
    ++state_->generation;
    state_->pending = 0;
  }
  void Invoke(const rtc::Location& from, const std::function<void()>& task) override {
    if (proxy_->IsCurrentThread()) {
      task();
      return;
    }
    thread_->Invoke<void>(from, [&task] { task(); });
  }
  size_t Pending() const override { return state_->pending.load(); }

 private:
  const std::shared_ptr<zuv::base::ThreadProxy> proxy_;
  rtc::MessageThread* const thread_;
  const std::shared_ptr<State> state_;
};

class ThreadRuntime final : public SignalRuntime {
 public:
  explicit ThreadRuntime(rtc::MessageThread* thread)
      : thread_(thread),
        proxy_(std::make_shared<zuv::base::ThreadProxy>(rtc::Location("SignalRuntime", __FILE__), thread)) {}
  std::unique_ptr<SignalTaskRunner> CreateRunner(const std::string& name) override {
    (void)name;
    return std::make_unique<ProxyRunner>(proxy_, thread_);
  }
  int64_t NowMs() const override { return rtc::TimeMillis(); }
  int64_t WallClockMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  rtc::MessageThread* const thread_;
  const std::shared_ptr<zuv::base::ThreadProxy> proxy_;
};

}  // namespace

std::shared_ptr<SignalRuntime> CreateThreadSignalRuntime() {
  return CreateThreadSignalRuntime(rtc::MessageThread::Current());
}

std::shared_ptr<SignalRuntime> CreateThreadSignalRuntime(rtc::MessageThread* thread) {
  return std::make_shared<ThreadRuntime>(thread);
}

}  // namespace zuv::signal
