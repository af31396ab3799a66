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
// stream's payload type on the wire; with retransmissions negotiated it then
// drops the FEC stream too, so that only a retransmission repairs a drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/stats/our_fec_call_test_support.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/video_recv_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/rtp_rtcp/include/flexfec_receiver.h"
#include "modules/rtp_rtcp/include/flexfec_sender.h"
#include "modules/rtp_rtcp/include/rtp_header_extension_map.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "system_wrappers/include/clock.h"
#include "pc/session_description.h"
#include "testing/common/loopback_util.h"
#include "testing/common/wait_until.h"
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

// The caller-to-callee video as the relay sees it.
class FecRelayFilter {
 public:
  struct Counts {
    uint64_t media = 0;    // media packets passed
    uint64_t dropped = 0;  // media packets dropped
    uint64_t rtx = 0;  // retransmissions passed
    uint64_t rtx_dropped = 0;
    uint64_t fec = 0;           // FEC stream packets passed
    uint64_t fec_wrong_pt = 0;  // of them, not under the negotiated payload type
    uint64_t fec_dropped = 0;
  };
  void SetStreams(const FecLines& lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = lines;
  }
  // Drops every n-th media packet and every retransmission (0: none).
  void DropEvery(int n) { drop_every_.store(n); }
  // Drops every FEC packet, and lets the retransmissions of the drops pass
  // (false: as DropEvery says).
  void DropFecOnly(bool on) { fec_only_.store(on); }
  Counts Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(counts_, {});
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    const std::optional<uint32_t> rtp = UplinkRtpSsrc(d, p, n);
    if (!rtp) return UdpRelay::kPass;
    const uint32_t ssrc = *rtp;
    const int every = drop_every_.load();
    const bool fec_only = fec_only_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssrc == lines_.fec) {
      if (fec_only) {
        ++counts_.fec_dropped;
        return UdpRelay::kDrop;
      }
      ++counts_.fec;
      if ((p[1] & 0x7f) != lines_.payload_type) ++counts_.fec_wrong_pt;
    } else if (ssrc == lines_.rtx) {
      if (every > 0 && !fec_only) {
        ++counts_.rtx_dropped;
        return UdpRelay::kDrop;
      }
      ++counts_.rtx;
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
  std::atomic<bool> fec_only_{false};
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
  OurFecSignalling signalling;
  std::mutex& mutex = signalling.mutex;
  FecLines& offered = signalling.offered;
  const std::vector<FecSdpSection>& accepted = signalling.accepted;
  const void* const& caller_transport = signalling.caller_transport;
  const int &receive_made = signalling.receive_made, &send_made = signalling.send_made;
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1500000;
  options.before_remote = [&](bool at_caller, webrtc::PeerConnectionInterface& pc, std::string& sdp) {
    FecStreamEntry base;
    base.config = at_caller ? config : callee_config;
    // The level of 10 % loss in the highest RTT class, a group per frame
    // (three with the codes mismatched).
    base.delta.fec_level = base.key.fec_level = 4 + 21 * 2;
    base.delta.max_fec_frames = base.key.max_fec_frames = row.callee_fec_type >= 0 ? 3 : 1;
    std::lock_guard<std::mutex> lock(mutex);
    if (!row.nack) sdp = std::regex_replace(sdp, std::regex("a=rtcp-fb:\\d+ nack\r\n"), "");
    signalling.Pass(at_caller, pc, sdp, row.code, base, callee_worker);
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

  // The callee's receive statistics of the stream: their FEC count is ours.
  WebrtcStatistics statistics;
  auto sources = std::make_unique<VideoReceiverSources>(&statistics, &rig.callee->receive_stats_routes()->video);
  sources->Ensure(offered.media);
  auto stats_recovered = [&] {
    int64_t n = -1;
    for (StatsEvent& e : CollectEvents(statistics, VideoRecvStreamStatsSource::kModule, std::to_string(offered.media)))
      if (e.event == "stats") n = e.attributes["attr_fec_recovered_packets"].asInt64();
    return n;
  };

  // Losses no retransmission repairs: only FEC completes the frames.
  stats_recovered();  // a period starts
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
  // Read back to back with the registry (a packet rebuilt between the two
  // reads counts in one only).
  EXPECT_NEAR(stats_recovered(), recovered, 1) << "fec_recovered_packets of the callee's receive statistics";

  ASSERT_GT(relayed.dropped, 20u) << relayed.media << " passed";
  EXPECT_GT(relayed.fec, 0u);
  EXPECT_EQ(relayed.fec_wrong_pt, 0u);
  EXPECT_GT(after.fec_packets - before.fec_packets, 0);
  const int64_t refused = after.failed_verifications - before.failed_verifications;
  std::printf("%s: %llu dropped, %lld rebuilt, %lld refused, %llu FEC packets, %d of %lld frames shown\n", row.name,
              static_cast<unsigned long long>(relayed.dropped), static_cast<long long>(recovered),
              static_cast<long long>(refused), static_cast<unsigned long long>(relayed.fec), frames,
              static_cast<long long>(sent));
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

  if (row.nack) {
    // Drops the FEC cannot rebuild (its packets dropped too): whether FEC
    // would have rebuilt a drop before the next frame showed the gap no
    // longer matters, the callee asks for each again. The FEC stream stays
    // dropped a while after the last media drop, so that no late parity
    // rebuilds one.
    const FecRegistry::ReceiveCounters unprotected_before = registry.Receivers(callee_worker, offered.media);
    filter->DropFecOnly(true);
    filter->DropEvery(8);
    std::this_thread::sleep_for(3s);
    filter->DropEvery(0);
    std::this_thread::sleep_for(300ms);
    filter->DropFecOnly(false);
    std::this_thread::sleep_for(500ms);
    const FecRelayFilter::Counts unprotected = filter->Take();
    const int64_t rebuilt = registry.Receivers(callee_worker, offered.media).recovered - unprotected_before.recovered;
    std::printf("%s without FEC: %llu dropped, %lld rebuilt, %llu FEC packets dropped, %llu retransmissions\n",
                row.name, static_cast<unsigned long long>(unprotected.dropped), static_cast<long long>(rebuilt),
                static_cast<unsigned long long>(unprotected.fec_dropped),
                static_cast<unsigned long long>(unprotected.rtx));
    ASSERT_GT(unprotected.dropped, 5u);
    EXPECT_GT(unprotected.fec_dropped, 0u);
    EXPECT_EQ(rebuilt, 0) << "a drop rebuilt without its FEC packets";
    EXPECT_GE(unprotected.rtx, unprotected.dropped) << "the callee did not ask for every drop again";
  }

  sources.reset();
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


// The release's XOR FlexFEC-03 between two of our engines (nothing
// registered as ours), retransmissions off: the relay drops every eighth
// video packet, the callee's FlexFEC receive stream rebuilds some, and its
// receive statistics count them ("fec_recovered_packets"); no picture is
// damaged. (A drop it cannot rebuild freezes the picture until the key
// frame asked for after 3 s, so the frames shown are not asked for here.)
TEST(VideoFlexfecCallTest, TheReleasesFlexfecRepairsCountInTheReceiveStatistics) {
  StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5,
                   [&](zuv::base::PcFactoryEnvironment& env) {
                     env.flexfec = true;
                     env.release_fec_controller = true;
                   });
  ASSERT_TRUE(rig.caller && rig.callee);
  auto filter = std::make_shared<FecRelayFilter>();
  uint16_t callee_port = 0;
  auto relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);
  rig.AddVideoStream("video-flexfec", 640, 360, 30);
  std::mutex mutex;
  FecLines offered;
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1500000;
  options.before_remote = [&](bool at_caller, webrtc::PeerConnectionInterface&, std::string& sdp) {
    sdp = std::regex_replace(sdp, std::regex("a=rtcp-fb:\\d+ nack\r\n"), "");
    std::lock_guard<std::mutex> lock(mutex);
    if (!at_caller) offered = ReadFecLines(sdp);
  };
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_NE(offered.fec, 0u) << "the caller offers a FlexFEC stream";
    filter->SetStreams(offered);
  }
  EXPECT_EQ(FecRegistry::Get().Receivers(rig.callee->worker_thread(), offered.media).receivers, 0);
  relay->Set(UdpRelay::kBoth, {.delay_ms = 40});
  WebrtcStatistics statistics;
  auto sources = std::make_unique<VideoReceiverSources>(&statistics, &rig.callee->receive_stats_routes()->video);
  sources->Ensure(offered.media);
  auto stats_recovered = [&] {
    int64_t n = -1;
    for (StatsEvent& e : CollectEvents(statistics, VideoRecvStreamStatsSource::kModule, std::to_string(offered.media)))
      if (e.event == "stats") n = e.attributes["attr_fec_recovered_packets"].asInt64();
    return n;
  };
  std::this_thread::sleep_for(1s);
  filter->Take();
  stats_recovered();  // a period starts
  filter->DropEvery(8);
  std::this_thread::sleep_for(8s);
  filter->DropEvery(0);
  std::this_thread::sleep_for(500ms);
  const FecRelayFilter::Counts relayed = filter->Take();
  const int64_t recovered = stats_recovered();
  std::printf("XOR FlexFEC: %llu dropped, %lld rebuilt, %llu FlexFEC packets, %d undecodable\n",
              static_cast<unsigned long long>(relayed.dropped), static_cast<long long>(recovered),
              static_cast<unsigned long long>(relayed.fec), rig.call->received().undecodable());
  ASSERT_GT(relayed.dropped, 20u);
  EXPECT_GT(relayed.fec, 0u);
  EXPECT_GT(recovered * 2, static_cast<int64_t>(relayed.dropped)) << "FlexFEC's rebuilds, as the statistics count them";
  EXPECT_LE(recovered, static_cast<int64_t>(relayed.dropped));
  EXPECT_EQ(rig.call->received().undecodable(), 0) << "a rebuilt packet damaged a picture";
  sources.reset();
}

