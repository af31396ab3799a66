// Reed-Solomon FlexFEC end to end: the mask as the release's FlexFEC-03
// writer lays it out, the sender's groups over a table of sequences with
// each group's parity rebuilding lost members byte for byte at the receiver,
// the receiver's handling of bad input (each dropped, valid groups still
// decoded, memory bounded) and its group rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "media_engine/fec/fec_stream_test_util.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsflexfec_format.h"
#include "media_engine/fec/rsflexfec_receiver.h"
#include "media_engine/fec/rsflexfec_sender.h"
#include "modules/rtp_rtcp/source/flexfec_header_reader_writer.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"

// Its own namespace: the program's sources are built as one unit.
namespace vela::fec::rsflexfec_cases {
namespace {

using test::Bytes;
using test::Received;
constexpr uint32_t kMediaSsrc = 0x0BADCAFE;
constexpr uint32_t kFecSsrc = 0x0FEC0FEC;
constexpr int kFecPayloadType = 118;

// The marker ends a frame and so can close the sender's group; the key flag selects which
// protection parameters the group uses.
struct MediaOptions {
  bool marker = false;
  bool key = false;
  bool extension = false;  // a header extension and padding
};

// A media RTP packet of `size` bytes whose payload depends on its number.
webrtc::RtpPacketToSend MediaPacket(uint16_t seq, size_t size, MediaOptions o = {}) {
  // Built on the first call and reused by later ones. Without the extension option the packet gets
  // no map at all, which leaves it with a plain 12-byte header.
  static webrtc::RtpHeaderExtensionMap* map = [] {
    auto* m = new webrtc::RtpHeaderExtensionMap();
    m->Register<webrtc::TransmissionOffset>(3);
    return m;
  }();
  webrtc::RtpPacketToSend p(o.extension ? map : nullptr, size + 32);
  p.SetPayloadType(96);
  p.SetSequenceNumber(seq);
  // Four consecutive numbers share a timestamp: 100 to 103 all give 3000 x 25 + 17 = 75017. A
  // wrong timestamp in a rebuilt packet shows up in the byte comparison.
  p.SetTimestamp(3000u * (seq / 4) + 17);
  p.SetSsrc(kMediaSsrc);
  p.SetMarker(o.marker);
  p.set_is_key_frame(o.key);
  if (o.extension) p.SetExtension<webrtc::TransmissionOffset>(seq);
  const size_t padding = o.extension ? 6 : 0;
  // Header extensions must be set by now, since they count in headers_size(). A 240-byte packet
  // with the extension has 20 header bytes and 6 of padding, leaving 214 for the payload. A size
  // below header plus padding would wrap around.
  const size_t payload = size - p.headers_size() - padding;
  uint8_t* out = p.AllocatePayload(payload);
  // Neighbouring numbers differ by 13 in each payload byte, so a packet rebuilt with another one's
  // content cannot compare equal.
  for (size_t i = 0; i < payload; ++i) out[i] = static_cast<uint8_t>(seq * 13 + i * 5 + 3);
  if (padding) p.SetPadding(padding);
  EXPECT_EQ(p.size(), size);
  return p;
}

Bytes BytesOf(const webrtc::RtpPacket& p) { return Bytes(p.data(), p.data() + p.size()); }

webrtc::RtpPacketReceived FecPacket(uint16_t seq, const Bytes& payload) {
  return test::FecRtpPacket(kFecPayloadType, kFecSsrc, seq, payload);
}

using RecordingSink = test::RecordingSink<RsFlexfecReceiver>;

// The sender reads the rate and the frame limit; the mask type has no influence on its groups. The
// default of one frame closes a group at the first marker.
webrtc::FecProtectionParams Rate(int fec_rate, int max_frames = 1) {
  webrtc::FecProtectionParams p;
  p.fec_rate = fec_rate;
  p.max_fec_frames = max_frames;
  p.fec_mask_type = webrtc::kFecMaskRandom;
  return p;
}

// The simulated clock stands at 2000000 microseconds unless a test moves it, so timestamps built
// from it can be given as exact values.
class RsFlexfecTest : public ::testing::Test {
 protected:
  // Each call makes an independent sender with no open group. The extension sizes are empty, so
  // the reported overhead consists of the FEC header alone.
  std::unique_ptr<RsFlexfecSender> MakeSender(const webrtc::RtpState* state = nullptr,
                                              std::vector<webrtc::RtpExtension> extensions = {}) {
    return std::make_unique<RsFlexfecSender>(kFecPayloadType, kFecSsrc, kMediaSsrc, "v1", extensions,
                                             rtc::ArrayView<const webrtc::RtpExtensionSize>(), state, &clock_);
  }
  std::unique_ptr<RsFlexfecReceiver> MakeReceiver(RecordingSink* sink) {
    return std::make_unique<RsFlexfecReceiver>(&clock_, kFecSsrc, kMediaSsrc, sink);
  }
  webrtc::SimulatedClock clock_{2000000};
};

// Our mask bytes and stream fields are those the release's FlexFEC-03
// writer makes from the same ULPFEC-form mask, and our reader gives the
// offsets back; the K bit of each mask size in turn.
TEST_F(RsFlexfecTest, MaskLayoutIsTheReleasesFlexfec03) {
  struct MaskCase {
    const char* name;
    std::vector<int> offsets;
    size_t wire_size;
  };
  // The cases sit on both sides of the size steps. A last offset of 14 still fits the 2-byte mask,
  // 15 needs 6 bytes, 45 is the last that fits those, and 46 needs 14.
  const MaskCase cases[] = {
      {"OnePacket", {0}, 2},
      {"FifteenPackets", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 2},
      {"SixteenPackets", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 6},
      {"GapsUpTo45", {0, 3, 14, 15, 30, 45}, 6},
      {"Offset46", {0, 46}, 14},
      {"Offset47", {0, 1, 47}, 14},
  };
  webrtc::FlexfecHeaderWriter release_writer;
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int last = c.offsets.back();
    ASSERT_EQ(RsFlexfecMaskSize(last), c.wire_size);
    RsFlexfecHeader h;
    h.k = static_cast<uint8_t>(c.offsets.size());
    h.m = 3;
    h.fec_index = 2;
    h.protected_ssrc = kMediaSsrc;
    h.seq_base = 0xFFF0;
    h.mask_size = c.wire_size;
    for (int o : c.offsets) h.SetMaskBit(o);
    // The ten extra bytes keep the value 0xEE unless the writer runs past the header.
    Bytes ours(h.header_size() + 10, 0xEE);
    WriteRsFlexfecHeader(h, ours.data());
    // Byte 8 is the count of protected SSRCs, followed by k, m and the FEC index.
    EXPECT_EQ(Bytes(ours.begin() + 8, ours.begin() + 12), (Bytes{1, h.k, 3, 2}));
    EXPECT_EQ(ours[h.header_size()], 0xEE) << "wrote past the header";

    // The release's writer over the ULPFEC-form mask (2 or 6 bytes).
    const size_t ulpfec_size = last < 16 ? 2 : 6;
    uint8_t ulpfec_mask[6] = {};
    // The ULPFEC form has no K bits, so offsets map straight to bits: offset 14 is byte 1, 0x80 >>
    // 6 = 0x02.
    for (int o : c.offsets) ulpfec_mask[o >> 3] |= static_cast<uint8_t>(0x80 >> (o & 7));
    // The release's writer has to reach the same wire size from the plain mask. For 16 packets
    // that means 2 mask bytes growing to 6, because the K bit takes one place.
    EXPECT_EQ(release_writer.MinPacketMaskSize(ulpfec_mask, ulpfec_size), c.wire_size);
    webrtc::ForwardErrorCorrection::Packet packet;
    packet.data.SetSize(kRsFlexfecMaxHeaderSize + 10);
    memset(packet.data.MutableData(), 0, packet.data.size());
    release_writer.FinalizeFecHeader(kMediaSsrc, 0xFFF0, ulpfec_mask, ulpfec_size, &packet);
    // The comparison starts at byte 12, with the protected SSRC, because bytes 9 to 11 hold this
    // format's own k, m and index and were checked above.
    EXPECT_EQ(Bytes(ours.begin() + 12, ours.begin() + h.header_size()),
              Bytes(packet.data.cdata() + 12, packet.data.cdata() + h.header_size()));

    RsFlexfecHeader back;
    ASSERT_EQ(ParseRsFlexfecHeader(ours.data(), ours.size(), &back), RsFlexfecParseResult::kOk);
    EXPECT_TRUE(RsFlexfecSameGroup(back, h));
    EXPECT_EQ(back.fec_index, 2);
    // The 18 bytes before the mask bring the three mask sizes to headers of 20, 24 and 32 bytes.
    EXPECT_EQ(back.header_size(), 18 + c.wire_size);
    EXPECT_TRUE(RsFlexfecHeaderValid(back));
  }
}

// One step of a sending sequence.
struct Step {
  uint16_t seq;
  size_t size = 200;
  MediaOptions options{};
};
Step P(uint16_t seq, size_t size = 200, bool marker = false) { return {seq, size, {marker, false, false}}; }
// The same as P but with the marker set, so this packet ends a frame.
Step M(uint16_t seq, size_t size = 200) { return P(seq, size, true); }

// What one closed group should look like: its members in sending order, its FEC packet count and
// its mask size in bytes.
struct GroupWant {
  std::vector<uint16_t> members;
  int m;
  size_t mask_size;
};

// The groups list names those that produce FEC. One that is still open at the end, or goes
// unprotected, does not appear.
struct SequenceCase {
  const char* name;
  webrtc::FecProtectionParams delta, key;
  std::vector<Step> steps;
  std::vector<GroupWant> groups;
};

std::vector<uint16_t> Range(uint16_t from, int count) {
  std::vector<uint16_t> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(from + i));
  return v;
}

