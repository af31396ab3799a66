/*
 * Takes captured frames, shrinks them to an optional target size and hands them to two groups of
 * sinks. Preview sinks get the frame before the adapter sees it; the others get what the adapter
 * lets through, cropped and scaled to its answer. The wants of the adapted sinks steer the
 * adapter, so each change to that group feeds the merged wants back into it. One mutex guards
 * formats, capture state and target size, another guards the sink list and preview marks, and the
 * frame path does not hold the sink mutex while delivering.
 */
#include "sdk/base/factory/video_capturer_base.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/video_dump/video_dumper.h"

namespace zuv::base {
namespace {

// The product is formed in 64 bits so that large sizes cannot overflow an int.
int64_t Area(const cricket::VideoFormat& format) {
  return int64_t{format.width} * format.height;
}

bool IsNative(const webrtc::VideoFrame& frame) {
  return frame.video_frame_buffer()->type() == webrtc::VideoFrameBuffer::Type::kNative;
}

// `frame` cropped around its centre to crop_width x crop_height and scaled to
// width x height; the timing fields and rotation stay. A buffer without
// pixels to read (native, or a failed conversion) passes as it is.
webrtc::VideoFrame CropAndScale(const webrtc::VideoFrame& frame,
                                int crop_width,
                                int crop_height,
                                int width,
                                int height) {
  if (IsNative(frame)) return frame;
  rtc::scoped_refptr<webrtc::I420BufferInterface> source = frame.video_frame_buffer()->ToI420();
  if (!source) return frame;
  rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(width, height);
  // Even offsets keep the chroma planes aligned with the luma plane.
  const int offset_x = ((frame.width() - crop_width) / 2) & ~1;
  const int offset_y = ((frame.height() - crop_height) / 2) & ~1;
  scaled->CropAndScaleFrom(*source, offset_x, offset_y, crop_width, crop_height);
  // Copying the frame first carries over its timing and rotation; just the buffer is then
  // replaced.
  webrtc::VideoFrame out(frame);
  out.set_video_frame_buffer(scaled);
  return out;
}

// The largest region of width x height with the aspect ratio of
// target_width x target_height.
std::pair<int, int> CropToAspect(int width, int height, int target_width, int target_height) {
  // Cross-multiplying compares the aspect ratios without rounding. For 1920x1080 and a 640x480
  // target, 921600 > 691200, so the source is too wide and the region is 1440x1080. For 1280x960
  // and a 1280x720 target the height is cut instead, giving 1280x720. The target sizes are
  // divisors and must be above 0.
  if (int64_t{width} * target_height > int64_t{height} * target_width) {
    return {static_cast<int>(int64_t{height} * target_width / target_height), height};
  }
  return {width, static_cast<int>(int64_t{width} * target_height / target_width)};
}

}  // namespace

// No rounding of the captured size: odd screen sizes pass as captured (the
// window capturer evens its own frames), as they did before the adapter.
constexpr int32_t kAdapterAlignment = 1;

VideoCapturerBase::VideoCapturerBase() : VideoCapturerBase(vela::media::GetMvxConfig()) {}

VideoCapturerBase::VideoCapturerBase(std::shared_ptr<vela::media::MvxConfig> config)
    : VideoCapturerBase(std::move(config), kAdapterAlignment) {}

// A null config falls back to the process-wide one. adapter_ is built from config_, so config_
// must be declared before adapter_ in the class, because members are initialised in declaration
// order.
VideoCapturerBase::VideoCapturerBase(std::shared_ptr<vela::media::MvxConfig> config, int32_t adapter_alignment)
    : config_(config ? std::move(config) : vela::media::GetMvxConfig()), adapter_(adapter_alignment, config_) {}

VideoCapturerBase::~VideoCapturerBase() = default;

void VideoCapturerBase::SetSupportedFormats(const std::vector<cricket::VideoFormat>& formats) {
  std::lock_guard<std::mutex> lock(mutex_);
  formats_ = formats;
}

std::vector<cricket::VideoFormat> VideoCapturerBase::GetSupportedFormats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return formats_;
}

