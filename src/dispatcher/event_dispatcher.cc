#include "src/dispatcher/event_dispatcher.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher_internal.h"

namespace vela::rtc {

namespace {

// Wakes the caller of a synchronous registration.
class RegistrationWaiter {
 public:
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A synchronous registration queued behind the callbacks posted before it.
// Dropped unrun (the dispatcher is stopping), it still stores the listener
// and releases its caller.
template <class Listener>
class RegistrationTask final : public zuv::base::ThreadProxy::Runnable {
 public:
  RegistrationTask(EventDispatcher::Core* core, Listener* listener, bool discard_queued,
                   RegistrationWaiter* waiter)
      : core_(core), listener_(listener), discard_queued_(discard_queued), waiter_(waiter) {}
  ~RegistrationTask() override {
    if (waiter_ != nullptr) Finish(false);
  }

  void Run() override { Finish(discard_queued_); }

 private:
  void Finish(bool discard_queued) {
    core_->Apply(listener_, discard_queued);
    RegistrationWaiter* waiter = waiter_;
    waiter_ = nullptr;
    waiter->Done();  // the waiter may be gone right after this
  }

  EventDispatcher::Core* const core_;
  Listener* const listener_;
  const bool discard_queued_;
  RegistrationWaiter* waiter_;
};

template <class Listener>
void RegisterAndWait(EventDispatcher::Core& core, Listener* listener, bool discard_queued,
                     const ::rtc::Location& from) {
  RegistrationWaiter waiter;
  {
    EventDispatcher::Core::InFlight guard(core);
    if (!guard.accepted()) {
      // No thread left to run a task: store it directly.
      core.Apply(listener, false);
      return;
    }
    if (core.IsDispatcherThread()) {
      // From inside a callback: the task would queue behind that callback,
      // so waiting for it would never end. Everything queued is "behind".
      core.Apply(listener, discard_queued);
      return;
    }
    core.Enqueue(from, kRegistrationMessage,
                 new RegistrationTask<Listener>(&core, listener, discard_queued, &waiter));
  }
  waiter.Wait();
}

}  // namespace

EventDispatcher::Core::Core(const void* owner_address, const zuv::base::ThreadProxySwitches& switches)
    : owner(owner_address),
      thread_(StartNamedThread(EventDispatcher::kThreadName)),
      proxy_(std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("EventDispatcher"),
                                                      thread_.get(), switches)),
      thread_address_(thread_.get()),
      proxy_address_(proxy_.get()) {}

bool EventDispatcher::Core::IsDispatcherThread() const {
  return !released_.load(std::memory_order_acquire) && ::rtc::MessageThread::Current() == thread_address_;
}

void EventDispatcher::Core::Enqueue(const ::rtc::Location& from, uint32_t id,
                                    zuv::base::ThreadProxy::Runnable* task) {
  if (const std::shared_ptr<zuv::base::ThreadDelegate>& delegate = proxy_address_->delegate())
    delegate->Post(from, proxy_address_, id, task, false);
  else
    thread_address_->Post(from, proxy_address_, id, task);
}

void EventDispatcher::Core::Discard(uint32_t id) { proxy_address_->Clear(id, nullptr); }

size_t EventDispatcher::Core::PendingCount() {
  InFlight guard(*this);
  return guard.accepted() ? proxy_address_->size() : 0;
}

void EventDispatcher::Core::Stop() {
  stopped_.store(true, std::memory_order_seq_cst);
  // Posts that passed the stopped test before it was set still use the
  // thread and the proxy: let them finish first.
  while (in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (IsDispatcherThread()) {
    // Inside a callback: quit without joining; the thread and the proxy stay
    // alive (and are released later) because this thread is still running.
    thread_address_->Quit();
    proxy_address_->Clear(::rtc::MQID_ANY, nullptr);
  } else {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (thread_ || proxy_) {
      ReleaseThreadPair(std::move(thread_), std::move(proxy_));
      released_.store(true, std::memory_order_release);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(event.lock);
  event.listener = nullptr;
}

void EventDispatcher::Core::TakePair(std::shared_ptr<::rtc::MessageThread>* thread,
                                     std::shared_ptr<zuv::base::ThreadProxy>* proxy) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  *thread = std::move(thread_);
  *proxy = std::move(proxy_);
}

EventDispatcher::EventDispatcher() : EventDispatcher(zuv::base::ReadThreadProxySwitches()) {}

EventDispatcher::EventDispatcher(const zuv::base::ThreadProxySwitches& switches)
    : core_(std::make_unique<Core>(this, switches)) {}

EventDispatcher::~EventDispatcher() {
  Core* core = core_.release();
  core->Stop();
  if (!core->IsDispatcherThread()) {
    delete core;  // the thread has been joined
    return;
  }
  // A callback is deleting its own dispatcher: that callback still has to
  // return through the core (its listener lock), so the core goes only after
  // the thread has been joined, by a helper thread.
  std::shared_ptr<::rtc::MessageThread> thread;
  std::shared_ptr<zuv::base::ThreadProxy> proxy;
  core->TakePair(&thread, &proxy);
  ReleaseThreadPair(std::move(thread), std::move(proxy), [core] { delete core; });
}

void EventDispatcher::SetEventListener(RtcEngineEventListener* listener) {
  RegisterAndWait(*core_, listener, true, RTC_FROM_HERE_WITH_FUNCTION("SetEventListener"));
}

void EventDispatcher::SetVideoTrackEventListener(RtcEngineVideoTrackEventListener* listener) {
  RegisterAndWait(*core_, listener, false, RTC_FROM_HERE_WITH_FUNCTION("SetVideoTrackEventListener"));
}

void EventDispatcher::SetEventListenerExt(RtcEngineEventListenerExt* listener) {
  core_->Apply(listener, false);
}

void EventDispatcher::SetRtmEventListener(RtmEventListener* listener) { core_->Apply(listener, false); }

void EventDispatcher::Stop() { core_->Stop(); }

bool EventDispatcher::stopped() const { return core_->stopped(); }

bool EventDispatcher::IsDispatcherThread() const { return core_->IsDispatcherThread(); }

size_t EventDispatcher::PendingCount() const { return core_->PendingCount(); }

}  // namespace vela::rtc
