// Request operations of the signalling client: group requests and leave go to
// the conference dialog, stream requests to the session's stream dialog, the
// rest are sent as client transactions with the client's own acknowledgement
// interpretation.
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/signal_ack.h"
#include "sdk/signal/signal_callbacks.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/stream_dialog.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {

bool SignalClient::CheckInConference(const char* no_dialog_text, const char* ended_text, int32_t no_dialog_code,
                                     const FailureCallback& fail, bool check_ended) {
  if (!conference_dialog_ || !transport_pool_) {
    if (no_dialog_code == 3012)
      VELA_LOG(ERROR) << no_dialog_text;
    else
      VELA_LOG(WARNING) << no_dialog_text;
    if (fail) fail(MakeError(no_dialog_code, "not in conference"));
    return false;
  }
  if (check_ended && (conference_dialog_->GetState() == kLeaving || conference_dialog_->GetState() == kEnded)) {
    VELA_LOG(WARNING) << ended_text;
    if (fail) fail(MakeError(3013, "conference is end"));
    return false;
  }
  return true;
}

std::shared_ptr<ClientTransaction> SignalClient::NewTransaction() {
  return transaction_manager_->CreateClientTransaction(
      message_id_counter_, transport_pool_, TransactionManager::GetClientTransactionOptions(config_), config_);
}

// ---- Group requests and leave -------------------------------------------------

#define VELA_GROUP_CHECK(word)                                                                             \
  if (!CheckInConference(word " failed, conference dialog or transport is not exist", "", 3012, fail, false)) \
  return -1

int SignalClient::JoinGroup(const std::string& group_id, const std::string& user_data,
                            int32_t auto_join_group_audio, int32_t auto_leave_channel_audio, MessageCallback ok,
                            FailureCallback fail) {
  return RunSync("JoinGroup", [&]() -> int {
    VELA_GROUP_CHECK("joingroup");
    return conference_dialog_->JoinGroup(group_id, user_data, auto_join_group_audio != 0,
                                         auto_leave_channel_audio != 0, ok, fail);
  });
}

int SignalClient::LeaveGroup(const std::string& group_id, int32_t reason_code, bool auto_join_channel_audio,
                             MessageCallback ok, FailureCallback fail) {
  return RunSync("LeaveGroup", [&]() -> int {
    VELA_GROUP_CHECK("leavegroup");
    return conference_dialog_->LeaveGroup(group_id, reason_code, auto_join_channel_audio, ok, fail);
  });
}

int SignalClient::DismissGroup(const std::string& group_id, int32_t reason_code, MessageCallback ok,
                               FailureCallback fail) {
  return RunSync("DismissGroup", [&]() -> int {
    VELA_GROUP_CHECK("dismissgroup");
    return conference_dialog_->DismissGroup(group_id, reason_code, ok, fail);
  });
}

int SignalClient::ObserveAllGroups(MessageCallback ok, FailureCallback fail) {
  return RunSync("ObserveAllGroups", [&]() -> int {
    VELA_GROUP_CHECK("ObserveAllGroups");
    return conference_dialog_->ObserveAllGroups(ok, fail);
  });
}

int SignalClient::UnObserveAllGroups(MessageCallback ok, FailureCallback fail) {
  return RunSync("UnObserveAllGroups", [&]() -> int {
    VELA_GROUP_CHECK("UnObserveAllGroups");
    return conference_dialog_->UnObserveAllGroups(ok, fail);
  });
}

int SignalClient::SetGroupProperties(const std::string& group_id,
                                     const std::map<std::string, std::string>& properties, MessageCallback ok,
                                     FailureCallback fail) {
  return RunSync("SetGroupProperties", [&]() -> int {
    VELA_GROUP_CHECK("SetGroupProperties");
    return conference_dialog_->SetGroupProperties(group_id, properties, ok, fail);
  });
}

int SignalClient::RemoveGroupProperties(const std::string& group_id, const std::vector<std::string>& keys,
                                        MessageCallback ok, FailureCallback fail) {
  return RunSync("RemoveGroupProperties", [&]() -> int {
    VELA_GROUP_CHECK("RemoveGroupProperties");
    return conference_dialog_->RemoveGroupProperties(group_id, keys, ok, fail);
  });
}