// Scans the list once, keeping the best match so far. With 1280x720 desired and 640x480,
// 1920x1080, 1280x720 listed, the first is taken, the second replaces it because it covers the
// request, and the third replaces that because it is the smaller covering format. Returns false
// and leaves best untouched when the list is empty or no fourcc matches.
bool VideoCapturerBase::GetBestCaptureFormat(const cricket::VideoFormat& desired,
                                             cricket::VideoFormat* best) const {
  if (!best) return false;
  // The scan works on a local copy, so the chosen pointer stays valid even if another thread
  // replaces the formats meanwhile.
  const std::vector<cricket::VideoFormat> formats = GetSupportedFormats();
  const cricket::VideoFormat* chosen = nullptr;
  bool chosen_covers = false;
  auto interval_distance = [&](const cricket::VideoFormat& f) {
    // Without a desired interval every distance is 0, and since the comparison below is strict,
    // the format listed first wins among equal areas.
    return desired.interval > 0 ? std::llabs(f.interval - desired.interval) : 0;
  };
  for (const cricket::VideoFormat& format : formats) {
    if (desired.fourcc != cricket::FOURCC_ANY && format.fourcc != desired.fourcc) continue;
    const bool covers = format.width >= desired.width && format.height >= desired.height;
    bool better = false;
    if (!chosen) {
      better = true;
    } else if (covers != chosen_covers) {
      better = covers;  // a covering format beats any that does not cover
    } else if (Area(format) != Area(*chosen)) {
      // Covering: the smallest; none covering: the largest.
      better = covers ? Area(format) < Area(*chosen) : Area(format) > Area(*chosen);
    } else {
      better = interval_distance(format) < interval_distance(*chosen);
    }
    if (better) {
      chosen = &format;
      chosen_covers = covers;
    }
  }
  if (!chosen) return false;
  *best = *chosen;
  return true;
}

// Records the format and marks the capturer running; no device is touched here.
bool VideoCapturerBase::Start(const cricket::VideoFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_format_ = format;
  state_ = CS_RUNNING;
  return true;
}

void VideoCapturerBase::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Dropping the format makes GetCaptureFormat return empty once stopped.
  capture_format_.reset();
  state_ = CS_STOPPED;
}

bool VideoCapturerBase::StartCapturing(const cricket::VideoFormat& format) {
  if (!Start(format)) return false;
  // A true result from Start is not enough: the state is read again afterwards, and a capturer
  // still starting counts as success.
  const CaptureState state = capture_state();
  return state == CS_STARTING || state == CS_RUNNING;
}

bool VideoCapturerBase::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == CS_RUNNING;
}

CaptureState VideoCapturerBase::capture_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void VideoCapturerBase::SetCaptureState(CaptureState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

absl::optional<cricket::VideoFormat> VideoCapturerBase::GetCaptureFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_format_;
}

// Values are stored unchecked. OnFrame applies the target only when both sides are above 0, so 0 x
// 0 turns the scaling off.
void VideoCapturerBase::SetTargetResolution(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  target_width_ = width;
  target_height_ = height;
}

int32_t VideoCapturerBase::target_width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_width_;
}

int32_t VideoCapturerBase::target_height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_height_;
}

void VideoCapturerBase::OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps) {
  if (width <= 0 || height <= 0 || fps < 0) {
    VELA_LOG_T(ERROR) << "VideoCapturerBase::OnOutputFormatRequest refused, width=" << width
                      << ", height=" << height << ", fps=" << fps;
    return;
  }
  VELA_LOG_T(INFO) << "VideoCapturerBase::OnOutputFormatRequest, width=" << width << ", height=" << height
                   << ", fps=" << fps;
  // An fps of 0 becomes interval 0, meaning no rate limit, and avoids a division by zero in the
  // conversion; 30 becomes 33333333 ns.
  adapter_.OnOutputFormatRequest(
      cricket::VideoFormat(width, height, fps > 0 ? cricket::VideoFormat::FpsToInterval(fps) : 0, cricket::FOURCC_I420));
}

