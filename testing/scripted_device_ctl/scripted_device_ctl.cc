/*
 * Stands in for a real audio device control: it touches no hardware, writes down what it was
 * asked, and answers from values set beforehand. Device methods go through Call(), which logs the
 * name and arguments, can park the caller, and returns a scripted result or the method's fallback.
 * Many methods then take the mutex again to read or change simulated state such as volumes, mutes,
 * device lists and running flags. The script side sets and reads that same state without leaving
 * log entries, and the Fire methods push events to registered observers. The mutex is not
 * recursive, so it must be free whenever Call() is entered.
 */
#include "testing/scripted_device_ctl/scripted_device_ctl.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

namespace vela::testing {

namespace {


// Turns one argument into its log form. The branches are resolved at compile time, which matters
// because std::to_string has no overload for std::string. The bool branch must come before the
// last one, or true would be logged as 1 instead of "true".
template <class T>
std::string Text(const T& value) {
  if constexpr (std::is_same_v<T, std::string>)
    return value;
  else if constexpr (std::is_same_v<T, bool>)
    return value ? "true" : "false";
  else
    return std::to_string(value);
}

// Builds the argument text that tests compare against, joined by commas without spaces: Args(3,
// true) gives "3,true". Commas inside a string argument are not escaped, so a path holding one
// reads like two arguments.
template <class T, class... Rest>
std::string Args(const T& first, const Rest&... rest) {
  // Handling the first value apart from the fold keeps a leading comma out, and with an empty pack
  // the fold does nothing.
  std::string text = Text(first);
  ((text += "," + Text(rest)), ...);
  return text;
}

// Copies `text` into a 128-byte buffer as the device control does: at most
// 128 bytes, zero-filled after a shorter text, not terminated when longer.
void CopyDeviceText(const std::string& text, char* out) {
  memset(out, 0, zuv::base::kAdmDeviceNameSize);
  memcpy(out, text.data(), std::min(text.size(), zuv::base::kAdmDeviceNameSize));
}

// A snapshot of a device list handed out through a raw pointer. It owns its copy of the devices,
// so later changes to the script do not reach a collection that already exists. It ends its own
// life in Release() and must be created with new.
class ScriptedCollection final : public zuv::base::AudioDeviceCollection {
 public:
  // `failing_index` is the one position whose lookup fails; a negative value matches no position.
  // `released` points at a counter owned by the creator, which therefore has to outlive the
  // collection.
  ScriptedCollection(std::vector<ScriptedDeviceCtl::Device> devices, int failing_index,
                     std::atomic<int>* released)
      : devices_(std::move(devices)), failing_index_(failing_index), released_(released) {}

  int32_t GetCount() override { return static_cast<int32_t>(devices_.size()); }
  // Positions count from 0. On failure both buffers are left as they were; on success each is
  // written over its full fixed size, so a buffer shorter than that would be overrun.
  int32_t GetDevice(uint16_t position, char* name, char* id) override {
    if (position >= devices_.size() || position == failing_index_)
      return -1;
    CopyDeviceText(devices_[position].name, name);
    CopyDeviceText(devices_[position].id, id);
    return 0;
  }
  // The first device counts as the default. An empty list is still a success here, with both
  // buffers zeroed, unlike ScriptedDeviceCtl::DefaultDevice(), which returns -1. Because the
  // lookup goes through GetDevice(), a failing index of 0 makes the default fail as well.
  int32_t GetDefaultDevice(char* name, char* id) override {
    if (devices_.empty()) {
      CopyDeviceText("", name);
      CopyDeviceText("", id);
      return 0;
    }
    return GetDevice(0, name, id);
  }
  int32_t Release() override {
    // The counter is atomic because this runs without the control's mutex. It has to be raised
    // before the delete, since released_ is itself a member of the object being destroyed.
    ++*released_;
    // After this line no member may be touched, and the caller's pointer is dead; a second
    // Release() on it would be undefined behaviour.
    delete this;
    return 0;
  }

 private:
  const std::vector<ScriptedDeviceCtl::Device> devices_;
  const int failing_index_;
  std::atomic<int>* const released_;
};

}  // namespace

// Two devices per direction exist from the start. The first entry of each list is the default
// device, so "mic-a" and "spk-a" are the initial defaults.
ScriptedDeviceCtl::ScriptedDeviceCtl()
    : recording_devices_{{"Microphone A", "mic-a"}, {"Microphone B", "mic-b"}},
      playout_devices_{{"Speaker A", "spk-a"}, {"Speaker B", "spk-b"}} {}

ScriptedDeviceCtl::~ScriptedDeviceCtl() { Unblock(); }

// ---- Script ------------------------------------------------------------------

void ScriptedDeviceCtl::SetResult(const std::string& name, int32_t result) {
  // The key is the name given to Call(), which is not always the method's name:
  // SetPlayoutDevice(uint16_t) is scripted as "SetPlayoutDeviceIndex". The result stays in force
  // for later calls until it is replaced or cleared. Methods that drop Call()'s return value, such
  // as Playing(), are not affected by it.
  std::lock_guard<std::mutex> lock(mutex_);
  results_[name] = result;
}

void ScriptedDeviceCtl::ClearResult(const std::string& name) {
  // After this the method goes back to its fallback value. Clearing a name that was never scripted
  // does nothing.
  std::lock_guard<std::mutex> lock(mutex_);
  results_.erase(name);
}

// Formats the log in call order, for example "SetSpeakerVolume(40)" or "Init()" when there are no
// arguments. The strings are built under the lock and returned as a copy, so calls made later do
// not alter them.
std::vector<std::string> ScriptedDeviceCtl::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, args] : calls_)
    out.push_back(name + "(" + args + ")");
  return out;
}

