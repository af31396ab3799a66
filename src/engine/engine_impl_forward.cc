// Engine slots whose work belongs to the publish, subscribe and audio
// features or to video and devices: each is passed to that component, and
// answers the engine's failure value when the component is absent.
#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper_log_settings.h"
#include "src/logging/log_file_utils.h"
#include "src/logging/log_manager.h"
#include "src/engine/engine_impl.h"

namespace vela::rtc {

#define VELA_FORWARD_PUBLISH(fallback, call) \
  do {                                       \
    auto target = Load(publish_);            \
    return target ? target->call : fallback; \
  } while (0)
#define VELA_FORWARD_VIDEO(fallback, call) \
  do {                                     \
    auto target = Load(video_);            \
    return target ? target->call : fallback; \
  } while (0)

int RtcEngineImpl::PublishLocalVideoStream(bool enable) { VELA_FORWARD_PUBLISH(-1, PublishLocalVideoStream(enable)); }
int RtcEngineImpl::PublishLocalAudioStream(bool enable) { VELA_FORWARD_PUBLISH(-1, PublishLocalAudioStream(enable)); }
bool RtcEngineImpl::IsLocalVideoStreamPublished() { VELA_FORWARD_PUBLISH(false, IsLocalVideoStreamPublished()); }
bool RtcEngineImpl::IsScreenSharePublished() { VELA_FORWARD_PUBLISH(false, IsScreenSharePublished()); }
bool RtcEngineImpl::IsLocalAudioStreamPublished() { VELA_FORWARD_PUBLISH(false, IsLocalAudioStreamPublished()); }
int RtcEngineImpl::MuteLocalVideo(bool mute, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, MuteLocalVideo(mute, track));
}

int RtcEngineImpl::StartScreenShareByDesktopId(const char* id, const RtcEngineScreenShareConfig& config) {
  VELA_FORWARD_VIDEO(-1, StartScreenShareByDesktopId(id, config));
}
int RtcEngineImpl::StartScreenShareByWindowId(const char* id, const RtcEngineScreenShareConfig& config) {
  VELA_FORWARD_VIDEO(-1, StartScreenShareByWindowId(id, config));
}
int RtcEngineImpl::UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) {
  VELA_FORWARD_VIDEO(-1, UpdateScreenShareConfig(config));
}
int RtcEngineImpl::StopScreenShare() { VELA_FORWARD_VIDEO(-1, StopScreenShare()); }
RtcEngineScreenDeviceInfoList* RtcEngineImpl::GetScreenShareSourceInfo(int sourceType) {
  VELA_FORWARD_VIDEO(nullptr, GetScreenShareSourceInfo(sourceType));
}
int RtcEngineImpl::GetCurrentScreenShareSourceId() { VELA_FORWARD_VIDEO(-1, GetCurrentScreenShareSourceId()); }
int RtcEngineImpl::GetCurrentScreenShareSourceType() { VELA_FORWARD_VIDEO(-1, GetCurrentScreenShareSourceType()); }

int RtcEngineImpl::SubscribeAllRemoteAudioStreams(bool sub) { VELA_FORWARD_PUBLISH(-1, SubscribeAllRemoteAudioStreams(sub)); }
int RtcEngineImpl::SubscribeAllRemoteVideoStreams(bool sub) { VELA_FORWARD_PUBLISH(-1, SubscribeAllRemoteVideoStreams(sub)); }
int RtcEngineImpl::SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) {
  VELA_FORWARD_PUBLISH(-1, SubscribeRemoteVideoStream(uid, track, sub));
}
int RtcEngineImpl::SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType type) {
  VELA_FORWARD_PUBLISH(-1, SetRemoteVideoStreamType(uid, type));
}
int RtcEngineImpl::SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType type) {
  VELA_FORWARD_PUBLISH(-1, SetRemoteDefaultVideoStreamType(type));
}

