/*
 * Replays pre-encoded files through WebRTC's encoder interface and swallows input on the decoder
 * side. The encoder factory builds one DummyVideoStream from the configuration and shares it with
 * its encoders, while each encoder gets a reader, and so a file position, of its own. InitEncode
 * picks the file by pixel count and attaches the reader to it; Encode then pulls one frame, stamps
 * it with the input frame's times and hands it to the callback within the same call. InitEncode
 * and the callback registration therefore have to precede Encode. The decoders keep no state at
 * all.
 */
#include "sdk/base/codecs/dummy_codec/dummy_codecs.h"

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "sdk/base/codecs/encoder_factory/h264_formats.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"

namespace zuv::base {
namespace {

// Format names of the dummy codecs to system codec numbers; 0 for others.
int32_t DummyCodecTypeOf(const std::string& format_name) {
  if (absl::EqualsIgnoreCase(format_name, "H264")) return kCodecH264;
  if (absl::EqualsIgnoreCase(format_name, "AV1")) return kCodecAv1;
  return 0;
}

bool NamedIn(const webrtc::SdpVideoFormat& format, const std::vector<webrtc::SdpVideoFormat>& list) {
  // Compares names only and ignores case; parameters such as the profile play no part, so a bare
  // "h264" matches the offered "H264".
  return std::any_of(list.begin(), list.end(), [&](const webrtc::SdpVideoFormat& f) {
    return absl::EqualsIgnoreCase(f.name, format.name);
  });
}

}  // namespace

// ---- DummyEncoder ---------------------------------------------------------------

DummyEncoder::DummyEncoder(std::shared_ptr<const DummyVideoStream> stream,
                           int32_t codec_type,
                           std::unique_ptr<DummyFrameReader> reader)
    : stream_(std::move(stream)), codec_type_(codec_type), reader_(std::move(reader)) {}

DummyEncoder::~DummyEncoder() = default;

int DummyEncoder::InitEncode(const webrtc::VideoCodec* codec_settings, const Settings&) {
  // Settings are checked before the encoder's own state, so bad settings answer -4 even if there
  // is no stream or reader either.
  if (!codec_settings || codec_settings->codecType != ToEngineCodecType(codec_type_) ||
      codec_settings->maxFramerate == 0 || codec_settings->width == 0 ||
      codec_settings->height == 0) {
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  if (!stream_ || !stream_->HasCodecFiles(codec_type_) || !reader_)
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  // Widened before multiplying, because two 16-bit sides can exceed a 32-bit int: 65535 x 65535 is
  // 4294836225. A 640 x 480 picture gives 307200.
  const int64_t pixels = int64_t{codec_settings->width} * codec_settings->height;
  // A size class without a file also ends here, since Attach then doesn't answer OK. Calling
  // InitEncode again attaches anew and so starts from the first frame.
  if (reader_->Attach(stream_->SelectFile(codec_type_, pixels)) != WEBRTC_VIDEO_CODEC_OK)
    return WEBRTC_VIDEO_CODEC_ERROR;
  // Logged only after Attach succeeded, because file() is dereferenced here. The unit test
  // searches for this wording, so a change here needs one there.
  VELA_LOG(INFO) << "InitEncode, codec_type: " << codec_type_
                 << ", codec_width: " << codec_settings->width
                 << ", codec_height: " << codec_settings->height
                 << ", frame_width: " << reader_->file()->width
                 << ", frame_height: " << reader_->file()->height
                 << ", files_configured: " << stream_->HasCodecFiles(codec_type_);
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t DummyEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  // Not owned: the callback must outlive the Encode calls. Null is accepted and makes Encode
  // answer uninitialised.
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Lets go of nothing; the callback, the attached file and the position in it stay as they are.
int32_t DummyEncoder::Release() { return WEBRTC_VIDEO_CODEC_OK; }

int32_t DummyEncoder::Encode(const webrtc::VideoFrame& frame,
                             const std::vector<webrtc::VideoFrameType>* frame_types) {
  if (!callback_ || !stream_ || !stream_->HasCodecFiles(codec_type_) || !reader_)
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  // A null list means no request, and one key entry among several is enough to restart the file.
  const bool key_requested =
      frame_types && std::find(frame_types->begin(), frame_types->end(),
                               webrtc::VideoFrameType::kVideoFrameKey) != frame_types->end();
  // On failure the call ends before the callback, so the engine receives no image for this input
  // frame.
  if (reader_->GetFrame(&image_, &info_, key_requested) != WEBRTC_VIDEO_CODEC_OK)
    return WEBRTC_VIDEO_CODEC_ERROR;
  // The times come from the live input, not from the file. image_ is reused, so all three must be
  // set each time or the previous frame's values would go out again.
  image_.SetTimestamp(frame.timestamp());
  image_.ntp_time_ms_ = frame.ntp_time_ms();
  image_.capture_time_ms_ = frame.render_time_ms();
  callback_->OnEncodedImage(image_, &info_);
  // The image holds the file until the next frame; the engine copied what it keeps.
  image_.ClearEncodedData();
  return WEBRTC_VIDEO_CODEC_OK;
}

// The bit rate is fixed by the file's contents, so a new target has nothing to act on.
void DummyEncoder::SetRates(const RateControlParameters&) {}

webrtc::VideoEncoder::EncoderInfo DummyEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.implementation_name = "DummyEncoder";
  info.is_hardware_accelerated = false;
  return info;
}

// ---- DummyDecoder ---------------------------------------------------------------

bool DummyDecoder::Configure(const Settings&) { return true; }

// Answers OK even for an empty image or with missing frames reported, so the engine sees no
// decoding error.
int32_t DummyDecoder::Decode(const webrtc::EncodedImage&, bool, int64_t) {
  return WEBRTC_VIDEO_CODEC_OK;
}

// The callback isn't stored, so Decode has nothing it could deliver to.
int32_t DummyDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) {
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t DummyDecoder::Release() { return WEBRTC_VIDEO_CODEC_OK; }

webrtc::VideoDecoder::DecoderInfo DummyDecoder::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = "DummyDecoder";
  return info;
}

const char* DummyDecoder::ImplementationName() const { return "DummyDecoder"; }

// ---- Factories ------------------------------------------------------------------

DummyVideoEncoderFactory::DummyVideoEncoderFactory(std::shared_ptr<vela::media::MvxConfig> config)
    : stream_(std::make_shared<DummyVideoStream>(
          vela::media::GetMvxConfig(config)->GetDummyCodecConfig())) {}

std::vector<webrtc::SdpVideoFormat> DummyVideoEncoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  if (stream_->HasCodecFiles(kCodecH264)) {
    formats.push_back(MakeH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                     webrtc::H264Level::kLevel3_1, "1"));
  }
  // AV1 files are read, but this system's AV1 format list is empty: no offer.
  return formats;
}

