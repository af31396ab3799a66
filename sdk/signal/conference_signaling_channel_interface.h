// The conference signalling channel as the conference client and its peer
// connection channels see it, and the observer through which a channel hands
// server events to the client. Every operation and every callback runs on the
// SDK thread "zuv-sdk-main".
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sio_client/sio_message.h"

namespace mvx {
class LinkClient;
}  // namespace mvx

namespace zuv::base {
class EndToEndDelayStats;
}  // namespace zuv::base

namespace zuv::conference {

using ExceptionPtr = std::unique_ptr<zuv::base::Exception>;
// Plain success: no argument.
using SuccessCallback = std::function<void()>;
// Failure: an owned exception, possibly empty where the operation says so.
using FailureCallback = std::function<void(ExceptionPtr)>;
// Answer success: the server's answer or acknowledgement tree.
using AnswerCallback = std::function<void(sio::message::ptr)>;
// Session success: the session id the server assigned.
using SessionCallback = std::function<void(const std::string&)>;

// Login flags of a join, in this order.
struct SignalingLoginOptions {
  bool need_personality_audio_stream = false;
  bool optimize_signal_for_big_conference = false;
  // How long the signal client's logout waits for its answer; 0: its
  // default (2000 ms).
  int32_t logout_timeout_ms = 0;
};

// Server events, in this order. Messages are shared trees; some may be empty.
class ConferenceSocketSignalingChannelObserver {
 public:
  virtual ~ConferenceSocketSignalingChannelObserver() = default;

  virtual void OnUserJoined(sio::message::ptr message) = 0;
  virtual void OnUserLeft(sio::message::ptr message) = 0;
  virtual void OnStreamAdded(sio::message::ptr message) = 0;
  virtual void OnStreamRemoved(sio::message::ptr message) = 0;
  virtual void OnStreamUpdated(sio::message::ptr message) = 0;
  virtual void OnSync(sio::message::ptr message) = 0;
  virtual void OnServerDisconnected(const std::string& reason) = 0;
  virtual void OnCustomMessage(const std::string& from, const std::string& message, const std::string& to) = 0;
  virtual void OnSignalingMessage(sio::message::ptr message) = 0;
  virtual void OnStreamError(sio::message::ptr message) = 0;
  virtual void OnPropertiesUpdated(const std::string& target, sio::message::ptr message) = 0;
  virtual void OnPropertiesRemoved(const std::string& target, sio::message::ptr message) = 0;
  virtual void OnServerFailover(sio::message::ptr message) = 0;
  virtual void OnGroupChange(sio::message::ptr message) = 0;
  virtual void OnGroupListChange(sio::message::ptr message) = 0;
  virtual void OnServerFailoverSummary(sio::message::ptr message) = 0;
  virtual void OnSignalHeartbeatTimeout() = 0;
  virtual void OnSignalHeartbeatAlive() = 0;
  virtual void OnServerDeletedChannel(const std::string& channel_id) = 0;
  virtual void OnServerMigration(const std::string& reason, const std::vector<std::string>& items) = 0;
  virtual void OnNetworkState(sio::message::ptr message) = 0;
  virtual void OnSignalStateEvent(const std::string& state) = 0;
};

// The 32 operations of a signalling channel, in slot order, then the
// requests of the one-connection channel. The 32 operations with a body here
// accept the call and do nothing (no callback is called); a channel kind that
// supports them overrides them. The one-connection requests' bodies refuse:
// their failure callback gets 3004 "<event> is not carried by this signalling
// channel" once, in a task of its own on the SDK thread (never inside the
// call), so that a one-connection channel over another kind fails its
// negotiation and its batches instead of waiting for their time-outs.
class ConferenceSignalingChannelInterface {
 public:
  using ObserverRef = std::weak_ptr<ConferenceSocketSignalingChannelObserver>;

  virtual ~ConferenceSignalingChannelInterface() = default;

  // True for a channel kind that carries migration, the participant queries
  // and the group requests; the client refuses them (3004) otherwise.
  virtual bool SupportsServerRequests() const { return false; }