int RtcEngineImpl::EnableLocalVideo(bool enabled) { VELA_FORWARD_VIDEO(-1, EnableLocalVideo(enabled)); }
int RtcEngineImpl::EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) {
  VELA_FORWARD_VIDEO(-1, EnableBeautyFace(enable, options));
}
int RtcEngineImpl::EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) {
  VELA_FORWARD_VIDEO(-1, EnableVirtualBackground(enable, options));
}
int RtcEngineImpl::SetVideoEnhance(RtcEngineVideoEnhanceOptions options) { VELA_FORWARD_VIDEO(-1, SetVideoEnhance(options)); }
int RtcEngineImpl::SetVideoDenoise(RtcEngineVideoDenoiseOptions options) { VELA_FORWARD_VIDEO(-1, SetVideoDenoise(options)); }
int RtcEngineImpl::SetAudioDenoise(RtcEngineAudioDenoiseOptions options) { VELA_FORWARD_PUBLISH(-1, SetAudioDenoise(options)); }
void RtcEngineImpl::SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) {
  auto target = Load(video_);
  if (target)
    target->SetVideoEncoderConfiguration(config);
}
void RtcEngineImpl::SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration& config) {
  auto target = Load(video_);
  if (target)
    target->SetScreenShareEncoderConfiguration(config);
}

int RtcEngineImpl::SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, SetViewTransform(canvas, uid, track));
}
int RtcEngineImpl::SetLocalViewConfig(const RtcEngineVideoCanvas& config, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, SetLocalViewConfig(config, track));
}
int RtcEngineImpl::SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, SetRemoteViewConfig(config, uid, track));
}
int RtcEngineImpl::UpdateViewConfig(const RtcEngineVideoCanvas& config, const char* uid, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, UpdateViewConfig(config, uid, track));
}
int RtcEngineImpl::AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, AddLocalVideoSink(sink, track));
}
int RtcEngineImpl::RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, RemoveLocalVideoSink(sink, track));
}
int RtcEngineImpl::AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, AddRemoteVideoSink(sink, uid, track));
}
int RtcEngineImpl::RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, RemoveRemoteVideoSink(sink, uid, track));
}
int RtcEngineImpl::StartPreview() { VELA_FORWARD_VIDEO(-1, StartPreview()); }
int RtcEngineImpl::StopPreview() { VELA_FORWARD_VIDEO(-1, StopPreview()); }
int RtcEngineImpl::RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) {
  VELA_FORWARD_VIDEO(-1, RegisterVideoFrameObserver(observer));
}
int RtcEngineImpl::EnableVideoFrameObserver(bool enabled, unsigned int position) {
  VELA_FORWARD_VIDEO(-1, EnableVideoFrameObserver(enabled, position));
}

int RtcEngineImpl::SetAudioProfile(int profile, int scene) { VELA_FORWARD_PUBLISH(-1, SetAudioProfile(profile, scene)); }
int RtcEngineImpl::RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) {
  VELA_FORWARD_PUBLISH(-1, RegisterAudioFrameObserver(observer));
}
int RtcEngineImpl::EnableAudioFrameObserver(bool enabled, unsigned int position) {
  VELA_FORWARD_PUBLISH(-1, EnableAudioFrameObserver(enabled, position));
}
int RtcEngineImpl::EnableAudioFrameObserver(bool enabled, unsigned int position,
                                            const RtcEngineAudioFrameObserverConfig& config) {
  VELA_FORWARD_PUBLISH(-1, EnableAudioFrameObserver(enabled, position, config));
}
int RtcEngineImpl::SetParameters(const char* params) { VELA_FORWARD_PUBLISH(-1, SetParameters(params)); }
int RtcEngineImpl::GetLocalStreamRendererDetail(int trackId, RtcEngineRendererDetail& detail) {
  VELA_FORWARD_VIDEO(0, GetLocalStreamRendererDetail(trackId, detail));
}

