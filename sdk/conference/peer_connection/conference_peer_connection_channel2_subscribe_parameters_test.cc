// The wire text of a subscription's "parameters", the video and audio format
// choice, and the check of the ssrcs a server announced for a stream.
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/onepc_units_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_messages.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"
#include "sio_client/sio_packet.h"

namespace zuv::conference {
namespace {

using test::RemoteSpec;
using test::TestRemoteStream;
using zuv::base::StreamSsrcGroup;

// Compact JSON of a tree (object members in key order).
std::string Text(const sio::message::ptr& tree) {
  // Expected and actual trees both pass through here, so the member order and spacing of a JSON
  // literal in a table do not matter. The buffer list takes binary payloads and is dropped, so
  // their bytes would not be compared.
  std::string out;
  std::vector<sio::buffer_ptr> buffers;
  sio::message_to_json_text(tree, out, buffers);
  return out;
}

// ---- "parameters" ---------------------------------------------------------------------------

TEST(OnePcSubscribeRequests, ParametersFollowTheWireTextRules) {
  // Each row's setter edits a default-constructed Video, so a row shows the effect of just the
  // fields it touches. An option that is unset or unusable is left out rather than sent as null,
  // which is why many rows expect an empty object.
  struct Case {
    const char* name;
    std::function<void(SubscribeOptions::Video&)> set;
    // The rows use 0 and 1. With 1 a complete resolution is dropped unless omit_resolution is
    // turned off: 1280x720 gives {} by default, while 640x360 with the flag false is written.
    int32_t source_kind;
    // Gates the resolution level: level 3 becomes 8 when this is true and is not written at all
    // when it is false.
    bool sub_video_profile;
    const char* parameters;  // JSON
  };
  // NaN compares false with every number, so a range test has to be phrased to reject it, and
  // converting it to an integer is undefined in C++. Both the multiplier and the frame rate are
  // tried with it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The worked values fix the encodings. A multiplier is text without trailing zeros (2 gives
  // "x2", 0.05 gives "x0.05"), a frame rate is cut and not rounded (29.97 gives 29), and a level
  // is sent as a power of two (1 gives 2, 3 gives 8, 6 gives 64). Levels -1 and 7 still send the
  // member, with 0, unlike a bad frame rate, which is left out.
  const Case cases[] = {
      {"nothing set", [](auto&) {}, 0, true, "{}"},
      {"resolution", [](auto& v) { v.width = 1280, v.height = 720; }, 0, true,
       R"({"resolution":{"width":1280,"height":720}})"},
      {"half a resolution", [](auto& v) { v.width = 1280; }, 0, true, "{}"},
      {"screen share, omitted", [](auto& v) { v.width = 1280, v.height = 720; }, 1, true, "{}"},
      {"screen share, not omitted", [](auto& v) { v.width = 640, v.height = 360, v.omit_resolution = false; }, 1, true,
       R"({"resolution":{"width":640,"height":360}})"},
      {"x0.75", [](auto& v) { v.bitrate_multiplier = 0.75; }, 0, true, R"({"bitrate":"x0.75"})"},
      {"x0.05", [](auto& v) { v.bitrate_multiplier = 0.05; }, 0, true, R"({"bitrate":"x0.05"})"},
      {"x2", [](auto& v) { v.bitrate_multiplier = 2; }, 0, true, R"({"bitrate":"x2"})"},
      {"x10", [](auto& v) { v.bitrate_multiplier = 10; }, 0, true, R"({"bitrate":"x10"})"},
      {"x1.25", [](auto& v) { v.bitrate_multiplier = 1.25; }, 0, true, R"({"bitrate":"x1.25"})"},
      {"x1 not sent", [](auto& v) { v.bitrate_multiplier = 1; }, 0, true, "{}"},
      {"NaN multiplier not sent", [nan](auto& v) { v.bitrate_multiplier = nan; }, 0, true, "{}"},
      {"negative multiplier not sent", [](auto& v) { v.bitrate_multiplier = -0.5; }, 0, true, "{}"},
      {"29.97 fps", [](auto& v) { v.frame_rate = 29.97; }, 0, true, R"({"framerate":29})"},
      {"NaN fps left out", [nan](auto& v) { v.frame_rate = nan; }, 0, true, "{}"},
      {"infinite fps left out", [inf](auto& v) { v.frame_rate = -inf; }, 0, true, "{}"},
      {"huge fps left out", [](auto& v) { v.frame_rate = 1e300; }, 0, true, "{}"},
      {"key frames", [](auto& v) { v.keyframe_interval = 5; }, 0, true, R"({"keyFrameInterval":5})"},
      {"level 1", [](auto& v) { v.resolution_level = 1; }, 0, true, R"({"resolutionLevel":2})"},
      {"level 3", [](auto& v) { v.resolution_level = 3; }, 0, true, R"({"resolutionLevel":8})"},
      {"level 6", [](auto& v) { v.resolution_level = 6; }, 0, true, R"({"resolutionLevel":64})"},
      {"level 7", [](auto& v) { v.resolution_level = 7; }, 0, true, R"({"resolutionLevel":0})"},
      {"level -1", [](auto& v) { v.resolution_level = -1; }, 0, true, R"({"resolutionLevel":0})"},
      {"level with subVideoProfile off", [](auto& v) { v.resolution_level = 3; }, 0, false, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscribeOptions::Video video;
    c.set(video);
    const auto parameters = BuildSubscribeParameters(video, c.source_kind, c.sub_video_profile);
    EXPECT_EQ(Text(parameters), Text(test::Tree(c.parameters)));
    // Integers stay integers on the wire.
    for (const auto& [key, value] : parameters->get_map()) {
      // The multiplier is a string and the resolution a nested object, so both are skipped. What
      // remains must carry the integer flag: a double holding 29 would fail here. The width and
      // height inside the resolution are not visited by this loop.
      if (key != "bitrate" && key != "resolution") {
        EXPECT_EQ(value->get_flag(), sio::message::flag_integer) << key;
      }
    }
  }
}

TEST(OnePcSubscribeRequests, TheResolutionLevelIsLogged) {
  // The capture has to exist before the call, since it can count just the lines logged during its
  // lifetime.
  vela::media::testing::LogCapture log(rtc::LS_INFO);
  // Serves purely as an address: the expected log line begins with the text of this pointer, and
  // the value 0 plays no part.
  int owner = 0;
  SubscribeOptions::Video video;
  video.resolution_level = 4;
  BuildSubscribeParameters(video, 0, true, &owner);
  // The line reports the level as the caller asked for it, 4, and not the encoded number that goes
  // on the wire.
  EXPECT_EQ(log.Count(vela::base::AddressText(&owner) +
                      ": EncodeSubscribeStreamMessage, enable sub resolution level: 4"),
            1u);
}

// ---- Video and audio format ------------------------------------------------------------------

TEST(OnePcSubscribeRequests, VideoFormatChoiceFollowsTheTable) {
  struct Case {
    const char* name;
    // Order matters. The first entry is the codec being published, and a local H.264 entry of
    // another profile may serve it (CB or B by M, but not H by B). Later entries are alternatives
    // and need the same profile locally: offered {vp9, m} against local {vp8, cb} finds nothing.
    std::vector<VideoCodecEntry> offered;
    std::vector<VideoCodecEntry> local;
    // A wish is a preference, not a filter: wishing VP9 when no usable entry is VP9 gives the same
    // H as no wish at all.
    std::vector<VideoCodecEntry> wishes;
    const char* format;  // JSON, "" for none
    // Kept apart from the format because the two failures differ: a stream that offers nothing
    // fails silently, while offers that match nothing local log one error.
    bool error_logged;
  };
  const VideoCodecEntry vp8{kVideoCodeVp8, ""};
  const VideoCodecEntry vp9{kVideoCodeVp9, ""};
  const VideoCodecEntry h{kVideoCodeH264, "H"};
  const VideoCodecEntry m{kVideoCodeH264, "M"};
  const VideoCodecEntry b{kVideoCodeH264, "B"};
  const VideoCodecEntry cb{kVideoCodeH264, "CB"};
  // Without wishes, H.264 beats an earlier VP9. With {vp9, m, cb} usable, the result is CB, the
  // last H.264, because no H is there; with H usable, H wins. If no H.264 is left, the offered
  // order decides, so {h, vp9, vp8} against local {vp8, vp9} gives vp9.
  const Case cases[] = {
      {"publishing codec CB served by a local M", {cb}, {m}, {}, R"({"codec":"h264","profile":"M"})", false},
      {"the same profile", {cb, vp8}, {vp8, cb}, {}, R"({"codec":"h264","profile":"CB"})", false},
      {"publishing codec B served by M, not by the earlier CB", {b}, {cb, m}, {}, R"({"codec":"h264","profile":"M"})",
       false},
      {"H not served by B: no alternatives", {h}, {b}, {}, "", true},
      {"unlisted profile not comparable", {{kVideoCodeH264, "X"}}, {m}, {}, "", true},
      {"VP8 first, no wishes: H", {vp8, h, cb}, {h, cb}, {}, R"({"codec":"h264","profile":"H"})", false},
      {"wish VP9 not found: still H", {vp8, h, cb}, {h, cb}, {vp9}, R"({"codec":"h264","profile":"H"})", false},
      {"wish H.264 any profile: first H.264", {vp8, h, cb}, {h, cb}, {{kVideoCodeH264, ""}},
       R"({"codec":"h264","profile":"H"})", false},
      {"wish H.264 CB", {vp8, h, cb}, {h, cb}, {{kVideoCodeH264, "CB"}}, R"({"codec":"h264","profile":"CB"})", false},
      {"no H: the last H.264", {vp8, vp9, m, cb}, {vp9, m, cb}, {}, R"({"codec":"h264","profile":"CB"})", false},
      {"no H.264: the first alternative", {h, vp9, vp8}, {vp8, vp9}, {}, R"({"codec":"vp9"})", false},
      {"alternatives need the exact profile", {vp9, m}, {vp8, cb}, {}, "", true},
      {"offers nothing", {}, {vp8}, {}, "", false},
      {"local offer empty", {vp8, h}, {}, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSpec spec;
    spec.video_codecs = c.offered;
    TestRemoteStream stream(spec);
    // Made anew for each row, so an error logged by one row is not counted in the next.
    vela::media::testing::LogCapture log(rtc::LS_ERROR);
    auto format = sio::object_message::create();
    const bool written = GetSubscribeVideoFormat(format, c.local, c.wishes, &stream);
    EXPECT_EQ(written, *c.format != '\0');
    // A row without a result must also leave the target object empty, not half filled.
    EXPECT_EQ(Text(format), Text(test::Tree(*c.format ? c.format : "{}")));
    EXPECT_EQ(log.Count("GetSubscribeVideoFormat: No valid formats found"), c.error_logged ? 1u : 0u);
  }
  // A missing stream gives false even with a usable target, and so does a call where the target is
  // null too.
  auto format = sio::object_message::create();
  EXPECT_FALSE(GetSubscribeVideoFormat(format, std::vector<VideoCodecEntry>{{kVideoCodeVp8, ""}}, {}, nullptr));
  EXPECT_FALSE(GetSubscribeVideoFormat(nullptr, std::vector<VideoCodecEntry>{{kVideoCodeVp8, ""}}, {}, nullptr));
}

TEST(OnePcSubscribeRequests, AudioFormatComesFromTheFirstWishedCodec) {
  SubscribeOptions options;
  auto format = sio::object_message::create();
  EXPECT_FALSE(GetSubscribeAudioFormat(format, options));
  // The second entry is there to be ignored: the result must describe Opus alone.
  options.audio.codecs = {{kAudioCodeOpus, 2, 48000}, {1, 1, 8000}};
  EXPECT_TRUE(GetSubscribeAudioFormat(format, options));
  EXPECT_EQ(Text(format), Text(test::Tree(R"({"codec":"opus","sampleRate":48000,"channelNum":2})")));
  // An unknown first codec fails the call; the search does not move on to the Opus entry behind
  // it.
  options.audio.codecs = {{42, 1, 8000}, {kAudioCodeOpus, 2, 48000}};
  // A new object is needed, as the earlier one already holds the Opus members and could not show
  // that nothing was written.
  auto unnamed = sio::object_message::create();
  EXPECT_FALSE(GetSubscribeAudioFormat(unnamed, options));
  EXPECT_TRUE(unnamed->get_map().empty());
}

// ---- Announced ssrcs -------------------------------------------------------------------------

TEST(OnePcSubscribeRequests, AnnouncedSsrcsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    // A group is primary, rtx, fec in that order. A zero primary is an error, but a zero rtx just
    // means there is none: {3, 0, 0} contributes 3 alone. All audio groups are read, whereas for
    // video the first group counts.
    std::vector<StreamSsrcGroup> audio;
    std::vector<StreamSsrcGroup> video;
    bool with_audio = true;
    bool with_video = true;
    bool fec = false;
    // Ssrcs already booked by other subscriptions. A clash in any role matters: the row with 10
    // booked fails on a video rtx, not on a primary.
    std::unordered_set<uint32_t> connection;
    AnnouncedSsrcCheck expected;
    // Audio comes before video whatever the numbers are: audio {20} and video {9, 10} give 20, 9,
    // 10.
    std::vector<uint32_t> used;  // when valid
  };
  const Case cases[] = {
      {"valid", {{1, 2, 0}, {3, 0, 0}}, {{10, 11, 12}}, true, true, true, {50}, AnnouncedSsrcCheck::kValid,
       {1, 2, 3, 10, 11, 12}},
      {"nothing announced", {}, {}, true, true, false, {}, AnnouncedSsrcCheck::kValid, {}},
      {"zero audio primary", {{0, 2, 0}}, {}, true, true, false, {}, AnnouncedSsrcCheck::kZeroSsrc},
      {"zero video primary", {}, {{0, 11, 0}}, true, true, false, {}, AnnouncedSsrcCheck::kZeroSsrc},
      {"audio rtx = primary", {{5, 5, 0}}, {}, true, true, false, {}, AnnouncedSsrcCheck::kRtxIsPrimary},
      {"video rtx = primary", {}, {{7, 7, 0}}, true, true, false, {}, AnnouncedSsrcCheck::kRtxIsPrimary},
      {"video fec = primary", {}, {{7, 8, 7}}, true, true, true, {}, AnnouncedSsrcCheck::kRtxIsPrimary},
      {"fec off: fec not read", {}, {{7, 8, 7}}, true, true, false, {}, AnnouncedSsrcCheck::kValid, {7, 8}},
      {"two audio groups share a primary", {{1, 2, 0}, {1, 3, 0}}, {}, true, true, false, {},
       AnnouncedSsrcCheck::kDuplicate},
      {"audio rtx = other primary", {{1, 2, 0}, {2, 0, 0}}, {}, true, true, false, {}, AnnouncedSsrcCheck::kDuplicate},
      {"video rtx = fec", {}, {{7, 8, 8}}, true, true, true, {}, AnnouncedSsrcCheck::kDuplicate},
      {"audio = video", {{9, 0, 0}}, {{9, 10, 0}}, true, true, false, {}, AnnouncedSsrcCheck::kAudioIsVideo},
      {"audio rtx = video rtx", {{1, 10, 0}}, {{9, 10, 0}}, true, true, false, {}, AnnouncedSsrcCheck::kAudioIsVideo},
      {"audio = video, video not subscribed", {{9, 0, 0}}, {{9, 10, 0}}, true, false, false, {},
       AnnouncedSsrcCheck::kValid, {9}},
      {"only the first video group is used", {{20, 0, 0}}, {{9, 10, 0}, {20, 21, 0}}, true, true, false, {},
       AnnouncedSsrcCheck::kValid, {20, 9, 10}},
      {"held by another subscription", {{1, 2, 0}}, {{9, 10, 0}}, true, true, false, {10},
       AnnouncedSsrcCheck::kInUseOnConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSpec spec;
    spec.audio_groups = c.audio;
    spec.video_groups = c.video;
    TestRemoteStream stream(spec);
    // The 77 is a marker: a valid check must append behind it, and a failed one must leave the
    // list exactly as it was, so that no ssrc of a rejected stream gets booked.
    std::vector<uint32_t> used = {77};
    const AnnouncedSsrcCheck check = CheckAnnouncedSsrcs(stream, c.with_audio, c.with_video, c.fec, c.connection, &used);
    EXPECT_EQ(check, c.expected) << AnnouncedSsrcCheckText(check);
    std::vector<uint32_t> expected_used = {77};
    if (c.expected == AnnouncedSsrcCheck::kValid) {
      expected_used.insert(expected_used.end(), c.used.begin(), c.used.end());
    }
    EXPECT_EQ(used, expected_used);
  }
}

TEST(OnePcSubscribeRequests, ABatchChecksEachStreamAgainstTheOnesBeforeIt) {
  // What the channel does per item: the valid streams book their ssrcs;
  // the duplicate one alone fails.
  std::unordered_set<uint32_t> connection;
  std::vector<AnnouncedSsrcCheck> results;
  // The third stream's primary, 2, is the first stream's rtx, so the clash crosses roles as well
  // as streams.
  const std::vector<std::vector<StreamSsrcGroup>> videos = {{{1, 2, 0}}, {{3, 4, 0}}, {{2, 5, 0}}, {{6, 7, 0}}};
  for (const auto& video : videos) {
    RemoteSpec spec;
    spec.has_audio = false;
    spec.video_groups = video;
    TestRemoteStream stream(spec);
    // Starts empty for each stream, so a failed check leaves nothing for the insert below to book.
    std::vector<uint32_t> used;
    results.push_back(CheckAnnouncedSsrcs(stream, false, true, false, connection, &used));
    connection.insert(used.begin(), used.end());
  }
  EXPECT_EQ(results, (std::vector<AnnouncedSsrcCheck>{AnnouncedSsrcCheck::kValid, AnnouncedSsrcCheck::kValid,
                                                      AnnouncedSsrcCheck::kInUseOnConnection,
                                                      AnnouncedSsrcCheck::kValid}));
  // The 5 is absent: it was free, but it belonged to the rejected stream. The 6 and 7 show that
  // the stream after the failure is still booked.
  EXPECT_EQ(connection, (std::unordered_set<uint32_t>{1, 2, 3, 4, 6, 7}));
}

}  // namespace
}  // namespace zuv::conference
