// The signalling client: joins a conference over a pool of signalling
// transports, turns the conference client's requests into signalling
// messages with acknowledgements, hands every server event to its observers
// on its own thread, and watches the liveness of the connection (heartbeat,
// reconnect and out-of-network checks, relogin errors, migration).
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/signal/conference_dialog.h"
#include "sdk/signal/conference_signaling_channel_interface.h"
#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace mvx {
class LinkClient;
}

namespace zuv::signal {

class StreamDialog;
class TransactionManager;

// What a join asks of the pool it makes.
struct PoolRequest {
  bool multi_transport = false;
  // Without multi-transport support: one available transport and as many
  // connecting ones as there are server hosts.
  uint16_t max_available_transport_count = 1;
  uint16_t max_connecting_transport_count = 0;
  // The link client the pool's link transports run over (may be empty).
  std::shared_ptr<mvx::LinkClient> link_client;
};

class SignalClient : public PoolListener, public std::enable_shared_from_this<SignalClient> {
 public:
  using Observer = zuv::conference::ConferenceSocketSignalingChannelObserver;
  using PoolFactory = std::function<std::shared_ptr<SignalPoolPort>(const PoolRequest&)>;

  // Timer message ids of the liveness checks.
  enum : uint32_t { kDetectLifeIsOver = 2, kDetectHeartbeatTimeout = 3, kDetectReconnectTimeout = 4 };

  static std::shared_ptr<SignalClient> Create(PoolFactory pool_factory,
                                              std::shared_ptr<vela::media::MvxConfig> config,
                                              std::shared_ptr<SignalRuntime> runtime = nullptr);
  ~SignalClient() override;

  void AddObserver(std::weak_ptr<Observer> observer);
  void RemoveObserver(std::weak_ptr<Observer> observer);
  // The link client for signalling over the link protocol; set before Join.
  void SetLinkClient(std::shared_ptr<mvx::LinkClient> link_client) { link_client_ = std::move(link_client); }