int RtcEngineImpl::SetExternalAudioSource(bool enable, int rate, int channels) {
  VELA_FORWARD_PUBLISH(-1, SetExternalAudioSource(enable, rate, channels));
}
int RtcEngineImpl::PushExternalAudioFrame(RtcEngineAudioFrame* frame) { VELA_FORWARD_PUBLISH(-1, PushExternalAudioFrame(frame)); }
int RtcEngineImpl::SetExternalAudioRender(bool enable, int rate, int channels) {
  VELA_FORWARD_PUBLISH(-1, SetExternalAudioRender(enable, rate, channels));
}
int RtcEngineImpl::PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) {
  VELA_FORWARD_PUBLISH(-1, PushExternalAudioRenderFrame(frame));
}
int RtcEngineImpl::EnableCustomAudioCapture(bool enable) { VELA_FORWARD_PUBLISH(-1, EnableCustomAudioCapture(enable)); }
int RtcEngineImpl::PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) {
  VELA_FORWARD_PUBLISH(-1, PushCustomAudioCaptureFrame(frame));
}
int RtcEngineImpl::EnableCustomAudioRender(bool enable) { VELA_FORWARD_PUBLISH(-1, EnableCustomAudioRender(enable)); }
int RtcEngineImpl::PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) {
  VELA_FORWARD_PUBLISH(-1, PullCustomAudioRenderFrame(frame));
}
int RtcEngineImpl::SetPlayoutSignalVolume(int volume) { VELA_FORWARD_PUBLISH(-1, SetPlayoutSignalVolume(volume)); }
// 100 (the initial volume) while the features are absent.
int RtcEngineImpl::GetPlayoutSignalVolume() { VELA_FORWARD_PUBLISH(100, GetPlayoutSignalVolume()); }
int RtcEngineImpl::SetRecordingSignalVolume(int volume) { VELA_FORWARD_PUBLISH(-1, SetRecordingSignalVolume(volume)); }
int RtcEngineImpl::GetRecordingSignalVolume() { VELA_FORWARD_PUBLISH(100, GetRecordingSignalVolume()); }
int RtcEngineImpl::SetDeviceControlFlag(bool flag) { VELA_FORWARD_PUBLISH(-1, SetDeviceControlFlag(flag)); }
int RtcEngineImpl::EnableAudioDump(bool enable) { VELA_FORWARD_PUBLISH(-1, EnableAudioDump(enable)); }

void RtcEngineImpl::EnableVideoDump(bool enable) {
  VELA_LOG(INFO) << "EnableVideoDump, enable: " << enable;
  auto video = Load(video_);
  if (!video)
    return;
  if (!enable) {
    video->StopVideoDump();
    return;
  }
  const std::string folder = VideoDebugFolder();
  if (!folder.empty() && CreateDirectoryRecursively(folder.c_str()) == 0)
    video->StartRequestedVideoDump(folder);
}

int RtcEngineImpl::SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, SetExternalVideoSource(enable, track));
}
int RtcEngineImpl::PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) {
  VELA_FORWARD_VIDEO(-1, PushExternalVideoFrame(frame, track));
}

// Recording is accepted and does nothing.
int RtcEngineImpl::StartRecord(RtcEngineRecordConfig, const char*, const char*) { return 0; }
int RtcEngineImpl::UpdateRecordLayout(const RtcEngineRecordRegionArray&) { return 0; }
int RtcEngineImpl::PauseRecord() { return 0; }
int RtcEngineImpl::ResumeRecord() { return 0; }
void RtcEngineImpl::StopRecord() {}

int RtcEngineImpl::SnapshotVideo(const char* uid, const RtcEngineVideoTrack& track, const char* path) {
  VELA_FORWARD_VIDEO(-1, SnapshotVideo(uid, track, path));
}

// ---- Sub-interface getters ------------------------------------------------------

RtcEngineAudioMixingManager* RtcEngineImpl::GetAudioMixingManager() {
  std::lock_guard<std::mutex> lock(audio_mixing_manager_mutex_);
  auto target = Load(publish_);
  return target ? target->GetAudioMixingManager() : nullptr;
}
RtcEngineAudioDeviceManager* RtcEngineImpl::GetAudioDeviceManager() { return Load(audio_device_manager_).get(); }
RtcEngineVideoDeviceManager* RtcEngineImpl::GetVideoDeviceManager() { VELA_FORWARD_VIDEO(nullptr, GetVideoDeviceManager()); }
void* RtcEngineImpl::GetReservedManager() { return nullptr; }
RtcEngineSubtitleManager* RtcEngineImpl::GetSubtitleManager() {
  auto subtitles = Load(subtitle_manager_);
  return subtitles ? subtitles->GetSubtitleManager() : nullptr;
}
RtmClient* RtcEngineImpl::GetRtmClient() {
  auto rtm = Load(rtm_client_);
  return rtm ? rtm->GetRtmClient() : nullptr;
}

#undef VELA_FORWARD_PUBLISH
#undef VELA_FORWARD_VIDEO

}  // namespace vela::rtc
