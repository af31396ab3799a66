#include "src/session/engine_event_reporter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "log_producer/tinyhttp/http_request.h"
#include "log_producer/wrapper/qls_sdk.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/json_post.h"
#include "testing/common/process_counts.h"
#include "testing/https_server/test_server.h"

namespace vela::rtc {
namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

// Stands in for the producer: keeps every hand-off and key set.
struct FakeQls {
  // Key sets from a refresh arrive on a JSON post thread, while the test reads from its own, so
  // the fake functions take this lock for each access.
  std::mutex mutex;
  std::vector<Record> records;
  std::vector<std::vector<std::string>> key_sets;
  // Returned unchanged by need_refresh_keys: 1 makes the reporter treat the producer's credentials
  // as due, 0 as still good.
  int need_refresh = 0;
  int created = 0;
  int destroyed = 0;
};
// QlsFunctions holds plain function pointers, so its lambdas cannot capture the fixture and reach
// the records through this global. It is set only between SetUp and TearDown, and calling a fake
// function outside that span would dereference null.
FakeQls* g_qls = nullptr;
// An opaque marker that is compared but never dereferenced. It only has to be non-null and
// recognisable when the reporter hands it back.
QlsClient* const kHandle = reinterpret_cast<QlsClient*>(0x51);

// Builds the table that Make() puts into the options. The lambdas have no captures, which is what
// lets them convert to the function pointers of QlsFunctions.
QlsFunctions FakeFunctions() {
  QlsFunctions f;
  f.create = [] {
    std::lock_guard<std::mutex> lock(g_qls->mutex);
    ++g_qls->created;
    return kHandle;
  };
  f.destroy = [](QlsClient* h) {
    EXPECT_EQ(h, kHandle);
    std::lock_guard<std::mutex> lock(g_qls->mutex);
    ++g_qls->destroyed;
  };
  f.need_refresh_keys = [](QlsClient*) {
    std::lock_guard<std::mutex> lock(g_qls->mutex);
    return g_qls->need_refresh;
  };
  f.add_log = [](QlsClient* h, const char* const* kvs) {
    EXPECT_EQ(h, kHandle);
    Record record;
    // The list alternates key and value pointers and ends with a null. The loop stops at a null in
    // either place, so {"a","1","b",null} would give the one pair a=1. Each text is copied into
    // the record, so nothing refers to the caller's memory after the call.
    for (; kvs[0] && kvs[1]; kvs += 2)
      record.emplace_back(kvs[0], kvs[1]);
    std::lock_guard<std::mutex> lock(g_qls->mutex);
    g_qls->records.push_back(record);
  };
  // Keeps the seven texts after the handle in the order the producer receives them, so a test can
  // tell apart arguments that all have the same type. None may be null, because each becomes a
  // std::string.
  f.set_keys = [](QlsClient*, const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g) {
    std::lock_guard<std::mutex> lock(g_qls->mutex);
    g_qls->key_sets.push_back({a, b, c, d, e, f, g});
  };
  return f;
}

// Returns the first match. An absent key and a key with an empty value both give an empty string,
// so a test that must tell them apart passes `found` or calls Has().
std::string Get(const Record& record, const std::string& key, bool* found = nullptr) {
  for (const auto& [k, v] : record) {
    if (k == key) {
      if (found)
        *found = true;
      return v;
    }
  }
  if (found)
    *found = false;
  return "";
}
bool Has(const Record& record, const std::string& key) {
  bool found = false;
  Get(record, key, &found);
  return found;
}

class EngineEventReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { g_qls = &qls_; }
  void TearDown() override {
    // The reporter goes first: its destructor calls the fake destroy, which still needs g_qls.
    reporter_.reset();
    g_qls = nullptr;
  }
  // Can be called again within a test: the new reporter is built before the assignment destroys
  // the old one, so both exist for a moment and `created` runs ahead of `destroyed`. engine_ms
  // stays empty, so join times follow the same fake wall clock. With no host given, session posts
  // are off.
  void Make(std::string web_host = "") {
    EngineEventReporterOptions options;
    options.qls = FakeFunctions();
    options.wall_ms = [this] { return now_ms_.load(); };
    options.clock_offset_ms = [this] { return offset_ms_.load(); };
    options.sdk_version = "9.9.9";
    options.web_tracking_host = web_host;
    // Short waits that the service tests count on: 300 ms before a session post is repeated, and a
    // refresh back-off that starts at 400 ms and doubles to its cap of 800 ms.
    options.session_post_retry_ms = 300;
    options.refresh_backoff_ms = 400;
    options.refresh_backoff_max_ms = 800;
    reporter_ = std::make_unique<EngineEventReporter>(options);
  }
  // Hands out a copy, so the caller can examine it without the lock. Before the first hand-off it
  // is an empty record, in which Has() finds nothing.
  Record Last() {
    std::lock_guard<std::mutex> lock(qls_.mutex);
    return qls_.records.empty() ? Record() : qls_.records.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(qls_.mutex);
    return qls_.records.size();
  }

  FakeQls qls_;
  // The clocks are atomic because threads other than the test's may read them through the options.
  // The time stands still until a test moves it, so a date or a back-off never depends on how fast
  // the test runs.
  std::atomic<int64_t> now_ms_{1700000000000};
  std::atomic<int64_t> offset_ms_{0};
  // Declared last, so it is destroyed first even without TearDown: the option callbacks hold
  // `this` and read the members above.
  std::unique_ptr<EngineEventReporter> reporter_;
};

TEST_F(EngineEventReporterTest, ConstructionAndDestructionOwnOneHandle) {
  Make();
  EXPECT_EQ(qls_.created, 1);
  // The pre-room id exists from construction on, before any session has been started.
  EXPECT_EQ(reporter_->pre_room_id().size(), 32u);
  reporter_.reset();
  EXPECT_EQ(qls_.destroyed, 1);
}

