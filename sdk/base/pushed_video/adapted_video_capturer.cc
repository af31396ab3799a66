/*
 * Takes frames from an upstream source, a polled queue or direct calls, fits each to what the
 * sinks and the own limits allow, and passes it to the sinks. OnFrame is the common path: it asks
 * the video adapter for a size or a drop, scales if needed and ends in Deliver. The sinks' wants
 * and the limits set by Init, UpdateOutputFormat and StartCapture meet in ApplyWantsLocked, which
 * feeds the adapter. control_mutex_ orders starts and stops, mutex_ guards limits, wants and the
 * poll generation, and the sink list and the timestamp aligner have locks of their own.
 */
#include "sdk/base/pushed_video/adapted_video_capturer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "libyuv/scale.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/capture/video_capturer_impl.h"

namespace zuv::base {

namespace {

// 0.1 ms. It does not convert back to zero: FrameRateOfInterval(100000) gives 10000 fps.
constexpr int64_t kZeroFpsIntervalNs = 100000;
// Even outputs: the chroma planes of I420 stay whole.
constexpr int32_t kAdapterAlignment = 2;

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

// The own pixel limit of a requested count: positive counts up to
// kMaxCapturePixelCount; 0 or less is no limit of its own.
int32_t OwnPixelLimit(int64_t requested) {
  // Compared in 64 bits, so a large width times height is capped before it is narrowed to 32.
  return requested > 0 ? static_cast<int32_t>(std::min<int64_t>(requested, kMaxCapturePixelCount))
                       : kMaxCapturePixelCount;
}

std::shared_ptr<vela::media::MvxConfig> OrProcessConfig(const MvxConfigPtr& config) {
  return config ? config : vela::media::GetMvxConfig();
}

cricket::VideoFormat I420Format(int32_t width, int32_t height, int32_t fps) {
  return cricket::VideoFormat(width, height, FrameIntervalNs(fps), cricket::FOURCC_I420);
}

}  // namespace

// The division rounds down, yet common rates survive the way back: 30 fps gives 33333333 ns, and
// FrameRateOfInterval makes 30 of that again.
int64_t FrameIntervalNs(int32_t fps) {
  return fps > 0 ? rtc::kNumNanosecsPerSec / fps : kZeroFpsIntervalNs;
}

int32_t FrameRateOfInterval(int64_t interval_ns) {
  return interval_ns > 0 ? static_cast<int32_t>(rtc::kNumNanosecsPerSec / interval_ns) : 0;
}

// Narrows an output whose shape is more extreme than the input's, and leaves every other case
// alone. A 1920x1080 frame turned by 90 with output 1440x720 has 1920*720 < 1080*1440, so the
// width becomes 720*4/3 = 960. An upright 1080x1920 frame with output 540x1080 becomes 540x720.
// The ratios are compared by cross products in 64 bits, without rounding or overflow.
void CorrectOrientation(int in_width, int in_height, int rotation, int* out_width, int* out_height) {
  const int64_t w = in_width;
  const int64_t h = in_height;
  const int64_t W = *out_width;
  const int64_t H = *out_height;
  const bool turned = rotation == 90 || rotation == 270;
  const bool upright = rotation == 0 || rotation == 180;
  if (w > h && turned && w * H < h * W) {
    *out_width = static_cast<int>(H * 4 / 3);
  } else if (w <= h && upright && w * H > h * W) {
    *out_height = static_cast<int>(W * 4 / 3);
  }
}

// Fits the whole source into dst, keeping its aspect, with black bars around it. For 1920x1080
// into 640x640 the fit is 640x360, placed at x 0, y 140. The black fill comes first, since scaling
// writes only the fitted rectangle.
void LetterboxInto(const webrtc::I420BufferInterface& src, webrtc::I420Buffer* dst) {
  webrtc::I420Buffer::SetBlack(dst);
  const int64_t w = src.width();
  const int64_t h = src.height();
  const int64_t W = dst->width();
  const int64_t H = dst->height();
  if (w <= 0 || h <= 0) return;
  const int fit_width = static_cast<int>(std::min(W, w * H / h));
  const int fit_height = static_cast<int>(std::min(H, h * W / w));
  // A very thin source can round to nothing: 1x2000 into 640x640 gives width 0, and dst stays
  // black.
  if (fit_width <= 0 || fit_height <= 0) return;
  // Half the gap, rounded down to an even number, so that the halved chroma offset matches the
  // luma one: a gap of 6 gives 2, not 3.
  const int x = static_cast<int>((W - fit_width) / 4 * 2);
  const int y = static_cast<int>((H - fit_height) / 4 * 2);
  libyuv::I420Scale(src.DataY(), src.StrideY(), src.DataU(), src.StrideU(), src.DataV(), src.StrideV(), src.width(),
                    src.height(), dst->MutableDataY() + y * dst->StrideY() + x, dst->StrideY(),
                    dst->MutableDataU() + (y / 2) * dst->StrideU() + x / 2, dst->StrideU(),
                    dst->MutableDataV() + (y / 2) * dst->StrideV() + x / 2, dst->StrideV(), fit_width, fit_height,
                    libyuv::kFilterBox);
}

// Returns null for an empty size or a buffer that cannot be converted; OnFrame then drops the
// frame. The const_cast is there because ToI420 is not a const method.
rtc::scoped_refptr<webrtc::I420Buffer> ScaleToAdaptedSize(const webrtc::VideoFrameBuffer& src,
                                                          int width,
                                                          int height,
                                                          AdaptedScaling scaling) {
  if (width <= 0 || height <= 0) return nullptr;
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = const_cast<webrtc::VideoFrameBuffer&>(src).ToI420();
  if (!i420) return nullptr;
  rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(width, height);
  // For 1920x1080 into 640x640, stretching distorts the whole picture, letterboxing leaves bars
  // above and below, and cropping scales the middle 1080x1080.
  switch (scaling) {
    case AdaptedScaling::kStretch:
      out->ScaleFrom(*i420);
      break;
    case AdaptedScaling::kLetterbox:
      LetterboxInto(*i420, out.get());
      break;
    case AdaptedScaling::kCropAndScale:
      out->CropAndScaleFrom(*i420);
      break;
  }
  return out;
}

// The base gets a config that falls back to the process one, while config_ may stay null and
// Config() does the same fallback later. The base is initialised before config_, so the parameter
// is still intact when it is read there.
AdaptedVideoCapturer::AdaptedVideoCapturer(int32_t type, MvxConfigPtr config)
    : AdaptedCapturer(OrProcessConfig(config), kAdapterAlignment),
      type_(type),
      config_(std::move(config)) {
  // Read once for the object's life, unlike the other switches, which are looked up at each use.
  fixed_resolution_ = Config().GetSwitchValue("enable_projection_fixed_resolution", false);
  VELA_LOG_T(INFO) << "AdaptedVideoCapturer::ctor " << fixed_resolution_;
}

// The source is held as a plain pointer and not owned: it must stay alive until Stop has removed
// this sink from it.
AdaptedVideoCapturer::AdaptedVideoCapturer(rtc::VideoSourceInterface<webrtc::VideoFrame>* upstream,
                                           int32_t type,
                                           MvxConfigPtr config)
    : AdaptedCapturer(OrProcessConfig(config), kAdapterAlignment),
      upstream_(upstream),
      type_(type),
      config_(std::move(config)) {
  fixed_resolution_ = Config().GetSwitchValue("enable_projection_fixed_resolution", false);
  VELA_LOG_T(INFO) << "AdaptedVideoCapturer::ctor " << fixed_resolution_
                   << ", landscape = " << Config().GetSwitchValue("projection_force_landscape", false)
                   << ", nocrop = " << Config().GetSwitchValue("enable_projection_nocrop_and_scale", false);
}

// Frames come from the queue, polled on a thread of this object's own from StartCapture on.
AdaptedVideoCapturer::AdaptedVideoCapturer(int32_t type, std::shared_ptr<CaptureFrameQueue> queue, MvxConfigPtr config)
    : AdaptedCapturer(OrProcessConfig(config), kAdapterAlignment),
      type_(type),
      queue_(std::move(queue)),
      proxy_thread_(std::make_unique<RoutineThread>(rtc::Location("AdaptedVideoCapturer", __FILE__),
                                                    kAdaptedCapturerProxyThreadName)),
      config_(std::move(config)) {
  fixed_resolution_ = Config().GetSwitchValue("enable_projection_fixed_resolution", false);
  VELA_LOG_T(INFO) << "AdaptedVideoCapturer::ctor " << fixed_resolution_;
}

AdaptedVideoCapturer::~AdaptedVideoCapturer() {
  VELA_LOG_T(INFO) << "AdaptedVideoCapturer::~dtor";
  // Detaches from the source and outdates the poll before the thread goes, while all members are
  // still alive.
  if (IsRunning()) Stop();
  // Waits for a poll that is running; pending ones are dropped unrun.
  proxy_thread_.reset();
}

// Without an own config the process one is fetched on first use and kept in a static, so the
// returned reference stays valid.
const vela::media::MvxConfig& AdaptedVideoCapturer::Config() const {
  if (config_) return *config_;
  static const std::shared_ptr<vela::media::MvxConfig> global = vela::media::GetMvxConfig();
  return *global;
}

// Null without an upstream, or with one that is not a device capturer; callers then skip the steps
// meant for devices.
VideoCapturerImpl* AdaptedVideoCapturer::DeviceCapturer() const {
  return upstream_ ? dynamic_cast<VideoCapturerImpl*>(upstream_) : nullptr;
}

bool AdaptedVideoCapturer::Start(const cricket::VideoFormat& format) {
  return StartCapture(format) == CS_RUNNING;
}

CaptureState AdaptedVideoCapturer::StartCapture(const cricket::VideoFormat& format) {
  VELA_LOG_T(INFO) << "start video capturer proxy, width=" << format.width << ", height=" << format.height
                   << ", capturer type=" << type_ << "," << fixed_resolution_;
  std::lock_guard<std::mutex> control(control_mutex_);
  // A second start fails and leaves the running capture as it was.
  if (VideoCapturerBase::IsRunning()) {
    VELA_LOG_T(ERROR) << "capturer is already running";
    return CS_FAILED;
  }
  if (upstream_) upstream_->AddOrUpdateSink(this, rtc::VideoSinkWants());
  if (type_ == kCaptureTypeWindow) {
    if (Config().GetScreenShareConfig().apply_new) {
      {
        // Held only for the two writes: ApplyWants locks mutex_ itself, and std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        target_pixel_count_ = format.width * format.height;
        fps_ = FrameRateOfInterval(format.interval);
      }
      ApplyWants();
    }
    // Without a fixed resolution a window share asks for no output format, so only the pixel and
    // frame rate limits bound it.
    if (!fixed_resolution_) RequestOutputFormat(absl::nullopt);
  }
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each start and each stop takes a new number. After start (1), stop (2) and start (3), a
    // leftover poll holding 1 no longer matches and ends, so two polls never go on side by side.
    generation = ++poll_generation_;
  }
  VideoCapturerBase::Start(format);
  if (proxy_thread_) {
    // The configured interval is raised to at least 1, so that a setting of 0 does not poll
    // without pause.
    const int period = Config().GetSwitchValue("camera_mediafoundation_cap_enable", false)
                           ? 2
                           : std::max(1, static_cast<int>(Config().GetVideoCapturerConfig().capture_interval));
    proxy_thread_->PostDelayedTask(
        rtc::Location("Start", __FILE__), [this, generation] { return PollQueue(generation); }, period);
  }
  return CS_RUNNING;
}

