#include "src/dispatcher/engine_internal_type_define.h"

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
#include "src/dispatcher/event_dispatcher_test_util.h"

namespace vela::rtc {
namespace {

using zuv::base::ThreadProxy;
using zuv::base::ThreadProxySwitches;

// Counts runs and deletions of a posted task.
class CountedTask : public ThreadProxy::Runnable {
 public:
  CountedTask(std::atomic<int>* ran, std::atomic<int>* deleted) : ran_(ran), deleted_(deleted) {}
  ~CountedTask() override { ++*deleted_; }
  void Run() override { ++*ran_; }

 private:
  std::atomic<int>* ran_;
  std::atomic<int>* deleted_;
};

class ThreadWrapperTest : public ::testing::TestWithParam<test::ProxyVariant> {
 protected:
  void SetUp() override { base::SetConsoleSeverity(base::LogSeverity::kNone); }
  ThreadProxySwitches Switches() const { return GetParam().switches; }
};

TEST_P(ThreadWrapperTest, RunsTasksInOrderOnItsNamedThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> names;
  ::rtc::Event done;
  ThreadWrapper wrapper("kiso-rtc-task-thread", Switches());
  EXPECT_EQ(wrapper.proxy()->delegate() != nullptr, Switches().use_thread_delegate);
  for (int i = 0; i < 50; ++i) {
    wrapper.PostClosure(RTC_FROM_HERE, [&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      names.push_back(std::string(::rtc::MessageThread::Current()->name()));
      EXPECT_TRUE(wrapper.IsCurrent());
    });
  }
  wrapper.PostClosure(RTC_FROM_HERE, [&] { done.Set(); });
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const std::string& name : names) EXPECT_EQ(name, "kiso-rtc-task-thread");
  EXPECT_FALSE(wrapper.IsCurrent());
}

TEST_P(ThreadWrapperTest, DestructionDropsQueuedAndDelayedTasks) {
  std::atomic<int> ran{0}, deleted{0};
  std::atomic<bool> running_task_done{false};
  ::rtc::Event entered, release;
  auto wrapper = std::make_unique<ThreadWrapper>("kiso-rtc-device-thread", Switches());
  wrapper->PostClosure(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(webrtc::TimeDelta::Seconds(5));
    running_task_done = true;
  });
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(5)));
  for (int i = 0; i < 5; ++i) wrapper->PostTask(RTC_FROM_HERE, new CountedTask(&ran, &deleted));
  for (int i = 0; i < 5; ++i) wrapper->PostTask(RTC_FROM_HERE, new CountedTask(&ran, &deleted), 60000);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Set();
  });
  // Returns once the running task has finished and the thread has stopped.
  wrapper.reset();
  EXPECT_TRUE(running_task_done.load());
  releaser.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(deleted.load(), 10);
}

TEST_P(ThreadWrapperTest, ClearDropsPendingWorkButKeepsTheThread) {
  std::atomic<int> ran{0}, deleted{0};
  ::rtc::Event done;
  ThreadWrapper wrapper("kiso-rtc-sdk-sync-state-thread", Switches());
  for (int i = 0; i < 3; ++i) wrapper.PostTask(RTC_FROM_HERE, new CountedTask(&ran, &deleted), 60000);
  wrapper.Clear();
  EXPECT_EQ(deleted.load(), 3);
  wrapper.PostClosure(RTC_FROM_HERE, [&] { done.Set(); });
  EXPECT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  EXPECT_EQ(ran.load(), 0);
}

TEST_P(ThreadWrapperTest, SameNameGivesIndependentThreads) {
  ::rtc::Event a_blocked, release, b_ran;  // outlive the threads
  ThreadWrapper a("audio-device-thr", Switches());
  ThreadWrapper b("audio-device-thr", Switches());
  EXPECT_NE(a.thread().get(), b.thread().get());
  a.PostClosure(RTC_FROM_HERE, [&] {
    a_blocked.Set();
    release.Wait(webrtc::TimeDelta::Seconds(5));
  });
  ASSERT_TRUE(a_blocked.Wait(webrtc::TimeDelta::Seconds(5)));
  // b runs while a is busy.
  b.PostClosure(RTC_FROM_HERE, [&] { b_ran.Set(); });
  EXPECT_TRUE(b_ran.Wait(webrtc::TimeDelta::Seconds(5)));
  release.Set();
}

TEST_P(ThreadWrapperTest, DestroyedFromItsOwnThreadWithoutWaitingOnItself) {
  auto* wrapper = new ThreadWrapper("self-destroying", Switches());
  std::atomic<int> ran{0}, deleted{0};
  ::rtc::Event queued, destroyed;
  std::atomic<bool> task_finished{false};
  wrapper->PostClosure(RTC_FROM_HERE, [&] {
    // The second task is queued before the wrapper goes: the test thread
    // must not reach a deleted wrapper.
    queued.Wait(webrtc::TimeDelta::Seconds(30));
    delete wrapper;  // must not join this very thread
    task_finished = true;
    destroyed.Set();  // last: the test's locals may go right after
  });
  wrapper->PostTask(RTC_FROM_HERE, new CountedTask(&ran, &deleted));
  queued.Set();
  ASSERT_TRUE(destroyed.Wait(webrtc::TimeDelta::Seconds(30)));
  EXPECT_TRUE(vela::test::WaitUntil([&] { return deleted.load() == 1; }));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(task_finished.load());
}

INSTANTIATE_TEST_SUITE_P(Proxy, ThreadWrapperTest, ::testing::ValuesIn(test::kProxyVariants),
                         test::ProxyVariantName);

}  // namespace
}  // namespace vela::rtc
