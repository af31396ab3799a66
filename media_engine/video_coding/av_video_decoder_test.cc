#include "media_engine/video_coding/av_video_decoder.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/rtp_packetizer_av1.h"
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_av1.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "testing/codecs/av_encoder.h"

namespace vela::media {
namespace av_video_decoder_test {

constexpr int kWidth = 320, kHeight = 180;

class Sink : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
  std::vector<webrtc::VideoFrame> frames;
};

// The mean difference of a picture's luma from the test encoder's pattern of
// frame `index` (Y = x + 2y + 3 index, modulo 256).
double LumaError(const webrtc::VideoFrame& frame, int index) {
  auto i420 = frame.video_frame_buffer()->ToI420();
  double sum = 0;
  for (int y = 0; y < i420->height(); ++y) {
    for (int x = 0; x < i420->width(); ++x) {
      sum += abs(int(i420->DataY()[y * i420->StrideY() + x]) - int((x + 2 * y + 3 * index) & 0xff));
    }
  }
  return sum / (double(i420->width()) * i420->height());
}

std::vector<uint8_t> LumaOf(const webrtc::VideoFrame& frame) {
  auto i420 = frame.video_frame_buffer()->ToI420();
  std::vector<uint8_t> luma;
  for (int y = 0; y < i420->height(); ++y) {
    luma.insert(luma.end(), i420->DataY() + y * i420->StrideY(), i420->DataY() + y * i420->StrideY() + i420->width());
  }
  return luma;
}

webrtc::EncodedImage Image(const std::vector<uint8_t>& data, bool key, uint32_t rtp_timestamp) {
  return vela::testing::EncodedImageOf(data, key, kWidth, kHeight, rtp_timestamp);
}

struct CodecCase {
  const char* name;
  std::unique_ptr<AvVideoDecoder> (*make)();
  bool (*supported)();
  webrtc::VideoCodecType type;
  const char* encoder;  // libavcodec's, for the stream
};

const CodecCase kCodecs[] = {
    {"H.265", [] { return std::unique_ptr<AvVideoDecoder>(new HevcDecoder()); }, &HevcDecoder::IsSupported,
     webrtc::kVideoCodecH265, "libx265"},
    {"AV1", [] { return std::unique_ptr<AvVideoDecoder>(new Av1Decoder()); }, &Av1Decoder::IsSupported,
     webrtc::kVideoCodecAV1, "libaom-av1"},
};

// 40 units of the test encoder: each decodes in its own call to the pattern
// of its frame, with its RTP timestamp; five pictures a sink holds stay as
// they were while 35 more are decoded (each comes in a buffer of its own).
TEST(AvVideoDecoderTest, EachUnitDecodesToItsPictureInABufferOfItsOwn) {
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.name);
    if (!c.supported()) {
      ADD_FAILURE() << "libavcodec lacks the decoder";
      continue;
    }
    testing::AvEncoder encoder(c.encoder, kWidth, kHeight);
    if (!encoder.ok()) {
      ADD_FAILURE() << "libavcodec lacks " << c.encoder;
      continue;
    }
    std::unique_ptr<AvVideoDecoder> decoder = c.make();
    Sink sink;
    ASSERT_EQ(decoder->RegisterDecodeCompleteCallback(&sink), WEBRTC_VIDEO_CODEC_OK);
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(c.type);
    settings.set_max_render_resolution({kWidth, kHeight});
    // A second Configure without Release lets the first decoder go.
    ASSERT_TRUE(decoder->Configure(settings));
    ASSERT_TRUE(decoder->Configure(settings));
    std::vector<std::vector<uint8_t>> held;
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      std::optional<testing::AvEncoder::Unit> unit = encoder.Encode();
      ASSERT_TRUE(unit) << "the encoder holds no frame back";
      if (i == 0) {
        ASSERT_TRUE(unit->key);
      }
      const uint32_t rtp_timestamp = 90000 + 3000 * uint32_t(i);
      ASSERT_EQ(decoder->Decode(Image(unit->data, unit->key, rtp_timestamp), false, 0), WEBRTC_VIDEO_CODEC_OK);
      ASSERT_EQ(sink.frames.size(), size_t(i + 1)) << "one picture per unit, at once";
      const webrtc::VideoFrame& frame = sink.frames.back();
      EXPECT_EQ(frame.width(), kWidth);
      EXPECT_EQ(frame.height(), kHeight);
      EXPECT_EQ(frame.timestamp(), rtp_timestamp);
      EXPECT_LT(LumaError(frame, i), 6.0);
      if (i < 5) held.push_back(LumaOf(frame));
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(LumaOf(sink.frames[i]), held[i]) << "held picture " << i;
    EXPECT_STREQ(decoder->GetDecoderInfo().implementation_name.c_str(), decoder->ImplementationName());
    EXPECT_EQ(decoder->Release(), WEBRTC_VIDEO_CODEC_OK);
  }
}