// Compares the whole name without arguments. A call parked by Block() is already counted, since
// Call() logs before it waits.
int ScriptedDeviceCtl::CallCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == name; }));
}

// Keeps the order in which the calls happened, not the order of `names`, so a test can check how a
// few methods interleave while ignoring the rest.
std::vector<std::string> ScriptedDeviceCtl::CallsOf(const std::vector<std::string>& names) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, args] : calls_) {
    if (std::find(names.begin(), names.end(), name) != names.end())
      out.push_back(name + "(" + args + ")");
  }
  return out;
}

// Empties the log but leaves scripted results and simulated state alone, which lets a test set
// things up first and then check just what follows.
void ScriptedDeviceCtl::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// The range is only reported by MinMicrophoneVolume() and MaxMicrophoneVolume(). Nothing is
// clamped to it: with a range of 0 to 100, SetMicrophoneVolume(300) still stores 300.
void ScriptedDeviceCtl::SetMicrophoneRange(uint32_t min, uint32_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  mic_min_ = min;
  mic_max_ = max;
}

void ScriptedDeviceCtl::SetSpeakerRange(uint32_t min, uint32_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  spk_min_ = min;
  spk_max_ = max;
}

// Changes the level as if something outside the program had moved it: no log entry appears and
// scripted results play no part, in contrast to SetMicrophoneVolume().
void ScriptedDeviceCtl::SetMicrophoneVolumeRaw(uint32_t raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  mic_volume_ = raw;
}

void ScriptedDeviceCtl::SetSpeakerVolumeRaw(uint32_t raw) {
  std::lock_guard<std::mutex> lock(mutex_);
  spk_volume_ = raw;
}

// Reads the state without logging, so a check made through it does not disturb the call list the
// way MicrophoneVolume() would.
uint32_t ScriptedDeviceCtl::microphone_volume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mic_volume_;
}

uint32_t ScriptedDeviceCtl::speaker_volume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spk_volume_;
}

// Sets the device mute reported by MicrophoneMute(). It is separate from the data mute, which is
// kept in data_mute_ and changed by SetMicrophoneDataMute().
void ScriptedDeviceCtl::SetMicrophoneMuteState(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  mic_mute_ = mute;
}

void ScriptedDeviceCtl::SetSpeakerMuteState(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  spk_mute_ = mute;
}

bool ScriptedDeviceCtl::microphone_mute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mic_mute_;
}

bool ScriptedDeviceCtl::speaker_mute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spk_mute_;
}

bool ScriptedDeviceCtl::data_mute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_mute_;
}

// Moves both flags together, so a test that jumps straight to "recording" also finds the device
// initialized, and one that jumps to "stopped" must go through InitRecording() before
// StartRecording() has an effect.
void ScriptedDeviceCtl::SetRecordingState(bool recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = recording;
  recording_initialized_ = recording;
}

// The playout counterpart of SetRecordingState(): both flags follow the one argument.
void ScriptedDeviceCtl::SetPlayingState(bool playing) {
  std::lock_guard<std::mutex> lock(mutex_);
  playing_ = playing;
  playout_initialized_ = playing;
}

bool ScriptedDeviceCtl::recording() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}

bool ScriptedDeviceCtl::playing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_;
}

bool ScriptedDeviceCtl::recording_device_test() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_test_;
}

// Returns a copy of the ids started and not yet stopped. FirePlayFileEnded() does not remove an
// id; StopPlayingAudioFile() does.
std::vector<int32_t> ScriptedDeviceCtl::playing_files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_files_;
}

// Replaces the whole list. The order matters, because entry 0 is served as the default device.
// Collections already handed out keep the old list, and the selected id is not checked against the
// new one.
void ScriptedDeviceCtl::SetRecordingDevices(std::vector<Device> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_devices_ = std::move(devices);
}

void ScriptedDeviceCtl::SetPlayoutDevices(std::vector<Device> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  playout_devices_ = std::move(devices);
}

std::vector<ScriptedDeviceCtl::Device> ScriptedDeviceCtl::recording_devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_devices_;
}

// While refused, both Enumerate methods return null, though their calls are still logged. Counts
// and lookups by index, such as RecordingDevices() and RecordingDeviceName(), carry on as before.
void ScriptedDeviceCtl::SetEnumerationRefused(bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  enumeration_refused_ = refused;
}

// The index is copied into a collection when that is created, so set it before enumerating. It
// applies to recording and playout collections alike, but not to the methods that look up a name
// by index.
void ScriptedDeviceCtl::SetFailingIndex(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_index_ = index;
}

// Lets a test check that collections were given back: the number rises by one per Release(). No
// lock is needed because the counter is atomic.
int ScriptedDeviceCtl::released_collections() const { return released_collections_.load(); }

// Gives the id last accepted by SetRecordingDevice(const std::string&). Choosing by index, by
// Windows device type or by SetDefaultRecordingDevice() leaves it unchanged.
std::string ScriptedDeviceCtl::selected_recording_device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_recording_;
}

std::string ScriptedDeviceCtl::selected_playout_device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_playout_;
}

void ScriptedDeviceCtl::SetMicLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  mic_level_ = level;
}

void ScriptedDeviceCtl::SetSpeakerLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  speaker_level_ = level;
}

// Sets the id the next started file gets; later ones count up from it, so 7 yields 7, then 8. An
// id of 0 or below is returned to the caller but not listed as playing.
void ScriptedDeviceCtl::SetNextFileId(int32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_file_id_ = id;
}

