// DeviceCtl: the one interface through which the engine lists, selects and
// drives the audio devices, reads and sets volumes and mutes, plays audio
// files into the call, tests devices, registers pushed audio sources and
// makes video capturers. DeviceCtlImpl implements it; DeviceCtlProxy (the
// object the SDK factory hands out) forwards to it through a weak reference.
//
// Threads: every operation may be called from any thread. Audio operations
// run synchronously on the dependency factory's worker thread (the caller
// blocks), or, under "enable_audio_device_thread", through the audio device
// controller on its device thread. Observer notifications arrive on the SDK's
// application-observer queue.
//
// Results: 32-bit integers, 0 success and -1 failure (kDeviceCtlOk,
// kDeviceCtlFailed); the audio device module's own answers pass through
// unchanged. An operation the device control refuses gives its fixed refusal
// value (-1, false, 0, null or nothing; each operation's comment says which
// when it is not -1 or false).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/audio_device/include/audio_device.h"

namespace zuv::base {

inline constexpr int32_t kDeviceCtlOk = 0;
inline constexpr int32_t kDeviceCtlFailed = -1;

// Device names and ids travel in caller buffers of this size, NUL-terminated.
inline constexpr size_t kAdmDeviceNameSize = webrtc::kAdmMaxDeviceNameSize;  // 128
inline constexpr size_t kAdmDeviceGuidSize = webrtc::kAdmMaxGuidSize;        // 128

// The id GetCurrent*Device answers while the selection follows the system
// default device.
inline constexpr char kDefaultDeviceId[] = "default";

// Video capturer types (32-bit): 1 camera, 2 screen, 3 window.
inline constexpr int32_t kCapturerTypeCamera = 1;
inline constexpr int32_t kCapturerTypeScreen = 2;
inline constexpr int32_t kCapturerTypeWindow = 3;

class AudioDeviceCollection;      // audio_device_collection.h
class AudioDeviceDataSink;        // the audio device data observer's sinks
class AudioLevelObserver;         // the capture level observer
class CustomizedAudioDeviceImpl;  // the customized audio device
class DeviceCtlCallbackObserver;  // the audio device controller's observer
class ExternalAudioSource;        // pushed-audio sources
class VideoCapturerImpl;          // video_capturer_impl.h

// One camera, screen or window.
struct VideoDeviceInfo {
  int32_t type = 0;  // kCapturerType*
  std::string id;    // camera: unique id; screen/window: source id in decimal
  std::string name;
  bool is_virtual = false;  // a camera recognised as virtual
  bool operator==(const VideoDeviceInfo&) const = default;
};

// Held weakly: a destroyed observer is skipped.
class VideoDeviceInfoObserver {
 public:
  virtual ~VideoDeviceInfoObserver() = default;
  virtual void OnVideoDeviceInfos(const std::vector<VideoDeviceInfo>& infos) {}
  virtual void OnVideoThreadHang() {}
};

// Audio device messages for the application (held weakly). kind: 1
// recording, 2 playout device; code: 4 recording, 5 playout device
// (device_ctl_notifications.h names them).
class AudioDeviceObserver {
 public:
  virtual ~AudioDeviceObserver() = default;
  virtual void OnAudioDeviceChanged(int32_t kind) {}
  // state: 0 the device appeared, 1 it disappeared.
  virtual void OnAudioDeviceStateChanged(int32_t kind, const std::string& id, int32_t state) {}
  virtual void OnDefaultAudioDeviceChanged(int32_t kind, const std::string& id) {}
  virtual void OnAudioDeviceException(int32_t code, const std::string& id,
                                      const std::string& name) {}
};

// Volume and mute changes of the devices (held weakly).
class AudioVolumeObserver {
 public:
  virtual ~AudioVolumeObserver() = default;
  virtual void OnRecordingMute(bool mute) {}
  virtual void OnRecordingVolume(int32_t volume) {}
  virtual void OnPlayoutMute(bool mute) {}
  virtual void OnPlayoutVolume(int32_t volume) {}
  virtual void OnLoopbackMute(bool mute) {}
  virtual void OnLoopbackVolume(int32_t volume) {}
};

// End of a file started with StartPlayingAudioFile (held weakly).
class AudioFileObserver {
 public:
  virtual ~AudioFileObserver() = default;
  virtual void OnPlayFileEnded(int32_t file_id) {}
};

class DeviceCtl {
 public:
  using WindowsDeviceType = webrtc::AudioDeviceModule::WindowsDeviceType;

  virtual ~DeviceCtl() = default;

