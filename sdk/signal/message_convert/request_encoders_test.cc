// Field maps and defined bad inputs of every request encoder, driven through
// the dispatch by event name.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "proto/signal_participant.pb.h"
#include "proto/signal_peer_connection.pb.h"
#include "proto/signal_stream.pb.h"
#include "proto/signal_subscribe.pb.h"
#include "sdk/signal/message_convert/convert_test_util.h"
#include "sdk/signal/message_convert/message_convert.h"
#include "sdk/signal/protobuf_message_helper.h"

namespace zuv::signal {
namespace {

using test::Args;
using test::Hex;
using test::ToHex;
using test::Tree;

struct EncodeCase {
  const char* name;
  const char* event;
  std::string request;                    // JSON of the request tree
  std::function<std::string()> expected;  // the bytes that must be sent
};

std::function<std::string()> Bytes(const std::string& hex) {
  return [hex] { return Hex(hex); };
}

template <typename Message, typename Fill>
std::function<std::string()> Built(Fill fill) {
  return [fill] {
    Message m;
    fill(m);
    return m.SerializeAsString();
  };
}

void RunCases(const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + ": " + c.name);
    EXPECT_EQ(ToHex(EncodeRequest(c.event, Args(c.request))), ToHex(c.expected()));
  }
}

TEST(RequestEncoders, JoinRejoinAndLeave) {
  const char* kEmptyAgent = "1a 06 0a 00 12 00 1a 00";
  RunCases({
      {"every member", "login",
       R"({"tid":"x","trace-id":"t1","data":{"token":"tk","protocol":"1.1","clientSendTime":5,
           "userAgent":{"os":{"name":"linux","version":"6"},"runtime":{"name":"webrtc","version":"72"},
                        "sdk":{"type":"C","version":"3.9"}},
           "config":{"b":1,"a":[true]}}})",
       Built<signal_msg::JoinRequest>([](auto& m) {
         m.set_protocol("1.1");
         m.set_token("tk");
         auto* ua = m.mutable_user_agent();
         ua->mutable_os()->set_name("linux");
         ua->mutable_os()->set_version("6");
         ua->mutable_runtime()->set_name("webrtc");
         ua->mutable_runtime()->set_version("72");
         ua->mutable_sdk()->set_type("C");
         ua->mutable_sdk()->set_version("3.9");
         m.set_config_json_str(R"({"a":[true],"b":1})");
         m.set_tid("x");
         m.set_trace_id("t1");
       })},
      {"no config: no field 4", "login", R"({"data":{"token":"","protocol":"","userAgent":{"os":{},"runtime":{},"sdk":{}}}})",
       Bytes(kEmptyAgent)},
      {"empty config object", "login", R"({"data":{"userAgent":{"os":{},"runtime":{},"sdk":{}},"config":{}}})",
       Bytes(std::string(kEmptyAgent) + " 22 02 7b 7d")},
      {"config as a string is quoted", "login", R"({"data":{"userAgent":{},"config":"s"}})",
       Bytes(std::string(kEmptyAgent) + " 22 03 22 73 22")},
      {"integer tid, missing trace-id", "login", R"({"tid":7,"data":{"token":"k","userAgent":{}}})",
       Bytes(std::string("12 01 6b ") + kEmptyAgent)},
      {"no data at all still sets the user agent", "login", R"({})", Bytes(kEmptyAgent)},
      {"token of another kind is empty", "login", R"({"data":{"token":5,"protocol":["1"],"userAgent":"x"}})",
       Bytes(kEmptyAgent)},
      {"rejoin with empty token", "rejoin-login", R"({"tid":"x","trace-id":"t1","data":{"token":""}})",
       Bytes("12 01 78 1a 02 74 31")},
      {"rejoin with token", "rejoin-login", R"({"tid":"x","trace-id":"t1","data":{"token":"k"}})",
       Bytes("0a 01 6b 12 01 78 1a 02 74 31")},
      {"logout ignores room and participant", "logout",
       R"({"tid":"x","trace-id":"t1","data":{"room_id":"r","participant_id":"p","roomId":"r"}})",
       Bytes("1a 01 78 22 02 74 31")},
      {"relogin sends nothing", "relogin", R"({"tid":"x","data":{"token":"k"}})", Bytes("")},
  });
}

