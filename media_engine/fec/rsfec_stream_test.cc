// The RsFEC stream end to end: the sender's groups and headers over a table
// of sequences, each group's parity rebuilding lost members byte for byte at
// the receiver, with both codes; the receiver's handling of bad input (each
// dropped, valid groups still decoded, memory bounded) and its list rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/fec/fec_stream_test_util.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsfec_receiver.h"
#include "media_engine/fec/rsfec_sender.h"
#include "media_engine/fec/vandermonde_code.h"

namespace vela::fec {
namespace {

using test::Bytes;
using test::Received;
constexpr uint32_t kMediaSsrc = 0x11223344;
constexpr uint32_t kFecSsrc = 0x55667788;
constexpr int kFecPayloadType = 110;

std::shared_ptr<media::MvxConfig> ConfigWithFecType(int fec_type) {
  auto config = std::make_shared<media::MvxConfig>();
  config->WithLock([&](media::MvxConfig& c) { c.video_fec_config_v2_.fec_type = fec_type; });
  return config;
}

// A media RTP packet of `size` bytes whose payload depends on its number.
webrtc::RtpPacketToSend Media(uint16_t seq, size_t size, bool marker = false, uint32_t timestamp = 0,
                              uint32_t ssrc = kMediaSsrc) {
  webrtc::RtpPacketToSend p(nullptr, size + 16);
  p.SetPayloadType(96);
  p.SetSequenceNumber(seq);
  p.SetTimestamp(timestamp ? timestamp : 9000u * (seq / 8 + 1));
  p.SetSsrc(ssrc);
  p.SetMarker(marker);
  uint8_t* payload = p.AllocatePayload(size - 12);
  for (size_t i = 0; i < size - 12; ++i) payload[i] = static_cast<uint8_t>(seq * 31 + i * 7 + 1);
  return p;
}

// An RsFEC RTP packet around a payload.
webrtc::RtpPacketReceived FecPacket(uint16_t seq, const Bytes& payload) {
  return test::FecRtpPacket(kFecPayloadType, kFecSsrc, seq, payload);
}

using RecordingSink = test::RecordingSink<RsfecReceiver>;

struct Code {
  const char* name;
  int fec_type;
};
const Code kCodes[] = {{"cauchy", 1}, {"vandermonde", 0}};
void PrintTo(const Code& code, std::ostream* os) { *os << code.name; }

class RsfecStreamTest : public ::testing::TestWithParam<Code> {
 protected:
  RsfecSender::Config SenderConfig() {
    RsfecSender::Config c;
    c.clock = &clock_;
    c.payload_type = kFecPayloadType;
    c.ssrc = kFecSsrc;
    c.protected_media_ssrc = kMediaSsrc;
    c.mid = "v0";
    c.config = config_;
    return c;
  }
  std::unique_ptr<RsfecReceiver> MakeReceiver(RecordingSink* sink) {
    return std::make_unique<RsfecReceiver>(&clock_, kFecSsrc, kMediaSsrc, sink, config_);
  }

