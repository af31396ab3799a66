// VideoProcessingConfig: writes the client video section of the
// configuration: a whole JSON text, or one of two named settings ("vbEnable"
// a flag, "libPath" a text). The library path is only stored for the
// application's own use; nothing here loads code from it. The dependency
// factory is held weakly and not used.
//
// Which configuration is written: the object's own when it has one, else
// the process-wide one (chosen afresh at each call).
//
// Threads: any thread; no lock of its own (the configuration locks itself).
#pragma once

#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"

namespace zuv::base {

class PeerConnectionDependencyFactory;

class VideoProcessingConfig {
 public:
  virtual ~VideoProcessingConfig() = default;
  // Hands |json| to the client video section; 0.
  virtual int SetConfig(const std::string& json) = 0;
  virtual void SetSetting(const std::string& key, bool value) = 0;
  virtual void SetSetting(const std::string& key, const std::string& value) = 0;
  // A text literal is a text setting (not the bool overload).
  void SetSetting(const std::string& key, const char* value) {
    SetSetting(key, std::string(value ? value : ""));
  }
};

class VideoProcessingConfigImpl : public VideoProcessingConfig {
 public:
  static constexpr char kVbEnable[] = "vbEnable";
  static constexpr char kLibPath[] = "libPath";

  VideoProcessingConfigImpl(std::shared_ptr<vela::media::MvxConfig> mvx_config,
                            const std::shared_ptr<PeerConnectionDependencyFactory>& factory);
  ~VideoProcessingConfigImpl() override;

  using VideoProcessingConfig::SetSetting;
  int SetConfig(const std::string& json) override;
  void SetSetting(const std::string& key, bool value) override;
  void SetSetting(const std::string& key, const std::string& value) override;

 private:
  std::shared_ptr<vela::media::MvxConfig> config() const;

  const std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  const std::weak_ptr<PeerConnectionDependencyFactory> factory_;
};

}  // namespace zuv::base
