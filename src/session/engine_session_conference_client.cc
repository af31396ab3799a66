#include "src/session/engine_session_conference_client.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_group_records.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/data_sync_adapter.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "sdk/conference/protector/subscription.h"
#include "sdk/signal/signal_types.h"

namespace vela::rtc {
namespace {

class SdkConferenceClient : public EngineConferenceClient {
 public:
  explicit SdkConferenceClient(std::shared_ptr<zuv::conference::ConferenceClient> client)
      : client_(std::move(client)) {}

  void SendParticipantProperties(const std::string& properties_json, Success on_success,
                                 Failure on_failure) override {
    client_->SendParticipantProperties(
        "", properties_json, std::move(on_success),
        [on_failure = std::move(on_failure)](std::unique_ptr<zuv::base::Exception> error) {
          if (on_failure)
            on_failure(error ? static_cast<int>(error->Type()) : -1, error ? error->Message() : std::string());
        });
  }
  int SetRemoteAudioSourceMutedByUid(const std::string& uid, bool muted) override {
    return client_->SetRemoteAudioSourceMutedByUid(uid, muted);
  }
  int SetRemoteAudioSourceVolumeGainByUid(const std::string& uid, float gain) override {
    return client_->SetRemoteAudioSourceVolumeGainByUid(uid, gain);
  }
  int SendMediaExtensionMsg(const uint8_t* data, uint32_t length, int repeat_count) override {
    return client_->SendMediaExtensionMsg(data, length, repeat_count);
  }
  bool IsMultiConnection() override { return !client_->IsOnePcEnabled(); }
  void Join(const std::string& token, const std::string& settings, JoinSuccess on_success,
            ExceptionFailure on_failure) override {
    client_->Join(token, settings, std::move(on_success), std::move(on_failure));
  }
  void Leave(Success on_success, ExceptionFailure on_failure) override {
    client_->Leave(std::move(on_success), std::move(on_failure));
  }
  void LeaveWithoutCallbacks() override { client_->Leave(); }
  void Migrate(const std::string& token, Success on_success, ExceptionFailure on_failure) override {
    client_->Migrate(token, std::move(on_success), std::move(on_failure));
  }
  void AddObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver> observer) override {
    client_->AddObserver(std::move(observer));
  }
  void RemoveObserver(std::weak_ptr<zuv::conference::ConferenceClientObserver> observer) override {
    client_->RemoveObserver(std::move(observer));
  }
  std::shared_ptr<zuv::conference::DsClient> GetDsClient() override { return client_->GetLinkClientProxy(); }
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> StatisticsRegistry() override {
    return client_->StatisticsRegistry();
  }
  void GetParticipantsAndStreams(const std::vector<std::string>& ids, Success on_success,
                                 ExceptionFailure on_failure) override {
    client_->GetParticipantsAndStreams(ids, std::move(on_success), std::move(on_failure));
  }
  void NotifyParticipantsLeft(const std::vector<std::string>& ids) override { client_->NotifyParticipantsLeft(ids); }
  void UpdateGraySwitchConfig(const std::string& name, bool value) override {
    client_->UpdateGraySwitchConfig(name, value);
  }
  void InviteRemoteControl(const std::string& participant_id, TextSuccess on_success,
                           ExceptionFailure on_failure) override {
    client_->InviteRemoteControl(participant_id, std::move(on_success), std::move(on_failure));
  }
  void RequestRemoteControl(const std::string& participant_id, TextSuccess on_success,
                            ExceptionFailure on_failure) override {
    client_->RequestRemoteControl(participant_id, std::move(on_success), std::move(on_failure));
  }
  void AcceptRemoteControl(const std::string& participant_id, const std::string& offer, TextSuccess on_success,
                           ExceptionFailure on_failure) override {
    client_->AcceptRemoteControl(participant_id, offer, std::move(on_success), std::move(on_failure));
  }
  void RejectRemoteControl(const std::string& participant_id) override { client_->RejectRemoteControl(participant_id); }
  void CancelRemoteControl(const std::string& participant_id) override { client_->CancelRemoteControl(participant_id); }
  void ElevateRemoteControlPrivilege(bool elevated, Success on_success, ExceptionFailure on_failure) override {
    client_->ElevateRemoteControlPrivilege(elevated, std::move(on_success), std::move(on_failure));
  }
  void HandleInviteRemoteControlResponse(const std::string& participant_id, int32_t response,
                                         const std::string& answer) override {
    client_->HandleInviteRemoteControlResponse(participant_id, response, answer);
  }
  void HandleRequestRemoteControlResponse(const std::string& participant_id, int32_t response,
                                          const std::string& answer) override {
    client_->HandleRequestRemoteControlResponse(participant_id, response, answer);
  }
  void HandleRemoteControlCandidate(const std::string& participant_id, const std::string& candidate) override {
    client_->HandleRemoteControlCandidate(participant_id, candidate);
  }
  void HandleChannelBroadcastMessage(const std::string& participant_id, const std::string& key, const uint8_t* data,
                                     size_t length) override {
    client_->HandleChannelBroadcastMessage(participant_id, key, data, length);
  }
  void UpdateRemoteControllerView(const std::string& participant_id, void* view) override {
    client_->UpdateRemoteControllerView(participant_id, view);
  }
  void Subscribe(std::shared_ptr<zuv::conference::RemoteStream> stream, const zuv::conference::SubscribeOptions& options,
                 SubscribeSuccess on_success, ExceptionFailure on_failure) override {
    client_->Subscribe(std::move(stream), options, std::move(on_success), std::move(on_failure));
  }
  void JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join_group_audio,
                 bool auto_leave_channel_audio, JoinGroupSuccess on_success, ExceptionFailure on_failure) override {
    client_->JoinGroup(group_id, user_data, auto_join_group_audio, auto_leave_channel_audio, std::move(on_success),
                       std::move(on_failure));
  }
  void LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                  LeaveGroupSuccess on_success, ExceptionFailure on_failure) override {
    client_->LeaveGroup(group_id, reason_code, auto_join_channel_audio, std::move(on_success), std::move(on_failure));
  }
  void DismissGroup(const std::string& group_id, int32_t reason_code, GroupRequestSuccess on_success,
                    ExceptionFailure on_failure) override {
    client_->DismissGroup(group_id, reason_code, std::move(on_success), std::move(on_failure));
  }
  void SetGroupProperties(const std::string& group_id, const std::unordered_map<std::string, std::string>& properties,
                          GroupPropertiesSuccess on_success, ExceptionFailure on_failure) override {
    client_->SetGroupProperties(group_id, properties, std::move(on_success), std::move(on_failure));
  }
  void SendStreamControl(const std::string& stream_id, const std::string& data, const std::string& operation,
                         Success on_success, ExceptionFailure on_failure,
                         const zuv::conference::SignalingRequestOptions& options) override {
    // The signalling client reads `extra` as its transaction plan (resend
    // intervals, lifetime) and copies it before the call returns; the
    // socket.io channel ignores it.
    zuv::signal::ClientTransactionOptions plan;
    plan.intervals = options.values;
    plan.life_time = options.count;
    client_->SendStreamControl(stream_id, data, operation, std::move(on_success), std::move(on_failure), &plan);
  }
  void Publish(std::shared_ptr<zuv::base::LocalStream> stream, const zuv::conference::PublishOptions& options,
               PublishSuccess on_success, ExceptionFailure on_failure) override {
    client_->Publish(std::move(stream), options, std::move(on_success), std::move(on_failure));
  }
  void UnPublish(std::shared_ptr<zuv::base::LocalStream> stream, Success on_success,
                 ExceptionFailure on_failure) override {
    client_->UnPublish(std::move(stream), std::move(on_success), std::move(on_failure));
  }
  void SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream, int32_t preference) override {
    client_->SetVideoDegradationPreference(std::move(stream), preference);
  }
  void SendStreamPropertiesMessage(const std::string& session_id, const std::string& properties, Success on_success,
                                   ExceptionFailure on_failure) override {
    client_->SendStreamPropertiesMessage(session_id, properties, std::move(on_success), std::move(on_failure));
  }

 private:
  const std::shared_ptr<zuv::conference::ConferenceClient> client_;
};

}  // namespace

