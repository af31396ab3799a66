// RoutineThread: delayed, repeated and periodic work on one message-loop
// thread, which it either creates and owns (constructor with a name) or wraps
// (constructor with a thread). One-shot closures go through the routine
// thread's own ThreadProxy; tasks (rtc::QueuedTask) are dispatched by the
// routine thread itself, which posts a task again for as long as its Run()
// returns false: after the same delay, or, for periodic tasks, one period
// after the start of the run that just ended (at once when the run overran).
//
// Threads: posting, IsCurrentThread(), Stop() and the clear operations may be
// called from any thread; tasks and closures run only on the thread. Clear2()
// blocks until the clear has run on the thread, so it must not be called
// while the thread waits for the caller.
//
// Message ids of the routine thread's own carriers: 0 owned task, 1 owned
// periodic task, 2 shared task, 3 shared periodic task; their handler is the
// routine thread's dispatcher (carrier_handler()), which every carrier holds.
// The proxy's closures carry id 0 with the proxy as handler, and hold it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/rtc_base/queued_task.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

class RoutineThread : public rtc::MessageHandler {
  class Dispatcher;

 public:
  enum MessageId : uint32_t {
    kOwnedTask = 0,
    kOwnedPeriodicTask = 1,
    kSharedTask = 2,
    kSharedPeriodicTask = 3,
  };

  // Payload of the routine thread's own messages: the task (owned or shared),
  // the delay it was posted with and, for periodic tasks, the period.
  class Carrier final : public rtc::MessageData {
   public:
    Carrier(std::unique_ptr<rtc::QueuedTask> task, int delay_ms, int period_ms);
    Carrier(std::shared_ptr<rtc::QueuedTask> task, int delay_ms, int period_ms);
    ~Carrier() override;

    rtc::QueuedTask* task() const { return owned_ ? owned_.get() : shared_.get(); }
    int delay_ms() const { return delay_ms_; }
    int period_ms() const { return period_ms_; }

   private:
    friend class RoutineThread;
    // Keeps the handler a dispatch of this carrier goes through.
    std::shared_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<rtc::QueuedTask> owned_;
    std::shared_ptr<rtc::QueuedTask> shared_;
    int delay_ms_;
    const int period_ms_;
  };

  // Creates, names and starts a thread of its own.
  RoutineThread(const rtc::Location& location, const std::string& name);
  // Wraps a started thread that somebody else owns; the routine thread
  // neither starts nor stops it.
  RoutineThread(const rtc::Location& location, rtc::MessageThread* thread);
  // Clears the pending work (destroyed unrun); an owned thread is then
  // stopped, joined and deleted. Destroyed on its own thread, the owned
  // thread only quits here, and a reaper joins and deletes it once the
  // current task has returned. From another thread, destruction waits for a
  // task or closure of this routine thread that is running at that moment;
  // one the thread has taken from its queue but not begun does not run.
  ~RoutineThread() override;

  RoutineThread(const RoutineThread&) = delete;
  RoutineThread& operator=(const RoutineThread&) = delete;

