// Wire-level checks of the signal_msg schema: golden bytes, presence rules,
// oneofs, unknown records, open enumerations and UTF-8 validation.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "proto/signal_common.pb.h"
#include "proto/signal_group.pb.h"
#include "proto/signal_participant.pb.h"
#include "proto/signal_peer_connection.pb.h"
#include "proto/signal_response.pb.h"
#include "proto/signal_stream.pb.h"
#include "proto/signal_subscribe.pb.h"
#include "testing/common/hex_text.h"

namespace signal_msg {
namespace {

using vela::testing::Hex;
using vela::testing::ToHex;

// The varint of -1 for int32 and enum fields: protobuf sign-extends the value to 64 bits, and 64
// bits in groups of seven take ten bytes. Nine groups of ones carry the continuation bit (ff) and
// the tenth holds the one bit left over (01). Callers put std::string on the left of the plus
// because two char pointers can't be added.
const char kMinusOne[] = "ff ff ff ff ff ff ff ff ff 01";

// One row of the serialisation table. Rows hold code, not bytes: build runs in the loop at the end
// of the test, inside the trace that names its row.
struct GoldenCase {
  const char* name;
  std::function<std::string()> build;
  // Expected bytes as spaced hex text. An empty string is a real expectation: the message must
  // write nothing at all.
  std::string hex;
};

// Each row fills a message through its setters, serialises it and compares the bytes with a fixed
// text. A tag is the field number times eight plus the wire type, so renumbering a field, changing
// its type or its presence rule shows up here as different bytes, even where both ends of the
// program would still agree with each other.
TEST(SignalMsgWire, MessagesSerialiseToTheirGoldenBytes) {
  const std::vector<GoldenCase> cases = {
      {"JoinRequest with empty user agent texts",
       [] {
         JoinRequest m;
         auto* ua = m.mutable_user_agent();
         // The mutable_ accessors mark a submessage as present even if nothing is set in it. The
         // three calls give 0a 00, 12 00 and 1a 00, six bytes, which the outer record announces as
         // 1a 06.
         ua->mutable_os();
         ua->mutable_runtime();
         ua->mutable_sdk();
         return m.SerializeAsString();
       },
       "1a 06 0a 00 12 00 1a 00"},
      {"Sdk writes version before type",
       [] {
         Sdk m;
         m.set_version("1");
         m.set_type("C");
         return m.SerializeAsString();
       },
       "0a 01 31 12 01 43"},
      {"RejoinResponse of zero versions", [] { return RejoinResponse().SerializeAsString(); }, ""},
      {"RoomInfo with only collate_enable",
       [] {
         RoomInfo m;
         // Field 18 with wire type 0 is tag 144, which no longer fits in seven bits and is written
         // as 90 01. The last 01 is the value true.
         m.set_collate_enable(true);
         return m.SerializeAsString();
       },
       "90 01 01"},
      {"RoomInfo two participants, one empty group",
       [] {
         RoomInfo m;
         m.add_participants()->set_id("a");
         m.add_participants()->set_id("b");
         // An element of a repeated field is written even if it is empty, since dropping it would
         // change the count. Tag 82 01 is field 16 with wire type 2, and 00 is the length.
         m.add_group_list("");
         return m.SerializeAsString();
       },
       "1a 03 0a 01 61 1a 03 0a 01 62 82 01 00"},
      {"RoomInfo uint32 and two-byte tags",
       [] {
         RoomInfo m;
         // An unsigned 32-bit maximum isn't sign-extended, so it takes five bytes (ff ff ff ff 0f)
         // where an int32 of -1 takes ten. Changing this field to int32 would change the bytes for
         // large masks.
         m.set_ssrc_mask(4294967295u);
         m.set_group_list_ver(1);
         m.set_collate_interval(2);
         return m.SerializeAsString();
       },
       "70 ff ff ff ff 0f 88 01 01 98 01 02"},
      {"ParticipantInfo ver -1", [] {
         ParticipantInfo m;
         m.set_ver(-1);
         return m.SerializeAsString();
       },
       std::string("20 ") + kMinusOne},
      {"Permission all false", [] { return Permission().SerializeAsString(); }, ""},
      {"PermissionInfo unset pairs", [] { return PermissionInfo().SerializeAsString(); }, ""},
      {"QueryParticipantsRequest",
       [] {
         QueryParticipantsRequest m;
         m.add_pids("p1");
         m.set_tid("7");
         m.set_trace_id("t");
         return m.SerializeAsString();
       },
       "1a 02 70 31 22 01 37 2a 01 74"},
      {"QueryParticipantsVerResponse",
       [] {
         QueryParticipantsVerResponse m;
         auto* p = m.add_participants();
         p->set_id("a");
         p->set_ver(3);
         m.set_total_ver(5);
         return m.SerializeAsString();
       },
       "0a 05 0a 01 61 10 03 10 05"},
      {"QueryParticipantsResponse puts total_ver first",
       [] {
         // Here total_ver is field 1 and participants is field 3, while the preceding
         // QueryParticipantsVerResponse has participants as 1 and total_ver as 2. The two layouts
         // are not interchangeable.
         QueryParticipantsResponse m;
         m.set_total_ver(5);
         m.add_participants()->set_id("a");
         return m.SerializeAsString();
       },
       "08 05 1a 03 0a 01 61"},
      {"CollateRequest",
       [] {
         CollateRequest m;
         // The option record is 15 bytes (0f): three for the connection id, four for the direction
         // and four for each of the two session ids. The tid follows outside it as field 2.
         auto* o = m.add_options();
         o->set_connection_id("c");
         o->set_direction("in");
         o->add_session_ids("s1");
         o->add_session_ids("s2");
         m.set_tid("9");
         return m.SerializeAsString();
       },
       "0a 0f 0a 01 63 12 02 69 6e 1a 02 73 31 1a 02 73 32 12 01 39"},
      {"MediaStateValue negative loss rate",
       [] {
         MediaStateValue m;
         m.set_timestamp(1);
         m.set_lose_rate(-1);
         m.set_rtt(20);
         return m.SerializeAsString();
       },
       std::string("08 01 10 ") + kMinusOne + " 18 14"},
      {"SyncDataRequest of type DATA_TYPE_STREAM",
       [] {
         SyncDataRequest m;
         // This enumerator has the value zero and the field has no presence, so setting it leaves
         // no trace on the wire. A reader can't tell it from a request whose type was never set.
         m.set_type(DATA_TYPE_STREAM);
         return m.SerializeAsString();
       },
       ""},
      {"LeaveGroupRequest with unlisted reason 7",
       [] {
         LeaveGroupRequest m;
         // proto3 enumerations are open: a number without an enumerator is stored and written as
         // it is, here 10 07, and is not replaced by a default.
         m.set_reason_code(static_cast<LeaveReason>(7));
         return m.SerializeAsString();
       },
       "10 07"},
      {"DropNotification code -1",
       [] {
         DropNotification m;
         m.set_code(-1);
         return m.SerializeAsString();
       },
       std::string("18 ") + kMinusOne},
      {"VideoParameters resolution_level 0 is written",
       [] {
         VideoParameters m;
         // This field tracks presence, so an explicit 0 is written as 40 00. If it lost its
         // presence, level 0 would vanish from the wire and look like a level that was never set.
         m.set_resolution_level(0);
         return m.SerializeAsString();
       },
       "40 00"},
      {"VideoStreamTrackDesc packs spare_5 and writes the ratio as a double",
       [] {
         VideoStreamTrackDesc m;
         // A packed field writes one tag and one length for all its values: 2a 02, then 01 02. The
         // ratio has tag 69, field 13 with wire type 1, followed by the eight bytes of the double
         // 1.0, lowest byte first, which is why f0 3f comes last.
         m.add_spare_5(1);
         m.add_spare_5(2);
         m.set_highest_resolution_level(-1);
         m.set_av1_bitrate_ratio(1.0);
         return m.SerializeAsString();
       },
       std::string("2a 02 01 02 60 ") + kMinusOne + " 69 00 00 00 00 00 00 f0 3f"},
      {"BatchUnpublishRequest with only a connection",
       [] {
         BatchUnpublishRequest m;
         m.set_connection_id("c");
         return m.SerializeAsString();
       },
       "1a 01 63"},
      {"BatchPublishRequest with empty media and both flags",
       [] {
         BatchPublishRequest m;
         m.set_simulcast(true);
         m.set_support_temporal_layer(true);
         m.mutable_media();
         return m.SerializeAsString();
       },
       "28 01 38 01 52 00"},
      {"BatchPublishRequest flags false",
       [] {
         BatchPublishRequest m;
         // Both flags lack presence, so false equals the default and is left out. The row above
         // shows the same two flags as 28 01 and 38 01 when true.
         m.set_simulcast(false);
         m.set_support_temporal_layer(false);
         return m.SerializeAsString();
       },
       ""},
      {"ErrorMsg negative code",
       [] {
         ErrorMsg m;
         // The low seven bits of -3 are 7d, and with the continuation bit they become fd. The sign
         // extension fills the other nine bytes just as it does for -1.
         m.set_code(-3);
         return m.SerializeAsString();
       },
       "10 fd ff ff ff ff ff ff ff ff 01"},
      {"ErrorMsgs without entries",
       [] {
         ErrorMsgs m;
         m.set_global_status("ok");
         return m.SerializeAsString();
       },
       "0a 02 6f 6b"},
      {"ErrorMsgs empty", [] { return ErrorMsgs().SerializeAsString(); }, ""},
      {"VideoStreamFormat empty", [] { return VideoStreamFormat().SerializeAsString(); }, ""},
      {"VideoStreamOptional with one empty format",
       [] {
         VideoStreamOptional m;
         m.add_format();
         return m.SerializeAsString();
       },
       "0a 00"},
      {"AudioFormatPreference set empty format",
       [] {
         AudioFormatPreference m;
         m.mutable_format();
         return m.SerializeAsString();
       },
       "0a 00"},
      {"AudioFormatPreference unset format", [] { return AudioFormatPreference().SerializeAsString(); }, ""},
      {"VideoStreamPara negative packed frame rate",
       [] {
         VideoStreamPara m;
         // In a packed field a negative int32 is also ten bytes long, so the length after the tag
         // is 0a for a single value.
         m.add_framerate(-1);
         return m.SerializeAsString();
       },
       std::string("1a 0a ") + kMinusOne},
      {"Candidate negative m-line index",
       [] {
         Candidate m;
         m.set_sdp_m_line_index(-1);
         return m.SerializeAsString();
       },
       std::string("10 ") + kMinusOne},
      {"CreatePeerConnectionRequest field 16",
       [] {
         CreatePeerConnectionRequest m;
         // Field 16 is the first number whose tag needs two bytes: 16 times eight is 128, written
         // as 80 01.
         m.set_spare_16(true);
         return m.SerializeAsString();
       },
       "80 01 01"},
      {"StreamControlRequest field 9 set but empty",
       [] {
         StreamControlRequest m;
         // Calling the mutable accessor without using its result is enough to create the
         // submessage. It is written as 4a 00, while the next row, which never touches the field,
         // writes nothing.
         m.mutable_resolution_bitrate_update_data();
         return m.SerializeAsString();
       },
       "4a 00"},
      {"StreamControlRequest field 9 never set", [] { return StreamControlRequest().SerializeAsString(); }, ""},
      {"StreamControlRequest negative int32 fields",
       [] {
         StreamControlRequest m;
         m.set_resolution(-1);
         // The nested record is 11 bytes (0b): one for the tag 10 and ten for the negative value.
         // The outer resolution has a smaller field number, 8, and so comes before it.
         m.mutable_resolution_bitrate_update_data()->set_min_bitrate(-1);
         return m.SerializeAsString();
       },
       std::string("40 ") + kMinusOne + " 4a 0b 10 " + kMinusOne},
      {"QueryStreamsResponse empty", [] { return QueryStreamsResponse().SerializeAsString(); }, ""},
      {"QueryStreamsVerResponse empty", [] { return QueryStreamsVerResponse().SerializeAsString(); }, ""},
      {"QueryStreamsRequest keeps duplicates and empty ids",
       [] {
         QueryStreamsRequest m;
         m.add_stream_ids("a");
         // Repeated strings are a plain list: the empty id and the second "a" are kept in their
         // places, with no sorting or removal of duplicates.
         m.add_stream_ids("");
         m.add_stream_ids("a");
         return m.SerializeAsString();
       },
       "1a 01 61 1a 00 1a 01 61"},
      {"MediaPubOptionsSpecify empty", [] { return MediaPubOptionsSpecify().SerializeAsString(); }, ""},
      {"PublishRequest with created empty options",
       [] {
         PublishRequest m;
         m.mutable_media_pub_options_specify();
         return m.SerializeAsString();
       },
       "2a 00"},
      {"VideoPubOptions spare_4",
       [] {
         VideoPubOptions m;
         m.set_spare_4(true);
         return m.SerializeAsString();
       },
       "20 01"},
      {"AudioPubOptions auto_mix order with an empty entry",
       [] {
         AudioPubOptions m;
         m.add_auto_mix("b");
         m.add_auto_mix("");
         m.add_auto_mix("b");
         return m.SerializeAsString();
       },
       "1a 01 62 1a 00 1a 01 62"},
      {"Stream id and ver",
       [] {
         Stream m;
         m.set_id("a");
         m.set_ver(1);
         return m.SerializeAsString();
       },
       "0a 01 61 28 01"},
      {"StreamAudioDesc packed ssrc",
       [] {
         StreamAudioDesc m;
         m.add_ssrc(1);
         // 300 needs two varint bytes: the low seven bits are 2c, sent as ac, and the rest is 02.
         // With the single byte for 1 the packed length is 3.
         m.add_ssrc(300);
         return m.SerializeAsString();
       },
       "32 03 01 ac 02"},
      {"StreamNotification remove",
       [] {
         StreamNotification m;
         m.set_stream_id("s1");
         m.set_status("remove");
         m.set_total_ver(5);
         return m.SerializeAsString();
       },
       "0a 02 73 31 12 06 72 65 6d 6f 76 65 18 05"},
      {"StreamMsg int_value -1",
       [] {
         StreamMsg m;
         m.set_int_value(-1);
         return m.SerializeAsString();
       },
       std::string("78 ") + kMinusOne},
      {"StreamMsg empty stream_status is written",
       [] {
         StreamMsg m;
         // This string tracks presence, so setting it to empty still writes a record, tag 5a and
         // length 00.
         m.set_stream_status("");
         return m.SerializeAsString();
       },
       "5a 00"},
      {"SubscriptionControlRequest empty track",
       [] {
         SubscriptionControlRequest m;
         // The two empty strings behave differently. room_id has no presence and is dropped, while
         // track belongs to a oneof, where setting a member selects it whatever its value, so 3a
         // 00 is written.
         m.set_room_id("");
         m.set_track("");
         return m.SerializeAsString();
       },
       "3a 00"},
      {"SubscriptionControlRequest empty media_update",
       [] {
         SubscriptionControlRequest m;
         m.mutable_media_update();
         return m.SerializeAsString();
       },
       "32 00"},
      {"SubscriptionControlRequest track after media_update",
       [] {
         SubscriptionControlRequest m;
         m.mutable_media_update()->mutable_video()->set_from("x");
         // Selecting track clears media_update, because both are members of the same oneof. The
         // nested "x" set a line earlier must therefore be missing from the bytes.
         m.set_track("v");
         return m.SerializeAsString();
       },
       "3a 01 76"},
      {"SubscriptionControlRequest writes in number order",
       [] {
         SubscriptionControlRequest m;
         // The setters run in the order 9, 7, 4, but the bytes come out as fields 4, 7, 9. The
         // order of the calls has no effect across different fields.
         m.set_trace_id("t");
         m.set_track("a");
         m.set_operation("p");
         return m.SerializeAsString();
       },
       "22 01 70 3a 01 61 4a 01 74"},
      {"BatchSubscribeRequest temporal layer flag between fields 3 and 5",
       [] {
         BatchSubscribeRequest m;
         m.set_client_type("w");
         m.set_support_temporal_layer(true);
         m.set_connection_id("c");
         return m.SerializeAsString();
       },
       "1a 01 63 20 01 2a 01 77"},
      {"BatchSubscribeRequest with set but empty media",
       [] {
         BatchSubscribeRequest m;
         m.mutable_media();
         return m.SerializeAsString();
       },
       "3a 00"},
      {"BatchUnsubscribeRequest empty audio element",
       [] {
         BatchUnsubscribeRequest m;
         m.add_audio("");
         m.add_audio("b");
         return m.SerializeAsString();
       },
       "22 00 22 01 62"},
      {"MediaBatchSubOptions one empty audio entry",
       [] {
         MediaBatchSubOptions m;
         m.add_audio();
         return m.SerializeAsString();
       },
       "0a 00"},
      {"VideoBatchSubOptions field order",
       [] {
         VideoBatchSubOptions m;
         // The setters go from field 7 down to field 3 and the output goes up from 3 to 7. Numbers
         // 1, 2 and 3 mark the submessages, so swapping ssrc_group (field 4) with sub_ssrc_group
         // (field 7) would be seen.
         m.mutable_sub_ssrc_group()->set_ssrc(1);
         m.mutable_format()->set_codec("v");
         m.mutable_parameters()->set_framerate(2);
         m.add_ssrc_group()->set_ssrc(3);
         m.set_track_id("t");
         return m.SerializeAsString();
       },
       "1a 01 74 22 02 08 03 2a 02 18 02 32 03 0a 01 76 3a 02 08 01"},
      {"GroupInfo empty", [] { return GroupInfo().SerializeAsString(); }, ""},
      {"GroupInfo ver 0",
       [] {
         GroupInfo m;
         m.set_id("g");
         // The ver of a group has no presence, so 0 is left out. SyncFullData further down treats
         // its own ver the other way and writes the zero.
         m.set_ver(0);
         return m.SerializeAsString();
       },
       "0a 01 67"},
      {"GroupChangeLog empty msg_id is written",
       [] {
         GroupChangeLog m;
         m.set_msg_id("");
         return m.SerializeAsString();
       },
       "32 00"},
      {"GroupChangeLog msg_id never set", [] { return GroupChangeLog().SerializeAsString(); }, ""},
      {"GroupChangeLog type OPT_TYPE_REMOVE",
       [] {
         GroupChangeLog m;
         m.set_type(OPT_TYPE_REMOVE);
         return m.SerializeAsString();
       },
       "10 01"},
      {"ObserveAllGroupsRequest", [] { return ObserveAllGroupsRequest().SerializeAsString(); }, ""},
      {"UnobserveAllGroupsRequest", [] { return UnobserveAllGroupsRequest().SerializeAsString(); }, ""},
      {"JoinGroupRequest g1 with both flags",
       [] {
         JoinGroupRequest m;
         m.set_group_id("g1");
         m.set_auto_join_group_audio(true);
         m.set_auto_leave_channel_audio(true);
         return m.SerializeAsString();
       },
       "0a 02 67 31 18 01 20 01"},
      {"JoinGroupRequest g1 with both flags false",
       [] {
         JoinGroupRequest m;
         m.set_group_id("g1");
         m.set_auto_join_group_audio(false);
         m.set_auto_leave_channel_audio(false);
         return m.SerializeAsString();
       },
       "0a 02 67 31"},
      {"JoinGroupResponse explicit false",
       [] {
         JoinGroupResponse m;
         // An explicit false is written as 20 00 because this flag tracks presence. The flags of
         // JoinGroupRequest above don't, and disappear when false.
         m.set_join_group_audio_success(false);
         return m.SerializeAsString();
       },
       "20 00"},
      {"JoinGroupResponse flag never set", [] { return JoinGroupResponse().SerializeAsString(); }, ""},
      {"JoinGroupResponse code -1",
       [] {
         JoinGroupResponse m;
         m.set_code(-1);
         return m.SerializeAsString();
       },
       std::string("08 ") + kMinusOne},
      {"LeaveGroupRequest NORMAL_LEAVE",
       [] {
         LeaveGroupRequest m;
         m.set_reason_code(NORMAL_LEAVE);
         return m.SerializeAsString();
       },
       ""},
      {"RemoveGroupPropertiesRequest three keys, second empty",
       [] {
         RemoveGroupPropertiesRequest m;
         m.add_keys("a");
         m.add_keys("");
         m.add_keys("c");
         return m.SerializeAsString();
       },
       "12 01 61 12 00 12 01 63"},
      {"SyncFullData zeros",
       [] {
         SyncFullData m;
         // All three counters track presence, so a zero version, page count and page number are
         // written as three records. The fresh message in the next row writes nothing, which keeps
         // "zero" and "not set" apart.
         m.set_ver(0);
         m.set_total_pages(0);
         m.set_paging_seq(0);
         return m.SerializeAsString();
       },
       "08 00 10 00 18 00"},
      {"SyncFullData fresh", [] { return SyncFullData().SerializeAsString(); }, ""},
      {"SyncFullData pages after fields 1 to 3",
       [] {
         SyncFullData m;
         m.mutable_group_list_data();
         m.mutable_group_data();
         m.set_ver(1);
         return m.SerializeAsString();
       },
       "08 01 52 00 5a 00"},
      {"SyncDataRequest empty id",
       [] {
         SyncDataRequest m;
         m.set_id("");
         return m.SerializeAsString();
       },
       "12 00"},
      {"SyncDataResponse SYNC_OK", [] {
         SyncDataResponse m;
         m.set_code(SYNC_OK);
         return m.SerializeAsString();
       },
       ""},
      {"SyncDataResponse SYNC_PART_SUC",
       [] {
         SyncDataResponse m;
         // The partial success value is 10 and so is written as 08 0a, whereas SYNC_OK is zero and
         // leaves an empty message.
         m.set_code(SYNC_PART_SUC);
         return m.SerializeAsString();
       },
       "08 0a"},
      {"SyncChangeLog field 1 records first",
       [] {
         SyncChangeLog m;
         // The group log is added first but is field 2, so it lands after both entries of the list
         // log, which is field 1. Within field 1 the entries keep the order in which they were
         // added (ver 1, then 2).
         m.add_group_change_logs()->set_ver(3);
         m.add_group_list_change_logs()->set_ver(1);
         m.add_group_list_change_logs()->set_ver(2);
         return m.SerializeAsString();
       },
       "0a 02 08 01 0a 02 08 02 12 02 08 03"},
  };
  for (const auto& c : cases) {
    // The lambdas all look alike in a failure report, so the trace adds the row's name to it.
    SCOPED_TRACE(c.name);
    // The expected text goes to bytes and back, so both sides are in the same hex format and a
    // difference in spacing in the table doesn't count. A mismatch doesn't end the test, and the
    // remaining rows still run.
    EXPECT_EQ(ToHex(c.build()), ToHex(Hex(c.hex)));
  }
}

// One row of the parsing table: hex input and a function that parses it and checks the fields it
// yields.
struct ParseCase {
  const char* name;
  std::string hex;
  // Returns void because the ASSERT macros leave the enclosing function with a plain return. A
  // failed ASSERT thus ends this row's lambda and the loop goes on with the next row.
  std::function<void(const std::string&)> check;
};

// The opposite direction of the golden table: fixed bytes go in and fields are read back. It also
// feeds input that the serialiser wouldn't produce, such as two members of one oneof, interleaved
// records and an unpacked list.
TEST(SignalMsgWire, GoldenBytesParseIntoTheirFields) {
  const std::vector<ParseCase> cases = {
      {"participant notification with participant_id", "0a 04 6a 6f 69 6e 10 07 5a 02 75 31",
       [](const std::string& b) {
         ParticipantNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.action(), "join");
         EXPECT_EQ(m.total_ver(), 7);
         ASSERT_EQ(m.data_case(), ParticipantNotification::kParticipantId);
         EXPECT_EQ(m.participant_id(), "u1");
       }},
      {"participant notification with property data",
       "0a 06 75 70 64 61 74 65 10 08 62 0a 0a 02 75 31 10 02 1a 02 7b 7d",
       [](const std::string& b) {
         ParticipantNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.action(), "update");
         EXPECT_EQ(m.total_ver(), 8);
         // Field 12 has length 0a: four bytes of id, two of version and four for the text {}.
         ASSERT_TRUE(m.has_set_properties_data());
         EXPECT_EQ(m.set_properties_data().id(), "u1");
         EXPECT_EQ(m.set_properties_data().ver(), 2);
         EXPECT_EQ(m.set_properties_data().properties_json_str(), "{}");
       }},
      {"participant notification keeps the last oneof member", "5a 01 61 62 00",
       [](const std::string& b) {
         ParticipantNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         // Two members of the oneof arrive, field 11 and then an empty field 12. The later record
         // wins even though it carries no content, so the participant id is gone.
         EXPECT_EQ(m.data_case(), ParticipantNotification::kSetPropertiesData);
       }},
      {"network state", "0a 01 78 12 0e 0a 02 75 31 10 01 1a 06 08 64 10 05 18 28",
       [](const std::string& b) {
         NetworkStateNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.status(), "x");
         ASSERT_EQ(m.data_size(), 1);
         EXPECT_EQ(m.data(0).pid(), "u1");
         EXPECT_EQ(m.data(0).ver(), 1);
         EXPECT_EQ(m.data(0).value().timestamp(), 100);
         EXPECT_EQ(m.data(0).value().lose_rate(), 5);
         EXPECT_EQ(m.data(0).value().rtt(), 40);
       }},
      {"room info uint32 stays unsigned", "68 ff ff ff ff 0f",
       [](const std::string& b) {
         RoomInfo m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.ssrc_client_sequence(), 4294967295u);
       }},
      {"join response without room reads the default room", "2a 01 70",
       [](const std::string& b) {
         JoinResponse m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_FALSE(m.has_room());
         EXPECT_EQ(m.room().participants_size(), 0);
         EXPECT_EQ(m.room().ssrc_mask(), 0u);
         // Reading an absent submessage doesn't create one: the getter returns the shared
         // immutable default object, which the equal addresses prove. Readers need no null check,
         // but must ask has_room() to learn whether a room was sent.
         EXPECT_EQ(&m.room(), &RoomInfo::default_instance());
       }},
      {"interleaved participants and streams", "1a 03 0a 01 61 22 03 0a 01 73 1a 03 0a 01 62",
       [](const std::string& b) {
         GetParticipantsAndStreamsResponse m;
         ASSERT_TRUE(m.ParseFromString(b));
         // Records of a repeated field need not be adjacent. The stream sits between the two
         // participants, and each list still keeps its own order of arrival.
         ASSERT_EQ(m.participants_size(), 2);
         EXPECT_EQ(m.participants(0).id(), "a");
         EXPECT_EQ(m.participants(1).id(), "b");
         ASSERT_EQ(m.streams_size(), 1);
         EXPECT_EQ(m.streams(0).id(), "s");
       }},
      {"response status 2 is kept", "08 02",
       [](const std::string& b) {
         Response m;
         ASSERT_TRUE(m.ParseFromString(b));
         // The value is compared as an integer because the parser keeps numbers that may have no
         // enumerator. Code that switches on the status has to expect such values.
         EXPECT_EQ(static_cast<int>(m.status()), 2);
       }},
      {"empty response", "",
       [](const std::string& b) {
         Response m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.status(), Ok);
         EXPECT_EQ(m.reply_case(), Response::REPLY_NOT_SET);
         EXPECT_TRUE(m.tid().empty());
       }},
      {"response with error_msgs has no reason", "08 01 5a 01 78 82 01 00",
       [](const std::string& b) {
         Response m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.reply_case(), Response::kErrorMsgs);
         // The reason (field 11) comes first and error_msgs (field 16) replaces it, as both are
         // members of the reply oneof. Asking for a member that isn't selected is allowed and
         // gives its default, here an empty string.
         EXPECT_TRUE(m.reason().empty());
       }},
      {"sync notification", "08 05 10 07 42 06 0a 02 67 31 10 03",
       [](const std::string& b) {
         SyncNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.streams_ver(), 5);
         EXPECT_EQ(m.participants_ver(), 7);
         ASSERT_EQ(m.group_ver_size(), 1);
         EXPECT_EQ(m.group_ver(0).id(), "g1");
         EXPECT_EQ(m.group_ver(0).ver(), 3);
       }},
      {"empty sync notification", "",
       [](const std::string& b) {
         SyncNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.streams_ver() + m.participants_ver() + m.conference_ver() + m.group_list_ver(), 0);
         EXPECT_EQ(m.group_ver_size(), 0);
       }},
      {"drop code -1", std::string("18 ") + kMinusOne,
       [](const std::string& b) {
         DropNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.code(), -1);
       }},
      {"notification item keeps the last member", "7a 00 82 01 00",
       [](const std::string& b) {
         NotificationItem m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.notification_case(), NotificationItem::kConferenceNotification);
       }},
      {"notification item with only an event", "0a 01 65",
       [](const std::string& b) {
         NotificationItem m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.event(), "e");
         EXPECT_EQ(m.notification_case(), NotificationItem::NOTIFICATION_NOT_SET);
       }},
      {"batch keeps item order", "0a 03 0a 01 61 0a 03 0a 01 62",
       [](const std::string& b) {
         BatchNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         ASSERT_EQ(m.notifications_size(), 2);
         EXPECT_EQ(m.notifications(0).event(), "a");
         EXPECT_EQ(m.notifications(1).event(), "b");
       }},
      {"packed spare_5 sent unpacked", "28 01 28 02",
       [](const std::string& b) {
         VideoStreamTrackDesc m;
         ASSERT_TRUE(m.ParseFromString(b));
         // The field is declared packed, but a parser must accept the unpacked form as well: two
         // records with tag 28, one value each.
         ASSERT_EQ(m.spare_5_size(), 2);
         EXPECT_EQ(m.spare_5(1), 2u);
       }},
      {"error msg negative code", "10 fd ff ff ff ff ff ff ff ff 01",
       [](const std::string& b) {
         ErrorMsg m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.code(), -3);
         EXPECT_EQ(m.origin().id(), "");
       }},
      {"failover without actions", "12 01 6d",
       [](const std::string& b) {
         ServerFailoverNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.actions_size(), 0);
       }},
      {"failover actions keep order", "0a 03 0a 01 61 0a 03 0a 01 62",
       [](const std::string& b) {
         ServerFailoverNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         ASSERT_EQ(m.actions_size(), 2);
         EXPECT_EQ(m.actions(0).action_name(), "a");
         EXPECT_EQ(m.actions(1).action_name(), "b");
       }},
      {"progress without data", "12 01 73",
       [](const std::string& b) {
         ProgressNotification m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_FALSE(m.has_data());
         EXPECT_EQ(m.data().type(), "");
         EXPECT_EQ(m.data().sdp(), "");
       }},
      {"stream data without data", "0a 01 61",
       [](const std::string& b) {
         StreamData m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_FALSE(m.has_data());
         EXPECT_EQ(&m.data(), &Stream::default_instance());
       }},
      {"stream control field 9 presence", "4a 00",
       [](const std::string& b) {
         StreamControlRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_TRUE(m.has_resolution_bitrate_update_data());
         // ParseFromString clears the message before it reads, so parsing empty input into the
         // same object removes the presence left by the first parse. MergeFromString would have
         // kept it.
         ASSERT_TRUE(m.ParseFromString(""));
         EXPECT_FALSE(m.has_resolution_bitrate_update_data());
       }},
      {"subscription control media_update set but empty", "32 00",
       [](const std::string& b) {
         SubscriptionControlRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.data_case(), SubscriptionControlRequest::kMediaUpdate);
       }},
      {"subscription control field 6 then field 7", "32 00 3a 01 61",
       [](const std::string& b) {
         SubscriptionControlRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         ASSERT_EQ(m.data_case(), SubscriptionControlRequest::kTrack);
         EXPECT_EQ(m.track(), "a");
       }},
      {"repeated string field: last wins, nested records merge", "1a 01 61 1a 01 62 32 05 0a 03 0a 01 78 32 06 12 04 12 02 18 05",
       [](const std::string& b) {
         SubscriptionControlRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_EQ(m.subscription_id(), "b");
         // Scalars and submessages treat a repeated record differently. For subscription_id the
         // later "b" replaces "a". The two field 6 records select the same oneof member, so they
         // are merged: the audio source "x" comes from the first and the frame rate 5 from the
         // second.
         ASSERT_EQ(m.data_case(), SubscriptionControlRequest::kMediaUpdate);
         EXPECT_EQ(m.media_update().audio().from(), "x");
         EXPECT_EQ(m.media_update().video().parameters().framerate(), 5);
       }},
      {"non-zero varint reads as true", "20 05",
       [](const std::string& b) {
         BatchSubscribeRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         // A bool is read from a varint, and 5 counts as true like any other non-zero value.
         // Written out again it would become 01, so such input doesn't round trip byte for byte.
         EXPECT_TRUE(m.support_temporal_layer());
       }},
      {"empty audio element keeps the count", "22 00 22 01 62",
       [](const std::string& b) {
         BatchUnsubscribeRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         ASSERT_EQ(m.audio_size(), 2);
         EXPECT_EQ(m.audio(0), "");
         EXPECT_EQ(m.audio(1), "b");
       }},
      {"group change log msg_id presence", "32 00",
       [](const std::string& b) {
         GroupChangeLog m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_TRUE(m.has_msg_id());
         ASSERT_TRUE(m.ParseFromString(""));
         EXPECT_FALSE(m.has_msg_id());
       }},
      {"join group response flag presence", "20 00",
       [](const std::string& b) {
         JoinGroupResponse m;
         ASSERT_TRUE(m.ParseFromString(b));
         EXPECT_TRUE(m.has_join_group_audio_success());
         EXPECT_FALSE(m.join_group_audio_success());
         // The second input holds just the code. The flag must read as unset afterwards, not as a
         // leftover false from the first parse.
         ASSERT_TRUE(m.ParseFromString(Hex("08 01")));
         EXPECT_FALSE(m.has_join_group_audio_success());
       }},
      {"remove group properties keys round trip", "12 01 61 12 00 12 01 63",
       [](const std::string& b) {
         RemoveGroupPropertiesRequest m;
         ASSERT_TRUE(m.ParseFromString(b));
         ASSERT_EQ(m.keys_size(), 3);
         EXPECT_EQ(m.keys(1), "");
         EXPECT_EQ(m.keys(2), "c");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Hex(c.hex));
  }
}

