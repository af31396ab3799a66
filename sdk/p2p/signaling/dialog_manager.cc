/*
 * Drives the signalling of P2P calls. Application calls look up a CallDialog in dialogs_ by call
 * id and allowed states, build a request or response and pass it through SendMessage to the
 * transaction layer; received messages are first posted to the SDK thread. An established dialog
 * runs a repeating keepalive and an expiry deadline. ReleaseDialog takes a dialog out of the map,
 * and releasing the last one tells the observer in a posted task. The map and counters have no
 * lock and rely on the SDK thread; posted tasks hold weak pointers, so the manager must be owned
 * by a shared_ptr, as Create arranges.
 */
#include "sdk/p2p/signaling/dialog_manager.h"

#include <json/json.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "media_engine/api/mvx_config_json.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/callback_wrappers.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sys_info.h"

namespace zuv::p2p {
namespace {

using zuv::base::SdkThread;
using zuv::base::WrapErrorCallback;
using zuv::base::WrapFailureCallback;
namespace sdk_thread = zuv::base::sdk_thread;
using Config = zuv::base::P2pSignalingConfig;

// Goes with code 7 whenever a lookup by call id, role and state finds nothing, so the application
// cannot tell an unknown call from one in the wrong state.
constexpr char kNoCall[] = "Incorrect call state or call not exists";

// A wrapper may hand back an empty callable for an empty callback.
void Succeed(const SuccessCallback& callback) {
  if (callback)
    callback();
}
void Fail(const FailureCallback& callback, int32_t code, const std::string& message) {
  if (callback)
    callback(code, message);
}

// Where a wrapped callback's post comes from: the callback's name, a literal
// (the location keeps the text).
rtc::Location Wrapped(const char* name) {
  return rtc::Location(name, "Wrapped");
}

}  // namespace

// Returns null when the local party lacks uid, domain or did, or when there is no transport. The
// did is demanded of the local side only; MakeCall accepts a peer without one.
std::shared_ptr<DialogManager> DialogManager::Create(const Party& local,
                                                     std::shared_ptr<SignalingTransport> transport,
                                                     std::weak_ptr<DialogManagerObserver> observer,
                                                     std::weak_ptr<P2pStatistics> statistics,
                                                     std::shared_ptr<vela::media::MvxConfig> config) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (local.uid.empty() || local.domain.empty() || local.did.empty()) {
    VELA_LOG(ERROR) << "DialogManager::Create, the local user needs uid, domain and did, user:"
                    << SignalingUserToString(local);
    return nullptr;
  }
  if (!transport) {
    VELA_LOG(ERROR) << "DialogManager::Create, no signalling transport";
    return nullptr;
  }
  if (rtc::LogCheckLevel(rtc::LS_INFO)) {
    VELA_LOG(INFO) << "DialogManager::Create, user:" << SignalingUserToString(local);
  }
  // Every manager resets the process-wide timers before its transaction
  // layer reads any of them.
  const auto& source = config ? config : vela::media::GetMvxConfig();
  zuv::base::UpdateP2pSignalingConfig(P2pSignalingConfigFromSection(source->GetP2pSignalingConfig()));

  // Built in two steps because the transaction layer needs a weak pointer to the manager, which
  // exists only once a shared_ptr owns it. The config is copied here and moved in the next
  // statement, its last use.
  std::shared_ptr<DialogManager> manager(new DialogManager(local, std::move(observer), config));
  // The observer link is weak because the manager holds the transaction layer; a strong pointer
  // back would make a cycle and neither would be freed.
  manager->transaction_manager_ = TransactionManager::Create(
      std::weak_ptr<TransactionObserver>(manager), std::move(transport), std::move(statistics),
      zuv::base::GetP2pSignalingConfig().disabled_retransmit_methods, std::move(config));
  return manager;
}

DialogManager::DialogManager(const Party& local,
                             std::weak_ptr<DialogManagerObserver> observer,
                             std::shared_ptr<vela::media::MvxConfig> config)
    : local_(local), observer_(std::move(observer)), config_(std::move(config)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::ctor";
}

DialogManager::~DialogManager() {
  // The client releases it on the SDK thread; once that thread has stopped
  // there is nothing left to race with.
  RTC_CHECK(sdk_thread::IsCurrent() || SdkThread::thread() == nullptr);
  VELA_LOG_T(INFO) << "DialogManager::dtor";
}

// Takes a pointer to a config member and reads the process-wide value on every call. When a later
// Create resets that config, this manager's next timers and TTLs follow it, while delays already
// posted keep their old length.
int32_t DialogManager::TimerMs(int32_t zuv::base::P2pSignalingConfig::*field) {
  return SignalingTimerMs(zuv::base::GetP2pSignalingConfig().*field);
}

