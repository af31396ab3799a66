// The congestion controllers on real calls through testing/udp_relay's rate
// cap, the caller's congestion controller the engine's own factory makes
// (the composite of this module, behind the statistics decorator).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/log_lines.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace bbr_call_test {
namespace {

using vela::testing::UdpRelay;
using zuv::base::testing::StreamCall;

// The switch on a real call: at a 60 kbit/s cap (500-ms queue) with the
// streams allocating more than 300 kbit/s, rule 3 fires and the caller goes
// over to GoogCC once within 10 s of connecting; "bwe" gets one
// "cca_change" 4 -> 3 (model 3) and, after it, GoogCC's delay- and
// loss-based estimates; the caller's video never stops for a second.
TEST(BbrCallTest, NarrowCapSwitchesToGoogCcOnce) {
  vela::testing::LineRecorder lines;
  auto caller_config = CreateNewMvxConfig();
  caller_config->UpdateConfig(R"({"bbrConfig":{"enable":true},"bweConfig":{"enable72BasedControl":true}})");
  caller_config->bbr_config_.enable_bbr_webrtc = true;
  StatsCallRig rig(AudioDeviceChoice::kTest, caller_config);
  ASSERT_TRUE(rig.caller && rig.callee);
  auto registry = std::make_shared<WebrtcStatistics>();
  auto binding = std::make_shared<ConnectionStatsBinding>();
  binding->Bind(registry, "switch");

  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  relay->Set(UdpRelay::kToServer, {.rate_bps = 60000, .queue_ms = 500});
  // The caller's video RTP datagrams as they reached the relay, by the
  // SSRC of their (unencrypted) header once the test knows it.
  std::mutex mutex;
  uint32_t video_ssrc = 0;
  std::vector<uint64_t> video_ns;
  relay->SetForwardObserver([&](const UdpRelay::Forwarded& f) {
    if (f.direction != UdpRelay::kToServer || f.size < 12 || (f.data[0] & 0xc0) != 0x80) return;
    const uint8_t type = f.data[1] & 0x7f;
    if (type >= 64 && type <= 95) return;  // RTCP
    uint32_t ssrc;
    std::memcpy(&ssrc, f.data + 8, sizeof ssrc);
    std::lock_guard<std::mutex> lock(mutex);
    if (video_ssrc != 0 && ntohl(ssrc) == video_ssrc) video_ns.push_back(f.arrived_ns);
  });

  rig.AddStream("switch");
  StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.caller_statistics = binding;
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1000000;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> caller = rig.call->caller_connection();
  for (const auto& sender : caller->GetSenders()) {
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    const webrtc::RtpParameters parameters = sender->GetParameters();
    ASSERT_FALSE(parameters.encodings.empty());
    std::lock_guard<std::mutex> lock(mutex);
    video_ssrc = parameters.encodings[0].ssrc.value_or(0);
  }
  ASSERT_NE(video_ssrc, 0u);

  struct Period {
    bool changed = false;
    int64_t feedbacks = 0, delay_based = 0, loss_based = 0;
  };
  std::vector<Period> periods;
  int changes = 0;
  const auto connected = std::chrono::steady_clock::now();
  std::chrono::duration<double> changed_after{0};
  for (int s = 1; s <= 20; ++s) {
    std::this_thread::sleep_until(connected + std::chrono::seconds(s));
    StatsEventList out;
    registry->CollectStats(&out, "bwe", "switch");
    Period p;
    while (!out.empty()) {
      const StatsEvent e = out.PopFront();
      if (e.event == "cca_change") {
        ++changes;
        p.changed = true;
        changed_after = std::chrono::steady_clock::now() - connected;
        EXPECT_EQ(e.attributes["attr_src_cca_type"].asInt(), 4);
        EXPECT_EQ(e.attributes["attr_dest_cca_type"].asInt(), 3);
        EXPECT_EQ(e.attributes["attr_network_model"].asInt(), 3);
      }
      if (e.event != "stats") continue;
      p.feedbacks = e.attributes["attr_feedback_packets"].asInt64();
      p.delay_based = e.attributes["attr_delay_base_bitrate"].asInt64();
      p.loss_based = e.attributes["attr_loss_base_bitrate"].asInt64();
    }
    periods.push_back(p);
  }
  relay->SetForwardObserver(nullptr);
  std::printf("changed %.1f s after connecting\n", changed_after.count());
  ASSERT_EQ(changes, 1);
  EXPECT_LE(changed_after.count(), 10.0);
  EXPECT_EQ(lines.Count("[bbr] Start change cca to 72 GCC, model=3"), 1u);
  EXPECT_EQ(lines.Count("[bbr]->[gcc] finished."), 1u);
  const size_t change = std::find_if(periods.begin(), periods.end(), [](const Period& p) { return p.changed; }) -
                        periods.begin();
  ASSERT_LT(change + 3, periods.size());
  for (size_t i = change + 2; i < periods.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(periods[i].feedbacks, 0);
    EXPECT_GT(periods[i].delay_based, 0) << "GoogCC's, reported under its own address";
    EXPECT_GT(periods[i].loss_based, 0);
  }
  uint64_t longest_gap_ns = 0;
  ASSERT_GE(video_ns.size(), 20u);
  for (size_t i = 1; i < video_ns.size(); ++i) longest_gap_ns = std::max(longest_gap_ns, video_ns[i] - video_ns[i - 1]);
  std::printf("%zu video packets, longest gap %.0f ms\n", video_ns.size(), longest_gap_ns / 1e6);
  EXPECT_LT(longest_gap_ns, 1000000000u);
  caller = nullptr;
}

}  // namespace
}  // namespace bbr_call_test
}  // namespace vela::media
