// Test helpers of the signalling channels: an SDK-thread fixture, a recording
// channel observer, a call log, join tokens and the scripted socket.io server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sdk/signal/sio_message_json.h"
#include "testing/common/call_recorder.h"

namespace zuv::conference::channel_test {

using zuv::base::SdkThread;

// Lines appended from any thread, waited for by the test.
class CallLog : public vela::testing::CallRecorder {
 public:
  // The base takes the count before the timeout, while here the timeout comes first. Both are
  // ints, so a mixed-up call still compiles: WaitFor("OnSync", 2, 1000) would wait 2 ms for 1000
  // lines.
  bool WaitFor(const std::string& prefix, int timeout_ms, int count = 1) const {
    return CallRecorder::WaitFor(prefix, count, timeout_ms);
  }
  // The first line that starts with `prefix`; empty when none.
  std::string First(const std::string& prefix) const {
    // The empty check has to come first, because front() on an empty vector is undefined.
    const std::vector<std::string> lines = With(prefix);
    return lines.empty() ? std::string() : lines.front();
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }
};

// Records every observer call as "Operation:arguments" (messages in the log
// rendering) and whether it ran on the SDK thread.
class RecordingObserver : public ConferenceSocketSignalingChannelObserver {
 public:
  // The log is borrowed and must outlive the observer. The tag goes directly before the operation
  // name with no separator, so tag "a." gives "a.OnSync:...".
  explicit RecordingObserver(CallLog* log, std::string tag = {}) : log_(log), tag_(std::move(tag)) {}
  void OnUserJoined(sio::message::ptr m) override { Add("OnUserJoined", m); }
  void OnUserLeft(sio::message::ptr m) override { Add("OnUserLeft", m); }
  void OnStreamAdded(sio::message::ptr m) override { Add("OnStreamAdded", m); }
  void OnStreamRemoved(sio::message::ptr m) override { Add("OnStreamRemoved", m); }
  void OnStreamUpdated(sio::message::ptr m) override { Add("OnStreamUpdated", m); }
  void OnSync(sio::message::ptr m) override { Add("OnSync", m); }
  void OnServerDisconnected(const std::string& reason) override { AddText("OnServerDisconnected", reason); }
  void OnCustomMessage(const std::string& from, const std::string& message, const std::string& to) override {
    AddText("OnCustomMessage", from + "|" + message + "|" + to);
  }
  void OnSignalingMessage(sio::message::ptr m) override { Add("OnSignalingMessage", m); }
  void OnStreamError(sio::message::ptr m) override { Add("OnStreamError", m); }
  void OnPropertiesUpdated(const std::string& target, sio::message::ptr m) override {
    // The target stands before the message, so a wait on the prefix "OnPropertiesUpdated:room|"
    // picks out one target.
    AddText("OnPropertiesUpdated", target + "|" + SioMessageToString(m));
  }
  void OnPropertiesRemoved(const std::string& target, sio::message::ptr m) override {
    AddText("OnPropertiesRemoved", target + "|" + SioMessageToString(m));
  }
  void OnServerFailover(sio::message::ptr m) override { Add("OnServerFailover", m); }
  void OnGroupChange(sio::message::ptr m) override { Add("OnGroupChange", m); }
  void OnGroupListChange(sio::message::ptr m) override { Add("OnGroupListChange", m); }
  void OnServerFailoverSummary(sio::message::ptr m) override { Add("OnServerFailoverSummary", m); }
  void OnSignalHeartbeatTimeout() override { AddText("OnSignalHeartbeatTimeout", ""); }
  void OnSignalHeartbeatAlive() override { AddText("OnSignalHeartbeatAlive", ""); }
  void OnServerDeletedChannel(const std::string& id) override { AddText("OnServerDeletedChannel", id); }
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) override {
    std::string s = reason;
    // Reason "r" with items "a" and "b" is logged as "r|a|b"; with no items the line holds the
    // reason alone.
    for (const auto& i : items) s += "|" + i;
    AddText("OnServerMigration", s);
  }
  void OnNetworkState(sio::message::ptr m) override { Add("OnNetworkState", m); }
  void OnSignalStateEvent(const std::string& state) override { AddText("OnSignalStateEvent", state); }