TEST(RequestEncoders, ParticipantQueriesPropertiesAndCollate) {
  const char* kTree = R"({"trace-id":"t1","tid":"x","data":{"ids":["a","b"]}})";
  RunCases({
      {"version query ignores tid", "query-participants-ver", kTree, Bytes("1a 01 61 1a 01 62 2a 02 74 31")},
      {"query", "query-participants", kTree, Bytes("1a 01 61 1a 01 62 22 01 78 2a 02 74 31")},
      {"participants and streams", "get-participants-and-streams", kTree,
       Bytes("1a 01 61 1a 01 62 22 01 78 2a 02 74 31")},
      {"non-string id keeps its place", "query-participants", R"({"data":{"ids":[1,"b"]}})",
       Bytes("1a 00 1a 01 62")},
      {"ids as a string", "query-participants", R"({"data":{"ids":"a"}})", Bytes("")},
      {"data that is not an object", "get-participants-and-streams", R"({"tid":"x","data":"ids"})",
       Bytes("22 01 78")},
      {"properties as text", "set-participant-properties",
       R"({"trace-id":"t1","tid":"x","data":{"pid":"u1","properties":"{}"}})",
       Bytes("12 02 75 31 1a 02 7b 7d 22 01 78 2a 02 74 31")},
      {"properties as an object are not sent", "set-participant-properties",
       R"({"trace-id":"t1","tid":"x","data":{"pid":"u1","properties":{}}})",
       Bytes("12 02 75 31 22 01 78 2a 02 74 31")},
      {"integer pid", "set-participant-properties", R"({"data":{"pid":3,"properties":"p"}})", Bytes("1a 01 70")},
      {"collate", "collate",
       R"({"tid":"x","data":{"options":[{"direction":"up","connectionId":"c1","sessionIds":["s"]}]}})",
       Bytes("0a 0b 0a 02 63 31 12 02 75 70 1a 01 73 12 01 78")},
      {"collate option that is not an object", "collate", R"({"data":{"options":[5]}})", Bytes("0a 00")},
      {"collate session id that is not a string", "collate",
       R"({"data":{"options":[{"direction":1,"sessionIds":[7,"s"]}]}})", Bytes("0a 05 1a 00 1a 01 73")},
      {"collate options that are not an array", "collate", R"({"trace-id":"t","data":{"options":{}}})",
       Bytes("1a 01 74")},
  });
}

TEST(RequestEncoders, PeerConnections) {
  RunCases({
      {"create with every member", "create-peer-connection",
       R"({"tid":"x","trace-id":"t","data":{"connectionId":"c","direction":"in","sdpOffer":"v=0",
           "options":{"supportCVO":true},"enablePccLossDetect":true,"failover":false}})",
       Built<signal_msg::CreatePeerConnectionRequest>([](auto& m) {
         m.set_connection_id("c");
         m.set_tid("x");
         m.set_direction("in");
         m.set_sdp_offer("v=0");
         m.set_options_json_str(R"({"supportCVO":true})");
         m.set_trace_id("t");
       })},
      {"create with integer direction and no options", "create-peer-connection",
       R"({"data":{"connectionId":"c","direction":1,"sdpOffer":"o"}})", Bytes("1a 01 63 3a 01 6f")},
      {"close", "close-peer-connection",
       R"({"tid":"x","trace-id":"t","data":{"connectionId":"c","direction":"out"}})",
       Bytes("1a 01 63 2a 01 78 32 01 74")},
      {"soac for an SDP", "soac",
       R"({"tid":"x","data":{"id":"s1","signaling":{"type":"offer","sdp":"v=0","candidate":{}}}})",
       Bytes("0a 02 73 31 12 0e 0a 05 6f 66 66 65 72 12 03 76 3d 30 1a 00 1a 01 78")},
      {"soac candidate with a wide index", "soac",
       R"({"data":{"id":"s","signaling":{"type":"candidate","candidate":
           {"candidate":"c","sdpMLineIndex":4294967297,"sdpMid":"0"},"options":{"a":1}}}})",
       Built<signal_msg::SoacRequest>([](auto& m) {
         m.set_id("s");
         auto* s = m.mutable_signaling();
         s->set_type("candidate");
         s->mutable_candidate()->set_candidate("c");
         s->mutable_candidate()->set_sdp_m_line_index(1);
         s->mutable_candidate()->set_sdp_mid("0");
         s->set_options_json_str(R"({"a":1})");
       })},
      {"soac index -1", "soac", R"({"data":{"signaling":{"candidate":{"sdpMLineIndex":-1}}}})",
       Bytes("12 0d 1a 0b 10 ff ff ff ff ff ff ff ff ff 01")},
      {"soac index as a double", "soac", R"({"data":{"signaling":{"candidate":{"sdpMLineIndex":1.0}}}})",
       Bytes("12 02 1a 00")},
      {"soac without signaling still carries both", "soac", R"({"data":{"id":"s"}})",
       Bytes("0a 01 73 12 02 1a 00")},
  });
}

