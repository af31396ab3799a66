/*
 * Builds a codec list once in the constructor and answers each request from it: the reported
 * formats are copies of the list's names and parameters, in list order, and a request for an
 * encoder is compared with the same entries. The comparison decides the type number the proxy
 * gets, not whether a proxy is made. The SdpVideoFormat overload repackages its argument as a
 * cricket codec and goes through the overload that returns a raw pointer, so both interfaces
 * choose the type the same way.
 */
#include "sdk/base/encoded_video/encoded_video_encoder_factory.h"

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "api/video_codecs/av1_profile.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/vp9_profile.h"
#include "media/base/media_constants.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "sdk/base/encoded_video/customized_video_encoder_proxy.h"

namespace zuv::base {

namespace {

// The level is fixed at 3.1, so entries differ in profile alone. Constrained Baseline, for
// example, becomes "42e01f", whose last byte 0x1f is 31, ten times the level.
cricket::VideoCodec H264Codec(webrtc::H264Profile profile) {
  cricket::VideoCodec codec(cricket::kH264CodecName);
  const absl::optional<std::string> profile_level_id =
      webrtc::H264ProfileLevelIdToString(webrtc::H264ProfileLevelId(profile, webrtc::H264Level::kLevel3_1));
  codec.SetParam(cricket::kH264FmtpProfileLevelId, profile_level_id.value_or(""));
  codec.SetParam(cricket::kH264FmtpLevelAsymmetryAllowed, "1");
  codec.SetParam(cricket::kH264FmtpPacketizationMode, "1");
  return codec;
}

// The media library's same-codec rule without the packetization mode: names
// equal ignoring case; H.264 by profile, VP9 and AV1 by their profile
// parameters, every other codec by name alone.
bool SameCodec(const cricket::VideoCodec& a, const cricket::VideoCodec& b) {
  if (!absl::EqualsIgnoreCase(a.name, b.name)) return false;
  // The level plays no part here: "42e01f" and "42e028" are the same codec, while "4d001f" (Main)
  // equals none of the four H.264 entries.
  if (absl::EqualsIgnoreCase(a.name, cricket::kH264CodecName)) return webrtc::H264IsSameProfile(a.params, b.params);
  // A missing profile-id counts as profile 0, so a bare "vp9" matches the list's bare entry and
  // profile-id 2 does not.
  if (absl::EqualsIgnoreCase(a.name, cricket::kVp9CodecName)) return webrtc::VP9IsSameProfile(a.params, b.params);
  if (absl::EqualsIgnoreCase(a.name, cricket::kAv1CodecName)) return webrtc::AV1IsSameProfile(a.params, b.params);
  return true;
}

}  // namespace

EncodedVideoEncoderFactory::EncodedVideoEncoderFactory() {
  codecs_.emplace_back(cricket::kVp8CodecName);
  codecs_.emplace_back(cricket::kVp9CodecName);
  cricket::VideoCodec h265(cricket::kH265CodecName);
  h265.SetParam(cricket::kH265FmtpProfileSpace, "0");
  h265.SetParam(cricket::kH265FmtpProfileId, "1");
  h265.SetParam(cricket::kH265FmtpTierFlag, "0");
  h265.SetParam(cricket::kH265FmtpLevelId, "120");
  codecs_.push_back(std::move(h265));
  codecs_.push_back(H264Codec(webrtc::H264Profile::kProfileConstrainedBaseline));
  codecs_.push_back(H264Codec(webrtc::H264Profile::kProfileBaseline));
  codecs_.push_back(H264Codec(webrtc::H264Profile::kProfileConstrainedHigh));
  codecs_.push_back(H264Codec(webrtc::H264Profile::kProfileHigh));
}

EncodedVideoEncoderFactory::~EncodedVideoEncoderFactory() = default;

// The result 0 doubles as the "unknown" mark that CreateVideoEncoder tests for, so no real codec
// may be given that number.
int32_t EncodedVideoEncoderFactory::CodecTypeOfName(const std::string& name) {
  if (absl::EqualsIgnoreCase(name, cricket::kH264CodecName)) return kCodecH264;
  if (absl::EqualsIgnoreCase(name, cricket::kVp8CodecName)) return kCodecVp8;
  if (absl::EqualsIgnoreCase(name, cricket::kVp9CodecName)) return kCodecVp9;
  if (absl::EqualsIgnoreCase(name, cricket::kH265CodecName)) return kCodecH265;
  return 0;
}

webrtc::VideoEncoder* EncodedVideoEncoderFactory::CreateVideoEncoder(const cricket::VideoCodec& codec) {
  if (codecs_.empty()) return nullptr;
  const bool offered =
      std::any_of(codecs_.begin(), codecs_.end(), [&](const cricket::VideoCodec& entry) { return SameCodec(codec, entry); });
  // The name alone is not enough: VP9 with profile-id 2 has a known name but matches no entry, so
  // it gets 0 rather than kCodecVp9.
  const int32_t codec_type = offered ? CodecTypeOfName(codec.name) : 0;
  if (codec_type == 0) VELA_LOG(WARNING) << "unknow codec: " << codec.name;
  VELA_LOG(INFO) << static_cast<const void*>(this) << ": codec_type: " << codec.name;
  return new CustomizedVideoEncoderProxy(codec_type);
}

void EncodedVideoEncoderFactory::DestroyVideoEncoder(webrtc::VideoEncoder* encoder) {
  delete encoder;
}

std::vector<webrtc::SdpVideoFormat> EncodedVideoEncoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  formats.reserve(codecs_.size());
  for (const cricket::VideoCodec& codec : codecs_) formats.emplace_back(codec.name, codec.params);
  return formats;
}

std::unique_ptr<webrtc::VideoEncoder> EncodedVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  cricket::VideoCodec codec(format.name);
  // The profile comparison reads these parameters. Without the copy, VP9 with profile-id 2 would
  // pass for profile 0 and be accepted.
  codec.params = format.parameters;
  return std::unique_ptr<webrtc::VideoEncoder>(CreateVideoEncoder(codec));
}

}  // namespace zuv::base
