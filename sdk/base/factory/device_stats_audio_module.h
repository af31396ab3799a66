// DeviceStatsAudioModule: the audio device module the media engine gets, a
// forwarding module around the factory's own device that tells the factory's
// statistics sources when recording and playout start and stop, so that
// "audio_device_buffer" is registered only while the device runs. The
// engine's audio state starts and stops the device through it; every other
// call goes straight to the device. The factory's own calls on the device
// (its extensions, the device controls) keep the device itself, and the
// device controls tell the sources what the device runs after each of their
// starts, stops, holds and switches (DeviceRunningSync).
//
// Threads: those of the device; the notifications take the sources' state
// lock, never while a device callback runs.
#pragma once

#include <memory>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {
class FactoryStatsSources;
}

namespace zuv::base {

class DeviceStatsAudioModule : public webrtc::AudioDeviceModule {
 public:
  static rtc::scoped_refptr<DeviceStatsAudioModule> Create(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                                                           std::shared_ptr<vela::media::FactoryStatsSources> sources);

  DeviceStatsAudioModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner,
                         std::shared_ptr<vela::media::FactoryStatsSources> sources);

  webrtc::AudioDeviceModule* inner() const { return inner_.get(); }

  // A start that succeeds marks its direction as the device runs it then (a
  // held playout answers 0 and stays stopped); a stop (whatever the device
  // answers: it no longer delivers) and Terminate mark it stopped.
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  int32_t Terminate() override;

  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override { return inner_->ActiveAudioLayer(audioLayer); }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override {
    return inner_->RegisterAudioCallback(audioCallback);
  }
  int32_t Init() override { return inner_->Init(); }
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
  int32_t InitPlayout() override { return inner_->InitPlayout(); }
  bool PlayoutIsInitialized() const override { return inner_->PlayoutIsInitialized(); }
  int32_t RecordingIsAvailable(bool* available) override { return inner_->RecordingIsAvailable(available); }
  int32_t InitRecording() override { return inner_->InitRecording(); }
  bool RecordingIsInitialized() const override { return inner_->RecordingIsInitialized(); }
  bool Playing() const override { return inner_->Playing(); }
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

 protected:
  // The last reference gone: the directions it started count as stopped.
  ~DeviceStatsAudioModule() override;

 private:
  const rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  const std::shared_ptr<vela::media::FactoryStatsSources> sources_;
};

}  // namespace zuv::base
