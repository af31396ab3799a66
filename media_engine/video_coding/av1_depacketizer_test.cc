// The release's AV1 depacketizer: what Parse takes of a payload and what
// AssembleFrame makes of a frame's payloads, malformed ones included.
// Payloads are exactly sized heap buffers, so that a read past their end is
// reported in a sanitizer tree.
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_av1.h"

#include <stdint.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {
// Named, not anonymous: the module's test sources may share a unity unit.
namespace av1_depacketizer_test {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An OBU as RTP carries it: header without the size flag, then its payload.
Bytes Obu(int type, size_t payload_size, uint8_t fill = 0x5a) {
  Bytes obu = {static_cast<uint8_t>(type << 3)};
  obu.insert(obu.end(), payload_size, fill);
  return obu;
}
// The same OBU in a frame: size flag set, a LEB128 size field.
Bytes SizedObu(int type, size_t payload_size, uint8_t fill = 0x5a) {
  Bytes obu = {static_cast<uint8_t>(type << 3 | 0x02)};
  size_t v = payload_size;
  do {
    obu.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    v >>= 7;
  } while (v);
  obu.insert(obu.end(), payload_size, fill);
  return obu;
}
Bytes Leb(size_t v) {
  Bytes out;
  do {
    out.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    v >>= 7;
  } while (v);
  return out;
}
// An element with its length field.
Bytes Sized(const Bytes& element) { return Cat({Leb(element.size()), element}); }

uint8_t Aggregation(bool z, bool y, int w, bool n) {
  return static_cast<uint8_t>((z ? 0x80 : 0) | (y ? 0x40 : 0) | (w << 4) | (n ? 0x08 : 0));
}

// Frames through AssembleFrame, each payload in an exactly sized buffer.
rtc::scoped_refptr<webrtc::EncodedImageBuffer> Assemble(const std::vector<Bytes>& payloads) {
  std::vector<std::unique_ptr<uint8_t[]>> owned;
  std::vector<rtc::ArrayView<const uint8_t>> views;
  for (const Bytes& p : payloads) {
    owned.emplace_back(new uint8_t[p.size()]);
    std::copy(p.begin(), p.end(), owned.back().get());
    views.emplace_back(owned.back().get(), p.size());
  }
  webrtc::VideoRtpDepacketizerAv1 depacketizer;
  return depacketizer.AssembleFrame(views);
}

TEST(Av1DepacketizerTest, ParseTakesTheFramePositionAndTypeFromTheAggregationHeader) {
  struct Case {
    const char* name;
    Bytes payload;
    bool accepted;
    bool first, last, key;
    const char* error = nullptr;  // the error line of a refusal
  };
  const Case cases[] = {
      {"empty", {}, false, false, false, false, "Empty payload"},
      {"new sequence starting with a fragment", Cat({{Aggregation(true, false, 1, true)}, Obu(6, 4)}), false, false,
       false, false},
      {"header only", {Aggregation(false, false, 0, false)}, true, true, true, false},
      {"new sequence", Cat({{Aggregation(false, false, 1, true)}, Obu(1, 8)}), true, true, true, true},
      {"continues and goes on", Cat({{Aggregation(true, true, 1, false)}, Bytes(500, 7)}), true, false, false,
       false},
      {"goes on", Cat({{Aggregation(false, true, 1, false)}, Obu(6, 30)}), true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturingLogSink sink;
    base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
    webrtc::VideoRtpDepacketizerAv1 depacketizer;
    auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(c.payload.data(), c.payload.size()));
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (c.error) {
      EXPECT_TRUE(sink.Contains(c.error)) << c.error;
    }
    if (!parsed) continue;
    EXPECT_EQ(parsed->video_header.codec, webrtc::kVideoCodecAV1);
    EXPECT_EQ(parsed->video_header.is_first_packet_in_frame, c.first);
    EXPECT_EQ(parsed->video_header.is_last_packet_in_frame, c.last);
    EXPECT_EQ(parsed->video_header.frame_type,
              c.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta);
    // Handed on whole, aggregation header included, for the assembly.
    EXPECT_EQ(Bytes(parsed->video_payload.cdata(), parsed->video_payload.cdata() + parsed->video_payload.size()),
              c.payload);
  }
}

TEST(Av1DepacketizerTest, AssemblyGivesEachObuItsSizeField) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    Bytes frame;
  };
  const Bytes seq = Obu(1, 10), frame_obu = Obu(6, 300, 0x33);
  const Bytes frame_sized = SizedObu(6, 300, 0x33);
  const Case cases[] = {
      {"W=0, every element sized", {Cat({{Aggregation(false, false, 0, true)}, Sized(seq), Sized(frame_obu)})},
       Cat({SizedObu(1, 10), frame_sized})},
      {"W=2, the last takes the rest", {Cat({{Aggregation(false, false, 2, true)}, Sized(seq), frame_obu})},
       Cat({SizedObu(1, 10), frame_sized})},
      {"an OBU over three packets",
       {Cat({{Aggregation(false, true, 1, false)}, Bytes(frame_obu.begin(), frame_obu.begin() + 100)}),
        Cat({{Aggregation(true, true, 1, false)}, Bytes(frame_obu.begin() + 100, frame_obu.begin() + 200)}),
        Cat({{Aggregation(true, false, 1, false)}, Bytes(frame_obu.begin() + 200, frame_obu.end())})},
       frame_sized},
      {"a size field already there is checked and kept",
       {Cat({{Aggregation(false, false, 1, false)}, SizedObu(6, 300, 0x33)})},
       frame_sized},
      // The tenth element is taken like the others.
      {"ten elements",
       {Cat({{Aggregation(false, false, 0, false)}, Sized(Obu(5, 1)), Sized(Obu(5, 1)), Sized(Obu(5, 1)),
             Sized(Obu(5, 1)), Sized(Obu(5, 1)), Sized(Obu(5, 1)), Sized(Obu(5, 1)), Sized(Obu(5, 1)),
             Sized(Obu(5, 1)), Sized(Obu(5, 1))})},
       Cat({SizedObu(5, 1), SizedObu(5, 1), SizedObu(5, 1), SizedObu(5, 1), SizedObu(5, 1), SizedObu(5, 1),
            SizedObu(5, 1), SizedObu(5, 1), SizedObu(5, 1), SizedObu(5, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto assembled = Assemble(c.payloads);
    ASSERT_TRUE(assembled);
    EXPECT_EQ(Bytes(assembled->data(), assembled->data() + assembled->size()), c.frame);
  }
}

// Malformed payloads make no frame, and no check fires on them.
TEST(Av1DepacketizerTest, AMalformedFrameIsDroppedWhole) {
  const uint8_t w0 = Aggregation(false, false, 0, false);
  const uint8_t w1 = Aggregation(false, false, 1, false);
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
  };
  const Case cases[] = {
      {"no payloads", {}},
      {"empty payload", {{}}},
      {"header only, W=0", {{w0}}},
      {"header only, W=1: one empty OBU", {{w1}}},
      {"a length past the end", {Cat({{w0}, Leb(20), Obu(6, 10)})}},
      // 2^32 + 1 in five bytes: more than any payload.
      {"a length over 32 bits", {Cat({{w0}, {0x81, 0x80, 0x80, 0x80, 0x10}, Obu(6, 10)})}},
      {"a length field never ending", {Cat({{w0}, {0x81, 0x80, 0x80}})}},
      // LEB128 ends within eight bytes; this one says 4 in nine.
      {"a length field of nine bytes",
       {Cat({{w0}, {0x84, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Obu(6, 3)})}},
      {"a size-0 last element", {Cat({{w0}, Sized(Obu(6, 3)), {0x00}})}},
      {"an OBU's own size field too long",
       {Cat({{w1}, {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}})}},
      {"an OBU's own size mismatching", {Cat({{w1}, {0x32, 0x05, 1, 2, 3}})}},
      {"an extension flag without the extension", {{w1, 0x34}}},
      {"the first packet continuing an OBU", {Cat({{Aggregation(true, false, 1, false)}, Obu(6, 4)})}},
      {"the last packet going on", {Cat({{Aggregation(false, true, 1, false)}, Obu(6, 4)})}},
      {"a packet not continuing what went on",
       {Cat({{Aggregation(false, true, 1, false)}, Obu(6, 4)}), Cat({{w1}, Obu(6, 4)})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Assemble(c.payloads));
  }
}

}  // namespace av1_depacketizer_test
}  // namespace vela::media
