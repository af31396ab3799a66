// Codec tables and statistics identifiers of real session descriptions of
// this engine: offers and answers of loopback-only peer connections, and
// edits of them for the cases the engine does not write.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/jsep.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/pc_observers.h"
#include "pc/session_description.h"
#include "rtc_base/event.h"
#include "sdk/base/sdp_utils/sdp_utils_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages.h"

namespace zuv::conference {
namespace {

// ---- Real offers and answers ----------------------------------------------------------------

// An offer of one audio and one video section and the answer of a second
// connection of the same engine to it.
class EngineDescriptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    offers_ = zuv::base::sdp_test::EngineOffers::Create().release();
    ASSERT_NE(offers_, nullptr);
    std::string error;
    const std::vector<zuv::base::sdp_test::OfferSection> sections = {{cricket::MEDIA_TYPE_AUDIO, ""},
                                                                      {cricket::MEDIA_TYPE_VIDEO, ""}};
    auto offerer = offers_->MakePeerConnection(sections, &error);
    ASSERT_TRUE(offerer) << error;
    offer_text_ = new std::string(offers_->CreateOffer(offerer.get(), &error));
    ASSERT_FALSE(offer_text_->empty()) << error;
    auto answerer = offers_->MakePeerConnection(sections, &error);
    ASSERT_TRUE(answerer) << error;
    ASSERT_TRUE(offers_->SetRemoteDescription(answerer.get(), webrtc::SdpType::kOffer, *offer_text_).ok());
    answer_text_ = new std::string(CreateAnswer(answerer.get()));
    ASSERT_FALSE(answer_text_->empty());
  }
  static void TearDownTestSuite() {
    delete offers_;
    delete offer_text_;
    delete answer_text_;
  }

  static std::string CreateAnswer(webrtc::PeerConnectionInterface* pc) {
    rtc::Event done;
    std::string sdp;
    auto observer = rtc::make_ref_counted<vela::media::SdpCreated>(
        [&](std::unique_ptr<webrtc::SessionDescriptionInterface> answer) {
          answer->ToString(&sdp);
          done.Set();
        },
        [&](const webrtc::RTCError&) { done.Set(); });
    pc->CreateAnswer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    done.Wait(webrtc::TimeDelta::Seconds(10));
    return sdp;
  }

  static std::unique_ptr<webrtc::SessionDescriptionInterface> Parse(webrtc::SdpType type, const std::string& text) {
    webrtc::SdpParseError error;
    auto description = webrtc::CreateSessionDescription(type, text, &error);
    EXPECT_TRUE(description) << error.line << ": " << error.description;
    return description;
  }

  // Each line of `text` that starts with `prefix` becomes rewrite(line); an
  // empty result drops the line. Fails the test when no line matches.
  static std::string RewriteLines(const std::string& text, const std::string& prefix,
                                  const std::function<std::string(const std::string&)>& rewrite) {
    std::string out;
    bool matched = false;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find("\r\n", at);
      end = end == std::string::npos ? text.size() : end + 2;
      const std::string line = text.substr(at, end - at);
      at = end;
      if (line.compare(0, prefix.size(), prefix) != 0) {
        out += line;
        continue;
      }
      matched = true;
      const std::string body = rewrite(line.substr(0, line.size() - 2));
      if (!body.empty()) out += body + "\r\n";
    }
    EXPECT_TRUE(matched) << "no line starts with " << prefix;
    return out;
  }
  static std::string Replace(std::string line, const std::string& from, const std::string& to) {
    const size_t at = line.find(from);
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  }
  // The "profile-level-id" parameter of an fmtp line set to `value`, or
  // removed when `value` is empty.
  static std::string SetProfileLevelId(const std::string& line, const std::string& value) {
    static const std::string kKey = "profile-level-id=";
    std::string out = line;
    const size_t at = out.find(kKey);
    if (at == std::string::npos) return out;
    size_t end = out.find(';', at);
    if (value.empty()) return out.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    return out.replace(at + kKey.size(), (end == std::string::npos ? out.size() : end) - at - kKey.size(), value);
  }

  static zuv::base::sdp_test::EngineOffers* offers_;
  static std::string* offer_text_;
  static std::string* answer_text_;
};
zuv::base::sdp_test::EngineOffers* EngineDescriptions::offers_ = nullptr;
std::string* EngineDescriptions::offer_text_ = nullptr;
std::string* EngineDescriptions::answer_text_ = nullptr;

bool HasAudioCode(const std::vector<AudioCodecEntry>& list, int32_t code) {
  return std::any_of(list.begin(), list.end(), [&](const AudioCodecEntry& e) { return e.codec == code; });
}

