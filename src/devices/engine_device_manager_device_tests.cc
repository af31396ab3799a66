// The audio device manager's device tests, capture and player control and
// the level queues. Each level queue lives while the application asks for
// levels of its kind or a device test of that kind runs.
#include <memory>
#include <string>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/queued_task.h"
#include "sdk/base/runtime/routine_queue.h"
#include "src/api/engine_error_code.h"
#include "src/devices/engine_device_manager_impl.h"
#include "src/devices/engine_device_manager_impl_internal.h"

namespace vela::rtc {

// Reports one level per run and asks the queue to run it again.
class RtcEngineAudioDeviceManagerImpl::AudioLevelTask final : public ::rtc::QueuedTask {
 public:
  // The manager is not owned. The task must stop before the manager goes, so the queue carrying it
  // has to be destroyed first.
  AudioLevelTask(RtcEngineAudioDeviceManagerImpl* manager, int device_type)
      : manager_(manager), device_type_(device_type) {}

  bool Run() override {
    manager_->ReportLevel(device_type_);
    return false;
  }

 private:
  RtcEngineAudioDeviceManagerImpl* const manager_;
  const int device_type_;
};

// Clamps to 0..32767, multiplies by 100 and divides by 32768 with a shift. 16384 gives 50 and 327
// gives 0; the top level 32767 gives 3276700 >> 15 = 99, so 100 is never reached. The largest
// product fits easily in 32 bits.
int RtcEngineAudioDeviceManagerImpl::LevelPercent(int32_t level) {
  const uint32_t clamped = level < 0 ? 0u : static_cast<uint32_t>(level > 32767 ? 32767 : level);
  return static_cast<int>((clamped * 100u) >> 15);
}

// Runs on a level queue, not on the caller's thread. It must not take mutex_:
// EnableAudioLevelObserver destroys the queue while holding that mutex and waits there for a run
// in progress, so each would wait for the other. Without an observer or a device control the run
// reports nothing, but the task goes on running.
void RtcEngineAudioDeviceManagerImpl::ReportLevel(int device_type) {
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!observer_ || !device_ctl)
    return;
  if (device_type == kAudioDeviceTypeRecording)
    observer_->OnRecordingDeviceAudioLevel(LevelPercent(device_ctl->GetCurMicLevel()));
  else
    observer_->OnPlayoutDeviceAudioLevel(LevelPercent(device_ctl->GetCurSpeakerLevel()));
}

// ---- Public entries -----------------------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::StartRecordingDeviceTest() {
  return Execute({Op::kStartRecordingDeviceTest});
}

int RtcEngineAudioDeviceManagerImpl::StopRecordingDeviceTest() {
  return Execute({Op::kStopRecordingDeviceTest});
}

int RtcEngineAudioDeviceManagerImpl::StartPlayoutDeviceTest(const char* waveFilePath) {
  // Checked before Execute, since the path becomes a std::string on the way to
  // StartPlayoutDeviceTestLocked, and none can be made from null.
  if (!waveFilePath) {
    VELA_LOG(WARNING) << "StartPlayoutDeviceTest, null waveFilePath";
    return kAudioDeviceManagerFailed;
  }
  return Execute({Op::kStartPlayoutDeviceTest, waveFilePath});
}

int RtcEngineAudioDeviceManagerImpl::StopPlayoutDeviceTest() {
  return Execute({Op::kStopPlayoutDeviceTest});
}

int RtcEngineAudioDeviceManagerImpl::StartAudioCapture() { return Execute({Op::kStartAudioCapture}); }

int RtcEngineAudioDeviceManagerImpl::StopAudioCapture() { return Execute({Op::kStopAudioCapture}); }

int RtcEngineAudioDeviceManagerImpl::StartAudioPlayer() { return Execute({Op::kStartAudioPlayer}); }

int RtcEngineAudioDeviceManagerImpl::StopAudioPlayer() { return Execute({Op::kStopAudioPlayer}); }

// ---- Recording test -------------------------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::StopRecordingDeviceTestLocked() {
  VELA_LOG(INFO) << "StopRecordingDeviceTestInternal";
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (device_ctl) {
    // Stop the recording only if it was not running before the test; otherwise it belongs to the
    // user and goes on.
    if (!is_prev_recording)
      device_ctl->StopAudioRecording();
    device_ctl->StopRecordingDeviceTest();
  }
  // The application may still want levels after the test; then the queue stays.
  if (!recording_level_requested_)
    EnableRecordingAudioLevelObserverLocked(false);
  recording_test_active_ = false;
  return kAudioDeviceManagerOk;
}

