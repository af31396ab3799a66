// Names of the statistics records and operational events of the conference
// and peer-to-peer clients: categories, log item texts, modules, events,
// attribute keys and shared attribute values.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "sdk/base/runtime/shared_constants.h"

namespace zuv::conference {

using zuv::base::kDisconnectReasonOnDrop;
using zuv::base::kDisconnectReasonReauthError;
using zuv::base::kDisconnectReasonSelfLeave;
using zuv::base::kDisconnectReasonSignalDisconnected;
using zuv::base::kDisconnectReasonSignalRejoinMvx;
using zuv::base::kDisconnectReasonSignalReconnectTimeout;
using zuv::base::kDisconnectReasonSignalReloginError;
using zuv::base::kDisconnectReasonUserReplace;
using zuv::base::kLoginTypeLogin;
using zuv::base::kLoginTypeReauthError;
using zuv::base::kLoginTypeRejoinLogin;
using zuv::base::kLoginTypeRejoinMvx;
using zuv::base::kLoginTypeRelogin;
using zuv::base::kTransportStatusDisconnect;
using zuv::base::kTransportStatusReconnecting;

// Record categories and the fixed texts of every log item handed to the engine.
inline constexpr std::string_view kCategoryRoomStats = "room_stats";
inline constexpr std::string_view kCategoryChannelStats = "channel_stats";
inline constexpr std::string_view kCategoryCallStats = "call_stats";
inline constexpr std::string_view kLogItemTopic = "MvxStats";
inline constexpr std::string_view kLogItemSource = "MvxSdk";
inline constexpr std::string_view kLogItemFormat = "JSON";

// Modules.
inline constexpr std::string_view kModuleConference = "conference";
inline constexpr std::string_view kModulePublish = "publish";
inline constexpr std::string_view kModuleSubscribe = "subscribe";
inline constexpr std::string_view kModuleIceChannel = "ice_channel";

// Conference-level events (module "conference") and their attribute keys.
inline constexpr std::string_view kEventCreateClient = "create_client";
inline constexpr std::string_view kEventPortalDetect = "portal_detect";
inline constexpr std::string_view kKeyHosts = "hosts";
inline constexpr std::string_view kValueHostsEmpty = "empty";
inline constexpr std::string_view kKeyTimeoutMs = "timeout_ms";
inline constexpr std::string_view kKeyAbortIfFail = "abort_if_fail";
inline constexpr std::string_view kEventPortalDetectResult = "portal_detect_result";
inline constexpr std::string_view kKeyTarget = "target";
inline constexpr std::string_view kKeyResult = "result";
inline constexpr std::string_view kKeyElapse = "elapse";
inline constexpr std::string_view kEventJoin = "join";
inline constexpr std::string_view kKeyConfig = "config";
inline constexpr std::string_view kEventJoinSuccess = "join_success";
inline constexpr std::string_view kKeyParticipantsOnJoin = "participants_on_join";
inline constexpr std::string_view kKeyStreamsOnJoin = "streams_on_join";
inline constexpr std::string_view kEventJoinFailure = "join_failure";
inline constexpr std::string_view kEventLeave = "leave";
inline constexpr std::string_view kKeyReason = "reason";
inline constexpr std::string_view kValueLeaveReasonUserLeave = "user_leave";
inline constexpr std::string_view kValueLeaveReasonConferenceDestroy = "conference_destroy";
inline constexpr std::string_view kEventOnParticipantJoin = "on_participant_join";
inline constexpr std::string_view kEventOnParticipantLeave = "on_participant_leave";
inline constexpr std::string_view kEventOnStreamAdded = "on_stream_added";
inline constexpr std::string_view kEventOnStreamEnded = "on_stream_ended";
inline constexpr std::string_view kEventOnMuteUnmute = "on_mute_unmute";
inline constexpr std::string_view kKeyInfo = "info";
inline constexpr std::string_view kEventSocketioConnect = "socketio_connect";
inline constexpr std::string_view kKeyTokenId = "token_id";
inline constexpr std::string_view kKeyIsSecure = "is_secure";
inline constexpr std::string_view kKeyHost = "host";
inline constexpr std::string_view kEventSignaling = "signaling";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyOutgoingMessageId = "outgoing_message_id";
inline constexpr std::string_view kKeyMessageId = "message_id";
inline constexpr std::string_view kKeyTraceId = "trace_id";
inline constexpr std::string_view kKeyElapseMs = "elapse_ms";
inline constexpr std::string_view kKeyMsg = "msg";
inline constexpr std::string_view kKeyAck = "ack";
inline constexpr std::string_view kKeyHostIp = "hostIp";
inline constexpr std::string_view kEventWebrtcThreadWaitSocketFailure = "webrtc_thread_wait_socket_failure";
inline constexpr std::string_view kKeyWebrtcThreadWaitSocketFailureInfo = "webrtc_thread_wait_socket_failure_info";
inline constexpr std::string_view kEventMvxMetric = "mvx_metric";
inline constexpr std::string_view kEventSignalingConnection = "signaling_connection";
inline constexpr std::string_view kKeyUri = "uri";
inline constexpr std::string_view kKeyProtocol = "protocol";
inline constexpr std::string_view kEventSignalingConnectionProto = "signaling_connection_proto";

// State changes of the signalling connection.
inline constexpr std::string_view kSignalStateSignalDisconnected = "signal_disconnected";
inline constexpr std::string_view kSignalStateSignalError = "signal_error";
inline constexpr std::string_view kSignalStateOnDrop = "on_drop";
inline constexpr std::string_view kSignalStateRelogin = "relogin";
inline constexpr std::string_view kSignalStateReloginSuccess = "relogin_success";
inline constexpr std::string_view kSignalStateReloginFailure = "relogin_failure";
inline constexpr std::string_view kSignalStateMigrate = "migrate";
inline constexpr std::string_view kSignalStateSocketioConnected = "socketio_connected";
inline constexpr std::string_view kSignalStateSocketioDisconnected = "socketio_disconnected";
inline constexpr std::string_view kSignalStateSocketioError = "socketio_error";
inline constexpr std::string_view kSignalStateSocketioReconnecting = "socketio_reconnecting";

// A new peer-connection channel in module "conference", and the per-stream
// events of modules "publish" and "subscribe".
inline constexpr std::string_view kEventPublish = "publish";
inline constexpr std::string_view kEventSubscribe = "subscribe";
inline constexpr std::string_view kKeyChannelId = "channel_id";
inline constexpr std::string_view kKeyRemoteStream = "remote_stream";
inline constexpr std::string_view kKeyRemoteParticipant = "remote_participant";
inline constexpr std::string_view kKeyRemoteUser = "remote_user";
inline constexpr std::string_view kEventPcCreated = "pc_created";
inline constexpr std::string_view kEventInitialize = "initialize";
inline constexpr std::string_view kKeyOptions = "options";
inline constexpr std::string_view kEventOnInitializeSuccess = "on_initialize_success";
inline constexpr std::string_view kEventSendOffer = "send_offer";
inline constexpr std::string_view kEventRecvAnswer = "recv_answer";
inline constexpr std::string_view kEventReady = "ready";
inline constexpr std::string_view kValueSuccess = "success";
inline constexpr std::string_view kValueFailed = "failed";
inline constexpr std::string_view kEventStreamControl = "stream_control";
inline constexpr std::string_view kEventSubscribeControl = "subscribe_control";
inline constexpr std::string_view kKeyDuration = "duration";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventMediaConnectionFailed = "media_connection_failed";
inline constexpr std::string_view kEventMediaConnectionSuccess = "media_connection_success";
inline constexpr std::string_view kEventMediaConnectionReoffer = "media_connection_reoffer";
inline constexpr std::string_view kEventMediaConnectionReconnected = "media_connection_reconnected";
inline constexpr std::string_view kEventMediaConnectionDisconnected = "media_connection_disconnected";

// Keys the statistics report adds to the video stream records.
inline constexpr std::string_view kKeyMuteChanged = "mute_changed";
inline constexpr std::string_view kKeyMute = "mute";
inline constexpr std::string_view kKeyType = "type";
inline constexpr std::string_view kKeyElapseTime = "elapse_time";
inline constexpr std::string_view kKeyMuteDuration = "mute_duration";

// Transport round-trip statistics (module "ice_channel").
inline constexpr std::string_view kEventStats = "stats";
inline constexpr std::string_view kKeyRtt = "rtt";
inline constexpr std::string_view kKeyMinRtt = "min_rtt";
inline constexpr std::string_view kKeyMaxRtt = "max_rtt";
inline constexpr std::string_view kKeyRr = "rr";

// (module, event) pairs whose records carry "hostIp" when the signalling
// host's address is known.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kHostIpEvents = {{
    {kModuleConference, kEventJoin},
    {kModuleConference, kEventJoinSuccess},
    {kModuleConference, kEventJoinFailure},
    {kModulePublish, kEventInitialize},
    {kModulePublish, kEventReady},
    {kModulePublish, kEventStreamControl},
    {kModuleSubscribe, kEventInitialize},
    {kModuleSubscribe, kEventReady},
}};

