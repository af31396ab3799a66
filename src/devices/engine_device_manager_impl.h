// RtcEngineAudioDeviceManagerImpl: the engine's audio device manager, what
// RtcEngine::GetAudioDeviceManager hands out. A thin layer over the device
// control (DeviceCtl) that adds: execution of the state-changing calls on
// "audio-device-thread" with the outcome reported afterwards through
// OnAudioDeviceApiCalledExecuted; the 0-100 volume scale over the device's own
// range; a cache of the current device ids; device tests and the level
// queues; the mapping of the device control's events onto engine device types.
//
// Threads: every public operation may be called from any thread. One
// (non-recursive) lock guards the state; each operation takes it once for its
// whole run, device-control calls included. Posted calls run under the same
// lock on "audio-device-thread"; posting itself takes no lock, so an
// asynchronous call never waits for a device call in progress. Device-control
// events and level runs do not take the lock: they read only the observer and
// the device control, which do not change after Init. The device control must
// outlive the manager (the engine destroys the manager before its SDK
// factory).
//
// Results: 0 success; kAudioDeviceManagerFailed (-1) for a missing device
// control, a null argument, a volume query that fails or a file that does not
// play; otherwise the device control's own code. With asynchronous execution
// on, a state-changing call answers 0 at once and its real result arrives as
// the `error` of OnAudioDeviceApiCalledExecuted.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "include/vela/rtc_engine.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "src/devices/engine_device_info_list.h"
#include "src/devices/engine_device_manager_observer.h"
#include "src/engine/engine_collaborators.h"

namespace zuv::base {
class RoutineQueue;
}  // namespace zuv::base

