// The release's H.265 RTP payload format as this tree's patches leave it:
// how the packetizer splits units, what the depacketizer records of a
// payload, and which payloads it refuses.
#include <stdint.h>

#include <string>
#include <vector>

#include "absl/types/variant.h"
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/h265_test_units.h"
#include "modules/rtp_rtcp/source/rtp_format_h265.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "modules/video_coding/codecs/h265/include/h265_globals.h"

namespace vela::media {
// Named, not anonymous: the module's test sources may share a unity unit.
namespace h265_rtp_test {

using test::AnnexB;
using test::Ap;
using test::Bytes;

// Result of one packetizing run. The payloads are in sending order, without RTP headers. The flag
// starts true and is only ever cleared, so it also stays true when a frame yields no packet at
// all.
struct Sent {
  std::vector<Bytes> payloads;
  bool marker_on_last_only = true;
};

// Runs the packetizer over an Annex B frame until NextPacket returns false. `last_reduction` is
// the number of bytes that must stay free in the frame's last packet, on top of `max_payload`.
Sent Packetize(const Bytes& frame, int max_payload, int last_reduction) {
  webrtc::RtpPacketizer::PayloadSizeLimits limits;
  limits.max_payload_len = max_payload;
  limits.last_packet_reduction_len = last_reduction;
  webrtc::RtpPacketizerH265 packetizer(frame, limits, webrtc::H265PacketizationMode::NonInterleaved);
  Sent sent;
  const size_t count = packetizer.NumPackets();
  // One packet object is reused for each NextPacket call, so its payload has to be copied out
  // before the next turn of the loop.
  webrtc::RtpPacketToSend packet(nullptr, 1500);
  while (packetizer.NextPacket(&packet)) {
    sent.payloads.emplace_back(packet.payload().begin(), packet.payload().end());
    // The payload was appended just above, so the sizes match exactly on the final packet. A
    // marker missing there or set on an earlier packet clears the flag.
    const bool last = sent.payloads.size() == count;
    if (packet.Marker() != last) sent.marker_on_last_only = false;
  }
  // NumPackets was read before anything was sent; the marker check above relies on it, so the
  // announced count must equal the packets really produced.
  EXPECT_EQ(sent.payloads.size(), count);
  return sent;
}

// Makes a unit of `size` bytes, at least 2 for the header (layer 0, temporal id 0). The body steps
// by 7 modulo 256, so two zero bytes never follow each other and no start code can appear inside
// the unit; a fragment put in the wrong place also changes the result.
Bytes Unit(int type, size_t size) {
  Bytes unit(size, 0);
  unit[0] = static_cast<uint8_t>(type << 1);
  unit[1] = 1;
  for (size_t i = 2; i < size; ++i) unit[i] = static_cast<uint8_t>(i * 7 + 1);
  return unit;
}

// Joins fragmentation units back into their unit.
Bytes Reassemble(const std::vector<Bytes>& fus) {
  // The first two bytes of a fragment carry type 49, and the real type sits in the low 6 bits of
  // the third. For type 19 the bytes 0x62 and 0x93 give (0x62 & 0x81) | (19 << 1) = 0x26. `fus`
  // must be non-empty and in sending order.
  Bytes unit = {static_cast<uint8_t>((fus.front()[0] & 0x81) | ((fus.front()[2] & 0x3f) << 1)), fus.front()[1]};
  // Three bytes are dropped from each fragment: the two-byte payload header and the FU header.
  for (const Bytes& fu : fus) unit.insert(unit.end(), fu.begin() + 3, fu.end());
  return unit;
}

TEST(H265RtpTest, LargeUnitsAreSplitIntoFragmentationUnitsOfAboutEqualSize) {
  struct Case {
    const char* name;
    std::vector<size_t> unit_sizes;  // the frame's units; the last is split
    int max_payload;
    int last_reduction;
    std::vector<size_t> fu_sizes;  // payload sizes of the last unit's packets
  };
  // The unit's own two header bytes are not sent in fragments, and each fragment adds three. For
  // 3000 bytes, 2998 are split over three packets as 999, 999 and 1000, giving 1002, 1002 and
  // 1003. With 1199 and 10 reserved, 1197 + 10 = 1207 is shared as 603 and 594, giving 606 and
  // 597. In the 12-byte case the reserve would take the whole last share, yet one byte is still
  // left for the last packet: 9 + 3 and 1 + 3.
  const Case cases[] = {
      {"3000 bytes into 1200", {3000}, 1200, 0, {1002, 1002, 1003}},
      // 1199 + 10 exceeds 1200: 1197 payload bytes and 10 reserved in 2.
      {"last unit with room reserved", {20, 1199}, 1200, 10, {606, 597}},
      {"the last byte alone", {20, 12}, 100, 95, {12, 4}},
      {"exactly the capacity, not last", {1200, 20}, 1200, 10, {20}},
      {"last fits with its reduction", {20, 1190}, 1200, 10, {1190}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> units;
    Bytes frame;
    for (size_t i = 0; i < c.unit_sizes.size(); ++i) {
      // The last unit gets type 19 and the others type 1, so the type read back from the FU
      // headers can only come from the unit under test.
      units.push_back(Unit(i + 1 == c.unit_sizes.size() ? 19 : 1, c.unit_sizes[i]));
      frame.insert(frame.end(), {0, 0, 0, 1});
      frame.insert(frame.end(), units.back().begin(), units.back().end());
    }
    const Sent sent = Packetize(frame, c.max_payload, c.last_reduction);
    EXPECT_TRUE(sent.marker_on_last_only);
    // Guards the subtraction below, which is unsigned and would wrap if too few packets came out.
    ASSERT_GE(sent.payloads.size(), c.fu_sizes.size());
    // Units before the last went whole.
    const size_t before = sent.payloads.size() - c.fu_sizes.size();
    for (size_t i = 0; i < before; ++i) EXPECT_EQ(sent.payloads[i], units[i]);
    std::vector<Bytes> last(sent.payloads.begin() + before, sent.payloads.end());
    std::vector<size_t> sizes;
    for (const Bytes& p : last) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.fu_sizes);
    // A unit that fits goes out as it is, with no FU header to check.
    if (last.size() == 1) {
      EXPECT_EQ(last[0], units.back());
      continue;
    }
    for (size_t i = 0; i < last.size(); ++i) {
      EXPECT_EQ((last[i][0] >> 1) & 0x3f, 49);
      EXPECT_EQ(last[i][2] & 0x3f, 19);
      // 0x80 is the start bit and 0x40 the end bit; each must be set on exactly one fragment, the
      // first and the last.
      EXPECT_EQ((last[i][2] & 0x80) != 0, i == 0) << i;
      EXPECT_EQ((last[i][2] & 0x40) != 0, i + 1 == last.size()) << i;
    }
    EXPECT_EQ(Reassemble(last), units.back());
  }
}

// An application's frame may carry units no packet can hold: they are
// skipped with a warning and the rest of the frame goes.
TEST(H265RtpTest, UnitsShorterThanThreeBytesAreSkipped) {
  // `a` fits one packet while `b` exceeds 1200 bytes, so the skipping is tried next to both whole
  // and fragmented units.
  const Bytes a = Unit(1, 40), b = Unit(1, 2000);
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<Bytes> sent_units;
    size_t warnings;
  };
  // One warning is expected for each unit skipped. A frame of nothing but short units yields no
  // packets, and three bytes is the smallest unit that is sent.
  const Case cases[] = {
      {"empty unit between two", AnnexB({a, Bytes{}, b}), {a, b}, 1},
      {"one byte first", AnnexB({Bytes{0x02}, a}), {a}, 1},
      {"two bytes last", AnnexB({a, Bytes{0x02, 0x01}}), {a}, 1},
      {"nothing else", AnnexB({Bytes{}, Bytes{0x02}, Bytes{0x02, 0x01}}), {}, 3},
      {"three bytes go", AnnexB({Bytes{0x02, 0x01, 0x05}}), {Bytes{0x02, 0x01, 0x05}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturingLogSink sink;
    Sent sent;
    {
      // The inner scope ends before the depacketizer runs, so the count covers packetizing alone.
      base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
      sent = Packetize(c.frame, 1200, 0);
    }
    // Depacketize and join what was sent.
    webrtc::VideoRtpDepacketizerH265 depacketizer;
    std::vector<Bytes> received;
    std::vector<Bytes> fus;
    for (const Bytes& p : sent.payloads) {
      if (((p[0] >> 1) & 0x3f) != 49) {
        received.push_back(p);
        continue;
      }
      fus.push_back(p);
      // The end bit closes the unit; `fus` is emptied so that the next fragmented unit starts
      // afresh.
      if (p[2] & 0x40) {
        received.push_back(Reassemble(fus));
        fus.clear();
      }
      // Only fragments reach this line, since whole units continue the loop above.
      ASSERT_TRUE(depacketizer.Parse(rtc::CopyOnWriteBuffer(p)));
    }
    EXPECT_EQ(received, c.sent_units);
    EXPECT_EQ(sink.LinesContaining("Skipping an H.265 NAL unit of ").size(), c.warnings);
  }
}

// absl::get does not return if the header holds another type, so the tests assert that the parse
// succeeded before calling this.
webrtc::RTPVideoHeaderH265 H265Of(const webrtc::VideoRtpDepacketizer::ParsedRtpPayload& parsed) {
  return absl::get<webrtc::RTPVideoHeaderH265>(parsed.video_header.video_type_header);
}

TEST(H265RtpTest, AnAggregatedKeyFrameRecordsEachUnitAndThePictureSize) {
  const Bytes payload = Ap({test::Vps(1), test::Sps(1, 2, 1918, 1080), test::Pps(3, 2), test::Slice(20, 3)});
  webrtc::VideoRtpDepacketizerH265 depacketizer;
  auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(payload));
  ASSERT_TRUE(parsed);
  const webrtc::RTPVideoHeaderH265 h265 = H265Of(*parsed);
  EXPECT_EQ(parsed->video_header.frame_type, webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_TRUE(parsed->video_header.is_first_packet_in_frame);
  EXPECT_EQ(h265.nalu_type, 48);
  EXPECT_EQ(h265.packetization_type, webrtc::kH265AP);
  ASSERT_EQ(h265.nalus_length, 4u);
  struct Record {
    int type, vps, sps, pps;
  };
  // Each row is type, VPS, SPS and PPS id, with -1 for an id the unit does not carry itself: the
  // PPS names SPS 2 but no VPS, and the slice names only PPS 3.
  const Record expected[] = {{32, 1, -1, -1}, {33, 1, 2, -1}, {34, -1, 2, 3}, {20, -1, -1, 3}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h265.nalus[i].type, expected[i].type);
    EXPECT_EQ(h265.nalus[i].vps_id, expected[i].vps);
    EXPECT_EQ(h265.nalus[i].sps_id, expected[i].sps);
    EXPECT_EQ(h265.nalus[i].pps_id, expected[i].pps);
  }
  // The SPS codes a width of 1920 and crops it by one chroma sample, 2 luma columns, so 1918 shows
  // that the cropping was applied. The height is a multiple of 8 and needs none.
  EXPECT_EQ(parsed->video_header.width, 1918);
  EXPECT_EQ(parsed->video_header.height, 1080);
  // The aggregate is handed on whole, for the tracker to split.
  EXPECT_EQ(Bytes(parsed->video_payload.cdata(), parsed->video_payload.cdata() + parsed->video_payload.size()),
            payload);
}

// An SPS naming more reference picture sets than H.265 allows is not
// parsed (no picture size) rather than sizing a table by the count.
TEST(H265RtpTest, AnSpsNamingMoreTablesThanH265AllowsIsNotParsed) {
  // H.265 allows 64 sets, so 65 is the first count refused. 0xfffffffe is the largest value whose
  // Exp-Golomb code has 31 leading zeros.
  for (uint32_t sets : {65u, 1u << 31, 0xfffffffeu}) {
    SCOPED_TRACE(sets);
    base::CapturingLogSink sink;
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
    webrtc::VideoRtpDepacketizerH265 depacketizer;
    auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(test::Sps(0, 0, 640, 360, sets)));
    // The payload itself is still accepted; the failed SPS shows only in the zero width, the id of
    // -1 and the warning.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->video_header.width, 0);
    EXPECT_EQ(H265Of(*parsed).nalus[0].sps_id, -1);
    EXPECT_TRUE(sink.Contains("Failed to parse SPS and VPS id from SPS slice."));
  }
}

// A scaling list coefficient delta outside -128..127 fails the SPS (its sum
// overflowed an int); one inside is parsed.
TEST(H265RtpTest, AnSpsScalingListDeltaOutsideH265sRangeIsNotParsed) {
  struct Case {
    int32_t delta;
    bool parsed;
  };
  // 127 and -128 are the ends of the allowed range and 128 is the first value past it; the large
  // values test both signs far outside.
  for (const Case c : {Case{127, true}, Case{-128, true}, Case{128, false}, Case{1 << 30, false},
                       Case{-(1 << 30), false}}) {
    SCOPED_TRACE(c.delta);
    webrtc::VideoRtpDepacketizerH265 depacketizer;
    auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(test::Sps(0, 3, 640, 360, 0, c.delta)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->video_header.width, c.parsed ? 640 : 0);
    EXPECT_EQ(H265Of(*parsed).nalus[0].sps_id, c.parsed ? 3 : -1);
  }
}

TEST(H265RtpTest, AFragmentationUnitsFirstPacketRebuildsTheUnitHeader) {
  struct Case {
    int type;
    bool first;
    webrtc::VideoFrameType frame_type;
  };
  // The release takes IDR_W_RADL (19) and CRA (21) for key frames as it
  // takes IDR_N_LP.
  const Case cases[] = {{1, true, webrtc::VideoFrameType::kVideoFrameDelta},
                        {19, true, webrtc::VideoFrameType::kVideoFrameKey},
                        {20, true, webrtc::VideoFrameType::kVideoFrameKey},
                        {21, true, webrtc::VideoFrameType::kVideoFrameKey},
                        {20, false, webrtc::VideoFrameType::kVideoFrameKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << (c.first ? " first" : " later"));
    const Bytes slice = test::Slice(c.type, 5);
    // The FU header holds the start bit and the unit's type: a first fragment of type 20 has 0x94.
    // The slice's own two header bytes are left out below, as a sender would do.
    Bytes fu = {49 << 1, 1, static_cast<uint8_t>((c.first ? 0x80 : 0) | c.type)};
    fu.insert(fu.end(), slice.begin() + 2, slice.end());
    webrtc::VideoRtpDepacketizerH265 depacketizer;
    auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(fu));
    ASSERT_TRUE(parsed);
    const webrtc::RTPVideoHeaderH265 h265 = H265Of(*parsed);
    EXPECT_EQ(parsed->video_header.frame_type, c.frame_type);
    EXPECT_EQ(parsed->video_header.is_first_packet_in_frame, c.first);
    EXPECT_EQ(h265.packetization_type, webrtc::kH265FU);
    EXPECT_EQ(h265.nalu_type, c.type);
    const Bytes handed(parsed->video_payload.cdata(), parsed->video_payload.cdata() + parsed->video_payload.size());
    // A first fragment is handed on as the original unit, its header rebuilt from the FU header. A
    // later one is handed on as bare bytes with no unit record, though its type still marks the
    // frame as key.
    if (c.first) {
      ASSERT_EQ(h265.nalus_length, 1u);
      EXPECT_EQ(h265.nalus[0].pps_id, 5);
      EXPECT_EQ(handed, slice);
    } else {
      EXPECT_EQ(h265.nalus_length, 0u);
      EXPECT_EQ(handed, Bytes(slice.begin() + 2, slice.end()));
    }
  }
}