// Does not wait for a poll that has already passed its generation check, which may still deliver a
// frame; only the destructor waits.
void AdaptedVideoCapturer::Stop() {
  VELA_LOG_T(INFO) << "stop video capturer proxy, capturer type=" << type_;
  std::lock_guard<std::mutex> control(control_mutex_);
  {
    // The poller of this start finishes at its next run.
    std::lock_guard<std::mutex> lock(mutex_);
    ++poll_generation_;
  }
  if (upstream_) upstream_->RemoveSink(this);
  VideoCapturerBase::Stop();
}

// Returning true ends the repeated task, false keeps it going. The lock covers just the generation
// check, so delivering a frame does not block Stop or changes of the limits.
bool AdaptedVideoCapturer::PollQueue(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != poll_generation_) return true;
  }
  // Drain to the newest frame: older ones would only add latency.
  std::shared_ptr<webrtc::VideoFrame> newest;
  while (std::shared_ptr<webrtc::VideoFrame> frame = queue_->Pop()) newest = std::move(frame);
  if (newest) OnFrame(*newest);
  return false;
}

// Appends to the caller's list without clearing it; false if there is no list or no supported
// format yet.
bool AdaptedVideoCapturer::GetPreferredFourccs(std::vector<uint32_t>* fourccs) const {
  if (!fourccs) return false;
  const std::vector<cricket::VideoFormat> formats = GetSupportedFormats();
  if (formats.empty()) return false;
  fourccs->push_back(formats.front().fourcc);
  return true;
}

