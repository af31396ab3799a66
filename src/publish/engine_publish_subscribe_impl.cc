#include "src/publish/engine_publish_subscribe_impl.h"

#include "media_engine/rtc_base/log.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_mixed_audio.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscribe.h"

namespace vela::rtc {

namespace {
// Code of the first received packet of a remote audio stream.
constexpr int kFirstAudioPacketItemCode = 18002;
}  // namespace

std::shared_ptr<EnginePublishSubscribeImpl> EnginePublishSubscribeImpl::Create(
    std::shared_ptr<EnginePublishHost> host) {
  std::shared_ptr<EnginePublishSubscribeImpl> impl(new EnginePublishSubscribeImpl(std::move(host)));
  impl->audio_->Init();
  return impl;
}

EnginePublishSubscribeImpl::EnginePublishSubscribeImpl(std::shared_ptr<EnginePublishHost> host)
    : host_(std::move(host)), subscriptions_(std::make_shared<EngineSubscriptionRegistry>()) {
  audio_ = std::make_shared<EngineAudioControls>(host_);
  mixed_audio_ = std::make_shared<EngineMixedAudio>(host_, subscriptions_, audio_);
  subscribe_ = std::make_shared<EngineSubscribe>(host_, subscriptions_, mixed_audio_);
}

EnginePublishSubscribeImpl::~EnginePublishSubscribeImpl() = default;

int EnginePublishSubscribeImpl::PublishLocalVideoStream(bool enable) { return audio_->PublishLocalVideoStream(enable); }
int EnginePublishSubscribeImpl::PublishLocalAudioStream(bool enable) { return audio_->PublishLocalAudioStream(enable); }
bool EnginePublishSubscribeImpl::IsLocalVideoStreamPublished() { return audio_->IsLocalVideoStreamPublished(); }
bool EnginePublishSubscribeImpl::IsScreenSharePublished() { return audio_->IsScreenSharePublished(); }
bool EnginePublishSubscribeImpl::IsLocalAudioStreamPublished() { return audio_->IsLocalAudioStreamPublished(); }

int EnginePublishSubscribeImpl::SubscribeAllRemoteAudioStreams(bool sub) {
  return subscribe_->SubscribeAllRemoteAudioStreams(sub);
}
int EnginePublishSubscribeImpl::SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) {
  return subscribe_->SubscribeAllRemoteAudioStreamsInternal(sub, source);
}
int EnginePublishSubscribeImpl::SubscribeAllRemoteVideoStreams(bool sub) {
  return subscribe_->SubscribeAllRemoteVideoStreams(sub);
}
int EnginePublishSubscribeImpl::SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) {
  return subscribe_->SubscribeRemoteVideoStream(uid, track, sub);
}
int EnginePublishSubscribeImpl::SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType type) {
  return subscribe_->SetRemoteVideoStreamType(uid, type);
}
int EnginePublishSubscribeImpl::SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType type) {
  return subscribe_->SetRemoteDefaultVideoStreamType(type);
}

int EnginePublishSubscribeImpl::SetAudioDenoise(RtcEngineAudioDenoiseOptions options) {
  return audio_->SetAudioDenoise(options);
}
int EnginePublishSubscribeImpl::SetAudioProfile(int profile, int scene) { return audio_->SetAudioProfile(profile, scene); }
int EnginePublishSubscribeImpl::SetParameters(const char* params) { return audio_->SetParameters(params); }
int EnginePublishSubscribeImpl::SetPlayoutSignalVolume(int volume) { return audio_->SetPlayoutSignalVolume(volume); }
int EnginePublishSubscribeImpl::GetPlayoutSignalVolume() { return audio_->GetPlayoutSignalVolume(); }
int EnginePublishSubscribeImpl::SetRecordingSignalVolume(int volume) { return audio_->SetRecordingSignalVolume(volume); }
int EnginePublishSubscribeImpl::GetRecordingSignalVolume() { return audio_->GetRecordingSignalVolume(); }
int EnginePublishSubscribeImpl::MuteRecordingData(bool mute) { return audio_->MuteRecordingData(mute); }
int EnginePublishSubscribeImpl::EnableAudioDump(bool enable) { return audio_->EnableAudioDump(enable); }
void EnginePublishSubscribeImpl::StartAudioRecording() { audio_->StartAudioRecording(); }
void EnginePublishSubscribeImpl::StopAudioRecording() { audio_->StopAudioRecording(); }
void EnginePublishSubscribeImpl::StartAudioPlayout() { audio_->StartAudioPlayout(); }
void EnginePublishSubscribeImpl::StopAudioPlayout() { audio_->StopAudioPlayout(); }
void EnginePublishSubscribeImpl::MaybeNeedRestartAudioRecording() { audio_->MaybeNeedRestartAudioRecording(); }
void EnginePublishSubscribeImpl::MaybeNeedRestartAudioPlayout() { audio_->MaybeNeedRestartAudioPlayout(); }
void EnginePublishSubscribeImpl::OnFirstAudioPacketSend(int source_type) { audio_->OnFirstAudioPacketSend(source_type); }
void EnginePublishSubscribeImpl::OnFirstAudioPacketReceived(const std::string& uid, const std::string& stream_id,
                                                            int source_type) {
  audio_->OnFirstAudioPacketReceived(uid, stream_id, source_type);
}

