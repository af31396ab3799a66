/*
 * Exercises ThreadProxy against a real MessageThread: creator text, task order, withdrawal and
 * destruction. ProbeTask counts runs and deletions in atomics owned by the fixture or the test, so
 * a task that was deleted without running shows as a deletion with no run. The captured log
 * supplies the size of the list that Clear2 removed. Tests that prove a task did not run sleep
 * past its delay before checking.
 */
#include "media_engine/rtc_base/thread_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"

namespace rtc {
namespace {

using vela::test::WaitUntil;

// Uses "%p" so that the text can be compared with the address prefix of the captured log lines.
std::string Address(const void* p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// Task that records whether it ran and on which thread it was deleted.
class ProbeTask : public ThreadProxy::Task {
 public:
  ProbeTask(std::atomic<int>* runs, std::atomic<int>* deletions, MessageThread** deleted_on)
      : runs_(runs), deletions_(deletions), deleted_on_(deleted_on) {}
  ~ProbeTask() override {
    // Stored before the atomic count goes up, so a test thread that has seen the new count can
    // read this plain pointer without a race. A null deleted_on_ skips the record.
    if (deleted_on_) *deleted_on_ = MessageThread::Current();
    ++*deletions_;
  }
  void Run() override { ++*runs_; }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* deletions_;
  MessageThread** deleted_on_;
};

class ThreadProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = MessageThread::Create();
    thread_->SetName("proxy-test");
    ASSERT_TRUE(thread_->Start());
  }

  // Members are destroyed in reverse order: the thread goes before the sink, so lines logged while
  // it shuts down still have a sink to reach.
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_{&sink_, vela::base::LogSeverity::kInfo};
  std::unique_ptr<MessageThread> thread_;
  std::atomic<int> runs_{0};
  std::atomic<int> deletions_{0};
};

TEST_F(ThreadProxyTest, LogsCreationAndDestructionWithCreator) {
  auto proxy = std::make_unique<ThreadProxy>(
      Location("FunctionBlockCheck", "../../third_party/webrtc/api/function_block_check:40"),
      thread_.get());
  const std::string creator = "FunctionBlockCheck@../../third_party/webrtc/api/function_block_check:40";
  EXPECT_EQ(proxy->creator(), creator);
  const std::string prefix = Address(proxy.get()) + ": ";
  EXPECT_TRUE(sink_.Contains(prefix + "ThreadProxy::ctor, created from " + creator));
  proxy.reset();
  EXPECT_TRUE(sink_.Contains(prefix + "ThreadProxy::~dtor, created from " + creator));
  EXPECT_EQ(sink_.LinesContaining("(thread_proxy.cc:").size(), 2u);
}

TEST_F(ThreadProxyTest, CreatorTextIsCappedAt255Characters) {
  // "Fn@" plus 400 characters makes 403, of which snprintf keeps the first 255 and ends them with
  // a null.
  std::string long_file(400, 'f');
  ThreadProxy proxy(Location("Fn", long_file.c_str()), thread_.get());
  EXPECT_EQ(proxy.creator().size(), 255u);
  EXPECT_EQ(proxy.creator().substr(0, 4), "Fn@f");
}

TEST_F(ThreadProxyTest, RunsTasksInOrderOnItsThreadAndDeletesThem) {
  ThreadProxy proxy(RTC_FROM_HERE, thread_.get());
  std::vector<int> order;
  std::vector<MessageThread*> ran_on;
  for (int i = 0; i < 3; ++i) {
    proxy.PostTask(RTC_FROM_HERE, [&, i] {
      order.push_back(i);
      ran_on.push_back(MessageThread::Current());
    });
  }
  MessageThread* deleted_on = nullptr;
  // Delayed by 5 ms so that it falls due after the three tasks posted above; its deletion then
  // signals the end of the sequence.
  proxy.PostDelayed(RTC_FROM_HERE, 5, new ProbeTask(&runs_, &deletions_, &deleted_on));
  ASSERT_TRUE(WaitUntil([&] { return deletions_ == 1; }));
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(deleted_on, thread_.get());
  // An empty round trip through the thread, made before the test reads the unsynchronized vectors
  // that the closures filled.
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (MessageThread* t : ran_on) EXPECT_EQ(t, thread_.get());
}

TEST_F(ThreadProxyTest, Clear2DisposesPendingTasksOnItsThreadWithoutRunning) {
  ThreadProxy proxy(RTC_FROM_HERE, thread_.get());
  ThreadProxy other(RTC_FROM_HERE, thread_.get());
  MessageThread* deleted_on = nullptr;
  // The delays leave time for Clear2 to run before either task is due; a slower start would let
  // one run and change the counts.
  proxy.PostDelayed(RTC_FROM_HERE, 50, new ProbeTask(&runs_, &deletions_, &deleted_on));
  proxy.PostDelayed(RTC_FROM_HERE, 60, new ProbeTask(&runs_, &deletions_, &deleted_on));
  std::atomic<int> other_runs{0}, other_deletions{0};
  other.PostDelayed(RTC_FROM_HERE, 10, new ProbeTask(&other_runs, &other_deletions, nullptr));

  proxy.Clear2();
  EXPECT_EQ(deletions_, 2);  // done when Clear2 returns
  EXPECT_EQ(deleted_on, thread_.get());
  EXPECT_TRUE(sink_.Contains(Address(&proxy) + ": Clear2, removed list size:2"));
  // 80 ms outlasts the 50 and 60 ms delays, so a task that had survived the clear would have run
  // by now, as the other proxy's 10 ms task does.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(other_runs, 1);  // other proxies are untouched
}

TEST_F(ThreadProxyTest, Clear2WithNothingPendingLogsZero) {
  ThreadProxy proxy(RTC_FROM_HERE, thread_.get());
  proxy.Clear2();
  EXPECT_TRUE(sink_.Contains(Address(&proxy) + ": Clear2, removed list size:0"));
}

TEST_F(ThreadProxyTest, Clear2OnItsOwnThreadDisposesInPlace) {
  ThreadProxy proxy(RTC_FROM_HERE, thread_.get());
  MessageThread* deleted_on = nullptr;
  // Starts at -1, a value the deletion count cannot have, so the check also shows that the closure
  // ran.
  int deletions_when_returned = -1;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] {
    // The thread is busy with this closure, so the posted task cannot start before Clear2
    // withdraws it. The Invoke inside Clear2 then targets the current thread and has to run in
    // place, since waiting for the queue would never end.
    proxy.Post(RTC_FROM_HERE, new ProbeTask(&runs_, &deletions_, &deleted_on));
    proxy.Clear2();
    deletions_when_returned = deletions_;
  });
  EXPECT_EQ(deletions_when_returned, 1);
  EXPECT_EQ(deleted_on, thread_.get());
  EXPECT_EQ(runs_, 0);
}

