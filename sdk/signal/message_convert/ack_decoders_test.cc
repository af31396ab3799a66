// Acknowledgement decoders: success and error forms, typed members, fallbacks
// when the reply holds another member, and replies that do not parse.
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

struct AckCase {
  const char* name;
  const char* event;
  std::string reply;     // bytes
  std::string expected;  // JSON of the argument list ("<none>": empty pointer)
};

template <typename Fill>
std::string Reply(Fill fill) {
  signal_msg::Response r;
  fill(r);
  return r.SerializeAsString();
}

void RunCases(const std::vector<AckCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + ": " + c.name);
    EXPECT_EQ(Dump(DecodeAck(c.event, c.reply)), Canon(c.expected));
  }
}

constexpr char kDefaultRoom[] =
    R"({"id":"","participants_ver":0,"streams_ver":0,"conference_ver":0,"ts":0,"audioSelectiveEnableV1":false,
        "simulcastEnableV1":false,"participants":[],"streams":[],"timeLeft":0,"ssrcClientSequence":0,"ssrcMask":0,
        "collate_enable":false,"collate_interval":0,"group_list":[],"group_list_ver":0})";
using test::kDefaultStream;
constexpr char kEmptyDetail[] = R"({"id":"","user":"","role":"","ver":0,"properties":"<none>"})";

TEST(AckDecoders, PlainRepliesGiveOkOrTheErrorAcknowledgement) {
  for (const char* event : {"logout", "set-participant-properties", "close-peer-connection", "soac",
                            "stream-control", "set-stream-properties", "subscription-control", "collate"}) {
    RunCases({
        {"error with reason", event, Hex("08 01 5a 02 6e 6f"), R"(["error","no"])"},
        {"error without member", event, Hex("08 01"), R"(["error"])"},
        {"error with a typed reply", event, Hex("08 01 62 00"), R"(["error"])"},
        {"error with an empty reason", event, Hex("08 01 5a 00"), R"(["error",""])"},
        {"unlisted status 2", event, Hex("08 02 5a 01 72"), R"(["error","r"])"},
        {"ok with a reason", event, Hex("5a 01 78"), R"(["ok"])"},
        {"ok with a typed reply", event, Hex("8a 02 02 0a 00"), R"(["ok"])"},
        {"empty reply", event, "", R"(["ok"])"},
    });
  }
}

TEST(AckDecoders, FrameHelpers) {
  EXPECT_EQ(Dump(MakeErrorAck("")), R"(["error",""])");
  AckArgs args;
  AppendStringArg(args, "ok");
  AppendStringArg(args, "");
  EXPECT_EQ(Dump(args), R"(["ok",""])");
  signal_msg::Response r;
  r.set_status(signal_msg::Error);
  EXPECT_EQ(Dump(MakeResponseErrorAck(r)), R"(["error"])");
  r.set_reason("why");
  EXPECT_EQ(Dump(MakeResponseErrorAck(r)), R"(["error","why"])");
}

