// The receive loss by transport-wide sequence numbers on a real call: two
// dependency factories on 127.0.0.1 through a relay that drops every 20th
// RTP packet of each stream to the callee. The
// callee connection's feed makes its "recv_transport_seq" source and routes
// the received SSRCs to it; the remote estimator proxy's numbers (0058)
// must give a period's "recv_lossrate" of 0.05 and the record's "l_r" of 5.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/recv_transport_seq_stats_source.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace recv_transport_seq_call_test {
namespace {

using namespace std::chrono_literals;
using vela::testing::UdpRelay;

// Drops every 20th RTP packet of each SSRC on its way to the callee: 5 % of
// the numbered packets, whichever streams carry the transport-wide number.
struct EveryTwentieth {
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    const std::optional<uint32_t> ssrc = UplinkRtpSsrc(d, p, n);
    if (!ssrc) return UdpRelay::kPass;
    ++rtp;
    std::lock_guard<std::mutex> lock(mutex);
    return ++per_ssrc[*ssrc] % 20 == 0 ? UdpRelay::kDrop : UdpRelay::kPass;
  }
  std::atomic<uint64_t> rtp{0};
  std::mutex mutex;
  std::map<uint32_t, uint64_t> per_ssrc;
};

TEST(RecvTransportSeqCallTest, FivePercentRelayLossIsTheReceiveLoss) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  auto filter = std::make_shared<EveryTwentieth>();
  uint16_t callee_port = 0;
  std::unique_ptr<UdpRelay> relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);
  rig.AddStream("recv-seq");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 15000));
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->callee_connection();

  auto registry = std::make_shared<WebrtcStatistics>();
  auto feed = MakeConnectionFeed(registry, pc, "recv-seq", rig.callee->receive_stats_routes());
  ASSERT_TRUE(feed && feed->transport_seq_source());
  auto collect = [&] {
    Json::Value stats;
    for (StatsEvent& e : CollectEvents(*registry, RecvTransportSeqStatsSource::kModule, "recv-seq")) {
      if (e.event == "stats") stats = e.attributes;
    }
    return stats;
  };
  // Until the readings show the received streams, which routes them.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    feed->RequestReport();
    std::this_thread::sleep_for(200ms);
    if (collect()["attr_total_packets"].asInt64() > 0) break;
  }
  std::this_thread::sleep_for(4s);
  const Json::Value stats = collect();

  StatsAttr record;
  registry->UpdateModuleSources(RecvTransportSeqStatsSource::kModule, "recv-seq", &record);
  EXPECT_GT(stats["attr_total_packets"].asInt64(), 200) << "4 s of audio and video";
  EXPECT_NEAR(stats["attr_recv_lossrate"].asDouble(), 0.05, 0.01);
  EXPECT_NEAR(record.value["l_r"].asInt(), 5, 1);
  EXPECT_GT(filter->rtp.load(), 200u);
  feed.reset();
}

}  // namespace
}  // namespace recv_transport_seq_call_test
}  // namespace vela::media
