// ConfigHolder: the one shared handle on a factory's media-service
// configuration that the clients and streams made by that factory receive.
#pragma once

#include <memory>
#include <utility>

#include "media_engine/api/mvx_config.h"

namespace zuv::base {

class ConfigHolder {
 public:
  explicit ConfigHolder(std::shared_ptr<vela::media::MvxConfig> config)
      : config_(std::move(config)) {}
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;

  const std::shared_ptr<vela::media::MvxConfig>& config() const { return config_; }

 private:
  const std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::base
