// What DialogManager does with every message the transaction layer passes
// up: which requests it answers and how, which dialog each one changes,
// which devices it cancels after an answer and what the observer is told.

#include <algorithm>
#include <string>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/signaling/dialog_manager.h"

namespace zuv::p2p {
namespace {

namespace sdk_thread = zuv::base::sdk_thread;
using Config = zuv::base::P2pSignalingConfig;

// Compares whole device ids, so an empty list excludes nobody. A route that cannot be read counts
// as no exclusion: with "{not json" the device is treated as cancelled like the others, while
// {"exclude_device_ids":["bob-a"]} leaves bob-a out.
bool Excludes(const std::string& route, const std::string& did) {
  const SignalingRoute parsed = SignalingRouteFromJson(route);
  return std::find(parsed.exclude_device_ids.begin(), parsed.exclude_device_ids.end(), did) !=
         parsed.exclude_device_ids.end();
}

}  // namespace

// The peer is a user at a domain, not one device: the did is not compared, so another device of
// the same user passes. With peer alice at example.org, alice at elsewhere.org fails.
bool DialogManager::FromPeer(const CallDialog& dialog, const SignalingMessage& request) {
  return request.from.uid == dialog.peer.uid && request.from.domain == dialog.peer.domain;
}

// Counts incoming calls that still wait for an answer. It relies on the declaration order of
// State: a new state placed before kEstablished would count against the limit too. Outgoing calls
// are left out.
size_t DialogManager::PendingIncomingCalls() const {
  return std::count_if(dialogs_.begin(), dialogs_.end(), [](const auto& entry) {
    return entry.second->role == Role::kCallee && entry.second->state < State::kEstablished;
  });
}

// Shared refusal for requests that find no dialog or come from someone other than its peer. Both
// cases get the same 481, and no dialog is touched.
void DialogManager::AnswerNoSuchCall(const SignalingMessage& request) {
  SendLogged(BuildResponse(request, 481, "Call/Transaction Does Not Exist", kReasonNoSuchCall,
                           TimerMs(&Config::timer_2)));
}

// Picks the handler by type first and then by method, since INVITE and MESSAGE occur as request
// and as response. Responses to other methods, such as bye or update, fall through without effect,
// and so does a request with an unlisted method: it gets no answer from here.
void DialogManager::HandleMessage(const SignalingMessagePtr& message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const std::string& type = message->type;
  const std::string& method = message->method;
  if (type == SIGNALING_TYPE_REQUEST) {
    if (method == kMethodInvite)
      return OnInviteRequest(message);
    if (method == kMethodCancel)
      return OnCancelRequest(message);
    if (method == kMethodAck)
      return OnAckRequest(message);
    if (method == kMethodUpdate)
      return OnUpdateRequest(message);
    if (method == kMethodKeepalive)
      return OnKeepaliveRequest(message);
    if (method == kMethodMessage)
      return OnMessageRequest(message);
    if (method == kMethodBye)
      return OnByeRequest(message);
  } else if (type == SIGNALING_TYPE_RESPONSE) {
    if (method == kMethodInvite)
      return OnInviteResponse(message);
    if (method == kMethodMessage)
      return OnMessageResponse(message);
  }
  // Anything else is not this layer's.
}

void DialogManager::OnInviteRequest(const SignalingMessagePtr& invite_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(invite_req);
  const std::string& call_id = invite_req->call_id;
  // Checked before anything is answered or counted: an INVITE whose call id already has a dialog,
  // in either role, must not replace it, ring twice or be turned away as busy.
  if (dialogs_.count(call_id))
    return;
  if (invite_req->from.uid.empty() || invite_req->from.domain.empty()) {
    // Nobody to answer, and no peer to take later requests from.
    VELA_LOG_T(WARNING) << "Receiving invite without caller uid or domain, call_id:" << call_id;
    return;
  }
  // The new call is not in the map yet, so the comparison is >=: with the limit already reached,
  // this INVITE gets 486 and leaves no dialog behind.
  if (PendingIncomingCalls() >= kMaxPendingIncomingCalls) {
    VELA_LOG_T(ERROR) << "Too many incoming calls not yet established (" << kMaxPendingIncomingCalls
                      << "), busy call_id:" << call_id;
    SendLogged(BuildResponse(*invite_req, 486, "Busy Here", kReasonNone, TimerMs(&Config::hangup_msg_ttl)));
    return;
  }
  auto dialog = std::make_shared<CallDialog>();
  dialog->role = Role::kCallee;
  dialog->call_id = call_id;
  dialog->peer = invite_req->from;
  dialog->call_type = invite_req->call_type;
  dialog->biz_type = invite_req->biz_type;
  // A call between two devices of one user: this side's requests take
  // sequence numbers of their own range.
  dialog->local_cseq = invite_req->from.uid == invite_req->to.uid ? 1000 : 1;
  // Stored before the 180 and before the observer hears of the call, so an application that
  // answers or hangs up from inside OnIncomingCall finds the dialog.
  dialogs_[call_id] = dialog;

  SendLogged(BuildResponse(*invite_req, 180, "Ringing", kReasonSuccess, TimerMs(&Config::timer_2),
                           {{kHeaderAttachment, ring_attachment_}}),
             "Send invite_rsp_180");
  dialog->state = State::kRinging;
  // Kept for later: if the call is cancelled while ringing, OnCancelRequest builds the 487 from
  // this request.
  dialog->invite_req = invite_req;

  const auto& headers = invite_req->headers;
  if (auto observer = observer_.lock()) {
    observer->OnIncomingCall(call_id, invite_req->from, invite_req->call_type, invite_req->biz_type,
                             GetSignalingHeader(headers, kHeaderSdp),
                             GetSignalingHeader(headers, kHeaderAttachment));
  }
  // Reported after OnIncomingCall, so the application knows the call id by then. A missing or
  // unreadable status drops only this report; the call goes on ringing.
  const std::string status = GetSignalingHeader(headers, kHeaderStatus);
  bool audio_muted = false;
  bool video_muted = false;
  if (!status.empty() && ParseSessionStatus(*dialog, status, &audio_muted, &video_muted)) {
    if (auto observer = observer_.lock()) {
      observer->OnRemoteStatusChanged(call_id, audio_muted, video_muted);
    }
  }
}

void DialogManager::OnInviteResponse(const SignalingMessagePtr& invite_rsp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(invite_rsp);
  const int32_t status = invite_rsp->status_code;
  const bool failed = status >= 400 && status <= 699;
  if (failed) {
    // The ack goes out before the dialog is looked up because failures also come in for calls that
    // are already settled: after one device's 200, the cancelled devices still send 487, which
    // finds no calling or ringing dialog but has to be acknowledged.
    SendLogged(BuildAck(invite_rsp, TimerMs(&Config::timer_2)),
               "Send invite_rsp_" + std::to_string(status) + "_ack");
  }
  const std::string& call_id = invite_rsp->call_id;
  // Once a final answer has moved the dialog on, later ones stop here. When two devices send 200,
  // the first wins and the second is not reported.
  DialogPtr dialog = FindDialog(call_id, Role::kCaller, {State::kCalling, State::kRinging});
  if (!dialog)
    return;
  const auto& headers = invite_rsp->headers;
  auto observer = observer_.lock();

  if (status == 100 || (status >= 180 && status <= 199)) {
    // The callee repeats its provisional answer for every retransmitted
    // INVITE: each device's answer is told once.
    if (!dialog->provisional_seen.insert(invite_rsp->to.did + "#" + std::to_string(status)).second) {
      return;
    }
    if (status == 100) {
      if (observer) {
        observer->OnCalleeTry(call_id, invite_rsp->to, GetSignalingHeader(headers, kHeaderAttachment));
      }
      return;
    }
    dialog->state = State::kRinging;
    if (observer) {
      observer->OnCalleeRing(call_id, invite_rsp->to, GetSignalingHeader(headers, kHeaderAttachment));
    }
    return;
  }
  if (status == 200) {
    // Has to come before the peer is replaced below: without a device list the cancel goes to the
    // user who was called, not to the one device that answered.
    CancelOtherDevices(*dialog, *invite_rsp);
    dialog->state = State::kEstablished;
    dialog->peer = invite_rsp->to;
    dialog->invite_rsp = invite_rsp;
    if (observer)
      observer->OnCalleeAccept(call_id, invite_rsp->to, GetSignalingHeader(headers, kHeaderSdp));
    const std::string session_status = GetSignalingHeader(headers, kHeaderStatus);
    bool audio_muted = false;
    bool video_muted = false;
    if (!session_status.empty() && ParseSessionStatus(*dialog, session_status, &audio_muted, &video_muted) &&
        observer) {
      observer->OnRemoteStatusChanged(call_id, audio_muted, video_muted);
    }
    StartKeepAlive(call_id);
    return;
  }
  // One device's failure ends the call for the whole user, so the other devices are cancelled just
  // as after a 200.
  if (failed) {
    CancelOtherDevices(*dialog, *invite_rsp);
    dialog->state = State::kTerminating;
    dialog->peer = invite_rsp->to;
    dialog->invite_rsp = invite_rsp;
    if (observer) {
      observer->OnHangup(call_id, invite_rsp->to, invite_rsp->reason_code,
                         GetSignalingHeader(headers, kHeaderExtra));
    }
    ReleaseDialog(call_id);
  }
  // 101-179 and 201-399 change nothing.
}

// Without configured devices, one cancel goes to the user, and its route names the answering
// device as excluded. With devices, each of the others gets its own: for bob-a, bob-b and bob-c
// with bob-b answering, two cancels go to bob-a and bob-c, both still carrying the exclusion of
// bob-b.
void DialogManager::CancelOtherDevices(CallDialog& dialog, const SignalingMessage& final_rsp) {
  const std::string& answered = final_rsp.to.did;
  const int32_t ttl = TimerMs(&Config::timer_2);
  if (dialog.callee_devices.empty()) {
    SendLogged(BuildRequest(dialog, kMethodCancel, ttl, kReasonCancelOthers, {}, {answered}),
               "Send cancel_others_req");
    return;
  }
  for (const Party& device : dialog.callee_devices) {
    if (device.did == answered)
      continue;
    SendLogged(BuildRequest(dialog, kMethodCancel, ttl, kReasonCancelOthers, {}, {answered}, &device),
               "Send cancel_others_req to " + device.did);
  }
}

void DialogManager::OnAckRequest(const SignalingMessagePtr& ack_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(ack_req);
  // The ack that follows a failure answer is ignored here, since it finds no established callee
  // dialog.
  DialogPtr dialog = FindDialog(ack_req->call_id, Role::kCallee, {State::kEstablished});
  if (!dialog)
    return;
  if (!FromPeer(*dialog, *ack_req)) {
    // An ack is never answered: one from another party is only dropped.
    VELA_LOG_T(WARNING) << "Receiving ack from a party that is not the peer, call_id:" << ack_req->call_id;
    return;
  }
  if (auto observer = observer_.lock())
    observer->OnCallerConfirmed(ack_req->call_id, ack_req->from);
}

void DialogManager::OnByeRequest(const SignalingMessagePtr& bye_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(bye_req);
  const std::string& call_id = bye_req->call_id;
  // Either role may be hung up on, and before the answer too. A dialog already in kTerminating
  // does not match and gets the 481.
  DialogPtr dialog = FindDialog(call_id, {State::kCalling, State::kRinging, State::kEstablished});
  if (!dialog || !FromPeer(*dialog, *bye_req)) {
    AnswerNoSuchCall(*bye_req);
    return;
  }
  SendLogged(BuildResponse(*bye_req, 200, "OK", kReasonSuccess, TimerMs(&Config::timer_2)));
  dialog->state = State::kTerminating;
  if (auto observer = observer_.lock()) {
    observer->OnHangup(call_id, bye_req->from, bye_req->reason_code,
                       GetSignalingHeader(bye_req->headers, kHeaderExtra));
  }
  ReleaseDialog(call_id);
}

void DialogManager::OnCancelRequest(const SignalingMessagePtr& cancel_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(cancel_req);
  if (cancel_req->reason_code == kReasonServerCancel && config().GetSwitchValue("p2p_server_cancel", false)) {
    OnServerCancel(cancel_req);
    return;
  }
  const std::string& call_id = cancel_req->call_id;
  // A cancel on a server's behalf need not come from the peer.
  DialogPtr any = FindDialog(call_id);
  // Only an existing dialog can refuse the sender. A cancel for an unknown call passes this check
  // and is answered 200.
  if (any && cancel_req->reason_code != kReasonServerCancel && !FromPeer(*any, *cancel_req)) {
    AnswerNoSuchCall(*cancel_req);
    return;
  }
  SendLogged(BuildResponse(*cancel_req, 200, "OK", kReasonSuccess, TimerMs(&Config::timer_2)));
  // The callee role is required: a cancel that names an outgoing call has been answered 200 by now
  // but does not end it.
  DialogPtr dialog =
      FindDialog(call_id, Role::kCallee, {State::kCalling, State::kRinging, State::kEstablished});
  if (!dialog)
    return;
  // The device that answered is excluded from the cancel of the others.
  if (Excludes(cancel_req->route, local_.did))
    return;
  if (dialog->state == State::kEstablished) {
    // After kReasonCancelOthers no bye may go out: it would reach the caller under the same call
    // id, pass FromPeer, which ignores the device, and end the call with the device that answered
    // first.
    if (cancel_req->reason_code != kReasonCancelOthers) {
      SendLogged(BuildRequest(*dialog, kMethodBye, TimerMs(&Config::hangup_msg_ttl), kReasonNone, {}),
                 "Send bye_req");
    }
  } else {
    // Holds because OnInviteRequest stores the request in the same run that creates the callee
    // dialog.
    RTC_CHECK(dialog->invite_req);
    // This answers the INVITE; the cancel had its own 200 above. The cancel's reason travels
    // along, so the caller is told the same reason.
    SendLogged(BuildResponse(*dialog->invite_req, 487, "Request Terminated", cancel_req->reason_code,
                             TimerMs(&Config::timer_2)));
  }
  dialog->state = State::kTerminating;
  if (auto observer = observer_.lock()) {
    observer->OnHangup(call_id, cancel_req->from, cancel_req->reason_code,
                       GetSignalingHeader(cancel_req->headers, kHeaderExtra));
  }
  ReleaseDialog(call_id);
}

// Ends the local call without sending anything: no 200 for the cancel, no 487 for the INVITE and
// no bye. The sender is not compared with the peer, and the observer gets the sender as the party
// that hung up.
void DialogManager::OnServerCancel(const SignalingMessagePtr& cancel_req) {
  const std::string& call_id = cancel_req->call_id;
  VELA_LOG_T(INFO) << "Receiving server cancel request, call_id:" << call_id << ", cseq:" << cancel_req->cseq
                   << ", route:" << cancel_req->route << ", did:" << local_.did;
  if (Excludes(cancel_req->route, local_.did))
    return;
  DialogPtr dialog =
      FindDialog(call_id, Role::kCallee, {State::kCalling, State::kRinging, State::kEstablished});
  if (!dialog)
    return;
  dialog->state = State::kTerminating;
  if (auto observer = observer_.lock()) {
    observer->OnHangup(call_id, cancel_req->from, cancel_req->reason_code,
                       GetSignalingHeader(cancel_req->headers, kHeaderExtra));
  }
  ReleaseDialog(call_id);
}

void DialogManager::OnUpdateRequest(const SignalingMessagePtr& update_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(update_req);
  const std::string& call_id = update_req->call_id;
  DialogPtr dialog = FindDialog(call_id, {State::kRinging, State::kEstablished});
  if (!dialog || !FromPeer(*dialog, *update_req)) {
    AnswerNoSuchCall(*update_req);
    return;
  }
  // Answered before the action and payload are read: an unknown action or a broken status still
  // gets 200 and is merely not reported.
  SendLogged(BuildResponse(*update_req, 200, "OK", kReasonSuccess, TimerMs(&Config::timer_2)));
  const std::string action = GetSignalingHeader(update_req->headers, kHeaderUpdateAction);
  const std::string payload = GetSignalingHeader(update_req->headers, kHeaderUpdatePayload);
  auto observer = observer_.lock();
  if (action == "add_candidate" || action == "remove_candidate") {
    if (observer) {
      observer->OnSessionUpdate(call_id, update_req->from, action == "add_candidate" ? 0 : 1, payload);
    }
  } else if (action == "status") {
    bool audio_muted = false;
    bool video_muted = false;
    if (!payload.empty() && ParseSessionStatus(*dialog, payload, &audio_muted, &video_muted) && observer) {
      observer->OnRemoteStatusChanged(call_id, audio_muted, video_muted);
    }
  }
}

void DialogManager::OnKeepaliveRequest(const SignalingMessagePtr& keepalive_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(keepalive_req);
  DialogPtr dialog = FindDialog(keepalive_req->call_id, {State::kEstablished});
  if (!dialog || !FromPeer(*dialog, *keepalive_req)) {
    AnswerNoSuchCall(*keepalive_req);
    return;
  }
  SendLogged(BuildResponse(*keepalive_req, 200, "OK", kReasonSuccess, TimerMs(&Config::timer_2)));
  // Reached only after the peer check, so a stranger's keepalive does not prolong the call.
  ResetTimerN(dialog);
}

void DialogManager::OnMessageRequest(const SignalingMessagePtr& message_req) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(message_req);
  // No dialog is needed; but a call's own dialog takes messages only from
  // its peer.
  DialogPtr dialog = FindDialog(message_req->call_id);
  if (dialog && !FromPeer(*dialog, *message_req)) {
    AnswerNoSuchCall(*message_req);
    return;
  }
  if (auto observer = observer_.lock()) {
    // No answer is sent here. The application gets the transaction key as message id, for example
    // "c1@alice-1#5" from call id, sender device and sequence number, and answers under that id.
    observer->OnReceiveCustomMessage(message_req->call_id, MakeTransactionKey(*message_req),
                                     GetSignalingHeader(message_req->headers, kHeaderContentType),
                                     GetSignalingHeader(message_req->headers, kHeaderContent));
  }
}

void DialogManager::OnMessageResponse(const SignalingMessagePtr& message_rsp) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RTC_CHECK(message_rsp);
  if (auto observer = observer_.lock()) {
    // A response repeats the request's sender and sequence number, so the key computed here equals
    // the id under which the message was sent. No dialog is consulted, so the answer is reported
    // even after the call has ended.
    observer->OnReceiveCustomMessageResponse(MakeTransactionKey(*message_rsp),
                                             GetSignalingHeader(message_rsp->headers, kHeaderContentType),
                                             GetSignalingHeader(message_rsp->headers, kHeaderContent));
  }
}

}  // namespace zuv::p2p
