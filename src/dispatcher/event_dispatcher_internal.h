// Internals of EventDispatcher shared by its source files: the state that
// tasks refer to, the delivery task and the posting template.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

// Message ids: one per target listener, so that replacing a listener can
// discard exactly its own queued callbacks.
enum DispatchMessageId : uint32_t {
  kEventListenerMessage = 1,
  kVideoTrackListenerMessage = 2,
  kRtmListenerMessage = 3,
  kExtListenerMessage = 4,
  kRegistrationMessage = 5,
  kTaskMessage = 6,
};

// A listener pointer with the recursive lock that guards it and every
// delivery to it.
template <class Listener>
struct ListenerSlot {
  std::recursive_mutex lock;
  Listener* listener = nullptr;  // guarded by lock
};

// Everything a queued task may touch. It outlives the dispatcher thread:
// when a callback deletes its own dispatcher, the core is freed only after
// that thread has been joined.
class EventDispatcher::Core {
 public:
  Core(const void* owner, const zuv::base::ThreadProxySwitches& switches);

  // Stop steps; see EventDispatcher::Stop.
  void Stop();
  // On the dispatcher thread (false once the thread has been joined).
  bool IsDispatcherThread() const;
  // Queues `task` with `id` (caller holds an accepted InFlight).
  void Enqueue(const ::rtc::Location& from, uint32_t id, zuv::base::ThreadProxy::Runnable* task);
  // Drops the queued messages with `id` (caller holds an accepted InFlight or
  // runs on the dispatcher thread before Stop released the proxy).
  void Discard(uint32_t id);
  size_t PendingCount();

  template <class Listener>
  ListenerSlot<Listener>& slot();
  template <class Listener>
  static constexpr uint32_t message_id();

  // Stores `listener` in its slot; for the event listener a change may also
  // discard the event callbacks still queued.
  template <class Listener>
  void Apply(Listener* listener, bool discard_queued);

  // Posting operations in progress; Stop() waits for none before it takes
  // the thread down.
  class InFlight {
   public:
    explicit InFlight(Core& core) : core_(core) {
      // Once stopped, never counted: a steady stream of late calls cannot
      // keep Stop() waiting.
      if (core_.stopped_.load(std::memory_order_acquire)) return;
      core_.in_flight_.fetch_add(1, std::memory_order_seq_cst);
      counted_ = true;
      accepted_ = !core_.stopped_.load(std::memory_order_seq_cst);
    }
    ~InFlight() {
      if (counted_) core_.in_flight_.fetch_sub(1, std::memory_order_release);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    bool accepted() const { return accepted_; }

   private:
    Core& core_;
    bool counted_ = false;
    bool accepted_ = false;
  };

  const void* const owner;  // the dispatcher, for traces
  ListenerSlot<RtcEngineEventListenerExt> ext;
  ListenerSlot<RtcEngineEventListener> event;
  ListenerSlot<RtcEngineVideoTrackEventListener> track;
  ListenerSlot<RtmEventListener> rtm;

  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Takes the thread pair out (empty once released).
  void TakePair(std::shared_ptr<::rtc::MessageThread>* thread,
                std::shared_ptr<zuv::base::ThreadProxy>* proxy);

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<int> in_flight_{0};
  // Set once the thread has been joined and released.
  std::atomic<bool> released_{false};
  // Serialises the joins of concurrent Stop() calls from other threads.
  std::mutex stop_mutex_;
  std::shared_ptr<::rtc::MessageThread> thread_;      // guarded by stop_mutex_
  std::shared_ptr<zuv::base::ThreadProxy> proxy_;     // guarded by stop_mutex_
  // Fixed at construction: posting and on-thread work use these, so they
  // never read the shared pointers that Stop() releases.
  ::rtc::MessageThread* const thread_address_;
  zuv::base::ThreadProxy* const proxy_address_;
};

template <>
inline ListenerSlot<RtcEngineEventListener>& EventDispatcher::Core::slot<RtcEngineEventListener>() {
  return event;
}
template <>
inline ListenerSlot<RtcEngineVideoTrackEventListener>&
EventDispatcher::Core::slot<RtcEngineVideoTrackEventListener>() {
  return track;
}
template <>
inline ListenerSlot<RtmEventListener>& EventDispatcher::Core::slot<RtmEventListener>() {
  return rtm;
}
template <>
inline ListenerSlot<RtcEngineEventListenerExt>& EventDispatcher::Core::slot<RtcEngineEventListenerExt>() {
  return ext;
}

template <class Listener>
constexpr uint32_t EventDispatcher::Core::message_id() {
  if constexpr (std::is_same_v<Listener, RtcEngineEventListener>) return kEventListenerMessage;
  if constexpr (std::is_same_v<Listener, RtcEngineVideoTrackEventListener>) return kVideoTrackListenerMessage;
  if constexpr (std::is_same_v<Listener, RtmEventListener>) return kRtmListenerMessage;
  if constexpr (std::is_same_v<Listener, RtcEngineEventListenerExt>) return kExtListenerMessage;
}

template <class Listener>
void EventDispatcher::Core::Apply(Listener* listener, bool discard_queued) {
  ListenerSlot<Listener>& s = slot<Listener>();
  std::lock_guard<std::recursive_mutex> lock(s.lock);
  if (s.listener == listener) return;
  if (discard_queued) Discard(message_id<Listener>());
  s.listener = listener;
}

// One callback on its way to a listener. `Deliver` is called under the
// listener's lock with the listener and the dispatcher's address; only when
// a listener is registered, unless it takes the listener as a pointer (then
// it is called with null too).
template <class Listener, class Deliver>
class DeliveryTask final : public zuv::base::ThreadProxy::Runnable {
 public:
  DeliveryTask(EventDispatcher::Core* core, Deliver deliver)
      : core_(core), deliver_(std::move(deliver)) {}

  void Run() override {
    ListenerSlot<Listener>& s = core_->slot<Listener>();
    std::lock_guard<std::recursive_mutex> lock(s.lock);
    if constexpr (std::is_invocable_v<Deliver&, Listener*, const void*>) {
      deliver_(s.listener, core_->owner);
    } else {
      if (s.listener != nullptr) deliver_(*s.listener, core_->owner);
    }
  }

 private:
  EventDispatcher::Core* const core_;
  Deliver deliver_;
};

inline bool EventDispatcher::Refused() const { return core_->stopped(); }

template <class Listener, class Deliver>
void EventDispatcher::Post(const ::rtc::Location& from, Deliver&& deliver) {
  Core::InFlight guard(*core_);
  if (!guard.accepted()) return;
  using Task = DeliveryTask<Listener, std::decay_t<Deliver>>;
  core_->Enqueue(from, Core::message_id<Listener>(), new Task(core_.get(), std::forward<Deliver>(deliver)));
}

// Enumeration values as the traces print them.
template <class E>
constexpr int AsInt(E value) {
  return static_cast<int>(value);
}

}  // namespace vela::rtc
