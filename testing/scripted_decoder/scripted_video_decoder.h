// A video decoder that decodes by script: each Decode takes the next step
// (its result code, a delay, the QP of its frame, decoder events and (error,
// minor) failures reported through VideoDecoderExtension); once the steps
// run out every frame decodes. A decoded frame is black, of the input's
// encoded size (or the script's), with the input's RTP timestamp and packets.
// The hardware flag is what GetDecoderInfo reports. The factory offers VP8,
// VP9 and H.264 and gives each decoder a copy of its script.
//
// Threads: the decoder is called on one thread at a time (the engine's
// decode thread); the factory's counters on any.
#pragma once

#include <stdint.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "media_engine/stats/stats_video_decoder_factory.h"

namespace vela::testing {

struct ScriptedDecoderScript {
  struct Step {
    int32_t result = 0;  // WEBRTC_VIDEO_CODEC_OK: a frame comes out
    int delay_ms = 0;
    std::optional<uint8_t> qp;
    // Reported through the extension before the step's result.
    std::vector<vela::media::DecoderErrorItem> events;
    std::vector<std::pair<int32_t, int32_t>> failures;
  };
  bool hardware = false;
  std::string name = "scripted";
  bool configure_ok = true;
  int configure_delay_ms = 0;
  // The size of frames whose input names none.
  int width = 320, height = 180;
  std::optional<uint8_t> qp = 30;  // after the steps
  std::vector<Step> steps;
};

class ScriptedVideoDecoder : public webrtc::VideoDecoder, public vela::media::VideoDecoderExtension {
 public:
  explicit ScriptedVideoDecoder(ScriptedDecoderScript script);

  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;
  void SetDecoderEvents(Events* events) override;

  int decodes() const { return decodes_; }

 private:
  const ScriptedDecoderScript script_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
  Events* events_ = nullptr;
  size_t next_ = 0;
  int decodes_ = 0;
};

class ScriptedVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit ScriptedVideoDecoderFactory(ScriptedDecoderScript script) : script_(std::move(script)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;
  int created() const { return created_.load(); }

 private:
  const ScriptedDecoderScript script_;
  std::atomic<int> created_{0};
};

}  // namespace vela::testing
