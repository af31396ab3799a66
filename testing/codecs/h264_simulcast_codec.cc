/*
 * Turns the options into a WebRTC codec description: the codec-wide fields first, then one
 * simulcast entry per stream, adding each stream's maximum to the codec's totals on the way.
 */
#include "testing/codecs/h264_simulcast_codec.h"

#include "api/video_codecs/video_encoder.h"
#include "rtc_base/checks.h"

namespace vela::testing {

webrtc::VideoCodec H264SimulcastCodec(const H264CodecOptions& options) {
  // The size below is read from the last stream, and simulcastStream is a fixed array, so the
  // count must lie between 1 and kMaxSimulcastStreams.
  RTC_CHECK(!options.streams.empty());
  RTC_CHECK_LE(options.streams.size(), static_cast<size_t>(webrtc::kMaxSimulcastStreams));
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.mode = options.screen ? webrtc::VideoCodecMode::kScreensharing : webrtc::VideoCodecMode::kRealtimeVideo;
  codec.width = static_cast<uint16_t>(options.streams.back().width);
  codec.height = static_cast<uint16_t>(options.streams.back().height);
  codec.maxFramerate = 30;
  codec.minBitrate = 30;
  // Both totals start at zero because the loop adds to them; the default three layers give 300 +
  // 800 + 2500 = 3600 kbit/s for each.
  codec.startBitrate = 0;
  codec.maxBitrate = 0;
  if (options.qp_max) codec.qpMax = *options.qp_max;
  codec.SetFrameDropEnabled(false);
  *codec.H264() = webrtc::VideoEncoder::GetDefaultH264Settings();
  if (options.key_frame_interval) codec.H264()->keyFrameInterval = *options.key_frame_interval;
  codec.H264()->numberOfTemporalLayers = static_cast<uint8_t>(options.temporal_layers);
  codec.numberOfSimulcastStreams = static_cast<unsigned char>(options.streams.size());
  for (size_t i = 0; i < options.streams.size(); ++i) {
    const H264Stream& stream = options.streams[i];
    webrtc::SimulcastStream& s = codec.simulcastStream[i];
    s.width = static_cast<uint16_t>(stream.width);
    s.height = static_cast<uint16_t>(stream.height);
    s.maxFramerate = stream.max_fps;
    s.numberOfTemporalLayers = static_cast<unsigned char>(options.temporal_layers);
    s.minBitrate = stream.min_kbps;
    // Target equals maximum, so the codec's start bitrate covers every stream at its full rate.
    s.targetBitrate = stream.max_kbps;
    s.maxBitrate = stream.max_kbps;
    s.qpMax = 51;
    s.active = true;
    codec.startBitrate += stream.max_kbps;
    codec.maxBitrate += stream.max_kbps;
  }
  return codec;
}

}  // namespace vela::testing
