// The configuration object: process instance, reset, switches, the update
// paths and their concurrency.
#include "media_engine/api/mvx_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config_internal.h"
#include "media_engine/api/mvx_config_keys.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "rtc_base/third_party/base64/base64.h"

namespace vela::media {
namespace {

using testing::LogCapture;

std::string Token(const std::string& json) { return rtc::Base64::Encode(json); }

// ---------------------------------------------------------------------------
// Process instance and lifetime

TEST(MvxConfigInstance, ConcurrentFirstUseCreatesOneInstance) {
  LogCapture log;
  std::shared_ptr<MvxConfig> seen[8];
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = GetMvxConfig(); });
  for (auto& t : threads) t.join();
  for (const auto& config : seen) EXPECT_EQ(config, seen[0]);
  EXPECT_LE(log.Count("create static mvx_config:"), 1u);
}

TEST(MvxConfigInstance, SetStaticReplacesAndOldHoldersKeepTheirs) {
  auto old_config = GetMvxConfig();
  auto fresh = CreateNewMvxConfig();
  EXPECT_NE(fresh, old_config);
  {
    LogCapture log;
    EXPECT_EQ(SetStaticMvxConfig(fresh), fresh);
    EXPECT_TRUE(log.Contains("set static mvx_config:"));
  }
  EXPECT_EQ(GetMvxConfig(), fresh);
  old_config->UpdateGrayConfig("still_usable", true);
  EXPECT_TRUE(old_config->GetSwitchValue("still_usable", false));
  {
    LogCapture log;
    EXPECT_EQ(SetStaticMvxConfig(fresh), fresh);
    EXPECT_EQ(SetStaticMvxConfig(nullptr), fresh);
    EXPECT_FALSE(log.Contains("set static mvx_config:"));
  }
  SetStaticMvxConfig(old_config);
}

TEST(MvxConfigInstance, ResolvingFormsFallBackToTheProcessInstance) {
  LogCapture log(rtc::LS_ERROR);
  MvxConfig* resolved = GetMvxConfig(static_cast<MvxConfig*>(nullptr));
  EXPECT_EQ(resolved, GetMvxConfig().get());
  EXPECT_TRUE(log.Contains("get mvx_config with nullptr"));
  EXPECT_EQ(GetMvxConfig(std::shared_ptr<MvxConfig>()), GetMvxConfig());
  EXPECT_TRUE(log.Contains("get mvx_config with null_shared_ptr"));
  MvxConfig own;
  EXPECT_EQ(GetMvxConfig(&own), &own);
}

TEST(MvxConfigInstance, ResetKeepsTheListedSections) {
  MvxConfig config;
  EXPECT_EQ(config.GetDevicePerformanceConfig().beauty_performance.performance_level, 3u);
  EXPECT_EQ(config.GetDevicePerformanceConfig().virtual_background_performance.performance_level,
            3u);
  config.UpdateConfig(R"({"linkClientConfig":{"enable":true},"bweConfig":{"startBitrate":900},
                         "rtmpConfig":{"key_frame_interval":5}})");
  config.UpdateGrayConfig("enable_video_dump", true);
  config.GetSimulcastConfigHelper()->SetTrackSsrcs(false, "track", {1, 2});
  config.GetRuntimeFallbackConfig()->b_frame_off.store(true);
  config.Reset();
  EXPECT_EQ(config.GetBweConfig(), BweConfig{});
  EXPECT_TRUE(config.GetLinkClientConfig().enable);
  EXPECT_EQ(config.Snapshot(&MvxConfig::rtmp_config_).key_frame_interval, 5);
  EXPECT_FALSE(config.GetSwitchValue("enable_video_dump", false));
  EXPECT_FALSE(config.GetRuntimeFallbackConfig()->b_frame_off.load());
  EXPECT_EQ(config.GetDevicePerformanceConfig().beauty_performance.performance_level, 0u);
  // The helper and its SSRC maps survive: with active layers the track is found.
  config.WithLock([](MvxConfig& c) {
    SimulcastConfigHelper::GenerateLayers(c.simulcast_config_, 2, 640, 360, 30, 1, 0, 0, 0);
  });
  EXPECT_FALSE(config.GetSimulcastConfigHelper()->SimulcastStream2String(false, "track").empty());
}

// ---------------------------------------------------------------------------
// Switches

