// The audio device manager: execution model, lists, selection, volumes,
// mutes, system audio and the device control's events. Device tests,
// capture control and the level queues are in
// engine_device_manager_device_tests.cc.
#include "src/devices/engine_device_manager_impl.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/runtime/routine_queue.h"
#include "src/devices/engine_device_manager_impl_internal.h"
#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {

namespace {

// Maps the device control's device kind (1 recording, 2 playout).
int MapDeviceType(int32_t kind) {
  // Kinds other than 1 and 2 are not dropped: a kind of 3 still reaches the observer, as
  // kAudioDeviceTypeOther.
  switch (kind) {
    case 1:
      return kAudioDeviceTypeRecording;
    case 2:
      return kAudioDeviceTypePlayout;
    default:
      return kAudioDeviceTypeOther;
  }
}

// Maps the device control's exception code (4 recording, 5 playout).
int MapExceptionType(int32_t code) {
  // Exception codes are numbered apart from device kinds, so the two maps are not interchangeable:
  // 4 means recording here, while MapDeviceType(4) gives kAudioDeviceTypeOther.
  switch (code) {
    case 4:
      return kAudioDeviceTypeRecording;
    case 5:
      return kAudioDeviceTypePlayout;
    default:
      return kAudioDeviceTypeOther;
  }
}

}  // namespace

// The names are part of what the application sees: RunPosted hands them to the observer as the api
// of a finished call, so changing one changes that report. They are string literals, so the
// pointer stays valid for as long as a posted call needs it.
const char* RtcEngineAudioDeviceManagerImpl::OpName(Op op) {
  switch (op) {
    case Op::kSetCurrentRecordingDeviceId:
      return "SetCurrentRecordingDeviceId";
    case Op::kSetCurrentPlayoutDeviceId:
      return "SetCurrentPlayoutDeviceId";
    case Op::kSetRecordingDeviceVolume:
      return "SetRecordingDeviceVolume";
    case Op::kSetPlayoutDeviceVolume:
      return "SetPlayoutDeviceVolume";
    case Op::kSetRecordingDeviceMute:
      return "SetRecordingDeviceMute";
    case Op::kSetPlayoutDeviceMute:
      return "SetPlayoutDeviceMute";
    case Op::kSetRecordingDataMute:
      return "SetRecordingDataMute";
    case Op::kStartRecordingDeviceTest:
      return "StartRecordingDeviceTest";
    case Op::kStopRecordingDeviceTest:
      return "StopRecordingDeviceTest";
    case Op::kStartPlayoutDeviceTest:
      return "StartPlayoutDeviceTest";
    case Op::kStopPlayoutDeviceTest:
      return "StopPlayoutDeviceTest";
    case Op::kStartAudioCapture:
      return "StartAudioCapture";
    case Op::kStopAudioCapture:
      return "StopAudioCapture";
    case Op::kStartAudioPlayer:
      return "StartAudioPlayer";
    case Op::kStopAudioPlayer:
      return "StopAudioPlayer";
    case Op::kEnableSystemAudio:
      return "EnableSystemAudio";
  }
  // Reached only by a value that matches no enumerator. With no default case in the switch, a
  // compiler can warn when a new Op lacks a name.
  return "Unknown";
}

RtcEngineAudioDeviceManagerImpl::RtcEngineAudioDeviceManagerImpl(
    RtcEngineAudioDeviceManagerObserver* observer, bool async_execute,
    AudioDeviceManagerOptions options)
    : observer_(observer), async_execute_(async_execute), options_(options) {
  VELA_LOG(INFO) << "RtcEngineAudioDeviceManagerImpl ctor, async executed: " << async_execute;
  // The thread object is made in both modes, because EnableAsyncExecute can switch the manager to
  // posting later without having to create anything.
  device_thread_ = std::make_shared<ThreadWrapper>(kAudioDeviceThreadName);
}

