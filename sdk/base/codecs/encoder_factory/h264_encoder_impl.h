// H264EncoderImpl: the system's H.264 encoder over the OpenH264 inside the
// WebRTC archive. One OpenH264 encoder per simulcast layer in one object
// (GetEncoderInfo says supports_simulcast, so the release's simulcast adapter
// passes the whole table through): layer 0 is the highest resolution and
// carries simulcast stream n - 1 - i. Each layer has its own sending state
// (started by bitrate, with a key frame), its frame-rate keeper (a time grid
// thinning the input to the adapted rate), and its key-frame requests. Lower
// layers are box-filtered from the nearest layer above filled in the same
// call (or the input); a layer larger than the input is skipped. Every
// output is copied into an image buffer of its own: the engine, the frame
// transformers and the video dump keep images while later ones are encoded.
//
// What the bundled OpenH264 (1.9.0) lacks of the parameter set (B frames,
// picture-order-count type, static-frame skip, scene-content detection,
// picture weighting) is derived into EncoderParams and logged, with no
// effect on the library.
//
// Result codes: the engine's WEBRTC_VIDEO_CODEC_* (0, -1, -4 bad parameter,
// -7 uninitialised, -15 simulcast parameters not supported).
// Threads: the caller serialises InitEncode, Encode, Release and the rate
// and layer operations (the encoder queue); each keeper has its own lock.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "modules/video_coding/codecs/h264/include/h264_globals.h"
#include "rtc_base/ref_counted_object.h"
#include "sdk/base/codecs/encoder_factory/video_encoder_extension.h"
#include "third_party/openh264/src/codec/api/svc/codec_app_def.h"

class ISVCEncoder;

namespace vela::media {

class MvxConfig;

// What the engine's codec record does not carry, filled by the factory.
struct H264EncoderSettings {
  // The negotiated profile; High, Constrained High and Main allow High
  // profile and CABAC (force-high never lifts Constrained Baseline).
  webrtc::H264Profile profile = webrtc::H264Profile::kProfileConstrainedBaseline;
  bool high_profile_supported = false;
  bool b_frame_supported = false;
  // Screen content encoded as smooth video (camera usage), and its weak form.
  bool flow = false;
  bool weak_flow = false;
  // Rate control off at the codec's qpMax.
  bool fixed_qp = false;
  // By simulcast index.
  struct Stream {
    float min_framerate = 0;
    int32_t b_frame_count = 0;
  };
  std::array<Stream, webrtc::kMaxSimulcastStreams> streams{};
};

// The negotiated profile of `format` and what it allows.
H264EncoderSettings H264EncoderSettingsForFormat(const webrtc::SdpVideoFormat& format);

class H264EncoderImpl : public webrtc::VideoEncoder, public VideoEncoderExtension {
 public:
  static constexpr int kLowQpThreshold = 24;
  static constexpr int kHighQpThreshold = 37;

  struct LayerConfig {
    int32_t simulcast_idx = 0;
    int32_t width = -1;
    int32_t height = -1;
    bool allow_sending = true;  // while false the layer cannot start
    bool sending = true;
    bool key_frame_request = false;
    float max_frame_rate = 0;
    float min_frame_rate = 0;
    uint32_t target_bps = 0;
    uint32_t max_bps = 0;
    bool frame_dropping_on = false;
    int32_t key_frame_interval = 0;
    int32_t b_frame_count = 0;
    int32_t num_temporal_layers = 1;

    // A start is refused (false) while allow_sending is off; a start sets
    // key_frame_request.
    bool SetStreamState(bool send);
  };

  // The output frame rate of a layer (the smaller of its target and adapted
  // rates) and the keep decision on a grid of that rate.
  class FrameRateKeeper {
   public:
    void SetTargetFps(int32_t fps);
    void SetAdaptedFps(int32_t fps);
    int32_t GetOutputFps() const;
    // `t_ns`: the frame's capture time.
    bool ShouldKeep(int64_t t_ns);

   private:
    mutable std::mutex mutex_;
    bool adapted_ = false;
    int32_t adapted_fps_ = 30;
    int32_t target_fps_ = 0;
    bool has_next_ = false;
    int64_t next_time_ns_ = 0;
  };

  // A layer's parameter set: the library's, and what the bundled library has
  // no field for.
  struct EncoderParams {
    SEncParamExt ext{};
    int32_t wscale = 100;
    bool static_frame_skip = false;
    int32_t poc_type = 0;
    bool scc_detect = false;
    int32_t b_frame_num = 0;
    int32_t b_frame_pyramid = 0;
  };

  // `description` is not read. An empty `config` reads the process one.
  H264EncoderImpl(const webrtc::SdpVideoFormat& description, std::shared_ptr<MvxConfig> config,
                  H264EncoderSettings settings = {});
  ~H264EncoderImpl() override;
  H264EncoderImpl(const H264EncoderImpl&) = delete;
  H264EncoderImpl& operator=(const H264EncoderImpl&) = delete;

