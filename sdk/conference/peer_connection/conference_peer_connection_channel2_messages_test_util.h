// Test support of the one-connection channel's builders and decoders: a local
// stream stand-in with the source records the builders read, deterministic
// ssrcs, message trees as JSON and golden files (trees from JSON text:
// Tree of conference_client_test_util.h). Test-only.
#pragma once

#include <stdint.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "api/make_ref_counted.h"
#include "gtest/gtest.h"
#include "pc/media_stream.h"
#include "sdk/base/pc_channel/track_info.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/client/conference_pc_channel2_fake.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference::test {

// A local stream with exactly the records the builders read.
struct TestStreamSpec {
  std::string id = "stream";
  int32_t audio_kind = 1;  // 2: screen-cast
  int32_t video_kind = 1;  // 2: screen-cast
  std::vector<std::string> audio_tracks;
  std::vector<std::string> video_tracks;
  zuv::base::StreamAttributes attributes;
  // Either pointer may stay null. The stream then reports no such parameters, and with both null
  // the video builder counts the source as 0 x 0.
  std::shared_ptr<zuv::base::CustomizedStreamParameters> customized;
  std::shared_ptr<zuv::base::DesktopStreamParameters> desktop;
  bool auto_mix = false;
};

// Answers each getter straight from the spec it was built with, so a test decides every record by
// filling the spec first. Nothing changes after construction.
class TestLocalStream : public zuv::base::LocalStream {
 public:
  // spec_ is declared before media_, so it has already taken the moved spec when media_ is created
  // from spec_.id. Swapping the two members would read the id too early.
  explicit TestLocalStream(TestStreamSpec spec)
      : spec_(std::move(spec)), media_(webrtc::MediaStream::Create(spec_.id)) {
    // Tracks are added in the order the spec lists them. The builders walk the tracks in turn and
    // draw ssrcs as they go, so this order decides which ssrc a track gets.
    for (const auto& id : spec_.audio_tracks) {
      // The explicit interface pointer picks the audio overload of AddTrack; the video loop below
      // does the same for video.
      media_->AddTrack(rtc::scoped_refptr<webrtc::AudioTrackInterface>(rtc::make_ref_counted<FakeAudioTrack>(id)));
    }
    for (const auto& id : spec_.video_tracks) {
      media_->AddTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface>(rtc::make_ref_counted<FakeVideoTrack>(id)));
    }
  }
  std::string Id() const override { return spec_.id; }
  zuv::base::StreamSourceInfo Source() const override { return {spec_.audio_kind, spec_.video_kind}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  zuv::base::StreamAttributes Attributes() const override { return spec_.attributes; }
  std::shared_ptr<zuv::base::CustomizedStreamParameters> LocalCustomizedParameters() const override {
    return spec_.customized;
  }
  std::shared_ptr<zuv::base::DesktopStreamParameters> LocalDesktopParameters() const override { return spec_.desktop; }
  bool IsAudioAutoMix() const override { return spec_.auto_mix; }
  // The preference is a fixed -1 and the setter drops its value, so a test can't read back what it
  // set.
  int32_t DegradationPreference() const override { return -1; }
  void SetDegradationPreference(int32_t) override {}

 private:
  const TestStreamSpec spec_;
  const rtc::scoped_refptr<webrtc::MediaStream> media_;
};

inline std::shared_ptr<zuv::base::CustomizedStreamParameters> Customized(int32_t width, int32_t height, int32_t fps,
                                                                         uint32_t bitrate_kbps) {
  auto p = std::make_shared<zuv::base::CustomizedStreamParameters>();
  p->video_enabled = true;
  p->width = width;
  p->height = height;
  p->fps = fps;
  p->bitrate_kbps = bitrate_kbps;
  return p;
}

// No bitrate is set here: for a desktop source the video builder takes it from the publish or
// encoder parameters instead.
inline std::shared_ptr<zuv::base::DesktopStreamParameters> Desktop(int32_t width, int32_t height, int32_t fps) {
  auto p = std::make_shared<zuv::base::DesktopStreamParameters>();
  p->video_enabled = true;
  p->width = width;
  p->height = height;
  p->fps = fps;
  return p;
}

// Consecutive values from `first` (0 included when the counter passes it),
// so that request trees are the same on every run. Above 2^31 by default:
// ssrcs must stay non-negative integers on the wire.
inline SsrcRandom SequenceSsrcs(uint32_t first = 3000000000u) {
  // The counter is held by shared pointer, so copies of the returned function continue one
  // sequence instead of each starting again. With the default, the first two draws give 3000000000
  // and 3000000001.
  auto next = std::make_shared<uint32_t>(first);
  return [next] { return (*next)++; };
}

