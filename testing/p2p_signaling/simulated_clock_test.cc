#include "testing/p2p_signaling/simulated_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "rtc_base/event.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/p2p_signaling/in_process_transport.h"

namespace zuv::p2p::testing {
namespace {

using zuv::base::SdkThread;

class SimulatedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkThread::SetClockForTesting(&clock_);
    SdkThread::Init();
  }
  void TearDown() override {
    clock_.Stop();
    SdkThread::Uninit();
    SdkThread::SetClockForTesting(nullptr);
    clock_.Uninstall();
  }
  SimulatedClock clock_{100};
};

// Delayed posts run at their SDK due times exactly, in order, however late
// the real thread runs them; a task that holds "zuv-sdk-main" for real time
// holds SDK time with it.
TEST_F(SimulatedClockTest, DelayedPostsRunAtTheirDueTimesAndABusyThreadHoldsTheTime) {
  clock_.Start({});
  int64_t start = 0;
  std::mutex mutex;
  std::vector<std::pair<int, int64_t>> ran;
  rtc::Event done;
  int64_t before = 0;
  int64_t after = 0;
  // Posted in one go on the SDK thread: the time cannot move in between.
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    start = SdkThread::NowMs();
    for (int delay : {5000, 30, 1200, 96000, 1201}) {
      SdkThread::PostDelayed(
          RTC_FROM_HERE,
          [&, delay] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back({delay, SdkThread::NowMs() - start});
            if (delay == 96000) done.Set();
          },
          delay);
    }
    SdkThread::PostDelayed(
        RTC_FROM_HERE,
        [&] {
          before = SdkThread::NowMs();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          after = SdkThread::NowMs();
        },
        1000);
  });
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Millis(10000)));
  const std::vector<std::pair<int, int64_t>> expected = {{30, 30}, {1200, 1200}, {1201, 1201}, {5000, 5000},
                                                         {96000, 96000}};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(before - start, 1000);
  EXPECT_EQ(after, before);
  // 96 s in steps of at most 100 ms, never more.
  EXPECT_GE(clock_.steps(), 960u);
}

// Work a source has due holds the time until it is done; its next due time
// is a step of its own.
TEST_F(SimulatedClockTest, ASourceWithWorkDueHoldsTheTime) {
  std::atomic<int64_t> source_due{0};
  std::atomic<uint64_t> activity{0};
  const int64_t start = SdkThread::NowMs();
  source_due = start + 250;
  clock_.Start({{[&](int64_t now_ms, std::optional<int64_t>* next_due_ms) {
                   next_due_ms->reset();
                   if (source_due > now_ms) *next_due_ms = source_due.load();
                   return source_due > now_ms;
                 },
                 [&] { return activity.load(); }}});
  // The time stops at the source's due time: its work is due and not done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (SdkThread::NowMs() < start + 250 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(SdkThread::NowMs(), start + 250);
  // Done: the source waits for nothing more and the time goes on.
  source_due = INT64_MAX;
  ++activity;
  while (SdkThread::NowMs() < start + 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(SdkThread::NowMs(), start + 1000);
}

// A router delivery delayed on the SDK clock reaches its device at its due
// time, and the device's answer leaves at that time too.
TEST_F(SimulatedClockTest, RouterDeliveriesKeepTheirSdkDelay) {
  auto router = SignalingRouter::Create();
  clock_.Start({{[r = router.get()](int64_t now_ms, std::optional<int64_t>* next_due_ms) {
                   return r->IdleAt(now_ms, next_due_ms);
                 },
                 [r = router.get()] { return r->activity(); }}});
  struct Receiver : P2pSignalingReceiver {
    void OnReceiveSignaling(const SignalingMessage&) override {
      at_ms = SdkThread::NowMs();
      got.Set();
    }
    std::atomic<int64_t> at_ms{0};
    rtc::Event got;
  };
  SignalingUser alice{"alice", "example.com", "", "alice-1", ""};
  SignalingUser bob{"bob", "example.com", "", "bob-1", ""};
  auto from = router->Attach(alice);
  auto to = router->Attach(bob);
  auto receiver = std::make_shared<Receiver>();
  to->SetReceiver(receiver);
  router->SetDelayMs(7000, 7000, 1);
  SignalingMessage message;
  message.type = SIGNALING_TYPE_REQUEST;
  message.method = "message";
  message.call_id = "c1";
  message.cseq = 1;
  message.from = alice;
  message.to = bob;
  message.route = R"({"ttl":8000})";
  int64_t sent_at = 0;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    sent_at = SdkThread::NowMs();
    from->Send(message, nullptr, nullptr);
  });
  ASSERT_TRUE(receiver->got.Wait(webrtc::TimeDelta::Millis(10000)));
  EXPECT_EQ(receiver->at_ms - sent_at, 7000);
  clock_.Stop();
}

}  // namespace
}  // namespace zuv::p2p::testing
