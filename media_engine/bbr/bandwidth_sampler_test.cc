#include "media_engine/bbr/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_engine/bbr/downlink_delay.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace bandwidth_sampler_test {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

Timestamp Ms(int64_t ms) { return Timestamp::Millis(ms); }
const DataSize kPacket = DataSize::Bytes(1000);

BandwidthSampler::Ack AckOf(int64_t seq, int64_t ack_ms, int64_t receive_ms, int64_t last_receive_ms,
                            bool receive_times = true) {
  return {Ms(ack_ms), seq, Ms(receive_ms), Ms(last_receive_ms), receive_times};
}

// One packet sent at 0 and acknowledged at `ack`: its RTT leaves out the
// wait for the feedback's last packet and the downlink's excess delay.
TEST(BandwidthSamplerTest, RttLeavesOutTheFeedbackWaitAndTheDownlinkExcess) {
  struct Case {
    const char* name;
    int64_t ack_ms, receive_ms, last_receive_ms, excess_ms;
    int64_t rtt_ms;
  };
  const Case cases[] = {
      {"the feedback's last packet", 200, 1090, 1090, 0, 200},
      {"acknowledged 30 ms before the last packet", 200, 1060, 1090, 0, 170},
      {"a downlink delay of 80 ms: 30 ms more", 200, 1060, 1090, 30, 140},
      {"an excess equal to the RTT stays", 200, 1060, 1090, 170, 170},
      {"an excess above the RTT stays", 200, 1060, 1090, 171, 170},
      {"never below 1 ms", 100, 900, 1090, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthSampler sampler;
    sampler.SetExcessDownlinkDelay(TimeDelta::Millis(c.excess_ms));
    sampler.OnPacketSent(Ms(0), 1, kPacket, DataSize::Zero());
    const BandwidthSampler::Sample s =
        sampler.OnPacketAcknowledged(AckOf(1, c.ack_ms, c.receive_ms, c.last_receive_ms));
    EXPECT_EQ(s.rtt, TimeDelta::Millis(c.rtt_ms));
    EXPECT_EQ(s.raw_rtt, TimeDelta::Millis(c.ack_ms));
    EXPECT_EQ(s.bandwidth, DataRate::Zero());  // nothing acknowledged before it was sent
  }
}

// Packet 1 acknowledged at 50 ms, received at 1000; 2..6 sent every 10 ms
// from 60 ms and received from 1070 every 10 ms: 5000 bytes over 100 ms
// sent and 110 ms received.
TEST(BandwidthSamplerTest, RatesOverTheDataSinceTheLastAcknowledgedPacket) {
  BandwidthSampler sampler;
  sampler.OnPacketSent(Ms(0), 1, kPacket, DataSize::Zero());
  sampler.OnPacketAcknowledged(AckOf(1, 50, 1000, 1000));
  for (int64_t seq = 2; seq <= 6; ++seq) sampler.OnPacketSent(Ms(40 + 10 * seq), seq, kPacket, kPacket);
  BandwidthSampler::Sample s;
  for (int64_t seq = 2; seq <= 6; ++seq) s = sampler.OnPacketAcknowledged(AckOf(seq, 200, 1050 + 10 * seq, 1110));
  EXPECT_EQ(s.sending_rate, DataRate::BitsPerSec(400000));
  EXPECT_EQ(s.delivery_rate, DataRate::BitsPerSec(363636));
  EXPECT_EQ(s.bandwidth, DataRate::BitsPerSec(363636));
  EXPECT_EQ(sampler.total_data_acked(), DataSize::Bytes(6000));
  // Sent 20 ms after 6, received 30 ms after it.
  sampler.OnPacketSent(Ms(120), 7, kPacket, DataSize::Zero());
  s = sampler.OnPacketAcknowledged(AckOf(7, 300, 1140, 1140));
  EXPECT_EQ(s.delay_increase, TimeDelta::Millis(10));
  EXPECT_EQ(s.sending_rate, DataRate::BitsPerSec(400000));
  EXPECT_EQ(s.delivery_rate, DataRate::BitsPerSec(266666));
  EXPECT_EQ(s.bandwidth, DataRate::BitsPerSec(266666));
  // Sent 20 ms after 7, received 5 ms after it: the delay fell.
  sampler.OnPacketSent(Ms(140), 8, kPacket, DataSize::Zero());
  EXPECT_EQ(sampler.OnPacketAcknowledged(AckOf(8, 310, 1145, 1145)).delay_increase, TimeDelta::Millis(-15));
}

// The acknowledgement time kept for the next packet is the packet's own
// receive time, or the receive time of its feedback's last packet.
TEST(BandwidthSamplerTest, AcknowledgementClockOfTheLastAcknowledgedPacket) {
  for (bool receive_times : {true, false}) {
    SCOPED_TRACE(receive_times);
    BandwidthSampler sampler;
    sampler.OnPacketSent(Ms(0), 1, kPacket, DataSize::Zero());
    sampler.OnPacketAcknowledged(AckOf(1, 50, 1000, 1040, receive_times));
    sampler.OnPacketSent(Ms(60), 2, kPacket, DataSize::Zero());
    const BandwidthSampler::Sample s = sampler.OnPacketAcknowledged(AckOf(2, 200, 1070, 1070, receive_times));
    EXPECT_EQ(s.sending_rate, DataRate::BitsPerSec(133333));
    EXPECT_EQ(s.delivery_rate, DataRate::BitsPerSec(receive_times ? 114285 : 266666));
    EXPECT_EQ(s.bandwidth, DataRate::BitsPerSec(receive_times ? 114285 : 133333));
  }
}

TEST(BandwidthSamplerTest, DegenerateIntervals) {
  vela::testing::LineRecorder lines;
  BandwidthSampler sampler;
  sampler.OnPacketSent(Ms(0), 1, kPacket, DataSize::Zero());
  sampler.OnPacketAcknowledged(AckOf(1, 50, 1000, 1000));
  // Received at the time of the last acknowledgement: no sample.
  sampler.OnPacketSent(Ms(60), 2, kPacket, DataSize::Zero());
  BandwidthSampler::Sample s = sampler.OnPacketAcknowledged(AckOf(2, 100, 1000, 1000));
  EXPECT_EQ(s.bandwidth, DataRate::Zero());
  EXPECT_EQ(s.rtt, TimeDelta::Zero());
  EXPECT_EQ(lines.Count("Time of the previously acked packet is larger than the time of the current packet."), 1u);
  // Sent at the send time of the last acknowledged packet: the delivery
  // rate stands for the bandwidth.
  sampler.OnPacketSent(Ms(60), 3, kPacket, DataSize::Zero());
  s = sampler.OnPacketAcknowledged(AckOf(3, 120, 1010, 1010));
  EXPECT_EQ(s.sending_rate, DataRate::Zero());
  EXPECT_EQ(s.delivery_rate, DataRate::BitsPerSec(800000));
  EXPECT_EQ(s.bandwidth, s.delivery_rate);
  // A packet acknowledged twice, a lost one and an unknown one give nothing.
  EXPECT_EQ(sampler.OnPacketAcknowledged(AckOf(3, 130, 1020, 1020)).rtt, TimeDelta::Zero());
  sampler.OnPacketSent(Ms(70), 4, kPacket, DataSize::Zero());
  sampler.OnPacketLost(4);
  EXPECT_EQ(sampler.OnPacketAcknowledged(AckOf(4, 130, 1020, 1020)).rtt, TimeDelta::Zero());
  EXPECT_EQ(sampler.OnPacketAcknowledged(AckOf(99, 130, 1020, 1020)).rtt, TimeDelta::Zero());
  EXPECT_EQ(sampler.total_data_acked(), DataSize::Bytes(3000));
}

TEST(BandwidthSamplerTest, AppLimitedUntilAPacketSentAfterItIsAcknowledged) {
  BandwidthSampler sampler;
  for (int64_t seq = 1; seq <= 3; ++seq) sampler.OnPacketSent(Ms(10 * seq), seq, kPacket, kPacket);
  sampler.OnAppLimited();
  for (int64_t seq = 4; seq <= 5; ++seq) sampler.OnPacketSent(Ms(10 * seq), seq, kPacket, kPacket);
  std::vector<bool> limited;
  for (int64_t seq = 1; seq <= 4; ++seq) {
    limited.push_back(sampler.OnPacketAcknowledged(AckOf(seq, 100, 1000 + seq, 1004)).is_app_limited);
  }
  EXPECT_FALSE(sampler.is_app_limited());  // 4 was sent after the mark
  sampler.OnPacketSent(Ms(60), 6, kPacket, kPacket);
  limited.push_back(sampler.OnPacketAcknowledged(AckOf(5, 110, 1005, 1006)).is_app_limited);
  limited.push_back(sampler.OnPacketAcknowledged(AckOf(6, 110, 1006, 1006)).is_app_limited);
  EXPECT_EQ(limited, (std::vector<bool>{false, false, false, true, true, false}));
}

TEST(BandwidthSamplerTest, TracksABoundedNumberOfPackets) {
  BandwidthSampler sampler;
  for (int64_t seq = 0; seq < 3 * BandwidthSampler::kMaxTrackedPackets; ++seq) {
    sampler.OnPacketSent(Ms(seq), seq, kPacket, kPacket);
  }
  EXPECT_EQ(sampler.tracked_packets(), size_t{BandwidthSampler::kMaxTrackedPackets} + 1);
  sampler.RemoveObsoletePackets(3 * BandwidthSampler::kMaxTrackedPackets - 10);
  EXPECT_EQ(sampler.tracked_packets(), 10u);
  sampler.OnPacketSent(Ms(0), 5, kPacket, kPacket);  // out of order: ignored
  EXPECT_EQ(sampler.tracked_packets(), 10u);
}

// Feedbacks whose last packet the far end received 100 ms after the one
// before: the accumulated delay of the feedbacks, its floor over a window of
// 1 s (the floor of 0 leaves it at 2200 ms) and the excess over 50 ms.
TEST(BandwidthSamplerTest, DownlinkDelayAboveItsWindowedFloor) {
  struct Step {
    int64_t feedback_ms, receive_ms;
    int64_t accumulated_ms, congestion_ms, excess_ms;
  };
  const Step steps[] = {
      {1000, 5000, 0, 0, 0},       {1100, 5100, 0, 0, 0},      {1230, 5200, 30, 30, 0},
      {1390, 5300, 90, 90, 40},    {1510, 5400, 110, 110, 60}, {1610, 5500, 110, 110, 60},
      {2200, 5600, 600, 570, 520}, {2200, 6500, 0, 0, 0},  // 800 ms closer than the last: never below 0
  };
  BbrDownlinkDelay d(TimeDelta::Millis(1000));
  EXPECT_TRUE(d.accumulated().IsPlusInfinity());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.feedback_ms);
    d.Update(Ms(s.feedback_ms), Ms(s.receive_ms));
    EXPECT_EQ(d.accumulated(), TimeDelta::Millis(s.accumulated_ms));
    EXPECT_EQ(d.congestion_delay(), TimeDelta::Millis(s.congestion_ms));
    EXPECT_EQ(d.excess(), TimeDelta::Millis(s.excess_ms));
  }
}

}  // namespace
}  // namespace bandwidth_sampler_test
}  // namespace vela::media
