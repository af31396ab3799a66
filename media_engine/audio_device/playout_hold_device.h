// PlayoutHoldDevice: a plain AudioDeviceModule (the hardware-free test
// device, which also stands in where no platform device initialises) with
// the playout hold of AudioDeviceExtensions added, so that a custom render
// is the only puller of the playout audio whatever device the factory made.
//
// Without the hold, a custom render beside the device's own playout pulls
// the engine's playout mix from two threads, each half of the blocks, and in
// two formats when the render's differs from the device's (the engine's
// playout pump pulls 48 kHz stereo, the test device plays mono). The audio
// processing module then re-initialises at every change of the far-end
// format, resetting echo cancellation and noise suppression every 10 ms,
// which with both on turns the captured signal into silence.
//
// Every call but the playout start, stop and initialisation goes straight
// to the module. While held (SetPlayoutHold(true)) the module's playout is
// stopped and InitPlayout, StartPlayout and StopPlayout answer 0 without
// reaching it; what they asked is kept and applied at the release. The other
// extensions answer the defaults of a module without them (PlayTone -1).
//
// Threads: those of the module. The hold and the playout calls it governs
// are serialised by one lock, held across the module's own call; the
// module's audio callbacks never take it.
#pragma once

#include <mutex>

#include "api/scoped_refptr.h"
#include "media_engine/audio_device/extended_audio_device_module.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {

class PlayoutHoldDevice : public ExtendedAudioDeviceModule {
 public:
  // Null when |inner| is null.
  static rtc::scoped_refptr<webrtc::AudioDeviceModule> Create(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);

  explicit PlayoutHoldDevice(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner);

  // ---- The hold and the playout calls it governs -----------------------------------
  int32_t SetPlayoutHold(bool hold) override;
  bool PlayoutHeld() override;
  int32_t InitPlayout() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  int32_t PlayTone(uint32_t /*tone_type*/) override { return -1; }

  // ---- Straight to the module -----------------------------------------------------
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override { return inner_->ActiveAudioLayer(audioLayer); }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override {
    return inner_->RegisterAudioCallback(audioCallback);
  }
  int32_t Init() override { return inner_->Init(); }
  int32_t Terminate() override { return inner_->Terminate(); }
  bool Initialized() const override { return inner_->Initialized(); }
  int16_t PlayoutDevices() override { return inner_->PlayoutDevices(); }
  int16_t RecordingDevices() override { return inner_->RecordingDevices(); }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->PlayoutDeviceName(index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->RecordingDeviceName(index, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t index) override { return inner_->SetPlayoutDevice(index); }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override { return inner_->SetPlayoutDevice(device); }
  int32_t SetRecordingDevice(uint16_t index) override { return inner_->SetRecordingDevice(index); }
  int32_t SetRecordingDevice(WindowsDeviceType device) override { return inner_->SetRecordingDevice(device); }
  int32_t PlayoutIsAvailable(bool* available) override { return inner_->PlayoutIsAvailable(available); }
  bool PlayoutIsInitialized() const override { return inner_->PlayoutIsInitialized(); }
  int32_t RecordingIsAvailable(bool* available) override { return inner_->RecordingIsAvailable(available); }
  int32_t InitRecording() override { return inner_->InitRecording(); }
  bool RecordingIsInitialized() const override { return inner_->RecordingIsInitialized(); }
  bool Playing() const override { return inner_->Playing(); }
  int32_t StartRecording() override { return inner_->StartRecording(); }
  int32_t StopRecording() override { return inner_->StopRecording(); }
  bool Recording() const override { return inner_->Recording(); }
  int32_t InitSpeaker() override { return inner_->InitSpeaker(); }
  bool SpeakerIsInitialized() const override { return inner_->SpeakerIsInitialized(); }
  int32_t InitMicrophone() override { return inner_->InitMicrophone(); }
  bool MicrophoneIsInitialized() const override { return inner_->MicrophoneIsInitialized(); }
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return inner_->SpeakerVolumeIsAvailable(available); }
  int32_t SetSpeakerVolume(uint32_t volume) override { return inner_->SetSpeakerVolume(volume); }
  int32_t SpeakerVolume(uint32_t* volume) const override { return inner_->SpeakerVolume(volume); }
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override { return inner_->MaxSpeakerVolume(maxVolume); }
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override { return inner_->MinSpeakerVolume(minVolume); }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    return inner_->MicrophoneVolumeIsAvailable(available);
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override { return inner_->SetMicrophoneVolume(volume); }
  int32_t MicrophoneVolume(uint32_t* volume) const override { return inner_->MicrophoneVolume(volume); }
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override { return inner_->MaxMicrophoneVolume(maxVolume); }
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override { return inner_->MinMicrophoneVolume(minVolume); }
  int32_t SpeakerMuteIsAvailable(bool* available) override { return inner_->SpeakerMuteIsAvailable(available); }
  int32_t SetSpeakerMute(bool enable) override { return inner_->SetSpeakerMute(enable); }
  int32_t SpeakerMute(bool* enabled) const override { return inner_->SpeakerMute(enabled); }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return inner_->MicrophoneMuteIsAvailable(available); }
  int32_t SetMicrophoneMute(bool enable) override { return inner_->SetMicrophoneMute(enable); }
  int32_t MicrophoneMute(bool* enabled) const override { return inner_->MicrophoneMute(enabled); }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return inner_->StereoPlayoutIsAvailable(available);
  }
  int32_t SetStereoPlayout(bool enable) override { return inner_->SetStereoPlayout(enable); }
  int32_t StereoPlayout(bool* enabled) const override { return inner_->StereoPlayout(enabled); }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return inner_->StereoRecordingIsAvailable(available);
  }
  int32_t SetStereoRecording(bool enable) override { return inner_->SetStereoRecording(enable); }
  int32_t StereoRecording(bool* enabled) const override { return inner_->StereoRecording(enabled); }
  int32_t PlayoutDelay(uint16_t* delayMS) const override { return inner_->PlayoutDelay(delayMS); }
  bool BuiltInAECIsAvailable() const override { return inner_->BuiltInAECIsAvailable(); }
  bool BuiltInAGCIsAvailable() const override { return inner_->BuiltInAGCIsAvailable(); }
  bool BuiltInNSIsAvailable() const override { return inner_->BuiltInNSIsAvailable(); }
  int32_t EnableBuiltInAEC(bool enable) override { return inner_->EnableBuiltInAEC(enable); }
  int32_t EnableBuiltInAGC(bool enable) override { return inner_->EnableBuiltInAGC(enable); }
  int32_t EnableBuiltInNS(bool enable) override { return inner_->EnableBuiltInNS(enable); }
  int32_t GetPlayoutUnderrunCount() const override { return inner_->GetPlayoutUnderrunCount(); }

 private:
  // The playout state asked for while held.
  enum class Wish { kStopped, kInitialized, kPlaying };

  const rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  std::mutex mutex_;
  bool held_ = false;            // guarded by mutex_
  Wish wish_ = Wish::kStopped;   // guarded by mutex_
};

}  // namespace vela::media
