#include "object_storage/log_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace NimbusCloud::YORB {
namespace {

std::vector<std::pair<LogLevel, std::string>> g_lines;
void Collect(LogLevel level, const std::string& line) { g_lines.emplace_back(level, line); }

class LogUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  void TearDown() override {
    LogUtils::Reset();
    unsetenv("YORB_SDK_LOG_LEVEL");
  }
};

TEST_F(LogUtilsTest, LevelWordsFromTheEnvironment) {
  const std::pair<const char*, int> cases[] = {{" Debug\t", LogDebug}, {"ALL", LogAll}, {"off", LogOff},
                                               {"verbose", -1},        {"", -1}};
  for (const auto& [word, level] : cases) {
    setenv("YORB_SDK_LOG_LEVEL", word, 1);
    LogUtils::SetLogLevel(LogTrace);
    LogUtils::InitFromEnvironment();
    if (level < 0) {
      EXPECT_EQ(LogUtils::GetLogLevel(), LogOff) << word;
      EXPECT_EQ(LogUtils::GetLogCallback(), nullptr) << word;
    } else {
      EXPECT_EQ(LogUtils::GetLogLevel(), level) << word;
      EXPECT_EQ(LogUtils::GetLogCallback(), &LogUtils::StandardErrorCallback) << word;
    }
  }
  unsetenv("YORB_SDK_LOG_LEVEL");
  LogUtils::InitFromEnvironment();
  EXPECT_EQ(LogUtils::GetLogCallback(), nullptr);
}

TEST_F(LogUtilsTest, LineFormatAndBounds) {
  LogUtils::SetLogCallback(&Collect);
  LogUtils::SetLogLevel(LogInfo);
  YORB_LOG(LogDebug, "Tag", "hidden");
  EXPECT_TRUE(g_lines.empty());
  LogUtils::SetLogLevel(LogDebug);
  YORB_LOG(LogDebug, "Tag", "value %d\n\n\n", 7);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].first, LogDebug);
  EXPECT_TRUE(std::regex_match(g_lines[0].second,
                               std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[DEBUG\]\[Tag\]\[\d+\]value 7\n)")))
      << g_lines[0].second;
  LogUtils::WriteLog(LogDebug, "Tag", "%s", std::string(3000, 'x').c_str());
  const std::string& long_line = g_lines.back().second;
  EXPECT_EQ(long_line.size() - long_line.find(']', long_line.find("[Tag]") + 5) - 1, 2048u + 1u);
  EXPECT_EQ(long_line.back(), '\n');
}

}  // namespace
}  // namespace NimbusCloud::YORB
