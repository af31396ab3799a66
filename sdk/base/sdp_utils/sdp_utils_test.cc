/*
 * Checks the text edits of SdpUtils on hand-written SDP, without starting an engine. Three
 * constants, a session part, an audio section and a video section, are joined into a fixed offer,
 * and small helpers cut sections and m-lines out of the results. Parameterised tables compare
 * whole m-lines for codec preference, the H.264 order and the removal of retransmission groups.
 * Single tests cover logging, line endings, large input, Opus stereo, NACK removal and the media
 * extension. Many checks compare complete text, so the payload types and SSRCs in the constants
 * are tied to the expected values below.
 */
#include "sdk/base/sdp_utils/sdp_utils.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/sdp_utils/sdp_utils_test_util.h"

namespace zuv::base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The ending is added after the last line too, so joined blocks can be concatenated directly with
// the next "m=" at the start of a line. An empty list gives an empty string.
std::string Join(std::initializer_list<std::string> lines, const std::string& eol = "\r\n") {
  std::string text;
  for (const std::string& line : lines) text += line + eol;
  return text;
}

// Tests compare the start of a result with this text, byte for byte, to show that an edit leaves
// the session part alone.
const std::string kSession = Join({
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
});

// Opus with its retransmission payload, RED (as this engine offers it) with
// its own, G722, G711, comfort noise and telephone events; payload type 63
// is used by the video section too.
const std::string kAudio = Join({
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 103 104 9 0 8 13 110",
    "c=IN IP4 0.0.0.0",
    "a=ice-ufrag:Xq3b",
    "a=ice-pwd:audiosecretpwd0123456789",
    "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F",
    "a=mid:0",
    "a=rtpmap:111 opus/48000/2",
    "a=rtcp-fb:111 transport-cc",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=rtpmap:63 red/48000/2",
    "a=fmtp:63 111/111",
    "a=rtpmap:103 rtx/48000",
    "a=fmtp:103 apt=111",
    "a=rtpmap:104 rtx/48000",
    "a=fmtp:104 apt=63",
    "a=rtpmap:9 G722/8000",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:13 CN/8000",
    "a=rtpmap:110 telephone-event/48000",
    "a=ssrc-group:FID 1001 1002",
    "a=ssrc:1001 cname:c1",
    "a=ssrc:1001 msid:s a",
    "a=ssrc:1002 cname:c1",
    "a=ssrc:1002 msid:s a",
});

// VP8, VP9, three H.264 profiles (Baseline, Main, High in that order), AV1,
// H.265 on 63, RED and ULPFEC, each codec with its retransmission payload.
const std::string kVideo = Join({
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102 121 127 120 35 36 63 116 117 118",
    "c=IN IP4 0.0.0.0",
    "a=mid:1",
    "a=rtpmap:96 VP8/90000",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=rtpmap:98 VP9/90000",
    "a=fmtp:98 profile-id=0",
    "a=rtpmap:99 rtx/90000",
    "a=fmtp:99 apt=98",
    "a=rtpmap:100 H264/90000",
    "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "a=rtpmap:101 rtx/90000",
    "a=fmtp:101 apt=100",
    "a=rtpmap:102 H264/90000",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
    "a=rtpmap:121 rtx/90000",
    "a=fmtp:121 apt=102",
    "a=rtpmap:127 H264/90000",
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f",
    "a=rtpmap:120 rtx/90000",
    "a=fmtp:120 apt=127",
    "a=rtpmap:35 AV1/90000",
    "a=rtpmap:36 rtx/90000",
    "a=fmtp:36 apt=35",
    "a=rtpmap:63 H265/90000",
    "a=rtpmap:116 red/90000",
    "a=rtpmap:117 rtx/90000",
    "a=fmtp:117 apt=116",
    "a=rtpmap:118 ulpfec/90000",
    "a=ssrc-group:FID 2001 2002",
    "a=ssrc:2001 cname:c1",
    "a=ssrc:2002 cname:c1",
});

// Globals of one source file are initialised from top to bottom, so this has to stay below the
// three parts it joins. The audio section is index 0 and the video section index 1 in the tests.
const std::string kOffer = kSession + kAudio + kVideo;

// Returns a new configuration on each call, so a flag set for one test cannot reach another or the
// process configuration.
std::shared_ptr<vela::media::MvxConfig> ConfigWithRed(bool red) {
  auto config = vela::media::CreateNewMvxConfig();
  config->WithLock([red](vela::media::MvxConfig& c) { c.audio_transport_config_.red = red; });
  return config;
}