// Delivers the event on the calling thread, and returns false when no live observer is registered.
// The other Fire methods follow the same steps.
bool ScriptedDeviceCtl::FireDeviceChanged(int32_t kind) {
  // Declared outside the locked block on purpose: the strong reference keeps the observer alive
  // through the callback, and if it turns out to be the last one, the observer is destroyed after
  // the mutex has been released.
  std::shared_ptr<zuv::base::AudioDeviceObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = device_observer_.lock();
  }
  if (!observer)
    return false;
  // The mutex is free here, so the observer may call back into this object; under the lock such a
  // call would deadlock.
  observer->OnAudioDeviceChanged(kind);
  return true;
}

bool ScriptedDeviceCtl::FireDeviceStateChanged(int32_t kind, const std::string& id, int32_t state) {
  std::shared_ptr<zuv::base::AudioDeviceObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = device_observer_.lock();
  }
  if (!observer)
    return false;
  observer->OnAudioDeviceStateChanged(kind, id, state);
  return true;
}

bool ScriptedDeviceCtl::FireDefaultDeviceChanged(int32_t kind, const std::string& id) {
  std::shared_ptr<zuv::base::AudioDeviceObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = device_observer_.lock();
  }
  if (!observer)
    return false;
  observer->OnDefaultAudioDeviceChanged(kind, id);
  return true;
}

bool ScriptedDeviceCtl::FireDeviceException(int32_t code, const std::string& id,
                                            const std::string& name) {
  std::shared_ptr<zuv::base::AudioDeviceObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = device_observer_.lock();
  }
  if (!observer)
    return false;
  observer->OnAudioDeviceException(code, id, name);
  return true;
}

// Uses the file observer, not the device observer. The id is passed on unchecked, so an end event
// can be sent even for a file that was never started.
bool ScriptedDeviceCtl::FirePlayFileEnded(int32_t file_id) {
  std::shared_ptr<zuv::base::AudioFileObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = file_observer_.lock();
  }
  if (!observer)
    return false;
  observer->OnPlayFileEnded(file_id);
  return true;
}

// False both when nothing was registered and when the registered observer has since been
// destroyed, as only a weak reference is held.
bool ScriptedDeviceCtl::has_audio_device_observer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !device_observer_.expired();
}

bool ScriptedDeviceCtl::has_audio_file_observer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !file_observer_.expired();
}

// Later calls logged under `name` will park inside Call() until Unblock(). One name is held at a
// time, so a second Block() replaces the first; an empty name blocks nothing.
void ScriptedDeviceCtl::Block(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_name_ = name;
}

// Waits until at least one caller is parked, and returns false if the timeout passes first. This
// lets a test know that another thread really is inside the blocked method before it goes on. The
// condition is checked before sleeping, so a caller that parked earlier is not missed.
bool ScriptedDeviceCtl::WaitBlocked(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return blocked_callers_ > 0; });
}

// Clearing the name is what makes the wait condition in Call() true; the notification merely wakes
// the threads to look at it. All parked callers are let go at once, and later calls no longer
// park.
void ScriptedDeviceCtl::Unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_name_.clear();
  cv_.notify_all();
}

// The common path of the device methods: log, park if asked to, then choose the result. The lock
// is released on return, so a method that goes on to touch state must lock again, and another
// thread may change that state in between.
int32_t ScriptedDeviceCtl::Call(const std::string& name, const std::string& args,
                                int32_t fallback) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Logged before any wait, so a test can see the call in Calls() while its caller is still
  // parked.
  calls_.emplace_back(name, args);
  if (!blocked_name_.empty() && blocked_name_ == name) {
    ++blocked_callers_;
    // Wakes WaitBlocked(), which sleeps on the same condition variable; notify_all is needed
    // because other parked callers may be waiting on it too.
    cv_.notify_all();
    // The wait gives up the mutex, so the script methods and other device calls keep working
    // meanwhile. The condition also guards against spurious wakeups.
    cv_.wait(lock, [&] { return blocked_name_ != name; });
    --blocked_callers_;
  }
  // Looked up after the wait, so a result set while the caller was parked is the one it gets. A
  // scripted 0 counts as a result and overrides a fallback of -1 or 1.
  auto it = results_.find(name);
  return it == results_.end() ? fallback : it->second;
}

// ---- DeviceCtl ----------------------------------------------------------------

