// AudioProcessingConfig: the conference SDK's switchboard for the audio
// processing of the local capture path, and the client audio settings of the
// configuration. It owns no processing: each switch becomes one
// read-modify-write on the dependency factory's AudioProcessingControl, or a
// control code, chosen at each call by two named switches of the
// configuration ("enable_audio_config_refine_sync", then
// "enable_audio_config_refine"; both off: the control code).
//
// The dependency factory is held weakly: once it is gone every switch does
// nothing. A switch never builds anything. Which configuration is read: the
// object's own when it has one, else the process-wide one (chosen afresh at
// each call).
//
// Settings: SetSetting takes "nsEnable"/"vadNsEnable" (bool) and "modelPath"
// (text) only; a path setting is stored for the application's own use and
// nothing is loaded from it.
//
// Threads: any thread; no lock of its own (the control and the configuration
// lock themselves).
#pragma once

#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"

namespace zuv::base {

class PeerConnectionDependencyFactory;

class AudioProcessingConfig {
 public:
  virtual ~AudioProcessingConfig() = default;
  // Hands |json| to the client audio section; 0.
  virtual int SetConfig(const std::string& json) = 0;
  virtual void SetSetting(const std::string& key, bool value) = 0;
  virtual void SetSetting(const std::string& key, const std::string& value) = 0;
  // A text literal is a text setting (not the bool overload).
  void SetSetting(const std::string& key, const char* value) {
    SetSetting(key, std::string(value ? value : ""));
  }
  virtual void EnableLighting(bool enable, const char* path) = 0;
  virtual void EnableNoiseSuppression(bool enable) = 0;
  virtual void EnableAutoGainControl(bool enable) = 0;
  virtual void EnableEchoCancellation(bool enable) = 0;
  virtual void EnableHowling(bool enable) = 0;
  virtual void EnableEhanceNoiseSuppression(bool enable) = 0;
  virtual void EnableMusicMode(bool enable) = 0;
  virtual void EnableMusicDetection(bool enable) = 0;
  virtual void EnableVadReport(bool enable) = 0;
  virtual void EnableRenderIntelligibility(bool enable) = 0;
  virtual void EnableRenderMute(bool enable) = 0;
  virtual void EnableBypass(bool enable) = 0;
  virtual void EnableMicVolAdjust(bool enable) = 0;
  virtual void EnableBeamforming(bool enable) = 0;
  virtual bool IsExternalProcessingActive() = 0;
};

class AudioProcessingConfigImpl : public AudioProcessingConfig {
 public:
  static constexpr char kNsEnable[] = "nsEnable";
  static constexpr char kVadNsEnable[] = "vadNsEnable";
  static constexpr char kModelPath[] = "modelPath";

  AudioProcessingConfigImpl(std::shared_ptr<vela::media::MvxConfig> mvx_config,
                            const std::shared_ptr<PeerConnectionDependencyFactory>& factory);
  ~AudioProcessingConfigImpl() override;

  using AudioProcessingConfig::SetSetting;
  int SetConfig(const std::string& json) override;
  void SetSetting(const std::string& key, bool value) override;
  void SetSetting(const std::string& key, const std::string& value) override;
  void EnableLighting(bool enable, const char* path) override;
  void EnableNoiseSuppression(bool enable) override;
  void EnableAutoGainControl(bool enable) override;
  void EnableEchoCancellation(bool enable) override;
  void EnableHowling(bool enable) override;
  void EnableEhanceNoiseSuppression(bool enable) override;
  void EnableMusicMode(bool enable) override;
  void EnableMusicDetection(bool enable) override;
  void EnableVadReport(bool enable) override;
  void EnableRenderIntelligibility(bool enable) override;
  void EnableRenderMute(bool enable) override;
  void EnableBypass(bool enable) override;
  void EnableMicVolAdjust(bool enable) override;
  void EnableBeamforming(bool enable) override;
  bool IsExternalProcessingActive() override { return false; }

 private:
  struct Switch;
  void RunSwitch(const Switch& which, bool enable);
  std::shared_ptr<vela::media::MvxConfig> config() const;

  const std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  const std::weak_ptr<PeerConnectionDependencyFactory> factory_;
};

}  // namespace zuv::base