// m = (k x rate + 128) / 256, at least 1 for a rate above 0.
std::vector<SequenceCase> SequenceCases() {
  std::vector<SequenceCase> cases;
  {
    // 16 packets at rate 64 give (1024 + 128) / 256 = 4 FEC packets. Packets 17 and 18 start a
    // second group that nothing closes, so a single group is expected.
    SequenceCase c{"SixteenCloseWithoutMarker", Rate(64), Rate(64), {}, {{Range(100, 16), 4, 6}}};
    for (uint16_t s : Range(100, 18)) c.steps.push_back(P(s));
    cases.push_back(c);
  }
  {
    // Offsets 0 to 14 just fit the short mask. Rate 255 gives (3825 + 128) / 256 = 15, one FEC
    // packet per member, so the whole group can be lost and rebuilt.
    SequenceCase c{"FifteenAtFrameEnd", Rate(255), Rate(255), {}, {{Range(0, 15), 15, 2}}};
    for (uint16_t s : Range(0, 14)) c.steps.push_back(P(s, 300));
    c.steps.push_back(M(14, 300));
    cases.push_back(c);
  }
  cases.push_back({"FrameEndCloses", Rate(128), Rate(128), {P(10), P(11), M(12)}, {{{10, 11, 12}, 2, 2}}});
  // After the first frame one FEC packet for 2 media packets is an overhead of 128, which is 98
  // over the rate, so the group waits. The second frame reaches the limit of two and closes it.
  cases.push_back({"TwoFrames", Rate(30, 2), Rate(30, 2), {P(20), M(21), P(22), M(23)}, {{Range(20, 4), 1, 2}}});
  // Closes after two of the three allowed frames: 4 packets bring the overhead down to 64, only 14
  // above the rate. Packets 34 and 35 are back at 128 and stay open without FEC.
  cases.push_back({"EarlyCloseAtLowOverhead",
                   Rate(50, 3),
                   Rate(50, 3),
                   {P(30), M(31), P(32), M(33), P(34), M(35)},
                   {{Range(30, 4), 1, 2}}});
  // Number 42 was not offered to the sender, so the mask has a hole at offset 2 while k is 3.
  cases.push_back({"OneGapMask", Rate(128), Rate(128), {P(40), P(41), M(43)}, {{{40, 41, 43}, 2, 2}}});
  // 107 - 60 = 47 is the largest distance a group can span, and it takes the longest mask.
  cases.push_back({"Span47KeepsTheGroup", Rate(255), Rate(255), {P(60), M(107)}, {{{60, 107}, 2, 14}}});
  // 98 - 50 = 48 is one too far. The lone packet 50 is protected by itself before 98 becomes the
  // next base.
  cases.push_back({"Span48StartsTheNext", Rate(255), Rate(255), {P(50), P(98), M(99)},
                   {{{50}, 1, 2}, {{98, 99}, 2, 2}}});
  // A number before the base cannot be expressed in the mask, so 120 is closed alone and 119
  // starts the next group.
  cases.push_back({"ReorderedStartsTheNext", Rate(255), Rate(255), {P(120), P(119), M(121)},
                   {{{120}, 1, 2}, {{119, 121}, 2, 2}}});
  // The distances stay 0 to 3 across the wrap from 65535 to 0, so the group is not split.
  cases.push_back({"BaseWraps", Rate(128), Rate(128), {P(65534), P(65535), P(0), M(1)}, {{{65534, 65535, 0, 1}, 2, 2}}});
  // The 1200-byte packet sets a block of 1196 for all four. The 13-byte one has a single payload
  // byte, and its stored length must bring it back without the zeros behind it.
  cases.push_back({"DifferentLengths", Rate(200), Rate(200), {P(70, 100), P(71, 1200), P(72, 13), M(73, 500)},
                   {{Range(70, 4), 3, 2}}});
  // Extensions and padding count as ordinary bytes after the first 12, so they have to survive the
  // round trip as well.
  cases.push_back({"ExtensionsAndPadding",
                   Rate(255),
                   Rate(255),
                   {{80, 240, {false, false, true}}, P(81, 90), {82, 400, {true, false, true}}},
                   {{Range(80, 3), 3, 2}}});
  cases.push_back({"RateZeroSendsNoFec", Rate(0), Rate(0), {P(90), M(91)}, {}});
  // The key flag on 92 and 93 selects rate 255 and two FEC packets. It must be cleared with the
  // group, since 94 then falls under the delta rate of 0 and gets none.
  cases.push_back({"KeyFrameTakesKeyParams",
                   Rate(0),
                   Rate(255),
                   {{92, 200, {false, true, false}}, {93, 200, {true, true, false}}, M(94)},
                   {{{92, 93}, 2, 2}}});
  // The 1489-byte packet is one over the limit. It is left out, and 132 joins at offset 2 with the
  // group still open.
  cases.push_back({"OversizedIsNoMember", Rate(255), Rate(255), {P(130), P(131, 1489), M(132)},
                   {{{130, 132}, 2, 2}}});
  // A 1485-byte packet needs 20 + 1473 = 1493 payload bytes, which is over the limit, so nothing
  // is sent for it. At 1468 bytes the need is 20 + 1456 = 1476, which fits.
  cases.push_back({"BlockTooLargeGoesUnprotected", Rate(255), Rate(255), {M(140, 1485), M(141, 1468)},
                   {{{141}, 1, 2}}});
  return cases;
}