TEST_F(EngineDescriptions, CodecListsOfTheOfferAndTheAnswerKeepOnlyTheSignallingsCodecs) {
  for (auto [name, type, text] : {std::tuple{"offer", webrtc::SdpType::kOffer, offer_text_},
                                  std::tuple{"answer", webrtc::SdpType::kAnswer, answer_text_}}) {
    SCOPED_TRACE(name);
    ASSERT_NE(text->find("telephone-event"), std::string::npos) << "the engine no longer offers telephone-event";
    ASSERT_NE(text->find(" rtx/90000"), std::string::npos);
    auto description = Parse(type, *text);
    ASSERT_TRUE(description);
    std::vector<AudioCodecEntry> audio;
    std::vector<VideoCodecEntry> video;
    UpdateCodecLists(description.get(), audio, video);

    ASSERT_FALSE(audio.empty());
    // Opus first, as the engine orders it; telephone-event, CN and RED are
    // not codecs of the signalling, so every entry has a known code.
    EXPECT_EQ(audio.front(), (AudioCodecEntry{kAudioCodeOpus, 2, 48000}));
    for (const auto& entry : audio) {
      EXPECT_GE(entry.codec, 1);
      EXPECT_LE(entry.codec, 9);
    }
    EXPECT_EQ(std::count_if(audio.begin(), audio.end(), [](const auto& e) { return e.codec == kAudioCodeOpus; }), 1);

    // No rtx, red or FEC entry: every entry is one of the four codecs, and
    // VP8 / VP9 carry "0".
    ASSERT_FALSE(video.empty());
    std::set<std::string> h264_profiles;
    for (const auto& entry : video) {
      ASSERT_GE(entry.codec, 1);
      ASSERT_LE(entry.codec, 4);
      if (entry.codec == kVideoCodeH264) {
        h264_profiles.insert(entry.profile);
      } else {
        EXPECT_EQ(entry.profile, "0");
      }
    }
    EXPECT_NE(std::find(video.begin(), video.end(), VideoCodecEntry{kVideoCodeVp8, "0"}), video.end());
    // Each H.264 entry of this engine has a profile-level-id of a known profile.
    ASSERT_FALSE(h264_profiles.empty());
    for (const auto& profile : h264_profiles) {
      EXPECT_TRUE(profile == "CB" || profile == "B" || profile == "M" || profile == "H") << profile;
    }
    EXPECT_TRUE(h264_profiles.count("CB"));
    // As many video entries as the section has codecs of those names.
    size_t named = 0;
    for (const auto& codec : zuv::base::sdp_test::SectionCodecNames(*text, 1)) {
      named += codec == "VP8" || codec == "VP9" || codec == "H264" || codec == "H265";
    }
    EXPECT_EQ(video.size(), named);
  }
}

TEST_F(EngineDescriptions, CodecNamesMatchExactlyAndH264WithoutProfileHasAnEmptyProfile) {
  // "Opus" is not "opus"; H.264 without its profile-level-id.
  std::string text = RewriteLines(*offer_text_, "a=rtpmap:", [](const std::string& l) {
    return Replace(l, " opus/48000", " Opus/48000");
  });
  text = RewriteLines(text, "a=fmtp:", [](const std::string& l) { return SetProfileLevelId(l, ""); });
  ASSERT_EQ(text.find("profile-level-id"), std::string::npos);
  auto description = Parse(webrtc::SdpType::kOffer, text);
  ASSERT_TRUE(description);
  std::vector<AudioCodecEntry> audio;
  std::vector<VideoCodecEntry> video;
  UpdateCodecLists(description.get(), audio, video);
  EXPECT_FALSE(HasAudioCode(audio, kAudioCodeOpus));
  size_t h264 = 0;
  for (const auto& entry : video) {
    if (entry.codec != kVideoCodeH264) continue;
    ++h264;
    EXPECT_EQ(entry.profile, "");
  }
  EXPECT_GT(h264, 0u);

  // An unparsable profile-level-id gives "" too.
  auto garbled = Parse(webrtc::SdpType::kOffer, RewriteLines(*offer_text_, "a=fmtp:", [](const std::string& l) {
                         return SetProfileLevelId(l, "zz");
                       }));
  UpdateCodecLists(garbled.get(), audio, video);
  for (const auto& entry : video) {
    if (entry.codec == kVideoCodeH264) {
      EXPECT_EQ(entry.profile, "");
    }
  }
}

