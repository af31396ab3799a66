// DeviceCtlImpl: construction, Init/Uninit, the operations of no family, and
// the module operations. Selection and enumeration are in
// device_ctl_selection.cc.
#include "sdk/base/device_ctl/device_ctl_impl.h"

#include <utility>

#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/customized_audio_device.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

namespace {

using vela::media::ExtensionsOf;

}  // namespace

// For a null factory the parts stay empty: no worker thread and no module, so Guarded() refuses
// its work. keep_alive, make_controller and the two video members are not filled here and keep
// their defaults, which is why Init falls back to AudioDeviceCtl::Create for parts made this way.
DeviceCtlParts DeviceCtlImpl::PartsOf(
    const std::shared_ptr<PeerConnectionDependencyFactory>& factory) {
  DeviceCtlParts parts;
  if (!factory) return parts;
  // The thread and observer pointers taken below are raw, so this shared reference to the factory
  // has to stay in the parts next to them.
  parts.factory = factory;
  parts.worker_thread = factory->worker_thread();
  parts.signaling_thread = factory->signaling_thread();
  parts.module = rtc::scoped_refptr<webrtc::AudioDeviceModule>(factory->audio_device());
  parts.data_observer = factory->audio_device_data_observer();
  parts.transport = factory->audio_transport();
  parts.audio_state = factory->audio_state();
  parts.statistics = factory->statistics_sources();
  return parts;
}

// Goes through CreateWithParts, so a control over a real factory and one over hand-made parts are
// built the same way. The result still needs Init.
std::shared_ptr<DeviceCtl> DeviceCtlImpl::Create(
    std::shared_ptr<vela::media::MvxConfig> config,
    std::shared_ptr<PeerConnectionDependencyFactory> factory, ZuvFactory* owner) {
  return CreateWithParts(std::move(config), PartsOf(factory), owner);
}

std::shared_ptr<DeviceCtlImpl> DeviceCtlImpl::CreateWithParts(
    std::shared_ptr<vela::media::MvxConfig> config, DeviceCtlParts parts, ZuvFactory* owner) {
  // The constructor is private, so std::make_shared cannot reach it and the object is allocated
  // with new.
  return std::shared_ptr<DeviceCtlImpl>(
      new DeviceCtlImpl(std::move(config), std::move(parts), owner));
}

// Members are initialised in the order the header declares them. config_ and parts_ come first
// because Switch() reads config_ and video_ takes both; by then the moved-from arguments are
// empty, so only the members may be used. state_ starts as an empty snapshot rather than null, so
// State()->initialized can be read before Init.
DeviceCtlImpl::DeviceCtlImpl(std::shared_ptr<vela::media::MvxConfig> config, DeviceCtlParts parts,
                             ZuvFactory* owner)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      owner_(owner),
      fix_memory_leak_ios_(Switch("fix_memory_leak_ios")),
      state_(std::make_shared<const InitState>()),
      video_(std::make_unique<DeviceCtlVideo>(config_, parts_.video_timings,
                                              parts_.video_device_info)) {}

DeviceCtlImpl::~DeviceCtlImpl() {
  // Messages still queued for the handlers (by the module or the file
  // player, on whatever thread they posted to) would reach a destroyed
  // object.
  rtc::MessageThread::WithdrawFromAllThreads(this);
  // Messages are withdrawn by handler address, so clearing |this| does not cover these two. They
  // are members holding a raw pointer to this object and are destroyed along with it.
  rtc::MessageThread::WithdrawFromAllThreads(&old_style_handler_);
  rtc::MessageThread::WithdrawFromAllThreads(&file_audio_handler_);
}

// A switch missing from the configuration counts as off. The lookup is repeated on each call,
// unlike the switches Init copies into InitState, which stay fixed until the next Init.
bool DeviceCtlImpl::Switch(const char* name) const {
  return vela::media::GetMvxConfig(config_)->GetSwitchValue(name, false);
}