TEST(MvxConfigSwitches, LookupUpdateAndClear) {
  MvxConfig config;
  EXPECT_TRUE(config.GetSwitchValue("signal_support_transaction", true));
  EXPECT_FALSE(config.GetSwitchValue("enable_video_dump", false));
  config.UpdateGrayConfig("enable_video_dump", true);
  EXPECT_TRUE(config.GetSwitchValue("enable_video_dump", false));
  config.UpdateGrayConfig("enable_video_dump", false);
  EXPECT_FALSE(config.GetSwitchValue("enable_video_dump", true));
  config.UpdateGrayConfig("Enable_Video_Dump", true);
  EXPECT_FALSE(config.GetSwitchValue("enable_video_dump", false));
  LogCapture log;
  config.UpdateGrayConfig(std::map<std::string, bool>{{"b_second", false}, {"a_first", true}});
  const auto lines = log.Lines();
  ASSERT_EQ(log.Count("Update Gray Config. Key = "), 2u);
  std::vector<std::string> gray;
  for (const auto& line : lines) {
    if (line.find("Update Gray Config") != std::string::npos) gray.push_back(line);
  }
  EXPECT_NE(gray[0].find("Key = a_first Value = 1"), std::string::npos);
  EXPECT_NE(gray[1].find("Key = b_second Value = 0"), std::string::npos);
  config.Reset();
  EXPECT_TRUE(config.GetSwitchValue("a_first", false) == false);
}

TEST(MvxConfigSwitches, ConcurrentLookupsDuringUpdates) {
  MvxConfig config;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      config.UpdateGrayConfig("sw_" + std::to_string(i % 64), true);
      if (i % 97 == 0) config.Reset();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Stored switches are only ever true; the default never leaks in as false.
        if (!config.GetSwitchValue("sw_7", true)) ++wrong;
        if (config.GetSwitchValue("never_set", false)) ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Key tables

TEST(MvxConfigKeys, TableAndUpdateOrders) {
  EXPECT_EQ(kMvxConfigSectionKeys.size(), 152u);
  std::set<std::string> table;
  for (const auto* key : kMvxConfigSectionKeys) table.insert(*key);
  EXPECT_EQ(table.size(), 152u);
  EXPECT_EQ(*kMvxConfigSectionKeys.front(), "audioPreloadConfig");
  EXPECT_EQ(*kMvxConfigSectionKeys.back(), "repubConfig");
  EXPECT_TRUE(table.count("AudioPreGainConfig") && table.count("ScreenSrConfig") &&
              table.count("signalTranpsortPoolConfig"));

  const auto order = MvxConfigServerUpdateKeys();
  ASSERT_EQ(order.size(), 134u);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 134u);
  for (const auto& key : order) EXPECT_TRUE(table.count(key)) << key;
  // Anchors of the fixed order (1-based positions).
  const std::pair<size_t, const char*> anchors[] = {
      {1, "networkMonitorConfig"}, {12, "h264Config"},     {23, "videoFecConfigV2"},
      {44, "socketConfig"},        {71, "p2pCalleeConfig"}, {79, "publishConfig"},
      {97, "simulcastConfig"},     {101, "publishHotFixConfig"}, {103, "arcRTCOverallAudioConfig"},
      {117, "devicePerformanceConfig"}, {131, "connectionSwitchConfig"}, {134, "repubConfig"}};
  for (const auto& [position, key] : anchors) EXPECT_EQ(order[position - 1], key);
  // Keys the server update ignores.
  for (const char* key : {"nsProxyConfig", "publishConfigV2", "androidHwDeviceConfig",
                          "logFileConfig", "ultrasonicConfig", "qrvGConfigV2"}) {
    EXPECT_EQ(std::count(order.begin(), order.end(), key), 0) << key;
  }
  const auto preload = MvxConfigPreloadKeys();
  ASSERT_EQ(preload.size(), 23u);
  EXPECT_EQ(preload.front(), "audioPreloadConfig");
  EXPECT_EQ(preload[19], "devicePerformanceConfig");
  EXPECT_EQ(preload.back(), "videoEnhancementConfig");
}

// ---------------------------------------------------------------------------
// Server update

