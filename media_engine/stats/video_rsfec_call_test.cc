// Our Reed-Solomon FEC carrying a real call: two dependency factories with
// FlexFEC-03 on, the caller sending 640x360 VP8 to a callee it reaches only
// through testing/udp_relay. Before each side applies the other's
// description, the test does what each side's signalling does with it
// (fec_sdp.h): the offer gains our code beside flexfec-03, the answer takes
// it, each engine sees flexfec-03 in its place, and the negotiated streams
// are registered as ours (FecRegistry), so the caller's patched sender makes
// our generator and the callee's FlexFEC receive stream our receiver. The
// relay reads each datagram's RTP header (SRTP leaves it clear), drops every
// eighth packet of the video and every retransmission, and checks the FEC
// stream's payload type on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace video_rsfec_call_test {
namespace {

using fec::FecCode;
using fec::FecRegistry;
using fec::FecSdpSection;
using fec::FecStreamEntry;
using vela::testing::UdpRelay;
using namespace std::chrono_literals;

// The FEC lines of a description: the FEC-FR and FID groups and the
// FlexFEC-03 payload type (the caller's only video stream).
struct FecLines {
  uint32_t media = 0, fec = 0, rtx = 0;
  int payload_type = -1;
};

FecLines ReadFecLines(const std::string& sdp) {
  FecLines lines;
  std::smatch m;
  if (std::regex_search(sdp, m, std::regex("a=ssrc-group:FEC-FR (\\d+) (\\d+)"))) {
    lines.media = static_cast<uint32_t>(std::stoul(m[1]));
    lines.fec = static_cast<uint32_t>(std::stoul(m[2]));
  }
  if (std::regex_search(sdp, m, std::regex("a=ssrc-group:FID (\\d+) (\\d+)"))) {
    lines.rtx = static_cast<uint32_t>(std::stoul(m[2]));
  }
  if (std::regex_search(sdp, m, std::regex("a=rtpmap:(\\d+) flexfec-03/90000"))) {
    lines.payload_type = std::stoi(m[1]);
  }
  return lines;
}

// The caller-to-callee video as the relay sees it.
class FecRelayFilter {
 public:
  struct Counts {
    uint64_t media = 0;    // media packets passed
    uint64_t dropped = 0;  // media packets dropped
    uint64_t rtx_dropped = 0;
    uint64_t fec = 0;           // FEC stream packets passed
    uint64_t fec_wrong_pt = 0;  // of them, not under the negotiated payload type
  };
  void SetStreams(const FecLines& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = lines;
  }
  // Drops every n-th media packet and every retransmission (0: none).
  void DropEvery(int n) { drop_every_.store(n); }
  Counts Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(counts_, {});
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    const std::optional<uint32_t> rtp = UplinkRtpSsrc(d, p, n);
    if (!rtp) return UdpRelay::kPass;
    const uint32_t ssrc = *rtp;
    const int every = drop_every_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssrc == lines_.fec) {
      ++counts_.fec;
      if ((p[1] & 0x7f) != lines_.payload_type) ++counts_.fec_wrong_pt;
    } else if (ssrc == lines_.rtx && every > 0) {
      ++counts_.rtx_dropped;
      return UdpRelay::kDrop;
    } else if (ssrc == lines_.media) {
      if (every > 0 && ++seen_ % every == 0) {
        ++counts_.dropped;
        return UdpRelay::kDrop;
      }
      ++counts_.media;
    }
    return UdpRelay::kPass;
  }

 private:
  std::atomic<int> drop_every_{0};
  std::mutex mutex_;
  FecLines lines_;
  uint64_t seen_ = 0;
  Counts counts_;
};