// The text of the index-th m= section (with its line endings).
std::string Section(const std::string& sdp, size_t index) {
  // Steps from one "m=" to the next. A match counts only at the start of the text or right after a
  // newline, so the "m=" inside "a=x-note:m=1" is passed over. An index past the last section
  // gives an empty string.
  size_t begin = 0;
  for (size_t i = 0; i <= index; ++i) {
    begin = sdp.find("m=", i == 0 ? 0 : begin + 1);
    while (begin != std::string::npos && begin != 0 && sdp[begin - 1] != '\n') begin = sdp.find("m=", begin + 1);
    if (begin == std::string::npos) return {};
  }
  // The section ends with the newline before the next m-line, and end + 1 keeps that newline in
  // the result. The last section has no such match and runs to the end of the text.
  size_t end = sdp.find("\nm=", begin);
  return sdp.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

// An index out of range gives an empty string, so a missing section fails the comparison instead
// of reading past the vector.
std::string MLine(const std::string& sdp, size_t index) {
  std::vector<std::string> lines = sdp_test::MediaLines(sdp);
  return index < lines.size() ? lines[index] : std::string();
}

// Every attribute line of a section names a payload type of its m-line.
void ExpectSectionConsistent(const std::string& sdp, size_t index) {
  // Checks one direction only: an attribute line must name a listed payload type, while a listed
  // type without attribute lines passes. That is intended for static types, which need no rtpmap.
  const std::string section = Section(sdp, index);
  const std::string mline = MLine(sdp, index);
  std::vector<std::string> listed;
  size_t pos = 0;
  // Skips the media, port and protocol fields. In "m=audio 9 RTP/AVP 111 0" the position moves to
  // 8, 10 and then 18, where 111 begins.
  for (int field = 0; field < 3; ++field) pos = mline.find(' ', pos) + 1;
  while (pos != 0 && pos <= mline.size()) {
    size_t blank = mline.find(' ', pos);
    listed.push_back(mline.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
    // After the last payload type blank is npos, and adding 1 wraps it to 0, which ends the loop.
    pos = blank + 1;
  }
  for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
    size_t at = 0;
    while ((at = section.find(prefix, at)) != std::string::npos) {
      size_t begin = at + std::string(prefix).size();
      std::string pt = section.substr(begin, section.find(' ', begin) - begin);
      // A feedback line may use "*" for all payload types of the section, so it has no single
      // number to look up.
      if (pt != "*") {
        EXPECT_NE(std::find(listed.begin(), listed.end(), pt), listed.end())
            << prefix << pt << " left in section " << index << ": " << mline;
      }
      // Moving past the prefix just handled lets the next search find the following line instead
      // of the same one again.
      at = begin;
    }
  }
}

// ---- Codec preference over a fixed offer ------------------------------------------

struct VideoCase {
  const char* name;
  std::vector<VideoCodecType> codecs;
  const char* mline;  // "" = the section stays as it was
};

// Each row is a preference list with the full video m-line expected for it. Whole lines are
// compared, so an extra, missing or misplaced payload type fails.
class VideoPreferenceTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(VideoPreferenceTest, RewritesTheVideoSectionOnly) {
  const VideoCase& c = GetParam();
  // The red flag is off here, yet the expected lines still hold 116, the video RED: the flag
  // governs the audio edit only.
  const std::string result = SdpUtils::SetPreferredVideoCodecs(kOffer, c.codecs, ConfigWithRed(false));
  // The audio section, its RED included, is never touched by a video edit.
  EXPECT_EQ(Section(result, 0), kAudio);
  EXPECT_EQ(result.substr(0, kSession.size()), kSession);
  // An empty m-line in the row stands for an unchanged offer. The checks after the return describe
  // a rewritten line and do not apply then.
  if (std::string(c.mline).empty()) {
    EXPECT_EQ(result, kOffer);
    return;
  }
  EXPECT_EQ(MLine(result, 1), c.mline);
  ExpectSectionConsistent(result, 1);
  // SSRC lines and other attributes stay.
  EXPECT_THAT(Section(result, 1), HasSubstr("a=ssrc-group:FID 2001 2002\r\n"));
  EXPECT_THAT(Section(result, 1), HasSubstr("a=mid:1\r\n"));
}

// A rewritten line has the preferred codecs first, then the block 116 117 118, then the
// retransmission payloads of the chosen codecs. That tail follows text order and not preference:
// VP9 before VP8 gives 98 96 in front but 97 99 at the end. H.265 has no retransmission payload in
// the fixture, so its row ends with VP8's 97 alone. The AV1 row gains the three H.264 types
// without asking for them.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoPreferenceTest,
    ::testing::Values(
        // Video RED, not the audio RED that comes first in the text, heads the FEC block.
        VideoCase{"Vp8", {VideoCodecType::VP8}, "m=video 9 UDP/TLS/RTP/SAVPF 96 116 117 118 97"},
        VideoCase{"Vp9ThenVp8",
                  {VideoCodecType::VP9, VideoCodecType::VP8},
                  "m=video 9 UDP/TLS/RTP/SAVPF 98 96 116 117 118 97 99"},
        // High, Main, then the others; retransmission payloads follow the FEC block.
        VideoCase{"H264ProfilesHighMainBaseline",
                  {VideoCodecType::H264},
                  "m=video 9 UDP/TLS/RTP/SAVPF 127 102 100 116 117 118 101 121 120"},
        VideoCase{"Av1AddsH264Last",
                  {VideoCodecType::AV1},
                  "m=video 9 UDP/TLS/RTP/SAVPF 35 127 102 100 116 117 118 101 121 120 36"},
        VideoCase{"H265OnTheNumberAudioUsesForRed",
                  {VideoCodecType::H265, VideoCodecType::VP8},
                  "m=video 9 UDP/TLS/RTP/SAVPF 63 96 116 117 118 97"},
        VideoCase{"UnknownKindSkipped",
                  {static_cast<VideoCodecType>(9), VideoCodecType::VP8},
                  "m=video 9 UDP/TLS/RTP/SAVPF 96 116 117 118 97"},
        VideoCase{"EmptyListChangesNothing", {}, ""},
        VideoCase{"OnlyUnknownKindsChangesNothing", {static_cast<VideoCodecType>(0)}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AudioCase {
  const char* name;
  std::vector<AudioCodecType> codecs;
  // Passed to ConfigWithRed; it decides whether payload types 63 and 104 survive the edit.
  bool red;
  const char* mline;
};

class AudioPreferenceTest : public ::testing::TestWithParam<AudioCase> {};

TEST_P(AudioPreferenceTest, RewritesTheAudioSectionOnly) {
  const AudioCase& c = GetParam();
  // Payload type 63 is dropped from audio when the flag is off but is H.265 in video, so comparing
  // the whole video section shows that the edit stays within its own section.
  const std::string result = SdpUtils::SetPreferredAudioCodecs(kOffer, c.codecs, ConfigWithRed(c.red));
  EXPECT_EQ(Section(result, 1), kVideo);
  EXPECT_EQ(MLine(result, 0), c.mline);
  ExpectSectionConsistent(result, 0);
  EXPECT_THAT(Section(result, 0), HasSubstr("a=ssrc-group:FID 1001 1002\r\n"));
}

// With the flag on, 63 leads, 111 follows, and the tail holds 103 (apt=111) and 104 (apt=63). With
// it off, 104 goes along with 63 because the payload it repeats is gone. PCMU and G722 have no
// retransmission payload in the fixture, so they add nothing to the tail. A codec missing from the
// offer, such as ISAC here, is passed over and the next one is used.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioPreferenceTest,
    ::testing::Values(
        // red/48000/2 is audio RED: kept first with its retransmission payload last.
        AudioCase{"OpusWithRed", {AudioCodecType::OPUS}, true, "m=audio 9 UDP/TLS/RTP/SAVPF 63 111 103 104"},
        // Without the flag RED goes, with comfort noise and telephone events.
        AudioCase{"OpusWithoutRed", {AudioCodecType::OPUS}, false, "m=audio 9 UDP/TLS/RTP/SAVPF 111 103"},
        AudioCase{"PcmuThenOpus",
                  {AudioCodecType::PCMU, AudioCodecType::OPUS},
                  false,
                  "m=audio 9 UDP/TLS/RTP/SAVPF 0 111 103"},
        AudioCase{"IsacMissingG722Kept",
                  {AudioCodecType::ISAC, AudioCodecType::G722},
                  false,
                  "m=audio 9 UDP/TLS/RTP/SAVPF 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdpUtilsTest, DroppedPayloadTypesLoseTheirAttributeLinesInTheirSectionOnly) {
  const std::string result = SdpUtils::SetPreferredAudioCodecs(kOffer, {AudioCodecType::OPUS}, ConfigWithRed(false));
  const std::string audio = Section(result, 0);
  // The blank after each number ends it, so 0, 8 or 9 cannot match the beginning of a longer
  // payload type.
  for (const char* gone : {"a=rtpmap:63 ", "a=fmtp:63 ", "a=rtpmap:104 ", "a=fmtp:104 ", "a=rtpmap:9 ",
                           "a=rtpmap:0 ", "a=rtpmap:8 ", "a=rtpmap:13 ", "a=rtpmap:110 "}) {
    EXPECT_THAT(audio, Not(HasSubstr(gone))) << gone;
  }
  for (const char* kept : {"a=rtpmap:111 opus/48000/2\r\n", "a=rtcp-fb:111 transport-cc\r\n",
                           "a=fmtp:111 minptime=10;useinbandfec=1\r\n", "a=fmtp:103 apt=111\r\n"}) {
    EXPECT_THAT(audio, HasSubstr(kept)) << kept;
  }
  // 63 is H.265 in the video section: untouched there.
  EXPECT_THAT(Section(result, 1), HasSubstr("a=rtpmap:63 H265/90000\r\n"));
}

TEST(SdpUtilsTest, EmptyPreferenceListReturnsTheTextByteForByte) {
  const std::string odd = "not an sdp at all \r\n\n\r";
  // The mixed CRLF, LF and lone CR characters would expose an edit that splits the text and joins
  // it again. The null configuration must not matter, as there is nothing to prefer.
  EXPECT_EQ(SdpUtils::SetPreferredAudioCodecs(odd, {}, nullptr), odd);
  EXPECT_EQ(SdpUtils::SetPreferredVideoCodecs(kOffer, {}, nullptr), kOffer);
}

TEST(SdpUtilsTest, EachSectionOfAKindIsRewrittenFromItsOwnLine) {
  // The second section numbers its codecs differently from the first, so payload types looked up
  // for the whole text at once would put wrong numbers into one of the two lines.
  const std::string second_video = Join({
      "m=video 9 UDP/TLS/RTP/SAVPF 45 46 47",
      "a=mid:2",
      "a=rtpmap:45 VP8/90000",
      "a=rtpmap:46 rtx/90000",
      "a=fmtp:46 apt=45",
      "a=rtpmap:47 VP9/90000",
  });
  const std::string sdp = kOffer + second_video;
  const std::string result =
      SdpUtils::SetPreferredVideoCodecs(sdp, {VideoCodecType::H264, VideoCodecType::VP8}, ConfigWithRed(false));
  // H.264 comes as 127 102 100, then VP8 as 96, then the FEC block. The tail 97 101 121 120 is
  // again in text order, with VP8's payload first although VP8 is the second choice.
  EXPECT_EQ(MLine(result, 1), "m=video 9 UDP/TLS/RTP/SAVPF 127 102 100 96 116 117 118 97 101 121 120");
  // No H.264, no FEC here: VP8 and its retransmission payload only.
  EXPECT_EQ(MLine(result, 2), "m=video 9 UDP/TLS/RTP/SAVPF 45 46");
  EXPECT_THAT(Section(result, 2), Not(HasSubstr("a=rtpmap:47 ")));
  ExpectSectionConsistent(result, 1);
  ExpectSectionConsistent(result, 2);
}

TEST(SdpUtilsTest, SectionWithoutAPreferredCodecStaysAsItIs) {
  vela::base::CapturingLogSink sink;
  // The scoped sink is declared after the sink it points to, so it is destroyed first and no log
  // line can reach a dead object.
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kWarning);
  const std::string result = SdpUtils::SetPreferredVideoCodecs(kOffer, {VideoCodecType::H265}, nullptr);
  // 63 is H.265 here, so the video section is rewritten; audio has no codec of the list.
  EXPECT_EQ(MLine(result, 1), "m=video 9 UDP/TLS/RTP/SAVPF 63 116 117 118");
  const std::string audio_only = kSession + kAudio;
  // An audio list without a match must not empty the m-line: the text comes back unchanged and a
  // warning names the line that was kept.
  EXPECT_EQ(SdpUtils::SetPreferredAudioCodecs(audio_only, {AudioCodecType::ILBC}, nullptr), audio_only);
  EXPECT_TRUE(sink.Contains("No preferred codec in the section, m-line kept: m=audio 9"));
}

TEST(SdpUtilsTest, MissingOrShortMLineLeavesTheTextAndLogsMasked) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  const std::string no_video = kSession + kAudio;
  EXPECT_EQ(SdpUtils::SetPreferredVideoCodecs(no_video, {VideoCodecType::VP8}, nullptr), no_video);
  // Without a video section the whole text is logged, including the ICE password and the
  // fingerprint of kAudio. The checks that follow look for the masks and also for the absence of
  // the original values, since a mask alone would not prove that the value is gone.
  ASSERT_TRUE(sink.Contains("M-line is not found. SDP: v=0"));
  EXPECT_TRUE(sink.Contains("a=ice-pwd:******"));
  EXPECT_TRUE(sink.Contains("a=fingerprint:******"));
  EXPECT_FALSE(sink.Contains("audiosecretpwd"));
  EXPECT_FALSE(sink.Contains("0A:1B:2C"));

  // This m-line stops after the port, with no protocol or payload types. The rtpmap line below it
  // does name VP8, so the refusal comes from the m-line and not from a missing codec.
  const std::string short_line = kSession + Join({"m=video 9", "a=rtpmap:96 VP8/90000"});
  EXPECT_EQ(SdpUtils::SetPreferredVideoCodecs(short_line, {VideoCodecType::VP8}, nullptr), short_line);
  EXPECT_TRUE(sink.Contains("Wrong SDP format description: m=video 9"));

  // Only the log line matters in this call, so the returned text is dropped.
  SdpUtils::SetPreferredVideoCodecs(kOffer, {VideoCodecType::VP8}, nullptr);
  EXPECT_TRUE(sink.Contains("New m-line: m=video 9 UDP/TLS/RTP/SAVPF 96 116 117 118 97"));
}

TEST(SdpUtilsTest, NullConfigurationUsesTheProcessOneWithAnErrorLine) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kError);
  // The process configuration is shared state, so its red flag is read here instead of assumed. It
  // selects which of the two expected lines applies.
  const bool red = vela::media::GetMvxConfig()->GetAudioTransportConfig().red;
  const std::string result = SdpUtils::SetPreferredAudioCodecs(kOffer, {AudioCodecType::OPUS}, nullptr);
  EXPECT_EQ(MLine(result, 0), red ? "m=audio 9 UDP/TLS/RTP/SAVPF 63 111 103 104" : "m=audio 9 UDP/TLS/RTP/SAVPF 111 103");
  EXPECT_TRUE(sink.Contains("get mvx_config with null_shared_ptr"));
}

