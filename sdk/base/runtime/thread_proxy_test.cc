#include "sdk/base/runtime/thread_proxy.h"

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
#include "sdk/base/runtime/proxy_post.h"
#include "sdk/base/runtime/threading_test_util.h"

namespace zuv::base {
namespace {

using rtc::MessageThread;
using test::CountedRunnable;
using test::ScopedProxySwitches;
using vela::base::AddressText;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using vela::test::WaitUntil;

using test::kLongWait;

std::string Name(const ThreadProxySwitches& s) {
  return std::string(s.use_thread_delegate ? "delegate" : "raw") +
         (s.use_clear2 ? "+clear2" : "") + (s.clear_message_in_dtor ? "+dtor_clear" : "");
}

// Every combination of the three switches.
std::vector<ThreadProxySwitches> AllSwitches() {
  std::vector<ThreadProxySwitches> all;
  for (int bits = 0; bits < 8; ++bits)
    all.push_back(ThreadProxySwitches{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
  return all;
}

// Records the order of closures run on the proxied thread.
class Trail {
 public:
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(v);
  }
  std::vector<int> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
};

class ThreadProxyTest : public ::testing::TestWithParam<ThreadProxySwitches> {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_->Start()); }
  ThreadProxy MakeProxy() { return ThreadProxy(RTC_FROM_HERE, thread_.get(), GetParam()); }

  std::unique_ptr<MessageThread> thread_ = MessageThread::Create();
};

INSTANTIATE_TEST_SUITE_P(Switches,
                         ThreadProxyTest,
                         ::testing::ValuesIn(AllSwitches()),
                         [](const auto& info) {
                           std::string name = Name(info.param);
                           for (char& c : name)
                             if (c == '+') c = '_';
                           return name;
                         });

TEST_P(ThreadProxyTest, PostsRunOnTheThreadAndClearRemovesThem) {
  auto proxy = std::make_unique<ThreadProxy>(RTC_FROM_HERE, thread_.get(), GetParam());
  EXPECT_EQ(proxy->delegate() != nullptr, GetParam().use_thread_delegate);
  Trail trail;
  std::atomic<int> wrong_thread{0};
  auto step = [&](int v) {
    return [&, v] {
      if (!thread_->IsCurrent()) ++wrong_thread;
      trail.Add(v);
    };
  };
  proxy->PostClosure(RTC_FROM_HERE, step(3), 30);
  proxy->PostClosure(RTC_FROM_HERE, step(1));
  proxy->PostTask(RTC_FROM_HERE, [&](std::shared_ptr<TimeCostCollector> item) {
    EXPECT_EQ(item, nullptr);
    trail.Add(2);
  });
  ASSERT_TRUE(WaitUntil([&] { return trail.values().size() == 3; }));
  EXPECT_EQ(trail.values(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wrong_thread, 0);

  // Pending tasks: counted, cleared into a list (payloads become ours), or
  // cleared and deleted.
  std::atomic<int> ran{0}, deleted{0};
  for (int i = 0; i < 3; ++i)
    proxy->PostDelayed(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted), 10000);
  EXPECT_EQ(proxy->size(), 3u);
  rtc::MessageList removed;
  proxy->Clear(0, &removed);
  ASSERT_EQ(removed.size(), 3u);
  for (rtc::Message& msg : removed) {
    EXPECT_EQ(msg.phandler, proxy.get());
    EXPECT_EQ(msg.message_id, 0u);
    delete msg.pdata;
  }
  EXPECT_EQ(deleted, 3);
  for (int i = 0; i < 2; ++i)
    proxy->PostDelayed(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted), 10000);
  proxy->ClearAll();
  EXPECT_EQ(proxy->size(), 0u);
  EXPECT_EQ(deleted, 5);
  EXPECT_EQ(ran, 0);

  EXPECT_FALSE(proxy->IsCurrentThread());
  bool on_thread = false;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { on_thread = proxy->IsCurrentThread(); });
  EXPECT_TRUE(on_thread);
}

