// The ADM_ operations: the engine's device control driven directly.
// Queries run at once on the caller's thread. Changes run at once while the
// engine's audio device manager runs synchronously (always once a private
// listener is set); otherwise they are posted to its "audio-device-thread"
// and answer 0 at once, a refusal there being logged with the operation's
// name. ADM_StartPlayingAudioFile always runs at once: its result is the
// play id.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/devices/engine_device_manager_impl.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/engine/engine_impl.h"
#include "src/private/external_audio_source_handle.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

namespace {

using zuv::base::DeviceCtl;

// The bound CopyBounded gets when a current device id goes into the caller's buffer. The
// default-device queries don't use it, because there the device control writes the id itself.
constexpr size_t kDeviceIdLimit = 127;

// The device control's 0..32767 level as 0..99.
int32_t ScaledLevel(int32_t level) { return static_cast<int32_t>((static_cast<uint32_t>(level) * 100u) >> 15); }

// The defaults matter: they stand for a bound the device control doesn't write, and with 0..100 a
// device value and its percentage are the same number, so 40 reads as 40 * 100 / 100 = 40.
struct LoopbackRange {
  uint32_t min = 0;
  uint32_t max = 100;
};

// A null argument the device control would write through: refused, logged.
int32_t Refused(const char* name) {
  // The -1 returned here is also what a missing device control gives, so this log line is what
  // tells the two apart.
  VELA_LOG(WARNING) << name << ": null argument";
  return -1;
}

// The results of both calls are ignored, so a bound left unwritten keeps its default. The bounds
// are read separately and nothing here orders them: a caller must check max > min before
// subtracting or dividing, as both loopback volume operations do.
LoopbackRange RangeOf(DeviceCtl& ctl) {
  LoopbackRange range;
  ctl.MaxLoopbackDeviceVolume(&range.max);
  ctl.MinLoopbackDeviceVolume(&range.min);
  return range;
}

}  // namespace

// The callbacks hold the raw engine pointer, so the engine must outlive every use of the host.
// They ask the engine again at each call rather than keeping its objects, so a factory or manager
// replaced later is picked up. A null engine leaves the host as it was, and Factory() and
// AdmChange treat an empty callback as a refusal.
void FillMixedDeviceHost(RtcPrivateInterfaceImpl::Host& host, RtcEngineImpl* engine) {
  if (!engine) return;
  // Shared with the track operations, which may have set them already.
  if (!host.conference_client) host.conference_client = [engine] { return engine->conference_client(); };
  if (!host.factory) host.factory = [engine] { return engine->GetZuvFactory(); };
  // From here on the callbacks are overwritten whatever they held before, unlike the two above.
  // Without publish features, starting playout does nothing.
  host.start_audio_playout = [engine] {
    if (auto publish = engine->publish_features()) publish->StartAudioPlayout();
  };
  host.remote_stream = [engine](const std::string& id) { return engine->GetRemoteStream(id); };
  // The engine's manager is RtcEngineAudioDeviceManagerImpl; test beds may
  // install another kind, which has no thread to post to.
  host.audio_device_manager = [engine] {
    // For another kind of manager the cast gives null. AdmChange and ADM_StartPlayingAudioFile
    // then answer -1, while the other queries, which don't ask for the manager, still work.
    return dynamic_cast<RtcEngineAudioDeviceManagerImpl*>(engine->GetAudioDeviceManager());
  };
}

// Null both when no callback is installed and when the engine has no factory, so callers need a
// single check. The returned pointer shares ownership and keeps the factory alive while it is
// held.
std::shared_ptr<zuv::base::ZuvFactory> RtcPrivateInterfaceImpl::Factory() const {
  return host_.factory ? host_.factory() : nullptr;
}

// The common path to the device control: AdmChange ends here too, on whichever thread runs the
// change. Without a factory or device control the query isn't run and `refused` is the answer, so
// out parameters stay unwritten. The query finishes before this returns, which is why queries may
// capture the caller's pointers and references.
template <class R, class F>
R RtcPrivateInterfaceImpl::AdmQuery(R refused, F&& query) const {
  // The control is a raw pointer obtained from the factory, so this local must hold the factory
  // until the query has returned.
  std::shared_ptr<zuv::base::ZuvFactory> factory = Factory();
  DeviceCtl* ctl = factory ? factory->GetDeviceCtl() : nullptr;
  if (!ctl) return refused;
  return std::forward<F>(query)(*ctl);
}

