#include "sdk/base/runtime/routine_thread.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {

namespace routine_thread_internal {

// Threads handed to the reaper and not yet joined.
struct ReaperState {
  std::mutex mutex;
  std::condition_variable idle;
  int pending = 0;  // guarded by mutex
};

ReaperState& Reaper() {
  static ReaperState* state = new ReaperState();
  return *state;
}

}  // namespace routine_thread_internal

// One step of PostTaskWithDelays(): runs the closure unless no delay is left,
// and posts the next step with the first of the remaining delays.
class RoutineThread::DelayListTask final : public rtc::QueuedTask {
 public:
  DelayListTask(const rtc::Location& posted_from,
                RoutineThread* routine,
                absl::AnyInvocable<bool()> closure,
                std::vector<int> remaining_ms)
      : posted_from_(posted_from),
        routine_(routine),
        closure_(std::move(closure)),
        remaining_ms_(std::move(remaining_ms)) {}

  bool Run() override {
    if (remaining_ms_.empty()) return true;
    if (closure_()) return true;
    const int next_delay = remaining_ms_.front();
    std::vector<int> rest(remaining_ms_.begin() + 1, remaining_ms_.end());
    routine_->PostDelayed(posted_from_,
                          std::make_unique<DelayListTask>(posted_from_, routine_,
                                                          std::move(closure_), std::move(rest)),
                          next_delay);
    return true;
  }

 private:
  const rtc::Location posted_from_;
  RoutineThread* const routine_;
  absl::AnyInvocable<bool()> closure_;
  const std::vector<int> remaining_ms_;
};

// The handler of the carriers. It outlives the routine thread while a
// carrier holds it, and touches the routine thread only while the guard
// tells it lives.
class RoutineThread::Dispatcher final : public rtc::MessageHandler {
 public:
  Dispatcher(RoutineThread* routine, std::shared_ptr<DispatchGuard> guard)
      : routine_(routine), guard_(std::move(guard)) {}

  void OnMessage(rtc::Message* msg) override {
    if (msg == nullptr) return;
    // The carrier's hold may be the last: released after the dispatch.
    std::shared_ptr<Dispatcher> self;
    if (msg->message_id <= kSharedPeriodicTask && msg->pdata)
      self = static_cast<Carrier*>(msg->pdata)->dispatcher_;
    DispatchCarrier(guard_, routine_, msg);
  }

 private:
  RoutineThread* const routine_;
  const std::shared_ptr<DispatchGuard> guard_;
};

RoutineThread::Carrier::Carrier(std::unique_ptr<rtc::QueuedTask> task, int delay_ms, int period_ms)
    : owned_(std::move(task)), delay_ms_(delay_ms), period_ms_(period_ms) {}

RoutineThread::Carrier::Carrier(std::shared_ptr<rtc::QueuedTask> task, int delay_ms, int period_ms)
    : shared_(std::move(task)), delay_ms_(delay_ms), period_ms_(period_ms) {}

RoutineThread::Carrier::~Carrier() = default;

RoutineThread::RoutineThread(const rtc::Location& location, const std::string& name)
    : RoutineThread(location, rtc::MessageThread::CreateWithSocketServer().release(), true) {
  thread_->SetName(name);
  if (!thread_->Start()) VELA_LOG_T(ERROR) << "RoutineThread, failed to start thread " << name;
}

RoutineThread::RoutineThread(const rtc::Location& location, rtc::MessageThread* thread)
    : RoutineThread(location, thread, false) {}

RoutineThread::RoutineThread(const rtc::Location& location,
                             rtc::MessageThread* thread,
                             bool owns_thread)
    : creator_(location.ToString()),
      use_clear2_(ReadThreadProxySwitches().use_clear2),
      owns_thread_(owns_thread),
      thread_(thread),
      guard_(std::make_shared<DispatchGuard>()) {
  VELA_LOG_T(INFO) << "RoutineThread::ctor, created from " << creator_;
  proxy_ = std::make_shared<ThreadProxy>(location, thread_);
  dispatcher_ = std::make_shared<Dispatcher>(this, guard_);
}

