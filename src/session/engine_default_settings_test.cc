/*
 * Checks the built-in settings text and the switch map through the public functions. The settings
 * tests parse the text again and compare section names, value types, chosen values and the
 * escaping of the probe hosts. The switch tests start from an empty or partly filled map, apply
 * the defaults and then extras of several shapes, and compare the returned count, the map size and
 * single entries. Adding or removing a section or a default switch means updating the expected
 * counts here.
 */
#include "src/session/engine_default_settings.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <set>

namespace vela::rtc {
namespace {

// EXPECT_TRUE records a parse failure but does not stop the test, so a bad text still returns a
// root, and the caller's own assertions run on it.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

// Merging relies on a two-level shape: an object of sections, each holding scalars only. The test
// walks every section, so a nested object or array added to the template fails here with its
// section and member name.
TEST(DefaultSettingsTest, SectionsAreObjectsOfScalars) {
  const std::set<std::string> expected = {
      "audioSFUConfigV1", "cameraVideoConfig", "connectionConfig", "h264Config",
      "hardwareInfoConfig", "qrvAecConfigV1", "qrvAecConfigV2", "qrvAux2Config", "qrvAuxConfig",
      "neteqConfigv2", "networkMonitorConfig", "networkMonitorTrialConfig", "nsProxyConfig",
      "onePCConfigV1", "roiConfig", "screenShareConfig", "screenShareTrialConfig",
      "statsTrialConfig", "videoPipelineConfig", "videoRenderAPIConfig", "arcRTCAudioConfig",
      "arcRTCVideoConfig", "arcRTCAlgoConfig", "arcRTCFailoverConfig", "arcRTCSdkConfig",
      "sdkConfig", "audioVolumeConfig", "linkClientConfig", "lumibeautybaseConfig",
      "velabeautyConfig", "audiogroupConfig", "arcrtcLog", "statsConfig",
      "signalTranpsortPoolConfig", "optimpreprocessConfig", "arcrtcConfig", "videoRenderConfig",
      "audioDumpConfig", "videoDumpConfig", "h264ExtConfig", "av1Config", "sdpConfig",
      "videoFecConfigV2", "bbrConfig", "repubConfig", "sdkTrialConfig"};
  // Guards the list itself: a set drops duplicates, so a name typed twice would show up as a
  // smaller size.
  ASSERT_EQ(expected.size(), 46u);
  Json::Value root = Parse(DefaultSettingsText());
  ASSERT_TRUE(root.isObject());
  std::vector<std::string> names = root.getMemberNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  int reals = 0;
  for (const std::string& name : names) {
    const Json::Value& section = root[name];
    ASSERT_TRUE(section.isObject()) << name;
    EXPECT_FALSE(section.empty()) << name;
    for (const std::string& member : section.getMemberNames()) {
      const Json::Value& v = section[member];
      EXPECT_TRUE(v.isBool() || v.isIntegral() || v.isDouble() || v.isString())
          << name << "." << member;
      // jsoncpp reports isDouble for integers too, and isIntegral for a real such as 2.0, so only
      // values with a fractional part, like 1.5, are counted.
      if (v.isDouble() && !v.isIntegral())
        ++reals;
    }
  }
  EXPECT_EQ(reals, 2);  // roiConfig's two buffing strengths
}

TEST(DefaultSettingsTest, SelectedValues) {
  Json::Value root = Parse(DefaultSettingsText());
  struct Case {
    const char* section;
    const char* member;
    Json::Value value;
  } cases[] = {
      {"connectionConfig", "flags", 49199},
      {"connectionConfig", "flags1", 4653120},
      {"connectionConfig", "v6Flags", 102},
      {"cameraVideoConfig", "highQPth", 39},
      {"roiConfig", "skinBuffing", 1.5},
      {"roiConfig", "mfg", "zephs"},
      {"roiConfig", "roiEnalbe", true},
      {"arcrtcLog", "level", "info"},
      {"arcrtcLog", "pauseAfterLeave", false},
      {"arcrtcConfig", "netDetEnable", true},
      {"arcrtcConfig", "netDetFullrange", true},
      {"arcrtcConfig", "statusSyncInterval", 2000},
      {"arcrtcConfig", "gslbConcurrencyRequestCount", 2},
      {"statsConfig", "level", 1},
      {"statsConfig", "uploadIntervalMs", 30000},
      {"bbrConfig", "enable", false},
      {"bbrConfig", "strategy", 127},
      {"bbrConfig", "encRateGain", 95},
      {"repubConfig", "camera", false},
      {"arcRTCAlgoConfig", "aRtcPath", true},
      {"sdkConfig", "arcrtc_general", true},
      {"videoRenderConfig", "use_gdi", false},
      {"signalTranpsortPoolConfig", "connectingTimeoutMs", 10000},
      {"linkClientConfig", "log_level", 1},
  };
  for (const Case& c : cases) {
    // Membership is asserted first because operator[] on this non-const root would insert a null
    // for a missing member.
    ASSERT_TRUE(root[c.section].isMember(c.member)) << c.section << "." << c.member;
    // Json::Value equality compares the stored type as well as the value, so a number written as a
    // string would not match.
    EXPECT_EQ(root[c.section][c.member], c.value) << c.section << "." << c.member;
  }
  EXPECT_EQ(root["arcRTCAlgoConfig"].size(), 1u);
  EXPECT_EQ(root["sdkConfig"].size(), 13u);
  EXPECT_EQ(root["bbrConfig"].size(), 14u);
}

TEST(DefaultSettingsTest, ProbeHostsArePairAndEscaped) {
  Json::Value root = Parse(DefaultSettingsText());
  std::string hosts = root["arcrtcConfig"]["netDetHosts"].asString();
  EXPECT_EQ(hosts, kDefaultNetDetHosts);
  // Together these checks require exactly one bar with text on both sides: not at index 0, not the
  // last character, and no second bar after it.
  size_t bar = hosts.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_GT(bar, 0u);
  EXPECT_LT(bar + 1, hosts.size());
  EXPECT_EQ(hosts.find('|', bar + 1), std::string::npos);

  // A configured pair with JSON-special characters keeps the text valid.
  Json::Value custom = Parse(BuildDefaultSettingsText("a\"b.example|c\\d.example"));
  // Parsing must give back the raw characters, a quote and a backslash, which shows that the
  // escaping and the parser's unescaping cancel out.
  EXPECT_EQ(custom["arcrtcConfig"]["netDetHosts"].asString(), "a\"b.example|c\\d.example");
  // An unescaped quote could also have added or swallowed members, so the section count is
  // compared again.
  EXPECT_EQ(custom.size(), 46u);
}

TEST(DefaultSwitchesTest, TwentyFourEntriesOnlyOneOff) {
  FeatureSwitches switches;
  FillDefaultSwitches(switches);
  EXPECT_EQ(switches.size(), 24u);
  for (const auto& [name, on] : switches)
    EXPECT_EQ(on, name != "local_preview_upgrade_20230307") << name;
  EXPECT_TRUE(switches.count("audio_oryx_vad"));
  EXPECT_TRUE(switches.count("enable_remote_auido_volume_indication"));
  EXPECT_TRUE(switches.count("multiple_portal_connectivity_detect_enable"));
}

TEST(DefaultSwitchesTest, FillReplacesAndKeepsOthers) {
  FeatureSwitches switches = {{"enable_video_dump", false}, {"my_own", false}};
  FillDefaultSwitches(switches);
  EXPECT_TRUE(switches["enable_video_dump"]);
  EXPECT_FALSE(switches["my_own"]);
  // enable_video_dump is one of the 24 defaults and is replaced in place; only my_own adds an
  // entry, giving 25.
  EXPECT_EQ(switches.size(), 25u);
}

// The first four rows cover extras that must change nothing: empty, unparsable, not an object, and
// "switches" of the wrong type. The others cover an override, an addition, and the number and text
// forms of a boolean.
TEST(DefaultSwitchesTest, ExtrasOverrideAndAdd) {
  struct Case {
    const char* extras;
    int set;
    size_t size;
    bool preview;
    bool dump;
  } cases[] = {
      {"", 0, 24, false, true},
      {"not json", 0, 24, false, true},
      {"[1,2]", 0, 24, false, true},
      {R"({"switches": 5})", 0, 24, false, true},
      {R"({"switches":{"local_preview_upgrade_20230307":true}})", 1, 24, true, true},
      {R"({"switches":{"enable_video_dump":false,"brand_new":true}})", 2, 25, false, false},
      {R"({"switches":{"enable_video_dump":0,"local_preview_upgrade_20230307":"true"}})", 2, 24,
       true, false},
  };
  for (const Case& c : cases) {
    // A fresh map for each row keeps one row's overrides out of the next.
    FeatureSwitches switches;
    FillDefaultSwitches(switches);
    EXPECT_EQ(ApplyExtrasSwitches(c.extras, switches), c.set) << c.extras;
    // The size is compared before the lookups below, since operator[] on a std::map inserts
    // missing keys and could change it.
    EXPECT_EQ(switches.size(), c.size) << c.extras;
    EXPECT_EQ(switches["local_preview_upgrade_20230307"], c.preview) << c.extras;
    EXPECT_EQ(switches["enable_video_dump"], c.dump) << c.extras;
  }
  FeatureSwitches built = BuildFeatureSwitches(R"({"switches":{"brand_new":true}})");
  EXPECT_EQ(built.size(), 25u);
  EXPECT_TRUE(built["brand_new"]);
}

}  // namespace
}  // namespace vela::rtc
