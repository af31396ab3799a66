// ScreenCapturerImpl: the inner capturer of a screen (type 2) or window
// (type 3) video capturer. It remembers the source, captures it on its own
// routine thread "screen_capture_routine" through the release's X11 desktop
// capture (wrapped in a cursor composer), converts each frame to I420 there
// and delivers the pictures to its sinks on the capture thread.
//
// Threads: every operation may be called from any thread. Open, Close,
// Start, Stop, the state questions and the sink registration run on the
// capture thread (a blocking invoke from elsewhere). SetCaptureOptions runs
// on the caller's thread; SetCaptureConfig posts its change to the capture
// thread and returns at once. Sinks are called on the capture thread only.
// Destroy the capturer on any thread but its routine thread.
//
// Results: Open and Start answer 0 or -1; Close answers 0.
//
// The tick: fps <= 0 captures at 6 fps every 166 ms; otherwise every
// 1000 / fps ms, at least 10 ms. With the default configuration the first
// capture comes 1 ms after Start and then one tick after the start of the
// previous capture.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media_engine/rtc_base/message_thread.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "sdk/base/capture/capture_event_sink.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/base/video_processing/frame_dropper.h"

namespace zuv::base {

inline constexpr int kScreenCaptureOk = 0;
inline constexpr int kScreenCaptureFailed = -1;

// Event the owner hears once, when the capturer's very first capture result
// is a success (detail 0, "screen capture start succeed").
inline constexpr int kScreenCaptureStartSucceed = 12205;

// Frames smaller than this in either dimension are dropped silently.
inline constexpr int kMinScreenFrameSize = 16;

// Frame kinds of a desktop frame: 32-bit BGRA pixels in memory. The X11
// capturers produce nothing else.
inline constexpr int kDesktopFrameKindMemory = 0;

// The tick rule: the capture interval in ms for `fps`, and (when asked) the
// frame rate it runs at.
int ScreenCaptureTickMs(int fps, int* frame_rate = nullptr);

// Parses a source id: decimal digits, blanks before them allowed, nothing
// after them, no overflow. False for anything else.
bool ParseScreenSourceId(const std::string& text, uint64_t* id);

// What the capturer needs from the outside world; the defaults are the
// release's X11 capture through the shared X11 helper.
struct ScreenCaptureDeps {
  // Fresh desktop options for one Open (default: CreateDefault).
  std::function<webrtc::DesktopCaptureOptions()> make_options;
  // The desktop capturer of `type` (2 screen, 3 window) over `options`;
  // null when none can be made.
  std::function<std::unique_ptr<webrtc::DesktopCapturer>(int type, const webrtc::DesktopCaptureOptions& options)>
      make_capturer;
  // Wraps the capturer with the cursor composer when the options want the
  // cursor (default on).
  bool compose_cursor = true;
};

class ScreenCapturerImpl : public DeviceCapturer, public webrtc::DesktopCapturer::Callback {
 public:
  // `thread`: the capture thread (not owned, outlives the capturer);
  // `events`: the owner's event sink (may be null); `config`: empty reads
  // the process-wide configuration.
  ScreenCapturerImpl(rtc::MessageThread* thread,
                     CaptureObserver* events,
                     MvxConfigPtr config,
                     ScreenCaptureDeps deps = {});
  ~ScreenCapturerImpl() override;
  ScreenCapturerImpl(const ScreenCapturerImpl&) = delete;
  ScreenCapturerImpl& operator=(const ScreenCapturerImpl&) = delete;

