// Subscribe request entries of a table of streams against golden files, and
// the receive TrackInfo entries that go with them: every entry carries
// exactly the ssrcs its request entry names.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_messages.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"

namespace zuv::conference {
namespace {

using test::RemoteSpec;
using test::TestRemoteStream;
using zuv::base::TrackInfo;

constexpr uint32_t kPoolBase = 0x80010000u;

struct ConfigSpec {
  bool fec = false;
  bool sub_video_profile = true;
  bool interpretation = false;
};

void Configure(vela::media::MvxConfig& config, const ConfigSpec& spec) {
  config.WithLock([&](vela::media::MvxConfig& c) {
    c.video_fec_config_v2_.enable_fec = spec.fec;
    c.kSdkTrialConfig.enable_sub_video_profile = spec.sub_video_profile;
    c.audio_sfu_config_.support_simultaneous_interpretation = spec.interpretation;
  });
}

const std::vector<VideoCodecEntry> kLocalCodecs = {
    {kVideoCodeVp8, ""}, {kVideoCodeH264, "M"}, {kVideoCodeH264, "H"}, {kVideoCodeH264, "CB"}};

// ---- Request trees against golden files ------------------------------------------------------

struct StreamCase {
  const char* golden;
  RemoteSpec stream;
  SubscribeOptions options;
  ConfigSpec config;
  bool pool = false;
  uint32_t pool_mask = 255;
  std::vector<SsrcTriple> pool_taken;  // in use before the stream is encoded
  bool simulcast = false;
  bool audio_sfu = false;
  const char* summary;
  uint32_t drawn;  // pool candidates the stream uses up
};

std::vector<StreamCase> StreamCases() {
  std::vector<StreamCase> cases;
  {
    // Every parameter, the pool without FEC, a format of the local offer
    // for a stream published in H.264 "CB".
    StreamCase c{"subscribe_camera_pool.json"};
    c.stream.id = "cam";
    c.stream.audio_groups = {{1001, 1002, 0}};
    c.stream.video_groups = {{2001, 2002, 2003}, {2011, 2012, 0}};
    c.stream.video_codecs = {{kVideoCodeH264, "CB"}, {kVideoCodeVp8, ""}};
    c.options.audio.codecs = {{kAudioCodeOpus, 2, 48000}};
    c.options.video.width = 1280;
    c.options.video.height = 720;
    c.options.video.bitrate_multiplier = 0.75;
    c.options.video.frame_rate = 29.97;
    c.options.video.keyframe_interval = 100;
    c.options.video.resolution_level = 3;
    c.pool = true;
    c.simulcast = true;
    c.summary = "audio:true/video:camera/resolution:1280*720/";
    c.drawn = 2;
    cases.push_back(c);
  }
  {
    // FEC on with the pool: "fecSsrc" in both groups, three draws; level 7
    // gives 0; multiplier 1 and a NaN frame rate are not sent.
    StreamCase c{"subscribe_pool_fec.json"};
    c.stream.id = "fec";
    c.stream.has_audio = false;
    c.stream.video_groups = {{3001, 3002, 3003}};
    c.options.video.bitrate_multiplier = 1;
    c.options.video.frame_rate = std::numeric_limits<double>::quiet_NaN();
    c.options.video.resolution_level = 7;
    c.config.fec = true;
    c.pool = true;
    c.summary = "audio:false/video:camera/resolution:0*0/";
    c.drawn = 3;
    cases.push_back(c);
  }
  {
    // No pool: the entry takes the announced group, with "FEC-FR" when FEC
    // is on. A screen share leaves its resolution out of the request only.
    StreamCase c{"subscribe_announced_fec.json"};
    c.stream.id = "screen";
    c.stream.source_kind = 1;
    c.stream.audio_groups = {{4001, 0, 0}};
    c.stream.video_groups = {{5001, 5002, 5003}};
    c.options.video.width = 1280;
    c.options.video.height = 720;
    c.options.video.bitrate_multiplier = 0.05;
    c.config.fec = true;
    c.summary = "audio:true/video:screen-cast/resolution:1280*720/";
    c.drawn = 0;
    cases.push_back(c);
  }
  {
    // An exhausted pool: no "subSsrcGroup"; the announced group serves
    // (FEC off: no fec ssrc anywhere).
    StreamCase c{"subscribe_pool_exhausted.json"};
    c.stream.id = "full";
    c.stream.has_audio = false;
    c.stream.video_groups = {{6001, 6002, 6003}};
    c.pool = true;
    c.pool_mask = 1;
    c.pool_taken = {{kPoolBase, kPoolBase + 1, 0}};
    c.summary = "audio:false/video:camera/resolution:0*0/";
    c.drawn = 4;
    cases.push_back(c);
  }
  {
    // Audio groups of a selectively forwarded stream: every group in
    // "ssrcGroup" with its rtx ssrc, one receive entry per ssrc, primary only.
    StreamCase c{"subscribe_audio_groups.json"};
    c.stream.id = "sfu";
    c.stream.audio_groups = {{7001, 7002, 0}, {7011, 7012, 0}, {7021, 0, 0}};
    c.stream.video_groups = {{8001, 8002, 0}};
    c.options.video.disabled = true;
    c.options.audio.codecs = {{99, 1, 8000}};  // no name: no "format"
    c.audio_sfu = true;
    c.pool = true;
    c.summary = "audio:true/video:false/";
    c.drawn = 0;
    cases.push_back(c);
  }
  {
    // Nothing announced, nothing wished: empty "ssrcGroup" arrays and entries
    // without ssrcs; an interpretation channel is not forwarded selectively.
    StreamCase c{"subscribe_nothing_announced.json"};
    c.stream.id = "bare";
    c.stream.msid = "";
    c.options.simultaneous_interpretation = true;
    c.config.interpretation = true;
    c.audio_sfu = true;
    c.simulcast = true;  // the stream offers no codec: no "format"
    c.summary = "audio:true/video:camera/resolution:0*0/";
    c.drawn = 0;
    cases.push_back(c);
  }
  return cases;
}

std::vector<uint32_t> GroupNumbers(const sio::message::ptr& group) {
  std::vector<uint32_t> out;
  for (const char* key : {"ssrc", "rtxSsrc", "fecSsrc"}) {
    auto it = group->get_map().find(key);
    if (it == group->get_map().end()) continue;
    EXPECT_EQ(it->second->get_flag(), sio::message::flag_integer) << key;
    EXPECT_GE(it->second->get_int(), 0) << key;
    out.push_back(static_cast<uint32_t>(it->second->get_int()));
  }
  return out;
}

const TrackInfo* FindInfo(const std::vector<TrackInfo>& infos, const std::string& id) {
  auto it = std::find_if(infos.begin(), infos.end(), [&](const TrackInfo& i) { return i.stream_params.id == id; });
  return it == infos.end() ? nullptr : &*it;
}

// Each receive entry carries the ssrcs the request names for it: audio the
// primaries of "ssrcGroup", video the pool's "subSsrcGroup" when there is
// one, else the announced first group.
void ExpectInfosMatchRequest(const sio::message::ptr& request, const std::vector<TrackInfo>& infos,
                             const RemoteStream& stream, bool fec) {
  const auto& media = request->get_map().at("media")->get_map();
  size_t matched = 0;
  const std::string msid = ReceiveStreamId(stream);
  for (const TrackInfo& info : infos) {
    EXPECT_EQ(info.direction, webrtc::RtpTransceiverDirection::kRecvOnly);
    EXPECT_EQ(info.stream_id, msid);
    EXPECT_EQ(info.stream_params.stream_ids(), std::vector<std::string>{msid});
    EXPECT_FALSE(info.track);
  }
  if (auto audio = media.find("audio"); audio != media.end()) {
    const auto& groups = audio->second->get_vector().back()->get_map().at("ssrcGroup")->get_vector();
    std::vector<uint32_t> primaries;
    for (const auto& g : groups) {
      const auto numbers = GroupNumbers(g);
      ASSERT_EQ(numbers.size(), 2u);
      primaries.push_back(numbers[0]);
    }
    std::vector<uint32_t> carried;
    for (const TrackInfo& info : infos) {
      if (info.media_type != 0) continue;
      ++matched;
      EXPECT_TRUE(info.stream_params.ssrc_groups.empty()) << info.stream_params.id;
      EXPECT_LE(info.stream_params.ssrcs.size(), 1u);
      carried.insert(carried.end(), info.stream_params.ssrcs.begin(), info.stream_params.ssrcs.end());
    }
    EXPECT_EQ(carried, primaries);
    ASSERT_TRUE(FindInfo(infos, stream.AudioTrackLabel()));
  }
  if (auto video = media.find("video"); video != media.end()) {
    const auto& element = video->second->get_vector().back()->get_map();
    const TrackInfo* info = FindInfo(infos, stream.VideoTrackLabel());
    ASSERT_TRUE(info);
    ++matched;
    EXPECT_EQ(info->media_type, 1);
    std::vector<uint32_t> numbers;
    if (auto sub = element.find("subSsrcGroup"); sub != element.end()) {
      numbers = GroupNumbers(sub->second);
    } else if (!element.at("ssrcGroup")->get_vector().empty()) {
      numbers = GroupNumbers(element.at("ssrcGroup")->get_vector()[0]);
      if (!fec) {
        EXPECT_EQ(numbers.size(), 2u);
      }
    }
    cricket::StreamParams expected;
    if (!numbers.empty()) {
      expected.ssrcs = {numbers[0], numbers[1]};
      expected.ssrc_groups.emplace_back("FID", std::vector<uint32_t>{numbers[0], numbers[1]});
      if (numbers.size() == 3 && numbers[2] != 0) {
        expected.ssrcs.push_back(numbers[2]);
        expected.ssrc_groups.emplace_back("FEC-FR", std::vector<uint32_t>{numbers[0], numbers[2]});
      }
    }
    EXPECT_EQ(info->stream_params.ssrcs, expected.ssrcs);
    EXPECT_EQ(info->stream_params.ssrc_groups, expected.ssrc_groups);
  }
  EXPECT_EQ(matched, infos.size());
}

Json::Value GroupsJson(const std::map<std::string, SsrcTriple>& groups) {
  Json::Value out(Json::objectValue);
  for (const auto& [label, g] : groups) {
    out[label].append(Json::UInt64(g.ssrc));
    out[label].append(Json::UInt64(g.rtx_ssrc));
    out[label].append(Json::UInt64(g.fec_ssrc));
  }
  return out;
}

TEST(OnePcSubscribeRequests, TreesOfTheStreamTableMatchTheirGoldenFiles) {
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.golden);
    vela::media::MvxConfig config;
    Configure(config, c.config);
    SubscriptionSsrcPool pool;
    pool.SetRange(kPoolBase, c.pool_mask);
    for (const SsrcTriple& taken : c.pool_taken) pool.UseSubSsrcGroup(taken);
    const size_t in_use = pool.InUseCount();
    SubscribeBuildContext context;
    context.config = &config;
    context.pool = c.pool ? &pool : nullptr;
    context.local_video_codecs = &kLocalCodecs;
    context.simulcast_enabled = c.simulcast;
    context.audio_sfu_enabled = c.audio_sfu;

