// Operations whose engine objects the private interface does not reach yet:
// participant queries and remote control, the track, processing, device and
// utility passthroughs, publishing and subscribing by id, attributes, sinks,
// snapshots and mixed streams. Each answers its refusal value (-1, false, 0,
// null or nothing) and changes nothing.
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

void RtcPrivateInterfaceImpl::HandleMcuStreamAdded(const std::shared_ptr<zuv::conference::RemoteStream>& stream) {
  (void)stream;
}

void RtcPrivateInterfaceImpl::HandlePublishStreamAttributes(int track_id, int kind,
                                                            const std::shared_ptr<zuv::base::LocalStream>& stream) {
  (void)track_id, (void)kind, (void)stream;
}

void RtcPrivateInterfaceImpl::HandleUnPublishStreamAttributes(int track_id, int kind,
                                                              const std::shared_ptr<zuv::base::LocalStream>& stream) {
  (void)track_id, (void)kind, (void)stream;
}

int32_t RtcPrivateInterfaceImpl::GetUserParticipantId(const char* user_id, char* participant_id) {
  (void)user_id, (void)participant_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetRemoteAudioTrackStreamId(const char* user_id, int32_t track_id, char* stream_id) {
  (void)user_id, (void)track_id, (void)stream_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetAudioTrackSessionId(const char* user_id, int32_t track_id, char* session_id) {
  (void)user_id, (void)track_id, (void)session_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackStreamId(const char* user_id, int32_t track_id, char* stream_id) {
  (void)user_id, (void)track_id, (void)stream_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackSessionId(const char* user_id, int32_t track_id, char* session_id) {
  (void)user_id, (void)track_id, (void)session_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetUserParticipantInfo(const char* user_id, char* participant_id, char* display_name) {
  (void)user_id, (void)participant_id, (void)display_name; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetParticipantsAndStreams(const char* const* user_ids, int32_t count, int32_t request_id) {
  (void)user_ids, (void)count, (void)request_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::NotifyParticipantsLeft(const char* const* user_ids, int32_t count) {
  (void)user_ids, (void)count; return -1;
}

void RtcPrivateInterfaceImpl::UpdateGraySwitchConfig(const char* key, bool enable) {
  (void)key, (void)enable;
}

void RtcPrivateInterfaceImpl::ClearRenderContent(const char* user_id, int32_t track_id, void* view) {
  (void)user_id, (void)track_id, (void)view;
}

void RtcPrivateInterfaceImpl::SetWatermark(const char* user_id, int32_t track_id, void* view, const uint8_t* rgba, int32_t width, int32_t height) {
  (void)user_id, (void)track_id, (void)view, (void)rgba, (void)width, (void)height;
}

int32_t RtcPrivateInterfaceImpl::PublishLocalAudioStreamWithOptions(int32_t ignored, const VideoTrackPublishOptions* options) {
  (void)ignored, (void)options; return -1;
}

int32_t RtcPrivateInterfaceImpl::UnpublishLocalAudioStream() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::PublishVideoTrack(int32_t track_id, const VideoTrackPublishOptions* options) {
  (void)track_id, (void)options; return -1;
}

int32_t RtcPrivateInterfaceImpl::UnPublishVideoTrack(int32_t track_id) {
  (void)track_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoRuntimeMaxBitrate(int32_t track_id, int32_t bitrate) {
  (void)track_id, (void)bitrate; return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedTrackOperation() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackEnabled(int32_t track_id, bool enabled) {
  (void)track_id, (void)enabled; return -1;
}

int32_t RtcPrivateInterfaceImpl::PauseVideoTrackCapture(int32_t track_id, int32_t option) {
  (void)track_id, (void)option; return -1;
}

int32_t RtcPrivateInterfaceImpl::ResumeVideoTrackCapture(int32_t track_id) {
  (void)track_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackCamera(int32_t track_id, const char* camera_device_id) {
  (void)track_id, (void)camera_device_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoTrackScreen(int32_t track_id, const VideoTrackScreenSource* source) {
  (void)track_id, (void)source; return -1;
}

int32_t RtcPrivateInterfaceImpl::StartPreview(int32_t track_id) {
  (void)track_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::StopPreview(int32_t track_id) {
  (void)track_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::StartCapture(int32_t track_id) {
  (void)track_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::StopCapture(int32_t track_id) {
  (void)track_id; return -1;
}

bool RtcPrivateInterfaceImpl::IsCapturing(int32_t track_id) {
  (void)track_id; return false;
}

void RtcPrivateInterfaceImpl::AddLocalAudioTrackAttribute(int32_t track_id, const char* name, const char* value) {
  (void)track_id, (void)name, (void)value;
}

void RtcPrivateInterfaceImpl::RemoveLocalAudioTrackAttribute(int32_t track_id, const char* name) {
  (void)track_id, (void)name;
}

void RtcPrivateInterfaceImpl::AddLocalVideoTrackAttribute(int32_t track_id, const char* name, const char* value) {
  (void)track_id, (void)name, (void)value;
}

void RtcPrivateInterfaceImpl::RemoveLocalVideoTrackAttribute(int32_t track_id, const char* name) {
  (void)track_id, (void)name;
}

void RtcPrivateInterfaceImpl::GetRemoteAudioTrackAttributes(const char* user_id, int32_t track_id, AttributeVisitor visitor, void* user_data) {
  (void)user_id, (void)track_id, (void)visitor, (void)user_data;
}

void RtcPrivateInterfaceImpl::GetVideoTrackAttributes(const char* user_id, int32_t track_id, AttributeVisitor visitor, void* user_data) {
  (void)user_id, (void)track_id, (void)visitor, (void)user_data;
}

int32_t RtcPrivateInterfaceImpl::SubscribeVideoTrack(const char* user_id, int32_t track, const VideoTrackSubscribeOptions* options) {
  (void)user_id, (void)track, (void)options; return -1;
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeVideoTrack(const char* user_id, int32_t track) {
  (void)user_id, (void)track; return -1;
}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStreamAudio(const char* stream_id, const McuStreamSubscribeConfig* config) {
  (void)stream_id, (void)config; return -1;
}

int32_t RtcPrivateInterfaceImpl::UnSubscribeMcuStream(const char* stream_id) {
  (void)stream_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::SubscribeMcuStreamVideo(const char* stream_id, const McuStreamSubscribeConfig* config) {
  (void)stream_id, (void)config; return -1;
}

int32_t RtcPrivateInterfaceImpl::StopMcuStream(const char* stream_id) {
  (void)stream_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::UpdateMcuStreamSubscription(const char* stream_id, const McuSubscribeQuality* quality) {
  (void)stream_id, (void)quality; return -1;
}

int32_t RtcPrivateInterfaceImpl::MuteRemoteAudioTrack(const char* user_id, int32_t track_id, bool mute) {
  (void)user_id, (void)track_id, (void)mute; return -1;
}

int32_t RtcPrivateInterfaceImpl::MuteRemoteVideoTrack(const char* user_id, int32_t track_id, bool mute) {
  (void)user_id, (void)track_id, (void)mute; return -1;
}

int32_t RtcPrivateInterfaceImpl::SetMcuStreamViewConfig(const char* stream_id, const McuStreamViewConfig* config) {
  (void)stream_id, (void)config; return -1;
}

int32_t RtcPrivateInterfaceImpl::AddLocalVideoTrackSink(int32_t track_id, VideoSink* sink) {
  (void)track_id, (void)sink; return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveLocalVideoTrackSink(int32_t track_id, VideoSink* sink) {
  (void)track_id, (void)sink; return -1;
}

int32_t RtcPrivateInterfaceImpl::AddRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) {
  (void)user_id, (void)track_id, (void)sink; return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) {
  (void)user_id, (void)track_id, (void)sink; return -1;
}

int32_t RtcPrivateInterfaceImpl::AddMcuStreamSink(const char* stream_id, VideoSink* sink) {
  (void)stream_id, (void)sink; return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveMcuStreamSink(const char* stream_id, VideoSink* sink) {
  (void)stream_id, (void)sink; return -1;
}

int32_t RtcPrivateInterfaceImpl::SnapshotVideoTrack(const char* user_id, int32_t track_id, SnapshotFormat format, int32_t request_id) {
  (void)user_id, (void)track_id, (void)format, (void)request_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::SnapshotMcuStream(const char* stream_id, SnapshotFormat format, int32_t request_id) {
  (void)stream_id, (void)format, (void)request_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::SetRemoteAudioTrackVolume(const char* user_id, int32_t track_id, float gain) {
  (void)user_id, (void)track_id, (void)gain; return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedStreamOperation() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoTrackResolution(const char* user_id, int32_t track_id, uint64_t* resolution) {
  (void)user_id, (void)track_id, (void)resolution; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurrentPlayoutDevice(char* device_id) {
  (void)device_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetCurrentPlayoutDevice(const char* device_id) {
  (void)device_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurSpeakerLevel() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetDefaultPlayoutDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetDefaultPlayoutDevice(char* device_id) {
  (void)device_id; return -1;
}

bool RtcPrivateInterfaceImpl::ADM_IsDefaultPlayoutDevice() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_ResetPlayoutDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SpeakerVolumeIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SpeakerMuteIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurrentRecordingDevice(char* device_id) {
  (void)device_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetCurrentRecordingDevice(const char* device_id) {
  (void)device_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurMicLevel() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetDefaultRecordingDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetDefaultRecordingDevice(char* device_id) {
  (void)device_id; return -1;
}

bool RtcPrivateInterfaceImpl::ADM_IsDefaultRecordingDevice() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_ResetRecordingDevice() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_MicrophoneVolumeIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_MicrophoneMuteIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetPlayoutDevicePan(int32_t pan) {
  (void)pan; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StartPlayingAudioFile(const char* path, int32_t file_format, int32_t channels, int32_t sample_rate_hz, float volume_scale) {
  (void)path, (void)file_format, (void)channels, (void)sample_rate_hz, (void)volume_scale; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StopPlayingAudioFile(int32_t play_id) {
  (void)play_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_PlayTone(int32_t tone_type) {
  (void)tone_type; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemRecordingDeviceVolume(int32_t volume) {
  (void)volume; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetSystemRecordingDeviceVolume(int32_t* volume) {
  (void)volume; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemPlayoutDeviceVolume(int32_t volume) {
  (void)volume; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetSystemPlayoutDeviceVolume(int32_t* volume) {
  (void)volume; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_LoopbackDeviceVolumeIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_GetSystemLoopbackDeviceVolume(int32_t* percent) {
  (void)percent; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemLoopbackDeviceVolume(uint32_t percent) {
  (void)percent; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetLoopbackDataScale(int32_t scale) {
  (void)scale; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetLoopbackDeviceMute(bool mute) {
  (void)mute; return -1;
}

bool RtcPrivateInterfaceImpl::ADM_LoopbackDeviceMute() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_AlterAudioLayer(int32_t audio_layer) {
  (void)audio_layer; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_ActiveAudioLayer(int32_t* audio_layer) {
  (void)audio_layer; return -1;
}

bool RtcPrivateInterfaceImpl::ADM_RecordingPermission() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoPlayoutIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetStereoPlayout(bool enable) {
  (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoPlayout(bool* enabled) {
  (void)enabled; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoRecordingIsAvailable(bool* available) {
  (void)available; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetStereoRecording(bool enable) {
  (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoRecording(bool* enabled) {
  (void)enabled; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_PlayoutDelay(uint16_t* delay_ms) {
  (void)delay_ms; return -1;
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

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInAEC(bool enable) {
  (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInAGC(bool enable) {
  (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInNS(bool enable) {
  (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableHardwareAec(bool enable) {
  (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_SetBuiltInAudioProcessingConfig(int32_t config) {
  (void)config; return -1;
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

ExternalAudioSourceHandle* RtcPrivateInterfaceImpl::ADM_CreateExternalAudioSource(int32_t sample_rate_hz) {
  (void)sample_rate_hz; return nullptr;
}

int32_t RtcPrivateInterfaceImpl::ADM_AddExternalAudioSource(ExternalAudioSourceHandle* handle) {
  (void)handle; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_RemoveExternalAudioSource(ExternalAudioSourceHandle* handle) {
  (void)handle; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_AddExternalAudioRenderSource(ExternalAudioSourceHandle* handle) {
  (void)handle; return -1;
}

int32_t RtcPrivateInterfaceImpl::ADM_RemoveExternalAudioRenderSource(ExternalAudioSourceHandle* handle) {
  (void)handle; return -1;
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

void RtcPrivateInterfaceImpl::EnumerateVideoDevices(VideoDeviceCallback callback, void* user_data) {
  (void)callback, (void)user_data;
}

void RtcPrivateInterfaceImpl::UpdateAudioProcessingConfig(const char* config) {
  (void)config;
}

void RtcPrivateInterfaceImpl::SetAudioProcessingParameter(const char* key, bool value) {
  (void)key, (void)value;
}

void RtcPrivateInterfaceImpl::SetAudioProcessingParameterPresent(const char* key, const void* value) {
  (void)key, (void)value;
}

void RtcPrivateInterfaceImpl::EnableLighting(bool enable, const char* path) {
  (void)enable, (void)path;
}

void RtcPrivateInterfaceImpl::EnableNoiseSuppression(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableAutoGainControl(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableEchoCancellation(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableHowling(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableEhanceNoiseSuppression(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableMusicMode(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableMusicDetection(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableVadReport(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableRenderIntelligibility(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableAudioOption9(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableAudioOption10(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableMicVolAdjust(bool enable) {
  (void)enable;
}

void RtcPrivateInterfaceImpl::EnableBeamforming(bool enable) {
  (void)enable;
}

bool RtcPrivateInterfaceImpl::QueryAudioProcessingState() {
  return false;
}

int32_t RtcPrivateInterfaceImpl::EnableBeautyFace(int32_t track_id, bool enable, const void* options) {
  (void)track_id, (void)enable, (void)options; return -1;
}

int32_t RtcPrivateInterfaceImpl::EnableVideoEnhance(int32_t track_id, bool enable, const void* options) {
  (void)track_id, (void)enable, (void)options; return -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoDenoise(int32_t track_id, bool enable) {
  (void)track_id, (void)enable; return -1;
}

int32_t RtcPrivateInterfaceImpl::EnableVideoAutoFraming(int32_t track_id, bool enable, const void* value) {
  (void)track_id, (void)enable, (void)value; return -1;
}

int32_t RtcPrivateInterfaceImpl::EnableVirtualBackground(int32_t track_id, bool enable, const VirtualBackgroundOptions* options) {
  (void)track_id, (void)enable, (void)options; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetVideoProcessPerformance(int32_t track_id, int32_t type) {
  (void)track_id, (void)type; return 0;
}

int32_t RtcPrivateInterfaceImpl::InviteRemoteControl(int32_t request_id, const char* user_id) {
  (void)request_id, (void)user_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::RequestRemoteControl(int32_t request_id, const char* user_id) {
  (void)request_id, (void)user_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::AcceptRemoteControl(int32_t request_id, const char* user_id, const char* text) {
  (void)request_id, (void)user_id, (void)text; return -1;
}

int32_t RtcPrivateInterfaceImpl::RejectRemoteControl(const char* user_id) {
  (void)user_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::CancelRemoteControl(const char* user_id) {
  (void)user_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleInviteRemoteControlResponse(const char* user_id, int32_t response, const char* text) {
  (void)user_id, (void)response, (void)text; return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleRequestRemoteControlResponse(const char* user_id, int32_t response, const char* text) {
  (void)user_id, (void)response, (void)text; return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleRemoteControlCandidate(const char* user_id, const char* candidate) {
  (void)user_id, (void)candidate; return -1;
}

int32_t RtcPrivateInterfaceImpl::UpdateRemoteControllerView(const char* user_id, void* view) {
  (void)user_id, (void)view; return -1;
}

int32_t RtcPrivateInterfaceImpl::ElevateRemoteControlPrivilege(int32_t request_id, bool elevate) {
  (void)request_id, (void)elevate; return -1;
}

int32_t RtcPrivateInterfaceImpl::HandleChannelBroadcastMessage(const char* user_id, const char* message, const void* first, const void* second) {
  (void)user_id, (void)message, (void)first, (void)second; return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedRemoteControlRequest(int32_t request_id) {
  (void)request_id; return -1;
}

int32_t RtcPrivateInterfaceImpl::ReservedRemoteControlCall(const void* first, const void* second) {
  (void)first, (void)second; return -1;
}

int32_t RtcPrivateInterfaceImpl::QueryUtilityValue(int32_t value) {
  (void)value; return -1;
}

int32_t RtcPrivateInterfaceImpl::QueryUtilityState() {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SetUtilityValue(int32_t value) {
  (void)value; return -1;
}

int32_t RtcPrivateInterfaceImpl::GetHardwareInfo(HardwareInfoCallback callback, void* user_data) {
  (void)callback, (void)user_data; return -1;
}

PerformanceInfo RtcPrivateInterfaceImpl::GetPerformanceInfos() {
  return PerformanceInfo{};
}

ScreenSourceControl* RtcPrivateInterfaceImpl::GetScreenSourceControl() {
  return nullptr;
}

}  // namespace vela::rtc::priv
