/*
 * Presents the engine's publish, subscribe and audio calls as one object and hands nearly all of
 * them to five helpers built in the constructor. The helpers share one host, and the mixed,
 * subscribe and user audio helpers also share one subscription registry, so a stream registered by
 * one is visible to the others. Create must be used to build the object, because it also runs the
 * audio controls' Init. The logic kept here is mostly about order: wiring the helpers, making the
 * audio mixing manager on first use, re-evaluating user audio when streams change, and taking
 * everything down in ReleaseAudioHandles.
 */
#include "src/publish/engine_publish_subscribe_impl.h"

#include "media_engine/rtc_base/log.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_audio_io.h"
#include "src/publish/engine_mixed_audio.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscribe.h"
#include "src/publish/engine_user_audio.h"

namespace vela::rtc {

namespace {
// Code of the first received packet of a remote audio stream.
constexpr int kFirstAudioPacketItemCode = 18002;
}  // namespace

std::shared_ptr<EnginePublishSubscribeImpl> EnginePublishSubscribeImpl::Create(
    std::shared_ptr<EnginePublishHost> host) {
  std::shared_ptr<EnginePublishSubscribeImpl> impl(new EnginePublishSubscribeImpl(std::move(host)));
  // Init is a separate step after construction, so it runs when all helpers exist and the hook is
  // set. Code that builds the object another way has to call it too.
  impl->audio_->Init();
  return impl;
}

EnginePublishSubscribeImpl::EnginePublishSubscribeImpl(std::shared_ptr<EnginePublishHost> host)
    : host_(std::move(host)), subscriptions_(std::make_shared<EngineSubscriptionRegistry>()) {
  // The order of these assignments matters: each helper receives shared pointers by value, so one
  // that is made too early would keep a null pointer for good. audio_ comes first because three
  // later helpers take it, and mixed_audio_ has to precede subscribe_.
  audio_ = std::make_shared<EngineAudioControls>(host_);
  mixed_audio_ = std::make_shared<EngineMixedAudio>(host_, subscriptions_, audio_);
  subscribe_ = std::make_shared<EngineSubscribe>(host_, subscriptions_, mixed_audio_);
  user_audio_ = std::make_shared<EngineUserAudio>(host_, subscriptions_, audio_);
  // The per-user audio follows the channel audio's wish and the common mix.
  std::weak_ptr<EngineUserAudio> user_audio = user_audio_;
  // The hook holds user_audio_ weakly, so mixed_audio_ does not extend its life. lock() keeps the
  // object alive for the length of one Evaluate, and a hook that fires after it is gone does
  // nothing.
  mixed_audio_->SetRequestHook([user_audio] {
    if (std::shared_ptr<EngineUserAudio> audio = user_audio.lock())
      audio->Evaluate();
  });
  io_ = std::make_shared<EngineAudioIo>(host_, audio_, MakeEngineAudioIoSdk(host_, audio_));
}

// mixing_ was given a raw pointer to mixing_observer_, so it must go first. Resetting it here
// makes that independent of the order in which the members are declared. After ReleaseAudioHandles
// the pointer is already null and this has no effect.
EnginePublishSubscribeImpl::~EnginePublishSubscribeImpl() {
  // The manager reports through the observer while it stops its mixings.
  mixing_.reset();
}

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

// The result tells the caller whether the event was consumed. An item with code 18002 goes to the
// audio controls and gives true; one with 18001 gives false and has no effect here.
bool EnginePublishSubscribeImpl::HandleAudioMvxEvent(const vela::media::StatsItem& item) {
  if (item.code != kFirstAudioPacketItemCode)
    return false;
  audio_->HandleAudioRecvStreamFirstPacketEvent(item);
  return true;
}

int EnginePublishSubscribeImpl::RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) {
  return io_->RegisterAudioFrameObserver(observer);
}
int EnginePublishSubscribeImpl::EnableAudioFrameObserver(bool enabled, unsigned int position) {
  return io_->EnableAudioFrameObserver(enabled, position);
}
int EnginePublishSubscribeImpl::EnableAudioFrameObserver(bool enabled, unsigned int position,
                                                         const RtcEngineAudioFrameObserverConfig& config) {
  return io_->EnableAudioFrameObserver(enabled, position, config);
}
int EnginePublishSubscribeImpl::SetExternalAudioSource(bool enable, int sample_rate, int channels) {
  return io_->SetExternalAudioSource(enable, sample_rate, channels);
}
int EnginePublishSubscribeImpl::PushExternalAudioFrame(RtcEngineAudioFrame* frame) {
  return io_->PushExternalAudioFrame(frame);
}
int EnginePublishSubscribeImpl::SetExternalAudioRender(bool enable, int sample_rate, int channels) {
  return io_->SetExternalAudioRender(enable, sample_rate, channels);
}
int EnginePublishSubscribeImpl::PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) {
  return io_->PushExternalAudioRenderFrame(frame);
}
int EnginePublishSubscribeImpl::EnableCustomAudioCapture(bool enable) { return io_->EnableCustomAudioCapture(enable); }
int EnginePublishSubscribeImpl::PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) {
  return io_->PushCustomAudioCaptureFrame(frame);
}
int EnginePublishSubscribeImpl::EnableCustomAudioRender(bool enable) { return io_->EnableCustomAudioRender(enable); }
int EnginePublishSubscribeImpl::PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) {
  return io_->PullCustomAudioRenderFrame(frame);
}
// The device-control flag and the mixing manager are not part of these
// features: refused, and no manager.
int EnginePublishSubscribeImpl::SetDeviceControlFlag(bool) { return -1; }
// The returned pointer is owned by this object and becomes invalid in ReleaseAudioHandles or the
// destructor, so callers must not delete it or keep it past either. The mutex makes concurrent
// first calls share one manager.
RtcEngineAudioMixingManager* EnginePublishSubscribeImpl::GetAudioMixingManager() {
  std::lock_guard<std::mutex> lock(mixing_mutex_);
  if (!mixing_ && !mixing_released_) {
    auto factory = host_->ZuvFactory();
    // A missing factory is not remembered: this call returns null, and the next one tries again.
    if (!factory)
      return nullptr;
    // States reach the application through the audio controls; weak, so a
    // report after the release does nothing.
    std::weak_ptr<EngineAudioControls> audio = audio_;
    // The observer is made once and kept apart from the manager, since it has to outlive the
    // manager that reports through it.
    if (!mixing_observer_)
      mixing_observer_ = std::make_unique<FunctionAudioMixingObserver>(
          [audio](const RtcEngineAudioMixingStatusConfig& status) {
            if (auto controls = audio.lock())
              controls->OnAudioMixingStateChanged(status);
          });
    mixing_ = MakeAudioMixingManager(std::move(factory), mixing_observer_.get());
  }
  // Null once released, because mixing_released_ blocks a new manager from then on.
  return mixing_.get();
}

