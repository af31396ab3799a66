#include "sdk/base/codecs/decoder_factory/customized_video_decoder_factory.h"

#include <gtest/gtest.h>

#include "api/video/encoded_image.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/decoder_factory/video_software_decoder_factory.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"

namespace zuv::base {
namespace {

// An application decoder whose answers the test sets; clones share the log.
class ScriptedDecoder : public ExternalVideoDecoder {
 public:
  struct Log {
    std::vector<int32_t> inits;
    std::vector<EncodedVideoFrame> frames;
    std::vector<std::vector<uint8_t>> bytes;
    int clones = 0;
    int releases = 0;
    int destroyed = 0;
    bool init_answer = true;
    bool decode_answer = true;
    bool release_answer = true;
  };
  explicit ScriptedDecoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~ScriptedDecoder() override { ++log_->destroyed; }
  bool Init(int32_t codec_type) override {
    log_->inits.push_back(codec_type);
    return log_->init_answer;
  }
  bool Release() override {
    ++log_->releases;
    return log_->release_answer;
  }
  bool DecodeFrame(std::unique_ptr<EncodedVideoFrame> frame) override {
    log_->bytes.emplace_back(frame->data, frame->data + frame->length);
    log_->frames.push_back(*frame);
    return log_->decode_answer;
  }
  std::unique_ptr<ExternalVideoDecoder> Clone() override {
    ++log_->clones;
    return std::make_unique<ScriptedDecoder>(log_);
  }

 private:
  std::shared_ptr<Log> log_;
};

struct NoCallback : webrtc::DecodedImageCallback {
  int32_t Decoded(webrtc::VideoFrame&) override { return ++calls, 0; }
  int calls = 0;
};

webrtc::VideoDecoder::Settings SettingsOf(webrtc::VideoCodecType type) {
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(type);
  return settings;
}

webrtc::EncodedImage Image(const std::vector<uint8_t>& bytes, uint32_t rtp, bool key) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  image.SetTimestamp(rtp);
  image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  return image;
}

class CustomizedDecoderTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedDecoder::Log> log_ = std::make_shared<ScriptedDecoder::Log>();
  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  CustomizedVideoDecoderFactory factory_{std::make_unique<ScriptedDecoder>(log_), config_};
};

