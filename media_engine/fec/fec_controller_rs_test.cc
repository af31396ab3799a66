// The RsFEC protection controller on a simulated clock: the method's edge
// cases (no loss, the RTT class without NACK, temporal layers, the overhead
// cap), the controller's switch-off, decay and floor, its loss filter, and
// under rising loss a FEC rate that rises, an encoder rate that falls and a
// total estimate that stays within the bandwidth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "media_engine/fec/fec_controller_rs.h"
#include "media_engine/fec/rsfec_tables.h"

// Its own namespace: the program's sources are built as one unit.
namespace vela::fec::controller_cases {
namespace {

RsFecProtectionInput Input(double loss, int64_t rtt_ms, double target_kbps, double bandwidth_kbps, int layers = 1,
                           double fps = 30) {
  RsFecProtectionInput in;
  in.loss = loss;
  in.rtt_ms = rtt_ms;
  in.target_kbps = target_kbps;
  in.bandwidth_kbps = bandwidth_kbps;
  in.temporal_layers = layers;
  in.frame_rate = fps;
  return in;
}

// RsFEC packets over media packets of one group, as the method sized it.
int OverheadPercent(const RsFecProtectionMethod& m, int layers) {
  const int v = std::min(m.max_source_delta(), m.packets_per_frame() * m.max_fec_frames());
  return (GetRsFecNumber(m.level_delta(), v) * 100 / v) >> (layers - 1);
}

TEST(RsFecProtectionMethodTest, EdgeCases) {
  struct TypeCase {
    bool fec, nack, rsfec;
    ProtectionType type;
  };
  const TypeCase types[] = {
      {false, true, false, kProtectionNack},  {true, true, true, kProtectionNackRsFec},
      {true, true, false, kProtectionNackFec}, {false, false, true, kProtectionNone},
      {true, false, true, kProtectionRsFec},  {true, false, false, kProtectionFec},
  };
  for (const TypeCase& c : types) EXPECT_EQ(SelectProtectionType(c.fec, c.nack, c.rsfec), c.type);

  // No loss (255 x loss truncates to 0), no target or a negative RTT: off.
  for (const RsFecProtectionInput& in :
       {Input(0.0039, 100, 1000, 2500), Input(0.2, 100, 0.5, 2500), Input(0.2, -1, 1000, 2500)}) {
    RsFecProtectionMethod m(true);
    m.UpdateParameters(Input(0.3, 100, 1000, 2500));
    ASSERT_GE(m.level_delta(), 0);
    m.UpdateParameters(in);
    EXPECT_EQ(m.level_delta(), -1);
    EXPECT_EQ(m.level_key(), -1);
    EXPECT_EQ(m.factor_delta(), 0);
    EXPECT_EQ(m.target_split_num(), 0);
    EXPECT_EQ(m.max_source_delta(), 64);
  }

  // Loss 0.12 at 50 ms with room under the cap: with NACK (type 4) class 0
  // for delta frames (whose row 5 asks no packet for groups up to 8) and
  // class 1 for key frames; without (type 3) class 2.
  struct ClassCase {
    bool use_rtt;
    int delta, key;
    bool protects;
  };
  for (const ClassCase& c : {ClassCase{true, 5, 26, false}, ClassCase{false, 47, 47, true}}) {
    RsFecProtectionMethod m(c.use_rtt);
    m.UpdateParameters(Input(0.12, 50, 1000, 2500));
    EXPECT_EQ(m.level_delta(), c.delta);
    EXPECT_EQ(m.level_key(), c.key);
    EXPECT_GE(m.target_split_num(), 4);  // 4,167 bytes a frame in 1,096-byte packets
    EXPECT_EQ(m.factor_delta() > 0, c.protects);
    EXPECT_EQ(m.factor_delta(), m.factor_key());
  }

  // A tight cap (100 kbps: 100 %) at high loss: one layer lets groups span
  // more frames; with 3 temporal layers groups never span frames.
  {
    RsFecProtectionMethod one(true), three(true);
    one.UpdateParameters(Input(0.3, 300, 90, 100, 1));
    three.UpdateParameters(Input(0.3, 300, 90, 100, 3));
    EXPECT_EQ(one.frame_limit(), 3);
    EXPECT_GT(one.max_fec_frames(), 1);
    EXPECT_EQ(three.frame_limit(), 1);
    EXPECT_EQ(three.max_fec_frames(), 1);
  }

  // A held cap below the bandwidth's keeps each group's RsFEC within it by
  // the same rules; without the hold the table's count stands.
  {
    RsFecProtectionMethod free(false), held(false);
    RsFecProtectionInput in = Input(0.18, 50, 1500, 2500);
    free.UpdateParameters(in);
    in.overhead_cap_hold = 100;
    held.UpdateParameters(in);
    ASSERT_GT(OverheadPercent(free, 1), 100);
    EXPECT_LE(OverheadPercent(held, 1), 100);
    EXPECT_GE(held.level_delta(), 0);
    EXPECT_LT(held.factor_delta(), free.factor_delta());
  }

  // Whatever the input, the FEC overhead the method asks stays under the
  // cap of the bandwidth (or protection is off), groups span no more than
  // the frame limit, and the factor stays below 255.
  for (double loss : {0.02, 0.1, 0.3, 0.6, 0.9}) {
    for (int64_t rtt : {20, 160, 400}) {
      for (double bw : {60.0, 300.0, 1500.0, 4000.0}) {
        for (int layers : {1, 2, 3}) {
          RsFecProtectionMethod m(true);
          m.UpdateParameters(Input(loss, rtt, bw * 0.8, bw, layers));
          SCOPED_TRACE(testing::Message() << loss << " " << rtt << " ms " << bw << " kbps " << layers << " layers");
          EXPECT_LE(m.max_fec_frames(), m.frame_limit());
          EXPECT_LT(m.factor_delta(), 255);
          if (m.level_delta() >= 0) {
            EXPECT_LE(OverheadPercent(m, layers), RsFecOverheadCap(static_cast<int>(bw)));
          }
        }
      }
    }
  }
}

// A protection callback that records each request and reports set rates.
class FakeCallback : public RsfecProtectionCallback {
 public:
  int ProtectionRequest(int stream_index, const RsfecProtectionParams& d, const RsfecProtectionParams& k,
                        uint32_t* video, uint32_t* nack, uint32_t* fec) override {
    index = stream_index;
    delta = d;
    key = k;
    ++requests;
    *video = video_bps;
    *nack = nack_bps;
    *fec = fec_bps;
    return 0;
  }
  int index = -1, requests = 0;
  RsfecProtectionParams delta, key;
  uint32_t video_bps = 0, nack_bps = 0, fec_bps = 0;
};

class FecControllerRsTest : public ::testing::Test {
 protected:
  std::unique_ptr<FecControllerRs> Make(bool nack, uint32_t min_bps = 30000, uint32_t max_bps = 2500000) {
    FecControllerRs::Config config;
    config.clock = &clock_;
    config.stream_index = 2;
    auto c = std::make_unique<FecControllerRs>(config);
    c->SetProtectionCallback(&callback_);
    c->SetProtectionMethod(true, nack, true);
    c->SetEncodingData(640, 360, 1, 1200);
    c->SetBitrateRange(min_bps, max_bps);
    return c;
  }
  // The total the request costs at a media rate (its frames in the packets
  // they take).
  double Estimate(double media_bps, int pre_nack = 0) {
    const RsfecProtectionParams& d = callback_.delta;
    return RsFecBitrateEstimate(media_bps, d.fec_level, RsFecPacketsPerFrame(media_bps / 8 / 30), d.max_fec_frames,
                                d.max_source_packets, 30, 1, pre_nack);
  }
  webrtc::SimulatedClock clock_{5000000};
  FakeCallback callback_;
};

TEST_F(FecControllerRsTest, SwitchOffNoLossAndSentRates) {
  // The minimum not below both rates: RsFEC off, the minimum returned (0 for
  // no allocation).
  {
    auto c = Make(true, 500000);
    EXPECT_EQ(c->UpdateFecRates(400000, 1000000, 30, 40, {}, 100), 500000u);
    EXPECT_EQ(callback_.delta.fec_level, -1);
    EXPECT_EQ(callback_.key.fec_level, -1);
    EXPECT_EQ(callback_.delta.max_source_packets, 0);
    EXPECT_EQ(callback_.delta.max_fec_frames, 1);
    EXPECT_EQ(c->UpdateFecRates(0, 1000000, 30, 40, {}, 100), 0u);
    EXPECT_EQ(c->UpdateFecRates(900000, 500000, 30, 40, {}, 100), 500000u);
  }
  // No loss: level -1 for both frame types; the media rate is the smaller
  // of the target and the bandwidth less the NACK and FEC share sent.
  {
    auto c = Make(true);
    callback_.video_bps = 900000;
    callback_.nack_bps = 60000;
    callback_.fec_bps = 40000;
    EXPECT_EQ(c->UpdateFecRates(800000, 1000000, 30, 0, {}, 100), 800000u);
    EXPECT_EQ(callback_.index, 2);
    EXPECT_EQ(callback_.delta.fec_level, -1);
    EXPECT_EQ(callback_.key.fec_level, -1);
    EXPECT_EQ(c->UpdateFecRates(1000000, 1000000, 30, 0, {}, 100), 900000u);
    EXPECT_EQ(c->pre_nack_ratio(), 6);  // 60 of 960 kbps
    callback_.nack_bps = 20000000;
    c->UpdateFecRates(1000000, 1000000, 30, 0, {}, 100);
    EXPECT_EQ(c->pre_nack_ratio(), 91);
  }
  // Other protection types are not this controller's.
  {
    auto c = Make(true);
    c->SetProtectionMethod(true, true, false);
    const int before = callback_.requests;
    EXPECT_EQ(c->UpdateFecRates(700000, 1000000, 30, 60, {}, 100), 700000u);
    EXPECT_EQ(callback_.requests, before);
  }
}

TEST_F(FecControllerRsTest, TypeThreeTakesTheHighestClass) {
  struct Case {
    bool nack;
    int delta, key;
  };
  for (const Case& t : {Case{true, 5, 26}, Case{false, 47, 47}}) {
    auto c = Make(t.nack);
    c->UpdateFecRates(1000000, 5000000, 30, 31, {}, 50);  // 31/255: 0.12
    EXPECT_EQ(callback_.delta.fec_level, t.delta) << t.nack;
    EXPECT_EQ(callback_.key.fec_level, t.key) << t.nack;
    EXPECT_EQ(callback_.key.max_fec_frames, 1);
    EXPECT_EQ(c->last_decay_count(), 0);
  }
}

// A target above the bandwidth: the media rate decays until media and FEC
// together fit; the first step leaves the FEC factor's share of b.
TEST_F(FecControllerRsTest, DecayFitsTheTotalIntoTheBandwidth) {
  auto c = Make(true);
  const uint32_t b = 1000000;
  const uint32_t media = c->UpdateFecRates(1200000, b, 30, 26, {}, 200);  // 10 %, class 1
  EXPECT_EQ(callback_.delta.fec_level, 26);
  ASSERT_GT(callback_.delta.fec_rate, 0);
  EXPECT_GE(c->last_decay_count(), 1);
  EXPECT_LE(media, b * (255.0 - callback_.delta.fec_rate) / 255 + 1);
  EXPECT_LE(Estimate(media), b);
  // The target asked would not have fitted.
  EXPECT_GT(Estimate(1200000), b);
}

// A floor above what decays: the minimum is kept and the delta level comes
// down until the minimum and its FEC fit; key frames take the same level.
TEST_F(FecControllerRsTest, MinimumBitrateLowersTheLevel) {
  auto c = Make(true, 300000, 2000000);
  const uint32_t b = 400000;
  EXPECT_EQ(c->UpdateFecRates(400000, b, 30, 102, {}, 300), 300000u);  // 40 %, class 2
  EXPECT_LT(callback_.delta.fec_level, GetRsFecLevel(300, 0.4).level);
  EXPECT_EQ(callback_.key.fec_level, callback_.delta.fec_level);
  EXPECT_LE(Estimate(300000), b);
}

// The filtered loss is the largest sample of the last 10 seconds.
TEST_F(FecControllerRsTest, LossFilterKeepsTheLargestOfTenSeconds) {
  auto c = Make(true);
  c->UpdateFecRates(1000000, 2000000, 30, 64, {}, 100);
  const int level = callback_.delta.fec_level;
  ASSERT_GE(level, 0);
  for (int s = 1; s <= 9; ++s) {
    clock_.AdvanceTimeMilliseconds(1000);
    c->UpdateFecRates(1000000, 2000000, 30, 0, {}, 100);
    EXPECT_EQ(callback_.delta.fec_level, level) << s << " s";
  }
  clock_.AdvanceTimeMilliseconds(1000);
  c->UpdateFecRates(1000000, 2000000, 30, 0, {}, 100);
  EXPECT_EQ(callback_.delta.fec_level, -1);
}

// Rising loss at a fixed estimate: the FEC factor rises, the encoder's rate
// falls, and media with its FEC stays within the estimate.
TEST_F(FecControllerRsTest, RisingLossShiftsRateFromMediaToFec) {
  auto c = Make(true);
  const uint32_t b = 1500000;
  int last_factor = -1;
  uint32_t last_media = b + 1;
  uint32_t first_media = 0;
  for (int percent : {0, 3, 6, 10, 15, 20, 30, 40}) {
    SCOPED_TRACE(percent);
    clock_.AdvanceTimeMilliseconds(1000);
    const uint32_t media = c->UpdateFecRates(b, b, 30, static_cast<uint8_t>(percent * 255 / 100), {}, 150);
    if (first_media == 0) first_media = media;
    EXPECT_GE(callback_.delta.fec_rate, last_factor);
    EXPECT_LE(media, last_media);
    EXPECT_LE(Estimate(media), b);
    last_factor = callback_.delta.fec_rate;
    last_media = media;
  }
  EXPECT_GT(last_factor, 100);
  EXPECT_LT(last_media, first_media / 2);
}

// A held loss beside a held cap: the levels and group limit are the tables'
// for the held loss, not the reported one; while a frame's count of the
// level is over the cap, groups span more frames up to the frame limit
// (fps x max(RTT, 200 ms), at most 3), and only then the level comes down,
// to the highest whose count for the group fits. Released, the reported
// loss decides again.
TEST_F(FecControllerRsTest, HeldLossSpansFramesBeforeTheLevelComesDown) {
  struct Case {
    int cap, held_loss;
    uint8_t reported;
    int64_t rtt_ms;
    int fps;
    int frames;  // the groups' span
  };
  const Case cases[] = {
      {90, 128, 26, 300, 30, 3},   // the compared call: 6 packets a frame
      {90, 128, 0, 300, 30, 3},    // protected though no loss is reported
      {150, 128, 26, 50, 30, 3},   // the limit clamped to 3
      {90, 128, 26, 100, 10, 2},   // 10 fps: a limit of 2 frames of 18 packets
      {300, 77, 26, 300, 30, 1},   // a frame's count under the cap: one frame
      {90, -1, 13, 300, 30, 1},    // no hold: the reported 5 %
  };
  const uint32_t a = 1500000, b = 5000000;
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << t.cap << ", held " << t.held_loss << "/255, reported "
                                    << int{t.reported} << "/255, " << t.rtt_ms << " ms, " << t.fps << " fps");
    auto c = Make(false);
    c->HoldOverheadCap(t.cap);
    c->HoldLoss(t.held_loss);
    const uint32_t media = c->UpdateFecRates(a, b, t.fps, t.reported, {}, t.rtt_ms);
    ASSERT_EQ(c->last_decay_count(), 0);
    const RsfecProtectionParams& d = callback_.delta;
    const RsFecLevel table = GetRsFecLevel(5000, (t.held_loss >= 0 ? t.held_loss : t.reported) / 255.0);
    EXPECT_EQ(d.max_fec_frames, t.frames);
    EXPECT_EQ(d.max_source_packets, table.max_source_packets);
    ASSERT_GE(d.fec_level, 0);
    EXPECT_LE(d.fec_level, table.level);
    const int group = std::min(d.max_source_packets, RsFecPacketsPerFrame(media / 8.0 / t.fps) * d.max_fec_frames);
    EXPECT_LE(GetRsFecNumber(d.fec_level, group) * 100 / group, t.cap);
    if (d.fec_level < table.level) {
      EXPECT_GT(GetRsFecNumber(d.fec_level + 1, group) * 100 / group, t.cap) << "a higher level fits";
    }
    // Key frames (the same class without NACK) keep one frame a group and
    // come down with the delta level.
    EXPECT_EQ(callback_.key.max_fec_frames, 1);
    EXPECT_EQ(callback_.key.fec_level, d.fec_level);