std::vector<zuv::base::VideoDeviceInfo> ScriptedDeviceCtl::VideoDeviceInfos() {
  Call("VideoDeviceInfos");
  return {};
}
// Fails with -1 unless scripted otherwise.
int32_t ScriptedDeviceCtl::PlugDeviceChanged() { return Call("PlugDeviceChanged", "", -1); }
int32_t ScriptedDeviceCtl::RegisterVideoDeviceInfoObserver(
    std::weak_ptr<zuv::base::VideoDeviceInfoObserver>) {
  return Call("RegisterVideoDeviceInfoObserver");
}
// Both overloads log the same name and are told apart by their arguments: "CreateVideoCapturer(2)"
// against "CreateVideoCapturer()". Neither ever creates a capturer, so callers must cope with
// null.
zuv::base::VideoCapturerImpl* ScriptedDeviceCtl::CreateVideoCapturer(int32_t type) {
  Call("CreateVideoCapturer", Args(type));
  return nullptr;
}
zuv::base::VideoCapturerImpl* ScriptedDeviceCtl::CreateVideoCapturer() {
  Call("CreateVideoCapturer");
  return nullptr;
}
void ScriptedDeviceCtl::DestroyVideoCapturer(zuv::base::VideoCapturerImpl*) {
  Call("DestroyVideoCapturer");
}
std::vector<zuv::base::VideoDeviceInfo> ScriptedDeviceCtl::ScreenDeviceInfos() {
  Call("ScreenDeviceInfos");
  return {};
}
int32_t ScriptedDeviceCtl::RegisterRecordingLevelObserver(zuv::base::AudioLevelObserver*) {
  return Call("RegisterRecordingLevelObserver");
}
// The observer is stored even when a failure is scripted, so events can still reach it. It
// replaces any earlier one, and an empty pointer unregisters. While this call is parked in Call(),
// the old observer stays in place.
int32_t ScriptedDeviceCtl::RegisterAudioDeviceObserver(
    std::weak_ptr<zuv::base::AudioDeviceObserver> observer) {
  const int32_t result = Call("RegisterAudioDeviceObserver");
  std::lock_guard<std::mutex> lock(mutex_);
  device_observer_ = std::move(observer);
  return result;
}
int32_t ScriptedDeviceCtl::RegisterPlayoutDataObserver(zuv::base::AudioDeviceDataSink*) {
  return Call("RegisterPlayoutDataObserver");
}
int32_t ScriptedDeviceCtl::RegisterDeviceCtlCallbackObserver(
    std::weak_ptr<zuv::base::DeviceCtlCallbackObserver>) {
  return Call("RegisterDeviceCtlCallbackObserver");
}
// The level comes from SetMicLevel(); a result scripted for this name is ignored.
int32_t ScriptedDeviceCtl::GetCurMicLevel() {
  Call("GetCurMicLevel");
  std::lock_guard<std::mutex> lock(mutex_);
  return mic_level_;
}
int32_t ScriptedDeviceCtl::GetCurSpeakerLevel() {
  Call("GetCurSpeakerLevel");
  std::lock_guard<std::mutex> lock(mutex_);
  return speaker_level_;
}
int32_t ScriptedDeviceCtl::StartPlayingAudioFile(const std::string& path, int32_t format,
                                                 int32_t channels, int32_t sample_rate,
                                                 float volume_scale) {
  // std::to_string writes six decimals, so the trailing zeros are cut to keep the log short: 0.5
  // becomes "0.500000" and then "0.5". The decimal point stays, so 1.0 is logged as "1.".
  std::string scale = std::to_string(volume_scale);
  scale.erase(scale.find_last_not_of('0') + 1);
  Call("StartPlayingAudioFile", Args(path, format, channels, sample_rate) + "," + scale);
  std::lock_guard<std::mutex> lock(mutex_);
  // The results are searched again because Call()'s return value cannot tell a scripted number
  // from a fallback, and here the fallback is a fresh id.
  auto it = results_.find("StartPlayingAudioFile");
  // A scripted result becomes the id itself and leaves the counter where it was, so once it is
  // cleared numbering resumes without a gap.
  const int32_t id = it != results_.end() ? it->second : next_file_id_++;
  // Zero and negative values stand for a failed start and are not listed as playing.
  if (id > 0)
    playing_files_.push_back(id);
  return id;
}
// Takes the id off the list whatever the result, including repeated entries, which arise when a
// scripted id is handed out more than once. An unknown id changes nothing.
int32_t ScriptedDeviceCtl::StopPlayingAudioFile(int32_t file_id) {
  const int32_t result = Call("StopPlayingAudioFile", Args(file_id));
  std::lock_guard<std::mutex> lock(mutex_);
  playing_files_.erase(std::remove(playing_files_.begin(), playing_files_.end(), file_id),
                       playing_files_.end());
  return result;
}
int32_t ScriptedDeviceCtl::RegisterAudioFileObserver(
    std::weak_ptr<zuv::base::AudioFileObserver> observer) {
  const int32_t result = Call("RegisterAudioFileObserver");
  std::lock_guard<std::mutex> lock(mutex_);
  file_observer_ = std::move(observer);
  return result;
}
int32_t ScriptedDeviceCtl::UnsupportedAudioOperation() {
  return Call("UnsupportedAudioOperation", "", -1);
}
void ScriptedDeviceCtl::AddExternalAudioSource(zuv::base::ExternalAudioSource*) {
  Call("AddExternalAudioSource");
}
void ScriptedDeviceCtl::RemoveExternalAudioSource(zuv::base::ExternalAudioSource*) {
  Call("RemoveExternalAudioSource");
}
void ScriptedDeviceCtl::AddExternalAudioRenderSource(zuv::base::ExternalAudioSource*) {
  Call("AddExternalAudioRenderSource");
}
void ScriptedDeviceCtl::RemoveExternalAudioRenderSource(zuv::base::ExternalAudioSource*) {
  Call("RemoveExternalAudioRenderSource");
}
int32_t ScriptedDeviceCtl::Init() { return Call("Init"); }
int32_t ScriptedDeviceCtl::Uninit() { return Call("Uninit"); }
// The fallback of 1 makes this true until a 0 is scripted. Init() and Uninit() do not influence
// it.
bool ScriptedDeviceCtl::IsInitialized() { return Call("IsInitialized", "", 1) != 0; }

