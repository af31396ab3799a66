/*
 * Checks the logger's level filter, its line-building macros, its silence without a sink and the
 * replacement of the sink under concurrent logging. The level and the sink are process-wide state
 * that outlives a test. The fixture therefore saves the level before each test and afterwards
 * removes the sink and restores the level.
 */
#include "link_client/data_sync/ds_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_test_util.h"

namespace velaRtc_ds {
namespace {

class DsLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = dsLogLevel(); }
  void TearDown() override {
    // A sink may refer to locals of the test body, which have ended by now, so it is removed
    // before anything else logs.
    dsSetLogCallback({});
    dsSetLogLevel(saved_);
  }
  int saved_ = 4;
};

TEST_F(DsLoggerTest, EnabledLevelsFollowTheConfiguredLevel) {
  struct Row {
    int configured;
    int level;
    bool enabled;
  };
  // Both bounds apply: with 9 configured, level 5 passes but 6 is refused by the fixed range, and
  // with 0 or -2 configured even level 1 is refused.
  const Row rows[] = {
      {3, 1, true},  {3, 2, true},   {3, 3, true},  {3, 4, false}, {3, 5, false},
      {3, 0, false}, {3, -1, false}, {3, 6, false}, {9, 1, true},  {9, 5, true},
      {9, 6, false}, {9, 0, false},  {0, 1, false}, {-2, 1, false}, {4, 4, true},
      {4, 5, false}, {5, 5, true},
  };
  for (const Row& r : rows) {
    dsSetLogLevel(r.configured);
    EXPECT_EQ(dsLogEnabled(r.level), r.enabled) << "configured " << r.configured << " level " << r.level;
  }
}

TEST_F(DsLoggerTest, TheDefaultLevelIsFour) {
  // A fresh process starts at 4; this binary's other tests restore it.
  EXPECT_EQ(dsLogLevel(), 4);
}

TEST_F(DsLoggerTest, LinesReachTheSinkWithTagLevelAndTextAndAreBuiltOnlyWhenEnabled) {
  testing::LogCapture capture(3);
  // Counts evaluations of the streamed expression: the macro tests the level before it evaluates,
  // so the level 4 line leaves the count at 1.
  int built = 0;
  auto expensive = [&] {
    ++built;
    return std::string("x");
  };
  const int obj = 0;
  DS_LOG_OBJ(kTagSession, 3, &obj, "join, type: " << 7 << expensive());
  DS_LOG_OBJ(kTagSession, 4, &obj, "never " << expensive());
  DS_LOG_FREE(kTagNodeId, 2, "isValidId(1),b1=" << true);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(lines[0].tag, "velaRtc_ds.SessionImpl");
  EXPECT_EQ(lines[0].level, 3);
  std::ostringstream prefix;
  prefix << "[" << static_cast<const void*>(&obj) << "] join, type: 7x";
  EXPECT_EQ(lines[0].text, prefix.str());
  EXPECT_EQ(lines[0].text.rfind("[0x", 0), 0u);
  EXPECT_EQ(lines[1].tag, "velaRtc_hx.nodeid");
  EXPECT_EQ(lines[1].text, "isValidId(1),b1=1");
}

TEST_F(DsLoggerTest, WithoutASinkNothingIsWrittenAnywhere) {
  char tmpl[] = "/tmp/ds_logger_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const auto before = std::filesystem::current_path();
  // A relative log path would land in this new, empty directory, so a "logs" entry found later
  // could only come from the calls below.
  std::filesystem::current_path(tmpl);
  dsSetLogCallback({});
  dsSetLogLevel(5);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (int level = 1; level <= 5; ++level) dsLog(kTagSwitcher, level, "a line");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists("logs"));
  std::filesystem::current_path(before);
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(DsLoggerTest, ReplacingTheSinkWhileOtherThreadsLogLosesNoLine) {
  std::atomic<int> first{0}, second{0};
  auto countInto = [](std::atomic<int>& n) {
    return [&n](const char*, int, const char* text) {
      if (std::string(text) == "line") n.fetch_add(1);
    };
  };
  dsSetLogCallback(countInto(first));
  constexpr int kThreads = 4, kLines = 5000;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool flip = false;
    while (!stop.load()) {
      dsSetLogCallback(flip ? countInto(first) : countInto(second));
      flip = !flip;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < kLines; ++i) dsLog(kTagNodeMap, 3, "line");
    });
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so that swaps can go on throughout the writing.
  stop = true;
  swapper.join();
  // Which counter gets a line depends on timing, so only the sum is fixed: 4 * 5000 = 20000.
  EXPECT_EQ(first.load() + second.load(), kThreads * kLines);
}

}  // namespace
}  // namespace velaRtc_ds
