// LocalStreamImpl capture control: screen-share modes and content hints,
// output formats, resolution adaptation, the audio level, Close, and the
// captured frames that capturers hand over (VideoCaptureFrameObserver).
#include <atomic>
#include <utility>

#include "api/video/color_space.h"
#include "api/video/i420_buffer.h"
#include "libyuv/planar_functions.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"

namespace zuv::base {
namespace {

// Frames beyond this size are refused as malformed (8K is the largest
// capture the engine handles).
constexpr int32_t kMaxFrameSide = 8192;

// The record's ids, in the order range, matrix, transfer, primaries.
absl::optional<webrtc::ColorSpace> UnpackColorSpace(const uint8_t (&ids)[4]) {
  // The || chain stops at the first id WebRTC refuses, and one refused id voids the whole record.
  // OnFrame then sends the frame without a color space instead of with a half-filled one.
  webrtc::ColorSpace color_space;
  if (!color_space.set_range_from_uint8(ids[0]) || !color_space.set_matrix_from_uint8(ids[1]) ||
      !color_space.set_transfer_from_uint8(ids[2]) || !color_space.set_primaries_from_uint8(ids[3])) {
    return absl::nullopt;
  }
  return color_space;
}

}  // namespace

// ---- Screen-share modes -------------------------------------------------------------------

void LocalStreamImpl::ScreencastSwitchToFlowedMode(int32_t width, int32_t height, int32_t fps) {
  // The lambda borrows the three arguments by reference, so it has to finish before this call
  // returns. Both steps belong to one SDK-thread task, so the hint and the output format change
  // together there.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("ScreencastSwitchToFlowedMode"), [&] {
    ScreencastFlowed(true, false);
    UpdateStreamCapability(width, height, fps);
  }, true);
}

// Differs from the flowed mode in the hint, and in leaving the capturer's own options untouched.
void LocalStreamImpl::ScreencastSwitchToWeakFlowedMode(int32_t width, int32_t height, int32_t fps) {
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("ScreencastSwitchToWeakFlowedMode"), [&] {
    ScreencastFlowed(true, true);
    UpdateStreamCapability(width, height, fps);
  }, true);
}

// Passing weak as false matters here: it lets ScreencastFlowed write flowed = 0 back into the
// capturer's options.
void LocalStreamImpl::ScreencastRestoreToNormalMode(int32_t width, int32_t height, int32_t fps) {
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("ScreencastRestoreToNormalMode"), [&] {
    ScreencastFlowed(false, false);
    UpdateStreamCapability(width, height, fps);
  }, true);
}

// Shared by the three mode switches. It acts only while the stream has a media stream and its
// video source is marked as a screen; for a camera stream it returns before logging or changing
// anything.
void LocalStreamImpl::ScreencastFlowed(bool flowed, bool weak) {
  RTC_CHECK(sdk_thread::IsCurrent());
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = stream_->MediaStream();
  if (stream_->Source().second != kLocalSourceScreen || !media_stream) return;
  VELA_LOG_T(INFO) << "LocalStreamImpl::ScreencastFlowed: " << flowed << " weak:" << weak;
  // (true, false) gives kContentHintFlowed, (true, true) gives kContentHintWeakFlowed, and flowed
  // = false gives kContentHintNormalScreen whatever weak says.
  const int32_t hint = flowed ? (weak ? kContentHintWeakFlowed : kContentHintFlowed) : kContentHintNormalScreen;
  for (const auto& track : media_stream->GetVideoTracks()) {
    if (track) SetContentHint(*track, hint);
  }
  // screen_capturer_ is set only by BuildFromEngineCapturer for screen and window capturers, and
  // Close clears it. Without it, a mode switch changes just the track hints.
  if (screen_capturer_ && !weak &&
      (screen_capturer_->CaptureType() == kCaptureTypeScreen || screen_capturer_->CaptureType() == kCaptureTypeWindow)) {
    // Starts from the capturer's current options so that its other settings survive; defaults
    // serve when it reports none.
    ScreenCaptureOptions options = screen_capturer_->GetCaptureOptions().value_or(ScreenCaptureOptions{});
    options.flowed = flowed ? 1 : 0;
    screen_capturer_->SetCaptureOptions(options);
  }
}

