#include "sdk/base/audio_device_ctl/audio_device_ctl.h"

#include <cstring>
#include <thread>
#include <utility>

#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {

struct AudioDeviceCtl::Direction {
  std::unordered_map<std::string, int32_t> cache;
  std::string default_id;
  std::string current_id;
  int32_t index = -1;
  int32_t error = 0;
  bool follows_default = true;
  bool started = false;
};

// The module calls and log texts that tell recording from playout.
struct AudioDeviceCtl::Texts {
  bool recording;
  int32_t collection_kind;
  const char* count_error;
  const char* sync_device;
  const char* cache_count;
  const char* change_by_id;
  const char* not_found_by_id;
  const char* internal_error;
  const char* default_opening;  // null: none
  const char* change_default;
  const char* default_not_found;
  const char* default_id_label;
  const char* stop_fail;
  const char* set_fail;
  const char* init_fail;
  const char* start_fail;
  const char* internal_done;
  const char* current;
  const char* reset;
  const char* start_name;
  const char* start_init_fail;
  const char* stop_name;
  const char* enumerate;

  int16_t Count(webrtc::AudioDeviceModule* m) const {
    return recording ? m->RecordingDevices() : m->PlayoutDevices();
  }
  int32_t Name(webrtc::AudioDeviceModule* m, uint16_t i, char* name, char* id) const {
    return recording ? m->RecordingDeviceName(i, name, id) : m->PlayoutDeviceName(i, name, id);
  }
  int32_t Select(webrtc::AudioDeviceModule* m, uint16_t i) const {
    return recording ? m->SetRecordingDevice(i) : m->SetPlayoutDevice(i);
  }
  int32_t Stop(webrtc::AudioDeviceModule* m) const {
    return recording ? m->StopRecording() : m->StopPlayout();
  }
  int32_t Initialize(webrtc::AudioDeviceModule* m) const {
    return recording ? m->InitRecording() : m->InitPlayout();
  }
  int32_t Start(webrtc::AudioDeviceModule* m) const {
    return recording ? m->StartRecording() : m->StartPlayout();
  }
  bool IsInitialized(webrtc::AudioDeviceModule* m) const {
    return recording ? m->RecordingIsInitialized() : m->PlayoutIsInitialized();
  }
  bool Active(webrtc::AudioDeviceModule* m) const {
    return recording ? m->Recording() : m->Playing();
  }
  int32_t Reset(webrtc::AudioDeviceModule* m) const {
    auto& extensions = vela::media::ExtensionsOf(m);
    return recording ? extensions.ResetRecording() : extensions.ResetPlayout();
  }
};

namespace {

const AudioDeviceCtl::Texts* RecordingTexts();
const AudioDeviceCtl::Texts* PlayoutTexts();

}  // namespace

AudioDeviceCtlParts AudioDeviceCtl::PartsOf(
    const std::shared_ptr<PeerConnectionDependencyFactory>& factory) {
  AudioDeviceCtlParts parts;
  if (!factory) return parts;
  parts.factory = factory;
  parts.device_thread = factory->device_thread();
  parts.module = rtc::scoped_refptr<webrtc::AudioDeviceModule>(factory->audio_device());
  // Made with the engine's factory and kept as long as the dependency
  // factory, which the parts hold.
  parts.transport = factory->audio_transport().get();
  parts.must_not_wait = [] { return vela::media::OnAudioDeviceThread(); };
  parts.statistics = factory->statistics_sources();
  return parts;
}

std::shared_ptr<AudioDeviceCtl> AudioDeviceCtl::Create(
    std::shared_ptr<vela::media::MvxConfig> config,
    std::shared_ptr<PeerConnectionDependencyFactory> factory,
    ZuvFactory* owner) {
  return CreateWithParts(std::move(config), PartsOf(factory), owner);
}

std::shared_ptr<AudioDeviceCtl> AudioDeviceCtl::CreateWithParts(
    std::shared_ptr<vela::media::MvxConfig> config,
    AudioDeviceCtlParts parts,
    ZuvFactory* owner) {
  return std::shared_ptr<AudioDeviceCtl>(
      new AudioDeviceCtl(std::move(config), std::move(parts), owner));
}

AudioDeviceCtl::AudioDeviceCtl(std::shared_ptr<vela::media::MvxConfig> config,
                               AudioDeviceCtlParts parts,
                               ZuvFactory* owner)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      owner_(owner),
      mac_audio_share_bugfix_(vela::media::GetMvxConfig(config_)->GetSwitchValue(
          "enable_mac_audio_share_bugfix", false)),
      recording_(std::make_unique<Direction>()),
      playout_(std::make_unique<Direction>()) {
  (void)owner_;
  (void)mac_audio_share_bugfix_;
  VELA_LOG_T(INFO) << "ctor";
}

