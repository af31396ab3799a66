/*
 * Checks the video settings by writing them through the implementation and reading the section
 * back from the configuration. A table covers the named settings with their types and the warning;
 * a second test covers whole texts and the fallback to the process-wide configuration.
 */
#include "sdk/base/audio_engine/video_processing_config_impl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "media_engine/api/mvx_config_test_util.h"

namespace zuv::base {
namespace {

using vela::media::ClientVideoConfig;
using vela::media::MvxConfig;
using vela::media::testing::LogCapture;

struct SettingCase {
  const char* name;
  std::string key;
  // Each row fills either flag or text, and the filled one selects the overload that is called.
  std::optional<bool> flag;        // the bool overload
  std::optional<std::string> text; // the text overload
  bool recognised;
  ClientVideoConfig expected;      // the section afterwards, from the default
};

TEST(VideoProcessingConfigTest, SettingTable) {
  const SettingCase cases[] = {
      {"vbEnable on", "vbEnable", true, std::nullopt, true, {true, ""}},
      {"vbEnable off", "vbEnable", false, std::nullopt, true, {false, ""}},
      {"libPath text", "libPath", std::nullopt, "/opt/vb/libvb.so", true, {false, "/opt/vb/libvb.so"}},
      {"libPath with a flag", "libPath", true, std::nullopt, false, {false, ""}},
      {"vbEnable with a text", "vbEnable", std::nullopt, "true", false, {false, ""}},
      {"case matters", "VbEnable", true, std::nullopt, false, {false, ""}},
      {"unknown text key", "modelPath", std::nullopt, "/m", false, {false, ""}},
  };
  for (const SettingCase& c : cases) {
    // A fresh configuration per row, so the expected section always starts from the defaults.
    auto config = std::make_shared<MvxConfig>();
    VideoProcessingConfigImpl vpc(config, nullptr);
    LogCapture log;
    if (c.flag) vpc.SetSetting(c.key, *c.flag);
    if (c.text) vpc.SetSetting(c.key, *c.text);
    EXPECT_EQ(config->GetClientVideoConfig(), c.expected) << c.name;
    // The warning has to appear for unrecognised rows and be absent for the others, so both
    // directions are checked.
    EXPECT_EQ(log.Contains("VideoProcessingConfigImpl:: NOT RECOGNIZE SETTING: key, " + c.key + ". value, "),
              !c.recognised)
        << c.name;
  }
}

TEST(VideoProcessingConfigTest, WholeTextAndTheProcessWideFallback) {
  auto config = std::make_shared<MvxConfig>();
  VideoProcessingConfigImpl vpc(config, nullptr);
  EXPECT_EQ(vpc.SetConfig(R"({"vbEnable":true,"libPath":"/l.so"})"), 0);
  const ClientVideoConfig set{true, "/l.so"};
  EXPECT_EQ(config->GetClientVideoConfig(), set);
  EXPECT_EQ(vpc.SetConfig(""), 0);
  EXPECT_EQ(vpc.SetConfig("{not json"), 0);
  EXPECT_EQ(config->GetClientVideoConfig(), set) << "an empty or broken text changes nothing";
  vpc.SetSetting("libPath", "/other.so");  // a text literal takes the text overload
  EXPECT_EQ(config->GetClientVideoConfig().libPath, "/other.so");

  // Without a configuration of its own it writes the process-wide one.
  auto process_wide = vela::media::GetMvxConfig();
  const ClientVideoConfig saved = process_wide->GetClientVideoConfig();
  VideoProcessingConfigImpl global(nullptr, nullptr);
  // Writes the opposite of the current flag, so the change shows whatever the process-wide value
  // was; the saved value is put back afterwards for other tests in the process.
  global.SetSetting("vbEnable", !saved.vbEnable);
  EXPECT_EQ(process_wide->GetClientVideoConfig().vbEnable, !saved.vbEnable);
  global.SetSetting("vbEnable", saved.vbEnable);
  EXPECT_EQ(config->GetClientVideoConfig(), (ClientVideoConfig{true, "/other.so"}))
      << "the own configuration is left alone";
}

}  // namespace
}  // namespace zuv::base
