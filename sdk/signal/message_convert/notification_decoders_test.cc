// Notification decoders and renderers, alone and inside "batch-notify".
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "proto/signal_response.pb.h"
#include "sdk/signal/message_convert/convert_test_util.h"
#include "sdk/signal/message_convert/message_convert.h"
#include "sdk/signal/protobuf_message_helper.h"

namespace zuv::signal {
namespace {

using test::Canon;
using test::Dump;
using test::Hex;

// One row of a table: a payload for an event and the tree it must decode to. The rows write the
// payload either as hex text through Hex or by filling a message through Bytes.
struct NotifyCase {
  const char* name;
  const char* event;
  std::string bytes;
  // Passed through Canon before the comparison, so the key order in a row is free: some rows put
  // "ver" before "value", others after it.
  std::string expected;  // JSON ("<none>": empty pointer)
};

// Message is named by the caller and Fill is deduced, so a row can pass a generic lambda and set
// just the fields it is about.
template <typename Message, typename Fill>
std::string Bytes(Fill fill) {
  Message m;
  fill(m);
  return m.SerializeAsString();
}

// Uses EXPECT, so one failing row does not hide the results of the rows after it; the trace names
// the event and the row.
void RunCases(const std::vector<NotifyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + ": " + c.name);
    EXPECT_EQ(Dump(DecodeNotification(c.event, c.bytes)), Canon(c.expected));
  }
}

using test::kDefaultStream;

// Pins how "data" is chosen. It is a whole stream when the stream member is set, a change object
// when stream_msg is set, and absent when neither is. Inside a change object, "value" takes the
// shape of the member that was set: text, number, health object, parsed JSON or stream.
TEST(NotificationDecoders, Streams) {
  using signal_msg::StreamNotification;
  // An empty payload is a valid message with its fields at their defaults. It therefore renders as
  // empty text and zeros without "data", and does not count as malformed.
  RunCases({
      {"remove without data", "stream", Hex("0a 02 73 31 12 06 72 65 6d 6f 76 65 18 05"),
       R"({"id":"s1","status":"remove","total_ver":5,"ts":0})"},
      {"empty", "stream", "", R"({"id":"","status":"","total_ver":0,"ts":0})"},
      {"added stream without tracks", "stream",
       Bytes<StreamNotification>([](auto& n) {
         n.set_status("add");
         n.set_ts(-3);
         // Fields filled with "hidden" throughout these tables must not show up in the tree. The
         // comparison covers the whole tree, so an extra key would fail the row.
         n.set_msg_id("hidden");
         n.set_tid("hidden");
         // Touching the member is enough to make it present, so "data" appears with a default
         // stream although no field of it was set.
         n.mutable_stream();
       }),
       std::string(R"({"id":"","status":"add","total_ver":0,"ts":-3,"data":)") + kDefaultStream + "}"},
      {"status update", "stream",
       Bytes<StreamNotification>([](auto& n) {
         n.set_status("update");
         // The status text lands under "value"; "extra_value" and "ver" are shown even though this
         // row leaves them unset.
         n.mutable_stream_msg()->set_field("audio.status");
         n.mutable_stream_msg()->set_stream_status("inactive");
       }),
       R"({"id":"","status":"update","total_ver":0,"ts":0,
           "data":{"field":"audio.status","value":"inactive","extra_value":[],"ver":0}})"},
      {"network health", "stream",
       Bytes<StreamNotification>([](auto& n) {
         // "cutoff" is not set here and still renders as false, so the health object has a fixed
         // set of keys. The negative loss rate of -5 passes through without clamping.
         auto* h = n.mutable_stream_msg()->mutable_network_health();
         h->set_receiving(true);
         h->set_lose_rate(-5);
         h->set_timestamp(1000);
         h->set_tid("hidden");
         n.mutable_stream_msg()->add_extra_value("e1");
         // An empty entry is kept: the result is ["e1",""], not a list of one.
         n.mutable_stream_msg()->add_extra_value("");
         n.mutable_stream_msg()->set_ver(3);
       }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"","ver":3,"extra_value":["e1",""],
           "value":{"receiving":true,"cutoff":false,"timestamp":1000,"loseRate":-5}}})"},
      {"int value", "stream", Bytes<StreamNotification>([](auto& n) { n.mutable_stream_msg()->set_int_value(-2); }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"","value":-2,"extra_value":[],"ver":0}})"},
      {"empty status text is still a value", "stream",
       Bytes<StreamNotification>([](auto& n) { n.mutable_stream_msg()->set_stream_status(""); }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"","value":"","extra_value":[],"ver":0}})"},
      {"properties that are not JSON", "stream",
       Bytes<StreamNotification>([](auto& n) { n.mutable_stream_msg()->set_properties_json_str("{"); }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"","value":"<none>","extra_value":[],"ver":0}})"},
      {"properties", "stream",
       Bytes<StreamNotification>([](auto& n) {
         n.mutable_stream_msg()->set_field("properties");
         n.mutable_stream_msg()->set_properties_json_str(R"({"a":[1]})");
       }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"properties","value":{"a":[1]},"extra_value":[],"ver":0}})"},
      {"active stream", "stream",
       Bytes<StreamNotification>([](auto& n) { n.mutable_stream_msg()->set_active_stream("s9"); }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"","value":"s9","extra_value":[],"ver":0}})"},
      {"whole stream as value", "stream",
       Bytes<StreamNotification>([](auto& n) { n.mutable_stream_msg()->mutable_stream(); }),
       std::string(R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":"","extra_value":[],"ver":0,"value":)") +
           kDefaultStream + "}}"},
      {"update without value", "stream",
       Bytes<StreamNotification>([](auto& n) { n.mutable_stream_msg()->set_field("."); }),
       R"({"id":"","status":"","total_ver":0,"ts":0,"data":{"field":".","extra_value":[],"ver":0}})"},
  });
}

