/*
 * Exercises the SDK thread through its public functions, on real threads. Most tests share a
 * fixture that starts everything before the body and tears it down afterwards; the lifecycle tests
 * do this themselves because they need the state before and after a run. Two fake clocks shorten
 * the real waits and record the delays requested, which lets the retry and backoff tests compare
 * exact sequences. Helper objects note when, where and how often closures ran or died, and they
 * are guarded by mutexes or atomics since the SDK's threads write them while the test thread
 * reads.
 */
#include "sdk/base/runtime/sdk_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "sdk/base/runtime/threading_test_util.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::test::WaitUntil;

using test::kLongWait;

std::string CurrentThreadName() {
  // Roomy enough for a Linux thread name, which has at most 15 characters and a terminator.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Runs `factor` times faster than real time and records every delay the SDK
// thread asks it to map.
class ScaledClock : public SdkThread::Clock {
 public:
  explicit ScaledClock(int factor) : factor_(factor), start_ms_(rtc::TimeMillis()) {}
  // With a factor of 20, 50 real milliseconds after construction read as 1000 SDK milliseconds.
  int64_t NowMs() const override { return start_ms_ + (rtc::TimeMillis() - start_ms_) * factor_; }
  int ThreadDelayMs(int delay_ms) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.push_back(delay_ms);
    // Rounds up so that the thread does not wait too short: at factor 20 a delay of 150 becomes 8
    // real milliseconds, worth 160 on this clock, where 7 would give only 140.
    return (delay_ms + factor_ - 1) / factor_;
  }
  std::vector<int> requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }
  int factor() const { return factor_; }

 private:
  const int factor_;
  const int64_t start_ms_;
  // Mutable because the Clock interface is const, yet each mapped delay is recorded. The test
  // thread and the SDK thread both get here.
  mutable std::mutex mutex_;
  mutable std::vector<int> requested_;
};

// SDK time that moves on by each delay when it is requested, so the SDK times
// of the attempts follow the requested delays exactly however late a loaded
// machine runs the thread; the thread itself waits delay / factor real
// milliseconds. Records every delay the SDK asks for.
class SteppedClock : public SdkThread::Clock {
 public:
  explicit SteppedClock(int factor) : factor_(factor) {}
  int64_t NowMs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ms_;
  }
  int ThreadDelayMs(int delay_ms) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.push_back(delay_ms);
    // Time advances at the request, before the thread has waited. An attempt that runs after a
    // request of 200 therefore reads a time exactly 200 later, even if it ran late.
    now_ms_ += delay_ms;
    return RealDelayMs(delay_ms);
  }
  // Kept apart from ThreadDelayMs so that a test can work out the real wait without recording a
  // request or moving the time.
  int RealDelayMs(int delay_ms) const { return (delay_ms + factor_ - 1) / factor_; }
  std::vector<int> requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

 private:
  const int factor_;
  mutable std::mutex mutex_;
  // The starting value does not matter to the tests, which compare differences only.
  mutable int64_t now_ms_ = 1000000;
  mutable std::vector<int> requested_;
};

// Times (on the SDK clock) at which an attempt function ran.
class Attempts {
 public:
  // An attempt function that answers `results` in turn (false once exhausted).
  SdkThread::BoolClosure Function(std::vector<bool> results = {}) {
    // Captures `this`, so the Attempts object has to outlive every post that carries the function.
    return [this, results = std::move(results)] {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(SdkThread::NowMs());
      real_times_.push_back(rtc::TimeMillis());
      // Stays false once a single attempt has run on another thread.
      on_sdk_thread_ = on_sdk_thread_ && SdkThread::IsCurrent();
      // The time was pushed above, so this is the zero-based number of the current attempt. With
      // {false, true} the third attempt has index 2, past the end, and answers false.
      size_t i = times_.size() - 1;
      return i < results.size() && results[i];
    };
  }
  std::vector<int64_t> times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  std::vector<int64_t> real_times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return real_times_;
  }
  bool on_sdk_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_sdk_thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int64_t> times_;
  std::vector<int64_t> real_times_;
  bool on_sdk_thread_ = true;
};

// Returns once everything due on the SDK thread's routine thread within
// `real_ms` has run (posted around the SDK clock, so nothing is recorded).
void WaitForSdkThread(int real_ms) {
  // Posts to the routine thread directly with a real delay, so neither fake clock maps it.
  // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
  rtc::Event done;
  SdkThread::routine_thread()->PostTask(RTC_FROM_HERE, [&done] { done.Set(); }, real_ms);
  ASSERT_TRUE(done.Wait(kLongWait));
}

class SdkThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override {
    // Uninit comes before the clock is put back, so the SDK thread has stopped by the time the
    // clock changes.
    SdkThread::Uninit();
    SdkThread::SetClockForTesting(nullptr);
  }
};

TEST(SdkThreadLifecycleTest, IsCurrentFollowsInitInvokeAndUninit) {
  EXPECT_FALSE(SdkThread::IsCurrent());
  EXPECT_EQ(SdkThread::thread(), nullptr);
  bool ran = false;
  // Before Init() there is no thread to block on: Invoke returns at once and leaves the closure
  // unrun.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { ran = true; });
  EXPECT_FALSE(ran);

  SdkThread::Init();
  EXPECT_FALSE(SdkThread::IsCurrent());
  bool inside = false;
  // A plain bool will do, because Invoke returns only after the closure has run on the other
  // thread.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { inside = SdkThread::IsCurrent(); });
  EXPECT_TRUE(inside);
  EXPECT_EQ(SdkThread::thread()->name(), "zuv-sdk-main");
  SdkThread::Uninit();
  EXPECT_FALSE(SdkThread::IsCurrent());
  EXPECT_EQ(SdkThread::thread(), nullptr);
  EXPECT_EQ(SdkThread::proxy(), nullptr);
  EXPECT_EQ(SdkThread::routine_thread(), nullptr);
  SdkThread::Uninit();  // idempotent
}

// A process may exit with the SDK thread made and busy (a client never
// released): the exit does not destroy the proxy or the routine thread the
// thread dispatches to. Here a poster keeps both busy until the process has
// ended; under ThreadSanitizer or AddressSanitizer a proxy destroyed by the
// exit under a dispatch is a report, and the status not 0.
TEST(SdkThreadLifecycleTest, ExitWhileTheThreadDispatchesIsClean) {
  // The "threadsafe" style starts the test binary afresh for the child, so the child does not
  // depend on a fork taken from a process with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SdkThread::Init();
        auto* ran = new std::atomic<int>(0);
        std::thread([ran] {
          // The poster never ends and is detached, so it is still posting while std::exit runs.
          // That is why its counter is on the heap and never freed. The exit waits for 1000 runs,
          // by which time dispatching is well under way.
          for (;;) {
            // Post goes through the proxy and the zero-delay PostDelayed through the routine
            // thread, so both are in use during the exit.
            SdkThread::Post(RTC_FROM_HERE, [ran] { ran->fetch_add(1); });
            SdkThread::PostDelayed(RTC_FROM_HERE, [ran] { ran->fetch_add(1); }, 0);
            std::this_thread::yield();
          }
        }).detach();
        while (ran->load() < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SdkThreadTest, SecondInitLeavesEverythingUntouched) {
  rtc::MessageThread* thread = SdkThread::thread();
  ThreadProxy* proxy = SdkThread::proxy();
  RoutineThread* routine = SdkThread::routine_thread();
  ASSERT_NE(thread, nullptr);
  // A second set of objects would show as changed pointers; the Invoke further down shows that the
  // first thread still runs its loop.
  SdkThread::Init();
  EXPECT_EQ(SdkThread::thread(), thread);
  EXPECT_EQ(SdkThread::proxy(), proxy);
  EXPECT_EQ(SdkThread::routine_thread(), routine);
  bool ran = false;
  SdkThread::Invoke(RTC_FROM_HERE, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(SdkThreadTest, PostAndInvokeRunOnTheSdkThreadAndLogWhenAsked) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  rtc::Event done;
  rtc::Location posted("PostIt", "caller.cc:11");
  rtc::Location invoked("InvokeIt", "caller.cc:12");
  SdkThread::Post(
      posted,
      [&] {
        EXPECT_TRUE(SdkThread::IsCurrent());
        note("post");
        // On the SDK thread itself Invoke runs in place, before returning.
        SdkThread::Invoke(invoked, [&] { note("nested invoke"); }, /*log=*/true);
        // Can come only after "nested invoke". Had the inner Invoke been queued behind the running
        // closure, the order would differ or the thread would wait for itself.
        note("after invoke");
        done.Set();
      },
      /*log=*/true);
  ASSERT_TRUE(done.Wait(kLongWait));
  EXPECT_EQ(order, (std::vector<std::string>{"post", "nested invoke", "after invoke"}));
  EXPECT_EQ(sink.LinesContaining("SdkThread::Post from:PostIt@caller.cc:11").size(), 1u);
  EXPECT_EQ(sink.LinesContaining("SdkThread::Invoke from:InvokeIt@caller.cc:12").size(), 1u);

  // Clears the line of the logged Invoke above, which would otherwise match the check below.
  sink.Reset();
  SdkThread::Invoke(RTC_FROM_HERE, [&] { note("quiet"); });
  EXPECT_FALSE(sink.Contains("SdkThread::Invoke from:"));
}

TEST_F(SdkThreadTest, DelayedFunctionsRepeatUntilTrueAndTasksAreDeleted) {
  std::atomic<int> runs{0};
  // Returns false on runs 1 and 2 and true on run 3, which ends the repetition.
  SdkThread::PostDelayedFunction(RTC_FROM_HERE, [&] { return ++runs == 3; }, 5);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 3; }));
  // Waits six times the 5 ms period, long enough for an unwanted fourth run to show.
  WaitForSdkThread(30);
  EXPECT_EQ(runs, 3);

  struct Task : rtc::QueuedTask {
    Task(std::atomic<int>* runs, std::atomic<int>* deleted) : runs(runs), deleted(deleted) {}
    ~Task() override { ++*deleted; }
    bool Run() override { return ++*runs == 2; }
    std::atomic<int>* runs;
    std::atomic<int>* deleted;
  };
  std::atomic<int> task_runs{0}, deleted{0};
  SdkThread::PostDelayedTask(RTC_FROM_HERE, std::make_unique<Task>(&task_runs, &deleted), 5);
  // Waits for the deletion rather than the second run, because the task is deleted only after
  // Run() has returned true.
  ASSERT_TRUE(WaitUntil([&] { return deleted.load() == 1; }));
  EXPECT_EQ(task_runs, 2);

  SdkThread::Uninit();
  SdkThread::PostDelayedTask(RTC_FROM_HERE, std::make_unique<Task>(&task_runs, &deleted), 5);
  // Needs no wait: the refused task dies inside the call, taking the count from 1 to 2, while the
  // run count stays at 2.
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(task_runs, 2);
}