// The engine calls this when a user's streams change: her own audio follows.
int EnginePublishSubscribeImpl::SubscribeInternal(const std::string& uid, bool delayed, bool sub_all) {
  // Evaluate runs on every call, whatever the subscribe step then returns; the result covers only
  // the subscribe step.
  user_audio_->Evaluate();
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
// The wish is not an argument. It is read from the channel audio record in the remote manager, so
// that record must be updated before this call.
int EnginePublishSubscribeImpl::SubscribeMcuAudio(bool delayed) { return mixed_audio_->SubscribeMcuAudio(delayed); }

std::shared_ptr<zuv::conference::ConferenceSubscription> EnginePublishSubscribeImpl::GetSubscription(
    const std::string& stream_id) {
  return subscriptions_->Get(stream_id);
}
void EnginePublishSubscribeImpl::EraseSubscription(const std::string& stream_id) {
  // User audio hears of the end while the registry still holds the stream's entry; erasing first
  // would take that entry away from it.
  user_audio_->StreamEnded(stream_id);
  subscriptions_->Erase(stream_id);
}
void EnginePublishSubscribeImpl::ClearSubscriptions() {
  // Here the registry is emptied first, the reverse of EraseSubscription, so that Evaluate works
  // from a registry without the old entries.
  subscriptions_->Clear();
  user_audio_->Evaluate();
}

// Only stops the devices; the helpers and their handles stay, so recording and playout can be
// started again.
void EnginePublishSubscribeImpl::StopDevices() {
  audio_->StopAudioRecording();
  audio_->StopAudioPlayout();
}
void EnginePublishSubscribeImpl::ReleaseAudioHandles() {
  // Every mixing stops and its sources go while the factory and the device
  // control still exist; the observer stays for the last reports.
  std::unique_ptr<RtcEngineAudioMixingManagerImpl> mixing;
  {
    std::lock_guard<std::mutex> lock(mixing_mutex_);
    // The manager is taken out under the lock but destroyed after it. Its last reports can reach
    // the application, and a call from there to GetAudioMixingManager would deadlock on this
    // non-recursive mutex if it were still held.
    mixing.swap(mixing_);
    // Set under the same lock as the swap, so no other thread can create a new manager between the
    // two.
    mixing_released_ = true;
  }
  mixing.reset();
  // The sink leaves the registry and the external sources go while the
  // audio objects are still held.
  io_->Release();
  // Released last, because io_ was built on audio_ and the mixing reports pass through it.
  audio_->Release();
}

}  // namespace vela::rtc