std::unique_ptr<webrtc::VideoEncoder> DummyVideoEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  // Goes through the offered list, so without H.264 files even "H264" yields null.
  if (!NamedIn(format, GetSupportedFormats())) return nullptr;
  const int32_t type = DummyCodecTypeOf(format.name);
  // The stream is shared, the reader is new: encoders on the same file advance independently.
  return std::make_unique<DummyEncoder>(stream_, type, CreateDummyFrameReader(type));
}

// The encoder factory keeps only its stream; this one holds on to the configuration because
// GetSupportedFormats consults it at each call.
DummyVideoDecoderFactory::DummyVideoDecoderFactory(std::shared_ptr<vela::media::MvxConfig> config)
    : config_(vela::media::GetMvxConfig(config)) {}

std::vector<webrtc::SdpVideoFormat> DummyVideoDecoderFactory::GetSupportedFormats() const {
  // The H.264 formats, then this system's AV1 decoder formats (none).
  return SupportedH264Formats(config_);
}

std::unique_ptr<webrtc::VideoDecoder> DummyVideoDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  // Dummy files don't matter here: a decoder is made for any name in the H.264 list.
  if (!NamedIn(format, GetSupportedFormats())) return nullptr;
  return std::make_unique<DummyDecoder>();
}

std::unique_ptr<DummyVideoEncoderFactory> CreateDummyVideoEncoderFactory(
    std::shared_ptr<vela::media::MvxConfig> config) {
  return std::make_unique<DummyVideoEncoderFactory>(std::move(config));
}

std::unique_ptr<DummyVideoDecoderFactory> CreateDummyVideoDecoderFactory(
    std::shared_ptr<vela::media::MvxConfig> config) {
  return std::make_unique<DummyVideoDecoderFactory>(std::move(config));
}

}  // namespace zuv::base
