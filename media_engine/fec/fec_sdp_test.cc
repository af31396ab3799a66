// Our FEC's names in session descriptions: offered beside flexfec-03 under
// free payload types, chosen by the answerer only where flexfec-03 is
// offered too, the engines seeing flexfec-03 in its place while the wire
// keeps our name (flexfec-03 on the wire is always XOR), and the negotiated
// FEC-FR groups registered on the right side.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "call/rtp_config.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/hooks/engine_hooks.h"
#include "system_wrappers/include/clock.h"

// Its own namespace: the program's sources are built as one unit.
namespace vela::fec::sdp_cases {
namespace {

// An engine's offer: audio, then video with VP8, its RTX and flexfec-03, one
// sent stream with its RTX and FlexFEC SSRCs.
constexpr char kOffer[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 35\r\na=mid:1\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:35 flexfec-03/90000\r\na=rtcp-fb:35 transport-cc\r\na=fmtp:35 repair-window=10000000\r\n"
    "a=ssrc-group:FID 1000 1001\r\na=ssrc-group:FEC-FR 1000 1002\r\na=ssrc:1000 cname:x\r\n";

// The answering engine's answer to an offer it saw with flexfec-03 (or
// without, when it refused FlexFEC); it sends nothing.
std::string EngineAnswer(bool flexfec) {
  std::string a =
      "v=0\r\no=- 3 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
  a += flexfec ? "m=video 9 UDP/TLS/RTP/SAVPF 96 97 35\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n";
  a += "a=mid:1\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
  if (flexfec) a += "a=rtpmap:35 flexfec-03/90000\r\na=rtcp-fb:35 transport-cc\r\na=fmtp:35 repair-window=10000000\r\n";
  return a;
}

std::string MLine(const std::string& sdp, const char* media) {
  const size_t at = sdp.find(std::string("m=") + media);
  return at == std::string::npos ? "" : sdp.substr(at, sdp.find("\r\n", at) - at);
}

bool Has(const std::string& sdp, const std::string& text) { return sdp.find(text) != std::string::npos; }

TEST(FecSdpTest, OursAreOfferedBesideFlexfecUnderFreePayloadTypes) {
  const std::string wire = OfferOurFec(kOffer, {FecCode::kRsfec, FecCode::kRsFlexfec});
  EXPECT_EQ(MLine(wire, "video"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97 35 98 99");
  EXPECT_TRUE(Has(wire, "a=rtpmap:98 reed-solomon-fec/90000\r\n"));
  EXPECT_TRUE(Has(wire, "a=rtpmap:99 flexfec-rs-01/90000\r\n"));
  EXPECT_TRUE(Has(wire, "a=rtpmap:35 flexfec-03/90000\r\na=rtcp-fb:35 transport-cc\r\n")) << "XOR stays offered";
  EXPECT_EQ(MLine(wire, "audio"), "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  EXPECT_EQ(OfferOurFec(wire, {FecCode::kRsfec, FecCode::kRsFlexfec}), wire) << "offered once";

  // No flexfec-03, nothing of ours: the engine's FlexFEC stands for them.
  const std::string plain = EngineAnswer(false);
  EXPECT_EQ(OfferOurFec(plain, {FecCode::kRsfec}), plain);

  EXPECT_EQ(FecFrGroups(wire, "1"), (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 1002}}));
  EXPECT_TRUE(FecFrGroups(wire, "0").empty());
}

// Where the far end must not take the engine's FlexFEC-03 (our FEC off, a
// call between two peers): every FlexFEC-framed and RsFEC code leaves the
// video sections with its lines; the rest stays as it was.
TEST(FecSdpTest, WithoutFlexfecDropsEveryFecCodeOfTheVideoSections) {
  const std::string wire = OfferOurFec(kOffer, {FecCode::kRsfec, FecCode::kRsFlexfec});
  for (const std::string& offer : {std::string(kOffer), wire}) {
    const std::string out = WithoutFlexfec(offer);
    EXPECT_EQ(MLine(out, "video"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97");
    EXPECT_EQ(MLine(out, "audio"), "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    for (const char* gone : {"flexfec", "reed-solomon", "a=rtcp-fb:35", "a=fmtp:35"}) EXPECT_FALSE(Has(out, gone)) << gone;
    for (const char* kept : {"a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\n", "a=fmtp:97 apt=96\r\n",
                             "a=rtpmap:111 opus/48000/2\r\n", "a=ssrc:1000 cname:x\r\n"}) {
      EXPECT_TRUE(Has(out, kept)) << kept;
    }
  }
  // Nothing to drop: the text unchanged.
  const std::string plain = EngineAnswer(false);
  EXPECT_EQ(WithoutFlexfec(plain), plain);
  // An audio section's payload type of the same number is not the video's.
  const std::string audio_35 = std::string(kOffer).replace(std::string(kOffer).find("111\r\na=mid:0"), 3, "35");
  EXPECT_TRUE(Has(WithoutFlexfec(audio_35), "m=audio 9 UDP/TLS/RTP/SAVPF 35\r\n"));
}

// The whole exchange: offerer's codes, answerer's preference, whether the
// answering engine kept FlexFEC; what is accepted.
TEST(FecSdpTest, ACodeIsUsedOnlyWhereBothEndsTookIt) {
  struct Row {
    const char* what;
    std::vector<FecCode> offered, preferred;
    bool offer_flexfec, engine_keeps_flexfec;
    int code;  // accepted: 0 RsFEC, 1 RS FlexFEC, -1 none (XOR or nothing)
  } rows[] = {
      {"RsFEC both ways", {FecCode::kRsfec}, {FecCode::kRsfec}, true, true, 0},
      {"the answerer's preference", {FecCode::kRsfec, FecCode::kRsFlexfec}, {FecCode::kRsFlexfec, FecCode::kRsfec},
       true, true, 1},
      {"a code the answerer lacks", {FecCode::kRsFlexfec}, {FecCode::kRsfec}, true, true, -1},
      {"an answerer offering nothing of ours", {FecCode::kRsfec}, {}, true, true, -1},
      {"the answering engine refused FlexFEC", {FecCode::kRsfec}, {FecCode::kRsfec}, true, false, -1},
      {"ours offered without flexfec-03", {FecCode::kRsfec}, {FecCode::kRsfec}, false, false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string engine_offer = kOffer;
    std::string wire_offer = OfferOurFec(engine_offer, row.offered);
    if (!row.offer_flexfec) {
      // A peer naming only ours: no flexfec-03 lines, nor its payload type.
      for (const char* line : {"a=rtpmap:35 flexfec-03/90000\r\n", "a=rtcp-fb:35 transport-cc\r\n",
                               "a=fmtp:35 repair-window=10000000\r\n"}) {
        wire_offer.erase(wire_offer.find(line), strlen(line));
      }
      wire_offer.erase(wire_offer.find(" 35 "), 3);
      engine_offer = wire_offer;
    }
    std::vector<FecSdpSection> chosen;
    const std::string seen = EngineViewOfOffer(wire_offer, row.preferred, &chosen);
    EXPECT_FALSE(Has(seen, "reed-solomon-fec") || Has(seen, "flexfec-rs-01")) << "the engine knows none of ours";
    EXPECT_EQ(Has(seen, "a=rtpmap:35 flexfec-03/90000"), row.offer_flexfec);
    EXPECT_EQ(MLine(seen, "video"),
              row.offer_flexfec ? MLine(kOffer, "video") : std::string("m=video 9 UDP/TLS/RTP/SAVPF 96 97"));

    const std::string wire_answer = AnswerWithOurFec(EngineAnswer(row.engine_keeps_flexfec), &chosen);
    std::vector<FecSdpSection> accepted;
    const std::string engine_answer = EngineViewOfAnswer(wire_answer, engine_offer, &accepted);
    if (row.code < 0) {
      EXPECT_TRUE(chosen.empty());
      EXPECT_TRUE(accepted.empty());
      EXPECT_EQ(wire_answer, EngineAnswer(row.engine_keeps_flexfec)) << "XOR FlexFEC, or none, as the engine said";
      EXPECT_EQ(engine_answer, wire_answer);
      continue;
    }
    const FecCode code = row.code == 0 ? FecCode::kRsfec : FecCode::kRsFlexfec;
    const char* name = row.code == 0 ? kRsfecCodecName : kRsFlexfecCodecName;
    ASSERT_EQ(chosen.size(), 1u);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].mid, "1");
    EXPECT_EQ(accepted[0].code, code);
    EXPECT_EQ(chosen[0].code, code);
    const int wire_pt = accepted[0].wire_payload_type;
    EXPECT_EQ(chosen[0].wire_payload_type, wire_pt);
    EXPECT_TRUE(Has(wire_offer, "a=rtpmap:" + std::to_string(wire_pt) + " " + name + "/90000"));
    EXPECT_EQ(accepted[0].engine_payload_type, 35);
    // The wire answer names ours only; the offerer's engine gets flexfec-03
    // back under its own payload type.
    EXPECT_FALSE(Has(wire_answer, "flexfec-03"));
    EXPECT_TRUE(Has(wire_answer, "a=rtpmap:" + std::to_string(wire_pt) + " " + name + "/90000\r\n"));
    EXPECT_TRUE(Has(wire_answer, "a=rtcp-fb:" + std::to_string(wire_pt) + " transport-cc\r\n"));
    EXPECT_EQ(MLine(wire_answer, "video"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97 " + std::to_string(wire_pt));
    EXPECT_TRUE(Has(engine_answer, "a=rtpmap:35 flexfec-03/90000\r\n"));
    EXPECT_FALSE(Has(engine_answer, name));
    EXPECT_EQ(MLine(engine_answer, "video"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97 35");
    EXPECT_EQ(MLine(engine_answer, "audio"), MLine(wire_answer, "audio"));
  }
}

TEST(FecSdpTest, NegotiatedGroupsAreRegisteredOnEachSide) {
  const std::string wire_offer = OfferOurFec(kOffer, {FecCode::kRsfec});
  std::vector<FecSdpSection> chosen;
  EngineViewOfOffer(wire_offer, {FecCode::kRsfec}, &chosen);
  ASSERT_EQ(chosen.size(), 1u);
  FecRegistry& registry = FecRegistry::Get();
  int transport = 0;
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  FecStreamEntry base;
  base.delta = base.key = RsfecProtectionParams{0, 1, 0, 46, 0, 0};
  // The offerer sends the offer's group; the answerer receives it.
  EXPECT_EQ(RegisterNegotiatedFec(chosen, wire_offer, "", &transport, nullptr, base), 1);
  EXPECT_EQ(RegisterNegotiatedFec(chosen, EngineAnswer(true), wire_offer, nullptr, worker.get(), base), 1);
  EXPECT_EQ(RegisterNegotiatedFec(chosen, EngineAnswer(true), "", &transport + 1, nullptr, base), 0)
      << "the answer announces no group";

  webrtc::SimulatedClock clock(1000000);
  webrtc::RtpConfig rtp;
  rtp.ssrcs = {1000};
  const std::map<uint32_t, webrtc::RtpState> suspended;
  std::unique_ptr<webrtc::VideoFecGenerator> generator(static_cast<webrtc::VideoFecGenerator*>(
      vela_video_fec_generator(&transport, 1000, &rtp, &suspended, &clock)));
  ASSERT_TRUE(generator);
  EXPECT_EQ(generator->FecSsrc(), 1002u);
  webrtc::RtpPacketToSend media(nullptr, 300);
  media.SetPayloadType(96);
  media.SetSsrc(1000);
  media.SetSequenceNumber(1);
  media.SetMarker(true);
  media.AllocatePayload(200);
  generator->AddPacketAndGenerateFec(media);
  const auto fec = generator->GetFecPackets();
  ASSERT_FALSE(fec.empty());
  EXPECT_EQ(fec[0]->PayloadType(), chosen[0].wire_payload_type) << "the wire's payload type, not flexfec-03's";
  generator.reset();
  registry.ClearSend(&transport);
  registry.ClearReceive(worker.get());
}

// Which sending video sections lack an FEC-FR group for a track: the
// engine's FlexFEC-03 sender needs one for each track it sends.
struct SendingCase {
  const char* name;
  const char* video;  // the video section's lines after its m= and mid lines
  bool without_group;
};

constexpr SendingCase kSendingCases[] = {
    {"OneTrackWithItsGroup", "a=ssrc-group:FID 1000 1001\r\na=ssrc-group:FEC-FR 1000 1002\r\na=ssrc:1000 cname:x\r\n"
                             "a=ssrc:1001 cname:x\r\na=ssrc:1002 cname:x\r\n", false},
    {"OneTrackRetransmissionOnly", "a=ssrc-group:FID 1000 1001\r\na=ssrc:1000 cname:x\r\na=ssrc:1001 cname:x\r\n",
     true},
    {"UngroupedTrackButReceiveOnly", "a=recvonly\r\na=ssrc:1000 cname:x\r\n", false},
    {"Inactive", "a=inactive\r\na=ssrc:1000 cname:x\r\n", false},
    {"NoTrack", "a=sendrecv\r\n", false},
    {"LayersByRidWithoutSsrcs", "a=sendonly\r\na=rid:r0 send\r\na=rid:r1 send\r\na=simulcast:send r0;r1\r\n", true},
    {"SimulcastGroupedOnItsFirstLayer",
     "a=ssrc-group:SIM 1 2 3\r\na=ssrc-group:FEC-FR 1 11\r\na=ssrc:1 cname:x\r\na=ssrc:2 cname:x\r\n"
     "a=ssrc:3 cname:x\r\na=ssrc:11 cname:x\r\n", false},
    {"SimulcastWithoutGroups", "a=ssrc-group:SIM 1 2 3\r\na=ssrc:1 cname:x\r\na=ssrc:2 cname:x\r\na=ssrc:3 cname:x\r\n",
     true},
    {"TwoTracksOneWithoutItsGroup",
     "a=ssrc-group:FEC-FR 1000 1002\r\na=ssrc:1000 cname:x\r\na=ssrc:1002 cname:x\r\na=ssrc:2000 cname:y\r\n", true},
    {"TwoTracksEachWithItsGroup",
     "a=ssrc-group:FEC-FR 1000 1002\r\na=ssrc-group:FEC-FR 2000 2002\r\na=ssrc:1000 cname:x\r\n"
     "a=ssrc:1002 cname:x\r\na=ssrc:2000 cname:y\r\na=ssrc:2002 cname:y\r\n", false},
    {"GroupNamingAnotherTrack", "a=ssrc-group:FEC-FR 3000 1002\r\na=ssrc:1000 cname:x\r\na=ssrc:1002 cname:x\r\n",
     true},
};

class FecSdpSendingTest : public ::testing::TestWithParam<SendingCase> {};

TEST_P(FecSdpSendingTest, FlexfecLeavesOnlyASectionSendingATrackWithoutItsGroup) {
  const SendingCase& c = GetParam();
  const std::string sdp =
      std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
                  "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\na=ssrc:7 cname:x\r\n"
                  "m=video 9 UDP/TLS/RTP/SAVPF 96 97 35\r\na=mid:1\r\n"
                  "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
                  "a=rtpmap:35 flexfec-03/90000\r\na=rtcp-fb:35 transport-cc\r\na=fmtp:35 repair-window=10000000\r\n") +
      c.video;
  const std::vector<std::string> mids = SendingWithoutFecFr(sdp);
  EXPECT_EQ(mids, c.without_group ? std::vector<std::string>{"1"} : std::vector<std::string>{});
  std::vector<std::string> removed{"stale"};
  const std::string out = WithoutFlexfecIn(sdp, mids, &removed);
  if (!c.without_group) {
    EXPECT_EQ(out, sdp);
    EXPECT_TRUE(removed.empty());
    return;
  }
  EXPECT_EQ(removed, std::vector<std::string>{"1"});
  EXPECT_EQ(MLine(out, "video"), "m=video 9 UDP/TLS/RTP/SAVPF 96 97");
  for (const char* gone : {"flexfec-03", "a=rtcp-fb:35", "a=fmtp:35"}) EXPECT_FALSE(Has(out, gone)) << gone;
  // The rest stays: codecs, retransmission, SSRCs and groups, the audio.
  EXPECT_TRUE(Has(out, std::string("a=fmtp:97 apt=96\r\n") + c.video));
  EXPECT_TRUE(Has(out, "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\na=ssrc:7 cname:x\r\n"));
  // Another mid, or a section without flexfec-03: nothing removed.
  EXPECT_EQ(WithoutFlexfecIn(sdp, {"0"}, &removed), sdp);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(WithoutFlexfecIn(out, mids, &removed), out);
}

INSTANTIATE_TEST_SUITE_P(Sections, FecSdpSendingTest, ::testing::ValuesIn(kSendingCases),
                         [](const ::testing::TestParamInfo<SendingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::fec::sdp_cases