void LocalStreamImpl::UpdateStreamCapability(int32_t width, int32_t height, int32_t fps) {
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = stream_->MediaStream();
  if (!media_stream || stream_->Source().second != kLocalSourceScreen) return;
  VELA_LOG_T(INFO) << "LocalStreamImpl::UpdateStreamCapability, w:" << width << ", h: " << height << ", fps: " << fps;
  RequestOutputFormat(*media_stream, width, height, fps);
}

// Finds the source behind each video track by comparing the track id with the one AddCapturerTrack
// recorded. Streams built over a given media stream or an application video source have no entries
// in own_sources_, so the request does nothing for them. An fps of 0 is accepted and passed on.
void LocalStreamImpl::RequestOutputFormat(webrtc::MediaStreamInterface& media_stream,
                                          int32_t width,
                                          int32_t height,
                                          int32_t fps) {
  if (width <= 0 || height <= 0 || fps < 0) {
    VELA_LOG_T(ERROR) << "LocalStreamImpl: refused output format, w:" << width << ", h: " << height << ", fps: " << fps;
    return;
  }
  for (const auto& track : media_stream.GetVideoTracks()) {
    if (!track) continue;
    // Only the sources this stream made can be steered; others are skipped.
    for (const CapturerVideoSource& own : own_sources_) {
      if (own.track_id == track->id()) own.source->OnOutputFormatRequest(width, height, fps);
    }
  }
}

// ---- Output format, adaptation, auto mix -------------------------------------------------------

void LocalStreamImpl::UpdateVideoOutputFormat(int32_t width, int32_t height, int32_t fps) {
  // Unlike UpdateStreamCapability, this works for any video source kind and also records the new
  // rate.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UpdateVideoOutputFormat"), [&] {
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = stream_->MediaStream();
    if (!media_stream) return;
    VELA_LOG_T(INFO) << "LocalStreamImpl::UpdateVideoOutputFormat, w:" << width << ", h: " << height
                     << ", fps: " << fps << ", video: " << stream_->Source().second;
    // RequestOutputFormat makes the same check, but it runs after the rate is stored. Testing here
    // keeps a refused request from changing that rate. With 30 recorded, a request for 1280x720 at
    // fps 0 passes on the 0 while GetCaptureFrameRate still answers 30.
    if (width <= 0 || height <= 0 || fps < 0) {
      VELA_LOG_T(ERROR) << "LocalStreamImpl: refused output format, w:" << width << ", h: " << height
                        << ", fps: " << fps;
      return;
    }
    // The capture thread reads the rate (GetCaptureFrameRate).
    if (customized_parameters_ && fps > 0) std::atomic_ref<int32_t>(customized_parameters_->fps).store(fps);
    RequestOutputFormat(*media_stream, width, height, fps);
  }, true);
}

void LocalStreamImpl::SetVideoResolutionAdaptMode(int32_t mode) {
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("SetVideoResolutionAdaptMode"), [&] {
    VELA_LOG_T(INFO) << "LocalStreamImpl::SetVideoResolutionAdaptMode: " << mode;
    std::shared_ptr<AdaptedCapturer> adapted;
    {
      // The lock covers just the pointer copy. The copy keeps the capturer alive during the call
      // below, and the capture thread is not held up by it. The pointer is empty unless the stream
      // was built with the wrapper pipeline.
      std::lock_guard<std::mutex> lock(capture_mutex_);
      adapted = adapted_capturer_;
    }
    if (adapted) adapted->SetResolutionAdaptMode(mode);
  }, true);
}

void LocalStreamImpl::EnableAudioAutoMix(bool enable) {
  VELA_LOG_T(INFO) << "LocalStreamImpl::EnableAudioAutoMix: " << enable;
  audio_auto_mix_ = enable;
}

bool LocalStreamImpl::IsAudioAutoMix() const {
  return audio_auto_mix_;
}

// Gives 0 until RegisterLevelSink has made the sink. Close unregisters the sink but does not drop
// it, so this can still be called afterwards.
int32_t LocalStreamImpl::GetAudioLevel() {
  return audio_level_sink_ ? audio_level_sink_->TakeLevel() : 0;
}

// ---- Close ---------------------------------------------------------------------------------