    c->HoldLoss(-1);
    clock_.AdvanceTimeMilliseconds(1000);
    c->UpdateFecRates(a, b, t.fps, t.reported, {}, t.rtt_ms);
    EXPECT_LE(callback_.delta.fec_level, t.reported > 0 ? GetRsFecLevel(5000, t.reported / 255.0).level : -1);
  }
}

// What a sender sends for a media rate at the requested parameters, by its
// own rules: each frame in as few packets as the payload per packet allows,
// groups of max_fec_frames frames (at most max_source_packets), each RsFEC
// packet as long as the group's longest media packet with its larger header.
double SentBps(double media_bps, const RsfecProtectionParams& p, double fps) {
  const double frame_bytes = media_bps / 8 / fps;
  const int packets = std::max(1, static_cast<int>(std::ceil(frame_bytes / kRsFecPayloadPerPacket)));
  const double packet_bytes = frame_bytes / packets;
  const int frames = std::max(1, p.max_fec_frames);
  const int group = p.max_source_packets > 0 ? std::min(p.max_source_packets, packets * frames) : packets * frames;
  const double fec_per_frame = static_cast<double>(GetRsFecNumber(p.fec_level, group)) * packets / group;
  return 8 * fps * (packets * (packet_bytes + 24) + fec_per_frame * (packet_bytes + 52));
}

