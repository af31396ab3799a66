/*
 * Checks how samples are filled and what they evaluate to. The helper Sample drives a
 * BbrRoundSamples through opening, sending and acknowledging, so the table tests evaluate samples
 * the class itself produced. Context supplies controller values that differ from the sample's own
 * rates, which lets an expected value show the branch it came from. The last two tests drive the
 * class directly, for spans too short to measure and for which packets a sample takes in.
 */
#include "media_engine/bbr/round_samples.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "testing/common/log_lines.h"

namespace vela::media {
namespace round_samples_test {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

DataRate Bps(int64_t bps) { return DataRate::BitsPerSec(bps); }

// `count` (20) packets of 1200 bytes sent every 5 ms from 1 s (20: 95 ms,
// 23400 bytes counted, 1970526 bit/s), opened at 1 Mbit/s with a probe rate
// of 3 Mbit/s, received from 5 s with the gaps `receive_gap_us` gives, all
// acknowledged unless `acked` says otherwise.
BbrRoundSample Sample(
    const std::function<int64_t(int)>& receive_gap_us, const std::function<bool(int)>& acked = [](int) { return true; },
    DataRate probe_rate = Bps(3000000), int count = 20) {
  BbrRoundSamples samples;
  std::vector<BbrRoundPacket> sent;
  for (int i = 0; i < count; ++i) {
    const BbrRoundPacket p{100 + i, DataSize::Bytes(1200), Timestamp::Millis(1000 + 5 * i)};
    // Open does not count its packet, so the first one goes through OnSent below like the rest.
    if (i == 0) samples.Open(p, probe_rate, Bps(1000000), BbrProbeState::kProbing);
    samples.OnSent(p);
    sent.push_back(p);
  }
  int64_t receive_us = 5000000;
  std::vector<BbrRoundSample> done;
  for (int i = 0; i < count; ++i) {
    // The receive clock moves on for unacknowledged packets too, so a lost packet leaves a wider
    // gap and the later arrivals keep their times.
    if (i > 0) receive_us += receive_gap_us(i);
    if (!acked(i)) continue;
    // Overwritten by each acknowledgement; the sample comes out with the last packet, so `acked`
    // has to be true for that one or the expectation below fails.
    done = samples.OnAcked({sent[i], Timestamp::Micros(receive_us)}, false);
  }
  EXPECT_EQ(done.size(), 1u);
  return done.empty() ? BbrRoundSample() : done.front();
}

std::function<int64_t(int)> Every(int64_t us) {
  return [us](int) { return us; };
}
// Regular 5 ms gaps; the last packet `extra_ms` later.
std::function<int64_t(int)> LastLater(int64_t extra_ms) {
  // Index 19 is the last of the default 20 packets, so with a smaller `count` the delay would not
  // appear.
  return [extra_ms](int i) { return 5000 + (i == 19 ? extra_ms * 1000 : 0); };
}

// The 1.5 Mbit/s shows up as a value when jitter caps it, the 1.1 Mbit/s when the maximum is
// reached; neither equals the opening bandwidth of 1 Mbit/s.
BbrRoundContext Context() {
  BbrRoundContext c;
  c.bandwidth = Bps(1500000);
  c.current_probe_rate = Bps(1100000);
  return c;
}

TEST(RoundSamplesTest, CompressedAcknowledgementsKeepTheOpeningBandwidth) {
  struct Case {
    const char* name;
    BbrRoundSample sample;
    std::function<void(BbrRoundContext&)> set;
    bool compressed;
    int64_t value;
  };
  // The send span is 95 ms over 19 gaps. Gaps of 2000 us make 38 ms, a ratio of 0.4; 2950 us make
  // 56.05 ms, or 0.59; 3000 us make 57 ms, exactly 0.6, which the strict comparison leaves
  // uncompressed. With 6 of 20 acknowledged, 0.3 / 0.25 is 1.2 and passes the test for more than
  // 1, while 0.3 / 0.4 is 0.75 and does not.
  const std::vector<Case> cases = {
      {"received in 40 % of the send span", Sample(Every(2000)), [](auto&) {}, true, 1000000},
      {"at most the latest round sample", Sample(Every(2000)), [](auto& c) { c.latest_round_bandwidth = Bps(800000); },
       true, 800000},
      {"0.59", Sample(Every(2950)), [](auto&) {}, true, 1000000},
      {"0.6 is not compressed", Sample(Every(3000)), [](auto&) {}, false, 1000000},
      // 6 of 20 acknowledged: 0.3 of the packets over a ratio of 0.25 is
      // compressed, over 0.4 not.
      {"few acknowledged, ratio 0.25", Sample(Every(1250), [](int i) { return i <= 4 || i == 19; }), [](auto&) {}, true,
       1000000},
      {"few acknowledged, ratio 0.4", Sample(Every(2000), [](int i) { return i <= 4 || i == 19; }), [](auto&) {}, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrRoundContext ctx = Context();
    c.set(ctx);
    const std::optional<BbrRoundEvaluation> e = EvaluateBbrRoundSample(c.sample, ctx);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->compressed, c.compressed);
    // The receive side does not enter the sending rate, so it is the same for each row.
    EXPECT_EQ(e->sending_rate, Bps(1970526));
    // The value column counts just for compressed rows; the others only have to avoid that branch.
    if (c.compressed) {
      EXPECT_EQ(e->value, Bps(c.value));
    }
  }
}

TEST(RoundSamplesTest, ValueOfAnUncompressedSample) {
  struct Case {
    const char* name;
    DataRate probe_rate;
    std::function<void(BbrRoundContext&)> set;
    int64_t value;
  };
  // At a probe rate of 3 Mbit/s neither the cap nor the share applies, as 1970526 bit/s were sent.
  // At 1.5 Mbit/s the value is capped to 1500000 and then scaled by 1500000 / 1970526, about
  // 0.761, to 1141827, still above the opening bandwidth. A latest round of 1000000 gives (1970526
  // + 1000000) / 2 = 1485263.
  const std::vector<Case> cases = {
      {"as sent", Bps(3000000), [](auto&) {}, 1970526},
      {"the loss gain scales it", Bps(3000000), [](auto& c) { c.loss_compensate_gain = 1.2; }, 2364631},
      {"at most the probe rate, then its share of what was sent", Bps(1500000), [](auto&) {}, 1141827},
      {"halfway to a smaller latest round sample", Bps(3000000),
       [](auto& c) { c.latest_round_bandwidth = Bps(1000000); }, 1485263},
      {"a larger latest round sample", Bps(3000000), [](auto& c) { c.latest_round_bandwidth = Bps(2500000); }, 1970526},
      // With the probe states and a maximum it reaches, the current probe
      // rate.
      {"reaches the maximum", Bps(3000000), [](auto& c) { c.max_rate = Bps(1000000); }, 1100000},
      {"reaches the maximum without probe states", Bps(3000000),
       [](auto& c) {
         // The measured 1970526 is over this maximum, so the probe states flag alone decides
         // whether the current probe rate replaces it.
         c.max_rate = Bps(1000000);
         c.probe_states = false;
       },
       1970526},
      {"below the maximum", Bps(3000000), [](auto& c) { c.max_rate = Bps(2000000); }, 1970526},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrRoundContext ctx = Context();
    c.set(ctx);
    const std::optional<BbrRoundEvaluation> e =
        EvaluateBbrRoundSample(Sample(
                                   Every(5000), [](int) { return true; }, c.probe_rate),
                               ctx);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->compressed);
    EXPECT_FALSE(e->jitter);
    EXPECT_EQ(e->value, Bps(c.value));
    // None of the settings change the spans or bytes, so the delivery rate stays put while the
    // value moves.
    EXPECT_EQ(e->delivery_rate, Bps(1970526));
  }
}

// A receive span 50 ms over the send span stays; 51 ms is corrected, by
// the jump (the jitter variant) or by the points far above the fitted line.
TEST(RoundSamplesTest, ReceiveJitterComesOffTheReceiveSpan) {
  struct Case {
    const char* name;
    std::function<int64_t(int)> gaps;
    bool jitter_variant;
    bool jitter;
    int64_t corrected_us;
    int64_t value;
  };
  // Packet 10 arrives 150 ms late, packet 11 is back on schedule and packet 19 is 51 ms late. The
  // tail lifts the receive span to 146 ms, past the 50 ms margin, without which the spike would
  // not be looked at.
  const auto spike_and_tail = [](int i) {
    return 5000 + (i == 10 ? 150000 : 0) - (i == 11 ? 150000 : 0) + (i == 19 ? 51000 : 0);
  };
  // Gaps of 8 ms add 3 ms of delay each, 57 ms in total: over the margin, but no single change
  // reaches 30 ms, so 152 ms stays. The line fit leaves a lone 51 ms delay in place, as it is not
  // 100 ms above the line. From the spike it removes 139.495 ms of the 146 ms; the rate is then
  // taken over the longer 95 ms send span and capped at 1500000.
  const std::vector<Case> cases = {
      {"50 ms late", LastLater(50), true, false, 145000, 1291034},
      {"51 ms late", LastLater(51), true, true, 95000, 1500000},  // at most the bandwidth with jitter
      {"queueing builds gradually", Every(8000), true, false, 152000, 1231578},
      {"51 ms late, line fit", LastLater(51), false, false, 146000, 1282191},
      {"a spike of 150 ms, line fit", spike_and_tail, false, true, 6505, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BbrRoundSample s = Sample(c.gaps);
    // Starts as the opposite of what is expected, so the check fails if the function leaves the
    // flag unwritten.
    bool jitter = !c.jitter;
    EXPECT_EQ(CorrectBbrAckSpan(s, TimeDelta::Millis(95), s.last_receive - s.first_receive, c.jitter_variant, &jitter),
              TimeDelta::Micros(c.corrected_us));
    EXPECT_EQ(jitter, c.jitter);
    BbrRoundContext ctx = Context();
    ctx.jitter_variant = c.jitter_variant;
    const std::optional<BbrRoundEvaluation> e = EvaluateBbrRoundSample(s, ctx);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->jitter, c.jitter);
    EXPECT_EQ(e->value, Bps(c.value));
  }
}

// A probe the path took as fast as it was sent (after the first packet:
// 1.92 Mbit/s over 95 ms, opened at 1 Mbit/s) against one it queued, lost,
// compressed or jittered, one too short to tell and one that delivered
// little more than the bandwidth it opened with.
TEST(RoundSamplesTest, ProbeAbsorbedByThePath) {
  const auto all = [](int) { return true; };
  struct Case {
    const char* name;
    BbrRoundSample sample;
    int64_t opened_bps;
    bool absorbed;
  };
  // After the first packet 22800 bytes remain, 1.92 Mbit/s over 95 ms. Gaps of 5100 us stretch the
  // receive span to 96.9 ms, a factor of 0.98, and 5300 us to 100.7 ms, 0.94 and below the 0.97
  // needed. 17 packets span 16 gaps, exactly the 80 ms minimum; 16 packets span 75 ms. Against 1.8
  // Mbit/s the delivery is 1.07 times as high, against 1.9 Mbit/s 1.01 times, short of 1.05.
  const std::vector<Case> cases = {
      {"received as sent", Sample(Every(5000)), 1000000, true},
      {"received at 0.98 of the sending rate", Sample(Every(5100)), 1000000, true},
      {"queued: 0.94 of the sending rate", Sample(Every(5300)), 1000000, false},
      {"a packet lost", Sample(Every(5000), [](int i) { return i != 10; }), 1000000, false},
      {"acknowledgements compressed", Sample(Every(2000)), 1000000, false},
      {"receive jitter", Sample(LastLater(60)), 1000000, false},
      {"sent over 80 ms", Sample(Every(5000), all, Bps(3000000), 17), 1000000, true},
      {"sent over 75 ms", Sample(Every(5000), all, Bps(3000000), 16), 1000000, false},
      {"1.07 times the opening bandwidth", Sample(Every(5000)), 1800000, true},
      {"1.01 times the opening bandwidth", Sample(Every(5000)), 1900000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BbrRoundSample s = c.sample;
    // Sample opens at 1 Mbit/s whatever the row, so the row's bandwidth is set on a copy before
    // both calls read it.
    s.bandwidth_at_opening = Bps(c.opened_bps);
    const std::optional<BbrRoundEvaluation> e = EvaluateBbrRoundSample(s, Context());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(BbrProbeAbsorbed(s, *e), c.absorbed);
  }
}

TEST(RoundSamplesTest, SpansTooShortYieldNoValue) {
  // Has to exist before the evaluation whose error line it counts.
  vela::testing::LineRecorder lines;
  BbrRoundSamples samples;
  const BbrRoundPacket p{7, DataSize::Bytes(1000), Timestamp::Millis(100)};
  samples.Open(p, Bps(1000000), Bps(500000), BbrProbeState::kProbing);
  samples.OnSent(p);
  std::vector<BbrRoundSample> done = samples.OnAcked({p, Timestamp::Millis(900)}, false);
  ASSERT_EQ(done.size(), 1u);
  // One packet gives zero spans on both sides. Each is replaced by 1 ms, the ratio of 1 is not
  // compressed, and 1 ms of sending is under the 10 ms floor.
  EXPECT_EQ(EvaluateBbrRoundSample(done[0], Context()), std::nullopt);
  EXPECT_EQ(lines.Count("[bbr] send_delta zero."), 1u);

  // Sent over 9 ms: too short to measure.
  BbrRoundSamples nine;
  std::vector<BbrRoundPacket> sent;
  // Four packets 3 ms apart, received at the same pace: the ratio is 1 and 3500 bytes count, so
  // the send span is what rejects the sample.
  for (int i = 0; i < 4; ++i) {
    sent.push_back({10 + i, DataSize::Bytes(1000), Timestamp::Millis(100 + 3 * i)});
    if (i == 0) nine.Open(sent[0], Bps(1000000), Bps(500000), BbrProbeState::kProbing);
    nine.OnSent(sent.back());
  }
  for (int i = 0; i < 4; ++i) done = nine.OnAcked({sent[i], Timestamp::Millis(900 + 3 * i)}, false);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(EvaluateBbrRoundSample(done[0], Context()), std::nullopt);
}

TEST(RoundSamplesTest, PacketsJoinTheSamplesTheyBelongTo) {
  vela::testing::LineRecorder lines;
  BbrRoundSamples samples;
  // Size and times follow from the sequence number, so the sums below tell which packets were
  // counted: 100 to 500 bytes add up to the 1500 sent, and 200 + 500 to the 700 acknowledged.
  auto packet = [](int64_t seq) { return BbrRoundPacket{seq, DataSize::Bytes(100 * seq), Timestamp::Millis(seq)}; };
  auto ack = [&](int64_t seq) { return BbrRoundAck{packet(seq), Timestamp::Millis(1000 + seq)}; };
  EXPECT_FALSE(samples.OnSent(packet(0)));
  EXPECT_EQ(lines.Count("[bbr] sample_bw, sample list is empty"), 1u);
  samples.Open(packet(1), Bps(1), Bps(2), BbrProbeState::kChecking);
  for (int64_t seq = 1; seq <= 5; ++seq) samples.OnSent(packet(seq));
  samples.Open(packet(6), Bps(3), Bps(4), BbrProbeState::kStable);
  for (int64_t seq = 6; seq <= 8; ++seq) samples.OnSent(packet(seq));

  EXPECT_TRUE(samples.OnAcked(ack(0), false).empty());  // before the first sample
  EXPECT_TRUE(samples.OnAcked(ack(2), false).empty());
  // Packet 5 is the last of the first sample and finishes it although 1, 3 and 4 were not
  // acknowledged. The second sample starts at 6 and stays untouched.
  std::vector<BbrRoundSample> done = samples.OnAcked(ack(5), false);
  ASSERT_EQ(done.size(), 1u);
  const BbrRoundSample& a = done[0];
  EXPECT_EQ(a.first.sequence_number, 1);
  EXPECT_EQ(a.last.sequence_number, 5);
  EXPECT_EQ(a.sent_packets, 5);
  EXPECT_EQ(a.sent_bytes, DataSize::Bytes(1500));
  EXPECT_EQ(a.acked_packets, 2);
  EXPECT_EQ(a.acked_bytes, DataSize::Bytes(700));
  EXPECT_EQ(a.first_receive, Timestamp::Millis(1002));
  EXPECT_EQ(a.last_receive, Timestamp::Millis(1005));
  EXPECT_EQ(a.probe_state_at_opening, BbrProbeState::kChecking);
  ASSERT_EQ(samples.size(), 1u);

  // Changes the second sample, still open, whose bandwidth was 4; the returned copy of the first
  // is out of reach.
  samples.SetBandwidthAtOpening(Bps(9));
  // In ALR a packet past the sample's last completes it unrecorded.
  done = samples.OnAcked(ack(9), true);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].acked_packets, 0);
  EXPECT_EQ(done[0].bandwidth_at_opening, Bps(9));
  EXPECT_TRUE(samples.empty());

  // Outside ALR it is recorded in each sample it completes.
  samples.Open(packet(10), Bps(1), Bps(2), BbrProbeState::kProbing);
  samples.OnSent(packet(10));
  samples.Open(packet(11), Bps(1), Bps(2), BbrProbeState::kProbing);
  samples.OnSent(packet(11));
  samples.OnSent(packet(12));
  // Packet 12 lies past the first sample, which ends at 10, and is the last of the second, so one
  // acknowledgement finishes both.
  done = samples.OnAcked(ack(12), false);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].acked_packets, 1);
  EXPECT_EQ(done[1].acked_packets, 1);

  // Eleven opens for ten places: the sample starting at 20 is dropped and the one starting at 30
  // is the newest.
  for (int64_t seq = 20; seq < 31; ++seq) samples.Open(packet(seq), Bps(1), Bps(2), BbrProbeState::kProbing);
  EXPECT_EQ(samples.size(), BbrRoundSamples::kCapacity);
  EXPECT_EQ(samples.newest().first.sequence_number, 30);
}

}  // namespace
}  // namespace round_samples_test
}  // namespace vela::media
