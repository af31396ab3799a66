/*
 * Routes signalling messages to their converters by event name, using one constant table each for
 * requests, notifications and acknowledgements. Each public function looks the name up with Find
 * and calls the function pointer in the row. An unknown name is logged as an error and gets an
 * empty result of the fitting type, while a row with a null converter gets the empty result
 * without a log line. The tables are read-only, so the dispatch itself shares no mutable state.
 */
#include "sdk/signal/protobuf_message_helper.h"

#include <string_view>

#include "media_engine/rtc_base/log.h"
#include "sdk/signal/message_convert/message_convert.h"

namespace zuv::signal {

namespace {

using Encoder = std::string (*)(const sio::message::list&);
using NotificationDecoder = sio::message::ptr (*)(const std::string&);
using AckDecoder = AckArgs (*)(const std::string&);

// One template serves the three converter signatures, which lets Find work on each table. The
// event views point at string literals, so they stay valid for the whole run.
template <typename Fn>
struct Row {
  std::string_view event;
  Fn convert;  // nullptr: no converter
};

// The names here and in kAcks are the same set, so a new request needs a row in both. "relogin"
// has no encoder but stays listed, which keeps it from being logged as unsupported.
constexpr Row<Encoder> kRequests[] = {
    {"login", EncodeJoinRequest},
    {"relogin", nullptr},
    {"rejoin-login", EncodeRejoinRequest},
    {"logout", EncodeLeaveRequest},
    {"set-participant-properties", EncodeSetParticipantPropertiesRequest},
    {"query-participants", EncodeQueryParticipantsRequest},
    {"query-participants-ver", EncodeQueryParticipantsVer},
    {"get-participants-and-streams", EncodeGetParticipantsAndStreamsRequest},
    {"create-peer-connection", EncodeCreatePeerConnectionRequest},
    {"close-peer-connection", EncodeClosePeerConnectionRequest},
    {"soac", EncodeSoacRequest},
    {"query-streams-ver", EncodeQueryStreamsVerRequest},
    {"query-streams", EncodeQueryStreamsRequest},
    {"stream-control", EncodeStreamControlRequest},
    {"set-stream-properties", EncodeSetStreamPropertiesRequest},
    {"batch-publish", EncodeBatchPublishRequest},
    {"batch-unpublish", EncodeBatchUnpublishRequest},
    {"batch-subscribe", EncodeBatchSubscribeRequest},
    {"batch-unsubscribe", EncodeBatchUnsubscribeRequest},
    {"subscription-control", EncodeSubscriptionControlRequest},
    {"join-group", EncodeJoinGroupRequest},
    {"leave-group", EncodeLeaveGroupRequest},
    {"dismiss-group", EncodeDismissGroupRequest},
    {"observe-all-groups", EncodeObserveAllGroupsRequest},
    {"unobserve-all-groups", EncodeUnobserveAllGroupsRequest},
    {"sync-data", EncodeSyncDataRequest},
    {"sync-data-by-ids", EncodeSyncDataByIdsRequest},
    {"set-group-properties", EncodeSetGroupPropertiesRequest},
    {"remove-group-properties", EncodeRemoveGroupPropertiesRequest},
    {"collate", EncodeCollateRequest},
};

// Rows with nullptr mark names that are known but carry no converted content. Removing one would
// still yield an empty object, but each arrival would then log an error.
constexpr Row<NotificationDecoder> kNotifications[] = {
    {"stream", DecodeStreamNotification},
    {"text", nullptr},
    {"participant", DecodeParticipantNotification},
    {"progress", DecodeProgressNotification},
    {"drop", DecodeDropNotification},
    {"connection_failed", nullptr},
    {"sync", DecodeSyncNotification},
    {"conference", DecodeConferenceNotification},
    {"serverFailover", DecodeServerFailoverNotification},
    {"failoverSummary", nullptr},
    {"rejoin-mvx", nullptr},
    {"batch-notify", DecodeBatchNotification},
    {"group", DecodeGroupChangeLog},
    {"group-list", DecodeGroupListChangeLog},
    {"reauth-error", DecodeReauthError},
    {"networkstate", DecodeNetworkStateNotification},
};

// Unlike the other two tables, this one must not hold a null converter, because DecodeAck calls
// the pointer without a check. Replies without a decoder of their own share DecodeResponse or
// DecodeBatchResponse.
constexpr Row<AckDecoder> kAcks[] = {
    {"login", DecodeJoinResponse},
    {"relogin", DecodeReloginAck},
    {"rejoin-login", DecodeRejoinResponse},
    {"logout", DecodeResponse},
    {"set-participant-properties", DecodeResponse},
    {"close-peer-connection", DecodeResponse},
    {"soac", DecodeResponse},
    {"stream-control", DecodeResponse},
    {"set-stream-properties", DecodeResponse},
    {"subscription-control", DecodeResponse},
    {"query-participants", DecodeQueryParticipantsResponse},
    {"query-participants-ver", DecodeQueryParticipantsVerResponse},
    {"get-participants-and-streams", DecodeGetParticipantsAndStreamsResponse},
    {"create-peer-connection", DecodeCreatePeerConnectionResponse},
    {"query-streams-ver", DecodeQueryStreamsVerResponse},
    {"query-streams", DecodeQueryStreamsResponse},
    {"batch-publish", DecodeBatchResponse},
    {"batch-unpublish", DecodeBatchResponse},
    {"batch-subscribe", DecodeBatchResponse},
    {"batch-unsubscribe", DecodeBatchResponse},
    {"join-group", DecodeJoinGroupResponse},
    {"leave-group", DecodeLeaveGroupResponse},
    {"dismiss-group", DecodeDismissGroupResponse},
    {"observe-all-groups", DecodeObserveAllGroupsResponse},
    {"unobserve-all-groups", DecodeUnobserveAllGroupsResponse},
    {"sync-data", DecodeSyncDataResponse},
    {"sync-data-by-ids", DecodeSyncDataByIdsResponse},
    {"set-group-properties", DecodeSetGroupPropertiesResponse},
    {"remove-group-properties", DecodeRemoveGroupPropertiesResponse},
    {"collate", DecodeResponse},
};

// Scans in order and returns the first match, so a duplicate name further down would never be
// reached. The array length is deduced from the table, so adding a row needs no size change. The
// result points into a constant table and may be kept.
template <typename Fn, size_t N>
const Row<Fn>* Find(const Row<Fn> (&table)[N], const std::string& event) {
  for (const auto& row : table) {
    if (row.event == event) return &row;
  }
  return nullptr;
}

}  // namespace

std::string EncodeRequest(const std::string& event, const sio::message::list& args) {
  const auto* row = Find(kRequests, event);
  if (!row) {
    VELA_LOG(ERROR) << "Unsupport request event : " << event;
    return std::string();
  }
  // Callers can't tell a null converter from an unknown name by the result, since both give an
  // empty string.
  return row->convert ? row->convert(args) : std::string();
}

sio::message::ptr DecodeNotification(const std::string& event, const std::string& payload) {
  const auto* row = Find(kNotifications, event);
  if (!row) {
    VELA_LOG(ERROR) << "Unsupport notification event : " << event << ", proto_str : " << payload;
    return sio::object_message::create();
  }
  // A null pointer from the converter is passed on unchanged, so callers must check for it before
  // using the tree.
  return row->convert ? row->convert(payload) : sio::object_message::create();
}

sio::message::list DecodeAck(const std::string& event, const std::string& payload) {
  const auto* row = Find(kAcks, event);
  if (!row) {
    VELA_LOG(ERROR) << "Unsupport ack event : " << event << ", proto_str " << payload;
    // A list with one empty object, not an empty list, so the first argument exists even for an
    // unknown name.
    return {sio::object_message::create()};
  }
  return row->convert(payload);
}

}  // namespace zuv::signal
