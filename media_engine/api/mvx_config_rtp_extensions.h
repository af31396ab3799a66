// The RTP header extensions the media engine knows: which an audio or a video
// stream may use and which may be sent encrypted (the standard set plus the
// system's own NTP send time, media extension data, simulcast forwarding and
// frame marking). Extensions are recognised only by their exact URI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vela::media {

extern const std::string kRtpExtensionNtpSendTimeUri;
extern const std::string kRtpExtensionMediaExtensionDataUri;
extern const std::string kRtpExtensionSimulcastForwardUri;
extern const std::string kRtpExtensionFrameMarkingUri;

struct RtpExtension {
  std::string uri;
  int32_t id = 0;
  bool encrypt = false;

  // "{uri: <uri>, id: <id>[, encrypt]}", cut to 255 characters.
  std::string ToString() const;

  static bool IsSupportedForAudio(std::string_view uri);
  static bool IsSupportedForVideo(std::string_view uri);
  static bool IsEncryptionSupported(std::string_view uri);
  // First record of |extensions| with |uri|, or null.
  static const RtpExtension* FindHeaderExtensionByUri(const std::vector<RtpExtension>& extensions,
                                                      std::string_view uri);
};

}  // namespace vela::media
