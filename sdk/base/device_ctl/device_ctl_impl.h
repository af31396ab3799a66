// DeviceCtlImpl: the device control. The SDK factory makes one per
// initialisation (Create), calls Init, and hands the engine a DeviceCtlProxy
// that reaches it weakly; Uninit comes before the factory drops it.
//
// Nearly every audio operation is guarded: without a worker thread and an
// audio device module (no dependency factory, or one built without a module)
// it logs "<operation> is invalid." and answers its refusal value; otherwise
// it runs its work synchronously on the dependency factory's worker thread
// (rtc::MessageThread::Invoke; a worker that is stopping gives the refusal
// value too). Under "enable_audio_device_thread" most audio operations are
// answered by the audio device controller instead, on the caller's thread.
//
// Threads: any thread may call any operation, also while Init or Uninit runs
// on another: what Init makes is published as one shared snapshot, so an
// operation sees the whole of it or none of it. The selection state (device
// caches, default and current devices, started flags) belongs to the worker
// thread and is touched only inside invoked work.
//
// Results: see device_ctl.h; module answers pass through unchanged.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "call/audio_state.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"
#include "modules/audio_device/include/audio_device.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/video_devices/device_ctl_video.h"

namespace vela::media {
class FactoryStatsSources;
}

namespace zuv::base {

class AudioDeviceCtl;
class AudioDeviceDataObserverImpl;
class AudioTransportImpl2;
class FileAudioPlayManager;
class PeerConnectionDependencyFactory;
class ThreadProxy;
class ZuvFactory;

// What the device control drives: normally the parts of one dependency
// factory (PartsOf); tests assemble their own around a fake module.
struct DeviceCtlParts {
  // Kept for the device control's life; may be null.
  std::shared_ptr<PeerConnectionDependencyFactory> factory;
  rtc::MessageThread* worker_thread = nullptr;
  rtc::MessageThread* signaling_thread = nullptr;
  // Null: every guarded operation is refused.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
  // Level queries and observers; null answers their refusal values.
  AudioDeviceDataObserverImpl* data_observer = nullptr;
  // Our transport around the engine's (recorded-data mute, external
  // sources, loopback scale, in-ear monitoring). Null: those operations
  // answer their refusal values.
  std::shared_ptr<AudioTransportImpl2> transport;
  // The engine's audio state (recording follows its sending streams). Null:
  // recording is started and stopped on the module directly.
  rtc::scoped_refptr<webrtc::AudioState> audio_state;
  // The factory's device-wide statistics: device switches report their
  // steps there. Null: none.
  std::shared_ptr<vela::media::FactoryStatsSources> statistics;
  // Holds whatever owns the threads above when no factory does (tests).
  std::shared_ptr<void> keep_alive;
  // Makes the audio device controller of "enable_audio_device_thread" (tests
  // give one over their own parts). Unset: the controller over |factory|.
  std::function<std::shared_ptr<AudioDeviceCtl>()> make_controller;
  // The video half: the watchdog's delays and the camera information maker
  // (empty: the release's).
  VideoDeviceTimings video_timings;
  DeviceInfoMaker video_device_info;
};

class DeviceCtlImpl final : public rtc::MessageHandler,
                            public DeviceCtl,
                            public VideoDeviceEventHandler {
 public:
  // The parts of |factory| (all empty for null).
  static DeviceCtlParts PartsOf(const std::shared_ptr<PeerConnectionDependencyFactory>& factory);

  // The device control over |factory|, not yet initialised; shared ownership
  // goes to the caller.
  static std::shared_ptr<DeviceCtl> Create(std::shared_ptr<vela::media::MvxConfig> config,
                                           std::shared_ptr<PeerConnectionDependencyFactory> factory,
                                           ZuvFactory* owner);
  static std::shared_ptr<DeviceCtlImpl> CreateWithParts(
      std::shared_ptr<vela::media::MvxConfig> config, DeviceCtlParts parts,
      ZuvFactory* owner = nullptr);

  ~DeviceCtlImpl() override;
  DeviceCtlImpl(const DeviceCtlImpl&) = delete;
  DeviceCtlImpl& operator=(const DeviceCtlImpl&) = delete;

  // ---- DeviceCtl ---------------------------------------------------------------
  std::vector<VideoDeviceInfo> VideoDeviceInfos() override;
  int32_t PlugDeviceChanged() override;
  int32_t RegisterVideoDeviceInfoObserver(std::weak_ptr<VideoDeviceInfoObserver> observer) override;
  VideoCapturerImpl* CreateVideoCapturer(int32_t type) override;
  VideoCapturerImpl* CreateVideoCapturer() override;
  void DestroyVideoCapturer(VideoCapturerImpl* capturer) override;
  std::vector<VideoDeviceInfo> ScreenDeviceInfos() override;
  int32_t RegisterRecordingLevelObserver(AudioLevelObserver* observer) override;
  int32_t RegisterAudioDeviceObserver(std::weak_ptr<AudioDeviceObserver> observer) override;
  int32_t RegisterPlayoutDataObserver(AudioDeviceDataSink* sink) override;
  int32_t RegisterDeviceCtlCallbackObserver(
      std::weak_ptr<DeviceCtlCallbackObserver> observer) override;
  int32_t GetCurMicLevel() override;
  int32_t GetCurSpeakerLevel() override;
  int32_t StartPlayingAudioFile(const std::string& path, int32_t format, int32_t channels,
                                int32_t sample_rate, float volume_scale) override;
  int32_t StopPlayingAudioFile(int32_t file_id) override;
  int32_t RegisterAudioFileObserver(std::weak_ptr<AudioFileObserver> observer) override;
  int32_t UnsupportedAudioOperation() override;
  void AddExternalAudioSource(ExternalAudioSource* source) override;
  void RemoveExternalAudioSource(ExternalAudioSource* source) override;
  void AddExternalAudioRenderSource(ExternalAudioSource* source) override;
  void RemoveExternalAudioRenderSource(ExternalAudioSource* source) override;
  int32_t Init() override;
  int32_t Uninit() override;
  bool IsInitialized() override;
  AudioDeviceCollection* EnumerateRecordDevices() override;
  AudioDeviceCollection* EnumeratePlayoutDevices() override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t AlterAudioLayer(int32_t audio_layer) override;
  int32_t ActiveAudioLayer() override;
  bool RecordingPermission() override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetPlayoutDevice(const std::string& id) override;
  int32_t SetDefaultPlayoutDevice() override;
  int32_t GetDefaultPlayoutDevice(char* name, char* guid) override;
  bool IsDefaultPlayoutDevice() override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(const std::string& id) override;
  int32_t SetDefaultRecordingDevice() override;
  int32_t GetDefaultRecordingDevice(char* name, char* guid) override;
  bool IsDefaultRecordingDevice() override;
  int32_t GetCurrentPlayoutDevice(std::string& id) override;
  int32_t GetCurrentRecordingDevice(std::string& id) override;
  int32_t ResetPlayoutDevice() override;
  int32_t ResetRecordingDevice() override;
  int32_t StartRecordingDeviceTest() override;
  int32_t StopRecordingDeviceTest() override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) override;
  int32_t MaxSpeakerVolume(uint32_t* volume) override;
  int32_t MinSpeakerVolume(uint32_t* volume) override;
  int32_t GetSystemSpeakerVolume(uint32_t* volume) override;
  int32_t SetSystemSpeakerVolume(uint32_t volume) override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) override;
  int32_t MaxMicrophoneVolume(uint32_t* volume) override;
  int32_t MinMicrophoneVolume(uint32_t* volume) override;
  int32_t GetSystemMicrophoneVolume(uint32_t* volume) override;
  int32_t SetSystemMicrophoneVolume(uint32_t volume) override;
  int32_t LoopbackDeviceVolumeIsAvailable(bool* available) override;
  int32_t MaxLoopbackDeviceVolume(uint32_t* volume) override;
  int32_t MinLoopbackDeviceVolume(uint32_t* volume) override;
  int32_t GetSystemLoopbackDeviceVolume(uint32_t* volume) override;
  int32_t SetSystemLoopbackDeviceVolume(uint32_t volume) override;
  int32_t SetLoopbackDataScale(int32_t scale) override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) override;
  int32_t SetSpeakerPan(int32_t pan) override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) override;
  bool MicrophoneDataIsMuted() override;
  void SetMicrophoneDataMute(bool mute) override;
  int32_t LoopbackDeviceMuteIsAvailable(bool* available) override;
  int32_t SetLoopbackDeviceMute(bool mute) override;
  int32_t LoopbackDeviceMute(bool* muted) override;
  int32_t StereoPlayoutIsAvailable(bool* available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) override;
  int32_t StereoRecordingIsAvailable(bool* available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) override;
  int32_t PlayoutDelay(uint16_t* delay_ms) override;
  int32_t PlayTone(uint32_t tone_type) override;
  int32_t StartAudioRecording() override;
  int32_t StopAudioRecording() override;
  int32_t StartAudioPlayout() override;
  int32_t StopAudioPlayout() override;
  bool BuiltInAECIsAvailable() override;
  bool BuiltInAGCIsAvailable() override;
  bool BuiltInNSIsAvailable() override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  int32_t GetPlayoutDeviceIndex(int32_t value) override;
  int32_t GetRecordingDeviceIndex(int32_t value) override;
  int32_t StartCaptureSpeakerOutput() override;
  int32_t StopCaptureSpeakerOutput() override;
  int32_t SetCaptureSpeakerDataMute(bool mute) override;
  int32_t StartExternalSourceAudioCapture() override;
  int32_t StopExternalSourceAudioCapture() override;
  int32_t InitPlayoutErrorCode() override;
  int32_t InitRecordingErrorCode() override;
  int32_t StartPlayoutErrorCode() override;
  int32_t StartRecordingErrorCode() override;
  int32_t EnableHardwareAec(bool enable) override;
  CustomizedAudioDeviceImpl* GetCustomizedAudioDevice() override;
  int32_t SetBuiltInAudioProcessingConfig(int32_t mode) override;
  // The module's hold (ExtendedAudioDeviceModule::SetPlayoutHold), on the
  // worker thread also under "enable_audio_device_thread".
  int32_t SetPlayoutHold(bool hold) override;
  // Through the audio state's recording switch; -1 without an audio state.
  int32_t SetRecordingHold(bool hold) override;

  // ---- Selection members outside the interface (guarded, refusal -1) -----------
  // Initial caches and default devices (Init under "audio_device_optimize");
  // runs on the caller's thread, reaching the worker through the operations
  // it calls. Always 0.
  int32_t InitDevice();
  int32_t cacheRecordDeviceInfo();
  int32_t cachePlayoutDeviceInfo();
  int32_t SyncRecordingDeviceIndex();
  int32_t SyncPlayoutDeviceIndex();
  int32_t SetRecordingDeviceInternal(uint16_t index);
  int32_t SetPlayoutDeviceInternal(uint16_t index);

  // End of a played file (the file player's observer).
  void PlayFileEnded(int32_t file_id);

  // ---- Video device events (device_ctl_video_ops.cc) ---------------------------
  void OnVideoDeviceChanged(int32_t type, const std::string& text) override;
  void OnVideoDeviceException(int32_t type, const std::string& id,
                              const std::string& text) override;
  void OnVideoDeviceEventTracking(const std::string& event, int32_t value, const std::string& id,
                                  const std::string& text) override;
  void RegisterVideoDeviceEventObserver(std::weak_ptr<VideoDeviceEventObserver> observer);
  DeviceCtlVideo& video() { return *video_; }

  // rtc::MessageHandler: the audio device messages under "audio_device_optimize".
  void OnMessage(rtc::Message* msg) override;

  // ---- Worker-thread state, for tests (each reads it on the worker) ------------
  struct SelectionSnapshot {
    std::unordered_map<std::string, int32_t> cache;
    std::string default_id;
    std::string current_id;
    int32_t current_index = -1;
    bool use_default = true;
    bool started = false;
    int32_t last_result = 0;
  };
  SelectionSnapshot RecordingSelectionForTesting();
  SelectionSnapshot PlayoutSelectionForTesting();
  const DeviceCtlParts& parts() const { return parts_; }

  // Module calls and log texts of one selection direction.
  struct Direction;

 private:
  // The audio device messages of the old-style registration (without
  // "audio_device_optimize").
  class OldStyleAudioDeviceHandler : public rtc::MessageHandler {
   public:
    explicit OldStyleAudioDeviceHandler(DeviceCtlImpl* owner) : owner_(owner) {}
    void OnMessage(rtc::Message* msg) override;
    std::weak_ptr<AudioDeviceObserver> device_observer;  // worker thread
    std::weak_ptr<AudioVolumeObserver> volume_observer;  // worker thread

   private:
    DeviceCtlImpl* const owner_;
  };
  // The file player's end-of-file messages.
  class FileAudioMessageHandler : public rtc::MessageHandler {
   public:
    explicit FileAudioMessageHandler(DeviceCtlImpl* owner) : owner_(owner) {}
    void OnMessage(rtc::Message* msg) override;
    std::weak_ptr<AudioFileObserver> file_observer;  // worker thread

   private:
    DeviceCtlImpl* const owner_;
  };

  // What Init makes, published whole; an empty one before Init and after
  // Uninit.
  struct InitState {
    bool initialized = false;
    bool audio_bugfix = false;           // "enable_audio_bugfix_57311098"
    bool loopback_alter = false;         // "enable_audio_loopback_alter"
    bool audio_device_thread = false;    // "enable_audio_device_thread"
    bool notify_mute_and_vol = false;    // "enable_notify_mute_and_vol"
    bool notify_loopback_mute = false;   // "enable_notify_loopback_mute"
    bool optimize_audio_device = false;  // "enable_optimize_audio_device"
    std::shared_ptr<ThreadProxy> signaling_proxy;
    std::shared_ptr<AudioDeviceCtl> controller;
    std::shared_ptr<CustomizedAudioDeviceImpl> customized_device;
  };

  // Selection state of one direction (worker thread).
  struct Selection {
    std::unordered_map<std::string, int32_t> cache;
    std::string default_id;
    std::string current_id;
    int32_t current_index = -1;
    bool use_default = true;
    bool started = false;
    int32_t last_result = 0;
  };

  DeviceCtlImpl(std::shared_ptr<vela::media::MvxConfig> config, DeviceCtlParts parts,
                ZuvFactory* owner);

  std::shared_ptr<const InitState> State() const;
  std::shared_ptr<AudioDeviceCtl> Controller() const;
  bool Switch(const char* name) const;

  // The guarded pattern: |body(module)| on the worker thread, or |refusal|.
  template <class R, class F>
  R Guarded(const char* name, R refusal, F&& body) {
    webrtc::AudioDeviceModule* module = parts_.module.get();
    if (!parts_.worker_thread || !module) {
      VELA_LOG_T(INFO) << name << " is invalid.";
      return refusal;
    }
    // The caller's reference keeps the module for the call.
    rtc::scoped_refptr<webrtc::AudioDeviceModule> hold(parts_.module);
    R result = refusal;
    bool ran = false;
    parts_.worker_thread->Invoke<void>(rtc::Location(name, __FILE__), [&] {
      result = body(module);
      ran = true;
    });
    if (!ran) VELA_LOG_T(WARNING) << name << ": the worker thread is stopping";
    return ran ? result : refusal;
  }
  template <class F>
  void GuardedVoid(const char* name, F&& body) {
    Guarded<bool>(name, false, [&](webrtc::AudioDeviceModule* module) {
      body(module);
      return true;
    });
  }

  // Selection steps (worker thread).
  int32_t CacheDeviceInfo(const Direction& d);
  int32_t SetDefaultDevice(const Direction& d);
  int32_t SetDeviceById(const Direction& d, const std::string& id);
  int32_t SwitchDevice(const Direction& d, const std::string& id, int32_t index);
  int32_t SetDeviceInternal(const Direction& d, uint16_t index);
  int32_t SyncDeviceIndex(const Direction& d);
  int32_t StartAudio(const Direction& d);
  int32_t StopAudio(const Direction& d);
  int32_t GetDefaultDevice(const Direction& d, char* name, char* guid);
  bool ModeBugfix() const;
  bool ModeOptimized() const;

  AudioDeviceCollection* Enumerate(int32_t kind, const char* text);
  // Stops every playing file (worker thread; device_ctl_files.cc).
  void StopFilePlayers();

  const std::shared_ptr<vela::media::MvxConfig> config_;
  const DeviceCtlParts parts_;
  ZuvFactory* const owner_;
  const bool fix_memory_leak_ios_;

  // Serialises Init, Uninit and the reading of the initialised flag.
  std::mutex init_mutex_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<const InitState> state_;  // guarded by state_mutex_

  // Worker-thread state.
  Selection recording_;
  Selection playout_;
  bool recording_device_test_ = false;
  // Made by the first file operation (device_ctl_files.cc).
  std::shared_ptr<FileAudioPlayManager> file_player_;
  OldStyleAudioDeviceHandler old_style_handler_{this};
  FileAudioMessageHandler file_audio_handler_{this};
  std::weak_ptr<AudioDeviceObserver> audio_device_observer_;
  std::weak_ptr<AudioVolumeObserver> audio_volume_observer_;
  // Lives as long as the device control: observers registered before Init
  // stay; its thread exists between Init and Uninit.
  const std::unique_ptr<DeviceCtlVideo> video_;
};

}  // namespace zuv::base