#undef VELA_GROUP_CHECK

int SignalClient::Leave(SuccessCallback ok, FailureCallback fail) {
  return RunSync("Leave", [&]() -> int {
    if (!CheckInConference("leave failed, conference dialog or transport is not exist",
                           "leave failed, conference is end", 3012, fail))
      return -1;
    return conference_dialog_->Leave(ok, fail);
  });
}

// ---- Stream sessions -------------------------------------------------------------

int SignalClient::CreateStreamDialog(const std::string& session_id) {
  if (!stream_dialogs_.count(session_id))
    stream_dialogs_[session_id] =
        StreamDialog::Create(session_id, transport_pool_, transaction_manager_, message_id_counter_, config_);
  return 0;
}

void SignalClient::RemoveStreamDialog(const std::string& session_id) {
  stream_dialogs_.erase(session_id);
}

namespace {

template <class Callback>
bool FindDialog(const std::map<std::string, std::shared_ptr<StreamDialog>>& dialogs, const std::string& id,
                const std::string& failure_text, const FailureCallback& fail, std::shared_ptr<StreamDialog>* out) {
  auto it = dialogs.find(id);
  if (it == dialogs.end() || !it->second) {
    if (fail) fail(MakeError(3003, failure_text + id));
    return false;
  }
  *out = it->second;
  return true;
}

}  // namespace

int SignalClient::SendStreamSettingMessage(const std::string& session_id, const std::string& key,
                                           const std::string& value, SuccessCallback ok, FailureCallback fail) {
  return RunSync("SendStreamSettingMessage", [&]() -> int {
    if (!CheckInConference("send stream setting message failed, conference dialog or transport is not exist",
                           "send stream setting message failed, conference is end", 5003, fail))
      return -1;
    std::shared_ptr<StreamDialog> dialog;
    if (!FindDialog<void>(stream_dialogs_, session_id,
                          "Received unknown message from server - SendStreamSettingMessage: ", fail, &dialog))
      return -1;
    return dialog->SendStreamSettingMessage(session_id, key, value, ok, fail);
  });
}

int SignalClient::SendStreamPropertiesMessage(const std::string& session_id, const std::string& properties,
                                              SuccessCallback ok, FailureCallback fail) {
  return RunSync("SendStreamPropertiesMessage", [&]() -> int {
    if (!CheckInConference("send stream setting message failed, conference dialog or transport is not exist",
                           "send stream setting message failed, conference is end", 5003, fail))
      return -1;
    std::shared_ptr<StreamDialog> dialog;
    if (!FindDialog<void>(stream_dialogs_, session_id,
                          "Received unknown message from server - SendStreamPropertiesMessage: ", fail, &dialog))
      return -1;
    return dialog->SendStreamPropertiesMessage(session_id, properties, ok, fail);
  });
}

int SignalClient::SendStreamControlMessage(const std::string& session_id, const std::string& track,
                                           const std::string& operation, SuccessCallback ok, FailureCallback fail,
                                           const ClientTransactionOptions& options) {
  return RunSync("SendStreamControlMessage", [&]() -> int {
    if (!CheckInConference("send stream control message failed, conference dialog or transport is not exist",
                           "send stream control message failed, conference is end", 5003, fail))
      return -1;
    std::shared_ptr<StreamDialog> dialog;
    if (!FindDialog<void>(stream_dialogs_, session_id,
                          "Received unknown message from server - SendStreamControlMessage", fail, &dialog))
      return -1;
    return dialog->SendStreamControlMessage(session_id, track, operation, ok, fail, options);
  });
}

int SignalClient::SendSubscriptionControlMessage(const std::string& session_id, const std::string& track,
                                                 const std::string& operation, SuccessCallback ok,
                                                 FailureCallback fail) {
  return RunSync("SendSubscriptionControlMessage", [&]() -> int {
    if (!CheckInConference("send subscription control message failed, conference dialog or transport is not exist",
                           "send subscription control message failed, conference is end", 5003, fail))
      return -1;
    std::shared_ptr<StreamDialog> dialog;
    if (!FindDialog<void>(stream_dialogs_, session_id,
                          "Received unknown message from server - SendSubscriptionControlMessage", fail, &dialog))
      return -1;
    return dialog->SendSubscriptionControlMessage(session_id, track, operation, ok, fail);
  });
}

