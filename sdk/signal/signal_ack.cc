/*
 * Turns the raw arguments of an acknowledgement into one AckResult. InterpretClientAck first
 * requires a string status, then handles a server error with detail, then rejects unexpected
 * statuses, and finally checks the payload as the request kind demands. The order matters, since
 * later steps rely on the status already being a string. The helpers build the failures and keep
 * no state.
 */
#include "sdk/signal/signal_ack.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::signal {
namespace {

const char* HandlerName(AckKind kind) {
  switch (kind) {
    case AckKind::kCreateAck:
      return "CreateAckHandler";
    case AckKind::kAllocation:
      return "AllocateStreamSession";
    case AckKind::kSendI:
      return "Send_i";
    case AckKind::kParticipantsAndStreams:
      return "GetParticipantsAndStreams";
    case AckKind::kNetworkState:
      return "QueryParticipantsNetworkState";
  }
  return "";
}

AckResult Failure(int32_t code, std::string text) {
  AckResult r;
  r.code = code;
  r.text = std::move(text);
  return r;
}

// The handler name and tid go into the text so that a failure can be traced to its request; the
// network state query gets a fixed text without them.
AckResult Unknown(AckKind kind, const std::string& tid) {
  if (kind == AckKind::kNetworkState) return Failure(3003, "Received unknown message from server.");
  return Failure(3003, std::string("Received unknown message from server - ") + HandlerName(kind) + ": " + tid);
}

}  // namespace

AckResult InterpretClientAck(AckKind kind, const SignalMessage& ack, const std::string& tid, bool fix_ack_parse) {
  const bool publish_text = kind == AckKind::kCreateAck || kind == AckKind::kAllocation;
  if (ack.args.empty() || !ack.args[0] || ack.args[0]->get_flag() != sio::message::flag_string) {
    VELA_LOG(WARNING) << (publish_text ? "The first element of publish ack is not a string."
                                       : "The first element of ack is not a string.");
    return Unknown(kind, tid);
  }
  const std::string& status = ack.args[0]->get_string();
  const sio::message::ptr second = ack.args.size() > 1 ? ack.args[1] : nullptr;
  // The two participant queries report server errors as 3014, the other kinds as 3004.
  const int32_t error_code =
      (kind == AckKind::kParticipantsAndStreams || kind == AckKind::kNetworkState) ? 3014 : 3004;

  // A string detail is passed on for every kind. An object detail is serialised for allocations,
  // and for the other kinds except kNetworkState only with fix_ack_parse. An error not matched
  // here falls through to 3003: a generic send with an object detail and the switch off, for
  // example.
  if (status == "error" && second) {
    if (second->get_flag() == sio::message::flag_string) return Failure(error_code, second->get_string());
    if (second->get_flag() == sio::message::flag_object &&
        (kind == AckKind::kAllocation ||
         (fix_ack_parse && kind != AckKind::kNetworkState)))
      return Failure(error_code, zuv::conference::SioMessageToWireString(second));
  }
  if (!IsSuccessStatus(status)) return Failure(3003, "Ack for initializing message is not expected.");

  AckResult ok;
  ok.success = true;
  switch (kind) {
    case AckKind::kCreateAck:
      return ok;
    case AckKind::kSendI:
      // A missing payload becomes a null message, so the success handler gets a message object
      // rather than an empty pointer.
      ok.payload = second ? second : sio::null_message::create();
      return ok;
    case AckKind::kParticipantsAndStreams:
    case AckKind::kNetworkState:
      if (!second) {
        ok.payload = sio::null_message::create();
        return ok;
      }
      if (second->get_flag() == sio::message::flag_object) {
        ok.payload = second;
        return ok;
      }
      // A payload of another kind cannot be read: a failure, not silence.
      return Unknown(kind, tid);
    case AckKind::kAllocation: {
      if (!second || second->get_flag() != sio::message::flag_object) return Unknown(kind, tid);
      // An allocation succeeds only for these two events and with a non-empty "id", because that
      // id becomes the session id.
      if (ack.event != "publish" && ack.event != "subscribe") return Unknown(kind, tid);
      std::string id = zuv::conference::SioText(second, "id");
      if (id.empty()) return Unknown(kind, tid);
      ok.session_id = id;
      return ok;
    }
  }
  return Unknown(kind, tid);
}

}  // namespace zuv::signal