TEST(AckDecoders, JoinRejoinAndRelogin) {
  const std::string full_room = Reply([](signal_msg::Response& r) {
    auto* join = r.mutable_join_response();
    join->set_id("p1");
    join->set_user("u1");
    join->set_role("host");
    join->mutable_permission_info()->set_flag(true);
    auto* room = join->mutable_room();
    room->set_id("r1");
    auto* a = room->add_participants();
    a->set_id("A");
    a->set_ver(1);
    a->set_properties_json_str(R"({"n":1})");
    room->add_participants()->set_id("B");
    room->add_streams()->set_id("s1");
    room->set_participants_ver(2);
    room->set_streams_ver(3);
    room->set_conference_ver(4);
    room->set_ts(5);
    room->set_audio_selective_enable_v1(true);
    room->set_simulcast_enable_v1(true);
    room->set_time_left(-6);
    room->set_ssrc_client_sequence(7);
    room->set_ssrc_mask(4294967295u);
    room->set_collate_enable(true);
    room->set_collate_interval(8);
    room->add_group_list("g1");
    room->add_group_list("");
    room->set_group_list_ver(9);
    room->add_views("not shown");
    room->set_properties_json_str(R"({"not":"shown"})");
  });
  RunCases({
      {"member 12 with only an id", "login", Hex("62 03 2a 01 70"),
       std::string(R"(["ok",{"id":"p","user":"","role":"","room":)") + kDefaultRoom + "}]"},
      {"empty reply", "login", "", std::string(R"(["ok",{"id":"","user":"","role":"","room":)") + kDefaultRoom + "}]"},
      {"full room", "login", full_room,
       std::string(R"(["ok",{"id":"p1","user":"u1","role":"host","room":{"id":"r1","participants_ver":2,"streams_ver":3,
           "conference_ver":4,"ts":5,"audioSelectiveEnableV1":true,"simulcastEnableV1":true,
           "participants":[{"id":"A","user":"","role":"","ver":1,"properties":{"n":1}},
                           {"id":"B","user":"","role":"","ver":0,"properties":"<none>"}],
           "streams":[{"id":"s1","type":"","media":{},"info":{"type":"","owner":"","label":"","attributes":"<none>"},"ver":0}],
           "timeLeft":-6,"ssrcClientSequence":7,"ssrcMask":4294967295,"collate_enable":true,"collate_interval":8,
           "group_list":["g1",""],"group_list_ver":9}}])")},
      {"error even with a join reply", "login", Hex("08 01 62 03 2a 01 70"), R"(["error"])"},
      {"error with reason", "login", Hex("08 01 5a 02 6e 6f"), R"(["error","no"])"},
      {"rejoin versions", "rejoin-login", Hex("ba 01 04 08 05 10 07"),
       R"(["ok",{"participants_ver":5,"streams_ver":7}])"},
      {"rejoin ok with a reason", "rejoin-login", Hex("5a 01 78"), R"(["ok",{"participants_ver":0,"streams_ver":0}])"},
      {"rejoin error", "rejoin-login", Hex("08 01 5a 01 72 "), R"(["error","r"])"},
      {"relogin passes bytes on", "relogin", "ok", R"(["ok"])"},
      {"relogin empty", "relogin", "", R"([""])"},
  });
  // Relogin bytes are not parsed at all, so even invalid UTF-8 passes.
  EXPECT_EQ(Dump(DecodeAck("relogin", Hex("08 01 5a 01 ff"))), R"(["\x08\x01Z\x01\xff"])");
}

TEST(AckDecoders, ParticipantQueries) {
  const std::string query = Reply([](signal_msg::Response& r) {
    auto* q = r.mutable_query_participants_response();
    q->set_total_ver(-4);
    q->set_msg("m");
    q->add_participants()->set_id("empty");
    auto* p = q->add_participants();
    p->set_id("x");
    auto* d = p->mutable_data();
    d->set_id("x");
    d->set_user("ux");
    d->set_role("guest");
    d->set_ver(2);
    d->set_properties_json_str("[1]");
    d->mutable_permission_info()->set_flag(true);
  });
  const std::string snapshot = Reply([](signal_msg::Response& r) {
    auto* g = r.mutable_get_participants_and_streams_response();
    g->set_ts(11);
    g->add_participants()->set_id("a");
    g->add_streams()->set_id("s");
    g->add_streams()->set_type("mixed");
  });
  RunCases({
      {"version query", "query-participants-ver", Hex("72 09 0a 05 0a 01 61 10 03 10 05"),
       R"(["ok",{"total_ver":5,"msg":"","participants":[{"id":"a","ver":3}]}])"},
      {"version query with another member", "query-participants-ver", Hex("6a 00"), R"(["ok"])"},
      {"version query error", "query-participants-ver", Hex("08 01 72 00"), R"(["error"])"},
      {"query", "query-participants", query,
       std::string(R"(["ok",{"total_ver":-4,"msg":"m","participants":[{"id":"empty","data":)") + kEmptyDetail +
           R"(},{"id":"x","data":{"id":"x","user":"ux","role":"guest","ver":2,"properties":[1]}}]}])"},
      {"query without member", "query-participants", "", R"(["ok"])"},
      {"snapshot", "get-participants-and-streams", snapshot,
       R"(["ok",{"ts":11,"msg":"","participants":[{"id":"a","user":"","role":"","ver":0,"properties":"<none>"}],
           "streams":[{"id":"s","type":"","media":{},"info":{"type":"","owner":"","label":"","attributes":"<none>"},"ver":0},
              {"id":"","type":"mixed","media":{},"info":{"type":"","owner":"","label":"","attributes":"<none>"},"ver":0}]}])"},
      {"snapshot with member 13", "get-participants-and-streams", Hex("6a 00"), R"(["ok"])"},
      {"empty snapshot", "get-participants-and-streams", Hex("9a 01 00"),
       R"(["ok",{"ts":0,"msg":"","participants":[],"streams":[]}])"},
  });
}