int SignalClient::SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok,
                                                FailureCallback fail) {
  return RunSync("SendSubscriptionUpdateMessage", [&]() -> int {
    if (!CheckInConference("send subscription update message failed, conference dialog or transport is not exist",
                           "send subscription update message failed, conference is end", 5003, fail))
      return -1;
    const std::string id = conference::SioText(message, "id");
    std::shared_ptr<StreamDialog> dialog;
    if (!FindDialog<void>(stream_dialogs_, id,
                          "Received unknown message from server - SendSubscriptionUpdateMessage", fail, &dialog))
      return -1;
    return dialog->SendSubscriptionUpdateMessage(message, ok, fail);
  });
}

int SignalClient::DeallocateStreamSession(const std::string& name, const std::string& session_id,
                                          SuccessCallback ok, FailureCallback fail) {
  return RunSync("DeallocateStreamSession", [&]() -> int {
    std::weak_ptr<SignalClient> weak = weak_from_this();
    SuccessCallback ok_wrapper = [weak, ok, session_id]() {
      auto self = weak.lock();
      if (!self) return;
      if (ok) ok();
      self->stream_dialogs_.erase(session_id);
    };
    FailureCallback fail_wrapper = [weak, fail, session_id](ExceptionPtr e) {
      auto self = weak.lock();
      if (!self) return;
      if (fail) fail(std::move(e));
      self->stream_dialogs_.erase(session_id);
    };
    if (!CheckInConference("send stream event failed, conference dialog or transport is not exist",
                           "deallocate stream session failed, conference is end", 5003, fail_wrapper))
      return -1;
    std::shared_ptr<StreamDialog> dialog;
    if (!FindDialog<void>(stream_dialogs_, session_id,
                          "Received unknown message from server - DeallocateStreamSession: ", fail_wrapper, &dialog))
      return -1;
    return dialog->SendStreamEvent(name, session_id, ok_wrapper, fail_wrapper);
  });
}

int SignalClient::SendCandidate(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                                FailureCallback fail) {
  return RunSync("SendCandidate", [&]() -> int {
    if (!CheckInConference("send candidate failed, conference dialog or transport is not exist",
                           "send candidate failed, conference is end", 5003, fail))
      return -1;
    if (!conference::SioIs(message, "id", sio::message::flag_string)) {
      VELA_LOG(WARNING) << "send candidate failed, it's not found session id";
      if (fail) fail(MakeError(5004, "invalid param"));
      return -1;
    }
    const std::string id = conference::SioText(message, "id");
    auto it = stream_dialogs_.find(id);
    if (it == stream_dialogs_.end() || !it->second) {
      VELA_LOG(WARNING) << "send candidate failed, it's not found stream dialog, session id=" << id;
      if (fail) fail(MakeError(1001, "object not exist"));
      return -1;
    }
    return it->second->SendCandidate(name, message, ok, fail);
  });
}

int SignalClient::SendSdp(const std::string& name, sio::message::ptr message, SuccessCallback ok,
                          FailureCallback fail) {
  return RunSync("SendSdp", [&]() -> int {
    if (!CheckInConference("send sdp failed, conference dialog or transport is not exist",
                           "send sdp failed, conference is end", 5003, fail))
      return -1;
    if (!conference::SioIs(message, "id", sio::message::flag_string)) {
      VELA_LOG(WARNING) << "send sdp failed, it's not found session id";
      if (fail) fail(MakeError(5004, "invalid param"));
      return -1;
    }
    const std::string id = conference::SioText(message, "id");
    CreateStreamDialog(id);
    return stream_dialogs_[id]->SendSdp(name, message, ok, fail);
  });
}

// ---- Own transactions ------------------------------------------------------------

