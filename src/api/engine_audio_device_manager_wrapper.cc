/*
 * Puts a tracing and locking layer between the application and the engine's audio device manager.
 * A typical method opens a trace, streams its arguments into it, writes the enter record, and then
 * passes a lambda to `target_`, which runs it on the current manager or returns the fallback given
 * beside it. The enter record is written before `target_` is asked, so a call that has to wait for
 * the lock or finds no manager is still logged. The layer checks no arguments and keeps no device
 * state of its own; `target_` is all that the methods share.
 */
#include "src/api/engine_audio_device_manager_wrapper.h"

#include "src/api/log_tracer.h"

namespace vela::rtc {

// Opens the trace of one method, named after it.
#define ADM_TRACE(method) LogTracer trace(__FILE__, __LINE__, "RtcEngine[API][AudioDeviceManager] " method, this)

// The mutex is borrowed by pointer, so it must outlive this object. `target_` receives it first
// because `Set` in the body already relies on it. As the mutex is recursive, a thread that already
// holds it can call these methods without blocking itself.
RtcEngineAudioDeviceManagerWrapper::RtcEngineAudioDeviceManagerWrapper(RtcEngineAudioDeviceManager* impl,
                                                                       std::recursive_mutex* mutex)
    : target_(mutex) {
  target_.Set(impl);
}

RtcEngineAudioDeviceManagerWrapper::~RtcEngineAudioDeviceManagerWrapper() = default;

// Calls made after this go to the new manager. Nothing is carried over: a volume, mute or running
// test set on the previous manager is not replayed on the new one.
void RtcEngineAudioDeviceManagerWrapper::SetImpl(RtcEngineAudioDeviceManager* impl) { target_.Set(impl); }

RtcEngineDeviceInfoList* RtcEngineAudioDeviceManagerWrapper::GetRecordingDeviceList() {
  // The macro declares a local named `trace` and joins its argument to a prefix by literal
  // concatenation, so the argument must be a string literal and the macro can appear once per
  // scope.
  ADM_TRACE("GetRecordingDeviceList");
  trace.WriteEnter();
  // The result type is spelled out because a bare `nullptr` would suggest `std::nullptr_t`, to
  // which the list pointer does not convert. The lock covers fetching the pointer, not the
  // caller's later reading of the list.
  return target_.Call<RtcEngineDeviceInfoList*>(nullptr, [](auto& m) { return m.GetRecordingDeviceList(); });
}

String RtcEngineAudioDeviceManagerWrapper::GetCurrentRecordingDeviceId() {
  ADM_TRACE("GetCurrentRecordingDeviceId");
  trace.WriteEnter();
  String result;
  // The text leaves the lambda through the captured `result`, so the capture has to be by
  // reference. Without a manager the lambda does not run and `result` keeps its default, empty
  // value.
  target_.CallVoid([&](auto& m) { result = m.GetCurrentRecordingDeviceId(); });
  return result;
}

int RtcEngineAudioDeviceManagerWrapper::SetCurrentRecordingDeviceId(const char* deviceId) {
  ADM_TRACE("SetCurrentRecordingDeviceId");
  trace << ", deviceId:" << deviceId;
  trace.WriteEnter();
  // Capturing by reference is fine here because the lambda's result is what `Call` returns, so it
  // has finished while `deviceId` is still in scope. A -1 can mean that there is no manager or be
  // the manager's own answer.
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentRecordingDeviceId(deviceId); });
}

RtcEngineDeviceInfoList* RtcEngineAudioDeviceManagerWrapper::GetPlayoutDeviceList() {
  ADM_TRACE("GetPlayoutDeviceList");
  trace.WriteEnter();
  return target_.Call<RtcEngineDeviceInfoList*>(nullptr, [](auto& m) { return m.GetPlayoutDeviceList(); });
}

String RtcEngineAudioDeviceManagerWrapper::GetCurrentPlayoutDeviceId() {
  ADM_TRACE("GetCurrentPlayoutDeviceId");
  trace.WriteEnter();
  String result;
  target_.CallVoid([&](auto& m) { result = m.GetCurrentPlayoutDeviceId(); });
  return result;
}

int RtcEngineAudioDeviceManagerWrapper::SetCurrentPlayoutDeviceId(const char* deviceId) {
  ADM_TRACE("SetCurrentPlayoutDeviceId");
  trace << ", deviceId:" << deviceId;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentPlayoutDeviceId(deviceId); });
}

int RtcEngineAudioDeviceManagerWrapper::SetRecordingDeviceVolume(int volume) {
  ADM_TRACE("SetRecordingDeviceVolume");
  trace << ", volume:" << volume;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetRecordingDeviceVolume(volume); });
}

// Polled by volume meters: not traced.
int RtcEngineAudioDeviceManagerWrapper::GetRecordingDeviceVolume() {
  // A caller must check for -1 before using the result as a level, since that is the answer while
  // no manager is set.
  return target_.Call(-1, [](auto& m) { return m.GetRecordingDeviceVolume(); });
}

int RtcEngineAudioDeviceManagerWrapper::SetPlayoutDeviceVolume(int volume) {
  ADM_TRACE("SetPlayoutDeviceVolume");
  trace << ", volume:" << volume;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetPlayoutDeviceVolume(volume); });
}