// Follows the pre-room id through one session: the join_mvx record carries it and uses it up,
// later records lack it, and the leave record makes a new one that only the records after it
// carry. Along the way it checks that session, device and version fields are added to a record
// that named none of them.
TEST_F(EngineEventReporterTest, CommonFieldsAndThePreRoomId) {
  // The default link, which a program that links the log manager (a
  // sanitizer tree's shared object holds it) has replaced at load.
  const std::shared_ptr<LogManagerLink> installed = GetLogManagerLink();
  // Null brings back the default link, whose id is empty, so the check for a missing logmanid does
  // not depend on what the program has installed.
  InstallLogManagerLink(nullptr);
  Make();
  // Device info is static, one set for the process, so it is emptied again at the end of the test
  // to keep these values out of other tests' records.
  EngineEventReporter::SetDeviceInfo({"Linux", "6.1", "pc", "maker", "udid-1", "app", "pkg"});
  reporter_->ResetSession("u1", "name", "p1", "app1", "room", "rid", 10, "join-7");
  const std::string pre = reporter_->pre_room_id();

  reporter_->ProcessStatsEvent(R"({"logCatgory":"room_stats","module":"conference","event":"join_mvx","date":5})");
  Record r = Last();
  EXPECT_EQ(Get(r, "preRoomId"), pre);
  EXPECT_EQ(Get(r, "joinid"), "join-7");
  EXPECT_EQ(Get(r, "sdkvrs"), "9.9.9");
  EXPECT_EQ(Get(r, "apid"), "app1");
  EXPECT_EQ(Get(r, "usrid"), "u1");
  EXPECT_EQ(Get(r, "usrn"), "name");
  EXPECT_EQ(Get(r, "roomName"), "room");
  EXPECT_EQ(Get(r, "roomId"), "rid");
  EXPECT_EQ(Get(r, "osn"), "Linux");
  EXPECT_EQ(Get(r, "osv"), "6.1");
  EXPECT_EQ(Get(r, "udid"), "udid-1");
  EXPECT_EQ(Get(r, "pkgName"), "pkg");
  EXPECT_EQ(Get(r, "appName"), "app");
  EXPECT_FALSE(Has(r, "logmanid")) << "the default link has no id";
  EXPECT_TRUE(reporter_->pre_room_id().empty());
  // Keys go out in byte order.
  for (size_t i = 1; i < r.size(); ++i)
    EXPECT_LT(r[i - 1].first, r[i].first);

  reporter_->ProcessStatsEvent(R"({"logCatgory":"room_stats","module":"api","event":"x","date":6})");
  EXPECT_FALSE(Has(Last(), "preRoomId"));
  EXPECT_FALSE(Has(Last(), "joinid"));

  // The leave record itself still has no id. The fresh one is made while it is processed and shows
  // up first in the record sent after it.
  reporter_->ProcessStatsEvent(R"({"logCatgory":"room_stats","module":"conference","event":"leave","date":7})");
  EXPECT_FALSE(Has(Last(), "preRoomId"));
  const std::string fresh = reporter_->pre_room_id();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, pre);
  reporter_->ProcessStatsEvent(R"({"logCatgory":"room_stats","module":"api","event":"x","date":8})");
  EXPECT_EQ(Get(Last(), "preRoomId"), fresh);
  EngineEventReporter::SetDeviceInfo({});
  // Puts back the link that was there before the test, which later tests in a program with its own
  // link rely on.
  InstallLogManagerLink(installed);
}

// Each row is one rule for a common field. A record's own apid and joinid stay, while sdkvrs is
// overwritten. The session's joinid is added for join events of the session categories, so "join"
// under channel_stats gets none, and neither does "rejoin_mvx", although it contains the name of a
// join event. An empty session text, here the user name, adds no field at all.
TEST_F(EngineEventReporterTest, RecordKeysThatStayAndJoinIdRules) {
  Make();
  reporter_->ResetSession("u1", "", "p1", "app1", "room", "", 0, "jid");
  struct Case {
    const char* text;
    const char* key;
    const char* want;  // nullptr: absent
  } cases[] = {
      {R"({"logCatgory":"x","module":"m","event":"e","apid":"mine"})", "apid", "mine"},
      {R"({"logCatgory":"x","module":"m","event":"e","sdkvrs":"old"})", "sdkvrs", "9.9.9"},
      {R"({"logCatgory":"channel_stats","module":"video_device","event":"join"})", "joinid", nullptr},
      {R"({"logCatgory":"rtm","module":"conference","event":"join"})", "joinid", "jid"},
      {R"({"logCatgory":"room_stats","module":"x","event":"join_success"})", "joinid", "jid"},
      {R"({"logCatgory":"room_stats","module":"x","event":"join_failure","joinid":"j0"})", "joinid", "j0"},
      {R"({"logCatgory":"room_stats","module":"x","event":"rejoin_mvx"})", "joinid", nullptr},
      {R"({"logCatgory":"x","module":"m","event":"e"})", "usrn", nullptr},  // empty user name
      {R"({"other":1})", "logCatgory", ""},  // read, so inserted empty
      {R"({"other":1})", "module", ""},
      {R"({"other":1})", "event", nullptr},  // consulted only for session records
  };
  for (const Case& c : cases) {
    reporter_->ProcessStatsEvent(c.text);
    bool found = false;
    // The flag is needed because two rows expect a key that is present with an empty value, which
    // the returned text alone cannot tell from a missing key.
    const std::string value = Get(Last(), c.key, &found);
    if (c.want) {
      EXPECT_TRUE(found) << c.text;
      EXPECT_EQ(value, c.want) << c.text;
    } else {
      EXPECT_FALSE(found) << c.text;
    }
  }
}

// The history holds wifi from 1000 and 4G from 2000. A record dated 1500 gets the entry in force
// then, wifi. One dated 500, before all entries, gets the latest, 4G, and so does one without an
// integer date. A network_change record may take an entry that began shortly after its date: 1800
// gives 4G, while an ordinary record with the same date gives wifi.
TEST_F(EngineEventReporterTest, NetworkNameByTheRecordsDate) {
  Make();
  reporter_->ProcessStatsEvent(R"({"logCatgory":"x","module":"m","event":"e","date":1500})");
  EXPECT_EQ(Get(Last(), "vxq"), "unknown");
  // A change is entered in the history with the clock's time at the call, so the clock must be
  // moved before each one.
  now_ms_ = 1000;
  reporter_->OnNetworkTypeChanged(3, true);
  now_ms_ = 2000;
  reporter_->OnNetworkTypeChanged(6, true);
  EXPECT_EQ(Count(), 1u) << "record-only changes send nothing";
  struct Case {
    const char* text;
    const char* vxq;
  } cases[] = {
      {R"({"logCatgory":"x","module":"m","event":"e","date":1500})", "wifi"},
      {R"({"logCatgory":"x","module":"m","event":"e","date":500})", "4G"},
      {R"({"logCatgory":"x","module":"m","event":"e","date":2500})", "4G"},
      {R"({"logCatgory":"x","module":"m","event":"e","date":"1500"})", "4G"},  // not an integer: latest
      {R"({"logCatgory":"x","module":"network","event":"network_change","date":1800})", "4G"},
      {R"({"logCatgory":"x","module":"network","event":"network_change","date":1200})", "wifi"},
      {R"({"logCatgory":"x","module":"m","event":"e","date":1800})", "wifi"},
  };
  for (const Case& c : cases) {
    reporter_->ProcessStatsEvent(c.text);
    EXPECT_EQ(Get(Last(), "vxq"), c.vxq) << c.text;
  }
}