std::shared_ptr<const DeviceCtlImpl::InitState> DeviceCtlImpl::State() const {
  // The lock covers just the pointer copy. The caller's copy then keeps the whole snapshot alive,
  // even if Uninit replaces state_ while the caller is still using it.
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

// Null before Init, after Uninit, and when "enable_audio_device_thread" was off at Init. Callers
// treat null as "use the module". The returned reference keeps the controller alive independently
// of the snapshot it came from.
std::shared_ptr<AudioDeviceCtl> DeviceCtlImpl::Controller() const { return State()->controller; }

// ---- Lifecycle -------------------------------------------------------------------

int32_t DeviceCtlImpl::Init() {
  // Held to the end of Init, including the synchronous calls to the worker thread. Work run on the
  // worker must therefore not take this mutex: the worker would wait for this thread while this
  // thread waits for the worker.
  std::lock_guard<std::mutex> lock(init_mutex_);
  VELA_LOG_T(INFO) << "device_ctl Init in";
  // A second Init without an Uninit in between is refused before anything is built, so the running
  // state is left as it was.
  if (State()->initialized) return kDeviceCtlFailed;

  // Filled in privately while still mutable; other threads keep seeing the empty snapshot until
  // state_ is replaced below.
  auto state = std::make_shared<InitState>();
  state->initialized = true;
  // Without a signaling thread the proxy stays null, and Uninit checks for that before clearing
  // it.
  if (parts_.signaling_thread) {
    state->signaling_proxy =
        std::make_shared<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("Init"), parts_.signaling_thread);
  }
  video_->Start();
  state->audio_bugfix = Switch("enable_audio_bugfix_57311098");
  state->loopback_alter = Switch("enable_audio_loopback_alter");
  state->audio_device_thread = Switch("enable_audio_device_thread");
  state->notify_mute_and_vol = Switch("enable_notify_mute_and_vol");
  state->notify_loopback_mute = Switch("enable_notify_loopback_mute");
  // This decides the route for the whole time until Uninit: with a controller, operations that
  // begin with a Controller() check are answered by it; without one they fall through to
  // Guarded(). A maker supplied in the parts takes precedence over the default controller.
  if (state->audio_device_thread) {
    state->controller = parts_.make_controller
                            ? parts_.make_controller()
                            : AudioDeviceCtl::Create(config_, parts_.factory, owner_);
  }
  state->optimize_audio_device = Switch("enable_optimize_audio_device");
  state->customized_device = std::make_shared<CustomizedAudioDeviceImpl>(this, config_);
  if (parts_.transport && parts_.worker_thread) {
    CustomizedAudioDeviceImpl* device = state->customized_device.get();
    webrtc::AudioTransport* transport = parts_.transport.get();
    // Invoke blocks until the lambda has run, so the raw pointers it captures are kept valid by
    // |state| and parts_ for as long as it needs them.
    parts_.worker_thread->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("Init"), [device, transport] {
      device->RegisterAudioCallback(transport);
    });
  }
  {
    // Publishing is a pointer swap under state_mutex_, so a concurrent operation gets either the
    // old snapshot or the complete new one. The object must not be changed after this point, since
    // readers use it without a lock.
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    state_ = state;
  }

  // Runs after publishing because InitDevice calls this object's own operations, and those read
  // the snapshot. It takes three conditions: no controller, "audio_device_optimize" on and
  // "enable_launch_opt_20240304" off. With both switches on, for example, Init returns without
  // having filled the device caches.
  if (!state->controller && Switch("audio_device_optimize") &&
      !Switch("enable_launch_opt_20240304")) {
    InitDevice();
  }
  // |state| is the local reference to what was just published. Other threads may already get this
  // controller from Controller() while its Init runs.
  if (state->controller) {
    VELA_LOG_T(INFO) << "audio device_ctl Init";
    state->controller->Init();
  }
  VELA_LOG_T(INFO) << "device_ctl Init out";
  return kDeviceCtlOk;
}

