// ZuvFactory: the SDK object factory. Each instance works with one
// media-service configuration and, while initialised, owns one peer-connection
// dependency factory and one configuration holder, which it hands to the
// objects it makes. The first init of the process sets up the process-wide
// resources (asynchronous log writer, registered static resources, SDK
// thread); the last Uninit tears them down.
//
// Singleton mode (the default): Create and Get return one process-wide
// instance over the process configuration. Multi-instance mode: every Create
// returns a new instance with a new configuration, which also becomes the
// process configuration. An instance reads and resets only its own
// configuration, and never one another initialised instance works with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/runtime/sdk_utils.h"

namespace zuv::base {

// Declared only: their header (pc_dependency_factory.h) brings the engine's
// factory, audio transport and TURN headers, which the factory's users do
// not read.
class AudioDataObserver;
class PeerConnectionDependencyFactory;
struct PcFactoryEnvironment;

class AudioDecoder;
class AudioEngine;
class CapturingVideoSource;
class DeviceCtl;
class ExternalAudioSource;
class FrameGenerator;
class AudioProcessingConfig;
class VideoCapturerImpl;
class VideoProcessing;
class VideoProcessingConfig;

// Handed unchanged to the dependency factory's creation.
struct InitOptions {
  int32_t audio_device_mode = 0;
  bool encoded_frame = false;
};

// A process-wide resource set up by the first init and torn down by the last
// Uninit, in registration order (the capture and frame-generator threads
// register here). set_up gets the initialising factory's configuration and
// returns false when the resource cannot be had.
struct StaticResource {
  std::string name;
  std::function<bool(const std::shared_ptr<vela::media::MvxConfig>&)> set_up;
  std::function<void()> tear_down;
};
// Returns an id for UnregisterStaticResource. Takes effect at the next set-up.
int RegisterStaticResource(StaticResource resource);
void UnregisterStaticResource(int id);

// Which conference client a factory makes: the one-peer-connection client
// when "enable_one_pc_v1" is on and "signal_support_transaction" is not off.
bool UseOnePcConferenceClient(const vela::media::MvxConfig& config);
// Whether Uninit stops audio recording and playout before the device
// control goes down: "enable_leave_conf_stop_device" on and
// "enable_audio_device_thread" off.
bool StopDeviceOnUninit(const vela::media::MvxConfig& config);

class ZuvFactory {
 public:
  static void EnableMultiInst(bool enable);
  static bool IsMultiInst();
  // The process-wide instance (made on first call).
  static std::shared_ptr<ZuvFactory> Get();
  // Get() in singleton mode; a new instance with a new configuration otherwise.
  static std::shared_ptr<ZuvFactory> Create();
  // A new instance over |config| (null: the process configuration), in
  // either mode; the configuration is shared with whoever else holds it.
  static std::shared_ptr<ZuvFactory> CreateForConfig(
      std::shared_ptr<vela::media::MvxConfig> config);

  // Initialised instances of the process, and whether the static resources
  // are up.
  static int InitCount();
  static bool StaticResourcesUp();

  virtual ~ZuvFactory() = default;

  // 0 on success; -1 when already initialised, when a static resource or the
  // dependency factory cannot be had (nothing is left set up then).
  virtual int32_t init(const InitOptions& options) = 0;
  // With configuration text (null: none): the text is applied first (preload
  // part, then the server configuration) and the instance counts as configured.
  virtual int32_t init(const char* config_text, bool encoded_frame) = 0;
  virtual int32_t init(const char* config_text, const InitOptions& options) = 0;
  virtual int32_t init(void* owner, const char* config_text) = 0;
  // 0 on success; -1 when not initialised or the static tear-down failed.
  // Resets this instance's configuration to its defaults, unless another
  // initialised instance works with the same configuration object.
  virtual int32_t Uninit() = 0;
  virtual int32_t Uninit(void* owner) = 0;

  virtual void UpdateGrayConfig(const std::map<std::string, bool>& switches) = 0;
  virtual void UpdateGrayConfig(void* owner, const std::map<std::string, bool>& switches) = 0;

  // The dependency factory's audio data observer; null before init.
  virtual AudioDataObserver* GetAudioDataObserver() = 0;
  // The device control the engine holds: a proxy that reaches this
  // instance's device control while initialised and answers refusal values
  // otherwise. Always there; an error line before the configuration text.
  virtual DeviceCtl* GetDeviceCtl() = 0;

  // The utilities over this instance's configuration; always there (an
  // error line when no configuration text was applied yet).
  virtual Utils* GetUtils() = 0;

  // What the factory hands to the objects it makes (empty before init).
  virtual std::shared_ptr<PeerConnectionDependencyFactory> GetPeerConnectionDependencyFactory()
      const = 0;
  virtual std::shared_ptr<ConfigHolder> GetConfigHolder() const = 0;
  virtual const std::shared_ptr<vela::media::MvxConfig>& mvx_config() const = 0;
  virtual bool configured() const = 0;

  // Host steps of the dependency factory of the next init (threads, TLS,
  // loopback-only ICE, codec factories of other modules).
  virtual void SetPcFactoryEnvironment(PcFactoryEnvironment environment) = 0;

  // ---- Media objects -----------------------------------------------------------
  // Made over this instance's configuration (and dependency factory, which
  // may be empty); the caller owns each until the matching Destroy, which
  // ignores null. Any thread. Defined with the media helpers
  // (zuv_factory_media.cc, library vela_sdk_factory_media), which the
  // factory itself does not link: the capturer and processing modules build
  // on the factory.
  //
  // A capturer bound to the shared capture thread ("video_capture_thread"),
  // device type 0, not open; null when none can be made.
  VideoCapturerImpl* CreateVideoCapturer();
  void DestroyVideoCapturer(VideoCapturerImpl* capturer);
  VideoProcessing* CreateVideoProcessing();
  void DestroyVideoProcessing(VideoProcessing* processing);
  AudioProcessingConfig* CreateAudioProcessingConfig();
  void DestroyAudioProcessingConfig(AudioProcessingConfig* config);
  VideoProcessingConfig* CreateVideoProcessingConfig();
  void DestroyVideoProcessingConfig(VideoProcessingConfig* config);
  AudioEngine* CreateAudioEngine();
  void DestroyAudioEngine(AudioEngine* engine);
  // Pushed audio: 10 ms blocks of 16-bit PCM at `sample_rate`; the Eq form
  // stretches its queue to keep the delay between its watermarks.
  ExternalAudioSource* CreateExternalAudioSource(int32_t sample_rate);
  ExternalAudioSource* CreateExternalEqAudioSource(int32_t sample_rate, int32_t channels);
  void DestroyExternalAudioSource(ExternalAudioSource* source);
  // The file-mixing decoder (files and http/https addresses into 16-bit
  // PCM); the caller owns it. Never null.
  std::unique_ptr<AudioDecoder> CreateAudioDecoder();
  // Pulled I420 frames: a camera opened by `device_id` (made and started on
  // the process's frame generator thread, a static resource; null while it
  // is not running), or a capturer's frames. Destroy takes either kind.
  FrameGenerator* CreateCameraFrameGenerator(const std::string& device_id,
                                             int32_t width,
                                             int32_t height,
                                             int32_t fps);
  FrameGenerator* CreateVideoFrameGenerator(CapturingVideoSource* capturer);
  void DestroyVideoFrameGenerator(FrameGenerator* generator);
};

}  // namespace zuv::base