TEST(AckDecoders, PeerConnectionAndStreamQueries) {
  const std::string streams = Reply([](signal_msg::Response& r) {
    auto* q = r.mutable_query_streams_response();
    q->set_total_ver(3);
    q->set_msg("not shown");
    q->add_streams()->set_id("bare");
    auto* d = q->add_streams();
    d->set_id("s");
    d->mutable_data()->set_id("s");
    d->mutable_data()->set_ver(2);
  });
  RunCases({
      {"answer", "create-peer-connection", Hex("7a 08 0a 01 63 12 03 76 3d 30"),
       R"(["ok",{"connectionId":"c","sdpAnswer":"v=0"}])"},
      {"empty answer member", "create-peer-connection", Hex("7a 00"), R"(["ok",{"connectionId":"","sdpAnswer":""}])"},
      {"no member", "create-peer-connection", "", R"(["ok"])"},
      {"another member", "create-peer-connection", Hex("62 00"), R"(["ok"])"},
      {"error", "create-peer-connection", Hex("08 01 5a 01 65 "), R"(["error","e"])"},
      {"stream versions without entries", "query-streams-ver", Hex("8a 01 02 10 07"),
       R"(["ok",{"total_ver":7,"streams":[]}])"},
      {"stream versions", "query-streams-ver", Hex("8a 01 0c 0a 05 0a 01 61 10 01 0a 03 0a 01 62"),
       R"(["ok",{"total_ver":0,"streams":[{"id":"a","ver":1},{"id":"b","ver":0}]}])"},
      {"streams", "query-streams", streams,
       std::string(R"(["ok",{"total_ver":3,"streams":[{"id":"bare","data":)") + kDefaultStream +
           R"(},{"id":"s","data":{"id":"s","type":"","media":{},"info":{"type":"","owner":"","label":"","attributes":"<none>"},"ver":2}}]}])"},
      {"streams with member 17", "query-streams", Hex("8a 01 02 10 07"), R"(["ok"])"},
      {"streams error", "query-streams", Hex("08 01 92 01 00"), R"(["error"])"},
  });
}

TEST(AckDecoders, BatchReplies) {
  const std::string partial = Reply([](signal_msg::Response& r) {
    auto* e = r.mutable_error_msgs();
    e->set_global_status("partial");
    auto* m = e->add_detail_status();
    m->set_id("t1");
    m->set_code(404);
    m->set_msg("no track");
    m->mutable_origin()->set_type("video");
    m->mutable_origin()->set_id("s1");
    auto* n = e->add_detail_status();
    n->set_code(-1);
  });
  for (const char* event : {"batch-publish", "batch-unpublish", "batch-subscribe", "batch-unsubscribe"}) {
    RunCases({
        {"ok", event, "", R"(["ok"])"},
        {"error with reason", event, Hex("08 01 5a 05 71 75 6f 74 61"), R"(["error","quota"])"},
        {"error without member", event, Hex("08 01"), R"(["error","unknown reason"])"},
        {"error with empty reason", event, Hex("08 01 5a 00"), R"(["error",""])"},
        {"status 2", event, Hex("08 02"), R"(["error","unknown reason"])"},
        {"per-item results", event, partial,
         R"(["ok",{"globalStatus":"partial","detailStatus":[
             {"id":"t1","msg":"no track","code":404,"origin":{"id":"s1","type":"video"}},
             {"id":"","msg":"","code":-1,"origin":{"id":"","type":""}}]}])"},
        {"error with results", event, Hex("08 01 82 01 04 0a 02 6f 6b"),
         R"(["error","unknown reason",{"globalStatus":"ok","detailStatus":[]}])"},
    });
  }
}

