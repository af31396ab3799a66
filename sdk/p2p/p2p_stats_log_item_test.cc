// The renderings of a P2P statistics report: a golden item, then a table of
// items byte-compared with the conference report of the same identifiers and
// events, then the video stream records where the two differ.
#include "sdk/p2p/p2p_stats_log_item.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics_report.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::p2p {
namespace {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
using vela::media::StatsEventList;
using zuv::base::SdkThread;

// 2023-11-14 22:13:20.123 UTC.
constexpr int64_t kWallNs = 1700000000123456789;
// kWallNs cut to whole milliseconds: 1700000000123456789 / 1000000 gives 1700000000123. The JSON
// renderings carry it as a bare number, so the expected strings put no quotes around it.
const std::string kDate = "1700000000123";
// The same instant at second resolution, the .123 dropped. The text depends on the time zone,
// which is why the suite pins TZ to UTC.
const std::string kFormatDate = "2023-11-14 22:13:20";
// Differs from kDate in its last three digits (999 against 123), so a rendering that mixed up
// batch and date would fail the comparison.
const std::string kBatch = "1700000000999";

// One event: attributes are (key, JSON value text) pairs set in this order.
struct EventSpec {
  // Rendered as "timestamp" and used for ordering; it is independent of the wall time behind
  // "date".
  int64_t time_ms;
  std::string module;
  std::string event;
  int32_t level;
  // A vector, not a map, because order matters: the text dump lists attributes in the order they
  // were set, while the JSON sorts them by key.
  std::vector<std::pair<std::string, Json::Value>> attributes;
};

// Overwrites create_time with the fixed wall time; otherwise "date" and "formatDate" would change
// from run to run.
StatsEvent MakeEvent(const EventSpec& spec) {
  StatsEvent e(spec.time_ms, spec.module, spec.event, spec.level);
  e.create_time = kWallNs;
  for (const auto& [key, value] : spec.attributes) {
    // The tests go from narrow to wide because jsoncpp's isDouble() is also true for integers. A
    // whole-numbered double counts as integral too: 0.5 is stored as a double, 1.0 as the integer
    // 1.
    if (value.isString()) {
      e.SetAttribute(key, value.asString());
    } else if (value.isDouble() && !value.isIntegral()) {
      e.SetAttribute(key, value.asDouble());
    } else {
      e.SetAttribute(key, static_cast<int64_t>(value.asInt64()));
    }
  }
  return e;
}

// Builds a new list on each call. Serialising empties an item's events, so the item and the
// conference report must each get a list of their own.
StatsEventList MakeEvents(const std::vector<EventSpec>& specs) {
  StatsEventList list;
  for (const EventSpec& spec : specs) list.Push(MakeEvent(spec));
  return list;
}

// Empty identifiers stand for absent ones: a case sets only the fields it needs and the renderings
// leave the others out.
struct ItemSpec {
  std::string category = kLogCategoryChannelStats;
  std::string room_id;
  std::string channel_id;
  std::string remote_user_id;
  std::string stream_options;
  std::string batch = kBatch;
  std::vector<EventSpec> events;
};

// Makes items on the SDK thread from specs and, from the same specs, the conference reports they
// are compared with. Level and switch are read from the shared config_, so a test sets them before
// it builds an item.
class P2pStatsLogItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before any date is formatted; tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    SdkThread::Init();
  }
  // A new config for each test keeps one test's level or switch from reaching the next.
  void SetUp() override { config_ = vela::media::CreateNewMvxConfig(); }

  // FunctionView only refers to the callable, and callers capture locals by reference, so this
  // relies on Invoke returning after the callable has run.
  template <class F>
  void OnSdk(F&& f) {
    SdkThread::Invoke(RTC_FROM_HERE, rtc::FunctionView<void()>(f));
  }
  // Events below this level are left out of the JSON and the entries; the text dump has them
  // regardless.
  void SetLevel(int32_t level) {
    config_->WithLock([&](MvxConfig& c) { c.stats_config_.level = level; });
  }
  void SetRemoteUidSwitch(bool on) {
    config_->WithLock([&](MvxConfig& c) { c.stats_trial_config_.enable_p2p_stats_remote_uid = on; });
  }

  // Options and batch go in before Serialize(), which writes them into the renderings and uses up
  // the events; set later, they would not reach the event records.
  std::unique_ptr<P2pStatsLogItem> Serialized(const ItemSpec& spec) {
    std::unique_ptr<P2pStatsLogItem> item;
    OnSdk([&] {
      item = std::make_unique<P2pStatsLogItem>(spec.category, spec.room_id, spec.channel_id, spec.remote_user_id,
                                               MakeEvents(spec.events), config_);
      if (!spec.stream_options.empty()) item->SetStreamOptions(spec.stream_options);
      item->SetBatch(spec.batch);
      item->Serialize();
    });
    return item;
  }

  // The conference report of the same identifiers and events.
  std::unique_ptr<zuv::conference::StatisticsReport> ConferenceReport(const ItemSpec& spec, bool with_remote_user) {
    zuv::conference::StatisticsReportHeader header;
    header.log_category = spec.category;
    header.room_id = spec.room_id;
    header.channel_id = spec.channel_id;
    // The caller passes the value of the remote user switch, so the reference lacks the field in
    // just the case where the item has to omit it.
    if (with_remote_user) header.remote_user_id = spec.remote_user_id;
    header.stream_options = spec.stream_options;
    auto report = std::make_unique<zuv::conference::StatisticsReport>(std::move(header), MakeEvents(spec.events),
                                                                      config_);
    report->SetBatch(spec.batch);
    report->Build();
    return report;
  }

  std::shared_ptr<MvxConfig> config_;
};

