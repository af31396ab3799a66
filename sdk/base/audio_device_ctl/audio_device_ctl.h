// AudioDeviceCtl: the audio device controller, the device control's audio
// half under "enable_audio_device_thread". DeviceCtlImpl makes one in Init,
// holds it shared and forwards the audio-device operations it offers
// (selection, enumeration, module queries and settings, mutes, pan,
// recording and playout start/stop, device tests, speaker-output capture,
// built-in processing, permission, observer registration).
//
// Every operation body runs on the dependency factory's "device_thread" and
// talks to its audio device module and the engine's audio transport there.
// Threads, for every public operation:
//  - on the device thread, or when there is none: the body runs at once;
//  - on any other thread: the body runs on the device thread as a blocking
//    call and the caller gets the real answer (a device thread that is
//    stopping gives the refusal value instead);
//  - on the audio device's own thread or inside an audio callback (which the
//    device thread may be waiting for): refused at once with one line, the
//    refusal value and out-parameters cleared; nothing waits.
// Either way the registered DeviceCtlCallbackObserver is told the answer on
// the device thread, after the body ran.
//
// Result codes: int32 answers are the module's (0 success, negative
// failure) or kRefused (-1): a refused call, a null out-parameter, Init
// while initialised, Uninit while not, speaker-output capture (none on this
// platform). Bool answers are false when refused.
//
// Lifetime: hold it by shared_ptr (Create). A call keeps the controller
// alive until it returns: calls waiting for the device thread when the last
// other reference goes still run (and notify) first, and an observer may
// drop the last reference (an SDK Uninit from a callback): destruction then
// happens on the device thread when the call is over. The destructor never
// waits for a thread: on the device thread it hands what owns that thread
// (the dependency factory, keep_alive) to a short-lived thread of its own to
// release, so the device thread is never joined from itself.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/scoped_refptr.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_handler.h"
#include "media_engine/rtc_base/message_thread.h"
#include "modules/audio_device/include/audio_device.h"
#include "sdk/base/device_ctl/audio_device_collection.h"

namespace vela::media {
class FactoryStatsSources;
}

