// The target of a sub-manager wrapper (audio device manager, camera manager,
// subtitle manager, audio mixing manager, messaging client): a pointer to the
// engine's object, guarded by the engine wrapper's recursive lock, which one
// engine wrapper and all its sub-manager wrappers share. The engine wrapper
// sets the target whenever the application fetches the object and clears it
// when the engine goes; a call without a target answers a fixed value.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vela::rtc {

template <typename T>
class WrappedTarget {
 public:
  explicit WrappedTarget(std::recursive_mutex* mutex) : mutex_(mutex) {}
  WrappedTarget(const WrappedTarget&) = delete;
  WrappedTarget& operator=(const WrappedTarget&) = delete;

  // `owner` keeps the target alive for calls made outside the lock (Unlocked).
  void Set(T* target, std::shared_ptr<void> owner = nullptr) {
    std::lock_guard<std::recursive_mutex> lock(*mutex_);
    target_ = target;
    owner_ = target ? std::move(owner) : nullptr;
  }

  T* Get() const {
    std::lock_guard<std::recursive_mutex> lock(*mutex_);
    return target_;
  }

  // Runs `call(target)` under the lock, or returns `fallback` without one.
  template <typename R, typename F>
  R Call(R fallback, F&& call) {
    std::lock_guard<std::recursive_mutex> lock(*mutex_);
    if (target_ == nullptr) return fallback;
    return call(*target_);
  }

  template <typename F>
  void CallVoid(F&& call) {
    std::lock_guard<std::recursive_mutex> lock(*mutex_);
    if (target_ != nullptr) call(*target_);
  }

  // Runs `call(target)` after releasing the lock, with the target's owner
  // held: for registrations that may wait for the callback thread, whose
  // callbacks take this lock.
  template <typename R, typename F>
  R Unlocked(R fallback, F&& call) {
    T* target;
    std::shared_ptr<void> owner;
    {
      std::lock_guard<std::recursive_mutex> lock(*mutex_);
      target = target_;
      owner = owner_;
    }
    if (target == nullptr) return fallback;
    return call(*target);
  }

  std::recursive_mutex* mutex() const { return mutex_; }

 private:
  std::recursive_mutex* const mutex_;
  T* target_ = nullptr;
  std::shared_ptr<void> owner_;
};

}  // namespace vela::rtc
