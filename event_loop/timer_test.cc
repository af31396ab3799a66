#include "event_loop/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "event_loop/event_loop_impl.h"
#include "event_loop/kev_test_util.h"
#include "event_loop/timer_manager.h"

namespace kev {
namespace {

using test::LoopThread;
using test::nowUs;
using test::waitUntil;

std::atomic<uint64_t> g_now{0};
uint64_t fakeNow() { return g_now.load(); }

// The wheel of a loop that this thread owns, driven by a fake clock the way
// the loop drives it: process, wait as long as asked, process again.
class WheelTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 100000;

  void SetUp() override {
    loop_ = std::make_unique<EventLoop>(2);
    ASSERT_TRUE(loop_->init());
    wheel_ = loop_->impl()->timerManager().get();
    wheel_->setClockForTesting(&fakeNow);
    g_now = kStart;
  }

  uint64_t process() {
    uint64_t timeout = 0;
    wheel_->process(&timeout);
    waits_.push_back(timeout);
    return timeout;
  }

  // Runs cycles until the clock reaches `until`.
  void runUntil(uint64_t until) {
    for (;;) {
      const uint64_t wait = process();
      if (g_now >= until) return;
      g_now += std::min<uint64_t>(std::max<uint64_t>(wait, 1), until - g_now);
    }
  }

  int levelOf(const Timer& t) const { return t.impl()->entry().level; }
  int slotOf(const Timer& t) const { return t.impl()->entry().slot; }

  std::unique_ptr<EventLoop> loop_;
  TimerManager* wheel_ = nullptr;
  std::vector<uint64_t> waits_;
};

TEST_F(WheelTest, PlacementByDistanceFromTheBase) {
  Timer anchor(*loop_);
  ASSERT_EQ(anchor.schedule(5, Timer::kOnce, [] {}), 1);
  ASSERT_EQ(wheel_->base(), kStart);  // the first timer of an empty wheel sets the base
  const struct {
    uint32_t delay;
    int level;
    int slot;
  } cases[] = {
      {0, 0, (kStart + 1) & 255},
      {1, 0, (kStart + 1) & 255},
      {255, 0, (kStart + 255) & 255},
      {256, 0, (kStart + 256) & 255},
      {257, 1, ((kStart + 257) >> 8) & 255},
      {65536, 1, ((kStart + 65536) >> 8) & 255},
      {65537, 2, ((kStart + 65537) >> 16) & 255},
      {70000, 2, ((kStart + 70000) >> 16) & 255},
      {16777216, 2, ((kStart + 16777216) >> 16) & 255},
      {16777217, 3, ((kStart + 16777217) >> 24) & 255},
      {4294967295u, 3, ((kStart + 4294967295u) >> 24) & 255},
  };
  std::vector<std::unique_ptr<Timer>> timers;
  for (const auto& c : cases) {
    timers.push_back(std::make_unique<Timer>(*loop_));
    ASSERT_EQ(timers.back()->schedule(c.delay, Timer::kOnce, [] {}), 1) << c.delay;
    EXPECT_EQ(levelOf(*timers.back()), c.level) << c.delay;
    EXPECT_EQ(slotOf(*timers.back()), c.slot) << c.delay;
    if (c.level == 0) {
      EXPECT_TRUE(wheel_->level0Bit(c.slot));
    }
  }
  EXPECT_EQ(wheel_->count(), 1 + static_cast<int>(std::size(cases)));
  // Two timers in one slot: the bit stays until the last one leaves.
  timers[0]->cancel();
  EXPECT_TRUE(wheel_->level0Bit((kStart + 1) & 255));
  timers[1]->cancel();
  EXPECT_FALSE(wheel_->level0Bit((kStart + 1) & 255));
  EXPECT_EQ(levelOf(*timers[1]), -1);
}

TEST_F(WheelTest, CascadedTimersFireExactlyAtTheirDeadline) {
  const uint32_t delays[] = {1,   2,   200, 255,  256,  257,   300,   511,   512,  513,
                             999, 1000, 4097, 65535, 65536, 65537, 70000, 131071, 300000};
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<uint64_t> firedAt(std::size(delays), 0);
  std::vector<int> levelsSeen;
  for (size_t i = 0; i < std::size(delays); ++i) {
    // Arm them at different points of a 256 ms block, the loop running between.
    runUntil(g_now + 37);
    timers.push_back(std::make_unique<Timer>(*loop_));
    ASSERT_EQ(timers.back()->schedule(delays[i], Timer::kOnce, [&, i] { firedAt[i] = g_now; }), 1);
    process();
  }
  const uint64_t armEnd = g_now;
  Timer* watched = timers[16].get();  // 70000 ms: level 2, then 1, then 0
  uint64_t until = armEnd + 300000 + 37;
  while (g_now < until) {
    const uint64_t wait = process();
    if (levelsSeen.empty() || levelsSeen.back() != levelOf(*watched)) levelsSeen.push_back(levelOf(*watched));
    g_now += std::min<uint64_t>(std::max<uint64_t>(wait, 1), until - g_now);
  }
  process();
  for (size_t i = 0; i < std::size(delays); ++i) {
    const uint64_t armedAt = kStart + 37 * (i + 1);
    EXPECT_EQ(firedAt[i], armedAt + delays[i]) << "delay " << delays[i];
  }
  EXPECT_EQ(levelsSeen, (std::vector<int>{2, 1, 0, -1}));
  // While timers sat in the upper levels the wait never passed a 256 ms boundary.
  for (uint64_t w : waits_) {
    if (w != TimerManager::kNoTimeout) {
      EXPECT_LE(w, 256u);
    }
  }
}

TEST_F(WheelTest, ZeroDelayFiresInTheNextTickNeverInsideSchedule) {
  Timer t(*loop_);
  int fired = 0;
  ASSERT_EQ(t.schedule(0, Timer::kOnce, [&] { ++fired; }), 1);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(process(), 1u);  // same millisecond: wait one tick
  EXPECT_EQ(fired, 0);
  g_now += 1;
  process();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.isArmed());
}