int32_t DeviceCtlImpl::Uninit() {
  std::lock_guard<std::mutex> lock(init_mutex_);
  std::shared_ptr<const InitState> state;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex_);
    // Covers both an Uninit before any Init and a second Uninit: the snapshot in place is then the
    // empty one, and nothing is torn down.
    if (!state_->initialized) return kDeviceCtlFailed;
    // The old snapshot is moved out and an empty one put in within the same locked block, so
    // State() cannot hand out a null pointer in between. From here on new operations see an
    // uninitialised control, while the teardown below works on the local reference.
    state = std::move(state_);
    state_ = std::make_shared<const InitState>();
  }
  // The module outlives this control: a custom render still running would
  // leave its playout held for good.
  if (state->customized_device) state->customized_device->StopCustomRender();

  // With a controller, its own Uninit does the audio teardown. Otherwise the message handler and
  // the file players are shut down here, directly on the module's worker thread.
  if (state->controller) {
    VELA_LOG_T(INFO) << "audio device_ctl Uninit";
    state->controller->Uninit();
  } else if (parts_.worker_thread && parts_.module) {
    rtc::scoped_refptr<webrtc::AudioDeviceModule> hold(parts_.module);
    webrtc::AudioDeviceModule* module = parts_.module.get();
    // The module's handler is detached before the queue is cleared. In the opposite order the
    // module could post another message to this object between the two steps.
    parts_.worker_thread->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("Uninit"), [this, module] {
      ExtensionsOf(module).SetMessageHandler(nullptr);
      StopFilePlayers();
    });
    parts_.worker_thread->Clear(this);
  }
  // Drops what is still queued through the proxy for the signaling thread.
  if (state->signaling_proxy) state->signaling_proxy->ClearAll();
  video_->Stop();
  // Operations still holding the old snapshot finish with it; the objects go
  // with the last of them.
  state.reset();

  // The caches belong to the worker thread, so they are emptied there, and this is done in
  // controller mode too. Default and current device ids are not reset. Without a module this step
  // logs its refusal and is skipped, and Uninit still answers kDeviceCtlOk.
  GuardedVoid("Uninit", [this](webrtc::AudioDeviceModule*) {
    recording_.cache.clear();
    playout_.cache.clear();
  });
  return kDeviceCtlOk;
}

bool DeviceCtlImpl::IsInitialized() {
  // The published snapshot, not the Init/Uninit mutex: that one is held
  // across calls to the worker thread, and the engine asks from there too.
  const bool initialized = State()->initialized;
  // The refusal comes before the flag: a module-less control answers false
  // with its line. A control that is not initialised asks nobody.
  if (!parts_.worker_thread || !parts_.module) {
    VELA_LOG_T(INFO) << "IsInitialized is invalid.";
    return false;
  }
  if (!initialized) return false;
  // Having been initialised is not enough for a true answer: the controller, or else the module,
  // must also report itself initialised. If Uninit runs between the two snapshot reads,
  // Controller() gives null and the module is asked.
  if (auto c = Controller()) return c->IsInitialized();
  return Guarded("IsInitialized", false,
                 [](webrtc::AudioDeviceModule* module) { return module->Initialized(); });
}

// ---- Operations of no family ---------------------------------------------------------

int32_t DeviceCtlImpl::PlugDeviceChanged() { return kDeviceCtlFailed; }

// Works only without a controller. The observer is held weakly, so registering it does not keep it
// alive.
int32_t DeviceCtlImpl::RegisterAudioDeviceObserver(std::weak_ptr<AudioDeviceObserver> observer) {
  if (Controller()) {
    VELA_LOG_T(WARNING) << "NO SUPPORT.";
    return kDeviceCtlFailed;
  }
  const bool optimize = Switch("audio_device_optimize");
  // The observer fields are worker-thread state, so they are written inside the guarded body.
  // Capturing by reference is sound because Guarded() returns only after the body has finished or
  // has been refused.
  return Guarded("RegisterAudioDeviceObserver", kDeviceCtlFailed,
                 [&](webrtc::AudioDeviceModule* module) {
                   rtc::MessageHandler* handler;
                   // The switch selects who receives the module's messages: this object's
                   // OnMessage, which goes with audio_device_observer_, or the old-style handler
                   // with its own observer field. Storing the observer and choosing the handler
                   // have to stay paired, or messages would go to a handler whose observer was not
                   // set.
                   if (optimize) {
                     audio_device_observer_ = observer;
                     handler = this;
                   } else {
                     old_style_handler_.device_observer = observer;
                     handler = &old_style_handler_;
                   }
                   // This platform's module refuses a handler; the answer
                   // stays 0.
                   ExtensionsOf(module).SetMessageHandler(handler);
                   return kDeviceCtlOk;
                 });
}

int32_t DeviceCtlImpl::RegisterDeviceCtlCallbackObserver(
    std::weak_ptr<DeviceCtlCallbackObserver> observer) {
  // There is no module route for this observer: without a controller the registration is refused
  // and nothing is stored.
  if (auto c = Controller()) return c->RegisterDeviceCtlCallbackObserver(std::move(observer));
  return kDeviceCtlFailed;
}