  webrtc::SimulatedClock clock_{1000000};
  std::shared_ptr<media::MvxConfig> config_ = ConfigWithFecType(GetParam().fec_type);
};

// One step of a sending sequence.
struct Step {
  enum Kind { kPacket, kKeyFrame, kParams } kind;
  uint16_t seq = 0;
  size_t size = 0;
  bool marker = false;
  bool accepted = true;  // AddRtpPacketAndGenerateFec's answer
  RsfecProtectionParams params{};
};
Step P(uint16_t seq, size_t size = 200, bool marker = false, bool accepted = true) {
  return {Step::kPacket, seq, size, marker, accepted};
}
Step Key(RsfecProtectionParams params) { return {Step::kKeyFrame, 0, 0, false, true, params}; }
Step Params(RsfecProtectionParams params) { return {Step::kParams, 0, 0, false, true, params}; }

struct GroupWant {
  uint16_t base;
  int k, m, mask_words;
  std::vector<uint16_t> members;
};

struct SequenceCase {
  const char* name;
  RsfecProtectionParams params;
  std::vector<Step> steps;
  std::vector<GroupWant> groups;
};

RsfecProtectionParams Level(int level, int max_source, int max_frames = 0) {
  RsfecProtectionParams p;
  p.fec_level = level;
  p.max_source_packets = max_source;
  p.max_fec_frames = max_frames;
  return p;
}

std::vector<uint16_t> Range(uint16_t from, int count) {
  std::vector<uint16_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(from + i));
  return v;
}

// Level 42 (RTT class 2, lowest loss) asks 1 packet for k up to 4, 2 for 8
// to 16 and 4 for 64; level 47 asks 5 for k = 4; level 0 none.
std::vector<SequenceCase> SequenceCases() {
  std::vector<SequenceCase> cases;
  {
    SequenceCase c{"ConsecutiveNoMask", Level(42, 8), {}, {{100, 8, 2, 0, Range(100, 8)}}};
    for (uint16_t s : Range(100, 8)) c.steps.push_back(P(s, 300));
    cases.push_back(c);
  }
  cases.push_back({"OneGapMask", Level(47, 4), {P(200), P(201), P(203), P(204)}, {{200, 4, 5, 1, {200, 201, 203, 204}}}});
  cases.push_back({"Span479", Level(42, 2), {P(1000), P(1479)}, {{1000, 2, 1, 15, {1000, 1479}}}});
  cases.push_back({"LastMemberOpensAWord", Level(42, 2), {P(600), P(632)}, {{600, 2, 1, 2, {600, 632}}}});
  cases.push_back({"LastMemberEndsAWord", Level(42, 2), {P(700), P(731)}, {{700, 2, 1, 1, {700, 731}}}});
  cases.push_back({"Span480EndsTheGroup",
                   Level(42, 2),
                   {P(1000), P(1480, 200, false, false), P(1481), P(1482)},
                   {{1481, 2, 1, 0, {1481, 1482}}}});
  cases.push_back({"BeforeTheBaseEndsTheGroup",
                   Level(42, 2),
                   {P(1000), P(999, 200, false, false), P(1001), P(1002)},
                   {{1001, 2, 1, 0, {1001, 1002}}}});
  cases.push_back({"Base65535Wraps", Level(42, 4), {P(65535), P(0), P(1), P(2)}, {{65535, 4, 1, 0, {65535, 0, 1, 2}}}});
  cases.push_back({"SinglePacketGroups", Level(42, 1), {P(7, 345), P(8, 60)}, {{7, 1, 1, 0, {7}}, {8, 1, 1, 0, {8}}}});
  cases.push_back({"DifferentLengths",
                   Level(42, 4),
                   {P(300, 100), P(301, 1200), P(302, 37), P(303, 500)},
                   {{300, 4, 1, 0, Range(300, 4)}}});
  {
    SequenceCase c{"SixtyFourPacketClose", Level(42, 0), {}, {{5000, 64, 4, 0, Range(5000, 64)}}};
    for (uint16_t s : Range(5000, 66)) c.steps.push_back(P(s, 120));
    cases.push_back(c);
  }
  {
    SequenceCase c{"MaxSourceAbove64ClosesAt64", Level(42, 100), {}, {{10, 64, 4, 0, Range(10, 64)}}};
    for (uint16_t s : Range(10, 64)) c.steps.push_back(P(s, 80));
    cases.push_back(c);
  }
  cases.push_back({"TwoFramesClose",
                   Level(42, 0, 2),
                   {P(50, 200, true), P(51), P(52, 200, true), P(53)},
                   {{50, 3, 1, 0, {50, 51, 52}}}});
  cases.push_back({"PacketLimitBeforeFrameLimit",
                   Level(42, 2, 2),
                   {P(60, 200, true), P(61), P(62, 200, true), P(63, 200, true)},
                   {{60, 2, 1, 0, {60, 61}}, {62, 2, 1, 0, {62, 63}}}});
  cases.push_back({"KeyFrameDropsHalfGroup",
                   Level(42, 8),
                   {P(400), P(401), P(402), Key(Level(42, 8)), P(403), P(404), P(405, 200, true), P(406)},
                   {{403, 3, 1, 0, {403, 404, 405}}}});
  cases.push_back({"LevelMinusOneSendsNoFec", Level(-1, 2), {P(20), P(21), P(22), P(23)}, {}});
  cases.push_back({"TableEntryZeroStartsOver",
                   Level(0, 2),
                   {P(30), P(31), Params(Level(42, 2)), P(32), P(33)},
                   {{32, 2, 1, 0, {32, 33}}}});
  cases.push_back({"ParamsChangeOnlyAtGroupStart",
                   Level(42, 2),
                   {P(70), Params(Level(0, 2)), P(71), P(72), P(73)},
                   {{70, 2, 1, 0, {70, 71}}}});
  cases.push_back({"OversizedMediaIsNoMember",
                   Level(42, 3),
                   {P(80), P(81, 1600, false, false), P(82), P(83)},
                   {{80, 3, 1, 1, {80, 82, 83}}}});
  cases.push_back({"BlockTooLargeForTheHeaderGoesUnprotected", Level(42, 2), {P(90, 1440), P(91)}, {}});
  return cases;
}

// The sender's groups, their headers and payload sizes, and each group with
// as many members lost as it has RsFEC packets (up to k) rebuilt byte for
// byte by the receiver.
TEST_P(RsfecStreamTest, SenderSequencesAndRebuiltGroups) {
  for (const SequenceCase& c : SequenceCases()) {
    SCOPED_TRACE(c.name);
    RsfecSender sender(SenderConfig());
    EXPECT_EQ(sender.use_cm256(), GetParam().fec_type == 1);
    sender.SetFecParameters(c.params, false);
    std::map<uint16_t, webrtc::RtpPacketToSend> sent;
    std::vector<std::vector<std::unique_ptr<webrtc::RtpPacketToSend>>> fec_groups;
    for (const Step& s : c.steps) {
      if (s.kind == Step::kKeyFrame) {
        sender.SetFecParameters(s.params, true);
        continue;
      }
      if (s.kind == Step::kParams) {
        sender.SetFecParameters(s.params, false);
        continue;
      }
      webrtc::RtpPacketToSend packet = Media(s.seq, s.size, s.marker);
      sent.emplace(s.seq, packet);
      EXPECT_EQ(sender.AddRtpPacketAndGenerateFec(packet), s.accepted) << "seq " << s.seq;
      if (sender.FecAvailable()) fec_groups.push_back(sender.GetFecPackets());
      EXPECT_FALSE(sender.FecAvailable());
    }
    ASSERT_EQ(fec_groups.size(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const GroupWant& want = c.groups[g];
      const auto& fec = fec_groups[g];
      ASSERT_EQ(static_cast<int>(fec.size()), want.m) << "group " << g;
      size_t block = 0;
      for (uint16_t s : want.members) block = std::max(block, sent.at(s).size());
      for (int j = 0; j < want.m; ++j) {
        const webrtc::RtpPacketToSend& p = *fec[j];
        EXPECT_EQ(p.Ssrc(), kFecSsrc);
        EXPECT_EQ(p.PayloadType(), kFecPayloadType);
        EXPECT_FALSE(p.Marker());
        if (j > 0) {
          EXPECT_EQ(p.SequenceNumber(), static_cast<uint16_t>(fec[j - 1]->SequenceNumber() + 1));
        }
        RsfecHeader h;
        ASSERT_EQ(ParseRsfecHeader(p.payload().data(), p.payload().size(), &h), RsfecParseResult::kOk);
        EXPECT_TRUE(RsfecHeaderValid(h));
        EXPECT_EQ(h.fec_number, want.m);
        EXPECT_EQ(h.fec_index, j);
        EXPECT_EQ(h.base_media_seq_num, want.base);
        EXPECT_EQ(h.media_number, want.k);
        EXPECT_EQ(h.mask_words, want.mask_words);
        EXPECT_EQ(p.payload()[5] & 0x0F, 0);
        EXPECT_EQ(p.payload().size(), h.header_size() + block);
        if (want.mask_words) {
          std::set<uint16_t> members(want.members.begin(), want.members.end());
          for (int i = 0; i < 32 * want.mask_words; ++i)
            EXPECT_EQ(h.MaskBit(i), members.count(static_cast<uint16_t>(want.base + i)) == 1) << "bit " << i;
        }
        if (want.k == 1) {
          // One member: every parity block is the member itself.
          const auto& only = sent.at(want.members[0]);
          EXPECT_EQ(h.protection_length, only.size());
          EXPECT_EQ(Bytes(p.payload().begin() + h.header_size(), p.payload().end()),
                    Bytes(only.data(), only.data() + only.size()));
        }
      }
      // Lose the first min(m, k) members, deliver the rest and the parity.
      RecordingSink sink;
      auto receiver = MakeReceiver(&sink);
      const int lost = std::min(want.m, want.k);
      for (int i = lost; i < want.k; ++i) receiver->OnRtpPacket(Received(sent.at(want.members[i])));
      for (const auto& p : fec) receiver->OnRtpPacket(Received(*p));
      ASSERT_EQ(static_cast<int>(sink.packets.size()), lost) << "group " << g;
      for (int i = 0; i < lost; ++i) {
        const auto& original = sent.at(want.members[i]);
        bool found = false;
        for (const Bytes& r : sink.packets)
          if (RtpSeq(r.data()) == want.members[i]) found = r == Bytes(original.data(), original.data() + original.size());
        EXPECT_TRUE(found) << "seq " << want.members[i] << " not rebuilt byte for byte";
      }
      EXPECT_EQ(receiver->counters().recovered, lost);
    }
  }
}

// A held share caps the RsFEC packets of a fresh sender's first group,
// rounded down, and leaves counts below it as the table gives them; the
// parity it sends still rebuilds that many losses.
TEST_P(RsfecStreamTest, HeldShareCapsEachGroup) {
  struct Case {
    int percent, level, k, m;
  };
  const Case cases[] = {
      {-1, 52, 2, 9},  // the table: 9 for 2 at 40 % loss
      {100, 52, 2, 2}, {100, 52, 4, 4}, {50, 52, 4, 2}, {50, 52, 1, 0},
      {100, 42, 4, 1},  // under the share: unchanged
  };
  struct Release {
    ~Release() { RsfecSender::HoldFecShare(-1); }
  } release;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " %, level " << c.level << ", k " << c.k);
    RsfecSender::HoldFecShare(c.percent);
    RsfecSender sender(SenderConfig());
    sender.SetFecParameters(Level(c.level, c.k), false);
    std::vector<webrtc::RtpPacketToSend> media;
    for (int i = 0; i < c.k; ++i) {
      media.push_back(Media(static_cast<uint16_t>(100 + i), 300 + 40 * i));
      ASSERT_TRUE(sender.AddRtpPacketAndGenerateFec(media.back()));
    }
    std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> fec;
    if (sender.FecAvailable()) fec = sender.GetFecPackets();
    ASSERT_EQ(static_cast<int>(fec.size()), c.m);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    const int lost = std::min(c.m, c.k);
    for (int i = lost; i < c.k; ++i) receiver->OnRtpPacket(Received(media[i]));
    for (const auto& p : fec) receiver->OnRtpPacket(Received(*p));
    EXPECT_EQ(static_cast<int>(sink.packets.size()), lost);
  }
}

