// The conference mode of the link server: the bridge's conversions against
// golden bytes written by hand from the signal_msg field definitions, and a
// conference held by the fixture reached over the link (WSS and QUIC, IPv4
// and IPv6) by raw link clients.
#include "testing/link_server/conference_bridge.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "proto/signal_participant.pb.h"
#include "proto/signal_response.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/message_convert.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
#include "sdk/signal/protobuf_message_helper.h"
#include "testing/common/hex_text.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_rows.h"
#include "testing/signal_fixture/conference_fixture.h"
#include "testing/test_pki/test_pki.h"

namespace vela::testing {
namespace {

using zuv::signal::JsonTextToSioMessage;
using zuv::signal::SioMessageToJsonText;

// ---- Conversions -----------------------------------------------------------

struct RequestCase {
  const char* method;
  const char* hex;   // the request bytes, by hand
  const char* json;  // the envelope the socket.io path emits
};

const RequestCase kRequests[] = {
    // LeaveRequest: tid (3) "t1", trace_id (4) "tr".
    {"logout", "1a 02 74 31 22 02 74 72", R"({"tid":"t1","trace-id":"tr"})"},
    // JoinRequest: protocol (1) "1.0", token (2) "tk", user_agent (3) {os (1)
    // {name "linux", version "6"}, runtime (2) {}, sdk (3) {version (1) "7",
    // type (2) "c"}}, config_json_str (4) {"a":1}, tid (5) "t2", trace_id
    // (6) "x". The client always sends the runtime, empty or not.
    {"login",
     "0a 03 31 2e 30  12 02 74 6b  1a 16 0a 0a 0a 05 6c 69 6e 75 78 12 01 36 12 00 1a 06 0a 01 37 12 01 63"
     "  22 07 7b 22 61 22 3a 31 7d  2a 02 74 32  32 01 78",
     R"({"data":{"config":{"a":1},"protocol":"1.0","token":"tk","userAgent":{"os":{"name":"linux","version":"6"},)"
     R"("runtime":{"name":"","version":""},"sdk":{"type":"c","version":"7"}}},"tid":"t2","trace-id":"x"})"},
    // RejoinRequest: token (1) "tk", tid (2) "t3".
    {"rejoin-login", "0a 02 74 6b 12 02 74 33", R"({"data":{"token":"tk"},"tid":"t3","trace-id":""})"},
    // QueryParticipantsRequest: pids (3) "p1" "p2", tid (4) "t".
    {"query-participants", "1a 02 70 31 1a 02 70 32 22 01 74",
     R"({"data":{"ids":["p1","p2"]},"tid":"t","trace-id":""})"},
    // SetParticipantPropertiesRequest: properties_json_str (3) {"k":"v"}.
    {"set-participant-properties", "1a 09 7b 22 6b 22 3a 22 76 22 7d",
     R"({"data":{"properties":"{\"k\":\"v\"}"},"tid":"","trace-id":""})"},
};

TEST(ConferenceBridgeConvert, RequestsBecomeTheSocketIoEnvelope) {
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.method);
    sio::message::list args;
    ASSERT_TRUE(conference_bridge::RequestArgs(c.method, Hex(c.hex), &args));
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(SioMessageToJsonText(args[0]), c.json);
    // What the client's encoder makes of that envelope is the same bytes.
    EXPECT_EQ(ToHex(zuv::signal::EncodeRequest(c.method, args)), ToHex(Hex(c.hex)));
  }
  sio::message::list args;
  EXPECT_FALSE(conference_bridge::RequestArgs("login", "\xff", &args));
  EXPECT_FALSE(conference_bridge::RequestArgs("join-group", "", &args));
}

struct AnswerCase {
  const char* method;
  const char* tid;
  const char* ack;  // the fixture's acknowledgement, JSON
  const char* hex;  // the answer bytes, by hand
};

const AnswerCase kAnswers[] = {
    // Response: tid (2) "t1", join_response (12) {user (1) "alice", role (2)
    // "presenter", room (4) {id (1) "r", participants (3) {id "pid-a", user
    // "alice", role "presenter", ver (4) 1, properties_json_str (5)
    // {"__nick":"Al"}}, participants_ver (4) 2}, id (5) "pid-a"}.
    {"login", "t1",
     R"(["ok",{"id":"pid-a","user":"alice","role":"presenter","reconnectionTicket":"x","room":{"id":"r",)"
     R"("participants_ver":2,"streams_ver":0,"participants":[{"id":"pid-a","user":"alice","role":"presenter",)"
     R"("ver":1,"properties":{"__nick":"Al"}}],"streams":[]}},{"tid":"t1"}])",
     "12 02 74 31  62 4e"
     "  0a 05 61 6c 69 63 65  12 09 70 72 65 73 65 6e 74 65 72"
     "  22 33 0a 01 72"
     "    1a 2c 0a 05 70 69 64 2d 61 12 05 61 6c 69 63 65 1a 09 70 72 65 73 65 6e 74 65 72 20 01"
     "          2a 0f 7b 22 5f 5f 6e 69 63 6b 22 3a 22 41 6c 22 7d"
     "    20 02"
     "  2a 05 70 69 64 2d 61"},
    // status (1) Error, tid (2) "t9", reason (11) "forbidden".
    {"logout", "t9", R"(["error","forbidden",{"tid":"t9"}])",
     "08 01 12 02 74 39 5a 09 66 6f 72 62 69 64 64 65 6e"},
    // Success alone: nothing but defaults.
    {"logout", "", R"(["ok",{"tid":""}])", ""},
    // rejoin_response (23) {participants_ver (1) 3}.
    {"rejoin-login", "", R"(["ok",{"id":"p","participants_ver":3,"streams_ver":0}])", "ba 01 02 08 03"},
    // query_participants_ver_response (14) {participants (1) {id "p1", ver 2},
    // total_ver (2) 5}.
    {"query-participants-ver", "", R"(["ok",{"total_ver":5,"participants":[{"id":"p1","ver":2}]}])",
     "72 0a 0a 06 0a 02 70 31 10 02 10 05"},
    // The link client reads the relogin answer as its status text.
    {"relogin", "", R"(["ok","ticket"])", "6f 6b"},
};