// Shared by the two public Enumerate methods, which have logged the call and let go of the mutex
// before coming here. The caller owns the returned collection and gives it up through Release();
// null means enumeration is refused.
zuv::base::AudioDeviceCollection* ScriptedDeviceCtl::Enumerate(bool recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enumeration_refused_)
    return nullptr;
  // The chosen list is copied while the lock is held, so the collection can later be read without
  // it.
  return new ScriptedCollection(recording ? recording_devices_ : playout_devices_, failing_index_,
                                &released_collections_);
}
zuv::base::AudioDeviceCollection* ScriptedDeviceCtl::EnumerateRecordDevices() {
  Call("EnumerateRecordDevices");
  return Enumerate(true);
}
zuv::base::AudioDeviceCollection* ScriptedDeviceCtl::EnumeratePlayoutDevices() {
  Call("EnumeratePlayoutDevices");
  return Enumerate(false);
}
int16_t ScriptedDeviceCtl::PlayoutDevices() {
  Call("PlayoutDevices");
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int16_t>(playout_devices_.size());
}
int16_t ScriptedDeviceCtl::RecordingDevices() {
  Call("RecordingDevices");
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int16_t>(recording_devices_.size());
}
// A scripted nonzero result wins over the range check; otherwise an index past the end gives -1,
// for example index 2 with the two initial speakers. The buffers are written only on success, and
// each is filled to its full fixed size.
int32_t ScriptedDeviceCtl::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  const int32_t result = Call("PlayoutDeviceName", Args(index));
  std::lock_guard<std::mutex> lock(mutex_);
  if (result != 0 || index >= playout_devices_.size())
    return result != 0 ? result : -1;
  CopyDeviceText(playout_devices_[index].name, name);
  CopyDeviceText(playout_devices_[index].id, guid);
  return 0;
}
int32_t ScriptedDeviceCtl::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  const int32_t result = Call("RecordingDeviceName", Args(index));
  std::lock_guard<std::mutex> lock(mutex_);
  if (result != 0 || index >= recording_devices_.size())
    return result != 0 ? result : -1;
  CopyDeviceText(recording_devices_[index].name, name);
  CopyDeviceText(recording_devices_[index].id, guid);
  return 0;
}
int32_t ScriptedDeviceCtl::AlterAudioLayer(int32_t audio_layer) {
  return Call("AlterAudioLayer", Args(audio_layer));
}
int32_t ScriptedDeviceCtl::ActiveAudioLayer() { return Call("ActiveAudioLayer"); }
bool ScriptedDeviceCtl::RecordingPermission() { return Call("RecordingPermission", "", 1) != 0; }

// The three overloads log different names, so a test can tell which was used and script them one
// by one. This one and the Windows type overload record the request without changing the selected
// id.
int32_t ScriptedDeviceCtl::SetPlayoutDevice(uint16_t index) {
  return Call("SetPlayoutDeviceIndex", Args(index));
}
int32_t ScriptedDeviceCtl::SetPlayoutDevice(WindowsDeviceType device) {
  return Call("SetPlayoutDeviceWindows", Args(static_cast<int>(device)));
}
// The id goes into the log as it is. It becomes the selected device only if the result is 0, and
// is not looked up in the device list, so an unknown id is accepted too.
int32_t ScriptedDeviceCtl::SetPlayoutDevice(const std::string& id) {
  const int32_t result = Call("SetPlayoutDevice", id);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_playout_ = id;
  }
  return result;
}
int32_t ScriptedDeviceCtl::SetDefaultPlayoutDevice() { return Call("SetDefaultPlayoutDevice"); }

// Neither logs nor looks at scripted results; the two callers do that first and come here only on
// 0. An empty list gives -1 and leaves the buffers untouched.
int32_t ScriptedDeviceCtl::DefaultDevice(bool recording, char* name, char* guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& devices = recording ? recording_devices_ : playout_devices_;
  if (devices.empty())
    return -1;
  CopyDeviceText(devices[0].name, name);
  CopyDeviceText(devices[0].id, guid);
  return 0;
}
int32_t ScriptedDeviceCtl::GetDefaultPlayoutDevice(char* name, char* guid) {
  const int32_t result = Call("GetDefaultPlayoutDevice");
  return result != 0 ? result : DefaultDevice(false, name, guid);
}
// Answers true unless 0 is scripted. It is not worked out from the selected id, so choosing
// another speaker does not change it.
bool ScriptedDeviceCtl::IsDefaultPlayoutDevice() {
  return Call("IsDefaultPlayoutDevice", "", 1) != 0;
}
int32_t ScriptedDeviceCtl::SetRecordingDevice(uint16_t index) {
  return Call("SetRecordingDeviceIndex", Args(index));
}
int32_t ScriptedDeviceCtl::SetRecordingDevice(WindowsDeviceType device) {
  return Call("SetRecordingDeviceWindows", Args(static_cast<int>(device)));
}
int32_t ScriptedDeviceCtl::SetRecordingDevice(const std::string& id) {
  const int32_t result = Call("SetRecordingDevice", id);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_recording_ = id;
  }
  return result;
}
int32_t ScriptedDeviceCtl::SetDefaultRecordingDevice() {
  return Call("SetDefaultRecordingDevice");
}
int32_t ScriptedDeviceCtl::GetDefaultRecordingDevice(char* name, char* guid) {
  const int32_t result = Call("GetDefaultRecordingDevice");
  return result != 0 ? result : DefaultDevice(true, name, guid);
}
bool ScriptedDeviceCtl::IsDefaultRecordingDevice() {
  return Call("IsDefaultRecordingDevice", "", 1) != 0;
}
// Writes `id` even when the result is an error. With no selected id it reports the default
// device's id constant, not the id of the first listed device.
int32_t ScriptedDeviceCtl::GetCurrentPlayoutDevice(std::string& id) {
  const int32_t result = Call("GetCurrentPlayoutDevice");
  std::lock_guard<std::mutex> lock(mutex_);
  id = selected_playout_.empty() ? zuv::base::kDefaultDeviceId : selected_playout_;
  return result;
}
int32_t ScriptedDeviceCtl::GetCurrentRecordingDevice(std::string& id) {
  const int32_t result = Call("GetCurrentRecordingDevice");
  std::lock_guard<std::mutex> lock(mutex_);
  id = selected_recording_.empty() ? zuv::base::kDefaultDeviceId : selected_recording_;
  return result;
}
// Logged only: the selected id survives a reset.
int32_t ScriptedDeviceCtl::ResetPlayoutDevice() { return Call("ResetPlayoutDevice"); }
int32_t ScriptedDeviceCtl::ResetRecordingDevice() { return Call("ResetRecordingDevice"); }

