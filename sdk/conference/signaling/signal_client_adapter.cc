/*
 * Puts one signalling client behind the channel's client interface and registers a factory for it
 * at program start. Operations pass straight through to the client, with callbacks and message
 * pointers moved along, so results and failures come from the client and not from here. A few
 * calls are reshaped on the way: login options are copied field by field, group flags become
 * integers and an opaque options pointer is given its type back. The forwarding methods use the
 * client unchecked, which is why creation gives up when there is none.
 */
#include "sdk/conference/signaling/signal_client_adapter.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/transport_pool_port.h"

namespace zuv::conference {

// Returns null when the calling thread has no message loop or the client can't be created, so
// callers must check the result.
std::shared_ptr<SignalClientAdapter> SignalClientAdapter::Create(
    const std::shared_ptr<ConferenceStatistics>& statistics, const std::shared_ptr<vela::media::MvxConfig>& config) {
  if (!rtc::MessageThread::Current()) {
    VELA_LOG(ERROR) << "SignalClientAdapter::Create, the calling thread has no message loop";
    return nullptr;
  }
  std::shared_ptr<vela::media::MvxConfig> resolved = vela::media::GetMvxConfig(config);
  // The transport pool factory and the client get the same resolved configuration, so the two
  // can't work from different settings.
  auto client = zuv::signal::SignalClient::Create(zuv::signal::MakeTransportPoolFactory(resolved), resolved);
  // Stops here because an adapter around a null client would crash at its first forwarded call.
  if (!client) return nullptr;
  return std::make_shared<SignalClientAdapter>(std::move(client), statistics);
}

// The client must not be null; nothing later checks it.
SignalClientAdapter::SignalClientAdapter(std::shared_ptr<zuv::signal::SignalClient> client,
                                         std::shared_ptr<ConferenceStatistics> statistics)
    : client_(std::move(client)), statistics_(std::move(statistics)) {}

// Sends no Leave; it only releases the members, and the client lives on if someone else still
// shares it.
SignalClientAdapter::~SignalClientAdapter() = default;

// The adapter keeps its own reference besides passing the link client on, so the link client lives
// at least until it is replaced here or the adapter is destroyed.
void SignalClientAdapter::SetLinkClient(const std::shared_ptr<mvx::LinkClient>& link_client) {
  link_client_ = link_client;
  client_->SetLinkClient(link_client);
}

// The adapter keeps no observer list. It passes on a weak pointer and so doesn't keep the observer
// alive; the caller must hold a strong reference for as long as events are wanted.
void SignalClientAdapter::AddObserver(std::weak_ptr<Observer> observer) {
  client_->AddObserver(std::move(observer));
}

void SignalClientAdapter::RemoveObserver(std::weak_ptr<Observer> observer) {
  client_->RemoveObserver(std::move(observer));
}

void SignalClientAdapter::DisableEventCallback() {
  client_->DisableEventCallback();
}

void SignalClientAdapter::Join(const std::string& token, AnswerCallback ok, FailureCallback fail,
                               const SignalingLoginOptions& options) {
  // Starts from the client's default options and overwrites three fields. A field added to
  // SignalingLoginOptions has no effect until it is copied here as well.
  zuv::signal::LoginOptions login;
  login.need_personality_audio_stream = options.need_personality_audio_stream;
  login.optimize_signal_for_big_conference = options.optimize_signal_for_big_conference;
  login.logout_timeout_ms = options.logout_timeout_ms;
  // The callbacks are moved away here and must not be used after this call. The options go last,
  // as in this method's own parameter list.
  client_->Join(token, std::move(ok), std::move(fail), login);
}

void SignalClientAdapter::Leave(SuccessCallback ok, FailureCallback fail) {
  client_->Leave(std::move(ok), std::move(fail));
}

void SignalClientAdapter::Migrate(const std::string& token, AnswerCallback ok, FailureCallback fail) {
  client_->Migrate(token, std::move(ok), std::move(fail));
}

void SignalClientAdapter::JoinGroup(const std::string& group_id, const std::string& user_data,
                                    bool auto_join_group_audio, bool auto_leave_channel_audio, AnswerCallback ok,
                                    FailureCallback fail) {
  // The client takes these two flags as integers: true and false arrive as 1 and 0. Both have the
  // same type, so keep their order, group audio first and channel audio second; a swap would still
  // compile.
  client_->JoinGroup(group_id, user_data, auto_join_group_audio ? 1 : 0, auto_leave_channel_audio ? 1 : 0,
                     std::move(ok), std::move(fail));
}

void SignalClientAdapter::LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                                     AnswerCallback ok, FailureCallback fail) {
  // Here the audio flag is passed on as a bool, without the conversion that JoinGroup makes.
  client_->LeaveGroup(group_id, reason_code, auto_join_channel_audio, std::move(ok), std::move(fail));
}

