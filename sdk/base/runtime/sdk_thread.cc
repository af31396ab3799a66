/*
 * Holds the SDK's threads and queues in process-wide pointers and routes posted work to them.
 * Immediate work goes through the proxy or a blocking invoke on the main thread; delayed, repeated
 * and retried work goes to the routine thread once the installed clock has mapped its delay. Retry
 * and backoff chains keep their state inside the closure: an attempt that fails posts its
 * successor and moves the function into it. A null pointer doubles as the "not running" state, so
 * work that comes before Init() or after Uninit() is dropped.
 */
#include "sdk/base/runtime/sdk_thread.h"

#include <algorithm>
#include <atomic>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

namespace {

class RealClock final : public SdkThread::Clock {
 public:
  int64_t NowMs() const override { return rtc::TimeMillis(); }
  int ThreadDelayMs(int delay_ms) const override { return delay_ms; }
};

const RealClock kRealClock;
// Atomic because posting threads and chained attempts on the SDK thread both read it. The release
// store pairs with the acquire loads, so a thread that sees a new pointer also sees the clock
// fully built. The clock is not owned here and must outlive its use.
std::atomic<const SdkThread::Clock*> g_clock{&kRealClock};

int ThreadDelay(int delay_ms) {
  return g_clock.load(std::memory_order_acquire)->ThreadDelayMs(delay_ms);
}

// The process-wide members, released by Uninit() only. A process may exit
// with them made (an application that never released its client, libX11's
// I/O error handler ending it): nothing stops the thread then, which goes on
// dispatching to the proxy and the routine thread and posting to the queues
// while the exit runs, so none of them is destroyed at exit.
rtc::MessageThread* sdk_thread_ = nullptr;
ThreadProxy* sdk_proxy_ = nullptr;
RoutineThread* routine_thread_ = nullptr;
rtc::NamedTaskQueue* app_observer_queue_ = nullptr;
rtc::NamedTaskQueue* consistency_queue_ = nullptr;

// Takes the pointer by reference to clear the variable itself; null is what the posting functions
// test for.
template <typename T>
void Release(T*& member) {
  delete member;
  member = nullptr;
}

bool Processing() {
  return sdk_thread_ != nullptr && !sdk_thread_->IsQuitting();
}

}  // namespace

void SdkThread::Init() {
  if (sdk_thread_ != nullptr) return;
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::CreateWithSocketServer();
  thread->SetName("zuv-sdk-main");
  thread->SetQueueStatsIntervalMs(10000);
  sdk_thread_ = thread.release();
  // The proxy and the routine thread are built on `sdk_thread_`, so it has to be set first. The
  // thread starts last, when all the members it may use exist.
  sdk_proxy_ = new ThreadProxy(rtc::Location("Init", "../../talk/zuv/sdk/base/sdk_thread.cc:33"), sdk_thread_);
  routine_thread_ =
      new RoutineThread(rtc::Location("Init", "../../talk/zuv/sdk/base/sdk_thread.cc:34"), sdk_thread_);
  app_observer_queue_ = new rtc::NamedTaskQueue("zuv-sdk-app-observer-queue", rtc::TaskQueue::Priority::NORMAL);
  consistency_queue_ = new rtc::NamedTaskQueue("zuv-sdk-consistency-protector", rtc::TaskQueue::Priority::NORMAL);
  RTC_CHECK(sdk_thread_->Start()) << "Failed to start zuv-sdk-main thread";
}

void SdkThread::Uninit() {
  if (sdk_thread_ == nullptr) return;
  // Released while the SDK thread, its proxy and the app queue still exist, so the end of this
  // queue does not depend on anything already torn down.
  Release(consistency_queue_);

  rtc::MessageList removed;
  // Given a list, ClearMessages hands the pending messages over. Their payloads own closures whose
  // captures are to die on the SDK thread, not on the caller's.
  routine_thread_->ClearMessages(rtc::MQID_ANY, &removed);
  sdk_thread_->Invoke<void>(
      rtc::Location("Uninit", "../../talk/zuv/sdk/base/sdk_thread.cc:48"), [&removed] {
        for (rtc::Message& msg : removed) {
          VELA_LOG(INFO) << "delete message, posted from:" << msg.posted_from.ToString();
          delete msg.pdata;
          // Nulled so that the second loop, which covers a closure that never ran, deletes nothing
          // twice.
          msg.pdata = nullptr;
        }
      });
  // A thread that was already quitting did not run the closure.
  for (rtc::Message& msg : removed) delete msg.pdata;

  // The loop dispatches to the proxy and the routine thread, so it stops before they are deleted.
  // The app queue is still there until then for SDK work that posts to observers, and the thread
  // object goes last because the others were built on it.
  sdk_thread_->Stop();
  Release(app_observer_queue_);
  Release(routine_thread_);
  Release(sdk_proxy_);
  Release(sdk_thread_);
}

bool SdkThread::IsCurrent() {
  return sdk_thread_ != nullptr && sdk_thread_->IsCurrent();
}

bool SdkThread::IsAppQueueCurrent() {
  return app_observer_queue_ != nullptr && app_observer_queue_->IsCurrent();
}

void SdkThread::Post(const rtc::Location& posted_from, Closure closure, bool log) {
  if (!sdk_proxy_ || !Processing()) return;
  // The location is copied into the runnable because the run outlives this call. The log line is
  // written at the run, not at the posting.
  sdk_proxy_->Post(posted_from, ThreadProxy::MakeRunnable(
                                    [posted_from, closure = std::move(closure), log]() mutable {
                                      if (log) {
                                        VELA_LOG(INFO)
                                            << "SdkThread::Post from:" << posted_from.ToString();
                                      }
                                      closure();
                                    }));
}

