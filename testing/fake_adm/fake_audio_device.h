// Test support: a scripted audio device module with the extensions. Tests
// give it the devices it lists (names, ids, entries whose query fails, a
// failing count), make chosen operations fail, and read back the log of the
// calls that change something or pick a device ("SetRecordingDevice(1)",
// "StopRecording", "SetSystemLoopbackDeviceVolume(50)", ...). Queries that
// only read state are not logged unless `log_queries` is set.
//
// Threads: any thread; every member is under one lock.
#pragma once

#include <stdint.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "api/make_ref_counted.h"
#include "media_engine/audio_device/extended_audio_device_module.h"

namespace vela::testing {

class FakeAudioDevice : public vela::media::ExtendedAudioDeviceModule {
 public:
  struct Entry {
    std::string name;
    std::string id;
    bool query_fails = false;
  };

  static rtc::scoped_refptr<FakeAudioDevice> Create() {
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
  // Operations (by name, e.g. "SetRecordingDevice", "RecordingDevices") that
  // answer -1 from now on.
  void Fail(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(operation);
  }
  void Heal() {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.clear();
  }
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

  // ---- Read back ------------------------------------------------------------
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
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
  int32_t RegisterAudioCallback(webrtc::AudioTransport*) override {
    return Act("RegisterAudioCallback");
  }
  int32_t Init() override {
    const int32_t r = Act("Init");
    if (r == 0) set_initialized(true);
    return r;
  }
  int32_t Terminate() override {
    set_initialized(false);
    return Act("Terminate");
  }
  bool Initialized() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
  }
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
    if (r == 0) selected_playout_ = index;
    return r;
  }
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
    if (r == 0) playing_ = true;
    return r;
  }
  int32_t StopPlayout() override {
    const int32_t r = Act("StopPlayout");
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (failing_.count("SpeakerVolume")) return -1;
    *v = speaker_volume_;
    return 0;
  }
  int32_t MaxSpeakerVolume(uint32_t* v) const override { return Const("MaxSpeakerVolume", v, 255); }
  int32_t MinSpeakerVolume(uint32_t* v) const override { return Const("MinSpeakerVolume", v, 0); }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override {
    return Out("MicrophoneVolumeIsAvailable", a, true);
  }
  int32_t SetMicrophoneVolume(uint32_t v) override {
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
    return Act(std::string("SetSpeakerMute(") + (e ? "1" : "0") + ")", "SetSpeakerMute");
  }
  int32_t SpeakerMute(bool* e) const override { return Const("SpeakerMute", e, false); }
  int32_t MicrophoneMuteIsAvailable(bool* a) override {
    return Out("MicrophoneMuteIsAvailable", a, true);
  }
  int32_t SetMicrophoneMute(bool e) override {
    return Act(std::string("SetMicrophoneMute(") + (e ? "1" : "0") + ")", "SetMicrophoneMute");
  }
  int32_t MicrophoneMute(bool* e) const override { return Const("MicrophoneMute", e, true); }
  int32_t StereoPlayoutIsAvailable(bool* a) const override {
    return Const("StereoPlayoutIsAvailable", a, true);
  }
  int32_t SetStereoPlayout(bool e) override {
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
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  // ---- Extensions: logged, answering 0 (values 7 for volumes) -------------------
  int32_t ResetPlayout() override { return Act("ResetPlayout"); }
  int32_t ResetRecording() override { return Act("ResetRecording"); }
  int32_t GetSystemSpeakerVolume(uint32_t* v) override {
    return Const("GetSystemSpeakerVolume", v, 7);
  }
  int32_t SetSystemSpeakerVolume(uint32_t v) override {
    return Act("SetSystemSpeakerVolume(" + std::to_string(v) + ")", "SetSystemSpeakerVolume");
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

 protected:
  FakeAudioDevice() = default;
  ~FakeAudioDevice() override = default;

 private:
  // Logs |call| and answers -1 when |name| (default: |call|) fails.
  int32_t Act(const std::string& call, const std::string& name = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return failing_.count(name.empty() ? call : name) ? -1 : 0;
  }
  template <class T>
  int32_t Const(const char* name, T* out, std::type_identity_t<T> value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_queries_) calls_.push_back(name);
    if (failing_.count(name)) return -1;
    if (out) *out = value;
    return 0;
  }
  template <class T>
  int32_t Logged(const char* name, T* out, std::type_identity_t<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name);
    if (failing_.count(name)) return -1;
    if (out) *out = value;
    return 0;
  }
  int32_t Out(const char* name, bool* out, bool value) { return Const(name, out, value); }
  int16_t Count(const char* name, const std::vector<Entry>& devices) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_queries_) calls_.push_back(name);
    if (failing_.count(name)) return -1;
    return static_cast<int16_t>(devices.size());
  }
  int32_t Name(const char* name_op, const std::vector<Entry>& devices, uint16_t index, char* name,
               char* guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_queries_) calls_.push_back(std::string(name_op) + "(" + std::to_string(index) + ")");
    if (failing_.count(name_op) || index >= devices.size() || devices[index].query_fails) return -1;
    strncpy(name, devices[index].name.c_str(), webrtc::kAdmMaxDeviceNameSize - 1);
    name[webrtc::kAdmMaxDeviceNameSize - 1] = '\0';
    strncpy(guid, devices[index].id.c_str(), webrtc::kAdmMaxGuidSize - 1);
    guid[webrtc::kAdmMaxGuidSize - 1] = '\0';
    return 0;
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::set<std::string> failing_;
  std::vector<Entry> recording_devices_;
  std::vector<Entry> playout_devices_;
  bool initialized_ = true;
  bool rec_initialized_ = false;
  bool recording_ = false;
  bool play_initialized_ = false;
  bool playing_ = false;
  bool log_queries_ = false;
  int selected_recording_ = -1;
  int selected_playout_ = -1;
  uint32_t speaker_volume_ = 100;
};

}  // namespace vela::testing
