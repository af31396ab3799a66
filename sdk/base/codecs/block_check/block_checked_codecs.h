// Codec decorators that list their long calls with the blocked-call watchdog
// (function_block_check.h) while a watchdog exists: InitEncode "init_encode",
// Configure "configure" and Release "release_encoder"/"release_decoder" with
// 2000 ms, Encode "encode" and Decode "decode" with 500 ms; the entry goes
// when the call returns. The factories wrap every codec they make; every
// other call passes through unchanged. Without a watchdog a watched call
// costs one atomic load.
//
// InitEncode and Configure also bound the codec's core count by the cores
// this process may run on (CodecCores): the release counts the machine's
// online CPUs, and a codec given more threads than it can run starves, as
// libvpx's row threads spin-wait for one another (a 720p VP8 call pinned to
// two of fifteen CPUs used 1.9 cores and sent 3 frames a second).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media_engine/stats/stats_video_decoder_factory.h"
#include "sdk/base/codecs/encoder_factory/decorating_encoder_factory.h"

namespace vela::media {

class MvxConfig;

inline constexpr uint32_t kBlockCheckLongCallMs = 2000;

// `number_of_cores`, or the cores this process may run on when fewer
// (base::UsableCores). Any thread.
int CodecCores(int number_of_cores);
inline constexpr uint32_t kBlockCheckFrameCallMs = 500;

class BlockCheckedVideoEncoder final : public webrtc::VideoEncoder {
 public:
  BlockCheckedVideoEncoder(std::unique_ptr<webrtc::VideoEncoder> encoder, std::shared_ptr<MvxConfig> config);
  ~BlockCheckedVideoEncoder() override;

  void SetFecControllerOverride(webrtc::FecControllerOverride* fec_controller_override) override;
  int32_t InitEncode(const webrtc::VideoCodec* codec_settings, int32_t number_of_cores,
                     size_t max_payload_size) override;
  int InitEncode(const webrtc::VideoCodec* codec_settings, const webrtc::VideoEncoder::Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float packet_loss_rate) override;
  void OnRttUpdate(int64_t rtt_ms) override;
  void OnLossNotification(const LossNotification& loss_notification) override;
  EncoderInfo GetEncoderInfo() const override;

  webrtc::VideoEncoder* wrapped() const { return encoder_.get(); }

 private:
  const std::unique_ptr<webrtc::VideoEncoder> encoder_;
  const std::shared_ptr<MvxConfig> config_;
};

// Also a VideoDecoderExtension: the decoder events the statistics wrapper
// attaches reach the decorated decoder, when it offers them.
class BlockCheckedVideoDecoder final : public webrtc::VideoDecoder, public VideoDecoderExtension {
 public:
  BlockCheckedVideoDecoder(std::unique_ptr<webrtc::VideoDecoder> decoder, std::shared_ptr<MvxConfig> config);
  ~BlockCheckedVideoDecoder() override;

  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;

  void SetDecoderEvents(Events* events) override;

  webrtc::VideoDecoder* wrapped() const { return decoder_.get(); }

 private:
  const std::unique_ptr<webrtc::VideoDecoder> decoder_;
  const std::shared_ptr<MvxConfig> config_;
};

// Factories over another factory: the same formats, every codec decorated.
class BlockCheckedEncoderFactory final : public DecoratingEncoderFactory {
 public:
  BlockCheckedEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> factory, std::shared_ptr<MvxConfig> config);

 private:
  std::unique_ptr<webrtc::VideoEncoder> Decorate(std::unique_ptr<webrtc::VideoEncoder> encoder) override;

  const std::shared_ptr<MvxConfig> config_;
};

class BlockCheckedDecoderFactory final : public webrtc::VideoDecoderFactory {
 public:
  BlockCheckedDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> factory, std::shared_ptr<MvxConfig> config);
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

  webrtc::VideoDecoderFactory* wrapped() const { return factory_.get(); }

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> factory_;
  const std::shared_ptr<MvxConfig> config_;
};

// `factory` wrapped (null stays null).
std::unique_ptr<webrtc::VideoEncoderFactory> WithBlockCheck(std::unique_ptr<webrtc::VideoEncoderFactory> factory,
                                                            std::shared_ptr<MvxConfig> config);
std::unique_ptr<webrtc::VideoDecoderFactory> WithBlockCheck(std::unique_ptr<webrtc::VideoDecoderFactory> factory,
                                                            std::shared_ptr<MvxConfig> config);

}  // namespace vela::media
