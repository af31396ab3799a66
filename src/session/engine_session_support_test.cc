#include "src/session/engine_session_support.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <set>

namespace vela::rtc {
namespace {

TEST(SessionSupportTest, JoinIdsAreSixteenAlphabetCharacters) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  const std::string alphabet = kJoinIdAlphabet;
  ASSERT_EQ(alphabet.size(), 62u);
  for (int i = 0; i < 2000; ++i) {
    std::string id = MakeJoinId();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      counts[c]++;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 32000 draws over 62 characters: every character shows up, none
  // dominates (expected about 516 each).
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 350) << c;
    EXPECT_LT(n, 700) << c;
  }
}

TEST(SessionSupportTest, UserNameTruncation) {
  EXPECT_EQ(SessionUserName(nullptr), "");
  EXPECT_EQ(SessionUserName(std::string(70, 'a').c_str()), std::string(64, 'a'));
  EXPECT_EQ(SessionUserName("plain"), "plain");
  // 63 ASCII bytes, then a 3-byte character: byte 64 falls inside it.
  std::string cut = std::string(63, 'b') + "\xE4\xB8\xAD" + "tail";
  EXPECT_EQ(SessionUserName(cut.c_str()), std::string(63, 'b'));
  // Invalid sequences cut the text where they start.
  EXPECT_EQ(SessionUserName("ok\xFFnot"), "ok");
  EXPECT_EQ(SessionUserName("ok\xC0\xAFoverlong"), "ok");
  EXPECT_EQ(SessionUserName("ok\xED\xA0\x80surrogate"), "ok");
  EXPECT_EQ(SessionUserName("\xF0\x9F\x98\x80 smile"), "\xF0\x9F\x98\x80 smile");
}