// Three simulcast layers, each with an RsFEC stream of its own: the
// caller's offer names the layers (SIM) with a retransmission and an FEC-FR
// group each, the negotiated FEC-FR groups are registered as ours, and the
// caller's patched sender makes one generator per layer under that layer's
// FEC SSRC. The relay reads the RTP headers and lengths: an RsFEC packet is
// its header, 8 bytes and a block as long as its group's longest member,
// and the transport's protection adds the same tag to each packet, so its
// wire length less its RTP header and 8 equals the wire length of one of
// its layer's recent media packets.
constexpr uint32_t kLayerSsrcs[] = {1000, 1010, 1020};
constexpr uint32_t kRtxOffset = 1, kFecOffset = 5;

std::string ThreeLayersWithFecOffer(const std::string& sdp) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
  if (!offer) return sdp;
  for (cricket::ContentInfo& content : offer->description()->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media || media->type() != cricket::MEDIA_TYPE_VIDEO || media->streams().size() != 1) continue;
    cricket::StreamParams& stream = media->mutable_streams()[0];
    stream.ssrcs.clear();
    stream.ssrc_groups.clear();
    cricket::SsrcGroup sim(cricket::kSimSsrcGroupSemantics, {});
    for (uint32_t primary : kLayerSsrcs) {
      stream.ssrcs.push_back(primary);
      stream.AddFidSsrc(primary, primary + kRtxOffset);
      stream.AddFecFrSsrc(primary, primary + kFecOffset);
      sim.ssrcs.push_back(primary);
    }
    stream.ssrc_groups.push_back(sim);
  }
  std::string text;
  offer->ToString(&text);
  return text;
}

