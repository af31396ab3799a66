#include "sdk/base/runtime/callback_wrappers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/threading_test_util.h"

namespace zuv::base {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

// What the wrapped callbacks received, each entry marked with the queue it
// ran on.
class Record {
 public:
  void Add(const std::string& what) {
    std::string where = SdkThread::IsAppQueueCurrent() ? "app" : SdkThread::IsCurrent() ? "sdk" : "other";
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what + "@" + where);
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

using test::FlushAppQueue;
using test::FlushSdkThread;

using TextCallback = std::function<void(const std::string&)>;
using CodeCallback = std::function<void(int32_t, const std::string&)>;
using ExceptionCallback = std::function<void(std::unique_ptr<Exception>)>;

std::unique_ptr<Exception> MakeError(int32_t type, const std::string& message) {
  return std::make_unique<Exception>(ExceptionType{type}, message);
}

// Each form of the application-queue wrapper, called twice with different
// arguments; `token` is held by the caller's callback.
struct LoggedForm {
  const char* name;
  std::function<void(Record*, std::shared_ptr<int> token)> call_twice;
  std::vector<std::string> delivered;  // while the queue runs
};

std::vector<LoggedForm> LoggedForms() {
  return {
      {"Op->OnSuccess",
       [](Record* r, std::shared_ptr<int> token) {
         auto wrapped = WrapLoggedCallback("Op->OnSuccess", std::function<void()>([r, token] { r->Add("ok"); }));
         wrapped();
         wrapped();
       },
       {"ok@app"}},
      {"Op->OnException",
       [](Record* r, std::shared_ptr<int> token) {
         auto wrapped = WrapLoggedCallback("Op->OnException", ExceptionCallback([r, token](std::unique_ptr<Exception> e) {
                                             r->Add(std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message());
                                           }));
         wrapped(MakeError(3001, "gone"));
         wrapped(MakeError(3002, "again"));
       },
       {"3001 gone@app"}},
      {"Op->OnText",
       [](Record* r, std::shared_ptr<int> token) {
         auto wrapped = WrapLoggedCallback("Op->OnText", TextCallback([r, token](const std::string& text) { r->Add(text); }));
         // The argument dies before the task runs: the task holds a copy.
         wrapped(std::string("call@alice#1"));
         wrapped(std::string("call@alice#2"));
       },
       {"call@alice#1@app", "call@alice#2@app"}},
      {"Op->OnFailure",
       [](Record* r, std::shared_ptr<int> token) {
         auto wrapped = WrapLoggedCallback(
             "Op->OnFailure",
             CodeCallback([r, token](int32_t code, const std::string& text) { r->Add(std::to_string(code) + " " + text); }));
         wrapped(7, std::string("Incorrect transaction state"));
         wrapped(-1, std::string());
       },
       {"7 Incorrect transaction state@app", "-1 @app"}},
  };
}

TEST(LoggedCallbackTest, EachFormRunsOnTheAppQueueAndLogsItsName) {
  SdkThread::Init();
  for (const LoggedForm& form : LoggedForms()) {
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kInfo);
    Record record;
    auto token = std::make_shared<int>(0);
    form.call_twice(&record, token);
    FlushAppQueue();
    EXPECT_EQ(record.entries(), form.delivered) << form.name;
    EXPECT_EQ(sink.LinesContaining(std::string("SdkThread::Post2App from:") + form.name).size(),
              form.delivered.size())
        << form.name;
    // Wrapper and tasks are gone: nothing keeps the caller's callback.
    EXPECT_EQ(token.use_count(), 1) << form.name;
  }
  SdkThread::Uninit();
}

TEST(LoggedCallbackTest, NothingRunsWithoutTheQueueAndTheCallbackIsReleased) {
  ASSERT_EQ(SdkThread::thread(), nullptr);
  for (const LoggedForm& form : LoggedForms()) {
    Record record;
    auto token = std::make_shared<int>(0);
    form.call_twice(&record, token);
    EXPECT_TRUE(record.entries().empty()) << form.name;
    EXPECT_EQ(token.use_count(), 1) << form.name;
  }
}

TEST(LoggedCallbackTest, EmptyCallbacksPostNothing) {
  SdkThread::Init();
  {
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kInfo);
    WrapLoggedCallback("Empty->OnSuccess", std::function<void()>())();
    WrapLoggedCallback("Empty->OnException", ExceptionCallback())(MakeError(1, "x"));
    WrapLoggedCallback("Empty->OnText", TextCallback())("x");
    WrapLoggedCallback("Empty->OnFailure", CodeCallback())(1, "x");
    FlushAppQueue();
    EXPECT_TRUE(sink.LinesContaining("SdkThread::Post2App from:Empty").empty());
  }
  SdkThread::Uninit();
}

class SdkThreadCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
};

TEST_F(SdkThreadCallbackTest, FailureWrapperRunsOnceOnTheSdkThreadNeverInsideTheCall) {
  Record record;
  auto token = std::make_shared<int>(0);
  auto wrapped = WrapFailureCallback(rtc::Location("Dialog::Op->OnSuccess", "Wrapped"),
                                     [&record, token] { record.Add("ok"); });
  auto copy = wrapped;
  bool ran_inside = true;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    wrapped();
    ran_inside = !record.entries().empty();
  });
  EXPECT_FALSE(ran_inside);
  // The copy, the original again and a call from another thread: all late.
  copy();
  wrapped();
  std::thread([copy] { copy(); }).join();
  FlushSdkThread();
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"ok@sdk"}));
  // Handed over and run: the wrappers keep nothing of it.
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(SdkThreadCallbackTest, ErrorWrapperPostsACopyWithItsArgumentsEveryCall) {
  Record record;
  auto wrapped = WrapErrorCallback(
      rtc::Location("Dialog::Op->OnFailure", "Wrapped"),
      [&record](int32_t code, const std::string& text) { record.Add(std::to_string(code) + " " + text); });
  bool ran_inside = true;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    wrapped(7, std::string("Incorrect transaction state"));
    ran_inside = !record.entries().empty();
  });
  EXPECT_FALSE(ran_inside);
  std::thread([wrapped] { wrapped(8, std::string("Not found")); }).join();
  FlushSdkThread();
  EXPECT_EQ(record.entries(),
            (std::vector<std::string>{"7 Incorrect transaction state@sdk", "8 Not found@sdk"}));
}

TEST_F(SdkThreadCallbackTest, EmptyTargetsAreNeverCalled) {
  // A posted empty target would throw on the SDK thread and end the process.
  WrapFailureCallback(RTC_FROM_HERE, std::function<void()>())();
  WrapErrorCallback(RTC_FROM_HERE, CodeCallback())(1, "x");
  FlushSdkThread();
  bool alive = false;
  SdkThread::Invoke(RTC_FROM_HERE, [&] { alive = true; });
  EXPECT_TRUE(alive);
}

TEST(SdkThreadCallbackStoppedTest, NothingRunsWhileTheSdkThreadIsMissing) {
  ASSERT_EQ(SdkThread::thread(), nullptr);
  Record record;
  auto token = std::make_shared<int>(0);
  auto success = WrapFailureCallback(RTC_FROM_HERE, [&record, token] { record.Add("ok"); });
  auto failure = WrapErrorCallback(RTC_FROM_HERE, [&record](int32_t code, const std::string&) {
    record.Add(std::to_string(code));
  });
  success();
  failure(5, "lost");
  EXPECT_TRUE(record.entries().empty());
  // The success target stayed with its wrapper, so once the thread runs it
  // still runs, once; the failure target runs for the new call only.
  EXPECT_EQ(token.use_count(), 2);
  SdkThread::Init();
  success();
  success();
  failure(6, "seen");
  FlushSdkThread();
  SdkThread::Uninit();
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"ok@sdk", "6@sdk"}));
}

}  // namespace
}  // namespace zuv::base