  // webrtc::VideoEncoder
  int InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override;
  // Per-stream sums of `parameters.bitrate`; a frame rate below 1 is logged
  // and changes nothing.
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float /*packet_loss_rate*/) override {}
  void OnRttUpdate(int64_t /*rtt_ms*/) override {}
  EncoderInfo GetEncoderInfo() const override;

  // VideoEncoderExtension
  void RegisterEncodeErrorCallback(EncodeErrorCallback* callback) override;
  int32_t SetAdaptedFramerateRatio(int32_t stream, std::pair<int32_t, int32_t> ratio) override;
  int32_t UpdateSimulcastConfig(const ExtendedSimulcastStream* streams, int32_t count) override;
  int32_t TurnOffLayers(const std::vector<int32_t>& streams, bool force) override;
  int32_t TurnOnLayers(const std::vector<int32_t>& streams, bool force) override;

  // 0; -7 uninitialised; -4 frame rate 0. A total of 0 pauses every layer.
  int32_t SetRateAllocation(const webrtc::VideoBitrateAllocation& allocation, uint32_t framerate);
  // Layer `layer`'s set, from its encoder's defaults, its record, the codec
  // and the configuration. The layer must have an encoder.
  EncoderParams CreateEncoderParams(size_t layer) const;

  // State by encoder layer (0 the highest resolution), for tests.
  size_t number_of_encoders() const { return encoders_.size(); }
  bool has_encoder(size_t layer) const { return layer < encoders_.size() && encoders_[layer] != nullptr; }
  const LayerConfig& layer(size_t layer) const { return configurations_[layer]; }
  const EncoderParams& encoder_params(size_t layer) const { return encoder_params_[layer]; }
  FrameRateKeeper& keeper(size_t layer) { return *framerate_keepers_[layer]; }
  const webrtc::VideoCodec& codec() const { return codec_; }

  // The OpenH264 trace: "<context>: [wels]level:L, log:text" into the log.
  static void OpenH264Trace(void* context, int level, const char* message);

 private:
  // An image buffer the encoder reuses once nobody else holds it. Its size
  // is the access unit it holds, not its capacity: the frame transformers
  // and the video dump take the buffer whole.
  class LayerBuffer : public webrtc::EncodedImageBufferInterface {
   public:
    explicit LayerBuffer(size_t capacity);
    const uint8_t* data() const override { return bytes_.get(); }
    uint8_t* data() override { return bytes_.get(); }
    size_t size() const override { return size_; }
    size_t capacity() const { return capacity_; }
    // `size` <= capacity().
    void set_size(size_t size);

   private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_;
    size_t size_ = 0;
  };
  using LayerBufferRef = rtc::scoped_refptr<rtc::FinalRefCountedObject<LayerBuffer>>;

  MvxConfig* config() const;
  void ReportInit();
  void ReportError();
  void ReportErrorOnce();
  void SetupTrace(ISVCEncoder* encoder, const char* where);
  void SetEncoderFrameRate(size_t layer);
  // A buffer of `required` bytes for layer `layer`'s next output.
  LayerBufferRef& OutputBuffer(size_t layer, size_t required, size_t input_raw_size);
  int32_t SimulcastCount() const;

  std::vector<webrtc::H264BitstreamParser> bitstream_parsers_;
  std::vector<ISVCEncoder*> encoders_;
  std::vector<SSourcePicture> pictures_;
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> downscaled_buffers_;
  rtc::scoped_refptr<webrtc::I420Buffer> scaled_input_buffer_;
  int32_t scaled_input_area_ = 0;
  std::vector<LayerConfig> configurations_;
  std::vector<webrtc::EncodedImage> encoded_images_;
  std::vector<LayerBufferRef> encoded_image_buffers_;
  std::vector<std::unique_ptr<FrameRateKeeper>> framerate_keepers_;  // never null
  webrtc::VideoCodec codec_;
  H264EncoderSettings settings_;
  const webrtc::H264PacketizationMode packetization_mode_ = webrtc::H264PacketizationMode::NonInterleaved;
  size_t max_payload_size_ = 0;
  int32_t number_of_cores_ = 0;
  webrtc::EncodedImageCallback* encoded_image_callback_ = nullptr;
  bool has_reported_init_ = false;
  bool has_reported_error_ = false;
  std::vector<EncoderParams> encoder_params_;
  std::vector<uint64_t> output_bytes_;
  int64_t last_output_log_ms_ = 0;
  std::vector<uint8_t> tl0sync_limits_;
  uint32_t oversize_reported_ = 0;  // bit i: layer i's output outgrew a raw input picture
  EncodeErrorCallback* encode_error_callback_ = nullptr;
  bool encode_success_reported_ = false;
  const std::shared_ptr<MvxConfig> config_;
};

}  // namespace vela::media
