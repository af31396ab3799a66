// Test support: a scripted audio device module with the extensions. Tests
// give it the devices it lists (names, ids, entries whose query fails, a
// failing count), make chosen operations fail, and read back the log of the
// calls that change something or pick a device ("SetRecordingDevice(1)",
// "StopRecording", "SetSystemLoopbackDeviceVolume(50)", ...). Queries that
// only read state are not logged unless `log_queries` is set. Logged calls
// made off the expected thread, when one is set, are counted.
//
// Threads: any thread; every member is under one lock.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/rtc_base/message_thread.h"

namespace vela::testing {

// Plays an audio device for tests out of plain fields, touching no hardware. A test scripts device
// lists and answers, hands the module to the code under test, then reads back the log and the
// resulting state. Operations that change something go through Act, which logs the call and looks
// up its scripted answer; many then take the lock again to update their field if that answer was
// 0. Queries mostly go through Const, Out, Count or Name, which can fail by script too. The mutex
// is not recursive: helpers ending in Locked expect it held, while Act, Const, Logged, Count and
// Name take it themselves.
class FakeAudioDevice : public vela::media::ExtendedAudioDeviceModule {
 public:
  struct Entry {
    std::string name;
    std::string id;
    // Makes the name query for this entry answer -1 while the entry still counts in the device
    // total, so a caller sees a gap in the middle of the list.
    bool query_fails = false;
  };

  static rtc::scoped_refptr<FakeAudioDevice> Create() {
    // The constructor and destructor are protected, so a caller cannot put one on the stack or
    // delete it directly; the reference count decides its lifetime.
    return rtc::make_ref_counted<FakeAudioDevice>();
  }

  // ---- Script ---------------------------------------------------------------
  void SetRecordingDevices(std::vector<Entry> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_devices_ = std::move(devices);
  }
  void SetPlayoutDevices(std::vector<Entry> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    playout_devices_ = std::move(devices);
  }
  // Swaps both lists under one lock, so no query can see the new recording list next to the old
  // playout list, as it could between two separate setter calls.
  void SetDevices(std::vector<Entry> recording, std::vector<Entry> playout) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_devices_ = std::move(recording);
    playout_devices_ = std::move(playout);
  }
  // The answer of an operation (by name, e.g. "SetRecordingDevice",
  // "RecordingDevices") from now on; 0 makes it succeed again.
  void Fail(const std::string& operation, int32_t answer = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the operation's bare name, without arguments: Fail("SetRecordingDevice") makes
    // SetRecordingDevice(0) and SetRecordingDevice(3) both answer -1. A 0 is stored like any other
    // answer and reads as success.
    answers_[operation] = answer;
  }
  // Drops the scripted answers only; device lists, stream flags, volumes and the log stay as they
  // are.
  void Heal() {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.clear();
  }
  // Writes the flags directly, without a log entry or a scripted answer, so a test can start from
  // a running or half-initialized stream.
  void SetRecordingState(bool initialized, bool recording) {
    std::lock_guard<std::mutex> lock(mutex_);
    rec_initialized_ = initialized;
    recording_ = recording;
  }
  void SetPlayoutState(bool initialized, bool playing) {
    std::lock_guard<std::mutex> lock(mutex_);
    play_initialized_ = initialized;
    playing_ = playing;
  }
  void set_initialized(bool initialized) {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = initialized;
  }
  void set_log_queries(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_queries_ = on;
  }
  void set_system_speaker_volume(uint32_t volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    system_speaker_volume_ = volume;
  }
  // Null turns the thread check off. The pointer is not owned, and later logged calls dereference
  // it, so the thread must outlive its use here or be unset first.
  void set_expected_thread(rtc::Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_thread_ = thread;
  }

