// OpenH264DecoderImpl: H.264 decoding with Debian's OpenH264 2.x
// (OpenH264Library), the decoder the codec factory makes while sdkConfig's
// "videoPipelineOptimizeV3" is off. After every Configure it waits for a key
// frame (a delta frame returns 2, which the engine answers with a key-frame
// request); a frame of another coded size resets the decoder; pictures are
// copied into buffers of a pool, so a frame a sink still holds is never
// overwritten; with h264Config's "openh264Debug" OpenH264's own messages go
// to the log as "[wels]level:" lines. Configure reports its duration to the
// decoder events (VideoDecoderExtension) as an init item. With h264Config's
// "lowDelayDec" the first frame that carries a B slice resets the decoder
// and ends low delay for the object's life.
//
// Threads: the engine serialises the calls (its decode thread).
#pragma once

#include <stdint.h>

#include <memory>

#include "api/array_view.h"
#include "api/video_codecs/video_decoder.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_video_decoder_factory.h"
#include "media_engine/video_coding/openh264_library.h"

namespace vela::media {

// Whether the access unit `unit` (Annex B) carries a B slice: the slice_type
// (1 or 6) of one of its coded slice NAL units (types 1 and 5). A slice
// header cut short or out of range is no B slice.
bool H264CarriesBSlice(rtc::ArrayView<const uint8_t> unit);

class OpenH264DecoderImpl : public webrtc::VideoDecoder, public VideoDecoderExtension {
 public:
  // Result of Decode while a key frame is awaited.
  static constexpr int32_t kKeyFrameAwaited = 2;
  // Largest picture delivered, in either orientation.
  static constexpr int kMaxLongSide = 4096;
  static constexpr int kMaxShortSide = 3112;

  // `library` must be loaded (OpenH264Library::Get()); `config` may be empty
  // (the process's then).
  OpenH264DecoderImpl(const OpenH264Library* library, std::shared_ptr<MvxConfig> config);
  ~OpenH264DecoderImpl() override;

  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override { return "OpenH264"; }

  void SetDecoderEvents(Events* events) override { events_ = events; }

 private:
  // Makes and initialises a fresh OpenH264 decoder; false on failure.
  bool InitDecoder();
  int32_t Deliver(const OpenH264Library::Picture& picture, absl::optional<uint8_t> qp);
  void ReportInit();
  void ReportError();

  const OpenH264Library* const library_;
  const std::shared_ptr<MvxConfig> config_;
  bool low_delay_;  // cleared for good by the first B slice
  std::unique_ptr<OpenH264Library::Decoder> decoder_;
  webrtc::DecodedImageCallback* callback_ = nullptr;
  Events* events_ = nullptr;
  bool has_reported_init_ = false;
  bool has_reported_error_ = false;
  webrtc::H264BitstreamParser bitstream_parser_;
  int width_ = 0;  // of the last Configure or size change
  int height_ = 0;
  bool wait_for_key_frame_ = true;
  webrtc::VideoFrameBufferPool pool_;
  int output_width_ = 0;
  int output_height_ = 0;
};

}  // namespace vela::media