// The slice's PPS id is read from the payload only: the bytes after it in
// memory (here 0x80 0x00, which would read as id 127) are not.
TEST(H265RtpTest, AShortFirstFragmentsPpsIdIsReadInsideThePayload) {
  // After the three header bytes the payload is the single byte 0x80: the first-slice bit, then
  // seven zeros, which begin an Exp-Golomb code that never ends. Reading on into 0x80 0x00 would
  // complete it as 2^7 - 1 + 0 = 127.
  const uint8_t bytes[] = {49 << 1, 1, 0x80 | 1, 0x80, 0x80, 0x00};
  rtc::CopyOnWriteBuffer payload(bytes, sizeof(bytes));
  payload.SetSize(4);
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
  webrtc::VideoRtpDepacketizerH265 depacketizer;
  auto parsed = depacketizer.Parse(payload);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(H265Of(*parsed).nalus_length, 1u);
  EXPECT_EQ(H265Of(*parsed).nalus[0].pps_id, -1);
  EXPECT_TRUE(sink.Contains("Failed to parse PPS from first fragment of FU NAL unit with original type: 1"));
}

TEST(H265RtpTest, MalformedPayloadsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  };
  // Sizes count from the two-byte payload header: "AP unit past the end" claims 5 bytes where 3
  // follow, and "one byte over" leaves a byte too few for another size field. A lone byte gets the
  // AP message although its type is 1.
  const Case cases[] = {
      {"empty", {}, "Empty payload."},
      {"one byte", {0x02}, "AP packet too short"},
      {"FU of two bytes", {49 << 1, 1}, "FU NAL units truncated."},
      {"AP of four bytes", {48 << 1, 1, 0, 2}, "AP header truncated."},
      {"AP unit past the end", {48 << 1, 1, 0, 5, 2, 1, 9}, "AP packet with incorrect NALU packet lengths."},
      {"AP with one byte over", {48 << 1, 1, 0, 3, 2, 1, 9, 0}, "AP packet with incorrect NALU packet lengths."},
      {"AP unit shorter than its header", {48 << 1, 1, 0, 3, 2, 1, 9, 0, 1, 2}, "AP packet too short"},
      {"AP inside an AP", Ap({Bytes{48 << 1, 1, 7}}), "Unexpected AP or FU received."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so a reason logged by an earlier payload cannot satisfy this one.
    base::CapturingLogSink sink;
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
    webrtc::VideoRtpDepacketizerH265 depacketizer;
    EXPECT_FALSE(depacketizer.Parse(rtc::CopyOnWriteBuffer(c.payload.data(), c.payload.size())));
    EXPECT_TRUE(sink.Contains(c.error)) << c.error;
  }
}