int RtcEngineAudioDeviceManagerImpl::StartRecordingDeviceTestLocked() {
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl) {
    VELA_LOG(WARNING) << "StartRecordingDeviceTestInternal, no device control";
    return kAudioDeviceManagerFailed;
  }
  // While a test runs, the recording it started is not the user's: keep what
  // was found before the first start.
  if (!recording_test_active_)
    is_prev_recording = device_ctl->Recording();
  VELA_LOG(INFO) << "StartRecordingDeviceTestInternal, is_prev_recording = " << is_prev_recording;
  // Ends a test that is still running, so a second start begins afresh. It clears
  // recording_test_active_, so is_prev_recording has to be settled before it. With a test running
  // on a device that was idle before, is_prev_recording stays false, this call stops the test's
  // recording and the code below starts it again.
  StopRecordingDeviceTestLocked();
  if (!is_prev_recording) {
    const int code = device_ctl->StartAudioRecording();
    if (code != 0) {
      VELA_LOG(WARNING) << "StartRecording failed, ret = " << code;
      return code;
    }
  }
  const int result = device_ctl->StartRecordingDeviceTest();
  if (result != 0) {
    // Refused: undo what this start did, so nothing is left half running.
    VELA_LOG(WARNING) << "StartRecordingDeviceTest failed, ret = " << result;
    if (!is_prev_recording)
      device_ctl->StopAudioRecording();
    return result;
  }
  // The test asks for levels only once the device has accepted it, so the refusal above has no
  // queue to close.
  EnableRecordingAudioLevelObserverLocked(true);
  recording_test_active_ = true;
  return result;
}

// ---- Playout test -----------------------------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::StopPlayoutDeviceTestLocked() {
  VELA_LOG(INFO) << "StopPlayoutDeviceTestInternal";
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (device_ctl) {
    // 0 stands for no file: StartPlayoutDeviceTestLocked stores only ids of 1 or more.
    if (playout_test_play_id_ > 0) {
      device_ctl->StopPlayingAudioFile(playout_test_play_id_);
      playout_test_play_id_ = 0;
    }
    if (!is_prev_playing_)
      device_ctl->StopAudioPlayout();
  }
  if (!playout_level_requested_)
    EnablePlayoutAudioLevelObserverLocked(false);
  // With both flags cleared, the next start asks the device again whether the user has playout
  // running.
  playout_test_active_ = false;
  playout_test_holds_playout_ = false;
  return kAudioDeviceManagerOk;
}

int RtcEngineAudioDeviceManagerImpl::StartPlayoutDeviceTestLocked(const std::string& path) {
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl) {
    VELA_LOG(WARNING) << "StartPlayoutDeviceTestInternal, no device control";
    return kAudioDeviceManagerFailed;
  }
  // As for recording: playout a test (or a test whose file did not play)
  // started is not the user's.
  if (!playout_test_active_ && !playout_test_holds_playout_)
    is_prev_playing_ = device_ctl->Playing();
  VELA_LOG(INFO) << "StartPlayoutDeviceTestInternal, is_prev_playing_ = " << is_prev_playing_;
  // Must follow the check above, as it clears both flags that the check reads. It also stops the
  // file and the playout of an earlier test before new ones start.
  StopPlayoutDeviceTestLocked();
  if (!is_prev_playing_) {
    const int code = device_ctl->StartAudioPlayout();
    if (code != 0) {
      VELA_LOG(WARNING) << "StartPlayout failed, ret = " << code;
      return code;
    }
  }
  const int id = device_ctl->StartPlayingAudioFile(path, kPlayoutTestFileFormat,
                                                   kPlayoutTestFileChannels, kPlayoutTestSampleRate,
                                                   kPlayoutTestVolumeScale);
  if (id < 1) {
    // Playout started above keeps running until StopPlayoutDeviceTest.
    VELA_LOG(WARNING) << "StartPlayoutDeviceTestInternal, file does not play: " << path;
    // Remembers that the running playout is the test's, not the user's. Without it a retry after a
    // bad path would find the device playing, take that for the user's playout and leave it
    // running at the stop. If the user was already playing, nothing was started here and the flag
    // stays false.
    playout_test_holds_playout_ = !is_prev_playing_;
    return kAudioDeviceManagerFailed;
  }
  playout_test_play_id_ = id;
  EnablePlayoutAudioLevelObserverLocked(true);
  playout_test_active_ = true;
  return kAudioDeviceManagerOk;
}

// ---- Capture and player ----------------------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::StartAudioCaptureLocked() {
  VELA_LOG(INFO) << "StartAudioCaptureInternal";
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  // Already recording counts as success, so a repeated start does not start the device twice.
  if (device_ctl->Recording())
    return kAudioDeviceManagerOk;
  const int code = device_ctl->StartAudioRecording();
  if (code != 0) {
    VELA_LOG(WARNING) << "StartAudioCaptureInternal failed, error code: " << code;
    // The failure is told twice: to the observer as a general open error, and to the caller as the
    // device's own code.
    if (observer_)
      observer_->OnAudioDeviceError(kErrAudioRecordOpenFailed,
                                    ErrorDescriptionText(kErrAudioRecordOpenFailed));
    return code;
  }
  return kAudioDeviceManagerOk;
}