class LayerRelayFilter {
 public:
  struct Layer {
    uint64_t media = 0, fec = 0;
    uint64_t fec_matched = 0;  // RsFEC packets whose block fits a recent media packet of the layer
    uint64_t fec_matched_elsewhere = 0;  // ... of another layer and not of this one
    uint64_t fec_fit_others = 0;         // ... of another layer, whether or not of this one
    uint64_t fec_wrong_pt = 0;
    uint64_t dropped = 0;
  };
  void SetPayloadType(int pt) { payload_type_.store(pt); }
  // Drops every n-th media packet of layer 0 and every retransmission (0: none).
  void DropLayer0Every(int n) { drop_every_.store(n); }
  uint64_t Layer0Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return layers_[0].dropped;
  }
  std::array<Layer, 3> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(layers_, {});
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    const std::optional<uint32_t> rtp = UplinkRtpSsrc(d, p, n);
    if (!rtp) return UdpRelay::kPass;
    const uint32_t ssrc = *rtp;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 3; ++i) {
      Layer& layer = layers_[i];
      if (ssrc == kLayerSsrcs[i] + kRtxOffset) {
        return drop_every_.load() > 0 ? UdpRelay::kDrop : UdpRelay::kPass;
      }
      if (ssrc == kLayerSsrcs[i]) {
        // A dropped packet was sent all the same: the blocks that protect it
        // are as long as it is.
        recent_[i][next_[i]++ % recent_[i].size()] = n;
        const int every = drop_every_.load();
        if (i == 0 && every > 0 && ++seen_ % every == 0) {
          ++layer.dropped;
          return UdpRelay::kDrop;
        }
        ++layer.media;
        return UdpRelay::kPass;
      }
      if (ssrc == kLayerSsrcs[i] + kFecOffset) {
        ++layer.fec;
        if ((p[1] & 0x7f) != payload_type_.load()) ++layer.fec_wrong_pt;
        const size_t header = RtpHeaderLength(p, n);
        if (header > 0 && n >= header + 8) {
          const size_t block = n - header - 8;
          auto fits = [&](int j) { return std::find(recent_[j].begin(), recent_[j].end(), block) != recent_[j].end(); };
          if (fits((i + 1) % 3) || fits((i + 2) % 3)) ++layer.fec_fit_others;
          if (fits(i)) {
            ++layer.fec_matched;
          } else if (fits((i + 1) % 3) || fits((i + 2) % 3)) {
            ++layer.fec_matched_elsewhere;
          }
        }
        return UdpRelay::kPass;
      }
    }
    return UdpRelay::kPass;
  }

 private:
  // The fixed header, CSRCs and header extensions; 0 when they overrun.
  static size_t RtpHeaderLength(const uint8_t* p, size_t n) {
    size_t length = 12 + 4 * (p[0] & 0x0f);
    if (p[0] & 0x10) {
      if (n < length + 4) return 0;
      length += 4 + 4 * ((size_t{p[length + 2]} << 8) | p[length + 3]);
    }
    return length <= n ? length : 0;
  }

  std::atomic<int> payload_type_{-1};
  std::atomic<int> drop_every_{0};
  std::mutex mutex_;
  std::array<Layer, 3> layers_;
  std::array<std::array<size_t, 32>, 3> recent_{};
  std::array<size_t, 3> next_{};
  uint64_t seen_ = 0;
};