TEST(SessionSupportTest, IdValidation) {
  struct Case {
    std::string text;
    bool hash;
    bool ok;
  } cases[] = {
      {"user_1-A", false, true}, {"", false, false},          {std::string(64, 'u'), false, true},
      {std::string(65, 'u'), false, false}, {"a#b", false, false}, {"a#b", true, true},
      {"a b", false, false},     {"\xC3\xA9", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSessionIdString(c.text, c.hash), c.ok) << c.text;
}

TEST(SessionSupportTest, SchedulingAddress) {
  SchedulingAddressDefaults d;
  bool deprecated = true;
  EXPECT_EQ(ResolveSchedulingAddress("", d, &deprecated), d.default_address);
  EXPECT_FALSE(deprecated);
  EXPECT_EQ(ResolveSchedulingAddress("https://old." + d.deprecated_domain_word + ".com", d, &deprecated),
            d.default_address);
  EXPECT_TRUE(deprecated);
  EXPECT_EQ(ResolveSchedulingAddress("https://127.0.0.1:8443", d, &deprecated), "https://127.0.0.1:8443");
  EXPECT_FALSE(deprecated);
  EXPECT_EQ(ResolveSchedulingAddress(kDirectMediaServerAddress, d, nullptr), kDirectMediaServerAddress);
}

TEST(SessionSupportTest, SchedulingFailureCodes) {
  const struct {
    const char* answer_code;
    int engine_code;
  } cases[] = {
      {"CLIENT_ERROR_APP_NOT_EXIST", 0x2010201},   {"CLIENT_ERROR_APP_INVALID", 0x2010202},
      {"CLIENT_ERROR_CHANNEL_INVALID", 0x2010203}, {"CLIENT_ERROR_CHANNEL_NOT_EXIST", 0x2010204},
      {"CLIENT_ERROR_TOKEN_INVALID", 0x2010205},   {"-1", 0x2010110},
      {"", kErrorJoinChannelFailed},               {"CLIENT_ERROR_BLOCK_BY_SERVICE", kErrorJoinChannelFailed},
      {"client_error_token_invalid", kErrorJoinChannelFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SchedulingFailureCode(c.answer_code), c.engine_code) << c.answer_code;
}

// Member names in text order.
std::vector<std::string> MemberOrder(const std::string& text) {
  std::vector<std::string> names;
  Json::Value root;
  EXPECT_TRUE(Json::Reader().parse(text, root)) << text;
  size_t pos = 0;
  for (;;) {
    size_t best = std::string::npos;
    std::string name;
    for (const std::string& n : root.getMemberNames()) {
      size_t at = text.find("\"" + n + "\":", pos);
      if (at < best)
        best = at, name = n;
    }
    if (best == std::string::npos)
      break;
    names.push_back(name);
    pos = best + name.size() + 3;
  }
  return names;
}

TEST(SessionSupportTest, RecordsHaveTheirMemberOrder) {
  SessionRecordFields f{"https://g", "app", "chan", "room-9", "u1", "nick \"q\"", "JOINID", 1};
  std::string join = BuildJoinRecord(f, 1700000000123);
  EXPECT_EQ(MemberOrder(join), (std::vector<std::string>{"logCatgory", "module", "event", "gslb", "apid", "roomName",
                                                         "usrid", "joinid", "usrn", "roomId", "attr_roomState",
                                                         "date"}));
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(join, v));
  EXPECT_EQ(v["event"], "join");
  EXPECT_EQ(v["roomId"], "");  // always empty in the join record
  EXPECT_EQ(v["attr_roomState"], "1");
  EXPECT_EQ(v["date"], "1700000000123");
  EXPECT_EQ(v["usrn"], "nick \"q\"");

  std::string bad = BuildJoinBadStateRecord(f, SanitizeRecordMessage("Join with \"invalid\" 'appId'"), 5);
  EXPECT_EQ(MemberOrder(bad), (std::vector<std::string>{"logCatgory", "module", "event", "gslb", "apid", "roomName",
                                                        "usrid", "joinid", "usrn", "roomId", "attr_roomState",
                                                        "attr_msg", "date"}));
  ASSERT_TRUE(Json::Reader().parse(bad, v));
  EXPECT_EQ(v["attr_msg"], "Join with  invalid   appId ");

  std::string leave = BuildLeaveRecord(f, 7);
  EXPECT_EQ(MemberOrder(leave), (std::vector<std::string>{"logCatgory", "module", "event", "gslb", "apid",
                                                          "roomName", "roomId", "usrid", "usrn", "attr_roomState",
                                                          "joinid", "date"}));
  ASSERT_TRUE(Json::Reader().parse(leave, v));
  EXPECT_EQ(v["roomId"], "room-9");

  EXPECT_EQ(BuildJoinMvxRecord(42), R"({"logCatgory":"room_stats","module":"conference","event":"join_mvx","date":42})");
  EXPECT_EQ(BuildRejoinMvxRecord(43),
            R"({"logCatgory":"room_stats","module":"conference","event":"rejoin_mvx","date":43})");
}

TEST(SessionSupportTest, ConferenceClientConfigRecord) {
  using Entry = ConferenceClientConfigRecord::IceServerEntry;
  const char* urls_a[] = {"turn:127.0.0.1:3478", "stun:127.0.0.1:3478"};
  const char* urls_b[] = {"turn:[::1]:3478", nullptr};
  Entry entries[] = {{urls_a, 2, "user-a", "cred-a"}, {nullptr, 3, "x", "y"}, {urls_a, 0, "x", "y"},
                     {urls_b, 2, nullptr, nullptr}};
  ConferenceClientConfigRecord record;
  record.ice_servers = entries;
  record.ice_server_count = 4;
  record.first_setting = 2;
  record.second_setting = 3;
  record.flag = true;
  record.proxy_scheme = "socks5";
  record.proxy_host = "127.0.0.1";
  record.proxy_port = 1080;
  record.proxy_username = nullptr;
  record.proxy_password = "pw";
  auto config = DefaultConferenceClientConfiguration();
  EXPECT_EQ(config.candidate_network_policy, 1);
  EXPECT_EQ(config.ice_transport_type, 1);
  EXPECT_FALSE(config.downgrade_ssl);
  ApplyConferenceClientConfigRecord(record, &config);
  ASSERT_EQ(config.ice_servers.size(), 2u);
  EXPECT_EQ(config.ice_servers[0].urls, (std::vector<std::string>{"turn:127.0.0.1:3478", "stun:127.0.0.1:3478"}));
  EXPECT_EQ(config.ice_servers[0].username, "user-a");
  EXPECT_EQ(config.ice_servers[0].password, "cred-a");
  EXPECT_EQ(config.ice_servers[1].urls, std::vector<std::string>{"turn:[::1]:3478"});  // null URL skipped
  EXPECT_EQ(config.ice_servers[1].username, "");
  EXPECT_EQ(config.candidate_network_policy, 2);
  EXPECT_EQ(config.ice_transport_type, 3);
  EXPECT_TRUE(config.downgrade_ssl);
  EXPECT_EQ(config.proxy_scheme, "socks5");
  EXPECT_EQ(config.proxy_port, 1080);
  EXPECT_EQ(config.proxy_username, "");
  EXPECT_EQ(config.proxy_password, "pw");

  // The same record again replaces the list instead of adding to it.
  ApplyConferenceClientConfigRecord(record, &config);
  EXPECT_EQ(config.ice_servers.size(), 2u);

  // No servers: the list is cleared, the proxy stays.
  ConferenceClientConfigRecord empty;
  empty.proxy_host = "10.0.0.1";
  ApplyConferenceClientConfigRecord(empty, &config);
  EXPECT_TRUE(config.ice_servers.empty());
  EXPECT_EQ(config.proxy_host, "127.0.0.1");
  EXPECT_EQ(config.candidate_network_policy, 1);
}

std::vector<std::unique_ptr<zuv::conference::LogItem>> Items(size_t n, size_t entries_each) {
  std::vector<std::unique_ptr<zuv::conference::LogItem>> items;
  for (size_t i = 0; i < n; ++i) {
    auto item = std::make_unique<zuv::conference::LogItem>();
    item->text = "{\"i\":" + std::to_string(i) + "}";
    for (size_t e = 0; e < entries_each; ++e)
      item->entries.emplace_back(static_cast<int32_t>(e), "{\"e\":" + std::to_string(e) + "}");
    items.push_back(std::move(item));
  }
  return items;
}

TEST(SessionSupportTest, StatisticsRelayLimit) {
  auto empty = BuildStatisticsRelay({});
  EXPECT_FALSE(empty.dropped);
  EXPECT_EQ(empty.batch_text, "[]");

  auto one = BuildStatisticsRelay(Items(1, 0));
  EXPECT_EQ(one.batch_text, "[{\"i\":0}]");
  EXPECT_TRUE(one.entries.empty());

  auto two = BuildStatisticsRelay(Items(2, 2));
  EXPECT_EQ(two.batch_text, "[{\"i\":0},{\"i\":1}]");
  ASSERT_EQ(two.entries.size(), 4u);
  EXPECT_EQ(two.entries[1], (std::pair<int32_t, std::string>{1, "{\"e\":1}"}));

  auto full = BuildStatisticsRelay(Items(2000, 1));
  EXPECT_FALSE(full.dropped);
  EXPECT_EQ(full.entries.size(), 2000u);
  auto over = BuildStatisticsRelay(Items(2001, 1));
  EXPECT_TRUE(over.dropped);
  EXPECT_TRUE(over.batch_text.empty());
  EXPECT_TRUE(over.entries.empty());
}

TEST(SessionSupportTest, ErrorDescriptionAndLevelNames) {
  std::shared_ptr<RtcEngineErrorDescription> d = std::make_shared<RtcEngineErrorDescriptionImpl>("u9", "boom", 77);
  EXPECT_EQ(d->GetErrorType(), 0);
  EXPECT_EQ(d->GetErrorCode(), 77);
  EXPECT_STREQ(d->GetErrorMessage(), "boom");
  EXPECT_STREQ(d->GetUserId(), "u9");
  const char* names[] = {"NONE", "FHD", "HD", "SD", "LD", "NONE"};
  for (int level = 0; level <= 5; ++level)
    EXPECT_STREQ(QualityLevelName(level), names[level]);
  EXPECT_STREQ(QualityLevelName(-1), "NONE");
}

}  // namespace
}  // namespace vela::rtc
