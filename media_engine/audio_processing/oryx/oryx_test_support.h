// Test support for the oryx suppressor: a model root holding one of the
// speech toolkit's test models as its "nn_mask" folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"

namespace vela::media::apm::testing {

// An application model root for one of the toolkit's test models: a fresh
// folder whose "nn_mask" is that model (or absent for an empty name), and a
// configuration whose "modelPath" names it.
class ModelHome {
 public:
  explicit ModelHome(const std::string& model) {
    char pattern[] = "/tmp/oryx_test_XXXXXX";
    root_ = mkdtemp(pattern);
    if (!model.empty()) {
      std::filesystem::create_directory_symlink(std::filesystem::path(VELA_SPEECH_MODELS_DIR) / "nn_mask" / model,
                                                root_ / "nn_mask");
    }
    config_ = std::make_shared<MvxConfig>();
    config_->UpdateClientAudioConfig("{\"modelPath\":\"" + root_.string() + "\"}");
  }
  ~ModelHome() { std::filesystem::remove_all(root_); }
  const std::shared_ptr<MvxConfig>& config() const { return config_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<MvxConfig> config_;
};

}  // namespace vela::media::apm::testing