// Marks on destruction whether it died on "zuv-sdk-main".
struct DeathMark {
  DeathMark(std::atomic<int>* on_sdk, std::atomic<int>* elsewhere)
      : on_sdk(on_sdk), elsewhere(elsewhere) {}
  // Clears the source so that a closure moved from hand to hand counts once, at its final
  // destruction. Declaring this constructor also removes the implicit copy, so a mark cannot be
  // duplicated.
  DeathMark(DeathMark&& other) noexcept : on_sdk(other.on_sdk), elsewhere(other.elsewhere) {
    other.on_sdk = nullptr;
  }
  ~DeathMark() {
    if (on_sdk == nullptr) return;
    ++*(SdkThread::IsCurrent() ? on_sdk : elsewhere);
  }
  std::atomic<int>* on_sdk;
  std::atomic<int>* elsewhere;
};

TEST_F(SdkThreadTest, UninitLogsAndDeletesPendingMessagesOnTheSdkThread) {
  std::atomic<int> on_sdk{0}, elsewhere{0}, ran{0};
  const rtc::Location locations[] = {
      rtc::Location("PendingA", "pending.cc:1"), rtc::Location("PendingB", "pending.cc:2"),
      rtc::Location("PendingC", "pending.cc:3")};
  // Delays of 10 and 20 seconds keep all three posts pending until Uninit() collects them.
  SdkThread::PostDelayed(
      locations[0], [mark = DeathMark(&on_sdk, &elsewhere), &ran] { ++ran; }, 10000);
  SdkThread::PostDelayedFunction(
      locations[1], [mark = DeathMark(&on_sdk, &elsewhere), &ran] { return ++ran > 0; }, 10000);
  SdkThread::PostDelayed(
      locations[2], [mark = DeathMark(&on_sdk, &elsewhere), &ran] { ++ran; }, 20000);

  CapturingLogSink sink;
  {
    ScopedLogSink scoped(&sink, LogSeverity::kInfo);
    // Runs inside the sink's scope, as the lines to check are written during the teardown.
    SdkThread::Uninit();
  }
  std::vector<std::string> lines = sink.LinesContaining("delete message, posted from:");
  ASSERT_EQ(lines.size(), 3u);
  // The routine thread's own messages first, then its proxy's.
  EXPECT_NE(lines[0].find("posted from:PendingB@pending.cc:2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("posted from:PendingA@pending.cc:1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("posted from:PendingC@pending.cc:3"), std::string::npos) << lines[2];
  // All three closures died in the block that Uninit() invokes on the SDK thread, before that
  // thread stopped.
  EXPECT_EQ(on_sdk, 3);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(ran, 0);
}

TEST_F(SdkThreadTest, WorkIsDroppedOnceUninitialised) {
  SdkThread::Uninit();
  std::atomic<int> on_sdk{0}, elsewhere{0}, ran{0};
  // The four marked closures cover Post, PostDelayed, the consistency protector and Post2App. With
  // no thread left, IsCurrent() is false, so each of them counts as `elsewhere`. The retry and
  // backoff functions carry no mark and are checked through `ran` alone.
  SdkThread::Post(RTC_FROM_HERE, [mark = DeathMark(&on_sdk, &elsewhere), &ran] { ++ran; });
  SdkThread::PostDelayed(RTC_FROM_HERE, [mark = DeathMark(&on_sdk, &elsewhere), &ran] { ++ran; },
                         1);
  SdkThread::PostToConsistencyProtector(RTC_FROM_HERE,
                                        [mark = DeathMark(&on_sdk, &elsewhere), &ran] { ++ran; });
  SdkThread::Post2App("dropped", [mark = DeathMark(&on_sdk, &elsewhere), &ran] { ++ran; });
  SdkThread::PostWithRetryDelays(RTC_FROM_HERE, [&ran] { return ++ran > 0; }, {1});
  SdkThread::PostWithBackoff(RTC_FROM_HERE, [&ran] { return ++ran > 0; }, 1, 1,
                             SdkThread::NowMs() + 1000);
  EXPECT_EQ(elsewhere, 4);  // every closure was destroyed right away
  EXPECT_EQ(ran, 0);
}

TEST_F(SdkThreadTest, RetryDelaysRunOneAttemptPerDelayUntilTrue) {
  // Lives on this test's stack while the SDK thread reads it, so the posts have to fire before the
  // body returns.
  ScaledClock clock(20);
  SdkThread::SetClockForTesting(&clock);
  struct Case {
    const char* name;
    std::vector<int> delays;
    std::vector<bool> results;
    size_t attempts;
  };
  const Case cases[] = {
      {"empty list", {}, {}, 0},
      {"one delay, false", {100}, {false}, 1},
      {"four delays, always false", {150, 300, 600, 1200}, {}, 4},
      {"true on the second", {150, 300, 600, 1200}, {false, true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempts attempts;
    // The clock is shared by the cases, so each one skips the requests recorded before it.
    size_t requested_before = clock.requested().size();
    int64_t start = SdkThread::NowMs();
    SdkThread::PostWithRetryDelays(RTC_FROM_HERE, attempts.Function(c.results), c.delays);
    // This is 150 real milliseconds at factor 20. The longest list maps to 8 + 15 + 30 + 60 = 113,
    // so its last attempt is due by then.
    WaitForSdkThread(3000 / clock.factor());  // every delay of the list has passed
    std::vector<int64_t> times = attempts.times();
    ASSERT_EQ(times.size(), c.attempts);
    EXPECT_TRUE(attempts.on_sdk_thread());
    std::vector<int> requested = clock.requested();
    requested.erase(requested.begin(), requested.begin() + requested_before);
    // A delay is requested only when its attempt is posted. Success on the second attempt
    // therefore leaves {150, 300}, and 600 is never asked for.
    EXPECT_EQ(requested, std::vector<int>(c.delays.begin(), c.delays.begin() + c.attempts));
    int64_t previous = start;
    for (size_t i = 0; i < times.size(); ++i) {
      // Allows one factor of slack, since the clock advances in steps of 20 SDK milliseconds for
      // each real one.
      EXPECT_GE(times[i] - previous, c.delays[i] - clock.factor()) << "attempt " << i;
      previous = times[i];
    }
  }
}

// The SDK clock moves with the requested delays (see SteppedClock), so the
// number of attempts before the deadline does not depend on how fast the
// machine runs the thread; the real waits are checked against the delays.
TEST_F(SdkThreadTest, BackoffDoublesUpToTheMaximumUntilTrueOrTheDeadline) {
  SteppedClock clock(20);
  SdkThread::SetClockForTesting(&clock);
  struct Case {
    const char* name;
    int64_t deadline_after_ms;
    std::vector<bool> results;
    std::vector<int> expected_gaps;
    std::vector<int> expected_requests;
  };
  // Without a success, attempts run at 100, 300, 700, 1500, 2500 and 3500 after the start. At 3500
  // the deadline of 4000 is still ahead, so a seventh delay is requested; its post fires at 4500
  // and makes no attempt. Hence seven requests for six gaps.
  const Case cases[] = {
      {"deadline already passed", 0, {}, {}, {}},
      {"until the deadline",
       4000,
       {},
       {100, 200, 400, 800, 1000, 1000},
       {100, 200, 400, 800, 1000, 1000, 1000}},
      {"true on the third", 4000, {false, false, true}, {100, 200, 400}, {100, 200, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempts attempts;
    const size_t requested_before = clock.requested().size();
    auto requested_now = [&] {
      std::vector<int> requested = clock.requested();
      requested.erase(requested.begin(), requested.begin() + requested_before);
      return requested;
    };
    const int64_t start = SdkThread::NowMs();
    // Read before the post, so the first measured wait can come out longer than the real one but
    // not shorter.
    const int64_t real_start = rtc::TimeMillis();
    SdkThread::PostWithBackoff(RTC_FROM_HERE, attempts.Function(c.results), 100, 1000,
                               start + c.deadline_after_ms);
    // Both counts are needed: a request is recorded when its post is made, ahead of the attempt it
    // leads to.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return requested_now().size() >= c.expected_requests.size() &&
                 attempts.times().size() >= c.expected_gaps.size();
        },
        30000));
    // The last post has fired (the one that finds the deadline passed or
    // would ask for one delay too many).
    WaitForSdkThread(clock.RealDelayMs(1000) + 20);
    std::vector<int64_t> times = attempts.times();
    // Has to stop the test on a mismatch, since the loop below indexes the expected gaps by
    // attempt.
    ASSERT_EQ(times.size(), c.expected_gaps.size());
    EXPECT_EQ(requested_now(), c.expected_requests);
    std::vector<int64_t> real_times = attempts.real_times();
    int64_t previous = start;
    int64_t real_previous = real_start;
    for (size_t i = 0; i < times.size(); ++i) {
      // Exact equality holds because this clock moves only on a request, and the next request
      // follows the recorded attempt.
      EXPECT_EQ(times[i] - previous, c.expected_gaps[i]) << "attempt " << i;
      // The thread really waited the (scaled) delay before the attempt.
      EXPECT_GE(real_times[i] - real_previous, clock.RealDelayMs(c.expected_gaps[i]) - 1) << "attempt " << i;
      previous = times[i];
      real_previous = real_times[i];
    }
  }
}

TEST_F(SdkThreadTest, Post2AppRunsInOrderOnTheAppObserverQueue) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  std::mutex mutex;
  std::vector<int> values;
  std::vector<std::string> names;
  std::atomic<int> on_sdk{0};
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    // The number and the temporary string are stored in the task by value, so they stay valid
    // after the loop has moved on. The lambda's own captures are references, which the wait below
    // keeps alive.
    SdkThread::Post2App(
        "OnSomething", [&](int v, const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex);
          values.push_back(v);
          names.push_back(CurrentThreadName());
          if (SdkThread::IsCurrent()) ++on_sdk;
          EXPECT_EQ(text, "value " + std::to_string(v));
        },
        i, "value " + std::to_string(i));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size() == kCount;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  // Compares position by position, so a swapped, lost or repeated task fails here.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(values[i], i);
  for (const std::string& name : names) EXPECT_EQ(name, names.front());
  // Thread names are cut to 15 characters.
  EXPECT_EQ(names.front(), std::string("zuv-sdk-app-observer-queue").substr(0, 15));
  EXPECT_EQ(on_sdk, 0);
  // Needs no further wait: each task logs before it calls the function, so all 50 lines exist once
  // the 50th value is stored.
  EXPECT_EQ(sink.LinesContaining("SdkThread::Post2App from:OnSomething").size(),
            static_cast<size_t>(kCount));
}

TEST_F(SdkThreadTest, ConsistencyProtectorRunsOnceOnItsOwnQueue) {
  std::atomic<int> runs{0};
  std::string name;
  rtc::Event done;
  SdkThread::PostToConsistencyProtector(RTC_FROM_HERE, [&] {
    // A plain string is enough, as it is written before Set() and read after Wait().
    name = CurrentThreadName();
    ++runs;
    done.Set();
  });
  ASSERT_TRUE(done.Wait(kLongWait));
  EXPECT_EQ(name, std::string("zuv-sdk-consistency-protector").substr(0, 15));
  // Leaves time for a wrongly repeated closure to raise the count above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zuv::base