TEST(RequestEncoders, StreamQueriesAndControl) {
  const std::string kMinusOne = "ff ff ff ff ff ff ff ff ff 01";
  RunCases({
      {"ids keep order, duplicates and empties", "query-streams", R"({"data":{"ids":["a","","a"]}})",
       Bytes("1a 01 61 1a 00 1a 01 61")},
      {"version query with ids", "query-streams-ver", R"({"tid":"x","trace-id":"t","data":{"ids":["s",3]}})",
       Bytes("1a 01 73 1a 00 22 01 78 2a 01 74")},
      {"ids as a string", "query-streams", R"({"data":{"ids":"a"}})", Bytes("")},
      {"play video", "stream-control",
       R"({"tid":"x","trace-id":"t","data":{"id":"s","operation":"play","data":"video"}})",
       Bytes("1a 01 73 22 04 70 6c 61 79 2a 05 76 69 64 65 6f 32 01 78 3a 01 74")},
      {"updateResolution keeps the low 32 bits", "stream-control",
       R"({"data":{"operation":"updateResolution","data":4294967297}})",
       Bytes("22 10 75 70 64 61 74 65 52 65 73 6f 6c 75 74 69 6f 6e 40 01")},
      {"updateResolution with a text argument", "stream-control",
       R"({"data":{"operation":"updateResolution","data":"4294967297"}})",
       Bytes("22 10 75 70 64 61 74 65 52 65 73 6f 6c 75 74 69 6f 6e 2a 0a 34 32 39 34 39 36 37 32 39 37")},
      {"negative resolution", "stream-control", R"({"data":{"operation":"updateResolution","data":-1}})",
       Bytes("22 10 75 70 64 61 74 65 52 65 73 6f 6c 75 74 69 6f 6e 40 " + kMinusOne)},
      {"operation names compare with their case", "stream-control",
       R"({"data":{"operation":"UpdateResolution","data":5}})",
       Bytes("22 10 55 70 64 61 74 65 52 65 73 6f 6c 75 74 69 6f 6e")},
      {"bitrate update with an empty object", "stream-control",
       R"({"data":{"operation":"resolution-bitrate-update","data":{}}})",
       Built<signal_msg::StreamControlRequest>([](auto& m) {
         m.set_operation("resolution-bitrate-update");
         m.mutable_resolution_bitrate_update_data();
       })},
      {"bitrate update with every member", "stream-control",
       R"({"data":{"id":"s","operation":"resolution-bitrate-update",
           "data":{"trackId":"t1","minBitrate":100,"maxBitrate":800}}})",
       Built<signal_msg::StreamControlRequest>([](auto& m) {
         m.set_stream_id("s");
         m.set_operation("resolution-bitrate-update");
         auto* u = m.mutable_resolution_bitrate_update_data();
         u->set_track_id("t1");
         u->set_min_bitrate(100);
         u->set_max_bitrate(800);
       })},
      {"bitrate update with mistyped members", "stream-control",
       R"({"data":{"operation":"resolution-bitrate-update","data":{"trackId":1,"minBitrate":"1","maxBitrate":2.0}}})",
       Built<signal_msg::StreamControlRequest>([](auto& m) {
         m.set_operation("resolution-bitrate-update");
         m.mutable_resolution_bitrate_update_data();
       })},
      {"bitrate update with an integer", "stream-control",
       R"({"data":{"operation":"resolution-bitrate-update","data":5}})",
       Built<signal_msg::StreamControlRequest>([](auto& m) { m.set_operation("resolution-bitrate-update"); })},
      {"updateResolution with an object or a double", "stream-control",
       R"({"data":{"operation":"updateResolution","data":{"w":1}}})",
       Bytes("22 10 75 70 64 61 74 65 52 65 73 6f 6c 75 74 69 6f 6e")},
      {"mistyped id and operation", "stream-control", R"({"data":{"id":5,"operation":3,"data":1.5}})", Bytes("")},
      {"properties object as JSON text", "set-stream-properties",
       R"({"trace-id":"t","tid":"x","data":{"id":"s","properties":{"a":1}}})",
       Bytes("12 01 73 1a 07 7b 22 61 22 3a 31 7d 2a 01 74")},
      {"properties text sent unchanged", "set-stream-properties",
       R"({"data":{"id":"s","properties":"not json"}})", Bytes("12 01 73 1a 08 6e 6f 74 20 6a 73 6f 6e")},
      {"properties of another kind", "set-stream-properties", R"({"data":{"id":1,"properties":[1]}})",
       Bytes("")},
  });
}