namespace vela::rtc {

class ThreadWrapper;

inline constexpr int kAudioDeviceManagerOk = 0;
inline constexpr int kAudioDeviceManagerFailed = -1;

// Name of the manager's thread.
inline constexpr char kAudioDeviceThreadName[] = "audio-device-thread";

// What a device test passes to StartPlayingAudioFile besides the path.
inline constexpr int32_t kPlayoutTestFileFormat = 1;
inline constexpr int32_t kPlayoutTestFileChannels = 1;
inline constexpr int32_t kPlayoutTestSampleRate = 48000;
inline constexpr float kPlayoutTestVolumeScale = 1.0f;

struct AudioDeviceManagerOptions {
  // Period of the level reports.
  int level_period_ms = 200;
};

class RtcEngineAudioDeviceManagerImpl : public EngineAudioDeviceManager,
                                        public zuv::base::AudioDeviceObserver,
                                        public zuv::base::AudioFileObserver,
                                        public zuv::base::AudioVolumeObserver {
 public:
  // `observer` (may be null: nothing is reported) outlives the manager.
  // Starts "audio-device-thread" whether or not `async_execute` is set.
  RtcEngineAudioDeviceManagerImpl(RtcEngineAudioDeviceManagerObserver* observer, bool async_execute,
                                  AudioDeviceManagerOptions options = {});
  // Queued calls are dropped unrun and unreported; a call already running
  // finishes first. Ends the level queues.
  ~RtcEngineAudioDeviceManagerImpl() override;

  RtcEngineAudioDeviceManagerImpl(const RtcEngineAudioDeviceManagerImpl&) = delete;
  RtcEngineAudioDeviceManagerImpl& operator=(const RtcEngineAudioDeviceManagerImpl&) = delete;

  // Once, right after construction. Keeps `device_ctl` (may be null; then
  // every device operation answers its failure) and registers the observer
  // bases with it as weak references derived from `self`, so the device
  // control never keeps the manager alive.
  void Init(std::shared_ptr<RtcEngineAudioDeviceManagerImpl> self, zuv::base::DeviceCtl* device_ctl);

  // EngineAudioDeviceManager.
  void EnableAsyncExecute(bool enabled) override;
  // Read without the lock, as posting does. The private interface's device
  // changes follow the flag and run on the manager's thread.
  bool async_execute() const { return async_execute_.load(); }
  ThreadWrapper* device_thread() const { return device_thread_.get(); }

  // RtcEngineAudioDeviceManager.
  RtcEngineDeviceInfoList* GetRecordingDeviceList() override;
  String GetCurrentRecordingDeviceId() override;
  int SetCurrentRecordingDeviceId(const char* deviceId) override;
  RtcEngineDeviceInfoList* GetPlayoutDeviceList() override;
  String GetCurrentPlayoutDeviceId() override;
  int SetCurrentPlayoutDeviceId(const char* deviceId) override;
  int SetRecordingDeviceVolume(int volume) override;
  int GetRecordingDeviceVolume() override;
  int SetPlayoutDeviceVolume(int volume) override;
  int GetPlayoutDeviceVolume() override;
  int SetRecordingDeviceMute(bool mute) override;
  int SetRecordingDataMute(bool mute) override;
  bool GetRecordingDeviceMute() override;
  int SetPlayoutDeviceMute(bool mute) override;
  bool GetPlayoutDeviceMute() override;
  int StartRecordingDeviceTest() override;
  int StopRecordingDeviceTest() override;
  int StartPlayoutDeviceTest(const char* waveFilePath) override;
  int StopPlayoutDeviceTest() override;
  int StartAudioCapture() override;
  int StopAudioCapture() override;
  int StartAudioPlayer() override;
  int StopAudioPlayer() override;
  int EnableAudioLevelObserver(int deviceType, bool enable) override;
  int StartCaptureSpeakerOutput() override;
  int StopCaptureSpeakerOutput() override;
  int EnableSystemAudio(bool enabled) override;
  bool IsSystemAudioEnabled() override;

  // zuv::base::AudioDeviceObserver (kind 1 recording, 2 playout; exception
  // code 4 recording, 5 playout).
  void OnAudioDeviceChanged(int32_t kind) override;
  void OnAudioDeviceStateChanged(int32_t kind, const std::string& id, int32_t state) override;
  void OnDefaultAudioDeviceChanged(int32_t kind, const std::string& id) override;
  void OnAudioDeviceException(int32_t code, const std::string& id, const std::string& name) override;
  // zuv::base::AudioFileObserver.
  void OnPlayFileEnded(int32_t file_id) override;
  // zuv::base::AudioVolumeObserver (the device control on this platform
  // takes no volume observer; kept so a control that does is served).
  void OnRecordingMute(bool mute) override;
  void OnRecordingVolume(int32_t volume) override;
  void OnPlayoutMute(bool mute) override;
  void OnPlayoutVolume(int32_t volume) override;
  void OnLoopbackMute(bool mute) override;
  void OnLoopbackVolume(int32_t volume) override;

  // Pure conversions between the 0-100 scale and a device range [min, max].
  // Setter: the volume clamped to 0..100. Getter: -1 for an empty range.
  static uint32_t VolumeToDevice(int volume, uint32_t min, uint32_t max);
  static int VolumeFromDevice(uint32_t raw, uint32_t min, uint32_t max);
  // Device level 0..32767 to 0..99.
  static int LevelPercent(int32_t level);

 private:
  // The state-changing operations (engine_device_manager_impl_internal.h).
  enum class Op;
  struct Call;
  class AudioLevelTask;

  // The public name of `op`, as OnAudioDeviceApiCalledExecuted reports it.
  static const char* OpName(Op op);

  // Runs `call` under the lock, posted or inline per the async switch.
  int Execute(Call call);
  int RunLocked(const Call& call);
  void RunPosted(const Call& call);
  zuv::base::DeviceCtl* ctl() const { return device_ctl_.load(std::memory_order_acquire); }

  RtcEngineDeviceInfoList* DeviceListLocked(bool recording);
  String CurrentDeviceIdLocked(bool recording);
  int SelectDeviceLocked(bool recording, const std::string& id);
  int SetVolumeLocked(bool recording, int volume);
  int GetVolumeLocked(bool recording);
  bool GetMute(bool recording);

  int StartRecordingDeviceTestLocked();
  int StopRecordingDeviceTestLocked();
  int StartPlayoutDeviceTestLocked(const std::string& path);
  int StopPlayoutDeviceTestLocked();
  int StartAudioCaptureLocked();
  int StopAudioCaptureLocked();
  int StartAudioPlayerLocked();
  int StopAudioPlayerLocked();
  void EnableRecordingAudioLevelObserverLocked(bool enable);
  void EnablePlayoutAudioLevelObserverLocked(bool enable);

  // Level run: reads only observer_ and device_ctl_.
  void ReportLevel(int device_type);

  std::unique_ptr<zuv::base::RoutineQueue> recording_level_queue_;
  std::unique_ptr<zuv::base::RoutineQueue> playout_level_queue_;
  // Written once by Init; read without the lock by the level runs.
  std::atomic<zuv::base::DeviceCtl*> device_ctl_{nullptr};
  std::string current_recording_device_id_;
  std::string current_playout_device_id_;
  int32_t playout_test_play_id_ = 0;
  bool is_prev_recording = false;
  bool is_prev_playing_ = false;
  bool system_audio_enabled_ = false;
  RtcEngineAudioDeviceManagerObserver* const observer_;
  bool recording_test_active_ = false;
  bool playout_test_active_ = false;
  // A playout test whose file did not play left the playout it started
  // running; the next stop (or start) ends it.
  bool playout_test_holds_playout_ = false;
  bool recording_level_requested_ = false;
  bool playout_level_requested_ = false;
  // Set by the constructor, released only by the destructor.
  std::shared_ptr<ThreadWrapper> device_thread_;
  // Read without the lock when posting, so a call is posted at once even
  // while a posted call runs (and holds the lock) on the device thread.
  std::atomic<bool> async_execute_;
  const AudioDeviceManagerOptions options_;
  std::mutex mutex_;
};

}  // namespace vela::rtc