void VideoCapturerBase::MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  const bool was = preview_marks_.count(sink) > 0;
  // An unchanged mark returns early, so the sink is not taken out of its broadcaster and put back
  // for nothing.
  if (was == preview) return;
  if (preview) {
    preview_marks_.insert(sink);
  } else {
    preview_marks_.erase(sink);
  }
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& entry) { return entry.first == sink; });
  // A sink may be marked before it is attached. The mark is then just remembered, and
  // AddOrUpdateSink reads it to choose the broadcaster.
  if (it == sinks_.end()) return;
  // An attached sink moves to the other broadcaster with its wants.
  (was ? preview_sinks_ : adapted_sinks_).RemoveSink(sink);
  (preview ? preview_sinks_ : adapted_sinks_).AddOrUpdateSink(sink, it->second);
  // Either direction changes the adapted group, so the adapter needs the new merged wants.
  UpdateAdapterWants();
}

void VideoCapturerBase::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                        const rtc::VideoSinkWants& wants,
                                        const VideoSinkWantsExtension& extension) {
  if (!sink) return;
  {
    // The lock ends with this block because MarkPreviewSink and the other AddOrUpdateSink take the
    // same non-recursive mutex.
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    auto it = std::find_if(extensions_.begin(), extensions_.end(),
                           [&](const auto& entry) { return entry.first == sink; });
    if (it == extensions_.end()) {
      extensions_.emplace_back(sink, extension);
    } else {
      it->second = extension;
    }
  }
  // Marking comes before attaching so that a new sink goes straight to the right broadcaster. Any
  // preview_mark other than 1 clears the mark.
  MarkPreviewSink(sink, extension.preview_mark == 1);
  AddOrUpdateSink(sink, wants);
}

VideoSinkWantsExtension VideoCapturerBase::GetSinkWantsExtension(
    rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) const {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  for (const auto& entry : extensions_) {
    if (entry.first == sink) return entry.second;
  }
  // An unknown sink, or one added without an extension, yields the default values.
  return {};
}

void VideoCapturerBase::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                        const rtc::VideoSinkWants& wants) {
  if (!sink) return;
  rtc::VideoSinkWants merged;
  {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& entry) { return entry.first == sink; });
  if (it == sinks_.end()) {
    sinks_.emplace_back(sink, wants);
  } else {
    it->second = wants;
  }
  // The wants of a preview sink stay out of the adapter, so a small preview does not lower the
  // resolution for the other sinks.
  if (preview_marks_.count(sink)) {
    preview_sinks_.AddOrUpdateSink(sink, wants);
  } else {
    adapted_sinks_.AddOrUpdateSink(sink, wants);
    UpdateAdapterWants();
  }
  // The merged wants are copied under the lock but reported after it is released, so the handler
  // can call back into the sink methods without deadlocking.
  merged = adapted_sinks_.wants();
  }
  OnSinkWantsChanged(merged);
}

void VideoCapturerBase::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  rtc::VideoSinkWants merged;
  {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    std::erase_if(extensions_, [&](const auto& entry) { return entry.first == sink; });
    // The broadcasters insist on knowing the sink they remove.
    if (std::erase_if(sinks_, [&](const auto& entry) { return entry.first == sink; }) == 0) return;
    // The mark tells which broadcaster holds the sink. It has to agree with the actual placement,
    // which is why MarkPreviewSink moves an attached sink while holding the same lock.
    if (preview_marks_.count(sink)) {
      preview_sinks_.RemoveSink(sink);
    } else {
      adapted_sinks_.RemoveSink(sink);
      UpdateAdapterWants();
    }
    merged = adapted_sinks_.wants();
  }
  OnSinkWantsChanged(merged);
}

