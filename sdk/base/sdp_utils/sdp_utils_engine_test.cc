// The SDP edits over offers of this engine: every rewritten offer is taken by
// the engine's own SetLocalDescription, which keeps the preferred codec first.
#include <algorithm>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"
#include "sdk/base/sdp_utils/sdp_utils.h"
#include "sdk/base/sdp_utils/sdp_utils_test_util.h"
#include "testing/common/quiet_console.h"

namespace zuv::base {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The engine's own lines stay off the console; sinks of the tests still see them.
const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new vela::testing::QuietConsole(vela::base::LogSeverity::kWarning));

// Holds one engine for a whole suite instead of one per test. The pointer is static because the
// suite hooks are static, and the fixture owns it from release() until TearDownTestSuite deletes
// it. Creation may fail and leave it null, so the tests check it first.
class EngineOfferTest : public ::testing::TestWithParam<sdp_test::EngineOfferCase> {
 protected:
  static void SetUpTestSuite() { offers_ = sdp_test::EngineOffers::Create().release(); }
  static void TearDownTestSuite() {
    delete offers_;
    offers_ = nullptr;
  }
  static sdp_test::EngineOffers* offers_;
};

sdp_test::EngineOffers* EngineOfferTest::offers_ = nullptr;

// Follows one case from the prepared offer through the engine and back: the rewritten text is set
// as the local description, read back, and compared section by section with first_codecs. Checking
// both texts tells a wrong rewrite from an order the engine changed on applying it.
TEST_P(EngineOfferTest, RewrittenOfferIsAppliedWithThePreferredCodecFirst) {
  ASSERT_NE(offers_, nullptr);
  const sdp_test::EngineOfferCase& c = GetParam();
  std::string error;
  sdp_test::PreparedOffer prepared = sdp_test::PrepareOffer(*offers_, c, &error);
  ASSERT_TRUE(prepared.pc) << error;
  const size_t sections = sdp_test::MediaLines(prepared.offer).size();
  // first_codecs and the section helpers are indexed by section below, so a differing count must
  // stop the test here.
  ASSERT_EQ(sections, c.sections.size());

  webrtc::RTCError result = offers_->SetLocalDescription(prepared.pc.get(), webrtc::SdpType::kOffer, prepared.rewritten);
  ASSERT_TRUE(result.ok()) << result.message() << "\n" << prepared.rewritten;
  const std::string applied = offers_->LocalDescription(prepared.pc.get());
  ASSERT_EQ(sdp_test::MediaLines(applied).size(), sections);
  for (size_t i = 0; i < sections; ++i) {
    EXPECT_EQ(sdp_test::FirstCodecOfSection(prepared.rewritten, i), prepared.first_codecs[i]) << "section " << i;
    // The engine took the order as written.
    EXPECT_EQ(sdp_test::FirstCodecOfSection(applied, i), prepared.first_codecs[i]) << "section " << i;
    const std::vector<std::string> names = sdp_test::SectionCodecNames(prepared.rewritten, i);
    EXPECT_THAT(names, Not(Contains("?"))) << sdp_test::MediaLines(prepared.rewritten)[i];
  }
  // RED is looked for in section 0, so a case that sets audio_red has to list its audio section
  // first.
  if (c.audio_red) {
    EXPECT_EQ(sdp_test::SectionCodecNames(prepared.rewritten, 0).front(), "red");
  }
}

// The case name becomes part of the test name, so it has to be unique and made of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Offers, EngineOfferTest, ::testing::ValuesIn(sdp_test::EngineOfferCases()),
                         [](const auto& info) { return info.param.name; });

// A suite name of its own lets plain TEST_F tests reuse the engine setup, as one suite cannot mix
// TEST_F and TEST_P. No parameter is set in these tests, so they must not call GetParam(). The
// inherited hooks run again for this suite and create a new engine.
class EngineOfferDetailsTest : public EngineOfferTest {};

TEST_F(EngineOfferDetailsTest, AudioRedOfThisReleaseIsRecognised) {
  ASSERT_NE(offers_, nullptr);
  std::string error;
  auto pc = offers_->MakePeerConnection({{cricket::MEDIA_TYPE_AUDIO, ""}, {cricket::MEDIA_TYPE_VIDEO, ""}}, &error);
  ASSERT_TRUE(pc) << error;
  const std::string offer = offers_->CreateOffer(pc.get(), &error);
  ASSERT_FALSE(offer.empty()) << error;
  const std::vector<std::string> audio_red = SdpUtils::GetPayloadTypes(offer, "red");
  ASSERT_FALSE(audio_red.empty()) << "this release offers audio RED";
  auto red_on = vela::media::CreateNewMvxConfig();
  red_on->WithLock([](vela::media::MvxConfig& c) { c.audio_transport_config_.red = true; });
  // Two edits of the same offer differ only in the configuration. The second passes a newly
  // created one and so relies on the red flag being off by default.
  const std::string with_red = SdpUtils::SetPreferredAudioCodecs(offer, {AudioCodecType::OPUS}, red_on);
  const std::string without_red =
      SdpUtils::SetPreferredAudioCodecs(offer, {AudioCodecType::OPUS}, vela::media::CreateNewMvxConfig());
  EXPECT_EQ(sdp_test::SectionCodecNames(with_red, 0).front(), "red");
  EXPECT_THAT(sdp_test::SectionCodecNames(without_red, 0), Not(Contains("red")));
  // Video keeps its own RED and ULPFEC after a video edit.
  const std::string video = SdpUtils::SetPreferredVideoCodecs(with_red, {VideoCodecType::VP8}, red_on);
  // The video edit works on the text the audio edit returned, as a caller chaining both would do.
  // Section 0 must therefore come out with the same codec list it had before the second edit.
  EXPECT_THAT(sdp_test::SectionCodecNames(video, 1), Contains("red"));
  EXPECT_THAT(sdp_test::SectionCodecNames(video, 1), Contains("ulpfec"));
  EXPECT_EQ(sdp_test::SectionCodecNames(video, 0), sdp_test::SectionCodecNames(with_red, 0));
}

TEST_F(EngineOfferDetailsTest, H264OfThisReleaseComesMainModeOneFirst) {
  ASSERT_NE(offers_, nullptr);
  std::string error;
  auto pc = offers_->MakePeerConnection({{cricket::MEDIA_TYPE_VIDEO, "H264"}}, &error);
  ASSERT_TRUE(pc) << error;
  const std::string offer = offers_->CreateOffer(pc.get(), &error);
  ASSERT_FALSE(offer.empty()) << error;
  const std::vector<std::string> h264 = SdpUtils::GetPayloadTypes(offer, "H264");
  // With a single H264 payload type the order would prove nothing, so at least two are required.
  ASSERT_GE(h264.size(), 2u);
  // The blank after the number ends it, so that payload type 10, for example, would not match the
  // line of 102.
  const std::string fmtp_line = "a=fmtp:" + h264.front() + " ";
  const size_t at = offer.find(fmtp_line);
  ASSERT_NE(at, std::string::npos);
  const std::string fmtp = offer.substr(at, offer.find("\r\n", at) - at);
  // This release offers no High profile: Main with mode 1 leads.
  EXPECT_NE(fmtp.find("profile-level-id=4d0"), std::string::npos) << fmtp;
  // Profile and mode are searched for separately because the order of parameters within the line
  // is not fixed.
  EXPECT_NE(fmtp.find("packetization-mode=1"), std::string::npos) << fmtp;
}

}  // namespace
}  // namespace zuv::base