int32_t ScriptedDeviceCtl::StartRecordingDeviceTest() {
  const int32_t result = Call("StartRecordingDeviceTest");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_test_ = true;
  }
  return result;
}
// Ends the test even when an error is scripted, whereas starting it requires a result of 0.
int32_t ScriptedDeviceCtl::StopRecordingDeviceTest() {
  const int32_t result = Call("StopRecordingDeviceTest");
  std::lock_guard<std::mutex> lock(mutex_);
  recording_test_ = false;
  return result;
}

// The flag is written before the call is logged, so it is true even if an error is returned. The
// other availability queries work in the same order.
int32_t ScriptedDeviceCtl::PlayoutIsAvailable(bool* available) {
  *available = true;
  return Call("PlayoutIsAvailable");
}
int32_t ScriptedDeviceCtl::InitPlayout() {
  const int32_t result = Call("InitPlayout");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    playout_initialized_ = true;
  }
  return result;
}
bool ScriptedDeviceCtl::PlayoutIsInitialized() {
  Call("PlayoutIsInitialized");
  std::lock_guard<std::mutex> lock(mutex_);
  return playout_initialized_;
}
int32_t ScriptedDeviceCtl::RecordingIsAvailable(bool* available) {
  *available = true;
  return Call("RecordingIsAvailable");
}
int32_t ScriptedDeviceCtl::InitRecording() {
  const int32_t result = Call("InitRecording");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_initialized_ = true;
  }
  return result;
}
bool ScriptedDeviceCtl::RecordingIsInitialized() {
  Call("RecordingIsInitialized");
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_initialized_;
}
// Needs an earlier InitPlayout() or StartAudioPlayout() to have effect. Without one the call still
// returns 0, but Playing() stays as it was.
int32_t ScriptedDeviceCtl::StartPlayout() {
  const int32_t result = Call("StartPlayout");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0 && playout_initialized_)
    playing_ = true;
  return result;
}
// Success also drops the initialized flag, so playing again takes InitPlayout() and then
// StartPlayout(). A scripted error leaves both flags alone, as with a device that refuses to stop.
int32_t ScriptedDeviceCtl::StopPlayout() {
  const int32_t result = Call("StopPlayout");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    playing_ = playout_initialized_ = false;
  return result;
}
bool ScriptedDeviceCtl::Playing() {
  Call("Playing");
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_;
}
// Same rule as StartPlayout(): a result of 0 sets the running flag only if recording was
// initialized.
int32_t ScriptedDeviceCtl::StartRecording() {
  const int32_t result = Call("StartRecording");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0 && recording_initialized_)
    recording_ = true;
  return result;
}
int32_t ScriptedDeviceCtl::StopRecording() {
  const int32_t result = Call("StopRecording");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    recording_ = recording_initialized_ = false;
  return result;
}
bool ScriptedDeviceCtl::Recording() {
  Call("Recording");
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}
int32_t ScriptedDeviceCtl::InitSpeaker() { return Call("InitSpeaker"); }
bool ScriptedDeviceCtl::SpeakerIsInitialized() { return Call("SpeakerIsInitialized", "", 1) != 0; }
int32_t ScriptedDeviceCtl::InitMicrophone() { return Call("InitMicrophone"); }
bool ScriptedDeviceCtl::MicrophoneIsInitialized() {
  return Call("MicrophoneIsInitialized", "", 1) != 0;
}
int32_t ScriptedDeviceCtl::SpeakerVolumeIsAvailable(bool* available) {
  *available = true;
  return Call("SpeakerVolumeIsAvailable");
}
// The stored level changes only on a result of 0, so a scripted failure leaves the old volume to
// be read back. The value is kept without a range check.
int32_t ScriptedDeviceCtl::SetSpeakerVolume(uint32_t volume) {
  const int32_t result = Call("SetSpeakerVolume", Args(volume));
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    spk_volume_ = volume;
  }
  return result;
}
// On a nonzero result `volume` is not written, so the caller's variable keeps what it held. The
// maximum, minimum and mute getters for speaker and microphone act likewise.
int32_t ScriptedDeviceCtl::SpeakerVolume(uint32_t* volume) {
  const int32_t result = Call("SpeakerVolume");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *volume = spk_volume_;
  return result;
}
int32_t ScriptedDeviceCtl::MaxSpeakerVolume(uint32_t* volume) {
  const int32_t result = Call("MaxSpeakerVolume");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *volume = spk_max_;
  return result;
}
int32_t ScriptedDeviceCtl::MinSpeakerVolume(uint32_t* volume) {
  const int32_t result = Call("MinSpeakerVolume");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *volume = spk_min_;
  return result;
}
// The system volume is not simulated: this reports 0 even after SetSystemSpeakerVolume(), which is
// just logged, and it does not follow SetSpeakerVolume().
int32_t ScriptedDeviceCtl::GetSystemSpeakerVolume(uint32_t* volume) {
  *volume = 0;
  return Call("GetSystemSpeakerVolume");
}
int32_t ScriptedDeviceCtl::SetSystemSpeakerVolume(uint32_t volume) {
  return Call("SetSystemSpeakerVolume", Args(volume));
}
int32_t ScriptedDeviceCtl::MicrophoneVolumeIsAvailable(bool* available) {
  *available = true;
  return Call("MicrophoneVolumeIsAvailable");
}
int32_t ScriptedDeviceCtl::SetMicrophoneVolume(uint32_t volume) {
  const int32_t result = Call("SetMicrophoneVolume", Args(volume));
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_volume_ = volume;
  }
  return result;
}
int32_t ScriptedDeviceCtl::MicrophoneVolume(uint32_t* volume) {
  const int32_t result = Call("MicrophoneVolume");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *volume = mic_volume_;
  return result;
}
int32_t ScriptedDeviceCtl::MaxMicrophoneVolume(uint32_t* volume) {
  const int32_t result = Call("MaxMicrophoneVolume");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *volume = mic_max_;
  return result;
}
int32_t ScriptedDeviceCtl::MinMicrophoneVolume(uint32_t* volume) {
  const int32_t result = Call("MinMicrophoneVolume");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *volume = mic_min_;
  return result;
}
int32_t ScriptedDeviceCtl::GetSystemMicrophoneVolume(uint32_t* volume) {
  *volume = 0;
  return Call("GetSystemMicrophoneVolume");
}
int32_t ScriptedDeviceCtl::SetSystemMicrophoneVolume(uint32_t volume) {
  return Call("SetSystemMicrophoneVolume", Args(volume));
}
// Loopback volume and mute are reported as unavailable, with a range of 0 to 0 and mute off. The
// matching setters are logged but store nothing.
int32_t ScriptedDeviceCtl::LoopbackDeviceVolumeIsAvailable(bool* available) {
  *available = false;
  return Call("LoopbackDeviceVolumeIsAvailable");
}
int32_t ScriptedDeviceCtl::MaxLoopbackDeviceVolume(uint32_t* volume) {
  *volume = 0;
  return Call("MaxLoopbackDeviceVolume");
}
int32_t ScriptedDeviceCtl::MinLoopbackDeviceVolume(uint32_t* volume) {
  *volume = 0;
  return Call("MinLoopbackDeviceVolume");
}
int32_t ScriptedDeviceCtl::GetSystemLoopbackDeviceVolume(uint32_t* volume) {
  *volume = 0;
  return Call("GetSystemLoopbackDeviceVolume");
}
int32_t ScriptedDeviceCtl::SetSystemLoopbackDeviceVolume(uint32_t volume) {
  return Call("SetSystemLoopbackDeviceVolume", Args(volume));
}
int32_t ScriptedDeviceCtl::SetLoopbackDataScale(int32_t scale) {
  return Call("SetLoopbackDataScale", Args(scale));
}
int32_t ScriptedDeviceCtl::SpeakerMuteIsAvailable(bool* available) {
  *available = true;
  return Call("SpeakerMuteIsAvailable");
}
int32_t ScriptedDeviceCtl::SetSpeakerMute(bool enable) {
  const int32_t result = Call("SetSpeakerMute", Args(enable));
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    spk_mute_ = enable;
  }
  return result;
}
int32_t ScriptedDeviceCtl::SpeakerMute(bool* enabled) {
  const int32_t result = Call("SpeakerMute");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *enabled = spk_mute_;
  return result;
}
int32_t ScriptedDeviceCtl::SetSpeakerPan(int32_t pan) { return Call("SetSpeakerPan", Args(pan)); }
int32_t ScriptedDeviceCtl::MicrophoneMuteIsAvailable(bool* available) {
  *available = true;
  return Call("MicrophoneMuteIsAvailable");
}
int32_t ScriptedDeviceCtl::SetMicrophoneMute(bool enable) {
  const int32_t result = Call("SetMicrophoneMute", Args(enable));
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    mic_mute_ = enable;
  }
  return result;
}
int32_t ScriptedDeviceCtl::MicrophoneMute(bool* enabled) {
  const int32_t result = Call("MicrophoneMute");
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0)
    *enabled = mic_mute_;
  return result;
}
bool ScriptedDeviceCtl::MicrophoneDataIsMuted() {
  Call("MicrophoneDataIsMuted");
  std::lock_guard<std::mutex> lock(mutex_);
  return data_mute_;
}
// Has no result to return, so the new state is stored whatever is scripted for this name.
// MicrophoneMute() does not reflect it.
void ScriptedDeviceCtl::SetMicrophoneDataMute(bool mute) {
  Call("SetMicrophoneDataMute", Args(mute));
  std::lock_guard<std::mutex> lock(mutex_);
  data_mute_ = mute;
}
int32_t ScriptedDeviceCtl::LoopbackDeviceMuteIsAvailable(bool* available) {
  *available = false;
  return Call("LoopbackDeviceMuteIsAvailable");
}
int32_t ScriptedDeviceCtl::SetLoopbackDeviceMute(bool mute) {
  return Call("SetLoopbackDeviceMute", Args(mute));
}
int32_t ScriptedDeviceCtl::LoopbackDeviceMute(bool* muted) {
  *muted = false;
  return Call("LoopbackDeviceMute");
}
int32_t ScriptedDeviceCtl::StereoPlayoutIsAvailable(bool* available) {
  *available = true;
  return Call("StereoPlayoutIsAvailable");
}
int32_t ScriptedDeviceCtl::SetStereoPlayout(bool enable) {
  return Call("SetStereoPlayout", Args(enable));
}
// Reports false even after SetStereoPlayout(true), as the setter keeps no state. A test that cares
// about stereo has to look at the call log. StereoRecording() behaves alike.
int32_t ScriptedDeviceCtl::StereoPlayout(bool* enabled) {
  *enabled = false;
  return Call("StereoPlayout");
}
int32_t ScriptedDeviceCtl::StereoRecordingIsAvailable(bool* available) {
  *available = true;
  return Call("StereoRecordingIsAvailable");
}
int32_t ScriptedDeviceCtl::SetStereoRecording(bool enable) {
  return Call("SetStereoRecording", Args(enable));
}
int32_t ScriptedDeviceCtl::StereoRecording(bool* enabled) {
  *enabled = false;
  return Call("StereoRecording");
}
int32_t ScriptedDeviceCtl::PlayoutDelay(uint16_t* delay_ms) {
  *delay_ms = 0;
  return Call("PlayoutDelay");
}
int32_t ScriptedDeviceCtl::PlayTone(uint32_t tone_type) { return Call("PlayTone", Args(tone_type)); }