TEST(SdpUtilsTest, LineEndingsAreKeptAndBareLfLinesAreEditedToo) {
  // The last line has no ending and belongs to the dropped VP9 type. The result therefore ends
  // with the newline of the line before it, and no CR may appear anywhere.
  const std::string lf = "v=0\nm=video 9 RTP/AVP 96 97 98\na=rtpmap:96 VP8/90000\na=rtpmap:97 rtx/90000\n"
                         "a=fmtp:97 apt=96\na=rtpmap:98 VP9/90000\na=fmtp:98 profile-id=0";
  EXPECT_EQ(SdpUtils::SetPreferredVideoCodecs(lf, {VideoCodecType::VP8}, nullptr),
            "v=0\nm=video 9 RTP/AVP 96 97\na=rtpmap:96 VP8/90000\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n");
}

TEST(SdpUtilsTest, CodecNamesMatchInAnyCase) {
  // The names are "vp8" and "Vp9", neither in the usual upper case. With no retransmission or FEC
  // payloads in the text, the chosen 98 stands alone.
  const std::string sdp = Join({"v=0", "m=video 9 RTP/AVP 96 98", "a=rtpmap:96 vp8/90000", "a=rtpmap:98 Vp9/90000"});
  EXPECT_EQ(MLine(SdpUtils::SetPreferredVideoCodecs(sdp, {VideoCodecType::VP9}, nullptr), 0),
            "m=video 9 RTP/AVP 98");
}

