#include "object_storage/thread_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "object_storage/log_utils.h"

namespace NimbusCloud::YORB {
namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void Collect(LogLevel, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(line);
}

TEST(ThreadExecutorTest, TasksRunConcurrentlyAndRemoveThemselves) {
  auto executor = std::make_unique<ThreadExecutor>();
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 10; ++i) {
    executor->execute(new Runnable([&] {
      std::unique_lock<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      // All ten are held here together: they can only meet on ten threads.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 10; });
    }));
  }
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == 10; }));
    EXPECT_EQ(ids.size(), 10u);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (executor->RunningThreads() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(executor->RunningThreads(), 0u);
}

TEST(ThreadExecutorTest, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    ThreadExecutor executor;
    executor.execute(new Runnable([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);
}

// A task handed over while the destructor runs is destroyed unrun.
TEST(ThreadExecutorTest, TaskAfterShutdownIsDestroyedUnrun) {
  auto executor = std::make_unique<ThreadExecutor>();
  ThreadExecutor* raw = executor.get();
  std::atomic<bool> late_ran{false};
  std::weak_ptr<int> late_state;
  std::atomic<bool> offered{false};
  executor->execute(new Runnable([&] {
    // Wait until the destructor has started (it then joins this thread).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto state = std::make_shared<int>(1);
    late_state = state;
    raw->execute(new Runnable([state, &late_ran] { late_ran = true; }));
    offered = true;
  }));
  std::thread destroyer([&] { executor.reset(); });
  destroyer.join();
  EXPECT_TRUE(offered);
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(late_state.expired());
}

TEST(ThreadExecutorTest, LogsEnterAndLeaveAtDebugOnly) {
  LogUtils::SetLogCallback(&Collect);
  for (LogLevel level : {LogInfo, LogDebug}) {
    LogUtils::SetLogLevel(level);
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    {
      ThreadExecutor executor;
      executor.execute(new Runnable([] {}));
    }
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    if (level == LogInfo) {
      EXPECT_TRUE(g_lines.empty());
    } else {
      ASSERT_EQ(g_lines.size(), 2u);
      EXPECT_NE(g_lines[0].find("[DEBUG][ThreadExecutor]"), std::string::npos);
      EXPECT_NE(g_lines[0].find("enter execute main thread"), std::string::npos);
      EXPECT_NE(g_lines[1].find("leave execute main thread"), std::string::npos);
      // Both name the same task.
      const auto task = [](const std::string& l) { return l.substr(l.find("task("), l.find(')', l.find("task(")) - l.find("task(")); };
      EXPECT_EQ(task(g_lines[0]), task(g_lines[1]));
    }
  }
  LogUtils::Reset();
}

}  // namespace
}  // namespace NimbusCloud::YORB
