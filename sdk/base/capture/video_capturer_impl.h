// VideoCapturerImpl: the SDK's device video capturer. One object stands for
// one capture device: a camera (type 1) or one of the two screen sources
// (types 2 and 3). It owns an inner device capturer (made through the
// CaptureDeviceFactory), drives it through open, start, stop and close,
// turns its events into capture results, statistics items and observer
// notifications, and delivers the captured frames to its sinks: the SDK's
// capture-frame sinks (each rotated and mirrored to its SinkSetting) and the
// media engine's sinks, optionally through a video processing stage.
//
// Threads: every public operation may be called from any thread. Work on the
// inner capturer runs on the capture thread given at construction: a call
// either runs there synchronously (a blocking invoke, inline when already
// there), or, in asynchronous mode ("enable_video_capture_async") for a
// camera, is posted there and returns at once with the value noted below;
// its outcome then reaches the observers. Observers are called on the SDK's
// application observer queue only, never on the capture thread. Frames
// arrive on the delivering thread (inner capturer or external source), are
// limited and broadcast on the capture thread; processed frames come back on
// the processing thread. The object may be destroyed on any thread, the
// capture thread included; queued work calls nothing afterwards.
//
// Results of the control operations:
//   0     done (or, for a posted call, accepted)
//   -101  the inner capturer failed to open or to start
//   -103  wrong state: already open, not open, already capturing, external
//         source attached
//   -104  empty device id, a device type other than 1, 2 and 3, or no inner
//         capturer could be made
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media/base/video_common.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/capture/capture_event_sink.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/capture/video_capturer_observer.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace vela::media {
class WebrtcStatisticsInterface;
}

namespace zuv::base {

class ExternalVideoSource;
class FrameDropper;
class VideoProcessing;

// Result codes of the control operations.
inline constexpr int kCaptureOk = 0;
inline constexpr int kCaptureFailed = -101;
inline constexpr int kCaptureWrongState = -103;
inline constexpr int kCaptureBadDevice = -104;

// A capture error record: collected from the inner capturer's events and
// failed starts; the last one is what a failure report names.
struct CaptureErrorRecord {
  int code = 0;
  int64_t detail = 0;
  std::string message;
};

class VideoCapturerImpl : public EngineVideoCapturer,
                          public CaptureFrameSink,
                          public CaptureObserver {
 public:
  // A null thread takes the shared capture thread (VideoCaptureThread). An
  // empty configuration reads the process-wide one at every read.
  VideoCapturerImpl(std::shared_ptr<rtc::MessageThread> capture_thread, MvxConfigPtr config);
  ~VideoCapturerImpl() override;
  VideoCapturerImpl(const VideoCapturerImpl&) = delete;
  VideoCapturerImpl& operator=(const VideoCapturerImpl&) = delete;

  // ---- Capture-frame sinks, processing (posted in asynchronous camera mode)
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting);
  void RemoveSink(CaptureFrameSink* sink);
  void RegisteVideoProcessing(VideoProcessing* processing);

  // ---- Device -------------------------------------------------------------
  int GetType() const;
  // Comes before Open(id), which keeps the current type.
  void SetType(int type);
  std::string GetDeviceId() const;

