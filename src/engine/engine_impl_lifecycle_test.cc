// Construction and release of the real engine over the real runtime and
// media factory: named threads, log lines and their order, repeated cycles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_test_fakes.h"
#include "src/dispatcher/event_dispatcher.h"
#include "testing/common/process_counts.h"
#include "testing/common/wait_until.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its headers are not installed everywhere).
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace vela::rtc {
namespace {

// Names of the threads of this process, with their counts.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  closedir(dir);
  return names;
}

int ThreadCount() {
  int count = 0;
  for (const auto& entry : ThreadNames())
    count += entry.second;
  return count;
}

size_t IndexOf(const std::vector<vela::base::LogRecord>& records, const std::string& needle) {
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].text.find(needle) != std::string::npos)
      return i;
  return std::string::npos;
}

class EngineLifecycleTest : public ::testing::Test {
 protected:
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_{&sink_, vela::base::LogSeverity::kInfo};
};

TEST_F(EngineLifecycleTest, PublicCreateBuildsTheEngineWithItsThreadsAndLogLines) {
  RtcEngine* engine = RtcEngine::Create(nullptr);
  ASSERT_NE(engine, nullptr);
  auto names = ThreadNames();
  // Thread names are cut to 15 characters by the kernel.
  EXPECT_GE(names["kiso-rtc-task-t"], 1);
  EXPECT_GE(names["kiso-rtc-device"], 1);
  EXPECT_GE(names["kiso-rtc-sdk-sy"], 1);
  EXPECT_GE(names["kiso-rtc-messag"], 1);
  EXPECT_TRUE(sink_.Contains("create RtcEngineImpl, sdkver=3.9.0, revision=5876ab8b, buildNum=5063"));
  auto ctor = sink_.LinesContaining("RtcEngineImpl::ctor, extras: ");
  ASSERT_EQ(ctor.size(), 1u);
  EXPECT_EQ(ctor[0].substr(ctor[0].find("extras: ") + 8), "");
  // A started thread names itself when it first runs: under load that can
  // come after Create returned.
  vela::testing::WaitUntil([&] { return ThreadNames()["vela-rtc-video-"] >= 1; }, 2000);
  names = ThreadNames();
  EXPECT_GE(names["vela-rtc-video-"], 1);
  // The video features are installed: a publish wish before the join is
  // kept for the join.
  EXPECT_EQ(engine->PublishLocalVideoStream(true), 0);
  bool wished = false;
  for (int i = 0; i < 200 && !wished; ++i) {
    wished = engine->IsLocalVideoStreamPublished();
    if (!wished)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(wished);
  // Slots of absent neighbours refuse.
  EXPECT_EQ(engine->GetReservedManager(), nullptr);
  EXPECT_EQ(engine->GetPlayoutSignalVolume(), 100);
  RtcEngine::Destroy(engine);
}

TEST_F(EngineLifecycleTest, ExtrasTextIsLoggedAsGiven) {
  EngineFakes fakes;
  auto engine = fakes.Create(R"({"switches":{"x":true}})");
  EXPECT_TRUE(sink_.Contains(R"(RtcEngineImpl::ctor, extras: {"switches":{"x":true}})"));
  fakes.Destroy(engine);
}

TEST_F(EngineLifecycleTest, CreationOrderThenShutdownOrder) {
  EngineFakes fakes;
  auto engine = fakes.Create(nullptr);
  fakes.Destroy(engine);
  auto records = sink_.records();
  const char* order[] = {"create RtcEngineImpl", "RtcEngineImpl::ctor, extras: ", "delete RtcEngineImpl",
                         "zuv factory uninit3 done", "stop event dispatcher", "RtcEngineImpl deleted"};
  size_t previous = 0;
  for (const char* line : order) {
    size_t at = IndexOf(records, line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GE(at, previous) << line;
    previous = at;
  }
  // Never joined: no leave.
  EXPECT_EQ(fakes.recorder->Count("leave"), 0);
}

size_t HeapInUse() {
  return vela::testing::LiveHeapBytes();
}

// Under AddressSanitizer this is the leak check of the engine's lifecycle:
// nothing allocated by the cycles is unreachable afterwards.
TEST(EngineCyclesTest, HundredCreateDestroyCyclesLeaveNoThreadOrMemoryBehind) {
  // No log lines are kept or printed: they would count as memory here.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  // The first cycles make the process-wide services (SDK thread while a
  // factory is up, hardware information, HTTP-DNS client) and warm the
  // allocator's caches.
  for (int i = 0; i < 3; ++i)
    RtcEngine::Destroy(RtcEngine::Create(nullptr));
  // Threads of the first cycles that are still winding down.
  int before = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = ThreadCount();
    if (now == before)
      break;
    before = now;
  }
  // Three readings: before, halfway, after. What the process-wide services
  // keep once (caches that fill up to their size) shows in the first half;
  // what every cycle leaks shows in both.
  const auto cycles = [](int n) {
    for (int i = 0; i < n; ++i) {
      RtcEngine* engine = RtcEngine::Create(nullptr);
      if (engine == nullptr) return false;
      RtcEngine::Destroy(engine);
    }
    return true;
  };
  constexpr int kHalf = 50;
  const size_t heap_before = HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cycles(kHalf));
  const size_t heap_half = HeapInUse();
  ASSERT_TRUE(cycles(kHalf));
  const auto cycle_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() /
      (2 * kHalf);
  int after = ThreadCount();
  for (int i = 0; i < 500 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ThreadCount();
  }
  const size_t heap_after = HeapInUse();
  const auto diff = [](size_t to, size_t from) { return static_cast<long long>(to) - static_cast<long long>(from); };
  const long long growth = diff(heap_after, heap_before);
  const long long second_half = diff(heap_after, heap_half);
  ::testing::Test::RecordProperty("cycle_us", std::to_string(cycle_us));
  ::testing::Test::RecordProperty("threads_before", before);
  ::testing::Test::RecordProperty("threads_after", after);
  ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(growth));
  ::testing::Test::RecordProperty("heap_growth_second_half_bytes", std::to_string(second_half));
  EXPECT_LE(after, before) << "threads before " << before << ", after " << after;
  const std::string readings = "heap before " + std::to_string(heap_before) + ", halfway " +
                               std::to_string(heap_half) + ", after " + std::to_string(heap_after);
  // One engine holds far more than either bound. The cycles leave 0-2.5 KB
  // of allocator noise over 50 cycles, on the platform device too: a leak
  // of 160 bytes per cycle passes 8 KB (the ALSA mixers lost without sound
  // cards were 22-25 KB).
  EXPECT_LT(second_half, 8 * 1024) << readings;
  EXPECT_LT(growth, 256 * 1024) << readings;
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace vela::rtc