// A held share holds over the sender's run of groups, not each group alone:
// the part of a packet a group's share leaves (below one) goes to the next
// group, so small groups get RsFEC in turn (rounded down alone, a group of
// one under 90 % never had any), and what a group the table protects below
// the share leaves is not banked for later groups beyond that one packet.
TEST_P(RsfecStreamTest, HeldShareCarriesItsRemainderToTheNextGroup) {
  struct Group {
    int level, k, m;
  };
  struct Case {
    const char* name;
    int percent;
    std::vector<Group> groups;
  };
  const std::vector<Case> cases = {
      {"one-packet groups at 90 %", 90,
       {{52, 1, 0}, {52, 1, 1}, {52, 1, 1}, {52, 1, 1}, {52, 1, 1},
        {52, 1, 1}, {52, 1, 1}, {52, 1, 1}, {52, 1, 1}, {52, 1, 1}}},
      {"one-packet groups at 50 %", 50, {{52, 1, 0}, {52, 1, 1}, {52, 1, 0}, {52, 1, 1}}},
      {"six-packet groups at 90 %", 90, {{52, 6, 5}, {52, 6, 5}, {52, 6, 6}, {52, 6, 5}}},
      // Groups of 8 the table gives 2 leave at most one packet to the groups
      // of 2 whose table asks 9 (banked whole, the first would take 9).
      {"under the share", 90, {{42, 8, 2}, {42, 8, 2}, {42, 8, 2}, {52, 2, 2}, {52, 2, 2}}},
  };
  struct Release {
    ~Release() { RsfecSender::HoldFecShare(-1); }
  } release;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RsfecSender::HoldFecShare(c.percent);
    RsfecSender sender(SenderConfig());
    uint16_t seq = 2000;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const Group& want = c.groups[g];
      SCOPED_TRACE(testing::Message() << "group " << g);
      sender.SetFecParameters(Level(want.level, want.k), false);
      std::vector<webrtc::RtpPacketToSend> media;
      for (int i = 0; i < want.k; ++i) {
        media.push_back(Media(seq++, 250 + 30 * i, i == want.k - 1));
        ASSERT_TRUE(sender.AddRtpPacketAndGenerateFec(media.back()));
      }
      std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> fec;
      if (sender.FecAvailable()) fec = sender.GetFecPackets();
      ASSERT_EQ(static_cast<int>(fec.size()), want.m);
      RecordingSink sink;
      auto receiver = MakeReceiver(&sink);
      const int lost = std::min(want.m, want.k);
      for (int i = lost; i < want.k; ++i) receiver->OnRtpPacket(Received(media[i]));
      for (const auto& p : fec) receiver->OnRtpPacket(Received(*p));
      EXPECT_EQ(static_cast<int>(sink.packets.size()), lost);
    }
  }
}