// Whatever the loss, the RTT and the estimate, the media rate returned and
// the RsFEC its frames get, with their headers, fit within the estimate:
// a pacer at the estimate holds no queue. (Counting the split the search
// prefers instead of the packets a frame takes, the total ran up to 1.48
// times the estimate.)
TEST_F(FecControllerRsTest, WhatTheSenderSendsFitsTheBandwidth) {
  struct Case {
    uint8_t fraction_lost;
    int64_t rtt_ms;
    uint32_t bandwidth_bps;
    int fps;
  };
  const Case cases[] = {
      {26, 50, 1000000, 30},  {38, 50, 1250000, 30}, {51, 50, 550000, 30},  {51, 200, 2000000, 30},
      {13, 400, 300000, 15},  {64, 50, 800000, 30},  {90, 120, 1500000, 30}, {38, 50, 400000, 10},
  };
  for (bool nack : {false, true}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(testing::Message() << (nack ? "NACK, " : "") << int{t.fraction_lost} << "/255, " << t.rtt_ms
                                      << " ms, " << t.bandwidth_bps << " bps, " << t.fps << " fps");
      auto c = Make(nack);
      const uint32_t media = c->UpdateFecRates(t.bandwidth_bps, t.bandwidth_bps, t.fps, t.fraction_lost, {}, t.rtt_ms);
      ASSERT_GE(callback_.delta.fec_level, 0);
      EXPECT_LE(SentBps(media, callback_.delta, t.fps), t.bandwidth_bps);
    }
  }
}

