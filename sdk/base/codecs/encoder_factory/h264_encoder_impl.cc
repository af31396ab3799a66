/*
 * Encodes H.264 with OpenH264, running one library encoder for each simulcast stream inside a
 * single object. InitEncode builds the per-layer state and ends by allocating the start bitrate,
 * which is what switches layers on; SetRates and the layer switches then steer them while Encode
 * walks the layers from largest to smallest, scaling each picture from the one before and handing
 * every result to the registered callback. The per-layer vectors run in that encoder order, i,
 * while callers count streams from the smallest, s, so s = n - 1 - i is applied at each border. An
 * empty encoders_ means uninitialised: Release brings that state about, and Encode and
 * SetRateAllocation refuse to work in it. Only the frame rate keepers carry their own lock; the
 * other state here is used without one.
 */
#include "sdk/base/codecs/encoder_factory/h264_encoder_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_coding/codecs/interface/common_constants.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/codecs/encoder_factory/simulcast_rate_allocator_mk2.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"
#include "system_wrappers/include/metrics.h"
#include "third_party/libyuv/include/libyuv/scale.h"
#include "third_party/openh264/src/codec/api/svc/codec_api.h"
#include "third_party/openh264/src/codec/api/svc/codec_ver.h"

namespace vela::media {

namespace {

// Serves both as the implementation name in GetEncoderInfo and as the codec name in the reports to
// the error callback; tests compare against it.
constexpr char kImplementationName[] = "OpenH264";
// The exclusive upper bound of the event histogram, so new event values have to stay below it.
constexpr int kHistogramBoundary = 16;
constexpr int kEventInit = 0;
constexpr int kEventError = 1;

// Bytes of a tightly packed I420 picture. Odd sizes round the chroma planes up: 5x3 gives 15 + 2 *
// 3 * 2 = 27. The casts come before the products so that large pictures are not multiplied in int.
// An empty or negative size gives 0.
size_t I420Size(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
}

webrtc::VideoFrameType OutputFrameType(EVideoFrameType type) {
  switch (type) {
    case videoFrameTypeIDR:
      return webrtc::VideoFrameType::kVideoFrameKey;
    case videoFrameTypeI:
    case videoFrameTypeP:
    case videoFrameTypeSkip:
    case videoFrameTypeIPMixed:
      return webrtc::VideoFrameType::kVideoFrameDelta;
    default:
      return webrtc::VideoFrameType::kEmptyFrame;
  }
}

// One picture's planes.
struct Planes {
  // Borrowed pointers into the input picture or a layer's scaling buffer; they hold just for the
  // Encode call that set them.
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int stride_y, stride_u, stride_v;
  int width, height;
};

}  // namespace

// Takes the profile from the format's profile-level-id. An id that does not parse leaves the
// default profile of the settings, while a format without one gets the WebRTC parser's own
// default.
H264EncoderSettings H264EncoderSettingsForFormat(const webrtc::SdpVideoFormat& format) {
  H264EncoderSettings settings;
  const absl::optional<webrtc::H264ProfileLevelId> id = webrtc::ParseSdpForH264ProfileLevelId(format.parameters);
  if (id) settings.profile = id->profile;
  // Main counts as well as the High profiles. CreateEncoderParams uses the flag to permit CABAC,
  // which Main allows too, and to permit a forced High profile.
  settings.high_profile_supported = settings.profile == webrtc::H264Profile::kProfileHigh ||
                                    settings.profile == webrtc::H264Profile::kProfileConstrainedHigh ||
                                    settings.profile == webrtc::H264Profile::kProfileMain;
  return settings;
}

// ---- LayerConfig and FrameRateKeeper ----------------------------------------

bool H264EncoderImpl::LayerConfig::SetStreamState(bool send) {
  VELA_LOG(INFO) << "codec H264EncoderImpl::LayerConfig::SetStreamState. new:" << send << ", current:" << sending
                 << ", index:" << simulcast_idx;
  // Only the change from off to on asks for a key frame, since receivers have nothing to decode
  // from after a pause. A layer forced off refuses the change, returns false and stays as it was;
  // switching off always succeeds.
  if (send && !sending) {
    if (!allow_sending) return false;
    key_frame_request = true;
  }
  sending = send;
  return true;
}

// The lower of the two rates wins, whichever setter ran last. With a target of 30 and an adapted
// rate of 15 the output is 15; if the target then falls to 10, adapted_ clears and the output is
// 10.
void H264EncoderImpl::FrameRateKeeper::SetTargetFps(int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_fps_ = fps;
  adapted_ = adapted_fps_ < fps;
}

// Recomputes the same comparison from the other side, so the order in which target and adapted
// rate arrive does not matter.
void H264EncoderImpl::FrameRateKeeper::SetAdaptedFps(int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapted_fps_ = fps;
  adapted_ = fps < target_fps_;
}

int32_t H264EncoderImpl::FrameRateKeeper::GetOutputFps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return adapted_ ? adapted_fps_ : target_fps_;
}

// Thins frames to the adapted rate by a moving deadline. At 10 fps the interval is 100 ms: a first
// frame at 1000 ms is kept and sets the deadline to 1050, 1033 is dropped, 1067 is kept and moves
// it to 1150, 1100 and 1133 are dropped, and 1167 is kept. So 30 fps input comes out at 10.
bool H264EncoderImpl::FrameRateKeeper::ShouldKeep(int64_t t_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An adapted rate of zero or less drops everything that asks. Key frames still pass, as Encode
  // does not ask for them.
  if (adapted_fps_ <= 0) return false;
  if (!adapted_) return true;
  const int64_t interval = 1000000000 / adapted_fps_;
  // The integer division gives 0 for rates above 1000000000, and with a zero interval no deadline
  // could advance.
  if (interval == 0) return true;
  if (has_next_) {
    // Differences of times far apart must not overflow.
    const int64_t diff = t_ns >= next_time_ns_ ? t_ns - next_time_ns_ : next_time_ns_ - t_ns;
    // A frame two or more intervals from the deadline on either side, as after a pause or a clock
    // jump, does not use the old schedule; it falls through, is kept and starts a new one.
    const bool near = diff >= 0 && diff < 2 * interval;
    if (near) {
      if (t_ns >= next_time_ns_) {
        // The deadline moves on from its own last value and not from the frame's time, so jitter
        // in arrival does not add up and lower the average rate.
        next_time_ns_ += interval;
        return true;
      }
      return false;
    }
  }
  has_next_ = true;
  // Starting half an interval ahead puts the deadline between two expected frames, so a frame that
  // arrives slightly early is still kept.
  next_time_ns_ = t_ns + interval / 2;
  return true;
}

// At least one byte is allocated even for a capacity of 0, but capacity_ keeps the given value, so
// nothing can be stored in such a buffer. The bytes start uninitialised.
H264EncoderImpl::LayerBuffer::LayerBuffer(size_t capacity)
    : bytes_(new uint8_t[std::max<size_t>(capacity, 1)]), capacity_(capacity) {}

// Crashes instead of accepting a size beyond the allocation; OutputBuffer has to pick a large
// enough buffer first.
void H264EncoderImpl::LayerBuffer::set_size(size_t size) {
  RTC_CHECK_LE(size, capacity_);
  size_ = size;
}

// ---- Object -----------------------------------------------------------------

H264EncoderImpl::H264EncoderImpl(const webrtc::SdpVideoFormat& /*description*/, std::shared_ptr<MvxConfig> config,
                                 H264EncoderSettings settings)
    : settings_(settings), config_(std::move(config)) {
  // Reserving adds no elements: encoders_ stays empty, so Encode and SetRateAllocation report an
  // uninitialised encoder until InitEncode resizes it.
  bitstream_parsers_.reserve(4);
  encoders_.reserve(4);
  configurations_.reserve(4);
  encoded_images_.reserve(4);
  encoded_image_buffers_.reserve(4);
  encoder_params_.reserve(4);
  tl0sync_limits_.reserve(4);
  downscaled_buffers_.reserve(3);
  OpenH264Version version;
  WelsGetCodecVersionEx(&version);
  VELA_LOG_T(INFO) << "H264EncoderImpl ctor, version:" << version.uMajor << "." << version.uMinor << "."
                   << version.uRevision << "." << version.uReserved;
}

