// Publish request trees of a table of sources against golden files, and the
// TrackInfo entries that go with them: every entry carries exactly the
// ssrcs and groups its description announces.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_test_util.h"

namespace zuv::conference {
namespace {

using test::TestStreamSpec;

// Arguments are positional and the minimum bitrate comes before the maximum, so swapping the two
// still compiles. Enable does not drop the layer from the table; it only decides whether Configure
// also puts it in the active list.
vela::media::SimulcastLayer Layer(int32_t width, int32_t height, int32_t min_kbps, int32_t max_kbps, int32_t fps,
                                  int32_t temporal, bool enable) {
  vela::media::SimulcastLayer layer;
  layer.width = width;
  layer.height = height;
  layer.min_bitrate_kpbs = min_kbps;
  layer.max_bitrate_kpbs = max_kbps;
  layer.max_framerate = fps;
  layer.num_temporal_layers = temporal;
  layer.enable = enable;
  return layer;
}

// The channel's configuration of one case.
struct ConfigSpec {
  // One list per source type feeds two settings: the whole list becomes the bitrate table, and its
  // enabled entries become the active layers.
  std::vector<vela::media::SimulcastLayer> camera_layers;
  std::vector<vela::media::SimulcastLayer> screen_layers;
  bool fec = false;
  bool av1 = false;
  bool repub_camera = false;
  bool screen_update_v2 = false;
  // The only switch here that is on by default. Cases that rely on the single screen layer of a
  // share without screen layers need not set it.
  bool allow_non_request = true;
};

// Writes every setting named below, also those a case leaves at its default, so for these settings
// a case depends on ConfigSpec and not on what a new MvxConfig starts with. All writes happen in
// one WithLock call.
void Configure(vela::media::MvxConfig& config, const ConfigSpec& spec) {
  config.WithLock([&](vela::media::MvxConfig& c) {
    // Keeps the order of the table. ExpectInfosMatchRequest compares the active layers with the
    // primary ssrcs position by position, so the tables are written smallest layer first.
    auto enabled = [](const std::vector<vela::media::SimulcastLayer>& layers) {
      std::vector<vela::media::SimulcastLayer> out;
      std::copy_if(layers.begin(), layers.end(), std::back_inserter(out), [](const auto& l) { return l.enable; });
      return out;
    };
    c.simulcast_config_.camera_bitrate_table = spec.camera_layers;
    c.simulcast_config_.camera_active_layers = enabled(spec.camera_layers);
    c.simulcast_config_.screen_bitrate_table = spec.screen_layers;
    c.simulcast_config_.screen_active_layers = enabled(spec.screen_layers);
    c.video_fec_config_v2_.enable_fec = spec.fec;
    c.av1_config_.enable_camera_encode = spec.av1;
    // The ratios 0.75 and 0.5 are exact in binary floating point, so the ratios themselves add no
    // rounding to numbers stored in the golden files.
    c.av1_config_.camera_bitrate_ratio = 0.75f;
    c.av1_config_.screen_bitrate_ratio = 0.5f;
    c.repub_config_.camera = spec.repub_camera;
    c.screen_update_config_.enable_v2 = spec.screen_update_v2;
    c.general_sim_config_.allowNonRequest = spec.allow_non_request;
    c.general_sim_config_.screenRatio = 0.5f;
    c.general_sim_config_.tLayerNumScreen = 2;
  });
}

// Sorted from small to large. The last entry, 1280x720, is the top layer that the 1920x1080 source
// of a later test exceeds. Cases that change a layer do so in their own copy.
const std::vector<vela::media::SimulcastLayer> kCameraLayers = {
    Layer(320, 180, 100, 300, 15, 1, true), Layer(640, 360, 300, 800, 30, 2, true),
    Layer(1280, 720, 800, 2000, 30, 3, true)};

// An aggregate: c{"name.json"} sets the golden file name alone and takes the defaults for the
// rest. Summary and drawn have no default of their own and become null and 0, so each case must
// set both before it is compared.
struct SourceCase {
  const char* golden;
  TestStreamSpec stream;
  ConfigSpec config;
  PublishParameters parameters;
  bool simulcast_enabled = false;
  bool support_temporal_layer = false;
  uint64_t encoder_max_bitrate = 0;  // the base channel's first video encoder parameter
  const char* summary;
  size_t drawn;  // ssrcs drawn for the stream
};

// Each block builds one row. The drawn count follows from the tracks: an audio track takes two
// ssrcs, and a video track takes two for each enabled layer, or three when FEC is on. Without
// simulcast a video track counts as one layer.
std::vector<SourceCase> SourceCases() {
  std::vector<SourceCase> cases;
  {
    SourceCase c{"camera_3_layers_fec.json"};
    c.stream.id = "cam";
    c.stream.audio_tracks = {"cam-a"};
    c.stream.video_tracks = {"cam-v"};
    // Attribute values are strings on the stream. In the request "mirror" becomes a boolean in a
    // video description but stays text in an audio one, so this case, which has both kinds of
    // track, shows both forms.
    c.stream.attributes = {{"mirror", "1"}, {"name", "alice"}};
    c.stream.customized = test::Customized(1280, 720, 30, 2000);
    c.config.camera_layers = kCameraLayers;
    c.config.fec = true;
    c.config.av1 = true;
    c.config.repub_camera = true;
    c.simulcast_enabled = true;
    c.support_temporal_layer = true;
    c.summary = "audio:mic/video:camera/resolution:1280*720/sim:3/";
    // Two for the audio track (primary and rtx), then three layers of primary, rtx and FEC: 2 + 3
    // x 3 = 11.
    c.drawn = 2 + 9;
    cases.push_back(c);
  }
  {
    // Landscape layers turned for a portrait source; the middle layer is
    // configured but disabled: "ssrc" 0, nothing drawn for it.
    SourceCase c{"portrait.json"};
    c.stream.id = "portrait";
    c.stream.video_tracks = {"portrait-v"};
    c.stream.customized = test::Customized(720, 1280, 30, 1800);
    c.config.camera_layers = kCameraLayers;
    // Changes the case's copy only; kCameraLayers stays fully enabled for the cases after it.
    // Configure then keeps this layer in the bitrate table but leaves it out of the active list.
    c.config.camera_layers[1].enable = false;
    c.simulcast_enabled = true;
    c.summary = "audio:false/video:camera/resolution:720*1280/sim:2/";
    // Two enabled layers with a primary and an rtx ssrc each, as FEC is off. The disabled layer
    // adds nothing, which is also why the summary says sim:2 although the table has three layers.
    c.drawn = 4;
    cases.push_back(c);
  }
  {
    // Screen share transcoded by the server: no "forwardOnly"; screen-cast
    // audio mixed in.
    SourceCase c{"screen_transcode.json"};
    c.stream.id = "screen";
    // Kind 2 is the screen-share source, kSourceScreenCast. The summary then says screen-cast
    // where other tracks say mic or camera.
    c.stream.audio_kind = 2;
    c.stream.video_kind = 2;
    c.stream.auto_mix = true;
    c.stream.audio_tracks = {"screen-a"};
    c.stream.video_tracks = {"screen-v"};
    c.stream.desktop = test::Desktop(1920, 1080, 5);
    c.parameters.screen_transcode = true;
    c.summary = "audio:screen-cast/audio:autoMix-common/video:screen-cast/resolution:1920*1080/";
    // Two for the audio track and two for the video track. The autoMix-common label in the summary
    // comes from auto_mix and stands for no track, so it adds no ssrcs.
    c.drawn = 4;
    cases.push_back(c);
  }
  {
    // Simulcast on, no screen layers: the single screen layer of
    // "allowNonRequest", its bitrate from the encoder parameters.
    SourceCase c{"screen_allow_non_request.json"};
    c.stream.id = "shared";
    c.stream.video_kind = 2;
    c.stream.video_tracks = {"shared-v"};
    c.stream.customized = test::Customized(1920, 1080, 10, 0);
    // Camera layers are configured on purpose: a screen share must not pick them up. If it did,
    // the summary would gain a sim: part and more than two ssrcs would be drawn.
    c.config.camera_layers = kCameraLayers;
    c.simulcast_enabled = true;
    c.support_temporal_layer = true;
    // The customized parameters above give a bitrate of 0, so this value is the only bitrate the
    // case supplies.
    c.encoder_max_bitrate = 1500;
    c.summary = "audio:false/video:screen-cast/resolution:1920*1080/";
    c.drawn = 2;
    cases.push_back(c);
  }
  {
    // A desktop source alone, bitrates of the publish parameters.
    SourceCase c{"desktop_only.json"};
    c.stream.id = "desktop";
    c.stream.video_kind = 2;
    c.stream.video_tracks = {"desktop-v"};
    c.stream.desktop = test::Desktop(2560, 1440, 15);
    c.config.screen_update_v2 = true;
    c.config.fec = true;
    c.parameters.video.push_back({{kVideoCodeH264, "CB"}, 1200, false});
    c.summary = "audio:false/video:screen-cast/resolution:2560*1440/";
    // One ssrc set with FEC on: primary, rtx and FEC. No simulcast is involved, so the count is
    // not multiplied by layers.
    c.drawn = 3;
    cases.push_back(c);
  }
  {
    // Neither customized nor desktop parameters: no parameter objects.
    SourceCase c{"no_parameters.json"};
    c.stream.id = "plain";
    c.stream.audio_tracks = {"plain-a1", "plain-a2"};
    c.stream.video_tracks = {"plain-v"};
    c.stream.attributes = {{"annotation", "0"}};
    c.summary = "audio:mic/audio:mic/video:camera/";
    // Three tracks with a primary and an rtx ssrc each. The summary has no resolution part because
    // the stream carries no size parameters.
    c.drawn = 6;
    cases.push_back(c);
  }
  return cases;
}

// Returns the ssrcs of one uplink group in the fixed order primary, rtx, FEC, skipping absent
// keys. Callers index the result, so the order of the key list matters: [0] is the primary, [1]
// the rtx, and [2] exists only with FEC.
std::vector<uint32_t> AsNumbers(const sio::message::ptr& group) {
  std::vector<uint32_t> out;
  for (const char* key : {"ssrc", "rtxSsrc", "fecSsrc"}) {
    auto it = group->get_map().find(key);
    if (it == group->get_map().end()) continue;
    EXPECT_EQ(it->second->get_flag(), sio::message::flag_integer);
    // The message must hold the unsigned value. 3000000000 squeezed through a signed 32-bit
    // integer would arrive as -1294967296 and fail here, as would an ssrc of 0.
    EXPECT_GT(it->second->get_int(), 0) << key;
    out.push_back(static_cast<uint32_t>(it->second->get_int()));
  }
  return out;
}

// The TrackInfo of each description announces the same ssrcs and groups.
void ExpectInfosMatchRequest(const sio::message::ptr& request, const std::vector<zuv::base::TrackInfo>& infos) {
  // Works from the request to the entries: it rebuilds the expected stream parameters from each
  // description and compares them with the matching TrackInfo. A request without "media" makes
  // at() throw, so this is for requests that have described at least one stream.
  const auto& media = request->get_map().at("media")->get_map();
  size_t described = 0;
  for (const char* kind : {"audio", "video"}) {
    auto it = media.find(kind);
    if (it == media.end()) continue;
    for (const auto& description : it->second->get_vector()) {
      // Counted over both kinds, so that the comparison at the end also finds entries that no
      // description accounts for.
      ++described;
      const std::string track_id = description->get_map().at("trackId")->get_string();
      SCOPED_TRACE(track_id);
      // Matched by track id, so the entries need not be in the order of the descriptions. With
      // track publish the two orders do differ: audio and video sit in separate arrays while the
      // entries follow the call order.
      auto info = std::find_if(infos.begin(), infos.end(),
                               [&](const auto& i) { return i.stream_params.id == track_id; });
      // Has to be an ASSERT because info is dereferenced right after. It leaves only this helper;
      // the calling test goes on.
      ASSERT_NE(info, infos.end());
      EXPECT_EQ(info->direction, webrtc::RtpTransceiverDirection::kSendOnly);
      EXPECT_EQ(info->stream_id, description->get_map().at("msid")->get_string());
      EXPECT_EQ(info->stream_params.stream_ids(), std::vector<std::string>{info->stream_id});
      ASSERT_TRUE(info->track);
      EXPECT_EQ(info->track->id(), track_id);
      EXPECT_FALSE(info->selective_audio);

      // Built in the order the entry must have, since both vectors are compared element by
      // element: per layer the ssrcs, FID and then FEC-FR, with SIM after all layers. A group of
      // 1, 2, 3 gives the ssrcs 1, 2, 3, FID {1, 2} and FEC-FR {1, 3}.
      cricket::StreamParams expected;
      std::vector<uint32_t> primaries;
      for (const auto& group : description->get_map().at("uplinkSsrcGroup")->get_vector()) {
        const auto ssrcs = AsNumbers(group);
        if (std::string(kind) == "audio") {
          // "rtxSsrc" stays in the message; the entry carries the primary only.
          EXPECT_EQ(ssrcs.size(), 2u);
          expected.ssrcs.push_back(ssrcs[0]);
          continue;
        }
        expected.ssrcs.insert(expected.ssrcs.end(), ssrcs.begin(), ssrcs.end());
        expected.ssrc_groups.emplace_back("FID", std::vector<uint32_t>{ssrcs[0], ssrcs[1]});
        if (ssrcs.size() == 3) expected.ssrc_groups.emplace_back("FEC-FR", std::vector<uint32_t>{ssrcs[0], ssrcs[2]});
        primaries.push_back(ssrcs[0]);
      }
      // SIM ties the primaries of several layers together, so a track with a single ssrc set must
      // have none. Audio tracks never fill primaries and get no SIM group either.
      if (primaries.size() >= 2) expected.ssrc_groups.emplace_back("SIM", primaries);
      EXPECT_EQ(info->media_type, std::string(kind) == "audio" ? 0 : 1);
      EXPECT_EQ(info->stream_params.ssrcs, expected.ssrcs);
      EXPECT_EQ(info->stream_params.ssrc_groups, expected.ssrc_groups);

      // The enabled layers announce the primaries, smallest first.
      auto layers = description->get_map().find("ssrcParameters");
      // Skips tracks without layer parameters and those with fewer than two ssrc sets, so the
      // lists below are compared for simulcast video only.
      if (layers == description->get_map().end() || primaries.size() < 2) continue;
      std::vector<uint32_t> layer_ssrcs;
      for (const auto& layer : layers->second->get_vector()) {
        // With the middle layer disabled, as in the portrait case, the list ends up with the first
        // and third layer's ssrcs, while the second must be present with ssrc 0.
        if (layer->get_map().at("active")->get_bool()) {
          layer_ssrcs.push_back(static_cast<uint32_t>(layer->get_map().at("ssrc")->get_int()));
        } else {
          EXPECT_EQ(layer->get_map().at("ssrc")->get_int(), 0);
        }
      }
      // Compares order as well as content: the nth active layer must name the primary of the nth
      // uplink group.
      EXPECT_EQ(layer_ssrcs, primaries);
    }
  }
  EXPECT_EQ(described, infos.size());
}

// Turns the book's record into JSON, one array of [ssrc, rtx, fec] per track id. A triple without
// FEC shows 0 in third place, so its length is always three.
Json::Value RecordJson(const StreamPublicationRecord& record) {
  Json::Value out(Json::objectValue);
  for (const auto& [track, triples] : record.track_ssrcs) {
    // Assigned before the loop so that a track recorded without triples still appears, as an empty
    // array.
    out[track] = Json::Value(Json::arrayValue);
    for (const auto& t : triples) {
      Json::Value triple(Json::arrayValue);
      // The 64-bit unsigned type keeps values such as 3000000000 positive in the golden file.
      triple.append(Json::UInt64(t.ssrc));
      triple.append(Json::UInt64(t.rtx_ssrc));
      triple.append(Json::UInt64(t.fec_ssrc));
      out[track].append(triple);
    }
  }
  return out;
}

// Each row gets its own config, ssrc list and book, because a publish can change all three. The
// context only points at these locals, so they are declared before it and live as long as it does.
TEST(OnePcPublishRequests, TreesOfTheSourceTableMatchTheirGoldenFiles) {
  for (const SourceCase& c : SourceCases()) {
    SCOPED_TRACE(c.golden);
    vela::media::MvxConfig config;
    Configure(config, c.config);
    // The test sequence starts at 3000000000 and counts up, so this value collides with the second
    // draw. The first two ssrcs handed out are therefore 3000000000 and 3000000002.
    std::vector<uint32_t> used = {3000000001u};  // handed out earlier: skipped
    StreamPublicationBook book;
    auto stream = std::make_shared<test::TestLocalStream>(c.stream);
    // The record must exist before the call: ssrcs are appended only to a stream already in the
    // book, and "trackSsrcs" in the golden file would otherwise be empty.
    book[c.stream.id].stream = stream;
    const std::vector<VideoCodecEntry> remote_video = {{kVideoCodeH264, "CB"}, {kVideoCodeVp8, "0"}};
    const std::vector<AudioCodecEntry> remote_audio = {{kAudioCodeOpus, 2, 48000}};

    PublishBuildContext context;
    context.config = &config;
    context.used_uplink_ssrcs = &used;
    context.remote_video_codecs = &remote_video;
    context.remote_audio_codecs = &remote_audio;
    context.published_streams = &book;
    context.support_temporal_layer = c.support_temporal_layer;
    context.simulcast_enabled = c.simulcast_enabled;
    // A value of 0 in the table means no encoder parameters at all, not an entry with bitrate 0.
    if (c.encoder_max_bitrate) context.encoder_parameters.push_back({{}, c.encoder_max_bitrate, false});
    // A fixed sequence instead of random numbers; the golden files contain the ssrcs and could not
    // match otherwise.
    context.random = test::SequenceSsrcs();

    auto request = sio::object_message::create();
    std::vector<zuv::base::TrackInfo> infos;
    std::ostringstream summary;
    EXPECT_TRUE(AppendStreamMedia(context, request, infos, stream, summary, c.parameters));

    EXPECT_EQ(summary.str(), c.summary);
    // The 1 is the value placed in the list beforehand. Being an ASSERT, a wrong count ends the
    // test, and the remaining rows are not run.
    ASSERT_EQ(used.size(), 1 + c.drawn);
    // A set drops duplicates, so equal sizes mean that no ssrc was handed out twice, the earlier
    // one included.
    EXPECT_EQ(std::set<uint32_t>(used.begin(), used.end()).size(), used.size());
    EXPECT_EQ(std::count(used.begin(), used.end(), 0u), 0);
    ExpectInfosMatchRequest(request, infos);

    Json::Value golden;
    golden["request"] = test::ToJson(request);
    golden["summary"] = summary.str();
    golden["trackInfos"] = test::TrackInfosJson(infos);
    // Taken from the book after the publish, so the golden file also covers what the channel
    // remembers about each track.
    golden["trackSsrcs"] = RecordJson(book[c.stream.id]);
    test::ExpectMatchesGolden(c.golden, golden);
  }
}

// Passes the same request and entry list to two calls. The second must extend the "video" array
// the first one made, and must not replace it.
TEST(OnePcPublishRequests, StreamsAppendToOneMediaObjectAndVideoOnlyBatchesHaveNoAudio) {
  vela::media::MvxConfig config;
  std::vector<uint32_t> used;
  PublishBuildContext context;
  // Neither a random source nor a book is set, so the ssrc values are unknown here and the checks
  // below look at counts and structure only.
  context.config = &config;
  context.used_uplink_ssrcs = &used;
  // Without a record in the book the ssrcs are drawn all the same.
  TestStreamSpec first;
  first.id = "one";
  first.video_tracks = {"one-v"};
  TestStreamSpec second;
  second.id = "two";
  second.video_tracks = {"two-v1", "two-v2"};
  auto request = sio::object_message::create();
  std::vector<zuv::base::TrackInfo> infos;
  std::ostringstream summary;
  for (const auto& spec : {first, second}) {
    AppendStreamMedia(context, request, infos, std::make_shared<test::TestLocalStream>(spec), summary, {});
  }
  const auto& media = request->get_map().at("media")->get_map();
  // The key itself must be missing; an empty "audio" array would fail.
  EXPECT_EQ(media.count("audio"), 0u);
  ASSERT_EQ(media.at("video")->get_vector().size(), 3u);
  EXPECT_EQ(media.at("video")->get_vector()[2]->get_map().at("trackId")->get_string(), "two-v2");
  EXPECT_EQ(summary.str(), "audio:false/video:camera/audio:false/video:camera/video:camera/");
  // Three video tracks with a primary and an rtx ssrc each, collected in one list across both
  // streams.
  EXPECT_EQ(used.size(), 6u);
  ExpectInfosMatchRequest(request, infos);

  // A stream without any track writes both "false" labels and no "video" array.
  auto empty_request = sio::object_message::create();
  std::ostringstream empty_summary;
  TestStreamSpec none;
  AppendStreamMedia(context, empty_request, infos, std::make_shared<test::TestLocalStream>(none), empty_summary, {});
  EXPECT_EQ(empty_summary.str(), "audio:false/video:false/");
  // The "media" object is created even when there is nothing to put in it, which is why at() can
  // be used here.
  EXPECT_TRUE(empty_request->get_map().at("media")->get_map().empty());
}

// The layers stay the same in all cases; only the simulcast flag and the remote codecs change. The
// opus case lists a second codec to show that just the first one counts.
TEST(OnePcPublishRequests, AudioFormatFollowsTheSimulcastConditionAndTheFirstRemoteCodec) {
  struct Case {
    const char* name;
    bool simulcast;
    std::vector<AudioCodecEntry> remote;
    const char* format;  // JSON, or "" for none
  };
  const Case cases[] = {
      {"simulcast off", false, {{kAudioCodeOpus, 2, 48000}}, ""},
      {"no remote codecs", true, {}, ""},
      {"opus", true, {{kAudioCodeOpus, 2, 48000}, {1, 1, 8000}},
       R"({"codec":"opus","sampleRate":48000,"channelNum":2})"},
      {"unknown first codec: an empty object", true, {{0, 1, 8000}}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::media::MvxConfig config;
    Configure(config, {kCameraLayers});
    std::vector<uint32_t> used;
    PublishBuildContext context;
    context.config = &config;
    context.used_uplink_ssrcs = &used;
    context.simulcast_enabled = c.simulcast;
    context.remote_audio_codecs = &c.remote;
    TestStreamSpec spec;
    spec.audio_tracks = {"a"};
    auto request = sio::object_message::create();
    std::vector<zuv::base::TrackInfo> infos;
    std::ostringstream summary;
    AppendStreamMedia(context, request, infos, std::make_shared<test::TestLocalStream>(spec), summary, {});
    const auto& description = request->get_map().at("media")->get_map().at("audio")->get_vector().at(0)->get_map();
    auto format = description.find("format");
    // An empty expected text means that the key is absent. This differs from "{}", where the key
    // exists but a codec code without a name left its object empty.
    if (!*c.format) {
      EXPECT_EQ(format, description.end());
      continue;
    }
    ASSERT_NE(format, description.end());
    EXPECT_EQ(test::StyledText(test::ToJson(format->second)), test::StyledText(test::ToJson(test::Tree(c.format))));
  }
}

// The three publishes share one config, and their order is the point: the middle one changes the
// config, and the last repeats the first with another result.
TEST(OnePcPublishRequests, ASourceAboveTheTopLayerClosesCameraSimulcastForLaterPublishesToo) {
  vela::media::MvxConfig config;
  Configure(config, {kCameraLayers});
  std::vector<uint32_t> used;
  PublishBuildContext context;
  context.config = &config;
  context.used_uplink_ssrcs = &used;
  context.simulcast_enabled = true;
  // Publishes one camera track of the given size and returns its number of uplink ssrc groups,
  // which is one per layer sent. Request, entries and summary are new each time; config and used
  // ssrcs carry over.
  auto publish = [&](const char* id, int32_t width, int32_t height) {
    TestStreamSpec spec;
    spec.id = id;
    spec.video_tracks = {std::string(id) + "-v"};
    spec.customized = test::Customized(width, height, 30, 1000);
    auto request = sio::object_message::create();
    std::vector<zuv::base::TrackInfo> infos;
    std::ostringstream summary;
    AppendStreamMedia(context, request, infos, std::make_shared<test::TestLocalStream>(spec), summary, {});
    return request->get_map().at("media")->get_map().at("video")->get_vector().at(0)->get_map().at(
        "uplinkSsrcGroup")->get_vector().size();
  };
  EXPECT_EQ(publish("hd", 1280, 720), 3u);
  // 1080p is above the 720p top layer: one ssrc set, and the camera lists are gone.
  EXPECT_EQ(publish("fhd", 1920, 1080), 1u);
  EXPECT_TRUE(config.GetSimulcastConfig().camera_active_layers.empty());
  // Same size as the first publish, which got three groups. The active layers are gone from the
  // config, so it now gets a single one.
  EXPECT_EQ(publish("hd-again", 1280, 720), 1u);
}

// ---- Track publish --------------------------------------------------------------------------

TEST(OnePcTrackRequests, TrackItemsDescribeTheirOneTrackAndFillTheirRecords) {
  vela::media::MvxConfig config;
  // No layers are given, so simulcast stays out of this test and FEC alone raises the video track
  // to three ssrcs.
  Configure(config, {.fec = true});
  std::vector<uint32_t> used;
  PublishBuildContext context;
  context.config = &config;
  context.used_uplink_ssrcs = &used;
  context.random = test::SequenceSsrcs();
  context.owner = &config;
  TestStreamSpec spec;
  spec.id = "mixed";
  spec.audio_tracks = {"mixed-a1", "mixed-a2"};
  spec.video_tracks = {"mixed-v"};
  spec.attributes = {{"mirror", "1"}};
  spec.customized = test::Customized(640, 360, 15, 600);
  auto stream = std::make_shared<test::TestLocalStream>(spec);

  auto request = sio::object_message::create();
  std::vector<PublishedTrack> tracks(3);
  // The items are listed in another order than the stream's tracks, so each must be found by its
  // id and not by its position.
  tracks[0].track_id = "mixed-a2";
  tracks[0].track_kind = kPublishedTrackAudio;
  tracks[1].track_id = "mixed-v";
  tracks[1].track_kind = kPublishedTrackVideo;
  tracks[2].track_id = "mixed-a1";
  tracks[2].track_kind = kPublishedTrackAudio;
  // Sized in advance: AppendTrackOptions fills the entry it is given, whereas AppendStreamMedia
  // appends to a list.
  std::vector<zuv::base::TrackInfo> infos(tracks.size());
  std::ostringstream summary;
  for (size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_TRUE(AppendTrackOptions(context, request, stream, tracks[i], infos[i], summary));
  }
  EXPECT_EQ(summary.str(), "audio:mic/video:camera/resolution:640*360/audio:mic/");
  // In call order: audio takes two, video with FEC three, audio two.
  EXPECT_EQ(used.size(), 2u + 3u + 2u);
  ExpectInfosMatchRequest(request, infos);
  // The drawn ssrcs are the items' own.
  EXPECT_EQ(tracks[0].ssrcs, (std::vector<SsrcTriple>{{3000000000u, 3000000001u, 0}}));
  EXPECT_EQ(tracks[1].ssrcs, (std::vector<SsrcTriple>{{3000000002u, 3000000003u, 3000000004u}}));

  Json::Value golden;
  golden["request"] = test::ToJson(request);
  golden["summary"] = summary.str();
  golden["trackInfos"] = test::TrackInfosJson(infos);
  test::ExpectMatchesGolden("track_publish.json", golden);

  // The audio attributes are strings; the video ones typed.
  const auto& media = request->get_map().at("media")->get_map();
  EXPECT_EQ(media.at("audio")->get_vector()[0]->get_map().at("attributes")->get_map().at("mirror")->get_flag(),
            sio::message::flag_string);
  EXPECT_EQ(media.at("video")->get_vector()[0]->get_map().at("attributes")->get_map().at("mirror")->get_flag(),
            sio::message::flag_boolean);
}

// The call still returns true when it finds no track, so callers cannot tell this case from the
// result. What shows it is the untouched request, item, entry and summary.
TEST(OnePcTrackRequests, AMissingTrackChangesNothing) {
  vela::media::MvxConfig config;
  std::vector<uint32_t> used = {5};
  PublishBuildContext context;
  context.config = &config;
  context.used_uplink_ssrcs = &used;
  // The owner's address becomes the prefix of the log lines, which the count below relies on.
  context.owner = &used;
  TestStreamSpec spec;
  spec.audio_tracks = {"a"};
  spec.video_tracks = {"v"};
  auto stream = std::make_shared<test::TestLocalStream>(spec);
  vela::media::testing::LogCapture log(rtc::LS_ERROR);
  // Kind 1 naming the video track, kind 2 naming the audio track, an unknown kind.
  struct Case {
    const char* track;
    int32_t kind;
    const char* error;
  };
  // The first two items name tracks that exist, but under the other kind: the lookup stays within
  // the kind asked for. An unknown kind is passed over without a log line.
  const Case cases[] = {{"v", kPublishedTrackAudio, "AppendAudioTrackOptions: could not find audio track: v"},
                        {"a", kPublishedTrackVideo, "AppendVideoTrackOptions: could not find video track: a"},
                        {"a", 3, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track);
    // Drops the lines of the previous case, so that the count of 1 and the empty log below refer
    // to this case alone.
    log.Clear();
    auto request = sio::object_message::create();
    PublishedTrack track;
    track.track_id = c.track;
    track.track_kind = c.kind;
    zuv::base::TrackInfo info;
    std::ostringstream summary;
    EXPECT_TRUE(AppendTrackOptions(context, request, stream, track, info, summary));
    EXPECT_TRUE(request->get_map().empty());
    EXPECT_TRUE(summary.str().empty());
    EXPECT_TRUE(track.ssrcs.empty());
    // The value of an entry nobody filled in; a track that was found would have set it to
    // send-only.
    EXPECT_EQ(info.direction, webrtc::RtpTransceiverDirection::kInactive);
    // The 5 put in beforehand is still the only one, so no ssrcs are spent on a track that is not
    // there.
    EXPECT_EQ(used, std::vector<uint32_t>{5});
    if (c.error) {
      EXPECT_EQ(log.Count(vela::base::AddressText(&used) + ": " + c.error), 1u);
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// These entries are rebuilt from remembered ssrc triples, without a stream or a track object, and
// must have the same group layout as the entries used for publishing.
TEST(OnePcTrackRequests, RemovalEntriesCarryTheTracksSsrcs) {
  // The 0 in the second triple means no FEC: it adds neither an ssrc nor a FEC-FR group. The
  // primaries 1 and 4 form the SIM group, which comes last.
  const auto video = MakeRemovalTrackInfo(1, "s", "v", {{1, 2, 3}, {4, 5, 0}});
  EXPECT_EQ(video.direction, webrtc::RtpTransceiverDirection::kSendOnly);
  EXPECT_EQ(video.stream_id, "s");
  EXPECT_EQ(video.stream_params.id, "v");
  EXPECT_FALSE(video.track);
  EXPECT_EQ(video.stream_params.ssrcs, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(video.stream_params.ssrc_groups,
            (std::vector<cricket::SsrcGroup>{{"FID", {1, 2}}, {"FEC-FR", {1, 3}}, {"FID", {4, 5}}, {"SIM", {1, 4}}}));
  const auto audio = MakeRemovalTrackInfo(0, "s", "a", {{7, 8, 0}});
  // The rtx ssrc 8 is left out, just as publish entries for audio carry only the primary.
  EXPECT_EQ(audio.stream_params.ssrcs, (std::vector<uint32_t>{7}));
  EXPECT_TRUE(audio.stream_params.ssrc_groups.empty());
  // By id alone.
  EXPECT_TRUE(MakeRemovalTrackInfo(0, "s", "a").stream_params.ssrcs.empty());
}

}  // namespace
}  // namespace zuv::conference