int32_t DeviceCtlImpl::UnsupportedAudioOperation() {
  VELA_LOG_T(WARNING) << "NO SUPPORT.";
  return kDeviceCtlFailed;
}

// These answers are constants, given without asking the module and also before Init. The matching
// Enable calls report success without changing anything, whichever value is passed.
bool DeviceCtlImpl::BuiltInAECIsAvailable() { return true; }
bool DeviceCtlImpl::BuiltInAGCIsAvailable() { return true; }
bool DeviceCtlImpl::BuiltInNSIsAvailable() { return true; }
int32_t DeviceCtlImpl::EnableBuiltInAEC(bool /*enable*/) { return kDeviceCtlOk; }
int32_t DeviceCtlImpl::EnableBuiltInAGC(bool /*enable*/) { return kDeviceCtlOk; }
int32_t DeviceCtlImpl::EnableBuiltInNS(bool /*enable*/) { return kDeviceCtlOk; }
int32_t DeviceCtlImpl::SetCaptureSpeakerDataMute(bool /*mute*/) { return kDeviceCtlFailed; }

// The snapshot owns the device, so the pointer is null before Init and after Uninit. A caller must
// not keep it across Uninit, which lets go of the snapshot that holds it.
CustomizedAudioDeviceImpl* DeviceCtlImpl::GetCustomizedAudioDevice() {
  return State()->customized_device.get();
}

// ---- Module operations ---------------------------------------------------------------

int32_t DeviceCtlImpl::AlterAudioLayer(int32_t /*audio_layer*/) {
  // Checked ahead of the guard, so with altering disabled the answer is kDeviceCtlOk even when
  // there is no module. Otherwise the answer is kDeviceCtlFailed on each path, and only the logged
  // line differs.
  if (vela::media::GetMvxConfig(config_)->GetAudioPreloadConfig().hot_alter_disable) {
    VELA_LOG_T(INFO) << "AlterAudioLayer is disabled";
    return kDeviceCtlOk;
  }
  return Guarded("AlterAudioLayer", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule*) {
    VELA_LOG_T(ERROR) << "AlterAudioLayer is unsupported for this platform";
    return kDeviceCtlFailed;
  });
}

int32_t DeviceCtlImpl::ActiveAudioLayer() {
  return Guarded("ActiveAudioLayer", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule*) {
    VELA_LOG_T(ERROR) << "ActiveAudioLayer is unsupported for this platform";
    return kDeviceCtlFailed;
  });
}

bool DeviceCtlImpl::RecordingPermission() {
  if (auto c = Controller()) return c->RecordingPermission();
  // The refusal value is true here, unlike the other bool operations in this group: without a
  // module, or with a stopping worker, recording counts as permitted.
  return Guarded("RecordingPermission", true, [this](webrtc::AudioDeviceModule* module) {
    const bool permitted = ExtensionsOf(module).RecordingPermission();
    VELA_LOG_T(INFO) << "RecordingPermission:" << permitted;
    return permitted;
  });
}

int32_t DeviceCtlImpl::PlayoutIsAvailable(bool* available) {
  return Guarded("PlayoutIsAvailable", kDeviceCtlFailed, [available](webrtc::AudioDeviceModule* m) {
    return m->PlayoutIsAvailable(available);
  });
}

// Has no Controller() check, so it runs on the module through the worker thread even when a
// controller exists. The same holds for the other operations below that go straight to Guarded().
int32_t DeviceCtlImpl::InitPlayout() {
  return Guarded("InitPlayout", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule* m) {
    const int32_t result = m->InitPlayout();
    VELA_LOG_T(INFO) << "InitPlayout, result:" << result;
    return result;
  });
}

bool DeviceCtlImpl::PlayoutIsInitialized() {
  return Guarded("PlayoutIsInitialized", false,
                 [](webrtc::AudioDeviceModule* m) { return m->PlayoutIsInitialized(); });
}

int32_t DeviceCtlImpl::RecordingIsAvailable(bool* available) {
  // Refused: false and -1, never an unwritten out-parameter.
  if (available) *available = false;
  return Guarded(
      "RecordingIsAvailable", kDeviceCtlFailed,
      [available](webrtc::AudioDeviceModule* m) { return m->RecordingIsAvailable(available); });
}

