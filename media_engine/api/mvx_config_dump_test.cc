// The configuration dump: framing, order, nesting and masking.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <regex>
#include <string>

#include "media_engine/api/mvx_config.h"

namespace vela::media {
namespace {

// Splits "<json>(read cost N ms)" and parses the JSON part.
Json::Value ParseDump(const std::string& dump) {
  const std::regex cost(R"(\(read cost \d+ ms\)$)");
  EXPECT_TRUE(std::regex_search(dump, cost)) << dump.substr(dump.size() > 40 ? dump.size() - 40 : 0);
  const size_t at = dump.rfind("(read cost ");
  EXPECT_EQ(dump[at - 1], '}');
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string json = dump.substr(0, at);
  EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, &errors)) << errors;
  return root;
}

TEST(MvxConfigDump, DefaultDumpParsesWithAllMembersInOrder) {
  MvxConfig config;
  const std::string dump = config.ToString();
  const Json::Value root = ParseDump(dump);
  ASSERT_TRUE(root.isObject());
  EXPECT_EQ(root.size(), 81u);
  EXPECT_EQ(dump.rfind("{\"aec_config_\":{\"type\":2}", 0), 0u);
  const char* order[] = {"aec_config_", "audio_device_config_", "connection_trial_config_",
                         "connection_config_", "gray_config_", "simulcast_config_",
                         "audio_sfu_config_", "device_performance_config_",
                         "link_client_config_", "bbr_config_"};
  size_t last = 0;
  for (const char* member : order) {
    const size_t at = dump.find(std::string("\"") + member + "\":{");
    ASSERT_NE(at, std::string::npos) << member;
    EXPECT_GT(at, last == 0 ? 0 : last) << member;
    last = at;
  }
  EXPECT_EQ(root["gray_config_"]["switch_config"], Json::Value(Json::objectValue));
  EXPECT_EQ(root["p2p_callee_config_"]["peers"], Json::Value(Json::arrayValue));
  EXPECT_EQ(root["gpu_encoder_info_config_"]["driver_version_blacklist"],
            Json::Value(Json::arrayValue));
  EXPECT_EQ(root["bluetooth_config_"]["audio_configs"].size(), 2u);
  EXPECT_NE(dump.find("\"min_encoder_queue_drop_ratio\":0.100000"), std::string::npos);
  EXPECT_NE(dump.find("\"max_encoder_queue_drop_ratio\":0.600000"), std::string::npos);
  EXPECT_EQ(dump.find(",}"), std::string::npos);
  EXPECT_EQ(dump.find(",]"), std::string::npos);
}

TEST(MvxConfigDump, SwitchesNestedRecordsAndSecrets) {
  MvxConfig config;
  config.UpdateGrayConfig("enable_one_pc_v1", true);
  config.UpdateGrayConfig("enable_audio_device_thread", false);
  config.UpdateConfig(R"({"p2pCalleeConfig":{"peers":[{"uid":"u1"},{"uid":"u2"}]},
      "gpuEncoderInfoConfig":{"driver_version":["1.0","2.0"]},
      "userIceConfig":{"uis":{"username":"bob","password":"hunter2"}},
      "publishConfig":{"camera":{"parameters":[{"framerate":15,"resolution":{"width":640,"height":360}}]}}})");
  const std::string dump = config.ToString();
  const Json::Value root = ParseDump(dump);
  const size_t audio = dump.find("\"enable_audio_device_thread\":0");
  const size_t one_pc = dump.find("\"enable_one_pc_v1\":1");
  ASSERT_NE(audio, std::string::npos);
  ASSERT_NE(one_pc, std::string::npos);
  EXPECT_LT(audio, one_pc);
  EXPECT_EQ(root["p2p_callee_config_"]["peers"].size(), 2u);
  EXPECT_EQ(root["p2p_callee_config_"]["peers"][1]["uid"].asString(), "u2");
  EXPECT_EQ(root["gpu_encoder_info_config_"]["driver_version_blacklist"][1].asString(), "2.0");
  EXPECT_EQ(root["kPublishConfig"]["camera"]["parameters"][0]["framerate"].asInt(), 15);
  EXPECT_TRUE(root["kPublishConfig"]["screencast"].isObject());
  EXPECT_EQ(dump.find("hunter2"), std::string::npos);
  EXPECT_EQ(dump.find("bob"), std::string::npos);
  EXPECT_EQ(root["user_ice_config_"]["password"].asString(), "******");
  EXPECT_EQ(config.GetUserIceConfig().password, "hunter2");
  // A publish parameter is printed as its resolution, then its frame rate.
  const size_t resolution = dump.find("\"resolution\":{\"width\":640");
  const size_t framerate = dump.find("\"framerate\":15");
  ASSERT_NE(resolution, std::string::npos);
  EXPECT_LT(resolution, framerate);
}

TEST(MvxConfigDump, TextsAreCopiedUnescaped) {
  MvxConfig config;
  config.UpdateConfig(R"({"gpuEncoderInfoConfig":{"driver_version":["a\"b"]}})");
  EXPECT_NE(config.ToString().find("\"a\"b\""), std::string::npos);
}

}  // namespace
}  // namespace vela::media