  int JoinGroup(const std::string& group_id, const std::string& user_data, int32_t auto_join_group_audio,
                int32_t auto_leave_channel_audio, MessageCallback ok, FailureCallback fail);
  int LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio, MessageCallback ok,
                 FailureCallback fail);
  int DismissGroup(const std::string& group_id, int32_t reason_code, MessageCallback ok, FailureCallback fail);
  int ObserveAllGroups(MessageCallback ok, FailureCallback fail);
  int UnObserveAllGroups(MessageCallback ok, FailureCallback fail);
  int SetGroupProperties(const std::string& group_id, const std::map<std::string, std::string>& properties,
                         MessageCallback ok, FailureCallback fail);
  int RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys, MessageCallback ok,
                            FailureCallback fail);

  int Join(const std::string& token, MessageCallback on_success, FailureCallback on_failure,
           const LoginOptions& options = {});
  int Leave(SuccessCallback ok, FailureCallback fail);
  int Migrate(const std::string& token, MessageCallback on_success, FailureCallback on_failure);

  int AllocateStreamSession(const std::string& name, sio::message::ptr message, TextCallback ok,
                            FailureCallback fail);
  int DeallocateStreamSession(const std::string& name, const std::string& session_id, SuccessCallback ok,
                              FailureCallback fail);
  int CreateStreamDialog(const std::string& session_id);
  void RemoveStreamDialog(const std::string& session_id);
  int SendCandidate(const std::string& name, sio::message::ptr message, SuccessCallback ok, FailureCallback fail);
  int SendSdp(const std::string& name, sio::message::ptr message, SuccessCallback ok, FailureCallback fail);
  int SendStreamSettingMessage(const std::string& session_id, const std::string& key, const std::string& value,
                               SuccessCallback ok, FailureCallback fail);
  int SendStreamPropertiesMessage(const std::string& session_id, const std::string& properties, SuccessCallback ok,
                                  FailureCallback fail);
  int SendStreamControlMessage(const std::string& session_id, const std::string& track,
                               const std::string& operation, SuccessCallback ok, FailureCallback fail,
                               const ClientTransactionOptions& options = {});
  int SendSubscriptionControlMessage(const std::string& session_id, const std::string& track,
                                     const std::string& operation, SuccessCallback ok, FailureCallback fail);
  int SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok, FailureCallback fail);
  int Send(const std::string& name, sio::message::ptr message, MessageCallback ok, FailureCallback fail);
  int Send_i(const std::string& name, sio::message::ptr message, MessageCallback ok, FailureCallback fail,
             bool post_ack);
  int SendCustomMessage(const std::string& message, const std::string& receiver, SuccessCallback ok,
                        FailureCallback fail);
  int GetParticipantsAndStreams(const std::vector<std::string>& ids, MessageCallback ok, FailureCallback fail);
  int SendParticipantPropertiesMessage(const std::string& name, const std::string& properties, SuccessCallback ok,
                                       FailureCallback fail);
  int QueryParticipantsNetworkState(const std::vector<std::string>& ids, MessageCallback ok,
                                    FailureCallback fail);

  void DisableEventCallback();
  void HandleServerDisconnected(const std::string& reason);
  void HandleServerDeletedChannel(const std::string& cid);
  void HandleSignalState(const std::string& state);
  void HandleServerMigration(const std::string& reason);

  // PoolListener.
  void OnTransportReceiveAckOrEvent(const std::string& transport_id, const std::string& name,
                                    const std::string& tid) override;
  void OnTransportRecovered(const std::string& transport_id) override;

  // Introspection for tests and the channel.
  std::shared_ptr<ConferenceDialog> conference_dialog() const { return conference_dialog_; }
  std::shared_ptr<SignalPoolPort> transport_pool() const { return transport_pool_; }
  std::shared_ptr<TransactionManager> transaction_manager() const { return transaction_manager_; }
  bool HasStreamDialog(const std::string& session_id) const { return stream_dialogs_.count(session_id) > 0; }
  const std::set<std::string>& server_hosts() const { return server_hosts_; }
  const std::string& token_id() const { return token_id_; }
  bool heartbeat_timed_out() const { return heartbeat_timed_out_; }
  size_t life_detect_loops() const { return life_loops_running_; }
  std::vector<std::string> dialog_events() const { return dialog_events_; }

 private:
  SignalClient(PoolFactory pool_factory, std::shared_ptr<vela::media::MvxConfig> config,
               std::shared_ptr<SignalRuntime> runtime);

  // Runs a request body on the client's thread and returns its result.
  template <class F>
  int RunSync(const char* name, F&& body) {
    int result = -1;
    thread_proxy_->Invoke(rtc::Location(name, __FILE__), [&] { result = body(); });
    return result;
  }
  std::shared_ptr<vela::media::MvxConfig> Config() const;
  bool CheckInConference(const char* no_dialog_text, const char* ended_text, int32_t no_dialog_code,
                         const FailureCallback& fail, bool check_ended = true);
  std::shared_ptr<ClientTransaction> NewTransaction();
  void ReleaseConference();
  void ForEachObserver(const std::function<void(Observer&)>& fn);

  // Liveness.
  void StartLifeDetect(bool restart);
  void PostCheck(uint32_t id, int64_t start, int delay_ms, bool restart);
  void OnCheck(uint32_t id, uint64_t generation, int64_t start);
  void DetectLifeIsOver(int64_t first_detect);
  void DetectHeartbeatTimeout(int64_t start);
  void DetectReconnectTimeout(int64_t start);
  void HandleWhenReceiveAckOrEvent(const std::string& transport_id, const std::string& name,
                                   const std::string& tid);
  // The server heard from again: heartbeat and reconnect checks resume.
  void MarkServerHeard(const std::string& transport_id, const std::string& name, const std::string& tid);
  void OnReloginError(int32_t code, const std::string& message);
  void NotifyServerMigration(const std::string& reason);

  // Server events.
  SignalEventHandler MakeHandler(const char* location, void (SignalClient::*body)(const SignalMessage&));
  void RegisterEvents();
  bool EndCheck(const SignalMessage& m);
  bool AckCheck(const SignalMessage& m, bool batch_text = false);
  void OnStreamEvent(const SignalMessage& m);
  void OnTextEvent(const SignalMessage& m);
  void OnParticipantEvent(const SignalMessage& m);
  void OnProgressEvent(const SignalMessage& m);
  void OnDropEvent(const SignalMessage& m);
  void OnConnectionFailedEvent(const SignalMessage& m);
  void OnSyncEvent(const SignalMessage& m);
  void OnConferencePropertiesEvent(const SignalMessage& m);
  void OnFailoverEvent(const SignalMessage& m);
  void OnFailoverSummaryEvent(const SignalMessage& m);
  void OnGroupChangeEvent(const SignalMessage& m);
  void OnGroupListChangeEvent(const SignalMessage& m);
  void OnNetworkStateEvent(const SignalMessage& m);
  void OnBatchNotifyEvent(const SignalMessage& m);
  void OnReAuthErrorEvent(const SignalMessage& m);
  void OnMigrationEvent(const SignalMessage& m);
  void DealBatchNotifyItem(const std::string& event, const sio::message::ptr& notification);

  std::shared_ptr<SignalRuntime> runtime_;
  std::shared_ptr<SignalTaskRunner> thread_proxy_;
  std::shared_ptr<SignalTaskRunner> timer_runner_;
  PoolFactory pool_factory_;
  std::shared_ptr<SignalPoolPort> transport_pool_;
  std::string token_;
  std::string token_id_;
  // The conference ("room"."id") of the join answer; a deletion notice for
  // another conference does not end this one.
  std::mutex conference_id_mutex_;
  std::string conference_id_;
  std::shared_ptr<TransactionManager> transaction_manager_;
  std::shared_ptr<ConferenceDialog> conference_dialog_;
  std::vector<std::weak_ptr<Observer>> observers_;
  std::map<std::string, std::shared_ptr<StreamDialog>> stream_dialogs_;
  std::shared_ptr<int32_t> message_id_counter_;
  std::set<std::string> server_hosts_;
  std::set<std::string> relay_hosts_;
  std::vector<std::string> link_client_urls_;
  std::shared_ptr<mvx::LinkClient> link_client_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  bool migration_enabled_ = false;
  bool heartbeat_timed_out_ = false;
  bool reconnect_timeout_reported_ = false;
  std::map<uint32_t, uint64_t> check_generation_;
  size_t life_loops_running_ = 0;
  std::vector<std::string> dialog_events_;
  std::map<std::string, SignalEventHandler> kept_handlers_;
};

}  // namespace zuv::signal
