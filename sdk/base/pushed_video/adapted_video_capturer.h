// AdaptedVideoCapturer: the local video source a local stream hands to the
// media engine. It captures nothing itself: frames come from an upstream
// source it registers on while started (a VideoCapturerImpl or an external
// video source), from a frame queue the stream fills (polled on its own
// "video_capturer_proxy_thread"), or through the frame entry. Each frame is
// sized by the base capturer's video adapter, the one adapter that decides
// (the stream's output format, the pixel limits merged with the sinks'
// wants), and cropped and scaled, letterboxed (projection) or stretched to
// that size before it goes to the sinks as it is. Native buffers are never
// scaled.
//
// Queue mode drains the queue on each poll and delivers only the newest
// frame, so a backlog never lags behind the camera; Stop ends the polling
// and Start begins one poller again.
//
// Result codes: Start answers CS_RUNNING, or CS_FAILED when already running.
//
// Threads: control calls (Init, Start, Stop, UpdateOutputFormat, sink
// changes, SetOrientationMode) from the owners' threads; frames arrive on
// the upstream's delivery thread, the proxy thread or the caller of the
// frame entry. The adapter locks itself; the limits are under a mutex that
// is held while the adapter takes them and never while frames are delivered.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/types/optional.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "sdk/base/factory/local_capturers.h"
#include "rtc_base/timestamp_aligner.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/video_processing/video_adapter.h"

namespace zuv::base {

class VideoCapturerImpl;

inline constexpr char kAdaptedCapturerProxyThreadName[] = "video_capturer_proxy_thread";

// Frame interval of a frame rate (fps 0: 100 000 ns), and back (0: 0).
int64_t FrameIntervalNs(int32_t fps);
int32_t FrameRateOfInterval(int64_t interval_ns);

// The size a frame of (w, h) at `rotation` is scaled into for an adapted
// size (W, H) under fixed resolution: portrait-turned inputs widen to 4:3,
// upright narrow ones heighten to 4:3.
void CorrectOrientation(int in_width, int in_height, int rotation, int* out_width, int* out_height);

// Scales `src` into `dst` keeping its aspect ratio, centred with even
// offsets on black.
void LetterboxInto(const webrtc::I420BufferInterface& src, webrtc::I420Buffer* dst);

// How a frame is brought to its adapted size.
enum class AdaptedScaling {
  kCropAndScale,  // the centre, cropped to the target's aspect ratio
  kLetterbox,     // whole, aspect kept, black bars
  kStretch,       // whole, aspect not kept
};
// A new I420 buffer of exactly width x height made from `src` (any type
// with an I420 view); null when `src` has none.
rtc::scoped_refptr<webrtc::I420Buffer> ScaleToAdaptedSize(const webrtc::VideoFrameBuffer& src,
                                                          int width,
                                                          int height,
                                                          AdaptedScaling scaling);

class AdaptedVideoCapturer : public AdaptedCapturer, public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // No upstream: frames come through the frame entry.
  AdaptedVideoCapturer(int32_t type, MvxConfigPtr config);
  // Sink mode over `upstream` (not owned; it must outlive the capturer).
  AdaptedVideoCapturer(rtc::VideoSourceInterface<webrtc::VideoFrame>* upstream, int32_t type, MvxConfigPtr config);
  // Queue mode.
  AdaptedVideoCapturer(int32_t type, std::shared_ptr<CaptureFrameQueue> queue, MvxConfigPtr config);
  ~AdaptedVideoCapturer() override;

