// The second signalling channel's signalling client over the real one
// (zuv::signal::SignalClient on a pool of socket.io transports): every
// operation of SignalClientInterface goes to the client operation of the same
// meaning with the arguments in the same order. The client runs on the thread
// that makes the adapter (the SDK thread when the channel makes it), so its
// callbacks and server events arrive there.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "sdk/conference/signaling/conference_socket_signaling_channel2_signal_client.h"

namespace zuv::signal {
class SignalClient;
}  // namespace zuv::signal

namespace zuv::conference {

class SignalClientAdapter : public SignalClientInterface {
 public:
  // Makes the client and its socket.io transport pool on the calling
  // message-loop thread. Empty when that thread has no message loop.
  static std::shared_ptr<SignalClientAdapter> Create(const std::shared_ptr<ConferenceStatistics>& statistics,
                                                     const std::shared_ptr<vela::media::MvxConfig>& config);
  // Over a client made elsewhere.
  SignalClientAdapter(std::shared_ptr<zuv::signal::SignalClient> client,
                      std::shared_ptr<ConferenceStatistics> statistics);
  ~SignalClientAdapter() override;

  // The client has no link-protocol transports: the link client is kept for
  // when it has.
  void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) override;
  void AddObserver(std::weak_ptr<Observer> observer) override;
  void RemoveObserver(std::weak_ptr<Observer> observer) override;
  void DisableEventCallback() override;

  void Join(const std::string& token, AnswerCallback ok, FailureCallback fail,
            const SignalingLoginOptions& options) override;
  void Leave(SuccessCallback ok, FailureCallback fail) override;
  void Migrate(const std::string& token, AnswerCallback ok, FailureCallback fail) override;

  void JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join_group_audio,
                 bool auto_leave_channel_audio, AnswerCallback ok, FailureCallback fail) override;
  void LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio, AnswerCallback ok,
                  FailureCallback fail) override;
  void DismissGroup(const std::string& group_id, int32_t reason_code, AnswerCallback ok,
                    FailureCallback fail) override;
  void ObserveAllGroups(AnswerCallback ok, FailureCallback fail) override;
  void UnObserveAllGroups(AnswerCallback ok, FailureCallback fail) override;
  void SetGroupProperties(const std::string& group_id, const std::map<std::string, std::string>& properties,
                          AnswerCallback ok, FailureCallback fail) override;
  void RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys, AnswerCallback ok,
                             FailureCallback fail) override;

  void AllocateStreamSession(const std::string& request_type, sio::message::ptr options, SessionCallback ok,
                             FailureCallback fail) override;
  void DeallocateStreamSession(const std::string& event, const std::string& session_id, SuccessCallback ok,
                               FailureCallback fail) override;
  void CreateStreamDialog(const std::string& session_id) override;
  void RemoveStreamDialog(const std::string& session_id) override;

  void SendCandidate(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                     FailureCallback fail) override;
  void SendSdp(const std::string& name, sio::message::ptr message, SuccessCallback ok, FailureCallback fail) override;
  void SendStreamSettingMessage(const std::string& session_id, const std::string& name, const std::string& value,
                                SuccessCallback ok, FailureCallback fail) override;
  void SendStreamPropertiesMessage(const std::string& id, const std::string& properties, SuccessCallback ok,
                                   FailureCallback fail) override;
  // `extra`, when set, points to the zuv::signal::ClientTransactionOptions of
  // the request (its retransmission plan); null: the configured plan.
  void SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                const std::string& operation, SuccessCallback ok, FailureCallback fail,
                                const void* extra) override;
  void SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                      const std::string& operation, SuccessCallback ok,
                                      FailureCallback fail) override;
  void SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok, FailureCallback fail) override;
  // The client's Send (acknowledgement posted) and Send_i with the
  // acknowledgement handled inline.
  void SendMessage(const std::string& event, sio::message::ptr message, AnswerCallback ok,
                   FailureCallback fail) override;
  void SendMessageEx(const std::string& event, sio::message::ptr message, AnswerCallback ok,
                     FailureCallback fail) override;
  void SendCustomMessage(const std::string& message, const std::string& receiver, SuccessCallback ok,
                         FailureCallback fail) override;
  void GetParticipantsAndStreams(const std::vector<std::string>& ids, AnswerCallback ok,
                                 FailureCallback fail) override;
  void QueryParticipantsNetworkState(const std::vector<std::string>& ids, AnswerCallback ok,
                                     FailureCallback fail) override;
  void SendParticipantPropertiesMessage(const std::string& participant_id, const std::string& properties,
                                        SuccessCallback ok, FailureCallback fail) override;

  const std::shared_ptr<zuv::signal::SignalClient>& client() const { return client_; }
  const std::shared_ptr<mvx::LinkClient>& link_client() const { return link_client_; }
  const std::shared_ptr<ConferenceStatistics>& statistics() const { return statistics_; }

 private:
  std::shared_ptr<zuv::signal::SignalClient> client_;
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::shared_ptr<mvx::LinkClient> link_client_;
};

// The maker of the real signalling client, installed by this library as the
// process-wide one unless another is installed (tests install fakes).
SignalClientFactory RealSignalClientFactory();
// Installs RealSignalClientFactory when no maker is installed; true when it
// did. Runs once when the library loads; callable again by static linkers.
bool InstallRealSignalClientFactory();

}  // namespace zuv::conference
