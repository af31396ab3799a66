// EnginePublishSubscribeImpl: what the engine installs as its publish,
// subscribe and audio features. It makes the audio controls, the mixed-audio
// subscription and the camera/screen subscription over one host and one
// subscription registry, and passes each engine slot to the part that owns
// it: external and custom audio and the raw observers go to the audio I/O,
// and each remote user's own audio on the multi-connection path to the
// per-user audio.
// Slots of features not built here (file mixing, the device-control flag)
// answer -1 or null.
//
// Threads: every slot may be called from any thread; the parts post their
// subscription work to the registry's "sub-task-thread".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "src/engine/engine_collaborators.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"
#include "src/publish/engine_publish_host.h"
#include "src/publish/engine_subscription_registry.h"

namespace vela::rtc {

class EngineAudioControls;
class EngineAudioIo;
class EngineMixedAudio;
class EngineSubscribe;
class EngineUserAudio;

class EnginePublishSubscribeImpl : public EnginePublishSubscribe {
 public:
  // Runs the audio controls' construction steps (audio engine, processing
  // configuration, stereo off) before it returns.
  static std::shared_ptr<EnginePublishSubscribeImpl> Create(std::shared_ptr<EnginePublishHost> host);
  ~EnginePublishSubscribeImpl() override;

  int PublishLocalVideoStream(bool enable) override;
  int PublishLocalAudioStream(bool enable) override;
  bool IsLocalVideoStreamPublished() override;
  bool IsScreenSharePublished() override;
  bool IsLocalAudioStreamPublished() override;
  int SubscribeAllRemoteAudioStreams(bool sub) override;
  int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) override;
  int SubscribeAllRemoteVideoStreams(bool sub) override;
  int SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) override;
  int SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType type) override;
  int SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType type) override;
  int SetAudioDenoise(RtcEngineAudioDenoiseOptions options) override;
  int SetAudioProfile(int profile, int scene) override;
  int SetParameters(const char* params) override;
  int SetPlayoutSignalVolume(int volume) override;
  int GetPlayoutSignalVolume() override;
  int SetRecordingSignalVolume(int volume) override;
  int GetRecordingSignalVolume() override;
  int MuteRecordingData(bool mute) override;
  int EnableAudioDump(bool enable) override;
  void StartAudioRecording() override;
  void StopAudioRecording() override;
  void StartAudioPlayout() override;
  void StopAudioPlayout() override;
  void MaybeNeedRestartAudioRecording() override;
  void MaybeNeedRestartAudioPlayout() override;
  void OnFirstAudioPacketSend(int source_type) override;
  void OnFirstAudioPacketReceived(const std::string& uid, const std::string& stream_id, int source_type) override;
  bool HandleAudioMvxEvent(const vela::media::StatsItem& item) override;
  int RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) override;
  int EnableAudioFrameObserver(bool enabled, unsigned int position) override;
  int EnableAudioFrameObserver(bool enabled, unsigned int position,
                               const RtcEngineAudioFrameObserverConfig& config) override;
  int SetExternalAudioSource(bool enable, int sample_rate, int channels) override;
  int PushExternalAudioFrame(RtcEngineAudioFrame* frame) override;
  int SetExternalAudioRender(bool enable, int sample_rate, int channels) override;
  int PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) override;
  int EnableCustomAudioCapture(bool enable) override;
  int PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) override;
  int EnableCustomAudioRender(bool enable) override;
  int PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) override;
  int SetDeviceControlFlag(bool flag) override;
  RtcEngineAudioMixingManager* GetAudioMixingManager() override;
  int SubscribeInternal(const std::string& uid, bool delayed, bool sub_all) override;
  int ProcessSubscribeTask(const std::string& uid, int type, bool sub_all) override;
  void HandleSubscribeVideoStreamTypeState(const std::string& uid, bool subscribed, int type) override;
  void HandleSubscribeVideoState(const std::string& uid, bool want, int state) override;
  void HandleSubscribeScreenState(const std::string& uid, bool want, int state) override;
  int SubscribeMcuAudio(bool delayed) override;
  std::shared_ptr<zuv::conference::ConferenceSubscription> GetSubscription(const std::string& stream_id) override;
  void EraseSubscription(const std::string& stream_id) override;
  void ClearSubscriptions() override;
  void StopDevices() override;
  void ReleaseAudioHandles() override;

  // The parts (tests).
  const std::shared_ptr<EngineSubscriptionRegistry>& subscriptions() const { return subscriptions_; }
  const std::shared_ptr<EngineAudioIo>& audio_io() const { return io_; }
  const std::shared_ptr<EngineUserAudio>& user_audio() const { return user_audio_; }

 private:
  explicit EnginePublishSubscribeImpl(std::shared_ptr<EnginePublishHost> host);

  const std::shared_ptr<EnginePublishHost> host_;
  const std::shared_ptr<EngineSubscriptionRegistry> subscriptions_;
  std::shared_ptr<EngineAudioControls> audio_;
  std::shared_ptr<EngineMixedAudio> mixed_audio_;
  std::shared_ptr<EngineSubscribe> subscribe_;
  // Each remote user's own audio on the multi-connection path.
  std::shared_ptr<EngineUserAudio> user_audio_;
  std::shared_ptr<EngineAudioIo> io_;
  // File mixing: made on the first request, gone with the audio handles
  // (none is made after that).
  std::mutex mixing_mutex_;
  std::unique_ptr<FunctionAudioMixingObserver> mixing_observer_;  // guarded by mixing_mutex_
  std::unique_ptr<RtcEngineAudioMixingManagerImpl> mixing_;       // guarded by mixing_mutex_
  bool mixing_released_ = false;                                  // guarded by mixing_mutex_
};

}  // namespace vela::rtc