AudioDeviceCtl::~AudioDeviceCtl() {
  // Every call in flight holds the controller (Run), so none is cut short
  // and nothing is waited for here; only messages addressed to the
  // controller that are still queued go.
  VELA_LOG_T(INFO) << "dtor";
  rtc::MessageThread* thread = parts_.device_thread;
  if (!thread) return;
  thread->Clear(this);
  if (thread->IsCurrent() && (parts_.factory || parts_.keep_alive)) {
    // The last owner of the device thread may be this controller, and the
    // owner's teardown joins that thread: not from the thread itself.
    std::thread([factory = std::move(parts_.factory),
                 keep_alive = std::move(parts_.keep_alive)]() mutable {
      factory.reset();
      keep_alive.reset();
    }).detach();
  }
}

template <class R, class F>
R AudioDeviceCtl::Run(const char* name, R refusal, F&& body) {
  if (parts_.must_not_wait && parts_.must_not_wait()) {
    VELA_LOG_T(ERROR) << name << ": refused on the audio device's own thread";
    return refusal;
  }
  // Keeps the controller for the call, also when an observer drops the
  // last other reference; destruction then follows the call's return.
  const std::shared_ptr<AudioDeviceCtl> self = weak_from_this().lock();
  rtc::MessageThread* thread = parts_.device_thread;
  if (!thread || thread->IsCurrent()) return body();
  R result = refusal;
  bool ran = false;
  thread->Invoke<void>(rtc::Location(name, __FILE__), [&] {
    result = body();
    ran = true;
  });
  if (!ran) {
    VELA_LOG_T(WARNING) << name << ": the device thread is stopping";
    return refusal;
  }
  return result;
}

template <class F>
void AudioDeviceCtl::Notify(F&& call) {
  if (std::shared_ptr<DeviceCtlCallbackObserver> observer = observer_.lock()) call(*observer);
}

// ---- Lifecycle ------------------------------------------------------------------------

int32_t AudioDeviceCtl::Init() {
  return Run<int32_t>("Init", kRefused, [this] { return InitBody(); });
}

int32_t AudioDeviceCtl::InitBody() {
  VELA_LOG_T(INFO) << "audio device ctl Init";
  if (initialized_.load()) return kRefused;
  webrtc::AudioDeviceModule* module = parts_.module.get();
  if (!module) {
    VELA_LOG_T(ERROR) << "Init: no audio device module";
    return kRefused;
  }
  module->Init();
  if (parts_.transport) module->RegisterAudioCallback(parts_.transport);
  InitDevice();
  initialized_.store(true);
  return kOk;
}

void AudioDeviceCtl::InitDevice() {
  webrtc::AudioDeviceModule* module = parts_.module.get();
  CacheDeviceInfo(*RecordingTexts(), *recording_);
  CacheDeviceInfo(*PlayoutTexts(), *playout_);
  char name[webrtc::kAdmMaxDeviceNameSize];
  char id[webrtc::kAdmMaxGuidSize];
  if (!recording_->cache.empty()) {
    memset(name, 0, sizeof name);
    memset(id, 0, sizeof id);
    module->RecordingDeviceName(0, name, id);
    recording_->default_id = id;
  }
  if (!playout_->cache.empty()) {
    memset(name, 0, sizeof name);
    memset(id, 0, sizeof id);
    module->PlayoutDeviceName(0, name, id);
    playout_->default_id = id;
  }
  // On the device thread already: both run at once and notify.
  SetDefaultPlayoutDevice();
  SetDefaultRecordingDevice();
  VELA_LOG_T(INFO) << "InitDevice(), default record device: " << recording_->default_id
                   << "; default playout device: " << playout_->default_id;
}

int32_t AudioDeviceCtl::Uninit() {
  return Run<int32_t>("Uninit", kRefused, [this] { return UninitBody(); });
}

int32_t AudioDeviceCtl::UninitBody() {
  VELA_LOG_T(INFO) << "audio device ctl Uninit";
  if (!initialized_.load()) return kRefused;
  initialized_.store(false);
  if (webrtc::AudioDeviceModule* module = parts_.module.get()) {
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), module);
    auto& extensions = vela::media::ExtensionsOf(module);
    extensions.SetMessageHandler(nullptr);
    extensions.StopAudioDeviceInfoNotification();
    module->StopPlayout();
    module->StopRecording();
    module->RegisterAudioCallback(nullptr);
    module->Terminate();
  }
  recording_->cache.clear();
  playout_->cache.clear();
  if (parts_.device_thread) parts_.device_thread->Clear(this);
  return kOk;
}