TEST(ConferenceBridgeConvert, AcknowledgementsBecomeTheAnswerBytes) {
  for (const auto& c : kAnswers) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ack);
    sio::message::ptr ack = JsonTextToSioMessage(c.ack);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ToHex(conference_bridge::AnswerBytes(c.method, c.tid, ack->get_vector())), ToHex(Hex(c.hex)));
  }
}

struct NotificationCase {
  const char* event;
  const char* tree;
  const char* hex;
};

const NotificationCase kNotifications[] = {
    // ParticipantNotification: action (1) "join", total_ver (2) 3, tid (4)
    // "ev-1", participant_info (10) {id "p2", user "bob", role "presenter",
    // ver 1, properties_json_str {"__nick":"Bob"}}.
    {"participant",
     R"({"action":"join","data":{"id":"p2","user":"bob","role":"presenter","ver":1,"properties":{"__nick":"Bob"}},)"
     R"("total_ver":3,"tid":"ev-1"})",
     "0a 04 6a 6f 69 6e 10 03 22 04 65 76 2d 31"
     "  52 28 0a 02 70 32 12 03 62 6f 62 1a 09 70 72 65 73 65 6e 74 65 72 20 01"
     "        2a 10 7b 22 5f 5f 6e 69 63 6b 22 3a 22 42 6f 62 22 7d"},
    // action "leave", total_ver 4, tid "ev-2", participant_id (11) "p2".
    {"participant", R"({"action":"leave","data":"p2","total_ver":4,"tid":"ev-2"})",
     "0a 05 6c 65 61 76 65 10 04 22 04 65 76 2d 32 5a 02 70 32"},
    // set_properties_data (12) {id "p2", ver 2, properties_json_str {"k":1}}.
    {"participant", R"({"action":"setProperties","data":{"id":"p2","ver":2,"properties":{"k":1}},"total_ver":5})",
     "0a 0d 73 65 74 50 72 6f 70 65 72 74 69 65 73 10 05 62 0f 0a 02 70 32 10 02 1a 07 7b 22 6b 22 3a 31 7d"},
    // DropNotification: tid (1) "ev-3", code (3) 2012.
    {"drop", R"({"code":2012,"tid":"ev-3"})", "0a 04 65 76 2d 33 18 dc 0f"},
    // ConferenceNotification: action (1) "destroy", id (3) "room-x".
    {"conference", R"({"action":"destroy","id":"room-x"})",
     "0a 07 64 65 73 74 72 6f 79 1a 06 72 6f 6f 6d 2d 78"},
    // SyncNotification: streams_ver (1) 2, participants_ver (2) 7,
    // group_ver (8) {id "g", ver 1}.
    {"sync", R"({"participants_ver":7,"streams_ver":2,"group_ver":[{"id":"g","ver":1}]})",
     "08 02 10 07 42 05 0a 01 67 10 01"},
    {"text", R"({"from":"p1","message":"hi","to":"all"})", ""},
};

TEST(ConferenceBridgeConvert, NotificationsBecomeTheirBytes) {
  for (const auto& c : kNotifications) {
    SCOPED_TRACE(std::string(c.event) + " " + c.tree);
    std::string bytes;
    ASSERT_TRUE(conference_bridge::NotificationBytes(c.event, JsonTextToSioMessage(c.tree), &bytes));
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.hex)));
  }
  // What the client reads from the join: the record with its nick.
  std::string bytes;
  ASSERT_TRUE(conference_bridge::NotificationBytes("participant", JsonTextToSioMessage(kNotifications[0].tree), &bytes));
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::DecodeParticipantNotification(bytes)),
            R"({"action":"join","data":{"id":"p2","properties":{"__nick":"Bob"},"role":"presenter","user":"bob",)"
            R"("ver":1},"total_ver":3})");
  EXPECT_FALSE(conference_bridge::NotificationBytes("group", JsonTextToSioMessage(R"({"id":"g"})"), &bytes));
}

// ---- Media signalling ----------------------------------------------------------

// JSON of an acknowledgement list.
std::string ListJson(const sio::message::list& list) {
  sio::message::ptr array = sio::array_message::create();
  for (const auto& m : list) array->get_vector().push_back(m);
  return SioMessageToJsonText(array);
}

struct MediaRequestCase {
  const char* method;
  const char* sent;     // the envelope the one-connection path emits
  const char* bridged;  // what the fixture then reads
};