TEST_P(RsfecStreamTest, RtpHeaderOfTheRsfecPackets) {
  webrtc::RtpState state;
  state.sequence_number = 4000;
  state.start_timestamp = 123456;
  RsfecSender::Config config = SenderConfig();
  config.rtp_state = &state;
  config.extensions = {webrtc::RtpExtension(webrtc::RtpExtension::kTransportSequenceNumberUri, 3),
                       webrtc::RtpExtension(webrtc::RtpExtension::kMidUri, 4),
                       webrtc::RtpExtension(webrtc::RtpExtension::kAbsSendTimeUri, 5),
                       webrtc::RtpExtension(webrtc::RtpExtension::kVideoRotationUri, 6)};
  RsfecSender sender(config);
  sender.SetFecParameters(Level(42, 1), false);
  ASSERT_TRUE(sender.AddRtpPacketAndGenerateFec(Media(1, 100)));
  auto packets = sender.GetFecPackets();
  ASSERT_EQ(packets.size(), 1u);
  const auto& p = *packets[0];
  EXPECT_EQ(p.SequenceNumber(), 4000);
  EXPECT_EQ(p.Timestamp(), 123456u + 90u * 1000u);
  EXPECT_EQ(sender.GetRtpState().sequence_number, 4001);
  std::string mid;
  EXPECT_TRUE(p.GetExtension<webrtc::RtpMid>(&mid));
  EXPECT_EQ(mid, "v0");
  EXPECT_TRUE(p.HasExtension<webrtc::TransportSequenceNumber>());
  EXPECT_TRUE(p.HasExtension<webrtc::AbsoluteSendTime>());
  EXPECT_FALSE(p.HasExtension<webrtc::VideoOrientation>());
  EXPECT_EQ(sender.MaxPacketOverhead(), 68u);

  // Without a saved state: a sequence number from 1 to 32767.
  RsfecSender fresh(SenderConfig());
  fresh.SetFecParameters(Level(42, 1), false);
  ASSERT_TRUE(fresh.AddRtpPacketAndGenerateFec(Media(1, 100)));
  auto first = fresh.GetFecPackets();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GE(first[0]->SequenceNumber(), 1);
  EXPECT_LE(first[0]->SequenceNumber(), 32767);
}