// The sender's groups, their headers and payload sizes, and each group with
// as many members lost as it has FEC packets (up to k) rebuilt byte for
// byte by the receiver.
TEST_F(RsFlexfecTest, SenderSequencesAndRebuiltGroups) {
  for (const SequenceCase& c : SequenceCases()) {
    SCOPED_TRACE(c.name);
    auto sender = MakeSender();
    sender->SetProtectionParameters(c.delta, c.key);
    std::map<uint16_t, webrtc::RtpPacketToSend> sent;
    std::vector<std::vector<std::unique_ptr<webrtc::RtpPacketToSend>>> fec_groups;
    for (const Step& s : c.steps) {
      webrtc::RtpPacketToSend packet = MediaPacket(s.seq, s.size, s.options);
      sent.insert_or_assign(s.seq, packet);
      sender->AddPacketAndGenerateFec(packet);
      // Fetching after each packet makes one non-empty batch equal one group. This holds because
      // no step in the table closes two groups at once.
      auto fec = sender->GetFecPackets();
      if (!fec.empty()) fec_groups.push_back(std::move(fec));
    }
    ASSERT_EQ(fec_groups.size(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const GroupWant& want = c.groups[g];
      const auto& fec = fec_groups[g];
      const int k = static_cast<int>(want.members.size());
      ASSERT_EQ(static_cast<int>(fec.size()), want.m) << "group " << g;
      size_t block = 0;
      // Recomputes the block from the packets sent, independently of the sender's own figure.
      for (uint16_t s : want.members) block = std::max(block, sent.at(s).size() - 4);
      for (int j = 0; j < want.m; ++j) {
        const webrtc::RtpPacketToSend& p = *fec[j];
        EXPECT_EQ(p.Ssrc(), kFecSsrc);
        EXPECT_EQ(p.PayloadType(), kFecPayloadType);
        EXPECT_FALSE(p.Marker());
        RsFlexfecHeader h;
        ASSERT_EQ(ParseRsFlexfecHeader(p.payload().data(), p.payload().size(), &h), RsFlexfecParseResult::kOk);
        EXPECT_TRUE(RsFlexfecHeaderValid(h));
        EXPECT_EQ(h.k, k);
        EXPECT_EQ(h.m, want.m);
        EXPECT_EQ(h.fec_index, j);
        EXPECT_EQ(h.protected_ssrc, kMediaSsrc);
        EXPECT_EQ(h.seq_base, want.members[0]);
        EXPECT_EQ(h.mask_size, want.mask_size);
        // The 8 bytes of header parity are already part of header_size(), so they are taken off
        // the block. Three 200-byte packets give 20 + 196 - 8 = 208.
        EXPECT_EQ(p.payload().size(), h.header_size() + block - 8);
        std::set<uint16_t> members(want.members.begin(), want.members.end());
        // Checks the whole mask range, so a bit set for a number that is no member fails too.
        for (int i = 0; i < kRsFlexfecMaskBits; ++i)
          EXPECT_EQ(h.MaskBit(i), members.count(static_cast<uint16_t>(want.members[0] + i)) == 1) << "bit " << i;
      }
      // Lose the first min(m, k) members, deliver the rest and the parity.
      RecordingSink sink;
      auto receiver = MakeReceiver(&sink);
      // m does not exceed k in the table, so as many members are lost as there are FEC packets.
      // Each FEC packet is then needed, and the decode happens on the last one.
      const int lost = std::min(want.m, k);
      for (int i = lost; i < k; ++i) receiver->OnRtpPacket(Received(sent.at(want.members[i])));
      for (const auto& p : fec) receiver->OnRtpPacket(Received(*p));
      ASSERT_EQ(static_cast<int>(sink.packets.size()), lost) << "group " << g;
      for (int i = 0; i < lost; ++i) {
        const Bytes original = BytesOf(sent.at(want.members[i]));
        EXPECT_NE(std::find(sink.packets.begin(), sink.packets.end(), original), sink.packets.end())
            << "seq " << want.members[i] << " not rebuilt byte for byte";
      }
      EXPECT_EQ(receiver->counters().recovered, lost);
    }
  }
}

TEST_F(RsFlexfecTest, RtpHeaderOfTheFecPackets) {
  webrtc::RtpState state;
  state.sequence_number = 900;
  state.start_timestamp = 4444;
  // The third extension, video rotation, belongs to media packets. It is registered here to show
  // that the sender leaves it out of FEC packets.
  auto sender = MakeSender(&state, {webrtc::RtpExtension(webrtc::RtpExtension::kTransportSequenceNumberUri, 3),
                                    webrtc::RtpExtension(webrtc::RtpExtension::kMidUri, 4),
                                    webrtc::RtpExtension(webrtc::RtpExtension::kVideoRotationUri, 6)});
  sender->SetProtectionParameters(Rate(255), Rate(255));
  // A single packet with the marker is a complete frame, so it closes a group of one and yields
  // one FEC packet.
  sender->AddPacketAndGenerateFec(MediaPacket(1, 100, {true}));
  auto packets = sender->GetFecPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]->SequenceNumber(), 900);
  // The clock stands at 2000 ms, so the timestamp is 4444 + 180000 = 184444.
  EXPECT_EQ(packets[0]->Timestamp(), 4444u + 90u * 2000u);
  std::string mid;
  EXPECT_TRUE(packets[0]->GetExtension<webrtc::RtpMid>(&mid));
  EXPECT_EQ(mid, "v1");
  EXPECT_TRUE(packets[0]->HasExtension<webrtc::TransportSequenceNumber>());
  EXPECT_FALSE(packets[0]->HasExtension<webrtc::VideoOrientation>());
  // Number 900 was used, so the saved state names the next free one.
  EXPECT_EQ(sender->GetRtpState()->sequence_number, 901);
  EXPECT_EQ(sender->FecSsrc(), kFecSsrc);
  EXPECT_EQ(sender->MaxPacketOverhead(), kRsFlexfecMaxHeaderSize);
}

