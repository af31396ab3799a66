/*
 * Stands in for a device control that may not exist yet or may already be gone. SetImpl() stores a
 * weak reference; a forwarding method turns it into a strong one, passes its arguments on
 * unchanged and returns the control's own result. Without a control it returns a fixed fallback: a
 * failure code, false, zero, null or an empty list, depending on the return type. A few methods
 * answer by themselves and never look for the control. Nothing asked for while the control is
 * absent is stored or repeated later.
 */
#include "sdk/base/device_ctl/device_ctl_proxy.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

// Starts without a target, so forwarded calls give their fallbacks until SetImpl() has been
// called.
DeviceCtlProxy::DeviceCtlProxy(std::shared_ptr<vela::media::MvxConfig> config)
    : config_(std::move(config)) {}

// Destroying the proxy doesn't destroy the control, which is only referenced weakly.
DeviceCtlProxy::~DeviceCtlProxy() = default;

// Replaces the target for calls that start later; a call already under way finishes on the control
// it began with. A null |impl| detaches the proxy.
void DeviceCtlProxy::SetImpl(const std::shared_ptr<DeviceCtl>& impl) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_ = impl;
}

// The mutex covers only the step from weak to strong reference and is free again before the caller
// uses the result. A slow device call therefore doesn't block SetImpl(), and a control that calls
// back into the proxy doesn't deadlock on this mutex.
std::shared_ptr<DeviceCtl> DeviceCtlProxy::Target() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_.lock();
}

int32_t DeviceCtlProxy::Init() {
  // The local strong reference keeps the control alive until the call returns. If its other owners
  // let go meanwhile, the control is destroyed on this thread when |impl| goes out of scope. The
  // same holds for the other forwarding methods.
  if (auto impl = Target()) return impl->Init();
  return kDeviceCtlFailed;
}

// The target stays set, so calls made after this one still reach the control for as long as it
// lives.
int32_t DeviceCtlProxy::Uninit() {
  if (auto impl = Target()) return impl->Uninit();
  return kDeviceCtlFailed;
}

std::vector<VideoDeviceInfo> DeviceCtlProxy::VideoDeviceInfos() {
  if (auto impl = Target()) return impl->VideoDeviceInfos();
  // Looks the same as a system without cameras; the caller can't tell the two apart from the list.
  return {};
}

int32_t DeviceCtlProxy::PlugDeviceChanged() {
  if (auto impl = Target()) return impl->PlugDeviceChanged();
  return kDeviceCtlFailed;
}

// A registration made without a control is lost and not replayed by a later SetImpl(), so the
// caller has to look at the result and register again. This applies to the other observer
// registrations too.
int32_t DeviceCtlProxy::RegisterVideoDeviceInfoObserver(
    std::weak_ptr<VideoDeviceInfoObserver> observer) {
  if (auto impl = Target()) return impl->RegisterVideoDeviceInfoObserver(std::move(observer));
  return kDeviceCtlFailed;
}

// A null result may simply mean that there is no control, so check it before use. The proxy keeps
// no record of the capturers it hands out.
VideoCapturerImpl* DeviceCtlProxy::CreateVideoCapturer(int32_t type) {
  if (auto impl = Target()) return impl->CreateVideoCapturer(type);
  return nullptr;
}

// Forwards to the control's overload without a type, which leaves the choice of type to the
// control.
VideoCapturerImpl* DeviceCtlProxy::CreateVideoCapturer() {
  if (auto impl = Target()) return impl->CreateVideoCapturer();
  return nullptr;
}

// Without a control the pointer is left alone: the proxy neither frees it nor reports that nothing
// happened.
void DeviceCtlProxy::DestroyVideoCapturer(VideoCapturerImpl* capturer) {
  if (auto impl = Target()) impl->DestroyVideoCapturer(capturer);
}

// Takes a plain pointer, so unlike the weak observers there is nothing here that notices when the
// object is destroyed.
int32_t DeviceCtlProxy::RegisterRecordingLevelObserver(AudioLevelObserver* observer) {
  if (auto impl = Target()) return impl->RegisterRecordingLevelObserver(observer);
  return kDeviceCtlFailed;
}