  virtual void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) = 0;
  virtual void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) {}
  virtual void AddObserver(ObserverRef observer) = 0;
  virtual void RemoveObserver(ObserverRef observer) = 0;
  virtual void Connect(const std::string& token,
                       AnswerCallback on_success,
                       FailureCallback on_failure,
                       const SignalingLoginOptions& options) = 0;
  virtual void Migrate(const std::string& token, AnswerCallback on_success, FailureCallback on_failure) {}
  virtual void JoinGroup(const std::string& group_id,
                         const std::string& user_data,
                         bool auto_join_group_audio,
                         bool auto_leave_channel_audio,
                         AnswerCallback on_success,
                         FailureCallback on_failure) {}
  virtual void LeaveGroup(const std::string& group_id,
                          int32_t reason_code,
                          bool auto_join_channel_audio,
                          AnswerCallback on_success,
                          FailureCallback on_failure) {}
  virtual void DismissGroup(const std::string& group_id,
                            int32_t reason_code,
                            AnswerCallback on_success,
                            FailureCallback on_failure) {}
  virtual void ObserveAllGroups(AnswerCallback on_success, FailureCallback on_failure) {}
  virtual void UnobserveAllGroups(AnswerCallback on_success, FailureCallback on_failure) {}
  virtual void SetGroupProperties(const std::string& group_id,
                                  const std::map<std::string, std::string>& properties,
                                  AnswerCallback on_success,
                                  FailureCallback on_failure) {}
  virtual void RemoveGroupProperties(const std::string& group_id,
                                     const std::vector<std::string>& keys,
                                     AnswerCallback on_success,
                                     FailureCallback on_failure) {}
  virtual void SendInitializationMessage(sio::message::ptr options,
                                         const std::string& publish_stream_label,
                                         const std::string& subscribe_stream_label,
                                         SessionCallback on_success,
                                         FailureCallback on_failure) = 0;
  virtual void SendCandidate(sio::message::ptr message,
                             SuccessCallback on_success,
                             FailureCallback on_failure,
                             bool retransmit) = 0;
  virtual void SendSdp(sio::message::ptr message,
                       SuccessCallback on_success,
                       FailureCallback on_failure,
                       bool retransmit) = 0;
  virtual void SendStreamEvent(const std::string& event,
                               const std::string& session_id,
                               SuccessCallback on_success,
                               FailureCallback on_failure) = 0;
  virtual void SendCustomMessage(const std::string& message,
                                 const std::string& receiver,
                                 SuccessCallback on_success,
                                 FailureCallback on_failure) = 0;
  virtual void SendStreamSettingMessage(const std::string& session_id,
                                        const std::string& name,
                                        const std::string& value,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) = 0;
  virtual void SendStreamPropertiesMessage(const std::string& id,
                                           const std::string& properties,
                                           SuccessCallback on_success,
                                           FailureCallback on_failure) = 0;
  virtual void SendStreamControlMessage(const std::string& session_id,
                                        const std::string& action,
                                        const std::string& operation,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure,
                                        const void* extra) = 0;
  virtual void SendSubscriptionControlMessage(const std::string& session_id,
                                              const std::string& action,
                                              const std::string& operation,
                                              SuccessCallback on_success,
                                              FailureCallback on_failure) = 0;
  virtual void SendSubscriptionUpdateMessage(sio::message::ptr message,
                                             SuccessCallback on_success,
                                             FailureCallback on_failure) = 0;
  virtual void SendMessage(const std::string& event,
                           sio::message::ptr message,
                           AnswerCallback on_success,
                           FailureCallback on_failure) = 0;
  virtual void SendMessageEx(const std::string& event,
                             sio::message::ptr message,
                             AnswerCallback on_success,
                             FailureCallback on_failure) = 0;
  virtual void GetParticipantsAndStreams(const std::vector<std::string>& participant_ids,
                                         AnswerCallback on_success,
                                         FailureCallback on_failure) = 0;
  virtual void QueryParticipantsNetworkState(const std::vector<std::string>& participant_ids,
                                             AnswerCallback on_success,
                                             FailureCallback on_failure) = 0;
  virtual void SendParticipantPropertiesMessage(const std::string& participant_id,
                                                const std::string& properties,
                                                SuccessCallback on_success,
                                                FailureCallback on_failure) {}
  virtual void Disconnect(SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void DisableEventCallback() {}

  // ---- Requests of the one-connection channel (SDK thread) ----------------------
  // Each sends its event with `message`; the success callback gets the
  // server's acknowledgement.
  // "create-peer-connection"
  virtual void SendCreatePCMessage(sio::message::ptr message, AnswerCallback on_success, FailureCallback on_failure) {
    RefuseOnePcRequest("create-peer-connection", std::move(on_failure));
  }
  // "close-peer-connection"
  virtual void SendClosePCMessage(sio::message::ptr message, AnswerCallback on_success, FailureCallback on_failure) {
    RefuseOnePcRequest("close-peer-connection", std::move(on_failure));
  }
  virtual void SendBatchPublishMessage(sio::message::ptr message,
                                       AnswerCallback on_success,
                                       FailureCallback on_failure) {
    RefuseOnePcRequest("batch-publish", std::move(on_failure));
  }
  virtual void SendBatchUnpublishMessage(sio::message::ptr message,
                                         AnswerCallback on_success,
                                         FailureCallback on_failure) {
    RefuseOnePcRequest("batch-unpublish", std::move(on_failure));
  }
  virtual void SendBatchSubscribeMessage(sio::message::ptr message,
                                         AnswerCallback on_success,
                                         FailureCallback on_failure) {
    RefuseOnePcRequest("batch-subscribe", std::move(on_failure));
  }
  virtual void SendBatchUnsubscribeMessage(sio::message::ptr message,
                                           AnswerCallback on_success,
                                           FailureCallback on_failure) {
    RefuseOnePcRequest("batch-unsubscribe", std::move(on_failure));
  }
  // Session collation: "collate".
  virtual void SendCollateMessage(sio::message::ptr message, AnswerCallback on_success, FailureCallback on_failure) {
    RefuseOnePcRequest("collate", std::move(on_failure));
  }
  // The session ids of acknowledged tracks, kept (or released) by the
  // signalling client; no message is sent. Nothing here.
  virtual void AllocateStreamSession(const std::string& session_id) {}
  virtual void DeallocateStreamSession(const std::string& session_id) {}

 protected:
  static constexpr int32_t kOnePcRequestRefused = 3004;
  static void RefuseOnePcRequest(const char* event, FailureCallback on_failure) {
    if (!on_failure) return;
    zuv::base::SdkThread::Post(rtc::Location("RefuseOnePcRequest", __FILE__),
                               [on_failure = std::move(on_failure), text = std::string(event)]() mutable {
                                 on_failure(std::make_unique<zuv::base::Exception>(
                                     zuv::base::ExceptionType{kOnePcRequestRefused},
                                     text + " is not carried by this signalling channel"));
                               });
  }
};

}  // namespace zuv::conference