RtcEngineAudioDeviceManagerImpl::~RtcEngineAudioDeviceManagerImpl() {
  VELA_LOG(INFO) << "RtcEngineAudioDeviceManagerImpl dtor";
  // Not under the lock: a call running on the device thread holds it, and
  // the release below waits for that call.
  std::shared_ptr<ThreadWrapper> thread = std::move(device_thread_);
  if (thread) {
    // The device thread goes before the level queues, so that no posted call is still using the
    // queue members when they are moved out below.
    thread->Clear();
    thread.reset();
  }
  // Declared outside the locked block so that the queues outlive it. They are moved out under the
  // lock but destroyed after it is released; destroying them with the mutex held could deadlock
  // against a level run that needs the mutex to finish.
  std::unique_ptr<zuv::base::RoutineQueue> recording_queue;
  std::unique_ptr<zuv::base::RoutineQueue> playout_queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_recording_device_id_.clear();
    current_playout_device_id_.clear();
    recording_queue = std::move(recording_level_queue_);
    playout_queue = std::move(playout_level_queue_);
  }
  // Waits for a level run in progress.
  recording_queue.reset();
  playout_queue.reset();
}

void RtcEngineAudioDeviceManagerImpl::Init(std::shared_ptr<RtcEngineAudioDeviceManagerImpl> self,
                                           zuv::base::DeviceCtl* device_ctl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the null check, so Init with a null control is allowed: the operations that need
  // the control then answer kAudioDeviceManagerFailed, and the device lists come back empty.
  device_ctl_.store(device_ctl, std::memory_order_release);
  // Without self there is no shared ownership to hand to the observers, so nothing is registered,
  // but the stored control still serves calls.
  if (!device_ctl || !self)
    return;
  // Aliasing pointers: each observer base shares the manager's ownership, so
  // the device control's weak references expire with the manager.
  device_ctl->RegisterAudioDeviceObserver(std::shared_ptr<zuv::base::AudioDeviceObserver>(
      self, static_cast<zuv::base::AudioDeviceObserver*>(self.get())));
  device_ctl->RegisterAudioFileObserver(std::shared_ptr<zuv::base::AudioFileObserver>(
      self, static_cast<zuv::base::AudioFileObserver*>(self.get())));
  // This platform's device control takes no volume observer (it answers
  // "NO SUPPORT."), so the volume and mute events never come.
}

void RtcEngineAudioDeviceManagerImpl::EnableAsyncExecute(bool enabled) {
  // Taking the lock makes the switch wait for an operation that is running. Calls already posted
  // stay on the device thread, so a synchronous call made right after switching off can run ahead
  // of them.
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG(INFO) << "EnableAsyncExecute, enabled=" << enabled;
  async_execute_.store(enabled);
}

// ---- Execution model ---------------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::Execute(Call call) {
  // Posting needs no lock: the thread lives as long as the manager and the
  // switch is atomic. Waiting for the lock here would hold the caller until
  // a posted call that is running on the device thread ends.
  if (async_execute_.load() && device_thread_) {
    // The name is read before the call is moved into the closure. The order in which function
    // arguments are evaluated is not fixed, so reading call.op inside the argument list could
    // touch a moved-from object.
    const char* name = OpName(call.op);
    // The closure holds a bare this and does not keep the manager alive. That works because the
    // destructor gives up the device thread, and waits for a running call, before the members go
    // away.
    device_thread_->PostClosure(::rtc::Location(name, __FILE__),
                                [this, call = std::move(call)] { RunPosted(call); });
    // This only says that the call was posted. Its real result arrives later through
    // OnAudioDeviceApiCalledExecuted, so a start that the device refuses with -1 still returns
    // kAudioDeviceManagerOk here.
    return kAudioDeviceManagerOk;
  }
  // Synchronous calls run on the caller's thread and return the result directly; no completion
  // report is sent for them.
  std::lock_guard<std::mutex> lock(mutex_);
  return RunLocked(call);
}

void RtcEngineAudioDeviceManagerImpl::RunPosted(const Call& call) {
  int result;
  {
    // The lock covers the operation only. The observer is called after it is released, so a
    // callback may call back into the manager, for example to read a volume; with the
    // non-recursive mutex held that would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    result = RunLocked(call);
  }
  const char* name = OpName(call.op);
  VELA_LOG(INFO) << "OnDeviceAsyncExecuted, error: " << result << ", api: " << name
                 << ", result: ";
  if (observer_)
    observer_->OnAudioDeviceApiCalledExecuted(result, name, "");
}

