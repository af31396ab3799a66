// The records of one-to-one call signalling and the helpers every layer of
// it shares: the message and its route, the transaction key, header lookup,
// the one-line log renderings and result callbacks that only log.
//
// Messages are built on the SDK thread and then shared read-only (by
// shared_ptr) between the dialog, its transaction and the transport, which
// may read them on another thread. The functions keep no state and may be
// called on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::base {
struct P2pSignalingConfig;
}  // namespace zuv::base
namespace vela::media {
struct P2pSignalingConfig;
}  // namespace vela::media

namespace zuv::p2p {

// A signalling identity: the local user, a peer, or one device of a user
// (two parties with one uid and domain are devices of one user).
struct Party {
  std::string uid;
  std::string domain;
  std::string nick;
  std::string did;
  std::string ua;
  bool operator==(const Party&) const = default;
};
using SignalingUser = Party;

inline constexpr char SIGNALING_TYPE_REQUEST[] = "req";
inline constexpr char SIGNALING_TYPE_RESPONSE[] = "rsp";

// Methods.
inline constexpr char kMethodInvite[] = "invite";
inline constexpr char kMethodAck[] = "ack";
inline constexpr char kMethodCancel[] = "cancel";
inline constexpr char kMethodBye[] = "bye";
inline constexpr char kMethodUpdate[] = "update";
inline constexpr char kMethodKeepalive[] = "keepalive";
inline constexpr char kMethodMessage[] = "message";

// Header keys.
inline constexpr char kHeaderSdp[] = "sdp";
inline constexpr char kHeaderAttachment[] = "attachment";
inline constexpr char kHeaderVersion[] = "ver";
inline constexpr char kHeaderStatus[] = "status";
inline constexpr char kHeaderUpdateAction[] = "update_action";
inline constexpr char kHeaderUpdatePayload[] = "update_payload";
inline constexpr char kHeaderContentType[] = "content_type";
inline constexpr char kHeaderContent[] = "content";
inline constexpr char kHeaderExtra[] = "extra";

// Reason codes with a fixed meaning.
inline constexpr int32_t kReasonNone = 0;
inline constexpr int32_t kReasonSuccess = 6520000;
inline constexpr int32_t kReasonNoSuchCall = 6520099;
inline constexpr int32_t kReasonCancelOthers = 6548701;
inline constexpr int32_t kReasonServerCancel = 6548702;
inline constexpr int32_t kReasonDialogExpired = 6560199;

// Delivery instructions of a message.
struct SignalingRoute {
  std::vector<std::string> exclude_device_ids;
  int32_t ttl = 8000;
  bool operator==(const SignalingRoute&) const = default;
};

// One request ("req") or response ("rsp") of a call.
struct SignalingMessage {
  std::string type;
  std::string method;
  int32_t status_code = 0;
  std::string status_msg;
  std::string call_id;
  int32_t cseq = 0;
  SignalingUser from;
  SignalingUser to;
  std::string route;  // SignalingRouteToJson text
  std::string call_type;
  std::string biz_type;
  int32_t reason_code = 0;
  std::map<std::string, std::string> headers;

  bool operator==(const SignalingMessage&) const = default;
};

using SignalingMessagePtr = std::shared_ptr<const SignalingMessage>;

// method + "_" + type, and for a response "_" + status: "invite_rsp_180".
std::string SignalingMessageName(const SignalingMessage& message);
// call_id + "@" + from.did + "#" + cseq. A request, its responses and an
// INVITE's ACK share it.
std::string MakeTransactionKey(const SignalingMessage& message);
// The compact JSON object: "exclude_device_ids" only when not empty, "ttl".
std::string SignalingRouteToJson(const SignalingRoute& route);
// Empty list and ttl 8000 unless the text is a JSON object carrying them.
SignalingRoute SignalingRouteFromJson(std::string_view text);
// The value under `key`, else `default_value`.
std::string GetSignalingHeader(const std::map<std::string, std::string>& headers,
                               const std::string& key,
                               const std::string& default_value = "");
// Line feeds as "^"; beyond `max_bytes`, the first `max_bytes` and "...".
std::string TruncateForLog(std::string_view text, size_t max_bytes);
// One-line log forms.
std::string SignalingUserToString(const SignalingUser& user);
std::string SignalingMessageToString(const SignalingMessage& message);
// The five members "uid", "domain", "nick", "did", "ua" as quoted JSON
// members, each followed by a comma, without braces (for warning lines).
std::string PartyJsonMembers(const SignalingUser& user);

// Result callbacks for sends whose outcome is only logged: `label` +
// " success" (info), `label` + " failure, error_code:" ... (warning).
std::function<void()> MakeSuccessLogCallback(std::string label);
std::function<void(int32_t, const std::string&)> MakeFailureLogCallback(std::string label);

// The least wait any signalling timer takes, whatever the configuration
// says (a configured 1 ms would resend every millisecond).
inline constexpr int32_t kMinSignalingTimerMs = 100;
inline int32_t SignalingTimerMs(int32_t configured) {
  return configured < kMinSignalingTimerMs ? kMinSignalingTimerMs : configured;
}

// Records whose texts together exceed this are dropped on receipt.
inline constexpr size_t kMaxSignalingMessageBytes = 1 << 20;
// The bytes of text a message carries (all strings, headers included).
size_t SignalingMessageTextBytes(const SignalingMessage& message);

// The process-wide timer record (media_constants.h) from the configuration
// section "p2pSignalingConfig": every value and the list as given.
::zuv::base::P2pSignalingConfig P2pSignalingConfigFromSection(
    const ::vela::media::P2pSignalingConfig& section);

}  // namespace zuv::p2p
