/*
 * Keeps the process-wide device choice in one atomic, which a set call fills and which otherwise
 * leaves the decision to the environment at each query.
 */
#include "media_engine/audio_device/audio_device_choice.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace vela::media {
namespace audio_device_choice_detail {
// -1 while unset: the environment decides.
std::atomic<int> g_default{-1};
}  // namespace audio_device_choice_detail

AudioDeviceChoice DefaultAudioDeviceChoice() {
  const int set = audio_device_choice_detail::g_default.load();
  // Enumerators start at 0, so a stored kTest also counts as set and overrides the environment.
  if (set >= 0) return static_cast<AudioDeviceChoice>(set);
  const char* env = getenv(kAudioDeviceEnvironmentVariable);
  return env && strcmp(env, "test") == 0 ? AudioDeviceChoice::kTest : AudioDeviceChoice::kPlatform;
}

void SetDefaultAudioDeviceChoice(AudioDeviceChoice choice) {
  audio_device_choice_detail::g_default = static_cast<int>(choice);
}

}  // namespace vela::media