// Initializes and starts in one step, so no InitRecording() is needed first. It has its own name
// in the log and the script, so a failure scripted for "StartRecording" does not affect it.
int32_t ScriptedDeviceCtl::StartAudioRecording() {
  const int32_t result = Call("StartAudioRecording");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = recording_initialized_ = true;
  }
  return result;
}
int32_t ScriptedDeviceCtl::StopAudioRecording() {
  const int32_t result = Call("StopAudioRecording");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = recording_initialized_ = false;
  }
  return result;
}
int32_t ScriptedDeviceCtl::StartAudioPlayout() {
  const int32_t result = Call("StartAudioPlayout");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = playout_initialized_ = true;
  }
  return result;
}
// Clears the same two flags as StopPlayout(), so either one ends playout whichever way it was
// started.
int32_t ScriptedDeviceCtl::StopAudioPlayout() {
  const int32_t result = Call("StopAudioPlayout");
  if (result == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = playout_initialized_ = false;
  }
  return result;
}

// Any nonzero scripted result reads as available, so scripting -1 here yields true and not an
// error. Enabling the effect does not change the answer.
bool ScriptedDeviceCtl::BuiltInAECIsAvailable() { return Call("BuiltInAECIsAvailable") != 0; }
bool ScriptedDeviceCtl::BuiltInAGCIsAvailable() { return Call("BuiltInAGCIsAvailable") != 0; }
bool ScriptedDeviceCtl::BuiltInNSIsAvailable() { return Call("BuiltInNSIsAvailable") != 0; }
int32_t ScriptedDeviceCtl::EnableBuiltInAEC(bool enable) {
  return Call("EnableBuiltInAEC", Args(enable));
}
int32_t ScriptedDeviceCtl::EnableBuiltInAGC(bool enable) {
  return Call("EnableBuiltInAGC", Args(enable));
}
int32_t ScriptedDeviceCtl::EnableBuiltInNS(bool enable) {
  return Call("EnableBuiltInNS", Args(enable));
}
int32_t ScriptedDeviceCtl::GetPlayoutDeviceIndex(int32_t value) {
  return Call("GetPlayoutDeviceIndex", Args(value));
}
int32_t ScriptedDeviceCtl::GetRecordingDeviceIndex(int32_t value) {
  return Call("GetRecordingDeviceIndex", Args(value));
}
int32_t ScriptedDeviceCtl::StartCaptureSpeakerOutput() {
  return Call("StartCaptureSpeakerOutput");
}
int32_t ScriptedDeviceCtl::StopCaptureSpeakerOutput() { return Call("StopCaptureSpeakerOutput"); }
// Fails with -1 by default, unlike the capture start and stop calls beside it, which pass no
// fallback of their own.
int32_t ScriptedDeviceCtl::SetCaptureSpeakerDataMute(bool mute) {
  return Call("SetCaptureSpeakerDataMute", Args(mute), -1);
}
int32_t ScriptedDeviceCtl::StartExternalSourceAudioCapture() {
  return Call("StartExternalSourceAudioCapture");
}
int32_t ScriptedDeviceCtl::StopExternalSourceAudioCapture() {
  return Call("StopExternalSourceAudioCapture");
}
int32_t ScriptedDeviceCtl::InitPlayoutErrorCode() { return Call("InitPlayoutErrorCode"); }
int32_t ScriptedDeviceCtl::InitRecordingErrorCode() { return Call("InitRecordingErrorCode"); }
int32_t ScriptedDeviceCtl::StartPlayoutErrorCode() { return Call("StartPlayoutErrorCode"); }
int32_t ScriptedDeviceCtl::StartRecordingErrorCode() { return Call("StartRecordingErrorCode"); }
int32_t ScriptedDeviceCtl::EnableHardwareAec(bool enable) {
  return Call("EnableHardwareAec", Args(enable));
}
// There is never a customized device, so callers get null whatever is scripted.
zuv::base::CustomizedAudioDeviceImpl* ScriptedDeviceCtl::GetCustomizedAudioDevice() {
  Call("GetCustomizedAudioDevice");
  return nullptr;
}
int32_t ScriptedDeviceCtl::SetBuiltInAudioProcessingConfig(int32_t mode) {
  return Call("SetBuiltInAudioProcessingConfig", Args(mode));
}

// Logs the flag as a number, "SetRecordingHold(1)", not as "true" like the other switches. A
// successful hold stops recording and drops its initialization; releasing the hold does not bring
// it back, so recording has to be started again.
int32_t ScriptedDeviceCtl::SetRecordingHold(bool hold) {
  const int32_t result = Call("SetRecordingHold", Args(hold ? 1 : 0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (result == 0 && hold)
    recording_ = recording_initialized_ = false;
  return result;
}

}  // namespace vela::testing
