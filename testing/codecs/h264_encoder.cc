/*
 * Describes one H.264 stream to WebRTC's encoder factory and initialises the encoder it returns.
 * The same size and bitrates are written at codec level and into simulcast stream 0, so the two
 * descriptions agree when InitEncode reads them.
 */
#include "testing/codecs/h264_encoder.h"

#include "api/video_codecs/video_codec.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/checks.h"

namespace vela::testing {

std::unique_ptr<webrtc::VideoEncoder> CreateH264Encoder(int width, int height, int start_kbps, int max_kbps) {
  cricket::VideoCodec description(cricket::kH264CodecName);
  // Mode 1 lets the packetizer split a NAL unit over several RTP packets, so slices need not fit
  // one payload.
  description.SetParam(cricket::kH264FmtpPacketizationMode, "1");
  std::unique_ptr<webrtc::VideoEncoder> encoder = webrtc::H264Encoder::Create(description);
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = start_kbps;
  codec.maxBitrate = max_kbps;
  codec.minBitrate = 30;
  codec.SetFrameDropEnabled(false);
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  codec.H264()->keyFrameInterval = 0;  // key frames only when asked
  codec.H264()->numberOfTemporalLayers = 1;
  codec.numberOfSimulcastStreams = 1;
  codec.simulcastStream[0].width = codec.width;
  codec.simulcastStream[0].height = codec.height;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].maxBitrate = codec.maxBitrate;
  // A start of 500 and a maximum of 1000 give stream 0 a target of 500, a maximum of 1000 and a
  // minimum of 30 kbit/s.
  codec.simulcastStream[0].targetBitrate = codec.startBitrate;
  codec.simulcastStream[0].minBitrate = codec.minBitrate;
  codec.simulcastStream[0].maxFramerate = 30;
  codec.simulcastStream[0].active = true;
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(/*loss_notification=*/false), 1,
                                                1200);
  // The settings name one core and a payload of at most 1200 bytes.
  RTC_CHECK_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  return encoder;
}

}  // namespace vela::testing