int RtcEngineAudioDeviceManagerWrapper::GetPlayoutDeviceVolume() {
  return target_.Call(-1, [](auto& m) { return m.GetPlayoutDeviceVolume(); });
}

int RtcEngineAudioDeviceManagerWrapper::SetRecordingDeviceMute(bool mute) {
  ADM_TRACE("SetRecordingDeviceMute");
  trace << ", mute:" << mute;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetRecordingDeviceMute(mute); });
}

// Separate from the device mute above: it calls a different manager method, and this interface has
// no getter for it. `GetRecordingDeviceMute` asks only for the device mute.
int RtcEngineAudioDeviceManagerWrapper::SetRecordingDataMute(bool mute) {
  ADM_TRACE("SetRecordingDataMute");
  trace << ", mute:" << mute;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetRecordingDataMute(mute); });
}

bool RtcEngineAudioDeviceManagerWrapper::GetRecordingDeviceMute() {
  ADM_TRACE("GetRecordingDeviceMute");
  trace.WriteEnter();
  // `false` stands both for "not muted" and for "no manager", so it does not prove that a device
  // is live.
  return target_.Call(false, [](auto& m) { return m.GetRecordingDeviceMute(); });
}

int RtcEngineAudioDeviceManagerWrapper::SetPlayoutDeviceMute(bool mute) {
  ADM_TRACE("SetPlayoutDeviceMute");
  trace << ", mute:" << mute;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetPlayoutDeviceMute(mute); });
}

bool RtcEngineAudioDeviceManagerWrapper::GetPlayoutDeviceMute() {
  ADM_TRACE("GetPlayoutDeviceMute");
  trace.WriteEnter();
  return target_.Call(false, [](auto& m) { return m.GetPlayoutDeviceMute(); });
}

// Start and stop calls are not paired or counted here; each goes to whichever manager is set at
// that moment. If `SetImpl` runs between a start and its stop, the stop reaches the new manager,
// not the one that was started.
int RtcEngineAudioDeviceManagerWrapper::StartRecordingDeviceTest() {
  ADM_TRACE("StartRecordingDeviceTest");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StartRecordingDeviceTest(); });
}

int RtcEngineAudioDeviceManagerWrapper::StopRecordingDeviceTest() {
  ADM_TRACE("StopRecordingDeviceTest");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StopRecordingDeviceTest(); });
}

int RtcEngineAudioDeviceManagerWrapper::StartPlayoutDeviceTest(const char* waveFilePath) {
  ADM_TRACE("StartPlayoutDeviceTest");
  trace << ", waveFilePath:" << waveFilePath;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.StartPlayoutDeviceTest(waveFilePath); });
}

int RtcEngineAudioDeviceManagerWrapper::StopPlayoutDeviceTest() {
  ADM_TRACE("StopPlayoutDeviceTest");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StopPlayoutDeviceTest(); });
}

int RtcEngineAudioDeviceManagerWrapper::StartAudioCapture() {
  ADM_TRACE("StartAudioCapture");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StartAudioCapture(); });
}

int RtcEngineAudioDeviceManagerWrapper::StopAudioCapture() {
  ADM_TRACE("StopAudioCapture");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StopAudioCapture(); });
}

int RtcEngineAudioDeviceManagerWrapper::StartAudioPlayer() {
  ADM_TRACE("StartAudioPlayer");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StartAudioPlayer(); });
}

int RtcEngineAudioDeviceManagerWrapper::StopAudioPlayer() {
  ADM_TRACE("StopAudioPlayer");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StopAudioPlayer(); });
}

// `deviceType` is forwarded as it comes, so judging an unknown value is left to the manager.
int RtcEngineAudioDeviceManagerWrapper::EnableAudioLevelObserver(int deviceType, bool enable) {
  ADM_TRACE("EnableAudioLevelObserver");
  trace << ", deviceType:" << deviceType << ", enable:" << enable;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.EnableAudioLevelObserver(deviceType, enable); });
}

int RtcEngineAudioDeviceManagerWrapper::StartCaptureSpeakerOutput() {
  ADM_TRACE("StartCaptureSpeakerOutput");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StartCaptureSpeakerOutput(); });
}

int RtcEngineAudioDeviceManagerWrapper::StopCaptureSpeakerOutput() {
  ADM_TRACE("StopCaptureSpeakerOutput");
  trace.WriteEnter();
  return target_.Call(-1, [](auto& m) { return m.StopCaptureSpeakerOutput(); });
}

int RtcEngineAudioDeviceManagerWrapper::EnableSystemAudio(bool enabled) {
  ADM_TRACE("EnableSystemAudio");
  // This label has a space after the colon, unlike the other arguments' labels, which matters when
  // searching logs for it.
  trace << ", enabled: " << enabled;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.EnableSystemAudio(enabled); });
}

bool RtcEngineAudioDeviceManagerWrapper::IsSystemAudioEnabled() {
  ADM_TRACE("IsSystemAudioEnabled");
  trace.WriteEnter();
  return target_.Call(false, [](auto& m) { return m.IsSystemAudioEnabled(); });
}

}  // namespace vela::rtc