  // DeviceCapturer.
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) override;
  void RemoveSink(CaptureFrameSink* sink) override;
  // -1: the id alone names no screen source.
  int Open(const std::string& id);
  // -1 when already open, for an id that is not a decimal number, when no
  // desktop capturer can be made or the source cannot be selected.
  int Open(int type, const std::string& id) override;
  void SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry) override;
  // Stops first when capturing.
  void Close() override;
  // -1 unless opened and not capturing, or when the source cannot be
  // selected any more (a window gone since Open).
  int Start(int width, int height, int fps) override;
  // Ends the routine thread; pictures still on their way are refused with
  // "state error ". A later Start makes a new routine thread and resets the
  // frame dropper.
  void Stop() override;
  bool IsOpened() override;
  bool IsStarting() override;
  bool IsCapturing() override;
  // Focus and cursor apply from the next Start; flowed is only kept.
  void SetCaptureOptions(const ScreenCaptureOptions* options) override;
  const ScreenCaptureOptions* GetCaptureOptions() override;
  // Changes the frame rate of a running capture; width and height are only
  // logged.
  void SetCaptureConfig(int width, int height, int fps) override;
  bool IsFormatSupport(int width, int height, int fps) override { return false; }
  // Kept (one entry each) for region and type notifications, which the X11
  // capture never has.
  void AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer) override;
  void RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer) override;

  int GetType() const { return type_.load(); }
  // The source id in decimal.
  std::string GetId() const;
  // Capture thread's view; the tick of the running capture.
  int frame_rate() const { return frame_rate_.load(); }
  int tick_ms() const { return tick_ms_.load(); }

  // webrtc::DesktopCapturer::Callback, on the routine thread.
  void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                       std::unique_ptr<webrtc::DesktopFrame> frame) override;

  // For measuring the path: StartForBench starts like Start (at `fps`, which
  // sets the size-log cadence) but posts no capture task (0 or -1); each
  // CaptureOnceForBench then captures on the calling thread, converts, and
  // posts the delivery to the capture thread. Stop ends it as usual.
  int StartForBench(int width, int height, int fps);
  bool CaptureOnceForBench();

 private:
  class CaptureRoutine;

  // Runs `body` on the capture thread (in place when already there).
  template <class T>
  T OnCaptureThread(const rtc::Location& location, rtc::FunctionView<T()> body);
  MvxConfigPtr Config() const;

  int OpenOnThread(int type, uint64_t id);
  int StartOnThread(int width, int height, int fps, bool post);
  void StopOnThread();
  void EndRoutineThread();
  void CloseOnThread();
  void ApplyCaptureConfig(int width, int height, int fps);
  // The desktop capturer for the open source, selected; null on failure.
  std::unique_ptr<webrtc::DesktopCapturer> MakeSelectedCapturer();
  std::shared_ptr<CaptureRoutine> MakeRoutine();
  void PostRoutine(int first_delay_ms);
  ScreenCaptureOptions Options() const;
  void ResetDropper();
  void DeliverCapturedFrame(rtc::scoped_refptr<webrtc::I420Buffer> picture);
  void Deliver(const rtc::scoped_refptr<webrtc::I420Buffer>& picture, int64_t timestamp_ms);
  bool UseDropper() const;

  rtc::MessageThread* const thread_;
  CaptureObserver* const events_;
  const MvxConfigPtr config_;
  const ScreenCaptureDeps deps_;

  std::atomic<int> frame_rate_{0};
  std::atomic<int> tick_ms_{0};
  std::atomic<int> type_{0};       // written on the capture thread
  std::atomic<uint64_t> id_{0};    // written on the capture thread
  mutable std::mutex options_mutex_;
  ScreenCaptureOptions options_;   // guarded by options_mutex_
  std::weak_ptr<vela::media::WebrtcStatisticsInterface> statistics_;  // guarded by options_mutex_
  int width_ = 0;                  // capture thread
  int height_ = 0;                 // capture thread
  std::unique_ptr<ThreadProxy> proxy_;
  std::atomic<int> state_{0};      // written on the capture thread
  // Raised by every Start: deliveries posted by an earlier run are refused.
  std::atomic<uint64_t> session_{0};
  std::unique_ptr<RoutineThread> routine_thread_;  // capture thread
  webrtc::DesktopCaptureOptions desktop_options_;  // capture thread
  // The capturer that Open selected, handed to the first routine.
  std::unique_ptr<webrtc::DesktopCapturer> opened_capturer_;  // capture thread
  std::shared_ptr<std::atomic<int>> stop_token_;   // capture thread
  CapturerSinkBroadcaster broadcaster_;            // capture thread
  std::shared_ptr<CaptureRoutine> capture_task_;   // capture thread
  // The routine StartForBench made, run by CaptureOnceForBench's caller.
  std::shared_ptr<CaptureRoutine> bench_task_;
  std::mutex dropper_mutex_;
  FrameDropper dropper_;  // guarded by dropper_mutex_
  // Routine thread: results so far (never reset) and the picture pool.
  int result_count_ = 0;
  webrtc::VideoFrameBufferPool pool_;
  std::mutex observer_mutex_;
  std::vector<std::weak_ptr<VideoCapturerObserver>> observers_;  // guarded by observer_mutex_
  // Cleared by the destructor: a sink that destroyed the capturer stops
  // the delivery loop.
  std::shared_ptr<std::atomic<bool>> alive_;
};

// The creation function of the device factory's screen capturers.
std::unique_ptr<DeviceCapturer> CreateScreenCapturer(rtc::MessageThread* thread,
                                                          CaptureObserver* events,
                                                          const MvxConfigPtr& config);

}  // namespace zuv::base