int SignalClient::AllocateStreamSession(const std::string& name, sio::message::ptr message, TextCallback ok,
                                        FailureCallback fail) {
  return RunSync("AllocateStreamSession", [&]() -> int {
    if (!CheckInConference("allocate stream session failed, conference dialog or transport is not exist",
                           "allocate stream session failed, conference is end", 5003, fail))
      return -1;
    auto transaction = NewTransaction();
    if (!transaction) return -1;
    std::weak_ptr<SignalClient> weak = weak_from_this();
    auto handler = [weak, ok, fail](const SignalMessage& ack) {
      if (!weak.lock()) return;
      VELA_LOG(INFO) << "Received ack from server(" << ack.event << "), " << JoinArgs(ack.args);
      AckResult r = InterpretClientAck(AckKind::kAllocation, ack, ack.tid, false);
      if (r.success) {
        if (ok) ok(r.session_id);
      } else if (fail) {
        fail(MakeError(r.code, r.text));
      }
    };
    std::vector<sio::message::ptr> args;
    if (message) args.push_back(message);
    SignalMessage request{"", name, WithTraceId(args)};
    return transaction->Send(request, BindAckPosted(thread_proxy_, rtc::Location("operator()", __FILE__), handler));
  });
}

namespace {

// One handler for the requests that take a message tree on success.
SignalAckCallback MessageAckHandler(std::weak_ptr<SignalClient> weak, AckKind kind, std::string tid, bool fix,
                                    MessageCallback ok, FailureCallback fail) {
  return [weak, kind, tid, fix, ok, fail](const SignalMessage& ack) {
    if (!weak.lock()) return;
    VELA_LOG(INFO) << "Received ack from server(" << ack.event << "), " << ", tid:" << tid;
    AckResult r = InterpretClientAck(kind, ack, tid, fix);
    if (r.success) {
      if (ok) ok(r.payload);
    } else if (fail) {
      fail(MakeError(r.code, r.text));
    }
  };
}

}  // namespace

int SignalClient::Send(const std::string& name, sio::message::ptr message, MessageCallback ok,
                       FailureCallback fail) {
  return Send_i(name, std::move(message), std::move(ok), std::move(fail), true);
}

int SignalClient::Send_i(const std::string& name, sio::message::ptr message, MessageCallback ok,
                         FailureCallback fail, bool post_ack) {
  return RunSync("Send_i", [&]() -> int {
    if (!CheckInConference("send message failed, conference dialog or transport is not exist",
                           "send message failed, conference is end", 5003, fail))
      return -1;
    auto transaction = NewTransaction();
    if (!transaction) return -1;
    const bool fix = Config()->GetSwitchValue("fix_signal_ack_parse_issue", false);
    auto handler = MessageAckHandler(weak_from_this(), AckKind::kSendI, transaction->TransactionId(), fix, ok, fail);
    rtc::Location from("ack", __FILE__);
    std::vector<sio::message::ptr> args;
    if (message) args.push_back(message);
    SignalMessage request{"", name, WithTraceId(args)};
    return transaction->Send(request, post_ack ? BindAckPosted(thread_proxy_, from, handler)
                                               : BindAckInline(thread_proxy_, from, handler));
  });
}

int SignalClient::SendCustomMessage(const std::string& message, const std::string& receiver, SuccessCallback ok,
                                    FailureCallback fail) {
  return RunSync("SendCustomMessage", [&]() -> int {
    if (!CheckInConference("send custom message failed, conference dialog or transport is not exist",
                           "send custom message failed, conference is end", 5003, fail))
      return -1;
    auto transaction = NewTransaction();
    if (!transaction) return -1;
    auto body = sio::object_message::create();
    body->get_map()["to"] = sio::string_message::create(receiver.empty() ? "all" : receiver);
    body->get_map()["message"] = sio::string_message::create(message);
    const bool fix = Config()->GetSwitchValue("fix_signal_ack_parse_issue", false);
    std::weak_ptr<SignalClient> weak = weak_from_this();
    auto handler = [weak, fix, ok, fail](const SignalMessage& ack) {
      if (!weak.lock()) return;
      VELA_LOG(INFO) << "Received ack from server(" << ack.event << "), tid:" << ack.tid;
      AckResult r = InterpretClientAck(AckKind::kCreateAck, ack, ack.tid, fix);
      if (r.success) {
        if (ok) ok();
      } else if (fail) {
        fail(MakeError(r.code, r.text));
      }
    };
    SignalMessage request{"", "text", WithTraceId({body})};
    return transaction->Send(request, BindAckPosted(thread_proxy_, rtc::Location("operator()", __FILE__), handler));
  });
}