TEST(SdpUtilsTest, PayloadTypeListedTwiceAppearsOnce) {
  // A codec preferred twice must not repeat 96 or its retransmission payload 97, as a payload type
  // may stand only once in an m-line.
  const std::string result =
      SdpUtils::SetPreferredVideoCodecs(kOffer, {VideoCodecType::VP8, VideoCodecType::VP8}, nullptr);
  EXPECT_EQ(MLine(result, 1), "m=video 9 UDP/TLS/RTP/SAVPF 96 116 117 118 97");
}

// ---- Payload types and the H.264 order ------------------------------------------------

struct H264Case {
  const char* name;
  std::vector<std::string> fmtp;  // one per payload type 100, 101, ... in text order
  std::vector<std::string> expected;
};

// Each row gives the fmtp parameters in text order and the payload types in the order
// GetPayloadTypes must return them.
class H264OrderTest : public ::testing::TestWithParam<H264Case> {};

TEST_P(H264OrderTest, HighThenMainThenModeOneThenTextOrder) {
  const H264Case& c = GetParam();
  std::string sdp = "v=0\r\nm=video 9 RTP/AVP";
  // Payload types are counted up from 100, so a row with three entries gives "m=video 9 RTP/AVP
  // 100 101 102" and its expected list can name them directly.
  for (size_t i = 0; i < c.fmtp.size(); ++i) sdp += " " + std::to_string(100 + i);
  sdp += "\r\n";
  for (size_t i = 0; i < c.fmtp.size(); ++i) {
    const std::string pt = std::to_string(100 + i);
    sdp += "a=rtpmap:" + pt + " H264/90000\r\n";
    // An empty entry leaves out the fmtp line altogether, which tests a payload type with no
    // parameters and not one with an empty list.
    if (!c.fmtp[i].empty()) sdp += "a=fmtp:" + pt + " " + c.fmtp[i] + "\r\n";
  }
  EXPECT_THAT(SdpUtils::GetPayloadTypes(sdp, "H264"), ElementsAreArray(c.expected));
}

