// SdkThread: the process-wide execution context of the conference SDK. One
// message-loop thread "zuv-sdk-main" on which the SDK serialises its work,
// with a ThreadProxy and a RoutineThread bound to it for delayed, repeated,
// retried and backed-off work, and two task queues with threads of their own:
// "zuv-sdk-app-observer-queue" for calls into application observers and
// "zuv-sdk-consistency-protector" for the consistency protector.
//
// Init() and Uninit() take no lock: callers serialise them with each other
// and with every posting function, and call Uninit() only once nothing posts
// any more. Posting functions drop their work while the target is missing.
// Only Uninit() releases what Init() made: at process exit it all stays.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "api/function_view.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/rtc_base/queued_task.h"

namespace zuv::base {

class RoutineThread;
class ThreadProxy;

class SdkThread {
 public:
  using Closure = absl::AnyInvocable<void()>;
  using BoolClosure = absl::AnyInvocable<bool()>;

  // Time base of the delayed posts: the monotonic clock of the deadlines and
  // the mapping of a delay on that clock to a delay on "zuv-sdk-main". Tests
  // install a faster clock; the default is rtc::TimeMillis() one to one.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual int64_t NowMs() const = 0;
    virtual int ThreadDelayMs(int delay_ms) const = 0;
  };

  SdkThread() = delete;

  // Creates and starts everything; nothing when already running. Failure to
  // start "zuv-sdk-main" is fatal.
  static void Init();
  // Tears everything down; nothing when not running. Messages still pending
  // on the routine thread are logged ("delete message, posted from:") and
  // their payloads deleted on "zuv-sdk-main" before it stops.
  static void Uninit();

  // True on "zuv-sdk-main" (false while not running).
  static bool IsCurrent();
  // True on "zuv-sdk-app-observer-queue" (false while not running).
  static bool IsAppQueueCurrent();

  // Runs `closure` on "zuv-sdk-main"; dropped when not running or quitting.
  // With `log`, the run is logged with "SdkThread::Post from:" and the location.
  static void Post(const rtc::Location& posted_from, Closure closure, bool log = false);
  // Runs `closure` on "zuv-sdk-main" and returns after it ran (in place on
  // that thread). Returns without running when not running or quitting.
  static void Invoke(const rtc::Location& posted_from,
                     rtc::FunctionView<void()> closure,
                     bool log = false);

  // Once, after `delay_ms`.
  static void PostDelayed(const rtc::Location& posted_from, Closure closure, int delay_ms);
  // After `delay_ms`, and again after the same delay while it returns false.
  static void PostDelayedFunction(const rtc::Location& posted_from,
                                  BoolClosure closure,
                                  int delay_ms);
  // Like PostDelayedFunction for a task; deleted when not running.
  static void PostDelayedTask(const rtc::Location& posted_from,
                              std::unique_ptr<rtc::QueuedTask> task,
                              int delay_ms);
  // One attempt after each delay of the list, until an attempt returns true.
  static void PostWithRetryDelays(const rtc::Location& posted_from,
                                  BoolClosure function,
                                  std::vector<int> delays_ms);
  // Attempts after `delay_ms`, then after twice the previous delay capped at
  // `max_delay_ms`, until one returns true or Clock::NowMs() reaches
  // `deadline_ms`.
  static void PostWithBackoff(const rtc::Location& posted_from,
                              BoolClosure function,
                              int delay_ms,
                              int max_delay_ms,
                              int64_t deadline_ms);

  // Once, on "zuv-sdk-consistency-protector".
  static void PostToConsistencyProtector(const rtc::Location& posted_from, Closure closure);
  // Once, on "zuv-sdk-consistency-protector", after `delay_ms` (mapped
  // through Clock::ThreadDelayMs).
  static void PostToConsistencyProtector(const rtc::Location& posted_from,
                                         Closure closure,
                                         int delay_ms);
  // `function(args...)` on "zuv-sdk-app-observer-queue", logged with
  // "SdkThread::Post2App from:" and `caller`. Tasks run one at a time in
  // posting order.
  template <class F, class... Args>
  static void Post2App(std::string caller, F&& function, Args&&... args) {
    PostToAppQueue(std::move(caller),
                   [function = std::forward<F>(function),
                    values = std::make_tuple(std::forward<Args>(args)...)]() mutable {
                     std::apply(function, values);
                   });
  }

  // Monotonic milliseconds of the installed clock (the deadlines' clock).
  static int64_t NowMs();
  // Null to go back to the default clock. Not thread-safe against posts.
  static void SetClockForTesting(const Clock* clock);

  // While running: "zuv-sdk-main", its proxy and its routine thread.
  static rtc::MessageThread* thread();
  static ThreadProxy* proxy();
  static RoutineThread* routine_thread();
  // While running: "zuv-sdk-app-observer-queue" (a test that waits for its
  // work posts to it directly, without Post2App's log line).
  static rtc::NamedTaskQueue* app_queue();

 private:
  static void PostToAppQueue(std::string caller, Closure call);
};

}  // namespace zuv::base

// The SDK's thread check, written RTC_CHECK(sdk_thread::IsCurrent()) so that
// a failure reports "Check failed: sdk_thread::IsCurrent()".
namespace zuv::base::sdk_thread {
inline bool IsCurrent() {
  return SdkThread::IsCurrent();
}
}  // namespace zuv::base::sdk_thread

namespace zuv::conference {
namespace sdk_thread = ::zuv::base::sdk_thread;
}  // namespace zuv::conference