bool AudioDeviceCtl::IsInitialized() {
  return Run<bool>("IsInitialized", false, [this] {
    const bool answer = initialized_.load() && parts_.module && parts_.module->Initialized();
    VELA_LOG_T(INFO) << "audio device ctl IsInitialized: " << answer;
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnIsInitialized(answer); });
    return answer;
  });
}

int32_t AudioDeviceCtl::RegisterDeviceCtlCallbackObserver(
    std::weak_ptr<DeviceCtlCallbackObserver> observer) {
  return Run<int32_t>("RegisterDeviceCtlCallbackObserver", kRefused, [&] {
    VELA_LOG_T(INFO) << "RegisterDeviceCtlCallbackObserver.";
    observer_ = std::move(observer);
    return kOk;
  });
}

// ---- Module queries and settings ------------------------------------------------------

namespace {

// A null out-parameter would reach the module: refused before that.
template <class T>
bool OutMissing(T* out, const char* name) {
  if (out) return false;
  RTC_LOG(LS_ERROR) << name << ": null out-parameter";
  return true;
}

}  // namespace

bool AudioDeviceCtl::RecordingPermission() {
  return Run<bool>("RecordingPermission", false, [this] {
    if (!parts_.module) return false;
    const bool answer = vela::media::ExtensionsOf(parts_.module.get()).RecordingPermission();
    VELA_LOG_T(INFO) << "RecordingPermission:" << answer;
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnRecordingPermission(answer); });
    return answer;
  });
}

// Operations with one out-parameter: cleared first, written by the body.
#define VELA_ADC_OUT_CALL(Name, T, out, module_call, log_line, notify_call)      \
  int32_t AudioDeviceCtl::Name(T* out) {                                         \
    if (OutMissing(out, #Name)) return kRefused;                                 \
    *out = T{};                                                                  \
    return Run<int32_t>(#Name, kRefused, [&] {                                   \
      webrtc::AudioDeviceModule* module = parts_.module.get();                   \
      if (!module) return kRefused;                                              \
      T value{};                                                                 \
      const int32_t r = module_call;                                             \
      log_line;                                                                  \
      Notify([&](DeviceCtlCallbackObserver& o) { notify_call; });                \
      *out = value;                                                              \
      return r;                                                                  \
    });                                                                          \
  }

VELA_ADC_OUT_CALL(SpeakerVolumeIsAvailable, bool, available,
                  module->SpeakerVolumeIsAvailable(&value),
                  VELA_LOG_T(INFO) << "SpeakerVolumeIsAvailable, available: " << value,
                  o.OnSpeakerVolumeIsAvailable(value, r))
VELA_ADC_OUT_CALL(GetSystemSpeakerVolume, uint32_t, volume,
                  vela::media::ExtensionsOf(module).GetSystemSpeakerVolume(&value),
                  VELA_LOG_T(INFO) << "GetSystemSpeakerVolume, volume: " << value
                                   << ",ret: " << r,
                  o.OnGetSystemSpeakerVolume(value, r))
VELA_ADC_OUT_CALL(MicrophoneVolumeIsAvailable, bool, available,
                  module->MicrophoneVolumeIsAvailable(&value),
                  VELA_LOG_T(INFO) << "MicrophoneVolumeIsAvailable, available: " << value
                                   << ",ret: " << r,
                  o.OnMicrophoneVolumeIsAvailable(value, r))
VELA_ADC_OUT_CALL(GetSystemMicrophoneVolume, uint32_t, volume,
                  vela::media::ExtensionsOf(module).GetSystemMicrophoneVolume(&value),
                  VELA_LOG_T(INFO) << "GetSystemMicrophoneVolume, volume: " << value
                                   << ",ret: " << r,
                  o.OnGetSystemMicrophoneVolume(value, r))
VELA_ADC_OUT_CALL(SpeakerMuteIsAvailable, bool, available,
                  module->SpeakerMuteIsAvailable(&value),
                  VELA_LOG_T(INFO) << "SpeakerMuteIsAvailable, available: " << value
                                   << ",ret: " << r,
                  o.OnSpeakerMuteIsAvailable(value, r))
VELA_ADC_OUT_CALL(SpeakerMute, bool, muted, module->SpeakerMute(&value),
                  VELA_LOG_T(INFO) << "SpeakerMute, enable: " << value << ",ret: " << r,
                  o.OnSpeakerMute(value, r))
VELA_ADC_OUT_CALL(MicrophoneMuteIsAvailable, bool, available,
                  module->MicrophoneMuteIsAvailable(&value),
                  VELA_LOG_T(INFO) << "MicrophoneMuteIsAvailable, available: " << value
                                   << ",ret: " << r,
                  o.OnMicrophoneMuteIsAvailable(value, r))
VELA_ADC_OUT_CALL(MicrophoneMute, bool, muted, module->MicrophoneMute(&value),
                  VELA_LOG_T(INFO) << "MicrophoneMute, enable: " << value << ",ret: " << r,
                  o.OnMicrophoneMute(value, r))
#undef VELA_ADC_OUT_CALL

// Setters: one value in, the module's answer out.
#define VELA_ADC_SET_CALL(Name, T, arg, module_call, log_line, notify_call) \
  int32_t AudioDeviceCtl::Name(T arg) {                                     \
    return Run<int32_t>(#Name, kRefused, [&] {                              \
      webrtc::AudioDeviceModule* module = parts_.module.get();              \
      if (!module) return kRefused;                                         \
      const int32_t r = module_call;                                        \
      log_line;                                                             \
      Notify([&](DeviceCtlCallbackObserver& o) { notify_call; });           \
      return r;                                                             \
    });                                                                     \
  }

