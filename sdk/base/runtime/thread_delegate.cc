#include "sdk/base/runtime/thread_delegate.h"

#include <chrono>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/platform_thread_types.h"

namespace zuv::base {

namespace {
constexpr int kSpinsBeforeWait = 20;
}  // namespace

std::shared_ptr<ThreadDelegate> ThreadDelegate::Create(rtc::MessageThread* thread) {
  std::shared_ptr<ThreadDelegate> delegate(new ThreadDelegate(thread));
  if (thread != nullptr && !delegate->registry_->Register(delegate)) {
    // The thread is already announcing its destruction.
    delegate->LockForDestroy();
    delegate->thread_ = nullptr;
    delegate->Unlock();
  }
  return delegate;
}

ThreadDelegate::ThreadDelegate(rtc::MessageThread* thread)
    : thread_(thread), registry_(thread ? thread->delegate_registry() : nullptr) {}

ThreadDelegate::~ThreadDelegate() {
  // The registry is shared with the thread and outlives both, so this is safe
  // whether the thread is alive, being destroyed, or gone.
  lock_.Enter();
  if (registry_) registry_->Unregister(weak_from_this());
  lock_.Leave();
}

bool ThreadDelegate::TryLockOnce() {
  const uint64_t seen = releases_.load(std::memory_order_acquire);
  if (lock_.TryEnter()) return true;
  // The lock is mostly held for one short forwarded call: a few yields
  // usually get it without sleeping.
  for (int i = 0; i < kSpinsBeforeWait && stopping_.load(std::memory_order_acquire) == 0; ++i) {
    std::this_thread::yield();
    if (lock_.TryEnter()) return true;
  }
  std::unique_lock<std::mutex> wait(release_mutex_);
  release_cv_.wait_for(wait, std::chrono::milliseconds(kWaitIntervalMs), [&] {
    return releases_.load(std::memory_order_relaxed) != seen ||
           stopping_.load(std::memory_order_acquire) != 0;
  });
  return false;
}

bool ThreadDelegate::TryLock() {
  while (true) {
    if (lock_.TryEnter()) return true;
    if (stopping_.load(std::memory_order_acquire) != 0) {
      VELA_LOG_T(WARNING) << "try lock failed, thread is stopping";
      return false;
    }
    if (TryLockOnce()) return true;
  }
}

void ThreadDelegate::LockForDestroy() {
  while (!TryLockOnce()) {
  }
}

void ThreadDelegate::Unlock() {
  lock_.Leave();
  SignalRelease();
}

void ThreadDelegate::SignalRelease() {
  {
    std::lock_guard<std::mutex> guard(release_mutex_);
    releases_.fetch_add(1, std::memory_order_release);
  }
  release_cv_.notify_all();
}

void ThreadDelegate::Post(const rtc::Location& posted_from,
                          rtc::MessageHandler* phandler,
                          uint32_t id,
                          rtc::MessageData* pdata,
                          bool time_sensitive) {
  if (!TryLock()) {
    delete pdata;
    return;
  }
  if (thread_ != nullptr)
    thread_->Post(posted_from, phandler, id, pdata, time_sensitive);
  else
    delete pdata;
  Unlock();
}

void ThreadDelegate::PostDelayed(const rtc::Location& posted_from,
                                 int delay_ms,
                                 rtc::MessageHandler* phandler,
                                 uint32_t id,
                                 rtc::MessageData* pdata) {
  if (!TryLock()) {
    delete pdata;
    return;
  }
  if (thread_ != nullptr)
    thread_->PostDelayed(posted_from, delay_ms, phandler, id, pdata);
  else
    delete pdata;
  Unlock();
}

void ThreadDelegate::Clear(rtc::MessageHandler* phandler, uint32_t id, rtc::MessageList* removed) {
  if (!TryLock()) return;
  if (thread_ != nullptr) thread_->Clear(phandler, id, removed);
  Unlock();
}

void ThreadDelegate::Stop() {
  if (stopping_.load(std::memory_order_acquire) != 0) return;
  if (!TryLock()) return;
  {
    std::lock_guard<std::mutex> guard(release_mutex_);
    stopping_.store(1, std::memory_order_release);
  }
  release_cv_.notify_all();
  // Work on the thread that reaches this delegate now gives up at once, so
  // the join below completes.
  if (thread_ != nullptr) thread_->Stop();
  Unlock();
}

bool ThreadDelegate::IsCurrent() {
  if (!TryLock()) return false;
  bool current = thread_ != nullptr && thread_->IsCurrent();
  Unlock();
  return current;
}

size_t ThreadDelegate::size() {
  if (!TryLock()) return 0;
  size_t count = thread_ != nullptr ? thread_->pending_count() : 0;
  Unlock();
  return count;
}

bool ThreadDelegate::bound() {
  if (!TryLock()) return false;
  bool has_thread = thread_ != nullptr;
  Unlock();
  return has_thread;
}

bool ThreadDelegate::Invoke(const rtc::Location& posted_from, rtc::FunctionView<void()> functor) {
  if (!TryLock()) return false;
  rtc::MessageThread* thread = thread_;
  if (thread != nullptr) {
    std::lock_guard<std::mutex> pin(pin_mutex_);
    ++pins_;
  }
  Unlock();
  if (thread == nullptr) return false;
  thread->Invoke<void>(posted_from, functor);
  {
    std::lock_guard<std::mutex> pin(pin_mutex_);
    if (--pins_ == 0) pin_cv_.notify_all();
  }
  return true;
}

void ThreadDelegate::OnThreadDestroy(rtc::MessageThread* thread) {
  VELA_LOG_T(INFO) << "thread[" << thread->name() << "], id[" << rtc::CurrentThreadId()
                   << "] is destroying";
  LockForDestroy();
  thread_ = nullptr;
  Unlock();
  // Synchronous calls that pinned the thread before it was orphaned finish
  // first; the thread's loop still runs at this point.
  std::unique_lock<std::mutex> pin(pin_mutex_);
  pin_cv_.wait(pin, [this] { return pins_ == 0; });
}

}  // namespace zuv::base