// Expects mutex_ to be held by the caller, as Execute and RunPosted do. The Locked helpers it
// calls must not lock again. Results of the device control are passed through unchanged, so
// callers can see codes other than kAudioDeviceManagerFailed.
int RtcEngineAudioDeviceManagerImpl::RunLocked(const Call& call) {
  switch (call.op) {
    case Op::kSetCurrentRecordingDeviceId:
      return SelectDeviceLocked(true, call.text);
    case Op::kSetCurrentPlayoutDeviceId:
      return SelectDeviceLocked(false, call.text);
    case Op::kSetRecordingDeviceVolume:
      return SetVolumeLocked(true, call.value);
    case Op::kSetPlayoutDeviceVolume:
      return SetVolumeLocked(false, call.value);
    case Op::kSetRecordingDeviceMute:
      return ctl() ? ctl()->SetMicrophoneMute(call.flag) : kAudioDeviceManagerFailed;
    case Op::kSetPlayoutDeviceMute:
      return ctl() ? ctl()->SetSpeakerMute(call.flag) : kAudioDeviceManagerFailed;
    case Op::kSetRecordingDataMute:
      if (!ctl())
        return kAudioDeviceManagerFailed;
      // No result is taken from this call, so the operation reports success whenever a device
      // control is present.
      ctl()->SetMicrophoneDataMute(call.flag);
      return kAudioDeviceManagerOk;
    case Op::kStartRecordingDeviceTest:
      return StartRecordingDeviceTestLocked();
    case Op::kStopRecordingDeviceTest:
      return StopRecordingDeviceTestLocked();
    case Op::kStartPlayoutDeviceTest:
      return StartPlayoutDeviceTestLocked(call.text);
    case Op::kStopPlayoutDeviceTest:
      return StopPlayoutDeviceTestLocked();
    case Op::kStartAudioCapture:
      return StartAudioCaptureLocked();
    case Op::kStopAudioCapture:
      return StopAudioCaptureLocked();
    case Op::kStartAudioPlayer:
      return StartAudioPlayerLocked();
    case Op::kStopAudioPlayer:
      return StopAudioPlayerLocked();
    case Op::kEnableSystemAudio: {
      zuv::base::DeviceCtl* device_ctl = ctl();
      if (!device_ctl)
        return kAudioDeviceManagerFailed;
      const int result = call.flag ? device_ctl->StartCaptureSpeakerOutput()
                                   : device_ctl->StopCaptureSpeakerOutput();
      // The flag follows accepted requests only. If a stop is refused, it stays true and
      // IsSystemAudioEnabled keeps answering true.
      if (result == 0)
        system_audio_enabled_ = call.flag;
      return result;
    }
  }
  return kAudioDeviceManagerFailed;
}

// ---- Lists and current devices -------------------------------------------------

RtcEngineDeviceInfoList* RtcEngineAudioDeviceManagerImpl::GetRecordingDeviceList() {
  // The getters do not go through Execute. They run on the caller's thread even in async mode, so
  // they can wait for a posted call in progress and may not yet reflect one that is still queued.
  std::lock_guard<std::mutex> lock(mutex_);
  return DeviceListLocked(true);
}

RtcEngineDeviceInfoList* RtcEngineAudioDeviceManagerImpl::GetPlayoutDeviceList() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeviceListLocked(false);
}

