// The received-video decoding seam: a VideoDecoderFactory around whatever
// factory the engine chose (the built-in one included) that wraps every
// decoder it makes. The wrapper passes each call on and, for the remote SSRC
// the frames' packets carry, feeds the sources routed to it
// (VideoRecvStatsRouter): each frame handed to the decoder is a complete
// frame; each decoded frame gives its QP, size and decode time to
// "video_recv_stream" and to "video_quality" (with the content type of its
// input, and the codec); Configure's duration is the decoder's init cost;
// result codes become decoder events (a change of code once, a failed
// software decode as an (error, 0) failure, a hardware decoder's first
// success as its start). A decoder that offers VideoDecoderExtension reports
// its own events through it to the same source.
//
// Threads: the decoder's calls on the decode thread, Decoded on the
// decoder's (possibly its own) thread. The wrapper's lock guards its route
// and held events; sources are fed outside it.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "media_engine/stats/video_recv_stats_router.h"

namespace vela::media {

// What a decoder may offer besides webrtc::VideoDecoder (found by
// dynamic_cast): its own decoder events.
class VideoDecoderExtension {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    virtual void OnDecodeTimeCost(const DecoderErrorItem& item, int32_t elapsed_ms) = 0;
    virtual void OnDecodeError(const DecoderErrorItem& item) = 0;
    virtual void OnDecodeFailure(int32_t error_code, int32_t minor_code) = 0;
  };
  virtual ~VideoDecoderExtension() = default;
  // Null clears. The events object outlives its attachment.
  virtual void SetDecoderEvents(Events* events) = 0;
};

// The engine's codec type of a release codec type (VP8 1, VP9 2, H264 3,
// H265 4, AV1 5, else 0).
int32_t EngineCodecType(webrtc::VideoCodecType type);

class StatsVideoDecoder : public webrtc::VideoDecoder,
                          public webrtc::DecodedImageCallback,
                          private VideoDecoderExtension::Events {
 public:
  // Events that came before the stream's SSRC was known, kept until it is.
  static constexpr size_t kMaxHeldEvents = 64;

  // With `bound` (router itself, kept alive), each Decode binds the decode
  // thread to it, so the engine's hooks there reach the same router.
  StatsVideoDecoder(std::unique_ptr<webrtc::VideoDecoder> inner, const webrtc::SdpVideoFormat& format,
                    VideoRecvStatsRouter* router, std::shared_ptr<VideoRecvStatsRouter> bound = nullptr);
  ~StatsVideoDecoder() override;

  // ---- webrtc::VideoDecoder ------------------------------------------------
  bool Configure(const Settings& settings) override;
  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  DecoderInfo GetDecoderInfo() const override;
  const char* ImplementationName() const override;

  // ---- webrtc::DecodedImageCallback ----------------------------------------
  int32_t Decoded(webrtc::VideoFrame& frame) override;
  int32_t Decoded(webrtc::VideoFrame& frame, int64_t decode_time_ms) override;
  void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t> decode_time_ms,
               absl::optional<uint8_t> qp) override;

 private:
  struct Held {
    int kind;  // 0 time cost, 1 error, 2 failure
    DecoderErrorItem item;
    int32_t a = 0, b = 0;
  };
  // VideoDecoderExtension::Events: the inner decoder's own reports.
  void OnDecodeTimeCost(const DecoderErrorItem& item, int32_t elapsed_ms) override;
  void OnDecodeError(const DecoderErrorItem& item) override;
  void OnDecodeFailure(int32_t error_code, int32_t minor_code) override;
  // The route of `ssrc` (0: the last known), looked up again when the SSRC
  // or the router changed; hands over held events on first sight.
  VideoRecvStatsRouter::Sources Route(uint32_t ssrc);
  void Deliver(const std::shared_ptr<VideoRecvStreamStatsSource>& stream, const Held& held);
  void Hold(Held held);
  DecoderErrorItem Item(int32_t method, int32_t code) const;

  const std::unique_ptr<webrtc::VideoDecoder> inner_;
  const webrtc::SdpVideoFormat format_;
  VideoRecvStatsRouter* const router_;
  const std::shared_ptr<VideoRecvStatsRouter> bound_;
  VideoDecoderExtension* const extension_;
  webrtc::DecodedImageCallback* callback_ = nullptr;

  std::mutex lock_;
  uint32_t ssrc_ = 0;
  uint64_t generation_ = 0;
  // Held weakly: a source deregistered while no frame comes is not kept
  // alive (nor fed) by the decoder.
  std::weak_ptr<VideoRecvStreamStatsSource> route_stream_;
  std::weak_ptr<VideoQualityStatsSource> route_quality_;
  std::vector<Held> held_;
  int32_t codec_ = 0;
  uint32_t width_ = 0, height_ = 0;
  int32_t last_code_ = 1;  // none yet
  uint8_t content_type_ = 0;
  bool screen_ = false;  // of the previous decoded frame
  int64_t decode_start_us_ = 0;
};

class StatsVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  StatsVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                           VideoRecvStatsRouter* router = &VideoRecvStatsRouter::Instance());
  // A media factory's own router (kept alive), which its decoders also bind
  // their decode threads to.
  StatsVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                           std::shared_ptr<VideoRecvStatsRouter> router);
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> inner_;
  VideoRecvStatsRouter* const router_;
  const std::shared_ptr<VideoRecvStatsRouter> bound_;
};

// `inner` wrapped (null stays null), feeding `router` (null: the process's).
std::unique_ptr<webrtc::VideoDecoderFactory> WithDecoderStats(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                                                              std::shared_ptr<VideoRecvStatsRouter> router = nullptr);

}  // namespace vela::media
