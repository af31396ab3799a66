// Configuration: JSON merge, the switch map and creation extras, the join
// configuration readers, the RTM limits and the static tables.
#include <gtest/gtest.h>

#include <json/json.h>

#include "src/engine/engine_impl.h"
#include "src/engine/engine_impl_internal.h"
#include "src/engine/engine_impl_test_fakes.h"

namespace vela::rtc {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(ParseJsonObject(text, &root)) << text;
  return root;
}

TEST(MergeJsonConfigTest, Table) {
  struct Case {
    const char* base;
    const char* overlay;
    JsonMergeMode mode;
    const char* expected;  // compared as JSON values; "=base"/"=overlay" as texts
  } cases[] = {
      // Overlay unusable: the base, or {} when the base is unusable too.
      {R"({"a":1})", "not json", JsonMergeMode::kReplace, R"({"a":1})"},
      {R"({"a":1})", "[1,2]", JsonMergeMode::kReplace, R"({"a":1})"},
      {"nope", "nope", JsonMergeMode::kReplace, "{}"},
      {"[]", "7", JsonMergeMode::kKeep, "{}"},
      // Only the base unusable: the overlay.
      {"nope", R"({"b":2})", JsonMergeMode::kKeep, R"({"b":2})"},
      // Members copied in, replaced or kept, objects merged recursively.
      {R"({"a":1})", R"({"b":2})", JsonMergeMode::kKeep, R"({"a":1,"b":2})"},
      {R"({"a":1})", R"({"a":2})", JsonMergeMode::kReplace, R"({"a":2})"},
      {R"({"a":1})", R"({"a":2})", JsonMergeMode::kKeep, R"({"a":1})"},
      {R"({"s":{"x":1,"y":1}})", R"({"s":{"y":2,"z":3}})", JsonMergeMode::kReplace, R"({"s":{"x":1,"y":2,"z":3}})"},
      {R"({"s":{"x":1,"y":1}})", R"({"s":{"y":2,"z":3}})", JsonMergeMode::kKeep, R"({"s":{"x":1,"y":1,"z":3}})"},
      // An object meeting a scalar is a plain replacement (or kept).
      {R"({"s":1})", R"({"s":{"x":1}})", JsonMergeMode::kReplace, R"({"s":{"x":1}})"},
      {R"({"s":{"x":1}})", R"({"s":5})", JsonMergeMode::kKeep, R"({"s":{"x":1}})"},
      {R"({"s":{"d":{"e":1}}})", R"({"s":{"d":{"f":2}}})", JsonMergeMode::kKeep, R"({"s":{"d":{"e":1,"f":2}}})"},
  };
  for (const auto& c : cases) {
    std::string merged = MergeJsonConfig(c.base, c.overlay, c.mode);
    EXPECT_EQ(Parse(merged), Parse(c.expected)) << c.base << " + " << c.overlay << " -> " << merged;
  }
}