RtcEngineDeviceInfoList* RtcEngineAudioDeviceManagerImpl::DeviceListLocked(bool recording) {
  // The list is made first so that the early returns give an empty list and not null. It is a new
  // object on each call and the manager keeps no pointer to it.
  auto* list = new RtcEngineDeviceInfoListImpl();
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return list;
  zuv::base::AudioDeviceCollection* collection =
      recording ? device_ctl->EnumerateRecordDevices() : device_ctl->EnumeratePlayoutDevices();
  if (!collection)
    return list;
  // The count is 16-bit; a negative answer means no devices.
  const int32_t reported = collection->GetCount();
  // The cap comes before the narrowing cast, which would otherwise wrap: a reported 70000 becomes
  // 65535 and not 4464, and -1 becomes 0.
  const uint16_t count = reported > 0 ? static_cast<uint16_t>(std::min<int32_t>(reported, 0xFFFF)) : 0;
  list->Allocate(count);
  for (uint16_t i = 0; i < count; ++i) {
    // Both buffers are fresh and zeroed for each device, so text from the previous entry cannot
    // leak into this one.
    char name[zuv::base::kAdmDeviceNameSize] = {};
    char guid[zuv::base::kAdmDeviceGuidSize] = {};
    // A device that cannot be read keeps its slot, so list positions still match device indexes:
    // if index 1 of 3 fails, entries 0 and 2 are filled at their own places.
    if (collection->GetDevice(i, name, guid) == 0)
      list->Set(i, DeviceInfoText(name, sizeof(name)), DeviceInfoText(guid, sizeof(guid)));
  }
  // Reached for a count of zero as well, since the loop has no early exit; a return added after
  // the enumeration must release the collection too.
  collection->Release();
  return list;
}

String RtcEngineAudioDeviceManagerImpl::GetCurrentRecordingDeviceId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CurrentDeviceIdLocked(true);
}

String RtcEngineAudioDeviceManagerImpl::GetCurrentPlayoutDeviceId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CurrentDeviceIdLocked(false);
}

String RtcEngineAudioDeviceManagerImpl::CurrentDeviceIdLocked(bool recording) {
  // A reference, so that filling it below updates the member itself.
  std::string& cache = recording ? current_recording_device_id_ : current_playout_device_id_;
  zuv::base::DeviceCtl* device_ctl = ctl();
  // The default device is asked for only while no id is cached. The answer is then kept, and later
  // reads return it until a successful selection replaces it.
  if (cache.empty() && device_ctl) {
    char name[zuv::base::kAdmDeviceNameSize] = {};
    char guid[zuv::base::kAdmDeviceGuidSize] = {};
    const int result = recording ? device_ctl->GetDefaultRecordingDevice(name, guid)
                                 : device_ctl->GetDefaultPlayoutDevice(name, guid);
    // On failure the cache stays empty, so this call returns an empty string and the next one asks
    // again.
    if (result == 0)
      cache = std::string(DeviceInfoText(guid, sizeof(guid)));
  }
  return String(cache.c_str());
}

int RtcEngineAudioDeviceManagerImpl::SetCurrentRecordingDeviceId(const char* deviceId) {
  // Refused on the caller's thread before a Call is built from the pointer. In async mode too, the
  // caller gets the failure as the return value and no completion report follows.
  if (!deviceId) {
    VELA_LOG(WARNING) << "SetCurrentRecordingDeviceId, null deviceId";
    return kAudioDeviceManagerFailed;
  }
  return Execute({Op::kSetCurrentRecordingDeviceId, deviceId});
}

int RtcEngineAudioDeviceManagerImpl::SetCurrentPlayoutDeviceId(const char* deviceId) {
  if (!deviceId) {
    VELA_LOG(WARNING) << "SetCurrentPlayoutDeviceId, null deviceId";
    return kAudioDeviceManagerFailed;
  }
  return Execute({Op::kSetCurrentPlayoutDeviceId, deviceId});
}