// Parsing then serialising again gives the same bytes: unknown records (also a
// known number with another wire type), open enumeration values, spare fields
// and explicitly present zeros all survive.
TEST(SignalMsgWire, RoundTripsKeepUnknownRecordsOpenEnumsAndPresentZeros) {
  // One row of the round trip table. A single hex text serves as both the input and the expected
  // output.
  struct RoundTrip {
    const char* name;
    std::function<std::string(const std::string&)> reserialise;
    std::string hex;
  };
  // Makes a parse-and-write function for a message type. The argument is there for its type alone,
  // so a default-constructed message is enough.
  auto via = [](auto prototype) {
    return [](const std::string& b) {
      // The name stands inside decltype and is not evaluated, so the lambda needs no capture, and
      // each call starts from a fresh message.
      decltype(prototype) m;
      // EXPECT, not ASSERT, because this lambda returns a string and the fatal macros work only in
      // functions that return void.
      EXPECT_TRUE(m.ParseFromString(b));
      return m.SerializeAsString();
    };
  };
  // The runtime writes unknown records after the known fields, in their order of arrival, so the
  // inputs place them last: in the first row fields 5 and 6 stand behind field 11. Putting them in
  // number order would make the row fail. A known number with another wire type counts as unknown
  // too: Stream has ver as varint field 5, so 2a 01 7a (field 5 with a length) is kept aside and
  // written back unchanged.
  const std::vector<RoundTrip> cases = {
      {"Response fields 5 to 10", via(Response()), "08 01 5a 01 78 28 07 32 01 61"},
      {"Response open status", via(Response()), "08 09"},
      {"SubscriptionControlRequest field 5 after field 9", via(SubscriptionControlRequest()),
       "1a 01 73 4a 01 74 2d 01 02 03 04"},
      {"GroupInfo unknown field 9 after field 5", via(GroupInfo()), "0a 01 67 2a 03 0a 01 6b 48 01"},
      {"GroupUpdateOpt update_action 9", via(GroupUpdateOpt()), "08 09"},
      {"LeaveGroupRequest reason 7", via(LeaveGroupRequest()), "10 07"},
      {"SyncDataRequest open type and empty id", via(SyncDataRequest()), "08 63 12 00"},
      {"SyncFullData present zeros", via(SyncFullData()), "08 00 10 00 18 00"},
      {"VideoParameters resolution_level 0", via(VideoParameters()), "40 00"},
      {"StreamInfo spare_7 and StreamVideoParameters spares", via(StreamVideoDesc()),
       "42 04 28 01 30 02"},
      {"Stream info spare_7", via(Stream()), "22 02 38 07"},
      {"known field with another wire type", via(Stream()), "0a 01 61 2a 01 7a"},
      {"ObserveAllGroupsRequest keeps foreign records", via(ObserveAllGroupsRequest()), "08 01 12 01 61"},
      {"JoinGroupResponse explicit false", via(JoinGroupResponse()), "20 00"},
      {"GroupListChangeLog empty msg_id", via(GroupListChangeLog()), "22 00"},
      {"AudioFormatPreference list order", via(AudioFormatPreference()),
       "12 03 0a 01 61 12 03 0a 01 62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with the input itself catches a dropped record, a changed order and a zero that
    // lost its presence alike.
    EXPECT_EQ(ToHex(c.reserialise(Hex(c.hex))), ToHex(Hex(c.hex)));
  }
}

// Any string field holding invalid UTF-8, however deep, fails the whole parse.
TEST(SignalMsgWire, InvalidUtf8FailsTheParse) {
  // One row of the rejection table: a parser for one message type and bytes whose framing is
  // correct but whose text is not.
  struct Bad {
    const char* name;
    std::function<bool(const std::string&)> parse;
    std::string hex;
  };
  // Like the helper in the round trip test, but it hands back the result of the parse, since here
  // failure is what is expected.
  auto parser = [](auto prototype) {
    return [](const std::string& b) {
      decltype(prototype) m;
      return m.ParseFromString(b);
    };
  };
  // The rows break UTF-8 in different ways: ff and fe never occur in it, c3 starts a two-byte
  // character that doesn't follow, 80 between two letters is a continuation byte without a start,
  // and c0 80 is an overlong form of zero. The lengths are all right, so the text is the sole
  // reason to fail. For example, 32 05 12 03 0a 01 c3 holds five bytes, then three, then one.
  const std::vector<Bad> cases = {
      {"Response reason", parser(Response()), "08 01 5a 01 ff"},
      {"Video.from inside SubscriptionControlRequest", parser(SubscriptionControlRequest()),
       "32 05 12 03 0a 01 c3"},
      {"track_id deep in BatchSubscribeRequest", parser(BatchSubscribeRequest()),
       "3a 07 12 05 1a 03 61 80 62"},
      {"pid of the second group participant", parser(GroupInfo()), "1a 03 12 01 61 1a 03 12 01 fe"},
      {"not_found_ids element", parser(SyncDataByIdsResponse()), "1a 02 c0 80"},
      {"BatchUnsubscribeRequest audio element", parser(BatchUnsubscribeRequest()), "22 01 ff"},
      {"RemoveGroupPropertiesRequest key", parser(RemoveGroupPropertiesRequest()), "12 01 ff"},
      {"stream attributes inside a join reply", parser(Response()),
       "62 0c 22 0a 2a 08 22 06 1a 04 7b 22 ff 7d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.parse(Hex(c.hex)));
  }
  // The same layouts with valid text parse.
  Response ok;
  // Differs from the first bad row in its last byte alone, 78 in place of ff, which shows that the
  // text and not the framing made that row fail.
  EXPECT_TRUE(ok.ParseFromString(Hex("08 01 5a 01 78")));
}

// Broken framing, in contrast to the bad text of the test before. Response is used for all inputs,
// as these errors lie below the level of a particular schema.
TEST(SignalMsgWire, MalformedRecordsFailTheParse) {
  // In the first input the length promises five bytes and one follows. The second has eleven
  // varint bytes after its tag, one more than the ten that 64 bits can need. The tag 0c is field 1
  // with wire type 4, the end of a group that was never opened.
  const std::vector<std::string> bad = {
      "0a 05 61",              // length past the end
      "08 ff ff ff ff ff ff ff ff ff ff 01",  // varint too long
      "00 01",                 // tag 0
      "0c",                    // end-group without a group
  };
  for (const auto& hex : bad) {
    SCOPED_TRACE(hex);
    Response m;
    EXPECT_FALSE(m.ParseFromString(Hex(hex)));
  }
}

// Serialising invalid UTF-8 logs an error naming the field and still writes it.
TEST(SignalMsgWire, SerialisingInvalidUtf8LogsTheFieldAndWrites) {
  // The log handler is a plain function pointer, so its lambda can't capture, and a static
  // variable is how it reaches the list. The list is allocated and never freed, which leaves no
  // destructor to run at exit.
  static std::vector<std::string>* lines = new std::vector<std::string>();
  // The static list outlives a run of the test, so lines from an earlier run in the same process,
  // as with gtest's repeat option, have to be removed first.
  lines->clear();
  // The handler is global to the process. The call returns the previous one, which is kept so that
  // it can be put back.
  auto old = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
        // Other levels are ignored so that the count below covers errors alone.
        if (level == google::protobuf::LOGLEVEL_ERROR) lines->push_back(message);
      });
  StreamInfo m;
  // The setter takes the bytes without checking them. The check happens during serialisation, so
  // the handler has to be in place before SerializeAsString.
  m.set_type("\xff");
  const std::string bytes = m.SerializeAsString();
  // Restored before the checks, because a failing ASSERT would leave the test at once and later
  // tests would go on logging into this list.
  google::protobuf::SetLogHandler(old);
  // The bad byte is written unchanged. A sender thus gets output and no failure, while a receiver
  // using this schema refuses it, as the parse tests above show for other string fields.
  EXPECT_EQ(ToHex(bytes), "0a 01 ff");
  ASSERT_EQ(lines->size(), 1u);
  // The message gives the full path of package, message and field, which is what lets a reader of
  // the log find the offending setter.
  EXPECT_NE(lines->front().find("signal_msg.StreamInfo.type"), std::string::npos) << lines->front();
}

// Serialised bytes carry no message names, so the golden tables say nothing about the package.
// This test fixes the full names that reflection and log messages report.
TEST(SignalMsgWire, TypeNamesCarryThePackage) {
  EXPECT_EQ(Stream().GetTypeName(), "signal_msg.Stream");
  EXPECT_EQ(SubscriptionControlRequest().GetTypeName(), "signal_msg.SubscriptionControlRequest");
  EXPECT_EQ(BatchUnsubscribeRequest().GetTypeName(), "signal_msg.BatchUnsubscribeRequest");
}

}  // namespace
}  // namespace signal_msg
