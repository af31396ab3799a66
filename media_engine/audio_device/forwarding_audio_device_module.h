// ForwardingAudioDeviceModule: an AudioDeviceModule that hands every call
// to another module, the base of the wrappers that change only a few of
// them (PlayoutHoldDevice, the dependency factory's DeviceStatsAudioModule).
// |Base| is webrtc::AudioDeviceModule or an interface derived from it
// (ExtendedAudioDeviceModule); a wrapper overrides what it changes and
// inherits the rest.
//
// Threads: those of the wrapped module; the forwarding itself holds no state
// but the module, fixed at construction.
#pragma once

#include <type_traits>
#include <utility>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {

// Only the methods of AudioDeviceModule are forwarded, because inner_ is held as that type.
// Whatever a richer Base adds, such as the extensions of ExtendedAudioDeviceModule, keeps the
// behaviour Base gives it until the wrapper overrides it.
template <typename Base>
class ForwardingAudioDeviceModule : public Base {
  // std::is_base_of_v also holds when both types are the same class, so AudioDeviceModule itself
  // is accepted.
  static_assert(std::is_base_of_v<webrtc::AudioDeviceModule, Base>, "Base must be an AudioDeviceModule");

 public:
  using AudioLayer = webrtc::AudioDeviceModule::AudioLayer;
  using WindowsDeviceType = webrtc::AudioDeviceModule::WindowsDeviceType;

  // The wrapped module.
  webrtc::AudioDeviceModule* inner() const { return inner_.get(); }

  // The const methods can call the wrapped module freely, as a const scoped_refptr fixes the
  // pointer and not the object behind it. Out-parameters are passed on untouched.
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override { return inner_->ActiveAudioLayer(audioLayer); }
  // The callback goes straight to the wrapped module, so audio blocks do not pass through the
  // wrapper. One that wants to see or change audio has to override this and register a transport
  // of its own.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override {
    return inner_->RegisterAudioCallback(audioCallback);
  }
  // A wrapper that overrides this must still call it, or inner()->Init(), for the wrapped module
  // to be initialised.
  int32_t Init() override { return inner_->Init(); }
  int32_t Terminate() override { return inner_->Terminate(); }
  // State is asked of the wrapped module each time and not cached, so changes made to it directly
  // are seen here too.
  bool Initialized() const override { return inner_->Initialized(); }
  int16_t PlayoutDevices() override { return inner_->PlayoutDevices(); }
  int16_t RecordingDevices() override { return inner_->RecordingDevices(); }
  // Array parameters are plain pointers in C++, so the sizes are a promise by the caller and are
  // not checked here.
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->PlayoutDeviceName(index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return inner_->RecordingDeviceName(index, name, guid);
  }
  // The two overloads share a name: a wrapper that overrides only one hides the other for calls
  // made through its own type, unless it adds a using-declaration.
  int32_t SetPlayoutDevice(uint16_t index) override { return inner_->SetPlayoutDevice(index); }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override { return inner_->SetPlayoutDevice(device); }
  int32_t SetRecordingDevice(uint16_t index) override { return inner_->SetRecordingDevice(index); }
  int32_t SetRecordingDevice(WindowsDeviceType device) override { return inner_->SetRecordingDevice(device); }
  int32_t PlayoutIsAvailable(bool* available) override { return inner_->PlayoutIsAvailable(available); }
  int32_t InitPlayout() override { return inner_->InitPlayout(); }
  // Calls the wrapped module makes on itself do not come back through the wrapper. A wrapper that
  // answers StartPlayout without passing it on also leaves Playing() reporting the wrapped
  // module's state, so the two need to be considered together.
  int32_t StartPlayout() override { return inner_->StartPlayout(); }
  int32_t StopPlayout() override { return inner_->StopPlayout(); }
  bool PlayoutIsInitialized() const override { return inner_->PlayoutIsInitialized(); }
  int32_t RecordingIsAvailable(bool* available) override { return inner_->RecordingIsAvailable(available); }
  int32_t InitRecording() override { return inner_->InitRecording(); }
  bool RecordingIsInitialized() const override { return inner_->RecordingIsInitialized(); }
  bool Playing() const override { return inner_->Playing(); }
  // Recording is forwarded separately from playout, so a wrapper that alters only the playout
  // calls leaves capture as it was.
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
  // Const in the interface, unlike SpeakerMuteIsAvailable and its kind; with override, a signature
  // that differs in this is rejected by the compiler.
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
  // Availability and switching are separate calls; a wrapper that changes one of them for an
  // effect should keep the matching one consistent.
  int32_t EnableBuiltInAEC(bool enable) override { return inner_->EnableBuiltInAEC(enable); }
  int32_t EnableBuiltInAGC(bool enable) override { return inner_->EnableBuiltInAGC(enable); }
  int32_t EnableBuiltInNS(bool enable) override { return inner_->EnableBuiltInNS(enable); }
  // The WebRTC interface gives this method a body that answers -1, so without this line a wrapper
  // would still compile but would lose the wrapped module's count.
  int32_t GetPlayoutUnderrunCount() const override { return inner_->GetPlayoutUnderrunCount(); }

 protected:
  // Protected, so only a derived wrapper can be built. The module must not be null, since every
  // forwarded call dereferences it unchecked. The reference is taken by value and moved, which
  // avoids an extra count change.
  explicit ForwardingAudioDeviceModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner)
      : inner_(std::move(inner)) {}

  // Never reassigned, so threads can read the pointer without a lock. As a base-class member it is
  // released after the wrapper's own members are destroyed, so their destructors can still rely on
  // the wrapped module.
  const rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
};

}  // namespace vela::media