  // ---- Read back ------------------------------------------------------------
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The log so far, cleared.
  std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading and clearing happen under one lock, so a call logged by another thread lands either
    // in this result or in the next one. Calls() followed by ClearCalls() could drop an entry that
    // arrives in between.
    return std::exchange(calls_, {});
  }
  // Counts over the whole life of the object: ClearCalls and TakeLog leave it alone, so compare
  // against an earlier reading when checking one phase of a test.
  int off_thread_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_thread_calls_;
  }
  // Hands out the raw pointer and releases the lock, so whoever uses it must make sure the
  // transport is still registered and alive.
  webrtc::AudioTransport* callback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }
  // The handler last offered (refused, as on this platform, but kept so a
  // test can deliver what a module would).
  rtc::MessageHandler* message_handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_handler_;
  }
  int selected_recording() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_recording_;
  }
  int selected_playout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_playout_;
  }
  bool recording() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_;
  }
  bool playing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playing_;
  }

  // ---- webrtc::AudioDeviceModule -------------------------------------------------
  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    if (layer) *layer = kDummyAudio;
    return 0;
  }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* callback) override {
    // Act takes and releases the mutex itself, so it has to run before the lock below; calling it
    // with the mutex held would lock a non-recursive mutex twice. The other setters follow the
    // same order.
    const int32_t r = Act("RegisterAudioCallback");
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored whatever the scripted answer is, so a test that makes registration fail still sees
    // the pointer that was offered.
    callback_ = callback;
    return r;
  }
  int32_t Init() override {
    const int32_t r = Act("Init");
    // set_initialized takes the lock itself, which is why Init holds none here. A failed Init
    // leaves the flag as it was.
    if (r == 0) set_initialized(true);
    return r;
  }
  int32_t Terminate() override {
    // Cleared before the answer is looked up, so the module reads as uninitialized even when
    // Terminate is scripted to fail.
    set_initialized(false);
    return Act("Terminate");
  }
  bool Initialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
  }
  // The list is passed by reference and first read inside Count, after the lock is taken, so a
  // concurrent SetPlayoutDevices cannot change it midway.
  int16_t PlayoutDevices() override { return Count("PlayoutDevices", playout_devices_); }
  int16_t RecordingDevices() override { return Count("RecordingDevices", recording_devices_); }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return Name("PlayoutDeviceName", playout_devices_, index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return Name("RecordingDeviceName", recording_devices_, index, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t index) override {
    const int32_t r = Act("SetPlayoutDevice(" + std::to_string(index) + ")", "SetPlayoutDevice");
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is not checked against the list: with two devices listed, index 9 is accepted and
    // kept. A refused call keeps the earlier selection.
    if (r == 0) selected_playout_ = index;
    return r;
  }
  // No separate name is given, so the scripted answer is looked up under "SetPlayoutDevice(type)";
  // failing "SetPlayoutDevice" affects the index overload alone.
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return Act("SetPlayoutDevice(type)"); }
  int32_t SetRecordingDevice(uint16_t index) override {
    const int32_t r =
        Act("SetRecordingDevice(" + std::to_string(index) + ")", "SetRecordingDevice");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) selected_recording_ = index;
    return r;
  }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return Act("SetRecordingDevice(type)"); }
  int32_t PlayoutIsAvailable(bool* available) override {
    return Out("PlayoutIsAvailable", available, true);
  }
  int32_t InitPlayout() override {
    const int32_t r = Act("InitPlayout");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) play_initialized_ = true;
    return r;
  }
  bool PlayoutIsInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return play_initialized_;
  }
  int32_t RecordingIsAvailable(bool* available) override {
    return Out("RecordingIsAvailable", available, true);
  }
  int32_t InitRecording() override {
    const int32_t r = Act("InitRecording");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) rec_initialized_ = true;
    return r;
  }
  bool RecordingIsInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return rec_initialized_;
  }
  int32_t StartPlayout() override {
    const int32_t r = Act("StartPlayout");
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not require InitPlayout first and leaves play_initialized_ untouched; a test that cares
    // about the order has to check it in the log.
    if (r == 0) playing_ = true;
    return r;
  }
  int32_t StopPlayout() override {
    const int32_t r = Act("StopPlayout");
    std::lock_guard<std::mutex> lock(mutex_);
    // A successful stop also drops the initialized state, so PlayoutIsInitialized() turns false
    // and a caller that checks it must run InitPlayout again before the next start. A scripted
    // failure leaves both flags standing.
    if (r == 0) playing_ = play_initialized_ = false;
    return r;
  }
  bool Playing() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return playing_;
  }
  int32_t StartRecording() override {
    const int32_t r = Act("StartRecording");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) recording_ = true;
    return r;
  }
  int32_t StopRecording() override {
    const int32_t r = Act("StopRecording");
    std::lock_guard<std::mutex> lock(mutex_);
    // Both flags fall together, as for playout, while the selected device is kept across the stop.
    if (r == 0) recording_ = rec_initialized_ = false;
    return r;
  }
  bool Recording() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_;
  }
  int32_t InitSpeaker() override { return Act("InitSpeaker"); }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return Act("InitMicrophone"); }
  bool MicrophoneIsInitialized() const override { return true; }
  int32_t SpeakerVolumeIsAvailable(bool* a) override {
    return Out("SpeakerVolumeIsAvailable", a, true);
  }
  int32_t SetSpeakerVolume(uint32_t v) override {
    const int32_t r = Act("SetSpeakerVolume(" + std::to_string(v) + ")", "SetSpeakerVolume");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) speaker_volume_ = v;
    return r;
  }
  int32_t SpeakerVolume(uint32_t* v) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const int32_t r = AnswerLocked("SpeakerVolume"); r != 0) return r;
    *v = speaker_volume_;
    return 0;
  }
  int32_t MaxSpeakerVolume(uint32_t* v) const override { return Const("MaxSpeakerVolume", v, 255); }
  int32_t MinSpeakerVolume(uint32_t* v) const override { return Const("MinSpeakerVolume", v, 0); }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override {
    return Out("MicrophoneVolumeIsAvailable", a, true);
  }
  int32_t SetMicrophoneVolume(uint32_t v) override {
    // The volume goes into the log but is not kept: after SetMicrophoneVolume(10),
    // MicrophoneVolume still answers 77.
    return Act("SetMicrophoneVolume(" + std::to_string(v) + ")", "SetMicrophoneVolume");
  }
  int32_t MicrophoneVolume(uint32_t* v) const override { return Const("MicrophoneVolume", v, 77); }
  int32_t MaxMicrophoneVolume(uint32_t* v) const override {
    return Const("MaxMicrophoneVolume", v, 255);
  }
  int32_t MinMicrophoneVolume(uint32_t* v) const override {
    return Const("MinMicrophoneVolume", v, 0);
  }
  int32_t SpeakerMuteIsAvailable(bool* a) override {
    return Out("SpeakerMuteIsAvailable", a, true);
  }
  int32_t SetSpeakerMute(bool e) override {
    // The argument is logged as a digit and the answer is keyed without it: muting logs
    // "SetSpeakerMute(1)" and looks up "SetSpeakerMute".
    const int32_t r = Act(std::string("SetSpeakerMute(") + (e ? "1" : "0") + ")", "SetSpeakerMute");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) speaker_mute_ = e;
    return r;
  }
  int32_t SpeakerMute(bool* e) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses the Locked variant because the value is itself a guarded field; reading it as an
    // argument to Const would happen before the lock is taken.
    return ConstLocked("SpeakerMute", e, speaker_mute_);
  }
  int32_t MicrophoneMuteIsAvailable(bool* a) override {
    return Out("MicrophoneMuteIsAvailable", a, true);
  }
  int32_t SetMicrophoneMute(bool e) override {
    const int32_t r =
        Act(std::string("SetMicrophoneMute(") + (e ? "1" : "0") + ")", "SetMicrophoneMute");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) microphone_mute_ = e;
    return r;
  }
  int32_t MicrophoneMute(bool* e) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ConstLocked("MicrophoneMute", e, microphone_mute_);
  }
  int32_t StereoPlayoutIsAvailable(bool* a) const override {
    return Const("StereoPlayoutIsAvailable", a, true);
  }
  int32_t SetStereoPlayout(bool e) override {
    // Logged only; StereoPlayout goes on answering true after SetStereoPlayout(false).
    return Act(std::string("SetStereoPlayout(") + (e ? "1" : "0") + ")", "SetStereoPlayout");
  }
  int32_t StereoPlayout(bool* e) const override { return Const("StereoPlayout", e, true); }
  int32_t StereoRecordingIsAvailable(bool* a) const override {
    return Const("StereoRecordingIsAvailable", a, false);
  }
  int32_t SetStereoRecording(bool e) override {
    return Act(std::string("SetStereoRecording(") + (e ? "1" : "0") + ")", "SetStereoRecording");
  }
  int32_t StereoRecording(bool* e) const override { return Const("StereoRecording", e, false); }
  int32_t PlayoutDelay(uint16_t* d) const override { return Const("PlayoutDelay", d, 42); }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  // The three built-in effect switches answer a fixed -1, matching the availability queries above;
  // they are neither logged nor open to Fail().
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  // ---- Extensions: logged, answering 0 (values 7 for volumes) -------------------
  // The system speaker volume is kept (7 until set).
  int32_t ResetPlayout() override { return Act("ResetPlayout"); }
  int32_t ResetRecording() override { return Act("ResetRecording"); }
  int32_t GetSystemSpeakerVolume(uint32_t* v) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Goes through ConstLocked, so it shows in the log only with log_queries_ on, unlike the
    // loopback getters below, which use Logged.
    return ConstLocked("GetSystemSpeakerVolume", v, system_speaker_volume_);
  }
  int32_t SetSystemSpeakerVolume(uint32_t v) override {
    const int32_t r =
        Act("SetSystemSpeakerVolume(" + std::to_string(v) + ")", "SetSystemSpeakerVolume");
    std::lock_guard<std::mutex> lock(mutex_);
    if (r == 0) system_speaker_volume_ = v;
    return r;
  }
  int32_t GetSystemLoopbackDeviceVolume(uint32_t* v) override {
    return Logged("GetSystemLoopbackDeviceVolume", v, 7);
  }
  int32_t SetSystemLoopbackDeviceVolume(uint32_t v) override {
    return Act("SetSystemLoopbackDeviceVolume(" + std::to_string(v) + ")",
               "SetSystemLoopbackDeviceVolume");
  }
  int32_t MaxLoopbackDeviceVolume(uint32_t* v) override {
    return Logged("MaxLoopbackDeviceVolume", v, 65536);
  }
  int32_t SetLoopbackDeviceMute(bool m) override {
    return Act(std::string("SetLoopbackDeviceMute(") + (m ? "1" : "0") + ")",
               "SetLoopbackDeviceMute");
  }
  int32_t LoopbackDeviceMute(bool* m) override { return Logged("LoopbackDeviceMute", m, false); }
  int32_t PlayTone(uint32_t type) override {
    return Act("PlayTone(" + std::to_string(type) + ")", "PlayTone");
  }
  // Logged and kept, but refused.
  int32_t SetMessageHandler(rtc::MessageHandler* handler) override {
    // Act's answer is dropped because the refusal is fixed: Fail("SetMessageHandler", 0) does not
    // make this succeed.
    Act(handler ? "SetMessageHandler(handler)" : "SetMessageHandler(null)", "SetMessageHandler");
    std::lock_guard<std::mutex> lock(mutex_);
    message_handler_ = handler;
    return -1;
  }
  // Has no return value, so a scripted answer for it has no effect; the log entry is what a test
  // can check.
  void StopAudioDeviceInfoNotification() override { Act("StopAudioDeviceInfoNotification"); }
  int32_t BypassBuiltInAudioProcessing(bool bypass) override {
    return Act(std::string("BypassBuiltInAudioProcessing(") + (bypass ? "1" : "0") + ")",
               "BypassBuiltInAudioProcessing");
  }

 protected:
  FakeAudioDevice() = default;
  ~FakeAudioDevice() override = default;

 private:
  // The scripted answer of |name|: 0 unless set by Fail().
  int32_t AnswerLocked(const std::string& name) const {
    const auto it = answers_.find(name);
    // A missing entry means success, so an untouched script lets the operations that consult it
    // succeed.
    return it == answers_.end() ? 0 : it->second;
  }
  // Const and still writing: the log and the off-thread counter are mutable so that const queries
  // can be recorded too. The mutex must be held.
  void LogLocked(std::string entry) const {
    calls_.push_back(std::move(entry));
    // Counted per logged entry, so with log_queries_ on, logged queries made from another thread
    // raise the number as well.
    if (expected_thread_ && !expected_thread_->IsCurrent()) ++off_thread_calls_;
  }
  // Logs |call| and answers what |name| (default: |call|) is scripted to.
  int32_t Act(const std::string& call, const std::string& name = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the answer is looked up, so refused calls appear in the log too. The entry is
    // visible before the caller updates its field, so seeing a call in the log from another thread
    // does not prove that the state has changed yet.
    LogLocked(call);
    return AnswerLocked(name.empty() ? call : name);
  }
  // type_identity_t keeps `value` out of template deduction, so T comes from `out` alone.
  // Const("PlayoutDelay", d, 42) thus takes T as uint16_t and converts the int 42; with a plain T
  // the two arguments would disagree and not compile.
  template <class T>
  int32_t ConstLocked(const char* name, T* out, std::type_identity_t<T> value) const {
    if (log_queries_) LogLocked(name);
    // On a scripted failure the output is left unwritten, so a caller that ignores the result
    // keeps its old value.
    if (const int32_t r = AnswerLocked(name); r != 0) return r;
    if (out) *out = value;
    return 0;
  }
  template <class T>
  int32_t Const(const char* name, T* out, std::type_identity_t<T> value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ConstLocked(name, out, value);
  }
  // Same as Const, except that the call is logged regardless of log_queries_.
  template <class T>
  int32_t Logged(const char* name, T* out, std::type_identity_t<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    LogLocked(name);
    if (const int32_t r = AnswerLocked(name); r != 0) return r;
    if (out) *out = value;
    return 0;
  }
  int32_t Out(const char* name, bool* out, bool value) { return Const(name, out, value); }
  int16_t Count(const char* name, const std::vector<Entry>& devices) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_queries_) LogLocked(name);
    // The scripted answer takes the place of the count, narrowed to 16 bits: -1 stays -1, while a
    // positive one such as 3 reads as three devices whatever the list holds.
    if (const int32_t r = AnswerLocked(name); r != 0) return static_cast<int16_t>(r);
    return static_cast<int16_t>(devices.size());
  }
  int32_t Name(const char* name_op, const std::vector<Entry>& devices, uint16_t index, char* name,
               char* guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The log entry carries the index, as in "PlayoutDeviceName(1)", but the answer is looked up
    // by bare name, so a script fails the query for every index at once; query_fails singles out
    // one entry.
    if (log_queries_) LogLocked(std::string(name_op) + "(" + std::to_string(index) + ")");
    if (const int32_t r = AnswerLocked(name_op); r != 0) return r;
    // The range check comes first, so devices[index] is not read past the end. Both buffers stay
    // untouched on this path.
    if (index >= devices.size() || devices[index].query_fails) return -1;
    // strncpy writes no terminator when the source fills the space, so the copy stops one short
    // and the last byte is set by hand. Longer names are cut, not refused.
    strncpy(name, devices[index].name.c_str(), webrtc::kAdmMaxDeviceNameSize - 1);
    name[webrtc::kAdmMaxDeviceNameSize - 1] = '\0';
    strncpy(guid, devices[index].id.c_str(), webrtc::kAdmMaxGuidSize - 1);
    guid[webrtc::kAdmMaxGuidSize - 1] = '\0';
    return 0;
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable int off_thread_calls_ = 0;
  std::map<std::string, int32_t> answers_;
  rtc::Thread* expected_thread_ = nullptr;
  webrtc::AudioTransport* callback_ = nullptr;
  rtc::MessageHandler* message_handler_ = nullptr;
  std::vector<Entry> recording_devices_;
  std::vector<Entry> playout_devices_;
  // Starts true, so a test can use the module without calling Init; call set_initialized(false) to
  // exercise the start-up path.
  bool initialized_ = true;
  bool rec_initialized_ = false;
  bool recording_ = false;
  bool play_initialized_ = false;
  bool playing_ = false;
  bool log_queries_ = false;
  bool speaker_mute_ = false;
  // The microphone starts muted while the speaker does not, so MicrophoneMute answers true until
  // SetMicrophoneMute(false) succeeds.
  bool microphone_mute_ = true;
  // -1 means that no device has been picked; it cannot clash with a real choice because indexes
  // arrive as uint16_t.
  int selected_recording_ = -1;
  int selected_playout_ = -1;
  uint32_t speaker_volume_ = 100;
  uint32_t system_speaker_volume_ = 7;
};

}  // namespace vela::testing