bool EnginePublishSubscribeImpl::HandleAudioMvxEvent(const vela::media::StatsItem& item) {
  if (item.code != kFirstAudioPacketItemCode)
    return false;
  audio_->HandleAudioRecvStreamFirstPacketEvent(item);
  return true;
}

// External and custom audio, frame observers and file mixing are not part of
// these features yet: refused.
int EnginePublishSubscribeImpl::RegisterAudioFrameObserver(RtcEngineAudioFrameObserver*) { return -1; }
int EnginePublishSubscribeImpl::EnableAudioFrameObserver(bool, unsigned int) { return -1; }
int EnginePublishSubscribeImpl::EnableAudioFrameObserver(bool, unsigned int, const RtcEngineAudioFrameObserverConfig&) {
  return -1;
}
int EnginePublishSubscribeImpl::SetExternalAudioSource(bool, int, int) { return -1; }
int EnginePublishSubscribeImpl::PushExternalAudioFrame(RtcEngineAudioFrame*) { return -1; }
int EnginePublishSubscribeImpl::SetExternalAudioRender(bool, int, int) { return -1; }
int EnginePublishSubscribeImpl::PushExternalAudioRenderFrame(RtcEngineAudioFrame*) { return -1; }
int EnginePublishSubscribeImpl::EnableCustomAudioCapture(bool) { return -1; }
int EnginePublishSubscribeImpl::PushCustomAudioCaptureFrame(RtcEngineAudioFrame*) { return -1; }
int EnginePublishSubscribeImpl::EnableCustomAudioRender(bool) { return -1; }
int EnginePublishSubscribeImpl::PullCustomAudioRenderFrame(RtcEngineAudioFrame*) { return -1; }
int EnginePublishSubscribeImpl::SetDeviceControlFlag(bool) { return -1; }
RtcEngineAudioMixingManager* EnginePublishSubscribeImpl::GetAudioMixingManager() { return nullptr; }

int EnginePublishSubscribeImpl::SubscribeInternal(const std::string& uid, bool delayed, bool sub_all) {
  return subscribe_->SubscribeInternal(uid, delayed, sub_all);
}
int EnginePublishSubscribeImpl::ProcessSubscribeTask(const std::string& uid, int type, bool sub_all) {
  return subscribe_->ProcessSubscribeTask(uid, type, sub_all);
}
void EnginePublishSubscribeImpl::HandleSubscribeVideoStreamTypeState(const std::string& uid, bool subscribed, int type) {
  subscribe_->HandleSubscribeVideoStreamTypeState(uid, subscribed, type);
}
void EnginePublishSubscribeImpl::HandleSubscribeVideoState(const std::string& uid, bool want, int state) {
  subscribe_->HandleSubscribeVideoState(uid, want, state);
}
void EnginePublishSubscribeImpl::HandleSubscribeScreenState(const std::string& uid, bool want, int state) {
  subscribe_->HandleSubscribeScreenState(uid, want, state);
}
int EnginePublishSubscribeImpl::SubscribeMcuAudio(bool delayed) { return mixed_audio_->SubscribeMcuAudio(delayed); }

std::shared_ptr<zuv::conference::ConferenceSubscription> EnginePublishSubscribeImpl::GetSubscription(
    const std::string& stream_id) {
  return subscriptions_->Get(stream_id);
}
void EnginePublishSubscribeImpl::EraseSubscription(const std::string& stream_id) { subscriptions_->Erase(stream_id); }
void EnginePublishSubscribeImpl::ClearSubscriptions() { subscriptions_->Clear(); }

void EnginePublishSubscribeImpl::StopDevices() {
  audio_->StopAudioRecording();
  audio_->StopAudioPlayout();
}
void EnginePublishSubscribeImpl::ReleaseAudioHandles() { audio_->Release(); }

}  // namespace vela::rtc
