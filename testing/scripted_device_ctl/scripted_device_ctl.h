// ScriptedDeviceCtl: a DeviceCtl for tests of what drives the device
// control. Every operation answers a settable result (default 0, or the
// sensible value of its kind) and is recorded in order as "Name(args)".
// It keeps the state a real control shows: volumes in a settable range, mute
// flags, the data mute, Recording()/Playing() flipped by the start and stop
// operations, device lists (any names, including ones of 128 bytes and more),
// levels, the ids StartPlayingAudioFile hands out. It fires its registered
// observers on demand and can hold an operation until released, so a test
// can keep the caller busy inside the device control.
//
// Threads: every member may be called from any thread. A held operation
// blocks only its caller.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl.h"

namespace vela::testing {

class ScriptedDeviceCtl : public zuv::base::DeviceCtl {
 public:
  struct Device {
    std::string name;
    std::string id;
  };

  ScriptedDeviceCtl();
  ~ScriptedDeviceCtl() override;

  // ---- Script ---------------------------------------------------------------
  // The int answer of operation `name` (e.g. "SetRecordingDevice",
  // "StartAudioRecording", "MicrophoneVolume"); a failed state-changing
  // operation changes no state.
  void SetResult(const std::string& name, int32_t result);
  void ClearResult(const std::string& name);
  // Every call so far, in order, as "Name(args)" (args comma separated).
  std::vector<std::string> Calls() const;
  // Calls whose name is exactly `name`.
  int CallCount(const std::string& name) const;
  // Calls (as in Calls()) limited to those whose names are in `names`.
  std::vector<std::string> CallsOf(const std::vector<std::string>& names) const;
  void ClearCalls();

  // Volume ranges and current raw values (defaults 0..255, current 0).
  void SetMicrophoneRange(uint32_t min, uint32_t max);
  void SetSpeakerRange(uint32_t min, uint32_t max);
  void SetMicrophoneVolumeRaw(uint32_t raw);
  void SetSpeakerVolumeRaw(uint32_t raw);
  uint32_t microphone_volume() const;
  uint32_t speaker_volume() const;
  void SetMicrophoneMuteState(bool mute);
  void SetSpeakerMuteState(bool mute);
  bool microphone_mute() const;
  bool speaker_mute() const;
  bool data_mute() const;

  void SetRecordingState(bool recording);
  void SetPlayingState(bool playing);
  bool recording() const;
  bool playing() const;
  bool recording_device_test() const;
  // Files started and not stopped.
  std::vector<int32_t> playing_files() const;

  // Devices; the defaults are the first of each list (two of each at start).
  void SetRecordingDevices(std::vector<Device> devices);
  void SetPlayoutDevices(std::vector<Device> devices);
  std::vector<Device> recording_devices() const;
  // Enumeration answers null while set.
  void SetEnumerationRefused(bool refused);
  // The collections fail GetDevice for this index (-1: none).
  void SetFailingIndex(int index);
  int released_collections() const;
  // The selected ids (SetRecordingDevice/SetPlayoutDevice by id that
  // succeeded; empty before).
  std::string selected_recording_device() const;
  std::string selected_playout_device() const;

  void SetMicLevel(int32_t level);
  void SetSpeakerLevel(int32_t level);
  // The next StartPlayingAudioFile answers this (default: 1, 2, 3 ...).
  void SetNextFileId(int32_t id);

  // Calls the registered observer; false when none is registered or it
  // has expired.
  bool FireDeviceChanged(int32_t kind);
  bool FireDeviceStateChanged(int32_t kind, const std::string& id, int32_t state);
  bool FireDefaultDeviceChanged(int32_t kind, const std::string& id);
  bool FireDeviceException(int32_t code, const std::string& id, const std::string& name);
  bool FirePlayFileEnded(int32_t file_id);
  bool has_audio_device_observer() const;
  bool has_audio_file_observer() const;

  // The next calls of operation `name` wait inside the device control until
  // Unblock(); WaitBlocked() waits until a caller is held there.
  void Block(const std::string& name);
  bool WaitBlocked(int timeout_ms);
  void Unblock();