void AdaptedVideoCapturer::Init(int32_t width, int32_t height, int32_t fps, int32_t max_pixel_count) {
  VELA_LOG_T(INFO) << "init video capturer proxy, width=" << width << ", height=" << height << ", fps=" << fps
                   << ", max_pixel_want=" << max_pixel_count;
  const cricket::VideoFormat format = I420Format(width, height, fps);
  SetSupportedFormats({format});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit of 0 or less means none of its own, which is stored as the capture maximum.
    max_pixel_count_ = OwnPixelLimit(max_pixel_count);
    fps_ = fps;
  }
  ApplyWants();
  RequestOutputFormat(format);
}

// A window share is steered by a pixel target, and only under apply_new; the other types get an
// exact output format and supported format.
void AdaptedVideoCapturer::UpdateOutputFormat(int32_t width, int32_t height, int32_t fps) {
  if (type_ == kCaptureTypeWindow) {
    if (Config().GetScreenShareConfig().apply_new) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        target_pixel_count_ = width * height;
        fps_ = fps;
      }
      ApplyWants();
    }
    if (!fixed_resolution_) RequestOutputFormat(absl::nullopt);
  } else {
    const cricket::VideoFormat format = I420Format(width, height, fps);
    SetSupportedFormats({format});
    const bool p2p_2k = Config().GetProjectionConfig().is_p2p_projection &&
                        Config().GetSwitchValue("enable_projection_2k_resolution", false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The own limit follows the requested size: 2560x1440 sets it to 3686400, up to the capture
      // maximum. Otherwise a lower limit from Init would still shrink the output.
      if (p2p_2k) max_pixel_count_ = OwnPixelLimit(int64_t{width} * height);
      fps_ = fps;
    }
    if (p2p_2k) {
      VELA_LOG_T(INFO) << "update OnOutputFormatRequest, width=" << width << ", height=" << height << ", fps=" << fps
                       << ", max_pixel_want_=" << width * height;
    }
    ApplyWants();
    RequestOutputFormat(format);
  }
  if (type_ == kCaptureTypeScreen || type_ == kCaptureTypeWindow) {
    // The device is told as well, so that it captures at the new size and rate.
    if (VideoCapturerImpl* device = DeviceCapturer()) device->SetCaptureConfig(width, height, fps);
  }
}