TEST(RequestEncoders, BatchPublish) {
  RunCases({
      {"two tracks with every member", "batch-publish",
       R"({"tid":"x","trace-id":"t","data":{"connectionId":"c","type":"forward","simulcast":true,
           "simulcastVersion":"2","supportTemporalLayer":true,"clientType":"linux","clientVersion":"3.9",
           "media":{
             "audio":[{"trackId":"a","msid":"m","source":"mic","format":{"codec":"opus","sampleRate":48000,"channelNum":2},
                       "uplinkSsrcGroup":[{"ssrc":1,"rtxSsrc":2}],"autoMix":["x",3],"attributes":{"k":"v"}}],
             "video":[{"trackId":"v","msid":"m","source":"camera",
                       "uplinkSsrcGroup":[{"ssrc":4294967295,"rtxSsrc":5,"fecSsrc":6},{"ssrc":7,"rtxSsrc":8}],
                       "ssrcParameters":[{"ssrc":10,"tlayer":2,"active":true,"bitrate":900,"framerate":30,
                                          "minBitrate":100,"maxBitrate":1000,"resolution":{"width":1280,"height":720}},{}],
                       "streamParameters":{"framerate":30,"resolution":{"width":640,"height":360},"bitrate":"800",
                                           "keyFrameInterval":60,"resolutionLevel":0},
                       "attributes":"s","highestResolutionLevel":2,"av1BitrateRatio":0.5}]}}})",
       Built<signal_msg::BatchPublishRequest>([](auto& m) {
         m.set_connection_id("c");
         m.set_type("forward");
         m.set_simulcast(true);
         m.set_simulcast_version("2");
         m.set_support_temporal_layer(true);
         m.set_client_type("linux");
         m.set_client_version("3.9");
         m.set_tid("x");
         m.set_trace_id("t");
         auto* a = m.mutable_media()->add_audio();
         a->set_track_id("a");
         a->set_msid("m");
         a->set_source("mic");
         a->mutable_format()->set_codec("opus");
         a->mutable_format()->set_sample_rate(48000);
         a->mutable_format()->set_channel_num(2);
         auto* ag = a->add_uplink_ssrc_group();
         ag->set_ssrc(1);
         ag->set_rtx_ssrc(2);
         a->add_auto_mix("x");
         a->add_auto_mix("");
         a->set_attributes_json_string(R"({"k":"v"})");
         auto* v = m.mutable_media()->add_video();
         v->set_track_id("v");
         v->set_msid("m");
         v->set_source("camera");
         auto* g1 = v->add_uplink_ssrc_group();
         g1->set_ssrc(4294967295u);
         g1->set_rtx_ssrc(5);
         g1->set_fec_ssrc(6);
         auto* g2 = v->add_uplink_ssrc_group();
         g2->set_ssrc(7);
         g2->set_rtx_ssrc(8);
         auto* l = v->add_ssrc_parameters();
         l->set_ssrc(10);
         l->set_tlayer(2);
         l->set_active(true);
         l->set_bitrate(900);
         l->set_framerate(30);
         l->set_min_bitrate(100);
         l->set_max_bitrate(1000);
         l->mutable_resolution()->set_width(1280);
         l->mutable_resolution()->set_height(720);
         v->add_ssrc_parameters();
         auto* p = v->mutable_stream_parameters();
         p->set_framerate(30);
         p->mutable_resolution()->set_width(640);
         p->mutable_resolution()->set_height(360);
         p->set_bitrate("800");
         p->set_key_frame_interval(60);
         p->set_resolution_level(0);
         v->set_attributes_json_string("\"s\"");
         v->set_highest_resolution_level(2);
         v->set_av1_bitrate_ratio(0.5);
       })},
      {"media without track lists", "batch-publish", R"({"data":{"media":{"audio":{},"video":"v"}}})",
       Bytes("52 00")},
      {"mistyped optional members are skipped", "batch-publish",
       R"({"data":{"connectionId":1,"simulcast":1,"clientType":2,"media":{"video":[
           {"av1BitrateRatio":1,"highestResolutionLevel":2.0,
            "ssrcParameters":[{"active":1,"framerate":30.0,"resolution":"r"}],
            "streamParameters":{"framerate":30.0,"bitrate":800,"resolution":"r","resolutionLevel":"0"}}]}}})",
       Built<signal_msg::BatchPublishRequest>([](auto& m) {
         auto* v = m.mutable_media()->add_video();
         v->add_ssrc_parameters()->mutable_resolution();
         v->mutable_stream_parameters();
       })},
      {"absent fecSsrc and fecSsrc 0 give the same bytes", "batch-publish",
       R"({"data":{"media":{"video":[{"uplinkSsrcGroup":[{"ssrc":1,"rtxSsrc":2},{"ssrc":1,"rtxSsrc":2,"fecSsrc":0}]}]}}})",
       Bytes("52 0e 12 0c 32 04 08 01 10 02 32 04 08 01 10 02")},
      {"audio track that is not an object", "batch-publish", R"({"data":{"media":{"audio":[5]}}})",
       Bytes("52 02 0a 00")},
      {"unpublish reads no tid", "batch-unpublish",
       R"({"tid":"x","trace-id":"t","data":{"connectionId":"c","audio":["a",1],"video":["v"]}})",
       Bytes("1a 01 63 22 01 61 22 00 2a 01 76 3a 01 74")},
      {"unpublish with lists of another kind", "batch-unpublish",
       R"({"data":{"connectionId":"c","audio":"a","video":{}}})", Bytes("1a 01 63")},
  });
}