TEST(MvxConfigUpdate, EmptyAndUnparsableTexts) {
  MvxConfig config;
  config.UpdateConfig(R"({"aecConfig":{"aecType":"elevloc"}})");
  config.WithLock([](MvxConfig& c) { c.device_performance_config_.video_render_performance = {}; });
  config.UpdateConfig("");
  EXPECT_EQ(config.GetAecConfig().type, 0);
  EXPECT_EQ(config.GetDevicePerformanceConfig().video_render_performance.performance_level, 3u);
  LogCapture log(rtc::LS_WARNING);
  config.UpdateConfig(R"({"aecConfig":{"aecType":"aec3"})");  // missing brace
  EXPECT_TRUE(log.Contains("Cannot parse mvx config."));
  EXPECT_EQ(config.GetAecConfig().type, 0);
  config.UpdateConfig("{");
  EXPECT_EQ(config.GetAecConfig().type, 0);
}

TEST(MvxConfigUpdate, EmptyObjectResetsTheSectionsResetWhenAbsent) {
  MvxConfig config;
  config.UpdateConfig(R"({
    "av1Config":{"decode":true}, "statsOptConfig":{"optStatsLock":false},
    "dummyCodecConfig":{"enable":true}, "repubConfig":{"camera":true},
    "sdkTrialConfig":{"pidTimeoutS":1}, "signalTrialConfig":{"pingDuration":1},
    "signalBigConferenceOptimizeConfig":{"optimizeSignalForBigConference":false},
    "aecConfig":{"aecType":"velatalk"}, "sdkConfig":{"enableTaskTrace":false},
    "p2pCalleeConfig":{"peers":[{"uid":"u"}]}, "screenUpdateConfig":{"enableV2":true},
    "onePCConfigV1":{"enable":true}, "turnSelectConfig":{"url":"x"}})");
  ASSERT_TRUE(config.GetAv1Config().enable_decode);
  for (const char* text : {"{}", "[1,2]", "7"}) {
    SCOPED_TRACE(text);
    config.UpdateConfig(text);
    EXPECT_EQ(config.GetAv1Config(), Av1Config{});
    EXPECT_TRUE(config.Snapshot(&MvxConfig::stats_opt_config_).opt_stats_lock);
    EXPECT_EQ(config.GetDummyCodecConfig(), DummyCodecConfig{});
    EXPECT_EQ(config.GetRepubConfig(), RepubConfig{});
    EXPECT_EQ(config.Snapshot(&MvxConfig::kSdkTrialConfig), SdkTrialConfig{});
    EXPECT_EQ(config.Snapshot(&MvxConfig::kSignalTrialConfig), SignalTrialConfig{});
    EXPECT_TRUE(config.Snapshot(&MvxConfig::kSignalBigConferenceOptimizeConfig)
                    .optimize_signal_for_big_conference);
    EXPECT_TRUE(config.GetP2pCalleeConfig().peers.empty());
    EXPECT_FALSE(config.GetScreenUpdateConfig());
    EXPECT_EQ(config.GetOnePcConfig(), OnePCConfigV1{});
    EXPECT_EQ(config.GetTurnSelectConfig(), TurnSelectConfig{});
    // Plain sections stay.
    EXPECT_EQ(config.GetAecConfig().type, 1);
    EXPECT_FALSE(config.Snapshot(&MvxConfig::kSdkConfig).enable_task_trace);
    // Missing device performance takes the default-setting path.
    EXPECT_EQ(config.GetDevicePerformanceConfig().codec_performance.performance_level, 0u);
    EXPECT_EQ(config.GetDevicePerformanceConfig().beauty_performance.performance_level, 3u);
  }
}

TEST(MvxConfigUpdate, SectionResetBeforeReading) {
  MvxConfig config;
  for (const char* sdk : {R"({})", "5"}) {
    config.UpdateConfig(R"({"sdkConfig":{"enableTaskTrace":false,"releaseSdkThreadDelayMs":1}})");
    ASSERT_FALSE(config.Snapshot(&MvxConfig::kSdkConfig).enable_task_trace);
    config.UpdateConfig(std::string(R"({"sdkConfig":)") + sdk + "}");
    EXPECT_EQ(config.Snapshot(&MvxConfig::kSdkConfig), SdkConfig{}) << sdk;
  }
}

