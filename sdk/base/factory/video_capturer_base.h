// VideoCapturerBase: the base of every capturer that feeds a local video
// track (the release has no capturer base of its own). It keeps the formats
// the capturer supports and picks the best one for a request, records the
// format capture started at, scales frames larger than the target size down
// to it, applies output-format requests and the sinks' wants, and hands the
// frames to its sinks through rtc::VideoBroadcaster.
//
// Sinks marked as preview sinks (MarkPreviewSink, keyed by sink pointer) get
// every frame at its captured size; all other sinks get the frames adapted to
// the output-format request and to the wants they registered (the encoder's
// resolution and frame-rate limits), sized by vela::media::VideoAdapter. The
// merged wants of those sinks are the adapter's external request, or its
// internal one when the configuration's auto-flow flag is set; a subclass
// with limits of its own combines them in FeedAdapterWants. A subclass that
// sizes its frames itself asks AdaptFrame and hands the result to
// DeliverAdapted, so that the one adapter decides once per frame.
//
// The capture state follows cricket's numbering (0 stopped, 1 starting,
// 2 running, 3 failed). The media engine's sink wants travel with two added
// fields beside them (VideoSinkWantsExtension): a preview mark of 1 makes the
// sink a preview sink.
//
// Threads: every public operation may be called from any thread, a sink's
// OnFrame included (formats, state and target size under one mutex, which
// is never held while a broadcaster is called; the sink registry and every
// broadcaster call under a second one; the broadcasters and the adapter lock
// themselves). Subclasses call OnFrame on their capture thread. A sink must
// not add or remove sinks from inside its OnFrame.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "absl/types/optional.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "media/base/video_broadcaster.h"
#include "media/base/video_common.h"
#include "rtc_base/timestamp_aligner.h"
#include "sdk/base/video_processing/video_adapter.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::base {

enum CaptureState : int32_t {
  CS_STOPPED = 0,
  CS_STARTING = 1,
  CS_RUNNING = 2,
  CS_FAILED = 3,
};

// The two fields this system adds to rtc::VideoSinkWants.
struct VideoSinkWantsExtension {
  bool reserved_flag = false;  // carried unchanged
  // 1: the sink takes preview frames (every frame at its captured size).
  int32_t preview_mark = 0;
  bool operator==(const VideoSinkWantsExtension&) const = default;
};

// A sink that takes the capturer's 32-bit notifications (VideoCapturerBase::
// Notify) beside its frames.
class VideoSinkNotificationInterface {
 public:
  virtual void OnNotification(int32_t value) = 0;

 protected:
  virtual ~VideoSinkNotificationInterface() = default;
};

class VideoCapturerBase : public rtc::VideoSourceInterface<webrtc::VideoFrame> {
 public:
  // Reads the process-wide configuration.
  VideoCapturerBase();
  // Reads `config` (empty: the process-wide configuration).
  explicit VideoCapturerBase(std::shared_ptr<vela::media::MvxConfig> config);
  // The adapter's outputs are multiples of `adapter_alignment` (default 1).
  VideoCapturerBase(std::shared_ptr<vela::media::MvxConfig> config, int32_t adapter_alignment);
  ~VideoCapturerBase() override;
  VideoCapturerBase(const VideoCapturerBase&) = delete;
  VideoCapturerBase& operator=(const VideoCapturerBase&) = delete;

  // ---- Formats ---------------------------------------------------------------
  void SetSupportedFormats(const std::vector<cricket::VideoFormat>& formats);
  // Virtual, like the frame-steering operations below, so that a capturer
  // that forwards to another (a wrapper) can answer for it.
  virtual std::vector<cricket::VideoFormat> GetSupportedFormats() const;
  // Among the supported formats of the desired fourcc (any when it is
  // cricket::FOURCC_ANY): the smallest that covers the desired width and
  // height, else the largest; ties go to the interval nearest the desired
  // one. False, and `best` untouched, when no format qualifies.
  virtual bool GetBestCaptureFormat(const cricket::VideoFormat& desired, cricket::VideoFormat* best) const;

  // ---- Capture state ---------------------------------------------------------
  // Records the format capture runs at. Subclasses start producing frames
  // and call this base; false refuses the start (nothing recorded).
  virtual bool Start(const cricket::VideoFormat& format);
  virtual void Stop();
  // Start, then true when the state reads starting or running.
  bool StartCapturing(const cricket::VideoFormat& format);
  virtual bool IsRunning() const;
  virtual CaptureState capture_state() const;
  virtual absl::optional<cricket::VideoFormat> GetCaptureFormat() const;
  // Screen content: the track source over this capturer reports itself as a
  // screencast, so that senders take the screen layers and keep resolution.
  virtual bool IsScreencast() const { return false; }

  // ---- Delivered size --------------------------------------------------------
  // Frames whose area exceeds width x height (both positive) are cropped
  // around their centre to the target's aspect ratio and scaled to exactly
  // the target size. 0 (either) turns it off.
  void SetTargetResolution(int32_t width, int32_t height);
  int32_t target_width() const;
  int32_t target_height() const;

