// Dummy codecs: a DummyEncoder ignores the pixels it is given and hands out,
// for every frame the engine asks it to encode, the next pre-encoded frame
// of the file configured in "dummyCodecConfig" for its codec and picture
// size; a DummyDecoder accepts everything and delivers nothing. Their
// factories bind the configuration when built.
//
// Threads: an encoder or decoder runs on the engine's coding thread of its
// stream; the factories are called on the engine's worker thread. Results
// are the engine's codec codes: 0 OK, -1 error, -4 parameter error,
// -7 uninitialised.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "sdk/base/codecs/dummy_codec/dummy_frame_reader.h"
#include "sdk/base/codecs/dummy_codec/dummy_video_stream.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

class DummyEncoder : public webrtc::VideoEncoder {
 public:
  // |codec_type| is a system number (3 H.264, 5 AV1); |stream| and |reader|
  // may be null (the encoder then answers -7).
  DummyEncoder(std::shared_ptr<const DummyVideoStream> stream,
               int32_t codec_type,
               std::unique_ptr<DummyFrameReader> reader);
  ~DummyEncoder() override;

  // -4: no settings, another codec type, frame rate or size 0; -7: no
  // stream, no files for the codec or no reader; -1: no file for the size
  // class or a file without bytes; 0 reading from the file's first frame.
  int InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  // -7 uninitialised (as InitEncode, or no callback); -1 when the file gives
  // no frame (the next call starts from the first frame); else 0 after the
  // frame went to the callback. A key-frame request restarts the file.
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  // Software, no internal source, "DummyEncoder".
  EncoderInfo GetEncoderInfo() const override;

  const DummyFrameReader* reader() const { return reader_.get(); }

 private:
  const std::shared_ptr<const DummyVideoStream> stream_;
  const int32_t codec_type_;
  const std::unique_ptr<DummyFrameReader> reader_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  // Reused for every frame.
  webrtc::EncodedImage image_;
  webrtc::CodecSpecificInfo info_;
};

class DummyDecoder : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image,
                 bool missing_frames,
                 int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;
};

// Encoders of the configured files: offers "H264" (Constrained Baseline 3.1,
// packetization mode 1) when H.264 files are configured; AV1 offers none.
class DummyVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit DummyVideoEncoderFactory(std::shared_ptr<vela::media::MvxConfig> config);
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  // Null unless |format| names an offered codec.
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

  const std::shared_ptr<const DummyVideoStream>& stream() const { return stream_; }

 private:
  const std::shared_ptr<const DummyVideoStream> stream_;
};

// Decoders that decode nothing, for the H.264 formats of SupportedH264Formats.
class DummyVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit DummyVideoDecoderFactory(std::shared_ptr<vela::media::MvxConfig> config);
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::shared_ptr<vela::media::MvxConfig> config_;
};

// |config| empty: the process configuration.
std::unique_ptr<DummyVideoEncoderFactory> CreateDummyVideoEncoderFactory(
    std::shared_ptr<vela::media::MvxConfig> config);
std::unique_ptr<DummyVideoDecoderFactory> CreateDummyVideoDecoderFactory(
    std::shared_ptr<vela::media::MvxConfig> config);

}  // namespace zuv::base
