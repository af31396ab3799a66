/*
 * Turns operations on streams and subscriptions into signalling requests and reports each
 * acknowledgement as a success or a failure. The public senders build the arguments and pass them
 * to Send() or SendQueued(); both end in SendTransaction(), which creates a new transaction for
 * each request. Acknowledgements are posted back to the dialog's runner, where OnEmitAck() sorts
 * them. Control requests for audio and video and subscription updates go through slots that allow
 * one request in flight and keep only the newest one waiting. The slots have no lock, and
 * AdvanceSlot() changes them on the runner.
 */
#include "sdk/signal/stream_dialog.h"

#include <stdio.h>
#include <stdlib.h>

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/signal_callbacks.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {
namespace {

sio::message::ptr S(const std::string& s) {
  return sio::string_message::create(s);
}

// The reason an ["error", reason] acknowledgement gives, if it gives one.
const std::string* AckReason(const SignalMessage& ack) {
  // The returned pointer refers to a string inside `ack` and is valid only as long as that message
  // is. A missing, null or non-string second element gives null.
  if (ack.args.size() < 2 || !ack.args[1] || ack.args[1]->get_flag() != sio::message::flag_string) return nullptr;
  return &ack.args[1]->get_string();
}

}  // namespace

// The dialog has to be owned by a shared_ptr: the send paths call weak_from_this(), and without an
// owner each acknowledgement would end in "conference unknown".
std::shared_ptr<StreamDialog> StreamDialog::Create(const std::string& id,
                                                   std::shared_ptr<SignalPoolPort> pool,
                                                   std::shared_ptr<TransactionManager> manager,
                                                   std::shared_ptr<int32_t> message_id_counter,
                                                   std::shared_ptr<vela::media::MvxConfig> config) {
  return std::shared_ptr<StreamDialog>(new StreamDialog(id, std::move(pool), std::move(manager),
                                                        std::move(message_id_counter), std::move(config)));
}

// The runner is taken from `manager` before that pointer is moved into transaction_manager_.
// Members are initialised in the order of their declaration, so thread_proxy_ has to stay declared
// ahead of transaction_manager_. The id counter is shared with the creator and not owned by this
// dialog alone.
StreamDialog::StreamDialog(const std::string& id, std::shared_ptr<SignalPoolPort> pool,
                           std::shared_ptr<TransactionManager> manager, std::shared_ptr<int32_t> counter,
                           std::shared_ptr<vela::media::MvxConfig> config)
    : thread_proxy_(manager->runtime()->CreateRunner("StreamDialog")),
      transport_pool_(std::move(pool)),
      id_(id),
      transaction_manager_(std::move(manager)),
      message_id_counter_(std::move(counter)),
      config_(std::move(config)) {
  VELA_LOG(INFO) << "StreamDialog::ctor, id=" << id_;
}

StreamDialog::~StreamDialog() {
  VELA_LOG(INFO) << "StreamDialog::~dtor, id=" << id_ << ", transport use count=" << transport_pool_.use_count();
  thread_proxy_->Clear();
}

// Combines the caller's plan with the configuration and sends through a transaction made for this
// one message. It returns -1 when no transaction could be created, otherwise the transaction's own
// result.
int StreamDialog::SendTransaction(const SignalMessage& message,
                                  SignalAckCallback on_ack,
                                  const ClientTransactionOptions& plan) {
  auto options = TransactionManager::GetClientTransactionOptions(plan, config_);
  auto transaction =
      transaction_manager_->CreateClientTransaction(message_id_counter_, transport_pool_, options, config_);
  if (!transaction) return -1;
  return transaction->Send(message, std::move(on_ack));
}

int StreamDialog::Send(const std::string& event, const std::vector<sio::message::ptr>& args, SuccessCallback ok,
                       FailureCallback fail, const ClientTransactionOptions& options, const char* location) {
  // Both callbacks are bound to the runner through a weak reference, so a pending request does not
  // keep the runner alive. `location` names the public sender.
  WeakRunner runner = thread_proxy_;
  auto bound_ok = BindSuccess(runner, rtc::Location(location, __FILE__), std::move(ok));
  auto bound_fail = BindFailure(runner, rtc::Location(location, __FILE__), std::move(fail));
  std::weak_ptr<StreamDialog> weak = weak_from_this();
  // Holds the dialog weakly for the same reason. If the dialog is gone when the acknowledgement
  // arrives, the caller still gets an answer, as error 3001.
  auto handler = [weak, bound_ok, bound_fail](const SignalMessage& ack) {
    auto self = weak.lock();
    if (!self) {
      bound_fail(MakeError(3001, "conference unknown"));
      return;
    }
    self->OnEmitAck(ack, bound_ok, bound_fail);
  };
  // The tid is left empty at this point; the id counter is handed to the transaction, not used
  // here.
  SignalMessage message{"", event, WithTraceId(args)};
  return SendTransaction(message, BindAckPosted(runner, RTC_FROM_HERE, handler), options);
}

// Like the handler in Send(), but it also moves the slot on. `slot` is a raw pointer to a member
// of the dialog, so it may be used only after the weak pointer was locked.
SignalAckCallback StreamDialog::CreateAckHandler(SuccessCallback ok, FailureCallback fail, SendSlot* slot) {
  std::weak_ptr<StreamDialog> weak = weak_from_this();
  auto handler = [weak, ok, fail, slot](const SignalMessage& ack) {
    auto self = weak.lock();
    if (!self) {
      fail(MakeError(3001, "conference unknown"));
      return;
    }
    // The outcome is reported before the slot advances, whether it was a success or a failure, so
    // a refused request does not block the ones behind it.
    self->OnEmitAck(ack, ok, fail);
    if (slot) self->AdvanceSlot(slot);
  };
  return BindAckPosted(thread_proxy_, rtc::Location("CreateAckHandler", __FILE__), handler);
}

// Sends at once if there is no slot or the slot is free, otherwise parks the request. With A, B
// and C sent in quick succession on one slot, A goes out, B waits, C takes B's place, B fails with
// 5009, and A's acknowledgement sends C. A parked request returns 0, which means accepted and not
// sent.
int StreamDialog::SendQueued(SendSlot* slot, const std::string& event, const std::vector<sio::message::ptr>& args,
                             SuccessCallback ok, FailureCallback fail, const ClientTransactionOptions& options,
                             const char* location) {
  WeakRunner runner = thread_proxy_;
  auto bound_ok = BindSuccess(runner, rtc::Location(location, __FILE__), std::move(ok));
  auto bound_fail = BindFailure(runner, rtc::Location(location, __FILE__), std::move(fail));
  auto queued = std::make_shared<QueuedMessage>();
  queued->message = SignalMessage{"", event, WithTraceId(args)};
  queued->on_ack = CreateAckHandler(bound_ok, bound_fail, slot);
  // Kept beside the acknowledgement handler so that a replaced request can be failed directly,
  // without going through OnEmitAck() and advancing the slot.
  queued->on_failure = bound_fail;
  if (!slot) return SendTransaction(queued->message, queued->on_ack, options);
  if (!slot->in_flight) {
    // Marks the slot as busy before sending; AdvanceSlot() clears or replaces it when the
    // acknowledgement arrives.
    slot->in_flight = queued;
    return SendTransaction(queued->message, queued->on_ack, options);
  }
  if (slot->waiting) {
    // The replaced request ends with a failure instead of never answering.
    auto replaced = std::move(slot->waiting);
    if (replaced->on_failure) replaced->on_failure(MakeError(5009, "operation is canceled."));
  }
  slot->waiting = queued;
  return 0;
}

// Runs after an acknowledgement on the slot. With nothing waiting the slot becomes free, otherwise
// the waiting request takes over directly, so the slot does not look free in between.
void StreamDialog::AdvanceSlot(SendSlot* slot) {
  if (!slot->waiting) {
    slot->in_flight.reset();
    return;
  }
  slot->in_flight = std::move(slot->waiting);
  slot->waiting.reset();
  SendTransaction(slot->in_flight->message, slot->in_flight->on_ack, ClientTransactionOptions{});
}

// The order of the checks decides the error code. A malformed acknowledgement gives 3003 even if
// it is local, then success is tested, then a local failure gives 3006, and what remains is a
// refusal by the server, again 3003.
void StreamDialog::OnEmitAck(const SignalMessage& ack, const SuccessCallback& ok, const FailureCallback& fail) {
  // The type has to be checked before get_string() below, because the arguments come from the peer
  // and may be empty, null or of another kind.
  if (ack.args.empty() || !ack.args[0] || ack.args[0]->get_flag() != sio::message::flag_string) {
    VELA_LOG(WARNING) << "The first element of emit ack is not a string.";
    fail(MakeError(3003, "Received unknown message from server - StreamDialog::OnEmitAck: " + ack.tid));
    return;
  }
  const std::string& status = ack.args[0]->get_string();
  if (IsSuccessStatus(status)) {
    ok();
    return;
  }
  if (ack.local) {
    // No server refused it: the request never got through.
    const std::string* reason = AckReason(ack);
    VELA_LOG(WARNING) << "Send message to MCU failed, event=" << ack.event << ", reason=" << (reason ? *reason : "");
    fail(MakeError(3006, "Failed to delivery message."));
    return;
  }
  VELA_LOG(WARNING) << "Send message to MCU received negative ack.";
  // The server's reason goes only to the log; the caller gets a fixed text.
  if (const std::string* reason = AckReason(ack))
    VELA_LOG(WARNING) << "Detail negative ack message: " << *reason;
  fail(MakeError(3003, "Negative acknowledgment from server."));
}

// A null `message` sends the event with an empty argument list instead of a null element.
int StreamDialog::SendCandidate(const std::string& event, sio::message::ptr message, SuccessCallback ok,
                                FailureCallback fail) {
  std::vector<sio::message::ptr> args;
  if (message) args.push_back(message);
  return Send(event, args, std::move(ok), std::move(fail), {}, "SendCandidate");
}

int StreamDialog::SendSdp(const std::string& event, sio::message::ptr message, SuccessCallback ok,
                          FailureCallback fail) {
  std::vector<sio::message::ptr> args;
  if (message) args.push_back(message);
  return Send(event, args, std::move(ok), std::move(fail), {}, "SendSdp");
}

int StreamDialog::SendStreamEvent(const std::string& event, const std::string& session_id, SuccessCallback ok,
                                  FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["id"] = S(session_id);
  return Send(event, {o}, std::move(ok), std::move(fail), {}, "SendStreamEvent");
}

// Sets one property as a nested object, for example {"id":"s1","properties":{"name":"x"}}.
int StreamDialog::SendStreamSettingMessage(const std::string& stream_id, const std::string& key,
                                           const std::string& value, SuccessCallback ok, FailureCallback fail) {
  auto o = sio::object_message::create();
  auto props = sio::object_message::create();
  props->get_map()[key] = S(value);
  o->get_map()["id"] = S(stream_id);
  o->get_map()["properties"] = props;
  return Send("set-stream-properties", {o}, std::move(ok), std::move(fail), {}, "SendStreamSettingMessage");
}

// Uses the same event as SendStreamSettingMessage(), but "properties" is one string here, passed
// on exactly as given.
int StreamDialog::SendStreamPropertiesMessage(const std::string& stream_id, const std::string& properties,
                                              SuccessCallback ok, FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["id"] = S(stream_id);
  o->get_map()["properties"] = S(properties);
  return Send("set-stream-properties", {o}, std::move(ok), std::move(fail), {}, "SendStreamPropertiesMessage");
}

// `track` changes its meaning with `operation`: a track name, a number, or an id with two
// bitrates. An operation that is not listed goes out with "id" and "operation" but without "data".
int StreamDialog::SendStreamControlMessage(const std::string& stream_id, const std::string& track,
                                           const std::string& operation, SuccessCallback ok, FailureCallback fail,
                                           const ClientTransactionOptions& options) {
  auto o = sio::object_message::create();
  o->get_map()["id"] = S(stream_id);
  o->get_map()["operation"] = S(operation);
  if (operation == "pause" || operation == "play" || operation == "mix" || operation == "unmix") {
    o->get_map()["data"] = S(track);
  } else if (operation == "updateResolution") {
    // Reads leading decimal digits: "720" and "720p" both give 720, and text without a number
    // gives 0.
    o->get_map()["data"] = sio::int_message::create(static_cast<int32_t>(strtol(track.c_str(), nullptr, 10)));
  } else if (operation == "resolution-bitrate-update") {
    char word[256] = {0};
    int min_bitrate = 0, max_bitrate = 0;
    // "v1 300 1500" gives the track id v1 with the bitrates 300 and 1500, while "v1 300" matches
    // only two fields and is refused. The width 255 leaves room for the terminating zero in the
    // 256-byte buffer.
    if (sscanf(track.c_str(), "%255s%d%d", word, &min_bitrate, &max_bitrate) != 3) {
      VELA_LOG(WARNING) << "resolution-bitrate-update needs a track id and two bitrates";
      // Called directly and before anything was sent, so it runs inside this call and not through
      // the runner. Unlike the bound callbacks it is the caller's own, hence the test for null.
      if (fail) fail(MakeError(5004, "invalid param"));
      return -1;
    }
    auto data = sio::object_message::create();
    data->get_map()["trackId"] = S(word);
    data->get_map()["minBitrate"] = sio::int_message::create(min_bitrate);
    data->get_map()["maxBitrate"] = sio::int_message::create(max_bitrate);
    o->get_map()["data"] = data;
  }
  // Only the exact names "audio" and "video" are queued. Anything else, such as the "720" of a
  // resolution update, has no slot and is sent at once.
  SendSlot* slot = track == "audio" ? &stream_control_audio_slot_
                   : track == "video" ? &stream_control_video_slot_
                                      : nullptr;
  return SendQueued(slot, "stream-control", {o}, std::move(ok), std::move(fail), options,
                    "SendStreamControlMessage");
}

int StreamDialog::SendSubscriptionControlMessage(const std::string& subscription_id, const std::string& track,
                                                 const std::string& operation, SuccessCallback ok,
                                                 FailureCallback fail) {
  auto o = sio::object_message::create();
  o->get_map()["id"] = S(subscription_id);
  o->get_map()["operation"] = S(operation);
  if (operation == "pause" || operation == "play") o->get_map()["data"] = S(track);
  // These slots are separate from those for stream control, so pausing a subscription does not
  // wait for a stream request on the same kind of track.
  SendSlot* slot = track == "audio" ? &subscription_control_audio_slot_
                   : track == "video" ? &subscription_control_video_slot_
                                      : nullptr;
  return SendQueued(slot, "subscription-control", {o}, std::move(ok), std::move(fail), {},
                    "SendSubscriptionControlMessage");
}

int StreamDialog::SendSubscriptionUpdateMessage(sio::message::ptr message, SuccessCallback ok,
                                                FailureCallback fail) {
  std::vector<sio::message::ptr> args;
  if (message) args.push_back(message);
  // The event is the same as for subscription control but the slot is its own, so an update
  // neither waits for a pause or play nor replaces one. A newer update does replace one that is
  // still waiting.
  return SendQueued(&subscription_update_slot_, "subscription-control", args, std::move(ok), std::move(fail), {},
                    "SendSubscriptionUpdateMessage");
}

}  // namespace zuv::signal