// Members the signal_msg request does not carry are lost on the way (the
// connection's "enablePccLossDetect"); a tid the client's encoder does not
// read arrives empty; properties travel as text.
const MediaRequestCase kMediaRequests[] = {
    {"create-peer-connection",
     R"({"data":{"connectionId":"c1","direction":"in","enablePccLossDetect":true,"options":{"supportCVO":1},)"
     R"("sdpOffer":"v=0"},"tid":"t1","trace-id":"tr"})",
     R"({"data":{"connectionId":"c1","direction":"in","options":{"supportCVO":1},"sdpOffer":"v=0"},"tid":"t1",)"
     R"("trace-id":"tr"})"},
    {"close-peer-connection", R"({"data":{"connectionId":"c1"},"tid":"t2","trace-id":""})",
     R"({"data":{"connectionId":"c1"},"tid":"t2","trace-id":""})"},
    {"soac",
     R"({"data":{"id":"c1","signaling":{"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host",)"
     R"("sdpMLineIndex":0,"sdpMid":"0"},"type":"candidate"}},"tid":"t3","trace-id":""})",
     R"({"data":{"id":"c1","signaling":{"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host",)"
     R"("sdpMLineIndex":0,"sdpMid":"0"},"type":"candidate"}},"tid":"t3","trace-id":""})"},
    {"soac", R"({"data":{"id":"c1","signaling":{"sdp":"v=0","type":"offer"}},"tid":"t4","trace-id":""})",
     R"({"data":{"id":"c1","signaling":{"sdp":"v=0","type":"offer"}},"tid":"t4","trace-id":""})"},
    {"batch-publish",
     R"({"data":{"connectionId":"c1","media":{"audio":[{"format":{"channelNum":2,"codec":"opus","sampleRate":48000},)"
     R"("msid":"m1","source":"mic","trackId":"a1","uplinkSsrcGroup":[{"rtxSsrc":0,"ssrc":1111}]}],)"
     R"("video":[{"attributes":{"k":"v"},"msid":"m1","source":"camera","ssrcParameters":[{"active":true,)"
     R"("framerate":15,"maxBitrate":800,"minBitrate":100,"resolution":{"height":360,"width":640},"ssrc":2222},)"
     R"({"framerate":15,"resolution":{"height":180,"width":320},"ssrc":2223}],)"
     R"("streamParameters":{"bitrate":"800","framerate":15,"resolution":{"height":360,"width":640}},"trackId":"v1",)"
     R"("uplinkSsrcGroup":[{"fecSsrc":4444,"rtxSsrc":3333,"ssrc":2222}]}]},"simulcast":true,"type":"webrtc"},)"
     R"("tid":"t5","trace-id":""})",
     R"({"data":{"connectionId":"c1","media":{"audio":[{"format":{"channelNum":2,"codec":"opus","sampleRate":48000},)"
     R"("msid":"m1","source":"mic","trackId":"a1","uplinkSsrcGroup":[{"rtxSsrc":0,"ssrc":1111}]}],)"
     R"("video":[{"attributes":{"k":"v"},"msid":"m1","source":"camera","ssrcParameters":[{"active":true,)"
     R"("framerate":15,"maxBitrate":800,"minBitrate":100,"resolution":{"height":360,"width":640},"ssrc":2222},)"
     R"({"framerate":15,"resolution":{"height":180,"width":320},"ssrc":2223}],)"
     R"("streamParameters":{"bitrate":"800","framerate":15,"resolution":{"height":360,"width":640}},"trackId":"v1",)"
     R"("uplinkSsrcGroup":[{"fecSsrc":4444,"rtxSsrc":3333,"ssrc":2222}]}]},"simulcast":true,)"
     R"("supportTemporalLayer":false,"type":"webrtc"},"tid":"t5","trace-id":""})"},
    {"batch-unpublish", R"({"data":{"audio":["s1"],"connectionId":"c1","video":["s2"]},"tid":"t6","trace-id":""})",
     R"({"data":{"audio":["s1"],"connectionId":"c1","video":["s2"]},"tid":"","trace-id":""})"},
    {"batch-subscribe",
     R"({"data":{"clientType":"linux","connectionId":"c2","media":{"audio":[{"from":"st1",)"
     R"("ssrcGroup":[{"rtxSsrc":0,"ssrc":5555}],"trackId":"a1"}],"video":[{"format":{"codec":"h264","profile":"CB"},)"
     R"("from":"st1","parameters":{"framerate":15,"resolution":{"height":360,"width":640}},"ssrcGroup":[],)"
     R"("subSsrcGroup":{"rtxSsrc":7777,"ssrc":6666},"trackId":"v1"}]},"properties":{"p":1},)"
     R"("supportTemporalLayer":true},"tid":"t7","trace-id":""})",
     R"({"data":{"clientType":"linux","connectionId":"c2","media":{"audio":[{"from":"st1",)"
     R"("ssrcGroup":[{"rtxSsrc":0,"ssrc":5555}],"trackId":"a1"}],"video":[{"format":{"codec":"h264","profile":"CB"},)"
     R"("from":"st1","parameters":{"framerate":15,"resolution":{"height":360,"width":640}},"ssrcGroup":[],)"
     R"("subSsrcGroup":{"rtxSsrc":7777,"ssrc":6666},"trackId":"v1"}]},"properties":{"p":1},)"
     R"("supportTemporalLayer":true},"tid":"t7","trace-id":""})"},
    {"batch-unsubscribe", R"({"data":{"audio":[],"connectionId":"c2","video":["sub1"]},"tid":"t8","trace-id":""})",
     R"({"data":{"audio":[],"connectionId":"c2","video":["sub1"]},"tid":"t8","trace-id":""})"},
    {"subscription-control", R"({"data":{"data":"video","id":"sub1","operation":"pause"},"tid":"t9","trace-id":""})",
     R"({"data":{"data":"video","id":"sub1","operation":"pause"},"tid":"","trace-id":""})"},
    {"subscription-control",
     R"({"data":{"data":{"video":{"parameters":{"resolution":{"height":180,"width":320}}}},"id":"sub1",)"
     R"("operation":"update"},"tid":"","trace-id":""})",
     R"({"data":{"data":{"video":{"parameters":{"resolution":{"height":180,"width":320}}}},"id":"sub1",)"
     R"("operation":"update"},"tid":"","trace-id":""})"},
    {"stream-control", R"({"data":{"data":"av","id":"st1","operation":"pause"},"tid":"t10","trace-id":""})",
     R"({"data":{"data":"av","id":"st1","operation":"pause"},"tid":"t10","trace-id":""})"},
    {"stream-control",
     R"({"data":{"data":{"maxBitrate":900,"minBitrate":100,"trackId":"v1"},"id":"st1",)"
     R"("operation":"resolution-bitrate-update"},"tid":"t11","trace-id":""})",
     R"({"data":{"data":{"maxBitrate":900,"minBitrate":100,"trackId":"v1"},"id":"st1",)"
     R"("operation":"resolution-bitrate-update"},"tid":"t11","trace-id":""})"},
    {"set-stream-properties", R"({"data":{"id":"st1","properties":{"k":"v"}},"tid":"t12","trace-id":""})",
     R"({"data":{"id":"st1","properties":"{\"k\":\"v\"}"},"tid":"","trace-id":""})"},
    {"query-streams", R"({"data":{"ids":["st1"]},"tid":"t13","trace-id":""})",
     R"({"data":{"ids":["st1"]},"tid":"t13","trace-id":""})"},
    {"collate",
     R"({"data":{"options":[{"connectionId":"c1","direction":"in","sessionIds":["s1","s2"]}]},"tid":"t14",)"
     R"("trace-id":""})",
     R"({"data":{"options":[{"connectionId":"c1","direction":"in","sessionIds":["s1","s2"]}]},"tid":"t14",)"
     R"("trace-id":""})"},
};

