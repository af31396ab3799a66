// DeviceCtlProxy: the DeviceCtl the SDK factory hands out. It reaches the
// device control through a weak reference, so an engine holding the proxy
// never keeps a released device control alive and never calls a destroyed
// one: while none is attached every forwarded operation answers its refusal
// value, without a log line (-1; false; null; an empty list; nothing; 0 for
// the levels and the device counts; -1 with the out-parameter false for
// RecordingIsAvailable; -1 for Start/StopAudioRecording/Playout).
//
// A few operations the proxy answers itself: the loopback mute and
// speaker-output capture operations are not supported on this platform (-1
// and an error line), the built-in processing queries answer true and their
// switches 0, and ScreenDeviceInfos lists the X server's screens then
// windows (device_ctl_video.h's ListScreenDevices, on the calling thread),
// attached or not.
//
// Threads: any thread may call any operation, also while SetImpl runs; a call
// sees either no device control or a whole one, and holds it strongly until
// it returns.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/device_ctl/device_ctl.h"

namespace zuv::base {

inline constexpr char kNotSupportedOnPlatform[] = "Not supported on this platform";

class DeviceCtlProxy final : public DeviceCtl {
 public:
  explicit DeviceCtlProxy(std::shared_ptr<vela::media::MvxConfig> config);
  ~DeviceCtlProxy() override;
  DeviceCtlProxy(const DeviceCtlProxy&) = delete;
  DeviceCtlProxy& operator=(const DeviceCtlProxy&) = delete;

  // Keeps a weak reference to |impl| (null detaches).
  void SetImpl(const std::shared_ptr<DeviceCtl>& impl);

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
  int32_t SetPlayoutHold(bool hold) override;
  int32_t SetRecordingHold(bool hold) override;

 private:
  std::shared_ptr<DeviceCtl> Target() const;

  const std::shared_ptr<vela::media::MvxConfig> config_;
  mutable std::mutex mutex_;
  std::weak_ptr<DeviceCtl> target_;  // guarded by mutex_
};

}  // namespace zuv::base
