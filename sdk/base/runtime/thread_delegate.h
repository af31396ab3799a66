// ThreadDelegate: a shared, lock-guarded handle on one message-loop thread.
// Code that may run while the thread is stopping, or after it is gone, posts,
// clears and asks through the delegate instead of the raw thread pointer:
// once the thread announces its destruction every post is dropped and its
// payload deleted, and while another thread stops the thread through the
// delegate, work on that thread gives up at once instead of waiting for a
// lock that is only released after the join.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/function_view.h"
#include "media_engine/rtc_base/critical_section.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"

namespace zuv::base {

class ThreadDelegate : public rtc::ThreadDestroyObserver,
                       public std::enable_shared_from_this<ThreadDelegate> {
 public:
  // Longest single wait of TryLock() before it tries the lock again.
  static constexpr int kWaitIntervalMs = 5;

  // A delegate registered with `thread` (weakly: the thread does not keep it
  // alive). A null thread, or one already being destroyed, gives an orphaned
  // delegate.
  static std::shared_ptr<ThreadDelegate> Create(rtc::MessageThread* thread);

  // Leaves the thread's delegate registry; never touches the thread itself.
  ~ThreadDelegate() override;

  ThreadDelegate(const ThreadDelegate&) = delete;
  ThreadDelegate& operator=(const ThreadDelegate&) = delete;

  // Takes the (recursive) lock, waiting for its release in steps of at most
  // kWaitIntervalMs; false, with the warning "try lock failed, thread is
  // stopping", when the lock is taken and Stop() has begun (Stop() also wakes
  // the waiters). Pair every true with Unlock().
  bool TryLock();
  void Unlock();

  // The payload is handed over in every case: queued on the thread, or
  // deleted here when the lock is refused or the thread is gone.
  void Post(const rtc::Location& posted_from,
            rtc::MessageHandler* phandler,
            uint32_t id = 0,
            rtc::MessageData* pdata = nullptr,
            bool time_sensitive = false);
  void PostDelayed(const rtc::Location& posted_from,
                   int delay_ms,
                   rtc::MessageHandler* phandler,
                   uint32_t id = 0,
                   rtc::MessageData* pdata = nullptr);

  // Removes `phandler`'s messages with `id` (rtc::MQID_ANY: all). With
  // `removed` they are appended there and their payloads become the caller's.
  void Clear(rtc::MessageHandler* phandler,
             uint32_t id = rtc::MQID_ANY,
             rtc::MessageList* removed = nullptr);

  // Quits and joins the thread, once; holds the lock for the whole join.
  void Stop();

  bool IsCurrent();
  // Pending messages of the thread (0 when orphaned or the lock is refused).
  size_t size();

  // Runs `functor` on the thread and returns once it has run (in place when
  // called on the thread). The lock is held only to pin the thread, not
  // during the call, so tasks on the thread may use this delegate meanwhile;
  // the thread's destruction waits for pinned calls to finish. False, without
  // running, when the lock is refused or the delegate is orphaned; the
  // functor also does not run when the thread is already quitting.
  bool Invoke(const rtc::Location& posted_from, rtc::FunctionView<void()> functor);

  // From the thread's destructor: orphans the delegate.
  void OnThreadDestroy(rtc::MessageThread* thread) override;

  bool stopping() const { return stopping_.load(std::memory_order_acquire) != 0; }
  // False once orphaned (or when the lock is refused while stopping).
  bool bound();

 private:
  explicit ThreadDelegate(rtc::MessageThread* thread);
  // One attempt of TryLock(): the lock, or a wait of at most one interval
  // for the next release (or for Stop()). False when the lock was not taken.
  bool TryLockOnce();
  // TryLock() that keeps waiting while stopping.
  void LockForDestroy();
  // Wakes every waiter of TryLock().
  void SignalRelease();

  std::atomic<int> stopping_{0};
  rtc::CriticalSection lock_;
  rtc::MessageThread* thread_;  // guarded by lock_
  const std::shared_ptr<rtc::ThreadDelegateRegistry> registry_;

  // Release signal of the lock: a count of releases that waiters watch, so
  // a release between a failed attempt and the wait is never missed.
  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  std::atomic<uint64_t> releases_{0};  // written under release_mutex_

  // Invoke() calls in flight; the thread's destruction waits for zero.
  std::mutex pin_mutex_;
  std::condition_variable pin_cv_;
  int pins_ = 0;  // guarded by pin_mutex_
};

}  // namespace zuv::base