// Falls back to the process-wide config when Create was given none.
vela::media::MvxConfig& DialogManager::config() const {
  return config_ ? *config_ : *vela::media::GetMvxConfig();
}

// Null for an unknown id. The shared pointer keeps the dialog usable after ReleaseDialog has
// erased it from the map, which callers that release and then return rely on.
DialogManager::DialogPtr DialogManager::FindDialog(const std::string& call_id) const {
  auto it = dialogs_.find(call_id);
  return it == dialogs_.end() ? nullptr : it->second;
}

// Gives null both for an unknown call and for a state not in the list, so callers need a single
// check.
DialogManager::DialogPtr DialogManager::FindDialog(const std::string& call_id,
                                                   std::initializer_list<State> states) const {
  DialogPtr dialog = FindDialog(call_id);
  if (!dialog || std::find(states.begin(), states.end(), dialog->state) == states.end()) {
    return nullptr;
  }
  return dialog;
}

DialogManager::DialogPtr DialogManager::FindDialog(const std::string& call_id,
                                                   Role role,
                                                   std::initializer_list<State> states) const {
  DialogPtr dialog = FindDialog(call_id, states);
  return dialog && dialog->role == role ? dialog : nullptr;
}

// Leaves *state untouched when it returns false.
bool DialogManager::GetDialogState(const std::string& call_id, State* state) const {
  RTC_CHECK(sdk_thread::IsCurrent());
  DialogPtr dialog = FindDialog(call_id);
  if (!dialog)
    return false;
  *state = dialog->state;
  return true;
}

size_t DialogManager::dialog_count() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return dialogs_.size();
}

