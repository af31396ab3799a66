// RsfecGenerator, the RsFEC sender as the release's FEC generator: nothing
// until the controller's values arrive, those values at each frame start, a
// key frame dropping the open delta group, and its groups rebuilt at the
// receiver byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/rsfec_format.h"
#include "media_engine/fec/rsfec_generator.h"
#include "media_engine/fec/rsfec_receiver.h"

// Its own namespace: the program's sources are built as one unit.
namespace vela::fec::generator_cases {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMediaSsrc = 0x01010101;
constexpr uint32_t kFecSsrc = 0x02020202;

webrtc::RtpPacketToSend Media(uint16_t seq, bool marker, bool key, size_t size = 300) {
  webrtc::RtpPacketToSend p(nullptr, size + 16);
  p.SetPayloadType(96);
  p.SetSequenceNumber(seq);
  p.SetTimestamp(90u * seq);
  p.SetSsrc(kMediaSsrc);
  p.SetMarker(marker);
  p.set_is_key_frame(key);
  uint8_t* payload = p.AllocatePayload(size - 12);
  for (size_t i = 0; i < size - 12; ++i) payload[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}

RsfecProtectionParams Level(int level, int max_source, int max_frames) {
  RsfecProtectionParams p;
  p.fec_level = level;
  p.max_source_packets = max_source;
  p.max_fec_frames = max_frames;
  return p;
}

class CollectingSink : public webrtc::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override { packets.emplace_back(packet, packet + length); }
  std::vector<Bytes> packets;
};

class RsfecGeneratorTest : public ::testing::Test {
 protected:
  RsfecGenerator Make() {
    RsfecSender::Config c;
    c.clock = &clock_;
    c.payload_type = 120;
    c.ssrc = kFecSsrc;
    c.protected_media_ssrc = kMediaSsrc;
    c.config = config_;
    return RsfecGenerator(c);
  }
  webrtc::SimulatedClock clock_{3000000};
  std::shared_ptr<media::MvxConfig> config_ = std::make_shared<media::MvxConfig>();
};

TEST_F(RsfecGeneratorTest, ControllerValuesAtFrameStartsAndKeyFrames) {
  RsfecGenerator generator = Make();
  EXPECT_EQ(generator.GetFecType(), webrtc::VideoFecGenerator::FecType::kFlexFec);
  EXPECT_EQ(generator.FecSsrc(), kFecSsrc);
  EXPECT_EQ(generator.MaxPacketOverhead(), 68u);
  // Before the controller's first request: no FEC.
  for (uint16_t s = 1; s <= 4; ++s) {
    generator.AddPacketAndGenerateFec(Media(s, s == 4, false));
    EXPECT_TRUE(generator.GetFecPackets().empty());
  }
  // Delta frames of two packets, groups of two frames; a key frame after the
  // first delta frame drops it and makes a group of its own.
  generator.SetRsfecParameters(Level(42, 0, 2), Level(42, 0, 2));
  std::vector<webrtc::RtpPacketToSend> sent;
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> fec;
  struct P {
    uint16_t seq;
    bool marker, key;
  };
  for (const P& p : {P{10, false, false}, P{11, true, false}, P{12, false, true}, P{13, false, true},
                     P{14, true, true}}) {
    sent.push_back(Media(p.seq, p.marker, p.key));
    generator.AddPacketAndGenerateFec(sent.back());
    for (auto& f : generator.GetFecPackets()) fec.push_back(std::move(f));
  }
  ASSERT_EQ(fec.size(), 1u);  // level 42, k = 3
  RsfecHeader h;
  ASSERT_EQ(ParseRsfecHeader(fec[0]->payload().data(), fec[0]->payload().size(), &h), RsfecParseResult::kOk);
  EXPECT_EQ(h.base_media_seq_num, 12);
  EXPECT_EQ(h.media_number, 3);
  EXPECT_EQ(fec[0]->Ssrc(), kFecSsrc);

  // The key frame's lost packet comes back byte for byte.
  CollectingSink sink;
  RsfecReceiver receiver(&clock_, kFecSsrc, kMediaSsrc, &sink, config_);
  auto deliver = [&](const webrtc::RtpPacket& p) {
    webrtc::RtpPacketReceived r;
    ASSERT_TRUE(r.Parse(p.data(), p.size()));
    receiver.OnRtpPacket(r);
  };
  deliver(sent[2]);
  deliver(sent[4]);
  deliver(*fec[0]);
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0], Bytes(sent[3].data(), sent[3].data() + sent[3].size()));

  // Values changed in the middle of a frame apply from the next frame: the
  // rest of this delta frame still closes its group of two frames.
  fec.clear();
  generator.AddPacketAndGenerateFec(Media(20, true, false));
  generator.AddPacketAndGenerateFec(Media(21, false, false));
  generator.SetRsfecParameters(Level(-1, 0, 1), Level(-1, 0, 1));
  generator.AddPacketAndGenerateFec(Media(22, true, false));
  EXPECT_EQ(generator.GetFecPackets().size(), 1u);
  generator.AddPacketAndGenerateFec(Media(23, true, false));
  EXPECT_TRUE(generator.GetFecPackets().empty());

  // The FEC rate counts what was handed out.
  clock_.AdvanceTimeMilliseconds(200);
  generator.SetRsfecParameters(Level(42, 1, 0), Level(42, 1, 0));
  generator.AddPacketAndGenerateFec(Media(30, true, false));
  auto last = generator.GetFecPackets();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_GT(generator.CurrentFecRate().bps(), 0);
  EXPECT_EQ(generator.GetRtpState()->sequence_number, static_cast<uint16_t>(last[0]->SequenceNumber() + 1));
}

}  // namespace
}  // namespace vela::fec::generator_cases