// The expected strings are spelled out here, so a change that hit the item and the conference
// report alike would still show. No level or switch is set, which also pins the defaults of a new
// config: level 1 is filtered out, level 2 is kept and the remote user is reported.
TEST_F(P2pStatsLogItemTest, GoldenChannelItem) {
  ItemSpec spec;
  spec.room_id = "call-1";
  spec.channel_id = "call-1";
  spec.remote_user_id = "bob";
  // Queued out of order: every rendering has them in time order.
  spec.events = {
      {7002, "ice_channel", "stats", 2, {{"rtt", 41}, {"rr", 0.5}}},
      {7001, "invite", "initialize", 2, {{"options", "audio:mic/"}}},
      {7000, "p2p", "invite", 1, {{"channel_id", "call-1"}}},
  };
  std::unique_ptr<P2pStatsLogItem> item = Serialized(spec);

  const std::string versions = R"("sdkVersion":"unknown+005d6c92","webrtcVersion":"unknown+3c445bc8")";
  // Builds one element of "reports" with its keys in sorted order. The batch is a JSON string
  // while date and timestamp are numbers.
  auto entry = [&](const std::string& attr, const std::string& event, const std::string& module, int64_t t) {
    return R"({"attr":)" + attr + R"(,"batch":")" + kBatch + R"(","date":)" + kDate + R"(,"event":")" + event +
           R"(","formatDate":")" + kFormatDate + R"(","module":")" + module + R"(","timestamp":)" +
           std::to_string(t) + "}";
  };
  // The level-1 event of time 7000 is missing here. Sorted keys put attr_rr before attr_rtt
  // although rtt was set first.
  EXPECT_EQ(item->json(), R"({"channelId":"call-1","logCatgory":"channel_stats","remoteUserId":"bob","reports":[)" +
                              entry(R"({"attr_options":"audio:mic/"})", "initialize", "invite", 7001) + "," +
                              entry(R"({"attr_rr":0.5,"attr_rtt":41})", "stats", "ice_channel", 7002) +
                              R"(],"roomId":"call-1",)" + versions + "}");
  auto head = [&](int64_t t, const std::string& module, const std::string& event, int level) {
    return "  {\n    timestamp:" + std::to_string(t) + ",\n    date:" + kDate + ",\n    formatDate:" + kFormatDate +
           ",\n    module:" + module + ",\n    event:" + event + ",\n    level:" + std::to_string(level) +
           ",\n    batch:" + kBatch + ",\n";
  };
  // The dump has all three events, level 1 included, and keeps the order of setting: attr_rtt,
  // then attr_rr.
  EXPECT_EQ(item->text(),
            "{\n  logCatgory:channel_stats,\n  sdkVersion:unknown+005d6c92,\n  webrtcVersion:unknown+3c445bc8,\n"
            "  roomId:call-1,\n  channelId:call-1,\n  remoteUserId:bob,\n  reports:[\n" +
                head(7000, "p2p", "invite", 1) + "    attr:[\n      {\"attr_channel_id\":\"call-1\"},\n    ]\n  },\n" +
                head(7001, "invite", "initialize", 2) +
                "    attr:[\n      {\"attr_options\":\"audio:mic/\"},\n    ]\n  },\n" +
                head(7002, "ice_channel", "stats", 2) +
                "    attr:[\n      {\"attr_rtt\":41},\n      {\"attr_rr\":0.5},\n    ]\n  },\n  ]\n}\n");
  // Only the events of 7001 and 7002 pass the level. An entry is flat: the attr_ keys and the
  // identifiers, nested or shared in the report JSON, sit side by side in one object.
  ASSERT_EQ(item->entries().size(), 2u);
  EXPECT_EQ(item->entries()[0].first, 2);
  EXPECT_EQ(item->entries()[0].second,
            R"({"attr_options":"audio:mic/","batch":")" + kBatch + R"(","channelId":"call-1","date":)" + kDate +
                R"(,"event":"initialize","formatDate":")" + kFormatDate +
                R"(","logCatgory":"channel_stats","module":"invite","remoteUserId":"bob","roomId":"call-1",)"
                R"("sdkVersion":"unknown+005d6c92","timestamp":7001,"webrtcVersion":"unknown+3c445bc8"})");
  const std::map<std::string, std::string> header = {
      {"channelId", "call-1"},          {"logCatgory", "channel_stats"},
      {"remoteUserId", "bob"},          {"roomId", "call-1"},
      {"sdkVersion", "unknown+005d6c92"}, {"webrtcVersion", "unknown+3c445bc8"}};
  EXPECT_EQ(item->header(), header);
  // Serialising has consumed the events.
  EXPECT_TRUE(item->events().empty());
}

