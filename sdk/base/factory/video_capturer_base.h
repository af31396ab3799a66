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
// resolution and frame-rate limits).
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

#include <mutex>
#include <set>
#include <vector>

#include "absl/types/optional.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "media/base/video_adapter.h"
#include "media/base/video_broadcaster.h"
#include "media/base/video_common.h"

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

class VideoCapturerBase : public rtc::VideoSourceInterface<webrtc::VideoFrame> {
 public:
  VideoCapturerBase();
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
  // The added fields a sink registered with (defaults when none).
  VideoSinkWantsExtension GetSinkWantsExtension(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) const;

 protected:
  // Capture thread: one captured frame, to the sinks.
  void OnFrame(const webrtc::VideoFrame& frame);
  // The same, with the size the frame was captured at before any scaling by
  // the subclass: the adapter decides from it (wants, output request), and
  // the frame is then cropped and scaled to the adapted size.
  void OnFrame(const webrtc::VideoFrame& frame, int32_t input_width, int32_t input_height);
  // Subclasses that start asynchronously report starting/failed here.
  void SetCaptureState(CaptureState state);
  // Called, outside the lock, with the merged wants of the adapted sinks
  // whenever a sink is added, updated or removed. Default: nothing.
  virtual void OnSinkWantsChanged(const rtc::VideoSinkWants& wants) {}

 private:
  void UpdateAdapterWants();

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

  cricket::VideoAdapter adapter_;
  rtc::VideoBroadcaster adapted_sinks_;
  rtc::VideoBroadcaster preview_sinks_;
};

}  // namespace zuv::base
