// The conference-level dialog: logs in on the transports the pool opens
// (choosing which one carries the login), keeps the participant id and the
// reconnection ticket, relogs in on transports that appear after the join,
// carries a migration to new servers ("rejoin-login"), sends the logout, and
// hosts the group requests. Every operation ends exactly once through its
// callbacks; only "ok" and "success" acknowledgements are successes.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"

namespace vela::media {
// Holds the session state that join, relogin and migration share, and declares the methods through
// which they pass control. Work enters from owner calls, from transports announced through
// OnTransportAdded, and from acknowledgements or delayed tasks that come back later. Login,
// relogin and migration each keep their own map of transactions keyed by transport id, while the
// token, the ticket dialog and the pool are common to them. Migration needs a joined dialog, and
// its outcome comes back through the callbacks given to Migrate.
class MvxConfig;
}  // namespace vela::media

namespace zuv::signal {

class ClientTransaction;
class RefreshTicketDialog;
class TransactionManager;

struct LoginOptions {
  bool need_personality_audio_stream = false;
  bool optimize_signal_for_big_conference = false;
  // How long the logout waits for its answer; 0: 2000 ms.
  int32_t logout_timeout_ms = 0;
};

// Has to be owned by a shared_ptr, which is why the constructor is private and Create returns one:
// acknowledgement handlers and delayed tasks take weak_from_this() and do nothing once the dialog
// is gone.
class ConferenceDialog : public PoolListener, public std::enable_shared_from_this<ConferenceDialog> {
 public:
  using ReloginErrorHandler = std::function<void(int32_t code, const std::string& message)>;
  using ReloginSuccessHandler = std::function<void(const std::string& transport_id)>;
  using EventReporter = std::function<void(const std::string& event)>;

  static constexpr int32_t kMultiTransportVersion = 4020922;  // versions above it
  static constexpr int32_t kLinkLoginRetryStepMs = 2000;

  static std::shared_ptr<ConferenceDialog> Create(std::shared_ptr<SignalPoolPort> pool,
                                                  std::shared_ptr<TransactionManager> manager,
                                                  std::shared_ptr<int32_t> message_id_counter,
                                                  const LoginOptions& login_options,
                                                  std::shared_ptr<vela::media::MvxConfig> config);
  ~ConferenceDialog() override;

  virtual std::string Id() const { return id_; }

  int Join(const std::string& token, MessageCallback on_success, FailureCallback on_failure);
  int Leave(SuccessCallback on_success, FailureCallback on_failure);
  // Returns -1 when not joined and the CheckToken result for a refused token. 0 is not a success:
  // a token that yields no server address also returns 0, so the outcome has to be taken from the
  // callbacks.
  int Migrate(const std::string& token, MessageCallback on_success, FailureCallback on_failure);

