// Built-in tables: statistics names, field trials and RTP header extensions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_constants.h"
#include "media_engine/api/mvx_config_rtp_extensions.h"
#include "media_engine/api/mvx_config_stats_names.h"

namespace vela::media {
namespace {

TEST(StatsNameTable, CountsAndGroups) {
  using namespace stats_names;
  ASSERT_EQ(StatsNameGroupCount(), 23u);
  const StatsNameGroup* groups = StatsNameGroups();
  EXPECT_STREQ(groups[0].name, "modules");
  EXPECT_EQ(groups[0].count, 24u);
  size_t total = 0;
  std::set<std::string> distinct;
  std::map<std::string, int> groups_with;
  std::set<const std::string*> objects;
  for (size_t g = 0; g < StatsNameGroupCount(); ++g) {
    std::set<std::string> in_group;
    for (size_t i = 0; i < groups[g].count; ++i) {
      const std::string& name = *groups[g].names[i];
      objects.insert(groups[g].names[i]);
      distinct.insert(name);
      if (in_group.insert(name).second) ++groups_with[name];
    }
    total += groups[g].count;
  }
  EXPECT_EQ(total, 443u);
  EXPECT_EQ(objects.size(), 443u);  // one object per constant
  EXPECT_EQ(distinct.size(), 385u);
  EXPECT_EQ(groups_with["stats"], 18);
  EXPECT_EQ(groups_with["duration_ms"], 11);
  for (const char* name : {"bytes", "nack_bytes", "fec_bytes", "packets", "bitrate", "first_packet"}) {
    EXPECT_EQ(groups_with[name], 4) << name;
  }
  // Every module group but the speaker-capture one is named after a module of the first group.
  std::set<std::string> modules;
  for (size_t i = 0; i < groups[0].count; ++i) modules.insert(*groups[0].names[i]);
  for (size_t g = 1; g < StatsNameGroupCount(); ++g) {
    if (std::string(groups[g].name) == "audio_speaker_capturer_module") continue;
    EXPECT_TRUE(modules.count(groups[g].name)) << groups[g].name;
  }
  EXPECT_EQ(modules::kConnection, connection::kConnection);
  EXPECT_NE(&modules::kConnection, &connection::kConnection);
  EXPECT_EQ(modules::kSystemInfo, system_info::kSystemInfo);
  EXPECT_EQ(video_send_stream::kSendDelayMs, "send_delay_ms");
  EXPECT_EQ(audio_neteq::kSeverAverageWaitingTime, "sever_average_waiting_time");
}

TEST(MediaFieldTrials, Lookup) {
  EXPECT_EQ(kBuiltInFieldTrials.size(), 274u);
  EXPECT_EQ(FindMediaFieldTrial("WebRTC-CwndExperiment"), "Enabled-250");
  EXPECT_EQ(FindMediaFieldTrial("WebRTC-Unknown"), "");
  const struct {
    const char* trials;
    const char* name;
    const char* value;
  } cases[] = {
      {"WebRTC-AEC3/Disabled/", "WebRTC-AEC3", "Disabled"},
      {"WebRTC-AEC3/Disabled/", "WebRTC-RsFlexFEC", "Enabled"},
      {"WebRTC-H264HighProfile/Enabled/", "WebRTC-H264HighProfile", "Enabled"},
      {"A//B/1/", "B", ""},          // an empty value ends the walk
      {"A/1/B/2/", "WebRTC-AEC3", "Enabled"},
  };
  for (const auto& c : cases) {
    InitMediaFieldTrials(c.trials);
    EXPECT_EQ(FindMediaFieldTrial(c.name), c.value) << c.trials << " " << c.name;
  }
  InitMediaFieldTrials(nullptr);
  EXPECT_EQ(FindMediaFieldTrial("WebRTC-AEC3"), "Enabled");
  EXPECT_EQ(FindMediaFieldTrial("WebRTC-FlexFEC-03"), "Enabled");
  EXPECT_EQ(FindFieldTrialIn("WebRTC-FlexFEC-03-Advertised/Yes/", "WebRTC-FlexFEC-03"), "");
  EXPECT_EQ(FindFieldTrialIn("/A/1/", "A"), "1");
  EXPECT_EQ(FindFieldTrialIn("A/1", "A"), "");
  EXPECT_EQ(FindFieldTrialIn("", "A"), "");
  EXPECT_EQ(kDplcLibraryFileName, "/libVelaPAR.so");
  EXPECT_EQ(kTurnSelectTimeoutErrorCode, "ICE_SELECT_REQUEST_TIMEOUT");
}

TEST(RtpHeaderExtensions, SupportTable) {
  const struct {
    std::string uri;
    bool audio, video, encrypt;
  } cases[] = {
      {"urn:ietf:params:rtp-hdrext:ntp-send-time", true, true, false},
      {"http://www.webrtc.org/experiments/rtp-hdrext/video-timing", false, true, false},
      {kRtpExtensionMediaExtensionDataUri, true, false, true},
      {kRtpExtensionSimulcastForwardUri, false, true, false},
      {kRtpExtensionFrameMarkingUri, false, true, false},
      {"urn:ietf:params:rtp-hdrext:ssrc-audio-level", true, false, true},
      {"urn:ietf:params:rtp-hdrext:sdes:mid", true, true, true},
      {"URN:ietf:params:rtp-hdrext:sdes:mid", false, false, false},
      {"urn:ietf:params:rtp-hdrext:toffset ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtpExtension::IsSupportedForAudio(c.uri), c.audio) << c.uri;
    EXPECT_EQ(RtpExtension::IsSupportedForVideo(c.uri), c.video) << c.uri;
    EXPECT_EQ(RtpExtension::IsEncryptionSupported(c.uri), c.encrypt) << c.uri;
  }
}

TEST(RtpHeaderExtensions, FindAndPrint) {
  EXPECT_EQ(RtpExtension::FindHeaderExtensionByUri({}, "x"), nullptr);
  const std::vector<RtpExtension> list = {{"a", 1, false}, {"b", 2, true}, {"b", 3, false}};
  const RtpExtension* found = RtpExtension::FindHeaderExtensionByUri(list, "b");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, 2);
  EXPECT_EQ(list[0].ToString(), "{uri: a, id: 1}");
  EXPECT_EQ(list[1].ToString(), "{uri: b, id: 2, encrypt}");
  const RtpExtension long_uri{std::string(400, 'u'), 1, false};
  EXPECT_EQ(long_uri.ToString().size(), 255u);
}

}  // namespace
}  // namespace vela::media
