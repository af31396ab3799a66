// The audio device manager's call records, shared by its two sources.
#pragma once

#include <string>

#include "src/devices/engine_device_manager_impl.h"

namespace vela::rtc {

enum class RtcEngineAudioDeviceManagerImpl::Op {
  kSetCurrentRecordingDeviceId,
  kSetCurrentPlayoutDeviceId,
  kSetRecordingDeviceVolume,
  kSetPlayoutDeviceVolume,
  kSetRecordingDeviceMute,
  kSetPlayoutDeviceMute,
  kSetRecordingDataMute,
  kStartRecordingDeviceTest,
  kStopRecordingDeviceTest,
  kStartPlayoutDeviceTest,
  kStopPlayoutDeviceTest,
  kStartAudioCapture,
  kStopAudioCapture,
  kStartAudioPlayer,
  kStopAudioPlayer,
  kEnableSystemAudio,
};

// One state-changing call with its own copy of the arguments (a posted call
// outlives the caller's texts).
struct RtcEngineAudioDeviceManagerImpl::Call {
  Op op;
  std::string text;  // device id or file path
  int value = 0;     // volume
  bool flag = false;  // mute, enable
};

}  // namespace vela::rtc