TEST_F(WheelTest, TimerArmedInTheSameMillisecondNeverWaitsOnAStaleTimeout) {
  Timer longer(*loop_);
  longer.schedule(200, Timer::kOnce, [] {});
  g_now += 10;
  EXPECT_EQ(process(), 190u);
  Timer shorter(*loop_);
  int fired = 0;
  shorter.schedule(2, Timer::kOnce, [&] { ++fired; });
  EXPECT_EQ(process(), 2u);  // same millisecond as the last pass
  runUntil(g_now + 2);
  EXPECT_EQ(fired, 1);
}

TEST_F(WheelTest, OnlyUpperLevelTimersWakeTheLoopAtEachBoundary) {
  Timer t(*loop_);
  t.schedule(1000, Timer::kOnce, [] {});
  const uint64_t first = process();
  EXPECT_EQ(first, 256 - (kStart & 255));
  g_now += first;
  EXPECT_EQ(process(), 256u);
}

TEST_F(WheelTest, RearmRules) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> secondWatch = second;
  std::vector<int> fired;
  Timer t(*loop_);
  ASSERT_EQ(t.schedule(50, Timer::kOnce, [&fired, first] { fired.push_back(*first); }), 1);
  first.reset();
  runUntil(kStart + 20);
  // Same delay while armed: deadline and callback stay, the new one is dropped.
  ASSERT_EQ(t.schedule(50, Timer::kOnce, [&fired, second] { fired.push_back(*second); }), 1);
  second.reset();
  EXPECT_TRUE(secondWatch.expired());
  runUntil(kStart + 50);
  EXPECT_EQ(fired, std::vector<int>{1});

  // Another delay restarts from now with the new callback.
  ASSERT_EQ(t.schedule(30, Timer::kOnce, [&] { fired.push_back(3); }), 1);
  runUntil(kStart + 60);
  ASSERT_EQ(t.schedule(40, Timer::kOnce, [&] { fired.push_back(4); }), 1);
  runUntil(kStart + 99);
  EXPECT_EQ(fired, std::vector<int>{1});
  runUntil(kStart + 100);
  EXPECT_EQ(fired, (std::vector<int>{1, 4}));
}

TEST_F(WheelTest, RearmAndCancelFromInsideTheCallback) {
  Timer once(*loop_);
  Timer repeating(*loop_);
  std::vector<uint64_t> onceAt, repeatAt;
  once.schedule(10, Timer::kOnce, [&] {
    onceAt.push_back(g_now);
    if (onceAt.size() == 1) once.schedule(20, Timer::kOnce, [&] { onceAt.push_back(g_now); });
  });
  repeating.schedule(15, Timer::kRepeat, [&] {
    repeatAt.push_back(g_now);
    if (repeatAt.size() == 2) repeating.cancel();
  });
  runUntil(kStart + 200);
  EXPECT_EQ(onceAt, (std::vector<uint64_t>{kStart + 10, kStart + 30}));
  EXPECT_EQ(repeatAt, (std::vector<uint64_t>{kStart + 15, kStart + 30}));
  EXPECT_FALSE(repeating.isArmed());
}

TEST_F(WheelTest, RepeatingTimerRestartsFromALateRun) {
  Timer t(*loop_);
  std::vector<uint64_t> at;
  t.schedule(1000, Timer::kRepeat, [&] { at.push_back(g_now); });
  runUntil(kStart + 1000);
  g_now = kStart + 2300;  // the loop was busy 300 ms past the next deadline
  process();
  runUntil(kStart + 3300);
  EXPECT_EQ(at, (std::vector<uint64_t>{kStart + 1000, kStart + 2300, kStart + 3300}));
}