TEST(ConferenceBridgeConvert, MediaRequestsReachTheFixtureAsTheSocketIoPathSendsThem) {
  for (const auto& c : kMediaRequests) {
    SCOPED_TRACE(std::string(c.method) + " " + c.sent);
    sio::message::ptr sent = JsonTextToSioMessage(c.sent);
    ASSERT_TRUE(sent);
    const std::string bytes = zuv::signal::EncodeRequest(c.method, {sent});
    sio::message::list args;
    ASSERT_TRUE(conference_bridge::RequestArgs(c.method, bytes, &args));
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(SioMessageToJsonText(args[0]), c.bridged);
    // Nothing the bytes carry is lost: the bridged tree encodes to them.
    EXPECT_EQ(ToHex(zuv::signal::EncodeRequest(c.method, args)), ToHex(bytes));
  }
  sio::message::list args;
  EXPECT_FALSE(conference_bridge::RequestArgs("batch-publish", "\xff", &args));
}

struct MediaAnswerCase {
  const char* method;
  const char* ack;   // the fixture's acknowledgement
  const char* read;  // what the client's decoder gives of the answer
};

const MediaAnswerCase kMediaAnswers[] = {
    {"create-peer-connection", R"(["ok",{"connectionId":"c1","sdpAnswer":"v=0"},{"tid":"t1"}])",
     R"(["ok",{"connectionId":"c1","sdpAnswer":"v=0"}])"},
    {"create-peer-connection", R"(["error","media server unavailable",{"tid":"t1"}])",
     R"(["error","media server unavailable"])"},
    // The per-item statuses of a batch, accepted and refused.
    {"batch-publish",
     R"(["ok",{"detailStatus":[{"code":0,"id":"s1","origin":{"id":"st1","type":"video"}}],"globalStatus":"ok"},)"
     R"({"tid":"t5"}])",
     R"(["ok",{"detailStatus":[{"code":0,"id":"s1","msg":"","origin":{"id":"st1","type":"video"}}],)"
     R"("globalStatus":"ok"}])"},
    {"batch-subscribe",
     R"(["error",{"detailStatus":[{"code":404,"id":"","msg":"stream not found","origin":{"id":"st9","type":"audio"}}],)"
     R"("globalStatus":"failed"}])",
     R"(["error","unknown reason",{"detailStatus":[{"code":404,"id":"","msg":"stream not found",)"
     R"("origin":{"id":"st9","type":"audio"}}],"globalStatus":"failed"}])"},
    {"batch-unpublish", R"(["error","unknown connection",{"tid":""}])", R"(["error","unknown connection"])"},
    {"soac", R"(["ok",{"tid":"t3"}])", R"(["ok"])"},
    {"stream-control", R"(["error","unknown session"])", R"(["error","unknown session"])"},
    {"query-streams-ver", R"(["ok",{"streams":[{"id":"st1","ver":2}],"total_ver":3}])",
     R"(["ok",{"streams":[{"id":"st1","ver":2}],"total_ver":3}])"},
};

TEST(ConferenceBridgeConvert, MediaAcknowledgementsReadAsOverSocketIo) {
  for (const auto& c : kMediaAnswers) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ack);
    sio::message::ptr ack = JsonTextToSioMessage(c.ack);
    ASSERT_TRUE(ack);
    const std::string bytes = conference_bridge::AnswerBytes(c.method, "t", ack->get_vector());
    EXPECT_EQ(ListJson(zuv::signal::DecodeAck(c.method, bytes)), c.read);
  }
}

struct MediaNotificationCase {
  const char* event;
  const char* tree;  // as the fixture sends it
  const char* read;  // what the client's decoder gives of the push
};

const MediaNotificationCase kMediaNotifications[] = {
    {"progress", R"({"data":{"sdp":"v=0","type":"answer"},"id":"c1","status":"soac","tid":"ev-4"})",
     R"({"data":{"sdp":"v=0","type":"answer"},"id":"c1","status":"soac"})"},
    {"stream", R"({"data":{"field":"video.status","value":"inactive"},"id":"st1","status":"update","total_ver":4,)"
               R"("ts":1700,"tid":"ev-5"})",
     R"({"data":{"extra_value":[],"field":"video.status","value":"inactive","ver":0},"id":"st1","status":"update",)"
     R"("total_ver":4,"ts":1700})"},
    {"stream", R"({"data":{"field":"layer","value":2},"id":"st1","status":"update","total_ver":5,"ts":1})",
     R"({"data":{"extra_value":[],"field":"layer","value":2,"ver":0},"id":"st1","status":"update","total_ver":5,)"
     R"("ts":1})"},
    {"stream", R"({"id":"st1","status":"remove","total_ver":6,"ts":1800})",
     R"({"id":"st1","status":"remove","total_ver":6,"ts":1800})"},
    {"serverFailover", R"({"actions":[{"actionName":"republish","connectionId":"c1"}]})",
     R"({"actions":[{"actionName":"republish","connectionId":"c1"}]})"},
};

// A stream record as the fixture writes it (JavaScript numbers, members it
// leaves out) and what the client reads of it.
constexpr char kStreamRecord[] =
    R"({"id":"st1","ver":1,"type":"forward","media":{"audio":{"status":"active","source":"mic",)"
    R"("format":{"codec":"opus","sampleRate":48000,"channelNum":2},"trackId":"a1","msid":"m1",)"
    R"("ssrcGroup":[{"ssrc":1111,"rtxSsrc":0}]},"video":{"status":"active","source":"camera",)"
    R"("format":{"codec":"h264","profile":"CB"},"parameters":{"resolution":{"width":640,"height":360},)"
    R"("framerate":15},"trackId":"v1","msid":"m1","ssrcGroup":[{"ssrc":2222,"rtxSsrc":3333}],)"
    R"("optional":{"parameters":{"resolution":[{"width":320,"height":180}]}}}},)"
    R"("info":{"owner":"alice","attributes":{"k":"v"},"label":"cam"}})";