int32_t DeviceCtlImpl::InitRecording() {
  return Guarded("InitRecording", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule* m) {
    const int32_t result = m->InitRecording();
    VELA_LOG_T(INFO) << "InitRecording, result:" << result;
    return result;
  });
}

bool DeviceCtlImpl::RecordingIsInitialized() {
  return Guarded("RecordingIsInitialized", false,
                 [](webrtc::AudioDeviceModule* m) { return m->RecordingIsInitialized(); });
}

int32_t DeviceCtlImpl::StartPlayout() {
  return Guarded("StartPlayout", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule* m) {
    // |sync| is a named local so that it lives until the return and spans the StartPlayout call;
    // an unnamed temporary would be destroyed before the device is started. The statistics pointer
    // may be null.
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
    const int32_t result = m->StartPlayout();
    VELA_LOG_T(INFO) << "StartPlayout, result:" << result;
    return result;
  });
}

int32_t DeviceCtlImpl::StopPlayout() {
  return Guarded("StopPlayout", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule* m) {
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
    const int32_t result = m->StopPlayout();
    VELA_LOG_T(INFO) << "StopPlayout, result:" << result;
    return result;
  });
}

bool DeviceCtlImpl::Playing() {
  return Guarded("Playing", false, [](webrtc::AudioDeviceModule* m) { return m->Playing(); });
}

bool DeviceCtlImpl::Recording() {
  return Guarded("Recording", false, [](webrtc::AudioDeviceModule* m) { return m->Recording(); });
}

int32_t DeviceCtlImpl::InitSpeaker() {
  return Guarded("InitSpeaker", kDeviceCtlFailed,
                 [](webrtc::AudioDeviceModule* m) { return m->InitSpeaker(); });
}

bool DeviceCtlImpl::SpeakerIsInitialized() {
  return Guarded("SpeakerIsInitialized", false,
                 [](webrtc::AudioDeviceModule* m) { return m->SpeakerIsInitialized(); });
}

int32_t DeviceCtlImpl::InitMicrophone() {
  return Guarded("InitMicrophone", kDeviceCtlFailed,
                 [](webrtc::AudioDeviceModule* m) { return m->InitMicrophone(); });
}

bool DeviceCtlImpl::MicrophoneIsInitialized() {
  return Guarded("MicrophoneIsInitialized", false,
                 [](webrtc::AudioDeviceModule* m) { return m->MicrophoneIsInitialized(); });
}

int32_t DeviceCtlImpl::SpeakerVolumeIsAvailable(bool* available) {
  // The pattern for operations a controller can answer: |c| is a counted reference, so the
  // controller survives an Uninit on another thread during the call. The call runs on the caller's
  // thread and skips the guard, so it does not depend on parts_.module.
  if (auto c = Controller()) return c->SpeakerVolumeIsAvailable(available);
  return Guarded(
      "SpeakerVolumeIsAvailable", kDeviceCtlFailed,
      [available](webrtc::AudioDeviceModule* m) { return m->SpeakerVolumeIsAvailable(available); });
}