int SignalClient::SendParticipantPropertiesMessage(const std::string& name, const std::string& properties,
                                                   SuccessCallback ok, FailureCallback fail) {
  return RunSync("SendParticipantPropertiesMessage", [&]() -> int {
    if (!CheckInConference("SendParticipantPropertiesMessage failed, conference dialog or transport is not exist",
                           "SendParticipantPropertiesMessage failed, conference is end", 5003, fail))
      return -1;
    auto transaction = NewTransaction();
    if (!transaction) return -1;
    auto body = sio::object_message::create();
    body->get_map()["pid"] = sio::string_message::create(token_id_);
    body->get_map()["properties"] = sio::string_message::create(properties);
    const bool fix = Config()->GetSwitchValue("fix_signal_ack_parse_issue", false);
    std::weak_ptr<SignalClient> weak = weak_from_this();
    auto handler = [weak, fix, ok, fail](const SignalMessage& ack) {
      if (!weak.lock()) return;
      AckResult r = InterpretClientAck(AckKind::kCreateAck, ack, ack.tid, fix);
      if (r.success) {
        if (ok) ok();
      } else if (fail) {
        fail(MakeError(r.code, r.text));
      }
    };
    SignalMessage request{"", name, WithTraceId({body})};
    return transaction->Send(request, BindAckPosted(thread_proxy_, rtc::Location("operator()", __FILE__), handler));
  });
}

static sio::message::ptr IdsBody(const std::vector<std::string>& ids) {
  auto body = sio::object_message::create();
  auto list = sio::array_message::create();
  for (const auto& id : ids) list->get_vector().push_back(sio::string_message::create(id));
  body->get_map()["ids"] = list;
  return body;
}

int SignalClient::GetParticipantsAndStreams(const std::vector<std::string>& ids, MessageCallback ok,
                                            FailureCallback fail) {
  return RunSync("GetParticipantsAndStreams", [&]() -> int {
    if (!CheckInConference(
            "send get participant and streams message failed, conference dialog or transport is not exist",
            "send stream control message failed, conference is end", 5003, fail))
      return -1;
    auto transaction = NewTransaction();
    if (!transaction) return -1;
    const bool fix = Config()->GetSwitchValue("fix_signal_ack_parse_issue", false);
    auto handler = MessageAckHandler(weak_from_this(), AckKind::kParticipantsAndStreams,
                                     transaction->TransactionId(), fix, ok, fail);
    SignalMessage request{"", "get-participants-and-streams", WithTraceId({IdsBody(ids)})};
    return transaction->Send(request, BindAckPosted(thread_proxy_, rtc::Location("operator()", __FILE__), handler));
  });
}

int SignalClient::QueryParticipantsNetworkState(const std::vector<std::string>& ids, MessageCallback ok,
                                                FailureCallback fail) {
  return RunSync("QueryParticipantsNetworkState", [&]() -> int {
    if (!CheckInConference("QueryParticipantsNetworkState failed, conference dialog or transport is not exist",
                           "QueryParticipantsNetworkState failed, conference is end", 5003, fail))
      return -1;
    auto transaction = NewTransaction();
    if (!transaction) return -1;
    auto handler = MessageAckHandler(weak_from_this(), AckKind::kNetworkState, transaction->TransactionId(), false,
                                     ok, fail);
    SignalMessage request{"", "query-participants-networkstate", WithTraceId({IdsBody(ids)})};
    return transaction->Send(request, BindAckPosted(thread_proxy_, rtc::Location("operator()", __FILE__), handler));
  });
}

}  // namespace zuv::signal
