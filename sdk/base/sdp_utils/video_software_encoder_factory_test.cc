#include "sdk/base/sdp_utils/video_software_encoder_factory.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/video_codecs/video_codec.h"
#include "media/engine/internal_encoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {
namespace {

bool HasCodec(const std::vector<webrtc::SdpVideoFormat>& formats, const std::string& name) {
  return std::any_of(formats.begin(), formats.end(), [&](const auto& f) { return f.name == name; });
}

TEST(VideoSoftwareEncoderFactoryTest, OffersExactlyTheBuiltInSoftwareCodecs) {
  VideoSoftwareEncoderFactory factory;
  const std::vector<webrtc::SdpVideoFormat> formats = factory.GetSupportedFormats(nullptr);
  EXPECT_EQ(formats, webrtc::InternalEncoderFactory().GetSupportedFormats());
  EXPECT_TRUE(HasCodec(formats, "VP8"));
  EXPECT_TRUE(HasCodec(formats, "VP9"));
  EXPECT_TRUE(HasCodec(formats, "H264"));
  EXPECT_EQ(static_cast<webrtc::VideoEncoderFactory&>(factory).GetSupportedFormats(), formats);
}

TEST(VideoSoftwareEncoderFactoryTest, CreatesWorkingEncodersForSupportedFormatsOnly) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  VideoSoftwareEncoderFactory factory;
  for (const webrtc::SdpVideoFormat& format : factory.GetSupportedFormats(nullptr)) {
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(format, nullptr);
    ASSERT_TRUE(encoder) << format.ToString();
    EXPECT_FALSE(encoder->GetEncoderInfo().is_hardware_accelerated) << format.ToString();
  }
  EXPECT_TRUE(sink.Contains("VideoSoftwareEncoderFactory::CreateVideoEncoder"));

  // A VP8 encoder takes a configuration.
  std::unique_ptr<webrtc::VideoEncoder> vp8 = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8"));
  ASSERT_TRUE(vp8);
  webrtc::VideoCodec settings;
  settings.codecType = webrtc::kVideoCodecVP8;
  settings.width = 320;
  settings.height = 180;
  settings.maxFramerate = 30;
  settings.startBitrate = 300;
  settings.maxBitrate = 600;
  settings.minBitrate = 30;
  settings.numberOfSimulcastStreams = 1;
  settings.simulcastStream[0] = {320, 180, 30, 1, 600, 300, 30, 30, true};
  *settings.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
  webrtc::VideoEncoder::Capabilities capabilities(false);
  webrtc::VideoEncoder::Settings encoder_settings(capabilities, 1, 1200);
  EXPECT_EQ(vp8->InitEncode(&settings, encoder_settings), WEBRTC_VIDEO_CODEC_OK);
  vp8->Release();

  for (const char* name : {"FOO", "H265", "AV2"}) {
    EXPECT_FALSE(factory.CreateVideoEncoder(webrtc::SdpVideoFormat(name), nullptr)) << name;
  }
}

TEST(VideoSoftwareEncoderFactoryTest, QueriesReportSoftware) {
  VideoSoftwareEncoderFactory factory;
  const VideoSoftwareEncoderFactory::CodecInfo info =
      factory.QueryVideoEncoder(webrtc::SdpVideoFormat("VP8"), nullptr);
  EXPECT_FALSE(info.is_hardware_accelerated);
  EXPECT_FALSE(info.has_internal_source);
  EXPECT_TRUE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("VP8"), absl::nullopt).is_supported);
  EXPECT_FALSE(factory.QueryCodecSupport(webrtc::SdpVideoFormat("FOO"), absl::nullopt).is_supported);
}

}  // namespace
}  // namespace zuv::base