TEST_F(RsFlexfecTest, ReceiverGroupRules) {
  // Shared by the blocks below, so FEC packets get distinct, rising numbers however many groups
  // are made.
  uint16_t fec_seq = 7000;
  // A 4-packet group with m FEC packets (rate 255: m = 4).
  auto group_of = [&](uint16_t base, int rate = 255) {
    auto sender = MakeSender();
    sender->SetProtectionParameters(Rate(rate), Rate(rate));
    std::pair<std::vector<webrtc::RtpPacketToSend>, std::vector<webrtc::RtpPacketReceived>> g;
    for (int i = 0; i < 4; ++i) {
      // Sizes run from 150 to 180 bytes, so the group's block is 176 and three of the four members
      // are padded.
      g.first.push_back(MediaPacket(static_cast<uint16_t>(base + i), 150 + 10 * i, {i == 3}));
      sender->AddPacketAndGenerateFec(g.first.back());
    }
    for (const auto& p : sender->GetFecPackets())
      g.second.push_back(FecPacket(fec_seq++, Bytes(p->payload().begin(), p->payload().end())));
    return g;
  };
  // Two losses: decoded with the second FEC packet, not before; a third FEC
  // packet and a late member change nothing.
  {
    auto [media, fec] = group_of(100);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(media[1]));
    receiver->OnRtpPacket(Received(media[3]));
    // FEC index 2 arrives before index 0, so the order of arrival differs from both the index and
    // the sequence order.
    receiver->OnRtpPacket(fec[2]);
    EXPECT_TRUE(sink.packets.empty());
    receiver->OnRtpPacket(fec[0]);
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.packets[0], BytesOf(media[0]));
    EXPECT_EQ(sink.packets[1], BytesOf(media[2]));
    receiver->OnRtpPacket(fec[1]);
    receiver->OnRtpPacket(Received(media[0]));
    EXPECT_EQ(sink.packets.size(), 2u);
    // Two members received and two rebuilt: a rebuilt packet is filed as media, which is why the
    // late original is taken for a duplicate.
    EXPECT_EQ(receiver->media_count(), 4u);
    EXPECT_EQ(receiver->fec_bytes(), 0u);
  }
  // Every member received: the FEC packets are dropped without a decode,
  // their bytes released, later ones of the group refused.
  {
    auto [media, fec] = group_of(200);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    for (const auto& p : media) receiver->OnRtpPacket(Received(p));
    receiver->OnRtpPacket(fec[0]);
    EXPECT_EQ(receiver->fec_bytes(), 0u);
    // The emptied group must stay listed. Without it the next FEC packet would look like the start
    // of a new group and its bytes would be held again.
    EXPECT_EQ(receiver->group_count(), 1u);
    receiver->OnRtpPacket(fec[1]);
    EXPECT_EQ(receiver->fec_bytes(), 0u);
    EXPECT_TRUE(sink.packets.empty());
  }
  // A member completing the group after the FEC packet rebuilds the last
  // loss; one fed back by the sink, plain and marked recovered, is ignored.
  {
    auto [media, fec] = group_of(300);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    // From here the sink hands rebuilt packets back to the receiver during delivery, which works
    // because they are filed before the sink is called.
    sink.feed_back = receiver.get();
    // Parity comes first this time, so the group waits while need falls from 4 to 1 with the
    // arriving members.
    receiver->OnRtpPacket(fec[3]);
    receiver->OnRtpPacket(Received(media[0]));
    receiver->OnRtpPacket(Received(media[1]));
    EXPECT_TRUE(sink.packets.empty());
    receiver->OnRtpPacket(Received(media[3]));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], BytesOf(media[2]));
    EXPECT_EQ(receiver->media_count(), 4u);
    EXPECT_EQ(receiver->counters().recovered, 1);
  }
  // The 49th group pushes out the oldest.
  {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    std::vector<std::vector<webrtc::RtpPacketToSend>> medias;
    for (int g = 0; g < 49; ++g) {
      auto [media, fec] = group_of(static_cast<uint16_t>(1000 + 4 * g));
      medias.push_back(media);
      // One FEC packet per group keeps the held bytes far below their limit, so the count of 48 is
      // what evicts.
      receiver->OnRtpPacket(fec[0]);
    }
    EXPECT_EQ(receiver->group_count(), RsFlexfecReceiver::kMaxGroups);
    // Three members and one parity block would be enough to decode, so the silence shows that the
    // first group is gone. The same input for the second group rebuilds its one loss.
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(medias[0][i]));
    EXPECT_TRUE(sink.packets.empty());
    for (int i = 1; i < 4; ++i) receiver->OnRtpPacket(Received(medias[1][i]));
    EXPECT_EQ(sink.packets.size(), 1u);
  }
  // Media gaps: 1024 keeps the lists, 1025 resets them.
  for (const auto& [gap, kept] : std::vector<std::pair<int, size_t>>{{1024, 2}, {1025, 1}}) {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(MediaPacket(10, 100)));
    receiver->OnRtpPacket(Received(MediaPacket(static_cast<uint16_t>(10 + gap), 100)));
    EXPECT_EQ(receiver->media_count(), kept) << gap;
  }
}