TEST(MvxConfigUpdate, CameraBitrateLevelsByFirstEntry) {
  const struct {
    int width, height, profile;
  } cases[] = {{640, 360, 4}, {1280, 720, 8}, {1920, 1080, 16}, {320, 240, 2}, {160, 120, 1}};
  for (const auto& c : cases) {
    MvxConfig config;
    config.UpdateConfig(R"({"cameraVideoConfig":{},"publishConfig":{"camera":{"maxBitrate":1500,
        "parameters":[{"framerate":24,"resolution":{"width":)" +
                        std::to_string(c.width) + R"(,"height":)" + std::to_string(c.height) +
                        "}}]}}}");
    const auto camera = config.GetCameraVideoConfig();
    EXPECT_EQ(camera.history_bitrates, (std::map<uint8_t, int32_t>{{c.profile, 1500}})) << c.width;
    EXPECT_EQ(camera.max_publish_framerate, 24);
  }
  MvxConfig config;
  config.UpdateConfig(R"({"cameraVideoConfig":{"maxQP":40}})");
  EXPECT_TRUE(config.GetCameraVideoConfig().history_bitrates.empty());
  EXPECT_EQ(config.GetCameraVideoConfig().max_publish_framerate, 0);
}

TEST(MvxConfigUpdate, Av1BitrateRatios) {
  const struct {
    int max_bitrate, max_av1, screen_bitrate, screen_av1;
    float camera_ratio, screen_ratio;
  } cases[] = {{1000, 700, 2000, 500, 0.7f, 0.25f},
               {1000, 0, 2000, 1000, 0.7f, 0.5f},
               {-1, 700, 0, 100, 0.7f, 0.7f}};
  for (const auto& c : cases) {
    MvxConfig config;
    config.UpdateConfig(R"({"av1Config":{"camera":true},"publishConfig":{"camera":{"maxBitrate":)" +
                        std::to_string(c.max_bitrate) + R"(,"maxBitrateAV1":)" +
                        std::to_string(c.max_av1) + R"(},"screencast":{"maxBitrate":)" +
                        std::to_string(c.screen_bitrate) + R"(,"maxBitrateAV1":)" +
                        std::to_string(c.screen_av1) + "}}}");
    EXPECT_EQ(config.GetAv1Config().camera_bitrate_ratio, c.camera_ratio);
    EXPECT_EQ(config.GetAv1Config().screen_bitrate_ratio, c.screen_ratio);
  }
  // Without AV1 in use the ratios are not derived.
  MvxConfig config;
  config.UpdateConfig(R"({"publishConfig":{"camera":{"maxBitrate":1000,"maxBitrateAV1":300}}})");
  EXPECT_EQ(config.GetAv1Config().camera_bitrate_ratio, 0.7f);
}

TEST(MvxConfigUpdate, UpdateLogMasksCredentials) {
  MvxConfig config;
  LogCapture log;
  config.UpdateConfig(
      R"({"userIceConfig":{"uis":{"username":"alice","password":"hunter2"}},
          "turnSelectConfig":{"privateKey":"pk-secret","url":"https://t"}})");
  const auto lines = log.Lines();
  bool found = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("alice"), std::string::npos);
    EXPECT_EQ(line.find("pk-secret"), std::string::npos);
    found |= line.find("UpdateConfig: ") != std::string::npos &&
             line.find("\"password\":\"******\"") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(config.GetUserIceConfig().password, "hunter2");
  EXPECT_EQ(config.GetTurnSelectConfig().privateKey, "pk-secret");
}

TEST(MvxConfigUpdate, LibraryPathNeverComesFromTheServer) {
  MvxConfig config;
  config.UpdateClientVideoConfig(R"({"vbEnable":true,"libPath":"/opt/app/libvb.so"})");
  config.UpdateConfig(R"({"clientVideoConfig":{"vbEnable":false,"libPath":"/tmp/evil.so"}})");
  const auto video = config.Snapshot(&MvxConfig::client_video_config_);
  EXPECT_FALSE(video.vbEnable);
  EXPECT_EQ(video.libPath, "/opt/app/libvb.so");
  config.UpdatePreloadConfig(R"({"clientVideoConfig":{"libPath":"/tmp/evil.so"}})");
  EXPECT_EQ(config.Snapshot(&MvxConfig::client_video_config_).libPath, "/opt/app/libvb.so");
}