  // ---- Control (posted in asynchronous camera mode: Open/Start/Close
  // answer 0, IsCapturing/IsFormatSupport false) --------------------------
  int Open(const std::string& id);
  int Open(int type, const std::string& id);
  int Close();
  int Start(int width, int height, int fps);
  void Stop();
  bool IsOpened();
  bool IsStarting();
  bool IsCapturing();
  // The inner capturer's options record (screen capturers keep one).
  void SetCaptureOptions(const ScreenCaptureOptions* options);
  void SetCaptureConfig(int width, int height, int fps);
  bool IsFormatSupport(int width, int height, int fps);
  // Same observer twice keeps one entry; entries are weak.
  void AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer);
  void RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer);

  // ---- Frame path ----------------------------------------------------------
  // Black frames (Y 0, U 128, V 128) from the next arriving frame on.
  void MuteLocalVideo(bool mute);
  // Recomputes the limiter's cap from the publish configuration.
  void UpdatePreprocessingFps(int fps);
  // 0, or -1 for enable with a null source (any attached one stays). While a
  // source is attached Start refuses with -103.
  int SetExternalVideoSource(bool enable, ExternalVideoSource* source);
  // Screen frames (types 2 and 3) are cropped to this region of the frame,
  // clipped to it and made even; a width or height <= 0 captures all.
  void SetCaptureRegion(int32_t x, int32_t y, int32_t width, int32_t height);
  // CaptureFrameSink: arrival of a frame from the inner capturer or source.
  void OnFrame(const VideoCaptureFrame& frame) override;
  // A processed frame back from the processing stage (its callback).
  void ProcessCompleted(int dropped, const VideoCaptureFrame& frame);

  // ---- Reporting -----------------------------------------------------------
  // CaptureObserver: the inner capturer's events, on the calling thread.
  void OnCaptureError(int code, int64_t detail, const std::string& message) override;
  void SetCaptureType(const std::string& name) override;
  std::string capture_type() const;
  // Judges and reports a capture result (format watcher and failures).
  void ReportCaptureResult(bool success, bool no_frame);
  void HandleInterruptionEvent(int code, int64_t detail, const std::string& message);
  void HandleSuspendEvent(int code, int64_t detail, const std::string& message);
  // Where statistics items and dropped-frame counts go; none by default.
  void SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry);

  // ---- For the format watcher and the QoS path -----------------------------
  void UpdateCaptureFps(int fps);
  // The camera's desired-format record while open (types 1-3), else null.
  const cricket::VideoFormat* GetDesiredFormat();
  void ResetStartTime();
  // The inner camera capturer while a camera is open, else null; capture
  // thread only (the watcher restarts it there).
  DeviceCapturer* camera_capturer();
  // Between an interruption event (12012) and its end (12013), or a suspend
  // event (12015) and its end (12016).
  bool IsCaptureInterrupted() const { return interrupted_.load() || suspended_.load(); }

  // ---- EngineVideoCapturer (media engine sinks, type, options) ------------
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;
  int32_t CaptureType() const override { return GetType(); }
  absl::optional<ScreenCaptureOptions> GetCaptureOptions() const override;
  void SetCaptureOptions(const ScreenCaptureOptions& options) override;

  // Counters of the camera starts (logged by the destructor).
  int success_count() const;
  int failure_count() const;
  rtc::MessageThread* capture_thread() const { return thread_.get(); }
  bool async_mode() const { return async_mode_; }

 private:
  struct FrameTask;
  class ProcessingCallbackAdapter;

  // ---- Dispatch ----
  bool Dispatched(int type) const { return async_mode_ && type == kCaptureTypeCamera; }
  bool OnCaptureThread() const;
  template <class R, class F>
  R Run(const rtc::Location& location, bool dispatched, R posted_result, F&& body);

  // ---- Lifecycle bodies (capture thread) ----
  int OpenStep(bool with_type, int type, const std::string& id);
  int OpenBody();
  int StartStep(int width, int height, int fps);
  int StartBody(int width, int height, int fps);
  void StopBody();
  int CloseBody();
  bool IsCapturingBody();
  void ResetDropper();
  void OnFormatResult(const cricket::VideoFormat& requested, const cricket::VideoFormat* captured);

  // ---- Reporting ----
  void TriggerOnOpen(int result);
  void TriggerOnStart(int result);
  void TriggerOnStop(int result);
  void TriggerOnClose(int result);
  void TriggerOnCapturerError(int code, const std::string& message);
  void TriggerOnCapturerEventTrack(int code, const std::string& event, const std::string& value);
  template <class F>
  void NotifyObservers(const char* caller, F&& call);
  void ReportStats(const std::string& module, int type, int code, const std::string& name,
                   const std::string& extra);
  void CountDroppedFrame(int kind);
  void AppendError(int code, int64_t detail, const std::string& message);
  std::string SuccessJson();

  // ---- Frame path ----
  void OnNativeFrame(const VideoCaptureFrame& frame);
  void RunCaptureStep(FrameTask&& task, bool native);
  void CaptureStep(const FrameTask& task, bool native);
  bool ShouldKeepFrame(int64_t time_ns);
  void BroadcastI420VideoFrame(const VideoCaptureFrame& frame, int64_t timestamp_ms);
  void BroadcastNativeFrame(const VideoCaptureFrame& frame);
  void Broadcast(const VideoCaptureFrame& frame, bool native);
  void CountQueuedFrame(bool dropper);
  void UncountQueuedFrame(const char* log);
  rtc::scoped_refptr<webrtc::I420Buffer> BlackBuffer(int width, int height);
  rtc::scoped_refptr<webrtc::I420BufferInterface> CropToRegion(
      rtc::scoped_refptr<webrtc::I420BufferInterface> buffer);
  bool UseCaptureDropper() const;
  MvxConfigPtr Config() const;

  // Log prefix: this object's address and ": ".
  std::string Tag() const;

  const std::shared_ptr<rtc::MessageThread> thread_;
  std::unique_ptr<ThreadProxy> proxy_;
  // Queued tasks hold it weakly; released first by the destructor.
  std::shared_ptr<char> alive_;
  const MvxConfigPtr config_;
  const bool async_mode_;

  // Capture thread (and the construction/destruction before and after it).
  std::unique_ptr<DeviceCapturer> capturer_;
  std::unique_ptr<VideoCapturerWatcher> watcher_;
  CapturerSinkBroadcaster broadcaster_;
  bool limiter_next_set_ = false;
  int64_t limiter_next_ns_ = 0;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 0;

  // Device identity: any thread, under state_mutex_.
  mutable std::mutex state_mutex_;
  // Read on every frame; written under state_mutex_.
  std::atomic<int> type_{0};
  std::string device_id_;
  std::string capture_type_ = "Unknown";
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry_;

  // Reporting state: the inner capturer's thread and the capture thread.
  mutable std::recursive_mutex report_mutex_;
  std::vector<CaptureErrorRecord> errors_;
  int success_count_ = 0;
  int failure_count_ = 0;
  bool reported_ = false;
  bool fallback_ = false;
  int64_t open_begin_ms_ = 0;
  int64_t open_end_ms_ = 0;
  int64_t start_begin_ms_ = 0;
  int64_t start_end_ms_ = 0;
  int64_t first_success_ms_ = 0;

  // Observers: under observer_mutex_.
  std::mutex observer_mutex_;
  std::vector<std::weak_ptr<VideoCapturerObserver>> observers_;

  // Slow-consumer dropping.
  std::recursive_mutex dropper_mutex_;
  std::unique_ptr<FrameDropper> dropper_;

  // Arrival: muted flag, black buffer, region.
  std::atomic<bool> muted_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<int> queued_frames_{0};
  std::atomic<bool> counting_with_dropper_{true};
  std::atomic<int> preprocessing_fps_{0};
  std::mutex frame_mutex_;
  rtc::scoped_refptr<webrtc::I420Buffer> black_buffer_;  // guarded by frame_mutex_
  std::atomic<bool> region_outside_reported_{false};
  int32_t region_x_ = 0;                                 // guarded by frame_mutex_
  int32_t region_y_ = 0;                                 // guarded by frame_mutex_
  int32_t region_width_ = 0;                             // guarded by frame_mutex_
  int32_t region_height_ = 0;                            // guarded by frame_mutex_

  // Processing stage and external source.
  std::mutex processing_mutex_;
  VideoProcessing* processing_ = nullptr;  // guarded by processing_mutex_
  std::unique_ptr<ProcessingCallbackAdapter> processing_callback_;
  std::mutex source_mutex_;
  ExternalVideoSource* source_ = nullptr;  // guarded by source_mutex_

  // Delivery: held for the delivery of one frame to all sinks.
  std::recursive_mutex delivery_mutex_;
  bool stop_delivery_ = false;  // guarded by delivery_mutex_
  bool sink_removal_ = false;   // guarded by delivery_mutex_
};

}  // namespace zuv::base