int RtcEngineAudioDeviceManagerImpl::SelectDeviceLocked(bool recording, const std::string& id) {
  VELA_LOG(INFO) << (recording ? "SetCurrentRecordingDeviceIdInternal, deviceId: "
                               : "SetCurrentPlayoutDeviceIdInternal, deviceId: ")
                 << id;
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  std::string& cache = recording ? current_recording_device_id_ : current_playout_device_id_;
  // Decides between a plain selection and a stop, select and restart sequence; the caller sees one
  // result in either case.
  const bool running = recording ? device_ctl->Recording() : device_ctl->Playing();
  if (!running) {
    const int result =
        recording ? device_ctl->SetRecordingDevice(id) : device_ctl->SetPlayoutDevice(id);
    if (result == 0)
      cache = id;
    return result;
  }
  // Running: stop, select, and start again on whichever device is selected
  // now (the previous one when the selection failed).
  if (recording)
    device_ctl->StopRecording();
  else
    device_ctl->StopPlayout();
  // The result is kept and not returned at once, because capture or playout was just stopped and
  // must be started again even if the selection is refused.
  const int selected =
      recording ? device_ctl->SetRecordingDevice(id) : device_ctl->SetPlayoutDevice(id);
  // Updated before the restart is tried: if the restart then fails, the new id remains current,
  // since the device control did accept it.
  if (selected == 0)
    cache = id;
  int result = 0;
  // Initialization is done only if the stop or the selection left the device uninitialized.
  const bool initialized =
      recording ? device_ctl->RecordingIsInitialized() : device_ctl->PlayoutIsInitialized();
  if (!initialized) {
    result = recording ? device_ctl->InitRecording() : device_ctl->InitPlayout();
    if (result != 0) {
      VELA_LOG(WARNING) << (recording ? "InitRecording failed, ret = " : "InitPlayout failed, ret = ")
                        << result;
      // An initialization or start error takes precedence over the selection's own code. With a
      // selection that answers 5, a start that answers 3 gives 3, and a start that answers 0 gives
      // 5.
      return result;
    }
  }
  result = recording ? device_ctl->StartRecording() : device_ctl->StartPlayout();
  if (result != 0) {
    VELA_LOG(WARNING) << (recording ? "StartRecording failed, ret = " : "StartPlayout failed, ret = ")
                      << result;
    return result;
  }
  // A refused selection is the caller's error even though the device runs
  // again (on the previous device).
  return selected;
}

// ---- Volume and mute ----------------------------------------------------------------

uint32_t RtcEngineAudioDeviceManagerImpl::VolumeToDevice(int volume, uint32_t min, uint32_t max) {
  // Clamping happens before the cast to unsigned; a volume of -1 would otherwise turn into a huge
  // number. So -1 acts as 0 and 150 as 100.
  const uint32_t v = static_cast<uint32_t>(std::clamp(volume, 0, 100));
  // An empty or inverted range has no scale to map onto, and max - min would wrap below.
  if (max <= min)
    return min;
  // Computed in 64 bits, because a range near the 32-bit limit overflows when multiplied by 100.
  const uint64_t range = static_cast<uint64_t>(max) - min;
  // Rounds down: on a range of 0 to 255, volume 50 gives 12750 / 100 = 127, and volume 100 gives
  // exactly 255.
  return min + static_cast<uint32_t>(range * v / 100);
}

int RtcEngineAudioDeviceManagerImpl::VolumeFromDevice(uint32_t raw, uint32_t min, uint32_t max) {
  // There is no percentage for a range of zero width, and the division below would have a zero
  // divisor.
  if (max == min)
    return -1;
  if (max < min)
    std::swap(min, max);
  const uint32_t range = max - min;
  // Keeps the offset within 0 to range. Without the comparison, a raw value below min would wrap
  // around in unsigned arithmetic and read as full volume.
  const uint32_t offset = raw > min ? std::min(raw - min, range) : 0;
  // Adding half the range before the cast rounds to the nearest percent, which makes up for the
  // rounding down in VolumeToDevice. On 0 to 255, raw 127 gives (12700 + 127) / 255 = 50.3, so 50;
  // without the half it would read 49.
  return static_cast<int>((offset * 100.0 + (range >> 1)) / range);
}

int RtcEngineAudioDeviceManagerImpl::SetRecordingDeviceVolume(int volume) {
  // The value is passed on unchecked; VolumeToDevice clamps it when the call runs, so an
  // out-of-range volume is not an error.
  return Execute({Op::kSetRecordingDeviceVolume, {}, volume});
}

int RtcEngineAudioDeviceManagerImpl::SetPlayoutDeviceVolume(int volume) {
  return Execute({Op::kSetPlayoutDeviceVolume, {}, volume});
}

