// Helpers of the neural stages' tests: a configuration naming the fake
// library's folder as the application's, a fixture holding the fake and a
// model folder, and sine and buffer helpers.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/qorv_se_fake/qorv_se_fake_handle.h"

namespace vela::media::apm::test {

// The fake library's folder (the application's here) and its copy without
// the destroy entries.
inline const std::string kFakeFolder = VELA_QORV_FAKE_DIR;
inline const std::string kFakeWithoutDestroyFolder = VELA_QORV_FAKE_WITHOUT_DESTROY_DIR;

// A configuration whose client keys name `library_folder` and `model_folder`;
// `extra` is laid over it first as a server and as a preload text.
inline std::shared_ptr<MvxConfig> FakeLibraryConfig(const std::string& library_folder, const std::string& model_folder,
                                                    const std::string& extra = "") {
  auto config = std::make_shared<MvxConfig>();
  if (!extra.empty()) {
    config->UpdateConfig(extra);
    config->UpdatePreloadConfig(extra.c_str());
  }
  config->UpdateClientAudioConfig(R"({"qorvSoPath":")" + library_folder + R"(","modelPath":")" + model_folder + R"("})");
  return config;
}

// The fake's models of the detectors under `folder` + "/qorv": voice
// models at 481 and 161 bins, the music model at 481.
inline void WriteFakeModels(const std::string& folder) {
  std::filesystem::create_directories(folder + "/qorv");
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"qorv_voice_field_rawinput_v1.0.nn", "voice 481"},
           {"qorv_voice_field_render.nn", "voice 481"},
           {"qorv_det_voice.nn", "voice 161"},
           {"music_v1.0_48k.nn", "music 481"}})
    std::ofstream(folder + "/qorv/" + file) << text << "\n";
}

// A case with the fake library held open (its state cleared) and a model
// folder of its own with the detectors' fake models, removed after.
class FakeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vela-neural-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    WriteFakeModels(dir_);
    held_ = std::make_unique<vela::test::QorvFakeHandle>(kFakeFolder);
    ASSERT_NE(held_->state(), nullptr);
  }
  void TearDown() override {
    held_.reset();
    std::filesystem::remove_all(dir_);
  }
  QorvFakeState& fake() { return *held_->state(); }

  std::string dir_;
  std::unique_ptr<vela::test::QorvFakeHandle> held_;
};

// `count` samples of a sine of `hz` at `rate`, from sample `start`.
inline std::vector<float> Sine(double hz, int rate, double amplitude, size_t start, size_t count) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * sin(2 * M_PI * hz * double(start + i) / rate));
  return out;
}

// A full-band buffer of `channels` at `rate` holding `blocks` (one vector per channel).
inline std::unique_ptr<webrtc::AudioBuffer> Buffer(int rate, const std::vector<std::vector<float>>& blocks) {
  auto audio = std::make_unique<webrtc::AudioBuffer>(rate, blocks.size(), rate, blocks.size(), rate, blocks.size());
  for (size_t c = 0; c < blocks.size(); ++c)
    for (size_t k = 0; k < audio->num_frames(); ++k)
      audio->channels()[c][k] = blocks[c][k];
  return audio;
}

}  // namespace vela::media::apm::test