// Whether a record of this module and event is one of kHostIpEvents.
bool IsHostIpEvent(std::string_view module, std::string_view event);

}  // namespace zuv::conference

namespace zuv::base {
// The media engine's socket-wait failure notification.
inline constexpr std::string_view kWebrtcThreadWaitSocketFailure = "webrtc_thread_wait_socket_failure";
}  // namespace zuv::base

namespace zuv::p2p {

using zuv::base::kDisconnectReasonOnDrop;
using zuv::base::kDisconnectReasonReauthError;
using zuv::base::kDisconnectReasonSelfLeave;
using zuv::base::kDisconnectReasonSignalDisconnected;
using zuv::base::kDisconnectReasonSignalRejoinMvx;
using zuv::base::kDisconnectReasonSignalReconnectTimeout;
using zuv::base::kDisconnectReasonSignalReloginError;
using zuv::base::kDisconnectReasonUserReplace;
using zuv::base::kLoginTypeLogin;
using zuv::base::kLoginTypeReauthError;
using zuv::base::kLoginTypeRejoinLogin;
using zuv::base::kLoginTypeRejoinMvx;
using zuv::base::kLoginTypeRelogin;
using zuv::base::kTransportStatusDisconnect;
using zuv::base::kTransportStatusReconnecting;

inline constexpr std::string_view kModuleP2p = "p2p";
inline constexpr std::string_view kModuleIceChannel = "ice_channel";
inline constexpr std::string_view kEventCreateClient = "create_client";
inline constexpr std::string_view kModuleInvite = "invite";
inline constexpr std::string_view kModuleAccept = "accept";
inline constexpr std::string_view kEventSignaling = "signaling";
inline constexpr std::string_view kKeyEventSignalingAction = "act";
inline constexpr std::string_view kKeyEventSignalingType = "type";
inline constexpr std::string_view kKeyEventSignalingCallId = "call_id";
inline constexpr std::string_view kKeyEventSignalingMethod = "method";
inline constexpr std::string_view kKeyEventSignalingCseq = "cseq";
inline constexpr std::string_view kKeyEventSignalingFrom = "from";
inline constexpr std::string_view kKeyEventSignalingTo = "to";
inline constexpr std::string_view kKeyEventSignalingRoute = "route";
inline constexpr std::string_view kKeyEventSignalingStatus = "status";
inline constexpr std::string_view kKeyEventSignalingStatusMsg = "status_msg";
inline constexpr std::string_view kKeyEventSignalingReason = "reason";
inline constexpr std::string_view kKeyEventSignalingCallType = "call_type";
inline constexpr std::string_view kKeyEventSignalingBiz = "biz";
inline constexpr std::string_view kValueEventSignalingActionSend = "send";
inline constexpr std::string_view kValueEventSignalingActionRecv = "recv";
inline constexpr std::string_view kEventInitialize = "initialize";
inline constexpr std::string_view kKeyChannelId = "channel_id";
inline constexpr std::string_view kKeyOptions = "options";

// The value of "act" for a sent (true) or received (false) signalling message.
constexpr std::string_view SignalingActionValue(bool sent) {
  return sent ? kValueEventSignalingActionSend : kValueEventSignalingActionRecv;
}

// Round-trip statistics keys of module "ice_channel", event "stats".
inline constexpr std::string_view kEventStats = "stats";
inline constexpr std::string_view kKeyRtt = "rtt";
inline constexpr std::string_view kKeyMinRtt = "min_rtt";
inline constexpr std::string_view kKeyMaxRtt = "max_rtt";
inline constexpr std::string_view kKeyRr = "rr";

// Steps of the calling ("invite") and called ("accept") workflows.
inline constexpr std::string_view kStepSendOffer = "send_offer";
inline constexpr std::string_view kStepSendOfferFail = "send_offer_fail";
inline constexpr std::string_view kStepRecvOffer = "recv_offer";
inline constexpr std::string_view kStepSendAnswer = "send_answer";
inline constexpr std::string_view kStepSendAnswerFail = "send_answer_fail";
inline constexpr std::string_view kStepRecvAnswer = "recv_answer";
inline constexpr std::string_view kStepSendAck = "send_ack";
inline constexpr std::string_view kStepSendAckFail = "send_ack_fail";
inline constexpr std::string_view kStepRecvRing = "recv_ring";
inline constexpr std::string_view kStepRecvReady = "recv_ready";
inline constexpr std::string_view kStepMediaReady = "media_ready";

}  // namespace zuv::p2p