VELA_ADC_SET_CALL(SetSystemSpeakerVolume, uint32_t, volume,
                  vela::media::ExtensionsOf(module).SetSystemSpeakerVolume(volume),
                  VELA_LOG_T(INFO) << "SetSystemSpeakerVolume, volume: " << volume
                                   << ",ret: " << r,
                  o.OnSetSystemSpeakerVolume(r))
VELA_ADC_SET_CALL(SetSystemMicrophoneVolume, uint32_t, volume,
                  vela::media::ExtensionsOf(module).SetSystemMicrophoneVolume(volume),
                  VELA_LOG_T(INFO) << "SetSystemMicrophoneVolume, volume: " << volume
                                   << ",ret: " << r,
                  o.OnSetSystemMicrophoneVolume(r))
VELA_ADC_SET_CALL(SetSpeakerMute, bool, enable, module->SetSpeakerMute(enable),
                  VELA_LOG_T(INFO) << "SetSpeakerMute, enable: " << enable << ",ret: " << r,
                  o.OnSetSpeakerMute(r))
VELA_ADC_SET_CALL(SetSpeakerPan, int32_t, pan,
                  vela::media::ExtensionsOf(module).SetSpeakerPan(pan), (void)0,
                  o.OnSetSpeakerPan(r))
VELA_ADC_SET_CALL(SetMicrophoneMute, bool, enable, module->SetMicrophoneMute(enable),
                  VELA_LOG_T(INFO) << "SetMicrophoneMute, enable: " << enable << ",ret: " << r,
                  o.OnSetMicrophoneMute(r))
#undef VELA_ADC_SET_CALL

bool AudioDeviceCtl::MicrophoneDataIsMuted() {
  return Run<bool>("MicrophoneDataIsMuted", false, [this] {
    if (!parts_.transport) {
      VELA_LOG_T(ERROR) << "MicrophoneDataIsMuted: no audio transport";
      return false;
    }
    const bool muted = parts_.transport->IsRecordedDataMuted();
    VELA_LOG_T(INFO) << "MicrophoneDataIsMuted: " << muted;
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnMicrophoneDataIsMuted(muted); });
    VELA_LOG_T(INFO) << "MicrophoneDataIsMuted, mute: " << muted;
    return muted;
  });
}

void AudioDeviceCtl::SetMicrophoneDataMute(bool mute) {
  Run<bool>("SetMicrophoneDataMute", false, [&] {
    if (!parts_.transport) {
      VELA_LOG_T(ERROR) << "SetMicrophoneDataMute: no audio transport";
      return false;
    }
    VELA_LOG_T(INFO) << "SetMicrophoneDataMute, Mute: " << mute;
    parts_.transport->SetRecordedDataMute(mute);
    return true;
  });
}

int32_t AudioDeviceCtl::StartCaptureSpeakerOutput() {
  return Run<int32_t>("StartCaptureSpeakerOutput", kRefused, [this] {
    VELA_LOG_T(INFO) << "StartCaptureSpeakerOutput" << ": " << "StartCaptureSpeakerOutput";
    Notify([](DeviceCtlCallbackObserver& o) { o.OnStartCaptureSpeakerOutput(kRefused); });
    return kRefused;
  });
}

