// Invoke timers on the real SDK thread, with delays scaled down 1000 times
// through the SDK thread's clock (a 33000 ms time-out fires after 33 ms).
#include "sdk/conference/client/invoke_timer_manager.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {
namespace {

using zuv::base::SdkThread;

class InvokeTimerScaledClock : public SdkThread::Clock {
 public:
  int64_t NowMs() const override { return rtc::TimeMillis(); }
  // Integer division: 20000 becomes 20 ms, and a delay below 1000 becomes 0.
  int ThreadDelayMs(int delay_ms) const override { return delay_ms / 1000; }
};

// Time-out reports: type, message and whether they came on the SDK thread.
struct InvokeTimerReports {
  struct Report {
    int32_t type;
    std::string message;
    bool on_sdk_thread;
  };
  // The returned callback holds a raw pointer to this object, so the object has to outlive any
  // time-out that can still report.
  FailureCallback Callback() {
    return [this](ExceptionPtr exception) {
      // Reports are written on the SDK thread and counted from the test thread, hence the lock.
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back({static_cast<int32_t>(exception->Type()), exception->Message(),
                         SdkThread::IsCurrent()});
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
  }
  std::mutex mutex;
  std::vector<Report> reports;
};

class InvokeTimerManagerTest : public ::testing::Test {
 protected:
  // The thread has to run before the manager is built, because the manager's constructor checks
  // that it is on the SDK thread.
  void SetUp() override {
    SdkThread::Init();
    SdkThread::SetClockForTesting(&clock_);
    scoped_sink_ = std::make_unique<vela::base::ScopedLogSink>(&log_, vela::base::LogSeverity::kVerbose);
    OnSdk([&] { manager_ = InvokeTimerManager::Create(); });
  }
  // The manager goes first: its destructor logs a line and calls into the SDK thread, so the sink
  // and the thread must still be there.
  void TearDown() override {
    OnSdk([&] { manager_.reset(); });
    scoped_sink_.reset();
    SdkThread::SetClockForTesting(nullptr);
    SdkThread::Uninit();
  }
  void OnSdk(const std::function<void()>& f) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); });
  }
  int32_t Number(const std::string& name) {
    // -7 is never issued, so a number left untouched shows up in the caller's comparison.
    int32_t number = -7;
    bool issued = false;
    OnSdk([&] { issued = manager_->GetInvokeNumber(name, &number); });
    EXPECT_TRUE(issued) << name;
    return number;
  }
  bool Arm(const std::string& name, int32_t number, int32_t delay_ms, FailureCallback callback) {
    bool armed = false;
    OnSdk([&] { armed = manager_->SetTimer(name, number, delay_ms, std::move(callback)); });
    return armed;
  }
  bool Disarm(const std::string& name, int32_t number) {
    bool disarmed = false;
    OnSdk([&] { disarmed = manager_->UnsetTimer(name, number); });
    return disarmed;
  }
  // 0 stands both for a name without a timer and for a timer whose map is empty.
  size_t InMap(const std::string& name) {
    size_t size = 0;
    OnSdk([&] { size = manager_->timer(name) ? manager_->timer(name)->size() : 0; });
    return size;
  }
  size_t Logged(const std::string& text) { return log_.LinesContaining(text).size(); }

  InvokeTimerScaledClock clock_;
  vela::base::CapturingLogSink log_;
  std::unique_ptr<vela::base::ScopedLogSink> scoped_sink_;
  std::shared_ptr<InvokeTimerManager> manager_;
};

TEST_F(InvokeTimerManagerTest, NumbersAreIssuedPerTimedNameOnly) {
  for (const char* name : {"join", "leave", "publish", "unpublish", "subscribe", "updatesubscribe",
                           "unsubscribe", "mute", "unmute"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Number(name), 1);
    EXPECT_EQ(Number(name), 2);
  }
  // Near misses of timed names: wrong case, empty text, a trailing space, an unknown word and a
  // timed name with a suffix.
  for (const char* name : {"Join", "", "publish ", "ping", "mute2"}) {
    SCOPED_TRACE(name);
    int32_t number = -7;
    bool issued = true;
    OnSdk([&] { issued = manager_->GetInvokeNumber(name, &number); });
    EXPECT_FALSE(issued);
    EXPECT_EQ(number, -7);
  }
  // The five rejected names must leave no entry behind, so the count stays at the nine timed ones.
  OnSdk([&] { EXPECT_EQ(manager_->size(), 9u); });
}