TEST(SplitNetDetHostsTest, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> hosts;
  } cases[] = {
      {"a.example|b.example", {"a.example", "b.example"}},
      {"a.example|b.example|", {"a.example", "b.example"}},
      {"a.example||b.example", {"a.example", "", "b.example"}},
      {"", {}},
      {"|", {""}},
      {"127.0.0.1", {"127.0.0.1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitNetDetHosts(c.text), c.hosts) << c.text;
}

TEST(CreationExtrasTest, SwitchesOverrideAndAdd) {
  std::map<std::string, bool> switches = {{"known", false}, {"other", true}};
  auto config = ReadCreationExtras(
      R"({"switches":{"known":true,"added":1,"zero":0,"nullish":null,"text":"true","word":"yes","list":[1]}})",
      &switches);
  EXPECT_TRUE(config.parsed);
  EXPECT_TRUE(switches["known"]);
  EXPECT_TRUE(switches["other"]);
  EXPECT_TRUE(switches["added"]);
  EXPECT_FALSE(switches["zero"]);
  EXPECT_FALSE(switches["nullish"]);
  EXPECT_TRUE(switches["text"]);
  EXPECT_FALSE(switches["word"]);
  EXPECT_FALSE(switches["list"]);
}

TEST(CreationExtrasTest, TypedKeysTable) {
  struct Case {
    const char* extras;
    bool parsed, roi, async, ipv6, console_off;
  } cases[] = {
      {nullptr, false, false, true, false, false},
      {"not json", false, false, true, false, false},
      {R"([{"roiConfig":{}}])", false, false, true, false, false},
      {R"({"roiConfig":{}})", true, true, true, false, false},
      {R"({"roiConfig":3})", true, false, true, false, false},
      {R"({"audioDeviceManagerConfig":{"enableAsyncExecute":false}})", true, false, false, false, false},
      // A string where a bool is expected is ignored, never thrown on.
      {R"({"audioDeviceManagerConfig":{"enableAsyncExecute":"false"}})", true, false, true, false, false},
      {R"({"arcrtcConfig":{"ai_agent_disable_ipv6":true}})", true, false, true, true, false},
      {R"({"arcrtcConfig":{"ai_agent_disable_ipv6":1}})", true, false, true, false, false},
      {R"({"disableLogToConsole":true})", true, false, true, false, true},
      {R"({"disableLogToConsole":"true"})", true, false, true, false, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, bool> switches;
    auto config = ReadCreationExtras(c.extras, &switches);
    const char* name = c.extras ? c.extras : "null";
    EXPECT_EQ(config.parsed, c.parsed) << name;
    EXPECT_EQ(config.roi_config_object, c.roi) << name;
    EXPECT_EQ(config.audio_async_execute, c.async) << name;
    EXPECT_EQ(config.ai_agent_disable_ipv6, c.ipv6) << name;
    EXPECT_EQ(config.disable_log_to_console, c.console_off) << name;
  }
}

TEST(RtmLimitsTest, FloorsAndDefaults) {
  struct Case {
    const char* config;
    bool present;
    int len, qps, timeout;
  } cases[] = {
      {R"({"rtmConfig":{"eventTimeout":999}})", true, 32768, 60, 15000},
      {R"({"rtmConfig":{"eventTimeout":1000}})", true, 32768, 60, 1000},
      {R"({"rtmConfig":{"qps":0,"maxMsgLen":-5}})", true, 32768, 60, 15000},
      {R"({"rtmConfig":{"qps":1,"maxMsgLen":1}})", true, 1, 1, 15000},
      {R"({"rtmConfig":{"qps":"9"}})", true, 32768, 60, 15000},
      {R"({"rtmConfig":5})", false, 0, 0, 0},
      {R"({"other":{}})", false, 0, 0, 0},
      {"garbage", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    RtmLimits limits{0, 0, 0};
    EXPECT_EQ(ReadRtmLimits(c.config, &limits), c.present) << c.config;
    if (c.present) {
      EXPECT_EQ(limits.max_msg_len, c.len) << c.config;
      EXPECT_EQ(limits.qps, c.qps) << c.config;
      EXPECT_EQ(limits.event_timeout_ms, c.timeout) << c.config;
    }
  }
}

TEST(StaticTablesTest, NamesLevelsAndOwners) {
  EXPECT_STREQ(NetworkTypeName(0), "unknown");
  EXPECT_STREQ(NetworkTypeName(3), "wifi");
  EXPECT_STREQ(NetworkTypeName(7), "5G");
  EXPECT_STREQ(NetworkTypeName(8), "unknown");
  EXPECT_STREQ(NetworkTypeName(-1), "unknown");
  EXPECT_EQ(VideoSizeLevel(0), 4);
  EXPECT_EQ(VideoSizeLevel(320 * 240), 4);
  EXPECT_EQ(VideoSizeLevel(320 * 240 + 1), 3);
  EXPECT_EQ(VideoSizeLevel(640 * 480), 3);
  EXPECT_EQ(VideoSizeLevel(1280 * 960), 2);
  EXPECT_EQ(VideoSizeLevel(1920 * 1440), 1);
  EXPECT_EQ(VideoSizeLevel(1920 * 1440 + 1), 0);
  for (const char* owner : {"mcu", "mcu_live", "admin"})
    EXPECT_TRUE(IsMixedStreamOwner(owner)) << owner;
  for (const char* owner : {"", "MCU", "mcu ", "user"})
    EXPECT_FALSE(IsMixedStreamOwner(owner)) << owner;
  EXPECT_STREQ(RtcEngine::GetSDKBuild(), "3.9.0.5876ab8b");
}

TEST(TextUtilsTest, IdStringsAndUtf8) {
  EXPECT_TRUE(IsValidIdString("a-b_C9", false));
  EXPECT_FALSE(IsValidIdString("", false));
  EXPECT_FALSE(IsValidIdString(std::string(65, 'a'), false));
  EXPECT_TRUE(IsValidIdString(std::string(64, 'a'), false));
  EXPECT_FALSE(IsValidIdString("a#b", false));
  EXPECT_TRUE(IsValidIdString("a#b", true));
  EXPECT_FALSE(IsValidIdString("a.b", true));
  EXPECT_EQ(TruncateInvalidUtf8("abc"), "abc");
  EXPECT_EQ(TruncateInvalidUtf8("ab\xE2\x82"), "ab");            // cut three-byte character
  EXPECT_EQ(TruncateInvalidUtf8("a\xE2\x82\xACz"), "a\xE2\x82\xACz");  // complete euro sign
  EXPECT_EQ(TruncateInvalidUtf8("a\xFFz"), "a");
  EXPECT_EQ(TruncateInvalidUtf8("a\xC0\x80"), "a");  // overlong
  for (const char* host : {"127.0.0.1", "::1", "example.org", "fe80::1%lo"})
    EXPECT_TRUE(IsProbeHostAcceptable(host)) << host;
  for (const char* host : {"", "-c9", "a b", "a;rm", "$(x)", ".x", "a/b"})
    EXPECT_FALSE(IsProbeHostAcceptable(host)) << host;
}

// ---- The engine's own readers ------------------------------------------------------

class EngineConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = fakes_.Create(nullptr); }
  void TearDown() override { fakes_.Destroy(engine_); }
  EngineFakes fakes_;
  std::shared_ptr<RtcEngineImpl> engine_;
};

TEST_F(EngineConfigTest, ParseConfigReadsTheArcrtcSectionWithTypeChecks) {
  engine_->ParseConfig(
      R"({"arcrtcConfig":{"statusSyncInterval":500,"netDetEnable":false,"netDetFullrange":true,
          "netDetHosts":"127.0.0.1||::1|"}})");
  EXPECT_EQ(engine_->status_sync_interval_ms(), 500);
  EXPECT_FALSE(engine_->net_det_enable());
  EXPECT_TRUE(engine_->net_det_fullrange());
  EXPECT_EQ(engine_->net_det_hosts(), (std::vector<std::string>{"127.0.0.1", "", "::1"}));
  // Values of 0 or less and values of the wrong type change nothing.
  engine_->ParseConfig(R"({"arcrtcConfig":{"statusSyncInterval":0,"netDetEnable":"yes","netDetHosts":5}})");
  EXPECT_EQ(engine_->status_sync_interval_ms(), 500);
  EXPECT_FALSE(engine_->net_det_enable());
  EXPECT_EQ(engine_->net_det_hosts().size(), 3u);
  engine_->ParseConfig(R"({"arcrtcConfig":{"statusSyncInterval":"100","netDetFullrange":0}})");
  EXPECT_EQ(engine_->status_sync_interval_ms(), 500);
  EXPECT_FALSE(engine_->net_det_fullrange());
  // A text that does not parse or is not an object: nothing.
  engine_->ParseConfig("[1]");
  engine_->ParseConfig("{");
  EXPECT_EQ(engine_->status_sync_interval_ms(), 500);
}

