// The audio device module of this system: the engine's AudioDeviceModule
// plus the operations the device control needs beyond it (system volumes,
// the loopback device, resets, tones, error codes, the message handler, the
// data observer, built-in processing switches).
//
// AudioDeviceExtensions holds those operations, each with the answer a module
// that does not provide it gives. ExtendedAudioDeviceModule is the module
// interface that carries them; the platform device (platform_audio_device.h)
// is one. Modules made elsewhere (the engine's test device) are plain
// AudioDeviceModules: ExtensionsOf answers the defaults for them.
//
// Threads: as the module's own operations. The platform device takes every
// call, extensions included, from any thread and runs it on its own thread
// "vela-audio-dev" (blocking the caller); a call from inside one of its audio
// callbacks is refused (-1, false). ExtensionsOf is safe from any thread.
//
// Result codes: int32 results are 0 on success and -1 on failure unless a
// line below says otherwise; volumes are PulseAudio volumes (0 silent,
// kNormalSystemVolume full scale), the same scale as SpeakerVolume.
#pragma once

#include <stdint.h>

#include "modules/audio_device/include/audio_device.h"

namespace rtc {
class MessageHandler;
}  // namespace rtc

namespace webrtc {
class AudioDeviceDataObserver;
}  // namespace webrtc

namespace vela::media {

// Full scale of the system volumes (PulseAudio's PA_VOLUME_NORM).
inline constexpr uint32_t kNormalSystemVolume = 0x10000U;

// The built-in tone of PlayTone type 0, mixed into what is played out.
inline constexpr uint32_t kBuiltInToneType = 0;
inline constexpr int kBuiltInToneHz = 1000;
inline constexpr int kBuiltInToneMs = 300;

class AudioDeviceExtensions {
 public:
  // ---- Devices -----------------------------------------------------------------
  // -1 while not initialised. Otherwise the playout side is reset and, when
  // playout runs, stopped, initialised and started again (on the device the
  // selection names now: a new default sink is followed); 0.
  virtual int32_t ResetPlayout() { return -1; }
  // As ResetPlayout; answers InitRecording's answer when recording ran
  // (started again only when that was 0), 0 otherwise.
  virtual int32_t ResetRecording() { return -1; }
  // The platform's device index of |value|. This platform has none: -1 with
  // the error line "Not supported on this platform".
  virtual int32_t GetPlayoutDeviceIndex(int32_t /*value*/) { return -1; }
  virtual int32_t GetRecordingDeviceIndex(int32_t /*value*/) { return -1; }
  // RecordingDeviceName with the device's transport type. Not provided on
  // this platform: -1.
  virtual int32_t RecordedDeviceName(uint16_t /*index*/,
                                     char /*name*/[webrtc::kAdmMaxDeviceNameSize],
                                     char /*guid*/[webrtc::kAdmMaxGuidSize],
                                     int32_t* /*transport_type*/) {
    return -1;
  }

  // ---- Playout hold ------------------------------------------------------------
  // For a custom render, where the application (not the device) pulls the
  // playout audio. While held, playout stays stopped whoever asks: holding
  // stops a running playout, InitPlayout and StartPlayout then do nothing and
  // answer 0 (the engine's audio state starts playout again for each new
  // receiving stream). What was asked meanwhile (init, start, stop) is kept;
  // releasing applies it. Holding twice or releasing twice changes nothing.
  // A module without it: -1 (playout is not held).
  virtual int32_t SetPlayoutHold(bool /*hold*/) { return -1; }
  virtual bool PlayoutHeld() { return false; }

