/*
 * Builds the H.264 entries for SDP negotiation and merges them into another factory's list.
 * SupportedH264Formats copies its switches out under the configuration's lock and picks one of
 * three lists from that copy, with MakeH264Format building each entry. WithOurH264Formats starts
 * from the caller's list and appends what it lacks.
 */
#include "sdk/base/codecs/encoder_factory/h264_formats.h"

#include <utility>

#include "api/array_view.h"
#include "media_engine/api/mvx_config.h"
#include "rtc_base/checks.h"

namespace zuv::base {

using webrtc::H264Level;
using webrtc::H264Profile;

webrtc::SdpVideoFormat MakeH264Format(H264Profile profile,
                                      H264Level level,
                                      const std::string& packetization_mode) {
  // Constrained Baseline at level 3.1 gives "42e01f", whose last byte 0x1f is 31, the level times
  // ten; High at level 4 ends in 0x28, which is 40.
  const absl::optional<std::string> profile_string =
      webrtc::H264ProfileLevelIdToString(webrtc::H264ProfileLevelId(profile, level));
  // The optional is dereferenced just below, so this check has to come first.
  RTC_CHECK(profile_string);
  return webrtc::SdpVideoFormat("H264", {{"profile-level-id", *profile_string},
                                         {"level-asymmetry-allowed", "1"},
                                         {"packetization-mode", packetization_mode}});
}

std::vector<webrtc::SdpVideoFormat> SupportedH264Formats(
    const std::shared_ptr<vela::media::MvxConfig>& config) {
  const auto cfg = vela::media::GetMvxConfig(config);
  struct Read {
    bool simple_sdp, main_wanted, constrained_high;
  };
  // One consistent reading of the four sections.
  const Read read = cfg->WithLock([](const vela::media::MvxConfig& c) {
    const bool asymmetric = c.av1_config_.asymmetric_codecs || c.sdp_config_.videoCapsNegotiateSep;
    // The three values fill Read in its declared order. All are bool, so swapping two would still
    // compile and silently choose another list. The version bound is inclusive: 10 with use_chp
    // gives Constrained High, 11 does not.
    return Read{c.h264_config_.simple_sdp, asymmetric && c.h264_ext_config_.enc_main,
                c.simulcast_config_.lowest_valid_version <= 10 && c.simulcast_config_.use_chp};
  });
  if (!read.simple_sdp) {
    return {MakeH264Format(H264Profile::kProfileBaseline, H264Level::kLevel3_1, "1"),
            MakeH264Format(H264Profile::kProfileBaseline, H264Level::kLevel3_1, "0"),
            MakeH264Format(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1, "1"),
            MakeH264Format(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1, "0"),
            MakeH264Format(H264Profile::kProfileHigh, H264Level::kLevel4, "1"),
            MakeH264Format(H264Profile::kProfileHigh, H264Level::kLevel4, "0")};
  }
  // This test comes before constrained_high is looked at, so when both are set the list carries
  // plain High.
  if (read.main_wanted) {
    return {MakeH264Format(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1, "1"),
            MakeH264Format(H264Profile::kProfileMain, H264Level::kLevel4, "1"),
            MakeH264Format(H264Profile::kProfileHigh, H264Level::kLevel4, "1")};
  }
  return {MakeH264Format(H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1, "1"),
          MakeH264Format(read.constrained_high ? H264Profile::kProfileConstrainedHigh
                                               : H264Profile::kProfileHigh,
                         H264Level::kLevel4, "1")};
}

std::vector<webrtc::SdpVideoFormat> WithOurH264Formats(std::vector<webrtc::SdpVideoFormat> formats,
                                                       const std::shared_ptr<vela::media::MvxConfig>& config) {
  // Taken before anything is appended, so our formats are compared with the caller's entries and
  // not with one another.
  const size_t built_in = formats.size();
  for (webrtc::SdpVideoFormat& format : SupportedH264Formats(config)) {
    // The view is rebuilt on each pass because push_back may reallocate the vector and leave an
    // earlier data() pointer dangling.
    if (!format.IsCodecInList(rtc::ArrayView<const webrtc::SdpVideoFormat>(formats.data(), built_in)))
      formats.push_back(std::move(format));
  }
  return formats;
}

}  // namespace zuv::base