  int JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join_group_audio,
                bool auto_leave_channel_audio, MessageCallback ok, FailureCallback fail);
  int LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                 MessageCallback ok, FailureCallback fail);
  int DismissGroup(const std::string& group_id, int32_t reason_code, MessageCallback ok, FailureCallback fail);
  int ObserveAllGroups(MessageCallback ok, FailureCallback fail);
  int UnObserveAllGroups(MessageCallback ok, FailureCallback fail);
  int SetGroupProperties(const std::string& group_id, const std::map<std::string, std::string>& properties,
                         MessageCallback ok, FailureCallback fail);
  int RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys, MessageCallback ok,
                            FailureCallback fail);

  // PoolListener.
  void OnTransportAdded(const std::string& transport_id, const std::string& uri) override;

  int32_t GetState() const { return state_; }
  // Changes the state and nothing else; no logout is sent and the pool is not told. Leaving
  // kJoined makes OnMigrateAck ignore late answers and makes a postponed migrate login disconnect
  // its transport instead of sending.
  int MarkEnded() {
    state_ = kEnded;
    return 0;
  }
  // Stays kMigrated for a while after a success when multi_transport_ is set, so a value other
  // than kMigrateIdle does not prove that a migration is still running.
  int32_t migrate_state() const { return migrate_state_; }
  const std::string& participant_id() const { return participant_id_; }
  bool multi_transport() const { return multi_transport_; }
  std::string ticket() const;

  // Called when a relogin is refused with the exact status "error" and a text detail; other
  // refusals just disconnect the transport. The code is 0 when the text carries no usable number.
  void set_relogin_error_handler(ReloginErrorHandler handler) { relogin_error_handler_ = std::move(handler); }
  // Told when the server accepted a relogin on a transport: the participant
  // is known there again.
  void set_relogin_success_handler(ReloginSuccessHandler handler) { relogin_success_handler_ = std::move(handler); }
  void set_event_reporter(EventReporter reporter) { event_reporter_ = std::move(reporter); }

  // The login argument before the trace envelope (also used by tests).
  sio::message::ptr CreateLoginMessage(bool with_config) const;
  // Splits "<message>:<code>" at its last colon.
  static void ParseReloginError(const std::string& detail, int32_t* code, std::string* message);

 private:
  ConferenceDialog(std::shared_ptr<SignalPoolPort> pool, std::shared_ptr<TransactionManager> manager,
                   std::shared_ptr<int32_t> counter, const LoginOptions& options,
                   std::shared_ptr<vela::media::MvxConfig> config);

  std::vector<std::string> BuildUrls(const std::string& token_json_text);
  void ReportSignalEvent(const std::string& event);
  // Callers have to handle a null result; the relogin and migrate senders then return without
  // sending.
  std::shared_ptr<ClientTransaction> TransactionFor(
      std::map<std::string, std::shared_ptr<ClientTransaction>>* map, const std::string& transport_id);
  void FinishJoin(sio::message::ptr payload, ExceptionPtr error);

  void SendLogin(const std::string& transport_id);
  void OnLoginAck(const std::string& transport_id, const SignalMessage& ack);
  void OnLoginTimeout();
  void ReloginOnTransport(const std::string& transport_id);
  void SendRelogin(const std::string& transport_id);
  void OnReloginAck(const std::string& transport_id, const SignalMessage& ack);
  void HandleReloginError(const sio::message::ptr& detail);
  int SendLinkClientReloginMessage(const std::string& transport_id);
  void OnMigrateTransportAdded(const std::string& transport_id);
  void SendMigrateLogin(const std::string& transport_id);
  void OnMigrateAck(const std::string& transport_id, const SignalMessage& ack);
  // Failure path only; OnMigrateAck finishes a success itself. The transport id is empty when a
  // timeout, rather than an answer, ended the migration.
  void EndMigration(ExceptionPtr error, const std::string& transport_id);
  int SendGroupRequest(const std::string& event, sio::message::ptr message, const char* error_suffix,
                       MessageCallback ok, FailureCallback fail);

  std::shared_ptr<SignalTaskRunner> thread_proxy_;
  std::shared_ptr<SignalPoolPort> transport_pool_;
  const std::string id_;
  int32_t state_ = kIdle;
  std::string token_;
  std::string participant_id_;
  // Source of the ticket that SendRelogin presents. Accepted relogins and accepted migrations both
  // replace that ticket when the server returns a new one.
  std::shared_ptr<RefreshTicketDialog> refresh_ticket_dialog_;
  std::shared_ptr<TransactionManager> transaction_manager_;
  std::shared_ptr<SignalRuntime> runtime_;
  std::shared_ptr<int32_t> message_id_counter_;
  std::map<std::string, std::shared_ptr<ClientTransaction>> login_transactions_;
  std::map<std::string, std::shared_ptr<ClientTransaction>> relogin_transactions_;
  MessageCallback join_on_success_;
  FailureCallback join_on_failure_;
  bool join_completed_ = false;
  int64_t join_start_ms_ = 0;
  int64_t last_login_sent_ms_ = 0;
  bool login_sent_ = false;
  // During a migration this lets later transports wait for the first answer instead of logging in
  // at once, and keeps kMigrated visible for a time after success.
  bool multi_transport_ = false;
  std::string login_transport_id_;
  bool subscribe_logic_stream_ = true;
  // Time given to one attempt before another transport tries the same thing; used by both
  // link-client relogin and migration.
  int32_t ack_delay_ms_ = 2000;
  bool end_to_end_delay_enabled_ = false;
  int32_t migrate_state_ = kMigrateIdle;
  // Tells the connect timer in Migrate that a login went out, so from then on the transaction's
  // own timeout decides.
  bool migrate_sent_ = false;
  int64_t migrate_start_ms_ = 0;
  // Raised by each accepted Migrate and copied into its timers. A timer holding 1 that fires when
  // the value is 2 belongs to an earlier migration and does nothing.
  uint64_t migrate_generation_ = 0;
  MessageCallback migrate_on_success_;
  // Cleared together with migrate_on_success_ before either is called, so one migration cannot
  // report twice.
  FailureCallback migrate_on_failure_;
  std::map<std::string, std::shared_ptr<ClientTransaction>> migrate_transactions_;
  ReloginErrorHandler relogin_error_handler_;
  ReloginSuccessHandler relogin_success_handler_;
  LoginOptions login_options_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::set<std::string> relay_hosts_;
  int64_t last_link_relogin_ms_ = 0;
  // 0: nothing sent yet; 1: a relogin was sent and no success has been seen; 2: the server
  // accepted one. It covers the whole dialog, not one transport.
  int32_t link_relogin_state_ = 0;
  bool link_client_enabled_ = false;
  int32_t login_retry_count_ = 0;
  EventReporter event_reporter_;
};

}  // namespace zuv::signal