TEST(MvxConfigUpdate, DummyCodecFilesNeverComeFromTheServer) {
  MvxConfig config;
  config.UpdateDummyCodecConfig(
      R"({"dummyCodecConfig":{"enable":true,"codecs":[{"type":"h264","files":[{"id":"sd","path":"/app/sd.h264"}]}]}})");
  const DummyCodecConfig from_extras = config.GetDummyCodecConfig();
  ASSERT_TRUE(from_extras.enable);
  LogCapture log(rtc::LS_WARNING);
  // A scheduling or join answer naming other files, or none at all, changes nothing.
  config.UpdateConfig(
      R"({"dummyCodecConfig":{"enable":true,"codecs":[{"type":"h264","files":[{"id":"sd","path":"/etc/shadow"}]}]}})");
  EXPECT_TRUE(log.Contains("dummyCodecConfig dropped: only the engine's creation extras set it"));
  EXPECT_EQ(config.GetDummyCodecConfig(), from_extras);
  config.UpdateConfig("{}");
  EXPECT_EQ(config.GetDummyCodecConfig(), from_extras);
  config.UpdatePreloadConfig(R"({"dummyCodecConfig":{"enable":false}})");
  EXPECT_EQ(config.GetDummyCodecConfig(), from_extras);
  // Extras without the member leave it too.
  config.UpdateDummyCodecConfig(R"({"other":1})");
  EXPECT_EQ(config.GetDummyCodecConfig(), from_extras);
}

TEST(MvxConfigUpdate, KeysMatchExactly) {
  MvxConfig config;
  config.UpdateConfig(R"({"audioPreGainConfig":{"preGain":true},"screenSrConfig":{"degrade":true},
                          "androidHwDeviceConfig":{"is_rooms":true}})");
  EXPECT_FALSE(config.GetAudioPreGainConfig().pre_gain);
  EXPECT_FALSE(config.GetScreenSrConfig().degrade);
  EXPECT_FALSE(config.Snapshot(&MvxConfig::android_rooms_config_).is_rooms);
  config.UpdateConfig(R"({"AudioPreGainConfig":{"preGain":true}})");
  EXPECT_TRUE(config.GetAudioPreGainConfig().pre_gain);
}

// ---------------------------------------------------------------------------
// Mutable publish update

TEST(MvxConfigPublish, MutableUpdate) {
  MvxConfig config;
  config.UpdateConfig(R"({"publishConfig":{"screencast":{"maxBitrate":900}}})");
  LogCapture log(rtc::LS_WARNING);
  config.UpdateMutablePublishConfig("");
  config.UpdateMutablePublishConfig("{");
  EXPECT_TRUE(log.Contains("UpdateMutablePublishConfig Cannot parse input"));
  config.UpdateMutablePublishConfig(R"({"other":{}})");
  EXPECT_TRUE(log.Contains("found no valid config in publishConfig"));

  config.UpdateMutablePublishConfig(R"({"publishConfigV2":{"camera":{"maxBitrate":1200}}})");
  EXPECT_EQ(config.GetPublishConfig().camera.max_bitrate_kpbs, 1200);
  config.UpdateMutablePublishConfig(R"({"publishConfig":{"camera":{"maxBitrate":1500,
      "parameters":[{"framerate":30,"resolution":{"width":1280,"height":720}}]}},
      "publishConfigV2":{"camera":{"maxBitrate":1}}})");
  const auto publish = config.GetPublishConfig();
  EXPECT_EQ(publish.camera.max_bitrate_kpbs, 1500);
  EXPECT_EQ(publish.screencast.max_bitrate_kpbs, 900);
  EXPECT_EQ(config.GetCameraVideoConfig().history_bitrates.at(8), 1500);
  EXPECT_GE(config.GetCameraVideoConfig().max_publish_framerate, 30);
}