TEST(VideoRsfecSimulcastCallTest, EachLayerHasItsOwnRsfecStream) {
  auto config = std::make_shared<MvxConfig>();
  StatsCallRig rig(AudioDeviceChoice::kTest, config, 440, 0.5, [&](zuv::base::PcFactoryEnvironment& env) {
    env.flexfec = true;
    env.release_fec_controller = true;
  });
  ASSERT_TRUE(rig.caller && rig.callee);
  auto filter = std::make_shared<LayerRelayFilter>();
  uint16_t callee_port = 0;
  auto relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);
  rig.AddVideoStream("video-layers", 1280, 720, 30);

  FecRegistry& registry = FecRegistry::Get();
  const rtc::Thread* callee_worker = rig.callee->worker_thread();
  OurFecSignalling signalling;
  std::mutex& mutex = signalling.mutex;
  const std::vector<FecSdpSection>& accepted = signalling.accepted;
  const void* const& caller_transport = signalling.caller_transport;
  const int &receive_made = signalling.receive_made, &send_made = signalling.send_made;
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 3000000;
  options.rewrite_offer = ThreeLayersWithFecOffer;
  options.before_remote = [&](bool at_caller, webrtc::PeerConnectionInterface& pc, std::string& sdp) {
    FecStreamEntry base;
    base.config = config;
    base.delta.fec_level = base.key.fec_level = 4 + 21 * 2;
    base.delta.max_fec_frames = base.key.max_fec_frames = 1;
    std::lock_guard<std::mutex> lock(mutex);
    sdp = std::regex_replace(sdp, std::regex("a=rtcp-fb:\\d+ nack\r\n"), "");
    signalling.Pass(at_caller, pc, sdp, FecCode::kRsfec, base, callee_worker);
  };
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(accepted.size(), 1u) << "the callee took our code";
    ASSERT_EQ(send_made, 3) << "one RsFEC stream per layer";
    EXPECT_EQ(receive_made, 3);
    filter->SetPayloadType(accepted[0].wire_payload_type);
  }
  for (uint32_t ssrc : kLayerSsrcs) {
    FecStreamEntry entry;
    ASSERT_TRUE(registry.SendEntry(caller_transport, ssrc, &entry));
    EXPECT_EQ(entry.fec_ssrc, ssrc + kFecOffset);
    EXPECT_EQ(registry.LiveGenerators(caller_transport, ssrc), 1) << ssrc;
  }
  // The callee receives the first layer, with its RsFEC stream.
  EXPECT_EQ(registry.Receivers(callee_worker, kLayerSsrcs[0]).receivers, 1);
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  for (const auto& s : rig.call->caller_connection()->GetSenders())
    if (s->media_type() == cricket::MEDIA_TYPE_VIDEO) sender = s;
  ASSERT_TRUE(sender);
  // Each layer at its size, and sent from a modest estimate on: the flat
  // pattern needs little, and a loaded machine's estimate can fall below
  // the release's 600 kbit/s minimum of the top layer.
  webrtc::RtpParameters parameters = sender->GetParameters();
  ASSERT_EQ(parameters.encodings.size(), 3u);
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  const int kLayerMaxBps[] = {150000, 400000, 800000};
  for (int i = 0; i < 3; ++i) {
    parameters.encodings[i].min_bitrate_bps = 30000;
    parameters.encodings[i].max_bitrate_bps = kLayerMaxBps[i];
  }
  ASSERT_TRUE(sender->SetParameters(parameters).ok());

  // All three layers, the first losing every eighth packet.
  std::this_thread::sleep_for(2s);
  filter->Take();
  const FecRegistry::ReceiveCounters before = registry.Receivers(callee_worker, kLayerSsrcs[0]);
  // Six seconds at least, and on until the first layer lost 24 packets: a
  // loaded machine encodes fewer frames a second, and under AddressSanitizer
  // beside the suite six seconds held as few as 6 losses.
  filter->DropLayer0Every(8);
  const auto drops_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(6s);
  vela::testing::WaitUntil([&] { return filter->Layer0Dropped() >= 24; }, 20s);
  filter->DropLayer0Every(0);
  std::printf("first layer's losses over %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - drops_start).count());
  std::this_thread::sleep_for(500ms);
  const std::array<LayerRelayFilter::Layer, 3> all = filter->Take();
  const FecRegistry::ReceiveCounters after = registry.Receivers(callee_worker, kLayerSsrcs[0]);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const LayerRelayFilter::Layer& layer = all[i];
    std::printf("layer %d: %llu media, %llu RsFEC (%llu fit its media, %llu only another layer's, %llu another's "
                "too), %llu dropped\n",
                i, static_cast<unsigned long long>(layer.media), static_cast<unsigned long long>(layer.fec),
                static_cast<unsigned long long>(layer.fec_matched),
                static_cast<unsigned long long>(layer.fec_matched_elsewhere),
                static_cast<unsigned long long>(layer.fec_fit_others),
                static_cast<unsigned long long>(layer.dropped));
    EXPECT_GT(layer.media, 100u);
    EXPECT_GT(layer.fec, 50u);
    EXPECT_EQ(layer.fec_wrong_pt, 0u);
    EXPECT_GE(layer.fec_matched * 10, layer.fec * 9) << "RsFEC blocks of another layer's packets";
    EXPECT_LE(layer.fec_matched_elsewhere * 20, layer.fec);
  }
  // Every eighth of a packet-a-frame layer: 22 in 6 s at 30 frames a second,
  // 17 where a loaded machine's encoder keeps 20, 24 once the wait above
  // ran on; enough drops to rebuild.
  ASSERT_GT(all[0].dropped, 12u);
  const int64_t recovered = after.recovered - before.recovered;
  EXPECT_GE(recovered + 3, static_cast<int64_t>(all[0].dropped)) << "the first layer's drops rebuilt";
  EXPECT_LE(recovered, static_cast<int64_t>(all[0].dropped));
  EXPECT_EQ(after.failed_verifications - before.failed_verifications, 0);
  EXPECT_EQ(rig.call->received().undecodable(), 0);

  // The top layer switched off: its RsFEC stream stops, the others go on.
  parameters = sender->GetParameters();
  parameters.encodings[2].active = false;
  ASSERT_TRUE(sender->SetParameters(parameters).ok());
  std::this_thread::sleep_for(1s);
  filter->Take();
  std::this_thread::sleep_for(2s);
  const std::array<LayerRelayFilter::Layer, 3> off = filter->Take();
  EXPECT_EQ(off[2].media, 0u);
  EXPECT_EQ(off[2].fec, 0u) << "the top layer's RsFEC stream outlived it";
  EXPECT_GT(off[0].fec, 10u);
  EXPECT_GT(off[1].fec, 10u);

  rig.call.reset();
  registry.ClearSend(caller_transport);
  registry.ClearReceive(callee_worker);
}


