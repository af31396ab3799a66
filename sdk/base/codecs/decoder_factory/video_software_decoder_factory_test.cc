// The software decoder factory inside the chain the engine builds around
// it (the received-video statistics over the watchdog's decorator): the
// H.264 decoder it makes follows the configuration, and that decoder's own
// init report reaches "video_recv_stream".
#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/rtp_packet_infos.h"
#include "api/video/encoded_image.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_video_decoder_factory.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "media_engine/video_coding/av_video_decoder.h"
#include "media/engine/internal_decoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/block_check/block_checked_codecs.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"
#include "testing/codecs/av_encoder.h"

namespace zuv::base {
namespace video_software_decoder_factory_test {

constexpr uint32_t kSsrc = 4242;

class Sink : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    width = frame.width();
    ++frames;
    return 0;
  }
  int frames = 0;
  int width = 0;
};

TEST(VideoSoftwareDecoderFactoryTest, TheChosenH264DecodersOwnInitReportReachesTheReceiveStatistics) {
  vela::testing::AvEncoder encoder("libx264", 320, 180);
  ASSERT_TRUE(encoder.ok());
  auto key = encoder.Encode();
  ASSERT_TRUE(key && key->key);
  struct Case {
    const char* json;
    const char* implementation;
  };
  for (const Case& c : {Case{"{}", "FFmpeg"}, Case{R"({"sdkConfig":{"videoPipelineOptimizeV3":false}})", "OpenH264"}}) {
    SCOPED_TRACE(c.json);
    std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
    config->UpdateConfig(c.json);
    vela::media::WebrtcStatistics registry;
    vela::media::VideoRecvStatsRouter router;
    vela::media::VideoReceiverSources sources(&registry, &router);
    sources.Ensure(kSsrc);
    vela::media::StatsVideoDecoderFactory factory(
        vela::media::WithBlockCheck(std::make_unique<VideoSoftwareDecoderFactory>(config), config), &router);
    std::unique_ptr<webrtc::VideoDecoder> decoder = factory.CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
    ASSERT_TRUE(decoder);
    EXPECT_STREQ(decoder->ImplementationName(), c.implementation);
    Sink sink;
    decoder->RegisterDecodeCompleteCallback(&sink);

    vela::base::CapturingLogSink log;
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    settings.set_max_render_resolution({320, 180});
    ASSERT_TRUE(decoder->Configure(settings));
    // The stream's SSRC comes with its first frame; the init report waits
    // for it.
    webrtc::EncodedImage image = vela::testing::EncodedImageOf(key->data, true, 320, 180, 9000);
    webrtc::RtpPacketInfo info;
    info.set_ssrc(kSsrc);
    image.SetPacketInfos(webrtc::RtpPacketInfos({info}));
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(sink.frames, 1);
    EXPECT_EQ(sink.width, 320);
    // The wrapper's own init item (no profiles) and the decoder's.
    const std::string own = std::string("VideoRecvStreamStatsSource::OnDecodeTimeCost, DecoderErrorItem {method:init, "
                                        "hw:0, code:0, codec:3, codecName:") +
                            c.implementation + ", resolution:320x180, profiles:unknown}";
    EXPECT_EQ(log.LinesContaining(own).size(), 1u) << own;
  }
}

// H.265 and AV1 come with libavcodec's decoders: offered in the formats the
// encoded-frame path sends (H.265's profile, tier and level; AV1 profile 0),
// made as our decoders of them, and told at construction.
TEST(VideoSoftwareDecoderFactoryTest, OffersAndMakesH265AndAv1WithLibavcodecsDecoders) {
  vela::base::CapturingLogSink log;
  std::unique_ptr<VideoSoftwareDecoderFactory> factory;
  {
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    factory = std::make_unique<VideoSoftwareDecoderFactory>(vela::media::CreateNewMvxConfig());
  }
  ASSERT_TRUE(vela::media::HevcDecoder::IsSupported());
  ASSERT_TRUE(vela::media::Av1Decoder::IsSupported());
  EXPECT_TRUE(log.Contains("VideoSoftwareDecoderFactory, H.265 (libavcodec hevc): on, AV1 (libavcodec libdav1d): on"));
  struct Case {
    webrtc::SdpVideoFormat format;
    const char* implementation;
  };
  const Case cases[] = {
      {webrtc::SdpVideoFormat(cricket::kH265CodecName, {{cricket::kH265FmtpProfileSpace, "0"},
                                                        {cricket::kH265FmtpProfileId, "1"},
                                                        {cricket::kH265FmtpTierFlag, "0"},
                                                        {cricket::kH265FmtpLevelId, "120"}}),
       "HevcDecoder"},
      {webrtc::SdpVideoFormat(cricket::kAv1CodecName, {{"profile", "0"}}), "Av1Decoder"},
  };
  const std::vector<webrtc::SdpVideoFormat> formats = factory->GetSupportedFormats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.ToString());
    EXPECT_EQ(std::count(formats.begin(), formats.end(), c.format), 1);
    std::unique_ptr<webrtc::VideoDecoder> decoder = factory->CreateVideoDecoder(c.format);
    ASSERT_TRUE(decoder);
    EXPECT_STREQ(decoder->ImplementationName(), c.implementation);
  }
  // The internal factory's formats are all still there, first; High 4, which
  // our encoder sends, follows them, decoded as every H.264 is.
  const std::vector<webrtc::SdpVideoFormat> internal = webrtc::InternalDecoderFactory().GetSupportedFormats();
  ASSERT_EQ(formats.size(), internal.size() + 3);
  EXPECT_TRUE(std::equal(internal.begin(), internal.end(), formats.begin()));
  const webrtc::SdpVideoFormat high4 =
      MakeH264Format(webrtc::H264Profile::kProfileHigh, webrtc::H264Level::kLevel4, "1");
  EXPECT_EQ(formats[internal.size()], high4);
  std::unique_ptr<webrtc::VideoDecoder> high = factory->CreateVideoDecoder(high4);
  ASSERT_TRUE(high);
  EXPECT_STREQ(high->ImplementationName(), "FFmpeg");
}

}  // namespace video_software_decoder_factory_test
}  // namespace zuv::base