TEST_F(EngineEventReporterTest, DateIsShiftedOnlyInTheHandOff) {
  Make();
  // A negative offset means the server clock is behind: 1700000000123 - 250 = 1699999999873 goes
  // to the producer, while the returned text keeps the local time.
  offset_ms_ = -250;
  const std::string out =
      reporter_->ProcessStatsEvent(R"({"logCatgory":"x","module":"m","event":"e","date":1700000000123})");
  EXPECT_EQ(Get(Last(), "date"), "1699999999873");
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(out, parsed));
  EXPECT_EQ(parsed["date"].asInt64(), 1700000000123);
  EXPECT_EQ(parsed["vxq"].asString(), "unknown");
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // 0 and non-integers are not shifted.
  reporter_->ProcessStatsEvent(R"({"logCatgory":"x","module":"m","event":"e","date":0})");
  EXPECT_EQ(Get(Last(), "date"), "0");
  reporter_->ProcessStatsEvent(R"({"logCatgory":"x","module":"m","event":"e","date":1.5})");
  // A fractional date is passed through as a double, and doubles are written with six decimals.
  EXPECT_EQ(Get(Last(), "date"), "1.500000");
}

// Being valid JSON is not enough: an array, a string and a number are returned unchanged just like
// broken text. A session post of such text and an empty log record leave no trace at the producer
// either.
TEST_F(EngineEventReporterTest, TextsThatAreNotObjectsAreNotSent) {
  Make();
  for (const char* text : {"not json", "[1,2]", "\"text\"", "7", "{\"a\":"}) {
    EXPECT_EQ(reporter_->ProcessStatsEvent(text), text);
  }
  reporter_->PostSessionLogs("not json");
  reporter_->AddLogRecord({});
  EXPECT_EQ(Count(), 0u);
}

// Masking goes by member name and reaches nested objects: inside logService only the secret is
// starred, while accessKeyId stays readable for diagnosis.
TEST_F(EngineEventReporterTest, SecretMembersAreMaskedInRecordsAndTheOutText) {
  Make();
  const std::string out = reporter_->ProcessStatsEvent(
      R"({"logCatgory":"x","module":"m","event":"e","securityToken":"TOKEN-123",)"
      R"("logService":{"credentials":{"accessKeySecret":"KEY-456","accessKeyId":"id"}}})");
  const Record r = Last();
  EXPECT_EQ(Get(r, "securityToken"), "******");
  EXPECT_NE(Get(r, "logService").find("******"), std::string::npos);
  EXPECT_NE(Get(r, "logService").find("\"id\""), std::string::npos);
  // Searches all values, not just the two known members, so a secret copied into another field
  // would be noticed too.
  for (const auto& [key, value] : r) {
    EXPECT_EQ(value.find("TOKEN-123"), std::string::npos) << key;
    EXPECT_EQ(value.find("KEY-456"), std::string::npos) << key;
  }
  EXPECT_EQ(out.find("TOKEN-123"), std::string::npos) << out;
  EXPECT_EQ(out.find("KEY-456"), std::string::npos) << out;
  // Not JSON: masked and returned, nothing sent.
  const size_t before = Count();
  // Text that does not parse cannot be masked member by member, so it is masked as plain text.
  // This matters because the returned text may still be written elsewhere.
  EXPECT_EQ(reporter_->ProcessStatsEvent(R"(broken "securityToken":"TOKEN-123")"),
            R"(broken "securityToken":"******")");
  EXPECT_EQ(Count(), before);
}

