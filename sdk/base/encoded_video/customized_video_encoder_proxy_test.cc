/*
 * Drives the proxy with a scripted application encoder and a callback that records what is
 * delivered. The ProxyTest fixture wires the two to an H.264 proxy, and each test swaps the
 * encoder's answer or the callback's result to steer Encode into one outcome. Refusals are judged
 * by return code, captured log lines and the absence of images. The last tests leave the fixture
 * aside: they check the codec type mapping, the fixed answers, and the conversion of rates in the
 * base class through a recording subclass.
 */
#include "sdk/base/encoded_video/customized_video_encoder_proxy.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

// Begins with a four-byte start code and holds two three-byte ones further on, so it passes the
// proxy's check of the first bytes.
const std::vector<uint8_t> kAccessUnit = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};

// The application's encoder, scripted per call.
class ScriptedEncoder : public ExternalVideoEncoder {
 public:
  // Tests replace this function to script an outcome; the default succeeds and reports a key
  // frame.
  std::function<bool(std::vector<uint8_t>&, webrtc::VideoFrameType*)> answer = [](std::vector<uint8_t>& out,
                                                                                   webrtc::VideoFrameType* type) {
    out = kAccessUnit;
    *type = webrtc::VideoFrameType::kVideoFrameKey;
    return true;
  };
  std::vector<bool> key_requests;

  bool EncodeOneFrame(std::vector<uint8_t>& output,
                      bool key_frame,
                      webrtc::CodecSpecificInfo* info,
                      FragmentationHeader* fragmentation,
                      webrtc::VideoFrameType* frame_type) override {
    key_requests.push_back(key_frame);
    // Checked on every call: the proxy must hand over an empty output and a type preset to delta.
    // Anything left over from an earlier frame would fail here.
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(*frame_type, webrtc::VideoFrameType::kVideoFrameDelta);
    return answer(output, frame_type);
  }
};

class RecordingCallback : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // Copying an EncodedImage shares its reference-counted buffer, so the bytes can still be
    // compared after Encode has returned.
    images.push_back(image);
    // A missing info is recorded as a default one, which keeps infos and images at matching
    // indexes.
    infos.push_back(info ? *info : webrtc::CodecSpecificInfo());
    // The image is recorded before the error is returned, so a failing callback still shows what
    // it was given.
    return Result(error);
  }
  Result::Error error = Result::OK;
  std::vector<webrtc::EncodedImage> images;
  std::vector<webrtc::CodecSpecificInfo> infos;
};

// A native buffer that is not ours.
class ForeignNativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  // Claims to be native just as the proxy's own buffers do, so the type alone cannot be what tells
  // them apart.
  Type type() const override { return Type::kNative; }
  int width() const override { return 320; }
  int height() const override { return 240; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

// The RTP timestamp and the millisecond time have different values, so a test can tell if the
// proxy mixes them up.
webrtc::VideoFrame FrameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_rtp(90000)
      .set_timestamp_ms(1234)
      .build();
}

// A null encoder is allowed and yields a valid frame whose handle has nothing to run.
webrtc::VideoFrame EncodedFrame(std::shared_ptr<ExternalVideoEncoder> encoder, int width = 640, int height = 480) {
  EncoderFrameHandle handle;
  handle.encoder = std::move(encoder);
  handle.width = width;
  handle.height = height;
  handle.fps = 30;
  handle.bitrate_kbps = 800;
  return FrameOf(EncodedFrameBuffer::Create(std::move(handle)));
}

class ProxyTest : public ::testing::Test {
 protected:
  // The fatal assertion matters: if registration fails in SetUp, the test body does not run.
  void SetUp() override { ASSERT_EQ(proxy_.RegisterEncodeCompleteCallback(&callback_), WEBRTC_VIDEO_CODEC_OK); }

  std::shared_ptr<ScriptedEncoder> encoder_ = std::make_shared<ScriptedEncoder>();
  CustomizedVideoEncoderProxy proxy_{kCodecH264};
  // Declared after proxy_, so it is destroyed first. That works because the proxy's destructor
  // does not call the callback.
  RecordingCallback callback_;
};