// Sinks that do not implement the notification interface are skipped. The calls run under
// sinks_mutex_, so OnNotification must not add, remove or mark sinks on this capturer from the
// same thread.
void VideoCapturerBase::Notify(int32_t value) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  for (const auto& [sink, wants] : sinks_) {
    if (auto* notified = dynamic_cast<VideoSinkNotificationInterface*>(sink)) notified->OnNotification(value);
  }
}

// Callers hold sinks_mutex_ and have already updated the broadcaster, since the wants are read
// back from it.
void VideoCapturerBase::UpdateAdapterWants() {
  const rtc::VideoSinkWants wants = adapted_sinks_.wants();
  apply_rotation_ = wants.rotation_applied;
  FeedAdapterWants(wants);
}

void VideoCapturerBase::FeedAdapterWants(const rtc::VideoSinkWants& wants) {
  // In auto-flow mode the sinks' wants are the internal request; the owner
  // sets the external one.
  if (vela::media::VideoAdapterSettings::Read(config_).auto_flow) {
    adapter_.OnResolutionFramerateRequestInternal(wants.target_pixel_count, wants.max_pixel_count,
                                                  wants.max_framerate_fps);
  } else {
    adapter_.OnResolutionFramerateRequest(wants.target_pixel_count, wants.max_pixel_count, wants.max_framerate_fps);
  }
}

bool VideoCapturerBase::AdaptFrame(int width, int height, int rotation, int64_t camera_time_us,
                                   int64_t system_time_us, int* out_width, int* out_height, int* crop_width,
                                   int* crop_height, int* crop_x, int* crop_y,
                                   absl::optional<int64_t>* translated_camera_time_us, bool bypass_rate_limit) {
  // The timestamp is translated before any chance of dropping the frame, so the aligner also sees
  // frames that are not delivered and its estimate stays continuous.
  if (translated_camera_time_us) {
    std::lock_guard<std::mutex> lock(aligner_mutex_);
    *translated_camera_time_us = aligner_.TranslateTimestamp(camera_time_us, system_time_us);
  }
  if (!adapted_sinks_.frame_wanted()) return false;
  // With the adapter off the whole frame passes: crop and output equal the input and the offsets
  // are 0.
  if (!adapter_enabled_) {
    *out_width = *crop_width = width;
    *out_height = *crop_height = height;
    *crop_x = *crop_y = 0;
    return true;
  }
  bool keep_aspect = false;
  // The aspect setting matters for screen content alone, so the config lock is not taken for other
  // capturers.
  if (IsScreencast()) {
    keep_aspect = config_->WithLock(
        [](const vela::media::MvxConfig& c) { return c.screen_share_trial_config_.keep_screen_aspect; });
  }
  // The adapter takes nanoseconds, hence the conversion. A refused frame is reported to the sinks
  // as discarded. For an accepted one the crop is centred: a 1440 wide crop of a 1920 wide frame
  // gives crop_x 240.
  if (!adapter_.AdaptFrameResolution(width, height, rotation, camera_time_us * rtc::kNumNanosecsPerMicrosec,
                                     crop_width, crop_height, out_width, out_height, bypass_rate_limit,
                                     keep_aspect)) {
    adapted_sinks_.OnDiscardedFrame();
    return false;
  }
  *crop_x = (width - *crop_width) / 2;
  *crop_y = (height - *crop_height) / 2;
  return true;
}

void VideoCapturerBase::DumpCaptured(const webrtc::VideoFrame& frame) {
  if (vela::media::VideoDumper::HookSwitchOn()) vela::media::VideoDumper::GetInstance()->OnCapturerOutFrame(this, frame);
}

