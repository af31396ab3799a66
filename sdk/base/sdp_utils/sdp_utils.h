// SdpUtils: stateless edits of SDP text before a description is applied or
// sent: codec preference per media kind (with the H.264 profile order), the
// removal of the audio retransmission SSRC group, the opus stereo marks and
// the media-extension header extension. Every function may run
// on any thread; the peer connection channel calls them on the SDK thread.
//
// Edits work section by section: each m= section of the kind is rewritten
// from its own m-line, and every search (codecs, FEC, retransmission
// associations, attribute lines of dropped payload types) stays inside that
// section. The result is always usable text: the input when nothing applies.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

// Codec kinds of the channel's preference lists. Other values are "not
// available" and skipped with a warning.
enum class AudioCodecType : int32_t { PCMU = 1, PCMA = 2, OPUS = 3, G722 = 4, ISAC = 5, ILBC = 6 };
enum class VideoCodecType : int32_t { VP8 = 1, VP9 = 2, H264 = 3, H265 = 4, AV1 = 5 };

// SDP codec names of the kinds (matched case-insensitively in a=rtpmap).
inline constexpr std::pair<AudioCodecType, std::string_view> kAudioCodecNames[] = {
    {AudioCodecType::PCMU, "PCMU"}, {AudioCodecType::PCMA, "PCMA"}, {AudioCodecType::OPUS, "OPUS"},
    {AudioCodecType::G722, "G722"}, {AudioCodecType::ISAC, "ISAC"}, {AudioCodecType::ILBC, "ILBC"},
};
inline constexpr std::pair<VideoCodecType, std::string_view> kVideoCodecNames[] = {
    {VideoCodecType::VP8, "VP8"},   {VideoCodecType::VP9, "VP9"}, {VideoCodecType::H264, "H264"},
    {VideoCodecType::H265, "H265"}, {VideoCodecType::AV1, "AV1"},
};

class SdpUtils {
 public:
  // `codecs` in order of preference, most preferred first. An empty list
  // returns `sdp` unchanged. Kinds without a name are skipped (warning
  // "Preferred audio codec is not available."). `config` may be empty (the
  // process configuration is used); its audio transport "red" flag keeps
  // audio RED first in the line.
  static std::string SetPreferredAudioCodecs(const std::string& sdp,
                                             const std::vector<AudioCodecType>& codecs,
                                             const std::shared_ptr<vela::media::MvxConfig>& config);
  // As above for video; AV1 without H264 adds H264 as the least preferred.
  static std::string SetPreferredVideoCodecs(const std::string& sdp,
                                             const std::vector<VideoCodecType>& codecs,
                                             const std::shared_ptr<vela::media::MvxConfig>& config);

  // The common rewrite. `names` holds codec names least preferred first.
  // Each audio (or video) section lists afterwards: (audio with "red" on:
  // RED), the preferred codecs' payload types in preference order, (video:
  // RED, ULPFEC with their retransmission payloads, FlexFEC, FlexFEC-RS,
  // Reed-Solomon FEC), then the retransmission payloads of the kept codecs.
  // Every other payload type of the section loses its a=rtpmap, a=fmtp and
  // a=rtcp-fb lines. A section without any of the preferred codecs, or whose
  // m-line has fewer than 3 fields, stays as it is (warning).
  static std::string SetPreferredCodecs(const std::string& sdp,
                                        const std::vector<std::string>& names,
                                        bool is_audio,
                                        const std::shared_ptr<vela::media::MvxConfig>& config);

  // Payload types that `sdp` maps to `name` (a=rtpmap, name case-insensitive),
  // in text order, each once. For "H264": High ("640…") first, then Main
  // ("4d0…"), then packetization-mode 1 before 0, else text order; the
  // profile is read from the payload type's own a=fmtp line.
  static std::vector<std::string> GetPayloadTypes(const std::string& sdp, const std::string& name);

  // Removes, in every audio section, the a=ssrc-group:FID lines and the
  // a=ssrc lines of the retransmission SSRCs they name (the last SSRC of a
  // group of at least two). Unchanged when there is no such group.
  static std::string RemoveAudioFidGroup(const std::string& sdp);

  // Marks, in every audio section, each opus payload type's a=fmtp line with
  // "stereo=1;sprop-stereo=1" (stereo: this end sends stereo and decodes it,
  // so the far end answers for stereo) or removes both parameters (mono). A
  // payload type without an a=fmtp line gets one after its a=rtpmap line; a
  // line left without parameters goes. Parameter names compare
  // case-insensitively; the other parameters keep their order.
  static std::string SetOpusStereo(const std::string& sdp, bool stereo);

  // Removes, in every video section, the generic negative-acknowledgement
  // feedback lines ("a=rtcp-fb:<pt> nack" and "a=rtcp-fb:* nack", any
  // case), so that neither end asks for or answers retransmissions; key
  // frame requests ("nack pli") and every other line stay.
  static std::string RemoveVideoNack(const std::string& sdp);

  // Adds the system's media-extension header extension
  // (kRtpExtensionMediaExtensionDataUri) to every audio section of `sdp`
  // that lacks it, as "a=extmap:<id> <uri>" after the section's last
  // a=extmap line (its last line when it has none), which the engine itself
  // neither offers nor answers. An offer (`offer` empty) takes the lowest id
  // 1..14 that no line of the text maps (bundled sections share their ids),
  // the same in every audio section; an answer takes the id `offer` gives
  // the section of the same a=mid, so that both ends write and read one id.
  // Nothing is added where no id is free, or the offered section has none.
  static std::string AddMediaExtension(const std::string& sdp, const std::string& offer = {});
};

}  // namespace zuv::base
