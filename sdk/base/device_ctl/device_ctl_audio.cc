// DeviceCtlImpl: levels and observers of the audio device data observer, the
// audio-state operations (recording through the engine's rule, the
// recorded-data mute, external sources, the loopback data scale).
#include "media_engine/stats/factory_stats_sources.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "sdk/base/audio_transport/audio_device_data_observer.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"

namespace zuv::base {

// Calls the data observer directly instead of going through Guarded. It needs the module as well
// as the data observer; with either absent nothing is registered.
int32_t DeviceCtlImpl::RegisterRecordingLevelObserver(AudioLevelObserver* observer) {
  AudioDeviceDataObserverImpl* data = parts_.data_observer;
  if (!data || !parts_.module) {
    VELA_LOG_T(INFO) << "RegisterRecordingLevelObserver is invalid.";
    return kDeviceCtlFailed;
  }
  data->SetAudioLevelObserver(observer);
  return kDeviceCtlOk;
}

// Unlike the level observer, the sink depends on the data observer alone: it can be registered
// without a module, and a refusal is not logged.
int32_t DeviceCtlImpl::RegisterPlayoutDataObserver(AudioDeviceDataSink* sink) {
  AudioDeviceDataObserverImpl* data = parts_.data_observer;
  if (!data) return kDeviceCtlFailed;
  data->SetRenderDataSink(sink);
  return kDeviceCtlOk;
}

int32_t DeviceCtlImpl::GetCurMicLevel() {
  AudioDeviceDataObserverImpl* data = parts_.data_observer;
  if (!data || !parts_.module) {
    VELA_LOG_T(INFO) << "GetCurMicLevel is invalid.";
    // A refusal looks the same as a level of 0, so callers cannot tell a missing module from
    // silence by the answer.
    return 0;
  }
  return data->GetCaptureLevel();
}

int32_t DeviceCtlImpl::GetCurSpeakerLevel() {
  AudioDeviceDataObserverImpl* data = parts_.data_observer;
  if (!data || !parts_.module) {
    VELA_LOG_T(INFO) << "GetCurSpeakerLevel is invalid.";
    return 0;
  }
  return data->GetRenderLevel();
}

// ---- Recording through the engine's rule ----------------------------------------------

// The engine starts recording with its first sending stream: the audio
// state only enables it. Without an audio state, a start without
// "audio_state_device_decoupling" leaves the module to that rule too.
int32_t DeviceCtlImpl::StartRecording() {
  // The raw pointer keeps nothing alive: parts_ must hold the audio state until the guarded
  // function is done.
  webrtc::AudioState* audio_state = parts_.audio_state.get();
  const int32_t result = Guarded("StartRecording", kDeviceCtlFailed,
                                 [this, audio_state](webrtc::AudioDeviceModule* m) {
                                   // A scope object made ahead of the first return, so it lives
                                   // through each path below, including the early exits and the
                                   // start itself.
                                   const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
                                   // A module that already records counts as success, and the
                                   // audio state is left as it is.
                                   if (m->Recording()) return kDeviceCtlOk;
                                   if (audio_state) {
                                     // Success here means recording is enabled, not that the
                                     // module runs: without a sending stream Recording() can still
                                     // be false afterwards.
                                     audio_state->SetRecording(true);
                                     return kDeviceCtlOk;
                                   }
                                   if (!Switch("audio_state_device_decoupling")) {
                                     VELA_LOG_T(INFO) << "no StartRecording";
                                     // Also answers success with nothing started; only with the
                                     // switch on does the code below drive the module itself.
                                     return kDeviceCtlOk;
                                   }
                                   // Initialisation is skipped when already done. If it fails, its
                                   // code goes back to the caller unchanged and no start is tried.
                                   if (!m->RecordingIsInitialized()) {
                                     const int32_t r = m->InitRecording();
                                     if (r != 0) return r;
                                   }
                                   return m->StartRecording();
                                 });
  VELA_LOG_T(INFO) << "StartRecording, result:" << result;
  return result;
}

int32_t DeviceCtlImpl::StopRecording() {
  webrtc::AudioState* audio_state = parts_.audio_state.get();
  const int32_t result =
      Guarded("StopRecording", kDeviceCtlFailed, [this, audio_state](webrtc::AudioDeviceModule* m) {
        const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
        // With nothing to stop this returns before SetRecording(false), so an enabled audio state
        // stays enabled.
        if (!m->Recording()) return kDeviceCtlOk;
        if (!audio_state) return m->StopRecording();
        // The audio state stops the module and keeps no answer: judge by
        // the module.
        audio_state->SetRecording(false);
        return m->Recording() ? kDeviceCtlFailed : kDeviceCtlOk;
      });
  VELA_LOG_T(INFO) << "StopRecording, result:" << result;
  return result;
}

// The audio state starts the module for every new sending stream while its
// recording is enabled, also when the module was stopped before: StopRecording
// of a module not recording yet leaves that to happen. The hold switches it
// off whatever the module does now.
int32_t DeviceCtlImpl::SetRecordingHold(bool hold) {
  webrtc::AudioState* audio_state = parts_.audio_state.get();
  const int32_t result =
      Guarded("SetRecordingHold", kDeviceCtlFailed, [audio_state, hold](webrtc::AudioDeviceModule* m) {
        // Without an audio state there is no setting to hold, so both holding and releasing answer
        // -1.
        if (!audio_state) return kDeviceCtlFailed;
        // The flag is inverted: hold true disables recording, hold false enables it again.
        audio_state->SetRecording(!hold);
        // Only taking the hold can fail at this point, when the module still records after being
        // disabled. A release gives 0 even if recording has not resumed, because that may wait for
        // a sending stream.
        return hold && m->Recording() ? kDeviceCtlFailed : kDeviceCtlOk;
      });
  VELA_LOG_T(INFO) << "SetRecordingHold(" << hold << "), result:" << result;
  return result;
}

// ---- Transport operations ----------------------------------------------------------------

bool DeviceCtlImpl::MicrophoneDataIsMuted() {
  // When there is a controller it owns the answer and the transport here is not asked. The setter
  // below chooses in the same order; the two must stay alike, or a mute set in one place would be
  // read from the other.
  if (auto c = Controller()) return c->MicrophoneDataIsMuted();
  AudioTransportImpl2* transport = parts_.transport.get();
  const bool muted =
      Guarded("MicrophoneDataIsMuted", false, [transport](webrtc::AudioDeviceModule*) {
        // A missing transport reads as not muted, the same value as a refusal.
        return transport && transport->IsRecordedDataMuted();
      });
  VELA_LOG_T(INFO) << "MicrophoneDataIsMuted: " << muted;
  return muted;
}

void DeviceCtlImpl::SetMicrophoneDataMute(bool mute) {
  if (auto c = Controller()) return c->SetMicrophoneDataMute(mute);
  AudioTransportImpl2* transport = parts_.transport.get();
  VELA_LOG_T(INFO) << "Mute: " << mute;
  GuardedVoid("SetMicrophoneDataMute", [transport, mute](webrtc::AudioDeviceModule*) {
    // Without a transport the request is dropped, and the void return gives the caller no sign of
    // it; MicrophoneDataIsMuted then keeps answering false.
    if (transport) transport->SetRecordedDataMute(mute);
  });
}

int32_t DeviceCtlImpl::SetLoopbackDataScale(int32_t scale) {
  // Refused before the transport is looked at while loopback_alter is set.
  if (State()->loopback_alter) return kDeviceCtlFailed;
  AudioTransportImpl2* transport = parts_.transport.get();
  return Guarded("SetLoopbackDataScale", kDeviceCtlFailed,
                 [transport, scale](webrtc::AudioDeviceModule*) {
                   // The transport's own result is passed on; -1 stands in when there is none.
                   return transport ? transport->SetLoopbackDataScale(scale) : kDeviceCtlFailed;
                 });
}

// A null source is ignored before the guarded call, since the function inside dereferences it.
void DeviceCtlImpl::AddExternalAudioSource(ExternalAudioSource* source) {
  AudioTransportImpl2* transport = parts_.transport.get();
  if (!source) return;
  GuardedVoid("AddExternalAudioSource", [transport, source](webrtc::AudioDeviceModule*) {
    // What gets registered is the source's mixer_source(), fetched inside the guarded function, so
    // |source| must stay valid until that has run.
    if (transport) transport->AddCaptureSource(source->mixer_source());
  });
}

// Looks up the mixer source through |source| again, so the removal has to come before the source
// is destroyed and must name the same object that was added.
void DeviceCtlImpl::RemoveExternalAudioSource(ExternalAudioSource* source) {
  AudioTransportImpl2* transport = parts_.transport.get();
  if (!source) return;
  GuardedVoid("RemoveExternalAudioSource", [transport, source](webrtc::AudioDeviceModule*) {
    if (transport) transport->RemoveCaptureSource(source->mixer_source());
  });
}

// Feeds the playout side instead of the capture side. The two registrations are separate: a source
// added to both needs both removals.
void DeviceCtlImpl::AddExternalAudioRenderSource(ExternalAudioSource* source) {
  AudioTransportImpl2* transport = parts_.transport.get();
  if (!source) return;
  GuardedVoid("AddExternalAudioRenderSource", [transport, source](webrtc::AudioDeviceModule*) {
    if (transport) transport->AddPlayoutSource(source->mixer_source());
  });
}

// Undoes only AddExternalAudioRenderSource; a capture registration of the same source remains.
void DeviceCtlImpl::RemoveExternalAudioRenderSource(ExternalAudioSource* source) {
  AudioTransportImpl2* transport = parts_.transport.get();
  if (!source) return;
  GuardedVoid("RemoveExternalAudioRenderSource", [transport, source](webrtc::AudioDeviceModule*) {
    if (transport) transport->RemovePlayoutSource(source->mixer_source());
  });
}

// Works on the transport alone and ignores the module handed to the function, so the microphone is
// not started here.
int32_t DeviceCtlImpl::StartExternalSourceAudioCapture() {
  AudioTransportImpl2* transport = parts_.transport.get();
  return Guarded(
      "StartExternalSourceAudioCapture", kDeviceCtlFailed, [transport](webrtc::AudioDeviceModule*) {
        return transport ? transport->StartExternalSourceAudioCapture() : kDeviceCtlFailed;
      });
}

// Counterpart of the start above, with the same -1 when there is no transport; registered sources
// are not removed by this method itself.
int32_t DeviceCtlImpl::StopExternalSourceAudioCapture() {
  AudioTransportImpl2* transport = parts_.transport.get();
  return Guarded(
      "StopExternalSourceAudioCapture", kDeviceCtlFailed, [transport](webrtc::AudioDeviceModule*) {
        return transport ? transport->StopExternalSourceAudioCapture() : kDeviceCtlFailed;
      });
}

}  // namespace zuv::base