TEST(MvxConfigPublish, MutableUpdateRegeneratesOrVerifiesSimulcast) {
  for (int layers : {3, 1}) {
    MvxConfig config;
    config.UpdateConfig(R"({"generalSimConfig":{"simLayerNum":)" + std::to_string(layers) +
                        R"(,"lowestVersion":10},"simulcastConfig":{"lowestVersion":10,"camera":[
        {"width":320,"height":180,"maxFramerate":30,"enable":true},
        {"width":640,"height":360,"maxFramerate":30,"enable":true}]},
        "publishConfig":{"camera":{"parameters":[{"framerate":30,"resolution":{"width":640,"height":360}}]}}})");
    ASSERT_EQ(config.GetSimulcastConfig().camera_active_layers.size(), 2u);
    config.UpdateMutablePublishConfig(R"({"publishConfig":{"camera":{"maxBitrate":1000,
        "parameters":[{"framerate":30,"resolution":{"width":1280,"height":720}}]}}})");
    const auto simulcast = config.GetSimulcastConfig();
    if (layers == 3) {
      ASSERT_EQ(simulcast.camera_active_layers.size(), 3u);  // regenerated from 1280x720
      EXPECT_EQ(simulcast.camera_active_layers.back().width, 1280);
    } else {
      EXPECT_TRUE(simulcast.camera_active_layers.empty());  // verification closed it
    }
  }
}

