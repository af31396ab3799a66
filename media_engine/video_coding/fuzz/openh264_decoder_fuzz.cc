// libFuzzer harness of the OpenH264 decoder and its library shim: the input
// is a run of access units (a flags byte: bit 0 key frame, bits 1-2 one of
// four coded sizes, 0 for none; a 16-bit length; its bytes, in an exactly
// sized buffer) decoded by one OpenH264DecoderImpl, under h264Config's
// "lowDelayDec" when bit 3 of the first flags byte is set (so B slices reset
// it). Every delivered picture must lie within the decoder's size limits
// and carry its planes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/openh264_decoder_impl.h"

namespace {

class Check : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    const int w = frame.width(), h = frame.height();
    using D = vela::media::OpenH264DecoderImpl;
    const bool fits = w >= h ? (w <= D::kMaxLongSide && h <= D::kMaxShortSide)
                             : (w <= D::kMaxShortSide && h <= D::kMaxLongSide);
    if (w <= 0 || h <= 0 || !fits || !frame.video_frame_buffer()->ToI420()) abort();
    return 0;
  }
};

}  // namespace

// The decoder's error lines would take most of the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vela::media::OpenH264Library* const library = vela::media::OpenH264Library::Get();
  static const std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
  static const std::shared_ptr<vela::media::MvxConfig> low_delay_config = [] {
    std::shared_ptr<vela::media::MvxConfig> low_delay = vela::media::CreateNewMvxConfig();
    low_delay->UpdateConfig(R"({"h264Config":{"lowDelayDec":true}})");
    return low_delay;
  }();
  if (!library) return 0;
  static const int kSizes[4][2] = {{0, 0}, {176, 144}, {320, 240}, {1280, 720}};
  vela::media::OpenH264DecoderImpl decoder(library, size > 0 && (data[0] & 8) ? low_delay_config : config);
  Check check;
  decoder.RegisterDecodeCompleteCallback(&check);
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_max_render_resolution({176, 144});
  if (!decoder.Configure(settings)) abort();
  size_t pos = 0;
  uint32_t timestamp = 0;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    size_t length = static_cast<size_t>(data[pos + 1] << 8 | data[pos + 2]);
    pos += 3;
    length = length < size - pos ? length : size - pos;
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(data + pos, length));
    pos += length;
    image._frameType = (flags & 1) ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image._encodedWidth = kSizes[(flags >> 1) & 3][0];
    image._encodedHeight = kSizes[(flags >> 1) & 3][1];
    image.SetTimestamp(timestamp += 3000);
    decoder.Decode(image, false, 0);
  }
  decoder.Release();
  return 0;
}
