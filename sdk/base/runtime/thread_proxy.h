// ThreadProxy: the message handler through which the SDK runs its tasks on
// one message-loop thread. Every message addressed to a proxy carries a
// ThreadProxy::Runnable payload, which the proxy runs and deletes on that
// thread. Three SDK switches, read once at construction, decide whether the
// proxy goes through a ThreadDelegate, whether its destructor clears its
// pending tasks, and whether clearing all of them is done on the thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/time_cost.h"
#include "sdk/base/runtime/thread_delegate.h"

namespace zuv::base {

// The three proxy switches of the SDK configuration section.
struct ThreadProxySwitches {
  bool clear_message_in_dtor = false;  // "thread_proxy_clear_message_in_dtor"
  bool use_thread_delegate = false;    // "use_thread_delegate"
  bool use_clear2 = false;             // "use_thread_proxy_clear2"
};

// Current values from the process-wide configuration (all off by default).
ThreadProxySwitches ReadThreadProxySwitches();

class ThreadProxy : public rtc::MessageHandler {
 public:
  // Shape of every payload posted with a proxy as handler.
  class Runnable : public rtc::MessageData {
   public:
    virtual void Run() = 0;
  };

  // A callable over an item (which may be null).
  using Task = std::function<void(std::shared_ptr<TimeCostCollector>)>;

  // Payload built by PostTask(): runs the task with the item, marking the
  // trace's start and finish around it when one is attached.
  class TaskMessage : public Runnable {
   public:
    TaskMessage(Task task,
                std::shared_ptr<TimeCostCollector> item,
                std::shared_ptr<TimeCostItem> trace);
    void Run() override;

   private:
    Task task_;
    std::shared_ptr<TimeCostCollector> item_;
    std::shared_ptr<TimeCostItem> trace_;
  };

  // Payload over a closure without arguments.
  template <class Closure>
  class ClosureMessage final : public Runnable {
   public:
    explicit ClosureMessage(Closure&& closure) : closure_(std::forward<Closure>(closure)) {}
    void Run() override { closure_(); }

   private:
    std::decay_t<Closure> closure_;
  };

  template <class Closure>
  static Runnable* MakeRunnable(Closure&& closure) {
    return new ClosureMessage<Closure>(std::forward<Closure>(closure));
  }

  // Switches from the configuration.
  ThreadProxy(const rtc::Location& location, rtc::MessageThread* thread);
  // Explicit switches (for owners that decide themselves, and tests).
  ThreadProxy(const rtc::Location& location,
              rtc::MessageThread* thread,
              const ThreadProxySwitches& switches);
  ~ThreadProxy() override;

  ThreadProxy(const ThreadProxy&) = delete;
  ThreadProxy& operator=(const ThreadProxy&) = delete;

  // Queue `message` on the thread with this proxy as handler and id 0,
  // through the delegate when there is one. The payload is handed over.
  void Post(const rtc::Location& posted_from, Runnable* message);
  void PostDelayed(const rtc::Location& posted_from, Runnable* message, int delay_ms);
  void PostTask(const rtc::Location& posted_from,
                Task task,
                std::shared_ptr<TimeCostCollector> item = nullptr,
                std::shared_ptr<TimeCostItem> trace = nullptr);
  // Convenience: a closure as a Runnable, immediate when delay_ms <= 0.
  template <class Closure>
  void PostClosure(const rtc::Location& posted_from, Closure&& closure, int delay_ms = 0) {
    Runnable* message = MakeRunnable(std::forward<Closure>(closure));
    if (delay_ms > 0)
      PostDelayed(posted_from, message, delay_ms);
    else
      Post(posted_from, message);
  }

  // Runs and deletes the payload.
  void OnMessage(rtc::Message* msg) override;

  // Removes this proxy's messages with `id`; with `removed` they (and their
  // payloads) go to the caller.
  void Clear(uint32_t id = rtc::MQID_ANY, rtc::MessageList* removed = nullptr);
  // All of this proxy's messages; Clear2() when the synchronous clear is on.
  void ClearAll();
  // Removes all of this proxy's messages from the thread's own context: on
  // return none is queued and none is running (unless the thread is already
  // quitting or the delegate is stopping). Tasks on the thread may keep
  // posting through this proxy while the caller waits.
  void Clear2();
  void Stop();
  size_t size();
  bool IsCurrentThread();

  const std::shared_ptr<ThreadDelegate>& delegate() const { return delegate_; }
  rtc::MessageThread* thread() const { return thread_; }
  // "function@file:line" of the creating location.
  const std::string& creator() const { return creator_; }
  const ThreadProxySwitches& switches() const { return switches_; }

 private:
  const std::string creator_;
  rtc::MessageThread* const thread_;
  const ThreadProxySwitches switches_;
  std::shared_ptr<ThreadDelegate> delegate_;
};

// For an owner of a shared ThreadProxy that may be destroyed on another
// thread than the proxy's: Wrap() makes a task hold the proxy (a message the
// thread has already taken from its queue is dispatched through it after the
// owner let go) and run only while the guard is open; Close(), from the
// owner's destructor before it clears the proxy, closes the guard and waits
// for a wrapped task running at that moment (not when called from inside
// it). Any thread may call both.
class ProxyTaskGuard {
 public:
  template <class Task>
  auto Wrap(std::shared_ptr<ThreadProxy> proxy, Task task) const {
    return [state = state_, proxy = std::move(proxy), task = std::move(task)]() mutable {
      std::lock_guard<std::recursive_mutex> lock(state->mutex);
      if (state->alive.load()) task();
    };
  }
  void Close() {
    state_->alive.store(false);
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  }

 private:
  struct State {
    std::recursive_mutex mutex;  // held while a wrapped task runs
    // Cleared before Close() takes the lock: a task the thread took before
    // the owner's clear finds it closed and does not run.
    std::atomic<bool> alive{true};
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zuv::base