// Goes to the module even when a controller exists, whereas SetSystemSpeakerVolume prefers the
// controller. The microphone pair is split the same way.
int32_t DeviceCtlImpl::SetSpeakerVolume(uint32_t volume) {
  return Guarded("SetSpeakerVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->SetSpeakerVolume(volume); });
}

// The worker writes through |volume| while the caller is blocked, so a pointer to a local variable
// is fine. On a refusal nothing is written; the caller must look at the result before reading the
// value.
int32_t DeviceCtlImpl::SpeakerVolume(uint32_t* volume) {
  return Guarded("SpeakerVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->SpeakerVolume(volume); });
}

int32_t DeviceCtlImpl::MaxSpeakerVolume(uint32_t* volume) {
  return Guarded("MaxSpeakerVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->MaxSpeakerVolume(volume); });
}

int32_t DeviceCtlImpl::MinSpeakerVolume(uint32_t* volume) {
  return Guarded("MinSpeakerVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->MinSpeakerVolume(volume); });
}

int32_t DeviceCtlImpl::GetSystemSpeakerVolume(uint32_t* volume) {
  if (auto c = Controller()) return c->GetSystemSpeakerVolume(volume);
  return Guarded("GetSystemSpeakerVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).GetSystemSpeakerVolume(volume);
                 });
}

int32_t DeviceCtlImpl::SetSystemSpeakerVolume(uint32_t volume) {
  if (auto c = Controller()) return c->SetSystemSpeakerVolume(volume);
  return Guarded("SetSystemSpeakerVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).SetSystemSpeakerVolume(volume);
                 });
}

int32_t DeviceCtlImpl::MicrophoneVolumeIsAvailable(bool* available) {
  if (auto c = Controller()) return c->MicrophoneVolumeIsAvailable(available);
  return Guarded("MicrophoneVolumeIsAvailable", kDeviceCtlFailed,
                 [available](webrtc::AudioDeviceModule* m) {
                   return m->MicrophoneVolumeIsAvailable(available);
                 });
}

int32_t DeviceCtlImpl::SetMicrophoneVolume(uint32_t volume) {
  return Guarded("SetMicrophoneVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->SetMicrophoneVolume(volume); });
}

int32_t DeviceCtlImpl::MicrophoneVolume(uint32_t* volume) {
  return Guarded("MicrophoneVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->MicrophoneVolume(volume); });
}

int32_t DeviceCtlImpl::MaxMicrophoneVolume(uint32_t* volume) {
  return Guarded("MaxMicrophoneVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->MaxMicrophoneVolume(volume); });
}

int32_t DeviceCtlImpl::MinMicrophoneVolume(uint32_t* volume) {
  return Guarded("MinMicrophoneVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) { return m->MinMicrophoneVolume(volume); });
}

int32_t DeviceCtlImpl::GetSystemMicrophoneVolume(uint32_t* volume) {
  if (auto c = Controller()) return c->GetSystemMicrophoneVolume(volume);
  return Guarded("GetSystemMicrophoneVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).GetSystemMicrophoneVolume(volume);
                 });
}

int32_t DeviceCtlImpl::SetSystemMicrophoneVolume(uint32_t volume) {
  if (auto c = Controller()) return c->SetSystemMicrophoneVolume(volume);
  return Guarded("SetSystemMicrophoneVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).SetSystemMicrophoneVolume(volume);
                 });
}

// Availability and range queries for the loopback device are not gated. With
// "enable_audio_loopback_alter" on they still reach the module while reading or setting the volume
// is refused.
int32_t DeviceCtlImpl::LoopbackDeviceVolumeIsAvailable(bool* available) {
  return Guarded("LoopbackDeviceVolumeIsAvailable", kDeviceCtlFailed,
                 [available](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).LoopbackDeviceVolumeIsAvailable(available);
                 });
}

int32_t DeviceCtlImpl::MaxLoopbackDeviceVolume(uint32_t* volume) {
  return Guarded("MaxLoopbackDeviceVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).MaxLoopbackDeviceVolume(volume);
                 });
}

int32_t DeviceCtlImpl::MinLoopbackDeviceVolume(uint32_t* volume) {
  return Guarded("MinLoopbackDeviceVolume", kDeviceCtlFailed,
                 [volume](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).MinLoopbackDeviceVolume(volume);
                 });
}

// The loopback gate: with "enable_audio_loopback_alter" these four answer -1
// without reaching the module (and without a line).
int32_t DeviceCtlImpl::GetSystemLoopbackDeviceVolume(uint32_t* volume) {
  // Read from the snapshot on the caller's thread and captured by value, so the choice is fixed
  // for this call. Before Init and after Uninit the flag is false, which leaves the gate open.
  const bool gated = State()->loopback_alter;
  return Guarded("GetSystemLoopbackDeviceVolume", kDeviceCtlFailed,
                 [volume, gated](webrtc::AudioDeviceModule* m) {
                   // The gate sits inside the guarded body, so a control without a module still
                   // logs its "is invalid." line even when the gate is on.
                   return gated ? kDeviceCtlFailed
                                : ExtensionsOf(m).GetSystemLoopbackDeviceVolume(volume);
                 });
}

int32_t DeviceCtlImpl::SetSystemLoopbackDeviceVolume(uint32_t volume) {
  const bool gated = State()->loopback_alter;
  return Guarded("SetSystemLoopbackDeviceVolume", kDeviceCtlFailed,
                 [volume, gated](webrtc::AudioDeviceModule* m) {
                   return gated ? kDeviceCtlFailed
                                : ExtensionsOf(m).SetSystemLoopbackDeviceVolume(volume);
                 });
}

int32_t DeviceCtlImpl::SetLoopbackDeviceMute(bool mute) {
  const bool gated = State()->loopback_alter;
  return Guarded("SetLoopbackDeviceMute", kDeviceCtlFailed,
                 [mute, gated](webrtc::AudioDeviceModule* m) {
                   return gated ? kDeviceCtlFailed : ExtensionsOf(m).SetLoopbackDeviceMute(mute);
                 });
}

int32_t DeviceCtlImpl::LoopbackDeviceMute(bool* muted) {
  const bool gated = State()->loopback_alter;
  return Guarded("LoopbackDeviceMute", kDeviceCtlFailed,
                 [muted, gated](webrtc::AudioDeviceModule* m) {
                   // When gated, |muted| is left unwritten.
                   return gated ? kDeviceCtlFailed : ExtensionsOf(m).LoopbackDeviceMute(muted);
                 });
}

// Ungated, so it can report the mute as available while SetLoopbackDeviceMute answers
// kDeviceCtlFailed because of the gate.
int32_t DeviceCtlImpl::LoopbackDeviceMuteIsAvailable(bool* available) {
  return Guarded("LoopbackDeviceMuteIsAvailable", kDeviceCtlFailed,
                 [available](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).LoopbackDeviceMuteIsAvailable(available);
                 });
}