  // Frames for non-preview sinks at most width x height (cropped to that
  // aspect ratio) and at most fps (0: no frame-rate limit). A width or height
  // not above 0 is refused with an error line.
  virtual void OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps);

  // A preview sink gets every frame at its captured size. The mark holds for
  // the sink pointer whether the sink is attached already or later.
  virtual void MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview);

  // ---- rtc::VideoSourceInterface ---------------------------------------------
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;
  // With the added fields: preview mark 1 marks the sink a preview sink
  // before it is attached, any other value unmarks it.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants,
                       const VideoSinkWantsExtension& extension);
  // Hands `value` to every attached sink, preview or adapted, that takes
  // notifications (VideoSinkNotificationInterface).
  void Notify(int32_t value);
  // The added fields a sink registered with (defaults when none).
  VideoSinkWantsExtension GetSinkWantsExtension(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) const;

 protected:
  // Capture thread: one captured frame, to the sinks.
  void OnFrame(const webrtc::VideoFrame& frame);
  // The same, with the size the frame was captured at before any scaling by
  // the subclass: the adapter decides from it (wants, output request), and
  // the frame is then cropped and scaled to the adapted size.
  void OnFrame(const webrtc::VideoFrame& frame, int32_t input_width, int32_t input_height);
  // A frame the subclass already sized through AdaptFrame, to the preview
  // and the adapted sinks as it is: adapting it again would apply the
  // frame-rate limit twice, the second time on the translated timestamps.
  void DeliverAdapted(const webrtc::VideoFrame& frame);
  // Subclasses that start asynchronously report starting/failed here.
  void SetCaptureState(CaptureState state);
  // The adapter's decision for a frame of width x height: true with the
  // output size and the centred crop (its size and offsets) to take; false
  // when no sink wants frames or the adapter drops it (then the sinks are
  // told of a discarded frame). `translated_camera_time_us`, when given,
  // receives the camera time aligned to the system clock.
  bool AdaptFrame(int width, int height, int rotation, int64_t camera_time_us, int64_t system_time_us,
                  int* out_width, int* out_height, int* crop_width, int* crop_height, int* crop_x, int* crop_y,
                  absl::optional<int64_t>* translated_camera_time_us, bool bypass_rate_limit = false);
  // Disabled: frames for the adapted sinks pass at their captured size.
  void EnableVideoAdapter(bool enable) { adapter_enabled_ = enable; }
  // Whether the sinks asked for rotated frames (their wants).
  bool apply_rotation() const { return apply_rotation_; }
  vela::media::VideoAdapter& video_adapter() { return adapter_; }
  const vela::media::VideoAdapter& video_adapter() const { return adapter_; }
  // Called, outside the lock, with the merged wants of the adapted sinks
  // whenever a sink is added, updated or removed. Default: nothing.
  virtual void OnSinkWantsChanged(const rtc::VideoSinkWants& wants) {}
  // Hands the merged wants of the adapted sinks to the adapter, under the
  // sink registry's lock (it must not add or remove sinks). Default: the
  // external request, or the internal one in auto-flow mode.
  virtual void FeedAdapterWants(const rtc::VideoSinkWants& wants);

 private:
  void UpdateAdapterWants();
  void DumpCaptured(const webrtc::VideoFrame& frame);

  // Formats, state, target size: never held while calling a broadcaster, so
  // a sink may start or stop its capturer from inside OnFrame.
  mutable std::mutex mutex_;
  std::vector<cricket::VideoFormat> formats_;             // guarded by mutex_
  absl::optional<cricket::VideoFormat> capture_format_;   // guarded by mutex_
  CaptureState state_ = CS_STOPPED;                       // guarded by mutex_
  // The sink registry; also held around every broadcaster change.
  mutable std::mutex sinks_mutex_;
  std::vector<std::pair<const void*, VideoSinkWantsExtension>> extensions_;  // guarded by sinks_mutex_
  int32_t target_width_ = 0;                              // guarded by mutex_
  int32_t target_height_ = 0;                             // guarded by mutex_
  std::set<const void*> preview_marks_;                   // guarded by sinks_mutex_
  // The wants each attached sink registered, kept to move a sink between the
  // broadcasters when its mark changes.
  std::vector<std::pair<rtc::VideoSinkInterface<webrtc::VideoFrame>*, rtc::VideoSinkWants>>
      sinks_;  // guarded by sinks_mutex_

  const std::shared_ptr<vela::media::MvxConfig> config_;
  vela::media::VideoAdapter adapter_;
  std::atomic<bool> adapter_enabled_{true};
  std::atomic<bool> apply_rotation_{false};
  std::mutex aligner_mutex_;
  rtc::TimestampAligner aligner_;  // guarded by aligner_mutex_
  rtc::VideoBroadcaster adapted_sinks_;
  rtc::VideoBroadcaster preview_sinks_;
};

}  // namespace zuv::base