// Profile weighs more than packetization mode. In ModeOneBeforeModeZero 103 is Main with mode 1
// and 102 is Main with mode 0, and both come before 101, which is Baseline with mode 1. Payload
// types of equal rank keep their text order, as 100 and 102 do in the last row. A profile of five
// digits, or one in upper case such as 4D001F, gets no higher rank.
INSTANTIATE_TEST_SUITE_P(
    Table, H264OrderTest,
    ::testing::Values(
        H264Case{"BaselineMainHigh",
                 {"profile-level-id=42e01f", "profile-level-id=4d001f", "profile-level-id=640c1f"},
                 {"102", "101", "100"}},
        // This release offers each profile with mode 1 and mode 0: mode 1 first.
        H264Case{"ModeOneBeforeModeZero",
                 {"packetization-mode=0;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42e01f",
                  "profile-level-id=4d001f;packetization-mode=0", "profile-level-id=4d001f;packetization-mode=1"},
                 {"103", "102", "101", "100"}},
        H264Case{"ModeMissingCountsAsZero",
                 {"profile-level-id=42001f", "packetization-mode=1;profile-level-id=42001f"},
                 {"101", "100"}},
        H264Case{"ShortProfileDoesNotMove", {"profile-level-id=42e01f", "profile-level-id=640c1"}, {"100", "101"}},
        H264Case{"UpperCaseProfileDoesNotMove", {"profile-level-id=42e01f", "profile-level-id=4D001F"}, {"100", "101"}},
        H264Case{"NoFmtpKeepsTextOrder", {"", "profile-level-id=640c1f", ""}, {"101", "100", "102"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdpUtilsTest, PayloadTypesOfANameInTextOrderEachOnce) {
  // The text has no m-line, as the lookup needs only rtpmap lines. 96 appears twice but is
  // returned once, 98 lacks the clock rate, 99 has a name that merely begins with VP8, and x is
  // not a number, so 96 and 97 remain.
  const std::string sdp = Join({"a=rtpmap:96 VP8/90000", "a=rtpmap:97 vp8/90000", "a=rtpmap:96 VP8/90000",
                                "a=rtpmap:98 VP8", "a=rtpmap:99 VP80/90000", "a=rtpmap:x VP8/90000"});
  EXPECT_THAT(SdpUtils::GetPayloadTypes(sdp, "VP8"), ElementsAre("96", "97"));
  EXPECT_TRUE(SdpUtils::GetPayloadTypes(sdp, "AV1").empty());
}

// ---- The audio retransmission group ----------------------------------------------------

TEST(SdpUtilsTest, RemoveAudioFidGroupDropsTheGroupAndTheRetransmissionSsrc) {
  // The group lists the media SSRC 1001 first and its retransmission SSRC 1002 second. The group
  // line and the lines of 1002 go, while those of 1001 stay together in their order.
  const std::string result = SdpUtils::RemoveAudioFidGroup(kOffer);
  const std::string audio = Section(result, 0);
  EXPECT_THAT(audio, Not(HasSubstr("a=ssrc-group:FID")));
  EXPECT_THAT(audio, Not(HasSubstr("a=ssrc:1002")));
  EXPECT_THAT(audio, HasSubstr("a=ssrc:1001 cname:c1\r\na=ssrc:1001 msid:s a\r\n"));
  EXPECT_EQ(Section(result, 1), kVideo);  // video keeps its group
  // The length must shrink by exactly the three removed lines, so a change elsewhere that alters
  // the length is caught even if the searches above miss it.
  EXPECT_EQ(result.size(), kOffer.size() - std::string("a=ssrc-group:FID 1001 1002\r\n"
                                                       "a=ssrc:1002 cname:c1\r\na=ssrc:1002 msid:s a\r\n")
                                               .size());
}

struct FidCase {
  const char* name;
  std::string sdp;
  std::string expected;  // "" = unchanged
};

class RemoveFidTest : public ::testing::TestWithParam<FidCase> {};

TEST_P(RemoveFidTest, Table) {
  const FidCase& c = GetParam();
  // An empty expected text means that the input must come back as it was.
  EXPECT_EQ(SdpUtils::RemoveAudioFidGroup(c.sdp), c.expected.empty() ? c.sdp : c.expected);
}

// In PrefixSsrcKept the value x100 also contains the removed number, so a plain search for 100
// would take out the wrong line. A group with one SSRC names no retransmission stream, so nothing
// is removed. In the last row the line of SSRC 6 stands before its group line and still goes, so
// groups have to be known before lines are dropped. The video group 3 4 between the two audio
// sections stays.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveFidTest,
    ::testing::Values(
        FidCase{"NoAudioSection", kSession + kVideo, ""},
        FidCase{"AudioWithoutGroup", Join({"v=0", "m=audio 9 RTP/AVP 0", "a=ssrc:5 cname:x"}), ""},
        // The SSRC 100 is a prefix of 1001: only 100's own lines go.
        FidCase{"PrefixSsrcKept",
                Join({"m=audio 9 RTP/AVP 0", "a=ssrc-group:FID 1001 100", "a=ssrc:1001 cname:x100",
                      "a=ssrc:100 cname:x"}),
                Join({"m=audio 9 RTP/AVP 0", "a=ssrc:1001 cname:x100"})},
        FidCase{"GroupOfOneSsrcLeftAlone", Join({"m=audio 9 RTP/AVP 0", "a=ssrc-group:FID 7", "a=ssrc:7 cname:x"}),
                ""},
        // A line holding "m=" that is not an m-line does not end the section.
        FidCase{"MidLineHoldingMEquals",
                Join({"m=audio 9 RTP/AVP 0", "a=x-note:m=1", "a=ssrc-group:FID 1 2", "a=ssrc:1 cname:x",
                      "a=ssrc:2 cname:x"}),
                Join({"m=audio 9 RTP/AVP 0", "a=x-note:m=1", "a=ssrc:1 cname:x"})},
        FidCase{"EverySectionOfAudio",
                Join({"m=audio 9 RTP/AVP 0", "a=ssrc-group:FID 1 2", "a=ssrc:2 cname:x", "m=video 9 RTP/AVP 96",
                      "a=ssrc-group:FID 3 4", "a=ssrc:4 cname:x", "m=audio 9 RTP/AVP 0", "a=ssrc:6 cname:x",
                      "a=ssrc-group:FID 5 6"}),
                Join({"m=audio 9 RTP/AVP 0", "m=video 9 RTP/AVP 96", "a=ssrc-group:FID 3 4", "a=ssrc:4 cname:x",
                      "m=audio 9 RTP/AVP 0"})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bad input -----------------------------------------------------------------------

TEST(SdpUtilsBadInputTest, OneMegabyteTextsEndWithTheDocumentedResult) {
  // One clock covers all the inputs of this test, and the limit is checked at the end.
  const auto started = std::chrono::steady_clock::now();
  const std::string long_line(1 << 20, 'x');
  // One line without an ending and no m-line: unchanged.
  EXPECT_EQ(SdpUtils::SetPreferredVideoCodecs(long_line, {VideoCodecType::VP8}, nullptr), long_line);
  // A text without line ends makes the whole megabyte one line, which each function must get
  // through without finding anything.
  EXPECT_EQ(SdpUtils::RemoveAudioFidGroup(long_line), long_line);
  EXPECT_TRUE(SdpUtils::GetPayloadTypes(long_line, "VP8").empty());

  // A real offer carrying a 1 MB attribute line: edited, the line kept.
  const std::string padded = kSession + kAudio + kVideo + "a=x-pad:" + long_line + "\r\n";
  const std::string result = SdpUtils::SetPreferredVideoCodecs(padded, {VideoCodecType::VP8}, nullptr);
  EXPECT_EQ(MLine(result, 1), "m=video 9 UDP/TLS/RTP/SAVPF 96 116 117 118 97");
  EXPECT_THAT(result, HasSubstr("a=x-pad:" + long_line + "\r\n"));

  // An m-line of 200,000 payload types, each with attribute lines.
  std::string many = "v=0\r\nm=video 9 RTP/AVP";
  std::string attributes;
  // Even numbers become VP9 and odd ones H264, so there are 100,000 of each. The values go far
  // beyond real payload types, because the aim is the length of the list.
  for (int pt = 0; pt < 200000; ++pt) {
    many += " " + std::to_string(pt);
    attributes += "a=rtpmap:" + std::to_string(pt) + (pt % 2 ? " H264/90000\r\n" : " VP9/90000\r\n");
  }
  many += "\r\n" + attributes;
  ASSERT_GT(many.size(), 1u << 20);
  const std::string edited = SdpUtils::SetPreferredVideoCodecs(many, {VideoCodecType::VP9}, nullptr);
  // The name occurs only in rtpmap lines, so its absence shows that the attribute lines of all
  // dropped types went too.
  EXPECT_EQ(edited.find("H264"), std::string::npos);
  EXPECT_EQ(SdpUtils::GetPayloadTypes(edited, "VP9").size(), 100000u);
  EXPECT_EQ(SdpUtils::GetPayloadTypes(many, "H264").size(), 100000u);
  // The limit is generous for work that grows with the text, but an edit comparing each of 200,000
  // payload types with each attribute line would need about 40 billion steps.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// One audio section whose opus payload type 111 carries `fmtp` (no a=fmtp
// line when empty), then a video section with an opus-named payload type
// that must stay as it is.
std::string OpusSections(const std::string& fmtp, const std::string& eol = "\r\n") {
  // A PCMU line follows the Opus lines, so a new fmtp line has a definite place right after the
  // rtpmap of 111 and not at the end of the section.
  std::vector<std::string> lines = {"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "a=rtpmap:111 opus/48000/2"};
  if (!fmtp.empty()) lines.push_back("a=fmtp:111 " + fmtp);
  lines.insert(lines.end(), {"a=rtpmap:0 PCMU/8000", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 opus/48000/2",
                             "a=fmtp:96 stereo=0"});
  std::string text;
  for (const std::string& line : lines) text += line + eol;
  return text;
}

TEST(SdpUtilsTest, SetOpusStereoMarksOrClearsTheOpusParameters) {
  // Marking removes any stereo and sprop-stereo entries, whatever their case, value or surrounding
  // blanks, and leaves both at the end with the value 1. For "Stereo=0; SPROP-STEREO=0
  // ;minptime=10" that gives "minptime=10;stereo=1;sprop-stereo=1". Clearing removes the entries,
  // and a line left with no parameters goes as a whole, as in mono_only_stereo_left.
  const struct {
    const char* name;
    std::string fmtp;
    bool stereo;
    std::string expected;  // the a=fmtp:111 parameters afterwards; empty: no line
  } rows[] = {
      {"engine_offer", "minptime=10;useinbandfec=1", true, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"},
      {"already_marked", "minptime=10;stereo=1;sprop-stereo=1", true, "minptime=10;stereo=1;sprop-stereo=1"},
      {"remote_style_values", "Stereo=0; SPROP-STEREO=0 ;minptime=10", true, "minptime=10;stereo=1;sprop-stereo=1"},
      {"no_fmtp_line", "", true, "stereo=1;sprop-stereo=1"},
      {"mono_clears", "stereo=1;minptime=10;sprop-stereo=1;useinbandfec=1", false, "minptime=10;useinbandfec=1"},
      {"mono_only_stereo_left", "stereo=1", false, ""},
      {"mono_untouched", "minptime=10;useinbandfec=1", false, "minptime=10;useinbandfec=1"},
      {"mono_no_fmtp_line", "", false, ""},
  };
  for (const auto& row : rows) {
    for (const std::string eol : {"\r\n", "\n"}) {
      SCOPED_TRACE(std::string(row.name) + (eol == "\n" ? " LF" : " CRLF"));
      const std::string sdp = OpusSections(row.fmtp, eol);
      const std::string result = SdpUtils::SetOpusStereo(sdp, row.stereo);
      // The expected text comes from the same builder, so the whole result is compared, including
      // the position of an added fmtp line and the untouched video section.
      EXPECT_EQ(result, OpusSections(row.expected, eol));
      // A second pass changes nothing.
      EXPECT_EQ(SdpUtils::SetOpusStereo(result, row.stereo), result);
    }
  }
}

TEST(SdpUtilsTest, SetOpusStereoCoversEveryAudioSectionOfARealOffer) {
  // The audio section is repeated after the video one, so an edit that stops at the first audio
  // section would leave one of the two fmtp lines unmarked.
  const std::string offer = kSession + kAudio + kVideo + kAudio;
  const std::string result = SdpUtils::SetOpusStereo(offer, true);
  const std::string line = "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n";
  size_t marked = 0;
  for (size_t at = result.find(line); at != std::string::npos; at = result.find(line, at + 1)) ++marked;
  EXPECT_EQ(marked, 2u);
  // The added parameters are 24 characters long, so two sections grow the text by 48 and nothing
  // more.
  EXPECT_EQ(result.size(), offer.size() + 2 * std::string(";stereo=1;sprop-stereo=1").size());
  // Nothing else moves: removing the marks gives the offer back.
  EXPECT_EQ(SdpUtils::SetOpusStereo(result, false), offer);
  // Without an opus payload type, or without audio, nothing changes.
  EXPECT_EQ(SdpUtils::SetOpusStereo(kSession + kVideo, true), kSession + kVideo);
  // Payload type 9 is G722, so this audio section has no Opus type to mark, and no fmtp line may
  // be invented for it.
  const std::string g722 = "v=0\r\nm=audio 9 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n";
  EXPECT_EQ(SdpUtils::SetOpusStereo(g722, true), g722);
}

TEST(SdpUtilsTest, RemoveVideoNackDropsOnlyTheVideoSectionsGenericNack) {
  // A line is dropped only if its feedback type is nack with nothing after it. The wildcard and
  // upper case forms count, while "nack pli" is a different kind of feedback and stays. "nackx"
  // checks that the whole word is compared, and the line without a type checks that nothing is
  // assumed.
  const struct {
    const char* line;
    bool dropped;
  } rows[] = {
      {"a=rtcp-fb:96 nack", true},       {"a=rtcp-fb:* nack", true},        {"A=RTCP-FB:96 NACK", true},
      {"a=rtcp-fb:96 nack pli", false},  {"a=rtcp-fb:96 ccm fir", false},   {"a=rtcp-fb:96 transport-cc", false},
      {"a=rtcp-fb:96 goog-remb", false}, {"a=rtcp-fb:96 nackx", false},     {"a=rtcp-fb:96", false},
  };
  for (const auto& row : rows) {
    for (const std::string eol : {"\r\n", "\n"}) {
      SCOPED_TRACE(std::string(row.line) + (eol == "\n" ? " LF" : " CRLF"));
      const std::string before = "m=video 9 UDP/TLS/RTP/SAVPF 96" + eol + "a=rtpmap:96 VP8/90000" + eol;
      const std::string after = "a=ssrc:2001 cname:c1" + eol;
      const std::string sdp = before + row.line + eol + after;
      EXPECT_EQ(SdpUtils::RemoveVideoNack(sdp), row.dropped ? before + after : sdp);
      // An audio section's lines stay.
      const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 96" + eol + row.line + eol;
      // The audio section uses the same payload type 96 and the same feedback line, so only the
      // kind of section can tell the two apart. It also stands first, so the edit must switch on
      // when the video m-line comes.
      EXPECT_EQ(SdpUtils::RemoveVideoNack(audio + sdp), audio + SdpUtils::RemoveVideoNack(sdp));
    }
  }
  // A whole offer: VP8's nack goes, its nack pli and the audio section stay.
  const std::string result = SdpUtils::RemoveVideoNack(kOffer);
  EXPECT_EQ(result.find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
  EXPECT_NE(result.find("a=rtcp-fb:96 nack pli\r\n"), std::string::npos);
  // The fixture has one such line, so the text must be shorter by exactly its length.
  EXPECT_EQ(result.size(), kOffer.size() - std::string("a=rtcp-fb:96 nack\r\n").size());
  EXPECT_EQ(Section(result, 0), kAudio);
}

// ---- The media-extension header extension -------------------------------------------

TEST(SdpUtilsTest, AddMediaExtensionOffersAFreeIdAndAnswersWithTheOffersOwn) {
  const std::string ext = "a=extmap:";
  // The text begins with a blank, so a complete line is built as ext, the id and then uri.
  const std::string uri = " http://rtp.velartc.com/experiments/rtp-hdrext/media_extension_data";
  struct Case {
    const char* name;
    std::string sdp;
    std::string offer;     // "" = the text is an offer
    std::string expected;  // "" = unchanged
  };
  // In the first case 1 and 3 are used by audio and 2 by video, so the new id is 4. The suffix in
  // "3/sendonly" is a direction and not part of the id. One-byte header extensions have ids 1 to
  // 14, so with all of them taken the text stays as it is. In an answer the id comes from the
  // offer's section with the same mid, not the same position: the two list their mids in opposite
  // order, and 9 lands in mid 0. An id already used in any section of the answer leaves it
  // unchanged.
  const Case cases[] = {
      {"offer: the lowest id free in every section, after the last extmap, audio sections only",
       Join({"v=0", "m=audio 9 RTP/AVP 111", "a=mid:0", "a=extmap:1 urn:a", "a=extmap:3/sendonly urn:b", "a=rtcp-mux",
             "m=video 9 RTP/AVP 96", "a=extmap:2 urn:c"}),
       "",
       Join({"v=0", "m=audio 9 RTP/AVP 111", "a=mid:0", "a=extmap:1 urn:a", "a=extmap:3/sendonly urn:b",
             ext + "4" + uri, "a=rtcp-mux", "m=video 9 RTP/AVP 96", "a=extmap:2 urn:c"})},
      {"offer: a section without extmaps gets it as its last line",
       Join({"m=audio 9 RTP/AVP 0", "a=mid:a", "m=audio 9 RTP/AVP 0", "a=mid:b"}, "\n"), "",
       Join({"m=audio 9 RTP/AVP 0", "a=mid:a", ext + "1" + uri, "m=audio 9 RTP/AVP 0", "a=mid:b", ext + "1" + uri},
            "\n")},
      {"offer: a last line without an ending", "m=audio 9 RTP/AVP 0\r\na=mid:0", "",
       "m=audio 9 RTP/AVP 0\r\na=mid:0\r\n" + ext + "1" + uri},
      {"offer: already there", Join({"m=audio 9 RTP/AVP 0", ext + "7" + uri}), "", ""},
      {"offer: no one-byte id free",
       Join({"m=audio 9 RTP/AVP 0", "a=extmap:1 a", "a=extmap:2 a", "a=extmap:3 a", "a=extmap:4 a", "a=extmap:5 a",
             "a=extmap:6 a", "a=extmap:7 a", "a=extmap:8 a", "a=extmap:9 a", "a=extmap:10 a", "a=extmap:11 a",
             "a=extmap:12 a", "a=extmap:13 a", "a=extmap:14 a"}),
       "", ""},
      {"answer: the offer's id for the section of the same mid",
       Join({"m=audio 9 RTP/AVP 111", "a=mid:1", "a=extmap:1 urn:a", "m=audio 9 RTP/AVP 111", "a=mid:0",
             "a=extmap:1 urn:a"}),
       Join({"m=audio 9 RTP/AVP 111", "a=mid:0", "a=extmap:1 urn:a", ext + "9" + uri, "m=audio 9 RTP/AVP 111",
             "a=mid:1", "a=extmap:1 urn:a"}),
       Join({"m=audio 9 RTP/AVP 111", "a=mid:1", "a=extmap:1 urn:a", "m=audio 9 RTP/AVP 111", "a=mid:0",
             "a=extmap:1 urn:a", ext + "9" + uri})},
      {"answer: the offer has none", Join({"m=audio 9 RTP/AVP 0", "a=mid:0"}), Join({"m=audio 9 RTP/AVP 0", "a=mid:0"}),
       ""},
      {"answer: the offer's id taken in the answer", Join({"m=audio 9 RTP/AVP 0", "a=mid:0", "a=extmap:9 urn:a"}),
       Join({"m=audio 9 RTP/AVP 0", "a=mid:0", ext + "9" + uri}), ""},
      {"answer: the offer's id taken by another section of the answer",
       Join({"m=audio 9 RTP/AVP 0", "a=mid:0", "m=video 9 RTP/AVP 96", "a=mid:1", "a=extmap:9 urn:a"}),
       Join({"m=audio 9 RTP/AVP 0", "a=mid:0", ext + "9" + uri}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty offer text makes the call treat c.sdp as an offer and choose an id itself. An empty
    // expected text means no change.
    EXPECT_EQ(SdpUtils::AddMediaExtension(c.sdp, c.offer), c.expected.empty() ? c.sdp : c.expected);
  }
  // The engine's own offer: its audio section gets one, the video none.
  const std::string added = SdpUtils::AddMediaExtension(kOffer);
  EXPECT_THAT(Section(added, 0), HasSubstr(uri + "\r\n"));
  EXPECT_EQ(Section(added, 1), kVideo);
  // A second call must find the extension already present and not add it again under another id.
  EXPECT_EQ(SdpUtils::AddMediaExtension(added), added);
}

}  // namespace
}  // namespace zuv::base