TEST(AckDecoders, Groups) {
  const std::string joined = Reply([](signal_msg::Response& r) {
    auto* j = r.mutable_join_group_response();
    j->set_code(-1);
    j->set_err_msg("m");
    j->mutable_group()->set_id("g1");
    j->set_join_group_audio_success(false);
  });
  const std::string default_group =
      std::string(R"({"id":"","ver":0,"participants":[],"properties":[],"audio_info":{"label":"","audio":)") +
      kDefaultStream + "}}";
  RunCases({
      {"join with explicit false flag", "join-group", joined,
       R"(["ok",{"code":-1,"err_msg":"m","join_group_audio_success":false,"group":{"id":"g1","ver":0,"participants":[],
           "properties":[],"audio_info":{"label":"","audio":)" + std::string(kDefaultStream) + "}}}]"},
      {"join without flag or group", "join-group", Hex("c2 01 00"),
       R"(["ok",{"code":0,"err_msg":"","group":)" + default_group + "}]"},
      {"join error", "join-group", Hex("08 01 c2 01 05 12 03 62 61 64"), R"(["error","bad"])"},
      {"join error without typed reply", "join-group", Hex("08 01 5a 01 78"), R"(["error",""])"},
      {"leave with flag", "leave-group", Hex("ca 01 02 18 01"),
       R"(["ok",{"code":0,"err_msg":"","join_channel_audio_success":true}])"},
      {"leave failure", "leave-group", Hex("08 01 ca 01 04 12 02 6e 6f"), R"(["error","no"])"},
      {"dismiss with another member", "dismiss-group", Hex("ca 01 02 18 01"), R"(["ok",{"code":0,"err_msg":""}])"},
      {"dismiss failing with ok code", "dismiss-group", Hex("08 01 d2 01 00"), R"(["error",""])"},
      {"observe", "observe-all-groups", Hex("da 01 02 08 07"), R"(["ok",{"code":7,"err_msg":""}])"},
      {"unobserve", "unobserve-all-groups", Hex("e2 01 03 12 01 6b"), R"(["ok",{"code":0,"err_msg":"k"}])"},
      {"set properties", "set-group-properties", Hex("fa 01 02 08 02"), R"(["ok",{"code":2,"err_msg":""}])"},
      {"remove properties", "remove-group-properties", Hex("82 02 02 08 03"), R"(["ok",{"code":3,"err_msg":""}])"},
      {"remove properties read from the wrong member", "remove-group-properties", Hex("fa 01 02 08 02"),
       R"(["ok",{"code":0,"err_msg":""}])"},
  });
}

