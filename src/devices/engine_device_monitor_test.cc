/*
 * Tests how the device monitor stores a pushed value and relays it to an observer on the monitor's
 * thread. A test drives a minimal monitor from its own thread: an update stores its value at once,
 * except the system-call state, and posts a task that later calls the recording observer. Ordering
 * is made repeatable in two ways: a blocker holds the thread so that relays stay queued while the
 * monitor is detached or deleted, and Drain lets queued tasks finish before exact counts are
 * checked. The later tests cover the delayed system-call relay and Uninit called during an
 * observer call, from another thread and from inside the callback.
 */
#include "src/devices/engine_device_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using Clock = std::chrono::steady_clock;
using vela::testing::WaitUntil;

// The smallest platform monitor: answers with what the base stored.
class StoringMonitor : public DeviceMonitor {
 public:
  using DeviceMonitor::DeviceMonitor;
  // Runs while the object is still a StoringMonitor; by the time the base destructor starts, the
  // overrides below are gone. The deletion test relies on this call, because it frees the monitor
  // without Uninit.
  ~StoringMonitor() override { InvalidateTasks(); }
  DeviceHardwareInfo GetHardwareInfo() override { return StoredHardwareInfo(); }
  bool IsBackground() override { return StoredBackgroundState(); }
  int GetNetworkType() override { return StoredNetworkType(); }
};

// Records each observer call as a text, with whether it ran on `thread`.
class RecordingObserver : public DeviceMonitorObserver {
 public:
  explicit RecordingObserver(std::shared_ptr<ThreadWrapper> thread) : thread_(std::move(thread)) {}

  void OnHardwareInfoReady(const DeviceHardwareInfo& info) override {
    Add("hardware " + info.os_name + "/" + info.os_version + "/" + info.device_model_name + "/" + info.manufacturer +
        "/" + info.udid + "/" + info.app_name + "/" + info.pkg_name);
  }
  // Add has released mutex_ before the hook runs, so a hook may block or call back into the
  // monitor while the test still reads calls() and count().
  void OnNetworkTypeChanged(int network_type, bool is_init) override {
    Add("network " + std::to_string(network_type) + " " + (is_init ? "init" : "change"));
    if (on_network) on_network();
  }
  void OnBackgroundStateChanged(bool is_background) override {
    Add(std::string("background ") + (is_background ? "1" : "0"));
  }
  void OnSystemCallStateChange(int state) override { Add("system_call " + std::to_string(state)); }

  // Returns a copy taken under the lock, so a test can compare it while the thread goes on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() const { return calls().size(); }
  bool all_on_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_on_thread_;
  }
  Clock::time_point last_call_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_time_;
  }

  // Runs inside OnNetworkTypeChanged, after the call is recorded.
  std::function<void()> on_network;

 private:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    // Latches: one call off the thread, or a null thread_, leaves the flag false for good.
    all_on_thread_ = all_on_thread_ && thread_ && thread_->IsCurrent();
    last_time_ = Clock::now();
  }

  const std::shared_ptr<ThreadWrapper> thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool all_on_thread_ = true;
  Clock::time_point last_time_;
};

// Holds the thread in one task until released, so later tasks stay queued.
// The task shares its state, so it may still be waking when the blocker is
// gone.
class ThreadBlocker {
 public:
  // Returns once the blocking task is running, not merely queued, so whatever is posted next has
  // to wait behind it. The task's wait gives up the mutex, which lets the constructor take it and
  // see running.
  explicit ThreadBlocker(ThreadWrapper& thread) : state_(std::make_shared<State>()) {
    thread.PostClosure(RTC_FROM_HERE, [state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->running = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    });
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->running; });
  }
  // Signals the task but does not wait for it to end. Tests that need the queue empty afterwards
  // still call Drain.
  ~ThreadBlocker() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
    bool released = false;
  };
  const std::shared_ptr<State> state_;
};