// The library encoders are raw pointers, which the vector would not free by itself.
H264EncoderImpl::~H264EncoderImpl() {
  Release();
}

// With no configuration of its own the object passes null here, which selects the process
// configuration.
MvxConfig* H264EncoderImpl::config() const {
  return GetMvxConfig(config_.get());
}

// Runs as a plain C callback, so it has no object of its own. The context is the pointer
// SetupTrace registered, and it is used only as an address that tells the lines of different
// encoders apart.
void H264EncoderImpl::OpenH264Trace(void* context, int level, const char* message) {
  if (!context || !message || rtc::LogMessage::IsNoop(rtc::LS_INFO)) return;
  // The library's errors and warnings keep their weight in the log.
  const rtc::LoggingSeverity severity =
      level == WELS_LOG_ERROR ? rtc::LS_ERROR : level == WELS_LOG_WARNING ? rtc::LS_WARNING : rtc::LS_INFO;
  RTC_LOG_V(severity) << vela::base::AddressText(context) << ": [wels]level:" << level << ", log:" << message;
}

// The flag lives as long as the object: neither Release nor a second InitEncode clears it, so
// reconfigurations do not count as new encoders.
void H264EncoderImpl::ReportInit() {
  RTC_HISTOGRAM_ENUMERATION("WebRTC.Video.H264EncoderImpl.Event", kEventInit, kHistogramBoundary);
  has_reported_init_ = true;
}

void H264EncoderImpl::ReportError() {
  RTC_HISTOGRAM_ENUMERATION("WebRTC.Video.H264EncoderImpl.Event", kEventError, kHistogramBoundary);
  has_reported_error_ = true;
}

// Failures may repeat with every frame; counting one for each object lets the histogram show how
// many encoders failed and not how many frames.
void H264EncoderImpl::ReportErrorOnce() {
  if (!has_reported_error_) ReportError();
}

void H264EncoderImpl::SetupTrace(ISVCEncoder* encoder, const char* where) {
  // Always a callback into the log: the library's default trace writes to
  // the application's stderr. The debug section raises the level.
  WelsTraceCallback trace = &H264EncoderImpl::OpenH264Trace;
  // SetOption reads its value through a pointer, so the function and the context each need a
  // variable whose address can be passed.
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace);
  void* context = this;
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
  const Open264DebugConfig debug = config()->GetOpenH264DebugConfig();
  if (debug.is_enable) {
    // Keeps the low six bits of the configured level: 64 becomes 0, and 63 stays 63.
    int level = debug.log_level & 0x3f;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    VELA_LOG_T(INFO) << where << ", openh264 debuglog is enabled, level=" << level;
  }
}

// Can be 0 while one layer is being encoded, as InitEncode also accepts a codec without a stream
// table. UpdateSimulcastConfig then skips every entry it is given.
int32_t H264EncoderImpl::SimulcastCount() const {
  return std::min<int32_t>(codec_.numberOfSimulcastStreams, webrtc::kMaxSimulcastStreams);
}

// The callback is not owned and survives Release and InitEncode. Setting null makes the next
// Encode return the uninitialised error.
int32_t H264EncoderImpl::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  encoded_image_callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// InitEncode reports its duration to this callback, so it has to be registered before InitEncode
// for that report to arrive.
void H264EncoderImpl::RegisterEncodeErrorCallback(EncodeErrorCallback* callback) {
  VELA_LOG_T(INFO) << "H264EncoderImpl::Encode RegisterEncodeErrorCallback";
  encode_error_callback_ = callback;
}

// supports_simulcast is what lets the simulcast adapter pass the whole stream table to this one
// object. The QP thresholds give the engine's quality scaler its range, and I420 is preferred
// because other input is converted in Encode.
webrtc::VideoEncoder::EncoderInfo H264EncoderImpl::GetEncoderInfo() const {
  EncoderInfo info;
  info.supports_native_handle = false;
  info.implementation_name = kImplementationName;
  info.scaling_settings = ScalingSettings(kLowQpThreshold, kHighQpThreshold);
  info.is_hardware_accelerated = false;
  info.supports_simulcast = true;
  info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
  return info;
}

// Frees the library encoders and clears most per-layer state; calling it again does no harm.
// Callbacks, frame rate keepers, the report flags and the scaled input buffer are kept for a later
// InitEncode.
int32_t H264EncoderImpl::Release() {
  while (!encoders_.empty()) {
    ISVCEncoder* encoder = encoders_.back();
    if (encoder) {
      // An encoder that cannot be uninitialised is abandoned, not destroyed.
      if (encoder->Uninitialize() == 0) {
        WelsDestroySVCEncoder(encoder);
        VELA_LOG_T(INFO) << "H264EncoderImpl::Release, destory wels encoder";
      }
    }
    encoders_.pop_back();
  }
  downscaled_buffers_.clear();
  // This also forgets the forced-off and pending key frame marks, which is why InitEncode copies
  // the configurations before it calls Release.
  configurations_.clear();
  encoded_images_.clear();
  encoded_image_buffers_.clear();
  pictures_.clear();
  tl0sync_limits_.clear();
  VELA_LOG_T(INFO) << "H264EncoderImpl::Release done";
  return WEBRTC_VIDEO_CODEC_OK;
}

// ---- Rates and layers -------------------------------------------------------

void H264EncoderImpl::SetEncoderFrameRate(size_t i) {
  // A slot can be null after UpdateSimulcastConfig failed to create a replacement encoder.
  if (!encoders_[i]) return;
  // The library reads this option as a float, so the integer rate needs a float variable to point
  // at.
  float fps = static_cast<float>(framerate_keepers_[i]->GetOutputFps());
  encoders_[i]->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
}

// Rates below 1 fps are ignored and the ones in force stay. Others round to the nearest integer,
// 29.97 to 30 and 1.4 to 1, so SetRateAllocation does not get 0 from here.
void H264EncoderImpl::SetRates(const RateControlParameters& parameters) {
  if (parameters.framerate_fps < 1.0) {
    VELA_LOG_T(WARNING) << "H264EncoderImpl::SetRates, frame rate " << parameters.framerate_fps
                        << " ignored, total:" << parameters.bitrate.get_sum_bps();
    return;
  }
  SetRateAllocation(parameters.bitrate, static_cast<uint32_t>(parameters.framerate_fps + 0.5));
}