// The observer is moved into the control, and the proxy keeps no copy.
int32_t DeviceCtlProxy::RegisterAudioDeviceObserver(std::weak_ptr<AudioDeviceObserver> observer) {
  if (auto impl = Target()) return impl->RegisterAudioDeviceObserver(std::move(observer));
  return kDeviceCtlFailed;
}

// The sink is passed on as a plain pointer and is not stored here.
int32_t DeviceCtlProxy::RegisterPlayoutDataObserver(AudioDeviceDataSink* sink) {
  if (auto impl = Target()) return impl->RegisterPlayoutDataObserver(sink);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::RegisterDeviceCtlCallbackObserver(
    std::weak_ptr<DeviceCtlCallbackObserver> observer) {
  if (auto impl = Target()) return impl->RegisterDeviceCtlCallbackObserver(std::move(observer));
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::GetCurMicLevel() {
  if (auto impl = Target()) return impl->GetCurMicLevel();
  // Zero and not a failure code, so a missing control reads like silence.
  return 0;
}

int32_t DeviceCtlProxy::GetCurSpeakerLevel() {
  if (auto impl = Target()) return impl->GetCurSpeakerLevel();
  return 0;
}

// Path, format, channels, rate and scale are passed on unchecked; any validation is up to the
// control.
int32_t DeviceCtlProxy::StartPlayingAudioFile(const std::string& path, int32_t format,
                                              int32_t channels, int32_t sample_rate,
                                              float volume_scale) {
  if (auto impl = Target())
    return impl->StartPlayingAudioFile(path, format, channels, sample_rate, volume_scale);
  return kDeviceCtlFailed;
}

// Goes to the control that is the target now. If it was replaced after playing began, the new one
// receives an id that came from the old one.
int32_t DeviceCtlProxy::StopPlayingAudioFile(int32_t file_id) {
  if (auto impl = Target()) return impl->StopPlayingAudioFile(file_id);
  return kDeviceCtlFailed;
}

// Register before starting a file: the end-of-file message is reported to the observer known when
// it arrives and isn't kept for a later one.
int32_t DeviceCtlProxy::RegisterAudioFileObserver(std::weak_ptr<AudioFileObserver> observer) {
  if (auto impl = Target()) return impl->RegisterAudioFileObserver(std::move(observer));
  return kDeviceCtlFailed;
}

// Still forwarded, so with a control present the result is the control's answer and not a fixed
// one.
int32_t DeviceCtlProxy::UnsupportedAudioOperation() {
  if (auto impl = Target()) return impl->UnsupportedAudioOperation();
  return kDeviceCtlFailed;
}

// There is no result to check: without a control the source is silently not added, and a control
// set later doesn't know of it.
void DeviceCtlProxy::AddExternalAudioSource(ExternalAudioSource* source) {
  if (auto impl = Target()) impl->AddExternalAudioSource(source);
}

// Does nothing without a control, so it may be called during shutdown after the control has gone.
void DeviceCtlProxy::RemoveExternalAudioSource(ExternalAudioSource* source) {
  if (auto impl = Target()) impl->RemoveExternalAudioSource(source);
}

// Render sources have calls of their own in the control; a source added here is to be removed by
// the matching render call.
void DeviceCtlProxy::AddExternalAudioRenderSource(ExternalAudioSource* source) {
  if (auto impl = Target()) impl->AddExternalAudioRenderSource(source);
}

void DeviceCtlProxy::RemoveExternalAudioRenderSource(ExternalAudioSource* source) {
  if (auto impl = Target()) impl->RemoveExternalAudioRenderSource(source);
}

bool DeviceCtlProxy::IsInitialized() {
  if (auto impl = Target()) return impl->IsInitialized();
  // False covers both a control that is not initialised and one that doesn't exist.
  return false;
}

// Null without a control, so check the pointer before walking the collection.
AudioDeviceCollection* DeviceCtlProxy::EnumerateRecordDevices() {
  if (auto impl = Target()) return impl->EnumerateRecordDevices();
  return nullptr;
}

AudioDeviceCollection* DeviceCtlProxy::EnumeratePlayoutDevices() {
  if (auto impl = Target()) return impl->EnumeratePlayoutDevices();
  return nullptr;
}

int16_t DeviceCtlProxy::PlayoutDevices() {
  if (auto impl = Target()) return impl->PlayoutDevices();
  // A count of zero lets a loop over device indexes simply end without a pass.
  return 0;
}

int16_t DeviceCtlProxy::RecordingDevices() {
  if (auto impl = Target()) return impl->RecordingDevices();
  return 0;
}

// Without a control neither buffer is written, so read |name| and |guid| only after a successful
// result.
int32_t DeviceCtlProxy::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  if (auto impl = Target()) return impl->PlayoutDeviceName(index, name, guid);
  return kDeviceCtlFailed;
}

// The index belongs to the list as the control sees it during this call. A device may come or go
// after the count was taken, so an index that was valid then can fail or name another device.
int32_t DeviceCtlProxy::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  if (auto impl = Target()) return impl->RecordingDeviceName(index, name, guid);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::AlterAudioLayer(int32_t audio_layer) {
  if (auto impl = Target()) return impl->AlterAudioLayer(audio_layer);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::ActiveAudioLayer() {
  if (auto impl = Target()) return impl->ActiveAudioLayer();
  // The failure code shares the return value with the layer number, so compare against it before
  // using the result as a layer.
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::RecordingPermission() {
  if (auto impl = Target()) return impl->RecordingPermission();
  // Reads as permission denied although nothing was asked of the system.
  return false;
}

// The three overloads stay separate down to the control: a number is taken as a list index, a
// WindowsDeviceType as that type and a string as a device id.
int32_t DeviceCtlProxy::SetPlayoutDevice(uint16_t index) {
  if (auto impl = Target()) return impl->SetPlayoutDevice(index);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetPlayoutDevice(WindowsDeviceType device) {
  if (auto impl = Target()) return impl->SetPlayoutDevice(device);
  return kDeviceCtlFailed;
}

// A string literal also ends up here, through its conversion to std::string.
int32_t DeviceCtlProxy::SetPlayoutDevice(const std::string& id) {
  if (auto impl = Target()) return impl->SetPlayoutDevice(id);
  return kDeviceCtlFailed;
}

// The control's message handler uses the same operation to move a selection that follows the
// default, so its effect isn't limited to calls from the application.
int32_t DeviceCtlProxy::SetDefaultPlayoutDevice() {
  if (auto impl = Target()) return impl->SetDefaultPlayoutDevice();
  return kDeviceCtlFailed;
}

// As with the names by index, the buffers stay unwritten when there is no control.
int32_t DeviceCtlProxy::GetDefaultPlayoutDevice(char* name, char* guid) {
  if (auto impl = Target()) return impl->GetDefaultPlayoutDevice(name, guid);
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::IsDefaultPlayoutDevice() {
  if (auto impl = Target()) return impl->IsDefaultPlayoutDevice();
  // Doesn't prove that a specific device was chosen; a missing control gives the same answer.
  return false;
}

// Recording has the same three overloads as playout, and they change the recording selection only.
int32_t DeviceCtlProxy::SetRecordingDevice(uint16_t index) {
  if (auto impl = Target()) return impl->SetRecordingDevice(index);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetRecordingDevice(WindowsDeviceType device) {
  if (auto impl = Target()) return impl->SetRecordingDevice(device);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetRecordingDevice(const std::string& id) {
  if (auto impl = Target()) return impl->SetRecordingDevice(id);
  return kDeviceCtlFailed;
}

// The control also uses this when the selected microphone disappears and its switches allow a
// fallback.
int32_t DeviceCtlProxy::SetDefaultRecordingDevice() {
  if (auto impl = Target()) return impl->SetDefaultRecordingDevice();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::GetDefaultRecordingDevice(char* name, char* guid) {
  if (auto impl = Target()) return impl->GetDefaultRecordingDevice(name, guid);
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::IsDefaultRecordingDevice() {
  if (auto impl = Target()) return impl->IsDefaultRecordingDevice();
  return false;
}

// Without a control |id| keeps its old content, so a reused string may still name an earlier
// device. Check the result first.
int32_t DeviceCtlProxy::GetCurrentPlayoutDevice(std::string& id) {
  if (auto impl = Target()) return impl->GetCurrentPlayoutDevice(id);
  return kDeviceCtlFailed;
}

// Success doesn't guarantee a usable id: after a failed switch to the default the control can
// return 0 together with an empty string.
int32_t DeviceCtlProxy::GetCurrentRecordingDevice(std::string& id) {
  if (auto impl = Target()) return impl->GetCurrentRecordingDevice(id);
  return kDeviceCtlFailed;
}

// The control runs the same reset by itself when a format change for playout is reported.
int32_t DeviceCtlProxy::ResetPlayoutDevice() {
  if (auto impl = Target()) return impl->ResetPlayoutDevice();
  return kDeviceCtlFailed;
}

// Counterpart for recording; a format change of kind 1 leads to it inside the control.
int32_t DeviceCtlProxy::ResetRecordingDevice() {
  if (auto impl = Target()) return impl->ResetRecordingDevice();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StartRecordingDeviceTest() {
  if (auto impl = Target()) return impl->StartRecordingDeviceTest();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StopRecordingDeviceTest() {
  if (auto impl = Target()) return impl->StopRecordingDeviceTest();
  return kDeviceCtlFailed;
}

// |available| is passed straight through and is not written without a control, so initialise it or
// check the result.
int32_t DeviceCtlProxy::PlayoutIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->PlayoutIsAvailable(available);
  return kDeviceCtlFailed;
}

// WebRTC audio modules expect playout to be initialised before it is started. The proxy doesn't
// enforce that order.
int32_t DeviceCtlProxy::InitPlayout() {
  if (auto impl = Target()) return impl->InitPlayout();
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::PlayoutIsInitialized() {
  if (auto impl = Target()) return impl->PlayoutIsInitialized();
  return false;
}

int32_t DeviceCtlProxy::RecordingIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->RecordingIsAvailable(available);
  // Here the answer is set to false even without a control, and a null pointer is tolerated on
  // this path. The result still reports failure.
  if (available) *available = false;
  return kDeviceCtlFailed;
}

// Has to come before StartRecording(), as on the playout side.
int32_t DeviceCtlProxy::InitRecording() {
  if (auto impl = Target()) return impl->InitRecording();
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::RecordingIsInitialized() {
  if (auto impl = Target()) return impl->RecordingIsInitialized();
  return false;
}

// The target is looked up again for each call. If it is replaced between InitPlayout() and this
// call, the new control is started without having been initialised through the proxy.
int32_t DeviceCtlProxy::StartPlayout() {
  if (auto impl = Target()) return impl->StartPlayout();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StopPlayout() {
  if (auto impl = Target()) return impl->StopPlayout();
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::Playing() {
  if (auto impl = Target()) return impl->Playing();
  // The proxy keeps no playing state of its own; false is also the answer when the control has
  // gone in the middle of playback.
  return false;
}

int32_t DeviceCtlProxy::StartRecording() {
  if (auto impl = Target()) return impl->StartRecording();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StopRecording() {
  if (auto impl = Target()) return impl->StopRecording();
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::Recording() {
  if (auto impl = Target()) return impl->Recording();
  // Like Playing(), this reflects the present control only.
  return false;
}

// Speaker and microphone are initialised separately from playout and recording, and each has its
// own query.
int32_t DeviceCtlProxy::InitSpeaker() {
  if (auto impl = Target()) return impl->InitSpeaker();
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::SpeakerIsInitialized() {
  if (auto impl = Target()) return impl->SpeakerIsInitialized();
  return false;
}

int32_t DeviceCtlProxy::InitMicrophone() {
  if (auto impl = Target()) return impl->InitMicrophone();
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::MicrophoneIsInitialized() {
  if (auto impl = Target()) return impl->MicrophoneIsInitialized();
  return false;
}

int32_t DeviceCtlProxy::SpeakerVolumeIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->SpeakerVolumeIsAvailable(available);
  return kDeviceCtlFailed;
}

// The value is not clamped here. Get the valid range from MinSpeakerVolume() and
// MaxSpeakerVolume() first.
int32_t DeviceCtlProxy::SetSpeakerVolume(uint32_t volume) {
  if (auto impl = Target()) return impl->SetSpeakerVolume(volume);
  return kDeviceCtlFailed;
}

// |volume| is written by the control alone; after a failure caused by its absence it still holds
// what the caller put there.
int32_t DeviceCtlProxy::SpeakerVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->SpeakerVolume(volume);
  return kDeviceCtlFailed;
}

// The two limits come from separate calls, so a device switch in between can pair the maximum of
// one device with the minimum of another.
int32_t DeviceCtlProxy::MaxSpeakerVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MaxSpeakerVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MinSpeakerVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MinSpeakerVolume(volume);
  return kDeviceCtlFailed;
}

// Kept apart from SpeakerVolume(): the control has separate calls for the two, so don't use one to
// confirm a value set through the other.
int32_t DeviceCtlProxy::GetSystemSpeakerVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->GetSystemSpeakerVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetSystemSpeakerVolume(uint32_t volume) {
  if (auto impl = Target()) return impl->SetSystemSpeakerVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MicrophoneVolumeIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->MicrophoneVolumeIsAvailable(available);
  return kDeviceCtlFailed;
}

// Not clamped either; the limits are those of MinMicrophoneVolume() and MaxMicrophoneVolume().
int32_t DeviceCtlProxy::SetMicrophoneVolume(uint32_t volume) {
  if (auto impl = Target()) return impl->SetMicrophoneVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MicrophoneVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MicrophoneVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MaxMicrophoneVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MaxMicrophoneVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MinMicrophoneVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MinMicrophoneVolume(volume);
  return kDeviceCtlFailed;
}

// Pairs with SetSystemMicrophoneVolume(), in the same way as on the speaker side.
int32_t DeviceCtlProxy::GetSystemMicrophoneVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->GetSystemMicrophoneVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetSystemMicrophoneVolume(uint32_t volume) {
  if (auto impl = Target()) return impl->SetSystemMicrophoneVolume(volume);
  return kDeviceCtlFailed;
}

// Loopback volume is forwarded to the control, whereas loopback mute further down is refused by
// the proxy itself.
int32_t DeviceCtlProxy::LoopbackDeviceVolumeIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->LoopbackDeviceVolumeIsAvailable(available);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MaxLoopbackDeviceVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MaxLoopbackDeviceVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MinLoopbackDeviceVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->MinLoopbackDeviceVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::GetSystemLoopbackDeviceVolume(uint32_t* volume) {
  if (auto impl = Target()) return impl->GetSystemLoopbackDeviceVolume(volume);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetSystemLoopbackDeviceVolume(uint32_t volume) {
  if (auto impl = Target()) return impl->SetSystemLoopbackDeviceVolume(volume);
  return kDeviceCtlFailed;
}

// The scale is passed on without a range check.
int32_t DeviceCtlProxy::SetLoopbackDataScale(int32_t scale) {
  if (auto impl = Target()) return impl->SetLoopbackDataScale(scale);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SpeakerMuteIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->SpeakerMuteIsAvailable(available);
  return kDeviceCtlFailed;
}

// A mute requested without a control is not remembered, so repeat it after a new control has been
// set.
int32_t DeviceCtlProxy::SetSpeakerMute(bool enable) {
  if (auto impl = Target()) return impl->SetSpeakerMute(enable);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SpeakerMute(bool* enabled) {
  if (auto impl = Target()) return impl->SpeakerMute(enabled);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetSpeakerPan(int32_t pan) {
  if (auto impl = Target()) return impl->SetSpeakerPan(pan);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MicrophoneMuteIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->MicrophoneMuteIsAvailable(available);
  return kDeviceCtlFailed;
}

// Separate from SetMicrophoneDataMute(): both go to different calls in the control, and switching
// one off says nothing about the other.
int32_t DeviceCtlProxy::SetMicrophoneMute(bool enable) {
  if (auto impl = Target()) return impl->SetMicrophoneMute(enable);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::MicrophoneMute(bool* enabled) {
  if (auto impl = Target()) return impl->MicrophoneMute(enabled);
  return kDeviceCtlFailed;
}

bool DeviceCtlProxy::MicrophoneDataIsMuted() {
  if (auto impl = Target()) return impl->MicrophoneDataIsMuted();
  // Without a control the answer is "not muted", so this can't confirm that an earlier mute is
  // still in force.
  return false;
}

// Returns nothing, so a request lost for want of a control goes unnoticed; MicrophoneDataIsMuted()
// can be asked afterwards.
void DeviceCtlProxy::SetMicrophoneDataMute(bool mute) {
  if (auto impl = Target()) impl->SetMicrophoneDataMute(mute);
}

// Refused here even when a control is present, with one error line for each call. |available| is
// not written, so don't read it after the failure.
int32_t DeviceCtlProxy::LoopbackDeviceMuteIsAvailable(bool* available) {
  VELA_LOG(ERROR) << "LoopbackDeviceMuteIsAvailable"
                  << ": " << kNotSupportedOnPlatform;
  return kDeviceCtlFailed;
}

// Also refused locally: |mute| is ignored and the loopback state doesn't change.
int32_t DeviceCtlProxy::SetLoopbackDeviceMute(bool mute) {
  VELA_LOG(ERROR) << "SetLoopbackDeviceMute"
                  << ": " << kNotSupportedOnPlatform;
  return kDeviceCtlFailed;
}

// Leaves |muted| unwritten, as there is no state to report.
int32_t DeviceCtlProxy::LoopbackDeviceMute(bool* muted) {
  VELA_LOG(ERROR) << "LoopbackDeviceMute"
                  << ": " << kNotSupportedOnPlatform;
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StereoPlayoutIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->StereoPlayoutIsAvailable(available);
  return kDeviceCtlFailed;
}

// Ask StereoPlayoutIsAvailable() first; this call doesn't do so by itself.
int32_t DeviceCtlProxy::SetStereoPlayout(bool enable) {
  if (auto impl = Target()) return impl->SetStereoPlayout(enable);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StereoPlayout(bool* enabled) {
  if (auto impl = Target()) return impl->StereoPlayout(enabled);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StereoRecordingIsAvailable(bool* available) {
  if (auto impl = Target()) return impl->StereoRecordingIsAvailable(available);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::SetStereoRecording(bool enable) {
  if (auto impl = Target()) return impl->SetStereoRecording(enable);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StereoRecording(bool* enabled) {
  if (auto impl = Target()) return impl->StereoRecording(enabled);
  return kDeviceCtlFailed;
}

// The delay is in milliseconds in 16 bits, so at most 65535 can be reported. It is left unwritten
// without a control.
int32_t DeviceCtlProxy::PlayoutDelay(uint16_t* delay_ms) {
  if (auto impl = Target()) return impl->PlayoutDelay(delay_ms);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::PlayTone(uint32_t tone_type) {
  if (auto impl = Target()) return impl->PlayTone(tone_type);
  return kDeviceCtlFailed;
}

// Not another name for StartRecording(): the control has a separate call for each, so stop with
// StopAudioRecording() what was started here.
int32_t DeviceCtlProxy::StartAudioRecording() {
  if (auto impl = Target()) return impl->StartAudioRecording();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StopAudioRecording() {
  if (auto impl = Target()) return impl->StopAudioRecording();
  return kDeviceCtlFailed;
}

// Pairs with StopAudioPlayout() in the same way.
int32_t DeviceCtlProxy::StartAudioPlayout() {
  if (auto impl = Target()) return impl->StartAudioPlayout();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StopAudioPlayout() {
  if (auto impl = Target()) return impl->StopAudioPlayout();
  return kDeviceCtlFailed;
}

// A constant answer that doesn't depend on the control, so it is the same before SetImpl() and
// after the control has gone. The next two queries work alike.
bool DeviceCtlProxy::BuiltInAECIsAvailable() { return true; }

bool DeviceCtlProxy::BuiltInAGCIsAvailable() { return true; }

bool DeviceCtlProxy::BuiltInNSIsAvailable() { return true; }

// Accepts either value and reports success without forwarding it, so the result doesn't show that
// any processing was switched. The AGC and NS versions do the same; EnableHardwareAec() is the
// call that reaches the control.
int32_t DeviceCtlProxy::EnableBuiltInAEC(bool enable) { return kDeviceCtlOk; }

int32_t DeviceCtlProxy::EnableBuiltInAGC(bool enable) { return kDeviceCtlOk; }

int32_t DeviceCtlProxy::EnableBuiltInNS(bool enable) { return kDeviceCtlOk; }

// The index and the failure code share the return value, so test for kDeviceCtlFailed before using
// it to address a device.
int32_t DeviceCtlProxy::GetPlayoutDeviceIndex(int32_t value) {
  if (auto impl = Target()) return impl->GetPlayoutDeviceIndex(value);
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::GetRecordingDeviceIndex(int32_t value) {
  if (auto impl = Target()) return impl->GetRecordingDeviceIndex(value);
  return kDeviceCtlFailed;
}

// Capturing the speaker output is refused by the proxy on this platform. The call fails at once,
// so there is nothing to stop afterwards.
int32_t DeviceCtlProxy::StartCaptureSpeakerOutput() {
  VELA_LOG(ERROR) << "StartCaptureSpeakerOutput"
                  << ": " << kNotSupportedOnPlatform;
  return kDeviceCtlFailed;
}

// Fails and logs like the start call; clean-up code shouldn't treat this as an error of its own.
int32_t DeviceCtlProxy::StopCaptureSpeakerOutput() {
  VELA_LOG(ERROR) << "StopCaptureSpeakerOutput"
                  << ": " << kNotSupportedOnPlatform;
  return kDeviceCtlFailed;
}

// The flag is ignored, since no speaker capture runs that it could apply to.
int32_t DeviceCtlProxy::SetCaptureSpeakerDataMute(bool mute) {
  VELA_LOG(ERROR) << "SetCaptureSpeakerDataMute"
                  << ": " << kNotSupportedOnPlatform;
  return kDeviceCtlFailed;
}

// Sources are added through AddExternalAudioSource(); this call only starts the capture and takes
// no source itself.
int32_t DeviceCtlProxy::StartExternalSourceAudioCapture() {
  if (auto impl = Target()) return impl->StartExternalSourceAudioCapture();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StopExternalSourceAudioCapture() {
  if (auto impl = Target()) return impl->StopExternalSourceAudioCapture();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::InitPlayoutErrorCode() {
  if (auto impl = Target()) return impl->InitPlayoutErrorCode();
  // Here the failure code may mean only that there is no control to ask, not that an earlier
  // InitPlayout() went wrong.
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::InitRecordingErrorCode() {
  if (auto impl = Target()) return impl->InitRecordingErrorCode();
  return kDeviceCtlFailed;
}

int32_t DeviceCtlProxy::StartPlayoutErrorCode() {
  if (auto impl = Target()) return impl->StartPlayoutErrorCode();
  return kDeviceCtlFailed;
}

// The four error code queries ask the present control, so a failure on a control that has since
// been replaced can't be looked up any more.
int32_t DeviceCtlProxy::StartRecordingErrorCode() {
  if (auto impl = Target()) return impl->StartRecordingErrorCode();
  return kDeviceCtlFailed;
}

// Unlike EnableBuiltInAEC(), this is forwarded, and its result is the control's own.
int32_t DeviceCtlProxy::EnableHardwareAec(bool enable) {
  if (auto impl = Target()) return impl->EnableHardwareAec(enable);
  return kDeviceCtlFailed;
}

// The proxy holds no reference for the returned pointer, and its own hold on the control ends with
// this call. Check for null before use.
CustomizedAudioDeviceImpl* DeviceCtlProxy::GetCustomizedAudioDevice() {
  if (auto impl = Target()) return impl->GetCustomizedAudioDevice();
  return nullptr;
}

// |mode| is passed on as a plain number without a check.
int32_t DeviceCtlProxy::SetBuiltInAudioProcessingConfig(int32_t mode) {
  if (auto impl = Target()) return impl->SetBuiltInAudioProcessingConfig(mode);
  return kDeviceCtlFailed;
}

// A hold set without a control is dropped, and a control set later starts without it, so compare
// the result before relying on the hold.
int32_t DeviceCtlProxy::SetPlayoutHold(bool hold) {
  if (auto impl = Target()) return impl->SetPlayoutHold(hold);
  return kDeviceCtlFailed;
}

// Independent of the playout hold; to hold both directions, make both calls and check both
// results.
int32_t DeviceCtlProxy::SetRecordingHold(bool hold) {
  if (auto impl = Target()) return impl->SetRecordingHold(hold);
  return kDeviceCtlFailed;
}
}  // namespace zuv::base
