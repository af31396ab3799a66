#include "mvx_common/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mvx_common/test_util.h"
#include "mvx_common/udp_endpoint.h"

namespace mvx_common {
namespace {

using std::chrono::milliseconds;
using test::waitUntil;

struct Started {
  explicit Started(const char* name = "mvx-worker") : worker(name) { ok = worker.start(); }
  WorkerThread worker;
  bool ok = false;
};

// Holds the worker in a task until open() so that work can be queued behind it.
struct Gate {
  explicit Gate(WorkerThread& worker) {
    worker.post([f = promise.get_future().share()] { f.wait(); });
  }
  void open() { promise.set_value(); }
  std::promise<void> promise;
};

// The engine's wake-up on a loop this test turns itself. A wake-up due now
// (a close, data to send) runs on the very next cycle, without waiting for
// the timer's millisecond; one a microsecond off still waits for its time.
TEST(EngineTimerTest, AWakeUpDueNowRunsOnTheNextCycle) {
  kev::EventLoop loop;
  ASSERT_TRUE(loop.init());
  int fired = 0;
  EngineTimer timer(loop, [&] { ++fired; });
  // A cycle that waits for nothing runs only what is due.
  timer.Update(0);
  timer.Update(0);  // both in one firing
  EXPECT_FALSE(timer.armed());
  loop.loopOnce(0);
  EXPECT_EQ(fired, 1);
  loop.loopOnce(0);
  EXPECT_EQ(fired, 1);

  const auto start = std::chrono::steady_clock::now();
  timer.Update(1);
  EXPECT_TRUE(timer.armed());
  while (fired == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) loop.loopOnce(10);
  EXPECT_EQ(fired, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1));

  // Cancel drops a posted firing; a later one posts again.
  timer.Update(0);
  timer.Cancel();
  loop.loopOnce(0);
  EXPECT_EQ(fired, 2);
  timer.Update(0);
  loop.loopOnce(0);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(timer.fired(), 3u);
}

TEST(WorkerThreadTest, NamedThreadAndInlineRules) {
  Started s("conn-worker-1");
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.worker.running());
  EXPECT_FALSE(s.worker.isCurrent());

  std::string threadName;
  std::vector<std::string> order;
  ASSERT_EQ(s.worker.sync([&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadName = name;
    EXPECT_TRUE(s.worker.isCurrent());
    // On the worker: post waits for the current task, runInLoop and sync run now.
    EXPECT_EQ(s.worker.post([&] { order.push_back("post"); }), 0);
    EXPECT_EQ(s.worker.runInLoop([&] { order.push_back("runInLoop"); }), 0);
    EXPECT_EQ(s.worker.sync([&] { order.push_back("sync"); }), 0);
    order.push_back("end of task");
  }), 0);
  EXPECT_EQ(threadName, "conn-worker-1");
  ASSERT_EQ(s.worker.sync([] {}), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"runInLoop", "sync", "end of task", "post"}));

  // Off the worker, runInLoop queues and sync blocks until the work ran.
  std::atomic<bool> ranOnWorker{false};
  std::atomic<int> counter{0};
  ASSERT_EQ(s.worker.runInLoop([&] { ranOnWorker = s.worker.isCurrent(); }), 0);
  ASSERT_EQ(s.worker.sync([&] {
    std::this_thread::sleep_for(milliseconds(30));
    counter = 7;
  }), 0);
  EXPECT_EQ(counter.load(), 7);
  EXPECT_TRUE(ranOnWorker.load());
}

TEST(WorkerThreadTest, StartTwiceAndSyncBeforeStart) {
  WorkerThread worker("w");
  EXPECT_EQ(worker.sync([] {}), kev::kErrNotStarted);
  std::atomic<bool> early{false};
  // Work queued before start runs once the thread is up.
  ASSERT_EQ(worker.post([&] { early = true; }), 0);
  ASSERT_TRUE(worker.start());
  EXPECT_FALSE(worker.start());
  EXPECT_TRUE(waitUntil([&] { return early.load(); }));
  worker.stop();
  EXPECT_FALSE(worker.running());
  EXPECT_FALSE(worker.start());
}