std::shared_ptr<EngineConferenceClient> WrapSdkConferenceClient(
    std::shared_ptr<zuv::conference::ConferenceClient> client) {
  if (!client)
    return nullptr;
  return std::make_shared<SdkConferenceClient>(std::move(client));
}

std::shared_ptr<EngineConferenceClient> MakeSdkConferenceClient(
    const std::shared_ptr<zuv::base::ZuvFactory>& factory,
    const zuv::conference::ConferenceClientConfiguration& config, zuv::conference::LogItemSink log_items) {
  if (!factory)
    return nullptr;
  auto pc_factory = factory->GetPeerConnectionDependencyFactory();
  if (!pc_factory)
    return nullptr;
  bool one_pc = zuv::base::UseOnePcConferenceClient(*vela::media::GetMvxConfig(factory->mvx_config()));
  if (one_pc) {
    // Without a maker of its shared channels the one-connection client could
    // neither publish nor subscribe: the multi-connection client serves.
    const zuv::conference::ConferenceClientServices services = zuv::conference::GetConferenceClientServices();
    one_pc = services.streams && services.streams->make_onepc_channel;
    if (!one_pc) VELA_LOG(WARNING) << "MakeSdkConferenceClient: no one-pc channel maker, using the multi-pc client";
  }
  if (one_pc) {
    return WrapSdkConferenceClient(
        zuv::conference::ConferenceClient2::Create(config, pc_factory, factory->mvx_config(), std::move(log_items)));
  }
  return WrapSdkConferenceClient(
      zuv::conference::ConferenceClient::Create(config, pc_factory, factory->mvx_config(), std::move(log_items)));
}

}  // namespace vela::rtc
