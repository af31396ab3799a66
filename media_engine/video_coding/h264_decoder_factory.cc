/*
 * Chooses the H.264 decoder for a config: OpenH264 when the config allows it and its library
 * loads, otherwise WebRTC's own decoder inside a wrapper. The wrapper owns that decoder and
 * forwards each call to it; only Configure adds work, timing the inner setup and reporting it when
 * events_ is set.
 */
#include "media_engine/video_coding/h264_decoder_factory.h"

#include "media_engine/rtc_base/log.h"
#include "media_engine/video_coding/openh264_decoder_impl.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

std::unique_ptr<webrtc::VideoDecoder> CreateH264Decoder(std::shared_ptr<MvxConfig> config) {
  RTC_LOG(LS_INFO) << "Creating H264DecoderImpl.";
  config = GetMvxConfig(config);
  // With video_pipeline_optimize set, OpenH264 is not even looked up. With it clear, a null
  // library is no error: control falls through to the last return after a warning.
  if (!config->Snapshot(&MvxConfig::kSdkConfig).video_pipeline_optimize) {
    if (const OpenH264Library* library = OpenH264Library::Get())
      return std::make_unique<OpenH264DecoderImpl>(library, std::move(config));
    RTC_LOG(LS_WARNING) << "OpenH264 decoder asked for but not loadable: the FFmpeg decoder decodes H.264";
  }
  return std::make_unique<ReportingH264Decoder>(webrtc::H264Decoder::Create());
}

ReportingH264Decoder::ReportingH264Decoder(std::unique_ptr<webrtc::VideoDecoder> inner) : inner_(std::move(inner)) {}

ReportingH264Decoder::~ReportingH264Decoder() = default;

bool ReportingH264Decoder::Configure(const Settings& settings) {
  const webrtc::RenderResolution size = settings.max_render_resolution();
  // An invalid resolution is logged and reported as 0 by 0, while the inner decoder still receives
  // the settings unchanged.
  const int width = size.Valid() ? size.Width() : 0;
  const int height = size.Valid() ? size.Height() : 0;
  RTC_LOG(LS_INFO) << "codec dec H264DecoderImpl::InitDecode. w=" << width << ", h=" << height;
  const int64_t start_ms = rtc::TimeMillis();
  // A failed setup leaves here, before the closing log line and the event, so a reported time cost
  // stands for a successful setup, which is why code is 0 below.
  if (!inner_->Configure(settings)) return false;
  RTC_LOG(LS_INFO) << "codec dec H264DecoderImpl::InitDecode leave.";
  if (events_) {
    DecoderErrorItem item;
    item.hw = false;
    item.method = 2;
    item.code = 0;
    item.codec = EngineCodecType(webrtc::kVideoCodecH264);
    item.codecName = inner_->ImplementationName();
    item.width = static_cast<uint32_t>(width);
    item.height = static_cast<uint32_t>(height);
    item.profiles = "unknown";
    events_->OnDecodeTimeCost(item, static_cast<int32_t>(rtc::TimeMillis() - start_ms));
  }
  return true;
}

int32_t ReportingH264Decoder::Decode(const webrtc::EncodedImage& input_image, bool missing_frames,
                                     int64_t render_time_ms) {
  return inner_->Decode(input_image, missing_frames, render_time_ms);
}

int32_t ReportingH264Decoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  return inner_->RegisterDecodeCompleteCallback(callback);
}

int32_t ReportingH264Decoder::Release() { return inner_->Release(); }

webrtc::VideoDecoder::DecoderInfo ReportingH264Decoder::GetDecoderInfo() const { return inner_->GetDecoderInfo(); }

// The inner decoder's name shows through, so callers see which decoder does the work; the reported
// codecName comes from the same call.
const char* ReportingH264Decoder::ImplementationName() const { return inner_->ImplementationName(); }

}  // namespace vela::media