int RtcEngineAudioDeviceManagerImpl::StopAudioCaptureLocked() {
  VELA_LOG(INFO) << "StopAudioCaptureInternal";
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  // Stopping an idle device is a success too; otherwise the device's own result goes back.
  return device_ctl->Recording() ? device_ctl->StopAudioRecording() : kAudioDeviceManagerOk;
}

int RtcEngineAudioDeviceManagerImpl::StartAudioPlayerLocked() {
  VELA_LOG(INFO) << "StartAudioPlayerInternal";
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  if (device_ctl->Playing())
    return kAudioDeviceManagerOk;
  const int code = device_ctl->StartAudioPlayout();
  if (code != 0) {
    VELA_LOG(WARNING) << "StartAudioPlayerInternal failed, error code: " << code;
    // As for capture, the observer gets the general error while the caller gets the code from the
    // device.
    if (observer_)
      observer_->OnAudioDeviceError(kErrAudioPlayOpenFailed,
                                    ErrorDescriptionText(kErrAudioPlayOpenFailed));
    return code;
  }
  return kAudioDeviceManagerOk;
}

int RtcEngineAudioDeviceManagerImpl::StopAudioPlayerLocked() {
  VELA_LOG(INFO) << "StopAudioPlayerInternal";
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  return device_ctl->Playing() ? device_ctl->StopAudioPlayout() : kAudioDeviceManagerOk;
}

// ---- Level observers ----------------------------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::EnableAudioLevelObserver(int deviceType, bool enable) {
  // Locks here because this entry, unlike the start and stop calls above, does not go through
  // Execute.
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG(INFO) << "EnableAudioLevelObserver deviceType=" << deviceType << ", enable=" << enable;
  if (deviceType == kAudioDeviceTypeRecording) {
    // Recorded even while a test runs, so that the end of the test knows whether to keep the
    // queue. Switching off during a test only clears this flag; the queue goes when the test
    // stops.
    recording_level_requested_ = enable;
    if (enable)
      EnableRecordingAudioLevelObserverLocked(true);
    else if (!recording_test_active_)
      EnableRecordingAudioLevelObserverLocked(false);
  } else if (deviceType == kAudioDeviceTypePlayout) {
    // The same rule for playout, with its own flag, test and queue, so switching one kind of level
    // off does not touch the other.
    playout_level_requested_ = enable;
    if (enable)
      EnablePlayoutAudioLevelObserverLocked(true);
    else if (!playout_test_active_)
      EnablePlayoutAudioLevelObserverLocked(false);
  }
  // A device type that is neither of the two ends here as well, with nothing changed.
  return kAudioDeviceManagerOk;
}

void RtcEngineAudioDeviceManagerImpl::EnableRecordingAudioLevelObserverLocked(bool enable) {
  VELA_LOG(INFO) << "EnableRecordingAudioLevelObserver enable=" << enable;
  if (!enable) {
    // Waits for a run in progress; runs take no lock.
    recording_level_queue_.reset();
    return;
  }
  // Both the application and a test may switch levels on; a second queue would report twice, and
  // replacing the running one would restart its period.
  if (recording_level_queue_)
    return;
  recording_level_queue_ = std::make_unique<zuv::base::RoutineQueue>(
      ::rtc::Location("EnableRecordingAudioLevelObserver", __FILE__),
      "RecordingAudioLevelRoutineQueue");
  // The first level comes after one period, not at once.
  recording_level_queue_->PostDelayedTask(
      std::make_unique<AudioLevelTask>(this, kAudioDeviceTypeRecording), options_.level_period_ms);
}

void RtcEngineAudioDeviceManagerImpl::EnablePlayoutAudioLevelObserverLocked(bool enable) {
  VELA_LOG(INFO) << "EnablePlayoutAudioLevelObserver enable=" << enable;
  if (!enable) {
    // Blocks like the reset of the recording queue, so it must not be reached from a run on this
    // queue, which would wait for itself.
    playout_level_queue_.reset();
    return;
  }
  if (playout_level_queue_)
    return;
  playout_level_queue_ = std::make_unique<zuv::base::RoutineQueue>(
      ::rtc::Location("EnablePlayoutAudioLevelObserver", __FILE__), "PlayoutAudioLevelRoutineQueue");
  playout_level_queue_->PostDelayedTask(
      std::make_unique<AudioLevelTask>(this, kAudioDeviceTypePlayout), options_.level_period_ms);
}

}  // namespace vela::rtc
