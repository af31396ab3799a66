// Screen and window capture for local screen streams.
//
// BasicScreenCapturer captures the whole desktop, BasicWindowCapturer one
// application window, both through the release's X11 desktop capture module
// (sdk/base/desktop_capture/x11_capture_helper.h). Each runs its own capture thread and
// pacing, converts the BGRA frames the module delivers to I420 in buffers of
// a webrtc::VideoFrameBufferPool (a buffer still referenced by a delivered
// frame is never written again) and hands them to VideoCapturerBase, which
// adapts them to its sinks.
//
// Pacing: the screen thread captures once, then every `screen_interval_ms`
// (166) after the previous capture ended; the window thread captures at most
// every `window_interval_ms` (33) and sleeps only what is left of that budget,
// `window_idle_ms` (10) while not started or without a selected window.
//
// Threads: every public operation may be called from any thread, the
// capturers' own capture threads (sinks) included: a capture thread is never
// joined by itself (a stop from it lets the thread end on its own and is
// joined later) and no lock is held while joining. Frames reach the sinks on
// the capture thread, outside the capture lock; a Start or Stop asked by a
// sink during a delivery reaches VideoCapturerBase once the delivery
// returns. Destroy a capturer from any thread but from within one of its
// frame deliveries. The window capturer runs its thread start and stop on
// "CaptureInvokeThread" and waits for them there.
//
// Result codes of StartCapture: kDesktopCaptureRunning (2) and
// kDesktopCaptureFailed (3), the capture states of VideoCapturerBase.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/factory/local_capturers.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "rtc_base/thread.h"
#include "sdk/base/factory/video_capturer_base.h"
#include "system_wrappers/include/clock.h"

namespace vela::media {
class WebrtcStatisticsInterface;
}

namespace zuv::base {

class CaptureLoopThread;

inline constexpr int kDesktopCaptureRunning = 2;
inline constexpr int kDesktopCaptureFailed = 3;

// Pacing and clock of the desktop capturers; the defaults are the production
// values, tests shorten them.
struct DesktopCaptureTiming {
  int screen_interval_ms = 166;
  int window_interval_ms = 33;
  int window_idle_ms = 10;
  // The window pacing clock; null: the real-time clock.
  webrtc::Clock* clock = nullptr;
};

// Picks the window a window capturer captures.
class WindowSourceChooser {
 public:
  virtual ~WindowSourceChooser() = default;
  // `windows`: id -> title. Leaving `*id` unset (0) selects nothing, and the
  // capturer then captures nothing.
  virtual void ChooseWindow(const std::map<int64_t, std::string>& windows, int64_t* id) {}
};

// Common base: I420 conversion into pooled buffers, delivery, the one
// supported format.
class BasicDesktopCapturer : public VideoCapturerBase, public webrtc::DesktopCapturer::Callback {
 public:
  ~BasicDesktopCapturer() override;

  // Announces the one supported format: the current frame size (0x0 before
  // the first frame), 100000 ns, I420.
  virtual void Init();
  // kDesktopCaptureRunning or kDesktopCaptureFailed.
  virtual int StartCapture(const cricket::VideoFormat& format) = 0;
  bool Start(const cricket::VideoFormat& format) override { return StartCapture(format) == kDesktopCaptureRunning; }
  virtual bool IsCapturing() const = 0;
  // Whether the capture thread runs (rather than the recorded state).
  bool IsRunning() const override { return IsCapturing(); }
  bool IsScreencast() const override = 0;
  // Appends the fourcc of the first supported format; false for a null list
  // or without formats.
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) const;
  virtual bool GetWindowList(std::map<int64_t, std::string>* windows) { return false; }
  virtual bool SelectWindow(int64_t id) { return false; }

  // Frames delivered so far (each a separate buffer while referenced).
  int64_t delivered_frames() const { return delivered_frames_.load(); }

 protected:
  BasicDesktopCapturer(std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer, MvxConfigPtr config);

  // Capture thread, inside the desktop capturer's CaptureFrame: converts a
  // valid frame into a pooled buffer and keeps it for DeliverPending.
  // `even_size` scales odd sizes down to even first (windows).
  void Convert(const webrtc::DesktopFrame& frame, bool even_size);
  // Capture thread, outside the capture lock: hands the kept frame on.
  void DeliverPending();

  // The base's Start/Stop. Asked from inside a delivery (a sink starting or
  // stopping its capturer) they are applied once the delivery returns: the
  // base takes its lock around broadcaster calls when sinks register, and a
  // delivery holds the broadcaster's lock.
  void BaseStart(const cricket::VideoFormat& format);
  void BaseStop();

  // Takes the loop out of `slot` (under `slot_mutex`) and tells it to stop.
  // Asked on that loop's own thread (`caller`), it is kept for a later join
  // and null returned; otherwise the caller joins what it gets, holding no
  // lock. `taken`: whether there was a loop.
  std::shared_ptr<CaptureLoopThread> TakeLoop(std::shared_ptr<CaptureLoopThread>& slot,
                                              std::mutex& slot_mutex,
                                              pthread_t caller,
                                              bool* taken);
  // Joins the kept threads but the caller's own; unless `all`, only those
  // whose loop has ended (one still running may be waiting for the caller).
  void JoinRetiredLoops(bool all);