TEST_F(WheelTest, SameDelaySameMillisecondFireInArmingOrder) {
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 5; ++i) {
    timers.push_back(std::make_unique<Timer>(*loop_));
    timers.back()->schedule(300, Timer::kOnce, [&order, i] { order.push_back(i); });
  }
  runUntil(kStart + 300);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(WheelTest, ThrowingCallbackKeepsTheOtherDueTimers) {
  Timer bad(*loop_);
  Timer good(*loop_);
  int goodRuns = 0;
  bad.schedule(5, Timer::kOnce, [] { throw std::runtime_error("timer failed"); });
  good.schedule(5, Timer::kOnce, [&] { ++goodRuns; });
  g_now += 5;
  EXPECT_THROW(process(), std::runtime_error);
  EXPECT_EQ(goodRuns, 0);
  EXPECT_FALSE(bad.isArmed());
  g_now += 1;
  process();
  EXPECT_EQ(goodRuns, 1);
}

TEST_F(WheelTest, DelayedTaskOfADestroyedLoopNeverRunsAndIsReleased) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  bool ran = false;
  ASSERT_EQ(loop_->postDelayed(5, [&ran, captured] { ran = true; }), kOk);
  captured.reset();
  Timer orphan(*loop_);
  loop_.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  auto cb = std::make_shared<int>(0);
  std::weak_ptr<int> cbWatch = cb;
  EXPECT_EQ(orphan.schedule(5, Timer::kOnce, [cb] {}), 0);
  cb.reset();
  EXPECT_TRUE(cbWatch.expired());
  orphan.cancel();
  EXPECT_FALSE(orphan.isArmed());
}

// Real loops and threads.

TEST(TimerTest, CrossThreadCancelWaitsForARunningCallback) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  Timer timer(t.loop);
  std::atomic<bool> started{false}, finished{false};
  ASSERT_EQ(timer.schedule(1, Timer::kRepeat,
                           [&] {
                             started = true;
                             std::this_thread::sleep_for(std::chrono::milliseconds(60));
                             finished = true;
                           }),
            1);
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));
  timer.cancel();
  EXPECT_TRUE(finished);
  finished = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(finished);  // a cancelled repeating timer stays quiet

  Timer idle(t.loop);
  const uint64_t t0 = nowUs();
  idle.cancel();
  EXPECT_LT(nowUs() - t0, 5000u);
}

TEST(TimerTest, RearmFromAnotherThreadWhileTheCallbackRunsIsKept) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  Timer timer(t.loop);
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  std::function<void()> callback = [&] {
    inside = true;
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  ASSERT_EQ(timer.schedule(1, Timer::kOnce, callback), 1);
  ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
  // Same delay as the running arming: it is not in the wheel, so this arms anew.
  ASSERT_EQ(timer.schedule(1, Timer::kOnce, callback), 1);
  EXPECT_TRUE(waitUntil([&] { return runs == 2; }));
  EXPECT_TRUE(waitUntil([&] { return !timer.isArmed(); }));
}

TEST(TimerTest, TimerArmedFromAnotherThreadWakesAnIdleLoop) {
  LoopThread t(2, 1000);
  ASSERT_TRUE(t.initialised);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Timer timer(t.loop);
  std::atomic<uint64_t> firedAt{0};
  const uint64_t armedAt = nowUs();
  ASSERT_EQ(timer.schedule(10, Timer::kOnce, [&] { firedAt = nowUs(); }), 1);
  ASSERT_TRUE(waitUntil([&] { return firedAt.load() != 0; }));
  EXPECT_GE(firedAt - armedAt, 10000u);
  EXPECT_LT(firedAt - armedAt, 60000u);
}

// Armed at every fraction of a millisecond, from the loop's thread and from
// another one: no timer fires before its delay has passed in full.
TEST(TimerTest, NeverFiresBeforeItsDelay) {
  LoopThread t(2, 1000);
  ASSERT_TRUE(t.initialised);
  constexpr int kTimers = 60;
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<std::atomic<uint64_t>> armedAt(kTimers), firedAt(kTimers);
  std::vector<uint32_t> delays(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<Timer>(t.loop));
    delays[i] = 1 + static_cast<uint32_t>(i % 7);
  }
  auto arm = [&](int i) {
    armedAt[i] = nowUs();
    timers[i]->schedule(delays[i], Timer::kOnce, [&, i] { firedAt[i] = nowUs(); });
  };
  for (int i = 0; i < kTimers; ++i) {
    // A different sub-millisecond phase for each.
    std::this_thread::sleep_for(std::chrono::microseconds(170 + 37 * (i % 5)));
    if (i % 2 == 0) {
      arm(i);
    } else {
      std::atomic<bool> done{false};
      ASSERT_EQ(t.loop.post([&, i] {
        arm(i);
        done = true;
      }),
                kOk);
      ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    }
  }
  ASSERT_TRUE(waitUntil([&] {
    for (auto& f : firedAt)
      if (f.load() == 0) return false;
    return true;
  }));
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_GE(firedAt[i] - armedAt[i], delays[i] * 1000u) << "timer " << i << " of " << delays[i] << " ms";
  }
}