// A participant's "data" has three shapes, a bare id, a change with "id", "ver" and "properties",
// or the full info, and is left out when no member is set.
TEST(NotificationDecoders, ParticipantsAndNetworkState) {
  using signal_msg::ParticipantNotification;
  // Network state differs from that: an entry without a value still renders a "value" object with
  // three zeros, and an empty notification keeps "data" as an empty array.
  RunCases({
      {"participant id", "participant", Hex("0a 04 6a 6f 69 6e 10 07 5a 02 75 31"),
       R"({"action":"join","total_ver":7,"data":"u1"})"},
      {"property change", "participant",
       Hex("0a 06 75 70 64 61 74 65 10 08 62 0a 0a 02 75 31 10 02 1a 02 7b 7d"),
       R"({"action":"update","total_ver":8,"data":{"id":"u1","ver":2,"properties":{}}})"},
      {"participant info", "participant",
       Bytes<ParticipantNotification>([](auto& n) {
         n.set_action("join");
         n.set_msg_id("hidden");
         auto* info = n.mutable_participant_info();
         info->set_id("p");
         info->set_user("u");
         info->set_role("r");
         // Versions are signed, so -1 must come out as -1 and not as a large unsigned number.
         info->set_ver(-1);
         // The text becomes a subtree, {"n":5}, as it does for stream properties.
         info->set_properties_json_str(R"({"n":5})");
       }),
       R"({"action":"join","total_ver":0,"data":{"id":"p","user":"u","role":"r","ver":-1,"properties":{"n":5}}})"},
      {"no member", "participant", Hex("0a 05 6c 65 61 76 65 1a 01 6d"), R"({"action":"leave","total_ver":0})"},
      {"network state", "networkstate", Hex("0a 01 78 12 0e 0a 02 75 31 10 01 1a 06 08 64 10 05 18 28"),
       R"({"status":"x","data":[{"pid":"u1","ver":1,"value":{"loseRate":5,"rtt":40,"timestamp":100}}]})"},
      {"entry without value, negative numbers", "networkstate",
       Hex("12 0d 10 ff ff ff ff ff ff ff ff ff 01 1a 00 12 02 0a 00"),
       R"({"status":"","data":[{"pid":"","ver":-1,"value":{"loseRate":0,"rtt":0,"timestamp":0}},
           {"pid":"","ver":0,"value":{"loseRate":0,"rtt":0,"timestamp":0}}]})"},
      {"negative loss rate", "networkstate", Hex("12 0f 1a 0d 10 ff ff ff ff ff ff ff ff ff 01 18 00"),
       R"({"status":"","data":[{"pid":"","ver":0,"value":{"loseRate":-1,"rtt":0,"timestamp":0}}]})"},
      {"empty network state", "networkstate", "", R"({"status":"","data":[]})"},
  });
}