TEST_F(ThreadProxyTest, Clear2ReleasesSynchronousSenders) {
  ThreadProxy proxy(RTC_FROM_HERE, thread_.get());
  Event entered, release;
  // Occupies the thread until release is set, which keeps the later Send pending. The 5 second
  // limits stop a failed test from hanging.
  proxy.PostTask(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(webrtc::TimeDelta::Seconds(5));
  });
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(5)));
  std::thread sender([&] {
    thread_->Send(RTC_FROM_HERE, &proxy, 0, new ProbeTask(&runs_, &deletions_, nullptr));
  });
  // Clearing before the send is queued would remove nothing and leave the sender blocked.
  ASSERT_TRUE(WaitUntil([&] { return thread_->pending_send_count() == 1; }));
  // Needs its own thread, because Clear2 blocks in Invoke until the busy task has been released.
  std::thread clearer([&] { proxy.Clear2(); });
  sender.join();  // released by the clear while the thread is still busy
  // Clear2 logs the size between removing the messages and calling Invoke, so the line appears
  // while the disposal is still waiting.
  EXPECT_TRUE(sink_.WaitFor(Address(&proxy) + ": Clear2, removed list size:1", 5000));
  release.Set();
  clearer.join();
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(deletions_, 1);
}

TEST_F(ThreadProxyTest, Clear2OnQuittingThreadStillDisposes) {
  auto idle = MessageThread::Create();  // never started
  ThreadProxy proxy(RTC_FROM_HERE, idle.get());
  proxy.Post(RTC_FROM_HERE, new ProbeTask(&runs_, &deletions_, nullptr));
  // After Quit the Invoke in Clear2 does not run its closure, so the deletion counted below comes
  // from the fallback on the calling thread.
  idle->Quit();
  proxy.Clear2();
  EXPECT_EQ(deletions_, 1);
  EXPECT_EQ(runs_, 0);
}

TEST_F(ThreadProxyTest, DestructionWithdrawsPendingTasks) {
  auto proxy = std::make_unique<ThreadProxy>(RTC_FROM_HERE, thread_.get());
  proxy->PostDelayed(RTC_FROM_HERE, 30, new ProbeTask(&runs_, &deletions_, nullptr));
  // The body of ~ThreadProxy only logs; the withdrawal checked here happens as its MessageHandler
  // base is destroyed.
  proxy.reset();
  EXPECT_EQ(deletions_, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(thread_->pending_count(), 0u);
}

}  // namespace
}  // namespace rtc
