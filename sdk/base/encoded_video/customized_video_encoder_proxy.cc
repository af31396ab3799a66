/*
 * Turns frames that carry a handle to an application encoder into encoded images for the engine.
 * Encode follows one path: find the handle in the frame, run its encoder, check the bytes, then
 * wrap them and deliver them through the registered callback. The base class translates the
 * engine's rate, loss and RTT calls into older virtual operations that a subclass may override. A
 * callback must be registered before a frame can be delivered, and Release takes it away again,
 * while the encoder is looked up anew in each frame.
 */
#include "sdk/base/encoded_video/customized_video_encoder_proxy.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/video/encoded_image.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "sdk/base/encoded_video/customized_frames_capturer.h"
#include "sdk/base/encoded_video/encoded_image_relay.h"

namespace zuv::base {

namespace {

// The application's bytes, moved in: the engine shares them without a copy.
class OwnedEncodedBuffer : public webrtc::EncodedImageBufferInterface {
 public:
  explicit OwnedEncodedBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const uint8_t* data() const override { return bytes_.data(); }
  uint8_t* data() override { return bytes_.data(); }
  size_t size() const override { return bytes_.size(); }

 private:
  // Never resized after construction, so a pointer from data() stays valid as long as this buffer
  // lives.
  std::vector<uint8_t> bytes_;
};

}  // namespace

// ---- ExtendedVideoEncoder --------------------------------------------------------

void ExtendedVideoEncoder::SetRates(const RateControlParameters& parameters) {
  // A negative rate must become 0 before the unsigned cast, where it would turn into a huge
  // number. Rounding is to the nearest integer: 29.6 gives 30.
  const double fps = std::max(0.0, parameters.framerate_fps);
  SetRateAllocation(parameters.bitrate, static_cast<uint32_t>(std::lround(fps)));
}

void ExtendedVideoEncoder::OnPacketLossRateUpdate(float packet_loss_rate) {
  // Maps the fraction 0..1 onto 0..255, truncated: 0.5 becomes 127 and 1.0 becomes 255. Values
  // outside the range are clamped first.
  packet_loss_ = static_cast<uint32_t>(std::clamp(packet_loss_rate, 0.0f, 1.0f) * 255.0f);
  // The older operation takes loss and RTT together, so each update resends the last known value
  // of the other, which is 0 until its first report.
  SetChannelParameters(packet_loss_, rtt_ms_);
}

void ExtendedVideoEncoder::OnRttUpdate(int64_t rtt_ms) {
  rtt_ms_ = rtt_ms;
  SetChannelParameters(packet_loss_, rtt_ms_);
}

webrtc::VideoEncoder::EncoderInfo ExtendedVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  // These getters are virtual, so an override in a subclass is what the engine sees here. Fields
  // not set below keep the defaults of EncoderInfo.
  info.scaling_settings = GetScalingSettings();
  info.supports_native_handle = SupportsNativeHandle();
  info.has_trusted_rate_controller = BypassFrameDrop();
  info.implementation_name = ImplementationName();
  return info;
}

// ---- CustomizedVideoEncoderProxy -------------------------------------------------

CustomizedVideoEncoderProxy::CustomizedVideoEncoderProxy(int32_t codec_type) : codec_type_(codec_type) {
  VELA_LOG(INFO) << "CustomizedVideoEncoderProxy::CustomizedVideoEncoderProxy codec type: " << codec_type;
}

CustomizedVideoEncoderProxy::~CustomizedVideoEncoderProxy() = default;

