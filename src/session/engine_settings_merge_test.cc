/*
 * Checks the merge rules first on bare texts and then through whole managers. The fixture gives
 * each test its own temporary directory, and managers made on that directory share the stored
 * server text, so a second manager plays the part of a later run. Merged results are mostly
 * compared as parsed JSON, which keeps the printed layout out of the checks. The fixed settings
 * are built once per process, so the manager tests all see the same ones, with the empty default
 * paths.
 */
#include "src/session/engine_settings_merge.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

// A text that fails to parse records a failure but does not stop the test; the caller goes on with
// whatever root holds.
Json::Value ParseMerged(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

TEST(MergeSettingsJsonTest, Precedence) {
  struct Case {
    const char* base;
    const char* overlay;
    bool keep;
    const char* want;  // compared as JSON
  } cases[] = {
      {R"({"a":{"x":1,"y":2},"b":1})", R"({"a":{"x":9,"z":3},"c":4})", false,
       R"({"a":{"x":9,"y":2,"z":3},"b":1,"c":4})"},
      {R"({"a":{"x":1,"y":2},"b":1})", R"({"a":{"x":9,"z":3},"c":4})", true,
       R"({"a":{"x":1,"y":2,"z":3},"b":1,"c":4})"},
      // An object never merges into a scalar member: replaced or kept whole.
      {R"({"a":1})", R"({"a":{"x":1}})", false, R"({"a":{"x":1}})"},
      {R"({"a":1})", R"({"a":{"x":1}})", true, R"({"a":1})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", false, R"({"a":[3]})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseMerged(MergeSettingsJson(c.base, c.overlay, c.keep)), ParseMerged(c.want)) << c.base << " + " << c.overlay;

  // Texts that drop out pass the other side through unchanged.
  const std::string base = "{\"k\": 1}";
  // None of these is a non-empty object, though "[1]" and "{}" are valid JSON. Comparing the exact
  // strings shows that the surviving side is returned byte for byte, including the space after the
  // colon, and not printed anew.
  for (const char* bad : {"", "{}", "[1]", "not json", "\"text\""}) {
    EXPECT_EQ(MergeSettingsJson(base, bad, false), base) << bad;
    EXPECT_EQ(MergeSettingsJson(bad, base, true), base) << bad;
    EXPECT_EQ(MergeSettingsJson(bad, "nope", false), "{}") << bad;
  }
  // Members come out in name order.
  std::string merged = MergeSettingsJson(R"({"z":1,"b":2})", R"({"m":3})", false);
  EXPECT_LT(merged.find("\"b\""), merged.find("\"m\""));
  EXPECT_LT(merged.find("\"m\""), merged.find("\"z\""));
}

TEST(ParseRepubConfigTest, Cases) {
  EXPECT_TRUE(ParseRepubConfig(R"({"repubConfig":{"camera":true}})"));
  EXPECT_FALSE(ParseRepubConfig(R"({"repubConfig":{"camera":false}})"));
  EXPECT_FALSE(ParseRepubConfig(R"({"repubConfig":{}})"));
  EXPECT_FALSE(ParseRepubConfig(R"({"repubConfig":true})"));
  EXPECT_FALSE(ParseRepubConfig("broken"));
  EXPECT_FALSE(ParseRepubConfig(""));
}

class SettingsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/vela-settings-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<SettingsManager> Make() {
    // The null paths argument makes the manager fall back to SettingsPlatformPaths, whose two
    // paths are empty.
    return std::make_unique<SettingsManager>(std::make_unique<LocalConfigStore>(dir_), nullptr);
  }
  void Store(const std::string& text) { ASSERT_TRUE(LocalConfigStore(dir_).Save(kStoredServerSettingsKey, text)); }
  std::string dir_;
};

TEST_F(SettingsManagerTest, FixedSettingsCarryPlatformPaths) {
  Json::Value fixed = ParseMerged(Make()->GetFixedSettings());
  // Counts the top-level sections of the built-in defaults, so adding or removing a section means
  // updating this number.
  EXPECT_EQ(fixed.size(), 46u);
  const Json::Value& algo = fixed["arcRTCAlgoConfig"];
  EXPECT_TRUE(algo["aRtcPath"].asBool());
  // Presence is checked first because asString on a missing member also gives an empty string, so
  // the value checks alone would pass without the paths.
  ASSERT_TRUE(algo.isMember("aRtcLp"));
  ASSERT_TRUE(algo.isMember("aRtcMp"));
  EXPECT_EQ(algo["aRtcLp"].asString(), "");
  EXPECT_EQ(algo["aRtcMp"].asString(), "");
}

TEST_F(SettingsManagerTest, PreJoinWithoutExtrasIsFixedPlusDefaultSimulcast) {
  auto manager = Make();
  Json::Value got = ParseMerged(manager->MergePreJoinSettings(nullptr, nullptr));
  Json::Value want = ParseMerged(manager->GetFixedSettings());
  Json::Value simulcast = ParseMerged(SettingsManager::BuildSimulcastSettings(nullptr, false));
  // Assigning both sections whole equals the keep_base merge only as long as the fixed settings
  // hold no different members in them.
  want["publishConfig"] = simulcast["publishConfig"];
  want["simulcastConfig"] = simulcast["simulcastConfig"];
  EXPECT_EQ(got, want);
  // This is what the default encoder, 640 x 480 at 20 fps with automatic bitrate, works out to;
  // the republish test gets 2041.
  EXPECT_EQ(got["publishConfig"]["camera"]["maxBitrate"].asInt(), 653);
  EXPECT_EQ(ParseMerged(manager->GetPreJoinSettings()), got);
}

// Level 2 comes from the application and 3 from the store: both present gives 3, and a stored text
// that does not parse is ignored and leaves 2.
TEST_F(SettingsManagerTest, PreJoinPrecedence) {
  struct Case {
    const char* stored;
    const char* extras;
    int level;
  } cases[] = {
      {"", R"({"statsConfig":{"level":2}})", 2},
      {R"({"statsConfig":{"level":3}})", R"({"statsConfig":{"level":2}})", 3},
      {R"({"statsConfig":{"level":3}})", nullptr, 3},
      {"stored text that is not json", R"({"statsConfig":{"level":2}})", 2},
  };
  for (const Case& c : cases) {
    // The directory outlives the loop, so the file of the previous case has to go. Each case also
    // needs a new manager, because a manager keeps the stored text it has loaded.
    std::filesystem::remove(dir_ + "/rtc_config.json");
    if (*c.stored)
      Store(c.stored);
    Json::Value got = ParseMerged(Make()->MergePreJoinSettings(c.extras, nullptr));
    EXPECT_EQ(got["statsConfig"]["level"].asInt(), c.level) << c.stored;
    // The other members keep their defaults.
    EXPECT_EQ(got["statsConfig"]["statsIntervalMs"].asInt(), 4000);
    EXPECT_EQ(got["statsConfig"]["uploadIntervalMs"].asInt(), 30000);
  }
}

TEST_F(SettingsManagerTest, RepublishRaisesTheSimulcastResolution) {
  // Only the application text turns republishing on; the encoder stays at its 640 x 480 default,
  // so the 1920 x 1080 below comes from the republish arguments.
  Json::Value got = ParseMerged(Make()->MergePreJoinSettings(R"({"repubConfig":{"camera":true}})", nullptr));
  const Json::Value& res = got["publishConfig"]["camera"]["parameters"][0]["resolution"];
  EXPECT_EQ(res["width"].asInt(), 1920);
  EXPECT_EQ(res["height"].asInt(), 1080);
  EXPECT_EQ(got["publishConfig"]["camera"]["maxBitrate"].asInt(), 2041);
  EXPECT_EQ(got["simulcastConfig"]["camera"].size(), 5u);
}

TEST_F(SettingsManagerTest, ServerMergePrecedenceAndStore) {
  auto manager = Make();
  // Runs first because MergeServerSettings takes no application text and uses the one recorded
  // here. Nothing is stored yet, so the stored member stays empty, which the last checks rely on.
  manager->MergePreJoinSettings(R"({"statsConfig":{"level":2},"appOnly":{"x":1}})", nullptr);
  const std::string server =
      R"({"statsConfig":{"level":3},"publishConfig":{"camera":{"maxBitrate":1234}},"token":"SERVER-TOKEN"})";
  SettingsEncoderConfig encoder{1280, 720, 30, 0};
  Json::Value got = ParseMerged(manager->MergeServerSettings(server, &encoder));
  EXPECT_EQ(got["statsConfig"]["level"].asInt(), 3);
  EXPECT_EQ(got["statsConfig"]["statsIntervalMs"].asInt(), 4000);  // from the fixed settings
  EXPECT_EQ(got["appOnly"]["x"].asInt(), 1);                       // from the application
  // The server's publishConfig stays; only its missing members are filled.
  EXPECT_EQ(got["publishConfig"]["camera"]["maxBitrate"].asInt(), 1234);
  EXPECT_EQ(got["publishConfig"]["camera"]["format"]["codec"].asString(), "h264");
  EXPECT_EQ(got["simulcastConfig"]["camera"][0]["width"].asInt(), 1280);
  EXPECT_EQ(manager->GetServerSettings(), server);

  // Saved for the next run, without its secrets; this manager's stored text
  // stays the one it loaded first (none).
  std::string stored = LocalConfigStore(dir_).Load(kStoredServerSettingsKey);
  EXPECT_EQ(ParseMerged(stored)["statsConfig"]["level"].asInt(), 3);
  EXPECT_EQ(stored.find("SERVER-TOKEN"), std::string::npos);
  EXPECT_EQ(manager->GetStoredServerSettings(), "");
  EXPECT_EQ(ParseMerged(manager->MergePreJoinSettings(R"({"statsConfig":{"level":2}})", nullptr))["statsConfig"]["level"]
                .asInt(),
            3);  // loaded now, since the manager held nothing yet
  // The next run lays it.
  EXPECT_EQ(ParseMerged(Make()->MergePreJoinSettings(nullptr, nullptr))["statsConfig"]["level"].asInt(), 3);
}

// A server naming the folders code is loaded from would choose what runs:
// both merges keep the fixed "arcRTCAlgoConfig" and the server's other
// sections, with one line.
TEST_F(SettingsManagerTest, ServerTextNeverSetsAlgoFolders) {
  const std::string server =
      R"({"arcRTCAlgoConfig":{"aRtcPath":true,"aRtcLp":"/srv/evil","aRtcMp":"/srv/models"},"statsConfig":{"level":3}})";
  const std::string only_algo = R"({"arcRTCAlgoConfig":{"aRtcLp":"/srv/evil"}})";
  // An expected level of 3 means the server's other sections survived the drop; with only_algo
  // nothing is left of its text and the application's 2 stands.
  struct Case {
    const char* name;
    bool stored;  // the text was stored by an earlier run (pre-join), else given now (server merge)
    std::string text;
    int level;
  } cases[] = {
      {"server merge", false, server, 3},
      {"server merge, nothing else", false, only_algo, 2},
      {"stored, pre-join", true, server, 3},
      {"stored, pre-join, nothing else", true, only_algo, 2},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ + "/rtc_config.json");
    if (c.stored)
      Store(c.text);
    // Declared before the scope object that points to it, so it is destroyed after that object.
    vela::base::CapturingLogSink sink;
    vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
    auto manager = Make();
    std::string merged = manager->MergePreJoinSettings(R"({"statsConfig":{"level":2}})", nullptr);
    if (!c.stored)
      merged = manager->MergeServerSettings(c.text, nullptr);
    Json::Value got = ParseMerged(merged);
    EXPECT_EQ(got["arcRTCAlgoConfig"], ParseMerged(manager->GetFixedSettings())["arcRTCAlgoConfig"]) << c.name;
    EXPECT_EQ(merged.find("/srv/"), std::string::npos) << c.name;
    EXPECT_EQ(got["statsConfig"]["level"].asInt(), c.level) << c.name;
    // One line per case: a server-merge case finds nothing stored during its pre-join merge, and a
    // stored case does not run the server merge, so the section is met once.
    EXPECT_EQ(sink.LinesContaining("names arcRTCAlgoConfig: dropped").size(), 1u) << c.name;
  }
  // The application's own text still sets them.
  Json::Value app = ParseMerged(Make()->MergePreJoinSettings(R"({"arcRTCAlgoConfig":{"aRtcLp":"/opt/app/lib"}})", nullptr));
  EXPECT_EQ(app["arcRTCAlgoConfig"]["aRtcLp"].asString(), "/opt/app/lib");
}

TEST_F(SettingsManagerTest, EmptyServerTextIsNotSavedAndOverridesNothing) {
  auto manager = Make();
  const std::string app = R"({"statsConfig":{"level":2}})";
  manager->MergePreJoinSettings(app.c_str(), nullptr);
  Json::Value got = ParseMerged(manager->MergeServerSettings("", nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rtc_config.json"));
  // Rebuilds the expected value with the same steps: the empty server text drops out, so the
  // application's text is the base, then the simulcast and fixed settings fill the gaps.
  Json::Value want = ParseMerged(MergeSettingsJson(
      MergeSettingsJson(app, SettingsManager::BuildSimulcastSettings(nullptr, false), true),
      manager->GetFixedSettings(), true));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got["statsConfig"]["level"].asInt(), 2);
}

TEST_F(SettingsManagerTest, LogsMaskSecrets) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  auto manager = Make();
  manager->MergePreJoinSettings(
      R"({"iceServers":[{"urls":["turn:127.0.0.1"],"username":"U-NAME","credential":"C-PASS"}],"proxyConfig":{"password":"P-PASS"}})",
      nullptr);
  manager->MergeServerSettings(R"({"mvxToken":"M-TOKEN","linkConfig":{"privateKey":"PK-TEXT"}})", nullptr);
  // Without these two checks the secrets could be absent merely because the lines were never
  // logged.
  ASSERT_TRUE(sink.Contains("pre join app cfg: "));
  ASSERT_TRUE(sink.Contains("after merge fixed cfg: "));
  for (const char* secret : {"U-NAME", "C-PASS", "P-PASS", "M-TOKEN", "PK-TEXT"})
    EXPECT_FALSE(sink.Contains(secret)) << secret;
  EXPECT_TRUE(sink.Contains("******"));
}

}  // namespace
}  // namespace vela::rtc
