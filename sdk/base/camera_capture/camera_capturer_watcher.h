// CameraCapturerWatcher: the VideoCapturerWatcher of a camera start. It is
// a sink of the camera capturer and
// - reports the capture as working (the owner's format result) at the 10th
//   consecutive frame of one size, again after every size change;
// - every period (5000 ms by default) checks that frames still arrive; when
//   they stopped it stops, closes, reopens and restarts the camera with the
//   best format not tried yet. From the 4th restart of a camera that never
//   delivered a frame it reports "no frame captured" first; with
//   "camera_capture_watcher_optimize" a silent camera gets one extra period
//   before each restart and the restarts end at the 4th. A reopen that fails
//   is reported through the owner's OnCaptureError and ends the watch, as
//   does a failed restart or an owner that stopped capturing.
//
// Threads: made and destroyed on the capture thread, where its periodic
// check runs (through a RoutineThread over that thread); OnFrame runs on the
// camera's delivery thread. The check keeps its state apart from the
// watcher, so the watcher may be destroyed during a check (the check then
// ends at its next step) and a check never joins the thread it runs on.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "media/base/video_common.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/runtime/routine_thread.h"

namespace zuv::base {

inline constexpr int kCameraWatchPeriodMs = 5000;
// Restarts after which a camera that never delivered reports "no frame
// captured" (and, optimised, is no longer restarted).
inline constexpr uint32_t kCameraMaxRestarts = 4;
// Frames of one size that make a capture count as working.
inline constexpr int kCameraSuccessFrames = 10;
// The event code a failed reopen raises on the owner ("camera capturing
// happens error").
inline constexpr int kCameraReopenFailedEvent = 12003;

class CameraCapturerWatcher : public VideoCapturerWatcher {
 public:
  // `owner` is not owned and outlives the watcher; `desired` may be null.
  CameraCapturerWatcher(rtc::MessageThread* thread,
                        VideoCapturerImpl* owner,
                        const cricket::VideoFormat* desired,
                        CaptureFormatResult result,
                        MvxConfigPtr config,
                        int period_ms = kCameraWatchPeriodMs);
  ~CameraCapturerWatcher() override;
  CameraCapturerWatcher(const CameraCapturerWatcher&) = delete;
  CameraCapturerWatcher& operator=(const CameraCapturerWatcher&) = delete;

  void OnFrame(const VideoCaptureFrame& frame) override;

  // What the checks and the frame count share; outlives the watcher while a
  // check holds it.
  struct State {
    std::atomic<int32_t> stopped{0};
    std::atomic<int32_t> same_size_frames{0};
    std::atomic<int32_t> last_width{0};
    std::atomic<int32_t> last_height{0};
    // Format of the last restart made by the watcher (capture thread).
    cricket::VideoFormat current{0, 0, 0, 0};
  };

 private:
  class Check;

  rtc::MessageThread* const thread_;
  VideoCapturerImpl* const owner_;
  cricket::VideoFormat desired_{0, 0, 0, 0};
  const std::shared_ptr<State> state_;
  const std::shared_ptr<CaptureFormatResult> result_;
  std::unique_ptr<RoutineThread> routine_;
};

}  // namespace zuv::base
