#include "sdk/signal/signal_runtime.h"

#include <chrono>
#include <utility>

#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/thread_proxy.h"

namespace zuv::signal {
namespace {

class ProxyRunner final : public SignalTaskRunner {
 public:
  ProxyRunner(const std::string& name, rtc::MessageThread* thread)
      : proxy_(std::make_unique<zuv::base::ThreadProxy>(rtc::Location(name.c_str(), __FILE__),
                                                        thread)),
        thread_(thread) {}
  ~ProxyRunner() override { proxy_->ClearAll(); }

  bool IsCurrent() const override { return proxy_->IsCurrentThread(); }
  void Post(const rtc::Location& from, std::function<void()> task, int delay_ms) override {
    proxy_->PostClosure(from, std::move(task), delay_ms);
  }
  void Clear() override { proxy_->ClearAll(); }
  void Invoke(const rtc::Location& from, const std::function<void()>& task) override {
    if (proxy_->IsCurrentThread()) {
      task();
      return;
    }
    thread_->Invoke<void>(from, [&task] { task(); });
  }
  size_t Pending() const override { return proxy_->size(); }

 private:
  std::unique_ptr<zuv::base::ThreadProxy> proxy_;
  rtc::MessageThread* const thread_;
};

class ThreadRuntime final : public SignalRuntime {
 public:
  explicit ThreadRuntime(rtc::MessageThread* thread) : thread_(thread) {}
  std::unique_ptr<SignalTaskRunner> CreateRunner(const std::string& name) override {
    return std::make_unique<ProxyRunner>(name, thread_);
  }
  int64_t NowMs() const override { return rtc::TimeMillis(); }
  int64_t WallClockMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  rtc::MessageThread* const thread_;
};

}  // namespace

std::shared_ptr<SignalRuntime> CreateThreadSignalRuntime() {
  return CreateThreadSignalRuntime(rtc::MessageThread::Current());
}

std::shared_ptr<SignalRuntime> CreateThreadSignalRuntime(rtc::MessageThread* thread) {
  return std::make_shared<ThreadRuntime>(thread);
}

}  // namespace zuv::signal
