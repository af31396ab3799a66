/*
 * Supplies a named scheduling thread that owns a message thread and the task proxy bound to it.
 * The thread is started before the proxy is built, posts go through the proxy, and the destructor
 * ends both on whichever thread drops the last reference.
 */
#include "src/gslb_client_thread.h"

#include <thread>
#include <utility>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/thread_proxy.h"

namespace vela::rtc {

namespace {

// A message thread with the SDK's task proxy bound to it.
class ProxyThread : public SchedulingThread {
 public:
  explicit ProxyThread(const std::string& name) : thread_(::rtc::MessageThread::Create()) {
    thread_->SetName(name);
    thread_->SetQueueStatsIntervalMs(10000);
    thread_->Start();
    proxy_ = std::make_unique<zuv::base::ThreadProxy>(::rtc::Location("ThreadWrapper", __FILE__), thread_.get());
  }

  ~ProxyThread() override {
    if (thread_->IsCurrent()) {
      // Released from a task of its own: the join has to happen elsewhere.
      thread_->Quit();
      proxy_->Clear();
      // A thread cannot join itself, so both objects move to a detached helper. They thereby
      // outlive the task still running here, and the proxy goes before the thread whose raw
      // pointer it was given.
      std::thread([thread = std::move(thread_), proxy = std::move(proxy_)]() mutable {
        thread->Stop();
        proxy.reset();
        thread.reset();
      }).detach();
      return;
    }
    thread_->Stop();
    proxy_->Clear();
    proxy_.reset();
    thread_.reset();
  }

  void PostDelayed(const ::rtc::Location& posted_from, std::function<void()> task, int delay_ms) override {
    proxy_->PostClosure(posted_from, std::move(task), delay_ms);
  }

  void Clear() override { proxy_->Clear(); }

 private:
  std::unique_ptr<::rtc::MessageThread> thread_;
  std::unique_ptr<zuv::base::ThreadProxy> proxy_;
};

}  // namespace

std::shared_ptr<SchedulingThread> MakeSchedulingThread(const std::string& name) {
  return std::make_shared<ProxyThread>(name);
}

}  // namespace vela::rtc
