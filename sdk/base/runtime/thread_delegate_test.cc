#include "sdk/base/runtime/thread_delegate.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"
#include "rtc_base/null_socket_server.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {
namespace {

using rtc::MessageThread;
using vela::base::AddressText;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::test::CountedData;
using vela::test::RecordingHandler;
using vela::test::WaitUntil;

constexpr char kStoppingWarning[] = "try lock failed, thread is stopping";

// Microseconds the thread `tid` (0: the calling thread) has spent runnable
// but waiting for a CPU; 0 where the kernel keeps no scheduler statistics.
int64_t RunQueueWaitUs(long tid = 0) {
  std::ifstream in(tid == 0 ? std::string("/proc/thread-self/schedstat")
                            : "/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t running_ns = 0, waiting_ns = 0;
  if (!(in >> running_ns >> waiting_ns)) return 0;
  return waiting_ns / 1000;
}

// Runs the std::function payload of its messages.
class ClosureData : public rtc::MessageData {
 public:
  explicit ClosureData(std::function<void()> f) : f(std::move(f)) {}
  std::function<void()> f;
};
class ClosureHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override {
    static_cast<ClosureData*>(msg->pdata)->f();
    delete msg->pdata;
  }
};

std::unique_ptr<MessageThread> StartedThread(const char* name = "delegate-test") {
  auto thread = MessageThread::Create();
  thread->SetName(name);
  EXPECT_TRUE(thread->Start());
  return thread;
}

TEST(ThreadDelegateTest, ForwardsPostsClearSizeAndCurrentToTheThread) {
  auto thread = StartedThread();
  auto delegate = ThreadDelegate::Create(thread.get());
  EXPECT_TRUE(delegate->bound());
  EXPECT_EQ(thread->delegate_count(), 1u);

  RecordingHandler handler;
  std::atomic<int> deleted{0};
  delegate->PostDelayed(RTC_FROM_HERE, 20, &handler, 3, new CountedData(&deleted));
  delegate->Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
  delegate->Post(RTC_FROM_HERE, &handler, 2, nullptr, /*time_sensitive=*/true);
  ASSERT_TRUE(handler.WaitForCount(3));
  EXPECT_EQ(handler.ids(), (std::vector<uint32_t>{1, 2, 3}));
  for (MessageThread* t : handler.threads()) EXPECT_EQ(t, thread.get());
  EXPECT_EQ(deleted, 2);

  // Clear with a list hands the payloads over; the any-id value matches all.
  delegate->PostDelayed(RTC_FROM_HERE, 10000, &handler, 7, new CountedData(&deleted));
  delegate->PostDelayed(RTC_FROM_HERE, 10000, &handler, 8, new CountedData(&deleted));
  delegate->PostDelayed(RTC_FROM_HERE, 10000, &handler, 9, new CountedData(&deleted));
  EXPECT_EQ(delegate->size(), 3u);
  rtc::MessageList removed;
  delegate->Clear(&handler, 8, &removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed.front().message_id, 8u);
  EXPECT_EQ(deleted, 2);
  delete removed.front().pdata;
  delegate->Clear(&handler, rtc::MQID_ANY);
  EXPECT_EQ(deleted, 5);
  EXPECT_EQ(delegate->size(), 0u);

  EXPECT_FALSE(delegate->IsCurrent());
  bool current_on_thread = false;
  thread->Invoke<void>(RTC_FROM_HERE, [&] { current_on_thread = delegate->IsCurrent(); });
  EXPECT_TRUE(current_on_thread);
}

TEST(ThreadDelegateTest, SizeCountsAPeekedMessage) {
  auto thread = MessageThread::Create();  // not started: nothing is dispatched
  auto delegate = ThreadDelegate::Create(thread.get());
  RecordingHandler handler;
  delegate->Post(RTC_FROM_HERE, &handler, 1);
  rtc::Message peeked;
  ASSERT_TRUE(thread->Peek(&peeked));
  EXPECT_EQ(delegate->size(), 1u);
}

TEST(ThreadDelegateTest, RegisteringTwiceKeepsOneEntryAndDestructionLeavesTheList) {
  auto thread = StartedThread();
  auto delegate = ThreadDelegate::Create(thread.get());
  thread->RegisterDelegate(delegate);
  EXPECT_EQ(thread->delegate_count(), 1u);
  auto other = ThreadDelegate::Create(thread.get());
  EXPECT_EQ(thread->delegate_count(), 2u);
  delegate.reset();
  EXPECT_EQ(thread->delegate_count(), 1u);
  other.reset();
  EXPECT_EQ(thread->delegate_count(), 0u);
}

TEST(ThreadDelegateTest, RecursiveLockLetsTheHolderUseTheDelegate) {
  auto thread = StartedThread();
  auto delegate = ThreadDelegate::Create(thread.get());
  RecordingHandler handler;
  ASSERT_TRUE(delegate->TryLock());
  delegate->Post(RTC_FROM_HERE, &handler, 1);
  EXPECT_TRUE(delegate->bound());
  delegate->Unlock();
  EXPECT_TRUE(handler.WaitForCount(1));
}

// Every operation of a delegate whose thread is gone: posts delete their
// payloads without touching anything, the others answer empty.
TEST(ThreadDelegateTest, OrphanedDelegateDropsEverythingAndLogsNothing) {
  auto thread = StartedThread("orphan-thread");
  auto delegate = ThreadDelegate::Create(thread.get());
  CapturingLogSink sink;
  {
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    thread.reset();
    ASSERT_EQ(sink.LinesContaining("is destroying").size(), 1u);
    sink.Reset();

    RecordingHandler handler;
    std::atomic<int> deleted{0};
    struct Case {
      const char* name;
      std::function<void()> op;
      int deleted_after;
    };
    const Case cases[] = {
        {"post null payload", [&] { delegate->Post(RTC_FROM_HERE, &handler, 1); }, 0},
        {"post payload",
         [&] { delegate->Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted)); }, 1},
        {"post delayed payload",
         [&] { delegate->PostDelayed(RTC_FROM_HERE, 5, &handler, 1, new CountedData(&deleted)); },
         2},
        {"clear", [&] { delegate->Clear(&handler); }, 2},
        {"stop", [&] { delegate->Stop(); }, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.op();
      EXPECT_EQ(deleted, c.deleted_after);
    }
    EXPECT_FALSE(delegate->IsCurrent());
    EXPECT_EQ(delegate->size(), 0u);
    EXPECT_FALSE(delegate->bound());
    bool invoked = false;
    EXPECT_FALSE(delegate->Invoke(RTC_FROM_HERE, [&] { invoked = true; }));
    EXPECT_FALSE(invoked);
    std::thread([&] { EXPECT_FALSE(delegate->IsCurrent()); }).join();
    EXPECT_TRUE(handler.ids().empty());
  }
  EXPECT_TRUE(sink.records().empty()) << sink.records().front().text;
}

