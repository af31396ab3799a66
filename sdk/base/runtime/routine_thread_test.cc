/*
 * Checks RoutineThread on a live message thread: posting, repeating and periodic tasks, clearing,
 * stopping and destruction. The fixture starts a fresh thread for each case and builds the routine
 * thread under one of four switch settings, so the same expectations are held against each closure
 * and clear path. Counting tasks and sentinels report runs and destruction through atomics that
 * live in the test body. Cases poll for what should happen, use Invoke to get past work already on
 * the thread, and sleep briefly where an unwanted run needs time to show. The last two cases let
 * the routine thread own its thread and compare process thread counts.
 */
#include "sdk/base/runtime/routine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/threading_test_util.h"
#include "testing/common/process_counts.h"

namespace zuv::base {
namespace {

using rtc::MessageThread;
using test::kLongWait;
using test::ScopedProxySwitches;
using vela::base::AddressText;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::test::WaitUntil;

// Finishes (Run() true) on its `finish_on`-th run; counts runs and deletion.
class RoutineCountingTask : public rtc::QueuedTask {
 public:
  // Both counters are borrowed, so they must outlive the task, including a copy still waiting in a
  // queue.
  RoutineCountingTask(int finish_on, std::atomic<int>* runs, std::atomic<int>* deleted)
      : finish_on_(finish_on), runs_(runs), deleted_(deleted) {}
  ~RoutineCountingTask() override { ++*deleted_; }
  // With finish_on 4 the runs return false, false, false, true. A run too many would return true
  // again and still raise the count, so the exact comparisons in the cases catch it.
  bool Run() override { return ++*runs_ >= finish_on_; }

 private:
  const int finish_on_;
  std::atomic<int>* runs_;
  std::atomic<int>* deleted_;
};

// Captured by closures: counts its destruction and remembers the thread.
struct RoutineSentinel {
  // destroyed_on may be null when a case does not care which thread destroys the closure.
  RoutineSentinel(std::atomic<int>* destroyed, std::atomic<MessageThread*>* destroyed_on)
      : destroyed(destroyed), destroyed_on(destroyed_on) {}
  ~RoutineSentinel() {
    // Stored before the count goes up, so whoever sees the new count also sees the thread. On a
    // plain std::thread the value is expected to be null.
    if (destroyed_on) *destroyed_on = MessageThread::Current();
    ++*destroyed;
  }
  std::atomic<int>* destroyed;
  std::atomic<MessageThread*>* destroyed_on;
};

// Threads of this process, from /proc.
int RoutineThreadCount() { return static_cast<int>(vela::testing::CountThreads()); }

// The count a case compares with: ThreadSanitizer's runtime starts a thread
// of its own with the process's first thread, so one thread made and joined
// first keeps it out of the difference.
int BaselineThreadCount() {
  std::thread([] {}).join();
  return RoutineThreadCount();
}

// The name becomes the suffix of the generated test name, so it has to be unique and made of
// characters gtest accepts there.
struct RoutineSwitchCase {
  const char* name;
  ThreadProxySwitches switches;
};

// The fixture outlives the test body, so a routine thread held in a local variable is destroyed
// before the message thread it points to.
class RoutineThreadTest : public ::testing::TestWithParam<RoutineSwitchCase> {
 protected:
  // A failed start is fatal here, and gtest then skips the test body instead of letting it wait on
  // a thread that does not run.
  void SetUp() override { ASSERT_TRUE(thread_->Start()); }

  // The routine thread reads the switches at construction.
  std::unique_ptr<RoutineThread> MakeRoutine() {
    // The scope has to cover the construction. The return value is built before this local is
    // destroyed, so the switches are still in force at that point.
    ScopedProxySwitches switches(GetParam().switches);
    return std::make_unique<RoutineThread>(RTC_FROM_HERE, thread_.get());
  }

