/*
 * Checks the factory directly, with no call set up: first the list it offers, then the type a
 * request is given, then the raw-pointer interface. The list is compared through both
 * supported_codecs and GetSupportedFormats, which must agree entry by entry. Requests are judged
 * by the proxy's type number, the engine type that number maps to, and the captured log lines.
 */
#include "sdk/base/encoded_video/encoded_video_encoder_factory.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "sdk/base/encoded_video/customized_video_encoder_proxy.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

TEST(EncodedVideoEncoderFactoryTest, OffersSevenCodecsInOrder) {
  EncodedVideoEncoderFactory factory;
  using Params = std::map<std::string, std::string>;
  const Params h264_common = {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}};
  // Works on a copy of the common parameters, so the four H.264 rows share everything but the
  // profile-level-id.
  auto h264 = [&](const std::string& profile) {
    Params params = h264_common;
    params["profile-level-id"] = profile;
    return params;
  };
  const std::vector<std::pair<std::string, Params>> expected = {
      {"VP8", {}},
      {"VP9", {}},
      {"H265", {{"profile-space", "0"}, {"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "120"}}},
      {"H264", h264("42e01f")},
      {"H264", h264("42001f")},
      {"H264", h264("640c1f")},
      {"H264", h264("64001f")},
  };
  const auto& codecs = factory.supported_codecs();
  // The sizes must match before the loop, which indexes all three lists with the same i.
  ASSERT_EQ(codecs.size(), expected.size());
  const auto formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codecs[i].name, expected[i].first);
    // Both sides are compared as whole maps, so an extra parameter fails the test just as a
    // missing or changed one does.
    EXPECT_EQ(Params(codecs[i].params.begin(), codecs[i].params.end()), expected[i].second);
    // The factory sets no clock rate; the value comes from constructing the codec by name.
    EXPECT_EQ(codecs[i].clockrate, 90000);
    EXPECT_EQ(formats[i].name, expected[i].first);
    EXPECT_EQ(Params(formats[i].parameters.begin(), formats[i].parameters.end()), expected[i].second);
  }
}

TEST(EncodedVideoEncoderFactoryTest, RequestsMapToCodecTypes) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    int32_t type;
    webrtc::VideoCodecType engine;
  };
  // The accepted rows show what matching ignores: the case of the name, the packetization mode (0
  // is requested, 1 is listed) and all H.265 parameters. In the refused rows, AV1 fails by name,
  // and VP9 and H264 fail by profile.
  const std::vector<Case> cases = {
      {"h264", {{"profile-level-id", "42e01f"}}, kCodecH264, webrtc::kVideoCodecH264},
      {"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "0"}}, kCodecH264, webrtc::kVideoCodecH264},
      {"H264", {{"profile-level-id", "640c1f"}}, kCodecH264, webrtc::kVideoCodecH264},
      {"vp9", {}, kCodecVp9, webrtc::kVideoCodecVP9},
      {"VP8", {}, kCodecVp8, webrtc::kVideoCodecVP8},
      {"H265", {{"profile-id", "2"}, {"level-id", "93"}}, kCodecH265, webrtc::kVideoCodecH265},
      {"h265", {}, kCodecH265, webrtc::kVideoCodecH265},
      // Not offered: still a proxy, with the unknown-codec line.
      {"AV1", {}, 0, webrtc::kVideoCodecGeneric},
      {"VP9", {{"profile-id", "2"}}, 0, webrtc::kVideoCodecGeneric},
      {"H264", {{"profile-level-id", "4d001f"}}, 0, webrtc::kVideoCodecGeneric},
  };
  EncodedVideoEncoderFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::SdpVideoFormat format(c.name, {c.params.begin(), c.params.end()});
    // Made anew for each case, ahead of the request, so that the log checks below concern this
    // request's lines.
    LogCapture log;
    std::unique_ptr<webrtc::VideoEncoder> encoder = factory.CreateVideoEncoder(format);
    auto* proxy = dynamic_cast<CustomizedVideoEncoderProxy*>(encoder.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->codec_type(), c.type);
    EXPECT_EQ(ToEngineCodecType(proxy->codec_type()), c.engine);
    // The line carries the name as it was requested, "h264" for the first row, not the list's
    // spelling.
    EXPECT_TRUE(log.Contains("codec_type: " + c.name));
    // Works in both directions: the warning must appear for type 0 and must be absent for every
    // other type.
    EXPECT_EQ(log.Contains("unknow codec: "), c.type == 0);
  }
}

TEST(EncodedVideoEncoderFactoryTest, OlderInterface) {
  EncodedVideoEncoderFactory factory;
  cricket::VideoCodec codec("H264");
  codec.SetParam("profile-level-id", "42e01f");
  // A cricket codec argument selects the overload that returns a raw pointer, so the test owns the
  // proxy until DestroyVideoEncoder below.
  webrtc::VideoEncoder* encoder = factory.CreateVideoEncoder(codec);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(static_cast<CustomizedVideoEncoderProxy*>(encoder)->codec_type(), kCodecH264);
  EXPECT_FALSE(factory.EncoderTypeHasInternalSource(webrtc::kVideoCodecH264));
  factory.DestroyVideoEncoder(encoder);  // LeakSanitizer checks the delete
  factory.DestroyVideoEncoder(nullptr);
}

}  // namespace
}  // namespace zuv::base