int32_t AudioDeviceCtl::StopCaptureSpeakerOutput() {
  return Run<int32_t>("StopCaptureSpeakerOutput", kRefused, [this] {
    VELA_LOG_T(INFO) << "StopCaptureSpeakerOutput" << ": " << "StopCaptureSpeakerOutput";
    Notify([](DeviceCtlCallbackObserver& o) { o.OnStopCaptureSpeakerOutput(kRefused); });
    return kRefused;
  });
}

int32_t AudioDeviceCtl::SetInEarMonitoring(bool enable) {
  if (!parts_.transport) {
    VELA_LOG_T(ERROR) << "recording device test: no audio transport";
    return kRefused;
  }
  return parts_.transport->SetInEarMonitoringEnable(enable);
}

int32_t AudioDeviceCtl::StartRecordingDeviceTest() {
  return Run<int32_t>("StartRecordingDeviceTest", kRefused, [this] {
    const int32_t r = SetInEarMonitoring(true);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnStartRecordingDeviceTest(r); });
    return r;
  });
}

int32_t AudioDeviceCtl::StopRecordingDeviceTest() {
  return Run<int32_t>("StopRecordingDeviceTest", kRefused, [this] {
    const int32_t r = SetInEarMonitoring(false);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnStopRecordingDeviceTest(r); });
    return r;
  });
}

int32_t AudioDeviceCtl::SetBuiltInAudioProcessingConfig(int32_t mode) {
  return Run<int32_t>("SetBuiltInAudioProcessingConfig", kRefused, [&] {
    webrtc::AudioDeviceModule* module = parts_.module.get();
    if (!module) return kRefused;
    const bool bypass =
        mode == 1   ? false
        : mode == 2 ? true
                    : vela::media::GetMvxConfig(config_)->GetAudioPreloadConfig().sys_ap_bypass;
    VELA_LOG_T(INFO) << "built-in processing will set to :" << (bypass ? 1 : 0);
    const int32_t r = vela::media::ExtensionsOf(module).BypassBuiltInAudioProcessing(bypass);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnSetBuiltInAudioProcessingConfig(r); });
    return r;
  });
}

// ---- Selection, enumeration, transport control ------------------------------------------

namespace {

constexpr AudioDeviceCtl::Texts kRecordingTexts{
    true,
    kAudioDeviceCollectionRecording,
    "get recording device count error",
    "Sync record device, deviceID = ",
    "CacheRecordDeviceInfo(),record device count:",
    "setRecordDevice(), change record device, deviceID = ",
    "setRecordDevice() device not found in cache",
    "SetRecordingDeviceInternal error, ret = ",
    "SetDefaultRecordingDevice()",
    "SetDefaultRecordingDevice(), change record device, deviceID = ",
    "SetDefaultRecordingDevice() device not found in cache",
    ", defaultRecordDeviceID = ",
    "stop recording fail, ret = ",
    "set recording device fail, ret = ",
    "init recording fail, ret = ",
    "start recording fail, ret = ",
    "SetRecordingDeviceInternal index: ",
    "GetCurrentRecordingDevice, guid: ",
    "ResetRecordingDevice.",
    "StartAudioRecording",
    "init recording device fail, ret = ",
    "StopAudioRecording",
    "enum record device",
};

constexpr AudioDeviceCtl::Texts kPlayoutTexts{
    false,
    kAudioDeviceCollectionPlayout,
    "get playout device count error",
    "Sync playout device, deviceID = ",
    "CachePlayoutDeviceInfo(), playout device count:",
    "setPlayoutDevice(), change playout device, deviceID = ",
    "setPlayoutDevice() device not found in cache",
    "SetPlayoutDeviceInternal error, ret = ",
    nullptr,
    "SetDefaultPlayoutDevice(), change playout device, deviceID = ",
    "SetDefaultPlayoutDevice() device not found in cache",
    ", defaultPlayoutDeviceID = ",
    "stop playout fail, ret = ",
    "set playout device fail, ret = ",
    "init playout fail, ret = ",
    "start playout fail, ret = ",
    "SetPlayoutDeviceInternal index: ",
    "GetCurrentPlayoutDevice, guid: ",
    "Reset playout Device.",
    "StartAudioPlayout",
    "init playout device fail, ret = ",
    "StopAudioPlayout",
    "enum playout device",
};

const AudioDeviceCtl::Texts* RecordingTexts() { return &kRecordingTexts; }
const AudioDeviceCtl::Texts* PlayoutTexts() { return &kPlayoutTexts; }

}  // namespace

