// The platform audio device (PulseAudio, ALSA when PulseAudio is not there)
// in a form any thread may use.
//
// The engine's platform module must be created, used and released on one
// thread; its debug checks abort the process otherwise. The module returned
// here owns such a thread, "vela-audio-dev", and the task-queue factory the
// inner module needs: the inner module is made, called and released there
// only. Every call blocks its caller until the device thread has run it.
// Any thread may call it and drop the last reference, including the device
// thread and the module's own audio threads (inside an AudioTransport
// callback): teardown then runs on the device thread once the current call
// or callback has returned, and the device thread ends by itself. Calls made
// from inside an audio callback would wait on a thread that may be waiting
// for that callback: they are refused (-1 or false) with an error line.
//
// ActiveAudioLayer tells which layer is in use (kLinuxPulseAudio or
// kLinuxAlsaAudio); PULSE_SERVER in the environment selects the PulseAudio
// server when the module connects (at Init).
//
// The module carries the extensions (extended_audio_device_module.h). On
// PulseAudio it keeps a libpulse connection of its own, on its thread, for
// what the engine's module does not give: devices are listed with their
// PulseAudio names as ids ("default" for index 0, the entry that follows the
// server's default) and descriptions cut on a UTF-8 boundary; a selection
// keeps naming the same device when others come and go; system volumes and
// mutes are the selected sink's or source's, the loopback device is the
// monitor of the current playout sink. A selected device that is gone makes
// InitPlayout/StartPlayout (recording alike) answer -1: the engine's module
// would connect a stream to it and wait for that stream forever; so does a
// server without any sink (or source) while the default is followed. A lost
// server gives failures, not hangs: counts -1, names and starts -1; the
// module reconnects (and replaces the engine's module, whose connection died)
// on the next call once a server is back; the caller then selects again.
// Extensions answer -1 while the module is not initialised; on ALSA they
// answer their interface defaults.
//
// SetPlayoutHold (extended_audio_device_module.h) keeps playout stopped for a
// custom render; what was asked meanwhile applies at the release.
//
// RegisterAudioCallback takes a new transport also while audio runs (the
// engine's module alone refuses then); once it returns, the old transport is
// not called any more.
//
// Around the engine's module: Init after Terminate gets a fresh inner module
// (the engine's PulseAudio module does not run its audio threads again after
// a Terminate); Terminate and a failed start stop the inner side first (the
// engine's module otherwise leaves its audio buffer marked running, refuses
// callbacks and aborts when released).
// On ALSA, a direction that lists no device answers its initialisations and
// availability probes with the engine module's failures without calling it
// (it loses a mixer handle on each such call).
#pragma once

#include <functional>

#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "media_engine/audio_device/extended_audio_device_module.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {

// Null when the engine makes no module for |layer|.
rtc::scoped_refptr<ExtendedAudioDeviceModule> CreatePlatformAudioDevice(
    webrtc::AudioDeviceModule::AudioLayer layer =
        webrtc::AudioDeviceModule::kPlatformDefaultAudio);

// The platform device, initialised: PulseAudio, or ALSA when PulseAudio does
// not initialise (no server). Null when neither does. The engine's voice
// engine aborts on a device whose Init fails; give it this one.
rtc::scoped_refptr<ExtendedAudioDeviceModule> CreateInitializedPlatformAudioDevice();

// Makes the inner module on the device thread from the task-queue factory
// the wrapper owns (which outlives the module). The module it returns must
// not be referenced anywhere else.
using AudioDeviceMaker = std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(
    webrtc::TaskQueueFactory* task_queue_factory)>;

// The same wrapper over the module |make| returns (null when it returns null).
rtc::scoped_refptr<ExtendedAudioDeviceModule> CreateAudioDeviceOnOwnThread(AudioDeviceMaker make);

// True on a device thread ("vela-audio-dev") of any of these modules and
// inside their audio callbacks: threads that must not block on another
// thread that may be waiting for the module. Any thread.
bool OnAudioDeviceThread();

// "PulseAudio", "ALSA", "dummy", "platform default", ... for logs and tests.
const char* AudioLayerName(webrtc::AudioDeviceModule::AudioLayer layer);

}  // namespace vela::media