// A change may run after the caller has returned, so it must own its data: capture values and
// strings, not the caller's pointers. `name` is kept as a bare pointer for the later log line and
// must therefore outlive the task, as the string literals passed here do.
int32_t RtcPrivateInterfaceImpl::AdmChange(const char* name, std::function<int32_t(DeviceCtl&)> change) {
  RtcEngineAudioDeviceManagerImpl* manager = host_.audio_device_manager ? host_.audio_device_manager() : nullptr;
  // The manager is required even for a change that would run at once, so without it nothing is
  // tried and nothing is logged.
  if (!manager) return -1;
  // Only on this path does the caller receive the device control's own result.
  if (!manager->async_execute()) return AdmQuery<int32_t>(-1, change);
  // A queued task must not prolong this object's life, hence the weak pointer: if the object is
  // gone when the task runs, the change is silently dropped. This needs the object to be owned by
  // a shared_ptr; otherwise the weak pointer is empty and the body does nothing although 0 is
  // returned.
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = weak_from_this();
  auto body = [weak, name, change = std::move(change)] {
    auto self = weak.lock();
    if (!self) return;
    // The device control is looked up when the task runs, not when it is posted. If the factory
    // has gone in the meantime, the result is -1 and is logged like any other refusal.
    const int32_t result = self->AdmQuery<int32_t>(-1, change);
    if (result != 0) VELA_LOG(WARNING) << name << " refused by the device control, code:" << result;
  };
  ThreadWrapper* thread = manager->device_thread();
  // The mode is asked again because it may have turned synchronous since the first check, and the
  // thread may be absent. The body then runs right here, but the answer is still 0 and a refusal
  // still goes only to the log.
  if (manager->async_execute() && thread)
    thread->PostClosure(VELA_PRIV_HERE(name), std::move(body));
  else
    body();
  return 0;
}

// ---- Playout device --------------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::ADM_GetCurrentPlayoutDevice(char* device_id) {
  if (!device_id) return Refused("ADM_GetCurrentPlayoutDevice");
  return AdmQuery<int32_t>(-1, [device_id](DeviceCtl& ctl) {
    std::string id;
    // Any failure code becomes -1, and the caller's buffer is left untouched.
    if (ctl.GetCurrentPlayoutDevice(id) != 0 || !device_id) return -1;
    CopyBounded(id, device_id, kDeviceIdLimit);
    return 0;
  });
}