namespace zuv::base {

class AudioTransportImpl2;
class PeerConnectionDependencyFactory;
class ZuvFactory;

// What the controller reports. Every method has an empty default and is
// called on the device thread after the operation ran. Ids are the module's
// device ids (PulseAudio names); "default" names the follow-the-default
// state in the current-device reports.
class DeviceCtlCallbackObserver {
 public:
  virtual ~DeviceCtlCallbackObserver() = default;
  virtual void OnIsInitialized(bool /*initialized*/) {}
  virtual void OnEnumerateRecordDevices(std::shared_ptr<AudioDeviceCollection> /*devices*/) {}
  virtual void OnEnumeratePlayoutDevices(std::shared_ptr<AudioDeviceCollection> /*devices*/) {}
  virtual void OnRecordingPermission(bool /*granted*/) {}
  virtual void OnSetPlayoutDevice(int32_t /*result*/, std::string /*id*/) {}
  virtual void OnSetDefaultPlayoutDevice(int32_t /*result*/) {}
  virtual void OnGetCurrentPlayoutDevice(std::string /*id*/) {}
  virtual void OnResetPlayoutDevice(int32_t /*result*/) {}
  virtual void OnSetRecordingDevice(int32_t /*result*/, std::string /*id*/) {}
  virtual void OnSetDefaultRecordingDevice(int32_t /*result*/) {}
  virtual void OnGetCurrentRecordingDevice(std::string /*id*/) {}
  virtual void OnResetRecordingDevice(int32_t /*result*/) {}
  virtual void OnSpeakerVolumeIsAvailable(bool /*available*/, int32_t /*result*/) {}
  virtual void OnGetSystemSpeakerVolume(uint32_t /*volume*/, int32_t /*result*/) {}
  virtual void OnSetSystemSpeakerVolume(int32_t /*result*/) {}
  virtual void OnMicrophoneVolumeIsAvailable(bool /*available*/, int32_t /*result*/) {}
  virtual void OnGetSystemMicrophoneVolume(uint32_t /*volume*/, int32_t /*result*/) {}
  virtual void OnSetSystemMicrophoneVolume(int32_t /*result*/) {}
  virtual void OnSpeakerMuteIsAvailable(bool /*available*/, int32_t /*result*/) {}
  virtual void OnSetSpeakerMute(int32_t /*result*/) {}
  virtual void OnSpeakerMute(bool /*muted*/, int32_t /*result*/) {}
  virtual void OnSetSpeakerPan(int32_t /*result*/) {}
  virtual void OnMicrophoneMuteIsAvailable(bool /*available*/, int32_t /*result*/) {}
  virtual void OnSetMicrophoneMute(int32_t /*result*/) {}
  virtual void OnMicrophoneMute(bool /*muted*/, int32_t /*result*/) {}
  virtual void OnMicrophoneDataIsMuted(bool /*muted*/) {}
  virtual void OnStartAudioRecording(int32_t /*result*/, std::string /*id*/) {}
  virtual void OnStopAudioRecording(int32_t /*result*/) {}
  virtual void OnStartAudioPlayout(int32_t /*result*/, std::string /*id*/) {}
  virtual void OnStopAudioPlayout(int32_t /*result*/) {}
  virtual void OnStartCaptureSpeakerOutput(int32_t /*result*/) {}
  virtual void OnStopCaptureSpeakerOutput(int32_t /*result*/) {}
  virtual void OnStartRecordingDeviceTest(int32_t /*result*/) {}
  virtual void OnStopRecordingDeviceTest(int32_t /*result*/) {}
  // The module's answer to the built-in processing switch.
  virtual void OnSetBuiltInAudioProcessingConfig(int32_t /*result*/) {}
  // Device messages: this platform's module sends none (it refuses a
  // message handler), so these stay silent on Linux.
  virtual void OnAudioDeviceChanged(int32_t /*type*/,
                                    std::shared_ptr<AudioDeviceCollection> /*devices*/,
                                    std::string /*id*/,
                                    int32_t /*state*/) {}
  virtual void OnDefaultAudioDeviceChanged(int32_t /*type*/,
                                           std::shared_ptr<AudioDeviceCollection> /*devices*/,
                                           std::string /*id*/) {}
  virtual void OnAudioDeviceMuteChanged(int32_t /*type*/, int32_t /*mute*/) {}
  virtual void OnAudioDeviceVolumeChanged(int32_t /*type*/, int32_t /*volume*/) {}
};

// What the controller drives: normally the parts of one dependency factory
// (PartsOf); tests assemble their own around a fake module.
struct AudioDeviceCtlParts {
  // Kept for the controller's life; may be null.
  std::shared_ptr<PeerConnectionDependencyFactory> factory;
  // Null: every body runs on the caller's thread.
  rtc::MessageThread* device_thread = nullptr;
  // Null: operations answer their refusal values.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
  // The engine's transport with the recorded-data mute and in-ear
  // monitoring. Null: Init registers no callback and those operations
  // answer their refusal values.
  AudioTransportImpl2* transport = nullptr;
  // True on a thread that must never wait for the device thread (the audio
  // device's own thread, an audio callback). Unset: never.
  std::function<bool()> must_not_wait;
  // The factory's device-wide statistics: device switches report their
  // steps there. Null: none.
  std::shared_ptr<vela::media::FactoryStatsSources> statistics;
  // Holds whatever owns the threads above when no factory does (tests).
  std::shared_ptr<void> keep_alive;
};

class AudioDeviceCtl : public rtc::MessageHandler,
                       public std::enable_shared_from_this<AudioDeviceCtl> {
 public:
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kRefused = -1;
  // What GetCurrent*Device reports while the default device is followed.
  static constexpr char kDefaultDeviceId[] = "default";

  // The parts of |factory| (empty for null).
  static AudioDeviceCtlParts PartsOf(const std::shared_ptr<PeerConnectionDependencyFactory>& factory);

  static std::shared_ptr<AudioDeviceCtl> Create(
      std::shared_ptr<vela::media::MvxConfig> config,
      std::shared_ptr<PeerConnectionDependencyFactory> factory,
      ZuvFactory* owner);
  static std::shared_ptr<AudioDeviceCtl> CreateWithParts(
      std::shared_ptr<vela::media::MvxConfig> config,
      AudioDeviceCtlParts parts,
      ZuvFactory* owner = nullptr);

  ~AudioDeviceCtl() override;
  AudioDeviceCtl(const AudioDeviceCtl&) = delete;
  AudioDeviceCtl& operator=(const AudioDeviceCtl&) = delete;

  // ---- Lifecycle ------------------------------------------------------------------
  // Module Init (answer ignored), the transport registered as its callback,
  // both caches filled, the default playout then recording device selected.
  int32_t Init();
  // Message handler withdrawn, playout and recording stopped, callback
  // removed, module terminated, caches emptied.
  int32_t Uninit();
  bool IsInitialized();
  int32_t RegisterDeviceCtlCallbackObserver(std::weak_ptr<DeviceCtlCallbackObserver> observer);

  // ---- Module queries and settings --------------------------------------------------
  bool RecordingPermission();
  int32_t SpeakerVolumeIsAvailable(bool* available);
  int32_t GetSystemSpeakerVolume(uint32_t* volume);
  int32_t SetSystemSpeakerVolume(uint32_t volume);
  int32_t MicrophoneVolumeIsAvailable(bool* available);
  int32_t GetSystemMicrophoneVolume(uint32_t* volume);
  int32_t SetSystemMicrophoneVolume(uint32_t volume);
  int32_t SpeakerMuteIsAvailable(bool* available);
  int32_t SetSpeakerMute(bool enable);
  int32_t SpeakerMute(bool* muted);
  int32_t SetSpeakerPan(int32_t pan);
  int32_t MicrophoneMuteIsAvailable(bool* available);
  int32_t SetMicrophoneMute(bool enable);
  int32_t MicrophoneMute(bool* muted);
  // The engine transport's recorded-data mute.
  bool MicrophoneDataIsMuted();
  void SetMicrophoneDataMute(bool mute);
  // No speaker-output capturer on this platform: always kRefused.
  int32_t StartCaptureSpeakerOutput();
  int32_t StopCaptureSpeakerOutput();
  // In-ear monitoring on / off: the microphone is heard on the speaker.
  int32_t StartRecordingDeviceTest();
  int32_t StopRecordingDeviceTest();
  // 1: built-in processing on, 2: bypassed, other: "sysApBypass" of the
  // audio preload section. The module's answer.
  int32_t SetBuiltInAudioProcessingConfig(int32_t mode);

  // ---- Selection, enumeration, transport control ----------------------------------------
  std::shared_ptr<AudioDeviceCollection> EnumerateRecordDevices();
  std::shared_ptr<AudioDeviceCollection> EnumeratePlayoutDevices();
  int32_t SetPlayoutDevice(const std::string& id);
  int32_t SetDefaultPlayoutDevice();
  // Always 0 (kRefused when refused); |id| is "" after a failed switch or
  // start, kDefaultDeviceId while following the default, else the id.
  int32_t GetCurrentPlayoutDevice(std::string& id);
  int32_t ResetPlayoutDevice();
  int32_t SetRecordingDevice(const std::string& id);
  int32_t SetDefaultRecordingDevice();
  int32_t GetCurrentRecordingDevice(std::string& id);
  int32_t ResetRecordingDevice();
  int32_t StartAudioRecording();
  int32_t StopAudioRecording();
  int32_t StartAudioPlayout();
  int32_t StopAudioPlayout();

  // rtc::MessageHandler: nothing registers the controller for device
  // messages on this platform; anything addressed to it is logged and freed.
  void OnMessage(rtc::Message* msg) override;

  // ---- Device-thread state, for tests (read on the device thread) ----------------
  struct DirectionSnapshot {
    std::unordered_map<std::string, int32_t> cache;
    std::string default_id;
    std::string current_id;
    int32_t index = -1;
    int32_t error = 0;
    bool follows_default = true;
    bool started = false;
  };
  DirectionSnapshot RecordingForTesting();
  DirectionSnapshot PlayoutForTesting();

  // Defined in the .cc: one direction's state, and its module calls and log
  // texts.
  struct Direction;
  struct Texts;

 private:
  AudioDeviceCtl(std::shared_ptr<vela::media::MvxConfig> config,
                 AudioDeviceCtlParts parts,
                 ZuvFactory* owner);

  // The thread rule: |body| on the device thread, or |refusal|.
  template <class R, class F>
  R Run(const char* name, R refusal, F&& body);
  template <class F>
  void Notify(F&& call);

  // Bodies (device thread).
  int32_t InitBody();
  int32_t UninitBody();
  void InitDevice();
  int32_t CacheDeviceInfo(const Texts& t, Direction& d);
  int32_t SetDeviceById(const Texts& t, Direction& d, const std::string& id);
  int32_t SetDefaultDevice(const Texts& t, Direction& d);
  int32_t SetDeviceInternal(const Texts& t, Direction& d, uint16_t index);
  int32_t StartAudio(const Texts& t, Direction& d);
  int32_t StopAudio(const Texts& t, Direction& d);
  void CurrentDevice(const Texts& t, const Direction& d, std::string& id);
  std::shared_ptr<AudioDeviceCollection> Enumerate(int32_t kind);
  int32_t SetInEarMonitoring(bool enable);

  const std::shared_ptr<vela::media::MvxConfig> config_;
  AudioDeviceCtlParts parts_;  // moved from only by the destructor
  ZuvFactory* const owner_;  // stored only
  const bool mac_audio_share_bugfix_;
  std::atomic<bool> initialized_{false};

  // Device-thread state.
  std::weak_ptr<DeviceCtlCallbackObserver> observer_;
  std::unique_ptr<Direction> recording_;
  std::unique_ptr<Direction> playout_;
};

}  // namespace zuv::base