void LocalStreamImpl::Close() {
  // Must be called on the SDK thread; elsewhere the check ends the process.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "LocalStream::Close";
  // The task holds the stream weakly and does nothing if it is already gone. The holder is
  // captured strongly, so the configuration lasts as long as the task does.
  std::weak_ptr<LocalStreamImpl> weak = weak_from_this();
  std::shared_ptr<ConfigHolder> holder = config_holder_;
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Close"), [weak, holder] {
    std::shared_ptr<LocalStreamImpl> self = weak.lock();
    if (!self) return;
    self->screen_capturer_ = nullptr;
    // Renderers are detached while the tracks are still in the media stream; the tracks are
    // removed last.
    self->stream_->DetachAllVideoRenderer();
    if (rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = self->stream_->MediaStream()) {
      self->UnregisterLevelSink();
      RemoveAllTracks(*media_stream);
    }
  }, true);
}

// The stage was given a bare pointer to the sink, so the sink has to be taken off before it is
// destroyed. level_stage_ remembers which stage that was, as a new lookup could return another
// one. A second call finds it null and does nothing.
void LocalStreamImpl::UnregisterLevelSink() {
  if (level_stage_ && audio_level_sink_) level_stage_->RemoveLevelSink(audio_level_sink_.get());
  level_stage_ = nullptr;
}

void LocalStreamImpl::RemoveAllTracks(webrtc::MediaStreamInterface& media_stream) {
  // GetAudioTracks and GetVideoTracks return copies of the lists, so removing tracks inside the
  // loops does not disturb the iteration.
  for (const auto& track : media_stream.GetAudioTracks()) media_stream.RemoveTrack(track);
  for (const auto& track : media_stream.GetVideoTracks()) media_stream.RemoveTrack(track);
}

// ---- Captured frames ----------------------------------------------------------------------

rtc::scoped_refptr<webrtc::VideoFrameBuffer> LocalStreamImpl::CapturedBuffer(const VideoCaptureFrame& frame) {
  // Logs the reason and returns null, which makes OnFrame drop the frame.
  auto refuse = [&](const char* why) -> rtc::scoped_refptr<webrtc::VideoFrameBuffer> {
    VELA_LOG_T(ERROR) << "LocalStreamImpl::OnFrame refused (" << why << "), kind:" << frame.type
                      << ", width:" << frame.width << ", height:" << frame.height;
    return nullptr;
  };
  const bool size_ok = frame.width > 0 && frame.height > 0 && frame.width <= kMaxFrameSide &&
                       frame.height <= kMaxFrameSide;
  // A frame that carries a finished buffer is passed on without a copy. A native frame must have
  // one; another kind whose holder is empty falls through to its raw bytes.
  if (frame.type == kCaptureFrameNative || (frame.holder && frame.holder->type_name() == kCaptureFrameHolderType)) {
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.holder ? frame.holder->buffer() : nullptr;
    if (buffer) {
      // The declared size has to match the buffer, because the code that follows takes its
      // dimensions from the buffer.
      if (buffer->width() != frame.width || buffer->height() != frame.height) return refuse("holder of another size");
      return buffer;
    }
    if (frame.type == kCaptureFrameNative) return refuse("no native buffer");
  }
  if (!frame.data) return refuse("no bytes");
  // Has to precede the offset arithmetic below: at the limit, 8192 * 8192 = 67108864 still fits an
  // int.
  if (!size_ok) return refuse("size");
  // Chroma sizes round up so that odd frames keep their last column and row: 641x361 has 321x181
  // chroma planes.
  const int chroma_width = (frame.width + 1) / 2;
  const int chroma_height = (frame.height + 1) / 2;
  const uint8_t* y = frame.data;
  // The planes lie back to back without row padding. For 640x360, U starts at byte 230400, V at
  // 288000, and the data ends at 345600.
  const uint8_t* u = y + frame.width * frame.height;
  const uint8_t* v = u + chroma_width * chroma_height;
  // The pool is shared state, so the lock is held until the copy is done. The copy frees later
  // stages from depending on the capturer's bytes after OnFrame returns.
  std::lock_guard<std::mutex> lock(pool_mutex_);
  rtc::scoped_refptr<webrtc::I420Buffer> copy = buffer_pool_.CreateI420Buffer(frame.width, frame.height);
  // The pool is small (it keeps what it made); beyond it a buffer of its own.
  if (!copy) copy = webrtc::I420Buffer::Create(frame.width, frame.height);
  libyuv::I420Copy(y, frame.width, u, chroma_width, v, chroma_width, copy->MutableDataY(), copy->StrideY(),
                   copy->MutableDataU(), copy->StrideU(), copy->MutableDataV(), copy->StrideV(), frame.width,
                   frame.height);
  return copy;
}