// A sender of a 4-packet group (rate 255: four FEC packets, or rate 128: two)
// and a receiver that has some of its members: a bad FEC packet is dropped
// without a trace, and the valid packets still rebuild the losses.
TEST_F(RsFlexfecTest, EachBadPacketIsDroppedAndTheGroupStillDecodes) {
  struct Group {
    std::vector<webrtc::RtpPacketToSend> media;
    std::vector<Bytes> fec;
  };
  auto make_group = [&](uint16_t base, bool gap, int rate) {
    auto sender = MakeSender();
    sender->SetProtectionParameters(Rate(rate), Rate(rate));
    Group g;
    for (int i = 0; i < 4; ++i) {
      // With a gap, the last two members move up by one, giving offsets 0, 1, 3 and 4. Sizes of
      // 120 to 180 bytes make the block 176.
      g.media.push_back(MediaPacket(static_cast<uint16_t>(base + i + (gap && i >= 2 ? 1 : 0)), 120 + 20 * i, {i == 3}));
      sender->AddPacketAndGenerateFec(g.media.back());
    }
    for (const auto& p : sender->GetFecPackets()) g.fec.emplace_back(p->payload().begin(), p->payload().end());
    return g;
  };
  // Describes one run: what the receiver holds before the bad packet, how that packet is made from
  // the group's FEC, and what arrives afterwards to finish the decode.
  struct BadCase {
    const char* name;
    int rate;
    bool gap;                     // members base, +1, +3, +4
    int lost;                     // members withheld (the first ones)
    std::vector<int> fec_before;  // FEC indexes delivered before the bad packet
    std::function<Bytes(const Group&)> bad;
    std::vector<int> fec_after;
    std::vector<int> media_after;  // withheld members delivered after it
    bool adds_group = false;       // the bad packet is a group of its own
  };
  const auto edit = &test::EditedFec<Group>;
  const auto prefix = &test::FecPrefix<Group>;
  // The edits address the payload by byte: 8 is the SSRC count, 9 to 11 are k, m and index, 12 to
  // 15 the protected SSRC, and the mask starts at 18. MaskBitZeroClear moves one bit from offset 0
  // to offset 14, so the count still matches k and the missing first bit alone is wrong.
  // KPlusMOver256 makes 4 + 253 = 257. TruncatedMask clears the first K bit, so the header needs
  // 24 bytes where 22 remain.
  const BadCase cases[] = {
      {"RepeatedFecIndex", 255, false, 2, {0}, edit(1, [](Bytes& b) { b[11] = 0; }), {1}, {}},
      {"MoreThanMRecords", 128, false, 3, {0, 1}, edit(1, [](Bytes&) {}), {}, {0}},
      {"KZero", 255, false, 1, {}, edit(0, [](Bytes& b) { b[9] = 0; }), {0}, {}},
      {"KOver16", 255, false, 1, {}, edit(0, [](Bytes& b) { b[9] = 17; }), {0}, {}},
      {"MZero", 255, false, 1, {}, edit(0, [](Bytes& b) { b[10] = 0, b[11] = 0; }), {0}, {}},
      {"KPlusMOver256", 255, false, 1, {}, edit(0, [](Bytes& b) { b[10] = 253; }), {0}, {}},
      {"IndexAtLeastM", 255, false, 1, {}, edit(0, [](Bytes& b) { b[11] = b[10]; }), {0}, {}},
      {"MaskBitZeroClear", 255, true, 1, {}, edit(0, [](Bytes& b) { b[18] &= 0xBF, b[19] |= 0x01; }), {0}, {}},
      {"PopcountNotK", 255, true, 1, {}, edit(0, [](Bytes& b) { b[19] |= 0x01; }), {0}, {}},
      {"OtherProtectedSsrc", 255, false, 1, {}, edit(0, [](Bytes& b) { b[15] ^= 1; }), {0}, {}},
      {"MultipleSsrcs", 255, false, 1, {}, edit(0, [](Bytes& b) { b[8] = 2; }), {0}, {}},
      {"NoKBitEndsTheMask", 255, false, 1, {}, edit(0, [](Bytes& b) { b[18] &= 0x7F, b[20] &= 0x7F, b[24] &= 0x7F; }), {0}, {}},
      {"Truncated19", 255, false, 1, {}, prefix(19), {0}, {}},
      {"TruncatedMask", 255, false, 1, {}, edit(0, [](Bytes& b) { b[18] &= 0x7F, b.resize(22); }), {0}, {}},
      {"BlockDiffersInGroup", 255, false, 2, {0}, edit(1, [](Bytes& b) { b.pop_back(); }), {1}, {}, true},
      {"PayloadOf1600Bytes", 255, false, 1, {}, edit(0, [](Bytes& b) { b.resize(1600, 0); }), {0}, {}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Group g = make_group(1000, c.gap, c.rate);
    // Four members give (1020 + 128) / 256 = 4 FEC packets at rate 255 and (512 + 128) / 256 = 2
    // at rate 128.
    ASSERT_EQ(g.fec.size(), c.rate == 255 ? 4u : 2u);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    uint16_t fec_seq = 500;
    for (int i = c.lost; i < 4; ++i) receiver->OnRtpPacket(Received(g.media[i]));
    for (int index : c.fec_before) receiver->OnRtpPacket(FecPacket(fec_seq++, g.fec[index]));
    // Taken just before the bad packet, so the checks after it measure that packet alone.
    const size_t groups_before = receiver->group_count();
    const size_t bytes_before = receiver->fec_bytes();
    receiver->OnRtpPacket(FecPacket(fec_seq++, c.bad(g)));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(receiver->group_count(), groups_before + (c.adds_group ? 1 : 0));
    if (!c.adds_group) {
      EXPECT_EQ(receiver->fec_bytes(), bytes_before);
    }
    // An unchanged media count shows that the packet was merely dropped; a reset would have
    // emptied this list as well.
    EXPECT_EQ(receiver->media_count(), 4u - c.lost);
    for (int index : c.fec_after) receiver->OnRtpPacket(FecPacket(fec_seq++, g.fec[index]));
    for (int i : c.media_after) receiver->OnRtpPacket(Received(g.media[i]));
    // Members that arrive late need no rebuilding. MoreThanMRecords withholds 3 and delivers 1
    // afterwards, so its two FEC packets rebuild 2.
    ASSERT_EQ(sink.packets.size(), c.lost - c.media_after.size());
    for (int i = 0; i < c.lost; ++i) {
      if (std::find(c.media_after.begin(), c.media_after.end(), i) != c.media_after.end()) continue;
      EXPECT_NE(std::find(sink.packets.begin(), sink.packets.end(), BytesOf(g.media[i])), sink.packets.end())
          << "member " << i;
    }
  }
}

TEST_F(RsFlexfecTest, BadMediaAndRebuiltPacketsAreRefused) {
  // Two packets of equal size at rate 128 give (256 + 128) / 256 = 1 FEC packet, enough for one
  // loss.
  auto one_group = [&](uint16_t base, size_t size) {
    auto sender = MakeSender();
    sender->SetProtectionParameters(Rate(128), Rate(128));
    std::pair<std::vector<webrtc::RtpPacketToSend>, std::vector<Bytes>> g;
    for (int i = 0; i < 2; ++i) {
      g.first.push_back(MediaPacket(static_cast<uint16_t>(base + i), size, {i == 1}));
      sender->AddPacketAndGenerateFec(g.first.back());
    }
    for (const auto& p : sender->GetFecPackets()) g.second.emplace_back(p->payload().begin(), p->payload().end());
    return g;
  };
  // A member longer than the group's block: the group cannot decode; the
  // next group still does.
  {
    auto [media, fec] = one_group(2000, 180);
    ASSERT_EQ(fec.size(), 1u);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    // This packet takes number 2001 but needs 396 bytes where the group's block has 176. Packet
    // 2000 is missing, so the group would otherwise be decoded here.
    receiver->OnRtpPacket(Received(MediaPacket(2001, 400)));
    receiver->OnRtpPacket(FecPacket(10, fec[0]));
    EXPECT_TRUE(sink.packets.empty());
    auto [next, next_fec] = one_group(2002, 180);
    receiver->OnRtpPacket(Received(next[1]));
    receiver->OnRtpPacket(FecPacket(11, next_fec[0]));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], BytesOf(next[0]));
  }
  // Rebuilt packets that are no RTP packet of the block: a one-packet group
  // (whose parity is the member's block) claiming a payload over the block,
  // or another RTP version, or a CSRC count past the end: nothing delivered,
  // the state reset, the next group still decoded.
  struct Forgery {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // The genuine payload part is 168 bytes, so a claimed 256 runs over the block. The last forgery
  // passes the length check with 12 + 8 = 20 bytes, but 15 CSRCs alone would take 60, so it fails
  // in the RTP parser.
  const Forgery forgeries[] = {
      {"PayloadOverTheBlock", [](Bytes& b) { b[2] = 0x01, b[3] = 0x00; }},
      {"Version1", [](Bytes& b) { b[0] = (b[0] & 0x3F) | 0x40; }},
      {"CsrcsPastTheEnd", [](Bytes& b) { b[0] |= 0x0F, b[2] = 0, b[3] = 8; }},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    auto sender = MakeSender();
    sender->SetProtectionParameters(Rate(255), Rate(255));
    sender->AddPacketAndGenerateFec(MediaPacket(2999, 180, {true}));
    auto packets = sender->GetFecPackets();
    ASSERT_EQ(packets.size(), 1u);
    Bytes forged(packets[0]->payload().begin(), packets[0]->payload().end());
    f.change(forged);
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    // An unrelated media packet, filed so that the reset can be seen: the count falls from 1 to 0.
    receiver->OnRtpPacket(Received(MediaPacket(2990, 100)));
    // With k = 1 and its member missing, this one packet makes the group decodable, so the decode
    // runs inside this call.
    receiver->OnRtpPacket(FecPacket(20, forged));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(receiver->media_count(), 0u);
    auto [next, next_fec] = one_group(3004, 160);
    receiver->OnRtpPacket(Received(next[0]));
    receiver->OnRtpPacket(FecPacket(21, next_fec[0]));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], BytesOf(next[1]));
  }
  // A media packet over 1488 bytes is not filed.
  {
    RecordingSink sink;
    auto receiver = MakeReceiver(&sink);
    receiver->OnRtpPacket(Received(MediaPacket(5, 1600)));
    receiver->OnRtpPacket(Received(MediaPacket(6, 1489)));
    EXPECT_EQ(receiver->media_count(), 0u);
    // Exactly 1488 bytes is still accepted.
    receiver->OnRtpPacket(Received(MediaPacket(7, 1488)));
    EXPECT_EQ(receiver->media_count(), 1u);
  }
}

