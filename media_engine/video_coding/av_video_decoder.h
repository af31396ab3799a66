// HevcDecoder and Av1Decoder: H.265 and AV1 decoding with the system's
// libavcodec (its "hevc" decoder; "libdav1d" for AV1, as FFmpeg's own "av1"
// decodes only on hardware), the decoders the software decoder factory makes
// for those formats (the release has none). One thread, no frame delay: each
// access unit's picture comes out of its own Decode, copied into a buffer of
// a pool, so a picture a sink still holds is never written again. A unit
// libavcodec refuses returns WEBRTC_VIDEO_CODEC_ERROR, which the engine
// answers with a key-frame request; pictures other than 8-bit 4:2:0 are
// refused the same way.
//
// Threads: the engine serialises the calls (its decode thread).
#pragma once

#include <stdint.h>

#include <memory>

#include "api/video_codecs/video_decoder.h"
#include "common_video/include/video_frame_buffer_pool.h"

namespace vela::media {

class AvVideoDecoder : public webrtc::VideoDecoder {
 public:
  ~AvVideoDecoder() override;
  AvVideoDecoder(const AvVideoDecoder&) = delete;
  AvVideoDecoder& operator=(const AvVideoDecoder&) = delete;

  // Opens a fresh libavcodec decoder (letting go of one it had); false when
  // the settings are of another codec or libavcodec refuses.
  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override { return implementation_name_; }

 protected:
  // `decoder_name`: libavcodec's; `implementation_name`: ours.
  AvVideoDecoder(const char* decoder_name, webrtc::VideoCodecType codec_type, const char* implementation_name);
  // Whether libavcodec has the decoder `name`.
  static bool HasDecoder(const char* name);

 private:
  struct Codec;
  int32_t Deliver(uint32_t rtp_timestamp);

  const char* const decoder_name_;
  const webrtc::VideoCodecType codec_type_;
  const char* const implementation_name_;
  std::unique_ptr<Codec> codec_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
  webrtc::VideoFrameBufferPool pool_;
};

class HevcDecoder final : public AvVideoDecoder {
 public:
  static constexpr char kDecoderName[] = "hevc";
  HevcDecoder();
  static bool IsSupported() { return HasDecoder(kDecoderName); }
};

class Av1Decoder final : public AvVideoDecoder {
 public:
  static constexpr char kDecoderName[] = "libdav1d";
  Av1Decoder();
  static bool IsSupported() { return HasDecoder(kDecoderName); }
};

}  // namespace vela::media