TEST_F(EngineDescriptions, ASectionWithoutCodecsLeavesItsListAndTheLastSectionWins) {
  // Audio only: the video list stays.
  const std::string audio_only = offer_text_->substr(0, offer_text_->find("m=video"));
  auto description = Parse(webrtc::SdpType::kOffer, RewriteLines(audio_only, "a=group:BUNDLE", [](const std::string&) {
                             return std::string("a=group:BUNDLE 0");
                           }));
  ASSERT_TRUE(description);
  std::vector<AudioCodecEntry> audio = {{9, 1, 8000}};
  std::vector<VideoCodecEntry> video = {{kVideoCodeH265, "kept"}};
  UpdateCodecLists(description.get(), audio, video);
  EXPECT_EQ(video, (std::vector<VideoCodecEntry>{{kVideoCodeH265, "kept"}}));
  EXPECT_EQ(audio.front().codec, kAudioCodeOpus);

  // No description: nothing changes.
  UpdateCodecLists(nullptr, audio, video);
  EXPECT_EQ(video.size(), 1u);
}

TEST_F(EngineDescriptions, OfferStatisticsNeedSessionIdAndUfrag) {
  auto offer = Parse(webrtc::SdpType::kOffer, *offer_text_);
  ASSERT_TRUE(offer);
  const std::string ufrag = offer->description()->transport_infos().front().description.ice_ufrag;
  ASSERT_FALSE(ufrag.empty());

  const DescriptionStatistics uplink = ReadDescriptionStatistics("offer", offer.get(), "conn", false);
  EXPECT_TRUE(uplink.error.empty()) << uplink.error;
  EXPECT_TRUE(uplink.open_channel);
  EXPECT_EQ(uplink.session_id, offer->session_id());
  EXPECT_EQ(uplink.modules, (std::vector<StatsModuleRegistration>{{"conn", "peerconnection", offer->session_id(), ""},
                                                                   {"conn", "connection", ufrag, ""}}));
  // Before gathering the engine writes 0.0.0.0.
  EXPECT_EQ(uplink.media_host, "0.0.0.0");

  const DescriptionStatistics downlink = ReadDescriptionStatistics("offer", offer.get(), "conn", true);
  ASSERT_EQ(downlink.modules.size(), 3u);
  EXPECT_EQ(downlink.modules[2], (StatsModuleRegistration{"conn", "recv_transport_seq", offer->session_id(), ""}));

  // The answer only gives the host, the last section's: an IPv6 one in brackets.
  const size_t video_at = answer_text_->find("m=video");
  const auto host = [](const char* line) { return [line](const std::string&) { return std::string(line); }; };
  const std::string answer_text =
      RewriteLines(answer_text_->substr(0, video_at), "c=IN IP4 ", host("c=IN IP4 127.0.0.1")) +
      RewriteLines(answer_text_->substr(video_at), "c=IN IP4 ", host("c=IN IP6 ::1"));
  auto answer = Parse(webrtc::SdpType::kAnswer, answer_text);
  const DescriptionStatistics answered = ReadDescriptionStatistics("answer", answer.get(), "conn", true);
  EXPECT_FALSE(answered.open_channel);
  EXPECT_TRUE(answered.modules.empty());
  EXPECT_EQ(answered.media_host, "[::1]");
}

TEST_F(EngineDescriptions, AnOfferWithoutUfragRegistersNothingAndTakesNoHost) {
  auto offer = Parse(webrtc::SdpType::kOffer,
                     RewriteLines(*offer_text_, "a=ice-ufrag:", [](const std::string&) { return std::string(); }));
  ASSERT_TRUE(offer);
  const DescriptionStatistics result = ReadDescriptionStatistics("offer", offer.get(), "conn", true);
  EXPECT_EQ(result.error, "ConferenceStatistics offer get session id or ice ufrag error.");
  EXPECT_FALSE(result.open_channel);
  EXPECT_TRUE(result.modules.empty());
  EXPECT_TRUE(result.session_id.empty());
  EXPECT_FALSE(result.media_host.has_value());

  // The answer still gives the host.
  auto answer = Parse(webrtc::SdpType::kAnswer, *answer_text_);
  EXPECT_TRUE(ReadDescriptionStatistics("answer", answer.get(), "conn", false).media_host.has_value());

  EXPECT_EQ(ReadDescriptionStatistics("offer", nullptr, "conn", false).error, "ConferenceStatistics desc error.");
}

TEST(OnePcStatisticsSwitches, RecvTransportModuleOnlyOnTheDownlinkWithBothSwitches) {
  vela::media::MvxConfig config;
  auto set = [&](bool bwe, bool lr) {
    config.WithLock([&](vela::media::MvxConfig& c) {
      c.audio_transport_config_.send_side_bwe = bwe;
      c.stats_trial_config_.enable_recv_transport_lossrate_stats = lr;
    });
  };
  set(true, true);
  EXPECT_TRUE(ReceiveTransportStatsEnabled(config, false));
  EXPECT_FALSE(ReceiveTransportStatsEnabled(config, true));
  set(false, true);
  EXPECT_FALSE(ReceiveTransportStatsEnabled(config, false));
  set(true, false);
  EXPECT_FALSE(ReceiveTransportStatsEnabled(config, false));
}

}  // namespace
}  // namespace zuv::conference
