// TransportPool: every signalling transport of one conference. It opens
// transports to the server uris (with retries, per network interface and
// within connecting limits), sends each message on an available transport and
// routes its acknowledgement back, keeps a send list of messages that found no
// transport, opens further transports when acknowledgements are late or no
// transport is left, migrates to new server uris with commit or rollback, and
// closes surplus transports again.
//
// Threading: all state lives on the thread that constructed the pool. The
// operations marked "any thread" run synchronously on that thread through a
// blocking invoke; Send()/SendWithDirectAck() post; everything else must be
// called on the pool thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/signal/network_binder.h"
#include "sdk/signal/signal_transport.h"
#include "sdk/signal/transport_factory.h"

namespace mvx {
class LinkClient;
}
namespace vela::media {
class MvxConfig;
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace zuv::signal {

class ProxyListenServer;

// Listener of the pool; called on the pool thread in registration order.
class TransportPoolListener {
 public:
  virtual ~TransportPoolListener() = default;
  virtual void OnTransportAdded(const std::string& transport_id, const std::string& uri) = 0;
  // `reason` "disconnected" or "cancelled".
  virtual void OnTransportRemoved(const std::string& transport_id, const std::string& reason) = 0;
  virtual void OnReceiveAckOrEvent(const std::string& transport_id,
                                   const std::string& tid,
                                   const std::string& event) = 0;
  // Not called for a listener that keeps this default (see
  // overrides_transport_recovered()).
  virtual void OnTransportRecovered(const std::string& transport_id) { (void)transport_id; }
  // A listener that implements OnTransportRecovered returns true.
  virtual bool overrides_transport_recovered() const { return false; }
};

// Statistics record of one signalling message.
struct SignalingEventRecord {
  std::string event;
  int32_t message_number = 0;
  std::string trace_id;
  std::string summary;  // request summary (no SDP for "soac")
  std::string request;  // JoinStrings of the arguments, masked
  std::string extra;
  int64_t send_time_ms = 0;  // system clock
  int64_t ack_time_ms = 0;   // system clock
  int64_t elapsed_ms = 0;
  std::string typed_ack;  // first 256 characters
  std::string ack;        // first 256 characters
};

// What the pool records into the conference statistics.
class SignalingStatisticsRecorder {
 public:
  virtual ~SignalingStatisticsRecorder() = default;
  virtual void RecordSignalingEvent(int32_t sequence, const SignalingEventRecord& record) = 0;
  virtual void RecordSignalingConnection(const std::string& uri, int32_t elapse_ms,
                                         const std::string& protocol) = 0;
  virtual void RecordSignalingProtocol(const std::string& uri, const std::string& protocol) = 0;
};

// The signalling client's message counter, shared with its dialogs.
using SharedCounter = std::shared_ptr<std::atomic<int32_t>>;

// The two configuration sections the pool copies at construction.
struct TransportPoolOptions {
  vela::media::SignalConfig signal;
  vela::media::SignalTransportPoolConfig pool;
};

// The pool's own interface, in slot order.
class TransportPoolInterface {
 public:
  virtual ~TransportPoolInterface() = default;
  // Any thread. Connects to each uri (kept for the round robin).
  virtual void Connect(const std::vector<std::string>& uris, const NetInterfaceInfo& net) = 0;
  // Any thread. Empty id: every transport.
  virtual void Disconnect(const std::string& transport_id) = 0;
  virtual bool HasAvailableTransport() = 0;
  virtual bool HasOtherAvailableTransport(const std::string& transport_id) = 0;
  // Any thread.
  virtual void AddNetInterfaceInfo(const NetInterfaceInfo& info) = 0;
  virtual void RemoveNetInterfaceInfo(int64_t handle) = 0;
  virtual void AddListener(std::weak_ptr<TransportPoolListener> listener) = 0;
  virtual void RemoveListener(std::weak_ptr<TransportPoolListener> listener) = 0;
  // The conference token, handed to every link transport created later.
  virtual void SetTransportOption(const std::string& option) = 0;
  virtual void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) = 0;
  // Any thread; always 0. The acknowledgement reaches `ack` on the pool
  // thread in a task of its own; an empty transport id means any transport.
  virtual int32_t Send(const SignalMessage& message, SignalAckCallback ack,
                       const std::string& transport_id) = 0;
  // As Send(), but the acknowledgement runs inline when it already arrives on
  // the pool thread.
  virtual int32_t SendWithDirectAck(const SignalMessage& message, SignalAckCallback ack,
                                    const std::string& transport_id) = 0;
  virtual int32_t SendWithoutAck(const SignalMessage& message, const std::string& transport_id) = 0;
  // Any thread. Replayed onto every transport created afterwards.
  virtual void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) = 0;
  virtual int64_t LastSendTime() = 0;
  virtual int64_t LastReceivedTime() = 0;
  virtual void DisableEventCallback() = 0;
  // Any thread.
  virtual void Migrate(const std::vector<std::string>& uris, const NetInterfaceInfo& net) = 0;
  virtual void NotifyMigrateComplete(bool success, const std::string& transport_id) = 0;
  virtual void NotifyTransportReady(const std::string& transport_id) = 0;
  virtual bool IsOldTransport(const std::string& transport_id) = 0;
  virtual void ClearCachedMessageForTransaction(const std::string& transport_id,
                                                const std::string& transaction_id) = 0;
  // True: stop repeating.
  virtual bool OnStateTimer() = 0;
  // Any thread. The latest sign that the server is there: LastReceivedTime()
  // or, later, an answer to a connection's own keepalive.
  virtual int64_t LastAliveTime() { return LastReceivedTime(); }
};

