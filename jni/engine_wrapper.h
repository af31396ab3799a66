// One Java engine on the native side: the engine it owns and the adapters
// that carry events, frames and messages back to Java. Java holds a handle,
// an id of the process-wide registry; every native looks its wrapper up and
// holds it for the whole call, so destroy never frees a wrapper in use.
#pragma once

#include <jni.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "include/vela/rtc_engine.h"
#include "jni/jni_runtime.h"

namespace vela::jni {

class EngineCallback;

// An adapter the engine may still call after a change took it out of its
// slot: the removal lands only once the engine's deliveries in progress
// finish, and a request made from a callback while another thread is inside
// that removal returns before it does. Such an adapter drops what it is
// given from the moment a change no longer wants it.
class Retirable {
 public:
  virtual ~Retirable() = default;
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  void set_retired(bool retired) { retired_.store(retired, std::memory_order_release); }

 private:
  std::atomic<bool> retired_{false};
};

// One kind of adapter of a wrapper: the one Java asked for last and the one
// the engine has. An adapter is freed only after the engine's registration
// of another has returned, so the engine never calls a freed one. No lock is
// held across the engine's calls. A call that waits for deliveries in
// progress (every removal; every registration of the event and messaging
// listeners, which waits for the callback thread) may be waiting for the
// very callback that asks for a change: such a request only records its
// wish, which the registering thread installs once its call returns. Other
// requests wait for the registering thread, which hands the slot over after
// the call it is in, and then make their change themselves, so a removal
// made inside a frame callback has taken effect when it returns. An adapter
// that is Retirable is retired as soon as a change no longer wants it, so it
// hears nothing more once that request returns, recorded wish or not.
template <typename T>
class AdapterSlot {
 public:
  // `install(p)` registers p with the engine (null: unregisters);
  // `registration_waits`: whether a registration waits for deliveries.
  template <typename Install>
  void Replace(std::shared_ptr<T> next, Install&& install, bool registration_waits) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (desired_ != next) SetRetired(desired_.get(), true);
    if (registered_ != next) SetRetired(registered_.get(), true);
    SetRetired(next.get(), false);
    desired_ = std::move(next);
    ++waiting_;
    changed_.wait(lock, [this] { return !busy_ || in_waiting_call_; });
    --waiting_;
    if (busy_) return;
    busy_ = true;
    while (desired_ != registered_) {
      if (registered_ != nullptr) {
        Call(lock, true, [&] { install(nullptr); });
      }
      // The wish may have changed while the engine waited.
      std::shared_ptr<T> target = desired_;
      if (target != nullptr) {
        Call(lock, registration_waits, [&] { install(target.get()); });
      }
      std::shared_ptr<T> old = std::exchange(registered_, std::move(target));
      lock.unlock();
      old.reset();  // deletes its global reference, outside the lock
      lock.lock();
      // A thread that waited meanwhile makes its change itself: it may be a
      // callback, whose change the engine applies before the callback
      // returns, while this thread's next call could come only after the
      // callback went on to the next position.
      if (waiting_ > 0) break;
    }
    busy_ = false;
    changed_.notify_all();
  }
  // Threads waiting for the registering one.
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  // After the engine dropped every adapter (teardown): frees them.
  void Clear() {
    std::shared_ptr<T> desired, registered;
    std::lock_guard<std::mutex> lock(mutex_);
    desired = std::move(desired_);
    registered = std::move(registered_);
  }

 private:
  static void SetRetired(T* adapter, bool retired) {
    if (auto* r = dynamic_cast<Retirable*>(adapter)) r->set_retired(retired);
  }

  template <typename F>
  void Call(std::unique_lock<std::mutex>& lock, bool waits, F&& call) {
    in_waiting_call_ = waits;
    if (waits) changed_.notify_all();
    lock.unlock();
    call();
    lock.lock();
    in_waiting_call_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<T> desired_;
  std::shared_ptr<T> registered_;
  bool busy_ = false;
  bool in_waiting_call_ = false;
  int waiting_ = 0;
};

class EngineWrapper {
 public:
  explicit EngineWrapper(const std::string& extras);
  // Unregisters every adapter, frees them and destroys the engine.
  ~EngineWrapper();
  EngineWrapper(const EngineWrapper&) = delete;
  EngineWrapper& operator=(const EngineWrapper&) = delete;

  // Null when the engine library refused another engine.
  vela::rtc::RtcEngine* engine() const { return engine_; }

  // Event listener of Java, or null to remove it.
  void SetCallback(JNIEnv* env, jobject listener);

  // Replace the adapter of a kind: the old one is unregistered from the
  // engine first, then the new one (null: none) is registered (without an
  // engine it is only stored). The wrapper's reference to the old adapter is
  // dropped afterwards; a callback of it still running keeps it alive until
  // it returns.
  void ReplaceEventListener(std::shared_ptr<vela::rtc::RtcEngineEventListener> next);
  void ReplaceVideoObserver(std::shared_ptr<vela::rtc::RtcEngineVideoFrameObserver> next);
  void ReplaceAudioObserver(std::shared_ptr<vela::rtc::RtcEngineAudioFrameObserver> next);
  void ReplaceRtmListener(std::shared_ptr<vela::rtc::RtmEventListener> next);

  static HandleRegistry<EngineWrapper>& Registry();
  // The wrapper of a handle, or null for 0, a forged or a destroyed handle.
  static std::shared_ptr<EngineWrapper> Find(jlong handle) { return handle == 0 ? nullptr : Registry().Find(handle); }

 private:
  AdapterSlot<vela::rtc::RtcEngineEventListener> event_;
  AdapterSlot<vela::rtc::RtcEngineVideoFrameObserver> video_;
  AdapterSlot<vela::rtc::RtcEngineAudioFrameObserver> audio_;
  AdapterSlot<vela::rtc::RtmEventListener> rtm_;
  vela::rtc::RtcEngine* engine_ = nullptr;
};

}  // namespace vela::jni
