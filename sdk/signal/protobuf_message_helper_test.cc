// The dispatch tables: every name reaches its converter, unknown names are
// logged and travel without content.
#include "sdk/signal/protobuf_message_helper.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/signal/message_convert/convert_test_util.h"
#include "sdk/signal/message_convert/message_convert.h"

namespace zuv::signal {
namespace {

using test::Args;
using test::Dump;
using test::Hex;

// A request tree that gives every encoder something to write.
constexpr char kRequest[] =
    R"({"tid":"x","trace-id":"t","data":{"token":"k","ids":["a"],"pid":"p","properties":"{}","id":"s",
        "operation":"play","data":"video","connectionId":"c","sdpOffer":"o","signaling":{"type":"offer"},
        "group_id":"g","keys":["k"],"type":2,"options":[{"direction":"in"}],"media":{},"userAgent":{}}})";

// The expected pairs are written out again here instead of being read from the dispatch table, so
// a swapped or lost row there shows up as different bytes. "relogin" has no encoder and is covered
// by the last test.
TEST(MessageDispatch, RequestNamesReachTheirEncoders) {
  struct Row {
    const char* event;
    std::string (*encode)(const sio::message::list&);
  };
  const std::vector<Row> rows = {
      {"login", EncodeJoinRequest},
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
  // The same arguments go to the dispatcher and to the direct call, so differing output can only
  // come from the routing.
  const auto args = Args(kRequest);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event);
    EXPECT_EQ(EncodeRequest(row.event, args), row.encode(args));
  }
}

// The rows list the decoders that serve a single name. Names that share DecodeResponse or
// DecodeBatchResponse are checked in the two loops at the end, by their exact output.
TEST(MessageDispatch, AckNamesReachTheirDecoders) {
  struct Row {
    const char* event;
    AckArgs (*decode)(const std::string&);
  };
  const std::vector<Row> rows = {
      {"login", DecodeJoinResponse},
      {"relogin", DecodeReloginAck},
      {"rejoin-login", DecodeRejoinResponse},
      {"query-participants", DecodeQueryParticipantsResponse},
      {"query-participants-ver", DecodeQueryParticipantsVerResponse},
      {"get-participants-and-streams", DecodeGetParticipantsAndStreamsResponse},
      {"create-peer-connection", DecodeCreatePeerConnectionResponse},
      {"query-streams-ver", DecodeQueryStreamsVerResponse},
      {"query-streams", DecodeQueryStreamsResponse},
      {"join-group", DecodeJoinGroupResponse},
      {"leave-group", DecodeLeaveGroupResponse},
      {"dismiss-group", DecodeDismissGroupResponse},
      {"observe-all-groups", DecodeObserveAllGroupsResponse},
      {"unobserve-all-groups", DecodeUnobserveAllGroupsResponse},
      {"sync-data", DecodeSyncDataResponse},
      {"sync-data-by-ids", DecodeSyncDataByIdsResponse},
      {"set-group-properties", DecodeSetGroupPropertiesResponse},
      {"remove-group-properties", DecodeRemoveGroupPropertiesResponse},
  };
  // Each typed reply in turn: a decoder answers differently for its own member.
  std::vector<std::string> replies = {""};
  // Builds the smallest reply for each member number from 12 to 33 except 20. With the empty reply
  // that makes 22 inputs for each row.
  for (int member = 12; member <= 33; ++member) {
    if (member == 20) continue;  // a text member
    // A protobuf tag is the field number shifted left by 3 plus the wire type, where 2 means
    // length-delimited. Member 12 gives 98, or 0x62.
    const int tag = (member << 3) | 2;
    std::string reply;
    if (tag < 0x80) {
      reply.push_back(static_cast<char>(tag));
    } else {
      // Tags from 0x80 up need two varint bytes, low seven bits first with the continuation bit
      // set. Member 16 gives 130, sent as 82 01; member 33 gives 266, sent as 8a 02.
      reply.push_back(static_cast<char>((tag & 0x7f) | 0x80));
      reply.push_back(static_cast<char>(tag >> 7));
    }
    // A length of zero makes the member present but empty.
    reply.push_back(0);
    replies.push_back(reply);
  }
  // Each decoder sees each reply, so two swapped rows differ at least where one decoder finds its
  // own member and the other does not.
  for (const auto& row : rows) {
    for (const auto& reply : replies) {
      SCOPED_TRACE(std::string(row.event) + " " + test::ToHex(reply));
      EXPECT_EQ(Dump(DecodeAck(row.event, reply)), Dump(row.decode(reply)));
    }
  }
  for (const char* event : {"batch-publish", "batch-unpublish", "batch-subscribe", "batch-unsubscribe"}) {
    // The bytes 08 01 set field 1 to the varint 1 and carry no typed member, so the text comes
    // from the decoder's fallback.
    EXPECT_EQ(Dump(DecodeAck(event, Hex("08 01"))), R"(["error","unknown reason"])") << event;
  }
  for (const char* event : {"logout", "set-participant-properties", "close-peer-connection", "soac",
                            "stream-control", "set-stream-properties", "subscription-control", "collate"}) {
    // The bytes 8a 02 00 are member 33 with zero length, the last reply built by the loop above.
    EXPECT_EQ(Dump(DecodeAck(event, Hex("8a 02 00"))), R"(["ok"])") << event;
  }
}

// Leaves out "text", "connection_failed", "failoverSummary" and "rejoin-mvx", whose rows have no
// converter to compare with.
TEST(MessageDispatch, NotificationNamesReachTheirDecoders) {
  struct Row {
    const char* event;
    sio::message::ptr (*decode)(const std::string&);
  };
  const std::vector<Row> rows = {
      {"stream", DecodeStreamNotification},
      {"participant", DecodeParticipantNotification},
      {"progress", DecodeProgressNotification},
      {"drop", DecodeDropNotification},
      {"sync", DecodeSyncNotification},
      {"conference", DecodeConferenceNotification},
      {"serverFailover", DecodeServerFailoverNotification},
      {"batch-notify", DecodeBatchNotification},
      {"group", DecodeGroupChangeLog},
      {"group-list", DecodeGroupListChangeLog},
      {"reauth-error", DecodeReauthError},
      {"networkstate", DecodeNetworkStateNotification},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event);
    EXPECT_EQ(Dump(DecodeNotification(row.event, "")), Dump(row.decode("")));
    // An unknown name or a null converter would answer "{}", so this proves that the name reached
    // a real decoder even if both sides of the check above agree.
    EXPECT_NE(Dump(DecodeNotification(row.event, "")), "{}");
  }
}

TEST(MessageDispatch, UnknownRequestNamesAreLoggedReloginIsNot) {
  vela::base::CapturingLogSink sink;
  // Declared after sink, so it is destroyed first and never outlives the sink it points to.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  EXPECT_EQ(EncodeRequest("relogin", Args(kRequest)), "");
  // Has to be checked before the unknown names below add their records.
  EXPECT_TRUE(sink.records().empty());
  // The capital letter makes this an unknown name, because matching is exact.
  EXPECT_EQ(EncodeRequest("Login", Args(kRequest)), "");
  EXPECT_EQ(EncodeRequest("", Args(kRequest)), "");
  EXPECT_TRUE(sink.Contains("Unsupport request event : Login"));
  // The two lines come from "Login" and from the empty name.
  EXPECT_EQ(sink.LinesContaining("Unsupport request event : ").size(), 2u);
}

}  // namespace
}  // namespace zuv::signal
