// What the second signalling channel needs of the signalling client: every
// request it forwards, the observer registration and the link client slot.
// The signalling client module installs the maker through
// SetSignalClientFactory; the channel owns what the maker returns.
//
// Every operation that takes callbacks calls exactly one of them, from any
// thread; an "answer" success gets the server's answer or acknowledgement
// tree, a plain one nothing, a session one the session id.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/signal/conference_signaling_channel_interface.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

class ConferenceStatistics;

class SignalClientInterface {
 public:
  using Observer = ConferenceSocketSignalingChannelObserver;
  virtual ~SignalClientInterface() = default;

  // Assigned directly; used when joining for link-protocol transports.
  virtual void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) = 0;
  virtual void AddObserver(std::weak_ptr<Observer> observer) = 0;
  virtual void RemoveObserver(std::weak_ptr<Observer> observer) = 0;
  // Synchronous: no server event reaches the observers afterwards.
  virtual void DisableEventCallback() = 0;

  virtual void Join(const std::string& token, AnswerCallback ok, FailureCallback fail,
                    const SignalingLoginOptions& options) = 0;
  virtual void Leave(SuccessCallback ok, FailureCallback fail) = 0;
  virtual void Migrate(const std::string& token, AnswerCallback ok, FailureCallback fail) = 0;

  virtual void JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join_group_audio,
                         bool auto_leave_channel_audio, AnswerCallback ok, FailureCallback fail) = 0;
  virtual void LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                          AnswerCallback ok, FailureCallback fail) = 0;
  virtual void DismissGroup(const std::string& group_id, int32_t reason_code, AnswerCallback ok,
                            FailureCallback fail) = 0;
  virtual void ObserveAllGroups(AnswerCallback ok, FailureCallback fail) = 0;
  virtual void UnObserveAllGroups(AnswerCallback ok, FailureCallback fail) = 0;
  virtual void SetGroupProperties(const std::string& group_id, const std::map<std::string, std::string>& properties,
                                  AnswerCallback ok, FailureCallback fail) = 0;
  virtual void RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys,
                                     AnswerCallback ok, FailureCallback fail) = 0;

  // `request_type` "publish", "subscribe" or empty.
  virtual void AllocateStreamSession(const std::string& request_type, sio::message::ptr options, SessionCallback ok,
                                     FailureCallback fail) = 0;
  virtual void DeallocateStreamSession(const std::string& event, const std::string& session_id, SuccessCallback ok,
                                       FailureCallback fail) = 0;
  // The per-session dialog; nothing is sent.
  virtual void CreateStreamDialog(const std::string& session_id) = 0;
  virtual void RemoveStreamDialog(const std::string& session_id) = 0;

  virtual void SendCandidate(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                             FailureCallback fail) = 0;
  virtual void SendSdp(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                       FailureCallback fail) = 0;
  virtual void SendStreamSettingMessage(const std::string& session_id, const std::string& name,
                                        const std::string& value, SuccessCallback ok, FailureCallback fail) = 0;
  virtual void SendStreamPropertiesMessage(const std::string& id, const std::string& properties, SuccessCallback ok,
                                           FailureCallback fail) = 0;
  virtual void SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                        const std::string& operation, SuccessCallback ok, FailureCallback fail,
                                        const void* extra) = 0;
  virtual void SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                              const std::string& operation, SuccessCallback ok,
                                              FailureCallback fail) = 0;
  virtual void SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok, FailureCallback fail) = 0;
  // The generic send with its mode flag set (SendMessage) or clear (SendMessageEx).
  virtual void SendMessage(const std::string& event, sio::message::ptr message, AnswerCallback ok,
                           FailureCallback fail) = 0;
  virtual void SendMessageEx(const std::string& event, sio::message::ptr message, AnswerCallback ok,
                             FailureCallback fail) = 0;
  // An empty receiver addresses everyone.
  virtual void SendCustomMessage(const std::string& message, const std::string& receiver, SuccessCallback ok,
                                 FailureCallback fail) = 0;
  virtual void GetParticipantsAndStreams(const std::vector<std::string>& ids, AnswerCallback ok,
                                         FailureCallback fail) = 0;
  virtual void QueryParticipantsNetworkState(const std::vector<std::string>& ids, AnswerCallback ok,
                                             FailureCallback fail) = 0;
  virtual void SendParticipantPropertiesMessage(const std::string& participant_id, const std::string& properties,
                                                SuccessCallback ok, FailureCallback fail) = 0;
};

// Makes the signalling client of a new channel from the conference
// statistics and the configuration (the client builds its socket.io
// transport factory itself).
using SignalClientFactory = std::function<std::shared_ptr<SignalClientInterface>(
    const std::shared_ptr<ConferenceStatistics>& statistics,
    const std::shared_ptr<vela::media::MvxConfig>& config)>;

// Installs the process-wide maker; returns the previous one.
SignalClientFactory SetSignalClientFactory(SignalClientFactory factory);
SignalClientFactory GetSignalClientFactory();

}  // namespace zuv::conference
