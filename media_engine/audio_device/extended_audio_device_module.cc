/*
 * Finds a module's extensions through a process-wide map from module address to extensions object.
 * The constructor and destructor of ExtendedAudioDeviceModule add and remove the entry, and
 * ExtensionsOf looks it up, all under one mutex.
 */
#include "media_engine/audio_device/extended_audio_device_module.h"

#include <mutex>
#include <unordered_map>

namespace vela::media {
namespace {

// The answers of a module without the extensions.
class DefaultExtensions final : public AudioDeviceExtensions {
 public:
  int32_t PlayTone(uint32_t /*tone_type*/) override { return -1; }
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const webrtc::AudioDeviceModule*, AudioDeviceExtensions*> live;
};

// Never destroyed: modules may die during static destruction.
Registry& GetRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

ExtendedAudioDeviceModule::ExtendedAudioDeviceModule() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // The two bases lie at different addresses within the object, so the key must be the
  // AudioDeviceModule pointer that callers pass in.
  registry.live[static_cast<const webrtc::AudioDeviceModule*>(this)] =
      static_cast<AudioDeviceExtensions*>(this);
}

ExtendedAudioDeviceModule::~ExtendedAudioDeviceModule() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Without this, a plain module later allocated at the same address would be given a dead
  // object's extensions.
  registry.live.erase(static_cast<const webrtc::AudioDeviceModule*>(this));
}

AudioDeviceExtensions& ExtensionsOf(const webrtc::AudioDeviceModule* module) {
  static DefaultExtensions* const defaults = new DefaultExtensions();
  if (!module) return *defaults;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.live.find(module);
  return it == registry.live.end() ? *defaults : *it->second;
}

}  // namespace vela::media