// The id is copied into the closure because the caller's buffer may be gone when a posted change
// runs. A null id becomes an empty string, since building a std::string from null is undefined; it
// is still passed on to the device control, not refused.
int32_t RtcPrivateInterfaceImpl::ADM_SetCurrentPlayoutDevice(const char* device_id) {
  return AdmChange("ADM_SetCurrentPlayoutDevice",
                   [id = std::string(device_id ? device_id : "")](DeviceCtl& ctl) { return ctl.SetPlayoutDevice(id); });
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurSpeakerLevel() {
  // A level of 16384 gives 1638400 >> 15 = 50, and the top level 32767 gives 3276700 >> 15 = 99.
  // Without a device control the answer is 0, the same as for silence.
  return AdmQuery<int32_t>(0, [](DeviceCtl& ctl) { return ScaledLevel(ctl.GetCurSpeakerLevel()); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetDefaultPlayoutDevice() {
  return AdmChange("ADM_SetDefaultPlayoutDevice", [](DeviceCtl& ctl) { return ctl.SetDefaultPlayoutDevice(); });
}

// The id is written straight into the caller's buffer, which must have room for whatever the
// device control writes. Unlike the current-device query, this one returns the control's own code.
int32_t RtcPrivateInterfaceImpl::ADM_GetDefaultPlayoutDevice(char* device_id) {
  if (!device_id) return Refused("ADM_GetDefaultPlayoutDevice");
  return AdmQuery<int32_t>(-1, [device_id](DeviceCtl& ctl) {
    if (!device_id) return -1;
    // The device control takes a name buffer along with the id; the name is dropped here.
    char name[zuv::base::kAdmDeviceNameSize] = {};
    return ctl.GetDefaultPlayoutDevice(name, device_id);
  });
}

bool RtcPrivateInterfaceImpl::ADM_IsDefaultPlayoutDevice() {
  // False is also the answer without a device control, so it doesn't prove that another device is
  // selected.
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.IsDefaultPlayoutDevice(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_ResetPlayoutDevice() {
  return AdmChange("ADM_ResetPlayoutDevice", [](DeviceCtl& ctl) { return ctl.ResetPlayoutDevice(); });
}

// Without a device control the call gives -1 and leaves *available unwritten, so check the result
// before reading the flag. The same holds for the other availability queries.
int32_t RtcPrivateInterfaceImpl::ADM_SpeakerVolumeIsAvailable(bool* available) {
  if (!available) return Refused("ADM_SpeakerVolumeIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.SpeakerVolumeIsAvailable(available); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SpeakerMuteIsAvailable(bool* available) {
  if (!available) return Refused("ADM_SpeakerMuteIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.SpeakerMuteIsAvailable(available); });
}

// ---- Recording device ------------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::ADM_GetCurrentRecordingDevice(char* device_id) {
  if (!device_id) return Refused("ADM_GetCurrentRecordingDevice");
  // Works as for playout: the id is first read into a local string, so a failed lookup leaves the
  // caller's buffer alone.
  return AdmQuery<int32_t>(-1, [device_id](DeviceCtl& ctl) {
    std::string id;
    if (ctl.GetCurrentRecordingDevice(id) != 0 || !device_id) return -1;
    CopyBounded(id, device_id, kDeviceIdLimit);
    return 0;
  });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetCurrentRecordingDevice(const char* device_id) {
  // As for playout, the closure owns its copy of the id, and null is passed on as an empty string.
  return AdmChange("ADM_SetCurrentRecordingDevice", [id = std::string(device_id ? device_id : "")](DeviceCtl& ctl) {
    return ctl.SetRecordingDevice(id);
  });
}

int32_t RtcPrivateInterfaceImpl::ADM_GetCurMicLevel() {
  // Scaled like the speaker level: 8192 gives 819200 >> 15 = 25.
  return AdmQuery<int32_t>(0, [](DeviceCtl& ctl) { return ScaledLevel(ctl.GetCurMicLevel()); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetDefaultRecordingDevice() {
  return AdmChange("ADM_SetDefaultRecordingDevice", [](DeviceCtl& ctl) { return ctl.SetDefaultRecordingDevice(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_GetDefaultRecordingDevice(char* device_id) {
  if (!device_id) return Refused("ADM_GetDefaultRecordingDevice");
  // The device name is discarded as in the playout counterpart, and the id goes directly into the
  // caller's buffer.
  return AdmQuery<int32_t>(-1, [device_id](DeviceCtl& ctl) {
    if (!device_id) return -1;
    char name[zuv::base::kAdmDeviceNameSize] = {};
    return ctl.GetDefaultRecordingDevice(name, device_id);
  });
}

bool RtcPrivateInterfaceImpl::ADM_IsDefaultRecordingDevice() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.IsDefaultRecordingDevice(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_ResetRecordingDevice() {
  return AdmChange("ADM_ResetRecordingDevice", [](DeviceCtl& ctl) { return ctl.ResetRecordingDevice(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_MicrophoneVolumeIsAvailable(bool* available) {
  if (!available) return Refused("ADM_MicrophoneVolumeIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.MicrophoneVolumeIsAvailable(available); });
}

int32_t RtcPrivateInterfaceImpl::ADM_MicrophoneMuteIsAvailable(bool* available) {
  if (!available) return Refused("ADM_MicrophoneMuteIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.MicrophoneMuteIsAvailable(available); });
}

// ---- Files, tones, system volumes ---------------------------------------------------

int32_t RtcPrivateInterfaceImpl::ADM_SetPlayoutDevicePan(int32_t pan) {
  return AdmChange("ADM_SetPlayoutDevicePan", [pan](DeviceCtl& ctl) { return ctl.SetSpeakerPan(pan); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StartPlayingAudioFile(const char* path, int32_t file_format, int32_t channels,
                                                           int32_t sample_rate_hz, float volume_scale) {
  // The manager is only tested for presence; its mode and thread don't matter here. This gives -1
  // in the same case as the posted operations, even if a device control could be reached.
  if (!host_.audio_device_manager || !host_.audio_device_manager()) return -1;
  const std::string file = path ? path : "";
  VELA_LOG(INFO) << "Start Playing Audio File: " << file;
  // Capturing by reference works only because AdmQuery runs the lambda before returning. A posted
  // version would have to copy the path and could not return the play id.
  return AdmQuery<int32_t>(-1, [&](DeviceCtl& ctl) {
    const int32_t id = ctl.StartPlayingAudioFile(file, file_format, channels, sample_rate_hz, volume_scale);
    if (id < 0) VELA_LOG(WARNING) << "Start Playing Audio File error " << id;
    return id;
  });
}

// Stopping is a change while starting is not. With an asynchronous manager the stop may still be
// queued when 0 comes back, and a file started right afterwards can begin before the earlier one
// ends.
int32_t RtcPrivateInterfaceImpl::ADM_StopPlayingAudioFile(int32_t play_id) {
  return AdmChange("ADM_StopPlayingAudioFile", [play_id](DeviceCtl& ctl) { return ctl.StopPlayingAudioFile(play_id); });
}

int32_t RtcPrivateInterfaceImpl::ADM_PlayTone(int32_t tone_type) {
  return AdmChange("ADM_PlayTone",
                   [tone_type](DeviceCtl& ctl) { return ctl.PlayTone(static_cast<uint32_t>(tone_type)); });
}

// The volume goes on in the device control's own units, without the percentage scaling of the
// loopback volume.
int32_t RtcPrivateInterfaceImpl::ADM_SetSystemRecordingDeviceVolume(int32_t volume) {
  return AdmChange("ADM_SetSystemRecordingDeviceVolume",
                   [volume](DeviceCtl& ctl) { return ctl.SetSystemMicrophoneVolume(static_cast<uint32_t>(volume)); });
}

// A null `volume` is allowed: the device is still asked and its code returned, so the call can
// serve as a probe. The value is read into a local first, so *volume changes only on success.
int32_t RtcPrivateInterfaceImpl::ADM_GetSystemRecordingDeviceVolume(int32_t* volume) {
  return AdmQuery<int32_t>(-1, [volume](DeviceCtl& ctl) {
    uint32_t value = 0;
    const int32_t result = ctl.GetSystemMicrophoneVolume(&value);
    if (result == 0 && volume) *volume = static_cast<int32_t>(value);
    return result;
  });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetSystemPlayoutDeviceVolume(int32_t volume) {
  return AdmChange("ADM_SetSystemPlayoutDeviceVolume",
                   [volume](DeviceCtl& ctl) { return ctl.SetSystemSpeakerVolume(static_cast<uint32_t>(volume)); });
}

// Same contract as the recording volume: null is accepted, and *volume is written only when the
// result is 0.
int32_t RtcPrivateInterfaceImpl::ADM_GetSystemPlayoutDeviceVolume(int32_t* volume) {
  return AdmQuery<int32_t>(-1, [volume](DeviceCtl& ctl) {
    uint32_t value = 0;
    const int32_t result = ctl.GetSystemSpeakerVolume(&value);
    if (result == 0 && volume) *volume = static_cast<int32_t>(value);
    return result;
  });
}

// ---- Loopback device ------------------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::ADM_LoopbackDeviceVolumeIsAvailable(bool* available) {
  if (!available) return Refused("ADM_LoopbackDeviceVolumeIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.LoopbackDeviceVolumeIsAvailable(available); });
}

// The device value as a percentage of its range: (v - min) * 100 / (max -
// min), rounded and clamped to 0..100; the value itself for an empty range.
int32_t RtcPrivateInterfaceImpl::ADM_GetSystemLoopbackDeviceVolume(int32_t* percent) {
  return AdmQuery<int32_t>(-1, [percent](DeviceCtl& ctl) {
    uint32_t value = 0;
    const int32_t result = ctl.GetSystemLoopbackDeviceVolume(&value);
    // A failed read leaves *percent unchanged; with a null `percent` only the device control's
    // code is of use.
    if (result != 0 || !percent) return result;
    const LoopbackRange range = RangeOf(ctl);
    // Keeps the unsigned subtraction below from wrapping and the division from being by zero.
    if (range.max <= range.min) {
      *percent = static_cast<int32_t>(value);
      return result;
    }
    // A value below the minimum counts as 0; subtracting it unsigned would wrap to a huge number.
    const double above = value > range.min ? static_cast<double>(value - range.min) : 0.0;
    // With a range of 20..220, a value of 70 gives 50 * 100 / 200 = 25. A value of 240 gives 110,
    // which the clamp brings down to 100.
    const double scaled = std::round(above * 100.0 / static_cast<double>(range.max - range.min));
    *percent = static_cast<int32_t>(std::clamp(scaled, 0.0, 100.0));
    return result;
  });
}

// The inverse of the getter, except that it truncates where the getter rounds. On 0..255, 50
// percent sets 127, which reads back as 50; on a coarse range such as 0..15 it sets 7, which reads
// back as 47.
int32_t RtcPrivateInterfaceImpl::ADM_SetSystemLoopbackDeviceVolume(uint32_t percent) {
  return AdmChange("ADM_SetSystemLoopbackDeviceVolume", [percent](DeviceCtl& ctl) {
    // Read inside the change, so a posted change uses the range valid when it runs, not when it
    // was requested.
    const LoopbackRange range = RangeOf(ctl);
    // Larger percentages are capped, not refused: 250 sets the maximum.
    const uint64_t p = std::min<uint32_t>(percent, 100);
    uint64_t value = range.min;
    // The 64-bit product matters: 100 times a wide 32-bit range would overflow 32 bits. With an
    // empty or inverted range the percentage is ignored and the minimum is set.
    if (range.max > range.min) value += p * (range.max - range.min) / 100;
    // The value lies between the bounds, or is the minimum itself, so narrowing it to 32 bits
    // loses nothing.
    return ctl.SetSystemLoopbackDeviceVolume(static_cast<uint32_t>(value));
  });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetLoopbackDataScale(int32_t scale) {
  return AdmChange("ADM_SetLoopbackDataScale", [scale](DeviceCtl& ctl) { return ctl.SetLoopbackDataScale(scale); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetLoopbackDeviceMute(bool mute) {
  return AdmChange("ADM_SetLoopbackDeviceMute", [mute](DeviceCtl& ctl) { return ctl.SetLoopbackDeviceMute(mute); });
}

bool RtcPrivateInterfaceImpl::ADM_LoopbackDeviceMute() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) {
    bool muted = false;
    // A failed read counts as not muted, so false doesn't show that the device answered.
    return ctl.LoopbackDeviceMute(&muted) == 0 && muted;
  });
}

// ---- Audio layer, permission, stereo, delay ----------------------------------------------

int32_t RtcPrivateInterfaceImpl::ADM_AlterAudioLayer(int32_t audio_layer) {
  // With an asynchronous manager the switch may still be pending on return, so
  // ADM_ActiveAudioLayer called right afterwards can report the old layer.
  return AdmChange("ADM_AlterAudioLayer", [audio_layer](DeviceCtl& ctl) { return ctl.AlterAudioLayer(audio_layer); });
}

// The device control returns layer and error in one number, and this separates them: 2 is stored
// in *audio_layer and answered with 0, while -1 is returned as the code and nothing is stored. A
// null pointer is accepted and skips the store.
int32_t RtcPrivateInterfaceImpl::ADM_ActiveAudioLayer(int32_t* audio_layer) {
  return AdmQuery<int32_t>(-1, [audio_layer](DeviceCtl& ctl) {
    const int32_t layer = ctl.ActiveAudioLayer();
    if (layer < 0) return layer;
    if (audio_layer) *audio_layer = layer;
    return 0;
  });
}

bool RtcPrivateInterfaceImpl::ADM_RecordingPermission() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.RecordingPermission(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoPlayoutIsAvailable(bool* available) {
  if (!available) return Refused("ADM_StereoPlayoutIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.StereoPlayoutIsAvailable(available); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetStereoPlayout(bool enable) {
  // As with the other setters, a posted change may not have taken effect when ADM_StereoPlayout is
  // called next, since queries don't wait for the device thread.
  return AdmChange("ADM_SetStereoPlayout", [enable](DeviceCtl& ctl) { return ctl.SetStereoPlayout(enable); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoPlayout(bool* enabled) {
  if (!enabled) return Refused("ADM_StereoPlayout");
  return AdmQuery<int32_t>(-1, [enabled](DeviceCtl& ctl) { return ctl.StereoPlayout(enabled); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoRecordingIsAvailable(bool* available) {
  if (!available) return Refused("ADM_StereoRecordingIsAvailable");
  return AdmQuery<int32_t>(-1, [available](DeviceCtl& ctl) { return ctl.StereoRecordingIsAvailable(available); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetStereoRecording(bool enable) {
  return AdmChange("ADM_SetStereoRecording", [enable](DeviceCtl& ctl) { return ctl.SetStereoRecording(enable); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StereoRecording(bool* enabled) {
  if (!enabled) return Refused("ADM_StereoRecording");
  return AdmQuery<int32_t>(-1, [enabled](DeviceCtl& ctl) { return ctl.StereoRecording(enabled); });
}

// *delay_ms is left unwritten when there is no device control, so it is meaningful only after a
// successful result.
int32_t RtcPrivateInterfaceImpl::ADM_PlayoutDelay(uint16_t* delay_ms) {
  if (!delay_ms) return Refused("ADM_PlayoutDelay");
  return AdmQuery<int32_t>(-1, [delay_ms](DeviceCtl& ctl) { return ctl.PlayoutDelay(delay_ms); });
}

// ---- Built-in processing ---------------------------------------------------------------------

bool RtcPrivateInterfaceImpl::ADM_BuiltInAECIsAvailable() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.BuiltInAECIsAvailable(); });
}

bool RtcPrivateInterfaceImpl::ADM_BuiltInAGCIsAvailable() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.BuiltInAGCIsAvailable(); });
}

bool RtcPrivateInterfaceImpl::ADM_BuiltInNSIsAvailable() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.BuiltInNSIsAvailable(); });
}

// Availability isn't checked first; whether to enable is left to the device control. With an
// asynchronous manager its refusal shows only in the log, so ask ADM_BuiltInAECIsAvailable
// beforehand. The gain and noise switches work the same way.
int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInAEC(bool enable) {
  return AdmChange("ADM_EnableBuiltInAEC", [enable](DeviceCtl& ctl) { return ctl.EnableBuiltInAEC(enable); });
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInAGC(bool enable) {
  return AdmChange("ADM_EnableBuiltInAGC", [enable](DeviceCtl& ctl) { return ctl.EnableBuiltInAGC(enable); });
}

int32_t RtcPrivateInterfaceImpl::ADM_EnableBuiltInNS(bool enable) {
  return AdmChange("ADM_EnableBuiltInNS", [enable](DeviceCtl& ctl) { return ctl.EnableBuiltInNS(enable); });
}

// A separate device control call from ADM_EnableBuiltInAEC; neither operation updates the other
// here.
int32_t RtcPrivateInterfaceImpl::ADM_EnableHardwareAec(bool enable) {
  return AdmChange("ADM_EnableHardwareAec", [enable](DeviceCtl& ctl) { return ctl.EnableHardwareAec(enable); });
}

int32_t RtcPrivateInterfaceImpl::ADM_SetBuiltInAudioProcessingConfig(int32_t config) {
  return AdmChange("ADM_SetBuiltInAudioProcessingConfig",
                   [config](DeviceCtl& ctl) { return ctl.SetBuiltInAudioProcessingConfig(config); });
}

// ---- Recording and playout -----------------------------------------------------------------------

int32_t RtcPrivateInterfaceImpl::ADM_StartRecording() {
  // Once posted, the start may still be waiting when this returns, so ADM_Recording can answer
  // false right after a 0.
  return AdmChange("ADM_StartRecording", [](DeviceCtl& ctl) { return ctl.StartAudioRecording(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StopRecording() {
  return AdmChange("ADM_StopRecording", [](DeviceCtl& ctl) { return ctl.StopAudioRecording(); });
}

bool RtcPrivateInterfaceImpl::ADM_Recording() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.Recording(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StartPlayout() {
  // Goes to the device control directly, not through the host's start_audio_playout callback, so
  // the publish features aren't involved.
  return AdmChange("ADM_StartPlayout", [](DeviceCtl& ctl) { return ctl.StartAudioPlayout(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StopPlayout() {
  return AdmChange("ADM_StopPlayout", [](DeviceCtl& ctl) { return ctl.StopAudioPlayout(); });
}

bool RtcPrivateInterfaceImpl::ADM_Playing() {
  return AdmQuery<bool>(false, [](DeviceCtl& ctl) { return ctl.Playing(); });
}

// ---- External sources -------------------------------------------------------------------------------

ExternalAudioSourceHandle* RtcPrivateInterfaceImpl::ADM_CreateExternalAudioSource(int32_t sample_rate_hz) {
  // The handle is created even when Factory() gives null; the factory is checked only when a
  // source is added or removed. The raw pointer goes to the caller, and no copy is kept here.
  return new ExternalAudioSourceHandleImpl(Factory(), sample_rate_hz);
}

namespace {

// The engine's handles are all of this kind.
ExternalAudioSourceHandleImpl* Own(ExternalAudioSourceHandle* handle) {
  // The cast is unchecked: passing a handle of another class would be undefined behaviour, so only
  // handles from ADM_CreateExternalAudioSource may come in.
  return static_cast<ExternalAudioSourceHandleImpl*>(handle);
}

}  // namespace

// Adding and removing sources bypass AdmChange: they run on the caller's thread in either mode and
// return the handle's own result. They can therefore overtake device changes that are still
// queued.
int32_t RtcPrivateInterfaceImpl::ADM_AddExternalAudioSource(ExternalAudioSourceHandle* handle) {
  if (!handle) return Refused("ADM_AddExternalAudioSource");
  // Tests only that a factory exists now; the handle works with the one it was given when created.
  if (!Factory()) return -1;
  return Own(handle)->Attach(false);
}

int32_t RtcPrivateInterfaceImpl::ADM_RemoveExternalAudioSource(ExternalAudioSourceHandle* handle) {
  if (!handle) return Refused("ADM_RemoveExternalAudioSource");
  if (!Factory()) return -1;
  // The flag must match the one used to attach: false for this pair, true for the render pair.
  return Own(handle)->Detach(false);
}

int32_t RtcPrivateInterfaceImpl::ADM_AddExternalAudioRenderSource(ExternalAudioSourceHandle* handle) {
  if (!handle) return Refused("ADM_AddExternalAudioRenderSource");
  if (!Factory()) return -1;
  // True selects the render side; apart from the flag, the path is the same as for
  // ADM_AddExternalAudioSource.
  return Own(handle)->Attach(true);
}

int32_t RtcPrivateInterfaceImpl::ADM_RemoveExternalAudioRenderSource(ExternalAudioSourceHandle* handle) {
  if (!handle) return Refused("ADM_RemoveExternalAudioRenderSource");
  if (!Factory()) return -1;
  return Own(handle)->Detach(true);
}

// Unlike adding a source, this is a device change and may be queued. A source attached directly
// after this call can thus be in place before the capture starts.
int32_t RtcPrivateInterfaceImpl::ADM_StartExternalSourceAudioCapture() {
  return AdmChange("ADM_StartExternalSourceAudioCapture",
                   [](DeviceCtl& ctl) { return ctl.StartExternalSourceAudioCapture(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StopExternalSourceAudioCapture() {
  return AdmChange("ADM_StopExternalSourceAudioCapture",
                   [](DeviceCtl& ctl) { return ctl.StopExternalSourceAudioCapture(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StartRecordingDeviceTest() {
  // With an asynchronous manager, 0 means only that the test was handed over; a failure to start
  // appears in the log under this name.
  return AdmChange("ADM_StartRecordingDeviceTest", [](DeviceCtl& ctl) { return ctl.StartRecordingDeviceTest(); });
}

int32_t RtcPrivateInterfaceImpl::ADM_StopRecordingDeviceTest() {
  return AdmChange("ADM_StopRecordingDeviceTest", [](DeviceCtl& ctl) { return ctl.StopRecordingDeviceTest(); });
}

}  // namespace vela::rtc::priv