int32_t AudioDeviceCtl::CacheDeviceInfo(const Texts& t, Direction& d) {
  d.cache.clear();
  webrtc::AudioDeviceModule* module = parts_.module.get();
  if (!module) return kRefused;
  const int16_t count = t.Count(module);
  if (count < 0) {
    VELA_LOG_T(WARNING) << t.count_error;
    return kRefused;
  }
  for (int16_t i = 0; i < count; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {};
    char id[webrtc::kAdmMaxGuidSize] = {};
    if (t.Name(module, static_cast<uint16_t>(i), name, id) != 0) continue;
    VELA_LOG_T(INFO) << t.sync_device << id << ", deviceIndex = " << i;
    d.cache.emplace(id, i);  // the first index of an id stays
  }
  VELA_LOG_T(INFO) << t.cache_count << d.cache.size();
  return kOk;
}

int32_t AudioDeviceCtl::SetDeviceInternal(const Texts& t, Direction& d, uint16_t index) {
  webrtc::AudioDeviceModule* module = parts_.module.get();
  const vela::media::DeviceRunningSync sync(parts_.statistics.get(), module);
  // The switch of a device in use, step by step, in the statistics
  // ("set_*_device": begin, a failing step, end).
  const bool in_use = d.started;
  auto step = [&](const char* name, int32_t code) {
    if (!in_use || !parts_.statistics) return;
    if (t.recording) {
      parts_.statistics->ReportSetRecordingDevice(name, code);
    } else {
      parts_.statistics->ReportSetPlayoutDevice(name, code);
    }
  };
  step("begin", 0);
  int32_t r = t.Stop(module);
  if (r != 0) VELA_LOG_T(ERROR) << t.stop_fail << r;
  r = t.Select(module, index);
  if (r != 0) {
    VELA_LOG_T(ERROR) << t.set_fail << r;
    step(t.recording ? "set_recording_error" : "set_playout_error", r);
    return r;
  }
  if (d.started) {
    r = t.Initialize(module);
    if (r != 0) {
      VELA_LOG_T(ERROR) << t.init_fail << r;
      step(t.recording ? "init_recording_error" : "init_playout_error", r);
      return r;
    }
    r = t.Start(module);
    if (r != 0) {
      VELA_LOG_T(ERROR) << t.start_fail << r;
      step(t.recording ? "start_recording_error" : "start_playout_error", r);
      return r;
    }
  }
  VELA_LOG_T(INFO) << t.internal_done << index << ", result: " << r;
  step("end", 0);
  return r;
}

int32_t AudioDeviceCtl::SetDeviceById(const Texts& t, Direction& d, const std::string& id) {
  if (!parts_.module) return kRefused;
  // An empty id names no device (a module may list devices without ids).
  auto found = id.empty() ? d.cache.end() : d.cache.find(id);
  if (!id.empty() && found == d.cache.end()) {
    CacheDeviceInfo(t, d);
    found = d.cache.find(id);
  }
  if (found == d.cache.end()) {
    // The selection stays as it was, following the default included.
    VELA_LOG_T(ERROR) << t.not_found_by_id << ", deviceID = " << id;
    return kRefused;
  }
  d.follows_default = false;
  const int32_t index = found->second;
  VELA_LOG_T(INFO) << t.change_by_id << id << ", deviceIndex = " << index;
  const int32_t r = SetDeviceInternal(t, d, static_cast<uint16_t>(index));
  if (r != 0) VELA_LOG_T(ERROR) << t.internal_error << r;
  d.current_id = id;
  d.error = r;
  d.index = index;
  return r;
}

int32_t AudioDeviceCtl::SetDefaultDevice(const Texts& t, Direction& d) {
  if (t.default_opening) VELA_LOG_T(INFO) << t.default_opening;
  d.follows_default = true;
  webrtc::AudioDeviceModule* module = parts_.module.get();
  if (!module) return kRefused;
  auto found = d.cache.find(d.default_id);
  if (found == d.cache.end()) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {};
    char id[webrtc::kAdmMaxGuidSize] = {};
    t.Name(module, 0, name, id);
    d.default_id = id;
    CacheDeviceInfo(t, d);
    found = d.cache.find(d.default_id);
  }
  if (found == d.cache.end()) {
    VELA_LOG_T(ERROR) << t.default_not_found << t.default_id_label << d.default_id;
    return kRefused;
  }
  const int32_t index = found->second;
  VELA_LOG_T(INFO) << t.change_default << d.default_id << ", deviceIndex = " << index;
  const int32_t r = SetDeviceInternal(t, d, static_cast<uint16_t>(index));
  if (r != 0) VELA_LOG_T(ERROR) << t.internal_error << r;
  d.current_id = d.default_id;
  d.error = r;
  d.index = index;
  return r;
}