// A sender of a 4-packet group (B = 200, two RsFEC packets) and a receiver
// that has three of its members: a valid RsFEC packet rebuilds the fourth.
class RsfecBadInputTest : public RsfecStreamTest {
 protected:
  struct Group {
    std::vector<webrtc::RtpPacketToSend> media;
    std::vector<Bytes> fec;  // RsFEC payloads
  };
  Group MakeGroup(uint16_t base, bool gap = false, int level = 47) {
    RsfecSender sender(SenderConfig());
    sender.SetFecParameters(Level(level, 4), false);
    Group g;
    for (int i = 0; i < 4; ++i) {
      g.media.push_back(Media(static_cast<uint16_t>(base + i + (gap && i >= 2 ? 1 : 0)), 120 + 20 * i));
      sender.AddRtpPacketAndGenerateFec(g.media.back());
    }
    for (const auto& p : sender.GetFecPackets()) g.fec.emplace_back(p->payload().begin(), p->payload().end());
    return g;
  }
};

TEST_P(RsfecBadInputTest, EachBadPacketIsDroppedAndTheGroupStillDecodes) {
  struct BadCase {
    const char* name;
    int level;                       // 47: m = 5 for k = 4; 26: m = 2
    bool gap;                        // a group with a mask (members base, +1, +3, +4)
    int lost;                        // members withheld (the first ones)
    std::vector<int> fec_before;     // RsFEC indexes delivered before the bad packet
    std::function<Bytes(const Group&)> bad;
    std::vector<int> fec_after;      // and after it
    std::vector<int> media_after;    // withheld members delivered after it
    bool adds_group = false;         // the bad packet is a group of its own
  };
  const auto edit = &test::EditedFec<Group>;
  const auto prefix = &test::FecPrefix<Group>;
  const BadCase cases[] = {
      {"RepeatedFecIndex", 47, false, 2, {0}, edit(1, [](Bytes& b) { b[1] = 0; }), {1}, {}},
      {"MoreThanMRecords", 26, false, 3, {0, 1}, edit(1, [](Bytes&) {}), {}, {0}},
      {"KZero", 47, false, 1, {}, edit(0, [](Bytes& b) { b[4] = 0; }), {0}, {}},
      {"KPlusMOver256", 47, false, 1, {}, edit(0, [](Bytes& b) { b[0] = 253; }), {0}, {}},
      {"IndexAtLeastM", 47, false, 1, {}, edit(0, [](Bytes& b) { b[1] = b[0]; }), {0}, {}},
      {"MaskBitZeroClear", 47, true, 1, {}, edit(0, [](Bytes& b) { b[8] &= 0x7F, b[11] |= 0x01; }), {0}, {}},
      {"PopcountNotK", 47, true, 1, {}, edit(0, [](Bytes& b) { b[9] |= 0x01; }), {0}, {}},
      {"BlockSizeDiffersInGroup", 47, false, 2, {0}, edit(1, [](Bytes& b) { b.pop_back(); }), {1}, {}, true},
      {"TooShortForMinHeader", 47, false, 1, {}, prefix(8), {0}, {}},
      {"TooShortForMask", 47, true, 1, {}, prefix(12), {0}, {}},
      {"PayloadOf1600Bytes", 47, false, 1, {}, edit(0, [](Bytes& b) { b.resize(1600, 0); }), {0}, {}},
      {"PayloadOverTheLargestBlock", 47, false, 1, {}, edit(0, [](Bytes& b) { b.resize(8 + 1433, 0); }), {0}, {}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Group g = MakeGroup(1000, c.gap, c.level);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    uint16_t fec_seq = 500;
    for (int i = c.lost; i < 4; ++i) receiver->OnRtpPacket(Received(g.media[i]));
    for (int index : c.fec_before) receiver->OnRtpPacket(FecPacket(fec_seq++, g.fec[index]));
    const size_t groups_before = receiver->group_count();
    const size_t bytes_before = receiver->fec_bytes();
    receiver->OnRtpPacket(FecPacket(fec_seq++, c.bad(g)));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(receiver->group_count(), groups_before + (c.adds_group ? 1 : 0));
    if (!c.adds_group) {
      EXPECT_EQ(receiver->fec_bytes(), bytes_before);
    }
    // The valid packets still decode the group, byte for byte.
    for (int index : c.fec_after) receiver->OnRtpPacket(FecPacket(fec_seq++, g.fec[index]));
    for (int i : c.media_after) receiver->OnRtpPacket(Received(g.media[i]));
    ASSERT_EQ(sink.packets.size(), c.lost - c.media_after.size());
    for (int i = 0; i < c.lost; ++i) {
      if (std::find(c.media_after.begin(), c.media_after.end(), i) != c.media_after.end()) continue;
      bool found = false;
      for (const Bytes& r : sink.packets) found |= r == Bytes(g.media[i].data(), g.media[i].data() + g.media[i].size());
      EXPECT_TRUE(found) << "member " << i;
    }
  }
}

TEST_P(RsfecBadInputTest, BadMediaAndRebuiltPacketsAreRefused) {
  // A member longer than the group's block: the group cannot decode; the
  // next group still does.
  {
    Group g = MakeGroup(2000);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(Media(2001, 400)));  // the group's B is 180
    receiver->OnRtpPacket(Received(g.media[2]));
    receiver->OnRtpPacket(Received(g.media[3]));
    receiver->OnRtpPacket(FecPacket(10, g.fec[0]));
    EXPECT_TRUE(sink.packets.empty());
    Group next = MakeGroup(2004);
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(next.media[i]));
    receiver->OnRtpPacket(FecPacket(11, next.fec[0]));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], Bytes(next.media[0].data(), next.media[0].data() + next.media[0].size()));
  }
  // A rebuilt length over B but under 1500 (a one-packet group, whose
  // length parity is the length itself, claiming 280 of a 180-byte block):
  // nothing delivered; reception goes on with the next group.
  {
    RsfecSender sender(SenderConfig());
    sender.SetFecParameters(Level(42, 1), false);
    ASSERT_TRUE(sender.AddRtpPacketAndGenerateFec(Media(2999, 180)));
    auto packets = sender.GetFecPackets();
    ASSERT_EQ(packets.size(), 1u);
    Bytes forged(packets[0]->payload().begin(), packets[0]->payload().end());
    ASSERT_EQ(forged.size(), 8u + 180u);
    forged[6] = 280 >> 8;
    forged[7] = 280 & 0xFF;
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(FecPacket(20, forged));
    EXPECT_TRUE(sink.packets.empty());
    Group next = MakeGroup(3004);
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(next.media[i]));
    receiver->OnRtpPacket(FecPacket(21, next.fec[0]));
    EXPECT_EQ(sink.packets.size(), 1u);
  }
  // A media packet of 1600 bytes is not filed.
  {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(Media(5, 1600)));
    EXPECT_EQ(receiver->media_count(), 0u);
    receiver->OnRtpPacket(Received(Media(6, 1500)));
    EXPECT_EQ(receiver->media_count(), 1u);
  }
  // A rebuilt packet fed back by the sink at once, plain and marked
  // recovered, is ignored: delivered once, filed once.
  {
    Group g = MakeGroup(4000);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    sink.feed_back = receiver.get();
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(g.media[i]));
    receiver->OnRtpPacket(FecPacket(30, g.fec[0]));
    EXPECT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(receiver->media_count(), 4u);
    EXPECT_EQ(receiver->counters().recovered, 1);
  }
}