int RtcEngineAudioDeviceManagerImpl::SetVolumeLocked(bool recording, int volume) {
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  // The range is asked for on each call because it belongs to the device in use. The results of
  // the two queries are not examined; if they leave the outputs untouched, 0 to 100 applies and
  // the volume goes through unscaled.
  uint32_t max = 100;
  uint32_t min = 0;
  if (recording) {
    device_ctl->MaxMicrophoneVolume(&max);
    device_ctl->MinMicrophoneVolume(&min);
  } else {
    device_ctl->MaxSpeakerVolume(&max);
    device_ctl->MinSpeakerVolume(&min);
  }
  const uint32_t raw = VolumeToDevice(volume, min, max);
  return recording ? device_ctl->SetMicrophoneVolume(raw) : device_ctl->SetSpeakerVolume(raw);
}

int RtcEngineAudioDeviceManagerImpl::GetRecordingDeviceVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return GetVolumeLocked(true);
}

int RtcEngineAudioDeviceManagerImpl::GetPlayoutDeviceVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return GetVolumeLocked(false);
}

int RtcEngineAudioDeviceManagerImpl::GetVolumeLocked(bool recording) {
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return kAudioDeviceManagerFailed;
  uint32_t cur = 0;
  const int result =
      recording ? device_ctl->MicrophoneVolume(&cur) : device_ctl->SpeakerVolume(&cur);
  // The device's own code is replaced, because the return value doubles as a percentage: a failure
  // code of 5 would read as a volume of 5.
  if (result != 0)
    return kAudioDeviceManagerFailed;
  uint32_t max = 100;
  uint32_t min = 0;
  if (recording) {
    device_ctl->MaxMicrophoneVolume(&max);
    device_ctl->MinMicrophoneVolume(&min);
  } else {
    device_ctl->MaxSpeakerVolume(&max);
    device_ctl->MinSpeakerVolume(&min);
  }
  // A device that reports equal bounds yields -1 here, even though reading its volume succeeded.
  return VolumeFromDevice(cur, min, max);
}

int RtcEngineAudioDeviceManagerImpl::SetRecordingDeviceMute(bool mute) {
  // The fields are filled by position: the empty text and the 0 are there only to reach the flag.
  // Reordering the members of Call would silently change calls like this one.
  return Execute({Op::kSetRecordingDeviceMute, {}, 0, mute});
}

int RtcEngineAudioDeviceManagerImpl::SetPlayoutDeviceMute(bool mute) {
  return Execute({Op::kSetPlayoutDeviceMute, {}, 0, mute});
}

int RtcEngineAudioDeviceManagerImpl::SetRecordingDataMute(bool mute) {
  return Execute({Op::kSetRecordingDataMute, {}, 0, mute});
}

bool RtcEngineAudioDeviceManagerImpl::GetRecordingDeviceMute() {
  return GetMute(true);
}

bool RtcEngineAudioDeviceManagerImpl::GetPlayoutDeviceMute() {
  return GetMute(false);
}

// The bool cannot carry a failed query: it is logged and reads as unmuted.
bool RtcEngineAudioDeviceManagerImpl::GetMute(bool recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  zuv::base::DeviceCtl* device_ctl = ctl();
  if (!device_ctl)
    return false;
  bool mute = false;
  const int result = recording ? device_ctl->MicrophoneMute(&mute) : device_ctl->SpeakerMute(&mute);
  if (result != 0) {
    VELA_LOG(WARNING) << (recording ? "GetRecordingDeviceMute, MicrophoneMute" : "GetPlayoutDeviceMute, SpeakerMute")
                      << " failed, ret = " << result;
  }
  // Returned whether or not the query succeeded; the initial false is what a failed query yields
  // if it leaves the variable alone.
  return mute;
}

// ---- Speaker output and system audio ---------------------------------------------------

int RtcEngineAudioDeviceManagerImpl::StartCaptureSpeakerOutput() {
  // Runs directly under the lock, even in async mode, and sends no completion report. It also
  // leaves system_audio_enabled_ alone, so IsSystemAudioEnabled reflects only EnableSystemAudio
  // requests.
  std::lock_guard<std::mutex> lock(mutex_);
  zuv::base::DeviceCtl* device_ctl = ctl();
  return device_ctl ? device_ctl->StartCaptureSpeakerOutput() : kAudioDeviceManagerFailed;
}