void AdaptedVideoCapturer::SetOrientationMode(int32_t mode) {
  // Any mode other than 1 or 2 counts as 0.
  orientation_mode_ = mode == 1 || mode == 2 ? mode : 0;
  video_adapter().set_orientation_mode(orientation_mode_);
}

// Keeps a copy for requested_output_format(), from which OnSinkWantsChanged derives the frame
// rate; the adapter is called after the lock is released.
void AdaptedVideoCapturer::RequestOutputFormat(const absl::optional<cricket::VideoFormat>& format) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_format_ = format;
  }
  video_adapter().OnOutputFormatRequest(format);
}

void AdaptedVideoCapturer::ApplyWants() {
  std::lock_guard<std::mutex> lock(mutex_);
  ApplyWantsLocked();
}

// The caller holds mutex_. It stays held through the adapter calls, so that limits and wants
// changed on different threads reach the adapter in the order they were stored.
void AdaptedVideoCapturer::ApplyWantsLocked() {
  const rtc::VideoSinkWants& wants = sink_wants_;
  vela::media::VideoAdapter& adapter = video_adapter();
  // Here the two sets of limits go to the adapter separately, the own one without a frame rate
  // bound; below they are merged into one request.
  if (vela::media::VideoAdapterSettings::Read(OrProcessConfig(config_)).auto_flow) {
    // The sinks' wants are the internal request, the own limits the external one.
    adapter.OnResolutionFramerateRequest(target_pixel_count_, max_pixel_count_, kMaxInt);
    adapter.OnResolutionFramerateRequestInternal(wants.target_pixel_count, wants.max_pixel_count,
                                                 wants.max_framerate_fps);
    return;
  }
  absl::optional<int32_t> target = wants.target_pixel_count;
  // The smaller target wins: an own 2073600 against a wanted 921600 gives 921600. If just one side
  // has a target, it is used as it is.
  if (target_pixel_count_) target = target ? std::min(*target, *target_pixel_count_) : *target_pixel_count_;
  adapter.OnResolutionFramerateRequest(target, std::min(wants.max_pixel_count, max_pixel_count_),
                                       wants.max_framerate_fps);
}