// Covers the smaller notifications, whose keys do not depend on which fields were set: the empty
// payloads here give the same top-level keys as the filled ones.
TEST(NotificationDecoders, ProgressFailoverDropAndConference) {
  // Empty progress still has a "data" object with empty "type" and "sdp", whereas a stream
  // notification without content drops "data" altogether.
  RunCases({
      {"empty progress", "progress", "", R"({"id":"","status":"","data":{"type":"","sdp":""}})"},
      {"progress with an offer", "progress",
       Bytes<signal_msg::ProgressNotification>([](auto& n) {
         n.set_id("c1");
         n.set_status("soac");
         n.mutable_data()->set_type("offer");
         n.mutable_data()->set_sdp("v=0");
         n.set_msg_id("hidden");
         n.set_trace_id("hidden");
       }),
       R"({"id":"c1","status":"soac","data":{"type":"offer","sdp":"v=0"}})"},
      {"empty failover", "serverFailover", "", R"({"actions":[]})"},
      {"two failover actions", "serverFailover",
       Bytes<signal_msg::ServerFailoverNotification>([](auto& n) {
         // Two actions with different names and connections show that the order of the list is
         // kept and that the fields of one do not leak into the other.
         auto* a = n.add_actions();
         a->set_action_name("reoffer");
         a->set_connection_id("c1");
         a->set_trace_id("hidden");
         auto* b = n.add_actions();
         b->set_action_name("quit");
         b->set_connection_id("c2");
         n.set_tid("hidden");
       }),
       R"({"actions":[{"actionName":"reoffer","connectionId":"c1"},{"actionName":"quit","connectionId":"c2"}]})"},
      {"drop code -2", "drop",
       Bytes<signal_msg::DropNotification>([](auto& n) {
         // Drop is the exception about ids: its transaction and trace ids are part of the tree,
         // the latter under the hyphenated key "trace-id".
         n.set_code(-2);
         n.set_tid("t");
         n.set_trace_id("tr");
         n.set_reason("kicked");
       }),
       R"({"tid":"t","trace-id":"tr","code":-2,"reason":"kicked"})"},
      {"empty drop", "drop", "", R"({"tid":"","trace-id":"","code":0,"reason":""})"},
      {"conference", "conference",
       Bytes<signal_msg::ConferenceNotification>([](auto& n) {
         n.set_action("update");
         n.set_id("r");
         n.set_ver(3);
         // Valid JSON text becomes an object under "properties".
         n.set_properties_json_str(R"({"mute":true})");
         n.set_msg_id("hidden");
       }),
       R"({"action":"update","id":"r","ver":3,"properties":{"mute":true}})"},
      {"conference with text that is not JSON", "conference",
       Bytes<signal_msg::ConferenceNotification>([](auto& n) {
         n.set_action("a");
         // The text mute without quotes is not valid JSON. The "properties" key stays with an
         // empty pointer, and the rest of the notification is still rendered.
         n.set_properties_json_str("mute");
       }),
       R"({"action":"a","id":"","ver":0,"properties":"<none>"})"},
      {"reauth error", "reauth-error", "", R"({"error":""})"},
      {"reauth error keeps the bytes", "reauth-error", "expired", R"({"error":"expired"})"},
  });
}