  std::unique_ptr<MessageThread> thread_ = MessageThread::Create();
};

// The first flag stays off throughout. The four rows are the combinations of the other two,
// use_thread_delegate and use_clear2.
INSTANTIATE_TEST_SUITE_P(Switches,
                         RoutineThreadTest,
                         ::testing::Values(RoutineSwitchCase{"Raw", {false, false, false}},
                                           RoutineSwitchCase{"Delegate", {false, true, false}},
                                           RoutineSwitchCase{"Clear2", {false, false, true}},
                                           RoutineSwitchCase{"DelegateAndClear2",
                                                             {false, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RoutineThreadTest, PostTaskRunsOnceOnTheThreadAfterItsDelayAndNeverInline) {
  auto routine = MakeRoutine();
  EXPECT_EQ(routine->proxy()->delegate() != nullptr, GetParam().switches.use_thread_delegate);
  EXPECT_FALSE(routine->owns_thread());
  std::atomic<int> runs{0};
  std::atomic<bool> on_thread{false};
  // Read before the post, so the measured difference can only be longer than the real delay and
  // the lower bound of 30 holds.
  int64_t posted_at = rtc::TimeMillis();
  std::atomic<int64_t> ran_at{0};
  routine->PostTask(
      RTC_FROM_HERE,
      [&] {
        on_thread = routine->IsCurrentThread();
        ran_at = rtc::TimeMillis();
        // Raised last: once the waiting test sees 1, on_thread and ran_at are already written.
        ++runs;
      },
      30);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_TRUE(on_thread);
  EXPECT_FALSE(routine->IsCurrentThread());
  EXPECT_GE(ran_at - posted_at, 30);

  // Delay 0, posted on the thread itself: runs after the posting task.
  std::atomic<int> order{0};
  // -1 means the inner closure has not run yet; 0 would mean it ran before the outer one had
  // finished, 1 that it ran afterwards.
  std::atomic<int> inner_seen_at{-1};
  std::atomic<bool> inner_ran_inside{true};
  routine->PostTask(RTC_FROM_HERE, [&] {
    routine->PostTask(RTC_FROM_HERE, [&] { inner_seen_at = order.load(); }, 0);
    // Still -1 here unless the post ran the closure inside the call.
    inner_ran_inside = inner_seen_at.load() != -1;
    order = 1;
  });
  ASSERT_TRUE(WaitUntil([&] { return inner_seen_at.load() != -1; }));
  EXPECT_FALSE(inner_ran_inside);
  EXPECT_EQ(inner_seen_at, 1);
  // Longer than the 30 ms delay, so a closure wrongly queued a second time would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(runs, 1);
}

TEST_P(RoutineThreadTest, TasksRunAgainAfterTheSameDelayUntilTheyFinish) {
  auto routine = MakeRoutine();
  struct Case {
    const char* name;
    bool shared;
    int finish_on;
  };
  for (const Case& c : {Case{"owned, finishes at once", false, 1},
                        Case{"owned, false three times", false, 4},
                        Case{"shared, false three times", true, 4}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0}, deleted{0};
    // Declared outside the branch because the test's own reference must survive the post;
    // use_count() then tells whether the queue still holds another.
    std::shared_ptr<rtc::QueuedTask> kept;
    if (c.shared) {
      kept = std::make_shared<RoutineCountingTask>(c.finish_on, &runs, &deleted);
      routine->PostDelayedShared(RTC_FROM_HERE, kept, 5);
      // The last run raises the count before the queue drops its reference, so the run count alone
      // would be too early for the checks below. A use count of 1 means only `kept` is left.
      ASSERT_TRUE(WaitUntil([&] { return runs.load() == c.finish_on && kept.use_count() == 1; }));
      EXPECT_EQ(deleted, 0);  // the queue let go; the poster still holds it
    } else {
      routine->PostDelayed(RTC_FROM_HERE,
                           std::make_unique<RoutineCountingTask>(c.finish_on, &runs, &deleted), 5);
      // The task is deleted after its last run, so waiting for the deletion also settles the run
      // count.
      ASSERT_TRUE(WaitUntil([&] { return deleted.load() == 1; }));
    }
    EXPECT_EQ(runs, c.finish_on);
  }

  // Spacing between runs of the closure form.
  std::mutex mutex;
  // Written on the routine thread and read by the test, hence the mutex around both.
  std::vector<int64_t> times;
  routine->PostDelayedTask(
      RTC_FROM_HERE,
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(rtc::TimeMillis());
        return times.size() == 3;
      },
      20);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return times.size() == 3;
  }));
  // Two delays' worth of time: a fourth run after the closure returned true would show up in the
  // size.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(times.size(), 3u);
  // Only lower bounds are checked, since a loaded machine may run a task late but must not run it
  // early.
  EXPECT_GE(times[1] - times[0], 20);
  EXPECT_GE(times[2] - times[1], 20);
}

// Periodic runs on an injected clock: the run "takes" `run_ms` of it.
TEST_P(RoutineThreadTest, PeriodicTasksComeBackOnePeriodAfterTheStartOfTheirRun) {
  auto routine = MakeRoutine();
  // This clock moves only when a task's Run() adds to it, so the computed delay is exact however
  // slow the machine is.
  std::atomic<int64_t> now_ms{1000000};
  routine->SetClockForTesting([&] { return now_ms.load(); });
  constexpr int kPeriodMs = 100000;
  struct Case {
    const char* name;
    bool shared;
    int run_ms;
    // What is left of the period after the run: 100000 - 30000 = 70000. A run of 150000 has used
    // up more than the period and one of 100000 all of it, so both are due again at once.
    int next_delay_ms;  // -1: runs again at once
  };
  for (const Case& c : {Case{"owned, run 30% of the period", false, 30000, 70000},
                        Case{"shared, run 30% of the period", true, 30000, 70000},
                        Case{"owned, overrun", false, 150000, -1},
                        Case{"shared, overrun", true, 150000, -1},
                        Case{"owned, run exactly one period", false, kPeriodMs, -1}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0}, deleted{0};
    // Wants another run after its first, finishes on its second.
    class RoutineTimedTask : public RoutineCountingTask {
     public:
      RoutineTimedTask(std::atomic<int64_t>* now, int run_ms, std::atomic<int>* runs,
                       std::atomic<int>* deleted)
          : RoutineCountingTask(2, runs, deleted), now_(now), run_ms_(run_ms) {}
      bool Run() override {
        *now_ += run_ms_;
        return RoutineCountingTask::Run();
      }

     private:
      std::atomic<int64_t>* now_;
      const int run_ms_;
    };
    std::shared_ptr<rtc::QueuedTask> kept;
    // Owned and shared periodic tasks travel under different message ids, and the clear below
    // picks the message by that id.
    const uint32_t id = c.shared ? RoutineThread::kSharedPeriodicTask
                                 : RoutineThread::kOwnedPeriodicTask;
    if (c.shared) {
      kept = std::make_shared<RoutineTimedTask>(&now_ms, c.run_ms, &runs, &deleted);
      routine->PostPeriodicShared(RTC_FROM_HERE, kept, 0, kPeriodMs);
    } else {
      routine->PostPeriodic(RTC_FROM_HERE,
                            std::make_unique<RoutineTimedTask>(&now_ms, c.run_ms, &runs, &deleted),
                            0, kPeriodMs);
    }
    if (c.next_delay_ms < 0) {
      // A delay of 0 instead of the period (100 s): the second run follows,
      // and the finished task is let go.
      ASSERT_TRUE(WaitUntil([&] {
        // Letting go of the task comes after its second run, so both are awaited before the locals
        // it points to go out of scope.
        return runs.load() == 2 && (c.shared ? kept.use_count() == 1 : deleted.load() == 1);
      }));
      continue;
    }
    // The run count rises before the message is queued again, so the pending count is needed too.
    // The new message waits 70 s of real time, which leaves it in the queue to be examined.
    ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1 && thread_->pending_count() == 1; }));
    rtc::MessageList removed;
    routine->ClearMessages(id, &removed);
    ASSERT_EQ(removed.size(), 1u);
    // The cast relies on the id: messages cleared under it carry a Carrier as their data.
    auto* carrier = static_cast<RoutineThread::Carrier*>(removed.front().pdata);
    EXPECT_EQ(removed.front().message_id, id);
    EXPECT_EQ(carrier->delay_ms(), c.next_delay_ms);
    EXPECT_EQ(carrier->period_ms(), kPeriodMs);
    // ClearMessages handed the data over, so it is deleted here. That destroys an owned task but
    // only drops one reference to a shared one.
    delete carrier;
    EXPECT_EQ(deleted, c.shared ? 0 : 1);
    if (c.shared) {
      EXPECT_EQ(kept.use_count(), 1);
    }
    EXPECT_EQ(runs, 1);
  }
}