// The wants are stored, not just applied, so that a later change of the own limits can merge with
// them again.
void AdaptedVideoCapturer::FeedAdapterWants(const rtc::VideoSinkWants& wants) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_wants_ = wants;
  ApplyWantsLocked();
}

void AdaptedVideoCapturer::OnSinkWantsChanged(const rtc::VideoSinkWants& wants) {
  // This getter locks mutex_, so this method must not be called with it held.
  const absl::optional<int32_t> own_target = target_pixel_count();
  if (own_target) {
    if (wants.target_pixel_count) {
      VELA_LOG_T(VERBOSE) << "AdaptedVideoCapturer::OnSinkWantsChanged, target:" << *own_target
                          << ", wants:" << *wants.target_pixel_count;
    } else {
      VELA_LOG_T(VERBOSE) << "AdaptedVideoCapturer::OnSinkWantsChanged, target:" << *own_target;
    }
  }
  VideoCapturerImpl* device = DeviceCapturer();
  if (device) device->UpdatePreprocessingFps(wants.max_framerate_fps);
  if (device && (type_ == kCaptureTypeScreen || type_ == kCaptureTypeWindow) &&
      Config().GetScreenShareTrialConfig().enable_update_fps_from_qos) {
    absl::optional<cricket::VideoFormat> format = requested_output_format();
    // Without a requested format, as for a window share of free size, the rate is 0 and the device
    // keeps its capture rate.
    const int32_t fps = format ? FrameRateOfInterval(format->interval) : 0;
    if (fps > 0) {
      // The lower of both: a format of 30 fps with sinks wanting at most 15 captures at 15.
      device->UpdateCaptureFps(std::min(fps, wants.max_framerate_fps));
    } else {
      VELA_LOG_T(ERROR) << "AdaptedVideoCapturer::OnSinkWantsChanged, can't get fps from request format";
    }
  }
}

void AdaptedVideoCapturer::OnNativeFrame(const webrtc::VideoFrame& frame, int32_t, int32_t) {
  OnFrame(frame);
}