  const std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer_;
  const MvxConfigPtr config_;

 private:
  webrtc::VideoFrameBufferPool pool_;           // capture thread
  std::mutex size_mutex_;
  int buffer_width_ = 0;                        // guarded by size_mutex_
  int buffer_height_ = 0;                       // guarded by size_mutex_
  std::vector<uint8_t> scaled_;                 // capture thread
  absl::optional<webrtc::VideoFrame> pending_;  // capture thread
  std::mutex base_mutex_;
  // A base start (with its format) or stop (empty format) asked during a
  // delivery.
  absl::optional<absl::optional<cricket::VideoFormat>> pending_base_;  // guarded by base_mutex_
  std::atomic<int64_t> delivered_frames_{0};
  std::mutex retired_mutex_;
  std::vector<std::shared_ptr<CaptureLoopThread>> retired_;  // guarded by retired_mutex_
};

class BasicScreenCapturer : public BasicDesktopCapturer {
 public:
  // Asks the module for a screen capturer for `options`; none (no X server)
  // shows at StartCapture. A capturer made is reported in `statistics`.
  BasicScreenCapturer(const webrtc::DesktopCaptureOptions& options,
                      MvxConfigPtr config,
                      DesktopCaptureTiming timing = {},
                      const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& statistics = nullptr);
  // Over a given desktop capturer (null: none).
  BasicScreenCapturer(std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer,
                      MvxConfigPtr config,
                      DesktopCaptureTiming timing = {});
  ~BasicScreenCapturer() override;

  int StartCapture(const cricket::VideoFormat& format) override;
  void Stop() override;
  bool IsCapturing() const override;
  bool IsScreencast() const override { return false; }
  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override;

  // One pass of the capture thread (capture, convert, deliver) on the
  // calling thread, for measuring the path; not while capturing.
  void CaptureNow();

 private:
  void CaptureOne();

  const DesktopCaptureTiming timing_;
  // Serialises the desktop capturer between Start and the capture thread.
  std::mutex capture_mutex_;
  bool desktop_started_ = false;  // guarded by capture_mutex_
  // Start, Stop and the thread handle.
  mutable std::mutex thread_mutex_;
  std::shared_ptr<CaptureLoopThread> thread_;  // guarded by thread_mutex_
};

class BasicWindowCapturer : public BasicDesktopCapturer {
 public:
  // Asks the module for a window capturer for `options`; `chooser` picks the
  // window at Init (null: none is chosen). A capturer made is reported in
  // `statistics`.
  BasicWindowCapturer(const webrtc::DesktopCaptureOptions& options,
                      std::unique_ptr<WindowSourceChooser> chooser,
                      MvxConfigPtr config,
                      DesktopCaptureTiming timing = {},
                      const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& statistics = nullptr);
  BasicWindowCapturer(std::unique_ptr<webrtc::DesktopCapturer> desktop_capturer,
                      std::unique_ptr<WindowSourceChooser> chooser,
                      MvxConfigPtr config,
                      DesktopCaptureTiming timing = {});
  ~BasicWindowCapturer() override;

  // Starts "CaptureInvokeThread" and "WindowCaptureThread", announces the
  // format, then lets the chooser pick from GetWindowList and selects its
  // pick.
  void Init() override;
  int StartCapture(const cricket::VideoFormat& format) override;
  // Ends "WindowCaptureThread"; a later StartCapture makes a new one.
  void Stop() override;
  bool IsCapturing() const override;
  bool IsScreencast() const override { return true; }
  bool GetWindowList(std::map<int64_t, std::string>* windows) override;
  bool SelectWindow(int64_t id) override;
  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override;

 private:
  // Runs `body` on "CaptureInvokeThread" and waits for it (inline there).
  void RunOnInvokeThread(rtc::FunctionView<void()> body);
  void StartCaptureThread();
  // One pass of the capture loop, pacing included.
  void CaptureStep(CaptureLoopThread& thread);

  const DesktopCaptureTiming timing_;
  webrtc::Clock* const clock_;
  const std::unique_ptr<WindowSourceChooser> chooser_;
  std::atomic<bool> running_{false};
  // The capture step: the desktop capturer and the fields below.
  std::mutex capture_mutex_;
  bool window_selected_ = false;  // guarded by capture_mutex_
  int64_t last_capture_ms_ = 0;   // guarded by capture_mutex_
  bool desktop_started_ = false;  // guarded by capture_mutex_
  // The threads' handles.
  mutable std::mutex thread_mutex_;
  std::unique_ptr<rtc::Thread> invoke_thread_;    // guarded by thread_mutex_
  std::shared_ptr<CaptureLoopThread> thread_;     // guarded by thread_mutex_
};

}  // namespace zuv::base