// Json::Value keeps object members sorted by key, so equal trees print as equal text however they
// were filled. The added newline ends the golden file cleanly.
inline std::string StyledText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

inline Json::Value ToJson(const sio::message::ptr& message) {
  Json::Value root;
  SioMessageToJson(root, "", false, message, false);
  return root;
}

// The readable form of TrackInfo entries.
inline Json::Value TrackInfosJson(const std::vector<zuv::base::TrackInfo>& infos) {
  Json::Value list(Json::arrayValue);
  for (const auto& info : infos) {
    Json::Value entry;
    entry["direction"] = static_cast<int>(info.direction);
    entry["mediaType"] = info.media_type;
    entry["streamId"] = info.stream_id;
    entry["id"] = info.stream_params.id;
    // The empty array is assigned first so that an entry without stream ids prints as [] and not
    // as a missing member. The ssrcs and groups below follow the same pattern.
    entry["streamIds"] = Json::Value(Json::arrayValue);
    for (const auto& id : info.stream_params.stream_ids()) entry["streamIds"].append(id);
    entry["ssrcs"] = Json::Value(Json::arrayValue);
    for (uint32_t ssrc : info.stream_params.ssrcs) entry["ssrcs"].append(Json::UInt64(ssrc));
    entry["groups"] = Json::Value(Json::arrayValue);
    for (const auto& group : info.stream_params.ssrc_groups) {
      Json::Value g;
      g["semantics"] = group.semantics;
      for (uint32_t ssrc : group.ssrcs) g["ssrcs"].append(Json::UInt64(ssrc));
      entry["groups"].append(g);
    }
    // A missing track is written as an empty string, which keeps the member present in each entry.
    entry["track"] = info.track ? info.track->id() : std::string();
    entry["selectiveAudio"] = info.selective_audio;
    list.append(entry);
  }
  return list;
}

// The lines of `actual` and `expected` around their first difference.
inline std::string LineDiff(const std::string& expected, const std::string& actual) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto e = lines(expected);
  const auto a = lines(actual);
  // Counts the leading lines that agree. It stops at the end of the shorter text, so a text that
  // merely continues the other differs at its first extra line.
  size_t first = 0;
  while (first < e.size() && first < a.size() && e[first] == a[first]) ++first;
  std::ostringstream out;
  out << "first difference at line " << first + 1 << "\n";
  const size_t from = first >= 3 ? first - 3 : 0;
  for (size_t i = from; i < first + 6; ++i) {
    // The texts may differ in length, so each side is checked on its own and a line past the end
    // is left out.
    if (i < e.size()) out << "  expected " << i + 1 << ": " << e[i] << "\n";
    if (i < a.size()) out << "  actual   " << i + 1 << ": " << a[i] << "\n";
  }
  return out.str();
}

// Compares `actual` with the golden file `name` of the test data folder as
// JSON (member order and number spelling aside). VELA_UPDATE_GOLDENS=1
// writes the file instead.
inline void ExpectMatchesGolden(const std::string& name, const Json::Value& actual) {
  const std::string path = std::string(VELA_PC2_TESTDATA_DIR) + "/" + name;
  const std::string actual_text = StyledText(actual);
  if (const char* update = std::getenv("VELA_UPDATE_GOLDENS"); update && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    // No comparison is made in this mode.
    std::ofstream(path) << actual_text;
    return;
  }
  std::ifstream in(path);
  // A failed ASSERT returns from this helper alone; the calling test runs on unless it checks for
  // the failure itself.
  ASSERT_TRUE(in) << "missing golden file " << path << " (VELA_UPDATE_GOLDENS=1 writes it)";
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json::Value expected;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream golden(buffer.str());
  ASSERT_TRUE(Json::parseFromStream(builder, golden, &expected, &errors)) << path << ": " << errors;
  // The golden is printed again with the same writer as the actual tree, so its own spacing and
  // member order don't count.
  const std::string expected_text = StyledText(expected);
  // Compares with == inside EXPECT_TRUE so that a failure prints the short excerpt of LineDiff and
  // not both whole texts.
  EXPECT_TRUE(expected_text == actual_text) << path << "\n" << LineDiff(expected_text, actual_text);
}

}  // namespace zuv::conference::test
