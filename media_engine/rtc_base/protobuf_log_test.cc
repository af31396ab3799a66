// Protobuf's log messages reach the engine's log, a second's worth of one
// kind as one line, and never stderr.
#include "media_engine/rtc_base/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/stderr_capture_test_util.h"

namespace vela::base {
namespace {

using std::chrono::milliseconds;

std::atomic<int64_t> g_protobuf_now_ms{0};
std::chrono::steady_clock::time_point ProtobufFakeNow() {
  return std::chrono::steady_clock::time_point{} + milliseconds(g_protobuf_now_ms.load());
}

// A proto3 string field holding invalid UTF-8 fails to parse, and protobuf
// logs why.
bool ParseInvalidUtf8() {
  google::protobuf::StringValue value;
  return value.ParseFromString(std::string("\x0a\x02\xff\xfe", 4));
}

class ProtobufLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As an application does that switches the console off.
    SetConsoleSeverity(LogSeverity::kNone);
    // Far from any window an earlier case opened.
    g_protobuf_now_ms += 100000;
    SetProtobufLogClock(&ProtobufFakeNow);
  }
  void TearDown() override {
    SetProtobufLogClock(nullptr);
    SetConsoleSeverity(saved_);
  }
  const LogSeverity saved_ = GetConsoleSeverity();
  CapturingLogSink sink_;
  ScopedLogSink scoped_{&sink_, LogSeverity::kVerbose};
};

TEST_F(ProtobufLogTest, RoutedFromLoadIntoTheEngineLog) {
  vela::test::StderrCapture capture;
  ASSERT_TRUE(capture.ok());
  EXPECT_FALSE(ParseInvalidUtf8());
  GOOGLE_LOG(WARNING) << "a warning of protobuf's";
  EXPECT_EQ(capture.Finish(), "");
  const auto utf8 = sink_.LinesContaining("invalid UTF-8");
  ASSERT_EQ(utf8.size(), 1u);
  EXPECT_NE(utf8[0].find("[E] (wire_format_lite.cc:"), std::string::npos) << utf8[0];
  EXPECT_NE(utf8[0].find("protobuf: String field 'google.protobuf.StringValue.value' contains invalid UTF-8"),
            std::string::npos)
      << utf8[0];
  const auto warning = sink_.LinesContaining("a warning of protobuf's");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_NE(warning[0].find("[W] (protobuf_log_test.cc:"), std::string::npos) << warning[0];
  // Installed already: asking again keeps it.
  EXPECT_TRUE(RouteProtobufLog());
}

// Each kind (protobuf's source line) gets one line a second; the kind's next
// line after its second tells how many were held back, and a line of another
// kind brings the count of one that went quiet.
TEST_F(ProtobufLogTest, OneLineOfAKindPerSecondWithTheCount) {
  vela::test::StderrCapture capture;
  ASSERT_TRUE(capture.ok());
  auto other_kind = [](const char* text) { GOOGLE_LOG(WARNING) << text; };
  const int64_t start = g_protobuf_now_ms;
  for (int i = 0; i < 1000; ++i) {
    g_protobuf_now_ms = start + i;
    EXPECT_FALSE(ParseInvalidUtf8());
  }
  other_kind("other 1");
  other_kind("other 2");
  EXPECT_EQ(sink_.LinesContaining("invalid UTF-8").size(), 1u);
  g_protobuf_now_ms = start + 1000;
  EXPECT_FALSE(ParseInvalidUtf8());
  g_protobuf_now_ms = start + 1001;
  EXPECT_FALSE(ParseInvalidUtf8());
  g_protobuf_now_ms = start + 2100;
  other_kind("other 3");
  EXPECT_EQ(capture.Finish(), "");

  const std::string text =
      "protobuf: String field 'google.protobuf.StringValue.value' contains invalid UTF-8 data when parsing a "
      "protocol buffer. Use the 'bytes' type if you intend to send raw bytes.";
  const auto utf8 = sink_.LinesContaining("invalid UTF-8");
  ASSERT_EQ(utf8.size(), 3u);
  EXPECT_EQ(utf8[0].substr(utf8[0].size() - text.size()), text) << utf8[0];
  EXPECT_NE(utf8[1].find(text + " (999 more in the last second)"), std::string::npos) << utf8[1];
  EXPECT_NE(utf8[2].find(text + " (1 more in the last second)"), std::string::npos) << utf8[2];
  EXPECT_NE(utf8[2].find("[E] (wire_format_lite.cc:"), std::string::npos) << utf8[2];
  const auto other = sink_.LinesContaining("protobuf: other");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_NE(other[0].find("other 1"), std::string::npos) << other[0];
  EXPECT_NE(other[1].find("other 3 (1 more in the last second)"), std::string::npos) << other[1];
  // The quiet kind's count came before the line that brought it.
  const auto records = sink_.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_NE(records[records.size() - 2].message.find("(1 more"), std::string::npos);
  EXPECT_NE(records.back().message.find("other 3"), std::string::npos);
}

// A handler of the application's (or its silencing of protobuf) stays.
TEST_F(ProtobufLogTest, AnApplicationsHandlerIsKept) {
  static std::vector<std::string>* seen = new std::vector<std::string>();
  seen->clear();
  google::protobuf::LogHandler* const ours = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string& message) { seen->push_back(message); });
  EXPECT_FALSE(RouteProtobufLog());
  EXPECT_FALSE(ParseInvalidUtf8());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_NE(seen->front().find("invalid UTF-8"), std::string::npos);

  google::protobuf::SetLogHandler(nullptr);
  EXPECT_FALSE(RouteProtobufLog());
  vela::test::StderrCapture capture;
  EXPECT_FALSE(ParseInvalidUtf8());
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(google::protobuf::SetLogHandler(ours), nullptr);
  EXPECT_TRUE(sink_.LinesContaining("invalid UTF-8").empty());
  EXPECT_EQ(seen->size(), 1u);
  // Ours again, as at the start.
  EXPECT_TRUE(RouteProtobufLog());
}

}  // namespace
}  // namespace vela::base