  // ---- Permission, system volumes and mutes ----------------------------------------
  // Whether the application may record; true on this platform.
  virtual bool RecordingPermission() { return true; }
  // The selected sink's volume (index 0: the server's current default sink).
  virtual int32_t GetSystemSpeakerVolume(uint32_t* /*volume*/) { return -1; }
  // Above kNormalSystemVolume: -1.
  virtual int32_t SetSystemSpeakerVolume(uint32_t /*volume*/) { return -1; }
  // The selected source's volume (index 0: the current default source).
  virtual int32_t GetSystemMicrophoneVolume(uint32_t* /*volume*/) { return -1; }
  // Note the default: 1, not -1.
  virtual int32_t SetSystemMicrophoneVolume(uint32_t /*volume*/) { return 1; }
  // The loopback device is the monitor source of the current playout sink.
  virtual int32_t LoopbackDeviceVolumeIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t MaxLoopbackDeviceVolume(uint32_t* /*volume*/) { return -1; }
  virtual int32_t MinLoopbackDeviceVolume(uint32_t* /*volume*/) { return -1; }
  virtual int32_t GetSystemLoopbackDeviceVolume(uint32_t* /*volume*/) { return -1; }
  virtual int32_t SetSystemLoopbackDeviceVolume(uint32_t /*volume*/) { return -1; }
  virtual int32_t LoopbackDeviceMuteIsAvailable(bool* /*available*/) { return -1; }
  virtual int32_t SetLoopbackDeviceMute(bool /*mute*/) { return -1; }
  virtual int32_t LoopbackDeviceMute(bool* /*muted*/) { return -1; }
  // No panning on this platform: the default -1 stays.
  virtual int32_t SetSpeakerPan(int32_t /*pan*/) { return -1; }

  // ---- Tone and error codes ------------------------------------------------------
  // Every module provides it. kBuiltInToneType mixes the built-in tone into
  // the next kBuiltInToneMs of playout; other types and a module that is not
  // initialised: -1.
  virtual int32_t PlayTone(uint32_t tone_type) = 0;
  // 0 while initialised (-1 otherwise on the platform device).
  virtual int32_t InitPlayoutErrorCode() { return 0; }
  virtual int32_t InitRecordingErrorCode() { return 0; }
  virtual int32_t StartPlayoutErrorCode() { return 0; }
  virtual int32_t StartRecordingErrorCode() { return 0; }

  // ---- Notifications, observers, processing switches --------------------------------
  // Device messages for |handler| (null withdraws it). This platform sends
  // none: -1 with the error line "Not supported on this platform".
  virtual int32_t SetMessageHandler(rtc::MessageHandler* /*handler*/) { return -1; }
  // Ends the module's device information notifications; nothing by default.
  virtual void StopAudioDeviceInfoNotification() {}
  // Each recorded block goes to |observer| before the registered transport,
  // each played block after the transport filled it, on the audio threads.
  // Null removes it; once the call returns the old observer is not called.
  virtual int32_t SetAudioDeviceDataObserver(webrtc::AudioDeviceDataObserver* /*observer*/) {
    return -1;
  }
  // The platform's own capture processing switched off (true) or on.
  virtual int32_t BypassBuiltInAudioProcessing(bool /*bypass*/) { return -1; }
  // Hardware echo cancellation: none here. Callers leave the software echo
  // canceller alone when it is not available.
  virtual bool HardwareAecIsAvailable() { return false; }
  virtual int32_t EnableHardwareAec(bool /*enable*/) { return -1; }

 protected:
  AudioDeviceExtensions() = default;
  virtual ~AudioDeviceExtensions() = default;
  AudioDeviceExtensions(const AudioDeviceExtensions&) = delete;
  AudioDeviceExtensions& operator=(const AudioDeviceExtensions&) = delete;
};

class ExtendedAudioDeviceModule : public webrtc::AudioDeviceModule,
                                  public AudioDeviceExtensions {
 protected:
  // Makes the module known to ExtensionsOf for its lifetime.
  ExtendedAudioDeviceModule();
  ~ExtendedAudioDeviceModule() override;
};

// The extensions of |module|: its own when it is an ExtendedAudioDeviceModule,
// else (and for null) an object answering the defaults (PlayTone: -1). Valid
// while the caller holds a reference on |module|. The engine's modules carry
// no type information to cast with, so live modules are looked up by address.
AudioDeviceExtensions& ExtensionsOf(const webrtc::AudioDeviceModule* module);

}  // namespace vela::media
