// Translation tables of lower-layer failures and the description log line.
#include "src/api/engine_error_code.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

// Pins the whole mapping from exception type to engine code. It is many to one: 3005, 3011, 9001
// and 9002 all give 0x1030202, so a type cannot be recovered from its code.
TEST(ErrorCodeFromZuvExceptionTest, WholeTable) {
  const std::map<int, int> expected = {
      {1002, 0x1020204}, {1102, 0x1040107}, {1105, 0x1040104}, {3003, 0x1030103}, {3004, 0x102020C},
      {3005, 0x1030202}, {3009, 0x1050201}, {3010, 0x1030204}, {3011, 0x1030202}, {3013, 0x1030204},
      {3014, 0x2010110}, {3015, 0x1030404}, {5001, 0x1030302}, {5003, 0x1010304}, {5004, 0x1030103},
      {5007, 0x1030304}, {6001, 0x1030401}, {6002, 0x1030403}, {9001, 0x1030202}, {9002, 0x1030202},
  };
  for (const auto& [type, code] : expected) EXPECT_EQ(ErrorCodeFromZuvException(type), code) << type;
  // Types between and around the table have no engine code.
  for (int type = 0; type <= 10000; ++type) {
    if (expected.count(type)) continue;
    // An assertion rather than an expectation, so a broken fallback stops at the first type
    // instead of printing thousands of failures.
    ASSERT_EQ(ErrorCodeFromZuvException(type), -1) << type;
  }
  EXPECT_EQ(ErrorCodeFromZuvException(-1), -1);
}

// Eight threads look up at once, even slots asking for 3009 and odd slots for 9002. The slots
// start at 0, which is neither expected code, so a lookup that found nothing would show.
TEST(ErrorCodeFromZuvExceptionTest, FirstLookupsFromManyThreadsSeeTheWholeTable) {
  std::vector<int> results(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = ErrorCodeFromZuvException(i % 2 ? 9002 : 3009); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? 0x1030202 : 0x1050201);
}

// Each row lists the item codes that share one engine code. The rows are flattened into a map,
// then each number from 10000 to 22000 is tried with four names, so gaps between the listed codes
// are checked as well.
TEST(StatsItemErrorTest, DeviceEventTable) {
  struct Row {
    std::vector<int> item_codes;
    int engine_code;
  };
  const Row rows[] = {
      {{11000, 11002, 11009, 11010}, 0x1040404},
      {{11003}, 0x1040406},
      {{11006}, 0x1040408},
      {{11100, 11102}, 0x1040405},
      {{11103}, 0x1040407},
      {{12000, 12002, 12008, 12102}, 0x1040104},
      {{12001, 12003, 12010}, 0x1040106},
      {{12009, 12109}, 0x104010C},
      {{12201}, 0x1040108},
      {{12214}, 0x1040109},
      {{14001, 14003, 14008, 14010, 14012}, 0x1050202},
      {{14013}, 0x102020C},
      {{19004, 19018}, 0x1040202},
      {{21000, 21001, 21100}, 0x1050301},
  };
  std::map<int, int> expected;
  for (const Row& row : rows) {
    for (int item : row.item_codes) expected[item] = row.engine_code;
  }
  for (const char* name : {"audio_device", "video_device", "screen_device", ""}) {
    for (int item = 10000; item <= 22000; ++item) {
      int want = -1;
      if (auto it = expected.find(item); it != expected.end()) want = it->second;
      // 12012 is in no row because it alone depends on the name: 0x104010D for "screen_device",
      // otherwise -1. Wrapping the name in std::string compares characters instead of pointers.
      if (item == 12012) want = std::string(name) == "screen_device" ? 0x104010D : -1;
      ASSERT_EQ(EngineErrorCodeFromStatsItem(item, name), want) << item << " " << name;
    }
  }
}

// The name matters for 12012 only and must match exactly: a trailing blank or a capital letter
// fails. 12109 is not a screen share item although it maps to the same engine code as 12009.
TEST(StatsItemErrorTest, ScreenShareFilter) {
  struct Case {
    int code;
    const char* name;
    bool screen_share;
  };
  const Case cases[] = {
      {12009, "video_device", true},   {12214, "", true},
      {12012, "screen_device", true},  {12012, "video_device", false},
      {12012, "screen_device ", false}, {12012, "Screen_device", false},
      {12109, "screen_device", false}, {12201, "screen_device", false},
      {14013, "screen_device", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsScreenShareStatsItem(c.code, c.name), c.screen_share) << c.code << c.name;
}

// The sink is attached before the lookups, so the records follow call order. The log shows codes
// in decimal: 0x1020204 appears as 16908804 and 0x104010C as 17039628. A code without a text still
// logs a line, which ends right after "desc:".
TEST(ErrorDescriptionLogTest, EachLookupLogsCodeAndText) {
  base::SetConsoleSeverity(base::LogSeverity::kNone);
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  EXPECT_STREQ(RtcEngine::GetErrorDescription(0x1020204), "join timeout");
  EXPECT_STREQ(RtcEngine::GetErrorDescription(0x104010C), "");
  std::vector<base::LogRecord> records = sink.records();
  // Must stop the test on a wrong count, since the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "get error description, code:16908804, desc:join timeout");
  EXPECT_EQ(records[0].severity, ::rtc::LS_INFO);
  EXPECT_EQ(records[0].file, "engine_error_code.cc");
  EXPECT_EQ(records[1].message, "get error description, code:17039628, desc:");
}

}  // namespace
}  // namespace vela::rtc