TEST_P(RoutineThreadTest, PostTaskWithDelaysRunsAtTheEndOfEveryDelayButTheLast) {
  auto routine = MakeRoutine();
  struct Case {
    const char* name;
    std::vector<int> delays;
    // Compared with the size of the list after the push, which starts at 1, so 0 never matches.
    int true_on;  // run number whose result is true (0: never)
    int runs;
    int min_end_ms;  // the series' closure is destroyed no earlier
  };
  // With {20, 40, 80} the runs are due at 20 and 60, and the closure is let go at 140 without a
  // run after the last delay. Returning true on the first run ends the series at 20. A single
  // delay gives no run at all, yet the closure is kept for those 20 ms.
  for (const Case& c : {Case{"empty list", {}, 0, 0, 0},
                        Case{"one delay", {20}, 0, 0, 20},
                        Case{"three delays, always false", {20, 40, 80}, 0, 2, 140},
                        Case{"three delays, true at once", {20, 40, 80}, 1, 1, 20}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> destroyed{0};
    std::mutex mutex;
    std::vector<int64_t> run_times;
    const int64_t start = rtc::TimeMillis();
    // Its destruction marks the end of the series, which a run could not do for the lists that
    // never run the closure.
    auto sentinel = std::make_shared<RoutineSentinel>(&destroyed, nullptr);
    routine->PostTaskWithDelays(
        RTC_FROM_HERE,
        [&, sentinel] {
          std::lock_guard<std::mutex> lock(mutex);
          run_times.push_back(rtc::TimeMillis() - start);
          return static_cast<int>(run_times.size()) == c.true_on;
        },
        c.delays);
    // Without dropping the test's own reference the sentinel would never be destroyed and the wait
    // below would time out.
    sentinel.reset();
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
    EXPECT_GE(rtc::TimeMillis() - start, c.min_end_ms);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(static_cast<int>(run_times.size()), c.runs);
    // Sums the delays as the runs go: 20 for the first, 20 + 40 = 60 for the second.
    int64_t due = 0;
    for (int i = 0; i < c.runs; ++i) {
      due += c.delays[i];
      EXPECT_GE(run_times[i], due) << i;
    }
  }
}

TEST_P(RoutineThreadTest, ClearDestroysPendingWorkOfEveryKindUnrun) {
  auto routine = MakeRoutine();
  std::atomic<int> runs{0}, deleted{0}, closures_destroyed{0};
  // The test keeps its own references to the two shared tasks, so clearing must release them
  // without deleting them.
  auto shared_task = std::make_shared<RoutineCountingTask>(1, &runs, &deleted);
  auto shared_periodic = std::make_shared<RoutineCountingTask>(1, &runs, &deleted);
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted),
                       10000);
  routine->PostPeriodic(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted),
                        10000, 50);
  routine->PostDelayedShared(RTC_FROM_HERE, shared_task, 10000);
  routine->PostPeriodicShared(RTC_FROM_HERE, shared_periodic, 10000, 50);
  auto sentinel = std::make_shared<RoutineSentinel>(&closures_destroyed, nullptr);
  routine->PostTask(RTC_FROM_HERE, [&, sentinel] { ++runs; }, 10000);
  routine->PostDelayedTask(RTC_FROM_HERE, [&, sentinel] { return ++runs > 0; }, 10000);
  // Only the first delay is queued at a time, so the series adds one pending message, not two.
  routine->PostTaskWithDelays(RTC_FROM_HERE, [&, sentinel] { return ++runs > 0; }, {10000, 1});
  sentinel.reset();
  // Four tasks and three closures, one message each.
  EXPECT_EQ(thread_->pending_count(), 7u);
  routine->Clear();
  EXPECT_EQ(thread_->pending_count(), 0u);
  // Just the two owned tasks; the shared ones are still held by the test.
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(shared_task.use_count(), 1);
  EXPECT_EQ(shared_periodic.use_count(), 1);
  // The three closures share one sentinel, so the count reaches 1 only when the last of them is
  // gone.
  ASSERT_TRUE(WaitUntil([&] { return closures_destroyed.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs, 0);

  // A repeating task cleared between two runs does not run again.
  std::atomic<int> repeats{0};
  // The count is never negative, so the closure always returns false and asks to run again every
  // 10 ms.
  routine->PostDelayedTask(RTC_FROM_HERE, [&] { return ++repeats < 0; }, 10);
  ASSERT_TRUE(WaitUntil([&] { return repeats.load() >= 1; }));
  routine->Clear();
  const int seen = repeats;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(repeats, seen);
}

// Clear2() from another thread returns only after the clear ran on the
// routine thread (so it waits for the task in progress); Clear() does that
// when the clear switch is on, and clears from the caller otherwise.
TEST_P(RoutineThreadTest, Clear2FromAnotherThreadReturnsAfterTheClearRanThere) {
  auto routine = MakeRoutine();
  const bool clear2 = GetParam().switches.use_clear2;
  struct Case {
    const char* name;
    bool call_clear2;
    bool on_routine_thread;
  };
  // Clear2() has to run on the routine thread under all settings, Clear() only when its switch is
  // on. The third value selects which behaviour is checked below.
  for (const Case& c : {Case{"Clear2()", true, true}, Case{"Clear()", false, clear2}}) {
    SCOPED_TRACE(c.name);
    rtc::Event entered, release;
    // Keeps the thread busy so that a clear sent to it cannot run yet. The wait is bounded, so a
    // failed assertion does not hang the thread for good.
    routine->PostTask(RTC_FROM_HERE, [&] {
      entered.Set();
      release.Wait(kLongWait);
    });
    ASSERT_TRUE(entered.Wait(kLongWait));
    std::atomic<int> destroyed{0};
    std::atomic<MessageThread*> destroyed_on{nullptr};
    auto sentinel = std::make_shared<RoutineSentinel>(&destroyed, &destroyed_on);
    routine->PostDelayedTask(RTC_FROM_HERE, [sentinel] { return true; }, 10000);
    routine->PostTask(RTC_FROM_HERE, [sentinel] {}, 10000);
    sentinel.reset();

    std::atomic<bool> returned{false};
    // A plain std::thread has no MessageThread of its own, which is how destruction on the caller
    // is told from destruction on the routine thread.
    std::thread clearer([&] {
      if (c.call_clear2)
        routine->Clear2();
      else
        routine->Clear();
      returned = true;
    });
    if (c.on_routine_thread) {
      // Shows that the clearer's blocking call has reached the thread. Checking `returned` before
      // that would prove nothing, as the clearer might not have started.
      ASSERT_TRUE(WaitUntil([&] { return thread_->pending_send_count() == 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(returned);
      EXPECT_EQ(destroyed, 0);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    }
    // Has to come before the join: when the clear runs on the routine thread, the clearer returns
    // only after the blocking closure has ended.
    release.Set();
    clearer.join();
    thread_->Invoke<void>(RTC_FROM_HERE, [] {});  // the blocking closure has returned
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(destroyed_on.load(), c.on_routine_thread ? thread_.get() : nullptr);
    EXPECT_EQ(thread_->pending_count(), 0u);
  }

  // Clear2() on the routine thread itself clears at once.
  std::atomic<int> destroyed{0};
  std::atomic<int> destroyed_in_place{-1};
  auto pending = std::make_shared<RoutineSentinel>(&destroyed, nullptr);
  routine->PostTask(RTC_FROM_HERE, [pending] {}, 10000);
  pending.reset();
  routine->PostTask(RTC_FROM_HERE, [&] {
    routine->Clear2();
    // Read inside the same task, so a clear that was merely queued for later would leave 0 here.
    destroyed_in_place = destroyed.load();
  });
  ASSERT_TRUE(WaitUntil([&] { return destroyed_in_place.load() != -1; }));
  EXPECT_EQ(destroyed_in_place, 1);
}

TEST_P(RoutineThreadTest, ClearMessagesHandsOverTheRoutinesAndTheProxysMessages) {
  auto routine = MakeRoutine();
  std::atomic<int> runs{0}, deleted{0};
  std::atomic<int> closure_runs{0};
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted),
                       10000);
  routine->PostTask(RTC_FROM_HERE, [&] { ++closure_runs; }, 10000);
  routine->PostDelayedTask(RTC_FROM_HERE, [&] { return ++closure_runs > 0; }, 10000);
  EXPECT_EQ(thread_->pending_count(), 3u);

  rtc::MessageList removed;
  routine->ClearMessages(rtc::MQID_ANY, &removed);
  ASSERT_EQ(removed.size(), 3u);
  // The owned task and the repeating closure go through the routine thread's own handler; the
  // plain closure goes through the proxy. That gives 2 and 1.
  int own = 0, proxied = 0;
  for (rtc::Message& msg : removed) {
    if (msg.phandler == routine->carrier_handler()) ++own;
    if (msg.phandler == routine->proxy()) ++proxied;
    // The caller owns the data of the removed messages; deleting it is what destroys the tasks and
    // closures.
    delete msg.pdata;
  }
  EXPECT_EQ(own, 2);
  EXPECT_EQ(proxied, 1);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(thread_->pending_count(), 0u);
  EXPECT_EQ(runs + closure_runs, 0);
}

TEST_P(RoutineThreadTest, DestructionLogsRemovesItsMessagesAndLeavesTheThreadRunning) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  std::unique_ptr<RoutineThread> routine;
  {
    ScopedProxySwitches switches(GetParam().switches);
    // Built here and not with MakeRoutine() because the case needs a known location to look for in
    // the log lines.
    routine = std::make_unique<RoutineThread>(rtc::Location("Make", "routine.cc:7"),
                                              thread_.get());
  }
  // The address is taken while the object exists, since the destructor's line is looked up after
  // the reset.
  const std::string prefix = AddressText(routine.get()) + ": ";
  std::atomic<int> runs{0}, deleted{0};
  std::atomic<int> closure_runs{0};
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted),
                       10000);
  routine->PostTask(RTC_FROM_HERE, [&] { ++closure_runs; }, 10000);
  routine.reset();
  EXPECT_EQ(sink.LinesContaining(prefix + "RoutineThread::ctor, created from Make@routine.cc:7")
                .size(),
            1u);
  EXPECT_EQ(sink.LinesContaining(prefix + "RoutineThread::~dtor, created from Make@routine.cc:7")
                .size(),
            1u);
  EXPECT_EQ(thread_->pending_count(), 0u);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(thread_->IsQuitting());
  // The thread still carries out work, so destroying the routine thread removed its messages
  // without stopping a thread it does not own.
  EXPECT_EQ(thread_->Invoke<int>(RTC_FROM_HERE, [] { return 7; }), 7);
}