void SignalClientAdapter::DismissGroup(const std::string& group_id, int32_t reason_code, AnswerCallback ok,
                                       FailureCallback fail) {
  client_->DismissGroup(group_id, reason_code, std::move(ok), std::move(fail));
}

void SignalClientAdapter::ObserveAllGroups(AnswerCallback ok, FailureCallback fail) {
  client_->ObserveAllGroups(std::move(ok), std::move(fail));
}

void SignalClientAdapter::UnObserveAllGroups(AnswerCallback ok, FailureCallback fail) {
  client_->UnObserveAllGroups(std::move(ok), std::move(fail));
}

void SignalClientAdapter::SetGroupProperties(const std::string& group_id,
                                             const std::map<std::string, std::string>& properties, AnswerCallback ok,
                                             FailureCallback fail) {
  client_->SetGroupProperties(group_id, properties, std::move(ok), std::move(fail));
}

void SignalClientAdapter::RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys,
                                                AnswerCallback ok, FailureCallback fail) {
  client_->RemoveGroupProperties(group_id, keys, std::move(ok), std::move(fail));
}

void SignalClientAdapter::AllocateStreamSession(const std::string& request_type, sio::message::ptr options,
                                                SessionCallback ok, FailureCallback fail) {
  // Only the pointer is moved and the message isn't copied here, so a caller that keeps its own
  // pointer shares the object with the client and should not change it while the request is being
  // handled.
  client_->AllocateStreamSession(request_type, std::move(options), std::move(ok), std::move(fail));
}

void SignalClientAdapter::DeallocateStreamSession(const std::string& event, const std::string& session_id,
                                                  SuccessCallback ok, FailureCallback fail) {
  // The event comes before the session id. Both are strings, so the compiler won't notice a swap.
  client_->DeallocateStreamSession(event, session_id, std::move(ok), std::move(fail));
}

void SignalClientAdapter::CreateStreamDialog(const std::string& session_id) {
  client_->CreateStreamDialog(session_id);
}

void SignalClientAdapter::RemoveStreamDialog(const std::string& session_id) {
  client_->RemoveStreamDialog(session_id);
}