// For frames that need no further adaptation: neither the target size nor the adapter is applied,
// and both groups of sinks receive the same frame.
void VideoCapturerBase::DeliverAdapted(const webrtc::VideoFrame& frame) {
  if (frame.width() <= 0 || frame.height() <= 0 || !frame.video_frame_buffer()) return;
  DumpCaptured(frame);
  preview_sinks_.OnFrame(frame);
  if (adapted_sinks_.frame_wanted()) adapted_sinks_.OnFrame(frame);
}

void VideoCapturerBase::OnFrame(const webrtc::VideoFrame& captured) {
  OnFrame(captured, captured.width(), captured.height());
}

// The input size is what the adapter reasons about and may differ from the size of the buffer; if
// either side is not positive, the frame's own size is used.
void VideoCapturerBase::OnFrame(const webrtc::VideoFrame& captured, int32_t input_width, int32_t input_height) {
  if (captured.width() <= 0 || captured.height() <= 0 || !captured.video_frame_buffer()) return;
  if (input_width <= 0 || input_height <= 0) {
    input_width = captured.width();
    input_height = captured.height();
  }
  int32_t target_width = 0;
  int32_t target_height = 0;
  {
    // The target is copied under the lock so that the pixel work below does not hold it.
    std::lock_guard<std::mutex> lock(mutex_);
    target_width = target_width_;
    target_height = target_height_;
  }
  webrtc::VideoFrame frame(captured);
  // Native frames (encoded or device handles) are never scaled.
  if (!IsNative(frame) && target_width > 0 && target_height > 0 &&
      int64_t{frame.width()} * frame.height() > int64_t{target_width} * target_height) {
    const auto [crop_width, crop_height] = CropToAspect(frame.width(), frame.height(), target_width, target_height);
    // The input size is read back from the frame rather than from the target, because a failed
    // pixel conversion returns the frame unscaled.
    frame = CropAndScale(frame, crop_width, crop_height, target_width, target_height);
    // The scaled frame is the adapter's input from here on.
    input_width = frame.width();
    input_height = frame.height();
  }
  // The video dump's capture point, before both broadcasters.
  DumpCaptured(frame);
  preview_sinks_.OnFrame(frame);
  if (!adapted_sinks_.frame_wanted()) return;

  // A timestamp of 0 counts as unset and is replaced by the current time. The same value serves as
  // camera and system time, and the null last argument skips the aligner.
  const int64_t timestamp_us = frame.timestamp_us() != 0 ? frame.timestamp_us() : rtc::TimeMicros();
  int crop_width = 0;
  int crop_height = 0;
  int crop_x = 0;
  int crop_y = 0;
  int width = 0;
  int height = 0;
  if (!AdaptFrame(input_width, input_height, static_cast<int>(frame.rotation()), timestamp_us, timestamp_us,
                  &width, &height, &crop_width, &crop_height, &crop_x, &crop_y, nullptr)) {
    return;
  }
  // No pixel work is needed when the frame already has the output size: with input 1280x720 and
  // output 640x360, a 640x360 frame passes as it is. Native frames pass at their own size whatever
  // the adapter chose.
  if ((width == frame.width() && height == frame.height()) || IsNative(frame)) {
    adapted_sinks_.OnFrame(frame);
    return;
  }
  // The crop was chosen on the input size; the frame may be smaller.
  if (input_width != frame.width() || input_height != frame.height()) {
    // The crop is rescaled from input to frame coordinates: a crop width of 1440 on a 1920 wide
    // input becomes 720 on a 960 wide frame. The clamp stops rounding from producing an empty crop
    // or one larger than the frame.
    crop_width = std::clamp(static_cast<int>(int64_t{crop_width} * frame.width() / input_width), 1, frame.width());
    crop_height =
        std::clamp(static_cast<int>(int64_t{crop_height} * frame.height() / input_height), 1, frame.height());
  }
  adapted_sinks_.OnFrame(CropAndScale(frame, crop_width, crop_height, width, height));
}

}  // namespace zuv::base