// Applies one bitrate per stream and one frame rate to all. A layer's bitrate also acts as its
// switch: zero stops it, and a later non-zero value starts it again with a key frame.
int32_t H264EncoderImpl::SetRateAllocation(const webrtc::VideoBitrateAllocation& allocation, uint32_t framerate) {
  if (encoders_.empty()) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  if (framerate == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  const size_t n = encoders_.size();
  // A total of zero pauses every layer but returns before the stored targets and the frame rate
  // are touched. SetStreamState runs only if something was sending, so repeated zero updates do
  // not fill the log.
  if (allocation.get_sum_bps() == 0) {
    const bool any = std::any_of(configurations_.begin(), configurations_.end(),
                                 [](const LayerConfig& c) { return c.sending; });
    if (any) {
      VELA_LOG_T(INFO) << "H264EncoderImpl::SetRateAllocation, encoder paused due to ZERO bps";
      for (LayerConfig& c : configurations_) c.SetStreamState(false);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  codec_.maxFramerate = framerate;
  for (size_t i = 0; i < n; ++i) {
    // Converts to the stream index. With three layers, i = 0 is the largest picture and reads the
    // allocation of stream 2.
    const size_t s = n - 1 - i;
    LayerConfig& layer = configurations_[i];
    // Taken before the update, so that the end of the loop can tell whether anything changed and
    // needs a log line.
    const uint32_t previous_bps = layer.target_bps;
    const int32_t previous_fps = framerate_keepers_[i]->GetOutputFps();
    layer.target_bps = allocation.GetSpatialLayerSum(s);
    if (layer.target_bps == 0) {
      if (layer.sending) {
        VELA_LOG_T(INFO) << "H264EncoderImpl::SetRateAllocation. layer shutdown, index:" << s;
        layer.SetStreamState(false);
      }
      continue;
    }
    // A layer switched off by TurnOffLayers without force starts again here at the next non-zero
    // rate. One that was forced off is refused and its encoder options stay as they are.
    if (!layer.sending && !layer.SetStreamState(true)) {
      VELA_LOG_T(INFO) << "H264EncoderImpl::SetRateAllocation, failed to start sending";
      continue;
    }
    // Without rate control (constant QP) the library takes no bitrate: a
    // set one makes its next EncodeFrame fail.
    if (encoders_[i] && encoder_params_[i].ext.iRCMode != RC_OFF_MODE) {
      SBitrateInfo rate{};
      rate.iLayer = SPATIAL_LAYER_ALL;
      // The target is unsigned 32 bits wide and the library's field is an int: values above
      // 2147483647 would turn negative without the limit.
      rate.iBitrate = static_cast<int>(std::min<uint32_t>(layer.target_bps, std::numeric_limits<int>::max()));
      // The maximum goes first, so that a rising target does not stand above the old maximum
      // between the two calls. Both get the same value, which replaces the max_bps given at
      // initialisation.
      encoders_[i]->SetOption(ENCODER_OPTION_MAX_BITRATE, &rate);
      encoders_[i]->SetOption(ENCODER_OPTION_BITRATE, &rate);
    }
    // The encoder is then told the keeper's output, not this target: with 30 here and an adapted
    // rate of 15 it plans its bits for the 15 frames that ShouldKeep lets through.
    framerate_keepers_[i]->SetTargetFps(static_cast<int32_t>(framerate));
    SetEncoderFrameRate(i);
    // The engine sets its rates as often as every frame: a layer's line
    // only when its rates changed.
    const int32_t fps = framerate_keepers_[i]->GetOutputFps();
    if (layer.target_bps != previous_bps || fps != previous_fps) {
      VELA_LOG_T(INFO) << "H264EncoderImpl::SetRateAllocation. layer bitrate:" << layer.target_bps
                       << ", fps:" << fps << ", index:" << s;
    }
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// Scales a stream's present output rate by first/second and returns the new whole rate, or -1 if
// refused. The base is the current output, so calls compound: 1/2 turns 30 into 15, and the same
// call again gives 7.5, stored as 7. A second value of 0 goes back to the layer's maximum.
int32_t H264EncoderImpl::SetAdaptedFramerateRatio(int32_t stream, std::pair<int32_t, int32_t> ratio) {
  const int32_t n = static_cast<int32_t>(configurations_.size());
  if (stream < 0 || stream >= n) {
    VELA_LOG_T(INFO) << "H264EncoderImpl::SetAdaptedFramerateRatio, fail to set, index:" << stream;
    return -1;
  }
  // The range check above also covers the time before InitEncode and after Release, when n is 0
  // and every stream is refused.
  const size_t i = static_cast<size_t>(n - 1 - stream);
  const LayerConfig& layer = configurations_[i];
  FrameRateKeeper& keeper = *framerate_keepers_[i];
  const int32_t output = keeper.GetOutputFps();
  const float fps = ratio.second == 0 ? layer.max_frame_rate
                                      : static_cast<float>(output) * static_cast<float>(ratio.first) /
                                            static_cast<float>(ratio.second);
  VELA_LOG_T(INFO) << "H264EncoderImpl::SetAdaptedFramerateRatio, get keeper's output fps:" << output
                   << ", index:" << stream << ", ratio:" << ratio.first << "|" << ratio.second << ", new fps:" << fps;
  // Inclusive bounds; NaN fails both.
  if (!(fps >= layer.min_frame_rate && fps <= layer.max_frame_rate)) {
    VELA_LOG_T(INFO) << "H264EncoderImpl::SetAdaptedFramerateRatio, fail to set, index:" << stream;
    return -1;
  }
  // Truncated only after the bounds check, so it is the exact rate that has to lie within the
  // limits.
  const int32_t truncated = static_cast<int32_t>(fps);
  VELA_LOG_T(INFO) << "H264EncoderImpl::SetAdaptedFramerateRatio, set to keeper, target fps:" << fps
                   << ", index:" << stream;
  keeper.SetAdaptedFps(truncated);
  if (encoders_.size() > i && encoders_[i]) {
    SetEncoderFrameRate(i);
    VELA_LOG_T(INFO) << "H264EncoderImpl::SetAdaptedFramerateRatio, set to encoder's option, fps:"
                     << keeper.GetOutputFps();
  }
  return truncated;
}

// Takes stream indices and ignores those out of range. Without force the pause lasts until the
// next non-zero bitrate for the layer; with force it lasts until TurnOnLayers is called with
// force, even across InitEncode.
int32_t H264EncoderImpl::TurnOffLayers(const std::vector<int32_t>& streams, bool force) {
  const int32_t n = static_cast<int32_t>(configurations_.size());
  for (int32_t s : streams) {
    if (s < 0 || s >= n) continue;
    LayerConfig& layer = configurations_[n - 1 - s];
    VELA_LOG_T(VERBOSE) << "H264EncoderImpl::TurnOffLayers, index:" << s;
    if (force) layer.allow_sending = false;
    if (layer.sending) layer.SetStreamState(false);
  }
  return 0;
}

// Without force, a layer that was forced off stays off, because SetStreamState refuses it. Naming
// a layer that is already sending does nothing, so no extra key frame is made.
int32_t H264EncoderImpl::TurnOnLayers(const std::vector<int32_t>& streams, bool force) {
  const int32_t n = static_cast<int32_t>(configurations_.size());
  for (int32_t s : streams) {
    if (s < 0 || s >= n) continue;
    const int32_t i = n - 1 - s;
    LayerConfig& layer = configurations_[i];
    VELA_LOG_T(VERBOSE) << "H264EncoderImpl::TurnOnLayers, idx:" << i;
    // Permission has to be given before the switch below, which would otherwise be refused.
    if (force) layer.allow_sending = true;
    if (!layer.sending) layer.SetStreamState(true);
  }
  return 0;
}

// ---- Parameters -------------------------------------------------------------

H264EncoderImpl::EncoderParams H264EncoderImpl::CreateEncoderParams(size_t i) const {
  // The library fills in its defaults through the layer's own encoder, so callers store the new
  // encoder in encoders_[i] before they ask for parameters.
  RTC_CHECK(i < encoders_.size() && encoders_[i]);
  const LayerConfig& layer = configurations_[i];
  MvxConfig* config = this->config();
  EncoderParams params;
  SEncParamExt& p = params.ext;
  // Has to come first: it fills the whole structure, and everything below overrides single fields
  // of it.
  encoders_[i]->GetDefaultParams(&p);

  const bool screen = codec_.mode == webrtc::VideoCodecMode::kScreensharing;
  // Screen sharing with flow set is encoded like camera video: it takes the camera QP range and
  // usage type, and further down it loses frame skipping.
  if (!screen || settings_.flow) {
    const CameraVideoConfig camera = config->GetCameraVideoConfig();
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iMaxQp = camera.max_qp;
    p.iMinQp = camera.min_qp;
    if (!screen) VELA_LOG_T(INFO) << "H264EncoderImpl::CreateEncoderParams, kRealtimeVideo, qp:" << p.iMinQp << "~" << p.iMaxQp;
  } else {
    const ScreenShareConfig screen_config = config->GetScreenShareConfig();
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iMaxQp = screen_config.max_qp;
    p.iMinQp = screen_config.min_qp;
  }
  if (screen) {
    const bool bgd = config->GetH264ExtConfig().enable_bgd;
    // The setting can only switch background detection off; when it is enabled, the library's
    // default stands.
    if (!bgd) p.bEnableBackgroundDetection = false;
    VELA_LOG_T(INFO) << "H264EncoderImpl::CreateEncoderParams, kScreensharing, qp:" << p.iMinQp << "~" << p.iMaxQp
                     << ", usage:" << p.iUsageType << ", bgd:" << bgd;
  }

  p.iPicWidth = layer.width;
  p.iPicHeight = layer.height;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = static_cast<int>(std::min<uint32_t>(layer.target_bps, std::numeric_limits<int>::max()));
  p.iMaxBitrate = static_cast<int>(std::min<uint32_t>(layer.max_bps, std::numeric_limits<int>::max()));
  p.fMaxFrameRate = layer.max_frame_rate;
  p.iTemporalLayerNum = layer.num_temporal_layers;
  p.bEnableAdaptiveQuant = false;

  // Constant QP: both limits and the layer QP take the codec's qpMax, so a qpMax of 30 gives a
  // range of 30 to 30. The block has to stay above the copies into the spatial layer, which would
  // otherwise pick up the bitrates it sets to zero.
  if (settings_.fixed_qp) {
    p.iRCMode = RC_OFF_MODE;
    p.iTargetBitrate = 0;
    p.iMaxBitrate = 0;
    p.iMaxQp = static_cast<int>(codec_.qpMax);
    p.iMinQp = static_cast<int>(codec_.qpMax);
    p.sSpatialLayers[0].iDLayerQp = static_cast<int>(codec_.qpMax);
  }

  const H264Config h264 = config->GetH264Config();
  p.bEnableFrameSkip = (screen && settings_.flow) ? false : layer.frame_dropping_on;
  params.static_frame_skip = h264.enable_static_skip;
  // Only 0 and 2 are passed on; any other configured value, 1 included, becomes 0.
  params.poc_type = h264.poc_type == 2 ? 2 : 0;

  params.scc_detect = false;
  p.iMultipleThreadIdc = 1;
  p.uiMaxNalSize = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // A negative interval is raised to 0 first, because the cast would turn -1 into 4294967295.
  p.uiIntraPeriod = static_cast<unsigned int>(std::max(layer.key_frame_interval, 0));
  // Each library encoder has a single spatial layer, as simulcast uses separate encoders. It
  // repeats the picture's size, rate and bitrates, so these lines have to follow every change to
  // those fields.
  SSpatialLayerConfig& spatial = p.sSpatialLayers[0];
  spatial.iVideoWidth = p.iPicWidth;
  spatial.iVideoHeight = p.iPicHeight;
  spatial.fFrameRate = p.fMaxFrameRate;
  spatial.iSpatialBitrate = p.iTargetBitrate;
  spatial.iMaxSpatialBitrate = p.iMaxBitrate;

  // With this configuration disabled, the library's default profile and entropy mode stand, and
  // there are no B frames.
  if (h264.is_enable) {
    bool force_high = (h264.force_high_profile_4_camera && !screen) || (h264.force_high_profile_4_screen && screen);
    // A lowest peer version of 10 or less blocks two features below, the forced High profile and B
    // frames.
    const bool old_peers = config->GetSimulcastConfig().lowest_valid_version <= 10;
    if (force_high && old_peers) {
      VELA_LOG_T(WARNING) << "H264EncoderImpl::CreateEncoderParams, ignoring force high profile";
      force_high = false;
    }
    // High profile only where the negotiated profile allows it.
    if (!settings_.high_profile_supported) force_high = false;
    VELA_LOG_T(INFO) << "H264EncoderImpl::CreateEncoderParams, force high:" << force_high
                     << ", support high:" << settings_.high_profile_supported
                     << ", profile:" << static_cast<int>(settings_.profile) << ", poc_type:" << params.poc_type;
    const webrtc::H264Profile profile = settings_.profile;
    const bool high_family = profile == webrtc::H264Profile::kProfileHigh ||
                             profile == webrtc::H264Profile::kProfileConstrainedHigh ||
                             profile == webrtc::H264Profile::kProfileMain;
    // CABAC is not part of the Baseline profiles, so they get 0 here. Main and the High profiles
    // get 1 without being forced.
    p.iEntropyCodingModeFlag = settings_.high_profile_supported && (force_high || high_family) ? 1 : 0;
    VELA_LOG_T(INFO) << "OpenH264 Entropy Coding Mode Flag: " << p.iEntropyCodingModeFlag;
    switch (profile) {
      case webrtc::H264Profile::kProfileConstrainedBaseline:
      case webrtc::H264Profile::kProfileBaseline:
        spatial.uiProfileIdc = PRO_BASELINE;
        break;
      case webrtc::H264Profile::kProfileMain:
        spatial.uiProfileIdc = PRO_MAIN;
        break;
      case webrtc::H264Profile::kProfileConstrainedHigh:
      case webrtc::H264Profile::kProfileHigh:
        spatial.uiProfileIdc = PRO_HIGH;
        break;
      default:
        // Profiles without a case here are left for the library to decide.
        spatial.uiProfileIdc = PRO_UNKNOWN;
        break;
    }
    // Comes after the switch so that it wins: a negotiated Main stream is raised to High when
    // forcing is on. Baseline cannot get here with force_high set, as the profile check above
    // cleared it.
    if (force_high) spatial.uiProfileIdc = PRO_HIGH;
    VELA_LOG_T(INFO) << "OpenH264 SpatialLayers ProfileIdc: " << static_cast<int>(spatial.uiProfileIdc);
    if (!screen) {
      // Values outside 0 to 100 all become 100, negative ones too: 150 and -1 give 100, while 80
      // stays 80. Screen sharing keeps the initial value.
      params.wscale = (h264.wscale > 100 || h264.wscale < 0) ? 100 : h264.wscale;
      VELA_LOG_T(INFO) << "OpenH264  wscale: " << params.wscale;
    }
    int32_t b = layer.b_frame_count;
    if (b > 0 && old_peers) {
      VELA_LOG_T(WARNING) << "H264EncoderImpl::CreateEncoderParams, ignoring b frames";
      b = 0;
    }
    VELA_LOG_T(INFO) << "OpenH264 config b frames:" << b << ", runtime supported:" << settings_.b_frame_supported;
    // The test is on the usage type and not on the screen flag, so screen sharing with flow set
    // may use B frames.
    if (b > 0 && settings_.b_frame_supported && p.iUsageType != SCREEN_CONTENT_REAL_TIME) {
      params.b_frame_num = b;
      // One B frame has nothing to build a pyramid from: a count of 1 gives 0, and 2 or more gives
      // 1.
      params.b_frame_pyramid = b != 1 ? 1 : 0;
      p.iComplexityMode = HIGH_COMPLEXITY;
      // These assignments override choices made earlier in this method, such as the layer's frame
      // dropping and the configured wscale, so the block has to stay behind them.
      p.bEnableFrameSkip = false;
      p.bEnableBackgroundDetection = false;
      p.bEnableSceneChangeDetect = false;
      p.bEnableAdaptiveQuant = true;
      params.wscale = 100;
      VELA_LOG_T(INFO) << "OpenH264 use B frame, " << params.b_frame_num << ", skip:" << p.bEnableFrameSkip;
    }
  }
  VELA_LOG_T(INFO) << "OpenH264 version is " << OPENH264_MAJOR << "." << OPENH264_MINOR;
  // Non-interleaved packetization: one slice per picture.
  spatial.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  spatial.sSliceArgument.uiSliceNum = 1;
  return params;
}

// ---- InitEncode ---------------------------------------------------------------

int H264EncoderImpl::InitEncode(const webrtc::VideoCodec* inst, const Settings& settings) {
  // This log line runs before the parameter check, hence its own test for null.
  if (inst) {
    VELA_LOG_T(INFO) << "codec H264EncoderImpl::InitEncode. w=" << inst->width << ", h=" << inst->height
                     << ", mode=" << static_cast<int>(inst->mode)
                     << ", numofstream:" << static_cast<int>(inst->numberOfSimulcastStreams);
  }
  const int64_t start_ms = rtc::TimeMillis();
  if (!has_reported_init_) ReportInit();
  // Bad parameters are refused before Release, so an encoder that is already running goes on with
  // its old configuration.
  if (!inst || inst->codecType != webrtc::kVideoCodecH264 || inst->maxFramerate == 0 || inst->width == 0 ||
      inst->height == 0) {
    ReportErrorOnce();
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  // A layer forced off stays off, and a pending key frame stays pending,
  // through a reconfiguration.
  const std::vector<LayerConfig> previous = configurations_;
  Release();

  // No stream table means one layer of the codec's own size.
  size_t n = inst->numberOfSimulcastStreams == 0 ? 1 : inst->numberOfSimulcastStreams;
  if (n > webrtc::kMaxSimulcastStreams) {
    VELA_LOG_T(WARNING) << "H264EncoderImpl::InitEncode, " << n << " simulcast streams, encoding the first "
                        << webrtc::kMaxSimulcastStreams;
    n = webrtc::kMaxSimulcastStreams;
  }
  // One fewer than the layers: the largest takes the input directly or uses scaled_input_buffer_,
  // so encoder layer i finds its buffer at i - 1.
  downscaled_buffers_.resize(n - 1);
  encoded_images_.resize(n);
  encoded_image_buffers_.resize(n);
  encoders_.resize(n, nullptr);
  pictures_.resize(n);
  configurations_.resize(n);
  for (size_t i = 0; i < n && i < previous.size(); ++i) {
    configurations_[i].allow_sending = previous[i].allow_sending;
    configurations_[i].key_frame_request = previous[i].key_frame_request;
  }
  encoder_params_.resize(n);
  while (framerate_keepers_.size() < n) framerate_keepers_.push_back(std::make_unique<FrameRateKeeper>());
  // Existing keepers are reused and so remember their target rate; only surplus ones are dropped.
  framerate_keepers_.resize(n);
  output_bytes_.resize(n);
  bitstream_parsers_.resize(n);
  tl0sync_limits_.resize(n);

  number_of_cores_ = settings.number_of_cores;
  max_payload_size_ = settings.max_payload_size;
  codec_ = *inst;
  codec_.numberOfSimulcastStreams = static_cast<unsigned char>(std::min<size_t>(codec_.numberOfSimulcastStreams, n));
  // Fills in stream 0 so that the loop below can read every size from the same table. Bitrates
  // left at zero there fall back to the codec's.
  if (inst->numberOfSimulcastStreams == 0) {
    codec_.simulcastStream[0].width = codec_.width;
    codec_.simulcastStream[0].height = codec_.height;
  }
  MvxConfig* config = this->config();
  const int temporal_layers = codec_.H264()->numberOfTemporalLayers;
  const std::shared_ptr<SimulcastConfigHelper> helper = config->GetSimulcastConfigHelper();
  const bool simulcast_layers = helper && helper->IsSimulcastEnabled();
  const int32_t config_b_frames = config->GetH264Config().b_frame_count;

  for (size_t i = 0; i < n; ++i) {
    const size_t s = n - 1 - i;
    const webrtc::SimulcastStream& stream = codec_.simulcastStream[s];
    // At most two temporal layers are supported. Release has already run by now, so this failure
    // leaves the object uninitialised.
    if (temporal_layers > 2) {
      Release();
      return WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED;
    }
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) {
      VELA_LOG_T(ERROR) << "Failed to create OpenH264 encoder";
      // Also frees the encoders made for the larger layers earlier in the loop, so a failed
      // initialisation leaves none behind.
      Release();
      ReportErrorOnce();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // Stored before it is initialised: CreateEncoderParams needs it in place, and Release can then
    // destroy it if InitializeExt fails.
    encoders_[i] = encoder;
    SetupTrace(encoder, "H264EncoderImpl::InitEncode");

    LayerConfig& layer = configurations_[i];
    layer.simulcast_idx = static_cast<int32_t>(s);
    // Layers start switched off. SetRateAllocation at the end turns on those that get a bitrate,
    // and that change is what requests their first key frame.
    layer.sending = false;
    layer.width = stream.width;
    layer.height = stream.height;
    // A stream rate of 1 or less counts as not set and gives way to the codec's rate.
    layer.max_frame_rate = stream.maxFramerate > 1.0f ? stream.maxFramerate : static_cast<float>(codec_.maxFramerate);
    layer.min_frame_rate = settings_.streams[s].min_framerate;
    layer.frame_dropping_on = codec_.GetFrameDropEnabled();
    layer.key_frame_interval = codec_.H264()->keyFrameInterval;
    layer.b_frame_count = simulcast_layers ? settings_.streams[s].b_frame_count : config_b_frames;
    layer.num_temporal_layers = temporal_layers == 0 ? 1 : temporal_layers;
    // Ends any earlier adaptation and also enforces the stream's own limit: with 15 for this
    // stream and 30 for the codec, the keeper's output is 15.
    framerate_keepers_[i]->SetAdaptedFps(static_cast<int32_t>(layer.max_frame_rate));
    if (i > 0) {
      downscaled_buffers_[i - 1] =
          webrtc::I420Buffer::Create(layer.width, layer.height, layer.width, (layer.width + 1) / 2, (layer.width + 1) / 2);
    }
    // The codec counts in kilobits: 2500 becomes 2500000. A stream without a maximum uses the
    // codec's.
    layer.max_bps = (stream.maxBitrate ? stream.maxBitrate : codec_.maxBitrate) * 1000;
    // Only the value the library is initialised with; the allocation at the end of this method
    // replaces it.
    layer.target_bps = (stream.minBitrate ? stream.minBitrate : codec_.startBitrate) * 1000;

    encoder_params_[i] = CreateEncoderParams(i);
    const SEncParamExt& p = encoder_params_[i].ext;
    VELA_LOG_T(INFO) << "H264EncoderImpl::InitEncode, InitializeExt one encoder, w:" << p.iPicWidth
                     << ", h:" << p.iPicHeight << ", target br:" << p.iTargetBitrate << ", max br:" << p.iMaxBitrate
                     << ", fps:" << layer.min_frame_rate << "-" << layer.max_frame_rate << ", b:" << layer.b_frame_count
                     << ", temporal layer:" << layer.num_temporal_layers << ", active:" << stream.active
                     << ", mode:" << static_cast<int>(codec_.mode) << ", flow:" << settings_.flow
                     << ", weak flow:" << settings_.weak_flow << ", frame_dropping_on: " << layer.frame_dropping_on;
    if (encoder->InitializeExt(&p) != 0) {
      VELA_LOG_T(ERROR) << "Failed to initialize OpenH264 encoder";
      Release();
      ReportErrorOnce();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    // Starts at the size of the layer's raw picture, 1382400 bytes for 1280x720, which compressed
    // output rarely exceeds; OutputBuffer makes a larger one when it does.
    encoded_image_buffers_[i] = LayerBufferRef(
        new rtc::FinalRefCountedObject<LayerBuffer>(I420Size(stream.width, stream.height)));
    webrtc::EncodedImage& image = encoded_images_[i];
    image = webrtc::EncodedImage();
    image._encodedWidth = static_cast<uint32_t>(stream.width);
    image._encodedHeight = static_cast<uint32_t>(stream.height);
    image.set_size(0);
    output_bytes_[i] = 0;
    // One above the highest temporal id, so that the first enhancement frame after a base frame
    // counts as a sync point.
    tl0sync_limits_[i] = static_cast<uint8_t>(layer.num_temporal_layers);
  }
  last_output_log_ms_ = 0;
  oversize_reported_ = 0;

  // Splits the start bitrate among the streams. Without this first allocation every layer would
  // stay switched off until the engine set its rates. Streams that get nothing remain paused.
  SimulcastRateAllocatorMk2 allocator(codec_);
  const webrtc::VideoBitrateAllocation allocation = allocator.Allocate(codec_.startBitrate * 1000);
  VELA_LOG_T(INFO) << "codec H264EncoderImpl::InitEncode bef SetRateAllocation.";
  const int32_t r = SetRateAllocation(allocation, codec_.maxFramerate);

  bool success = false;
  // The success event concerns peer-to-peer projection alone: it needs one of the two switches and
  // a successful rate allocation.
  if (config->GetProjectionConfig().is_p2p_projection) {
    success = (config->GetSwitchValue("enable_projection_2k_resolution", false) ||
               config->GetSwitchValue("enable_more_details_media_collector", false)) &&
              r == 0;
  }
  if (success && !encode_success_reported_) {
    // Reported once for each object; a later InitEncode does not repeat it.
    encode_success_reported_ = true;
    if (encode_error_callback_) {
      VELA_LOG_T(INFO) << "H264EncoderImpl::Encode Success Event";
      EncoderErrorItem item;
      item.method = EncoderErrorItem::kEncodeSuccess;
      encode_error_callback_->OnEncodeError(item);
    }
  }
  // Sent by each InitEncode that gets this far; the early error returns above send no time report.
  if (encode_error_callback_) {
    EncoderErrorItem item;
    item.method = EncoderErrorItem::kInit;
    item.codec = zuv::base::FromEngineCodecType(webrtc::kVideoCodecH264);
    item.codecName = kImplementationName;
    encode_error_callback_->OnEncodeTimeCost(item, static_cast<int32_t>(rtc::TimeMillis() - start_ms));
  }
  return r;
}

// ---- Encode ---------------------------------------------------------------------

H264EncoderImpl::LayerBufferRef& H264EncoderImpl::OutputBuffer(size_t i, size_t required, size_t input_raw_size) {
  // Returns a buffer whose size is set to required and which nobody else refers to. The reference
  // is to the layer's slot, so a replaced buffer stays in place for the next frame.
  LayerBufferRef& buffer = encoded_image_buffers_[i];
  const size_t capacity = buffer ? buffer->capacity() : 0;
  // Reused only when no image handed out still holds it.
  if (buffer && buffer->HasOneRef() && capacity >= required) {
    buffer->set_size(required);
    return buffer;
  }
  // A buffer that is large enough but still held by a receiver is replaced by one of equal
  // capacity. One that is too small grows: with 150 bytes required, a raw size of 200 gives 200
  // and a raw size of 120 gives 150.
  size_t size = capacity;
  if (size < required) {
    // A raw picture of the input, or the output when that is larger
    // (reported once a layer and initialisation).
    size = std::max(required, input_raw_size);
    if (required > input_raw_size && !(oversize_reported_ & (1u << i))) {
      oversize_reported_ |= 1u << i;
      VELA_LOG_T(WARNING) << "Encoding produced more bytes than the original image "
                          << "data! Original bytes: " << input_raw_size << ", encoded bytes: " << required << ".";
    }
  }
  // Only our reference to the old buffer goes; receivers that still hold it keep it alive.
  buffer = LayerBufferRef(new rtc::FinalRefCountedObject<LayerBuffer>(size));
  buffer->set_size(required);
  return buffer;
}

// Encodes one frame on every layer that is sending and wants it, calling the callback from inside
// this call, largest picture first. Layers can be skipped for their size, state or rate and the
// result is still OK, so success does not mean that there was output.
int32_t H264EncoderImpl::Encode(const webrtc::VideoFrame& input_frame,
                                const std::vector<webrtc::VideoFrameType>* frame_types) {
  if (encoders_.empty()) {
    ReportErrorOnce();
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  if (!encoded_image_callback_) {
    VELA_LOG_T(WARNING) << "InitEncode() has been called, but a callback function "
                        << "has not been set with RegisterEncodeCompleteCallback()";
    ReportErrorOnce();
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  // Held in a local until the end of the call, because the first layer's picture and source may
  // point straight into it.
  const rtc::scoped_refptr<webrtc::I420BufferInterface> input = input_frame.video_frame_buffer()->ToI420();
  if (!input) {
    VELA_LOG_T(ERROR) << "H264EncoderImpl::Encode, no I420 view of the input";
    ReportErrorOnce();
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  const size_t n = encoders_.size();
  uint32_t key_frames = 0;  // bit i: encoder layer i
  for (size_t i = 0; i < n; ++i) {
    LayerConfig& layer = configurations_[i];
    // Requests made by SetStreamState. A layer that is not sending keeps its request for when it
    // starts again.
    if (layer.key_frame_request && layer.sending) {
      VELA_LOG_T(INFO) << "H264EncoderImpl::Encode, will generate key frame(by state) for layer " << n - 1 - i;
      key_frames |= 1u << i;
    }
  }
  if (frame_types) {
    for (size_t j = 0; j < frame_types->size() && j < n; ++j) {
      // The caller's list is in stream order: with three layers, entry 0 belongs to encoder layer
      // 2. A list shorter than the layers is accepted and covers just the lower streams.
      const size_t k = n - 1 - j;
      if (!(key_frames & (1u << k)) && (*frame_types)[j] == webrtc::VideoFrameType::kVideoFrameKey &&
          configurations_[k].sending) {
        VELA_LOG_T(INFO) << "H264EncoderImpl::Encode, will generate key frame(by request) for layer " << j;
        key_frames |= 1u << k;
      }
    }
  }

  const int64_t now_ms = rtc::TimeMillis();
  if (last_output_log_ms_ == 0) last_output_log_ms_ = now_ms;
  if (now_ms > last_output_log_ms_ + 1000) {
    // More than 1000 here, so the division below cannot be by zero. Bytes times 8000 over
    // milliseconds gives bits per second: 250000 bytes in 2000 ms are 1000000.
    const uint64_t elapsed = static_cast<uint64_t>(now_ms - last_output_log_ms_);
    for (size_t i = 0; i < n; ++i) {
      VELA_LOG_T(VERBOSE) << "H264EncoderImpl::Encode, output for index:" << n - 1 - i
                          << ", bitrate:" << output_bytes_[i] * 8000 / elapsed;
      output_bytes_[i] = 0;
    }
    last_output_log_ms_ = now_ms;
  }

  // The keeper's clock: the capture time, the render time where the frame
  // has none.
  const int64_t keep_ms = input_frame.ntp_time_ms() > 0 ? input_frame.ntp_time_ms() : input_frame.render_time_ms();
  const size_t input_raw_size = I420Size(input->width(), input->height());
  // What the next lower layer scales from: the nearest picture filled in
  // this call, at first the input.
  Planes source{input->DataY(), input->DataU(), input->DataV(), input->StrideY(), input->StrideU(),
                input->StrideV(), input->width(),  input->height()};

  for (size_t i = 0; i < n; ++i) {
    LayerConfig& layer = configurations_[i];
    const int32_t idx = static_cast<int32_t>(n - 1 - i);
    // Pictures are not scaled up. A 640x360 input skips a 1280x720 layer and still feeds the
    // 640x360 and smaller ones; source stays at the input, and a key frame pending for the skipped
    // layer stays pending.
    if (input->width() < layer.width || input->height() < layer.height) {
      VELA_LOG_T(VERBOSE) << "H264EncoderImpl::Encode, skip the bigger resolution, index:" << idx
                          << ", frame w:" << input->width() << ", h:" << input->height()
                          << ", configured w:" << layer.width << ", h:" << layer.height;
      continue;
    }
    SSourcePicture& picture = pictures_[i];
    // The structure is reused from frame to frame, so leftovers of the last picture are cleared.
    std::memset(&picture, 0, sizeof(picture));
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = layer.width;
    picture.iPicHeight = layer.height;
    picture.uiTimeStamp = input_frame.render_time_ms();  // the library counts milliseconds
    if (input->width() == layer.width && input->height() == layer.height) {
      // An exact match is encoded from the input's own planes without a copy. The casts are needed
      // because the library's structure has non-const pointers.
      picture.pData[0] = const_cast<uint8_t*>(input->DataY());
      picture.pData[1] = const_cast<uint8_t*>(input->DataU());
      picture.pData[2] = const_cast<uint8_t*>(input->DataV());
      picture.iStride[0] = input->StrideY();
      picture.iStride[1] = input->StrideU();
      picture.iStride[2] = input->StrideV();
    } else {
      webrtc::I420Buffer* target = nullptr;
      // The first layer needs a buffer only when the input is larger than it. That buffer is kept
      // between frames and allocated again when the layer's size changes.
      if (i == 0) {
        // Same area is not enough: a rotated layer of that area would be
        // scaled past the buffer's rows.
        const int32_t area = layer.width * layer.height;
        if (!scaled_input_buffer_ || scaled_input_area_ != area || scaled_input_buffer_->width() != layer.width ||
            scaled_input_buffer_->height() != layer.height) {
          scaled_input_buffer_ = webrtc::I420Buffer::Create(layer.width, layer.height);
          scaled_input_area_ = area;
        }
        target = scaled_input_buffer_.get();
      } else {
        target = downscaled_buffers_[i - 1].get();
      }
      // Scales from the nearest larger picture and not from the input each time, so 320x180 is
      // made from 640x360 and needs far fewer pixels read than from 1280x720.
      libyuv::I420Scale(source.y, source.stride_y, source.u, source.stride_u, source.v, source.stride_v, source.width,
                        source.height, target->MutableDataY(), target->StrideY(), target->MutableDataU(),
                        target->StrideU(), target->MutableDataV(), target->StrideV(), layer.width, layer.height,
                        libyuv::kFilterBox);
      picture.pData[0] = target->MutableDataY();
      picture.pData[1] = target->MutableDataU();
      picture.pData[2] = target->MutableDataV();
      picture.iStride[0] = target->StrideY();
      picture.iStride[1] = target->StrideU();
      picture.iStride[2] = target->StrideV();
    }
    // Set before the checks that may skip this layer: a paused layer is still scaled, and the next
    // smaller one uses its picture.
    source = Planes{picture.pData[0], picture.pData[1], picture.pData[2], picture.iStride[0],
                    picture.iStride[1], picture.iStride[2], layer.width,      layer.height};

    if (!layer.sending || !encoders_[i]) {
      VELA_LOG_T(VERBOSE) << "H264EncoderImpl::Encode, not ready, index:" << idx;
      continue;
    }
    const bool key = key_frames & (1u << i);
    // A key frame goes out whatever the rate limit says and leaves the keeper's schedule as it
    // was. The keeper counts in nanoseconds, hence the factor.
    if (!key && !framerate_keepers_[i]->ShouldKeep(keep_ms * 1000000)) {
      VELA_LOG_T(VERBOSE) << "H264EncoderImpl::Encode, don't keep it due to fps limit, index:" << idx;
      continue;
    }
    // The caller wants nothing for this stream now. A key frame request made by state is not
    // cleared here, so it is served by a later frame.
    if (frame_types && static_cast<size_t>(idx) < frame_types->size() &&
        (*frame_types)[idx] == webrtc::VideoFrameType::kEmptyFrame) {
      VELA_LOG_T(VERBOSE) << "H264EncoderImpl::Encode, it is an empty frame";
      continue;
    }
    if (key) {
      encoders_[i]->ForceIntraFrame(true);
      // Cleared only once the layer is really about to encode; each skip above leaves it set.
      layer.key_frame_request = false;
    }

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    const int result = encoders_[i]->EncodeFrame(&picture, &info);
    // A failure ends the whole call. Larger layers already encoded from this frame have been
    // delivered, and the smaller ones get no attempt.
    if (result != 0) {
      VELA_LOG_T(ERROR) << "OpenH264 frame encoding failed, EncodeFrame returned " << result << ".";
      ReportErrorOnce();
      if (encode_error_callback_) encode_error_callback_->OnEncodeError2(WEBRTC_VIDEO_CODEC_ERROR, result);
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // RTP video time runs at 90 kHz, so 90000 gives 1000 ms. Used in log lines only.
    const int64_t ts_ms = input_frame.timestamp() / 90;
    // The library dropped the picture itself, for example to hold its bitrate. No image is
    // delivered for the layer, and this is not an error.
    if (info.eFrameType == videoFrameTypeSkip) {
      VELA_LOG_T(VERBOSE) << "OpenH264 encoder skip this frame, ts:" << ts_ms;
      continue;
    }
    if (info.eFrameType == videoFrameTypeInvalid || info.iFrameSizeInBytes == 0) {
      VELA_LOG_T(VERBOSE) << "OpenH264 encoder is not ready, ts:" << ts_ms << ", index:" << idx;
      continue;
    }

    // The whole access unit, start codes included.
    size_t required = 0;
    // Sizes are added up first so that one buffer can take the whole picture; the second pass then
    // copies. A negative length or an overflowing sum stops the process before a wrong size
    // reaches the copy.
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& bs = info.sLayerInfo[l];
      for (int nal = 0; nal < bs.iNalCount; ++nal) {
        RTC_CHECK_GE(bs.pNalLengthInByte[nal], 0);
        RTC_CHECK_LE(required, std::numeric_limits<size_t>::max() - static_cast<size_t>(bs.pNalLengthInByte[nal]));
        required += static_cast<size_t>(bs.pNalLengthInByte[nal]);
      }
    }
    if (required == 0) continue;
    LayerBufferRef& buffer = OutputBuffer(i, required, input_raw_size);
    size_t length = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& bs = info.sLayerInfo[l];
      size_t layer_bytes = 0;
      for (int nal = 0; nal < bs.iNalCount; ++nal) layer_bytes += static_cast<size_t>(bs.pNalLengthInByte[nal]);
      // The library stores the NAL units of one of its layers back to back from pBsBuf, so a
      // single copy of their summed length takes them all.
      std::memcpy(buffer->data() + length, bs.pBsBuf, layer_bytes);
      length += layer_bytes;
    }

    webrtc::EncodedImage& image = encoded_images_[i];
    image._encodedWidth = static_cast<uint32_t>(layer.width);
    image._encodedHeight = static_cast<uint32_t>(layer.height);
    // The image object is reused for each frame of the layer, so the values that belong to this
    // frame are written again here.
    image.SetTimestamp(input_frame.timestamp());
    image.ntp_time_ms_ = input_frame.ntp_time_ms();
    image.capture_time_ms_ = input_frame.render_time_ms();
    image.rotation_ = input_frame.rotation();
    image.content_type_ = codec_.mode == webrtc::VideoCodecMode::kScreensharing ? webrtc::VideoContentType::SCREENSHARE
                                                                                 : webrtc::VideoContentType::UNSPECIFIED;
    image.timing_.flags = webrtc::VideoSendTiming::kInvalid;
    image._frameType = OutputFrameType(info.eFrameType);
    if (input_frame.color_space()) image.SetColorSpace(input_frame.color_space());
    image.SetEncodedData(buffer);
    image.set_size(length);
    // The stream index, not i: receivers count from the smallest picture.
    image.SetSpatialIndex(layer.simulcast_idx);

    // The QP is read back from the encoded slices. Each layer has its own parser, since slices can
    // only be read with the parameter sets of their own stream. This needs the data and size set
    // above; an unknown QP is reported as -1.
    bitstream_parsers_[i].ParseBitstream(rtc::ArrayView<const uint8_t>(image.data(), image.size()));
    image.qp_ = bitstream_parsers_[i].GetLastSliceQp().value_or(-1);

    webrtc::CodecSpecificInfo specific;
    specific.codecType = webrtc::kVideoCodecH264;
    webrtc::CodecSpecificInfoH264& h264 = specific.codecSpecific.H264;
    h264.packetization_mode = packetization_mode_;
    h264.idr_frame = info.eFrameType == videoFrameTypeIDR;
    h264.temporal_idx = webrtc::kNoTemporalIdx;
    h264.base_layer_sync = false;
    if (layer.num_temporal_layers > 1) {
      const uint8_t tid = info.sLayerInfo[0].uiTemporalId;
      h264.temporal_idx = tid;
      // Marks the frames at which a receiver may move up a temporal layer. With two layers a base
      // frame sets the limit to 2; the next frame with id 1 is below it, counts as a sync point
      // and lowers the limit to 1; further frames with id 1 do not count until another base frame.
      uint8_t& limit = tl0sync_limits_[i];
      if (tid == 0) {
        limit = static_cast<uint8_t>(layer.num_temporal_layers);
      } else if (tid < limit) {
        h264.base_layer_sync = true;
        limit = tid;
      }
    }
    if (image._frameType == webrtc::VideoFrameType::kVideoFrameKey) {
      VELA_LOG_T(INFO) << "H264EncoderImpl::Encode output, index:" << layer.simulcast_idx << ", qp:" << image.qp_
                       << ", len:" << length << ", type:" << static_cast<int>(info.eFrameType)
                       << ", ts:" << ts_ms << ", tick:" << rtc::TimeMillis()
                       << ", temporal id:" << static_cast<int>(h264.temporal_idx);
    } else {
      VELA_LOG_T(VERBOSE) << "H264EncoderImpl::Encode output, index:" << layer.simulcast_idx << ", qp:" << image.qp_
                          << ", len:" << length << ", type:" << static_cast<int>(info.eFrameType)
                          << ", ts:" << ts_ms << ", tick:" << rtc::TimeMillis()
                          << ", temporal id:" << static_cast<int>(h264.temporal_idx);
    }
    output_bytes_[i] += length;
    // The specific info lives on this stack frame and the image is reused, so both are good only
    // during the callback; its result is not used.
    encoded_image_callback_->OnEncodedImage(image, &specific);
    // The image handed out keeps the buffer; ours lets go so that the
    // buffer is reused only once the receivers did.
    image.ClearEncodedData();
  }
  return WEBRTC_VIDEO_CODEC_OK;
}

// ---- UpdateSimulcastConfig ----------------------------------------------------

int32_t H264EncoderImpl::UpdateSimulcastConfig(const ExtendedSimulcastStream* streams, int32_t count) {
  // Changes single streams without a full InitEncode. Entries are in stream order, those beyond
  // the running encoders or the codec's stream table are skipped, and a stream whose shape is
  // unchanged is only switched on or off.
  if (count <= 0 || !streams) return 0;
  const int32_t total = static_cast<int32_t>(encoders_.size());
  for (int32_t k = 0; k < count; ++k) {
    if (k >= total || k >= SimulcastCount()) continue;
    const size_t i = static_cast<size_t>(total - 1 - k);
    const ExtendedSimulcastStream& next = streams[k];
    webrtc::SimulcastStream& old = codec_.simulcastStream[k];
    LayerConfig& layer = configurations_[i];
    // Only size, temporal layer count and B frame count decide whether an encoder is replaced. New
    // bitrates or frame rates in an otherwise equal entry are not applied here.
    const bool same = next.stream.width == old.width && next.stream.height == old.height &&
                      next.stream.numberOfTemporalLayers == old.numberOfTemporalLayers &&
                      next.b_frame_count == settings_.streams[k].b_frame_count;
    if (same) {
      if (layer.sending != next.stream.active) {
        VELA_LOG_T(INFO) << "H264EncoderImpl::UpdateSimulcastConfig, layer:" << k << ". Active:" << next.stream.active
                         << "|" << layer.sending;
        // Switching on requests a key frame as usual, and a layer that was forced off stays off.
        layer.SetStreamState(next.stream.active);
      }
      continue;
    }
    VELA_LOG_T(INFO) << "H264EncoderImpl::UpdateSimulcastConfig, layer:" << k << " is quite different, have to recreate";
    if (encoders_[i]) {
      if (encoders_[i]->Uninitialize() == 0) {
        WelsDestroySVCEncoder(encoders_[i]);
        VELA_LOG_T(INFO) << "H264EncoderImpl::UpdateSimulcastConfig, destory wels encoder, " << k;
      }
      // Cleared at once so that the slot does not keep pointing at a destroyed encoder. If
      // creating the next one fails it stays null, which Encode and SetEncoderFrameRate skip over.
      encoders_[i] = nullptr;
    }
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) {
      encoders_[i] = nullptr;
      VELA_LOG_T(ERROR) << "H264EncoderImpl::UpdateSimulcastConfig, fail to create wels enoder";
      return -1;
    }
    encoders_[i] = encoder;
    SetupTrace(encoder, "H264EncoderImpl::UpdateSimulcastConfig");
    layer.width = next.stream.width;
    layer.height = next.stream.height;
    // A layer without a bitrate restarts from the stream's minimum, so 150 gives 150000; otherwise
    // its present target is kept.
    if (layer.target_bps == 0) {
      layer.target_bps = next.stream.minBitrate * 1000;
      VELA_LOG_T(INFO) << "H264EncoderImpl::UpdateSimulcastConfig, target bps recover to " << layer.target_bps;
    }
    // The largest layer needs nothing here: Encode compares scaled_input_buffer_ with the layer's
    // size and replaces it by itself.
    if (i > 0) {
      downscaled_buffers_[i - 1] =
          webrtc::I420Buffer::Create(layer.width, layer.height, layer.width, (layer.width + 1) / 2, (layer.width + 1) / 2);
    }
    encoder_params_[i] = CreateEncoderParams(i);
    const SEncParamExt& p = encoder_params_[i].ext;
    VELA_LOG_T(INFO) << "H264EncoderImpl::UpdateSimulcastConfig, InitializeExt one encoder, w:" << p.iPicWidth
                     << ", h:" << p.iPicHeight << ", target br:" << p.iTargetBitrate << ", max br:" << p.iMaxBitrate
                     << ", fps:" << layer.min_frame_rate << "-" << layer.max_frame_rate;
    if (encoder->InitializeExt(&p) != 0) {
      VELA_LOG_T(ERROR) << "Failed to initialize OpenH264 encoder";
      // This gives up all layers and not just this one, so Encode fails as uninitialised until the
      // next InitEncode. A failure to create the encoder, above, leaves the other layers running.
      Release();
      ReportErrorOnce();
      return -1;
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // As in SetRateAllocation, a constant QP encoder must not be given a bitrate.
    if (p.iRCMode != RC_OFF_MODE) {
      SBitrateInfo rate{};
      rate.iLayer = SPATIAL_LAYER_ALL;
      rate.iBitrate = static_cast<int>(std::min<uint32_t>(layer.target_bps, std::numeric_limits<int>::max()));
      encoder->SetOption(ENCODER_OPTION_BITRATE, &rate);
    }
    // The new encoder was initialised with the layer's maximum rate; this gives it the keeper's
    // rate, which adaptation may have lowered.
    SetEncoderFrameRate(i);
    // Remembered so that the next call compares with the size now in use and does not rebuild the
    // encoder again for it.
    old.width = next.stream.width;
    old.height = next.stream.height;
    old.numberOfTemporalLayers = next.stream.numberOfTemporalLayers;
    old.qpMax = next.stream.qpMax;
    // Images already handed out keep the old buffer through their own references.
    encoded_image_buffers_[i] = LayerBufferRef(
        new rtc::FinalRefCountedObject<LayerBuffer>(I420Size(next.stream.width, next.stream.height)));
    webrtc::EncodedImage& image = encoded_images_[i];
    image.set_size(0);
    image._encodedWidth = static_cast<uint32_t>(next.stream.width);
    image._encodedHeight = static_cast<uint32_t>(next.stream.height);
    output_bytes_[i] = 0;
  }
  return 0;
}

// ---- Encoder error items ------------------------------------------------------

const char* EncoderErrorMethodName(int32_t method) {
  switch (method) {
    case 0:
      return "none";
    case EncoderErrorItem::kEncode:
      return "encode";
    case EncoderErrorItem::kSetChannelParameters:
      return "set_channel_parameters";
    case EncoderErrorItem::kSetRateAllocation:
      return "set_rate_alloction";
    case EncoderErrorItem::kInit:
      return "init";
    case EncoderErrorItem::kEncodeSuccess:
      return "encode_success";
    case EncoderErrorItem::kFallback:
      return "fallback";
    default:
      return "unknown";
  }
}

// One line for the log. hw is written as 1 or 0, and codec as its number with the readable name
// beside it.
std::string EncoderErrorItemText(const EncoderErrorItem& item) {
  return std::string("EncoderErrorItem {method:") + EncoderErrorMethodName(item.method) +
         ", hw:" + (item.hw ? "1" : "0") + ", code:" + std::to_string(item.code) +
         ", codec:" + std::to_string(item.codec) + ", codecName:" + item.codecName + "}";
}

}  // namespace vela::media