TEST_F(EngineConfigTest, ParseConfigHandsSubtitleListsAlsoWhenAbsent) {
  fakes_.recorder->Clear();
  engine_->ParseConfig(R"({"subtitleConfig":{"speakLangs":["en",3,"zh"],"translateLangs":"fr"}})");
  engine_->ParseConfig(R"({"other":1})");
  EXPECT_EQ(fakes_.recorder->With("subtitle:langs"),
            (std::vector<std::string>{"subtitle:langs [en,zh] []", "subtitle:langs [] []"}));
}

TEST_F(EngineConfigTest, ParseConfigPassesTheLogSectionAndSelfTest) {
  // The constructor handed its merged settings over once.
  EXPECT_EQ(fakes_.recorder->Count("log:apply"), 1);
  EXPECT_EQ(fakes_.recorder->Count("log:server"), 0);
  fakes_.recorder->Clear();
  engine_->ParseConfig(R"({"arcrtcLog":{"level":"info"},"ut":{"fileOp":true}})");
  engine_->ParseConfig(R"({"ut":{"fileOp":"true"}})");
  // The servers' section alone, never as the constructor's settings (which
  // would restart the file log in its folder).
  EXPECT_TRUE(fakes_.recorder->Has(R"(log:server {"arcrtcLog":{"level":"info"}})"));
  EXPECT_EQ(fakes_.recorder->Count("log:server"), 1);
  EXPECT_EQ(fakes_.recorder->Count("log:apply"), 0);
  EXPECT_EQ(fakes_.recorder->Count("log:selftest"), 1);
}

