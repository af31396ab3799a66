/*
 * Detects a camera that has gone silent and restarts it, using one frame counter shared by two
 * threads. OnFrame counts frames of one size on the delivery thread; a repeating check on the
 * capture thread compares that count with the one it saw last and, if nothing moved, takes the
 * camera through stop, close, open and start. Both sides hold the shared state by shared_ptr, and
 * its stop flag, raised first in the destructor, tells a check or a posted report that the watcher
 * is gone. The format written by a restart is later read by the success report, on the same
 * thread, so it needs no lock.
 */
#include "sdk/base/camera_capture/camera_capturer_watcher.h"

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/camera_capture/camera_capturer.h"
#include "sdk/base/capture/video_capturer_impl.h"

namespace zuv::base {
namespace {

// An all-zero format stands for "not set": the request copied by the watcher and the format of the
// last restart both start that way.
bool IsZero(const cricket::VideoFormat& format) {
  return format.width == 0 && format.height == 0 && format.interval == 0 && format.fourcc == 0;
}

}  // namespace

// The periodic check: owned by the routine thread's queue, never by the
// watcher.
class CameraCapturerWatcher::Check {
 public:
  Check(VideoCapturerImpl* owner,
        const CaptureFrameSink* watcher,
        std::shared_ptr<State> state,
        std::shared_ptr<CameraFormatSelector> selector,
        MvxConfigPtr config)
      : owner_(owner), watcher_(watcher), state_(std::move(state)), selector_(std::move(selector)), config_(std::move(config)) {}

  // True when the watch is over.
  bool Run() {
    // The selector is null when there was no camera or it listed no formats at construction; the
    // watch then ends at its first check.
    if (state_->stopped.load() > 0 || !selector_) return true;
    return !Watch();
  }

 private:
  // True to keep watching.
  bool Watch() {
    if (!owner_->IsCapturing()) {
      VELA_LOG(WARNING) << "capturer is not running, stop watcher";
      return false;
    }
    // Read once, because OnFrame may change the counter during the check; the decisions below and
    // Restart all use this one value.
    const int32_t frames = state_->same_size_frames.load();
    if (frames != last_seen_) {
      last_seen_ = frames;
      return true;
    }
    // An interrupted capture is expected to be silent, so it costs no restart and raises no
    // report, but the watch goes on.
    if (owner_->IsCaptureInterrupted()) return true;
    const MvxConfigPtr config = config_ ? config_ : vela::media::GetMvxConfig();
    const bool report_always =
        config->WithLock([](const vela::media::MvxConfig& c) { return c.kSdkConfig.arcrtc_report_no_video_frame; });
    if (report_always) owner_->ReportCaptureResult(false, true);
    const bool optimize = config->GetSwitchValue("camera_capture_watcher_optimize", false);
    // With the switch on, silent checks alternate between waiting and acting: checks 1, 3, 5 and 7
    // only set skip_, while checks 2, 4, 6 and 8 raise restarts_ to 1, 2, 3 and 4. From then on
    // the first condition fails and no check is skipped.
    if (optimize && restarts_ < kCameraMaxRestarts && skip_ == 0) {
      skip_ = 1;
      return true;
    }
    skip_ = 0;
    ++restarts_;
    VELA_LOG(INFO) << "restart count:" << restarts_;
    const std::string id = owner_->GetDeviceId();
    if (selector_->empty()) {
      VELA_LOG(INFO) << "capture format is empty, id=" << id;
      return true;
    }
    // A zero count means no frame has ever arrived, since OnFrame never sets the counter back to
    // zero. The report is left out here if report_always already sent it above, so one check
    // reports at most once.
    if (restarts_ >= kCameraMaxRestarts && frames == 0) {
      if (!report_always) owner_->ReportCaptureResult(false, true);
      if (optimize) {
        VELA_LOG(INFO) << "Reach max restart count " << restarts_ << ", not try again";
        return true;
      }
    }
    // Tested again because the calls to the owner above ran after the test in Run.
    if (state_->stopped.load() > 0) return false;
    return Restart(id, frames);
  }

  bool Restart(const std::string& id, int32_t frames) {
    const cricket::VideoFormat* desired_now = owner_->GetDesiredFormat();
    if (!desired_now) {
      VELA_LOG(WARNING) << "desired format is empty, id=" << id;
      return false;
    }
    // The camera's stop may clear its desired format: keep a copy.
    const cricket::VideoFormat desired = *desired_now;
    // Preset to the requested size and interval, so best holds a usable value even if the selector
    // leaves it untouched.
    cricket::VideoFormat best(desired.width, desired.height, desired.interval, cricket::FOURCC_I420);
    selector_->GetBestCaptureFormat(desired, &best);
    const int type = owner_->GetType();
    DeviceCapturer* camera = owner_->camera_capturer();
    if (!camera) return false;
    // Copied before the camera is stopped, so the same sinks and settings can be added back once
    // it has started again.
    const std::map<CaptureFrameSink*, SinkSetting> sinks = camera->GetSinks();
    camera->Stop();
    camera->Close();
    // Destroyed meanwhile (its owner is stopping): the restart ends here.
    if (state_->stopped.load() > 0) return false;
    if (camera->Open(type, id) != 0) {
      VELA_LOG(ERROR) << "reopen video capturer failed, id=" << id;
      // Reported, so the camera is not silently left closed.
      owner_->OnCaptureError(kCameraReopenFailedEvent, 0, "camera reopen failed, id=" + id);
      return false;
    }
    if (frames != 0) owner_->ResetStartTime();
    camera->SetCameraDeviceSource(selector_);
    if (camera->Start(desired.width, desired.height, FpsOf(desired.interval)) != 0) return false;
    for (const auto& [sink, setting] : sinks) {
      // A watcher destroyed during the restart must not come back as a sink.
      if (sink == watcher_ && state_->stopped.load() > 0) continue;
      camera->AddOrUpdateSink(sink, setting);
    }
    VELA_LOG(INFO) << "start capturer with format[width=" << best.width << ", height=" << best.height
                   << ", fps=" << FpsOf(best.interval) << "]";
    // Recorded only after a successful start, as the success report passes this format on as the
    // one that works.
    state_->current = best;
    // Taking the format out makes the next restart choose another. Once the selector is empty,
    // Watch keeps running but no longer restarts.
    selector_->RemoveFormat(best);
    // The shared counter is not reset here. If it stood at 30 and the camera stays silent, the
    // next check sees 30 against 0 and takes it for progress, and only the one after that acts; a
    // camera still at 0 is found silent at the next check.
    last_seen_ = 0;
    return true;
  }