// Every way in ends here, on whichever thread brings the frame. Checks run from cheap to costly:
// drop, pass on unchanged, and only then convert and scale.
void AdaptedVideoCapturer::OnFrame(const webrtc::VideoFrame& input) {
  if (!input.video_frame_buffer() || input.width() <= 0 || input.height() <= 0) return;
  const int in_width = input.width();
  const int in_height = input.height();
  const int64_t camera_us = input.timestamp_us();
  const int64_t system_us = rtc::TimeMicros();
  int64_t translated_us = system_us;
  {
    std::lock_guard<std::mutex> lock(aligner_mutex_);
    // A camera time of 0 counts as missing and the system time stands in. The aligner runs before
    // the adapter, so it also sees frames that are dropped. Its result goes only to rescaled
    // frames; those passed on unchanged keep their own timestamp.
    translated_us = aligner_.TranslateTimestamp(camera_us != 0 ? camera_us : system_us, system_us);
  }
  int crop_width = 0;
  int crop_height = 0;
  int width = in_width;
  int height = in_height;
  const bool keep_aspect = IsScreencast() && Config().GetScreenShareTrialConfig().keep_screen_aspect;
  // False from the adapter means the frame is to be dropped, for its rate or size. It takes
  // nanoseconds, hence the factor 1000. With the adapter disabled, width and height stay the
  // input's. The crop size it reports is not used; the scaling below works out its own crop.
  if (adapter_enabled_ &&
      !video_adapter().AdaptFrameResolution(in_width, in_height, static_cast<int>(input.rotation()),
                                            (camera_us != 0 ? camera_us : system_us) * 1000, &crop_width,
                                            &crop_height, &width, &height, false, keep_aspect)) {
    return;
  }
  // Native buffers are not converted to I420: they keep their size, although the adapter may
  // already have dropped the frame.
  if (input.video_frame_buffer()->type() == webrtc::VideoFrameBuffer::Type::kNative) {
    Deliver(input);
    return;
  }
  if (width <= 0 || height <= 0) {
    VELA_LOG_T(WARNING) << "`adapted_with` or `adapted_height` <= 0, original frame width X height: " << in_width
                        << " X " << in_height;
    Deliver(input);
    return;
  }
  const int rotation = static_cast<int>(input.rotation());
  if (fixed_resolution_ && !Config().GetSwitchValue("projection_force_landscape", false)) {
    CorrectOrientation(in_width, in_height, rotation, &width, &height);
  }
  // Compared after the orientation correction, which may change the size; an equal size saves the
  // conversion and the copy.
  if (width == in_width && height == in_height) {
    Deliver(input);
    return;
  }
  const bool projection = fixed_resolution_ || Config().GetProjectionConfig().enable_p2p_screen_opt;
  AdaptedScaling scaling = AdaptedScaling::kCropAndScale;
  // Projections keep the whole picture, stretched or with bars; anything else is cropped to fill
  // the output.
  if (projection) {
    scaling = Config().GetSwitchValue("enable_projection_nocrop_and_scale", false) ? AdaptedScaling::kStretch
                                                                                     : AdaptedScaling::kLetterbox;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> scaled =
      ScaleToAdaptedSize(*input.video_frame_buffer(), width, height, scaling);
  if (!scaled) return;
  // The capture flag the stream put on the input travels with the frame.
  const uint8_t flag = FlaggedI420Buffer::FlagOf(input);
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = scaled;
  // Scaling made a plain buffer without the flag, so a nonzero one is wrapped around it again.
  if (flag != 0) buffer = FlaggedI420Buffer::Create(scaled, flag);
  // The rotation is passed along, not applied: the scaled pixels still lie as in the input.
  Deliver(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(buffer)
              .set_rotation(input.rotation())
              .set_timestamp_us(translated_us)
              .build());
}

void AdaptedVideoCapturer::Deliver(const webrtc::VideoFrame& frame) {
  // Sized above: the base passes it on without a second adaptation.
  DeliverAdapted(frame);
}

// The sinks are called with sinks_mutex_ held, so a sink must not add or remove sinks from this
// callback; it would deadlock.
void AdaptedVideoCapturer::OnDiscardedFrame() {
  if (!Config().GetCameraVideoConfig().capture_frame_limiter) return;
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  for (rtc::VideoSinkInterface<webrtc::VideoFrame>* sink : sinks_) sink->OnDiscardedFrame();
}

void AdaptedVideoCapturer::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                           const rtc::VideoSinkWants& wants) {
  if (!sink) return;
  {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    // Adding a known sink again only updates its wants; a second entry would report each discarded
    // frame to it twice.
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  }
  VideoCapturerBase::AddOrUpdateSink(sink, wants);
}

void AdaptedVideoCapturer::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    // Removed from the own list first, so that no discard notice reaches the sink once this block
    // is left; an unknown sink changes nothing here.
    std::erase(sinks_, sink);
  }
  VideoCapturerBase::RemoveSink(sink);
}

int32_t AdaptedVideoCapturer::max_pixel_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_pixel_count_;
}

absl::optional<int32_t> AdaptedVideoCapturer::target_pixel_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_pixel_count_;
}

absl::optional<cricket::VideoFormat> AdaptedVideoCapturer::requested_output_format() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_format_;
}

std::unique_ptr<AdaptedCapturer> CreateAdaptedVideoCapturerOver(rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
                                                                int32_t type,
                                                                const MvxConfigPtr& config) {
  if (!source) return nullptr;
  return std::make_unique<AdaptedVideoCapturer>(source, type, config);
}

// Has neither source nor queue: its owner hands it frames through OnFrame or OnNativeFrame.
std::shared_ptr<AdaptedCapturer> CreateAdaptedVideoCapturer(int32_t type, const MvxConfigPtr& config) {
  return std::make_shared<AdaptedVideoCapturer>(type, config);
}

std::unique_ptr<AdaptedCapturer> CreateAdaptedVideoCapturerFromQueue(int32_t type,
                                                                     std::shared_ptr<CaptureFrameQueue> queue,
                                                                     const MvxConfigPtr& config) {
  // PollQueue uses the queue without a check, so a null one is refused here.
  if (!queue) return nullptr;
  return std::make_unique<AdaptedVideoCapturer>(type, std::move(queue), config);
}

}  // namespace zuv::base