TEST(MvxConfigPublish, ReadersSeeOldOrNewSpecsNeverAMix) {
  MvxConfig config;
  const std::string a = R"({"publishConfig":{"camera":{"maxBitrate":100,"minBitrate":10,
      "parameters":[{"framerate":10,"resolution":{"width":100,"height":100}}]}}})";
  const std::string b = R"({"publishConfig":{"camera":{"maxBitrate":200,"minBitrate":20,
      "parameters":[{"framerate":20,"resolution":{"width":200,"height":200}},{"framerate":21}]}}})";
  config.UpdateMutablePublishConfig(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) config.UpdateMutablePublishConfig(i % 2 ? a : b);
  });
  std::thread server([&] {
    for (int i = 0; !stop.load(); ++i) config.UpdateConfig(i % 2 ? b : a);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto camera = config.GetPublishConfig().camera;
    const bool is_a = camera.max_bitrate_kpbs == 100 && camera.min_bitrate_kpbs == 10 &&
                      camera.parameters.size() == 1 && camera.parameters[0].framerate == 10;
    const bool is_b = camera.max_bitrate_kpbs == 200 && camera.min_bitrate_kpbs == 20 &&
                      camera.parameters.size() == 2 && camera.parameters[0].framerate == 20;
    if (!is_a && !is_b) ++torn;
    const auto simulcast = config.GetSimulcastConfig();  // copies under the same lock
    (void)simulcast;
  }
  stop = true;
  writer.join();
  server.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---------------------------------------------------------------------------
// Concurrent server updates and process-instance access

TEST(MvxConfigConcurrency, GettersDuringServerUpdates) {
  auto config = CreateNewMvxConfig();
  const std::string texts[] = {
      R"({"bweConfig":{"startBitrate":100,"maxJitterDelay":200},"userIceConfig":{"uis":{"iceServerList":["a","b"]}}})",
      R"({"bweConfig":{"startBitrate":300,"maxJitterDelay":400},"userIceConfig":{"uis":{"iceServerList":["c"]}}})"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) config->UpdateConfig(texts[i % 2]);
  });
  std::thread installer([&] {
    for (int i = 0; !stop.load(); ++i) {
      auto fresh = CreateNewMvxConfig();
      SetStaticMvxConfig(i % 2 ? fresh : config);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto bwe = config->GetBweConfig();
    if (!(bwe.start_bitrate_kbps == 600 && bwe.max_jitter_delay == 1000) &&
        !(bwe.start_bitrate_kbps == 100 && bwe.max_jitter_delay == 200) &&
        !(bwe.start_bitrate_kbps == 300 && bwe.max_jitter_delay == 400)) {
      ++torn;
    }
    const auto ice = config->GetUserIceConfig();
    if (ice.ips.size() == 1 && ice.ips[0] != "c") ++torn;
    auto instance = GetMvxConfig();
    if (!instance) ++torn;
    instance->GetSwitchValue("x", false);
  }
  stop = true;
  writer.join();
  installer.join();
  EXPECT_EQ(torn.load(), 0);
  SetStaticMvxConfig(CreateNewMvxConfig());
}

// ---------------------------------------------------------------------------
// Join token, preload and client texts

TEST(MvxConfigToken, TurnCredentials) {
  MvxConfig config;
  config.ParseToken(Token(R"({"turnAuth":{"username":"u","password":"p"}})"));
  EXPECT_EQ(config.GetTurnAuthConfig().username, "u");
  EXPECT_EQ(config.GetTurnAuthConfig().password, "p");
  config.ParseToken(Token(R"({"turnAuth":{"username":"u2"}})"));
  EXPECT_EQ(config.GetTurnAuthConfig().username, "u2");
  EXPECT_EQ(config.GetTurnAuthConfig().password, "");

  const struct {
    std::string token;
    const char* warning;
  } failures[] = {
      {Token(R"({"turnAuth":{"username":"x"}})").insert(8, "\n"), "Cannot decode token.."},
      {"eyJhIjoxfQ", "Cannot decode token.."},  // {"a":1} without its padding
      {Token("not json"), "Cannot parse token."},
  };
  for (const auto& f : failures) {
    config.ParseToken(Token(R"({"turnAuth":{"username":"set","password":"set"}})"));
    LogCapture log(rtc::LS_WARNING);
    config.ParseToken(f.token);
    EXPECT_TRUE(log.Contains(f.warning)) << f.token;
    // Earlier credentials never outlive a new token.
    EXPECT_EQ(config.GetTurnAuthConfig().username, "");
    EXPECT_EQ(config.GetTurnAuthConfig().password, "");
  }
  LogCapture log;
  config.ParseToken(Token(R"({"appId":"x","turnAuth":{"username":"nm","password":"pw-secret"}})"));
  EXPECT_FALSE(log.Contains("pw-secret"));
}

TEST(MvxConfigPreload, AppliesOnlyItsSections) {
  MvxConfig config;
  LogCapture log;
  config.UpdatePreloadConfig(nullptr);
  EXPECT_TRUE(log.Contains("preload config is empty."));
  config.UpdatePreloadConfig("");
  EXPECT_EQ(config.GetDevicePerformanceConfig().video_render_performance.performance_level, 3u);

  MvxConfig fresh;
  fresh.UpdatePreloadConfig("{}");
  EXPECT_EQ(fresh.GetDevicePerformanceConfig().codec_performance.performance_level, 0u);
  EXPECT_EQ(fresh.GetAecConfig(), AecConfig{});

  log.Clear();
  config.UpdatePreloadConfig(R"({"aecConfig":{"aecType":"elevloc"},"nsProxyConfig":{"proxy":false},
      "audioPreloadConfig":{"nlp":2},"logFileConfig":{"logsize":9,"1stSize":3},
      "vfiConfig":{"enable":true,"validVersion":1},"userIceConfig":{"uis":{"password":"pp-secret"}},
      "exAudioProcessingConfig":{"bfEnable":true}})");
  EXPECT_EQ(config.GetAecConfig().type, 2);
  EXPECT_FALSE(config.GetNsProxyConfig().proxy);
  EXPECT_EQ(config.GetAudioPreloadConfig().nlp_mode, 2);
  EXPECT_EQ(config.Snapshot(&MvxConfig::log_file_config_).first_size, 3);
  EXPECT_TRUE(config.Snapshot(&MvxConfig::video_interpolation_config_).enable);
  EXPECT_TRUE(config.GetExAudioProcessingConfig().bf_enable);
  EXPECT_TRUE(log.Contains("PreloadConfig: "));
  EXPECT_FALSE(log.Contains("pp-secret"));

  LogCapture warn(rtc::LS_WARNING);
  config.UpdatePreloadConfig("{");
  EXPECT_TRUE(warn.Contains("Cannot parse mvx pre-load config."));
  // A server update does not touch preload-only sections.
  config.UpdateConfig(R"({"exAudioProcessingConfig":{"bfEnable":false},"ultrasonicConfig":{"enable":true}})");
  EXPECT_TRUE(config.GetExAudioProcessingConfig().bf_enable);
  EXPECT_FALSE(config.GetUltrasonicConfig().enable);
}