TEST(TimerTest, DelayedTasksRunOnTheLoopThreadAfterTheirDelay) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  std::atomic<uint64_t> ranAt{0};
  std::atomic<bool> onLoop{false};
  const uint64_t postedAt = nowUs();
  ASSERT_EQ(t.loop.postDelayed(20, [&] {
    onLoop = t.loop.isInLoopThread();
    ranAt = nowUs();
  }),
            kOk);
  ASSERT_TRUE(waitUntil([&] { return ranAt.load() != 0; }));
  EXPECT_TRUE(onLoop);
  EXPECT_GE(ranAt - postedAt, 20000u);
  EXPECT_LT(ranAt - postedAt, 80000u);
}

// Microseconds the calling thread has spent runnable but waiting for a CPU;
// 0 where the kernel keeps no scheduler statistics.
int64_t runQueueWaitUs() {
  std::ifstream in("/proc/thread-self/schedstat");
  int64_t runningNs = 0, waitingNs = 0;
  if (!(in >> runningNs >> waitingNs)) return 0;
  return waitingNs / 1000;
}

// Timers of 1 to 520 ms on a loop kept busy by a task that re-posts itself:
// none may fire more than a few milliseconds late, also those that cascade.
// Lateness counts only the time the loop thread had a CPU: what it spent
// waiting for one on a loaded machine is not the wheel's doing.
TEST(TimerTest, LatenessOnABusyLoop) {
  LoopThread t(1, 1000);
  ASSERT_TRUE(t.initialised);
  std::atomic<bool> busy{true};
  std::function<void()> spin = [&] {
    const uint64_t end = nowUs() + 300;
    while (nowUs() < end) {
    }
    if (busy) t.loop.post(spin);
  };
  t.loop.post(spin);
  constexpr int kTimers = 60;
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<int64_t> lateness(kTimers, -1000000);
  std::vector<int64_t> stalled(kTimers, 0);
  std::atomic<int> fired{0};
  t.loop.sync([&] {
    for (int i = 0; i < kTimers; ++i) {
      const uint32_t delay = 1 + static_cast<uint32_t>(i) * 520 / kTimers + static_cast<uint32_t>(i % 7);
      timers.push_back(std::make_unique<Timer>(t.loop));
      const int64_t waitedBefore = runQueueWaitUs();
      const uint64_t due = nowUs() + delay * 1000ull;
      timers.back()->schedule(delay, Timer::kOnce, [&, i, due, waitedBefore] {
        lateness[i] = static_cast<int64_t>(nowUs()) - static_cast<int64_t>(due);
        stalled[i] = runQueueWaitUs() - waitedBefore;
        ++fired;
      });
    }
  });
  ASSERT_TRUE(waitUntil([&] { return fired == kTimers; }, 30000));
  busy = false;
  t.stop();
  // The wheel counts whole milliseconds: a timer may fire up to one tick
  // before its deadline measured in microseconds.
  EXPECT_GE(*std::min_element(lateness.begin(), lateness.end()), -1000);
  std::vector<int64_t> ownLateness(kTimers);
  for (int i = 0; i < kTimers; ++i) ownLateness[i] = lateness[i] - stalled[i];
  std::sort(ownLateness.begin(), ownLateness.end());
  EXPECT_LT(ownLateness[kTimers / 2], 3000);
  EXPECT_LT(ownLateness.back(), 30000);
  timers.clear();
}

TEST(TimerTest, ArmingRacingTheLoopsDestructionIsHarmless) {
  for (int round = 0; round < 5; ++round) {
    auto t = std::make_unique<LoopThread>(round % 2 ? 1 : 2);
    ASSERT_TRUE(t->initialised);
    auto timer = std::make_shared<Timer>(t->loop);
    std::atomic<bool> stopArming{false};
    std::atomic<int> refused{0};
    std::thread armer([&] {
      uint32_t d = 0;
      while (!stopArming) {
        if (timer->schedule(d++ % 3, Timer::kOnce, [] {}) == 0) ++refused;
        if (d % 2) timer->cancel();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.reset();  // stops the loop and drops the last handle
    ASSERT_TRUE(waitUntil([&] { return refused > 0; }));
    stopArming = true;
    armer.join();
  }
}

}  // namespace
}  // namespace kev