    SubscriptionRecord record;
    record.stream = std::make_shared<TestRemoteStream>(c.stream);
    auto request = sio::object_message::create();
    std::vector<TrackInfo> infos;
    std::ostringstream summary;
    EXPECT_TRUE(EncodeSubscribeStreamMessage(context, request, infos, c.options, record, summary));

    EXPECT_EQ(summary.str(), c.summary);
    EXPECT_EQ(pool.cursor(), c.drawn);
    EXPECT_EQ(pool.InUseCount(), in_use) << "drawing marks nothing in use";
    ExpectInfosMatchRequest(request, infos, *record.stream, c.config.fec);
    if (record.ssrc_groups.size() == 1) {
      // The pool's group is kept under the video track label.
      EXPECT_EQ(record.ssrc_groups.begin()->first, record.stream->VideoTrackLabel());
    }

    Json::Value golden;
    golden["request"] = test::ToJson(request);
    golden["summary"] = summary.str();
    golden["trackInfos"] = test::TrackInfosJson(infos);
    golden["ssrcGroups"] = GroupsJson(record.ssrc_groups);
    test::ExpectMatchesGolden(c.golden, golden);
  }
}

TEST(OnePcSubscribeRequests, StreamsOfABatchShareOneMediaObjectAndKeepTheirOrder) {
  vela::media::MvxConfig config;
  SubscriptionSsrcPool pool;
  pool.SetRange(kPoolBase, 255);
  SubscribeBuildContext context;
  context.config = &config;
  context.pool = &pool;
  auto request = sio::object_message::create();
  std::vector<TrackInfo> infos;
  std::ostringstream summary;
  std::vector<SubscriptionRecord> records(3);
  const char* ids[] = {"one", "two", "three"};
  for (size_t i = 0; i < records.size(); ++i) {
    RemoteSpec spec;
    spec.id = ids[i];
    spec.msid = std::string(ids[i]) + "-msid";
    spec.has_audio = i != 1;
    spec.audio_groups = {{static_cast<uint32_t>(100 + i), 0, 0}};
    records[i].stream = std::make_shared<TestRemoteStream>(spec);
    EncodeSubscribeStreamMessage(context, request, infos, {}, records[i], summary);
  }
  const auto& media = request->get_map().at("media")->get_map();
  ASSERT_EQ(media.at("audio")->get_vector().size(), 2u);
  ASSERT_EQ(media.at("video")->get_vector().size(), 3u);
  EXPECT_EQ(media.at("audio")->get_vector()[1]->get_map().at("from")->get_string(), "three");
  EXPECT_EQ(media.at("video")->get_vector()[2]->get_map().at("trackId")->get_string(), "three-v");
  EXPECT_EQ(infos.size(), 5u);
  // Each stream has its own two consecutive pool values.
  for (size_t i = 0; i < records.size(); ++i) {
    const uint32_t first = kPoolBase + 2 * static_cast<uint32_t>(i);
    EXPECT_EQ(records[i].ssrc_groups.at(std::string(ids[i]) + "-vlabel"), (SsrcTriple{first, first + 1, 0}));
  }
  // A record without stream writes nothing and draws nothing.
  SubscriptionRecord empty;
  const uint32_t cursor = pool.cursor();
  auto untouched = sio::object_message::create();
  const size_t info_count = infos.size();
  EXPECT_FALSE(EncodeSubscribeStreamMessage(context, untouched, infos, {}, empty, summary));
  EXPECT_TRUE(untouched->get_map().empty());
  EXPECT_EQ(infos.size(), info_count);
  EXPECT_EQ(pool.cursor(), cursor);

  // A record subscribed again keeps its group: the request and the receive
  // entry name it, and nothing is drawn (the drawn values would be on the
  // wire without being marked in use).
  SubscriptionRecord again = records[0];
  const SsrcTriple kept = again.ssrc_groups.begin()->second;
  auto resubscribe = sio::object_message::create();
  std::vector<TrackInfo> again_infos;
  EXPECT_TRUE(EncodeSubscribeStreamMessage(context, resubscribe, again_infos, {}, again, summary));
  EXPECT_EQ(pool.cursor(), cursor);
  EXPECT_EQ(again.ssrc_groups.size(), 1u);
  EXPECT_EQ(again.ssrc_groups.begin()->second, kept);
  ExpectInfosMatchRequest(resubscribe, again_infos, *again.stream, false);
  const auto& sub = resubscribe->get_map().at("media")->get_map().at("video")->get_vector().at(0)->get_map().at(
      "subSsrcGroup");
  EXPECT_EQ(GroupNumbers(sub), (std::vector<uint32_t>{kept.ssrc, kept.rtx_ssrc}));
}

TEST(OnePcSubscribeRequests, VideoFormatIsAskedOnlyWithSimulcast) {
  vela::media::MvxConfig config;
  RemoteSpec spec;
  spec.has_audio = false;
  spec.video_codecs = {{kVideoCodeH264, "CB"}};
  for (bool simulcast : {false, true}) {
    SCOPED_TRACE(simulcast);
    SubscribeBuildContext context;
    context.config = &config;
    context.local_video_codecs = &kLocalCodecs;
    context.simulcast_enabled = simulcast;
    SubscriptionRecord record;
    record.stream = std::make_shared<TestRemoteStream>(spec);
    auto request = sio::object_message::create();
    std::vector<TrackInfo> infos;
    std::ostringstream summary;
    EncodeSubscribeStreamMessage(context, request, infos, {}, record, summary);
    const auto& video = request->get_map().at("media")->get_map().at("video")->get_vector().at(0)->get_map();
    EXPECT_EQ(video.count("format"), simulcast ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zuv::conference
