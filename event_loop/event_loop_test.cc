/*
 * Tests the loop mostly through its public calls, usually with a LoopThread running the loop while
 * the test body posts, syncs, registers and stops from its own thread. Tasks report back through
 * atomics that the body polls with waitUntil. Where the order of tasks matters, a spinning task
 * holds the loop thread while more work queues up, or the test calls init() and then loopOnce() or
 * loop() on its own thread. Upper bounds on elapsed time tell a real wakeup from a wait that
 * merely ran out.
 */
#include "event_loop/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_loop/event_loop_impl.h"
#include "event_loop/kev_test_util.h"

namespace kev {
namespace {

using test::LoopThread;
using test::nowUs;
using test::UdpPair;
using test::waitUntil;

class LoopTypesTest : public ::testing::TestWithParam<int> {};

// 0, 3 and 5 name no poller of their own, so they cover the fallback to epoll.
INSTANTIATE_TEST_SUITE_P(Types, LoopTypesTest, ::testing::Values(0, 1, 2, 3, 4, 5),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST_P(LoopTypesTest, RunsTasksOnEveryPollerType) {
  // pollType() reports the poller in use, not the number asked for: 3 is neither 1 nor 4, so 2 is
  // expected back.
  const int expectedType = GetParam() == 1 ? 1 : GetParam() == 4 ? 4 : 2;
  LoopThread t(GetParam());
  ASSERT_TRUE(t.initialised);
  EXPECT_EQ(t.loop.pollType(), expectedType);
  EXPECT_EQ(t.loop.isLevelTriggered(), expectedType == 2 ? 0 : 1);
  EXPECT_FALSE(t.loop.isInLoopThread());
  std::atomic<bool> onLoop{false};
  ASSERT_EQ(t.loop.post([&] { onLoop = t.loop.isInLoopThread(); }), kOk);
  EXPECT_TRUE(waitUntil([&] { return onLoop.load(); }));
}

TEST_P(LoopTypesTest, CrossThreadPostWakesALongWait) {
  // With a 1000 ms wait, a lost wakeup would hold the task back for up to a second and miss the
  // 50000 us bound below.
  LoopThread t(GetParam(), 1000);
  ASSERT_TRUE(t.initialised);
  // Let the loop settle into its 1000 ms wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<uint64_t> ranAt{0};
  const uint64_t postedAt = nowUs();
  ASSERT_EQ(t.loop.post([&] { ranAt = nowUs(); }), kOk);
  ASSERT_TRUE(waitUntil([&] { return ranAt.load() != 0; }));
  EXPECT_LT(ranAt - postedAt, 50000u);
}

TEST_P(LoopTypesTest, UdpReadinessThroughTheLoop) {
  LoopThread t(GetParam());
  ASSERT_TRUE(t.initialised);
  UdpPair udp;
  std::atomic<int> calls{0};
  ASSERT_EQ(t.loop.registerFd(udp.rx, kIORead,
                              [&](unsigned int, void*, unsigned long) {
                                // Reads a single datagram per call on purpose: the second one
                                // stays in the socket, and whether it causes another call tells
                                // level from edge triggering.
                                char buf[16];
                                recv(udp.rx, buf, sizeof(buf), 0);
                                ++calls;
                              }),
            kOk);
  // Both datagrams arrive while the loop is busy, so epoll sees one edge.
  std::atomic<bool> holding{false}, release{false};
  // Both sends must happen while this task occupies the loop thread; otherwise the poller could
  // report the first datagram alone and epoll would rightly call twice.
  t.loop.post([&] {
    holding = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
  ASSERT_TRUE(udp.send("one"));
  ASSERT_TRUE(udp.send("two"));
  release = true;
  ASSERT_TRUE(waitUntil([&] { return calls >= 1; }));
  if (t.loop.isLevelTriggered()) {
    EXPECT_TRUE(waitUntil([&] { return calls >= 2; }));
  } else {
    // The absence of a call can't be waited for, so an unwanted second one gets 30 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, 1);
  }
  // udp and calls are declared after t and destroyed before it, so the callback that refers to
  // them has to leave the loop first.
  EXPECT_EQ(t.loop.unregisterFd(udp.rx, false), kOk);
}

TEST(EventLoopTest, NamesFollowTheProcessWideCounter) {
  EventLoop a;
  EventLoop b(1);
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(a.name(), "EventLoop_" + std::to_string(a.id()));
  EXPECT_EQ(b.name(), "EventLoop_" + std::to_string(b.id()));
  // A copy shares the same Impl, so it takes no new number from the counter.
  EventLoop copy = a;
  EXPECT_EQ(copy.id(), a.id());
}

TEST(EventLoopTest, LoopThreadCallsRunInline) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  std::vector<std::string> order;
  std::atomic<bool> done{false};
  t.loop.post([&] {
    order.push_back("task");
    EXPECT_EQ(t.loop.runInLoop([&] { order.push_back("runInLoop"); }), kOk);
    EXPECT_EQ(t.loop.sync([&] { order.push_back("sync"); }), kOk);
    // post() queues even on the loop thread, unlike the two calls above, so "posted" lands after
    // "task end". The vector needs no lock: the loop thread alone touches it until done is set.
    EXPECT_EQ(t.loop.post([&] {
      order.push_back("posted");
      done = true;
    }),
              kOk);
    order.push_back("task end");
  });
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"task", "runInLoop", "sync", "task end", "posted"}));
}

TEST(EventLoopTest, TaskPostedByATaskRunsInTheNextCycleWithoutWaiting) {
  LoopThread t(2, 1000);
  ASSERT_TRUE(t.initialised);
  std::atomic<uint64_t> first{0}, second{0};
  t.loop.post([&] {
    first = nowUs();
    // Queued after the running batch was taken, so this task has to wait for another cycle. That
    // cycle must notice the non-empty queue instead of sleeping for its 1000 ms.
    t.loop.post([&] { second = nowUs(); });
  });
  ASSERT_TRUE(waitUntil([&] { return second.load() != 0; }));
  EXPECT_LT(second - first, 50000u);
}

TEST(EventLoopTest, SyncFromAnotherThread) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  // A plain variable is enough, since sync() returns only after the function has run.
  std::thread::id ranOn;
  EXPECT_EQ(t.loop.sync([&] { ranOn = std::this_thread::get_id(); }), kOk);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // An exception of the function reaches the caller; the loop goes on.
  EXPECT_THROW(t.loop.sync([] { throw std::runtime_error("in sync"); }), std::runtime_error);
  int value = 0;
  EXPECT_EQ(t.loop.sync([&] { value = 7; }), kOk);
  EXPECT_EQ(value, 7);
  t.stop();
  bool called = false;
  EXPECT_EQ(t.loop.sync([&] { called = true; }), kErrStopped);
  EXPECT_FALSE(called);
}