int32_t DeviceCtlImpl::SpeakerMuteIsAvailable(bool* available) {
  if (auto c = Controller()) return c->SpeakerMuteIsAvailable(available);
  return Guarded(
      "SpeakerMuteIsAvailable", kDeviceCtlFailed,
      [available](webrtc::AudioDeviceModule* m) { return m->SpeakerMuteIsAvailable(available); });
}

int32_t DeviceCtlImpl::SetSpeakerMute(bool enable) {
  if (auto c = Controller()) return c->SetSpeakerMute(enable);
  return Guarded("SetSpeakerMute", kDeviceCtlFailed,
                 [enable](webrtc::AudioDeviceModule* m) { return m->SetSpeakerMute(enable); });
}

int32_t DeviceCtlImpl::SpeakerMute(bool* enabled) {
  if (auto c = Controller()) return c->SpeakerMute(enabled);
  return Guarded("SpeakerMute", kDeviceCtlFailed,
                 [enabled](webrtc::AudioDeviceModule* m) { return m->SpeakerMute(enabled); });
}

int32_t DeviceCtlImpl::SetSpeakerPan(int32_t pan) {
  // The pan value is passed on as given, to the controller or the module extension; no range is
  // applied here.
  if (auto c = Controller()) return c->SetSpeakerPan(pan);
  return Guarded("SetSpeakerPan", kDeviceCtlFailed, [pan](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).SetSpeakerPan(pan);
  });
}

int32_t DeviceCtlImpl::MicrophoneMuteIsAvailable(bool* available) {
  if (auto c = Controller()) return c->MicrophoneMuteIsAvailable(available);
  return Guarded("MicrophoneMuteIsAvailable", kDeviceCtlFailed,
                 [available](webrtc::AudioDeviceModule* m) {
                   return m->MicrophoneMuteIsAvailable(available);
                 });
}

int32_t DeviceCtlImpl::SetMicrophoneMute(bool enable) {
  if (auto c = Controller()) return c->SetMicrophoneMute(enable);
  return Guarded("SetMicrophoneMute", kDeviceCtlFailed,
                 [enable](webrtc::AudioDeviceModule* m) { return m->SetMicrophoneMute(enable); });
}

int32_t DeviceCtlImpl::MicrophoneMute(bool* enabled) {
  // Reading the mute state uses the controller only when this switch is on as well, while
  // SetMicrophoneMute uses it whenever one exists. With a controller and this switch off, a set
  // goes to the controller and the read goes to the module. The switch is looked up at each call,
  // not taken from the Init snapshot.
  if (Switch("enable_audio_device_async_bugfix")) {
    if (auto c = Controller()) return c->MicrophoneMute(enabled);
  }
  return Guarded("MicrophoneMute", kDeviceCtlFailed,
                 [enabled](webrtc::AudioDeviceModule* m) { return m->MicrophoneMute(enabled); });
}