// A peer changing (k, m) and the block on every packet: groups, media and
// held bytes stay under their caps.
TEST_F(RsFlexfecTest, ChangingGroupShapesStayBounded) {
  RecordingSink sink;
  auto receiver = MakeReceiver(&sink);
  // The fixed seed gives the same sequence of shapes on each run.
  std::mt19937 rng(11);
  for (int i = 0; i < 10000; ++i) {
    RsFlexfecHeader h;
    h.k = static_cast<uint8_t>(1 + rng() % 16);
    // m runs from 1 to 256 - k, so the headers stay valid and the packets get as far as the group
    // list.
    h.m = static_cast<uint8_t>(1 + rng() % (256 - h.k));
    h.fec_index = static_cast<uint8_t>(rng() % h.m);
    h.protected_ssrc = kMediaSsrc;
    // The base moves with each packet, so no two FEC packets share a group and the list is under
    // constant pressure to grow.
    h.seq_base = static_cast<uint16_t>(i);
    h.mask_size = RsFlexfecMaskSize(h.k - 1);
    for (int b = 0; b < h.k; ++b) h.SetMaskBit(b);
    // Between 1000 and 1399 bytes follow the header, so the block length varies as well as k and
    // m.
    Bytes payload(h.header_size() + 1000 + rng() % 400, static_cast<uint8_t>(i));
    WriteRsFlexfecHeader(h, payload.data());
    receiver->OnRtpPacket(FecPacket(static_cast<uint16_t>(i), payload));
    receiver->OnRtpPacket(Received(MediaPacket(static_cast<uint16_t>(i), 100)));
    // Checked after each pair of packets and not just at the end, so a limit exceeded for a moment
    // fails too.
    ASSERT_LE(receiver->group_count(), RsFlexfecReceiver::kMaxGroups);
    ASSERT_LE(receiver->fec_bytes(), RsFlexfecReceiver::kMaxFecBytes);
    ASSERT_LE(receiver->media_count(), RsFlexfecReceiver::kMaxMediaPackets);
  }
}

}  // namespace
}  // namespace vela::fec::rsflexfec_cases
