/*
 * Pins the exact text of the constants declared in the two vocabulary headers, so that a changed
 * string, a reordered list or two names sharing one text fails a test. Most tests feed a table of
 * constant and literal to ExpectTexts and then pass groups that must not collide to
 * ExpectDistinct. Ordered lists are compared index by index instead, after a size check that
 * guards the indexing. The tests share no state and can run in any order. A renamed text has to be
 * changed here as well as in its header.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sdk/base/runtime/signaling_vocabulary.h"
#include "sdk/base/runtime/stats_vocabulary.h"

namespace {

// One table row. The literal is written out by hand instead of being taken from another constant,
// since comparing a constant with itself would prove nothing.
struct Text {
  std::string_view constant;
  // Must not be null: the comparison with the view reads it up to its terminating zero.
  const char* expected;
};

// Compares by content, not by address, and goes on after a mismatch, so one run reports each wrong
// row. A failure is reported at the line inside this helper; the printed pair of texts is what
// tells which row it was.
void ExpectTexts(const std::vector<Text>& table) {
  for (const auto& t : table) EXPECT_EQ(t.constant, t.expected);
}

// A set keeps one copy of equal texts, so a repeated text makes it smaller than the list. With
// four names of which two are equal, the set holds 3 and the check 3 == 4 fails.
void ExpectDistinct(const std::vector<std::string_view>& group) {
  std::set<std::string_view> seen(group.begin(), group.end());
  // The message is built only when the check fails. An empty group compares 0 with 0 and passes,
  // so front() is not reached for it.
  EXPECT_EQ(seen.size(), group.size()) << "first member: " << group.front();
}

namespace conf = zuv::conference;
namespace p2p = zuv::p2p;

// Covers categories, log item fields, modules, events, keys and values in one table. Some texts
// appear in it twice on purpose: "publish" and "subscribe" are each both a module and an event.
// For that reason this table as a whole cannot be given to ExpectDistinct. The last row checks
// that the constant in zuv::base has the same text as the conference event of that name.
TEST(StatsVocabularyTest, ConferenceTextsAreExact) {
  ExpectTexts({
      {conf::kCategoryRoomStats, "room_stats"},
      {conf::kCategoryChannelStats, "channel_stats"},
      {conf::kCategoryCallStats, "call_stats"},
      {conf::kLogItemTopic, "MvxStats"},
      {conf::kLogItemSource, "MvxSdk"},
      {conf::kLogItemFormat, "JSON"},
      {conf::kModuleConference, "conference"},
      {conf::kModulePublish, "publish"},
      {conf::kModuleSubscribe, "subscribe"},
      {conf::kModuleIceChannel, "ice_channel"},
      {conf::kEventCreateClient, "create_client"},
      {conf::kEventPortalDetect, "portal_detect"},
      {conf::kKeyHosts, "hosts"},
      {conf::kValueHostsEmpty, "empty"},
      {conf::kKeyTimeoutMs, "timeout_ms"},
      {conf::kKeyAbortIfFail, "abort_if_fail"},
      {conf::kEventPortalDetectResult, "portal_detect_result"},
      {conf::kKeyTarget, "target"},
      {conf::kKeyResult, "result"},
      {conf::kKeyElapse, "elapse"},
      {conf::kEventJoin, "join"},
      {conf::kKeyConfig, "config"},
      {conf::kEventJoinSuccess, "join_success"},
      {conf::kKeyParticipantsOnJoin, "participants_on_join"},
      {conf::kKeyStreamsOnJoin, "streams_on_join"},
      {conf::kEventJoinFailure, "join_failure"},
      {conf::kEventLeave, "leave"},
      {conf::kKeyReason, "reason"},
      {conf::kValueLeaveReasonUserLeave, "user_leave"},
      {conf::kValueLeaveReasonConferenceDestroy, "conference_destroy"},
      {conf::kEventOnParticipantJoin, "on_participant_join"},
      {conf::kEventOnParticipantLeave, "on_participant_leave"},
      {conf::kEventOnStreamAdded, "on_stream_added"},
      {conf::kEventOnStreamEnded, "on_stream_ended"},
      {conf::kEventOnMuteUnmute, "on_mute_unmute"},
      {conf::kKeyInfo, "info"},
      {conf::kEventSocketioConnect, "socketio_connect"},
      {conf::kKeyTokenId, "token_id"},
      {conf::kKeyIsSecure, "is_secure"},
      {conf::kKeyHost, "host"},
      {conf::kEventSignaling, "signaling"},
      {conf::kKeyName, "name"},
      {conf::kKeyOutgoingMessageId, "outgoing_message_id"},
      {conf::kKeyMessageId, "message_id"},
      {conf::kKeyTraceId, "trace_id"},
      {conf::kKeyElapseMs, "elapse_ms"},
      {conf::kKeyMsg, "msg"},
      {conf::kKeyAck, "ack"},
      {conf::kKeyHostIp, "hostIp"},
      {conf::kEventWebrtcThreadWaitSocketFailure, "webrtc_thread_wait_socket_failure"},
      {conf::kKeyWebrtcThreadWaitSocketFailureInfo, "webrtc_thread_wait_socket_failure_info"},
      {conf::kEventMvxMetric, "mvx_metric"},
      {conf::kEventSignalingConnection, "signaling_connection"},
      {conf::kKeyUri, "uri"},
      {conf::kKeyProtocol, "protocol"},
      {conf::kEventSignalingConnectionProto, "signaling_connection_proto"},
      {conf::kEventPublish, "publish"},
      {conf::kEventSubscribe, "subscribe"},
      {conf::kKeyChannelId, "channel_id"},
      {conf::kKeyRemoteStream, "remote_stream"},
      {conf::kKeyRemoteParticipant, "remote_participant"},
      {conf::kKeyRemoteUser, "remote_user"},
      {conf::kEventPcCreated, "pc_created"},
      {conf::kEventInitialize, "initialize"},
      {conf::kKeyOptions, "options"},
      {conf::kEventOnInitializeSuccess, "on_initialize_success"},
      {conf::kEventSendOffer, "send_offer"},
      {conf::kEventRecvAnswer, "recv_answer"},
      {conf::kEventReady, "ready"},
      {conf::kValueSuccess, "success"},
      {conf::kValueFailed, "failed"},
      {conf::kEventStreamControl, "stream_control"},
      {conf::kEventSubscribeControl, "subscribe_control"},
      {conf::kKeyDuration, "duration"},
      {conf::kEventStop, "stop"},
      {conf::kEventMediaConnectionFailed, "media_connection_failed"},
      {conf::kEventMediaConnectionSuccess, "media_connection_success"},
      {conf::kEventMediaConnectionReoffer, "media_connection_reoffer"},
      {conf::kEventMediaConnectionReconnected, "media_connection_reconnected"},
      {conf::kEventMediaConnectionDisconnected, "media_connection_disconnected"},
      {conf::kKeyMuteChanged, "mute_changed"},
      {conf::kKeyMute, "mute"},
      {conf::kKeyType, "type"},
      {conf::kKeyElapseTime, "elapse_time"},
      {conf::kKeyMuteDuration, "mute_duration"},
      {conf::kEventStats, "stats"},
      {conf::kKeyRtt, "rtt"},
      {conf::kKeyMinRtt, "min_rtt"},
      {conf::kKeyMaxRtt, "max_rtt"},
      {conf::kKeyRr, "rr"},
      {zuv::base::kWebrtcThreadWaitSocketFailure, "webrtc_thread_wait_socket_failure"},
  });
}

// The constants and the literals stand in two parallel lists, so a new state must be added at the
// same position in both.
TEST(StatsVocabularyTest, SignalStateNamesInDeclarationOrder) {
  const std::vector<std::string_view> states = {
      conf::kSignalStateSignalDisconnected,  conf::kSignalStateSignalError,
      conf::kSignalStateOnDrop,              conf::kSignalStateRelogin,
      conf::kSignalStateReloginSuccess,      conf::kSignalStateReloginFailure,
      conf::kSignalStateMigrate,             conf::kSignalStateSocketioConnected,
      conf::kSignalStateSocketioDisconnected, conf::kSignalStateSocketioError,
      conf::kSignalStateSocketioReconnecting,
  };
  const std::vector<std::string> expected = {
      "signal_disconnected", "signal_error",       "on_drop",
      "relogin",             "relogin_success",    "relogin_failure",
      "migrate",             "socketio_connected", "socketio_disconnected",
      "socketio_error",      "socketio_reconnecting",
  };
  // An assertion that ends the test, not an expectation: with lists of different length the loop
  // below would read past the end of the shorter one.
  ASSERT_EQ(states.size(), expected.size());
  // The index is added to the message because the loop reports every mismatch from the same line.
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i], expected[i]) << i;
  // Run on the constants, so it also catches two states that were given one text both in the
  // header and in the list above.
  ExpectDistinct(states);
}

// Distinctness is required within a group, not between groups, hence one call for each. Modules
// and events put together could collide, as the module and the event "publish" do.
TEST(StatsVocabularyTest, ModulesAndConferenceEventsAreDistinct) {
  ExpectDistinct({conf::kModuleConference, conf::kModulePublish, conf::kModuleSubscribe,
                  conf::kModuleIceChannel});
  // The events listed here leave out those that belong to publishing and subscribing, such as
  // kEventPublish. A new conference event has to be added by hand, since nothing here enumerates
  // the header.
  ExpectDistinct({conf::kEventCreateClient, conf::kEventPortalDetect,
                  conf::kEventPortalDetectResult, conf::kEventJoin, conf::kEventJoinSuccess,
                  conf::kEventJoinFailure, conf::kEventLeave, conf::kEventOnParticipantJoin,
                  conf::kEventOnParticipantLeave, conf::kEventOnStreamAdded,
                  conf::kEventOnStreamEnded, conf::kEventOnMuteUnmute,
                  conf::kEventSocketioConnect, conf::kEventSignaling,
                  conf::kEventWebrtcThreadWaitSocketFailure, conf::kEventMvxMetric,
                  conf::kEventSignalingConnection, conf::kEventSignalingConnectionProto});
  ExpectDistinct({conf::kCategoryRoomStats, conf::kCategoryChannelStats,
                  conf::kCategoryCallStats});
}

// The order is checked along with the content: swapping two pairs in the header fails at both
// indexes, even though a lookup would still find them.
TEST(StatsVocabularyTest, HostIpEventsListsEightPairsInOrder) {
  const std::pair<const char*, const char*> expected[] = {
      {"conference", "join"},     {"conference", "join_success"},
      {"conference", "join_failure"}, {"publish", "initialize"},
      {"publish", "ready"},       {"publish", "stream_control"},
      {"subscribe", "initialize"}, {"subscribe", "ready"},
  };
  // Has to hold before the loop, which indexes both lists with the length of the local one.
  ASSERT_EQ(conf::kHostIpEvents.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    // Module and event are compared separately, so the output shows which half of the pair is
    // wrong.
    EXPECT_EQ(conf::kHostIpEvents[i].first, expected[i].first) << i;
    EXPECT_EQ(conf::kHostIpEvents[i].second, expected[i].second) << i;
  }
}

// Lookup has to match the pair, not each half alone. "stream_control" is listed under "publish"
// only, so "subscribe" with it is false although both words occur in the list. In the same way
// "initialize" is listed for publish and subscribe but not for conference. The rows with a capital
// letter show that case is not folded.
TEST(StatsVocabularyTest, HostIpEventLookupComparesBothTextsExactly) {
  const struct {
    std::string_view module, event;
    bool carries;
  } cases[] = {
      {"publish", "ready", true},
      {"subscribe", "ready", true},
      {"conference", "join_failure", true},
      {"subscribe", "stream_control", false},
      {"Publish", "ready", false},
      {"publish", "Ready", false},
      {"conference", "initialize", false},
      {"publish", "join", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Streams module and event as "publish/ready", since a failure of a true or false check would
    // not say which case it came from.
    EXPECT_EQ(conf::IsHostIpEvent(c.module, c.event), c.carries) << c.module << "/" << c.event;
  }
}

// Several texts equal those of the conference vocabulary, for example "ice_channel", "signaling"
// and "send_offer". They are separate constants in another namespace, so both tables have to be
// kept up.
TEST(StatsVocabularyTest, PeerToPeerTextsAreExact) {
  ExpectTexts({
      {p2p::kModuleP2p, "p2p"},
      {p2p::kModuleIceChannel, "ice_channel"},
      {p2p::kEventCreateClient, "create_client"},
      {p2p::kModuleInvite, "invite"},
      {p2p::kModuleAccept, "accept"},
      {p2p::kEventSignaling, "signaling"},
      {p2p::kKeyEventSignalingAction, "act"},
      {p2p::kKeyEventSignalingType, "type"},
      {p2p::kKeyEventSignalingCallId, "call_id"},
      {p2p::kKeyEventSignalingMethod, "method"},
      {p2p::kKeyEventSignalingCseq, "cseq"},
      {p2p::kKeyEventSignalingFrom, "from"},
      {p2p::kKeyEventSignalingTo, "to"},
      {p2p::kKeyEventSignalingRoute, "route"},
      {p2p::kKeyEventSignalingStatus, "status"},
      {p2p::kKeyEventSignalingStatusMsg, "status_msg"},
      {p2p::kKeyEventSignalingReason, "reason"},
      {p2p::kKeyEventSignalingCallType, "call_type"},
      {p2p::kKeyEventSignalingBiz, "biz"},
      {p2p::kValueEventSignalingActionSend, "send"},
      {p2p::kValueEventSignalingActionRecv, "recv"},
      {p2p::kEventInitialize, "initialize"},
      {p2p::kKeyChannelId, "channel_id"},
      {p2p::kKeyOptions, "options"},
      {p2p::kStepSendOffer, "send_offer"},
      {p2p::kStepSendOfferFail, "send_offer_fail"},
      {p2p::kStepRecvOffer, "recv_offer"},
      {p2p::kStepSendAnswer, "send_answer"},
      {p2p::kStepSendAnswerFail, "send_answer_fail"},
      {p2p::kStepRecvAnswer, "recv_answer"},
      {p2p::kStepSendAck, "send_ack"},
      {p2p::kStepSendAckFail, "send_ack_fail"},
      {p2p::kStepRecvRing, "recv_ring"},
      {p2p::kStepRecvReady, "recv_ready"},
      {p2p::kStepMediaReady, "media_ready"},
  });
  // The failure steps extend the text of the step they belong to, as "send_offer" and
  // "send_offer_fail" do. They count as distinct because whole texts are compared; code that
  // matches by prefix would mix them up.
  ExpectDistinct({p2p::kStepSendOffer, p2p::kStepSendOfferFail, p2p::kStepRecvOffer,
                  p2p::kStepSendAnswer, p2p::kStepSendAnswerFail, p2p::kStepRecvAnswer,
                  p2p::kStepSendAck, p2p::kStepSendAckFail, p2p::kStepRecvRing,
                  p2p::kStepRecvReady, p2p::kStepMediaReady});
}

// Both values of the flag are covered: true means sent, false means received.
TEST(StatsVocabularyTest, SignalingActionIsSendOrRecv) {
  EXPECT_EQ(p2p::SignalingActionValue(true), "send");
  EXPECT_EQ(p2p::SignalingActionValue(false), "recv");
}

// Reads some of the names through conf and some through p2p. It therefore checks one sample of
// each text rather than every text through both namespaces.
TEST(StatsVocabularyTest, GroupsCarryTheSharedTexts) {
  EXPECT_EQ(conf::kTransportStatusDisconnect, "disconnect");
  EXPECT_EQ(p2p::kTransportStatusReconnecting, "reconnecting");
  EXPECT_EQ(conf::kDisconnectReasonSignalReconnectTimeout, "signal_reconnect_timeout");
  EXPECT_EQ(p2p::kLoginTypeRejoinMvx, "rejoin-mvx");
}

// These texts do not follow one spelling style: "stream-control" has a hyphen while the statistics
// event is "stream_control", and "refreshReconnectionTicket" is in camel case. Making them uniform
// would break this test.
TEST(SignalingVocabularyTest, SocketioChannelTexts) {
  namespace sio = zuv::conference::sio_channel;
  ExpectTexts({
      {sio::kMessageSoac, "soac"},
      {sio::kMessagePublish, "publish"},
      {sio::kMessageSubscribe, "subscribe"},
      {sio::kMessageStreamControl, "stream-control"},
      {sio::kMessageSubscriptionControl, "subscription-control"},
      {sio::kMessageRefreshReconnectionTicket, "refreshReconnectionTicket"},
      {sio::kMessageLogout, "logout"},
      {sio::kMessageRelogin, "relogin"},
      {sio::kMessageText, "text"},
      {sio::kHttpSchemePrefix, "http://"},
      {sio::kErrorSignalingChannelReleased, "signaling channel is already released"},
  });
  // The numeric code that goes with the released-channel text; it is an integer, so it cannot be a
  // row of the text table.
  EXPECT_EQ(sio::kErrorCodeSignalingChannelReleased, 3001);
  ExpectDistinct({sio::kMessageSoac, sio::kMessagePublish, sio::kMessageSubscribe,
                  sio::kMessageStreamControl, sio::kMessageSubscriptionControl,
                  sio::kMessageRefreshReconnectionTicket, sio::kMessageLogout,
                  sio::kMessageRelogin, sio::kMessageText});
}

// As with the signal states, position matters: the constant at each index must match the literal
// at the same index, so an insertion in the middle has to be made in both lists.
TEST(SignalingVocabularyTest, SocketioChannelEventsInRegistrationOrder) {
  namespace sio = zuv::conference::sio_channel;
  const std::vector<std::string_view> events = {
      sio::kEventStream, sio::kEventText,             sio::kEventParticipant,
      sio::kEventProgress, sio::kEventDrop,           sio::kEventConnectionFailed,
      sio::kEventSync,   sio::kEventConference,       sio::kEventServerFailover,
  };
  const char* expected[] = {"stream", "text", "participant", "progress", "drop",
                            "connection_failed", "sync", "conference", "serverFailover"};
  // Stops the test on a length mismatch before the loop indexes the literals.
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], expected[i]) << i;
  ExpectDistinct(events);
}

TEST(SignalingVocabularyTest, DialogAndChannelTexts) {
  namespace dlg = zuv::signal::conference_dialog;
  namespace rc = zuv::conference::remote_control_channel;
  namespace onepc = zuv::conference::onepc_sio_channel;
  ExpectTexts({
      {dlg::kDialogLogin, "login"},
      {dlg::kDialogLogout, "logout"},
      {dlg::kDialogRelogin, "relogin"},
      {dlg::kDialogRejoinLogin, "rejoin-login"},
      {dlg::kDialogJoinGroup, "join-group"},
      {dlg::kDialogLeaveGroup, "leave-group"},
      {dlg::kDialogDismissGroup, "dismiss-group"},
      {dlg::kDialogObserveAllGroups, "observe-all-groups"},
      {dlg::kDialogUnobserveAllGroups, "unobserve-all-groups"},
      {dlg::kDialogSetGroupProperties, "set-group-properties"},
      {dlg::kDialogRemoveGroupProperties, "remove-group-properties"},
      {dlg::kKeyGroupId, "group_id"},
      {dlg::kKeyUserData, "user_data"},
      {dlg::kKeyAutoJoinGroupAudio, "auto_join_group_audio"},
      {dlg::kKeyAutoLeaveChannelAudio, "auto_leave_channel_audio"},
      {dlg::kHttpSchemePrefix, "http://"},
      {zuv::signal::ticket_dialog::kDialogRefreshReconnectionTicket, "refreshReconnectionTicket"},
      {zuv::conference::pc_channel::kKeyAttributes, "attributes"},
      {rc::kKeyCandidate, "candidate"},
      {rc::kKeySdpMid, "sdpMid"},
      {rc::kKeySdpMLineIndex, "sdpMLineIndex"},
      {rc::kKeyTransportName, "transportName"},
      {rc::kKeyCandidateMessageType, "type"},
      {rc::kKeyCandidates, "candidates"},
      {rc::kTypeAddCandidates, "addCandidates"},
      {rc::kTypeRemoveCandidates, "removeCandidates"},
      {onepc::kMessageSoac, "soac"},
      {onepc::kMessagePublish, "publish"},
      {onepc::kMessageSubscribe, "subscribe"},
      {onepc::kBatchMessageCollate, "collate"},
      {zuv::conference::client::kUserPropertySupportBFrameDecode, "supportBFrameDecode"},
      {zuv::conference::client::kUserPropertySupportHighProfileDecode, "supportHighProfileDecode"},
      {zuv::conference::client::kUserPropertyNick, "__nick"},
  });
  // Only the dialog names are compared with one another; keys such as "group_id" are not part of
  // the group.
  ExpectDistinct({dlg::kDialogLogin, dlg::kDialogLogout, dlg::kDialogRelogin,
                  dlg::kDialogRejoinLogin, dlg::kDialogJoinGroup, dlg::kDialogLeaveGroup,
                  dlg::kDialogDismissGroup, dlg::kDialogObserveAllGroups,
                  dlg::kDialogUnobserveAllGroups, dlg::kDialogSetGroupProperties,
                  dlg::kDialogRemoveGroupProperties});
  // With just two names a direct inequality does the work of ExpectDistinct and prints both texts
  // on failure.
  EXPECT_NE(rc::kTypeAddCandidates, rc::kTypeRemoveCandidates);
}

}  // namespace