// The release's XOR FlexFEC-03 sender and receiver on a frame of this
// engine's packets, its extensions written as the engine's sender writes
// them before it hands a packet to FlexFEC (transport sequence number,
// absolute send time and transmission offset, distinct in each packet).
// The receiver zeroes those three in every media packet it takes, so a
// packet it rebuilds carries them zeroed: each rebuilt packet equals the
// one sent but for those zeros, its payload byte for byte. In the second
// row the frame's first packet carries an extension more, ahead of the
// others (as a key frame's first packet does), so that its written
// extensions lie where the other packets' payloads are.
struct FlexfecFrameRow {
  const char* name;
  bool first_longer;
};

class ReleaseFlexfecFrameTest : public ::testing::TestWithParam<FlexfecFrameRow> {};

TEST_P(ReleaseFlexfecFrameTest, RebuildsEachDroppedPacketAsSentButItsPacerFields) {
  constexpr uint32_t kMediaSsrc = 1000, kFecSsrc = 2000;
  constexpr int kPackets = 4;
  webrtc::RtpHeaderExtensionMap extensions;
  extensions.Register<webrtc::TransportSequenceNumber>(1);
  extensions.Register<webrtc::AbsoluteSendTime>(2);
  extensions.Register<webrtc::TransmissionOffset>(3);
  extensions.Register<webrtc::VideoOrientation>(4);
  webrtc::SimulatedClock clock(1000000);
  std::vector<webrtc::RtpPacketToSend> sent;
  for (int i = 0; i < kPackets; ++i) {
    webrtc::RtpPacketToSend packet(&extensions);
    packet.SetPayloadType(96);
    packet.SetSsrc(kMediaSsrc);
    packet.SetSequenceNumber(static_cast<uint16_t>(65534 + i));
    packet.SetTimestamp(90000);
    packet.SetMarker(i == kPackets - 1);
    packet.set_packet_type(webrtc::RtpPacketMediaType::kVideo);
    if (i == 0 && GetParam().first_longer) packet.SetExtension<webrtc::VideoOrientation>(webrtc::kVideoRotation_90);
    packet.SetExtension<webrtc::TransportSequenceNumber>(static_cast<uint16_t>(0x1111 * (i + 1)));
    packet.SetExtension<webrtc::AbsoluteSendTime>(0x010203u * (i + 1));
    packet.SetExtension<webrtc::TransmissionOffset>(0x000405 * (i + 1));
    const size_t length = 300 - 40 * i;
    uint8_t* payload = packet.AllocatePayload(length);
    for (size_t b = 0; b < length; ++b) payload[b] = static_cast<uint8_t>(b * 7 + i * 31 + 1);
    sent.push_back(packet);
  }
  std::vector<webrtc::RtpPacketReceived> fec;
  {
    webrtc::FlexfecSender sender(118, kFecSsrc, kMediaSsrc, "", {}, {}, nullptr, &clock);
    const webrtc::FecProtectionParams params{255, 1, webrtc::kFecMaskRandom};
    sender.SetProtectionParameters(params, params);
    for (const webrtc::RtpPacketToSend& packet : sent) sender.AddPacketAndGenerateFec(packet);
    for (const auto& packet : sender.GetFecPackets()) {
      webrtc::RtpPacketReceived received(&extensions);
      ASSERT_TRUE(received.Parse(packet->Buffer()));
      fec.push_back(received);
    }
  }
  ASSERT_FALSE(fec.empty());

  struct Collect : webrtc::RecoveredPacketReceiver {
    void OnRecoveredPacket(const uint8_t* p, size_t n) override { packets.emplace_back(p, p + n); }
    std::vector<std::vector<uint8_t>> packets;
  };
  for (int dropped = 0; dropped < kPackets; ++dropped) {
    SCOPED_TRACE(dropped);
    Collect rebuilt;
    webrtc::FlexfecReceiver receiver(&clock, kFecSsrc, kMediaSsrc, &rebuilt);
    for (int i = 0; i < kPackets; ++i) {
      if (i == dropped) continue;
      webrtc::RtpPacketReceived received(&extensions);
      ASSERT_TRUE(received.Parse(sent[i].Buffer()));
      receiver.OnRtpPacket(received);
    }
    for (const webrtc::RtpPacketReceived& packet : fec) receiver.OnRtpPacket(packet);
    ASSERT_EQ(rebuilt.packets.size(), 1u);
    webrtc::RtpPacketReceived got(&extensions);
    ASSERT_TRUE(got.Parse(rebuilt.packets[0].data(), rebuilt.packets[0].size()));
    const webrtc::RtpPacketToSend& want = sent[dropped];
    EXPECT_EQ(got.SequenceNumber(), want.SequenceNumber());
    ASSERT_EQ(got.payload_size(), want.payload_size());
    EXPECT_TRUE(std::equal(got.payload().begin(), got.payload().end(), want.payload().begin()))
        << "the rebuilt payload differs from the one sent";
    webrtc::RtpPacketReceived zeroed(&extensions);
    ASSERT_TRUE(zeroed.Parse(want.Buffer()));
    zeroed.ZeroMutableExtensions();
    EXPECT_EQ(rebuilt.packets[0], std::vector<uint8_t>(zeroed.data(), zeroed.data() + zeroed.size()))
        << "the rebuilt packet differs from the one sent beyond the pacer's fields";
    EXPECT_EQ(got.HasExtension<webrtc::VideoOrientation>(), want.HasExtension<webrtc::VideoOrientation>());
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, ReleaseFlexfecFrameTest,
                         ::testing::Values(FlexfecFrameRow{"same_extensions", false},
                                           FlexfecFrameRow{"first_packet_longer", true}),
                         [](const ::testing::TestParamInfo<FlexfecFrameRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace video_rsfec_call_test
}  // namespace vela::media