// A peer changing (k, m) on every packet: groups, held bytes and models stay
// under their caps.
TEST_P(RsfecBadInputTest, ChangingGroupShapesStayBounded) {
  RecordingSink sink;
  auto receiver = MakeReceiver(&sink);
  std::mt19937 rng(5);
  for (int i = 0; i < 10000; ++i) {
    const int k = 1 + static_cast<int>(rng() % 200);
    const int m = 1 + static_cast<int>(rng() % (256 - k));
    RsfecHeader h;
    h.fec_number = static_cast<uint8_t>(m);
    h.fec_index = static_cast<uint8_t>(rng() % m);
    h.base_media_seq_num = static_cast<uint16_t>(i);
    h.media_number = static_cast<uint8_t>(k);
    Bytes payload(8 + 1400, static_cast<uint8_t>(i));
    WriteRsfecHeader(h, payload.data());
    receiver->OnRtpPacket(FecPacket(static_cast<uint16_t>(i), payload));
    // A media packet of the group, so that it tries to decode.
    receiver->OnRtpPacket(Received(Media(static_cast<uint16_t>(i), 100)));
    ASSERT_LE(receiver->group_count(), RsfecReceiver::kMaxGroups);
    ASSERT_LE(receiver->fec_bytes(), RsfecReceiver::kMaxFecBytes);
    ASSERT_LE(receiver->media_count(), RsfecReceiver::kMaxMediaPackets);
    ASSERT_LE(RsModelCacheSize(), kRsModelCacheCount);
    ASSERT_LE(RsModelCacheBytes(), kRsModelCacheBytes);
  }
  EXPECT_TRUE(sink.packets.empty());
}