TEST(WorkerThreadTest, PostsKeepOrderAcrossThreads) {
  Started s;
  ASSERT_TRUE(s.ok);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_EQ(s.worker.post([&seen, t, i] { seen[t].push_back(i); }), 0);
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_EQ(s.worker.sync([] {}), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "producer " << t;
  }
}

TEST(WorkerThreadTest, DelayedPostsRunInDeadlineOrderNotEarly) {
  Started s;
  ASSERT_TRUE(s.ok);
  std::mutex mu;
  std::vector<int> order;
  std::vector<int64_t> lateness;
  const auto t0 = std::chrono::steady_clock::now();
  auto add = [&](int id, uint32_t delay) {
    ASSERT_EQ(s.worker.postDelayed(delay, [&, id, delay] {
      const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(id);
      lateness.push_back(ms - static_cast<int64_t>(delay));
    }), 0);
  };
  // Same delay: posting order. Shorter delay posted later: runs first.
  add(1, 60);
  add(2, 60);
  add(3, 20);
  add(4, 60);
  add(5, 0);
  add(6, 100);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order.size() == 6;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{5, 3, 1, 2, 4, 6}));
  // The timing wheel counts whole milliseconds from its last tick.
  for (int64_t late : lateness) EXPECT_GE(late, -1);
}

TEST(WorkerThreadTest, StopRunsEarlierWorkAndDropsLaterPosts) {
  Started s;
  ASSERT_TRUE(s.ok);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.worker.post([&] { ++ran; }), 0);
  s.worker.stop();
  EXPECT_EQ(ran.load(), 100);
  std::atomic<bool> late{false};
  EXPECT_EQ(s.worker.post([&] { late = true; }), kev::kErrStopped);
  EXPECT_EQ(s.worker.runInLoop([&] { late = true; }), kev::kErrStopped);
  EXPECT_EQ(s.worker.postDelayed(0, [&] { late = true; }), kev::kErrStopped);
  EXPECT_NE(s.worker.sync([&] { late = true; }), 0);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(late.load());
  s.worker.stop();  // a second stop is harmless
}

TEST(WorkerThreadTest, StopFromItsOwnThread) {
  Started s;
  ASSERT_TRUE(s.ok);
  std::atomic<bool> after{false};
  ASSERT_EQ(s.worker.post([&] { s.worker.stop(); }), 0);
  EXPECT_TRUE(waitUntil([&] { return !s.worker.running(); }));
  EXPECT_EQ(s.worker.post([&] { after = true; }), kev::kErrStopped);
  EXPECT_FALSE(after.load());
}

// A worker stopped or destroyed inside its own task leaves its thread to
// finish that task (here the tear-down of what the task held) on its own,
// then the thread's exit: its thread-local destructors, where a library
// frees its per-thread state. A process that exits meanwhile must wait for
// all of it: run into exit's tear-down, the thread would use what the
// process is destroying. The child's own exit handler, registered before the
// worker exists, marks the tear-down and stands in for a long one; the late
// work (in the task, or in a thread-local destructor the task armed) looks
// at the mark once it has slept past the child's exit. A worker only
// stopped in its task is kept to the end (as an owner whose tear-down ends
// after exit).
std::atomic<bool> g_exit_began{false};
std::shared_ptr<WorkerThread> g_kept_worker;

void LateWork() {
  std::this_thread::sleep_for(milliseconds(300));
  if (g_exit_began) _exit(3);
}

struct LateThreadExit {
  ~LateThreadExit() { LateWork(); }
};

struct ExitRow {
  const char* name;
  bool destroyed;      // the task drops the last reference, else stops it
  bool in_thread_exit; // the late work in a thread-local destructor
};

class WorkerThreadDeathTest : public ::testing::TestWithParam<ExitRow> {};

INSTANTIATE_TEST_SUITE_P(Where, WorkerThreadDeathTest,
                         ::testing::Values(ExitRow{"DestroyedLateInItsTask", true, false},
                                           ExitRow{"DestroyedLateInItsThreadLocalDestructors", true, true},
                                           ExitRow{"StoppedLateInItsTask", false, false},
                                           ExitRow{"StoppedLateInItsThreadLocalDestructors", false, true}),
                         [](const ::testing::TestParamInfo<ExitRow>& info) { return info.param.name; });

