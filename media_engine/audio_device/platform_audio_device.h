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
#pragma once

#include <functional>

#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "modules/audio_device/include/audio_device.h"

namespace vela::media {

// Null when the engine makes no module for |layer|.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreatePlatformAudioDevice(
    webrtc::AudioDeviceModule::AudioLayer layer =
        webrtc::AudioDeviceModule::kPlatformDefaultAudio);

// The platform device, initialised: PulseAudio, or ALSA when PulseAudio does
// not initialise (no server). Null when neither does. The engine's voice
// engine aborts on a device whose Init fails; give it this one.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateInitializedPlatformAudioDevice();

// Makes the inner module on the device thread from the task-queue factory
// the wrapper owns (which outlives the module). The module it returns must
// not be referenced anywhere else.
using AudioDeviceMaker = std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(
    webrtc::TaskQueueFactory* task_queue_factory)>;

// The same wrapper over the module |make| returns (null when it returns null).
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateAudioDeviceOnOwnThread(AudioDeviceMaker make);

// "PulseAudio", "ALSA", "dummy", "platform default", ... for logs and tests.
const char* AudioLayerName(webrtc::AudioDeviceModule::AudioLayer layer);

}  // namespace vela::media