int32_t DeviceCtlImpl::StereoPlayoutIsAvailable(bool* available) {
  return Guarded(
      "StereoPlayoutIsAvailable", kDeviceCtlFailed,
      [available](webrtc::AudioDeviceModule* m) { return m->StereoPlayoutIsAvailable(available); });
}

int32_t DeviceCtlImpl::SetStereoPlayout(bool enable) {
  return Guarded("SetStereoPlayout", kDeviceCtlFailed,
                 [enable](webrtc::AudioDeviceModule* m) { return m->SetStereoPlayout(enable); });
}

int32_t DeviceCtlImpl::StereoPlayout(bool* enabled) {
  return Guarded("StereoPlayout", kDeviceCtlFailed,
                 [enabled](webrtc::AudioDeviceModule* m) { return m->StereoPlayout(enabled); });
}

int32_t DeviceCtlImpl::StereoRecordingIsAvailable(bool* available) {
  return Guarded("StereoRecordingIsAvailable", kDeviceCtlFailed,
                 [available](webrtc::AudioDeviceModule* m) {
                   return m->StereoRecordingIsAvailable(available);
                 });
}

int32_t DeviceCtlImpl::SetStereoRecording(bool enable) {
  return Guarded("SetStereoRecording", kDeviceCtlFailed,
                 [enable](webrtc::AudioDeviceModule* m) { return m->SetStereoRecording(enable); });
}

int32_t DeviceCtlImpl::StereoRecording(bool* enabled) {
  return Guarded("StereoRecording", kDeviceCtlFailed,
                 [enabled](webrtc::AudioDeviceModule* m) { return m->StereoRecording(enabled); });
}

int32_t DeviceCtlImpl::PlayoutDelay(uint16_t* delay_ms) {
  return Guarded("PlayoutDelay", kDeviceCtlFailed,
                 [delay_ms](webrtc::AudioDeviceModule* m) { return m->PlayoutDelay(delay_ms); });
}

int32_t DeviceCtlImpl::PlayTone(uint32_t tone_type) {
  return Guarded("PlayTone", kDeviceCtlFailed, [tone_type](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).PlayTone(tone_type);
  });
}

// The module's code is returned unchanged, and a refusal uses the same return value channel:
// kDeviceCtlFailed may mean that no module was asked. The three error-code queries below behave
// the same way.
int32_t DeviceCtlImpl::InitPlayoutErrorCode() {
  return Guarded("InitPlayoutErrorCode", kDeviceCtlFailed, [](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).InitPlayoutErrorCode();
  });
}

int32_t DeviceCtlImpl::InitRecordingErrorCode() {
  return Guarded("InitRecordingErrorCode", kDeviceCtlFailed, [](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).InitRecordingErrorCode();
  });
}

int32_t DeviceCtlImpl::StartPlayoutErrorCode() {
  return Guarded("StartPlayoutErrorCode", kDeviceCtlFailed, [](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).StartPlayoutErrorCode();
  });
}

int32_t DeviceCtlImpl::StartRecordingErrorCode() {
  return Guarded("StartRecordingErrorCode", kDeviceCtlFailed, [](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).StartRecordingErrorCode();
  });
}

int32_t DeviceCtlImpl::GetPlayoutDeviceIndex(int32_t value) {
  return Guarded("GetPlayoutDeviceIndex", kDeviceCtlFailed, [value](webrtc::AudioDeviceModule* m) {
    return ExtensionsOf(m).GetPlayoutDeviceIndex(value);
  });
}

int32_t DeviceCtlImpl::GetRecordingDeviceIndex(int32_t value) {
  return Guarded("GetRecordingDeviceIndex", kDeviceCtlFailed,
                 [value](webrtc::AudioDeviceModule* m) {
                   return ExtensionsOf(m).GetRecordingDeviceIndex(value);
                 });
}

int32_t DeviceCtlImpl::SetPlayoutHold(bool hold) {
  return Guarded("SetPlayoutHold", kDeviceCtlFailed, [this, hold](webrtc::AudioDeviceModule* m) {
    // A hold stops and restarts the device inside the module.
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
    // The result is logged and returned while |sync| is still in scope, so the sync ends only
    // after the hold has been applied or released.
    const int32_t result = ExtensionsOf(m).SetPlayoutHold(hold);
    VELA_LOG_T(INFO) << "SetPlayoutHold(" << hold << "), result:" << result;
    return result;
  });
}

}  // namespace zuv::base