int RtcEngineAudioDeviceManagerImpl::StopCaptureSpeakerOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  zuv::base::DeviceCtl* device_ctl = ctl();
  return device_ctl ? device_ctl->StopCaptureSpeakerOutput() : kAudioDeviceManagerFailed;
}

int RtcEngineAudioDeviceManagerImpl::EnableSystemAudio(bool enabled) {
  return Execute({Op::kEnableSystemAudio, {}, 0, enabled});
}

bool RtcEngineAudioDeviceManagerImpl::IsSystemAudioEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_audio_enabled_;
}

// ---- Device control events (no lock: observer_ never changes) -----------------------------

void RtcEngineAudioDeviceManagerImpl::OnAudioDeviceChanged(int32_t kind) {
  // Only logged; this event has no observer callback here.
  VELA_LOG(INFO) << "OnDeviceChanged event=" << kind;
}

void RtcEngineAudioDeviceManagerImpl::OnAudioDeviceStateChanged(int32_t kind, const std::string& id,
                                                                int32_t state) {
  VELA_LOG(INFO) << "OnDeviceChanged type=" << kind << ", device_id=" << id << ", state=" << state;
  // The id pointer refers to the string of this event, so an observer that needs it after the
  // callback returns must copy it.
  if (observer_)
    observer_->OnAudioDeviceStateChanged(id.c_str(), MapDeviceType(kind), state);
}

void RtcEngineAudioDeviceManagerImpl::OnDefaultAudioDeviceChanged(int32_t kind,
                                                                  const std::string& id) {
  // The cached current device id is not touched here, so a change of the system default does not
  // by itself alter what the current-device getters return.
  VELA_LOG(INFO) << "OnDefaultDeviceChanged type=" << kind << ", device_id=" << id;
  if (observer_)
    observer_->OnAudioDefaultDeviceChanged(id.c_str(), MapDeviceType(kind));
}

void RtcEngineAudioDeviceManagerImpl::OnAudioDeviceException(int32_t code, const std::string& id,
                                                             const std::string& name) {
  VELA_LOG(INFO) << "OnDeviceException type=" << code << ", device_id=" << id
                 << ", device_name=" << name;
  // Uses MapExceptionType and not MapDeviceType, since code follows the exception numbering.
  if (observer_)
    observer_->OnAudioDeviceException(id.c_str(), MapExceptionType(code), name.c_str());
}

void RtcEngineAudioDeviceManagerImpl::OnPlayFileEnded(int32_t file_id) {
  VELA_LOG(INFO) << "OnPlayEnded id=" << file_id;
  if (observer_)
    observer_->OnAudioPlayEnded(file_id);
}

void RtcEngineAudioDeviceManagerImpl::OnRecordingMute(bool mute) {
  VELA_LOG(INFO) << "OnMicMute mute=" << mute;
  if (observer_)
    observer_->OnAudioMicMute(mute);
}

void RtcEngineAudioDeviceManagerImpl::OnRecordingVolume(int32_t volume) {
  // The volume is forwarded as it arrives, with no conversion through VolumeFromDevice.
  VELA_LOG(INFO) << "OnMicVol vol=" << volume;
  if (observer_)
    observer_->OnAudioMicVol(volume);
}

void RtcEngineAudioDeviceManagerImpl::OnPlayoutMute(bool mute) {
  if (observer_)
    observer_->OnAudioSpeakerMute(mute);
}

void RtcEngineAudioDeviceManagerImpl::OnPlayoutVolume(int32_t volume) {
  if (observer_)
    observer_->OnAudioSpeakerVol(volume);
}

void RtcEngineAudioDeviceManagerImpl::OnLoopbackMute(bool mute) {
  if (observer_)
    observer_->OnAudioLoopbackMute(mute);
}

void RtcEngineAudioDeviceManagerImpl::OnLoopbackVolume(int32_t volume) {
  if (observer_)
    observer_->OnAudioLoopbackVol(volume);
}

}  // namespace vela::rtc