constexpr char kStreamRead[] =
    R"({"id":"st1","info":{"attributes":{"k":"v"},"label":"cam","owner":"alice","type":""},)"
    R"("media":{"audio":{"format":{"channelNum":2,"codec":"opus","sampleRate":48000},"msid":"m1",)"
    R"("optional":{"format":[]},"source":"mic","ssrc":[],"ssrcGroup":[{"rtxSsrc":0,"ssrc":1111}],)"
    R"("status":"active","trackId":"a1"},)"
    R"("video":{"format":{"codec":"h264","profile":"CB"},"highestResolutionLevel":0,"msid":"m1",)"
    R"("optional":{"format":[],"parameters":{"bitrate":[],"framerate":[],"keyFrameInterval":[],"profile":[],)"
    R"("resolution":[{"height":180,"width":320}]}},)"
    R"("parameters":{"bitrate":0,"framerate":15,"keyFrameInterval":0,"resolution":{"height":360,"width":640}},)"
    R"("source":"camera","ssrc":[],"ssrcGroup":[{"fecSsrc":0,"rtxSsrc":3333,"ssrc":2222}],"status":"active",)"
    R"("trackId":"v1"}},"type":"forward","ver":1})";

TEST(ConferenceBridgeConvert, MediaNotificationsReadAsOverSocketIo) {
  for (const auto& c : kMediaNotifications) {
    SCOPED_TRACE(std::string(c.event) + " " + c.tree);
    std::string bytes;
    ASSERT_TRUE(conference_bridge::NotificationBytes(c.event, JsonTextToSioMessage(c.tree), &bytes));
    EXPECT_EQ(SioMessageToJsonText(zuv::signal::DecodeNotification(c.event, bytes)), c.read);
  }
  // A stream's addition carries its record.
  std::string bytes;
  ASSERT_TRUE(conference_bridge::NotificationBytes(
      "stream",
      JsonTextToSioMessage(std::string(R"({"id":"st1","status":"add","total_ver":2,"ts":5,"data":)") + kStreamRecord +
                           "}"),
      &bytes));
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::DecodeNotification("stream", bytes)),
            std::string(R"({"data":)") + kStreamRead + R"(,"id":"st1","status":"add","total_ver":2,"ts":5})");
}

TEST(ConferenceBridgeConvert, StreamRecordsOfTheRoomAndTheQueriesReadAsOverSocketIo) {
  const std::string record = kStreamRecord;
  const std::string room = R"({"id":"r","participants":[],"streams":[)" + record + "]}";
  sio::message::ptr login = JsonTextToSioMessage(R"(["ok",{"id":"p","user":"u","role":"presenter","room":)" + room + "}]");
  ASSERT_TRUE(login);
  const auto joined = zuv::signal::DecodeJoinResponse(conference_bridge::AnswerBytes("login", "t", login->get_vector()));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::internal::Member(zuv::signal::internal::Member(joined[1], "room"),
                                                                "streams")),
            std::string("[") + kStreamRead + "]");
  sio::message::ptr listed =
      JsonTextToSioMessage(R"(["ok",{"participants":[],"ts":9,"streams":[)" + record + "]}]");
  const auto got = zuv::signal::DecodeAck(
      "get-participants-and-streams",
      conference_bridge::AnswerBytes("get-participants-and-streams", "t", listed->get_vector()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::internal::Member(got[1], "streams")),
            std::string("[") + kStreamRead + "]");
  sio::message::ptr queried = JsonTextToSioMessage(R"(["ok",{"total_ver":4,"streams":[{"id":"st1","data":)" + record +
                                                   "}]}]");
  EXPECT_EQ(ListJson(zuv::signal::DecodeAck(
                "query-streams", conference_bridge::AnswerBytes("query-streams", "t", queried->get_vector()))),
            std::string(R"(["ok",{"streams":[{"data":)") + kStreamRead + R"(,"id":"st1"}],"total_ver":4}])");
}

// ---- Over the link -----------------------------------------------------------

using Frame = vela::link::Frame;
using zuv::signal::test::ConferenceFixture;

using Row = LinkRow;

// A participant's token: the fixture's room "r1", pid = "tokenId".
std::string TokenFor(const std::string& id, const std::string& user) {
  return Base64(R"({"tokenId":")" + id + R"(","room":"r1","user":")" + user +
                R"(","tokenIdIsParticipantId":true,"properties":{"__nick":"Nick )" + user + R"("}})");
}

class ConferenceOverLinkTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    fixture_ = std::make_unique<ConferenceFixture>();
    ASSERT_GT(fixture_->port(), 0);
    ASSERT_TRUE(SharedServerPki().ok());
    server_ = LinkTestServer::Start(
        GetParam().server_options(SharedServerPki().cert_file("server"), SharedServerPki().key_file("server")));
    ASSERT_TRUE(server_);
    bridge_ = std::make_shared<ConferenceBridge>(fixture_->host());
    LinkTestServer::Script script;
    script.conference = bridge_;
    script.ds_service = true;
    server_->SetScript(script);
  }
  // The server goes before the clients: each connection then ends with the
  // server's close rather than a wss client waiting out its own.
  void TearDown() override {
    server_.reset();
    clients_.clear();
    bridge_.reset();
    fixture_.reset();
  }

  std::shared_ptr<RawClient> Connect(const std::string& token) {
    auto c = std::make_shared<RawClient>();
    if (!c->Open(GetParam().quic, GetParam().ipv6, server_->port(), token, SharedServerPki().ca_file()))
      return nullptr;
    clients_.push_back(c);
    Frame bind;
    bind.mutable_bind()->set_channel(mvx::link::kChannelSignal);
    c->Send(bind);
    Frame ack;
    if (!c->NextFrame(&ack) || !ack.has_bind_ack() || ack.bind_ack().code() != 0) return nullptr;
    return c;
  }

  // Sends request `method` and waits for its answer; pushes that arrive
  // meanwhile are kept for NextPush.
  bool Call(RawClient& c, const std::string& method, const std::string& payload, std::string* answer) {
    Frame f;
    auto* r = f.mutable_rpc()->mutable_request();
    r->set_id(++next_id_);
    r->set_method(method);
    r->set_payload(payload);
    r->set_need_response(true);
    c.Send(f);
    Frame in;
    while (c.NextFrame(&in, 5000)) {
      if (in.has_rpc() && in.rpc().has_response() && in.rpc().response().id() == next_id_) {
        *answer = in.rpc().response().payload();
        return true;
      }
      if (in.has_rpc() && in.rpc().has_request()) pushes_[&c].push_back(in.rpc().request());
    }
    return false;
  }

  // The next push of `method` to `c`.
  bool NextPush(RawClient& c, const std::string& method, vela::link::rpc::Request* out) {
    auto& kept = pushes_[&c];
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->method() == method) {
        *out = *it;
        kept.erase(it);
        return true;
      }
    }
    Frame in;
    while (c.NextFrame(&in, 5000)) {
      if (!in.has_rpc() || !in.rpc().has_request()) continue;
      if (in.rpc().request().method() == method) {
        *out = in.rpc().request();
        return true;
      }
      kept.push_back(in.rpc().request());
    }
    return false;
  }

  std::string Login(RawClient& c, const std::string& token) {
    signal_msg::JoinRequest join;
    join.set_token(token);
    join.set_tid("login-tid");
    std::string answer;
    if (!Call(c, "login", join.SerializeAsString(), &answer)) return "(no answer)";
    return answer;
  }

  std::unique_ptr<ConferenceFixture> fixture_;
  std::unique_ptr<LinkTestServer> server_;
  std::shared_ptr<ConferenceBridge> bridge_;
  std::vector<std::shared_ptr<RawClient>> clients_;
  uint64_t next_id_ = 0;
  std::map<RawClient*, std::vector<vela::link::rpc::Request>> pushes_;
};