  // ---- Video devices ---------------------------------------------------------
  virtual std::vector<VideoDeviceInfo> VideoDeviceInfos() = 0;
  // Always -1.
  virtual int32_t PlugDeviceChanged() = 0;
  virtual int32_t RegisterVideoDeviceInfoObserver(
      std::weak_ptr<VideoDeviceInfoObserver> observer) = 0;
  // The caller owns the capturer and gives it back to DestroyVideoCapturer.
  // Refused: null.
  virtual VideoCapturerImpl* CreateVideoCapturer(int32_t type) = 0;
  virtual VideoCapturerImpl* CreateVideoCapturer() = 0;
  virtual void DestroyVideoCapturer(VideoCapturerImpl* capturer) = 0;
  virtual std::vector<VideoDeviceInfo> ScreenDeviceInfos() = 0;

  // ---- Observers and levels ----------------------------------------------------
  virtual int32_t RegisterRecordingLevelObserver(AudioLevelObserver* observer) = 0;
  virtual int32_t RegisterAudioDeviceObserver(std::weak_ptr<AudioDeviceObserver> observer) = 0;
  virtual int32_t RegisterPlayoutDataObserver(AudioDeviceDataSink* sink) = 0;
  virtual int32_t RegisterDeviceCtlCallbackObserver(
      std::weak_ptr<DeviceCtlCallbackObserver> observer) = 0;
  // Peak level 0-32767 of the last block, 0 when older than 550 ms.
  // Refused: 0.
  virtual int32_t GetCurMicLevel() = 0;
  virtual int32_t GetCurSpeakerLevel() = 0;

  // ---- Files -------------------------------------------------------------------
  // The file id, or -1.
  virtual int32_t StartPlayingAudioFile(const std::string& path, int32_t format, int32_t channels,
                                        int32_t sample_rate, float volume_scale) = 0;
  virtual int32_t StopPlayingAudioFile(int32_t file_id) = 0;
  virtual int32_t RegisterAudioFileObserver(std::weak_ptr<AudioFileObserver> observer) = 0;
  // Always -1 ("NO SUPPORT.").
  virtual int32_t UnsupportedAudioOperation() = 0;

  // ---- External audio sources (refused: nothing happens) -----------------------
  virtual void AddExternalAudioSource(ExternalAudioSource* source) = 0;
  virtual void RemoveExternalAudioSource(ExternalAudioSource* source) = 0;
  virtual void AddExternalAudioRenderSource(ExternalAudioSource* source) = 0;
  virtual void RemoveExternalAudioRenderSource(ExternalAudioSource* source) = 0;

  // ---- Lifecycle -----------------------------------------------------------------
  // -1 when already initialised (Init) or not initialised (Uninit).
  virtual int32_t Init() = 0;
  virtual int32_t Uninit() = 0;
  virtual bool IsInitialized() = 0;

  // ---- Enumeration -----------------------------------------------------------------
  // A snapshot the caller frees with Release(). Refused: null.
  virtual AudioDeviceCollection* EnumerateRecordDevices() = 0;
  virtual AudioDeviceCollection* EnumeratePlayoutDevices() = 0;
  // Device counts; refused: 0.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // Index 0 is the system default device. name and guid: kAdmDeviceNameSize
  // and kAdmDeviceGuidSize bytes.
  virtual int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t AlterAudioLayer(int32_t audio_layer) = 0;
  virtual int32_t ActiveAudioLayer() = 0;
  // Refused: true.
  virtual bool RecordingPermission() = 0;

  // ---- Selection ---------------------------------------------------------------------
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  // By the device's id; a whole-id match, an empty id matches nothing.
  virtual int32_t SetPlayoutDevice(const std::string& id) = 0;
  virtual int32_t SetDefaultPlayoutDevice() = 0;
  virtual int32_t GetDefaultPlayoutDevice(char* name, char* guid) = 0;
  // Refused: true.
  virtual bool IsDefaultPlayoutDevice() = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(const std::string& id) = 0;
  virtual int32_t SetDefaultRecordingDevice() = 0;
  virtual int32_t GetDefaultRecordingDevice(char* name, char* guid) = 0;
  // Refused: true.
  virtual bool IsDefaultRecordingDevice() = 0;
  // kDefaultDeviceId while following the default, else the selected id.
  virtual int32_t GetCurrentPlayoutDevice(std::string& id) = 0;
  virtual int32_t GetCurrentRecordingDevice(std::string& id) = 0;
  virtual int32_t ResetPlayoutDevice() = 0;
  virtual int32_t ResetRecordingDevice() = 0;

  // ---- Device tests ------------------------------------------------------------------
  virtual int32_t StartRecordingDeviceTest() = 0;
  virtual int32_t StopRecordingDeviceTest() = 0;