TEST_P(RsfecStreamTest, ReceiverListRules) {
  uint16_t fec_seq = 100;
  auto group_of = [&](uint16_t base, int level = 47) {
    RsfecSender sender(SenderConfig());
    sender.SetFecParameters(Level(level, 4), false);
    // RsFEC packets numbered on from one counter, as one sender's would be.
    std::pair<std::vector<webrtc::RtpPacketToSend>, std::vector<webrtc::RtpPacketReceived>> g;
    for (int i = 0; i < 4; ++i) {
      g.first.push_back(Media(static_cast<uint16_t>(base + i), 150));
      sender.AddRtpPacketAndGenerateFec(g.first.back());
    }
    for (const auto& p : sender.GetFecPackets())
      g.second.push_back(FecPacket(fec_seq++, Bytes(p->payload().begin(), p->payload().end())));
    return g;
  };
  // Two losses: decoded with the second RsFEC packet, not before; a late
  // member is filed, and the group does not decode again.
  {
    auto [media, fec] = group_of(100);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(media[0]));
    receiver->OnRtpPacket(Received(media[3]));
    receiver->OnRtpPacket(fec[0]);
    EXPECT_TRUE(sink.packets.empty());
    receiver->OnRtpPacket(fec[1]);
    EXPECT_EQ(sink.packets.size(), 2u);
    receiver->OnRtpPacket(fec[2]);
    EXPECT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(receiver->media_count(), 4u);
  }
  // A member arriving after it was rebuilt is a duplicate: not filed again.
  {
    auto [media, fec] = group_of(200);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    for (int i = 0; i < 3; ++i) receiver->OnRtpPacket(Received(media[i]));
    receiver->OnRtpPacket(fec[0]);
    ASSERT_EQ(sink.packets.size(), 1u);
    const size_t filed = receiver->media_count();
    receiver->OnRtpPacket(Received(media[3]));  // already rebuilt: a duplicate
    EXPECT_EQ(receiver->media_count(), filed);
    EXPECT_EQ(sink.packets.size(), 1u);
  }
  // Media gaps: 1024 keeps the lists, 1025 resets them.
  struct GapCase {
    int gap;
    size_t media_after;
  };
  for (const GapCase& c : {GapCase{1024, 2}, GapCase{1025, 1}}) {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(Media(10, 100)));
    receiver->OnRtpPacket(Received(Media(static_cast<uint16_t>(10 + c.gap), 100)));
    EXPECT_EQ(receiver->media_count(), c.media_after) << c.gap;
  }
  // The 33rd group pushes out the oldest.
  {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    std::vector<std::vector<webrtc::RtpPacketReceived>> fecs;
    std::vector<std::vector<webrtc::RtpPacketToSend>> medias;
    for (int g = 0; g < 33; ++g) {
      auto [media, fec] = group_of(static_cast<uint16_t>(1000 + 4 * g));
      medias.push_back(media);
      fecs.push_back(fec);
      receiver->OnRtpPacket(fec[0]);
    }
    EXPECT_EQ(receiver->group_count(), 32u);
    // The oldest group's members no longer find it; the second's do.
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(medias[0][i]));
    EXPECT_TRUE(sink.packets.empty());
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(medias[1][i]));
    EXPECT_EQ(sink.packets.size(), 1u);
  }
  // 1025 media entries whose two oldest share a timestamp: both dropped.
  {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(Media(0, 50, false, 777)));
    receiver->OnRtpPacket(Received(Media(1, 50, true, 777)));
    for (int s = 2; s < 1025; ++s) receiver->OnRtpPacket(Received(Media(static_cast<uint16_t>(s), 50, true, 1000u + s)));
    EXPECT_EQ(receiver->media_count(), 1023u);
  }
}

