// Request names, event names and message keys of the conference signalling
// modules. Each module has its own namespace; the same text in two modules is
// two constants.
#pragma once

#include <cstdint>
#include <string_view>

#include "sdk/base/runtime/shared_constants.h"

namespace zuv::conference::sio_channel {

// Requests sent to the server.
inline constexpr std::string_view kMessageSoac = "soac";
inline constexpr std::string_view kMessagePublish = "publish";
inline constexpr std::string_view kMessageSubscribe = "subscribe";
inline constexpr std::string_view kMessageStreamControl = "stream-control";
inline constexpr std::string_view kMessageSubscriptionControl = "subscription-control";
inline constexpr std::string_view kMessageRefreshReconnectionTicket = "refreshReconnectionTicket";
inline constexpr std::string_view kMessageLogout = "logout";
inline constexpr std::string_view kMessageRelogin = "relogin";
inline constexpr std::string_view kMessageText = "text";

// Events received from the server, in the order their handlers are registered.
inline constexpr std::string_view kEventStream = "stream";
inline constexpr std::string_view kEventText = "text";
inline constexpr std::string_view kEventParticipant = "participant";
inline constexpr std::string_view kEventProgress = "progress";
inline constexpr std::string_view kEventDrop = "drop";
inline constexpr std::string_view kEventConnectionFailed = "connection_failed";
inline constexpr std::string_view kEventSync = "sync";
inline constexpr std::string_view kEventConference = "conference";
inline constexpr std::string_view kEventServerFailover = "serverFailover";

inline constexpr std::string_view kHttpSchemePrefix = "http://";

// Failure of a request whose completion arrives after the channel was released.
inline constexpr int32_t kErrorCodeSignalingChannelReleased = 3001;
inline constexpr std::string_view kErrorSignalingChannelReleased = "signaling channel is already released";

}  // namespace zuv::conference::sio_channel

namespace zuv::conference::onepc_sio_channel {

using zuv::base::kBatchMessageClosePeerConnection;
using zuv::base::kBatchMessageCollate;
using zuv::base::kBatchMessageCreatePeerConnection;
using zuv::base::kBatchMessagePublish;
using zuv::base::kBatchMessageSubscribe;
using zuv::base::kBatchMessageUnpublish;
using zuv::base::kBatchMessageUnsubscribe;

inline constexpr std::string_view kMessageSoac = "soac";
inline constexpr std::string_view kMessagePublish = "publish";
inline constexpr std::string_view kMessageSubscribe = "subscribe";

}  // namespace zuv::conference::onepc_sio_channel

namespace zuv::signal::conference_dialog {

inline constexpr std::string_view kDialogLogin = "login";
inline constexpr std::string_view kDialogLogout = "logout";
inline constexpr std::string_view kDialogRelogin = "relogin";
inline constexpr std::string_view kDialogRejoinLogin = "rejoin-login";
inline constexpr std::string_view kDialogJoinGroup = "join-group";
inline constexpr std::string_view kDialogLeaveGroup = "leave-group";
inline constexpr std::string_view kDialogDismissGroup = "dismiss-group";
inline constexpr std::string_view kDialogObserveAllGroups = "observe-all-groups";
inline constexpr std::string_view kDialogUnobserveAllGroups = "unobserve-all-groups";
inline constexpr std::string_view kDialogSetGroupProperties = "set-group-properties";
inline constexpr std::string_view kDialogRemoveGroupProperties = "remove-group-properties";

// Keys of a "join-group" request.
inline constexpr std::string_view kKeyGroupId = "group_id";
inline constexpr std::string_view kKeyUserData = "user_data";
inline constexpr std::string_view kKeyAutoJoinGroupAudio = "auto_join_group_audio";
inline constexpr std::string_view kKeyAutoLeaveChannelAudio = "auto_leave_channel_audio";

inline constexpr std::string_view kHttpSchemePrefix = "http://";

}  // namespace zuv::signal::conference_dialog

namespace zuv::signal::ticket_dialog {
inline constexpr std::string_view kDialogRefreshReconnectionTicket = "refreshReconnectionTicket";
}  // namespace zuv::signal::ticket_dialog

namespace zuv::conference::pc_channel {
// Key of the application's attributes in publish and batch track options.
inline constexpr std::string_view kKeyAttributes = "attributes";
}  // namespace zuv::conference::pc_channel

namespace zuv::conference::remote_control_channel {

inline constexpr std::string_view kKeyCandidate = "candidate";
inline constexpr std::string_view kKeySdpMid = "sdpMid";
inline constexpr std::string_view kKeySdpMLineIndex = "sdpMLineIndex";
inline constexpr std::string_view kKeyTransportName = "transportName";
inline constexpr std::string_view kKeyCandidateMessageType = "type";
inline constexpr std::string_view kKeyCandidates = "candidates";
inline constexpr std::string_view kTypeAddCandidates = "addCandidates";
inline constexpr std::string_view kTypeRemoveCandidates = "removeCandidates";

}  // namespace zuv::conference::remote_control_channel

namespace zuv::conference::client {

// Keys of a participant's properties.
inline constexpr std::string_view kUserPropertySupportBFrameDecode = "supportBFrameDecode";
inline constexpr std::string_view kUserPropertySupportHighProfileDecode = "supportHighProfileDecode";
inline constexpr std::string_view kUserPropertyNick = "__nick";

}  // namespace zuv::conference::client