TEST_P(WorkerThreadDeathTest, ExitWaitsForAWorkerEndingOnItsOwnThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ExitRow row = GetParam();
  EXPECT_EXIT(
      {
        std::atexit([] {
          g_exit_began = true;
          std::this_thread::sleep_for(milliseconds(900));
        });
        auto worker = std::make_shared<WorkerThread>("exit-order");
        if (!worker->start()) _exit(2);
        std::atomic<bool> handed_over{false};
        WorkerThread* raw = worker.get();
        // Stopped only: the worker lives on until the static destructors.
        if (!row.destroyed) g_kept_worker = worker;
        raw->post([held = std::move(worker), &handed_over, row]() mutable {
          if (row.destroyed) {
            held.reset();  // the last reference: destroyed on its own thread
          } else {
            held->stop();
          }
          handed_over = true;
          if (!row.in_thread_exit) {
            LateWork();
          } else {
            static thread_local LateThreadExit armed;
            (void)armed;
          }
        });
        while (!handed_over) std::this_thread::sleep_for(milliseconds(1));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The token is cancelled either by reset() or by its destruction; both must
// wait for the running task and drop the rest of the token's work.
class TokenCancelTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Ways, TokenCancelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Destroy" : "Reset"; });

TEST_P(TokenCancelTest, OffThreadCancelWaitsForRunningTaskAndDropsTheRest) {
  Started s;
  ASSERT_TRUE(s.ok);
  auto token = std::make_unique<WorkerToken>(s.worker);
  WorkerToken other(s.worker);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::atomic<int> laterRan{0};
  std::atomic<int> otherRan{0};
  ASSERT_EQ(s.worker.post([&] {
    entered = true;
    std::this_thread::sleep_for(milliseconds(80));
    finished = true;
  }, token.get()), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(s.worker.post([&] { ++laterRan; }, token.get()), 0);
    ASSERT_EQ(s.worker.post([&] { ++otherRan; }, &other), 0);
  }
  ASSERT_EQ(s.worker.postDelayed(5, [&] { ++laterRan; }, token.get()), 0);
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  if (GetParam()) {
    token.reset();
  } else {
    token->reset();
  }
  EXPECT_TRUE(finished.load()) << "cancel returned while the token's task was still running";
  ASSERT_EQ(s.worker.sync([] {}), 0);
  std::this_thread::sleep_for(milliseconds(30));
  ASSERT_EQ(s.worker.sync([] {}), 0);
  EXPECT_EQ(laterRan.load(), 0);
  EXPECT_EQ(otherRan.load(), 10);
  if (token) {
    // Still usable after reset.
    std::atomic<bool> again{false};
    ASSERT_EQ(s.worker.post([&] { again = true; }, token.get()), 0);
    EXPECT_TRUE(waitUntil([&] { return again.load(); }));
  }
}

TEST(WorkerTokenTest, ResetInsideItsOwnTaskReturnsAtOnce) {
  Started s;
  ASSERT_TRUE(s.ok);
  WorkerToken token(s.worker);
  std::atomic<int> laterRan{0};
  std::promise<int64_t> resetTook;
  Gate gate(s.worker);
  ASSERT_EQ(s.worker.post([&] {
    const auto t = std::chrono::steady_clock::now();
    token.reset();
    resetTook.set_value(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count());
  }, &token), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.worker.post([&] { ++laterRan; }, &token), 0);
  gate.open();
  auto f = resetTook.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "reset dead-locked";
  EXPECT_LT(f.get(), 50);
  ASSERT_EQ(s.worker.sync([] {}), 0);
  EXPECT_EQ(laterRan.load(), 0);
}

TEST(WorkerTokenTest, DestroyedInsideItsOwnTask) {
  Started s;
  ASSERT_TRUE(s.ok);
  auto token = std::make_unique<WorkerToken>(s.worker);
  std::atomic<int> laterRan{0};
  std::atomic<bool> done{false};
  Gate gate(s.worker);
  ASSERT_EQ(s.worker.post([&] {
    token.reset();
    done = true;
  }, token.get()), 0);
  ASSERT_EQ(s.worker.post([&] { ++laterRan; }, token.get()), 0);
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  ASSERT_EQ(s.worker.sync([] {}), 0);
  EXPECT_EQ(laterRan.load(), 0);
}

TEST(WorkerTokenTest, TokenOfAnotherWorkerIsRefused) {
  Started a("a");
  Started b("b");
  ASSERT_TRUE(a.ok && b.ok);
  WorkerToken tokenOfB(b.worker);
  EXPECT_EQ(a.worker.post([] {}, &tokenOfB), kev::kErrNotBound);
}

TEST(WorkerTimerTest, OneShotFiresOnceAndRepeatingUntilStopped) {
  Started s;
  ASSERT_TRUE(s.ok);
  WorkerTimer once(s.worker);
  WorkerTimer repeat(s.worker);
  std::atomic<int> onceCount{0};
  std::atomic<int> repeatCount{0};
  std::atomic<bool> onWorker{true};
  EXPECT_EQ(once.start(10, false, [&] {
    ++onceCount;
    if (!s.worker.isCurrent()) onWorker = false;
  }), 1);
  EXPECT_EQ(repeat.start(10, true, [&] { ++repeatCount; }), 1);
  EXPECT_TRUE(once.armed());
  ASSERT_TRUE(waitUntil([&] { return repeatCount.load() >= 5; }));
  repeat.stop();
  const int stoppedAt = repeatCount.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(onceCount.load(), 1);
  EXPECT_FALSE(once.armed());
  EXPECT_EQ(repeatCount.load(), stoppedAt);
  EXPECT_TRUE(onWorker.load());
  // Re-armed after firing, it fires again.
  EXPECT_EQ(once.start(5, false, [&] { ++onceCount; }), 1);
  EXPECT_TRUE(waitUntil([&] { return onceCount.load() == 2; }));
}

TEST(WorkerTimerTest, DestructionOffThreadWaitsForRunningCallback) {
  Started s;
  ASSERT_TRUE(s.ok);
  for (bool repeat : {false, true}) {
    auto timer = std::make_unique<WorkerTimer>(s.worker);
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    ASSERT_EQ(timer->start(1, repeat, [&] {
      ++calls;
      entered = true;
      std::this_thread::sleep_for(milliseconds(60));
      finished = true;
    }), 1);
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    timer.reset();
    EXPECT_TRUE(finished.load()) << (repeat ? "repeating" : "one-shot");
    const int calledBefore = calls.load();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(calls.load(), calledBefore);
  }
}

TEST(WorkerTimerTest, StopOrDestroyFromInsideItsCallback) {
  Started s;
  ASSERT_TRUE(s.ok);
  WorkerTimer timer(s.worker);
  std::atomic<int> calls{0};
  ASSERT_EQ(timer.start(2, true, [&] {
    if (++calls == 3) timer.stop();
  }), 1);
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(calls.load(), 3);

  auto owned = std::make_unique<WorkerTimer>(s.worker);
  std::atomic<int> ownedCalls{0};
  ASSERT_EQ(owned->start(2, true, [&] {
    ++ownedCalls;
    owned.reset();
  }), 1);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(ownedCalls.load(), 1);
  ASSERT_EQ(s.worker.sync([&] { EXPECT_EQ(owned, nullptr); }), 0);
}

TEST(WorkerTimerTest, TimerOutlivingItsWorkerIsInert) {
  std::unique_ptr<WorkerTimer> timer;
  std::atomic<int> calls{0};
  {
    Started s;
    ASSERT_TRUE(s.ok);
    timer = std::make_unique<WorkerTimer>(s.worker);
    ASSERT_EQ(timer->start(1000, false, [&] { ++calls; }), 1);
  }
  EXPECT_EQ(timer->start(1, false, [&] { ++calls; }), 0);
  timer->stop();
  timer.reset();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace mvx_common
