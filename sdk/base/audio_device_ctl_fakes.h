// Test-only: an audio device module with scripted devices and answers that
// logs every call it gets (with whether it ran on the expected thread), for
// the audio device controller's tests. Any thread; the log is locked.
#pragma once

#include <stdint.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/ref_counted_object.h"

namespace zuv::base::testing {

// Logged operations take mutex_ and go through LogLocked, which records the call, checks the
// thread and gives the scripted answer, 0 by default. Init and start calls set their state flag
// only when that answer is 0; terminate and stop calls clear theirs whatever it is. Operations
// that return a constant without LogLocked leave no log entry and cannot be scripted with Fail.
class FakeAudioDevice : public vela::media::ExtendedAudioDeviceModule {
 public:
  // One scripted device; |name| and |id| are what the device name queries copy into the caller's
  // name and guid buffers.
  struct Entry {
    std::string name;
    std::string id;
    // The device still counts in the number of devices, but asking for its name gives -1, so a
    // test can break one index in the middle of a list.
    bool query_fails = false;
  };

  // The constructor is protected, and RefCountedObject supplies the reference counting the
  // interface leaves abstract, so tests create the fake here.
  static rtc::scoped_refptr<FakeAudioDevice> Make() {
    return rtc::scoped_refptr<FakeAudioDevice>(new rtc::RefCountedObject<FakeAudioDevice>());
  }

  // ---- Script ---------------------------------------------------------------------
  void SetDevices(std::vector<Entry> recording, std::vector<Entry> playout) {
    // Both lists change under one lock, so no query sees the new one beside the old. Nothing is
    // logged and no handler is told of the change.
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = std::move(recording);
    playout_ = std::move(playout);
  }
  // The answer of operation |name| (as logged, without arguments) from now on.
  void Fail(const std::string& name, int32_t answer) {
    // The key has no arguments: Fail("SetPlayoutDevice", -1) makes the call fail for index 0 and
    // index 3 alike. An answer of 0 restores success.
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[name] = answer;
  }
  // Null, the default, turns the thread check off. The pointer is not owned and is used on every
  // logged call, so the thread must live until it is replaced here.
  void set_expected_thread(rtc::Thread* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_thread_ = thread;
  }

