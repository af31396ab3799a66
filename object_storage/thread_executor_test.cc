#include "object_storage/thread_executor.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "object_storage/log_utils.h"
#include "object_storage/sdk.h"
#include "object_storage/store_test_support.h"
#include "object_storage/yorb_client.h"
#include "testing/common/child_process.h"
#include "testing/common/process_counts.h"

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

// The process ThreadExecutorExitTest.ExitRightAfterTheTransfersEndedIsClean
// starts: the store and what to do with the client come in these variables.
constexpr char kExitEndpointEnv[] = "VELA_YORB_EXIT_ENDPOINT";
constexpr char kExitCaEnv[] = "VELA_YORB_EXIT_CA";
constexpr char kExitKeyEnv[] = "VELA_YORB_EXIT_KEY";  // "<id>:<secret>"
constexpr char kExitModeEnv[] = "VELA_YORB_EXIT_MODE";  // "release" or "keep"
constexpr int kExitPuts = 4;
// The name a task thread takes in its handler there.
constexpr char kEndingThreadName[] = "yorb-ending";

// A thread that ends slowly once its task is over, as on a loaded host: its
// thread-local clean-up (which runs before OpenSSL's own for the thread)
// takes a while.
struct SlowThreadEnd {
  ~SlowThreadEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }
};
thread_local SlowThreadEnd t_slow_end;

// Held by a handler alone once the put is handed over: released with the
// task, after the handler ran and before the thread moves to the executor's
// list, it keeps the thread there a while after the application saw the
// outcome.
struct SlowRelease {
  ~SlowRelease() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

// The client an application exits with, still alive (reachable: no leak).
YorbClient* g_kept_client = nullptr;

// Runs in a process of its own (CTest does not list it): a few HTTPS puts
// through the client's own executor, and the exit as soon as the last
// handler ran, while their tasks are still released and their threads
// still end; the client released first or kept. The check registered before the SDK's initialisation runs after the
// executor's exit handler and OpenSSL's clean-up: no task thread may be left
// then. Status 0, else 3 when a put failed, 4 when a thread outlived the
// exit's clean-up (or a sanitizer's status).
TEST(ThreadExecutorExitChild, ExitsAsSoonAsTheHandlersRan) {
  const char* endpoint = getenv(kExitEndpointEnv);
  const char* ca = getenv(kExitCaEnv);
  const char* key = getenv(kExitKeyEnv);
  const char* mode = getenv(kExitModeEnv);
  if (!endpoint || !ca || !key || !mode)
    GTEST_SKIP() << "started by ThreadExecutorExitTest.ExitRightAfterTheTransfersEndedIsClean";
  atexit([] {
    if (vela::testing::ThreadNamedStaysListed(kEndingThreadName)) _exit(4);
  });
  if (InitializeSdk() != 0) _exit(3);
  const std::string id_secret = key;
  const size_t colon = id_secret.find(':');
  ClientConfiguration config;
  config.caFile = ca;
  auto client = std::make_unique<YorbClient>(endpoint, id_secret.substr(0, colon), id_secret.substr(colon + 1), config);
  std::atomic<int> stored{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kExitPuts; ++i) {
    client->PutObjectAsync(PutObjectRequest(kBucket, "exit/" + std::to_string(i), StreamOf("object " + std::to_string(i))),
                           [&, slow = std::make_shared<SlowRelease>()](const YorbClient*, const PutObjectRequest&,
                                                                       const PutObjectOutcome& outcome,
                                                                       const AsyncContextPtr&) {
                             pthread_setname_np(pthread_self(), kEndingThreadName);
                             (void)&t_slow_end;
                             (outcome.isSuccess() ? stored : failed).fetch_add(1);
                           });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stored.load() + failed.load() < kExitPuts && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (stored.load() != kExitPuts) _exit(3);
  if (std::string(mode) == "release") {
    client.reset();
  } else {
    g_kept_client = client.release();
  }
  exit(0);
}

class ThreadExecutorExitTest : public StoreSuiteTest {};

// A process that exits right after its asynchronous transfers' handlers ran
// ends cleanly, whether it released the client first or exits with it: the
// task threads, which go on after their tasks, are joined before OpenSSL's
// exit clean-up frees the lock each thread takes as it ends. Left detached,
// a thread could take that lock during the clean-up.
TEST_F(ThreadExecutorExitTest, ExitRightAfterTheTransfersEndedIsClean) {
  const auto& key = store_->long_term();
  int runs = 0;
  for (const char* mode : {"release", "keep"}) {
    for (int run = 0; run < 2; ++run, ++runs) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(run));
      const std::vector<std::string> env = vela::testing::EnvironmentWith(
          {std::string(kExitEndpointEnv) + "=" + store_->https_endpoint(), std::string(kExitCaEnv) + "=" + pki_->ca_file(),
           std::string(kExitKeyEnv) + "=" + key.id + ":" + key.secret, std::string(kExitModeEnv) + "=" + mode});
      std::string why;
      EXPECT_EQ(vela::testing::RunThisProgram("ThreadExecutorExitChild.*", env, &why), 0)
          << why << " (3: a put failed; 4: a task thread outlived the exit)";
    }
  }
  size_t puts = 0;
  for (const auto& r : store_->Requests()) puts += r.method == "PUT" ? 1 : 0;
  EXPECT_EQ(puts, static_cast<size_t>(runs * kExitPuts));
}

}  // namespace
}  // namespace NimbusCloud::YORB