  VideoCapturerImpl* const owner_;
  // Compared only: never called through.
  const CaptureFrameSink* const watcher_;
  const std::shared_ptr<State> state_;
  const std::shared_ptr<CameraFormatSelector> selector_;
  // May be null; each check that finds silence then fetches the global configuration.
  const MvxConfigPtr config_;
  int32_t last_seen_ = 0;
  uint32_t restarts_ = 0;
  int32_t skip_ = 0;
};

CameraCapturerWatcher::CameraCapturerWatcher(rtc::MessageThread* thread,
                                             VideoCapturerImpl* owner,
                                             const cricket::VideoFormat* desired,
                                             CaptureFormatResult result,
                                             MvxConfigPtr config,
                                             int period_ms)
    : thread_(thread),
      owner_(owner),
      state_(std::make_shared<State>()),
      result_(std::make_shared<CaptureFormatResult>(std::move(result))) {
  VELA_LOG(INFO) << "VideoCapturerWatcher::ctor";
  if (desired) {
    desired_ = *desired;
  } else {
    VELA_LOG(INFO) << "VideoCapturerWatcher::ctor desired_format is null";
  }
  routine_ = std::make_unique<RoutineThread>(RTC_FROM_HERE_WITH_FUNCTION("CameraCapturerWatcher"), thread_);
  std::shared_ptr<CameraFormatSelector> selector;
  if (DeviceCapturer* camera = owner_ ? owner_->camera_capturer() : nullptr) {
    std::vector<cricket::VideoFormat> formats = camera->GetSupportedFormats();
    if (!formats.empty()) selector = std::make_shared<CameraFormatSelector>(std::move(formats));
  }
  // Without an owner there is nothing to restart, so no check is scheduled, though OnFrame still
  // counts frames and can report.
  if (!owner_) return;
  auto check = std::make_shared<Check>(owner_, this, state_, std::move(selector), std::move(config));
  // The task holds the check by shared_ptr and not the watcher, so a running check survives the
  // watcher's destruction. The first run comes one full period after construction.
  routine_->PostDelayedTask(RTC_FROM_HERE_WITH_FUNCTION("CameraCapturerWatcher"),
                            [check] { return check->Run(); }, period_ms);
}

CameraCapturerWatcher::~CameraCapturerWatcher() {
  VELA_LOG(INFO) << "VideoCapturerWatcher::~dtor";
  // Must come before the queue is cleared: a check already running cannot be removed from the
  // queue and learns of the end only through this flag.
  state_->stopped.fetch_add(1);
  routine_->Clear();
  routine_.reset();
}

void CameraCapturerWatcher::OnFrame(const VideoCaptureFrame& frame) {
  if (state_->stopped.load() > 0) return;
  if (frame.width == state_->last_width.load() && frame.height == state_->last_height.load()) {
    const int32_t count = state_->same_size_frames.fetch_add(1) + 1;
    // Equality, not "at least", gives one report per run of equal sizes. The counter still grows
    // past 10, since the periodic check reads its movement as a sign of life.
    if (count != kCameraSuccessFrames) return;
    VELA_LOG(INFO) << count << " frames is captured, type=" << (owner_ ? owner_->GetType() : 0)
                   << ", id=" << (owner_ ? owner_->GetDeviceId() : std::string()) << ", width=" << frame.width
                   << ", height=" << frame.height << ", frame type=" << frame.type;
    // Reported from the capture thread: the formats are read there, and the
    // delivery thread never waits for it.
    routine_->PostTask(RTC_FROM_HERE_WITH_FUNCTION("CameraCapturerWatcher"),
                       [owner = owner_, state = state_, result = result_, desired = desired_] {
                         // The callback may be empty, in which case nothing is reported.
                         if (state->stopped.load() > 0 || !*result) return;
                         // A watcher made before the camera's first start
                         // copied no request: take the camera's.
                         cricket::VideoFormat requested = desired;
                         DeviceCapturer* camera = owner ? owner->camera_capturer() : nullptr;
                         if (IsZero(requested) && camera && camera->GetDesiredFormat()) {
                           requested = *camera->GetDesiredFormat();
                         }
                         // Without a restart the format that works is the one
                         // the camera started with.
                         const cricket::VideoFormat* captured = &state->current;
                         // Stays null if there is no camera, so the callback has to accept a null
                         // captured format.
                         if (IsZero(state->current)) captured = camera ? camera->GetCaptureFormat() : nullptr;
                         (*result)(requested, captured);
                       });
    return;
  }
  state_->last_width.store(frame.width);
  state_->last_height.store(frame.height);
  // The frame that brings a new size counts as the first of its run: after nine frames of 640x480,
  // one of 1280x720 sets the count to 1, and nine more of that size are needed for a report.
  state_->same_size_frames.store(1);
}

}  // namespace zuv::base
