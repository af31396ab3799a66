/*
 * Asks an audio device module once, during construction, for its recording or playout devices and
 * keeps the names and ids that answered in a map keyed by position. Later reads are served from
 * that map and from a separately kept entry for index 0, so they make no module call. Release
 * deletes the object itself, so it may be called only on an instance made with new.
 */
#include "sdk/base/device_ctl/audio_device_collection.h"

#include <string.h>

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// The text, its terminator and zero bytes up to the buffer's end; the text is
// shorter than the buffer since it came from a buffer of the same size.
void CopyOut(const std::string& text, char* out) {
  // strncpy pads with zeros, so the full kAdmMaxDeviceNameSize bytes are written however short the
  // text is; the caller's buffer must be that large for an id too.
  strncpy(out, text.c_str(), webrtc::kAdmMaxDeviceNameSize);
  out[webrtc::kAdmMaxDeviceNameSize - 1] = '\0';
}

}  // namespace

AudioDeviceCollector::AudioDeviceCollector(int32_t kind,
                                           rtc::scoped_refptr<webrtc::AudioDeviceModule> module,
                                           std::shared_ptr<vela::media::MvxConfig> config)
    : kind_(kind), module_(std::move(module)), config_(std::move(config)) {
  CacheAudioDeviceInfo();
}

AudioDeviceCollector::~AudioDeviceCollector() = default;

bool AudioDeviceCollector::QueryDevice(uint16_t index, Device* device) {
  char name[webrtc::kAdmMaxDeviceNameSize] = {};
  char guid[webrtc::kAdmMaxGuidSize] = {};
  const int32_t result = kind_ == kAudioDeviceCollectionRecording
                             ? module_->RecordingDeviceName(index, name, guid)
                             : module_->PlayoutDeviceName(index, name, guid);
  if (result != 0) return false;
  // A module that filled a buffer to its end is cut at the last byte.
  name[sizeof(name) - 1] = '\0';
  guid[sizeof(guid) - 1] = '\0';
  device->name = name;
  device->id = guid;
  return true;
}

void AudioDeviceCollector::CacheAudioDeviceInfo() {
  if (!module_) return;
  const bool recording = kind_ == kAudioDeviceCollectionRecording;
  if (!recording && kind_ != kAudioDeviceCollectionPlayout) return;
  const int16_t count = recording ? module_->RecordingDevices() : module_->PlayoutDevices();
  if (count < 0) {
    VELA_LOG(WARNING) << "cacheAudioDeviceInfo"
                      << (recording ? "get recording device count error"
                                    : "get playout device count error");
    return;
  }
  Device entry;
  // Asked apart from the loop, and even when the count is 0. If it fails, the default stays two
  // empty texts; the next device that answers does not take its place.
  if (QueryDevice(0, &entry)) default_device_ = entry;
  uint16_t position = 0;
  // The count is at most 32767, so the cast to uint16_t below loses nothing.
  for (int index = 0; index < count; ++index) {
    Device device;
    if (!QueryDevice(static_cast<uint16_t>(index), &device)) continue;
    // The position advances only for a device that answered, which keeps the keys at 0 to
    // GetCount() - 1. With three devices and index 1 failing, index 2 is stored at position 1, so
    // a position is not always a module index.
    devices_[position++] = std::make_unique<Device>(std::move(device));
  }
}

int32_t AudioDeviceCollector::GetCount() { return static_cast<int32_t>(devices_.size()); }

int32_t AudioDeviceCollector::GetDevice(uint16_t position, char* name, char* id) {
  auto it = devices_.find(position);
  if (it == devices_.end()) return -1;
  // Either pointer may be null when the caller wants only the other text.
  if (name) CopyOut(it->second->name, name);
  if (id) CopyOut(it->second->id, id);
  return 0;
}

int32_t AudioDeviceCollector::GetDefaultDevice(char* name, char* id) {
  if (name) CopyOut(default_device_.name, name);
  if (id) CopyOut(default_device_.id, id);
  return 0;
}

int32_t AudioDeviceCollector::Release() {
  delete this;
  return 0;
}

}  // namespace zuv::base