void LocalStreamImpl::OnFrame(const VideoCaptureFrame& frame) {
  std::shared_ptr<CaptureFrameQueue> queue;
  std::shared_ptr<AdaptedCapturer> adapted;
  {
    // Both pointers are copied under the lock and used outside it, so a slow delivery does not
    // block other users of capture_mutex_. BuildFromEngineCapturer fills at most one of them.
    std::lock_guard<std::mutex> lock(capture_mutex_);
    queue = frame_queue_;
    adapted = adapted_capturer_;
  }
  // With no receiver, as with a capturer that feeds its source directly, the frame is dropped
  // before the cost of a copy.
  if (!queue && !adapted) return;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = CapturedBuffer(frame);
  if (!buffer) return;
  // The queued frame carries the pixels and the arrival time; rotation, flag and color space are
  // not passed along this path.
  if (queue) {
    // A full queue drops the frame: the capture thread never waits.
    queue->Push(std::make_shared<webrtc::VideoFrame>(webrtc::VideoFrame::Builder()
                                                         .set_video_frame_buffer(buffer)
                                                         .set_timestamp_rtp(0)
                                                         .set_timestamp_ms(rtc::TimeMillis())
                                                         .set_rotation(webrtc::kVideoRotation_0)
                                                         .build()));
  }
  if (adapted) {
    const bool native = frame.type == kCaptureFrameNative;
    const bool keep_rotation =
        native || config_->Snapshot(&vela::media::MvxConfig::kSdkConfig).video_pipeline_optimize;
    webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
    // WebRTC's rotation enum uses the degrees as its values, so the cast is valid for exactly
    // these numbers. Any other value, such as 45, stays at rotation 0.
    if (keep_rotation && (frame.rotation == 90 || frame.rotation == 180 || frame.rotation == 270)) {
      rotation = static_cast<webrtc::VideoRotation>(frame.rotation);
    }
    // The flag byte rides on a wrapper of an I420 buffer; other buffers go
    // on as they are.
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> delivered = buffer;
    if (buffer->type() == webrtc::VideoFrameBuffer::Type::kI420) {
      delivered = FlaggedI420Buffer::Create(buffer->ToI420(), frame.flag);
    }
    webrtc::VideoFrame::Builder builder;
    builder.set_video_frame_buffer(delivered)
        .set_timestamp_rtp(0)
        .set_timestamp_ms(rtc::TimeMillis())
        .set_rotation(rotation);
    if (const absl::optional<webrtc::ColorSpace> color_space = UnpackColorSpace(frame.color_space)) {
      builder.set_color_space(*color_space);
    }
    adapted->OnCapturedFrame(builder.build());
  }
}

bool LocalStreamImpl::UseNativeFrameBufferPipeline() {
  return config_->Snapshot(&vela::media::MvxConfig::kSdkConfig).use_native_framebuffer_pipeline;
}

int32_t LocalStreamImpl::GetCaptureFrameRate() {
  // Read on the capture thread without the SDK thread: the records are set
  // at construction and only their frame rate changes (atomically).
  if (customized_parameters_) return std::atomic_ref<int32_t>(customized_parameters_->fps).load();
  if (desktop_parameters_) return std::atomic_ref<int32_t>(desktop_parameters_->fps).load();
  // Reached when neither record exists, for example for a stream over an application video source
  // created without parameters.
  return -1;
}

// Native frames skip CapturedBuffer and the frame queue, so they reach a receiver only in the
// wrapper pipeline.
void LocalStreamImpl::OnNativeFrame(const webrtc::VideoFrame& frame, int32_t unscaled_width, int32_t unscaled_height) {
  std::shared_ptr<AdaptedCapturer> adapted;
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    adapted = adapted_capturer_;
  }
  if (adapted) adapted->OnNativeFrame(frame, unscaled_width, unscaled_height);
}

}  // namespace zuv::base
