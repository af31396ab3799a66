/*
 * Checks the H.264 encoder factory by driving real encoders, both directly and through the
 * simulcast adapter. The tests follow one path: create an encoder from an SDP format, initialise
 * it with the shared three-layer codec and, where output matters, register a callback and encode
 * one black 1280x720 key frame. Results are read from what the callbacks collect and from counted
 * log lines, so the wording of some messages in the encoder is part of what is tested.
 */
#include "sdk/base/codecs/encoder_factory/h264_encoder_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "common_video/h264/h264_common.h"
#include "common_video/h264/pps_parser.h"
#include "media_engine/api/mvx_config.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "sdk/base/codecs/encoder_factory/h264_encoder_impl.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"
#include "sdk/base/codecs/encoder_factory/simulcast_encoder_adapter_factory.h"
#include "sdk/base/sdp_utils/video_software_encoder_factory.h"
#include "testing/codecs/h264_simulcast_codec.h"
#include "testing/common/log_lines.h"

namespace zuv::base {
namespace {

using vela::testing::LineRecorder;

// The codec's QP ceiling and key-frame interval the engine's defaults.
webrtc::VideoCodec ThreeLayers() {
  return vela::testing::H264SimulcastCodec({.qp_max = std::nullopt});
}

// Collects the size of each output under its spatial index. An image without an index lands at -1,
// so a layer that was not labelled makes the map comparison fail.
struct Sink : webrtc::EncodedImageCallback {
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    sizes[image.SpatialIndex().value_or(-1)] = {static_cast<int>(image._encodedWidth),
                                                 static_cast<int>(image._encodedHeight)};
    return Result(Result::OK);
  }
  std::map<int, std::pair<int, int>> sizes;
};

// Behind the release's simulcast adapter our encoder takes the whole table:
// one encoder object, three OpenH264 layers, each output at its index.
TEST(H264EncoderFactoryTest, TheAdapterPassesThreeLayersToOneOfOurEncoders) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  SimulcastEncoderAdapterFactory factory(false, 0, false, config);
  // Constructed before the encoder, so that the lines logged from creation through InitEncode are
  // all counted.
  LineRecorder log;
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(
      webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}));
  ASSERT_TRUE(encoder);
  webrtc::VideoCodec codec = ThreeLayers();
  ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1,
                                                                        1200)),
            0);
  EXPECT_EQ(log.Count("Creating H264EncoderImpl."), 1u);
  // InitEncode writes this line once for each pass of its layer loop, so three lines beside one
  // creation line mean one object holding three library encoders.
  EXPECT_EQ(log.Count("InitEncode, InitializeExt one encoder"), 3u);
  EXPECT_NE(encoder->GetEncoderInfo().implementation_name.find("OpenH264"), std::string::npos);
  Sink sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1280, 720);
  webrtc::I420Buffer::SetBlack(buffer.get());
  // One entry per stream, in stream order. A key request also bypasses the frame rate limiter, so
  // no layer can drop this frame for its rate.
  const std::vector<webrtc::VideoFrameType> key(3, webrtc::VideoFrameType::kVideoFrameKey);
  ASSERT_EQ(encoder->Encode(webrtc::VideoFrame::Builder()
                                .set_video_frame_buffer(buffer)
                                .set_timestamp_rtp(90000)
                                .set_timestamp_ms(1000)
                                .build(),
                            &key),
            0);
  // The input has the size of the top layer, which takes it unscaled; the other two are halved in
  // turn, 1280x720 to 640x360 to 320x180. Index 0 is the smallest stream.
  const std::map<int, std::pair<int, int>> expected = {{0, {320, 180}}, {1, {640, 360}}, {2, {1280, 720}}};
  EXPECT_EQ(sink.sizes, expected);
  EXPECT_EQ(encoder->Release(), 0);
}

// The cast to H264EncoderImpl tells whose encoder came back: it has to fail for VP8 and VP9 and
// succeed for H.264.
TEST(H264EncoderFactoryTest, OtherCodecsStayTheReleases) {
  H264SoftwareEncoderFactory factory(nullptr);
  for (const char* name : {"VP8", "VP9"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat(name));
    ASSERT_TRUE(encoder);
    EXPECT_EQ(dynamic_cast<vela::media::H264EncoderImpl*>(encoder.get()), nullptr);
  }
  // Lower case on purpose: codec names in SDP compare without regard to case, so this has to reach
  // the same encoder as "H264".
  std::unique_ptr<webrtc::VideoEncoder> h264 = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("h264"));
  ASSERT_NE(dynamic_cast<vela::media::H264EncoderImpl*>(h264.get()), nullptr);
  EXPECT_TRUE(h264->GetEncoderInfo().supports_simulcast);
  // A format that neither side supports gives a null encoder.
  EXPECT_FALSE(factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H265")));
}