TEST(ThreadDelegateTest, DestroyingTheThreadLogsOneLinePerLiveDelegate) {
  auto thread = StartedThread("zuv-destroy-me");
  auto first = ThreadDelegate::Create(thread.get());
  auto gone = ThreadDelegate::Create(thread.get());
  auto second = ThreadDelegate::Create(thread.get());
  gone.reset();
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  thread.reset();
  std::vector<std::string> lines = sink.LinesContaining("is destroying");
  ASSERT_EQ(lines.size(), 2u);
  const std::string tail = "thread[zuv-destroy-me], id[" + std::to_string(rtc::CurrentThreadId()) +
                           "] is destroying";
  EXPECT_NE(lines[0].find(AddressText(first.get()) + ": " + tail), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(AddressText(second.get()) + ": " + tail), std::string::npos)
      << lines[1];
  EXPECT_FALSE(first->bound());
  EXPECT_FALSE(second->bound());
}

// A task on the thread posts through the delegate while another thread is
// inside Stop(): the post gives up (at once, or after at most one wait step
// when it began waiting before the stopping flag was set), logs the warning
// once and deletes its payload, so the join completes. The time from setting
// the flag to the post's return is measured without the time the threads
// involved spent waiting for a CPU, so a loaded machine does not count.
TEST(ThreadDelegateTest, PostFromTheThreadDuringStopGivesUpWithinOneWait) {
  struct Case {
    const char* name;
    bool flag_before_post;
  };
  for (const Case& c : {Case{"stopping before the post", true},
                        Case{"stopping while the post waits", false}}) {
    SCOPED_TRACE(c.name);
    auto thread = StartedThread();
    auto delegate = ThreadDelegate::Create(thread.get());
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kWarning);

    ClosureHandler runner;
    RecordingHandler target;
    rtc::Event entered, release;
    std::atomic<int> deleted{0};
    std::atomic<long> task_tid{0};
    std::atomic<int64_t> returned_us{0}, task_wait_end_us{0};
    thread->Post(RTC_FROM_HERE, &runner, 0, new ClosureData([&] {
                   task_tid = syscall(SYS_gettid);
                   entered.Set();
                   release.Wait(rtc::Event::kForever);
                   delegate->Post(RTC_FROM_HERE, &target, 1, new CountedData(&deleted));
                   returned_us = rtc::TimeMicros();
                   task_wait_end_us = RunQueueWaitUs();
                 }));
    ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(30)));

    // Taken by the thread that sets the flag, at that moment and once its
    // part is done.
    int64_t flag_set_us = 0, task_wait_at_flag_us = 0, setter_wait_at_flag_us = 0, setter_wait_end_us = 0;
    auto mark_flag = [&] {
      flag_set_us = rtc::TimeMicros();
      setter_wait_at_flag_us = RunQueueWaitUs();
      task_wait_at_flag_us = RunQueueWaitUs(task_tid);
    };
    std::thread stopper;
    if (c.flag_before_post) {
      stopper = std::thread([&] { delegate->Stop(); });
      ASSERT_TRUE(WaitUntil([&] { return delegate->stopping(); }, 30000));
      mark_flag();
      release.Set();
      setter_wait_end_us = RunQueueWaitUs();
    } else {
      rtc::Event locked;
      stopper = std::thread([&] {
        ASSERT_TRUE(delegate->TryLock());
        locked.Set();
        // Let the task reach the lock and start waiting on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        mark_flag();
        delegate->Stop();  // recursive: the stopper already holds the lock
        setter_wait_end_us = RunQueueWaitUs();
        delegate->Unlock();
      });
      ASSERT_TRUE(locked.Wait(webrtc::TimeDelta::Seconds(30)));
      release.Set();
    }
    stopper.join();
    EXPECT_TRUE(thread->IsQuitting());
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(target.ids().empty());
    EXPECT_EQ(sink.LinesContaining(kStoppingWarning).size(), 1u);
    // One wait step is 5 ms; the rest is slack for wake-ups.
    const int64_t elapsed_us = returned_us - flag_set_us;
    const int64_t stalled_us =
        (task_wait_end_us - task_wait_at_flag_us) + (setter_wait_end_us - setter_wait_at_flag_us);
    EXPECT_LT(elapsed_us - stalled_us, (ThreadDelegate::kWaitIntervalMs + 15) * 1000)
        << "elapsed " << elapsed_us << " us, waiting for a CPU " << stalled_us << " us";
  }
}

