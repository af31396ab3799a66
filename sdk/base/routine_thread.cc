#include "sdk/base/routine_thread.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// Payload of the routine thread's own messages: a repeated task and the
// delay it is reposted with.
class RoutineMessage final : public rtc::MessageData {
 public:
  RoutineMessage(std::unique_ptr<rtc::QueuedTask> task, int delay_ms)
      : task(std::move(task)), delay_ms(delay_ms) {}

  const std::unique_ptr<rtc::QueuedTask> task;
  const int delay_ms;
};

}  // namespace

RoutineThread::RoutineThread(const rtc::Location& location, rtc::MessageThread* thread)
    : creator_(location.ToString()),
      thread_(thread),
      use_clear2_(ReadThreadProxySwitches().use_clear2) {
  VELA_LOG_T(INFO) << "RoutineThread::ctor, created from " << creator_;
  proxy_ = std::make_unique<ThreadProxy>(location, thread);
}

RoutineThread::~RoutineThread() {
  VELA_LOG_T(INFO) << "RoutineThread::~dtor, created from " << creator_;
  auto clear = [this] {
    thread_->Clear(this, rtc::MQID_ANY);
    proxy_->Clear(rtc::MQID_ANY, nullptr);
  };
  if (use_clear2_ && rtc::Thread::Current() != thread_) {
    // From the thread's own context: once this returns none of our tasks is
    // running there. A quitting thread returns without running it.
    thread_->Invoke<void>(RTC_FROM_HERE, clear);
  } else {
    clear();
  }
  proxy_.reset();
  // The message-handler base withdraws anything still addressed to us.
}

void RoutineThread::PostTask(const rtc::Location& posted_from,
                             absl::AnyInvocable<void()> closure,
                             int delay_ms) {
  proxy_->PostDelayed(posted_from, ThreadProxy::MakeRunnable(std::move(closure)), delay_ms);
}

void RoutineThread::PostDelayed(const rtc::Location& posted_from,
                                std::unique_ptr<rtc::QueuedTask> task,
                                int delay_ms) {
  if (!task) return;
  thread_->PostDelayed(posted_from, delay_ms, this, 0,
                       new RoutineMessage(std::move(task), delay_ms));
}

void RoutineThread::PostDelayedTask(const rtc::Location& posted_from,
                                    absl::AnyInvocable<bool()> closure,
                                    int delay_ms) {
  PostDelayed(posted_from, rtc::ToQueuedTask(std::move(closure)), delay_ms);
}

void RoutineThread::ClearMessages(uint32_t id, rtc::MessageList* removed) {
  thread_->Clear(this, id, removed);
  proxy_->Clear(id, removed);
}

void RoutineThread::OnMessage(rtc::Message* msg) {
  auto* routine = static_cast<RoutineMessage*>(msg->pdata);
  msg->pdata = nullptr;
  if (routine == nullptr) return;
  if (routine->task->Run()) {
    delete routine;
    return;
  }
  // Not finished: the same task again after the same delay.
  thread_->PostDelayed(msg->posted_from, routine->delay_ms, this, 0, routine);
}

}  // namespace zuv::base
