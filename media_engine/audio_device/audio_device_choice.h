// Which audio device the engine's factories build: the platform's or the
// hardware-free test device. The process-wide default is what the SDK's
// peer-connection factory environments start with; test binaries that drive
// whole engines, whose factories they cannot reach, set the test device for
// the process. Any thread. No media engine headers here: the engine's public
// headers may be in scope.
#pragma once

namespace vela::media {

enum class AudioDeviceChoice {
  kTest,      // no hardware: a tone or silence captured, playout metered
  kPlatform,  // PulseAudio, else ALSA (CreateInitializedPlatformAudioDevice)
};

// VELA_AUDIO_DEVICE=test in the environment makes kTest the default, so
// that test runs (and machines without sound) never open a real device.
inline constexpr char kAudioDeviceEnvironmentVariable[] = "VELA_AUDIO_DEVICE";

// The choice set last; unset, kTest when the environment says "test", else
// kPlatform.
AudioDeviceChoice DefaultAudioDeviceChoice();
void SetDefaultAudioDeviceChoice(AudioDeviceChoice choice);

}  // namespace vela::media