TEST(ThreadDelegateTest, SecondStopReturnsAtOnceWithoutTheLock) {
  auto thread = StartedThread();
  auto delegate = ThreadDelegate::Create(thread.get());
  delegate->Stop();
  EXPECT_TRUE(thread->IsQuitting());

  rtc::Event locked, release;
  std::thread holder([&] {
    ASSERT_TRUE(delegate->TryLock());
    locked.Set();
    release.Wait(rtc::Event::kForever);
    delegate->Unlock();
  });
  ASSERT_TRUE(locked.Wait(webrtc::TimeDelta::Seconds(5)));
  CapturingLogSink sink;
  {
    ScopedLogSink scoped(&sink, LogSeverity::kWarning);
    delegate->Stop();
  }
  // A second Stop() that tried the lock would have logged the refusal.
  EXPECT_FALSE(sink.Contains(kStoppingWarning));
  release.Set();
  holder.join();
}

TEST(ThreadDelegateTest, WaitersAreWokenByUnlockBeforeTheirWaitStepEnds) {
  auto thread = StartedThread();
  auto delegate = ThreadDelegate::Create(thread.get());
  ASSERT_TRUE(delegate->TryLock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    ASSERT_TRUE(delegate->TryLock());
    got = true;
    delegate->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  delegate->Unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

// Invoke() pins the thread without holding the lock: a task on the thread
// can use the delegate meanwhile, and the thread's destruction waits until
// the call has run.
TEST(ThreadDelegateTest, ThreadDestructionWaitsForAPinnedInvoke) {
  auto thread = StartedThread();
  auto delegate = ThreadDelegate::Create(thread.get());
  ClosureHandler runner;
  RecordingHandler target;
  rtc::Event entered, release;
  thread->Post(RTC_FROM_HERE, &runner, 0, new ClosureData([&] {
                 entered.Set();
                 release.Wait(rtc::Event::kForever);
                 // The lock is free; the delegate is orphaned by now.
                 delegate->Post(RTC_FROM_HERE, &target, 5);
               }));
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(5)));

  std::atomic<bool> ran{false};
  std::atomic<bool> invoke_result{false};
  std::thread caller([&] {
    invoke_result = delegate->Invoke(RTC_FROM_HERE, [&] { ran = true; });
  });
  ASSERT_TRUE(WaitUntil([&] { return thread->pending_send_count() == 1; }));
  std::thread destroyer([&] { thread.reset(); });
  // The destroyer announces the destruction and then waits for the pin.
  ASSERT_TRUE(WaitUntil([&] { return !delegate->bound(); }));
  release.Set();
  destroyer.join();
  caller.join();
  EXPECT_TRUE(invoke_result);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(target.ids().empty());
}