// Destroyed from another thread while one of its tasks runs: destruction
// waits for the task, and the task's request for another run is dropped.
TEST_P(RoutineThreadTest, DestructionFromAnotherThreadWaitsForARunningTask) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  auto routine = MakeRoutine();
  // Taken before the destroyer thread starts, because the pointer is reset over there.
  const std::string destructor_line = AddressText(routine.get()) + ": RoutineThread::~dtor";
  rtc::Event entered, release;
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  routine->PostDelayedTask(
      RTC_FROM_HERE,
      [&] {
        ++runs;
        entered.Set();
        release.Wait(kLongWait);
        finished = true;
        // Asks for another run. The final run count of 1 and the empty queue show that the request
        // was dropped.
        return false;
      },
      0);
  ASSERT_TRUE(entered.Wait(kLongWait));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    routine.reset();
    destroyed = true;
  });
  // The log line tells that the destructor has been entered. Without this wait `destroyed` could
  // be false simply because the other thread had not got that far.
  ASSERT_TRUE(WaitUntil([&] { return !sink.LinesContaining(destructor_line).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed);
  release.Set();
  destroyer.join();
  EXPECT_TRUE(finished);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(thread_->pending_count(), 0u);
}

// Destroyed on another thread just as its thread takes a task from the
// queue, the moment moved a little every round: a task taken before the
// destructor's clear is dispatched (a closure through the proxy, a queued
// task through the routine thread itself) while the destructor goes on.
// ThreadSanitizer tells when the handler is deleted under that dispatch.
// Whatever the moment, a task runs before the destructor returns or not at
// all.
TEST_P(RoutineThreadTest, DestroyedWhileItsThreadDispatchesATask) {
  constexpr int kRounds = 3000;
  constexpr int kSteps = 100;
  std::atomic<int> runs{0};
  for (int round = 0; round < kRounds; ++round) {
    auto routine = MakeRoutine();
    {
      // Holds the thread until the task is queued behind it.
      ThreadProxy gate(RTC_FROM_HERE, thread_.get(), ThreadProxySwitches{});
      std::promise<void> held, open;
      std::shared_future<void> opened = open.get_future().share();
      gate.PostClosure(RTC_FROM_HERE, [&held, opened] {
        held.set_value();
        opened.wait();
      });
      held.get_future().wait();
      // Even rounds post a closure through the proxy, odd rounds a queued task, so both dispatch
      // paths are raced.
      if (round % 2 == 0) {
        routine->PostTask(RTC_FROM_HERE, [&runs] { ++runs; });
      } else {
        routine->PostDelayedTask(
            RTC_FROM_HERE,
            [&runs] {
              ++runs;
              return true;
            },
            0);
      }
      open.set_value();
    }
    // Halving the round gives both kinds the same steps: rounds 0 and 1 wait 0 ns, 2 and 3 wait 50
    // ns, up to 4950 ns. One sweep takes 200 rounds, so 3000 rounds repeat it 15 times.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * ((round / 2) % kSteps));
    // Spins because a sleep could not hit steps of 50 ns.
    while (std::chrono::steady_clock::now() < until) {
    }
    routine.reset();
    const int runs_before_the_end = runs.load();
    // Passes through the thread after the destructor has returned, so a dispatch still under way
    // is over and a late run would already be in the count.
    thread_->Invoke<void>(RTC_FROM_HERE, [] {});
    ASSERT_EQ(runs.load(), runs_before_the_end) << "a task ran after its routine thread was destroyed, round " << round;
  }
  EXPECT_EQ(thread_->pending_count(), 0u);
}

TEST_P(RoutineThreadTest, StopEndsTheThreadAndLaterPostsAreDroppedUnrun) {
  auto routine = MakeRoutine();
  // Makes sure the thread is really processing work before it is stopped.
  ASSERT_EQ(thread_->Invoke<int>(RTC_FROM_HERE, [] { return 1; }), 1);
  routine->Stop();
  EXPECT_TRUE(thread_->IsQuitting());
  std::atomic<int> runs{0}, deleted{0}, destroyed{0};
  auto sentinel = std::make_shared<RoutineSentinel>(&destroyed, nullptr);
  routine->PostTask(RTC_FROM_HERE, [&, sentinel] { ++runs; });
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted), 0);
  sentinel.reset();
  // Checked without polling: a post to the stopped thread must have destroyed its closure or task
  // by the time it returns.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(runs, 0);
  routine->Clear();  // nothing left; on a stopped thread it must not block
}

