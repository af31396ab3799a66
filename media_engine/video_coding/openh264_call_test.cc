// OpenH264DecoderImpl on a real call: two dependency factories on 127.0.0.1,
// the caller sending 1280x720 H.264 at 30 fps through testing/udp_relay to a
// callee whose configuration chooses our OpenH264 decoder (sdkConfig's
// "videoPipelineOptimizeV3" off, on the path of the software decoder
// factory). The relay drops the call's first frame, a key frame, whole, and
// what follows up to the first delta frame.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace openh264_call_test {
namespace {

using vela::testing::UdpRelay;
using namespace std::chrono_literals;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drops the caller's RTP packets until a one-packet (delta) frame comes on
// the stream of the first packet with the marker bit (the first frame's
// last), and tells when that one went. Until then the other streams' packets
// go too: the pacer's padding resends the latest media packets on the
// retransmission stream (the dropped key frame's last slices, which the
// callee, holding the description's parameter sets, decodes), and a key
// frame the sender makes of its own accord ends in a packet of the same
// timestamp as the ones before it. So the callee's first frame is a delta
// one, which makes it ask.
class FirstFrameDrop {
 public:
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d != UdpRelay::kToServer || n < 12 || (p[0] >> 6) != 2) return UdpRelay::kPass;
    if (p[1] >= 200 && p[1] <= 207) return UdpRelay::kPass;  // RTCP
    if (passing_.load()) return UdpRelay::kPass;
    const uint32_t timestamp = Read32(p + 4), ssrc = Read32(p + 8);
    if (p[1] & 0x80) {
      if (dropped_at_ms_.load() < 0) {
        media_ssrc_ = ssrc;
        dropped_at_ms_.store(NowMs());
      } else if (ssrc == media_ssrc_ && timestamp != last_timestamps_[ssrc]) {
        passing_.store(true);
        return UdpRelay::kPass;
      }
    }
    last_timestamps_[ssrc] = timestamp;
    dropped_.fetch_add(1);
    return UdpRelay::kDrop;
  }
  int64_t dropped_at_ms() const { return dropped_at_ms_.load(); }
  int dropped() const { return dropped_.load(); }

 private:
  static uint32_t Read32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  // The relay's thread alone reads and writes these two.
  uint32_t media_ssrc_ = 0;
  std::map<uint32_t, uint32_t> last_timestamps_;  // by SSRC
  std::atomic<bool> passing_{false};
  std::atomic<int64_t> dropped_at_ms_{-1};
  std::atomic<int> dropped_{0};
};

// The key-frame requests (PLI and FIR) the callee's video receiver sent;
// -1 without a report.
int64_t KeyFrameRequestsSent(webrtc::PeerConnectionInterface& pc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  if (!report) return -1;
  int64_t requests = 0;
  for (const webrtc::RTCInboundRTPStreamStats* s : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!s->kind.is_defined() || *s->kind != "video") continue;
    requests += s->pli_count.ValueOrDefault(0) + s->fir_count.ValueOrDefault(0);
  }
  return requests;
}

// Our decoder makes the callee's pictures: losing the first key frame, the
// far end asks for another and decodes from it within a second; the pattern's
// counter comes in order; when the sender halves its picture, the decoder
// logs the size change and goes on at the new size.
TEST(OpenH264CallTest, DecodesFromTheKeyFrameAskedForAfterTheFirstWasLostAndFollowsASizeChange) {
  auto callee_config = std::make_shared<MvxConfig>();
  callee_config->UpdateConfig(R"({"sdkConfig":{"videoPipelineOptimizeV3":false}})");
  callee_config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
  base::CapturingLogSink log;
  base::ScopedLogSink scoped_log(&log, base::LogSeverity::kInfo);
  StatsCallRig rig(AudioDeviceChoice::kTest, std::make_shared<MvxConfig>(), 440, 0.5, nullptr, callee_config);
  ASSERT_TRUE(rig.caller && rig.callee);
  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  auto drop = std::make_shared<FirstFrameDrop>();
  relay->SetFilter(
      [drop](UdpRelay::Direction d, uint64_t i, const uint8_t* p, size_t n) { return (*drop)(d, i, p, n); });
  rig.AddVideoStream("openh264-call", 1280, 720, 30);
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "H264";
  options.start_bitrate_bps = 1500000;
  // Connected once the callee decodes a frame.
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  const int64_t decoding_at_ms = NowMs();
  ASSERT_GE(drop->dropped_at_ms(), 0) << "the first frame was dropped";
  // The synthetic picture's delta frames are of one packet.
  EXPECT_GE(drop->dropped(), 5) << "a key frame of several packets";
  EXPECT_LE(decoding_at_ms - drop->dropped_at_ms(), 1000) << "the key frame asked for was decoded";
  EXPECT_TRUE(log.Contains("OpenH264DecoderImpl ctor, version:2.")) << "our decoder on the callee";

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindVideoSender(*pc, &video, &ssrc));
  webrtc::RtpParameters parameters = video->GetParameters();
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> callee_pc = rig.call->callee_connection();
  ASSERT_TRUE(callee_pc);
  EXPECT_GE(KeyFrameRequestsSent(*callee_pc), 1) << "the far end asked for a key frame";
  callee_pc = nullptr;
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  ASSERT_TRUE(video->SetParameters(parameters).ok());

  std::this_thread::sleep_for(3s);
  const int before_change = rig.call->received().frames();
  EXPECT_GE(before_change, 60) << "3 s at 30 fps";
  EXPECT_EQ(rig.call->received().width(), 1280);
  EXPECT_FALSE(log.Contains("detect size change"));

  parameters = video->GetParameters();
  parameters.encodings[0].scale_resolution_down_by = 2.0;
  ASSERT_TRUE(video->SetParameters(parameters).ok());
  for (int i = 0; i < 250 && rig.call->received().width() != 640; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.call->received().width(), 640);
  EXPECT_EQ(rig.call->received().height(), 360);
  EXPECT_TRUE(log.Contains("OpenH264DecoderImpl::Decode, detect size change, from 1280x720, to 640x360"));
  const int at_change = rig.call->received().frames();
  std::this_thread::sleep_for(2s);
  EXPECT_GE(rig.call->received().frames(), at_change + 40) << "2 s at 30 fps after the change";

  const std::vector<int> counters = rig.call->received().counters();
  ASSERT_GE(counters.size(), 100u);
  for (size_t i = 1; i < counters.size(); ++i) {
    const int step = SyntheticVideoSource::CounterStep(counters[i - 1], counters[i]);
    ASSERT_TRUE(step > 0 && step < 30) << "frame " << i << ": counter " << counters[i - 1] << " then " << counters[i];
  }
  pc = nullptr;
  video = nullptr;
  rig.call.reset();
}

}  // namespace
}  // namespace openh264_call_test
}  // namespace vela::media