int32_t AudioDeviceCtl::StartAudio(const Texts& t, Direction& d) {
  VELA_LOG_T(INFO) << t.start_name;
  d.started = true;
  webrtc::AudioDeviceModule* module = parts_.module.get();
  if (!module) return kRefused;
  const vela::media::DeviceRunningSync sync(parts_.statistics.get(), module);
  int32_t r = 0;
  if (!t.IsInitialized(module)) {
    r = t.Initialize(module);
    if (r != 0) VELA_LOG_T(ERROR) << t.start_init_fail << r;
  }
  if (r == 0 && !t.Active(module)) {
    r = t.Start(module);
    if (r != 0) VELA_LOG_T(ERROR) << t.start_fail << r;
  }
  d.error = r;
  return r;
}

int32_t AudioDeviceCtl::StopAudio(const Texts& t, Direction& d) {
  VELA_LOG_T(INFO) << t.stop_name;
  d.started = false;
  webrtc::AudioDeviceModule* module = parts_.module.get();
  if (!module) return kRefused;
  const vela::media::DeviceRunningSync sync(parts_.statistics.get(), module);
  const int32_t r = t.Stop(module);
  if (r != 0) VELA_LOG_T(ERROR) << t.stop_fail << r;
  return r;
}

std::shared_ptr<AudioDeviceCollection> AudioDeviceCtl::Enumerate(int32_t kind) {
  VELA_LOG_T(INFO) << (kind == kAudioDeviceCollectionRecording ? kRecordingTexts.enumerate
                                                               : kPlayoutTexts.enumerate);
  if (!parts_.module) return nullptr;
  auto devices = std::make_shared<AudioDeviceCollector>(kind, parts_.module, config_);
  std::shared_ptr<AudioDeviceCollection> answer = devices;
  Notify([&](DeviceCtlCallbackObserver& o) {
    if (kind == kAudioDeviceCollectionRecording) {
      o.OnEnumerateRecordDevices(answer);
    } else {
      o.OnEnumeratePlayoutDevices(answer);
    }
  });
  return answer;
}

std::shared_ptr<AudioDeviceCollection> AudioDeviceCtl::EnumerateRecordDevices() {
  return Run<std::shared_ptr<AudioDeviceCollection>>(
      "EnumerateRecordDevices", nullptr,
      [this] { return Enumerate(kAudioDeviceCollectionRecording); });
}

std::shared_ptr<AudioDeviceCollection> AudioDeviceCtl::EnumeratePlayoutDevices() {
  return Run<std::shared_ptr<AudioDeviceCollection>>(
      "EnumeratePlayoutDevices", nullptr,
      [this] { return Enumerate(kAudioDeviceCollectionPlayout); });
}

int32_t AudioDeviceCtl::SetPlayoutDevice(const std::string& id) {
  return Run<int32_t>("SetPlayoutDevice", kRefused, [&] {
    const int32_t r = SetDeviceById(kPlayoutTexts, *playout_, id);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnSetPlayoutDevice(r, id); });
    return r;
  });
}

int32_t AudioDeviceCtl::SetRecordingDevice(const std::string& id) {
  return Run<int32_t>("SetRecordingDevice", kRefused, [&] {
    const int32_t r = SetDeviceById(kRecordingTexts, *recording_, id);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnSetRecordingDevice(r, id); });
    return r;
  });
}

int32_t AudioDeviceCtl::SetDefaultPlayoutDevice() {
  return Run<int32_t>("SetDefaultPlayoutDevice", kRefused, [this] {
    const int32_t r = SetDefaultDevice(kPlayoutTexts, *playout_);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnSetDefaultPlayoutDevice(r); });
    return r;
  });
}

int32_t AudioDeviceCtl::SetDefaultRecordingDevice() {
  return Run<int32_t>("SetDefaultRecordingDevice", kRefused, [this] {
    const int32_t r = SetDefaultDevice(kRecordingTexts, *recording_);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnSetDefaultRecordingDevice(r); });
    return r;
  });
}