// High 4 joins the release's H.264 formats (which stop at Main 3.1), and an
// encoder made for it sends High profile with CABAC; Constrained Baseline
// stays Baseline with CAVLC.
TEST(H264EncoderFactoryTest, OffersHigh4AndEncodesItAsHighWithCabac) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  H264SoftwareEncoderFactory factory(config);
  const std::vector<webrtc::SdpVideoFormat> formats = factory.GetSupportedFormats();
  const std::vector<webrtc::SdpVideoFormat> release = VideoSoftwareEncoderFactory().GetSupportedFormats();
  const webrtc::SdpVideoFormat high4 = MakeH264Format(webrtc::H264Profile::kProfileHigh, webrtc::H264Level::kLevel4, "1");
  // One extra entry, an unchanged prefix and the new format at the back together show that High 4
  // is appended and that the built-in order of preference is kept.
  ASSERT_EQ(formats.size(), release.size() + 1);
  EXPECT_TRUE(std::equal(release.begin(), release.end(), formats.begin()));
  EXPECT_EQ(formats.back(), high4);
  EXPECT_FALSE(high4.IsCodecInList(release));
  // A format to encode with and the two values expected in its parameter sets: profile_idc is 100
  // for High and 66 for Baseline, and cabac is the PPS entropy coding flag.
  struct Case {
    webrtc::SdpVideoFormat format;
    int profile_idc, cabac;
  };
  const Case cases[] = {
      {high4, 100, 1},
      {MakeH264Format(webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1, "1"), 66, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.ToString());
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(c.format);
    ASSERT_NE(dynamic_cast<vela::media::H264EncoderImpl*>(encoder.get()), nullptr);
    webrtc::VideoCodec codec = ThreeLayers();
    ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1,
                                                                          1200)),
              0);
    // Reads the parameter sets out of the encoded bytes, so the test judges the stream itself and
    // not the settings given to the library.
    struct Bitstream : webrtc::EncodedImageCallback {
      Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
        for (const webrtc::H264::NaluIndex& nalu : webrtc::H264::FindNaluIndices(image.data(), image.size())) {
          const uint8_t* payload = image.data() + nalu.payload_start_offset;
          const webrtc::H264::NaluType type = webrtc::H264::ParseNaluType(payload[0]);
          // The payload starts with the one-byte NAL header, so profile_idc is at payload[1]. Four
          // bytes cover the header, profile_idc, the constraint flags and level_idc.
          if (type == webrtc::H264::kSps && nalu.payload_size >= 4) profile_idcs.push_back(payload[1]);
          if (type == webrtc::H264::kPps) {
            auto pps = webrtc::PpsParser::ParsePps(payload + webrtc::H264::kNaluTypeSize,
                                                   nalu.payload_size - webrtc::H264::kNaluTypeSize);
            // An unparsable PPS is recorded as -1, which equals neither expected value and so
            // fails the comparison instead of passing unnoticed.
            cabacs.push_back(pps ? pps->entropy_coding_mode_flag : -1);
          }
        }
        return Result(Result::OK);
      }
      std::vector<int> profile_idcs, cabacs;
    } bitstream;
    encoder->RegisterEncodeCompleteCallback(&bitstream);
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(1280, 720);
    webrtc::I420Buffer::SetBlack(buffer.get());
    const std::vector<webrtc::VideoFrameType> key(3, webrtc::VideoFrameType::kVideoFrameKey);
    ASSERT_EQ(encoder->Encode(webrtc::VideoFrame::Builder()
                                  .set_video_frame_buffer(buffer)
                                  .set_timestamp_rtp(90000)
                                  .set_timestamp_ms(1000)
                                  .build(),
                              &key),
              0);
    // One key frame a layer, each with its parameter sets.
    EXPECT_EQ(bitstream.profile_idcs, std::vector<int>(3, c.profile_idc));
    // Comparing with a vector of three also checks the count: a layer that sent no PPS, or sent
    // two, fails as well as one with the wrong entropy mode.
    EXPECT_EQ(bitstream.cabacs, std::vector<int>(3, c.cabac));
  }
}

// The factory's encode error callback is registered on each encoder it makes.
TEST(H264EncoderFactoryTest, ErrorCallbackReachesEachEncoder) {
  // Notes the codec name from the time report that InitEncode sends at its end, so no frame has to
  // be encoded to see that the callback is registered.
  struct Events : vela::media::EncodeErrorCallback {
    void OnEncodeError(const vela::media::EncoderErrorItem&) override {}
    void OnEncodeTimeCost(const vela::media::EncoderErrorItem& item, int32_t) override { names.push_back(item.codecName); }
    std::vector<std::string> names;
  } events;
  H264SoftwareEncoderFactory factory(std::make_shared<vela::media::MvxConfig>(), &events);
  webrtc::VideoCodec codec = ThreeLayers();
  // Each encoder is destroyed before the next is made, so the second name can only come from a
  // callback registered on the second encoder.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("H264"));
    ASSERT_EQ(encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1,
                                                                          1200)),
              0);
  }
  EXPECT_EQ(events.names, (std::vector<std::string>{"OpenH264", "OpenH264"}));
}

}  // namespace
}  // namespace zuv::base
