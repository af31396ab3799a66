// The wrapper's own rules: expiration texts, refresh timing, the record
// queue and its sequence numbers, random identifiers and null handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "log_producer/wrapper/qls_http.h"
#include "log_producer/wrapper/qls_sdk.h"
#include "log_producer/wrapper/qls_service.h"
#include "testing/common/log_lines.h"

namespace {

TEST(QlsExpiration, ParsesIsoUtcAndRejectsTheRest) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2024-01-01T00:00:00Z", 1704067200},
      {"2024-03-01T12:30:15Z", 1709296215},
      {"2024-02-29T00:00:00Z", 1709164800},  // leap day
      {"2000-02-29T23:59:59Z", 951868799},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00", 1704067200},  // 19 characters, no zone letter
      {"2024-01-01T00:00:0", 0},            // 18 characters
      {"", 0},
      {"2024-13-01T00:00:00Z", 0},  // month out of range
      {"2024-00-10T00:00:00Z", 0},
      {"2023-02-29T00:00:00Z", 0},  // not a leap year
      {"2024-04-31T00:00:00Z", 0},
      {"2024-01-00T00:00:00Z", 0},
      {"2024-01-01T24:00:00Z", 0},
      {"2024-01-01T23:60:00Z", 0},
      {"2024-01-01T23:00:60Z", 0},
      {"2024/01/01T00:00:00Z", 0},  // separators off the form
      {"2024-01-01 00:00:00Z", 1704067200},
      {"2024-01-01T00-00-00Z", 0},
      {" 024-01-01T00:00:00Z", 0},  // blanks and signs are not digits
      {"-024-01-01T00:00:00Z", 0},
      {"abcd-01-01T00:00:00Z", 0},
      {"2024-1-01T00:00:00ZZ", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qls_parse_expiration(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(qls_parse_expiration(nullptr), 0);
}

TEST(QlsRefresh, MarginAndDueTimeByLifetime) {
  struct Case {
    int32_t lifetime;
    int32_t margin;
    int64_t due_after;  // seconds after the keys were stored
  } cases[] = {
      {3600, 60, 3540}, {120, 60, 60}, {119, 10, 109}, {30, 10, 20}, {29, 5, 24}, {6, 5, 1},
      {5, 5, 0},        {0, 5, 0},     {-1704067200, 5, 0},  // expiration 0: due at once
  };
  const int64_t set = 1700000000;
  for (const Case& c : cases) {
    EXPECT_EQ(QlsService::RefreshMargin(c.lifetime), c.margin) << c.lifetime;
    EXPECT_TRUE(QlsService::RefreshDue(set + c.due_after, set, c.lifetime, c.margin)) << c.lifetime;
    if (c.due_after > 0) {
      EXPECT_FALSE(QlsService::RefreshDue(set + c.due_after - 1, set, c.lifetime, c.margin)) << c.lifetime;
    }
  }
  // Nothing stored yet: all timing 0, due.
  EXPECT_TRUE(QlsService::RefreshDue(set, 0, 0, 0));
}

TEST(QlsQueue, KeepsTheNewest99AndNumbersEveryRecord) {
  QlsService service;  // a private instance: never started
  vela::testing::LineRecorder lines;
  for (int i = 0; i < 150; ++i)
    service.AddLog({{"n", std::to_string(i)}});
  EXPECT_EQ(lines.Count("drop log due to overflow"), 51u);  // one warning per dropped record
  std::vector<QlsRecord> queued = service.Queued();
  ASSERT_EQ(queued.size(), 99u);
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].at("qlsseq"), std::to_string(51 + i));
    EXPECT_EQ(queued[i].at("n"), std::to_string(51 + i));
  }
  // An own "qlsseq" stays, and the counter still advances.
  service.AddLog({{"qlsseq", "mine"}});
  service.AddLog({{"n", "x"}});
  queued = service.Queued();
  EXPECT_EQ(queued[97].at("qlsseq"), "mine");
  EXPECT_EQ(queued[98].at("qlsseq"), "151");
}

TEST(QlsHandles, NullArgumentsDoNothingAndRecordsMergeKeys) {
  EXPECT_EQ(qls_sdk_need_refresh_keys(nullptr), 0);
  qls_sdk_set_keys(nullptr, "a", "b", "c", "d", "e", "f", "g");
  qls_sdk_add_log(nullptr, nullptr);
  qls_sdk_destroy(nullptr);

  QlsClient* handle = qls_sdk_create();
  ASSERT_NE(handle, nullptr);
  // No keys stored yet: a refresh is due.
  EXPECT_EQ(qls_sdk_need_refresh_keys(handle), 1);
  // A null text among the seven leaves everything as it was.
  qls_sdk_set_keys(handle, "127.0.0.1:1", "p", "s", "id", nullptr, "tok", "2099-01-01T00:00:00Z");
  EXPECT_EQ(qls_sdk_need_refresh_keys(handle), 1);
  EXPECT_FALSE(qls_testing::ServiceRunning());
  qls_sdk_destroy(handle);
}

TEST(QlsRandom, LengthAndAlphabet) {
  EXPECT_EQ(qls_random_string(0), "");
  EXPECT_EQ(qls_random_string(-3), "");
  std::set<std::string> seen;
  for (int n : {1, 8, 16, 32, 200}) {
    std::string s = qls_random_string(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    for (char ch : s)
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) << s;
    seen.insert(qls_random_string(32));
  }
  EXPECT_EQ(seen.size(), 5u);  // independent draws do not repeat
  // Every character of the alphabet turns up in a long enough text.
  std::string many = qls_random_string(20000);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62u);
}

TEST(QlsLogLine, FormatsCutsAndKeepsTheLevelGate) {
  vela::testing::LineRecorder lines;
  qls_log_print(3, "a/b.cc", 12, "Fn", "value %d\n\n", 5);
  std::vector<std::string> got = lines.Matching("[ERROR] [a/b.cc:12] ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("[ERROR] [a/b.cc:12] value 5"), std::string::npos);
  EXPECT_EQ(got[0].find("Fn"), std::string::npos);  // the function is not printed
  EXPECT_EQ(got[0].find("value 5\n"), std::string::npos);
  qls_log_print(6, "c.cc", 1, "f", "%s", std::string(2000, 'q').c_str());
  got = lines.Matching("[DEBUG] [c.cc:1] ");
  ASSERT_EQ(got.size(), 1u);
  size_t start = got[0].find("[DEBUG]");
  size_t qs = std::count(got[0].begin() + static_cast<long>(start), got[0].end(), 'q');
  EXPECT_EQ(std::string("[DEBUG] [c.cc:1] ").size() + qs, 1019u) << got[0].substr(0, start + 20) << "..." << got[0].size();
  // At the initial level 4 the call sites of kinds 5 and 6 stay quiet.
  EXPECT_EQ(qls_log_level, 4);
  QLS_LOG(5, "gate-%s", "five");
  QLS_LOG(6, "gate-%s", "six");
  QLS_LOG(4, "gate-%s", "four");
  EXPECT_EQ(lines.Count("gate-five"), 0u);
  EXPECT_EQ(lines.Count("gate-six"), 0u);
  EXPECT_EQ(lines.Count("gate-four"), 1u);
}

}  // namespace