// Observer whose destruction notice blocks until released, to hold the
// thread's destructor inside its delegate notification.
class BlockingObserver : public rtc::ThreadDestroyObserver {
 public:
  void OnThreadDestroy(MessageThread*) override {
    notifying.Set();
    go.Wait(rtc::Event::kForever);
  }
  rtc::Event notifying, go;
};

// A delegate whose destructor runs while its thread is being destroyed must
// not touch the thread: the thread's memory is poisoned right after its
// destruction, before the delegate's destructor may go on.
TEST(ThreadDelegateTest, DestructorInFlightDuringThreadDestructionNeverTouchesTheThread) {
  alignas(MessageThread) unsigned char storage[sizeof(MessageThread)];
  auto* thread = new (storage) MessageThread(std::make_unique<rtc::NullSocketServer>());
  ASSERT_TRUE(thread->Start());
  auto blocker = std::make_shared<BlockingObserver>();
  thread->RegisterDelegate(blocker);  // notified first
  std::shared_ptr<ThreadDelegate> delegate = ThreadDelegate::Create(thread);
  std::weak_ptr<ThreadDelegate> weak = delegate;
  std::shared_ptr<rtc::ThreadDelegateRegistry> registry = thread->delegate_registry();
  ASSERT_EQ(registry->size(), 2u);

  std::thread destroyer([thread] { thread->~MessageThread(); });
  ASSERT_TRUE(blocker->notifying.Wait(webrtc::TimeDelta::Seconds(5)));
  // The last owner lets go while the thread is notifying: the destructor
  // starts and has to wait for the delegate list.
  std::thread releaser([d = std::move(delegate)]() mutable { d.reset(); });
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  blocker->go.Set();
  destroyer.join();
  std::memset(storage, 0xA5, sizeof(storage));
  releaser.join();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_FALSE(registry->Register(blocker));  // closed for good
}

TEST(ThreadDelegateTest, CreatedWhileTheThreadAnnouncesItsEndStartsOrphaned) {
  auto thread = StartedThread();
  auto blocker = std::make_shared<BlockingObserver>();
  thread->RegisterDelegate(blocker);
  MessageThread* raw = thread.get();
  std::thread destroyer([&] { thread.reset(); });
  ASSERT_TRUE(blocker->notifying.Wait(webrtc::TimeDelta::Seconds(5)));
  // The registration waits for the announcement to finish, then is refused.
  std::shared_ptr<ThreadDelegate> late;
  std::thread creator([&] { late = ThreadDelegate::Create(raw); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  blocker->go.Set();
  destroyer.join();
  creator.join();
  EXPECT_FALSE(late->bound());
  std::atomic<int> deleted{0};
  RecordingHandler handler;
  late->Post(RTC_FROM_HERE, &handler, 1, new CountedData(&deleted));
  EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace zuv::base