  // Runs once inside the next delivered call; set on the SDK thread.
  std::function<void()> during_next_call;

 private:
  void Add(const char* op, const sio::message::ptr& m) { AddText(op, m ? SioMessageToString(m) : "<empty>"); }
  void AddText(const char* op, const std::string& text) {
    if (during_next_call) {
      // The hook is moved out and the member cleared before it runs, so an observer call made from
      // inside the hook doesn't run it again, and the hook may set a new one for the following
      // call. Lines it logs come before the line of this call.
      auto f = std::move(during_next_call);
      during_next_call = nullptr;
      f();
    }
    // The thread mark goes at the end, so prefix waits match with or without it; a test that cares
    // about the thread must look at the whole line.
    log_->Add(tag_ + op + ":" + text + (SdkThread::IsCurrent() ? "" : " (off the SDK thread)"));
  }
  CallLog* log_;
  std::string tag_;
};

class SdkThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::Init();
    config_ = std::make_shared<vela::media::MvxConfig>();
  }
  void TearDown() override {
    // Tasks already queued run while the SDK thread and the fixture's members still exist; only
    // then is the thread shut down.
    Flush();
    SdkThread::Uninit();
  }
  // Runs f on the SDK thread and hands back its result. Everything is captured by reference, which
  // relies on Invoke returning only after the task has run. A non-void result type must be
  // default-constructible and assignable.
  template <class F>
  static auto OnSdk(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
    } else {
      R result{};
      SdkThread::Invoke(RTC_FROM_HERE, [&] { result = f(); });
      return result;
    }
  }
  // Posts a marker behind the tasks already queued and waits for it. Work which those tasks post
  // in turn lands after the marker and isn't covered. Call it from a thread other than the SDK
  // thread, since the marker can't run while that thread is waiting.
  static void Flush() {
    if (!SdkThread::thread()) return;
    std::promise<void> done;
    SdkThread::Post(RTC_FROM_HERE, [&done] { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(5));
  }
  static bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline catches a condition that came true during the final sleep;
    // with ms = 0 it may be the only check made. The condition runs on the calling thread.
    return condition();
  }

  // Created anew in SetUp, so it is still null in the constructor of a derived fixture.
  std::shared_ptr<vela::media::MvxConfig> config_;
};

// Callbacks that log "<name>.ok:<value>" or "<name>.fail:<code>:<message>".
inline AnswerCallback LogAnswer(CallLog* log, std::string name) {
  // The name is copied but the log is a plain pointer, so the log must live until the last
  // callback has run. A null message under the name "join" gives "join.ok:<empty>".
  return [log, name](sio::message::ptr m) {
    log->Add(name + ".ok:" + (m ? SioMessageToString(m) : "<empty>") + (SdkThread::IsCurrent() ? "" : " (off)"));
  };
}
inline SuccessCallback LogSuccess(CallLog* log, std::string name) {
  return [log, name] { log->Add(name + ".ok:" + (SdkThread::IsCurrent() ? "" : " (off)")); };
}
inline SessionCallback LogSession(CallLog* log, std::string name) {
  // Adds no thread mark, unlike the other callbacks here.
  return [log, name](const std::string& id) { log->Add(name + ".ok:" + id); };
}
inline FailureCallback LogFailure(CallLog* log, std::string name) {
  return [log, name](ExceptionPtr e) {
    // Type 5 with message "x" under the name "join" gives "join.fail:5:x", so a test can wait for
    // the prefix "join.fail:5:".
    log->Add(name + ".fail:" + (e ? std::to_string(static_cast<int32_t>(e->Type())) + ":" + e->Message() : "<null>") +
             (SdkThread::IsCurrent() ? "" : " (off)"));
  };
}

}  // namespace zuv::conference::channel_test
