// Operations whose engine objects the private interface does not reach yet:
// participant queries and remote control, the track, processing, device and
// utility passthroughs, publishing and subscribing by id, attributes, sinks,
// snapshots and mixed streams. Each answers its refusal value (-1, false, 0,
// null or nothing) and changes nothing.
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

void RtcPrivateInterfaceImpl::HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>&) {}

void RtcPrivateInterfaceImpl::HandlePublishStreamAttributes(int, int, const std::shared_ptr<zuv::base::LocalStream>&) {}

void RtcPrivateInterfaceImpl::HandleUnPublishStreamAttributes(int, int,
                                                              const std::shared_ptr<zuv::base::LocalStream>&) {}

int32_t RtcPrivateInterfaceImpl::GetUserParticipantId(const char*, char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetRemoteAudioTrackStreamId(const char*, int32_t, char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetAudioTrackSessionId(const char*, int32_t, char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackStreamId(const char*, int32_t, char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackSessionId(const char*, int32_t, char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetUserParticipantInfo(const char*, char*, char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetParticipantsAndStreams(const char* const*, int32_t, int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::NotifyParticipantsLeft(const char* const*, int32_t) {
  return -1;
}

void RtcPrivateInterfaceImpl::UpdateGraySwitchConfig(const char*, bool) {}

void RtcPrivateInterfaceImpl::ClearRenderContent(const char*, int32_t, void*) {}

void RtcPrivateInterfaceImpl::SetWatermark(const char*, int32_t, void*, const uint8_t*, int32_t, int32_t) {}

int32_t RtcPrivateInterfaceImpl::PublishLocalAudioStreamWithOptions(int32_t, const VideoTrackPublishOptions*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::UnpublishLocalAudioStream() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::PublishVideoTrack(int32_t, const VideoTrackPublishOptions*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::UnPublishVideoTrack(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoRuntimeMaxBitrate(int32_t, int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedTrackOperation() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackEnabled(int32_t, bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::PauseVideoTrackCapture(int32_t, int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ResumeVideoTrackCapture(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackCamera(int32_t, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackScreen(int32_t, const VideoTrackScreenSource*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::StartPreview(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::StopPreview(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::StartCapture(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::StopCapture(int32_t) {
  return -1;
}

bool RtcPrivateInterfaceImpl::IsCapturing(int32_t) {
  return false;
}

void RtcPrivateInterfaceImpl::AddLocalAudioTrackAttribute(int32_t, const char*, const char*) {}

void RtcPrivateInterfaceImpl::RemoveLocalAudioTrackAttribute(int32_t, const char*) {}

void RtcPrivateInterfaceImpl::AddLocalVideoTrackAttribute(int32_t, const char*, const char*) {}

void RtcPrivateInterfaceImpl::RemoveLocalVideoTrackAttribute(int32_t, const char*) {}

void RtcPrivateInterfaceImpl::GetRemoteAudioTrackAttributes(const char*, int32_t, AttributeVisitor, void*) {}

void RtcPrivateInterfaceImpl::GetVideoTrackAttributes(const char*, int32_t, AttributeVisitor, void*) {}

int32_t RtcPrivateInterfaceImpl::SubscribeVideoTrack(const char*, int32_t, const VideoTrackSubscribeOptions*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeVideoTrack(const char*, int32_t) {
  return -1;
}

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

int32_t RtcPrivateInterfaceImpl::MuteRemoteAudioTrack(const char*, int32_t, bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::MuteRemoteVideoTrack(const char*, int32_t, bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetMcuStreamViewConfig(const char*, const McuStreamViewConfig*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::AddLocalVideoTrackSink(int32_t, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveLocalVideoTrackSink(int32_t, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::AddRemoteVideoTrackSink(const char*, int32_t, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveRemoteVideoTrackSink(const char*, int32_t, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::AddMcuStreamSink(const char*, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveMcuStreamSink(const char*, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SnapshotVideoTrack(const char*, int32_t, SnapshotFormat, int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SnapshotMcuStream(const char*, SnapshotFormat, int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetRemoteAudioTrackVolume(const char*, int32_t, float) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedStreamOperation() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackResolution(const char*, int32_t, uint64_t*) {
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

void RtcPrivateInterfaceImpl::EnumerateVideoDevices(VideoDeviceCallback, void*) {}

void RtcPrivateInterfaceImpl::UpdateAudioProcessingConfig(const char*) {}

void RtcPrivateInterfaceImpl::SetAudioProcessingParameter(const char*, bool) {}

void RtcPrivateInterfaceImpl::SetAudioProcessingParameterPresent(const char*, const void*) {}

void RtcPrivateInterfaceImpl::EnableLighting(bool, const char*) {}

void RtcPrivateInterfaceImpl::EnableNoiseSuppression(bool) {}

void RtcPrivateInterfaceImpl::EnableAutoGainControl(bool) {}

void RtcPrivateInterfaceImpl::EnableEchoCancellation(bool) {}

void RtcPrivateInterfaceImpl::EnableHowling(bool) {}

void RtcPrivateInterfaceImpl::EnableEhanceNoiseSuppression(bool) {}

void RtcPrivateInterfaceImpl::EnableMusicMode(bool) {}

void RtcPrivateInterfaceImpl::EnableMusicDetection(bool) {}

void RtcPrivateInterfaceImpl::EnableVadReport(bool) {}

void RtcPrivateInterfaceImpl::EnableRenderIntelligibility(bool) {}

void RtcPrivateInterfaceImpl::EnableAudioOption9(bool) {}

void RtcPrivateInterfaceImpl::EnableAudioOption10(bool) {}

void RtcPrivateInterfaceImpl::EnableMicVolAdjust(bool) {}

void RtcPrivateInterfaceImpl::EnableBeamforming(bool) {}

bool RtcPrivateInterfaceImpl::QueryAudioProcessingState() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::EnableBeautyFace(int32_t, bool, const void*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::EnableVideoEnhance(int32_t, bool, const void*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoDenoise(int32_t, bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::EnableVideoAutoFraming(int32_t, bool, const void*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::EnableVirtualBackground(int32_t, bool, const VirtualBackgroundOptions*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoProcessPerformance(int32_t, int32_t) {
  return 0;
}

int32_t RtcPrivateInterfaceImpl::InviteRemoteControl(int32_t, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RequestRemoteControl(int32_t, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::AcceptRemoteControl(int32_t, const char*, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RejectRemoteControl(const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::CancelRemoteControl(const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleInviteRemoteControlResponse(const char*, int32_t, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleRequestRemoteControlResponse(const char*, int32_t, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleRemoteControlCandidate(const char*, const char*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::UpdateRemoteControllerView(const char*, void*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ElevateRemoteControlPrivilege(int32_t, bool) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleChannelBroadcastMessage(const char*, const char*, const void*, const void*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedRemoteControlRequest(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedRemoteControlCall(const void*, const void*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::QueryUtilityValue(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::QueryUtilityState() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetUtilityValue(int32_t) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetHardwareInfo(HardwareInfoCallback, void*) {
  return -1;
}

PerformanceInfo RtcPrivateInterfaceImpl::GetPerformanceInfos() {
  return PerformanceInfo{};
}

ScreenSourceControl* RtcPrivateInterfaceImpl::GetScreenSourceControl() {
  return nullptr;
}

}  // namespace vela::rtc::priv