// A held overhead cap holds for the groups of the media rate returned, also
// where the target decayed to frames of fewer packets than the level was
// chosen for; and the decay prices the FEC of the held level, so media and
// FEC still spend the bandwidth as without a hold (0.88-0.99 of it; the
// decay's steps of 0.9 leave at most about a tenth). Pricing the level
// chosen before the hold left 0.63-0.80 at 26/255 and more.
TEST_F(FecControllerRsTest, HeldCapHoldsForTheGroupsSent) {
  for (uint32_t b : {300000u, 550000u, 1000000u, 2000000u}) {
    for (uint8_t fraction_lost : {26, 51, 77}) {
      SCOPED_TRACE(testing::Message() << b << " bps, " << int{fraction_lost} << "/255");
      auto c = Make(false);
      c->HoldOverheadCap(100);
      const uint32_t media = c->UpdateFecRates(b, b, 30, fraction_lost, {}, 50);
      const RsfecProtectionParams& d = callback_.delta;
      if (d.fec_level < 0) continue;
      const int packets = RsFecPacketsPerFrame(media / 8.0 / 30);
      const int group = std::min(d.max_source_packets, packets * d.max_fec_frames);
      EXPECT_LE(GetRsFecNumber(d.fec_level, group), group);
      EXPECT_LE(SentBps(media, d, 30), b);
      EXPECT_GE(SentBps(media, d, 30), 0.85 * b);
    }
  }
}

}  // namespace
}  // namespace vela::fec::controller_cases
