// EncodedVideoEncoderFactory: the video encoder factory of streams that the
// application encodes itself. It offers a fixed list of seven codecs (VP8,
// VP9, H.265, then H.264 Constrained Baseline, Baseline, Constrained High and
// High at level 3.1, packetization mode 1) and makes a
// CustomizedVideoEncoderProxy per stream, typed by the requested codec's name
// (1 VP8, 2 VP9, 3 H.264, 4 H.265; 0 with the line "unknow codec: " for a
// codec it does not offer, whose proxy still passes the bytes on).
//
// Threads: built anywhere, then used on the media engine's worker and
// encoder threads; nothing changes after construction, so no lock.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media/base/codec.h"

namespace zuv::base {

class EncodedVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  EncodedVideoEncoderFactory();
  ~EncodedVideoEncoderFactory() override;

  // The system codec number of a codec name (any case): 3 "H264", 1 "VP8",
  // 2 "VP9", 4 "H265"; 0 for any other.
  static int32_t CodecTypeOfName(const std::string& name);

  const std::vector<cricket::VideoCodec>& supported_codecs() const { return codecs_; }
  // A new proxy, owned by the caller (hand it back to DestroyVideoEncoder or
  // delete it); null only with an empty codec list.
  webrtc::VideoEncoder* CreateVideoEncoder(const cricket::VideoCodec& codec);
  bool EncoderTypeHasInternalSource(webrtc::VideoCodecType type) const { return false; }
  // Deletes `encoder`; null is ignored.
  void DestroyVideoEncoder(webrtc::VideoEncoder* encoder);

  // webrtc::VideoEncoderFactory over the same list.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::vector<cricket::VideoCodec> codecs_;
};

}  // namespace zuv::base