TEST(EventLoopTest, SyncOnANeverStartedLoopReturnsAtOnce) {
  EventLoop loop(2);
  bool called = false;
  // With no loop thread recorded, nobody would ever run the function, so waiting for it would
  // hang. registerFd() waits for the loop thread in the same way and gives the same answer.
  EXPECT_EQ(loop.sync([&] { called = true; }), kErrNotStarted);
  EXPECT_EQ(loop.registerFd(0, kIORead, [](unsigned int, void*, unsigned long) {}), kErrNotStarted);
  EXPECT_FALSE(called);
}

TEST(EventLoopTest, StopRunsWhatWasPostedBeforeAndNotifiesObserversOnce) {
  auto t = std::make_unique<LoopThread>(2);
  ASSERT_TRUE(t->initialised);
  // This handle shares the loop state with t->loop and is used to run the loop a second time after
  // t has stopped.
  EventLoop loop = t->loop;
  std::vector<int> activities;
  EXPECT_EQ(loop.addObserver([&](LoopActivity a) { activities.push_back(a); }), kOk);
  std::atomic<int> ran{0};
  // Holds the loop thread so that the next posts queue up behind it.
  std::atomic<bool> release{false};
  loop.post([&] {
    while (!release) std::this_thread::yield();
  });
  for (int i = 0; i < 3; ++i) loop.post([&] { ++ran; });
  // The three increments are still queued behind the spinning task here. They were accepted before
  // the stop, so the exit drain must run them, while whatever comes later is refused.
  loop.stop();
  bool late = false;
  EXPECT_EQ(loop.post([&] { late = true; }), kErrStopped);
  EXPECT_EQ(loop.postDelayed(1, [&] { late = true; }), kErrStopped);
  EXPECT_EQ(loop.addObserver([](LoopActivity) {}), kErrStopped);
  release = true;
  t->stop();
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(late);
  EXPECT_EQ(activities, std::vector<int>{0});

  // Run and stop again: the observer is gone.
  loop.clearStop();
  EXPECT_FALSE(loop.isStopped());
  std::thread again([&] {
    ASSERT_TRUE(loop.init());
    loop.loop(1000);
  });
  // init() clears the stop flag, so a stop() made before it would be lost. A completed sync shows
  // that the new thread is already past init() and running tasks.
  EXPECT_EQ(loop.sync([] {}), kOk);
  loop.stop();
  again.join();
  EXPECT_EQ(activities, std::vector<int>{0});
}

