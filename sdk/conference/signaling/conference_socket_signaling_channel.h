// ConferenceSocketSignalingChannel: the conference signalling channel that
// speaks socket.io itself. It decodes the join token, picks a reachable portal
// host, logs in, keeps its reconnection ticket fresh and relogs in after a
// reconnection, numbers, retransmits, drains and drops its requests, and hands
// the server's events to its observers.
//
// Threads: every operation runs on the SDK thread "zuv-sdk-main" (fatal check
// "sdk_thread::IsCurrent()"); the socket.io listeners run on the client's I/O
// thread and only post to the SDK thread. Every callback, listener and task
// holds the channel weakly. Callbacks reach the caller as SDK-thread tasks.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sio_client/sio_message.h"

namespace sio {
class client;
}  // namespace sio

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {

class ConferenceStatistics;

// Delays and clocks of the channel. The defaults are the production values;
// tests shorten them.
struct SocketSignalingChannelTiming {
  // Re-sends of an unacknowledged SDP or candidate request.
  std::vector<int> retransmit_delays_ms = {2000, 2000, 2000, 2000, 2000, 4000};
  // The socket.io client's automatic reconnection.
  int reconnect_attempts = 10;
  unsigned reconnect_delay_ms = 2000;
  // Connect fails when no connection to a portal host opened by then.
  int connect_timeout_ms = 20000;
  // Disconnect closes the connection when "logout" stays unacknowledged.
  int logout_ack_timeout_ms = 3000;
  // A released socket.io client ends this long after its channel (the long
  // form with the switch "socketIOReleaseDelay").
  int release_delay_ms = 5000;
  int long_release_delay_ms = 10000;
  // A portal probe ends this long after the choice.
  int probe_release_delay_ms = 5000;
  // Ticket refresh: the refresh of an already expired ticket waits this long;
  // a valid one is refreshed before it expires by a fifth of its remaining
  // validity, at most by the cap.
  int expired_ticket_refresh_delay_ms = 300000;
  int max_ticket_refresh_margin_ms = 60000;
  // Wall clock, ms since the Unix epoch: reconnection-ticket validity and the
  // login's NTP send time. Default: the system clock.
  std::function<int64_t()> wall_now_ms;
  // Delayed SDK-thread work (ticket refresh, time limits, releases). Default:
  // SdkThread::PostDelayed.
  std::function<void(const rtc::Location&, absl::AnyInvocable<void()>, int)> post_delayed;
};

class ConferenceSocketSignalingChannel : public ConferenceSignalingChannelInterface {
 public:
  // Callable run on the SDK thread with an acknowledgement list.
  using AckHandler = std::function<void(const sio::message::list&)>;

  // Any thread; constructs on the SDK thread. Empty when that thread is not
  // running. `downgrade_ssl` is only logged.
  static std::shared_ptr<ConferenceSocketSignalingChannel> Create(
      std::shared_ptr<ConferenceStatistics> statistics,
      bool downgrade_ssl,
      std::shared_ptr<vela::media::MvxConfig> config,
      SocketSignalingChannelTiming timing = {});
  ~ConferenceSocketSignalingChannel() override;
  ConferenceSocketSignalingChannel(const ConferenceSocketSignalingChannel&) = delete;
  ConferenceSocketSignalingChannel& operator=(const ConferenceSocketSignalingChannel&) = delete;

  // ---- Channel interface ---------------------------------------------------
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) override;
  void AddObserver(ObserverRef observer) override;
  void RemoveObserver(ObserverRef observer) override;
  void Connect(const std::string& token,
               AnswerCallback on_success,
               FailureCallback on_failure,
               const SignalingLoginOptions& options) override;
  void SendInitializationMessage(sio::message::ptr options,
                                 const std::string& publish_stream_label,
                                 const std::string& subscribe_stream_label,
                                 SessionCallback on_success,
                                 FailureCallback on_failure) override;
  void SendCandidate(sio::message::ptr message,
                     SuccessCallback on_success,
                     FailureCallback on_failure,
                     bool retransmit) override;
  void SendSdp(sio::message::ptr message,
               SuccessCallback on_success,
               FailureCallback on_failure,
               bool retransmit) override;
  void SendStreamEvent(const std::string& event,
                       const std::string& session_id,
                       SuccessCallback on_success,
                       FailureCallback on_failure) override;
  void SendCustomMessage(const std::string& message,
                         const std::string& receiver,
                         SuccessCallback on_success,
                         FailureCallback on_failure) override;
  void SendStreamSettingMessage(const std::string& session_id,
                                const std::string& name,
                                const std::string& value,
                                SuccessCallback on_success,
                                FailureCallback on_failure) override;
  void SendStreamPropertiesMessage(const std::string& id,
                                   const std::string& properties,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure) override;
  void SendStreamControlMessage(const std::string& session_id,
                                const std::string& action,
                                const std::string& operation,
                                SuccessCallback on_success,
                                FailureCallback on_failure,
                                const void* extra) override;
  void SendSubscriptionControlMessage(const std::string& session_id,
                                      const std::string& action,
                                      const std::string& operation,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) override;
  void SendSubscriptionUpdateMessage(sio::message::ptr message,
                                     SuccessCallback on_success,
                                     FailureCallback on_failure) override;
  void SendMessage(const std::string& event,
                   sio::message::ptr message,
                   AnswerCallback on_success,
                   FailureCallback on_failure) override;
  void SendMessageEx(const std::string& event,
                     sio::message::ptr message,
                     AnswerCallback on_success,
                     FailureCallback on_failure) override;
  void GetParticipantsAndStreams(const std::vector<std::string>& participant_ids,
                                 AnswerCallback on_success,
                                 FailureCallback on_failure) override {}
  void QueryParticipantsNetworkState(const std::vector<std::string>& participant_ids,
                                     AnswerCallback on_success,
                                     FailureCallback on_failure) override {}
  void Disconnect(SuccessCallback on_success, FailureCallback on_failure) override;

  // ---- Requests of the one-connection channel: each event emitted with its
  // message as SendMessage does (acknowledgement "ok" and the answer tree) --
  void SendCreatePCMessage(sio::message::ptr message, AnswerCallback on_success,
                           FailureCallback on_failure) override {
    SendMessage("create-peer-connection", std::move(message), std::move(on_success), std::move(on_failure));
  }
  void SendClosePCMessage(sio::message::ptr message, AnswerCallback on_success,
                          FailureCallback on_failure) override {
    SendMessage("close-peer-connection", std::move(message), std::move(on_success), std::move(on_failure));
  }
  void SendBatchPublishMessage(sio::message::ptr message, AnswerCallback on_success,
                               FailureCallback on_failure) override {
    SendMessage("batch-publish", std::move(message), std::move(on_success), std::move(on_failure));
  }
  void SendBatchUnpublishMessage(sio::message::ptr message, AnswerCallback on_success,
                                 FailureCallback on_failure) override {
    SendMessage("batch-unpublish", std::move(message), std::move(on_success), std::move(on_failure));
  }
  void SendBatchSubscribeMessage(sio::message::ptr message, AnswerCallback on_success,
                                 FailureCallback on_failure) override {
    SendMessage("batch-subscribe", std::move(message), std::move(on_success), std::move(on_failure));
  }
  void SendBatchUnsubscribeMessage(sio::message::ptr message, AnswerCallback on_success,
                                   FailureCallback on_failure) override {
    SendMessage("batch-unsubscribe", std::move(message), std::move(on_success), std::move(on_failure));
  }
  void SendCollateMessage(sio::message::ptr message, AnswerCallback on_success,
                          FailureCallback on_failure) override {
    SendMessage("collate", std::move(message), std::move(on_success), std::move(on_failure));
  }

  // ---- Connection state (SDK thread) ------------------------------------------
  // Stores the ticket and schedules its refresh before it expires.
  void OnReconnectionTicket(const std::string& ticket);
  void RefreshReconnectionTicket();
  // Runs a pending Disconnect completion, then tells every live observer.
  void TriggerOnServerDisconnected(const std::string& reason);

  // ---- Sending layer (SDK thread) ---------------------------------------------
  // Numbers the request, keeps it until acknowledged, re-sends it on the
  // retransmission schedule while unacknowledged when `retransmit` is set.
  void Emit(const std::string& name,
            const sio::message::list& args,
            AckHandler on_ack,
            FailureCallback on_failure,
            bool retransmit);
  // Re-sends every queued request once, under new ids.
  void DrainQueuedMessages();
  // Fails every queued request with 3006 and forgets it.
  void DropQueuedMessages();
  // The first trace id and the list to send: every argument becomes an object
  // that carries "trace-id".
  static std::pair<std::string, sio::message::list> AttachTraceIds(const sio::message::list& args);
  // The common acknowledgement decoder: "success" or "ok" first succeeds.
  static void OnEmitAck(const sio::message::list& ack, const SuccessCallback& on_success,
                        const FailureCallback& on_failure);

  // ---- Read access for diagnostics and tests (SDK thread) --------------------
  int32_t reconnection_attempts() const { return reconnection_attempts_; }
  bool relogin() const { return relogin_; }
  const std::string& participant_id() const { return participant_id_; }
  const std::string& host() const { return host_; }
  size_t queued_message_count() const { return queued_messages_.size(); }
  int32_t outgoing_message_id() const { return outgoing_message_id_; }
  bool has_reconnection_ticket() const { return !reconnection_ticket_.empty(); }
  int64_t server_time_offset_ms() const { return server_time_offset_ms_; }
  bool SocketOpened() const;

 protected:
  ConferenceSocketSignalingChannel(std::shared_ptr<ConferenceStatistics> statistics,
                                   bool downgrade_ssl,
                                   std::shared_ptr<vela::media::MvxConfig> config,
                                   SocketSignalingChannelTiming timing);

  std::shared_ptr<vela::media::MvxConfig> Config() const;
  const SocketSignalingChannelTiming& timing() const { return timing_; }

 private:
  struct ConnectOutcome;
  struct ConnectRequest;
  struct ProbeContext;
  struct QueuedMessage {
    int32_t id = 0;
    // The id of the logical request: retransmitted copies share it.
    int32_t origin = 0;
    std::string name;
    sio::message::list args;
    AckHandler on_ack;
    FailureCallback on_failure;
  };
  struct EmitRecord;

  // Connection step for one host.
  void ConnectToHost(const std::shared_ptr<ConnectRequest>& request, const std::string& host);
  void PickAvailablePortalHost(const std::shared_ptr<ConnectRequest>& request,
                               const std::vector<std::string>& hosts,
                               int timeout_ms,
                               bool abort_if_fail);
  void OnSocketOpened(const std::shared_ptr<ConnectRequest>& request);
  void SendLogin(const std::string& token, const std::shared_ptr<ConnectOutcome>& outcome);
  void OnLoginAck(const std::shared_ptr<ConnectOutcome>& outcome, int64_t client_send_ntp_ms,
                  const sio::message::list& ack);
  void Relogin();
  void OnReloginAck(const sio::message::list& ack);
  void OnSocketClosed();
  void OnSocketFailed();
  void OnSocketReconnecting();
  void OnLogoutAck();
  void CloseSocket();

  // Internal emit: `origin` < 0 starts a new logical request.
  int32_t EmitInternal(const std::string& name,
                       const sio::message::list& args,
                       AckHandler on_ack,
                       FailureCallback on_failure,
                       bool retransmit,
                       int32_t origin);
  void OnEmitAckArrived(int32_t id, const std::shared_ptr<EmitRecord>& record, const sio::message::list& ack);
  bool Retransmit(int32_t origin);
  // Direct emit without id and queue: "relogin", "refreshReconnectionTicket",
  // "logout". `ticket_arg` masks the argument, `ticket_ack` the ack's second
  // element, in logs and records.
  void DirectEmit(const std::string& name, sio::message::ptr data, bool ticket_arg, bool ticket_ack,
                  std::function<void(ConferenceSocketSignalingChannel&, const sio::message::list&)> on_ack);
  void SioEmit(const std::string& name,
               const sio::message::list& args,
               const sio::message::list& log_args,
               bool mask_ack_ticket,
               AckHandler on_ack);
  void RecordSignaling(const std::shared_ptr<EmitRecord>& record, const sio::message::list& ack,
                       bool mask_ack_ticket);

  // Server events.
  void RegisterServerEvents();
  void HandleStreamEvent(const sio::message::ptr& message);
  void HandleTextEvent(const sio::message::ptr& message);
  void HandleParticipantEvent(const sio::message::ptr& message);
  void HandleDropEvent();
  void HandleConferenceEvent(const sio::message::ptr& message);
  void HandleServerFailoverEvent(const sio::message::ptr& message);
  template <class F>
  void DeliverToObservers(F&& call);

  void RecordConnectionEvent(const std::string& name);

  std::shared_ptr<vela::media::MvxConfig> config_;
  std::weak_ptr<ConferenceSocketSignalingChannel> self_;
  std::unique_ptr<sio::client> socket_client_;
  std::vector<ObserverRef> observers_;
  SuccessCallback disconnect_complete_;
  std::string reconnection_ticket_;
  std::string participant_id_;
  int32_t reconnection_attempts_ = 0;
  bool relogin_ = false;
  std::map<int32_t, QueuedMessage> queued_messages_;
  std::vector<int> retransmit_delays_ms_;
  int32_t outgoing_message_id_ = 1;
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::string host_;
  std::shared_ptr<zuv::base::EndToEndDelayStats> end_to_end_delay_stats_;
  bool end_to_end_delay_enabled_ = false;

  SocketSignalingChannelTiming timing_;
  // The outcome of the current Connect (callbacks travel with it).
  std::shared_ptr<ConnectOutcome> connect_outcome_;
  // The end of the connection has been reported to the observers.
  bool disconnection_reported_ = false;
  // Each ticket starts its own refresh chain; older chains stop.
  uint64_t ticket_generation_ = 0;
  // Server clock minus local wall clock, from the login answer.
  int64_t server_time_offset_ms_ = 0;
  uint64_t disconnect_generation_ = 0;

  friend class ConferenceSocketSignalingChannel2;
};

// A trace identifier of GUID shape whose first group counts process-wide.
std::string NewSignalingTraceId();

// Strict standard base64 (alphabet only, padding required, whole text).
bool DecodeBase64Strict(const std::string& text, std::string* out);

// Where the channels hand a join or login answer for end-to-end delay
// statistics: installed by the module that provides EndToEndDelayStats.
using EndToEndJoinResponseSink =
    std::function<void(const std::shared_ptr<zuv::base::EndToEndDelayStats>&, sio::message::ptr)>;
void SetEndToEndJoinResponseSink(EndToEndJoinResponseSink sink);
void ForwardJoinResponse(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats, sio::message::ptr answer);

}  // namespace zuv::conference