RoutineThread::~RoutineThread() {
  VELA_LOG_T(INFO) << "RoutineThread::~dtor, created from " << creator_;
  const bool on_thread = rtc::Thread::Current() == thread_;
  guard_->destroying = true;
  if (on_thread) {
    // Possibly inside one of our own tasks, whose dispatch holds the mutex.
    guard_->destroyed = true;
  } else {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->destroyed = true;
  }
  Clear();
  if (!owns_thread_) return;  // the handler base withdraws whatever is left
  proxy_.reset();
  std::unique_ptr<rtc::MessageThread> thread(thread_);
  if (on_thread) {
    // A thread cannot join itself: it quits after the current task returns.
    thread->Quit();
    Reap(std::move(thread));
    return;
  }
  if (!thread->IsQuitting()) thread->Stop();
}

void RoutineThread::Reap(std::unique_ptr<rtc::MessageThread> thread) {
  routine_thread_internal::ReaperState& reaper = routine_thread_internal::Reaper();
  {
    std::lock_guard<std::mutex> lock(reaper.mutex);
    ++reaper.pending;
  }
  std::thread([thread = std::move(thread)]() mutable {
    thread->Stop();
    thread.reset();
    routine_thread_internal::ReaperState& state = routine_thread_internal::Reaper();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.pending == 0) state.idle.notify_all();
  }).detach();
}

bool RoutineThread::WaitForReaperForTesting(int timeout_ms) {
  routine_thread_internal::ReaperState& reaper = routine_thread_internal::Reaper();
  std::unique_lock<std::mutex> lock(reaper.mutex);
  return reaper.idle.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return reaper.pending == 0; });
}

void RoutineThread::PostTask(const rtc::Location& posted_from,
                             absl::AnyInvocable<void()> closure,
                             int delay_ms) {
  // Run under the guard, as the carriers are: not once destruction began,
  // and a destroyer on another thread waits for it.
  proxy_->PostDelayed(posted_from,
                      ThreadProxy::MakeRunnable([guard = guard_, proxy = proxy_, closure = std::move(closure)]() mutable {
                        std::lock_guard<std::mutex> lock(guard->mutex);
                        if (guard->destroyed || guard->destroying) return;
                        closure();
                      }),
                      delay_ms);
}

void RoutineThread::Post(const rtc::Location& posted_from, MessageId id, Carrier* carrier) {
  carrier->dispatcher_ = dispatcher_;
  thread_->PostDelayed(posted_from, carrier->delay_ms_, dispatcher_.get(), id, carrier);
}

void RoutineThread::PostDelayed(const rtc::Location& posted_from,
                                std::unique_ptr<rtc::QueuedTask> task,
                                int delay_ms) {
  if (!task) return;
  Post(posted_from, kOwnedTask, new Carrier(std::move(task), delay_ms, 0));
}

void RoutineThread::PostDelayedTask(const rtc::Location& posted_from,
                                    absl::AnyInvocable<bool()> closure,
                                    int delay_ms) {
  PostDelayed(posted_from, rtc::ToQueuedTask(std::move(closure)), delay_ms);
}

void RoutineThread::PostPeriodic(const rtc::Location& posted_from,
                                 std::unique_ptr<rtc::QueuedTask> task,
                                 int delay_ms,
                                 int period_ms) {
  if (!task) return;
  Post(posted_from, kOwnedPeriodicTask, new Carrier(std::move(task), delay_ms, period_ms));
}

void RoutineThread::PostDelayedShared(const rtc::Location& posted_from,
                                      std::shared_ptr<rtc::QueuedTask> task,
                                      int delay_ms) {
  if (!task) return;
  Post(posted_from, kSharedTask, new Carrier(std::move(task), delay_ms, 0));
}

void RoutineThread::PostPeriodicShared(const rtc::Location& posted_from,
                                       std::shared_ptr<rtc::QueuedTask> task,
                                       int delay_ms,
                                       int period_ms) {
  if (!task) return;
  Post(posted_from, kSharedPeriodicTask, new Carrier(std::move(task), delay_ms, period_ms));
}

