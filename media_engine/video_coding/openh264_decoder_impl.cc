/*
 * Turns H.264 access units into I420 frames through an OpenH264 decoder that is replaced when the
 * stream changes under it. Configure makes one through InitDecoder, which also raises
 * wait_for_key_frame_. Decode checks its state and input, swaps the decoder on a new coded size
 * or, under low delay, on a B slice, then feeds the unit and passes a ready picture to Deliver.
 * Deliver copies the planes into a pooled buffer and calls the registered callback before Decode
 * returns. Decode therefore needs a successful Configure and a registered callback first. Release
 * drops the decoder alone, so the sizes, the callback and the bitstream parser's state outlive a
 * reset.
 */
#include "media_engine/video_coding/openh264_decoder_impl.h"

#include <algorithm>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "common_video/h264/h264_common.h"
#include "rtc_base/bitstream_reader.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/metrics.h"

namespace vela::media {
namespace {

constexpr char kEventHistogram[] = "WebRTC.Video.H264DecoderImpl.Event";
constexpr int kEventInit = 0;
constexpr int kEventError = 1;
// Exclusive upper bound of the histogram: event values must stay below 16.
constexpr int kEventBoundary = 16;
// Pictures a pool may hold at once: a renderer's few, the engine's queue.
constexpr size_t kMaxPooledBuffers = 300;
// Slice bytes read for first_mb_in_slice and slice_type: two ue(v) of at
// most 63 bits each take 16 bytes, and 32 keep at least 21 once the
// emulation-prevention bytes (at most one in three) are dropped.
constexpr size_t kSliceHeaderBytes = 32;

// InitDecoder hands this to the library with the decoder object as context; the address labels
// each line, which tells several decoders apart in one log.
void TraceToLog(void* context, int level, const char* message) {
  if (!context) return;
  RTC_LOG(LS_INFO) << base::AddressText(context) << ": [wels]level:" << level << ", log:" << message;
}

}  // namespace

bool H264CarriesBSlice(rtc::ArrayView<const uint8_t> unit) {
  for (const webrtc::H264::NaluIndex& nalu : webrtc::H264::FindNaluIndices(unit.data(), unit.size())) {
    // One byte for the NAL header and at least one of slice header. The check also keeps the
    // unsigned payload_size - 1 below from wrapping on an empty unit.
    if (nalu.payload_size < 2) continue;
    const uint8_t* payload = unit.data() + nalu.payload_start_offset;
    const webrtc::H264::NaluType type = webrtc::H264::ParseNaluType(payload[0]);
    // Other NAL units, such as parameter sets and SEI, do not start with the two fields read
    // below.
    if (type != webrtc::H264::kSlice && type != webrtc::H264::kIdr) continue;
    const std::vector<uint8_t> rbsp =
        webrtc::H264::ParseRbsp(payload + 1, std::min(nalu.payload_size - 1, kSliceHeaderBytes));
    webrtc::BitstreamReader reader(rbsp);
    // Read only to get past it. With a first payload byte of 0xA0 (bits 1 010 0000), "1" gives
    // first_mb_in_slice 0 and "010" gives slice_type 1, a B slice.
    reader.ReadExponentialGolomb();  // first_mb_in_slice
    const uint32_t slice_type = reader.ReadExponentialGolomb();
    // Types 5 to 9 repeat 0 to 4 for pictures whose slices are all of one type, so 6 is B as well.
    // A slice of another type does not end the search, since one picture may mix types.
    if (reader.Ok() && (slice_type == 1 || slice_type == 6)) return true;
  }
  return false;
}

// low_delay_ is read through config_, the parameter being moved from by then, so config_ must stay
// declared before it. The pool does not zero its buffers, as Deliver writes all three planes. No
// decoder exists until Configure.
OpenH264DecoderImpl::OpenH264DecoderImpl(const OpenH264Library* library, std::shared_ptr<MvxConfig> config)
    : library_(library),
      config_(std::move(config)),
      low_delay_(GetMvxConfig(config_)->GetH264Config().force_low_delay_decoding),
      pool_(false, kMaxPooledBuffers) {
  RTC_LOG(LS_INFO) << "OpenH264DecoderImpl ctor, version:" << library_->version()
                   << ", low delay:" << (low_delay_ ? 1 : 0);
}

OpenH264DecoderImpl::~OpenH264DecoderImpl() { Release(); }

void OpenH264DecoderImpl::ReportInit() {
  // Counts one init per object, however often Configure runs.
  if (has_reported_init_) return;
  has_reported_init_ = true;
  RTC_HISTOGRAM_ENUMERATION(kEventHistogram, kEventInit, kEventBoundary);
}

void OpenH264DecoderImpl::ReportError() {
  if (has_reported_error_) return;
  has_reported_error_ = true;
  RTC_HISTOGRAM_ENUMERATION(kEventHistogram, kEventError, kEventBoundary);
}

bool OpenH264DecoderImpl::InitDecoder() {
  // A decoder still held is let go first: Configure twice leaks nothing.
  decoder_.reset();
  const bool trace = GetMvxConfig(config_)->GetH264Config().openh264_debug_log;
  // When this fails decoder_ stays null, and Decode returns WEBRTC_VIDEO_CODEC_UNINITIALIZED until
  // a later Configure succeeds.
  decoder_ = library_->CreateDecoder(trace ? &TraceToLog : nullptr, this);
  if (!decoder_) {
    ReportError();
    return false;
  }
  if (low_delay_) {
    // No OpenH264 here has a low-delay mode: the setting is only logged.
    RTC_LOG(LS_INFO) << "OpenH264DecoderImpl::InitDecode, enable low delay decoding";
  }
  wait_for_key_frame_ = true;
  return true;
}

bool OpenH264DecoderImpl::Configure(const Settings& settings) {
  const int64_t start_ms = rtc::TimeMillis();
  // Without a valid resolution the size is 0x0, so the first accepted frame with a coded size, say
  // 1280x720, counts as a size change and gets a new decoder.
  width_ = settings.max_render_resolution().Valid() ? settings.max_render_resolution().Width() : 0;
  height_ = settings.max_render_resolution().Valid() ? settings.max_render_resolution().Height() : 0;
  RTC_LOG(LS_INFO) << "codec OpenH264DecoderImpl::InitDecode. w=" << width_ << ", h=" << height_;
  ReportInit();
  if (settings.codec_type() != webrtc::kVideoCodecH264) {
    ReportError();
    return false;
  }
  if (!InitDecoder()) return false;
  // Reached only with a decoder made; the time reported runs from the entry of Configure and so
  // includes creating it.
  if (events_) {
    DecoderErrorItem item;
    item.hw = false;
    item.method = 2;
    item.code = 0;
    item.codec = EngineCodecType(webrtc::kVideoCodecH264);
    item.codecName = ImplementationName();
    item.width = static_cast<uint32_t>(width_);
    item.height = static_cast<uint32_t>(height_);
    item.profiles = "unknown";
    events_->OnDecodeTimeCost(item, static_cast<int32_t>(rtc::TimeMillis() - start_ms));
  }
  return true;
}

int32_t OpenH264DecoderImpl::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t OpenH264DecoderImpl::Release() {
  if (decoder_) {
    RTC_LOG(LS_INFO) << "OpenH264DecoderImpl::Release";
    decoder_.reset();
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoDecoder::DecoderInfo OpenH264DecoderImpl::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = ImplementationName();
  info.is_hardware_accelerated = false;
  return info;
}

int32_t OpenH264DecoderImpl::Decode(const webrtc::EncodedImage& input_image, bool /*missing_frames*/,
                                    int64_t /*render_time_ms*/) {
  if (!decoder_ || !callback_) {
    ReportError();
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!input_image.data() || input_image.size() == 0) {
    ReportError();
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  const bool key = input_image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  // Tested before the size, so a delta frame refused here leaves width_ and height_ alone and the
  // key frame that follows still triggers the reset.
  if (wait_for_key_frame_) {
    if (!key) return kKeyFrameAwaited;
    wait_for_key_frame_ = false;
  }
  const int width = static_cast<int>(input_image._encodedWidth);
  const int height = static_cast<int>(input_image._encodedHeight);
  // A frame that carries no coded size (0 in either dimension) keeps the present decoder.
  if (width * height != 0 && (width != width_ || height != height_)) {
    RTC_LOG(LS_INFO) << "OpenH264DecoderImpl::Decode, detect size change, from " << width_ << "x" << height_
                     << ", to " << width << "x" << height;
    width_ = width;
    height_ = height;
    Release();
    // InitDecoder raises wait_for_key_frame_ again, though this frame has already passed that
    // test; hence the flag is cleared once more below for a key frame.
    if (!InitDecoder()) {
      RTC_LOG(LS_ERROR) << "OpenH264DecoderImpl::Decode, failed to reset decoder";
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // A delta frame still goes to the fresh decoder; later ones wait for a
    // key frame.
    if (key) wait_for_key_frame_ = false;
  }
  if (low_delay_ && H264CarriesBSlice(rtc::MakeArrayView(input_image.data(), input_image.size()))) {
    RTC_LOG(LS_INFO) << "OpenH264DecoderImpl::Decode, has b frame -> reset decoder";
    // Cleared before InitDecoder so that it no longer logs low delay as enabled; it also spares
    // later units the B slice scan.
    low_delay_ = false;
    Release();
    if (!InitDecoder()) {
      RTC_LOG(LS_ERROR) << "OpenH264DecoderImpl::Decode, failed to reset decoder";
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // The frame still goes to the fresh decoder; what follows waits for a
    // key frame.
  }
  RTC_LOG(LS_VERBOSE) << "OpenH264DecoderImpl::Decode, frame length:" << input_image.size()
                      << ", type:" << static_cast<int>(input_image._frameType) << ", ts:" << input_image.Timestamp();
  OpenH264Library::Picture picture;
  bool ready = false;
  const int state = decoder_->Decode(input_image.data(), static_cast<int>(input_image.size()),
                                     input_image.Timestamp(), &picture, &ready);
  if (state != 0) {
    RTC_LOG(LS_ERROR) << "openh264_decode error, enumDecodeState:" << state;
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  absl::optional<uint8_t> qp;
  // Runs even when no picture is ready, because the parser must see the parameter sets to read the
  // QP of later slices.
  bitstream_parser_.ParseBitstream(rtc::MakeArrayView(input_image.data(), input_image.size()));
  if (absl::optional<int> last_qp = bitstream_parser_.GetLastSliceQp()) qp = static_cast<uint8_t>(*last_qp);
  return ready ? Deliver(picture, qp) : WEBRTC_VIDEO_CODEC_OK;
}

int32_t OpenH264DecoderImpl::Deliver(const OpenH264Library::Picture& picture, absl::optional<uint8_t> qp) {
  const int w = picture.width, h = picture.height;
  // The limits turn with the picture: 3112x4096 fits as portrait, while 4096x4096 is refused
  // because its height exceeds 3112.
  const bool fits = w >= h ? (w <= kMaxLongSide && h <= kMaxShortSide) : (w <= kMaxShortSide && h <= kMaxLongSide);
  if (w <= 0 || h <= 0 || !fits) {
    RTC_LOG(LS_ERROR) << "openh264_decode error, width:" << w << ", height:" << h;
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  if (!picture.planes[0] || !picture.planes[1] || !picture.planes[2]) {
    RTC_LOG(LS_ERROR) << "openh264_decode error, output is nullptr";
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  // A fresh buffer of the pool for each picture: one a sink still holds is
  // never written again.
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = pool_.CreateI420Buffer(w, h);
  // The pool gives null once kMaxPooledBuffers are all still held; this picture is then dropped.
  if (!buffer) {
    RTC_LOG(LS_ERROR) << "openh264_decode, i420 buffer null";
    return WEBRTC_VIDEO_CODEC_MEMORY;
  }
  // These two fields serve only to log each new output size once; the buffer above already has the
  // right size.
  if (w != output_width_ || h != output_height_) {
    output_width_ = w;
    output_height_ = h;
    RTC_LOG(LS_INFO) << "openh264_decode, create inner buffer for " << w << "x" << h;
  }
  libyuv::CopyPlane(picture.planes[0], picture.stride_y, buffer->MutableDataY(), buffer->StrideY(), w, h);
  // Chroma is rounded up: a picture 641 wide has 321 chroma columns, and w / 2 would leave the
  // last one unwritten.
  libyuv::CopyPlane(picture.planes[1], picture.stride_uv, buffer->MutableDataU(), buffer->StrideU(), (w + 1) / 2,
                    (h + 1) / 2);
  libyuv::CopyPlane(picture.planes[2], picture.stride_uv, buffer->MutableDataV(), buffer->StrideV(), (w + 1) / 2,
                    (h + 1) / 2);
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_us(0)
                                 .set_timestamp_rtp(static_cast<uint32_t>(picture.timestamp))
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .build();
  // callback_ is not null here, as Decode checked it. No decode time is given, and qp is empty
  // when the parser found none. The RTP timestamp is the one that came back with the picture.
  callback_->Decoded(frame, absl::nullopt, qp);
  return WEBRTC_VIDEO_CODEC_OK;
}

}  // namespace vela::media