int CustomizedVideoEncoderProxy::InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) {
  VELA_LOG(INFO) << "InitEncode";
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t CustomizedVideoEncoderProxy::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  VELA_LOG(INFO) << "RegisterEncodeCompleteCallback: " << static_cast<const void*>(callback);
  // Borrowed, not owned: the callback must outlive its use here, until it is replaced or Release
  // is called. Null is accepted and makes a later delivery fail.
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t CustomizedVideoEncoderProxy::Release() {
  // Only the callback is dropped. The last encoder stays referenced until another frame replaces
  // it or the proxy is destroyed.
  callback_ = nullptr;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t CustomizedVideoEncoderProxy::Encode(const webrtc::VideoFrame& frame,
                                            const std::vector<webrtc::VideoFrameType>* frame_types) {
  const EncodedFrameBuffer* buffer = EncodedFrameBuffer::From(frame.video_frame_buffer().get());
  if (!buffer) {
    VELA_LOG(ERROR) << "Invalid native handle passed.";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  const std::shared_ptr<ExternalVideoEncoder>& encoder = buffer->handle().encoder;
  if (!encoder) {
    VELA_LOG(ERROR) << "Invalid native handle passed.";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // Stored before encoding, so current_encoder() names this encoder even if the frame is refused
  // further down.
  current_encoder_ = encoder;

  // One key entry anywhere in the list is enough: {delta, key} asks for a key frame, while a null
  // list does not.
  const bool key_frame =
      frame_types && std::find(frame_types->begin(), frame_types->end(), webrtc::VideoFrameType::kVideoFrameKey) !=
                         frame_types->end();
  std::vector<uint8_t> output;
  webrtc::CodecSpecificInfo info;
  FragmentationHeader fragmentation;
  webrtc::VideoFrameType frame_type = webrtc::VideoFrameType::kVideoFrameDelta;
  if (!encoder->EncodeOneFrame(output, key_frame, &info, &fragmentation, &frame_type)) {
    VELA_LOG(ERROR) << "External encoder failed to encode a frame.";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // Success without bytes means no image for this frame. The test comes before the start code
  // check, which needs bytes to look at.
  if (output.empty()) return WEBRTC_VIDEO_CODEC_OK;
  // Exactly 16777216 bytes still pass; one more is refused.
  if (output.size() > kMaxEncodedFrameBytes) {
    VELA_LOG(ERROR) << "External encoder output of " << output.size() << " bytes exceeds " << kMaxEncodedFrameBytes;
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  const webrtc::VideoCodecType engine_type = ToEngineCodecType(codec_type_);
  const bool nal_codec = engine_type == webrtc::kVideoCodecH264 || engine_type == webrtc::kVideoCodecH265;
  // The release's H.264 and H.265 packetizers find NAL units by start code.
  if (nal_codec && !StartsWithAnnexBStartCode(output.data(), output.size())) {
    VELA_LOG(ERROR) << "External encoder output does not begin with an Annex-B start code.";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // An encoder may report a type that is neither key nor delta; the engine's request then decides.
  if (frame_type != webrtc::VideoFrameType::kVideoFrameKey && frame_type != webrtc::VideoFrameType::kVideoFrameDelta) {
    frame_type = key_frame ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  }
  if (!callback_) {
    VELA_LOG(ERROR) << "Deliver encoded frame callback failed: no callback";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }

  webrtc::EncodedImage image;
  // The move leaves output empty, so its size and bytes must be read before this point.
  image.SetEncodedData(rtc::scoped_refptr<webrtc::EncodedImageBufferInterface>(
      new rtc::RefCountedObject<OwnedEncodedBuffer>(std::move(output))));
  // Size, times and rotation are copied from the frame; the encoded bytes are not parsed for them.
  image._encodedWidth = static_cast<uint32_t>(frame.width());
  image._encodedHeight = static_cast<uint32_t>(frame.height());
  image.capture_time_ms_ = frame.render_time_ms();
  image.ntp_time_ms_ = frame.ntp_time_ms();
  image.SetTimestamp(frame.timestamp());
  image.rotation_ = frame.rotation();
  image._frameType = frame_type;

  // The packetizer is chosen by the codec type: ours, whatever the
  // application filled in.
  info.codecType = engine_type;
  // codecSpecific is a union, so only the member that belongs to codecType may be filled.
  if (info.codecType == webrtc::kVideoCodecH264) {
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.idr_frame = frame_type == webrtc::VideoFrameType::kVideoFrameKey;
  } else if (info.codecType == webrtc::kVideoCodecH265) {
    info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
  }

  // image and info are locals, so a receiver that needs them after this call has to copy them.
  const webrtc::EncodedImageCallback::Result result = callback_->OnEncodedImage(image, &info);
  if (result.error != webrtc::EncodedImageCallback::Result::OK) {
    VELA_LOG(ERROR) << "Deliver encoded frame callback failed: " << static_cast<int>(result.error);
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

}  // namespace zuv::base
