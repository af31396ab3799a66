// The thread runtime's task runners: posting, clearing and destroying, and the
// cost of clearing, which must not grow with the number of other tasks queued
// on the thread (every live transaction keeps delayed tasks there).
#include "sdk/signal/signal_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/message_thread.h"

namespace zuv::signal {
namespace {

class ThreadRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::MessageThread::Create();
    thread_->Start();
    runtime_ = CreateThreadSignalRuntime(thread_.get());
  }
  void TearDown() override {
    OnThread([&] { runtime_.reset(); });
    thread_->Stop();
  }
  template <class F>
  void OnThread(F&& f) {
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { f(); });
  }
  // Waits until every task queued on the thread before this call has run.
  void Flush() { OnThread([] {}); }

  std::unique_ptr<rtc::MessageThread> thread_;
  std::shared_ptr<SignalRuntime> runtime_;
};

TEST_F(ThreadRuntimeTest, ClearAndDestroyDropOnlyTheirOwnTasks) {
  std::atomic<int> ran_a{0}, ran_b{0}, ran_gone{0};
  auto a = runtime_->CreateRunner("a");
  auto b = runtime_->CreateRunner("b");
  auto gone = runtime_->CreateRunner("gone");
  OnThread([&] {
    EXPECT_TRUE(a->IsCurrent());
    a->Post(RTC_FROM_HERE, [&] { ++ran_a; }, 0);
    a->Post(RTC_FROM_HERE, [&] { ++ran_a; }, 20);
    b->Post(RTC_FROM_HERE, [&] { ++ran_b; }, 20);
    gone->Post(RTC_FROM_HERE, [&] { ++ran_gone; }, 20);
    EXPECT_EQ(a->Pending(), 2u);
    a->Clear();
    EXPECT_EQ(a->Pending(), 0u);
    a->Post(RTC_FROM_HERE, [&] { ran_a += 10; }, 20);
    EXPECT_EQ(a->Pending(), 1u);
    gone.reset();
  });
  EXPECT_FALSE(a->IsCurrent());
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  Flush();
  EXPECT_EQ(ran_a.load(), 10);  // only the task posted after the clear
  EXPECT_EQ(ran_b.load(), 1);
  EXPECT_EQ(ran_gone.load(), 0);
  EXPECT_EQ(a->Pending(), 0u);
  OnThread([&] {
    a.reset();
    b.reset();
  });
}

// A transaction's runners are made, used, cleared and destroyed once per
// request. With many delayed tasks of other transactions queued, each of
// those steps used to walk the whole queue, so throughput collapsed as the
// queue grew.
TEST_F(ThreadRuntimeTest, ClearingCostDoesNotGrowWithTheQueue) {
  auto cycles = [&](int n) {
    const auto start = std::chrono::steady_clock::now();
    OnThread([&] {
      for (int i = 0; i < n; ++i) {
        auto runner = runtime_->CreateRunner("transaction");
        runner->Post(RTC_FROM_HERE, [] {}, 60000);
        runner->Post(RTC_FROM_HERE, [] {}, 5000);
        runner->Clear();
      }
    });
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  const int64_t empty_ms = cycles(3000);
  auto backlog = runtime_->CreateRunner("backlog");
  OnThread([&] {
    for (int i = 0; i < 30000; ++i) backlog->Post(RTC_FROM_HERE, [] {}, 60000 + i);
  });
  const int64_t loaded_ms = cycles(3000);
  EXPECT_LT(loaded_ms, 5 * empty_ms + 300) << "empty queue: " << empty_ms << " ms, 30000 queued: " << loaded_ms
                                           << " ms";
  OnThread([&] { backlog.reset(); });
}

}  // namespace
}  // namespace zuv::signal