TEST(MvxConfigClient, AudioTextsAndTransportBitrate) {
  MvxConfig config;
  LogCapture log;
  config.UpdateClientAudioConfig("");
  EXPECT_EQ(config.GetClientAudioConfig(), ClientAudioConfig{});
  config.UpdateClientAudioConfig(R"({"nsEnable":true,"modelPath":"/m","dplcPath":"/d"})");
  config.UpdateClientAudioConfig(R"({"modelPath":""})");
  const auto audio = config.GetClientAudioConfig();
  EXPECT_TRUE(audio.ns_enable);
  EXPECT_EQ(audio.model_path, "");
  EXPECT_EQ(audio.dplc_path, "/d");
  config.UpdateClientAudioConfig("{");
  EXPECT_TRUE(log.Contains("Cannot parse mvx client audio config."));

  for (const auto& [bitrate, stored] :
       std::vector<std::pair<int, int>>{{5999, 64000}, {128001, 64000}, {6000, 6000}, {128000, 128000}}) {
    config.UpdateAudioTransportConfigForArcRTC(R"({"maxAnaBitrate":)" + std::to_string(bitrate) + "}");
    EXPECT_EQ(config.GetAudioTransportConfig().max_ana_bitrate, stored) << bitrate;
  }
  EXPECT_TRUE(log.Contains("max_ana_bitrate_bps change from 6000 to 128000"));
}

TEST(MvxConfigClient, OverallAudioAdaptation) {
  const struct {
    const char* voip;
    int api, source;
    bool aec, manual;
  } cases[] = {
      {R"({"ioApi":2,"deviceAec":0})", 7, 7, false, true},
      {R"({"ioApi":1,"capMode":4})", 8, 4, false, true},
      {R"({"ioApi":3})", 7, 7, false, true},
      {R"({"agcDb":5})", 7, 7, false, false},
  };
  for (const auto& c : cases) {
    MvxConfig config;
    config.UpdateConfig(std::string(R"({"arcRTCOverallAudioConfig":{"voip":)") + c.voip + "}}");
    config.WithLock([&](MvxConfig& m) {
      const auto& adapt = m.audio_device_config_.adapt;
      EXPECT_EQ(adapt.audioApi, c.api) << c.voip;
      EXPECT_EQ(adapt.audioSource, c.source) << c.voip;
      EXPECT_EQ(adapt.useHardwareAEC, c.aec) << c.voip;
      EXPECT_EQ(adapt.manualConfigAudioClass, c.manual) << c.voip;
      EXPECT_EQ(m.arc_rtc_overall_audio_config_.music, ArcRTCAudioAdaptConfig{});
    });
  }
  MvxConfig config;
  config.UpdateConfig(R"({"arcRTCOverallAudioConfig":{"voip":{"audioMode":2}}})");
  config.UpdateConfig(R"({"arcRTCOverallAudioConfig":{"music":{"audioMode":1}}})");
  config.WithLock([](MvxConfig& m) {
    EXPECT_EQ(m.arc_rtc_overall_audio_config_.voip, ArcRTCAudioAdaptConfig{});
    EXPECT_EQ(m.arc_rtc_overall_audio_config_.music.audioMode, 1);
    EXPECT_EQ(m.audio_device_config_.adapt.audioMode, 2);  // set before, unchanged now
  });
}

TEST(MvxConfigGetters, CopiesAreIndependent) {
  MvxConfig config;
  auto copy = config.GetUserIceConfig();
  copy.ips.push_back("changed");
  EXPECT_TRUE(config.GetUserIceConfig().ips.empty());
  config.GetRuntimeFallbackConfig()->h265_encoding_off.store(true);
  EXPECT_TRUE(config.GetRuntimeFallbackConfig()->h265_encoding_off.load());
  config.CheckSimulcastSupport(false, true);  // own section, under the lock
  config.DisableAv1ForMultiPc(false);
  EXPECT_FALSE(config.GetAv1Config().IsInUse());
}

TEST(MvxConfigTurn, IsTurnEnabledNeedsAllFour) {
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {R"({"turnRequestConfig":{"enable":true},"userIceConfig":{"enableReselectTurn":true},
          "turnSelectConfig":{"privateKey":"k","url":"u"}})", true},
      {R"({"turnRequestConfig":{"enable":true},"userIceConfig":{"enableReselectTurn":true},
          "turnSelectConfig":{"url":"u"}})", false},
      {R"({"turnRequestConfig":{"enable":false},"userIceConfig":{"enableReselectTurn":true},
          "turnSelectConfig":{"privateKey":"k","url":"u"}})", false},
      {R"({"turnRequestConfig":{"enable":true},"turnSelectConfig":{"privateKey":"k","url":"u"}})", false},
  };
  for (const auto& c : cases) {
    MvxConfig config;
    config.UpdateConfig(c.text);
    EXPECT_EQ(config.IsTurnEnabled(), c.enabled) << c.text;
  }
}

}  // namespace
}  // namespace vela::media