TEST_F(CustomizedDecoderTest, FactoryOffersH264ThenVp8AndEachProxyHasItsOwnClone) {
  auto formats = factory_.GetSupportedFormats();
  auto h264 = SupportedH264Formats(config_);
  ASSERT_EQ(formats.size(), h264.size() + 1);
  EXPECT_TRUE(std::equal(h264.begin(), h264.end(), formats.begin()));
  EXPECT_EQ(formats.back().name, "VP8");
  for (const auto& f : formats) EXPECT_NE(f.name, "VP9");

  EXPECT_FALSE(factory_.CreateVideoDecoder(webrtc::SdpVideoFormat("VP9")));
  EXPECT_FALSE(factory_.CreateVideoDecoder(webrtc::SdpVideoFormat("AV1")));
  EXPECT_FALSE(factory_.CreateVideoDecoder(webrtc::SdpVideoFormat("H265")));
  EXPECT_FALSE(factory_.CreateByType(2));
  EXPECT_EQ(log_->clones, 0);
  auto a = factory_.CreateVideoDecoder(webrtc::SdpVideoFormat("h264"));
  auto b = factory_.CreateVideoDecoder(webrtc::SdpVideoFormat("Vp8"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(log_->clones, 2);
  EXPECT_EQ(static_cast<CustomizedVideoDecoderProxy*>(a.get())->codec_type(), 3);
  EXPECT_EQ(static_cast<CustomizedVideoDecoderProxy*>(b.get())->codec_type(), 1);
  EXPECT_STREQ(a->ImplementationName(), "customized");
  EXPECT_EQ(a->GetDecoderInfo().implementation_name, "customized");
  a.reset();
  b.reset();
  EXPECT_EQ(log_->destroyed, 2);  // each proxy deletes its clone
}

TEST_F(CustomizedDecoderTest, ConfigureChecksTheTypeAndInitialisesTheApplicationDecoder) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  auto h264 = factory_.CreateByType(3);
  auto vp8 = factory_.CreateByType(1);
  EXPECT_FALSE(h264->Configure(SettingsOf(webrtc::kVideoCodecVP8)));
  EXPECT_TRUE(log.Contains("Unsupported codec type 1 for 3"));
  EXPECT_TRUE(log_->inits.empty());
  EXPECT_TRUE(h264->Configure(SettingsOf(webrtc::kVideoCodecH264)));
  EXPECT_TRUE(vp8->Configure(SettingsOf(webrtc::kVideoCodecVP8)));
  EXPECT_EQ(log_->inits, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(h264->settings().codec_type(), webrtc::kVideoCodecH264);
  log_->init_answer = false;
  EXPECT_FALSE(h264->Configure(SettingsOf(webrtc::kVideoCodecH264)));
  // Release maps the application's answer.
  EXPECT_EQ(h264->Release(), 0);
  log_->release_answer = false;
  EXPECT_EQ(h264->Release(), -1);
}

TEST_F(CustomizedDecoderTest, DecodeHandsTheFrameOver) {
  auto proxy = factory_.CreateByType(3);
  ASSERT_TRUE(proxy->Configure(SettingsOf(webrtc::kVideoCodecH264)));
  const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 1, 2, 3};
  EXPECT_EQ(proxy->Decode(Image(bytes, 90000, true), false, 0), -7);  // no callback yet
  NoCallback callback;
  ASSERT_EQ(proxy->RegisterDecodeCompleteCallback(&callback), 0);
  EXPECT_EQ(proxy->Decode(webrtc::EncodedImage(), false, 0), -4);
  EXPECT_EQ(proxy->Decode(Image({}, 1, false), false, 0), -4);
  EXPECT_TRUE(log_->frames.empty());

  EXPECT_EQ(proxy->Decode(Image(bytes, 90000, true), false, 0), 0);
  EXPECT_EQ(proxy->Decode(Image(bytes, 93000, false), true, 5), 0);
  log_->decode_answer = false;
  EXPECT_EQ(proxy->Decode(Image(bytes, 96000, false), false, 0), -1);
  ASSERT_EQ(log_->frames.size(), 3u);
  EXPECT_TRUE(log_->frames[0].key_frame);
  EXPECT_EQ(log_->frames[0].rtp_timestamp, 90000u);
  EXPECT_EQ(log_->frames[0].length, 8);
  EXPECT_EQ(log_->bytes[0], bytes);
  EXPECT_FALSE(log_->frames[1].key_frame);
  EXPECT_EQ(log_->frames[1].rtp_timestamp, 93000u);
  EXPECT_EQ(callback.calls, 0);  // nothing comes back into the engine
}

TEST(CustomizedDecoderProxyTest, WithoutApplicationDecoder) {
  CustomizedVideoDecoderFactory factory(nullptr, nullptr);
  auto proxy = factory.CreateByType(1);
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->Configure(SettingsOf(webrtc::kVideoCodecVP8)));
  NoCallback callback;
  proxy->RegisterDecodeCompleteCallback(&callback);
  EXPECT_EQ(proxy->Decode(Image({1, 2}, 1, true), false, 0), 0);
  EXPECT_EQ(proxy->Release(), 0);
}

TEST(VideoSoftwareDecoderFactoryTest, InternalDecodersLogged) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  VideoSoftwareDecoderFactory factory;
  const auto formats = factory.GetSupportedFormats();
  EXPECT_TRUE(webrtc::SdpVideoFormat("VP8").IsCodecInList(formats));
  EXPECT_TRUE(factory.CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")));
  EXPECT_TRUE(log.Contains("VideoSoftwareDecoderFactory::CreateVideoDecoder"));
}

}  // namespace
}  // namespace zuv::base
