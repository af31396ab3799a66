/*
 * Drives RoutineThread on a live MessageThread and checks when its closures and tasks run, on
 * which thread, and what becomes of their payloads on clearing and destruction. The parameterized
 * tests run with the delegate and clear2 switches both off or both on, while the last test turns
 * on clear2 alone. Tasks report through variables owned by the test body, so a test waits for a
 * task to finish, or removes it, before those go out of scope.
 */
#include "sdk/base/routine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/threading_test_util.h"

namespace zuv::base {
namespace {

using rtc::MessageThread;
using test::ScopedProxySwitches;
using vela::base::AddressText;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::test::WaitUntil;

// Finishes (Run() true) on its `finish_on`-th run; counts runs and deletion.
class CountingTask : public rtc::QueuedTask {
 public:
  // The counters stay with the caller and must outlive the task, since the destructor still writes
  // to deleted_.
  CountingTask(int finish_on, std::atomic<int>* runs, std::atomic<int>* deleted)
      : finish_on_(finish_on), runs_(runs), deleted_(deleted) {}
  ~CountingTask() override { ++*deleted_; }
  // With finish_on_ at 4, the first three runs return false and get the task reposted; the fourth
  // returns true and the routine thread deletes it.
  bool Run() override { return ++*runs_ >= finish_on_; }

 private:
  const int finish_on_;
  std::atomic<int>* runs_;
  std::atomic<int>* deleted_;
};

class RoutineThreadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_->Start()); }

  // The routine thread reads the switches at construction.
  std::unique_ptr<RoutineThread> MakeRoutine() {
    ScopedProxySwitches switches({false, GetParam(), GetParam()});
    return std::make_unique<RoutineThread>(RTC_FROM_HERE, thread_.get());
  }

  // A routine has to be destroyed before this thread: with clear2 on, its destructor invokes the
  // clearing here and needs a running or quitting thread.
  std::unique_ptr<MessageThread> thread_ = MessageThread::Create();
};

INSTANTIATE_TEST_SUITE_P(Delegate, RoutineThreadTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "DelegateAndClear2" : "Raw");
});

TEST_P(RoutineThreadTest, PostTaskRunsOnceOnTheThreadAfterItsDelay) {
  auto routine = MakeRoutine();
  EXPECT_EQ(routine->proxy()->delegate() != nullptr, GetParam());
  std::atomic<int> runs{0};
  std::atomic<bool> on_thread{false};
  // Read before posting, so time spent in PostTask can lengthen the measured gap but not shorten
  // it below 30.
  int64_t posted_at = rtc::TimeMillis();
  std::atomic<int64_t> ran_at{0};
  routine->PostTask(
      RTC_FROM_HERE,
      [&] {
        on_thread = thread_->IsCurrent();
        ran_at = rtc::TimeMillis();
        // Counted last, so a waiter that sees runs at 1 also sees the two values stored above.
        ++runs;
      },
      30);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_TRUE(on_thread);
  EXPECT_GE(ran_at - posted_at, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(runs, 1);
}

TEST_P(RoutineThreadTest, RepeatedTasksRunAgainAfterTheirDelayUntilTheyFinish) {
  auto routine = MakeRoutine();
  struct Case {
    const char* name;
    int finish_on;
  };
  for (const Case& c : {Case{"finishes at once", 1}, Case{"finishes on the fourth run", 4}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0}, deleted{0};
    routine->PostDelayed(RTC_FROM_HERE, std::make_unique<CountingTask>(c.finish_on, &runs, &deleted),
                         5);
    // Waiting for the deletion rather than a run count means the last Run() has returned, so runs
    // is final and the loop's locals can go.
    ASSERT_TRUE(WaitUntil([&] { return deleted.load() == 1; }));
    EXPECT_EQ(runs, c.finish_on);
  }

  // The closure form, with the spacing between runs.
  std::mutex mutex;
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
  // Twice the 20 ms delay, long enough for an unwanted fourth run to show up as an extra entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], 20);
  EXPECT_GE(times[2] - times[1], 20);
}

TEST_P(RoutineThreadTest, ClearMessagesHandsOverTheRoutinesAndTheProxysMessages) {
  auto routine = MakeRoutine();
  std::atomic<int> runs{0}, deleted{0};
  std::atomic<int> closure_runs{0};
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<CountingTask>(1, &runs, &deleted), 10000);
  routine->PostTask(RTC_FROM_HERE, [&] { ++closure_runs; }, 10000);
  routine->PostDelayedTask(RTC_FROM_HERE, [&] { return ++closure_runs > 0; }, 10000);
  EXPECT_EQ(thread_->pending_count(), 3u);

  rtc::MessageList removed;
  routine->ClearMessages(rtc::MQID_ANY, &removed);
  ASSERT_EQ(removed.size(), 3u);
  int own = 0, proxied = 0;
  for (rtc::Message& msg : removed) {
    if (msg.phandler == routine.get()) ++own;
    if (msg.phandler == routine->proxy()) ++proxied;
    // Payloads in the list belong to the caller; deleting a RoutineMessage also destroys the
    // CountingTask it owns, which takes deleted to 1.
    delete msg.pdata;
  }
  // PostDelayed and PostDelayedTask address the routine thread itself and PostTask its proxy,
  // hence two and one.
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
    ScopedProxySwitches switches({false, GetParam(), GetParam()});
    routine = std::make_unique<RoutineThread>(rtc::Location("Make", "routine.cc:7"),
                                              thread_.get());
  }
  // Taken while the object exists: the pointer is null after reset(), yet the destructor's log
  // line has to be matched by the same address.
  const std::string prefix = AddressText(routine.get()) + ": ";
  std::atomic<int> runs{0}, deleted{0};
  std::atomic<int> closure_runs{0};
  routine->PostDelayed(RTC_FROM_HERE, std::make_unique<CountingTask>(1, &runs, &deleted), 10000);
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
  EXPECT_EQ(thread_->Invoke<int>(RTC_FROM_HERE, [] { return 7; }), 7);
}

TEST(RoutineThreadClear2Test, DestructionFromAnotherThreadWaitsForARunningTask) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  std::unique_ptr<RoutineThread> routine;
  {
    ScopedProxySwitches switches({false, false, true});
    routine = std::make_unique<RoutineThread>(RTC_FROM_HERE, thread.get());
  }
  rtc::Event entered, release;
  std::atomic<bool> finished{false};
  routine->PostTask(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(rtc::Event::kForever);
    finished = true;
  });
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(5)));
  std::thread destroyer([&] { routine.reset(); });
  // Once the destructor's Invoke is queued behind the blocked closure, the destroyer is known to
  // be waiting. Releasing earlier could let the closure finish first, and the final check would
  // then hold without any wait having taken place.
  ASSERT_TRUE(WaitUntil([&] { return thread->pending_send_count() == 1; }));
  release.Set();
  destroyer.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zuv::base