TEST(RoutineThreadOwnedTest, OwnsANamedThreadAndJoinsItOnDestruction) {
  // Has to be taken before the routine thread exists, as the case looks for exactly one thread
  // more and then for the same number again.
  const int baseline = BaselineThreadCount();
  auto routine = std::make_unique<RoutineThread>(RTC_FROM_HERE, "routine-owned-test");
  EXPECT_TRUE(routine->owns_thread());
  EXPECT_EQ(routine->thread()->name(), "routine-owned-test");
  EXPECT_TRUE(WaitUntil([&] { return RoutineThreadCount() == baseline + 1; }));
  rtc::Event ran;
  routine->PostTask(RTC_FROM_HERE, [&] { ran.Set(); });
  ASSERT_TRUE(ran.Wait(kLongWait));
  std::atomic<int> runs{0}, deleted{0};
  // Still pending at the reset, so the destructor must delete it unrun and not wait out its 10 s.
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted),
                       10000);
  routine.reset();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(WaitUntil([&] { return RoutineThreadCount() == baseline; }))
        << "baseline " << baseline << ", now " << vela::testing::ThreadList();
}

// An owning routine thread destroyed on its own thread (from a closure or
// from one of its tasks) cannot join itself: the reaper does.
TEST(RoutineThreadOwnedTest, DestroyedOnItsOwnThreadLeavesTheJoinToTheReaper) {
  for (bool from_task : {false, true}) {
    SCOPED_TRACE(from_task ? "from a task" : "from a closure");
    const int baseline = BaselineThreadCount();
    // A raw pointer, because the object is deleted from inside one of its own closures.
    RoutineThread* routine = new RoutineThread(RTC_FROM_HERE, "routine-self-destroy");
    std::atomic<int> runs{0}, deleted{0};
    routine->PostDelayed(RTC_FROM_HERE, std::make_unique<RoutineCountingTask>(1, &runs, &deleted),
                         10000);
    rtc::Event destroyed;
    if (from_task) {
      routine->PostDelayedTask(
          RTC_FROM_HERE,
          [&] {
            delete routine;
            destroyed.Set();
            // The routine thread is already gone when this result is looked at, so the request
            // must be dropped without touching it.
            return false;  // would ask for another run
          },
          0);
    } else {
      routine->PostTask(RTC_FROM_HERE, [&] {
        delete routine;
        destroyed.Set();
      });
    }
    // Set after the delete, so the destructor has returned on its own thread; the thread itself
    // may still be finishing.
    ASSERT_TRUE(destroyed.Wait(kLongWait));
    // The join happens elsewhere, so the thread count can be compared only after the reaper has
    // finished, for which it gets up to 5 s.
    ASSERT_TRUE(RoutineThread::WaitForReaperForTesting(5000));
    EXPECT_TRUE(WaitUntil([&] { return RoutineThreadCount() == baseline; }))
        << "baseline " << baseline << ", now " << vela::testing::ThreadList();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(runs, 0);
  }
}

}  // namespace
}  // namespace zuv::base
