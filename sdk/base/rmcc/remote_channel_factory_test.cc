#include "sdk/base/rmcc/remote_channel_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/rmcc/channel_timing.h"
#include "sdk/base/rmcc/dual_remote_channel.h"
#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "sdk/base/rmcc/rmcc_manager_test_util.h"
#include "testing/common/wait_until.h"
#include "testing/ds_fake/fake_data_sync.h"

namespace zuv::base {
namespace {

using namespace test;  // NOLINT
using vela::testing::FakeDataSyncHub;
using vela::testing::FakeDataSyncService;
using vela::testing::WaitUntil;

class ThreadTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_->Start()); }
  std::unique_ptr<rtc::MessageThread> thread_ = rtc::MessageThread::Create();
};

TEST_F(ThreadTimerTest, RunsOnTheThreadAndClearsPending) {
  EXPECT_EQ(MakeThreadChannelTimer(nullptr), nullptr);
  auto timer = MakeThreadChannelTimer(thread_.get());
  std::atomic<int> ran{0};
  std::atomic<bool> on_thread{false};
  timer->PostDelayed(
      [&] {
        on_thread = thread_->IsCurrent();
        ++ran;
      },
      5);
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  EXPECT_TRUE(on_thread.load());

  // Cleared, and dropped with the timer: neither runs.
  timer->PostDelayed([&] { ++ran; }, 30);
  timer->ClearAll();
  timer->PostDelayed([&] { ++ran; }, 30);
  timer.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(ran.load(), 1);
}

// Destroyed on another thread just as its thread takes a task from the
// queue, the moment moved a little every round: a task taken before the
// destructor's clear is dispatched through the timer's proxy while the
// destructor goes on. ThreadSanitizer tells when the proxy is deleted under
// that dispatch. Whatever the moment, a task runs before the destructor
// returns or not at all.
TEST_F(ThreadTimerTest, DestroyedWhileItsThreadDispatchesATask) {
  constexpr int kRounds = 3000;
  constexpr int kSteps = 100;
  std::atomic<int> ran{0};
  for (int round = 0; round < kRounds; ++round) {
    auto timer = MakeThreadChannelTimer(thread_.get());
    {
      test::ThreadGate gate(thread_.get());
      timer->PostDelayed([&ran] { ++ran; }, 0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * (round % kSteps));
    while (std::chrono::steady_clock::now() < until) {
    }
    timer.reset();
    const int ran_before_the_end = ran.load();
    test::FlushThread(thread_.get());
    ASSERT_EQ(ran.load(), ran_before_the_end) << "a task ran after its timer was destroyed, round " << round;
  }
  EXPECT_EQ(thread_->pending_count(), 0u);
}

TEST(SequenceTest, NewerWrapsAtTwoToThe31) {
  struct Case {
    int32_t seq, last;
    bool newer;
  } cases[] = {{1, 0, true},
               {0, 0, false},
               {0, 1, false},
               {0, -1, true},
               {-2147483647 - 1, 2147483647, true},
               {2147483647, -2147483647 - 1, false},
               {-2147483640, 2147483640, true},
               {2147483640, -2147483640, false}};
  for (const Case& c : cases)
    EXPECT_EQ(SequenceNewer(c.seq, c.last), c.newer) << c.seq << " after " << c.last;
  EXPECT_EQ(NextSequence(2147483647), -2147483647 - 1);
}

TEST_F(ThreadTimerTest, FactoryBuildsThePathsTheConfigurationSelects) {
  RecordingSender sender;
  auto hub = std::make_shared<FakeDataSyncHub>();
  auto service = std::make_shared<FakeDataSyncService>(hub, "viewer");
  struct Case {
    bool data_sync_path;
    bool is_controlled;
    int32_t type;
  } cases[] = {
      {false, false, kRemoteChannelSignalling}, {true, false, kRemoteChannelDual}, {true, true, kRemoteChannelDual}};
  for (const Case& c : cases) {
    DefaultRemoteChannelFactory factory(&sender, c.data_sync_path, service, thread_.get());
    std::shared_ptr<RemoteChannel> channel = factory.MakeChannel("sharer", c.is_controlled);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetType(), c.type);
    RecordingObserver observer;
    channel->SetObserver(&observer);
    channel->SetMaxCursorPosFps(0);
    const uint8_t byte = 1;
    channel->BroadcastMessage("Icon", &byte, 1);
    EXPECT_FALSE(sender.sent().empty());
    sender.clear();
    if (c.type != kRemoteChannelDual)
      continue;
    auto* dual = static_cast<DualRemoteChannel*>(channel.get());
    EXPECT_EQ(dual->ds()->is_controlled(), c.is_controlled);
    EXPECT_EQ(channel->Join("sharer"), kRemoteChannelOk);
    ASSERT_TRUE(WaitUntil([&] { return dual->ds()->joined(); }));
    EXPECT_EQ(service->created().back().id, "sharer");
    EXPECT_EQ(service->created().back().kind, kDsRemoteControlSessionKind);
    // A position arms the resend on the manager thread; the channel goes
    // with it pending.
    channel->BroadcastMessage(kCursorPositionKey, &byte, 1);
    channel->Release();
  }
}

}  // namespace
}  // namespace zuv::base