TEST(RequestEncoders, Subscriptions) {
  RunCases({
      {"batch subscription with every member", "batch-subscribe",
       R"({"tid":"x","trace-id":"t","data":{"connectionId":"c","supportTemporalLayer":true,"clientType":"linux",
           "clientVersion":"3.9","properties":{"p":1},
           "media":{"audio":[{"from":"s1","trackId":"a","ssrcGroup":[{"ssrc":1,"rtxSsrc":2}],
                              "format":{"codec":"opus","sampleRate":48000}}],
                    "video":[{"from":"s2","trackId":"v","ssrcGroup":[{"ssrc":4294967295,"rtxSsrc":4}],
                              "format":{"codec":"VP8"},"parameters":{"framerate":15},
                              "subSsrcGroup":{"ssrc":5,"rtxSsrc":6,"fecSsrc":7}}]}}})",
       Built<signal_msg::BatchSubscribeRequest>([](auto& m) {
         m.set_connection_id("c");
         m.set_support_temporal_layer(true);
         m.set_client_type("linux");
         m.set_client_version("3.9");
         m.set_tid("x");
         m.set_properties_json_str(R"({"p":1})");
         m.set_trace_id("t");
         auto* a = m.mutable_media()->add_audio();
         a->set_from("s1");
         a->set_track_id("a");
         auto* ag = a->add_ssrc_group();
         ag->set_ssrc(1);
         ag->set_rtx_ssrc(2);
         a->mutable_format()->set_codec("opus");
         a->mutable_format()->set_sample_rate(48000);
         auto* v = m.mutable_media()->add_video();
         v->set_from("s2");
         v->set_track_id("v");
         auto* vg = v->add_ssrc_group();
         vg->set_ssrc(4294967295u);
         vg->set_rtx_ssrc(4);
         v->mutable_format()->set_codec("VP8");
         v->mutable_parameters()->set_framerate(15);
         auto* sub = v->mutable_sub_ssrc_group();
         sub->set_ssrc(5);
         sub->set_rtx_ssrc(6);
         sub->set_fec_ssrc(7);
       })},
      {"media without lists", "batch-subscribe", R"({"data":{"media":{"audio":1}}})", Bytes("3a 00")},
      {"no media at all", "batch-subscribe", R"({"data":{"connectionId":"c"}})", Bytes("1a 01 63 3a 00")},
      {"integer temporal-layer flag", "batch-subscribe", R"({"data":{"supportTemporalLayer":1,"media":{}}})",
       Bytes("3a 00")},
      {"properties as a string keep their quotes", "batch-subscribe", R"({"data":{"properties":"x","media":{}}})",
       Bytes("3a 00 5a 03 22 78 22")},
      {"mistyped entry members", "batch-subscribe",
       R"({"data":{"media":{"audio":[{"from":1,"trackId":2}],"video":[{"format":"VP8","subSsrcGroup":[1]},
           {"format":{"codec":"H264"}}]}}})",
       Built<signal_msg::BatchSubscribeRequest>([](auto& m) {
         auto* media = m.mutable_media();
         media->add_audio();
         media->add_video();
         media->add_video()->mutable_format()->set_codec("H264");
       })},
      {"unsubscribe keeps positions of non-strings", "batch-unsubscribe",
       R"({"tid":"x","trace-id":"t","data":{"connectionId":"c","audio":["a",5,"b"],"video":["v"]}})",
       Bytes("1a 01 63 22 01 61 22 00 22 01 62 2a 01 76 32 01 78 3a 01 74")},
      {"control without inner data", "subscription-control",
       R"({"tid":"x","trace-id":"t","data":{"id":"sub","operation":"update"}})",
       Bytes("1a 03 73 75 62 22 06 75 70 64 61 74 65 4a 01 74")},
      {"control with an empty video object", "subscription-control",
       R"({"data":{"id":"s","operation":"update","data":{"video":{}}}})",
       Bytes("1a 01 73 22 06 75 70 64 61 74 65 32 02 12 00")},
      {"control with parameters given as text", "subscription-control",
       R"({"data":{"data":{"video":{"parameters":"p"}}}})", Bytes("32 04 12 02 12 00")},
      {"control with a new video source and parameters", "subscription-control",
       R"({"data":{"id":"s","operation":"update","data":{"video":{"from":"s9","parameters":{"resolution":{"width":320,"height":180}}}}}})",
       Built<signal_msg::SubscriptionControlRequest>([](auto& m) {
         m.set_subscription_id("s");
         m.set_operation("update");
         auto* v = m.mutable_media_update()->mutable_video();
         v->set_from("s9");
         v->mutable_parameters()->mutable_resolution()->set_width(320);
         v->mutable_parameters()->mutable_resolution()->set_height(180);
       })},
      {"pause keeps the audio track", "subscription-control",
       R"({"data":{"id":"s","operation":"pause","data":"audio"}})",
       Built<signal_msg::SubscriptionControlRequest>([](auto& m) {
         m.set_subscription_id("s");
         m.set_operation("pause");
         m.set_track("audio");
       })},
      {"play keeps the video track", "subscription-control",
       R"({"data":{"id":"s","operation":"play","data":"video"}})",
       Built<signal_msg::SubscriptionControlRequest>([](auto& m) {
         m.set_subscription_id("s");
         m.set_operation("play");
         m.set_track("video");
       })},
      {"data as a string is the track", "subscription-control", R"({"data":"audio"})",
       Bytes("3a 05 61 75 64 69 6f")},
      {"inner data without video", "subscription-control", R"({"data":{"data":{"audio":{}}}})", Bytes("")},
  });
}