TEST(EventLoopTest, StopBeforeLoopRunsQueuedTasksAndReturnsAtOnce) {
  EventLoop loop(1);
  int ran = 0;
  int observed = 0;
  loop.post([&] { ++ran; });
  loop.addObserver([&](LoopActivity) { ++observed; });
  ASSERT_TRUE(loop.init());
  // Has to follow init(), which would clear the flag again. loop() then finds itself stopped from
  // the start and goes to its exit work without using the 1000 ms wait.
  loop.stop();
  const uint64_t t0 = nowUs();
  loop.loop(1000);
  EXPECT_LT(nowUs() - t0, 200000u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(loop.post([] {}), kErrStopped);
}

TEST(EventLoopTest, ThrowingTaskLeavesTheLoopButKeepsTheRestOfItsBatch) {
  EventLoop loop(2);
  ASSERT_TRUE(loop.init());
  std::vector<std::string> order;
  loop.post([&] { order.push_back("a"); });
  loop.post([&] { throw std::runtime_error("task failed"); });
  loop.post([&] { order.push_back("b"); });
  loop.post([&] { order.push_back("c"); });
  // "a" runs, the second task throws, and "b" and "c" remain from a batch already taken out of the
  // queue.
  EXPECT_THROW(loop.loopOnce(0), std::runtime_error);
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  // Queued behind the carried-over rest of the batch, which runs before the queue, hence a, b, c,
  // d.
  loop.post([&] { order.push_back("d"); });
  loop.loopOnce(0);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(EventLoopTest, TokensOfOtherOrDestroyedLoopsAreRefused) {
  LoopThread t(1);
  EventLoop other(1);
  EventLoop::Token foreign(other);
  bool ran = false;
  EXPECT_EQ(t.loop.post([&] { ran = true; }, &foreign), kErrNotBound);
  EXPECT_EQ(t.loop.postDelayed(1, [&] { ran = true; }, &foreign), kErrNotBound);
  // Stopping the token's own loop makes no difference: the refusal depends on which loop the token
  // is bound to.
  other.stop();
  EXPECT_EQ(t.loop.post([&] { ran = true; }, &foreign), kErrNotBound);

  EventLoop::Token orphan;
  {
    EventLoop gone(1);
    // The token holds the loop only weakly, so the loop still dies at the end of this scope.
    orphan = EventLoop::Token(gone);
  }
  EXPECT_TRUE(orphan.expired());
  EXPECT_EQ(t.loop.post([&] { ran = true; }, &orphan), kErrNotBound);
  // An unbound token counts as no token.
  EventLoop::Token unbound;
  std::atomic<bool> plain{false};
  EXPECT_EQ(t.loop.post([&] { plain = true; }, &unbound), kOk);
  EXPECT_TRUE(waitUntil([&] { return plain.load(); }));
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, CrossThreadUnregisterWithCloseReturnsAfterTheClose) {
  LoopThread t(1);
  ASSERT_TRUE(t.initialised);
  for (int i = 0; i < 20; ++i) {
    const int fd = test::udpSocket(nullptr);
    ASSERT_EQ(t.loop.registerFd(fd, kIORead, [](unsigned int, void*, unsigned long) {}), kOk);
    ASSERT_EQ(t.loop.unregisterFd(fd, true), kOk);
    errno = 0;
    // F_GETFD fails with EBADF only for a descriptor that isn't open, so this catches an
    // unregisterFd() that returns before the close is done.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }
  // The poller's refusal reaches the caller.
  EXPECT_EQ(t.loop.unregisterFd(-3, false), kPollBadFd);
}

TEST(EventLoopTest, CrossThreadRegistrationReportsThePollersRefusal) {
  LoopThread epoll(2);
  LoopThread poll(1);
  FILE* file = tmpfile();
  auto noop = [](unsigned int, void*, unsigned long) {};
  // epoll doesn't accept regular files, which makes a temporary file an easy way to provoke a
  // refusal by the system.
  EXPECT_EQ(epoll.loop.registerFd(fileno(file), kIORead, noop), kPollRefused);
  EXPECT_EQ(epoll.loop.registerFd(-1, kIORead, noop), kPollBadFd);
  // The descriptor was never registered with either loop. The two pollers answer the same mistake
  // with different codes, and each code must arrive unchanged across threads.
  EXPECT_EQ(epoll.loop.updateFd(fileno(file) + 1, kIORead), kPollRefused);
  EXPECT_EQ(poll.loop.updateFd(fileno(file) + 1, kIORead), kPollBadFd);
  UdpPair udp;
  EXPECT_EQ(epoll.loop.registerFd(udp.rx, kIORead, noop), kOk);
  EXPECT_EQ(epoll.loop.updateFd(udp.rx, kIORead | kIOWrite), kOk);
  epoll.loop.unregisterFd(udp.rx, false);
  epoll.loop.unregisterFd(fileno(file), false);
  fclose(file);
  epoll.stop();
  EXPECT_EQ(epoll.loop.registerFd(udp.rx, kIORead, noop), kErrStopped);
}

TEST(EventLoopTest, ObserversMayRemoveThemselvesOrResetTheirToken) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  EventLoop::Token self(t.loop);
  EventLoop::Token other(t.loop);
  std::atomic<int> calls{0};
  std::atomic<bool> otherTaskRan{false};
  ASSERT_EQ(self.addObserver([&](LoopActivity) {
    ++calls;
    // Runs on the loop thread, inside the observer it removes. Waiting for the running observer,
    // as a reset from another thread does, would deadlock here.
    self.reset();  // removes this very observer and cancels its tasks
  }),
            kOk);
  ASSERT_EQ(other.addObserver([&](LoopActivity) {
    ++calls;
    other.reset();
  }),
            kOk);
  // Gives this token a recorded task as well as an observer, so its reset covers both kinds of
  // work.
  t.loop.post([&] { otherTaskRan = true; }, &other);
  ASSERT_TRUE(waitUntil([&] { return otherTaskRan.load(); }));
  t.stop();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(self.expired());  // reset dropped its observer mark; the token stays usable
}

TEST(EventLoopTest, ResetFromAnotherThreadWaitsForARunningObserver) {
  EventLoop loop(1);
  EventLoop::Token token(loop);
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  token.addObserver([&](LoopActivity) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread runner([&] {
    ASSERT_TRUE(loop.init());
    // Stopping before loop() sends the runner straight to the exit path, where the observers are
    // called.
    loop.stop();
    loop.loop(0);
  });
  ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
  // Once inside is set, the observer is in its 50 ms sleep. A reset that didn't wait would return
  // with finished still false.
  token.reset();
  EXPECT_TRUE(finished);
  runner.join();
}

TEST(EventLoopTest, DestroyedLoopDropsQueuedTasksAndNotifiesObservers) {
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  int observed = -1;
  bool ran = false;
  {
    EventLoop loop(2);
    loop.post([&ran, captured] { ran = true; });
    loop.postDelayed(5, [&ran, captured] { ran = true; });
    loop.addObserver([&](LoopActivity a) { observed = a; });
    // From here on only the closures in the task queue and the timer keep the int alive, so watch
    // shows when both have been released.
    captured.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  EXPECT_EQ(observed, 0);
}

TEST(EventLoopTest, UnlimitedWaitWithoutTimersEndsOnPost) {
  // The largest uint32_t value, with no timer armed, leaves the wakeup from post() as the thing
  // that must end the wait.
  LoopThread t(2, 4294967295u);
  ASSERT_TRUE(t.initialised);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<bool> ran{false};
  t.loop.post([&] { ran = true; });
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 1000));
}

TEST(EventLoopTest, ManyProducersLoseNothing) {
  LoopThread t(2);
  ASSERT_TRUE(t.initialised);
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      // Relaxed order is enough because only the total is compared: 4 producers times 5000 posts
      // must give 20000.
      for (int i = 0; i < kEach; ++i) t.loop.post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(waitUntil([&] { return ran.load() == kProducers * kEach; }));
}

}  // namespace
}  // namespace kev
