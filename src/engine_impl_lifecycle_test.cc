// Construction and release of the real engine over the real runtime and
// media factory: named threads, log lines and their order, repeated cycles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "media_engine/rtc_base/log.h"
#include "src/engine_impl.h"
#include "src/engine_impl_test_fakes.h"
#include "src/event_dispatcher.h"

namespace vela::rtc {
namespace {

// Names of the threads of this process, with their counts.
std::map<std::string, int> ThreadNames() {
  // Stays empty if the directory cannot be opened, which makes ThreadCount return 0.
  std::map<std::string, int> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Threads may share a name, so they are counted and not just listed. One that ends before its
    // comm is read still counts, under an empty name.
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

// Gives the position of the first record containing the text, or npos if there is none. Callers
// must test for npos before comparing positions.
size_t IndexOf(const std::vector<vela::base::LogRecord>& records, const std::string& needle) {
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].text.find(needle) != std::string::npos)
      return i;
  return std::string::npos;
}

class EngineLifecycleTest : public ::testing::Test {
 protected:
  vela::base::CapturingLogSink sink_;
  // Declared after sink_, whose address it takes, so it is destroyed before the sink it points to.
  vela::base::ScopedLogSink scoped_{&sink_, vela::base::LogSeverity::kInfo};
};

TEST_F(EngineLifecycleTest, PublicCreateBuildsTheEngineWithItsThreadsAndLogLines) {
  RtcEngine* engine = RtcEngine::Create(nullptr);
  ASSERT_NE(engine, nullptr);
  auto names = ThreadNames();
  // Thread names are cut to 15 characters by the kernel.
  EXPECT_GE(names["kiso-rtc-task-t"], 1);
  // Indexing a missing name inserts a zero count, so an absent thread fails the expectation
  // without stopping the test.
  EXPECT_GE(names["kiso-rtc-device"], 1);
  EXPECT_GE(names["kiso-rtc-sdk-sy"], 1);
  EXPECT_GE(names["kiso-rtc-messag"], 1);
  EXPECT_TRUE(sink_.Contains("create RtcEngineImpl, sdkver=3.9.0, revision=5876ab8b, buildNum=5063"));
  auto ctor = sink_.LinesContaining("RtcEngineImpl::ctor, extras: ");
  ASSERT_EQ(ctor.size(), 1u);
  // Steps over the 8 characters of "extras: " so that only the logged extras text is compared.
  EXPECT_EQ(ctor[0].substr(ctor[0].find("extras: ") + 8), "");
  // Slots of absent neighbours refuse.
  EXPECT_EQ(engine->PublishLocalVideoStream(true), -1);
  EXPECT_EQ(engine->StartPreview(), -1);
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
    // Equal positions pass too, so two of the texts may stand in one record; a later text in an
    // earlier record fails.
    EXPECT_GE(at, previous) << line;
    previous = at;
  }
  // Never joined: no leave.
  EXPECT_EQ(fakes.recorder->Count("leave"), 0);
}

TEST_F(EngineLifecycleTest, HundredCreateDestroyCyclesLeaveNoThreadBehind) {
  // The first cycle makes the process-wide services (SDK thread while a
  // factory is up, hardware information, HTTP-DNS client).
  RtcEngine::Destroy(RtcEngine::Create(nullptr));
  // Gives threads of the first cycle time to end, so that they do not raise the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int before = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    RtcEngine* engine = RtcEngine::Create(nullptr);
    ASSERT_NE(engine, nullptr);
    RtcEngine::Destroy(engine);
  }
  int after = ThreadCount();
  // Threads may take a moment to vanish from /proc, so the count is polled for up to 50 x 20 ms,
  // one second, and the wait ends as soon as it is back at the baseline.
  for (int i = 0; i < 50 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ThreadCount();
  }
  // Fewer threads than before is fine; only growth fails.
  EXPECT_LE(after, before) << "threads before " << before << ", after " << after;
}

}  // namespace
}  // namespace vela::rtc