// Items whose events the conference report renders alike: every output is
// byte for byte the conference report's.
TEST_F(P2pStatsLogItemTest, SharedRenderingsMatchTheConferenceReport) {
  struct Case {
    const char* name;
    ItemSpec spec;
    // The default keeps level 2 and up, so of the events below only the level-1 ones drop out of
    // the JSON.
    int32_t level = 2;
    bool remote_uid_switch = true;
    bool expect_json = true;
  };
  const EventSpec signaling{6000, "p2p", "signaling", 1, {{"act", "send"}, {"cseq", 3}, {"method", "invite"}}};
  const EventSpec ready{6100, "accept", "recv_ready", 2, {}};
  // The rr of 1.0 reaches the event as the integer 1, see MakeEvent.
  const EventSpec ice{6050, "ice_channel", "stats", 2, {{"rtt", 12}, {"min_rtt", 9}, {"max_rtt", 30}, {"rr", 1.0}}};
  const EventSpec audio{6075, "audio_send_stream", "stats", 2, {{"bitrate", 32000}}};
  // The note holds a real newline and a literal backslash followed by "tab", so both renderers
  // have to escape alike.
  const EventSpec control{6080, "accept", "recv_offer", 3, {{"note", "line\nbreak\\tab"}}};
  std::vector<Case> cases;
  {
    Case c{"client-level item without a call"};
    c.spec.category = kLogCategoryCallStats;
    c.spec.events = {{5000, "p2p", "create_client", 1, {}}, signaling, ready};
    cases.push_back(c);
  }
  {
    // Queued as 6100, 6050, 6075, 6080, 6000. Sorted and filtered at level 2, the entries are
    // 6050, 6075, 6080 and 6100. Stream options are set, but there is no video stream event to
    // receive them.
    Case c{"channel item with every kind of attribute"};
    c.spec.room_id = c.spec.channel_id = "call-7";
    c.spec.remote_user_id = "carol";
    c.spec.stream_options = "audio:mic/video:camera/";
    c.spec.events = {ready, ice, audio, control, signaling};
    cases.push_back(c);
  }
  {
    Case c{"remote user left out with the switch off"};
    c.spec.room_id = c.spec.channel_id = "call-8";
    c.spec.remote_user_id = "dave";
    c.spec.events = {ice, ready};
    c.remote_uid_switch = false;
    cases.push_back(c);
  }
  {
    Case c{"only level-1 events: no JSON, no entries"};
    c.spec.category = kLogCategoryCallStats;
    c.spec.room_id = "call-9";
    c.spec.events = {signaling, {5000, "p2p", "create_client", 1, {}}};
    c.expect_json = false;
    cases.push_back(c);
  }
  {
    // Only the level-3 event stays in the JSON; the two of level 2 appear in the text alone.
    Case c{"threshold 3 keeps one event"};
    c.spec.room_id = c.spec.channel_id = "call-10";
    c.spec.events = {ready, control, ice};
    c.level = 3;
    cases.push_back(c);
  }
  {
    // Two events share time 6000, so this case also checks that item and report put equal times in
    // the same order.
    Case c{"threshold 0 keeps every event, no batch"};
    c.spec.room_id = "call-11";
    c.spec.batch = "";
    c.spec.events = {signaling, ready, {6000, "p2p", "accept", 1, {{"channel_id", "call-11"}}}};
    c.level = 0;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(c.level);
    SetRemoteUidSwitch(c.remote_uid_switch);
    std::unique_ptr<P2pStatsLogItem> item = Serialized(c.spec);
    std::unique_ptr<zuv::conference::StatisticsReport> report = ConferenceReport(c.spec, c.remote_uid_switch);
    EXPECT_EQ(item->text(), report->text_dump());
    EXPECT_EQ(item->json(), report->json_text());
    // Compares pairs, so the level of each record has to match as well as its text.
    EXPECT_EQ(item->entries(), report->records());
    EXPECT_EQ(item->header(), report->common_fields());
    EXPECT_EQ(item->json().empty(), !c.expect_json);
    EXPECT_EQ(item->entries().empty(), !c.expect_json);
    // The outputs hold the events in time order.
    std::vector<int64_t> times;
    for (const auto& [level, record] : item->entries()) {
      Json::Value flat;
      ASSERT_TRUE(zuv::conference::ParseJson(record, &flat));
      times.push_back(flat["timestamp"].asInt64());
      EXPECT_GE(level, c.level);
    }
    // is_sorted accepts equal neighbours, as the two events at 6000 need, and an empty list, as
    // the case without JSON needs.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(item->text().find("roomId") != std::string::npos, !c.spec.room_id.empty());
    // The remote user needs both the switch and a non-empty id; either one missing drops the
    // header key.
    EXPECT_EQ(item->header().count("remoteUserId") > 0, c.remote_uid_switch && !c.spec.remote_user_id.empty());
  }
}