TEST_P(ConferenceOverLinkTest, LoginsAnnounceEachOtherAndLeave) {
  const std::string token_a = TokenFor("tok-a", "alice");
  const std::string token_b = TokenFor("tok-b", "bob");
  auto a = Connect(token_a);
  auto b = Connect(token_b);
  ASSERT_TRUE(a && b);

  signal_msg::Response answer;
  ASSERT_TRUE(answer.ParseFromString(Login(*a, token_a)));
  EXPECT_EQ(answer.status(), signal_msg::Ok);
  EXPECT_EQ(answer.tid(), "login-tid");
  EXPECT_EQ(answer.join_response().id(), "tok-a");
  EXPECT_EQ(answer.join_response().user(), "alice");
  EXPECT_EQ(answer.join_response().room().id(), "r1");

  ASSERT_TRUE(answer.ParseFromString(Login(*b, token_b)));
  EXPECT_EQ(answer.join_response().id(), "tok-b");
  // The room lists both with their token properties.
  std::vector<std::string> listed;
  for (const auto& p : answer.join_response().room().participants())
    listed.push_back(p.id() + " " + p.user() + " " + p.properties_json_str());
  EXPECT_EQ(listed, (std::vector<std::string>{R"(tok-a alice {"__nick":"Nick alice"})",
                                              R"(tok-b bob {"__nick":"Nick bob"})"}));
  // The client's decoder reads the same answer.
  const auto ack = zuv::signal::DecodeJoinResponse(answer.SerializeAsString());
  ASSERT_EQ(ack.size(), 2u);
  EXPECT_EQ(ack[0]->get_string(), "ok");

  // Alice is told of bob, with what DecodeParticipantNotification reads.
  vela::link::rpc::Request push;
  ASSERT_TRUE(NextPush(*a, "participant", &push));
  EXPECT_FALSE(push.need_response());
  const std::string joined = SioMessageToJsonText(zuv::signal::DecodeParticipantNotification(push.payload()));
  EXPECT_NE(joined.find(R"("action":"join")"), std::string::npos) << joined;
  EXPECT_NE(joined.find(R"("id":"tok-b")"), std::string::npos) << joined;
  EXPECT_NE(joined.find(R"("__nick":"Nick bob")"), std::string::npos) << joined;

  // Alice's properties reach bob; the version query lists both.
  signal_msg::SetParticipantPropertiesRequest props;
  props.set_properties_json_str(R"({"k":"v"})");
  std::string set;
  ASSERT_TRUE(Call(*a, "set-participant-properties", props.SerializeAsString(), &set));
  ASSERT_TRUE(answer.ParseFromString(set));
  EXPECT_EQ(answer.status(), signal_msg::Ok);
  ASSERT_TRUE(NextPush(*b, "participant", &push));
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::DecodeParticipantNotification(push.payload())),
            R"({"action":"setProperties","data":{"id":"tok-a","properties":{"k":"v"},"ver":2},"total_ver":2})");
  signal_msg::QueryParticipantsRequest query;
  std::string versions;
  ASSERT_TRUE(Call(*b, "query-participants-ver", query.SerializeAsString(), &versions));
  ASSERT_TRUE(answer.ParseFromString(versions));
  std::vector<std::string> ids;
  for (const auto& p : answer.query_participants_ver_response().participants()) ids.push_back(p.id());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"tok-a", "tok-b"}));

  // A request the bridge cannot express is answered and recorded.
  std::string other;
  ASSERT_TRUE(Call(*b, "join-group", "\x0a\x01x", &other));
  ASSERT_TRUE(answer.ParseFromString(other));
  EXPECT_EQ(answer.status(), signal_msg::Ok);
  EXPECT_EQ(bridge_->unexpressed(), std::vector<std::string>{"request join-group"});

  // Bob leaves: answered, and alice is told.
  signal_msg::LeaveRequest leave;
  leave.set_tid("leave-tid");
  std::string left;
  ASSERT_TRUE(Call(*b, "logout", leave.SerializeAsString(), &left));
  ASSERT_TRUE(answer.ParseFromString(left));
  EXPECT_EQ(answer.status(), signal_msg::Ok);
  EXPECT_EQ(answer.tid(), "leave-tid");
  ASSERT_TRUE(NextPush(*a, "participant", &push));
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::DecodeParticipantNotification(push.payload())),
            R"({"action":"leave","data":"tok-b","total_ver":3})");
  EXPECT_EQ(fixture_->WaitLeft("tok-b"), "logout");

  std::vector<std::string> methods;
  for (const auto& r : server_->requests()) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"login", "login", "set-participant-properties",
                                               "query-participants-ver", "join-group", "logout"}));
}

