// ConferenceSocketSignalingChannel2: the default signalling channel. It keeps
// no protocol of its own: every operation goes to its signalling client,
// which carries it over its own transports; callbacks come back on the SDK
// thread. It adds stream sessions and the batch requests of the
// one-connection client.
#pragma once

#include <memory>
#include <string>

#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel2_signal_client.h"

namespace zuv::conference {

class ConferenceSocketSignalingChannel2 : public ConferenceSocketSignalingChannel {
 public:
  // Any thread; constructs on the SDK thread. Empty when that thread is not
  // running or no signalling client can be made (`factory` empty: the
  // installed one).
  static std::shared_ptr<ConferenceSocketSignalingChannel2> Create(std::shared_ptr<ConferenceStatistics> statistics,
                                                                   bool downgrade_ssl,
                                                                   std::shared_ptr<vela::media::MvxConfig> config,
                                                                   SignalClientFactory factory = nullptr);
  ~ConferenceSocketSignalingChannel2() override;

  // ---- Channel interface ---------------------------------------------------
  // Migration, the participant queries and the group requests go to the
  // signalling client.
  bool SupportsServerRequests() const override { return true; }
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) override;
  void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) override;
  void AddObserver(ObserverRef observer) override;
  void RemoveObserver(ObserverRef observer) override;
  void Connect(const std::string& token, AnswerCallback on_success, FailureCallback on_failure,
               const SignalingLoginOptions& options) override;
  void Migrate(const std::string& token, AnswerCallback on_success, FailureCallback on_failure) override;
  void JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join_group_audio,
                 bool auto_leave_channel_audio, AnswerCallback on_success, FailureCallback on_failure) override;
  void LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                  AnswerCallback on_success, FailureCallback on_failure) override;
  void DismissGroup(const std::string& group_id, int32_t reason_code, AnswerCallback on_success,
                    FailureCallback on_failure) override;
  void ObserveAllGroups(AnswerCallback on_success, FailureCallback on_failure) override;
  void UnobserveAllGroups(AnswerCallback on_success, FailureCallback on_failure) override;
  void SetGroupProperties(const std::string& group_id, const std::map<std::string, std::string>& properties,
                          AnswerCallback on_success, FailureCallback on_failure) override;
  void RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys,
                             AnswerCallback on_success, FailureCallback on_failure) override;
  void SendInitializationMessage(sio::message::ptr options, const std::string& publish_stream_label,
                                 const std::string& subscribe_stream_label, SessionCallback on_success,
                                 FailureCallback on_failure) override;
  void SendCandidate(sio::message::ptr message, SuccessCallback on_success, FailureCallback on_failure,
                     bool retransmit) override;
  void SendSdp(sio::message::ptr message, SuccessCallback on_success, FailureCallback on_failure,
               bool retransmit) override;
  void SendStreamEvent(const std::string& event, const std::string& session_id, SuccessCallback on_success,
                       FailureCallback on_failure) override;
  void SendCustomMessage(const std::string& message, const std::string& receiver, SuccessCallback on_success,
                         FailureCallback on_failure) override;
  void SendStreamSettingMessage(const std::string& session_id, const std::string& name, const std::string& value,
                                SuccessCallback on_success, FailureCallback on_failure) override;
  void SendStreamPropertiesMessage(const std::string& id, const std::string& properties, SuccessCallback on_success,
                                   FailureCallback on_failure) override;
  void SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                const std::string& operation, SuccessCallback on_success,
                                FailureCallback on_failure, const void* extra) override;
  void SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                      const std::string& operation, SuccessCallback on_success,
                                      FailureCallback on_failure) override;
  void SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback on_success,
                                     FailureCallback on_failure) override;
  void SendMessage(const std::string& event, sio::message::ptr message, AnswerCallback on_success,
                   FailureCallback on_failure) override;
  void SendMessageEx(const std::string& event, sio::message::ptr message, AnswerCallback on_success,
                     FailureCallback on_failure) override;
  void GetParticipantsAndStreams(const std::vector<std::string>& participant_ids, AnswerCallback on_success,
                                 FailureCallback on_failure) override;
  void QueryParticipantsNetworkState(const std::vector<std::string>& participant_ids, AnswerCallback on_success,
                                     FailureCallback on_failure) override;
  void SendParticipantPropertiesMessage(const std::string& participant_id, const std::string& properties,
                                        SuccessCallback on_success, FailureCallback on_failure) override;
  void Disconnect(SuccessCallback on_success, FailureCallback on_failure) override;
  void DisableEventCallback() override;

  // ---- Stream sessions (no message is sent) -----------------------------------
  void AllocateStreamSession(const std::string& session_id) override;
  void DeallocateStreamSession(const std::string& session_id) override;

  // ---- Requests of the one-connection peer connection channel ------------------
  void SendCreatePCMessage(sio::message::ptr message, AnswerCallback on_success,
                           FailureCallback on_failure) override;
  void SendClosePCMessage(sio::message::ptr message, AnswerCallback on_success,
                          FailureCallback on_failure) override;
  void SendBatchSubscribeMessage(sio::message::ptr message, AnswerCallback on_success,
                                 FailureCallback on_failure) override;
  void SendBatchUnsubscribeMessage(sio::message::ptr message, AnswerCallback on_success,
                                   FailureCallback on_failure) override;
  void SendBatchPublishMessage(sio::message::ptr message, AnswerCallback on_success,
                               FailureCallback on_failure) override;
  void SendBatchUnpublishMessage(sio::message::ptr message, AnswerCallback on_success,
                                 FailureCallback on_failure) override;
  void SendCollateMessage(sio::message::ptr message, AnswerCallback on_success,
                          FailureCallback on_failure) override;

  const std::shared_ptr<SignalClientInterface>& signal_client() const { return signal_client_; }

 private:
  ConferenceSocketSignalingChannel2(std::shared_ptr<ConferenceStatistics> statistics, bool downgrade_ssl,
                                    std::shared_ptr<vela::media::MvxConfig> config,
                                    std::shared_ptr<SignalClientInterface> signal_client);

  std::weak_ptr<ConferenceSocketSignalingChannel2> self2_;
  std::shared_ptr<ConferenceStatistics> statistics2_;
  std::shared_ptr<SignalClientInterface> signal_client_;
  std::shared_ptr<zuv::base::EndToEndDelayStats> end_to_end_delay_stats2_;
  bool end_to_end_delay_enabled2_ = false;
};

}  // namespace zuv::conference
