// Test support of the conference object tests: the SDK runtime per test,
// waits for the SDK queues, a recording fake conference client, message
// tree builders and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/threading_test_util.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "sio_client/sio_message.h"

namespace zuv::conference::test {

using zuv::base::SdkThread;

// Runs the SDK runtime for one test.
class SdkRuntimeTest : public ::testing::Test {
 protected:
  // A fixture that overrides SetUp or TearDown has to call these as well, or its tests run without
  // the SDK runtime or leave it running for the next one.
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
};

using zuv::base::test::FlushAppQueue;
using zuv::base::test::FlushSdkThread;

// Posts a marker task and waits until it has run, relying on the queue to run its tasks in order.
// The ASSERT returns from this helper only: after a timeout the calling test carries on with a
// failure recorded.
inline void FlushProtectorQueue() {
  // Shared with the task because a timeout ends this function while the task may still run later;
  // a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  SdkThread::PostToConsistencyProtector(RTC_FROM_HERE, [done]() { done->set_value(); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Runs `f` on the SDK thread and returns its result to the caller. Capturing by reference relies
// on Invoke returning only after the task has run. A non-void result type must be
// default-constructible and assignable.
template <class F>
auto OnSdkThread(F f) {
  using R = decltype(f());
  // Decided at compile time, because a variable of type void in the other branch would not
  // compile.
  if constexpr (std::is_void_v<R>) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
  } else {
    R result{};
    SdkThread::Invoke(RTC_FROM_HERE, [&] { result = f(); });
    return result;
  }
}

// Thread-safe ordered record of what happened.
class EventLog {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so a test can compare it while other threads go on adding entries.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Callbacks that record "<name>:ok" or "<name>:fail <type> <message>" and
// whether they ran on the SDK thread.
struct CallbackProbe {
  // The log is borrowed and has to outlive every callback made from this probe.
  explicit CallbackProbe(EventLog* log, std::string name) : log(log), name(std::move(name)) {}
  SuccessCallback success() {
    // Copies the log pointer and the name instead of capturing the probe, so the callback stays
    // usable after the probe is gone.
    return [log = log, name = name]() {
      log->Add(name + ":ok" + (SdkThread::IsCurrent() ? " (sdk thread)" : ""));
    };
  }
  FailureCallback failure() {
    return [log = log, name = name](std::unique_ptr<Exception> e) {
      // The exception must not be null. For a probe named "mute", type 3003 and message "gone" on
      // the SDK thread give "mute:fail 3003 gone (sdk thread)".
      log->Add(name + ":fail " + std::to_string(static_cast<int32_t>(e->Type())) + " " +
               e->Message() + (SdkThread::IsCurrent() ? " (sdk thread)" : ""));
    };
  }
  EventLog* log;
  std::string name;
};

// A conference client that records every call ("op session args") and
// answers requests with success, or with the failure set for the operation.
class FakeObjectClient : public ConferenceObjectClient {
 public:
  // Arms one failure for the next call of `op`; arming again before that call replaces it. `op`
  // must match the name the operation passes to Answer, such as "Mute". Operations without
  // callbacks never look here, so a failure armed for them stays unused.
  void FailNext(const std::string& op, int32_t type, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[op] = {type, std::move(message)};
  }
  std::vector<std::string> calls() const { return log.entries(); }
  int sdk_thread_violations() const { return off_thread_.load(); }
  // Returns a copy so that the raising methods iterate without the mutex: an observer may then add
  // or remove itself inside its event without deadlock.
  std::vector<std::weak_ptr<ConferenceStreamObserver>> stream_observers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_observers_;
  }
  // Tells the live stream observers, as the client does, on the SDK thread.
  void RaiseMute(const std::string& stream_id, TrackKind kind, bool muted) {
    // Works on a snapshot of the observers. Locking each weak reference skips the dead ones and
    // keeps a live one alive for its call.
    OnSdkThread([&] {
      for (auto& o : stream_observers())
        if (auto s = o.lock()) s->OnStreamMuteOrUnmute(stream_id, kind, muted);
    });
  }
  void RaiseRemoved(const std::string& stream_id) {
    OnSdkThread([&] {
      for (auto& o : stream_observers())
        if (auto s = o.lock()) s->OnStreamRemoved(stream_id);
    });
  }