TEST_F(ProxyTest, DeliversTheApplicationsBytesAsAnEncodedImage) {
  const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  ASSERT_EQ(proxy_.Encode(EncodedFrame(encoder_), &key), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(callback_.images.size(), 1u);
  const webrtc::EncodedImage& image = callback_.images[0];
  // Compares the whole content, so added, lost or changed bytes would all show.
  EXPECT_EQ(std::vector<uint8_t>(image.data(), image.data() + image.size()), kAccessUnit);
  EXPECT_EQ(image._encodedWidth, 640u);
  EXPECT_EQ(image._encodedHeight, 480u);
  EXPECT_EQ(image.Timestamp(), 90000u);
  EXPECT_EQ(image.capture_time_ms_, 1234);
  EXPECT_EQ(image._frameType, webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(callback_.infos[0].codecType, webrtc::kVideoCodecH264);
  EXPECT_EQ(callback_.infos[0].codecSpecific.H264.packetization_mode, webrtc::H264PacketizationMode::NonInterleaved);
  // Equality of shared pointers compares addresses: it must be this very encoder.
  EXPECT_EQ(proxy_.current_encoder(), encoder_);
}

TEST_F(ProxyTest, KeyFrameRequestsReachTheApplicationEncoder) {
  // The key entry comes second on purpose; a proxy that looked only at the first entry would miss
  // it.
  const std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameDelta,
                                                   webrtc::VideoFrameType::kVideoFrameKey};
  const std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
  ASSERT_EQ(proxy_.Encode(EncodedFrame(encoder_), &key), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(proxy_.Encode(EncodedFrame(encoder_), &delta), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(proxy_.Encode(EncodedFrame(encoder_), nullptr), WEBRTC_VIDEO_CODEC_OK);
  // The third value comes from the null list, which counts as no request.
  EXPECT_EQ(encoder_->key_requests, (std::vector<bool>{true, false, false}));
}

TEST_F(ProxyTest, EmptyOutputSucceedsWithoutDelivery) {
  // Returns true but leaves the output untouched, which is how an encoder says it has nothing for
  // this frame.
  encoder_->answer = [](std::vector<uint8_t>&, webrtc::VideoFrameType*) { return true; };
  EXPECT_EQ(proxy_.Encode(EncodedFrame(encoder_), nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(callback_.images.empty());
}

// Every refusal: -1, one error line, nothing delivered; the next good frame
// is handled afresh.
TEST_F(ProxyTest, BadInputIsRefusedWithOneLine) {
  // The frame is a function, so it is built when its case runs; answer scripts the encoder, and
  // line is a part of the expected error text.
  struct Case {
    std::string name;
    std::function<webrtc::VideoFrame()> frame;
    std::function<bool(std::vector<uint8_t>&, webrtc::VideoFrameType*)> answer;
    std::string line;
  };
  auto good = [this] { return EncodedFrame(encoder_); };
  // Leaves the frame type alone, so the image goes out with the preset delta type.
  auto ok = [](std::vector<uint8_t>& out, webrtc::VideoFrameType*) {
    out = kAccessUnit;
    return true;
  };
  const std::vector<Case> cases = {
      {"I420 buffer", [] { return FrameOf(webrtc::I420Buffer::Create(16, 16)); }, ok,
       "Invalid native handle passed."},
      {"untagged native buffer", [] { return FrameOf(rtc::make_ref_counted<ForeignNativeBuffer>()); }, ok,
       "Invalid native handle passed."},
      {"handle without encoder", [] { return EncodedFrame(nullptr); }, ok, "Invalid native handle passed."},
      {"encoder fails", good, [](std::vector<uint8_t>&, webrtc::VideoFrameType*) { return false; },
       "External encoder failed to encode a frame."},
      {"no start code", good,
       [](std::vector<uint8_t>& out, webrtc::VideoFrameType*) {
         // Long enough to hold a start code but without one, so the content is what gets refused.
         out = {0x65, 0x88, 0x84, 0x00};
         return true;
       },
       "does not begin with an Annex-B start code"},
      {"start code cut short", good,
       [](std::vector<uint8_t>& out, webrtc::VideoFrameType*) {
         // Two zeros are a start code's first bytes and nothing more, so this also checks that the
         // comparison respects the length.
         out = {0, 0};
         return true;
       },
       "does not begin with an Annex-B start code"},
      {"above 16 MiB", good,
       [](std::vector<uint8_t>& out, webrtc::VideoFrameType*) {
         // One byte over the limit. Setting the fourth byte to 1 makes a correct start code,
         // leaving the size as the only reason to refuse.
         out.assign(kMaxEncodedFrameBytes + 1, 0);
         out[3] = 1;
         return true;
       },
       "exceeds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoder_->answer = c.answer;
    // Drops the image of the previous case's good frame, so the counts below belong to this case
    // alone.
    callback_.images.clear();
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(proxy_.Encode(c.frame(), nullptr), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(callback_.images.empty());
    // Read before the good frame is encoded, so the single line comes from the refusal.
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains(c.line)) << (log.Lines().empty() ? "" : log.Lines()[0]);
    // A good frame follows each refusal on the same proxy, to show that a failure leaves nothing
    // behind that blocks the next frame.
    encoder_->answer = ok;
    EXPECT_EQ(proxy_.Encode(good(), nullptr), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(callback_.images.size(), 1u);
  }
}

TEST_F(ProxyTest, ExactlySixteenMebibytesPass) {
  encoder_->answer = [](std::vector<uint8_t>& out, webrtc::VideoFrameType*) {
    // The limit itself is allowed because the proxy compares with greater-than; together with the
    // case one byte above, this pins the boundary.
    out.assign(kMaxEncodedFrameBytes, 0);
    out[3] = 1;
    return true;
  };
  EXPECT_EQ(proxy_.Encode(EncodedFrame(encoder_), nullptr), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(callback_.images.size(), 1u);
  EXPECT_EQ(callback_.images[0].size(), kMaxEncodedFrameBytes);
}

TEST_F(ProxyTest, CallbackFailureAndMissingCallbackGiveMinusOne) {
  callback_.error = webrtc::EncodedImageCallback::Result::ERROR_SEND_FAILED;
  {
    LogCapture log(rtc::LS_ERROR);
    EXPECT_EQ(proxy_.Encode(EncodedFrame(encoder_), nullptr), WEBRTC_VIDEO_CODEC_ERROR);
    // The proxy logs the error as its number, and ERROR_SEND_FAILED is 1.
    EXPECT_TRUE(log.Contains("Deliver encoded frame callback failed: 1"));
  }
  EXPECT_EQ(proxy_.Release(), WEBRTC_VIDEO_CODEC_OK);
  // A second Release finds the callback already null and still succeeds.
  EXPECT_EQ(proxy_.Release(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(proxy_.callback(), nullptr);
  // The encoder answers normally here; the frame is refused only because no callback is left to
  // take the image.
  EXPECT_EQ(proxy_.Encode(EncodedFrame(encoder_), nullptr), WEBRTC_VIDEO_CODEC_ERROR);
}

// A frame in flight keeps the application encoder alive after the
// application let go of it.
TEST_F(ProxyTest, FrameKeepsItsEncoderAlive) {
  std::weak_ptr<ScriptedEncoder> watch = encoder_;
  webrtc::VideoFrame frame = EncodedFrame(encoder_);
  // From here on the handle inside the frame holds the only reference, since the proxy has not yet
  // seen this frame.
  encoder_.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(proxy_.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(callback_.images.size(), 1u);
}

TEST(ProxyCodecTypeTest, PacketizerTypeFollowsTheProxysCodecType) {
  struct Case {
    int32_t codec;
    webrtc::VideoCodecType engine;
  };
  // Number 0 maps to the generic type. It and VP8 are outside the start code check, and the
  // scripted bytes would pass that check anyway.
  for (const Case& c : std::vector<Case>{{kCodecH264, webrtc::kVideoCodecH264},
                                         {kCodecH265, webrtc::kVideoCodecH265},
                                         {kCodecVp8, webrtc::kVideoCodecVP8},
                                         {0, webrtc::kVideoCodecGeneric}}) {
    SCOPED_TRACE(c.codec);
    CustomizedVideoEncoderProxy proxy(c.codec);
    RecordingCallback callback;
    // Each case has its own proxy, because the codec type is fixed at construction, and so each
    // needs its own registration.
    proxy.RegisterEncodeCompleteCallback(&callback);
    auto encoder = std::make_shared<ScriptedEncoder>();
    ASSERT_EQ(proxy.Encode(EncodedFrame(encoder), nullptr), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(callback.infos.size(), 1u);
    EXPECT_EQ(callback.infos[0].codecType, c.engine);
  }
}

// The operations that never depend on the application's encoder.
TEST(ProxyOperationsTest, FixedAnswers) {
  CustomizedVideoEncoderProxy proxy(kCodecH264);
  EXPECT_EQ(proxy.Release(), 0);
  EXPECT_EQ(proxy.SetChannelParameters(10, 200), 0);
  EXPECT_EQ(proxy.SetRates(999u, 30u), 0);
  webrtc::VideoBitrateAllocation allocation;
  // 999 bit/s comes to 0 kbit/s after truncation, and the call must still return 0.
  allocation.SetBitrate(0, 0, 999);
  EXPECT_EQ(proxy.SetRateAllocation(allocation, 30), 0);
  EXPECT_TRUE(proxy.SupportsNativeHandle());
  EXPECT_TRUE(proxy.BypassFrameDrop());
  EXPECT_STREQ(proxy.ImplementationName(), "unknown");
  EXPECT_EQ(proxy.SetAdaptedFramerateRatio(0.5f), -1);
  EXPECT_EQ(proxy.UpdateSimulcastConfig(2), -1);
  EXPECT_EQ(proxy.TurnOffLayers(1), -1);
  EXPECT_EQ(proxy.TurnOnLayers(1), -1);
  const webrtc::VideoEncoder::EncoderInfo info = proxy.GetEncoderInfo();
  EXPECT_TRUE(info.supports_native_handle);
  EXPECT_TRUE(info.has_trusted_rate_controller);
  // Missing thresholds are how ScalingSettings expresses that quality scaling is off.
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value());
  EXPECT_EQ(info.implementation_name, "unknown");
}

// The default rate allocation reaches the kbit/s update truncated.
TEST(ProxyOperationsTest, RateAllocationReachesRateUpdateInKbps) {
  class Recorder : public ExtendedVideoEncoder {
   public:
    // Declaring this overload hides the inherited SetRates that takes RateControlParameters, so
    // that one cannot be called directly on encoder.
    int32_t SetRates(uint32_t kbps, uint32_t fps) override {
      seen.emplace_back(kbps, fps);
      return 0;
    }
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
    int32_t Release() override { return 0; }
    int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override { return 0; }
    std::vector<std::pair<uint32_t, uint32_t>> seen;
  } encoder;
  // Integer division by 1000 gives 0, 1 and 2500: 999 falls below one kbit/s, and the last 999
  // bits of 2500999 are dropped.
  for (uint32_t bps : {999u, 1000u, 2500999u}) {
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, bps);
    EXPECT_EQ(encoder.SetRateAllocation(allocation, 24), 0);
  }
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 300000);
  // Calling through the engine's interface reaches the hidden overload. It turns 300000 bit/s at
  // 29.6 fps into the pair (300, 30).
  static_cast<webrtc::VideoEncoder&>(encoder).SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 29.6));
  EXPECT_EQ(encoder.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 24}, {1, 24}, {2500, 24}, {300, 30}}));
  // Without overrides the base answers no to both queries, unlike the proxy.
  EXPECT_FALSE(encoder.GetEncoderInfo().supports_native_handle);
  EXPECT_FALSE(encoder.GetEncoderInfo().has_trusted_rate_controller);
}

}  // namespace
}  // namespace zuv::base
