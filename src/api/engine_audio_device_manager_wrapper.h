// The audio device manager the application receives from the engine: traces
// every call (but the two volume getters) as
// "RtcEngine[API][AudioDeviceManager] <method>" and forwards it under the
// engine wrapper's lock to the engine's device manager, or answers a fixed
// value (-1, false, null, empty text) while there is none.
#pragma once

#include <memory>
#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/api/engine_wrapper_target.h"

namespace vela::rtc {

class RtcEngineAudioDeviceManagerWrapper : public RtcEngineAudioDeviceManager {
 public:
  // `impl` may be null; `mutex` is the engine wrapper's lock.
  RtcEngineAudioDeviceManagerWrapper(RtcEngineAudioDeviceManager* impl, std::recursive_mutex* mutex);
  ~RtcEngineAudioDeviceManagerWrapper() override;

  // Replaces the device manager (null: none), under the lock.
  void SetImpl(RtcEngineAudioDeviceManager* impl);
  RtcEngineAudioDeviceManager* impl() const { return target_.Get(); }

  RtcEngineDeviceInfoList* GetRecordingDeviceList() override;
  String GetCurrentRecordingDeviceId() override;
  int SetCurrentRecordingDeviceId(const char* deviceId) override;
  RtcEngineDeviceInfoList* GetPlayoutDeviceList() override;
  String GetCurrentPlayoutDeviceId() override;
  int SetCurrentPlayoutDeviceId(const char* deviceId) override;
  int SetRecordingDeviceVolume(int volume) override;
  int GetRecordingDeviceVolume() override;
  int SetPlayoutDeviceVolume(int volume) override;
  int GetPlayoutDeviceVolume() override;
  int SetRecordingDeviceMute(bool mute) override;
  int SetRecordingDataMute(bool mute) override;
  bool GetRecordingDeviceMute() override;
  int SetPlayoutDeviceMute(bool mute) override;
  bool GetPlayoutDeviceMute() override;
  int StartRecordingDeviceTest() override;
  int StopRecordingDeviceTest() override;
  int StartPlayoutDeviceTest(const char* waveFilePath) override;
  int StopPlayoutDeviceTest() override;
  int StartAudioCapture() override;
  int StopAudioCapture() override;
  int StartAudioPlayer() override;
  int StopAudioPlayer() override;
  int EnableAudioLevelObserver(int deviceType, bool enable) override;
  int StartCaptureSpeakerOutput() override;
  int StopCaptureSpeakerOutput() override;
  int EnableSystemAudio(bool enabled) override;
  bool IsSystemAudioEnabled() override;

 private:
  WrappedTarget<RtcEngineAudioDeviceManager> target_;
};

}  // namespace vela::rtc