void SdkThread::Invoke(const rtc::Location& posted_from,
                       rtc::FunctionView<void()> closure,
                       bool log) {
  if (!Processing()) return;
  // Capturing by reference is enough: the call blocks until the lambda has run, which also keeps
  // the non-owning FunctionView valid.
  sdk_thread_->Invoke<void>(posted_from, [&posted_from, &closure, log] {
    if (log) VELA_LOG(INFO) << "SdkThread::Invoke from:" << posted_from.ToString();
    closure();
  });
}

void SdkThread::PostDelayed(const rtc::Location& posted_from, Closure closure, int delay_ms) {
  if (!routine_thread_) return;
  routine_thread_->PostTask(posted_from, std::move(closure), ThreadDelay(delay_ms));
}

void SdkThread::PostDelayedFunction(const rtc::Location& posted_from,
                                    BoolClosure closure,
                                    int delay_ms) {
  if (!routine_thread_) return;
  routine_thread_->PostDelayedTask(posted_from, std::move(closure), ThreadDelay(delay_ms));
}

void SdkThread::PostDelayedTask(const rtc::Location& posted_from,
                                std::unique_ptr<rtc::QueuedTask> task,
                                int delay_ms) {
  if (!routine_thread_) return;  // `task` is deleted on return
  routine_thread_->PostDelayed(posted_from, std::move(task), ThreadDelay(delay_ms));
}

void SdkThread::PostWithRetryDelays(const rtc::Location& posted_from,
                                    BoolClosure function,
                                    std::vector<int> delays_ms) {
  // The empty check also guards front() and begin() + 1 below.
  if (!routine_thread_ || delays_ms.empty()) return;
  int delay = delays_ms.front();
  // With {150, 300, 600} the first post waits 150 and carries {300, 600}. The last attempt carries
  // an empty list, which ends the chain whatever it returns.
  std::vector<int> rest(delays_ms.begin() + 1, delays_ms.end());
  routine_thread_->PostTask(
      posted_from,
      [posted_from, function = std::move(function), rest = std::move(rest)]() mutable {
        if (!function() && !rest.empty())
          PostWithRetryDelays(posted_from, std::move(function), std::move(rest));
      },
      ThreadDelay(delay));
}

void SdkThread::PostWithBackoff(const rtc::Location& posted_from,
                                BoolClosure function,
                                int delay_ms,
                                int max_delay_ms,
                                int64_t deadline_ms) {
  // Tested here and again when the post fires, since the deadline can pass during the wait. With a
  // delay of 100 and a deadline 250 away, the attempt at 100 runs, while the post due at 300 ends
  // without calling the function.
  if (!routine_thread_ || NowMs() >= deadline_ms) return;
  routine_thread_->PostTask(
      posted_from,
      [posted_from, function = std::move(function), delay_ms, max_delay_ms,
       deadline_ms]() mutable {
        if (NowMs() >= deadline_ms) return;
        if (function()) return;
        // Doubled in 64 bits, as twice a large int would overflow; the cap brings the result back
        // into int range. With a cap of 1000, 400 becomes 800 and 800 becomes 1000.
        int next = static_cast<int>(
            std::min<int64_t>(static_cast<int64_t>(delay_ms) * 2, max_delay_ms));
        PostWithBackoff(posted_from, std::move(function), next, max_delay_ms, deadline_ms);
      },
      ThreadDelay(std::min(delay_ms, max_delay_ms)));
}

void SdkThread::PostToConsistencyProtector(const rtc::Location& posted_from, Closure closure) {
  if (!consistency_queue_) return;
  consistency_queue_->PostTask(
      rtc::ToQueuedTask([posted_from, closure = std::move(closure)]() mutable { closure(); }));
}

void SdkThread::PostToConsistencyProtector(const rtc::Location& posted_from,
                                           Closure closure,
                                           int delay_ms) {
  if (!consistency_queue_) return;
  // A negative delay is raised to 0 before the cast; as uint32_t, -5 would turn into a wait of
  // 4294967291 ms.
  consistency_queue_->PostDelayedTask(
      rtc::ToQueuedTask([posted_from, closure = std::move(closure)]() mutable { closure(); }),
      static_cast<uint32_t>(std::max(0, ThreadDelay(delay_ms))));
}

void SdkThread::PostToAppQueue(std::string caller, Closure call) {
  if (!app_observer_queue_) return;
  app_observer_queue_->PostTask(
      rtc::ToQueuedTask([caller = std::move(caller), call = std::move(call)]() mutable {
        VELA_LOG(INFO) << "SdkThread::Post2App from:" << caller;
        call();
      }));
}

int64_t SdkThread::NowMs() {
  return g_clock.load(std::memory_order_acquire)->NowMs();
}

void SdkThread::SetClockForTesting(const Clock* clock) {
  // Null is replaced by the default clock, so readers can dereference the pointer without a check.
  g_clock.store(clock != nullptr ? clock : &kRealClock, std::memory_order_release);
}

rtc::MessageThread* SdkThread::thread() {
  return sdk_thread_;
}

ThreadProxy* SdkThread::proxy() {
  return sdk_proxy_;
}

RoutineThread* SdkThread::routine_thread() {
  return routine_thread_;
}

rtc::NamedTaskQueue* SdkThread::app_queue() {
  return app_observer_queue_;
}

}  // namespace zuv::base