TEST_F(EngineConfigTest, RtmConfigAndSchedulingConcurrency) {
  fakes_.recorder->Clear();
  engine_->ApplyRtmConfig(R"({"rtmConfig":{"eventTimeout":999,"qps":0}})");
  engine_->ApplyRtmConfig(R"({"nothing":1})");
  EXPECT_EQ(fakes_.recorder->With("rtm:limits"), (std::vector<std::string>{"rtm:limits 32768 60 15000"}));
  EXPECT_EQ(engine_->scheduling_concurrency(), 2);
  engine_->ApplySchedulingConcurrency(R"({"arcrtcConfig":{"gslbConcurrencyRequestCount":0}})");
  EXPECT_EQ(engine_->scheduling_concurrency(), 2);
  engine_->ApplySchedulingConcurrency(R"({"arcrtcConfig":{"gslbConcurrencyRequestCount":5}})");
  EXPECT_EQ(engine_->scheduling_concurrency(), 5);
}

TEST(EngineCreationConfigTest, ExtrasShapeTheSwitchesAndSettings) {
  struct Case {
    const char* extras;
    bool lumi_off;
    bool console_off;
  } cases[] = {
      {R"({"roiConfig":{}})", true, false},
      {R"({"roiConfig":7})", false, false},
      {R"([1,2])", false, false},
      {R"({"disableLogToConsole":true})", false, true},
      {R"({"disableLogToConsole":"true"})", false, false},
  };
  for (const auto& c : cases) {
    EngineFakes fakes;
    auto engine = fakes.Create(c.extras);
    Json::Value settings;
    ASSERT_TRUE(ParseJsonObject(engine->merged_settings(), &settings)) << engine->merged_settings();
    const Json::Value& lumi = settings["lumibeautybaseConfig"]["enable"];
    EXPECT_EQ(lumi.isBool() && !lumi.asBool(), c.lumi_off) << c.extras;
    EXPECT_EQ(fakes.recorder->Count("log:console_off"), c.console_off ? 1 : 0) << c.extras;
    fakes.Destroy(engine);
  }
}

TEST(EngineCreationConfigTest, ApplicationOptOutOfTheProbeHoldsFromTheStart) {
  EngineFakes fakes;
  auto engine = fakes.Create(R"({"arcrtcConfig":{"netDetEnable":false},"switches":{"my_switch":true}})");
  EXPECT_FALSE(engine->net_det_enable());
  EXPECT_TRUE(engine->feature_switches().at("my_switch"));
  engine->StartPing("app", "room", "user");
  EXPECT_FALSE(engine->has_ping_probe());
  fakes.Destroy(engine);
}

}  // namespace
}  // namespace vela::rtc

namespace vela::rtc {
namespace {

TEST(BuiltInSettingsTest, DocumentParsesWithItsSectionsAndProbeDefaults) {
  Json::Value root;
  ASSERT_TRUE(ParseJsonObject(EngineDefaultSettingsText(), &root));
  EXPECT_EQ(root.size(), 46u);
  for (const std::string& name : root.getMemberNames())
    EXPECT_TRUE(root[name].isObject()) << name;
  EXPECT_FALSE(root.isMember("rtmConfig"));
  EXPECT_FALSE(root.isMember("subtitleConfig"));
  EXPECT_FALSE(root.isMember("ut"));
  EXPECT_TRUE(root["lumibeautybaseConfig"]["enable"].asBool());
  const Json::Value& arc = root["arcrtcConfig"];
  EXPECT_TRUE(arc["netDetEnable"].asBool());
  EXPECT_TRUE(arc["netDetFullrange"].asBool());
  EXPECT_EQ(arc["statusSyncInterval"].asInt(), 2000);
  EXPECT_EQ(arc["gslbConcurrencyRequestCount"].asInt(), 2);
  EXPECT_EQ(SplitNetDetHosts(arc["netDetHosts"].asString()).size(), 2u);
}

TEST(BuiltInSettingsTest, FullrangeFromTheBuiltInSettingsAppliesAtTheFirstJoin) {
  EngineFakes fakes;
  auto engine = fakes.Create(nullptr);
  EXPECT_FALSE(engine->net_det_fullrange());  // member default
  // The join configuration is built on the built-in settings.
  engine->ParseConfig(MergeJsonConfig("{}", EngineDefaultSettingsText(), JsonMergeMode::kKeep));
  EXPECT_TRUE(engine->net_det_fullrange());
  fakes.Destroy(engine);
}

}  // namespace
}  // namespace vela::rtc
