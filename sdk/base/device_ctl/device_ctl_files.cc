// The device control's file playing, device tests and processing switches.
#include <memory>
#include <string>

#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "sdk/base/audio_device_ctl/file_audio_player.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"

namespace zuv::base {

// ---- Files (worker thread) -------------------------------------------------------------

int32_t DeviceCtlImpl::StartPlayingAudioFile(const std::string& path,
                                             int32_t format,
                                             int32_t channels,
                                             int32_t sample_rate,
                                             float volume_scale) {
  // The lambda captures the arguments by reference, so it relies on Guarded having run it before
  // this method returns.
  return Guarded("StartPlayingAudioFile", -1, [&](webrtc::AudioDeviceModule*) {
    // The player is made on first need, here or in RegisterAudioFileObserver, so starting a file
    // and registering an observer can come in either order and share one player.
    if (!file_player_) {
      file_player_ = std::make_shared<FileAudioPlayManager>(parts_.transport, parts_.worker_thread);
    }
    return file_player_->StartPlaying(path, format, channels, sample_rate, volume_scale);
  });
}

int32_t DeviceCtlImpl::StopPlayingAudioFile(int32_t file_id) {
  return Guarded("StopPlayingAudioFile", -1, [&](webrtc::AudioDeviceModule*) {
    // No player means that no file was started and no observer registered, so no id can be valid.
    // With a player, an unknown id is refused by StopPlaying instead.
    if (!file_player_) {
      VELA_LOG(INFO) << "Stop Playing Fail: " << file_id;
      return -1;
    }
    return file_player_->StopPlaying(file_id);
  });
}

int32_t DeviceCtlImpl::RegisterAudioFileObserver(std::weak_ptr<AudioFileObserver> observer) {
  return Guarded("RegisterAudioFileObserver", -1, [&](webrtc::AudioDeviceModule*) {
    // The observer is held weakly: registering does not keep it alive, and the caller must own it.
    // A second registration replaces the first, as there is one slot.
    file_audio_handler_.file_observer = std::move(observer);
    if (!file_player_) {
      file_player_ = std::make_shared<FileAudioPlayManager>(parts_.transport, parts_.worker_thread);
    }
    // The handler is a member of this object passed by address, so this object has to outlive any
    // message the player still sends to it.
    return file_player_->SetMessageHandler(&file_audio_handler_);
  });
}

// Does nothing if no player was made. The files are stopped but file_player_ stays set.
void DeviceCtlImpl::StopFilePlayers() {
  if (file_player_) file_player_->StopAll();
}

// An ended file stays with the file player, silent, until the application
// stops it; nothing is stopped here.
void DeviceCtlImpl::PlayFileEnded(int32_t file_id) {
  VELA_LOG_T(INFO) << "id=" << file_id;
}

// ---- Device test and speaker-output capture ---------------------------------------------

int32_t DeviceCtlImpl::StartRecordingDeviceTest() {
  // A controller, when there is one, takes the whole call. recording_device_test_ is then neither
  // read nor set, so the flag describes only tests started on the guarded path below.
  if (auto controller = Controller()) {
    VELA_LOG_T(INFO) << "StartRecordingDeviceTest";
    return controller->StartRecordingDeviceTest();
  }
  return Guarded("StartRecordingDeviceTest", -1, [&](webrtc::AudioDeviceModule*) {
    // Starts are not counted: a second start returns 0 without touching the transport, and a
    // single stop ends the test.
    if (recording_device_test_) return 0;
    if (!parts_.transport) {
      VELA_LOG_T(ERROR) << "StartRecordingDeviceTest: no audio transport";
      return -1;
    }
    const int32_t r = parts_.transport->SetInEarMonitoringEnable(true);
    // The flag is set only when the transport accepted the switch, so a failed start can be tried
    // again and a stop after it has nothing to undo.
    recording_device_test_ = r == 0;
    return r;
  });
}

int32_t DeviceCtlImpl::StopRecordingDeviceTest() {
  if (auto controller = Controller()) {
    VELA_LOG_T(INFO) << "StopRecordingDeviceTest";
    return controller->StopRecordingDeviceTest();
  }
  return Guarded("StopRecordingDeviceTest", -1, [&](webrtc::AudioDeviceModule*) {
    // Stopping when nothing runs counts as success.
    if (!recording_device_test_) return 0;
    recording_device_test_ = false;
    return parts_.transport ? parts_.transport->SetInEarMonitoringEnable(false) : -1;
  });
}

int32_t DeviceCtlImpl::StartCaptureSpeakerOutput() {
  if (auto controller = Controller()) {
    VELA_LOG_T(INFO) << "StartCaptureSpeakerOutput";
    return controller->StartCaptureSpeakerOutput();
  }
  // The check only adds a log line; the result is -1 with or without these parts.
  if (!parts_.worker_thread || !parts_.module) {
    VELA_LOG_T(INFO) << "StartCaptureSpeakerOutput" << " is invalid.";
  }
  return -1;  // no speaker-output capturer without the controller
}

int32_t DeviceCtlImpl::StopCaptureSpeakerOutput() {
  if (auto controller = Controller()) {
    VELA_LOG_T(INFO) << "StopCaptureSpeakerOutput";
    return controller->StopCaptureSpeakerOutput();
  }
  if (!parts_.worker_thread || !parts_.module) {
    VELA_LOG_T(INFO) << "StopCaptureSpeakerOutput" << " is invalid.";
  }
  return -1;
}

// ---- Processing switches ------------------------------------------------------------------

int32_t DeviceCtlImpl::SetBuiltInAudioProcessingConfig(int32_t mode) {
  if (auto controller = Controller()) {
    VELA_LOG_T(INFO) << "SetBuiltInAudioProcessingConfig";
    return controller->SetBuiltInAudioProcessingConfig(mode);
  }
  return Guarded("SetBuiltInAudioProcessingConfig", -1, [&](webrtc::AudioDeviceModule* module) {
    // Mode 1 keeps the built-in processing on, mode 2 bypasses it, and any other value, such as 7,
    // falls back to sys_ap_bypass from the configuration.
    const bool bypass =
        mode == 1   ? false
        : mode == 2 ? true
                    : vela::media::GetMvxConfig(config_)->GetAudioPreloadConfig().sys_ap_bypass;
    VELA_LOG_T(INFO) << "operator()" << ": " << "built-in processing will set to :" << bypass;
    // The module's answer: -1 where it has no built-in processing to switch.
    return vela::media::ExtensionsOf(module).BypassBuiltInAudioProcessing(bypass);
  });
}

int32_t DeviceCtlImpl::EnableHardwareAec(bool enable) {
  return Guarded("EnableHardwareAec", -1, [&](webrtc::AudioDeviceModule* module) {
    auto& extensions = vela::media::ExtensionsOf(module);
    // Without a hardware canceller the software one is the only one left:
    // it stays as it is.
    if (!extensions.HardwareAecIsAvailable()) {
      VELA_LOG_T(WARNING) << "EnableHardwareAec: no hardware echo cancellation here";
      return -1;
    }
    const int32_t ver = vela::media::GetMvxConfig(config_)->GetQrvAecConfig().ver;
    // The software canceller is set to the opposite of the hardware one, so that enable=true turns
    // it off and the two do not both run. Versions 3 and 5 leave it untouched, and so does a
    // control built from parts without a factory.
    if (ver != 3 && ver != 5 && parts_.factory) {
      AudioProcessingConfigImpl software(config_, parts_.factory);
      software.EnableEchoCancellation(!enable);
    }
    // The result is the module's answer alone; what the software switch did is not part of it.
    return extensions.EnableHardwareAec(enable);
  });
}

}  // namespace zuv::base