  // Runs `closure` once on the thread after `delay_ms`; a delay of 0 still
  // goes through the delayed queue, never runs inside the call.
  void PostTask(const rtc::Location& posted_from,
                absl::AnyInvocable<void()> closure,
                int delay_ms = 0);
  // Runs `task` after `delay_ms`, again after the same delay each time Run()
  // returns false; deletes it after a true.
  void PostDelayed(const rtc::Location& posted_from,
                   std::unique_ptr<rtc::QueuedTask> task,
                   int delay_ms);
  void PostDelayedTask(const rtc::Location& posted_from,
                       absl::AnyInvocable<bool()> closure,
                       int delay_ms);
  // Runs `task` after `delay_ms`, then, while Run() returns false, one
  // `period_ms` after the start of each run (at once after an overrun).
  void PostPeriodic(const rtc::Location& posted_from,
                    std::unique_ptr<rtc::QueuedTask> task,
                    int delay_ms,
                    int period_ms);
  // As PostDelayed()/PostPeriodic(); the queue holds a shared reference, so
  // the task lives on only while its poster keeps one.
  void PostDelayedShared(const rtc::Location& posted_from,
                         std::shared_ptr<rtc::QueuedTask> task,
                         int delay_ms);
  void PostPeriodicShared(const rtc::Location& posted_from,
                          std::shared_ptr<rtc::QueuedTask> task,
                          int delay_ms,
                          int period_ms);
  // Runs `closure` at the end of each delay of the list that another delay
  // follows, until it returns true: n delays give at most n - 1 runs, and
  // the last delay only closes the series. An empty list drops the closure.
  void PostTaskWithDelays(const rtc::Location& posted_from,
                          absl::AnyInvocable<bool()> closure,
                          std::vector<int> delays_ms);

  bool IsCurrentThread();
  // Stops the thread (through the proxy's delegate when it has one); later
  // posts are dropped. The object stays usable as a handle.
  void Stop();

  // Destroys every pending message of the routine thread and of its proxy
  // without running it; Clear2() when "use_thread_proxy_clear2" is on.
  void Clear();
  // The clear, run on the thread: in place when called there, otherwise
  // synchronously ("Clear2"), so no task of this routine thread is running
  // while it clears. Through a stopping delegate it clears nothing.
  void Clear2();
  // Moves this routine thread's messages with `id` (rtc::MQID_ANY: all), its
  // own and its proxy's, into `removed`; their payloads become the caller's.
  // Without a list the payloads are destroyed.
  void ClearMessages(uint32_t id, rtc::MessageList* removed);

  void OnMessage(rtc::Message* msg) override;

  // Replaces the millisecond clock that times periodic runs (default
  // rtc::TimeMillis). Call before posting periodic work.
  void SetClockForTesting(std::function<int64_t()> clock);
  // Waits until every thread handed to the reaper has been joined and
  // deleted; false after `timeout_ms`.
  static bool WaitForReaperForTesting(int timeout_ms);

  ThreadProxy* proxy() const { return proxy_.get(); }
  // The handler the carriers are posted with.
  const rtc::MessageHandler* carrier_handler() const;
  rtc::MessageThread* thread() const { return thread_; }
  bool owns_thread() const { return owns_thread_; }
  const std::string& creator() const { return creator_; }

 private:
  // Shared with the dispatch of every carrier. A destroyer on another thread
  // raises `destroying` (no more runs or re-posts) and then waits on the
  // mutex for a task in progress; `destroyed` tells a dispatch whose task
  // destroyed the routine thread not to touch it any more.
  struct DispatchGuard {
    std::mutex mutex;
    std::atomic<bool> destroying{false};
    bool destroyed = false;  // guarded by mutex, or written on the thread
  };
  class DelayListTask;

  RoutineThread(const rtc::Location& location, rtc::MessageThread* thread, bool owns_thread);
  // Runs a carrier's task under the guard's lock and posts it again when it
  // asks for another run.
  static void DispatchCarrier(const std::shared_ptr<DispatchGuard>& guard, RoutineThread* routine,
                              rtc::Message* msg);
  void Post(const rtc::Location& posted_from, MessageId id, Carrier* carrier);
  int64_t NowMs() const;
  static void Reap(std::unique_ptr<rtc::MessageThread> thread);

  const std::string creator_;
  const bool use_clear2_;
  const bool owns_thread_;
  rtc::MessageThread* const thread_;
  // Each closure posted through the proxy holds it, and each carrier the
  // dispatcher: a message the thread has taken from its queue is dispatched
  // through its handler after the destructor let go.
  std::shared_ptr<ThreadProxy> proxy_;
  const std::shared_ptr<DispatchGuard> guard_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::function<int64_t()> clock_;
};

}  // namespace zuv::base