class DeviceMonitorTest : public ::testing::Test {
 protected:
  // Waits until every task posted to the thread before this call has run.
  void Drain() {
    // Covers tasks that are already due; a delayed relay may still be pending, so tests sleep past
    // its delay before draining. A timeout is a fatal failure but returns from this helper alone,
    // and the calling test goes on.
    std::promise<void> done;
    thread_->PostClosure(RTC_FROM_HERE, [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  // Must stay declared before observer_, whose initializer copies this pointer.
  std::shared_ptr<ThreadWrapper> thread_ = std::make_shared<ThreadWrapper>("device-monitor-test");
  RecordingObserver observer_{thread_};
};

// The seven values all differ, "Linux" and "linux" by case alone, so two swapped fields would show
// in the recorded text.
DeviceHardwareInfo SampleInfo() { return {"Linux", "6.1.0", "linux", "unknown", "host-1", "app", "pkg"}; }

TEST_F(DeviceMonitorTest, EachUpdateIsStoredAndRelayedOnTheThread) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  StoringMonitor monitor;
  EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeUnknown);
  EXPECT_FALSE(monitor.IsBackground());
  EXPECT_EQ(monitor.GetHardwareInfo(), DeviceHardwareInfo());
  monitor.Init(thread_, &observer_);

  // One update with its expected call text, log line and getter check. Each case stores a value
  // unlike the one held before it (the network type goes from unknown to 3 to 2, background from
  // false to true), so a leftover value cannot pass stored().
  struct Case {
    const char* name;
    std::function<void()> update;
    std::string call;
    std::string log;
    std::function<bool()> stored;
  } cases[] = {
      {"network type", [&] { monitor.UpdateNetworkType(kNetworkTypeWifi, false); }, "network 3 change",
       "[DeviceMonitor] UpdateNetworkType network_type:3, is_init:0",
       [&] { return monitor.GetNetworkType() == kNetworkTypeWifi; }},
      {"initial network type", [&] { monitor.UpdateNetworkType(kNetworkTypeEthernet, true); }, "network 2 init",
       "[DeviceMonitor] UpdateNetworkType network_type:2, is_init:1",
       [&] { return monitor.GetNetworkType() == kNetworkTypeEthernet; }},
      {"background", [&] { monitor.UpdateBackgroundState(true); }, "background 1",
       "[DeviceMonitor] UpdateBackgroundState is_background: 1", [&] { return monitor.IsBackground(); }},
      {"hardware info", [&] { monitor.UpdateHardwareInfo(SampleInfo()); },
       "hardware Linux/6.1.0/linux/unknown/host-1/app/pkg",
       // The manufacturer is not part of the logged description.
       "[DeviceMonitor] UpdateHardwareInfo hw_info:os_name:Linux, os_version:6.1.0, device_model_name:linux, "
       "udid:host-1, app_name:app, pkg_name:pkg",
       [&] { return monitor.GetHardwareInfo() == SampleInfo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = observer_.count();
    c.update();
    EXPECT_TRUE(c.stored());  // stored before the relay runs
    // Seeing the first call is not enough: a duplicate could still be queued. Drain lets it run,
    // and the exact count then catches it.
    ASSERT_TRUE(WaitUntil([&] { return observer_.count() > before; }));
    Drain();
    ASSERT_EQ(observer_.count(), before + 1);  // exactly one call per update
    EXPECT_EQ(observer_.calls().back(), c.call);
    EXPECT_TRUE(sink.Contains(c.log));
  }
  EXPECT_TRUE(observer_.all_on_thread());
  monitor.Uninit();
}

TEST_F(DeviceMonitorTest, WithoutThreadValuesAreStoredAndNothingIsPosted) {
  StoringMonitor monitor;
  monitor.Init(nullptr, &observer_);
  monitor.UpdateNetworkType(kNetworkTypeEthernet, true);
  monitor.UpdateBackgroundState(true);
  monitor.UpdateHardwareInfo(SampleInfo());
  monitor.UpdateSystemCallState(1);
  EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeEthernet);
  EXPECT_TRUE(monitor.IsBackground());
  EXPECT_EQ(monitor.GetHardwareInfo(), SampleInfo());

  // Attached later, the monitor relays only what comes after: nothing of the
  // earlier updates was kept for it.
  monitor.Init(thread_, &observer_);
  monitor.UpdateNetworkType(kNetworkTypeWifi, false);
  ASSERT_TRUE(WaitUntil([&] { return observer_.count() > 0; }));
  Drain();
  EXPECT_EQ(observer_.calls(), std::vector<std::string>{"network 3 change"});
  monitor.Uninit();
}

TEST_F(DeviceMonitorTest, TasksQueuedBeforeUninitOrAnotherInitFindNoObserver) {
  // Uninit alone, and Uninit followed by a new Init with the same observer:
  // tasks of the earlier attachment stay silent either way.
  for (bool init_again : {false, true}) {
    SCOPED_TRACE(init_again ? "init again" : "uninit");
    // A fresh observer per round keeps the first round's calls out of the second. It is declared
    // before the monitor, so the monitor is destroyed first.
    RecordingObserver observer(thread_);
    StoringMonitor monitor(DeviceMonitorOptions{.system_call_relay_delay_ms = 20});
    monitor.Init(thread_, &observer);
    {
      ThreadBlocker blocker(*thread_);
      monitor.UpdateNetworkType(kNetworkTypeEthernet, true);
      monitor.UpdateHardwareInfo(SampleInfo());
      monitor.UpdateBackgroundState(true);
      monitor.UpdateSystemCallState(2);
      // The thread is held until the blocker's scope ends, so Uninit has to return without waiting
      // for the queued tasks; waiting for them here would deadlock.
      monitor.Uninit();
      // The observer pointer is the same as before, so comparing pointers could not tell an old
      // task from one of the new attachment.
      if (init_again) monitor.Init(thread_, &observer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the system-call delay
    Drain();
    EXPECT_TRUE(observer.calls().empty());
    // Detached, updates are still stored but not relayed.
    EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeEthernet);
    EXPECT_TRUE(monitor.IsBackground());
    if (init_again) {
      monitor.UpdateNetworkType(kNetworkTypeWifi, false);
      ASSERT_TRUE(WaitUntil([&] { return observer.count() > 0; }));
      EXPECT_EQ(observer.calls(), std::vector<std::string>{"network 3 change"});
      monitor.Uninit();
    } else {
      monitor.UpdateNetworkType(kNetworkTypeWifi, false);
      Drain();
      EXPECT_TRUE(observer.calls().empty());
      EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeWifi);
    }
  }
}

TEST_F(DeviceMonitorTest, DeletionWithRelaysQueuedRunsNothing) {
  // Held by pointer so that the test picks the moment of deletion. The 80 ms sleep below outlasts
  // the 30 ms delay, which gives the system-call task time to come due after the monitor is gone.
  auto monitor = std::make_unique<StoringMonitor>(DeviceMonitorOptions{.system_call_relay_delay_ms = 30});
  monitor->Init(thread_, &observer_);
  {
    ThreadBlocker blocker(*thread_);
    monitor->UpdateHardwareInfo(SampleInfo());
    monitor->UpdateNetworkType(kNetworkTypeEthernet, true);
    monitor->UpdateSystemCallState(1);
    // Deleted without Uninit while every relay is still queued: the tasks
    // must not touch the freed monitor (the address sanitizer build sees it).
    monitor.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  Drain();
  EXPECT_TRUE(observer_.calls().empty());
}

TEST_F(DeviceMonitorTest, SystemCallStateIsRelayedAfterTheDelayAndNotStored) {
  EXPECT_EQ(DeviceMonitorOptions().system_call_relay_delay_ms, 3000);
  constexpr int kDelayMs = 250;
  StoringMonitor monitor(DeviceMonitorOptions{.system_call_relay_delay_ms = kDelayMs});
  monitor.Init(thread_, &observer_);
  monitor.UpdateNetworkType(kNetworkTypeWifi, false);
  const Clock::time_point start = Clock::now();
  monitor.UpdateSystemCallState(1);
  monitor.UpdateBackgroundState(true);
  // The undelayed relays overtake it.
  ASSERT_TRUE(WaitUntil([&] { return observer_.count() == 3; }, 5000));
  // The observer takes the time on the thread as it records the call, so the polling of WaitUntil
  // adds nothing. The order check below confirms that the last call is the system-call one.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(observer_.last_call_time() - start);
  EXPECT_EQ(observer_.calls(), (std::vector<std::string>{"network 3 change", "background 1", "system_call 1"}));
  // The thread's delayed queue counts whole milliseconds.
  EXPECT_GE(elapsed.count(), kDelayMs - 2);
  // With a delay of 250 ms the accepted range is 248 to 1249 ms; the wide upper side allows for a
  // loaded machine.
  EXPECT_LT(elapsed.count(), kDelayMs + 1000);
  // Nothing of it is kept.
  EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeWifi);
  EXPECT_EQ(monitor.GetHardwareInfo(), DeviceHardwareInfo());
  monitor.Uninit();
}

TEST_F(DeviceMonitorTest, UninitWaitsForAnObserverCallInProgress) {
  StoringMonitor monitor;
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> leave_future = leave.get_future().share();
  std::atomic<bool> in_call{false};
  // Set before Init and the first update, because the thread reads the hook without a lock. The
  // hook may run just once, since a second set_value on entered would throw.
  observer_.on_network = [&] {
    in_call = true;
    entered.set_value();
    leave_future.wait();
    in_call = false;
  };
  monitor.Init(thread_, &observer_);
  monitor.UpdateNetworkType(kNetworkTypeEthernet, true);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The getters do not wait for the observer.
  EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeEthernet);

  std::atomic<bool> uninit_returned{false};
  // Starts true, so the final check passes only if the other thread really read false after
  // Uninit. A plain bool is enough because join() orders the write before the read.
  bool in_call_at_return = true;
  // Uninit needs its own thread: it blocks until the callback ends, and the callback ends only
  // after this test sets leave.
  std::thread uninit([&] {
    monitor.Uninit();
    in_call_at_return = in_call;
    uninit_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(uninit_returned);
  leave.set_value();
  uninit.join();
  EXPECT_FALSE(in_call_at_return);
}

TEST_F(DeviceMonitorTest, ObserverMayUninitAndReadFromItsCallback) {
  StoringMonitor monitor;
  std::atomic<int> seen_type{-1};
  std::atomic<bool> done{false};
  observer_.on_network = [&] {
    seen_type = monitor.GetNetworkType();
    monitor.Uninit();  // on the monitor's thread: must not wait for itself
    done = true;
  };
  monitor.Init(thread_, &observer_);
  monitor.UpdateNetworkType(kNetworkTypeWifi, true);
  monitor.UpdateBackgroundState(true);  // queued behind: finds no observer
  // Waits for done rather than for the call count, because the call is recorded before the hook
  // runs and the count would reach 1 before Uninit had returned.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  Drain();
  EXPECT_EQ(seen_type, kNetworkTypeWifi);
  EXPECT_EQ(observer_.calls(), std::vector<std::string>{"network 3 init"});
}

}  // namespace
}  // namespace vela::rtc