// The type of a group change decides which detail is rendered, not which members are present: 0
// gives "group_info", 2 gives "update_opt", and 1 or an unlisted 9 gives neither.
TEST(NotificationDecoders, GroupsAndSync) {
  using signal_msg::GroupChangeLog;
  using signal_msg::GroupListChangeLog;
  // Contains a complete default stream, because the audio info of a group embeds one.
  const std::string default_group =
      std::string(R"({"id":"","ver":0,"participants":[],"properties":[],"audio_info":{"label":"","audio":)") +
      kDefaultStream + "}}";
  // "msg_id" appears in group and group-list trees only when the field is present, and a present
  // but empty one is shown as "". In a group list, "type" is rendered for updates only: the rows
  // for an addition and a removal have none.
  RunCases({
      {"removal", "group", Hex("08 05 10 01 1a 02 67 31 2a 00"), R"({"id":"g1","type":1,"ver":5})"},
      {"removal with msg id", "group", Hex("10 01 32 01 6d"), R"({"id":"","type":1,"ver":0,"msg_id":"m"})"},
      {"empty msg id is shown", "group", Hex("10 01 32 00"), R"({"id":"","type":1,"ver":0,"msg_id":""})"},
      {"update without field 5", "group", Hex("10 02"),
       R"({"id":"","type":2,"ver":0,"update_opt":{"update_action":0,"participants":[],"properties":[]}})"},
      {"update", "group",
       Bytes<GroupChangeLog>([](auto& g) {
         g.set_type(signal_msg::OPT_TYPE_UPDATE);
         // Enum values are rendered as numbers; this one comes out as "update_action":4.
         g.mutable_update_opt()->set_update_action(signal_msg::GROUP_UPDATE_SET_PROPERTIES);
         auto* p = g.mutable_update_opt()->add_properties();
         p->set_key("k");
         p->set_value("v");
         // Set on purpose next to the update type, to show that the group info is left out
         // although it is present.
         g.mutable_group_info()->set_id("ignored");
       }),
       R"({"id":"","type":2,"ver":0,"update_opt":{"update_action":4,"participants":[],"properties":[{"key":"k","value":"v"}]}})"},
      {"empty: an addition of the default group", "group", "",
       R"({"id":"","type":0,"ver":0,"group_info":)" + default_group + "}"},
      {"unlisted type", "group", Hex("10 09 22 00 2a 00"), R"({"id":"","type":9,"ver":0})"},
      {"list addition", "group-list", Hex("08 03 1a 04 08 01 12 00"), R"({"ver":3})"},
      {"list update", "group-list", Hex("10 02 1a 06 08 01 12 02 67 37"),
       R"({"ver":0,"type":2,"update_opt":{"update_action":1,"id":"g7"}})"},
      {"list update without opt, with msg id", "group-list", Hex("10 02 22 01 6d"),
       R"({"ver":0,"type":2,"update_opt":{"update_action":0,"id":""},"msg_id":"m"})"},
      {"list removal with msg id", "group-list", Hex("10 01 22 00"), R"({"ver":0,"msg_id":""})"},
      {"sync with three groups", "sync",
       Bytes<signal_msg::SyncNotification>([](auto& s) {
         s.set_streams_ver(1);
         s.set_participants_ver(2);
         s.set_conference_ver(3);
         s.set_group_list_ver(4);
         s.set_msg_id("hidden");
         // The ids are out of alphabetical order, so a decoder that sorted them would fail the
         // row.
         for (const char* id : {"c", "a", "b"}) {
           auto* g = s.add_group_ver();
           g->set_id(id);
           // Uses the character code as the version, so "c" gets 99, "a" 97 and "b" 98. An id
           // paired with the wrong version would be noticed.
           g->set_ver(id[0]);
         }
       }),
       R"({"participants_ver":2,"streams_ver":1,"conference_ver":3,"group_list_ver":4,
           "group_ver":[{"id":"c","ver":99},{"id":"a","ver":97},{"id":"b","ver":98}]})"},
      {"empty sync", "sync", "",
       R"({"participants_ver":0,"streams_ver":0,"conference_ver":0,"group_list_ver":0,"group_ver":[]})"},
  });
}

