// Operations whose engine objects the private interface does not reach yet:
// mixed streams and the audio devices. Each answers its refusal value (-1,
// false, 0, null or nothing) and changes nothing.
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

void RtcPrivateInterfaceImpl::HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>&) {}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStreamAudio(const char*, const McuStreamSubscribeConfig*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeMcuStream(const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStreamVideo(const char*, const McuStreamSubscribeConfig*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::StopMcuStream(const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::UpdateMcuStreamSubscription(const char*, const McuSubscribeQuality*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetMcuStreamViewConfig(const char*, const McuStreamViewConfig*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::AddMcuStreamSink(const char*, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveMcuStreamSink(const char*, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SnapshotMcuStream(const char*, SnapshotFormat, int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurrentPlayoutDevice(char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetCurrentPlayoutDevice(const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurSpeakerLevel() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetDefaultPlayoutDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetDefaultPlayoutDevice(char*) {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_IsDefaultPlayoutDevice() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_ResetPlayoutDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SpeakerVolumeIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SpeakerMuteIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurrentRecordingDevice(char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetCurrentRecordingDevice(const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurMicLevel() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetDefaultRecordingDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetDefaultRecordingDevice(char*) {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_IsDefaultRecordingDevice() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_ResetRecordingDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_MicrophoneVolumeIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_MicrophoneMuteIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetPlayoutDevicePan(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StartPlayingAudioFile(const char*, int32_t, int32_t, int32_t, float) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StopPlayingAudioFile(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_PlayTone(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemRecordingDeviceVolume(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetSystemRecordingDeviceVolume(int32_t*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemPlayoutDeviceVolume(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetSystemPlayoutDeviceVolume(int32_t*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_LoopbackDeviceVolumeIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetSystemLoopbackDeviceVolume(int32_t*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemLoopbackDeviceVolume(uint32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetLoopbackDataScale(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetLoopbackDeviceMute(bool) {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_LoopbackDeviceMute() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_AlterAudioLayer(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_ActiveAudioLayer(int32_t*) {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_RecordingPermission() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoPlayoutIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetStereoPlayout(bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoPlayout(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoRecordingIsAvailable(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetStereoRecording(bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoRecording(bool*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_PlayoutDelay(uint16_t*) {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_BuiltInAECIsAvailable() {
  return false;
}

bool RtcPrivateInterfaceImpl::ADM_BuiltInAGCIsAvailable() {
  return false;
}

bool RtcPrivateInterfaceImpl::ADM_BuiltInNSIsAvailable() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInAEC(bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInAGC(bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInNS(bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableHardwareAec(bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetBuiltInAudioProcessingConfig(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StartRecording() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StopRecording() {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_Recording() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_StartPlayout() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StopPlayout() {
  return -1;
}

bool RtcPrivateInterfaceImpl::ADM_Playing() {
  return false;
}

ExternalAudioSourceHandle* RtcPrivateInterfaceImpl::ADM_CreateExternalAudioSource(int32_t) {
  return nullptr;
}

int32_t RtcPrivateInterfaceImpl::ADM_AddExternalAudioSource(ExternalAudioSourceHandle*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_RemoveExternalAudioSource(ExternalAudioSourceHandle*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_AddExternalAudioRenderSource(ExternalAudioSourceHandle*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_RemoveExternalAudioRenderSource(ExternalAudioSourceHandle*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StartExternalSourceAudioCapture() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StopExternalSourceAudioCapture() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StartRecordingDeviceTest() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StopRecordingDeviceTest() {
  return -1;
}

}  // namespace vela::rtc::priv