// Each link connection is one connection of the fixture, opened through its
// front door as it binds its signal channel (no socket.io connection, none
// made ahead) and ended when it goes; an event the fixture sends with an
// acknowledgement gets the client's answer back; a connection the fixture
// drops hears nothing more, and the others go on.
TEST_P(ConferenceOverLinkTest, EachLinkConnectionIsOneFixtureConnectionThroughItsFrontDoor) {
  auto lines_of = [&](const char* ev) {
    return fixture_->lines.Count([ev](const auto& d) { return ConferenceFixture::Is(d, ev); });
  };
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  EXPECT_EQ(lines_of("connection"), 0);
  const std::string token_a = TokenFor("tok-a", "alice");
  const std::string token_b = TokenFor("tok-b", "bob");
  auto a = Connect(token_a);
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return lines_of("connection") == 1; }));
  auto b = Connect(token_b);
  ASSERT_TRUE(b);
  signal_msg::Response answer;
  ASSERT_TRUE(answer.ParseFromString(Login(*a, token_a)));
  ASSERT_EQ(answer.status(), signal_msg::Ok);
  ASSERT_TRUE(answer.ParseFromString(Login(*b, token_b)));
  ASSERT_EQ(answer.status(), signal_msg::Ok);
  EXPECT_EQ(bridge_->connections(), 2);
  // Both logins came through connections of the door. The fixture's lines
  // are read from its output as it writes them, which can be after its
  // answer reached the client.
  auto door_logins = [&] {
    return fixture_->lines.Count([](const auto& d) {
      return ConferenceFixture::Is(d, "request") && sio::test::Str(d, "name") == "login" &&
             sio::test::Str(d, "sid").rfind("link-", 0) == 0;
    });
  };
  EXPECT_TRUE(eventually([&] { return lines_of("connection") == 2 && door_logins() == 2; }))
      << lines_of("connection") << " connections, " << door_logins() << " logins";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lines_of("connection"), 2);
  EXPECT_EQ(door_logins(), 2);

  // The fixture's event with an acknowledgement: pushed one-way, and
  // answered by the bridge.
  fixture_->Push("drop", R"({"code":7})", "ev-7", true, "tok-b");
  vela::link::rpc::Request push;
  ASSERT_TRUE(NextPush(*b, "drop", &push));
  EXPECT_FALSE(push.need_response());
  ASSERT_TRUE(eventually([&] {
    return fixture_->lines.Count([](const auto& d) {
      if (!ConferenceFixture::Is(d, "event_ack") || sio::test::Str(d, "event") != "drop" || !d.HasMember("args"))
        return false;
      const auto& args = d["args"];
      return args.IsArray() && args.Size() == 2 && args[0].IsString() && std::string(args[0].GetString()) == "ok" &&
             args[1].IsObject() && sio::test::Str(args[1], "tid") == "ev-7";
    }) == 1;
  }));

  // The fixture drops bob's connection: he hears nothing more, alice does.
  fixture_->DropClient("tok-b", "close");
  ASSERT_TRUE(eventually([&] { return bridge_->connections() == 1; }));
  signal_msg::QueryParticipantsRequest query;
  std::string versions;
  EXPECT_FALSE(Call(*b, "query-participants-ver", query.SerializeAsString(), &versions));
  ASSERT_TRUE(Call(*a, "query-participants-ver", query.SerializeAsString(), &versions));
  ASSERT_TRUE(answer.ParseFromString(versions));
  EXPECT_EQ(answer.status(), signal_msg::Ok);

  // Alice's link connection goes: so does her fixture connection.
  server_->KillAll();
  ASSERT_TRUE(eventually([&] { return bridge_->connections() == 0 && lines_of("disconnect") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(lines_of("connection"), 2);
}

// The fixture going closes its front door: every link connection stops being
// a connection of it, while the server's thread (which reads the door on
// QUIC) neither stops nor spins on the closed door.
TEST_P(ConferenceOverLinkTest, TheFixtureGoingEndsItsConnectionsAndTheServerCarriesOn) {
  const std::string token = TokenFor("tok-a", "alice");
  auto a = Connect(token);
  ASSERT_TRUE(a);
  signal_msg::Response answer;
  ASSERT_TRUE(answer.ParseFromString(Login(*a, token)));
  ASSERT_EQ(answer.status(), signal_msg::Ok);
  ASSERT_EQ(bridge_->connections(), 1);

  fixture_.reset();
  for (int i = 0; i < 250 && bridge_->connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bridge_->connections(), 0);

  // Idle for half a second: a loop woken by the closed door again and again
  // would take about that much CPU.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  getrusage(RUSAGE_SELF, &after);
  auto ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  EXPECT_LT(ms(after) - ms(before), 150);
  // A new connection is still taken and bound.
  EXPECT_TRUE(Connect(TokenFor("tok-b", "bob")));
}

TEST_P(ConferenceOverLinkTest, ReloginTakesOverTheParticipantOnANewConnection) {
  const std::string token = TokenFor("tok-a", "alice");
  auto first = Connect(token);
  ASSERT_TRUE(first);
  signal_msg::Response answer;
  ASSERT_TRUE(answer.ParseFromString(Login(*first, token)));
  ASSERT_EQ(answer.join_response().id(), "tok-a");
  // A bad token is refused as the fixture refuses it.
  auto stranger = Connect("not-a-token");
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(answer.ParseFromString(Login(*stranger, "not-a-token")));
  EXPECT_EQ(answer.status(), signal_msg::Error);
  EXPECT_EQ(answer.reason(), "Invalid token.");

  // The first connection goes; a second one with the same token relogs in.
  first->Close();
  std::erase(clients_, first);
  first.reset();
  auto second = Connect(token);
  ASSERT_TRUE(second);
  std::string relogin;
  ASSERT_TRUE(Call(*second, "relogin", "", &relogin));
  EXPECT_EQ(relogin, "ok");
  // Asked again on the same connection: still the participant.
  ASSERT_TRUE(Call(*second, "relogin", "", &relogin));
  EXPECT_EQ(relogin, "ok");
  // The participant's notifications now reach the second connection.
  fixture_->Push("drop", R"({"code":7})", "", true, "tok-a");
  vela::link::rpc::Request push;
  ASSERT_TRUE(NextPush(*second, "drop", &push));
  signal_msg::DropNotification drop;
  ASSERT_TRUE(drop.ParseFromString(push.payload()));
  EXPECT_EQ(drop.code(), 7);
  // Nothing became a second participant.
  EXPECT_EQ(fixture_->Room("r1").find("tok-a", fixture_->Room("r1").find("tok-a") + 1), std::string::npos);
  // Connections that went take their fixture connections with them (over
  // QUIC the first one's goes when the server notices it went).
  EXPECT_GE(bridge_->connections(), 2);
  server_->KillAll();
  for (int i = 0; i < 100 && bridge_->connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bridge_->connections(), 0);
}

// The media signalling over the link: the fixture's stream pushes reach a
// logged-in connection as the client decodes them, a later login's room
// lists the stream, and a one-connection request reaches the fixture with
// its members and comes back with the connection's answer.
TEST_P(ConferenceOverLinkTest, StreamPushesAndConnectionAnswersCrossTheLink) {
  const std::string token_a = TokenFor("tok-a", "alice");
  const std::string token_b = TokenFor("tok-b", "bob");
  auto a = Connect(token_a);
  ASSERT_TRUE(a);
  signal_msg::Response answer;
  ASSERT_TRUE(answer.ParseFromString(Login(*a, token_a)));
  ASSERT_EQ(answer.status(), signal_msg::Ok);
  auto b = Connect(token_b);
  ASSERT_TRUE(b);
  ASSERT_TRUE(answer.ParseFromString(Login(*b, token_b)));
  ASSERT_EQ(answer.status(), signal_msg::Ok);

  // Bob's camera: added, muted, removed; alice hears each.
  ASSERT_EQ(fixture_->AddStream("r1", "tok-b", "st-b"), "st-b");
  vela::link::rpc::Request push;
  ASSERT_TRUE(NextPush(*a, "stream", &push));
  sio::message::ptr added = zuv::signal::DecodeStreamNotification(push.payload());
  const std::string added_text = SioMessageToJsonText(added);
  EXPECT_NE(added_text.find(R"("status":"add")"), std::string::npos) << added_text;
  sio::message::ptr record = zuv::signal::internal::Member(added, "data");
  EXPECT_EQ(zuv::signal::internal::AsText(zuv::signal::internal::Member(record, "id")), "st-b");
  EXPECT_EQ(SioMessageToJsonText(zuv::signal::internal::Member(
                zuv::signal::internal::Member(zuv::signal::internal::Member(record, "media"), "video"), "format")),
            R"({"codec":"h264","profile":"CB"})");
  EXPECT_EQ(zuv::signal::internal::AsText(zuv::signal::internal::Member(zuv::signal::internal::Member(record, "info"),
                                                                          "owner")),
            "tok-b");
  ASSERT_TRUE(fixture_->UpdateStream("st-b", "video.status", R"("inactive")"));
  ASSERT_TRUE(NextPush(*a, "stream", &push));
  const std::string updated = SioMessageToJsonText(zuv::signal::DecodeStreamNotification(push.payload()));
  EXPECT_NE(updated.find(R"("data":{"extra_value":[],"field":"video.status","value":"inactive","ver":0},"id":"st-b",)"
                         R"("status":"update")"),
            std::string::npos)
      << updated;

  // A participant logging in now finds the stream in the room.
  const std::string token_c = TokenFor("tok-c", "carol");
  auto c = Connect(token_c);
  ASSERT_TRUE(c);
  const auto joined = zuv::signal::DecodeJoinResponse(Login(*c, token_c));
  ASSERT_EQ(joined.size(), 2u);
  const auto& streams =
      zuv::signal::internal::AsElements(zuv::signal::internal::Member(zuv::signal::internal::Member(joined[1], "room"),
                                                                      "streams"));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(zuv::signal::internal::AsText(zuv::signal::internal::Member(streams[0], "id")), "st-b");

  ASSERT_TRUE(fixture_->RemoveStream("st-b"));
  ASSERT_TRUE(NextPush(*a, "stream", &push));
  const std::string removed = SioMessageToJsonText(zuv::signal::DecodeStreamNotification(push.payload()));
  EXPECT_NE(removed.find(R"("id":"st-b","status":"remove")"), std::string::npos) << removed;

  // A connection request reaches the fixture with its members; its scripted
  // answers (no media server here) come back, the SDP and a refusal.
  sio::message::ptr create = JsonTextToSioMessage(
      R"({"data":{"connectionId":"c-a","direction":"in","options":{"supportCVO":1},"sdpOffer":"v=0 o"},"tid":"t-c"})");
  const std::string create_bytes = zuv::signal::EncodeRequest("create-peer-connection", {create});
  fixture_->Rule("create-peer-connection", "reply", R"("reply":["ok",{"connectionId":"c-a","sdpAnswer":"v=0 a"}])", 1);
  std::string created;
  ASSERT_TRUE(Call(*a, "create-peer-connection", create_bytes, &created));
  EXPECT_EQ(ListJson(zuv::signal::DecodeAck("create-peer-connection", created)),
            R"(["ok",{"connectionId":"c-a","sdpAnswer":"v=0 a"}])");
  std::string line;
  ASSERT_TRUE(fixture_->WaitRequest("create-peer-connection", 5000, &line));
  for (const char* member : {R"("tid":"t-c")", R"("connectionId":"c-a")", R"("direction":"in")",
                             R"("supportCVO":1)", R"("sdpOffer":"v=0 o")"})
    EXPECT_NE(line.find(member), std::string::npos) << member << " in " << line;
  fixture_->Rule("create-peer-connection", "refuse", R"("detail":"no room")", 1);
  ASSERT_TRUE(Call(*a, "create-peer-connection", create_bytes, &created));
  EXPECT_EQ(ListJson(zuv::signal::DecodeAck("create-peer-connection", created)), R"(["error","no room"])");
  EXPECT_TRUE(bridge_->unexpressed().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ConferenceOverLinkTest, ::testing::ValuesIn(kLinkRows), LinkRowName());

}  // namespace
}  // namespace vela::testing