// Video stream records: only "stats" records with attributes gain the
// stream options, and nothing else; the conference adds mute state there.
TEST_F(P2pStatsLogItemTest, VideoStreamRecordsGainOnlyTheStreamOptions) {
  struct Case {
    const char* name;
    EventSpec event;
    std::string stream_options;
    // "null" stands for a record without attributes: indexing a missing member yields a null
    // value, which prints the same as an explicit null.
    std::string expected_attr;  // the entry's "attr" member
  };
  const std::vector<Case> cases = {
      {"send stats", {8000, "video_send_stream", "stats", 2, {{"fps", 30}}}, "video:camera/",
       R"({"attr_fps":30,"attr_stream_options":"video:camera/"})"},
      {"receive stats", {8000, "video_recv_stream", "stats", 2, {{"fps", 25}}}, "video:camera/",
       R"({"attr_fps":25,"attr_stream_options":"video:camera/"})"},
      {"no stream options", {8000, "video_send_stream", "stats", 2, {{"fps", 30}}}, "", R"({"attr_fps":30})"},
      {"stats without attributes", {8000, "video_send_stream", "stats", 2, {}}, "video:camera/", "null"},
      {"another event of the module", {8000, "video_recv_stream", "first_frame", 2, {{"w", 640}}}, "video:camera/",
       R"({"attr_w":640})"},
      {"stats of another module", {8000, "audio_recv_stream", "stats", 2, {{"fps", 1}}}, "video:camera/",
       R"({"attr_fps":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemSpec spec;
    spec.room_id = spec.channel_id = "call-v";
    spec.stream_options = c.stream_options;
    // One event per case, so reports[0] and entries()[0] are the record under test.
    spec.events = {c.event};
    std::unique_ptr<P2pStatsLogItem> item = Serialized(spec);
    Json::Value root;
    ASSERT_TRUE(zuv::conference::ParseJson(item->json(), &root));
    EXPECT_EQ(zuv::conference::CompactJson(root["reports"][0]["attr"]), c.expected_attr);
    // Derived from the expected JSON, so that text and flat entry are held to the same answer as
    // the report.
    const bool gained = c.expected_attr.find("stream_options") != std::string::npos;
    EXPECT_EQ(item->text().find("      {\"attr_stream_options\":\"video:camera/\"},\n") != std::string::npos, gained);
    ASSERT_EQ(item->entries().size(), 1u);
    EXPECT_EQ(item->entries()[0].second.find("attr_stream_options") != std::string::npos, gained);
    EXPECT_EQ(item->entries()[0].second.find("attr_mute"), std::string::npos);
  }
}

// After a second call the JSON is empty, because no event is left to reach the level, while the
// entries of the first call stay. A reader of json() therefore has to take it before serialising
// again.
TEST_F(P2pStatsLogItemTest, ASecondSerializeRewritesTheTextOnly) {
  ItemSpec spec;
  spec.room_id = "call-2";
  spec.events = {{9000, "accept", "recv_ready", 2, {}}};
  std::unique_ptr<P2pStatsLogItem> item = Serialized(spec);
  ASSERT_FALSE(item->json().empty());
  ASSERT_EQ(item->entries().size(), 1u);
  OnSdk([&] { item->Serialize(); });
  EXPECT_TRUE(item->json().empty());
  EXPECT_EQ(item->entries().size(), 1u);
  EXPECT_EQ(item->text(),
            "{\n  logCatgory:channel_stats,\n  sdkVersion:unknown+005d6c92,\n  webrtcVersion:unknown+3c445bc8,\n"
            "  roomId:call-2,\n  reports:[\n  ]\n}\n");
  EXPECT_EQ(item->header().at("roomId"), "call-2");
}

}  // namespace
}  // namespace zuv::p2p