void RoutineThread::PostTaskWithDelays(const rtc::Location& posted_from,
                                       absl::AnyInvocable<bool()> closure,
                                       std::vector<int> delays_ms) {
  if (delays_ms.empty()) return;
  const int first = delays_ms.front();
  std::vector<int> rest(delays_ms.begin() + 1, delays_ms.end());
  PostDelayed(posted_from,
              std::make_unique<DelayListTask>(posted_from, this, std::move(closure),
                                              std::move(rest)),
              first);
}

bool RoutineThread::IsCurrentThread() {
  return proxy_->IsCurrentThread();
}

void RoutineThread::Stop() {
  proxy_->Stop();
}

void RoutineThread::Clear() {
  if (use_clear2_) {
    Clear2();
    return;
  }
  thread_->Clear(this, rtc::MQID_ANY);
  thread_->Clear(dispatcher_.get(), rtc::MQID_ANY);
  proxy_->ClearAll();
}

void RoutineThread::Clear2() {
  if (rtc::Thread::Current() == thread_) {
    ClearMessages(rtc::MQID_ANY, nullptr);
    return;
  }
  const rtc::Location location("Clear2", __FILE__ ":" RTC_LOCATION_STRINGIZE(__LINE__));
  if (const std::shared_ptr<ThreadDelegate>& delegate = proxy_->delegate()) {
    // Refused while the thread is stopping, and nothing runs once it is gone.
    delegate->Invoke(location, [this] { ClearMessages(rtc::MQID_ANY, nullptr); });
    return;
  }
  thread_->Invoke<void>(location, [this] { ClearMessages(rtc::MQID_ANY, nullptr); });
}

void RoutineThread::ClearMessages(uint32_t id, rtc::MessageList* removed) {
  thread_->Clear(this, id, removed);
  thread_->Clear(dispatcher_.get(), id, removed);
  proxy_->Clear(id, removed);
}

const rtc::MessageHandler* RoutineThread::carrier_handler() const {
  return dispatcher_.get();
}

void RoutineThread::OnMessage(rtc::Message* msg) {
  DispatchCarrier(guard_, this, msg);
}

void RoutineThread::DispatchCarrier(const std::shared_ptr<DispatchGuard>& shared_guard,
                                    RoutineThread* routine,
                                    rtc::Message* msg) {
  if (msg == nullptr) return;
  if (msg->message_id > kSharedPeriodicTask) {
    // Not one of ours: after dispatch the payload is ours to delete.
    delete msg->pdata;
    msg->pdata = nullptr;
    return;
  }
  std::unique_ptr<Carrier> carrier(static_cast<Carrier*>(msg->pdata));
  msg->pdata = nullptr;
  if (!carrier) return;
  const bool periodic =
      msg->message_id == kOwnedPeriodicTask || msg->message_id == kSharedPeriodicTask;

  const std::shared_ptr<DispatchGuard> guard = shared_guard;
  std::lock_guard<std::mutex> lock(guard->mutex);
  if (guard->destroyed || guard->destroying) return;
  const int64_t started_ms = periodic ? routine->NowMs() : 0;
  const bool finished = carrier->task()->Run();
  // The task may have destroyed this routine thread: `routine` is gone then.
  if (guard->destroyed || guard->destroying || finished) return;
  if (periodic) {
    const int64_t elapsed_ms = routine->NowMs() - started_ms;
    carrier->delay_ms_ =
        elapsed_ms < carrier->period_ms_ ? static_cast<int>(carrier->period_ms_ - elapsed_ms) : 0;
  }
  routine->Post(msg->posted_from, static_cast<MessageId>(msg->message_id), carrier.release());
}

void RoutineThread::SetClockForTesting(std::function<int64_t()> clock) {
  clock_ = std::move(clock);
}

int64_t RoutineThread::NowMs() const {
  return clock_ ? clock_() : rtc::TimeMillis();
}

}  // namespace zuv::base
