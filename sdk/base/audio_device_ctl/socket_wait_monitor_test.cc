#include "sdk/base/audio_device_ctl/socket_wait_monitor.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/message_thread.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
constexpr auto kInterval = 40ms;

// What the failure callback received, from the monitor's thread.
class Reports {
 public:
  Monitor::Callback callback() {
    return [this](const std::string& json) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(json);
    };
  }
  std::vector<std::string> AfterChecks(int checks = 4) {
    std::this_thread::sleep_for(kInterval * checks);
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class SocketWaitMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    ASSERT_TRUE(thread_->Start());
    failing_ = CreateSocketWaitCountingThread(1ms, &server_);
    ASSERT_TRUE(failing_->Start());
  }
  void TearDown() override {
    // The monitor's routine thread wraps thread_: destroy it first.
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { monitor_.reset(); });
    thread_->Stop();
    failing_->Stop();
  }
  void OnThread(std::function<void()> f) { thread_->Invoke<void>(RTC_FROM_HERE, f); }
  // Makes |n| waits of the counted thread fail; the monitor's thread is held
  // meanwhile, so no check falls between two of them.
  void Fail(int n) {
    OnThread([&] { FailNow(n); });
  }
  void FailNow(int n) {
    const int64_t before = SocketWaitFailureCount();
    server_->FailNextWaits(n);
    server_->WakeUp();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (SocketWaitFailureCount() < before + n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(SocketWaitFailureCount(), before + n);
  }

  std::unique_ptr<rtc::MessageThread> thread_;  // the monitor's
  std::unique_ptr<rtc::MessageThread> failing_;
  SocketWaitCountingServer* server_ = nullptr;  // failing_'s
  std::unique_ptr<Monitor> monitor_ = std::make_unique<Monitor>(kInterval);
  Reports reports_;
};

TEST_F(SocketWaitMonitorTest, FailedWaitsAreCountedAndTheLoopGoesOn) {
  const int64_t before = SocketWaitFailureCount();
  Fail(3);
  EXPECT_EQ(SocketWaitFailureCount(), before + 3);
  // Still serving messages after the failures.
  int ran = 0;
  failing_->Invoke<void>(RTC_FROM_HERE, [&] { ran = 1; });
  EXPECT_EQ(ran, 1);
  // A thread over the engine's own server is not counted.
  auto plain = rtc::MessageThread::CreateWithSocketServer();
  ASSERT_TRUE(plain->Start());
  plain->Invoke<void>(RTC_FROM_HERE, [] {});
  plain->Stop();
  EXPECT_EQ(SocketWaitFailureCount(), before + 3);
}

struct ReportCase {
  const char* name;
  int before_init;        // failures the baseline absorbs
  int after_start;        // failures the next check reports
  bool registered;        // the callback is there
  std::vector<std::string> expected;
};

class SocketWaitMonitorReportTest : public SocketWaitMonitorTest,
                                    public ::testing::WithParamInterface<ReportCase> {};

TEST_P(SocketWaitMonitorReportTest, ReportsEachIncreaseOnce) {
  const ReportCase& c = GetParam();
  Fail(c.before_init);
  OnThread([&] {
    monitor_->Init();
    if (c.registered) monitor_->RegisterCallback(kSocketWaitFailureCallback, reports_.callback());
    monitor_->RegisterCallback("another_name", [](const std::string&) { ADD_FAILURE(); });
    monitor_->Start();
    monitor_->Start();  // running already: nothing more
  });
  Fail(c.after_start);
  EXPECT_EQ(reports_.AfterChecks(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketWaitMonitorReportTest,
    ::testing::Values(ReportCase{"quiet", 0, 0, true, {}},
                      ReportCase{"three", 0, 3, true, {"{\"fails\":3}"}},
                      ReportCase{"earlier_ones_not_reported", 5, 3, true, {"{\"fails\":3}"}},
                      ReportCase{"no_callback", 0, 3, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketWaitMonitorTest, UnreportedIncreasesAreConsumedAndStopEndsTheChecks) {
  OnThread([&] {
    monitor_->Init();
    monitor_->Start();
  });
  Fail(3);
  reports_.AfterChecks(3);  // consumed without a callback
  OnThread([&] {
    monitor_->RegisterCallback(kSocketWaitFailureCallback, reports_.callback());
  });
  Fail(2);
  EXPECT_EQ(reports_.AfterChecks(), std::vector<std::string>{"{\"fails\":2}"});

  OnThread([&] { monitor_->Stop(); });
  EXPECT_FALSE(monitor_->running());
  Fail(4);
  EXPECT_EQ(reports_.AfterChecks(), std::vector<std::string>{"{\"fails\":2}"});

  // Restarted: counts from the last check, not from the Stop.
  OnThread([&] { monitor_->Start(); });
  EXPECT_EQ(reports_.AfterChecks(),
            (std::vector<std::string>{"{\"fails\":2}", "{\"fails\":4}"}));
  // Cleared callbacks: nothing more.
  OnThread([&] { monitor_->ClearCallbacks(); });
  Fail(1);
  EXPECT_EQ(reports_.AfterChecks().size(), 2u);
}

TEST_F(SocketWaitMonitorTest, InitOffAMessageThreadOnlyLogs) {
  // The test's own thread is no message-loop thread.
  ASSERT_EQ(rtc::MessageThread::Current(), nullptr);
  monitor_->Init();
  monitor_->RegisterCallback(kSocketWaitFailureCallback, reports_.callback());
  monitor_->Start();
  EXPECT_TRUE(monitor_->running());
  FailNow(3);
  EXPECT_TRUE(reports_.AfterChecks().empty());
  monitor_->Stop();
  EXPECT_FALSE(monitor_->running());
}

}  // namespace
}  // namespace zuv::base
