// RtcEngineAudioDeviceManagerObserver: what the audio device manager reports
// to its owner (the engine): device events, levels, the outcome of each
// asynchronously executed call and device failures. Every operation has an
// empty default body.
//
// Threads: device events arrive on the device control's observer queue,
// results and device errors on "audio-device-thread" (or the caller's thread
// when asynchronous execution is off), levels on the level queues' threads.
// Implementations must not call back into the manager synchronously from
// these callbacks.
#pragma once

#include <string>

namespace vela::rtc {

// Device types of the events: recording, playout, anything else.
inline constexpr int kAudioDeviceTypeRecording = 0;
inline constexpr int kAudioDeviceTypePlayout = 1;
inline constexpr int kAudioDeviceTypeOther = -1;

class RtcEngineAudioDeviceManagerObserver {
 public:
  virtual void OnAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {}
  virtual void OnAudioDefaultDeviceChanged(const char* deviceId, int deviceType) {}
  virtual void OnAudioDeviceException(const char* deviceId, int deviceType, const char* deviceName) {}
  // Levels 0-99.
  virtual void OnRecordingDeviceAudioLevel(int level) {}
  virtual void OnPlayoutDeviceAudioLevel(int level) {}
  // `api` is the public operation name, `result` always empty.
  virtual void OnAudioDeviceApiCalledExecuted(int error, const char* api, const char* result) {}
  virtual void OnAudioDeviceError(int code, const std::string& message) {}
  virtual void OnAudioMicMute(bool mute) {}
  virtual void OnAudioMicVol(int volume) {}
  virtual void OnAudioSpeakerMute(bool mute) {}
  virtual void OnAudioSpeakerVol(int volume) {}
  virtual void OnAudioLoopbackMute(bool mute) {}
  virtual void OnAudioLoopbackVol(int volume) {}
  virtual void OnAudioPlayEnded(int id) {}
  virtual ~RtcEngineAudioDeviceManagerObserver() = default;
};

}  // namespace vela::rtc