// These events are known but carry no content, so the bytes passed along must neither change the
// result nor cause a log line.
TEST(NotificationDecoders, PayloadlessEventsGiveAnEmptyObject) {
  vela::base::CapturingLogSink sink;
  // Captures from the verbose level up, which makes the final check for no records strict: a
  // low-severity line would fail it too.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  for (const char* event : {"text", "connection_failed", "failoverSummary", "rejoin-mvx"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(Dump(DecodeNotification(event, Hex("5a 01 ff"))), "{}");
  }
  EXPECT_TRUE(sink.records().empty());
}

// Event names must match exactly: a capital letter, a trailing space or an empty name makes the
// event unknown, and "login" is not a notification. The result is an empty object and not a null
// pointer, which is kept for payloads that do not parse.
TEST(NotificationDecoders, UnknownEventsGiveAnEmptyObjectAndALogLine) {
  vela::base::CapturingLogSink sink;
  // With the error threshold, the expected lines must have been logged as errors to be found.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  for (const char* event : {"login", "Stream", "stream ", ""}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(Dump(DecodeNotification(event, "pb")), "{}");
  }
  // The wording is matched literally, spelling included, so the log message and this text have to
  // change together.
  EXPECT_TRUE(sink.Contains("Unsupport notification event : login, proto_str : pb"));
  EXPECT_TRUE(sink.Contains("Unsupport notification event : Stream, proto_str : pb"));
}

// Every notification kind gives the same tree inside a batch as alone.
TEST(BatchNotification, ItemsRenderLikeStandaloneNotifications) {
  using Item = signal_msg::NotificationItem;
  signal_msg::BatchNotification batch;
  // Must not reach the tree; the check for exactly one top-level key would catch it.
  batch.set_tid("hidden");
  // Ties an event name to a function that fills the inner notification and one that serializes
  // that same inner notification on its own.
  struct Member {
    const char* event;
    std::function<void(Item*)> fill;
    std::function<std::string(const Item&)> standalone_bytes;
  };
  // Each row sets at least one field that shows in the tree, so two kinds mixed up would not
  // compare equal by both being empty.
  const std::vector<Member> members = {
      {"stream", [](Item* i) { i->mutable_stream_notification()->mutable_stream()->set_id("s"); },
       [](const Item& i) { return i.stream_notification().SerializeAsString(); }},
      {"participant", [](Item* i) { i->mutable_participant_notification()->set_participant_id("p"); },
       [](const Item& i) { return i.participant_notification().SerializeAsString(); }},
      {"serverFailover", [](Item* i) { i->mutable_server_failover_notification()->add_actions()->set_action_name("quit"); },
       [](const Item& i) { return i.server_failover_notification().SerializeAsString(); }},
      {"progress", [](Item* i) { i->mutable_progress_notification()->set_status("ready"); },
       [](const Item& i) { return i.progress_notification().SerializeAsString(); }},
      {"sync", [](Item* i) { i->mutable_sync_notification()->add_group_ver()->set_id("g"); },
       [](const Item& i) { return i.sync_notification().SerializeAsString(); }},
      {"conference", [](Item* i) { i->mutable_conference_notification()->set_properties_json_str("[true]"); },
       [](const Item& i) { return i.conference_notification().SerializeAsString(); }},
      {"group", [](Item* i) { i->mutable_group_change_log()->set_type(signal_msg::OPT_TYPE_UPDATE); },
       [](const Item& i) { return i.group_change_log().SerializeAsString(); }},
      {"group-list", [](Item* i) { i->mutable_group_list_change_log()->set_msg_id("m"); },
       [](const Item& i) { return i.group_list_change_log().SerializeAsString(); }},
  };
  for (const auto& m : members) {
    Item* item = batch.add_notifications();
    item->set_event(m.event);
    m.fill(item);
  }
  sio::message::ptr tree = DecodeNotification("batch-notify", batch.SerializeAsString());
  ASSERT_NE(tree, nullptr);
  // "notifications" is the only key of a batch tree.
  ASSERT_EQ(tree->get_map().size(), 1u);
  const auto& items = tree->get_map()["notifications"]->get_vector();
  ASSERT_EQ(items.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].event);
    const auto& object = items[i]->get_map();
    // The dump of a string node includes its JSON quotes, hence the quotes added around the name.
    EXPECT_EQ(Dump(object.at("event")), std::string("\"") + members[i].event + "\"");
    // Serialized from the item already in the batch, so both paths decode the same content. Any
    // difference must then come from the rendering and not from the input.
    const std::string alone = members[i].standalone_bytes(batch.notifications(static_cast<int>(i)));
    EXPECT_EQ(Dump(object.at("notification")), Dump(DecodeNotification(members[i].event, alone)));
  }
}

