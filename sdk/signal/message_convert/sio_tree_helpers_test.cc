#include "sdk/signal/message_convert/sio_tree_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "proto/signal_participant.pb.h"
#include "proto/signal_response.pb.h"
#include "proto/signal_stream.pb.h"
#include "sdk/signal/message_convert/convert_test_util.h"
#include "sdk/signal/protobuf_message_helper.h"
#include "testing/common/log_lines.h"

namespace zuv::signal {
namespace {

using vela::media::testing::ScopedSioLogLimit;

using test::Canon;
using test::Dump;
using test::Tree;

using test::kDefaultStream;

TEST(JsonText, ParsesEveryKindAndRefusesWhatIsNotJson) {
  struct Case {
    const char* text;
    const char* dump;  // nullptr: empty pointer
  };
  const Case cases[] = {
      {"", nullptr},
      {"  ", nullptr},
      {"{\"a\":", nullptr},
      {"nope", nullptr},
      {"\"x\"", "\"x\""},
      {"{\"mute\":true}", "{\"mute\":true}"},
      {"[1,-2,2.5,null,\"s\",false]", "[1,-2,2.5d,null,\"s\",false]"},
      {"18446744073709551615", "-1"},
      {"{\"b\":{\"c\":[]},\"a\":{}}", "{\"a\":{},\"b\":{\"c\":[]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sio::message::ptr tree = JsonTextToSioMessage(c.text);
    if (!c.dump) {
      EXPECT_EQ(tree, nullptr);
    } else {
      EXPECT_EQ(Dump(tree), c.dump);
    }
  }
}

TEST(JsonText, WritesCompactTextWithoutMaskingOrNewline) {
  auto object = sio::object_message::create();
  object->get_map()["sdp"] = sio::string_message::create("v=0");
  object->get_map()["token"] = sio::string_message::create("secret");
  object->get_map()["gone"] = nullptr;
  object->get_map()["blob"] = sio::binary_message::create(std::make_shared<const std::string>("b"));
  object->get_map()["nil"] = sio::null_message::create();
  auto array = sio::array_message::create();
  array->get_vector() = {sio::int_message::create(-3), nullptr, sio::double_message::create(1.5),
                         sio::bool_message::create(true)};
  object->get_map()["list"] = array;
  EXPECT_EQ(SioMessageToJsonText(object),
            R"({"blob":null,"gone":null,"list":[-3,null,1.5,true],"nil":null,"sdp":"v=0","token":"secret"})");

  EXPECT_EQ(SioMessageToJsonText(nullptr), "null");
  EXPECT_EQ(SioMessageToJsonText(sio::string_message::create("x")), "\"x\"");
  EXPECT_EQ(SioMessageToJsonText(sio::object_message::create()), "{}");
  EXPECT_EQ(SioMessageToJsonText(sio::array_message::create()), "[]");
  // A text and the tree read back from it agree.
  const std::string text = R"({"a":[1,{"b":"c"}],"d":false})";
  EXPECT_EQ(SioMessageToJsonText(JsonTextToSioMessage(text)), text);
}

// `depth` nested arrays (or objects under "k"); the innermost holds `inner`
// when given, so "[[1]]" is depth 2 around "1", which sits at level 3.
std::string Nested(int depth, bool objects, const std::string& inner = "") {
  const std::string open = objects ? "{\"k\":" : "[";
  const char close = objects ? '}' : ']';
  std::string text;
  if (inner.empty()) {
    for (int i = 1; i < depth; ++i) text += open;
    text += objects ? "{}" : "[]";
    return text + std::string(depth - 1, close);
  }
  for (int i = 0; i < depth; ++i) text += open;
  return text + inner + std::string(depth, close);
}

// Levels of a tree, following the first element or the one member.
int TreeDepth(sio::message::ptr node) {
  int depth = 0;
  while (node) {
    ++depth;
    if (node->get_flag() == sio::message::flag_array) {
      node = node->get_vector().empty() ? nullptr : node->get_vector().front();
    } else if (node->get_flag() == sio::message::flag_object) {
      node = node->get_map().empty() ? nullptr : node->get_map().begin()->second;
    } else {
      node = nullptr;
    }
  }
  return depth;
}

// Arrays nested `depth` deep, the innermost holding `leaf` (when given).
sio::message::ptr NestedTree(int depth, sio::message::ptr leaf = nullptr) {
  sio::message::ptr node = sio::array_message::create();
  if (leaf) node->get_vector().push_back(leaf);
  for (int i = 1; i < depth; ++i) {
    sio::message::ptr outer = sio::array_message::create();
    outer->get_vector().push_back(node);
    node = outer;
  }
  return node;
}

// Takes a chain of single-element arrays apart one level at a time: freeing a
// very deep tree through its own destructors would recurse once per level.
void Dismantle(sio::message::ptr node) {
  while (node && node->get_flag() == sio::message::flag_array && !node->get_vector().empty()) {
    sio::message::ptr next = node->get_vector().front();
    node->get_vector().clear();
    node = next;
  }
}

TEST(JsonText, NestingPastTheLimitGivesNoTreeAndNoException) {
  struct Case {
    const char* name;
    std::string text;
    int depth;  // of the tree; 0: empty pointer
  };
  const Case cases[] = {
      {"arrays 1000 deep", Nested(1000, false), 1000},
      {"arrays 1001 deep", Nested(1001, false), 0},
      {"objects 1000 deep", Nested(1000, true), 1000},
      {"objects 1001 deep", Nested(1001, true), 0},
      {"a number at level 1000", Nested(999, false, "1"), 1000},
      {"a number at level 1001", Nested(1000, false, "1"), 0},
      {"arrays 100000 deep", Nested(100000, false), 0},
      {"objects 100000 deep", Nested(100000, true), 0},
      {"100000 opening brackets only", std::string(100000, '['), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sio::message::ptr tree;
    ASSERT_NO_THROW(tree = JsonTextToSioMessage(c.text));
    EXPECT_EQ(TreeDepth(tree), c.depth);
  }
}

TEST(JsonText, DeepTreesAreWrittenToTheDepthTheReaderTakes) {
  vela::testing::LineRecorder lines;
  const std::string kLimit = Nested(1000, false);
  struct Case {
    const char* name;
    int depth;
    const char* leaf;  // innermost array's element, none when null
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"999 levels and a string", 999, "deep-secret", Nested(999, false, "\"deep-secret\""), false},
      {"1000 levels", 1000, nullptr, kLimit, false},
      {"1000 levels and a string", 1000, "deep-secret", kLimit, true},
      {"1001 levels", 1001, nullptr, kLimit, true},
      {"100000 levels", 100000, "deep-secret", kLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t warnings = lines.Count("levels left out");
    sio::message::ptr tree = NestedTree(c.depth, c.leaf ? sio::string_message::create(c.leaf) : nullptr);
    const std::string text = SioMessageToJsonText(tree);
    Dismantle(tree);
    EXPECT_EQ(text, c.text);
    EXPECT_NE(JsonTextToSioMessage(text), nullptr) << "the text reads back";
    EXPECT_EQ(lines.Count("levels left out"), warnings + (c.cut ? 1 : 0));
  }
  EXPECT_EQ(lines.Count("deep-secret"), 0u) << "the warning names no content";

  // A tree that holds itself ends at the limit.
  sio::message::ptr loop = sio::object_message::create();
  loop->get_map()["k"] = loop;
  const std::string text = SioMessageToJsonText(loop);
  loop->get_map().clear();
  EXPECT_EQ(text, Nested(1000, true));
}

std::string SixtyElements() {
  std::string text = "[";
  for (int i = 0; i < 60; ++i) text += (i ? "," : "") + std::to_string(i);
  return text + "]";
}

TEST(JsonText, LongArraysCrossWholeWithTheLogLimitOn) {
  ScopedSioLogLimit limit(true, 50);
  const std::string array = SixtyElements();
  const std::string object = R"({"list":)" + array + "}";
  EXPECT_EQ(SioMessageToJsonText(JsonTextToSioMessage(object)), object);

  // Client to server: the join request's configuration.
  signal_msg::JoinRequest join;
  ASSERT_TRUE(join.ParseFromString(EncodeRequest("login", test::Args(R"({"data":{"config":)" + object + "}}"))));
  EXPECT_EQ(join.config_json_str(), object);

  // Server to client: a stream's attributes.
  signal_msg::StreamNotification n;
  n.set_status("add");
  n.mutable_stream()->mutable_info()->set_attributes_json_str(object);
  sio::message::ptr tree = DecodeNotification("stream", n.SerializeAsString());
  ASSERT_NE(tree, nullptr);
  sio::message::ptr attributes = tree->get_map()["data"]->get_map()["info"]->get_map()["attributes"];
  EXPECT_EQ(Dump(attributes), Canon(object));
}

TEST(JsonText, DeepServerFieldsGiveNoTreeThroughTheDecoders) {
  struct Case {
    const char* name;
    std::string json;
    bool tree;
  };
  const Case cases[] = {
      {"1000 deep", Nested(1000, false), true},
      {"1001 deep", Nested(1001, false), false},
      {"100000 deep", Nested(100000, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signal_msg::StreamNotification stream;
    stream.set_status("add");
    stream.mutable_stream()->set_id("s1");
    stream.mutable_stream()->mutable_info()->set_attributes_json_str(c.json);
    sio::message::ptr stream_tree;
    ASSERT_NO_THROW(stream_tree = DecodeNotification("stream", stream.SerializeAsString()));
    ASSERT_NE(stream_tree, nullptr);
    sio::message::ptr data = stream_tree->get_map()["data"];
    EXPECT_EQ(Dump(data->get_map()["id"]), "\"s1\"") << "the rest of the record is kept";
    EXPECT_EQ(data->get_map()["info"]->get_map()["attributes"] != nullptr, c.tree);

    signal_msg::ParticipantNotification participant;
    participant.set_action("join");
    participant.mutable_participant_info()->set_properties_json_str(c.json);
    sio::message::ptr participant_tree;
    ASSERT_NO_THROW(participant_tree = DecodeNotification("participant", participant.SerializeAsString()));
    ASSERT_NE(participant_tree, nullptr);
    EXPECT_EQ(participant_tree->get_map()["data"]->get_map()["properties"] != nullptr, c.tree);

    signal_msg::Response response;
    response.set_status(signal_msg::Ok);
    *response.mutable_join_response()->mutable_room()->add_streams() = stream.stream();
    sio::message::list ack;
    ASSERT_NO_THROW(ack = DecodeAck("login", response.SerializeAsString()));
    ASSERT_EQ(ack.size(), 2u);
    sio::message::ptr room_stream = ack[1]->get_map()["room"]->get_map()["streams"]->get_vector().at(0);
    EXPECT_EQ(room_stream->get_map()["info"]->get_map()["attributes"] != nullptr, c.tree);
  }
}

TEST(StreamTree, UnsetPartsRenderFromDefaults) {
  EXPECT_EQ(Dump(StreamToSio(signal_msg::Stream())), Canon(kDefaultStream));

  signal_msg::Stream audio_only;
  audio_only.mutable_media()->mutable_audio();
  EXPECT_EQ(Dump(StreamToSio(audio_only)),
            Canon(R"({"id":"","type":"","ver":0,
               "info":{"type":"","owner":"","label":"","attributes":"<none>"},
               "media":{"audio":{"trackId":"","msid":"","status":"","source":"","ssrc":[],"ssrcGroup":[],
                 "format":{"codec":"","sampleRate":0,"channelNum":0},"optional":{"format":[]}}}})"));

  signal_msg::Stream video_only;
  video_only.mutable_media()->mutable_video();
  EXPECT_EQ(Dump(StreamToSio(video_only)->get_map()["media"]),
            Canon(R"({"video":{"trackId":"","msid":"","status":"","source":"","ssrc":[],"ssrcGroup":[],
               "format":{"codec":"","profile":""},
               "parameters":{"resolution":{"width":0,"height":0},"framerate":0,"bitrate":0,"keyFrameInterval":0},
               "optional":{"format":[],"parameters":{"profile":[],"resolution":[],"framerate":[],"bitrate":[],"keyFrameInterval":[]}},
               "highestResolutionLevel":0}})"));
}

TEST(StreamTree, EveryFieldReachesItsKey) {
  signal_msg::Stream s;
  s.set_id("s1");
  s.set_type("forward");
  s.set_ver(9);
  auto* info = s.mutable_info();
  info->set_type("camera");
  info->set_owner("u1");
  info->set_label("L");
  info->set_attributes_json_str(R"({"k":1})");
  info->set_spare_7(77);
  auto* a = s.mutable_media()->mutable_audio();
  a->set_track_id("ta");
  a->set_msid("ma");
  a->set_status("active");
  a->set_source("mic");
  a->add_ssrc(4294967295u);
  auto* ag = a->add_ssrc_group();
  ag->set_ssrc(1);
  ag->set_rtx_ssrc(2);
  a->mutable_format()->set_codec("opus");
  a->mutable_format()->set_sample_rate(48000);
  a->mutable_format()->set_channel_num(2);
  a->mutable_optional()->add_format()->set_codec("pcmu");
  auto* v = s.mutable_media()->mutable_video();
  v->set_track_id("tv");
  v->set_msid("mv");
  v->set_status("inactive");
  v->set_source("camera");
  v->add_ssrc(7);
  auto* vg = v->add_ssrc_group();
  vg->set_ssrc(3);
  vg->set_rtx_ssrc(4);
  v->mutable_format()->set_codec("VP8");
  v->mutable_format()->set_profile("p");
  auto* p = v->mutable_parameters();
  p->mutable_resolution()->set_width(640);
  p->mutable_resolution()->set_height(480);
  p->set_framerate(30);
  p->set_bitrate(800);
  p->set_key_frame_interval(100);
  p->set_spare_5(5);
  auto* o = v->mutable_optional();
  o->add_format()->set_codec("H264");
  auto* para = o->mutable_parameters();
  para->add_specs("high");
  auto* r = para->add_resolution();
  r->set_width(320);
  r->set_height(240);
  para->add_framerate(-1);
  para->add_bitrate("500");
  para->add_key_frame_interval(50);
  v->set_highest_resolution_level(-2);
  EXPECT_EQ(Dump(StreamToSio(s)), Canon(R"({"id":"s1","type":"forward","ver":9,
      "info":{"type":"camera","owner":"u1","label":"L","attributes":{"k":1}},
      "media":{
        "audio":{"trackId":"ta","msid":"ma","status":"active","source":"mic","ssrc":[4294967295],
          "ssrcGroup":[{"ssrc":1,"rtxSsrc":2}],"format":{"codec":"opus","sampleRate":48000,"channelNum":2},
          "optional":{"format":[{"codec":"pcmu","sampleRate":0,"channelNum":0}]}},
        "video":{"trackId":"tv","msid":"mv","status":"inactive","source":"camera","ssrc":[7],
          "ssrcGroup":[{"ssrc":3,"rtxSsrc":4,"fecSsrc":0}],"format":{"codec":"VP8","profile":"p"},
          "parameters":{"resolution":{"width":640,"height":480},"framerate":30,"bitrate":800,"keyFrameInterval":100},
          "optional":{"format":[{"codec":"H264","profile":""}],
            "parameters":{"profile":["high"],"resolution":[{"width":320,"height":240}],"framerate":[-1],
              "bitrate":["500"],"keyFrameInterval":[50]}},
          "highestResolutionLevel":-2}}})"));
}

TEST(GroupTrees, RenderGroupsUpdatesAndSyncData) {
  const std::string default_group =
      std::string(R"({"id":"","ver":0,"participants":[],"properties":[],"audio_info":{"label":"","audio":)") +
      kDefaultStream + "}}";
  EXPECT_EQ(Dump(GroupInfoToSio(signal_msg::GroupInfo())), Canon(default_group));

  signal_msg::GroupInfo g;
  g.set_id("g1");
  g.set_ver(4);
  auto* member = g.add_participants();
  member->set_uid("u");
  member->set_pid("p");
  member->set_user_data("d");
  auto* prop = g.add_properties();
  prop->set_key("k");
  prop->set_value("v");
  g.mutable_audio_info()->set_label("mix");
  g.mutable_audio_info()->mutable_audio()->set_id("a1");
  EXPECT_EQ(Dump(GroupInfoToSio(g)), Canon(R"({"id":"g1","ver":4,
      "participants":[{"uid":"u","pid":"p","user_data":"d"}],"properties":[{"key":"k","value":"v"}],
      "audio_info":{"label":"mix","audio":{"id":"a1","type":"","media":{},
        "info":{"type":"","owner":"","label":"","attributes":"<none>"},"ver":0}}})"));

  signal_msg::GroupUpdateOpt opt;
  opt.set_update_action(static_cast<signal_msg::GroupUpdateAction>(9));
  *opt.add_participants() = *member;
  EXPECT_EQ(Dump(GroupUpdateOptToSio(opt)),
            Canon(R"({"update_action":9,"participants":[{"uid":"u","pid":"p","user_data":"d"}],"properties":[]})"));

  EXPECT_EQ(Dump(SyncFullDataToSio(signal_msg::SyncFullData())),
            Canon(R"({"ver":0,"total_pages":0,"paging_seq":0,
                "group_data":{"paging_seq":0,"cur_page":0,"group_infos":[]},
                "group_list_data":{"paging_seq":0,"cur_page":0,"group_ids":[]}})"));
  signal_msg::SyncFullData full;
  full.set_ver(3);
  full.set_total_pages(-1);
  full.set_paging_seq(8);
  full.mutable_group_data()->set_cur_page(2);
  full.mutable_group_data()->add_group_infos()->set_id("g1");
  full.mutable_group_list_data()->add_group_ids("g1");
  full.mutable_group_list_data()->add_group_ids("g2");
  sio::message::ptr full_tree = SyncFullDataToSio(full);
  EXPECT_EQ(Dump(full_tree->get_map()["total_pages"]), "-1");
  EXPECT_EQ(Dump(full_tree->get_map()["group_list_data"]),
            Canon(R"({"paging_seq":0,"cur_page":0,"group_ids":["g1","g2"]})"));
  EXPECT_EQ(full_tree->get_map()["group_data"]->get_map()["group_infos"]->get_vector().size(), 1u);

  signal_msg::SyncChangeLog log;
  auto* list_log = log.add_group_list_change_logs();
  list_log->set_ver(2);
  list_log->set_type(signal_msg::OPT_TYPE_UPDATE);
  list_log->mutable_update_opt()->set_update_action(signal_msg::GROUP_LIST_UPDATE_REMOVE_ID);
  list_log->mutable_update_opt()->set_id("g7");
  list_log->set_msg_id("m");
  auto* group_log = log.add_group_change_logs();
  group_log->set_ver(5);
  group_log->set_type(signal_msg::OPT_TYPE_REMOVE);
  group_log->set_id("not shown");
  EXPECT_EQ(Dump(SyncChangeLogToSio(log)),
            Canon(std::string(R"({"group_list_change_logs":[{"ver":2,"type":2,"update_opt":{"update_action":1,"id":"g7"}}],
                "group_change_logs":[{"ver":5,"type":1,"group_info":)") +
                  default_group + R"(,"update_opt":{"update_action":0,"participants":[],"properties":[]}}]})"));
}

TEST(TreeReaders, FillSsrcSpecsAndResolutions) {
  signal_msg::AudioSsrcSpec audio;
  SioToAudioSsrcSpec(&audio, Tree(R"({"ssrc":4294967297,"rtxSsrc":4294967295})"));
  EXPECT_EQ(audio.ssrc(), 1u);
  EXPECT_EQ(audio.rtx_ssrc(), 4294967295u);
  SioToAudioSsrcSpec(&audio, Tree(R"({"ssrc":"12","rtxSsrc":1.5})"));
  EXPECT_EQ(audio.ssrc(), 0u);
  EXPECT_EQ(audio.rtx_ssrc(), 0u);

  signal_msg::VideoSsrcSpec video;
  video.set_fec_ssrc(9);
  SioToVideoSsrcSpec(&video, Tree(R"({"ssrc":1,"rtxSsrc":2})"));
  EXPECT_EQ(video.ssrc(), 1u);
  EXPECT_EQ(video.rtx_ssrc(), 2u);
  EXPECT_EQ(video.fec_ssrc(), 9u) << "no \"fecSsrc\" leaves the field as it was";
  SioToVideoSsrcSpec(&video, Tree(R"({"ssrc":1,"rtxSsrc":2,"fecSsrc":"x"})"));
  EXPECT_EQ(video.fec_ssrc(), 0u) << "a node of any kind is read";
  SioToVideoSsrcSpec(&video, Tree(R"({"ssrc":1,"rtxSsrc":2,"fecSsrc":3})"));
  EXPECT_EQ(video.fec_ssrc(), 3u);

  auto resolution = SioToResolution(Tree(R"({"width":4294968576,"height":720})"));
  EXPECT_EQ(resolution->width(), 1280u);
  EXPECT_EQ(resolution->height(), 720u);
  resolution = SioToResolution(Tree(R"("not an object")"));
  EXPECT_EQ(resolution->width(), 0u);
  EXPECT_EQ(resolution->height(), 0u);
}

}  // namespace
}  // namespace zuv::signal
