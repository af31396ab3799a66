// The small producers of message parts: formats, parameter objects,
// attributes and uplink ssrcs.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_test_util.h"

namespace zuv::conference {
namespace {

using test::StyledText;
using test::ToJson;
using test::Tree;

// ---- Formats ---------------------------------------------------------------------------------

TEST(OnePcFormats, CodecCodesAndTheirNames) {
  // Captures errors for the whole test. The two counts further down are totals over a table, so
  // adding a row with an unnamed code means raising the matching count.
  vela::media::testing::LogCapture log(rtc::LS_ERROR);
  struct VideoCase {
    VideoCodecEntry entry;
    const char* json;  // "" when the code has no name
  };
  const VideoCase video[] = {
      {{1, ""}, R"({"codec":"vp8"})"},
      {{2, "0"}, R"({"codec":"vp9","profile":"0"})"},
      {{3, "CB"}, R"({"codec":"h264","profile":"CB"})"},
      {{4, ""}, R"({"codec":"h265"})"},
      {{5, "x"}, ""},
      {{0, ""}, ""},
  };
  for (const auto& c : video) {
    SCOPED_TRACE(c.entry.codec);
    // An unnamed code leaves the object as it was.
    auto format = Tree(R"({"keep":1})");
    // An empty JSON text marks a code without a name; the same flag is the expected return value.
    const bool named = *c.json != 0;
    EXPECT_EQ(GetVideoFormatFromParameters(format, c.entry), named);
    // The format is written into the object passed in, beside what it already holds. The marker is
    // removed so that the rest can be compared with the row's text alone.
    if (named) format->get_map().erase("keep");
    EXPECT_EQ(StyledText(ToJson(format)), StyledText(ToJson(Tree(named ? c.json : R"({"keep":1})"))));
  }
  // One line each for the codes 5 and 0.
  EXPECT_EQ(log.Count("GetVideoFormatFromParameters: unknown codec name"), 2u);

  struct AudioCase {
    AudioCodecEntry entry;
    const char* json;
  };
  // A sample rate or channel count of 0 means not given, and its key is left out: {3, 0, 48000}
  // yields a codec and a sampleRate but no channelNum.
  const AudioCase audio[] = {
      {{1, 1, 8000}, R"({"codec":"pcmu","sampleRate":8000,"channelNum":1})"},
      {{2, 0, 0}, R"({"codec":"pcma"})"},
      {{3, 0, 48000}, R"({"codec":"opus","sampleRate":48000})"},
      {{4, 2, 0}, R"({"codec":"g722","channelNum":2})"},
      {{5, 0, 0}, R"({"codec":"iSAC"})"},
      {{6, 0, 0}, R"({"codec":"iLBC"})"},
      {{7, 0, 0}, R"({"codec":"aac"})"},
      {{8, 0, 0}, R"({"codec":"ac3"})"},
      {{9, 0, 0}, R"({"codec":"nellymoser"})"},
      {{0, 2, 48000}, ""},
      {{10, 2, 48000}, ""},
  };
  for (const auto& c : audio) {
    SCOPED_TRACE(c.entry.codec);
    auto format = sio::object_message::create();
    const bool named = *c.json != 0;
    EXPECT_EQ(GetAudioFormatFromParameters(format, c.entry), named);
    // For an unnamed code the object must stay empty even though the row has a valid rate and
    // channel count, so the name is settled before anything is written.
    EXPECT_EQ(StyledText(ToJson(format)), StyledText(ToJson(Tree(named ? c.json : "{}"))));
  }
  EXPECT_EQ(log.Count("GetAudioFormatFromParameters: unknown codec name"), 2u);
}

// ---- Parameter objects ------------------------------------------------------------------------

std::string Json(const sio::message::ptr& message) {
  // Both overloads end in the same styled text, one from a message and one from a JSON literal.
  // Spacing and key order in the expected literals therefore do not matter.
  return StyledText(ToJson(message));
}
std::string Json(const std::string& text) {
  return StyledText(ToJson(Tree(text)));
}

// The two builders treat the bitrate differently: per ssrc it is a signed number with a maximum
// and a minimum, per stream it is unsigned and written as text.
TEST(OnePcParameters, SsrcAndStreamParameterObjects) {
  EXPECT_EQ(Json(BuildSsrcParameters(3000000000u, 640, 360, 15, 0, 0)),
            Json(R"({"resolution":{"width":640,"height":360},"framerate":15,"ssrc":3000000000})"));
  // The last two arguments are the maximum and then the minimum. "bitrate" repeats the maximum,
  // hence 800 twice.
  EXPECT_EQ(Json(BuildSsrcParameters(7, 640, 360, 15, 800, 400)),
            Json(R"({"resolution":{"width":640,"height":360},"framerate":15,"ssrc":7,)"
                 R"("maxBitrate":800,"minBitrate":400,"bitrate":800})"));
  // A bitrate of 2^31 or more is negative as 32 bits: no bitrate keys.
  EXPECT_EQ(Json(BuildSsrcParameters(7, 1, 1, 1, -2147483647 - 1, 0)),
            Json(R"({"resolution":{"width":1,"height":1},"framerate":1,"ssrc":7})"));
  // The bitrate is text.
  const auto stream = BuildStreamParameters(1280, 720, 30, 1500);
  EXPECT_EQ(Json(stream), Json(R"({"resolution":{"width":1280,"height":720},"framerate":30,"bitrate":"1500"})"));
  EXPECT_EQ(stream->get_map().at("bitrate")->get_flag(), sio::message::flag_string);
  EXPECT_EQ(Json(BuildStreamParameters(4, 3, 2, 0)), Json(R"({"resolution":{"width":4,"height":3},"framerate":2})"));
  // The largest unsigned 32-bit value must come out unchanged, so the text may not be made from a
  // signed number.
  EXPECT_EQ(BuildStreamParameters(4, 3, 2, 4294967295u)->get_map().at("bitrate")->get_string(), "4294967295");
}

sio::message::ptr Layers(const std::string& text) {
  return Tree(text);
}

// The source is always 1920x1080. With the fix on, "streamParameters" takes the size of the
// largest active layer, here 1280x720. It falls back to the source size when no layer has both
// "active" as a real boolean true and a complete resolution.
TEST(OnePcParameters, AppendStreamParametersReportsTheLargestActiveLayer) {
  const std::string three_layers =
      R"([{"ssrc":1,"resolution":{"width":320,"height":180},"active":true,"bitrate":150},)"
      R"({"ssrc":2,"resolution":{"width":640,"height":360},"active":true,"bitrate":500},)"
      R"({"ssrc":3,"resolution":{"width":1280,"height":720},"active":true,"bitrate":1500,"extra":9}])";
  struct Case {
    const char* name;
    bool fix_resolution;
    std::string layers;
    const char* stream_size;  // "W,H" reported in streamParameters
  };
  const Case cases[] = {
      {"fix on", true, three_layers, "1280,720"},
      {"fix off", false, three_layers, "1920,1080"},
      {"only active layer lacks resolution", true,
       R"([{"ssrc":1,"active":true},{"ssrc":2,"resolution":{"width":640,"height":360},"active":false}])", "1920,1080"},
      {"active as a number", true, R"([{"ssrc":1,"resolution":{"width":640,"height":360},"active":1}])", "1920,1080"},
      {"only a width", true, R"([{"ssrc":1,"resolution":{"width":640},"active":true}])", "1920,1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::media::MvxConfig config;
    config.WithLock([&](vela::media::MvxConfig& m) { m.publish_hot_fix_config_.fix_resolution = c.fix_resolution; });
    auto track = sio::object_message::create();
    std::ostringstream summary;
    const auto layers = Layers(c.layers);
    // The 99 is the ssrc for a default layer. Layers are given here, so the entries keep their own
    // ssrcs and it is not used.
    AppendStreamParameters(track, summary, *test::Customized(1920, 1080, 30, 2000), layers, 99, 2000, config, true);
    // The summary names the source size even where the stream parameters report the layer's
    // 1280x720.
    EXPECT_EQ(summary.str(), "resolution:1920*1080/");
    const std::string size = c.stream_size;
    const std::string w = size.substr(0, size.find(','));
    const std::string h = size.substr(size.find(',') + 1);
    EXPECT_EQ(Json(track->get_map().at("streamParameters")),
              Json(R"({"resolution":{"width":)" + w + R"(,"height":)" + h + R"(},"framerate":30,"bitrate":"2000"})"));
    // Layers are copied with their eight keys (shared values), nothing else.
    const auto& entries = track->get_map().at("ssrcParameters")->get_vector();
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(entries.size(), layers->get_vector().size());
    for (size_t i = 0; i < entries.size(); ++i) {
      for (const auto& [key, value] : entries[i]->get_map()) {
        // Compares pointers, not contents: an equal copy would fail. A key that the source layer
        // lacks makes at() throw.
        EXPECT_EQ(value, layers->get_vector()[i]->get_map().at(key)) << key;
      }
      EXPECT_EQ(entries[i]->get_map().count("extra"), 0u);
    }
  }
}

TEST(OnePcParameters, DefaultLayerOfAScreenWithoutLayers) {
  vela::media::MvxConfig config;
  config.WithLock([](vela::media::MvxConfig& m) { m.general_sim_config_.screenRatio = 0.33f; });
  auto track = sio::object_message::create();
  std::ostringstream summary;
  // Null layers make the function build one layer from the source's size and frame rate with the
  // ssrc passed in, 42. With a bitrate of 0 no bitrate keys appear in either object.
  AppendStreamParameters(track, summary, *test::Desktop(1920, 1080, 5), nullptr, 42, 0, config, false);
  EXPECT_EQ(Json(track),
            Json(R"({"ssrcParameters":[{"resolution":{"width":1920,"height":1080},"framerate":5,"ssrc":42}],)"
                 R"("streamParameters":{"resolution":{"width":1920,"height":1080},"framerate":5}})"));
  // With bitrates: min = bitrate x screenRatio, truncated.
  auto with_bitrates = sio::object_message::create();
  // 1000 x 0.33 gives the minimum of 330, while "maxBitrate" and "bitrate" take the full 1000.
  AppendStreamParameters(with_bitrates, summary, *test::Desktop(1920, 1080, 5), nullptr, 42, 1000, config, true);
  EXPECT_EQ(Json(with_bitrates->get_map().at("ssrcParameters")),
            Json(R"([{"resolution":{"width":1920,"height":1080},"framerate":5,"ssrc":42,)"
                 R"("maxBitrate":1000,"minBitrate":330,"bitrate":1000}])"));
  // Without use_bitrates the default layer has none, the stream parameters keep it.
  auto without = sio::object_message::create();
  AppendStreamParameters(without, summary, *test::Desktop(1920, 1080, 5), nullptr, 42, 1000, config, false);
  EXPECT_EQ(without->get_map().at("ssrcParameters")->get_vector()[0]->get_map().count("maxBitrate"), 0u);
  EXPECT_EQ(without->get_map().at("streamParameters")->get_map().at("bitrate")->get_string(), "1000");
  // All three calls wrote to the same stream, so the summary holds one part for each.
  EXPECT_EQ(summary.str(), "resolution:1920*1080/resolution:1920*1080/resolution:1920*1080/");
}

// Conversion goes by key, not by value: "mirror" and "annotation" become booleans while "label"
// stays text although it is also "1". Only "1" counts as true, so "true" turns into false.
TEST(OnePcParameters, AttributeObjects) {
  const zuv::base::StreamAttributes attributes = {
      {"mirror", "1"}, {"annotation", "true"}, {"label", "1"}, {"name", "cam"}};
  EXPECT_EQ(Json(BuildStreamAttributes(attributes, true)),
            Json(R"({"mirror":true,"annotation":false,"label":"1","name":"cam"})"));
  EXPECT_EQ(Json(BuildStreamAttributes(attributes, false)),
            Json(R"({"mirror":"1","annotation":"true","label":"1","name":"cam"})"));
  // No attributes give an empty object, not a null message.
  EXPECT_EQ(Json(BuildStreamAttributes({}, true)), Json("{}"));
}

// ---- Uplink ssrcs -----------------------------------------------------------------------------

TEST(OnePcSsrcs, DrawsAreNonZeroAndUniqueWithinTheChannel) {
  // The engine's generator, as the channel uses it: 20000 sets of 2 or 3.
  std::vector<uint32_t> used;
  PublishBuildContext context;
  context.used_uplink_ssrcs = &used;
  // Sets of 2 and 3 alternate, which adds up to 50000 ssrcs over all rounds.
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint32_t> drawn;
    GenerateUplinkSsrcs(context, 2 + i % 2, drawn);
    ASSERT_EQ(drawn.size(), 2u + i % 2);
    // GenerateUplinkSsrcs does not record what it draws, so the caller has to. Without this line
    // later rounds could repeat earlier values.
    used.insert(used.end(), drawn.begin(), drawn.end());
  }
  EXPECT_EQ(std::count(used.begin(), used.end(), 0u), 0);
  EXPECT_EQ(std::set<uint32_t>(used.begin(), used.end()).size(), used.size());
}

TEST(OnePcSsrcs, ZeroUsedAndRepeatedValuesAreDrawnAgain) {
  std::vector<uint32_t> used = {9};
  const std::vector<uint32_t> sequence = {0, 5, 5, 9, 7, 4, 8};
  size_t next = 0;
  PublishBuildContext context;
  context.used_uplink_ssrcs = &used;
  // Hands out the sequence in order and starts over at its end, so a run that draws more than
  // seven times repeats values and does not read past the vector.
  context.random = [&] { return sequence[next++ % sequence.size()]; };
  // A value already in the list counts as taken too.
  std::vector<uint32_t> out = {4};
  // Asks for three more, not for a total of three. The draws go: 0 refused, 5 taken, 5 refused as
  // a repeat, 9 refused as used, 7 taken, 4 refused because it is already in the list, 8 taken.
  GenerateUplinkSsrcs(context, 3, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{4, 5, 7, 8}));
  // Not recorded as used by the draw itself.
  EXPECT_EQ(used, (std::vector<uint32_t>{9}));
}

}  // namespace
}  // namespace zuv::conference