TEST_P(ThreadProxyTest, Clear2OnTheProxiedThreadClearsDirectly) {
  ThreadProxy proxy = MakeProxy();
  std::atomic<int> ran{0}, deleted{0};
  rtc::Event done;
  proxy.PostClosure(RTC_FROM_HERE, [&] {
    for (int i = 0; i < 3; ++i)
      proxy.PostDelayed(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted), 10000);
    // The delegate's lock is held by this thread meanwhile: a clear that
    // invoked or waited for it would not get here.
    if (proxy.delegate()) {
      ASSERT_TRUE(proxy.delegate()->TryLock());
    }
    proxy.Clear2();
    if (proxy.delegate()) proxy.delegate()->Unlock();
    done.Set();
  });
  ASSERT_TRUE(done.Wait(kLongWait));
  EXPECT_EQ(proxy.size(), 0u);
  EXPECT_EQ(deleted, 3);
  EXPECT_EQ(ran, 0);
}

// From another thread, Clear2 (and ClearAll with the synchronous clear on)
// returns only after the thread ran the clearing closure: a running task has
// finished, and a pending one is gone.
TEST_P(ThreadProxyTest, Clear2FromAnotherThreadWaitsForTheRunningTask) {
  ThreadProxy proxy = MakeProxy();
  rtc::Event entered, release;
  std::atomic<bool> task_finished{false};
  proxy.PostClosure(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(rtc::Event::kForever);
    task_finished = true;
  });
  std::atomic<int> ran{0}, deleted{0};
  proxy.PostDelayed(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted), 10000);
  ASSERT_TRUE(entered.Wait(kLongWait));

  std::atomic<bool> returned{false};
  std::thread clearer([&] {
    if (GetParam().use_clear2)
      proxy.ClearAll();
    else
      proxy.Clear2();
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return thread_->pending_send_count() == 1; }));
  EXPECT_FALSE(returned);
  release.Set();
  clearer.join();
  EXPECT_TRUE(task_finished);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(proxy.size(), 0u);
}

// A task on the target thread posts through the same proxy while a Clear2
// caller waits for that thread: no deadlock, and the clear still removes
// what the task posted before the clearing closure ran.
TEST_P(ThreadProxyTest, TaskPostingThroughTheProxyDuringClear2DoesNotDeadlock) {
  ThreadProxy proxy = MakeProxy();
  rtc::Event entered, release;
  std::atomic<int> ran{0}, deleted{0};
  std::atomic<bool> posted{false};
  proxy.PostClosure(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(rtc::Event::kForever);
    proxy.Post(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted));
    posted = true;
  });
  ASSERT_TRUE(entered.Wait(kLongWait));
  rtc::Event cleared;
  std::thread clearer([&] {
    proxy.Clear2();
    cleared.Set();
  });
  ASSERT_TRUE(WaitUntil([&] { return thread_->pending_send_count() == 1; }));
  release.Set();
  ASSERT_TRUE(cleared.Wait(kLongWait)) << "Clear2 deadlocked with " << Name(GetParam());
  clearer.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(deleted, 1);
}

TEST_P(ThreadProxyTest, DestructorClearsSynchronouslyOnlyWhenSwitchedOn) {
  auto proxy = std::make_unique<ThreadProxy>(RTC_FROM_HERE, thread_.get(), GetParam());
  rtc::Event entered, release;
  std::atomic<bool> task_finished{false};
  proxy->PostClosure(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(rtc::Event::kForever);
    task_finished = true;
  });
  std::atomic<int> ran{0}, deleted{0};
  proxy->PostDelayed(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted), 10000);
  ASSERT_TRUE(entered.Wait(kLongWait));

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    proxy.reset();
    destroyed = true;
  });
  if (GetParam().clear_message_in_dtor) {
    ASSERT_TRUE(WaitUntil([&] { return thread_->pending_send_count() == 1; }));
    EXPECT_FALSE(destroyed);
    release.Set();
    destroyer.join();
    EXPECT_TRUE(task_finished);
  } else {
    // Returns while the task still runs; the handler base drops the rest.
    destroyer.join();
    EXPECT_FALSE(task_finished);
    release.Set();
    ASSERT_TRUE(WaitUntil([&] { return task_finished.load(); }));
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(thread_->pending_count(), 0u);
}