// What the decoders refuse, and how: the engine asks a key frame on any
// result but 0 and 4.
TEST(AvVideoDecoderTest, RefusesWhatItCannotDecode) {
  for (const CodecCase& c : kCodecs) {
    SCOPED_TRACE(c.name);
    if (!c.supported()) {
      ADD_FAILURE() << "libavcodec lacks the decoder";
      continue;
    }
    std::unique_ptr<AvVideoDecoder> decoder = c.make();
    Sink sink;
    const std::vector<uint8_t> some = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(c.type);
    // Not configured, or without a sink: uninitialised.
    EXPECT_EQ(decoder->Decode(Image(some, true, 1), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    ASSERT_TRUE(decoder->Configure(settings));
    EXPECT_EQ(decoder->Decode(Image(some, true, 1), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    decoder->RegisterDecodeCompleteCallback(&sink);
    EXPECT_EQ(decoder->Decode(Image({}, true, 1), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    // Released: uninitialised again until the next Configure.
    decoder->Release();
    EXPECT_EQ(decoder->Decode(Image(some, true, 1), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    // Settings of another codec.
    webrtc::VideoDecoder::Settings vp8;
    vp8.set_codec_type(webrtc::kVideoCodecVP8);
    EXPECT_FALSE(decoder->Configure(vp8));
    EXPECT_EQ(decoder->Decode(Image(some, true, 1), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    EXPECT_TRUE(sink.frames.empty());
  }
}

// AV1 of the test encoder over RTP on the release's classes: each frame's
// OBUs through its packetizer into packets of at most 1200 bytes, each
// packet through its depacketizer's Parse, the frame's payloads through
// AssembleFrame, and the frame decoded by Av1Decoder: 120 frames, every one
// the pattern of its frame.
TEST(AvVideoDecoderTest, Av1OverTheReleasesPacketizerAndDepacketizerDecodesEveryFrame) {
  if (!Av1Decoder::IsSupported()) GTEST_SKIP() << "libavcodec lacks " << Av1Decoder::kDecoderName;
  testing::AvEncoder encoder("libaom-av1", 640, 360, 60);
  if (!encoder.ok()) GTEST_SKIP() << "libavcodec lacks libaom-av1";
  Av1Decoder decoder;
  Sink sink;
  decoder.RegisterDecodeCompleteCallback(&sink);
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecAV1);
  ASSERT_TRUE(decoder.Configure(settings));
  webrtc::VideoRtpDepacketizerAv1 depacketizer;
  size_t packets = 0;
  int keys = 0;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    std::optional<testing::AvEncoder::Unit> unit = encoder.Encode();
    ASSERT_TRUE(unit);
    webrtc::RtpPacketizer::PayloadSizeLimits limits;
    limits.max_payload_len = 1200;
    const webrtc::VideoFrameType type =
        unit->key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    webrtc::RtpPacketizerAv1 packetizer(unit->data, limits, type, /*is_last_frame_in_picture=*/true);
    std::vector<rtc::CopyOnWriteBuffer> payloads;
    webrtc::RtpPacketToSend packet(nullptr, 1500);
    bool first = true, key = false;
    while (packetizer.NextPacket(&packet)) {
      auto parsed = depacketizer.Parse(rtc::CopyOnWriteBuffer(packet.payload().data(), packet.payload().size()));
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->video_header.is_first_packet_in_frame, first);
      key = key || parsed->video_header.frame_type == webrtc::VideoFrameType::kVideoFrameKey;
      first = false;
      payloads.push_back(parsed->video_payload);
    }
    ASSERT_FALSE(payloads.empty());
    packets += payloads.size();
    EXPECT_EQ(key, unit->key) << "a key frame starts a new coded video sequence";
    keys += key;
    std::vector<rtc::ArrayView<const uint8_t>> views;
    for (const rtc::CopyOnWriteBuffer& p : payloads) views.emplace_back(p.cdata(), p.size());
    rtc::scoped_refptr<webrtc::EncodedImageBuffer> frame = depacketizer.AssembleFrame(views);
    ASSERT_TRUE(frame);
    webrtc::EncodedImage image;
    image.SetEncodedData(frame);
    image._frameType = type;
    image.SetTimestamp(3000 * uint32_t(i));
    sink.frames.clear();
    ASSERT_EQ(decoder.Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames.back().width(), 640);
    EXPECT_EQ(sink.frames.back().timestamp(), 3000 * uint32_t(i));
    EXPECT_LT(LumaError(sink.frames.back(), i), 6.0);
  }
  EXPECT_EQ(keys, 2) << "frames 0 and 60";
  EXPECT_GT(packets, 120u) << "key frames take several packets";
}

}  // namespace av_video_decoder_test
}  // namespace vela::media