void SignalClientAdapter::SendCandidate(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                                        FailureCallback fail) {
  client_->SendCandidate(name, std::move(message), std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendSdp(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                                  FailureCallback fail) {
  client_->SendSdp(name, std::move(message), std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendStreamSettingMessage(const std::string& session_id, const std::string& name,
                                                   const std::string& value, SuccessCallback ok,
                                                   FailureCallback fail) {
  client_->SendStreamSettingMessage(session_id, name, value, std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendStreamPropertiesMessage(const std::string& id, const std::string& properties,
                                                      SuccessCallback ok, FailureCallback fail) {
  client_->SendStreamPropertiesMessage(id, properties, std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                                   const std::string& operation, SuccessCallback ok,
                                                   FailureCallback fail, const void* extra) {
  // The interface passes the options as an untyped pointer. It must be null or point to a
  // ClientTransactionOptions, because the cast checks nothing.
  const auto* options = static_cast<const zuv::signal::ClientTransactionOptions*>(extra);
  // Null selects default options. Otherwise the conditional makes a copy, so the caller's object
  // is read only during this call and may be a local variable.
  client_->SendStreamControlMessage(session_id, action, operation, std::move(ok), std::move(fail),
                                    options ? *options : zuv::signal::ClientTransactionOptions{});
}

void SignalClientAdapter::SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                                         const std::string& operation, SuccessCallback ok,
                                                         FailureCallback fail) {
  client_->SendSubscriptionControlMessage(session_id, action, operation, std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok,
                                                        FailureCallback fail) {
  client_->SendSubscriptionUpdateMessage(std::move(message), std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendMessage(const std::string& event, sio::message::ptr message, AnswerCallback ok,
                                      FailureCallback fail) {
  client_->Send(event, std::move(message), std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendMessageEx(const std::string& event, sio::message::ptr message, AnswerCallback ok,
                                        FailureCallback fail) {
  // Takes the same arguments as SendMessage but enters the client through Send_i with a fixed
  // false at the end, which callers of the adapter can't change.
  client_->Send_i(event, std::move(message), std::move(ok), std::move(fail), false);
}

void SignalClientAdapter::SendCustomMessage(const std::string& message, const std::string& receiver,
                                            SuccessCallback ok, FailureCallback fail) {
  // Message first, receiver second; both are strings, so a swap compiles.
  client_->SendCustomMessage(message, receiver, std::move(ok), std::move(fail));
}

void SignalClientAdapter::GetParticipantsAndStreams(const std::vector<std::string>& ids, AnswerCallback ok,
                                                    FailureCallback fail) {
  client_->GetParticipantsAndStreams(ids, std::move(ok), std::move(fail));
}

void SignalClientAdapter::QueryParticipantsNetworkState(const std::vector<std::string>& ids, AnswerCallback ok,
                                                        FailureCallback fail) {
  client_->QueryParticipantsNetworkState(ids, std::move(ok), std::move(fail));
}

void SignalClientAdapter::SendParticipantPropertiesMessage(const std::string& participant_id,
                                                           const std::string& properties, SuccessCallback ok,
                                                           FailureCallback fail) {
  // The signalling client takes the request's event name; it names the
  // participant by its own token id.
  (void)participant_id;
  // Since participant_id is dropped, calls for "u1" and "u2" with equal properties send the same
  // request.
  client_->SendParticipantPropertiesMessage("set-participant-properties", properties, std::move(ok),
                                            std::move(fail));
}

// The returned function captures nothing, so it can be copied and kept freely. Each call builds a
// new client and adapter, must be made on a thread with a message loop, and may return null.
SignalClientFactory RealSignalClientFactory() {
  return [](const std::shared_ptr<ConferenceStatistics>& statistics,
            const std::shared_ptr<vela::media::MvxConfig>& config) -> std::shared_ptr<SignalClientInterface> {
    return SignalClientAdapter::Create(statistics, config);
  };
}

// Leaves a factory that is already set in place and returns false; returns true only when it
// installed the real one. A second call therefore returns false and changes nothing.
bool InstallRealSignalClientFactory() {
  if (GetSignalClientFactory()) return false;
  SetSignalClientFactory(RealSignalClientFactory());
  return true;
}

namespace {
// The variable exists for its initialiser, which installs the factory before main in an ordinary
// build. Initialisers in different source files have no fixed order, so the store behind
// GetSignalClientFactory must be usable that early. In a static library the linker may leave this
// object out when nothing refers to it, and the installation then doesn't happen; call
// InstallRealSignalClientFactory explicitly in that case.
[[maybe_unused]] const bool kRealSignalClientInstalled = InstallRealSignalClientFactory();
}  // namespace

}  // namespace zuv::conference