// A task posted from another thread through a weakly held proxy keeps the
// proxy alive until it ran, so the owner letting go of the last reference
// in between cannot delete the handler the thread is about to call. The
// owner's clear still frees both at once; a gone proxy takes no task.
TEST_P(ThreadProxyTest, TaskPostedHoldingTheProxyKeepsItUntilItRan) {
  ThreadProxy blocker = MakeProxy();
  rtc::Event entered, release;
  blocker.PostClosure(RTC_FROM_HERE, [&] {
    entered.Set();
    release.Wait(rtc::Event::kForever);
  });
  ASSERT_TRUE(entered.Wait(kLongWait));

  auto proxy = std::make_shared<ThreadProxy>(RTC_FROM_HERE, thread_.get(), GetParam());
  std::weak_ptr<ThreadProxy> weak = proxy;
  std::atomic<int> ran{0};
  std::atomic<bool> alive_while_running{false};
  std::thread poster([&] {
    EXPECT_TRUE(PostHoldingProxy(weak, RTC_FROM_HERE, [&] {
      alive_while_running = !weak.expired();
      ++ran;
    }));
  });
  poster.join();
  proxy.reset();
  EXPECT_FALSE(weak.expired());
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1 && weak.expired(); }));
  EXPECT_TRUE(alive_while_running);
  EXPECT_FALSE(PostHoldingProxy(weak, RTC_FROM_HERE, [&] { ++ran; }));

  proxy = std::make_shared<ThreadProxy>(RTC_FROM_HERE, thread_.get(), GetParam());
  weak = proxy;
  ASSERT_TRUE(PostHoldingProxy(weak, RTC_FROM_HERE, [&] { ++ran; }, 10000));
  proxy->ClearAll();
  proxy.reset();
  EXPECT_TRUE(weak.expired());
  thread_->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(thread_->pending_count(), 0u);
}

TEST_P(ThreadProxyTest, StopQuitsAndJoinsTheThread) {
  ThreadProxy proxy = MakeProxy();
  std::atomic<int> ran{0}, deleted{0};
  proxy.Stop();
  EXPECT_TRUE(thread_->IsQuitting());
  proxy.Post(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted));
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(ran, 0);
}

TEST(ThreadProxySwitchTest, SwitchesAreReadOnceFromTheSdkSection) {
  auto thread = MessageThread::Create();
  ThreadProxySwitches defaults = ReadThreadProxySwitches();
  EXPECT_FALSE(defaults.clear_message_in_dtor);
  EXPECT_FALSE(defaults.use_thread_delegate);
  EXPECT_FALSE(defaults.use_clear2);
  auto plain = std::make_unique<ThreadProxy>(RTC_FROM_HERE, thread.get());
  EXPECT_EQ(plain->delegate(), nullptr);

  std::unique_ptr<ThreadProxy> switched;
  {
    ScopedProxySwitches on({true, true, true});
    switched = std::make_unique<ThreadProxy>(RTC_FROM_HERE, thread.get());
  }
  // The configuration is back to its defaults; the proxy keeps its values.
  EXPECT_FALSE(ReadThreadProxySwitches().use_thread_delegate);
  EXPECT_TRUE(switched->switches().clear_message_in_dtor);
  EXPECT_TRUE(switched->switches().use_thread_delegate);
  EXPECT_TRUE(switched->switches().use_clear2);
  EXPECT_NE(switched->delegate(), nullptr);
  ASSERT_TRUE(thread->Start());
}

TEST(ThreadProxySwitchTest, ServerConfigurationTurnsTheSwitchesOn) {
  auto config = vela::media::GetMvxConfig();
  const vela::media::SdkConfig saved = config->Snapshot(&vela::media::MvxConfig::kSdkConfig);
  config->UpdateConfig(
      R"({"sdkConfig":{"useThreadDelegate":true,"threadProxyClearMessageInDtor":true,)"
      R"("useThreadProxyClear2":true}})");
  ThreadProxySwitches read = ReadThreadProxySwitches();
  config->WithLock([&](vela::media::MvxConfig& c) { c.kSdkConfig = saved; });
  EXPECT_TRUE(read.use_thread_delegate);
  EXPECT_TRUE(read.clear_message_in_dtor);
  EXPECT_TRUE(read.use_clear2);
}