// An item that holds no inner message costs only its own "notification" key: the items before and
// after it are rendered in full.
TEST(BatchNotification, ItemWithoutInnerNotificationKeepsItsEventAndIsLogged) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  signal_msg::BatchNotification batch;
  batch.add_notifications()->set_event("a");
  batch.add_notifications()->set_event("b");
  auto* third = batch.add_notifications();
  // Stands after the incomplete item to show that decoding goes on past it.
  third->set_event("c");
  third->mutable_participant_notification()->set_action("x");
  // An empty sync counts as present, so "a" gets a tree of default versions and no log line. Only
  // "b" has no inner message.
  batch.mutable_notifications(0)->mutable_sync_notification();
  EXPECT_EQ(Dump(DecodeNotification("batch-notify", batch.SerializeAsString())),
            Canon(R"({"notifications":[
                {"event":"a","notification":{"participants_ver":0,"streams_ver":0,"conference_ver":0,"group_list_ver":0,"group_ver":[]}},
                {"event":"b"},
                {"event":"c","notification":{"action":"x","total_ver":0}}]})"));
  const auto lines = sink.LinesContaining("No inner notification");
  // One line for three items: the two that hold an inner message must not be reported.
  ASSERT_EQ(lines.size(), 1u);
  // Looks for the source file name in the line, so moving the log statement to another file breaks
  // this check.
  EXPECT_NE(lines[0].find("signal_convert.cc"), std::string::npos) << lines[0];
  // An empty batch keeps its key with an empty array, so readers can iterate without testing for
  // it.
  EXPECT_EQ(Dump(DecodeNotification("batch-notify", "")), R"({"notifications":[]})");
}

// Bytes that do not parse give an empty pointer, never a half-filled tree.
TEST(NotificationDecoders, PayloadsThatDoNotParseGiveNoTree) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  // Keeps the payload as hex text, which lets the trace below print it in readable form.
  struct Bad {
    const char* event;
    std::string hex;
  };
  // Damage inside a nested message fails the parse of the outermost one. For a batch this means
  // that one bad item loses the whole batch, unlike an item that is merely without content.
  const std::vector<Bad> cases = {
      {"stream", "0a 02 73 31 12 01 ff"},
      {"stream", "5a 04 22 02 1a 80"},  // invalid text deep inside
      {"participant", "0a 04 6a 6f 69 6e 5a 02 c3 28"},
      {"networkstate", "0a 01 78 12 04 0a 02 75 ff"},
      {"progress", "1a 04 12 02 c0 af"},
      {"serverFailover", "0a 03 0a 01 fe"},
      {"drop", "22 01 80"},
      {"conference", "3a 02 7b ff"},
      {"group", "1a 01 ff"},
      {"group-list", "1a 03 12 01 ff"},
      {"sync", "42 03 0a 01 ff"},
      {"batch-notify", "0a 05 0a 01 61 7a 00 0a 03 0a 01 ff"},
      {"batch-notify", "0a 06 0a 01 61 62 01 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.hex);
    // Null is what tells a damaged payload from an event without content, which gives "{}".
    EXPECT_EQ(DecodeNotification(c.event, Hex(c.hex)), nullptr);
  }
  // The log names the full protobuf type that failed to parse. For a batch that is the outer
  // BatchNotification.
  EXPECT_TRUE(sink.Contains("Malformed signal_msg.StreamNotification"));
  EXPECT_TRUE(sink.Contains("Malformed signal_msg.BatchNotification"));
}

}  // namespace
}  // namespace zuv::signal