  void Mute(const std::string& session_id, TrackKind kind, SuccessCallback on_success,
            FailureCallback on_failure, const SignalingRequestOptions& options) override {
    // Kind and options.count go into the entry, options.values does not: audio with default
    // options on session "s" gives "Mute s 1 options:0".
    Record("Mute " + session_id + " " + std::to_string(static_cast<int>(kind)) + " options:" +
           std::to_string(options.count));
    Answer("Mute", on_success, on_failure);
  }
  void Unmute(const std::string& session_id, TrackKind kind, SuccessCallback on_success,
              FailureCallback on_failure, const SignalingRequestOptions& options) override {
    Record("Unmute " + session_id + " " + std::to_string(static_cast<int>(kind)) + " options:" +
           std::to_string(options.count));
    Answer("Unmute", on_success, on_failure);
  }
  void RePublish(const std::string& session_id, TrackKind kind, SuccessCallback on_success,
                 FailureCallback on_failure, const SignalingRequestOptions& options) override {
    // The options are left out of this entry, unlike those of Mute and Unmute.
    Record("RePublish " + session_id + " " + std::to_string(static_cast<int>(kind)));
    Answer("RePublish", on_success, on_failure);
  }
  void SetAudioStreamRole(const std::string& session_id, int32_t role, SuccessCallback on_success,
                          FailureCallback on_failure) override {
    Record("SetAudioStreamRole " + session_id + " " + std::to_string(role));
    Answer("SetAudioStreamRole", on_success, on_failure);
  }
  void UnPublish(const std::string& session_id, SuccessCallback on_success,
                 FailureCallback on_failure) override {
    // One callback of the two is enough for " callbacks"; " no-callbacks" means that both were
    // empty.
    Record("UnPublish " + session_id + (on_success || on_failure ? " callbacks" : " no-callbacks"));
    Answer("UnPublish", on_success, on_failure);
  }
  void UnSubscribe(const std::string& session_id, SuccessCallback on_success,
                   FailureCallback on_failure) override {
    Record("UnSubscribe " + session_id + (on_success || on_failure ? " callbacks" : " no-callbacks"));
    Answer("UnSubscribe", on_success, on_failure);
  }
  void UpdateSubscription(const std::string& session_id, const std::string& stream_id,
                          const SubscriptionUpdateOptions& options, SuccessCallback on_success,
                          FailureCallback on_failure) override {
    // Of the options only the size is recorded: 1280 by 720 ends the entry in "1280x720", and a
    // size that was not requested shows as "0x0".
    Record("UpdateSubscription " + session_id + " " + stream_id + " " +
           std::to_string(options.width) + "x" + std::to_string(options.height));
    Answer("UpdateSubscription", on_success, on_failure);
  }
  void SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) override {
    Record("SetSwitchNetworkSmartlyEnable " + session_id + " " + std::to_string(enable));
  }
  void SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) override {
    Record("SetNetowrkDualChannelEnable " + session_id + " " + std::to_string(enable));
  }
  int32_t SetStreamVolumeGain(const std::string& session_id, float gain) override {
    // The cast cuts off the fraction, so a gain of 1.9 is recorded as 1.
    Record("SetStreamVolumeGain " + session_id + " " + std::to_string(static_cast<int>(gain)));
    // Differs from the 8 of EnableStreamVadChangedNotifier, so a test can tell that the right
    // result came back.
    return 7;
  }
  int32_t EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) override {
    Record("EnableStreamVadChangedNotifier " + session_id + " " + std::to_string(enable));
    return 8;
  }
  void SetVideoRuntimeMaxBitrate(const std::string& session_id, const int32_t* bitrates,
                                 int32_t count) override {
    std::string values;
    // The values are copied into the entry during the call, as the array need not live longer. Two
    // values 300 and 500 give "count:2 300 500"; a count of zero reads nothing.
    for (int32_t i = 0; i < count; ++i) values += " " + std::to_string(bitrates[i]);
    Record("SetVideoRuntimeMaxBitrate " + session_id + " count:" + std::to_string(count) + values);
  }
  void SetVideoSuperResolutionConfig(const std::string& session_id,
                                     const VideoSuperResolutionConfig& config) override {
    Record("SetVideoSuperResolutionConfig " + session_id + " " +
           std::to_string(config.enable_video_super_resolution_) + " " + config.config_text_ + " " +
           std::to_string(config.isdegrade_));
  }
  void AddStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) override {
    // Recorded before the duplicate check, so calls() shows the repeated registrations that add no
    // entry to the list.
    Record("AddStreamObserver");
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& o : stream_observers_)
      if (SameLiveObject(o, observer)) return;
    stream_observers_.push_back(observer);
  }
  void RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) override {
    // Tells whether the caller's object was still alive: a weak reference passed while its object
    // is being destroyed has already expired.
    Record(std::string("RemoveStreamObserver") + (observer.expired() ? " expired" : " live"));
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(stream_observers_, [&](const std::weak_ptr<ConferenceStreamObserver>& o) {
      // An expired argument equals no entry, so expired entries are dropped on their own account;
      // otherwise the entry of a dying observer would stay.
      return o.expired() || SameLiveObject(o, observer);
    });
  }

  EventLog log;
  // When set, UnSubscribe may be called off the SDK thread (asynchronous mode).
  bool allow_any_thread_unsubscribe = false;

 private:
  // Calls off the SDK thread are counted, not failed on the spot; tests read the total through
  // sdk_thread_violations(). The exemption applies only to entries that begin with "UnSubscribe",
  // and only while allow_any_thread_unsubscribe is set.
  void Record(std::string call) {
    bool any_thread = allow_any_thread_unsubscribe && call.rfind("UnSubscribe", 0) == 0;
    if (!SdkThread::IsCurrent() && !any_thread) ++off_thread_;
    log.Add(std::move(call));
  }
  // Calls at most one callback, on the caller's thread and before the operation returns. An armed
  // failure is used up even when `on_failure` is empty, and `on_success` is not called in its
  // place.
  void Answer(const std::string& op, SuccessCallback& on_success, FailureCallback& on_failure) {
    std::pair<int32_t, std::string> failure;
    bool fail = false;
    {
      // Only the lookup is locked. The callback runs after the block, so it may call back into the
      // client or arm another failure without deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = failures_.find(op);
      if (it != failures_.end()) {
        failure = it->second;
        failures_.erase(it);
        fail = true;
      }
    }
    if (fail) {
      if (on_failure) on_failure(MakeException(failure.first, failure.second));
    } else if (on_success) {
      on_success();
    }
  }

  // Guards the armed failures and the observer list; the log has a lock of its own.
  std::mutex mutex_;
  std::map<std::string, std::pair<int32_t, std::string>> failures_;
  std::vector<std::weak_ptr<ConferenceStreamObserver>> stream_observers_;
  std::atomic<int> off_thread_{0};
};