TEST(ThreadProxyDelegateTest, PostAfterTheThreadWasDestroyedDeletesThePayload) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  ThreadProxy proxy(RTC_FROM_HERE, thread.get(), {false, true, false});
  std::shared_ptr<ThreadDelegate> delegate = proxy.delegate();
  thread.reset();
  std::atomic<int> ran{0}, deleted{0};
  proxy.Post(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted));
  proxy.PostDelayed(RTC_FROM_HERE, new CountedRunnable(&ran, &deleted), 5);
  proxy.PostClosure(RTC_FROM_HERE, [&] { ++ran; });
  proxy.Clear2();
  proxy.ClearAll();
  proxy.Stop();
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(proxy.size(), 0u);
  EXPECT_FALSE(proxy.IsCurrentThread());
  EXPECT_FALSE(delegate->bound());
}

class RecordingTraceObserver : public TimeCostItem::StopObserver {
 public:
  struct Stopped {
    std::string name;
    int64_t created = 0;
    int64_t start = 0;
    int64_t end = 0;
  };
  void OnTimeCostStopped(const TimeCostInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    infos_.push_back({info.name, info.created, info.start.load(), info.end.load()});
  }
  std::vector<Stopped> infos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Stopped> infos_;
};

TEST(ThreadProxyTraceTest, TracedTasksMarkStartAndFinishAndJoinTheItem) {
  auto thread = MessageThread::Create();
  ASSERT_TRUE(thread->Start());
  ThreadProxy proxy(RTC_FROM_HERE, thread.get(), {});
  for (bool with_item : {false, true}) {
    SCOPED_TRACE(with_item ? "with item" : "without item");
    auto item = with_item ? std::make_shared<TimeCostCollector>() : nullptr;
    auto trace = TimeCostItem::Create("decode", 0);
    RecordingTraceObserver observer;
    trace->SetStopObserver(&observer);
    rtc::Event done;
    std::shared_ptr<TimeCostCollector> seen;
    int64_t start_during = 0, end_during = -1;
    proxy.PostTask(
        RTC_FROM_HERE,
        [&](std::shared_ptr<TimeCostCollector> got) {
          seen = got;
          start_during = trace->Info()->start;
          end_during = trace->Info()->end;
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          done.Set();
        },
        item, trace);
    ASSERT_TRUE(done.Wait(kLongWait));
    ASSERT_TRUE(WaitUntil([&] { return observer.infos().size() == 1; }));
    EXPECT_EQ(seen, item);
    EXPECT_GT(start_during, 0);
    EXPECT_EQ(end_during, 0);
    RecordingTraceObserver::Stopped info = observer.infos()[0];
    EXPECT_EQ(info.name, "decode");
    EXPECT_LE(info.created, info.start);
    EXPECT_LT(info.start, info.end);
    if (with_item) {
      ASSERT_EQ(item->Items().size(), 1u);
      EXPECT_EQ(item->Items()[0], trace);
    }
    trace->SetStopObserver(nullptr);
  }
}

TEST(ThreadProxyLogTest, CreationAndDestructionCarryTheSameCreatorText) {
  auto thread = MessageThread::Create();
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kInfo);
  rtc::Location here("MakeIt", "sdk/base/some_file.cc:12");
  auto proxy = std::make_unique<ThreadProxy>(here, thread.get(), ThreadProxySwitches{});
  const std::string prefix = AddressText(proxy.get()) + ": ";
  EXPECT_EQ(proxy->creator(), "MakeIt@sdk/base/some_file.cc:12");
  proxy.reset();
  EXPECT_EQ(
      sink.LinesContaining(prefix + "ThreadProxy::ctor, created from MakeIt@sdk/base/some_file.cc:12")
          .size(),
      1u);
  EXPECT_EQ(sink.LinesContaining(prefix +
                                 "ThreadProxy::~dtor, created from MakeIt@sdk/base/some_file.cc:12")
                .size(),
            1u);
}

}  // namespace
}  // namespace zuv::base