TEST_F(InvokeTimerManagerTest, ArmingAndDisarmingRules) {
  InvokeTimerReports reports;
  // Only the number most recently issued can be armed, and only once.
  EXPECT_EQ(Number("mute"), 1);
  EXPECT_EQ(Number("mute"), 2);
  // With 1 and 2 issued, 1 is too old and 3 is not issued yet; both fail the same comparison with
  // the counter.
  EXPECT_FALSE(Arm("mute", 1, 60000, reports.Callback()));
  EXPECT_EQ(Logged("SetTimer fail, error invoke number."), 1u);
  EXPECT_FALSE(Arm("mute", 3, 60000, reports.Callback()));
  EXPECT_TRUE(Arm("mute", 2, 60000, reports.Callback()));
  EXPECT_FALSE(Arm("mute", 2, 60000, reports.Callback()));
  EXPECT_EQ(Logged("SetTimer fail, invoke number already insert."), 1u);
  // Disarmed numbers stay in the map until their delay: arming again fails,
  // disarming again succeeds.
  EXPECT_TRUE(Disarm("mute", 2));
  EXPECT_TRUE(Disarm("mute", 2));
  EXPECT_FALSE(Arm("mute", 2, 60000, reports.Callback()));
  EXPECT_EQ(Logged("SetTimer fail, invoke number already insert."), 2u);
  // The disarmed number 2 is still counted while its delay, 60 ms after scaling, is running.
  EXPECT_EQ(InMap("mute"), 1u);
  EXPECT_FALSE(Disarm("mute", 1));
  EXPECT_EQ(Logged("UnsetTimer fail, error invoke number."), 1u);
  // Names without a timer: false, no log line.
  EXPECT_FALSE(Arm("leave", 1, 60000, reports.Callback()));
  EXPECT_FALSE(Disarm("leave", 1));
  EXPECT_FALSE(Arm("Join", 1, 60000, reports.Callback()));
  // Four refusals in all: numbers 1 and 3, then the two repeats of 2. The attempts for "leave" and
  // "Join" end in the manager, which logs nothing.
  EXPECT_EQ(Logged("SetTimer fail"), 4u);
  EXPECT_EQ(Logged("UnsetTimer fail"), 1u);
  EXPECT_EQ(reports.count(), 0u);
}

TEST_F(InvokeTimerManagerTest, ExpiryReportsOnceOnTheSdkThreadOrNothingWhenDisarmed) {
  struct Case {
    const char* name;
    int32_t delay_ms;
    bool disarm;
    bool with_callback;
    bool reported;
  };
  // Two cases expire armed, one of them with no delay, one is disarmed in time, and one expires
  // armed but has no callback to tell.
  const Case cases[] = {
      {"leave", 33000, false, true, true},
      {"join", 0, false, true, true},
      {"publish", 20000, true, true, false},
      {"subscribe", 20000, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvokeTimerReports reports;
    const int32_t number = Number(c.name);
    // 99 is a count that cannot occur here, so the 0 expected below also proves that the task ran.
    size_t reported_inside = 99;
    // Arming and counting share one task on the SDK thread, so the time-out, which runs on that
    // thread too, cannot slip in between.
    OnSdk([&] {
      FailureCallback callback = c.with_callback ? reports.Callback() : FailureCallback();
      EXPECT_TRUE(manager_->SetTimer(c.name, number, c.delay_ms, std::move(callback)));
      reported_inside = reports.count();
    });
    EXPECT_EQ(reported_inside, 0u);  // a delay of 0 still reports later
    if (c.disarm) {
      EXPECT_TRUE(Disarm(c.name, number));
    }
    ASSERT_TRUE(vela::test::WaitUntil([&] { return InMap(c.name) == 0; }));
    // Waits behind work already on the SDK thread. OnTimeout erases the entry and reports in the
    // same task, so both are finished afterwards.
    SdkThread::Invoke(RTC_FROM_HERE, [] {});
    ASSERT_EQ(reports.count(), c.reported ? 1u : 0u);
    EXPECT_EQ(Logged(std::string(c.name) + " invoke timeout!"), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports.reports[0].type, 4001);
      EXPECT_EQ(reports.reports[0].message, std::string(c.name) + " timeout.");
      EXPECT_TRUE(reports.reports[0].on_sdk_thread);
    }
    // Gone from the map: disarming does not find it.
    EXPECT_FALSE(Disarm(c.name, number));
  }
}

TEST_F(InvokeTimerManagerTest, NoTimeoutAfterTheManagerIsGone) {
  InvokeTimerReports reports;
  const int32_t number = Number("unpublish");
  ASSERT_TRUE(Arm("unpublish", number, 20000, reports.Callback()));
  OnSdk([&] { manager_.reset(); });
  EXPECT_EQ(Logged("InvokeTimerManager size=1"), 1u);
  // The 20000 ms delay scales to 20 ms; sleeping 60 ms leaves time for the delayed task to run and
  // find its weak reference empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  SdkThread::Invoke(RTC_FROM_HERE, [] {});
  EXPECT_EQ(reports.count(), 0u);
  for (const char* scope : {"InvokeTimerManager::ctor", "InvokeTimerManager::dtor",
                            "InvokeTimer::ctor", "InvokeTimer::dtor"}) {
    SCOPED_TRACE(scope);
    // One manager and one timer lived in this test, so each constructor and destructor scope is
    // logged for a single object.
    EXPECT_EQ(log_.LinesContaining(std::string(") ") + scope).size(), 2u);  // enter and leave
  }
}

// This test uses no fixture and does not call Init itself, so Create's call finds no thread to run
// on and the pointer stays empty.
TEST(InvokeTimerCreateTest, NoTimerWithoutTheSdkThread) {
  EXPECT_EQ(InvokeTimer::Create("join"), nullptr);
}

TEST(InvokeTimerDeathTest, OperationsOffTheSdkThreadAreFatal) {
  // The "threadsafe" style starts the test binary anew for the dying statement instead of only
  // forking, which matters once another thread is running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SdkThread::Init();
  std::shared_ptr<InvokeTimerManager> manager;
  SdkThread::Invoke(RTC_FROM_HERE, [&] { manager = InvokeTimerManager::Create(); });
  int32_t number = 0;
  EXPECT_DEATH(manager->GetInvokeNumber("join", &number), "sdk_thread::IsCurrent\\(\\)");
  // The manager is released on its own thread before Uninit, since its destructor still calls into
  // that thread.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { manager.reset(); });
  SdkThread::Uninit();
}

}  // namespace
}  // namespace zuv::conference