  // ---- DeviceCtl ---------------------------------------------------------------
  std::vector<zuv::base::VideoDeviceInfo> VideoDeviceInfos() override;
  int32_t PlugDeviceChanged() override;
  int32_t RegisterVideoDeviceInfoObserver(
      std::weak_ptr<zuv::base::VideoDeviceInfoObserver> observer) override;
  zuv::base::VideoCapturerImpl* CreateVideoCapturer(int32_t type) override;
  zuv::base::VideoCapturerImpl* CreateVideoCapturer() override;
  void DestroyVideoCapturer(zuv::base::VideoCapturerImpl* capturer) override;
  std::vector<zuv::base::VideoDeviceInfo> ScreenDeviceInfos() override;
  int32_t RegisterRecordingLevelObserver(zuv::base::AudioLevelObserver* observer) override;
  int32_t RegisterAudioDeviceObserver(std::weak_ptr<zuv::base::AudioDeviceObserver> observer) override;
  int32_t RegisterPlayoutDataObserver(zuv::base::AudioDeviceDataSink* sink) override;
  int32_t RegisterDeviceCtlCallbackObserver(
      std::weak_ptr<zuv::base::DeviceCtlCallbackObserver> observer) override;
  int32_t GetCurMicLevel() override;
  int32_t GetCurSpeakerLevel() override;
  int32_t StartPlayingAudioFile(const std::string& path, int32_t format, int32_t channels,
                                int32_t sample_rate, float volume_scale) override;
  int32_t StopPlayingAudioFile(int32_t file_id) override;
  int32_t RegisterAudioFileObserver(std::weak_ptr<zuv::base::AudioFileObserver> observer) override;
  int32_t UnsupportedAudioOperation() override;
  void AddExternalAudioSource(zuv::base::ExternalAudioSource* source) override;
  void RemoveExternalAudioSource(zuv::base::ExternalAudioSource* source) override;
  void AddExternalAudioRenderSource(zuv::base::ExternalAudioSource* source) override;
  void RemoveExternalAudioRenderSource(zuv::base::ExternalAudioSource* source) override;
  int32_t Init() override;
  int32_t Uninit() override;
  bool IsInitialized() override;
  zuv::base::AudioDeviceCollection* EnumerateRecordDevices() override;
  zuv::base::AudioDeviceCollection* EnumeratePlayoutDevices() override;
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
  zuv::base::CustomizedAudioDeviceImpl* GetCustomizedAudioDevice() override;
  int32_t SetBuiltInAudioProcessingConfig(int32_t mode) override;
  // A hold that succeeds stops a running recording, as the audio state does.
  int32_t SetRecordingHold(bool hold) override;

 private:
  // Records the call, waits while `name` is blocked, and answers the
  // scripted result (or `fallback`).
  int32_t Call(const std::string& name, const std::string& args = "", int32_t fallback = 0);
  zuv::base::AudioDeviceCollection* Enumerate(bool recording);
  int32_t DefaultDevice(bool recording, char* name, char* guid);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int32_t> results_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::string blocked_name_;
  int blocked_callers_ = 0;

  uint32_t mic_min_ = 0, mic_max_ = 255, mic_volume_ = 0;
  uint32_t spk_min_ = 0, spk_max_ = 255, spk_volume_ = 0;
  bool mic_mute_ = false, spk_mute_ = false, data_mute_ = false;
  bool recording_ = false, playing_ = false;
  bool recording_initialized_ = false, playout_initialized_ = false;
  bool recording_test_ = false;
  std::vector<Device> recording_devices_;
  std::vector<Device> playout_devices_;
  std::string selected_recording_;
  std::string selected_playout_;
  bool enumeration_refused_ = false;
  int failing_index_ = -1;
  std::atomic<int> released_collections_{0};
  int32_t mic_level_ = 0, speaker_level_ = 0;
  int32_t next_file_id_ = 1;
  std::vector<int32_t> playing_files_;
  std::weak_ptr<zuv::base::AudioDeviceObserver> device_observer_;
  std::weak_ptr<zuv::base::AudioFileObserver> file_observer_;
};

}  // namespace vela::testing