TEST(AckDecoders, DataSync) {
  const char* kEmptyFull =
      R"({"ver":0,"total_pages":0,"paging_seq":0,"group_data":{"paging_seq":0,"cur_page":0,"group_infos":[]},
          "group_list_data":{"paging_seq":0,"cur_page":0,"group_ids":[]}})";
  const std::string by_ids = Reply([](signal_msg::Response& r) {
    r.set_status(signal_msg::Error);
    auto* s = r.mutable_sync_data_by_ids_response();
    s->set_code(signal_msg::SYNC_PART_SUC);
    s->set_err_msg("part");
    s->add_not_found_ids("x");
    s->add_not_found_ids("y");
  });
  const std::string with_logs = Reply([](signal_msg::Response& r) {
    auto* s = r.mutable_sync_data_response();
    s->mutable_full_sync()->set_ver(4);
    s->add_change_logs();
    s->add_change_logs()->add_group_list_change_logs()->set_ver(1);
  });
  RunCases({
      {"sync without full data", "sync-data", Hex("ea 01 00"),
       std::string(R"(["ok",{"code":0,"err_msg":"","full_sync":)") + kEmptyFull + R"(,"change_logs":[]}])"},
      {"sync with change logs", "sync-data", with_logs,
       R"(["ok",{"code":0,"err_msg":"","full_sync":{"ver":4,"total_pages":0,"paging_seq":0,
           "group_data":{"paging_seq":0,"cur_page":0,"group_infos":[]},
           "group_list_data":{"paging_seq":0,"cur_page":0,"group_ids":[]}},
           "change_logs":[{"group_list_change_logs":[],"group_change_logs":[]},
             {"group_list_change_logs":[{"ver":1,"type":0,"update_opt":{"update_action":0,"id":""}}],"group_change_logs":[]}]}])"},
      {"sync failure", "sync-data", Hex("08 01 ea 01 05 12 03 65 72 72"), R"(["error","err"])"},
      {"sync failure with the wrong member", "sync-data", Hex("08 01 f2 01 05 12 03 65 72 72"), R"(["error",""])"},
      {"partial success", "sync-data-by-ids", by_ids,
       std::string(R"(["ok",{"code":10,"err_msg":"part","not_found_ids":["x","y"],"full_sync":)") + kEmptyFull +
           R"(,"change_logs":[]}])"},
      {"failure with SYNC_NOT_FOUND", "sync-data-by-ids", Hex("08 01 f2 01 05 08 0d 12 01 6e"), R"(["error","n"])"},
      {"unlisted status with partial success", "sync-data-by-ids", Hex("08 02 f2 01 05 08 0a 12 01 6e"),
       R"(["error","n"])"},
      {"failure without typed reply", "sync-data-by-ids", Hex("08 01"), R"(["error",""])"},
  });
}

// A reply that does not parse is an error for every event, never a success
// built from what was read before the fault; a line names the message type.
TEST(AckDecoders, RepliesThatDoNotParseAreErrors) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  const std::vector<std::string> bad_replies = {
      Hex("5a 01 ff"),                    // invalid UTF-8 in reason
      Hex("62 05 2a 03 61 c3 28"),        // invalid UTF-8 in the join reply's id
      Hex("08 00 5a 05 61"),              // truncated after a valid status
      Hex("82 01 04 0a 02 c0 80"),        // overlong UTF-8 in a batch result
      Hex("ea 01 07 1a 05 5a 03 1a 01 80"),  // invalid group id deep in sync data
  };
  for (const char* event :
       {"login", "rejoin-login", "logout", "set-participant-properties", "query-participants",
        "query-participants-ver", "get-participants-and-streams", "create-peer-connection",
        "close-peer-connection", "soac", "query-streams-ver", "query-streams", "stream-control",
        "set-stream-properties", "batch-publish", "batch-unpublish", "batch-subscribe",
        "batch-unsubscribe", "subscription-control", "join-group", "leave-group", "dismiss-group",
        "observe-all-groups", "unobserve-all-groups", "set-group-properties", "remove-group-properties",
        "sync-data", "sync-data-by-ids", "collate"}) {
    for (const auto& bytes : bad_replies) {
      SCOPED_TRACE(std::string(event) + " " + test::ToHex(bytes));
      EXPECT_EQ(Dump(DecodeAck(event, bytes)), R"(["error","malformed reply"])");
    }
  }
  EXPECT_TRUE(sink.Contains("Malformed signal_msg.Response of 3 bytes"));
}

TEST(AckDecoders, UnknownEventsGiveOneEmptyObjectAndALogLine) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  for (const char* event : {"Login", "login ", "", "stream", "publish"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(Dump(DecodeAck(event, "pb")), "[{}]");
  }
  EXPECT_TRUE(sink.Contains("Unsupport ack event : publish, proto_str pb"));
  EXPECT_TRUE(sink.Contains("Unsupport ack event : stream, proto_str pb"));
}

}  // namespace
}  // namespace zuv::signal