class TransportPool : public TransportPoolInterface,
                      public SignalTransportListener,
                      public std::enable_shared_from_this<TransportPool> {
 public:
  // Must run on a rtc::MessageThread, which becomes the pool thread.
  // `config` may be empty (the process-wide configuration is read then).
  static std::shared_ptr<TransportPool> Create(
      const TransportPoolOptions& options,
      std::shared_ptr<SignalTransportFactory> transport_factory,
      std::shared_ptr<void> factory_extra,
      std::shared_ptr<SignalingStatisticsRecorder> statistics,
      SharedCounter statistics_sequence,
      std::shared_ptr<vela::media::MvxConfig> config);
  // Reads both sections from `config` (or the process-wide configuration).
  static TransportPoolOptions OptionsFromConfig(const std::shared_ptr<vela::media::MvxConfig>& config);

  // Runs its body on the pool thread (the caller waits when elsewhere).
  ~TransportPool() override;

  // ---- TransportPoolInterface ---------------------------------------------
  void Connect(const std::vector<std::string>& uris, const NetInterfaceInfo& net) override;
  void Disconnect(const std::string& transport_id) override;
  bool HasAvailableTransport() override;
  bool HasOtherAvailableTransport(const std::string& transport_id) override;
  void AddNetInterfaceInfo(const NetInterfaceInfo& info) override;
  void RemoveNetInterfaceInfo(int64_t handle) override;
  void AddListener(std::weak_ptr<TransportPoolListener> listener) override;
  void RemoveListener(std::weak_ptr<TransportPoolListener> listener) override;
  void SetTransportOption(const std::string& option) override;
  void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) override;
  int32_t Send(const SignalMessage& message, SignalAckCallback ack, const std::string& transport_id) override;
  int32_t SendWithDirectAck(const SignalMessage& message, SignalAckCallback ack,
                            const std::string& transport_id) override;
  int32_t SendWithoutAck(const SignalMessage& message, const std::string& transport_id) override;
  void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) override;
  int64_t LastSendTime() override;
  int64_t LastReceivedTime() override;
  void DisableEventCallback() override;
  void Migrate(const std::vector<std::string>& uris, const NetInterfaceInfo& net) override;
  void NotifyMigrateComplete(bool success, const std::string& transport_id) override;
  void NotifyTransportReady(const std::string& transport_id) override;
  bool IsOldTransport(const std::string& transport_id) override;
  void ClearCachedMessageForTransaction(const std::string& transport_id,
                                        const std::string& transaction_id) override;
  bool OnStateTimer() override;
  int64_t LastAliveTime() override;

  // ---- SignalTransportListener (any thread; post) ---------------------------
  void OnDisconnected(const std::string& transport_id, const std::string& kind,
                      const std::string& reason) override;
  void OnReceiveAckOrEvent(const std::string& transport_id, const std::string& tid,
                           const std::string& event) override;

  // Any thread.
  bool HaveNetInterfaceInfo(int64_t handle);
  // Where the "signal_connection_state" events (code 21108) go.
  void SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry);

  // ---- Inspection (pool thread) --------------------------------------------
  rtc::MessageThread* thread() const { return thread_; }
  std::vector<std::shared_ptr<SignalTransport>> transports() const { return transports_; }
  std::vector<std::string> uris() const { return uris_; }
  std::vector<std::string> migrate_uris() const { return migrate_uris_; }
  uint32_t connect_sequence() const { return connect_sequence_; }
  bool transport_connected() const { return transport_connected_; }
  bool reliable_broken() const { return reliable_broken_; }
  bool ipv6_allowed() const { return ipv6_allowed_; }
  size_t send_list_size() const { return send_list_.size(); }
  size_t net_interface_count() const { return net_interfaces_.size(); }
  const NetworkBinder* network_binder() const { return network_binder_.get(); }
  // The loopback relay for interface-bound connections (with
  // "enable_bind_network"), null otherwise.
  ProxyListenServer* proxy_listen_server() const { return proxy_listen_server_.get(); }
  const TransportPoolOptions& options() const { return options_; }
  // Whether the pool is in reliable mode (link client with a reliable channel
  // and no transactions): pending requests are then answered by the pool.
  bool reliable_mode() const;

  // ---- Internal operations (pool thread; public for the tests) -------------
  std::string NextUri();
  NetInterfaceInfo NextNetInterfaceInfo();
  std::shared_ptr<SignalTransport> GetTransportById(const std::string& id);
  std::shared_ptr<SignalTransport> GetAvailableTransport(const std::string& transport_id);
  size_t GetTransportsByStatus(int32_t status, std::vector<std::shared_ptr<SignalTransport>>* out);
  bool MaySpawnTransport(bool migrating);
  void MaybeCreateTransportIfNoAvailable();
  size_t CleanConnectedTransports();
  std::string GetDisconnectReason(const std::string& transport_id);
  void ClearSendListForTransport(const std::string& transport_id);

 private:
  struct CachedMessage;
  struct PendingAck;
  struct SendRequest;

  TransportPool(const TransportPoolOptions& options,
                std::shared_ptr<SignalTransportFactory> transport_factory,
                std::shared_ptr<void> factory_extra,
                std::shared_ptr<SignalingStatisticsRecorder> statistics,
                SharedCounter statistics_sequence,
                std::shared_ptr<vela::media::MvxConfig> config);

  std::shared_ptr<vela::media::MvxConfig> Config() const;
  void Destroy();

  // Connecting.
  void Connect_i(const std::vector<std::string>& uris, const NetInterfaceInfo& net);
  void ConnectUntilSuccess(const char* called_from, const std::string& uri,
                           std::shared_ptr<bool> stop_flag, bool proxy);
  void ConnectWithLocalNetwork(const char* called_from, const std::string& uri,
                               const NetInterfaceInfo& net, int attempts, bool loop_uri, bool proxy);
  void ConnectFailureStep(const std::string& transport_id, const std::string& uri, int attempts,
                          bool loop_uri, bool proxy, uint32_t sequence, bool is_link);
  std::vector<std::shared_ptr<SignalTransport>> CreateTransports(const std::string& uri);
  void InitTransport(const std::shared_ptr<SignalTransport>& transport);
  int ConnectingCount();
  int ConnectingLimit() const;
  bool SequenceCheckFails(uint32_t sequence);
  void OnTransportAdded(const std::shared_ptr<SignalTransport>& transport);
  void OnTransportRemoved(const std::shared_ptr<SignalTransport>& transport);
  void OnTransportRecovered(const std::string& transport_id);
  void RemoveTransport(const std::shared_ptr<SignalTransport>& transport);
  void OpenOneTransport(const char* called_from, int attempts, bool loop_uri);
  void UpdateIpv6AllowedAfterAdd();
  void UpdateIpv6AllowedAfterRemove();
  void ReportConnection(const std::shared_ptr<SignalTransport>& transport, int64_t elapse);

  // Sending.
  void Send_i(std::shared_ptr<SendRequest> request);
  void SendOnTransport(const std::shared_ptr<SignalTransport>& transport, const SignalMessage& message,
                       const std::shared_ptr<PendingAck>& pending);
  void OnAck(const std::shared_ptr<PendingAck>& pending, const SignalMessage& ack);
  void Cache(const SignalMessage& message, const std::shared_ptr<PendingAck>& pending,
             const std::string& transport_id, uint32_t seq);
  std::shared_ptr<CachedMessage> PopOldestMessage();
  int SendOldestMessage(const std::shared_ptr<CachedMessage>& entry);
  void ReleaseCachedMessages();
  void DrainSendList();
  void RunOnThread(const std::function<void()>& f);
  bool IsInSendList(const std::string& tid) const;
  size_t RemoveFromSendList(const std::string& tid);
  bool SendListEnabled() const;
  bool SilenceRuleFails(int64_t now);
  // Pool thread: the last receive (as of the last LastReceivedTime()) or
  // keepalive answer, whichever is later.
  int64_t AliveTime();
  std::shared_ptr<SignalTransport> FindAvailable(const std::vector<std::shared_ptr<SignalTransport>>& candidates,
                                                 int64_t now);
  void ReportTransportSwitch(const std::shared_ptr<SignalTransport>& transport);
  void FailPendingForTransport(const std::string& transport_id, const std::string& reason);
  void DropMessage(const std::shared_ptr<PendingAck>& pending, const std::string& reason);

  // Failover.
  void MaybeCreateTransportIfAckDelay(const std::string& transport_id, int delay_ms,
                                      std::shared_ptr<std::atomic<bool>> acked);
  void OnDisconnected_i(const std::string& transport_id, const std::string& kind, const std::string& reason);

  // Members.
  std::vector<std::string> uris_;
  std::vector<NetInterfaceInfo> net_interfaces_;
  std::unique_ptr<NetworkBinder> network_binder_;
  TransportPoolOptions options_;
  std::shared_ptr<ProxyListenServer> proxy_listen_server_;
  bool state_timer_started_ = false;
  std::shared_ptr<TransportFactoryUnion> link_factory_union_;
  std::shared_ptr<SignalTransportFactory> transport_factory_;
  std::shared_ptr<void> factory_extra_;
  std::shared_ptr<SignalingStatisticsRecorder> statistics_;
  SharedCounter statistics_sequence_;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry_;
  std::vector<std::shared_ptr<SignalTransport>> transports_;
  std::vector<std::weak_ptr<TransportPoolListener>> listeners_;
  std::map<std::string, SignalEventHandler> received_event_callbacks_;
  std::atomic<int32_t> stopping_{0};
  rtc::MessageThread* thread_ = nullptr;
  std::shared_ptr<zuv::base::ThreadProxy> thread_proxy_;
  std::shared_ptr<zuv::base::RoutineThread> routine_thread_;
  uint16_t uri_index_ = 0;
  uint16_t net_interface_index_ = 0;
  int64_t last_send_time_ = 0;
  int64_t last_received_time_ = 0;
  // Running maximum of the transports' keepalive answers.
  int64_t last_keepalive_time_ = 0;
  bool ipv6_allowed_ = false;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::vector<std::string> migrate_uris_;
  bool migrating_ = false;
  bool migration_enabled_ = true;
  uint32_t connect_sequence_ = 0;
  // Never goes back: a rolled-back sequence number is not handed out again.
  uint32_t connect_generation_ = 0;
  uint32_t sequence_before_migration_ = 0;
  int64_t connect_ts_ = 0;
  std::string transport_option_;
  bool transport_connected_ = false;
  bool link_client_enabled_ = false;
  bool reliable_broken_ = false;
  std::string last_transport_id_;
  int32_t last_transport_type_ = -1;
  std::map<std::string, std::string> disconnect_reasons_;
  std::list<std::shared_ptr<CachedMessage>> send_list_;
  uint32_t message_sequence_ = 0;
  // Requests handed to a transport and not answered yet (reliable mode).
  std::list<std::shared_ptr<PendingAck>> in_flight_;
};

}  // namespace zuv::signal
