// AudioDeviceCollection: a snapshot of the recording or the playout devices
// of an audio device module, taken when the collection is made and never
// refreshed; a new enumeration makes a new collection. AudioDeviceCollector
// is the one implementation.
//
// Threads: the constructor asks the module on the constructing thread (the
// caller picks the thread the module wants); afterwards the collection is
// immutable and may be read from any thread without locks.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "api/scoped_refptr.h"
#include "media_engine/api/mvx_config.h"
#include "modules/audio_device/include/audio_device.h"

namespace zuv::base {

// Kinds of collection.
inline constexpr int32_t kAudioDeviceCollectionRecording = 4;
inline constexpr int32_t kAudioDeviceCollectionPlayout = 5;

class AudioDeviceCollection {
 public:
  // Number of devices listed.
  virtual int32_t GetCount() = 0;
  // Copies the device at |position| into |name| and |id| (each at least
  // 128 bytes, zero-filled after the text); -1 and nothing written for a
  // position not below GetCount().
  virtual int32_t GetDevice(uint16_t position, char* name, char* id) = 0;
  // The module's entry at index 0 (two empty texts when that query failed);
  // always 0.
  virtual int32_t GetDefaultDevice(char* name, char* id) = 0;
  // Destroys the collection; always 0. It must not be used afterwards.
  virtual int32_t Release() = 0;
  virtual ~AudioDeviceCollection() = default;
};

class AudioDeviceCollector final : public AudioDeviceCollection {
 public:
  // Fills itself from |module| at once. A kind other than the two above (or
  // a null module) gives an empty collection without calling the module.
  AudioDeviceCollector(int32_t kind, rtc::scoped_refptr<webrtc::AudioDeviceModule> module,
                       std::shared_ptr<vela::media::MvxConfig> config);
  ~AudioDeviceCollector() override;
  AudioDeviceCollector(const AudioDeviceCollector&) = delete;
  AudioDeviceCollector& operator=(const AudioDeviceCollector&) = delete;

  int32_t GetCount() override;
  int32_t GetDevice(uint16_t position, char* name, char* id) override;
  int32_t GetDefaultDevice(char* name, char* id) override;
  int32_t Release() override;

  int32_t kind() const { return kind_; }

 private:
  struct Device {
    std::string id;
    std::string name;
  };

  void CacheAudioDeviceInfo();
  // Index |index| of the module's listing; false when the query fails.
  bool QueryDevice(uint16_t index, Device* device);

  const int32_t kind_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> module_;
  std::map<uint16_t, std::unique_ptr<Device>> devices_;
  Device default_device_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::base