// Hands a message to the transaction layer and reports through the return value and one of the two
// callbacks. Success means the layer accepted the message, not that the peer received or answered
// it.
int32_t DialogManager::SendMessage(SignalingMessagePtr message,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure,
                                   int32_t expiry_ms) {
  RTC_CHECK(message);
  if (rtc::LogCheckLevel(rtc::LS_INFO)) {
    if (expiry_ms > 0) {
      VELA_LOG_T(INFO) << "DialogManager::SendMessage, " << SignalingMessageName(*message)
                       << " with expired:" << expiry_ms;
    } else {
      VELA_LOG_T(INFO) << "DialogManager::SendMessage, " << SignalingMessageName(*message);
    }
  }
  auto success = WrapFailureCallback(Wrapped("SendMessage->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("SendMessage->OnFailure"), std::move(on_failure));
  const int32_t result = transaction_manager_->SendSignaling(std::move(message), expiry_ms);
  if (result != TransactionManager::kAccepted) {
    VELA_LOG_T(WARNING) << "SendSignaling Error, code:" << result;
    // The callback gets the fixed code 9 whatever the reason; the transaction layer's own code
    // goes to the log and the return value.
    Fail(failure, 9, "Incorrect transaction state");
  } else {
    Succeed(success);
  }
  return result;
}

// For messages the manager sends on its own account, such as keepalives and expiry notices, where
// no application callback waits and the outcome is only logged.
int32_t DialogManager::SendLogged(SignalingMessagePtr message, std::string label) {
  // The default label has to be made here, before the message is moved into SendMessage.
  if (label.empty())
    label = "Send " + SignalingMessageName(*message);
  return SendMessage(std::move(message), MakeSuccessLogCallback(label), MakeFailureLogCallback(label));
}

// Starts a new request within the dialog, from the local party to the dialog's peer unless "to"
// names another party for this one message. The dialog's peer stays as it is.
SignalingMessagePtr DialogManager::BuildRequest(CallDialog& dialog,
                                                const char* method,
                                                int32_t ttl_ms,
                                                int32_t reason,
                                                Headers headers,
                                                std::vector<std::string> excluded_dids,
                                                const Party* to) {
  auto message = std::make_shared<SignalingMessage>();
  message->type = SIGNALING_TYPE_REQUEST;
  message->method = method;
  message->call_id = dialog.call_id;
  // Each request built uses up a number, whether or not it is then sent: with local_cseq at 5 this
  // message carries 5 and the next one 6. Responses and ACKs must not come through here, since
  // they repeat the number of the INVITE or request they belong to.
  message->cseq = dialog.local_cseq++;
  message->from = local_;
  message->to = to ? *to : dialog.peer;
  message->route = SignalingRouteToJson(SignalingRoute{std::move(excluded_dids), ttl_ms});
  message->call_type = dialog.call_type;
  message->biz_type = dialog.biz_type;
  message->reason_code = reason;
  message->headers = std::move(headers);
  return message;
}

// Answers a request with the request's own method, call id and cseq, so that the response belongs
// to the same transaction. Being const and taking no dialog, it leaves local_cseq alone.
SignalingMessagePtr DialogManager::BuildResponse(const SignalingMessage& request,
                                                 int32_t status,
                                                 const char* status_msg,
                                                 int32_t reason,
                                                 int32_t ttl_ms,
                                                 Headers headers) const {
  auto message = std::make_shared<SignalingMessage>();
  message->type = SIGNALING_TYPE_RESPONSE;
  message->method = request.method;
  message->status_code = status;
  message->status_msg = status_msg;
  message->call_id = request.call_id;
  message->cseq = request.cseq;
  // In a response "from" remains the party that made the request and "to" is the one answering, so
  // the sender of this message stands in "to". BuildAck depends on this.
  message->from = request.from;
  message->to = local_;
  message->route = SignalingRouteToJson(SignalingRoute{{}, ttl_ms});
  message->call_type = request.call_type;
  message->biz_type = request.biz_type;
  message->reason_code = reason;
  message->headers = std::move(headers);
  return message;
}

// Derives the ACK from the response to the INVITE and aborts on null or on a message that is not a
// response.
SignalingMessagePtr DialogManager::BuildAck(const SignalingMessagePtr& invite_rsp, int32_t ttl_ms) {
  RTC_CHECK(invite_rsp && (invite_rsp->type == SIGNALING_TYPE_RESPONSE));
  auto message = std::make_shared<SignalingMessage>();
  message->type = SIGNALING_TYPE_REQUEST;
  message->method = kMethodAck;
  message->call_id = invite_rsp->call_id;
  // The ACK repeats the INVITE's cseq instead of taking a new one. "from" can be copied as well,
  // because the response kept the inviter there, and the inviter is who sends the ACK.
  message->cseq = invite_rsp->cseq;
  message->from = invite_rsp->from;
  message->to = invite_rsp->to;
  message->route = SignalingRouteToJson(SignalingRoute{{}, ttl_ms});
  message->call_type = invite_rsp->call_type;
  message->biz_type = invite_rsp->biz_type;
  return message;
}

// Renders the mute flags under a fresh status id. With audio muted and the counter at 4 the result
// is {"audio_mute":"1","status_id":4,"video_mute":"0"}: flags are strings, the id is a number.
std::string DialogManager::NewSessionStatus(const MuteFlags& mute) {
  // Compact, members in key order.
  std::string text = std::string("{\"audio_mute\":\"") + (mute.audio_muted ? "1" : "0") +
                     "\",\"status_id\":" + std::to_string(local_status_id_) + ",\"video_mute\":\"" +
                     (mute.video_muted ? "1" : "0") + "\"}";
  // One counter serves all calls of this manager, so a single call may see gaps but no repeats.
  // ParseSessionStatus drops ids lower than the last one taken, so statuses should go out in the
  // order they are made.
  ++local_status_id_;
  return text;
}

// Reads the peer's mute flags and drops stale ones. On false neither output has been written and
// the dialog's remote_status_id is unchanged.
bool DialogManager::ParseSessionStatus(CallDialog& dialog,
                                       const std::string& text,
                                       bool* audio_muted,
                                       bool* video_muted) const {
  Json::Value root;
  int32_t status_id = 0;
  // The order of the conditions matters: isObject() comes before isMember(), which jsoncpp allows
  // only on objects or null. An absent status_id is accepted and counts as 0; one that is present
  // but does not convert to an integer rejects the text.
  const bool parsed =
      vela::base::ReadJsonText(text, &root) && root.isObject() &&
      (!root.isMember("status_id") || vela::media::JsonValueToInt(root["status_id"], &status_id));
  if (!parsed) {
    VELA_LOG_T(WARNING) << "Receiving Wrong session status " << TruncateForLog(text, 50);
    return false;
  }
  // With 5 as the last id taken, 4 is refused and 5 is accepted again, so a repeated status does
  // no harm.
  if (status_id < dialog.remote_status_id) {
    VELA_LOG_T(WARNING) << "Receiving out order session Update remote_states_sync_id:"
                        << dialog.remote_status_id;
    return false;
  }
  dialog.remote_status_id = status_id;
  auto muted = [&root](const char* key) {
    // Only the string "1" means muted. A missing key, the number 1 or any other text reads as not
    // muted.
    const Json::Value& value = root[key];
    return value.isString() && value.asString() == "1";
  };
  *audio_muted = muted("audio_mute");
  *video_muted = muted("video_mute");
  return true;
}

// Opens a caller dialog and sends the INVITE. A peer without uid or domain fails with code 1 and a
// call id already in use with code 7; in both cases dialogs_ is left as it was.
void DialogManager::MakeCall(const std::string& call_id,
                             const Party& peer,
                             const std::string& call_type,
                             const std::string& biz_type,
                             const std::string& sdp,
                             const std::string& attachment,
                             const MuteFlags& mute,
                             SuccessCallback on_success,
                             FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Wrapped ahead of the checks so that early failures take the same route to the application as
  // later ones. The other calls below do the same.
  auto success = WrapFailureCallback(Wrapped("DialogManager::MakeCall->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("DialogManager::MakeCall->OnFailure"), std::move(on_failure));
  if (peer.uid.empty() || peer.domain.empty()) {
    VELA_LOG_T(ERROR) << "DialogManager::MakeCall, call_id:" << call_id << " the peer needs uid and domain";
    Fail(failure, 1, "Null pointer is not allowed.");
    return;
  }
  VELA_LOG_T(INFO) << "DialogManager::MakeCall, call_id:" << call_id << " call_type:" << call_type << " "
                   << local_.uid << " --> " << peer.uid;
  if (dialogs_.count(call_id)) {
    Fail(failure, 7, "Call already exists");
    return;
  }
  auto dialog = std::make_shared<CallDialog>();
  dialog->role = Role::kCaller;
  dialog->call_id = call_id;
  dialog->peer = peer;
  dialog->call_type = call_type;
  dialog->biz_type = biz_type;
  // Keeps the configured devices that belong to the called user, matched by uid and domain; other
  // entries are logged and skipped. The list may end up empty without stopping the call.
  for (const auto& device : config().GetP2pCalleeConfig().peers) {
    Party party{device.uid, device.domain, device.nick, device.did, device.ua};
    if (device.uid == peer.uid && device.domain == peer.domain) {
      dialog->callee_devices.push_back(std::move(party));
    } else {
      VELA_LOG_T(WARNING) << "MakeCall: Invalid config peer: " << PartyJsonMembers(party);
    }
  }
  // Entered before the INVITE is sent, so that the dialog can be found by its call id from then on
  // and the failure path below has something to release.
  dialogs_[call_id] = dialog;

  Headers headers{{kHeaderSdp, sdp},
                  {kHeaderAttachment, attachment},
                  {kHeaderVersion, zuv::base::GetSysInfo().sdk.second}};
  // The status header is sent only with video calls enabled; otherwise no status id is used up
  // either.
  if (video_call_enabled_)
    headers[kHeaderStatus] = NewSessionStatus(mute);
  auto invite =
      BuildRequest(*dialog, kMethodInvite, TimerMs(&Config::timer_2), kReasonNone, std::move(headers));
  // Kept because OnInviteTimeout compares its transaction key to tell this INVITE from that of
  // another dialog with the same call id.
  dialog->invite_req = invite;
  dialog->state = State::kCalling;
  // SendMessage has already called the failure callback at this point, so only the dialog is left
  // to clean up.
  if (SendMessage(invite, std::move(success), std::move(failure)) != TransactionManager::kAccepted) {
    // Nothing went out: a dialog left Calling would never end.
    ReleaseDialog(call_id);
  }
}

// Answers a received INVITE with 200 and moves the dialog to Established. Only the callee may do
// this, and only before the call is established, so a second accept fails with code 7.
void DialogManager::AcceptCall(const std::string& call_id,
                               const std::string& sdp,
                               const MuteFlags& mute,
                               SuccessCallback on_success,
                               FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::AcceptCall, call_id:" << call_id;
  auto success = WrapFailureCallback(Wrapped("DialogManager::AcceptCall->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("DialogManager::AcceptCall->OnFailure"), std::move(on_failure));
  DialogPtr dialog = FindDialog(call_id, Role::kCallee, {State::kCalling, State::kRinging});
  if (!dialog) {
    Fail(failure, 7, kNoCall);
    return;
  }
  // A callee dialog is expected to hold the INVITE that opened it; without one there is nothing to
  // answer, and the process aborts.
  RTC_CHECK(dialog->invite_req);
  Headers headers{{kHeaderSdp, sdp}};
  if (video_call_enabled_)
    headers[kHeaderStatus] = NewSessionStatus(mute);
  auto ok = BuildResponse(*dialog->invite_req, 200, "OK", kReasonSuccess, TimerMs(&Config::timer_2),
                          std::move(headers));
  if (SendMessage(ok, std::move(success), std::move(failure)) != TransactionManager::kAccepted) {
    // The answer did not go out: an established dialog nobody knows of
    // would keep sending keepalives.
    ReleaseDialog(call_id);
    return;
  }
  // Must precede StartKeepAlive, which looks the dialog up as Established and would otherwise
  // return without starting any timer.
  dialog->state = State::kEstablished;
  dialog->invite_rsp = ok;
  StartKeepAlive(call_id);
}

// Sends the caller's ACK for the answer stored in the dialog. The state does not change, so it may
// be called again while the call is established.
void DialogManager::ConfirmCall(const std::string& call_id,
                                SuccessCallback on_success,
                                FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::ConfirmCall, call_id:" << call_id;
  auto success = WrapFailureCallback(Wrapped("DialogManager::ConfirmCall->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("DialogManager::ConfirmCall->OnFailure"), std::move(on_failure));
  DialogPtr dialog = FindDialog(call_id, Role::kCaller, {State::kEstablished});
  if (!dialog) {
    Fail(failure, 7, kNoCall);
    return;
  }
  // An Established caller dialog must have its invite_rsp set, as BuildAck aborts on null.
  SendMessage(BuildAck(dialog->invite_rsp, TimerMs(&Config::timer_2)), std::move(success),
              std::move(failure));
}

// Sends a candidate change to the peer: action 0 adds, 1 removes, and anything higher fails with
// code 8. Either role may call it once the dialog is Ringing; the dialog is checked first, so a
// bad action on an unknown call yields code 7.
void DialogManager::UpdateSession(const std::string& call_id,
                                  uint8_t action,
                                  const std::string& payload,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::UpdateSession, call_id:" << call_id;
  auto success =
      WrapFailureCallback(Wrapped("DialogManager::UpdateSession->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("DialogManager::UpdateSession->OnFailure"), std::move(on_failure));
  DialogPtr dialog = FindDialog(call_id, {State::kRinging, State::kEstablished});
  if (!dialog) {
    Fail(failure, 7, kNoCall);
    return;
  }
  if (action > 1) {
    Fail(failure, 8, "Update session action not support");
    return;
  }
  Headers headers{{kHeaderUpdateAction, action == 0 ? "add_candidate" : "remove_candidate"},
                  {kHeaderUpdatePayload, payload}};
  auto update =
      BuildRequest(*dialog, kMethodUpdate, TimerMs(&Config::timer_2), kReasonNone, std::move(headers));
  // Candidate updates carry an expiry of their own; UpdateSessionStatus sends the same method
  // without naming one.
  SendMessage(update, std::move(success), std::move(failure), kCandidateUpdateExpiryMs);
}

// Sends the mute flags as an UPDATE whose action is "status". It does not depend on
// video_call_enabled_, unlike the status header of the INVITE and its answer.
void DialogManager::UpdateSessionStatus(const std::string& call_id,
                                        const MuteFlags& mute,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::UpdateSessionStatus, call_id:" << call_id
                   << " audioMute:" << (mute.audio_muted ? 1 : 0)
                   << " videoMute:" << (mute.video_muted ? 1 : 0);
  auto success =
      WrapFailureCallback(Wrapped("DialogManager::UpdateSession->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("DialogManager::UpdateSession->OnFailure"), std::move(on_failure));
  DialogPtr dialog = FindDialog(call_id, {State::kRinging, State::kEstablished});
  if (!dialog) {
    Fail(failure, 7, kNoCall);
    return;
  }
  // The status id is drawn only after the dialog was found, so a refused update uses none.
  Headers headers{{kHeaderUpdateAction, "status"}, {kHeaderUpdatePayload, NewSessionStatus(mute)}};
  auto update =
      BuildRequest(*dialog, kMethodUpdate, TimerMs(&Config::timer_2), kReasonNone, std::move(headers));
  SendMessage(update, std::move(success), std::move(failure));
}

// Sends an application message within a ringing or established call. On success the application
// gets the message's transaction key, the same kind of key RespondCustomMessage takes as
// message_id.
void DialogManager::SendCustomMessage(const std::string& call_id,
                                      const std::string& content_type,
                                      const std::string& content,
                                      MessageIdCallback on_success,
                                      FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::SendCustomMessage, call_id:" << call_id
                   << ", content_type:" << content_type << ", content_size:" << content.size()
                   << ", content:" << TruncateForLog(content, 40);
  auto failure =
      WrapErrorCallback(Wrapped("DialogManager::SendCustomMessage->OnFailure"), std::move(on_failure));
  DialogPtr dialog = FindDialog(call_id, {State::kRinging, State::kEstablished});
  if (!dialog) {
    Fail(failure, 7, kNoCall);
    return;
  }
  auto message = BuildRequest(*dialog, kMethodMessage, TimerMs(&Config::timer_2), kReasonNone,
                              {{kHeaderContentType, content_type}, {kHeaderContent, content}});
  // Stays empty when the application gave no callback; wrapping it regardless would call an empty
  // function on success. The key is computed now and captured by value, independent of the
  // message's later life.
  SuccessCallback with_id;
  if (on_success) {
    with_id = [on_success = std::move(on_success), id = MakeTransactionKey(*message)] { on_success(id); };
  }
  auto success =
      WrapFailureCallback(Wrapped("DialogManager::SendCustomMessage->OnSuccess"), std::move(with_id));
  SendMessage(message, std::move(success), std::move(failure));
}

// Answers a received MESSAGE by its transaction key. No dialog is looked up: what counts is that
// the transaction layer still knows the request, and otherwise the answer fails with code 10.
void DialogManager::RespondCustomMessage(const std::string& message_id,
                                         const std::string& content_type,
                                         const std::string& content,
                                         SuccessCallback on_success,
                                         FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::RespondCustomMessage, message_id:" << message_id
                   << ", content_type:" << content_type << ", content_size:" << content.size()
                   << ", content:" << TruncateForLog(content, 40);
  auto success =
      WrapFailureCallback(Wrapped("DialogManager::SendCustomMessage->OnSuccess"), std::move(on_success));
  auto failure =
      WrapErrorCallback(Wrapped("DialogManager::SendCustomMessage->OnFailure"), std::move(on_failure));
  std::shared_ptr<Transaction> transaction = transaction_manager_->FindTransaction(message_id);
  // Only a received message request is answered here; other keys (an
  // invite, this side's own request) are not the application's to answer.
  if (!transaction || !transaction->request || transaction->request->method != kMethodMessage ||
      transaction->request->type != SIGNALING_TYPE_REQUEST) {
    Fail(failure, 10, "Respond nonexistent request");
    return;
  }
  auto response = BuildResponse(*transaction->request, 200, "OK", kReasonSuccess, TimerMs(&Config::timer_2),
                                {{kHeaderContentType, content_type}, {kHeaderContent, content}});
  SendMessage(response, std::move(success), std::move(failure));
}

// Ends a call in the way its progress demands: BYE once established, CANCEL from a caller still
// waiting, 486 to the INVITE from a callee that has not accepted. The dialog is then released
// without waiting for the peer's reply.
void DialogManager::Hangup(const std::string& call_id,
                           int32_t reason,
                           const std::string& extra,
                           bool release_only,
                           SuccessCallback on_success,
                           FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::Hangup, call_id:" << call_id << ", reason_code:" << reason;
  auto success = WrapFailureCallback(Wrapped("DialogManager::Hangup->OnSuccess"), std::move(on_success));
  auto failure = WrapErrorCallback(Wrapped("DialogManager::Hangup->OnFailure"), std::move(on_failure));
  DialogPtr dialog = FindDialog(call_id, {State::kCalling, State::kRinging, State::kEstablished});
  if (!dialog) {
    Fail(failure, 7, kNoCall);
    // With the switch on, hanging up an unknown call can still bring the observer its
    // OnTerminated, which OnTerminated() limits to the case where no dialog is left.
    if (config().GetSwitchValue("p2p_release_after_hangup", false))
      OnTerminated();
    return;
  }
  // Drops the call locally without a message to the peer. This path itself calls neither callback.
  if (release_only) {
    ReleaseDialog(call_id);
    // Nothing more of this call is sent: an INVITE still repeating would
    // make the peer ring for a dialog that is gone.
    transaction_manager_->StopRetransmitForCall(call_id);
    return;
  }
  Headers headers;
  if (!extra.empty())
    headers[kHeaderExtra] = extra;
  // Closing messages use hangup_msg_ttl rather than the timer_2 of the other requests.
  const int32_t hangup_ttl = TimerMs(&Config::hangup_msg_ttl);
  SignalingMessagePtr message;
  if (dialog->state == State::kEstablished) {
    message = BuildRequest(*dialog, kMethodBye, hangup_ttl, reason, std::move(headers));
  } else if (dialog->role == Role::kCaller) {
    message = BuildRequest(*dialog, kMethodCancel, hangup_ttl, reason, std::move(headers));
  } else {
    RTC_CHECK(dialog->invite_req);
    message = BuildResponse(*dialog->invite_req, 486, "Busy Here", reason, hangup_ttl, std::move(headers));
  }
  SendMessage(message, std::move(success), std::move(failure));
  // Reached whatever SendMessage returned, so a hangup cannot be repeated: a second one for the
  // same id finds no dialog and fails with code 7.
  dialog->state = State::kTerminating;
  ReleaseDialog(call_id);
  transaction_manager_->StopRetransmitForCall(call_id);
}

// Pushes the expiry deadline back by a full timer_n and sends nothing. Before the call is
// established there is no deadline to move, so the request is only logged.
void DialogManager::KeepCallAlive(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::KeepCallAlive, call_id:" << call_id;
  DialogPtr dialog = FindDialog(call_id, {State::kEstablished});
  if (!dialog) {
    VELA_LOG_T(WARNING) << "Too early to keep call alive";
    return;
  }
  ResetTimerN(dialog);
}

void DialogManager::SetRingAttachment(const std::string& attachment) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "DialogManager::SetRingAttachment, " << attachment;
  ring_attachment_ = attachment;
}

// Affects the INVITEs and answers built from now on; messages already sent are not repeated.
void DialogManager::EnableVideoCall(bool enabled) {
  video_call_enabled_ = enabled;
}

void DialogManager::OnReceiveSignaling(std::shared_ptr<const SignalingMessage> signaling) {
  RTC_CHECK(signaling);
  VELA_LOG_T(INFO) << "DialogManager::ReceiveMessage, " << SignalingMessageName(*signaling);
  // Posted because the message may arrive on another thread, while the dialogs belong to the SDK
  // thread. The weak pointer lets a message that arrives as the manager goes away be dropped.
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnReceiveSignaling"),
                  [weak = weak_from_this(), signaling = std::move(signaling)] {
                    if (auto self = weak.lock())
                      self->HandleMessage(signaling);
                  });
}

// Passes the notice on only when no dialog is left. While calls remain, the observer hears it from
// ReleaseDialog when the last one goes.
void DialogManager::OnTerminated() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (dialogs_.empty())
    PostObserverTerminated("OnTerminated");
}

// Ends a call whose INVITE ran out of time. A null invite, or one that does not match the dialog's
// own, is ignored, as is a dialog already established or ending.
void DialogManager::OnInviteTimeout(std::shared_ptr<const SignalingMessage> invite) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!invite)
    return;
  DialogPtr dialog = FindDialog(invite->call_id);
  // Only the dialog this INVITE opened (a reused call id has its own).
  if (!dialog || !dialog->invite_req ||
      MakeTransactionKey(*dialog->invite_req) != MakeTransactionKey(*invite)) {
    return;
  }
  const int32_t hangup_ttl = TimerMs(&Config::hangup_msg_ttl);
  // The caller withdraws its INVITE with CANCEL, the callee answers it with 486. The callee test
  // compares states with "<", so the enumerators' order matters: states that count as unanswered
  // must stay ahead of kEstablished.
  if (dialog->role == Role::kCaller &&
      (dialog->state == State::kCalling || dialog->state == State::kRinging)) {
    VELA_LOG_T(INFO) << "Invite timeout, cancel call_id:" << dialog->call_id;
    SendLogged(BuildRequest(*dialog, kMethodCancel, hangup_ttl, kReasonDialogExpired, {}),
               "Send cancel_req for invite timeout");
  } else if (dialog->role == Role::kCallee && dialog->state < State::kEstablished) {
    // Answered now, while the server transaction still takes the answer.
    VELA_LOG_T(INFO) << "Invite timeout, busy call_id:" << dialog->call_id;
    SendLogged(BuildResponse(*dialog->invite_req, 486, "Busy Here", kReasonDialogExpired, hangup_ttl),
               "Send invite_rsp_486 for invite timeout");
  } else {
    return;
  }
  dialog->state = State::kTerminating;
  // The transaction layer is inside its timer: the observer hears it in a
  // task of its own, before the release's OnTerminated.
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnInviteTimeout"),
                  [weak = weak_from_this(), call_id = dialog->call_id, peer = dialog->peer] {
                    auto self = weak.lock();
                    if (!self)
                      return;
                    // Uses the captured copies of call id and peer, since the dialog is already
                    // out of the map when this task runs.
                    if (auto observer = self->observer_.lock()) {
                      observer->OnHangup(call_id, peer, kReasonDialogExpired, "Invite timeout");
                    }
                  });
  ReleaseDialog(dialog->call_id);
}

// Sets a new deadline and posts one more check, leaving earlier checks in the queue. Take timer_n
// as 60000, a slack well below 40000 and resets at 0 and 40000: the first check, just after 60000,
// sees the deadline 100000 and does nothing, and the second, just after 100000, ends the call.
void DialogManager::ResetTimerN(const DialogPtr& dialog) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(dialog);
  const int32_t timer_n = TimerMs(&Config::timer_n);
  dialog->expire_time_ms = SdkThread::NowMs() + timer_n;
  // The slack makes the check run after the deadline. One that ran slightly early would return
  // without posting another, and the dialog would never expire. The sum is taken in 64 bits and
  // capped below, so a very large timer_n cannot overflow.
  const int64_t delay = static_cast<int64_t>(timer_n) + kExpiryCheckSlackMs;
  SdkThread::PostDelayed(
      RTC_FROM_HERE_WITH_FUNCTION("ResetTimerN"),
      [weak = weak_from_this(), call_id = dialog->call_id, which = std::weak_ptr<CallDialog>(dialog)] {
        if (auto self = weak.lock())
          self->CheckExpiry(call_id, which);
      },
      static_cast<int>(std::min<int64_t>(delay, std::numeric_limits<int>::max())));
}

// Ends an established call whose deadline has passed. Checks outdated by a later reset, or
// belonging to a dialog already gone, fall out at the first test.
void DialogManager::CheckExpiry(const std::string& call_id, const std::weak_ptr<CallDialog>& which) {
  RTC_CHECK(sdk_thread::IsCurrent());
  DialogPtr dialog = FindDialog(call_id, {State::kEstablished});
  // The pointer comparison guards a reused call id: a check posted for the old dialog must not end
  // the new one that now has its name.
  if (!dialog || dialog != which.lock() || SdkThread::NowMs() < dialog->expire_time_ms)
    return;
  VELA_LOG_T(INFO) << "Dialog expired, call_id:" << call_id;
  SendLogged(BuildRequest(*dialog, kMethodBye, TimerMs(&Config::hangup_msg_ttl), kReasonDialogExpired, {}),
             "Send bye_req for dialog expired");
  // Set before the observer runs, so that a Hangup made from inside OnHangup no longer finds the
  // call and sends no second BYE.
  dialog->state = State::kTerminating;
  if (auto observer = observer_.lock()) {
    // Called directly, as this already runs in a task of its own. It still comes before
    // OnTerminated, which the release below only posts.
    observer->OnHangup(call_id, dialog->peer, kReasonDialogExpired, "Dialog expired");
  }
  ReleaseDialog(call_id);
}

// Starts both clocks of an established dialog: the expiry deadline and the repeating keepalive,
// the first of which goes out after timer_m. Does nothing in any other state.
void DialogManager::StartKeepAlive(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  DialogPtr dialog = FindDialog(call_id, {State::kEstablished});
  if (!dialog)
    return;
  ResetTimerN(dialog);
  SdkThread::PostDelayedFunction(
      RTC_FROM_HERE_WITH_FUNCTION("StartKeepAlive"),
      [weak = weak_from_this(), call_id, which = std::weak_ptr<CallDialog>(dialog)] {
        auto self = weak.lock();
        // True ends the repetition, so a manager that is gone stops its own timer.
        return !self || self->KeepAliveStep(call_id, which);
      },
      TimerMs(&Config::timer_m));
}

// Sends one keepalive and returns false to go on, or true once the dialog has ended or its call id
// belongs to another dialog. Sending does not extend the deadline: only ResetTimerN does, so a
// silent peer still lets the call expire.
bool DialogManager::KeepAliveStep(const std::string& call_id, const std::weak_ptr<CallDialog>& which) {
  RTC_CHECK(sdk_thread::IsCurrent());
  DialogPtr dialog = FindDialog(call_id, {State::kEstablished});
  if (!dialog || dialog != which.lock())
    return true;
  SendLogged(BuildRequest(*dialog, kMethodKeepalive, TimerMs(&Config::timer_2), kReasonNone, {}),
             "Send keepalive_req");
  return false;
}

// Removes a dialog without sending anything; an id already released is ignored, so repeated calls
// are harmless.
void DialogManager::ReleaseDialog(const std::string& call_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = dialogs_.find(call_id);
  if (it == dialogs_.end())
    return;
  // Marked before the erase for those who still hold the shared pointer and would otherwise see
  // the last active state.
  it->second->state = State::kReleased;
  dialogs_.erase(it);
  if (dialogs_.empty())
    PostObserverTerminated("ReleaseDialog");
}

// Posts the notice instead of calling, so the observer does not run in the middle of a release.
// Callers test that dialogs_ is empty before coming here; the task itself checks only that manager
// and observer still exist.
void DialogManager::PostObserverTerminated(const char* location) {
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION(location), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    if (auto observer = self->observer_.lock())
      observer->OnTerminated();
  });
}

}  // namespace zuv::p2p