  // ---- What happened ------------------------------------------------------------------
  std::vector<std::string> TakeLog() {
    // Empties the log as it returns it, so each call gives just what happened since the one
    // before.
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(log_, {});
  }
  // Logged calls made off the expected thread. TakeLog does not reset this, so it adds up over the
  // whole life of the fake.
  int off_thread_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_thread_calls_;
  }
  webrtc::AudioTransport* callback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }
  // Reads the flag without logging, so a test can poll it and leave the expected log unchanged.
  bool recording() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_on_;
  }
  bool playing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playing_on_;
  }
  // The handler last offered (the fake refuses it, as this platform does,
  // but keeps it so a test can deliver what a module would).
  rtc::MessageHandler* message_handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_handler_;
  }

  // ---- webrtc::AudioDeviceModule ----------------------------------------------------------
  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    *layer = kDummyAudio;
    return 0;
  }
  // The pointer is stored even when a failure is scripted. The log tells only null from non-null;
  // use callback() to see which transport it was.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    return LogLocked(callback ? "RegisterAudioCallback(transport)" : "RegisterAudioCallback(null)",
                     "RegisterAudioCallback");
  }
  int32_t Init() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked("Init", "Init");
    if (r == 0) initialized_ = true;
    return r;
  }
  // Clears only the initialized flag: recording and playout flags stay as they were, so a test can
  // see whether the stops were called as well.
  int32_t Terminate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = false;
    return LogLocked("Terminate", "Terminate");
  }
  bool Initialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
  }
  // The list is named here without the lock but passed by reference, so its contents are read only
  // once Count holds mutex_.
  int16_t PlayoutDevices() override { return Count("PlayoutDevices", playout_); }
  int16_t RecordingDevices() override { return Count("RecordingDevices", recording_); }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return Name("PlayoutDeviceName", playout_, index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return Name("RecordingDeviceName", recording_, index, name, guid);
  }
  // The index is logged but neither stored nor compared with the list: with two devices, index 9
  // still succeeds unless a failure is scripted.
  int32_t SetPlayoutDevice(uint16_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return LogLocked("SetPlayoutDevice(" + std::to_string(index) + ")", "SetPlayoutDevice");
  }
  // The overload by Windows device role is refused and leaves no log entry; selection by index is
  // the one that works here.
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return -1; }
  int32_t SetRecordingDevice(uint16_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return LogLocked("SetRecordingDevice(" + std::to_string(index) + ")", "SetRecordingDevice");
  }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return -1; }
  int32_t PlayoutIsAvailable(bool* available) override {
    *available = true;
    return 0;
  }
  // A scripted failure leaves the flag as it was, so PlayoutIsInitialized stays false if it was
  // false before.
  int32_t InitPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked("InitPlayout", "InitPlayout");
    if (r == 0) playout_initialized_ = true;
    return r;
  }
  bool PlayoutIsInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return playout_initialized_;
  }
  int32_t RecordingIsAvailable(bool* available) override {
    *available = true;
    return 0;
  }
  int32_t InitRecording() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked("InitRecording", "InitRecording");
    if (r == 0) recording_initialized_ = true;
    return r;
  }
  bool RecordingIsInitialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_initialized_;
  }
  // Does not require InitPlayout first; a test that cares about the order has to read it from the
  // log.
  int32_t StartPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked("StartPlayout", "StartPlayout");
    if (r == 0) playing_on_ = true;
    return r;
  }
  // Also drops the initialized state, so PlayoutIsInitialized is false until another InitPlayout
  // succeeds. Both flags are cleared even if the scripted answer is a failure.
  int32_t StopPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_on_ = false;
    playout_initialized_ = false;
    return LogLocked("StopPlayout", "StopPlayout");
  }
  bool Playing() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return playing_on_;
  }
  // Like StartPlayout, succeeds without a prior InitRecording.
  int32_t StartRecording() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked("StartRecording", "StartRecording");
    if (r == 0) recording_on_ = true;
    return r;
  }
  // Clears the started and initialized flags together, as StopPlayout does for its side.
  int32_t StopRecording() override {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_on_ = false;
    recording_initialized_ = false;
    return LogLocked("StopRecording", "StopRecording");
  }
  bool Recording() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_on_;
  }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }
  // |available| is set to true even with a scripted failure, so the return value alone tells the
  // caller that the query failed.
  int32_t SpeakerVolumeIsAvailable(bool* available) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *available = true;
    return LogLocked("SpeakerVolumeIsAvailable", "SpeakerVolumeIsAvailable");
  }
  // Accepted and forgotten: SpeakerVolume goes on giving 0 within the fixed range of 0 to 255. The
  // system speaker volume further down is separate and does keep what is set.
  int32_t SetSpeakerVolume(uint32_t) override { return 0; }
  int32_t SpeakerVolume(uint32_t* volume) const override {
    *volume = 0;
    return 0;
  }
  int32_t MaxSpeakerVolume(uint32_t* volume) const override {
    *volume = 255;
    return 0;
  }
  int32_t MinSpeakerVolume(uint32_t* volume) const override {
    *volume = 0;
    return 0;
  }
  // Says that there is no microphone volume control, yet with the answer 0: an unavailable feature
  // is not a failed query.
  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *available = false;
    return LogLocked("MicrophoneVolumeIsAvailable", "MicrophoneVolumeIsAvailable");
  }
  int32_t SetMicrophoneVolume(uint32_t) override { return 0; }
  int32_t MicrophoneVolume(uint32_t* volume) const override {
    *volume = 0;
    return 0;
  }
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override {
    *volume = 255;
    return 0;
  }
  int32_t MinMicrophoneVolume(uint32_t* volume) const override {
    *volume = 0;
    return 0;
  }
  int32_t SpeakerMuteIsAvailable(bool* available) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *available = true;
    return LogLocked("SpeakerMuteIsAvailable", "SpeakerMuteIsAvailable");
  }
  // The argument is logged as 1 or 0, but one scripted answer covers muting and unmuting. On
  // failure the old state stays and SpeakerMute keeps giving it.
  int32_t SetSpeakerMute(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked(std::string("SetSpeakerMute(") + (enable ? "1" : "0") + ")",
                                "SetSpeakerMute");
    if (r == 0) speaker_mute_ = enable;
    return r;
  }
  int32_t SpeakerMute(bool* enabled) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    *enabled = speaker_mute_;
    return 0;
  }
  // Unlike the speaker's query, this one is not logged and cannot be made to fail.
  int32_t MicrophoneMuteIsAvailable(bool* available) override {
    *available = true;
    return 0;
  }
  // Works as SetSpeakerMute does, with a state and a script key of its own.
  int32_t SetMicrophoneMute(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked(std::string("SetMicrophoneMute(") + (enable ? "1" : "0") + ")",
                                "SetMicrophoneMute");
    if (r == 0) microphone_mute_ = enable;
    return r;
  }
  int32_t MicrophoneMute(bool* enabled) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    *enabled = microphone_mute_;
    return 0;
  }
  // Stereo is reported as unavailable both ways; the setters still answer 0 but change nothing.
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    *available = false;
    return 0;
  }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool* enabled) const override {
    *enabled = false;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    *available = false;
    return 0;
  }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override {
    *enabled = false;
    return 0;
  }
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    *delay_ms = 0;
    return 0;
  }
  // No built-in processing is offered, and the matching Enable calls refuse with -1 to agree with
  // that.
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  // ---- Extensions ------------------------------------------------------------------
  int32_t ResetPlayout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return LogLocked("ResetPlayout", "ResetPlayout");
  }
  // Logs only: unlike StopRecording, a reset leaves the recording flags alone, and ResetPlayout
  // does the same for playout.
  int32_t ResetRecording() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return LogLocked("ResetRecording", "ResetRecording");
  }
  // The stored volume is written out even when the scripted answer is a failure.
  int32_t GetSystemSpeakerVolume(uint32_t* volume) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *volume = system_speaker_volume_;
    return LogLocked("GetSystemSpeakerVolume", "GetSystemSpeakerVolume");
  }
  // Takes any value without a range check. A scripted failure keeps the old volume, which
  // GetSystemSpeakerVolume then still gives.
  int32_t SetSystemSpeakerVolume(uint32_t volume) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked("SetSystemSpeakerVolume(" + std::to_string(volume) + ")",
                                "SetSystemSpeakerVolume");
    if (r == 0) system_speaker_volume_ = volume;
    return r;
  }
  // The answer is -1 whatever was scripted, so Fail has no effect here. A null handler replaces
  // the stored one.
  int32_t SetMessageHandler(rtc::MessageHandler* handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    message_handler_ = handler;
    LogLocked(handler ? "SetMessageHandler(handler)" : "SetMessageHandler(null)",
              "SetMessageHandler");
    return -1;
  }
  // Returns nothing, so a scripted answer is ignored, and the handler last offered stays readable.
  void StopAudioDeviceInfoNotification() override {
    std::lock_guard<std::mutex> lock(mutex_);
    LogLocked("StopAudioDeviceInfoNotification", "StopAudioDeviceInfoNotification");
  }
  int32_t BypassBuiltInAudioProcessing(bool bypass) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return LogLocked(std::string("BypassBuiltInAudioProcessing(") + (bypass ? "1" : "0") + ")",
                     "BypassBuiltInAudioProcessing");
  }
  int32_t PlayTone(uint32_t) override { return -1; }

 protected:
  FakeAudioDevice() = default;
  ~FakeAudioDevice() override = default;

 private:
  // The caller must hold mutex_. It is not taken here because std::mutex is not recursive and the
  // callers change their flags under the same lock. |entry| goes into the log with its arguments;
  // |name| is the plain key into answers_.
  int32_t LogLocked(const std::string& entry, const std::string& name) const {
    log_.push_back(entry);
    // The call is only counted, not stopped, so a test can finish its scenario and then expect
    // zero.
    if (expected_thread_ && !expected_thread_->IsCurrent()) ++off_thread_calls_;
    const auto it = answers_.find(name);
    return it == answers_.end() ? 0 : it->second;
  }
  // A nonzero scripted answer replaces the list's size: Fail("PlayoutDevices", -1) gives -1
  // whatever the list holds, while an answer of 0 gives the real size.
  int16_t Count(const char* name, const std::vector<Entry>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t r = LogLocked(name, name);
    return r != 0 ? static_cast<int16_t>(r) : static_cast<int16_t>(list.size());
  }
  // Serves both directions; |op| names the operation in the log, while |name| is the caller's
  // buffer.
  int32_t Name(const char* op, const std::vector<Entry>& list, uint16_t index, char* name,
               char* guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the checks, so refused queries show up too. LogLocked's answer is dropped: a
    // name query fails through query_fails or a bad index, not through Fail.
    LogLocked(std::string(op) + "(" + std::to_string(index) + ")", op);
    // The index is tested first, so list[index] is read only within the list. On refusal neither
    // buffer is written.
    if (index >= list.size() || list[index].query_fails) return -1;
    strncpy(name, list[index].name.c_str(), webrtc::kAdmMaxDeviceNameSize - 1);
    strncpy(guid, list[index].id.c_str(), webrtc::kAdmMaxGuidSize - 1);
    return 0;
  }

  // Mutable so that const queries such as Playing can lock it. Guards all the fields below.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> log_;
  mutable int off_thread_calls_ = 0;
  // Answers by plain operation name. An operation that is not in the map succeeds with 0.
  std::map<std::string, int32_t> answers_;
  rtc::Thread* expected_thread_ = nullptr;
  std::vector<Entry> recording_;
  std::vector<Entry> playout_;
  webrtc::AudioTransport* callback_ = nullptr;
  rtc::MessageHandler* message_handler_ = nullptr;
  bool initialized_ = false;
  bool recording_initialized_ = false;
  bool recording_on_ = false;
  bool playout_initialized_ = false;
  bool playing_on_ = false;
  bool speaker_mute_ = false;
  bool microphone_mute_ = false;
  // Starts at half the normal volume, so a test can tell a change up or down from the initial
  // value.
  uint32_t system_speaker_volume_ = vela::media::kNormalSystemVolume / 2;
};

}  // namespace zuv::base::testing