struct CodeRow {
  const char* name;
  FecCode code;
  int fec_type;  // "fecType": 1 Cauchy, 0 Vandermonde (RsFEC)
  // RsFEC at its registered level (the release's FEC controller, which
  // leaves it alone) rebuilds every drop. Our controller's level, and RS
  // FlexFEC's count from the release's controller, follow the reported
  // loss: they rebuild some.
  bool our_controller;
  bool every_drop;
  // Retransmissions negotiated. Without, our controller protects every
  // frame (as for a long round trip); with them and a short one it leaves
  // delta frames to retransmission.
  bool nack;
  // The callee's "fecType" when it differs from the caller's (-1: the
  // same): decodes fail verification and the stream goes unprotected. A
  // group of one packet is a copy under either code (rebuilt right), so the
  // groups then span three frames (the flat pattern's frames are a packet).
  int callee_fec_type = -1;
};

class VideoRsfecCallTest : public ::testing::TestWithParam<CodeRow> {};

TEST_P(VideoRsfecCallTest, OurCodeRebuildsWhatTheRelayDrops) {
  const CodeRow& row = GetParam();
  auto config = std::make_shared<MvxConfig>();
  config->WithLock([&](MvxConfig& c) { c.video_fec_config_v2_.fec_type = row.fec_type; });
  std::shared_ptr<MvxConfig> callee_config = config;
  if (row.callee_fec_type >= 0) {
    callee_config = std::make_shared<MvxConfig>();
    callee_config->WithLock([&](MvxConfig& c) { c.video_fec_config_v2_.fec_type = row.callee_fec_type; });
  }
  StatsCallRig rig(AudioDeviceChoice::kTest, config, 440, 0.5, [&](zuv::base::PcFactoryEnvironment& env) {
    env.flexfec = true;
    env.release_fec_controller = !row.our_controller;
  });
  ASSERT_TRUE(rig.caller && rig.callee);
  auto filter = std::make_shared<FecRelayFilter>();
  uint16_t callee_port = 0;
  auto relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);
  rig.AddVideoStream("video-rsfec", 640, 360, 30);

  FecRegistry& registry = FecRegistry::Get();
  const rtc::Thread* callee_worker = rig.callee->worker_thread();
  std::mutex mutex;
  std::string caller_offer;  // as the caller's engine made it
  FecLines offered;
  std::vector<FecSdpSection> chosen, accepted;
  const void* caller_transport = nullptr;
  int receive_made = 0, send_made = 0;
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1500000;
  // What each side's signalling does with the other's description on the
  // way: the caller offers our code beside flexfec-03, the callee takes it,
  // and each engine gets flexfec-03 in its place, our streams registered.
  options.before_remote = [&](bool at_caller, webrtc::PeerConnectionInterface& pc, std::string& sdp) {
    FecStreamEntry base;
    base.config = at_caller ? config : callee_config;
    // The level of 10 % loss in the highest RTT class, a group per frame
    // (three with the codes mismatched).
    base.delta.fec_level = base.key.fec_level = 4 + 21 * 2;
    base.delta.max_fec_frames = base.key.max_fec_frames = row.callee_fec_type >= 0 ? 3 : 1;
    std::lock_guard<std::mutex> lock(mutex);
    if (!row.nack) sdp = std::regex_replace(sdp, std::regex("a=rtcp-fb:\\d+ nack\r\n"), "");
    if (!at_caller) {
      caller_offer = sdp;
      offered = ReadFecLines(sdp);
      const std::string wire = fec::OfferOurFec(sdp, {row.code});
      sdp = fec::EngineViewOfOffer(wire, {row.code}, &chosen);
      receive_made = fec::RegisterNegotiatedFec(chosen, "", wire, nullptr, callee_worker, base);
    } else {
      const std::string wire = fec::AnswerWithOurFec(sdp, &chosen);
      sdp = fec::EngineViewOfAnswer(wire, caller_offer, &accepted);
      caller_transport = ConnectionSendTransport(&pc);
      if (caller_transport) {
        send_made = fec::RegisterNegotiatedFec(accepted, caller_offer, wire, caller_transport, nullptr, base);
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(receive_made, 1) << "offer: FEC-FR " << offered.media << " " << offered.fec << ", flexfec-03 "
                               << offered.payload_type;
    ASSERT_EQ(accepted.size(), 1u) << "the callee took our code";
    ASSERT_EQ(send_made, 1);
    EXPECT_EQ(accepted[0].code, row.code);
    EXPECT_EQ(accepted[0].engine_payload_type, offered.payload_type);
    EXPECT_NE(accepted[0].wire_payload_type, offered.payload_type) << "flexfec-03 stays XOR on the wire";
    offered.payload_type = accepted[0].wire_payload_type;
  }
  EXPECT_EQ(registry.LiveGenerators(caller_transport, offered.media), 1);
  EXPECT_EQ(registry.Receivers(callee_worker, offered.media).receivers, 1);
  relay->Set(UdpRelay::kBoth, {.delay_ms = 40});
  filter->SetStreams(offered);

  // Losses no retransmission repairs: only FEC completes the frames.
  const FecRegistry::ReceiveCounters before = registry.Receivers(callee_worker, offered.media);
  const int frames_before = rig.call->received().frames();
  const int64_t sent_before = rig.video->frames_sent();
  // The flat pattern costs about a packet a frame: some 30 drops.
  filter->DropEvery(8);
  std::this_thread::sleep_for(8s);
  filter->DropEvery(0);
  const int frames = rig.call->received().frames() - frames_before;
  const int64_t sent = rig.video->frames_sent() - sent_before;
  std::this_thread::sleep_for(500ms);
  const FecRelayFilter::Counts relayed = filter->Take();
  const FecRegistry::ReceiveCounters after = registry.Receivers(callee_worker, offered.media);
  const int64_t recovered = after.recovered - before.recovered;

  ASSERT_GT(relayed.dropped, 20u) << relayed.media << " passed";
  if (row.nack) {
    EXPECT_GT(relayed.rtx_dropped, 0u) << "the callee asked for the drops again";
  }
  EXPECT_GT(relayed.fec, 0u);
  EXPECT_EQ(relayed.fec_wrong_pt, 0u);
  EXPECT_GT(after.fec_packets - before.fec_packets, 0);
  const int64_t refused = after.failed_verifications - before.failed_verifications;
  if (row.callee_fec_type >= 0) {
    // The other code's parity: refused, the drops left unrepaired (a group
    // of one packet is rebuilt right).
    EXPECT_GT(refused * 2, static_cast<int64_t>(relayed.dropped)) << relayed.fec << " FEC packets, " << recovered
                                                                   << " rebuilt";
    EXPECT_LE(recovered * 4, static_cast<int64_t>(relayed.dropped)) << refused << " refused";
    EXPECT_GT(frames, 0);
  } else {
    EXPECT_GT(recovered, 0) << relayed.dropped << " dropped, " << relayed.fec << " FEC packets";
    EXPECT_EQ(refused, 0);
  }
  EXPECT_LE(recovered, static_cast<int64_t>(relayed.dropped));
  if (row.every_drop) {
    // A drop near the window's end may wait for a group that closes after it.
    EXPECT_GE(recovered + 3, static_cast<int64_t>(relayed.dropped)) << relayed.fec << " FEC packets";
    EXPECT_GE(frames * 10, sent * 8) << "frames froze: " << frames << " of " << sent << " shown";
  }
  EXPECT_EQ(rig.call->received().undecodable(), 0) << "a rebuilt packet damaged a picture";
  EXPECT_EQ(registry.LiveGenerators(caller_transport, offered.media), 1);

  rig.call.reset();
  registry.ClearSend(caller_transport);
  registry.ClearReceive(callee_worker);
  EXPECT_EQ(registry.Receivers(callee_worker, offered.media).receivers, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, VideoRsfecCallTest,
                         ::testing::Values(CodeRow{"rsfec_cauchy", FecCode::kRsfec, 1, false, true, true},
                                           CodeRow{"rsfec_vandermonde", FecCode::kRsfec, 0, false, true, true},
                                           CodeRow{"rsfec_our_controller", FecCode::kRsfec, 1, true, false, false},
                                           CodeRow{"rs_flexfec", FecCode::kRsFlexfec, 1, true, false, true},
                                           CodeRow{"rsfec_fec_type_mismatch", FecCode::kRsfec, 1, false, false, false, 0}),
                         [](const ::testing::TestParamInfo<CodeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace video_rsfec_call_test
}  // namespace vela::media