// Fixes the text form of each JSON type: integers keep their full 64-bit value, doubles get six
// decimals, null becomes empty and strings lose their quotes. An object comes out in the indented
// multi-line style, unlike the compact one-line text that ProcessStatsEvent returns.
TEST(RecordValueTextTest, ByJsonType) {
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  struct Case {
    Json::Value value;
    std::string text;
  } cases[] = {
      {Json::Value(7), "7"},
      {Json::Value(Json::Int64(5000000000)), "5000000000"},
      {Json::Value(Json::Int64(-5000000000)), "-5000000000"},
      {Json::Value(Json::UInt64(3000000000u)), "3000000000"},
      {Json::Value(0.5), "0.500000"},
      {Json::Value(true), "true"},
      {Json::Value(false), "false"},
      {Json::Value(), ""},
      {Json::Value("x y"), "x y"},
      {object, "{\n   \"a\" : 1\n}\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecordValueText(c.value), c.text) << c.text;
}

TEST_F(EngineEventReporterTest, ApiEventsWithEscapedParameters) {
  Make();
  now_ms_ = 42;
  // The parameter contains quotes on purpose: they must arrive exactly as given and not break the
  // record. The null remote user must leave its key out rather than add an empty one.
  reporter_->ReportApiEvent("MuteLocalAudio", nullptr, "mute=\"x\"");
  Record r = Last();
  EXPECT_EQ(Get(r, "logCatgory"), "room_stats");
  EXPECT_EQ(Get(r, "module"), "api");
  EXPECT_EQ(Get(r, "event"), "MuteLocalAudio");
  EXPECT_EQ(Get(r, "attr_param"), "mute=\"x\"");
  EXPECT_FALSE(Has(r, "remoteUserId"));
  EXPECT_EQ(Get(r, "date"), "42");
  reporter_->ReportApiEvent("LeaveChannel", nullptr, nullptr);
  EXPECT_FALSE(Has(Last(), "attr_param"));
  reporter_->ReportApiEvent("SubscribeRemoteVideoStream", "bob", "sub=true");
  EXPECT_EQ(Get(Last(), "remoteUserId"), "bob");
  EXPECT_EQ(Count(), 3u);
}

TEST_F(EngineEventReporterTest, NetworkTypeChanges) {
  Make();
  reporter_->OnNetworkTypeChanged(3, false);
  Record r = Last();
  EXPECT_EQ(Get(r, "event"), "network_type_change");
  EXPECT_EQ(Get(r, "module"), "network");
  EXPECT_EQ(Get(r, "vxq"), "wifi");
  // The first change has no earlier network to name, so the key is left out. From the second
  // change on it holds the previous name.
  EXPECT_FALSE(Has(r, "pre_vxq"));
  reporter_->OnNetworkTypeChanged(6, false);
  EXPECT_EQ(Get(Last(), "pre_vxq"), "wifi");
  EXPECT_EQ(Get(Last(), "vxq"), "4G");
  reporter_->OnNetworkTypeChanged(2, true);
  EXPECT_EQ(Count(), 2u);
  // The history is bounded, and a new session keeps only its last entry.
  for (int i = 0; i < 100; ++i)
    reporter_->OnNetworkTypeChanged(i % 8, true);
  // The three changes above and these 100 make 103, trimmed to the limit of 64.
  EXPECT_EQ(reporter_->network_history_size(), 64u);
  reporter_->ResetSession("u", "", "", "", "", "", 0, "");
  // The last entry has to survive a new session, since the network did not change with it and
  // records still need its name.
  EXPECT_EQ(reporter_->network_history_size(), 1u);
}

TEST_F(EngineEventReporterTest, EventsBuiltByTheReporter) {
  Make();
  reporter_->ResetSession("u1", "", "p1", "a", "r", "", 0, "");
  now_ms_ = 77;
  // Each row makes one call and lists the fields it must produce. Numbers are expected as texts,
  // because the producer gets only texts. The source type codes become names: 1 is camera, 2 is
  // screen, and 9, which has no name, gives "unknown".
  struct Case {
    std::function<void()> call;
    Record want;  // a subset
  } cases[] = {
      {[&] { reporter_->OnAppBackground(true); },
       {{"logCatgory", "room_stats"}, {"module", "conference"}, {"event", "app_background"}, {"participantId", "p1"}}},
      {[&] { reporter_->OnAppBackground(false); }, {{"event", "app_foreground"}}},
      {[&] { reporter_->OnRssiChanged(-60, 1500); },
       {{"event", "network_rssi_change"}, {"rssi", "-60"}, {"attr_duration_ms", "1500"}, {"date", "77"}}},
      {[&] { reporter_->OnLocalFirstDraw(); },
       {{"logCatgory", "channel_stats"}, {"module", "video_device"}, {"event", "firstdraw"}, {"participantId", "p1"}}},
      {[&] { reporter_->OnRemoteFirstDraw("bob", "s1", "p2", 2, 640, 360); },
       {{"remoteUserId", "bob"}, {"remoteStreamId", "s1"}, {"remoteParticipantId", "p2"}, {"attr_source", "screen"},
        {"attr_width", "640"}, {"attr_height", "360"}}},
      {[&] { reporter_->OnLocalRenderReport(1, 2000, 59, 640, 480); },
       {{"module", "renderer"}, {"event", "stats"}, {"attr_source", "camera"}, {"attr_duration_ms", "2000"},
        {"attr_frames", "59"}, {"attr_width", "640"}, {"attr_height", "480"}}},
      {[&] { reporter_->OnRemoteRenderReport("bob", "s1", "p2", 9, 1000, 30, 320, 180); },
       {{"remoteUserId", "bob"}, {"attr_source", "unknown"}, {"attr_frames", "30"}}},
      {[&] { reporter_->OnRtmUserNotFound("user_update", "p3"); },
       {{"logCatgory", "rtm"}, {"module", "rtm"}, {"event", "user_not_found"}, {"action", "user_update"},
        {"remoteParticipantId", "p3"}}},
  };
  for (const Case& c : cases) {
    const size_t before = Count();
    c.call();
    // Exactly one more record, which also guarantees that Last() below is the one this call made.
    ASSERT_EQ(Count(), before + 1);
    const Record r = Last();
    for (const auto& [key, value] : c.want)
      EXPECT_EQ(Get(r, key), value) << key << " of " << c.want[0].second;
    EXPECT_EQ(Get(r, "sdkvrs"), "9.9.9");
    EXPECT_TRUE(Has(r, "vxq"));
  }
}

// A record needs the event name and the code to belong together: 12205 starts the screen device,
// but under video_device it yields nothing. For audio, some codes become "error" and others, such
// as 11001 and 11003, are dropped.
TEST_F(EngineEventReporterTest, DeviceEventsFromTheMediaService) {
  Make();
  struct Case {
    const char* name;
    int code;
    const char* module;  // nullptr: no record
    const char* event;
  } cases[] = {
      {"video_device", 12005, "video_device", "start"},   {"video_device", 12011, "video_device", "stop"},
      {"screen_device", 12205, "screen_device", "start"}, {"screen_device", 12211, "screen_device", "stop"},
      {"audio_device", 11005, "audio_device", "start"},   {"audio_device", 11010, "audio_device", "error"},
      {"audio_device", 11000, "audio_device", "error"},   {"audio_device", 11001, nullptr, nullptr},
      {"audio_device", 11003, nullptr, nullptr},          {"audio_device", 11004, nullptr, nullptr},
      {"audio_device", 11007, nullptr, nullptr},          {"audio_device", 11008, nullptr, nullptr},
      {"video_device", 12205, nullptr, nullptr},          {"screen_device", 12005, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = Count();
    // Device events are turned into records without using the dispatcher, so null is enough here.
    reporter_->OnMvxEvent(vela::media::StatsItem(c.name, 1, c.code, "0", ""), nullptr);
    if (!c.module) {
      EXPECT_EQ(Count(), before) << c.name << " " << c.code;
      continue;
    }
    ASSERT_EQ(Count(), before + 1) << c.name << " " << c.code;
    const Record r = Last();
    EXPECT_EQ(Get(r, "logCatgory"), "channel_stats");
    EXPECT_EQ(Get(r, "module"), c.module);
    EXPECT_EQ(Get(r, "event"), c.event);
    // Only an error record carries the code, as start and stop already say all in the event name.
    EXPECT_EQ(Has(r, "code"), std::string(c.event) == "error") << c.code;
    if (Has(r, "code")) {
      EXPECT_EQ(Get(r, "code"), std::to_string(c.code));
    }
  }
}

// A session is active, yet no session, version or network field is added to a forwarded line. The
// expected pairs are in key order because the input is a std::map.
TEST_F(EngineEventReporterTest, ForwardedLogLinesGoAsTheyAre) {
  Make();
  reporter_->ResetSession("u1", "", "p1", "a", "r", "", 0, "");
  reporter_->AddLogRecord({{"event", "log"}, {"content", "x"}});
  EXPECT_EQ(Last(), (Record{{"content", "x"}, {"event", "log"}}));
}

TEST_F(EngineEventReporterTest, VideoSizesAndMirrors) {
  Make();
  reporter_->ResetSession("me", "", "", "", "", "", 0, "");
  // Declared before the scoped sink that points to it, so the sink is removed before the capture
  // is destroyed.
  base::CapturingLogSink log;
  base::ScopedLogSink scoped(&log, base::LogSeverity::kInfo);
  // A size with a zero side is ignored: nothing is logged for it.
  reporter_->UpdateVideoAspectRatio("bob", 0, 480);
  EXPECT_FALSE(log.Contains("UpdateVideoAspectRatio"));
  reporter_->UpdateVideoAspectRatio("bob", 640, 480);
  reporter_->UpdateVideoAspectRatio("bob", 640, 480);
  EXPECT_EQ(log.LinesContaining("UpdateVideoAspectRatio uid:bob, 640x480").size(), 1u);
  reporter_->UpdateVideoAspectRatio("me", 320, 240);
  reporter_->UpdateVideoAspectRatio("", 320, 240);
  // Both calls are logged although they carry the same size, because a repeat is suppressed only
  // for the same uid. The session's own user id and an empty uid both stand for the local video.
  EXPECT_EQ(log.LinesContaining("x240").size(), 2u);
  EXPECT_EQ(reporter_->local_video_size(), (std::pair<uint32_t, uint32_t>(320, 240)));
  reporter_->UpdateVideoMirror("me", true);
  EXPECT_TRUE(reporter_->local_mirror());
  reporter_->UpdateVideoMirror("bob", false);
  // Another user's mirror setting must leave the local one alone.
  EXPECT_TRUE(reporter_->local_mirror());
  EXPECT_TRUE(log.Contains("UpdateVideoMirror uid:bob, 0"));
}

// The two interfaces order the same seven texts differently: the reporter takes token, expiration,
// secret, id, and the producer wants id, secret, token, expiration. All are strings, so the
// compiler would not notice a swap.
TEST_F(EngineEventReporterTest, KeysGoToTheProducerInItsOrder) {
  Make();
  reporter_->SetLogServiceKeys("ep", "proj", "store", "tok", "2030-01-01T00:00:00Z", "sec", "kid");
  ASSERT_EQ(qls_.key_sets.size(), 1u);
  EXPECT_EQ(qls_.key_sets[0],
            (std::vector<std::string>{"ep", "proj", "store", "kid", "sec", "tok", "2030-01-01T00:00:00Z"}));
}

// Keeps what the log manager link was told.
class RecordingLink : public LogManagerLink {
 public:
  std::string LogManagerId() override { return "abcd1234"; }
  void RegisterLogListener(LogRecordListener* l) override {
    // Upload credentials are set from a refresh thread, so the recorded calls are guarded. The
    // listener pointers are not owned.
    std::lock_guard<std::mutex> lock(mutex);
    listeners.push_back(l);
  }
  void UnregisterLogListener(LogRecordListener* l) override {
    std::lock_guard<std::mutex> lock(mutex);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
  }
  void SetLogUploadCredentials(const std::string& endpoint, const std::string& bucket, const std::string& id,
                               const std::string& secret, const std::string& token, int64_t lifetime) override {
    std::lock_guard<std::mutex> lock(mutex);
    uploads.push_back({endpoint, bucket, id, secret, token, std::to_string(lifetime)});
  }
  bool LogUploadCredentialsExpiring(int margin) override {
    // The reporter asks whether the upload credentials expire within 10 s, which is the margin at
    // which it starts a refresh.
    EXPECT_EQ(margin, 10);
    return expiring.load();
  }
  std::mutex mutex;
  std::vector<LogRecordListener*> listeners;
  std::vector<std::vector<std::string>> uploads;
  std::atomic<bool> expiring{false};
};

TEST_F(EngineEventReporterTest, TheLogManagerLink) {
  auto link = std::make_shared<RecordingLink>();
  InstallLogManagerLink(link);
  Make();
  // Unlike apid, an id already in the record is replaced by the link's own.
  reporter_->ProcessStatsEvent(R"({"logCatgory":"x","module":"m","event":"e","logmanid":"old"})");
  EXPECT_EQ(Get(Last(), "logmanid"), "abcd1234");
  reporter_->SetLogServiceKeys("ep", "proj", "store", "tok", "exp", "sec", "kid");
  ASSERT_EQ(link->listeners.size(), 1u);
  EXPECT_EQ(link->listeners[0], reporter_.get());
  reporter_.reset();
  // The link keeps a bare pointer, so the reporter must take itself out before it is gone, or the
  // next log line would reach a destroyed listener.
  EXPECT_TRUE(link->listeners.empty());
  InstallLogManagerLink(nullptr);
  EXPECT_EQ(GetLogManagerLink()->LogManagerId(), "");
}

// The refresh and the session posts against the loopback service.
class EngineEventReporterServiceTest : public EngineEventReporterTest {
 protected:
  void SetUp() override {
    EngineEventReporterTest::SetUp();
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(pki_.MakeLeaf("svc", {}, {"127.0.0.1"}));
    vela::testing::HttpsTestServer::Options options;
    options.listeners = {{"svc"}};
    server_ = vela::testing::HttpsTestServer::Start(pki_, options);
    ASSERT_TRUE(server_);
    tinyhttp::TransportSettings transport;
    transport.ca_file = pki_.ca_file();
    transport.direct = true;
    tinyhttp::SetTransportSettings(transport);
    // Shortens the JSON post's own waits to a twentieth, so 2 s becomes 100 ms. The reporter's
    // option waits are not affected.
    SetJsonPostWaitScaleForTesting(0.05);
    link_ = std::make_shared<RecordingLink>();
    InstallLogManagerLink(link_);
    // The reporter only needs something it can hold weakly, so a plain int plays the engine.
    owner_ = std::make_shared<int>(1);
    // Captures down to the most detailed level, so the search for secrets in TearDown sees those
    // lines as well.
    sink_ = std::make_unique<base::ScopedLogSink>(&log_, base::LogSeverity::kVerbose);
  }
  void TearDown() override {
    // Waits up to 10 s for the post threads, because they use the fake producer, the link and the
    // log capture that are taken away below.
    for (int i = 0; i < 400 && JsonPostThreads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(JsonPostThreads(), 0);
    // The reporter is destroyed while the capture is still installed, so what it logs on its way
    // out is searched too. Only then is the sink removed, and the records can be read without new
    // ones being added.
    EngineEventReporterTest::TearDown();
    sink_.reset();
    // Runs after each service test, so every path through a refresh is also a test that no token
    // or key secret gets into the log.
    for (const auto& record : log_.records()) {
      for (const char* secret : {"SECRET-1", "STS-1", "ENGINE-TOKEN", "NEW-TOKEN", "SECRET-TWO", "STS-TWO"})
        EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
    }
    InstallLogManagerLink(nullptr);
    SetJsonPostWaitScaleForTesting(1.0);
    server_.reset();
    tinyhttp::SetTransportSettings(tinyhttp::TransportSettings());
  }
  std::string Base() { return "https://" + server_->address(0); }

  // One refresh; the token the completion got ("" when not called).
  std::string Refresh(const std::string& answer_body, int status = 200) {
    // Forgets earlier requests, so that a later count covers this refresh only.
    EXPECT_TRUE(server_->Clear());
    vela::testing::ScriptedResponse response;
    response.status = status;
    response.body = answer_body;
    EXPECT_TRUE(server_->Script(0, "/v1/users/", {response}));
    std::mutex mutex;
    std::string got;
    // The completion runs on a post thread and writes to locals of this call, which is why the
    // loop below waits for those threads to end before the token is read.
    reporter_->RefreshLogServiceToken(Base(), "u1", "ENGINE-TOKEN", "app1", "ch1", [&](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      got = t;
    });
    for (int i = 0; i < 400 && JsonPostThreads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }

  // A join's log-service keys, then the producer saying they are due.
  void KeysGivenAndDue() {
    // The keys come first because a refresh is not attempted before a join has given some. Their
    // far-off expiration leaves need_refresh as the only reason for a refresh, and clearing
    // key_sets means that later counts include only what the refresh itself set.
    reporter_->SetLogServiceKeys("ep.join", "proj", "store", "STS-0", "2099-01-01T00:00:00Z", "SECRET-0", "KID-0");
    qls_.key_sets.clear();
    qls_.need_refresh = 1;
  }

  vela::testing::TestPki pki_;
  std::unique_ptr<vela::testing::HttpsTestServer> server_;
  std::shared_ptr<RecordingLink> link_;
  std::shared_ptr<int> owner_;
  base::CapturingLogSink log_;
  std::unique_ptr<base::ScopedLogSink> sink_;
};

// Holds two different tokens: the one in the credentials (STS-1) is for the log service, and the
// last one (NEW-TOKEN) is the engine's and goes to the completion. The store fields are used for
// the upload credentials of the log manager link.
constexpr char kFullAnswer[] =
    R"({"logService":{"endpoint":"ep.test","project":"proj","logstore":"store","storeBucket":"bkt",)"
    R"("storeEndpoint":"os.test","credentials":{"securityToken":"STS-1","accessKeySecret":"SECRET-1",)"
    R"("accessKeyId":"KID-1","durationSeconds":3600}},"securityToken":{"securityToken":"NEW-TOKEN"}})";

TEST_F(EngineEventReporterServiceTest, NothingDueMeansNoRequest) {
  Make();
  reporter_->SetOwner(owner_);
  // A producer that never had keys says a refresh is due; without a join's
  // log service there is nothing to refresh.
  qls_.need_refresh = 1;
  EXPECT_EQ(Refresh(kFullAnswer), "");
  EXPECT_TRUE(server_->Requests("/v1/users/").empty());
  reporter_->SetLogServiceKeys("ep.join", "proj", "store", "STS-0", "2099-01-01T00:00:00Z", "SECRET-0", "KID-0");
  qls_.need_refresh = 0;
  EXPECT_EQ(Refresh(kFullAnswer), "");
  EXPECT_TRUE(server_->Requests("/v1/users/").empty());
  // A refresh that is not due does not even leave a log line.
  EXPECT_FALSE(log_.Contains("refresh logService token"));
  // Expiring upload credentials are enough.
  link_->expiring = true;
  EXPECT_EQ(Refresh(kFullAnswer), "NEW-TOKEN");
  EXPECT_EQ(server_->Requests("/v1/users/").size(), 1u);
}

TEST_F(EngineEventReporterServiceTest, AFullAnswerSetsKeysUploadCredentialsAndTheToken) {
  Make();
  reporter_->SetOwner(owner_);
  KeysGivenAndDue();
  // Taken before the request, as the lower bound for the computed expiration.
  const int64_t before = time(nullptr);
  EXPECT_EQ(Refresh(kFullAnswer), "NEW-TOKEN");
  auto requests = server_->Requests("/v1/users/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/users/u1/log-service/");
  EXPECT_EQ(requests[0].Header("Authorization"), "ENGINE-TOKEN");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The engine token travels twice, in the header and in the body. The exact text is compared, so
  // the member order counts as well.
  EXPECT_EQ(requests[0].body, R"({"appId":"app1","channelId":"ch1","securityToken":"ENGINE-TOKEN"})");
  ASSERT_EQ(qls_.key_sets.size(), 1u);
  const auto& keys = qls_.key_sets[0];
  // Only the first six are compared as fixed texts. The seventh, the expiration, depends on the
  // time of the answer and is checked below.
  EXPECT_EQ((std::vector<std::string>(keys.begin(), keys.begin() + 6)),
            (std::vector<std::string>{"ep.test", "proj", "store", "KID-1", "SECRET-1", "STS-1"}));
  // The expiration is now plus the lifetime, in UTC.
  tm parsed{};
  ASSERT_NE(strptime(keys[6].c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr) << keys[6];
  // timegm reads the fields as UTC, as the trailing Z says. mktime would shift them by the local
  // time zone.
  const int64_t expires = timegm(&parsed);
  EXPECT_GE(expires, before + 3600);
  // The answer gives a lifetime of 3600 s. Two more seconds allow for the time that passed between
  // `before` and the handling of the answer.
  EXPECT_LE(expires, before + 3602);
  ASSERT_EQ(link_->uploads.size(), 1u);
  EXPECT_EQ(link_->uploads[0],
            (std::vector<std::string>{"os.test", "bkt", "KID-1", "SECRET-1", "STS-1", "3600"}));
  EXPECT_TRUE(log_.Contains("update yorb info"));
  EXPECT_TRUE(log_.Contains("refresh qls token"));
}

// Each part of an answer is judged by itself. An engine token is delivered without any logService,
// and log keys are set without the store fields, which only the upload credentials need. A missing
// durationSeconds, or one given as a string, rejects the credentials altogether, as no expiration
// can be worked out. A status of 500 or 404 discards even a complete body.
TEST_F(EngineEventReporterServiceTest, IncompleteAndRejectedAnswers) {
  struct Case {
    std::string body;
    int status;
    bool keys;
    bool uploads;
    std::string token;
  } cases[] = {
      {R"({"statusCode":401})", 200, false, false, ""},
      {R"({"statusCode":"401","securityToken":{"securityToken":"NEW-TOKEN"}})", 200, false, false, "NEW-TOKEN"},
      {R"({"statusCode":200,"securityToken":{"securityToken":"NEW-TOKEN"}})", 200, false, false, "NEW-TOKEN"},
      {R"({"securityToken":{"securityToken":"NEW-TOKEN"}})", 200, false, false, "NEW-TOKEN"},
      {R"({"logService":{"endpoint":"e","project":"p","logstore":"s","storeBucket":"b","storeEndpoint":"o",)"
       R"("credentials":{"securityToken":"STS-1","accessKeySecret":"SECRET-1","accessKeyId":"k"}}})",
       200, false, false, ""},
      {R"({"logService":{"endpoint":"e","project":"p","logstore":"s","credentials":{"securityToken":"STS-1",)"
       R"("accessKeySecret":"SECRET-1","accessKeyId":"k","durationSeconds":60}}})",
       200, true, false, ""},
      {R"({"logService":{"endpoint":"e","project":"p","logstore":"s","credentials":{"securityToken":"STS-1",)"
       R"("accessKeySecret":"SECRET-1","accessKeyId":"k","durationSeconds":"60"}}})",
       200, false, false, ""},
      {"not json", 200, false, false, ""},
      {R"({"code":"CLIENT_ERROR_BLOCK_BY_SERVICE"})", 200, false, false, ""},
      {kFullAnswer, 500, false, false, ""},
      {kFullAnswer, 404, false, false, ""},
  };
  for (const Case& c : cases) {
    qls_.key_sets.clear();
    link_->uploads.clear();
    // A new reporter for each row: a failed refresh starts a back-off, and with the clock standing
    // still it would hold back the refresh of the next row.
    Make();
    reporter_->SetOwner(owner_);
    KeysGivenAndDue();
    EXPECT_EQ(Refresh(c.body, c.status), c.token) << c.body;
    EXPECT_EQ(qls_.key_sets.size(), c.keys ? 1u : 0u) << c.body;
    EXPECT_EQ(link_->uploads.size(), c.uploads ? 1u : 0u) << c.body;
  }
  EXPECT_TRUE(log_.Contains("gslb respond with error code 401"));
  EXPECT_TRUE(log_.Contains("failed to refresh logService token (500, "));
}

TEST_F(EngineEventReporterServiceTest, ABlockedServiceIsAskedFourTimes) {
  Make();
  reporter_->SetOwner(owner_);
  KeysGivenAndDue();
  EXPECT_TRUE(server_->Script(0, "/v1/users/", {vela::testing::BlockedByServiceResponse()}));
  std::atomic<int> calls{0};
  reporter_->RefreshLogServiceToken(Base(), "u1", "ENGINE-TOKEN", "a", "c", [&](const std::string&) { ++calls; });
  for (int i = 0; i < 400 && JsonPostThreads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto requests = server_->Requests("/v1/users/");
  // The first request and three repetitions, after which it gives up.
  ASSERT_EQ(requests.size(), 4u);
  // Waits of 2, 4 and 4 s, scaled by 0.05.
  EXPECT_GE(requests[1].arrival_ms - requests[0].arrival_ms, 100);
  EXPECT_GE(requests[2].arrival_ms - requests[1].arrival_ms, 200);
  EXPECT_GE(requests[3].arrival_ms - requests[2].arrival_ms, 200);
  // On failure the completion is not called at all, not even with an empty token.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(EngineEventReporterServiceTest, OneRefreshInFlightAndABackOffAfterFailure) {
  Make();
  reporter_->SetOwner(owner_);
  KeysGivenAndDue();
  vela::testing::ScriptedResponse slow;
  slow.status = 500;
  slow.delay_ms = 400;
  EXPECT_TRUE(server_->Script(0, "/v1/users/", {slow}));
  // The first call stays in flight for the 400 ms of the slow answer, so the other two find it
  // pending and are dropped, not queued: one request arrives in all.
  for (int i = 0; i < 3; ++i)
    reporter_->RefreshLogServiceToken(Base(), "u1", "ENGINE-TOKEN", "a", "c", nullptr);
  for (int i = 0; i < 400 && JsonPostThreads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->Requests("/v1/users/").size(), 1u);
  // Within the back-off (400 ms on the reporter's clock) nothing goes out.
  reporter_->RefreshLogServiceToken(Base(), "u1", "ENGINE-TOKEN", "a", "c", nullptr);
  // Checked straight after the call: no thread was started, so the back-off is decided before any
  // request is made.
  EXPECT_EQ(JsonPostThreads(), 0);
  // One past the first back-off of 400 ms. Moving the fake clock is enough, since the reporter
  // measures the wait on it.
  now_ms_ += 401;
  EXPECT_TRUE(server_->Script(0, "/v1/users/", {{200, kFullAnswer}}));
  reporter_->RefreshLogServiceToken(Base(), "u1", "ENGINE-TOKEN", "a", "c", nullptr);
  for (int i = 0; i < 400 && JsonPostThreads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->Requests("/v1/users/").size(), 2u);
  EXPECT_EQ(qls_.key_sets.size(), 1u);
}

TEST_F(EngineEventReporterServiceTest, NoRefreshWithoutTokenOrOwner) {
  Make();
  KeysGivenAndDue();
  reporter_->SetOwner(owner_);
  reporter_->RefreshLogServiceToken(Base(), "u1", "", "a", "c", nullptr);
  // This was the only strong reference, so the reporter's weak one expires and the engine counts
  // as gone. The call before it was refused for its empty token alone.
  owner_.reset();
  reporter_->RefreshLogServiceToken(Base(), "u1", "ENGINE-TOKEN", "a", "c", nullptr);
  EXPECT_EQ(JsonPostThreads(), 0);
  EXPECT_TRUE(server_->Requests("/v1/users/").empty());
}

TEST_F(EngineEventReporterServiceTest, SessionPostsAreRepeatedOnceAfterAFailure) {
  // The address has no scheme; the reporter puts HTTPS in front, as checked below.
  Make(server_->address(0));
  reporter_->ResetSession("u1", "", "p1", "app1", "room", "", 0, "");
  // A success ends it after one post, and a failure leads to one repetition. In the last row the
  // second post fails too, and the good third answer is never fetched.
  struct Case {
    std::vector<vela::testing::ScriptedResponse> answers;
    size_t posts;
  } cases[] = {
      {{{200, "{}"}}, 1},
      {{{500, "no"}, {200, "{}"}}, 2},
      {{{500, "no"}, {500, "no"}, {200, "{}"}}, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Clear());
    ASSERT_TRUE(server_->Script(0, "/logstores/webtracking/track", c.answers));
    reporter_->PostSessionLogs(R"({"logCatgory":"room_stats","module":"network","event":"ping","date":5})");
    for (int i = 0; i < 400 && JsonPostThreads() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto posts = server_->Requests("/logstores/webtracking/track");
    ASSERT_EQ(posts.size(), c.posts);
    EXPECT_EQ(posts[0].query, "APIVersion=0.6.0");
    EXPECT_EQ(posts[0].scheme, "https");
    // The web-tracking endpoint is used without credentials, so none may be sent along.
    EXPECT_EQ(posts[0].Header("Authorization"), "");
    const std::string& body = posts[0].body;
    const std::string head = "{\"__topic__\":\"session\", \"__logs__\":[";
    // The opening is compared as text, with its exact spacing, before the whole body is parsed to
    // show that it is complete JSON.
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << body;
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(body, parsed)) << body;
    const Json::Value& record = parsed["__logs__"][0];
    EXPECT_EQ(record["event"].asString(), "ping");
    EXPECT_EQ(record["date"].asInt64(), 5) << "not shifted";
    EXPECT_EQ(record["usrid"].asString(), "u1");
    EXPECT_EQ(record["vxq"].asString(), "unknown");
    if (posts.size() == 2) {
      EXPECT_EQ(posts[1].body, body);
      // The full 300 ms of the option: scaled by 0.05 like the JSON post's waits, it would be 15
      // ms.
      EXPECT_GE(posts[1].arrival_ms - posts[0].arrival_ms, 300);
    }
  }
  EXPECT_EQ(Count(), 0u) << "session records do not go through the producer";
}

TEST_F(EngineEventReporterServiceTest, NoWebTrackingHostNoPost) {
  Make("");
  reporter_->PostSessionLogs(R"({"logCatgory":"room_stats","module":"network","event":"ping"})");
  reporter_->PostSessionLogs(R"({"logCatgory":"room_stats","module":"network","event":"ping"})");
  EXPECT_EQ(JsonPostThreads(), 0);
  // Two posts, one line: the missing host is reported once and not for each record.
  EXPECT_EQ(log_.LinesContaining("no web-tracking host").size(), 1u);
}


// The producer's own functions behind two reporters, as two engines in one
// process have them: both reporters' records reach the log service, the
// survivor's keep coming after the other is destroyed, and with the last
// one the producer stops; repeated cycles leave no thread or descriptor.
class ProducerReporterTest : public EngineEventReporterServiceTest {
 protected:
  void SetUp() override {
    EngineEventReporterServiceTest::SetUp();
    keys_.access_key_id = "id-two";
    keys_.access_key_secret = "SECRET-TWO";
    keys_.security_token = "STS-TWO";
    ASSERT_TRUE(server_->AddLogKeys(&keys_));
    qls_testing::SetWaitScale(0.05);
    // Each record goes at once rather than after the producer's one-second
    // packet time-out: these cases are about the handles' lifetimes.
    qls_testing::SetPacketTimeoutMs(0);
  }
  void TearDown() override {
    // The producer settings belong to the process, so they are put back before the base fixture is
    // taken down.
    qls_testing::SetPacketTimeoutMs(-1);
    qls_testing::SetWaitScale(1.0);
    EngineEventReporterServiceTest::TearDown();
  }
  std::unique_ptr<EngineEventReporter> Real() {
    // The other options keep their defaults, so this reporter uses the real producer functions and
    // the system clock. The keys are set at once and last an hour, so records need not wait in the
    // queue for credentials.
    EngineEventReporterOptions options;
    options.sdk_version = "9.9.9";
    auto r = std::make_unique<EngineEventReporter>(options);
    r->SetLogServiceKeys(keys_.endpoint, keys_.project, keys_.log_store, keys_.security_token,
                         FormatUtcAfterSeconds(3600), keys_.access_key_secret, keys_.access_key_id);
    return r;
  }
  // Looks through all posts received so far, so an event name must be used only once per test to
  // prove that a certain record arrived. Posts that the server found faulty do not count.
  bool Arrives(const std::string& event, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& post : server_->LogPosts()) {
        for (const auto& log : post.logs) {
          if (post.error.empty() && log.Get("event") == event) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The producer's service ends some time after the last handle is destroyed, so this polls until
  // it is gone or the time is up.
  bool Stops(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (qls_testing::ServiceRunning()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  vela::testing::LogKeySet keys_;
};

TEST_F(ProducerReporterTest, DestroyingOneOfTwoKeepsTheOthersRecordsFlowing) {
  auto a = Real();
  auto b = Real();
  a->ReportApiEvent("FromA", nullptr, nullptr);
  b->ReportApiEvent("FromB", nullptr, nullptr);
  // Both records are awaited before one reporter is destroyed, so that a missing one cannot be
  // blamed on the shutdown.
  EXPECT_TRUE(Arrives("FromA"));
  EXPECT_TRUE(Arrives("FromB"));
  a.reset();
  b->ReportApiEvent("AfterA", nullptr, nullptr);
  EXPECT_TRUE(Arrives("AfterA"));
  // The service is shared by both handles and must go on as long as one of them is left.
  EXPECT_TRUE(qls_testing::ServiceRunning());
  b.reset();
  EXPECT_TRUE(Stops(2500));
  EXPECT_EQ(server_->LogCounts().refused_signature, 0);
  // No gap in the sequence numbers means that no record was lost when the first reporter went
  // away.
  EXPECT_EQ(server_->LogField("qlsseq").gaps, 0);
}

TEST_F(ProducerReporterTest, CyclesLeaveNoThreadOrDescriptor) {
  // One cycle first: what the process makes once is not a leak.
  {
    auto warm = Real();
    warm->ReportApiEvent("Warm", nullptr, nullptr);
    ASSERT_TRUE(Arrives("Warm"));
  }
  ASSERT_TRUE(Stops(2500));
  // Transfers may still be closing after the service has stopped. Counting before they end would
  // make the baseline too high and hide a leak.
  for (int i = 0; i < 200 && tinyhttp::ActiveTransfers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t threads = vela::testing::CountThreads();
  const size_t descriptors = vela::testing::CountDescriptors();
  for (int i = 0; i < 20; ++i) {
    auto r = Real();
    r->ReportApiEvent("Cycle" + std::to_string(i), nullptr, nullptr);
    // The number in the name keeps a record from an earlier cycle from passing for this one.
    ASSERT_TRUE(Arrives("Cycle" + std::to_string(i))) << i;
    r.reset();
    // Waiting for the stop makes the next cycle start the producer from scratch, which is the path
    // where a thread or descriptor could be left behind.
    ASSERT_TRUE(Stops(2500)) << i;
  }
  for (int i = 0; i < 200 && tinyhttp::ActiveTransfers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Compared for equality: a leak of just one per cycle would show up here as 20 more.
  EXPECT_EQ(vela::testing::CountThreads(), threads);
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors);
}

}  // namespace
}  // namespace vela::rtc
