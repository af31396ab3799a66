// AudioEngine: the conference SDK's handle on engine-wide audio settings that
// are not per stream: the playout and recording signal volumes (through the
// dependency factory's AudioProcessingControl: a gain on the mixed playout,
// a pre-gain of the capture processing), the maximum audio encode bitrate and
// a few audio-session values of the product audio section of the
// configuration.
//
// The maximum encode bitrate (stored only while the configuration's
// codec-setting switch is on, within kMinEncodeBitrate..kMaxEncodeBitrate)
// caps the opus encoders the dependency factory makes afterwards
// (audio_encoder_profile.h); an encoder already sending keeps its rate.
//
// Unlike the processing configurations it holds the dependency factory
// strongly. Which configuration is used: its own when it has one, else the
// process-wide one (chosen afresh at each step).
//
// Results of the volume setters: 0 (kVolumeOk) or -1 (kVolumeRefused: out of
// 0..200, compared unsigned, or no dependency factory).
//
// Threads: any thread. No call blocks on an engine thread; the section
// setters write under the configuration's lock.
#pragma once

#include <stdint.h>

#include <memory>

#include "media_engine/api/mvx_config.h"

namespace zuv::base {

class PeerConnectionDependencyFactory;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual void SetMaxEncodeBitrate(int32_t bitrate) = 0;
  virtual void EnableMusicMode(bool enable) = 0;
  virtual int32_t SetPlayoutSignalVolume(int32_t volume) = 0;
  virtual int32_t SetRecordingSignalVolume(int32_t volume) = 0;
  virtual void SetAudioSessionRouteMode(int32_t mode) = 0;
  virtual void SetAudioFocusEnable(bool enable) = 0;
  virtual void EnableResetAudioSession(bool enable) = 0;
};

class AudioEngineImpl : public AudioEngine {
 public:
  static constexpr char kMaxAnaBitrate[] = "maxAnaBitrate";
  // The range the audio transport section accepts.
  static constexpr int32_t kMinEncodeBitrate = 6000;
  static constexpr int32_t kMaxEncodeBitrate = 128000;

  AudioEngineImpl(std::shared_ptr<vela::media::MvxConfig> mvx_config,
                  std::shared_ptr<PeerConnectionDependencyFactory> factory);
  ~AudioEngineImpl() override;

  void SetMaxEncodeBitrate(int32_t bitrate) override;
  void EnableMusicMode(bool enable) override;
  int32_t SetPlayoutSignalVolume(int32_t volume) override;
  int32_t SetRecordingSignalVolume(int32_t volume) override;
  void SetAudioSessionRouteMode(int32_t mode) override;
  void SetAudioFocusEnable(bool enable) override;
  void EnableResetAudioSession(bool enable) override;

 private:
  std::shared_ptr<vela::media::MvxConfig> config() const;
  bool CheckFactory(const char* operation) const;

  const std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  const std::shared_ptr<PeerConnectionDependencyFactory> factory_;
};

}  // namespace zuv::base