  // ---- Module operations ---------------------------------------------------------------
  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() = 0;
  // Refused: -1 with *available false.
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() = 0;
  // Through the engine's audio state (recording follows sending streams).
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() = 0;
  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t GetSystemSpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t SetSystemSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* volume) = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* volume) = 0;
  virtual int32_t GetSystemMicrophoneVolume(uint32_t* volume) = 0;
  virtual int32_t SetSystemMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t LoopbackDeviceVolumeIsAvailable(bool* available) = 0;
  virtual int32_t MaxLoopbackDeviceVolume(uint32_t* volume) = 0;
  virtual int32_t MinLoopbackDeviceVolume(uint32_t* volume) = 0;
  virtual int32_t GetSystemLoopbackDeviceVolume(uint32_t* volume) = 0;
  virtual int32_t SetSystemLoopbackDeviceVolume(uint32_t volume) = 0;
  virtual int32_t SetLoopbackDataScale(int32_t scale) = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) = 0;
  virtual int32_t SetSpeakerPan(int32_t pan) = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) = 0;
  // The recorded-data mute: zeroes what reaches the engine.
  virtual bool MicrophoneDataIsMuted() = 0;
  // Refused: nothing happens.
  virtual void SetMicrophoneDataMute(bool mute) = 0;
  virtual int32_t LoopbackDeviceMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetLoopbackDeviceMute(bool mute) = 0;
  virtual int32_t LoopbackDeviceMute(bool* muted) = 0;
  virtual int32_t StereoPlayoutIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) = 0;
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) = 0;
  virtual int32_t PlayTone(uint32_t tone_type) = 0;

  // ---- Audio recording and playout on the selected devices -------------------------
  // A detached proxy answers -1 to these four.
  virtual int32_t StartAudioRecording() = 0;
  virtual int32_t StopAudioRecording() = 0;
  virtual int32_t StartAudioPlayout() = 0;
  virtual int32_t StopAudioPlayout() = 0;

  // ---- Built-in processing (fixed answers) -------------------------------------------
  virtual bool BuiltInAECIsAvailable() = 0;
  virtual bool BuiltInAGCIsAvailable() = 0;
  virtual bool BuiltInNSIsAvailable() = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable) = 0;
  virtual int32_t EnableBuiltInNS(bool enable) = 0;

  virtual int32_t GetPlayoutDeviceIndex(int32_t value) = 0;
  virtual int32_t GetRecordingDeviceIndex(int32_t value) = 0;

  // ---- Speaker-output capture, pushed-audio capture --------------------------------
  virtual int32_t StartCaptureSpeakerOutput() = 0;
  virtual int32_t StopCaptureSpeakerOutput() = 0;
  // Always -1.
  virtual int32_t SetCaptureSpeakerDataMute(bool mute) = 0;
  virtual int32_t StartExternalSourceAudioCapture() = 0;
  virtual int32_t StopExternalSourceAudioCapture() = 0;

  // ---- Error codes of the last init/start ---------------------------------------------
  virtual int32_t InitPlayoutErrorCode() = 0;
  virtual int32_t InitRecordingErrorCode() = 0;
  virtual int32_t StartPlayoutErrorCode() = 0;
  virtual int32_t StartRecordingErrorCode() = 0;

  virtual int32_t EnableHardwareAec(bool enable) = 0;
  // Made by Init; null before and after Uninit.
  virtual CustomizedAudioDeviceImpl* GetCustomizedAudioDevice() = 0;
  // mode 1: built-in processing on, 2: bypassed, other: the configured bypass.
  virtual int32_t SetBuiltInAudioProcessingConfig(int32_t mode) = 0;

  // ---- Playout hold (custom render) ------------------------------------------------
  // While held, the playout device stays stopped, also when the engine starts
  // it for a new receiving stream: the custom render alone pulls the playout
  // audio. Released, what was asked of the device meanwhile applies. -1 when
  // the device cannot hold (the caller stops playout itself).
  virtual int32_t SetPlayoutHold(bool /*hold*/) { return kDeviceCtlFailed; }

  // ---- Recording hold (custom capture) ---------------------------------------------
  // While held, the audio state keeps recording disabled: a running
  // microphone stops, and a new sending stream no longer starts it (the
  // custom capture alone feeds the transport). Released, recording is
  // enabled again (and starts when a stream sends). -1 when the device cannot
  // hold (the caller stops recording itself).
  virtual int32_t SetRecordingHold(bool /*hold*/) { return kDeviceCtlFailed; }
};

}  // namespace zuv::base