void AudioDeviceCtl::CurrentDevice(const Texts& t, const Direction& d, std::string& id) {
  if (d.error != 0) {
    id.clear();
    return;
  }
  id = d.follows_default ? kDefaultDeviceId : d.current_id;
  Notify([&](DeviceCtlCallbackObserver& o) {
    if (t.recording) {
      o.OnGetCurrentRecordingDevice(id);
    } else {
      o.OnGetCurrentPlayoutDevice(id);
    }
  });
  VELA_LOG_T(INFO) << t.current << id;
}

int32_t AudioDeviceCtl::GetCurrentPlayoutDevice(std::string& id) {
  id.clear();
  return Run<int32_t>("GetCurrentPlayoutDevice", kRefused, [&] {
    CurrentDevice(kPlayoutTexts, *playout_, id);
    return kOk;
  });
}

int32_t AudioDeviceCtl::GetCurrentRecordingDevice(std::string& id) {
  id.clear();
  return Run<int32_t>("GetCurrentRecordingDevice", kRefused, [&] {
    CurrentDevice(kRecordingTexts, *recording_, id);
    return kOk;
  });
}

int32_t AudioDeviceCtl::ResetPlayoutDevice() {
  return Run<int32_t>("ResetPlayoutDevice", kRefused, [this] {
    VELA_LOG_T(INFO) << kPlayoutTexts.reset;
    if (!parts_.module) return kRefused;
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), parts_.module.get());
    const int32_t r = kPlayoutTexts.Reset(parts_.module.get());
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnResetPlayoutDevice(r); });
    return r;
  });
}

int32_t AudioDeviceCtl::ResetRecordingDevice() {
  return Run<int32_t>("ResetRecordingDevice", kRefused, [this] {
    VELA_LOG_T(INFO) << kRecordingTexts.reset;
    if (!parts_.module) return kRefused;
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), parts_.module.get());
    const int32_t r = kRecordingTexts.Reset(parts_.module.get());
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnResetRecordingDevice(r); });
    return r;
  });
}

int32_t AudioDeviceCtl::StartAudioRecording() {
  return Run<int32_t>("StartAudioRecording", kRefused, [this] {
    const std::string device =
        recording_->follows_default ? kDefaultDeviceId : recording_->current_id;
    const int32_t r = StartAudio(kRecordingTexts, *recording_);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnStartAudioRecording(r, device); });
    return r;
  });
}

int32_t AudioDeviceCtl::StartAudioPlayout() {
  return Run<int32_t>("StartAudioPlayout", kRefused, [this] {
    const std::string device = playout_->follows_default ? kDefaultDeviceId : playout_->current_id;
    const int32_t r = StartAudio(kPlayoutTexts, *playout_);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnStartAudioPlayout(r, device); });
    return r;
  });
}

int32_t AudioDeviceCtl::StopAudioRecording() {
  return Run<int32_t>("StopAudioRecording", kRefused, [this] {
    const int32_t r = StopAudio(kRecordingTexts, *recording_);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnStopAudioRecording(r); });
    return r;
  });
}

int32_t AudioDeviceCtl::StopAudioPlayout() {
  return Run<int32_t>("StopAudioPlayout", kRefused, [this] {
    const int32_t r = StopAudio(kPlayoutTexts, *playout_);
    Notify([&](DeviceCtlCallbackObserver& o) { o.OnStopAudioPlayout(r); });
    return r;
  });
}

void AudioDeviceCtl::OnMessage(rtc::Message* msg) {
  if (!msg) {
    VELA_LOG_T(INFO) << "recv audio device message nullptr";
    return;
  }
  VELA_LOG_T(INFO) << "recv audio device message, id:" << msg->message_id;
  delete msg->pdata;
  msg->pdata = nullptr;
}

AudioDeviceCtl::DirectionSnapshot AudioDeviceCtl::RecordingForTesting() {
  return Run<DirectionSnapshot>("RecordingForTesting", {}, [this] {
    const Direction& d = *recording_;
    return DirectionSnapshot{d.cache, d.default_id, d.current_id, d.index,
                             d.error, d.follows_default, d.started};
  });
}

AudioDeviceCtl::DirectionSnapshot AudioDeviceCtl::PlayoutForTesting() {
  return Run<DirectionSnapshot>("PlayoutForTesting", {}, [this] {
    const Direction& d = *playout_;
    return DirectionSnapshot{d.cache, d.default_id, d.current_id, d.index,
                             d.error, d.follows_default, d.started};
  });
}

}  // namespace zuv::base
