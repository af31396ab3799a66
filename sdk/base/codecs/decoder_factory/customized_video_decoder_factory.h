// CustomizedVideoDecoderFactory: the media engine's decoder factory while the
// application decodes video itself. Each decoder the engine asks for is a
// CustomizedVideoDecoderProxy around its own Clone of the application's
// prototype; the proxy hands every encoded frame to it and never delivers a
// decoded picture back into the engine.
//
// Threads: the factory is called on the engine's worker thread, a proxy on
// its stream's decoding thread. Proxy results are the engine's codec codes:
// 0 OK, -1 error, -4 parameter error, -7 uninitialised.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "sdk/base/codecs/decoder_factory/external_video_decoder.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

class CustomizedVideoDecoderProxy : public webrtc::VideoDecoder {
 public:
  // |codec_type|: system number; |decoder| may be null (frames are then dropped).
  CustomizedVideoDecoderProxy(int32_t codec_type, std::unique_ptr<ExternalVideoDecoder> decoder);
  ~CustomizedVideoDecoderProxy() override;

  // False, with a log line, for settings of another codec type; true
  // without an application decoder; else its Init answer (H264, VP8).
  bool Configure(const Settings& settings) override;
  // -7 before a callback is registered; -4 for an image without bytes;
  // 0 without an application decoder; else 0 or -1 as DecodeFrame answers.
  int32_t Decode(const webrtc::EncodedImage& input_image,
                 bool missing_frames,
                 int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  // The application decoder's Release: true 0, false -1; 0 without one.
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;  // "customized"

  int32_t codec_type() const { return codec_type_; }
  const Settings& settings() const { return settings_; }

 private:
  const int32_t codec_type_;
  const std::unique_ptr<ExternalVideoDecoder> decoder_;
  Settings settings_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

class CustomizedVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  // Takes the prototype (may be null). |config| chooses the H.264 formats
  // offered (the process configuration when empty).
  CustomizedVideoDecoderFactory(std::unique_ptr<ExternalVideoDecoder> prototype,
                                std::shared_ptr<vela::media::MvxConfig> config);
  ~CustomizedVideoDecoderFactory() override;

  // The H.264 formats, then VP8; never VP9.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  // The codec name, without case, to a system number, then CreateByType.
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;
  // A proxy over a Clone of the prototype for H264 (3) or VP8 (1); null otherwise.
  std::unique_ptr<CustomizedVideoDecoderProxy> CreateByType(int32_t codec_type);

  static constexpr int32_t kSupportedTypes[] = {3, 1};

 private:
  const std::unique_ptr<ExternalVideoDecoder> prototype_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::base