  // ---- VideoCapturerBase -----------------------------------------------------
  // `format` is stored as the capture format.
  bool Start(const cricket::VideoFormat& format) override;
  CaptureState StartCapture(const cricket::VideoFormat& format);
  void Stop() override;
  bool IsScreencast() const override { return type_ == kCaptureTypeScreen || type_ == kCaptureTypeWindow; }
  // Appends the fourcc of the first supported format; false for null or none.
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) const;

  // ---- The stream's requests -------------------------------------------------
  // Declares the one format (width, height, fps, I420), clamps the pixel
  // limit to kMaxCapturePixelCount and asks the adapter for that output. A
  // pixel count of 0 or less (the stream parameters' default) is no limit of
  // the capturer's own: it stands for kMaxCapturePixelCount, so that the
  // sinks' wants alone decide, where as a limit it would drop every frame.
  void Init(int32_t width, int32_t height, int32_t fps, int32_t max_pixel_count);
  void UpdateOutputFormat(int32_t width, int32_t height, int32_t fps);
  // 1 portrait, 2 landscape, anything else follows the frame.
  void SetOrientationMode(int32_t mode);
  // The stream's output-format request: UpdateOutputFormat.
  void OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps) override {
    UpdateOutputFormat(width, height, fps);
  }

  // ---- AdaptedCapturer -------------------------------------------------------
  void InitProxy(int32_t width, int32_t height, int32_t fps, int32_t max_pixel_count) override {
    Init(width, height, fps, max_pixel_count);
  }
  void set_enable_video_adapter(bool enable) override { adapter_enabled_ = enable; }
  void SetResolutionAdaptMode(int32_t mode) override { SetOrientationMode(mode); }
  int32_t resolution_adapt_mode() const override { return orientation_mode_; }
  void OnCapturedFrame(const webrtc::VideoFrame& frame) override { OnFrame(frame); }
  void OnNativeFrame(const webrtc::VideoFrame& frame, int32_t unscaled_width, int32_t unscaled_height) override;

  // ---- Upstream sink ---------------------------------------------------------
  void OnFrame(const webrtc::VideoFrame& frame) override;
  // Passed on to the sinks when "captureFrameLimiter" is on.
  void OnDiscardedFrame() override;

  // Kept in a list of their own for the discard notifications.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;
  using VideoCapturerBase::AddOrUpdateSink;

  int32_t type() const { return type_; }
  int32_t max_pixel_count() const;
  absl::optional<int32_t> target_pixel_count() const;
  // The target pixel count the adapter works with now (tests).
  int adapter_target_pixels() const { return video_adapter().target_pixel_count(); }
  // The output format last requested of the adapter (tests).
  absl::optional<cricket::VideoFormat> requested_output_format() const;

 protected:
  void OnSinkWantsChanged(const rtc::VideoSinkWants& wants) override;
  // Keeps the sinks' wants and feeds the adapter them merged with the own
  // limits, before any frame is adapted under the new wants.
  void FeedAdapterWants(const rtc::VideoSinkWants& wants) override;

 private:
  const vela::media::MvxConfig& Config() const;
  // Feeds the adapter the sinks' wants merged with the own limits; called
  // with mutex_ held, so that a later change is never overtaken.
  void ApplyWantsLocked();
  void ApplyWants();
  void RequestOutputFormat(const absl::optional<cricket::VideoFormat>& format);
  void Deliver(const webrtc::VideoFrame& frame);
  bool PollQueue(uint64_t generation);
  VideoCapturerImpl* DeviceCapturer() const;

  rtc::VideoSourceInterface<webrtc::VideoFrame>* const upstream_ = nullptr;
  const int32_t type_;
  const std::shared_ptr<CaptureFrameQueue> queue_;
  std::unique_ptr<RoutineThread> proxy_thread_;
  const MvxConfigPtr config_;
  bool fixed_resolution_ = false;

  std::mutex control_mutex_;  // serialises Start and Stop
  mutable std::mutex mutex_;
  int32_t max_pixel_count_ = 2147483647;                   // guarded by mutex_
  absl::optional<int32_t> target_pixel_count_;             // guarded by mutex_
  int32_t fps_ = 0;                                        // guarded by mutex_
  rtc::VideoSinkWants sink_wants_;                         // guarded by mutex_
  absl::optional<cricket::VideoFormat> output_format_;     // guarded by mutex_
  uint64_t poll_generation_ = 0;                           // guarded by mutex_

  std::atomic<bool> adapter_enabled_{true};
  // Held while notifying, so a removed sink is never notified afterwards.
  std::mutex sinks_mutex_;
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks_;  // guarded by sinks_mutex_
  std::mutex aligner_mutex_;
  rtc::TimestampAligner aligner_;  // guarded by aligner_mutex_
  std::atomic<int32_t> orientation_mode_{0};
};

// The creation functions behind LocalCapturerFactory's adapted capturers.
std::unique_ptr<AdaptedCapturer> CreateAdaptedVideoCapturerOver(rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
                                                                int32_t type,
                                                                const MvxConfigPtr& config);
std::shared_ptr<AdaptedCapturer> CreateAdaptedVideoCapturer(int32_t type, const MvxConfigPtr& config);
std::unique_ptr<AdaptedCapturer> CreateAdaptedVideoCapturerFromQueue(int32_t type,
                                                                     std::shared_ptr<CaptureFrameQueue> queue,
                                                                     const MvxConfigPtr& config);

}  // namespace zuv::base