// ---- Message trees -------------------------------------------------------------

inline sio::message::ptr Int(int64_t v) {
  return sio::int_message::create(v);
}
inline sio::message::ptr Str(const std::string& v) {
  return sio::string_message::create(v);
}
inline sio::message::ptr Bool(bool v) {
  return sio::bool_message::create(v);
}
inline sio::message::ptr Obj(std::initializer_list<std::pair<std::string, sio::message::ptr>> members) {
  sio::message::ptr object = sio::object_message::create();
  // A key given twice keeps its last value.
  for (const auto& [key, value] : members) object->get_map()[key] = value;
  return object;
}
inline sio::message::ptr Arr(std::vector<sio::message::ptr> elements) {
  sio::message::ptr array = sio::array_message::create();
  array->get_vector() = std::move(elements);
  return array;
}

// Compact JSON-like text of a tree, object members in key order.
inline std::string Text(const sio::message::ptr& m) {
  // A null pointer and, further down, a kind of message without a case of its own both read as
  // "null", so the text alone does not tell them apart.
  if (!m) return "null";
  switch (m->get_flag()) {
    case sio::message::flag_integer:
      return std::to_string(m->get_int());
    case sio::message::flag_string:
      // Quotes inside the string are not escaped, so the text is meant for comparison, not for
      // parsing.
      return "\"" + m->get_string() + "\"";
    case sio::message::flag_boolean:
      return m->get_bool() ? "true" : "false";
    case sio::message::flag_array: {
      std::string s = "[";
      for (size_t i = 0; i < m->get_vector().size(); ++i)
        s += (i ? "," : "") + Text(m->get_vector()[i]);
      return s + "]";
    }
    case sio::message::flag_object: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : m->get_map()) {
        // The comma goes before every member but the first: a = 1 and b = [true] give
        // {"a":1,"b":[true]}.
        s += (first ? "\"" : ",\"") + k + "\":" + Text(v);
        first = false;
      }
      return s + "}";
    }
    default:
      return "null";
  }
}

// Captures the engine log for one test.
class LogCapture {
 public:
  LogCapture() : scoped_(&sink_, vela::base::LogSeverity::kVerbose) {}
  bool Contains(const std::string& needle) const { return sink_.Contains(needle); }
  bool WaitFor(const std::string& needle, int timeout_ms) const {
    return sink_.WaitFor(needle, timeout_ms);
  }
  std::vector<std::string> Lines(const std::string& needle) const {
    return sink_.LinesContaining(needle);
  }

 private:
  // Declared before `scoped_`, which is given its address: members are destroyed in reverse order,
  // so the sink outlives its registration.
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

// Waits until `condition` holds (polling), at most `timeout_ms`.
template <class F>
bool WaitUntil(F condition, int timeout_ms = 5000) {
  // The steady clock keeps the limit unaffected by changes of the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0, and it is tested once more after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zuv::conference::test
