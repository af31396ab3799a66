/*
 * Checks what a token promises about cancellation: once a reset from another thread returns, none
 * of the token's tasks is running or will start, while other work on the loop goes on. Most cases
 * hold the loop inside a blocking task, queue work behind it, reset or destroy the token, and then
 * compare atomic counters. Further cases cover unbound tokens, resets from inside a callback, a
 * loop that dies first, trimming of finished slots and the observer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "event_loop/event_loop.h"
#include "event_loop/event_loop_impl.h"
#include "event_loop/kev_test_util.h"
#include "event_loop/timer.h"

namespace kev {
namespace {

using test::LoopThread;
using test::nowUs;
using test::waitUntil;

TEST(TokenTest, UnboundTokenIsInertAndResetIsRepeatable) {
  EventLoop::Token unbound;
  EXPECT_FALSE(unbound.bound());
  const uint64_t t0 = nowUs();
  unbound.reset();
  unbound.cancelTasks();
  // An unbound token has nothing to wait for, so both calls together must stay under 5 ms.
  EXPECT_LT(nowUs() - t0, 5000u);
  EXPECT_EQ(unbound.addObserver([](LoopActivity) {}), kErrNotBound);

  LoopThread t(1);
  EventLoop::Token token(t.loop);
  token.reset();
  token.reset();
  std::atomic<bool> ran{false};
  EXPECT_EQ(t.loop.post([&] { ran = true; }, &token), kOk);  // still usable after reset
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

// A loop thread held inside a task of `token`, with more work queued behind it.
struct BlockedLoop {
  // The task captures `this`, so the object has to outlive it. Both flags are initialised before
  // the constructor body posts, so the task cannot see them unset.
  explicit BlockedLoop(LoopThread& t, EventLoop::Token* token) {
    t.loop.post(
        [this] {
          inside = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          finished = true;
        },
        token);
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
};

TEST(TokenTest, ResetFromAnotherThreadWaitsForTheRunningTaskAndCancelsTheRest) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  EventLoop::Token token(t.loop);
  EventLoop::Token other(t.loop);
  BlockedLoop blocked(t, &token);
  std::atomic<int> tokenRuns{0}, otherRuns{0}, plainRuns{0};
  for (int i = 0; i < 3; ++i) {
    t.loop.post([&] { ++tokenRuns; }, &token);
    t.loop.post([&] { ++otherRuns; }, &other);
    t.loop.post([&] { ++plainRuns; });
  }
  std::atomic<bool> delayedRan{false};
  // Due after 5 ms, normally while the 60 ms blocking task still holds the loop, so the timer is
  // waiting when the reset comes.
  t.loop.postDelayed(5, [&] { delayedRan = true; }, &token);
  ASSERT_TRUE(waitUntil([&] { return blocked.inside.load(); }));
  token.reset();
  // True only if reset() blocked until the running task had returned, since `inside` is set before
  // the sleep and `finished` after it.
  EXPECT_TRUE(blocked.finished);
  // Token tasks were queued between these, so the others reaching 3 shows that the loop went on
  // past the cancelled slots.
  ASSERT_TRUE(waitUntil([&] { return otherRuns == 3 && plainRuns == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tokenRuns, 0);
  EXPECT_FALSE(delayedRan);
}

TEST(TokenTest, ResetFromInsideItsOwnTaskDoesNotWait) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  EventLoop::Token token(t.loop);
  std::atomic<bool> selfDone{false};
  std::atomic<int> later{0};
  std::atomic<bool> delayedRan{false};
  std::atomic<bool> plainRan{false};
  std::atomic<bool> release{false};
  t.loop.post([&] {  // everything below is queued before the reset runs
    while (!release) std::this_thread::yield();
  });
  t.loop.post(
      [&] {
        // Waiting here would deadlock: the task holds its slot's run mutex, and the loop thread
        // would block on itself.
        token.reset();  // must not wait for this very task
        selfDone = true;
      },
      &token);
  t.loop.post([&] { ++later; }, &token);
  // Due well after the reset: a timer already due when the blocking task
  // ends may run before the queued reset (a 1 ms delay did on a loaded
  // machine), and then it ran legitimately.
  constexpr int kDelayMs = 100;
  const auto posted = std::chrono::steady_clock::now();
  t.loop.postDelayed(kDelayMs, [&] { delayedRan = true; }, &token);
  t.loop.post([&] { plainRan = true; });
  release = true;
  ASSERT_TRUE(waitUntil([&] { return selfDone && plainRan; }));
  // The timer is due 100 ms after `posted`; waking at 150 ms leaves 50 ms in which a surviving one
  // would show.
  std::this_thread::sleep_until(posted + std::chrono::milliseconds(kDelayMs + 50));
  EXPECT_EQ(later, 0);
  EXPECT_FALSE(delayedRan);
}

TEST(TokenTest, DelayedTaskResetFromInsideItselfAndRunningOneIsWaitedFor) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  EventLoop::Token token(t.loop);
  std::atomic<bool> selfReset{false};
  t.loop.postDelayed(
      1,
      [&] {
        token.reset();
        selfReset = true;
      },
      &token);
  ASSERT_TRUE(waitUntil([&] { return selfReset.load(); }));

  std::atomic<bool> inside{false}, finished{false};
  // The token is used again after its self-reset. This time the reset comes from the test thread,
  // so it has to sit out the 50 ms callback.
  t.loop.postDelayed(
      1,
      [&] {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
      },
      &token);
  ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
  token.reset();
  EXPECT_TRUE(finished);
}

TEST(TokenTest, TokenOfADestroyedLoopStillReleasesWhatItRecorded) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  EventLoop::Token token;
  {
    EventLoop loop(1);
    token = EventLoop::Token(loop);
    ASSERT_EQ(loop.post([captured] {}, &token), kOk);
    ASSERT_EQ(loop.postDelayed(1000, [captured] {}, &token), kOk);
    // From here only the two queued callbacks keep the integer alive, so `watch` shows when both
    // have been destroyed.
    captured.reset();
    EventLoop second = loop;  // the last handle goes below; the token keeps the slots
  }
  EXPECT_TRUE(token.expired());
  EventLoop fresh(1);
  // The token stays tied to the loop it was made for, and a different live loop refuses it.
  EXPECT_EQ(fresh.post([] {}, &token), kErrNotBound);
  // The loop is gone, so the weak pointer locks to null and no observer is removed, yet the
  // recorded slots are still released.
  token.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(TokenTest, FinishedTasksAreTrimmedFromTheFrontWhenMoreAreQueued) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  EventLoop::Token token(t.loop);
  std::atomic<bool> release{false};
  // This blocker carries no token and keeps the 50 tasks from finishing while they are queued;
  // otherwise later posts would already trim earlier slots.
  t.loop.post([&] {
    while (!release) std::this_thread::yield();
  });
  for (int i = 0; i < 50; ++i) t.loop.post([] {}, &token);
  release = true;
  ASSERT_EQ(t.loop.sync([] {}), kOk);  // all 50 have run
  // Running a task does not shrink the list; only recording another one does. The next post
  // therefore drops all 50 finished slots and leaves at most its own.
  EXPECT_EQ(token.impl()->recordedTasks(), 50u);
  t.loop.post([] {}, &token);
  EXPECT_LE(token.impl()->recordedTasks(), 1u);
}

TEST(TokenTest, DestroyingATokenCancelsLikeResetAndRemovesItsObserver) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  auto token = std::make_unique<EventLoop::Token>(t.loop);
  // Posted without a token, so destroying the token below does not wait for it.
  BlockedLoop blocked(t, nullptr);
  std::atomic<int> runs{0};
  std::atomic<int> observed{0};
  t.loop.post([&] { ++runs; }, token.get());
  t.loop.postDelayed(1, [&] { ++runs; }, token.get());
  ASSERT_EQ(token->addObserver([&](LoopActivity) { ++observed; }), kOk);
  EXPECT_FALSE(token->expired());
  ASSERT_TRUE(waitUntil([&] { return blocked.inside.load(); }));
  // This resets the unique_ptr: it deletes the Token, whose Impl destructor then runs the token's
  // own reset().
  token.reset();
  // `blocked` is destroyed before `t`, so its task must have written its last flag by then.
  ASSERT_TRUE(waitUntil([&] { return blocked.finished.load(); }));
  t.stop();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(observed, 0);
}

TEST(TokenTest, CancelTasksKeepsTheObserver) {
  EventLoop loop(2);
  ASSERT_TRUE(loop.init());
  EventLoop::Token token(loop);
  // Plain integers are enough because this thread runs the loop itself, in loop(0) below.
  int observed = 0;
  int ran = 0;
  token.addObserver([&](LoopActivity) { ++observed; });
  loop.post([&] { ++ran; }, &token);
  loop.cancelTasks(&token);
  loop.stop();
  loop.loop(0);
  // The task was cancelled before the loop ran, while the observer was still called once. A full
  // reset would have removed it too.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(observed, 1);
  EXPECT_TRUE(token.expired());  // its observer node went with the drain
}

TEST(TokenTest, ConcurrentResetsAndPostsNeverRunACancelledTask) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  for (int round = 0; round < 20; ++round) {
    EventLoop::Token token(t.loop);
    std::atomic<bool> cancelled{false};
    std::atomic<int> lateRuns{0};
    std::thread poster([&] {
      for (int i = 0; i < 200; ++i) {
        t.loop.post(
            [&] {
              if (cancelled) ++lateRuns;
            },
            &token);
      }
    });
    // Posting ends before the reset, so the race is between the loop working through 200 tasks and
    // the reset cancelling the remainder.
    poster.join();
    token.reset();
    // Set only after reset() has returned, so a task that reads true started too late or was not
    // waited for.
    cancelled = true;
    // Flushes the queue before the check and before the locals captured by reference go out of
    // scope.
    ASSERT_EQ(t.loop.sync([] {}), kOk);
    EXPECT_EQ(lateRuns, 0);
  }
}

}  // namespace
}  // namespace kev
