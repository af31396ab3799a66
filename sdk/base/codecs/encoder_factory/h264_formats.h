// The H.264 formats this system offers and accepts in SDP negotiation, as
// the configuration in force chooses them (simple SDP, main profile for
// asymmetric negotiation, constrained high for late simulcast peers). The
// dummy codec factories and the decoder factories ask for them. Pure
// functions over a configuration snapshot: any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/sdp_video_format.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

// {"H264"; "profile-level-id" = the RFC 6184 text of (profile, level),
// "level-asymmetry-allowed" = "1", "packetization-mode" = packetization_mode}.
// A pair the formatter cannot express stops the process ("profile_string").
webrtc::SdpVideoFormat MakeH264Format(webrtc::H264Profile profile,
                                      webrtc::H264Level level,
                                      const std::string& packetization_mode);

// The ordered list for |config| (the process configuration when empty):
// without simple SDP the six Baseline / Constrained Baseline 3.1 and High 4
// formats in both packetization modes; with it Constrained Baseline 3.1 and
// either Main 4 + High 4 (asymmetric negotiation and "encMain") or
// Constrained High 4 (simulcast peers from version 10 down with "useCHP")
// or High 4.
std::vector<webrtc::SdpVideoFormat> SupportedH264Formats(
    const std::shared_ptr<vela::media::MvxConfig>& config);

// |formats| (a built-in factory's list, kept first and in its order)
// followed by each format of SupportedH264Formats (|config|) that is not the
// same codec as one of them (H.264 profile and packetization mode): with the
// media engine's list, High 4 (or Constrained High 4) in packetization mode
// 1, which our encoder sends and the FFmpeg decoder takes.
std::vector<webrtc::SdpVideoFormat> WithOurH264Formats(std::vector<webrtc::SdpVideoFormat> formats,
                                                       const std::shared_ptr<vela::media::MvxConfig>& config);

}  // namespace zuv::base
