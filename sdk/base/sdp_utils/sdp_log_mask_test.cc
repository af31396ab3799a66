// The one mask of SDP secrets in log lines, and the engine's tap that applies
// it to every line the release logs (its own "Set ICE ufrag: ... pwd: ...").
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/async_logger.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "sdk/base/sdp_utils/sdp_utils_test_util.h"

namespace zuv::base {
namespace {

// One row: the input and the exact text expected after masking. The name becomes the test's
// suffix, so it must be unique and made of characters that gtest accepts.
struct MaskCase {
  const char* name;
  std::string text;
  std::string masked;
};

class SdpMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SdpMaskTest, Table) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(vela::base::MaskSdpSecrets(c.text), c.masked);
  std::string in_place = c.text;
  // The in-place form reports whether it changed the text. The expected value follows from the row
  // itself: false for rows whose two texts are equal.
  EXPECT_EQ(vela::base::MaskSdpSecretsInPlace(&in_place), c.masked != c.text);
  EXPECT_EQ(in_place, c.masked);
  // Masking twice changes nothing more.
  EXPECT_EQ(vela::base::MaskSdpSecrets(c.masked), c.masked);
}

// The replacement is six asterisks whatever the secret's length. In the JSON row the raw string
// holds a literal backslash, r, backslash, n, so a value has to end at the backslash too. In the
// Cand rows the password is the fourth field from the end, which holds even when bracketed IPv6
// addresses add colons of their own. "Expected ... got ..." is masked in the digest message but
// kept in "Expected 3 got 4", and the bare word "password" is no trigger.
INSTANTIATE_TEST_SUITE_P(
    Table, SdpMaskTest,
    ::testing::Values(
        MaskCase{"SdpLines", "a=ice-ufrag:u1\r\na=ice-pwd:Pw0+/xyz\r\na=fingerprint:sha-256 AB:CD:EF\r\na=setup:actpass\r\n",
                 "a=ice-ufrag:u1\r\na=ice-pwd:******\r\na=fingerprint:******\r\na=setup:actpass\r\n"},
        MaskCase{"BareLfAndEndOfText", "a=ice-pwd:abc\na=fingerprint:sha-1 00:11", "a=ice-pwd:******\na=fingerprint:******"},
        MaskCase{"JsonEscapedSdp", R"({"sdp":"v=0\r\na=ice-pwd:abc\r\na=fingerprint:sha-256 AA:BB\r\n","type":"offer"})",
                 R"({"sdp":"v=0\r\na=ice-pwd:******\r\na=fingerprint:******\r\n","type":"offer"})"},
        MaskCase{"EngineIceLine", "Set ICE ufrag: uF3k pwd: s3cr3tPwd on transport 0",
                 "Set ICE ufrag: uF3k pwd: ****** on transport 0"},
        MaskCase{"EngineCandidate",
                 "Gathered candidate: Cand[:1828063907:1:udp:2122260223:127.0.0.x:57815:local::0:xpEa:+5ODH/MJ98UOF7:1:0:0]",
                 "Gathered candidate: Cand[:1828063907:1:udp:2122260223:127.0.0.x:57815:local::0:xpEa:******:1:0:0]"},
        MaskCase{"Ipv6CandidatesInOneLine",
                 "Cand[0:1:1:udp:9:[2001:db8::1]:5000:host:[::]:0:uf:pw/+1:3:10:0] -> Cand[1:2:1:udp:9:[::1]:9:prflx:[::]:0:u2:Q9:2:0:1]",
                 "Cand[0:1:1:udp:9:[2001:db8::1]:5000:host:[::]:0:uf:******:3:10:0] -> Cand[1:2:1:udp:9:[::1]:9:prflx:[::]:0:u2:******:2:0:1]"},
        MaskCase{"EngineDigestMismatch",
                 "Rejected peer certificate due to mismatched digest using sha-256. Expected "
                 "AB:CD:EF:01 got 12:34:56:78",
                 "Rejected peer certificate due to mismatched digest using sha-256. Expected ****** got ******"},
        MaskCase{"ExpectedElsewhereStays", "Expected 3 got 4", "Expected 3 got 4"},
        MaskCase{"CandidateWithoutPasswordStays", "Cand[a:1:udp:uf::1:0:0]", "Cand[a:1:udp:uf::1:0:0]"},
        MaskCase{"TwoSections", "a=ice-pwd:one\r\nm=video\r\na=ice-pwd:two\r\n",
                 "a=ice-pwd:******\r\nm=video\r\na=ice-pwd:******\r\n"},
        MaskCase{"EmptyValueStays", "a=ice-pwd:\r\npwd: ", "a=ice-pwd:\r\npwd: "},
        MaskCase{"NothingToMask", "a=ice-ufrag:abc a=rtpmap:96 VP8/90000 password", "a=ice-ufrag:abc a=rtpmap:96 VP8/90000 password"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps what the tap hands over, unmasked by any sink of ours.
class RawLineSink : public rtc::LogSink {
 public:
  // The line is stored before the event is set, so a test that returns from waiting on ice_line()
  // finds that line in lines(). The mutex is needed because the engine logs from its own threads
  // as well as the test's.
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
    if (message.find("Set ICE ufrag: ") != std::string::npos) ice_line_.Set();
  }
  // Returns a copy, so the caller can walk the lines without the lock while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  rtc::Event& ice_line() { return ice_line_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  rtc::Event ice_line_;
};

TEST(EngineLogTapTest, MasksSdpSecretsAndTheReleasesIcePasswordLine) {
  RawLineSink sink;
  vela::base::EngineLog::AddLogToStream(&sink, vela::base::LogSeverity::kInfo);
  // A made-up offer with known secrets, logged as one message with line breaks inside, tests the
  // SDP patterns apart from anything the peer connection logs.
  RTC_LOG(LS_INFO) << "offer: v=0\r\na=ice-pwd:TapSecretPwd\r\na=fingerprint:sha-256 AB:CD:EF:01\r\n";

  auto offers = sdp_test::EngineOffers::Create();
  ASSERT_TRUE(offers);
  std::string error;
  auto pc = offers->MakePeerConnection({{cricket::MEDIA_TYPE_AUDIO, ""}}, &error);
  ASSERT_TRUE(pc) << error;
  const std::string offer = offers->CreateOffer(pc.get(), &error);
  ASSERT_FALSE(offer.empty()) << error;
  const size_t at = offer.find("a=ice-pwd:");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of "a=ice-pwd:". With the attribute at 100 and its line end at 134, the value
  // starts at 110 and is 134 - 100 - 10 = 24 characters long.
  const std::string pwd = offer.substr(at + 10, offer.find("\r\n", at) - at - 10);
  // ICE requires passwords of at least 22 characters. The check also ensures that the search below
  // looks for a whole password, not a fragment that could turn up in a line by chance.
  ASSERT_GE(pwd.size(), 22u);
  // Creating the offer only produces text; applying it as the local description hands the ICE
  // parameters to the transport, which then logs them.
  ASSERT_TRUE(offers->SetLocalDescription(pc.get(), webrtc::SdpType::kOffer, offer).ok());
  // The transport logs its parameters on the network thread once made.
  EXPECT_TRUE(sink.ice_line().Wait(webrtc::TimeDelta::Seconds(10)));
  pc->Close();
  vela::base::EngineLog::RemoveLogToStream(&sink);

  // The checks for absent secrets would also pass if no line had arrived. These flags prove that
  // both the engine's line and the made-up offer reached the sink.
  bool saw_ice_line = false;
  bool saw_offer_line = false;
  for (const std::string& line : sink.lines()) {
    // Searched in every collected line, so the generated password may not slip through in some
    // other engine message either.
    EXPECT_EQ(line.find(pwd), std::string::npos) << line;
    EXPECT_EQ(line.find("TapSecretPwd"), std::string::npos) << line;
    EXPECT_EQ(line.find("AB:CD:EF"), std::string::npos) << line;
    if (line.find("Set ICE ufrag: ") != std::string::npos) {
      saw_ice_line = true;
      // Finding the mask shows that the password was replaced and the rest of the line kept, not
      // that the line was dropped or cut short.
      EXPECT_NE(line.find(" pwd: ******"), std::string::npos) << line;
    }
    if (line.find("offer: v=0") != std::string::npos) {
      saw_offer_line = true;
      // Both values are masked within the same message, and the line breaks between the attributes
      // survive.
      EXPECT_NE(line.find("a=ice-pwd:******\r\na=fingerprint:******\r\n"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(saw_ice_line);
  EXPECT_TRUE(saw_offer_line);
}

}  // namespace
}  // namespace zuv::base