TEST(H265RtpTest, AnAggregateOfElevenUnitsKeepsTenRecordsAndWarnsOnce) {
  std::vector<Bytes> units;
  // Each slice names its own PPS, 0 to 10, so a record's id tells which unit it came from.
  for (int i = 0; i < 11; ++i) units.push_back(test::Slice(1, i));
  Bytes payload = {48 << 1, 1};
  for (const Bytes& u : units) {
    // The high size byte can be a constant 0 because these slices are at most 20 bytes long.
    payload.push_back(0);
    payload.push_back(static_cast<uint8_t>(u.size()));
    payload.insert(payload.end(), u.begin(), u.end());
  }
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kWarning);
  webrtc::VideoRtpDepacketizerH265 depacketizer;
  auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(payload));
  ASSERT_TRUE(parsed);
  const webrtc::RTPVideoHeaderH265 h265 = H265Of(*parsed);
  // The eleventh unit costs only its record: the parse succeeds, and the ten kept are the first
  // ten in payload order.
  ASSERT_EQ(h265.nalus_length, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h265.nalus[i].pps_id, i);
  EXPECT_EQ(sink.LinesContaining("Received packet containing more than 10 NAL units.").size(), 1u);
}

}  // namespace h265_rtp_test
}  // namespace vela::media