// A receiver set to the other code rebuilds wrong bytes, which fail
// verification and reset it: nothing is delivered, the stream goes
// unprotected, and the failures are logged once per 10 s however many.
TEST_P(RsfecStreamTest, OtherCodesParityFailsVerification) {
  RsfecSender sender(SenderConfig());
  sender.SetFecParameters(Level(47, 4), false);
  RecordingSink sink;
  RsfecReceiver receiver(&clock_, kFecSsrc, kMediaSsrc, &sink, ConfigWithFecType(GetParam().fec_type == 1 ? 0 : 1));
  media::testing::LogCapture log(rtc::LS_ERROR);
  // A group every 100 ms for 25.05 s: reports at 0, 10 and 20 s.
  constexpr int kGroups = 251;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<webrtc::RtpPacketToSend> media;
    for (int i = 0; i < 4; ++i) {
      media.push_back(Media(static_cast<uint16_t>(50 + 4 * g + i), 100 + 30 * i));
      sender.AddRtpPacketAndGenerateFec(media.back());
    }
    auto fec = sender.GetFecPackets();
    ASSERT_GE(fec.size(), 2u) << "group " << g;
    receiver.OnRtpPacket(Received(media[0]));
    receiver.OnRtpPacket(Received(media[1]));
    receiver.OnRtpPacket(Received(*fec[0]));
    receiver.OnRtpPacket(Received(*fec[1]));
    ASSERT_EQ(receiver.media_count(), 0u) << "group " << g << " left the receiver's state";
    ASSERT_EQ(receiver.group_count(), 0u) << "group " << g;
    clock_.AdvanceTimeMilliseconds(100);
  }
  EXPECT_TRUE(sink.packets.empty());
  EXPECT_EQ(receiver.counters().recovered, 0);
  EXPECT_EQ(receiver.counters().failed_verifications, kGroups);
  const std::string line = "decodes failing verification since the last report: ";
  EXPECT_EQ(log.Count(line), 3u);
  EXPECT_EQ(log.Count(line + "0 "), 1u) << "the first failure is reported at once";
  EXPECT_EQ(log.Count(line + "99 "), 2u) << "each later report counts the 99 failures it held back";
}

INSTANTIATE_TEST_SUITE_P(Codes, RsfecStreamTest, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Codes, RsfecBadInputTest, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::fec
