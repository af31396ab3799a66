// The release's H.265 parameter-set tracker as this tree's patch leaves it:
// which first packets of key frames need parameter sets seen before, and
// how aggregation packets become Annex B. Payloads are exactly sized heap
// buffers, so that a read past their end is reported in a sanitizer tree.
#include "modules/video_coding/h265_vps_sps_pps_tracker.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/types/variant.h"
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/h265_test_units.h"
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "modules/video_coding/codecs/h265/include/h265_globals.h"

namespace vela::media {
// Named, not anonymous: the module's test sources may share a unity unit.
namespace h265_tracker_test {

using test::Ap;
using test::AnnexB;
using test::Bytes;
using webrtc::video_coding::H265VpsSpsPpsTracker;

struct Nal {
  int type;
  int vps_id = -1;
  int sps_id = -1;
  int pps_id = -1;
};

webrtc::RTPVideoHeader Header(std::initializer_list<Nal> nalus, bool first, int width = 0, int height = 0,
                              webrtc::H265PacketizationTypes packetization = webrtc::kH265SingleNalu) {
  webrtc::RTPVideoHeader header;
  header.codec = webrtc::kVideoCodecH265;
  header.is_first_packet_in_frame = first;
  header.width = width;
  header.height = height;
  auto& h265 = header.video_type_header.emplace<webrtc::RTPVideoHeaderH265>();
  h265.packetization_type = packetization;
  for (const Nal& n : nalus) {
    h265.nalus[h265.nalus_length++] = {static_cast<uint8_t>(n.type), n.vps_id, n.sps_id, n.pps_id};
  }
  return header;
}

std::string Text(H265VpsSpsPpsTracker::PacketAction action) {
  switch (action) {
    case H265VpsSpsPpsTracker::kInsert:
      return "insert";
    case H265VpsSpsPpsTracker::kDrop:
      return "drop";
    case H265VpsSpsPpsTracker::kRequestKeyframe:
      return "request key frame";
  }
  return "?";
}

// Parameter sets learnt from earlier packets, then a first packet of a key
// frame: its action and the warning it logs.
TEST(H265TrackerTest, AFramesFirstIdrNeedsItsParameterSetsSeenBefore) {
  struct Case {
    const char* name;
    std::vector<Nal> learnt;
    Nal idr;
    bool first_packet;
    H265VpsSpsPpsTracker::PacketAction action;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {"IDR_N_LP before any PPS", {}, {20, -1, -1, 3}, true, H265VpsSpsPpsTracker::kRequestKeyframe,
       "No PPS with id 3 received"},
      {"IDR without a PPS id", {{32, 0}, {33, 0, 0}, {34, -1, 0, 0}}, {20}, true,
       H265VpsSpsPpsTracker::kRequestKeyframe, "No PPS id in IDR nalu."},
      {"PPS whose SPS never came", {{34, -1, 5, 1}}, {20, -1, -1, 1}, true, H265VpsSpsPpsTracker::kRequestKeyframe,
       "No SPS with id << 5 received"},
      {"PPS and SPS but no VPS", {{33, 2, 0}, {34, -1, 0, 0}}, {20, -1, -1, 0}, true,
       H265VpsSpsPpsTracker::kRequestKeyframe, "No VPS with id 2 received"},
      {"all three", {{32, 2}, {33, 2, 0}, {34, -1, 0, 0}}, {20, -1, -1, 0}, true, H265VpsSpsPpsTracker::kInsert,
       nullptr},
      // The release checks IDR_W_RADL and CRA as it checks IDR_N_LP.
      {"IDR_W_RADL before any parameter set", {}, {19, -1, -1, 0}, true, H265VpsSpsPpsTracker::kRequestKeyframe,
       "No PPS with id 0 received"},
      {"CRA before any parameter set", {}, {21, -1, -1, 0}, true, H265VpsSpsPpsTracker::kRequestKeyframe,
       "No PPS with id 0 received"},
      // Only a frame's first packet is checked.
      {"IDR in the second packet", {}, {20, -1, -1, 7}, false, H265VpsSpsPpsTracker::kInsert, nullptr},
      {"trailing slice", {}, {1, -1, -1, 9}, true, H265VpsSpsPpsTracker::kInsert, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H265VpsSpsPpsTracker tracker;
    for (const Nal& n : c.learnt) {
      const Bytes unit = {static_cast<uint8_t>(n.type << 1), 1, 0xaa};
      webrtc::RTPVideoHeader header = Header({n}, true, 640, 360);
      ASSERT_EQ(Text(tracker.CopyAndFixBitstream(unit, &header).action), "insert");
    }
    base::CapturingLogSink sink;
    H265VpsSpsPpsTracker::FixedBitstream fixed;
    const Bytes payload = {static_cast<uint8_t>(c.idr.type << 1), 1, 0x80, 0x11, 0x22};
    webrtc::RTPVideoHeader header = Header({c.idr}, c.first_packet);
    {
      base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
      fixed = tracker.CopyAndFixBitstream(payload, &header);
    }
    EXPECT_EQ(Text(fixed.action), Text(c.action));
    if (c.warning) {
      EXPECT_TRUE(sink.Contains(c.warning)) << c.warning;
    } else {
      EXPECT_TRUE(sink.records().empty()) << sink.records().front().text;
    }
    if (c.action == H265VpsSpsPpsTracker::kInsert) {
      Bytes expected = c.first_packet ? Bytes{0, 0, 0, 1} : Bytes{};
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_EQ(Bytes(fixed.bitstream.cdata(), fixed.bitstream.cdata() + fixed.bitstream.size()), expected);
    }
    if (c.learnt.size() == 3 && c.action == H265VpsSpsPpsTracker::kInsert) {
      // The key frame's size is the one its SPS came with.
      EXPECT_EQ(header.width, 640);
      EXPECT_EQ(header.height, 360);
    }
  }
}

// A key frame whose parameter sets share one aggregation packet, as RFC
// 7798 senders send them: through the release's depacketizer, then the
// tracker, which writes each unit after a start code.
TEST(H265TrackerTest, AnAggregatedKeyFrameBecomesItsUnitsInAnnexB) {
  const Bytes vps = test::Vps(0), sps = test::Sps(0, 0, 1280, 718), pps = test::Pps(0, 0);
  const Bytes idr = test::Slice(20, 0, 40);
  webrtc::VideoRtpDepacketizerH265 depacketizer;
  H265VpsSpsPpsTracker tracker;

  auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(Ap({vps, sps, pps, idr})));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(absl::get<webrtc::RTPVideoHeaderH265>(parsed->video_header.video_type_header).nalus_length, 4u);
  H265VpsSpsPpsTracker::FixedBitstream fixed = tracker.CopyAndFixBitstream(
      rtc::MakeArrayView(parsed->video_payload.cdata(), parsed->video_payload.size()), &parsed->video_header);
  ASSERT_EQ(Text(fixed.action), "insert");
  EXPECT_EQ(Bytes(fixed.bitstream.cdata(), fixed.bitstream.cdata() + fixed.bitstream.size()),
            AnnexB({vps, sps, pps, idr}));
  EXPECT_EQ(parsed->video_header.width, 1280);
  EXPECT_EQ(parsed->video_header.height, 718);

  // The next key frame, a lone IDR, finds the sets that aggregate taught it.
  auto next = depacketizer.Parse(rtc::CopyOnWriteBuffer(test::Slice(20, 0)));
  ASSERT_TRUE(next);
  EXPECT_EQ(Text(tracker
                     .CopyAndFixBitstream(rtc::MakeArrayView(next->video_payload.cdata(), next->video_payload.size()),
                                          &next->video_header)
                     .action),
            "insert");
  EXPECT_EQ(next->video_header.width, 1280);
}

// Aggregation packets whose size fields do not fit the payload are dropped
// before anything past its end is read.
TEST(H265TrackerTest, AMalformedAggregationPacketIsDropped) {
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes first = Ap({Bytes{2, 1, 7}});
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      // The second unit claims 500 bytes; 100 follow its size field.
      {"unit past the end", cat(cat(first, {0x01, 0xf4}), Bytes(100, 0x42))},
      {"size field on the last byte", cat(first, {0x00})},
      {"unit shorter than its header", Ap({Bytes{2, 1, 7}, Bytes{2}})},
      {"empty unit", Ap({Bytes{}})},
      {"payload header only", Bytes{48 << 1, 1}},
      {"one byte", Bytes{48 << 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H265VpsSpsPpsTracker tracker;
    webrtc::RTPVideoHeader header = Header({{1}}, true, 0, 0, webrtc::kH265AP);
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.payload.size()]);
    std::copy(c.payload.begin(), c.payload.end(), exact.get());
    EXPECT_EQ(Text(tracker.CopyAndFixBitstream(rtc::MakeArrayView(exact.get(), c.payload.size()), &header).action),
              "drop");
  }
}

}  // namespace h265_tracker_test
}  // namespace vela::media
