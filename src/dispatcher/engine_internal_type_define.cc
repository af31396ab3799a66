#include "src/dispatcher/engine_internal_type_define.h"

#include <thread>

namespace vela::rtc {

std::shared_ptr<::rtc::MessageThread> StartNamedThread(const std::string& name) {
  std::shared_ptr<::rtc::MessageThread> thread = ::rtc::MessageThread::Create();
  thread->SetName(name);
  thread->SetQueueStatsIntervalMs(kEngineThreadQueueStatsIntervalMs);
  thread->Start();
  return thread;
}

void ReleaseThreadPair(std::shared_ptr<::rtc::MessageThread> thread,
                       std::shared_ptr<zuv::base::ThreadProxy> proxy,
                       std::function<void()> after_join) {
  auto release = [](std::shared_ptr<::rtc::MessageThread>& t,
                    std::shared_ptr<zuv::base::ThreadProxy>& p) {
    if (t) t->Stop();
    if (p) p->Clear(::rtc::MQID_ANY, nullptr);
    p.reset();
    t.reset();
  };
  if (thread && thread->IsCurrent()) {
    // The task running now finishes normally; nothing queued runs after it.
    thread->Quit();
    if (proxy) proxy->Clear(::rtc::MQID_ANY, nullptr);
    std::thread([thread = std::move(thread), proxy = std::move(proxy),
                 after_join = std::move(after_join), release]() mutable {
      release(thread, proxy);
      if (after_join) after_join();
    }).detach();
    return;
  }
  release(thread, proxy);
  if (after_join) after_join();
}

ThreadWrapper::ThreadWrapper(const std::string& name)
    : ThreadWrapper(name, zuv::base::ReadThreadProxySwitches()) {}

ThreadWrapper::ThreadWrapper(const std::string& name, const zuv::base::ThreadProxySwitches& switches)
    : name_(name),
      thread_(StartNamedThread(name)),
      proxy_(std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("ThreadWrapper"), thread_.get(),
                                                      switches)) {}

ThreadWrapper::~ThreadWrapper() { ReleaseThreadPair(std::move(thread_), std::move(proxy_)); }

void ThreadWrapper::PostTask(const ::rtc::Location& posted_from, zuv::base::ThreadProxy::Runnable* task,
                             int delay_ms) {
  if (delay_ms > 0)
    proxy_->PostDelayed(posted_from, task, delay_ms);
  else
    proxy_->Post(posted_from, task);
}

void ThreadWrapper::Clear() { proxy_->Clear(::rtc::MQID_ANY, nullptr); }

bool ThreadWrapper::IsCurrent() const { return thread_->IsCurrent(); }

}  // namespace vela::rtc