TEST(RequestEncoders, GroupsAndDataSync) {
  RunCases({
      {"join with every member", "join-group",
       R"({"tid":"x","data":{"group_id":"g1","user_data":"u","auto_join_group_audio":true,"auto_leave_channel_audio":true}})",
       Bytes("0a 02 67 31 12 01 75 18 01 20 01")},
      {"integer group id", "join-group", R"({"data":{"group_id":5,"auto_join_group_audio":false}})", Bytes("")},
      {"flags of another kind read as false", "join-group",
       R"({"data":{"group_id":"g","auto_join_group_audio":1,"auto_leave_channel_audio":"true"}})",
       Bytes("0a 01 67")},
      {"leave with a wide reason", "leave-group",
       R"({"data":{"group_id":"g","reason_code":4294967297,"auto_join_channel_audio":true}})",
       Bytes("0a 01 67 10 01 18 01")},
      {"dismiss", "dismiss-group", R"({"data":{"group_id":"g","reason_code":3}})", Bytes("0a 01 67 10 03")},
      {"observe sends nothing", "observe-all-groups", R"({"data":{"group_id":"g"}})", Bytes("")},
      {"unobserve sends nothing", "unobserve-all-groups", R"({"tid":"x"})", Bytes("")},
      {"set properties", "set-group-properties",
       R"({"data":{"group_id":"g","properties":[{"key":"color","value":"red"},{"key":"size","value":""}]}})",
       Bytes("0a 01 67 12 0c 0a 05 63 6f 6c 6f 72 12 03 72 65 64 12 06 0a 04 73 69 7a 65")},
      {"property that is not an object", "set-group-properties", R"({"data":{"properties":[1]}})",
       Bytes("12 00")},
      {"remove properties", "remove-group-properties", R"({"data":{"group_id":"g","keys":["a","",7]}})",
       Bytes("0a 01 67 12 01 61 12 00 12 00")},
      {"sync data of one group", "sync-data", R"({"data":{"type":4,"id":"g1"}})", Bytes("08 04 12 02 67 31")},
      {"sync data with an empty id", "sync-data", R"({"data":{"type":4,"id":""}})", Bytes("08 04 12 00")},
      {"sync data without id", "sync-data", R"({"data":{"type":4}})", Bytes("08 04")},
      {"sync data with an integer id", "sync-data", R"({"data":{"id":5}})", Bytes("12 00")},
      {"sync data with every member", "sync-data",
       R"({"data":{"type":4294967299,"ver":-2,"force_full_sync":true,"support_paging_sync":true}})",
       Bytes("08 03 18 fe ff ff ff ff ff ff ff ff 01 20 01 28 01")},
      {"sync by ids", "sync-data-by-ids",
       R"({"data":{"type":1,"ids":[{"id":"a","ver":2},{"id":3}],"force_full_sync":true,"support_paging_sync":true}})",
       Bytes("08 01 12 05 0a 01 61 10 02 12 00 18 01 20 01")},
      {"sync by ids given as an object", "sync-data-by-ids", R"({"data":{"type":3,"ids":{"id":"a"}}})",
       Bytes("08 03")},
  });
}

TEST(RequestEncoders, UnknownEventsAndEmptyArgumentListsSendNothing) {
  for (const char* event : {"Login", "login ", "", "stream", "publish"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(EncodeRequest(event, Args(R"({"tid":"x"})")), "");
  }
  // An empty argument list reads as an empty tree.
  EXPECT_EQ(ToHex(EncodeRequest("login", {})), "1a 06 0a 00 12 00 1a 00");
  EXPECT_EQ(EncodeRequest("stream-control", {}), "");
}

}  // namespace
}  // namespace zuv::signal
