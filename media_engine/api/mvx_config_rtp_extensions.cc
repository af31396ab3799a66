/*
 * Answers whether an RTP header extension URI may be used for audio, for video or with encryption,
 * and searches negotiated extension lists by URI. The three support queries share one static table
 * and one linear search, differing only in the flag they test. Matching is exact and
 * case-sensitive, so an unlisted URI gets false from all three.
 */
#include "media_engine/api/mvx_config_rtp_extensions.h"

#include <cstdio>

namespace vela::media {

namespace {

constexpr std::string_view kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr std::string_view kTimestampOffsetUri = "urn:ietf:params:rtp-hdrext:toffset";
constexpr std::string_view kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr std::string_view kVideoRotationUri = "urn:3gpp:video-orientation";
constexpr std::string_view kTransportSequenceNumberUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr std::string_view kVideoContentTypeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-content-type";
constexpr std::string_view kVideoTimingUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/video-timing";
constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// A macro rather than a constant, because the URIs below rely on the compiler joining adjacent
// string literals.
#define VELA_OWN_EXTENSION_HOST "http://rtp.velartc.com"

struct KnownExtension {
  std::string_view uri;
  bool audio;
  bool video;
  bool encryptable;
};

const KnownExtension* Table(size_t* size) {
  // Some rows view the std::string constants defined further down, which are constructed at run
  // time. The table is built on the first call, so that call must come after those strings exist;
  // they must also outlive it, since a string_view owns nothing.
  static const KnownExtension kTable[] = {
      {kAudioLevelUri, true, false, true},
      {kTimestampOffsetUri, false, true, true},
      {kAbsSendTimeUri, false, true, true},
      {kVideoRotationUri, false, true, true},
      {kTransportSequenceNumberUri, true, true, true},
      {kPlayoutDelayUri, false, true, true},
      {kVideoContentTypeUri, false, true, true},
      {kVideoTimingUri, false, true, false},
      {kMidUri, true, true, true},
      {kRtpExtensionNtpSendTimeUri, true, true, false},
      {kRtpExtensionMediaExtensionDataUri, true, false, true},
      {kRtpExtensionSimulcastForwardUri, false, true, false},
      {kRtpExtensionFrameMarkingUri, false, true, false},
  };
  *size = sizeof(kTable) / sizeof(kTable[0]);
  return kTable;
}

template <class Pick>
bool Lookup(std::string_view uri, Pick pick) {
  size_t size = 0;
  const KnownExtension* table = Table(&size);
  for (size_t i = 0; i < size; ++i) {
    // The flag is tested first, so a listed URI without it ends as false, just like an unknown
    // one.
    if (pick(table[i]) && table[i].uri == uri) return true;
  }
  return false;
}

}  // namespace

const std::string kRtpExtensionNtpSendTimeUri = "urn:ietf:params:rtp-hdrext:ntp-send-time";
const std::string kRtpExtensionMediaExtensionDataUri =
    VELA_OWN_EXTENSION_HOST "/experiments/rtp-hdrext/media_extension_data";
const std::string kRtpExtensionSimulcastForwardUri =
    VELA_OWN_EXTENSION_HOST "/experiments/rtp-hdrext/simulcast_forward_extension";
const std::string kRtpExtensionFrameMarkingUri =
    VELA_OWN_EXTENSION_HOST "/experiments/rtp-hdrext/framemarking";

std::string RtpExtension::ToString() const {
  // Output is cut to 255 characters plus the terminator, so a very long URI can push out the id
  // and closing brace. With id 4 and encrypt set, the text ends in ", id: 4, encrypt}".
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), "{uri: %s, id: %d%s}", uri.c_str(), id,
                encrypt ? ", encrypt" : "");
  return buffer;
}

bool RtpExtension::IsSupportedForAudio(std::string_view uri) {
  return Lookup(uri, [](const KnownExtension& e) { return e.audio; });
}

bool RtpExtension::IsSupportedForVideo(std::string_view uri) {
  return Lookup(uri, [](const KnownExtension& e) { return e.video; });
}

// Independent of media kind: the video-timing URI is supported for video yet yields false here.
bool RtpExtension::IsEncryptionSupported(std::string_view uri) {
  return Lookup(uri, [](const KnownExtension& e) { return e.encryptable; });
}

// Returns the first match when a URI occurs twice, or nullptr if none. The pointer refers into the
// caller's vector, so it dangles once that vector is destroyed or reallocates.
const RtpExtension* RtpExtension::FindHeaderExtensionByUri(
    const std::vector<RtpExtension>& extensions, std::string_view uri) {
  for (const auto& extension : extensions) {
    if (extension.uri.size() == uri.size() && extension.uri == uri) return &extension;
  }
  return nullptr;
}

}  // namespace vela::media
